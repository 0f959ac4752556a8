#include "execution/cpu/cpu_nullable_relation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "execution/cpu/cpu_variable_path.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentNullableRelationBindingKind;
using Mode = ResidentNullableRelationMatchMode;
using Pred = ResidentNullableRelationPredicate;
using Value = ResidentNullableRelationPredicateValue;
using Src = ResidentNullableRelationOutputSource;
using Placement = ResidentNullableRelationFilterPlacement;
using Step = ResidentNullableRelationProofAction;
using Truth = CpuNullableTruth;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A stage's capacity is its worst case (every row times every candidate),
// far past what most runs produce: reserving it whole can ask for more than
// the machine has. Reserve up to a bound and let the columns grow past it.
std::uint64_t reserve_ahead(std::uint64_t capacity) { return std::min<std::uint64_t>(capacity, 1u << 16); }

std::unexpected<types::Error> corrupt(std::string_view m) {
  return types::fail(ErrorCode::CorruptStorage, std::string(m));
}
std::unexpected<types::Error> budget(std::string_view m) {
  return types::fail(ErrorCode::ResultBudgetExceeded, std::string(m));
}
std::unexpected<types::Error> query_type(std::string_view m) {
  return types::fail(ErrorCode::QueryType, std::string(m));
}

Result<void> bump(std::uint64_t& counter, std::string_view overflow) {
  if (counter == kMax) return budget(overflow);
  ++counter;
  return {};
}

Result<void> poll(const types::CancellationToken& cancel, std::uint64_t row) {
  if (row % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
  return {};
}

std::uint16_t side(Kind k) { return k == Kind::Relationship ? kRelationshipSide : std::uint16_t{0}; }

std::span<const types::LabelId> labels_of(const ResidentNullableNodeDomain& d) {
  return d.kind == ResidentNullableNodeDomain::Kind::Known ? std::span<const types::LabelId>(d.ids)
                                                           : std::span<const types::LabelId>();
}
std::vector<std::uint64_t> types_of(const ResidentNullableRelationshipDomain& d) {
  std::vector<std::uint64_t> out;
  if (d.kind == ResidentNullableRelationshipDomain::Kind::Known)
    for (const auto& t : d.ids) out.push_back(t.value);
  return out;
}

struct TruthCounts {
  std::uint64_t true_rows = 0, false_rows = 0, unknown_rows = 0;
  Result<void> count(Truth t) {
    std::uint64_t& c = t == Truth::True ? true_rows : (t == Truth::False ? false_rows : unknown_rows);
    return bump(c, "CPU nullable predicate cardinality overflow");
  }
};

// The operand value of one row.
struct Operand {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Text, PresentNonText, Entity };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  types::SharedText text;
  ResidentNullableRelationBindingKind entity_kind = ResidentNullableRelationBindingKind::Node;
  std::uint32_t row = 0;
};

Result<std::uint32_t> row_value(const CpuNullableRelation& relation, std::uint64_t row,
                                const CpuNullableRelation::Introduced& introduced, ResidentNullableRelationSlot slot) {
  for (const auto& [s, v] : introduced)
    if (s == slot) return v;
  auto it = relation.columns.find(slot);
  if (it == relation.columns.end() || row >= it->second.values.size())
    return corrupt("CPU nullable predicate binding disappeared from its row");
  return it->second.values[row];
}

Result<Operand> read_operand(const ResidentReference& resident, const CpuNullableRelation& relation, std::uint64_t row,
                             const CpuNullableRelation::Introduced& introduced, const Value& v) {
  Operand o;
  switch (v.variant) {
    case Value::Variant::Null: return o;
    case Value::Variant::Boolean:
      o.kind = Operand::Kind::Boolean;
      o.boolean = v.boolean;
      return o;
    case Value::Variant::Integer:
      o.kind = Operand::Kind::Integer;
      o.integer = v.integer;
      return o;
    case Value::Variant::String:
      o.kind = Operand::Kind::Text;
      o.text = v.text;
      return o;
    case Value::Variant::Binding: {
      const std::uint32_t r = QV_TRY(row_value(relation, row, introduced, v.slot));
      if (r == kNullableNullRow) return o;
      o.kind = Operand::Kind::Entity;
      o.entity_kind = v.kind;
      o.row = r;
      return o;
    }
    case Value::Variant::IntegerProperty:
    case Value::Variant::StringProperty: {
      const std::uint32_t r = QV_TRY(row_value(relation, row, introduced, v.slot));
      if (r == kNullableNullRow) return o;
      auto value = QV_TRY(resident.mutation_property_value(side(v.kind), r, v.property));
      if (value.is_null()) return o;
      if (v.variant == Value::Variant::IntegerProperty) {
        if (value.kind() != types::ValueKind::Integer)
          return query_type("CPU nullable integer predicate read a non-integer property");
        o.kind = Operand::Kind::Integer;
        o.integer = value.as_integer();
      } else if (value.kind() == types::ValueKind::String) {
        o.kind = Operand::Kind::Text;
        o.text = value.as_string();
      } else {
        o.kind = Operand::Kind::PresentNonText;
      }
      return o;
    }
  }
  return o;
}

template <typename T>
bool compare(const T& l, const T& r, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return l == r;
    case CompareOp::NotEq: return l != r;
    case CompareOp::Less: return l < r;
    case CompareOp::LessOrEqual: return l <= r;
    case CompareOp::Greater: return l > r;
    case CompareOp::GreaterOrEqual: return l >= r;
  }
  return false;
}

Truth of(bool b) { return b ? Truth::True : Truth::False; }

