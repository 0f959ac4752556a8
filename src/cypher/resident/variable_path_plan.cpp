#include "cypher/resident/variable_path_plan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <map>
#include <memory>
#include <numeric>

#include "cypher/plan/path_selection.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/variable_path_compile.h"
#include "cypher/value/compare.h"
#include "cypher/value/equality_key.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/host_reserve.h"
#include "execution/backend/resident_path_refusals.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"
#include "graph/adjacency/adjacency.h"
#include "graph/store/graph_store.h"
#include "types/saturating.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::ResultValue;
using types::ErrorCode;
using Kind = CompiledResidentVariablePathOutput::Kind;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;
using Publication = execution::ResidentVariablePathPublicationRow;

constexpr std::uint64_t kFrontierLimit = 4294967295ull;
constexpr std::uint64_t kCountObligation = 0x565046494E414C02;  // "VPFINAL" 2

std::atomic<bool> counts_published{false};

// A count of the path rows is made inside the program when every row the
// backend would publish is a row the host counts: no filter, selection or
// per-parent endpoint test of the host's drops one, and no LIMIT on the
// paths.
void count_inside_program(CompiledResidentVariablePathPlan& p) {
  auto& r = p.request;
  const bool rows_counted = p.outputs.size() == 1 && p.outputs[0].kind == Kind::CountRows;
  const bool host_keeps_every_row = p.selector.kind == PathSelector::Kind::All && !p.acyclic &&
                                    p.node_equalities.empty() && p.relationship_equalities.empty() &&
                                    !p.limited_rows_return_to_start &&
                                    (!p.per_parent || p.endpoint_filter == VariablePathEndpointFilter{});
  if (!rows_counted || !host_keeps_every_row || counts_published.load(std::memory_order_relaxed) ||
      !std::holds_alternative<execution::vp::Publications>(r.final_projection) || r.output_limit ||
      r.distinct_endpoints) {
    return;
  }
  r.final_projection = execution::vp::CountPublications{
      {kCountObligation, execution::ResidentObligationKind::Aggregate,
       execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::PatternFinal)}};
}

}  // namespace

namespace testing {
void publish_variable_path_counts(bool published) { counts_published.store(published, std::memory_order_relaxed); }
}  // namespace testing

types::Result<bool> size_variable_path_to_backend(execution::ResidentVariablePathRequest& r, std::uint64_t budget,
                                                  const execution::ExecutionBackend& backend) {
  const std::uint64_t available = backend.available_query_scratch_bytes();
  std::uint64_t f = std::min(budget, kFrontierLimit);
  if (const auto* rows = std::get_if<execution::ResidentVariablePathRows>(&r.input)) {
    if (rows->rows.size() > f) return false;
  }
  for (;;) {
    r.maximum_frontier_paths = std::max<std::uint64_t>(f, 1);
    r.maximum_output_rows = f;
    // A projection whose capacities follow the rows may not fit this size.
    if (fit_projection_capacity(r)) {
      auto bytes = r.scratch_bytes();
      // The host's memory holds what the program makes as well (all of it
      // on the CPU backend): a size the host cannot spare is not offered.
      if (bytes && *bytes <= available && execution::host_keeps_reserve(*bytes)) return true;
      if (!bytes && !leaves_to_host(bytes.error())) return std::unexpected(std::move(bytes).error());
    }
    if (f <= 1) return false;
    f /= 2;
    if (const auto* rows = std::get_if<execution::ResidentVariablePathRows>(&r.input)) {
      if (rows->rows.size() > f) return false;
    }
  }
}

void order_as_host(std::vector<Publication>& rows, const GraphReadView& view) {
  // Each path's key, its node ids then its relationship ids, laid end to
  // end in one array, and sorted as small entries that name it: no
  // allocation per path, and the sort reads no row but to break a tie of
  // lineage.
  struct Entry {
    std::uint32_t length;  // relationships; nulls last
    std::uint32_t nodes;
    std::size_t at;
    std::size_t row;
  };
  constexpr std::uint32_t kNull = UINT32_MAX;
  std::vector<std::uint64_t> ids;
  std::vector<Entry> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& path = rows[i].path;
    if (!path) {
      order.push_back({kNull, 0, ids.size(), i});
      continue;
    }
    order.push_back({static_cast<std::uint32_t>(path->relationships.size()),
                     static_cast<std::uint32_t>(path->nodes.size()), ids.size(), i});
    for (std::uint32_t n : path->nodes) ids.push_back(view.node_dense(n)->id().value);
    for (std::uint32_t r : path->relationships) ids.push_back(view.edge_dense(r)->id().value);
  }
  const std::uint64_t* base = ids.data();
  std::stable_sort(order.begin(), order.end(), [&](const Entry& x, const Entry& y) {
    if (x.length != y.length) return x.length < y.length;
    if (x.length == kNull) return false;
    const std::uint64_t *xs = base + x.at, *ys = base + y.at;
    if (const auto c = std::lexicographical_compare_three_way(xs, xs + x.nodes, ys, ys + y.nodes); c != 0) return c < 0;
    if (const auto c = std::lexicographical_compare_three_way(xs + x.nodes, xs + x.nodes + x.length, ys + y.nodes,
                                                              ys + y.nodes + y.length);
        c != 0)
      return c < 0;
    return rows[x.row].path->segment_lineage < rows[y.row].path->segment_lineage;
  });
  std::vector<Publication> sorted;
  sorted.reserve(rows.size());
  for (const Entry& e : order) sorted.push_back(std::move(rows[e.row]));
  rows = std::move(sorted);
}

