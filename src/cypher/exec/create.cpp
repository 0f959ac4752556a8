// CREATE: nodes and relationships of a pattern, per row, with fresh ids; and
// the MERGE property maps fixed once per row.
#include <algorithm>
#include <limits>

#include "cypher/exec/writes.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

namespace mu = graph::mutation;

constexpr std::uint64_t kNoId = std::numeric_limits<std::uint64_t>::max();
// The next candidate from the cursor that neither the store (live or deleted
// rows) nor the statement's view knows. The largest id is never handed out.
template <typename Known>
Result<std::uint64_t> next_free_id(std::uint64_t& cursor, Known known, const char* exhausted) {
  while (true) {
    if (cursor == kNoId) return types::fail(ErrorCode::ResultBudgetExceeded, std::string(exhausted));
    std::uint64_t candidate = cursor++;
    if (!known(candidate)) return candidate;
  }
}

bool is_id_conflict(const types::Error& e, std::string_view message) {
  return e.code() == ErrorCode::TransactionConflict && e.message() == message;
}

// Applies an insert with a fresh id. The cursor skips the store's ids (live
// or deleted rows); an id the view refuses as taken (one the statement
// created, or created and deleted again) moves on to the next free one. The
// cursor only grows within a statement, so that refusal is rare and the
// common insert costs no lookup of the statement's own ids.
template <typename Insert, typename Known>
Result<void> insert_with_fresh_id(Insert insert, std::uint64_t& cursor, Known known, const char* exhausted,
                                  const char* taken, ExecutionState& state) {
  GraphMutation mutation(std::move(insert));
  while (true) {
    std::uint64_t id = QV_TRY(next_free_id(cursor, known, exhausted));
    std::get<Insert>(mutation).input.id = decltype(Insert{}.input.id)(id);
    auto applied = try_apply_mutation(mutation, state);
    if (applied) return {};
    if (!is_id_conflict(applied.error(), taken)) return applied;
  }
}

// The dense index of the entity the view created last: the view numbers a
// created entity after the store's rows, in creation order.
std::uint32_t last_created_dense(std::uint64_t store_rows, std::uint64_t created) {
  return static_cast<std::uint32_t>(store_rows + created - 1);
}

// The stable id of a node the statement sees, by dense index.
std::optional<NodeId> visible_node_id(const GraphReadView& view, std::uint32_t dense) {
  auto n = view.node_dense(dense);
  if (!n) return std::nullopt;
  return n->id();
}

