#include "gpu/metal/segmented_graph_programs.h"
#include "gpu/metal/segmented_programs.h"
#include "gpu/metal/segmented_range_programs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "execution/backend/resident_quantifier_eval.h"
#include "execution/backend/segmented_builders.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_segmented.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::segmented_programs_test {
namespace {

using namespace execution::segmented_test;
using execution::BackendKind;
using execution::ResidentSegmentedAggregationRequest;
using execution::ResidentSegmentedAggregationResult;
using types::ErrorCode;
using AK = execution::ResidentSegmentedAggregateKind;
using I = std::int64_t;

constexpr I kMax = std::numeric_limits<I>::max();
constexpr I kMin = std::numeric_limits<I>::min();
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

const tensor::MetalDevice& strict_device() {
  static const tensor::MetalDevice* device = [] {
    mtl::DeviceOptions o;
    o.strict = true;
    return new tensor::MetalDevice(tensor::MetalDevice::over(mtl::Device::create(o)));
  }();
  return *device;
}

// `group_block_words`: the plan's own, or a grouping by blocks wherever
// one is allowed (the maximum) or nowhere (0).
types::Result<ResidentSegmentedAggregationResult> on_device(const ResidentSegmentedAggregationRequest& q,
                                                            std::uint64_t block_rows = 4096,
                                                            std::optional<std::uint64_t> group_block_words = {}) {
  SegmentedDevicePlan plan = QV_TRY(plan_segmented_aggregation(q, block_rows));
  if (group_block_words) plan.group_block_words = *group_block_words;
  return device_segmented_aggregation(strict_device(), q, plan, types::CancellationToken());
}

bool expect_as_reference_by(const ResidentSegmentedAggregationRequest& q, const std::string& what,
                            std::uint64_t block_rows, std::uint64_t group_block_words);

// The device's answer is the reference's: the same relation cell for cell,
// receipts of the same cardinalities naming the device, accepted for
// publication; or the reference's error; or a refusal. Whether it refused.
// A grouping runs both by blocks of rows (where it may) and with its rows
// placed by group; they refuse alike.
bool expect_as_reference(const ResidentSegmentedAggregationRequest& q, const std::string& what,
                         std::uint64_t block_rows = 4096) {
  const bool by_blocks =
      expect_as_reference_by(q, what + ", by blocks", block_rows, std::numeric_limits<std::uint64_t>::max());
  const bool placed = expect_as_reference_by(q, what + ", placed", block_rows, 0);
  EXPECT_EQ(by_blocks, placed) << what;
  return placed;
}

bool expect_as_reference_by(const ResidentSegmentedAggregationRequest& q, const std::string& what,
                            std::uint64_t block_rows, std::uint64_t group_block_words) {
  const auto reference = execution::execute_cpu_segmented_aggregation(q, types::CancellationToken());
  const auto device = on_device(q, block_rows, group_block_words);
  if (!device && device.error().code() == ErrorCode::GpuAdmissionFailure) return true;
  if (!reference) {
    EXPECT_FALSE(device) << what << ": the reference fails with " << reference.error().message();
    if (!device) {
      EXPECT_EQ(device.error().code(), reference.error().code()) << what;
      EXPECT_EQ(device.error().message(), reference.error().message()) << what;
    }
    return false;
  }
  EXPECT_TRUE(device) << what << ": " << device.error().message();
  if (!device) return false;
  EXPECT_EQ(device->output, reference->output) << what;
  EXPECT_EQ(device->fingerprint, reference->fingerprint) << what;
  EXPECT_EQ(device->receipts.size(), reference->receipts.size()) << what;
  for (std::size_t i = 0; i < std::min(device->receipts.size(), reference->receipts.size()); ++i) {
    EXPECT_EQ(device->receipts[i].obligation, reference->receipts[i].obligation) << what;
    EXPECT_EQ(device->receipts[i].input_cardinality, reference->receipts[i].input_cardinality) << what;
    EXPECT_EQ(device->receipts[i].output_cardinality, reference->receipts[i].output_cardinality) << what;
    EXPECT_EQ(device->receipts[i].completion, execution::ResidentDeviceCompletion::Metal) << what;
  }
  const auto checked = ResidentSegmentedAggregationResult::validate_for_publication(*device, q, BackendKind::Metal);
  EXPECT_TRUE(checked) << what << ": " << checked.error().message();
  return false;
}

// Shapes whose answer hangs on one detail of the reference: ties, NaN and
// signed zeros in MIN and MAX, the order floats are added in, partial sums
// past the integer range, means of integers past the doubles' exact ones,
// nulls, empty inputs. `refused` says whether the device leaves it to the
// host.
TEST(SegmentedPrograms, EdgeShapesAnswerAsTheReference) {
  struct Case {
    std::string name;
    std::vector<std::vector<V>> rows;
    std::uint16_t keys;
    std::vector<execution::ResidentSegmentedAggregate> aggregates;
    bool refused;
  };
  // 9,000 rows over several blocks of 4,096 (and thousands of 1 and 2):
  // group 1 every seventh row, far apart; groups 2 and 3 the other rows of
  // each half, so each crosses block boundaries. Column 2 holds values only
  // in a few early rows of group 1 and the last rows (group 3's list is
  // made in the last block only, group 2's is empty); column 3 integers
  // past 2^53 then each group's one float, whose sums hang on the order.
  const std::vector<std::vector<V>> spread = [] {
    std::vector<std::vector<V>> rows;
    for (I r = 0; r < 9000; ++r) {
      std::vector<V> row(4);  // nulls
      row[0] = r % 7 == 0 ? I{1} : I{r < 4500 ? 2 : 3};
      if (r % 5 != 0) row[1] = r;
      if (r >= 8995 || (r % 7 == 0 && r < 300)) row[2] = -r;
      if (r < 30 || r >= 8970) row[3] = (I{1} << 53) + 1;
      if (r == 4499 || r == 8995 || r == 8999) row[3] = 0.5;  // each group's one float
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  const std::vector<Case> cases = {
      {"collect of groups spread over many blocks",
       spread,
       1,
       {agg(AK::Collect, 1), agg(AK::Collect, 2), agg(AK::CountAll, {}), agg(AK::Sum, 3), agg(AK::Collect, 3)},
       false},
      {"keyless collect over many blocks", spread, 0, {agg(AK::Collect, 2), agg(AK::Collect, 1)}, false},
      {"sums and means of floats replayed over groups spread over blocks",
       spread,
       1,
       {agg(AK::Sum, 3), agg(AK::Average, 3), agg(AK::Minimum, 1)},
       false},
      {"keyless over no rows",
       {},
       0,
       {agg(AK::CountAll, {}), agg(AK::CountValue, 0), agg(AK::Sum, 0), agg(AK::Average, 0), agg(AK::Minimum, 0)},
       false},
      {"grouped over no rows", {}, 1, {agg(AK::CountAll, {}), agg(AK::Sum, 1)}, false},
      {"signed zeros tie: the first is kept",
       {{I{1}, -0.0}, {I{1}, 0.0}, {I{2}, 0.0}, {I{2}, -0.0}},
       1,
       {agg(AK::Minimum, 1), agg(AK::Maximum, 1)},
       false},
      {"NaN after every number, the first NaN kept",
       {{I{1}, -kNan}, {I{1}, kInf}, {I{1}, kNan}, {I{2}, kNan}},
       1,
       {agg(AK::Minimum, 1), agg(AK::Maximum, 1), agg(AK::Sum, 1), agg(AK::Average, 1)},
       false},
      {"floats added in row order",
       {{I{0}, 1e16}, {I{1}, 1.0}, {I{0}, 1.0}, {I{0}, -1e16}, {I{1}, 0.1}, {I{0}, 3.0}, {I{1}, 0.2}, {I{0}, 1e-3}},
       1,
       {agg(AK::Sum, 1), agg(AK::Average, 1)},
       false},
      {"integers before the first float are exact",
       {{kMax}, {I{-1}}, {0.5}, {I{kMax}}, {1.5}},
       0,
       {agg(AK::Sum, 0), agg(AK::Average, 0), agg(AK::CountValue, 0)},
       false},
      {"a partial sum past the range is the host's error", {{kMax}, {I{1}}, {I{-5}}}, 0, {agg(AK::Sum, 0)}, true},
      {"partial sums near both ends that stay inside",
       {{kMax}, {kMin}, {kMax}, {I{-1}}, {kMin}},
       0,
       {agg(AK::Sum, 0), agg(AK::Minimum, 0), agg(AK::Maximum, 0)},
       false},
      {"means of integers past 2^53 are summed as doubles in order",
       {{I{1} << 60}, {I{3}}, {-(I{1} << 60)}, {I{1}}, {I{(1ll << 53) + 1}}},
       0,
       {agg(AK::Average, 0), agg(AK::Sum, 0)},
       false},
      {"null keys are one group, nulls are no values",
       {{Null{}, I{4}}, {I{7}, Null{}}, {Null{}, Null{}}, {I{7}, I{2}}, {Null{}, I{-4}}},
       1,
       {agg(AK::CountAll, {}), agg(AK::CountValue, 1), agg(AK::Sum, 1), agg(AK::Average, 1), agg(AK::Maximum, 1)},
       false},
      {"two keys",
       {{I{1}, I{2}, I{5}}, {I{2}, I{1}, I{6}}, {I{1}, I{2}, I{7}}, {I{1}, Null{}, I{8}}},
       2,
       {agg(AK::Sum, 2), agg(AK::Minimum, 2)},
       false},
      {"counts take any value",
       {{I{1}, std::string("a")}, {I{1}, true}, {I{2}, Null{}}},
       1,
       {agg(AK::CountValue, 1), agg(AK::CountAll, {})},
       false},
      {"truth value keys", {{true, I{1}}, {false, I{2}}, {true, I{3}}, {Null{}, I{4}}}, 1, {agg(AK::Sum, 1)}, false},
      {"truth values and integers are other keys", {{true, I{1}}, {I{1}, I{2}}}, 1, {agg(AK::Sum, 1)}, false},
      {"text keys by their bytes",
       {{std::string("ab"), I{1}},
        {std::string("ba"), I{2}},
        {std::string(""), I{3}},
        {Null{}, I{4}},
        {std::string("ab"), I{5}},
        {std::string("b\xc3\xa9"), I{6}},
        {std::string(""), I{7}},
        {I{0}, I{8}}},
       1,
       {agg(AK::Sum, 1), agg(AK::CountAll, {})},
       false},
      {"text and integer keys together",
       {{std::string("x"), I{1}, 0.5}, {std::string("x"), I{2}, 1.5}, {std::string("x"), I{1}, 2.5}},
       2,
       {agg(AK::Average, 2)},
       false},
      // Float keys group as the reference's keys equal them (a whole float
      // is the integer it equals, -0.0 is 0, every NaN one key, any other
      // float its bits); each group shows its first row's key cell.
      {"float keys: 1.0 and 1 one group, the first cell shown", {{1.0, I{1}}, {I{1}, I{2}}}, 1, {agg(AK::Sum, 1)}, false},
      {"float keys: signed zeros, integer 0, NaNs of any sign and payload, infinities",
       {{-0.0, I{1}},
        {I{0}, I{2}},
        {kNan, I{3}},
        {0.0, I{4}},
        {-kNan, I{5}},
        {kInf, I{6}},
        {std::bit_cast<double>(0x7FF0'0000'0000'0001ull), I{7}},
        {-kInf, I{8}},
        {Null{}, I{9}},
        {0.5, I{10}},
        {kInf, I{11}},
        {0.5, Null{}}},
       1,
       {agg(AK::Sum, 1), agg(AK::Collect, 1), agg(AK::CountAll, {}), agg(AK::Collect, 0)},
       false},
      {"float keys at the ends of the integers: 2^63 is no integer, -2^63 is",
       {{0x1p63, I{1}},
        {kMax, I{2}},
        {-0x1p63, I{3}},
        {kMin, I{4}},
        {I{(1ll << 53) + 1}, I{5}},
        {0x1p53, I{6}},
        {I{1ll << 53}, I{7}},
        {std::bit_cast<double>(std::bit_cast<std::uint64_t>(0x1p53) + 1), I{8}},
        {1e300, I{9}},
        {4.5e15 + 0.5, I{10}}},
       1,
       {agg(AK::Collect, 1), agg(AK::Sum, 1)},
       false},
      {"float keys beside text keys, collected per group in row order",
       {{2.0, std::string("a"), I{1}},
        {I{2}, std::string("a"), I{2}},
        {2.0, std::string("b"), I{3}},
        {-0.0, std::string(""), Null{}},
        {I{0}, std::string(""), I{5}},
        {2.5, std::string("a"), I{6}},
        {I{2}, std::string("a"), I{7}}},
       2,
       {agg(AK::Collect, 2), agg(AK::Collect, 2, true), agg(AK::CountValue, 2, true), agg(AK::Average, 2)},
       false},
      {"integers and floats in one minimum", {{I{1}, I{3}}, {I{1}, 2.5}}, 1, {agg(AK::Minimum, 1)}, true},
      {"a sum of texts is the host's error", {{std::string("a")}}, 0, {agg(AK::Sum, 0)}, true},
      {"a text in one group's sum is the host's error",
       [] {
         std::vector<std::vector<V>> rows;
         for (I r = 0; r < 300; ++r) rows.push_back({I{r % 2}, r == 201 ? V{std::string("a")} : V{r}});
         return rows;
       }(),
       1,
       {agg(AK::Sum, 1), agg(AK::CountAll, {})},
       true},
      // MIN and MAX of texts: by their bytes, unsigned, a prefix first;
      // the texts copied after the group's keys, in aggregate order.
      {"texts with equal prefixes and non-ASCII bytes",
       {{I{1}, std::string("ab")},
        {I{2}, std::string("\xc3\xa9")},
        {I{1}, std::string("abc")},
        {I{1}, std::string("a")},
        {I{2}, std::string("z")},
        {I{1}, Null{}},
        {I{2}, std::string("\xe6\x9d\xb1\xe4\xba\xac")},
        {I{1}, std::string("ab\xc3\xa9")},
        {I{3}, std::string("")},
        {I{3}, std::string("a")},
        {I{4}, Null{}}},
       1,
       {agg(AK::Minimum, 1), agg(AK::CountAll, {}), agg(AK::Maximum, 1)},
       false},
      {"text keys beside text minima and maxima",
       {{std::string("k"), std::string("b")},
        {std::string("j"), std::string("")},
        {std::string("k"), std::string("ba")},
        {std::string("k"), std::string("a")}},
       1,
       {agg(AK::Maximum, 1), agg(AK::Collect, 1), agg(AK::Minimum, 1)},
       false},
      {"keyless text minimum over many blocks",
       [] {
         std::vector<std::vector<V>> rows;
         for (I r = 0; r < 9000; ++r) rows.push_back({std::string(1 + r % 5, static_cast<char>('b' + (r * 7) % 20))});
         rows[8999] = {std::string("\xf4\x8f\xbf\xbf")};
         rows[4500] = {std::string("a")};
         rows[4501] = {std::string("a")};
         return rows;
       }(),
       0,
       {agg(AK::Minimum, 0), agg(AK::Maximum, 0)},
       false},
      // A group's texts are compared from first bytes read a run of rows
      // ahead: groups of several runs whose texts part at the first byte
      // or later, equal texts from later rows, and an empty text (no byte
      // to read) last in the arena.
      {"grouped text minima and maxima over many runs",
       [] {
         std::vector<std::vector<V>> rows;
         for (I r = 0; r < 1000; ++r) {
           rows.push_back({I{r % 3}, std::string(1 + r % 4, static_cast<char>('c' + (r * 11) % 17))});
         }
         rows[700] = {I{1}, std::string("cb")};
         rows[701] = {I{1}, std::string("cb")};
         rows[998] = {I{2}, std::string("\xf4\x8f\xbf\xbf")};
         rows.push_back({I{0}, std::string("")});
         return rows;
       }(),
       1,
       {agg(AK::Minimum, 1), agg(AK::Maximum, 1)},
       false},
      {"an empty text last in the arena",
       {{I{1}, std::string("b")}, {I{1}, std::string("ab")}, {I{2}, std::string("a")}, {I{1}, std::string("")}},
       1,
       {agg(AK::Maximum, 1), agg(AK::Minimum, 1)},
       false},
      {"texts and integers in one maximum", {{I{1}, std::string("a")}, {I{1}, I{2}}}, 1, {agg(AK::Maximum, 1)}, true},
      {"texts and floats in one minimum", {{1.5}, {std::string("a")}}, 0, {agg(AK::Minimum, 0)}, true},
      {"a mean of texts is the host's error", {{std::string("a")}}, 0, {agg(AK::Average, 0)}, true},
      // collect: each group's values that are not null, in row order,
      // texts copied after the group's keys; beside other aggregates.
      {"collect keyless", {{I{1}}, {Null{}}, {std::string("t")}, {2.5}}, 0, {agg(AK::Collect, 0)}, false},
      {"collect keyless over no rows", {}, 0, {agg(AK::Collect, 0), agg(AK::CountAll, {})}, false},
      {"collect grouped over no rows", {}, 1, {agg(AK::Collect, 1)}, false},
      {"collect per group in row order, nulls left out",
       {{I{2}, I{5}, std::string("a")},
        {I{1}, Null{}, std::string("")},
        {I{2}, I{-3}, Null{}},
        {Null{}, I{7}, std::string("b\xc3\xa9")},
        {I{1}, I{9}, std::string("c")},
        {I{2}, I{5}, std::string("a")}},
       1,
       {agg(AK::Collect, 2), agg(AK::Sum, 1), agg(AK::Collect, 1), agg(AK::CountAll, {})},
       false},
      {"collect of a group with no values",
       {{I{1}, Null{}}, {I{1}, Null{}}, {I{2}, 0.5}},
       1,
       {agg(AK::Collect, 1)},
       false},
      {"collect by text keys, texts and floats collected",
       {{std::string("k"), std::string("v1"), -0.0},
        {std::string("j"), std::string("v2"), kNan},
        {std::string("k"), std::string(""), kInf}},
       1,
       {agg(AK::Collect, 1), agg(AK::Collect, 2), agg(AK::Maximum, 2)},
       false},
      {"collect by text keys, texts and integers collected",
       {{std::string("k"), std::string("v1"), I{1}},
        {std::string("j"), std::string("v2"), I{2}},
        {std::string("k"), std::string(""), kMin}},
       1,
       {agg(AK::Collect, 1), agg(AK::Collect, 2), agg(AK::Maximum, 2)},
       false},
      // collect beside DISTINCT: the lists come from the run of the other
      // aggregates, their elements after the top-level cells of all.
      {"collect beside DISTINCT",
       {{I{1}, I{2}}, {I{1}, I{2}}, {I{2}, Null{}}, {I{1}, I{3}}},
       1,
       {agg(AK::Collect, 1), agg(AK::CountValue, 1, true)},
       false},
      {"collects of texts around DISTINCT columns",
       {{std::string("k"), std::string("v1"), I{1}},
        {std::string("j"), std::string(""), I{2}},
        {std::string("k"), std::string("v1"), I{1}},
        {std::string("k"), Null{}, I{4}}},
       1,
       {agg(AK::CountValue, 1, true), agg(AK::Collect, 1), agg(AK::Sum, 2, true), agg(AK::Collect, 2),
        agg(AK::CountAll, {})},
       false},
      // collect(DISTINCT ...): each group's values once, in the order it
      // first meets them, nulls left out; its texts and elements laid out
      // among the other lists' as the reference copies them.
      {"collect(DISTINCT ...) per group in first-seen order",
       {{I{1}, I{2}}, {I{1}, I{2}}, {I{2}, Null{}}, {I{1}, I{-7}}, {I{2}, I{5}}, {I{1}, I{2}}, {I{2}, I{5}}},
       1,
       {agg(AK::Collect, 1, true), agg(AK::Collect, 1), agg(AK::CountValue, 1, true)},
       false},
      {"collect(DISTINCT ...) of texts between collects of texts",
       {{std::string("k"), std::string("v1"), std::string("a")},
        {std::string(""), std::string(""), Null{}},
        {std::string("k"), std::string("v1"), std::string("b\xc3\xa9")},
        {std::string("k"), std::string("w"), std::string("a")},
        {Null{}, Null{}, std::string("")},
        {std::string(""), std::string(""), std::string("z")}},
       1,
       {agg(AK::Collect, 2), agg(AK::Collect, 1, true), agg(AK::Collect, 2, true), agg(AK::Collect, 1)},
       false},
      {"collect(DISTINCT ...) of texts beside count(DISTINCT ...)",
       {{std::string("k"), std::string("v1"), I{3}},
        {std::string(""), std::string(""), I{3}},
        {std::string("k"), std::string("v1"), I{4}},
        {std::string("k"), std::string("w"), I{3}},
        {Null{}, Null{}, I{3}},
        {std::string(""), std::string("\xc3\xa9"), Null{}}},
       1,
       {agg(AK::Collect, 2), agg(AK::Collect, 1, true), agg(AK::CountValue, 2, true), agg(AK::Collect, 2, true),
        agg(AK::Collect, 1)},
       false},
      {"collect(DISTINCT ...) keyless over no rows", {}, 0, {agg(AK::Collect, 1, true)}, false},
      {"collect(DISTINCT ...) keyless, of truth values and integers",
       {{true, I{1}}, {false, I{1}}, {true, I{2}}, {Null{}, Null{}}},
       0,
       {agg(AK::Collect, 0, true), agg(AK::Collect, 1, true), agg(AK::CountAll, {})},
       false},
      {"collect(DISTINCT ...) of a key column",
       {{I{1}, I{2}}, {I{1}, I{2}}, {I{3}, I{2}}},
       2,
       {agg(AK::Collect, 0, true), agg(AK::Collect, 1, true)},
       false},
      // DISTINCT floats: equal as the host's DISTINCT has them (a whole
      // float is the integer it equals, -0.0 is 0, every NaN one value),
      // each list keeping the cell of the value's first row.
      {"collect(DISTINCT ...) of repeated floats", {{I{1}, 0.5}, {I{1}, 0.5}}, 1, {agg(AK::Collect, 1, true)}, false},
      {"collect(DISTINCT ...) of 1 and 1.0, either first",
       {{I{1}, I{1}}, {I{1}, 1.0}, {I{2}, 1.0}, {I{2}, I{1}}},
       1,
       {agg(AK::Collect, 1, true)},
       false},
      // DISTINCT: each group meets each value once, in the order it first
      // meets it; nulls are no values; beside aggregates without it.
      {"DISTINCT keyless over no rows",
       {},
       0,
       {agg(AK::CountValue, 0, true), agg(AK::Sum, 1, true), agg(AK::Average, 1, true), agg(AK::Minimum, 1, true)},
       false},
      {"DISTINCT counts of integers, texts and nulls per group",
       {{I{1}, I{5}, std::string("a")},
        {I{1}, I{5}, std::string("")},
        {I{2}, Null{}, std::string("a")},
        {I{1}, I{6}, std::string("a")},
        {Null{}, I{5}, Null{}},
        {I{2}, I{5}, std::string("b\xc3\xa9")},
        {I{1}, I{5}, std::string("")}},
       1,
       {agg(AK::CountValue, 1, true), agg(AK::CountAll, {}), agg(AK::CountValue, 2, true), agg(AK::CountValue, 1)},
       false},
      {"DISTINCT sums, means and extremes of repeated integers",
       {{I{1}, I{3}}, {I{2}, I{-4}}, {I{1}, I{3}}, {I{1}, I{7}}, {I{2}, I{-4}}, {I{1}, Null{}}, {I{2}, I{9}}},
       1,
       {agg(AK::Sum, 1, true), agg(AK::Average, 1, true), agg(AK::Maximum, 1, true), agg(AK::Sum, 1)},
       false},
      {"DISTINCT of a key column",
       {{I{1}, I{2}}, {I{1}, I{2}}, {I{3}, I{2}}},
       2,
       {agg(AK::CountValue, 0, true)},
       false},
      {"DISTINCT sum whose repeats alone would leave the range",
       {{I{1}, kMax}, {I{1}, kMax}, {I{2}, I{-1}}},
       1,
       {agg(AK::Sum, 1, true)},
       false},
      {"a DISTINCT sum past the range is the host's error", {{kMax}, {I{1}}, {I{1}}}, 0, {agg(AK::Sum, 0, true)}, true},
      {"DISTINCT counts of repeated floats", {{I{1}, 0.5}, {I{1}, 0.5}}, 1, {agg(AK::CountValue, 1, true)}, false},
      {"DISTINCT the signed zeros, NaNs of any sign and payload, infinities",
       {{I{1}, -0.0},
        {I{1}, 0.0},
        {I{1}, I{0}},
        {I{2}, kNan},
        {I{2}, -kNan},
        {I{2}, std::bit_cast<double>(0x7FF0'0000'0000'0001ull)},
        {I{2}, kInf},
        {I{2}, -kInf},
        {I{2}, kInf},
        {I{1}, 0.0},
        {Null{}, -0.0}},
       1,
       {agg(AK::Collect, 1, true), agg(AK::CountValue, 1, true), agg(AK::Sum, 1, true), agg(AK::Average, 1, true)},
       false},
      {"DISTINCT integers and floats of one value, integer first or float first",
       {{I{1}, I{3}},
        {I{1}, 3.0},
        {I{1}, 3.5},
        {I{2}, 3.0},
        {I{2}, I{3}},
        {I{2}, I{-7}},
        {I{2}, -7.0},
        {I{3}, 1e300},
        {I{3}, I{1}},
        {I{3}, 1e300}},
       1,
       {agg(AK::Sum, 1, true), agg(AK::Collect, 1, true), agg(AK::Average, 1, true), agg(AK::CountValue, 1, true),
        agg(AK::Sum, 1)},
       false},
      {"DISTINCT at the ends of the integers: 2^63 is no integer, -2^63 is",
       {{0x1p63},
        {kMax},
        {-0x1p63},
        {kMin},
        {0x1p62},
        {I{1} << 62},
        {0x1p52 + 1},
        {I{(1ll << 52) + 1}},
        {0x1p53},
        {I{1} << 53},
        {0x1p-1074},
        {-0x1p-1074},
        {1.0 - 0x1p-53},
        {I{1}}},
       0,
       {agg(AK::Collect, 0, true), agg(AK::CountValue, 0, true)},
       false},
      {"DISTINCT floats beside text keys and texts",
       {{std::string("k"), 0.25, std::string("a")},
        {std::string("k"), 0.25, std::string("a")},
        {std::string(""), -0.0, std::string("a")},
        {std::string(""), 0.0, std::string("")},
        {std::string("k"), 0.5, Null{}}},
       1,
       {agg(AK::CountValue, 1, true), agg(AK::Collect, 2, true), agg(AK::Collect, 1, true)},
       false},
      {"DISTINCT floats whose sums hang on the order of first meetings",
       {{I{0}, 1e16}, {I{0}, 1.0}, {I{0}, 1e16}, {I{0}, -1e16}, {I{0}, 1.0}, {I{0}, 0.1}, {I{0}, 3.0}, {I{0}, 0.1}},
       1,
       {agg(AK::Sum, 1, true), agg(AK::Average, 1, true), agg(AK::Sum, 1)},
       false},
  };
  for (const Case& c : cases) {
    const std::uint16_t columns = c.rows.empty() ? 3 : static_cast<std::uint16_t>(c.rows[0].size());
    const auto q = request(relation(columns, c.rows), c.keys, c.aggregates);
    for (std::uint64_t block : {1, 2, 4096}) {
      EXPECT_EQ(expect_as_reference(q, c.name, block), c.refused) << c.name << " in blocks of " << block;
    }
  }
}

execution::ResidentSegmentedAggregate percentile(AK kind, std::uint16_t column, double p, bool distinct = false) {
  return {kind, column, distinct, std::bit_cast<std::uint64_t>(p)};
}

// Percentiles as the reference computes them: values in the order of their
// bit patterns (-NaN first, -0.0 before 0.0, NaN last), integers converted
// to floats, ties in row order (so percentileDisc publishes the first
// row's cell of equal values, integer or float); percentileCont
// interpolated in binary64. Each case runs with both kinds at every
// argument, keyless and grouped by its first column, in blocks of several
// sizes.
// Float sums and means whose compensation carries the answer, keyless and
// by a key, in blocks of 1 and 4,096: values of every magnitude and sign;
// values that cancel what came before, so the larger of the two operands
// changes from row to row; a large value, small ones and its negation;
// differences that cancel to +0 and below the normal range; the top
// binades, where a sum overflows; NaNs and infinities among finite values;
// integers before the first float and after it; integers past 2^53 that a
// float then cancels. Then values whose running sums are all exact doubles,
// which the device adds without replaying them: on a fine grid, cancelling
// to zero, negative zeros alone, subnormal multiples, a coarse grid near the
// top of the range, whole floats at the bound and just past it (where the
// running sums round), and such values with an infinity or integers among
// them. Each as sums and means of one column, of another, and of its
// distinct values, side by side in either order.
TEST(SegmentedPrograms, CompensatedFloatSumsAnswerAsTheReference) {
  struct Column {
    const char* name;
    std::function<V(std::mt19937_64&, I)> value;
  };
  const auto spread = [](std::mt19937_64& g) {
    const double m = std::ldexp(static_cast<double>(g() >> 11), -53);
    return (g() % 2 ? -1.0 : 1.0) * std::ldexp(m, static_cast<int>(g() % 121) - 60);
  };
  const std::vector<Column> columns = {
      {"every magnitude and sign", [&](std::mt19937_64& g, I) { return V{spread(g)}; }},
      {"each value cancelling the one before",
       [&, last = 0.0](std::mt19937_64& g, I r) mutable {
         const double v = r % 2 == 0 ? spread(g) * 1e10 : -last + std::ldexp(spread(g), -40);
         last = v;
         return V{v};
       }},
      {"a large value, small ones, its negation",
       [](std::mt19937_64& g, I r) {
         return V{r % 50 == 0 ? 1e100 : (r % 50 == 25 ? -1e100 : std::ldexp(double(g() % 1000), -3))};
       }},
      {"cancelling near and below the normal range",
       [](std::mt19937_64& g, I) {
         const std::uint64_t field = g() % 4;
         const std::uint64_t b = (field << 52) | (g() % 8) | ((g() % 2) << 63);
         return V{std::bit_cast<double>(b)};
       }},
      {"signed zeros and the smallest values",
       [](std::mt19937_64& g, I) {
         const double forms[] = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -2.2250738585072014e-308};
         return V{forms[g() % 6]};
       }},
      {"the top binades",
       [](std::mt19937_64& g, I) {
         return V{(g() % 3 == 0 ? -1.0 : 1.0) * std::ldexp(1.0 + double(g() % 1024) / 1024, 1020 + int(g() % 4))};
       }},
      {"NaNs and infinities among finite values",
       [&](std::mt19937_64& g, I r) { return r % 97 == 5 ? V{r % 2 ? kNan : -kInf} : V{spread(g)}; }},
      {"integers before the first float and after it",
       [&](std::mt19937_64& g, I r) { return r < 40 || g() % 3 == 0 ? V{I(g() % 2001) - 1000} : V{spread(g)}; }},
      {"integers past 2^53, then a float cancelling them",
       [](std::mt19937_64& g, I r) {
         // Converted one by one or as their exact sum, the integers round
         // apart; the cancellation leaves the difference in sight.
         if (r < 40) return V{(I{1} << 56) + I(g() % 1001)};
         return r == 40 ? V{-40.0 * std::ldexp(1.0, 56)} : V{double(g() % 1000) / 8};
       }},
      {"on a grid of 2^-6", [](std::mt19937_64& g, I) { return V{double(g() % 1000000) / 64 - 5000}; }},
      {"on a grid, cancelling to zero",
       [last = 0.0](std::mt19937_64& g, I r) mutable {
         last = r % 3 == 2 ? -0.0 : (r % 3 == 0 ? double(g() % 4096) / 8 : -last);
         return V{last};
       }},
      {"negative zeros", [](std::mt19937_64&, I) { return V{-0.0}; }},
      {"subnormal multiples",
       [](std::mt19937_64& g, I) { return V{(g() % 2 ? -1.0 : 1.0) * std::ldexp(double(g() % (1u << 30)), -1074)}; }},
      {"a coarse grid near the top of the range",
       [](std::mt19937_64& g, I) {
         return V{(g() % 3 == 0 ? -1.0 : 1.0) * std::ldexp(double(g() % (1u << 30)), 960)};
       }},
      {"whole floats at the bound",
       [](std::mt19937_64& g, I) { return V{double(((I{1} << 39) + I(g() % (1ull << 39))) | 1)}; }},
      {"whole floats past the bound",
       [](std::mt19937_64& g, I) { return V{double(((I{1} << 50) + I(g() % (1ull << 50))) | 1)}; }},
      {"on a grid, an infinity late",
       [](std::mt19937_64& g, I r) { return V{r == 4000 ? -kInf : double(g() % 4096) / 4}; }},
      {"on a grid, integers among them",
       [](std::mt19937_64& g, I r) { return r % 7 == 3 ? V{I(g() % 100)} : V{double(g() % 4096) / 4}; }},
  };
  // The device adds one column's values once for a sum and a mean of them
  // where no integer sets the two apart.
  const std::vector<std::vector<execution::ResidentSegmentedAggregate>> sets = {
      {agg(AK::Sum, 1), agg(AK::Average, 1), agg(AK::CountValue, 1)},
      {agg(AK::Average, 1), agg(AK::Sum, 1), agg(AK::Average, 2), agg(AK::Sum, 2)},
      {agg(AK::Sum, 1, true), agg(AK::Average, 1), agg(AK::Average, 1, true), agg(AK::Sum, 1)},
      {agg(AK::Sum, 2), agg(AK::Average, 1), agg(AK::Sum, 1)},
  };
  for (const Column& column : columns) {
    std::mt19937_64 rng(64);
    std::vector<std::vector<V>> data;
    for (I r = 0; r < 5000; ++r) {
      V v = column.value(rng, r);
      if (rng() % 11 == 0) v = Null{};
      // The second column repeats some values, so that DISTINCT drops rows.
      V w = r % 4 == 0 && r > 0 ? data[static_cast<std::size_t>(r / 2)][1] : column.value(rng, r);
      data.push_back({I(rng() % 3), std::move(v), std::move(w)});
    }
    for (std::size_t set = 0; set < sets.size(); ++set) {
      for (const std::uint16_t keys : {std::uint16_t{0}, std::uint16_t{1}}) {
        for (const std::uint64_t block : {std::uint64_t{1}, std::uint64_t{4096}}) {
          const auto q = request(relation(3, data), keys, sets[set]);
          const std::string what =
              fmt::format("{}, aggregates {}, {} keys, blocks of {}", column.name, set, keys, block);
          EXPECT_FALSE(expect_as_reference(q, what, block)) << what;
        }
      }
    }
  }
}

TEST(SegmentedPrograms, PercentilesAnswerAsTheReference) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> arguments = {0.0, -0.0, 1.0, 0.5, 0.1, 1.0 / 3, 0.9, 0.999999999, std::nextafter(1.0, 0.0),
                                         tiny};
  struct Case {
    std::string name;
    std::vector<std::vector<V>> rows;  // the key, then the value
    bool refused;
  };
  // 5,000 values over three groups, with many ties.
  const std::vector<std::vector<V>> many = [] {
    std::vector<std::vector<V>> rows;
    for (I r = 0; r < 5000; ++r) {
      const I v = (r * 7919) % 613 - 300;
      rows.push_back({I{r % 3 == 0 ? 1 : (r < 2500 ? 2 : 3)}, r % 4 == 0 ? V{double(v) / 4} : V{v}});
      if (r % 97 == 0) rows.back()[1] = Null{};
    }
    return rows;
  }();
  // One long list beside short ones: 6,000 or 9,000 values in group 1, a
  // few in each of 40 others, drawn from 50 values as integers and as the
  // floats equal to them, so that many tie.
  const auto skewed = [](I long_rows) {
    std::vector<std::vector<V>> rows;
    for (I r = 0; r < long_rows + 200; ++r) {
      const I v = (r * 31) % 50 - 25;
      rows.push_back({I{r < long_rows ? 1 : 2 + r % 40}, r % 3 == 0 ? V{double(v)} : V{v}});
    }
    return rows;
  };
  // 200 distinct integers ordered so that the selection's median of three
  // keeps picking the second smallest: it gives up partitioning and sorts.
  const std::vector<std::vector<V>> defeating = [] {
    std::vector<std::vector<V>> rows;
    for (I i = 0; i < 200; ++i) {
      const I v = i == 0 ? 0 : i == 199 ? 1 : i > 38 ? i + 1 : i % 2 == 1 ? i + 2 : i;
      rows.push_back({I{1}, V{v}});
    }
    return rows;
  }();
  const std::vector<Case> cases = {
      {"one long list beside short ones", skewed(6000), false},
      {"values that defeat the median of three", defeating, false},
      {"a longer list beside short ones", skewed(9000), false},
      {"integers", {{I{1}, I{3}}, {I{1}, I{1}}, {I{2}, I{7}}, {I{1}, I{2}}, {I{2}, I{-7}}}, false},
      {"groups of one value", {{I{1}, 2.5}, {I{2}, I{4}}, {I{3}, -0.0}, {I{4}, kNan}}, false},
      {"all nulls", {{I{1}, Null{}}, {I{2}, Null{}}, {I{1}, Null{}}}, false},
      {"some groups all nulls", {{I{1}, Null{}}, {I{2}, 1.5}, {I{1}, Null{}}, {I{2}, Null{}}}, false},
      {"1 and 1.0 tie: the first row's cell",
       {{I{1}, 1.0}, {I{1}, I{1}}, {I{1}, 1.0}, {I{2}, I{1}}, {I{2}, 1.0}, {I{2}, I{0}}, {I{2}, I{1}}},
       false},
      {"integers past 2^53 tie with the float they round to",
       {{I{1}, I{(1ll << 53) + 1}}, {I{1}, 0x1p53}, {I{1}, I{1ll << 53}}, {I{1}, I{(1ll << 53) + 3}}},
       false},
      {"the ends of the integers", {{I{1}, kMax}, {I{1}, kMin}, {I{1}, 0x1p63}, {I{1}, -0x1p63}, {I{1}, I{0}}}, false},
      {"signed zeros order apart", {{I{1}, 0.0}, {I{1}, -0.0}, {I{1}, I{0}}, {I{2}, -0.0}, {I{2}, -0.0}}, false},
      {"NaNs of both signs and infinities",
       {{I{1}, kNan},
        {I{1}, -kInf},
        {I{1}, -kNan},
        {I{1}, 1.0},
        {I{1}, kInf},
        {I{1}, std::bit_cast<double>(0x7FF0'0000'0000'0001ull)},
        {I{2}, kInf},
        {I{2}, kInf},
        {I{2}, -kInf},
        {I{3}, 1e308},
        {I{3}, -1e308},
        {I{3}, 1e308}},
       false},
      {"subnormals and large magnitudes",
       {{I{1}, tiny}, {I{1}, -tiny}, {I{1}, 1e300}, {I{1}, 3 * tiny}, {I{2}, 0.1}, {I{2}, 0.2}, {I{2}, 0.3}},
       false},
      {"many values a group", many, false},
      {"texts are the host's error", {{I{1}, 1.5}, {I{1}, std::string("a")}}, true},
      {"truth values are the host's error", {{I{1}, true}}, true},
  };
  for (const Case& c : cases) {
    for (double p : arguments) {
      for (std::uint16_t keys : {0, 1}) {
        const std::vector<execution::ResidentSegmentedAggregate> aggregates = {percentile(AK::PercentileCont, 1, p),
                                                                               percentile(AK::PercentileDisc, 1, p)};
        const auto q = request(relation(2, c.rows), keys, aggregates);
        for (std::uint64_t block : {1, 3, 4096}) {
          const std::string what = fmt::format("{}: p {} ({:#x}), {} keys, blocks of {}", c.name, p,
                                               std::bit_cast<std::uint64_t>(p), keys, block);
          EXPECT_EQ(expect_as_reference(q, what, block), c.refused) << what;
        }
      }
    }
  }
  // Beside the other aggregates, DISTINCT ones too, several percentiles of
  // two columns; over no rows.
  const std::vector<std::vector<V>> beside = {{I{1}, I{4}, 0.5},  {I{2}, 1.0, I{3}},     {I{1}, I{4}, Null{}},
                                              {I{1}, 4.0, -0.25}, {I{2}, Null{}, I{-3}}, {I{1}, I{2}, 0.5},
                                              {I{3}, I{9}, I{9}}, {I{1}, -0.0, kInf}};
  const std::vector<execution::ResidentSegmentedAggregate> mixed = {agg(AK::Sum, 1),
                                                                    percentile(AK::PercentileCont, 1, 0.25),
                                                                    agg(AK::Collect, 2),
                                                                    percentile(AK::PercentileDisc, 2, 0.5),
                                                                    percentile(AK::PercentileDisc, 1, 0.75, true),
                                                                    agg(AK::CountValue, 1, true),
                                                                    percentile(AK::PercentileCont, 2, 0.6, true),
                                                                    agg(AK::Maximum, 0),
                                                                    percentile(AK::PercentileCont, 1, 1.0)};
  for (std::uint16_t keys : {0, 1}) {
    for (const auto& rows : {beside, std::vector<std::vector<V>>{}}) {
      const auto q = request(relation(3, rows), keys, mixed);
      for (std::uint64_t block : {1, 2, 4096}) {
        const std::string what = fmt::format("beside others, {} rows, {} keys, blocks of {}", rows.size(), keys, block);
        EXPECT_FALSE(expect_as_reference(q, what, block)) << what;
      }
    }
  }
  // Random relations: keyless and keyed, lists from a few values to tens
  // of thousands, values drawn so that ties, signed zeros, NaNs and mixed
  // integers and floats are common.
  std::mt19937_64 rng(1991);
  const std::vector<V> specials = {V{0.0}, V{-0.0}, V{kNan}, V{-kNan}, V{kInf}, V{-kInf}, V{I{0}}, V{kMax}, V{kMin}};
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint64_t rows = trial % 10 == 0 ? 40000 : rng() % 3000;
    const std::uint16_t keys = static_cast<std::uint16_t>(rng() % 3);
    const I domain = 1 + static_cast<I>(rng() % (trial % 2 == 0 ? 5 : 1000));
    std::vector<std::vector<V>> data(rows);
    for (auto& row : data) {
      for (std::uint16_t k = 0; k < keys; ++k) row.push_back(static_cast<I>(rng() % domain));
      for (int c = 0; c < 2; ++c) {
        const std::uint64_t pick = rng() % 10;
        const I v = static_cast<I>(rng() % 200) - 100;
        row.push_back(pick == 0   ? V{Null{}}
                      : pick == 1 ? specials[rng() % specials.size()]
                      : pick < 6  ? V{v}
                                  : V{double(v) / 8});
      }
    }
    const double p = rng() % 3 == 0 ? arguments[rng() % arguments.size()] : double(rng() % 1001) / 1000;
    const std::vector<execution::ResidentSegmentedAggregate> aggregates = {
        percentile(AK::PercentileDisc, keys, p),
        percentile(AK::PercentileCont, static_cast<std::uint16_t>(keys + 1), p),
        percentile(AK::PercentileCont, keys, 1 - p, rng() % 3 == 0), agg(AK::CountAll, {})};
    const auto q = request(relation(static_cast<std::uint16_t>(keys + 2), data), keys, aggregates);
    const std::uint64_t block = std::array<std::uint64_t, 3>{1, 64, 4096}[rng() % 3];
    const std::string what =
        fmt::format("trial {} ({} rows, {} keys, p {}, blocks of {})", trial, rows, keys, p, block);
    EXPECT_FALSE(expect_as_reference(q, what, block)) << what;
  }
}

// A percentile's words in a packet: what the device wrote decodes to its
// answer; a word changed to one no percentile can have is an error.
TEST(SegmentedPrograms, CorruptPercentileWordsAreErrors) {
  const auto q =
      request(relation(2, {{I{1}, I{3}}, {I{2}, 2.5}, {I{1}, -1.0}, {I{0}, Null{}}, {I{2}, I{7}}}), 1,
              {agg(AK::CountAll, {}), percentile(AK::PercentileCont, 1, 0.5), percentile(AK::PercentileDisc, 1, 0.25)});
  const SegmentedDevicePlan plan = *plan_segmented_aggregation(q);
  const auto good = on_device(q);
  ASSERT_TRUE(good) << good.error().message();
  const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  // Per group: status, first row, count(*), the interpolated float, the
  // picked row under its cell's tag (the group of 0 holds only a null).
  const std::vector<std::uint64_t> packet = {0x3147'4147'4553'5651ull,
                                             3,
                                             3,
                                             0,
                                             0,
                                             2,
                                             2,
                                             3,
                                             bits(1.0),
                                             3,
                                             2,
                                             0,
                                             1,
                                             2,
                                             2,
                                             3,
                                             bits(4.75),
                                             3,
                                             1,
                                             0,
                                             3,
                                             2,
                                             1,
                                             0,
                                             0,
                                             0,
                                             0};
  const auto decoded = decode_segmented_packet(q, plan, packet);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->output, good->output);
  const struct {
    std::size_t word;
    std::uint64_t value;
  } corruptions[] = {
      {8, 0x7FF8'0000'0000'0001ull},  // a NaN that is not canonical
      {7, 2},                         // an interpolation that is an integer
      {9, 4},                         // a picked text
      {10, 5},                        // a picked row past the rows
      {9, 2},                         // a tag that is not the picked row's
      {24, 1},                        // a null interpolation with a payload
      {26, 1},                        // a null pick with a payload
  };
  for (const auto& c : corruptions) {
    auto bad = packet;
    bad[c.word] = c.value;
    const auto r = decode_segmented_packet(q, plan, bad);
    ASSERT_FALSE(r) << "word " << c.word;
    EXPECT_EQ(r.error().message(),
              "Metal segmented aggregation output packet carries a value its aggregate cannot have")
        << "word " << c.word;
  }
}

// collect beside DISTINCT under every group and byte bound from too few
// to enough: the device's answer or error is the reference's.
TEST(SegmentedPrograms, CollectBesideDistinctBoundsAreTheReferences) {
  const auto rows = relation(3, {{I{1}, I{2}, std::string("a")},
                                 {I{2}, I{2}, std::string("")},
                                 {I{1}, I{3}, Null{}},
                                 {I{3}, I{2}, std::string("bcd")}});
  const auto full = request(rows, 1, {agg(AK::Collect, 2), agg(AK::CountValue, 1, true), agg(AK::Collect, 1)});
  std::uint64_t errors = 0, answers = 0;
  for (std::uint32_t groups = 1; groups <= 4; ++groups) {
    for (std::uint32_t bytes = 0; bytes <= 5; ++bytes) {
      auto q = full;
      q.maximum_output_groups = groups;
      q.maximum_output_arena_bytes = bytes;
      const auto valid = ResidentSegmentedAggregationRequest::validate(q);
      ASSERT_TRUE(valid) << valid.error().message();
      const auto reference = execution::execute_cpu_segmented_aggregation(q, types::CancellationToken());
      const std::string what = fmt::format("{} groups, {} bytes", groups, bytes);
      EXPECT_FALSE(expect_as_reference(q, what)) << what;
      (reference ? answers : errors) += 1;
    }
  }
  // Three groups and four bytes of texts: too few of either fails.
  EXPECT_EQ(answers, 4u);
  EXPECT_EQ(errors, 20u);
}

// collect(DISTINCT ...) of texts and integers among collects, under every
// group and byte budget from too few to enough (a valid request's cells
// hold its worst case): the device meets each budget where the reference
// does, so its answer or error (code and message) is the reference's.
TEST(SegmentedPrograms, CollectDistinctBudgetsAreTheReferences) {
  const auto rows = relation(3, {{I{1}, I{2}, std::string("ab")},
                                 {I{2}, I{2}, std::string("")},
                                 {I{1}, I{3}, std::string("ab")},
                                 {I{1}, I{2}, Null{}},
                                 {I{3}, I{2}, std::string("cde")},
                                 {I{1}, I{4}, std::string("f")}});
  const auto full = request(
      rows, 1,
      {agg(AK::Collect, 2, true), agg(AK::Collect, 2), agg(AK::CountValue, 1, true), agg(AK::Collect, 1, true)});
  // Without an aggregate but DISTINCT ones the groups come from a run over
  // pairs, under the same group bound.
  const auto only_distinct = request(rows, 1, {agg(AK::Collect, 2, true), agg(AK::CountValue, 1, true)});
  std::set<std::string> errors;
  std::uint64_t answers = 0;
  for (std::uint32_t groups = 2; groups <= 3; ++groups) {
    // The texts: 3 + 5 bytes in the first group, 1 in the second, 6 in the
    // third (3, none and 3 of the DISTINCT ones alone).
    for (std::uint32_t bytes = 0; bytes <= 14; ++bytes)
      for (const auto* shape : {&full, &only_distinct}) {
        auto q = *shape;
        q.maximum_output_groups = groups;
        q.maximum_output_arena_bytes = bytes;
        const auto valid = ResidentSegmentedAggregationRequest::validate(q);
        ASSERT_TRUE(valid) << valid.error().message();
        const std::string what = fmt::format("{} groups, {} bytes", groups, bytes);
        EXPECT_FALSE(expect_as_reference(q, what)) << what;
        const auto reference = execution::execute_cpu_segmented_aggregation(q, types::CancellationToken());
        if (reference) {
          ++answers;
        } else {
          errors.insert(reference.error().message());
        }
      }
  }
  // Three groups and 14 bytes answer (6 or more without the plain
  // collect); too few of either fails.
  EXPECT_EQ(answers, 1u + 9u);
  EXPECT_EQ(errors.size(), 2u) << fmt::format("{}", fmt::join(errors, "; "));
}

// The keys go to a first table and, where they are more than half its
// slots, to the full one again: the answer is the reference's either way.
// First tables of one slot (outgrown at the first key, with rows still
// probing it), of 64 slots holding 32 keys (at the limit) or meeting 33,
// and as large as the full table; all keys distinct, all equal, texts,
// beside DISTINCT, collects and percentiles, which read the rows' slots.
TEST(SegmentedPrograms, KeyTableOutgrownIsTakenAgain) {
  const auto rows_of = [](I count, I kinds, bool texts) {
    std::vector<std::vector<V>> rows;
    for (I r = 0; r < count; ++r) {
      const I k = (r * 7919) % kinds;
      V key = texts ? V{fmt::format("key-{}", k)} : V{k};
      rows.push_back({key, I{r % 5}, r % 3 == 0 ? V{Null{}} : V{0.5 * static_cast<double>(r % 11)}});
    }
    return rows;
  };
  struct Case {
    std::string name;
    std::vector<std::vector<V>> rows;
    std::vector<execution::ResidentSegmentedAggregate> aggregates;
  };
  const std::vector<execution::ResidentSegmentedAggregate> plain = {agg(AK::CountAll, {}), agg(AK::Sum, 1),
                                                                    agg(AK::Maximum, 2)};
  const std::vector<execution::ResidentSegmentedAggregate> reading = {
      agg(AK::CountValue, 1, true), agg(AK::Collect, 2), agg(AK::Sum, 2, true),
      execution::ResidentSegmentedAggregate{AK::PercentileDisc, 1, false, std::bit_cast<std::uint64_t>(0.5)}};
  const std::vector<Case> cases = {
      {"all keys distinct", rows_of(3000, 3000, false), plain},
      {"all keys equal", rows_of(3000, 1, false), plain},
      {"32 keys", rows_of(3000, 32, false), plain},
      {"33 keys", rows_of(3000, 33, false), plain},
      {"33 text keys beside DISTINCT, collects and percentiles", rows_of(3000, 33, true), reading},
      {"distinct text keys beside DISTINCT, collects and percentiles", rows_of(3000, 3000, true), reading},
  };
  for (const Case& c : cases) {
    const auto q = request(relation(3, c.rows), 1, c.aggregates);
    const auto reference = execution::execute_cpu_segmented_aggregation(q, types::CancellationToken());
    ASSERT_TRUE(reference) << c.name << ": " << reference.error().message();
    const auto planned = plan_segmented_aggregation(q, 512);
    ASSERT_TRUE(planned) << c.name << ": " << planned.error().message();
    for (const std::uint64_t first : {std::uint64_t{1}, std::uint64_t{64}, planned->table_slots}) {
      SCOPED_TRACE(fmt::format("{}, a first table of {} slots", c.name, first));
      SegmentedDevicePlan plan = *planned;
      plan.first_table_slots = first;
      const auto device = device_segmented_aggregation(strict_device(), q, plan, types::CancellationToken());
      ASSERT_TRUE(device) << device.error().message();
      EXPECT_EQ(device->output, reference->output);
      EXPECT_EQ(device->fingerprint, reference->fingerprint);
    }
  }
}

// Random relations: keys of a few integers, floats or texts and nulls, and value
// columns of
// small and extreme integers, floats of every class, integers and floats
// mixed, and texts. The device answers as the reference, and refuses only
// what it names: a column it does not sum (texts) or order (mixed), or a
// sum that may leave the range.
TEST(SegmentedPrograms, RandomRelationsAnswerAsTheReference) {
  std::mt19937_64 rng(91);
  enum Column { kSmall, kExtreme, kFloats, kMixed, kTexts, kColumns };
  const std::vector<double> floats = {0.0, -0.0, 1.5, -2.25, 1e300, -1e300, 1e-300, kInf, -kInf, kNan, 0.1, 3.0};
  std::uint64_t answered = 0;
  for (int trial = 0; trial < 240; ++trial) {
    const std::uint16_t keys = static_cast<std::uint16_t>(rng() % 3);
    const std::uint64_t rows = trial % 40 < 2 ? 20000 : rng() % 300;
    const I domain = 1 + static_cast<I>(rng() % (trial % 3 == 0 ? 4 : 200));
    const bool texts = trial % 4 == 1;
    const bool float_keys = trial % 8 == 3;
    std::vector<std::vector<V>> data(rows);
    for (auto& row : data) {
      for (std::uint16_t k = 0; k < keys; ++k) {
        if (rng() % 9 == 0) {
          row.push_back(Null{});
        } else if (float_keys) {
          // Integers and the floats equal to them, halves, and the floats
          // the reference keys apart: -0.0 (as 0), NaNs (one key), infinities.
          const I v = static_cast<I>(rng() % domain) - domain / 2;
          const std::array<V, 7> forms = {V{v}, V{double(v)}, V{double(v) + 0.5}, V{-0.0}, V{kNan}, V{-kNan}, V{kInf}};
          row.push_back(forms[rng() % (rng() % 4 == 0 ? forms.size() : 3)]);
        } else if (texts) {
          std::string text(rng() % 4, 'a');
          for (char& ch : text) ch = static_cast<char>('a' + rng() % std::min<I>(domain, 26));
          row.push_back(std::move(text));
        } else {
          row.push_back(static_cast<I>(rng() % domain) - domain / 2);
        }
      }
      for (int c = 0; c < kColumns; ++c) {
        if (rng() % 7 == 0) {
          row.push_back(Null{});
          continue;
        }
        switch (c) {
          case kSmall: row.push_back(static_cast<I>(rng() % 2001) - 1000); break;
          case kExtreme: row.push_back(rng() % 2 ? static_cast<I>(rng()) : static_cast<I>(rng() % 7) - 3); break;
          case kFloats:
            row.push_back(rng() % 3 ? floats[rng() % floats.size()] : std::ldexp(double(rng() % 1000), -5));
            break;
          case kMixed: row.push_back(rng() % 2 ? V{static_cast<I>(rng() % 100)} : V{double(rng() % 100) / 8}); break;
          default: row.push_back(std::string(rng() % 3, 'x'));
        }
      }
    }
    std::vector<execution::ResidentSegmentedAggregate> aggregates;
    bool clean = true;
    const std::size_t n = 1 + rng() % 5;
    for (std::size_t j = 0; j < n; ++j) {
      const auto kind = static_cast<AK>(1 + rng() % 6);
      const int column = static_cast<int>(rng() % kColumns);
      if (kind == AK::CountAll) {
        aggregates.push_back(agg(kind, {}));
        continue;
      }
      const bool orders = kind == AK::Minimum || kind == AK::Maximum;
      if (kind != AK::CountValue &&
          ((column == kTexts && !orders) || (column == kExtreme && kind == AK::Sum) || (column == kMixed && orders))) {
        clean = false;
      }
      const bool distinct = rng() % 4 == 0;
      aggregates.push_back(agg(kind, static_cast<std::uint16_t>(keys + column), distinct));
    }
    // Half the trials collect a column too, at a random place (a stream of
    // their own, so the other aggregates are as they were), beside DISTINCT
    // ones too.
    std::mt19937_64 collect_rng(static_cast<std::uint64_t>(trial));
    if (collect_rng() % 2 == 0) {
      const auto column = static_cast<std::uint16_t>(keys + collect_rng() % kColumns);
      const auto at = static_cast<std::ptrdiff_t>(collect_rng() % (aggregates.size() + 1));
      // A third of them DISTINCT.
      const bool distinct = collect_rng() % 3 == 0;
      aggregates.insert(aggregates.begin() + at, agg(AK::Collect, column, distinct));
    }
    const auto q = request(relation(static_cast<std::uint16_t>(keys + kColumns), data), keys, aggregates);
    const std::uint64_t block = std::array<std::uint64_t, 4>{1, 3, 64, 4096}[rng() % 4];
    const std::string what = fmt::format("trial {} ({} rows, {} keys, blocks of {})", trial, rows, keys, block);
    const bool refused = expect_as_reference(q, what, block);
    if (clean) {
      EXPECT_FALSE(refused) << what;
    }
    answered += refused ? 0 : 1;
  }
  RecordProperty("answered", std::to_string(answered));
}

// Corrupt packets are errors, never answers: each word of a good packet
// changed in turn gives the good answer back only where the change is one
// the packet may carry.
TEST(SegmentedPrograms, CorruptPacketsAreErrors) {
  const auto q = request(relation(2, {{I{1}, 2.5}, {I{2}, 0.5}, {I{1}, -1.0}, {Null{}, 4.0}}), 1,
                         {agg(AK::CountAll, {}), agg(AK::Minimum, 1), agg(AK::Average, 1)});
  const SegmentedDevicePlan plan = *plan_segmented_aggregation(q);
  const auto good = on_device(q);
  ASSERT_TRUE(good) << good.error().message();
  // The packet the device wrote, rebuilt from its answer.
  std::vector<std::uint64_t> packet = {0x3147'4147'4553'5651ull, 3, 3};
  const std::vector<std::uint64_t> firsts = {0, 1, 3};
  const std::vector<std::uint64_t> minima = {2, 1, 3};
  for (std::uint64_t g = 0; g < 3; ++g) {
    const auto& cells = good->output.cells;
    packet.insert(packet.end(), {0, firsts[g], 2, cells[g * 4 + 1].payload, 3, minima[g], 3, cells[g * 4 + 3].payload});
  }
  const auto decoded = decode_segmented_packet(q, plan, packet);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->output, good->output);
  const std::string header = "native Metal segmented aggregation changed its immutable header";
  const std::string length = "native Metal segmented aggregation returned the wrong packet length";
  const std::string order =
      "Metal segmented aggregation output packet does not list its groups in the order they first appear";
  const std::string value = "Metal segmented aggregation output packet carries a value its aggregate cannot have";
  const struct {
    std::size_t word;
    std::uint64_t value;
    std::string message;
  } corruptions[] = {
      {0, 0, header},  // the mark
      {1, 4, length},  // more groups than the packet holds
      {1, 5, "native Metal segmented aggregation exceeded its admitted output capacities"},  // more than rows
      {2, 2, header},                                                                        // another aggregate count
      {3, 9, "native Metal segmented aggregation returned unknown status 9"},
      {4, 1, order},                          // the first group not at row 0
      {12, 0, order},                         // groups out of first-appearance order
      {5, 3, value},                          // a count of another kind
      {5 + 1, 99, value},                     // a count past the rows
      {7, 2, value},                          // a minimum whose tag is not its row's
      {8, 4, value},                          // a minimum past the rows
      {10, 0x7FF8'0000'0000'0001ull, value},  // a NaN mean that is not canonical
      {9, 5, value},                          // a mean of another kind
      {9, 10, "native Metal segmented aggregation returned an invalid cell tag"},         // a tag of no kind
      {9, 0x100 + 3, "native Metal segmented aggregation returned an invalid cell tag"},  // one a byte reads as Float
  };
  for (const auto& c : corruptions) {
    auto bad = packet;
    bad[c.word] = c.value;
    const auto r = decode_segmented_packet(q, plan, bad);
    ASSERT_FALSE(r) << "word " << c.word;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << "word " << c.word << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << "word " << c.word;
  }
  // A kernel's refusal declines the statement to the host, whose error
  // users see.
  const struct {
    std::uint64_t status;
    std::string message;
  } refusals[] = {
      {4, "integer aggregate overflow in native Metal segmented aggregation"},
      {6, "native Metal segmented aggregation does not admit LIST input cells"},
      {2,
       "the device does not answer segmented aggregation with a sum, average or percentile of values other than "
       "numbers, or a minimum or maximum of values other than numbers and texts"},
  };
  for (const auto& c : refusals) {
    auto refused = packet;
    refused[3] = c.status;
    std::fill(refused.begin() + 5, refused.begin() + 11, 0);
    const auto r = decode_segmented_packet(q, plan, refused);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
  }
  for (const auto& [words, message] :
       {std::pair{packet.size() - 1, length}, {2, "native Metal segmented aggregation returned a truncated packet"}}) {
    const auto r = decode_segmented_packet(q, plan, std::span(packet).first(words));
    ASSERT_FALSE(r) << words;
    EXPECT_EQ(r.error().message(), message) << words;
  }
  // Random damage: whatever decodes is a well-formed relation of at most
  // one group per row.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    auto bad = packet;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      bad[rng() % bad.size()] = rng() % 2 ? rng() % 8 : rng();
    }
    const auto damaged = decode_segmented_packet(q, plan, bad);
    if (!damaged) continue;
    EXPECT_LE(damaged->output.row_count, q.input.row_count);
    EXPECT_TRUE(execution::ResidentSegmentedRelation::validate_shape(damaged->output, true));
    EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*damaged, q, BackendKind::Metal));
  }
}

// Collected lists' words: each count, first element and row changed in
// turn is an error (a row of another group, out of row order, or null).
TEST(SegmentedPrograms, CorruptCollectWordsAreErrors) {
  const auto q =
      request(relation(2, {{I{1}, I{5}}, {I{2}, Null{}}, {I{1}, I{7}}, {Null{}, I{8}}}), 1, {agg(AK::Collect, 1)});
  const SegmentedDevicePlan plan = *plan_segmented_aggregation(q);
  const auto good = on_device(q);
  ASSERT_TRUE(good) << good.error().message();
  // The words the device wrote, as the input gives them: groups of 1, 2
  // and null first at rows 0, 1 and 3.
  const std::vector<std::uint64_t> packet = {0x3147'4147'4553'5651ull, 3, 0, 0, 0, 0, 1, 0, 3};
  const std::vector<std::uint64_t> counts = {2, 0, 1}, offsets = {0, 2, 2}, rows = {0, 2, 3};
  const auto decoded = decode_segmented_packet(q, plan, packet, {counts, offsets, rows});
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->output, good->output);
  // Room for the top-level cells only, or not even for them: the good
  // words are over budget, a damaged word is still reported as damage.
  auto lists_over = q, top_over = q;
  lists_over.maximum_output_cells = 6;
  top_over.maximum_output_cells = 5;
  for (const auto* request : {&lists_over, &top_over}) {
    const auto over = decode_segmented_packet(*request, plan, packet, {counts, offsets, rows});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded) << over.error().message();
  }
  for (const auto* request : std::array<const ResidentSegmentedAggregationRequest*, 3>{&q, &lists_over, &top_over}) {
    for (const std::uint64_t flip : {std::uint64_t{1}, std::uint64_t{1} << 40}) {
      for (int part = 0; part < 3; ++part) {
        for (std::size_t w = 0; w < 3; ++w) {
          auto c = counts, o = offsets, r = rows;
          (part == 0 ? c : part == 1 ? o : r)[w] ^= flip;
          const auto bad = decode_segmented_packet(*request, plan, packet, {c, o, r});
          ASSERT_FALSE(bad) << part << " " << w;
          EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << part << " " << w << ": " << bad.error().message();
        }
      }
    }
  }
  const auto short_rows = decode_segmented_packet(q, plan, packet, {counts, offsets, std::span(rows).first(2)});
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error().code(), ErrorCode::CorruptStorage);
  EXPECT_FALSE(decode_segmented_packet(q, plan, packet));
}

// Through the backend: the request is checked as the CPU backend checks it
// (validation, the generation, cancellation), a sealed program is refused,
// and a current request is answered on the device as the CPU backend
// answers it.
// DISTINCT aggregates through the backends: the Metal backend answers
// each shape it takes with the CPU backend's relation, fingerprint and
// the device's receipts, and refuses what the device leaves to the host.
TEST(SegmentedPrograms, DistinctThroughTheBackendsIsTheReferences) {
  using execution::testing::image_of;
  const types::ProjectId p = execution::testing::project(5);
  auto g = testing::random_graph(10, 20, 3);
  auto backend = *MetalBackend::with_governor(0, testing::governor());
  execution::CpuBackend reference(testing::governor());
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{1, 1})));
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  const auto image = backend->device_image(p);
  ASSERT_TRUE(image);
  const auto rows = relation(3, {{I{1}, I{4}, std::string("b")},
                                 {I{2}, I{4}, std::string("")},
                                 {I{1}, I{4}, std::string("a")},
                                 {I{1}, I{-1}, std::string("b")},
                                 {Null{}, Null{}, Null{}},
                                 {I{2}, I{7}, std::string("\xc3\xa9")}});
  const auto floats = relation(2, {{I{1}, 1.0}, {I{1}, I{1}}, {I{2}, kNan}, {I{2}, -kNan}});
  struct Case {
    std::string name;
    execution::ResidentSegmentedRelation input;
    std::uint16_t keys;
    std::vector<execution::ResidentSegmentedAggregate> aggregates;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"collect(DISTINCT) of integers and texts by a key",
       rows,
       1,
       {agg(AK::Collect, 1, true), agg(AK::Collect, 2, true)},
       false},
      {"collect(DISTINCT) beside collect and count(*)",
       rows,
       1,
       {agg(AK::Collect, 2), agg(AK::Collect, 2, true), agg(AK::CountAll, {})},
       false},
      {"sum and avg of DISTINCT values of one column, keyless",
       rows,
       0,
       {agg(AK::Sum, 1, true), agg(AK::Average, 1, true), agg(AK::CountValue, 2, true)},
       false},
      {"count(DISTINCT) of a key column by two keys", rows, 2, {agg(AK::CountValue, 1, true)}, false},
      {"collect(DISTINCT) of 1 and 1.0 and NaN", floats, 1, {agg(AK::Collect, 1, true)}, false},
  };
  const types::CancellationToken cancel;
  for (const Case& c : cases) {
    auto q = request(c.input, c.keys, c.aggregates);
    q.project = p;
    q.expected_bookmark = image->bookmark;
    q.expected_graph_revision = image->graph_revision;
    q.expected_layout_version = image->layout_version;
    const auto metal = backend->execute_segmented_aggregation(q, cancel);
    const auto cpu = reference.execute_segmented_aggregation(q, cancel);
    ASSERT_TRUE(cpu) << c.name << ": " << cpu.error().message();
    if (c.refused) {
      ASSERT_FALSE(metal) << c.name;
      EXPECT_EQ(metal.error().code(), ErrorCode::GpuAdmissionFailure) << c.name;
      continue;
    }
    ASSERT_TRUE(metal) << c.name << ": " << metal.error().message();
    EXPECT_EQ(metal->output, cpu->output) << c.name;
    EXPECT_EQ(metal->fingerprint, cpu->fingerprint) << c.name;
    EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*metal, q, BackendKind::Metal)) << c.name;
  }
}