// The type token: the overlay's when a delta replaced or added the
// relationship, else the base type column's; none past that column.
std::optional<std::uint64_t> edge_type(const ResidentReference& resident, std::uint32_t row) {
  if (const auto* e = resident.edge_overlay.get(overlay_row_key(row))) return (*e)->relationship_type.value;
  const auto& types = resident.base().edge_types;
  if (row < types.size()) return types[row].value;
  return std::nullopt;
}

}  // namespace

bool cpu_nullable_compare_string(std::string_view left, std::string_view right, CompareOp op) {
  // string_view compares as unsigned bytes through char_traits<char>::compare (memcmp).
  const int c = left.compare(right);
  return compare(c, 0, op);
}

std::vector<std::size_t> cpu_nullable_filter_indices(const std::vector<ResidentNullableRelationFilterStage>& filters,
                                                     Placement::Variant variant, std::uint16_t number) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < filters.size(); ++i)
    if (filters[i].placement.variant == variant && filters[i].placement.index == number) out.push_back(i);
  return out;
}

Result<Truth> cpu_nullable_predicate(const ResidentReference& resident, const CpuNullableRelation& relation,
                                     std::uint64_t row, const CpuNullableRelation::Introduced& introduced,
                                     const Pred& p, std::uint8_t layers) {
  switch (p.variant) {
    case Pred::Variant::Constant: return !p.constant ? Truth::Unknown : of(*p.constant);
    case Pred::Variant::IsNull: {
      auto v = QV_TRY(read_operand(resident, relation, row, introduced, p.left));
      return of((v.kind == Operand::Kind::Null) != p.negated);
    }
    case Pred::Variant::HasLabels: {
      auto v = QV_TRY(read_operand(resident, relation, row, introduced, Value::of_binding(p.node, Kind::Node)));
      if (v.kind == Operand::Kind::Null) return Truth::Unknown;
      if (v.kind != Operand::Kind::Entity || v.entity_kind != Kind::Node)
        return query_type("CPU nullable label predicate received a non-node value");
      if (p.labels.is_known_empty()) return Truth::False;
      return of(resident.node_is_visible(v.row, labels_of(p.labels), layers));
    }
    case Pred::Variant::CompareInteger: {
      auto l = QV_TRY(read_operand(resident, relation, row, introduced, p.left));
      auto r = QV_TRY(read_operand(resident, relation, row, introduced, p.right));
      if (l.kind == Operand::Kind::Null || r.kind == Operand::Kind::Null) return Truth::Unknown;
      if (l.kind == Operand::Kind::Integer && r.kind == Operand::Kind::Integer)
        return of(compare(l.integer, r.integer, p.operation));
      if (l.kind == Operand::Kind::Entity && r.kind == Operand::Kind::Entity && l.entity_kind == r.entity_kind &&
          (p.operation == CompareOp::Eq || p.operation == CompareOp::NotEq))
        return of((l.row == r.row) == (p.operation == CompareOp::Eq));
      return query_type("CPU nullable comparison received incompatible operand types");
    }
    case Pred::Variant::CompareString: {
      auto l = QV_TRY(read_operand(resident, relation, row, introduced, p.left));
      auto r = QV_TRY(read_operand(resident, relation, row, introduced, p.right));
      if (l.kind == Operand::Kind::Null || r.kind == Operand::Kind::Null) return Truth::Unknown;
      if (l.kind == Operand::Kind::Text && r.kind == Operand::Kind::Text)
        return of(cpu_nullable_compare_string(l.text.view(), r.text.view(), p.operation));
      return query_type("CPU nullable string comparison received incompatible operand types");
    }
    case Pred::Variant::RelationshipEndpoint: {
      auto rel = QV_TRY(
          read_operand(resident, relation, row, introduced, Value::of_binding(p.relationship, Kind::Relationship)));
      auto node = QV_TRY(read_operand(resident, relation, row, introduced, Value::of_binding(p.node, Kind::Node)));
      if (rel.kind == Operand::Kind::Null || node.kind == Operand::Kind::Null) return Truth::Unknown;
      if (rel.kind != Operand::Kind::Entity || node.kind != Operand::Kind::Entity)
        return query_type("CPU nullable relationship endpoint seed received incompatible values");
      if (!resident.edge_is_visible(rel.row, {}, layers) || !resident.node_is_visible(node.row, {}, layers))
        return Truth::False;
      auto edge = QV_TRY(resident.active_delete_edge(rel.row));
      if (!edge) return Truth::False;
      const bool source = std::get<1>(*edge) == node.row, target = std::get<2>(*edge) == node.row;
      switch (p.endpoint) {
        case ResidentNullableRelationshipEndpoint::Source: return of(source);
        case ResidentNullableRelationshipEndpoint::Target: return of(target);
        case ResidentNullableRelationshipEndpoint::Either: return of(source || target);
      }
      return Truth::False;
    }
    case Pred::Variant::Not: {
      const Truth t = QV_TRY(cpu_nullable_predicate(resident, relation, row, introduced, *p.a, layers));
      return t == Truth::Unknown ? t : of(t == Truth::False);
    }
    case Pred::Variant::And: {
      const Truth l = QV_TRY(cpu_nullable_predicate(resident, relation, row, introduced, *p.a, layers));
      if (l == Truth::False) return Truth::False;
      const Truth r = QV_TRY(cpu_nullable_predicate(resident, relation, row, introduced, *p.b, layers));
      if (l == Truth::True) return r;
      return r == Truth::False ? Truth::False : Truth::Unknown;
    }
    case Pred::Variant::Or: {
      const Truth l = QV_TRY(cpu_nullable_predicate(resident, relation, row, introduced, *p.a, layers));
      if (l == Truth::True) return Truth::True;
      const Truth r = QV_TRY(cpu_nullable_predicate(resident, relation, row, introduced, *p.b, layers));
      if (l == Truth::False) return r;
      return r == Truth::True ? Truth::True : Truth::Unknown;
    }
  }
  return Truth::Unknown;
}

