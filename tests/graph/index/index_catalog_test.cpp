#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "graph/index/catalog.h"
#include "graph/index/runtime_index.h"
#include "graph/index_fake_graph.h"
#include "support/index_catalog_access.h"
#include "support/result_check.h"
#include "types/document.h"

namespace qv::graph {
namespace index_catalog_tests {

using namespace index_testing;
using types::ErrorCode;

constexpr LabelId kPerson{1};
constexpr LabelId kCity{9};
constexpr PropertyId kAge{2};
constexpr PropertyId kName{3};
constexpr PropertyId kEmail{4};

ScalarValue I(std::int64_t v) { return ScalarValue::integer(v); }
ScalarValue F(double v) { return ScalarValue::float_(v); }
ScalarValue S(std::string_view v) { return ScalarValue::string(v); }

// Cypher equality of two stored values: numbers by value (NaN equals nothing).
bool cypher_equal(const ScalarValue& a, const ScalarValue& b) {
  auto num = [](const ScalarValue& v, long double& out) {
    if (v.kind() == types::ValueKind::Integer) {
      out = static_cast<long double>(v.as_integer());
      return true;
    }
    if (v.kind() == types::ValueKind::Float) {
      out = v.as_float();
      return true;
    }
    return false;
  };
  long double x, y;
  if (num(a, x) && num(b, y)) return x == y;  // NaN compares false
  return a == b;
}

GraphIndexDefinition def(std::string name, GraphIndexKind kind, std::vector<PropertyId> props, bool unique = false,
                         LabelId label = kPerson) {
  return {std::move(name), kind, label, std::move(props), unique};
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.labels = {{kPerson, "Person"}, {kCity, "City"}};
    g.properties = {{kAge, "age"}, {kName, "name"}, {kEmail, "email"}};
    g.add({kPerson}, {{kAge, I(5)}, {kName, S("Ann Lee")}});
    g.add({kPerson}, {{kAge, F(5.0)}, {kName, S("Bob")}});
    g.add({kPerson}, {{kAge, I(7)}});
    g.add({kPerson}, {{kAge, S("7")}});
    g.add({kPerson}, {{kName, S("ann")}});
    g.add({kPerson}, {{kAge, F(10.5)}});
    g.add({kPerson}, {{kAge, F(std::nan(""))}});
    g.add({kCity}, {{kAge, I(5)}});
    g.add({kPerson}, {{kAge, F(-0.0)}});
    g.add({kPerson}, {{kAge, I(0)}});
    const auto gone = g.add({kPerson}, {{kAge, I(5)}});
    g.nodes[gone].deleted = true;
  }

  std::vector<std::uint32_t> scan(PropertyId p, const ScalarValue& v) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t r = 0; r < g.nodes.size(); ++r) {
      const FakeNode& n = g.nodes[r];
      if (n.deleted || std::find(n.labels.begin(), n.labels.end(), kPerson) == n.labels.end()) continue;
      auto it = n.props.find(p);
      if (it != n.props.end() && cypher_equal(it->second, v)) out.push_back(r);
    }
    return out;
  }

  // A node write through the hooks, the way the database applies one.
  types::Result<void> set_prop(std::uint32_t row, PropertyId p, ScalarValue v) {
    QV_CHECK(c.before_graph_apply(g, NodeWriteKind::Change, g.nodes[row].id));
    if (v.is_null()) {
      g.nodes[row].props.erase(p);
    } else {
      g.nodes[row].props[p] = std::move(v);
    }
    return c.after_graph_apply(g, NodeWriteKind::Change, g.nodes[row].id);
  }
  types::Result<std::uint32_t> insert(std::vector<LabelId> ls, std::map<PropertyId, ScalarValue> props) {
    const std::uint32_t row = g.add(std::move(ls), std::move(props));
    QV_CHECK(c.before_graph_apply(g, NodeWriteKind::Insert, g.nodes[row].id));
    QV_CHECK(c.after_graph_apply(g, NodeWriteKind::Insert, g.nodes[row].id));
    return row;
  }
  types::Result<void> remove(std::uint32_t row) {
    QV_CHECK(c.before_graph_apply(g, NodeWriteKind::Delete, g.nodes[row].id));
    g.nodes[row].deleted = true;
    return c.after_graph_apply(g, NodeWriteKind::Delete, g.nodes[row].id);
  }

  void expect_lookups_match_scan(const std::string& context) {
    const ScalarValue probes[] = {I(5), F(5.0), I(7), F(7.0), S("7"), F(std::nan("")), F(10.5), I(0), F(-0.0), I(99)};
    for (const ScalarValue& v : probes) {
      auto rows = c.equality_candidates(kPerson, {{kAge, v}});
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_TRUE(rows->has_value());
      EXPECT_EQ(**rows, scan(kAge, v)) << context << " probe kind " << static_cast<int>(v.kind());
      auto est = c.equality_candidate_estimate(kPerson, {{kAge, v}});
      ASSERT_TRUE(est && est->has_value());
      EXPECT_EQ((*est)->second, scan(kAge, v).size()) << context;
    }
  }

  std::vector<std::uint32_t> range_rows(const std::string& index, const RangeBound& lo, const RangeBound& hi) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t r : c.entry(index)->runtime->scalar().between(lo, hi)) out.push_back(r);
    return out;
  }
  // The Person rows whose age is a number inside the bounds (NaN is inside none).
  std::vector<std::uint32_t> numeric_scan(double lo, bool lo_incl, double hi, bool hi_incl) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t r = 0; r < g.nodes.size(); ++r) {
      const FakeNode& n = g.nodes[r];
      if (n.deleted || n.labels[0] != kPerson || !n.props.contains(kAge)) continue;
      const ScalarValue& v = n.props.at(kAge);
      double x;
      if (v.kind() == types::ValueKind::Integer) {
        x = static_cast<double>(v.as_integer());
      } else if (v.kind() == types::ValueKind::Float) {
        x = v.as_float();
      } else {
        continue;
      }
      if ((lo_incl ? x >= lo : x > lo) && (hi_incl ? x <= hi : x < hi)) out.push_back(r);
    }
    return out;
  }

  FakeGraph g;
  IndexCatalog c;
};

