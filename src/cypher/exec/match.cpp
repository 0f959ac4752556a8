#include "cypher/exec/match.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "cypher/exec/match_stream.h"
#include "cypher/exec/resident_overlay.h"
#include "cypher/exec/resident_routes.h"
#include "cypher/plan/path_selection.h"
#include "cypher/syntax/stack_growth.h"
#include "cypher/value/compare.h"
#include "graph/index/catalog.h"
#include "graph/index/one_key_probe.h"

namespace qv::cypher::exec {

using execution::NodeRef;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr std::uint64_t kNoId = UINT64_MAX;

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

// Nodes and relationships as the statement sees them. A statement that has
// changed nothing sees exactly the store, which is then read directly
// instead of through the overlay's lookups.
class GraphAccess {
 public:
  explicit GraphAccess(const GraphReadView& view)
      : view_(view), store_(view.graph()), store_only_(view.nodes().empty() && view.edges().empty()) {}

  bool store_only() const noexcept { return store_only_; }
  const graph::GraphStore& store() const noexcept { return store_; }
  const GraphReadView& view() const noexcept { return view_; }

  bool store_node_live(std::uint32_t n) const noexcept { return n < store_.node_rows() && !store_.node_is_deleted(n); }
  std::uint64_t node_id(std::uint32_t n) const {
    if (store_only_) return store_node_live(n) ? graph::NodeView(store_, n).id().value : kNoId;
    auto v = view_.node_dense(n);
    return v ? v->id().value : kNoId;
  }
  std::uint64_t edge_id(std::uint32_t r) const {
    if (store_only_) {
      return r < store_.edge_rows() && !store_.edge_is_deleted(r) ? graph::EdgeView(store_, r).id().value : kNoId;
    }
    auto e = view_.edge_dense(r);
    return e ? e->id().value : kNoId;
  }

 private:
  const GraphReadView& view_;
  const graph::GraphStore& store_;
  bool store_only_;
};

// A node pattern with its names resolved once per MATCH: the names a
// statement sees do not change while a pattern is matched.
struct NodeTest {
  const NodePattern* pattern = nullptr;
  std::vector<LabelId> labels;
  bool impossible = false;  // a label no node carries
  struct Property {
    std::optional<types::PropertyId> id;  // none: no node holds the key
    const Expression* value;
  };
  std::vector<Property> properties;
};

NodeTest node_test(const NodePattern& node, const GraphReadView& view) {
  NodeTest t;
  t.pattern = &node;
  for (const auto& name : node.labels) {
    auto id = view.label(name);
    if (!id) {
      t.impossible = true;
    } else {
      t.labels.push_back(*id);
    }
  }
  for (const auto& [key, value] : node.properties) t.properties.push_back({view.property(key), &value});
  return t;
}

Result<bool> property_equals(std::optional<ScalarValue> stored, const Expression& e, const Row& row,
                             const EvalEnv& env) {
  ResultValue wanted = QV_TRY(evaluate_with_temporal(e, row, env));
  ResultValue have = stored ? QV_TRY(ResultValue::from_property(std::move(*stored))) : ResultValue();
  return QV_TRY(value::equal(have, wanted)) == value::Truth::True;
}

// The node test without its properties, read from the store alone: the
// node is live, of the statement's layers and carries every label.
bool store_node_fits(const NodeTest& t, std::uint32_t dense, const GraphAccess& g, const ExecutionState& state) {
  const graph::GraphStore& s = g.store();
  if (!g.store_node_live(dense)) return false;
  if (!state.layers.contains(graph::NodeView(s, dense).layer())) return false;
  if (!t.labels.empty()) {
    auto have = s.node_labels(dense);
    for (LabelId l : t.labels) {
      if (std::find(have.begin(), have.end(), l) == have.end()) return false;
    }
  }
  return true;
}

Result<bool> passes(const NodeTest& t, std::uint32_t dense, const Row& row, const GraphAccess& g,
                    const ExecutionState& state, const EvalEnv& env) {
  if (t.impossible) return false;
  if (g.store_only()) {
    if (!store_node_fits(t, dense, g, state)) return false;
    if (t.properties.empty()) return true;
  }
  auto n = g.view().node_dense(dense);
  if (!n) return false;
  if (!state.layers.contains(n->layer())) return false;
  for (LabelId l : t.labels) {
    if (!n->has_label(l)) return false;
  }
  for (const auto& p : t.properties) {
    if (!p.id) return false;
    if (!QV_TRY(property_equals(n->property(*p.id), *p.value, row, env))) return false;
  }
  return true;
}

// One relationship step with its bounds and type ids fixed once per MATCH.
struct StepPlan {
  std::uint64_t min = 1;
  std::uint64_t max = 1;
  bool unbounded_repeatable = false;  // fails when the walk reaches the step
  bool nothing = false;               // max below min (only unknown types: max 0)
  std::vector<RelationshipTypeId> types;
  NodeTest end;
};

std::vector<StepPlan> plan_steps(const Pattern& pattern, const GraphReadView& view) {
  std::vector<StepPlan> plans;
  plans.reserve(pattern.steps.size());
  for (const auto& step : pattern.steps) {
    const RelationshipPattern& rel = step.relationship;
    StepPlan p;
    if (rel.variable_length) {
      p.min = rel.min_hops.value_or(1);
      if (rel.max_hops) {
        p.max = *rel.max_hops;
      } else if (pattern.mode == PathMode::DifferentRelationships) {
        p.max = view.edge_count();
      } else if (pattern.mode == PathMode::Acyclic) {
        const std::uint64_t n = view.node_count();
        p.max = n == 0 ? 0 : n - 1;
      } else {
        p.unbounded_repeatable = true;
      }
    }
    for (const auto& name : rel.types) {
      if (auto id = view.relationship_type(name)) p.types.push_back(*id);
    }
    // Types nobody carries walk no relationship, but a zero-length path
    // still matches its start node.
    if (!rel.types.empty() && p.types.empty()) p.max = 0;
    p.nothing = p.max < p.min;
    p.end = node_test(step.node, view);
    plans.push_back(std::move(p));
  }
  return plans;
}

// A relationship of the node being expanded and the node at its other end,
// with both stable ids.
struct Hop {
  std::uint32_t relationship;
  std::uint32_t node;
  std::uint64_t node_id;
  std::uint64_t relationship_id;
};

// The complete paths of one input row, back to back in flat arrays that are
// reused from one input row to the next: a path costs no allocation of its
// own once the arrays have grown.
struct PathStore {
  struct Path {
    std::size_t nodes_at;
    std::size_t relationships_at;
    std::size_t length;    // relationships; nodes are one more
    std::size_t steps_at;  // where the path's step ends start in `step_ends`
  };
  std::vector<Path> paths;
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint64_t> node_ids;
  std::vector<std::uint32_t> relationships;
  std::vector<std::uint64_t> relationship_ids;
  // Per path and step, the path's relationship count where the step ended:
  // the pattern's bindings of a path follow from these and its lists.
  std::vector<std::size_t> step_ends;
  // Path bindings share slabs rather than take an allocation each.
  mutable execution::PathMaker path_maker;

