#include "execution/backend/resident_delete.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "execution/backend/execution_backend.h"
#include "types/blake3_hash.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentObligationKind;
using ScopeKind = ResidentObligationScope::Kind;

std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}
std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }
std::unexpected<types::Error> budget(const char* message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, message);
}

// The material is gathered little-endian into one buffer and hashed once: a
// result lists a million read rows, and a hasher call per field cost more
// than the deletion it seals.
struct Hasher {
  struct Buffer {
    std::string bytes;
    void update(const void* data, std::size_t size) { bytes.append(static_cast<const char*>(data), size); }
    void update(std::string_view text) { bytes.append(text); }
  };
  const char* context;
  Buffer h;
  explicit Hasher(const char* c) : context(c) {}
  void u8(std::uint8_t v) { h.bytes.push_back(static_cast<char>(v)); }
  template <typename T>
  void le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u16(std::uint16_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void digest(const ResidentDeleteFingerprint& d) { h.update(d.data(), d.size()); }
  ResidentDeleteFingerprint finish() const { return types::Blake3::derived_key(context).update(h.bytes).digest(); }
  template <typename Id>
  void ids(const std::vector<Id>& list) {
    u64(list.size());
    for (const auto& id : list) u64(id.value);
  }
  void node(const ResidentNodeBinding& b) {
    u8(static_cast<std::uint8_t>(b.kind));
    u16(b.kind == ResidentNodeBinding::Kind::Intermediate ? b.index : std::uint16_t{0});
  }
  void entity(const ResidentEntityBinding& b) {
    u8(static_cast<std::uint8_t>(b.kind));
    if (b.kind == ResidentEntityBinding::Kind::Node) {
      node(b.node);
    } else {
      u16(b.hop);
    }
  }
  void obligation(const ResidentExecutionObligation& o) {
    u64(o.id);
    u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(o.kind) + 1));  // kinds are numbered from 1
    u8(static_cast<std::uint8_t>(o.scope.kind));
    u16(ResidentObligationScope::has_index(o.scope.kind) ? o.scope.index : std::uint16_t{0});
  }
  void predicates(const std::vector<ResidentI64Predicate>& list) {
    u64(list.size());
    for (const auto& p : list) {
      node(p.binding);
      u64(p.property.value);
      u8(static_cast<std::uint8_t>(p.operation));
      u64(static_cast<std::uint64_t>(p.operand));
    }
  }
  void hop(const ResidentExpansion& e) {
    u8(static_cast<std::uint8_t>(e.direction));
    ids(e.relationship_types);
    ids(e.end_labels);
    flag(e.end_equals_start);
    flag(e.optional);
    predicates(e.end_predicates);
  }
  void filter_program(const ResidentPropertyFilterProgram& p) {
    u64(p.instructions.size());
    for (const auto& ins : p.instructions) {
      u8(static_cast<std::uint8_t>(ins.instruction.index()));
      std::visit(
          [&](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            using Ins = ResidentPropertyFilterInstruction;
            if constexpr (std::is_same_v<I, Ins::IsNull>) {
              node(i.binding);
              u64(i.property ? i.property->value : ~std::uint64_t{0});
              flag(i.negated);
            } else if constexpr (std::is_same_v<I, Ins::CompareString>) {
              node(i.binding);
              u64(i.property.value);
              u8(static_cast<std::uint8_t>(i.operation.kind));
              u8(static_cast<std::uint8_t>(i.operation.op));
              flag(i.operand.has_value());
              if (i.operand) {
                u64(i.operand->size());
                h.update(*i.operand);
              }
            } else if constexpr (std::is_same_v<I, Ins::CompareNumber>) {
              node(i.binding);
              u64(i.property.value);
              u8(static_cast<std::uint8_t>(i.operation));
              u64(i.operand_bits);
            } else if constexpr (std::is_same_v<I, Ins::CompareBoolean>) {
              node(i.binding);
              u64(i.property.value);
              u8(static_cast<std::uint8_t>(i.operation));
              flag(i.operand);
            } else if constexpr (std::is_same_v<I, Ins::Not>) {
              u16(i.operand);
            } else {
              u16(i.left);
              u16(i.right);
            }
          },
          ins.instruction);
    }
    u16(p.output);
  }
  // The selection's fields that `validate` admits; the others must be empty.
  void selection(const ResidentNodePipelineRequest& s) {
    u64(16);
    h.update(s.project.uuid.bytes().data(), 16);
    ids(s.labels);
    u64(s.layers.bits);
    flag(s.initial_optional);
    flag(s.expansion.has_value());
    if (s.expansion) hop(*s.expansion);
    u64(s.continuations.size());
    for (const auto& c : s.continuations) hop(c);
    u8(s.relationship_null_filter ? (*s.relationship_null_filter ? 2 : 1) : 0);
    predicates(s.predicates);
    u64(s.property_filters.size());
    for (const auto& f : s.property_filters) filter_program(f);
    u64(s.offset);
    u64(s.limit);
    u64(s.max_output_rows);
  }
};

