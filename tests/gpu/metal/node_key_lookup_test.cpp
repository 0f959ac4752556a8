// Stored nodes by an integer, float, text or Boolean property value on the device: every
// answer is the one a walk over the reference's rows gives (the smallest
// visible row of the labels holding the value, and how many do), over
// labels, layers, dead rows, duplicates, the integer edges, texts that are
// prefixes of each other, empty or not ASCII, floats against integer and
// float keys (whole floats, -0.0, NaN, infinities, the edges of exactness
// and of the integer range), and keys of the other kind;
// the decoder refuses a change to any word it relies on; a property held in
// a mix of kinds is refused unless the caller admits a mix, and then
// answered as the walk answers it. Integer keys through a captured index's
// sorted keys: the device's search is the host's over random keys, and the
// decoder refuses any other word and a key of another form than the
// encoder writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_fixture.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/node_key_lookup.h"
#include "graph/index/index_key.h"

namespace qv::gpu::node_key_lookup_test {
namespace {

using namespace testing;
using types::ErrorCode;

constexpr std::uint64_t kL = 1, kM = 2, kUnknown = 77;
constexpr std::uint64_t kK = 1, kText = 2, kMissing = 9, kName = 3, kMixed = 4, kFloat = 5, kNumbers = 6, kFlag = 7,
                        kDated = 8;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double k2p53 = 9007199254740992.0, k2p63 = 9223372036854775808.0;
// 0.5's bits read as an integer: a whole float of that value shares 0.5's
// word in the table.
const double kHalfBits = static_cast<double>(std::bit_cast<std::int64_t>(0.5));
const double kFloats[] = {1.0, -0.0,  0.0,    kNaN, kInf,      -kInf, k2p53, k2p53 + 2, 0.5,
                          2.5, k2p63, -k2p63, 1.0,  kHalfBits, 0.5,   -2.5,  kNaN,      4.0};

const char* const kNames[] = {"ann", "anna", "", "Zo\u00eb", "ann", "\u65e5\u672c", "anna "};

// Values repeat (several of them under one label, across labels), meet
// INT64_MIN and INT64_MAX and values whose home slots collide in a small
// table; some nodes lack the value, are dead, carry no label or are of a
// layer not read.
types::Rc<graph::GraphSnapshot> graph_of() {
  std::vector<NodeSpec> nodes;
  const std::int64_t ks[] = {5, 5, INT64_MIN, INT64_MAX, -1, 0, 16, 32, 48, 5, 7, 7, -1, 100, 3, 3, 16, 64};
  for (std::uint32_t r = 0; r < std::size(ks); ++r) {
    std::vector<graph::PropertyPair> props;
    if (r % 7 != 6) props.push_back(prop(kK, i64(ks[r])));
    props.push_back(prop(kText, types::ScalarValue::string("t" + std::to_string(r))));
    if (r % 5 != 4) props.push_back(prop(kName, types::ScalarValue::string(kNames[r % 7])));
    props.push_back(prop(kMixed, r % 2 == 0 ? i64(r) : types::ScalarValue::string(std::to_string(r))));
    if (r % 9 != 8) props.push_back(prop(kFloat, types::ScalarValue::float_(kFloats[r])));
    props.push_back(prop(kNumbers, r % 2 == 0 ? i64(r) : types::ScalarValue::float_(r)));
    if (r % 4 != 3) props.push_back(prop(kFlag, types::ScalarValue::boolean(r % 3 == 0)));
    std::vector<std::uint64_t> labels;
    if (r % 3 != 2) labels.push_back(kL);
    if (r % 2 == 0) labels.push_back(kM);
    nodes.push_back({500 + 3 * std::uint64_t{r}, labels, props});
  }
  nodes[9].live = 0;
  nodes[10].layer = types::Layer::KNOWLEDGE;
  nodes[15].layer = types::Layer::WORKSPACE;
  return make_snapshot(nodes, {});
}

// The reference's answer: the visible rows of the labels holding `value`.
std::pair<NodeKeyMatch, std::vector<std::uint32_t>> walked(const execution::ResidentReference& r,
                                                           const NodeKeyScope& scope,
                                                           const execution::ResidentMatchKey& value) {
  NodeKeyMatch m;
  std::vector<std::uint32_t> rows;
  for (std::uint32_t d = 0; d < r.node_count; ++d) {
    if (!r.node_is_visible(d, scope.labels, scope.read_layers)) continue;
    const auto v = r.property_value(d, scope.property);
    if (!v || !execution::resident_stored_holds_key(*v, value)) continue;
    if (m.count++ == 0) m.first = d;
    rows.push_back(d);
  }
  return {m, rows};
}

const std::vector<std::int64_t> kQueries = {5, 5, 7, -1, 0, INT64_MIN, INT64_MAX, 16, 32, 48, 64, 3, 100, 1, 2, -5};
using Keys = std::vector<execution::ResidentMatchKey>;
const Keys kIntegers(kQueries.begin(), kQueries.end());
// Each stored name, some twice, texts a byte away from them, texts no node
// holds, and keys of other kinds (a number that is a name's digits).
const Keys kTexts = {std::string("ann"),
                     std::string("anna"),
                     std::string(""),
                     std::string("Zo\u00eb"),
                     std::string("ann"),
                     std::string("\u65e5\u672c"),
                     std::string("anna "),
                     std::string("an"),
                     std::string("Ann"),
                     std::string("Zoe"),
                     std::string("t3"),
                     std::string("nobody"),
                     std::int64_t{5},
                     true,
                     2.5,
                     std::string("\u65e5")};
// Numbers as the callers key them (a whole float within the integer range
// as its integer), and as they never do (a whole float, a NaN), which
// equal no stored float either way.
const Keys kNumberKeys = {std::int64_t{1},
                          std::int64_t{0},
                          std::int64_t{9007199254740992},
                          std::int64_t{9007199254740993},
                          std::int64_t{9007199254740994},
                          0.5,
                          2.5,
                          -2.5,
                          kInf,
                          -kInf,
                          k2p63,
                          std::int64_t{INT64_MIN},
                          std::bit_cast<std::int64_t>(0.5),
                          std::int64_t{4},
                          std::int64_t{5},
                          std::string("1"),
                          true,
                          1.0,
                          kNaN,
                          std::int64_t{-1}};
// Both Booleans, twice, and keys of the other kinds that read as them.
const Keys kBooleans = {true, false, true, std::int64_t{1}, std::int64_t{0}, std::string("true"), 1.5, false};
std::string shown(const execution::ResidentMatchKey& k) {
  if (const auto* t = std::get_if<std::string>(&k)) return "'" + *t + "'";
  if (const auto* i = std::get_if<std::int64_t>(&k)) return std::to_string(*i);
  if (const auto* f = std::get_if<double>(&k)) return std::to_string(*f) + " (float)";
  if (const auto* b = std::get_if<bool>(&k)) return *b ? "true" : "false";
  return "another kind";
}

TEST(NodeKeyLookup, AnswersAsAWalkOverTheRows) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const auto label = [](std::uint64_t l) { return types::LabelId{l}; };
  const struct {
    const char* what;
    std::vector<types::LabelId> labels;
    std::uint64_t property;
    std::uint8_t layers;
    Keys queries;
  } cases[] = {
      {"one label, every layer", {label(kL)}, kK, 0x07, kIntegers},
      {"two labels", {label(kL), label(kM)}, kK, 0x07, kIntegers},
      {"no label", {}, kK, 0x07, kIntegers},
      {"the observed layer alone", {label(kL)}, kK, 0x01, kIntegers},
      {"no layer read", {label(kL)}, kK, 0x00, kIntegers},
      {"a label no node carries", {label(kUnknown)}, kK, 0x07, kIntegers},
      {"a property no node holds", {label(kL)}, kMissing, 0x07, kIntegers},
      {"no value asked", {label(kL)}, kK, 0x07, {}},
      {"texts, one label", {label(kL)}, kName, 0x07, kTexts},
      {"texts, two labels, the observed layer", {label(kL), label(kM)}, kName, 0x01, kTexts},
      {"texts, no label", {}, kName, 0x07, kTexts},
      {"texts where integers are stored", {label(kL)}, kK, 0x07, kTexts},
      {"integers where texts are stored", {}, kName, 0x07, kIntegers},
      {"texts no two nodes share", {}, kText, 0x07, kTexts},
      {"texts of a property no node holds", {}, kMissing, 0x07, kTexts},
      {"floats, one label", {label(kL)}, kFloat, 0x07, kNumberKeys},
      {"floats, two labels, the observed layer", {label(kL), label(kM)}, kFloat, 0x01, kNumberKeys},
      {"floats, no label", {}, kFloat, 0x07, kNumberKeys},
      {"numbers where integers are stored", {}, kK, 0x07, kNumberKeys},
      {"integers where floats are stored", {}, kFloat, 0x07, kIntegers},
      {"texts where floats are stored", {}, kFloat, 0x07, kTexts},
      {"Booleans, one label", {label(kL)}, kFlag, 0x07, kBooleans},
      {"Booleans, two labels, the observed layer", {label(kL), label(kM)}, kFlag, 0x01, kBooleans},
      {"Booleans, no label", {}, kFlag, 0x07, kBooleans},
      {"Booleans where integers are stored", {}, kK, 0x07, kBooleans},
      {"integers and texts where Booleans are stored", {}, kFlag, 0x07, kTexts},
  };
  const execution::DeviceMemoryGovernor g = governor();
  const types::CancellationToken cancel;
  for (const auto& c : cases) {
    const NodeKeyScope scope{c.labels, types::PropertyId{c.property}, c.layers};
    auto found = lookup_node_keys(p.device, g, *p.image, scope, c.queries, cancel);
    ASSERT_TRUE(found) << c.what << ": " << found.error().message();
    ASSERT_EQ(found->matches.size(), c.queries.size()) << c.what;
    for (std::size_t i = 0; i < c.queries.size(); ++i) {
      const auto [match, rows] = walked(*reference, scope, c.queries[i]);
      EXPECT_EQ(found->matches[i], match) << c.what << " value " << shown(c.queries[i]);
      const auto got = found->rows_of(i);
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), rows) << c.what << " value " << shown(c.queries[i]);
    }
  }
}

