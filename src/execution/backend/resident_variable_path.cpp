#include "execution/backend/resident_variable_path.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "types/blake3_hash.h"
#include "types/blake3_le.h"
#include "execution/backend/resident_fingerprint_feed.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentObligationKind;
using Scope = ResidentObligationScope::Kind;

constexpr std::uint64_t kU32 = std::uint64_t{1} << 32;
constexpr std::string_view kFingerprintTag = "quorvanta-resident-variable-path-request-v6";

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// ---- fingerprint stream

struct Hasher {
  types::Blake3 h;
  void bytes(const void* p, std::size_t n) { h.update(p, n); }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u16(std::uint16_t v) { types::blake3_update_le(h, v); }
  void u32(std::uint32_t v) { types::blake3_update_le(h, v); }
  void u64(std::uint64_t v) { types::blake3_update_le(h, v); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void optional_u64(const std::optional<std::uint64_t>& v) {
    flag(v.has_value());
    if (v) u64(*v);
  }
  template <typename Id>
  void ids(const std::vector<Id>& v) {
    u64(v.size());
    for (const Id& id : v) u64(id.value);
  }
  // Kinds numbered from 1, as the mutation streams write them.
  void obligation(const ResidentExecutionObligation& o) { write_resident_obligation(*this, o); }
  void predicates(const std::vector<ResidentVariablePathStringSetPredicate>& list) {
    u64(list.size());
    for (const auto& p : list) {
      u64(p.property.value);
      u64(p.values.size());
      for (const auto& v : p.values) {
        u64(v.size());
        bytes(v.data(), v.size());
      }
    }
  }
  void scan(const ResidentVariablePathScan& s) {
    ids(s.labels);
    predicates(s.predicates);
    obligation(s.obligation);
  }
  std::array<std::uint8_t, 32> finish() const { return h.digest(); }
};

std::optional<std::uint64_t> optional_id(const auto& v) {
  return v ? std::optional<std::uint64_t>(v->value) : std::nullopt;
}

void hash_projection(Hasher& h, const ResidentVariablePathFinalProjection& projection) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, vp::Publications>) {
          h.u8(0x00);
        } else if constexpr (std::is_same_v<T, vp::CountBoundUndirectedPaths>) {
          h.u8(0x01);
          h.u16(p.segment);
          h.obligation(p.obligation);
        } else if constexpr (std::is_same_v<T, vp::GroupedParentPathLists>) {
          h.u8(0x02);
          h.obligation(p.obligation);
        } else if constexpr (std::is_same_v<T, vp::SelectedPublications>) {
          h.u8(0x03);
          h.u8(static_cast<std::uint8_t>(p.predicate));
          h.obligation(p.obligation);
        } else if constexpr (std::is_same_v<T, vp::PathNodeOutgoingLabelCounts>) {
          h.u8(0x04);
          h.optional_u64(optional_id(p.label));
          h.u64(p.maximum_inner_paths);
          h.obligation(p.traversal_obligation);
          h.obligation(p.aggregate_obligation);
        } else if constexpr (std::is_same_v<T, vp::OrderedParentPathLists>) {
          h.u8(0x05);
          h.flag(p.ascending);
          h.optional_u64(optional_id(p.property));
          h.obligation(p.aggregate_obligation);
          h.obligation(p.sort_obligation);
        } else if constexpr (std::is_same_v<T, vp::IndependentOneHopPathEquality>) {
          h.u8(0x06);
          h.u8(static_cast<std::uint8_t>(p.secondary_direction));
          h.optional_u64(optional_id(p.secondary_start_label));
          h.u64(p.maximum_secondary_paths);
          h.u64(p.maximum_pair_rows);
          h.obligation(p.scan_obligation);
          h.obligation(p.traversal_obligation);
          h.obligation(p.cartesian_obligation);
          h.obligation(p.expression_obligation);
        } else if constexpr (std::is_same_v<T, vp::CorrelatedOutgoingPathDisjunction>) {
          h.u8(0x07);
          h.u64(p.start_property.value);
          h.i64(p.start_value);
          h.u64(p.relationship_type.value);
          h.optional_u64(optional_id(p.target_label));
          h.u64(p.maximum_secondary_witnesses);
          h.obligation(p.traversal_obligation);
          h.obligation(p.filter_obligation);
          h.obligation(p.aggregate_obligation);
        } else if constexpr (std::is_same_v<T, vp::UndirectedCycleChordNodeFilter>) {
          h.u8(0x08);
          h.u64(p.property.value);
          h.i64(p.start_value);
          h.i64(p.second_value);
          h.u64(p.maximum_chord_rows);
          h.obligation(p.traversal_obligation);
          h.obligation(p.filter_obligation);
        } else if constexpr (std::is_same_v<T, vp::IndependentPathRelationshipPropertySum>) {
          h.u8(0x09);
          h.u16(p.relationship_segment);
          h.u64(p.property.value);
          h.u64(p.maximum_secondary_paths);
          h.u64(p.maximum_pair_rows);
          h.obligation(p.scan_obligation);
          h.obligation(p.traversal_obligation);
          h.obligation(p.cartesian_obligation);
          h.obligation(p.aggregate_obligation);
        } else if constexpr (std::is_same_v<T, vp::MixedTypeOrder>) {
          h.u8(0x0a);
          h.flag(p.descending);
          h.flag(p.limit.has_value());
          h.u64(p.limit.value_or(UINT64_MAX));
          h.obligation(p.unwind_obligation);
          h.obligation(p.sort_obligation);
        } else if constexpr (std::is_same_v<T, vp::OrderedOneHopRelationships>) {
          h.u8(0x0b);
          h.flag(p.ascending);
          h.u64(p.property.value);
          h.obligation(p.sort_obligation);
        } else if constexpr (std::is_same_v<T, vp::GroupedIntermediateCount>) {
          h.u8(0x0c);
          h.u16(p.group_segment);
          h.u64(p.excluded_property.value);
          h.bytes(p.excluded_value.data(), p.excluded_value.size());
          h.u32(p.minimum_group_size);
          h.obligation(p.group_obligation);
          h.obligation(p.group_filter_obligation);
          h.obligation(p.property_filter_obligation);
          h.obligation(p.final_aggregate_obligation);
        } else if constexpr (std::is_same_v<T, vp::GroupedNodePathsByLength>) {
          h.u8(0x0d);
          h.obligation(p.aggregate_obligation);
          h.obligation(p.sort_obligation);
        } else if constexpr (std::is_same_v<T, vp::SkipOrderedNodePropertyJoin>) {
          h.u8(0x0e);
          h.u64(p.order_property.value);
          h.u64(p.dependency_property.value);
          h.u64(p.target_property.value);
          h.u32(p.skip_rows);
          h.obligation(p.sort_obligation);
          h.obligation(p.skip_obligation);
          h.obligation(p.filter_obligation);
          h.obligation(p.distinct_obligation);
        } else if constexpr (std::is_same_v<T, vp::GroupedEndNodeAveragePathLength>) {
          h.u8(0x0f);
          h.obligation(p.aggregate_obligation);
        } else if constexpr (std::is_same_v<T, vp::GroupedMinimumPathLengthEndpointLists>) {
          h.u8(0x10);
          h.obligation(p.filter_obligation);
          h.obligation(p.pair_aggregate_obligation);
          h.obligation(p.list_aggregate_obligation);
        } else if constexpr (std::is_same_v<T, vp::CountPublications>) {
          h.u8(0x11);
          h.obligation(p.obligation);
        }
      },
      projection);
}

// ---- validation helpers

bool canonical_ids(const auto& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (!(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

// Bytewise, a proper prefix first.
int compare_bytes(const types::SharedText& a, const types::SharedText& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool canonical_predicate(const ResidentVariablePathStringSetPredicate& p) {
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    if (p.values[i].size() >= kU32) return false;
    if (i > 0 && compare_bytes(p.values[i - 1], p.values[i]) >= 0) return false;
  }
  return true;
}

int compare_predicates(const ResidentVariablePathStringSetPredicate& a,
                       const ResidentVariablePathStringSetPredicate& b) {
  if (a.property != b.property) return a.property < b.property ? -1 : 1;
  const std::size_t n = std::min(a.values.size(), b.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_bytes(a.values[i], b.values[i]); c != 0) return c;
  }
  return a.values.size() < b.values.size() ? -1 : a.values.size() > b.values.size() ? 1 : 0;
}

bool canonical_predicate_list(const std::vector<ResidentVariablePathStringSetPredicate>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!canonical_predicate(list[i])) return false;
    if (i > 0 && compare_predicates(list[i - 1], list[i]) >= 0) return false;
  }
  return true;
}

