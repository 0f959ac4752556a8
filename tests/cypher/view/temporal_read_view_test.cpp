#include "cypher/view/temporal_read_view.h"

#include <gtest/gtest.h>
#include "support/result_check.h"

namespace qv::cypher::temporal_read_view_test {
namespace {

using graph::TemporalSample;
using types::EntityKind;
using types::ErrorCode;
using types::ScalarValue;

constexpr std::uint64_t kLabel = 7;
constexpr types::PropertyId kProp{3};
constexpr std::int64_t kDay = 86'400'000'000'000;

TemporalSample sample(std::uint64_t entity, std::int64_t t, std::uint64_t seq, std::int64_t v) {
  return {entity, kProp, t, seq, ScalarValue::integer(v)};
}

class TemporalReadViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.declare({EntityKind::Node, kLabel, kProp, graph::TemporalType::Integer, 365 * kDay}, 0));
    ASSERT_TRUE(store.append(0, kLabel, sample(1, 5, 1, 10), 0));
    ASSERT_TRUE(store.append(0, kLabel, sample(1, 2, 0, 20), 0));
  }
  graph::TemporalStore store;
};

TEST_F(TemporalReadViewTest, StatementSamplesWinTiesAndListAfterStoredOnes) {
  TemporalReadView v(&store);
  ASSERT_TRUE(v.append(EntityKind::Node, kLabel, sample(1, 5, 1, 99), 0));
  EXPECT_EQ(v.at_time(EntityKind::Node, kLabel, 1, kProp, 5, UINT64_MAX)->value.as_integer(), 99);
  EXPECT_EQ(v.current(EntityKind::Node, kLabel, 1, kProp)->value.as_integer(), 99);
  auto h = v.history(EntityKind::Node, kLabel, 1, kProp, 0, 10, UINT64_MAX);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].value.as_integer(), 20);
  EXPECT_EQ((*h)[1].value.as_integer(), 10);
  EXPECT_EQ((*h)[2].value.as_integer(), 99);
  // Store bytes are untouched.
  EXPECT_EQ(store.current(0, kLabel, 1, kProp)->value.as_integer(), 10);
}

TEST_F(TemporalReadViewTest, BoundsAndRanges) {
  TemporalReadView v(&store);
  ASSERT_TRUE(v.append(EntityKind::Node, kLabel, sample(1, 3, 9, 30), 0));
  ASSERT_TRUE(v.append(EntityKind::Node, kLabel, sample(1, 6, 0, 60), 0));
  EXPECT_FALSE(v.at_time(EntityKind::Node, kLabel, 1, kProp, 1, UINT64_MAX));
  // The sequence bound hides the statement sample at time 3.
  EXPECT_EQ(v.at_time(EntityKind::Node, kLabel, 1, kProp, 4, 5)->value.as_integer(), 20);
  EXPECT_EQ(v.at_time(EntityKind::Node, kLabel, 1, kProp, 4, 9)->value.as_integer(), 30);
  // from is inside, to is outside.
  auto h = v.history(EntityKind::Node, kLabel, 1, kProp, 3, 6, UINT64_MAX);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].value.as_integer(), 30);
  EXPECT_EQ((*h)[1].value.as_integer(), 10);
  // Other entities and relationships with the same numbers do not match.
  EXPECT_FALSE(v.current(EntityKind::Relationship, kLabel, 1, kProp));
  EXPECT_FALSE(v.current(EntityKind::Node, kLabel, 2, kProp));
}

TEST_F(TemporalReadViewTest, Errors) {
  TemporalReadView v(&store);
  auto empty = v.history(EntityKind::Node, kLabel, 1, kProp, 5, 5, UINT64_MAX);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), ErrorCode::TemporalRange);
  EXPECT_EQ(empty.error().message(), "HISTORY range must be non-empty");
  auto bad = v.append(EntityKind::Node, kLabel, {1, kProp, 5, 0, ScalarValue::string("x")}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "temporal sample has the wrong scalar type");
  EXPECT_TRUE(v.samples().empty());
  auto undeclared = v.append(EntityKind::Node, kLabel + 1, sample(1, 5, 0, 1), 0);
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().message(), "property is not declared temporal");

  TemporalReadView none;
  auto a = none.append(EntityKind::Node, kLabel, sample(1, 1, 0, 1), 0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(a.error().message(), "property is not declared temporal");
  EXPECT_EQ(qv::test_support::error_of(none.history(EntityKind::Node, kLabel, 1, kProp, 3, 3, 0)).message(),
            "HISTORY range must be non-empty");
  EXPECT_EQ(qv::test_support::error_of(none.history(EntityKind::Node, kLabel, 1, kProp, 3, 4, 0)).message(),
            "property is not declared temporal");
  EXPECT_FALSE(none.current(EntityKind::Node, kLabel, 1, kProp));
}

TEST_F(TemporalReadViewTest, LaterAppendWinsAmongEqualKeys) {
  TemporalReadView v(&store);
  ASSERT_TRUE(v.append(EntityKind::Node, kLabel, sample(1, 8, 0, 1), 0));
  ASSERT_TRUE(v.append(EntityKind::Node, kLabel, sample(1, 8, 0, 2), 0));
  EXPECT_EQ(v.current(EntityKind::Node, kLabel, 1, kProp)->value.as_integer(), 2);
  EXPECT_EQ(v.history(EntityKind::Node, kLabel, 1, kProp, 8, 9, UINT64_MAX)->size(), 2u);
}

}  // namespace
}  // namespace qv::cypher::temporal_read_view_test