// A Boolean column's words are its bytes where held; a byte past 1 is a
// corrupt column, never a key.
TEST(NodeKeyLookup, BooleanWordsAndTheirFaults) {
  const std::vector<std::uint8_t> values = {1, 0, 1, 0}, validity = {1, 1, 0, 1};
  auto words = node_key_boolean_values({values, validity}, 6);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->words, (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(words->held, (std::vector<std::uint8_t>{1, 1, 0, 1, 0, 0}));
  const std::vector<std::uint8_t> flipped = {1, 0, 1, 2};
  auto bad = node_key_boolean_values({flipped, validity}, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(bad.error().message(), "Metal node key lookup read a Boolean byte past 1");
  // Not held: its byte is not read.
  const std::vector<std::uint8_t> unheld = {1, 0, 2, 0};
  EXPECT_TRUE(node_key_boolean_values({unheld, validity}, 4));
}

// A dictionary of the empty text alone holds no bytes at all.
TEST(NodeKeyLookup, EmptyTextsAlone) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 4; ++r) {
    std::vector<graph::PropertyPair> props;
    if (r != 2) props.push_back(prop(kName, types::ScalarValue::string("")));
    nodes.push_back({700 + r, {kL}, props});
  }
  const Pair p = pair_of(make_snapshot(nodes, {}));
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const NodeKeyScope scope{{types::LabelId{kL}}, types::PropertyId{kName}, 0x07};
  const Keys queries = {std::string(""), std::string("a"), std::int64_t{0}, std::string("")};
  const types::CancellationToken cancel;
  auto found = lookup_node_keys(p.device, governor(), *p.image, scope, queries, cancel);
  ASSERT_TRUE(found) << found.error().message();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto [match, rows] = walked(*reference, scope, queries[i]);
    EXPECT_EQ(found->matches[i], match) << i;
    const auto got = found->rows_of(i);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), rows) << i;
  }
  EXPECT_EQ(found->matches[0].count, 3u);
}

TEST(NodeKeyLookup, RefusesAPropertyOfMixedKindsAndAnExhaustedBudget) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const types::CancellationToken cancel;
  for (const std::uint64_t property : {kMixed, kNumbers}) {
    const NodeKeyScope mixed{{types::LabelId{kL}}, types::PropertyId{property}, 0x07};
    for (const Keys* queries : {&kIntegers, &kTexts, &kNumberKeys, static_cast<const Keys*>(nullptr)}) {
      // Refused whatever is asked, even nothing: the host compares a mix.
      const Keys none;
      auto refused = lookup_node_keys(p.device, governor(), *p.image, mixed, queries ? *queries : none, cancel);
      ASSERT_FALSE(refused) << property;
      EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << property;
    }
  }
  const NodeKeyScope keys{{types::LabelId{kL}}, types::PropertyId{kK}, 0x07};
  auto starved = lookup_node_keys(p.device, governor(64), *p.image, keys, kQueries, cancel);
  EXPECT_FALSE(starved);
  const NodeKeyScope names{{types::LabelId{kL}}, types::PropertyId{kName}, 0x07};
  EXPECT_FALSE(lookup_node_keys(p.device, governor(64), *p.image, names, kTexts, cancel));
  const NodeKeyScope floats{{types::LabelId{kL}}, types::PropertyId{kFloat}, 0x07};
  EXPECT_FALSE(lookup_node_keys(p.device, governor(64), *p.image, floats, kNumberKeys, cancel));
}

