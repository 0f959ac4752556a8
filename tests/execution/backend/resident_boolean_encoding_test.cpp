// The device words of Boolean programs and aggregates, word by word.
#include "execution/backend/resident_boolean_encoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::execution::resident_boolean_encoding_test {
namespace {

using types::ErrorCode;
using Op = ResidentBooleanOpcode;
using Kind = ResidentScalarPredicateKind;
using V = ResidentBooleanValue;
using Words = std::vector<std::uint32_t>;

ResidentBooleanInstruction op(Op code, std::uint16_t left = 0, std::uint16_t right = 0) {
  return {left, right, static_cast<std::uint8_t>(code)};
}

ResidentScalarPredicate predicate(Kind kind, std::uint16_t left, std::uint16_t right, ResidentComparison cmp,
                                  std::optional<std::uint16_t> key = std::nullopt) {
  return {key, left, right, static_cast<std::uint8_t>(cmp), static_cast<std::uint8_t>(kind)};
}

// Two rows of two inputs and one list input; every table holds something.
ResidentBooleanProgramRequest every_section() {
  ResidentBooleanProgramRequest r;
  r.row_count = 2;
  r.input_count = 2;
  r.list_input_count = 1;
  r.inputs = {V::True, V::Null, V::False, V::True};
  r.list_inputs = {{{V::True, V::False}}, {{}}};
  // Cell 0 an integer past 32 bits, 1 the list [cell 0], 2 the map {7: cell 0}.
  r.scalar_cells = {
      {kScalarTagInteger, (std::uint64_t{1} << 32) + 3, 0}, {kScalarTagList, 0, 1}, {kScalarTagMap, 0, 1}};
  r.list_entries = {{0}};
  r.map_entries = {{7, 0}};
  r.predicates = {
      predicate(Kind::Compare, 0, 0, ResidentComparison::Less),
      predicate(Kind::MapPropertyCompare, 2, 0, ResidentComparison::Equal, 7),
      predicate(Kind::MapPropertyIsNull, 2, 0, ResidentComparison::Equal, 7),
      predicate(Kind::CellIsNull, 0, 0, ResidentComparison::Equal),
      predicate(Kind::ExpressionCompare, 0, 1, ResidentComparison::GreaterOrEqual),
  };
  r.expressions = {
      {{{0, 0, 0}}, 0},
      {{{0, 0, 0}, {0, 0, 0}, {static_cast<std::uint32_t>(ResidentScalarExpressionOpcode::Add), 0, 1}}, 2},
  };
  r.reductions = {{{0, 1}, static_cast<std::uint32_t>(ResidentBooleanReductionKind::Any)},
                  {{1}, static_cast<std::uint32_t>(ResidentBooleanReductionKind::Single)}};
  // Registers 0 and 1 are the inputs; instruction i writes 2 + i.
  r.instructions = {op(Op::And, 0, 1),          op(Op::Constant, 2),  op(Op::ListInputMembership, 3, 0),
                    op(Op::ScalarPredicate, 2), op(Op::Reduction, 0), op(Op::Reduction, 1)};
  r.outputs = {4, 7};
  r.filters = {2};
  return r;
}

TEST(BooleanProgramEncoding, CodeWordsFollowTheLayout) {
  const auto r = every_section();
  const Words expected = {// instructions: opcode, left, right
                          1, 0, 1, 0, 2, 0, 15, 3, 0, 9, 2, 0, 10, 0, 0, 10, 1, 0,
                          // cells: tag, payload low, payload high, auxiliary
                          2, 3, 1, 0, 5, 0, 0, 1, 6, 0, 0, 1,
                          // map entries, list entries
                          7, 0, 0,
                          // predicates: device kind, left, right, operation | key << 8 (the
                          // map-property NULL test is device kind 7, a cell's NULL test 4)
                          1, 0, 0, 2, 3, 2, 0, 7 << 8, 7, 2, 0, 7 << 8, 4, 0, 0, 0, 5, 0, 1, 5,
                          // reductions: kind, first register, count; then the registers
                          1, 0, 2, 3, 2, 1, 0, 1, 1,
                          // expressions: first instruction, count, output; then the instructions
                          0, 1, 0, 1, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  const auto words = resident_boolean_encoded_code(r);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, expected);
  EXPECT_EQ(*r.code_words(), expected.size());
}

TEST(BooleanProgramEncoding, InputRowsReserveEveryListBlock) {
  // Width 2: each row is 2 input tags, then a length word and 2 element words.
  const auto r = every_section();
  ASSERT_EQ(*r.input_stride(), 5u);
  const auto words = resident_boolean_encoded_input_tags(r);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, (Words{2, 0, 2, 2, 1, 1, 2, 0, 0, 0}));
  // All lists empty: one length word of 0 per list input and row.
  auto empty = r;
  empty.list_input_count = 2;
  empty.list_inputs.assign(4, {});
  empty.instructions[2] = op(Op::ListInputMembership, 3, 1);
  const auto blocks = resident_boolean_encoded_input_tags(empty);
  ASSERT_TRUE(blocks) << blocks.error().message();
  EXPECT_EQ(*blocks, (Words{2, 0, 0, 0, 1, 2, 0, 0}));
  // No rows, no words.
  auto none = r;
  none.row_count = 0;
  none.inputs.clear();
  none.list_inputs.clear();
  EXPECT_EQ(resident_boolean_encoded_input_tags(none)->size(), 0u);
}

TEST(BooleanProgramEncoding, InvalidRequestsAreRefusedWithValidationsError) {
  auto bad_constant = every_section();
  bad_constant.instructions[1] = op(Op::Constant, 3);
  auto bad_input = every_section();
  bad_input.inputs[1] = V::InvalidArgument;
  for (const auto* r : {&bad_constant, &bad_input}) {
    const auto expected = r->validate();
    ASSERT_FALSE(expected);
    for (const auto& words : {resident_boolean_encoded_code(*r), resident_boolean_encoded_input_tags(*r)}) {
      ASSERT_FALSE(words);
      EXPECT_EQ(words.error().message(), expected.error().message());
      EXPECT_EQ(words.error().code(), ErrorCode::QueryType);
    }
  }
}

TEST(BooleanAggregateEncoding, ReductionsThenInstructionsThenOutputs) {
  ResidentBooleanAggregateProgramRequest a;
  a.program = every_section();
  a.reductions = {{static_cast<std::uint32_t>(ResidentBooleanReductionKind::Any), 1},
                  {static_cast<std::uint32_t>(ResidentBooleanReductionKind::Single), 0}};
  a.instructions = {op(Op::Or, 0, 1), op(Op::Not, 2)};
  a.outputs = {3, 0};
  const auto words = resident_boolean_aggregate_encoded_code(a);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, (Words{1, 1, 3, 0, 2, 0, 1, 4, 2, 0, 3, 0}));
  // A final expression that reads row-local tables has no code.
  a.instructions[1] = op(Op::ScalarPredicate, 0);
  const auto refused = resident_boolean_aggregate_encoded_code(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resident Boolean aggregate final expression cannot read row-local tables");
}

}  // namespace
}  // namespace qv::execution::resident_boolean_encoding_test
