#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/columns/mixed.h"
#include "graph/columns/property_columns.h"
#include "graph/columns_test_util.h"
#include "support/result_check.h"

namespace qv::graph::columns_property_table_test {
namespace {

using types::ErrorCode;
using types::ScalarValue;

PropertyId P(std::uint64_t v) { return PropertyId(v); }
std::vector<PropertyPair> row(std::initializer_list<PropertyPair> pairs) { return pairs; }

class ColumnsTable : public ::testing::Test {
 protected:
  PropertyColumns table;
};

TEST_F(ColumnsTable, PushRowBackfillsAndSorts) {
  ASSERT_TRUE(table.push_row({}));
  ASSERT_TRUE(table.push_row(row({{P(9), ScalarValue::string("x")}, {P(2), ScalarValue::integer(5)}})));
  ASSERT_TRUE(table.push_row(row({{P(3), ScalarValue::null()}})));
  EXPECT_EQ(table.rows(), 3u);
  EXPECT_FALSE(table.get(0, P(2)).has_value());
  EXPECT_EQ(table.get(1, P(2))->as_integer(), 5);
  EXPECT_EQ(table.get(1, P(9))->as_string().view(), "x");
  EXPECT_FALSE(table.get(2, P(2)).has_value());
  EXPECT_EQ(table.column(P(3)), nullptr);  // a NULL creates no column
  ASSERT_EQ(table.columns().size(), 2u);
  EXPECT_EQ(table.columns()[0].first, P(2));
  EXPECT_EQ(table.columns()[0].second->rows(), 3u);
  EXPECT_TRUE(table.validate());
  EXPECT_EQ(table.payload_bytes(P(9)).value(), 2u);
}

TEST_F(ColumnsTable, DuplicatePropertyChangesNothing) {
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::integer(1)}})));
  auto r = table.push_row(
      row({{P(1), ScalarValue::integer(2)}, {P(4), ScalarValue::integer(3)}, {P(1), ScalarValue::null()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message(), "property row contains a duplicate property");
  EXPECT_EQ(table.rows(), 1u);
  EXPECT_EQ(table.columns().size(), 1u);
}

TEST_F(ColumnsTable, KindChangeTurnsColumnMixed) {
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::integer(10)}})));
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::null()}})));
  EXPECT_EQ(table.accepts(P(1), ScalarValue::string("a")), 0);
  EXPECT_EQ(table.accepts(P(1), ScalarValue::null()), 1);
  EXPECT_EQ(table.accepts(P(5), ScalarValue::string("a")), 2);
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::string("s")}})));
  EXPECT_TRUE(table.is_mixed(P(1)));
  EXPECT_EQ(table.column(P(1)), nullptr);
  EXPECT_EQ(table.accepts(P(1), ScalarValue::boolean(true)), 1);
  EXPECT_EQ(table.get(0, P(1))->as_integer(), 10);
  EXPECT_FALSE(table.get(1, P(1)).has_value());
  EXPECT_EQ(table.get(2, P(1))->as_string().view(), "s");
  EXPECT_EQ(table.payload_bytes(P(1)).value(), 9u + 2u);
  ASSERT_TRUE(table.set(1, P(1), ScalarValue::float_(2.5)));
  EXPECT_EQ(table.get(1, P(1))->as_float(), 2.5);
  EXPECT_TRUE(table.validate());
}

TEST_F(ColumnsTable, SetPaths) {
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::integer(1)}})));
  ASSERT_TRUE(table.push_row({}));
  auto out = table.set(2, P(1), ScalarValue::integer(1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "property row is out of bounds");
  ASSERT_TRUE(table.set(0, P(7), ScalarValue::null()));  // no column, nothing happens
  EXPECT_EQ(table.columns().size(), 1u);
  ASSERT_TRUE(table.set(1, P(7), ScalarValue::boolean(true)));  // new column, back-filled
  EXPECT_FALSE(table.get(0, P(7)).has_value());
  EXPECT_TRUE(table.get(1, P(7))->as_boolean());
  ASSERT_TRUE(table.set(0, P(1), ScalarValue::string("now text")));  // converts
  EXPECT_TRUE(table.is_mixed(P(1)));
  EXPECT_EQ(table.get(0, P(1))->as_string().view(), "now text");
  EXPECT_EQ(table.payload_bytes(P(1)).value(), 9u);
  EXPECT_TRUE(table.validate());
}