// One small random graph admitted as a project on both backends, and
// requests made current to the device's image of it.
struct BothBackends {
  types::ProjectId p = execution::testing::project(3);
  std::unique_ptr<MetalBackend> metal = *MetalBackend::with_governor(0, testing::governor());
  execution::CpuBackend cpu{testing::governor()};
  std::shared_ptr<const GpuResident> image;

  BothBackends() {
    using execution::testing::image_of;
    auto g = testing::random_graph(30, 60, 5);
    EXPECT_TRUE(metal->admit_project(image_of(g, p, types::Bookmark{1, 1})));
    EXPECT_TRUE(cpu.admit_project(image_of(g, p, types::Bookmark{1, 1})));
    image = metal->device_image(p);
  }
  ResidentSegmentedAggregationRequest current(ResidentSegmentedAggregationRequest q) const {
    q.project = p;
    q.expected_bookmark = image->bookmark;
    q.expected_graph_revision = image->graph_revision;
    q.expected_layout_version = image->layout_version;
    return q;
  }
};

TEST(SegmentedPrograms, TheBackendChecksAsTheReference) {
  BothBackends both;
  ASSERT_TRUE(both.image);
  auto& backend = both.metal;
  auto& reference = both.cpu;
  auto current = [&](ResidentSegmentedAggregationRequest q) { return both.current(std::move(q)); };
  const auto q = current(request(relation(2, {{I{1}, 0.5}, {I{2}, 1.5}, {I{1}, -2.0}}), 1,
                                 {agg(AK::CountAll, {}), agg(AK::Sum, 1), agg(AK::Maximum, 1)}));
  const types::CancellationToken cancel;
  const auto metal = backend->execute_segmented_aggregation(q, cancel);
  const auto cpu = reference.execute_segmented_aggregation(q, cancel);
  ASSERT_TRUE(metal) << metal.error().message();
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(metal->output, cpu->output);
  EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*metal, q, BackendKind::Metal));
  EXPECT_FALSE(ResidentSegmentedAggregationResult::validate_for_publication(*metal, q, BackendKind::Cpu));

  auto stale = q;
  stale.expected_graph_revision += 1;
  auto invalid = q;
  invalid.execution = {};
  auto other = q;
  other.project = execution::testing::project(4);
  execution::ResidentRangeProgramRequest range;
  range.start = 1;
  range.end = 10;
  range.max_values = 100;
  auto sealed = current(range_sum_request(range, {5}));
  types::CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    std::string name;
    const ResidentSegmentedAggregationRequest* request;
    const types::CancellationToken* cancel;
    bool same_message;
  };
  const std::vector<Case> cases = {
      {"stale generation", &stale, &cancel, false},
      {"invalid request", &invalid, &cancel, true},
      {"project not resident", &other, &cancel, false},
      {"cancelled", &q, &cancelled, true},
  };
  for (const Case& c : cases) {
    const auto m = backend->execute_segmented_aggregation(*c.request, *c.cancel);
    const auto r = reference.execute_segmented_aggregation(*c.request, *c.cancel);
    ASSERT_FALSE(m) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(m.error().code(), r.error().code()) << c.name << ": " << m.error().message();
    if (c.same_message) {
      EXPECT_EQ(m.error().message(), r.error().message()) << c.name;
    }
  }
  // The sealed range form runs on the device as on the reference; a sealed
  // program it does not take (a SKIP before the aggregate) is refused.
  const auto ran = backend->execute_segmented_aggregation(sealed, cancel);
  const auto ran_cpu = reference.execute_segmented_aggregation(sealed, cancel);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran_cpu) << ran_cpu.error().message();
  EXPECT_EQ(ran->output, ran_cpu->output);
  EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*ran, sealed, BackendKind::Metal));
  auto skipped = sealed;
  skipped.program->stages.insert(
      skipped.program->stages.begin() + 1,
      {execution::segmented_operation::Skip{2},
       {20, execution::ResidentObligationKind::Expression,
        execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 1)}});
  ASSERT_TRUE(ResidentSegmentedAggregationRequest::validate(skipped));
  ASSERT_TRUE(reference.execute_segmented_aggregation(skipped, cancel));
  const auto refused = backend->execute_segmented_aggregation(skipped, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
  EXPECT_EQ(backend->gate().held_by_me(), 0u);
}