namespace {
std::optional<std::uint32_t> node_at(const Publication& row, VariablePathNodePosition p) {
  if (p.code == 1) return row.terminal;
  // The start of a null row is bound by the clause before.
  if (!row.path) return p.code == 0 ? std::optional<std::uint32_t>(row.start) : std::nullopt;
  const auto& path = *row.path;
  switch (p.code) {
    case 0: return path.nodes.front();
    case 2:
      if (p.step < path.segment_lineage.size() && path.segment_lineage[p.step] < path.nodes.size()) {
        return path.nodes[path.segment_lineage[p.step]];
      }
      return std::nullopt;
    default: return path.nodes.back();
  }
}

// The order of rows grouped by parts of them, each row its own group: by
// the groups' keys, whose parts are ids of fixed width, a path's led by
// its length.
void order_as_groups(std::vector<Publication>& rows, const GraphReadView& view,
                     const std::vector<VariablePathGroupKey>& parts) {
  using Part = VariablePathGroupKey::Part;
  std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys[i].second = i;
    if (!rows[i].path) continue;
    const auto& path = *rows[i].path;
    auto& key = keys[i].first;
    for (const auto& part : parts) {
      if (part.part == Part::Node) {
        key.push_back(view.node_dense(*node_at(rows[i], part.position))->id().value);
      } else if (part.part == Part::Relationship) {
        key.push_back(path.relationships.empty() ? 0 : view.edge_dense(path.relationships[0])->id().value);
      } else {
        key.push_back(path.relationships.size());
        for (std::size_t k = 0; k < path.nodes.size(); ++k) {
          key.push_back(view.node_dense(path.nodes[k])->id().value);
          if (k < path.relationships.size()) key.push_back(view.edge_dense(path.relationships[k])->id().value);
        }
      }
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Publication> sorted;
  sorted.reserve(rows.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// Keeps the rows whose path passes `holds` (null rows always stay); `holds`
// answers nothing when the path lacks a segment boundary it needs.
template <typename Holds>
types::Result<void> keep_rows_where(std::vector<Publication>& rows, Holds holds) {
  bool broken = false;
  std::erase_if(rows, [&](const Publication& row) {
    if (!row.path) return false;
    const std::optional<bool> kept = holds(*row.path);
    broken = broken || !kept;
    return !kept.value_or(false);
  });
  if (broken) return types::fail(ErrorCode::CorruptStorage, "resident variable path omitted a segment boundary");
  return {};
}

bool holds_constant(const std::optional<types::ScalarValue>& stored, const types::ScalarValue& want) {
  return stored && value::equal_plain_scalars(*stored, want) == value::Truth::True;
}

// The rows whose step nodes hold the constants, as the host's node maps
// test them.
types::Result<void> keep_equal_nodes(std::vector<Publication>& rows, const GraphReadView& view,
                                     const std::vector<VariablePathNodeEquality>& equalities) {
  return keep_rows_where(rows, [&](const execution::ResidentVariablePath& path) -> std::optional<bool> {
    for (const auto& e : equalities) {
      if (!e.property) return false;
      if (e.step >= path.segment_lineage.size() || path.segment_lineage[e.step] >= path.nodes.size()) {
        return std::nullopt;
      }
      const auto node = view.node_dense(path.nodes[path.segment_lineage[e.step]]);
      if (!holds_constant(node ? node->property(*e.property) : std::nullopt, e.value)) return false;
    }
    return true;
  });
}

// The rows whose steps' relationships all hold the constants, as the host's
// relationship maps test each hop.
types::Result<void> keep_equal_relationships(std::vector<Publication>& rows, const GraphReadView& view,
                                             const std::vector<VariablePathRelationshipEquality>& equalities) {
  return keep_rows_where(rows, [&](const execution::ResidentVariablePath& path) -> std::optional<bool> {
    for (const auto& e : equalities) {
      if (e.step >= path.segment_lineage.size() || path.segment_lineage[e.step] > path.relationships.size()) {
        return std::nullopt;
      }
      const std::size_t from = e.step == 0 ? 0 : path.segment_lineage[e.step - 1];
      for (std::size_t k = from; k < path.segment_lineage[e.step]; ++k) {
        if (!e.property) return false;
        const auto edge = view.edge_dense(path.relationships[k]);
        if (!holds_constant(edge ? edge->property(*e.property) : std::nullopt, e.value)) return false;
      }
    }
    return true;
  });
}

// Acyclic paths: trails that meet no node twice.
void keep_acyclic(std::vector<Publication>& rows) {
  std::vector<std::uint32_t> nodes;
  std::erase_if(rows, [&](const Publication& row) {
    if (!row.path) return false;
    nodes = row.path->nodes;
    std::sort(nodes.begin(), nodes.end());
    return std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end();
  });
}

// The host's selectors over rows in its path order: per (start id, end id)
// pair the paths the selector takes, shortest first; the kept rows stay in
// path order.
void keep_selected(std::vector<Publication>& rows, const GraphReadView& view, const PathSelector& selector) {
  struct Entry {
    std::uint64_t start, end;
    std::size_t row;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  std::vector<bool> kept(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].path) {
      kept[i] = true;  // a null row of an unmatched parent
      continue;
    }
    const auto& path = *rows[i].path;
    entries.push_back(
        {view.node_dense(path.nodes.front())->id().value, view.node_dense(path.nodes.back())->id().value, i});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  auto length = [&](std::size_t e) { return rows[entries[e].row].path->relationships.size(); };
  for (std::size_t at = 0; at < entries.size();) {
    std::size_t end = at + 1;
    while (end < entries.size() && entries[end].start == entries[at].start && entries[end].end == entries[at].end) {
      ++end;
    }
    const std::size_t take = selected_path_count(selector, end - at, [&](std::size_t i) { return length(at + i); });
    for (std::size_t i = 0; i < take; ++i) kept[entries[at + i].row] = true;
    at = end;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!kept[i]) continue;
    if (next != i) rows[next] = std::move(rows[i]);
    ++next;
  }
  rows.resize(next);
}

// The rows of bound endpoints as the host makes them: per parent row in
// parent order, the paths that pass the filter in the host's path order,
// or under OPTIONAL one null row when none passes.
void order_per_parent(std::vector<Publication>& rows, const GraphReadView& view,
                      const VariablePathEndpointFilter& filter, bool optional) {
  std::vector<Publication> nulls;
  std::erase_if(rows, [&](Publication& row) {
    if (!row.path) {
      nulls.push_back(std::move(row));
      return true;
    }
    const bool same = row.path->nodes.front() == row.path->nodes.back();
    const bool kept = filter.paths_pass && (!filter.start_equals_end || *filter.start_equals_end == same);
    if (!kept && optional) nulls.push_back({std::nullopt, row.parent_row, row.start, row.terminal});
    return !kept;
  });
  order_as_host(rows, view);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Publication& a, const Publication& b) { return a.parent_row < b.parent_row; });
  // One null row per parent without a kept path.
  std::sort(nulls.begin(), nulls.end(),
            [](const Publication& a, const Publication& b) { return a.parent_row < b.parent_row; });
  nulls.erase(std::unique(nulls.begin(), nulls.end(),
                          [](const Publication& a, const Publication& b) { return a.parent_row == b.parent_row; }),
              nulls.end());
  std::vector<Publication> merged;
  merged.reserve(rows.size() + nulls.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (; n < nulls.size() && nulls[n].parent_row <= rows[i].parent_row; ++n) {
      if (nulls[n].parent_row < rows[i].parent_row) merged.push_back(std::move(nulls[n]));
    }
    merged.push_back(std::move(rows[i]));
  }
  for (; n < nulls.size(); ++n) merged.push_back(std::move(nulls[n]));
  rows = std::move(merged);
}

// An endpoint's grouped key. Where the compiler proved every candidate
// start and end holds the key as a text, a node without one means the
// result does not come from the statement's graph.
types::Result<std::optional<types::ScalarValue>> minimum_endpoint_key(const GraphReadView& view, std::uint32_t slot,
                                                                      std::optional<types::PropertyId> key, bool start,
                                                                      bool texts_proven) {
  const auto node = view.node_dense(slot);
  if (!node) {
    return types::fail(ErrorCode::CorruptStorage,
                       start ? "minimum path-length endpoint group selected a deleted start node"
                             : "minimum path-length endpoint group selected a deleted terminal node");
  }
  if (!key) return std::optional<types::ScalarValue>();
  auto stored = node->property(*key);
  if (!texts_proven) return stored;
  if (!stored) {
    return types::fail(ErrorCode::CorruptStorage,
                       start ? "minimum path-length endpoint group lost its proven start property"
                             : "minimum path-length endpoint group lost its proven terminal property");
  }
  if (stored->kind() != types::ValueKind::String) {
    return types::fail(ErrorCode::CorruptStorage,
                       start ? "minimum path-length endpoint start property changed scalar family"
                             : "minimum path-length endpoint property changed scalar family");
  }
  return stored;
}

// The rows of WITH a, b, min(length(p)) AS m RETURN a.k, collect(b.k), m from
// the validated path rows: the minimum per (start, end) pair (the backend's
// relation keeps one start per length, too little to order the pairs by),
// the pairs in the WITH's group order, then grouped again by the RETURN's
// keys in its group order, each list in pair order without nulls, as the
// host's grouping makes them.
types::Result<void> minimum_length_rows(const std::vector<Publication>& rows,
                                        const std::vector<CompiledResidentVariablePathOutput>& outputs, bool end_first,
                                        bool texts_proven, const GraphReadView& view, execution::RowMaker& maker,
                                        execution::ValueMaker& values, std::vector<execution::Row>& out_rows) {
  struct Pair {
    std::uint64_t first_id, second_id;
    std::uint32_t start, end, length;
  };
  auto id_of = [&](std::uint32_t slot, std::string_view deleted) -> types::Result<std::uint64_t> {
    const auto node = view.node_dense(slot);
    if (!node) return types::fail(ErrorCode::CorruptStorage, std::string(deleted));
    return node->id().value;
  };
  execution::ResidentVariablePathEndpointPairs minimums;
  for (const Publication& row : rows) {
    if (!row.path || row.path->nodes.front() == row.path->nodes.back()) continue;
    minimums.add(row.path->nodes.front(), row.path->nodes.back(),
                 static_cast<std::uint32_t>(row.path->relationships.size()));
  }
  std::vector<Pair> pairs;
  pairs.reserve(minimums.pairs().size());
  for (const auto& pair : minimums.pairs()) {
    const std::uint64_t start =
        QV_TRY(id_of(pair.start, "minimum path-length endpoint group selected a deleted start node"));
    const std::uint64_t end =
        QV_TRY(id_of(pair.end, "minimum path-length endpoint group selected a deleted terminal node"));
    pairs.push_back({end_first ? end : start, end_first ? start : end, pair.start, pair.end, pair.length});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    return std::pair(x.first_id, x.second_id) < std::pair(y.first_id, y.second_id);
  });
  auto property = [&](std::uint32_t slot, types::PropertyId key, bool start) -> types::Result<ResultValue> {
    auto stored = QV_TRY(minimum_endpoint_key(view, slot, key, start, texts_proven));
    if (!stored) return ResultValue(types::ScalarValue::null());
    return ResultValue::from_property(std::move(*stored));
  };
  struct Group {
    std::string key;
    std::vector<ResultValue> keys;  // per output, the grouping values
    ResultValue::List list;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const Pair& pair : pairs) {
    Group g;
    g.keys.resize(outputs.size(), ResultValue(types::ScalarValue::null()));
    std::optional<ResultValue> listed;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const auto& o = outputs[i];
      if (o.kind == Kind::GroupEndPropertyList) {
        listed = QV_TRY(property(pair.end, o.property, false));
        continue;
      }
      g.keys[i] = o.kind == Kind::MinimumPathLength
                      ? ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(pair.length)))
                      : QV_TRY(property(pair.start, o.property, true));
      equality_key::append_value(g.key, g.keys[i]);
    }
    auto [at, added] = index.emplace(g.key, groups.size());
    if (added) groups.push_back(std::move(g));
    const auto* scalar = listed ? listed->as_scalar() : nullptr;
    if (listed && !(scalar && scalar->kind() == types::ValueKind::Null)) {
      groups[at->second].list.push_back(std::move(*listed));
    }
  }
  for (const auto& [key, g] : index) {
    const Group& group = groups[g];
    execution::Row out = maker.make();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      out.insert(outputs[i].column,
                 values.make(outputs[i].kind == Kind::GroupEndPropertyList ? ResultValue(group.list) : group.keys[i]));
    }
    out_rows.push_back(std::move(out));
  }
  return {};
}
// One-hop rows by an integer key of their relationship, ascending, nulls
// last, ties in the host's path order (the host's stable ORDER BY over its
// rows in path order). The backend's order must agree with the keys.
types::Result<void> order_by_relationship_key(std::vector<Publication>& rows,
                                              const execution::ResidentVariablePathFinalRelation& relation,
                                              types::PropertyId key, const GraphReadView& view) {
  const auto* ordered = std::get_if<execution::vpr::OrderedRows>(&relation);
  if (!ordered) return types::fail(ErrorCode::CorruptStorage, "resident variable path relationship order is missing");
  auto keys_of = [&]() -> types::Result<std::vector<std::optional<std::int64_t>>> {
    std::vector<std::optional<std::int64_t>> keys;
    keys.reserve(rows.size());
    for (const Publication& row : rows) {
      const auto edge =
          row.path && !row.path->relationships.empty() ? view.edge_dense(row.path->relationships.back()) : std::nullopt;
      if (!edge) {
        return types::fail(ErrorCode::CorruptStorage,
                           "resident variable path selected a relationship outside the statement's graph");
      }
      const auto value = edge->property(key);
      if (!value || value->kind() == types::ValueKind::Null) {
        keys.emplace_back();
      } else if (value->kind() == types::ValueKind::Integer) {
        keys.emplace_back(value->as_integer());
      } else {
        return types::fail(ErrorCode::CorruptStorage,
                           "resident variable path ordered relationships by a key that is not an integer");
      }
    }
    return keys;
  };
  auto before = [](const std::optional<std::int64_t>& x, const std::optional<std::int64_t>& y) {
    return x && (!y || *x < *y);
  };
  const auto given = QV_TRY(keys_of());
  const auto& order = ordered->publications;
  if (std::any_of(order.begin(), order.end(), [&](std::uint32_t i) { return i >= rows.size(); })) {
    return types::fail(ErrorCode::CorruptStorage, "selected variable-path relation names a foreign publication");
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (before(given[order[i]], given[order[i - 1]])) {
      return types::fail(ErrorCode::CorruptStorage,
                         "resident variable path relationship order disagrees with its keys");
    }
  }
  order_as_host(rows, view);
  const auto keys = QV_TRY(keys_of());
  std::vector<std::size_t> at(rows.size());
  std::iota(at.begin(), at.end(), 0);
  std::stable_sort(at.begin(), at.end(), [&](std::size_t x, std::size_t y) { return before(keys[x], keys[y]); });
  std::vector<Publication> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : at) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return {};
}

