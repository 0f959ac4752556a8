#pragma once
// The sealed segmented program over a graph relation, on the device: the
// relation's rows come from the device's nullable relation program, and
// its aggregate runs as the host-built form's device program over the
// bound columns. Before the aggregate the program may UNWIND the property
// keys of a bound entity (UNWIND keys(n) AS k): which keys each entity
// holds is read on the device, and the rows are unwound in the order the
// host lists keys. The stages the device takes after the aggregate only
// copy slots (WITH a AS b), read a property of a group's entity (gathered
// on the device from the image's column), keep the groups whose slot
// compares with an integer, a text or null (WITH k, c WHERE c > 1), order
// by slots of integers, texts or entities, skip and limit, so what they do
// is laid out here over the groups; a projection may also list key-value texts of the
// groups' text columns (below), which the device writes. The answer is the
// CPU executor's: the same grouped relation, the groups put in the host's
// key order wherever a later stage or output reads a reduction, the same
// receipts (stamped Metal) and graph dependencies. Grouping keys and
// aggregate inputs may compute integer arithmetic over bound columns and
// integer literals, which the device evaluates (below). What else the
// program holds (other UNWINDs, other filters, other property reads, other
// orderings, other expressions) is refused with `GpuAdmissionFailure`, for
// the host.
// Internal to gpu/metal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/backend/resident_nullable_relation.h"
#include "execution/backend/resident_segmented.h"
#include "gpu/metal/segmented_range_programs.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {
struct ResidentReference;
}