// Where the caller admits them, values of several kinds in one column are
// looked up by their kinds' words: every answer is the walk's, an integer
// that shares a word with a float's bits (0.5's bits as an integer), a
// text's hash or a Boolean's word is cut apart from it, a whole float
// meets its integer, a NaN nothing, a text only its bytes (never the
// number of its digits), a Boolean only itself. A column holding a kind
// beyond those (a date) beside them is still refused.
TEST(NodeKeyLookup, ValuesOfSeveralKindsWhereTheCallerAdmitsThem) {
  const std::int64_t half = std::bit_cast<std::int64_t>(0.5);
  const std::vector<types::ScalarValue> stored{i64(5),
                                               types::ScalarValue::float_(5.0),
                                               types::ScalarValue::float_(0.5),
                                               i64(half),
                                               i64(0),
                                               types::ScalarValue::float_(-0.0),
                                               types::ScalarValue::float_(kNaN),
                                               i64(INT64_MIN),
                                               types::ScalarValue::float_(-k2p63),
                                               types::ScalarValue::float_(k2p53),
                                               i64(9007199254740993),
                                               types::ScalarValue::float_(kInf),
                                               i64(5)};
  const std::int64_t true_word = static_cast<std::int64_t>(kNodeKeyMixedBoolean | 1);
  const std::int64_t x_hash = node_key_text_hash("x");
  const std::vector<types::ScalarValue> kinds{i64(1),
                                              types::ScalarValue::string("1"),
                                              types::ScalarValue::boolean(true),
                                              types::ScalarValue::float_(1.0),
                                              types::ScalarValue::string("x"),
                                              types::ScalarValue::boolean(false),
                                              types::ScalarValue::string(""),
                                              types::ScalarValue::float_(0.5),
                                              types::ScalarValue::string("x"),
                                              i64(true_word),
                                              i64(x_hash),
                                              types::ScalarValue::float_(kNaN),
                                              types::ScalarValue::boolean(true)};
  std::vector<NodeSpec> nodes;
  for (std::size_t r = 0; r < stored.size(); ++r)
    nodes.push_back({1000 + r,
                     r == 12 ? std::vector<std::uint64_t>{kM} : std::vector<std::uint64_t>{kL},
                     {prop(kNumbers, stored[r]), prop(kMixed, kinds[r]),
                      prop(kDated, r % 2 == 0 ? i64(1) : types::ScalarValue::date(1))}});
  nodes.push_back({2000, {kL}, {}});
  const Pair p = pair_of(make_snapshot(nodes, {}));
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const Keys asked{std::int64_t{5},
                   5.0,
                   0.5,
                   std::int64_t{half},
                   std::int64_t{0},
                   std::int64_t{INT64_MIN},
                   std::int64_t{9007199254740992},
                   std::int64_t{9007199254740993},
                   kInf,
                   kNaN,
                   std::string("5"),
                   true,
                   std::int64_t{6}};
  const types::CancellationToken cancel;
  for (const auto& labels : {std::vector<types::LabelId>{types::LabelId{kL}}, std::vector<types::LabelId>{}}) {
    NodeKeyScope scope{labels, types::PropertyId{kNumbers}, 0x07};
    scope.mixed_kinds = true;
    auto found = lookup_node_keys(p.device, governor(), *p.image, scope, asked, cancel);
    ASSERT_TRUE(found) << found.error().message();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto [match, rows] = walked(*reference, scope, asked[i]);
      EXPECT_EQ(found->matches[i], match) << labels.size() << " labels, " << shown(asked[i]);
      const auto got = found->rows_of(i);
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), rows) << shown(asked[i]);
    }
    NodeKeyScope mixed{labels, types::PropertyId{kMixed}, 0x07};
    mixed.mixed_kinds = true;
    const Keys kinds_asked{std::int64_t{1},
                           std::string("1"),
                           true,
                           false,
                           std::string("x"),
                           std::string("X"),
                           std::string(""),
                           0.5,
                           std::int64_t{half},
                           std::int64_t{true_word},
                           std::int64_t{x_hash},
                           kNaN,
                           1.0,
                           std::int64_t{0},
                           std::string("x")};
    found = lookup_node_keys(p.device, governor(), *p.image, mixed, kinds_asked, cancel);
    ASSERT_TRUE(found) << found.error().message();
    for (std::size_t i = 0; i < kinds_asked.size(); ++i) {
      const auto [match, rows] = walked(*reference, mixed, kinds_asked[i]);
      EXPECT_EQ(found->matches[i], match) << labels.size() << " labels, " << shown(kinds_asked[i]);
      const auto got = found->rows_of(i);
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), rows) << shown(kinds_asked[i]);
    }
    // The walk finds what the column holds: both texts "x", and true on
    // each node of the labels holding it.
    EXPECT_EQ(found->matches[4].count, 2u);
    EXPECT_EQ(found->matches[2].count, labels.empty() ? 2u : 1u);
    NodeKeyScope dated{labels, types::PropertyId{kDated}, 0x07};
    dated.mixed_kinds = true;
    auto refused = lookup_node_keys(p.device, governor(), *p.image, dated, asked, cancel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  }
}

// A mixed column's words on the host: an integer as itself, a float as
// its class, a text as its bytes' hash, a Boolean as its word, a NaN and a
// row without a value held by none; a value of another kind leaves the
// column to the host, and a span outside the payload, a number or a
// Boolean of another length, a Boolean byte past 1 or a text that is not
// UTF-8 is corrupt.
TEST(NodeKeyLookup, MixedWordsAndTheirFaults) {
  const auto number = [](std::uint8_t tag, std::uint64_t word) {
    std::vector<std::uint8_t> b{tag};
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
    return b;
  };
  const std::vector<std::vector<std::uint8_t>> values{number(2, 7),
                                                      number(3, std::bit_cast<std::uint64_t>(7.0)),
                                                      number(3, std::bit_cast<std::uint64_t>(0.5)),
                                                      number(3, std::bit_cast<std::uint64_t>(kNaN)),
                                                      number(2, static_cast<std::uint64_t>(-3)),
                                                      {4, '7'},
                                                      {1, 1},
                                                      {1, 0},
                                                      {4}};
  std::vector<std::uint8_t> payload;
  std::vector<std::uint32_t> spans;
  for (const auto& v : values) {
    spans.push_back(static_cast<std::uint32_t>(payload.size()));
    payload.insert(payload.end(), v.begin(), v.end());
    spans.push_back(static_cast<std::uint32_t>(payload.size()));
  }
  spans.insert(spans.end(), {0, 0});  // a row without a value
  constexpr std::uint64_t kRows = 10;
  std::vector<std::uint8_t> validity{1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  auto words = node_key_mixed_values({spans, payload, validity}, kRows);
  ASSERT_TRUE(words) << words.error().message();
  const std::int64_t half = std::bit_cast<std::int64_t>(0.5);
  const auto truth = [](std::uint64_t b) { return static_cast<std::int64_t>(kNodeKeyMixedBoolean | b); };
  EXPECT_EQ(words->words, (std::vector<std::int64_t>{7, 7, half, 0, -3, node_key_text_hash("7"), truth(1), truth(0),
                                                     node_key_text_hash(""), 0}));
  EXPECT_EQ(words->held, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 1, 1, 1, 0}));
  const Keys keys{std::int64_t{7}, 0.5, std::int64_t{half}, std::string("7"), true, false, std::string(""),
                  std::int64_t{1}};
  // Each key's word is the one its kind's stored values take.
  const std::vector<std::int64_t> key_words{
      7, half, half, node_key_text_hash("7"), truth(1), truth(0), node_key_text_hash(""), 1};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(node_key_mixed_word(keys[i]), key_words[i]) << shown(keys[i]);
  NodeKeyAnswers groups;
  groups.matches.assign(keys.size(), {0, 9});
  groups.begins.assign(keys.size(), 0);
  groups.rows = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const NodeKeyAnswers cut = cut_node_key_mixed(groups, keys, {spans, payload, validity});
  const std::vector<std::vector<std::uint32_t>> expected{{0, 1}, {2}, {}, {5}, {6}, {7}, {8}, {}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto rows = cut.rows_of(i);
    EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.end()), expected[i]) << shown(keys[i]);
  }

  struct Fault {
    const char* what;
    std::size_t at;  // a byte of the payload, or of the spans past it
    std::uint8_t value;
    ErrorCode code;
  };
  // Payload bytes: each number is nine, from 0; the text "7" is at 45, the
  // Booleans at 47 and 49.
  const Fault faults[] = {
      {"a bytes value's tag", 9, 5, ErrorCode::GpuAdmissionFailure},
      {"a date's tag", 0, 6, ErrorCode::GpuAdmissionFailure},
      {"a Boolean's tag on a number", 0, 1, ErrorCode::CorruptStorage},
      {"a text's tag on bytes that are not UTF-8", 18, 4, ErrorCode::CorruptStorage},
      {"a number's tag on a text", 45, 2, ErrorCode::CorruptStorage},
      {"a Boolean byte past 1", 48, 2, ErrorCode::CorruptStorage},
      {"a text byte that is not UTF-8", 46, 0xff, ErrorCode::CorruptStorage},
  };
  for (const auto& f : faults) {
    auto bad = payload;
    bad[f.at] = f.value;
    auto r = node_key_mixed_values({spans, bad, validity}, kRows);
    ASSERT_FALSE(r) << f.what;
    EXPECT_EQ(r.error().code(), f.code) << f.what;
  }
  // A text's tag on a number's bytes that are UTF-8 reads as that text.
  auto retagged = payload;
  retagged[9] = 4;
  words = node_key_mixed_values({spans, retagged, validity}, kRows);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->words[1], node_key_text_hash(std::string_view(reinterpret_cast<const char*>(&payload[10]), 8)));
  auto outside = spans;
  outside[1] = static_cast<std::uint32_t>(payload.size() + 1);
  auto r = node_key_mixed_values({outside, payload, validity}, kRows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  auto short_number = spans;
  short_number[1] -= 1;
  r = node_key_mixed_values({short_number, payload, validity}, kRows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  r = node_key_mixed_values({std::span(spans).first(4), payload, validity}, kRows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
}

// The device classes each stored float by its bits; the host checks the
// table against its own keys of the same floats, so a class the device
// got wrong is refused. Every float here, around the edges of exactness,
// of the integer range and of the subnormals, answers as the host keys it.
TEST(NodeKeyLookup, DeviceFloatClassesAreTheHosts) {
  std::vector<double> floats;
  for (int e = -1075; e <= 1024; e += 1) {
    const double base = std::ldexp(1.0, e);
    for (const double f : {base, std::nextafter(base, 0.0), std::nextafter(base, kInf), base * 1.5, base + 1.0})
      for (const double sign : {1.0, -1.0}) floats.push_back(sign * f);
  }
  for (const double f : {0.0, -0.0, kInf, -kInf, kNaN, 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
                         1.7976931348623157e308, 0.1, 1.0 / 3.0, 123456789.0, -k2p63, k2p63})
    floats.push_back(f);
  std::vector<NodeSpec> nodes;
  Keys asked;
  for (std::size_t r = 0; r < floats.size(); ++r) {
    nodes.push_back({1000 + r, {kL}, {prop(kFloat, types::ScalarValue::float_(floats[r]))}});
    if (const auto key = execution::exact_float_key(floats[r])) asked.push_back(*key);
  }
  const Pair p = pair_of(make_snapshot(nodes, {}));
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const NodeKeyScope scope{{types::LabelId{kL}}, types::PropertyId{kFloat}, 0x07};
  const types::CancellationToken cancel;
  auto found = lookup_node_keys(p.device, governor(), *p.image, scope, asked, cancel);
  ASSERT_TRUE(found) << found.error().message();
  // The rows of each key, from one walk over the reference's rows.
  std::unordered_map<execution::ResidentMatchKey, std::vector<std::uint32_t>> by_key;
  for (std::uint32_t d = 0; d < reference->node_count; ++d) {
    const auto v = reference->property_value(d, scope.property);
    ASSERT_TRUE(v && *v);
    if (const auto key = execution::resident_match_key(**v)) by_key[*key].push_back(d);
  }
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const std::vector<std::uint32_t>& rows = by_key.at(asked[i]);
    EXPECT_EQ(found->matches[i], (NodeKeyMatch{rows.front(), static_cast<std::uint32_t>(rows.size())}))
        << shown(asked[i]);
    const auto got = found->rows_of(i);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), rows) << shown(asked[i]);
  }
}