TEST_F(CatalogTest, LookupsEqualAScanAcrossIntegerAndFloat) {
  for (GraphIndexKind kind : {GraphIndexKind::Equality, GraphIndexKind::Range}) {
    c = IndexCatalog();
    ASSERT_TRUE(c.create_with_vector_population(g, def("age_idx", kind, {kAge}), false));
    EXPECT_EQ(c.entry("age_idx")->state, DerivedIndexState::Online);
    expect_lookups_match_scan("built");
  }
  // Maintenance: changes, inserts and deletes go through the delta log.
  ASSERT_TRUE(set_prop(2, kAge, F(5.0)));
  ASSERT_TRUE(set_prop(0, kAge, ScalarValue::null()));
  ASSERT_TRUE(insert({kPerson}, {{kAge, I(7)}}));
  ASSERT_TRUE(remove(1));
  ASSERT_TRUE(set_prop(4, kAge, I(0)));
  expect_lookups_match_scan("maintained");
  // A NULL binding matches nothing; a missing binding makes no index apply.
  auto none = c.equality_candidates(kPerson, {{kAge, ScalarValue::null()}});
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE((*none)->empty());
  auto unbound = c.equality_candidates(kPerson, {{kName, S("x")}});
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(unbound->has_value());
}

TEST_F(CatalogTest, RangeCoversBothNumericKindsAndNothingElse) {
  ASSERT_TRUE(c.create_with_vector_population(g, def("age_range", GraphIndexKind::Range, {kAge}), false));
  ASSERT_TRUE(insert({kPerson}, {{kAge, F(3.25)}}));          // only in the log
  ASSERT_TRUE(insert({kPerson}, {{kAge, F(std::nan(""))}}));  // only in the log: above no bound
  auto rows = [&](RangeBound lo, RangeBound hi) { return range_rows("age_range", lo, hi); };
  auto scan_range = [&](double lo, bool lo_incl, double hi, bool hi_incl) {
    return numeric_scan(lo, lo_incl, hi, hi_incl);
  };
  const BoundKind in = BoundKind::Inclusive, ex = BoundKind::Exclusive, open = BoundKind::Unbounded;
  EXPECT_EQ(rows({IndexKey::integer(1), in}, {IndexKey::integer(10), in}), scan_range(1, true, 10, true));
  EXPECT_EQ(rows({IndexKey::integer(5), ex}, {IndexKey::float_(10.5), in}), scan_range(5, false, 10.5, true));
  EXPECT_EQ(rows({IndexKey::float_(0.0), in}, {IndexKey::integer(5), ex}), scan_range(0, true, 5, false));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(rows({IndexKey::integer(6), in}, {IndexKey(), open}), scan_range(6, true, inf, true));
  EXPECT_EQ(rows({IndexKey::float_(6.0), in}, {IndexKey(), open}), scan_range(6, true, inf, true));
  // Bounds of different kinds admit nothing; a string range only strings.
  EXPECT_TRUE(rows({IndexKey::integer(1), in}, {IndexKey::string("z"), in}).empty());
  EXPECT_EQ(rows({IndexKey::string("0"), in}, {IndexKey(), open}), (std::vector<std::uint32_t>{3}));
  // A NaN bound admits nothing.
  EXPECT_TRUE(rows({IndexKey::float_(std::nan("")), in}, {IndexKey(), open}).empty());
  // Both unbounded: every row that has a key, the NaNs too.
  EXPECT_EQ(rows({IndexKey(), open}, {IndexKey(), open}).size(), 10u);
}

