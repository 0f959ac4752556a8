#include "execution/backend/resident_delete.h"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_delete_paths.h"
#include "execution/result/arithmetic.h"
#include "types/blake3_hash.h"
#include "types/blake3_le.h"
#include "types/blake3_tree.h"
#include "types/dcheck.h"
#include "execution/backend/resident_fingerprint_feed.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentObligationKind;
using Kind_ = ResidentObligationKind;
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
  // One append a field: a byte at a time was most of a million-row DELETE's
  // sealing.
  template <std::unsigned_integral T>
  void le(T v) {
    std::uint8_t b[sizeof(T)];
    types::store_le(v, b);
    h.update(b, sizeof(T));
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
  void obligation(const ResidentExecutionObligation& o) { write_resident_obligation(*this, o); }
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
  void computed(const std::vector<ResidentFilterStep>& steps) {
    u64(steps.size());
    for (const auto& s : steps) {
      u8(static_cast<std::uint8_t>(s.kind));
      node(s.binding);
      u64(s.property ? s.property->value : ~std::uint64_t{0});
      u8(static_cast<std::uint8_t>(s.operation));
      u64(s.constants.size());
      for (const auto& c : s.constants) {
        u8(static_cast<std::uint8_t>(c.kind));
        flag(c.boolean);
        u64(static_cast<std::uint64_t>(c.integer));
        u64(c.float_bits);
        u64(c.text.size());
        h.update(c.text);
      }
      if (s.kind == ResidentFilterStep::Kind::Coalesce || s.kind == ResidentFilterStep::Kind::RelationshipProperty)
        u16(s.count);
      if (s.kind == ResidentFilterStep::Kind::In) {
        u64(s.documents.size());
        for (const auto& d : s.documents) {
          u64(d.size());
          h.update(d);
        }
      }
    }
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
            } else if constexpr (std::is_same_v<I, Ins::Compute>) {
              computed(i.steps);
            } else if constexpr (std::is_same_v<I, Ins::RelationshipIsNull>) {
              u16(i.column);
              flag(i.negated);
            } else if constexpr (std::is_same_v<I, Ins::RelationshipType>) {
              u16(i.column);
              ids(i.types);
            } else if constexpr (std::is_same_v<I, Ins::NodeLabels>) {
              node(i.binding);
              ids(i.labels);
            } else {
              u16(i.left);
              u16(i.right);
            }
          },
          ins.instruction);
    }
    u16(p.output);
  }
  void integer(const ResidentDeleteIntegerSource& v) {
    u8(static_cast<std::uint8_t>(v.kind));
    u64(static_cast<std::uint64_t>(v.kind == ResidentDeleteIntegerSource::Kind::Constant ? v.constant : 0));
    const bool property = v.kind == ResidentDeleteIntegerSource::Kind::Property;
    entity(property ? v.binding : ResidentEntityBinding{});
    u64(property && v.property ? v.property->value : ~std::uint64_t{0});
  }
  void output(const ResidentDeleteOutputSource& o) {
    u8(static_cast<std::uint8_t>(o.kind));
    switch (o.kind) {
      case ResidentDeleteOutputSource::Kind::Integer: integer(o.integer); break;
      case ResidentDeleteOutputSource::Kind::RelationshipType: entity(o.binding); break;
      case ResidentDeleteOutputSource::Kind::NullEntity: u8(static_cast<std::uint8_t>(o.entity)); break;
    }
  }
  void stage(const ResidentDeletePostStage& st) {
    using K = ResidentDeletePostStage::Kind;
    u8(static_cast<std::uint8_t>(st.kind));
    switch (st.kind) {
      case K::Project: output(st.output); break;
      case K::FilterIntegerModuloEquals:
        integer(st.source);
        u64(static_cast<std::uint64_t>(st.divisor));
        u64(static_cast<std::uint64_t>(st.operand));
        break;
      case K::Skip:
      case K::Limit: u64(st.rows); break;
      case K::SumInteger: integer(st.source); break;
      case K::Count: break;
      case K::FilterIntegerCompare:
        integer(st.source);
        u8(static_cast<std::uint8_t>(st.comparison));
        u64(static_cast<std::uint64_t>(st.operand));
        break;
    }
  }
  void continuation(const ResidentDeleteContinuation& c) {
    u64(c.stage_obligations.size());
    for (const auto& o : c.stage_obligations) obligation(o);
    obligation(c.final_relation_obligation);
    u64(c.stages.size());
    for (const auto& st : c.stages) stage(st);
    u64(c.output.name.size());
    h.update(c.output.name);
    output(c.output.source);
    u64(c.maximum_output_rows);
    u64(c.maximum_output_cells);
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
    // Start filters set the count's top bit, which no count has, so that
    // selections without them hash as they did.
    if (s.start_property_filters == 0) {
      u64(s.property_filters.size());
    } else {
      u64(s.property_filters.size() | (std::uint64_t{1} << 63));
      u16(s.start_property_filters);
    }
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
  return arithmetic::remainder(value, divisor);
}

