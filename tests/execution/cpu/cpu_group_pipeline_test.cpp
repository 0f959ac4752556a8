#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_pipeline.h"
#include "types/compensated_sum.h"

namespace qv::execution::cpu_group_pipeline_test {
namespace {

using namespace testing;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using Agg = ResidentGroupAggregate;
using B = ResidentNodeBinding;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

// Label 1 on rows 0-4. Key property 10, value property 11, string key 12:
//   0: k 1, v 10, s "b"   1: k 1, v 20, s "a"   2: k 2, v 5, s "b"
//   3: no k, v 7, no s    4: k 2, no v, s ""
//   5 (label 2): k 3, v -4; 6 (label 3): v INT64_MAX; 7 (label 3): v 1.
// Label 4 on rows 8-15 with float property 13: key 1 holds -0.0 then 0.0,
// key 2 1e16, 1.0, -1e16 (1.0 only with compensation), key 3 NaN, 2.5 and
// no value.
// Relationships: 0→1, 1→2, 2→0 and 0→0.
struct Groups : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  types::ProjectId p = project(2);

  void SetUp() override {
    auto g = make_snapshot(
        {
            {1, {1}, {prop(10, i64(1)), prop(11, i64(10)), prop(12, ScalarValue::string("b"))}},
            {2, {1}, {prop(10, i64(1)), prop(11, i64(20)), prop(12, ScalarValue::string("a"))}},
            {3, {1}, {prop(10, i64(2)), prop(11, i64(5)), prop(12, ScalarValue::string("b"))}},
            {4, {1}, {prop(11, i64(7))}},
            {5, {1}, {prop(10, i64(2)), prop(12, ScalarValue::string(""))}},
            {6, {2}, {prop(10, i64(3)), prop(11, i64(-4))}},
            {7, {3}, {prop(11, i64(INT64_MAX))}},
            {8, {3}, {prop(11, i64(1))}},
            {9, {4}, {prop(10, i64(1)), prop(13, ScalarValue::float_(-0.0))}},
            {10, {4}, {prop(10, i64(1)), prop(13, ScalarValue::float_(0.0))}},
            {11, {4}, {prop(10, i64(2)), prop(13, ScalarValue::float_(1e16))}},
            {12, {4}, {prop(10, i64(2)), prop(13, ScalarValue::float_(1.0))}},
            {13, {4}, {prop(10, i64(2)), prop(13, ScalarValue::float_(-1e16))}},
            {14, {4}, {prop(10, i64(3)), prop(13, ScalarValue::float_(std::nan("")))}},
            {15, {4}, {prop(10, i64(3)), prop(13, ScalarValue::float_(2.5))}},
            {16, {4}, {prop(10, i64(3))}},
        },
        {{20, 0, 1}, {21, 1, 2}, {22, 2, 0}, {23, 0, 0}});
    snapshot = g;
    ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  }
  types::Rc<graph::GraphSnapshot> snapshot;

  ResidentNodeGroupPipelineRequest request(std::uint64_t label, bool keyed, Agg aggregate) const {
    ResidentNodeGroupPipelineRequest q;
    q.pipeline.project = p;
    q.pipeline.labels = {LabelId{label}};
    q.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
    q.pipeline.max_output_rows = 100;
    // The group pipeline replaces these.
    q.pipeline.integer_projections = {{B::start(), PropertyId{99}}};
    if (keyed) q.key = ResidentI64Projection{B::start(), PropertyId{10}};
    if (aggregate != Agg::CountRows) q.value = ResidentI64Projection{B::start(), PropertyId{11}};
    q.aggregate = aggregate;
    q.max_output_rows = 100;
    return q;
  }
  types::Result<std::vector<ResidentGroup>> run(const ResidentNodeGroupPipelineRequest& q) const {
    auto r = backend.execute_node_group_pipeline(q, cancel);
    if (r) {
      auto checked = validate_group_pipeline_result(q, *r);
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    }
    return r;
  }
};

using V = std::optional<ScalarValue>;
V I(std::int64_t v) { return ScalarValue::integer(v); }
V F(double v) { return ScalarValue::float_(v); }
const V kNull = std::nullopt;

TEST_F(Groups, AggregatesByKey) {
  struct Case {
    Agg aggregate;
    bool square_root;
    std::vector<V> want;  // null key, key 1, key 2
  };
  const std::vector<Case> cases = {
      {Agg::CountRows, false, {I(1), I(2), I(2)}},
      {Agg::CountValues, false, {I(1), I(2), I(1)}},
      {Agg::Sum, false, {I(7), I(30), I(5)}},
      {Agg::Average, false, {F(7), F(15), F(5)}},
      {Agg::Minimum, false, {I(7), I(10), I(5)}},
      {Agg::Maximum, false, {I(7), I(20), I(5)}},
      {Agg::PopulationVariance, false, {F(0), F(25), F(0)}},
      {Agg::PopulationVarianceAlias, true, {F(0), F(5), F(0)}},
      {Agg::SampleVariance, false, {kNull, F(50), kNull}},
      {Agg::SampleVariance, true, {kNull, F(std::sqrt(50.0)), kNull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.aggregate));
    auto q = request(1, true, c.aggregate);
    q.square_root = c.square_root;
    auto groups = run(q);
    ASSERT_TRUE(groups.has_value()) << groups.error().message();
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].key, std::nullopt);
    EXPECT_EQ((*groups)[1].key, 1);
    EXPECT_EQ((*groups)[2].key, 2);
    EXPECT_EQ((*groups)[0].rows, 1u);
    EXPECT_EQ((*groups)[1].rows, 2u);
    EXPECT_EQ((*groups)[2].rows, 2u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*groups)[i].value, c.want[i]) << i;
  }
}

