#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/semantic/field_rules.h"
#include "graph/semantic/property_text.h"
#include "types/document.h"

namespace qv::graph::semantic_text_tests {

using types::DocumentItem;
using types::DocumentItemMap;
using types::ErrorCode;
using types::PropertyId;
using types::ScalarValue;

namespace {

class MapNames final : public PropertyNameSource {
 public:
  std::map<std::uint64_t, std::string> names;
  std::optional<std::string_view> property_name(PropertyId id) const override {
    auto it = names.find(id.value);
    if (it == names.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

// Renders `props` (name → value) with ids in the given order.
std::string lines_of(const std::vector<std::pair<std::string, ScalarValue>>& props) {
  MapNames names;
  std::vector<SemanticPropertyMap::Entry> pairs;
  for (std::size_t i = 0; i < props.size(); ++i) {
    names.names[i + 1] = props[i].first;
    pairs.emplace_back(PropertyId(i + 1), props[i].second);
  }
  std::string text;
  auto r = append_property_lines(names, text, SemanticPropertyMap::from_pairs(std::move(pairs)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return text;
}

std::string one_value(const ScalarValue& v) {
  std::string out;
  if (!append_scalar_text(out, v)) return "<none>";
  return out;
}

ScalarValue str(std::string_view s) { return ScalarValue::string(s); }

ScalarValue list_of(std::vector<ScalarValue> values) {
  std::vector<DocumentItem> items;
  for (auto& v : values) items.emplace_back(std::move(v));
  return ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
}

}  // namespace

TEST(SemanticFieldRules, ReadableNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first_name", "first name"},
      {"firstName", "first Name"},
      {"WORKS_AT", "WORKS AT"},
      {"HTTPServer", "HTTPServer"},
      {"item2Name", "item2Name"},
      {"__x", "  x"},
      {"a-b.c_d", "a b c d"},
      {"", ""},
      {"caféBar", "café Bar"},      // a non-ASCII lowercase letter before a capital
      {"naïveÉtat", "naïve État"},  // a non-ASCII capital after a lowercase letter
      {"a--b", "a  b"},             // runs of separators are not collapsed
      {"ab\xff"
       "Cd",
       "ab\xff"
       "Cd"},  // an ill-formed byte is kept and breaks the case run
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(readable_name(name), want) << name;
}

TEST(SemanticFieldRules, IdentityAndMeaningfulFields) {
  struct Case {
    std::string name;
    bool identity;
    bool meaningful;
  };
  const std::vector<Case> cases = {
      {"name", true, true},
      {"Title", true, true},
      {"FirstName", true, true},
      {"first_name", true, true},
      {"FIRST-NAME", true, true},
      {"displayName", true, true},
      {"full name", true, true},
      {"fullname", false, true},
      {"name_en", false, true},
      {"first__name", false, true},  // two spaces are not "first name"
      {"email", false, true},
      {"age", false, true},
      {"description", false, true},
      {"", false, true},
      {"_id", false, false},
      {"_note", false, false},
      {"userId", false, false},
      {"user_id", false, false},
      {"apiKey", false, false},
      {"api_key", false, false},
      {"APIKey", false, false},
      {"createdAt", false, false},
      {"updatedAt", false, false},
      {"checksum", false, false},
      {"layer", false, false},
      {"Source", false, false},
      {"provenance", false, false},
      {"source_text", false, true},
      {"public.key", false, false},
      {"embedding_model", false, false},
      {"authorization", false, false},
      {"idea", false, true},
      {"Identity", false, true},
      {"rank", false, false},
      {"ranking", false, true},
      {"file name", false, true},
      {"filename", false, false},
      {"name\u3000id", false, false},  // an ideographic space separates words too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_field(c.name), c.identity) << c.name;
    EXPECT_EQ(meaningful_field(c.name), c.meaningful) << c.name;
  }
}

TEST(SemanticFieldRules, MeaningfulStrings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {" \t\n\u00a0", false},
      {"abc", true},
      {"https://example.com/a", false},
      {"http://x.io", false},
      {"file:///etc/hosts", false},
      {"HTTPS://EXAMPLE.COM/", true},  // the scheme test is case-sensitive
      {"see https://example.com/a for more", true},
      {"deadbeef", true},
      {"0123456789abcdef0123456", true},                    // 23 hex characters
      {"0123456789abcdef01234567", false},                  // 24 hex characters
      {"123e4567-e89b-12d3-a456-426614174000", false},      // a UUID
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", false},  // a SHA-1 digest
      {"  da39a3ee5e6b4b0d3255bfef95601890afd80709\n", false},
      {"da39a3ee5e6b4b0d 3255bfef95601890afd80709", true},  // a space is no hexadecimal digit
      {"da39a3ee5e6b4b0d3255bfef95601890afd8070g", true},
      {"https:", true},  // shorter than 7 bytes
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(meaningful_string(value), want) << value;
}

TEST(SemanticPropertyText, LinesByNameWithReadableLabels) {
  EXPECT_EQ(lines_of({{"name", str("Nova")}}), "\nname: Nova");
  EXPECT_EQ(lines_of({{"name", str("Nova")}, {"birthYear", ScalarValue::integer(1990)}}),
            "\nbirth Year: 1990\nname: Nova");
  EXPECT_EQ(lines_of({{"bio", str("  padded text \n")}}), "\nbio: padded text");
  EXPECT_EQ(lines_of({{"flag", ScalarValue::boolean(false)}, {"nothing", ScalarValue::null()}}), "\nflag: false");
  EXPECT_EQ(lines_of({{"blob", ScalarValue::bytes(std::vector<std::uint8_t>{1, 2})}}), "");
  // Bytes are compared, not readable names: "Zeta" sorts before "alpha".
  EXPECT_EQ(lines_of({{"alpha", ScalarValue::integer(1)}, {"Zeta", ScalarValue::integer(2)}}), "\nZeta: 2\nalpha: 1");
  // Two ids with one name: only the larger id's value is rendered.
  EXPECT_EQ(lines_of({{"name", str("Old")}, {"name", str("New")}}), "\nname: New");
}

TEST(SemanticPropertyText, UnknownNamesAreDropped) {
  MapNames names;
  names.names[2] = "name";
  std::string text = "Person";
  auto r = append_property_lines(
      names, text, SemanticPropertyMap::from_pairs({{PropertyId(1), str("ghost")}, {PropertyId(2), str("Nova")}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text, "Person\nname: Nova");
}

TEST(SemanticPropertyText, ListsAndMapsUnfold) {
  EXPECT_EQ(lines_of({{"tags", list_of({str("red"), str("  "), str("blue")})}}), "\ntags: red\ntags: blue");
  EXPECT_EQ(lines_of({{"tags", list_of({})}}), "");

  // Nested lists keep the path.
  std::vector<DocumentItem> inner;
  inner.emplace_back(ScalarValue::integer(2));
  inner.emplace_back(ScalarValue::integer(3));
  std::vector<DocumentItem> outer;
  outer.emplace_back(ScalarValue::integer(1));
  outer.emplace_back(std::move(inner));
  EXPECT_EQ(lines_of({{"n", ScalarValue::list(types::DocumentList::new_(std::move(outer)).value())}}),
            "\nn: 1\nn: 2\nn: 3");

  DocumentItemMap address;
  address.insert("_internal", DocumentItem(ScalarValue::integer(1)));
  address.insert("city", DocumentItem(str("Lyon")));
  address.insert("zipCode", DocumentItem(ScalarValue::integer(69001)));
  address.insert("geo_hash", DocumentItem(str("u05kq")));
  EXPECT_EQ(lines_of({{"address", ScalarValue::map(types::DocumentMap::new_(std::move(address)).value())}}),
            "\naddress.city: Lyon\naddress.zip Code: 69001");

  DocumentItemMap entry;
  entry.insert("title", DocumentItem(str("X")));
  std::vector<DocumentItem> items;
  items.emplace_back(std::move(entry));
  EXPECT_EQ(lines_of({{"items", ScalarValue::list(types::DocumentList::new_(std::move(items)).value())}}),
            "\nitems.title: X");

  // A key that is not meaningful drops everything under it.
  DocumentItemMap hidden_inner;
  hidden_inner.insert("name", DocumentItem(str("secret name")));
  DocumentItemMap hidden;
  hidden.insert("metadata", DocumentItem(std::move(hidden_inner)));
  EXPECT_EQ(lines_of({{"info", ScalarValue::map(types::DocumentMap::new_(std::move(hidden)).value())}}), "");
  EXPECT_EQ(lines_of({{"info", ScalarValue::map(types::DocumentMap::new_(DocumentItemMap()).value())}}), "");
}

TEST(SemanticPropertyText, DeepNestingNeedsNoRecursion) {
  DocumentItem item(str("deep"));
  for (int i = 0; i < 100000; ++i) {
    std::vector<DocumentItem> wrap;
    wrap.emplace_back(std::move(item));
    item = DocumentItem(std::move(wrap));
  }
  std::vector<DocumentItem> root = std::move(item.list());
  auto list = types::DocumentList::new_(std::move(root));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(lines_of({{"x", ScalarValue::list(*list)}}), "\nx: deep");
}

TEST(SemanticPropertyText, UndecodableDocumentsFail) {
  // A list value whose bytes hold a map document.
  auto map_doc = types::DocumentMap::new_(DocumentItemMap()).value();
  MapNames names;
  names.names[1] = "a";
  names.names[2] = "tags";
  std::string text;
  auto r = append_property_lines(
      names, text,
      SemanticPropertyMap::from_pairs(
          {{PropertyId(1), ScalarValue::integer(5)},
           {PropertyId(2), ScalarValue::list(types::DocumentList::from_trusted(map_doc.bytes()))}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message(), "list document has a non-list root");
  EXPECT_EQ(text, "\na: 5");  // lines before the failure stay for the caller to discard

  auto list_doc = types::DocumentList::new_({}).value();
  std::string text2;
  auto r2 = append_property_lines(
      names, text2,
      SemanticPropertyMap::from_pairs(
          {{PropertyId(2), ScalarValue::map(types::DocumentMap::from_trusted(list_doc.bytes()))}}));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r2.error().message(), "map document has a non-map root");

  const std::uint8_t junk[] = {0xff, 0x00, 0x01};
  std::string text3;
  auto r3 = append_property_lines(
      names, text3,
      SemanticPropertyMap::from_pairs({{PropertyId(2), ScalarValue::list(types::DocumentList::from_trusted(
                                                           types::SharedBytes::copy_of(junk, sizeof(junk))))}}));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().code(), ErrorCode::CorruptStorage);
}

TEST(SemanticPropertyText, NumbersAndDurations) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<ScalarValue, std::string>> cases = {
      {ScalarValue::integer(-42), "-42"},
      {ScalarValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {ScalarValue::float_(1.0), "1"},
      {ScalarValue::float_(0.1), "0.1"},
      {ScalarValue::float_(-2.5), "-2.5"},
      {ScalarValue::float_(-0.0), "-0"},
      {ScalarValue::float_(1e21), "1000000000000000000000"},
      {ScalarValue::float_(1.5e-7), "0.00000015"},
      {ScalarValue::float_(std::nan("")), "<none>"},
      {ScalarValue::float_(inf), "<none>"},
      {ScalarValue::float_(-inf), "<none>"},
      {ScalarValue::duration({1, 2, 3, 4}), "1 months, 2 days, 3 seconds, 4 nanoseconds"},
      {ScalarValue::duration({-1, 0, 0, -5}), "-1 months, 0 days, 0 seconds, -5 nanoseconds"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(one_value(v), want) << want;
  EXPECT_EQ(one_value(ScalarValue::float_(5e-324)).size(), 326u);  // the smallest subnormal in full
}

TEST(SemanticPropertyText, Temporals) {
  using types::ZonedDateTime;
  auto zdt = [](std::int64_t s, std::uint32_t n, std::string_view zone) {
    return ScalarValue::zoned_date_time(ZonedDateTime{s, n, types::SharedText::copy_of(zone)});
  };
  const std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<ScalarValue, std::string>> cases = {
      {ScalarValue::date(0), "1970-01-01"},
      {ScalarValue::date(-1), "1969-12-31"},
      {ScalarValue::date(-719528), "0000-01-01"},
      {ScalarValue::date(2932896), "9999-12-31"},
      {ScalarValue::date(2932897), "+10000-01-01"},
      {ScalarValue::date(-719529), "-0001-12-31"},
      {ScalarValue::date(max64), "9223372036854775807 days relative to 1970-01-01"},
      {ScalarValue::date(-max64), "-9223372036854775807 days relative to 1970-01-01"},
      {ScalarValue::local_time(3'600'000'000'000), "01:00:00"},
      {ScalarValue::local_time(1'500'000'000), "00:00:01.500"},
      {ScalarValue::local_time(1'000), "00:00:00.000001"},
      {ScalarValue::local_time(1), "00:00:00.000000001"},
      {ScalarValue::local_time(86'399'999'999'999), "23:59:59.999999999"},
      {ScalarValue::local_time(86'400'000'000'000), "86400000000000 nanoseconds after midnight"},
      {ScalarValue::local_time(-1), "-1 nanoseconds after midnight"},
      {ScalarValue::zoned_time({0, 19'800}), "00:00:00+05:30"},
      {ScalarValue::zoned_time({0, 0}), "00:00:00+00:00"},
      {ScalarValue::zoned_time({0, -3'661}), "00:00:00-01:01:01"},
      {ScalarValue::zoned_time({0, 90'000}), "00:00:00 UTC offset 90000 seconds"},
      {ScalarValue::zoned_time({-5, 3'600}), "-5 nanoseconds after midnight+01:00"},
      {ScalarValue::local_date_time({0, 0}), "1970-01-01 00:00:00"},
      {ScalarValue::local_date_time({59, 1'500'000'000}), "1970-01-01 00:00:60.500"},
      {ScalarValue::local_date_time({58, 1'500'000'000}),
       "58 seconds and 1500000000 nanoseconds relative to 1970-01-01"},
      {ScalarValue::local_date_time({0, 2'000'000'000}), "0 seconds and 2000000000 nanoseconds relative to 1970-01-01"},
      {ScalarValue::local_date_time({-1, 250'000}), "1969-12-31 23:59:59.000250"},
      {ScalarValue::local_date_time({max64, 0}),
       "9223372036854775807 seconds and 0 nanoseconds relative to 1970-01-01"},
      {zdt(0, 0, "Europe/Berlin"), "1970-01-01T01:00:00+01:00 [Europe/Berlin]"},
      {zdt(1'720'000'000, 0, "Europe/Berlin"), "2024-07-03T11:46:40+02:00 [Europe/Berlin]"},
      {zdt(0, 0, "UTC"), "1970-01-01T00:00:00+00:00 [UTC]"},
      {zdt(0, 0, "+02:00"), "1970-01-01T02:00:00+02:00"},
      {zdt(0, 0, "-0530 local"), "1969-12-31T18:30:00-05:30"},
      {zdt(0, 0,
           "\xE2\x88\x92"
           "01 : 00"),
       "1969-12-31T23:00:00-01:00"},
      {zdt(0, 0, "+24:00"), "1970-01-01T00:00:00+00:00 [+24:00]"},
      {zdt(0, 0, "+02:60"), "1970-01-01T00:00:00+00:00 [+02:60]"},
      {zdt(0, 0, "Mars/Olympus"), "1970-01-01T00:00:00+00:00 [Mars/Olympus]"},
      {zdt(0, 0, "europe/berlin"), "1970-01-01T00:00:00+00:00 [europe/berlin]"},
      {zdt(0, 2'000'000'000, "UTC"), "0 seconds and 2000000000 nanoseconds since 1970-01-01 UTC [UTC]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(one_value(v), want) << want;
}

TEST(SemanticPropertyMapTest, FromPairsAndSet) {
  auto m = SemanticPropertyMap::from_pairs({{PropertyId(5), ScalarValue::integer(1)},
                                            {PropertyId(2), ScalarValue::integer(2)},
                                            {PropertyId(5), ScalarValue::integer(3)}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, PropertyId(2));
  EXPECT_EQ(*m.find(PropertyId(5)), ScalarValue::integer(3));
  m.set(PropertyId(3), ScalarValue::integer(9));
  m.set(PropertyId(2), ScalarValue::null());
  EXPECT_EQ(m.entries()[1].first, PropertyId(3));
  EXPECT_TRUE(m.find(PropertyId(2))->is_null());
  EXPECT_EQ(m.find(PropertyId(4)), nullptr);
}

}  // namespace qv::graph::semantic_text_tests