TEST_F(CatalogTest, NumericRangesNeverAdmitNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const BoundKind in = BoundKind::Inclusive, ex = BoundKind::Exclusive, open = BoundKind::Unbounded;
  struct Case {
    RangeBound lo, hi;
    double scan_lo, scan_hi;
    bool lo_incl, hi_incl;
  };
  const Case cases[] = {
      {{IndexKey::float_(6.0), in}, {IndexKey(), open}, 6, inf, true, true},
      {{IndexKey::integer(6), ex}, {IndexKey(), open}, 6, inf, false, true},
      {{IndexKey(), open}, {IndexKey::integer(10), in}, -inf, 10, true, true},
      {{IndexKey(), open}, {IndexKey::float_(10.5), ex}, -inf, 10.5, true, false},
      {{IndexKey::integer(1), in}, {IndexKey::float_(20.0), in}, 1, 20, true, true},
      {{IndexKey::float_(-inf), in}, {IndexKey::float_(inf), in}, -inf, inf, true, true},
  };
  // First no NaN among the built keys, so the one written later is only in
  // the log, where the range test alone keeps it out; then NaNs in both.
  for (bool built_nan : {false, true}) {
    c = IndexCatalog();
    g.nodes[6].props[kAge] = built_nan ? F(std::nan("")) : F(2.5);
    ASSERT_TRUE(c.create_with_vector_population(g, def("age_range", GraphIndexKind::Range, {kAge}), false));
    auto nan_row = insert({kPerson}, {{kAge, F(std::nan(""))}});
    ASSERT_TRUE(test_support::succeeded(nan_row));
    for (const Case& k : cases) {
      const auto got = range_rows("age_range", k.lo, k.hi);
      EXPECT_EQ(got, numeric_scan(k.scan_lo, k.lo_incl, k.scan_hi, k.hi_incl))
          << "built NaN " << built_nan << ", bounds " << k.scan_lo << " .. " << k.scan_hi;
      EXPECT_EQ(std::count(got.begin(), got.end(), *nan_row), 0);
    }
  }
}

TEST_F(CatalogTest, UniquenessTreatsEqualNumbersAsOneValue) {
  // Rows 0 and 1 hold Integer 5 and Float 5.0: one value.
  auto dup = c.create_with_vector_population(g, def("age_unique", GraphIndexKind::Equality, {kAge}, true), true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), ErrorCode::TransactionConflict);
  EXPECT_EQ(dup.error().message(), "existing data violates the requested uniqueness constraint");
  EXPECT_EQ(c.entry("age_unique"), nullptr);

  g.nodes[0].props[kEmail] = S("a@x");
  g.nodes[1].props[kEmail] = I(3);
  ASSERT_TRUE(c.create_with_vector_population(g, def("email_unique", GraphIndexKind::Equality, {kEmail}, true), true));
  EXPECT_EQ(c.entry("email_unique")->state, DerivedIndexState::Online);
  // The same value on the same node is fine; another node's value is not.
  ASSERT_TRUE(set_prop(0, kEmail, S("a@x")));
  auto clash = set_prop(2, kEmail, S("a@x"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "node property uniqueness constraint was violated");
  auto numeric = insert({kPerson}, {{kEmail, F(3.0)}});
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().code(), ErrorCode::TransactionConflict);
  // After the owner lets the value go, another node may take it.
  ASSERT_TRUE(set_prop(0, kEmail, S("b@x")));
  ASSERT_TRUE(set_prop(5, kEmail, S("a@x")));

  auto drop = c.drop_index("email_unique");
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().message(), "an enforced uniqueness constraint must be removed with DROP CONSTRAINT");
  auto listed = c.constraint_definitions(g);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ConstraintDescription>{{"email_unique", "Person", "email"}}));
}

