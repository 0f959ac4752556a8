// MATCH streamed into an aggregating projection (see match_stream.h).
#include "cypher/exec/match_stream.h"

#include <algorithm>
#include <array>

#include <tbb/blocked_range.h>

#include "cypher/exec/aggregates.h"
#include "cypher/exec/grouping.h"
#include "cypher/exec/match.h"
#include "cypher/exec/ordering.h"
#include "cypher/exec/resident_routes.h"
#include "cypher/exec/row_support.h"
#include "cypher/plan/streamed_counts.h"
#include "cypher/syntax/expression_rules.h"
#include "graph/store/node_scan.h"
#include "types/parallel.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;

constexpr std::size_t kMaxHops = kStreamedMaxHops;

struct StepSpec {
  Direction direction = Direction::Outgoing;
  std::optional<RelationshipTypeId> one_type;  // the expansion's own filter
  std::vector<RelationshipTypeId> types;       // two or more: tested per relationship
  std::vector<LabelId> labels;                 // the end node's labels
  const std::string* relationship = nullptr;
  const std::string* node = nullptr;
  // A variable-length step: its fewest and most hops (each relationship
  // tested as a fixed step's, the labels at its end only).
  bool variable = false;
  std::uint64_t min_hops = 1;
  std::uint64_t max_hops = 1;
};

struct Spec {
  std::vector<StepSpec> steps;
  bool nothing = false;       // a step no relationship or node can satisfy
  bool variable = false;      // some step has a variable length
  std::size_t most_hops = 0;  // relationships of the longest path
  PathMode mode = PathMode::DifferentRelationships;
};

// The pattern's streaming form: fixed-length steps (with `variable`, also
// variable-length ones with a most hops, kMaxHops in all), no relationship
// properties, step nodes tested by labels only, every variable named once.
std::optional<Spec> stream_spec(const Pattern& pattern, const GraphReadView& view, bool variable = false) {
  if (!pattern_streams(pattern, variable)) return std::nullopt;
  Spec spec;
  spec.mode = pattern.mode;
  for (const auto& step : pattern.steps) {
    const RelationshipPattern& rel = step.relationship;
    StepSpec s;
    s.direction = rel.direction;
    if (rel.variable_length) {
      s.variable = true;
      s.min_hops = rel.min_hops.value_or(1);
      s.max_hops = *rel.max_hops;
      spec.variable = true;
    }
    for (const auto& name : rel.types) {
      if (auto id = view.relationship_type(name)) s.types.push_back(*id);
    }
    // Types nobody carries walk no relationship; a zero-length path still
    // matches its start.
    if (!rel.types.empty() && s.types.empty()) s.max_hops = 0;
    if (s.max_hops < s.min_hops) spec.nothing = true;
    if (s.max_hops > kMaxHops - spec.most_hops) return std::nullopt;
    spec.most_hops += s.max_hops;
    if (s.types.size() == 1) s.one_type = s.types[0];
    for (const auto& name : step.node.labels) {
      if (auto id = view.label(name)) {
        s.labels.push_back(*id);
      } else {
        spec.nothing = true;
      }
    }
    if (rel.variable) s.relationship = &*rel.variable;
    if (step.node.variable) s.node = &*step.node.variable;
    spec.steps.push_back(std::move(s));
  }
  return spec;
}

// Depth-first walk of the pattern's steps over the store's adjacency; `leaf`
// runs for every complete path with the path in `nodes` and `relationships`.
class Walker {
 public:
  Walker(const graph::GraphStore& store, LayerMask layers, const Spec& spec, const ExecutionContext& context)
      : store_(store),
        layers_(layers),
        spec_(spec),
        context_(context),
        out_(std::max(spec.steps.size(), spec.most_hops)),
        in_(std::max(spec.steps.size(), spec.most_hops)) {}

  std::array<std::uint32_t, kMaxHops + 1> nodes{};
  std::array<std::uint32_t, kMaxHops> relationships{};
  // The relationships of the path `leaf` runs for.
  std::size_t length = 0;

  // Relationships no path may use: those the earlier patterns of the
  // clause bound in the current input row.
  void exclude(std::span<const std::uint32_t> taken) { taken_ = taken; }

  template <typename Leaf>
  Result<void> walk(std::uint32_t start, Leaf& leaf) {
    nodes[0] = start;
    length = spec_.steps.size();
    if (spec_.steps.empty()) return leaf();
    if (spec_.variable) return hops(0, 0, 0, leaf);
    return step(0, leaf);
  }

 private:
  bool labelled(const StepSpec& s, std::uint32_t node) const {
    if (s.labels.empty()) return true;
    auto have = store_.node_labels(node);
    for (LabelId l : s.labels) {
      if (std::find(have.begin(), have.end(), l) == have.end()) return false;
    }
    return true;
  }

  // Whether the path may go on over `relationship` to `node` at `depth`
  // relationships; the labels are tested where the step ends.
  bool passes_hop(const StepSpec& s, std::size_t depth, std::uint32_t relationship, std::uint32_t node) const {
    if (std::find(taken_.begin(), taken_.end(), relationship) != taken_.end()) return false;
    if (s.types.size() > 1) {
      const auto type = graph::EdgeView(store_, relationship).relationship_type();
      if (std::find(s.types.begin(), s.types.end(), type) == s.types.end()) return false;
    }
    if (spec_.mode == PathMode::DifferentRelationships) {
      for (std::size_t i = 0; i < depth; ++i) {
        if (relationships[i] == relationship) return false;
      }
    } else if (spec_.mode == PathMode::Acyclic) {
      for (std::size_t i = 0; i <= depth; ++i) {
        if (nodes[i] == node) return false;
      }
    }
    return true;
  }