bool is_relationship(const ResidentEntityBinding& b) { return b.kind == ResidentEntityBinding::Kind::Relationship; }

ResidentDeviceCompletion completion_of(ResidentMutationBackend backend) {
  return backend == ResidentMutationBackend::Metal ? ResidentDeviceCompletion::Metal
                                                   : ResidentDeviceCompletion::CpuReference;
}

}  // namespace

std::int64_t resident_delete_remainder(std::int64_t value, std::int64_t divisor) noexcept {
  if (divisor == -1) return 0;  // also INT64_MIN % -1, which would trap
  return value % divisor;
}

bool ResidentDeleteRequest::binding_is_available(const ResidentEntityBinding& binding) const {
  const std::uint64_t hops = selection.hop_count();
  if (is_relationship(binding)) return binding.hop < hops;
  switch (binding.node.kind) {
    case ResidentNodeBinding::Kind::Start: return true;
    case ResidentNodeBinding::Kind::End: return hops >= 1;
    case ResidentNodeBinding::Kind::Intermediate: return false;  // the selection is at most one hop
  }
  return false;
}

ResidentDeleteFingerprint ResidentDeleteRequest::compute_fingerprint() const {
  Hasher h("quorvanta.resident-delete-command.v2");
  h.u64(16);
  h.h.update(project.uuid.bytes().data(), 16);
  h.u64(expected_bookmark.term);
  h.u64(expected_bookmark.index);
  h.u64(expected_graph_revision);
  h.u64(expected_layout_version);
  h.u64(execution.high);
  h.u64(execution.low);
  h.obligation(selection_obligation);
  h.obligation(read_dependency_obligation);
  h.selection(selection);
  h.u64(selection_filters.size());
  for (const auto& f : selection_filters) {
    h.entity(f.binding);
    h.u64(f.property ? f.property->value : ~std::uint64_t{0});
    h.flag(f.modulus.has_value());
    h.u64(static_cast<std::uint64_t>(f.modulus.value_or(0)));
    h.u8(static_cast<std::uint8_t>(f.operation));
    h.u64(static_cast<std::uint64_t>(f.operand));
    h.obligation(f.obligation);
  }
  h.u64(commands.size());
  for (const auto& c : commands) {
    h.entity(c.target);
    h.flag(c.detach);
    h.obligation(c.rhs_obligation);
    h.obligation(c.effect_obligation);
  }
  h.u64(maximum_delete_intents);
  h.u64(maximum_read_dependencies);
  return h.finish();
}

std::vector<ResidentExecutionObligation> ResidentDeleteRequest::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  out.reserve(2 + selection_filters.size() + 2 * commands.size());
  out.push_back(selection_obligation);
  for (const auto& f : selection_filters) out.push_back(f.obligation);
  out.push_back(read_dependency_obligation);
  for (const auto& c : commands) {
    out.push_back(c.rhs_obligation);
    out.push_back(c.effect_obligation);
  }
  return out;
}