ResidentObligationKind ResidentDeletePostStage::obligation_kind() const noexcept {
  switch (kind) {
    case Kind::Project: return Kind_::Expression;
    case Kind::FilterIntegerModuloEquals:
    case Kind::FilterIntegerCompare: return Kind_::Filter;
    case Kind::Skip:
    case Kind::Limit: return Kind_::Sort;
    case Kind::SumInteger:
    case Kind::Count: return Kind_::Aggregate;
  }
  return Kind_::Expression;
}

bool ResidentDeleteRequest::binding_is_available(const ResidentEntityBinding& binding) const {
  const std::uint64_t hops = selection.hop_count();
  const std::uint64_t relationships = hops + (selection.correlated_optional ? 1 : 0);
  if (is_relationship(binding)) return binding.hop < relationships;
  switch (binding.node.kind) {
    case ResidentNodeBinding::Kind::Start: return true;
    case ResidentNodeBinding::Kind::End: return hops >= 1;
    case ResidentNodeBinding::Kind::Intermediate: return std::uint64_t{binding.node.index} + 1 < hops;
  }
  return false;
}

bool ResidentDeleteRequest::exact_variable_path_delete_profile() const {
  if (!variable_path_selection) return false;
  const ResidentVariablePathRequest& p = *variable_path_selection;
  const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&p.input);
  if (!scan || !scan->labels.empty() || !scan->predicates.empty() || scan->node_slots != p.expected_node_slots ||
      !p.multiplicity_scans.empty() || p.bound_terminal_scan || p.cartesian_obligation || p.output_limit ||
      p.optional || !std::holds_alternative<vp::Publications>(p.final_projection) || p.segments.size() != 1)
    return false;
  const ResidentVariablePathSegment& g = p.segments.front();
  if (g.direction != ResidentDirection::Undirected || g.minimum_hops != 1 || g.maximum_hops ||
      !g.relationship_types.empty() || !g.relationship_integer_predicates.empty() || !g.target_labels.empty() ||
      !g.target_predicates.empty() || g.target_equals_path_start || g.relationship_types_known_empty ||
      g.target_labels_known_empty)
    return false;
  if (!(p.project == project) || !(p.expected_bookmark == expected_bookmark) ||
      p.expected_graph_revision != expected_graph_revision || p.expected_layout_version != expected_layout_version ||
      !(p.execution == execution) || p.layers != static_cast<std::uint8_t>(selection.layers.bits) ||
      p.maximum_output_rows != selection.max_output_rows || p.maximum_frontier_paths != p.maximum_output_rows)
    return false;
  const ResidentNodePipelineRequest& s = selection;
  if (s.initial_optional || s.correlated_optional || s.relationship_null_filter || !s.predicates.empty() ||
      !s.property_filters.empty() || s.value_matrix || s.mutation || !s.orders.empty() || s.offset != 0 ||
      s.limit != kResidentNoLimit || !s.integer_projections.empty() || !s.property_null_projections.empty() ||
      s.hop_count() != 1)
    return false;
  const ResidentExpansion& hop = *s.hops().front();
  if (hop.direction != ResidentDirection::Undirected || !hop.relationship_types.empty() || !hop.end_labels.empty() ||
      !hop.end_predicates.empty() || hop.end_equals_start || hop.optional || !hop.relationship_predicates.empty())
    return false;
  if (selection_is_statically_empty || !selection_filters.empty() || !counted_entities.empty() || commands.size() != 2)
    return false;
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  for (std::size_t c = 0; c < 2; ++c)
    if (!(commands[c].target == (c == 0 ? start : end)) ||
        commands[c].selector.kind != ResidentDeleteTargetSelector::Kind::EachSelectedRow || !commands[c].detach)
      return false;
  return continuation && continuation->stages.size() == 1 &&
         continuation->stages.front().kind == ResidentDeletePostStage::Kind::Count &&
         continuation->output.source ==
             ResidentDeleteOutputSource::of_integer(ResidentDeleteIntegerSource::of_aggregate()) &&
         continuation->maximum_output_rows == 1 && continuation->maximum_output_cells == 1;
}

namespace {
// The same ids, whatever their order.
template <typename T>
bool same_ids(std::vector<T> a, std::vector<T> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}
}  // namespace