  bool passes(const StepSpec& s, std::size_t depth, std::uint32_t relationship, std::uint32_t node) const {
    return passes_hop(s, depth, relationship, node) && labelled(s, node);
  }

  // The relationships of `s` from `from` (into the batches of `depth`),
  // each self-loop of an undirected step once.
  template <typename Each>
  Result<void> expand(const StepSpec& s, std::size_t depth, std::uint32_t from, Each& each) {
    const std::span<const std::uint32_t> one(&from, 1);
    if (s.direction != Direction::Incoming) {
      store_.expand_rows(one, graph::Direction::Outgoing, s.one_type, layers_, out_[depth]);
      QV_CHECK(each(out_[depth], false));
    }
    if (s.direction != Direction::Outgoing) {
      store_.expand_rows(one, graph::Direction::Incoming, s.one_type, layers_, in_[depth]);
      QV_CHECK(each(in_[depth], s.direction == Direction::Undirected));
    }
    return {};
  }

  // The walk of a pattern with a variable-length step: step `index`, `hop`
  // relationships into it, `depth` into the path.
  template <typename Leaf>
  Result<void> hops(std::size_t index, std::size_t hop, std::size_t depth, Leaf& leaf) {
    QV_CHECK(poll_(context_));
    const StepSpec& s = spec_.steps[index];
    const std::uint32_t from = nodes[depth];
    if (hop >= s.min_hops && labelled(s, from)) {
      if (index + 1 == spec_.steps.size()) {
        length = depth;
        QV_CHECK(leaf());
      } else {
        QV_CHECK(hops(index + 1, 0, depth, leaf));
      }
    }
    if (hop >= s.max_hops) return {};
    auto each = [&](const graph::ExpansionBatch& batch, bool skip_loops) -> Result<void> {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint32_t r = batch.edges[i];
        const std::uint32_t v = batch.neighbors[i];
        if (skip_loops && v == from) continue;
        if (!passes_hop(s, depth, r, v)) continue;
        relationships[depth] = r;
        nodes[depth + 1] = v;
        QV_CHECK(hops(index, hop + 1, depth + 1, leaf));
      }
      return {};
    };
    return expand(s, depth, from, each);
  }

  template <typename Leaf>
  Result<void> step(std::size_t depth, Leaf& leaf) {
    QV_CHECK(poll_(context_));
    const StepSpec& s = spec_.steps[depth];
    const std::uint32_t from = nodes[depth];
    const bool last = depth + 1 == spec_.steps.size();
    auto each = [&](const graph::ExpansionBatch& batch, bool skip_loops) -> Result<void> {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint32_t r = batch.edges[i];
        const std::uint32_t v = batch.neighbors[i];
        // An undirected step meets a self-loop from both sides; it counts once.
        if (skip_loops && v == from) continue;
        if (!passes(s, depth, r, v)) continue;
        relationships[depth] = r;
        nodes[depth + 1] = v;
        if (last) {
          QV_CHECK(leaf());
        } else {
          QV_CHECK(step(depth + 1, leaf));
        }
      }
      return {};
    };
    return expand(s, depth, from, each);
  }

  const graph::GraphStore& store_;
  LayerMask layers_;
  const Spec& spec_;
  const ExecutionContext& context_;
  std::vector<graph::ExpansionBatch> out_;
  std::vector<graph::ExpansionBatch> in_;
  std::span<const std::uint32_t> taken_;
  Poller poll_;
};

// Paths of one start in path order: equal lengths, so node ids and then
// relationship ids decide; enumeration usually yields them sorted already.
void order_paths(const graph::GraphStore& store, std::size_t length, const std::vector<std::uint32_t>& nodes,
                 const std::vector<std::uint32_t>& relationships, std::vector<std::uint64_t>& node_ids,
                 std::vector<std::uint64_t>& relationship_ids, std::vector<std::size_t>& order) {
  const std::size_t count = length == 0 ? nodes.size() : relationships.size() / length;
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  if (count < 2) return;
  // Where ids ascend with rows the rows order the paths as their ids would.
  const bool by_rows = store.node_ids_ascend() && store.edge_ids_ascend();
  node_ids.resize(nodes.size());
  relationship_ids.resize(relationships.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    node_ids[i] = by_rows ? nodes[i] : graph::NodeView(store, nodes[i]).id().value;
  }
  for (std::size_t i = 0; i < relationships.size(); ++i) {
    relationship_ids[i] = by_rows ? relationships[i] : graph::EdgeView(store, relationships[i]).id().value;
  }
  auto compare = [&](std::size_t a, std::size_t b) {
    const std::uint64_t* an = node_ids.data() + a * (length + 1);
    const std::uint64_t* bn = node_ids.data() + b * (length + 1);
    for (std::size_t i = 0; i <= length; ++i) {
      if (an[i] != bn[i]) return an[i] < bn[i] ? -1 : 1;
    }
    const std::uint64_t* ar = relationship_ids.data() + a * length;
    const std::uint64_t* br = relationship_ids.data() + b * length;
    for (std::size_t i = 0; i < length; ++i) {
      if (ar[i] != br[i]) return ar[i] < br[i] ? -1 : 1;
    }
    return 0;
  };
  bool sorted = true;
  for (std::size_t i = 1; i < count && sorted; ++i) sorted = compare(i - 1, i) <= 0;
  if (sorted) return;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return compare(a, b) < 0; });
}

