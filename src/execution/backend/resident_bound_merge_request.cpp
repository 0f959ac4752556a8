// The request around a scheduled bound-relationship MERGE body: its
// fingerprint, its checks and its builder.

#include <utility>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_fingerprint_feed.h"

namespace qv::execution::bound_merge {
namespace {

using types::ErrorCode;
using types::Result;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::move(message));
}

using Sink = ResidentFingerprintFeed;

void hash_properties(Sink& h, const std::vector<ResidentRowCreateProperty>& list) {
  h.u64(list.size());
  for (const auto& p : list) {
    h.u64(p.property);
    if (p.value.kind == ResidentRowCreateValueInput::Kind::Literal) {
      h.u8(0);
      h.scalar(p.value.literal);
    } else {
      h.u8(3);
      h.u64(p.value.input);
    }
  }
}

// The codes the fingerprint gives the semantics; fixed, not the variant order.
std::uint8_t semantic_code(Semantic s) {
  switch (s) {
    case Semantic::NodeMatch: return 0;
    case Semantic::CreateNode: return 1;
    case Semantic::MergeNode: return 2;
    case Semantic::MatchRelationship: return 3;
    case Semantic::MergeRelationship: return 4;
    case Semantic::OrderedNodeScan: return 5;
    case Semantic::CreateRelationship: return 6;
  }
  return 0xff;
}

// The program's own fingerprint, as a row CREATE of it with the body's
// bounds in the CREATE bounds' places.
Result<ResidentDigest> program_fingerprint(const ResidentRowBoundRelationshipMergeRequest& q) {
  ResidentRowMutationRequest create;
  static_cast<ResidentWriteGeneration&>(create) = q.generation();
  create.shared_inputs = q.shared_inputs;
  create.create.program = std::make_shared<const ResidentRowCreateProgram>(q.body.program);
  const auto& c = q.body.capacities;
  create.create.capacities = {c.node_domain,  c.max_rows,      c.intents,       c.property_entries, c.node_lineage,
                              c.dependencies, c.output_values, c.payload_bytes, c.scratch_bytes,    {}};
  create.node_id_origin = q.node_id_origin;
  create.relationship_id_origin = q.relationship_id_origin;
  create.output_budget = q.output_budget;
  create.read_layers = q.read_layers;
  create.write_layer = q.write_layer;
  return create.compute_fingerprint();
}

Result<void> hash_stages(Sink& h, const ResidentRowBoundRelationshipSchedule& schedule) {
  h.u64(schedule.stages.size());
  for (const auto& stage : schedule.stages) {
    if (const auto* c = std::get_if<ResidentRowBoundCommandStage>(&stage)) {
      h.u8(0);
      h.u64(c->command);
    } else if (const auto* u = std::get_if<ResidentRowBoundUnwindStage>(&stage)) {
      h.u8(1);
      QV_CHECK(resident_row_bound_hash_expression(h, u->expression));
      h.u64(u->slot);
      h.obligation(u->obligation);
    } else if (const auto* p = std::get_if<ResidentRowBoundProjectStage>(&stage)) {
      h.u8(2);
      h.u8(p->retain_values ? 1 : 0);
      h.slots<std::uint64_t>(p->scope);
      h.u64(p->outputs.size());
      for (const auto& output : p->outputs) {
        h.u64(output.slot);
        QV_CHECK(resident_row_bound_hash_expression(h, output.expression));
      }
      h.obligation(p->obligation);
    } else {
      const auto& d = std::get<ResidentRowBoundDeleteStage>(stage);
      h.u8(3);
      h.u8(d.detach ? 1 : 0);
      h.u64(d.targets.size());
      for (const auto& t : d.targets) {
        h.u64(t.slot);
        h.obligation(t.obligation);
      }
      h.obligation(d.obligation);
    }
  }
  return {};
}