Result<std::uint32_t> create_relationship(const RelationshipPattern& pattern, std::uint32_t previous,
                                          std::uint32_t next, Row& row, ExecutionState& state,
                                          const ExecutionContext& context, InternedNames& names, StampChecks& stamps) {
  if (pattern.variable_length) return types::fail(ErrorCode::QueryType, "CREATE relationship length must be one");
  if (pattern.types.size() != 1) {
    return types::fail(ErrorCode::QueryType, "CREATE relationship requires exactly one type");
  }
  if (!names.labels_ready) {
    names.type = QV_TRY(intern_relationship_type(pattern.types.front(), state));
    names.labels_ready = true;
  }
  const RelationshipTypeId type = names.type;
  std::vector<PropertyPair> properties = QV_TRY(evaluate_properties(pattern.properties, row, state, context, &names));
  QV_CHECK(validate_edge_properties(state.view().graph(), properties));

  bool incoming = pattern.direction == Direction::Incoming;
  std::uint32_t source_dense = incoming ? next : previous;
  std::uint32_t target_dense = incoming ? previous : next;
  GraphReadView& view = state.view();
  auto source = visible_node_id(view, source_dense);
  if (!source) return types::fail(ErrorCode::Internal, "created source missing");
  auto target = visible_node_id(view, target_dense);
  if (!target) return types::fail(ErrorCode::Internal, "created target missing");

  mu::InsertEdge insert{graph::EdgeInput{EdgeId(0), *source, *target, type, state.write_layer, state.write_revision,
                                         std::move(properties)}};
  auto known = [&](std::uint64_t candidate) { return view.graph().edge_row(EdgeId(candidate)).has_value(); };
  const std::uint64_t store_nodes = view.graph().node_rows();
  if (state.unread_relationships && source_dense < store_nodes && target_dense < store_nodes) {
    // Both ends are stored nodes nothing in the statement deleted, so the
    // view's checks left are the revision, the id (the cursor only grows,
    // so no id the statement made comes again), the values (checked above;
    // the stamp by the record) and the dense limit, in the view's order.
    if (state.write_revision < view.mutation_revision()) {
      return types::fail(ErrorCode::InvalidData, "mutation revision moves graph state backwards");
    }
    insert.input.id = EdgeId(QV_TRY(next_free_id(state.next_edge_id, known, "relationship ID space exhausted")));
    QV_CHECK(record_unviewed_insert(GraphMutation(std::move(insert)), state, stamps));
    std::uint64_t dense = 0;
    if (__builtin_add_overflow(view.graph().edge_rows(), view.created_edges() + state.unviewed_edges, &dense) ||
        dense > std::numeric_limits<std::uint32_t>::max()) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    }
    ++state.unviewed_edges;
    if (pattern.variable) row.insert(*pattern.variable, BindingValue::relationship(static_cast<std::uint32_t>(dense)));
    state.count(UpdateCounter::RelationshipsCreated);
    return static_cast<std::uint32_t>(dense);
  }
  QV_CHECK(insert_with_fresh_id(std::move(insert), state.next_edge_id, known, "relationship ID space exhausted",
                                "relationship ID already exists", state));
  const std::uint32_t dense = last_created_dense(view.graph().edge_rows(), view.created_edges() + state.unviewed_edges);
  if (pattern.variable) row.insert(*pattern.variable, BindingValue::relationship(dense));
  state.count(UpdateCounter::RelationshipsCreated);
  return dense;
}

// Hidden names begin with a zero byte, which no query can spell.
constexpr std::string_view kMergePrefix("\0merge.", 7);

bool is_merge_binding(std::string_view name) { return name.starts_with(kMergePrefix); }

// The literal for values a syntax-tree literal can carry.
std::optional<LiteralValue> literal_of(const ScalarValue& value) {
  switch (value.kind()) {
    case types::ValueKind::Boolean: return LiteralValue::boolean(value.as_boolean());
    case types::ValueKind::Integer: return LiteralValue::integer(value.as_integer());
    case types::ValueKind::Float: return LiteralValue::real(value.as_float());
    case types::ValueKind::String: return LiteralValue::string(std::string(value.as_string().view()));
    default: return std::nullopt;
  }
}

Result<ScalarValue> merge_value(const MapEntry& entry, const Row& row, ExecutionState& state,
                                const ExecutionContext& context) {
  ResultValue value = QV_TRY(evaluate_with_temporal(entry.value, row, EvalEnv::of(state, context)));
  ScalarValue property = QV_TRY(ResultValue::into_property(std::move(value)));
  if (property.is_null()) {
    return types::fail(ErrorCode::QueryType, "MergeReadOwnWrites: MERGE property `{}` evaluated to null", entry.key);
  }
  return property;
}

}  // namespace

Result<std::vector<PropertyPair>> evaluate_properties(std::span<const MapEntry> entries, const Row& row,
                                                      ExecutionState& state, const ExecutionContext& context,
                                                      InternedNames* names) {
  std::vector<PropertyPair> out;
  // Room for the creation stamp too, which the insert appends: the list is
  // then never moved to a larger block once per created entity.
  out.reserve(entries.size() + 1);
  const bool cached = names && names->keys_ready;
  const EvalEnv env = EvalEnv::of(state, context);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MapEntry& entry = entries[i];
    ResultValue value = QV_TRY(evaluate_with_temporal(entry.value, row, env));
    ScalarValue property = QV_TRY(ResultValue::into_property(std::move(value)));
    // A key is interned where the first row reaches it, so errors come in the
    // order the entries are written.
    const PropertyId id = cached ? names->keys[i] : QV_TRY(intern_property(entry.key, state));
    if (names && !cached) names->keys.push_back(id);
    out.emplace_back(id, std::move(property));
  }
  if (names) names->keys_ready = true;
  return out;
}

