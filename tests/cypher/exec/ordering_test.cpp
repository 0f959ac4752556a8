#include <gtest/gtest.h>

#include "cypher/exec/operators.h"
#include "cypher/exec/ordering.h"
#include "cypher/exec/row_fixture.h"
#include "cypher/exec/row_support.h"

namespace qv::cypher::exec::ordering_test {
namespace {

using namespace testing;
using types::ErrorCode;

class OrderingTest : public RowFixture {
 protected:
  // Rows binding x to the value and i to the input position.
  Rows numbered(std::initializer_list<ResultValue> values) {
    Rows rows;
    std::int64_t i = 0;
    for (const auto& v : values) rows.push_back(make_row({{"x", v}, {"i", int_v(i++)}}));
    return rows;
  }
  std::vector<ResultValue> positions(const Rows& rows) { return column(rows, "i"); }
  static std::vector<ResultValue> ints(std::initializer_list<std::int64_t> v) {
    std::vector<ResultValue> out;
    for (auto i : v) out.push_back(int_v(i));
    return out;
  }
};

TEST_F(OrderingTest, SortOrdersStablyWithNullsLastAscending) {
  struct Case {
    const char* order_by;
    std::vector<ResultValue> want;  // input positions
  };
  // x: 2, null, 1, 2.0, 'a', 1
  const Case cases[] = {
      {"ORDER BY x", ints({4, 2, 5, 0, 3, 1})},
      {"ORDER BY x DESC", ints({1, 0, 3, 2, 5, 4})},
      {"ORDER BY x DESC, i DESC", ints({1, 3, 0, 5, 2, 4})},
      {"ORDER BY -i", ints({5, 4, 3, 2, 1, 0})},
      {"ORDER BY 1", ints({0, 1, 2, 3, 4, 5})},
  };
  for (const auto& c : cases) {
    auto items = parse_sort(c.order_by);
    auto out =
        sort_rows(numbered({int_v(2), null_v(), int_v(1), float_v(2.0), str_v("a"), int_v(1)}), items, state, context);
    ASSERT_TRUE(out) << c.order_by << ": " << out.error().message();
    EXPECT_EQ(positions(*out), c.want) << c.order_by;
  }
}

TEST_F(OrderingTest, SortedInputPassesAndDescendingSorts) {
  auto items = parse_sort("ORDER BY x");
  auto out = sort_rows(numbered({int_v(1), int_v(1), int_v(2), null_v()}), items, state, context);
  ASSERT_TRUE(out);
  EXPECT_EQ(positions(*out), ints({0, 1, 2, 3}));
  auto desc =
      sort_rows(numbered({int_v(1), int_v(1), int_v(2), null_v()}), parse_sort("ORDER BY x DESC"), state, context);
  ASSERT_TRUE(desc);
  EXPECT_EQ(positions(*desc), ints({3, 2, 0, 1}));
  // A variable bound to an entity is not a plain value: the host sort runs.
  Rows nodes;
  for (std::uint32_t n : {1u, 0u}) {
    Row r;
    r.insert("x", BindingValue::node(n));
    nodes.push_back(std::move(r));
  }
  auto by_node = sort_rows(std::move(nodes), items, state, context);
  ASSERT_TRUE(by_node);
  EXPECT_EQ(*(*by_node)[0].get("x"), BindingValue::node(0));
}

TEST_F(OrderingTest, TopKIsThePrefixOfTheStableOrder) {
  // Many ties: top-k must break them by input position.
  std::vector<std::int64_t> values;
  for (std::int64_t i = 0; i < 200; ++i) values.push_back((i * 37) % 11);
  auto make = [&] {
    Rows rows;
    for (std::size_t i = 0; i < values.size(); ++i) {
      rows.push_back(make_row({{"x", int_v(values[i])}, {"i", int_v(static_cast<std::int64_t>(i))}}));
    }
    return rows;
  };
  for (const char* order_by : {"ORDER BY x", "ORDER BY x DESC", "ORDER BY x % 3, x DESC"}) {
    auto items = parse_sort(order_by);
    auto full = sort_rows(make(), items, state, context);
    ASSERT_TRUE(full);
    for (std::uint64_t k : {1u, 7u, 11u, 199u, 200u, 1000u}) {
      auto top = top_k_rows(make(), items, k, state, context);
      ASSERT_TRUE(top) << order_by;
      auto want = positions(*full);
      want.resize(std::min<std::size_t>(k, want.size()));
      EXPECT_EQ(positions(*top), want) << order_by << " LIMIT " << k;
    }
  }
}

// Rows that lose against the kept worst are compared as bare scalars; mixed
// kinds, nulls and equal numbers of two kinds must order as the full sort does.
TEST_F(OrderingTest, TopKOverMixedKindsMatchesTheSort) {
  const std::vector<ResultValue> kinds = {int_v(2),      null_v(),  int_v(1),  float_v(2.0), str_v("a"),
                                          float_v(-0.5), str_v(""), int_v(-3), float_v(1.0), null_v()};
  auto make = [&] {
    Rows rows;
    for (std::int64_t i = 0; i < 120; ++i) {
      rows.push_back(make_row({{"x", kinds[static_cast<std::size_t>(i * 7) % kinds.size()]}, {"i", int_v(i)}}));
    }
    return rows;
  };
  for (const char* order_by : {"ORDER BY x", "ORDER BY x DESC", "ORDER BY x DESC, i % 4", "ORDER BY -i % 3, x"}) {
    auto items = parse_sort(order_by);
    auto full = sort_rows(make(), items, state, context);
    ASSERT_TRUE(full) << order_by;
    for (std::uint64_t k : {1u, 5u, 13u, 119u}) {
      auto top = top_k_rows(make(), items, k, state, context);
      ASSERT_TRUE(top) << order_by;
      auto want = positions(*full);
      want.resize(k);
      EXPECT_EQ(positions(*top), want) << order_by << " LIMIT " << k;
    }
  }
}

// Inputs past one block, with keys the block form leaves to a row at a time
// (lists, mixed kinds): the top rows are still the prefix of the stable
// order, and an error part-way is the sort's.
TEST_F(OrderingTest, TopKOverBlocksMatchesTheSort) {
  const std::vector<ResultValue> kinds = {int_v(2),   null_v(),           int_v(1),      float_v(2.0),
                                          str_v("a"), list_v({int_v(1)}), float_v(-0.5), str_v(""),
                                          int_v(-3),  float_v(1.0),       null_v()};
  auto make = [&](std::optional<std::int64_t> bad) {
    Rows rows;
    for (std::int64_t i = 0; i < 3000; ++i) {
      ResultValue x = i == bad ? str_v("bad") : kinds[static_cast<std::size_t>(i * 7) % kinds.size()];
      rows.push_back(make_row({{"x", x}, {"i", int_v(i)}, {"n", int_v((i * 37) % 1000)}}));
    }
    return rows;
  };
  for (const char* order_by : {"ORDER BY x", "ORDER BY -n, x", "ORDER BY n % 7, i DESC", "ORDER BY n * 2 - i"}) {
    auto items = parse_sort(order_by);
    auto full = sort_rows(make(std::nullopt), items, state, context);
    ASSERT_TRUE(full) << order_by;
    for (std::uint64_t k : {1u, 10u, 700u}) {
      auto top = top_k_rows(make(std::nullopt), items, k, state, context);
      ASSERT_TRUE(top) << order_by;
      auto want = positions(*full);
      want.resize(k);
      EXPECT_EQ(positions(*top), want) << order_by << " LIMIT " << k;
    }
  }
  auto items = parse_sort("ORDER BY n, x * 2");
  auto sorted = sort_rows(make(2500), items, state, context);
  auto top = top_k_rows(make(2500), items, 10, state, context);
  ASSERT_FALSE(sorted);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), sorted.error().message());
}