CpuNullableRelation CpuNullableRelation::with_existing_columns(const CpuNullableRelation& templ,
                                                               std::uint64_t capacity) {
  capacity = reserve_ahead(capacity);
  CpuNullableRelation out;
  out.lineage.reserve(capacity);
  for (const auto& [slot, column] : templ.columns) {
    CpuNullableRelationColumn c;
    c.kind = column.kind;
    c.values.reserve(capacity);
    out.columns.emplace(slot, std::move(c));
  }
  return out;
}

Result<void> CpuNullableRelation::add_column(ResidentNullableRelationSlot slot, Kind kind, std::uint64_t capacity) {
  CpuNullableRelationColumn c;
  c.kind = kind;
  c.values.reserve(reserve_ahead(capacity));
  if (columns.contains(slot)) {
    columns.erase(slot);
    return corrupt("CPU nullable relation attempted to overwrite a live binding slot");
  }
  columns.emplace(slot, std::move(c));
  return {};
}

Result<void> CpuNullableRelation::append_source_row(std::uint64_t row, const Introduced& introduced,
                                                    CpuNullableRelation& target) const {
  if (row >= row_count) return corrupt("CPU nullable relation selected an input row outside the live relation");
  for (auto& [slot, column] : target.columns) {
    std::uint32_t v = 0;
    if (auto it = columns.find(slot); it != columns.end()) {
      if (row >= it->second.values.size()) return corrupt("CPU nullable relation input columns are not row aligned");
      v = it->second.values[row];
    } else {
      auto in = std::find_if(introduced.begin(), introduced.end(), [&](const auto& x) { return x.first == slot; });
      if (in == introduced.end()) return corrupt("CPU nullable relation omitted an introduced binding value");
      v = in->second;
    }
    column.values.push_back(v);
  }
  if (row >= lineage.size()) return corrupt("CPU nullable relation lineage is not row aligned");
  target.lineage.push_back(lineage[row]);
  if (target.row_count == kMax) return budget("CPU nullable relation row count overflow");
  ++target.row_count;
  return {};
}

bool CpuNullableRelation::aligned() const noexcept {
  if (lineage.size() != row_count) return false;
  for (const auto& [_, c] : columns)
    if (c.values.size() != row_count) return false;
  return true;
}

namespace {

struct Counters {
  std::uint64_t matched = 0, accepted = 0, nulls = 0;
};

// Whether stage s is a later hop of the pattern of the stage before it: an
// expansion of the same clause from the node the one before reached.
bool continues_path(const std::vector<ResidentNullableRelationStage>& stages, std::size_t s) {
  if (s == 0 || s >= stages.size()) return false;
  const auto* e = std::get_if<nr::Expand>(&stages[s]);
  const auto* before = std::get_if<nr::Expand>(&stages[s - 1]);
  return e && before && e->uniqueness_group == before->uniqueness_group && e->source == before->target.slot;
}

struct Executor {
  const ResidentReference& resident;
  const ResidentNullableRelationRequest& request;
  const types::CancellationToken& cancel;
  std::vector<ResidentNullableRelationReceipt> receipts;
  std::map<std::size_t, CpuNullableRelation> open_groups;
  std::vector<Step> schedule;
  // The pattern being expanded: each row's input row before its first hop,
  // and the node slots its hops reach.
  std::vector<std::uint64_t> path_origin;
  std::vector<ResidentNullableRelationSlot> path_targets;

  std::uint8_t layers() const { return request.program.layers; }

  Result<ResidentNullableRelationObligation> obligation_at(Step step) const {
    auto it = std::find(schedule.begin(), schedule.end(), step);
    if (it == schedule.end())
      return types::fail(ErrorCode::Internal, "resident nullable proof action disappeared from its manifest");
    const auto p = static_cast<std::size_t>(it - schedule.begin());
    if (p >= request.manifest.obligations.size())
      return types::fail(ErrorCode::Internal, "resident nullable proof obligation disappeared");
    return request.manifest.obligations[p];
  }

  Result<void> receipt(Step step, std::uint64_t in, std::uint64_t matched, std::uint64_t candidates,
                       std::uint64_t nulls, std::uint64_t out) {
    auto o = QV_TRY(obligation_at(step));
    receipts.push_back(
        {o, request.execution, in, matched, candidates, nulls, out, ResidentDeviceCompletion::CpuReference});
    return {};
  }

  Result<void> filter_receipt(std::size_t filter, const TruthCounts& t) {
    std::uint64_t tested = 0;
    if (__builtin_add_overflow(t.true_rows, t.false_rows, &tested) ||
        __builtin_add_overflow(tested, t.unknown_rows, &tested))
      return budget("CPU nullable predicate input cardinality overflow");
    return receipt({Step::Kind::Filter, filter}, tested, t.false_rows, t.true_rows, t.unknown_rows, t.true_rows);
  }

  // Judges one candidate by the selected filters; appends it when accepted.
  Result<bool> candidate(const CpuNullableRelation& current, std::uint64_t r, const CpuNullableRelation::Introduced& in,
                         const std::vector<std::size_t>& filters, std::vector<TruthCounts>& counts,
                         CpuNullableRelation& next, Counters& c, std::string_view overflow) {
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const Truth t = QV_TRY(cpu_nullable_predicate(resident, current, r, in,
                                                    request.predicate_program.filters[filters[i]].predicate, layers()));
      QV_CHECK(counts[i].count(t));
      if (t != Truth::True) return false;
    }
    QV_CHECK(current.append_source_row(r, in, next));
    QV_CHECK(bump(c.accepted, overflow));
    return true;
  }