class SealedRelationRows {
 public:
  explicit SealedRelationRows(const SealedVariablePathPublication& in) : in_(in) {}

  // In the order of precedence; the profile check makes the forms exclude
  // one another.
  types::Result<bool> run() {
    QV_CHECK(check_output_profile());
    if (any(Kind::AveragePathLength)) {
      QV_CHECK(average_lengths());
    } else if (any(Kind::MinimumPathLength)) {
      QV_CHECK(minimum_lengths());
    } else if (any(Kind::GroupedNodeLists)) {
      QV_CHECK(grouped_node_lists());
    } else if (single(Kind::MixedTypeValue)) {
      QV_CHECK(mixed_values());
    } else if (single(Kind::SealedNodeColumn)) {
      QV_CHECK(sealed_nodes());
    } else if (single(Kind::SealedAggregateColumn)) {
      QV_CHECK(sealed_aggregate());
    } else if (single(Kind::SealedBooleanColumn)) {
      QV_CHECK(sealed_booleans());
    } else if (single(Kind::BoundPathCount)) {
      QV_CHECK(bound_path_count());
    } else if (single(Kind::CountRows) || single(Kind::CountDistinctNodes)) {
      QV_CHECK(count());
    } else {
      return false;
    }
    in_.result->rows.clear();
    return true;
  }