// A request hashed once by its caller: each backend's result with the
// digest handed down is the result it makes hashing the request itself, and
// the check takes the digest in place of hashing again. A digest of another
// request object (an equal copy, or another request) is not taken: the
// backend and the check hash the request afresh, so a result is still
// judged by its own request.
TEST(SegmentedPrograms, DigestHandedDownIsTheRequestsOwn) {
  using execution::ResidentSegmentedRequestDigest;
  BothBackends both;
  ASSERT_TRUE(both.image);
  auto& metal = both.metal;
  auto& cpu = both.cpu;
  auto current = [&](ResidentSegmentedAggregationRequest q) { return both.current(std::move(q)); };
  execution::ResidentRangeProgramRequest range;
  range.start = 1;
  range.end = 10;
  range.max_values = 100;
  const std::vector<std::pair<std::string, ResidentSegmentedAggregationRequest>> requests = {
      {"grouped", current(request(relation(2, {{I{1}, 0.5}, {I{2}, 1.5}, {I{1}, -2.0}}), 1,
                                  {agg(AK::CountAll, {}), agg(AK::Sum, 1), agg(AK::Maximum, 1)}))},
      {"keyless over no rows", current(request(relation(1, {}), 0, {agg(AK::CountAll, {}), agg(AK::Sum, 0)}))},
      {"collected texts", current(request(relation(2, {{std::string("k"), std::string("v")}, {Null{}, 2.5}}), 1,
                                          {agg(AK::Collect, 1), agg(AK::Minimum, 1)}))},
      {"sealed range", current(range_sum_request(range, {5}))},
  };
  const types::CancellationToken cancel;
  for (const auto& [name, q] : requests) {
    SCOPED_TRACE(name);
    const auto digest = ResidentSegmentedRequestDigest::of(q);
    ASSERT_TRUE(digest) << digest.error().message();
    ASSERT_NE(digest->of_request(q), nullptr);
    EXPECT_EQ(*digest->of_request(q), *ResidentSegmentedAggregationRequest::fingerprint(q));
    const auto copy = q;
    EXPECT_EQ(digest->of_request(copy), nullptr);
    auto other = q;
    ++other.maximum_output_arena_bytes;
    const auto other_digest = *ResidentSegmentedRequestDigest::of(other);
    const std::pair<const execution::ExecutionBackend*, BackendKind> backends[] = {{metal.get(), BackendKind::Metal},
                                                                                   {&cpu, BackendKind::Cpu}};
    for (const auto& [backend, kind] : backends) {
      SCOPED_TRACE(kind == BackendKind::Metal ? "Metal" : "CPU");
      const auto hashed = backend->execute_segmented_aggregation(q, cancel);
      ASSERT_TRUE(hashed) << hashed.error().message();
      for (const auto* handed : {&*digest, &other_digest}) {
        const auto ran = backend->execute_segmented_aggregation(q, *handed, cancel);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(*ran, *hashed);
        EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*ran, q, *handed, kind));
      }
      // Another request's result fails the check whichever digest comes.
      const auto foreign = backend->execute_segmented_aggregation(other, other_digest, cancel);
      ASSERT_TRUE(foreign) << foreign.error().message();
      EXPECT_EQ(foreign->fingerprint, *ResidentSegmentedAggregationRequest::fingerprint(other));
      for (const auto* handed : {&*digest, &other_digest}) {
        const auto checked = ResidentSegmentedAggregationResult::validate_for_publication(*foreign, q, *handed, kind);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
        EXPECT_EQ(checked.error().message(), "segmented aggregation result belongs to a different immutable request");
      }
    }
  }
  // A request the digest refuses fails as the backends fail it.
  auto invalid = requests[0].second;
  invalid.execution = {};
  const auto refused = ResidentSegmentedRequestDigest::of(invalid);
  ASSERT_FALSE(refused);
  for (const execution::ExecutionBackend* backend : {static_cast<const execution::ExecutionBackend*>(metal.get()),
                                                     static_cast<const execution::ExecutionBackend*>(&cpu)}) {
    const auto r = backend->execute_segmented_aggregation(invalid, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), refused.error().code());
    EXPECT_EQ(r.error().message(), refused.error().message());
  }
}