Result<void> ResidentDeleteRequest::validate() const {
  if (!(project == selection.project) || execution == ResidentExecutionId{} || commands.empty() ||
      maximum_delete_intents == 0)
    return admission("resident DELETE command has an invalid identity, selection, or capacity");
  // What the fingerprint covers of the selection is all a DELETE selection
  // may use.
  if (selection.initial_optional || selection.correlated_optional || selection.value_matrix || selection.mutation ||
      !selection.orders.empty() || !selection.integer_projections.empty() ||
      !selection.property_null_projections.empty() || selection.hop_count() > 1 ||
      (selection.expansion && !selection.expansion->relationship_predicates.empty()))
    return admission("resident DELETE selection has a shape the program does not carry");
  if (commands.size() > 65536) return budget("resident DELETE command index exceeds u16");
  if (selection_filters.size() > 65536) return budget("resident DELETE selection filter index exceeds u16");
  const bool detach = commands.front().detach;
  auto is = [](const ResidentExecutionObligation& o, Kind kind, ScopeKind scope, std::size_t index) {
    return o.id != 0 && o.kind == kind && o.scope.kind == scope &&
           (!ResidentObligationScope::has_index(scope) || o.scope.index == index);
  };
  if (!is(selection_obligation, Kind::MutationSelect, ScopeKind::Selection, 0) ||
      !is(read_dependency_obligation, Kind::MutationReadSet, ScopeKind::Selection, 0))
    return admission("resident DELETE selection obligations are malformed");
  for (std::size_t k = 0; k < selection_filters.size(); ++k) {
    const auto& f = selection_filters[k];
    if (!binding_is_available(f.binding)) return admission("resident DELETE selection filter binding is unavailable");
    if (f.modulus && *f.modulus == 0) return admission("resident DELETE selection filter divides by zero");
    if (!is(f.obligation, Kind::Filter, ScopeKind::Filter, k))
      return admission("resident DELETE selection filter obligation is malformed");
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const auto& command = commands[c];
    if (!binding_is_available(command.target)) return admission("resident DELETE target binding is unavailable");
    if (command.detach != detach) return admission("resident DELETE commands disagree on DETACH");
    if (!is(command.rhs_obligation, Kind::MutationRhs, ScopeKind::MutationCommand, c) ||
        !is(command.effect_obligation, Kind::MutationEffect, ScopeKind::MutationCommand, c))
      return admission("resident DELETE command obligations are malformed");
  }
  auto list = obligations();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i - 1].id == list[i].id) return admission("resident DELETE obligation IDs repeat");
  if (compute_fingerprint() != fingerprint)
    return admission("resident DELETE fingerprint does not match its immutable request");
  return {};
}

Result<std::uint64_t> ResidentDeleteRequest::scratch_bytes() const {
  QV_CHECK(validate());
  std::uint64_t intents = 0, reads = 0, total = 0;
  if (__builtin_mul_overflow(maximum_delete_intents, std::uint64_t{64}, &intents) ||
      __builtin_mul_overflow(maximum_read_dependencies, std::uint64_t{16}, &reads) ||
      __builtin_add_overflow(intents, reads, &total))
    return budget("resident DELETE scratch accounting overflow");
  return total;
}

ResidentDeleteFingerprint ResidentDeleteResult::compute_completion_fingerprint() const {
  Hasher h("quorvanta.resident-delete-completion.v1");
  h.digest(request_fingerprint);
  h.u64(execution.high);
  h.u64(execution.low);
  h.u64(16);
  h.h.update(project.uuid.bytes().data(), 16);
  h.u64(expected_bookmark.term);
  h.u64(expected_bookmark.index);
  h.u64(expected_graph_revision);
  h.u64(expected_layout_version);
  h.u8(static_cast<std::uint8_t>(completion));
  h.u64(selected_rows);
  h.u64(command_attempts.size());
  for (std::uint64_t a : command_attempts) h.u64(a);
  h.u64(intents.size());
  for (const auto& i : intents) {
    h.u64(i.source_row);
    h.u16(i.command);
    h.u8(static_cast<std::uint8_t>(i.target_kind));
    h.u64(i.target_id);
    h.u8(static_cast<std::uint8_t>(i.origin));
  }
  h.u64(read_dependencies.size());
  for (const auto& d : read_dependencies) {
    h.u8(static_cast<std::uint8_t>(d.kind));
    h.u64(d.row);
  }
  h.u64(receipts.size());
  for (const auto& r : receipts) {
    h.obligation(r.obligation);
    h.u64(r.execution.high);
    h.u64(r.execution.low);
    h.u64(r.input_cardinality);
    h.u64(r.output_cardinality);
    h.u8(static_cast<std::uint8_t>(r.completion));
  }
  return h.finish();
}

ResidentDeleteResult ResidentDeleteResult::completed(const ResidentDeleteRequest& q,
                                                     ResidentDeviceCompletion completion, std::uint64_t selected_rows,
                                                     std::vector<std::uint64_t> command_attempts,
                                                     std::vector<ResidentDeleteIntent> intents,
                                                     std::vector<ResidentMutationReadDependency> read_dependencies,
                                                     std::vector<ResidentExecutionReceipt> receipts) {
  ResidentDeleteResult r;
  static_cast<ResidentWriteGeneration&>(r) = q.generation();
  r.request_fingerprint = q.fingerprint;
  r.completion = completion;
  r.selected_rows = selected_rows;
  r.command_attempts = std::move(command_attempts);
  r.intents = std::move(intents);
  r.read_dependencies = std::move(read_dependencies);
  r.receipts = std::move(receipts);
  r.completion_fingerprint = r.compute_completion_fingerprint();
  return r;
}

