#pragma once
// Variable-length path programs: the one immutable request a compiler hands
// to a backend (segments with hop bounds, start rows, side scans and one
// final projection), its fingerprint, its validation and scratch sizing, and
// the result record with the checks every result passes before anything of
// it is published. docs/resident.md describes the family.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// Holds when the relationship's integer property equals the value.
struct ResidentVariablePathIntegerPredicate {
  types::PropertyId property;
  std::int64_t value = 0;
  friend bool operator==(const ResidentVariablePathIntegerPredicate&,
                         const ResidentVariablePathIntegerPredicate&) = default;
};

// Holds when the node's string property equals one of the values. Canonical:
// values strictly ascending by bytes, each shorter than 2^32 bytes.
struct ResidentVariablePathStringSetPredicate {
  types::PropertyId property;
  std::vector<types::SharedText> values;
  friend bool operator==(const ResidentVariablePathStringSetPredicate&,
                         const ResidentVariablePathStringSetPredicate&) = default;
};

struct ResidentVariablePathSegment {
  ResidentDirection direction = ResidentDirection::Outgoing;
  std::vector<types::RelationshipTypeId> relationship_types;  // empty: any type
  bool relationship_types_known_empty = false;                // only unknown types were named
  std::vector<ResidentVariablePathIntegerPredicate> relationship_integer_predicates;
  std::vector<types::LabelId> target_labels;
  bool target_labels_known_empty = false;  // an unknown label was named
  std::vector<ResidentVariablePathStringSetPredicate> target_predicates;
  bool target_equals_path_start = false;
  std::uint32_t minimum_hops = 1;
  std::optional<std::uint32_t> maximum_hops;  // none: unbounded
  ResidentExecutionObligation obligation;
  friend bool operator==(const ResidentVariablePathSegment&, const ResidentVariablePathSegment&) = default;
};

// A multiplicity scan and a bound-terminal scan have the same fields.
struct ResidentVariablePathScan {
  std::vector<types::LabelId> labels;
  std::vector<ResidentVariablePathStringSetPredicate> predicates;
  ResidentExecutionObligation obligation;
  friend bool operator==(const ResidentVariablePathScan&, const ResidentVariablePathScan&) = default;
};
using ResidentVariablePathMultiplicityScan = ResidentVariablePathScan;
using ResidentVariablePathBoundTerminalScan = ResidentVariablePathScan;

// The fused start scan: the visible nodes with the labels and predicates.
struct ResidentVariablePathVisibleNodeScan {
  std::uint64_t node_slots = 0;
  std::vector<types::LabelId> labels;
  std::vector<ResidentVariablePathStringSetPredicate> predicates;
  ResidentExecutionObligation obligation;
  friend bool operator==(const ResidentVariablePathVisibleNodeScan&,
                         const ResidentVariablePathVisibleNodeScan&) = default;
};
// Explicit start node slots, one start row each, duplicates included.
struct ResidentVariablePathRows {
  std::vector<std::uint32_t> rows;
  friend bool operator==(const ResidentVariablePathRows&, const ResidentVariablePathRows&) = default;
};
using ResidentVariablePathInput = std::variant<ResidentVariablePathRows, ResidentVariablePathVisibleNodeScan>;

enum class ResidentVariablePathPublicationPredicate : std::uint8_t {
  All = 0,
  StartEqualsEnd = 1,
  UnmatchedAndStartNotBoundTerminal = 2,
};