// A float's word is its host key's: a whole float within the integer
// range its integer (-0.0 is 0), another its bits; a NaN held by no row.
// Rows sharing a word (0.5 and the whole float of 0.5's bits) are cut to
// the rows whose float equals the key.
TEST(NodeKeyLookup, FloatWordsAndTheirCut) {
  const std::vector<double> stored{0.5, -0.0, kHalfBits, 0.0, kNaN, kInf, k2p63, -k2p63, 7.0, 0.5};
  std::vector<std::int64_t> bits;
  for (const double f : stored) bits.push_back(std::bit_cast<std::int64_t>(f));
  std::vector<std::uint8_t> validity(stored.size(), 1);
  validity[8] = 0;
  const NodeKeyFloatColumns columns{bits, validity};
  const NodeKeyFloatValues values = node_key_float_values(columns, stored.size() + 1);
  const auto half = std::bit_cast<std::int64_t>(0.5);
  const std::vector<std::int64_t> words{
      half,      0, half, 0, 0, std::bit_cast<std::int64_t>(kInf), std::bit_cast<std::int64_t>(k2p63),
      INT64_MIN, 0, half, 0};
  const std::vector<std::uint8_t> held{1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0};
  EXPECT_EQ(values.words, words);
  EXPECT_EQ(values.held, held);

  const Keys keys{0.5, half, std::int64_t{0}, kInf, std::int64_t{7}, k2p63, std::int64_t{INT64_MIN}, 0.5};
  NodeKeyAnswers groups;
  groups.matches.assign(keys.size(), {0, 10});
  groups.begins.assign(keys.size(), 0);
  groups.rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const NodeKeyAnswers cut = cut_node_key_floats(groups, keys, columns);
  const std::vector<std::vector<std::uint32_t>> expected{{0, 9}, {2}, {1, 3}, {5}, {8}, {6}, {7}, {0, 9}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto rows = cut.rows_of(i);
    EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.end()), expected[i]) << shown(keys[i]);
  }
}

// The texts the table's words are checked against are the image's own,
// hashed on the host: equal bytes one value, and an id or offsets outside
// the dictionary refused rather than read.
TEST(NodeKeyLookup, TextValuesAreTheDictionarysBytes) {
  // Texts "ab", "", "ab" again (a repeated entry), "\u00e9".
  const std::vector<std::uint32_t> offsets{0, 2, 2, 4, 6};
  const std::string bytes = "abab\u00e9";
  const std::vector<std::uint8_t> byte_view(bytes.begin(), bytes.end());
  const std::vector<std::uint32_t> ids{0, 1, 2, 3, 0, 7};
  const std::vector<std::uint8_t> validity{1, 1, 1, 1, 0, 0};
  const NodeKeyTextColumns c{ids, validity, offsets, byte_view};
  auto values = node_key_text_values(c, ids.size());
  ASSERT_TRUE(values) << values.error().message();
  const std::vector<std::int64_t> expected{
      node_key_text_hash("ab"), node_key_text_hash(""), node_key_text_hash("ab"), node_key_text_hash("\u00e9"), 0, 0};
  EXPECT_EQ(*values, expected);
  EXPECT_NE(node_key_text_hash("ab"), node_key_text_hash("ab "));
  EXPECT_NE(node_key_text_hash(""), node_key_text_hash(std::string(1, '\0')));
  const std::vector<std::uint8_t> all{1, 1, 1, 1, 1, 1};
  const std::vector<std::uint32_t> backwards{0, 2, 1, 4, 6}, beyond{0, 2, 2, 4, 9};
  const struct {
    const char* what;
    NodeKeyTextColumns columns;
  } bad[] = {
      {"an id outside the dictionary", {ids, all, offsets, byte_view}},
      {"offsets that run backwards", {ids, validity, backwards, byte_view}},
      {"offsets beyond the bytes", {ids, validity, beyond, byte_view}},
  };
  for (const auto& b : bad) {
    auto refused = node_key_text_values(b.columns, ids.size());
    ASSERT_FALSE(refused) << b.what;
    EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage) << b.what;
  }
}

// Rows the table grouped by one hash hold several texts (as a collision
// would): each asked text keeps exactly the rows of its bytes, asked once or
// again, first in its group or not.
TEST(NodeKeyLookup, TextsSharingAHashNeverMatchEachOther) {
  const std::vector<std::uint32_t> offsets{0, 1, 2, 4};  // "a", "b", "ab"
  const std::string bytes = "abab";
  const std::vector<std::uint8_t> byte_view(bytes.begin(), bytes.end());
  const std::vector<std::uint32_t> ids{0, 1, 0, 2, 1};
  const std::vector<std::uint8_t> validity(ids.size(), 1);
  const NodeKeyTextColumns columns{ids, validity, offsets, byte_view};
  const std::vector<std::string_view> asked{"b", "a", "b", "ab", "c", "a", "a"};
  NodeKeyAnswers groups;
  groups.matches.assign(asked.size(), {0, 5});
  groups.begins.assign(asked.size(), 0);
  groups.rows = {0, 1, 2, 3, 4};
  groups.matches[6] = {};  // a text whose hash no row holds
  groups.begins[6] = std::numeric_limits<std::uint64_t>::max();
  const NodeKeyAnswers cut = cut_node_key_texts(groups, asked, columns);
  const std::vector<std::vector<std::uint32_t>> expected{{1, 4}, {0, 2}, {1, 4}, {3}, {}, {0, 2}, {}};
  ASSERT_EQ(cut.matches.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto rows = cut.rows_of(i);
    EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.end()), expected[i]) << asked[i] << " at " << i;
    const NodeKeyMatch m = expected[i].empty()
                               ? NodeKeyMatch{}
                               : NodeKeyMatch{expected[i].front(), static_cast<std::uint32_t>(expected[i].size())};
    EXPECT_EQ(cut.matches[i], m) << asked[i] << " at " << i;
  }
}