TEST_F(Groups, FloatValuesFoldInTheHostsForms) {
  // Compared bit for bit: which of -0.0 and 0.0 an extreme keeps, and the
  // compensated sum's last bits, are what a plain fold would get wrong.
  const auto bits = [](const V& v) -> std::optional<std::uint64_t> {
    if (!v || v->kind() != types::ValueKind::Float) return std::nullopt;
    return std::bit_cast<std::uint64_t>(v->as_float());
  };
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
  struct Case {
    Agg aggregate;
    std::vector<V> want;  // keys 1, 2, 3
  };
  const std::vector<Case> cases = {
      {Agg::Sum, {F(0.0), F(1.0), F(nan)}},        {Agg::Average, {F(0.0), F(1.0 / 3), F(nan)}},
      {Agg::Minimum, {F(-0.0), F(-1e16), F(2.5)}}, {Agg::Maximum, {F(-0.0), F(1e16), F(nan)}},
      {Agg::CountValues, {I(2), I(3), I(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.aggregate));
    auto q = request(4, true, c.aggregate);
    q.value = ResidentI64Projection{B::start(), PropertyId{13}};
    q.float_value = true;
    auto groups = run(q);
    ASSERT_TRUE(groups.has_value()) << groups.error().message();
    ASSERT_EQ(groups->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      if (c.aggregate == Agg::CountValues) {
        EXPECT_EQ((*groups)[i].value, c.want[i]) << i;
      } else {
        EXPECT_EQ(bits((*groups)[i].value), bits(c.want[i])) << i;
      }
    }
  }
  // A float sum of no values is the integer 0, as the host's.
  auto q = request(1, false, Agg::Sum);
  q.value = ResidentI64Projection{B::start(), PropertyId{13}};
  q.float_value = true;
  auto groups = run(q);
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].value, I(0));
}

// String keys group by text; the texts come back in byte order, the null
// key first, and each aggregate folds its group's rows as integer keys do.
TEST_F(Groups, StringKeys) {
  struct Case {
    Agg aggregate;
    V want_null, want_empty, want_a, want_b;
  };
  const std::vector<Case> cases = {
      {Agg::CountRows, I(1), I(1), I(1), I(2)},
      {Agg::Sum, I(7), I(0), I(20), I(15)},
      {Agg::Average, F(7), kNull, F(20), F(7.5)},
      {Agg::PopulationVariance, F(0), kNull, F(0), F(6.25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.aggregate));
    auto q = request(1, true, c.aggregate);
    q.key = ResidentI64Projection{B::start(), PropertyId{12}};
    q.string_key = true;
    auto groups = run(q);
    ASSERT_TRUE(groups.has_value()) << groups.error().message();
    ASSERT_EQ(groups->size(), 4u);
    const std::vector<std::optional<std::string>> texts = {std::nullopt, "", "a", "b"};
    const std::vector<V> want = {c.want_null, c.want_empty, c.want_a, c.want_b};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*groups)[i].key, std::nullopt) << i;
      EXPECT_EQ((*groups)[i].text, texts[i]) << i;
      EXPECT_EQ((*groups)[i].value, want[i]) << i;
    }
  }
}