bool endpoint_variable_path_delete_profile(const ResidentDeleteRequest& q) {
  if (!q.variable_path_selection) return false;
  const ResidentVariablePathRequest& p = *q.variable_path_selection;
  const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&p.input);
  if (!scan || !scan->predicates.empty() || scan->node_slots != p.expected_node_slots ||
      !p.multiplicity_scans.empty() || p.bound_terminal_scan || p.cartesian_obligation || p.output_limit ||
      p.optional || p.distinct_endpoints || !std::holds_alternative<vp::Publications>(p.final_projection) ||
      p.segments.size() != 1)
    return false;
  const ResidentVariablePathSegment& g = p.segments.front();
  if ((g.maximum_hops && (*g.maximum_hops < g.minimum_hops || *g.maximum_hops == 0)) || !g.target_predicates.empty() ||
      g.target_equals_path_start || (g.relationship_types_known_empty && !g.relationship_types.empty()) ||
      (g.target_labels_known_empty && !g.target_labels.empty()))
    return false;
  if (!(p.project == q.project) || !(p.expected_bookmark == q.expected_bookmark) ||
      p.expected_graph_revision != q.expected_graph_revision ||
      p.expected_layout_version != q.expected_layout_version || !(p.execution == q.execution) ||
      p.layers != static_cast<std::uint8_t>(q.selection.layers.bits) ||
      p.maximum_output_rows != q.selection.max_output_rows || p.maximum_frontier_paths != p.maximum_output_rows)
    return false;
  // The selection stands for the trail's one hop: the same start, direction,
  // types and end labels, and nothing else but tests of the start (the
  // candidates the host narrows its scan to: the walk starts from those).
  const ResidentNodePipelineRequest& s = q.selection;
  const bool start_tests = std::all_of(s.predicates.begin(), s.predicates.end(), [](const ResidentI64Predicate& t) {
    return t.binding == ResidentNodeBinding::start();
  });
  if (s.initial_optional || s.correlated_optional || s.relationship_null_filter || !start_tests ||
      !s.property_filters.empty() || s.value_matrix || s.mutation || !s.orders.empty() || s.offset != 0 ||
      s.limit != kResidentNoLimit || !s.integer_projections.empty() || !s.property_null_projections.empty() ||
      s.hop_count() != 1 || !same_ids(s.labels, scan->labels))
    return false;
  const ResidentExpansion& hop = *s.hops().front();
  // A name the catalog does not know is an id no entity carries on the hop.
  if (hop.direction != g.direction ||
      (!g.relationship_types_known_empty && !same_ids(hop.relationship_types, g.relationship_types)) ||
      (!g.target_labels_known_empty && !same_ids(hop.end_labels, g.target_labels)) || !hop.end_predicates.empty() ||
      hop.end_equals_start || hop.optional || !hop.relationship_predicates.empty())
    return false;
  // Filters of the endpoints, or of every relationship of the trail, judge
  // each trail.
  const auto endpoint = [](const ResidentEntityBinding& b) {
    return b.kind == ResidentEntityBinding::Kind::Node && b.node.kind != ResidentNodeBinding::Kind::Intermediate;
  };
  if (q.selection_is_statically_empty) return false;
  for (const ResidentDeleteSelectionFilter& f : q.selection_filters)
    if ((!endpoint(f.binding) && !(f.binding == ResidentEntityBinding::relationship(0))) || f.other) return false;
  if (!q.counted_entities.empty()) return false;
  // An endpoint, or the trail's relationships (a path: then an end command
  // also takes the nodes between).
  bool relationships = false, ends = false;
  for (const ResidentDeleteCommand& c : q.commands) {
    relationships |= c.target == ResidentEntityBinding::relationship(0);
    ends |= c.target == ResidentEntityBinding::of_node(ResidentNodeBinding::end());
    if ((!endpoint(c.target) && !(c.target == ResidentEntityBinding::relationship(0))) ||
        c.selector.kind != ResidentDeleteTargetSelector::Kind::EachSelectedRow)
      return false;
  }
  if (relationships && !ends) return false;
  // A count of the trails, and what is made of that one value.
  if (!q.continuation) return true;
  const ResidentDeleteContinuation& k = *q.continuation;
  return counts_read_no_row(k.stages, k.output.source);
}