// Sums of ranges after LIMITs, in blocks of 1, 2 and 65,536 values, against
// the CPU backend: rising, falling and empty ranges, running sums that
// leave the 64-bit range before turning back (the reference's error),
// sums past it, the 64-bit ends, a zero step and the row budget.
TEST(SegmentedPrograms, RangeSumsAnswerAsTheReference) {
  using execution::testing::image_of;
  const types::ProjectId p = execution::testing::project(3);
  auto g = testing::random_graph(4, 4, 5);
  execution::CpuBackend reference(testing::governor());
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  struct Case {
    I start, end, step;
    std::vector<std::uint32_t> limits;
    std::uint32_t budget = 1000;
  };
  constexpr I kE18 = 1000000000000000000;
  const std::vector<Case> cases = {
      {1, 10, 1, {3}},
      {1, 10, 1, {0}},
      {10, 1, -3, {100}},
      {5, 1, 1, {4}},
      {-5, 20, 3, {7, 5}},
      {-1000, 1000, 7, {1000, 300}},
      {9 * kE18, -9 * kE18, -6 * kE18, {10}},
      {-9 * kE18, 9 * kE18, 6 * kE18, {10}},
      {-9 * kE18, 9 * kE18, 6 * kE18, {3}},
      {6 * kE18, -9 * kE18, -kE18, {20}},
      {kMax - 900, kMax, 100, {20}},
      {kMin, kMin + 900, 100, {20}},
      {kMin, kMax, kMax, {5}},
      {1, 10, 0, {5}},
      {1, 5000, 1, {4000}, 1000},
      // Many values a lane: its progression's sum, before and after the turn.
      {-500000, 499999, 1, {1000000}, 1000000},
      {-(I{1} << 40), I{1} << 40, 12345, {1000000}, 1000000},
      {I{1} << 40, -(I{1} << 40), -977, {300000, 299999}, 1000000},
      {-9 * kE18, 9 * kE18, 10000000000000, {100000}, 1000000},
  };
  for (const Case& c : cases) {
    execution::ResidentRangeProgramRequest range{c.start, c.end, c.step, {true, true, true}, 1u << 20};
    auto q = range_sum_request(range, c.limits, c.budget);
    q.project = p;
    const auto image = reference.resident(p);
    q.expected_bookmark = image->bookmark;
    q.expected_graph_revision = image->graph_revision;
    q.expected_layout_version = image->layout_version;
    const std::string what = fmt::format("range({}, {}, {}) limit {}", c.start, c.end, c.step, c.limits[0]);
    const auto cpu = reference.execute_segmented_aggregation(q, types::CancellationToken());
    for (const std::uint64_t block : {1u, 2u, 65536u}) {
      const auto plan = plan_segmented_range_program(q, block);
      auto device = plan ? device_segmented_range_program(strict_device(), q, *plan, types::CancellationToken())
                         : types::Result<ResidentSegmentedAggregationResult>(std::unexpected(plan.error()));
      if (!cpu) {
        ASSERT_FALSE(device) << what;
        EXPECT_EQ(device.error().code(), cpu.error().code()) << what;
        EXPECT_EQ(device.error().message(), cpu.error().message()) << what;
        continue;
      }
      ASSERT_TRUE(device) << what << ": " << device.error().message();
      EXPECT_EQ(device->output, cpu->output) << what;
      EXPECT_EQ(device->fingerprint, cpu->fingerprint) << what;
      ASSERT_EQ(device->receipts.size(), cpu->receipts.size()) << what;
      for (std::size_t i = 0; i < cpu->receipts.size(); ++i) {
        EXPECT_EQ(device->receipts[i].input_cardinality, cpu->receipts[i].input_cardinality) << what;
        EXPECT_EQ(device->receipts[i].output_cardinality, cpu->receipts[i].output_cardinality) << what;
      }
      EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*device, q, BackendKind::Metal)) << what;
    }
    // The one-kernel program of this form answers the same.
    const auto single = device_segmented_range_sum_program(strict_device(), q, types::CancellationToken());
    if (!cpu) {
      ASSERT_FALSE(single) << what;
      EXPECT_EQ(single.error().code(), cpu.error().code()) << what;
      EXPECT_EQ(single.error().message(), cpu.error().message()) << what;
      continue;
    }
    ASSERT_TRUE(single) << what << ": " << single.error().message();
    EXPECT_EQ(single->output, cpu->output) << what;
    EXPECT_EQ(single->fingerprint, cpu->fingerprint) << what;
    ASSERT_EQ(single->receipts.size(), cpu->receipts.size()) << what;
    for (std::size_t i = 0; i < cpu->receipts.size(); ++i) {
      EXPECT_EQ(single->receipts[i].obligation, cpu->receipts[i].obligation) << what;
      EXPECT_EQ(single->receipts[i].input_cardinality, cpu->receipts[i].input_cardinality) << what;
      EXPECT_EQ(single->receipts[i].output_cardinality, cpu->receipts[i].output_cardinality) << what;
    }
    EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*single, q, BackendKind::Metal)) << what;
  }
}

