#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "graph/temporal/store.h"
#include "support/result_check.h"

namespace qv::graph::temporal_store_test {
namespace {

using types::ErrorCode;

constexpr std::uint64_t kLabel = 7;
constexpr PropertyId kProp{3};
constexpr std::int64_t kDay = 86'400'000'000'000;

TemporalDeclaration decl(TemporalType type = TemporalType::Integer, std::int64_t retention = 365 * kDay) {
  return {EntityKind::Node, kLabel, kProp, type, retention};
}

TemporalSample sample(std::uint64_t entity, std::int64_t t, std::uint64_t seq, ScalarValue v) {
  return {entity, kProp, t, seq, std::move(v)};
}

ScalarValue I(std::int64_t v) { return ScalarValue::integer(v); }

class TemporalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.declare(decl(), 0).has_value()); }
  void add(std::uint64_t entity, std::int64_t t, std::uint64_t seq, ScalarValue v) {
    auto r = store.append(0, kLabel, sample(entity, t, seq, std::move(v)), 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::optional<std::int64_t> current_int(std::uint64_t entity) {
    auto s = store.current(0, kLabel, entity, kProp);
    if (!s) return std::nullopt;
    return s->value.as_integer();
  }
  TemporalStore store;
};

TEST_F(TemporalStoreTest, ValidationRefusals) {
  struct Case {
    std::uint64_t target;
    ScalarValue value;
    std::int64_t time;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {kLabel + 1, I(1), 0, ErrorCode::QueryType, "property is not declared temporal"},
      {kLabel + 1, ScalarValue::bytes(std::span<const std::uint8_t>()), 0, ErrorCode::QueryType,
       "property is not declared temporal"},
      {kLabel, ScalarValue::float_(1.0), 0, ErrorCode::QueryType, "temporal sample has the wrong scalar type"},
      {kLabel, ScalarValue::bytes(std::span<const std::uint8_t>()), 0, ErrorCode::QueryType,
       "temporal sample has the wrong scalar type"},
      {kLabel, I(1), -365 * kDay - 1, ErrorCode::RetentionExpired,
       "temporal sample is older than the canonical retention horizon"},
  };
  for (const auto& c : cases) {
    auto r = store.append(0, c.target, sample(1, c.time, 0, c.value), 0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(store.append(0, kLabel, sample(1, -365 * kDay, 0, I(1)), 0).has_value());  // at the horizon
  EXPECT_TRUE(store.append(0, kLabel, sample(1, 0, 0, ScalarValue::null()), 0).has_value());
  // The horizon saturates.
  EXPECT_TRUE(store.append(0, kLabel, sample(1, INT64_MIN, 0, I(1)), INT64_MIN + 5).has_value());
}

TEST_F(TemporalStoreTest, CurrentAtTimeAndHistory) {
  add(1, 100, 0, I(10));
  add(1, 50, 0, I(5));  // older: a history row only
  add(2, 70, 0, I(7));
  EXPECT_EQ(current_int(1), 10);
  EXPECT_EQ(store.at_time(0, kLabel, 1, kProp, 60, UINT64_MAX)->value.as_integer(), 5);
  EXPECT_FALSE(store.at_time(0, kLabel, 1, kProp, 49, UINT64_MAX));
  EXPECT_FALSE(store.at_time(0, kLabel + 1, 1, kProp, 60, UINT64_MAX));
  add(1, 100, 1, I(11));
  EXPECT_EQ(current_int(1), 11);
  // A sequence bound hides later sequence indexes.
  EXPECT_EQ(store.at_time(0, kLabel, 1, kProp, 1000, 0)->value.as_integer(), 10);
  auto h = store.history(0, kLabel, 1, kProp, 0, 101, UINT64_MAX);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].value.as_integer(), 5);
  EXPECT_EQ((*h)[2].value.as_integer(), 11);
  EXPECT_TRUE(store.history(0, kLabel, 3, kProp, 0, 1, 0)->empty());
  EXPECT_EQ(test_support::error_of(store.history(0, kLabel, 1, kProp, 5, 5, 0)).message(),
            "HISTORY range must be non-empty");
  EXPECT_EQ(test_support::error_of(store.history(0, kLabel + 1, 1, kProp, 0, 5, 0)).message(),
            "property is not declared temporal");
}

// Equally new samples: the last written wins everywhere.
TEST_F(TemporalStoreTest, LastWrittenOfEquallyNewSamplesWins) {
  add(1, 100, 4, I(1));
  add(1, 100, 4, I(2));
  EXPECT_EQ(current_int(1), 2);
  EXPECT_EQ(store.at_time(0, kLabel, 1, kProp, 100, 4)->value.as_integer(), 2);
  auto h = store.history(0, kLabel, 1, kProp, 0, 200, UINT64_MAX);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].value.as_integer(), 1);
  // A re-declaration rebuilds current rows the same way.
  ASSERT_TRUE(store.declare(decl(), 0).has_value());
  EXPECT_EQ(current_int(1), 2);
}