namespace vp {
using Obligation = ResidentExecutionObligation;
struct Publications {
  friend bool operator==(const Publications&, const Publications&) = default;
};
struct CountBoundUndirectedPaths {
  std::uint16_t segment = 0;
  Obligation obligation;
  friend bool operator==(const CountBoundUndirectedPaths&, const CountBoundUndirectedPaths&) = default;
};
struct GroupedParentPathLists {
  Obligation obligation;
  friend bool operator==(const GroupedParentPathLists&, const GroupedParentPathLists&) = default;
};
struct GroupedNodePathsByLength {
  Obligation aggregate_obligation, sort_obligation;
  friend bool operator==(const GroupedNodePathsByLength&, const GroupedNodePathsByLength&) = default;
};
struct GroupedEndNodeAveragePathLength {
  Obligation aggregate_obligation;
  friend bool operator==(const GroupedEndNodeAveragePathLength&, const GroupedEndNodeAveragePathLength&) = default;
};
struct GroupedMinimumPathLengthEndpointLists {
  Obligation filter_obligation, pair_aggregate_obligation, list_aggregate_obligation;
  friend bool operator==(const GroupedMinimumPathLengthEndpointLists&,
                         const GroupedMinimumPathLengthEndpointLists&) = default;
};
struct SkipOrderedNodePropertyJoin {
  types::PropertyId order_property, dependency_property, target_property;
  std::uint32_t skip_rows = 0;
  Obligation sort_obligation, skip_obligation, filter_obligation, distinct_obligation;
  friend bool operator==(const SkipOrderedNodePropertyJoin&, const SkipOrderedNodePropertyJoin&) = default;
};
struct SelectedPublications {
  ResidentVariablePathPublicationPredicate predicate = ResidentVariablePathPublicationPredicate::All;
  Obligation obligation;
  friend bool operator==(const SelectedPublications&, const SelectedPublications&) = default;
};
struct PathNodeOutgoingLabelCounts {
  std::optional<types::LabelId> label;
  std::uint64_t maximum_inner_paths = 0;
  Obligation traversal_obligation, aggregate_obligation;
  friend bool operator==(const PathNodeOutgoingLabelCounts&, const PathNodeOutgoingLabelCounts&) = default;
};
struct OrderedParentPathLists {
  std::optional<types::PropertyId> property;
  bool ascending = true;
  Obligation aggregate_obligation, sort_obligation;
  friend bool operator==(const OrderedParentPathLists&, const OrderedParentPathLists&) = default;
};
struct OrderedOneHopRelationships {
  types::PropertyId property;
  bool ascending = true;
  Obligation sort_obligation;
  friend bool operator==(const OrderedOneHopRelationships&, const OrderedOneHopRelationships&) = default;
};
struct GroupedIntermediateCount {
  std::uint16_t group_segment = 0;
  types::PropertyId excluded_property;
  std::array<std::uint8_t, 8> excluded_value{};
  std::uint32_t minimum_group_size = 0;
  Obligation group_obligation, group_filter_obligation, property_filter_obligation, final_aggregate_obligation;
  friend bool operator==(const GroupedIntermediateCount&, const GroupedIntermediateCount&) = default;
};
struct IndependentOneHopPathEquality {
  std::optional<types::LabelId> secondary_start_label;
  ResidentDirection secondary_direction = ResidentDirection::Incoming;
  std::uint64_t maximum_secondary_paths = 0, maximum_pair_rows = 0;
  Obligation scan_obligation, traversal_obligation, cartesian_obligation, expression_obligation;
  friend bool operator==(const IndependentOneHopPathEquality&, const IndependentOneHopPathEquality&) = default;
};
struct CorrelatedOutgoingPathDisjunction {
  types::PropertyId start_property;
  std::int64_t start_value = 0;
  types::RelationshipTypeId relationship_type;
  std::optional<types::LabelId> target_label;
  std::uint64_t maximum_secondary_witnesses = 0;
  Obligation traversal_obligation, filter_obligation, aggregate_obligation;
  friend bool operator==(const CorrelatedOutgoingPathDisjunction&, const CorrelatedOutgoingPathDisjunction&) = default;
};
struct UndirectedCycleChordNodeFilter {
  types::PropertyId property;
  std::int64_t start_value = 0, second_value = 0;
  std::uint64_t maximum_chord_rows = 0;
  Obligation traversal_obligation, filter_obligation;
  friend bool operator==(const UndirectedCycleChordNodeFilter&, const UndirectedCycleChordNodeFilter&) = default;
};
struct IndependentPathRelationshipPropertySum {
  std::uint16_t relationship_segment = 0;
  types::PropertyId property;
  std::uint64_t maximum_secondary_paths = 0, maximum_pair_rows = 0;
  Obligation scan_obligation, traversal_obligation, cartesian_obligation, aggregate_obligation;
  friend bool operator==(const IndependentPathRelationshipPropertySum&,
                         const IndependentPathRelationshipPropertySum&) = default;
};
struct MixedTypeOrder {
  bool descending = false;
  std::optional<std::uint64_t> limit;
  Obligation unwind_obligation, sort_obligation;
  friend bool operator==(const MixedTypeOrder&, const MixedTypeOrder&) = default;
};
// The rows Publications would publish, counted inside the program: each
// path checked there as the result check would check it, none published.
struct CountPublications {
  Obligation obligation;
  friend bool operator==(const CountPublications&, const CountPublications&) = default;
};
}  // namespace vp

