#include "types/value.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "types/document.h"

namespace qv::types::value_tests {

namespace {

ScalarValue f64_bits(std::uint64_t bits) { return ScalarValue::float_(std::bit_cast<double>(bits)); }

DocumentList list_of(std::initializer_list<std::int64_t> xs) {
  std::vector<DocumentItem> items;
  for (auto x : xs) items.emplace_back(ScalarValue::integer(x));
  return DocumentList::new_(std::move(items)).value();
}

}  // namespace

TEST(ScalarValue, IsCompactAndKindsHaveFixedNumbers) {
  EXPECT_EQ(sizeof(ScalarValue), 32u);
  EXPECT_EQ(static_cast<int>(ValueKind::Null), 0);
  EXPECT_EQ(static_cast<int>(ValueKind::Duration), 11);
  EXPECT_EQ(static_cast<int>(ValueKind::Map), 13);
  EXPECT_EQ(value_kind_name(ValueKind::ZonedDateTime), "zoned_date_time");
  EXPECT_EQ(value_kind_name(ValueKind::LocalTime), "local_time");
}

TEST(ScalarValue, PayloadsReadBackAtFullWidth) {
  auto zt = ScalarValue::zoned_time({-86'399'999'999'999, -86'399});
  EXPECT_EQ(zt.as_zoned_time(), (ZonedTime{-86'399'999'999'999, -86'399}));
  auto ldt = ScalarValue::local_date_time({std::numeric_limits<std::int64_t>::min(), 0xFFFFFFFFu});
  EXPECT_EQ(ldt.as_local_date_time().nanos, 0xFFFFFFFFu);
  EXPECT_EQ(ldt.as_local_date_time().seconds, std::numeric_limits<std::int64_t>::min());
  auto dur = ScalarValue::duration({1, -2, 3, std::numeric_limits<std::int32_t>::min()});
  EXPECT_EQ(dur.as_duration(), (Duration{1, -2, 3, std::numeric_limits<std::int32_t>::min()}));
  auto zdt = ScalarValue::zoned_date_time({-1, 1'999'999'999, SharedText::copy_of("Europe/Paris")});
  EXPECT_EQ(zdt.as_zoned_date_time().seconds, -1);
  EXPECT_EQ(zdt.as_zoned_date_time().nanos, 1'999'999'999u);
  EXPECT_EQ(zdt.zone_name().view(), "Europe/Paris");
  EXPECT_EQ(ScalarValue::boolean(true).as_boolean(), true);
  EXPECT_EQ(ScalarValue::date(-5).as_date(), -5);
  EXPECT_EQ(ScalarValue::local_time(7).as_local_time(), 7);
  EXPECT_EQ(ScalarValue::string("héllo").as_string().view(), "héllo");
}

TEST(ScalarValue, ReadingAnotherKindPanics) {
  EXPECT_THROW(ScalarValue::integer(1).as_float(), Panic);
  EXPECT_THROW(ScalarValue::date(1).as_integer(), Panic);
  EXPECT_THROW(ScalarValue().as_string(), Panic);
}

TEST(ScalarValue, CopySharesBuffersAndSurvivesTheSource) {
  auto* original = new ScalarValue(ScalarValue::string("some text"));
  const SharedText& text = original->as_string();
  EXPECT_EQ(text.use_count(), 1u);
  ScalarValue copy = *original;
  EXPECT_TRUE(copy.as_string().same(original->as_string()));
  EXPECT_EQ(copy.as_string().use_count(), 2u);
  delete original;
  EXPECT_EQ(copy.as_string().view(), "some text");
  EXPECT_EQ(copy.as_string().use_count(), 1u);

  auto zdt = ScalarValue::zoned_date_time({0, 0, SharedText::copy_of("UTC")});
  ScalarValue zcopy = zdt;
  EXPECT_TRUE(zcopy.zone_name().same(zdt.zone_name()));
  EXPECT_EQ(zdt.zone_name().use_count(), 2u);

  ScalarValue moved = std::move(zcopy);
  EXPECT_TRUE(zcopy.is_null());
  EXPECT_EQ(zdt.zone_name().use_count(), 2u);
  moved = ScalarValue::integer(3);  // releases the zone reference
  EXPECT_EQ(zdt.zone_name().use_count(), 1u);

  ScalarValue self = ScalarValue::string("x");
  self = *&self;
  EXPECT_EQ(self.as_string().view(), "x");
}

TEST(ScalarValue, FloatKeepsItsBitsThroughCopies) {
  for (std::uint64_t bits : {0x8000000000000000ULL, 0x7ff8000000000001ULL, 0xfff8000000000000ULL}) {
    ScalarValue v = f64_bits(bits);
    ScalarValue c = v;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(c.as_float()), bits);
  }
}

TEST(ScalarValue, EqualityOfStoredValues) {
  const SharedText utc = SharedText::copy_of("UTC");
  struct Case {
    const char* what;
    ScalarValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {"null", ScalarValue(), ScalarValue::null(), true},
      {"integer vs float", ScalarValue::integer(1), ScalarValue::float_(1.0), false},
      {"date vs integer", ScalarValue::date(0), ScalarValue::integer(0), false},
      {"nan patterns", f64_bits(0x7ff8000000000000ULL), f64_bits(0xfff8000000000000ULL), true},
      {"nan vs number", f64_bits(0x7ff8000000000000ULL), ScalarValue::float_(1.0), false},
      {"number vs nan", ScalarValue::float_(1.0), f64_bits(0x7ff8000000000000ULL), false},
      {"zeros", ScalarValue::float_(0.0), ScalarValue::float_(-0.0), true},
      {"strings", ScalarValue::string("abc"), ScalarValue::string("abc"), true},
      {"string prefix", ScalarValue::string("ab"), ScalarValue::string("abc"), false},
      {"string vs bytes", ScalarValue::string("ab"), ScalarValue::bytes(SharedBytes::copy_of("ab")), false},
      {"empty strings", ScalarValue::string(""), ScalarValue::string(SharedText()), true},
      {"zones differ", ScalarValue::zoned_date_time({5, 1, utc}),
       ScalarValue::zoned_date_time({5, 1, SharedText::copy_of("Z")}), false},
      {"zones equal by text", ScalarValue::zoned_date_time({5, 1, utc}),
       ScalarValue::zoned_date_time({5, 1, SharedText::copy_of("UTC")}), true},
      {"zoned nanos", ScalarValue::zoned_date_time({5, 1, utc}), ScalarValue::zoned_date_time({5, 2, utc}), false},
      {"month vs 30 days", ScalarValue::duration({1, 0, 0, 0}), ScalarValue::duration({0, 30, 0, 0}), false},
      {"duration nanos", ScalarValue::duration({0, 0, 0, -1}), ScalarValue::duration({0, 0, 0, -1}), true},
      {"zoned time offset", ScalarValue::zoned_time({1, 3600}), ScalarValue::zoned_time({1, -3600}), false},
      {"local date time", ScalarValue::local_date_time({1, 2}), ScalarValue::local_date_time({1, 2}), true},
      {"lists built apart", ScalarValue::list(list_of({1, 2})), ScalarValue::list(list_of({1, 2})), true},
      {"lists differ", ScalarValue::list(list_of({1, 2})), ScalarValue::list(list_of({2, 1})), false},
      {"empty list vs empty map", ScalarValue::list(list_of({})),
       ScalarValue::map(DocumentMap::new_(DocumentItemMap()).value()), false},
      {"booleans", ScalarValue::boolean(true), ScalarValue::boolean(false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
    EXPECT_TRUE(c.a == c.a) << c.what;  // reflexive, NaN included
  }
}

TEST(ScalarValue, MapsFromEntriesInAnyOrderAreEqual) {
  DocumentItemMap m1, m2;
  m1.insert("b", DocumentItem(ScalarValue::integer(2)));
  m1.insert("a", DocumentItem(ScalarValue::integer(1)));
  m2.insert("a", DocumentItem(ScalarValue::integer(1)));
  m2.insert("b", DocumentItem(ScalarValue::integer(2)));
  EXPECT_EQ(ScalarValue::map(DocumentMap::new_(std::move(m1)).value()),
            ScalarValue::map(DocumentMap::new_(std::move(m2)).value()));
}

}  // namespace qv::types::value_tests
