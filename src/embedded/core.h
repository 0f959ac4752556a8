#pragma once
// The running node inside an embedded database: the bootstrapped one-node
// write engine, the database recovered from its newest usable snapshot and
// the log, and periodic snapshot maintenance.
//
// Start-up order: the execution backend for the options' device, one-node
// bootstrap (lock, identity, database, write engine), binding of the write
// runtime into the database, snapshot recovery (the candidate named by LATEST
// first, until one installs), binding of the execution backend into the
// database (every project made resident), log replay after the installed
// snapshot, text-embedding start-up unless turned off, snapshot
// maintenance. Shut-down order: maintenance stopped and awaited, a final
// snapshot, the write runtime stopped (last sync, threads joined), the node
// dropped (which unlocks the directory), the one-instance flag cleared. Every
// shut-down step runs even when an earlier one failed; the first failure is
// reported.

#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "embedded/options.h"
#include "embedded/runtime.h"
#include "execution/backend/execution_backend.h"
#include "embedded/snapshot_maintenance.h"
#include "server/engine/bootstrap.h"
#include "server/protocol/request.h"
#include "server/server/database.h"
#include "server/server/write_path.h"
#include "types/mutex.h"

namespace qv::embedded {

inline constexpr char kSnapshotDirectoryName[] = "standalone-snapshots";

// What the core needs of the database and its persistence besides the write
// path.
// One piece of a statement's answer as the core collected it: an event, or a
// batch still in the engine's values.
using AnswerPart = std::variant<server::QueryStreamEvent, execution::ResultBatch>;

class CoreDatabase : public server::MutationStateBackend, public SnapshotTarget {
 public:
  // Binds the write runtime; the database's periodic work (its transaction
  // reaper) goes to `host`, the facade's runtime.
  virtual types::Result<void> bind_runtime(std::weak_ptr<server::WriteRuntimePort> runtime,
                                           const server::Database::PeriodicHost& host) = 0;
  // Hands the backend over for good; the database makes its projects
  // resident there.
  virtual types::Result<void> bind_execution_backend(std::unique_ptr<execution::ExecutionBackend> backend) = 0;
  // Snapshot files of the directory, the one LATEST names first.
  virtual types::Result<std::vector<std::filesystem::path>> snapshot_paths_latest_first(
      const std::filesystem::path& directory) = 0;
  // Reads and checks one snapshot file.
  virtual types::Result<server::DatabaseSnapshot> read_snapshot(const std::filesystem::path& file) = 0;
  // Runs one auto-commit statement: every event goes to the sink after the
  // result budget of the request's limits has observed it. The request
  // carries the caller's cancellation token and deadline.
  virtual types::Result<void> execute_query(server::QueryRequest request, const server::QueryEventSink& sink);
  // The same, with the answer's batches handed to `batches` in the engine's
  // values where the database can; this default renders them all to `sink`.
  virtual types::Result<void> execute_query_batches(server::QueryRequest request, const server::QueryEventSink& sink,
                                                    const server::ResultBatchSink& batches);
  // The message broker: one command committed as a write, and the bounded
  // read of one partition.
  virtual types::Result<server::BrokerSubmission> submit_broker_command(server::broker::BrokerCommand command,
                                                                        std::uint32_t timeout_ms);
  virtual types::Result<server::PartitionReadResult> fetch_partition_bounded(
      const server::PartitionReadRequest& request);
};

using CoreDatabaseFactory = std::function<types::Result<std::shared_ptr<CoreDatabase>>(server::DatabaseSeed)>;
// Installs, loads and binds the text-embedding encoder into the database.
using EmbeddingStartup = std::function<types::Result<void>(const EmbeddedOptions&, CoreDatabase&)>;

struct CoreServices {
  CoreDatabaseFactory make_database;
  EmbeddingStartup start_embeddings;  // empty: no encoder in this build
};

// The execution backend's kind byte for the options' device (0 CPU, 1 Metal,
// 2 CUDA) and the ordinal it is given: "auto" means Metal with ordinal 0.
std::pair<std::uint8_t, std::uint32_t> backend_selection(DeviceKind device, std::uint32_t ordinal) noexcept;
// The kind the backend is built with: "auto" takes the CPU backend when this
// build carries no Metal backend, so a database opens with its defaults; an
// explicit choice stands.
std::uint8_t effective_backend_kind(DeviceKind device, std::uint8_t selected) noexcept;

class EmbeddedCore {
 public:
  // The caller has claimed the one-instance flag; every failure clears it.
  // Runs on one of the runtime's threads: snapshot discovery and reads and
  // the encoder's start-up go to its blocking pool, maintenance to its timers.
  static EmbeddedResult<std::unique_ptr<EmbeddedCore>> open(EmbeddedOptions options, const CoreServices& services,
                                                            EmbeddedRuntime& runtime);
  // Consumes the core; clears the one-instance flag whatever happens.
  static EmbeddedResult<void> close(std::unique_ptr<EmbeddedCore> core);
  ~EmbeddedCore();

  const std::shared_ptr<CoreDatabase>& database() const noexcept { return database_; }
  const std::shared_ptr<server::WriteRuntime>& runtime() const noexcept { return node_->runtime; }
  const std::filesystem::path& snapshot_directory() const noexcept { return snapshot_directory_; }
  // Writes a snapshot, excluding the maintenance task's snapshots meanwhile.
  types::Result<types::Bookmark> snapshot();
  // Runs one statement; its events are appended to `events` in the order the
  // database emits them (the sink never refuses one).
  types::Result<void> query(server::QueryRequest request, std::vector<server::QueryStreamEvent>& events);
  // The same with batches kept in the engine's values, in order among the
  // events, for a caller that converts the rows itself.
  types::Result<void> query(server::QueryRequest request, std::vector<AnswerPart>& parts);
  // The same with the events and the engine's batches handed to the sinks as
  // they come.
  types::Result<void> query(server::QueryRequest request, const server::QueryEventSink& events,
                            const server::ResultBatchSink& batches);

 private:
  EmbeddedCore() = default;
  // Close's compaction of the log behind its final snapshot; failures are
  // warnings, since the log is left whole.
  void compact_wal_after_final_snapshot(const types::Bookmark& snapshot);

  std::unique_ptr<server::BootstrappedNode> node_;
  std::shared_ptr<CoreDatabase> database_;
  std::filesystem::path snapshot_directory_;
  std::shared_ptr<types::Mutex> snapshot_lock_ = std::make_shared<types::Mutex>();
  std::unique_ptr<SnapshotMaintenance> maintenance_;
};

}  // namespace qv::embedded