// With pending node changes the texts are read through the overlay: a
// changed text the dictionary holds joins that text's group, a text only a
// change holds makes its own, and a removed value is a null key.
TEST_F(Groups, StringKeysThroughPendingChanges) {
  ResidentReference r = ResidentReference::from_image(image_of(snapshot, p, {1, 1}));
  const auto change = [&](std::uint32_t row, std::uint64_t id, ScalarValue v) {
    r.node_overlay.insert_cow(overlay_row_key(row), std::make_shared<const graph::NodeDeviceDelta>(
                                                        node_delta(id, row, {prop(12, std::move(v))}, false)));
  };
  change(0, 1, ScalarValue::string("a"));
  change(2, 3, ScalarValue::string("new"));
  change(4, 5, ScalarValue::null());
  auto q = request(1, true, Agg::CountRows);
  q.key = ResidentI64Projection{B::start(), PropertyId{12}};
  q.string_key = true;
  ResidentNodePipelineResult rows;
  rows.start_rows = {0, 1, 2, 3, 4, 2};
  auto groups = fold_groups(r, q, rows, cancel);
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_TRUE(validate_group_pipeline_result(q, *groups).has_value());
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].text, std::nullopt);
  EXPECT_EQ((*groups)[0].rows, 2u);
  EXPECT_EQ((*groups)[1].text, "a");
  EXPECT_EQ((*groups)[1].rows, 2u);
  EXPECT_EQ((*groups)[2].text, "new");
  EXPECT_EQ((*groups)[2].rows, 2u);
}

TEST_F(Groups, GlobalAndEmpty) {
  struct Case {
    std::uint64_t label;
    Agg aggregate;
    bool square_root;
    V want;
    std::uint64_t rows;
  };
  // Welford over 10, 20, 5, 7 in row order.
  const std::vector<Case> cases = {
      {1, Agg::CountRows, false, I(5), 5},
      {1, Agg::CountValues, false, I(4), 5},
      {1, Agg::Sum, false, I(42), 5},
      {1, Agg::Average, false, F(10.5), 5},
      {1, Agg::PopulationVariance, false, F(33.25), 5},
      {1, Agg::SampleVariance, false, F(44.333333333333336), 5},
      {1, Agg::SampleVariance, true, F(6.658328118479393), 5},
      {2, Agg::PopulationVariance, true, F(0.0), 1},  // one value
      {2, Agg::SampleVariance, true, kNull, 1},
      // INT64_MAX and 1: a float sum, as the host's, where an integer sum
      // would overflow.
      {3, Agg::Average, false, F(4611686018427387904.0), 2},
      {9, Agg::CountRows, false, I(0), 0},  // nothing matched: still one group
      {9, Agg::Sum, false, I(0), 0},
      {9, Agg::Average, false, kNull, 0},
      {9, Agg::Minimum, false, kNull, 0},
      {9, Agg::Maximum, false, kNull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.label << "/" << static_cast<int>(c.aggregate));
    auto q = request(c.label, false, c.aggregate);
    q.square_root = c.square_root;
    auto groups = run(q);
    ASSERT_TRUE(groups.has_value()) << groups.error().message();
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].key, std::nullopt);
    EXPECT_EQ((*groups)[0].value, c.want);
    EXPECT_EQ((*groups)[0].rows, c.rows);
  }
  auto keyed = run(request(9, true, Agg::CountRows));
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->empty());
}