TEST_F(TemporalStoreTest, RedeclarePrunesAndGuardsTheType) {
  add(1, 10, 0, I(1));
  add(1, 20, 0, I(2));
  add(2, 5, 0, I(3));
  EXPECT_EQ(test_support::error_of(store.declare(decl(TemporalType::Integer, 0), 0)).message(),
            "retention must be positive");
  // now 30, retention 20: horizon 10 keeps the sample at 10.
  ASSERT_TRUE(store.declare(decl(TemporalType::Integer, 20), 30).has_value());
  EXPECT_EQ(store.columns().begin()->second->rows(), 2u);
  EXPECT_FALSE(current_int(2));
  EXPECT_EQ(current_int(1), 2);
  auto changed = store.declare(decl(TemporalType::Float), 30);
  EXPECT_EQ(test_support::error_of(changed).code(), ErrorCode::QueryType);
  EXPECT_EQ(test_support::error_of(changed).message(), "a populated temporal property cannot change scalar type");
  TemporalStore empty;
  ASSERT_TRUE(empty.declare(decl(), 0).has_value());
  EXPECT_TRUE(empty.declare(decl(TemporalType::Float), 0).has_value());
}

TEST_F(TemporalStoreTest, ResolveTarget) {
  ASSERT_TRUE(store.declare({EntityKind::Node, 9, kProp, TemporalType::Integer, 1}, 0).has_value());
  std::uint64_t none[] = {1, 2}, one[] = {1, 9}, two[] = {7, 1, 9};
  EXPECT_EQ(*store.resolve_target(0, none, kProp), std::nullopt);
  EXPECT_EQ(*store.resolve_target(0, {}, kProp), std::nullopt);
  EXPECT_EQ(*store.resolve_target(0, one, kProp), 9u);
  EXPECT_EQ(test_support::error_of(store.resolve_target(0, two, kProp)).message(),
            "temporal property matches more than one entity target");
  EXPECT_EQ(store.declared_type(0, 9, kProp), TemporalType::Integer);
  EXPECT_EQ(store.declared_type(1, 9, kProp), std::nullopt);
}

TEST_F(TemporalStoreTest, CopiesKeepTheirSnapshot) {
  add(1, 10, 0, I(1));
  TemporalStore copy = store;
  add(1, 20, 0, I(2));
  EXPECT_EQ(copy.current(0, kLabel, 1, kProp)->value.as_integer(), 1);
  EXPECT_EQ(copy.columns().begin()->second->rows(), 1u);
  EXPECT_EQ(current_int(1), 2);
}

TemporalRollupDefinition rollup(std::string name, WindowSpec w, std::uint8_t aggregates = AggregateSet::kAll) {
  TemporalRollupDefinition d;
  d.name = std::move(name);
  d.entity_kind = EntityKind::Node;
  d.target = kLabel;
  d.property = kProp;
  d.window = std::move(w);
  d.aggregates = AggregateSet{aggregates};
  return d;
}

WindowSpec fixed_window(std::int64_t width, std::int64_t every) {
  WindowSpec w;
  w.kind = FixedWindow{width, every};
  return w;
}

WindowSpec tumbling(std::int64_t width) {
  WindowSpec w;
  w.kind = FixedWindow{width, width};
  return w;
}

