#include "cypher/exec/resident_merge_publish.h"

#include <algorithm>

#include "cypher/exec/query_engine.h"
#include "cypher/exec/resident_delete_publish.h"
#include "cypher/exec/resident_writes.h"
#include "cypher/exec/writes.h"
#include "execution/backend/resident_mutation_program.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;
using execution::ResidentMergeOutcome;
using execution::ResidentMergeRequest;
using execution::ResidentRowBoundMergeBranch;
using execution::ResidentRowCreateValueInput;
using CommandKind = execution::ResidentRowBoundRelationshipCommand::Kind;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

Result<ScalarValue> row_value(const ResidentMergeRequest& q, std::uint64_t row, const ResidentRowCreateValueInput& v) {
  if (v.kind == ResidentRowCreateValueInput::Kind::Literal) return v.literal;
  return execution::resident_row_create_input_value(q.inputs, row, v.input, q.input_keys);
}

class Publisher {
 public:
  Publisher(const ResidentMergeRequest& q, ExecutionState& state, GraphReadView& view, const ExecutionContext& context)
      : q_(q),
        state_(state),
        view_(view),
        context_(context),
        labels_(q.label_names.size()),
        properties_(q.property_names.size()),
        types_(q.relationship_type_names.size()) {}

  Result<void> clause(std::size_t c, std::span<const ResidentMergeOutcome> outcomes, std::uint64_t rows,
                      std::span<const ResidentMergeOutcome> all) {
    const auto& k = q_.commands[c];
    for (std::uint64_t i = 0; i < rows; ++i) {
      QV_CHECK(poll_row(i, context_));
      const ResidentMergeOutcome& o = outcomes[i];
      if (o.absent) continue;  // a MATCH dropped the row
      const bool relationship = k.kind == CommandKind::MergeRelationship;
      if (relationship) {
        const std::uint64_t source = all[k.start * rows + i].identity, target = all[k.end * rows + i].identity;
        if (o.created) {
          QV_CHECK(create_relationship(k.relationship_type, o.identity, source, target));
        } else {
          QV_CHECK(check_relationship(k.relationship_type, o, source, target));
        }
      } else if (o.created) {
        QV_CHECK(create_node(k, i, o.identity));
      } else {
        QV_CHECK(check_node(k, i, o));
      }
      const auto branch = o.created ? ResidentRowBoundMergeBranch::OnCreate : ResidentRowBoundMergeBranch::OnMatch;
      for (const auto& s : q_.property_sets) {
        if (s.trigger != c || s.branch != branch) continue;
        QV_CHECK(set_property(!relationship, o.identity, s.property, QV_TRY(row_value(q_, i, s.source))));
      }
    }
    return {};
  }

 private:
  const ResidentMergeRequest& q_;
  ExecutionState& state_;
  GraphReadView& view_;
  const ExecutionContext& context_;
  std::vector<std::optional<LabelId>> labels_;
  std::vector<std::optional<PropertyId>> properties_;
  std::vector<std::optional<RelationshipTypeId>> types_;

  Result<LabelId> label(std::uint16_t s) {
    if (!labels_[s]) labels_[s] = QV_TRY(intern_label(q_.label_names[s], state_));
    return *labels_[s];
  }
  Result<PropertyId> property(std::uint16_t s) {
    if (!properties_[s]) properties_[s] = QV_TRY(intern_property(q_.property_names[s], state_));
    return *properties_[s];
  }
  // A name the statement knows keeps its id, so the first lookup that finds
  // one serves every later row.
  std::optional<LabelId> known_label(std::uint16_t s) {
    if (!labels_[s]) labels_[s] = view_.label(q_.label_names[s]);
    return labels_[s];
  }
  std::optional<PropertyId> known_property(std::uint16_t s) {
    if (!properties_[s]) properties_[s] = view_.property(q_.property_names[s]);
    return properties_[s];
  }

  // The matched node must be what the clause asks for in the statement's
  // graph: its labels and its keys' values.
  Result<void> check_node(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                          const ResidentMergeOutcome& o) {
    auto node = o.resident_row ? view_.node_dense(*o.resident_row) : view_.node(NodeId(o.identity));
    if (!node || node->id().value != o.identity) return corrupt("resident MERGE matched node disappeared");
    for (std::uint16_t s : k.labels) {
      const auto id = known_label(s);
      if (!id || !node->has_label(*id)) return corrupt("resident MERGE matched a node without its labels");
    }
    for (const auto& key : k.keys) {
      const auto id = known_property(key.property);
      const ScalarValue want = QV_TRY(row_value(q_, row, key.value));
      const auto have = id ? node->property(*id) : std::nullopt;
      if (!have || have->kind() != types::ValueKind::Integer || want.kind() != types::ValueKind::Integer ||
          have->as_integer() != want.as_integer())
        return corrupt("resident MERGE matched a node whose key differs");
    }
    return {};
  }

