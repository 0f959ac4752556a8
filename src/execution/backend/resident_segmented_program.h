#pragma once
// Segmented aggregation programs: a source of first rows (one Unit row with
// an optional temporal prelude, the integers of a range, the relationship
// column of an OPTIONAL MATCH relation, typed columns of a graph relation,
// or the items of a list parameter), row stages over value slots with at least one aggregation, and
// named outputs. The records, their validation, fingerprint, obligations and
// capacity bounds, and the recognisers of the two sealed forms that have
// dedicated kernels: a global SUM over a range after LIMIT stages, and
// count(*) grouped by whether an optional relationship is null.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/backend/resident_nullable_relation.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_range.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_segmented_relation.h"
#include "execution/backend/resident_temporal_value.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

// The final projection of a nested relation's program, if it ends in one.
const nr::FinalProject* resident_segmented_final_projection(const ResidentNullableRelationRequest& request);

enum class ResidentQuantifierEntityKind : std::uint8_t { Node = 1, Relationship = 2 };

// Empty, or a temporal value program run once whose output registers form a
// list of temporal values in `output` of the Unit row.
struct ResidentSegmentedUnitPrelude {
  struct RawTemporalList {
    ResidentTemporalValueProgramRequest program;
    ResidentQuantifierSlot output = 0;
    friend bool operator==(const RawTemporalList&, const RawTemporalList&) = default;
  };
  std::optional<RawTemporalList> raw_temporal_list;  // none: Empty

  static types::Result<void> validate(const ResidentSegmentedUnitPrelude& prelude, std::uint16_t slot_count,
                                      std::uint32_t list_capacity);
  friend bool operator==(const ResidentSegmentedUnitPrelude&, const ResidentSegmentedUnitPrelude&) = default;
};

namespace segmented_source {
struct Unit {
  ResidentSegmentedUnitPrelude prelude;
  ResidentExecutionObligation obligation;
  friend bool operator==(const Unit&, const Unit&) = default;
};
struct Range {
  ResidentRangeProgramRequest request;
  ResidentQuantifierSlot output = 0;
  ResidentExecutionObligation obligation;
  friend bool operator==(const Range&, const Range&) = default;
};
struct NullableRelationship {
  ResidentNullableRelationRequest request;
  std::uint16_t relationship_output = 0;  // a final output column of the request
  ResidentQuantifierSlot output = 0;
  ResidentExecutionObligation obligation;
  friend bool operator==(const NullableRelationship&, const NullableRelationship&) = default;
};
struct GraphRelationBinding {
  std::uint16_t relation_output = 0;
  ResidentQuantifierSlot output = 0;
  friend bool operator==(const GraphRelationBinding&, const GraphRelationBinding&) = default;
};
struct GraphRelation {
  ResidentNullableRelationRequest request;
  std::vector<GraphRelationBinding> bindings;
  ResidentExecutionObligation obligation;
  friend bool operator==(const GraphRelation&, const GraphRelation&) = default;
};
// One row per item of a list parameter, read where the caller holds it as
// the quantifier's list source is: nothing is copied, so the caller keeps
// the parameters alive while the program is used; a null parameter is no
// items. The items pass the quantifier's item checks; the fingerprint
// hashes their values.
struct ParameterList {
  std::string parameter;
  std::span<const ResultValue> items;
  ResidentQuantifierSlot output = 0;
  ResidentExecutionObligation obligation;
};
// By name, slot, obligation and the items' values (floats by bit pattern).
bool operator==(const ParameterList& a, const ParameterList& b);
}  // namespace segmented_source
// The variant index is the source's fingerprint byte.
using ResidentSegmentedAggregationSource =
    std::variant<segmented_source::Unit, segmented_source::Range, segmented_source::NullableRelationship,
                 segmented_source::GraphRelation, segmented_source::ParameterList>;

struct ResidentSegmentedPropertyKeyDescriptor {
  types::PropertyId property;
  std::string name;
  friend bool operator==(const ResidentSegmentedPropertyKeyDescriptor&,
                         const ResidentSegmentedPropertyKeyDescriptor&) = default;
};

struct ResidentSegmentedAggregationOrderKey {
  ResidentQuantifierExpression expression;
  bool descending = false;
  bool nulls_first = false;
  friend bool operator==(const ResidentSegmentedAggregationOrderKey&,
                         const ResidentSegmentedAggregationOrderKey&) = default;
};

struct ResidentSegmentedAggregationReduction {
  ResidentQuantifierSlot output = 0;
  ResidentSegmentedAggregateKind kind = ResidentSegmentedAggregateKind::CountAll;
  std::optional<ResidentQuantifierExpression> input;  // absent only for CountAll
  bool distinct = false;
  std::optional<std::uint64_t> percentile;  // binary64 bits; the percentile kinds only
  ResidentExecutionObligation obligation;
  friend bool operator==(const ResidentSegmentedAggregationReduction&,
                         const ResidentSegmentedAggregationReduction&) = default;
};