bool counts_read_no_row(const std::vector<ResidentDeletePostStage>& stages, const ResidentDeleteOutputSource& source) {
  if (stages.empty() || stages.front().kind != ResidentDeletePostStage::Kind::Count) return false;
  const auto reads_no_row = [](const ResidentDeleteOutputSource& o) {
    return o.kind == ResidentDeleteOutputSource::Kind::Integer &&
           o.integer.kind != ResidentDeleteIntegerSource::Kind::Property;
  };
  for (std::size_t j = 1; j < stages.size(); ++j)
    if (stages[j].kind != ResidentDeletePostStage::Kind::Project || !reads_no_row(stages[j].output)) return false;
  return reads_no_row(source);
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
  h.flag(variable_path_selection.has_value());
  if (variable_path_selection) {
    // Its own digest covers every field; an invalid path request has none
    // (validate refuses it before it compares digests).
    auto digest = variable_path_selection->fingerprint();
    h.digest(digest ? *digest : ResidentDeleteFingerprint{});
    h.flag(digest.has_value());
  }
  h.flag(selection_is_statically_empty);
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
    h.u8(static_cast<std::uint8_t>(c.selector.kind));
    h.le(c.selector.kind == ResidentDeleteTargetSelector::Kind::CollectedOrdinal ? c.selector.index : 0u);
    h.flag(c.detach);
    h.obligation(c.rhs_obligation);
    h.obligation(c.effect_obligation);
  }
  h.flag(continuation.has_value());
  if (continuation) h.continuation(*continuation);
  h.u64(maximum_delete_intents);
  h.u64(maximum_read_dependencies);
  // Read selections follow everything else, and only when there are some:
  // a request without them streams what it always did, and the stream
  // before them delimits itself.
  if (!read_selections.empty()) {
    h.u64(read_selections.size());
    for (const auto& s : read_selections) h.selection(s);
  }
  // So do the filters' second properties and the counted entities, behind
  // a mark no count of read selections reaches.
  const bool others = std::any_of(selection_filters.begin(), selection_filters.end(),
                                  [](const ResidentDeleteSelectionFilter& f) { return f.other.has_value(); });
  if (others || !counted_entities.empty()) {
    h.u64(~std::uint64_t{0});
    for (const auto& f : selection_filters) {
      h.flag(f.other.has_value());
      if (!f.other) continue;
      h.entity(f.other->binding);
      h.u64(f.other->property ? f.other->property->value : ~std::uint64_t{0});
    }
    h.u64(counted_entities.size());
    for (const auto& b : counted_entities) h.entity(b);
  }
  // Tests and lookups by node id last, behind a mark of their own.
  const bool by_id = std::any_of(selection_filters.begin(), selection_filters.end(),
                                 [](const ResidentDeleteSelectionFilter& f) { return f.node_ids.has_value(); });
  if (by_id || start_node_ids) {
    h.u64(~std::uint64_t{1});
    const auto ids = [&](const std::optional<std::vector<std::uint64_t>>& list) {
      h.flag(list.has_value());
      if (!list) return;
      h.u64(list->size());
      for (std::uint64_t id : *list) h.u64(id);
    };
    for (const auto& f : selection_filters) ids(f.node_ids);
    ids(start_node_ids);
  }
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
  if (continuation) {
    out.insert(out.end(), continuation->stage_obligations.begin(), continuation->stage_obligations.end());
    out.push_back(continuation->final_relation_obligation);
  }
  return out;
}

