#include "embedded/database_core.h"

#include "server/server/conversion.h"
#include "server/server/snapshot_database.h"
#include "server/server/snapshot_directory.h"
#include "server/server/storage_admission.h"

namespace qv::embedded {

using types::Bookmark;
using types::ErrorCode;
using types::Result;

namespace {

std::chrono::nanoseconds to_nanos(const Duration& d) {
  const auto max_seconds = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000 - 1);
  if (d.seconds >= max_seconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(d.seconds) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace

Result<std::shared_ptr<DatabaseCore>> DatabaseCore::create(server::DatabaseSeed seed,
                                                           std::shared_ptr<server::QueryEngine> engine) {
  server::DatabaseOptions options;
  options.store_id = seed.store_id;
  options.request_timeout = to_nanos(seed.request_timeout);
  options.max_write_bytes = seed.max_write_bytes;
  options.write_admission = std::make_shared<server::StorageWriteAdmission>(std::move(seed.admission));
  options.segments = std::make_shared<const storage::SegmentStore>(
      QV_TRY(storage::SegmentStore::open(seed.segments_dir.string(), seed.segment_payload_limit)));
  auto database = server::Database::create(std::move(options));
  database->bind_query_engine(std::move(engine));
  return std::shared_ptr<DatabaseCore>(new DatabaseCore(std::move(database)));
}

Result<server::WriteCommand> DatabaseCore::prepare_command(server::WriteCommand command, std::int64_t time_ms) {
  return database_->prepare_command(std::move(command), time_ms);
}
Result<void> DatabaseCore::validate_command(const server::WriteCommand& command) {
  return database_->validate_command(command);
}
Result<server::CommandReservation> DatabaseCore::reserve_command(const server::WriteCommand& command,
                                                                 std::uint64_t term, std::uint64_t position) {
  return database_->reserve_command(command, term, position);
}
Result<void> DatabaseCore::complete_command_reservation(const server::CommandReservation& reservation, bool discard) {
  return database_->complete_command_reservation(reservation, discard);
}
Result<server::MutationApplyResult> DatabaseCore::apply_mutation(const server::MutationEntryView& entry) {
  return database_->apply_mutation(entry);
}
void DatabaseCore::set_batch_staging(bool on) { database_->set_batch_staging(on); }
std::vector<Result<server::MutationApplyResult>> DatabaseCore::apply_batch(
    std::span<const server::MutationEntryView> entries) {
  return database_->apply_batch(entries);
}
void DatabaseCore::release_replaced() { database_->release_replaced(); }
Bookmark DatabaseCore::applied_bookmark() { return database_->applied_bookmark(); }
Result<server::DatabaseSnapshot> DatabaseCore::build_snapshot() { return database_->build_snapshot(); }
Result<void> DatabaseCore::install_snapshot(const Bookmark& bookmark, const server::DatabaseSnapshot& snapshot) {
  return database_->install_snapshot(bookmark, snapshot);
}

Result<void> DatabaseCore::bind_runtime(std::weak_ptr<server::WriteRuntimePort> runtime,
                                        const server::Database::PeriodicHost& host) {
  return database_->bind_runtime(std::move(runtime), host);
}

Result<void> DatabaseCore::bind_execution_backend(std::unique_ptr<execution::ExecutionBackend> backend) {
  return database_->bind_execution_backend(std::move(backend));
}

Result<std::vector<std::filesystem::path>> DatabaseCore::snapshot_paths_latest_first(
    const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> out;
  for (auto& p : server::standalone_snapshot_paths_with_latest_first(directory.string()))
    out.emplace_back(std::move(p));
  return out;
}

Result<server::DatabaseSnapshot> DatabaseCore::read_snapshot(const std::filesystem::path& file) {
  return server::read_database_snapshot(file.string(), types::Uuid(database_->store_id()),
                                        database_->segment_store().get());
}

Result<Bookmark> DatabaseCore::standalone_snapshot(const std::filesystem::path& directory) {
  return server::standalone_snapshot(*database_, directory.string());
}

Result<Bookmark> DatabaseCore::standalone_wal_compaction_bookmark(const std::filesystem::path& directory,
                                                                  const Bookmark& newest) {
  return server::standalone_wal_compaction_bookmark(directory.string(), newest);
}

namespace {

// In process the parameters need no wire form: a batch of rows goes to query
// values in one walk, which declines wherever the request's own checks and
// conversion must give the answer.
void resolve_in_process(server::QueryRequest& request) {
  if (!request.resolved && !request.parameters.empty()) {
    request.resolved = server::resolve_json_parameters(request.parameters);
  }
}

}  // namespace

Result<void> DatabaseCore::execute_query(server::QueryRequest request, const server::QueryEventSink& sink) {
  resolve_in_process(request);
  return database_->execute(std::move(request), sink);
}

Result<void> DatabaseCore::execute_query_batches(server::QueryRequest request, const server::QueryEventSink& sink,
                                                 const server::ResultBatchSink& batches) {
  resolve_in_process(request);
  return database_->execute(std::move(request), sink, batches);
}

Result<server::BrokerSubmission> DatabaseCore::submit_broker_command(server::broker::BrokerCommand command,
                                                                     std::uint32_t timeout_ms) {
  return database_->submit_with_timeout(std::move(command), timeout_ms);
}

Result<server::PartitionReadResult> DatabaseCore::fetch_partition_bounded(const server::PartitionReadRequest& request) {
  return database_->fetch_partition_bounded(request);
}

}  // namespace qv::embedded