  Result<CpuNullableRelation> node_scan(const CpuNullableRelation& current, const nr::NodeScan& scan, std::size_t s,
                                        bool in_group, const std::vector<std::size_t>& filters,
                                        std::vector<TruthCounts>& counts, Counters& c) {
    const std::uint64_t hint = request.capacities.stage_output_rows[s];
    std::vector<std::uint32_t> nodes;
    if (!scan.labels.is_known_empty()) {
      nodes.reserve(request.capacities.visible_node_rows);
      const auto labels = labels_of(scan.labels);
      for (std::uint64_t n = 0; n < resident.node_count; ++n) {
        QV_CHECK(poll(cancel, n));
        if (n >= kNullableNullRow) return budget("CPU nullable node row exceeds u32");
        if (resident.node_is_visible(static_cast<std::uint32_t>(n), labels, layers()))
          nodes.push_back(static_cast<std::uint32_t>(n));
      }
    }
    CpuNullableRelation next = CpuNullableRelation::with_existing_columns(current, hint);
    QV_CHECK(next.add_column(scan.output, Kind::Node, hint));
    CpuNullableRelation::Introduced in(1);
    for (std::uint64_t r = 0; r < current.row_count; ++r) {
      bool any = false;
      for (std::uint32_t n : nodes) {
        in[0] = {scan.output, n};
        any |= QV_TRY(
            candidate(current, r, in, filters, counts, next, c, "CPU nullable node-scan candidate count overflow"));
      }
      if (any) {
        QV_CHECK(bump(c.matched, "CPU nullable node-scan matched-input count overflow"));
      } else if (scan.mode == Mode::Optional && !in_group) {
        in[0] = {scan.output, kNullableNullRow};
        QV_CHECK(current.append_source_row(r, in, next));
        QV_CHECK(bump(c.nulls, "CPU nullable null-extension count overflow"));
      }
    }
    return next;
  }

  Result<const CpuNullableRelationColumn*> column(const CpuNullableRelation& rel, ResidentNullableRelationSlot slot,
                                                  Kind kind) const {
    auto it = rel.columns.find(slot);
    if (it == rel.columns.end()) return corrupt("CPU nullable relation stage references an absent binding slot");
    if (it->second.kind != kind || it->second.values.size() != rel.row_count)
      return corrupt("CPU nullable relation binding has the wrong kind or row cardinality");
    return &it->second;
  }