// One set of used identifiers across the whole validation.
struct ObligationCheck {
  std::set<std::uint64_t> used;
  bool operator()(const ResidentExecutionObligation& o, Kind kind, Scope scope, std::uint16_t operand = 0) {
    if (o.id == 0 || o.kind != kind || o.scope.kind != scope) return false;
    if (ResidentObligationScope::has_index(scope) && o.scope.index != operand) return false;
    return used.insert(o.id).second;
  }
};

bool one_hop(const ResidentVariablePathSegment& s) { return s.minimum_hops == 1 && s.maximum_hops == 1u; }
bool unbounded(const ResidentVariablePathSegment& s) { return s.minimum_hops == 1 && !s.maximum_hops; }

Result<void> validate_projection(const ResidentVariablePathRequest& r, ObligationCheck& ok) {
  const std::size_t n = r.segments.size();
  const bool side_scans = !r.multiplicity_scans.empty() || r.bound_terminal_scan.has_value();
  const bool mandatory = !r.optional;
  const auto& s0 = r.segments[0];
  auto query = [](std::string_view m) { return types::fail(ErrorCode::QueryType, std::string(m)); };
  return std::visit(
      [&](const auto& p) -> Result<void> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, vp::Publications>) {
          return {};
        } else if constexpr (std::is_same_v<T, vp::CountBoundUndirectedPaths>) {
          if (p.segment < n && r.segments[p.segment].direction == ResidentDirection::Undirected &&
              one_hop(r.segments[p.segment]) && mandatory && ok(p.obligation, Kind::Aggregate, Scope::PatternFinal)) {
            return {};
          }
          return query("bound-relationship path count has an invalid segment or aggregate obligation");
        } else if constexpr (std::is_same_v<T, vp::GroupedParentPathLists>) {
          if (r.optional && ok(p.obligation, Kind::Aggregate, Scope::PatternFinal)) return {};
          return query("grouped path-list publication requires OPTIONAL parent coverage and one aggregate obligation");
        } else if constexpr (std::is_same_v<T, vp::GroupedNodePathsByLength>) {
          if (n == 1 && s0.direction == ResidentDirection::Outgoing && unbounded(s0) &&
              !s0.relationship_types_known_empty && !s0.target_labels_known_empty && s0.relationship_types.empty() &&
              s0.target_labels.empty() && !side_scans && mandatory &&
              ok(p.aggregate_obligation, Kind::Aggregate, Scope::PatternFinal) &&
              ok(p.sort_obligation, Kind::Sort, Scope::PatternFinal)) {
            return {};
          }
          return query(
              "grouped path lengths require one mandatory unbounded outgoing trail and unique aggregate/sort "
              "obligations");
        } else if constexpr (std::is_same_v<T, vp::GroupedEndNodeAveragePathLength> ||
                             std::is_same_v<T, vp::GroupedMinimumPathLengthEndpointLists>) {
          const bool shape = n == 1 && s0.direction == ResidentDirection::Outgoing && unbounded(s0) &&
                             !s0.relationship_types_known_empty && mandatory && !side_scans &&
                             !s0.target_labels_known_empty;
          if constexpr (std::is_same_v<T, vp::GroupedEndNodeAveragePathLength>) {
            if (shape && ok(p.aggregate_obligation, Kind::Aggregate, Scope::PatternFinal)) return {};
            return query(
                "grouped terminal-node path averages require one mandatory unbounded outgoing trail and one "
                "aggregate obligation");
          } else {
            if (shape && ok(p.filter_obligation, Kind::Filter, Scope::PatternFinal) &&
                ok(p.pair_aggregate_obligation, Kind::Aggregate, Scope::PatternFinal) &&
                ok(p.list_aggregate_obligation, Kind::Aggregate, Scope::PatternFinal)) {
              return {};
            }
            return query(
                "minimum path-length endpoint lists require one mandatory unbounded outgoing trail and unique "
                "filter/aggregate obligations");
          }
        } else if constexpr (std::is_same_v<T, vp::SkipOrderedNodePropertyJoin>) {
          const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&r.input);
          if (n == 1 && s0.direction == ResidentDirection::Outgoing && s0.minimum_hops == 0 && s0.maximum_hops == 0u &&
              !s0.relationship_types_known_empty && !s0.target_labels_known_empty && !s0.target_equals_path_start &&
              s0.relationship_types.empty() && s0.relationship_integer_predicates.empty() && s0.target_labels.empty() &&
              s0.target_predicates.empty() && scan && scan->labels.empty() && scan->predicates.empty() && mandatory &&
              !side_scans && p.skip_rows == 1 && ok(p.sort_obligation, Kind::Sort, Scope::PatternFinal) &&
              ok(p.skip_obligation, Kind::Sort, Scope::PatternFinal) &&
              ok(p.filter_obligation, Kind::Filter, Scope::PatternFinal) &&
              ok(p.distinct_obligation, Kind::Aggregate, Scope::PatternFinal)) {
            return {};
          }
          return query(
              "ordered WITH/SKIP dependency join requires one all-node identity scan and a unique "
              "sort/skip/filter/distinct obligation chain");
        } else if constexpr (std::is_same_v<T, vp::SelectedPublications>) {
          using Pred = ResidentVariablePathPublicationPredicate;
          bool shape = false;
          if (p.predicate == Pred::UnmatchedAndStartNotBoundTerminal) {
            shape = r.bound_terminal_scan.has_value() && r.optional;
          } else if (p.predicate == Pred::All || p.predicate == Pred::StartEqualsEnd) {
            shape = mandatory;
          }
          if (shape && ok(p.obligation, Kind::PatternFilter, Scope::PatternFinal)) return {};
          return query("selected variable-path publication has an invalid predicate or filter obligation");
        } else if constexpr (std::is_same_v<T, vp::PathNodeOutgoingLabelCounts>) {
          if (n == 1 && mandatory && one_hop(s0) && p.maximum_inner_paths >= 1 && p.maximum_inner_paths < kU32 &&
              s0.direction != ResidentDirection::Undirected &&
              ok(p.traversal_obligation, Kind::PatternTraversal, Scope::PatternLeaf, 1) &&
              ok(p.aggregate_obligation, Kind::Aggregate, Scope::PatternFinal)) {
            return {};
          }
          return query(
              "path-node label counts require one exact primary hop and unique traversal/aggregate obligations");
        } else if constexpr (std::is_same_v<T, vp::OrderedParentPathLists>) {
          if (n == 1 && p.ascending && r.optional && s0.direction == ResidentDirection::Undirected && one_hop(s0) &&
              ok(p.aggregate_obligation, Kind::Aggregate, Scope::PatternFinal) &&
              ok(p.sort_obligation, Kind::Sort, Scope::PatternFinal)) {
            return {};
          }
          return query(
              "ordered parent path lists require one OPTIONAL undirected hop and unique aggregate/sort obligations");
        } else if constexpr (std::is_same_v<T, vp::OrderedOneHopRelationships>) {
          if (!r.bound_terminal_scan && n == 1 && mandatory && r.multiplicity_scans.empty() && p.ascending &&
              one_hop(s0) && s0.direction != ResidentDirection::Undirected &&
              ok(p.sort_obligation, Kind::Sort, Scope::PatternFinal)) {
            return {};
          }
          return query("ordered one-hop relationships require one mandatory directed hop and a unique sort obligation");
        } else if constexpr (std::is_same_v<T, vp::GroupedIntermediateCount>) {
          if (n == 2 && s0.direction == ResidentDirection::Undirected && one_hop(s0) &&
              r.segments[1].direction == ResidentDirection::Outgoing && one_hop(r.segments[1]) && mandatory &&
              r.multiplicity_scans.empty() && p.minimum_group_size == 2 && p.group_segment == 0 &&
              !r.bound_terminal_scan && ok(p.group_obligation, Kind::Aggregate, Scope::PatternFinal) &&
              ok(p.group_filter_obligation, Kind::PatternFilter, Scope::PatternFinal) &&
              ok(p.property_filter_obligation, Kind::PatternFilter, Scope::PatternFinal) &&
              ok(p.final_aggregate_obligation, Kind::Aggregate, Scope::PatternFinal)) {
            return {};
          }
          return query("grouped intermediate count has an invalid path or obligation chain");
        } else if constexpr (std::is_same_v<T, vp::IndependentOneHopPathEquality>) {
          std::uint64_t square = 0;
          if (n == 1 && mandatory && s0.direction == ResidentDirection::Outgoing && one_hop(s0) &&
              p.secondary_direction == ResidentDirection::Incoming && p.maximum_secondary_paths < kU32 &&
              p.maximum_pair_rows < kU32 &&
              !mul_overflows(p.maximum_secondary_paths, p.maximum_secondary_paths, square) &&
              p.maximum_pair_rows == square && ok(p.scan_obligation, Kind::PatternScan, Scope::PatternScanN) &&
              ok(p.traversal_obligation, Kind::PatternTraversal, Scope::PatternLeaf, 1) &&
              ok(p.cartesian_obligation, Kind::PatternCartesian, Scope::PatternCartesian) &&
              ok(p.expression_obligation, Kind::Expression, Scope::Expression, 0)) {
            return {};
          }
          return query("independent path equality has an invalid secondary scan, capacity, or obligation chain");
        } else if constexpr (std::is_same_v<T, vp::CorrelatedOutgoingPathDisjunction>) {
          if (r.bound_terminal_scan && r.optional && r.multiplicity_scans.empty() && n == 1 &&
              s0.direction == ResidentDirection::Outgoing && one_hop(s0) && !s0.relationship_types_known_empty &&
              s0.relationship_types.size() == 1 && s0.relationship_types[0] == p.relationship_type &&
              p.maximum_secondary_witnesses < kU32 &&
              ok(p.traversal_obligation, Kind::PatternTraversal, Scope::PatternLeaf, 1) &&
              ok(p.filter_obligation, Kind::PatternFilter, Scope::PatternFinal) &&
              ok(p.aggregate_obligation, Kind::Aggregate, Scope::PatternFinal)) {
            return {};
          }
          return query("correlated path disjunction has an invalid primary path, capacity, or obligation chain");
        } else if constexpr (std::is_same_v<T, vp::UndirectedCycleChordNodeFilter>) {
          bool shape = n == 4;
          for (std::size_t i = 0; shape && i < n; ++i) {
            const auto& s = r.segments[i];
            shape = s.direction == ResidentDirection::Undirected && one_hop(s) && s.relationship_types.empty() &&
                    s.target_labels.empty() && !s.relationship_types_known_empty && !s.target_labels_known_empty &&
                    s.target_equals_path_start == (i == 3);
          }
          if (shape && mandatory && !side_scans && p.maximum_chord_rows >= 1 && p.maximum_chord_rows < kU32 &&
              ok(p.traversal_obligation, Kind::PatternTraversal, Scope::PatternLeaf, 4) &&
              ok(p.filter_obligation, Kind::PatternFilter, Scope::PatternFinal)) {
            return {};
          }
          return query("cycle-chord projection has an invalid primary trail, capacity, or obligation chain");
        } else if constexpr (std::is_same_v<T, vp::IndependentPathRelationshipPropertySum>) {
          bool shape = n == 2 && s0.direction == ResidentDirection::Outgoing && one_hop(s0) &&
                       r.segments[1].direction == ResidentDirection::Incoming && one_hop(r.segments[1]);
          for (std::size_t i = 0; shape && i < n; ++i) {
            const auto& s = r.segments[i];
            shape = s.relationship_types.empty() && s.target_labels.empty() && !s.relationship_types_known_empty &&
                    !s.target_labels_known_empty;
          }
          std::uint64_t product = 0;
          if (shape && mandatory && !side_scans && p.relationship_segment == 0 && p.maximum_secondary_paths < kU32 &&
              p.maximum_pair_rows < kU32 && !mul_overflows(p.maximum_secondary_paths, r.maximum_output_rows, product) &&
              p.maximum_pair_rows == product && ok(p.scan_obligation, Kind::PatternScan, Scope::PatternScanN) &&
              ok(p.traversal_obligation, Kind::PatternTraversal, Scope::PatternLeaf, 2) &&
              ok(p.cartesian_obligation, Kind::PatternCartesian, Scope::PatternCartesian) &&
              ok(p.aggregate_obligation, Kind::Aggregate, Scope::PatternFinal)) {
            return {};
          }
          return query("independent path-property sum has an invalid primary trail, capacity, or obligation chain");
        } else if constexpr (std::is_same_v<T, vp::MixedTypeOrder>) {
          if (n == 1 && r.maximum_output_rows <= 1 && r.expected_edge_slots <= 1 && !side_scans && mandatory &&
              s0.direction == ResidentDirection::Outgoing && one_hop(s0) && (!p.limit || *p.limit <= 10) &&
              ok(p.unwind_obligation, Kind::Expression, Scope::PatternFinal) &&
              ok(p.sort_obligation, Kind::Sort, Scope::PatternFinal)) {
            return {};
          }
          return query(
              "mixed-type path ordering requires one bounded outgoing hop and unique expression/sort obligations");
        } else if constexpr (std::is_same_v<T, vp::CountPublications>) {
          // One row per (parent, end) would count ends, not paths.
          if (!r.distinct_endpoints && ok(p.obligation, Kind::Aggregate, Scope::PatternFinal)) return {};
          return query("counted variable-path publication requires path rows and one aggregate obligation");
        }
      },
      r.final_projection);
}