 private:
  const std::vector<CompiledResidentVariablePathOutput>& outputs() const { return in_.compiled->outputs; }
  bool single(Kind kind) const { return outputs().size() == 1 && outputs()[0].kind == kind; }
  bool any(Kind kind) const {
    return std::any_of(outputs().begin(), outputs().end(), [kind](const auto& o) { return o.kind == kind; });
  }
  types::Result<void> within_budget(std::size_t entries, std::string_view exceeds) const {
    if (entries > in_.row_budget) return types::fail(ErrorCode::ResultBudgetExceeded, std::string(exceeds));
    return {};
  }
  execution::Row make_row() { return in_.maker->make(); }
  BindingValue integer(std::int64_t v) { return in_.values->make(ResultValue(types::ScalarValue::integer(v))); }
  types::Result<void> check_node(std::uint32_t n) const {
    const auto node = in_.view->node_dense(n);
    if (!node || !in_.visible_layers.contains(node->layer())) {
      return types::fail(ErrorCode::CorruptStorage,
                         "resident variable path selected a node outside the statement's graph");
    }
    return {};
  }

  template <class Relation>
  types::Result<Relation*> relation(std::string_view omitted) {
    auto* found = std::get_if<Relation>(&in_.result->final_relation);
    if (!found) return types::fail(ErrorCode::CorruptStorage, std::string(omitted));
    return found;
  }

  // The sealed kinds stand only in their own profiles, in any order there:
  // outside it the relation would have no value for another column.
  types::Result<void> check_output_profile() const {
    const auto& o = outputs();
    const auto has = [&](Kind k) { return any(k); };
    const auto fault = [](std::string_view message) { return types::fail(ErrorCode::Internal, std::string(message)); };
    const auto alone = [&](std::initializer_list<Kind> kinds) {
      return o.size() == 1 || std::none_of(kinds.begin(), kinds.end(), has);
    };
    const auto within = [&](std::initializer_list<Kind> profile, Kind required) {
      if (std::none_of(profile.begin(), profile.end(), has)) return true;
      return has(required) && std::all_of(o.begin(), o.end(), [&](const auto& out) {
               return std::find(profile.begin(), profile.end(), out.kind) != profile.end();
             });
    };
    if (!alone({Kind::CountRows, Kind::CountDistinctNodes, Kind::BoundPathCount}))
      return fault("resident variable-path relationship count escaped its exact singleton output profile");
    if (!alone({Kind::SealedBooleanColumn}))
      return fault("resident independent path equality escaped its exact singleton output profile");
    if (!alone({Kind::SealedNodeColumn}))
      return fault("sealed variable-path node relation escaped its singleton output profile");
    if (!alone({Kind::SealedAggregateColumn}))
      return fault("sealed variable-path integer relation escaped its singleton output profile");
    if (!alone({Kind::MixedTypeValue}))
      return fault("sealed mixed-type path relation escaped its singleton output profile");
    if (!within({Kind::GroupedNodeLists, Kind::GroupPathLength}, Kind::GroupedNodeLists))
      return fault("sealed grouped path-length relation escaped its exact output profile");
    if (!within({Kind::GroupEndNode, Kind::AveragePathLength}, Kind::AveragePathLength))
      return fault("sealed grouped terminal-node average escaped its exact output profile");
    if (!within({Kind::GroupStartProperty, Kind::GroupEndPropertyList, Kind::MinimumPathLength},
                Kind::MinimumPathLength))
      return fault("sealed minimum path-length endpoint list escaped its exact output profile");
    return {};
  }

  types::Result<void> sealed_aggregate() {
    const auto* value = QV_TRY(relation<execution::vpr::OptionalInteger>(
        "sealed variable-path aggregate omitted its nullable integer relation"));
    execution::Row out = make_row();
    out.insert(outputs()[0].column,
               value->value ? integer(*value->value) : in_.values->make(ResultValue(types::ScalarValue::null())));
    in_.rows->push_back(std::move(out));
    return {};
  }

  types::Result<void> sealed_nodes() {
    const auto* nodes =
        QV_TRY(relation<execution::vpr::NodeSlots>("sealed variable-path node projection omitted its final relation"));
    QV_CHECK(within_budget(nodes->nodes.size(), "sealed variable-path node relation exceeds the result row budget"));
    for (std::uint32_t n : nodes->nodes) {
      QV_CHECK(check_node(n));
      execution::Row out = make_row();
      out.insert(outputs()[0].column, BindingValue::node(n));
      in_.rows->push_back(std::move(out));
    }
    return {};
  }

  types::Result<void> sealed_booleans() {
    const auto* pairs = QV_TRY(
        relation<execution::vpr::PairEqualities>("independent path equality omitted its sealed boolean relation"));
    QV_CHECK(within_budget(pairs->values.size(), "independent path equality exceeds the result row budget"));
    // The paths of a pair have different relationships, so they never are
    // equal, and every order of the pairs is the host's.
    if (std::find(pairs->values.begin(), pairs->values.end(), true) != pairs->values.end()) {
      return types::fail(ErrorCode::CorruptStorage, "resident variable path found two different paths equal");
    }
    for (const bool value : pairs->values) {
      execution::Row out = make_row();
      out.insert(outputs()[0].column, in_.values->make(ResultValue(types::ScalarValue::boolean(value))));
      in_.rows->push_back(std::move(out));
    }
    return {};
  }

  types::Result<void> mixed_values() {
    const auto* mixed = QV_TRY(
        relation<execution::vpr::MixedTypeValues>("sealed mixed-type path projection omitted its final relation"));
    QV_CHECK(within_budget(mixed->values.size(), "sealed mixed-type path relation exceeds the result row budget"));
    const auto& rows = in_.result->rows;
    // The result check proved the list from the rows: the entity kinds name
    // the one path row.
    for (const auto& v : mixed->values) {
      execution::Row out = make_row();
      BindingValue binding;
      const auto* path = v.publication_index < rows.size() && rows[v.publication_index].path
                             ? &*rows[v.publication_index].path
                             : nullptr;
      if (v.kind_code == 1 || v.kind_code == 2 || v.kind_code == 4) {
        if (!path) {
          return types::fail(ErrorCode::CorruptStorage, "sealed mixed-type path value names a foreign publication");
        }
        if (v.kind_code == 1 && path->nodes.empty()) {
          return types::fail(ErrorCode::CorruptStorage, "sealed mixed-type node value omitted its path start");
        }
        if (v.kind_code == 2 && path->relationships.empty()) {
          return types::fail(ErrorCode::CorruptStorage,
                             "sealed mixed-type relationship value omitted its one-hop edge");
        }
        binding = v.kind_code == 1   ? BindingValue::node(path->nodes.front())
                  : v.kind_code == 2 ? BindingValue::relationship(path->relationships.front())
                                     : BindingValue::path(path->nodes, path->relationships);
      } else if (v.kind_code < in_.compiled->mixed_constants.size()) {  // any other kind: null
        binding = in_.values->make(in_.compiled->mixed_constants[v.kind_code]);
      }
      out.insert(outputs()[0].column, std::move(binding));
      in_.rows->push_back(std::move(out));
    }
    return {};
  }

