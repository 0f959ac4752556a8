// What deriving a MERGE request's capacities costs over its input rows (seal
// derives them, validate again): rows of integer keys, of string keys, and
// of list values, whose documents are checked without being built.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "types/document.h"

namespace qv::execution {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ScalarValue;

enum class Shape { Integers, Strings, Lists };

// `UNWIND $rows AS r MERGE (a {k: r.k}) MERGE (b {k: 1}) MERGE (a)-[:T]->(b)
// ON CREATE SET ...` over `rows` rows.
ResidentMergeRequest request(std::size_t rows, Shape shape) {
  ResidentMergeRequest q;
  q.input_keys = {"k"};
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::integer(1));
  items.emplace_back(ScalarValue::string("two"));
  const auto list = types::DocumentList::new_(std::move(items)).value();
  q.inputs.reserve(rows, rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    q.inputs.add(0, shape == Shape::Integers  ? ScalarValue::integer(n)
                    : shape == Shape::Strings ? ScalarValue::string("key-" + std::to_string(n))
                                              : ScalarValue::list(list));
    q.inputs.end_row();
  }
  q.property_names = {"k"};
  q.property_ids = {std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    k.kind = c < 2 ? Command::Kind::MergeNode : Command::Kind::MergeRelationship;
    if (c == 0) k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(0), 0}};
    if (c == 1)
      k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1)), 0}};
    k.start = 0;
    k.end = 1;
    q.commands.push_back(std::move(k));
  }
  q.entity_slots = 3;
  q.candidate_limits = {1, 1, 1};
  q.capacities.node_domain = 1'000'000;
  q.capacities.relationship_domain = 1'000'000;
  return q;
}

void BM_MergeCapacitiesDerive(benchmark::State& state) {
  const ResidentMergeRequest q = request(static_cast<std::size_t>(state.range(0)), static_cast<Shape>(state.range(1)));
  for (auto _ : state) {
    auto caps = ResidentRowBoundRelationshipCapacities::derive(q);
    benchmark::DoNotOptimize(caps);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MergeCapacitiesDerive)
    ->ArgsProduct({{1'000, 100'000}, {0, 1, 2}})
    ->ArgNames({"rows", "shape"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::execution