std::uint64_t row_capacity(const ResidentVariablePathRequest& r) {
  return r.output_limit ? std::min(*r.output_limit, r.maximum_output_rows) : r.maximum_output_rows;
}

std::unexpected<types::Error> corrupt(std::string_view message) {
  return types::fail(ErrorCode::CorruptStorage, std::string(message));
}

// The relation each projection produces, by its tag.
std::size_t relation_tag(const ResidentVariablePathFinalProjection& p) {
  static constexpr std::size_t tags[] = {0, 1, 2, 3, 4, 5, 11, 6, 8, 9, 7, 12, 10, 11, 11, 12, 13, 14};
  return tags[p.index()];
}

// The relation each row-determined projection must equal is recomputed from
// the rows; the others are checked for their variant, capacity and slot
// domain. Then the relation's size is tied to the last obligation's receipt.
Result<void> validate_final_relation(const ResidentVariablePathRequest& request,
                                     const std::vector<ResidentVariablePathPublicationRow>& rows,
                                     const std::vector<ResidentExecutionReceipt>& receipts, std::uint64_t parents,
                                     const ResidentVariablePathFinalRelation& relation) {
  const char* const wrong = "variable-path backend returned the wrong sealed final relation";
  if (relation.index() != relation_tag(request.final_projection)) return corrupt(wrong);
  const std::uint64_t n_slots = request.expected_node_slots;
  auto slots_ok = [&](const std::vector<std::uint32_t>& nodes, std::uint64_t capacity, bool distinct) {
    if (nodes.size() > capacity) return false;
    for (const std::uint32_t node : nodes) {
      if (node >= n_slots) return false;
    }
    if (!distinct) return true;
    std::vector<std::uint32_t> sorted = nodes;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  };
  // Every projection but Publications: the relation's size on its last
  // obligation's receipt.
  std::uint64_t size = 0;
  const Result<void> checked = std::visit(
      [&](const auto& rel) -> Result<void> {
        using R = std::decay_t<decltype(rel)>;
        if constexpr (std::is_same_v<R, vpr::Publications>) {
          return {};
        } else if constexpr (std::is_same_v<R, vpr::Count>) {
          if (rel.value >= (std::uint64_t{1} << 63)) return corrupt(wrong);
          size = 1;
        } else if constexpr (std::is_same_v<R, vpr::ParentPathListGroups>) {
          std::uint64_t covered = 0;
          // Duplicate keys found by sorting (a pairwise scan is quadratic).
          std::vector<const std::vector<ResidentVariablePath>*> keys;
          keys.reserve(rel.groups.size());
          for (const auto& group : rel.groups) keys.push_back(&group.paths);
          const auto path_less = [](const ResidentVariablePath& x, const ResidentVariablePath& y) {
            return std::tie(x.nodes, x.relationships, x.segment_lineage) <
                   std::tie(y.nodes, y.relationships, y.segment_lineage);
          };
          std::sort(keys.begin(), keys.end(), [&](const auto* a, const auto* b) {
            return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), path_less);
          });
          for (std::size_t k = 1; k < keys.size(); ++k) {
            if (*keys[k] == *keys[k - 1]) {
              return corrupt("variable-path grouped final relation contains a duplicate path-list key");
            }
          }
          for (std::size_t g = 0; g < rel.groups.size(); ++g) {
            const auto& group = rel.groups[g];
            if (group.parent_count == 0) return corrupt("variable-path grouped final relation contains an empty group");
            if (__builtin_add_overflow(covered, group.parent_count, &covered)) {
              return corrupt("variable-path grouped final relation parent count overflowed");
            }
            for (const auto& path : group.paths) QV_CHECK(validate_path_trail(request, path));
          }
          if (covered != parents) return corrupt("variable-path grouped final relation does not cover every parent");
          size = rel.groups.size();
        } else if constexpr (std::is_same_v<R, vpr::NodeLengthGroups>) {
          std::map<std::uint32_t, std::vector<const ResidentVariablePath*>> expected;
          for (const auto& row : rows) {
            if (!row.path) return corrupt("grouped path-length relation received a null mandatory path");
            QV_CHECK(validate_path_trail(request, *row.path));
            if (row.path->relationships.size() >= kU32) return corrupt("grouped path length exceeds u32");
            expected[static_cast<std::uint32_t>(row.path->relationships.size())].push_back(&*row.path);
          }
          bool same = rel.groups.size() == expected.size();
          auto it = expected.begin();
          for (std::size_t g = 0; same && g < rel.groups.size(); ++g, ++it) {
            const auto& group = rel.groups[g];
            same = group.length == it->first && group.paths.size() == it->second.size();
            for (std::size_t k = 0; same && k < group.paths.size(); ++k) same = group.paths[k] == *it->second[k];
          }
          if (!same) return corrupt("grouped path-length final relation is incomplete, unordered, or malformed");
          size = rel.groups.size();
        } else if constexpr (std::is_same_v<R, vpr::EndNodeAverages>) {
          std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sums;
          for (const auto& row : rows) {
            if (!row.path) return corrupt("grouped terminal-node average received a null mandatory path");
            QV_CHECK(validate_path_trail(request, *row.path));
            auto& [sum, count] = sums[row.path->nodes.back()];
            if (__builtin_add_overflow(sum, row.path->relationships.size(), &sum)) {
              return corrupt("grouped terminal-node path length sum overflowed");
            }
            if (__builtin_add_overflow(count, 1, &count)) return corrupt("grouped terminal-node path count overflowed");
          }
          bool same = rel.groups.size() == sums.size();
          auto it = sums.begin();
          for (std::size_t g = 0; same && g < rel.groups.size(); ++g, ++it) {
            const double average = static_cast<double>(it->second.first) / static_cast<double>(it->second.second);
            same = rel.groups[g].end_node == it->first &&
                   std::bit_cast<std::uint64_t>(rel.groups[g].average) == std::bit_cast<std::uint64_t>(average);
          }
          if (!same) return corrupt("grouped terminal-node average relation is incomplete or malformed");
          size = rel.groups.size();
        } else if constexpr (std::is_same_v<R, vpr::MinimumLengthEndpointGroups>) {
          ResidentVariablePathEndpointPairs pairs;
          for (const auto& row : rows) {
            if (!row.path) return corrupt("minimum path-length endpoint list received a null mandatory path");
            QV_CHECK(validate_path_trail(request, *row.path));
            const std::uint32_t a = row.path->nodes.front(), b = row.path->nodes.back();
            if (a == b) continue;
            if (row.path->relationships.size() >= kU32) return corrupt("minimum endpoint-pair path length exceeds u32");
            pairs.add(a, b, static_cast<std::uint32_t>(row.path->relationships.size()));
          }
          if (!(rel == pairs.groups())) {
            return corrupt("minimum path-length endpoint-list relation is incomplete or malformed");
          }
          size = rel.groups.size();
        } else if constexpr (std::is_same_v<R, vpr::SelectedRows>) {
          const auto& p = std::get<vp::SelectedPublications>(request.final_projection);
          using Pred = ResidentVariablePathPublicationPredicate;
          std::vector<std::uint32_t> expected;
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            bool holds = true;
            if (p.predicate == Pred::StartEqualsEnd) {
              holds = row.path && row.path->nodes.front() == row.path->nodes.back();
            } else if (p.predicate == Pred::UnmatchedAndStartNotBoundTerminal) {
              holds = !row.path && row.terminal && *row.terminal != row.start;
            }
            if (holds) expected.push_back(static_cast<std::uint32_t>(i));
          }
          if (rel.publications != expected) {
            return corrupt("variable-path selected final relation is not the exact canonical subset");
          }
          size = rel.publications.size();
        } else if constexpr (std::is_same_v<R, vpr::NodeLabelCounts>) {
          bool same = rel.rows.size() == rows.size();
          for (std::size_t i = 0; same && i < rel.rows.size(); ++i) {
            const auto& entry = rel.rows[i];
            same = entry.publication == i && entry.first_count < (std::uint64_t{1} << 63) &&
                   entry.second_count < (std::uint64_t{1} << 63) && rows[i].path && rows[i].path->nodes.size() == 2 &&
                   rows[i].path->relationships.size() == 1;
          }
          if (!same) return corrupt("variable-path node-count final relation is incomplete or malformed");
          size = rel.rows.size();
        } else if constexpr (std::is_same_v<R, vpr::OrderedParentPathLists>) {
          std::vector<std::vector<std::uint32_t>> expected(parents);
          for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].path) continue;
            if (i >= kU32) return corrupt("variable-path publication index exceeds u32");
            if (rows[i].parent_row < parents) expected[rows[i].parent_row].push_back(static_cast<std::uint32_t>(i));
          }
          std::vector<bool> seen(parents, false);
          for (const auto& list : rel.lists) {
            if (list.parent_row >= parents || seen[list.parent_row] || list.publications != expected[list.parent_row]) {
              return corrupt("variable-path ordered parent list has foreign, duplicate, or incomplete lineage");
            }
            seen[list.parent_row] = true;
          }
          if (rel.lists.size() != parents)
            return corrupt("variable-path ordered final relation does not cover every parent");
          size = rel.lists.size();
        } else if constexpr (std::is_same_v<R, vpr::OrderedRows>) {
          if (rel.publications.size() != rows.size()) {
            return corrupt("ordered one-hop relationship relation changed cardinality");
          }
          std::vector<bool> seen(rows.size(), false);
          for (const std::uint32_t i : rel.publications) {
            if (i >= rows.size() || seen[i] || !rows[i].path || rows[i].path->nodes.size() != 2 ||
                rows[i].path->relationships.size() != 1) {
              return corrupt("ordered one-hop relationship relation has foreign, duplicate, or malformed lineage");
            }
            seen[i] = true;
          }
          size = rel.publications.size();
        } else if constexpr (std::is_same_v<R, vpr::PairEqualities>) {
          const auto& p = std::get<vp::IndependentOneHopPathEquality>(request.final_projection);
          if (rel.values.size() > p.maximum_pair_rows) return corrupt(wrong);
          size = rel.values.size();
        } else if constexpr (std::is_same_v<R, vpr::NodeSlots>) {
          bool ok = false;
          if (std::holds_alternative<vp::SkipOrderedNodePropertyJoin>(request.final_projection) ||
              std::holds_alternative<vp::CorrelatedOutgoingPathDisjunction>(request.final_projection)) {
            ok = slots_ok(rel.nodes, request.maximum_output_rows, true);
          } else {
            const auto& p = std::get<vp::UndirectedCycleChordNodeFilter>(request.final_projection);
            ok = slots_ok(rel.nodes, p.maximum_chord_rows, false);
          }
          if (!ok) return corrupt(wrong);
          size = rel.nodes.size();
        } else if constexpr (std::is_same_v<R, vpr::PublicationCount>) {
          // Every parent with a path has one at least; OPTIONAL gives each
          // other parent its null row, a mandatory request none.
          const bool consistent =
              rows.empty() && rel.matched_parents <= parents && rel.matched_parents <= rel.paths &&
              (rel.paths == 0) == (rel.matched_parents == 0) &&
              (request.optional ? rel.null_rows == parents - rel.matched_parents : rel.null_rows == 0);
          if (!consistent) return corrupt("variable-path counted publication disagrees with its parents");
          size = 1;
        } else if constexpr (std::is_same_v<R, vpr::OptionalInteger>) {
          // Counts are never negative, and a sum over no values is 0: neither is ever null.
          if (std::holds_alternative<vp::GroupedIntermediateCount>(request.final_projection) &&
              (!rel.value || *rel.value < 0)) {
            return corrupt(wrong);
          }
          if (std::holds_alternative<vp::IndependentPathRelationshipPropertySum>(request.final_projection) &&
              !rel.value) {
            return corrupt(wrong);
          }
          size = 1;
        } else {
          const auto& p = std::get<vp::MixedTypeOrder>(request.final_projection);
          std::uint64_t primary = 0;
          for (const auto& row : rows) primary += row.path ? 1 : 0;
          const auto expected = QV_TRY(resident_variable_path_mixed_type_values(primary, p.descending, p.limit));
          if (rel.values != expected) return corrupt(wrong);
          size = rel.values.size();
        }
        return {};
      },
      relation);
  QV_CHECK(checked);
  const auto obligations = final_projection_obligations(request.final_projection);
  if (obligations.empty()) return {};
  if (receipts.empty()) return corrupt("variable-path final relation omitted its aggregate receipt");
  if (!(receipts.back().obligation == obligations.back()) || receipts.back().output_cardinality != size) {
    return corrupt("variable-path final relation disagrees with its aggregate receipt");
  }
  return {};
}

}  // namespace