TEST_F(ColumnsTable, ClonesSeeNoLaterChange) {
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::string("a")}})));
  PropertyColumns snapshot = table;
  ASSERT_TRUE(table.set(0, P(1), ScalarValue::string("b")));
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::integer(3)}})));
  EXPECT_EQ(snapshot.get(0, P(1))->as_string().view(), "a");
  EXPECT_EQ(snapshot.rows(), 1u);
  EXPECT_FALSE(snapshot.is_mixed(P(1)));
  EXPECT_EQ(snapshot.strings().size(), 1u);
  EXPECT_TRUE(snapshot.validate());
}

TEST_F(ColumnsTable, ListShapeIsCheckedBeforeWriting) {
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::integer(1));
  items.emplace_back(ScalarValue::string("x"));
  auto r = table.push_row(row({{P(1), ScalarValue::integer(1)}, {P(2), testing::list_value(std::move(items))}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(table.rows(), 0u);
  EXPECT_TRUE(table.columns().empty());
}

// A row whose later column would pass its 32-bit byte limit is refused
// before any column takes it.
TEST_F(ColumnsTable, ByteLimitRefusesTheWholeRow) {
  constexpr std::uint64_t kMax = 4294967295ULL;
  ByteValues full;
  ASSERT_TRUE(
      full.rebase_shared_spans(testing::shared_of(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(kMax)}),
                               testing::huge_shared_bytes(kMax)));
  auto ints = TypedColumn::with_nulls(types::ValueKind::Integer, 1).value();
  std::vector<PropertyColumns::ColumnEntry> cols;
  cols.emplace_back(P(1), types::Rc<TypedColumn>::make(std::move(ints)));
  cols.emplace_back(2, types::Rc<TypedColumn>::make(TypedColumn(BytesColumn{std::move(full), Validity::nulls(1)})));
  PropertyColumns t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 1, std::move(cols), {});

  auto r = t.push_row(row({{P(1), ScalarValue::integer(4)}, {P(2), ScalarValue::bytes(testing::bytes_of({1}))}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(r.error().message(), "byte column exhausted");
  EXPECT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.columns()[0].second->rows(), 1u);
  EXPECT_EQ(t.columns()[1].second->rows(), 1u);
  // An empty byte string still fits.
  ASSERT_TRUE(t.push_row(row({{P(1), ScalarValue::integer(4)}, {P(2), ScalarValue::bytes(testing::bytes_of({}))}})));
  EXPECT_EQ(t.rows(), 2u);
}

// The same for a full List column and a full dictionary: the row is refused
// whole and the earlier column does not take it.
TEST_F(ColumnsTable, KnownTextsLeaveASharedDictionaryShared) {
  const auto zoned = [](const char* zone) {
    return ScalarValue::zoned_date_time({7, 0, types::SharedText::copy_of(zone)});
  };
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::string("a")}, {P(2), zoned("UTC")}})));
  const PropertyColumns published = table;
  // Known texts, on the usual path and on the general one (unordered, with a
  // NULL and a column seen for the first time).
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::string("a")}, {P(2), zoned("UTC")}})));
  ASSERT_TRUE(table.push_row(row({{P(2), zoned("a")}, {P(1), ScalarValue::null()}, {P(3), zoned("UTC")}})));
  EXPECT_EQ(&table.strings(), &published.strings());
  // A new text copies it; the published version keeps its own.
  ASSERT_TRUE(table.push_row(row({{P(1), ScalarValue::string("b")}, {P(2), zoned("b")}})));
  EXPECT_NE(&table.strings(), &published.strings());
  EXPECT_EQ(published.strings().size(), 2u);
  EXPECT_EQ(table.strings().size(), 3u);
  EXPECT_EQ(table.get(2, P(2))->as_zoned_date_time().timezone.view(), "a");
  EXPECT_EQ(table.get(2, P(3))->as_zoned_date_time().timezone.view(), "UTC");
  EXPECT_EQ(table.get(3, P(2))->as_zoned_date_time().timezone.view(), "b");
  EXPECT_EQ(table.get(3, P(1))->as_string().view(), "b");
  EXPECT_TRUE(table.validate());
  EXPECT_TRUE(published.validate());
}