  Result<CpuNullableRelation> expand(const CpuNullableRelation& current, const nr::Expand& e, std::size_t s,
                                     bool in_group, const std::vector<std::size_t>& filters,
                                     std::vector<TruthCounts>& counts, Counters& c,
                                     std::vector<std::uint64_t>& sources) {
    sources.clear();
    const std::uint64_t hint = request.capacities.stage_output_rows[s];
    const auto* source = QV_TRY(column(current, e.source, Kind::Node));
    const bool introduce_target = e.target.kind == ResidentNullableRelationTarget::Kind::Introduce;
    const CpuNullableRelationColumn* existing_target = nullptr;
    if (!introduce_target) existing_target = QV_TRY(column(current, e.target.slot, Kind::Node));
    const CpuNullableRelationColumn* existing_rel = nullptr;
    bool introduce_rel = false;
    if (e.relationship) {
      auto it = current.columns.find(*e.relationship);
      if (it != current.columns.end() && it->second.kind == Kind::Relationship) existing_rel = &it->second;
      else introduce_rel = true;
    }
    std::vector<const CpuNullableRelationColumn*> different;
    for (auto slot : e.different_from) different.push_back(QV_TRY(column(current, slot, Kind::Relationship)));

    CpuNullableRelation next = CpuNullableRelation::with_existing_columns(current, hint);
    if (introduce_rel) QV_CHECK(next.add_column(*e.relationship, Kind::Relationship, hint));
    if (introduce_target) QV_CHECK(next.add_column(e.target.slot, Kind::Node, hint));
    const bool empty =
        e.source_labels.is_known_empty() || e.relationship_types.is_known_empty() || e.target_labels.is_known_empty();
    const auto source_labels = labels_of(e.source_labels);
    const auto target_labels = labels_of(e.target_labels);
    const auto rel_types = types_of(e.relationship_types);
    CpuNullableRelation::Introduced in;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint64_t r = 0; r < current.row_count; ++r) {
      QV_CHECK(poll(cancel, r));
      const std::uint32_t v = source->values[r];
      bool any = false;
      if (v != kNullableNullRow && !empty && resident.node_is_visible(v, source_labels, layers())) {
        if (cancel.is_cancelled()) return types::fail(backend_cancelled());
        if (v >= resident.node_count)
          return corrupt("CPU nullable relation expansion source is outside the resident node image");
        entries.clear();
        if (e.direction != ResidentDirection::Incoming) {
          auto [nb, ed] = QV_TRY(cpu_variable_path_adjacency_row(resident, v, false));
          for (std::size_t i = 0; i < nb.size(); ++i) entries.emplace_back(nb[i], ed[i]);
        }
        if (e.direction != ResidentDirection::Outgoing) {
          auto [nb, ed] = QV_TRY(cpu_variable_path_adjacency_row(resident, v, true));
          for (std::size_t i = 0; i < nb.size(); ++i) entries.emplace_back(nb[i], ed[i]);
        }
        // The host meets one node's relationships by (neighbour, relationship)
        // across both directions, and a self-loop of an undirected step,
        // listed in both rows, once.
        if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
        if (e.direction == ResidentDirection::Undirected)
          entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        for (const auto& [n, edge] : entries) {
          if (!resident.edge_is_visible(edge, rel_types, layers()) ||
              !resident.node_is_visible(n, target_labels, layers()))
            continue;
          if (existing_target && (existing_target->values[r] == kNullableNullRow || existing_target->values[r] != n))
            continue;
          if (existing_rel && (existing_rel->values[r] == kNullableNullRow || existing_rel->values[r] != edge))
            continue;
          if (std::any_of(different.begin(), different.end(), [&](const auto* d) { return d->values[r] == edge; }))
            continue;
          in.clear();
          if (introduce_rel) in.emplace_back(*e.relationship, edge);
          if (introduce_target) in.emplace_back(e.target.slot, n);
          any |= QV_TRY(
              candidate(current, r, in, filters, counts, next, c, "CPU nullable expansion candidate count overflow"));
        }
      }
      if (any) {
        QV_CHECK(bump(c.matched, "CPU nullable matched-input count overflow"));
      } else if (e.mode == Mode::Optional && !in_group) {
        in.clear();
        if (introduce_rel) in.emplace_back(*e.relationship, kNullableNullRow);
        if (introduce_target) in.emplace_back(e.target.slot, kNullableNullRow);
        QV_CHECK(current.append_source_row(r, in, next));
        QV_CHECK(bump(c.nulls, "CPU nullable null-extension count overflow"));
      }
      sources.resize(next.row_count, r);
    }
    return next;
  }

  Result<CpuNullableRelation> scope_project(const CpuNullableRelation& current, const nr::ScopeProject& sp,
                                            Counters& c) {
    const auto limit = sp.bindings.front().row_limit;
    const std::uint64_t k = limit ? std::min(*limit, current.row_count) : current.row_count;
    CpuNullableRelation next;
    for (const auto& b : sp.bindings) {
      auto it = current.columns.find(b.source);
      if (it == current.columns.end()) return corrupt("CPU nullable scope projection source disappeared");
      CpuNullableRelationColumn col;
      col.kind = it->second.kind;
      col.values.assign(it->second.values.begin(),
                        it->second.values.begin() +
                            static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, it->second.values.size())));
      if (!next.columns.emplace(b.output, std::move(col)).second)
        return corrupt("CPU nullable scope projection duplicated an output slot");
    }
    next.lineage.assign(
        current.lineage.begin(),
        current.lineage.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, current.lineage.size())));
    next.row_count = k;
    c.matched = c.accepted = k;
    return next;
  }

  // The host lists one input row's paths of a pattern in path order, by
  // node ids before relationship ids; hop by hop a node's relationships come
  // by (neighbour, relationship), so only paths through parallel
  // relationships need moving, and a stable sort by the path's nodes, within
  // each input row's run of rows, finds the host's order.
  Result<void> sort_paths(CpuNullableRelation& rel, const std::vector<std::uint64_t>& origin,
                          const std::vector<ResidentNullableRelationSlot>& targets) {
    std::vector<const std::vector<std::uint32_t>*> nodes;
    for (auto slot : targets) nodes.push_back(&QV_TRY(column(rel, slot, Kind::Node))->values);
    if (origin.size() != rel.row_count) return corrupt("CPU nullable path rows lost their input rows");
    std::vector<std::uint64_t> order(rel.row_count);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    const auto before = [&](std::uint64_t a, std::uint64_t b) {
      for (const auto* n : nodes)
        if ((*n)[a] != (*n)[b]) return (*n)[a] < (*n)[b];
      return false;
    };
    bool moved = false;
    for (std::uint64_t b = 0, e = 0; b < rel.row_count; b = e) {
      QV_CHECK(poll(cancel, b));
      for (e = b + 1; e < rel.row_count && origin[e] == origin[b];) ++e;
      if (std::is_sorted(order.begin() + static_cast<std::ptrdiff_t>(b), order.begin() + static_cast<std::ptrdiff_t>(e),
                         before))
        continue;
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(b), order.begin() + static_cast<std::ptrdiff_t>(e),
                       before);
      moved = true;
    }
    if (!moved) return {};
    const auto permute = [&](std::vector<std::uint32_t>& v) {
      std::vector<std::uint32_t> out(v.size());
      for (std::size_t i = 0; i < order.size(); ++i) out[i] = v[order[i]];
      v = std::move(out);
    };
    for (auto& [_, col] : rel.columns) permute(col.values);
    permute(rel.lineage);
    return {};
  }

  Result<void> final_project(const CpuNullableRelation& current, const nr::FinalProject& fp, Counters& c) {
    for (const auto& b : fp.bindings) QV_CHECK(column(current, b.source.slot, b.source.kind()));
    c.matched = c.accepted = current.row_count;
    return {};
  }

  Result<void> open_group(std::size_t g, CpuNullableRelation& current) {
    if (current.row_count > 0x100000000ull) return budget("CPU nullable OPTIONAL lineage exceeds u32");
    current.lineage.resize(current.row_count);
    for (std::uint64_t i = 0; i < current.row_count; ++i) current.lineage[i] = static_cast<std::uint32_t>(i);
    open_groups[g] = current;
    return {};
  }

  Result<CpuNullableRelation> finish_group(std::size_t g, const CpuNullableRelation& chains) {
    auto saved = open_groups.find(g);
    if (saved == open_groups.end()) return corrupt("CPU nullable OPTIONAL group omitted its parent relation");
    CpuNullableRelation parent = std::move(saved->second);
    open_groups.erase(saved);
    auto introduced = QV_TRY(request.optional_group_introduced_bindings(g));
    if (introduced.empty())
      return types::fail(ErrorCode::GpuAdmissionFailure, "CPU atomic OPTIONAL group introduced no physical binding");
    if (g > 0xFFFF) return budget("CPU nullable OPTIONAL-group filter index exceeds u16");
    CpuNullableRelation::Introduced null_template;
    for (const auto& [slot, _] : introduced) null_template.emplace_back(slot, kNullableNullRow);
    const auto filters = cpu_nullable_filter_indices(
        request.predicate_program.filters, Placement::Variant::OptionalGroupCandidates, static_cast<std::uint16_t>(g));
    std::vector<TruthCounts> counts(filters.size());
    std::vector<std::uint64_t> accepted;
    for (std::uint64_t k = 0; k < chains.row_count; ++k) {
      QV_CHECK(poll(cancel, k));
      bool complete = true;
      for (const auto& [slot, _] : introduced) {
        auto it = chains.columns.find(slot);
        if (it == chains.columns.end() || k >= it->second.values.size() || it->second.values[k] == kNullableNullRow)
          complete = false;
      }
      if (!complete) continue;
      bool pass = true;
      for (std::size_t i = 0; i < filters.size() && pass; ++i) {
        const Truth t = QV_TRY(cpu_nullable_predicate(
            resident, chains, k, {}, request.predicate_program.filters[filters[i]].predicate, layers()));
        QV_CHECK(counts[i].count(t));
        pass = t == Truth::True;
      }
      if (pass) accepted.push_back(k);
    }
    const auto last = request.predicate_program.optional_groups[g].last_stage;
    CpuNullableRelation out =
        CpuNullableRelation::with_existing_columns(chains, request.capacities.stage_output_rows[last]);
    std::uint64_t matched = 0, nulls = 0;
    // Stages keep parent order, so the accepted chains of parent p follow
    // those of p - 1: one forward pass pairs them.
    std::size_t cursor = 0;
    for (std::uint64_t p = 0; p < parent.row_count; ++p) {
      if (p >= 0x100000000ull) return budget("CPU nullable OPTIONAL parent index exceeds u32");
      std::size_t end = cursor;
      while (end < accepted.size() && chains.lineage[accepted[end]] == p) ++end;
      if (end == cursor) {
        QV_CHECK(parent.append_source_row(p, null_template, out));
        QV_CHECK(bump(nulls, "CPU atomic OPTIONAL null-extension count overflow"));
      } else {
        QV_CHECK(bump(matched, "CPU atomic OPTIONAL matched-parent count overflow"));
        for (std::size_t i = cursor; i < end; ++i) QV_CHECK(chains.append_source_row(accepted[i], {}, out));
      }
      cursor = end;
    }
    if (cursor != accepted.size()) return corrupt("CPU nullable relation lineage is not row aligned");
    for (std::size_t i = 0; i < filters.size(); ++i) QV_CHECK(filter_receipt(filters[i], counts[i]));
    QV_CHECK(receipt({Step::Kind::Group, g}, parent.row_count, matched, accepted.size(), nulls, out.row_count));
    return out;
  }

  Result<CpuNullableRelation> relation_filter(std::size_t f, const CpuNullableRelation& current) {
    CpuNullableRelation next = CpuNullableRelation::with_existing_columns(current, current.row_count);
    TruthCounts counts;
    for (std::uint64_t r = 0; r < current.row_count; ++r) {
      QV_CHECK(poll(cancel, r));
      const Truth t = QV_TRY(
          cpu_nullable_predicate(resident, current, r, {}, request.predicate_program.filters[f].predicate, layers()));
      QV_CHECK(counts.count(t));
      if (t == Truth::True) QV_CHECK(current.append_source_row(r, {}, next));
    }
    QV_CHECK(filter_receipt(f, counts));
    return next;
  }

  Result<ResidentNullableRelationOutputColumn> output(const CpuNullableRelation& rel,
                                                      const ResidentNullableRelationOutputBinding& b);
  Result<ResidentNullableRelationResult> run();
};