std::vector<ResidentExecutionObligation> final_projection_obligations(const ResidentVariablePathFinalProjection& p) {
  return std::visit(
      [](const auto& v) -> std::vector<ResidentExecutionObligation> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, vp::Publications>) return {};
        else if constexpr (std::is_same_v<T, vp::CountBoundUndirectedPaths> ||
                           std::is_same_v<T, vp::GroupedParentPathLists> ||
                           std::is_same_v<T, vp::SelectedPublications> || std::is_same_v<T, vp::CountPublications>)
          return {v.obligation};
        else if constexpr (std::is_same_v<T, vp::GroupedEndNodeAveragePathLength>) return {v.aggregate_obligation};
        else if constexpr (std::is_same_v<T, vp::OrderedOneHopRelationships>) return {v.sort_obligation};
        else if constexpr (std::is_same_v<T, vp::GroupedNodePathsByLength> ||
                           std::is_same_v<T, vp::OrderedParentPathLists>)
          return {v.aggregate_obligation, v.sort_obligation};
        else if constexpr (std::is_same_v<T, vp::GroupedMinimumPathLengthEndpointLists>)
          return {v.filter_obligation, v.pair_aggregate_obligation, v.list_aggregate_obligation};
        else if constexpr (std::is_same_v<T, vp::SkipOrderedNodePropertyJoin>)
          return {v.sort_obligation, v.skip_obligation, v.filter_obligation, v.distinct_obligation};
        else if constexpr (std::is_same_v<T, vp::PathNodeOutgoingLabelCounts>)
          return {v.traversal_obligation, v.aggregate_obligation};
        else if constexpr (std::is_same_v<T, vp::GroupedIntermediateCount>)
          return {v.group_obligation, v.group_filter_obligation, v.property_filter_obligation,
                  v.final_aggregate_obligation};
        else if constexpr (std::is_same_v<T, vp::IndependentOneHopPathEquality>)
          return {v.scan_obligation, v.traversal_obligation, v.cartesian_obligation, v.expression_obligation};
        else if constexpr (std::is_same_v<T, vp::CorrelatedOutgoingPathDisjunction>)
          return {v.traversal_obligation, v.filter_obligation, v.aggregate_obligation};
        else if constexpr (std::is_same_v<T, vp::UndirectedCycleChordNodeFilter>)
          return {v.traversal_obligation, v.filter_obligation};
        else if constexpr (std::is_same_v<T, vp::IndependentPathRelationshipPropertySum>)
          return {v.scan_obligation, v.traversal_obligation, v.cartesian_obligation, v.aggregate_obligation};
        else return {v.unwind_obligation, v.sort_obligation};
      },
      p);
}

