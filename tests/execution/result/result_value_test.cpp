#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "execution/result/value.h"
#include "execution/result_builders.h"

namespace qv::execution::result_value_test {
namespace {

using namespace testing;
using types::ScalarValue;

TEST(ResultValueTest, ColumnTypeOfOneValue) {
  struct Case {
    ResultValue value;
    ColumnType type;
  };
  std::vector<Case> cases;
  cases.push_back({null_v(), ColumnType::Null});
  cases.push_back({bool_v(true), ColumnType::Boolean});
  cases.push_back({int_v(1), ColumnType::Integer});
  cases.push_back({float_v(1.5), ColumnType::Float});
  cases.push_back({str_v("a"), ColumnType::String});
  cases.push_back({bytes_v("a"), ColumnType::Bytes});
  cases.push_back({date_v(3), ColumnType::Temporal});
  cases.push_back({ResultValue(ScalarValue::local_time(5)), ColumnType::Temporal});
  cases.push_back({ResultValue(ScalarValue::zoned_time({5, 3600})), ColumnType::Temporal});
  cases.push_back({ResultValue(ScalarValue::local_date_time({5, 1})), ColumnType::Temporal});
  cases.push_back(
      {ResultValue(ScalarValue::zoned_date_time({5, 1, types::SharedText::copy_of("UTC")})), ColumnType::Temporal});
  cases.push_back({ResultValue(ScalarValue::duration({1, 2, 3, 4})), ColumnType::Duration});
  cases.push_back({doc_v(list_v({int_v(1)})), ColumnType::List});
  cases.push_back({doc_v(map_v({{"a", int_v(1)}})), ColumnType::Map});
  cases.push_back({node_v(1), ColumnType::Node});
  cases.push_back({ResultValue(edge(1)), ColumnType::Relationship});
  cases.push_back({ResultValue(ResultPath{}), ColumnType::Path});
  cases.push_back({ResultValue(ResultValue::FloatVector{1.0f}), ColumnType::Vector});
  cases.push_back({list_v({}), ColumnType::List});
  cases.push_back({map_v({}), ColumnType::Map});
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.column_type(), c.type) << column_type_name(c.type);
  }
}

TEST(ResultValueTest, ColumnTypeNames) {
  const char* names[] = {"Any",      "Null", "Boolean",      "Integer", "Float",  "String", "Bytes", "Temporal",
                         "Duration", "Node", "Relationship", "Path",    "Vector", "List",   "Map"};
  for (std::size_t i = 0; i < kColumnTypeCount; ++i) {
    EXPECT_EQ(column_type_name(static_cast<ColumnType>(i)), names[i]);
  }
}