  void clear() noexcept {
    paths.clear();
    nodes.clear();
    node_ids.clear();
    relationships.clear();
    relationship_ids.clear();
    step_ends.clear();
  }
  std::uint64_t first_node_id(std::size_t p) const { return node_ids[paths[p].nodes_at]; }
  std::uint64_t last_node_id(std::size_t p) const { return node_ids[paths[p].nodes_at + paths[p].length]; }
};

// path_order over stored paths: length, then node ids, then relationship ids.
int compare_paths(const PathStore& s, std::size_t x, std::size_t y) {
  const PathStore::Path& a = s.paths[x];
  const PathStore::Path& b = s.paths[y];
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  const std::uint64_t* an = s.node_ids.data() + a.nodes_at;
  const std::uint64_t* bn = s.node_ids.data() + b.nodes_at;
  for (std::size_t i = 0; i <= a.length; ++i) {
    if (an[i] != bn[i]) return an[i] < bn[i] ? -1 : 1;
  }
  const std::uint64_t* ar = s.relationship_ids.data() + a.relationships_at;
  const std::uint64_t* br = s.relationship_ids.data() + b.relationships_at;
  for (std::size_t i = 0; i < a.length; ++i) {
    if (ar[i] != br[i]) return ar[i] < br[i] ? -1 : 1;
  }
  return 0;
}

// Positions of the stored paths in path order (stable). Enumeration sorts
// every expansion by ids, so paths usually arrive in order already and one
// pass of comparisons replaces the sort.
void sort_paths(const PathStore& s, std::vector<std::size_t>& order) {
  order.resize(s.paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool sorted = true;
  for (std::size_t i = 1; i < order.size() && sorted; ++i) sorted = compare_paths(s, i - 1, i) <= 0;
  if (sorted) return;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare_paths(s, a, b) < 0; });
}

// Keeps, per (start id, end id) group in ascending key order, the paths the
// selector takes; the kept paths come back in path order.
Result<void> select_paths(const PathStore& s, std::vector<std::size_t>& order, const PathSelector& selector) {
  for (std::size_t p : order) {
    if (s.first_node_id(p) == kNoId) return types::fail(ErrorCode::Internal, "matched path start disappeared");
    if (s.last_node_id(p) == kNoId) return types::fail(ErrorCode::Internal, "matched path end disappeared");
  }
  // Stable, so each group keeps path order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(s.first_node_id(a), s.last_node_id(a)) < std::pair(s.first_node_id(b), s.last_node_id(b));
  });
  std::vector<std::size_t> kept;
  for (std::size_t at = 0; at < order.size();) {
    std::size_t end = at + 1;
    while (end < order.size() && s.first_node_id(order[end]) == s.first_node_id(order[at]) &&
           s.last_node_id(order[end]) == s.last_node_id(order[at])) {
      ++end;
    }
    auto length = [&](std::size_t i) { return s.paths[order[at + i]].length; };
    const std::size_t take = selected_path_count(selector, end - at, length);
    for (std::size_t i = 0; i < take; ++i) kept.push_back(order[at + i]);
    at = end;
  }
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return compare_paths(s, a, b) < 0; });
  order = std::move(kept);
  return {};
}

// Everything one MATCH application shares across its input rows and start
// nodes. The walk lends `row` (the input row) its bindings while it descends
// and takes them back as it returns, so no row is copied per step or path.
struct Walk {
  const Pattern& pattern;
  std::vector<StepPlan> plans;
  bool stop_at_first;
  ExecutionState& state;
  const ExecutionContext& context;
  const GraphAccess& graph;
  EvalEnv env;
  Row* row = nullptr;
  std::vector<const std::string*> stack;  // names the current path bound, in order
  std::vector<std::size_t> step_ends;     // relationship count at each passed step's end
  std::vector<std::uint32_t> path_nodes;
  std::vector<std::uint64_t> path_node_ids;
  std::vector<std::uint32_t> path_relationships;
  std::vector<std::uint64_t> path_relationship_ids;
  // Entries of the path past kShortPath, so that deep variable-length walks
  // test membership in log time; short paths are scanned.
  std::multiset<std::uint32_t> deep_nodes;
  std::multiset<std::uint32_t> deep_relationships;
  // One expansion list per path depth; a deque keeps each list in place
  // while deeper levels are added.
  std::deque<std::vector<Hop>> levels;
  graph::ExpansionBatch batch;
  PathStore paths;
  Poller poll;
  // A resident backend answers the expansions (through expand_relationship)
  // instead of the store's batched expansion.
  bool resident = false;
  // The rows the operator made so far, which it holds beside the paths;
  // each path becomes one more such row.
  const std::vector<Row>* held_rows = nullptr;
  // Paths are only counted (none is stored): the count asks no order and
  // no selection.
  bool count_only = false;
  std::uint64_t counted = 0;

  Walk(const Pattern& p, bool stop, ExecutionState& s, const ExecutionContext& c, const GraphAccess& g)
      : pattern(p),
        plans(plan_steps(p, s.view())),
        stop_at_first(stop),
        state(s),
        context(c),
        graph(g),
        env(EvalEnv::of(s, c)),
        resident(resident_read_backend(s, c) != nullptr) {}

  bool found() const noexcept { return !paths.paths.empty(); }

  // Binds the name unless the row binds it already; false when the existing
  // binding differs.
  bool bind(const std::string& name, BindingValue value, std::size_t& pushed) {
    if (const BindingValue* have = row->get(name)) return *have == value;
    row->insert(name, std::move(value));
    stack.push_back(&name);
    ++pushed;
    return true;
  }
  void unbind(std::size_t count) {
    for (; count > 0; --count) {
      row->erase(*stack.back());
      stack.pop_back();
    }
  }

  void start(std::uint32_t node) {
    path_nodes.assign(1, node);
    path_node_ids.assign(1, graph.node_id(node));
    path_relationships.clear();
    path_relationship_ids.clear();
    deep_nodes.clear();
    deep_relationships.clear();
  }

  void record_path() {
    PathStore& s = paths;
    s.paths.push_back({s.nodes.size(), s.relationships.size(), path_relationships.size(), s.step_ends.size()});
    s.nodes.insert(s.nodes.end(), path_nodes.begin(), path_nodes.end());
    s.node_ids.insert(s.node_ids.end(), path_node_ids.begin(), path_node_ids.end());
    s.relationships.insert(s.relationships.end(), path_relationships.begin(), path_relationships.end());
    s.relationship_ids.insert(s.relationship_ids.end(), path_relationship_ids.begin(), path_relationship_ids.end());
    s.step_ends.insert(s.step_ends.end(), step_ends.begin(), step_ends.end());
  }

  // Admits the paths of this input row, the rows they become and the rows
  // made before them, so a long expansion is refused at the statement's
  // memory bound rather than after it took the host's memory. The row lent
  // to the walk binds the current path's names, so it stands for the row
  // each path becomes.
  Result<void> admit_held() const {
    const PathStore& s = paths;
    std::uint64_t bytes =
        s.paths.capacity() * sizeof(PathStore::Path) + s.nodes.capacity() * sizeof(std::uint32_t) +
        s.node_ids.capacity() * sizeof(std::uint64_t) + s.relationships.capacity() * sizeof(std::uint32_t) +
        s.relationship_ids.capacity() * sizeof(std::uint64_t) + s.step_ends.capacity() * sizeof(std::size_t);
    if (held_rows) {
      if (row) bytes = types::sat_add(bytes, types::sat_mul(s.paths.size(), held_row_bytes(*row)));
      if (!held_rows->empty()) {
        bytes = types::sat_add(bytes, types::sat_mul(held_rows->size(), held_row_bytes(held_rows->back())));
      }
    }
    return admit_held_bytes(bytes, state, context);
  }
};

constexpr std::size_t kShortPath = 32;

template <typename T>
bool on_path(const std::vector<T>& path, const std::multiset<T>& deep, T x) {
  const std::size_t n = std::min(path.size(), kShortPath);
  for (std::size_t i = 0; i < n; ++i) {
    if (path[i] == x) return true;
  }
  return path.size() > kShortPath && deep.contains(x);
}