Result<void> ResidentVariablePathRequest::validate() const {
  auto admission = [](std::string_view m) { return types::fail(ErrorCode::GpuAdmissionFailure, std::string(m)); };
  auto query = [](std::string_view m) { return types::fail(ErrorCode::QueryType, std::string(m)); };
  if (execution.high == 0 && execution.low == 0) {
    return admission("variable-path execution requires a non-zero execution identity");
  }
  if (expected_node_slots >= kU32 || expected_edge_slots >= kU32) {
    return admission("variable-path resident generation exceeds the u32 graph-row ABI");
  }
  if (layers < 1 || layers > 7) return query("variable-path traversal has an invalid visible-layer mask");
  if (segments.empty() || segments.size() > 32)
    return admission("variable-path traversal has an invalid segment count");
  if (maximum_frontier_paths < 1 || maximum_frontier_paths >= kU32 || maximum_output_rows > maximum_frontier_paths) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "variable-path frontier or output capacity is invalid");
  }
  if (optional && output_limit)
    return admission("limited OPTIONAL variable-path publication is not a sealed native shape");
  if (output_limit && !std::holds_alternative<vp::Publications>(final_projection) &&
      !std::holds_alternative<vp::SelectedPublications>(final_projection)) {
    return admission("reduced variable-path publication cannot carry a path-row limit");
  }
  const bool side_scans = !multiplicity_scans.empty() || bound_terminal_scan.has_value();
  if (multiplicity_scans.size() > 8 || cartesian_obligation.has_value() != side_scans) {
    return admission("variable-path independent scan or Cartesian obligation shape is invalid");
  }
  ObligationCheck ok;
  auto scan_ok = [&](const ResidentVariablePathScan& s) {
    if (s.labels.size() > 64 || !canonical_ids(s.labels)) return false;
    for (const auto& p : s.predicates) {
      if (!canonical_predicate(p)) return false;
    }
    return ok(s.obligation, Kind::PatternScan, Scope::PatternScan);
  };
  for (const auto& s : multiplicity_scans) {
    if (!scan_ok(s)) return query("variable-path independent visible scan is not canonical or receipted");
  }
  if (bound_terminal_scan && !scan_ok(*bound_terminal_scan)) {
    return query("variable-path bound-terminal visible scan is not canonical or receipted");
  }
  if (cartesian_obligation && !ok(*cartesian_obligation, Kind::PatternCartesian, Scope::PatternCartesian)) {
    return query("variable-path independent scans require one unique Cartesian obligation");
  }
  if (const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&input)) {
    bool domain = scan->node_slots == expected_node_slots && scan->labels.size() <= 64 && canonical_ids(scan->labels);
    for (const auto& p : scan->predicates) domain = domain && canonical_predicate(p);
    if (!domain) return admission("variable-path fused start scan does not identify the fenced node domain");
    if (!ok(scan->obligation, Kind::PatternScan, Scope::PatternScan)) {
      return query("variable-path fused start scan has an invalid obligation");
    }
  } else {
    const auto& rows = std::get<ResidentVariablePathRows>(input).rows;
    bool fits = rows.size() <= maximum_frontier_paths;
    for (std::uint32_t row : rows) fits = fits && row < expected_node_slots;
    if (!fits) {
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "variable-path explicit input exceeds its row domain or frontier capacity");
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.relationship_types.size() > 256 || !canonical_ids(s.relationship_types) ||
        (s.relationship_types_known_empty && !s.relationship_types.empty())) {
      return admission("variable-path relationship-type set is not canonical or exceeds the ABI");
    }
    bool predicates = s.relationship_integer_predicates.size() <= 64;
    for (std::size_t k = 1; predicates && k < s.relationship_integer_predicates.size(); ++k) {
      predicates = s.relationship_integer_predicates[k - 1].property < s.relationship_integer_predicates[k].property;
    }
    if (!predicates) return admission("variable-path relationship predicates are not canonical");
    if (!canonical_ids(s.target_labels) || (s.target_labels_known_empty && !s.target_labels.empty())) {
      return admission("variable-path target-label domain is not canonical");
    }
    if (!canonical_predicate_list(s.target_predicates)) {
      return admission("variable-path target predicates are invalid or non-canonical");
    }
    if (!ok(s.obligation, Kind::PatternTraversal, Scope::PatternLeaf, static_cast<std::uint16_t>(i))) {
      return query("variable-path segment has an invalid or duplicate traversal obligation");
    }
  }
  if (!ok(final_obligation, Kind::PatternFilter, Scope::PatternFinal)) {
    return query("variable-path publication has an invalid or duplicate final obligation");
  }
  return validate_projection(*this, ok);
}