Result<std::uint32_t> create_or_reuse_node(const NodePattern& pattern, Row& row, ExecutionState& state,
                                           const ExecutionContext& context, InternedNames* names) {
  if (pattern.variable) {
    if (const BindingValue* bound = row.get(*pattern.variable)) {
      if (const auto* node = bound->as_node()) return node->row;
      return types::fail(ErrorCode::QueryType, "CREATE variable is already bound to a non-node");
    }
  }
  InternedNames local;
  InternedNames& n = names ? *names : local;
  if (!n.labels_ready) {
    n.labels.reserve(pattern.labels.size());
    for (const auto& name : pattern.labels) n.labels.push_back(QV_TRY(intern_label(name, state)));
    // A label written twice is one label on the node, and counts once.
    n.distinct_labels = n.labels.size();
    for (std::size_t i = 1; i < n.labels.size(); ++i) {
      if (std::find(n.labels.begin(), n.labels.begin() + static_cast<std::ptrdiff_t>(i), n.labels[i]) !=
          n.labels.begin() + static_cast<std::ptrdiff_t>(i)) {
        --n.distinct_labels;
      }
    }
    n.labels_ready = true;
  }
  std::vector<PropertyPair> properties = QV_TRY(evaluate_properties(pattern.properties, row, state, context, &n));
  GraphReadView& view = state.view();
  QV_CHECK(validate_node_properties(view.graph(), properties));

  mu::InsertNode insert{
      graph::NodeInput{NodeId(0), state.write_layer, state.write_revision, n.labels, std::move(properties)}};
  auto known = [&](std::uint64_t candidate) { return view.graph().node_row(NodeId(candidate)).has_value(); };
  QV_CHECK(insert_with_fresh_id(std::move(insert), state.next_node_id, known, "node ID space exhausted",
                                "node ID already exists", state));
  const std::uint32_t dense = last_created_dense(view.graph().node_rows(), view.created_nodes());
  if (pattern.variable) row.insert(*pattern.variable, BindingValue::node(dense));
  state.count(UpdateCounter::NodesCreated);
  state.count(UpdateCounter::LabelsAdded, n.distinct_labels);
  return dense;
}

PatternCreator::PatternCreator(const Pattern& pattern, ExecutionState& state, const ExecutionContext& context)
    : pattern_(pattern), state_(state), context_(context), names_(1 + 2 * pattern.steps.size()) {}

void PatternCreator::reserve(std::size_t rows) {
  // Room for every insert up front (declarations are few): a bulk CREATE
  // then never moves its mutation list while it grows. Growth stays
  // geometric, so MERGE's one-row calls do not reserve a little at a time.
  auto& list = state_.graph_mutations;
  const std::size_t per_row = 1 + 2 * pattern_.steps.size();
  const std::size_t needed = rows > (SIZE_MAX - list.size()) / per_row ? SIZE_MAX : list.size() + rows * per_row;
  if (needed > list.capacity() && needed != SIZE_MAX) list.reserve(std::max(needed, 2 * list.capacity()));
}

Result<void> PatternCreator::create(Row& row) {
  const Pattern& pattern = pattern_;
  execution::PathRefs path;
  std::uint32_t previous = QV_TRY(create_or_reuse_node(pattern.start, row, state_, context_, &names_[0]));
  if (pattern.variable) path.nodes.push_back(previous);
  for (std::size_t s = 0; s < pattern.steps.size(); ++s) {
    const auto& step = pattern.steps[s];
    std::uint32_t next = QV_TRY(create_or_reuse_node(step.node, row, state_, context_, &names_[1 + 2 * s]));
    std::uint32_t relationship = QV_TRY(
        create_relationship(step.relationship, previous, next, row, state_, context_, names_[2 + 2 * s], stamps_));
    if (pattern.variable) {
      path.relationships.push_back(relationship);
      path.nodes.push_back(next);
    }
    previous = next;
  }
  if (pattern.variable) row.insert(*pattern.variable, BindingValue(std::move(path)));
  return {};
}