namespace segmented_operation {
struct Project {
  bool keep_scope = false;
  std::vector<ResidentQuantifierProjection> bindings;
  friend bool operator==(const Project&, const Project&) = default;
};
struct PropertyKeys {
  ResidentQuantifierSlot input = 0;
  ResidentQuantifierEntityKind kind = ResidentQuantifierEntityKind::Node;
  std::vector<ResidentSegmentedPropertyKeyDescriptor> descriptors;
  ResidentQuantifierSlot output = 0;
  friend bool operator==(const PropertyKeys&, const PropertyKeys&) = default;
};
struct PropertyValue {
  ResidentQuantifierSlot input = 0;
  ResidentQuantifierEntityKind kind = ResidentQuantifierEntityKind::Node;
  std::optional<types::PropertyId> property;
  ResidentQuantifierSlot output = 0;
  std::uint32_t maximum_value_items = 0;
  std::uint32_t maximum_list_items = 0;
  std::uint32_t maximum_string_bytes = 0;
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};
struct Unwind {
  ResidentQuantifierExpression expression;
  ResidentQuantifierSlot output = 0;
  friend bool operator==(const Unwind&, const Unwind&) = default;
};
struct Filter {
  ResidentQuantifierExpression predicate;
  friend bool operator==(const Filter&, const Filter&) = default;
};
struct Aggregate {
  std::vector<ResidentQuantifierProjection> groups;  // none: a global aggregate
  std::vector<ResidentSegmentedAggregationReduction> reductions;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};
struct Order {
  std::vector<ResidentSegmentedAggregationOrderKey> keys;
  friend bool operator==(const Order&, const Order&) = default;
};
struct Skip {
  std::uint32_t rows = 0;
  friend bool operator==(const Skip&, const Skip&) = default;
};
struct Limit {
  std::uint32_t rows = 0;
  friend bool operator==(const Limit&, const Limit&) = default;
};
}  // namespace segmented_operation
using ResidentSegmentedAggregationOperation =
    std::variant<segmented_operation::Project, segmented_operation::PropertyKeys, segmented_operation::PropertyValue,
                 segmented_operation::Unwind, segmented_operation::Filter, segmented_operation::Aggregate,
                 segmented_operation::Order, segmented_operation::Skip, segmented_operation::Limit>;

struct ResidentSegmentedAggregationStage {
  ResidentSegmentedAggregationOperation operation;
  ResidentExecutionObligation obligation;
  friend bool operator==(const ResidentSegmentedAggregationStage&, const ResidentSegmentedAggregationStage&) = default;
};

inline constexpr std::uint32_t kSegmentedProgramMaxListItems = 4096;
// The scope payload of every source obligation.
inline constexpr std::uint16_t kSegmentedSourceScope = 65533;

struct ResidentSegmentedAggregationProgram {
  std::array<std::uint8_t, 32> catalog_generation{};
  std::uint16_t slot_count = 0;
  ResidentSegmentedAggregationSource source;
  std::vector<ResidentSegmentedAggregationStage> stages;
  std::vector<ResidentQuantifierOutput> outputs;
  std::uint32_t maximum_intermediate_rows = 0;
  std::uint32_t maximum_list_items = 0;
  std::uint64_t random_seed = 0;

  // Every rule, in order; the first broken one is the error.
  static types::Result<void> validate(const ResidentSegmentedAggregationProgram& program);
  // Every rule but the walk over a list source's items (the last rule), for
  // a caller that fingerprints the program next: the fingerprint checks each
  // item as it hashes it.
  static types::Result<void> validate_structure(const ResidentSegmentedAggregationProgram& program);
  // The slots the source defines before the first stage.
  static std::set<ResidentQuantifierSlot> initial_slots(const ResidentSegmentedAggregationSource& source);
  // Validates, then the BLAKE3 digest of the program.
  static types::Result<std::array<std::uint8_t, 32>> fingerprint(const ResidentSegmentedAggregationProgram& program);
  // The source's, then each stage's followed by its reductions'.
  static std::vector<ResidentExecutionObligation> obligations(const ResidentSegmentedAggregationProgram& program);

  // The last aggregate stage of `stages`.
  struct AggregateView {
    const segmented_operation::Aggregate* aggregate = nullptr;
    const ResidentExecutionObligation* obligation = nullptr;
  };
  static types::Result<AggregateView> aggregate(std::span<const ResidentSegmentedAggregationStage> stages);
  // (rows entering the last aggregate stage, collected items of all).
  static types::Result<std::pair<std::uint64_t, std::uint64_t>> aggregate_capacity_bounds(
      const ResidentSegmentedAggregationProgram& program);
  static types::Result<std::uint64_t> maximum_collect_items(const ResidentSegmentedAggregationProgram& program);

  // The sealed range-SUM form: a global SUM of the range slot after one or
  // more LIMIT stages.
  struct RangeLimitSum {
    const ResidentRangeProgramRequest* range = nullptr;
    std::span<const ResidentSegmentedAggregationStage> limits;
    const ResidentSegmentedAggregationStage* aggregate = nullptr;
    const ResidentSegmentedAggregationReduction* sum = nullptr;
  };
  static types::Result<RangeLimitSum> range_limit_sum(const ResidentSegmentedAggregationProgram& program);

  // The sealed nullable-count form: count(*) grouped by whether the
  // optional relationship is null.
  struct NullableIsNullCount {
    const ResidentNullableRelationRequest* request = nullptr;
    const ResidentSegmentedAggregationStage* stage = nullptr;
    const ResidentQuantifierProjection* group = nullptr;
    const ResidentSegmentedAggregationReduction* reduction = nullptr;
    std::uint16_t relationship_output = 0;
    ResidentQuantifierSlot output = 0;
  };
  static types::Result<NullableIsNullCount> nullable_relationship_is_null_count(
      const ResidentSegmentedAggregationProgram& program);

  friend bool operator==(const ResidentSegmentedAggregationProgram&,
                         const ResidentSegmentedAggregationProgram&) = default;
};

}  // namespace qv::execution