// Texts that repeat the row before (a stamp's zone, a load's repeated
// value) are pushed under the id the dictionary holds for them, beside new
// texts, NULL rows and broken UTF-8, which the dictionary never finds again
// and so takes anew each time.
TEST_F(ColumnsTable, RepeatedTextsKeepTheirIds) {
  const std::string broken = "\xff\xfe";
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {"a", "UTC"},  {"a", "UTC"},    {"b", "UTC"},  {std::nullopt, "UTC"}, {"b", "a"},          {"UTC", "a"},
      {broken, "a"}, {broken, "UTC"}, {"c", broken}, {"c", broken},         {std::nullopt, "b"}, {"b", "b"},
  };
  // Ids in push order: a valid text keeps its first, broken bytes take a new
  // one each time.
  std::map<std::string, std::uint32_t> ids;
  std::uint32_t next = 0;
  const auto see = [&](const std::string& t) {
    if (t == broken) {
      ++next;
    } else if (ids.emplace(t, next).second) {
      ++next;
    }
  };
  for (const auto& [name, zone] : rows) {
    std::vector<PropertyPair> pairs;
    if (name) pairs.emplace_back(P(1), ScalarValue::string(*name));
    pairs.emplace_back(P(2), ScalarValue::zoned_date_time({7, 0, types::SharedText::copy_of(zone)}));
    ASSERT_TRUE(table.push_row(pairs));
    if (name) see(*name);
    see(zone);
  }
  EXPECT_EQ(table.strings().size(), next);
  for (const auto& [t, id] : ids) EXPECT_EQ(table.strings().id(t), std::optional<std::uint32_t>(id)) << t;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto name = table.get(r, P(1));
    if (rows[r].first && *rows[r].first != broken) {
      ASSERT_TRUE(name && name->kind() == types::ValueKind::String) << r;
      EXPECT_EQ(name->as_string().view(), *rows[r].first) << r;
    }
    if (rows[r].second != broken) {
      EXPECT_EQ(table.get(r, P(2))->as_zoned_date_time().timezone.view(), rows[r].second) << r;
    }
  }
}

TEST_F(ColumnsTable, RandomRowsReadBackAsWritten) {
  // Rows of every shape the appends tell apart: all columns present and in
  // order, some missing, unordered, NULL values, a property seen for the
  // first time, texts old and new, and late on a kind change that makes a
  // column mixed. Every value and payload total is checked against a model.
  std::mt19937_64 rng(5);
  std::vector<std::map<std::uint64_t, ScalarValue>> model;
  std::map<std::uint64_t, std::uint64_t> totals;
  auto value_for = [&](std::uint64_t p, std::uint64_t r) -> ScalarValue {
    switch (p) {
      case 1: return ScalarValue::integer(static_cast<std::int64_t>(r));
      case 2: return ScalarValue::float_(static_cast<double>(r) / 4);
      case 3: return ScalarValue::string("text " + std::to_string(rng() % 40));
      case 4: return ScalarValue::boolean(r % 2 == 0);
      case 5: return ScalarValue::date(static_cast<std::int64_t>(r) - 100);
      case 7: {
        // Zone names share the dictionary with the texts of property 3.
        static const char* const kZones[] = {"UTC", "Europe/Berlin", "text 1", "Asia/Tokyo"};
        return ScalarValue::zoned_date_time(
            {static_cast<std::int64_t>(r), 5, types::SharedText::copy_of(kZones[rng() % 4])});
      }
      default: return r > 1500 && rng() % 2 ? ScalarValue::string("now text") : ScalarValue::integer(7);
    }
  };
  for (std::uint64_t r = 0; r < 3000; ++r) {
    std::vector<PropertyPair> pairs;
    const std::uint64_t props = r < 100 ? 3 : 7;
    for (std::uint64_t p = 1; p <= props; ++p) {
      if (rng() % 5 == 0) continue;
      pairs.emplace_back(P(p), rng() % 17 == 0 ? ScalarValue::null() : value_for(p, r));
    }
    if (rng() % 4 == 0) std::shuffle(pairs.begin(), pairs.end(), rng);
    ASSERT_TRUE(table.push_row(pairs)) << r;
    std::map<std::uint64_t, ScalarValue> row_model;
    for (const auto& [p, v] : pairs) {
      totals[p.value] += property_payload_size(v);
      if (!v.is_null()) row_model.emplace(p.value, v);
    }
    model.push_back(std::move(row_model));
  }
  EXPECT_TRUE(table.is_mixed(P(6)));
  ASSERT_EQ(table.rows(), model.size());
  for (std::uint64_t r = 0; r < model.size(); ++r) {
    for (std::uint64_t p = 1; p <= 7; ++p) {
      const auto got = table.get(r, P(p));
      const auto it = model[r].find(p);
      ASSERT_EQ(got.has_value(), it != model[r].end()) << r << " " << p;
      if (got) {
        ASSERT_EQ(*got, it->second) << r << " " << p;
      }
    }
  }
  for (const auto& [p, total] : totals) EXPECT_EQ(table.payload_bytes(P(p)).value(), total) << p;
  EXPECT_TRUE(table.validate());
}

