#pragma once
// Pattern predicates: a Boolean combination of existential pattern leaves
// (one hop with witness bounds, a path of one or more hops, exactly two
// hops) evaluated for every visible node, keeping the nodes for which it
// holds. Here are the program and request records, their checks, the
// scratch budget and the check a backend's answer passes before it is used.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

// The relationship types a traversed relationship must have: any, one of a
// strictly increasing list, or none (names given, none in the catalog).
struct ResidentPatternTypeFilter {
  enum class Kind : std::uint8_t { Any, Listed, Impossible };
  Kind kind = Kind::Any;
  std::vector<types::RelationshipTypeId> types;  // Listed only
  friend bool operator==(const ResidentPatternTypeFilter&, const ResidentPatternTypeFilter&) = default;
};

enum class ResidentPatternLength : std::uint8_t { OneHop, VariableLength, ExactTwo };

struct ResidentPatternPropertyEquality {
  types::PropertyId start_property;
  types::PropertyId end_property;
  friend bool operator==(const ResidentPatternPropertyEquality&, const ResidentPatternPropertyEquality&) = default;
};

inline constexpr std::uint32_t kResidentPatternUnbounded = 4294967295u;

struct ResidentPatternPredicateLeaf {
  std::optional<ResidentPatternPropertyEquality> property_equality;
  ResidentPatternTypeFilter relationship_types;
  ResidentExecutionObligation obligation;  // PatternTraversal, PatternLeaf(i)
  std::uint32_t minimum_witnesses = 1;
  std::uint32_t maximum_witnesses = kResidentPatternUnbounded;
  ResidentDirection direction = ResidentDirection::Outgoing;
  ResidentPatternLength length = ResidentPatternLength::OneHop;
  friend bool operator==(const ResidentPatternPredicateLeaf&, const ResidentPatternPredicateLeaf&) = default;
};

// Postfix over the leaves.
struct ResidentPatternPredicateInstruction {
  enum class Op : std::uint8_t { Leaf, Not, And, Or };
  Op op = Op::Leaf;
  std::uint16_t leaf = 0;  // Leaf only
  friend bool operator==(const ResidentPatternPredicateInstruction&,
                         const ResidentPatternPredicateInstruction&) = default;
};

inline constexpr std::size_t kResidentPatternMaxLeaves = 64;
inline constexpr std::size_t kResidentPatternMaxInstructions = 256;
inline constexpr std::size_t kResidentPatternMaxTypes = 256;

struct ResidentPatternPredicateProgram {
  std::vector<ResidentPatternPredicateLeaf> leaves;
  std::vector<ResidentPatternPredicateInstruction> instructions;
  ResidentExecutionObligation final_obligation;  // PatternFilter, PatternFinal
  ResidentExecutionId execution;

  types::Result<void> validate() const;
  // Each leaf's obligation in leaf order, then the final one.
  std::vector<ResidentExecutionObligation> obligations() const;
  friend bool operator==(const ResidentPatternPredicateProgram&, const ResidentPatternPredicateProgram&) = default;
};

// The outer rows are the visible node slots 0..node_slot_count, in order,
// or the explicit `rows` (caller order, duplicates allowed), which carry no
// scan obligation.
struct ResidentPatternPredicateRequest {
  std::uint64_t node_slot_count = 0;
  ResidentExecutionObligation scan_obligation;  // PatternScan, PatternScan
  std::optional<std::vector<std::uint32_t>> rows;
  ResidentPatternPredicateProgram program;
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::uint64_t output_capacity = 0;
  std::uint8_t layer_mask = 0;

  types::Result<void> validate() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  // The scan obligation (a scan only), then the program's.
  std::vector<ResidentExecutionObligation> obligations() const;
  // The outer rows' count: the slots scanned or the explicit rows.
  std::uint64_t input_cardinality() const noexcept;
  friend bool operator==(const ResidentPatternPredicateRequest&, const ResidentPatternPredicateRequest&) = default;
};

struct ResidentPatternPredicateResult {
  std::vector<std::uint32_t> rows;  // kept node slots, ascending
  std::vector<ResidentExecutionReceipt> receipts;
  ResidentExecutionId execution;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;

  // The answer checked against its request before anything reads it.
  static types::Result<ResidentPatternPredicateResult> validate(ResidentPatternPredicateResult result,
                                                                const ResidentPatternPredicateRequest& request,
                                                                BackendKind backend);
};

// Pattern counts: for every visible node carrying the start labels, the
// number of qualifying one-hop relationships from it.
struct ResidentPatternCountStartLabels {
  enum class Kind : std::uint8_t { Labels, MissingLabel };
  Kind kind = Kind::Labels;
  std::vector<types::LabelId> labels;  // Labels only: strictly increasing, 1 to 64
  friend bool operator==(const ResidentPatternCountStartLabels&, const ResidentPatternCountStartLabels&) = default;
};

