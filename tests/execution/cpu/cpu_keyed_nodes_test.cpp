#include "execution/cpu/cpu_keyed_nodes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "execution/cpu/cpu_fixture.h"
#include "graph/index/index_key.h"

namespace qv::execution::cpu_keyed_nodes_test {
namespace {

using testing::i64;
using testing::NodeSpec;
using testing::prop;
using types::ScalarValue;

constexpr KeyedNodeTexts kTexts{"test key meets a stored float", "test node row exceeds u32"};
const std::vector<types::LabelId> kLabels{types::LabelId{1}};
const std::vector<types::PropertyId> kKeys{types::PropertyId{1}, types::PropertyId{2}};

ScalarValue text(const char* s) { return ScalarValue::string(s); }

// A pending change of base row `row`: its new key values, or the node gone.
struct Change {
  std::uint32_t row;
  std::vector<graph::PropertyPair> properties;
  bool live = true;
};

// Nodes labelled 1 holding `values` (first key, second key), an unlabelled
// node holding the first row's keys, an equality index on (1, 1) over the
// captured values when `indexed`, and `changes` pending over them.
ResidentReference resident(const std::vector<std::vector<graph::PropertyPair>>& values,
                           const std::vector<Change>& changes, bool indexed = true) {
  std::vector<NodeSpec> nodes;
  for (std::size_t i = 0; i < values.size(); ++i) nodes.push_back({i + 1, {1}, values[i]});
  nodes.push_back({values.size() + 1, {}, values.front()});
  ResidentProjectImage image = testing::image_of(testing::make_snapshot(nodes, {}), testing::project(1), {0, 1});
  if (indexed) {
    std::map<graph::IndexKey, std::vector<std::uint32_t>> postings;
    for (std::uint32_t row = 0; row < values.size(); ++row) {
      for (const auto& [p, v] : values[row]) {
        if (p != kKeys[0]) continue;
        if (v.kind() == types::ValueKind::Integer) postings[graph::IndexKey::integer(v.as_integer())].push_back(row);
        if (v.kind() == types::ValueKind::String)
          postings[graph::IndexKey::string(v.as_string().view())].push_back(row);
        if (v.kind() == types::ValueKind::Float) postings[graph::IndexKey::float_(v.as_float())].push_back(row);
      }
    }
    graph::DerivedIndexDeviceImage d;
    d.kind = graph::GraphIndexKind::Equality;
    d.label = types::LabelId{1};
    d.properties = {kKeys[0]};
    d.postings.key_offsets.push_back(0);
    d.postings.posting_offsets.push_back(0);
    for (const auto& [key, rows] : postings) {
      graph::encode_compact_key(d.postings.key_bytes, key);
      d.postings.key_offsets.push_back(static_cast<std::uint32_t>(d.postings.key_bytes.size()));
      d.postings.posting_rows.insert(d.postings.posting_rows.end(), rows.begin(), rows.end());
      d.postings.posting_offsets.push_back(static_cast<std::uint32_t>(d.postings.posting_rows.size()));
    }
    image.indexes.indexes.push_back(std::move(d));
  }
  ResidentReference r = ResidentReference::from_image(std::move(image));
  for (const Change& c : changes) {
    graph::NodeDeviceDelta d = testing::node_delta(c.row + 1, c.row, c.properties, true, c.live);
    d.labels = {graph::StoreLabelId(1)};
    r.node_overlay.insert_cow(overlay_row_key(c.row), std::make_shared<const graph::NodeDeviceDelta>(std::move(d)));
  }
  return r;
}

// The rows holding `want`, found the slow way: every visible labelled row
// whose current values equal it.
std::vector<std::uint32_t> expected(const ResidentReference& r, const std::vector<NodeKey>& want) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t row = 0; row < r.node_count; ++row) {
    if (!r.node_is_visible(row, kLabels, 0xFF)) continue;
    bool equal = true;
    for (std::size_t j = 0; j < want.size() && equal; ++j) {
      const auto stored = r.property_value(row, kKeys[j]);
      EXPECT_TRUE(stored.has_value());
      const auto& v = *stored;
      if (!v) equal = false;
      else if (v->kind() == types::ValueKind::Integer) equal = want[j] == NodeKey(v->as_integer());
      else if (v->kind() == types::ValueKind::String) equal = want[j] == NodeKey(std::string(v->as_string().view()));
      else equal = false;
    }
    if (equal) out.push_back(row);
  }
  return out;
}