  types::Result<void> grouped_node_lists() {
    auto* grouped = QV_TRY(
        relation<execution::vpr::NodeLengthGroups>("sealed grouped path-length projection omitted its final relation"));
    auto& groups = grouped->groups;
    QV_CHECK(within_budget(groups.size(), "grouped path-length relation exceeds the result row budget"));
    if (in_.compiled->groups_descending) std::reverse(groups.begin(), groups.end());
    if (in_.compiled->limit && groups.size() > *in_.compiled->limit) groups.resize(*in_.compiled->limit);
    for (auto& group : groups) {
      QV_CHECK(types::check_execution(*in_.execution));
      // collect() lists the paths in the host's row order. The groups hold
      // exactly the rows' paths (the result check recomputes them), which
      // were checked against the graph above.
      std::vector<Publication> paths;
      paths.reserve(group.paths.size());
      for (auto& path : group.paths) paths.push_back(Publication{std::move(path), 0, 0, std::nullopt});
      order_as_host(paths, *in_.view);
      BindingValue::List lists;
      lists.reserve(paths.size());
      for (const Publication& path : paths) {
        BindingValue::List nodes;
        for (std::uint32_t n : path.path->nodes) nodes.push_back(BindingValue::node(n));
        lists.push_back(BindingValue(std::move(nodes)));
      }
      execution::Row out = make_row();
      for (const auto& o : outputs()) {
        if (o.kind == Kind::GroupedNodeLists) {
          out.insert(o.column, BindingValue(lists));
        } else {
          out.insert(o.column, integer(static_cast<std::int64_t>(group.length)));
        }
      }
      in_.rows->push_back(std::move(out));
    }
    return {};
  }

  types::Result<void> average_lengths() {
    const auto* averaged = QV_TRY(
        relation<execution::vpr::EndNodeAverages>("sealed grouped terminal-node average omitted its final relation"));
    QV_CHECK(within_budget(averaged->groups.size(), "grouped terminal-node average exceeds the result row budget"));
    // The host's groups come in the order of their keys, which for a node is
    // its id; the backend's in slot order.
    std::vector<std::pair<std::uint64_t, const execution::vpr::EndNodeAverageGroup*>> by_id;
    for (const auto& group : averaged->groups) {
      // An average of path lengths is always finite.
      if (!std::isfinite(group.average)) {
        return types::fail(ErrorCode::CorruptStorage, "grouped terminal-node average is non-finite");
      }
      const auto node = in_.view->node_dense(group.end_node);
      if (!node) {
        return types::fail(ErrorCode::CorruptStorage,
                           "resident variable path selected a node outside the statement's graph");
      }
      by_id.emplace_back(node->id().value, &group);
    }
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, group] : by_id) {
      execution::Row out = make_row();
      for (const auto& o : outputs()) {
        if (o.kind == Kind::GroupEndNode) {
          out.insert(o.column, BindingValue::node(group->end_node));
        } else {
          out.insert(o.column, in_.values->make(ResultValue(types::ScalarValue::float_(group->average))));
        }
      }
      in_.rows->push_back(std::move(out));
    }
    return {};
  }

  types::Result<void> bound_path_count() {
    const auto* count =
        QV_TRY(relation<execution::vpr::Count>("bound-relationship path count omitted its sealed backend relation"));
    // The count travels as the bit pattern of a signed integer.
    if (count->value > static_cast<std::uint64_t>(INT64_MAX)) {
      return types::fail(ErrorCode::CorruptStorage, "sealed bound-relationship path count exceeds INTEGER");
    }
    execution::Row out = make_row();
    out.insert(outputs()[0].column, integer(static_cast<std::int64_t>(count->value)));
    in_.rows->push_back(std::move(out));
    return {};
  }

  types::Result<void> minimum_lengths() {
    // The result check proved the backend's relation from these rows.
    const auto* minimums = QV_TRY(relation<execution::vpr::MinimumLengthEndpointGroups>(
        "sealed minimum path-length endpoint list omitted its final relation"));
    QV_CHECK(within_budget(minimums->groups.size(), "minimum path-length endpoint list exceeds the result row budget"));
    // Every endpoint the relation names must be live and, where proven,
    // hold its key as a text. The rows themselves come from the pairs: the
    // relation keeps one start per length, too little for the host's groups.
    const auto key_of = [&](Kind kind) {
      const auto it =
          std::find_if(outputs().begin(), outputs().end(), [kind](const auto& o) { return o.kind == kind; });
      return it == outputs().end() ? std::optional<types::PropertyId>() : std::optional(it->property);
    };
    const auto start_key = key_of(Kind::GroupStartProperty), end_key = key_of(Kind::GroupEndPropertyList);
    const bool proven = in_.compiled->endpoint_keys_are_texts;
    for (const auto& group : minimums->groups) {
      QV_CHECK(minimum_endpoint_key(*in_.view, group.start_node, start_key, true, proven));
      for (const std::uint32_t end : group.end_nodes) {
        QV_CHECK(minimum_endpoint_key(*in_.view, end, end_key, false, proven));
      }
    }
    QV_CHECK(minimum_length_rows(in_.result->rows, outputs(), in_.compiled->end_node_groups_first, proven, *in_.view,
                                 *in_.maker, *in_.values, *in_.rows));
    return {};
  }

  // One row, whatever the order of the paths; the LIMIT applies to it.
  types::Result<void> count() {
    const auto& rows = in_.result->rows;
    const auto& request = in_.compiled->request;
    const auto& output = outputs()[0];
    // Counted inside the program: the result check tied the count to the
    // parents and the receipts, and the program checked every path.
    if (const auto* counted = std::get_if<execution::vpr::PublicationCount>(&in_.result->final_relation)) {
      if (output.kind != Kind::CountRows || !rows.empty() || counted->paths > static_cast<std::uint64_t>(INT64_MAX) ||
          counted->null_rows > static_cast<std::uint64_t>(INT64_MAX) - counted->paths) {
        return types::fail(ErrorCode::CorruptStorage, "resident path count is not a count of its rows");
      }
      if (!in_.compiled->limit || *in_.compiled->limit > 0) {
        execution::Row out = make_row();
        out.insert(output.column, integer(static_cast<std::int64_t>(counted->paths + counted->null_rows)));
        in_.rows->push_back(std::move(out));
      }
      return {};
    }
    if (output.kind == Kind::CountRows) {
      const bool every_hop_required = std::all_of(request.segments.begin(), request.segments.end(),
                                                  [](const auto& segment) { return segment.minimum_hops >= 1; });
      for (const Publication& row : rows) {
        QV_CHECK(types::check_execution(*in_.execution));
        if (!row.path) {
          if (request.optional) continue;  // the unmatched row of an OPTIONAL MATCH counts
          return types::fail(ErrorCode::CorruptStorage, "mandatory resident path count published a null path");
        }
        if (every_hop_required && row.path->relationships.empty()) {
          return types::fail(ErrorCode::CorruptStorage,
                             "unbounded Match9 relationship count published an empty relationship list");
        }
      }
    }
    std::uint64_t count = rows.size();
    if (output.kind == Kind::CountDistinctNodes) {
      std::vector<std::uint32_t> nodes;
      nodes.reserve(rows.size());
      for (const Publication& row : rows) {
        if (const auto n = node_at(row, output.position)) nodes.push_back(*n);
      }
      std::sort(nodes.begin(), nodes.end());
      count = static_cast<std::uint64_t>(std::unique(nodes.begin(), nodes.end()) - nodes.begin());
    }
    if (!in_.compiled->limit || *in_.compiled->limit > 0) {
      execution::Row out = make_row();
      out.insert(output.column, integer(static_cast<std::int64_t>(count)));
      in_.rows->push_back(std::move(out));
    }
    return {};
  }

  const SealedVariablePathPublication& in_;
};

}  // namespace

