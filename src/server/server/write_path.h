#pragma once
// The records and interfaces that join the database to the write engine:
// the engine's runtime implements WriteRuntimePort, the database implements
// MutationStateBackend. The engine ranks above this folder, so both live here
// (docs/write-path.md).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

using Bytes = std::vector<std::uint8_t>;
using Checksum = std::array<std::uint8_t, 32>;

// The kind byte of a command and of its log entry.
enum class WriteClass : std::uint8_t {
  Graph = 0,
  None = 1,
  Security = 2,
  EmbeddingProfile = 3,
  Broker = 4,
  ProjectLifecycle = 5,
};

// Admission classes: per-connection shares hold for 0 and 1 only.
inline constexpr std::uint8_t kAdmitStatement = 0;
inline constexpr std::uint8_t kAdmitBroker = 1;
inline constexpr std::uint8_t kAdmitInternal = 2;

struct WriteCommand {
  Bytes payload;                     // the encoded DatabaseMutation; never empty
  std::uint64_t commit_time_ms = 0;  // 0 when submitted; set by prepare_command
  std::optional<types::ProjectId> project;
  std::optional<types::Uuid> request_id;
  std::uint8_t kind = 0;  // a WriteClass value
  // BLAKE3 of `payload`, when whoever built the command already computed it
  // (the database, for its decoding cache); the writer then hashes the
  // payload no more. Whoever changes the payload resets it.
  std::optional<Checksum> payload_digest{};
  // The request-intent digest of a graph write with a request ID, when its
  // builder computed it (on its own thread, off the writer's); reset with
  // the payload digest.
  std::optional<Checksum> intent_digest{};
};

struct TransactionFence {
  types::Uuid transaction;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
};

struct WriteRequest {
  std::optional<TransactionFence> fence;  // never set by the database
  WriteCommand command;
  std::uint64_t timeout_ms = 0;
  std::uint64_t connection = 0;
  std::uint8_t admission_class = 0;
};

struct MutationApplyResult {
  Bytes response;  // CBOR of the optional broker reply; CBOR null otherwise
  bool replayed = false;
};

struct CommittedWrite {
  MutationApplyResult result;
  types::Bookmark bookmark;
  const Bytes& response() const noexcept { return result.response; }
};

struct CommandReservation {
  std::uint64_t term = 0;
  std::uint64_t position = 0;
  std::optional<types::Uuid> token;
  // True for a graph command staged on others; the writer may reserve more
  // writes into the same batch only while this holds.
  bool pipelined = false;
};

// One sequenced log entry as the apply path reads it. The engine builds it
// from its log entry; `verified` says the checksum was already compared
// with the body (entries built by the writer or read from the log).
struct MutationEntryView {
  types::Bookmark bookmark;
  std::uint8_t kind = 0;
  std::optional<types::ProjectId> project;
  std::optional<types::Uuid> request_id;
  std::int64_t commit_time_ms = 0;
  std::span<const std::uint8_t> payload;
  Checksum checksum{};
  bool verified = true;
  // BLAKE3 of `payload` when the command that became this entry carried it.
  std::optional<Checksum> payload_digest{};
};

class DatabaseState;
// A snapshot of the whole state: persistence turns it into its file form.
struct DatabaseSnapshot {
  std::shared_ptr<const DatabaseState> state;
  types::Bookmark bookmark;
  // The whole-state validation already passed (a snapshot file read with the
  // installation check): installing does not walk the state again.
  bool validated = false;
};

// The write runtime as the database sees it.
class WriteRuntimePort {
 public:
  virtual ~WriteRuntimePort() = default;
  virtual std::array<std::uint8_t, 16> store_id() const = 0;
  virtual std::array<std::uint64_t, 2> sequencer_identity() const = 0;
  // Checks, admits, queues, and blocks the calling thread until the writer
  // answers or the write's time runs out.
  virtual types::Result<CommittedWrite> write(WriteRequest request) = 0;
};

// The state machine as the write runtime drives it, from its writer thread.
class MutationStateBackend {
 public:
  virtual ~MutationStateBackend() = default;
  virtual types::Result<WriteCommand> prepare_command(WriteCommand command, std::int64_t commit_time_ms) = 0;
  virtual types::Result<void> validate_command(const WriteCommand& command) = 0;
  virtual types::Result<CommandReservation> reserve_command(const WriteCommand& command, std::uint64_t term,
                                                            std::uint64_t position) = 0;
  virtual types::Result<void> complete_command_reservation(const CommandReservation& reservation, bool discard) = 0;
  virtual types::Result<MutationApplyResult> apply_mutation(const MutationEntryView& entry) = 0;
  // While on, graph commands reserved one after another may be staged on one
  // working state, so that a batch copies each shared page once; such
  // reservations are applied only together, through `apply_batch`. A backend
  // that forwards this call must forward `apply_batch` as well.
  virtual void set_batch_staging(bool on) { (void)on; }
  // Applies consecutive entries; a backend may publish them as one state.
  // One result per entry. Here: each in turn, and after a failure the rest
  // fail with it (they were staged on the failed one).
  virtual std::vector<types::Result<MutationApplyResult>> apply_batch(std::span<const MutationEntryView> entries) {
    std::vector<types::Result<MutationApplyResult>> out;
    out.reserve(entries.size());
    for (const MutationEntryView& entry : entries) {
      if (!out.empty() && !out.back()) {
        out.push_back(types::fail(out.back().error()));
        continue;
      }
      out.push_back(apply_mutation(entry));
    }
    return out;
  }
  // Called by the writer once a batch's callers are answered: frees what
  // the batch replaced, off the callers' round trip. A backend that
  // forwards `apply_batch` forwards this as well.
  virtual void release_replaced() {}
  virtual types::Bookmark applied_bookmark() = 0;
  virtual types::Result<DatabaseSnapshot> build_snapshot() = 0;
  virtual types::Result<void> install_snapshot(const types::Bookmark& bookmark, const DatabaseSnapshot& snapshot) = 0;
};

}  // namespace qv::server