Result<bool> passes_filters(std::span<const op::Filter* const> filters, const Row& row, const EvalEnv& env) {
  for (const op::Filter* f : filters) {
    ResultValue value = QV_TRY(evaluate_row_value(f->predicate, row, env));
    const auto* scalar = value.as_scalar();
    if (scalar && scalar->kind() == types::ValueKind::Boolean) {
      if (!scalar->as_boolean()) return false;
      continue;
    }
    if (scalar && scalar->is_null()) return false;
    return types::fail(ErrorCode::QueryType, "predicate expression must be BOOLEAN or NULL");
  }
  return true;
}

// Stores of at least this many node rows are scanned in parts on several
// threads, each part this many rows (a fixed split, whatever the machine).
constexpr std::uint64_t kParallelScanRows = std::uint64_t{1} << 17;
constexpr std::uint64_t kScanPartRows = std::uint64_t{1} << 16;
// Rows scanned between two polls of cancellation and the deadline.
constexpr std::uint64_t kScanPollRows = 4096;

// The rows of [begin, end) into `out`, polling between runs of rows.
Result<void> scan_range(const graph::GraphStore& store, std::optional<LabelId> label, LayerMask layers,
                        std::uint64_t begin, std::uint64_t end, const ExecutionContext& context,
                        std::vector<std::uint32_t>& out) {
  for (std::uint64_t at = begin; at < end; at += kScanPollRows) {
    QV_CHECK(types::check_execution(context));
    graph::scan_node_rows(store, label, layers, at, std::min(end, at + kScanPollRows), out);
  }
  return {};
}

// The label (none: any) whose store scan alone gives the start nodes of
// `node` for `row`, as start_nodes lists them: the statement sees the store
// as it is and records no reads (the caller's checks), the start is not
// bound, and nothing but labels is tested (no seek, index or properties,
// no bound on the scan). None otherwise.
std::optional<std::optional<LabelId>> plain_store_scan(const Row& row, const NodePattern& node,
                                                       const ScanAccessPath& access, const ExecutionState& state) {
  using Scan = std::optional<std::optional<LabelId>>;
  if (!node.variable || row.get(*node.variable) || !node.properties.empty() || start_scan_bound(state)) return Scan();
  const GraphReadView& view = state.view();
  std::optional<LabelId> scan_label;
  for (const auto& name : node.labels) {
    auto id = view.label(name);
    if (!id || (scan_label && *scan_label != *id)) return Scan();
    scan_label = id;
  }
  if (const auto* by_label = access.get<access::LabelScan>()) {
    auto id = view.label(by_label->label);
    if (!id || (scan_label && *scan_label != *id)) return Scan();
    scan_label = id;
  } else if (!access.get<access::Unplanned>() && !access.get<access::AllNodes>()) {
    return Scan();
  }
  return Scan(scan_label);
}

// Start nodes in path order: by id.
void order_starts(const graph::GraphStore& store, std::vector<std::uint32_t>& starts) {
  if (starts.size() < 2 || (store.node_ids_ascend() && std::is_sorted(starts.begin(), starts.end()))) return;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id;
  by_id.reserve(starts.size());
  bool ascending = true;
  for (std::uint32_t s : starts) {
    by_id.emplace_back(graph::NodeView(store, s).id().value, s);
    ascending = ascending && (by_id.size() < 2 || by_id[by_id.size() - 2].first <= by_id.back().first);
  }
  if (ascending) return;
  std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = by_id[i].second;
}

// The start nodes of a pattern in path order. Where a plain scan of the
// store gives them (plain_store_scan), no row changes them: they are listed
// once and kept for every later row, so a product scans each label once.
class StartCache {
 public:
  Result<std::span<const std::uint32_t>> get(const Row& row, const NodePattern& node, const ScanAccessPath& access,
                                             ExecutionState& state, const ExecutionContext& context) {
    auto label = plain_store_scan(row, node, access, state);
    if (label && kept_ && *kept_ == *label) return std::span<const std::uint32_t>(starts_);
    starts_ = QV_TRY(start_nodes(row, node, access, false, state, context));
    order_starts(state.view().graph(), starts_);
    kept_ = label;
    return std::span<const std::uint32_t>(starts_);
  }

 private:
  std::vector<std::uint32_t> starts_;
  std::optional<std::optional<LabelId>> kept_;  // the scan `starts_` holds, if it was a plain one
};

// A pattern of the clause before the last one: each of its paths, in path
// order, makes one row (the input row with the path bound, anonymous
// relationships under their hidden names) for the patterns after it.
struct Stage {
  const op::Match* match = nullptr;
  Spec spec;
  std::vector<std::string> earlier;        // relationships its paths may not reuse
  std::vector<std::string> relationships;  // the names its relationships are bound under
  std::optional<Walker> walker;
  std::vector<std::uint32_t> taken, path_nodes, path_relationships;
  std::vector<std::uint64_t> node_ids, relationship_ids;
  std::vector<std::size_t> order;
  execution::PathMaker path_maker;
  StartCache starts;
};

