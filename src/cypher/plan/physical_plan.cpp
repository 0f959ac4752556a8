#include "cypher/plan/physical_plan.h"

#include <atomic>

#include "types/saturating.h"

namespace qv::cypher {

namespace {
constexpr std::array<std::string_view, kPhysicalOperatorKinds> kOperatorNames = {
    "Match",      "CardinalityCheckpoint",
    "CyclicJoin", "Filter",
    "Unwind",     "Create",
    "Merge",      "Set",
    "Remove",     "Delete",
    "Project",    "OrderBy",
    "TopK",       "Skip",
    "Limit",      "History",
    "Window",     "HistoryWindow",
    "Search",     "Call",
    "Finish",     "Statement",
};
}  // namespace

std::string_view physical_operator_kind_name(PhysicalOperatorKind kind) noexcept {
  return kOperatorNames[static_cast<std::size_t>(kind)];
}

std::uint64_t PlanIdentity::next() noexcept {
  // Starts at 1, so that 0 never names a plan.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t PhysicalPlan::operator_count() const noexcept {
  std::uint64_t n = operators.size();
  for (const auto& branch : union_branches) n = types::sat_add(n, branch.operators.size());
  return n;
}

}  // namespace qv::cypher
