#include "server/engine/bootstrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "server/server/snapshot_directory.h"
#include "storage/durable_file.h"

namespace qv::server {

using types::Error;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr Duration kMaxStartupTimeout{600, 0};
constexpr std::uint64_t kMinSegmentPayloadLimit = 1 << 20;
constexpr std::uint64_t kMinTransactionAdmissionBytes = 256;

// A directory that is missing is fine; one with any entry is durable state.
Result<bool> directory_has_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return false;
    return fail(Error::from_errno(errno));
  }
  bool any = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    any = true;
    break;
  }
  const int err = errno;
  ::closedir(d);
  if (!any && err != 0) return fail(Error::from_errno(err));
  return any;
}

Result<bool> entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error::from_errno(errno));
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a) {
    if (b != 0) return false;
  }
  return true;
}

struct BootstrapParts {
  NodeIdentity identity;
  // This open creates the database, or completes a first open that stopped
  // before its log existed.
  bool creating;
  DataDirectoryLock lock;
  std::shared_ptr<MutationStateBackend> database;
};

Result<BootstrapParts> bootstrap_task(const StandaloneOptions& options, const std::filesystem::path& data_dir,
                                      const DatabaseFactory& make_database) {
  QV_CHECK(storage::create_dir_all(data_dir.string()));
  DataDirectoryLock lock = QV_TRY(DataDirectoryLock::acquire(data_dir));
  const std::filesystem::path identity_path = data_dir / kIdentityFileName;
  const std::filesystem::path marker = data_dir / kCreationMarkerName;
  // A process killed while publishing either file leaves its temporary; with
  // the lock held no other publication is in flight.
  std::size_t stray = 0;
  for (const std::filesystem::path* published : {&identity_path, &marker}) {
    stray += QV_TRY(storage::remove_stray_temporaries_of(published->string()));
  }
  if (stray > 0) QV_CHECK(storage::sync_directory_path(data_dir.string()));
  QV_CHECK(reject_missing_identity_over_existing_state(data_dir, identity_path));

  struct stat st {};
  std::optional<NodeIdentity> identity;
  bool created = false;
  bool unfinished = false;  // the marker of an earlier, interrupted creation
  if (::stat(identity_path.c_str(), &st) == 0) {
    identity = QV_TRY(NodeIdentity::load(identity_path));
    unfinished = QV_TRY(entry_exists(marker));
  } else if (errno == ENOENT) {
    NodeIdentity fresh = NodeIdentity::generate_genesis();
    SecretBytes bytes = QV_TRY(fresh.encode());
    // Durable before the identity: until the log exists, an identity alone
    // must not read as a database whose log was lost.
    QV_CHECK(storage::atomic_create(marker.string(), {}, true));
    // Two creators cannot both publish: the loser loads the winner's file.
    created = QV_TRY(storage::atomic_create(identity_path.string(), bytes.bytes(), true));
    if (created) {
      identity = std::move(fresh);
    } else {
      identity = QV_TRY(NodeIdentity::load(identity_path));
      unfinished = true;
    }
  } else {
    return fail(Error::from_errno(errno));
  }

  if (!created) QV_CHECK(reject_missing_log(data_dir, options.snapshot_dir, identity_path, unfinished));

  if (all_zero(identity->public_key()) || all_zero(identity->genesis()) || all_zero(identity->store_id()) ||
      all_zero(identity->process_id())) {
    return fail(ErrorCode::AuthenticationFailed, "invalid node public identity");
  }

  QV_CHECK(storage::create_dir_all((data_dir / "database").string()));
  storage::AdmissionController admission =
      QV_TRY(storage::AdmissionController::new_(transaction_admission_limits(options.max_write_bytes)));

  const std::filesystem::path segments = data_dir / "database" / "segments";
  QV_CHECK(storage::create_dir_all(segments.string()));
  const std::size_t removed = QV_TRY(storage::remove_stray_temporaries(segments.string()));
  if (removed > 0) QV_CHECK(storage::sync_directory_path(segments.string()));

  if (options.max_write_bytes < kMinTransactionAdmissionBytes) {
    return fail(ErrorCode::InvalidData, "explicit-transaction admission byte limit is too small");
  }
  std::shared_ptr<MutationStateBackend> database = QV_TRY(make_database(DatabaseSeed{
      options.request_timeout, std::move(admission), segments,
      std::max(options.max_write_bytes, kMinSegmentPayloadLimit), identity->store_id(), options.max_write_bytes}));
  return BootstrapParts{std::move(*identity), created || unfinished, std::move(lock), std::move(database)};
}