TEST(ColumnsTableLimits, FullListColumnAndDictionaryRefuseTheRow) {
  constexpr std::uint64_t kMax = 4294967295ULL;
  auto full_lists = [&] {
    PackedLists<std::uint8_t> lists;
    EXPECT_TRUE(lists.rebase_shared(testing::shared_of(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(kMax)}),
                                    testing::huge_shared_bytes(kMax)));
    return lists;
  };
  auto base_columns = [] {
    std::vector<PropertyColumns::ColumnEntry> cols;
    cols.emplace_back(P(1),
                      types::Rc<TypedColumn>::make(TypedColumn::with_nulls(types::ValueKind::Integer, 1).value()));
    return cols;
  };
  {
    auto cols = base_columns();
    cols.emplace_back(P(2), types::Rc<TypedColumn>::make(TypedColumn(ListColumn{full_lists(), Validity::nulls(1)})));
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 1, std::move(cols), {});
    auto r = t.push_row(row({{P(1), ScalarValue::integer(4)}, {P(2), testing::int_list({1})}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "packed list exhausted");
    EXPECT_EQ(t.rows(), 1u);
    EXPECT_EQ(t.columns()[0].second->rows(), 1u);
  }
  {
    auto dict = types::Rc<Dictionary>::make();
    ASSERT_TRUE(dict->values_mut().rebase_shared(
        testing::shared_of(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(kMax)}),
        testing::huge_shared_bytes(kMax)));
    auto t = PropertyColumns::from_parts(dict, 1, base_columns(), {});
    auto r = t.push_row(row({{P(1), ScalarValue::integer(4)}, {P(3), ScalarValue::string("new")}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
    EXPECT_EQ(r.error().message(), "packed list exhausted");
    EXPECT_EQ(t.rows(), 1u);
    EXPECT_EQ(t.columns().size(), 1u);
    EXPECT_EQ(t.columns()[0].second->rows(), 1u);
  }
}

TEST(ColumnsTableValidate, Failures) {
  auto mk = [](types::ValueKind kind, std::uint64_t rows) {
    return types::Rc<TypedColumn>::make(TypedColumn::with_nulls(kind, rows).value());
  };
  {
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 0, {}, {});
    EXPECT_TRUE(t.validate());
  }
  {
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 0, {}, {P(4)});
    EXPECT_EQ(test_support::error_of(t.validate()).message(), "mixed property marker has no physical column");
  }
  {
    std::vector<PropertyColumns::ColumnEntry> cols{{P(1), mk(types::ValueKind::Integer, 3)}};
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 2, std::move(cols), {});
    EXPECT_EQ(test_support::error_of(t.validate()).message(), "property column row count does not match the graph");
  }
  {
    std::vector<PropertyColumns::ColumnEntry> cols{{P(1), mk(types::ValueKind::Integer, 2)}};
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 2, std::move(cols), {P(1)});
    EXPECT_EQ(test_support::error_of(t.validate()).message(), "mixed property is not backed by a tagged byte column");
  }
  {
    // A present mixed row whose payload decodes to... nothing valid.
    auto bytes = TypedColumn::with_nulls(types::ValueKind::Bytes, 0).value();
    Dictionary d;
    ASSERT_TRUE(bytes.push(ScalarValue::bytes(testing::bytes_of({0x0E})), d));
    std::vector<PropertyColumns::ColumnEntry> cols{{P(1), types::Rc<TypedColumn>::make(std::move(bytes))}};
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 1, std::move(cols), {P(1)});
    EXPECT_EQ(test_support::error_of(t.validate()).message(), "mixed property tag is invalid");
  }
  {
    auto strs = TypedColumn::with_nulls(types::ValueKind::String, 0).value();
    Dictionary d;
    ASSERT_TRUE(strs.push(ScalarValue::string("x"), d));
    std::vector<PropertyColumns::ColumnEntry> cols{{P(1), types::Rc<TypedColumn>::make(std::move(strs))}};
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 1, std::move(cols), {});
    EXPECT_EQ(test_support::error_of(t.validate()).message(), "string property references an unknown dictionary entry");
  }
  {
    auto lists = TypedColumn::with_nulls(types::ValueKind::List, 0).value();
    Dictionary d;
    ASSERT_TRUE(std::get<ListColumn>(lists.storage_mut()).values.push(testing::bytes_of({3, 13})));
    ASSERT_TRUE(lists.validity_mut().push(true));
    std::vector<PropertyColumns::ColumnEntry> cols{{P(1), types::Rc<TypedColumn>::make(std::move(lists))}};
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 1, std::move(cols), {});
    EXPECT_EQ(test_support::error_of(t.validate()).message(), "document is truncated");
  }
}

