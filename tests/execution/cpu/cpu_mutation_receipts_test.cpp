// A mutation pipeline's selection and filter receipts carry what each of
// its own filter stages read and kept, and the check refuses receipts that
// do not chain into the selected rows.
#include <functional>

#include <gtest/gtest.h>

#include "execution/backend/resident_mutation_receipts.h"
#include "pipeline_fixture.h"

namespace qv::execution::cpu_mutation_receipts_test {
namespace {

using namespace testing;
namespace nm = node_mutation;
using I = ResidentPropertyFilterInstruction;
using Op = ResidentStringPredicateOperation;

// `SET n.a = 1` on the start node, one filter obligation per stage.
nm::ResidentMutationProgram set_a(const ResidentNodePipelineRequest& q) {
  nm::ResidentMutationProgram p;
  p.execution = {3, 4};
  p.property_names = {"a"};
  p.property_tokens = {PropertyId(1)};
  p.values = {nm::ResidentMutationValueInstruction::of_constant(ScalarValue::integer(1))};
  nm::ResidentMutationCommand c;
  c.value_count = 1;
  c.operation.target = ResidentEntityBinding::of_node(B::start());
  p.commands = {c};
  p.filter_obligations.resize(q.mutation_filter_stages()->size());
  p.max_intents = 100;
  nm::number_mutation_obligations(p);
  return p;
}

// Label-1 starts, an outgoing hop whose end must hold 1 > -10 and 1 < 6,
// start 1 > 0 and start text 2 > "b".
ResidentNodePipelineRequest filtered(const Pipelines& fixture) {
  auto q = fixture.request();
  q.labels = {LabelId{1}};
  q.expansion = Pipelines::hop(ResidentDirection::Outgoing);
  q.expansion->end_predicates = {Pipelines::pred(B::end(), 1, CompareOp::Greater, -10),
                                 Pipelines::pred(B::end(), 1, CompareOp::Less, 6)};
  q.predicates = {Pipelines::pred(B::start(), 1, CompareOp::Greater, 0)};
  ResidentPropertyFilterProgram text;
  text.instructions = {I{I::CompareString{B::start(), PropertyId{2}, Op{Op::Kind::Compare, CompareOp::Greater}, "b"}}};
  text.output = 0;
  q.property_filters = {text};
  q.mutation = set_a(q);
  return q;
}

TEST_F(Pipelines, MutationReceiptsCountEachFilterStage) {
  const auto q = filtered(*this);
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Starts 0 and 2 (1 > 0); their hops 0→1, 0→2, 2→0; the end test keeps
  // 0→1 and 2→0; the text keeps start 0 ("bob", not "alice").
  EXPECT_EQ(r->start_rows, (Rows{0}));
  ASSERT_TRUE(r->mutation.has_value());
  const auto& receipts = r->mutation->receipts;
  ASSERT_GE(receipts.size(), 5u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{2, 1}, {3, 3}, {3, 2}, {2, 2}, {2, 1}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(receipts[i].input_cardinality, expected[i].first) << i;
    EXPECT_EQ(receipts[i].output_cardinality, expected[i].second) << i;
  }
  const auto stages = *q.mutation_filter_stages();
  ASSERT_TRUE(nm::validate_mutation_filter_receipts(*q.mutation, stages, receipts, 1).has_value());
  ASSERT_TRUE(nm::ResidentMutationProgramResult::validate_for_publication(*r->mutation, *q.mutation, stages.size(),
                                                                          {10}, ResidentDeviceCompletion::CpuReference)
                  .has_value());

  struct Forgery {
    const char* name;
    std::function<void(std::vector<ResidentExecutionReceipt>&)> edit;
    const char* message;
  };
  const std::vector<Forgery> forgeries = {
      {"the second end test reads more than the first kept", [](auto& x) { x[2].input_cardinality = 4; },
       "resident mutation expansion filter receipts do not form one candidate stream"},
      {"the first row filter reads another stream", [](auto& x) { x[3].input_cardinality = 3; },
       "resident mutation first selected-row filter does not consume the selection input stream"},
      {"the text test reads more than the predicate kept", [](auto& x) { x[4].input_cardinality = 3; },
       "resident mutation selected-row filter receipts do not form one row stream"},
      {"the filters keep another count", [](auto& x) { x[4].output_cardinality = 2; },
       "resident mutation selected-row filter receipts do not produce the selected row count"},
      {"the selection keeps another count", [](auto& x) { x[0].output_cardinality = 2; },
       "resident mutation selected-row filter receipts do not produce the selected row count"},
      {"a receipt of no stage", [](auto& x) { x[1].obligation.scope.index = 9; },
       "resident mutation filter receipt names an absent stage"},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    auto forged = receipts;
    f.edit(forged);
    auto checked = nm::validate_mutation_filter_receipts(*q.mutation, stages, forged, 1);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), f.message);
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_mutation_receipts_test
