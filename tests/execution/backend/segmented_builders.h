#pragma once
// Small builders of segmented relations and host-built requests for tests.

#include <bit>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "execution/backend/resident_segmented.h"

namespace qv::execution::segmented_test {

struct Null {};
using V = std::variant<Null, bool, std::int64_t, double, std::string>;

inline void append(ResidentSegmentedRelation& r, const V& v) {
  using Tag = ResidentSegmentedValueTag;
  if (std::holds_alternative<Null>(v)) r.cells.push_back({});
  if (const auto* b = std::get_if<bool>(&v)) r.cells.push_back({Tag::Boolean, *b ? 1u : 0u, 0});
  if (const auto* i = std::get_if<std::int64_t>(&v))
    r.cells.push_back({Tag::Integer, static_cast<std::uint64_t>(*i), 0});
  if (const auto* d = std::get_if<double>(&v)) r.cells.push_back({Tag::Float, std::bit_cast<std::uint64_t>(*d), 0});
  if (const auto* s = std::get_if<std::string>(&v)) {
    r.cells.push_back({Tag::String, r.arena.size(), s->size()});
    r.arena.insert(r.arena.end(), s->begin(), s->end());
  }
}

inline ResidentSegmentedRelation relation(std::uint16_t columns, const std::vector<std::vector<V>>& rows) {
  ResidentSegmentedRelation r;
  r.column_count = columns;
  r.row_count = static_cast<std::uint32_t>(rows.size());
  for (const auto& row : rows)
    for (const auto& v : row) append(r, v);
  return r;
}

inline ResidentExecutionObligation aggregate_obligation(std::uint64_t id, std::uint16_t j) {
  return {id, ResidentObligationKind::Aggregate,
          ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, j)};
}

// Groups by `keys` leading columns; the aggregates as given; capacities that
// hold every group and collected value.
inline ResidentSegmentedAggregationRequest request(ResidentSegmentedRelation input, std::uint16_t keys,
                                                   std::vector<ResidentSegmentedAggregate> aggregates) {
  ResidentSegmentedAggregationRequest q;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 7;
  q.project = types::ProjectId{types::Uuid(bytes)};
  q.expected_bookmark = {1, 5};
  q.expected_graph_revision = 3;
  q.expected_layout_version = 1;
  q.execution = {1, 2};
  q.segmentation_obligation = {100, ResidentObligationKind::Aggregate,
                               ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)};
  for (std::size_t j = 0; j < aggregates.size(); ++j) {
    q.aggregate_obligations.push_back(aggregate_obligation(200 + j, static_cast<std::uint16_t>(j)));
  }
  for (std::uint16_t k = 0; k < keys; ++k) q.grouping_columns.push_back(k);
  q.aggregates = std::move(aggregates);
  const std::uint64_t rows = std::max<std::uint64_t>(input.row_count, 1);
  q.maximum_output_groups = static_cast<std::uint32_t>(rows);
  q.maximum_output_cells = static_cast<std::uint32_t>(rows * (keys + q.aggregates.size()) + rows * q.aggregates.size());
  q.maximum_output_arena_bytes = static_cast<std::uint32_t>(input.arena.size() * (keys + q.aggregates.size()));
  q.input = std::move(input);
  return q;
}

inline ResidentSegmentedAggregate agg(ResidentSegmentedAggregateKind kind, std::optional<std::uint16_t> column,
                                      bool distinct = false) {
  return {kind, column, distinct, std::nullopt};
}

// A sealed request: UNWIND range(start, end, step) AS x, one LIMIT per entry
// of `limits`, then RETURN sum(x) AS s; at most `budget` rows before the sum.
inline ResidentSegmentedAggregationRequest range_sum_request(ResidentRangeProgramRequest range,
                                                             std::vector<std::uint32_t> limits,
                                                             std::uint32_t budget = 1000) {
  using SK = ResidentObligationScope::Kind;
  ResidentSegmentedAggregationRequest q = request(relation(0, {}), 0, {agg(ResidentSegmentedAggregateKind::Sum, 0)});
  q.input = {};
  ResidentSegmentedAggregationProgram p;
  p.slot_count = 2;
  p.source = segmented_source::Range{
      range,
      0,
      {1, ResidentObligationKind::Expression, ResidentObligationScope::of(SK::Expression, kSegmentedSourceScope)}};
  for (std::size_t i = 0; i < limits.size(); ++i) {
    p.stages.push_back({segmented_operation::Limit{limits[i]},
                        {10 + i, ResidentObligationKind::Expression,
                         ResidentObligationScope::of(SK::Expression, static_cast<std::uint16_t>(i))}});
  }
  segmented_operation::Aggregate sum;
  sum.reductions.push_back({1, ResidentSegmentedAggregateKind::Sum, ResidentQuantifierExpression::of_slot(0), false,
                            std::nullopt, q.aggregate_obligations[0]});
  p.stages.push_back({std::move(sum), q.segmentation_obligation});
  p.outputs = {{"s", 1}};
  p.maximum_intermediate_rows = budget;
  q.program = std::move(p);
  q.maximum_output_groups = 1;
  q.maximum_output_cells = 1;
  q.maximum_output_arena_bytes = 0;
  return q;
}

}  // namespace qv::execution::segmented_test
