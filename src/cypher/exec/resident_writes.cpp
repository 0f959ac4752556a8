// Publication of a resident write: the checked claims of a backend become
// the statement's graph mutations through the host's own write primitives,
// so the database commits them as it commits a host write.
#include "cypher/exec/resident_writes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "cypher/exec/temporal_writes.h"
#include "cypher/exec/writes.h"
#include "cypher/resident/create_nodes_compile.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/view/render_view.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

ResultValue result_of_value(const execution::ResidentQuantifierValue& v) {
  using K = execution::ResidentQuantifierValue::Kind;
  switch (v.kind) {
    case K::Null: return ResultValue();
    case K::Boolean: return ResultValue(ScalarValue::boolean(v.boolean));
    case K::Integer: return ResultValue(ScalarValue::integer(v.integer));
    case K::Float: return ResultValue(ScalarValue::float_(v.as_float()));
    case K::String: return ResultValue(ScalarValue::string(std::string_view(v.text)));
    case K::List: {
      ResultValue::List items;
      items.reserve(v.items.size());
      for (const auto& item : v.items) items.push_back(result_of_value(item));
      return ResultValue(std::move(items));
    }
    case K::Map: {
      std::vector<ResultValue::Map::Entry> entries;
      entries.reserve(v.entries.size());
      for (const auto& e : v.entries) entries.emplace_back(e.key, result_of_value(e.value));
      return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
    }
  }
  return ResultValue();
}

}  // namespace

Result<ExecutionOutput> statement_output(const Rows& rows, ExecutionState& state, const GraphReadView& view,
                                         const TemporalReadView& temporal, const ExecutionContext& context,
                                         const execution::ResultSink* sink) {
  RenderView render(view);
  ExecutionOutput out;
  out.result = QV_TRY(execution::rows_to_result(rows, state.columns, render, context.expected_bookmark, state.counters,
                                                context.result_batch_rows, sink ? *sink : execution::ResultSink{}));
  out.graph_mutations = std::move(state.graph_mutations);
  out.temporal_mutations = prepared_temporal_mutations(temporal);
  state.file_entity_reads();
  out.dependencies = std::move(state.dependencies);
  return out;
}

Result<Rows> resident_output_rows(std::vector<ResidentOutputColumn>& columns, std::size_t rows, ExecutionState& state) {
  Rows out(rows);
  if (columns.empty()) return out;
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (auto& column : columns) {
    if (column.values.size() != rows) return corrupt("resident write output column has a foreign row count");
    names.push_back(column.name);
  }
  for (std::size_t w = 0; w < rows; ++w) {
    out[w].reserve(columns.size());
    for (auto& column : columns) out[w].insert(column.name, std::move(column.values[w]));
  }
  state.visible = std::set<std::string, std::less<>>(names.begin(), names.end());
  state.columns = std::move(names);
  return out;
}

