#include "cypher/exec/match.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "cypher/syntax/stack_growth.h"
#include "cypher/value/compare.h"
#include "graph/index/catalog.h"

namespace qv::cypher::exec {

using execution::NodeRef;
using execution::PathRefs;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

Result<bool> property_equals(std::optional<ScalarValue> stored, const Expression& e, const Row& row,
                             const EvalEnv& env) {
  ResultValue wanted = QV_TRY(evaluate_with_temporal(e, row, env));
  ResultValue have = stored ? QV_TRY(ResultValue::from_property(std::move(*stored))) : ResultValue();
  return QV_TRY(value::equal(have, wanted)) == value::Truth::True;
}

// Everything one start node's depth-first walk shares.
struct Walk {
  const std::vector<PatternStep>& steps;
  PathMode mode;
  bool stop_at_first;
  ExecutionState& state;
  const ExecutionContext& context;
  std::vector<MatchedPath>& results;
  std::vector<std::uint32_t> path_nodes;
  std::vector<std::uint32_t> path_relationships;
  // Entries of the path past kShortPath, so that deep variable-length walks
  // test membership in log time; short paths are scanned, which allocates
  // nothing.
  std::multiset<std::uint32_t> deep_nodes;
  std::multiset<std::uint32_t> deep_relationships;
};

constexpr std::size_t kShortPath = 32;

bool on_path(const std::vector<std::uint32_t>& path, const std::multiset<std::uint32_t>& deep, std::uint32_t x) {
  std::size_t n = std::min(path.size(), kShortPath);
  for (std::size_t i = 0; i < n; ++i)
    if (path[i] == x) return true;
  return path.size() > kShortPath && deep.contains(x);
}

void push_path(std::vector<std::uint32_t>& path, std::multiset<std::uint32_t>& deep, std::uint32_t x) {
  path.push_back(x);
  if (path.size() > kShortPath) deep.insert(x);
}

void pop_path(std::vector<std::uint32_t>& path, std::multiset<std::uint32_t>& deep) {
  if (path.size() > kShortPath) deep.erase(deep.find(path.back()));
  path.pop_back();
}

Result<void> match_steps(std::uint32_t node, std::size_t step, const Row& row, Walk& w);

Result<void> walk_relationship(std::uint32_t node, std::uint64_t depth, std::uint64_t min, std::uint64_t max,
                               std::size_t step_index, const std::vector<RelationshipTypeId>& types, const Row& row,
                               std::vector<std::uint32_t>& buffer, Walk& w) {
  QV_CHECK(types::check_execution(w.context));
  if (w.stop_at_first && !w.results.empty()) return {};
  const PatternStep& step = w.steps[step_index];
  const RelationshipPattern& rel = step.relationship;
  EvalEnv env = EvalEnv::of(w.state, w.context);
  if (depth >= min) {
    Row end = row;
    bool agrees = true;
    auto bind = [&](const std::string& name, BindingValue value) {
      if (const BindingValue* have = end.get(name)) {
        if (!(*have == value)) agrees = false;
        return;
      }
      end.insert(name, std::move(value));
    };
    if (rel.variable) {
      if (rel.variable_length) {
        BindingValue::List list;
        for (std::uint32_t r : buffer) list.push_back(BindingValue::relationship(r));
        bind(*rel.variable, BindingValue(std::move(list)));
      } else {
        if (buffer.empty()) return types::fail(ErrorCode::Internal, "fixed relationship path has no edge");
        bind(*rel.variable, BindingValue::relationship(buffer.front()));
      }
    }
    if (agrees && step.node.variable) bind(*step.node.variable, BindingValue::node(node));
    if (agrees && QV_TRY(node_matches(node, step.node, end, w.state, w.context))) {
      QV_CHECK(match_steps(node, step_index + 1, end, w));
      if (w.stop_at_first && !w.results.empty()) return {};
    }
  }
  if (depth >= max) return {};
  auto pairs = QV_TRY(expand_relationship(node, rel.direction, w.state, w.context));
  for (auto [r, n] : pairs) {
    QV_CHECK(types::check_execution(w.context));
    if (!env.view.node_dense(n)) continue;
    auto edge = env.view.edge_dense(r);
    if (!edge) continue;
    if (!types.empty() && std::find(types.begin(), types.end(), edge->relationship_type()) == types.end()) continue;
    if (w.mode == PathMode::Acyclic && on_path(w.path_nodes, w.deep_nodes, n)) continue;
    if (w.mode == PathMode::DifferentRelationships && on_path(w.path_relationships, w.deep_relationships, r)) {
      continue;
    }
    if (!QV_TRY(relationship_properties_match(r, rel.properties, row, w.state, w.context))) continue;
    push_path(w.path_relationships, w.deep_relationships, r);
    push_path(w.path_nodes, w.deep_nodes, n);
    buffer.push_back(r);
    // Variable-length walks can be as deep as the graph is long. Measuring
    // the stack is not free, so it is done every 32 levels, well within the
    // red zone's margin.
    std::uint64_t next = depth == UINT64_MAX ? depth : depth + 1;
    auto descend = [&] { return walk_relationship(n, next, min, max, step_index, types, row, buffer, w); };
    Result<void> sub = next % 32 == 0 ? detail::with_sufficient_stack(std::move(descend)) : descend();
    if (!sub) return sub;
    buffer.pop_back();
    pop_path(w.path_nodes, w.deep_nodes);
    pop_path(w.path_relationships, w.deep_relationships);
    if (w.stop_at_first && !w.results.empty()) return {};
  }
  return {};
}

Result<void> match_steps(std::uint32_t node, std::size_t step_index, const Row& row, Walk& w) {
  QV_CHECK(types::check_execution(w.context));
  if (w.stop_at_first && !w.results.empty()) return {};
  if (step_index == w.steps.size()) {
    if (w.results.size() >= w.context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "path match exceeded the result row budget");
    }
    w.results.push_back(MatchedPath{w.path_nodes, w.path_relationships, row});
    return {};
  }
  const RelationshipPattern& rel = w.steps[step_index].relationship;
  const GraphReadView& view = w.state.view();
  std::uint64_t min = 1, max = 1;
  if (rel.variable_length) {
    min = rel.min_hops.value_or(1);
    if (rel.max_hops) {
      max = *rel.max_hops;
    } else if (w.mode == PathMode::DifferentRelationships) {
      max = view.edge_count();
    } else if (w.mode == PathMode::Acyclic) {
      std::uint64_t n = view.node_count();
      max = n == 0 ? 0 : n - 1;
    } else {
      return query_type("unbounded paths require a non-repeatable match mode");
    }
  }
  if (max < min) return {};
  std::vector<RelationshipTypeId> types;
  for (const auto& name : rel.types) {
    if (auto id = view.relationship_type(name)) types.push_back(*id);
  }
  if (!rel.types.empty() && types.empty()) return {};
  std::vector<std::uint32_t> buffer;
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max, 64)));
  return walk_relationship(node, 0, min, max, step_index, types, row, buffer, w);
}