TEST(KeyedNodeIndex, TheIndexAndTheReadsFindWhatTheNodesHoldNow) {
  const std::vector<std::vector<graph::PropertyPair>> integers{{prop(1, i64(5)), prop(2, text("a"))},
                                                               {prop(1, i64(5)), prop(2, text("b"))},
                                                               {prop(1, i64(7))},
                                                               {prop(1, i64(9)), prop(2, i64(1))},
                                                               {prop(2, text("a"))},
                                                               {prop(1, i64(7))}};
  const std::vector<std::vector<graph::PropertyPair>> texts{{prop(1, text("x")), prop(2, text("a"))},
                                                            {prop(1, text("x")), prop(2, text("b"))},
                                                            {prop(1, text("y"))},
                                                            {prop(1, text("x")), prop(2, text("a"))}};
  // Integers beside a text in the column: an integer key could meet a row
  // the integer postings do not list, so only the texts are answered.
  const std::vector<std::vector<graph::PropertyPair>> mixed{{prop(1, i64(5))}, {prop(1, text("5"))}, {prop(1, i64(5))}};
  const struct Case {
    const char* name;
    std::vector<std::vector<graph::PropertyPair>> values;
    std::vector<Change> changes;
    bool indexed;
    std::vector<std::vector<NodeKey>> queries;
    std::vector<bool> answered;
  } cases[] = {
      {"integers as captured",
       integers,
       {},
       true,
       {{5, "a"}, {5, "b"}, {5, "c"}, {7, "a"}, {9, 1}, {8, "a"}, {5, "a"}},
       {true, true, true, true, true, true, true}},
      // A key moved away and one moved in, a second key changed, a node
      // gone: the postings still list the captured values.
      {"integers with pending changes",
       integers,
       {{0, {prop(1, i64(7)), prop(2, text("a"))}},
        {2, {prop(1, i64(5)), prop(2, text("a"))}},
        {1, {prop(1, i64(5)), prop(2, text("c"))}},
        {5, {prop(1, i64(7))}, false}},
       true,
       {{5, "a"}, {5, "b"}, {5, "c"}, {7, "a"}, {11, "a"}},
       {true, true, true, true, true}},
      {"texts as captured",
       texts,
       {},
       true,
       {{"x", "a"}, {"x", "b"}, {"y", "a"}, {"z", "a"}},
       {true, true, true, true}},
      {"texts with pending changes",
       texts,
       {{3, {prop(1, text("y")), prop(2, text("a"))}}, {2, {prop(1, text("x")), prop(2, text("b"))}}},
       true,
       {{"x", "a"}, {"x", "b"}, {"y", "a"}},
       {true, true, true}},
      {"integers beside texts", mixed, {}, true, {{5, "a"}, {"5", "a"}}, {false, true}},
      {"no index", integers, {}, false, {{5, "a"}, {"x", "a"}}, {false, false}},
  };
  for (const Case& c : cases) {
    const ResidentReference r = resident(c.values, c.changes, c.indexed);
    std::vector<NodeKey> firsts;
    for (const auto& q : c.queries) firsts.push_back(q[0]);
    KeyedNodeIndex index;
    auto resolved = index.resolve(r, kLabels, kKeys[0], firsts, 0xFF, kTexts, types::CancellationToken{});
    ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error().message();
    std::vector<std::optional<std::uint32_t>> text_ids(kKeys.size());
    std::vector<std::uint32_t> rows;
    for (std::size_t k = 0; k < c.queries.size(); ++k) {
      const auto& want = c.queries[k];
      EXPECT_EQ(index.answered(k), c.answered[k]) << c.name << ", query " << k;
      if (!index.answered(k)) continue;
      ASSERT_TRUE(index.rows(r, k, rows).has_value()) << c.name;
      EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << c.name << ", query " << k;
      // Each query's own memory of the texts it matched, as the callers keep.
      std::fill(text_ids.begin(), text_ids.end(), std::nullopt);
      std::vector<std::uint32_t> found;
      for (const std::uint32_t row : rows) {
        if (!r.node_is_visible(row, kLabels, 0xFF)) continue;
        auto holds = node_holds_keys(r, row, kKeys, want, index.held(k) ? 1 : 0, text_ids, kTexts);
        ASSERT_TRUE(holds.has_value()) << c.name;
        if (*holds) found.push_back(row);
      }
      EXPECT_EQ(found, expected(r, want)) << c.name << ", query " << k;
    }
  }
}

