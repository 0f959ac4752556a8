#pragma once
// The records shared by the database and the write engine, and the interface
// through which the engine drives the database's state machine (see
// docs/write-path.md). The engine sequences, logs and answers writes; what a
// write means is the database's business.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/mutation_log.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

// The kind byte of a command and of its log entry.
enum class WriteClass : std::uint8_t {
  Graph = 0,
  None = 1,
  Security = 2,
  EmbeddingProfile = 3,
  Broker = 4,
  ProjectLifecycle = 5,
};

struct WriteCommand {
  std::vector<std::uint8_t> payload;  // encoded database mutation, never empty
  std::uint64_t commit_time_ms = 0;   // 0 when submitted; set by prepare_command
  std::optional<types::ProjectId> project;
  std::optional<types::Uuid> request_id;  // idempotency key
  std::uint8_t kind = 0;                  // a WriteClass value
};

struct TransactionFence {
  types::Uuid transaction;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
};

struct WriteRequest {
  std::optional<TransactionFence> fence;
  WriteCommand command;
  std::uint64_t timeout_ms = 0;     // accepted: 1 to 600000
  std::uint64_t connection = 0;     // origin connection, non-zero
  std::uint8_t admission_class = 0;
};

struct MutationApplyResult {
  std::shared_ptr<const std::vector<std::uint8_t>> response;
  bool replayed = false;
};

struct CommittedWrite {
  MutationApplyResult result;
  types::Bookmark bookmark;
};

struct CommandReservation {
  std::uint64_t term = 0;
  std::uint64_t position = 0;
  std::optional<types::Uuid> token;
  bool pipelined = false;  // further writes may join this batch only while true
};

// Implemented by the database; called only from the writer thread and replay.
class MutationStateBackend {
 public:
  virtual ~MutationStateBackend() = default;
  virtual types::Result<WriteCommand> prepare_command(WriteCommand command, std::int64_t commit_time_ms) = 0;
  virtual types::Result<void> validate_command(const WriteCommand& command) = 0;
  virtual types::Result<CommandReservation> reserve_command(const WriteCommand& command, std::uint64_t term,
                                                            std::uint64_t position) = 0;
  virtual types::Result<void> complete_command_reservation(const CommandReservation& reservation, bool discard) = 0;
  virtual types::Result<MutationApplyResult> apply_mutation(const storage::MutationEntry& entry) = 0;
  virtual types::Bookmark applied_bookmark() = 0;  // never fails
};

// Implemented by the engine's WriteRuntime; the database holds it weakly.
class WriteRuntimePort {
 public:
  virtual ~WriteRuntimePort() = default;
  virtual std::array<std::uint8_t, 16> store_id() const = 0;
  // Blocks the calling thread until the writer answers or the deadline passes.
  virtual types::Result<CommittedWrite> write(WriteRequest request) = 0;
};

}  // namespace qv::server
