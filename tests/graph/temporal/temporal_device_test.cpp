#include <gtest/gtest.h>

#include <bit>

#include "graph/temporal/canonical.h"
#include "graph/temporal/device.h"
#include "support/result_check.h"

namespace qv::graph::temporal_device_test {
namespace {

using types::ErrorCode;

constexpr PropertyId kProp{3};

ScalarValue I(std::int64_t v) { return ScalarValue::integer(v); }

TemporalStore declared(TemporalType type, std::uint64_t target = 7, EntityKind kind = EntityKind::Node) {
  TemporalStore s;
  EXPECT_TRUE(s.declare({kind, target, kProp, type, INT64_MAX}, 0).has_value());
  return s;
}

void add(TemporalStore& s, std::uint64_t entity, std::int64_t t, std::uint64_t seq, ScalarValue v,
         std::uint64_t target = 7, std::uint8_t kind = 0) {
  auto r = s.append(kind, target, {entity, kProp, t, seq, std::move(v)}, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(TemporalDeviceImage, EmptyStoreAndEmptyColumn) {
  TemporalStore empty;
  auto image = empty.device_image();
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(image->columns.empty());
  EXPECT_TRUE(image->rollups.empty());

  TemporalStore s = declared(TemporalType::String);
  ASSERT_TRUE(s.declare({EntityKind::Node, 8, kProp, TemporalType::ZonedDateTime, 1}, 0).has_value());
  image = s.device_image();
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->columns.size(), 2u);
  EXPECT_EQ(std::get<TemporalDeviceStrings>(image->columns[0].values).offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(std::get<TemporalDeviceZonedDateTimes>(image->columns[1].values).timezone_offsets,
            std::vector<std::uint32_t>{0});
  EXPECT_EQ(image->columns[0].resident_bytes(), 4u);  // the one offset
  EXPECT_TRUE(image->columns[0].current_rows.empty());

  // A current entry that names no row fails the whole image.
  TemporalStore broken = declared(TemporalType::Integer);
  broken.columns_mut().begin()->second.make_mut().set_current(5, 0);
  EXPECT_EQ(test_support::error_of(broken.device_image()).message(),
            "temporal current row is outside canonical history");
}

// Device order groups by unsigned entity id, then (time, sequence); equal
// keys keep row order and the current entry names the last of them.
TEST(TemporalDeviceImage, OrderNullsAndLastWrittenWins) {
  TemporalStore s = declared(TemporalType::Integer);
  const std::uint64_t big = std::uint64_t{1} << 63;
  add(s, big, 1, 0, I(10));
  add(s, 2, 5, 1, I(20));
  add(s, 2, -5, 0, ScalarValue::null());
  add(s, 2, 5, 1, I(21));  // equal to the second sample's key
  add(s, 2, 5, 0, I(22));
  auto image = s.device_image();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  const TemporalDeviceColumn& c = image->columns.at(0);
  EXPECT_EQ(c.entity_ids, (std::vector<std::uint64_t>{2, 2, 2, 2, big}));
  EXPECT_EQ(c.event_time_nanos, (std::vector<std::int64_t>{-5, 5, 5, 5, 1}));
  EXPECT_EQ(c.sequence_indexes, (std::vector<std::uint64_t>{0, 0, 1, 1, 0}));
  EXPECT_EQ(c.valid, (std::vector<std::uint8_t>{0, 1, 1, 1, 1}));
  EXPECT_EQ(std::get<TemporalDeviceI64s<TemporalType::Integer>>(c.values).values,
            (std::vector<std::int64_t>{0, 22, 20, 21, 10}));
  EXPECT_EQ(c.current_entity_ids, (std::vector<std::uint64_t>{2, big}));
  // The host's current sample of entity 2 is the last written of the two
  // equally new ones, and so is its device row.
  EXPECT_EQ(s.current(0, 7, 2, kProp)->value.as_integer(), 21);
  EXPECT_EQ(c.current_rows, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(c.target, 7u);
  EXPECT_EQ(c.entity_kind, 0);
  EXPECT_EQ(c.value_type, TemporalType::Integer);
  // 5 samples: 8 * 3 arrays + 1 valid + 8 values each; 2 current entries of 8 + 4.
  EXPECT_EQ(c.resident_bytes(), 5u * (24 + 1 + 8) + 2u * 12);

  // A sample the declaration does not admit fails the whole image.
  TemporalStore wrong = s;
  wrong.declarations_mut().begin()->second.value_type = TemporalType::Boolean;
  EXPECT_EQ(test_support::error_of(wrong.device_image()).message(),
            "temporal sample value differs from its declared scalar type");
  TemporalStore orphan = s;
  orphan.declarations_mut().clear();
  EXPECT_EQ(test_support::error_of(orphan.device_image()).message(),
            "temporal column has no target-qualified declaration");
}

TEST(TemporalDeviceImage, TextArraysAndSizes) {
  TemporalStore s = declared(TemporalType::ZonedDateTime);
  auto zdt = [](std::int64_t secs, std::string_view zone) {
    return ScalarValue::zoned_date_time({secs, 7, types::SharedBytes::copy_of(zone)});
  };
  add(s, 1, 0, 0, zdt(100, "Europe/Berlin"));
  add(s, 1, 1, 0, ScalarValue::null());
  add(s, 1, 2, 0, zdt(200, "Europe/Berlin"));
  auto image = s.device_image();
  ASSERT_TRUE(image.has_value());
  const auto& c = image->columns[0];
  const auto& v = std::get<TemporalDeviceZonedDateTimes>(c.values);
  EXPECT_EQ(v.seconds, (std::vector<std::int64_t>{100, 0, 200}));
  EXPECT_EQ(v.nanos, (std::vector<std::uint32_t>{7, 0, 7}));
  EXPECT_EQ(v.timezone_offsets, (std::vector<std::uint32_t>{0, 13, 13, 26}));  // once per sample
  EXPECT_EQ(std::string(v.timezone_bytes.begin(), v.timezone_bytes.end()), "Europe/BerlinEurope/Berlin");
  EXPECT_EQ(c.resident_bytes(), 3u * 25 + 12 + 3u * 12 + 4u * 4 + 26);

  TemporalStore t = declared(TemporalType::String);
  add(t, 4, 0, 0, ScalarValue::string("ab"));
  add(t, 3, 0, 0, ScalarValue::string("c"));
  auto ti = t.device_image();
  ASSERT_TRUE(ti.has_value());
  const auto& sv = std::get<TemporalDeviceStrings>(ti->columns[0].values);
  EXPECT_EQ(sv.offsets, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(std::string(sv.bytes.begin(), sv.bytes.end()), "cab");
}

TEST(TemporalDeviceImage, RollupColumns) {
  TemporalStore s = declared(TemporalType::Integer);
  TemporalRollupDefinition def;
  def.target = 7;
  def.property = kProp;
  def.window.kind = FixedWindow{10, 10};
  def.aggregates = AggregateSet{AggregateSet::kAll};
  for (const char* name : {"b", "B", "a"}) {
    def.name = name;
    ASSERT_TRUE(s.create_rollup(def).has_value());
  }
  add(s, 5, 3, 0, I(4));  // folded incrementally
  add(s, 4, 12, 0, ScalarValue::null());
  auto image = s.device_image();
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->rollups.size(), 3u);
  EXPECT_EQ(image->rollups[0].name, std::vector<std::uint8_t>{'B'});
  EXPECT_EQ(image->rollups[1].name, std::vector<std::uint8_t>{'a'});
  const auto& r = image->rollups[0];
  EXPECT_EQ(r.entity_ids, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(r.start_nanos, (std::vector<std::int64_t>{10, 0}));
  EXPECT_EQ(r.end_nanos, (std::vector<std::int64_t>{20, 10}));
  EXPECT_EQ(r.count, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(r.sum, (std::vector<double>{0.0, 4.0}));
  EXPECT_EQ(r.present, (std::vector<std::uint8_t>{0, 15}));
}

// ---- Canonical columns and shared backings

std::vector<TemporalSample> all_samples(const TemporalStore& s) {
  std::vector<TemporalSample> out;
  for (const auto& [key, col] : s.columns())
    for (auto& x : col->samples()) out.push_back(std::move(x));
  return out;
}

class TemporalSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = declared(TemporalType::Integer);
    ASSERT_TRUE(store.declare({EntityKind::Relationship, 2, kProp, TemporalType::String, INT64_MAX}, 0));
    for (int i = 0; i < 5000; ++i) {
      add(store, std::uint64_t(i % 7), i, 0, i % 11 ? I(i) : ScalarValue::null());
      if (i % 3 == 0) add(store, std::uint64_t(i % 2), -i, 1, ScalarValue::string("x"), 2, 1);
    }
  }
  std::vector<TemporalCanonicalColumn> published() {
    auto cols = store.canonical_columns();
    EXPECT_TRUE(cols.has_value());
    std::vector<TemporalCanonicalColumn> out;
    for (const auto& c : *cols) out.push_back(*publish_host_shared(c));
    return out;
  }
  TemporalStore store;
};

TEST_F(TemporalSharedTest, CanonicalColumnsShareTheRowVectors) {
  auto cols = store.canonical_columns();
  ASSERT_TRUE(cols.has_value());
  ASSERT_EQ(cols->size(), 2u);
  const auto& c = (*cols)[1];
  EXPECT_TRUE(c.relationship);
  EXPECT_EQ(c.target, 2u);
  EXPECT_EQ(c.value_type, TemporalType::String);
  const TemporalColumn& col = *store.columns().at({1, 2, kProp.value});
  EXPECT_TRUE(c.entity_ids.same(col.entity_ids()));
  EXPECT_TRUE(c.event_time_nanos.same(col.event_time_nanos()));

  TemporalStore orphan = store;
  orphan.declarations_mut().erase({1, 2, kProp.value});
  EXPECT_EQ(test_support::error_of(orphan.canonical_columns()).message(), "temporal column has no declaration");
  EXPECT_EQ(orphan.optimizer_statistics().size(), 1u);
}

TEST_F(TemporalSharedTest, RebindKeepsValuesAndOlderCopies) {
  const TemporalStore before = store;
  const auto image_before = *store.device_image();
  ASSERT_TRUE(store.rebind_shared(published()).has_value());

  // Same samples, reads and image; the rows now live in shared memory.
  EXPECT_EQ(all_samples(store), all_samples(before));
  for (std::uint64_t e = 0; e < 7; ++e) {
    EXPECT_EQ(store.current(0, 7, e, kProp), before.current(0, 7, e, kProp));
    EXPECT_EQ(store.at_time(0, 7, e, kProp, 2500, 0), before.at_time(0, 7, e, kProp, 2500, 0));
    EXPECT_EQ(*store.history(0, 7, e, kProp, 100, 4000, 9), *before.history(0, 7, e, kProp, 100, 4000, 9));
  }
  const auto image_after = *store.device_image();
  EXPECT_EQ(image_after.columns[0].entity_ids, image_before.columns[0].entity_ids);
  EXPECT_EQ(image_after.columns[0].current_rows, image_before.columns[0].current_rows);
  const TemporalColumn& col = *store.columns().begin()->second;
  EXPECT_TRUE(col.entity_ids().directory()->page(0)->is_shared());
  EXPECT_FALSE(before.columns().begin()->second->entity_ids().directory()->page(0)->is_shared());

  // Appending after the rebind copies out only the last page; the older copy
  // sees none of it.
  add(store, 3, 9999, 0, I(-1));
  EXPECT_TRUE(col.entity_ids().directory()->page(0)->is_shared());
  EXPECT_EQ(store.current(0, 7, 3, kProp)->value.as_integer(), -1);
  EXPECT_EQ(before.current(0, 7, 3, kProp)->event_time_nanos, 4994);
  EXPECT_EQ(before.columns().begin()->second->rows(), 5000u);
}

TEST_F(TemporalSharedTest, RebindRefusals) {
  auto expect = [&](std::vector<TemporalCanonicalColumn> backings, const char* message) {
    TemporalStore copy = store;
    auto r = copy.rebind_shared(std::move(backings));
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  };
  auto one_short = published();
  one_short.pop_back();
  expect(one_short, "shared temporal backing set is incomplete");
  auto retyped = published();
  retyped[0].value_type = TemporalType::Float;
  expect(retyped, "shared temporal column lengths differ");
  auto uneven = published();
  uneven[0].sequence_indexes.push(1);
  expect(uneven, "shared temporal column lengths differ");
  auto longer = published();
  ASSERT_TRUE(longer[0].append_samples(std::vector<TemporalSample>{{1, kProp, 1, 0, I(1)}}).has_value());
  expect(longer, "shared temporal row count differs from canonical publication");
  auto twice = published();
  twice[1] = twice[0];
  expect(twice, "shared temporal backing set is incomplete");

  // A refusal at a later backing re-points none of the earlier columns.
  auto late = published();
  late[1].sequence_indexes.push(1);
  TemporalStore copy = store;
  ASSERT_FALSE(copy.rebind_shared(std::move(late)).has_value());
  EXPECT_TRUE(copy.columns().begin()->second->entity_ids().same(store.columns().begin()->second->entity_ids()));
  TemporalStore empty;
  EXPECT_TRUE(empty.rebind_shared({}).has_value());
  EXPECT_TRUE(empty.canonical_columns()->empty());
}

TEST(TemporalCanonicalColumn, AppendSamplesChecksEveryPropertyFirst) {
  TemporalStore s = declared(TemporalType::Integer);
  auto cols = *s.canonical_columns();
  auto& c = cols[0];
  std::vector<TemporalSample> mixed{{1, kProp, 1, 0, I(1)}, {1, PropertyId(4), 2, 0, I(2)}};
  EXPECT_EQ(test_support::error_of(c.append_samples(mixed)).message(), "temporal append targets another property");
  EXPECT_EQ(c.entity_ids.len(), 0u);
  EXPECT_EQ(c.values.rows(), 0u);
  std::vector<TemporalSample> good{{1, kProp, 1, 0, I(1)}, {2, kProp, 2, 5, ScalarValue::null()}};
  ASSERT_TRUE(c.append_samples(good).has_value());
  EXPECT_EQ(c.event_time_nanos.to_vec(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(c.values.get(0, kProp)->as_integer(), 1);
  EXPECT_FALSE(c.values.get(1, kProp).has_value());
  EXPECT_EQ(s.columns().begin()->second->rows(), 0u);  // the store is untouched
}

// ---- Copy-on-write isolation of store copies

TEST(TemporalStoreCopies, ChangesCopyOnlyWhatTheyTouch) {
  TemporalStore s = declared(TemporalType::Integer);
  TemporalRollupDefinition def;
  def.name = "r";
  def.target = 7;
  def.property = kProp;
  def.window.kind = FixedWindow{100, 100};
  def.aggregates = AggregateSet{AggregateSet::kSum};
  ASSERT_TRUE(s.create_rollup(def).has_value());
  for (int i = 0; i < 5000; ++i) add(s, std::uint64_t(i % 10), i, 0, I(i));
  const TemporalStore old = s;
  add(s, 3, 20'000, 0, I(7));
  add(s, 11, 5, 0, I(8));

  const TemporalColumn& now = *s.columns().begin()->second;
  const TemporalColumn& then = *old.columns().begin()->second;
  EXPECT_EQ(then.rows(), 5000u);
  EXPECT_EQ(now.rows(), 5002u);
  EXPECT_FALSE(old.current(0, 7, 11, kProp).has_value());
  EXPECT_EQ(old.current(0, 7, 3, kProp)->event_time_nanos, 4993);
  EXPECT_EQ(s.current(0, 7, 3, kProp)->event_time_nanos, 20'000);
  EXPECT_EQ(old.history(0, 7, 3, kProp, 0, INT64_MAX, UINT64_MAX)->size(), 500u);
  // Every page is shared: the appends went in place into the last one,
  // past the older copy's rows.
  const auto* a = now.entity_ids().directory();
  const auto* b = then.entity_ids().directory();
  EXPECT_EQ(a->page(0), b->page(0));
  EXPECT_EQ(a->page(2), b->page(2));
  EXPECT_EQ(then.entity_ids().len(), 5000u);
  // The rollup of the older copy keeps its buckets.
  EXPECT_EQ(old.rollups().at("r")->merged_buckets().size(), 50u * 10);
  EXPECT_EQ(s.rollups().at("r")->merged_buckets().size(), 50u * 10 + 2);
  EXPECT_EQ(old.rollups().at("r")->find({11, 0}), nullptr);
  EXPECT_EQ(*s.rollups().at("r")->find({11, 0})->sum, 8.0);
  EXPECT_EQ(s.declarations().size(), old.declarations().size());
}

}  // namespace
}  // namespace qv::graph::temporal_device_test