TEST(KeyedNodeIndex, AStoredFloatFailsInTheCallersWords) {
  const ResidentReference r =
      resident({{prop(1, i64(1))}, {prop(1, ScalarValue::float_(2.0))}, {prop(1, text("2"))}}, {});
  const auto float_error = [](const auto& result) {
    return !result && result.error().code() == types::ErrorCode::GpuAdmissionFailure &&
           result.error().message() == kTexts.stored_float;
  };
  EXPECT_TRUE(float_error(stored_node_key(r, 1, kKeys[0], kTexts)));
  std::vector<std::optional<std::uint32_t>> text_ids(1);
  EXPECT_TRUE(float_error(
      node_holds_keys(r, 1, std::span(kKeys).first(1), std::vector<NodeKey>{NodeKey(2)}, 0, text_ids, kTexts)));
  NodeRowsByKey scanned;
  scanned.try_emplace(NodeKey(1));
  EXPECT_TRUE(float_error(nodes_by_key(r, kLabels, kKeys[0], 0xFF, false, true, kTexts, {}, scanned)));
  // A pending float under a key the index answers is met among the changes.
  const ResidentReference pending =
      resident({{prop(1, text("a"))}, {prop(1, text("b"))}}, {{1, {prop(1, ScalarValue::float_(1.5))}}});
  KeyedNodeIndex index;
  EXPECT_TRUE(
      float_error(index.resolve(pending, kLabels, kKeys[0], std::vector<NodeKey>{NodeKey("a")}, 0xFF, kTexts, {})));
}

TEST(KeyedNodeIndex, FloatsKeyAsTheNumbersTheyEqual) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  struct Case {
    double value;
    std::optional<NodeKey> key;
  };
  const std::vector<Case> cases = {
      {2.0, NodeKey(std::int64_t{2})},
      {-0.0, NodeKey(std::int64_t{0})},
      {kExact, NodeKey(std::int64_t{9007199254740992})},
      {-kExact, NodeKey(std::int64_t{-9007199254740992})},
      {2.5, NodeKey(2.5)},
      {-1e-300, NodeKey(-1e-300)},
      {kExact * 2, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(float_node_key(c.value), c.key) << c.value;

  // Stored floats and Booleans key so where the caller compares floats;
  // one that does not key fails in the caller's words.
  constexpr KeyedNodeTexts kFloats{"test key meets a stored float", "test node row exceeds u32", true};
  const ResidentReference r = resident({{prop(1, ScalarValue::float_(2.0))},
                                        {prop(1, ScalarValue::float_(2.5))},
                                        {prop(1, ScalarValue::boolean(true))},
                                        {prop(1, ScalarValue::float_(std::numeric_limits<double>::infinity()))}},
                                       {}, false);
  EXPECT_EQ(stored_node_key(r, 0, kKeys[0], kFloats).value(), NodeKey(std::int64_t{2}));
  EXPECT_EQ(stored_node_key(r, 1, kKeys[0], kFloats).value(), NodeKey(2.5));
  EXPECT_EQ(stored_node_key(r, 2, kKeys[0], kFloats).value(), NodeKey(true));
  const auto infinite = stored_node_key(r, 3, kKeys[0], kFloats);
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().message(), kFloats.stored_float);
  EXPECT_FALSE(stored_node_key(r, 0, kKeys[0], kTexts));

  // The index answers integer and text first keys; a Boolean or float one
  // is left to the caller's own reading.
  const ResidentReference indexed = resident({{prop(1, i64(1))}, {prop(1, text("t"))}}, {});
  KeyedNodeIndex index;
  ASSERT_TRUE(index.resolve(indexed, kLabels, kKeys[0],
                            std::vector<NodeKey>{NodeKey(true), NodeKey(1.5), NodeKey(std::string("t"))}, 0xFF, kFloats,
                            {}));
  EXPECT_FALSE(index.answered(0));
  EXPECT_FALSE(index.answered(1));
  EXPECT_TRUE(index.answered(2));
}