TEST_F(TemporalStoreTest, RollupDefinitionChecks) {
  struct Case {
    TemporalRollupDefinition def;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {rollup("", tumbling(10)), ErrorCode::QueryType, "rollup name must contain 1..=255 bytes"},
      {rollup(std::string(256, 'x'), tumbling(10)), ErrorCode::QueryType, "rollup name must contain 1..=255 bytes"},
      {rollup("w", fixed_window(10, 11), 0), ErrorCode::TemporalRange,
       "window width and EVERY must be positive and EVERY cannot exceed width"},
      {rollup("a", tumbling(10), 0), ErrorCode::QueryType, "rollup requires at least one aggregate"},
  };
  for (const auto& c : cases) {
    auto r = store.create_rollup(c.def);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto undeclared = rollup("u", tumbling(10));
  undeclared.target = 99;
  EXPECT_EQ(test_support::error_of(store.create_rollup(undeclared)).message(),
            "rollup property is not declared temporal for its target");
  EXPECT_TRUE(store.create_rollup(rollup(std::string(255, 'x'), tumbling(10))).has_value());
  auto again = store.create_rollup(rollup(std::string(255, 'x'), tumbling(10)));
  EXPECT_EQ(test_support::error_of(again).code(), ErrorCode::TransactionConflict);
  EXPECT_EQ(test_support::error_of(store.rebuild_rollup("nope")).message(), "rollup does not exist");
}

TEST_F(TemporalStoreTest, RollupFolds) {
  WindowSpec hop;
  hop.kind = FixedWindow{10, 5};
  ASSERT_TRUE(store.create_rollup(rollup("hop", hop)).has_value());
  add(1, 12, 0, I(9'007'199'254'740'993));
  add(1, -1, 0, ScalarValue::null());
  const auto& r = *store.rollups().at("hop");
  EXPECT_TRUE(r.buckets->map.empty());
  auto merged = r.merged_buckets();
  ASSERT_EQ(merged.size(), 4u);  // (-5,5), (-10,0) for -1; (5,15), (10,20) for 12
  const RollupBucket& b = *merged.at({1, 5});
  EXPECT_EQ(b.count, 1u);
  EXPECT_EQ(*b.sum, 9'007'199'254'740'992.0);
  const RollupBucket& empty = *merged.at({1, -10});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.sum);
  // An append at the largest instant stores the row, then fails.
  auto top = store.append(0, kLabel, sample(1, INT64_MAX, 0, I(1)), 0);
  EXPECT_EQ(test_support::error_of(top).message(), "sample timestamp cannot form a range");
  EXPECT_EQ(current_int(1), 1);
}

TEST(TemporalRollupFold, FloatEdgeCases) {
  std::optional<RollupBucket> b;
  ASSERT_TRUE(fold_into(b, 0, 10, ScalarValue::float_(-0.0)).has_value());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*b->sum), 0u);  // 0.0 + -0.0
  EXPECT_TRUE(std::signbit(*b->min));
  EXPECT_TRUE(std::signbit(*b->max));
  ASSERT_TRUE(fold_into(b, 0, 10, ScalarValue::float_(std::nan(""))).has_value());
  EXPECT_EQ(b->count, 2u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*b->sum), 0x7ff8000000000000u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*b->avg), 0x7ff8000000000000u);
  EXPECT_TRUE(std::signbit(*b->min));
  auto moved = fold_into(b, 0, 11, ScalarValue::float_(1));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "rollup boundary changed for an existing bucket");

  // A NaN first sample leaves min and max open: the next number takes both.
  std::optional<RollupBucket> n;
  ASSERT_TRUE(fold_into(n, 0, 10, ScalarValue::float_(std::nan(""))).has_value());
  ASSERT_TRUE(fold_into(n, 0, 10, ScalarValue::float_(1.0)).has_value());
  EXPECT_EQ(n->count, 2u);
  ASSERT_TRUE(n->min && n->max);
  EXPECT_EQ(*n->min, 1.0);
  EXPECT_EQ(*n->max, 1.0);
}

