#include "embedded/database_core.h"

#include "server/server/snapshot_build.h"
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

// The database state's stored form comes from persistence; until it is
// wired, a snapshot can be neither written nor read, and says so.
server::SnapshotStateWriter state_writer(std::shared_ptr<const server::DatabaseState>) {
  return [](types::cbor::Encoder&) -> Result<void> {
    return types::fail(ErrorCode::Internal, "database state record is not available in this build");
  };
}
server::SnapshotStateReader state_reader(std::shared_ptr<std::optional<server::DatabaseState>>) {
  return [](types::cbor::Decoder&) -> types::cbor::DecodeResult<server::SnapshotStateSummary> {
    return std::unexpected(types::cbor::DecodeError::semantic("database state record is not available in this build"));
  };
}

// A snapshot run over the database: captures clone the state at exactly the
// requested bookmark.
class Source final : public server::SnapshotSource {
 public:
  explicit Source(server::Database& database) : database_(database) {}
  types::Uuid snapshot_store_id() const override { return types::Uuid(database_.store_id()); }
  Bookmark snapshot_applied_bookmark() override { return database_.applied_bookmark(); }
  Result<server::CapturedSnapshot> capture_snapshot(const Bookmark& b) override {
    auto built = QV_TRY(database_.build_snapshot());
    if (built.bookmark != b) {
      return types::fail(ErrorCode::CorruptStorage,
                         "database state does not exactly match the requested snapshot bookmark");
    }
    server::CapturedSnapshot out;
    out.write_state = state_writer(std::move(built.state));
    return out;
  }
  server::SnapshotStateReader snapshot_state_reader() const override { return state_reader(nullptr); }

 private:
  server::Database& database_;
};

}  // namespace

Result<std::shared_ptr<DatabaseCore>> DatabaseCore::create(server::DatabaseSeed seed,
                                                           std::shared_ptr<server::QueryEngine> engine) {
  server::DatabaseOptions options;
  options.store_id = seed.store_id;
  options.request_timeout = to_nanos(seed.request_timeout);
  options.max_write_bytes = seed.max_write_bytes;
  options.write_admission = std::make_shared<server::StorageWriteAdmission>(std::move(seed.admission));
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
Bookmark DatabaseCore::applied_bookmark() { return database_->applied_bookmark(); }
Result<server::DatabaseSnapshot> DatabaseCore::build_snapshot() { return database_->build_snapshot(); }
Result<void> DatabaseCore::install_snapshot(const Bookmark& bookmark, const server::DatabaseSnapshot& snapshot) {
  return database_->install_snapshot(bookmark, snapshot);
}

Result<void> DatabaseCore::bind_runtime(std::weak_ptr<server::WriteRuntimePort> runtime) {
  return database_->bind_runtime(std::move(runtime));
}

Result<std::vector<std::filesystem::path>> DatabaseCore::snapshot_paths_latest_first(
    const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> out;
  for (auto& p : server::standalone_snapshot_paths_with_latest_first(directory.string())) out.emplace_back(std::move(p));
  return out;
}

Result<server::DatabaseSnapshot> DatabaseCore::read_snapshot(const std::filesystem::path& file) {
  const auto manifest = QV_TRY(server::read_standalone_snapshot_manifest(file.string()));
  auto decoded = std::make_shared<std::optional<server::DatabaseState>>();
  const server::SnapshotExpectation expect{types::Uuid(database_->store_id()), manifest.included};
  QV_CHECK(server::check_standalone_snapshot_file(file.string(), server::SnapshotCheck::Installation, expect,
                                                  state_reader(decoded)));
  if (!*decoded) return types::fail(ErrorCode::CorruptStorage, "snapshot state was not decoded");
  return server::DatabaseSnapshot{std::make_shared<const server::DatabaseState>(std::move(**decoded)),
                                  manifest.included};
}

Result<Bookmark> DatabaseCore::standalone_snapshot(const std::filesystem::path& directory) {
  Source source(*database_);
  return server::run_standalone_snapshot(source, directory.string());
}

Result<Bookmark> DatabaseCore::standalone_wal_compaction_bookmark(const std::filesystem::path& directory,
                                                                  const Bookmark& newest) {
  return server::choose_compaction_bookmark(directory.string(), newest, state_reader(nullptr));
}

Result<void> DatabaseCore::execute_query(server::QueryRequest request, const server::QueryEventSink& sink) {
  return database_->execute(std::move(request), sink);
}

}  // namespace qv::embedded