std::string_view incompatible(Src::Variant v) {
  switch (v) {
    case Src::Variant::IntegerProperty:
      return "CPU nullable integer output read an incompatible resident property tensor";
    case Src::Variant::StringPropertyToInteger:
      return "CPU nullable string-to-integer output read an incompatible resident property tensor";
    case Src::Variant::FloatProperty: return "CPU nullable float output read an incompatible resident property tensor";
    case Src::Variant::IntegerPropertyToFloat:
      return "CPU nullable integer-to-float output read an incompatible resident property tensor";
    case Src::Variant::StringProperty:
      return "CPU nullable string output read an incompatible resident property tensor";
    default: return "CPU nullable integer-to-string output read an incompatible resident property tensor";
  }
}

Result<ResidentNullableRelationOutputColumn> Executor::output(const CpuNullableRelation& rel,
                                                              const ResidentNullableRelationOutputBinding& b) {
  const Src& s = b.source;
  auto it = rel.columns.find(s.slot);
  if (it == rel.columns.end()) return corrupt("CPU nullable relation stage references an absent binding slot");
  if (it->second.kind != s.kind() || it->second.values.size() != rel.row_count)
    return corrupt("CPU nullable relation binding has the wrong kind or row cardinality");
  ResidentNullableRelationOutputColumn col;
  col.source_descriptor = s;
  col.rows = it->second.values;
  col.row_count = rel.row_count;
  const std::size_t n = col.rows.size();
  const bool text = s.variant == Src::Variant::StringProperty || s.variant == Src::Variant::IntegerPropertyToString;
  switch (s.variant) {
    case Src::Variant::Entity:
    case Src::Variant::NullProperty: return col;
    case Src::Variant::IntegerProperty:
    case Src::Variant::StringPropertyToInteger:
      col.integers.reserve(n);
      col.validity.reserve(n);
      break;
    case Src::Variant::FloatProperty:
    case Src::Variant::IntegerPropertyToFloat:
      col.floats.reserve(n);
      col.validity.reserve(n);
      break;
    case Src::Variant::StringProperty:
    case Src::Variant::IntegerPropertyToString:
      col.offsets.reserve(n + 1);
      col.offsets.push_back(0);
      col.validity.reserve(n);
      break;
    case Src::Variant::RelationshipType: col.tokens.reserve(n); break;
    case Src::Variant::EntityLabelPredicate:
      col.booleans.reserve(n);
      col.validity.reserve(n);
      break;
  }
  const auto rel_types = std::holds_alternative<ResidentNullableRelationshipDomain>(s.domain)
                             ? types_of(std::get<ResidentNullableRelationshipDomain>(s.domain))
                             : std::vector<std::uint64_t>();
  for (std::size_t r = 0; r < n; ++r) {
    QV_CHECK(poll(cancel, r));
    const std::uint32_t row = col.rows[r];
    const bool null_row = row == kNullableNullRow;
    std::optional<types::ScalarValue> value;
    if (!null_row && s.reads_property()) {
      auto v = QV_TRY(resident.mutation_property_value(side(s.stored_kind), row, s.property));
      if (!v.is_null()) value = std::move(v);
    }
    switch (s.variant) {
      case Src::Variant::IntegerProperty:
      case Src::Variant::StringPropertyToInteger: {
        std::optional<std::int64_t> x;
        if (value) {
          const auto want =
              s.variant == Src::Variant::IntegerProperty ? types::ValueKind::Integer : types::ValueKind::String;
          if (value->kind() != want) return corrupt(incompatible(s.variant));
          x = want == types::ValueKind::Integer ? std::optional(value->as_integer())
                                                : parse_resident_decimal_i64(value->as_string().view());
        }
        col.integers.push_back(x.value_or(0));
        col.validity.push_back(x ? 1 : 0);
        break;
      }
      case Src::Variant::FloatProperty:
      case Src::Variant::IntegerPropertyToFloat: {
        std::optional<double> x;
        if (value) {
          if (s.variant == Src::Variant::FloatProperty) {
            if (value->kind() != types::ValueKind::Float) return corrupt(incompatible(s.variant));
            x = value->as_float();
          } else {
            if (value->kind() != types::ValueKind::Integer) return corrupt(incompatible(s.variant));
            x = static_cast<double>(value->as_integer());
          }
        }
        col.floats.push_back(x.value_or(0.0));
        col.validity.push_back(x ? 1 : 0);
        break;
      }
      case Src::Variant::StringProperty:
      case Src::Variant::IntegerPropertyToString: {
        std::string rendered;
        std::string_view bytes;
        types::SharedText keep;
        if (value) {
          if (s.variant == Src::Variant::StringProperty) {
            if (value->kind() != types::ValueKind::String) return corrupt(incompatible(s.variant));
            keep = value->as_string();
            bytes = keep.view();
            if (bytes.size() > 0xFFFFFFFFull) return corrupt("CPU nullable string output exceeds the sealed u32 width");
            if (bytes.size() > s.maximum_bytes)
              return corrupt("CPU nullable string output exceeds its sealed property width");
          } else {
            if (value->kind() != types::ValueKind::Integer) return corrupt(incompatible(s.variant));
            rendered = std::to_string(value->as_integer());
            if (rendered.size() > 20)
              return types::fail(ErrorCode::Internal, "CPU nullable integer rendering exceeded its i64 width bound");
            bytes = rendered;
          }
          col.bytes.insert(col.bytes.end(), bytes.begin(), bytes.end());
        }
        col.validity.push_back(value ? 1 : 0);
        break;
      }
      case Src::Variant::RelationshipType: {
        std::uint64_t token = 0;
        if (!null_row) {
          if (row >= resident.edge_count)
            return corrupt("CPU nullable relationship-type output row is outside the resident edge image");
          auto t = edge_type(resident, row);
          if (!t) return corrupt("CPU nullable relationship-type output row has no canonical type token");
          token = *t;
        }
        col.tokens.push_back(token);
        break;
      }
      case Src::Variant::EntityLabelPredicate: {
        std::uint8_t v = 0;
        if (!null_row) {
          if (const auto* nd = std::get_if<ResidentNullableNodeDomain>(&s.domain)) {
            if (!resident.node_is_visible(row, {}, layers()))
              return corrupt("CPU nullable label output references an invisible node row");
            if (nd->kind == ResidentNullableNodeDomain::Kind::Any)
              return corrupt("CPU nullable label output received an unsealed node domain");
            v = nd->kind == ResidentNullableNodeDomain::Kind::Known && resident.node_is_visible(row, nd->ids, layers());
          } else {
            const auto& rd = std::get<ResidentNullableRelationshipDomain>(s.domain);
            if (!resident.edge_is_visible(row, {}, layers()))
              return corrupt("CPU nullable type-predicate output references an invisible relationship row");
            if (rd.kind == ResidentNullableRelationshipDomain::Kind::Any)
              return corrupt("CPU nullable type-predicate output received an unsealed relationship domain");
            v = rd.kind == ResidentNullableRelationshipDomain::Kind::Known &&
                resident.edge_is_visible(row, rel_types, layers());
          }
        }
        col.booleans.push_back(v);
        col.validity.push_back(null_row ? 0 : 1);
        break;
      }
      default: break;
    }
    if (text) {
      if (col.bytes.size() > 0xFFFFFFFFull)
        return budget(s.variant == Src::Variant::StringProperty
                          ? "CPU nullable string output arena exceeds u32"
                          : "CPU nullable integer-to-string output arena exceeds u32");
      col.offsets.push_back(static_cast<std::uint32_t>(col.bytes.size()));
    }
  }
  return col;
}

