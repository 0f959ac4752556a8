// Publication of a resident write: the checked claims of a backend become
// the statement's graph mutations through the host's own write primitives,
// so the database commits them as it commits a host write.
#include "cypher/exec/resident_writes.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/temporal_writes.h"
#include "cypher/exec/writes.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/create_nodes_compile.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/view/render_view.h"
#include "graph/store/past_last_id.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

}  // namespace

Result<ExecutionOutput> statement_output(const Rows& rows, ExecutionState& state, const GraphReadView& view,
                                         const TemporalReadView& temporal, const ExecutionContext& context,
                                         const execution::ResultSink* sink) {
  // Built in the answer's place (every return gives back `answer`): the
  // record is large, and a one-row statement would pay for a move of it.
  Result<ExecutionOutput> answer(std::in_place);
  ExecutionOutput& out = *answer;
  RenderView render(view);
  auto result = execution::rows_to_result(rows, state.columns, render, context.expected_bookmark, state.counters,
                                          context.result_batch_rows, sink ? *sink : execution::ResultSink{});
  if (!result) {
    answer = std::unexpected(std::move(result.error()));
    return answer;
  }
  out.result = std::move(*result);
  out.graph_mutations = std::move(state.graph_mutations);
  out.temporal_mutations = prepared_temporal_mutations(temporal);
  state.file_entity_reads();
  out.dependencies = std::move(state.dependencies);
  return answer;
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
    // The earlier results are the identities seen so far (no copy of them).
    for (std::size_t i = 0; i < write.results.size(); ++i) {
      const std::uint64_t id = write.results[i].result.intent.node_id;
      const graph::GraphStore& store = view->graph();
      if (!graph::past_last_id(store.nodes(), graph::NodeId(id)) && store.node_row(graph::NodeId(id)))
        return types::fail(ErrorCode::TransactionConflict, "validated resident CREATE identity already exists");
      for (std::size_t j = 0; j < i; ++j)
        if (write.results[j].result.intent.node_id == id)
          return corrupt("validated resident CREATE batch reused one node identity");
    }
  }
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  // Names are looked up in the catalog alone: the family takes no statement
  // with pending writes, so the statement's view declares nothing before
  // this. The ids an earlier run of this write read from the catalog hold
  // while the catalog's state is the same.
  const graph::NameCatalog& catalog = view->graph().catalog();
  const auto& generation = catalog.optimizer_generation();
  auto& interned = write.interned;
  const std::size_t nodes = compiled.requests.size();
  const bool reuse = interned.valid && interned.generation == generation && context.pending_graph_mutations.empty() &&
                     interned.labels.size() == nodes && interned.properties.size() == nodes;
  if (!reuse) {
    interned.valid = false;
    interned.labels.assign(nodes, {});
    interned.properties.assign(nodes, {});
  }
  // A name's id: the one kept for it, else interned as the host interns it
  // (declaring a name the catalog lacks), kept when the catalog holds it.
  const auto name_id = [&](auto& kept, std::size_t w, std::string_view name, auto intern,
                           auto in_catalog) -> decltype(intern(name)) {
    if (reuse) {
      if (w < kept.size() && kept[w]) return *kept[w];
      return intern(name);
    }
    const auto id = QV_TRY(intern(name));
    const auto held = in_catalog(name);
    kept.push_back(held && *held == id ? std::optional(id) : std::nullopt);
    return id;
  };
  const auto label_id = [&](std::string_view n) { return intern_label(n, state); };
  const auto property_id = [&](std::string_view n) { return intern_property(n, state); };
  const auto catalog_label = [&](std::string_view n) { return catalog.label_id(n); };
  const auto catalog_property = [&](std::string_view n) { return catalog.property_id(n); };
  // One node's property values by index, reused from node to node, and each
  // node's dense row: on the stack for the few names and nodes a statement
  // usually writes.
  std::array<const types::ScalarValue*, 16> few_values;
  std::vector<const types::ScalarValue*> many_values;
  std::array<std::uint32_t, 8> few_rows;
  std::vector<std::uint32_t> many_rows;
  if (nodes > few_rows.size()) many_rows.resize(nodes);
  const std::span<std::uint32_t> dense =
      nodes > few_rows.size() ? std::span(many_rows) : std::span(few_rows).first(nodes);
  // Only a node a column returns is read back (the column renders it from
  // the view): only those are laid on the view's overlay, the others
  // recorded as they are, as the row CREATE publication records them. The
  // view's own refusals are covered: the identities were checked above,
  // every name is interned through it and the values are checked below; a
  // revision moving backwards or dense ids running out send every node
  // through the view, for its error.
  std::array<bool, 8> few_viewed{};
  std::vector<bool> many_viewed;
  if (nodes > few_viewed.size()) many_viewed.assign(nodes, false);
  const auto viewed = [&](std::size_t i) { return nodes > few_viewed.size() ? bool(many_viewed[i]) : few_viewed[i]; };
  std::uint64_t last_dense = 0;
  const bool every_node_viewed =
      state.write_revision < view->mutation_revision() ||
      __builtin_add_overflow(view->graph().node_rows(), view->created_nodes(), &last_dense) ||
      __builtin_add_overflow(last_dense, nodes, &last_dense) || last_dense > UINT32_MAX;
  for (std::size_t i = 0; i < nodes; ++i) {
    bool returned = every_node_viewed;
    for (const auto& [name, binding] : compiled.output_columns)
      returned =
          returned || (binding.kind == resident::ResidentCreateOverlayBinding::Kind::Node && binding.request == i);
    if (nodes > few_viewed.size()) {
      many_viewed[i] = returned;
    } else {
      few_viewed[i] = returned;
    }
  }
  StampChecks stamp_checks;
  for (std::size_t i = 0; i < compiled.requests.size(); ++i) {
    const auto& request = compiled.requests[i];
    auto& intent = write.results[i].result.intent;
    std::vector<LabelId> labels;
    labels.reserve(compiled.written_labels[i].size());
    for (std::size_t w = 0; w < compiled.written_labels[i].size(); ++w) {
      const std::uint16_t l = compiled.written_labels[i][w];
      if (l >= request.label_names.size()) return corrupt("validated resident CREATE label name disappeared");
      labels.push_back(QV_TRY(name_id(interned.labels[i], w, request.label_names[l], label_id, catalog_label)));
    }
    const std::size_t names = request.property_names.size();
    if (names > few_values.size()) many_values.assign(names, nullptr);
    const std::span<const types::ScalarValue*> by_index =
        names > few_values.size() ? std::span(many_values) : std::span(few_values).first(names);
    std::fill(by_index.begin(), by_index.end(), nullptr);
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
    for (std::size_t w = 0; w < compiled.written_properties[i].size(); ++w) {
      const std::uint16_t k = compiled.written_properties[i][w];
      if (k >= by_index.size() || !by_index[k]) return corrupt("validated resident CREATE property name disappeared");
      const PropertyId id =
          QV_TRY(name_id(interned.properties[i], w, request.property_names[k], property_id, catalog_property));
      properties.emplace_back(id, *by_index[k]);
    }
    QV_CHECK(validate_node_properties(view->graph(), properties));
    const std::size_t labels_added = labels.size();
    const graph::NodeId id(intent.node_id);
    mu::InsertNode insert{graph::NodeInput{id, static_cast<Layer>(intent.layer), state.write_revision,
                                           std::move(labels), std::move(properties)}};
    if (viewed(i)) {
      QV_CHECK(apply_mutation(std::move(insert), state));
      auto node = view->node(id);
      if (!node) return types::fail(ErrorCode::Internal, "resident CREATE overlay lost its inserted node");
      dense[i] = node->dense();
    } else {
      QV_CHECK(record_unviewed_insert(std::move(insert), state, stamp_checks));
    }
    if (intent.node_id == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    state.next_node_id = std::max(state.next_node_id, intent.node_id + 1);
    state.count(UpdateCounter::NodesCreated);
    state.count(UpdateCounter::LabelsAdded, labels_added);
  }
  if (state.next_node_id != compiled.next_node_id)
    return corrupt("resident CREATE stable-ID cursor differs from its compiled batch");
  if (!reuse) {
    interned.generation = generation;
    interned.valid = true;
  }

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
    // The intent holds each property once (checked above).
    const types::ScalarValue* v = nullptr;
    if (binding.present)
      for (const auto& p : write.results[binding.request].result.intent.properties)
        if (p.name == binding.property) {
          v = &p.value;
          break;
        }
    column.values.emplace_back(QV_TRY(ResultValue::from_property(v ? *v : types::ScalarValue::null())));
  }
  const Rows rows = QV_TRY(resident_output_rows(columns, 1, state));
  return statement_output(rows, state, *view, temporal, context, sink);
}

