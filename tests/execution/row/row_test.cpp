#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/result_builders.h"
#include "execution/row/row.h"

namespace qv::execution::row_test {
namespace {

using namespace testing;

std::vector<std::string> names(const Row& row) {
  std::vector<std::string> out;
  for (const auto& e : row) out.push_back(e.first);
  return out;
}

TEST(RowTest, InsertKeepsNamesSortedAndReplacesInPlace) {
  Row row;
  EXPECT_EQ(row.get("a"), nullptr);
  EXPECT_EQ(row.insert("b", BindingValue::node(2)), std::nullopt);
  EXPECT_EQ(row.insert("a", BindingValue::node(1)), std::nullopt);
  EXPECT_EQ(names(row), (std::vector<std::string>{"a", "b"}));
  auto old = row.insert("a", BindingValue::relationship(7));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, BindingValue::node(1));
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(*row.get("a"), BindingValue::relationship(7));

  row.insert_if_absent("a", BindingValue::node(9));
  EXPECT_EQ(*row.get("a"), BindingValue::relationship(7));
  row.insert_if_absent("ab", BindingValue::node(9));
  row.insert_if_absent("Z", BindingValue::absent());
  EXPECT_EQ(names(row), (std::vector<std::string>{"Z", "a", "ab", "b"}));
  EXPECT_EQ(row.get("A"), nullptr);  // case-sensitive
  EXPECT_EQ(row.get("aa"), nullptr);
}

TEST(RowTest, ManyNamesStaySortedAndCopiesAreIndependent) {
  Row row;
  const char* order[] = {"h", "c", "a", "g", "e", "b", "f", "d"};
  for (std::uint32_t i = 0; i < 8; ++i) row.insert(order[i], BindingValue::node(i));
  Row copy = row;
  EXPECT_TRUE(row.shares_entries());
  EXPECT_EQ(copy, row);
  row.insert("0", BindingValue::node(100));
  EXPECT_FALSE(row.shares_entries());
  EXPECT_EQ(names(row), (std::vector<std::string>{"0", "a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(names(copy), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(*row.get(order[i]), BindingValue::node(i)) << order[i];
  EXPECT_EQ(*row.get("0"), BindingValue::node(100));
  // Changes to a copy, in place or by erasing, never reach the original.
  Row other = row;
  other.insert("c", BindingValue::relationship(5));
  EXPECT_TRUE(other.erase("0"));
  EXPECT_FALSE(other.erase("zz"));
  EXPECT_EQ(*row.get("c"), BindingValue::node(1));
  EXPECT_EQ(*row.get("0"), BindingValue::node(100));
  EXPECT_EQ(*other.get("c"), BindingValue::relationship(5));
  EXPECT_EQ(other.get("0"), nullptr);
  EXPECT_EQ(other.size(), 8u);
  // Erasing every name, first to last, keeps the rest sorted.
  for (const char* name : {"a", "h", "d"}) EXPECT_TRUE(other.erase(name));
  EXPECT_EQ(names(other), (std::vector<std::string>{"b", "c", "e", "f", "g"}));
  Row reserved = other;
  reserved.reserve(3);
  EXPECT_FALSE(reserved.shares_entries());
  EXPECT_EQ(reserved, other);
  Row moved = std::move(reserved);
  EXPECT_TRUE(reserved.empty());
  EXPECT_EQ(moved, other);
}

// Rows copied from one row share its positions; rebinding by position
// changes only the row rebound, even while another row shares its block.
TEST(RowTest, RebindByPositionCopiesASharedBlockFirst) {
  Row row;
  for (const char* name : {"b", "a", "c"}) row.insert(name, BindingValue::node(0));
  const auto at = row.position("b");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, 1u);
  EXPECT_EQ(row.position("bb"), std::nullopt);
  Row kept = row;
  row.rebind(*at, BindingValue::relationship(4));
  EXPECT_FALSE(row.shares_entries());
  EXPECT_EQ(*row.get("b"), BindingValue::relationship(4));
  EXPECT_EQ(*kept.get("b"), BindingValue::node(0));
  EXPECT_EQ(names(row), names(kept));
  row.rebind(*at, BindingValue::node(5));  // its own block now: in place
  EXPECT_EQ(*row.get("b"), BindingValue::node(5));
  EXPECT_EQ(*kept.get("b"), BindingValue::node(0));
}

TEST(BindingValueTest, EqualityIsStructural) {
  struct Case {
    const char* what;
    BindingValue a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {"same node row", BindingValue::node(5), BindingValue::node(5), true},
      {"node and relationship of one row", BindingValue::node(5), BindingValue::relationship(5), false},
      {"absent and absent", BindingValue::absent(), BindingValue::absent(), true},
      {"absent and null value", BindingValue::absent(), BindingValue(null_v()), false},
      {"node reference and node value", BindingValue::node(1), BindingValue(node_v(1)), false},
      {"paths", BindingValue(PathRefs{{1, 2}, {3}}), BindingValue(PathRefs{{1, 2}, {3}}), true},
      {"paths differ", BindingValue(PathRefs{{1, 2}, {3}}), BindingValue(PathRefs{{1, 2}, {4}}), false},
      {"lists", BindingValue(BindingValue::List{BindingValue::node(1), BindingValue(int_v(2))}),
       BindingValue(BindingValue::List{BindingValue::node(1), BindingValue(int_v(2))}), true},
      {"lists of other lengths", BindingValue(BindingValue::List{BindingValue::node(1)}),
       BindingValue(BindingValue::List{}), false},
      {"maps with other keys", BindingValue(BindingValue::Map::from_entries({{"a", BindingValue::node(1)}})),
       BindingValue(BindingValue::Map::from_entries({{"b", BindingValue::node(1)}})), false},
      {"values", BindingValue(list_v({int_v(1)})), BindingValue(list_v({int_v(1)})), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    BindingValue copy = c.a;
    EXPECT_EQ(copy, c.a) << c.what;
  }
}

TEST(BindingValueTest, DeepBindingsCopyCompareAndDrop) {
  BindingValue b = BindingValue::node(1);
  for (int i = 0; i < 300'000; ++i) {
    BindingValue::List l;
    l.push_back(std::move(b));
    b = BindingValue(std::move(l));
  }
  BindingValue copy = b;
  EXPECT_EQ(copy, b);
  // Assigning a descendant to its ancestor keeps the descendant alive.
  BindingValue child = (*copy.as_list())[0];
  copy = std::move((*copy.as_list())[0]);
  EXPECT_EQ(copy, child);
}

}  // namespace
}  // namespace qv::execution::row_test

namespace qv::execution::row_test {
namespace {

// Copies share payloads; a write through one must not show in the other.
TEST(BindingValueTest, CopiesAreIndependentAfterWrites) {
  BindingValue a(int_v(1));
  BindingValue b = a;
  *b.as_value() = int_v(2);
  EXPECT_EQ(a, BindingValue(int_v(1)));
  EXPECT_EQ(b, BindingValue(int_v(2)));

  BindingValue list(BindingValue::List{BindingValue(BindingValue::List{BindingValue::node(1)})});
  BindingValue copy = list;
  (*copy.as_list())[0].as_list()->push_back(BindingValue::node(2));
  EXPECT_EQ(list.as_list()->at(0).as_list()->size(), 1u);
  EXPECT_EQ(copy.as_list()->at(0).as_list()->size(), 2u);
}

// A list nested far deeper than the stack allows to recurse is freed, also
// when a copy still shares part of it.
TEST(BindingValueTest, DeepNestingFreesWithoutRecursion) {
  BindingValue v(BindingValue::List{BindingValue::node(0)});
  BindingValue middle;
  for (int i = 0; i < 1'000'000; ++i) {
    v = BindingValue(BindingValue::List{std::move(v)});
    if (i == 500'000) middle = v;
  }
  BindingValue copy = v;
  v = BindingValue();
  copy = BindingValue();
  EXPECT_EQ(middle.kind(), BindingValue::Kind::List);
}

// Rows and values made in bulk share slabs; each stays an ordinary row or
// value: copied, changed, grown out of its slab, outliving its maker and
// freed in any order. Enough rows to fill several slabs, the largest too.
TEST(RowMakerTest, BulkRowsAndValuesBehaveAsSingleOnes) {
  Row base;
  base.insert("m", BindingValue::node(7));
  constexpr std::uint32_t kRows = 200'000;
  std::vector<Row> rows;
  std::vector<BindingValue> kept;
  {
    RowMaker maker(base, 2);
    ValueMaker values;
    for (std::uint32_t i = 0; i < kRows; ++i) {
      Row row = maker.make();
      row.insert("z", values.make(int_v(i)));
      row.insert("a", BindingValue::node(i));
      rows.push_back(std::move(row));
      if (i % 1000 == 0) kept.push_back(values.make(int_v(-static_cast<std::int64_t>(i))));
    }
  }
  EXPECT_EQ(base.size(), 1u);
  for (std::uint32_t i = 0; i < kRows; i += 997) {
    EXPECT_EQ(names(rows[i]), (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(*rows[i].get("z"), BindingValue(int_v(i)));
    EXPECT_EQ(*rows[i].get("m"), BindingValue::node(7));
  }
  // A copy changed, a row grown past its room, a shared value written.
  Row copy = rows[5];
  copy.insert("a", BindingValue::node(99));
  rows[6].insert("b", BindingValue::node(1));
  rows[6].insert("c", BindingValue::node(2));
  BindingValue shared = *rows[7].get("z");
  *shared.as_value() = int_v(-1);
  EXPECT_EQ(*rows[5].get("a"), BindingValue::node(5));
  EXPECT_EQ(names(rows[6]), (std::vector<std::string>{"a", "b", "c", "m", "z"}));
  EXPECT_EQ(*rows[7].get("z"), BindingValue(int_v(7)));

  // Freed out of order: every other row first, then a few survivors last.
  std::vector<Row> survivors{rows[1], rows[kRows - 1]};
  for (std::size_t i = 0; i < rows.size(); i += 2) rows[i] = Row();
  rows.clear();
  EXPECT_EQ(*survivors[1].get("z"), BindingValue(int_v(kRows - 1)));
  EXPECT_EQ(kept.back(), BindingValue(int_v(-static_cast<std::int64_t>((kRows - 1) / 1000 * 1000))));

  // Slabs freed above are reused.
  const Row empty;
  RowMaker again(empty, 1);
  for (std::uint32_t i = 0; i < kRows; ++i) rows.push_back(again.make());
  rows.back().insert("x", BindingValue::node(3));
  EXPECT_EQ(*rows.back().get("x"), BindingValue::node(3));
}

}  // namespace
}  // namespace qv::execution::row_test