namespace {

std::unexpected<types::Error> query(const char* message) { return types::fail(ErrorCode::QueryType, message); }

bool ascending_distinct(const std::vector<std::uint64_t>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

Result<void> validate_source(const ResidentDeleteRequest& q, const ResidentDeleteIntegerSource& s) {
  switch (s.kind) {
    case ResidentDeleteIntegerSource::Kind::Constant: return {};
    case ResidentDeleteIntegerSource::Kind::Aggregate:
      return query("resident DELETE aggregate source is used before aggregation");
    case ResidentDeleteIntegerSource::Kind::Property:
      if (q.binding_is_available(s.binding)) return {};
      return query("resident DELETE continuation property binding is outside the selected row");
  }
  return {};
}

Result<void> validate_output_source(const ResidentDeleteRequest& q, const ResidentDeleteOutputSource& o,
                                    bool aggregated) {
  switch (o.kind) {
    case ResidentDeleteOutputSource::Kind::Integer:
      if (o.integer.kind == ResidentDeleteIntegerSource::Kind::Aggregate && aggregated) return {};
      return validate_source(q, o.integer);
    case ResidentDeleteOutputSource::Kind::RelationshipType:
      if (!aggregated && is_relationship(o.binding) && q.binding_is_available(o.binding)) return {};
      return query("resident DELETE relationship-type output has an unavailable binding or follows aggregation");
    case ResidentDeleteOutputSource::Kind::NullEntity: {
      const bool matches = q.selection_is_statically_empty && q.commands.size() == 1 &&
                           q.commands[0].selector.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow &&
                           (is_relationship(q.commands[0].target) ? types::EntityKind::Relationship
                                                                  : types::EntityKind::Node) == o.entity;
      if (matches) return {};
      return query("resident DELETE nullable entity output lacks one matching static-empty target");
    }
  }
  return {};
}

}  // namespace

Result<void> ResidentDeleteRequest::validate() const {
  if (!(project == selection.project) || execution == ResidentExecutionId{} || commands.empty() ||
      maximum_delete_intents == 0)
    return admission("resident DELETE command has an invalid identity, selection, or capacity");
  QV_CHECK(selection.validate_mutation());
  if (variable_path_selection) {
    QV_CHECK(variable_path_selection->validate());
    if (!exact_variable_path_delete_profile() && !endpoint_variable_path_delete_profile(*this))
      return admission("resident DELETE variable-path selection escaped its exact endpoint/count profile");
  }
  // What the fingerprint covers of a selection is all a DELETE selection
  // may use.
  auto plain = [](const ResidentNodePipelineRequest& s) {
    bool hop_predicates = false;
    for (const ResidentExpansion* hop : s.hops()) hop_predicates |= !hop->relationship_predicates.empty();
    return !s.value_matrix && !s.mutation && s.orders.empty() && s.offset == 0 && s.limit == kResidentNoLimit &&
           s.integer_projections.empty() && s.property_null_projections.empty() && !hop_predicates;
  };
  if (!plain(selection)) return admission("resident DELETE selection must be complete, unpaged, and projection-free");
  for (const auto& s : read_selections) {
    QV_CHECK(s.validate_mutation());
    if (!plain(s) || !(s.project == project) || s.initial_optional || s.correlated_optional ||
        s.hop_count() > std::max<std::uint64_t>(selection.hop_count(), 1) || s.max_output_rows > UINT32_MAX)
      return admission("resident DELETE read selection must be a plain prefix of the pattern");
  }
  if (start_node_ids && (!ascending_distinct(*start_node_ids) || variable_path_selection ||
                         selection.initial_optional || selection_is_statically_empty))
    return admission("resident DELETE start lookup by id needs ascending distinct ids and a mandatory fixed pattern");
  if (selection.correlated_optional)
    return admission("resident DELETE initial OPTIONAL selection must be one nullable fixed pattern");
  if (selection.initial_optional) {
    // One nullable pattern of at most one hop: a row is null as a whole.
    bool each = true;
    for (const auto& c : commands) each &= c.selector.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow;
    if (!selection.continuations.empty() || selection.relationship_null_filter || !selection_filters.empty() ||
        (selection.expansion && selection.expansion->optional) || !each || variable_path_selection)
      return admission("resident DELETE initial OPTIONAL selection must be one nullable fixed pattern");
  } else if (selection_is_statically_empty) {
    return admission("resident DELETE static-empty proof requires an OPTIONAL selector");
  }
  if (commands.size() > 65535 || selection_filters.size() > 65535 || maximum_delete_intents > UINT32_MAX ||
      selection.max_output_rows > UINT32_MAX || maximum_read_dependencies > UINT32_MAX)
    return budget("resident DELETE command exceeds its compact ABI");
  std::uint64_t attempts = 0;
  for (const auto& c : commands) {
    const std::uint64_t each = c.selector.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow
                                   ? selection.max_output_rows
                               : c.selector.index < selection.max_output_rows ? 1
                                                                              : 0;
    if (__builtin_add_overflow(attempts, each, &attempts))
      return budget("resident DELETE command-attempt capacity overflow");
  }
  if (attempts > maximum_delete_intents)
    return admission("resident DELETE intent capacity does not cover every selected command attempt");
  bool collected = false;
  for (const auto& c : commands) collected |= c.selector.kind == ResidentDeleteTargetSelector::Kind::CollectedOrdinal;
  bool optional_hop = false;
  for (const ResidentExpansion* hop : selection.hops()) optional_hop |= hop->optional;
  if (collected && (optional_hop || selection.relationship_null_filter))
    return admission("resident DELETE collected-ordinal targets require one non-nullable selected relation");
  const bool detach = commands.front().detach;
  for (const auto& c : commands)
    if (c.detach != detach) return admission("resident DELETE commands disagree on DETACH");

  std::vector<std::uint64_t> seen;
  auto check = [&](const ResidentExecutionObligation& o, Kind kind, ScopeKind scope,
                   std::size_t index) -> Result<void> {
    if (std::find(seen.begin(), seen.end(), o.id) != seen.end())
      return query("resident DELETE obligation IDs must be unique");
    seen.push_back(o.id);
    if (o.id == 0 || o.kind != kind || o.scope.kind != scope ||
        (ResidentObligationScope::has_index(scope) && o.scope.index != index))
      return query("resident DELETE obligation has an invalid identity, kind, or scope");
    return {};
  };
  seen.reserve(obligations().size());
  QV_CHECK(check(selection_obligation, Kind::MutationSelect, ScopeKind::Selection, 0));
  for (std::size_t k = 0; k < selection_filters.size(); ++k) {
    const auto& f = selection_filters[k];
    if (!binding_is_available(f.binding) || (f.other && !binding_is_available(f.other->binding)))
      return query("resident DELETE selection filter has an unavailable binding");
    if (f.modulus && *f.modulus == 0) return admission("resident DELETE selection filter divides by zero");
    if (f.node_ids && (is_relationship(f.binding) || f.other || !ascending_distinct(*f.node_ids)))
      return query("resident DELETE node-id filter needs a node binding and ascending distinct ids");
    QV_CHECK(check(f.obligation, Kind::Filter, ScopeKind::Filter, k));
  }
  QV_CHECK(check(read_dependency_obligation, Kind::MutationReadSet, ScopeKind::Selection, 0));
  for (const auto& b : counted_entities)
    if (!binding_is_available(b)) return query("resident DELETE counted entity is outside the selected row");
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (!binding_is_available(commands[c].target))
      return query("resident DELETE target binding is outside the selected row");
    QV_CHECK(check(commands[c].rhs_obligation, Kind::MutationRhs, ScopeKind::MutationCommand, c));
    QV_CHECK(check(commands[c].effect_obligation, Kind::MutationEffect, ScopeKind::MutationCommand, c));
  }
  if (continuation) {
    const ResidentDeleteContinuation& k = *continuation;
    using SK = ResidentDeletePostStage::Kind;
    if (k.output.source.kind == ResidentDeleteOutputSource::Kind::NullEntity) {
      if (k.stages.size() != 1 || k.stages[0].kind != SK::Project || !(k.stages[0].output == k.output.source))
        return query("resident DELETE nullable entity output must be its sole typed projection");
    }
    if (k.stages.empty() || k.stage_obligations.size() != k.stages.size() ||
        k.maximum_output_cells != k.maximum_output_rows)
      return query("resident DELETE continuation has an invalid stage or output capacity");
    if (k.stages.size() > 65535) return budget("resident DELETE continuation stage index exceeds u16");
    bool aggregated = false;
    for (std::size_t j = 0; j < k.stages.size(); ++j) {
      const ResidentDeletePostStage& st = k.stages[j];
      QV_CHECK(check(k.stage_obligations[j], st.obligation_kind(), ScopeKind::Expression, j));
      switch (st.kind) {
        case SK::Project: QV_CHECK(validate_output_source(*this, st.output, aggregated)); break;
        case SK::FilterIntegerModuloEquals:
          if (aggregated || st.divisor == 0)
            return query("resident DELETE filter has an invalid aggregate position or divisor");
          QV_CHECK(validate_source(*this, st.source));
          break;
        case SK::FilterIntegerCompare:
          if (aggregated) return query("resident DELETE filter has an invalid aggregate position");
          QV_CHECK(validate_source(*this, st.source));
          break;
        case SK::Skip:
        case SK::Limit:
          if (aggregated) return query("resident DELETE pagination cannot follow aggregation");
          break;
        case SK::SumInteger:
        case SK::Count:
          if (aggregated) return query("resident DELETE continuation contains multiple aggregates");
          if (st.kind == SK::SumInteger) QV_CHECK(validate_source(*this, st.source));
          aggregated = true;
          break;
      }
    }
    QV_CHECK(validate_output_source(*this, k.output.source, aggregated));
    QV_CHECK(check(k.final_relation_obligation, Kind::Sort, ScopeKind::Expression, k.stages.size()));
  }
  if (compute_fingerprint() != fingerprint)
    return admission("resident DELETE fingerprint does not match its immutable command");
  return {};
}