std::uint64_t node_id_or_max(const GraphReadView& view, std::uint32_t dense) {
  auto n = view.node_dense(dense);
  return n ? n->id().value : UINT64_MAX;
}

std::uint64_t edge_id_or_max(const GraphReadView& view, std::uint32_t dense) {
  auto e = view.edge_dense(dense);
  return e ? e->id().value : UINT64_MAX;
}

// Sorts by path_order with the ids looked up once per path rather than once
// per comparison.
void stable_sort_paths(std::vector<MatchedPath>& paths, const GraphReadView& view) {
  if (paths.size() < 2) return;
  struct Key {
    std::size_t length;
    std::vector<std::uint64_t> nodes;
    std::vector<std::uint64_t> relationships;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Key k{paths[i].relationships.size(), {}, {}, i};
    k.nodes.reserve(paths[i].nodes.size());
    for (std::uint32_t n : paths[i].nodes) k.nodes.push_back(node_id_or_max(view, n));
    k.relationships.reserve(paths[i].relationships.size());
    for (std::uint32_t r : paths[i].relationships) k.relationships.push_back(edge_id_or_max(view, r));
    keys.push_back(std::move(k));
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.length, a.nodes, a.relationships) < std::tie(b.length, b.nodes, b.relationships);
  });
  std::vector<MatchedPath> sorted;
  sorted.reserve(paths.size());
  for (const Key& k : keys) sorted.push_back(std::move(paths[k.at]));
  paths = std::move(sorted);
}