// What is published from the path rows; the variant index is the
// declaration order.
using ResidentVariablePathFinalProjection =
    std::variant<vp::Publications, vp::CountBoundUndirectedPaths, vp::GroupedParentPathLists,
                 vp::GroupedNodePathsByLength, vp::GroupedEndNodeAveragePathLength,
                 vp::GroupedMinimumPathLengthEndpointLists, vp::SkipOrderedNodePropertyJoin, vp::SelectedPublications,
                 vp::PathNodeOutgoingLabelCounts, vp::OrderedParentPathLists, vp::OrderedOneHopRelationships,
                 vp::GroupedIntermediateCount, vp::IndependentOneHopPathEquality, vp::CorrelatedOutgoingPathDisjunction,
                 vp::UndirectedCycleChordNodeFilter, vp::IndependentPathRelationshipPropertySum, vp::MixedTypeOrder,
                 vp::CountPublications>;

// The projection's obligations in field order.
std::vector<ResidentExecutionObligation> final_projection_obligations(const ResidentVariablePathFinalProjection& p);

struct ResidentVariablePathRequest {
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  std::uint64_t expected_node_slots = 0;  // below 2^32
  std::uint64_t expected_edge_slots = 0;  // below 2^32
  std::uint8_t layers = 0;
  std::vector<ResidentVariablePathMultiplicityScan> multiplicity_scans;
  std::optional<ResidentVariablePathBoundTerminalScan> bound_terminal_scan;
  std::optional<ResidentExecutionObligation> cartesian_obligation;
  ResidentVariablePathInput input;
  ResidentExecutionId execution;
  std::vector<ResidentVariablePathSegment> segments;
  bool optional = false;
  std::optional<std::uint64_t> output_limit;
  ResidentExecutionObligation final_obligation;
  ResidentVariablePathFinalProjection final_projection;
  std::uint64_t maximum_frontier_paths = 1;
  std::uint64_t maximum_output_rows = 0;
  bool distinct_endpoints = false;  // one row per (parent row, end node); not fingerprinted

  types::Result<void> validate() const;
  // Validates first; never fails otherwise.
  types::Result<std::array<std::uint8_t, 32>> fingerprint() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  types::Result<std::uint64_t> scratch_bytes_unvalidated() const;
  // Every obligation in receipt order: multiplicity scans, bound-terminal
  // scan, fused start scan, Cartesian, segments, final, projection.
  std::vector<ResidentExecutionObligation> obligations() const;

  // The parent count the receipts prove.
  types::Result<std::uint64_t> validate_execution_receipts(const std::vector<ResidentExecutionReceipt>& receipts,
                                                           ResidentDeviceCompletion completion,
                                                           std::uint64_t row_count) const;
  friend bool operator==(const ResidentVariablePathRequest&, const ResidentVariablePathRequest&) = default;
};

// One path: node slots (start first), relationship slots in path order, and
// per segment the relationship count when it ended.
struct ResidentVariablePath {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> relationships;
  std::vector<std::uint32_t> segment_lineage;
  friend bool operator==(const ResidentVariablePath&, const ResidentVariablePath&) = default;
};

types::Result<void> validate_path_trail(const ResidentVariablePathRequest& request, const ResidentVariablePath& path);
types::Result<void> validate_path_trail(const ResidentVariablePathRequest& request,
                                        std::span<const std::uint32_t> nodes,
                                        std::span<const std::uint32_t> relationships,
                                        std::span<const std::uint32_t> segment_lineage);