Result<std::uint64_t> ResidentDeleteRequest::scratch_bytes() const {
  QV_CHECK(validate());
  std::uint64_t admitted = maximum_delete_intents, paths = 0;
  if (variable_path_selection) {
    // The one path shape is walked one trail at a time: a backend holds at
    // most one intent per entity of the image, a claim per node, the walked
    // relationships' bits and one frame per hop of the current trail; never
    // the frontier of paths the path request's own size covers (every row
    // times the longest trail, which refuses any graph past a few thousand
    // relationships).
    const std::uint64_t nodes = variable_path_selection->expected_node_slots;
    const std::uint64_t edges = variable_path_selection->expected_edge_slots;
    std::uint64_t entities = 0, frames = 0, claims = 0;
    if (__builtin_add_overflow(nodes, edges, &entities) || __builtin_add_overflow(edges, std::uint64_t{1}, &frames) ||
        __builtin_mul_overflow(frames, std::uint64_t{80}, &frames) ||
        __builtin_mul_overflow(nodes, std::uint64_t{17}, &claims) || __builtin_add_overflow(frames, claims, &paths))
      return budget("resident DELETE scratch accounting overflow");
    admitted = std::min(admitted, entities);
  }
  std::uint64_t intents = 0, reads = 0, total = 0;
  if (__builtin_mul_overflow(admitted, std::uint64_t{64}, &intents) ||
      __builtin_mul_overflow(maximum_read_dependencies, std::uint64_t{16}, &reads) ||
      __builtin_add_overflow(intents, reads, &total))
    return budget("resident DELETE scratch accounting overflow");
  std::uint64_t cells = 0;
  if (continuation && (__builtin_mul_overflow(continuation->maximum_output_cells, std::uint64_t{9}, &cells) ||
                       __builtin_add_overflow(total, cells, &total)))
    return budget("resident DELETE scratch accounting overflow");
  if (__builtin_add_overflow(total, paths, &total)) return budget("resident DELETE scratch accounting overflow");
  return total;
}

// The completion's material is hashed as a stream its pieces lay out on
// request, each task of the tree's pool writing its own chunks: a bulk
// DELETE's lists are a hundred megabytes or more of material, which a
// buffer of their own made fresh memory to fault in twice a statement (the
// road, then the publication check).
struct CompletionCursor {
  std::uint8_t* at;
  template <std::unsigned_integral T>
  void le(T v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, &v, sizeof(T));
    } else {
      types::store_le(v, at);
    }
    at += sizeof(T);
  }
  void u8(std::uint8_t v) { *at++ = v; }
  void u16(std::uint16_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void bytes(const void* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(at, data, size);
    at += size;
  }
};