Result<std::vector<MatchedPath>> select_paths(std::vector<MatchedPath> paths, const PathSelector& selector,
                                              const GraphReadView& view) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<MatchedPath>> groups;
  for (auto& p : paths) {
    auto first = view.node_dense(p.nodes.front());
    if (!first) return types::fail(ErrorCode::Internal, "matched path start disappeared");
    auto last = view.node_dense(p.nodes.back());
    if (!last) return types::fail(ErrorCode::Internal, "matched path end disappeared");
    groups[{first->id().value, last->id().value}].push_back(std::move(p));
  }
  std::vector<MatchedPath> kept;
  using K = PathSelector::Kind;
  for (auto& [key, group] : groups) {
    stable_sort_paths(group, view);
    std::size_t take = 0;
    switch (selector.kind) {
      case K::All:
        take = group.size();
        break;
      case K::Any:
      case K::AnyShortest:
        take = group.empty() ? 0 : 1;
        break;
      case K::AllShortest:
        while (take < group.size() && group[take].relationships.size() == group[0].relationships.size()) ++take;
        break;
      case K::Shortest:
        if (!selector.groups) {
          take = std::min<std::size_t>(group.size(), selector.count);
        } else {
          std::set<std::size_t> lengths;
          while (take < group.size()) {
            std::size_t len = group[take].relationships.size();
            if (!lengths.contains(len)) {
              if (lengths.size() >= selector.count) break;
              lengths.insert(len);
            }
            ++take;
          }
        }
        break;
    }
    for (std::size_t i = 0; i < take; ++i) kept.push_back(std::move(group[i]));
  }
  stable_sort_paths(kept, view);
  return kept;
}

// The store rows an Online equality index offers for the node's property
// values in this row, plus every node the statement itself wrote (the index
// knows only the store); none when no index applies. The caller still tests
// each candidate, so the set only needs to hold every match: a float is
// looked up both as Float and as Integer, and values whose index key may
// disagree with Cypher equality are left unbound.
Result<std::optional<std::vector<std::uint32_t>>> index_candidates(
    const Row& row, const NodePattern& node, std::optional<types::LabelId> label,
    std::span<const std::pair<types::PropertyId, ResultValue>> seek_keys, const GraphReadView& view, EvalEnv& env,
    const ExecutionContext& context) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  if (!context.index_catalog || !label || (node.properties.empty() && seek_keys.empty())) return Rows();
  std::vector<std::pair<types::PropertyId, std::vector<ScalarValue>>> choices;
  std::size_t variants = 1;
  bool empty = false;
  auto bind = [&](types::PropertyId id, const ResultValue& v) {
    const ScalarValue* s = v.as_scalar();
    if (!s) return;
    std::vector<ScalarValue> options;
    switch (s->kind()) {
      case ValueKind::Null:
        empty = true;  // NULL equals nothing
        return;
      case ValueKind::Boolean:
      case ValueKind::String:
        options.push_back(*s);
        break;
      case ValueKind::Integer:
        // The index answers an integer key with the rows of the float that
        // equals it exactly as well, so one probe covers both.
        options.push_back(*s);
        break;
      case ValueKind::Float: {
        double f = s->as_float();
        if (f != f) {
          empty = true;  // NaN equals nothing
          return;
        }
        options.push_back(ScalarValue::float_(f));
        if (f == 0.0) options.push_back(ScalarValue::float_(-f));
        if (f >= -9.2e18 && f <= 9.2e18 && f == std::trunc(f))
          options.push_back(ScalarValue::integer(static_cast<std::int64_t>(f)));
        break;
      }
      default:
        return;
    }
    for (auto& [have, _] : choices)
      if (have == id) return;  // the first value of a repeated key is enough for a superset
    variants *= options.size();
    choices.emplace_back(id, std::move(options));
  };
  for (const auto& [id, wanted] : seek_keys) bind(id, wanted);
  for (const auto& [key, expression] : node.properties) {
    auto id = view.property(key);
    if (!id) return Rows(std::vector<std::uint32_t>{});
    bind(*id, QV_TRY(evaluate_with_temporal(expression, row, env)));
  }
  if (empty) return Rows(std::vector<std::uint32_t>{});
  if (choices.empty() || variants > 16) return Rows();
  std::vector<std::uint32_t> out;
  std::vector<std::size_t> pick(choices.size(), 0);
  for (std::size_t v = 0; v < variants; ++v) {
    graph::IndexBindings bindings;
    std::size_t rest = v;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const auto& options = choices[i].second;
      bindings.emplace(choices[i].first, options[rest % options.size()]);
      rest /= options.size();
    }
    auto rows = QV_TRY(context.index_catalog->equality_candidates(*label, bindings));
    if (!rows) return Rows();
    out.insert(out.end(), rows->begin(), rows->end());
  }
  for (const auto& [dense, _] : view.nodes()) out.push_back(dense);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Rows(std::move(out));
}

}  // namespace