template <typename Next>
Result<void> through_stage(std::span<Stage> stages, Row& row, ExecutionState& state, const ExecutionContext& context,
                           Next& next) {
  if (stages.empty()) return next(row);
  Stage& st = stages.front();
  QV_CHECK(types::check_execution(context));
  if (st.spec.nothing) return {};
  const Pattern& pattern = st.match->pattern;
  const graph::GraphStore& store = state.view().graph();
  st.taken.clear();
  for (const auto& name : st.earlier) bound_relationships(row.get(name), st.taken);
  st.walker->exclude(st.taken);
  // The rows after a path run before the next start: they never touch this
  // stage's starts, whose cache is its own.
  const std::span<const std::uint32_t> starts =
      QV_TRY(st.starts.get(row, pattern.start, st.match->access_path, state, context));
  const bool bind_start = pattern.start.variable && !row.get(*pattern.start.variable);
  const std::size_t length = st.spec.steps.size();
  auto emit = [&](std::uint32_t start, const std::uint32_t* nodes, const std::uint32_t* relationships) {
    Row out = row;
    out.reserve(row.size() + 2 + 2 * length);
    if (bind_start) out.insert(*pattern.start.variable, BindingValue::node(start));
    for (std::size_t i = 0; i < length; ++i) {
      out.insert(st.relationships[i], BindingValue::relationship(relationships[i]));
      if (st.spec.steps[i].node) out.insert(*st.spec.steps[i].node, BindingValue::node(nodes[i + 1]));
    }
    if (pattern.variable) {
      out.insert(*pattern.variable, st.path_maker.make({nodes, length + 1}, {relationships, length}));
    }
    return through_stage(stages.subspan(1), out, state, context, next);
  };
  auto leaf = [&]() -> Result<void> {
    st.path_nodes.insert(st.path_nodes.end(), st.walker->nodes.begin(), st.walker->nodes.begin() + length + 1);
    st.path_relationships.insert(st.path_relationships.end(), st.walker->relationships.begin(),
                                 st.walker->relationships.begin() + length);
    return {};
  };
  for (std::uint32_t s : starts) {
    if (length == 0) {
      QV_CHECK(emit(s, &s, nullptr));
      continue;
    }
    // The paths of one start stay in the stage's own buffers while the rows
    // after them run: the later stages have buffers of their own.
    st.path_nodes.clear();
    st.path_relationships.clear();
    QV_CHECK(st.walker->walk(s, leaf));
    order_paths(store, length, st.path_nodes, st.path_relationships, st.node_ids, st.relationship_ids, st.order);
    for (std::size_t p : st.order) {
      QV_CHECK(emit(s, st.path_nodes.data() + p * (length + 1), st.path_relationships.data() + p * length));
    }
  }
  return {};
}

// Fills the stages of the patterns at [index, index + stages.size()) and
// the names that they and `last` bind; false where one cannot stream. A step
// variable the input row or an earlier pattern binds already would have to
// agree with each path: the general walk checks that.
bool prepare_stages(std::span<const PhysicalOperator> ops, std::size_t index, const Rows& rows,
                    const GraphReadView& view, const Pattern& last, const Spec& last_spec, std::vector<Stage>& stages,
                    std::set<std::string>& bound) {
  auto binds_again = [&](const Pattern& p, const Spec& sp) {
    for (const Row& row : rows) {
      if (p.variable && row.get(*p.variable)) return true;
      for (const auto& s : sp.steps) {
        if ((s.relationship && row.get(*s.relationship)) || (s.node && row.get(*s.node))) return true;
      }
    }
    if (p.variable && bound.contains(*p.variable)) return true;
    for (const auto& s : sp.steps) {
      if ((s.relationship && bound.contains(*s.relationship)) || (s.node && bound.contains(*s.node))) return true;
    }
    return false;
  };
  for (std::size_t j = 0; j < stages.size(); ++j) {
    Stage& st = stages[j];
    st.match = ops[index + j].get<op::Match>();
    auto stage_spec = stream_spec(st.match->pattern, view);
    if (!stage_spec || binds_again(st.match->pattern, *stage_spec)) return false;
    st.spec = std::move(*stage_spec);
    st.earlier = earlier_clause_relationships(ops, index + j);
    clause_relationship_names(st.match->pattern, st.match->scope, index + j, st.relationships);
    extend_pattern_scope(bound, st.match->pattern);
  }
  if (binds_again(last, last_spec)) return false;
  extend_pattern_scope(bound, last);
  return true;
}

}  // namespace

