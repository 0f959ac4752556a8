// The checks that make a node pipeline safe to run with the mutation it
// carries: its bindings against the pipeline's row domain, the shape a
// continuation admits, the fingerprint that freezes the pipeline under its
// continuation, and the continuation's scratch.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_pipeline_text.h"
#include "types/blake3_hash.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Source = node_mutation::ResidentMutationProjectionSource::Kind;
using Stage = node_mutation::ResidentMutationPostStage::Kind;

constexpr const char* kFingerprintContext = "quorvanta.resident-mutation-pipeline.v1";

std::unexpected<types::Error> admission(const char* m) { return types::fail(ErrorCode::GpuAdmissionFailure, m); }

// Which entity columns the pipeline's rows hold: the start node always; with
// H hops the H - 1 intermediates, the end node and H relationships; the
// correlated join's relationship after them.
bool in_row_domain(const ResidentNodePipelineRequest& q, const ResidentEntityBinding& b) {
  const std::uint64_t hops = q.hop_count();
  if (b.kind == ResidentEntityBinding::Kind::Relationship) return b.hop < hops + (q.correlated_optional ? 1 : 0);
  switch (b.node.kind) {
    case ResidentNodeBinding::Kind::Start: return true;
    case ResidentNodeBinding::Kind::Intermediate: return hops >= 1 && b.node.index < hops - 1;
    case ResidentNodeBinding::Kind::End: return hops >= 1;
  }
  return false;
}

bool source_in_row_domain(const ResidentNodePipelineRequest& q,
                          const node_mutation::ResidentMutationProjectionSource& s) {
  switch (s.kind) {
    case Source::Entity:
    case Source::PropertyCount: return in_row_domain(q, s.binding);
    case Source::IntegerProperty:
    case Source::PropertyIsNotNull: return in_row_domain(q, s.property.binding);
    case Source::ComputedValue:
    case Source::AggregateInteger:
    case Source::RowValue: return true;  // a row value's reads are checked with the continuation
  }
  return false;
}

bool bindings_in_row_domain(const ResidentNodePipelineRequest& q, const node_mutation::ResidentMutationProgram& p) {
  for (const auto& v : p.values)
    if (v.kind == node_mutation::ResidentMutationValueInstruction::Kind::Property && !in_row_domain(q, v.binding))
      return false;
  for (const auto& c : p.commands)
    if (!in_row_domain(q, c.operation.target)) return false;
  if (!p.continuation) return true;
  for (const auto& s : p.continuation->stages) {
    switch (s.kind) {
      case Stage::Project:
        for (const auto& col : s.columns)
          if (!source_in_row_domain(q, col)) return false;
        break;
      case Stage::FilterIntegerModuloEquals:
      case Stage::SumInteger:
        if (!in_row_domain(q, s.source.binding)) return false;
        break;
      case Stage::SumPropertyCount:
      case Stage::CountBound:
        if (!in_row_domain(q, s.binding)) return false;
        break;
      case Stage::Skip:
      case Stage::Limit:
      case Stage::CountRows:
      case Stage::CountRowValues: break;  // a row value's reads are checked with the continuation
    }
  }
  for (const auto& o : p.continuation->outputs)
    if (!source_in_row_domain(q, o.source)) return false;
  for (const auto& v : p.continuation->row_values)
    for (const auto& read : v.reads)
      if (!in_row_domain(q, read.binding)) return false;
  return true;
}

// Whether a continuation counts an entity's properties: over an optional
// hop the entity may be null, whose keys the host does not count.
bool counts_properties(const node_mutation::ResidentMutationContinuation& c) {
  for (const auto& s : c.stages) {
    if (s.kind == Stage::SumPropertyCount) return true;
    for (const auto& col : s.columns)
      if (col.kind == Source::PropertyCount) return true;
  }
  for (const auto& o : c.outputs)
    if (o.source.kind == Source::PropertyCount) return true;
  return false;
}

}  // namespace

