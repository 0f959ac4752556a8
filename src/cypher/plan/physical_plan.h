#pragma once
// The executable form of one statement: operator sequences over rows. A plan
// is a plain value that owns deep copies of every syntax-tree node it needs,
// so it can be cached, copied and run after its statement is gone. Copies are
// independent except for the shared source texts of projection items and the
// route memo below.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cypher/bind/dependency.h"
#include "cypher/syntax/ast.h"
#include "types/mutex.h"

namespace qv::cypher {

// ----- start-node access paths -----

namespace access {
// Not chosen: the executor derives the start candidates from the start node pattern.
struct Unplanned {
  friend bool operator==(const Unplanned&, const Unplanned&) = default;
};
// The start node's variable is already bound in the row.
struct BoundStart {
  friend bool operator==(const BoundStart&, const BoundStart&) = default;
};
// Every node in the visible layers.
struct AllNodes {
  friend bool operator==(const AllNodes&, const AllNodes&) = default;
};
struct LabelScan {
  std::string label;
  friend bool operator==(const LabelScan&, const LabelScan&) = default;
};
// The node whose stable id equals `id`, evaluated per row.
struct StableIdSeek {
  std::string variable;
  Expression id;
  friend bool operator==(const StableIdSeek&, const StableIdSeek&) = default;
};
// Equality lookup through the named index, one value per key.
struct IndexSeek {
  std::string index;
  std::string label;
  std::vector<std::pair<std::string, Expression>> keys;
  std::uint64_t estimated_rows = 0;
  friend bool operator==(const IndexSeek&, const IndexSeek&) = default;
};
// Nodes whose property compares with the value by `operator_` (equal, less,
// less or equal, greater, greater or equal).
struct PropertyComparisonScan {
  std::string variable;
  std::string property;
  Expression value;
  std::uint64_t estimated_rows = 0;
  BinaryOperator operator_ = BinaryOperator::Equal;
  friend bool operator==(const PropertyComparisonScan&, const PropertyComparisonScan&) = default;
};
}  // namespace access

enum class ScanAccessKind : std::uint8_t {
  Unplanned,
  BoundStart,
  AllNodes,
  LabelScan,
  StableIdSeek,
  IndexSeek,
  PropertyComparisonScan,
};

struct ScanAccessPath {
  using Node = std::variant<access::Unplanned, access::BoundStart, access::AllNodes, access::LabelScan,
                            access::StableIdSeek, access::IndexSeek, access::PropertyComparisonScan>;
  Node node;

  ScanAccessKind kind() const noexcept { return static_cast<ScanAccessKind>(node.index()); }
  template <typename T>
  T* get() noexcept {
    return std::get_if<T>(&node);
  }
  template <typename T>
  const T* get() const noexcept {
    return std::get_if<T>(&node);
  }
  friend bool operator==(const ScanAccessPath&, const ScanAccessPath&) = default;
};

// ----- vector search record -----

// Filled by the optimizer and handed unchanged to the vector search.
struct SearchPlan {
  static constexpr std::uint32_t kNotPlanned = 0;
  static constexpr std::uint32_t kExactScan = 1;
  static constexpr std::uint32_t kDeviceApproximate = 2;

  std::uint32_t strategy = kNotPlanned;
  std::uint32_t query_count = 0;
  std::uint32_t candidate_budget = 0;  // DeviceApproximate only
  std::uint64_t candidate_rows = 0;
  std::uint64_t scratch_bytes = 0;
  friend bool operator==(const SearchPlan&, const SearchPlan&) = default;
};

// ----- operators -----

struct PhysicalOperator;
using OperatorSequence = std::vector<PhysicalOperator>;

namespace op {
// Extends each row by the matches of one path pattern; `scope` is the ordinal
// of the MATCH clause (relationship uniqueness holds per scope).
struct Match {
  Pattern pattern;
  ScanAccessPath access_path;
  std::uint32_t scope = 0;
  bool optional = false;
};
// Rows pass unchanged; marks where the estimate for a pattern can be compared
// with the rows actually produced.
struct CardinalityCheckpoint {
  std::array<std::uint8_t, 32> pattern_digest{};
  std::uint64_t estimated_rows = 0;
};
// Three or more single-relationship patterns of one MATCH forming a cycle.
struct CyclicJoin {
  std::vector<std::pair<Pattern, ScanAccessPath>> patterns;
  std::uint32_t scope = 0;
};
struct Filter {
  Expression predicate;
};
struct Unwind {
  std::string variable;
  Expression expression;
};
struct Create {
  Pattern pattern;
};
struct Merge {
  Pattern pattern;
  std::vector<SetItem> on_create;
  std::vector<SetItem> on_match;
};
struct Set {
  std::vector<SetItem> items;
};
struct Remove {
  std::vector<RemoveItem> items;
};
struct Delete {
  std::vector<Expression> expressions;
  bool detach = false;
};
// extends_scope: the row keeps its columns and gains the items (LET);
// otherwise the row becomes exactly the items (WITH, RETURN).
struct Project {
  Projection projection;
  bool extends_scope = false;
};
struct OrderBy {
  std::vector<SortItem> items;
};
struct TopK {
  std::vector<SortItem> items;
  std::uint64_t limit = 0;
};
struct Skip {
  Expression count;
};
struct Limit {
  Expression count;
};
struct History {
  HistoryClause history;
};
struct Window {
  WindowClause window;
};
struct HistoryWindow {
  HistoryClause history;
  WindowClause window;
};
struct Search {
  SearchClause search;
  SearchPlan search_plan;
};
struct Call {
  CallClause call;
};
// Drops every row and column: the statement returns nothing.
struct Finish {};
// A statement that is not a query, carried out by the executor's caller.
struct Statement {
  cypher::Statement statement;
};
}  // namespace op

enum class PhysicalOperatorKind : std::uint8_t {
  Match,
  CardinalityCheckpoint,
  CyclicJoin,
  Filter,
  Unwind,
  Create,
  Merge,
  Set,
  Remove,
  Delete,
  Project,
  OrderBy,
  TopK,
  Skip,
  Limit,
  History,
  Window,
  HistoryWindow,
  Search,
  Call,
  Finish,
  Statement,
};

inline constexpr std::size_t kPhysicalOperatorKinds = 22;

std::string_view physical_operator_kind_name(PhysicalOperatorKind kind) noexcept;

struct PhysicalOperator {
  using Node =
      std::variant<op::Match, op::CardinalityCheckpoint, op::CyclicJoin, op::Filter, op::Unwind, op::Create, op::Merge,
                   op::Set, op::Remove, op::Delete, op::Project, op::OrderBy, op::TopK, op::Skip, op::Limit,
                   op::History, op::Window, op::HistoryWindow, op::Search, op::Call, op::Finish, op::Statement>;
  static_assert(std::variant_size_v<Node> == kPhysicalOperatorKinds);
  Node node;