std::weak_ordering path_order(const MatchedPath& a, const MatchedPath& b, const GraphReadView& view) {
  if (a.relationships.size() != b.relationships.size()) return a.relationships.size() <=> b.relationships.size();
  std::size_t n = std::min(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = node_id_or_max(view, a.nodes[i]), y = node_id_or_max(view, b.nodes[i]);
    if (x != y) return x <=> y;
  }
  if (a.nodes.size() != b.nodes.size()) return a.nodes.size() <=> b.nodes.size();
  for (std::size_t i = 0; i < a.relationships.size(); ++i) {
    std::uint64_t x = edge_id_or_max(view, a.relationships[i]), y = edge_id_or_max(view, b.relationships[i]);
    if (x != y) return x <=> y;
  }
  return std::weak_ordering::equivalent;
}

Result<bool> node_matches(std::uint32_t dense, const NodePattern& node, const Row& row, ExecutionState& state,
                          const ExecutionContext& context) {
  const GraphReadView& view = state.view();
  auto n = view.node_dense(dense);
  if (!n) return false;
  if (!state.layers.contains(n->layer())) return false;
  for (const auto& name : node.labels) {
    auto id = view.label(name);
    if (!id || !n->has_label(*id)) return false;
  }
  EvalEnv env = EvalEnv::of(state, context);
  for (const auto& [key, expression] : node.properties) {
    auto id = view.property(key);
    if (!id) return false;
    if (!QV_TRY(property_equals(n->property(*id), expression, row, env))) return false;
  }
  return true;
}