TEST_F(Groups, Errors) {
  struct Case {
    const char* name;
    ResidentNodeGroupPipelineRequest q;
    ErrorCode code;
    const char* message;
  };
  auto budget = request(1, true, Agg::CountRows);
  budget.max_output_rows = 2;
  auto no_value = request(1, true, Agg::Sum);
  no_value.value.reset();
  auto distinct_keyed = request(1, true, Agg::CountRows);
  distinct_keyed.distinct_relationships = true;
  auto distinct_budget = request(1, false, Agg::CountRows);
  distinct_budget.distinct_relationships = true;
  distinct_budget.max_output_rows = 0;
  const std::vector<Case> cases = {
      {"sum overflow", request(3, false, Agg::Sum), ErrorCode::QueryType, "integer aggregate sum overflow"},
      {"group budget", budget, ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget"},
      {"value required", no_value, ErrorCode::QueryType, "resident value aggregate requires an integer input property"},
      {"distinct shape", distinct_keyed, ErrorCode::Internal,
       "resident distinct-relationship aggregate has an invalid shape"},
      {"distinct budget", distinct_budget, ErrorCode::ResultBudgetExceeded,
       "resident grouping exceeded the result row budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend.execute_node_group_pipeline(c.q, cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Several requests stop at the first failure and report it.
  std::vector<ResidentNodeGroupPipelineRequest> rest = {request(3, false, Agg::Sum), request(1, false, Agg::Sum)};
  auto many = backend.execute_node_group_pipelines(request(1, false, Agg::CountRows), rest, cancel);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "integer aggregate sum overflow");
  rest.erase(rest.begin());
  many = backend.execute_node_group_pipelines(request(1, false, Agg::CountRows), rest, cancel);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[1][0].value, I(42));
}

TEST_F(Groups, RequestsOverTheSameRowsAnswerAsEachAlone) {
  // Aggregates of one statement share the rows' groups while they group by
  // the same key; a request with another key (a string key over the same
  // rows, or none) in between must neither see nor spoil those groups.
  auto by_text = request(1, true, Agg::Maximum);
  by_text.key = ResidentI64Projection{B::start(), PropertyId{12}};
  by_text.string_key = true;
  const ResidentNodeGroupPipelineRequest first = request(1, true, Agg::CountRows);
  const std::vector<ResidentNodeGroupPipelineRequest> rest = {
      request(1, true, Agg::Sum),     request(1, true, Agg::Average), by_text,
      request(1, true, Agg::Minimum), request(1, false, Agg::Sum),    request(1, true, Agg::SampleVariance)};
  auto many = backend.execute_node_group_pipelines(first, rest, cancel);
  ASSERT_TRUE(many.has_value()) << many.error().message();
  ASSERT_EQ(many->size(), rest.size() + 1);
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    SCOPED_TRACE(i);
    auto alone = run(i == 0 ? first : rest[i - 1]);
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    EXPECT_EQ((*many)[i], *alone);
  }
}

TEST_F(Groups, DistinctRelationships) {
  // Undirected from label 1: every relationship is reached from both ends,
  // the self-loop once; optional rows contribute no relationship.
  auto q = request(1, false, Agg::CountRows);
  q.distinct_relationships = true;
  ResidentExpansion undirected;
  undirected.direction = ResidentDirection::Undirected;
  q.pipeline.expansion = undirected;
  auto groups = run(q);
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].value, I(4));
  EXPECT_EQ((*groups)[0].rows, 7u);

  undirected.optional = true;
  q.pipeline.expansion = undirected;
  groups = run(q);
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  EXPECT_EQ((*groups)[0].value, I(4));
  EXPECT_EQ((*groups)[0].rows, 9u);  // rows 3 and 4 kept once with a null relationship
}