namespace {

// The stable ids of store rows read in ascending row order, the id column's
// page found once for the rows it holds: a read by row walks the column's
// page map every time.
template <typename Id>
class AscendingRowIds {
 public:
  explicit AscendingRowIds(const graph::PagedVec<Id>& ids) : ids_(&ids) {}

  std::optional<std::uint64_t> at(std::uint64_t row) {
    constexpr std::uint64_t kPage = graph::PagedVec<Id>::kPageCapacity;
    // Steps stay within the page the walk stands on, so a missing page is
    // never stepped over; anything else starts again at the row.
    if (!open_ || row < row_ || row / kPage != row_ / kPage) {
      it_ = ids_->iter_from(row);
      row_ = row;
      open_ = true;
    }
    while (row_ < row && !(it_ == std::default_sentinel)) {
      ++it_;
      ++row_;
    }
    if (row_ != row || it_ == std::default_sentinel) {
      open_ = false;
      const Id* id = ids_->get(row);
      return id ? std::optional<std::uint64_t>(id->value) : std::nullopt;
    }
    return it_->value;
  }

 private:
  const graph::PagedVec<Id>* ids_;
  graph::PagedVecIter<Id> it_;
  std::uint64_t row_ = 0;
  bool open_ = false;
};

// The entity's stable id: its overlay entry's, or its store row's.
template <typename View, typename Id>
std::uint64_t entity_id(const View& entity, AscendingRowIds<Id>& ids) {
  if (entity.overlay() || !entity.graph()) return entity.id().value;
  const auto id = ids.at(entity.dense());
  return id ? *id : entity.id().value;
}

// Files the reads of `rows` (dense rows of nodes, or of relationships), each
// entity at the revision the statement's graph holds, as reads filed one by
// one in this order would leave them. Rows in ascending id order, as a
// label scan yields them, are filed as one sorted batch instead of through
// the pending list and its sort.
template <typename Lookup, typename Id>
Result<void> file_row_reads(std::span<const std::uint32_t> rows, EntityDependency::Kind kind, std::uint64_t revision,
                            ExecutionState& state, Lookup lookup, AscendingRowIds<Id> ids, const char* missing,
                            const char* future) {
  if (rows.empty()) return {};
  std::vector<EntityReads::value_type> batch;
  batch.reserve(rows.size());
  bool ascending = true;
  for (std::uint32_t row : rows) {
    auto entity = lookup(row);
    if (!entity) return corrupt(missing);
    const std::uint64_t held = entity->revision();
    if (held > revision) return corrupt(future);
    const EntityDependency read{kind, entity_id(*entity, ids)};
    if (!batch.empty() && !(batch.back().first < read)) ascending = false;
    batch.emplace_back(read, held);
  }
  if (!ascending) {
    for (const auto& [read, held] : batch) state.record_entity(read, held);
    return {};
  }
  // Reads still pending came first: filed before the batch, which replaces
  // what they say of the same entities.
  state.file_entity_reads();
  state.dependencies.entities.merge(std::move(batch));
  return {};
}

// Applies one SET or REMOVE write to the statement's graph, as
// apply_mutation does.
Result<void> apply_entity_write(GraphMutation mutation, EntityDependency target, ExecutionState& state) {
  QV_CHECK(state.view().apply(mutation));
  state.dependencies.write_targets.insert(target);
  state.graph_mutations.push_back(std::move(mutation));
  return {};
}

}  // namespace