// Incremental folds and a full rebuild agree bit for bit, for fixed and
// calendar windows, with samples out of order.
TEST_F(TemporalStoreTest, IncrementalRollupsEqualARebuild) {
  WindowSpec month;
  month.kind = CalendarWindow{1, 0};
  month.align_nanos = 1'706'659'200'000'000'000;  // 2024-01-31
  month.timezone = "Europe/Berlin";
  WindowSpec hop;
  hop.kind = FixedWindow{7 * kDay, 3 * kDay};
  hop.align_nanos = 12345;
  ASSERT_TRUE(store.create_rollup(rollup("month", month)).has_value());
  ASSERT_TRUE(store.create_rollup(rollup("hop", hop)).has_value());
  std::mt19937_64 rng(11);
  constexpr std::int64_t kBase = 1'700'000'000'000'000'000;
  for (int i = 0; i < 3000; ++i) {
    std::int64_t t = kBase + static_cast<std::int64_t>(rng() % (300 * kDay));
    ScalarValue v = (rng() % 7 == 0) ? ScalarValue::null() : I(static_cast<std::int64_t>(rng() % 2000) - 1000);
    auto r = store.append(0, kLabel, sample(rng() % 5, t, rng() % 3, v), kBase + 300 * kDay);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  TemporalStore rebuilt = store;
  ASSERT_TRUE(rebuilt.rebuild_rollups_for_key({0, kLabel, kProp.value}).has_value());
  for (const char* name : {"month", "hop"}) {
    auto incremental = store.rollups().at(name)->merged_buckets();
    auto full = rebuilt.rollups().at(name)->merged_buckets();
    EXPECT_TRUE(rebuilt.rollups().at(name)->incremental_buckets.empty());
    ASSERT_EQ(incremental.size(), full.size()) << name;
    for (auto a = incremental.begin(), b = full.begin(); a != incremental.end(); ++a, ++b) {
      EXPECT_EQ(a->first, b->first);
      EXPECT_TRUE(same_bits(*a->second, *b->second)) << name;
    }
  }
  // Calendar buckets of one entity never overlap.
  std::int64_t last_end = INT64_MIN;
  for (const auto& [k, b] : store.rollups().at("month")->merged_buckets()) {
    if (k.first != 0) continue;
    EXPECT_GE(b->start_nanos, last_end);
    last_end = b->end_nanos;
  }
}

TEST_F(TemporalStoreTest, ValidationOnLoad) {
  add(1, 10, 0, I(1));
  ASSERT_TRUE(store.create_rollup(rollup("r", tumbling(10))).has_value());
  TemporalStore good = store;
  EXPECT_TRUE(good.validate_and_rebuild_derived().has_value());
  EXPECT_EQ(good.rollups().at("r")->buckets->map.size(), 1u);

  auto expect = [](TemporalStore s, const char* message) {
    auto r = s.validate_and_rebuild_derived();
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message(), message);
  };
  TemporalStore bad_retention = store;
  bad_retention.declarations_mut().begin()->second.retention_nanos = 0;
  expect(bad_retention, "temporal declaration key or retention is invalid");
  TemporalStore no_column = store;
  no_column.columns_mut().clear();
  expect(no_column, "temporal declarations and canonical columns differ");
  TemporalStore moved_column = store;
  auto col = moved_column.columns_mut().begin()->second;
  moved_column.columns_mut().clear();
  moved_column.columns_mut().emplace(TemporalSeriesKey{0, 8, 3}, col);
  expect(moved_column, "temporal declaration has no canonical column");
  TemporalStore wrong_type = store;
  wrong_type.declarations_mut().begin()->second.value_type = TemporalType::Float;
  expect(wrong_type, "temporal sample property or scalar type is invalid");
  TemporalStore renamed = store;
  renamed.rollups_mut().at("r").make_mut().definition.name = "b";
  expect(renamed, "temporal rollup definition is inconsistent");
  TemporalStore bad_window = store;
  bad_window.rollups_mut().at("r").make_mut().definition.window.kind = CalendarWindow{1, 1};
  expect(bad_window, "temporal rollup window is invalid");
}

TEST_F(TemporalStoreTest, OptimizerStatistics) {
  add(1, 10, 0, I(1));
  add(2, -4, 0, I(1));
  add(1, 3, 0, I(1));
  ASSERT_TRUE(store.create_rollup(rollup("r", tumbling(10))).has_value());
  ASSERT_TRUE(store.declare({EntityKind::Relationship, kLabel, kProp, TemporalType::Integer, 1}, 0).has_value());
  auto stats = store.optimizer_statistics();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].row_count, 3u);
  EXPECT_EQ(stats[0].estimated_bytes, 144u);
  EXPECT_EQ(stats[0].min_event_time_nanos, -4);
  EXPECT_EQ(stats[0].max_event_time_nanos, 10);
  EXPECT_EQ(stats[0].rollup_count, 1u);
  EXPECT_EQ(stats[1].entity_kind, 1);
  EXPECT_EQ(stats[1].row_count, std::nullopt);
  EXPECT_EQ(stats[1].rollup_count, 0u);
}

// ---- The value table: one typed column of the column's property