Result<ExecutionOutput> publish_resident_row_create(const PhysicalPlan& plan, resident::ResidentWriteOutput& write,
                                                    ExecutionContext& context, const execution::ResultSink* sink) {
  const execution::ResidentRowMutationRequest& q = *write.request;
  const execution::ResidentRowCreateProgram& p = q.create.program;
  execution::ResidentRowCreateResult& r = write.create;
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  // The compiled program matches nothing, so the check proved the read set
  // empty; a claimed read would be foreign.
  if (!r.dependencies.empty()) return corrupt("resident row CREATE returned a non-node immutable dependency");

  // Each name is interned once, on its first node (where the host's CREATE
  // declares it), and then read from here.
  std::vector<std::optional<LabelId>> label_ids(p.label_names.size());
  std::vector<std::optional<PropertyId>> property_ids(p.property_names.size());
  // Identities published are checked for repeats: while they ascend (one
  // writing command: origin + work row) as they come, else all of them,
  // sorted, once all are in (a failure publishes nothing, so that check may
  // come last).
  bool ascending = true;
  std::optional<std::uint64_t> last_published;
  std::uint64_t published = 0;
  // Room for every insert up front, as the host's CREATE makes it.
  state.graph_mutations.reserve(state.graph_mutations.size() + r.work_intents.size() + p.label_names.size() +
                                p.property_names.size());
  for (auto& intent : r.work_intents) {
    QV_CHECK(poll_row(published++, context));
    if (intent.relationship)
      return corrupt("resident row CREATE relationship intent has a foreign identity or endpoint");
    const graph::NodeId id(intent.identity);
    if (view->graph().node_row(id)) return corrupt("resident row CREATE node publication reused an identity");
    if (last_published && intent.identity <= *last_published) ascending = false;
    last_published = intent.identity;
    if (intent.command >= r.command_labels.size()) return corrupt("resident row CREATE label name disappeared");
    const auto& names = r.command_labels[intent.command];
    std::vector<LabelId> labels;
    labels.reserve(names.size());
    for (std::uint16_t l : names) {
      if (l >= p.label_names.size()) return corrupt("resident row CREATE label name disappeared");
      if (!label_ids[l]) label_ids[l] = QV_TRY(intern_label(p.label_names[l], state));
      labels.push_back(*label_ids[l]);
    }
    // In written order, as the host's CREATE hands them to the store; the
    // compiled labels are distinct.
    if (intent.first_property > r.property_entries.size() ||
        r.property_entries.size() - intent.first_property < intent.property_count)
      return corrupt("resident row CREATE node property disappeared");
    const auto entries = r.properties_of(intent);
    std::vector<PropertyPair> properties;
    // One more for the creation stamp the insert appends.
    properties.reserve(entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& entry = entries[i];
      if (i > 0 && entries[i - 1].property >= entry.property)
        return corrupt("resident row CREATE node duplicated a property");
      if (entry.property >= p.property_names.size())
        return corrupt("resident row CREATE node property name disappeared");
      // Null values stay, as the host's CREATE keeps them.
      if (!property_ids[entry.property])
        property_ids[entry.property] = QV_TRY(intern_property(p.property_names[entry.property], state));
      properties.emplace_back(*property_ids[entry.property], std::move(entry.value));
    }
    QV_CHECK(validate_node_properties(view->graph(), properties));
    const std::size_t labels_added = labels.size();
    QV_CHECK(apply_mutation(mu::InsertNode{graph::NodeInput{id, q.write_layer, state.write_revision, std::move(labels),
                                                            std::move(properties)}},
                            state));
    if (intent.identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    state.next_node_id = std::max(state.next_node_id, intent.identity + 1);
    state.count(UpdateCounter::NodesCreated);
    state.count(UpdateCounter::LabelsAdded, labels_added);
  }

  if (!ascending) {
    std::vector<std::uint64_t> identities;
    identities.reserve(r.work_intents.size());
    for (const auto& intent : r.work_intents) identities.push_back(intent.identity);
    std::sort(identities.begin(), identities.end());
    if (std::adjacent_find(identities.begin(), identities.end()) != identities.end())
      return corrupt("resident row CREATE node publication reused an identity");
  }

  // The rows the host's CREATE leaves: one per work row, with no columns;
  // a RETURN makes them the created nodes and the checked output columns,
  // in its order.
  std::vector<ResidentOutputColumn> columns;
  const auto items = resident::row_create_columns(plan);
  const auto outputs = static_cast<std::size_t>(std::count(items.begin(), items.end(), std::nullopt));
  if (outputs != p.outputs.size() || r.scalar_columns.size() != p.outputs.size())
    return corrupt("resident row CREATE output column disappeared");
  columns.reserve(items.size());
  std::size_t k = 0;
  for (const auto& node : items) {
    ResidentOutputColumn& column = columns.emplace_back();
    column.values.reserve(r.work_rows.size());
    if (node) {
      // One writing command: work row w created the w-th intent's node.
      column.name = *node;
      if (r.work_intents.size() != r.work_rows.size()) return corrupt("resident row CREATE created node disappeared");
      for (const auto& intent : r.work_intents) {
        auto node = view->node(graph::NodeId(intent.identity));
        if (!node) return corrupt("resident row CREATE created node disappeared");
        column.values.push_back(BindingValue::node(node->dense()));
      }
      continue;
    }
    column.name = p.outputs[k].name;
    if (r.scalar_columns[k].values.size() < r.work_rows.size())
      return corrupt("resident row CREATE output value disappeared");
    for (std::size_t w = 0; w < r.work_rows.size(); ++w)
      column.values.emplace_back(ResultValue(std::move(r.scalar_columns[k].values[w])));
    ++k;
  }
  const Rows rows = QV_TRY(resident_output_rows(columns, r.work_rows.size(), state));
  return statement_output(rows, state, *view, temporal, context, sink);
}

Result<ExecutionOutput> publish_resident_create_nodes(const PhysicalPlan& plan,
                                                      resident::ResidentCreateNodesWrite& write,
                                                      ExecutionContext& context, const execution::ResultSink* sink) {
  const auto& compiled = write.plan;
  if (compiled.requests.empty())
    return types::fail(ErrorCode::Internal, "resident CREATE plan lost its node operations");
  if (write.results.size() != compiled.requests.size() || compiled.written_labels.size() != compiled.requests.size() ||
      compiled.written_properties.size() != compiled.requests.size())
    return corrupt("resident CREATE plan lost its node operations");
  QV_CHECK(poll_row(0, context));
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  {
    // Each identity once, and none the store holds: the first offence is a
    // conflict where the store knows the identity.
    std::vector<std::uint64_t> seen;
    for (const auto& validated : write.results) {
      const std::uint64_t id = validated.result.intent.node_id;
      if (view->graph().node_row(graph::NodeId(id)))
        return types::fail(ErrorCode::TransactionConflict, "validated resident CREATE identity already exists");
      if (std::find(seen.begin(), seen.end(), id) != seen.end())
        return corrupt("validated resident CREATE batch reused one node identity");
      seen.push_back(id);
    }
  }
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  // Each node's property values by index, for the RETURN.
  std::vector<std::vector<const types::ScalarValue*>> values(compiled.requests.size());
  std::vector<std::uint32_t> dense(compiled.requests.size());
  for (std::size_t i = 0; i < compiled.requests.size(); ++i) {
    const auto& request = compiled.requests[i];
    auto& intent = write.results[i].result.intent;
    std::vector<LabelId> labels;
    labels.reserve(compiled.written_labels[i].size());
    for (std::uint16_t l : compiled.written_labels[i]) {
      if (l >= request.label_names.size()) return corrupt("validated resident CREATE label name disappeared");
      labels.push_back(QV_TRY(intern_label(request.label_names[l], state)));
    }
    auto& by_index = values[i];
    by_index.assign(request.property_names.size(), nullptr);
    for (const auto& p : intent.properties) {
      if (p.name >= request.property_names.size())
        return corrupt("validated resident CREATE property name disappeared");
      if (by_index[p.name]) return corrupt("validated resident CREATE intent duplicated a property");
      by_index[p.name] = &p.value;
    }
    // In written order, nulls kept, as the host's CREATE hands them to the
    // store.
    std::vector<PropertyPair> properties;
    properties.reserve(compiled.written_properties[i].size() + 1);
    for (std::uint16_t k : compiled.written_properties[i]) {
      if (k >= by_index.size() || !by_index[k]) return corrupt("validated resident CREATE property name disappeared");
      const PropertyId id = QV_TRY(intern_property(request.property_names[k], state));
      properties.emplace_back(id, *by_index[k]);
    }
    QV_CHECK(validate_node_properties(view->graph(), properties));
    const std::size_t labels_added = labels.size();
    const graph::NodeId id(intent.node_id);
    QV_CHECK(apply_mutation(mu::InsertNode{graph::NodeInput{id, static_cast<Layer>(intent.layer), state.write_revision,
                                                            std::move(labels), std::move(properties)}},
                            state));
    auto node = view->node(id);
    if (!node) return types::fail(ErrorCode::Internal, "resident CREATE overlay lost its inserted node");
    dense[i] = node->dense();
    if (intent.node_id == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    state.next_node_id = std::max(state.next_node_id, intent.node_id + 1);
    state.count(UpdateCounter::NodesCreated);
    state.count(UpdateCounter::LabelsAdded, labels_added);
  }
  if (state.next_node_id != compiled.next_node_id)
    return corrupt("resident CREATE stable-ID cursor differs from its compiled batch");

  std::vector<ResidentOutputColumn> columns;
  columns.reserve(compiled.output_columns.size());
  for (const auto& [name, binding] : compiled.output_columns) {
    ResidentOutputColumn& column = columns.emplace_back();
    column.name = name;
    if (binding.request >= dense.size())
      return corrupt(binding.kind == resident::ResidentCreateOverlayBinding::Kind::Node
                         ? "resident CREATE overlay output names an absent node intent"
                         : "resident CREATE overlay property names an absent node intent");
    if (binding.kind == resident::ResidentCreateOverlayBinding::Kind::Node) {
      column.values.push_back(BindingValue::node(dense[binding.request]));
      continue;
    }
    const auto& by_index = values[binding.request];
    const types::ScalarValue* v =
        binding.present && binding.property < by_index.size() ? by_index[binding.property] : nullptr;
    column.values.emplace_back(QV_TRY(ResultValue::from_property(v ? *v : types::ScalarValue::null())));
  }
  const Rows rows = QV_TRY(resident_output_rows(columns, 1, state));
  return statement_output(rows, state, *view, temporal, context, sink);
}

Result<ExecutionOutput> publish_resident_node_mutation(const PhysicalPlan& plan, resident::ResidentWriteOutput& write,
                                                       ExecutionContext& context, const execution::ResultSink* sink) {
  using Op = execution::node_mutation::ResidentMutationOperation::Kind;
  const execution::node_mutation::ResidentMutationProgram& p = *write.mutation;
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  // The nodes the MATCH yields are the statement's reads, as the host's
  // MATCH files them.
  const std::uint64_t revision = view->graph().revision();
  for (std::uint32_t row : write.read) {
    auto node = view->node_dense(row);
    if (!node) return corrupt("resident mutation selected a missing node");
    if (node->revision() > revision) return corrupt("resident mutation selected a node from a future revision");
    state.record_entity(EntityDependency::node(node->id().value), node->revision());
  }

  // Each intent is written as the host's SET or REMOVE writes its item, from
  // the statement's graph as the earlier intents left it; an intent that
  // would change nothing there is a claim the backend could not make.
  constexpr const char* kNoEffect = "validated resident mutation batch exposed a no-op attempt";
  // The host runs each SET or REMOVE clause over every row before the next
  // clause: the intents (row-major) are published clause by clause.
  std::vector<std::size_t> clause_of(p.commands.size(), 0);
  {
    std::size_t command = 0, clause = 0;
    for (const auto& o : plan.operators) {
      std::size_t items = 0;
      if (const auto* set = o.get<op::Set>()) items = set->items.size();
      if (const auto* remove = o.get<op::Remove>()) items = remove->items.size();
      if (!items) continue;
      for (std::size_t i = 0; i < items && command < clause_of.size(); ++i) clause_of[command++] = clause;
      ++clause;
    }
    if (command != clause_of.size()) return corrupt("resident mutation program does not match its clauses");
  }
  auto& intents = write.mutation_result.intents;
  std::stable_sort(intents.begin(), intents.end(),
                   [&](const auto& a, const auto& b) { return clause_of[a.command] < clause_of[b.command]; });
  std::uint64_t index = 0;
  for (auto& intent : intents) {
    QV_CHECK(poll_row(index++, context));
    if (intent.row >= write.selected.size() || intent.command >= p.commands.size() || intent.relationship)
      return corrupt("resident mutation intent does not match its compiled command");
    auto node = view->node_dense(write.selected[intent.row]);
    if (!node || node->id().value != intent.target)
      return corrupt("validated resident mutation target node disappeared");
    const NodeId id = node->id();
    const PropertyMutationTarget target{true, id.value};
    const auto& op = p.commands[intent.command].operation;
    auto& a = intent.action;
    const auto name = [&](std::uint16_t i) -> Result<const std::string*> {
      if (i >= p.property_names.size()) return corrupt("resident mutation intent referenced an absent property name");
      return &p.property_names[i];
    };
    switch (op.kind) {
      case Op::SetProperty: {
        const std::string& key = *QV_TRY(name(a.property_name));
        if (a.value.is_null() && !state.view().property(key)) return corrupt(kNoEffect);
        const PropertyId property = QV_TRY(intern_property(key, state));
        QV_CHECK(view->graph().nodes().properties.validate_value(property, a.value));
        std::optional<ScalarValue> current = QV_TRY(target.property(state, property));
        if (current ? execution::node_mutation::unchanged_property_value(*current, a.value) : a.value.is_null())
          return corrupt(kNoEffect);
        QV_CHECK(apply_mutation(mu::SetNodeProperty{id, property, std::move(a.value), state.write_revision}, state));
        state.count(UpdateCounter::PropertiesSet);
        break;
      }
      case Op::MergeProperties:
      case Op::ReplaceProperties: {
        // The host's map SET: every entry written and counted, in key order,
        // and on replacement a null for every other current property.
        std::vector<PropertyPair> writes;
        writes.reserve(a.entries.size());
        for (auto& entry : a.entries) {
          const std::string& key = *QV_TRY(name(entry.property_name));
          writes.emplace_back(QV_TRY(intern_property(key, state)), std::move(entry.value));
        }
        std::vector<PropertyId> written;
        for (const auto& [property, value] : writes) {
          QV_CHECK(view->graph().nodes().properties.validate_value(property, value));
          written.push_back(property);
        }
        if (op.kind == Op::ReplaceProperties) {
          std::sort(written.begin(), written.end());
          const std::vector<PropertyPair> current = QV_TRY(target.properties(state));
          for (const auto& [property, value] : current)
            if (!std::binary_search(written.begin(), written.end(), property))
              writes.emplace_back(property, ScalarValue::null());
        }
        for (auto& [property, value] : writes) {
          QV_CHECK(apply_mutation(mu::SetNodeProperty{id, property, std::move(value), state.write_revision}, state));
          state.count(UpdateCounter::PropertiesSet);
        }
        break;
      }
      case Op::RemoveProperty: {
        const std::string& key = *QV_TRY(name(a.property_name));
        const auto property = state.view().property(key);
        if (!property) return corrupt("effectful resident property removal lost its canonical token");
        if (!QV_TRY(target.property(state, *property))) return corrupt(kNoEffect);
        QV_CHECK(apply_mutation(mu::SetNodeProperty{id, *property, ScalarValue::null(), state.write_revision}, state));
        state.count(UpdateCounter::PropertiesSet);
        break;
      }
      case Op::AddLabels:
      case Op::RemoveLabels: {
        const bool add = op.kind == Op::AddLabels;
        const auto present = node->labels();
        const auto has = [&](LabelId l) { return std::find(present.begin(), present.end(), l) != present.end(); };
        // The labels the item changes, found as the host finds them; the
        // backend's claim must name exactly those.
        std::vector<LabelId> ids;
        std::vector<std::uint16_t> changed;
        for (std::uint16_t l : op.labels) {
          if (l >= p.label_names.size()) return corrupt("resident mutation intent referenced an absent label name");
          const std::string& label = p.label_names[l];
          const auto known = state.view().label(label);
          if (add ? (known && has(*known)) : !(known && has(*known))) continue;
          if (std::find(changed.begin(), changed.end(), l) != changed.end()) continue;
          changed.push_back(l);
          ids.push_back(known ? *known : QV_TRY(intern_label(label, state)));
        }
        std::vector<std::uint16_t> claimed = a.labels;
        std::sort(claimed.begin(), claimed.end());
        std::sort(changed.begin(), changed.end());
        if (claimed != changed || ids.empty())
          return corrupt(add ? "effectful resident label-add intent has no labels"
                             : "effectful resident label-remove intent has no labels");
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        const std::uint64_t n = ids.size();
        if (add) {
          QV_CHECK(apply_mutation(mu::AddNodeLabels{id, std::move(ids), state.write_revision}, state));
          state.count(UpdateCounter::LabelsAdded, n);
        } else {
          QV_CHECK(apply_mutation(mu::RemoveNodeLabels{id, std::move(ids), state.write_revision}, state));
          state.count(UpdateCounter::LabelsRemoved, n);
        }
        break;
      }
    }
  }

  // The rows the host's SET and REMOVE leave: one per selected row with no
  // columns, or the continuation's checked relation.
  std::vector<ResidentOutputColumn> columns;
  std::size_t row_count = write.selected.size();
  if (p.continuation) {
    using Relation = execution::node_mutation::ResidentMutationRelationColumn;
    using Source = execution::node_mutation::ResidentMutationProjectionSource::Kind;
    if (!write.mutation_result.completion)
      return corrupt("resident mutation continuation omitted its private final relation");
    auto& relation = *write.mutation_result.completion;
    row_count = relation.row_count;
    for (std::size_t k = 0; k < relation.columns.size() && k < p.continuation->outputs.size(); ++k) {
      const Relation& from = relation.columns[k];
      ResidentOutputColumn& column = columns.emplace_back();
      column.name = p.continuation->outputs[k].name;
      column.values.reserve(row_count);
      if (from.kind == Relation::Kind::Entity) {
        for (std::uint32_t slot : from.slots) column.values.push_back(BindingValue::node(slot));
        continue;
      }
      if (from.kind == Relation::Kind::Computed && from.computed > 0) {
        // The segmented program's values, read before the writes.
        if (!p.continuation->segmented_value_program)
          return corrupt("resident mutation computed column has no segmented value program");
        // Rows answer one shared value while the value repeats.
        const execution::ResidentQuantifierValue* last = nullptr;
        BindingValue answer;
        for (const auto& v : from.computed_values) {
          if (!last || !(v == *last)) {
            answer = BindingValue(result_of_value(v));
            last = &v;
          }
          column.values.push_back(answer);
        }
        continue;
      }
      if (from.kind == Relation::Kind::Computed) {
        // The value program returns the one document or text the SET wrote;
        // each row answers it as the host reads it back from the property.
        auto set = p.exact_document_constant_set();
        if (!set) set = p.exact_string_constant_set();
        if (!set) return corrupt("resident mutation computed column has no constant SET");
        ResultValue written = QV_TRY(ResultValue::from_property(set->value));
        const auto expected = execution::quantifier_value_of_item(written);
        const BindingValue answer(std::move(written));
        for (const auto& v : from.computed_values) {
          if (!expected || !(v == *expected))
            return corrupt("resident mutation value program disagrees with the value it wrote");
          column.values.push_back(answer);
        }
        continue;
      }
      for (std::size_t r = 0; r < from.values.size(); ++r) {
        ScalarValue v = !from.validity[r]                               ? ScalarValue::null()
                        : from.source.kind == Source::PropertyIsNotNull ? ScalarValue::boolean(from.values[r] != 0)
                                                                        : ScalarValue::integer(from.values[r]);
        column.values.emplace_back(ResultValue(std::move(v)));
      }
    }
  }
  const Rows rows = QV_TRY(resident_output_rows(columns, row_count, state));
  return statement_output(rows, state, *view, temporal, context, sink);
}

}  // namespace qv::cypher::exec