TEST_F(OrderingTest, TopKOfZeroEvaluatesNothing) {
  // The sort item would fail on every row.
  auto items = parse_sort("ORDER BY x / 0");
  auto out = top_k_rows(numbered({int_v(1), int_v(2)}), items, 0, state, context);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_FALSE(top_k_rows(numbered({int_v(1), int_v(2)}), items, 1, state, context));
  EXPECT_FALSE(sort_rows(numbered({int_v(1), int_v(2)}), items, state, context));
}

TEST_F(OrderingTest, CancellationStopsSorting) {
  context.cancellation.cancel();
  auto items = parse_sort("ORDER BY x");
  expect_error(sort_rows(numbered({int_v(1)}), items, state, context), "query execution cancelled",
               ErrorCode::Cancelled);
  expect_error(top_k_rows(numbered({int_v(1)}), items, 5, state, context), "query execution cancelled",
               ErrorCode::Cancelled);
}

TEST_F(OrderingTest, ReorderChecksPositions) {
  auto out = reorder_rows(numbered({int_v(1), int_v(2), int_v(3)}), std::vector<std::uint32_t>{2, 0});
  ASSERT_TRUE(out);
  EXPECT_EQ(positions(*out), ints({2, 0}));
  for (std::vector<std::uint32_t> bad : {std::vector<std::uint32_t>{0, 0}, std::vector<std::uint32_t>{3}}) {
    expect_error(reorder_rows(numbered({int_v(1), int_v(2), int_v(3)}), bad),
                 "resident sort returned a duplicate or out-of-range position", ErrorCode::CorruptStorage);
  }
}