// A piece of the material that is a list of records of `Size` bytes each,
// taken as `types::blake3_stream_bytes` takes a piece of bytes: a record
// the range cuts is written whole aside and its part copied.
template <std::size_t Size, typename T, typename Write>
std::size_t take_records(std::span<const T> list, const Write& write, std::size_t offset, std::size_t& count,
                         std::uint8_t*& out) {
  const std::size_t total = list.size() * Size;
  if (offset >= total) return offset - total;
  if (count == 0) return 0;
  std::size_t left = std::min(count, total - offset);
  count -= left;
  std::size_t i = offset / Size;
  const auto part = [&](std::size_t skip, std::size_t n) {
    std::uint8_t one[Size];
    CompletionCursor c{one};
    write(c, list[i++]);
    std::memcpy(out, one + skip, n);
    out += n;
    left -= n;
  };
  if (const std::size_t skip = offset % Size; skip != 0) part(skip, std::min(left, Size - skip));
  CompletionCursor c{out};
  for (; left >= Size; left -= Size) write(c, list[i++]);
  out = c.at;
  if (left != 0) part(0, left);
  return 0;
}

ResidentDeleteFingerprint ResidentDeleteResult::compute_completion_fingerprint() const {
  // An obligation is 12 bytes, an intent 20, a read 9, a receipt 45.
  constexpr std::size_t kIntent = 20, kRead = 9, kReceipt = 12 + 33;
  // The fields before the intents, between them and the reads, and after.
  std::vector<std::uint8_t> head(32 + 8 + 8 + 8 + 16 + 8 + 8 + 8 + 8 + 1 + 8 + 8 + 8 * command_attempts.size() + 8);
  std::array<std::uint8_t, 8> middle{};
  std::vector<std::uint8_t> tail(
      8 + kReceipt * receipts.size() + 1 +
      (final_relation ? 8 + 8 + 8 * final_relation->values.size() + 8 + final_relation->validity.size() : 0));
  CompletionCursor h{head.data()};
  h.bytes(request_fingerprint.data(), request_fingerprint.size());
  h.u64(execution.high);
  h.u64(execution.low);
  h.u64(16);
  h.bytes(project.uuid.bytes().data(), 16);
  h.u64(expected_bookmark.term);
  h.u64(expected_bookmark.index);
  h.u64(expected_graph_revision);
  h.u64(expected_layout_version);
  h.u8(static_cast<std::uint8_t>(completion));
  h.u64(selected_rows);
  h.u64(command_attempts.size());
  for (std::uint64_t a : command_attempts) h.u64(a);
  h.u64(intents.size());
  QV_DCHECK(h.at == head.data() + head.size());
  CompletionCursor m{middle.data()};
  m.u64(read_dependencies.size());
  CompletionCursor t{tail.data()};
  t.u64(receipts.size());
  for (const auto& r : receipts) {
    write_resident_obligation(t, r.obligation);
    t.u64(r.execution.high);
    t.u64(r.execution.low);
    t.u64(r.input_cardinality);
    t.u64(r.output_cardinality);
    t.u8(static_cast<std::uint8_t>(r.completion));
  }
  t.u8(final_relation.has_value() ? 1 : 0);
  if (final_relation) {
    t.u64(final_relation->row_count);
    t.u64(final_relation->values.size());
    for (std::int64_t v : final_relation->values) t.u64(static_cast<std::uint64_t>(v));
    t.u64(final_relation->validity.size());
    t.bytes(final_relation->validity.data(), final_relation->validity.size());
  }
  QV_DCHECK(t.at == tail.data() + tail.size());
  const auto intent = [](CompletionCursor& c, const ResidentDeleteIntent& i) {
    c.u64(i.source_row);
    c.u16(i.command);
    c.u8(static_cast<std::uint8_t>(i.target_kind));
    c.u64(i.target_id);
    c.u8(static_cast<std::uint8_t>(i.origin));
  };
  const auto read = [](CompletionCursor& c, const ResidentMutationReadDependency& d) {
    c.u8(static_cast<std::uint8_t>(d.kind));
    c.u64(d.row);
  };
  const std::size_t size =
      head.size() + kIntent * intents.size() + middle.size() + kRead * read_dependencies.size() + tail.size();
  const auto stream = [&](std::size_t offset, std::size_t count, std::uint8_t* out) {
    offset = types::blake3_stream_bytes(head, offset, count, out);
    offset = take_records<kIntent>(std::span(intents), intent, offset, count, out);
    offset = types::blake3_stream_bytes(middle, offset, count, out);
    offset = take_records<kRead>(std::span(read_dependencies), read, offset, count, out);
    types::blake3_stream_bytes(tail, offset, count, out);
  };
  static const blake3_hasher keyed = [] {
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, "quorvanta.resident-delete-completion.v1");
    return h;
  }();
  return types::blake3_tree_written(keyed, size, stream);
}