Result<std::array<std::uint8_t, 32>> ResidentVariablePathRequest::fingerprint() const {
  QV_CHECK(validate());
  Hasher h;
  h.bytes(kFingerprintTag.data(), kFingerprintTag.size());
  h.bytes(project.uuid.bytes().data(), 16);
  for (std::uint64_t v : {expected_bookmark.term, expected_bookmark.index, expected_graph_revision,
                          expected_layout_version, expected_node_slots, expected_edge_slots, execution.high,
                          execution.low, maximum_frontier_paths, maximum_output_rows}) {
    h.u64(v);
  }
  h.u8(layers);
  h.flag(optional);
  h.optional_u64(output_limit);
  h.u64(multiplicity_scans.size());
  for (const auto& s : multiplicity_scans) h.scan(s);
  h.flag(bound_terminal_scan.has_value());
  if (bound_terminal_scan) h.scan(*bound_terminal_scan);
  if (cartesian_obligation) h.obligation(*cartesian_obligation);
  if (const auto* rows = std::get_if<ResidentVariablePathRows>(&input)) {
    h.u8(0);
    h.u64(rows->rows.size());
    for (std::uint32_t r : rows->rows) h.u32(r);
  } else {
    const auto& scan = std::get<ResidentVariablePathVisibleNodeScan>(input);
    h.u8(1);
    h.u64(scan.node_slots);
    h.ids(scan.labels);
    h.predicates(scan.predicates);
    h.obligation(scan.obligation);
  }
  h.u64(segments.size());
  for (const auto& s : segments) {
    h.u8(static_cast<std::uint8_t>(s.direction));
    h.u32(s.minimum_hops);
    h.flag(s.maximum_hops.has_value());
    if (s.maximum_hops) h.u32(*s.maximum_hops);
    h.flag(s.relationship_types_known_empty);
    h.ids(s.relationship_types);
    h.u64(s.relationship_integer_predicates.size());
    for (const auto& p : s.relationship_integer_predicates) {
      h.u64(p.property.value);
      h.i64(p.value);
    }
    h.flag(s.target_labels_known_empty);
    h.ids(s.target_labels);
    h.predicates(s.target_predicates);
    h.flag(s.target_equals_path_start);
    h.obligation(s.obligation);
  }
  h.obligation(final_obligation);
  hash_projection(h, final_projection);
  return h.finish();
}

Result<std::uint64_t> ResidentVariablePathRequest::scratch_bytes() const {
  QV_CHECK(validate());
  return scratch_bytes_unvalidated();
}

Result<std::uint64_t> ResidentVariablePathRequest::scratch_bytes_unvalidated() const {
  auto budget = [](std::string_view m) { return types::fail(ErrorCode::ResultBudgetExceeded, std::string(m)); };
  const std::uint64_t e = expected_edge_slots, n = expected_node_slots, s = segments.size();
  const std::uint64_t f = maximum_frontier_paths, o = maximum_output_rows;
  if (e == UINT64_MAX) return budget("variable-path node-trail stride overflow");
  // A path never holds more relationships than the image has, nor more than
  // its segments' hop bounds allow; the rows are sized by that length.
  std::uint64_t length = e;
  {
    std::uint64_t bound = 0;
    bool bounded = true;
    for (const auto& seg : segments) {
      if (!seg.maximum_hops) bounded = false;
      else bound += *seg.maximum_hops;
    }
    if (bounded) length = std::min(length, bound);
  }
  std::uint64_t w = 0, wf = 0, t = 0, twice = 0;
  if (mul_overflows(2, length, twice) || add_overflows(s, twice, w) || add_overflows(w, 5, w) ||
      mul_overflows(w, f, wf)) {
    return budget("variable-path frontier shape overflow");
  }
  if (mul_overflows(3, wf, t) || t >= (std::uint64_t{1} << 62))
    return budget("variable-path store accounting overflow");
  if (o >= (std::uint64_t{1} << 63)) return budget("variable-path publication map accounting overflow");
  std::uint64_t m = 0;
  {
    std::uint64_t five_f = 0;
    const std::uint64_t terminals = bound_terminal_scan ? std::max<std::uint64_t>(n, 1) : 1;
    const std::uint64_t outputs = std::max<std::uint64_t>(2 * o, 1);
    if (mul_overflows(5, f, five_f) || add_overflows(five_f, terminals, m) || add_overflows(m, outputs, m) ||
        m >= (std::uint64_t{1} << 62)) {
      return budget("variable-path parent or finalization metadata overflow");
    }
  }
  const std::uint64_t receipts = obligations().size();
  std::uint64_t v = 0;
  if (add_overflows(s, twice, v) || add_overflows(v, 7, v)) return budget("variable-path output row width overflow");
  std::uint64_t b = 0;
  if (mul_overflows(o, v, b) || add_overflows(b, 64, b) || add_overflows(b, 8 * receipts, b)) {
    return budget("variable-path output accounting overflow");
  }
  if (b >= (std::uint64_t{1} << 61)) return budget("variable-path output bytes overflow");
  std::uint64_t d = 0;
  const std::size_t variant = final_projection.index();
  constexpr std::uint64_t kD = std::uint64_t{1} << 61;
  if (variant == 0) {
    d = 0;
  } else if (variant <= 10) {
    if (mul_overflows(5, o, d)) return budget("variable-path final relation accounting overflow");
  } else if (const auto* p = std::get_if<vp::IndependentOneHopPathEquality>(&final_projection)) {
    d = p->maximum_pair_rows;
    if (d >= kD) return budget("variable-path final relation accounting overflow");
  } else if (std::holds_alternative<vp::CorrelatedOutgoingPathDisjunction>(final_projection)) {
    if (add_overflows(o, n, d)) return budget("correlated path-disjunction scratch accounting overflow");
    if (d >= kD) return budget("variable-path final relation accounting overflow");
  } else if (const auto* p = std::get_if<vp::UndirectedCycleChordNodeFilter>(&final_projection)) {
    d = p->maximum_chord_rows;
    if (d >= kD) return budget("variable-path final relation accounting overflow");
  } else if (const auto* p = std::get_if<vp::MixedTypeOrder>(&final_projection)) {
    if (p->limit) {
      if (*p->limit >= (std::uint64_t{1} << 63)) return budget("mixed-type path ordering scratch accounting overflow");
      d = 2 * *p->limit;
      if (d >= kD) return budget("variable-path final relation accounting overflow");
    } else {
      d = 20;
    }
  } else {
    d = 1;  // the grouped count and the property sum hold one value
  }
  std::uint64_t result = 0, tm = 0, bd = 0, ne = 0, part = 0;
  if (add_overflows(t, m, tm) || mul_overflows(4, tm, result) || add_overflows(b, d, bd) ||
      mul_overflows(8, bd, part) || add_overflows(result, part, result) || add_overflows(n, e, ne) ||
      mul_overflows(s, ne, part) || add_overflows(result, part, result) || add_overflows(result, 128 * s, result) ||
      add_overflows(result, 4096, result)) {
    return budget("variable-path scratch accounting overflow");
  }
  return result;
}

std::vector<ResidentExecutionObligation> ResidentVariablePathRequest::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  for (const auto& s : multiplicity_scans) out.push_back(s.obligation);
  if (bound_terminal_scan) out.push_back(bound_terminal_scan->obligation);
  if (const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&input)) out.push_back(scan->obligation);
  if (cartesian_obligation) out.push_back(*cartesian_obligation);
  for (const auto& s : segments) out.push_back(s.obligation);
  out.push_back(final_obligation);
  for (const auto& o : final_projection_obligations(final_projection)) out.push_back(o);
  return out;
}

