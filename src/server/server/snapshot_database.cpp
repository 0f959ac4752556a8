#include "server/server/snapshot_database.h"

#include "server/server/state_serialization.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;
namespace cbor = types::cbor;

SnapshotStateReader database_state_reader() {
  return [](cbor::Decoder& d) -> cbor::DecodeResult<SnapshotStateSummary> {
    auto state = std::make_shared<const DatabaseState>(QV_TRY(deserialize_database_state(d)));
    SnapshotStateSummary out;
    out.applied = state->applied;
    out.state = state;
    out.validate = [state]() { return validate_database_state(*state); };
    return out;
  };
}

types::Uuid DatabaseSnapshotSource::snapshot_store_id() const { return types::Uuid(db_.store_id()); }

types::Bookmark DatabaseSnapshotSource::snapshot_applied_bookmark() { return db_.applied_bookmark(); }

Result<CapturedSnapshot> DatabaseSnapshotSource::capture_snapshot(const types::Bookmark& b) {
  DatabaseSnapshot snapshot = QV_TRY(db_.build_snapshot());
  if (snapshot.bookmark != b || snapshot.state->applied != b) {
    return types::fail(ErrorCode::CorruptStorage, "database state does not exactly match the requested snapshot bookmark");
  }
  QV_CHECK(validate_database_state(*snapshot.state));
  CapturedSnapshot out;
  std::shared_ptr<const DatabaseState> state = snapshot.state;
  out.write_state = [state](cbor::Encoder& enc) { return serialize_database_state(enc, *state); };
  return out;
}

Result<types::Bookmark> standalone_snapshot(Database& db, std::string_view dir) {
  DatabaseSnapshotSource source(db);
  return run_standalone_snapshot(source, dir);
}

Result<DatabaseSnapshot> read_database_snapshot(std::string_view path, const types::Uuid& store_id) {
  DatabaseCheckpointManifest m = QV_TRY(read_standalone_snapshot_manifest(path));
  CheckedSnapshot checked = QV_TRY(check_standalone_snapshot_file(
      path, SnapshotCheck::Installation, SnapshotExpectation{store_id, m.included}, database_state_reader()));
  return DatabaseSnapshot{checked.state.state, checked.manifest.included};
}

Result<std::optional<types::Bookmark>> recover_database_snapshot(Database& db, std::string_view dir,
                                                                 std::uint64_t log_base) {
  const types::Uuid store_id(db.store_id());
  return recover_standalone_snapshot(
      dir,
      [&](const BackendSnapshot& candidate, const types::Bookmark& b) -> Result<void> {
        DatabaseSnapshot snapshot = QV_TRY(read_database_snapshot(candidate.path, store_id));
        if (snapshot.bookmark != b) {
          return types::fail(ErrorCode::CorruptStorage, "snapshot bookmark differs from its state");
        }
        return db.install_snapshot(b, snapshot);
      },
      log_base);
}

types::Bookmark standalone_wal_compaction_bookmark(std::string_view dir, const types::Bookmark& newest) {
  return choose_compaction_bookmark(dir, newest, database_state_reader());
}

}  // namespace qv::server
