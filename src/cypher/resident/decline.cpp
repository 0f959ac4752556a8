#include "cypher/resident/decline.h"

#include <atomic>

namespace qv::cypher::resident {
namespace {

constexpr std::array<std::string_view, kDeclineReasons> kReasonNames = {
    "not_this_shape",        "host_answer_differs", "budget",     "backend_lacks_capability",
    "store_out_of_id_order", "not_the_snapshot",    "image_lags",
};

// Per thread: a statement's dispatch runs on its calling thread.
thread_local DeclineReason noted = DeclineReason::NotThisShape;

std::array<std::array<std::atomic<std::uint64_t>, kDeclineReasons>, kDeclineCounters> counts{};

}  // namespace

std::string_view decline_reason_name(DeclineReason reason) noexcept {
  const auto i = static_cast<std::size_t>(reason);
  return i < kReasonNames.size() ? kReasonNames[i] : std::string_view("unknown");
}

types::Result<std::optional<ResidentReadOutput>> decline(DeclineReason reason) noexcept {
  noted = reason;
  return std::optional<ResidentReadOutput>();
}

void note_decline(DeclineReason reason) noexcept { noted = reason; }

DeclineReason take_noted_decline() noexcept {
  const DeclineReason reason = noted;
  noted = DeclineReason::NotThisShape;
  return reason;
}

void count_decline(ResidentFamily family, DeclineReason reason) noexcept {
  const auto f = static_cast<std::size_t>(family);
  const auto r = static_cast<std::size_t>(reason);
  if (f < kResidentFamilies && r < kDeclineReasons) counts[f][r].fetch_add(1, std::memory_order_relaxed);
}

void count_gate_decline(DeclineReason reason) noexcept {
  const auto r = static_cast<std::size_t>(reason);
  if (r < kDeclineReasons) counts[kGateDeclines][r].fetch_add(1, std::memory_order_relaxed);
}

void count_host_placement(DeclineReason reason) noexcept {
  if (!resident_route_declined_for_testing()) count_gate_decline(reason);
}

std::string_view decline_counter_name(std::size_t row) noexcept {
  if (row == kGateDeclines) return "gate";
  return resident_family_name(static_cast<ResidentFamily>(row));
}

ResidentDeclineCounts resident_decline_counts_for_testing() noexcept {
  ResidentDeclineCounts out{};
  for (std::size_t f = 0; f < kDeclineCounters; ++f)
    for (std::size_t r = 0; r < kDeclineReasons; ++r) out[f][r] = counts[f][r].load(std::memory_order_relaxed);
  return out;
}

void reset_resident_decline_counts_for_testing() noexcept {
  for (auto& family : counts)
    for (auto& c : family) c.store(0, std::memory_order_relaxed);
}

}  // namespace qv::cypher::resident