Result<std::uint64_t> ResidentVariablePathRequest::validate_execution_receipts(
    const std::vector<ResidentExecutionReceipt>& receipts, ResidentDeviceCompletion completion, std::uint64_t n) const {
  QV_CHECK(validate());
  const auto expected = obligations();
  if (!receipts_match(execution, expected, receipts, completion)) {
    return corrupt("variable-path result has missing, reordered, or foreign completion receipts");
  }
  const std::uint64_t node_slots = expected_node_slots;
  std::size_t at = 0;
  std::uint64_t parents = 1;
  for (std::size_t k = 0; k < multiplicity_scans.size(); ++k, ++at) {
    if (receipts[at].input_cardinality != node_slots)
      return corrupt("variable-path independent scan receipt is invalid");
    if (mul_overflows(parents, receipts[at].output_cardinality, parents)) {
      return corrupt("variable-path independent scan multiplicity overflowed");
    }
  }
  if (bound_terminal_scan) {
    if (receipts[at].input_cardinality != node_slots)
      return corrupt("variable-path bound-terminal scan receipt is invalid");
    if (mul_overflows(parents, receipts[at].output_cardinality, parents)) {
      return corrupt("variable-path bound-terminal multiplicity overflowed");
    }
    ++at;
  }
  std::uint64_t starts = 0;
  if (const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&input)) {
    if (receipts[at].input_cardinality != scan->node_slots)
      return corrupt("variable-path fused scan receipt is invalid");
    starts = receipts[at].output_cardinality;
    ++at;
  } else {
    starts = std::get<ResidentVariablePathRows>(input).rows.size();
  }
  if (mul_overflows(parents, starts, parents)) return corrupt("variable-path Cartesian input cardinality overflowed");
  if (cartesian_obligation) {
    if (receipts[at].input_cardinality != parents || receipts[at].output_cardinality != parents) {
      return corrupt("variable-path Cartesian multiplicity receipt is invalid");
    }
    ++at;
  }
  std::uint64_t c = parents;
  for (std::size_t i = 0; i < segments.size(); ++i, ++at) {
    if (receipts[at].input_cardinality != c || receipts[at].output_cardinality > maximum_frontier_paths) {
      return corrupt("variable-path segment receipt is invalid");
    }
    c = receipts[at].output_cardinality;
  }
  if (receipts[at].input_cardinality != c || receipts[at].output_cardinality != n || n > row_capacity(*this)) {
    return corrupt("variable-path final publication receipt is invalid");
  }
  ++at;
  // Reductions.
  auto in = [&](std::size_t k) { return receipts[at + k].input_cardinality; };
  auto out = [&](std::size_t k) { return receipts[at + k].output_cardinality; };
  const std::uint64_t o = maximum_output_rows;
  const std::uint64_t p = parents;
  const bool valid = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, vp::Publications>) {
          return true;
        } else if constexpr (std::is_same_v<T, vp::CountBoundUndirectedPaths> ||
                             std::is_same_v<T, vp::CountPublications>) {
          return in(0) == n && out(0) == 1;
        } else if constexpr (std::is_same_v<T, vp::GroupedParentPathLists>) {
          return in(0) == n && out(0) <= p && out(0) <= o && (p == 0 || out(0) >= 1);
        } else if constexpr (std::is_same_v<T, vp::GroupedNodePathsByLength>) {
          return in(0) == n && out(0) <= n && out(0) <= o && in(1) == out(0) && out(1) == out(0);
        } else if constexpr (std::is_same_v<T, vp::GroupedEndNodeAveragePathLength>) {
          return in(0) == n && out(0) <= n && out(0) <= o;
        } else if constexpr (std::is_same_v<T, vp::GroupedMinimumPathLengthEndpointLists>) {
          return in(0) == n && out(0) <= n && in(1) == out(0) && out(1) <= in(1) && in(2) == out(1) &&
                 out(2) <= in(2) && out(2) <= o;
        } else if constexpr (std::is_same_v<T, vp::SkipOrderedNodePropertyJoin>) {
          const std::uint64_t k = n > v.skip_rows ? n - v.skip_rows : 0;
          std::uint64_t kn = 0;
          return !mul_overflows(k, node_slots, kn) && in(0) == n && out(0) == n && in(1) == n && out(1) == k &&
                 in(2) <= kn && out(2) <= in(2) && in(3) == out(2) && out(3) <= in(3) && out(3) <= o;
        } else if constexpr (std::is_same_v<T, vp::SelectedPublications>) {
          return in(0) == n && out(0) <= n;
        } else if constexpr (std::is_same_v<T, vp::PathNodeOutgoingLabelCounts>) {
          return n < (std::uint64_t{1} << 63) && in(0) == 2 * n && out(0) <= v.maximum_inner_paths && in(1) == out(0) &&
                 out(1) == n;
        } else if constexpr (std::is_same_v<T, vp::OrderedParentPathLists>) {
          return in(0) == n && out(0) == p && in(1) == p && out(1) == p;
        } else if constexpr (std::is_same_v<T, vp::OrderedOneHopRelationships>) {
          return in(0) == n && out(0) == n;
        } else if constexpr (std::is_same_v<T, vp::GroupedIntermediateCount>) {
          return in(0) == n && out(0) <= n && in(1) == out(0) && out(1) <= in(1) && in(2) == out(1) &&
                 out(2) <= in(2) && in(3) == out(2) && out(3) == 1;
        } else if constexpr (std::is_same_v<T, vp::IndependentOneHopPathEquality> ||
                             std::is_same_v<T, vp::IndependentPathRelationshipPropertySum>) {
          const std::uint64_t s = out(1);
          std::uint64_t ns = 0;
          if (mul_overflows(n, s, ns)) return false;
          const bool common = in(0) == node_slots && out(0) <= node_slots && in(1) == out(0) &&
                              ns <= v.maximum_pair_rows && s <= v.maximum_secondary_paths && in(2) == ns;
          if constexpr (std::is_same_v<T, vp::IndependentOneHopPathEquality>) {
            // Pairs sharing their relationship are no rows.
            return common && out(2) <= ns && in(3) == out(2) && out(3) == in(3);
          } else {
            return common && out(2) == ns && in(3) == ns && out(3) == 1;
          }
        } else if constexpr (std::is_same_v<T, vp::CorrelatedOutgoingPathDisjunction>) {
          return in(0) == p && out(0) <= v.maximum_secondary_witnesses && out(0) <= p && in(1) == p && out(1) <= p &&
                 in(2) == out(1) && out(2) <= in(2);
        } else if constexpr (std::is_same_v<T, vp::UndirectedCycleChordNodeFilter>) {
          return in(0) == n && out(0) <= v.maximum_chord_rows && in(1) == out(0) && out(1) <= in(1);
        } else if constexpr (std::is_same_v<T, vp::MixedTypeOrder>) {
          std::uint64_t ten = 0;
          if (mul_overflows(10, n, ten)) return false;
          return in(0) == n && out(0) == ten && in(1) == ten && out(1) == (v.limit ? std::min(*v.limit, ten) : ten);
        } else {
          static_assert(sizeof(T) == 0, "every projection has its reduction receipts");
        }
      },
      final_projection);
  if (!valid) return corrupt("variable-path final reduction receipt is invalid");
  return parents;
}

Result<void> validate_path_trail(const ResidentVariablePathRequest& request, const ResidentVariablePath& path) {
  return validate_path_trail(request, path.nodes, path.relationships, path.segment_lineage);
}

