#include "execution/backend/resident_segmented_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include "execution/backend/segmented_builders.h"

namespace qv::execution::resident_segmented_values_test {
namespace {

using namespace segmented_test;
using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using QV = ResidentQuantifierValue;

// One row read as values: every scalar kind, a NaN by its bits, texts out
// of the arena, a flat list in its order behind the grid.
TEST(SegmentedOneRowValues, ReadsEachColumnOfTheRow) {
  auto r = relation(6, {{Null{}, true, std::int64_t{-7}, std::nan("1"), std::string("ab"), Null{}}});
  r.cells[5] = {Tag::List, 6, 2};
  append(r, std::string("x"));
  append(r, std::int64_t{3});
  const auto values = resident_segmented_one_row_values(r);
  ASSERT_TRUE(values) << values.error().message();
  QV nan;
  nan.kind = QV::Kind::Float;
  nan.float_bits = std::bit_cast<std::uint64_t>(std::nan("1"));
  const std::vector<QV> expected = {QV::null(),          QV::of_boolean(true),
                                    QV::of_integer(-7),  nan,
                                    QV::of_string("ab"), QV::of_list({QV::of_string("x"), QV::of_integer(3)})};
  EXPECT_EQ(*values, expected);
}

TEST(SegmentedOneRowValues, RefusesOtherRowsAndValuesItCannotCarry) {
  struct Case {
    const char* name;
    std::function<ResidentSegmentedRelation()> make;
    ErrorCode code;
    const char* message;
  };
  const auto with = [](Tag tag, std::uint64_t payload, std::uint64_t auxiliary) {
    auto r = relation(1, {{Null{}}});
    r.cells[0] = {tag, payload, auxiliary};
    return r;
  };
  const Case cases[] = {
      {"no row", [] { return relation(1, {}); }, ErrorCode::CorruptStorage,
       "resident mutation segmented value program returned the wrong row count"},
      {"two rows",
       [] {
         return relation(1, {{std::int64_t{1}}, {std::int64_t{2}}});
       },
       ErrorCode::CorruptStorage, "resident mutation segmented value program returned the wrong row count"},
      {"a node", [&] { return with(Tag::Node, 4, 0); }, ErrorCode::CorruptStorage,
       "resident mutation segmented value program returned an unsupported type"},
      {"a relationship", [&] { return with(Tag::Relationship, 4, 0); }, ErrorCode::CorruptStorage,
       "resident mutation segmented value program returned an unsupported type"},
      {"bytes",
       [&] {
         auto r = with(Tag::Bytes, 0, 1);
         r.arena = {7};
         return r;
       },
       ErrorCode::CorruptStorage, "resident mutation segmented value program returned an unsupported type"},
      // The relation's own rules come first and keep their words.
      {"text past the arena", [&] { return with(Tag::String, 0, 3); }, ErrorCode::QueryType,
       "segmented aggregation relation contains a malformed typed cell"},
      {"invalid UTF-8", [] { return relation(1, {{std::string("\xff")}}); }, ErrorCode::QueryType,
       "segmented aggregation STRING cell is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = resident_segmented_one_row_values(c.make());
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().code(), c.code);
    EXPECT_EQ(values.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::execution::resident_segmented_values_test
