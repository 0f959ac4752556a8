#pragma once
// The core's database: the node's `Database` state machine with the Cypher
// engine bound, and the standalone snapshots of its whole state.

#include <filesystem>
#include <memory>

#include "embedded/core.h"
#include "embedding/pinned_contract.h"
#include "server/server/database.h"

namespace qv::embedded {

class DatabaseCore final : public CoreDatabase {
 public:
  // The database the bootstrap's seed describes, with `engine` answering its
  // statements.
  static types::Result<std::shared_ptr<DatabaseCore>> create(server::DatabaseSeed seed,
                                                             std::shared_ptr<server::QueryEngine> engine);

  const std::shared_ptr<server::Database>& database() const noexcept { return database_; }

  // ---- the write engine's side
  types::Result<server::WriteCommand> prepare_command(server::WriteCommand command,
                                                      std::int64_t commit_time_ms) override;
  types::Result<void> validate_command(const server::WriteCommand& command) override;
  types::Result<server::CommandReservation> reserve_command(const server::WriteCommand& command, std::uint64_t term,
                                                            std::uint64_t position) override;
  types::Result<void> complete_command_reservation(const server::CommandReservation& reservation,
                                                   bool discard) override;
  types::Result<server::MutationApplyResult> apply_mutation(const server::MutationEntryView& entry) override;
  void set_batch_staging(bool on) override;
  std::vector<types::Result<server::MutationApplyResult>> apply_batch(
      std::span<const server::MutationEntryView> entries) override;
  void release_replaced() override;
  types::Bookmark applied_bookmark() override;
  types::Result<server::DatabaseSnapshot> build_snapshot() override;
  types::Result<void> install_snapshot(const types::Bookmark& bookmark,
                                       const server::DatabaseSnapshot& snapshot) override;

  // ---- the core's side
  types::Result<void> bind_runtime(std::weak_ptr<server::WriteRuntimePort> runtime,
                                   const server::Database::PeriodicHost& host) override;
  types::Result<void> bind_execution_backend(std::unique_ptr<execution::ExecutionBackend> backend) override;
  types::Result<std::vector<std::filesystem::path>> snapshot_paths_latest_first(
      const std::filesystem::path& directory) override;
  types::Result<server::DatabaseSnapshot> read_snapshot(const std::filesystem::path& file) override;
  types::Result<types::Bookmark> standalone_snapshot(const std::filesystem::path& directory) override;
  types::Result<types::Bookmark> standalone_wal_compaction_bookmark(const std::filesystem::path& directory,
                                                                    const types::Bookmark& newest) override;
  types::Result<void> execute_query(server::QueryRequest request, const server::QueryEventSink& sink) override;
  types::Result<void> execute_query_batches(server::QueryRequest request, const server::QueryEventSink& sink,
                                            const server::ResultBatchSink& batches) override;
  types::Result<server::BrokerSubmission> submit_broker_command(server::broker::BrokerCommand command,
                                                                std::uint32_t timeout_ms) override;
  types::Result<server::PartitionReadResult> fetch_partition_bounded(
      const server::PartitionReadRequest& request) override;

 private:
  explicit DatabaseCore(std::shared_ptr<server::Database> database) : database_(std::move(database)) {}

  std::shared_ptr<server::Database> database_;
};

// The services of the real node: the database over the Cypher engine and its
// snapshots, and the local text-embedding encoder of `contract` bound to the
// engine at start-up.
CoreServices core_services_with(embedding::PinnedModelContract contract);
// The same with the published model.
CoreServices default_core_services();

}  // namespace qv::embedded