Result<Rows> create_pattern(Rows rows, const Pattern& pattern, ExecutionState& state, const ExecutionContext& context) {
  PatternCreator creator(pattern, state, context);
  creator.reserve(rows.size());
  // The bound nodes' ids are read again here, by now many rows after MATCH
  // read them: start their loads a few rows ahead so the misses overlap.
  std::vector<const std::string*> bound;
  if (pattern.start.variable) bound.push_back(&*pattern.start.variable);
  for (const auto& step : pattern.steps) {
    if (step.node.variable) bound.push_back(&*step.node.variable);
  }
  constexpr std::size_t kAhead = 8;
  const auto& graph = state.view().graph();
  const auto& nodes = graph.nodes();
  auto prefetch = [&](const Row& row) noexcept {
    for (const std::string* name : bound) {
      const BindingValue* b = row.get(*name);
      const auto* node = b ? b->as_node() : nullptr;
      if (!node || node->row >= graph.node_rows()) continue;
      if (const auto* id = nodes.ids.get(node->row)) __builtin_prefetch(id);
      if (const auto words = nodes.deleted.words(); node->row / 64 < words.size()) {
        __builtin_prefetch(&words[node->row / 64]);
      }
    }
  };
  if (!bound.empty()) {
    for (std::size_t j = 0; j < kAhead && j < rows.size(); ++j) prefetch(rows[j]);
  }
  for (std::size_t index = 0; index < rows.size(); ++index) {
    QV_CHECK(poll_row(index, context));
    if (!bound.empty() && index + kAhead < rows.size()) prefetch(rows[index + kAhead]);
    QV_CHECK(creator.create(rows[index]));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// MERGE property maps

Result<void> evaluate_merge_property_entries(std::vector<MapEntry>& entries, Row& row, ExecutionState& state,
                                             const ExecutionContext& context) {
  for (auto& entry : entries) {
    ScalarValue value = QV_TRY(merge_value(entry, row, state, context));
    if (auto literal = literal_of(value)) {
      entry.value = Expression::literal(std::move(*literal));
      continue;
    }
    // The first free hidden slot of this row.
    std::string name;
    for (std::size_t slot = 0;; ++slot) {
      name = std::string(kMergePrefix) + std::to_string(slot);
      if (!row.get(name)) break;
    }
    ResultValue bound = QV_TRY(ResultValue::from_property(std::move(value)));
    row.insert(name, BindingValue(std::move(bound)));
    entry.value = Expression::variable(std::move(name));
  }
  return {};
}

Result<void> evaluate_merge_pattern(Pattern& pattern, Row& row, ExecutionState& state,
                                    const ExecutionContext& context) {
  QV_CHECK(evaluate_merge_property_entries(pattern.start.properties, row, state, context));
  for (auto& step : pattern.steps) {
    QV_CHECK(evaluate_merge_property_entries(step.relationship.properties, row, state, context));
    QV_CHECK(evaluate_merge_property_entries(step.node.properties, row, state, context));
  }
  return {};
}

Result<void> preflight_merge_property_entries(std::vector<MapEntry>& entries,
                                              const std::function<bool(const Expression&)>& context_free,
                                              ExecutionState& state, const ExecutionContext& context) {
  const Row empty;
  for (auto& entry : entries) {
    if (!context_free(entry.value)) continue;
    ScalarValue value = QV_TRY(merge_value(entry, empty, state, context));
    // Values without a literal form are evaluated again per row, to the same value.
    if (auto literal = literal_of(value)) entry.value = Expression::literal(std::move(*literal));
  }
  return {};
}

Row strip_merge_bindings(Row row) {
  bool hidden = false;
  for (const auto& [name, value] : row) hidden = hidden || is_merge_binding(name);
  if (!hidden) return row;
  Row out;
  for (const auto& [name, value] : row) {
    if (!is_merge_binding(name)) out.insert(name, value);
  }
  return out;
}

}  // namespace qv::cypher::exec