// A table the decoder accepts, built in row order on the host, over fixed
// columns: rows 0..7, values with repeats and a collision at home slots;
// or the same rows holding texts, whose values are their bytes' hashes.
struct Fixed {
  std::vector<std::uint8_t> active{1, 1, 1, 0, 1, 1, 1, 1}, layers{0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<std::uint8_t> label{1, 1, 1, 1, 1, 0, 1, 1};
  std::vector<std::int64_t> values{4, 9, 4, 4, 9, 2, 0, 17};
  std::vector<std::uint8_t> validity{1, 1, 1, 1, 1, 1, 0, 1};
  std::vector<std::int64_t> queries{4, 9, 2, 17, 0, 5};
  std::vector<std::uint32_t> table, first, sizes, row_slot, query_slot;

  Fixed() { build(); }
  // Rows "ann", "anna", "ann" (dead), "ann" (another layer), "anna", "",
  // none, "\u65e5"; asked the same in turn, then a text no row holds.
  static Fixed of_texts() {
    Fixed f;
    const char* const texts[] = {"ann", "anna", "ann", "ann", "anna", "", "x", "\u65e5"};
    const char* const asked[] = {"ann", "anna", "", "\u65e5", "x", "an"};
    for (std::size_t r = 0; r < f.values.size(); ++r) f.values[r] = node_key_text_hash(texts[r]);
    for (std::size_t i = 0; i < f.queries.size(); ++i) f.queries[i] = node_key_text_hash(asked[i]);
    f.build();
    return f;
  }
  // Rows 0.0, 2.5, -0.0, 0.0 (dead), 2.5 (another layer), 7.0, NaN, inf;
  // asked 0, 2.5, 7, inf, then a NaN's bits and 5, which no row holds.
  static Fixed of_floats() {
    Fixed f;
    const double floats[] = {0.0, 2.5, -0.0, 0.0, 2.5, 7.0, kNaN, kInf};
    std::vector<std::int64_t> bits;
    for (const double d : floats) bits.push_back(std::bit_cast<std::int64_t>(d));
    // Row 6 holds its NaN: no value it equals, so no candidate.
    std::vector<std::uint8_t> held(bits.size(), 1);
    const NodeKeyFloatValues v = node_key_float_values({bits, held}, bits.size());
    f.values = v.words;
    f.validity = v.held;
    f.queries = {
        0, std::bit_cast<std::int64_t>(2.5), 7, std::bit_cast<std::int64_t>(kInf), std::bit_cast<std::int64_t>(kNaN),
        5};
    f.build();
    return f;
  }
  void build() {
    const std::uint64_t slots = node_key_slots(values.size()), mask = slots - 1;
    table.assign(slots, kNodeKeyNone);
    first.assign(slots, kNodeKeyNone);
    sizes.assign(slots, 0);
    row_slot.assign(values.size(), kNodeKeyNone);
    query_slot.clear();
    for (std::uint32_t r = 0; r < values.size(); ++r) {
      const bool eligible = active[r] == 1 && layers[r] == 0 && label[r] == 1 && validity[r] == 1;
      if (!eligible) continue;
      std::uint64_t s = node_key_home(values[r], mask);
      while (table[s] != kNodeKeyNone && values[table[s]] != values[r]) s = (s + 1) & mask;
      if (table[s] == kNodeKeyNone) table[s] = first[s] = r;
      ++sizes[s];
      row_slot[r] = static_cast<std::uint32_t>(s);
    }
    for (std::int64_t v : queries) {
      std::uint64_t s = node_key_home(v, mask);
      while (table[s] != kNodeKeyNone && values[table[s]] != v) s = (s + 1) & mask;
      query_slot.push_back(table[s] == kNodeKeyNone ? kNodeKeyNone : static_cast<std::uint32_t>(s));
    }
  }
  // Views of this fixture's own columns (a copy's never outlive it).
  types::Result<NodeKeyAnswers> decode() const {
    NodeKeyColumns columns;
    columns.node_count = values.size();
    columns.read_layers = 0x01;
    columns.active = active;
    columns.layers = layers;
    columns.labels = {label};
    columns.values = values;
    columns.validity = validity;
    return decode_node_key_lookup(columns, queries, {table, first, sizes, row_slot, query_slot});
  }
};

// The slot of the group holding row r's value.
std::uint32_t slot_of(const Fixed& f, std::uint32_t r) {
  for (std::uint32_t s = 0; s < f.table.size(); ++s)
    if (f.table[s] != kNodeKeyNone && f.values[f.table[s]] == f.values[r]) return s;
  return kNodeKeyNone;
}
std::uint32_t empty_slot(const Fixed& f) {
  for (std::uint32_t s = 0; s < f.table.size(); ++s)
    if (f.table[s] == kNodeKeyNone) return s;
  return kNodeKeyNone;
}

TEST(NodeKeyLookup, DecoderAcceptsACheckedTable) {
  for (const Fixed& f : {Fixed(), Fixed::of_texts(), Fixed::of_floats()}) {
    auto decoded = f.decode();
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Row 0's value on rows 0 and 2 (row 3 is dead); row 1's on row 1 (row
    // 4 of another layer); row 5 lacks the label, row 6 the value.
    const std::vector<NodeKeyMatch> expected = {{0, 2},           {1, 1}, {kNodeKeyNone, 0}, {7, 1}, {kNodeKeyNone, 0},
                                                {kNodeKeyNone, 0}};
    EXPECT_EQ(decoded->matches, expected);
    const auto fours = decoded->rows_of(0);
    EXPECT_EQ(std::vector<std::uint32_t>(fours.begin(), fours.end()), (std::vector<std::uint32_t>{0, 2}));
  }
}

TEST(NodeKeyLookup, DecoderRefusesEveryWrongWord) {
  // Rows 0 and 2 share a value, row 1 another, row 7 a third.
  const std::vector<std::pair<const char*, std::function<void(Fixed&)>>> cases = {
      {"a group's first row above a member", [](Fixed& f) { f.first[slot_of(f, 0)] = 2; }},
      {"a group's first row not a member", [](Fixed& f) { f.first[slot_of(f, 0)] = 1; }},
      {"a group's size", [](Fixed& f) { ++f.sizes[slot_of(f, 1)]; }},
      {"a group's size shrunk", [](Fixed& f) { f.sizes[slot_of(f, 0)] = 1; }},
      {"a row left out", [](Fixed& f) { f.row_slot[2] = kNodeKeyNone; }},
      {"a row placed that may not match", [](Fixed& f) { f.row_slot[3] = f.row_slot[0]; }},
      {"a row of a layer not read placed", [](Fixed& f) { f.row_slot[4] = f.row_slot[1]; }},
      {"a row without a value placed (a NaN among floats)", [](Fixed& f) { f.row_slot[6] = f.row_slot[0]; }},
      {"a row in another value's group", [](Fixed& f) { f.row_slot[2] = slot_of(f, 1); }},
      {"an empty slot filled", [](Fixed& f) { f.sizes[empty_slot(f)] = 1; }},
      {"a slot naming a row of another group", [](Fixed& f) { f.table[slot_of(f, 0)] = 1; }},
      {"a slot beyond the rows", [](Fixed& f) { f.table[slot_of(f, 7)] = 99; }},
      {"a group moved off its probe path",
       [](Fixed& f) {
         const std::uint32_t s = slot_of(f, 7), t = static_cast<std::uint32_t>((s + 5) % f.table.size());
         std::swap(f.table[s], f.table[t]);
         std::swap(f.first[s], f.first[t]);
         std::swap(f.sizes[s], f.sizes[t]);
         f.row_slot[7] = t;
       }},
      {"an answer found that is absent", [](Fixed& f) { f.query_slot[5] = slot_of(f, 0); }},
      {"an answer missed", [](Fixed& f) { f.query_slot[0] = kNodeKeyNone; }},
      {"an answer of another group", [](Fixed& f) { f.query_slot[1] = slot_of(f, 0); }},
      {"a short table", [](Fixed& f) { f.table.pop_back(); }},
      {"a short answer list", [](Fixed& f) { f.query_slot.pop_back(); }},
      // A damage mark, and damage the device left unmarked: a flag or label
      // byte other than 0 or 1, a layer past the last, on a row that would
      // match and on a dead one.
      {"a damage mark", [](Fixed& f) { f.row_slot[5] = kNodeKeyDamaged; }},
      {"a matching row's flag of 3", [](Fixed& f) { f.active[0] = 3; }},
      {"a dead row's flag of 2", [](Fixed& f) { f.active[3] = 2; }},
      {"a matching row's layer of 3", [](Fixed& f) { f.layers[2] = 3; }},
      {"a label byte of 2 on a row without the value", [](Fixed& f) { f.label[6] = 2; }},
  };
  for (const char* kind : {"integers", "texts", "floats"}) {
    for (const auto& [what, change] : cases) {
      Fixed f = kind[0] == 'i' ? Fixed() : kind[0] == 't' ? Fixed::of_texts() : Fixed::of_floats();
      change(f);
      auto decoded = f.decode();
      ASSERT_FALSE(decoded) << what << " (" << kind << ")";
      EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage) << what;
    }
  }
}

}  // namespace
}  // namespace qv::gpu::node_key_lookup_test