TEST(ResultValueTest, EqualityIsStructural) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    ResultValue a, b;
    bool equal;
  };
  ResultValue nan_vector(ResultValue::FloatVector{1.0f, fnan});
  std::vector<Case> cases = {
      {"float NaN scalars", float_v(nan), float_v(-nan), true},
      {"0.0 and -0.0 scalars", float_v(0.0), float_v(-0.0), true},
      {"integer and float", int_v(1), float_v(1.0), false},
      {"vectors holding NaN", nan_vector, ResultValue(ResultValue::FloatVector{1.0f, fnan}), false},
      {"vectors with signed zeros", ResultValue(ResultValue::FloatVector{0.0f}),
       ResultValue(ResultValue::FloatVector{-0.0f}), true},
      {"vectors of other lengths", ResultValue(ResultValue::FloatVector{1.0f}),
       ResultValue(ResultValue::FloatVector{1.0f, 2.0f}), false},
      {"node revisions differ", ResultValue(node(1, {}, 1)), ResultValue(node(1, {}, 2)), false},
      {"node labels reordered", ResultValue(node(1, {"A", "B"})), ResultValue(node(1, {"B", "A"})), false},
      {"same node", ResultValue(node(1, {"A", "B"}, 3)), ResultValue(node(1, {"A", "B"}, 3)), true},
      {"edge types differ", ResultValue(edge(1)),
       [] {
         ResultEdge e = edge(1);
         e.relationship_type = "T";
         return ResultValue(e);
       }(),
       false},
      {"maps built in two orders", map_v({{"a", int_v(1)}, {"b", int_v(2)}}), map_v({{"b", int_v(2)}, {"a", int_v(1)}}),
       true},
      {"maps with other values", map_v({{"a", int_v(1)}}), map_v({{"a", int_v(2)}}), false},
      {"maps with other keys", map_v({{"a", int_v(1)}}), map_v({{"b", int_v(1)}}), false},
      {"list document and list", doc_v(list_v({int_v(1)})), list_v({int_v(1)}), false},
      {"empty paths", ResultValue(ResultPath{}), ResultValue(ResultPath{}), true},
      {"empty lists", list_v({}), list_v({}), true},
      {"empty list and empty map", list_v({}), map_v({}), false},
      {"nested lists differ deep down", list_v({list_v({int_v(1), list_v({int_v(2)})})}),
       list_v({list_v({int_v(1), list_v({int_v(3)})})}), false},
      {"nested lists equal", list_v({list_v({int_v(1), map_v({{"k", list_v({int_v(2)})}})})}),
       list_v({list_v({int_v(1), map_v({{"k", list_v({int_v(2)})}})})}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
  EXPECT_FALSE(nan_vector == nan_vector);
}

TEST(ResultValueTest, CopySharesScalarBuffersAndDetachesTree) {
  ResultValue original = list_v({str_v("shared text"), map_v({{"k", list_v({int_v(1)})}})});
  ResultValue copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_TRUE((*copy.as_list())[0].as_scalar()->as_string().same((*original.as_list())[0].as_scalar()->as_string()));
  // Changing the copy leaves the original alone.
  (*copy.as_list())[1] = int_v(5);
  EXPECT_NE(copy, original);
  EXPECT_EQ((*original.as_list())[1], map_v({{"k", list_v({int_v(1)})}}));
  ResultValue assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned = std::move(copy);
  EXPECT_EQ((*assigned.as_list())[1], int_v(5));
}

// Deep enough that any recursion per level would overflow the thread stack.
TEST(ResultValueTest, DeepTreesCopyCompareAndDropWithoutRecursion) {
  constexpr std::size_t kDepth = 300'000;
  ResultValue a = deep_list(kDepth);
  ResultValue b = a;
  EXPECT_EQ(a, b);
  ResultValue c = deep_list(kDepth - 1);
  EXPECT_NE(a, c);
  ResultValue m = map_v({{"x", a}});
  EXPECT_EQ(m.column_type(), ColumnType::Map);
}

// Every copy of a shared text in a dropped tree gives its reference back
// exactly once, whatever the tree's shape: a child skipped while taking a
// list apart would leak it, one freed twice would crash.
TEST(ResultValueTest, DroppingATreeReleasesEveryValueOnce) {
  const ResultValue held = str_v("held text");
  const auto& text = held.as_scalar()->as_string();
  auto deep_around = [&](std::size_t depth, bool siblings) {
    ResultValue v = held;
    for (std::size_t i = 0; i < depth; ++i) {
      ResultValue::List l;
      if (siblings) l.push_back(held);
      l.push_back(std::move(v));
      if (siblings) l.push_back(list_v({held, int_v(1)}));
      v = ResultValue(std::move(l));
    }
    return v;
  };
  auto long_list = [&](std::size_t n, ResultValue last) {
    ResultValue::List l;
    for (std::size_t i = 0; i < n; ++i) l.push_back(i % 3 == 0 ? held : int_v(static_cast<std::int64_t>(i)));
    l.push_back(std::move(last));
    return ResultValue(std::move(l));
  };
  struct Case {
    const char* name;
    std::function<ResultValue()> make;
    std::uint64_t copies;
  };
  const std::vector<Case> cases = {
      {"flat list",
       [&] {
         return list_v({held, int_v(1), held, null_v()});
       },
       2},
      {"list of flat lists",
       [&] {
         return list_v({list_v({held}), list_v({held, held}), list_v({})});
       },
       3},
      {"lists three deep",
       [&] {
         return list_v({list_v({list_v({held})}), list_v({held, list_v({held})})});
       },
       3},
      {"maps in a list",
       [&] {
         return list_v({map_v({{"k", held}}), map_v({{"k", list_v({held})}})});
       },
       2},
      {"lists in a map",
       [&] {
         return map_v({{"a", list_v({list_v({held})})}, {"b", held}});
       },
       2},
      {"maps and lists alternating",
       [&] {
         return map_v({{"a", list_v({map_v({{"b", list_v({held, map_v({{"c", held}})})}})})}});
       },
       2},
      {"deep chain with siblings", [&] { return deep_around(1000, true); }, 2001},
      {"deep chain", [&] { return deep_around(300'000, false); }, 1},
      {"long list ending in a deep chain", [&] { return long_list(30'000, deep_around(50'000, false)); }, 10'001},
      {"long list ending in nested maps",
       [&] {
         return long_list(9, map_v({{"m", list_v({list_v({held})})}}));
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = text.use_count();
    {
      ResultValue tree = c.make();
      EXPECT_EQ(text.use_count(), before + c.copies);
      ResultValue copy = tree;
      EXPECT_EQ(text.use_count(), before + 2 * c.copies);
      ResultValue moved;
      moved = std::move(copy);
      EXPECT_EQ(text.use_count(), before + 2 * c.copies);
    }
    EXPECT_EQ(text.use_count(), before);
  }
}

TEST(SortedMapTest, FromEntriesSortsAndLastDuplicateWins) {
  std::vector<SortedMap<int>::Entry> entries = {{"b", 1}, {"a", 2}, {"B", 3}, {"b", 4}, {"ab", 5}};
  auto m = SortedMap<int>::from_entries(std::move(entries));
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(*m.find("b"), 4);
  EXPECT_EQ(m.find("c"), nullptr);
  EXPECT_EQ(m.insert("c", 9), std::nullopt);
  EXPECT_EQ(m.insert("a", 7), std::optional<int>(2));
  EXPECT_EQ(*m.find("a"), 7);
  EXPECT_EQ(m.size(), 5u);
}

}  // namespace
}  // namespace qv::execution::result_value_test
