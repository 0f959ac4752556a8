#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_group_fused.h"
#include "execution/cpu/cpu_pipeline.h"

namespace qv::execution::cpu_group_fused_test {
namespace {

using namespace testing;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using Agg = ResidentGroupAggregate;
using B = ResidentNodeBinding;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
constexpr std::int64_t kRows = 5000;  // past two pages of an integer column

// Properties of the generated store, by number.
enum : std::uint64_t {
  kKey = 10,       // row % 7 - 3, none every 11th row
  kValue = 11,     // spread over ±10,000, none every 13th row
  kText = 12,      // "t0" .. "t4" and "", none every 9th row
  kWide = 13,      // multiples of 2^50, both signs: keys past any direct index
  kFarFirst = 14,  // 10^12 on the first labelled row, then row % 50: keys below the first one
  kMixed = 15,     // an integer on even rows, a text on odd ones
  kFloat = 16,     // a float column
  kHuge = 17,      // INT64_MAX on a few rows: a sum that overflows
  kHalfHuge = 18,  // 2^52 on a few rows: an average past exact integer sums
  kSmall = 19,     // row % 5, every row
  kAbsent = 99,    // no row has it
};

std::vector<NodeSpec> store_rows(std::int64_t rows, std::int64_t shift) {
  std::vector<NodeSpec> nodes;
  for (std::int64_t row = 0; row < rows; ++row) {
    const std::int64_t s = row + shift;
    std::vector<graph::PropertyPair> props;
    if (s % 11 != 0) props.push_back(prop(kKey, i64(s % 7 - 3)));
    if (s % 13 != 0) props.push_back(prop(kValue, i64((s * 7919) % 20001 - 10000)));
    if (s % 9 != 0) props.push_back(prop(kText, ScalarValue::string(s % 6 == 5 ? "" : "t" + std::to_string(s % 5))));
    props.push_back(prop(kWide, i64((s % 6 - 3) * (std::int64_t{1} << 50))));
    props.push_back(prop(kFarFirst, i64(row == 0 ? 1'000'000'000'000 : s % 50)));
    props.push_back(prop(kMixed, s % 2 == 0 ? i64(s % 4) : ScalarValue::string("m")));
    props.push_back(prop(kFloat, ScalarValue::float_(static_cast<double>(s % 3) + 0.5)));
    props.push_back(prop(kHuge, i64(s % 1000 == 1 ? INT64_MAX : 1)));
    props.push_back(prop(kHalfHuge, i64(s % 1000 == 1 ? std::int64_t{1} << 52 : 3)));
    props.push_back(prop(kSmall, i64(s % 5)));
    NodeSpec n{static_cast<std::uint64_t>(row + 1), {s % 3 == 2 ? 2u : 1u}, std::move(props)};
    // Rows no scan may see: dead ones, and others in a layer outside some
    // requests' layers.
    if (s % 17 == 0) n.live = 0;
    if (s % 19 == 0) n.layer = types::Layer::KNOWLEDGE;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

ResidentNodeGroupPipelineRequest fold(const types::ProjectId& p, std::optional<std::uint64_t> key, bool text,
                                      Agg aggregate, std::optional<std::uint64_t> value) {
  ResidentNodeGroupPipelineRequest q;
  q.pipeline.project = p;
  q.pipeline.labels = {LabelId{1}};
  q.pipeline.layers = types::LayerMask::all();
  q.pipeline.max_output_rows = UINT64_MAX;
  if (key) q.key = ResidentI64Projection{B::start(), PropertyId{*key}};
  q.string_key = text;
  if (value) q.value = ResidentI64Projection{B::start(), PropertyId{*value}};
  q.aggregate = aggregate;
  q.max_output_rows = kRows;
  return q;
}

// The shared row pipeline of the requests as the backend forms it: each
// integer key and value projected once, in (binding, property) order.
ResidentNodePipelineRequest rows_of(std::span<const ResidentNodeGroupPipelineRequest> qs) {
  ResidentNodePipelineRequest inner = qs.front().pipeline;
  for (const ResidentNodeGroupPipelineRequest& q : qs) {
    if (q.key && !q.string_key) inner.integer_projections.push_back(*q.key);
    for (const ResidentGroupKeyColumn& k : q.further_keys)
      if (!k.string_key) inner.integer_projections.push_back(k.key);
    if (q.value && !q.float_value && !q.string_value) inner.integer_projections.push_back(*q.value);
  }
  auto& p = inner.integer_projections;
  std::sort(p.begin(), p.end(), [](const ResidentI64Projection& x, const ResidentI64Projection& y) {
    if (!(x.binding == y.binding)) return x.binding < y.binding;
    return x.property < y.property;
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return inner;
}

// The materialised fold: the start rows and columns, then each request.
types::Result<std::vector<std::vector<ResidentGroup>>> materialised(
    const ResidentReference& r, const DeviceMemoryGovernor& governor,
    std::span<const ResidentNodeGroupPipelineRequest> qs) {
  types::CancellationToken cancel;
  const ResidentNodePipelineResult rows = QV_TRY(run_cpu_node_pipeline(r, governor, rows_of(qs), cancel));
  CpuStringKeys keys;
  CpuGroupSlots slots;
  std::vector<std::vector<ResidentGroup>> out;
  for (const ResidentNodeGroupPipelineRequest& q : qs)
    out.push_back(QV_TRY(fold_groups(r, q, rows, cancel, &keys, &slots)));
  return out;
}

using Folds = std::vector<std::vector<ResidentGroup>>;

// The answers in full, float values by their bits; an error by its code
// and message.
std::string describe(const types::Result<Folds>& out) {
  if (!out) return "error " + std::to_string(static_cast<int>(out.error().code())) + ": " + out.error().message();
  std::string s;
  for (const auto& groups : *out) {
    s += "[";
    for (const ResidentGroup& g : groups) {
      s += g.key ? std::to_string(*g.key) : g.text ? "'" + *g.text + "'" : "null";
      for (const ResidentGroupKey& k : g.further_keys)
        s += k.key ? ", " + std::to_string(*k.key) : k.text ? ", '" + *k.text + "'" : ", null";
      s += " rows " + std::to_string(g.rows) + " = ";
      if (!g.value) s += "null";
      else if (g.value->kind() == types::ValueKind::Integer) s += std::to_string(g.value->as_integer());
      else s += "float " + std::to_string(std::bit_cast<std::uint64_t>(g.value->as_float()));
      s += "; ";
    }
    s += "]";
  }
  return s;
}

std::string describe_fused(const types::Result<std::optional<Folds>>& out) {
  if (!out) return describe(types::Result<Folds>(types::fail(out.error())));
  if (!*out) return "declined";
  return describe(types::Result<Folds>(**out));
}

// Every shape, keyed by integers (narrow, wide, below the first key), by
// texts and by nothing, with null keys, absent values, two value columns,
// variances (float bits compared), a label without rows and a layer that
// hides rows, answers as the materialised fold, and does so on the fused
// pass; the shapes the pass leaves (a mixed or float column, a sum that
// overflows, an average past exact integer sums, a filtered pipeline, two
// keys) give the same answer or error through the backend.
TEST(FusedGroups, AnswerAsTheMaterialisedFold) {
  const types::ProjectId p = project(7);
  using Q = ResidentNodeGroupPipelineRequest;
  const auto all_of = [&](std::optional<std::uint64_t> key, bool text, std::uint64_t value) {
    return std::vector<Q>{fold(p, key, text, Agg::CountRows, std::nullopt),
                          fold(p, key, text, Agg::CountValues, value),
                          fold(p, key, text, Agg::Sum, value),
                          fold(p, key, text, Agg::Average, value),
                          fold(p, key, text, Agg::Minimum, value),
                          fold(p, key, text, Agg::Maximum, value)};
  };
  struct Case {
    const char* name;
    std::vector<Q> requests;
    bool fused;
  };
  std::vector<Case> cases = {
      {"integer key", all_of(kKey, false, kValue), true},
      {"text key", all_of(kText, true, kValue), true},
      {"no key", all_of(std::nullopt, false, kValue), true},
      {"wide keys", all_of(kWide, false, kValue), true},
      {"keys below the first", all_of(kFarFirst, false, kValue), true},
      {"absent key and value", all_of(kAbsent, false, kAbsent), true},
      {"absent text key", all_of(kAbsent, true, kValue), true},
      {"two value columns",
       {fold(p, kKey, false, Agg::Sum, kValue), fold(p, kKey, false, Agg::Maximum, kSmall),
        fold(p, kKey, false, Agg::Average, kSmall), fold(p, kKey, false, Agg::CountRows, kWide)},
       true},
      {"mixed key column", all_of(kMixed, false, kValue), false},
      {"mixed value column", {fold(p, kKey, false, Agg::Sum, kMixed)}, false},
      {"float value column as an integer", {fold(p, kKey, false, Agg::Maximum, kFloat)}, false},
      {"text key over an integer column", {fold(p, kKey, true, Agg::CountRows, std::nullopt)}, false},
      {"sum that overflows", {fold(p, kKey, false, Agg::Sum, kHuge)}, false},
      {"average past exact sums", {fold(p, std::nullopt, false, Agg::Average, kHalfHuge)}, false},
      {"deviations",
       {fold(p, kKey, false, Agg::SampleVariance, kValue), fold(p, kKey, false, Agg::PopulationVariance, kValue),
        fold(p, kKey, false, Agg::Average, kValue), fold(p, kKey, false, Agg::PopulationVarianceAlias, kSmall)},
       true},
      {"deviations, no key, one value", {fold(p, std::nullopt, false, Agg::SampleVariance, kFarFirst)}, true},
      {"requests with different keys",
       {fold(p, kKey, false, Agg::Sum, kValue), fold(p, kSmall, false, Agg::Sum, kValue)},
       false},
  };
  {
    Case none{"a label without rows", all_of(kKey, false, kValue), true};
    Case global{"a label without rows, no key", all_of(std::nullopt, false, kValue), true};
    for (Q& q : none.requests) q.pipeline.labels = {LabelId{9}};
    for (Q& q : global.requests) q.pipeline.labels = {LabelId{9}};
    Case layered{"observed layer only", all_of(kText, true, kValue), true};
    for (Q& q : layered.requests) q.pipeline.layers = types::LayerMask::observed();
    Case filtered{"a filtered pipeline", all_of(kKey, false, kValue), false};
    for (Q& q : filtered.requests) q.pipeline.predicates = {{B::start(), PropertyId{kSmall}, CompareOp::Less, 3}};
    Case budget{"more groups than the budget", all_of(kSmall, false, kValue), true};
    for (Q& q : budget.requests) q.max_output_rows = 4;
    Case deviation{"standard deviation by text", {fold(p, kText, true, Agg::SampleVariance, kValue)}, true};
    deviation.requests[0].square_root = true;
    for (Case* c : {&none, &global, &layered, &filtered, &budget, &deviation}) cases.push_back(std::move(*c));
  }
  const DeviceMemoryGovernor governor(kBig, 0);
  types::CancellationToken cancel;
  for (const std::int64_t shift : {0, 3}) {
    const auto snapshot = make_snapshot(store_rows(kRows, shift), {});
    const ResidentReference r = ResidentReference::from_image(image_of(snapshot, p, {1, 1}));
    CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
    ASSERT_TRUE(backend.admit_project(image_of(snapshot, p, {1, 1})).has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " shift " + std::to_string(shift));
      const auto want = materialised(r, governor, c.requests);
      std::vector<const Q*> pointers;
      for (const Q& q : c.requests) pointers.push_back(&q);
      const auto fused = cpu_fused_group_folds(r, governor, rows_of(c.requests), pointers, cancel);
      EXPECT_EQ(describe_fused(fused), c.fused ? describe(want) : "declined");
      // Twice through the backend: the second run keeps nothing of the first.
      for (int again = 0; again < 2; ++again) {
        const auto through =
            backend.execute_node_group_pipelines(c.requests.front(), std::span(c.requests).subspan(1), cancel);
        EXPECT_EQ(describe(through), describe(want)) << "run " << again;
      }
    }
  }
}

// A key of the generated store's row `s`, as the host reads it.
using Key = std::optional<std::variant<std::int64_t, std::string>>;
Key key_of(std::uint64_t property, std::int64_t s) {
  switch (property) {
    case kKey: return s % 11 != 0 ? Key(s % 7 - 3) : std::nullopt;
    case kText: return s % 9 != 0 ? Key(s % 6 == 5 ? std::string() : "t" + std::to_string(s % 5)) : std::nullopt;
    case kSmall: return Key(s % 5);
    case kWide: return Key((s % 6 - 3) * (std::int64_t{1} << 50));
    default: return std::nullopt;
  }
}

// The groups of label 1 by the keys' tuple in every layer, counted straight
// from the generator: row count, value count, sum, average, minimum and
// maximum of kValue, in the host's listing order (std::map's: null first,
// integers ascending, texts by bytes).
Folds oracle(std::int64_t shift, const std::vector<std::uint64_t>& keys) {
  struct Sums {
    std::uint64_t rows = 0, values = 0;
    std::int64_t sum = 0;
    std::optional<std::int64_t> low, high;
  };
  std::map<std::vector<Key>, Sums> groups;
  for (std::int64_t row = 0; row < kRows; ++row) {
    const std::int64_t s = row + shift;
    if (s % 3 == 2 || s % 17 == 0) continue;
    std::vector<Key> tuple;
    for (std::uint64_t k : keys) tuple.push_back(key_of(k, s));
    Sums& g = groups[tuple];
    ++g.rows;
    if (s % 13 == 0) continue;
    const std::int64_t v = (s * 7919) % 20001 - 10000;
    ++g.values;
    g.sum += v;
    g.low = std::min(g.low.value_or(v), v);
    g.high = std::max(g.high.value_or(v), v);
  }
  Folds out(6);
  for (const auto& [tuple, g] : groups) {
    ResidentGroup base;
    for (std::size_t k = 0; k < tuple.size(); ++k) {
      ResidentGroupKey key;
      if (tuple[k] && tuple[k]->index() == 0) key.key = std::get<0>(*tuple[k]);
      if (tuple[k] && tuple[k]->index() == 1) key.text = std::get<1>(*tuple[k]);
      if (k == 0) {
        base.key = key.key;
        base.text = key.text;
      } else {
        base.further_keys.push_back(key);
      }
    }
    base.rows = g.rows;
    const auto with = [&](std::optional<ScalarValue> v) {
      ResidentGroup x = base;
      x.value = std::move(v);
      return x;
    };
    const auto integer = [](std::optional<std::int64_t> v) -> std::optional<ScalarValue> {
      if (!v) return std::nullopt;
      return i64(*v);
    };
    out[0].push_back(with(i64(static_cast<std::int64_t>(g.rows))));
    out[1].push_back(with(i64(static_cast<std::int64_t>(g.values))));
    out[2].push_back(with(i64(g.sum)));
    // Exact integer sums: the compensated sum is the sum itself.
    out[3].push_back(with(g.values == 0 ? std::nullopt
                                        : std::optional(ScalarValue::float_(static_cast<double>(g.sum) /
                                                                            static_cast<double>(g.values)))));
    out[4].push_back(with(integer(g.low)));
    out[5].push_back(with(integer(g.high)));
  }
  return out;
}

// Groups keyed by two and three keys (integers and texts in either order,
// wide integers, a key no row holds), with null keys, absent values, dead
// rows and rows of another layer: the fused pass, the materialised fold and
// the backend give the same groups, and with every layer visible those of
// the generator itself. The shapes the pass leaves (a filter, a mixed
// further key, a budget passed) agree between the backend and the fold.
TEST(FusedGroups, SeveralKeysAnswerAsTheMaterialisedFold) {
  const types::ProjectId p = project(9);
  using Q = ResidentNodeGroupPipelineRequest;
  const auto text = [](std::uint64_t k) { return k == kText; };
  const auto all_of = [&](std::vector<std::uint64_t> keys) {
    std::vector<Q> qs = {fold(p, keys[0], text(keys[0]), Agg::CountRows, std::nullopt),
                         fold(p, keys[0], text(keys[0]), Agg::CountValues, kValue),
                         fold(p, keys[0], text(keys[0]), Agg::Sum, kValue),
                         fold(p, keys[0], text(keys[0]), Agg::Average, kValue),
                         fold(p, keys[0], text(keys[0]), Agg::Minimum, kValue),
                         fold(p, keys[0], text(keys[0]), Agg::Maximum, kValue)};
    for (Q& q : qs)
      for (std::size_t k = 1; k < keys.size(); ++k)
        q.further_keys.push_back({ResidentI64Projection{B::start(), PropertyId{keys[k]}}, text(keys[k])});
    return qs;
  };
  struct Case {
    std::string name;
    std::vector<std::uint64_t> keys;
    std::vector<Q> requests;
    bool fused = true;
    bool generated = true;  // every layer, no filter: the generator's groups
  };
  std::vector<Case> cases;
  for (const std::vector<std::uint64_t>& keys : std::vector<std::vector<std::uint64_t>>{{kKey, kText},
                                                                                        {kText, kKey},
                                                                                        {kKey, kSmall},
                                                                                        {kSmall, kText, kKey},
                                                                                        {kWide, kKey},
                                                                                        {kAbsent, kKey},
                                                                                        {kKey, kAbsent},
                                                                                        {kKey, kKey}})
    cases.push_back({"keys " + ::testing::PrintToString(keys), keys, all_of(keys)});
  {
    Case layered{"observed layer only", {kText, kKey}, all_of({kText, kKey}), true, false};
    for (Q& q : layered.requests) q.pipeline.layers = types::LayerMask::observed();
    Case filtered{"a filtered pipeline", {kKey, kText}, all_of({kKey, kText}), false, false};
    for (Q& q : filtered.requests) q.pipeline.predicates = {{B::start(), PropertyId{kSmall}, CompareOp::Less, 3}};
    Case mixed{"a mixed further key", {kKey, kMixed}, all_of({kKey, kMixed}), false, false};
    Case budget{"more groups than the budget", {kKey, kSmall}, all_of({kKey, kSmall}), true, false};
    for (Q& q : budget.requests) q.max_output_rows = 20;
    Case deviations{"deviations", {kSmall, kText}, {}, true, false};
    for (Agg a : {Agg::SampleVariance, Agg::PopulationVariance}) {
      Q q = all_of({kSmall, kText})[3];
      q.aggregate = a;
      deviations.requests.push_back(std::move(q));
    }
    for (Case* c : {&layered, &filtered, &mixed, &budget, &deviations}) cases.push_back(std::move(*c));
  }
  const DeviceMemoryGovernor governor(kBig, 0);
  types::CancellationToken cancel;
  for (const std::int64_t shift : {0, 3}) {
    const auto snapshot = make_snapshot(store_rows(kRows, shift), {});
    const ResidentReference r = ResidentReference::from_image(image_of(snapshot, p, {1, 1}));
    CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
    ASSERT_TRUE(backend.admit_project(image_of(snapshot, p, {1, 1})).has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " shift " + std::to_string(shift));
      const auto want = materialised(r, governor, c.requests);
      if (c.generated) {
        EXPECT_EQ(describe(want), describe(oracle(shift, c.keys)));
      }
      std::vector<const Q*> pointers;
      for (const Q& q : c.requests) pointers.push_back(&q);
      const auto fused = cpu_fused_group_folds(r, governor, rows_of(c.requests), pointers, cancel);
      EXPECT_EQ(describe_fused(fused), c.fused ? describe(want) : "declined");
      for (int again = 0; again < 2; ++again) {
        const auto through =
            backend.execute_node_group_pipelines(c.requests.front(), std::span(c.requests).subspan(1), cancel);
        EXPECT_EQ(describe(through), describe(want)) << "run " << again;
        for (std::size_t i = 0; through && i < through->size(); ++i) {
          EXPECT_TRUE(validate_group_pipeline_result(c.requests[i], (*through)[i]).has_value());
        }
      }
    }
  }
}

// Under governors admitting from very little to plenty, over 9,000 groups
// (past the room first admitted for groups): the pass answers as the
// materialised fold or leaves the statement to it, never half an answer;
// it leaves the small budgets and takes the large one.
TEST(FusedGroups, LeaveTheStatementWhenTheGovernorRefusesRoom) {
  const types::ProjectId p = project(8);
  std::vector<NodeSpec> nodes;
  for (std::int64_t row = 0; row < 9000; ++row)
    nodes.push_back({static_cast<std::uint64_t>(row + 1), {1}, {prop(kKey, i64(row * 3)), prop(kValue, i64(row))}});
  const ResidentReference r = ResidentReference::from_image(image_of(make_snapshot(nodes, {}), p, {1, 1}));
  std::vector<ResidentNodeGroupPipelineRequest> qs = {fold(p, kKey, false, Agg::Sum, kValue),
                                                      fold(p, kKey, false, Agg::Maximum, kValue)};
  for (ResidentNodeGroupPipelineRequest& q : qs) q.max_output_rows = 9000;
  const std::vector<const ResidentNodeGroupPipelineRequest*> pointers = {&qs[0], &qs[1]};
  const DeviceMemoryGovernor plenty(kBig, 0);
  const std::string want = describe(materialised(r, plenty, qs));
  types::CancellationToken cancel;
  std::uint64_t declined = 0, fused = 0;
  for (std::uint64_t limit = std::uint64_t{1} << 16; limit <= (std::uint64_t{1} << 30); limit += limit / 4) {
    SCOPED_TRACE(limit);
    const DeviceMemoryGovernor governor(limit, 0);
    const auto out = cpu_fused_group_folds(r, governor, rows_of(qs), pointers, cancel);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // Nothing stays reserved once the pass is done, however it ended.
    EXPECT_EQ(governor.available_scratch_bytes(), DeviceMemoryGovernor(limit, 0).available_scratch_bytes());
    if (!*out) {
      ++declined;
      continue;
    }
    ++fused;
    EXPECT_EQ(describe_fused(out), want);
  }
  EXPECT_GT(declined, 0u);
  EXPECT_GT(fused, 0u);
}

}  // namespace
}  // namespace qv::execution::cpu_group_fused_test