void push_hop(Walk& w, const Hop& h) {
  w.path_relationships.push_back(h.relationship);
  w.path_relationship_ids.push_back(h.relationship_id);
  if (w.path_relationships.size() > kShortPath) w.deep_relationships.insert(h.relationship);
  w.path_nodes.push_back(h.node);
  w.path_node_ids.push_back(h.node_id);
  if (w.path_nodes.size() > kShortPath) w.deep_nodes.insert(h.node);
}

void pop_hop(Walk& w) {
  if (w.path_nodes.size() > kShortPath) w.deep_nodes.erase(w.deep_nodes.find(w.path_nodes.back()));
  w.path_nodes.pop_back();
  w.path_node_ids.pop_back();
  if (w.path_relationships.size() > kShortPath) {
    w.deep_relationships.erase(w.deep_relationships.find(w.path_relationships.back()));
  }
  w.path_relationships.pop_back();
  w.path_relationship_ids.pop_back();
}

// The visible relationships of a node in a direction (of the step's types),
// ordered by (other node id, relationship id), each pair once. Ordering by
// ids here makes depth-first enumeration produce paths in path order for
// most patterns, so the final sort finds them sorted.
Result<void> expand_hops(std::uint32_t node, Direction direction, const StepPlan& plan, Walk& w,
                         std::vector<Hop>& out) {
  out.clear();
  const GraphAccess& g = w.graph;
  const auto& types = plan.types;
  auto type_ok = [&](RelationshipTypeId t) {
    return types.size() <= 1 || std::find(types.begin(), types.end(), t) != types.end();
  };
  if (g.store_only() && !w.resident) {
    const graph::GraphStore& s = g.store();
    const std::optional<RelationshipTypeId> one =
        types.size() == 1 ? std::optional<RelationshipTypeId>(types[0]) : std::nullopt;
    auto collect = [&](graph::Direction d) {
      s.expand_rows(std::span<const std::uint32_t>(&node, 1), d, one, w.state.layers, w.batch);
      for (std::size_t i = 0; i < w.batch.size(); ++i) {
        const std::uint32_t r = w.batch.edges[i];
        const std::uint32_t n = w.batch.neighbors[i];
        const graph::EdgeView e(s, r);
        if (!type_ok(e.relationship_type())) continue;
        out.push_back({r, n, graph::NodeView(s, n).id().value, e.id().value});
      }
    };
    if (direction != Direction::Incoming) collect(graph::Direction::Outgoing);
    if (direction != Direction::Outgoing) collect(graph::Direction::Incoming);
  } else {
    const GraphReadView& view = g.view();
    auto pairs = QV_TRY(expand_relationship(node, direction, w.state, w.context));
    for (auto [r, n] : pairs) {
      auto other = view.node_dense(n);
      if (!other) continue;
      auto e = view.edge_dense(r);
      if (!e) continue;
      if (!types.empty() && std::find(types.begin(), types.end(), e->relationship_type()) == types.end()) continue;
      out.push_back({r, n, other->id().value, e->id().value});
    }
  }
  if (out.size() >= 2) {
    std::sort(out.begin(), out.end(), [](const Hop& a, const Hop& b) {
      return std::tie(a.node_id, a.relationship_id, a.relationship, a.node) <
             std::tie(b.node_id, b.relationship_id, b.relationship, b.node);
    });
    // A self-loop of an undirected step comes from both directions.
    out.erase(
        std::unique(out.begin(), out.end(),
                    [](const Hop& a, const Hop& b) { return a.relationship == b.relationship && a.node == b.node; }),
        out.end());
  }
  return {};
}

Result<void> match_steps(std::uint32_t node, std::size_t step_index, Walk& w);

// Walks one relationship step from `node`, `depth` relationships into the
// step; the step's relationships are the path's from `first` on.
Result<void> walk_relationship(std::uint32_t node, std::uint64_t depth, std::size_t step_index, std::size_t first,
                               Walk& w) {
  QV_CHECK(w.poll(w.context));
  if (w.stop_at_first && w.found()) return {};
  const PatternStep& step = w.pattern.steps[step_index];
  const RelationshipPattern& rel = step.relationship;
  const StepPlan& plan = w.plans[step_index];
  if (depth >= plan.min) {
    std::size_t pushed = 0;
    bool agrees = true;
    if (rel.variable) {
      if (rel.variable_length) {
        BindingValue::List list;
        list.reserve(w.path_relationships.size() - first);
        for (std::size_t i = first; i < w.path_relationships.size(); ++i) {
          list.push_back(BindingValue::relationship(w.path_relationships[i]));
        }
        agrees = w.bind(*rel.variable, BindingValue(std::move(list)), pushed);
      } else {
        if (w.path_relationships.size() <= first) {
          return types::fail(ErrorCode::Internal, "fixed relationship path has no edge");
        }
        agrees = w.bind(*rel.variable, BindingValue::relationship(w.path_relationships[first]), pushed);
      }
    }
    if (agrees && step.node.variable) agrees = w.bind(*step.node.variable, BindingValue::node(node), pushed);
    Result<void> continued;
    if (agrees) {
      Result<bool> ok = passes(plan.end, node, *w.row, w.graph, w.state, w.env);
      if (!ok) {
        continued = std::unexpected(std::move(ok).error());
      } else if (*ok) {
        record_node_read(node, w.state, w.context);
        w.step_ends.push_back(w.path_relationships.size());
        continued = match_steps(node, step_index + 1, w);
        w.step_ends.pop_back();
      }
    }
    w.unbind(pushed);
    if (!continued) return continued;
    if (w.stop_at_first && w.found()) return {};
  }
  if (depth >= plan.max) return {};
  const std::size_t level_index = w.path_relationships.size();
  while (w.levels.size() <= level_index) w.levels.emplace_back();
  std::vector<Hop>& level = w.levels[level_index];
  QV_CHECK(expand_hops(node, rel.direction, plan, w, level));
  for (const Hop& h : level) {
    QV_CHECK(w.poll(w.context));
    if (w.pattern.mode == PathMode::Acyclic && on_path(w.path_nodes, w.deep_nodes, h.node)) continue;
    if (w.pattern.mode == PathMode::DifferentRelationships &&
        on_path(w.path_relationships, w.deep_relationships, h.relationship)) {
      continue;
    }
    if (!rel.properties.empty() &&
        !QV_TRY(relationship_properties_match(h.relationship, rel.properties, *w.row, w.state, w.context))) {
      continue;
    }
    push_hop(w, h);
    record_relationship_read(h.relationship, w.state, w.context);
    record_node_read(h.node, w.state, w.context);
    // Variable-length walks can be as deep as the graph is long. Measuring
    // the stack is not free, so it is done every 32 levels, well within the
    // red zone's margin.
    const std::uint64_t next = depth == UINT64_MAX ? depth : depth + 1;
    auto descend = [&] { return walk_relationship(h.node, next, step_index, first, w); };
    Result<void> sub = next % 32 == 0 ? detail::with_sufficient_stack(std::move(descend)) : descend();
    pop_hop(w);
    if (!sub) return sub;
    if (w.stop_at_first && w.found()) return {};
  }
  return {};
}

Result<void> match_steps(std::uint32_t node, std::size_t step_index, Walk& w) {
  QV_CHECK(w.poll(w.context));
  if (w.stop_at_first && w.found()) return {};
  if (step_index == w.pattern.steps.size()) {
    if (w.count_only) {
      if (w.counted >= w.context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "path match exceeded the result row budget");
      }
      ++w.counted;
      return {};
    }
    if (w.paths.paths.size() >= w.context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "path match exceeded the result row budget");
    }
    w.record_path();
    if (w.paths.paths.size() % kPollStride == 0) return w.admit_held();
    return {};
  }
  const StepPlan& plan = w.plans[step_index];
  if (plan.unbounded_repeatable) return query_type("unbounded paths require a non-repeatable match mode");
  if (plan.nothing) return {};
  return walk_relationship(node, 0, step_index, w.path_relationships.size(), w);
}