// The one-kernel range-SUM packet: the packet the kernel writes for
// range(1, 10) LIMIT 5 LIMIT 3, then each word changed in turn. A changed
// header, count or status is corrupt, never an answer; each failure status
// is the reference's error; a program of another form is refused.
TEST(SegmentedPrograms, RangeSumPacketIsCheckedWordByWord) {
  execution::ResidentRangeProgramRequest range{1, 10, 1, {true, true, true}, 100};
  auto q = range_sum_request(range, {5, 3});
  const auto good = [&] {
    // Run on the device for the words it writes.
    const auto ran = device_segmented_range_sum_program(strict_device(), q, types::CancellationToken());
    EXPECT_TRUE(ran) << ran.error().message();
    return ran;
  }();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->output.cells.at(0).payload, 6u);
  // Rebuild the packet the kernel wrote from what it must hold.
  const auto fp = ResidentSegmentedAggregationRequest::fingerprint(q);
  ASSERT_TRUE(fp);
  std::array<std::uint64_t, 4> print{};
  for (std::size_t i = 0; i < 32; ++i) print[i / 8] |= std::uint64_t{(*fp)[i]} << (8 * (i % 8));
  const std::vector<std::uint64_t> packet = {0x554f4d5553525347u,
                                             1,
                                             1,
                                             q.execution.high,
                                             q.execution.low,
                                             10,
                                             3,
                                             6,
                                             2,
                                             16,
                                             print[0],
                                             print[1],
                                             print[2],
                                             print[3],
                                             5,
                                             3};
  const auto decoded = decode_segmented_range_sum_packet(q, packet);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->output, good->output);
  EXPECT_EQ(decoded->receipts, good->receipts);

  const std::string prefix = "native Metal segmented range-SUM program ";
  const std::string header = prefix + "changed its immutable result header";
  const struct {
    std::function<void(std::vector<std::uint64_t>&)> change;
    ErrorCode code;
    std::string message;
  } damaged[] = {
      {[](auto& w) { w.pop_back(); }, ErrorCode::CorruptStorage, prefix + "returned the wrong packet length"},
      {[](auto& w) { w.push_back(0); }, ErrorCode::CorruptStorage, prefix + "returned the wrong packet length"},
      {[](auto& w) { w[0] ^= 1; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[1] = 2; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[3] ^= 1; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[4] ^= 1; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[8] = 1; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[9] = 15; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[13] ^= 1; }, ErrorCode::CorruptStorage, header},
      {[](auto& w) { w[2] = std::uint64_t{1} << 32; }, ErrorCode::CorruptStorage,
       prefix + "returned a malformed status"},
      {[](auto& w) { w[2] = 0; }, ErrorCode::CorruptStorage, prefix + "rejected its packet with status 0"},
      {[](auto& w) { w[2] = 2; }, ErrorCode::CorruptStorage, prefix + "rejected its packet with status 2"},
      {[](auto& w) { w[2] = 3; }, ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments"},
      {[](auto& w) { w[2] = 4; }, ErrorCode::QueryType, "NumberOutOfRange: range step must not be zero"},
      {[](auto& w) { w[2] = 5; }, ErrorCode::ResultBudgetExceeded, "range exceeds the query row budget"},
      {[](auto& w) { w[2] = 6; }, ErrorCode::ResultBudgetExceeded,
       "sealed segmented pre-aggregate rows exceed the configured intermediate row budget"},
      {[](auto& w) { w[2] = 7; }, ErrorCode::QueryType, "integer aggregate sum overflow"},
      {[](auto& w) { w[2] = 8; }, ErrorCode::CorruptStorage, prefix + "returned unknown status 8"},
      {[](auto& w) { w[5] = 9; }, ErrorCode::CorruptStorage, prefix + "returned an invalid source cardinality"},
      {[](auto& w) { w[14] = 4; }, ErrorCode::CorruptStorage, prefix + "returned an invalid LIMIT cardinality"},
      {[](auto& w) { w[15] = 5; }, ErrorCode::CorruptStorage, prefix + "returned an invalid LIMIT cardinality"},
      {[](auto& w) { w[6] = 5; }, ErrorCode::CorruptStorage, prefix + "returned an invalid selected cardinality"},
  };
  for (const auto& d : damaged) {
    auto words = packet;
    d.change(words);
    const auto r = decode_segmented_range_sum_packet(q, words);
    ASSERT_FALSE(r) << d.message;
    EXPECT_EQ(r.error().code(), d.code) << r.error().message();
    EXPECT_EQ(r.error().message(), d.message);
  }
  // Success claimed for a range the host counts as invalid.
  auto zero = q;
  std::get<execution::segmented_source::Range>(zero.program->source).request.step = 0;
  ASSERT_TRUE(ResidentSegmentedAggregationRequest::validate(zero));
  const auto zp = ResidentSegmentedAggregationRequest::fingerprint(zero);
  ASSERT_TRUE(zp);
  auto claimed = packet;
  for (std::size_t i = 0; i < 4; ++i) {
    claimed[10 + i] = 0;
    for (std::size_t b = 0; b < 8; ++b) claimed[10 + i] |= std::uint64_t{(*zp)[8 * i + b]} << (8 * b);
  }
  const auto invalid = decode_segmented_range_sum_packet(zero, claimed);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), prefix + "reported success for an invalid Range descriptor");
  // A sum of the range after a SKIP is not this program's.
  auto skipped = q;
  skipped.program->stages.insert(
      skipped.program->stages.begin(),
      {execution::segmented_operation::Skip{2},
       {20, execution::ResidentObligationKind::Expression,
        execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 1)}});
  const auto refused = device_segmented_range_sum_program(strict_device(), skipped, types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
}