TEST_F(OrderingTest, DistinctKeysNamesValuesAndHiddenBindings) {
  Rows rows;
  rows.push_back(make_row({{"a", int_v(1)}}));
  rows.push_back(make_row({{"a", float_v(1.0)}}));  // equal to the first
  rows.push_back(make_row({{"b", int_v(1)}}));      // another name
  rows.push_back(make_row({{"a", int_v(1)}, {"b", null_v()}}));
  rows.push_back(make_row({{"a", int_v(1)}, {"b", null_v()}}));
  Row hidden = make_row({{"a", int_v(1)}});
  hidden.insert(std::string("\0h", 2), BindingValue(int_v(1)));
  rows.push_back(hidden);  // differs by a hidden binding
  rows.push_back(make_row({{"a", list_v({int_v(1), float_v(2.0)})}}));
  rows.push_back(make_row({{"a", list_v({float_v(1.0), int_v(2)})}}));
  Row absent;
  absent.insert("a", BindingValue::absent());
  rows.push_back(absent);
  rows.push_back(make_row({{"a", null_v()}}));  // Absent and null are one value
  auto out = distinct_rows(std::move(rows), state, context);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 6u);
  EXPECT_EQ(render(*out)[4], (Bindings{{"a", list_v({int_v(1), float_v(2.0)})}}));
  EXPECT_TRUE((*out)[5].get("a")->is_absent());
}

TEST_F(OrderingTest, DistinctOverEntitiesUsesIdentity) {
  Rows rows;
  for (std::uint32_t n : {0u, 1u, 0u}) {
    Row r;
    r.insert("n", BindingValue::node(n));
    rows.push_back(std::move(r));
  }
  // A node as a plain value keys like the reference to it.
  Row materialised;
  materialised.insert("n", BindingValue(node_v(2)));
  rows.push_back(materialised);
  auto out = distinct_rows(std::move(rows), state, context);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);
}

TEST_F(OrderingTest, DistinctOverADeletedEntityFails) {
  ASSERT_TRUE(view.apply(mu::DeleteNode{st::N(3), false, view.revision()}));
  Rows rows;
  for (std::uint32_t n : {0u, 2u}) {
    Row r;
    r.insert("n", BindingValue::node(n));
    rows.push_back(std::move(r));
  }
  expect_error(distinct_rows(std::move(rows), state, context), "DeletedEntityAccess: node was deleted in this query",
               ErrorCode::QueryType);
}

}  // namespace
}  // namespace qv::cypher::exec::ordering_test