void hash_sets(Sink& h, const ResidentRowBoundRelationshipMergeBody& b) {
  h.u64(b.schedule.property_bindings.size());
  for (const auto& binding : b.schedule.property_bindings) {
    h.u64(binding.command);
    h.u64(binding.property);
    if (const auto* e = std::get_if<ResidentRowBoundEntitySource>(&binding.source)) {
      h.u8(1);
      h.u64(e->entity);
      h.u64(e->property);
      h.u64(static_cast<std::uint64_t>(e->delta));
      h.u64(e->value_bytes);
    } else {
      h.u8(0);
      h.u64(std::get<ResidentRowBoundValueSource>(binding.source).slot);
    }
  }
  h.u64(b.property_sets.size());
  for (const auto& set : b.property_sets) {
    h.u8(static_cast<std::uint8_t>(set.branch));
    h.u8(static_cast<std::uint8_t>(set.mode));
    h.u64(set.trigger);
    h.u64(set.target);
    h.u64(set.property);
    if (const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&set.source)) {
      h.u8(1);
      h.u64(e->entity);
      h.u64(e->property);
      h.u64(e->value_bytes);
    } else {
      h.u8(0);
      h.scalar(std::get<types::ScalarValue>(set.source));
    }
    h.obligation(set.apply);
    h.obligation(set.effect);
  }
  h.u64(b.label_sets.size());
  for (const auto& set : b.label_sets) {
    h.u8(static_cast<std::uint8_t>(set.branch));
    h.u64(set.trigger);
    h.u64(set.target);
    h.slots<std::uint64_t>(set.labels);
    h.obligation(set.apply);
    h.obligation(set.effect);
  }
}

void hash_outputs(Sink& h, const std::vector<ResidentRowBoundRelationshipOutput>& outputs) {
  h.u64(outputs.size());
  for (const auto& output : outputs) {
    if (const auto* o = std::get_if<ResidentRowBoundCountOutput>(&output)) {
      h.u8(0);
      h.text(o->name);
    } else if (const auto* ec = std::get_if<ResidentRowBoundEntityCountOutput>(&output)) {
      h.u8(1);
      h.text(ec->name);
      h.u64(ec->slot);
    } else if (const auto* e = std::get_if<ResidentRowBoundEntityOutput>(&output)) {
      h.u8(2);
      h.text(e->name);
      h.u64(e->slot);
    } else if (const auto* p = std::get_if<ResidentRowBoundPropertyOutput>(&output)) {
      h.u8(3);
      h.text(p->name);
      h.u64(p->slot);
      h.u64(p->property);
    } else if (const auto* path = std::get_if<ResidentRowBoundPathOutput>(&output)) {
      h.u8(4);
      h.text(path->name);
      h.u64(path->start);
      h.u64(path->relationship);
      h.u64(path->end);
    } else if (const auto* l = std::get_if<ResidentRowBoundLabelsOutput>(&output)) {
      h.u8(5);
      h.text(l->name);
      h.u64(l->slot);
    } else {
      const auto& c = std::get<ResidentRowBoundOptionalRelationshipCountOutput>(output);
      h.u8(6);
      h.text(c.name);
      h.u64(c.from);
      h.u64(c.to);
      h.obligation(c.traversal);
      h.obligation(c.aggregate);
    }
  }
}

}  // namespace

Result<ResidentDigest> ResidentRowBoundRelationshipMergeRequest::compute_fingerprint() const {
  const ResidentDigest program = QV_TRY(program_fingerprint(*this));
  Sink h(types::Blake3::derived_key("quorvanta.resident-row-mutation.bound-relationship-merge.v8"));
  h.u64(32);
  h.raw(program.data(), program.size());
  h.u64(body.semantics.size());
  for (const auto& s : body.semantics) {
    h.u8(semantic_code(s.kind));
    if (s.kind == Semantic::NodeMatch || s.kind == Semantic::OrderedNodeScan) {
      hash_properties(h, s.keys);
    } else if (s.kind == Semantic::MatchRelationship) {
      h.u8(s.undirected ? 1 : 0);
      h.slots<std::uint64_t>(s.types);
    } else if (s.kind == Semantic::MergeRelationship) {
      h.u8(s.undirected ? 1 : 0);
    }
  }
  h.u64(body.candidate_limits.size());
  for (std::uint64_t c : body.candidate_limits) h.u64(c);
  h.u64(body.schedule.value_slots);
  QV_CHECK(hash_stages(h, body.schedule));
  hash_sets(h, body);
  hash_outputs(h, body.outputs);
  const auto& c = body.capacities;
  for (std::uint64_t v :
       {c.node_domain, c.relationship_domain, c.max_rows, c.intents, c.property_entries, c.label_entries,
        c.node_lineage, c.relationship_lineage, c.unwind_lineage, c.local_relationships, c.value_slot_entries,
        c.value_cells, c.value_items, c.value_bytes, c.dependencies, c.output_values, c.payload_bytes, c.scratch_bytes})
    h.u64(v);
  return h.digest();
}