// Means of ranges whose compensated sum could round (values or partial
// sums past 2^53), against the CPU backend: added again on one thread in
// range order they round as the reference's do, bit for bit; past the
// values the device adds again so, the mean is refused. A packet that
// claims a mean added again where none was asked for is corrupt.
TEST(SegmentedPrograms, RangeMeansAnswerAsTheReference) {
  using execution::testing::image_of;
  const types::ProjectId p = execution::testing::project(3);
  auto g = testing::random_graph(4, 4, 5);
  execution::CpuBackend reference(testing::governor());
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  struct Case {
    I start, end, step;
    std::uint32_t limit;
    bool refused;
  };
  constexpr I kE18 = 1000000000000000000;
  constexpr I k2p53 = I{1} << 53;
  const std::vector<Case> cases = {
      {1, 10, 1, 100, false},                       // exact: the sum's mean
      {k2p53 - 5, k2p53 + 5, 1, 100, false},        // values past 2^53, rounding as they are added
      {kMax - 900, kMax, 100, 100, false},          // a sum past the 64-bit range, no SUM read
      {-9 * kE18, 9 * kE18, 6 * kE18, 100, false},  // partial sums of both signs
      {kMin, kMin + 900, 7, 50, false},             // a LIMIT first
      {1, 9 * kE18, kE18 / 100000, 60000, false},
      {1, 9 * kE18, kE18 / 100000, 70000, true},  // past the values added again: the host's
  };
  for (const Case& c : cases) {
    execution::ResidentRangeProgramRequest range{c.start, c.end, c.step, {true, true, true}, 1u << 20};
    auto q = range_sum_request(range, {c.limit}, 100000);
    // The same program taking the mean.
    auto& aggregate = std::get<execution::segmented_operation::Aggregate>(q.program->stages.back().operation);
    aggregate.reductions[0].kind = AK::Average;
    q.aggregates[0].kind = AK::Average;
    q.project = p;
    const auto image = reference.resident(p);
    q.expected_bookmark = image->bookmark;
    q.expected_graph_revision = image->graph_revision;
    q.expected_layout_version = image->layout_version;
    const auto valid = ResidentSegmentedAggregationRequest::validate(q);
    ASSERT_TRUE(valid) << valid.error().message();
    const std::string what = fmt::format("avg of range({}, {}, {}) limit {}", c.start, c.end, c.step, c.limit);
    const auto cpu = reference.execute_segmented_aggregation(q, types::CancellationToken());
    ASSERT_TRUE(cpu) << what << ": " << cpu.error().message();
    for (const std::uint64_t block : {1u, 65536u}) {
      const auto plan = plan_segmented_range_program(q, block);
      ASSERT_TRUE(plan) << what;
      const auto device = device_segmented_range_program(strict_device(), q, *plan, types::CancellationToken());
      if (c.refused) {
        ASSERT_FALSE(device) << what;
        EXPECT_EQ(device.error().code(), ErrorCode::GpuAdmissionFailure) << what;
        continue;
      }
      ASSERT_TRUE(device) << what << ": " << device.error().message();
      EXPECT_EQ(device->output, cpu->output) << what;
      EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*device, q, BackendKind::Metal)) << what;
    }
  }
  // A mean added again (flag 4) beside an inexact one, or for a program
  // without a mean, is corrupt.
  execution::ResidentRangeProgramRequest range{1, 10, 1, {true, true, true}, 1u << 20};
  auto sum = range_sum_request(range, {100});
  const auto plan = plan_segmented_range_program(sum);
  ASSERT_TRUE(plan);
  const std::uint64_t magic = 0x3152474e41524751u;
  for (const std::uint64_t flags : {std::uint64_t{4}, std::uint64_t{6}}) {
    const std::vector<std::uint64_t> packet = {magic, flags, 10, 55, std::bit_cast<std::uint64_t>(5.5)};
    const auto r = decode_segmented_range_packet(sum, *plan, packet);
    ASSERT_FALSE(r) << flags;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << flags;
  }
  // The packet of 1..10, then each header word changed in turn.
  const std::vector<std::uint64_t> good = {magic, 0, 10, 55, std::bit_cast<std::uint64_t>(5.5)};
  ASSERT_TRUE(decode_segmented_range_packet(sum, *plan, good));
  const std::string header = "native Metal segmented range-SUM program changed its immutable result header";
  const struct {
    std::function<void(std::vector<std::uint64_t>&)> change;
    std::string message;
  } damaged[] = {
      {[](auto& w) { w.pop_back(); }, "native Metal segmented range-SUM program returned the wrong packet length"},
      {[](auto& w) { w.push_back(0); }, "native Metal segmented range-SUM program returned the wrong packet length"},
      {[](auto& w) { w[0] ^= 1; }, header},
      {[](auto& w) { w[2] = 9; }, header},
      {[](auto& w) { w[1] = 8; }, "native Metal segmented range-SUM program returned a malformed status"},
      {[](auto& w) { w[1] = std::uint64_t{1} << 32; },
       "native Metal segmented range-SUM program returned a malformed status"},
  };
  for (const auto& d : damaged) {
    auto packet = good;
    d.change(packet);
    const auto r = decode_segmented_range_packet(sum, *plan, packet);
    ASSERT_FALSE(r) << d.message;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << r.error().message();
    EXPECT_EQ(r.error().message(), d.message);
  }
}