types::Result<bool> publish_sealed_variable_path(const SealedVariablePathPublication& in) {
  return SealedRelationRows(in).run();
}

namespace {

// One run of a compiled variable-path plan, in named steps: compile against a
// pinned backend, run there, check what it published against the statement's
// graph, keep the host's row set, then turn the backend's relation or the
// paths into rows. A step answering false has noted why it declined.
class VariablePathRun {
 public:
  VariablePathRun(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink)
      : plan_(plan), in_(in), sink_(sink) {}

  Attempt run() {
    // The host checks the statement's row budget after every operator, so
    // under a budget below the largest it can fail there where the
    // program's filters keep within it: the plan then runs only when no
    // host operator can hold more rows than that budget. The device's own
    // bound (its scratch) only sizes what it holds, in execute().
    const std::uint64_t statement = in_.statement_row_budget;
    const bool bounded = statement < kLargeRowBudget;
    if (bounded && in_.graph->node_rows() > statement) return decline(DeclineReason::Budget);
    if (!in_.backend->supports_native_variable_path()) return decline(DeclineReason::BackendLacksCapability);
    if (!QV_TRY(compile())) return std::optional<ResidentReadOutput>();
    if (bounded && host_trails() > statement) return decline(DeclineReason::Budget);
    if (!QV_TRY(execute())) return std::optional<ResidentReadOutput>();
    QV_CHECK(check_entities());
    QV_CHECK(keep_host_rows());
    maker_.emplace(base_, compiled_->outputs.size());
    if (!QV_TRY(make_relation_rows())) return std::optional<ResidentReadOutput>();
    auto& rows = validated_->rows;
    if (rows.size() > in_.statement_row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
    }
    QV_CHECK(make_path_rows());
    std::vector<std::string> names;
    names.reserve(compiled_->outputs.size());
    for (const auto& o : compiled_->outputs) names.push_back(o.name());
    return std::optional<ResidentReadOutput>(
        QV_TRY(publish_resident_rows(plan_, in_, sink_, *view_, out_rows_, names, ResidentFamily::VariablePath)));
  }

 private:
  static bool declined(DeclineReason reason = DeclineReason::NotThisShape) {
    note_decline(reason);
    return false;
  }

  // Every trail the host can walk: the node rows, then per hop length h at
  // most 2E * degree^(h - 1) walks.
  std::uint64_t host_trails() const {
    const graph::GraphStore& g = *in_.graph;
    const std::uint64_t degree = longest_trail() > 1 ? g.adjacency().largest_degree(g.node_rows()) : 0;
    return trails(g.node_rows(), types::sat_mul(g.edge_rows(), 2), degree, in_.statement_row_budget);
  }

  // Whether a device's scratch holds `held` trails. A count publishes one
  // row, so its trails are bounded by the program's own scratch (a few
  // hundred bytes a trail), not by the device's row budget, which prices
  // each row as one the host makes from the device's: a count of six
  // million trails needs under 2 GB, not 33. Every other projection
  // publishes its trails as rows and stays within that budget. The request
  // is sized to `held` for the check (the sizing after it sets both bounds
  // again).
  types::Result<bool> device_holds(execution::ResidentVariablePathRequest& request, std::uint64_t held) const {
    if (!std::holds_alternative<execution::vp::CountPublications>(request.final_projection))
      return held <= in_.row_budget;
    if (held > kFrontierLimit) return false;
    request.maximum_frontier_paths = std::max<std::uint64_t>(held, 1);
    request.maximum_output_rows = held;
    auto bytes = request.scratch_bytes();
    if (!bytes) {
      if (leaves_to_host(bytes.error())) return false;
      return std::unexpected(std::move(bytes).error());
    }
    return *bytes <= pinned_->available_query_scratch_bytes();
  }

  // Every trail the program holds: from S start rows, per hop length h at
  // most S * degree^h.
  std::uint64_t held_trails() const {
    const auto& r = compiled_->request;
    const graph::GraphStore& g = *in_.graph;
    std::uint64_t starts = g.node_rows();
    if (const auto* rows = std::get_if<execution::ResidentVariablePathRows>(&r.input)) {
      starts = rows->rows.size();
    } else if (const auto* scan = std::get_if<execution::ResidentVariablePathVisibleNodeScan>(&r.input)) {
      for (const types::LabelId label : scan->labels)
        starts = std::min(starts, g.label_node_count(label, types::LayerMask{r.layers}));
    }
    // Each hop branches at most by the largest degree in its direction.
    std::uint64_t degree = 0;
    if (longest_trail() > 0) {
      const auto degrees = g.adjacency().largest_degrees(g.node_rows());
      for (const auto& s : r.segments) {
        degree = std::max(degree, s.direction == execution::ResidentDirection::Outgoing   ? degrees.outgoing
                                  : s.direction == execution::ResidentDirection::Incoming ? degrees.incoming
                                                                                          : degrees.both);
      }
    }
    return trails(starts, types::sat_mul(starts, degree), degree, kLargeRowBudget);
  }

  std::uint64_t longest_trail() const {
    const std::uint64_t edges = in_.graph->edge_rows();
    std::uint64_t longest = 0;
    for (const auto& s : compiled_->request.segments) {
      const std::uint64_t max = s.maximum_hops ? std::min<std::uint64_t>(*s.maximum_hops, edges) : edges;
      longest = std::min(edges, types::sat_add(longest, max));
    }
    return longest;
  }