Result<void> ResidentNodePipelineRequest::validate_mutation() const {
  if (!mutation) return {};
  const auto stages = QV_TRY(mutation_filter_stages());
  QV_CHECK(mutation->validate(stages.size()));
  if (!bindings_in_row_domain(*this, *mutation))
    return admission("resident mutation names an entity binding outside its selected row domain");
  if (value_matrix) return admission("resident value-matrix mutation composition is not yet native");
  if (!mutation->continuation) return {};
  const node_mutation::ResidentMutationContinuation& c = *mutation->continuation;
  if (const auto& q = c.value_program) {
    const bool generation = q->generation.project == project && q->generation.bookmark == c.expected_bookmark &&
                            q->generation.graph_revision == c.expected_graph_revision &&
                            q->generation.layout_version == c.expected_layout_version;
    if (!generation || (!mutation->exact_document_constant_set() && !mutation->exact_string_constant_set()))
      return admission("resident mutation value program belongs to a different generation or document SET profile");
  }
  if (const auto& s = c.segmented_value_program) {
    const bool generation = s->project == project && s->expected_bookmark == c.expected_bookmark &&
                            s->expected_graph_revision == c.expected_graph_revision &&
                            s->expected_layout_version == c.expected_layout_version;
    if (!generation || !s->program || !std::holds_alternative<segmented_source::GraphRelation>(s->program->source))
      return admission("resident mutation segmented value program belongs to a different generation or source profile");
  }
  for (const ResidentI64Predicate& p : c.initial_dependency_predicates)
    if (std::find(predicates.begin(), predicates.end(), p) == predicates.end())
      return admission("resident mutation dependency scan predicate is absent from selection");
  bool optional_hop = false;
  for (const ResidentExpansion* hop : hops()) optional_hop = optional_hop || hop->optional;
  // Over an optional hop the continuation reads a null entity's values as
  // null and returns it as null; only its property count has no answer.
  if (initial_optional || correlated_optional || (optional_hop && counts_properties(c)) || !orders.empty() ||
      !integer_projections.empty() || !property_null_projections.empty())
    return admission(
        "resident mutation continuation received an unsupported nullable, ordered, or obsolete "
        "projection shape");
  if (offset != 0 || limit != kResidentNoLimit)
    return admission("resident mutation continuation forbids legacy selection pagination");
  const ResidentMutationPipelineFingerprint expected = QV_TRY(mutation_pipeline_fingerprint());
  if (expected != c.fingerprint)
    return admission("resident mutation continuation fingerprint does not match its immutable request");
  return {};
}

Result<ResidentMutationPipelineFingerprint> ResidentNodePipelineRequest::mutation_pipeline_fingerprint() const {
  if (!mutation || !mutation->continuation)
    return types::fail(ErrorCode::QueryType, "resident mutation pipeline fingerprint requires a continuation");
  ResidentNodePipelineRequest clone = *this;
  clone.mutation->continuation->fingerprint = {};
  const std::string text = resident_text(clone);
  types::Blake3 hasher = types::Blake3::derived_key(kFingerprintContext);
  std::array<std::uint8_t, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i)
    length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  hasher.update(length.data(), length.size());
  hasher.update(text);
  ResidentMutationPipelineFingerprint out{};
  hasher.finalize(out);
  return out;
}

Result<void> ResidentNodePipelineRequest::seal_mutation_pipeline() {
  if (!mutation) return types::fail(ErrorCode::QueryType, "cannot seal a resident pipeline without a mutation program");
  if (!mutation->continuation)
    return types::fail(ErrorCode::QueryType, "cannot seal a resident mutation without a continuation");
  // The fingerprint zeroes the stored one in its own clone, so computing it
  // first leaves the request untouched on failure and sealing repeatable.
  const ResidentMutationPipelineFingerprint sealed = QV_TRY(mutation_pipeline_fingerprint());
  mutation->continuation->fingerprint = sealed;
  return {};
}

Result<std::uint64_t> ResidentNodePipelineRequest::mutation_continuation_scratch_bytes() const {
  if (!mutation || !mutation->continuation) return std::uint64_t{0};
  const node_mutation::ResidentMutationProgram& p = *mutation;
  const node_mutation::ResidentMutationContinuation& c = *p.continuation;
  bool overflow = false;
  const auto mul = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t o = 0;
    overflow = overflow || __builtin_mul_overflow(a, b, &o);
    return o;
  };
  const auto add = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t o = 0;
    overflow = overflow || __builtin_add_overflow(a, b, &o);
    return o;
  };
  // Receipt slots: the program's selection, filters and expressions, two per
  // command, then the continuation's read set, overlay, stages and final
  // relation.
  const std::uint64_t slots = add(add(add(1, p.filter_obligations.size()), p.expression_obligations.size()),
                                  add(mul(2, p.commands.size()), add(3, c.stage_obligations.size())));
  const std::uint64_t words = add(p.values.size(), c.stages.size());
  std::uint64_t total = add(mul(192, max_output_rows), 256);
  total = add(total, mul(384, p.max_intents));
  total = add(total, mul(32, c.maximum_read_dependencies));
  total = add(total, mul(32, c.maximum_output_cells));
  total = add(total, mul(128, slots));
  total = add(total, mul(64, words));
  if (c.segmented_value_program)
    total = add(total, QV_TRY(ResidentSegmentedAggregationRequest::scratch_bytes(*c.segmented_value_program)));
  // Each row value holds one program value a row, and its output a copy.
  total = add(total, mul(mul(2 * sizeof(ResidentQuantifierValue), max_output_rows), c.row_values.size()));
  total = add(total, c.maximum_output_arena_bytes);
  if (overflow)
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident mutation continuation scratch accounting overflow");
  return total;
}

}  // namespace qv::execution