Result<ValidatedResidentDeleteResult> ResidentDeleteResult::validate_for_publication(ResidentDeleteResult r,
                                                                                     const ResidentDeleteRequest& q,
                                                                                     ResidentMutationBackend backend) {
  QV_CHECK(q.validate());
  const ResidentDeviceCompletion completion = completion_of(backend);
  if (!(r.generation() == q.generation()) || r.request_fingerprint != q.fingerprint || r.completion != completion)
    return corrupt("resident DELETE result has foreign generation, execution, fingerprint, or completion provenance");
  if (r.compute_completion_fingerprint() != r.completion_fingerprint)
    return corrupt("resident DELETE completion fingerprint does not match its result");
  const auto obligations = q.obligations();
  if (!receipts_match(q.execution, obligations, r.receipts, completion))
    return corrupt("resident DELETE result has missing, reordered, or foreign receipts");

  // The receipts chain: selection, each filter taking the previous count,
  // the read set, then per command its attempts and effects.
  std::size_t at = 0;
  std::uint64_t rows = r.receipts[at].output_cardinality;
  if (r.receipts[at++].input_cardinality != rows) return corrupt("resident DELETE selection receipt is inconsistent");
  for (std::size_t k = 0; k < q.selection_filters.size(); ++k, ++at) {
    if (r.receipts[at].input_cardinality != rows || r.receipts[at].output_cardinality > rows)
      return corrupt("resident DELETE selection filter receipt is inconsistent");
    rows = r.receipts[at].output_cardinality;
  }
  if (rows != r.selected_rows) return corrupt("resident DELETE selected row count disagrees with its receipts");
  if (r.read_dependencies.size() > q.maximum_read_dependencies)
    return budget("resident DELETE read dependencies exceeded their admitted capacity");
  if (r.receipts[at].input_cardinality != r.read_dependencies.size() ||
      r.receipts[at].output_cardinality != r.read_dependencies.size())
    return corrupt("resident DELETE read-set receipt is inconsistent");
  ++at;
  for (std::size_t i = 0; i < r.read_dependencies.size(); ++i) {
    if (r.read_dependencies[i].row == kResidentNullRow) return corrupt("resident DELETE read set holds a null row");
    if (i > 0 && !(r.read_dependencies[i - 1] < r.read_dependencies[i]))
      return corrupt("resident DELETE read set is not strictly ascending");
  }
  if (r.command_attempts.size() != q.commands.size())
    return corrupt("resident DELETE attempt counters do not follow its commands");
  if (r.intents.size() > q.maximum_delete_intents)
    return budget("resident DELETE intents exceeded their admitted capacity");

  std::vector<std::uint64_t> effects(q.commands.size(), 0);
  for (std::size_t i = 0; i < r.intents.size(); ++i) {
    const ResidentDeleteIntent& intent = r.intents[i];
    if (intent.command >= q.commands.size()) return corrupt("resident DELETE intent names no command");
    if (intent.source_row >= r.selected_rows) return corrupt("resident DELETE intent names no selected row");
    const ResidentDeleteCommand& command = q.commands[intent.command];
    const bool relationship = intent.target_kind == types::EntityKind::Relationship;
    if (intent.origin == ResidentDeleteIntentOrigin::DetachIncident) {
      if (!relationship || !command.detach || is_relationship(command.target))
        return corrupt("resident DELETE detached relationship has no detaching node command");
    } else if (intent.origin != ResidentDeleteIntentOrigin::Explicit ||
               relationship != is_relationship(command.target)) {
      return corrupt("resident DELETE intent kind disagrees with its command");
    }
    if (i > 0) {
      const ResidentDeleteIntent& p = r.intents[i - 1];
      // Relationships first, then nodes, each by ascending id, each once.
      const int pc = p.target_kind == types::EntityKind::Relationship ? 0 : 1;
      const int ic = relationship ? 0 : 1;
      if (pc > ic || (pc == ic && p.target_id >= intent.target_id))
        return corrupt("resident DELETE intents are unordered or repeated");
    }
    ++effects[intent.command];
  }
  for (std::size_t c = 0; c < q.commands.size(); ++c, at += 2) {
    const std::uint64_t attempts = r.command_attempts[c];
    if (attempts > r.selected_rows) return corrupt("resident DELETE command attempted beyond its selected rows");
    if (r.receipts[at].input_cardinality != r.selected_rows || r.receipts[at].output_cardinality != attempts ||
        r.receipts[at + 1].input_cardinality != attempts || r.receipts[at + 1].output_cardinality != effects[c])
      return corrupt("resident DELETE command receipt is inconsistent");
  }
  ValidatedResidentDeleteResult out;
  out.intents = std::move(r.intents);
  out.read_dependencies = std::move(r.read_dependencies);
  out.selected_rows = r.selected_rows;
  return out;
}

}  // namespace qv::execution