namespace qv::gpu::node_key_index_test {
namespace {

using namespace testing;
using types::ErrorCode;

// An index's keys as a capture holds them, ascending kind first: the
// Booleans, then `integers` (ascending, distinct), then a text (the
// Booleans and the text left out where `others` is false); each key posts
// the row of its place.
struct Keys {
  std::vector<std::uint32_t> key_offsets{0}, posting_offsets{0}, posting_rows;
  std::vector<std::uint8_t> key_bytes;
  NodeKeyIndexImage view() const { return {key_offsets, key_bytes, posting_offsets, posting_rows, nullptr}; }
};
Keys keys_of(const std::vector<std::int64_t>& integers, bool others = true) {
  Keys k;
  std::vector<graph::IndexKey> all;
  if (others) all = {graph::IndexKey::boolean(false), graph::IndexKey::boolean(true)};
  for (const std::int64_t v : integers) all.push_back(graph::IndexKey::integer(v));
  if (others) all.push_back(graph::IndexKey::string("text"));
  for (const graph::IndexKey& key : all) {
    graph::encode_compact_key(k.key_bytes, key);
    k.key_offsets.push_back(static_cast<std::uint32_t>(k.key_bytes.size()));
    k.posting_rows.push_back(static_cast<std::uint32_t>(k.posting_rows.size()));
    k.posting_offsets.push_back(static_cast<std::uint32_t>(k.posting_rows.size()));
  }
  return k;
}
// The first key not below each query, found the slow way (two Booleans
// before the integers where `others`).
std::vector<std::uint32_t> lower_of(const std::vector<std::int64_t>& integers, std::span<const std::int64_t> queries,
                                    bool others = true) {
  std::vector<std::uint32_t> out;
  for (const std::int64_t q : queries)
    out.push_back((others ? 2 : 0) +
                  static_cast<std::uint32_t>(std::lower_bound(integers.begin(), integers.end(), q) - integers.begin()));
  return out;
}

TEST(NodeKeyIndex, TheDeviceSearchIsTheHostsOverRandomKeys) {
  mtl::DeviceOptions options;
  options.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(options));
  std::mt19937_64 random(93);
  for (const std::size_t count : {0, 1, 7, 300, 5000}) {
    std::vector<std::int64_t> integers = {LLONG_MIN, LLONG_MAX, -1, 0, 1, 63, 64, -64, -65, 8191, 8192};
    while (integers.size() < count + 11) integers.push_back(static_cast<std::int64_t>(random()) >> (random() % 64));
    std::sort(integers.begin(), integers.end());
    integers.erase(std::unique(integers.begin(), integers.end()), integers.end());
    const Keys k = keys_of(integers);
    // Every key, its neighbours and random values.
    std::vector<std::int64_t> queries;
    for (const std::int64_t v : integers) {
      queries.push_back(v);
      if (v != LLONG_MAX) queries.push_back(v + 1);
    }
    for (int i = 0; i < 200; ++i) queries.push_back(static_cast<std::int64_t>(random()));
    auto at = search_node_key_index(device, governor(), k.view(), queries, types::CancellationToken{});
    ASSERT_TRUE(at) << at.error().message();
    const std::vector<std::uint32_t> lower = lower_of(integers, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const bool found = std::binary_search(integers.begin(), integers.end(), queries[i]);
      EXPECT_EQ((*at)[i], found ? lower[i] : kNodeKeyNone) << count << " " << queries[i];
    }
  }
}

// The search guesses a value's place from the keys' spread, so keys far
// from evenly spaced (gaps, clusters, extremes beside a dense run, one
// key) must find the same places as evenly spaced ones, with and without
// keys of other kinds around them.
TEST(NodeKeyIndex, TheDeviceSearchIsTheHostsOverDenseSparseAndSkewedKeys) {
  mtl::DeviceOptions options;
  options.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(options));
  std::mt19937_64 random(930);
  const auto run = [](std::int64_t from, std::int64_t count, std::int64_t step) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(from + i * step);
    return out;
  };
  const auto join = [](std::vector<std::vector<std::int64_t>> parts) {
    std::vector<std::int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::int64_t> powers;
  for (int b = 0; b < 63; ++b) powers.push_back(std::int64_t{1} << b);
  std::vector<std::int64_t> gaps;
  for (std::int64_t v = 0; gaps.size() < 20000; v += 1 + static_cast<std::int64_t>(random() % 3)) gaps.push_back(v);
  const struct {
    const char* name;
    std::vector<std::int64_t> integers;
  } cases[] = {
      {"one key", {42}},
      {"dense", run(0, 100000, 1)},
      {"dense from a negative start", run(-70000, 70000, 1)},
      {"evenly spaced with gaps", run(5, 30000, 7)},
      {"uneven gaps", gaps},
      {"a dense run between the extremes", join({{LLONG_MIN}, run(0, 20000, 1), {LLONG_MAX}})},
      {"clusters far apart", join({run(-1000000000000, 3000, 1), run(0, 3000, 1), run(1000000000000, 3000, 1)})},
      {"a dense run then one far key", join({run(0, 20000, 1), {std::int64_t{1} << 50}})},
      {"powers of two", powers},
  };
  for (const auto& c : cases) {
    for (const bool others : {false, true}) {
      // Every key, both neighbours, and values between and beyond them.
      std::vector<std::int64_t> queries = {LLONG_MIN, LLONG_MAX, 0};
      for (const std::int64_t v : c.integers) {
        queries.push_back(v);
        if (v != LLONG_MAX) queries.push_back(v + 1);
        if (v != LLONG_MIN) queries.push_back(v - 1);
      }
      for (int i = 0; i < 500; ++i) {
        const std::int64_t a = c.integers[random() % c.integers.size()];
        queries.push_back(a / 2 + static_cast<std::int64_t>(random() % 1000) - 500);
      }
      std::shuffle(queries.begin(), queries.end(), random);
      auto at = search_node_key_index(device, governor(), keys_of(c.integers, others).view(), queries,
                                      types::CancellationToken{});
      ASSERT_TRUE(at) << c.name << ": " << at.error().message();
      const std::vector<std::uint32_t> lower = lower_of(c.integers, queries, others);
      for (std::size_t i = 0; i < queries.size(); ++i) {
        const bool found = std::binary_search(c.integers.begin(), c.integers.end(), queries[i]);
        ASSERT_EQ((*at)[i], found ? lower[i] : kNodeKeyNone) << c.name << " " << others << " " << queries[i];
      }
    }
  }
}