// Once the log is durable the creation is complete; the directory entry of
// write/ and the marker's removal become durable in one sync.
Result<void> finish_creation(const std::filesystem::path& data_dir) {
  const std::filesystem::path marker = data_dir / kCreationMarkerName;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  return storage::sync_directory_path(data_dir.string());
}

}  // namespace

storage::AdmissionLimits transaction_admission_limits(std::uint64_t max_write_bytes) {
  return storage::AdmissionLimits{1024, max_write_bytes, 64, max_write_bytes >> 4, 64, max_write_bytes, 25};
}

Result<DataDirectoryLock> DataDirectoryLock::acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kLockFileName;
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (raw < 0) return fail(Error::from_errno(errno));
  storage::Fd fd(raw);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return fail(Error(ErrorCode::Io, "another database process owns this data directory").with_retryable());
    }
    return fail(Error::from_errno(err));
  }
  return DataDirectoryLock(std::move(fd));
}

Result<void> reject_missing_identity_over_existing_state(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& identity_path) {
  struct stat st {};
  if (::stat(identity_path.c_str(), &st) == 0) return {};
  for (const char* sub : {"write", "database"}) {
    if (QV_TRY(directory_has_entries(data_dir / sub))) {
      return fail(ErrorCode::CorruptStorage, "durable node state exists without its identity");
    }
  }
  return {};
}

Result<void> reject_missing_log(const std::filesystem::path& data_dir, const std::filesystem::path& snapshot_dir,
                                const std::filesystem::path& identity_path, bool creation_unfinished) {
  const std::filesystem::path log = data_dir / "write" / kStandaloneWalName;
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(Error::from_errno(errno));
  if (!snapshot_dir.empty() && !standalone_snapshot_paths(snapshot_dir.string()).empty()) {
    return fail(ErrorCode::CorruptStorage,
                "durable state is missing its log: {} was not found, but {} holds snapshots; the writes after the "
                "newest snapshot are in that log",
                log.string(), snapshot_dir.string());
  }
  // The first open stopped before its log existed: no write was ever taken.
  if (creation_unfinished) return {};
  return fail(ErrorCode::CorruptStorage,
              "durable state is missing its log: {} was not found, but {} shows the directory held a database; "
              "its writes are in that log",
              log.string(), identity_path.string());
}

Result<BootstrappedNode> open_standalone(const StandaloneOptions& options, const std::filesystem::path& data_dir,
                                         const DatabaseFactory& make_database) {
  if (options.startup_timeout.is_zero() || options.startup_timeout > kMaxStartupTimeout) {
    return fail(ErrorCode::InvalidData, "invalid one-node bootstrap options");
  }
  if (options.limits.max_record_bytes == 0) {
    return fail(ErrorCode::InvalidData, "write storage limits must be non-zero");
  }
  std::optional<Result<BootstrapParts>> parts;
  try {
    parts = bootstrap_task(options, data_dir, make_database);
  } catch (const types::Panic& p) {
    // A broken invariant inside the task, such as a failing entropy source.
    return fail(ErrorCode::Internal, "database bootstrap task failed: {}", p.what());
  }
  if (!*parts) return fail(std::move(*parts).error());
  BootstrapParts& ready = **parts;
  auto identity = std::make_shared<const NodeIdentity>(std::move(ready.identity));
  std::shared_ptr<WriteRuntime> runtime = QV_TRY(WriteRuntime::start(
      data_dir / "write", ready.database, options.limits, options.backend_kind, identity->public_identity()));
  if (ready.creating) QV_CHECK(finish_creation(data_dir));
  return BootstrappedNode{std::move(ready.lock), ready.creating, std::move(ready.database), std::move(runtime),
                          std::move(identity)};
}

}  // namespace qv::server