// A long column is checked in blocks side by side; the failure reported is
// still the one of the lowest damaged row.
TEST(ColumnsTableValidate, LongColumnsReportTheLowestDamagedRow) {
  constexpr std::uint64_t kRows = 200'000;
  struct Damage {
    std::uint64_t row;
    bool present;  // a truncated document if so, else a NULL row with bytes
  };
  struct Case {
    std::vector<Damage> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{{150'000, false}}, "NULL list property retains non-canonical bytes"},
      {{{70'000, true}, {150'000, false}}, "document is truncated"},
      {{{70'000, false}, {150'000, true}}, "NULL list property retains non-canonical bytes"},
      {{{kRows - 1, true}, {131'072, false}, {131'071, true}}, "document is truncated"},
  };
  for (const Case& c : cases) {
    auto lists = TypedColumn::with_nulls(types::ValueKind::List, 0).value();
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const Damage* d = nullptr;
      for (const Damage& x : c.damage) d = x.row == r ? &x : d;
      const std::vector<std::uint8_t> bytes = d == nullptr ? std::vector<std::uint8_t>{}
                                              : d->present ? std::vector<std::uint8_t>{3, 13}
                                                           : std::vector<std::uint8_t>{1};
      ASSERT_TRUE(std::get<ListColumn>(lists.storage_mut()).values.push(bytes));
      ASSERT_TRUE(lists.validity_mut().push(d != nullptr && d->present));
    }
    std::vector<PropertyColumns::ColumnEntry> cols{{P(1), types::Rc<TypedColumn>::make(std::move(lists))}};
    auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), kRows, std::move(cols), {});
    if (c.error == nullptr) {
      EXPECT_TRUE(t.validate());
    } else {
      EXPECT_EQ(test_support::error_of(t.validate()).message(), c.error);
    }
  }
}

TEST(ColumnsTableEstimate, NodeWithThreeScalarsStaysSmall) {
  PropertyColumns t;
  constexpr int kRows = 100000;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(t.push_row(
        row({{P(1), ScalarValue::integer(i)}, {P(2), ScalarValue::float_(i)}, {P(3), ScalarValue::boolean(i % 2)}})));
  }
  // 17 bytes of values per row; everything else is the bitmaps.
  EXPECT_LE(t.estimated_bytes(), static_cast<std::uint64_t>(kRows) * 17 + 3 * (kRows / 8 + 1));
}

}  // namespace
}  // namespace qv::graph::columns_property_table_test