// The device copy of an owner's keys is kept for its next search, and
// serves no other arrays: not another index of the same owner, nor the
// arrays of a later owner (whose memory is likely the earlier one's).
TEST(NodeKeyIndex, AKeptCopyOfTheKeysServesOnlyItsOwnersArrays) {
  mtl::DeviceOptions options;
  options.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(options));
  struct Owner {
    Keys first, second;
  };
  const std::vector<std::int64_t> queries = {-7, 0, 3, 5, 9, 12, 40, 41};
  const auto expect = [&](const std::vector<std::int64_t>& integers, const NodeKeyIndexImage& view, const char* what) {
    const auto at = search_node_key_index(device, governor(), view, queries, types::CancellationToken{});
    ASSERT_TRUE(at) << what << ": " << at.error().message();
    const std::vector<std::uint32_t> lower = lower_of(integers, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const bool found = std::binary_search(integers.begin(), integers.end(), queries[i]);
      EXPECT_EQ((*at)[i], found ? lower[i] : kNodeKeyNone) << what << " " << queries[i];
    }
  };
  const auto owned = [](const std::shared_ptr<const Owner>& o, const Keys& k) {
    NodeKeyIndexImage v = k.view();
    v.owner = o;
    return v;
  };
  const std::vector<std::int64_t> a = {0, 5, 9}, b = {-7, 3, 12}, c = {3, 40, 41};
  auto owner = std::make_shared<const Owner>(Owner{keys_of(a), keys_of(b)});
  for (int round = 0; round < 2; ++round) {
    expect(a, owned(owner, owner->first), "the first index");
    expect(b, owned(owner, owner->second), "the owner's other index");
  }
  owner.reset();
  owner = std::make_shared<const Owner>(Owner{keys_of(c), keys_of(a)});
  expect(c, owned(owner, owner->first), "a later owner's index");
  expect(a, owned(owner, owner->second), "a later owner's other index");
  expect(b, keys_of(b).view(), "keys without an owner");
}

