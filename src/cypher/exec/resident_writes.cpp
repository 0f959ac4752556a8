// Publication of a resident write: the checked claims of a backend become
// the statement's graph mutations through the host's own write primitives,
// so the database commits them as it commits a host write.
#include "cypher/exec/resident_writes.h"

#include <algorithm>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "cypher/exec/temporal_writes.h"
#include "cypher/exec/writes.h"
#include "cypher/view/render_view.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

}  // namespace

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
  // Identities published, checked for repeats once all are in (a failure
  // publishes nothing, so the check may come last).
  std::vector<std::uint64_t> published;
  published.reserve(r.work_intents.size());
  for (auto& intent : r.work_intents) {
    QV_CHECK(poll_row(published.size(), context));
    if (intent.relationship)
      return corrupt("resident row CREATE relationship intent has a foreign identity or endpoint");
    const graph::NodeId id(intent.identity);
    if (view->graph().node_row(id)) return corrupt("resident row CREATE node publication reused an identity");
    published.push_back(intent.identity);
    std::vector<LabelId> labels;
    labels.reserve(intent.labels.size());
    for (std::uint16_t l : intent.labels) {
      if (l >= p.label_names.size()) return corrupt("resident row CREATE label name disappeared");
      if (!label_ids[l]) label_ids[l] = QV_TRY(intern_label(p.label_names[l], state));
      labels.push_back(*label_ids[l]);
    }
    // In written order, as the host's CREATE hands them to the store; the
    // compiled labels are distinct.
    std::vector<PropertyPair> properties;
    properties.reserve(intent.properties.size());
    for (std::size_t i = 0; i < intent.properties.size(); ++i) {
      auto& entry = intent.properties[i];
      if (i > 0 && intent.properties[i - 1].property >= entry.property)
        return corrupt("resident row CREATE node duplicated a property");
      if (entry.property >= p.property_names.size())
        return corrupt("resident row CREATE node property name disappeared");
      // Null values stay, as the host's CREATE keeps them.
      if (!property_ids[entry.property])
        property_ids[entry.property] = QV_TRY(intern_property(p.property_names[entry.property], state));
      properties.emplace_back(*property_ids[entry.property], std::move(entry.value));
    }
    QV_CHECK(validate_node_properties(view->graph(), properties));
    QV_CHECK(apply_mutation(
        mu::InsertNode{graph::NodeInput{id, q.write_layer, state.write_revision, labels, std::move(properties)}},
        state));
    if (intent.identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    state.next_node_id = std::max(state.next_node_id, intent.identity + 1);
    state.count(UpdateCounter::NodesCreated);
    state.count(UpdateCounter::LabelsAdded, labels.size());
  }

  std::sort(published.begin(), published.end());
  if (std::adjacent_find(published.begin(), published.end()) != published.end())
    return corrupt("resident row CREATE node publication reused an identity");

  // The rows the host's CREATE leaves: one per work row, with no columns.
  const Rows rows(r.work_rows.size());
  RenderView render(*view);
  ExecutionOutput out;
  out.result = QV_TRY(execution::rows_to_result(rows, state.columns, render, context.expected_bookmark, state.counters,
                                                context.result_batch_rows, sink ? *sink : execution::ResultSink{}));
  out.graph_mutations = std::move(state.graph_mutations);
  out.temporal_mutations = prepared_temporal_mutations(temporal);
  state.file_entity_reads();
  out.dependencies = std::move(state.dependencies);
  return out;
}

}  // namespace qv::cypher::exec