TEST_F(Groups, ResultCheckRejectsCorruptGroups) {
  const auto q = request(1, true, Agg::CountRows);
  const std::vector<ResidentGroup> good = *run(q);
  struct Case {
    const char* name;
    void (*corrupt)(std::vector<ResidentGroup>&);
  };
  const std::vector<Case> cases = {
      {"keys out of order", [](std::vector<ResidentGroup>& g) { std::swap(g[1], g[2]); }},
      {"count differs", [](std::vector<ResidentGroup>& g) { g[1].rows = 3; }},
      {"float count", [](std::vector<ResidentGroup>& g) { g[1].value = ScalarValue::float_(2); }},
      {"empty keyed group", [](std::vector<ResidentGroup>& g) { g[2].rows = 0, g[2].value = ScalarValue::integer(0); }},
      {"two null keys", [](std::vector<ResidentGroup>& g) { g[1].key.reset(); }},
      {"text key of an integer group", [](std::vector<ResidentGroup>& g) { g[1].text = "a"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResidentGroup> bad = good;
    c.corrupt(bad);
    auto checked = validate_group_pipeline_result(q, bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
  auto global = request(1, false, Agg::Average);
  EXPECT_FALSE(validate_group_pipeline_result(global, {}).has_value());
  EXPECT_FALSE(
      validate_group_pipeline_result(global, {ResidentGroup{std::nullopt, I(1), 5, std::nullopt}}).has_value());
}

// Many rows, past the fold's poll stride, with keys in a narrow range (the
// direct index) and spread over the whole integer range (the hash), every
// fifth row without a key: each group's row count, sum and first-to-last
// order of values must be a plain fold's.
TEST(GroupFold, ManyRowsByNarrowAndWideKeys) {
  struct Case {
    const char* name;
    std::int64_t (*key)(std::int64_t row);
  };
  const std::vector<Case> cases = {
      {"narrow", [](std::int64_t row) { return row % 97 - 40; }},
      {"wide",
       [](std::int64_t row) {
         const std::int64_t k = row % 13;
         return k == 0 ? INT64_MIN : k == 1 ? INT64_MAX : (k - 6) * (std::int64_t{1} << 58);
       }},
  };
  constexpr std::int64_t kRows = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeSpec> nodes;
    std::map<std::optional<std::int64_t>, std::pair<std::uint64_t, std::int64_t>> want;  // rows, sum
    std::map<std::optional<std::int64_t>, std::int64_t> last;  // the group's maximum: values grow by row
    for (std::int64_t row = 0; row < kRows; ++row) {
      std::vector<graph::PropertyPair> props = {prop(11, i64(row * 3 - 7000))};
      std::optional<std::int64_t> key;
      if (row % 5 != 4) {
        key = c.key(row);
        props.push_back(prop(10, i64(*key)));
      }
      nodes.push_back({static_cast<std::uint64_t>(row + 1), {1}, std::move(props)});
      auto& [rows, sum] = want[key];
      ++rows;
      sum += row * 3 - 7000;
      last[key] = row * 3 - 7000;
    }
    CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
    const types::ProjectId p = project(3);
    ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, {}), p, {1, 1})).has_value());
    ResidentNodeGroupPipelineRequest sum;
    sum.pipeline.project = p;
    sum.pipeline.labels = {LabelId{1}};
    sum.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
    sum.pipeline.max_output_rows = kRows;
    sum.key = ResidentI64Projection{B::start(), PropertyId{10}};
    sum.value = ResidentI64Projection{B::start(), PropertyId{11}};
    sum.aggregate = Agg::Sum;
    sum.max_output_rows = kRows;
    ResidentNodeGroupPipelineRequest count = sum;
    count.value.reset();
    count.aggregate = Agg::CountRows;
    ResidentNodeGroupPipelineRequest top = sum;
    top.aggregate = Agg::Maximum;
    types::CancellationToken cancel;
    const ResidentNodeGroupPipelineRequest rest[] = {sum, top};
    const ResidentNodeGroupPipelineRequest* all[] = {&count, &sum, &top};
    auto out = backend.execute_node_group_pipelines(count, rest, cancel);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
      SCOPED_TRACE(r);
      const std::vector<ResidentGroup>& groups = (*out)[r];
      ASSERT_EQ(groups.size(), want.size());
      std::size_t i = 0;
      for (const auto& [key, expected] : want) {
        EXPECT_EQ(groups[i].key, key);
        EXPECT_EQ(groups[i].rows, expected.first);
        const V value = r == 0   ? I(static_cast<std::int64_t>(expected.first))
                        : r == 1 ? I(expected.second)
                                 : I(last[key]);
        EXPECT_EQ(groups[i].value, value);
        ++i;
      }
      EXPECT_TRUE(validate_group_pipeline_result(*all[r], groups).has_value());
    }
  }
}

