#pragma once
// One-node bootstrap: turns a data directory into a running one-node write
// engine. It locks the directory against other processes, refuses durable
// state whose identity has gone missing (and snapshots whose log has), loads
// or creates the node identity,
// prepares database/ and database/segments/, builds the database through the
// caller's factory and starts the write runtime over write/standalone.wal.
//
// Layout under the data directory:
//   .node-process.lock   exclusive flock for the node's lifetime, never removed
//   .node-creation-unfinished
//                        empty; made before the identity of a new directory
//                        and removed once its log is durable, so that a first
//                        open cut short reopens as a new database
//   node-identity.bin    the node identity, mode 0600
//   database/segments/   the segment store (stray ".*.tmp" files removed at start)
//   write/standalone.wal the write-ahead log

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "server/engine/node_identity.h"
#include "server/server/write_path.h"
#include "server/engine/write_runtime.h"
#include "storage/admission.h"
#include "storage/io.h"
#include "types/error.h"

namespace qv::server {

inline constexpr char kLockFileName[] = ".node-process.lock";
inline constexpr char kIdentityFileName[] = "node-identity.bin";
inline constexpr char kCreationMarkerName[] = ".node-creation-unfinished";

// A span of time as whole seconds and nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  constexpr bool is_zero() const noexcept { return seconds == 0 && nanos == 0; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

struct StandaloneOptions {
  Duration startup_timeout;
  WriteStorageLimits limits;
  std::uint8_t backend_kind = 0;
  std::uint64_t max_write_bytes = 0;
  Duration request_timeout;
  // Where the node's snapshots are published; when it holds any, the log
  // must exist too (empty: not checked).
  std::filesystem::path snapshot_dir;
};

// Holds the exclusive flock on the data directory until released.
class DataDirectoryLock {
 public:
  static types::Result<DataDirectoryLock> acquire(const std::filesystem::path& data_dir);

 private:
  explicit DataDirectoryLock(storage::Fd fd) : fd_(std::move(fd)) {}
  storage::Fd fd_;
};

// What the bootstrap hands the database factory.
struct DatabaseSeed {
  Duration request_timeout;
  storage::AdmissionController admission;  // the explicit-transaction controller
  std::filesystem::path segments_dir;
  std::uint64_t segment_payload_limit = 0;
  std::array<std::uint8_t, 16> store_id{};
  std::uint64_t max_write_bytes = 0;
};

// The identity was there before this open but write/standalone.wal is not:
// the log is created on the first open, before any write or snapshot, and
// only ever replaced by a rename, so it was lost, and opening without it
// would drop its writes without a word. CorruptStorage "durable state is
// missing its log", naming the snapshots where there are some. With
// `creation_unfinished` (the first open stopped before making the log) only
// snapshots are refused.
types::Result<void> reject_missing_log(const std::filesystem::path& data_dir, const std::filesystem::path& snapshot_dir,
                                       const std::filesystem::path& identity_path, bool creation_unfinished = false);

using DatabaseFactory = std::function<types::Result<std::shared_ptr<MutationStateBackend>>(DatabaseSeed)>;

// Members are destroyed bottom-up: the write runtime stops before the lock is
// released.
struct BootstrappedNode {
  DataDirectoryLock lock;
  // This open made the database: a new identity, or one left by a first
  // open that stopped before its log existed.
  bool identity_created = false;
  std::shared_ptr<MutationStateBackend> database;
  std::shared_ptr<WriteRuntime> runtime;
  std::shared_ptr<const NodeIdentity> identity;
};

// `data_dir` must already be absolute.
types::Result<BootstrappedNode> open_standalone(const StandaloneOptions& options, const std::filesystem::path& data_dir,
                                                const DatabaseFactory& make_database);

types::Result<void> reject_missing_identity_over_existing_state(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& identity_path);

// The explicit-transaction admission limits of the database for a write budget.
storage::AdmissionLimits transaction_admission_limits(std::uint64_t max_write_bytes);

}  // namespace qv::server