// The start nodes of a pattern for one row, in candidate order; true when
// the pattern's start variable is still to be bound to each of them. `test`
// is node_test of the node, made once per MATCH.
struct StartProbe;
Result<bool> collect_start_rows(const Row& row, const NodePattern& node, const NodeTest& test,
                                const ScanAccessPath& access, bool record_dependencies, ExecutionState& state,
                                const ExecutionContext& context, const GraphAccess& g, std::vector<std::uint32_t>& out,
                                const StartProbe* probe = nullptr, Poller* shared_poll = nullptr);

// The index a MATCH's start node is probed by when it asks one property of
// one label, chosen once for all its rows instead of once per row.
struct StartProbe {
  types::LabelId label;
  types::PropertyId property;
  graph::OneKeyIndex index;
};

// The store rows an Online equality index offers for the node's property
// values in this row, plus every node the statement itself wrote (the index
// knows only the store); none when no index applies. The caller still tests
// each candidate, so the set only needs to hold every match: a float is
// looked up both as Float and as Integer, and values whose index key may
// disagree with Cypher equality are left unbound.
//
// `exact` says that every row answered holds the one property the node asks
// for at a value Cypher calls equal, so that only the node's liveness, layer
// and labels are left to test: one key in all, one probe, and a kind whose
// index key equality is Cypher equality (an integer key's answer holds the
// floats exactly equal to it, which Cypher calls equal as well; strings and
// booleans compare as they are). Floats (zero's two signs, integral twins)
// and NULL or NaN (no rows at all) never set it.
Result<bool> index_candidates(const Row& row, const NodeTest& test, std::optional<types::LabelId> label,
                              std::span<const std::pair<types::PropertyId, ResultValue>> seek_keys,
                              const GraphReadView& view, EvalEnv& env, const ExecutionContext& context,
                              std::vector<std::uint32_t>& out, bool& exact, const StartProbe* probe) {
  exact = false;
  if (!context.index_catalog || !label || (test.properties.empty() && seek_keys.empty())) return false;
  // The loaders' shape, one key per node, probes without bindings or copies
  // of the answer.
  std::optional<ResultValue> evaluated;
  if (seek_keys.size() + test.properties.size() == 1) {
    types::PropertyId id;
    const ScalarValue* s = nullptr;
    ScalarValue plain;
    if (!seek_keys.empty()) {
      id = seek_keys[0].first;
      s = seek_keys[0].second.as_scalar();
    } else {
      if (!test.properties[0].id) return true;
      id = *test.properties[0].id;
      const Expression& e = *test.properties[0].value;
      // A plain scalar needs no result value around it.
      if (QV_TRY(evaluate_scalar(e, row, env, plain))) {
        s = &plain;
      } else {
        evaluated = QV_TRY(evaluate_with_temporal(e, row, env));
        s = evaluated->as_scalar();
      }
    }
    const ValueKind kind = s ? s->kind() : ValueKind::Null;
    if (s && (kind == ValueKind::Null || kind == ValueKind::Integer || kind == ValueKind::String ||
              kind == ValueKind::Boolean)) {
      if (kind == ValueKind::Null) return true;  // NULL equals nothing
      using Probe = graph::OneKeyProbe;
      Probe answer;
      if (probe && probe->label == *label && probe->property == id) {
        answer = probe->index.state();
        if (answer == Probe::Answered) QV_CHECK(probe->index.probe(*s, out));
      } else {
        answer = QV_TRY(graph::append_equality_rows(*context.index_catalog, *label, id, *s, out));
      }
      switch (answer) {
        case Probe::NoIndex: return false;
        case Probe::Answered:
          if (view.nodes().empty()) {
            exact = true;
            return true;
          }
          for (const auto& [dense, _] : view.nodes()) out.push_back(dense);
          std::sort(out.begin(), out.end());
          out.erase(std::unique(out.begin(), out.end()), out.end());
          return true;
        case Probe::Unanswered: break;
      }
    }
    if (s == &plain) evaluated = ResultValue(std::move(plain));
  }
  // At most three index keys answer one value (a float that is zero and
  // integral), so the options live inline: one row's probe allocates only
  // for the bindings and the answer.
  struct Choice {
    types::PropertyId id;
    std::array<ScalarValue, 3> options;
    std::size_t count = 0;
  };
  std::vector<Choice> choices;
  choices.reserve(seek_keys.size() + test.properties.size());
  std::size_t variants = 1;
  bool empty = false;
  auto bind = [&](types::PropertyId id, const ResultValue& v) {
    const ScalarValue* s = v.as_scalar();
    if (!s) return;
    Choice c{id, {}, 0};
    switch (s->kind()) {
      case ValueKind::Null:
        empty = true;  // NULL equals nothing
        return;
      case ValueKind::Boolean:
      case ValueKind::String: c.options[c.count++] = *s; break;
      case ValueKind::Integer:
        // The index answers an integer key with the rows of the float that
        // equals it exactly as well, so one probe covers both.
        c.options[c.count++] = *s;
        break;
      case ValueKind::Float: {
        double f = s->as_float();
        if (f != f) {
          empty = true;  // NaN equals nothing
          return;
        }
        c.options[c.count++] = ScalarValue::float_(f);
        if (f == 0.0) c.options[c.count++] = ScalarValue::float_(-f);
        if (f >= -9.2e18 && f <= 9.2e18 && f == std::trunc(f))
          c.options[c.count++] = ScalarValue::integer(static_cast<std::int64_t>(f));
        break;
      }
      default: return;
    }
    for (const Choice& have : choices)
      if (have.id == id) return;  // the first value of a repeated key is enough for a superset
    variants *= c.count;
    choices.push_back(std::move(c));
  };
  for (const auto& [id, wanted] : seek_keys) bind(id, wanted);
  for (const auto& p : test.properties) {
    if (!p.id) return true;
    bind(*p.id, evaluated ? *evaluated : QV_TRY(evaluate_with_temporal(*p.value, row, env)));
  }
  if (empty) return true;
  if (choices.empty() || variants > 16) return false;
  for (std::size_t v = 0; v < variants; ++v) {
    graph::IndexBindings bindings;
    std::size_t rest = v;
    for (const Choice& c : choices) {
      bindings.emplace(c.id, c.options[rest % c.count]);
      rest /= c.count;
    }
    auto rows = QV_TRY(context.index_catalog->equality_candidates(*label, bindings));
    if (!rows) {
      out.clear();
      return false;
    }
    if (variants == 1) {
      out = std::move(*rows);
    } else {
      out.insert(out.end(), rows->begin(), rows->end());
    }
  }
  // One probe answers ascending rows without repeats; only the statement's
  // own nodes or a second probe need the sort.
  if (variants == 1 && view.nodes().empty()) return true;
  for (const auto& [dense, _] : view.nodes()) out.push_back(dense);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// A node the statement read, as record_node_read files it, read from the
// store when the statement sees the store as it is and the store is the
// transaction's base.
void record_start_read(std::uint32_t dense, const GraphAccess& g, ExecutionState& state,
                       const ExecutionContext& context) {
  if (!state.record_reads) return;
  if (g.store_only() && (!context.graph || context.graph == &g.store())) {
    const graph::NodeView n(g.store(), dense);
    state.record_entity(EntityDependency::node(n.id().value), n.revision());
    return;
  }
  record_node_read(dense, state, context);
}

Result<bool> collect_start_rows(const Row& row, const NodePattern& node, const NodeTest& test,
                                const ScanAccessPath& access, bool record_dependencies, ExecutionState& state,
                                const ExecutionContext& context, const GraphAccess& g, std::vector<std::uint32_t>& out,
                                const StartProbe* probe, Poller* shared_poll) {
  out.clear();
  EvalEnv env = EvalEnv::of(state, context);
  const GraphReadView& view = state.view();
  if (node.variable) {
    if (const BindingValue* b = row.get(*node.variable)) {
      if (const NodeRef* ref = b->as_node()) {
        if (QV_TRY(passes(test, ref->row, row, g, state, env))) out.push_back(ref->row);
        return false;
      }
      const ResultValue* v = b->as_value();
      if (b->is_absent() || (v && v->is_null())) return false;
      return query_type("node pattern variable has a non-node value");
    }
  }
  const bool bind_start = node.variable.has_value();
  if (test.impossible) return bind_start;
  std::optional<LabelId> scan_label = test.labels.empty() ? std::nullopt : std::optional<LabelId>(test.labels[0]);
  if (const auto* by_label = access.get<access::LabelScan>()) scan_label = view.label(by_label->label);

  std::vector<std::uint32_t> rows;
  bool listed = false;
  if (const auto* seek = access.get<access::StableIdSeek>()) {
    ResultValue id = QV_TRY(evaluate_with_temporal(seek->id, row, env));
    if (id.is_null()) return bind_start;
    if (const ScalarValue* s = id.as_scalar(); s && s->kind() == ValueKind::Integer) {
      // A negative or unknown id names no node: no candidates, whatever a
      // scan would find.
      if (s->as_integer() < 0) return bind_start;
      auto n = view.node(types::NodeId(static_cast<std::uint64_t>(s->as_integer())));
      if (!n) return bind_start;
      rows.push_back(n->dense());
      listed = true;
    }
  }
  // An index seek's own equalities hold for every candidate: the scan below
  // tests them as the index lookup would have.
  std::vector<std::pair<types::PropertyId, ResultValue>> seek_keys;
  if (const auto* seek = access.get<access::IndexSeek>()) {
    for (const auto& [name, expression] : seek->keys) {
      auto id = view.property(name);
      if (!id) return bind_start;
      seek_keys.emplace_back(*id, QV_TRY(evaluate_with_temporal(expression, row, env)));
    }
  }
  // An exact probe of the store the index catalog belongs to leaves only
  // the node's structure to test: the property re-check would evaluate the
  // key again and compare it with what the index just matched.
  bool exact = false;
  if (!listed) {
    // The index writes its answer where the exact case leaves it.
    listed = QV_TRY(index_candidates(row, test, scan_label, seek_keys, view, env, context, out, exact, probe));
    exact = listed && exact && g.store_only() && context.graph == &g.store();
    if (!exact) {
      std::swap(rows, out);
      out.clear();
    }
  }
  if (!listed) {
    if (auto resident = QV_TRY(resident_start_rows(row, node, access, scan_label, test.labels, state, context))) {
      rows = std::move(*resident);
      listed = true;
    }
  }
  // A caller that polls once per row lends its poller, so that a row's one
  // or two candidates do not cost a clock read each.
  Poller own_poll;
  Poller& poll = shared_poll ? *shared_poll : own_poll;
  auto consider = [&](std::uint32_t d) -> Result<void> {
    QV_CHECK(poll(context));
    if (!QV_TRY(passes(test, d, row, g, state, env))) return {};
    if (!seek_keys.empty()) {
      auto n = view.node_dense(d);
      if (!n) return types::fail(ErrorCode::Internal, "scan returned deleted node");
      for (const auto& [id, wanted] : seek_keys) {
        auto stored = n->property(id);
        ResultValue have = stored ? QV_TRY(ResultValue::from_property(std::move(*stored))) : ResultValue();
        if (QV_TRY(value::equal(have, wanted)) != value::Truth::True) return {};
      }
    }
    if (record_dependencies) record_start_read(d, g, state, context);
    out.push_back(d);
    return {};
  };
  // A scan yields only live nodes of the statement's layers that carry the
  // labels it scans by: a pattern that asks no more is not tested again.
  auto take = [&](std::uint32_t d) -> Result<void> {
    QV_CHECK(poll(context));
    if (record_dependencies) record_start_read(d, g, state, context);
    out.push_back(d);
    return {};
  };
  const bool plain = test.properties.empty() && seek_keys.empty();
  if (exact) {
    // The index holds only nodes with the label it was probed by.
    const graph::GraphStore& s = g.store();
    const bool label_test =
        std::any_of(test.labels.begin(), test.labels.end(), [&](LabelId l) { return l != *scan_label; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      QV_CHECK(poll(context));
      const std::uint32_t d = out[i];
      if (!g.store_node_live(d)) continue;
      if (!state.layers.contains(graph::NodeView(s, d).layer())) continue;
      if (label_test && !store_node_fits(test, d, g, state)) continue;
      if (record_dependencies) record_start_read(d, g, state, context);
      out[kept++] = d;
    }
    out.resize(kept);
  } else if (listed) {
    for (std::uint32_t d : rows) QV_CHECK(consider(d));
  } else if (auto bound = start_scan_bound(state)) {
    std::vector<std::uint32_t> first;
    QV_CHECK(bounded_start_rows(view, test.labels, state.layers, *bound, context, first));
    for (std::uint32_t d : first) QV_CHECK(plain ? take(d) : consider(d));
  } else {
    const bool scanned =
        std::all_of(test.labels.begin(), test.labels.end(), [&](LabelId l) { return scan_label && l == *scan_label; });
    if (plain && scanned && g.store_only() && !record_dependencies && out.empty()) {
      // Nothing of the statement's own to merge in and nothing to record:
      // the store's scan alone, in parts on several threads when large.
      QV_CHECK(scan_label_rows(g.store(), scan_label, state.layers, context, out));
    } else if (plain && scanned && g.store_only()) {
      graph::NodeScan scan(g.store(), scan_label, state.layers);
      while (auto n = scan.next()) QV_CHECK(take(n->row()));
    } else {
      auto scan = view.scan_node_denses(scan_label, state.layers);
      while (auto d = scan.next()) QV_CHECK(plain && scanned ? take(*d) : consider(*d));
    }
  }
  return bind_start;
}

// Works ahead of a MATCH's rows when their start node is probed by one
// index key read from a map the row binds (`MATCH (n:L {key: row.id})`
// under an UNWIND of loaded rows): kSlotAhead rows ahead, the probe's hash
// slot starts loading; kRowAhead rows ahead, the node row that slot names
// and the store columns the node's tests and read filing use. Each of
// these is otherwise a cache miss per row on a table or column far larger
// than the cache, paid one row after another. Only loads are started: what
// a row matches is decided by its probe as before.
class StartLookahead {
 public:
  static constexpr std::size_t kSlotAhead = 16;
  static constexpr std::size_t kRowAhead = 8;

  static StartLookahead make(const NodeTest& test, const ScanAccessPath& access, const GraphReadView& view,
                             const GraphAccess& g, const ExecutionContext& context) {
    StartLookahead out(g);
    if (!context.index_catalog || test.impossible || test.labels.empty() || access.get<access::StableIdSeek>() ||
        access.get<access::IndexSeek>() || test.properties.size() != 1 || !test.properties[0].id) {
      return out;
    }
    std::optional<types::LabelId> label = test.labels[0];
    if (const auto* by_label = access.get<access::LabelScan>()) label = view.label(by_label->label);
    if (!label) return out;
    const auto property = *test.properties[0].id;
    // A catalog fault is left to the rows' own probes to report.
    auto index = graph::OneKeyIndex::find(*context.index_catalog, *label, property);
    if (!index) return out;
    out.probe_ = StartProbe{*label, property, *index};
    if (index->state() != graph::OneKeyProbe::Answered) return out;
    // Only a key read straight from a map binding is read ahead: it has no
    // side effects and cannot fail.
    if (const auto* p = test.properties[0].value->get<expr::Property>()) {
      if (const auto* var = p->base->get<expr::Variable>()) {
        out.variable_ = &var->name;
        out.key_ = &p->key;
      }
    }
    return out;
  }

  const StartProbe* probe() const noexcept { return probe_ ? &*probe_ : nullptr; }

  // Called before row i is matched.
  void advance(std::span<const Row> rows, std::size_t i) noexcept {
    if (!key_) return;
    if (i == 0) {
      for (std::size_t j = 0; j < kSlotAhead && j < rows.size(); ++j) start_slot(rows[j], j);
      for (std::size_t j = 0; j < kRowAhead && j < rows.size(); ++j) start_row(j);
    }
    if (i + kSlotAhead < rows.size()) start_slot(rows[i + kSlotAhead], i + kSlotAhead);
    if (i + kRowAhead < rows.size()) start_row(i + kRowAhead);
  }

 private:
  explicit StartLookahead(const GraphAccess& g) : g_(g) {}

  void start_slot(const Row& row, std::size_t j) noexcept {
    graph::OneKeyIndex::Hint& hint = hints_[j % kSlotAhead];
    hint = {};
    const BindingValue* b = row.get(*variable_);
    const BindingValue::Map* map = b ? b->as_map() : nullptr;
    const BindingValue* entry = map ? map->find(*key_) : nullptr;
    const ResultValue* v = entry ? entry->as_value() : nullptr;
    if (const ScalarValue* s = v ? v->as_scalar() : nullptr) hint = probe_->index.prefetch(*s);
  }
  void start_row(std::size_t j) noexcept {
    const std::optional<std::uint32_t> d = probe_->index.likely_row(hints_[j % kSlotAhead]);
    if (!d || *d >= g_.store().node_rows()) return;
    const auto& nodes = g_.store().nodes();
    if (const auto* id = nodes.ids.get(*d)) __builtin_prefetch(id);
    if (const auto* layer = nodes.layers.get(*d)) __builtin_prefetch(layer);
    if (const auto* revision = nodes.revisions.get(*d)) __builtin_prefetch(revision);
    if (const auto words = nodes.deleted.words(); *d / 64 < words.size()) __builtin_prefetch(&words[*d / 64]);
  }

  const GraphAccess& g_;
  std::optional<StartProbe> probe_;
  const std::string* variable_ = nullptr;
  const std::string* key_ = nullptr;
  std::array<graph::OneKeyIndex::Hint, kSlotAhead> hints_{};
};

// One output row per path, in the given order: the input row with the
// pattern's variables bound as the walk bound them. A name the row binds
// already agreed with the path during the walk and keeps its binding.
void append_rows(Row& input, const PathStore& paths, const std::vector<std::size_t>& order, const Pattern& pattern,
                 std::vector<Row>& out) {
  std::size_t names = pattern.variable ? 1 : 0;
  if (pattern.start.variable) ++names;
  for (const auto& step : pattern.steps) {
    names += step.relationship.variable ? 1 : 0;
    names += step.node.variable ? 1 : 0;
  }
  // Geometric growth: an exact reserve per input row reallocates (and
  // moves) every row so far each time, quadratic over an UNWIND's rows.
  if (const std::size_t need = out.size() + order.size(); need > out.capacity()) {
    out.reserve(std::max(need, out.capacity() * 2));
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    const PathStore::Path& p = paths.paths[order[k]];
    const std::uint32_t* nodes = paths.nodes.data() + p.nodes_at;
    const std::uint32_t* relationships = paths.relationships.data() + p.relationships_at;
    // The input row is not read again after its last path: it moves.
    Row row = k + 1 == order.size() ? std::move(input) : input;
    row.reserve(names);
    if (pattern.start.variable) row.insert_if_absent(*pattern.start.variable, BindingValue::node(nodes[0]));
    std::size_t from = 0;
    for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
      const PatternStep& step = pattern.steps[i];
      const std::size_t to = paths.step_ends[p.steps_at + i];
      if (step.relationship.variable) {
        if (step.relationship.variable_length) {
          BindingValue::List list;
          list.reserve(to - from);
          for (std::size_t r = from; r < to; ++r) list.push_back(BindingValue::relationship(relationships[r]));
          row.insert_if_absent(*step.relationship.variable, BindingValue(std::move(list)));
        } else {
          row.insert_if_absent(*step.relationship.variable, BindingValue::relationship(relationships[from]));
        }
      }
      if (step.node.variable) row.insert_if_absent(*step.node.variable, BindingValue::node(nodes[to]));
      from = to;
    }
    if (pattern.variable) {
      row.insert(*pattern.variable, paths.path_maker.make({nodes, p.length + 1}, {relationships, p.length}));
    }
    out.push_back(std::move(row));
  }
}

// Walks every start node of the row; the row is lent to the walk and comes
// back unchanged.
Result<void> walk_row(Row& input, const std::vector<std::uint32_t>& starts, bool bind_start, Walk& w) {
  w.row = &input;
  w.stack.clear();
  w.step_ends.clear();
  const std::string* start_name = bind_start ? &*w.pattern.start.variable : nullptr;
  for (std::uint32_t s : starts) {
    QV_CHECK(w.poll(w.context));
    w.start(s);
    std::size_t pushed = 0;
    if (start_name) w.bind(*start_name, BindingValue::node(s), pushed);
    Result<void> r = match_steps(s, 0, w);
    w.unbind(pushed);
    QV_CHECK(std::move(r));
    if (w.stop_at_first && w.found()) break;
  }
  return {};
}

}  // namespace