Result<void> scan_label_rows(const graph::GraphStore& store, std::optional<LabelId> label, LayerMask layers,
                             const ExecutionContext& context, std::vector<std::uint32_t>& out) {
  out.clear();
  const std::uint64_t rows = store.node_rows();
  if (rows < kParallelScanRows) return scan_range(store, label, layers, 0, rows, context, out);
  // Each part writes its rows where its own rows start (it finds at most
  // one per row), then the parts move down into place in order: one pass
  // on threads, no list per part.
  const std::uint64_t parts = (rows + kScanPartRows - 1) / kScanPartRows;
  out.resize(rows);
  std::vector<std::uint64_t> found(parts, 0);
  std::vector<std::optional<types::Error>> failed(parts);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, parts, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    std::vector<std::uint32_t> mine;
    for (std::uint64_t part = r.begin(); part != r.end(); ++part) {
      const std::uint64_t begin = part * kScanPartRows;
      mine.clear();
      if (auto ok = scan_range(store, label, layers, begin, std::min(rows, begin + kScanPartRows), context, mine);
          !ok) {
        failed[part] = std::move(ok).error();
        continue;
      }
      std::copy(mine.begin(), mine.end(), out.begin() + static_cast<std::ptrdiff_t>(begin));
      found[part] = mine.size();
    }
  });
  // Cancellation and the deadline are all a scan meets: the first part's.
  for (auto& error : failed) {
    if (error) {
      out.clear();
      return std::unexpected(std::move(*error));
    }
  }
  std::uint64_t at = found[0];
  for (std::uint64_t part = 1; part < parts; ++part) {
    // Down or not at all: the target never starts inside the source.
    const auto from = out.begin() + static_cast<std::ptrdiff_t>(part * kScanPartRows);
    if (at != part * kScanPartRows) {
      std::copy(from, from + static_cast<std::ptrdiff_t>(found[part]), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    at += found[part];
  }
  out.resize(at);
  return {};
}

namespace {

// How the patterns of one clause stream: the stages before the last
// pattern, the last pattern's walk and the projection they feed. Filled in
// place and kept there: the walkers read its specs where they are.
struct StreamPlan {
  std::uint64_t index = 0;  // the clause's first pattern
  std::size_t last = 0;     // its last pattern
  std::size_t at = 0;       // the projection the paths feed
  std::vector<std::string> earlier;
  std::vector<const op::Filter*> filters;
  const op::Project* project = nullptr;
  std::optional<TopKBeforeProjection> top;
  // Without an ORDER BY, a LIMIT after row-wise projections takes the first
  // paths in path order and no more: the walk stops once it has them.
  std::optional<std::uint64_t> demand;
  const op::Match* last_match = nullptr;
  std::optional<Spec> spec;  // the last pattern's
  std::vector<Stage> stages;
  bool count_mode = false;
  bool start_mode = false;
};

// Fills `plan` for the clause whose first pattern is at `index`; false where
// the clause cannot stream.
Result<bool> plan_stream(std::span<const PhysicalOperator> ops, std::uint64_t index, const Rows& rows,
                         ExecutionState& state, const ExecutionContext& context, StreamPlan& plan) {
  const auto* match = ops[index].get<op::Match>();
  if (!match || match->optional || state.record_reads) return false;
  plan.index = index;
  // The patterns of a clause that follow one another stream together, each
  // path of one feeding the next; the last of them feeds the consumer. Rows
  // carry the relationships of the clause's earlier patterns, which no
  // later path may reuse.
  std::size_t last = index;
  while (last + 1 < ops.size()) {
    const auto* next = ops[last + 1].get<op::Match>();
    if (!next || next->scope != match->scope || next->optional) break;
    ++last;
  }
  for (std::size_t i = last + 1; i < ops.size(); ++i) {
    const auto* other = ops[i].get<op::Match>();
    if (other && other->scope == match->scope) return false;
  }
  plan.last = last;
  plan.earlier = earlier_clause_relationships(ops, last);
  std::size_t at = last + 1;
  if (at < ops.size() && ops[at].kind() == PhysicalOperatorKind::CardinalityCheckpoint) ++at;
  for (; at < ops.size() && ops[at].get<op::Filter>(); ++at) plan.filters.push_back(ops[at].get<op::Filter>());
  plan.at = at;
  const op::Project* project = at < ops.size() ? ops[at].get<op::Project>() : nullptr;
  if (!project) return false;
  plan.project = project;
  bool aggregates = false;
  bool star = false;
  for (const auto& item : project->projection.items) {
    star = star || item.expression.kind() == ExpressionKind::Star;
    aggregates = aggregates || expression::contains_aggregate(item.expression);
  }
  if (!aggregates) {
    plan.top = QV_TRY(plan_top_k_before_projection(ops, at, state, context));
    // The projection keeps only what it names, so the hidden names the
    // streamed rows bind never reach a `*`.
    if (!plan.top && plan.filters.empty() && !star && !project->extends_scope) {
      plan.demand = QV_TRY(unwind_demand(ops, at - 1, rows, state, context));
    }
    if (!plan.top && !plan.demand) return false;
  } else if (star || project->extends_scope) {
    return false;
  }
  const bool walk_only = !plan.top && !plan.demand && plan.filters.empty();
  const Projection& projection = project->projection;
  const GraphReadView& view = state.view();
  if (!view.nodes().empty() || !view.edges().empty()) return false;
  const auto* last_match = ops[last].get<op::Match>();
  plan.last_match = last_match;
  const Pattern& pattern = last_match->pattern;
  // Paths of a variable length are only counted: a lone pattern into counts.
  plan.spec = stream_spec(pattern, view, last == index && walk_only);
  if (!plan.spec) return false;
  Spec& spec = *plan.spec;
  plan.stages.resize(last - index);
  std::set<std::string> bound;
  if (!prepare_stages(ops, index, rows, view, pattern, spec, plan.stages, bound)) return false;
  plan.count_mode = walk_only && counts_only(projection, bound) &&
                    std::none_of(rows.begin(), rows.end(), carries_window_empty_marker);
  // Aggregates of the start alone over a walk, grouped by the start alone:
  // each start's paths are only counted, and the start's row goes to the
  // host's aggregates once a path.
  plan.start_mode = !plan.count_mode && spec.variable && walk_only &&
                    start_aggregates_only(projection, pattern.start.variable) &&
                    std::none_of(rows.begin(), rows.end(), carries_window_empty_marker);
  if (spec.variable && !plan.count_mode && !plan.start_mode) return false;

  const graph::GraphStore& store = view.graph();
  // A type that every relationship has filters nothing.
  {
    const auto counts = store.edge_type_counts();
    std::uint64_t total = 0;
    for (std::uint64_t c : counts->totals) total += c;
    for (auto& s : spec.steps) {
      if (s.one_type && store.relationship_count(*s.one_type, LayerMask::all()) == total) s.one_type.reset();
    }
  }
  if (plan.demand) {
    // The last pattern makes its rows as the earlier ones do; the
    // projection, SKIP and LIMIT then run on the rows kept.
    Stage& tail = plan.stages.emplace_back();
    tail.match = last_match;
    tail.spec = spec;
    tail.earlier = plan.earlier;
    clause_relationship_names(pattern, last_match->scope, last, tail.relationships);
  }
  return true;
}

// The rows of every stage, the last pattern's included, until the demand is
// met; the projection and what follows it run on them.
Result<SequenceStep> stream_to_demand(std::span<const PhysicalOperator> ops, Rows& rows, ExecutionState& state,
                                      const ExecutionContext& context, StreamPlan& plan) {
  Rows kept;
  bool full = *plan.demand == 0;
  auto keep = [&](const Row& row) -> Result<void> {
    kept.push_back(row);
    full = kept.size() >= *plan.demand;
    // Unwinds the walk: nothing after the rows kept is read.
    if (full) return types::fail(ErrorCode::Internal, "match stream limit met");
    return {};
  };
  for (Row& row : rows) {
    if (full) break;
    auto done = through_stage(std::span<Stage>(plan.stages), row, state, context, keep);
    if (!done && !full) return std::unexpected(std::move(done).error());
    row = Row();
  }
  for (std::size_t i = plan.index; i <= plan.last; ++i) {
    extend_visible_variables(state, ops[i].get<op::Match>()->pattern);
  }
  return SequenceStep{std::move(kept), plan.at - plan.index};
}

// The walk of the last pattern once a consumer takes its paths, and what
// the consumers share.
struct LastWalk {
  StreamPlan& plan;
  Walker& walker;
  StartCache starts;
  std::vector<std::uint32_t> taken;
  std::vector<std::string> names;    // the projection's items' names
  std::vector<std::string> columns;  // its columns

  // No path reuses a relationship the clause's earlier patterns bound in `row`.
  void exclude_earlier(const Row& row) {
    taken.clear();
    for (const auto& name : plan.earlier) bound_relationships(row.get(name), taken);
    walker.exclude(taken);
  }
};

// The projection's rows as the clause's step: the scope is its columns.
SequenceStep projected_step(LastWalk& w, ExecutionState& state, Rows out) {
  state.visible = std::set<std::string, std::less<>>(w.columns.begin(), w.columns.end());
  state.columns = std::move(w.columns);
  return SequenceStep{std::move(out), w.plan.at + 1 - w.plan.index};
}

// Counts alone: the paths are counted, and one row carries the count.
Result<SequenceStep> stream_counts(LastWalk& w, Rows& rows, ExecutionState& state, const ExecutionContext& context) {
  StreamPlan& plan = w.plan;
  const Spec& spec = *plan.spec;
  const Pattern& pattern = plan.last_match->pattern;
  const std::size_t length = spec.steps.size();
  std::uint64_t count = 0;
  auto leaf = [&]() -> Result<void> {
    ++count;
    return {};
  };
  auto count_row = [&](const Row& row) -> Result<void> {
    QV_CHECK(types::check_execution(context));
    if (spec.nothing) return {};
    w.exclude_earlier(row);
    const std::span<const std::uint32_t> starts =
        QV_TRY(w.starts.get(row, pattern.start, plan.last_match->access_path, state, context));
    if (length == 0) {
      count += starts.size();
      return {};
    }
    for (std::uint32_t s : starts) QV_CHECK(w.walker.walk(s, leaf));
    return {};
  };
  for (Row& row : rows) QV_CHECK(through_stage(std::span<Stage>(plan.stages), row, state, context, count_row));
  Rows out;
  Row output;
  for (std::size_t k = 0; k < w.names.size(); ++k) {
    output.insert(w.names[k], untrusted_result_binding(ResultValue(types::ScalarValue::integer(
                                  static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX))))));
  }
  out.push_back(std::move(output));
  if (plan.project->projection.distinct) QV_CHECK(deduplicate_rows(out, state.view()));
  return projected_step(w, state, std::move(out));
}

