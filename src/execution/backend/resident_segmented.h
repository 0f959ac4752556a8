#pragma once
// Segmented aggregation: a backend groups the rows of a typed cell relation
// that the query side built and computes the aggregates of every group.
// The relation is the family's one exchange format, in both directions: a
// dense row-major grid of typed cells over one byte arena, with the elements
// of flat lists appended behind the grid. Requests are validated by every
// backend and again by every consumer of a result; nothing of a result is
// used before `validate_for_publication` accepted it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

enum class ResidentSegmentedValueTag : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Integer = 2,
  Float = 3,
  String = 4,
  Bytes = 5,
  Node = 6,
  Relationship = 7,
  List = 8,
  Map = 9,
};
std::string debug_string(ResidentSegmentedValueTag tag);

struct ResidentSegmentedCell {
  ResidentSegmentedValueTag tag = ResidentSegmentedValueTag::Null;
  std::uint64_t payload = 0;
  std::uint64_t auxiliary = 0;
  friend bool operator==(const ResidentSegmentedCell&, const ResidentSegmentedCell&) = default;
};

inline constexpr std::uint64_t kSegmentedMaxColumns = 256;
inline constexpr std::uint64_t kSegmentedMaxCells = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kSegmentedMaxArenaBytes = std::uint64_t{1} << 28;

struct ResidentSegmentedRelation {
  std::uint32_t row_count = 0;
  std::uint16_t column_count = 0;
  std::vector<ResidentSegmentedCell> cells;  // the grid row-major, then appended list elements
  std::vector<std::uint8_t> arena;           // every string, byte string and map document

  // Every rule of the format. Float cells hold any bit pattern: NaN and the
  // infinities are values, as they are in stored properties.
  static types::Result<void> validate_shape(const ResidentSegmentedRelation& relation, bool lists_admitted);
  // validate_shape with lists, then only scalar elements (MIN/MAX over lists).
  static types::Result<void> validate_flat_scalar_list_input(const ResidentSegmentedRelation& relation);
  friend bool operator==(const ResidentSegmentedRelation&, const ResidentSegmentedRelation&) = default;
};
std::string debug_string(const ResidentSegmentedRelation& relation);

enum class ResidentSegmentedAggregateKind : std::uint8_t {
  CountAll = 1,
  CountValue = 2,
  Sum = 3,
  Average = 4,
  Minimum = 5,
  Maximum = 6,
  Collect = 7,
  PercentileDisc = 8,
  PercentileCont = 9,
};
std::string debug_string(ResidentSegmentedAggregateKind kind);

struct ResidentSegmentedAggregate {
  ResidentSegmentedAggregateKind kind = ResidentSegmentedAggregateKind::CountAll;
  std::optional<std::uint16_t> input_column;  // absent only for CountAll
  bool distinct = false;
  std::optional<std::uint64_t> percentile;  // binary64 bits; the percentile kinds only
  friend bool operator==(const ResidentSegmentedAggregate&, const ResidentSegmentedAggregate&) = default;
};

// The host-built form: the query side built `input`, one row per input row;
// the output has the grouping columns first, then one column per aggregate,
// one row per group in the order the groups first appear.
struct ResidentSegmentedAggregationRequest {
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentExecutionId execution;
  ResidentExecutionObligation segmentation_obligation;
  std::vector<ResidentExecutionObligation> aggregate_obligations;
  ResidentSegmentedRelation input;
  std::vector<std::uint16_t> grouping_columns;
  std::vector<ResidentSegmentedAggregate> aggregates;
  std::uint32_t maximum_output_groups = 0;
  std::uint32_t maximum_output_cells = 0;
  std::uint32_t maximum_output_arena_bytes = 0;

  static types::Result<void> validate(const ResidentSegmentedAggregationRequest& request);
  // (whether the flat-list MIN/MAX form applies, its longest list).
  static types::Result<std::pair<bool, std::uint64_t>> flat_list_min_max_items(
      const ResidentSegmentedAggregationRequest& request);
  static types::Result<std::array<std::uint8_t, 32>> fingerprint(const ResidentSegmentedAggregationRequest& request);
  // The segmentation obligation, then the aggregate obligations.
  static std::vector<ResidentExecutionObligation> obligations(const ResidentSegmentedAggregationRequest& request);
  static types::Result<std::uint64_t> scratch_bytes(const ResidentSegmentedAggregationRequest& request);
  friend bool operator==(const ResidentSegmentedAggregationRequest&,
                         const ResidentSegmentedAggregationRequest&) = default;
};
std::string debug_string(const ResidentSegmentedAggregationRequest& request);

struct ResidentSegmentedAggregationResult {
  ResidentSegmentedRelation output;
  std::vector<ResidentExecutionReceipt> receipts;  // one per request obligation, in order
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentExecutionId execution;
  std::array<std::uint8_t, 32> fingerprint{};

  // The result of `request` with its identity and fingerprint.
  static types::Result<ResidentSegmentedAggregationResult> completed(const ResidentSegmentedAggregationRequest& request,
                                                                     ResidentSegmentedRelation output,
                                                                     std::vector<ResidentExecutionReceipt> receipts);
  // The same for a request `validate` accepted, not checked again.
  static ResidentSegmentedAggregationResult completed_validated(const ResidentSegmentedAggregationRequest& request,
                                                                ResidentSegmentedRelation output,
                                                                std::vector<ResidentExecutionReceipt> receipts);
  // The check before anything of the result is used; `backend` selects the
  // completion the receipts must name.
  static types::Result<ResidentSegmentedAggregationResult> validate_for_publication(
      ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& request,
      BackendKind backend);
  friend bool operator==(const ResidentSegmentedAggregationResult&,
                         const ResidentSegmentedAggregationResult&) = default;
};

// Whether an output cell of that tag (and payload) may stand for the kind.
bool resident_segmented_aggregate_output_tag_is_valid(ResidentSegmentedAggregateKind kind, std::uint64_t payload,
                                                      ResidentSegmentedValueTag tag, bool flat_list_form);

}  // namespace qv::execution