  PhysicalOperator() = default;
  // Copies, moves and destruction are defined once in physical_plan.cpp: the
  // variant's alternatives make them large, and inline every file that
  // moves a plan would compile and optimise them again.
  PhysicalOperator(const PhysicalOperator&);
  PhysicalOperator(PhysicalOperator&&) noexcept(std::is_nothrow_move_constructible_v<Node>);
  PhysicalOperator& operator=(const PhysicalOperator&);
  PhysicalOperator& operator=(PhysicalOperator&&) noexcept(std::is_nothrow_move_assignable_v<Node>);
  ~PhysicalOperator();
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, PhysicalOperator> && std::is_constructible_v<Node, T &&>)
  PhysicalOperator(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: an operator is its payload

  PhysicalOperatorKind kind() const noexcept { return static_cast<PhysicalOperatorKind>(node.index()); }
  template <typename T>
  T* get() noexcept {
    return std::get_if<T>(&node);
  }
  template <typename T>
  const T* get() const noexcept {
    return std::get_if<T>(&node);
  }
};

struct UnionPlanBranch {
  bool all = false;  // UNION ALL
  OperatorSequence operators;
};

// What an execution route derived from a plan (a compiled program), kept for
// the plan's next runs. Copies of the plan share it, so the copies the plan
// cache hands out find what an earlier run left; since a copy may have been
// changed since, whoever reads the memo checks that it still fits the plan
// (a memo made from the plan object itself, by its identity, fits it).
struct PlanRouteMemo {
  std::shared_ptr<const void> load() const {
    types::LockGuard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const void> value) {
    types::LockGuard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable types::Mutex mutex_;
  std::shared_ptr<const void> value_ QV_GUARDED_BY(mutex_);
};

// A number no other plan object has had or will have in this process: a
// copy, a move or an assignment gives the plan a new one, so whatever a
// route keeps under it answers only the very object it was made from. Code
// that changes a plan in place after it has run gives it a new one.
class PlanIdentity {
 public:
  PlanIdentity() noexcept : value_(next()) {}
  PlanIdentity(const PlanIdentity&) noexcept : value_(next()) {}
  PlanIdentity& operator=(const PlanIdentity&) noexcept {
    value_ = next();
    return *this;
  }
  std::uint64_t value() const noexcept { return value_; }
  void renew() noexcept { value_ = next(); }

 private:
  static std::uint64_t next() noexcept;
  std::uint64_t value_;
};

struct PhysicalPlan {
  OperatorSequence operators;  // the first branch of a UNION
  std::vector<UnionPlanBranch> union_branches;
  std::vector<DependencyStamp> dependencies;
  std::optional<std::string> project;
  std::optional<Expression> at_time;
  bool read_only = true;
  Layer write_layer = Layer::OBSERVED;
  LayerMask visible_layers = LayerMask::authority();
  std::shared_ptr<PlanRouteMemo> route_memo = std::make_shared<PlanRouteMemo>();
  PlanIdentity identity;

  // Out of line, as PhysicalOperator's.
  PhysicalPlan() = default;
  PhysicalPlan(const PhysicalPlan&);
  PhysicalPlan(PhysicalPlan&&) noexcept;
  PhysicalPlan& operator=(const PhysicalPlan&);
  PhysicalPlan& operator=(PhysicalPlan&&) noexcept;
  ~PhysicalPlan();

  // Operators of the main sequence and of every union branch (not those
  // nested inside expressions).
  std::uint64_t operator_count() const noexcept;
};

// The plan of an EXISTS body: it runs inside its statement, so it has no
// dependencies, layers or time of its own.
struct ExistentialSubqueryPlan {
  OperatorSequence operators;
  std::vector<UnionPlanBranch> union_branches;
};

}  // namespace qv::cypher