struct ResidentVariablePathPublicationRow {
  std::optional<ResidentVariablePath> path;  // none: a null-extension row
  std::uint32_t parent_row = 0;
  std::uint32_t start = 0;
  std::optional<std::uint32_t> terminal;
  friend bool operator==(const ResidentVariablePathPublicationRow&,
                         const ResidentVariablePathPublicationRow&) = default;
};

types::Result<void> validate_publication_rows(const ResidentVariablePathRequest& request, std::uint64_t parent_count,
                                              const std::vector<ResidentVariablePathPublicationRow>& rows);

struct ResidentVariablePathMixedTypeValue {
  std::uint8_t kind_code = 0;           // 0 to 9
  std::uint32_t publication_index = 0;  // meaningful for kind codes 1, 2 and 4
  friend bool operator==(const ResidentVariablePathMixedTypeValue& a, const ResidentVariablePathMixedTypeValue& b) {
    const bool indexed = a.kind_code == 1 || a.kind_code == 2 || a.kind_code == 4;
    return a.kind_code == b.kind_code && (!indexed || a.publication_index == b.publication_index);
  }
};

types::Result<std::vector<ResidentVariablePathMixedTypeValue>> resident_variable_path_mixed_type_values(
    std::uint64_t primary_publications, bool descending, std::optional<std::uint64_t> limit);

// ---- final relations
namespace vpr {
struct Publications {
  friend bool operator==(const Publications&, const Publications&) = default;
};
struct Count {
  std::uint64_t value = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
struct ListGroup {
  std::vector<ResidentVariablePath> paths;
  std::uint64_t parent_count = 0;
  friend bool operator==(const ListGroup&, const ListGroup&) = default;
};
struct ParentPathListGroups {
  std::vector<ListGroup> groups;
  friend bool operator==(const ParentPathListGroups&, const ParentPathListGroups&) = default;
};
struct NodeLengthGroup {
  std::uint32_t length = 0;
  std::vector<ResidentVariablePath> paths;
  friend bool operator==(const NodeLengthGroup&, const NodeLengthGroup&) = default;
};
struct NodeLengthGroups {
  std::vector<NodeLengthGroup> groups;
  friend bool operator==(const NodeLengthGroups&, const NodeLengthGroups&) = default;
};
struct EndNodeAverageGroup {
  std::uint32_t end_node = 0;
  double average = 0;
  friend bool operator==(const EndNodeAverageGroup&, const EndNodeAverageGroup&) = default;
};
struct EndNodeAverages {
  std::vector<EndNodeAverageGroup> groups;
  friend bool operator==(const EndNodeAverages&, const EndNodeAverages&) = default;
};
struct MinimumLengthEndpointGroup {
  std::uint32_t length = 0, start_node = 0;
  std::vector<std::uint32_t> end_nodes;
  friend bool operator==(const MinimumLengthEndpointGroup&, const MinimumLengthEndpointGroup&) = default;
};
struct MinimumLengthEndpointGroups {
  std::vector<MinimumLengthEndpointGroup> groups;
  friend bool operator==(const MinimumLengthEndpointGroups&, const MinimumLengthEndpointGroups&) = default;
};
struct SelectedRows {
  std::vector<std::uint32_t> publications;
  friend bool operator==(const SelectedRows&, const SelectedRows&) = default;
};
struct OrderedRows {
  std::vector<std::uint32_t> publications;
  friend bool operator==(const OrderedRows&, const OrderedRows&) = default;
};
struct NodeLabelCountRow {
  std::uint64_t first_count = 0, second_count = 0;
  std::uint32_t publication = 0;
  friend bool operator==(const NodeLabelCountRow&, const NodeLabelCountRow&) = default;
};
struct NodeLabelCounts {
  std::vector<NodeLabelCountRow> rows;
  friend bool operator==(const NodeLabelCounts&, const NodeLabelCounts&) = default;
};
struct OrderedParentPathList {
  std::uint32_t parent_row = 0;
  std::vector<std::uint32_t> publications;
  friend bool operator==(const OrderedParentPathList&, const OrderedParentPathList&) = default;
};
struct OrderedParentPathLists {
  std::vector<OrderedParentPathList> lists;
  friend bool operator==(const OrderedParentPathLists&, const OrderedParentPathLists&) = default;
};
struct PairEqualities {
  std::vector<bool> values;
  friend bool operator==(const PairEqualities&, const PairEqualities&) = default;
};
struct NodeSlots {
  std::vector<std::uint32_t> nodes;
  friend bool operator==(const NodeSlots&, const NodeSlots&) = default;
};
struct OptionalInteger {
  std::optional<std::int64_t> value;
  friend bool operator==(const OptionalInteger&, const OptionalInteger&) = default;
};
struct MixedTypeValues {
  std::vector<ResidentVariablePathMixedTypeValue> values;
  friend bool operator==(const MixedTypeValues&, const MixedTypeValues&) = default;
};
// The rows a count-only request stands for: its path rows, the null rows
// OPTIONAL adds, and the parents with at least one path, which the result
// check ties to the parent count.
struct PublicationCount {
  std::uint64_t paths = 0, null_rows = 0, matched_parents = 0;
  friend bool operator==(const PublicationCount&, const PublicationCount&) = default;
};
}  // namespace vpr

using ResidentVariablePathFinalRelation =
    std::variant<vpr::Publications, vpr::Count, vpr::ParentPathListGroups, vpr::NodeLengthGroups, vpr::EndNodeAverages,
                 vpr::MinimumLengthEndpointGroups, vpr::SelectedRows, vpr::OrderedRows, vpr::NodeLabelCounts,
                 vpr::OrderedParentPathLists, vpr::PairEqualities, vpr::NodeSlots, vpr::OptionalInteger,
                 vpr::MixedTypeValues, vpr::PublicationCount>;

// The (start, end) pairs of the minimum path-length endpoint lists in
// first-appearance order, each with its shortest length, and their groups:
// one per minimum length, ascending, whose start node is the first pair's
// to reach it and whose end nodes are the pairs' in order. The CPU reference
// and the result check build them the same way.
class ResidentVariablePathEndpointPairs {
 public:
  struct Pair {
    std::uint32_t start = 0, end = 0, length = 0;
  };
  void add(std::uint32_t start, std::uint32_t end, std::uint32_t length);
  const std::vector<Pair>& pairs() const noexcept { return pairs_; }
  vpr::MinimumLengthEndpointGroups groups() const;