void record_node_read(std::uint32_t dense, ExecutionState& state, const ExecutionContext& context) {
  if (!state.record_reads) return;
  const GraphReadView& view = state.view();
  const graph::GraphStore& base = context.graph ? *context.graph : view.graph();
  auto n = view.node_dense(dense);
  if (!n) return;
  std::optional<std::uint64_t> revision;
  if (!n->overlay() && &base == &view.graph()) {
    revision = n->revision();
  } else if (auto stored = base.node(n->id())) {
    revision = stored->revision();
  }
  if (revision) state.record_entity(EntityDependency::node(n->id().value), *revision);
}

void record_relationship_read(std::uint32_t dense, ExecutionState& state, const ExecutionContext& context) {
  if (!state.record_reads) return;
  const GraphReadView& view = state.view();
  const graph::GraphStore& base = context.graph ? *context.graph : view.graph();
  auto e = view.edge_dense(dense);
  if (!e) return;
  std::optional<std::uint64_t> revision;
  if (!e->overlay() && &base == &view.graph()) {
    revision = e->revision();
  } else if (auto stored = base.edge(e->id())) {
    revision = stored->revision();
  }
  if (revision) state.record_entity(EntityDependency::relationship(e->id().value), *revision);
}

std::weak_ordering path_order(const MatchedPath& a, const MatchedPath& b, const GraphReadView& view) {
  const GraphAccess g(view);
  if (a.relationships.size() != b.relationships.size()) return a.relationships.size() <=> b.relationships.size();
  const std::size_t n = std::min(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = g.node_id(a.nodes[i]), y = g.node_id(b.nodes[i]);
    if (x != y) return x <=> y;
  }
  if (a.nodes.size() != b.nodes.size()) return a.nodes.size() <=> b.nodes.size();
  for (std::size_t i = 0; i < a.relationships.size(); ++i) {
    const std::uint64_t x = g.edge_id(a.relationships[i]), y = g.edge_id(b.relationships[i]);
    if (x != y) return x <=> y;
  }
  return std::weak_ordering::equivalent;
}