Result<void> validate_path_trail(const ResidentVariablePathRequest& request, std::span<const std::uint32_t> nodes,
                                 std::span<const std::uint32_t> relationship_slots,
                                 std::span<const std::uint32_t> lineage) {
  const std::uint64_t relationships = relationship_slots.size();
  bool trail = nodes.size() == relationships + 1 && relationships <= request.expected_edge_slots &&
               lineage.size() == request.segments.size();
  for (std::size_t i = 0; trail && i < nodes.size(); ++i) trail = nodes[i] < request.expected_node_slots;
  for (std::size_t i = 0; trail && i < relationships; ++i) {
    trail = relationship_slots[i] < request.expected_edge_slots;
    for (std::size_t k = 0; trail && k < i; ++k) trail = relationship_slots[k] != relationship_slots[i];
  }
  if (!trail) return corrupt("variable-path backend published an invalid relationship trail");
  std::uint64_t f = 0;
  for (std::size_t k = 0; k < lineage.size(); ++k) {
    const std::uint64_t h = lineage[k];
    if (h < f) return corrupt("variable-path backend published non-monotonic segment lineage");
    const auto& segment = request.segments[k];
    if (h > relationships || h - f < segment.minimum_hops || (segment.maximum_hops && h - f > *segment.maximum_hops)) {
      return corrupt("variable-path backend published segment lineage outside its hop bounds");
    }
    f = h;
  }
  if (f != relationships) return corrupt("variable-path backend segment lineage does not terminate at the path end");
  return {};
}

Result<void> validate_publication_rows(const ResidentVariablePathRequest& request, std::uint64_t parent_count,
                                       const std::vector<ResidentVariablePathPublicationRow>& rows) {
  QV_CHECK(request.validate());
  if (rows.size() > row_capacity(request)) return corrupt("variable-path backend published more rows than admitted");
  struct Parent {
    std::uint32_t start;
    std::optional<std::uint32_t> terminal;
    std::uint64_t matched = 0, nulls = 0;
  };
  std::map<std::uint32_t, Parent> parents;
  // A parent's rows mostly come together: the last one found is looked up
  // again before the map.
  std::uint32_t last_row = 0;
  Parent* last = nullptr;
  const std::uint64_t n = request.expected_node_slots;
  for (const auto& row : rows) {
    if (row.parent_row >= parent_count || row.start >= n || (row.terminal && *row.terminal >= n)) {
      return corrupt("variable-path publication row exceeds its parent or node domain");
    }
    if (row.terminal.has_value() != request.bound_terminal_scan.has_value()) {
      return corrupt("variable-path publication row has inconsistent bound-terminal provenance");
    }
    if (row.path) {
      QV_CHECK(validate_path_trail(request, *row.path));
      if (row.path->nodes.front() != row.start || (row.terminal && row.path->nodes.back() != *row.terminal)) {
        return corrupt("variable-path publication trail does not match its retained bindings");
      }
    } else if (!request.optional) {
      return corrupt("mandatory variable-path publication contains a null-extension row");
    }
    bool inserted = false;
    if (!last || last_row != row.parent_row) {
      auto [it, added] = parents.try_emplace(row.parent_row, Parent{row.start, row.terminal});
      last_row = row.parent_row;
      last = &it->second;
      inserted = added;
    }
    Parent& p = *last;
    if (!inserted && (p.start != row.start || p.terminal != row.terminal)) {
      return corrupt("variable-path rows for one parent disagree on retained bindings");
    }
    if (row.path) {
      if (p.matched == UINT64_MAX) return corrupt("variable-path matched-row count overflowed");
      ++p.matched;
    } else {
      if (p.nulls == UINT64_MAX) return corrupt("variable-path null-row count overflowed");
      ++p.nulls;
    }
  }
  if (request.optional) {
    bool covered = parents.size() == parent_count;
    for (const auto& [_, p] : parents) {
      covered = covered && ((p.matched >= 1 && p.nulls == 0) || (p.matched == 0 && p.nulls == 1));
    }
    if (!covered)
      return corrupt("OPTIONAL variable-path publication is missing a parent or mixes matched and null rows");
  }
  return {};
}

Result<std::vector<ResidentVariablePathMixedTypeValue>> resident_variable_path_mixed_type_values(
    std::uint64_t primary, bool descending, std::optional<std::uint64_t> limit) {
  if (primary > 1) return corrupt("mixed-type path ordering received more than one primary publication");
  std::vector<ResidentVariablePathMixedTypeValue> out;
  if (primary == 0) return out;
  out.reserve(10);
  for (std::uint8_t i = 0; i < 10; ++i) {
    out.push_back({static_cast<std::uint8_t>(descending ? 9 - i : i), 0});
  }
  if (limit && *limit < out.size()) out.resize(*limit);
  return out;
}

Result<ResidentVariablePathResult> ResidentVariablePathResult::completed(
    const ResidentVariablePathRequest& request, std::uint64_t parent_count,
    std::vector<ResidentVariablePathPublicationRow> rows, ResidentVariablePathFinalRelation final_relation,
    ResidentDeviceCompletion completion, std::vector<ResidentExecutionReceipt> receipts) {
  ResidentVariablePathResult r;
  r.fingerprint = QV_TRY(request.fingerprint());
  r.final_relation = std::move(final_relation);
  r.rows = std::move(rows);
  r.receipts = std::move(receipts);
  r.execution = request.execution;
  r.bookmark = request.expected_bookmark;
  r.graph_revision = request.expected_graph_revision;
  r.layout_version = request.expected_layout_version;
  r.input_cardinality = parent_count;
  r.completion = {true, completion};
  return r;
}

void ResidentVariablePathEndpointPairs::add(std::uint32_t start, std::uint32_t end, std::uint32_t length) {
  const auto [it, made] = index_.try_emplace((std::uint64_t{start} << 32) | end, pairs_.size());
  if (made) {
    pairs_.push_back({start, end, length});
  } else {
    pairs_[it->second].length = std::min(pairs_[it->second].length, length);
  }
}

vpr::MinimumLengthEndpointGroups ResidentVariablePathEndpointPairs::groups() const {
  std::map<std::uint32_t, vpr::MinimumLengthEndpointGroup> by_length;
  for (const Pair& x : pairs_) {
    const auto [it, made] = by_length.try_emplace(x.length);
    if (made) {
      it->second.length = x.length;
      it->second.start_node = x.start;
    }
    it->second.end_nodes.push_back(x.end);
  }
  vpr::MinimumLengthEndpointGroups out;
  for (auto& [length, group] : by_length) out.groups.push_back(std::move(group));
  return out;
}

Result<ValidatedResidentVariablePathResult> ResidentVariablePathResult::validate_for_publication(
    ResidentVariablePathResult result, const ResidentVariablePathRequest& request, BackendKind backend) {
  QV_CHECK(request.validate());
  ResidentDeviceCompletion expected;
  if (backend == BackendKind::Cpu) {
    expected = ResidentDeviceCompletion::CpuReference;
  } else if (backend == BackendKind::Metal) {
    expected = ResidentDeviceCompletion::Metal;
  } else {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "selected backend has no validated native variable-path completion status");
  }
  const char* const unproven = "variable-path result does not prove completion of the immutable request";
  if (!(result.execution == request.execution) || result.bookmark.term != request.expected_bookmark.term ||
      result.bookmark.index != request.expected_bookmark.index ||
      result.graph_revision != request.expected_graph_revision ||
      result.layout_version != request.expected_layout_version) {
    return corrupt(unproven);
  }
  if (QV_TRY(request.fingerprint()) != result.fingerprint) return corrupt(unproven);
  if (!result.completion.completed || result.completion.device != expected) return corrupt(unproven);
  // A counted request stands for the rows it would have published.
  std::uint64_t published = result.rows.size();
  const bool counted = std::holds_alternative<vp::CountPublications>(request.final_projection);
  if (counted) {
    const auto* count = std::get_if<vpr::PublicationCount>(&result.final_relation);
    if (!count || !result.rows.empty() || add_overflows(count->paths, count->null_rows, published)) {
      return corrupt("variable-path counted publication returned rows or no count");
    }
  }
  const std::uint64_t parents = QV_TRY(request.validate_execution_receipts(result.receipts, expected, published));
  if (parents != result.input_cardinality) return corrupt("variable-path input cardinality is inconsistent");
  if (!counted) QV_CHECK(validate_publication_rows(request, parents, result.rows));
  QV_CHECK(validate_final_relation(request, result.rows, result.receipts, parents, result.final_relation));
  ValidatedResidentVariablePathResult v;
  v.final_relation = std::move(result.final_relation);
  v.rows = std::move(result.rows);
  v.receipts = std::move(result.receipts);
  v.execution = result.execution;
  v.fingerprint = result.fingerprint;
  v.input_cardinality = parents;
  v.completion = result.completion;
  return v;
}

}  // namespace qv::execution
