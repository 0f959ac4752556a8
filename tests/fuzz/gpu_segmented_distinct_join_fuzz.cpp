// The runs of a DISTINCT segmented aggregation, joined by the host against
// a fixed request (collect(DISTINCT t), collect(t) and count(DISTINCT t),
// grouped by an integer key): the base run of collect(t) and one run per
// DISTINCT aggregate over its pairs, each read from the input as a row
// count, its cells (a tag, a payload and a length byte each; its extra
// list cells counted first) and its text bytes, and shape-checked as a
// decoded run is. Any input gives an answer or an error, never a crash; an
// answer has the base run's groups, the request's columns, and no more
// cells or bytes than its budgets.

#include <array>
#include <optional>
#include <vector>

#include "execution/backend/resident_segmented.h"
#include "fuzz_check.h"
#include "gpu/metal/segmented_programs.h"

namespace {

using namespace qv::execution;
using Tag = ResidentSegmentedValueTag;
using Kind = ResidentSegmentedAggregateKind;

const ResidentSegmentedAggregationRequest& request() {
  static const auto* q = [] {
    auto* out = new ResidentSegmentedAggregationRequest;
    out->input.column_count = 2;
    out->grouping_columns = {0};
    out->aggregates = {{Kind::Collect, 1, true, std::nullopt},
                       {Kind::Collect, 1, false, std::nullopt},
                       {Kind::CountValue, 1, true, std::nullopt}};
    out->maximum_output_groups = 4;
    out->maximum_output_cells = 40;
    out->maximum_output_arena_bytes = 24;
    return out;
  }();
  return *q;
}

// One run of two columns read from the input; none once the input ends.
std::optional<ResidentSegmentedRelation> take(const std::uint8_t*& data, std::size_t& size) {
  if (size < 3) return std::nullopt;
  ResidentSegmentedRelation r;
  r.row_count = data[0] % 5;
  r.column_count = 2;
  const std::size_t cells = r.row_count * 2u + data[1] % 9;
  const std::size_t bytes = data[2] % 17;
  data += 3;
  size -= 3;
  if (size < cells * 3 + bytes) return std::nullopt;
  for (std::size_t i = 0; i < cells; ++i, data += 3, size -= 3)
    r.cells.push_back({static_cast<Tag>(data[0] % 12), data[1], data[2]});
  r.arena.assign(data, data + bytes);
  data += bytes;
  size -= bytes;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& q = request();
  auto base = take(data, size);
  auto first = take(data, size);
  auto third = take(data, size);
  if (!base || !first || !third) return 0;
  for (const auto* r : {&*base, &*first, &*third})
    if (!ResidentSegmentedRelation::validate_shape(*r, true)) return 0;
  const std::array<std::optional<ResidentSegmentedRelation>, 3> distinct{std::move(first), std::nullopt,
                                                                         std::move(third)};
  const auto joined = qv::gpu::join_segmented_distinct_runs(q, *base, distinct);
  if (!joined) return 0;
  QV_FUZZ_CHECK(joined->row_count == base->row_count);
  QV_FUZZ_CHECK(joined->column_count == 4);
  QV_FUZZ_CHECK(joined->cells.size() <= q.maximum_output_cells);
  QV_FUZZ_CHECK(joined->arena.size() <= q.maximum_output_arena_bytes);
  QV_FUZZ_CHECK(ResidentSegmentedRelation::validate_shape(*joined, true).has_value());
  return 0;
}