Result<bool> node_matches(std::uint32_t dense, const NodePattern& node, const Row& row, ExecutionState& state,
                          const ExecutionContext& context) {
  const GraphAccess g(state.view());
  return passes(node_test(node, state.view()), dense, row, g, state, EvalEnv::of(state, context));
}

Result<std::vector<Candidate>> start_candidates(const Row& row, const NodePattern& node, const ScanAccessPath& access,
                                                bool record_dependencies, ExecutionState& state,
                                                const ExecutionContext& context) {
  const GraphAccess g(state.view());
  std::vector<std::uint32_t> rows;
  const bool bind = QV_TRY(collect_start_rows(row, node, node_test(node, state.view()), access, record_dependencies,
                                              state, context, g, rows));
  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (std::uint32_t d : rows) {
    Row copy = row;
    if (bind) copy.insert(*node.variable, BindingValue::node(d));
    out.emplace_back(d, std::move(copy));
  }
  return out;
}

Result<std::vector<std::uint32_t>> start_nodes(const Row& row, const NodePattern& node, const ScanAccessPath& access,
                                               bool record_dependencies, ExecutionState& state,
                                               const ExecutionContext& context) {
  const GraphAccess g(state.view());
  std::vector<std::uint32_t> rows;
  QV_CHECK(collect_start_rows(row, node, node_test(node, state.view()), access, record_dependencies, state, context, g,
                              rows));
  return rows;
}

Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> expand_relationship(std::uint32_t node,
                                                                                 Direction direction,
                                                                                 ExecutionState& state,
                                                                                 const ExecutionContext& context) {
  const GraphReadView& view = state.view();
  auto n = view.node_dense(node);
  if (!n) return types::fail(ErrorCode::Internal, "pattern node disappeared");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const execution::ExecutionBackend* resident = resident_read_backend(state, context);
  auto add = [&](bool outgoing) -> Result<void> {
    if (resident) return resident_expand(*resident, node, outgoing, state, context, pairs);
    auto x = QV_TRY(view.expand(n->id(), state.layers, outgoing));
    for (const auto& [e, other] : x) pairs.emplace_back(e.dense(), other.dense());
    return {};
  };
  if (direction != Direction::Incoming) QV_CHECK(add(true));
  if (direction != Direction::Outgoing) QV_CHECK(add(false));
  if (pairs.size() >= 2) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  }
  return pairs;
}

