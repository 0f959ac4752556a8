#pragma once
// Why a resident family passed a plan on: every decline names one reason,
// and the dispatcher counts the declines of each family by reason, so that
// a test (or a person reading the counters) sees why a plan went to the
// host.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

enum class DeclineReason : std::uint8_t {
  NotThisShape,            // the plan is not a shape this family takes
  HostAnswerDiffers,       // the family's answer would differ from the host's
  Budget,                  // a row budget, a capacity or scratch the governor refused
  BackendLacksCapability,  // the backend does not run the family
  StoreOutOfIdOrder,       // the store's rows are not in id order
  NotTheSnapshot,          // the backend's image is not the statement's snapshot
  ImageLags,               // the image misses a write left to a rebuild that has not run yet
};
inline constexpr std::size_t kDeclineReasons = static_cast<std::size_t>(DeclineReason::ImageLags) + 1;
std::string_view decline_reason_name(DeclineReason reason) noexcept;

// Notes why the running family passes the plan on and answers none: the
// one way a read family declines.
types::Result<std::optional<ResidentReadOutput>> decline(DeclineReason reason = DeclineReason::NotThisShape) noexcept;
// Notes the reason of a decline that answers in another form.
void note_decline(DeclineReason reason) noexcept;

// The dispatcher's side: the reason noted since the last call (not this
// family's shape when none was), cleared; and the count of one decline.
DeclineReason take_noted_decline() noexcept;
void count_decline(ResidentFamily family, DeclineReason reason) noexcept;
// The count of a plan the dispatcher's own gates leave to the host before
// any family is asked (a device step, a snapshot or write image it lacks).
void count_gate_decline(DeclineReason reason) noexcept;
// The count of a read the plan driver places on the host before the
// dispatcher is offered it (a device's seek by id or index, a scan whose
// device plan does not fit its scratch, a paged scan of a store out of id
// order): in the gates' row too, but not while the test-only switch
// declines the route, when no gate is asked either.
void count_host_placement(DeclineReason reason) noexcept;

// The rows of the counts: one per family, then the dispatcher's gates.
inline constexpr std::size_t kGateDeclines = kResidentFamilies;
inline constexpr std::size_t kDeclineCounters = kResidentFamilies + 1;
// A row's name: the family's, or "gate".
std::string_view decline_counter_name(std::size_t row) noexcept;

// ---- test-only
// How many plans each family (and the gates) declined, by reason, since the
// process started (or the last reset).
using ResidentDeclineCounts = std::array<std::array<std::uint64_t, kDeclineReasons>, kDeclineCounters>;
ResidentDeclineCounts resident_decline_counts_for_testing() noexcept;
void reset_resident_decline_counts_for_testing() noexcept;

}  // namespace qv::cypher::resident