// Global aggregates of ranges under filters that compare the value with
// integers, against the CPU backend: each filter keeps a run of the range,
// before and after LIMITs and renames, on rising and falling ranges and
// the 64-bit ends; bounds off the range's steps, equality on and off it,
// null (nothing kept), conjunctions, the literal on either side, the row
// budget at the first filter, and the running sum past the range. Filters
// of another shape are refused, for the host.
TEST(SegmentedPrograms, FilteredRangesAnswerAsTheReference) {
  using execution::testing::image_of;
  using Expr = execution::ResidentQuantifierExpression;
  using Value = execution::ResidentQuantifierValue;
  using B = execution::ResidentQuantifierBinary;
  using SK = execution::ResidentObligationScope::Kind;
  namespace op = execution::segmented_operation;
  const types::ProjectId p = execution::testing::project(3);
  auto g = testing::random_graph(4, 4, 5);
  execution::CpuBackend reference(testing::governor());
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  auto backend = *MetalBackend::with_governor(0, testing::governor());
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{1, 1})));
  // Slot 0 is the range's value, 6 its new name after a rename.
  const auto value = [](bool renamed) { return Expr::of_slot(renamed ? 6 : 0); };
  const auto cmp = [&](B b, Value c, bool flipped = false, bool renamed = false) {
    return flipped ? Expr::of_binary(Expr::of_literal(std::move(c)), b, value(renamed))
                   : Expr::of_binary(value(renamed), b, Expr::of_literal(std::move(c)));
  };
  const auto n = [](I v) { return Value::of_integer(v); };
  using Op = std::variant<op::Limit, op::Filter, op::Project>;
  const auto where = [](Expr e) { return Op{op::Filter{std::move(e)}}; };
  const auto limit = [](std::uint32_t rows) { return Op{op::Limit{rows}}; };
  const Op rename = op::Project{false, {{6, Expr::of_slot(0)}}};
  struct Case {
    std::string name;
    I start, end, step;
    std::vector<Op> stages;
    bool refused = false;
    std::uint32_t budget = 100000;
  };
  constexpr I kE18 = 1000000000000000000;
  const std::vector<Case> cases = {
      {"x > 5", 1, 100, 1, {where(cmp(B::Greater, n(5)))}},
      {"x >= 5", 1, 100, 1, {where(cmp(B::GreaterOrEqual, n(5)))}},
      {"x < 5", 1, 100, 1, {where(cmp(B::Less, n(5)))}},
      {"x <= 5", 1, 100, 1, {where(cmp(B::LessOrEqual, n(5)))}},
      {"x = 40", 1, 100, 3, {where(cmp(B::Equal, n(40)))}},
      {"x = 41, off the steps", 1, 100, 3, {where(cmp(B::Equal, n(41)))}},
      {"5 < x, literal first", 1, 100, 1, {where(cmp(B::Less, n(5), true))}},
      {"50 >= x, literal first", 1, 100, 7, {where(cmp(B::GreaterOrEqual, n(50), true))}},
      {"bounds off the steps, rising", -50, 200, 7, {where(cmp(B::Greater, n(-3))), where(cmp(B::Less, n(101)))}},
      {"bounds off the steps, falling",
       200,
       -50,
       -7,
       {where(cmp(B::Greater, n(-3))), where(cmp(B::LessOrEqual, n(101)))}},
      {"falling, x >= end", 100, 1, -1, {where(cmp(B::GreaterOrEqual, n(60)))}},
      {"falling, x = on the steps", 100, 1, -9, {where(cmp(B::Equal, n(91)))}},
      {"bound before the range", 1, 100, 1, {where(cmp(B::Greater, n(-1000)))}},
      {"bound past the range", 1, 100, 1, {where(cmp(B::Greater, n(1000)))}},
      {"bounds that cross", 1, 100, 1, {where(Expr::of_binary(cmp(B::Greater, n(60)), B::And, cmp(B::Less, n(40))))}},
      {"a conjunction",
       -20,
       20,
       3,
       {where(Expr::of_binary(cmp(B::GreaterOrEqual, n(-7)), B::And, cmp(B::Less, n(9))))}},
      {"x > null keeps nothing", 1, 100, 1, {where(cmp(B::Greater, Value::null()))}},
      {"LIMIT, filter, LIMIT", 1, 1000, 1, {limit(500), where(cmp(B::Greater, n(450))), limit(20)}},
      {"filter, LIMIT 0", 1, 1000, 1, {where(cmp(B::Greater, n(450))), limit(0)}},
      {"rename, filter of the new name", 1, 100, 2, {rename, where(cmp(B::Less, n(30), false, true))}},
      {"filter, rename, filter",
       1,
       100,
       1,
       {where(cmp(B::Greater, n(10))), rename, where(cmp(B::Less, n(30), false, true))}},
      {"the top end", kMax - 900, kMax, 100, {where(cmp(B::GreaterOrEqual, n(kMax - 500)))}},
      {"the bottom end", kMin, kMin + 900, 100, {where(cmp(B::LessOrEqual, n(kMin + 500)))}},
      {"bound at the 64-bit end", kMin, kMax, kMax, {where(cmp(B::Greater, n(kMin)))}},
      {"bounds at both 64-bit ends",
       kMin,
       kMax,
       kMax / 4,
       {where(cmp(B::Greater, n(kMin))), where(cmp(B::LessOrEqual, n(kMax)))}},
      {"sum past the range after a filter", 9 * kE18, -9 * kE18, -6 * kE18, {where(cmp(B::Less, n(4 * kE18)))}},
      {"a running sum past the range", kMax - 900, kMax, 100, {where(cmp(B::Greater, n(0)))}},
      {"the budget at the first filter", 1, 5000, 1, {where(cmp(B::Greater, n(4990)))}, false, 1000},
      {"the budget after a LIMIT", 1, 5000, 1, {limit(900), where(cmp(B::Greater, n(10)))}, false, 1000},
      {"x <> 5 is refused", 1, 100, 1, {where(cmp(B::NotEqual, n(5)))}, true},
      {"a float bound is refused", 1, 100, 1, {where(cmp(B::Greater, Value::of_float(5.5)))}, true},
      {"a disjunction is refused",
       1,
       100,
       1,
       {where(Expr::of_binary(cmp(B::Greater, n(60)), B::Or, cmp(B::Less, n(40))))},
       true},
      {"x compared with x is refused", 1, 100, 1, {where(Expr::of_binary(value(false), B::Less, value(false)))}, true},
  };
  for (const Case& c : cases) {
    execution::ResidentRangeProgramRequest range{c.start, c.end, c.step, {true, true, true}, 1u << 20};
    auto q = range_sum_request(range, {}, c.budget);
    // Means of values past the doubles' exact integers are the host's.
    constexpr I kExact = I{1} << 40;
    const bool mean = c.start > -kExact && c.start < kExact && c.end > -kExact && c.end < kExact;
    std::vector<AK> kinds = {AK::CountAll, AK::CountValue, AK::Sum, AK::Minimum, AK::Maximum};
    if (mean) kinds.push_back(AK::Average);
    auto& program = *q.program;
    program.slot_count = 8;
    program.stages.clear();
    q.aggregate_obligations.clear();
    q.aggregates.clear();
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      std::visit(
          [&](const auto& o) {
            const bool filtering = std::is_same_v<std::decay_t<decltype(o)>, op::Filter>;
            program.stages.push_back(
                {o, filtering
                        ? execution::ResidentExecutionObligation{10 + i, execution::ResidentObligationKind::Filter,
                                                                 execution::ResidentObligationScope::of(
                                                                     SK::Filter, static_cast<std::uint16_t>(i))}
                        : execution::ResidentExecutionObligation{
                              10 + i, execution::ResidentObligationKind::Expression,
                              execution::ResidentObligationScope::of(SK::Expression, static_cast<std::uint16_t>(i))}});
          },
          c.stages[i]);
    }
    const bool renamed = std::any_of(c.stages.begin(), c.stages.end(),
                                     [](const Op& o) { return std::holds_alternative<op::Project>(o); });
    op::Aggregate aggregate;
    program.outputs.clear();
    for (std::size_t j = 0; j < kinds.size(); ++j) {
      const auto slot = static_cast<execution::ResidentQuantifierSlot>(1 + j);
      std::optional<Expr> input;
      if (kinds[j] != AK::CountAll) input = value(renamed);
      aggregate.reductions.push_back(
          {slot, kinds[j], input, false, std::nullopt, aggregate_obligation(200 + j, static_cast<std::uint16_t>(j))});
      q.aggregate_obligations.push_back(aggregate_obligation(200 + j, static_cast<std::uint16_t>(j)));
      q.aggregates.push_back(agg(kinds[j], kinds[j] == AK::CountAll ? std::nullopt : std::optional<std::uint16_t>(0)));
      program.outputs.push_back({fmt::format("r{}", j), slot});
    }
    program.stages.push_back({std::move(aggregate), q.segmentation_obligation});
    q.maximum_output_cells = static_cast<std::uint32_t>(kinds.size());
    q.project = p;
    const auto image = reference.resident(p);
    q.expected_bookmark = image->bookmark;
    q.expected_graph_revision = image->graph_revision;
    q.expected_layout_version = image->layout_version;
    const auto valid = ResidentSegmentedAggregationRequest::validate(q);
    ASSERT_TRUE(valid) << c.name << ": " << valid.error().message();
    const auto cpu = reference.execute_segmented_aggregation(q, types::CancellationToken());
    if (c.refused) {
      ASSERT_TRUE(cpu) << c.name << ": " << cpu.error().message();
      const auto m = backend->execute_segmented_aggregation(q, types::CancellationToken());
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().code(), ErrorCode::GpuAdmissionFailure) << c.name << ": " << m.error().message();
      continue;
    }
    for (const std::uint64_t block : {1u, 3u, 65536u}) {
      const auto plan = plan_segmented_range_program(q, block);
      auto device = plan ? device_segmented_range_program(strict_device(), q, *plan, types::CancellationToken())
                         : types::Result<ResidentSegmentedAggregationResult>(std::unexpected(plan.error()));
      if (!cpu) {
        ASSERT_FALSE(device) << c.name;
        EXPECT_EQ(device.error().code(), cpu.error().code()) << c.name;
        EXPECT_EQ(device.error().message(), cpu.error().message()) << c.name;
        continue;
      }
      ASSERT_TRUE(device) << c.name << ": " << device.error().message();
      EXPECT_EQ(device->output, cpu->output) << c.name;
      EXPECT_EQ(device->fingerprint, cpu->fingerprint) << c.name;
      ASSERT_EQ(device->receipts.size(), cpu->receipts.size()) << c.name;
      for (std::size_t i = 0; i < cpu->receipts.size(); ++i) {
        EXPECT_EQ(device->receipts[i].obligation, cpu->receipts[i].obligation) << c.name << " receipt " << i;
        EXPECT_EQ(device->receipts[i].input_cardinality, cpu->receipts[i].input_cardinality)
            << c.name << " receipt " << i;
        EXPECT_EQ(device->receipts[i].output_cardinality, cpu->receipts[i].output_cardinality)
            << c.name << " receipt " << i;
      }
      EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*device, q, BackendKind::Metal))
          << c.name;
    }
  }
}

// Key-value lists: a case's rows of text and null cells, its names, which
// column each name's predicate tests and which it reads (none: the CASE
// has no WHEN for it), and its separator.
struct ListCase {
  std::string name;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::string> names;
  std::vector<std::optional<std::uint16_t>> tested;
  std::vector<std::optional<std::uint16_t>> values;
  std::string separator = "->";
};

// The comprehension the case stands for, over slots 0..width-1, its
// variable in slot `width`: CASE k WHEN name THEN column IS NOT NULL ...
// ELSE false and k + separator + CASE k WHEN name THEN column ... END.
execution::ResidentQuantifierExpression list_expression(const ListCase& c, std::uint16_t width) {
  using X = execution::ResidentQuantifierExpression;
  using V = execution::ResidentQuantifierValue;
  X has, value;
  has.kind = value.kind = X::Kind::Case;
  has.operand = std::make_unique<X>(X::of_slot(width));
  value.operand = std::make_unique<X>(X::of_slot(width));
  std::vector<V> names;
  for (std::size_t j = 0; j < c.names.size(); ++j) {
    names.push_back(V::of_string(c.names[j]));
    if (c.tested[j]) {
      X present;
      present.kind = X::Kind::IsNull;
      present.negated = true;
      present.children.push_back(X::of_slot(*c.tested[j]));
      has.children.push_back(X::of_literal(V::of_string(c.names[j])));
      has.children.push_back(std::move(present));
    }
    if (c.values[j]) {
      value.children.push_back(X::of_literal(V::of_string(c.names[j])));
      value.children.push_back(X::of_slot(*c.values[j]));
    }
  }
  has.default_ = std::make_unique<X>(X::of_literal(V::of_boolean(false)));
  value.default_ = std::make_unique<X>(X::of_literal(V::null()));
  X listed;
  listed.kind = X::Kind::ListComprehension;
  listed.slot = width;
  listed.children.push_back(X::of_literal(V::of_list(std::move(names))));
  listed.predicate = std::make_unique<X>(std::move(has));
  listed.projection =
      std::make_unique<X>(X::of_binary(X::of_binary(X::of_slot(width), execution::ResidentQuantifierBinary::Add,
                                                    X::of_literal(V::of_string(c.separator))),
                                       execution::ResidentQuantifierBinary::Add, std::move(value)));
  return listed;
}