  Result<void> check_relationship(std::uint16_t type, const ResidentMergeOutcome& o, std::uint64_t source,
                                  std::uint64_t target) {
    auto edge = o.resident_row ? view_.edge_dense(*o.resident_row) : view_.edge(EdgeId(o.identity));
    const auto id = view_.relationship_type(q_.relationship_type_names[type]);
    if (!edge || edge->id().value != o.identity || !id || edge->relationship_type() != *id ||
        edge->source().value != source || edge->target().value != target)
      return corrupt("resident MERGE matched a relationship that is not the clause's");
    return {};
  }

  // As the host's CREATE of the clause's node: labels then keys interned,
  // the keys in written order.
  Result<void> create_node(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                           std::uint64_t identity) {
    const NodeId id(identity);
    if (view_.graph().node_row(id) || view_.node(id)) return corrupt("resident MERGE reused a node identity");
    std::vector<LabelId> labels;
    labels.reserve(k.labels.size());
    for (std::uint16_t s : k.labels) labels.push_back(QV_TRY(label(s)));
    std::vector<PropertyPair> pairs;
    pairs.reserve(k.keys.size());
    for (const auto& key : k.keys) {
      const PropertyId p = QV_TRY(property(key.property));
      pairs.emplace_back(p, QV_TRY(row_value(q_, row, key.value)));
    }
    QV_CHECK(validate_node_properties(view_.graph(), pairs));
    QV_CHECK(apply_mutation(mu::InsertNode{graph::NodeInput{id, q_.write_layer, state_.write_revision,
                                                            std::move(labels), std::move(pairs)}},
                            state_));
    if (identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    state_.next_node_id = std::max(state_.next_node_id, identity + 1);
    state_.count(UpdateCounter::NodesCreated);
    state_.count(UpdateCounter::LabelsAdded, k.labels.size());
    return {};
  }

  Result<void> create_relationship(std::uint16_t type, std::uint64_t identity, std::uint64_t source,
                                   std::uint64_t target) {
    const EdgeId id(identity);
    if (view_.graph().edge_row(id) || view_.edge(id)) return corrupt("resident MERGE reused a relationship identity");
    if (!view_.node(NodeId(source)) || !view_.node(NodeId(target)))
      return corrupt("resident MERGE relationship endpoint disappeared");
    if (!types_[type]) types_[type] = QV_TRY(intern_relationship_type(q_.relationship_type_names[type], state_));
    QV_CHECK(apply_mutation(
        mu::InsertEdge{graph::EdgeInput{
            id, NodeId(source), NodeId(target), *types_[type], q_.write_layer, state_.write_revision, {}}},
        state_));
    if (identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "relationship ID space exhausted");
    state_.next_edge_id = std::max(state_.next_edge_id, identity + 1);
    state_.count(UpdateCounter::RelationshipsCreated);
    return {};
  }

  // As the host's `SET x.p = v`: a null over a name nobody declared and a
  // value written over itself change nothing.
  Result<void> set_property(bool node, std::uint64_t entity, std::uint16_t slot, ScalarValue value) {
    if (value.is_null() && !known_property(slot)) return {};
    const PropertyId p = QV_TRY(property(slot));
    const GraphStore& graph = view_.graph();
    QV_CHECK((node ? graph.nodes().properties : graph.edges().properties).validate_value(p, value));
    const PropertyMutationTarget target{node, entity};
    const std::optional<ScalarValue> current = QV_TRY(target.property(state_, p));
    if (!current && value.is_null()) return {};
    if (current && execution::node_mutation::unchanged_property_value(*current, value)) return {};
    if (node) {
      QV_CHECK(apply_mutation(mu::SetNodeProperty{NodeId(entity), p, std::move(value), state_.write_revision}, state_));
    } else {
      QV_CHECK(apply_mutation(mu::SetEdgeProperty{EdgeId(entity), p, std::move(value), state_.write_revision}, state_));
    }
    state_.count(UpdateCounter::PropertiesSet);
    return {};
  }
};

}  // namespace

Result<ExecutionOutput> publish_resident_merge(const PhysicalPlan& plan, const resident::ResidentMergeWrite& write,
                                               ExecutionContext& context, const execution::ResultSink* sink) {
  const ResidentMergeRequest& q = *write.request;
  const execution::ValidatedResidentMergeResult& r = write.result;
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);

  QV_CHECK(file_resident_reads(r.read_dependencies, *view, state, "MERGE"));

  // The host runs each MERGE clause over every row before the next clause.
  Publisher publisher(q, state, *view, context);
  const std::span<const ResidentMergeOutcome> all(r.outcomes);
  for (std::size_t c = 0; c < q.commands.size(); ++c)
    QV_CHECK(publisher.clause(c, all.subspan(c * r.rows, r.rows), r.rows, all));

  // The rows the host's MERGE leaves: one per row no MATCH dropped, with no
  // columns.
  return statement_output(Rows(r.output_rows), state, *view, temporal, context, sink);
}

}  // namespace qv::cypher::exec