ResidentDeleteResult ResidentDeleteResult::completed(const ResidentDeleteRequest& q,
                                                     ResidentDeviceCompletion completion, std::uint64_t selected_rows,
                                                     std::vector<std::uint64_t> command_attempts,
                                                     std::vector<ResidentDeleteIntent> intents,
                                                     std::vector<ResidentMutationReadDependency> read_dependencies,
                                                     std::vector<ResidentExecutionReceipt> receipts,
                                                     std::optional<ResidentDeleteFinalRelation> final_relation) {
  ResidentDeleteResult r;
  static_cast<ResidentWriteGeneration&>(r) = q.generation();
  r.request_fingerprint = q.fingerprint;
  r.completion = completion;
  r.selected_rows = selected_rows;
  r.command_attempts = std::move(command_attempts);
  r.intents = std::move(intents);
  r.read_dependencies = std::move(read_dependencies);
  r.receipts = std::move(receipts);
  r.final_relation = std::move(final_relation);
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
    if (command.selector.kind == ResidentDeleteTargetSelector::Kind::CollectedOrdinal &&
        intent.source_row != command.selector.index)
      return corrupt("resident DELETE collected-ordinal intent changed its selected-row provenance");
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
    const ResidentDeleteTargetSelector& selector = q.commands[c].selector;
    if (selector.kind == ResidentDeleteTargetSelector::Kind::CollectedOrdinal) {
      // The row at the ordinal binds its entity: a selection here is never
      // nullable, so the one row there is makes the one attempt.
      if (attempts != (selector.index < r.selected_rows ? 1u : 0u))
        return corrupt("resident DELETE collected-ordinal command did not make its exact bounded attempt");
    }
    if (attempts > r.selected_rows) return corrupt("resident DELETE command attempted beyond its selected rows");
    if (r.receipts[at].input_cardinality != r.selected_rows || r.receipts[at].output_cardinality != attempts ||
        r.receipts[at + 1].input_cardinality != attempts || r.receipts[at + 1].output_cardinality != effects[c])
      return corrupt("resident DELETE command receipt is inconsistent");
  }
  if (q.selection_is_statically_empty) {
    const bool effects =
        std::any_of(r.command_attempts.begin(), r.command_attempts.end(), [](std::uint64_t a) { return a != 0; });
    // What it read is what the read selections found.
    if (!r.intents.empty() || (!r.read_dependencies.empty() && q.read_selections.empty()) || r.selected_rows != 1 ||
        effects)
      return corrupt("resident DELETE static-empty OPTIONAL proof returned a non-null graph effect");
  }
  if (q.continuation.has_value() != r.final_relation.has_value())
    return corrupt("resident DELETE completion disagrees with its continuation contract");
  if (q.continuation) {
    const ResidentDeleteContinuation& k = *q.continuation;
    const ResidentDeleteFinalRelation& f = *r.final_relation;
    if (f.values.size() != f.row_count || f.validity.size() != f.row_count || f.row_count > k.maximum_output_rows ||
        f.row_count > k.maximum_output_cells ||
        std::any_of(f.validity.begin(), f.validity.end(), [](std::uint8_t v) { return v > 1; }))
      return corrupt("resident DELETE final relation is misaligned or exceeds capacity");
    if (k.output.source.kind == ResidentDeleteOutputSource::Kind::NullEntity &&
        std::any_of(f.validity.begin(), f.validity.end(), [](std::uint8_t v) { return v != 0; }))
      return corrupt("resident DELETE nullable entity output contained a non-null value");
    std::uint64_t count = r.selected_rows;
    using SK = ResidentDeletePostStage::Kind;
    for (const ResidentDeletePostStage& st : k.stages) {
      const ResidentExecutionReceipt& receipt = r.receipts[at++];
      if (receipt.input_cardinality != count)
        return corrupt("resident DELETE continuation receipts do not form one row stream");
      std::uint64_t expected = count;
      switch (st.kind) {
        case SK::Project: break;
        case SK::FilterIntegerModuloEquals:
        case SK::FilterIntegerCompare:
          if (receipt.output_cardinality > count) return corrupt("resident DELETE filter increased cardinality");
          expected = receipt.output_cardinality;
          break;
        case SK::Skip: expected = count > st.rows ? count - st.rows : 0; break;
        case SK::Limit: expected = std::min(count, st.rows); break;
        case SK::SumInteger:
        case SK::Count: expected = 1; break;
      }
      if (receipt.output_cardinality != expected)
        return corrupt("resident DELETE continuation receipt has impossible cardinality");
      count = expected;
    }
    const ResidentExecutionReceipt& last = r.receipts[at++];
    if (last.input_cardinality != f.row_count || last.output_cardinality != f.row_count || f.row_count != count)
      return corrupt("resident DELETE final-relation receipt does not match its rows");
  }
  ValidatedResidentDeleteResult out;
  out.final_relation = std::move(r.final_relation);
  out.intents = std::move(r.intents);
  out.read_dependencies = std::move(r.read_dependencies);
  out.selected_rows = r.selected_rows;
  return out;
}

}  // namespace qv::execution