TEST(NodeKeyIndex, DecoderRefusesEveryWrongWordAndKey) {
  const std::vector<std::int64_t> integers = {-300, -2, 5, 9, 1000};
  const std::vector<std::int64_t> queries = {-301, -300, 0, 5, 9, 10, 1000, 1001};
  const Keys k = keys_of(integers);
  const std::vector<std::uint32_t> lower = lower_of(integers, queries);
  const auto answers = decode_node_key_index(k.view(), queries, lower);
  ASSERT_TRUE(answers) << answers.error().message();
  EXPECT_EQ(*answers, (std::vector<std::uint32_t>{kNodeKeyNone, 2, kNodeKeyNone, 4, 5, kNodeKeyNone, 6, kNodeKeyNone}));
  // Every other word for every query.
  for (std::size_t i = 0; i < queries.size(); ++i)
    for (std::uint32_t w = 0; w <= k.key_offsets.size() + 1; ++w) {
      if (w == lower[i]) continue;
      std::vector<std::uint32_t> changed = lower;
      changed[i] = w;
      const auto got = decode_node_key_index(k.view(), queries, changed);
      ASSERT_FALSE(got) << queries[i] << " " << w;
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
    }
  // A key of another form than the encoder writes where the search meets
  // it: a varint run on past its end, bytes past the arena, a kind past
  // one byte.
  const std::vector<std::pair<const char*, std::function<void(Keys&)>>> keys = {
      {"a varint with a trailing byte", [](Keys& x) { x.key_bytes[x.key_offsets[4] - 1] |= 0x80; }},
      {"offsets past the bytes", [](Keys& x) { x.key_offsets[5] = 10'000; }},
      {"a kind of two bytes", [](Keys& x) { x.key_bytes[x.key_offsets[4]] = 0x81; }},
      {"an empty key", [](Keys& x) { x.key_offsets[4] = x.key_offsets[5]; }},
  };
  for (const auto& [what, change] : keys) {
    Keys bad = k;
    change(bad);
    const auto got = decode_node_key_index(bad.view(), queries, lower);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << what;
  }
  // Words that do not fit the index.
  EXPECT_FALSE(decode_node_key_index(k.view(), queries, std::span(lower).first(3)));
  Keys shorter = k;
  shorter.posting_offsets.pop_back();
  EXPECT_FALSE(decode_node_key_index(shorter.view(), queries, lower));
}

// Answers are checked in blocks side by side: over many asked keys the
// error is the one a check in order meets first, whichever block faults
// first, and a fault anywhere refuses the whole answer.
TEST(NodeKeyIndex, TheFirstWrongWordInOrderNamesTheError) {
  std::vector<std::int64_t> integers;
  for (std::int64_t v = 0; v < 4'000; ++v) integers.push_back(3 * v);
  const Keys k = keys_of(integers);
  std::vector<std::int64_t> queries;
  for (std::int64_t v = 0; v < 12'000; ++v) queries.push_back(v);
  const std::vector<std::uint32_t> lower = lower_of(integers, queries);
  const auto keys = static_cast<std::uint32_t>(k.key_offsets.size() - 1);
  constexpr const char* kPast = "node key index search answered past the keys";
  constexpr const char* kUnlike = "node key index search answered a key unlike its place";
  // (position, word) faults, and the message the first in order gives.
  const std::vector<std::pair<std::vector<std::pair<std::size_t, std::uint32_t>>, const char*>> cases = {
      {{{11'500, keys + 1}}, kPast},
      {{{40, 7}, {11'000, keys + 1}}, kUnlike},
      {{{300, keys + 1}, {9'000, 2}}, kPast},
      {{{9'000, 2}, {10'500, keys + 5}}, kUnlike},
  };
  for (const auto& [faults, message] : cases) {
    std::vector<std::uint32_t> changed = lower;
    for (const auto& [at, word] : faults) changed[at] = word;
    const auto got = decode_node_key_index(k.view(), queries, changed);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(got.error().message(), message);
  }
  const auto answers = decode_node_key_index(k.view(), queries, lower);
  ASSERT_TRUE(answers) << answers.error().message();
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ((*answers)[i], queries[i] % 3 == 0 ? lower[i] : kNodeKeyNone) << i;
}

}  // namespace
}  // namespace qv::gpu::node_key_index_test

namespace qv::gpu::node_key_index_text_test {
namespace {

using namespace testing;
using types::ErrorCode;

// An index's keys ascending kind first: a Boolean, an integer, `texts`
// (bytewise ascending, distinct), then a byte string.
struct TextKeys {
  std::vector<std::uint32_t> key_offsets{0}, posting_offsets{0}, posting_rows;
  std::vector<std::uint8_t> key_bytes;
  NodeKeyIndexImage view() const { return {key_offsets, key_bytes, posting_offsets, posting_rows, nullptr}; }
};
TextKeys text_keys_of(const std::vector<std::string>& texts) {
  TextKeys k;
  std::vector<graph::IndexKey> all = {graph::IndexKey::boolean(true), graph::IndexKey::integer(-5)};
  for (const std::string& t : texts) all.push_back(graph::IndexKey::string(t));
  const std::array<std::uint8_t, 1> one{1};
  all.push_back(graph::IndexKey::bytes(one));
  for (const graph::IndexKey& key : all) {
    graph::encode_compact_key(k.key_bytes, key);
    k.key_offsets.push_back(static_cast<std::uint32_t>(k.key_bytes.size()));
    k.posting_rows.push_back(static_cast<std::uint32_t>(k.posting_rows.size()));
    k.posting_offsets.push_back(static_cast<std::uint32_t>(k.posting_rows.size()));
  }
  return k;
}

TEST(NodeKeyIndexTexts, TheDeviceSearchIsTheHostsAndTheDecoderRefusesEveryOtherWord) {
  mtl::DeviceOptions options;
  options.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(options));
  // Prefixes of each other, an empty text, a trailing space, a case, not
  // ASCII, a long text (its length past one varint byte).
  std::vector<std::string> texts = {"",        "a",   "ann",      "ann ",         "anna",
                                    "annabel", "Ann", "Zo\u00eb", "\u65e5\u672c", std::string(300, 'x')};
  std::sort(texts.begin(), texts.end());
  const TextKeys k = text_keys_of(texts);
  std::vector<std::string> asked = texts;
  for (const char* t : {"an", "annb", "b", "\u65e5", "zz", "Zo", "A"}) asked.emplace_back(t);
  asked.push_back(std::string(299, 'x'));
  asked.push_back(std::string(301, 'x'));
  std::vector<std::string_view> queries(asked.begin(), asked.end());
  auto at = search_node_key_index_texts(device, governor(), k.view(), queries, types::CancellationToken{});
  ASSERT_TRUE(at) << at.error().message();
  std::vector<std::uint32_t> lower;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto below = std::lower_bound(texts.begin(), texts.end(), queries[i]) - texts.begin();
    lower.push_back(2 + static_cast<std::uint32_t>(below));
    const bool found = std::binary_search(texts.begin(), texts.end(), queries[i]);
    EXPECT_EQ((*at)[i], found ? lower[i] : kNodeKeyNone) << queries[i];
  }
  for (std::size_t i = 0; i < queries.size(); ++i)
    for (std::uint32_t w = 0; w <= k.key_offsets.size(); ++w) {
      if (w == lower[i]) continue;
      std::vector<std::uint32_t> changed = lower;
      changed[i] = w;
      const auto got = decode_node_key_index_texts(k.view(), queries, changed);
      ASSERT_FALSE(got) << queries[i] << " " << w;
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
    }
  // A text's length one byte off its bytes.
  TextKeys bad = k;
  ++bad.key_bytes[bad.key_offsets[4] + 1];
  EXPECT_FALSE(decode_node_key_index_texts(bad.view(), queries, lower));
  // A text's length in two bytes where the encoder writes one.
  TextKeys padded = k;
  const std::uint32_t key = padded.key_offsets[4];
  padded.key_bytes[key + 1] |= 0x80;
  padded.key_bytes.insert(padded.key_bytes.begin() + key + 2, 0);
  for (std::size_t j = 5; j < padded.key_offsets.size(); ++j) ++padded.key_offsets[j];
  const auto refused = decode_node_key_index_texts(padded.view(), queries, lower);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
}

// Many blocks of keys of several kinds (Booleans, integers, texts, a byte
// string), so a search's fences fall on keys of its own kind and on keys of
// others: texts sharing their first eight bytes or more (a zero byte among
// them, where a shorter text's padding matches), integers across varint
// lengths; searched with and without a kept owner, queries not a multiple of
// a thread's lanes.
TEST(NodeKeyIndexTexts, SearchesOverManyBlocksOfSeveralKindsAreTheHosts) {
  mtl::DeviceOptions options;
  options.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(options));
  std::mt19937_64 random(9393);
  std::vector<std::int64_t> integers = {LLONG_MIN, -1, 0, 1, 127, 128, LLONG_MAX};
  while (integers.size() < 1500) integers.push_back(static_cast<std::int64_t>(random()) >> (random() % 64));
  std::sort(integers.begin(), integers.end());
  integers.erase(std::unique(integers.begin(), integers.end()), integers.end());
  std::vector<std::string> texts = {"", "a", std::string("a\0", 2), std::string("a\0\0", 3), "abcdefgh", "abcdefghi"};
  for (int i = 0; i < 1400; ++i) {
    std::string t = i % 3 == 0 ? "shared-prefix-" : i % 3 == 1 ? "shared-p" : "";
    const std::size_t extra = random() % 12;
    for (std::size_t j = 0; j < extra; ++j) t.push_back(static_cast<char>("ab\0z~"[random() % 5]));
    texts.push_back(t);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  TextKeys k;
  std::vector<graph::IndexKey> all = {graph::IndexKey::boolean(false), graph::IndexKey::boolean(true)};
  for (const std::int64_t v : integers) all.push_back(graph::IndexKey::integer(v));
  for (const std::string& t : texts) all.push_back(graph::IndexKey::string(t));
  const std::array<std::uint8_t, 1> one{1};
  all.push_back(graph::IndexKey::bytes(one));
  for (const graph::IndexKey& key : all) {
    graph::encode_compact_key(k.key_bytes, key);
    k.key_offsets.push_back(static_cast<std::uint32_t>(k.key_bytes.size()));
    k.posting_rows.push_back(static_cast<std::uint32_t>(k.posting_rows.size()));
    k.posting_offsets.push_back(static_cast<std::uint32_t>(k.posting_rows.size()));
  }
  std::vector<std::int64_t> asked_integers;
  for (const std::int64_t v : integers) {
    asked_integers.push_back(v);
    if (v != LLONG_MAX) asked_integers.push_back(v + 1);
  }
  for (int i = 0; i < 301; ++i) asked_integers.push_back(static_cast<std::int64_t>(random()));
  std::vector<std::string> asked_texts = texts;
  for (const std::string& t : texts) {
    asked_texts.push_back(t + std::string(1, '\0'));
    asked_texts.push_back(t + "b");
  }
  for (const char* t : {"shared-prefix", "shared-o", "shared-q", "zzz", "\x01"}) asked_texts.emplace_back(t);
  const std::vector<std::string_view> text_queries(asked_texts.begin(), asked_texts.end());
  const auto owner = std::make_shared<const int>(0);
  for (const bool owned : {false, true, true}) {
    NodeKeyIndexImage view = k.view();
    if (owned) view.owner = owner;
    const auto at = search_node_key_index(device, governor(), view, asked_integers, types::CancellationToken{});
    ASSERT_TRUE(at) << at.error().message();
    for (std::size_t i = 0; i < asked_integers.size(); ++i) {
      const auto it = std::lower_bound(integers.begin(), integers.end(), asked_integers[i]);
      const bool found = it != integers.end() && *it == asked_integers[i];
      EXPECT_EQ((*at)[i], found ? 2 + static_cast<std::uint32_t>(it - integers.begin()) : kNodeKeyNone)
          << asked_integers[i];
    }
    const auto at_text =
        search_node_key_index_texts(device, governor(), view, text_queries, types::CancellationToken{});
    ASSERT_TRUE(at_text) << at_text.error().message();
    for (std::size_t i = 0; i < text_queries.size(); ++i) {
      const auto it = std::lower_bound(texts.begin(), texts.end(), asked_texts[i]);
      const bool found = it != texts.end() && *it == asked_texts[i];
      const auto place = static_cast<std::uint32_t>(2 + integers.size() + (it - texts.begin()));
      EXPECT_EQ((*at_text)[i], found ? place : kNodeKeyNone) << ::testing::PrintToString(asked_texts[i]);
    }
  }
}

// A key of another form than the encoder writes, where a search's first
// step meets it among the fences, is refused, never an answer.
TEST(NodeKeyIndexTexts, AFenceKeyOfAnUnknownFormIsRefused) {
  mtl::DeviceOptions options;
  options.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(options));
  std::vector<std::string> texts;
  for (int i = 0; i < 190; ++i) texts.push_back("t" + std::to_string(1000 + i));
  TextKeys k = text_keys_of(texts);
  // 193 keys: three fences, the middle one (key 64) met first. Its text's
  // length one past its bytes.
  ++k.key_bytes[k.key_offsets[64] + 1];
  const std::vector<std::string_view> queries = {"t1100"};
  const auto got = search_node_key_index_texts(device, governor(), k.view(), queries, types::CancellationToken{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
  std::vector<std::int64_t> integers;
  for (std::int64_t v = 0; v < 190; ++v) integers.push_back(v * 3);
  node_key_index_test::Keys n = node_key_index_test::keys_of(integers);
  n.key_bytes[n.key_offsets[65] - 1] |= 0x80;  // the varint runs on past its key
  const std::vector<std::int64_t> asked = {300};
  const auto at = search_node_key_index(device, governor(), n.view(), asked, types::CancellationToken{});
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().code(), ErrorCode::CorruptStorage);
}

}  // namespace
}  // namespace qv::gpu::node_key_index_text_test