// Texts that share their first eight bytes or more, that end inside them,
// that hold NUL bytes or multi-byte characters, and a null key, grouped by
// the backend's fused pass and by the row fold (with pending changes, so
// that texts past the dictionary's end are listed among the stored ones):
// the groups must list the null key first, then the texts in byte order,
// each with its own rows and sum.
TEST(GroupFold, TextKeysListInByteOrder) {
  const std::vector<std::string> letters = {std::string(1, '\0'), "a", "b", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                            "\xf0\x9f\x98\x80"};
  const auto text_of = [&](std::int64_t row) {
    std::string t = row % 3 == 0 ? "prefix__" : row % 3 == 1 ? "prefix_" : "";
    std::int64_t digits = row / 3;
    for (std::int64_t n = (row * 7) % 5; n > 0; --n, digits /= 7) t += letters[static_cast<std::size_t>(digits % 7)];
    return t;
  };
  constexpr std::int64_t kRows = 3000;
  std::vector<NodeSpec> nodes;
  for (std::int64_t row = 0; row < kRows; ++row) {
    std::vector<graph::PropertyPair> props = {prop(11, i64(row))};
    if (row % 11 != 5) props.push_back(prop(12, ScalarValue::string(text_of(row))));
    nodes.push_back({static_cast<std::uint64_t>(row + 1), {1}, std::move(props)});
  }
  const types::ProjectId p = project(3);
  const types::Rc<graph::GraphSnapshot> snapshot = make_snapshot(nodes, {});
  ResidentNodeGroupPipelineRequest q;
  q.pipeline.project = p;
  q.pipeline.labels = {LabelId{1}};
  q.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
  q.pipeline.max_output_rows = kRows;
  q.key = ResidentI64Projection{B::start(), PropertyId{12}};
  q.string_key = true;
  q.value = ResidentI64Projection{B::start(), PropertyId{11}};
  q.aggregate = Agg::Sum;
  q.max_output_rows = kRows;
  // Changed rows: texts no stored row holds (ids past the dictionary's end),
  // texts stored rows hold, and a null key made a text.
  const std::map<std::uint32_t, std::string> changes = {{4, "prefix__z"},
                                                        {7, "prefix_"},
                                                        {10, std::string("prefix__") + std::string(1, '\0')},
                                                        {13, ""},
                                                        {16, "prefix_\xf0\x9f\x98\x80z"}};
  const auto want_of = [&](bool changed) {
    std::map<std::optional<std::string>, std::pair<std::uint64_t, std::int64_t>> want;
    for (std::int64_t row = 0; row < kRows; ++row) {
      std::optional<std::string> key;
      if (row % 11 != 5) key = text_of(row);
      if (auto it = changes.find(static_cast<std::uint32_t>(row)); changed && it != changes.end()) key = it->second;
      auto& [rows, sum] = want[key];
      ++rows;
      sum += row;
    }
    return want;
  };
  const auto check = [&](const std::vector<ResidentGroup>& groups, bool changed) {
    const auto want = want_of(changed);
    ASSERT_EQ(groups.size(), want.size());
    std::size_t i = 0;
    for (const auto& [key, expected] : want) {
      EXPECT_EQ(groups[i].key, std::nullopt) << i;
      EXPECT_EQ(groups[i].text, key) << i;
      EXPECT_EQ(groups[i].rows, expected.first) << i;
      EXPECT_EQ(groups[i].value, I(expected.second)) << i;
      ++i;
    }
    EXPECT_TRUE(validate_group_pipeline_result(q, groups).has_value());
  };
  types::CancellationToken cancel;
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  ASSERT_TRUE(backend.admit_project(image_of(snapshot, p, {1, 1})).has_value());
  {
    SCOPED_TRACE("backend");
    auto groups = backend.execute_node_group_pipeline(q, cancel);
    ASSERT_TRUE(groups.has_value()) << groups.error().message();
    check(*groups, false);
  }
  ResidentNodePipelineResult rows;
  for (std::uint32_t row = 0; row < kRows; ++row) rows.start_rows.push_back(row);
  ResidentI64Column values{B::start(), PropertyId{11}, {}, {}};
  for (std::int64_t row = 0; row < kRows; ++row) {
    values.values.push_back(row);
    values.valid.push_back(1);
  }
  rows.integer_projections.push_back(values);
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "fold with pending changes" : "fold");
    ResidentReference r = ResidentReference::from_image(image_of(snapshot, p, {1, 1}));
    if (changed) {
      for (const auto& [row, text] : changes)
        r.node_overlay.insert_cow(overlay_row_key(row),
                                  std::make_shared<const graph::NodeDeviceDelta>(node_delta(
                                      row + 1, row, {prop(11, i64(row)), prop(12, ScalarValue::string(text))}, false)));
    }
    auto groups = fold_groups(r, q, rows, cancel);
    ASSERT_TRUE(groups.has_value()) << groups.error().message();
    check(*groups, changed);
  }
}