Result<bool> relationship_properties_match(std::uint32_t relationship, std::span<const MapEntry> properties,
                                           const Row& row, ExecutionState& state, const ExecutionContext& context) {
  if (properties.empty()) return true;
  const GraphReadView& view = state.view();
  EvalEnv env = EvalEnv::of(state, context);
  for (const auto& [key, expression] : properties) {
    auto id = view.property(key);
    if (!id) return false;
    auto e = view.edge_dense(relationship);
    std::optional<ScalarValue> stored = e ? e->property(*id) : std::nullopt;
    if (!QV_TRY(property_equals(std::move(stored), expression, row, env))) return false;
  }
  return true;
}

void bind_pattern_nulls(const Pattern& pattern, Row& row) {
  auto null_if_named = [&](const std::optional<std::string>& name) {
    if (name) row.insert_if_absent(*name, BindingValue::absent());
  };
  null_if_named(pattern.variable);
  null_if_named(pattern.start.variable);
  for (const auto& step : pattern.steps) {
    null_if_named(step.relationship.variable);
    null_if_named(step.node.variable);
  }
}

void extend_pattern_scope(std::set<std::string>& names, const Pattern& pattern) {
  auto add = [&](const std::optional<std::string>& name) {
    if (name) names.insert(*name);
  };
  add(pattern.variable);
  add(pattern.start.variable);
  for (const auto& step : pattern.steps) {
    add(step.relationship.variable);
    add(step.node.variable);
  }
}

Result<std::vector<Row>> match_pattern(std::vector<Row> rows, const Pattern& pattern, bool optional,
                                       ExecutionState& state, const ExecutionContext& context) {
  return match_pattern(std::move(rows), pattern, ScanAccessPath{}, optional, state, context);
}

Result<std::vector<Row>> match_pattern(std::vector<Row> rows, const Pattern& pattern, const ScanAccessPath& access,
                                       bool optional, ExecutionState& state, const ExecutionContext& context) {
  QV_CHECK(refresh_resident_overlay(state, context));
  const GraphAccess g(state.view());
  Walk w(pattern, false, state, context, g);
  const NodeTest start_test = node_test(pattern.start, state.view());
  // A lone node binds at most its own name: its paths are its start nodes,
  // so the walk's bindings, path store and sort are left out.
  const bool lone = pattern.steps.empty() && !pattern.variable && pattern.selector.kind == PathSelector::Kind::All;
  std::vector<Row> out;
  w.held_rows = &out;
  std::vector<std::uint32_t> starts;
  std::vector<std::size_t> order;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id;
  StartLookahead ahead = StartLookahead::make(start_test, access, state.view(), g, context);
  // The rows made so far are admitted as they grow, a stride at a time.
  std::size_t admitted = 0;
  auto admit = [&]() -> Result<void> {
    if (out.size() < admitted + kPollStride) return {};
    admitted = out.size();
    return admit_rows(out.size(), out.back(), state, context);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& input = rows[i];
    QV_CHECK(w.poll(context));
    QV_CHECK(admit());
    ahead.advance(rows, i);
    w.paths.clear();
    const bool bind_start = QV_TRY(collect_start_rows(input, pattern.start, start_test, access, true, state, context, g,
                                                      starts, ahead.probe(), &w.poll));
    if (lone) {
      if (starts.empty()) {
        if (optional) {
          bind_pattern_nulls(pattern, input);
          out.push_back(std::move(input));
        }
        continue;
      }
      if (starts.size() > context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "path match exceeded the result row budget");
      }
      // Path order is node id order.
      if (starts.size() >= 2) {
        by_id.clear();
        for (std::uint32_t s : starts) by_id.emplace_back(g.node_id(s), s);
        std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = by_id[i].second;
      }
      if (const std::size_t need = out.size() + starts.size(); need > out.capacity()) {
        out.reserve(std::max(need, out.capacity() * 2));
      }
      for (std::size_t k = 0; k < starts.size(); ++k) {
        QV_CHECK(w.poll(context));
        // The input row is not read again after its last node: it moves.
        Row row = k + 1 == starts.size() ? std::move(input) : input;
        if (bind_start) row.insert(*pattern.start.variable, BindingValue::node(starts[k]));
        out.push_back(std::move(row));
      }
      continue;
    }
    QV_CHECK(walk_row(input, starts, bind_start, w));
    sort_paths(w.paths, order);
    if (pattern.selector.kind != PathSelector::Kind::All) QV_CHECK(select_paths(w.paths, order, pattern.selector));
    if (order.empty()) {
      if (optional) {
        bind_pattern_nulls(pattern, input);
        out.push_back(std::move(input));
      }
      continue;
    }
    append_rows(input, w.paths, order, pattern, out);
  }
  QV_CHECK(admit());
  return out;
}