namespace qv::gpu {

struct GpuResident;

// [k IN [names] WHERE CASE k WHEN name THEN column IS NOT NULL ... END |
// k + separator + CASE k WHEN name THEN column ... END]: per row, the
// names in their order whose tested cell is not null, each as the text of
// the name, the separator and the row's value (null where the value is
// null or the name has none). Columns are per name (none: the name is
// never kept, or has no value).
struct SegmentedKeyValueList {
  std::vector<std::string> names;
  std::string separator;
  std::vector<std::optional<std::uint16_t>> tested;
  std::vector<std::optional<std::uint16_t>> values;
};

// The lists of every row: one list cell a row indexing `elements`, whose
// texts are in `arena`, row after row.
struct SegmentedListRows {
  std::vector<execution::ResidentSegmentedCell> lists;
  std::vector<execution::ResidentSegmentedCell> elements;
  std::vector<std::uint8_t> arena;
};

// The lists over `rows` rows of `width` cells (`grid`, row-major, texts in
// `arena`), written on the device. A value that is not a text is refused
// with `GpuAdmissionFailure`.
types::Result<SegmentedListRows> device_segmented_key_value_lists(
    const tensor::MetalDevice& device, const SegmentedKeyValueList& list,
    std::span<const execution::ResidentSegmentedCell> grid, std::uint64_t rows, std::uint64_t width,
    std::span<const std::uint8_t> arena, const types::CancellationToken& cancel);

// The lists the device's words give: four words a row (elements, bytes,
// first element, first byte), the two totals, three words an element and
// the bytes written; every word is checked before anything is kept, and a
// corrupt one is an error.
types::Result<SegmentedListRows> decode_segmented_list_packet(const SegmentedKeyValueList& list, std::uint64_t rows,
                                                              std::span<const std::uint64_t> row_words,
                                                              std::span<const std::uint64_t> totals,
                                                              std::span<const std::uint64_t> element_words,
                                                              std::span<const std::uint8_t> bytes);

struct SegmentedGraphPlan {
  // A projection binding that lists key-value texts, by slots.
  struct KeyValueBinding {
    std::size_t stage = 0;
    std::size_t binding = 0;
    std::vector<std::string> names;
    std::string separator;
    std::vector<std::optional<std::uint16_t>> tested;  // slots
    std::vector<std::optional<std::uint16_t>> values;  // slots
  };
  std::vector<KeyValueBinding> key_value_lists;
  // UNWIND keys(entity) before the aggregate (a property-keys stage, then
  // the UNWIND of its list): the binding of the entities, whether they are
  // nodes, the descriptors in ascending byte order of their names (the
  // order the keys are listed in) and the PropertyKeys stage.
  struct KeysUnwind {
    std::uint16_t binding = 0;
    bool node = true;
    std::vector<std::size_t> order;
    std::size_t stage = 0;
  };
  std::optional<KeysUnwind> keys;
  // The aggregate's stage; the stages before it are the UNWIND of keys.
  std::size_t aggregate_stage = 0;
  // Whether a stage after the aggregate reads a property of a group's
  // entity, which the device gathers from the image's column.
  bool property_reads = false;
  // Per group, then per reduction with an input: the graph binding it reads
  // (kUnwoundKey: the unwound key).
  static constexpr std::uint16_t kUnwoundKey = 0xFFFF;
  // A key or input that computes: kComputed, with its program below.
  static constexpr std::uint16_t kComputed = 0xFFFE;
  std::vector<std::uint16_t> key_bindings;
  std::vector<std::optional<std::uint16_t>> input_bindings;
  // Integer arithmetic over bindings and literals, in postfix order: per
  // key, then per reduction with an input, its steps (none: a binding).
  struct ArithmeticStep {
    enum class Op : std::uint8_t { Column, Literal, Null, Binary, Negate, Keep };
    Op op = Op::Column;
    std::uint16_t binding = 0;  // Column
    std::int64_t literal = 0;   // Literal
    std::uint8_t binary = 0;    // Binary: + - * / % as 0 to 4
  };
  std::vector<std::vector<ArithmeticStep>> key_programs;
  std::vector<std::vector<ArithmeticStep>> input_programs;
  // Whether the groups come in the host's key order rather than as they
  // first appear.
  bool host_order = false;
  // Whether a key is a node or relationship: the host orders those by
  // their stable ids.
  bool entity_keys = false;
  // A range's values instead of a graph relation's rows: the run the stages
  // before the aggregate keep, whose value is binding 0, and those stages'
  // (input, output) cardinalities, the source's first.
  struct RangeRun {
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::uint64_t count = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cardinalities;
  };
  std::optional<RangeRun> range;
};

// The plan of a validated request, or the refusal of a program the device
// does not run.
types::Result<SegmentedGraphPlan> plan_segmented_graph_program(
    const execution::ResidentSegmentedAggregationRequest& request);

// The plan of the aggregate and the stages after it over the values of a
// range program's run (`run.grouped`), or the refusal of a program the
// device does not run.
types::Result<SegmentedGraphPlan> plan_segmented_range_grouped(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedRangePlan& run);

// The host-built request of the aggregate stage over the run's values, one
// row each; it is validated. A relation past the cells a request holds is
// refused with `GpuAdmissionFailure`.
types::Result<execution::ResidentSegmentedAggregationRequest> segmented_range_grouped_request(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan);

// The program's result from the grouped relation of the run's values: the
// groups in the plan's order, the later stages, the outputs and every
// receipt, as the CPU executor gives them.
types::Result<execution::ResidentSegmentedAggregationResult> finish_segmented_range_grouped(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentSegmentedRelation& grouped, const tensor::MetalDevice& device,
    const types::CancellationToken& cancel);

// Per row of `relation`, per key of `plan.keys` in its order, 1 where the
// row's entity holds a value of it: read on the device from the validity
// of the image's column of each property. Empty where the plan unwinds no
// keys. A property the image holds in a form whose presence it cannot give
// exactly (mixed values, or in several columns) is refused with
// `GpuAdmissionFailure`.
types::Result<std::vector<std::uint8_t>> segmented_graph_key_presence(
    const tensor::MetalDevice& device, const GpuResident& image,
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, const types::CancellationToken& cancel);

// The presence bytes the device wrote for `entities` (one a row) and `keys`
// keys, row-major: per row how many keys it holds. A byte other than 0 or
// 1, a key held by a null entity or a packet of the wrong length is an
// error.
types::Result<std::vector<std::uint32_t>> decode_segmented_key_presence(std::span<const std::uint8_t> bytes,
                                                                        std::span<const std::uint32_t> entities,
                                                                        std::uint64_t keys);

// The values the device gathered for `entities` (one a row): two words a
// row, whether the entity holds a value and the value. None for a row
// holding none. A held word other than 0 or 1, a value of a null entity or
// of a row holding none, or a packet of the wrong length is an error.
types::Result<std::vector<std::optional<std::uint64_t>>> decode_segmented_gathered_values(
    std::span<const std::uint64_t> words, std::span<const std::uint32_t> entities);

// The computed columns of `grouped` (the request the function below makes
// for `plan`), written on the device: integer arithmetic as the reference
// computes it. The first failure in row order, then column order, is the
// reference's error; an operand that is neither an integer nor null is
// refused with `GpuAdmissionFailure`. Nothing to do where nothing computes.
types::Result<void> segmented_graph_arithmetic(const tensor::MetalDevice& device, const SegmentedGraphPlan& plan,
                                               execution::ResidentSegmentedAggregationRequest& grouped,
                                               const types::CancellationToken& cancel);

// The cells the device's arithmetic words give, `programs` a row over
// `rows` rows, row-major: three words a cell (status, tag, payload). A
// status past 6, a tag other than null or integer, a payload of a null or
// of a failed cell, or a packet of the wrong length is an error (corrupt);
// else the first failure is the reference's error, or the refusal.
types::Result<std::vector<execution::ResidentSegmentedCell>> decode_segmented_arithmetic(
    std::span<const std::uint64_t> words, std::uint64_t rows, std::uint64_t programs);

// The host-built request of the aggregate stage over the rows `relation`
// gave (each unwound once per key `presence` gives it); it is validated.
// Fails as the CPU executor does on a relation or an UNWIND past the
// program's row budget or list items.
types::Result<execution::ResidentSegmentedAggregationRequest> segmented_graph_grouped_request(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, std::span<const std::uint8_t> presence);

// Device bytes the key-value lists of `plan` take at the most over
// `groups` groups (rows of at most `slots` cells, `arena_bytes` of texts),
// writing at most `output_bytes` bytes each.
std::uint64_t segmented_graph_list_device_bytes(const SegmentedGraphPlan& plan, std::uint64_t groups,
                                                std::uint64_t slots, std::uint64_t arena_bytes,
                                                std::uint64_t output_bytes);

// The program's result from the grouped relation (`aggregated_rows` rows
// entered the aggregate; `image`, of the request's generation, holds the
// properties later stages read): the groups in the plan's order, the later stages, the outputs, every receipt and the relation's
// graph dependencies. `ids` is the image of the request's generation that
// names the entities' stable ids, needed where entity keys are put in the
// host's order.
types::Result<execution::ResidentSegmentedAggregationResult> finish_segmented_graph_program(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, std::uint64_t aggregated_rows,
    const execution::ResidentSegmentedRelation& grouped, const execution::ResidentReference* ids,
    const GpuResident* image, const tensor::MetalDevice& device, const types::CancellationToken& cancel);

}  // namespace qv::gpu