 private:
  std::vector<Pair> pairs_;
  std::unordered_map<std::uint64_t, std::size_t> index_;  // (start << 32 | end): position in pairs_
};

struct ResidentVariablePathCompletion {
  bool completed = false;
  ResidentDeviceCompletion device = ResidentDeviceCompletion::CpuReference;
  friend bool operator==(const ResidentVariablePathCompletion&, const ResidentVariablePathCompletion&) = default;
};

struct ValidatedResidentVariablePathResult;

struct ResidentVariablePathResult {
  ResidentVariablePathFinalRelation final_relation;
  std::vector<ResidentVariablePathPublicationRow> rows;
  std::vector<ResidentExecutionReceipt> receipts;
  ResidentExecutionId execution;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t input_cardinality = 0;  // the parent count
  ResidentVariablePathCompletion completion;

  // Stamps the parts with the request's identity and fingerprint; fails with
  // the request's validation error.
  static types::Result<ResidentVariablePathResult> completed(const ResidentVariablePathRequest& request,
                                                             std::uint64_t parent_count,
                                                             std::vector<ResidentVariablePathPublicationRow> rows,
                                                             ResidentVariablePathFinalRelation final_relation,
                                                             ResidentDeviceCompletion completion,
                                                             std::vector<ResidentExecutionReceipt> receipts);

  // Consumes the result: checks identity, receipts, trails, rows and the
  // final relation against the request.
  static types::Result<ValidatedResidentVariablePathResult> validate_for_publication(
      ResidentVariablePathResult result, const ResidentVariablePathRequest& request, BackendKind backend);
};

struct ValidatedResidentVariablePathResult {
  ResidentVariablePathFinalRelation final_relation;
  std::vector<ResidentVariablePathPublicationRow> rows;
  std::vector<ResidentExecutionReceipt> receipts;
  ResidentExecutionId execution;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t input_cardinality = 0;
  ResidentVariablePathCompletion completion;
};

}  // namespace qv::execution