// Aggregates of the start alone. The paths of one input row come in path
// order, the shorter first and then by start: each start's paths are
// counted by length as it is walked, and the start's row then goes to the
// aggregates once a path, a length at a time over the starts, as those
// paths' rows would.
Result<SequenceStep> stream_start_aggregates(LastWalk& w, Rows& rows, ExecutionState& state,
                                             const ExecutionContext& context) {
  StreamPlan& plan = w.plan;
  const Spec& spec = *plan.spec;
  const Pattern& pattern = plan.last_match->pattern;
  GroupingSink groups(plan.project->projection, false, w.names, std::vector<std::string>{}, state, context);
  struct Counted {
    std::uint32_t start = 0;  // its position among the row's starts
    std::uint64_t paths = 0;
  };
  std::vector<std::vector<Counted>> by_length(spec.most_hops + 1);
  std::array<std::uint64_t, kMaxHops + 1> counts{};
  auto leaf = [&]() -> Result<void> {
    ++counts[w.walker.length];
    return {};
  };
  for (Row& row : rows) {
    QV_CHECK(types::check_execution(context));
    if (spec.nothing) break;
    w.exclude_earlier(row);
    const bool bind_start = pattern.start.variable && !row.get(*pattern.start.variable);
    const std::span<const std::uint32_t> starts =
        QV_TRY(w.starts.get(row, pattern.start, plan.last_match->access_path, state, context));
    std::uint64_t held = 0;
    for (auto& counted : by_length) counted.clear();
    for (std::size_t k = 0; k < starts.size(); ++k) {
      QV_CHECK(w.walker.walk(starts[k], leaf));
      for (std::size_t l = 0; l < by_length.size(); ++l) {
        if (counts[l] == 0) continue;
        by_length[l].push_back({static_cast<std::uint32_t>(k), counts[l]});
        counts[l] = 0;
        ++held;
      }
      // The counts held until the row's last start is walked.
      QV_CHECK(admit_held_bytes(held * sizeof(Counted), state, context));
    }
    std::uint64_t added = 0;
    for (const auto& counted : by_length) {
      for (const Counted& c : counted) {
        QV_CHECK(poll_row(++added, context));
        if (bind_start) row.insert(*pattern.start.variable, BindingValue::node(starts[c.start]));
        QV_CHECK(groups.add_repeated(row, c.paths));
        if (bind_start) row.erase(*pattern.start.variable);
      }
    }
    row = Row();
  }
  Rows out = QV_TRY(groups.finish());
  return projected_step(w, state, std::move(out));
}

