#pragma once
// A write runtime that sequences each write inline on the caller's thread,
// the way the writer thread does: prepare, reserve, apply, complete.

#include <chrono>
#include <mutex>

#include <blake3.h>

#include "execution/cpu/cpu_backend.h"
#include "server/server/database.h"

namespace qv::server {
// The commit timeout of tests that are not about deadlines: the longest a
// write may take, so that a slow, busy machine never decides the verdict.
inline constexpr std::chrono::milliseconds kCommitTimeout{600000};
}  // namespace qv::server

namespace qv::server::testing {

inline Checksum checksum_of(std::span<const std::uint8_t> payload, std::uint64_t index) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, payload.data(), payload.size());
  blake3_hasher_update(&h, &index, sizeof index);
  Checksum out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The log entry a command becomes at `at`, as the write runtime hands it on.
inline MutationEntryView entry_of(const WriteCommand& c, types::Bookmark at) {
  return MutationEntryView{at,
                           c.kind,
                           c.project,
                           c.request_id,
                           static_cast<std::int64_t>(c.commit_time_ms),
                           c.payload,
                           checksum_of(c.payload, at.index),
                           true};
}

class InlineRuntime final : public WriteRuntimePort {
 public:
  explicit InlineRuntime(std::array<std::uint8_t, 16> store_id) : store_id_(store_id) {}
  void attach(std::shared_ptr<MutationStateBackend> backend) { backend_ = std::move(backend); }

  std::array<std::uint8_t, 16> store_id() const override { return store_id_; }
  std::array<std::uint64_t, 2> sequencer_identity() const override { return {1, 2}; }

  types::Result<CommittedWrite> write(WriteRequest request) override {
    std::lock_guard lock(mutex_);
    ++writes;
    last_request = request;
    if (request.timeout_ms < 1 || request.timeout_ms > 600000) {
      return types::fail(types::ErrorCode::InvalidData, "client consistency timeout is out of range");
    }
    auto backend = backend_.lock();
    types::Bookmark applied = backend->applied_bookmark();
    std::uint64_t term = std::max<std::uint64_t>(applied.term, 1);
    std::uint64_t index = applied.index + 1;
    auto prepared = QV_TRY(backend->prepare_command(std::move(request.command), commit_time_ms));
    auto reservation = QV_TRY(backend->reserve_command(prepared, term, index));
    MutationEntryView entry = entry_of(prepared, {term, index});
    auto applied_result = backend->apply_mutation(entry);
    if (!applied_result) {
      (void)backend->complete_command_reservation(reservation, true);
      return std::unexpected(applied_result.error());
    }
    QV_CHECK(backend->complete_command_reservation(reservation, false));
    log.push_back(std::move(prepared));
    return CommittedWrite{std::move(*applied_result), {term, index}};
  }

  std::int64_t commit_time_ms = 1'700'000'000'000;
  std::size_t writes = 0;
  WriteRequest last_request;
  std::vector<WriteCommand> log;

 private:
  std::array<std::uint8_t, 16> store_id_;
  std::weak_ptr<MutationStateBackend> backend_;
  std::mutex mutex_;
};

struct Bound {
  std::shared_ptr<Database> db;
  std::shared_ptr<InlineRuntime> runtime;
};

// A CPU backend without a memory limit, as the embedded start-up binds one.
inline std::unique_ptr<execution::ExecutionBackend> cpu_backend() {
  return std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
}

// A database bound to an inline write runtime and, unless told otherwise, a
// CPU execution backend.
inline Bound bound_database(DatabaseOptions options = {}, bool with_backend = true) {
  options.store_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bound b{Database::create(options), std::make_shared<InlineRuntime>(options.store_id)};
  b.runtime->attach(b.db);
  auto r = b.db->bind_runtime(b.runtime);
  if (!r) types::panic(r.error().message());
  if (with_backend) {
    auto bound = b.db->bind_execution_backend(cpu_backend());
    if (!bound) types::panic(bound.error().message());
  }
  return b;
}

inline types::Uuid uuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  bytes[0] = 0x42;
  return types::Uuid(bytes);
}

inline QueryRequest request(std::string query, std::uint8_t id = 1) {
  QueryRequest r;
  r.request_id = uuid(id);
  r.query = std::move(query);
  r.connection = 7;
  return r;
}

// Runs a statement through the facade's entry and collects its events.
inline types::Result<std::vector<QueryStreamEvent>> run(Database& db, QueryRequest r) {
  std::vector<QueryStreamEvent> events;
  QV_CHECK(db.execute(std::move(r), [&](QueryStreamEvent e) -> types::Result<void> {
    events.push_back(std::move(e));
    return {};
  }));
  return events;
}

// A graph write of `mutations` validated against `snapshot`.
inline DatabaseMutation graph_write(types::ProjectId project, types::Bookmark snapshot, TransactionDependencies deps,
                                    std::vector<graph::GraphMutation> mutations) {
  dbm::Graph g;
  g.project = project;
  g.validation.snapshot = snapshot;
  g.validation.dependencies = std::move(deps);
  g.mutations = std::move(mutations);
  return g;
}

inline graph::GraphMutation insert_node(std::uint64_t id) {
  graph::mutation::InsertNode m;
  m.input.id = types::NodeId{id};
  return m;
}

}  // namespace qv::server::testing