Result<std::vector<Candidate>> start_candidates(const Row& row, const NodePattern& node,
                                                const ScanAccessPath& access, ExecutionState& state,
                                                const ExecutionContext& context) {
  std::vector<Candidate> out;
  if (node.variable) {
    if (const BindingValue* b = row.get(*node.variable)) {
      if (const NodeRef* ref = b->as_node()) {
        if (QV_TRY(node_matches(ref->row, node, row, state, context))) out.emplace_back(ref->row, row);
        return out;
      }
      const ResultValue* v = b->as_value();
      if (b->is_absent() || (v && v->is_null())) return out;
      return query_type("node pattern variable has a non-node value");
    }
  }
  const GraphReadView& view = state.view();
  EvalEnv env = EvalEnv::of(state, context);
  std::optional<LabelId> scan_label;
  for (const auto& name : node.labels) {
    auto id = view.label(name);
    if (!id) return out;
    if (!scan_label) scan_label = id;
  }
  if (const auto* by_label = access.get<access::LabelScan>()) scan_label = view.label(by_label->label);

  std::vector<std::uint32_t> rows;
  bool listed = false;
  if (const auto* seek = access.get<access::StableIdSeek>()) {
    ResultValue id = QV_TRY(evaluate_with_temporal(seek->id, row, env));
    if (id.is_null()) return out;
    if (const ScalarValue* s = id.as_scalar(); s && s->kind() == ValueKind::Integer) {
      // A negative or unknown id names no node: no candidates, whatever a
      // scan would find.
      if (s->as_integer() < 0) return out;
      auto n = view.node(types::NodeId(static_cast<std::uint64_t>(s->as_integer())));
      if (!n) return out;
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
      if (!id) return out;
      seek_keys.emplace_back(*id, QV_TRY(evaluate_with_temporal(expression, row, env)));
    }
  }
  if (!listed) {
    if (auto indexed = QV_TRY(index_candidates(row, node, scan_label, seek_keys, view, env, context))) {
      rows = std::move(*indexed);
      listed = true;
    }
  }
  if (!listed) {
    auto scan = view.scan_node_denses(scan_label, state.layers);
    while (auto d = scan.next()) rows.push_back(*d);
  }
  for (std::uint32_t d : rows) {
    QV_CHECK(types::check_execution(context));
    if (!QV_TRY(node_matches(d, node, row, state, context))) continue;
    auto n = view.node_dense(d);
    if (!n) return types::fail(ErrorCode::Internal, "scan returned deleted node");
    bool keys_hold = true;
    for (const auto& [id, wanted] : seek_keys) {
      auto stored = n->property(id);
      ResultValue have = stored ? QV_TRY(ResultValue::from_property(std::move(*stored))) : ResultValue();
      if (QV_TRY(value::equal(have, wanted)) != value::Truth::True) {
        keys_hold = false;
        break;
      }
    }
    if (!keys_hold) continue;
    Row copy = row;
    if (node.variable) copy.insert(*node.variable, BindingValue::node(d));
    out.emplace_back(d, std::move(copy));
  }
  return out;
}

Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> expand_relationship(std::uint32_t node,
                                                                                Direction direction,
                                                                                ExecutionState& state,
                                                                                const ExecutionContext&) {
  const GraphReadView& view = state.view();
  auto n = view.node_dense(node);
  if (!n) return types::fail(ErrorCode::Internal, "pattern node disappeared");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  auto add = [&](bool outgoing) -> Result<void> {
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
  std::vector<Row> out;
  const GraphReadView& view = state.view();
  for (Row& input : rows) {
    QV_CHECK(types::check_execution(context));
    auto candidates = QV_TRY(start_candidates(input, pattern.start, access, state, context));
    std::vector<MatchedPath> results;
    Walk w{pattern.steps, pattern.mode, false, state, context, results, {}, {}, {}, {}};
    for (auto& [start, row] : candidates) {
      QV_CHECK(types::check_execution(context));
      if (pattern.steps.empty()) {
        // A lone node: the candidate's row is the match, moved rather than
        // copied once more by the walk.
        if (results.size() >= context.row_budget) {
          return types::fail(ErrorCode::ResultBudgetExceeded, "path match exceeded the result row budget");
        }
        results.push_back(MatchedPath{{start}, {}, std::move(row)});
        continue;
      }
      // A failed walk ends the statement, so the path is only reset here.
      w.path_nodes.assign(1, start);
      w.path_relationships.clear();
      w.deep_nodes.clear();
      w.deep_relationships.clear();
      QV_CHECK(match_steps(start, 0, row, w));
    }
    stable_sort_paths(results, view);
    if (pattern.selector.kind != PathSelector::Kind::All) {
      results = QV_TRY(select_paths(std::move(results), pattern.selector, view));
    }
    if (results.empty() && optional) {
      Row copy = input;
      bind_pattern_nulls(pattern, copy);
      out.push_back(std::move(copy));
      continue;
    }
    // No exact reserve per input row: that reallocates (and moves) every row
    // so far for each input row, quadratic over an UNWIND's rows.
    for (auto& p : results) {
      if (pattern.variable) p.row.insert(*pattern.variable, BindingValue(PathRefs{p.nodes, p.relationships}));
      out.push_back(std::move(p.row));
    }
  }
  return out;
}

}  // namespace qv::cypher::exec