namespace {

// The host runs each SET or REMOVE clause over every row before the next
// clause: the intents (row-major) are published clause by clause, by the
// clause the program gives each command. With several clauses, the
// intents' indexes in clause order, each clause's in row order (a counting
// sort: nothing moved); none where one clause's intents are in order
// already.
Result<std::vector<std::uint32_t>> clause_order(
    const execution::node_mutation::ResidentMutationProgram& p,
    const std::vector<execution::node_mutation::ResidentMutationIntent>& intents) {
  std::vector<std::size_t> clause_of(p.commands.size(), 0);
  for (std::size_t c = 0; c < p.commands.size(); ++c) {
    clause_of[c] = p.commands[c].clause;
    if (c > 0 && clause_of[c] < clause_of[c - 1])
      return corrupt("resident mutation program does not match its clauses");
  }
  const std::size_t clauses = clause_of.empty() ? 0 : clause_of.back() + 1;
  std::vector<std::uint32_t> order;
  if (clauses > 1) {
    if (intents.size() > UINT32_MAX) return corrupt("resident mutation result exceeded its admitted intent bounds");
    std::vector<std::size_t> next(clauses + 1, 0);
    for (const auto& intent : intents) {
      if (intent.command >= clause_of.size())
        return corrupt("resident mutation intent does not match its compiled command");
      ++next[clause_of[intent.command] + 1];
    }
    for (std::size_t c = 1; c <= clauses; ++c) next[c] += next[c - 1];
    order.resize(intents.size());
    for (std::size_t i = 0; i < intents.size(); ++i)
      order[next[clause_of[intents[i].command]]++] = static_cast<std::uint32_t>(i);
  }
  return order;
}

// The continuation's checked relation as the statement's columns.
Result<void> relation_columns(const execution::node_mutation::ResidentMutationProgram& p,
                              execution::node_mutation::ResidentMutationProgramResult& result,
                              std::vector<ResidentOutputColumn>& columns, std::size_t& row_count) {
  using Relation = execution::node_mutation::ResidentMutationRelationColumn;
  using Source = execution::node_mutation::ResidentMutationProjectionSource::Kind;
  if (!result.completion) return corrupt("resident mutation continuation omitted its private final relation");
  auto& relation = *result.completion;
  row_count = relation.row_count;
  for (std::size_t k = 0; k < relation.columns.size() && k < p.continuation->outputs.size(); ++k) {
    const Relation& from = relation.columns[k];
    ResidentOutputColumn& column = columns.emplace_back();
    column.name = p.continuation->outputs[k].name;
    column.values.reserve(row_count);
    if (from.kind == Relation::Kind::Entity) {
      const bool relationship = from.binding.kind == execution::ResidentEntityBinding::Kind::Relationship;
      // A null slot: the optional part missed the row.
      for (std::uint32_t slot : from.slots)
        column.values.push_back(slot == execution::kResidentNullRow ? BindingValue::absent()
                                : relationship                      ? BindingValue::relationship(slot)
                                                                    : BindingValue::node(slot));
      continue;
    }
    if (from.kind == Relation::Kind::RowValue) {
      // A value each row computed after its writes, checked well formed.
      for (const auto& v : from.computed_values)
        column.values.emplace_back(QV_TRY(resident::decode_resident_quantifier_value(v)));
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
          answer = BindingValue(QV_TRY(resident::decode_resident_quantifier_value(v)));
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
      const auto& program = p.continuation->value_program;
      const auto* stage =
          program && program->program.stages.size() == 1 && program->program.stages[0].bindings.size() == 1
              ? &program->program.stages[0].bindings[0].expression
              : nullptr;
      if (!stage || stage->kind != execution::ResidentQuantifierExpression::Kind::Literal || !expected ||
          !(stage->literal == *expected)) {
        // A value the RETURN computes from the document: computed once,
        // so every row holds the one value.
        const BindingValue computed(from.computed_values.empty()
                                        ? ResultValue()
                                        : QV_TRY(resident::decode_resident_quantifier_value(from.computed_values[0])));
        for (const auto& v : from.computed_values) {
          if (!(v == from.computed_values[0]))
            return corrupt("resident mutation value program answered rows differently");
          column.values.push_back(computed);
        }
        continue;
      }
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
  return {};
}

// The dense entity a binding holds on a selected row (kResidentNullRow
// where an optional part missed it): the start column is the selected rows,
// a path's last relationship its final column.
Result<std::uint32_t> mutation_binding_dense(const resident::ResidentWriteOutput& write,
                                             const execution::ResidentEntityBinding& binding, std::uint64_t row) {
  using Node = execution::ResidentNodeBinding::Kind;
  const auto& ran = write.selection;
  const std::vector<std::uint32_t>* column = nullptr;
  if (binding.kind == execution::ResidentEntityBinding::Kind::Relationship) {
    if (binding.hop >= write.hops) return corrupt("resident mutation relationship binding is outside the selected row");
    if (binding.hop + 1u == write.hops) {
      column = &ran.final_relationship_rows;
    } else {
      if (binding.hop >= ran.relationship_rows.size())
        return corrupt("resident mutation omitted an intermediate relationship binding");
      column = &ran.relationship_rows[binding.hop];
    }
  } else if (binding.node.kind == Node::Start) {
    column = &write.selected;
  } else if (binding.node.kind == Node::End) {
    column = &ran.end_rows;
  } else {
    if (binding.node.index >= ran.intermediate_rows.size())
      return corrupt("resident node pipeline omitted an intermediate node binding");
    column = &ran.intermediate_rows[binding.node.index];
  }
  if (row >= column->size()) return corrupt("resident mutation binding is not aligned with its source row");
  return (*column)[row];
}

// The executor's own check of a node-pipeline write, after the request
// records' check and before anything is published: the selected columns
// have the shape the request implies, the continuation returns only
// entities its rows selected, its read set covers the selection and names
// live entities of this generation, and every intent targets the entity
// its command's binding holds on its row, in row-major order.
Result<void> validate_resident_mutation_boundary(const resident::ResidentWriteOutput& write,
                                                 const GraphReadView& view) {
  if (!write.mutation) return corrupt("resident mutation result has no mutation program");
  const auto& p = *write.mutation;
  const auto& result = write.mutation_result;
  const auto selection = std::find_if(result.receipts.begin(), result.receipts.end(),
                                      [&](const auto& r) { return r.obligation == p.selection_obligation; });
  if (selection == result.receipts.end())
    return corrupt("validated resident mutation batch lost its selection receipt");
  const std::uint64_t rows = selection->output_cardinality;

  const auto& ran = write.selection;
  const std::size_t n = write.selected.size();
  const auto all_n = [&](const std::vector<std::vector<std::uint32_t>>& columns) {
    return std::all_of(columns.begin(), columns.end(), [&](const auto& c) { return c.size() == n; });
  };
  const std::size_t inner = write.hops > 0 ? write.hops - 1 : 0;
  const bool paths = write.hops > 0 ? ran.end_rows.size() == n && ran.final_relationship_rows.size() == n
                                    : ran.end_rows.empty() && ran.final_relationship_rows.empty();
  if (!paths || ran.intermediate_rows.size() != inner || !all_n(ran.intermediate_rows) ||
      ran.relationship_rows.size() != inner || !all_n(ran.relationship_rows) || n != rows ||
      n > write.max_selected_rows || !ran.integer_projections.empty() || !ran.property_null_projections.empty() ||
      !ran.value_matrix_left.empty() || !ran.value_matrix_right.empty())
    return corrupt("resident mutation pipeline returned an inconsistent selected-row boundary");

  const auto node_live = [&](std::uint32_t row) { return view.node_dense(row).has_value(); };
  const auto edge_live = [&](std::uint32_t row) { return view.edge_dense(row).has_value(); };
  const std::uint64_t revision = view.graph().revision();
  if (p.continuation) {
    if (!result.completion) return corrupt("resident mutation continuation omitted its final relation");
    const auto& done = *result.completion;
    for (const auto& column : done.columns) {
      if (column.kind != execution::node_mutation::ResidentMutationRelationColumn::Kind::Entity) continue;
      std::vector<std::uint32_t> domain;
      domain.reserve(rows);
      for (std::uint64_t r = 0; r < rows; ++r)
        domain.push_back(QV_TRY(mutation_binding_dense(write, column.binding, r)));
      std::sort(domain.begin(), domain.end());
      const bool relationship = column.binding.kind == execution::ResidentEntityBinding::Kind::Relationship;
      for (std::uint32_t v : column.slots) {
        // A null is returned only for a binding an optional part left null
        // on some selected row, as the host's row holds it.
        if (!std::binary_search(domain.begin(), domain.end(), v))
          return corrupt("resident mutation final entity is outside its selected binding domain");
        if (v != execution::kResidentNullRow && !(relationship ? edge_live(v) : node_live(v)))
          return corrupt("resident mutation final relation contains an invalid dense entity ID");
      }
    }
    std::vector<std::uint32_t> read_nodes;
    for (const auto& entry : done.read_set) {
      const bool relationship = entry.kind == types::EntityKind::Relationship;
      std::optional<std::uint64_t> held;
      if (relationship) {
        if (auto e = view.edge_dense(entry.row)) held = e->revision();
      } else if (auto node = view.node_dense(entry.row)) {
        held = node->revision();
      }
      if (!held)
        return corrupt(relationship ? "resident mutation read set names a missing relationship"
                                    : "resident mutation read set names a missing node");
      if (*held > revision)
        return corrupt(relationship ? "resident mutation read set names a relationship from a future revision"
                                    : "resident mutation read set names a node from a future revision");
      if (!relationship) read_nodes.push_back(entry.row);
    }
    std::sort(read_nodes.begin(), read_nodes.end());
    // Every continuation reads the rows it starts from.
    for (std::uint32_t row : write.selected)
      if (row != execution::kResidentNullRow && !std::binary_search(read_nodes.begin(), read_nodes.end(), row))
        return corrupt("resident mutation read set omitted a selected node");
  }

  // The intents against the (row, command) grid, row-major, one cursor.
  if (rows > std::uint64_t{1} << 32) return corrupt("resident mutation source-row index exceeds u32");
  if (p.commands.size() > 65536) return corrupt("resident mutation command index exceeds u16");
  const auto& intents = result.intents;
  std::size_t next = 0;
  for (std::uint64_t row = 0; row < rows && next < intents.size(); ++row) {
    for (std::size_t c = 0; c < p.commands.size() && next < intents.size(); ++c) {
      const auto& binding = p.commands[c].operation.target;
      const std::uint32_t t = QV_TRY(mutation_binding_dense(write, binding, row));
      const auto& intent = intents[next];
      if (intent.row < row || (intent.row == row && intent.command < c))
        return corrupt("resident mutation effect intent is not aligned in row-major order");
      const bool here = intent.row == row && intent.command == c;
      if (t == execution::kResidentNullRow) {
        if (here) return corrupt("resident mutation emitted an effect for a null selected target");
        continue;
      }
      if (!here) continue;
      if (binding.kind == execution::ResidentEntityBinding::Kind::Relationship) {
        if (!intent.relationship) return corrupt("resident mutation relationship binding produced a node target");
        const auto edge = view.edge_dense(t);
        if (!edge) return corrupt("resident mutation target relationship does not exist");
        if (edge->id().value != intent.target)
          return corrupt("resident mutation target relationship differs from its selected-row binding");
      } else {
        if (intent.relationship) return corrupt("resident mutation node binding produced a relationship target");
        const auto node = view.node_dense(t);
        if (!node) return corrupt("resident mutation target node does not exist");
        if (node->id().value != intent.target)
          return corrupt("resident mutation target node differs from its selected-row binding");
      }
      ++next;
    }
  }
  if (next < intents.size()) return corrupt("resident mutation emitted an intent for a null or absent selected target");
  return {};
}

}  // namespace

Result<ExecutionOutput> publish_resident_node_mutation(const PhysicalPlan& plan, resident::ResidentWriteOutput& write,
                                                       ExecutionContext& context, const execution::ResultSink* sink) {
  using Op = execution::node_mutation::ResidentMutationOperation::Kind;
  // A sink is the read-only streaming entry's, which refuses writes before
  // any plan runs.
  if (sink)
    return types::fail(ErrorCode::Internal, "resident mutation execution cannot enter the read-only streaming API");
  auto view = QV_TRY(transaction_graph_view(context));
  QV_CHECK(validate_resident_mutation_boundary(write, *view));
  if (!write.mutation) return corrupt("validated resident mutation request lost its mutation program");
  const execution::node_mutation::ResidentMutationProgram& p = *write.mutation;
  auto temporal = QV_TRY(transaction_temporal_view(context));
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  // The nodes the MATCH yields are the statement's reads, as the host's
  // MATCH files them.
  const std::uint64_t revision = view->graph().revision();
  QV_CHECK(file_row_reads(
      write.read, EntityDependency::Kind::Node, revision, state,
      [&](std::uint32_t row) { return view->node_dense(row); }, AscendingRowIds(view->graph().nodes().ids),
      "resident mutation selected a missing node", "resident mutation selected a node from a future revision"));
  QV_CHECK(file_row_reads(
      write.read_relationships, EntityDependency::Kind::Relationship, revision, state,
      [&](std::uint32_t row) { return view->edge_dense(row); }, AscendingRowIds(view->graph().edges().ids),
      "resident mutation selected a missing relationship",
      "resident mutation selected a relationship from a future revision"));

  // Each intent is written as the host's SET or REMOVE writes its item, from
  // the statement's graph as the earlier intents left it; an intent that
  // would change nothing there is a claim the backend could not make.
  constexpr const char* kNoEffect = "validated resident mutation batch exposed a no-op attempt";
  auto& intents = write.mutation_result.intents;
  const std::vector<std::uint32_t> order = QV_TRY(clause_order(p, intents));
  // Each name is interned once, on its first write, as the host does.
  std::vector<std::optional<PropertyId>> interned(p.property_names.size());
  // Each label's id once the statement's graph knows it (a label never
  // leaves the catalog), and the label lists an item's intents reuse.
  std::vector<std::optional<LabelId>> label_ids(p.label_names.size());
  std::vector<std::uint16_t> changed, claimed;
  // While the statement's graph holds no node of its own, a node no intent
  // wrote yet is its live store row as it stands: read without searching
  // the overlay, which grows by one entry a written node.
  std::vector<bool> written_rows(view->nodes().empty() ? view->graph().node_rows() : 0, false);
  const auto node_at = [&](std::uint32_t dense) -> std::optional<NodeReadView> {
    if (dense >= written_rows.size() || written_rows[dense]) return view->node_dense(dense);
    if (view->graph().node_is_deleted(dense)) return std::nullopt;
    return NodeReadView(nullptr, &view->graph(), dense);
  };
  AscendingRowIds node_ids(view->graph().nodes().ids);
  for (std::uint64_t index = 0; index < intents.size(); ++index) {
    QV_CHECK(poll_row(index, context));
    auto& intent = intents[order.empty() ? index : order[index]];
    if (intent.command >= p.commands.size())
      return corrupt("resident mutation intent does not match its compiled command");
    if (intent.row >= write.selected.size())
      return corrupt("resident mutation emitted an intent for a null or absent selected target");
    const auto& op = p.commands[intent.command].operation;
    // The checked target: a node, or a relationship, which has no labels.
    const bool on_node = !intent.relationship;
    const bool node_binding = op.target.kind == execution::ResidentEntityBinding::Kind::Node;
    if (on_node != node_binding)
      return corrupt(node_binding ? "resident mutation node binding produced a relationship target"
                                  : "resident mutation relationship binding produced a node target");
    if (!on_node && op.labels_kind()) return corrupt("resident mutation intent does not match its compiled command");
    // A start node is the selected row itself (its id checked against the
    // intent's): found by row, without the lookup by id.
    const bool start = on_node && op.target.node.kind == execution::ResidentNodeBinding::Kind::Start;
    auto node = start ? node_at(write.selected[intent.row]) : decltype(view->node(NodeId(intent.target))){};
    // A start node's intent names the row's own node.
    if (node && entity_id(*node, node_ids) != intent.target)
      return corrupt("resident mutation target node differs from its selected-row binding");
    if (on_node && !node) node = view->node(NodeId(intent.target));
    if (on_node && node && node->dense() < written_rows.size()) written_rows[node->dense()] = true;
    const auto edge =
        on_node ? decltype(view->edge(graph::EdgeId(intent.target))){} : view->edge(graph::EdgeId(intent.target));
    if (on_node && !node) {
      return corrupt("validated resident mutation target node disappeared");
    } else if (!on_node && !edge) {
      return corrupt("validated resident mutation target relationship disappeared");
    }
    // The target's value before this intent: nothing written since the
    // lookups above.
    const auto held = [&](PropertyId key) { return on_node ? node->property(key) : edge->property(key); };
    const NodeId id(intent.target);
    const PropertyMutationTarget target{on_node, intent.target};
    const EntityDependency written_target =
        on_node ? EntityDependency::node(intent.target) : EntityDependency::relationship(intent.target);
    const auto& columns = on_node ? view->graph().nodes().properties : view->graph().edges().properties;
    const auto write_property = [&](PropertyId property, ScalarValue value) -> GraphMutation {
      if (on_node) return mu::SetNodeProperty{id, property, std::move(value), state.write_revision};
      return mu::SetEdgeProperty{graph::EdgeId(intent.target), property, std::move(value), state.write_revision};
    };
    auto& a = intent.action;
    const auto name = [&](std::uint16_t i) -> Result<const std::string*> {
      if (i >= p.property_names.size()) return corrupt("resident mutation intent referenced an absent property name");
      return &p.property_names[i];
    };
    const auto intern = [&](std::uint16_t i) -> Result<PropertyId> {
      const std::string& key = *QV_TRY(name(i));
      if (!interned[i]) interned[i] = QV_TRY(intern_property(key, state));
      return *interned[i];
    };
    switch (op.kind) {
      case Op::SetProperty: {
        const std::string& key = *QV_TRY(name(a.property_name));
        if (a.value.is_null() && !interned[a.property_name] && !state.view().property(key)) return corrupt(kNoEffect);
        const PropertyId property = QV_TRY(intern(a.property_name));
        QV_CHECK(columns.validate_value(property, a.value));
        std::optional<ScalarValue> current = held(property);
        if (current ? execution::node_mutation::unchanged_property_value(*current, a.value) : a.value.is_null())
          return corrupt(kNoEffect);
        QV_CHECK(apply_entity_write(write_property(property, std::move(a.value)), written_target, state));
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
          writes.emplace_back(QV_TRY(intern(entry.property_name)), std::move(entry.value));
        }
        std::vector<PropertyId> written;
        for (const auto& [property, value] : writes) {
          QV_CHECK(columns.validate_value(property, value));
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
          QV_CHECK(apply_entity_write(write_property(property, std::move(value)), written_target, state));
          state.count(UpdateCounter::PropertiesSet);
        }
        break;
      }
      case Op::RemoveProperty: {
        const std::string& key = *QV_TRY(name(a.property_name));
        const auto property = state.view().property(key);
        if (!property) return corrupt("effectful resident property removal lost its canonical token");
        if (!held(*property)) return corrupt(kNoEffect);
        QV_CHECK(apply_entity_write(write_property(*property, ScalarValue::null()), written_target, state));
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
        changed.clear();
        for (std::uint16_t l : op.labels) {
          if (l >= p.label_names.size()) return corrupt("resident mutation intent referenced an absent label name");
          const std::string& label = p.label_names[l];
          if (!label_ids[l]) label_ids[l] = state.view().label(label);
          const auto known = label_ids[l];
          if (add ? (known && has(*known)) : !(known && has(*known))) continue;
          if (std::find(changed.begin(), changed.end(), l) != changed.end()) continue;
          changed.push_back(l);
          if (!known) label_ids[l] = QV_TRY(intern_label(label, state));
          ids.push_back(*label_ids[l]);
        }
        // One label needs no sorted copies to compare.
        bool same = a.labels.size() == changed.size();
        if (same && changed.size() == 1) {
          same = a.labels[0] == changed[0];
        } else if (same) {
          claimed.assign(a.labels.begin(), a.labels.end());
          std::sort(claimed.begin(), claimed.end());
          std::sort(changed.begin(), changed.end());
          same = claimed == changed;
        }
        if (!same || ids.empty())
          return corrupt(add ? "effectful resident label-add intent has no labels"
                             : "effectful resident label-remove intent has no labels");
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        const std::uint64_t n = ids.size();
        if (add) {
          QV_CHECK(
              apply_entity_write(mu::AddNodeLabels{id, std::move(ids), state.write_revision}, written_target, state));
          state.count(UpdateCounter::LabelsAdded, n);
        } else {
          QV_CHECK(apply_entity_write(mu::RemoveNodeLabels{id, std::move(ids), state.write_revision}, written_target,
                                      state));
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
    QV_CHECK(relation_columns(p, write.mutation_result, columns, row_count));
  } else if (write.mutation_result.completion) {
    // Rows a write-only program cannot have returned.
    return corrupt("resident mutation final relation has no compiled continuation");
  }
  const Rows rows = QV_TRY(resident_output_rows(columns, row_count, state));
  return statement_output(rows, state, *view, temporal, context, sink);
}

}  // namespace qv::cypher::exec