struct ResidentPatternCountRequest {
  ResidentPatternCountStartLabels start_labels;
  ResidentPatternTypeFilter relationship_types;
  ResidentExecutionObligation scan_obligation;       // PatternScan, PatternScan
  ResidentExecutionObligation traversal_obligation;  // PatternTraversal, PatternLeaf(0)
  ResidentExecutionObligation final_obligation;      // PatternFilter, PatternFinal
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::uint64_t node_slot_count = 0;
  std::uint64_t relationship_count = 0;
  ResidentExecutionId execution;
  std::uint64_t output_capacity = 0;
  ResidentDirection direction = ResidentDirection::Outgoing;
  std::uint8_t layer_mask = 0;

  types::Result<void> validate() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  std::vector<ResidentExecutionObligation> obligations() const;
  friend bool operator==(const ResidentPatternCountRequest&, const ResidentPatternCountRequest&) = default;
};

struct ResidentPatternCountResult {
  std::vector<std::uint32_t> rows;    // start slots, ascending
  std::vector<std::uint32_t> counts;  // aligned with rows
  std::vector<ResidentExecutionReceipt> receipts;
  ResidentExecutionId execution;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;

  static types::Result<ResidentPatternCountResult> validate(ResidentPatternCountResult result,
                                                            const ResidentPatternCountRequest& request,
                                                            BackendKind backend);
};

// Paired pattern predicates: one pattern from n to m over every pair of
// visible node slots, keeping the pairs it matches in row-major order
// (position n * N + m).
struct ResidentPatternPairPredicateProgram {
  ResidentPatternTypeFilter relationship_types;
  ResidentExecutionObligation traversal_obligation;  // PatternTraversal, PatternLeaf(0)
  ResidentDirection direction = ResidentDirection::Outgoing;
  ResidentPatternLength length = ResidentPatternLength::OneHop;
  ResidentExecutionObligation final_obligation;  // PatternFilter, PatternFinal
  ResidentExecutionId execution;

  types::Result<void> validate() const;
  friend bool operator==(const ResidentPatternPairPredicateProgram&,
                         const ResidentPatternPairPredicateProgram&) = default;
};

inline constexpr std::uint64_t kResidentPatternPairChunk = 1024 * 1024;
// Traversal bits a variable-length chunk may hold on the device.
inline constexpr std::uint64_t kResidentPatternPairTraversalBytes = 16 * 1024 * 1024;

struct ResidentPatternPairPredicateRequest {
  ResidentPatternPairPredicateProgram program;
  std::uint64_t node_slot_count = 0;                 // N: both domains are all N slots
  ResidentExecutionObligation n_scan_obligation;     // PatternScan, PatternScanN
  ResidentExecutionObligation m_scan_obligation;     // PatternScan, PatternScanM
  ResidentExecutionObligation cartesian_obligation;  // PatternCartesian, PatternCartesian
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::uint64_t output_capacity = 0;
  std::uint8_t layer_mask = 0;

  types::Result<void> validate() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  // Positions of the Cartesian domain one chunk covers.
  types::Result<std::uint64_t> pair_chunk_rows() const;
  // n scan, m scan, Cartesian, traversal, final.
  std::vector<ResidentExecutionObligation> obligations() const;
  friend bool operator==(const ResidentPatternPairPredicateRequest&,
                         const ResidentPatternPairPredicateRequest&) = default;
};

struct ValidatedResidentPatternPairPredicateResult;

struct ResidentPatternPairPredicateResult {
  std::vector<std::uint64_t> positions;  // n * N + m, strictly increasing
  std::vector<std::uint32_t> n_rows;
  std::vector<std::uint32_t> m_rows;
  std::vector<ResidentExecutionReceipt> receipts;
  ResidentExecutionId execution;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;

  static types::Result<ValidatedResidentPatternPairPredicateResult> validate(
      ResidentPatternPairPredicateResult result, const ResidentPatternPairPredicateRequest& request,
      BackendKind backend);
};

// The same columns once checked against their request.
struct ValidatedResidentPatternPairPredicateResult : ResidentPatternPairPredicateResult {
  // The n and m rows of each kept pair, aligned.
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> into_columns() &&;
};

// The kept rows are the input's with some left out, in order, and every
// copy of one slot kept or none.
types::Result<void> validate_resident_pattern_row_semijoin(const std::vector<std::uint32_t>& input,
                                                           const std::vector<std::uint32_t>& output);

// The interval the number of rows a postfix program keeps must lie in, from
// each leaf's witness count over a universe of `universe` rows.
types::Result<std::pair<std::uint64_t, std::uint64_t>> resident_pattern_boolean_cardinality_bounds(
    const std::vector<ResidentPatternPredicateInstruction>& instructions, const std::vector<std::uint64_t>& witnesses,
    std::uint64_t universe);

}  // namespace qv::execution