// A one-property key and a composite one take a node write alike: a
// document value is refused with the same error, a missing or removed value
// files nothing, and a present one files the row.
TEST_F(CatalogTest, OneAndSeveralPropertyKeysTakeWritesAlike) {
  const ScalarValue document = ScalarValue::list(types::DocumentList::new_({}).value());
  struct Case {
    const char* index;
    std::vector<PropertyId> properties;
  };
  for (const Case& k : {Case{"by_email", {kEmail}}, Case{"by_email_name", {kEmail, kName}}}) {
    SCOPED_TRACE(k.index);
    c = IndexCatalog();
    ASSERT_TRUE(c.create_with_vector_population(g, def(k.index, GraphIndexKind::Equality, k.properties), true));
    const auto filed = [&]() { return c.entry(k.index)->runtime->scalar().materialized()->size(); };
    ASSERT_EQ(filed(), 0u);  // no Person row holds an email yet
    auto refused = set_prop(0, kEmail, document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(refused.error().message(), "document properties require an explicitly declared document-path index");
    g.nodes[0].props.erase(kEmail);  // the refused write is not applied
    ASSERT_TRUE(set_prop(0, kEmail, S("a@x")));
    EXPECT_EQ(filed(), 1u);
    ASSERT_TRUE(set_prop(0, kEmail, ScalarValue::null()));
    EXPECT_EQ(filed(), 0u);
    ASSERT_TRUE(insert({kPerson}, {{kName, S("Cy")}}));
    EXPECT_EQ(filed(), 0u);
    ASSERT_TRUE(insert({kPerson}, {{kEmail, S("c@x")}, {kName, S("Cy")}}));
    EXPECT_EQ(filed(), 1u);
    g.nodes.pop_back();
    g.nodes.pop_back();
    g.nodes[0].props.erase(kEmail);
  }
}

TEST_F(CatalogTest, DefinitionChecks) {
  struct Case {
    GraphIndexDefinition d;
    std::string message;
  };
  const Case cases[] = {
      {def("graph_semantic", GraphIndexKind::Equality, {}), "automatic semantic index name is reserved"},
      {def("", GraphIndexKind::Equality, {kAge}), "index name must contain 1..=255 bytes"},
      {def(std::string(256, 'x'), GraphIndexKind::Equality, {kAge}), "index name must contain 1..=255 bytes"},
      {def("x", GraphIndexKind::Equality, {PropertyId(77)}),
       "index definition references unknown or empty schema targets"},
      {def("x", GraphIndexKind::Equality, {kAge}, false, LabelId(77)),
       "index definition references unknown or empty schema targets"},
      {def("x", GraphIndexKind::Text, {kAge, kName}), "text and vector indexes require exactly one property"},
      {def("x", GraphIndexKind::Range, {kAge}, true),
       "a uniqueness constraint requires exactly one equality-indexed property"},
      {def("x", GraphIndexKind::Vector, {kAge}), "vector index requires a project embedding profile"},
  };
  for (const Case& k : cases) {
    auto r = c.create_with_vector_population(g, k.d, false);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().message(), k.message);
  }
  ASSERT_TRUE(c.create_with_vector_population(g, def(std::string(255, 'x'), GraphIndexKind::Equality, {kAge}), false));
  auto again = c.create_with_vector_population(g, def(std::string(255, 'x'), GraphIndexKind::Range, {kAge}), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "index already exists");
  EXPECT_EQ(test_support::error_of(c.drop_index("nope")).message(), "index does not exist");
}

TEST_F(CatalogTest, TextIndexBuildFailureAndMaintenance) {
  ASSERT_TRUE(c.create_with_vector_population(g, def("age_text", GraphIndexKind::Text, {kAge}), false));
  const IndexEntry* failed = c.entry("age_text");
  EXPECT_EQ(failed->state, DerivedIndexState::Failed);
  EXPECT_EQ(failed->diagnostic, "QueryType: text index encountered a non-string value");
  EXPECT_FALSE(failed->runtime);

  ASSERT_TRUE(c.create_with_vector_population(g, def("name_text", GraphIndexKind::Text, {kName}), false));
  const TextIndex* t = &c.entry("name_text")->runtime->text();
  EXPECT_EQ(t->term_cardinality("ann"), 2u);
  ASSERT_TRUE(set_prop(4, kName, I(3)));  // a non-string withdraws the row's terms
  ASSERT_TRUE(set_prop(1, kName, S("Bob ann ANN")));
  t = &c.entry("name_text")->runtime->text();
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r : t->term_rows("ann")) rows.push_back(r);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(t->term_cardinality("bob"), 1u);
  auto stats = c.optimizer_statistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].name, "name_text");
  EXPECT_EQ(stats[0].distinct_keys, 3u);  // ann, bob, lee
  EXPECT_EQ(stats[0].total_postings, 4u);
  EXPECT_EQ(stats[0].max_postings, 2u);
  EXPECT_EQ(stats[0].estimated_bytes, 3u + 3 + 3 + 4 * 4);
}