// A caller keying every float exactly: the host's equality of numbers
// (a whole float is the integer of its value, exactly, whatever its size
// within the integer range; -0.0 is 0; a NaN equals nothing), so no stored
// value fails the lookup.
TEST(KeyedNodeIndex, ExactFloatsKeyAsTheHostComparesNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::optional<NodeKey>> cases[] = {
      {2.0, NodeKey(std::int64_t{2})},
      {-0.0, NodeKey(std::int64_t{0})},
      {0x1p60, NodeKey(std::int64_t{1} << 60)},
      {-0x1p63, NodeKey(std::numeric_limits<std::int64_t>::min())},
      {0x1p63, NodeKey(0x1p63)},
      {1e300, NodeKey(1e300)},
      {kInf, NodeKey(kInf)},
      {-kInf, NodeKey(-kInf)},
      {2.5, NodeKey(2.5)},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& [value, key] : cases) EXPECT_EQ(exact_float_key(value), key) << value;

  constexpr KeyedNodeTexts kExact{"test key meets a stored float", "test node row exceeds u32", true, true};
  const ResidentReference r = resident({{prop(1, ScalarValue::float_(kInf))},
                                        {prop(1, ScalarValue::float_(std::numeric_limits<double>::quiet_NaN()))},
                                        {prop(1, ScalarValue::float_(0x1p60))}},
                                       {}, false);
  EXPECT_EQ(stored_node_key(r, 0, kKeys[0], kExact).value(), NodeKey(kInf));
  EXPECT_EQ(stored_node_key(r, 1, kKeys[0], kExact).value(), std::nullopt);
  EXPECT_EQ(stored_node_key(r, 2, kKeys[0], kExact).value(), NodeKey(std::int64_t{1} << 60));
  NodeRowsByKey scanned;
  scanned.try_emplace(NodeKey(std::int64_t{1} << 60));
  scanned.try_emplace(NodeKey(kInf));
  ASSERT_TRUE(nodes_by_key(r, kLabels, kKeys[0], 0xFF, false, true, kExact, {}, scanned));
  EXPECT_EQ(scanned.at(NodeKey(std::int64_t{1} << 60)), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(scanned.at(NodeKey(kInf)), (std::vector<std::uint32_t>{0}));

  // Over a column of integers alone no base row holds a Boolean or a float
  // that is not whole: the index answers them by the pending rows alone.
  const std::vector<std::vector<graph::PropertyPair>> integers{{prop(1, i64(1))}, {prop(1, i64(2))}, {prop(1, i64(3))}};
  const std::vector<NodeKey> firsts{NodeKey(2.5), NodeKey(true), NodeKey(std::int64_t{2})};
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    const ResidentReference changed =
        resident(integers, pending ? std::vector<Change>{{0, {prop(1, ScalarValue::float_(2.5))}},
                                                         {1, {prop(1, ScalarValue::boolean(true))}},
                                                         {2, {prop(1, ScalarValue::float_(2.0))}}}
                                   : std::vector<Change>{});
    KeyedNodeIndex index;
    ASSERT_TRUE(index.resolve(changed, kLabels, kKeys[0], firsts, 0xFF, kExact, {}));
    std::vector<std::uint32_t> rows;
    std::vector<std::optional<std::uint32_t>> text_ids(1);
    for (std::size_t k = 0; k < firsts.size(); ++k) {
      ASSERT_TRUE(index.answered(k)) << k;
      ASSERT_TRUE(index.rows(changed, k, rows));
      std::vector<std::uint32_t> found;
      for (const std::uint32_t row : rows) {
        auto holds = node_holds_keys(changed, row, std::span(kKeys).first(1), std::span(&firsts[k], 1),
                                     index.held(k) ? 1 : 0, text_ids, kExact);
        ASSERT_TRUE(holds) << holds.error().message();
        if (*holds && changed.node_is_visible(row, kLabels, 0xFF)) found.push_back(row);
      }
      // Before the changes only integer 2 is held (by row 1); after them
      // row k holds query k.
      const std::vector<std::uint32_t> want = pending  ? std::vector<std::uint32_t>{static_cast<std::uint32_t>(k)}
                                              : k == 2 ? std::vector<std::uint32_t>{1}
                                                       : std::vector<std::uint32_t>{};
      EXPECT_EQ(found, want) << k;
    }
  }
  // Beside a text in the column, a Boolean key is the caller's to find.
  const ResidentReference mixed = resident({{prop(1, i64(1))}, {prop(1, text("x"))}}, {});
  KeyedNodeIndex index;
  ASSERT_TRUE(index.resolve(mixed, kLabels, kKeys[0], std::vector<NodeKey>{NodeKey(true)}, 0xFF, kExact, {}));
  EXPECT_FALSE(index.answered(0));
}

}  // namespace
}  // namespace qv::execution::cpu_keyed_nodes_test