namespace {

// Whether the existence of a path is a reachability question: one
// variable-length step whose relationships are neither named nor filtered,
// no path variable, trails or acyclic paths from at most one hop on, and
// both ends already settled by the row (bound there, or anonymous). Such a
// path's relationships and inner nodes are unconstrained, so only which
// nodes it can end at matters.
bool reachability_suffices(const Pattern& pattern, const Walk& w, const Row& row) {
  if (pattern.steps.size() != 1 || pattern.variable || pattern.selector.kind != PathSelector::Kind::All) return false;
  if (pattern.mode != PathMode::DifferentRelationships && pattern.mode != PathMode::Acyclic) return false;
  const PatternStep& step = pattern.steps[0];
  const RelationshipPattern& rel = step.relationship;
  if (!rel.variable_length || rel.variable || !rel.properties.empty()) return false;
  const StepPlan& plan = w.plans[0];
  if (plan.nothing || plan.unbounded_repeatable || plan.min > 1) return false;
  // The walk fails at its first path under a zero budget.
  if (w.context.row_budget == 0) return false;
  auto settled = [&](const std::optional<std::string>& name) { return !name || row.get(*name) != nullptr; };
  return settled(pattern.start.variable) && settled(step.node.variable);
}

// Breadth first from `start`, up to the step's maximum length: true when a
// path of the pattern ends at a node that passes the end test.
//
// A node other than the start is reached by a trail (or an acyclic path) of
// length d exactly when its distance is at most d: a shortest walk is a
// simple path. The start itself is reached again only by a trail (an acyclic
// path never returns), and the shortest closed trail through it is a cycle:
// along a directed step, one hop back into the start from a reached node;
// along an undirected step, a self-loop, or a relationship joining two
// nodes reached through different relationships of the start (each node
// carries the start's relationship its search branch began with), the
// start's own relationships included.
Result<bool> reachable_end(std::uint32_t start, const Row& row, Walk& w) {
  const PatternStep& step = w.pattern.steps[0];
  const StepPlan& plan = w.plans[0];
  const bool undirected = step.relationship.direction == Direction::Undirected;
  auto is_end = [&](std::uint32_t node) -> Result<bool> {
    if (step.node.variable) {
      if (const BindingValue* have = row.get(*step.node.variable); !(*have == BindingValue::node(node))) return false;
    }
    if (!QV_TRY(passes(plan.end, node, row, w.graph, w.state, w.env))) return false;
    record_node_read(node, w.state, w.context);
    return true;
  };
  if (plan.min == 0 && QV_TRY(is_end(start))) return true;
  // The start as an end after one hop or more: only a trail gets back, and
  // the end test of the start is the same at every length.
  const bool closed_wanted =
      plan.min == 1 && w.pattern.mode == PathMode::DifferentRelationships && QV_TRY(is_end(start));
  constexpr std::uint32_t kNoBranch = UINT32_MAX;
  struct Reached {
    std::uint64_t depth;
    std::uint32_t branch;  // the start's relationship the node was reached through
  };
  std::unordered_map<std::uint32_t, Reached> reached;
  reached.emplace(start, Reached{0, kNoBranch});
  std::vector<std::uint32_t> frontier{start};
  std::vector<std::uint32_t> next;
  std::vector<Hop> hops;
  for (std::uint64_t depth = 0; !frontier.empty() && depth < plan.max; ++depth) {
    next.clear();
    for (std::uint32_t u : frontier) {
      QV_CHECK(expand_hops(u, step.relationship.direction, plan, w, hops));
      const Reached from = reached.at(u);
      for (const Hop& h : hops) {
        QV_CHECK(w.poll(w.context));
        record_relationship_read(h.relationship, w.state, w.context);
        record_node_read(h.node, w.state, w.context);
        auto [at, fresh] = reached.try_emplace(h.node, Reached{depth + 1, u == start ? h.relationship : from.branch});
        if (fresh) {
          if (QV_TRY(is_end(h.node))) return true;
          next.push_back(h.node);
          continue;
        }
        if (!closed_wanted) continue;
        const Reached& to = at->second;
        if (!undirected) {
          if (h.node == start) return true;  // u's shortest path, then the hop home
          continue;
        }
        if (h.node == u && u != start) continue;  // a self-loop away from the start closes nothing
        std::uint64_t length = 0;
        if (h.node == start) {
          // Home along a relationship other than the one u was reached by.
          if (u == start || h.relationship != from.branch) length = from.depth + 1;
        } else if (u == start) {
          if (h.relationship != to.branch) length = to.depth + 1;  // a second relationship to a neighbour
        } else if (from.branch != to.branch) {
          length = from.depth + to.depth + 1;
        }
        if (length != 0 && length <= plan.max) return true;
      }
    }
    std::swap(frontier, next);
  }
  return false;
}

// Whether a path of the walk's one step joins one of `starts` to an end.
Result<bool> reaches_from(std::span<const std::uint32_t> starts, const Row& row, Walk& w) {
  for (std::uint32_t s : starts) {
    QV_CHECK(w.poll(w.context));
    if (QV_TRY(reachable_end(s, row, w))) return true;
  }
  return false;
}

}  // namespace

Result<bool> pattern_has_path(const Row& row, const Pattern& pattern, ExecutionState& state,
                              const ExecutionContext& context) {
  const GraphAccess g(state.view());
  Walk w(pattern, true, state, context, g);
  std::vector<std::uint32_t> starts;
  const bool bind_start = QV_TRY(collect_start_rows(row, pattern.start, node_test(pattern.start, state.view()),
                                                    ScanAccessPath{}, true, state, context, g, starts));
  if (starts.empty()) return false;
  Row scratch = row;
  if (reachability_suffices(pattern, w, row)) return reaches_from(starts, row, w);
  QV_CHECK(walk_row(scratch, starts, bind_start, w));
  return w.found();
}

Result<std::uint64_t> count_pattern_paths(const Row& row, const Pattern& pattern, ExecutionState& state,
                                          const ExecutionContext& context) {
  QV_CHECK(refresh_resident_overlay(state, context));
  const GraphAccess g(state.view());
  Walk w(pattern, false, state, context, g);
  std::vector<std::uint32_t> starts;
  const bool bind_start =
      QV_TRY(collect_start_rows(row, pattern.start, node_test(pattern.start, state.view()), ScanAccessPath{}, true,
                                state, context, g, starts, nullptr, &w.poll));
  if (pattern.steps.empty() && !pattern.variable && pattern.selector.kind == PathSelector::Kind::All) {
    if (starts.size() > context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "path match exceeded the result row budget");
    }
    return starts.size();
  }
  if (starts.empty()) return 0;
  Row scratch = row;
  w.count_only = pattern.selector.kind == PathSelector::Kind::All;
  QV_CHECK(walk_row(scratch, starts, bind_start, w));
  if (w.count_only) return w.counted;
  std::vector<std::size_t> order;
  sort_paths(w.paths, order);
  QV_CHECK(select_paths(w.paths, order, pattern.selector));
  return order.size();
}

Result<std::optional<bool>> pattern_reaches(const Row& row, const Pattern& pattern, ExecutionState& state,
                                            const ExecutionContext& context) {
  const GraphAccess g(state.view());
  Walk w(pattern, true, state, context, g);
  if (!reachability_suffices(pattern, w, row)) return std::nullopt;
  std::vector<std::uint32_t> starts;
  QV_CHECK(collect_start_rows(row, pattern.start, node_test(pattern.start, state.view()), ScanAccessPath{}, true, state,
                              context, g, starts));
  return QV_TRY(reaches_from(starts, row, w));
}

}  // namespace qv::cypher::exec