TEST(TextIndexTest, StatisticsAndLogs) {
  TextIndex t;
  t.upsert(1, "ab c");
  t.upsert(2, "ab");
  t.upsert(3, "AB!");
  EXPECT_EQ(t.shape().distinct_keys, 2u);
  EXPECT_EQ(t.shape().total_postings, 4u);
  EXPECT_EQ(t.shape().max_postings, 3u);
  EXPECT_EQ(t.shape().estimated_bytes, 19u);
  // Re-indexing with the same text changes nothing; removing twice is harmless.
  t.upsert(2, "ab");
  EXPECT_EQ(t.term_cardinality("ab"), 3u);
  t.remove(1);
  t.remove(1);
  EXPECT_EQ(t.term_cardinality("c"), 0u);
  const auto folded = t.materialized_postings();
  ASSERT_EQ(folded->size(), 1u);
  std::string term;
  EXPECT_EQ(folded->key(0, term), "ab");
  t.upsert(4, "  ");
  EXPECT_NE(t.terms_of(4), nullptr);
  EXPECT_TRUE(t.terms_of(4)->empty());
}

TEST(ScalarPostingsTest, DeltaLogSemantics) {
  ScalarPostings p;
  p.append(IndexKey::integer(1), 4, true);
  p.append(IndexKey::integer(1), 4, false);
  EXPECT_FALSE(p.get(IndexKey::integer(1)));
  EXPECT_EQ(p.cardinality(IndexKey::integer(1)), 0u);
  EXPECT_EQ(p.shape().distinct_keys, 0u);
  EXPECT_TRUE(p.materialized()->empty());
  // Removing a row the base lacks changes nothing; counts never go below zero.
  p.append(IndexKey::integer(2), 1, true);
  p.append(IndexKey::integer(2), 2, true);
  p.postings = p.materialized();
  p.deltas = {};
  ScalarPostings copy = p;
  p.append(IndexKey::integer(2), 9, false);
  p.append(IndexKey::integer(2), 1, false);
  EXPECT_EQ(p.cardinality(IndexKey::integer(2)), 1u);
  EXPECT_EQ(copy.cardinality(IndexKey::integer(2)), 2u);  // the older version is untouched
  auto rt = RuntimeIndex::equality(p);
  EXPECT_TRUE(validate_unique_runtime(*rt));
  rt.make_mut().scalar_mut().append(IndexKey::integer(2), 5, true);
  EXPECT_FALSE(validate_unique_runtime(*rt));
  EXPECT_EQ(test_support::error_of(validate_unique_runtime(*RuntimeIndex::range(p))).message(),
            "uniqueness constraints require an equality runtime");
}

std::vector<std::uint8_t> bytes_of(const IndexCatalog& c) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(c.serialize(enc));
  return out;
}