TEST(TemporalValueTable, EveryTypeReadsBackFromItsTypedColumn) {
  const double neg_zero = -0.0;
  struct Case {
    TemporalType type;
    ScalarValue value;
    ColumnKind kind;
  } cases[] = {
      {TemporalType::Boolean, ScalarValue::boolean(true), ColumnKind::Boolean},
      {TemporalType::Integer, I(INT64_MIN), ColumnKind::Integer},
      {TemporalType::Float, ScalarValue::float_(neg_zero), ColumnKind::Float},
      {TemporalType::String, ScalarValue::string("déjà vu"), ColumnKind::String},
      {TemporalType::Date, ScalarValue::date(-719'162), ColumnKind::Date},
      {TemporalType::LocalTime, ScalarValue::local_time(86'399'999'999'999), ColumnKind::LocalTime},
      {TemporalType::ZonedTime, ScalarValue::zoned_time({5, -18'000}), ColumnKind::ZonedTime},
      {TemporalType::LocalDateTime, ScalarValue::local_date_time({-1, 999'999'999}), ColumnKind::LocalDateTime},
      {TemporalType::ZonedDateTime,
       ScalarValue::zoned_date_time({1'700'000'000, 7, types::SharedText::copy_of("Europe/Berlin")}),
       ColumnKind::ZonedDateTime},
      {TemporalType::Duration, ScalarValue::duration({-1, 2, -3, 4}), ColumnKind::Duration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TemporalStore s;
    ASSERT_TRUE(s.declare(decl(c.type), 0).has_value());
    // A leading Null row: the typed column is made later, with that row NULL.
    for (const auto& v : {ScalarValue::null(), c.value, ScalarValue::null(), c.value}) {
      auto r = s.append(0, kLabel, sample(1, 0, 0, v), 0);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    const TemporalColumn& col = *s.column({0, kLabel, kProp.value});
    const PropertyColumns& table = col.values();
    EXPECT_EQ(table.rows(), 4u);
    ASSERT_EQ(table.columns().size(), 1u);
    EXPECT_EQ(table.columns()[0].first, kProp);
    ASSERT_NE(table.column(kProp), nullptr);
    EXPECT_EQ(table.column(kProp)->kind(), c.kind);
    EXPECT_FALSE(table.is_mixed(kProp));
    auto all = col.samples();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(all[0].value.is_null());
    EXPECT_TRUE(all[2].value.is_null());
    EXPECT_EQ(all[1].value, c.value);
    EXPECT_EQ(all[3].value, c.value);
    if (c.type == TemporalType::Float) {
      EXPECT_TRUE(std::signbit(all[1].value.as_float()));
    }
  }
}

TEST(TemporalValueTable, OnlyNullSamplesStoreNoColumn) {
  TemporalStore s;
  ASSERT_TRUE(s.declare(decl(), 0).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.append(0, kLabel, sample(1, i, 0, ScalarValue::null()), 0).has_value());
  const TemporalColumn& col = *s.column({0, kLabel, kProp.value});
  EXPECT_EQ(col.values().rows(), 3u);
  EXPECT_TRUE(col.values().columns().empty());
  EXPECT_TRUE(s.current(0, kLabel, 1, kProp)->value.is_null());
  EXPECT_EQ(s.current(0, kLabel, 1, kProp)->event_time_nanos, 2);
}

TEST(TemporalValueTable, CopiesShareValuePagesAndStrings) {
  TemporalStore s;
  ASSERT_TRUE(s.declare(decl(TemporalType::String), 0).has_value());
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(s.append(0, kLabel, sample(i % 10, i, 0, ScalarValue::string(i % 2 ? "odd" : "even")), 0));
  const TemporalStore old = s;
  ASSERT_TRUE(s.append(0, kLabel, sample(3, 6000, 0, ScalarValue::string("new")), 0).has_value());

  const PropertyColumns& now = s.column({0, kLabel, kProp.value})->values();
  const PropertyColumns& then = old.column({0, kLabel, kProp.value})->values();
  EXPECT_EQ(then.rows(), 5000u);
  EXPECT_EQ(now.rows(), 5001u);
  // The dictionary of the older copy does not learn the new text.
  EXPECT_EQ(then.strings().size(), 2u);
  EXPECT_EQ(now.strings().size(), 3u);
  EXPECT_EQ(old.current(0, kLabel, 3, kProp)->value.as_string().view(), "odd");
  EXPECT_EQ(s.current(0, kLabel, 3, kProp)->value.as_string().view(), "new");
  // The pages of the dictionary ids are shared, the last one too: the new
  // row went in place past the older copy's rows.
  const auto& a = std::get<StringColumn>(now.column(kProp)->storage()).values;
  const auto& b = std::get<StringColumn>(then.column(kProp)->storage()).values;
  EXPECT_EQ(a.directory()->page(0), b.directory()->page(0));
  const std::uint64_t last = (then.rows() - 1) / PagedVec<std::uint32_t>::kPageCapacity;
  EXPECT_EQ(a.directory()->page(last), b.directory()->page(last));
  EXPECT_EQ(b.len(), 5000u);
}

}  // namespace
}  // namespace qv::graph::temporal_store_test