Result<void> ResidentRowBoundRelationshipMergeRequest::validate() const {
  if (execution.high == 0 && execution.low == 0)
    return admission("resident row mutation requires a non-zero execution ID");
  if (node_id_origin == 0 || !relationship_id_origin || *relationship_id_origin == 0 || read_layers == 0 ||
      read_layers > 7 || output_budget != 0)
    return admission("resident bound-relationship MERGE has an invalid identity, layer, or legacy-payload boundary");
  QV_CHECK(body.validate(inputs()));
  if (QV_TRY(compute_fingerprint()) != fingerprint)
    return admission("resident row mutation fingerprint does not match its immutable command");
  return {};
}

Result<ResidentRowBoundRelationshipMergeRequest> build_scheduled_bound_relationship_merge_with_merge_sets(
    const ResidentRowBoundMergeHeader& header, ResidentRowMutationInputs inputs, ResidentRowCreateProgram program,
    std::vector<ResidentRowBoundRelationshipCommand> semantics, std::vector<std::uint64_t> candidate_limits,
    ResidentRowBoundRelationshipSchedule schedule, std::vector<ResidentRowBoundMergePropertySet> property_sets,
    std::vector<ResidentRowBoundMergeLabelSet> label_sets, std::vector<ResidentRowBoundRelationshipOutput> outputs,
    std::uint64_t node_domain, std::uint64_t relationship_domain) {
  ResidentRowBoundRelationshipMergeBody parts{
      std::move(program),       std::move(semantics),  std::move(candidate_limits), std::move(schedule),
      std::move(property_sets), std::move(label_sets), std::move(outputs),          {}};
  parts.capacities =
      QV_TRY(resident_row_bound_derive_scheduled_with_merge_sets(parts, inputs, node_domain, relationship_domain));
  ResidentRowBoundRelationshipMergeRequest q;
  static_cast<ResidentRowMutationTarget&>(q) = header.target;
  q.execution = header.execution;
  if (!inputs.empty()) q.shared_inputs = std::make_shared<const ResidentRowMutationInputs>(std::move(inputs));
  q.body = std::move(parts);
  q.node_id_origin = header.node_id_origin;
  q.relationship_id_origin = header.relationship_id_origin;
  q.output_budget = header.output_budget;
  q.read_layers = header.read_layers;
  q.write_layer = header.write_layer;
  q.fingerprint = QV_TRY(q.compute_fingerprint());
  QV_CHECK(q.validate());
  return q;
}

Result<ResidentRowBoundRelationshipMergeRequest> build_scheduled_bound_relationship_merge(
    const ResidentRowBoundMergeHeader& header, ResidentRowMutationInputs inputs, ResidentRowCreateProgram program,
    std::vector<ResidentRowBoundRelationshipCommand> semantics, std::vector<std::uint64_t> candidate_limits,
    ResidentRowBoundRelationshipSchedule schedule, std::vector<ResidentRowBoundRelationshipOutput> outputs,
    std::uint64_t node_domain, std::uint64_t relationship_domain) {
  return build_scheduled_bound_relationship_merge_with_merge_sets(
      header, std::move(inputs), std::move(program), std::move(semantics), std::move(candidate_limits),
      std::move(schedule), {}, {}, std::move(outputs), node_domain, relationship_domain);
}

}  // namespace qv::execution::bound_merge