TEST_F(CatalogTest, StoredFormRoundTrips) {
  const std::vector<std::uint8_t> empty = bytes_of(c);
  const std::string empty_text =
      "\xA5\x67"
      "entries\xA0\x6A"
      "embeddings\xA0\x67"
      "profile\xF6\x6E"
      "vector_columns\xA0\x74"
      "semantic_built_slots\xA0";
  EXPECT_EQ(empty, std::vector<std::uint8_t>(empty_text.begin(), empty_text.end()));
  EXPECT_EQ(empty.size(), 69u);

  IndexCatalog one;
  auto e = IndexEntryRef::make();
  e->definition = def("a", GraphIndexKind::Equality, {PropertyId(2)}, false, LabelId(1));
  e->state = DerivedIndexState::Online;
  IndexCatalogTestAccess::put_entry(one, e);
  const std::vector<std::uint8_t> b = bytes_of(one);
  // The map head, the name "a", then the 96-byte entry record.
  ASSERT_GT(b.size(), 13u);
  EXPECT_EQ(b[9], 0xA1);
  EXPECT_EQ(b.size(), 69u + 2 + 96);

  ASSERT_TRUE(c.create_with_vector_population(g, def("age_eq", GraphIndexKind::Equality, {kAge}), false));
  ASSERT_TRUE(c.create_with_vector_population(g, def("name_text", GraphIndexKind::Text, {kName}), false));
  ASSERT_TRUE(c.create_with_vector_population(g, def("pair", GraphIndexKind::Range, {kAge, kName}), false));
  ASSERT_TRUE(set_prop(2, kAge, F(5.0)));
  ASSERT_TRUE(set_prop(0, kName, S("Zed")));
  const std::vector<std::uint8_t> written = bytes_of(c);
  cbor::Decoder d(written);
  auto back = IndexCatalog::deserialize(d);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(bytes_of(*back), written);
  EXPECT_EQ(back->optimizer_generation(), c.optimizer_generation());
  EXPECT_EQ(back->optimizer_statistics(), c.optimizer_statistics());
  std::swap(c, *back);
  expect_lookups_match_scan("reloaded");

  // Optional fields may be absent; required ones may not.
  const std::string minimal =
      "\xA3\x67"
      "entries\xA0\x6A"
      "embeddings\xA0\x6E"
      "vector_columns\xA0";
  std::vector<std::uint8_t> mb(minimal.begin(), minimal.end());
  cbor::Decoder md(mb);
  EXPECT_TRUE(IndexCatalog::deserialize(md));
  const std::string missing =
      "\xA2\x67"
      "entries\xA0\x6A"
      "embeddings\xA0";
  std::vector<std::uint8_t> xb(missing.begin(), missing.end());
  cbor::Decoder xd(xb);
  auto refused = IndexCatalog::deserialize(xd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing field `vector_columns`");
}

// A posting map's bitmaps are checked and decoded together once the map is
// read; a damaged one is still refused as reading them in order would refuse
// it, and ahead of a failure of the stream after it.
TEST_F(CatalogTest, ManyPostingsReadBackAndADamagedOneIsRefusedFirst) {
  for (int i = 0; i < 5000; ++i) g.add({kPerson}, {{kAge, I(100 + i)}});
  ASSERT_TRUE(c.create_with_vector_population(g, def("age_eq", GraphIndexKind::Equality, {kAge}), false));
  const std::vector<std::uint8_t> written = bytes_of(c);
  {
    cbor::Decoder d(written);
    auto back = IndexCatalog::deserialize(d);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(bytes_of(*back), written);
    std::swap(c, *back);
    expect_lookups_match_scan("reloaded");
    for (std::int64_t v : {100, 2600, 5099}) {
      auto rows = c.equality_candidates(kPerson, {{kAge, I(v)}});
      ASSERT_TRUE(rows && rows->has_value());
      EXPECT_EQ(**rows, scan(kAge, I(v)));
    }
  }
  // One-row bitmaps: an 18-byte string whose portable form starts 3A 30.
  std::vector<std::size_t> heads;
  for (std::size_t i = 0; i + 2 < written.size(); ++i) {
    if (written[i] == 0x52 && written[i + 1] == 0x3A && written[i + 2] == 0x30) heads.push_back(i);
  }
  ASSERT_GT(heads.size(), 4000u);
  const std::size_t mid = heads[heads.size() / 2];
  std::vector<std::uint8_t> damaged = written;
  damaged[mid + 1] = 0;
  std::vector<std::uint8_t> damaged_then_cut(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(mid + 200));
  std::vector<std::uint8_t> cut(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(mid + 200));
  const std::pair<const std::vector<std::uint8_t>*, std::string_view> cases[] = {
      {&damaged, "row bitmap is not a valid portable roaring serialisation"},
      {&damaged_then_cut, "row bitmap is not a valid portable roaring serialisation"},
      {&cut, "unexpected end of input"},
  };
  for (const auto& [bytes, message] : cases) {
    cbor::Decoder d(*bytes);
    auto refused = IndexCatalog::deserialize(d);
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().message(), message);
  }
}

TEST_F(CatalogTest, GenerationDigest) {
  // An empty catalog hashes the 20-byte tag alone.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, "index-generation-v1", 20);
  std::array<std::uint8_t, 32> tag_only;
  blake3_hasher_finalize(&h, tag_only.data(), 32);
  EXPECT_EQ(c.optimizer_generation(), tag_only);

  ASSERT_TRUE(c.create_with_vector_population(g, def("age_eq", GraphIndexKind::Equality, {kAge}), false));
  const auto online = c.optimizer_generation();
  IndexCatalog copy = c;
  EXPECT_EQ(copy.optimizer_generation(), online);
  // Maintenance (runtime changes) leaves the digest; a state change does not.
  ASSERT_TRUE(set_prop(0, kAge, I(1)));
  c.invalidate_optimizer_generation();
  EXPECT_EQ(c.optimizer_generation(), online);
  ASSERT_TRUE(c.rebuild_deferred(g, "age_eq"));
  EXPECT_EQ(c.optimizer_generation(), online);  // rebuilt at once, Online again
  auto populating = IndexEntryRef::make();
  populating->definition = def("age_eq", GraphIndexKind::Equality, {kAge});
  IndexCatalogTestAccess::put_entry(copy, populating);
  EXPECT_NE(copy.optimizer_generation(), online);
  EXPECT_EQ(c.optimizer_generation(), online);  // the source is untouched
}

