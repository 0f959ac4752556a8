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

PhysicalOperator::PhysicalOperator(const PhysicalOperator&) = default;
PhysicalOperator::PhysicalOperator(PhysicalOperator&&) noexcept(std::is_nothrow_move_constructible_v<Node>) = default;
PhysicalOperator& PhysicalOperator::operator=(const PhysicalOperator&) = default;
PhysicalOperator& PhysicalOperator::operator=(PhysicalOperator&&) noexcept(std::is_nothrow_move_assignable_v<Node>) =
    default;
PhysicalOperator::~PhysicalOperator() = default;

// PhysicalPlan's moves are declared noexcept, as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<std::optional<Expression>> &&
              std::is_nothrow_move_assignable_v<std::optional<Expression>>);
static_assert(std::is_nothrow_move_constructible_v<PlanIdentity> && std::is_nothrow_move_assignable_v<PlanIdentity>);
static_assert(std::is_nothrow_move_constructible_v<DependencyStamp> &&
              std::is_nothrow_move_assignable_v<DependencyStamp>);

PhysicalPlan::PhysicalPlan(const PhysicalPlan&) = default;
PhysicalPlan::PhysicalPlan(PhysicalPlan&&) noexcept = default;
PhysicalPlan& PhysicalPlan::operator=(const PhysicalPlan&) = default;
PhysicalPlan& PhysicalPlan::operator=(PhysicalPlan&&) noexcept = default;
PhysicalPlan::~PhysicalPlan() = default;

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