Result<ResidentNullableRelationResult> Executor::run() {
  schedule = QV_TRY(nullable_relation_proof_actions(request.program, request.predicate_program));
  receipts.reserve(request.manifest.obligations.size());
  const auto& groups = request.predicate_program.optional_groups;
  const auto& filters = request.predicate_program.filters;
  CpuNullableRelation current = CpuNullableRelation::unit();
  for (std::size_t s = 0; s < request.program.stages.size(); ++s) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (!current.aligned()) return corrupt("CPU nullable relation produced misaligned binding columns");
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (groups[g].first_stage == s) QV_CHECK(open_group(g, current));
    const bool in_group = std::any_of(groups.begin(), groups.end(),
                                      [&](const auto& g) { return g.first_stage <= s && s <= g.last_stage; });
    if (!in_group && s > 0xFFFF) return budget("CPU nullable candidate-filter stage exceeds u16");
    const auto selected =
        cpu_nullable_filter_indices(filters, Placement::Variant::OptionalCandidates, static_cast<std::uint16_t>(s));
    std::vector<TruthCounts> counts(selected.size());
    Counters c;
    const std::uint64_t input = current.row_count;
    const auto& stage = request.program.stages[s];
    if (const auto* scan = std::get_if<nr::NodeScan>(&stage)) {
      current = QV_TRY(node_scan(current, *scan, s, in_group, selected, counts, c));
    } else if (const auto* e = std::get_if<nr::Expand>(&stage)) {
      std::vector<std::uint64_t> sources;
      current = QV_TRY(expand(current, *e, s, in_group, selected, counts, c, sources));
      if (continues_path(request.program.stages, s)) {
        for (auto& f : sources) f = path_origin[f];
      } else {
        path_targets.clear();
      }
      path_origin = std::move(sources);
      path_targets.push_back(e->target.slot);
      if (path_targets.size() > 1 && !continues_path(request.program.stages, s + 1))
        QV_CHECK(sort_paths(current, path_origin, path_targets));
    } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stage)) {
      current = QV_TRY(scope_project(current, *sp, c));
    } else {
      QV_CHECK(final_project(current, std::get<nr::FinalProject>(stage), c));
    }
    if (!current.aligned()) return corrupt("CPU nullable relation produced misaligned binding columns");
    if (c.accepted > request.capacities.stage_candidate_rows[s] ||
        current.row_count > request.capacities.stage_output_rows[s])
      return corrupt("CPU nullable relation exceeded its immutable stage capacity");
    for (std::size_t i = 0; i < selected.size(); ++i) QV_CHECK(filter_receipt(selected[i], counts[i]));
    QV_CHECK(receipt({Step::Kind::Stage, s}, input, c.matched, c.accepted, c.nulls, current.row_count));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].last_stage != s) continue;
      current = QV_TRY(finish_group(g, current));
      if (!current.aligned()) return corrupt("CPU nullable relation produced misaligned binding columns");
      break;
    }
    for (auto f :
         cpu_nullable_filter_indices(filters, Placement::Variant::RelationAfter, static_cast<std::uint16_t>(s)))
      current = QV_TRY(relation_filter(f, current));
  }
  if (!open_groups.empty()) return corrupt("CPU nullable relation left an OPTIONAL group unfinished");
  if (current.row_count > request.capacities.max_output_rows)
    return budget("CPU nullable relation final output exceeded the admitted client row budget");
  if (request.program.stages.empty())
    return types::fail(ErrorCode::Internal, "CPU nullable relation final stage disappeared");
  const auto* fp = std::get_if<nr::FinalProject>(&request.program.stages.back());
  if (!fp) return corrupt("CPU nullable relation did not finish with a final projection");
  ResidentNullableRelationResult result;
  result.columns.reserve(fp->bindings.size());
  for (const auto& b : fp->bindings) result.columns.push_back(QV_TRY(output(current, b)));
  result.receipts = std::move(receipts);
  result.generation = request.generation;
  result.execution = request.execution;
  result.fingerprint = request.manifest.fingerprint;
  result.row_count = current.row_count;
  result.scratch_bytes = QV_TRY(request.scratch_bytes());
  return result;
}

}  // namespace