TEST_F(CatalogTest, StatusesListTheSemanticPair) {
  for (auto [name, state] : {std::pair{kSemanticNodes, DerivedIndexState::Online},
                             std::pair{kSemanticRelationships, DerivedIndexState::Online}}) {
    auto e = IndexEntryRef::make();
    e->definition = def(std::string(name), GraphIndexKind::Vector, {PropertyId(kSemanticNodesProperty)}, false,
                        LabelId(UINT64_MAX));
    e->state = state;
    IndexCatalogTestAccess::put_entry(c, e);
  }
  auto s = c.statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], (IndexStatus{"graph_semantic", GraphIndexKind::Vector, DerivedIndexState::Online, std::nullopt}));
  EXPECT_EQ(test_support::error_of(c.drop_index("semantic_nodes")).message(),
            "automatic semantic indexes are maintained with graph content and cannot be dropped");
}

TEST_F(CatalogTest, DeviceImageFoldsPendingChanges) {
  IndexCatalog one;
  ASSERT_TRUE(one.create_with_vector_population(g, def("age_eq", GraphIndexKind::Equality, {kAge}), false));
  c = one;
  ASSERT_TRUE(set_prop(5, kAge, I(7)));
  auto img = c.device_image();
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->indexes.size(), 1u);
  const ScalarPostingImage& p = img->indexes[0].postings;
  ASSERT_EQ(p.key_offsets.size(), p.posting_offsets.size());
  // Integer 7 sits between the other integers and holds rows 2 and 5.
  std::vector<std::uint8_t> seven;
  encode_compact_key(seven, IndexKey::integer(7));
  bool found = false;
  for (std::size_t i = 0; i + 1 < p.key_offsets.size(); ++i) {
    std::vector<std::uint8_t> k(p.key_bytes.begin() + p.key_offsets[i], p.key_bytes.begin() + p.key_offsets[i + 1]);
    if (k != seven) continue;
    found = true;
    EXPECT_EQ(std::vector<std::uint32_t>(p.posting_rows.begin() + p.posting_offsets[i],
                                         p.posting_rows.begin() + p.posting_offsets[i + 1]),
              (std::vector<std::uint32_t>{2, 5}));
  }
  EXPECT_TRUE(found);

  TextIndex t;
  t.upsert(1, "a");
  t.upsert(4, "a");
  t.upsert(2, "bc");
  auto text = RuntimeIndex::text(fold_text_build(t));
  auto e = IndexEntryRef::make();
  e->definition = def("t", GraphIndexKind::Text, {kName});
  e->state = DerivedIndexState::Online;
  e->runtime = text;
  IndexCatalog tc;
  IndexCatalogTestAccess::put_entry(tc, e);
  auto ti = tc.device_image();
  ASSERT_TRUE(ti);
  const auto& tp = ti->indexes[0].postings;
  EXPECT_EQ(tp.key_offsets, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(tp.posting_offsets, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(tp.posting_rows, (std::vector<std::uint32_t>{1, 4, 2}));
  EXPECT_EQ(ti->indexes[0].resident_bytes(), 39u);
}

// The build files integer keys apart from the others; each table case must
// come out exactly as filing every key through one sorted list of whole keys
// does, stored bytes included.
TEST(IndexBuildTest, FilesKeysAsOneSortedListOfWholeKeys) {
  auto B = [](bool b) { return ScalarValue::boolean(b); };
  struct Row {
    std::vector<LabelId> labels;
    std::map<PropertyId, ScalarValue> props;
    bool deleted = false;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<PropertyId> on = {kAge};
  };
  std::vector<Row> many;  // one row per id, ids filed out of order
  for (std::int64_t i = 0; i < 300; ++i) many.push_back({{kPerson}, {{kAge, I((i * 7919) % 300 - 150)}}});
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one row per integer", many},
      {"duplicate integers",
       {{{kPerson}, {{kAge, I(3)}}},
        {{kPerson}, {{kAge, I(1)}}},
        {{kPerson}, {{kAge, I(3)}}},
        {{kPerson}, {{kAge, I(3)}}}}},
      {"extreme integers",
       {{{kPerson}, {{kAge, I(std::numeric_limits<std::int64_t>::max())}}},
        {{kPerson}, {{kAge, I(std::numeric_limits<std::int64_t>::min())}}},
        {{kPerson}, {{kAge, I(-1)}}}}},
      {"mixed kinds",
       {{{kPerson}, {{kAge, S("b")}}},
        {{kPerson}, {{kAge, I(2)}}},
        {{kPerson}, {{kAge, B(true)}}},
        {{kPerson}, {{kAge, F(2.0)}}},
        {{kPerson}, {{kAge, B(false)}}},
        {{kPerson}, {{kAge, I(-2)}}},
        {{kPerson}, {{kAge, S("a")}}},
        {{kPerson}, {{kAge, B(true)}}},
        {{kPerson}, {{kAge, I(2)}}},
        {{kPerson}, {{kAge, F(-0.0)}}},
        {{kPerson}, {{kAge, I(0)}}},
        {{kPerson}, {{kAge, F(std::nan(""))}}}}},
      {"deleted, unlabelled, absent and null rows",
       {{{kPerson}, {{kAge, I(4)}}, true},
        {{kCity}, {{kAge, I(4)}}},
        {{kPerson, kCity}, {{kAge, I(4)}}},
        {{kPerson}, {{kName, I(4)}}},
        {{kPerson}, {{kAge, ScalarValue()}}},
        {{}, {{kAge, I(4)}}},
        {{kPerson}, {{kAge, I(4)}}}}},
      {"composite keys",
       {{{kPerson}, {{kAge, I(1)}, {kName, S("x")}}},
        {{kPerson}, {{kAge, I(1)}}},
        {{kPerson}, {{kAge, I(1)}, {kName, S("x")}}},
        {{kPerson}, {{kAge, I(0)}, {kName, S("y")}}},
        {{kPerson}, {{kAge, F(1.0)}, {kName, S("x")}}}},
       {kAge, kName}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraph g;
    g.labels = {{kPerson, "Person"}, {kCity, "City"}};
    g.properties = {{kAge, "age"}, {kName, "name"}};
    for (const Row& r : c.rows) {
      const auto at = g.add(r.labels, r.props);
      g.nodes[at].deleted = r.deleted;
    }
    // The reference: every covered row's whole key, one stable sort, one bitmap per key.
    std::vector<std::pair<IndexKey, std::uint32_t>> filed;
    for (std::uint32_t r = 0; r < g.nodes.size(); ++r) {
      const FakeNode& n = g.nodes[r];
      if (n.deleted || std::find(n.labels.begin(), n.labels.end(), kPerson) == n.labels.end()) continue;
      std::vector<IndexKey> parts;
      for (PropertyId p : c.on) {
        auto it = n.props.find(p);
        if (it == n.props.end() || it->second.is_null()) break;
        parts.push_back(*IndexKey::try_from(it->second));
      }
      if (parts.size() != c.on.size()) continue;
      filed.emplace_back(parts.size() == 1 ? parts[0] : IndexKey::composite(parts), r);
    }
    std::stable_sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    struct Expected {
      IndexKey key;
      RowBitmap rows;
    };
    std::vector<Expected> expected;
    for (auto& [key, row] : filed) {
      if (expected.empty() || !(expected.back().key == key)) expected.push_back({key, RowBitmap()});
      expected.back().rows.add(row);
    }
    for (auto& e : expected) e.rows.runOptimize();
    std::vector<PostingMap<IndexKey>::Entry> reference_entries;
    for (const Expected& e : expected) reference_entries.push_back({e.key, e.rows});
    ScalarPostings reference;
    reference.postings = PostingMapRef<IndexKey>::make(std::move(reference_entries));

    for (GraphIndexKind kind : {GraphIndexKind::Equality, GraphIndexKind::Range}) {
      IndexCatalog catalog;
      auto built = catalog.build_runtime(g, def("built", kind, c.on));
      ASSERT_TRUE(built) << built.error().display();
      const PostingMap<IndexKey>* got = (*built)->scalar().postings.get();
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(got->size(), expected.size());
      IndexKey scratch;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(got->key(i, scratch) == expected[i].key) << i;
        EXPECT_TRUE(got->rows(i).to_bitmap() == expected[i].rows) << i;
        std::vector<std::uint32_t> probed;
        got->append_rows(expected[i].key, probed);
        std::vector<std::uint32_t> want(expected[i].rows.cardinality());
        expected[i].rows.toUint32Array(want.data());
        EXPECT_EQ(probed, want) << i;
      }
      const types::Rc<RuntimeIndex> ref =
          kind == GraphIndexKind::Equality ? RuntimeIndex::equality(reference) : RuntimeIndex::range(reference);
      std::vector<std::uint8_t> got_bytes, want_bytes;
      types::cbor::Encoder got_enc(got_bytes), want_enc(want_bytes);
      ASSERT_TRUE((*built)->serialize(got_enc));
      ASSERT_TRUE(ref->serialize(want_enc));
      EXPECT_EQ(got_bytes, want_bytes);
    }
  }
}

}  // namespace index_catalog_tests
}  // namespace qv::graph