// Every path bound in its row, filtered, into the top-k or the aggregates.
Result<SequenceStep> stream_paths(LastWalk& w, Rows& rows, ExecutionState& state, const ExecutionContext& context) {
  StreamPlan& plan = w.plan;
  const Spec& spec = *plan.spec;
  const Pattern& pattern = plan.last_match->pattern;
  const op::Match* last_match = plan.last_match;
  const std::vector<const op::Filter*>& filters = plan.filters;
  const graph::GraphStore& store = state.view().graph();
  const std::size_t length = spec.steps.size();
  Walker& walker = w.walker;
  std::optional<GroupingSink> groups;
  std::optional<TopKSink> best;
  if (plan.top) {
    best.emplace(plan.top->keys, plan.top->limit, state, context);
  } else {
    groups.emplace(plan.project->projection, false, w.names, std::vector<std::string>{}, state, context);
  }
  const EvalEnv env = EvalEnv::of(state, context);
  std::vector<std::uint32_t> path_nodes, path_relationships;
  std::vector<std::uint64_t> node_ids, relationship_ids;
  execution::PathMaker path_maker;
  std::vector<std::size_t> order;
  auto leaf = [&]() -> Result<void> {
    path_nodes.insert(path_nodes.end(), walker.nodes.begin(), walker.nodes.begin() + length + 1);
    path_relationships.insert(path_relationships.end(), walker.relationships.begin(),
                              walker.relationships.begin() + length);
    return {};
  };
  // Rows for a sink that evaluates a block at a time: each slot of the block
  // keeps its row from block to block, so binding the next path replaces
  // the slot's entries in place; a row the sink kept is shared, and the
  // slot copies it before changing it. An error met while rows wait in the
  // block comes after theirs: the block goes to the sink first.
  const bool blocks = best ? best->takes_blocks() : groups->takes_blocks();
  constexpr std::size_t kBlock = 1024;
  std::vector<Row> block;
  std::size_t filled = 0;
  std::size_t ready = 0;  // slots [0, ready) hold a copy of the current input row
  if (blocks) block.resize(kBlock);
  auto flush = [&]() -> Result<void> {
    const std::span<const Row> waiting(block.data(), filled);
    filled = 0;
    if (waiting.empty()) return {};
    return best ? best->add_rows(waiting) : groups->add_rows(waiting);
  };
  const std::size_t extra = 1 + 2 * length + (pattern.variable ? 1 : 0);
  // Every slot of the block, like the lent row, is the current input row
  // with the pattern's names bound after it: the names sit at the same
  // positions in each, found once per input row, and the next path is
  // written into those positions without a name search.
  std::vector<std::size_t> positions;
  bool input_laid_out = false;  // the lent row binds the pattern's names
  auto bind_path = [&](Row& target, bool fresh, bool bind_start, std::uint32_t start, const std::uint32_t* nodes,
                       const std::uint32_t* relationships) {
    std::size_t k = 0;
    auto put = [&](const std::string& name, BindingValue binding) {
      if (fresh) {
        target.insert(name, std::move(binding));
      } else {
        target.rebind(positions[k], std::move(binding));
      }
      ++k;
    };
    if (bind_start) put(*pattern.start.variable, BindingValue::node(start));
    for (std::size_t i = 0; i < length; ++i) {
      const StepSpec& st = spec.steps[i];
      if (st.relationship) put(*st.relationship, BindingValue::relationship(relationships[i]));
      if (st.node) put(*st.node, BindingValue::node(nodes[i + 1]));
    }
    if (pattern.variable) {
      put(*pattern.variable, path_maker.make({nodes, length + 1}, {relationships, length}));
    }
    if (!fresh || !positions.empty()) return;
    auto at = [&](const std::string& name) {
      auto p = target.position(name);
      if (!p) types::panic("a bound pattern name is missing from its row");
      positions.push_back(*p);
    };
    if (bind_start) at(*pattern.start.variable);
    for (std::size_t i = 0; i < length; ++i) {
      const StepSpec& st = spec.steps[i];
      if (st.relationship) at(*st.relationship);
      if (st.node) at(*st.node);
    }
    if (pattern.variable) at(*pattern.variable);
  };
  // Gives the lent row back as it came: without the pattern's names.
  auto unbind_input = [&](Row& input, bool bind_start) {
    if (!input_laid_out) return;
    input_laid_out = false;
    positions.clear();
    if (pattern.variable) input.erase(*pattern.variable);
    for (std::size_t i = 0; i < length; ++i) {
      const StepSpec& st = spec.steps[i];
      if (st.relationship) input.erase(*st.relationship);
      if (st.node) input.erase(*st.node);
    }
    if (bind_start) input.erase(*pattern.start.variable);
  };
  // Binds one path in `target` and gives it to the sink (or to the block).
  auto feed = [&](Row& input, bool bind_start, std::uint32_t start, const std::uint32_t* nodes,
                  const std::uint32_t* relationships) -> Result<void> {
    Row& target = blocks ? block[filled] : input;
    bool fresh = false;
    if (blocks) {
      if (filled >= ready) {
        target = input;
        target.reserve(extra);
        ready = filled + 1;
        fresh = true;
      }
    } else {
      fresh = !input_laid_out;
      input_laid_out = true;
    }
    bind_path(target, fresh, bind_start, start, nodes, relationships);
    Result<bool> kept = passes_filters(filters, target, env);
    if (!kept) return std::unexpected(std::move(kept).error());
    if (blocks) {
      if (*kept && ++filled == kBlock) QV_CHECK(flush());
      return {};
    }
    if (*kept) QV_CHECK(best ? best->add(target) : groups->add(target));
    return {};
  };
  auto each_row = [&](Row& row) -> Result<void> {
    QV_CHECK(types::check_execution(context));
    if (spec.nothing) return {};
    w.exclude_earlier(row);
    const bool bind_start = pattern.start.variable && !row.get(*pattern.start.variable);
    // Single nodes of a large label scan into the top-k: each part of the
    // store's rows is listed and ranked at once, without a list of all
    // the nodes. Rows in store order are in id order here.
    if (best && blocks && length == 0 && filters.empty() && !pattern.variable && bind_start &&
        store.node_ids_ascend()) {
      if (auto label = plain_store_scan(row, pattern.start, last_match->access_path, state)) {
        QV_CHECK(flush());
        ready = 0;
        positions.clear();
        const auto scan = [&](std::uint64_t begin, std::uint64_t end, std::vector<std::uint32_t>& out) {
          graph::scan_node_rows(store, *label, state.layers, begin, end, out);
        };
        if (QV_TRY(best->add_scanned_nodes(row, *pattern.start.variable, store.node_rows(), scan))) return {};
      }
    }
    // Paths of the row in path order: by start id first.
    const std::span<const std::uint32_t> starts =
        QV_TRY(w.starts.get(row, pattern.start, last_match->access_path, state, context));
    if (!blocks) row.reserve(extra);
    // The slots hold copies of the row before: they are made again.
    QV_CHECK(flush());
    ready = 0;
    positions.clear();
    // Single nodes into a sink that evaluates blocks: the node rows go as
    // they are, and only the rows the sink keeps or reads are built.
    if (blocks && length == 0 && filters.empty() && !pattern.variable && bind_start) {
      return groups ? groups->add_nodes(row, *pattern.start.variable, starts)
                    : best->add_nodes(row, *pattern.start.variable, starts);
    }
    for (std::uint32_t s : starts) {
      // A single node is its own path: nothing to walk or to order.
      if (length == 0) {
        QV_CHECK(feed(row, bind_start, s, &s, nullptr));
        continue;
      }
      path_nodes.clear();
      path_relationships.clear();
      QV_CHECK(walker.walk(s, leaf));
      if (path_nodes.empty()) continue;
      order_paths(store, length, path_nodes, path_relationships, node_ids, relationship_ids, order);
      for (std::size_t p : order) {
        QV_CHECK(
            feed(row, bind_start, s, path_nodes.data() + p * (length + 1), path_relationships.data() + p * length));
      }
    }
    unbind_input(row, bind_start);
    return {};
  };
  for (Row& row : rows) {
    if (auto done = through_stage(std::span<Stage>(plan.stages), row, state, context, each_row); !done) {
      QV_CHECK(flush());
      return std::unexpected(std::move(done).error());
    }
    row = Row();
  }
  QV_CHECK(flush());
  if (best) {
    // The projection and what follows it set the scope themselves.
    Rows kept = QV_TRY(best->finish());
    kept = QV_TRY(plan.top->project(std::move(kept), state, context));
    return SequenceStep{std::move(kept), plan.at + plan.top->consumed - plan.index};
  }
  Rows out = QV_TRY(groups->finish());
  return projected_step(w, state, std::move(out));
}

}  // namespace