  // `first` rows, then `walks` trails of one hop, each longer hop at most
  // `degree` times as many, up to the request's longest trail; each
  // independent scan and bound terminal a factor of the node rows, an
  // OPTIONAL match `first` again. Saturating; the count stops once past
  // `stop`.
  std::uint64_t trails(std::uint64_t first, std::uint64_t walks, std::uint64_t degree, std::uint64_t stop) const {
    const auto& r = compiled_->request;
    const std::uint64_t nodes = in_.graph->node_rows(), longest = longest_trail();
    if (longest <= 1) degree = 0;
    std::uint64_t rows = first;
    if (longest > 0 && degree <= 1) {
      // Walks no longer grow: a chain's hops add the same count each.
      rows = types::sat_add(rows, types::sat_mul(walks, degree == 0 ? 1 : longest));
    } else {
      for (std::uint64_t h = 1; h <= longest && rows <= stop; ++h) {
        if (h > 1) walks = types::sat_mul(walks, degree);
        rows = types::sat_add(rows, walks);
        if (walks == 0) break;
      }
    }
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < r.multiplicity_scans.size() + (r.bound_terminal_scan ? 1 : 0); ++k)
      factor = types::sat_mul(factor, nodes);
    rows = types::sat_mul(rows, factor);
    if (r.optional) rows = types::sat_add(rows, first);
    return rows;
  }