struct ListGrid {
  std::vector<execution::ResidentSegmentedCell> cells;
  std::vector<std::uint8_t> arena;
};
ListGrid list_grid(const ListCase& c) {
  ListGrid g;
  for (const auto& row : c.rows) {
    for (const auto& cell : row) {
      if (!cell) {
        g.cells.push_back({});
        continue;
      }
      g.cells.push_back({execution::ResidentSegmentedValueTag::String, g.arena.size(), cell->size()});
      g.arena.insert(g.arena.end(), cell->begin(), cell->end());
    }
  }
  return g;
}

// Each row's list as the reference's evaluator gives it: texts and nulls.
std::vector<std::vector<std::optional<std::string>>> reference_lists(const ListCase& c, std::uint16_t width) {
  const auto e = list_expression(c, width);
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& row : c.rows) {
    execution::ResidentQuantifierRow slots(width + 1);
    for (std::uint16_t k = 0; k < width; ++k) {
      slots[k] =
          row[k] ? execution::ResidentQuantifierValue::of_string(*row[k]) : execution::ResidentQuantifierValue::null();
    }
    const auto v = execution::resident_quantifier_evaluate(e, slots, c.names.size(), types::CancellationToken());
    EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    if (!v) return out;
    auto& list = out.emplace_back();
    for (const auto& item : v->items) {
      if (item.kind == execution::ResidentQuantifierValue::Kind::Null) {
        list.emplace_back();
      } else {
        list.emplace_back(item.text);
      }
    }
  }
  return out;
}

std::vector<std::vector<std::optional<std::string>>> device_lists(const SegmentedListRows& made) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& l : made.lists) {
    auto& list = out.emplace_back();
    for (std::uint64_t e = l.payload; e < l.payload + l.auxiliary; ++e) {
      const auto& c = made.elements[e];
      if (c.tag == execution::ResidentSegmentedValueTag::Null) {
        list.emplace_back();
      } else {
        list.emplace_back(std::string(made.arena.begin() + static_cast<std::ptrdiff_t>(c.payload),
                                      made.arena.begin() + static_cast<std::ptrdiff_t>(c.payload + c.auxiliary)));
      }
    }
  }
  return out;
}

std::vector<ListCase> list_cases() {
  using S = std::optional<std::string>;
  const S null;
  std::vector<ListCase> cases = {
      {"every name held", {{S("a1"), S("b1")}, {S("a2"), S("b2")}}, {"a", "b"}, {0, 1}, {0, 1}},
      {"nulls drop their names", {{null, S("b")}, {S("a"), null}, {null, null}}, {"a", "b"}, {0, 1}, {0, 1}},
      {"empty and non-ASCII texts", {{S(""), S("\xC3\xA9\xE2\x9C\x93")}}, {"", "na\xC3\xAFve"}, {0, 1}, {0, 1}},
      {"no rows", {}, {"a"}, {0}, {0}},
      {"no names", {{S("x")}}, {}, {}, {}},
      {"a name listed twice", {{S("x"), S("y")}}, {"a", "a", "b"}, {0, 0, 1}, {0, 0, 1}},
      {"a name no WHEN tests", {{S("x"), S("y")}}, {"a", "c"}, {0, std::nullopt}, {0, 1}},
      {"tested by one column, read from another", {{S("x"), null}, {null, S("y")}}, {"a"}, {0}, {1}},
      {"a name without a value", {{S("x")}}, {"a"}, {0}, {std::nullopt}},
      {"an empty separator", {{S("x"), S("y")}}, {"a", "b"}, {0, 1}, {0, 1}, ""},
      {"a long separator", {{S("x"), S("y")}}, {"a", "b"}, {1, 0}, {1, 0}, " \xE2\x86\x92 "},
  };
  // Many rows, so threads write next to each other.
  std::mt19937_64 rng(11);
  ListCase many{"many rows", {}, {"k0", "k1", "k2", "k3"}, {0, 1, 2, 3}, {0, 1, 2, 3}};
  for (int r = 0; r < 5000; ++r) {
    auto& row = many.rows.emplace_back();
    for (int k = 0; k < 4; ++k) {
      if (rng() % 3 == 0) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(rng() % 9, static_cast<char>('a' + rng() % 26)));
      }
    }
  }
  cases.push_back(std::move(many));
  return cases;
}

TEST(SegmentedPrograms, KeyValueListsAnswerAsTheReference) {
  for (const ListCase& c : list_cases()) {
    const auto width = static_cast<std::uint16_t>(c.rows.empty() ? 2 : c.rows[0].size());
    const ListGrid g = list_grid(c);
    const SegmentedKeyValueList list{c.names, c.separator, c.tested, c.values};
    const auto made = device_segmented_key_value_lists(strict_device(), list, g.cells, c.rows.size(), width, g.arena,
                                                       types::CancellationToken());
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    EXPECT_EQ(device_lists(*made), reference_lists(c, width)) << c.name;
  }
}

// A value that is not a text is the host's; so are columns past the row.
TEST(SegmentedPrograms, KeyValueListsRefuseOtherValues) {
  const SegmentedKeyValueList list{{"a", "b"}, "->", {0, 1}, {0, 1}};
  std::vector<execution::ResidentSegmentedCell> cells = {{execution::ResidentSegmentedValueTag::String, 0, 1},
                                                         {execution::ResidentSegmentedValueTag::Integer, 7, 0}};
  const std::vector<std::uint8_t> arena = {'x'};
  const auto r =
      device_segmented_key_value_lists(strict_device(), list, cells, 1, 2, arena, types::CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure) << r.error().message();
  const auto past =
      device_segmented_key_value_lists(strict_device(), list, cells, 1, 1, arena, types::CancellationToken());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code(), ErrorCode::Internal);
}

// Every word of a good list packet changed in turn is an error.
TEST(SegmentedPrograms, CorruptListPacketsAreErrors) {
  using S = std::optional<std::string>;
  const ListCase c{
      "packet", {{S("x"), S("yy")}, {S(""), std::nullopt}, {std::nullopt, S("z")}}, {"a", "b"}, {0, 1}, {0, 1}};
  const ListGrid g = list_grid(c);
  const SegmentedKeyValueList list{c.names, c.separator, c.tested, c.values};
  const auto made =
      device_segmented_key_value_lists(strict_device(), list, g.cells, 3, 2, g.arena, types::CancellationToken());
  ASSERT_TRUE(made) << made.error().message();
  // The packet the device wrote, rebuilt from its answer.
  std::vector<std::uint64_t> rows, elements;
  std::uint64_t cursor = 0;
  for (const auto& l : made->lists) {
    std::uint64_t bytes = 0;
    for (std::uint64_t e = l.payload; e < l.payload + l.auxiliary; ++e) bytes += made->elements[e].auxiliary;
    rows.insert(rows.end(), {l.auxiliary, bytes, l.payload, cursor});
    cursor += bytes;
  }
  for (const auto& e : made->elements)
    elements.insert(elements.end(), {static_cast<std::uint64_t>(e.tag), e.payload, e.auxiliary});
  std::vector<std::uint64_t> totals = {made->elements.size(), made->arena.size()};
  const auto decoded = decode_segmented_list_packet(list, 3, rows, totals, elements, made->arena);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(device_lists(*decoded), device_lists(*made));
  const auto expect_corrupt = [&](const auto& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
  };
  for (const std::uint64_t flip : {std::uint64_t{1}, std::uint64_t{1} << 40}) {
    for (std::size_t w = 0; w < rows.size(); ++w) {
      auto bad = rows;
      bad[w] ^= flip;
      expect_corrupt(decode_segmented_list_packet(list, 3, bad, totals, elements, made->arena),
                     fmt::format("row word {}", w));
    }
    for (std::size_t w = 0; w < elements.size(); ++w) {
      auto bad = elements;
      bad[w] ^= flip;
      expect_corrupt(decode_segmented_list_packet(list, 3, rows, totals, bad, made->arena),
                     fmt::format("element word {}", w));
    }
    for (std::size_t w = 0; w < totals.size(); ++w) {
      auto bad = totals;
      bad[w] ^= flip;
      expect_corrupt(decode_segmented_list_packet(list, 3, rows, bad, elements, made->arena),
                     fmt::format("total {}", w));
    }
  }
  expect_corrupt(decode_segmented_list_packet(list, 2, rows, totals, elements, made->arena), "fewer rows");
  expect_corrupt(
      decode_segmented_list_packet(list, 3, rows, totals, std::span(elements).first(elements.size() - 3), made->arena),
      "an element short");
}

// Keyed and collecting aggregates of ranges through both backends: keys of
// x % m (or x itself) after a LIMIT, every reduction the device groups,
// rising, falling and empty ranges, a sum past the 64-bit range (the
// reference's error, or a refusal for the host), and a relation past the
// cells a grouped request holds, which the device refuses while the
// reference answers. Outputs, receipts and fingerprints are the
// reference's, and the device's result passes publication.
TEST(SegmentedPrograms, KeyedRangesAnswerAsTheReference) {
  using execution::testing::image_of;
  using Expr = execution::ResidentQuantifierExpression;
  namespace op = execution::segmented_operation;
  const types::ProjectId p = execution::testing::project(3);
  auto g = testing::random_graph(4, 4, 5);
  execution::CpuBackend reference(testing::governor());
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  auto backend = *MetalBackend::with_governor(0, testing::governor());
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{1, 1})));
  struct Case {
    I start, end, step;
    std::uint32_t limit;
    std::vector<I> moduli;  // per key x % m; 0: x itself
    std::vector<AK> reductions;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {1, 1000, 1, 1000, {7}, {AK::CountAll, AK::Sum, AK::Average, AK::Minimum, AK::Maximum}},
      {100, -100, -3, 50, {4, 3}, {AK::Collect, AK::CountValue}},
      {1, 20, 1, 20, {0}, {AK::CountAll, AK::Collect}},
      {1, 20, 1, 15, {}, {AK::Collect, AK::Maximum}},
      {5, 1, 1, 10, {2}, {AK::CountAll}},
      {5, 1, 1, 10, {}, {AK::Collect}},
      {kMax - 900, kMax, 100, 20, {2}, {AK::Sum}},
      {kMax - 900, kMax, 100, 20, {2}, {AK::Average, AK::Minimum}},
      {1, 6'000'000, 1, 6'000'000, {3}, {AK::Sum}, true},
  };
  for (const Case& c : cases) {
    execution::ResidentRangeProgramRequest range{c.start, c.end, c.step, {true, true, true}, 1u << 24};
    auto q = range_sum_request(range, {c.limit}, c.limit);
    auto& program = *q.program;
    op::Aggregate aggregate;
    program.outputs.clear();
    q.aggregates.clear();
    q.aggregate_obligations.clear();
    execution::ResidentQuantifierSlot slot = 1;
    for (const I m : c.moduli) {
      Expr key = m == 0 ? Expr::of_slot(0)
                        : Expr::of_binary(Expr::of_slot(0), execution::ResidentQuantifierBinary::Modulo,
                                          Expr::of_literal(execution::ResidentQuantifierValue::of_integer(m)));
      aggregate.groups.push_back({slot, std::move(key)});
      q.grouping_columns.push_back(static_cast<std::uint16_t>(q.grouping_columns.size()));
      program.outputs.push_back({fmt::format("k{}", slot), slot});
      ++slot;
    }
    for (const AK kind : c.reductions) {
      const auto j = static_cast<std::uint16_t>(aggregate.reductions.size());
      const auto obligation = aggregate_obligation(200u + j, j);
      std::optional<Expr> input;
      if (kind != AK::CountAll) input = Expr::of_slot(0);
      aggregate.reductions.push_back({slot, kind, std::move(input), false, std::nullopt, obligation});
      q.aggregates.push_back(agg(kind, kind == AK::CountAll ? std::nullopt : std::optional<std::uint16_t>(0)));
      q.aggregate_obligations.push_back(obligation);
      program.outputs.push_back({fmt::format("r{}", slot), slot});
      ++slot;
    }
    program.slot_count = slot;
    program.stages.back().operation = std::move(aggregate);
    q.maximum_output_groups = c.limit + 1;
    q.maximum_output_cells = std::min<std::uint32_t>((c.limit + 1) * 6, 1u << 24);
    q.project = p;
    const auto image = reference.resident(p);
    q.expected_bookmark = image->bookmark;
    q.expected_graph_revision = image->graph_revision;
    q.expected_layout_version = image->layout_version;
    const std::string what =
        fmt::format("range({}, {}, {}) limit {} keys {}", c.start, c.end, c.step, c.limit, c.moduli.size());
    const auto valid = ResidentSegmentedAggregationRequest::validate(q);
    ASSERT_TRUE(valid) << what << ": " << valid.error().message();
    const auto cpu = reference.execute_segmented_aggregation(q, types::CancellationToken());
    const auto device = backend->execute_segmented_aggregation(q, types::CancellationToken());
    if (c.refused) {
      ASSERT_TRUE(cpu) << what << ": " << cpu.error().message();
      ASSERT_FALSE(device) << what;
      EXPECT_EQ(device.error().code(), ErrorCode::GpuAdmissionFailure) << what;
      continue;
    }
    if (!cpu) {
      // The reference's error, or a refusal: the host then answers.
      ASSERT_FALSE(device) << what;
      if (device.error().code() != ErrorCode::GpuAdmissionFailure) {
        EXPECT_EQ(device.error().code(), cpu.error().code()) << what;
        EXPECT_EQ(device.error().message(), cpu.error().message()) << what;
      }
      continue;
    }
    ASSERT_TRUE(device) << what << ": " << device.error().message();
    EXPECT_EQ(device->output, cpu->output) << what;
    EXPECT_EQ(device->fingerprint, cpu->fingerprint) << what;
    ASSERT_EQ(device->receipts.size(), cpu->receipts.size()) << what;
    for (std::size_t i = 0; i < cpu->receipts.size(); ++i) {
      EXPECT_EQ(device->receipts[i].input_cardinality, cpu->receipts[i].input_cardinality) << what << " " << i;
      EXPECT_EQ(device->receipts[i].output_cardinality, cpu->receipts[i].output_cardinality) << what << " " << i;
    }
    EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(*device, q, BackendKind::Metal)) << what;
  }
}

}  // namespace
}  // namespace qv::gpu::segmented_programs_test