// The grouping route keeps its row buffers between runs. Runs after the
// store grew, shrank (a lot and a little), gained nulls or changed its
// group count, and runs from several threads over two stores of different
// sizes at once, must each answer as a run on a new backend would: nothing
// of an earlier run's rows, keys, validity or groups may show.
TEST(GroupFold, KeptBuffersNeverShowAnEarlierRun) {
  struct Store {
    const char* name;
    std::int64_t rows;
    std::int64_t (*key)(std::int64_t row);
    int key_gap;    // every key_gap-th row has no key (0: none)
    int value_gap;  // likewise for the value
  };
  const std::vector<Store> stores = {
      {"many rows, many groups", 6000, [](std::int64_t r) { return r % 300; }, 0, 0},
      {"fewer rows with nulls, few groups", 1500, [](std::int64_t r) { return r % 7 - 3; }, 3, 4},
      {"more rows, wide keys", 7000, [](std::int64_t r) { return (r % 11) * (std::int64_t{1} << 40); }, 5, 0},
      {"tiny", 9, [](std::int64_t r) { return r % 2; }, 0, 2},
      {"many rows after the tiny one", 6500, [](std::int64_t r) { return r % 1000 - 500; }, 9, 7},
      {"a little fewer rows, one group", 6400, [](std::int64_t) { return std::int64_t{5}; }, 0, 0},
  };
  struct Want {
    std::uint64_t rows = 0;
    std::int64_t sum = 0;
    std::optional<std::int64_t> top;
  };
  const auto build = [](const Store& s, std::map<std::optional<std::int64_t>, Want>& want) {
    std::vector<NodeSpec> nodes;
    for (std::int64_t row = 0; row < s.rows; ++row) {
      std::vector<graph::PropertyPair> props;
      std::optional<std::int64_t> key;
      if (s.key_gap == 0 || row % s.key_gap != 0) {
        key = s.key(row);
        props.push_back(prop(10, i64(*key)));
      }
      Want& w = want[key];
      ++w.rows;
      if (s.value_gap == 0 || row % s.value_gap != 1) {
        const std::int64_t v = (row * 37) % 1001 - 500;
        props.push_back(prop(11, i64(v)));
        w.sum += v;
        w.top = w.top ? std::max(*w.top, v) : v;
      }
      nodes.push_back({static_cast<std::uint64_t>(row + 1), {1}, std::move(props)});
    }
    return nodes;
  };
  const auto requests = [](const types::ProjectId& p) {
    ResidentNodeGroupPipelineRequest sum;
    sum.pipeline.project = p;
    sum.pipeline.labels = {LabelId{1}};
    sum.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
    sum.pipeline.max_output_rows = 100000;
    sum.key = ResidentI64Projection{B::start(), PropertyId{10}};
    sum.value = ResidentI64Projection{B::start(), PropertyId{11}};
    sum.aggregate = Agg::Sum;
    sum.max_output_rows = 100000;
    ResidentNodeGroupPipelineRequest count = sum;
    count.value.reset();
    count.aggregate = Agg::CountRows;
    ResidentNodeGroupPipelineRequest top = sum;
    top.aggregate = Agg::Maximum;
    return std::vector<ResidentNodeGroupPipelineRequest>{count, sum, top};
  };
  // Empty when the groups are those `want` gives, else what differed.
  const auto check = [](const std::vector<std::vector<ResidentGroup>>& out,
                        const std::map<std::optional<std::int64_t>, Want>& want) -> std::string {
    if (out.size() != 3) return "not three answers";
    for (std::size_t r = 0; r < 3; ++r) {
      if (out[r].size() != want.size()) return "answer " + std::to_string(r) + " has another group count";
      std::size_t i = 0;
      for (const auto& [key, w] : want) {
        const ResidentGroup& g = out[r][i++];
        const V value = r == 0 ? I(static_cast<std::int64_t>(w.rows)) : r == 1 ? I(w.sum) : (w.top ? I(*w.top) : kNull);
        if (g.key != key || g.rows != w.rows || g.value != value)
          return "answer " + std::to_string(r) + " group " + std::to_string(i - 1) + " differs";
      }
    }
    return {};
  };
  const auto run = [](const CpuBackend& backend, const std::vector<ResidentNodeGroupPipelineRequest>& q) {
    types::CancellationToken cancel;
    return backend.execute_node_group_pipelines(q[0], std::span(q).subspan(1), cancel);
  };
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  const types::ProjectId p = project(3);
  for (const Store& s : stores) {
    SCOPED_TRACE(s.name);
    std::map<std::optional<std::int64_t>, Want> want;
    const std::vector<NodeSpec> nodes = build(s, want);
    (void)backend.evict_project(p);
    ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, {}), p, {1, 1})).has_value());
    for (int again = 0; again < 2; ++again) {
      auto out = run(backend, requests(p));
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(check(*out, want), "");
    }
  }
  // Two stores resident at once, read from four threads in turn.
  std::map<std::optional<std::int64_t>, Want> want_a, want_b;
  const types::ProjectId a = project(4), b = project(5);
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(build(stores[0], want_a), {}), a, {1, 1})).has_value());
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(build(stores[1], want_b), {}), b, {1, 1})).has_value());
  std::vector<std::string> faults(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < faults.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12 && faults[t].empty(); ++i) {
        const bool first = (i + t) % 2 == 0;
        auto out = run(backend, requests(first ? a : b));
        faults[t] = out ? check(*out, first ? want_a : want_b) : out.error().message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// Integer sums, averages, extremes and value counts over many rows (past the
// fold's poll stride and the columns' pages), under labels that give the
// gather long runs, short runs and single rows, every seventh value absent,
// with and without a key, against a value-by-value fold in row order (the
// average by the host's compensated sum). Key 1000 holds 2^53 + 1 and 1,
// whose average the compensated float sum rounds to 2^52 where an integer
// sum would give 2^52 + 1.
TEST(GroupFold, IntegerFoldsMatchAValueByValueFold) {
  struct Pattern {
    const char* name;
    bool (*labelled)(std::int64_t row);  // label 1, else label 2
  };
  const std::vector<Pattern> patterns = {
      {"every row", [](std::int64_t) { return true; }},
      {"runs with gaps", [](std::int64_t row) { return row % 37 > 2; }},
      {"short runs", [](std::int64_t row) { return row % 16 != 15; }},
      {"every other row", [](std::int64_t row) { return row % 2 == 0; }},
  };
  constexpr std::int64_t kRows = 10000;
  struct Row {
    std::optional<std::int64_t> key, value;
  };
  std::vector<Row> table;
  for (std::int64_t row = 0; row < kRows; ++row) {
    Row r;
    if (row % 11 != 5) r.key = row % 97;
    if (row % 7 != 3) r.value = (row * 7919) % 20001 - 10000;
    table.push_back(r);
  }
  table[40] = {1000, (std::int64_t{1} << 53) + 1};
  table[41] = {1000, 1};
  struct Want {
    std::uint64_t values = 0;
    std::int64_t sum = 0;
    std::optional<std::int64_t> lo, hi;
    types::CompensatedSum average;
    void add(std::int64_t v) {
      ++values;
      sum += v;
      lo = lo ? std::min(*lo, v) : v;
      hi = hi ? std::max(*hi, v) : v;
      average.add(static_cast<double>(v));
    }
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    std::vector<NodeSpec> nodes;
    std::map<std::optional<std::int64_t>, Want> by_key, all;
    for (std::int64_t row = 0; row < kRows; ++row) {
      const Row& r = table[static_cast<std::size_t>(row)];
      const bool labelled = pattern.labelled(row);
      std::vector<graph::PropertyPair> props;
      if (r.key) props.push_back(prop(10, i64(*r.key)));
      if (r.value) props.push_back(prop(11, i64(*r.value)));
      nodes.push_back({static_cast<std::uint64_t>(row + 1), {labelled ? 1u : 2u}, std::move(props)});
      if (!labelled) continue;
      Want& k = by_key[r.key];
      Want& a = all[std::nullopt];
      if (r.value) k.add(*r.value), a.add(*r.value);
    }
    CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
    const types::ProjectId p = project(4);
    ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, {}), p, {1, 1})).has_value());
    types::CancellationToken cancel;
    for (const bool keyed : {true, false}) {
      for (const Agg aggregate : {Agg::Sum, Agg::Average, Agg::Minimum, Agg::Maximum, Agg::CountValues}) {
        SCOPED_TRACE(::testing::Message() << (keyed ? "keyed " : "keyless ") << static_cast<int>(aggregate));
        ResidentNodeGroupPipelineRequest q;
        q.pipeline.project = p;
        q.pipeline.labels = {LabelId{1}};
        q.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
        q.pipeline.max_output_rows = kRows;
        if (keyed) q.key = ResidentI64Projection{B::start(), PropertyId{10}};
        q.value = ResidentI64Projection{B::start(), PropertyId{11}};
        q.aggregate = aggregate;
        q.max_output_rows = kRows;
        auto groups = backend.execute_node_group_pipeline(q, cancel);
        ASSERT_TRUE(groups.has_value()) << groups.error().message();
        const auto& expected = keyed ? by_key : all;
        ASSERT_EQ(groups->size(), expected.size());
        EXPECT_TRUE(validate_group_pipeline_result(q, *groups).has_value());
        std::size_t i = 0;
        for (const auto& [key, w] : expected) {
          SCOPED_TRACE(key ? std::to_string(*key) : "null");
          EXPECT_EQ((*groups)[i].key, key);
          V value;
          switch (aggregate) {
            case Agg::Sum: value = I(w.sum); break;
            case Agg::Average: value = w.values ? F(w.average.value() / static_cast<double>(w.values)) : kNull; break;
            case Agg::Minimum: value = w.lo ? I(*w.lo) : kNull; break;
            case Agg::Maximum: value = w.hi ? I(*w.hi) : kNull; break;
            default: value = I(static_cast<std::int64_t>(w.values)); break;
          }
          EXPECT_EQ((*groups)[i].value, value);
          ++i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::execution::cpu_group_pipeline_test