  // The pinned backend runs the request only at the statement's generation.
  types::Result<void> owns_generation() const {
    if (pinned_ && !(pinned_->supports_native_variable_path() && owns_snapshot(*pinned_, in_))) {
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "pinned backend does not own the requested native variable-path generation");
    }
    return {};
  }

  // Pinned when the compiler first needs the backend, or once the plan is
  // compiled: plans of other families never pin.
  const execution::ExecutionBackend* pin() {
    if (!pinned_ && !pin_error_) {
      auto made = in_.backend->pin_project(in_.project);
      if (made) {
        pinned_ = std::move(*made);
      } else {
        pin_error_ = std::move(made).error();
      }
    }
    return pinned_ && pinned_->supports_native_variable_path() && owns_snapshot(*pinned_, in_) ? pinned_.get()
                                                                                               : nullptr;
  }

  types::Result<bool> compile() {
    VariablePathCompileInputs inputs;
    inputs.project = in_.project;
    inputs.expected_bookmark = in_.expected_bookmark;
    inputs.catalog = in_.names;
    inputs.graph = in_.graph;
    inputs.indexes = in_.index_catalog;
    inputs.parameters = in_.parameters;
    inputs.capacity = std::min(in_.row_budget, kFrontierLimit);
    inputs.backend = [this] { return pin(); };
    inputs.cancel = &in_.execution->cancellation;
    auto compiled = compile_variable_path(plan_, inputs);
    if (!compiled && leaves_to_host(compiled.error())) return declined(DeclineReason::HostAnswerDiffers);
    compiled_ = QV_TRY(std::move(compiled));
    if (!compiled_) return declined();
    count_inside_program(*compiled_);
    QV_CHECK(types::check_execution(*in_.execution));
    if (!pin()) {
      if (pin_error_ && pin_error_->code() != ErrorCode::GpuAdmissionFailure) {
        return std::unexpected(std::move(*pin_error_));
      }
      // A backend pinned at another generation refuses the request; the
      // host answers it.
      auto owned = owns_generation();
      if (!owned && leaves_to_host(owned.error())) return declined(DeclineReason::NotTheSnapshot);
      QV_CHECK(std::move(owned));
      return declined();
    }
    return true;
  }

  types::Result<bool> execute() {
    auto& request = compiled_->request;
    // Sized for the trails its start rows can make. A device whose rows
    // cannot hold them all declines before it runs; unbounded (the CPU
    // backend's), a bound past the frontier's limit still runs at the
    // largest size the backend admits. A run that overflows its size leaves
    // the statement to the host.
    const std::uint64_t held = held_trails();
    const bool counted = std::holds_alternative<execution::vp::CountPublications>(request.final_projection);
    if (in_.row_budget < kLargeRowBudget && !QV_TRY(device_holds(request, held)))
      return declined(DeclineReason::Budget);
    if (!QV_TRY(size_variable_path_to_backend(request, counted ? held : std::min(in_.row_budget, held), *pinned_))) {
      return declined(DeclineReason::Budget);
    }
    QV_CHECK(types::check_execution(*in_.execution));
    auto ran = pinned_->execute_variable_path(request, in_.execution->cancellation);
    // Scratch the governor refused for now (a pass of the run found no room
    // beside the graph): the shape is carried, the memory is not.
    if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure && ran.error().retry_after_ms())
      return declined(DeclineReason::Budget);
    if (!ran && ran.error().code() == ErrorCode::ResultBudgetExceeded) return declined(DeclineReason::Budget);
    if (!ran && leaves_to_host(ran.error())) return declined(DeclineReason::HostAnswerDiffers);
    validated_.emplace(QV_TRY(execution::ResidentVariablePathResult::validate_for_publication(
        QV_TRY(std::move(ran)), request, pinned_->kind())));
    QV_CHECK(types::check_execution(*in_.execution));
    view_.emplace(*in_.graph);
    return true;
  }

  types::Result<void> check_live_node(std::uint32_t n) const {
    if (!view_->node_dense(n)) return types::fail(ErrorCode::CorruptStorage, execution::kPathDeletedNode);
    return {};
  }
  types::Result<void> check_node(std::uint32_t n) const {
    QV_CHECK(check_live_node(n));
    if (!plan_.visible_layers.contains(view_->node_dense(n)->layer())) {
      return types::fail(ErrorCode::CorruptStorage, execution::kPathNodeOutsideGraph);
    }
    return {};
  }

  // Every entity a publication names must be live in the statement's graph
  // (its start, its bound terminal, its trail's nodes, then its
  // relationships), and the trail's nodes in the plan's layers.
  // An entity the row before named at the same place was checked already:
  // trails from one parent share their prefixes, which are not read again.
  types::Result<void> check_entities() const {
    const auto& rows = validated_->rows;
    static const std::vector<std::uint32_t> kNone;
    const Publication* before = nullptr;
    const auto seen = [](const std::vector<std::uint32_t>& earlier, std::size_t k, std::uint32_t slot) {
      return k < earlier.size() && earlier[k] == slot;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % 4096 == 0) QV_CHECK(types::check_execution(*in_.execution));
      const Publication& row = rows[i];
      if (!before || before->start != row.start) QV_CHECK(check_live_node(row.start));
      if (row.terminal && !(before && before->terminal == row.terminal)) QV_CHECK(check_live_node(*row.terminal));
      if (row.path) {
        const bool traced = before && before->path;
        const auto& nodes = traced ? before->path->nodes : kNone;
        const auto& relationships = traced ? before->path->relationships : kNone;
        for (std::size_t k = 0; k < row.path->nodes.size(); ++k) {
          if (!seen(nodes, k, row.path->nodes[k])) QV_CHECK(check_node(row.path->nodes[k]));
        }
        for (std::size_t k = 0; k < row.path->relationships.size(); ++k) {
          const std::uint32_t r = row.path->relationships[k];
          if (!seen(relationships, k, r) && !view_->edge_dense(r)) {
            return types::fail(ErrorCode::CorruptStorage, execution::kPathDeletedRelationship);
          }
        }
      }
      before = &row;
    }
    return {};
  }

  types::Result<void> keep_host_rows() {
    auto& rows = validated_->rows;
    const auto& p = *compiled_;
    if (!p.relationship_equalities.empty()) QV_CHECK(keep_equal_relationships(rows, *view_, p.relationship_equalities));
    if (!p.node_equalities.empty()) QV_CHECK(keep_equal_nodes(rows, *view_, p.node_equalities));
    if (p.acyclic) keep_acyclic(rows);
    if (p.per_parent) order_per_parent(rows, *view_, p.endpoint_filter, compiled_->request.optional);
    if (selected()) {
      order_as_host(rows, *view_);
      keep_selected(rows, *view_, p.selector);
    }
    return {};
  }

  bool selected() const { return compiled_->selector.kind != PathSelector::Kind::All; }
  const std::vector<CompiledResidentVariablePathOutput>& outputs() const { return compiled_->outputs; }
  execution::Row make_row() { return maker_->make(); }
  BindingValue integer(std::int64_t v) { return values_.make(ResultValue(types::ScalarValue::integer(v))); }

  // Rows of the backend's sealed relation, or of the paths themselves. A
  // sealed relation larger than the row budget is left to the host, whose
  // own budget error then answers the query: the trails fit the budget when
  // it binds, so the host's rows overflow it first.
  types::Result<bool> make_relation_rows() {
    SealedVariablePathPublication sealed;
    sealed.result = &*validated_;
    sealed.compiled = &*compiled_;
    sealed.view = &*view_;
    sealed.visible_layers = plan_.visible_layers;
    sealed.row_budget = in_.statement_row_budget;
    sealed.execution = in_.execution;
    sealed.maker = &*maker_;
    sealed.values = &values_;
    sealed.rows = &out_rows_;
    auto made = publish_sealed_variable_path(sealed);
    if (!made && leaves_to_host(made.error())) return declined(DeclineReason::Budget);
    if (!QV_TRY(std::move(made))) QV_CHECK(order_paths());
    return true;
  }

  // The paths themselves answer: in the host's order, then limited.
  types::Result<void> order_paths() {
    auto& rows = validated_->rows;
    const auto& p = *compiled_;
    if (const auto* ordered = std::get_if<execution::vp::OrderedOneHopRelationships>(&p.request.final_projection)) {
      QV_CHECK(order_by_relationship_key(rows, validated_->final_relation, ordered->property, *view_));
    } else if (!p.group_keys.empty()) {
      order_as_groups(rows, *view_, p.group_keys);
    } else if (!selected() && !p.per_parent) {
      order_as_host(rows, *view_);
    }
    if (p.limit && rows.size() > *p.limit) rows.resize(*p.limit);
    if (p.limited_rows_return_to_start) {
      std::erase_if(
          rows, [](const Publication& row) { return !row.path || row.path->nodes.front() != row.path->nodes.back(); });
    }
    return {};
  }

  // The node a position names; a segment boundary the result lacks is a
  // broken result, not a missing node.
  static types::Result<std::optional<std::uint32_t>> publication_node(const Publication& row,
                                                                      VariablePathNodePosition p) {
    if (p.code == 1 && !row.terminal) {
      return types::fail(ErrorCode::CorruptStorage, "validated variable path omitted its retained bound terminal");
    }
    if (p.code == 2 && row.path) {
      if (p.step >= row.path->segment_lineage.size()) {
        return types::fail(ErrorCode::CorruptStorage,
                           "validated variable path omitted an intermediate segment boundary");
      }
      if (row.path->segment_lineage[p.step] >= row.path->nodes.size()) {
        return types::fail(ErrorCode::CorruptStorage,
                           "validated variable-path segment boundary exceeds its node trail");
      }
    }
    return node_at(row, p);
  }

  types::Result<BindingValue> path_value(const Publication& row, const CompiledResidentVariablePathOutput& o) {
    const auto* path = row.path ? &*row.path : nullptr;
    switch (o.kind) {
      case Kind::NodeAtPosition:
        if (const auto n = QV_TRY(publication_node(row, o.position))) return BindingValue::node(*n);
        break;
      case Kind::NodePropertyAtPosition:
        if (const auto n = QV_TRY(publication_node(row, o.position))) {
          const auto v = view_->node_dense(*n);
          if (!v)
            return types::fail(ErrorCode::CorruptStorage, "validated variable path selected a deleted projected node");
          if (auto value = v->property(o.property)) {
            return values_.make(QV_TRY(ResultValue::from_property(std::move(*value))));
          }
        }
        break;
      case Kind::WholePath:
        if (path) return BindingValue::path(path->nodes, path->relationships);
        break;
      case Kind::PathNodes:
        if (path) {
          BindingValue::List list;
          for (std::uint32_t n : path->nodes) list.push_back(BindingValue::node(n));
          return BindingValue(std::move(list));
        }
        break;
      case Kind::PathRelationships:
        if (path) {
          BindingValue::List list;
          for (std::uint32_t e : path->relationships) list.push_back(BindingValue::relationship(e));
          return BindingValue(std::move(list));
        }
        break;
      case Kind::LastRelationship:
        if (path && !path->relationships.empty()) return BindingValue::relationship(path->relationships.back());
        break;
      case Kind::PathLength:
        if (path) return integer(static_cast<std::int64_t>(path->relationships.size()));
        break;
      // Made from the backend's relation: the profile check keeps them out.
      case Kind::CountRows:
      case Kind::CountDistinctNodes:
        return types::fail(ErrorCode::Internal,
                           "resident variable-path relationship count reached row-wise publication");
      case Kind::BoundPathCount:
        return types::fail(ErrorCode::Internal, "resident bound-relationship path count reached row-wise publication");
      case Kind::SealedBooleanColumn:
        return types::fail(ErrorCode::Internal, "sealed variable-path final relation reached row-wise publication");
      case Kind::SealedAggregateColumn:
      case Kind::SealedNodeColumn:
      case Kind::MixedTypeValue:
      case Kind::GroupedNodeLists:
      case Kind::GroupPathLength:
      case Kind::GroupEndNode:
      case Kind::AveragePathLength:
      case Kind::GroupStartProperty:
      case Kind::GroupEndPropertyList:
      case Kind::MinimumPathLength:
        return types::fail(ErrorCode::Internal, "sealed variable-path post projection reached row-wise publication");
    }
    return BindingValue();
  }

  types::Result<void> make_path_rows() {
    const auto& rows = validated_->rows;
    out_rows_.reserve(out_rows_.size() + rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r % 4096 == 0) QV_CHECK(types::check_execution(*in_.execution));
      execution::Row out = make_row();
      for (const auto& o : outputs()) out.insert(o.column, QV_TRY(path_value(rows[r], o)));
      out_rows_.push_back(std::move(out));
    }
    return {};
  }

  const PhysicalPlan& plan_;
  const ResidentInputs& in_;
  const execution::ResultSink* sink_;
  std::unique_ptr<execution::ExecutionBackend> pinned_;
  std::optional<types::Error> pin_error_;
  std::optional<CompiledResidentVariablePathPlan> compiled_;
  std::optional<execution::ValidatedResidentVariablePathResult> validated_;
  std::optional<GraphReadView> view_;
  const execution::Row base_;
  std::optional<execution::RowMaker> maker_;
  execution::ValueMaker values_;
  std::vector<execution::Row> out_rows_;
};

}  // namespace

Attempt run_variable_path_plan(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  return VariablePathRun(plan, in, sink).run();
}

}  // namespace qv::cypher::resident