Result<std::optional<SequenceStep>> stream_match(std::span<const PhysicalOperator> ops, std::uint64_t index, Rows& rows,
                                                 ExecutionState& state, const ExecutionContext& context) {
  using Step = std::optional<SequenceStep>;
  StreamPlan plan;
  if (!QV_TRY(plan_stream(ops, index, rows, state, context, plan))) return Step();
  const graph::GraphStore& store = state.view().graph();
  Walker walker(store, state.layers, *plan.spec, context);
  for (Stage& st : plan.stages) st.walker.emplace(store, state.layers, st.spec, context);
  if (plan.demand) return Step(QV_TRY(stream_to_demand(ops, rows, state, context, plan)));
  LastWalk w{plan, walker, {}, {}, {}, {}};
  const Projection& projection = plan.project->projection;
  w.names.reserve(projection.items.size());
  for (const auto& item : projection.items) w.names.push_back(item.column_name());
  w.columns = projection_columns(projection, {});
  if (plan.count_mode) return Step(QV_TRY(stream_counts(w, rows, state, context)));
  if (plan.start_mode) return Step(QV_TRY(stream_start_aggregates(w, rows, state, context)));
  return Step(QV_TRY(stream_paths(w, rows, state, context)));
}

}  // namespace qv::cypher::exec
