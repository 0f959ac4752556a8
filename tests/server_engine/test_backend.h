#pragma once
// A small state machine for driving the write engine without the database:
// it keeps the applied entries' payloads in order and can be told to refuse
// or stall particular steps.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/server/write_path.h"
#include "server/engine/write_runtime.h"
#include "support/bounded_wait.h"

namespace qv::server::test {

class TestBackend final : public MutationStateBackend {
 public:
  // Hooks get the payload as text; returning an error refuses the step.
  std::function<types::Result<void>(const std::string&)> on_prepare;
  std::function<types::Result<void>(const std::string&)> on_reserve;
  std::function<types::Result<void>(const MutationEntryView&)> on_apply;
  // Set by reserve to end the batch after this payload.
  std::function<bool(const std::string&)> pipelined = [](const std::string&) { return true; };

  types::Result<WriteCommand> prepare_command(WriteCommand command, std::int64_t commit_time_ms) override {
    prepares.fetch_add(1);
    if (on_prepare) QV_CHECK(on_prepare(text(command.payload)));
    command.commit_time_ms = static_cast<std::uint64_t>(commit_time_ms);
    return command;
  }
  types::Result<void> validate_command(const WriteCommand&) override { return {}; }
  types::Result<CommandReservation> reserve_command(const WriteCommand& command, std::uint64_t term,
                                                    std::uint64_t position) override {
    if (on_reserve) QV_CHECK(on_reserve(text(command.payload)));
    std::lock_guard lock(mutex_);
    ++open_reservations_;
    return CommandReservation{term, position, std::nullopt, pipelined(text(command.payload))};
  }
  types::Result<void> complete_command_reservation(const CommandReservation&, bool discard) override {
    std::lock_guard lock(mutex_);
    --open_reservations_;
    if (discard) ++discarded_;
    return {};
  }
  types::Result<MutationApplyResult> apply_mutation(const MutationEntryView& entry) override {
    if (on_apply) QV_CHECK(on_apply(entry));
    std::lock_guard lock(mutex_);
    if (entry.bookmark.index != applied_.index + 1) {
      return types::fail(types::ErrorCode::Internal, "test backend: entry {} does not follow {}", entry.bookmark.index,
                         applied_.index);
    }
    applied_ = entry.bookmark;
    payloads_.push_back(text(entry.payload));
    return MutationApplyResult{};
  }
  types::Result<DatabaseSnapshot> build_snapshot() override {
    return types::fail(types::ErrorCode::Internal, "test backend keeps its own snapshots");
  }
  types::Result<void> install_snapshot(const types::Bookmark&, const DatabaseSnapshot&) override {
    return types::fail(types::ErrorCode::Internal, "test backend keeps its own snapshots");
  }
  types::Bookmark applied_bookmark() override {
    std::lock_guard lock(mutex_);
    return applied_;
  }

  // What a snapshot would restore.
  void install(types::Bookmark at, std::vector<std::string> payloads) {
    std::lock_guard lock(mutex_);
    applied_ = at;
    payloads_ = std::move(payloads);
  }
  // The applied bookmark with the state at that point, taken together.
  std::pair<types::Bookmark, std::vector<std::string>> snapshot() const {
    std::lock_guard lock(mutex_);
    return {applied_, payloads_};
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  int open_reservations() const {
    std::lock_guard lock(mutex_);
    return open_reservations_;
  }
  int discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
  }

  std::atomic<int> prepares{0};

  static std::string text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

 private:
  mutable std::mutex mutex_;
  types::Bookmark applied_;
  std::vector<std::string> payloads_;
  int open_reservations_ = 0;
  int discarded_ = 0;
};

// The longest consistency timeout by default: a test that is not about
// deadlines must not meet one on a slow, busy machine.
inline WriteRequest request_for(const std::string& payload, std::uint64_t timeout_ms = 600000) {
  WriteRequest r;
  r.command.payload.assign(payload.begin(), payload.end());
  r.command.kind = static_cast<std::uint8_t>(WriteClass::Security);
  r.timeout_ms = timeout_ms;
  r.connection = 7;
  return r;
}

// A gate a hook can wait on until the test opens it.
class Gate {
 public:
  // Both waits are bounded: a test that fails before it opens the gate, or
  // a hook never reached, ends the binary instead of hanging it.
  void wait() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    arrived_.notify_all();
    test_support::await_condition(
        open_cv_, lock, [&] { return open_; }, "the gate's opening");
  }
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    test_support::await_condition(
        arrived_, lock, [&] { return waiting_; }, "a wait at the gate");
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_, arrived_;
  bool open_ = false, waiting_ = false;
};

}  // namespace qv::server::test