Result<ResidentNullableRelationResult> execute_cpu_nullable_relation(const ResidentReference& resident,
                                                                     const ResidentNullableRelationRequest& request,
                                                                     const types::CancellationToken& cancel) {
  Executor e{resident, request, cancel, {}, {}, {}, {}, {}};
  return e.run();
}

Result<std::pair<std::uint64_t, std::uint64_t>> cpu_nullable_visible_rows(const ResidentReference& resident,
                                                                          std::uint8_t layers,
                                                                          const types::CancellationToken& cancel) {
  return resident.visible_row_counts(layers, cancel);
}

Result<ResidentNullableRelationResult> execute_nullable_relation(const CpuBackend& backend,
                                                                 const ResidentNullableRelationRequest& request,
                                                                 const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(request.validate());
  const auto& g = request.generation;
  const std::shared_ptr<const ResidentReference> resident = backend.resident(g.project);
  if (!resident) return types::fail(project_not_resident(g.project));
  if (resident->bookmark.term != g.bookmark.term || resident->bookmark.index != g.bookmark.index ||
      resident->graph_revision != g.graph_revision || resident->layout_version != g.layout_version ||
      resident->node_count != request.capacities.node_slot_count ||
      resident->edge_count != request.capacities.relationship_slot_count)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident nullable relation expected a different bookmark, graph revision, layout, or "
                       "dense-row generation");
  const auto [nodes, edges] = QV_TRY(cpu_nullable_visible_rows(*resident, request.program.layers, cancel));
  if (nodes != request.capacities.visible_node_rows || edges != request.capacities.visible_relationship_rows)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident nullable relation visible-row capacities do not match the pinned generation");
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  auto reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  return execute_cpu_nullable_relation(*resident, request, cancel);
}

}  // namespace qv::execution
