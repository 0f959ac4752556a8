#include "gpu/metal/node_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>

#include "execution/backend/backend_road.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_mutation_receipts.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "types/document.h"

namespace qv::gpu::node_pipeline_test {
namespace {

using namespace testing;
using execution::ResidentGroupAggregate;
using execution::ResidentNodeBinding;
using execution::ResidentNodeGroupPipelineRequest;
using execution::ResidentNodePipelineRequest;
using I = execution::ResidentPropertyFilterInstruction;
using Op = execution::ResidentStringPredicateOperation;
using types::ErrorCode;
using types::PropertyId;

// The fixture graph's properties: an integer with nulls, a string, one of
// mixed kinds, a Boolean, a float (NaN, -0.0), and one no node has.
constexpr PropertyId kInt{5}, kText{6}, kMixed{7}, kBool{8}, kFloat{9}, kAbsent{99};

class DeviceNodePipeline : public ::testing::Test {
 protected:
  void SetUp() override { pair_ = std::make_unique<Pair>(pair_of(random_graph(3000, 9000, 41))); }

  ResidentNodePipelineRequest base() const {
    ResidentNodePipelineRequest q;
    q.project = pair_->project;
    q.layers = types::LayerMask{7};
    q.max_output_rows = kAll;
    return q;
  }

  // Hops in `path`'s directions from the start, the last OPTIONAL if asked.
  static void add_walk(ResidentNodePipelineRequest& q, std::span<const execution::ResidentDirection> path,
                       bool optional) {
    for (const execution::ResidentDirection d : path) {
      execution::ResidentExpansion hop;
      hop.direction = d;
      if (!q.expansion) q.expansion = hop;
      else q.continuations.push_back(hop);
    }
    (q.continuations.empty() ? *q.expansion : q.continuations.back()).optional = optional;
  }

  // `q` runs with the reference's answer within exactly the scratch of
  // `walks` walk rows, and a byte less fails with the governor's own error.
  void expect_walk_scratch(const ResidentNodePipelineRequest& q, std::uint64_t walks) {
    const auto bytes = device_node_pipeline_scratch_bytes_for(q, pair_->image->node_count, walks);
    ASSERT_TRUE(bytes) << bytes.error().message();
    const execution::DeviceMemoryGovernor exact(*bytes, 0), short_by_one(*bytes - 1, 0);
    const auto ran = device_node_pipeline(pair_->device, *pair_->image, q, cancel_, &exact);
    expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), "an exact budget");
    const auto refused = device_node_pipeline(pair_->device, *pair_->image, q, cancel_, &short_by_one);
    ASSERT_FALSE(refused) << "ran within a byte less";
    const auto over = short_by_one.reserve_scratch(*bytes);
    ASSERT_FALSE(over);
    EXPECT_EQ(refused.error().code(), over.error().code()) << refused.error().message();
    EXPECT_EQ(refused.error().message(), over.error().message());
  }

  // A random request of the shapes the device carries: labels and layers,
  // integer predicates, string and null filters, typed order keys, a page
  // and projections.
  ResidentNodePipelineRequest random_request() {
    ResidentNodePipelineRequest q = random_request_without_hop();
    if (rng_() % 2 == 0) add_hop(q);
    return q;
  }

  ResidentNodePipelineRequest random_request_without_hop() {
    ResidentNodePipelineRequest q = base();
    using L = types::LabelId;
    const std::vector<std::vector<L>> labels = {{}, {L{1}}, {L{1}, L{2}}, {L{3}}, {L{9}}};
    q.labels = labels[rng_() % labels.size()];
    q.layers = types::LayerMask{static_cast<std::uint8_t>(1 + rng_() % 7)};
    for (std::uint64_t k = rng_() % 3; k > 0; --k)
      q.predicates.push_back({ResidentNodeBinding::start(), rng_() % 6 == 0 ? kAbsent : kInt,
                              execution::CompareOp(rng_() % 6), static_cast<std::int64_t>(rng_() % 21) - 10});
    if (rng_() % 2 == 0) {
      execution::ResidentPropertyFilterProgram program;
      const unsigned code = rng_() % 9;
      I::CompareString c{ResidentNodeBinding::start(), rng_() % 4 == 0 ? kMixed : kText,
                         code < 6 ? Op{Op::Kind::Compare, execution::CompareOp(code)}
                                  : Op{static_cast<Op::Kind>(code - 5), execution::CompareOp::Eq},
                         kTexts[rng_() % kTexts.size()]};
      program.instructions.push_back({c});
      program.instructions.push_back({I::IsNull{ResidentNodeBinding::start(), kBool, rng_() % 2 == 0}});
      program.instructions.push_back({I::Or{0, 1}});
      program.instructions.push_back({I::Not{2}});
      program.output = static_cast<std::uint16_t>(2 + rng_() % 2);
      q.property_filters.push_back(std::move(program));
    }
    const PropertyId keys[] = {kInt, kBool, kFloat, kText, kAbsent};
    for (std::uint64_t k = rng_() % 4; k > 0; --k)
      q.orders.push_back(
          {ResidentNodeBinding::start(), keys[rng_() % std::size(keys)], rng_() % 2 == 0, rng_() % 2 == 0});
    if (rng_() % 2 == 0) q.offset = rng_() % 50;
    if (rng_() % 2 == 0) q.limit = rng_() % 300;
    if (rng_() % 2 == 0) q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
    if (rng_() % 3 == 0) q.integer_projections.push_back({ResidentNodeBinding::start(), kAbsent});
    if (rng_() % 2 == 0)
      q.property_null_projections.push_back(
          {ResidentNodeBinding::start(), rng_() % 4 == 0 ? std::optional<PropertyId>() : kInt, rng_() % 2 == 0});
    if (rng_() % 10 == 0) q.max_output_rows = rng_() % 20;
    return q;
  }

  // A chain of `count` hops out, in or both ways (the last sometimes
  // OPTIONAL), each with types, end labels and end predicates, and some of the request's filters, keys and
  // projections moved to a later node of the path.
  void add_hop(ResidentNodePipelineRequest& q, std::uint64_t count = 1) {
    q.expansion = random_hop();
    for (std::uint64_t h = 1; h < count; ++h) q.continuations.push_back(random_hop());
    if (rng_() % 4 == 0) (q.continuations.empty() ? *q.expansion : q.continuations.back()).optional = true;
    const auto end_sometimes = [&](ResidentNodeBinding& b) {
      if (rng_() % 2 != 0) return;
      const std::uint64_t at = rng_() % count;  // the end, or an intermediate node
      b = at == 0 ? ResidentNodeBinding::end() : ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(at - 1));
    };
    for (auto& p : q.predicates) end_sometimes(p.binding);
    for (auto& o : q.orders) end_sometimes(o.binding);
    for (auto& p : q.integer_projections) end_sometimes(p.binding);
    for (auto& p : q.property_null_projections) end_sometimes(p.binding);
    if (!q.property_filters.empty()) {
      q.start_property_filters = static_cast<std::uint16_t>(rng_() % 2);
      if (q.start_property_filters == 0)
        for (auto& ins : q.property_filters.front().instructions) {
          if (auto* c = std::get_if<I::CompareString>(&ins.instruction)) end_sometimes(c->binding);
          if (auto* n = std::get_if<I::IsNull>(&ins.instruction)) end_sometimes(n->binding);
        }
    }
  }

  execution::ResidentExpansion random_hop() {
    execution::ResidentExpansion hop;
    using D = execution::ResidentDirection;
    const D directions[] = {D::Outgoing, D::Incoming, D::Undirected};
    hop.direction = directions[rng_() % 3];
    const std::vector<std::vector<types::RelationshipTypeId>> types = {
        {}, {types::RelationshipTypeId{1}}, {types::RelationshipTypeId{2}}, {types::RelationshipTypeId{7}}};
    hop.relationship_types = types[rng_() % types.size()];
    if (rng_() % 3 == 0) hop.end_labels = {types::LabelId{1 + rng_() % 3}};
    hop.end_equals_start = rng_() % 10 == 0;
    if (rng_() % 3 == 0)
      hop.end_predicates.push_back({ResidentNodeBinding::end(), kInt, execution::CompareOp(rng_() % 6),
                                    static_cast<std::int64_t>(rng_() % 21) - 10});
    return hop;
  }

  types::Result<execution::ResidentNodePipelineResult> device(const ResidentNodePipelineRequest& q) {
    return device_node_pipeline(pair_->device, *pair_->image, q, cancel_);
  }

  types::Result<std::vector<execution::ResidentGroup>> device_groups(const ResidentNodeGroupPipelineRequest& r) {
    const ResidentNodeGroupPipelineRequest* one[] = {&r};
    auto out = device_node_group_pipelines(pair_->device, governor(), pair_->image, one, cancel_);
    if (!out) return types::fail(std::move(out.error()));
    return std::move(out->front());
  }

  // The device's groups for `r`, compared with the host reference's; the
  // device refuses admission only where another road must answer.
  types::Result<std::vector<execution::ResidentGroup>> compared_groups(const ResidentNodeGroupPipelineRequest& r,
                                                                       const std::string& what) {
    auto ran = device_groups(r);
    EXPECT_TRUE(ran || ran.error().code() != ErrorCode::GpuAdmissionFailure) << what << ": " << ran.error().message();
    expect_same(ran, pair_->reference->execute_node_group_pipeline(r, cancel_), what);
    return ran;
  }

  std::unique_ptr<Pair> pair_;
  std::mt19937 rng_{7};
  types::CancellationToken cancel_;
};

TEST_F(DeviceNodePipeline, RandomRequestsEqualTheHostReference) {
  // Three graphs: the fixture's, a sparse one and one whose hub holds most
  // relationships.
  const std::pair<std::uint64_t, std::uint32_t> graphs[] = {{9000, 41}, {500, 42}, {20000, 43}};
  for (const auto& [edges, seed] : graphs) {
    pair_ = std::make_unique<Pair>(pair_of(random_graph(3000, edges, seed)));
    int answered = 0, nonempty = 0, hops = 0;
    for (int round = 0; round < 400; ++round) {
      const ResidentNodePipelineRequest q = random_request();
      const auto ran = device(q);
      ASSERT_TRUE(ran || ran.error().code() != ErrorCode::GpuAdmissionFailure)
          << seed << " " << round << ": " << ran.error().message();
      expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_),
                  fmt::format("graph {} round {}", seed, round));
      answered += ran ? 1 : 0;
      nonempty += ran && !ran->start_rows.empty() ? 1 : 0;
      hops += ran && !ran->end_rows.empty() ? 1 : 0;
    }
    // Most requests answer with rows, some of them over a hop; the rest
    // hit the row budget.
    EXPECT_GT(answered, 300) << seed;
    EXPECT_GT(nonempty, 100) << seed;
    EXPECT_GT(hops, 10) << seed;
  }
}

// The rows of `whole` from `skip` on, at most `take` of them, every column
// alike.
execution::ResidentNodePipelineResult page_of(execution::ResidentNodePipelineResult whole, std::uint64_t skip,
                                              std::uint64_t take) {
  const auto cut = [&](auto& column) {
    const std::uint64_t from = std::min<std::uint64_t>(skip, column.size());
    const std::uint64_t to = from + std::min<std::uint64_t>(take, column.size() - from);
    column.erase(column.begin() + static_cast<std::ptrdiff_t>(to), column.end());
    column.erase(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(from));
  };
  cut(whole.start_rows);
  for (auto& c : whole.intermediate_rows) cut(c);
  for (auto& c : whole.relationship_rows) cut(c);
  cut(whole.final_relationship_rows);
  cut(whole.end_rows);
  for (auto& c : whole.integer_projections) {
    cut(c.values);
    cut(c.valid);
  }
  for (auto& c : whole.property_null_projections) cut(c.values);
  return whole;
}

// A page without an order is the page of the whole stream, on both
// backends, wherever it falls: within the first rows, across the ends of
// the node ranges a bounded read scans, past every row, over a hop.
TEST_F(DeviceNodePipeline, PagesWithoutAnOrderAreThoseOfTheWholeStream) {
  pair_ = std::make_unique<Pair>(pair_of(random_graph(20000, 30000, 61)));
  const std::pair<std::uint64_t, std::uint64_t> pages[] = {
      {0, 0}, {0, 1}, {0, 4096}, {4095, 2}, {100, 900}, {12287, 3}, {16383, 2000}, {0, 19999}, {19990, 9}, {30000, 5}};
  int rows = 0;
  for (int round = 0; round < 60; ++round) {
    ResidentNodePipelineRequest whole = random_request();
    whole.orders.clear();
    whole.offset = 0;
    whole.limit = execution::kResidentNoLimit;
    whole.max_output_rows = kAll;
    const auto device_whole = device(whole);
    const auto cpu_whole = pair_->reference->execute_node_pipeline(whole, cancel_);
    expect_same(device_whole, cpu_whole, fmt::format("round {} whole", round));
    if (!device_whole || !cpu_whole) continue;
    for (const auto& [skip, take] : pages) {
      ResidentNodePipelineRequest q = whole;
      q.offset = skip;
      q.limit = take;
      const std::string what = fmt::format("round {} page {} {}", round, skip, take);
      const auto ran = device(q);
      ASSERT_TRUE(ran) << what << ": " << ran.error().message();
      EXPECT_EQ(*ran, page_of(*device_whole, skip, take)) << what;
      const auto cpu = pair_->reference->execute_node_pipeline(q, cancel_);
      ASSERT_TRUE(cpu) << what << ": " << cpu.error().message();
      EXPECT_EQ(*cpu, page_of(*cpu_whole, skip, take)) << what;
      rows += static_cast<int>(ran->start_rows.size());
    }
  }
  EXPECT_GT(rows, 0);
}

// A read from given start rows (an index's candidates for a start key)
// answers as one over every node row wherever the candidates hold every row
// the key selects: the device tests each candidate's flag, layer, labels
// and every start predicate itself, so candidates of another key, a hidden
// row, a missing label or a failed predicate are dropped, and the walk, the
// filters, the order, the page and the groups follow as they would. The
// candidates: the rows holding the key whatever else they are, those and
// every seventh row, every row, and none (no row holds the key). Candidates
// out of order, repeated or past the image are refused.
TEST_F(DeviceNodePipeline, ReadsFromGivenStartRowsAnswerAsFromEveryRow) {
  const auto reference = pair_->reference->reference_image(pair_->project);
  ASSERT_TRUE(reference);
  const std::uint64_t n = pair_->image->node_count;
  const auto holding = [&](std::int64_t key) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t row = 0; row < n; ++row) {
      const auto v = reference->property_value(row, kInt);
      EXPECT_TRUE(v) << v.error().message();
      if (v && *v && v->value().kind() == types::ValueKind::Integer && v->value().as_integer() == key)
        rows.push_back(row);
    }
    return rows;
  };
  std::vector<std::uint32_t> every(n);
  std::iota(every.begin(), every.end(), 0u);
  int rows = 0, hops = 0;
  for (int round = 0; round < 150; ++round) {
    ResidentNodePipelineRequest q = random_request();
    const std::int64_t key = round % 10 == 0 ? 1000 : static_cast<std::int64_t>(rng_() % 21) - 10;
    const auto at = static_cast<std::ptrdiff_t>(rng_() % (q.predicates.size() + 1));
    q.predicates.insert(q.predicates.begin() + at, {ResidentNodeBinding::start(), kInt, execution::CompareOp::Eq, key});
    const auto whole = device(q);
    expect_same(whole, pair_->reference->execute_node_pipeline(q, cancel_), fmt::format("round {}", round));
    std::vector<std::uint32_t> held = holding(key), spaced = held;
    for (std::uint32_t row = 0; row < n; row += 7) spaced.push_back(row);
    std::sort(spaced.begin(), spaced.end());
    spaced.erase(std::unique(spaced.begin(), spaced.end()), spaced.end());
    const std::pair<const char*, const std::vector<std::uint32_t>*> given[] = {
        {"holding the key", &held}, {"and every seventh", &spaced}, {"every row", &every}};
    for (const auto& [what, starts] : given) {
      const auto ran = device_node_pipeline(pair_->device, *pair_->image, q, cancel_, nullptr, nullptr, starts);
      expect_same(ran, whole, fmt::format("round {} from the rows {}", round, what));
    }
    rows += whole ? static_cast<int>(whole->start_rows.size()) : 0;
    hops += whole && !whole->end_rows.empty() ? 1 : 0;
    // The same rows grouped.
    ResidentNodeGroupPipelineRequest g;
    g.pipeline = q;
    g.pipeline.integer_projections.clear();
    g.pipeline.property_null_projections.clear();
    g.pipeline.max_output_rows = kAll;
    g.aggregate = round % 2 == 0 ? ResidentGroupAggregate::CountRows : ResidentGroupAggregate::Sum;
    if (round % 3 == 0) g.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
    if (g.aggregate != ResidentGroupAggregate::CountRows)
      g.value = execution::ResidentI64Projection{
          g.pipeline.expansion ? ResidentNodeBinding::end() : ResidentNodeBinding::start(), kInt};
    g.max_output_rows = kAll;
    const ResidentNodeGroupPipelineRequest* one[] = {&g};
    const auto groups = device_node_group_pipelines(pair_->device, governor(), pair_->image, one, cancel_);
    for (const auto& [what, starts] : given) {
      const auto ran = device_node_group_pipelines(pair_->device, governor(), pair_->image, one, cancel_, starts);
      expect_same(ran, groups, fmt::format("round {} groups from the rows {}", round, what));
    }
  }
  EXPECT_GT(rows, 0);
  EXPECT_GT(hops, 0);
  ResidentNodePipelineRequest q = base();
  q.predicates.push_back({ResidentNodeBinding::start(), kInt, execution::CompareOp::Eq, 1});
  const std::vector<std::uint32_t> wrong[] = {{5, 3}, {3, 3}, {0, static_cast<std::uint32_t>(n)}};
  for (const auto& starts : wrong) {
    const auto ran = device_node_pipeline(pair_->device, *pair_->image, q, cancel_, nullptr, nullptr, &starts);
    ASSERT_FALSE(ran) << starts[0] << " " << starts[1];
    EXPECT_EQ(ran.error().code(), ErrorCode::Internal) << ran.error().message();
  }
}

// A text test of fewer rows than the dictionary has texts (a seek's few
// rows, or rows a start predicate narrows) reads each row's own text, one
// over more rows tests every text once: both answer as the host reference,
// for every comparison and substring test, over texts of many values (a
// unique text a row, with the fixture's texts and rows of none among them).
TEST_F(DeviceNodePipeline, TextTestsOfFewAndManyRowsEqualTheHostReference) {
  std::mt19937 rng(5);
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 3000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 2 == 0) n.labels.push_back(1);
    n.layer = types::Layer{0};
    n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(r % 100))));
    if (r % 5 == 1) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[rng() % kTexts.size()])));
    else if (r % 5 != 0) n.properties.push_back(prop(6, types::ScalarValue::string("w" + std::to_string(r))));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  const std::string operands[] = {"", "a", "ab", "w12", "w1212", "w2999", "x", "\xc3\xa9"};
  int kept = 0;
  for (const bool few : {true, false})
    for (unsigned code = 0; code < 9; ++code)
      for (const std::string& operand : operands) {
        ResidentNodePipelineRequest q = base();
        q.labels = {types::LabelId{1}};
        // Twelve rows of the image's 3,000 texts, or every labelled row.
        if (few) q.predicates.push_back({ResidentNodeBinding::start(), kInt, execution::CompareOp::Eq, 12});
        execution::ResidentPropertyFilterProgram program;
        program.instructions.push_back(
            {I::CompareString{ResidentNodeBinding::start(), kText,
                              code < 6 ? Op{Op::Kind::Compare, execution::CompareOp(code)}
                                       : Op{static_cast<Op::Kind>(code - 5), execution::CompareOp::Eq},
                              operand}});
        q.property_filters.push_back(std::move(program));
        q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
        const auto ran = device(q);
        expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_),
                    fmt::format("{} rows, test {} of '{}'", few ? "few" : "many", code, operand));
        kept += ran ? static_cast<int>(ran->start_rows.size()) : 0;
      }
  EXPECT_GT(kept, 0);
}

// A flag, layer or label byte damaged after the image was proved is refused
// where the selection meets it, whether the start rows come from the mask
// (a start predicate, two labels) or straight from the tiles (labels and
// layers alone), in the first tile, at a tile's start and in the last row;
// a label's byte is met only by a request that asks for the label.
TEST_F(DeviceNodePipeline, ADamagedSelectionByteIsRefusedOnEveryRoadToTheStartRows) {
  using L = types::LabelId;
  struct Damage {
    const char* what;
    std::uint8_t* column;
    std::uint8_t value;
  };
  const GpuResident& image = *pair_->image;
  const Damage damages[] = {{"flag", image_byte_column(*image.node_active), 2},
                            {"layer", image_byte_column(*image.node_layers), 3},
                            {"label", image_byte_column(image.label_bitmaps.at(L{1})), 2}};
  struct Shape {
    const char* what;
    std::vector<L> labels;
    bool predicate;
  };
  const Shape shapes[] = {{"label", {L{1}}, false},
                          {"label twice", {L{1}, L{1}}, false},
                          {"no label", {}, false},
                          {"label and predicate", {L{1}}, true},
                          {"two labels", {L{1}, L{2}}, false}};
  const std::uint64_t last = image.node_count - 1;
  for (const Shape& shape : shapes) {
    ResidentNodePipelineRequest q = base();
    q.labels = shape.labels;
    if (shape.predicate)
      q.predicates.push_back({ResidentNodeBinding::start(), kInt, execution::CompareOp::GreaterOrEqual, -10});
    q.orders.push_back({ResidentNodeBinding::start(), kInt, true, false});
    q.limit = 10;
    q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
    const auto sound = device(q);
    expect_same(sound, pair_->reference->execute_node_pipeline(q, cancel_), shape.what);
    ASSERT_TRUE(sound);
    for (const Damage& d : damages)
      for (const std::uint64_t row : {std::uint64_t{0}, std::uint64_t{2048}, last}) {
        const std::string what = fmt::format("{}, {} byte at row {}", shape.what, d.what, row);
        const std::uint8_t before = d.column[row];
        d.column[row] = d.value;
        const auto ran = device(q);
        d.column[row] = before;
        const bool met = std::string_view(d.what) != "label" || !shape.labels.empty();
        if (!met) {
          ASSERT_TRUE(ran) << what << ": " << ran.error().message();
          EXPECT_EQ(*ran, *sound) << what;
          continue;
        }
        ASSERT_FALSE(ran) << what;
        EXPECT_EQ(ran.error().code(), ErrorCode::CorruptStorage) << what;
        EXPECT_EQ(ran.error().message(), "device node selection read a damaged flag, layer or label byte") << what;
      }
  }
}

// Start predicates over selections of many tiles, and pages of one or
// several keys whose first is an integer, date, local time, float or text
// column, on 20,000 nodes: keys with many ties and nulls (NaN, both zeros
// and the infinities among the floats), keys rising and falling with
// the row (every row enters a tile's kept rows, or none after the first),
// a key only the last rows hold; predicates that keep many rows, few rows
// in a few tiles, none, or read an absent column; no label, one, two and
// one no node has; pages of 1, 10 and 256 rows, past a skip, of 257 rows
// and of more rows than there are, and without an order (read in node
// ranges); and the count of the rows selected.
// Every answer is the host reference's.
TEST_F(DeviceNodePipeline, StartTestsAndIntegerPagesOverManyTilesEqualTheHostReference) {
  constexpr PropertyId kTies{5}, kRising{10}, kFalling{11}, kLate{12}, kDate{13}, kTime{14}, kFloats{15}, kWords{6};
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();
  const double specials[] = {kNaN, -0.0, 0.0, kInf, -kInf, -2.5, 1e300, -1e-300};
  std::vector<NodeSpec> ns;
  std::mt19937 rng(85);
  constexpr std::uint64_t kNodes = 20'000;
  for (std::uint64_t r = 0; r < kNodes; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 5 != 0) n.labels.push_back(1);
    if (rng() % 3 == 0) n.labels.push_back(2);
    n.live = r % 97 == 0 ? 0 : 1;
    if (rng() % 4 != 0) n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(rng() % 41) - 20)));
    n.properties.push_back(prop(10, i64(i)));
    if (r % 9 != 0) n.properties.push_back(prop(11, i64(-3 * i)));
    if (r >= kNodes - 300) n.properties.push_back(prop(12, i64(i % 7)));
    if (r % 6 != 0) n.properties.push_back(prop(13, types::ScalarValue::date(i % 500 - 250)));
    if (r % 4 != 0)
      n.properties.push_back(prop(14, types::ScalarValue::local_time((i * 7919) % 86'400 * 1'000'000'000)));
    // Floats of many ties (NaN, both zeros, infinities) and texts of few
    // values, nulls among both.
    if (r % 6 != 0)
      n.properties.push_back(
          prop(15, types::ScalarValue::float_(rng() % 3 == 0 ? specials[rng() % std::size(specials)]
                                                             : static_cast<double>((i * 37) % 101) * 0.25 - 12)));
    if (r % 7 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[rng() % kTexts.size()])));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  using L = types::LabelId;
  using C = execution::CompareOp;
  const std::vector<L> labels[] = {{}, {L{1}}, {L{1}, L{2}}, {L{9}}};
  const auto start = ResidentNodeBinding::start();
  const std::vector<execution::ResidentI64Predicate> predicates[] = {
      {},
      {{start, kTies, C::GreaterOrEqual, -5}},
      {{start, kTies, C::Eq, 3}, {start, kRising, C::Less, 15'000}},
      {{start, kRising, C::Greater, 19'990}},
      {{start, kTies, C::NotEq, 0}, {start, kFalling, C::LessOrEqual, -30'000}, {start, kAbsent, C::Eq, 1}},
      {{start, kRising, C::Greater, 3'000}, {start, kRising, C::Less, 2'000}}};
  const std::vector<execution::ResidentNodeOrder> orders[] = {
      {},
      {{start, kTies, false, false}},
      {{start, kTies, true, true}},
      {{start, kRising, true, false}},
      {{start, kFalling, false, true}},
      {{start, kLate, false, false}},
      {{start, kLate, true, true}},
      {{start, kDate, true, false}, {start, kRising, false, false}},
      {{start, kTime, false, true}},
      {{start, kTies, true, false}, {start, kRising, true, false}},
      {{start, kTies, false, true}, {start, kFalling, false, false}},
      {{start, kLate, false, true}, {start, kRising, true, false}},
      {{start, kRising, false, false}, {start, kTies, false, false}},
      {{start, kFloats, false, false}},
      {{start, kFloats, true, true}},
      {{start, kWords, false, true}},
      {{start, kWords, true, false}},
      {{start, kFloats, true, false}, {start, kRising, false, false}},
      {{start, kWords, false, false}, {start, kFalling, true, false}}};
  const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 1},   {0, 10},  {7, 20},    {0, 256},
                                                           {3, 254}, {0, 257}, {0, 30'000}};
  int rows = 0;
  for (std::size_t l = 0; l < std::size(labels); ++l)
    for (std::size_t p = 0; p < std::size(predicates); ++p) {
      ResidentNodePipelineRequest q = base();
      q.labels = labels[l];
      q.predicates = predicates[p];
      q.integer_projections = {{start, kTies}, {start, kLate}};
      ResidentNodeGroupPipelineRequest count;
      count.pipeline = q;
      count.pipeline.integer_projections.clear();
      count.aggregate = ResidentGroupAggregate::CountRows;
      count.max_output_rows = kAll;
      compared_groups(count, fmt::format("labels {} predicates {} count", l, p));
      for (std::size_t o = 0; o < std::size(orders); ++o)
        for (const auto& [skip, take] : pages) {
          q.orders = orders[o];
          q.offset = skip;
          q.limit = take;
          const auto ran = device(q);
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_),
                      fmt::format("labels {} predicates {} orders {} page {} {}", l, p, o, skip, take));
          rows += ran ? static_cast<int>(ran->start_rows.size()) : 0;
        }
    }
  EXPECT_GT(rows, 100'000);
}

// Pages over labels whose rows are one run of node rows (read in place,
// no row written) and over labels that just miss being one, on 9,000 nodes
// (five selection tiles, the last partial): every row, all but the first
// or the last, a run crossing tiles from and to their middles, one whole
// tile, a run inside one tile, one row, every row but one in a tile's
// middle, but a tile's first row, or but a whole tile, no row, no label; on a graph of live nodes and on one whose first, last
// and a middle node are deleted. Start predicates keep a run (partial tiles
// that still join), a run inside one tile, or rows that are not one. Keys
// with ties and nulls (ties fall to the row's place), floats with NaN and
// both zeros, texts, Booleans (gathered, then ordered), and two keys; pages of one row, of 256 and 257, past
// a skip, near the end and longer than the rows.
TEST_F(DeviceNodePipeline, PagesOverRunsOfRowsEqualTheHostReference) {
  constexpr PropertyId kTies{5}, kWords{6}, kFlags{8}, kFloats{9}, kRising{10};
  constexpr std::uint64_t kNodes = 9'000;
  // Label l + 1 covers runs[l] but its gap: runs that just miss being one
  // leave out a row in a tile's middle, a tile's first row (each tile's
  // rows a run, the second not where the first ends) or a whole tile.
  struct Run {
    std::uint64_t begin, end, gap_begin = 0, gap_end = 0;
  };
  const Run runs[] = {{0, kNodes},
                      {1, kNodes},
                      {0, kNodes - 1},
                      {1000, 6500},
                      {2048, 4096},
                      {2100, 2200},
                      {0, kNodes, 3000, 3001},
                      {kNodes - 1, kNodes},
                      {0, kNodes, 2048, 2049},
                      {0, kNodes, 4096, 6144}};
  const double floats[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0, 1.5, -2.25, 1e300};
  using L = types::LabelId;
  using C = execution::CompareOp;
  const auto start = ResidentNodeBinding::start();
  const std::vector<L> labels[] = {{L{1}}, {L{2}}, {L{3}}, {L{4}},  {L{5}},  {L{6}},
                                   {L{7}}, {L{8}}, {L{9}}, {L{10}}, {L{11}}, {}};
  const std::vector<execution::ResidentI64Predicate> predicates[] = {
      {},
      {{start, kRising, C::Less, 5'000}},
      {{start, kRising, C::GreaterOrEqual, 4'000}, {start, kRising, C::Less, 4'100}},
      {{start, kTies, C::GreaterOrEqual, 0}}};
  const std::vector<execution::ResidentNodeOrder> orders[] = {
      {{start, kTies, false, false}},
      {{start, kTies, true, true}},
      {{start, kFloats, false, false}},
      {{start, kFloats, true, true}},
      {{start, kWords, false, true}},
      {{start, kFlags, false, false}},
      {{start, kFlags, true, true}},
      {{start, kTies, false, false}, {start, kRising, true, false}},
      {{start, kWords, true, false}, {start, kRising, false, false}}};
  const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 1},   {0, 10},     {3, 100},   {0, 256},
                                                           {0, 257}, {8'990, 20}, {0, 20'000}};
  int rows = 0;
  for (const bool deletes : {false, true}) {
    std::vector<NodeSpec> ns;
    for (std::uint64_t r = 0; r < kNodes; ++r) {
      const auto i = static_cast<std::int64_t>(r);
      NodeSpec n;
      n.id = 1000 + r;
      for (std::size_t l = 0; l < std::size(runs); ++l)
        if (r >= runs[l].begin && r < runs[l].end && !(r >= runs[l].gap_begin && r < runs[l].gap_end))
          n.labels.push_back(l + 1);
      n.live = deletes && (r == 0 || r == kNodes - 1 || r == 4500) ? 0 : 1;
      if (r % 11 != 0) n.properties.push_back(prop(5, i64((i * 7) % 13)));
      n.properties.push_back(prop(10, i64(i)));
      if (r % 5 != 0) n.properties.push_back(prop(9, types::ScalarValue::float_(floats[(r * 7) % std::size(floats)])));
      if (r % 7 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[(r * 5) % kTexts.size()])));
      if (r % 3 != 0) n.properties.push_back(prop(8, types::ScalarValue::boolean((r * 11) % 7 < 3)));
      ns.push_back(std::move(n));
    }
    pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
    for (std::size_t l = 0; l < std::size(labels); ++l)
      for (std::size_t p = 0; p < std::size(predicates); ++p)
        for (std::size_t o = 0; o < std::size(orders); ++o)
          for (const auto& [skip, take] : pages) {
            ResidentNodePipelineRequest q = base();
            q.labels = labels[l];
            q.predicates = predicates[p];
            q.orders = orders[o];
            q.offset = skip;
            q.limit = take;
            q.integer_projections = {{start, kTies}, {start, kRising}};
            const auto ran = device(q);
            expect_same(
                ran, pair_->reference->execute_node_pipeline(q, cancel_),
                fmt::format("deletes {} labels {} predicates {} orders {} page {} {}", deletes, l, p, o, skip, take));
            rows += ran ? static_cast<int>(ran->start_rows.size()) : 0;
          }
  }
  EXPECT_GT(rows, 100'000);
}

// Chains of two and three hops, out, in and both ways, on graphs dense
// enough for parallel relationships, self-loops and paths that come back
// over their own relationship.
TEST_F(DeviceNodePipeline, WalksEqualTheHostReference) {
  struct Shape {
    std::uint64_t nodes, edges;
    std::uint32_t seed;
    std::uint64_t hops;
  };
  const Shape shapes[] = {{1000, 1500, 51, 3}, {300, 900, 52, 2}, {300, 600, 53, 3}, {3000, 3000, 54, 2}};
  for (const Shape& shape : shapes) {
    pair_ = std::make_unique<Pair>(pair_of(random_graph(shape.nodes, shape.edges, shape.seed)));
    int answered = 0, walked = 0;
    for (int round = 0; round < 120; ++round) {
      ResidentNodePipelineRequest q = random_request_without_hop();
      if (rng_() % 4 != 0) {
        // Most walks start from every node, so that long paths exist.
        q.layers = types::LayerMask{7};
        q.labels.clear();
        q.predicates.clear();
      }
      add_hop(q, 1 + rng_() % shape.hops);
      const auto ran = device(q);
      ASSERT_TRUE(ran || ran.error().code() != ErrorCode::GpuAdmissionFailure)
          << shape.seed << " " << round << ": " << ran.error().message();
      expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_),
                  fmt::format("graph {} round {}", shape.seed, round));
      answered += ran ? 1 : 0;
      walked += ran && !ran->end_rows.empty() && q.hop_count() > 1 ? 1 : 0;
    }
    EXPECT_GT(answered, 90) << shape.seed;
    EXPECT_GT(walked, 10) << shape.seed;
  }
}

// Every third row of each direction, or of one direction only, read only
// through the image's overlay of replaced rows (the cold entries under them
// damaged): the walks, their bounds and their OPTIONAL hops answer as the
// reference. With one direction replaced, a walk that reads the other
// direction's rows from the cold columns alone must still resolve this one.
TEST_F(DeviceNodePipeline, WalksOverReplacedRowsEqualTheHostReference) {
  struct Case {
    std::uint32_t seed;
    std::vector<bool> directions;  // true outgoing, false incoming
  };
  const Case cases[] = {{51, {true, false}}, {54, {true, false}}, {52, {true}}, {53, {false}}};
  for (const Case& c : cases) {
    const std::uint32_t seed = c.seed;
    pair_ = std::make_unique<Pair>(replaced_rows_pair([&] { return random_graph(1000, 2000, seed); }, 3, c.directions));
    ASSERT_TRUE(pair_->image);
    for (const bool outgoing : {true, false}) {
      const bool replaced = std::find(c.directions.begin(), c.directions.end(), outgoing) != c.directions.end();
      const auto& overlay = outgoing ? pair_->image->outgoing_overlay : pair_->image->incoming_overlay;
      ASSERT_EQ(overlay.rows.len() > 100, replaced) << seed << " " << outgoing;
      ASSERT_EQ(overlay.rows.empty(), !replaced) << seed << " " << outgoing;
    }
    int walked = 0;
    for (int round = 0; round < 60; ++round) {
      ResidentNodePipelineRequest q = random_request_without_hop();
      if (rng_() % 4 != 0) {
        q.layers = types::LayerMask{7};
        q.labels.clear();
        q.predicates.clear();
      }
      add_hop(q, 1 + rng_() % 3);
      const auto ran = device(q);
      ASSERT_TRUE(ran || ran.error().code() != ErrorCode::GpuAdmissionFailure)
          << seed << " " << round << ": " << ran.error().message();
      expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_),
                  fmt::format("graph {} round {}", seed, round));
      walked += ran && !ran->end_rows.empty() ? 1 : 0;
    }
    EXPECT_GT(walked, 10) << seed;
  }
}

// A bitmap of replaced rows that disagrees with the overlay is damaged
// storage: a replaced row's bit cleared (its damaged cold row would be
// read), a cold row's bit set, or a bit moved to another row (the count
// agrees; the hop's source rows are checked against the overlay). A hop of
// the other direction does not read the damaged bitmap and still answers.
TEST_F(DeviceNodePipeline, ABitmapThatDisagreesWithTheOverlayIsCorruptStorage) {
  // Stride 3 replaces rows 0, 1, 3, 4, ... of each direction; 2, 5, ... are cold.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> flips = {
      {"a replaced row's bit cleared", {1}},
      {"a cold row's bit set", {2}},
      {"one moved to another", {0, 2}},
  };
  using D = execution::ResidentDirection;
  for (const auto& [name, rows] : flips) {
    for (const bool outgoing : {true, false}) {
      SCOPED_TRACE(name + (outgoing ? " outgoing" : " incoming"));
      pair_ = std::make_unique<Pair>(replaced_rows_pair([] { return random_graph(1000, 2000, 51); }, 3));
      ASSERT_TRUE(pair_->image);
      for (const std::uint32_t row : rows) testing::flip_replaced_bit(*pair_->image, outgoing, row);
      for (const D direction : {D::Outgoing, D::Incoming, D::Undirected}) {
        ResidentNodePipelineRequest q = base();
        q.expansion = execution::ResidentExpansion{};
        q.expansion->direction = direction;
        const auto ran = device(q);
        const bool reads = direction == D::Undirected || (direction == D::Outgoing) == outgoing;
        if (reads) {
          EXPECT_FALSE(ran);
          if (!ran) {
            EXPECT_EQ(ran.error().code(), ErrorCode::CorruptStorage) << ran.error().message();
          }
        } else {
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), "the other direction");
        }
      }
    }
  }
}

// Scratch for a walk is admitted from the walks its start rows can take, as
// the CPU backend admits it: a budget far below the graph's worst case
// (nodes plus E^k rows) still runs chains and OPTIONAL hops, and a budget
// the walks do not fit in fails on both backends alike.
TEST_F(DeviceNodePipeline, WalkScratchComesFromTheStartRows) {
  pair_ = std::make_unique<Pair>(pair_of(random_graph(3000, 9000, 41)));
  struct Case {
    std::uint64_t limit;
    bool fits;
  };
  const Case cases[] = {{std::uint64_t{1} << 30, true}, {std::uint64_t{8} << 20, false}};
  for (const Case& c : cases) {
    const execution::DeviceMemoryGovernor limited(c.limit, 0);
    execution::CpuBackend reference(limited);
    ASSERT_TRUE(reference.admit_project(image_of(random_graph(3000, 9000, 41), pair_->project, types::Bookmark{1, 1})));
    int ran_on_device = 0;
    for (std::uint64_t hops = 1; hops <= 3; ++hops) {
      for (const bool optional : {false, true}) {
        ResidentNodePipelineRequest q = base();
        q.expansion = execution::ResidentExpansion{};
        q.expansion->direction = execution::ResidentDirection::Undirected;
        for (std::uint64_t h = 1; h < hops; ++h) q.continuations.push_back(*q.expansion);
        (q.continuations.empty() ? *q.expansion : q.continuations.back()).optional = optional;
        const auto worst = device_node_pipeline_scratch_bytes(q, pair_->image->node_count, pair_->image->edge_count);
        EXPECT_TRUE(!worst || *worst > c.limit || hops == 1);
        const auto ran = device_node_pipeline(pair_->device, *pair_->image, q, cancel_, &limited);
        const auto expected = reference.execute_node_pipeline(q, cancel_);
        ASSERT_EQ(ran.has_value(), expected.has_value())
            << hops << " " << optional << " " << (ran ? "" : ran.error().message()) << " / "
            << (expected ? "" : expected.error().message());
        if (!ran) {
          EXPECT_EQ(ran.error().code(), expected.error().code()) << ran.error().message();
          continue;
        }
        expect_same(ran, expected, fmt::format("{} hops, optional {}", hops, optional));
        ++ran_on_device;
      }
    }
    if (c.fits) EXPECT_GE(ran_on_device, 4);
    else EXPECT_LE(ran_on_device, 2);
  }
}

// The scratch a walk reserves is sized from its start rows' walks exactly:
// each start's candidates on one hop (and its null row where the hop is
// OPTIONAL), on two hops the larger of the first hop's candidates and the
// second's from each end the first reaches, and past two the largest hop.
// A budget of exactly those bytes runs and one byte less fails, so a bound
// that drops or double counts any term shows. The walks are counted here
// from the relationship list, over a graph with self-loops, parallel
// relationships, nodes without any, nodes only ending some and a hub.
TEST_F(DeviceNodePipeline, WalkScratchIsTheStartRowsWalksExactly) {
  constexpr std::uint32_t kNodes = 200;
  std::vector<NodeSpec> ns;
  for (std::uint32_t r = 0; r < kNodes; ++r) {
    NodeSpec n;
    n.id = 100 + r;
    if (r % 9 != 4) n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(r % 10))));
    ns.push_back(std::move(n));
  }
  std::mt19937 rng(85);
  std::vector<EdgeSpec> es;
  for (std::uint64_t e = 0; e < 700; ++e) {
    // Node 3 a hub, every 37th a self-loop.
    const std::uint32_t source = e % 6 == 0 ? 3 : static_cast<std::uint32_t>(rng() % 150);
    const std::uint32_t target = e % 37 == 0 ? source : static_cast<std::uint32_t>(rng() % 150);
    es.push_back({5000 + e, source, target, 1 + e % 2});
  }
  for (int k = 0; k < 3; ++k) es.push_back({6000 + static_cast<std::uint64_t>(k), 13, 23});
  // Rows 150 to 189 only end relationships: a second hop out of them finds
  // fewer rows than the first.
  for (std::uint32_t r = 5; r < 150; r += 10)
    for (std::uint32_t k = 0; k < 100; ++k) es.push_back({7000 + es.size(), r, 150 + (r + 7 * k) % 40});
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, es, 3)));
  using D = execution::ResidentDirection;
  const auto neighbours = [&](std::uint32_t v, D d) {
    std::vector<std::uint32_t> out;
    for (const EdgeSpec& e : es) {
      if (d != D::Incoming && e.source == v) out.push_back(e.target);
      if (d != D::Outgoing && e.target == v) out.push_back(e.source);
    }
    return out;
  };
  // Walks of every length from `starts`, counted by walking them.
  const auto bound = [&](const std::vector<std::uint32_t>& starts, const std::vector<D>& path, bool optional) {
    std::vector<std::uint32_t> ends = starts;
    std::uint64_t most = 0, before = 0;
    for (const D d : path) {
      std::vector<std::uint32_t> next;
      for (const std::uint32_t v : ends)
        for (const std::uint32_t u : neighbours(v, d)) next.push_back(u);
      before = ends.size();
      ends = std::move(next);
      most = std::max<std::uint64_t>(most, ends.size());
    }
    return std::max<std::uint64_t>(most, ends.size() + (optional ? before : 0));
  };
  struct Case {
    std::vector<D> path;
    bool optional;
    std::int64_t key;  // the start rows: kInt equal to it
  };
  const Case cases[] = {
      {{D::Outgoing}, false, 3},
      {{D::Incoming}, false, 3},
      {{D::Undirected}, false, 7},
      {{D::Outgoing}, true, 9},
      {{D::Undirected}, true, 3},
      {{D::Outgoing, D::Outgoing}, false, 3},
      {{D::Outgoing, D::Incoming}, false, 1},
      {{D::Outgoing, D::Outgoing}, false, 5},
      {{D::Outgoing, D::Outgoing}, true, 5},
      {{D::Undirected, D::Outgoing}, true, 3},
      {{D::Incoming, D::Undirected}, true, 6},
      {{D::Outgoing, D::Outgoing, D::Undirected}, false, 3},
      {{D::Incoming, D::Outgoing, D::Outgoing}, true, 2},
  };
  for (const Case& c : cases) {
    ResidentNodePipelineRequest q = base();
    q.predicates.push_back({ResidentNodeBinding::start(), kInt, execution::CompareOp::Eq, c.key});
    add_walk(q, c.path, c.optional);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t r = 0; r < kNodes; ++r)
      if (r % 9 != 4 && r % 10 == static_cast<std::uint32_t>(c.key)) starts.push_back(r);
    const std::uint64_t walks = bound(starts, c.path, c.optional);
    SCOPED_TRACE(fmt::format("{} hops, optional {}, key {}, {} walk rows", c.path.size(), c.optional, c.key, walks));
    expect_walk_scratch(q, walks);
  }
}

// The same over start rows of several blocks summed apart (150,000 nodes,
// every one a start; node degrees rising with the row, so that each block
// adds its own share): one and two hops, both directions, OPTIONAL last.
TEST_F(DeviceNodePipeline, WalkScratchOverManyStartRowsIsTheirWalksExactly) {
  constexpr std::uint32_t kNodes = 150'000;
  std::vector<NodeSpec> ns(kNodes);
  for (std::uint32_t r = 0; r < kNodes; ++r) {
    ns[r].id = 10 + r;
    ns[r].properties.push_back(prop(5, i64(r % 4)));
  }
  std::vector<EdgeSpec> es;
  std::vector<std::vector<std::uint32_t>> out(kNodes), in(kNodes);
  for (std::uint32_t r = 0; r < kNodes; ++r)
    for (std::uint32_t k = 0; k < r / 40'000; ++k) {
      const std::uint32_t t = (r * 7 + 13 * k + 1) % kNodes;
      es.push_back({1'000'000 + es.size(), r, t});
      out[r].push_back(t);
      in[t].push_back(r);
    }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, es, 3)));
  using D = execution::ResidentDirection;
  const auto neighbours = [&](std::uint32_t v, D d) {
    std::vector<std::uint32_t> n;
    if (d != D::Incoming) n.insert(n.end(), out[v].begin(), out[v].end());
    if (d != D::Outgoing) n.insert(n.end(), in[v].begin(), in[v].end());
    return n;
  };
  struct Case {
    std::vector<D> path;
    bool optional;
  };
  const Case cases[] = {{{D::Outgoing}, false},
                        {{D::Incoming}, true},
                        {{D::Outgoing, D::Incoming}, false},
                        {{D::Incoming, D::Outgoing}, true}};
  for (const Case& c : cases) {
    ResidentNodePipelineRequest q = base();
    q.predicates.push_back({ResidentNodeBinding::start(), kInt, execution::CompareOp::GreaterOrEqual, 0});
    add_walk(q, c.path, c.optional);
    // The bound: the first hop's walks (plus a row each under OPTIONAL),
    // or the larger of them and the second hop's.
    std::uint64_t first = 0, second = 0;
    for (std::uint32_t v = 0; v < kNodes; ++v) {
      const std::vector<std::uint32_t> ends = neighbours(v, c.path[0]);
      first += ends.size() + (c.optional && c.path.size() == 1 ? 1 : 0);
      if (c.path.size() == 2)
        for (const std::uint32_t u : ends) second += neighbours(u, c.path[1]).size() + (c.optional ? 1 : 0);
    }
    SCOPED_TRACE(fmt::format("{} hops, optional {}, {} and {} walk rows", c.path.size(), c.optional, first, second));
    expect_walk_scratch(q, std::max(first, second));
  }
}

// A small graph of every shape a walk meets: a self-loop, parallel
// relationships, both ways between two nodes, a triangle.
TEST_F(DeviceNodePipeline, WalkShapesEqualTheHostReference) {
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 5; ++r) {
    NodeSpec n;
    n.id = 100 + r;
    n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(r % 3))));
    ns.push_back(std::move(n));
  }
  const std::vector<EdgeSpec> es = {{1, 0, 0}, {2, 0, 1},    {3, 0, 1},    {4, 1, 0}, {5, 1, 2},
                                    {6, 2, 0}, {7, 2, 3, 2}, {8, 3, 3, 2}, {9, 3, 2}};
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, es, 3)));
  using D = execution::ResidentDirection;
  std::vector<std::pair<std::string, ResidentNodePipelineRequest>> cases;
  const auto walk = [&](std::string name, std::vector<D> directions, auto&& edit) {
    ResidentNodePipelineRequest q = base();
    for (D d : directions) {
      execution::ResidentExpansion hop;
      hop.direction = d;
      if (!q.expansion) q.expansion = hop;
      else q.continuations.push_back(hop);
    }
    edit(q);
    cases.emplace_back(std::move(name), std::move(q));
  };
  const auto none = [](auto&) {};
  walk("both ways", {D::Undirected}, none);
  walk("both ways back to the start", {D::Undirected}, [](auto& q) { q.expansion->end_equals_start = true; });
  walk("in, self-loops kept", {D::Incoming}, none);
  walk("two hops out", {D::Outgoing, D::Outgoing}, none);
  walk("two hops both ways", {D::Undirected, D::Undirected}, none);
  walk("out then in", {D::Outgoing, D::Incoming}, none);
  walk("three hops both ways", {D::Undirected, D::Undirected, D::Undirected}, none);
  walk("three hops, typed middle", {D::Outgoing, D::Undirected, D::Incoming},
       [](auto& q) { q.continuations[0].relationship_types = {types::RelationshipTypeId{2}}; });
  walk("two hops, back to the middle", {D::Undirected, D::Undirected},
       [](auto& q) { q.continuations[0].end_equals_start = true; });
  walk("two hops, middle predicate and key", {D::Undirected, D::Outgoing}, [](auto& q) {
    q.predicates.push_back({ResidentNodeBinding::intermediate(0), kInt, execution::CompareOp::GreaterOrEqual, 1});
    q.orders.push_back({ResidentNodeBinding::intermediate(0), kInt, true, false});
    q.integer_projections.push_back({ResidentNodeBinding::end(), kInt});
  });
  walk("two hops, end predicate of the last hop", {D::Outgoing, D::Undirected}, [](auto& q) {
    q.continuations[0].end_predicates.push_back({ResidentNodeBinding::end(), kInt, execution::CompareOp::Eq, 0});
  });
  walk("two hops, a page", {D::Undirected, D::Undirected}, [](auto& q) {
    q.offset = 3;
    q.limit = 7;
  });
  walk("two hops, row budget", {D::Undirected, D::Undirected}, [](auto& q) { q.max_output_rows = 2; });
  walk("from no rows", {D::Undirected, D::Undirected}, [](auto& q) { q.labels = {types::LabelId{9}}; });
  walk("OPTIONAL, some rows without a match", {D::Outgoing}, [](auto& q) {
    q.expansion->optional = true;
    q.expansion->relationship_types = {types::RelationshipTypeId{2}};
    q.integer_projections.push_back({ResidentNodeBinding::end(), kInt});
  });
  walk("OPTIONAL both ways, no match anywhere", {D::Undirected}, [](auto& q) {
    q.expansion->optional = true;
    q.expansion->relationship_types = {types::RelationshipTypeId{7}};
  });
  walk("two hops, the last OPTIONAL, ordered by its end", {D::Undirected, D::Outgoing}, [](auto& q) {
    q.continuations[0].optional = true;
    q.continuations[0].end_predicates.push_back({ResidentNodeBinding::end(), kInt, execution::CompareOp::Eq, 1});
    q.orders.push_back({ResidentNodeBinding::end(), kInt, false, true});
  });
  for (const auto& [name, q] : cases) {
    const auto ran = device(q);
    ASSERT_TRUE(ran || ran.error().code() != ErrorCode::GpuAdmissionFailure) << name << ": " << ran.error().message();
    expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
  }
}

// Edge shapes: no rows at all, an unknown label, a page past the end, ties
// across every key, a budget the page fits exactly.
TEST_F(DeviceNodePipeline, EdgeShapesEqualTheHostReference) {
  std::vector<std::pair<std::string, ResidentNodePipelineRequest>> cases;
  const auto add = [&](std::string name, auto&& edit) {
    ResidentNodePipelineRequest q = base();
    edit(q);
    cases.emplace_back(std::move(name), std::move(q));
  };
  add("every node", [](auto&) {});
  add("unknown label", [](auto& q) { q.labels = {types::LabelId{9}}; });
  add("no layer", [](auto& q) { q.layers = types::LayerMask{0}; });
  add("absent predicate", [](auto& q) { q.predicates.push_back({ResidentNodeBinding::start(), kAbsent}); });
  add("page past the end", [](auto& q) { q.offset = 100000; });
  add("zero limit", [](auto& q) { q.limit = 0; });
  add("budget fits the page", [](auto& q) {
    q.limit = 10;
    q.max_output_rows = 10;
  });
  add("budget one short", [](auto& q) {
    q.limit = 10;
    q.max_output_rows = 9;
  });
  add("float keys descending, nulls first", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kFloat, true, true});
    q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
  });
  add("Boolean then integer keys, page", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kBool, false, false});
    q.orders.push_back({ResidentNodeBinding::start(), kInt, true, false});
    q.offset = 7;
    q.limit = 40;
  });
  add("ordered, skipped, zero limit", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kInt, false, false});
    q.offset = 5;
    q.limit = 0;
  });
  add("small page of one key", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kFloat, true, true});
    q.offset = 3;
    q.limit = 5;
  });
  add("page of one key past the top-k", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kInt, true, false});
    q.offset = 200;
    q.limit = 100;
  });
  add("string keys both ways over ties", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kText, true, true});
    q.orders.push_back({ResidentNodeBinding::start(), kText, false, false});
    q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
  });
  add("page of two keys, ties on the first cut by the second", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kInt, true, false});
    q.orders.push_back({ResidentNodeBinding::start(), kFloat, false, true});
    q.limit = 20;
  });
  add("page of two keys inside the first key's nulls", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kInt, false, true});
    q.orders.push_back({ResidentNodeBinding::start(), kText, true, false});
    q.offset = 5;
    q.limit = 10;
  });
  add("page of three keys past the first key's nulls", [](auto& q) {
    q.orders.push_back({ResidentNodeBinding::start(), kFloat, false, true});
    q.orders.push_back({ResidentNodeBinding::start(), kInt, true, true});
    q.orders.push_back({ResidentNodeBinding::start(), kBool, false, false});
    q.offset = 200;
    q.limit = 50;
  });
  add("absent key only", [](auto& q) { q.orders.push_back({ResidentNodeBinding::start(), kAbsent, true, true}); });
  add("null projections", [](auto& q) {
    q.property_null_projections.push_back({ResidentNodeBinding::start(), kInt, false});
    q.property_null_projections.push_back({ResidentNodeBinding::start(), kInt, true});
    q.property_null_projections.push_back({ResidentNodeBinding::start(), kAbsent, false});
    q.property_null_projections.push_back({ResidentNodeBinding::start(), std::nullopt, true});
  });
  add("projections over no rows", [](auto& q) {
    q.labels = {types::LabelId{9}};
    q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
    q.property_null_projections.push_back({ResidentNodeBinding::start(), std::nullopt, false});
  });
  for (const auto& [name, q] : cases) {
    const auto ran = device(q);
    ASSERT_TRUE(ran || ran.error().code() != ErrorCode::GpuAdmissionFailure) << name << ": " << ran.error().message();
    expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
  }
}

// Label tests in WHERE: one label, several, one no node carries, negated,
// under OR with a string test, of the start before and after a hop, of a
// hop's end and of a middle node, and of the start beside an OPTIONAL hop.
TEST_F(DeviceNodePipeline, LabelTestsEqualTheHostReference) {
  pair_ = std::make_unique<Pair>(pair_of(random_graph(600, 1500, 44)));
  using L = types::LabelId;
  using D = execution::ResidentDirection;
  const std::vector<std::vector<L>> label_sets = {{L{1}}, {L{2}}, {L{1}, L{3}}, {L{9}}};
  struct Shape {
    std::string name;
    std::vector<D> hops;
    ResidentNodeBinding binding;
    bool before_hop = false, optional = false;
  };
  const Shape shapes[] = {
      {"the start", {}, ResidentNodeBinding::start()},
      {"the start before a hop", {D::Outgoing}, ResidentNodeBinding::start(), true},
      {"the start after a hop", {D::Undirected}, ResidentNodeBinding::start()},
      {"a hop's end", {D::Incoming}, ResidentNodeBinding::end()},
      {"the middle of two hops", {D::Undirected, D::Outgoing}, ResidentNodeBinding::intermediate(0)},
      {"the start beside an OPTIONAL hop", {D::Outgoing}, ResidentNodeBinding::start(), false, true},
  };
  // The label test alone, negated, and mixed with string, number and
  // Boolean tests of properties some rows lack (the float holds NaN and
  // -0.0, property kAbsent no node has), where NULL OR FALSE drops a row
  // and NULL OR TRUE keeps it.
  const auto number = [](ResidentNodeBinding b, PropertyId p, execution::CompareOp op, double x) {
    return I{I::CompareNumber{b, p, op, std::bit_cast<std::uint64_t>(x)}};
  };
  const auto boolean = [](ResidentNodeBinding b, execution::CompareOp op, bool x) {
    return I{I::CompareBoolean{b, kBool, op, x}};
  };
  using C = execution::CompareOp;
  const auto program_of = [&](int form, const ResidentNodeBinding& b, const std::vector<L>& labels) {
    execution::ResidentPropertyFilterProgram program;
    auto& is = program.instructions;
    is.push_back({I::NodeLabels{b, labels}});
    switch (form) {
      case 1: is.push_back({I::Not{0}}); break;
      case 2:
        is.push_back({I::CompareString{b, kText, Op{Op::Kind::StartsWith, C::Eq}, "a"}});
        is.push_back({I::Or{0, 1}});
        break;
      case 3:  // p:L OR p.int = 6
        is.push_back(number(b, kInt, C::Eq, 6));
        is.push_back({I::Or{0, 1}});
        break;
      case 4:  // p:L AND NOT p.float > 0
        is.push_back(number(b, kFloat, C::Greater, 0));
        is.push_back({I::Not{1}});
        is.push_back({I::And{0, 2}});
        break;
      case 5:  // NOT (p:L OR p.bool = true)
        is.push_back(boolean(b, C::Eq, true));
        is.push_back({I::Or{0, 1}});
        is.push_back({I::Not{2}});
        break;
      case 6:  // (p.int < 0 OR NOT p:L) AND (p.bool <> false OR p.float = 1.5)
        is.push_back(number(b, kInt, C::Less, 0));
        is.push_back({I::Not{0}});
        is.push_back({I::Or{1, 2}});
        is.push_back(boolean(b, C::NotEq, false));
        is.push_back(number(b, kFloat, C::Eq, 1.5));
        is.push_back({I::Or{4, 5}});
        is.push_back({I::And{3, 6}});
        break;
      case 7:  // p.absent = 1 OR p:L
        is.push_back(number(b, kAbsent, C::Eq, 1));
        is.push_back({I::Or{1, 0}});
        break;
      case 8:  // p:L OR p.int >= 2.5 OR p.text = 1
        is.push_back(number(b, kInt, C::GreaterOrEqual, 2.5));
        is.push_back(number(b, kText, C::Eq, 1));
        is.push_back({I::Or{0, 1}});
        is.push_back({I::Or{3, 2}});
        break;
      default: break;
    }
    program.output = static_cast<std::uint16_t>(is.size() - 1);
    return program;
  };
  constexpr int kForms = 9;
  int answered = 0, kept_some = 0, dropped_some = 0;
  for (const Shape& shape : shapes)
    for (const auto& labels : label_sets)
      for (int form = 0; form < kForms; ++form) {
        ResidentNodePipelineRequest q = base();
        for (D d : shape.hops) {
          execution::ResidentExpansion hop;
          hop.direction = d;
          hop.optional = shape.optional;
          if (!q.expansion) q.expansion = hop;
          else q.continuations.push_back(hop);
        }
        q.property_filters.push_back(program_of(form, shape.binding, labels));
        q.start_property_filters = shape.before_hop ? 1 : 0;
        q.orders.push_back({ResidentNodeBinding::start(), kInt, true, false});
        q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
        const std::string name = fmt::format("{}, labels {}, form {}", shape.name, labels.size(), form);
        const auto ran = device(q);
        ASSERT_TRUE(ran) << name << ": " << ran.error().message();
        expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
        ResidentNodePipelineRequest all = q;
        all.property_filters.clear();
        const auto unfiltered = device(all);
        ASSERT_TRUE(unfiltered) << name;
        ++answered;
        kept_some += ran->start_rows.empty() ? 0 : 1;
        dropped_some += ran->start_rows.size() < unfiltered->start_rows.size() ? 1 : 0;
      }
  // An OPTIONAL hop's end is null where the start kept no candidate: its
  // number and Boolean tests are NULL there, beside a label test of the
  // start that is never null.
  const auto optional_end = ResidentNodeBinding::end();
  for (int form = 0; form < 3; ++form) {
    ResidentNodePipelineRequest q = base();
    execution::ResidentExpansion hop;
    hop.direction = D::Outgoing;
    hop.optional = true;
    hop.end_labels = {L{3}};
    q.expansion = hop;
    execution::ResidentPropertyFilterProgram program;
    auto& is = program.instructions;
    if (form == 0) {  // b.int = 6 OR b.bool = true
      is.push_back(number(optional_end, kInt, C::Eq, 6));
      is.push_back(boolean(optional_end, C::Eq, true));
      is.push_back({I::Or{0, 1}});
    } else if (form == 1) {  // NOT b.float > 0
      is.push_back(number(optional_end, kFloat, C::Greater, 0));
      is.push_back({I::Not{0}});
    } else {  // a:L1 OR b.int <= -3
      is.push_back({I::NodeLabels{ResidentNodeBinding::start(), {L{1}}}});
      is.push_back(number(optional_end, kInt, C::LessOrEqual, -3));
      is.push_back({I::Or{0, 1}});
    }
    program.output = static_cast<std::uint16_t>(is.size() - 1);
    q.property_filters.push_back(std::move(program));
    q.orders.push_back({ResidentNodeBinding::start(), kInt, true, false});
    q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
    const std::string name = fmt::format("an OPTIONAL hop's end, form {}", form);
    const auto ran = device(q);
    ASSERT_TRUE(ran) << name << ": " << ran.error().message();
    expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
    EXPECT_FALSE(ran->start_rows.empty()) << name;
  }

  // The tests both keep and drop rows in most shapes.
  EXPECT_EQ(answered, 24 * kForms);
  EXPECT_GT(kept_some, 40 * kForms / 3);
  EXPECT_GT(dropped_some, 50 * kForms / 3);
}

// Number, Boolean and computed tests (an integer past 2^53, a text, null,
// IN lists) of the column of mixed kinds (the integer 1 and texts), alone,
// negated and beside a label test, at the start, before and after a hop
// and at a hop's end, answer as the CPU reference does.
TEST_F(DeviceNodePipeline, MixedColumnTestsEqualTheHostReference) {
  pair_ = std::make_unique<Pair>(pair_of(random_graph(600, 1500, 45)));
  using C = execution::CompareOp;
  struct Shape {
    const char* name;
    bool hop;
    ResidentNodeBinding binding;
    std::uint16_t before_hop;
  };
  const Shape shapes[] = {{"the start", false, ResidentNodeBinding::start(), 0},
                          {"the start before a hop", true, ResidentNodeBinding::start(), 1},
                          {"the start after a hop", true, ResidentNodeBinding::start(), 0},
                          {"a hop's end", true, ResidentNodeBinding::end(), 0}};
  const double numbers[] = {1.0, 0.5, 2.0, -0.0, std::numeric_limits<double>::quiet_NaN()};
  // Computed tests: the column against an integer past 2^53, a text, null,
  // and IN lists of numbers, texts and null.
  using K = execution::ResidentFilterConstant::Kind;
  using S = execution::ResidentFilterStep;
  const auto computed = [](const ResidentNodeBinding& b, int op, std::size_t which) {
    S read;
    read.kind = S::Kind::Property, read.binding = b, read.property = kMixed;
    S last;
    last.kind = S::Kind::Compare, last.operation = C(op);
    const std::int64_t past = (std::int64_t{1} << 53) + 1;
    const execution::ResidentFilterConstant constants[] = {
        {K::Integer, false, past, 0, {}}, {K::String, false, 0, 0, "a"}, {K::String, false, 0, 0, ""}, {}};
    if (which < std::size(constants)) {
      S k;
      k.kind = S::Kind::Constant, k.constants = {constants[which]};
      return I{I::Compute{{read, k, last}}};
    }
    last.kind = S::Kind::In;
    last.constants = {{K::Integer, false, 1, 0, {}}, {K::String, false, 0, 0, kTexts[op % kTexts.size()]}};
    if (op % 2 == 1) last.constants.push_back({});
    return I{I::Compute{{read, last}}};
  };
  constexpr std::size_t kComputed = 5;
  int answered = 0, kept_some = 0;
  for (const Shape& shape : shapes)
    for (int op = 0; op < 6; ++op)
      for (std::size_t operand = 0; operand <= std::size(numbers) + kComputed; ++operand)
        for (int form = 0; form < 3; ++form) {
          ResidentNodePipelineRequest q = base();
          if (shape.hop) q.expansion = execution::ResidentExpansion{};
          execution::ResidentPropertyFilterProgram program;
          auto& is = program.instructions;
          // Then a Boolean operand, then the computed tests.
          if (operand < std::size(numbers))
            is.push_back(
                {I::CompareNumber{shape.binding, kMixed, C(op), std::bit_cast<std::uint64_t>(numbers[operand])}});
          else if (operand == std::size(numbers))
            is.push_back({I::CompareBoolean{shape.binding, kMixed, C(op), op % 2 == 0}});
          else is.push_back(computed(shape.binding, op, operand - std::size(numbers) - 1));
          if (form == 1) is.push_back({I::Not{0}});
          if (form == 2) {
            is.push_back({I::NodeLabels{ResidentNodeBinding::start(), {types::LabelId{1}}}});
            is.push_back({I::Or{0, 1}});
          }
          program.output = static_cast<std::uint16_t>(is.size() - 1);
          q.property_filters.push_back(std::move(program));
          q.start_property_filters = shape.before_hop;
          q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
          const std::string name = fmt::format("{}, op {}, operand {}, form {}", shape.name, op, operand, form);
          const auto ran = device(q);
          ASSERT_TRUE(ran) << name << ": " << ran.error().message();
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
          ++answered;
          if (!ran->start_rows.empty()) ++kept_some;
        }
  EXPECT_EQ(answered, 4 * 6 * (6 + static_cast<int>(kComputed)) * 3);
  EXPECT_GT(kept_some, answered / 2);
}

// Computed tests of arithmetic (unary minus, abs, + - * / % of integer
// and float properties and number constants, compared with an integer, a
// float or null, either side; a float column alone against an integer)
// answer as the CPU reference does at the
// start, before a hop and at a hop's end: the same rows, and where the
// host's arithmetic fails at some row (an overflow, a division or modulo
// by zero, the least integer negated) the same refusal, over rows that
// reach both ends of the integers across several tiles.
TEST_F(DeviceNodePipeline, ArithmeticTestsEqualTheHostReference) {
  constexpr PropertyId kDivisor{10};
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  std::mt19937 rng(53);
  std::vector<NodeSpec> ns;
  // Label 1 on rows whose arithmetic below never fails.
  const std::int64_t wide[] = {kLeast,
                               kLeast + 1,
                               kMost,
                               kMost - 1,
                               std::int64_t{1} << 62,
                               -(std::int64_t{1} << 62),
                               (std::int64_t{1} << 53) + 1};
  const std::int64_t divisors[] = {1, -1, 3, -7, 997, 0, kLeast};
  for (std::uint64_t r = 0; r < 5000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    const bool safe = r % 11 != 5;
    n.labels.push_back(safe ? 1 : 2);
    if (rng() % 6 != 0)
      n.properties.push_back(
          prop(5, i64(safe ? static_cast<std::int64_t>(rng() % 4001) - 2000 : wide[rng() % std::size(wide)])));
    if (rng() % 5 != 0) n.properties.push_back(prop(10, i64(divisors[rng() % (safe ? 5 : std::size(divisors))])));
    const double floats[] = {-0.0,
                             0.0,
                             1.5,
                             -2.25,
                             std::numeric_limits<double>::quiet_NaN(),
                             1e300,
                             std::numeric_limits<double>::infinity(),
                             9223372036854775808.0,
                             -9223372036854775808.0,
                             0.1,
                             997.0};
    if (rng() % 3 != 0) n.properties.push_back(prop(9, types::ScalarValue::float_(floats[rng() % std::size(floats)])));
    ns.push_back(std::move(n));
  }
  std::vector<EdgeSpec> es;
  for (std::uint64_t e = 0; e < 8000; ++e)
    es.push_back(EdgeSpec{20000 + e, static_cast<std::uint32_t>(rng() % ns.size()),
                          static_cast<std::uint32_t>(rng() % ns.size()), 1, 1});
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, es, 3)));

  using S = execution::ResidentFilterStep;
  using K = S::Kind;
  using Kc = execution::ResidentFilterConstant::Kind;
  // A property read; each test's reads are bound where it is run.
  const auto read = [](std::optional<PropertyId> p) {
    S s;
    s.kind = K::Property, s.property = p;
    return s;
  };
  const auto integer = [](std::int64_t v) {
    S s;
    s.kind = K::Constant, s.constants = {{Kc::Integer, false, v, 0, {}}};
    return s;
  };
  const auto real = [](double v) {
    S s;
    s.kind = K::Constant, s.constants = {{Kc::Float, false, 0, std::bit_cast<std::uint64_t>(v), {}}};
    return s;
  };
  const auto op = [](K k) {
    S s;
    s.kind = k;
    return s;
  };
  S null;
  null.kind = K::Constant, null.constants = {{}};
  // The value side of each test.
  struct Value {
    const char* name;
    std::vector<S> steps;
  };
  const std::vector<Value> values = {
      {"i % 997", {read(kInt), integer(997), op(K::Modulo)}},
      {"i % -3", {read(kInt), integer(-3), op(K::Modulo)}},
      {"i % -1", {read(kInt), integer(-1), op(K::Modulo)}},
      {"i % 0", {read(kInt), integer(0), op(K::Modulo)}},
      {"i / -7", {read(kInt), integer(-7), op(K::Divide)}},
      {"i / -1", {read(kInt), integer(-1), op(K::Divide)}},
      {"i + 3", {read(kInt), integer(3), op(K::Add)}},
      {"i - 3", {read(kInt), integer(3), op(K::Subtract)}},
      {"3 - i", {integer(3), read(kInt), op(K::Subtract)}},
      {"i * -2", {read(kInt), integer(-2), op(K::Multiply)}},
      {"i * i", {read(kInt), read(kInt), op(K::Multiply)}},
      {"-i", {read(kInt), op(K::Negate)}},
      {"abs(+i) % 4", {read(kInt), op(K::Positive), op(K::Abs), integer(4), op(K::Modulo)}},
      {"i % d", {read(kInt), read(kDivisor), op(K::Modulo)}},
      {"i / d", {read(kInt), read(kDivisor), op(K::Divide)}},
      {"(i - d) % 5", {read(kInt), read(kDivisor), op(K::Subtract), integer(5), op(K::Modulo)}},
      {"i + null", {read(kInt), null, op(K::Add)}},
      {"absent % 2", {read(kAbsent), integer(2), op(K::Modulo)}},
      {"unknown key + 1", {read(std::nullopt), integer(1), op(K::Add)}},
      {"i % 2.5", {read(kInt), real(2.5), op(K::Modulo)}},
      {"i / 0.0", {read(kInt), real(0.0), op(K::Divide)}},
      {"i * 1.5", {read(kInt), real(1.5), op(K::Multiply)}},
      {"f", {read(kFloat)}},
      {"f * 2", {read(kFloat), integer(2), op(K::Multiply)}},
      {"f % -0.75", {read(kFloat), real(-0.75), op(K::Modulo)}},
      {"i - f", {read(kInt), read(kFloat), op(K::Subtract)}},
      {"f / d", {read(kFloat), read(kDivisor), op(K::Divide)}},
      {"-abs(f) + 1", {read(kFloat), op(K::Abs), op(K::Negate), integer(1), op(K::Add)}},
      {"i", {read(kInt)}},
      {"i / 1", {read(kInt), integer(1), op(K::Divide)}},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const execution::ResidentFilterConstant operands[] = {
      {Kc::Integer, false, 0, 0, {}},
      {Kc::Integer, false, 1, 0, {}},
      {Kc::Integer, false, -2, 0, {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(2.5), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(-2.5), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(-3.0), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(nan), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(9223372036854775808.0), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(-9223372036854775808.0), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(-1e300), {}},
      {Kc::Float, false, 0, std::bit_cast<std::uint64_t>(9007199254740992.0), {}},
      {},
  };
  struct Shape {
    const char* name;
    bool hop;
    ResidentNodeBinding binding;
    std::uint16_t before_hop;
  };
  const Shape shapes[] = {{"the start", false, ResidentNodeBinding::start(), 0},
                          {"the start before a hop", true, ResidentNodeBinding::start(), 1},
                          {"a hop's end", true, ResidentNodeBinding::end(), 0}};
  int answered = 0, refused = 0, kept_some = 0;
  for (const Shape& shape : shapes)
    for (const Value& value : values)
      for (std::size_t k = 0; k < std::size(operands); ++k)
        for (int c = 0; c < 6; ++c)
          for (bool safe : {true, false}) {
            // The constant on the right, or (every other operator) on the left.
            const bool left = c % 2 == 1 && k % 2 == 1;
            std::vector<S> steps = value.steps;
            for (S& step : steps)
              if (step.kind == K::Property) step.binding = shape.binding;
            S constant;
            constant.kind = K::Constant, constant.constants = {operands[k]};
            if (left) steps.insert(steps.begin(), constant);
            else steps.push_back(constant);
            S compare = op(K::Compare);
            compare.operation = execution::CompareOp(c);
            steps.push_back(compare);
            execution::ResidentPropertyFilterProgram program;
            program.instructions.push_back({I::Compute{std::move(steps)}});
            // Beside a plain test in the same program.
            if (k % 3 == 0) {
              program.instructions.push_back({I::IsNull{shape.binding, kDivisor, true}});
              program.instructions.push_back({c % 2 == 0 ? I{I::And{0, 1}} : I{I::Or{0, 1}}});
            }
            program.output = static_cast<std::uint16_t>(program.instructions.size() - 1);
            ResidentNodePipelineRequest q = base();
            if (safe) q.labels = {types::LabelId{1}};
            if (shape.hop) q.expansion = execution::ResidentExpansion{};
            q.property_filters.push_back(std::move(program));
            q.start_property_filters = shape.before_hop;
            q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
            const std::string name = fmt::format("{}: {} {} operand {}{}{}", shape.name, value.name, c, k,
                                                 left ? " on the left" : "", safe ? ", safe rows" : "");
            const auto ran = device(q);
            // The device takes every one of these shapes; it leaves a row
            // only where the reference does.
            ASSERT_TRUE(ran || !execution::is_node_pipeline_shape_refusal(ran.error()))
                << name << ": " << ran.error().message();
            expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
            ++(ran ? answered : refused);
            if (ran && !ran->start_rows.empty()) ++kept_some;
          }
  // Over label 1's rows only the modulo by zero leaves rows to the host.
  EXPECT_GT(answered, static_cast<int>(std::size(shapes) * values.size() * std::size(operands) * 6) * 9 / 10);
  EXPECT_GT(refused, 0);
  EXPECT_GT(kept_some, answered / 3);
}

// A computed test the device does not carry (a power) is refused as a
// shape, before any work, and the host answers.
TEST_F(DeviceNodePipeline, TestsOfAPowerAreRefusedAsAShape) {
  using S = execution::ResidentFilterStep;
  using Kc = execution::ResidentFilterConstant::Kind;
  S read, k, mod, compare, zero;
  read.kind = S::Kind::Property, read.binding = ResidentNodeBinding::start(), read.property = kFloat;
  k.kind = S::Kind::Constant, k.constants = {{Kc::Integer, false, 2, 0, {}}};
  mod.kind = S::Kind::Power;
  zero.kind = S::Kind::Constant, zero.constants = {{Kc::Integer, false, 0, 0, {}}};
  compare.kind = S::Kind::Compare;
  execution::ResidentPropertyFilterProgram program;
  program.instructions.push_back({I::Compute{{read, k, mod, zero, compare}}});
  ResidentNodePipelineRequest q = base();
  q.property_filters.push_back(std::move(program));
  const auto ran = device(q);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(execution::is_node_pipeline_shape_refusal(ran.error())) << ran.error().message();
  EXPECT_TRUE(pair_->reference->execute_node_pipeline(q, cancel_));
}

// ORDER BY a column of several kinds sorts as the host orders values across
// kinds: texts by their bytes (prefixes, shared first eight bytes, a NUL,
// multi-byte characters, past 16 bytes), then Booleans, then numbers by
// exact value (2^53 + 1 beside 2^53 as a float, 1 equal to 1.0, -0.0 to
// 0.0, the i64 ends beside +-2^63 and the infinities, fractions of negative
// numbers, NaN last), ties in stream order; either direction, nulls either
// side, as the only key and before an integer key, with and without a
// page. A value of another kind (a list) refuses the key; a damaged
// payload is corrupt storage.
TEST_F(DeviceNodePipeline, MixedOrderKeysEqualTheHostReference) {
  using S = types::ScalarValue;
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<S> values = {
      S::integer(k53 + 1),
      S::float_(9007199254740992.0),
      S::integer(k53),
      S::float_(9007199254740994.0),
      S::integer(1),
      S::float_(1.0),
      S::float_(-0.0),
      S::integer(0),
      S::float_(0.0),
      S::float_(-0.5),
      S::float_(-1.5),
      S::float_(-1.25),
      S::integer(-1),
      S::integer(-2),
      S::float_(2.75),
      S::float_(1e-300),
      S::float_(-1e-300),
      S::integer(std::numeric_limits<std::int64_t>::max()),
      S::integer(std::numeric_limits<std::int64_t>::min()),
      S::float_(9223372036854775808.0),
      S::float_(-9223372036854775808.0),
      S::float_(-9223372036854777856.0),
      S::float_(1e300),
      S::float_(kInf),
      S::float_(-kInf),
      S::float_(std::numeric_limits<double>::quiet_NaN()),
      S::boolean(true),
      S::boolean(false),
      S::string(""),
      S::string("a"),
      S::string(std::string("a\0", 2)),
      S::string("abcdefgh"),
      S::string("abcdefghi"),
      S::string("abcdefgh\xc3\xa9"),
      S::string("abcdefgZ"),
      S::string("Z"),
      S::string("\xc3\xa9"),
      S::string("a long text past sixteen bytes, one"),
      S::string("a long text past sixteen bytes"),
  };
  constexpr PropertyId kOrdered{20}, kDated{21}, kSerial{22};
  std::vector<types::DocumentItem> one;
  one.emplace_back(S::integer(1));
  const S list = S::list(types::DocumentList::new_(std::move(one)).value());
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 3 * values.size(); ++r) {
    NodeSpec n{500 + r, {1}, {}};
    // Each value three times in scattered rows, and none at every seventh.
    if (r % 7 != 3) n.properties.push_back({kOrdered, values[(r * 11) % values.size()]});
    n.properties.push_back({kDated, r == 40 ? list : values[r % values.size()]});
    n.properties.push_back({kSerial, S::integer(static_cast<std::int64_t>(r % 4))});
    nodes.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
  ASSERT_TRUE(pair_->image->node_properties.mixed.contains(kOrdered));
  int compared = 0;
  for (const bool descending : {false, true})
    for (const bool nulls_first : {false, true})
      for (const bool second : {false, true})
        for (const std::uint64_t limit : {execution::kResidentNoLimit, std::uint64_t{5}, std::uint64_t{40}}) {
          ResidentNodePipelineRequest q = base();
          q.orders.push_back({ResidentNodeBinding::start(), kOrdered, descending, nulls_first});
          if (second) q.orders.push_back({ResidentNodeBinding::start(), kSerial, true, false});
          q.limit = limit;
          q.integer_projections.push_back({ResidentNodeBinding::start(), kSerial});
          const std::string name = fmt::format("descending {} nulls first {} second key {} limit {}", descending,
                                               nulls_first, second, limit);
          const auto ran = device(q);
          ASSERT_TRUE(ran) << name << ": " << ran.error().message();
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
          ++compared;
        }
  EXPECT_EQ(compared, 24);

  // A list among the rows the key reads sorts before the other kinds.
  ResidentNodePipelineRequest dated = base();
  dated.orders.push_back({ResidentNodeBinding::start(), kDated});
  const auto listed = device(dated);
  ASSERT_TRUE(listed) << listed.error().message();
  expect_same(listed, pair_->reference->execute_node_pipeline(dated, cancel_), "with the list");
  // Without that row the same key reads the image's own column.
  dated.predicates.push_back({ResidentNodeBinding::start(), kSerial, execution::CompareOp::NotEq, 0});
  const auto kept = device(dated);
  ASSERT_TRUE(kept) << kept.error().message();
  expect_same(kept, pair_->reference->execute_node_pipeline(dated, cancel_), "without the list");

  // A tag no kind has.
  const MixedColumn& m = pair_->image->node_properties.mixed.at(kOrdered);
  auto read = m.payload->storage_and_layout();
  auto* payload = static_cast<std::uint8_t*>(std::get<tensor::MetalStorage>(read.storage).buffer->contents()) +
                  read.layout.start_offset;
  auto spans = m.spans.storage_and_layout();
  const auto* span =
      static_cast<const std::uint32_t*>(std::get<tensor::MetalStorage>(spans.storage).buffer->contents()) +
      spans.layout.start_offset;
  const std::uint8_t before = payload[span[0]];
  payload[span[0]] = 0xEE;
  ResidentNodePipelineRequest q = base();
  q.orders.push_back({ResidentNodeBinding::start(), kOrdered});
  const auto damaged = device(q);
  payload[span[0]] = before;
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), ErrorCode::CorruptStorage) << damaged.error().message();
}

// Pages of 140,000 rows past the top-k's heaps (300 and 547 rows, the
// most the sampled bound takes) and within them: one integer key (nulls,
// few values, so ties cross every tile), a float key with NaN and -0.0,
// a date key (nulls), and two keys, in either direction with nulls on
// either side.
TEST_F(DeviceNodePipeline, LargePagesEqualTheHostReference) {
  using S = types::ScalarValue;
  constexpr PropertyId kKey{30}, kWeight{31}, kSerial{32}, kDay{33};
  constexpr std::uint64_t kRows = 140'000;
  std::mt19937 rng(85);
  const double floats[] = {-0.0, 0.0, 1.5, -2.25, std::numeric_limits<double>::quiet_NaN(), 1e300, -7.0};
  std::vector<NodeSpec> nodes;
  nodes.reserve(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    NodeSpec n{100 + r, {1}, {}};
    if (rng() % 50 != 0) n.properties.push_back({kKey, S::integer(static_cast<std::int64_t>(rng() % 2000) - 1000)});
    if (rng() % 9 != 0) n.properties.push_back({kWeight, S::float_(floats[rng() % 7] * (1 + rng() % 300))});
    n.properties.push_back({kSerial, S::integer(static_cast<std::int64_t>(r % 5))});
    if (rng() % 11 != 0) n.properties.push_back({kDay, S::date(static_cast<std::int64_t>(rng() % 700) - 350)});
    nodes.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
  for (const std::uint64_t limit : {std::uint64_t{10}, std::uint64_t{300}, std::uint64_t{547}})
    for (const int keys : {0, 1, 2, 3})
      for (const bool descending : {false, true})
        for (const bool nulls_first : {false, true}) {
          ResidentNodePipelineRequest q = base();
          q.labels = {types::LabelId{1}};
          q.orders.push_back({ResidentNodeBinding::start(),
                              keys == 1   ? kWeight
                              : keys == 3 ? kDay
                                          : kKey,
                              descending, nulls_first});
          if (keys == 2) q.orders.push_back({ResidentNodeBinding::start(), kSerial, !descending, false});
          q.limit = limit;
          q.integer_projections.push_back({ResidentNodeBinding::start(), kSerial});
          const std::string name =
              fmt::format("limit {} keys {} descending {} nulls first {}", limit, keys, descending, nulls_first);
          const auto ran = device(q);
          ASSERT_TRUE(ran) << name << ": " << ran.error().message();
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
        }
}

// Pages read through start tests over 100,000 rows (tens of page tiles):
// tests that keep about half the rows, one stretch of tiles only, the last
// tiles, a column with nulls or one only every third row holds, few rows
// (fewer than the page), none, none in the first tiles, each operator on
// rows most of which pass (the page scan tests them); one, two and three
// tests, one over a column no node has. Keys of one or two parts of every
// paged kind, over a label's run of rows, over rows that are not one, and
// over a label of 100 rows (fewer pass than the page); pages of 1 to 257
// rows, past a skip, and a page the row budget refuses.
TEST_F(DeviceNodePipeline, TestedPagesEqualTheHostReference) {
  using S = types::ScalarValue;
  constexpr PropertyId kSerial{50}, kFew{51}, kAge{52}, kBlock{53}, kSparse{54}, kWeight{55}, kName{56}, kOdd{57};
  constexpr std::uint64_t kRows = 100'000;
  std::mt19937 rng(851);
  std::vector<NodeSpec> nodes;
  nodes.reserve(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n{100 + r, {1}, {}};
    if (rng() % 3 == 0) n.labels.push_back(2);
    if (r % 1'000 == 0) n.labels.push_back(3);
    n.properties.push_back({kSerial, S::integer((i * 7919) % 1'000'003)});
    if (rng() % 20 != 0) n.properties.push_back({kFew, S::integer(static_cast<std::int64_t>(rng() % 6))});
    if (rng() % 11 != 0) n.properties.push_back({kAge, S::integer((i * 31) % 100)});
    n.properties.push_back({kBlock, S::integer(i / 3'000)});
    n.properties.push_back({kOdd, S::integer(i % 2)});
    if (r % 3 == 0) n.properties.push_back({kSparse, S::integer(static_cast<std::int64_t>(rng() % 40) - 20)});
    if (rng() % 9 != 0) n.properties.push_back({kWeight, S::float_(static_cast<double>(rng() % 500) * 0.5 - 100)});
    if (rng() % 8 != 0) n.properties.push_back({kName, S::string(kTexts[rng() % kTexts.size()])});
    nodes.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
  using C = execution::CompareOp;
  using L = types::LabelId;
  const auto start = ResidentNodeBinding::start();
  const std::vector<execution::ResidentI64Predicate> tests[] = {
      {{start, kAge, C::Less, 50}},
      {{start, kBlock, C::Eq, 17}},
      {{start, kBlock, C::GreaterOrEqual, 29}, {start, kAge, C::NotEq, 3}},
      {{start, kSparse, C::Greater, 10}, {start, kFew, C::LessOrEqual, 2}},
      {{start, kBlock, C::Eq, 17}, {start, kAge, C::Eq, 3}},
      {{start, kAge, C::Greater, 200}},
      {{start, kAge, C::Less, 50}, {start, kBlock, C::Less, 20}, {start, kSparse, C::GreaterOrEqual, 0}},
      {{start, kAbsent, C::Eq, 1}},
      {{start, kBlock, C::GreaterOrEqual, 5}},
      {{start, kSparse, C::GreaterOrEqual, -20}, {start, kBlock, C::NotEq, 17}},
      {{start, kOdd, C::Eq, 1}, {start, kAge, C::LessOrEqual, 61}},
      {{start, kAge, C::Greater, 30}}};
  const std::vector<execution::ResidentNodeOrder> orders[] = {
      {{start, kSerial, false, false}},
      {{start, kWeight, true, false}},
      {{start, kName, false, true}},
      {{start, kFew, true, true}, {start, kSerial, false, false}},
      {{start, kFew, false, false}, {start, kWeight, true, true}},
      {{start, kAbsent, false, false}, {start, kAge, true, false}}};
  const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 1}, {5, 95}, {0, 256}, {0, 257}};
  const std::vector<L> labels[] = {{L{1}}, {L{1}, L{2}}, {L{3}}};
  for (std::size_t t = 0; t < std::size(tests); ++t)
    for (std::size_t o = 0; o < std::size(orders); ++o)
      for (std::size_t l = 0; l < std::size(labels); ++l)
        for (const auto& [skip, take] : pages)
          for (const std::uint64_t budget : {kAll, std::uint64_t{90}}) {
            if (budget != kAll && take != 95) continue;
            ResidentNodePipelineRequest q = base();
            q.labels = labels[l];
            q.predicates = tests[t];
            q.orders = orders[o];
            q.offset = skip;
            q.limit = take;
            q.max_output_rows = budget;
            q.integer_projections = {{start, kSerial}};
            expect_same(device(q), pair_->reference->execute_node_pipeline(q, cancel_),
                        fmt::format("tests {} orders {} labels {} page {} {} budget {}", t, o, l, skip, take, budget));
          }
}

// Pages whose keys are smallest at a tile's evenly spaced rows and large
// elsewhere (every 32nd, 64th or 128th row of a label's run, or of a list
// of rows that is not one run): a scan that bounds its key by a strided
// sample of its tile would find fewer rows within the bound than its page
// and lose rows past it. Ascending (the spaced rows first) and descending
// (last), one and two keys, nulls, with and without a start test, pages
// of 10 to 200 rows.
TEST_F(DeviceNodePipeline, PagesOfSpacedLeastKeysEqualTheHostReference) {
  using S = types::ScalarValue;
  constexpr PropertyId kSpaced{60}, kShifted{61}, kSerial{62};
  constexpr std::uint64_t kRows = 262'144, kSkipped = 3;
  const std::uint64_t spacings[] = {32, 64, 128};
  std::mt19937 rng(8585);
  std::vector<NodeSpec> nodes;
  nodes.reserve(kRows);
  for (const std::uint64_t spacing : spacings) {
    nodes.clear();
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const auto i = static_cast<std::int64_t>(r);
      // Label 2 leaves out one row: its rows are listed, and its k-th row
      // is node row k + 1 past the one left out.
      NodeSpec n{100 + r, {1}, {}};
      if (r != kSkipped) n.labels.push_back(2);
      const std::uint64_t listed = r > kSkipped ? r - 1 : r;
      const auto large = S::integer(1'000'000 + static_cast<std::int64_t>(rng() % 100'000));
      if (rng() % 40 != 0)
        n.properties.push_back(
            {kSpaced, r % spacing == 0 ? S::integer(i / static_cast<std::int64_t>(spacing)) : large});
      if (rng() % 40 != 0)
        n.properties.push_back({kShifted, r != kSkipped && listed % spacing == 0
                                              ? S::integer(static_cast<std::int64_t>(listed / spacing))
                                              : large});
      n.properties.push_back({kSerial, S::integer((i * 7919) % 1'000'003)});
      nodes.push_back(std::move(n));
    }
    pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
    const auto start = ResidentNodeBinding::start();
    const std::pair<types::LabelId, PropertyId> reads[] = {{types::LabelId{1}, kSpaced}, {types::LabelId{2}, kShifted}};
    const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 10}, {0, 100}, {7, 193}};
    for (const auto& [label, key] : reads)
      for (const bool descending : {false, true})
        for (const bool two_keys : {false, true})
          for (const bool tested : {false, true})
            for (const auto& [skip, take] : pages) {
              ResidentNodePipelineRequest q = base();
              q.labels = {label};
              q.orders = {{start, key, descending, descending}};
              if (two_keys) q.orders.push_back({start, kSerial, true, false});
              if (tested) q.predicates = {{start, kSerial, execution::CompareOp::GreaterOrEqual, 0}};
              q.offset = skip;
              q.limit = take;
              q.integer_projections = {{start, kSerial}};
              const std::string name = fmt::format("spacing {} label {} descending {} two keys {} tested {} page {} {}",
                                                   spacing, label.value, descending, two_keys, tested, skip, take);
              const auto ran = device(q);
              ASSERT_TRUE(ran) << name << ": " << ran.error().message();
              expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
            }
  }
}

// Pages of two keys over 150,000 rows whose first key ties across every
// tile (few values, nulls), so that the second key orders most of a page:
// a second key of integers (nulls), floats (NaN, both zeros, nulls),
// texts (nulls) or dates, each of many ties itself (ties fall to the row's
// place), either direction with nulls on either side; a first key of
// distinct values (the second never decides) and a second key only every
// other row holds; pages of 1 to 1,000 rows, past a skip.
TEST_F(DeviceNodePipeline, PagesOfTwoKeysEqualTheHostReference) {
  using S = types::ScalarValue;
  constexpr PropertyId kFew{40}, kSerial{41}, kCount{42}, kWeight{43}, kName{44}, kDay{45}, kOdd{46};
  constexpr std::uint64_t kRows = 150'000;
  std::mt19937 rng(85);
  const double floats[] = {-0.0, 0.0, 1.5, -2.25, std::numeric_limits<double>::quiet_NaN(), 1e300};
  std::vector<NodeSpec> nodes;
  nodes.reserve(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n{100 + r, {1}, {}};
    if (rng() % 30 != 0) n.properties.push_back({kFew, S::integer(static_cast<std::int64_t>(rng() % 6))});
    n.properties.push_back({kSerial, S::integer((i * 7919) % 1'000'003)});
    if (rng() % 7 != 0) n.properties.push_back({kCount, S::integer(static_cast<std::int64_t>(rng() % 300))});
    if (rng() % 9 != 0) n.properties.push_back({kWeight, S::float_(floats[rng() % 6] * (1 + rng() % 40))});
    if (rng() % 8 != 0) n.properties.push_back({kName, S::string(kTexts[rng() % kTexts.size()])});
    n.properties.push_back({kDay, S::date(static_cast<std::int64_t>(rng() % 90) - 45)});
    if (r % 2 == 1) n.properties.push_back({kOdd, S::integer(static_cast<std::int64_t>(rng() % 50))});
    nodes.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
  const auto start = ResidentNodeBinding::start();
  const std::pair<PropertyId, PropertyId> keys[] = {{kFew, kCount}, {kFew, kWeight},   {kFew, kName},
                                                    {kFew, kDay},   {kSerial, kCount}, {kFew, kOdd}};
  const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 1}, {0, 100}, {13, 243}, {0, 256}, {0, 257}, {0, 1000}};
  for (const auto& [first, second] : keys)
    for (const bool descending : {false, true})
      for (const bool nulls_first : {false, true})
        for (const auto& [skip, take] : pages) {
          ResidentNodePipelineRequest q = base();
          q.labels = {types::LabelId{1}};
          q.orders = {{start, first, descending, nulls_first}, {start, second, !descending, !nulls_first}};
          q.offset = skip;
          q.limit = take;
          q.integer_projections = {{start, kSerial}};
          const std::string name = fmt::format("keys {} {} descending {} nulls first {} page {} {}", first.value,
                                               second.value, descending, nulls_first, skip, take);
          const auto ran = device(q);
          ASSERT_TRUE(ran) << name << ": " << ran.error().message();
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
        }
}

// Texts and bytes values past the first 256 bytes of a mixed key sort as
// the host's byte order: sharing 256, 300 and 1000 bytes, a prefix before
// its extensions, equal ones in stream order, NUL bytes and bytes past
// 0x7f after the window, beside numbers and short texts; either direction,
// nulls either side, before an integer key, with and without a page.
TEST_F(DeviceNodePipeline, LongMixedOrderKeysEqualTheHostReference) {
  using S = types::ScalarValue;
  const auto bytes = [](const std::string& b) {
    return S::bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  const std::string a(256, 'a'), b(300, 'b'), c(1000, 'c');
  const std::vector<S> values = {
      S::string(a + "x"),
      S::string(a),
      S::string(a + "a"),
      S::string(a.substr(1) + "b"),
      S::string(b + "z"),
      S::string(b + "y" + std::string(500, 'q')),
      S::string(b + "y"),
      S::string(b),
      S::string(c + "b"),
      S::string(c + "a"),
      S::string(c + "\xc3\xa9"),
      S::string(c + std::string(1, '\0')),
      S::string(c.substr(1)),
      S::string(c + "\xe2\x82\xac" + std::string(300, 'a')),
      bytes(c + "\xff"),
      bytes(c + std::string(1, '\0') + "a"),
      bytes(c),
      bytes(b + "\x80"),
      S::string("short"),
      S::integer(3),
      S::float_(2.5),
      S::boolean(true),
  };
  constexpr PropertyId kOrdered{20}, kSerial{22};
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 3 * values.size(); ++r) {
    NodeSpec n{500 + r, {1}, {}};
    if (r % 7 != 3) n.properties.push_back({kOrdered, values[(r * 5) % values.size()]});
    n.properties.push_back({kSerial, S::integer(static_cast<std::int64_t>(r % 4))});
    nodes.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
  ASSERT_GT(pair_->image->node_properties.mixed.at(kOrdered).max_order_bytes, 1000u);
  int compared = 0;
  for (const bool descending : {false, true})
    for (const bool nulls_first : {false, true})
      for (const bool second : {false, true})
        for (const std::uint64_t limit : {execution::kResidentNoLimit, std::uint64_t{5}, std::uint64_t{40}}) {
          ResidentNodePipelineRequest q = base();
          if (second) q.orders.push_back({ResidentNodeBinding::start(), kSerial, false, false});
          q.orders.push_back({ResidentNodeBinding::start(), kOrdered, descending, nulls_first});
          q.limit = limit;
          q.integer_projections.push_back({ResidentNodeBinding::start(), kSerial});
          const std::string name = fmt::format("descending {} nulls first {} after a key {} limit {}", descending,
                                               nulls_first, second, limit);
          const auto ran = device(q);
          ASSERT_TRUE(ran) << name << ": " << ran.error().message();
          expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
          ++compared;
        }
  EXPECT_EQ(compared, 24);
}

// A list column sorts as the host orders lists: element by element, a
// list before its extensions, lists of different kinds side by side by the
// order across kinds, 1 tied with 1.0 and -0.0 with 0 (stream order kept),
// NaN after every number, integers and floats past 2^53 and 2^63 by exact
// value, texts by their bytes past the first 256 key bytes, NUL bytes in
// texts; either direction, nulls either side, after another key, with and
// without a page, on a hop's end. The same lists beside values of other
// kinds (a mixed column) sort before them, as the host orders kinds. A
// damaged document is damage; a map beside lists is the host's.
TEST_F(DeviceNodePipeline, ListOrderKeysEqualTheHostReference) {
  using S = types::ScalarValue;
  const auto list = [](std::vector<S> values) {
    std::vector<types::DocumentItem> out;
    for (S& v : values) out.emplace_back(std::move(v));
    return S::list(types::DocumentList::new_(std::move(out)).value());
  };
  const auto bytes = [](std::string_view b) {
    return S::bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  const auto zoned = [](std::int64_t seconds, std::uint32_t nanos, std::string_view zone) {
    return S::zoned_date_time({seconds, nanos, types::SharedText::copy_of(zone)});
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::string c(300, 'c');
  const std::vector<S> values = {
      list({}),
      list({S::integer(1)}),
      list({S::integer(1), S::integer(2)}),
      list({S::float_(1.0), S::float_(2.0)}),
      list({S::float_(1.0), S::float_(2.5)}),
      list({S::integer(1), S::integer(kMax)}),
      list({S::integer(9007199254740993)}),
      list({S::float_(9007199254740992.0)}),
      list({S::string("a")}),
      list({S::string("a"), S::string("b")}),
      list({S::string("b")}),
      list({S::string(""), S::string("a")}),
      list({S::boolean(true)}),
      list({S::boolean(false), S::boolean(true)}),
      list({S::float_(-0.0)}),
      list({S::integer(0)}),
      list({S::float_(nan)}),
      list({S::float_(nan), S::float_(1.0)}),
      list({S::integer(kMax)}),
      list({S::float_(9223372036854775808.0)}),
      list({S::integer(kMin)}),
      list({S::float_(-9223372036854775808.0)}),
      list({S::float_(-1e19)}),
      list({S::float_(1e300)}),
      list({S::float_(inf)}),
      list({S::float_(-inf)}),
      list({S::float_(-1.5), S::float_(0.25)}),
      list({S::integer(-2), S::integer(-1)}),
      list({S::date(19000)}),
      list({S::date(19000), S::date(-5)}),
      list({S::local_time(5)}),
      list({zoned(1000, 5, "Europe/Paris")}),
      list({zoned(1000, 5, "UTC")}),
      list({zoned(1000, 4, "UTC")}),
      list({S::local_date_time({1000, 5})}),
      list({S::zoned_time({36000000000000, 3600})}),
      list({S::zoned_time({32400000000000, 0})}),
      list({S::duration({1, 0, 0, 0})}),
      list({S::duration({0, 0, 2629746, 0})}),
      list({S::duration({0, 0, -1, 0})}),
      list({bytes("a")}),
      list({bytes(std::string_view("a\0", 2))}),
      list({S::string(std::string("a\0", 2))}),
      list({S::string("a\x01")}),
      list({S::string(c + "b"), S::string("x")}),
      list({S::string(c + "a"), S::string("y")}),
      list({S::string(c), S::string("z")}),
      list({S::string(c + "a"), S::string("x")}),
  };
  const std::vector<S> others = {
      S::integer(3),    S::float_(nan), S::string("a"),        S::string(c + "a"),        bytes("a"),
      S::boolean(true), S::date(19000), zoned(1000, 5, "UTC"), S::duration({1, 0, 0, 0}),
  };
  constexpr PropertyId kLists{20}, kBeside{21}, kSerial{22};
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  const std::uint64_t rows = 3 * values.size();
  for (std::uint64_t r = 0; r < rows; ++r) {
    NodeSpec n{500 + r, {1}, {}};
    // Each value three times in scattered rows, and none at every seventh.
    if (r % 7 != 3) n.properties.push_back({kLists, values[(r * 5) % values.size()]});
    if (r % 7 != 5)
      n.properties.push_back({kBeside, r % 3 == 1 ? others[r % others.size()] : values[(r * 11) % values.size()]});
    n.properties.push_back({kSerial, S::integer(static_cast<std::int64_t>(r % 4))});
    nodes.push_back(std::move(n));
    edges.push_back({9000 + r, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>((r * 7 + 3) % rows)});
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, edges)));
  ASSERT_TRUE(pair_->image->node_properties.lists.contains(kLists));
  ASSERT_TRUE(pair_->image->node_properties.mixed.contains(kBeside));
  int compared = 0;
  for (const PropertyId property : {kLists, kBeside})
    for (const bool descending : {false, true})
      for (const bool nulls_first : {false, true})
        for (const bool second : {false, true})
          for (const bool hop : {false, true})
            for (const std::uint64_t limit : {execution::kResidentNoLimit, std::uint64_t{5}, std::uint64_t{40}}) {
              ResidentNodePipelineRequest q = base();
              if (hop) q.expansion = execution::ResidentExpansion{};
              if (second) q.orders.push_back({ResidentNodeBinding::start(), kSerial, false, false});
              q.orders.push_back(
                  {hop ? ResidentNodeBinding::end() : ResidentNodeBinding::start(), property, descending, nulls_first});
              q.limit = limit;
              q.integer_projections.push_back({ResidentNodeBinding::start(), kSerial});
              const std::string name =
                  fmt::format("property {} descending {} nulls first {} after a key {} hop {} limit {}", property.value,
                              descending, nulls_first, second, hop, limit);
              const auto ran = device(q);
              ASSERT_TRUE(ran) << name << ": " << ran.error().message();
              expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
              ++compared;
            }
  EXPECT_EQ(compared, 96);

  // An element tag no kind has in row 1's list. The storage read guards
  // hold the image's column locks: they go before the image below does.
  {
    const DocumentColumn& lists = pair_->image->node_properties.lists.at(kLists);
    auto read = lists.payload->storage_and_layout();
    auto* payload = static_cast<std::uint8_t*>(std::get<tensor::MetalStorage>(read.storage).buffer->contents()) +
                    read.layout.start_offset;
    auto spans = lists.spans.storage_and_layout();
    const auto* span =
        static_cast<const std::uint32_t*>(std::get<tensor::MetalStorage>(spans.storage).buffer->contents()) +
        spans.layout.start_offset;
    ASSERT_GT(span[3], span[2] + 10);
    std::uint8_t& tag = payload[span[2] + 10];
    const std::uint8_t before = tag;
    tag = 0xEE;
    ResidentNodePipelineRequest q = base();
    q.orders.push_back({ResidentNodeBinding::start(), kLists});
    const auto damaged = device(q);
    tag = before;
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code(), ErrorCode::CorruptStorage) << damaged.error().message();
  }

  // A map beside lists.
  types::DocumentItemMap entries;
  entries.insert("k", types::DocumentItem(S::integer(1)));
  std::vector<NodeSpec> few;
  for (std::uint64_t r = 0; r < 4; ++r)
    few.push_back({500 + r,
                   {1},
                   {{kBeside, r == 2 ? S::map(types::DocumentMap::new_(std::move(entries)).value())
                                     : list({S::integer(static_cast<std::int64_t>(r))})}}});
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(few, {})));
  ResidentNodePipelineRequest mapped = base();
  mapped.orders.push_back({ResidentNodeBinding::start(), kBeside});
  const auto refused = device(mapped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
}

// The temporal kinds and bytes values in a column of several kinds sort as
// the host orders them: zoned datetimes (by instant, then the zone name's
// bytes: shared prefixes past eight bytes, an offset zone), local
// datetimes, dates, zoned times (by instant, saturated, then offset), local
// times, durations (by their length in nanoseconds, past 64 bits, low
// words either side of 2^63, a month equal to 2629746 seconds), texts, bytes values (a prefix first), Booleans
// and numbers; ties in stream order. Pages of one key find their bound part
// by part, many rows tying on the early parts. Columns of one temporal kind
// sort the same way: dates and local times as the integers they hold, local
// and zoned datetimes, zoned times and durations by their parts (a zone
// name by its dictionary rank).
TEST_F(DeviceNodePipeline, TemporalAndBytesOrderKeysEqualTheHostReference) {
  using S = types::ScalarValue;
  const auto zoned = [](std::int64_t seconds, std::uint32_t nanos, std::string_view zone) {
    return S::zoned_date_time({seconds, nanos, types::SharedText::copy_of(zone)});
  };
  const auto bytes = [](std::string_view b) {
    return S::bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<S> values = {
      zoned(1000, 5, "Europe/Paris"),
      zoned(1000, 5, "America/Argentina/Cordoba"),
      zoned(1000, 5, "America/Argentina/Buenos_Aires"),
      zoned(1000, 5, "+01:00"),
      zoned(1000, 4, "UTC"),
      zoned(-1000, 999999999, "UTC"),
      zoned(kMax, 0, "Z"),
      S::local_date_time({1000, 5}),
      S::local_date_time({1000, 4}),
      S::local_date_time({-5, 999999999}),
      S::local_date_time({kMin, 0}),
      S::date(19000),
      S::date(-719162),
      S::date(0),
      S::zoned_time({36000000000000, 3600}),
      S::zoned_time({32400000000000, 0}),
      S::zoned_time({32400000000000, -3600}),
      S::zoned_time({0, 64800}),
      S::zoned_time({kMax, -64800}),
      S::zoned_time({kMin, 64800}),
      S::local_time(0),
      S::local_time(86399999999999),
      S::local_time(1),
      S::duration({1, 0, 0, 0}),
      S::duration({0, 0, 2629746, 0}),
      S::duration({0, 30, 0, 0}),
      S::duration({0, 0, 0, -1}),
      S::duration({-1, 0, 0, 0}),
      S::duration({kMax, kMax, kMax, 999999999}),
      S::duration({kMin, kMin, kMin, -999999999}),
      S::duration({kMax, 0, 0, 0}),
      S::duration({0, 1, -86400, 1}),
      // Lengths whose low words lie either side of 2^63.
      S::duration({0, 0, 9300000000, 0}),
      S::duration({0, 0, -9300000000, 0}),
      S::duration({0, 0, -1, 0}),
      S::string("b"),
      S::string("abcdefgh"),
      bytes(""),
      bytes("abcdefgh"),
      bytes(std::string_view("abcdefgh\0", 9)),
      bytes("\xff"),
      S::boolean(false),
      S::integer(3),
      S::float_(2.5),
      S::float_(std::numeric_limits<double>::quiet_NaN()),
  };
  constexpr PropertyId kOrdered{20}, kTied{21}, kSerial{22}, kDays{23}, kClock{24}, kLocal{25}, kZoned{26}, kTimes{27},
      kLengths{28};
  // Columns of one kind each, ties on the instant or the length among them.
  const char* zones[] = {"Europe/Paris", "America/Argentina/Cordoba", "America/Argentina/Buenos_Aires", "+01:00",
                         "UTC"};
  const types::Duration lengths[] = {{1, 0, 0, 0},          {0, 0, 2629746, 0}, {0, 30, 0, 0},
                                     {0, 0, 9300000000, 0}, {0, 0, -1, 0},      {0, 0, -9300000000, 0},
                                     {kMax, kMax, kMax, 0}, {kMin, 0, 0, -1},   {0, 1, -86400, 1}};
  const types::ZonedTime times[] = {{36000000000000, 3600}, {32400000000000, 0}, {32400000000000, -3600},
                                    {kMax, -64800},         {kMin, 64800},       {0, 64800}};
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 4 * values.size(); ++r) {
    NodeSpec n{500 + r, {1}, {}};
    if (r % 7 != 3) n.properties.push_back({kOrdered, values[(r * 11) % values.size()]});
    // Most rows tie on the class and the early parts.
    const std::int64_t k = static_cast<std::int64_t>(r);
    n.properties.push_back({kTied, r % 5 == 0 ? S::integer(k)
                                              : zoned(1000, static_cast<std::uint32_t>(r % 3),
                                                      r % 2 == 0 ? "Europe/Berlin" : "Europe/Bern")});
    n.properties.push_back({kSerial, S::integer(k % 4)});
    if (r % 9 != 4) n.properties.push_back({kDays, S::date((k * 37) % 101 - 50)});
    if (r % 8 != 5) n.properties.push_back({kClock, S::local_time((k * 53) % 97)});
    if (r % 6 != 1)
      n.properties.push_back({kLocal, S::local_date_time({(k * 7) % 5 - 2, static_cast<std::uint32_t>(k % 3)})});
    if (r % 7 != 1)
      n.properties.push_back({kZoned, zoned(1000 + (k % 3 == 0 ? k % 2 : 0), static_cast<std::uint32_t>(k % 2),
                                            zones[r % std::size(zones)])});
    if (r % 5 != 1) n.properties.push_back({kTimes, S::zoned_time(times[r % std::size(times)])});
    if (r % 4 != 1) n.properties.push_back({kLengths, S::duration(lengths[(r * 5) % std::size(lengths)])});
    nodes.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(nodes, {})));
  ASSERT_TRUE(pair_->image->node_properties.mixed.contains(kOrdered));
  ASSERT_TRUE(pair_->image->node_properties.mixed.contains(kTied));
  ASSERT_TRUE(pair_->image->node_properties.dates.contains(kDays));
  ASSERT_TRUE(pair_->image->node_properties.local_times.contains(kClock));
  ASSERT_TRUE(pair_->image->node_properties.local_date_times.contains(kLocal));
  ASSERT_TRUE(pair_->image->node_properties.zoned_date_times.contains(kZoned));
  ASSERT_TRUE(pair_->image->node_properties.zoned_times.contains(kTimes));
  ASSERT_TRUE(pair_->image->node_properties.durations.contains(kLengths));
  int compared = 0;
  for (const PropertyId key : {kOrdered, kTied, kDays, kClock, kLocal, kZoned, kTimes, kLengths})
    for (const bool descending : {false, true})
      for (const bool nulls_first : {false, true})
        for (const bool second : {false, true})
          for (const std::uint64_t limit :
               {execution::kResidentNoLimit, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{60}}) {
            ResidentNodePipelineRequest q = base();
            q.orders.push_back({ResidentNodeBinding::start(), key, descending, nulls_first});
            if (second) q.orders.push_back({ResidentNodeBinding::start(), kSerial, true, false});
            q.limit = limit;
            q.integer_projections.push_back({ResidentNodeBinding::start(), kSerial});
            const std::string name = fmt::format("key {} descending {} nulls first {} second key {} limit {}",
                                                 key.value, descending, nulls_first, second, limit);
            const auto ran = device(q);
            ASSERT_TRUE(ran) << name << ": " << ran.error().message();
            expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), name);
            ++compared;
          }
  EXPECT_EQ(compared, 8 * 32);
}

// Shapes the device does not carry are refused before any device work, so
// that the host answers them.
TEST_F(DeviceNodePipeline, RefusesWhatItDoesNotCarry) {
  std::vector<std::pair<std::string, ResidentNodePipelineRequest>> cases;
  const auto add = [&](std::string name, auto&& edit) {
    ResidentNodePipelineRequest q = base();
    edit(q);
    cases.emplace_back(std::move(name), std::move(q));
  };
  add("a correlated join", [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    q.correlated_optional = execution::ResidentCorrelatedOptionalExpansion{};
  });
  add("a relationship property map", [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    q.expansion->relationship_predicates.push_back({});
  });
  add("an OPTIONAL first of two hops", [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    q.expansion->optional = true;
    q.continuations.push_back(execution::ResidentExpansion{});
  });
  add("a binding past the path's end", [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    q.continuations.push_back(execution::ResidentExpansion{});
    q.predicates.push_back({ResidentNodeBinding::intermediate(2), kInt});
  });
  add("a hop filter of the end before the hop", [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    execution::ResidentPropertyFilterProgram program;
    program.instructions.push_back({I::IsNull{ResidentNodeBinding::end(), kInt, false}});
    q.property_filters.push_back(std::move(program));
    q.start_property_filters = 1;
  });
  add("a label test of an OPTIONAL hop's end", [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    q.expansion->optional = true;
    execution::ResidentPropertyFilterProgram program;
    program.instructions.push_back({I::NodeLabels{ResidentNodeBinding::end(), {types::LabelId{1}}}});
    q.property_filters.push_back(std::move(program));
  });
  add("an OPTIONAL start", [](auto& q) { q.initial_optional = true; });
  add("a predicate on a mixed column", [](auto& q) { q.predicates.push_back({ResidentNodeBinding::start(), kMixed}); });
  add("a predicate on a string column", [](auto& q) { q.predicates.push_back({ResidentNodeBinding::start(), kText}); });
  add("a projection of a float column", [](auto& q) {
    q.integer_projections.push_back({ResidentNodeBinding::start(), kFloat});
  });
  add("a projection of the end node", [](auto& q) {
    q.integer_projections.push_back({ResidentNodeBinding::end(), kInt});
  });
  const auto matrix = [](auto& q) {
    q.expansion = execution::ResidentExpansion{};
    execution::ResidentValueMatrixProgram program;
    program.values = {execution::ResidentValueMatrixValue::of_integer(1),
                      execution::ResidentValueMatrixValue::of_integer(2)};
    program.comparison = execution::CompareOp::Less;
    q.value_matrix = std::move(program);
  };
  add("a value matrix with an order", [&](auto& q) {
    matrix(q);
    q.orders.push_back({ResidentNodeBinding::start(), kInt});
  });
  add("a value matrix with a page", [&](auto& q) {
    matrix(q);
    q.limit = 5;
  });
  add("a value matrix with a projection", [&](auto& q) {
    matrix(q);
    q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
  });
  for (const auto& [name, q] : cases) {
    const auto ran = device(q);
    ASSERT_FALSE(ran) << name;
    EXPECT_EQ(ran.error().code(), ErrorCode::GpuAdmissionFailure) << name << ": " << ran.error().message();
  }
}

// A value matrix pairs every matched row with the qualifying pairs of its
// values, in row order then pair order, as the CPU reference does: over hops
// out, in and both ways, a matrix of literals with entities, one whose pairs
// all fail, and zero matched rows.
TEST_F(DeviceNodePipeline, ValueMatricesEqualTheHostReference) {
  using V = execution::ResidentValueMatrixValue;
  using D = execution::ResidentDirection;
  struct Case {
    std::string name;
    std::vector<V> values;
    execution::CompareOp op;
    std::vector<types::LabelId> labels;
  };
  const std::vector<Case> cases = {
      {"integers and entities",
       {V::of_kind(V::Kind::Node), V::of_integer(1), V::of_integer(3), V::of_float(2.5)},
       execution::CompareOp::Less,
       {}},
      {"texts by bytes",
       {V::of_string("b"), V::of_string("a"), V::of_string("ab"), V::of_string("Z")},
       execution::CompareOp::GreaterOrEqual,
       {types::LabelId{1}}},
      {"lists, nulls and a NaN",
       {V::of_list({V::of_integer(1), V::of_integer(2)}), V::of_list({V::of_integer(1)}),
        V::of_list({V{}, V::of_integer(1)}), V{}, V::of_float(std::nan("")), V::of_integer(1)},
       execution::CompareOp::LessOrEqual,
       {}},
      {"no pair holds",
       {V::of_kind(V::Kind::Relationship), V::of_kind(V::Kind::Path), V::of_kind(V::Kind::Map)},
       execution::CompareOp::Less,
       {}},
      {"no matched row", {V::of_integer(1), V::of_integer(2)}, execution::CompareOp::Less, {types::LabelId{9}}},
  };
  for (const Case& c : cases) {
    for (const D direction : {D::Outgoing, D::Incoming, D::Undirected}) {
      ResidentNodePipelineRequest q = base();
      q.labels = c.labels;
      q.expansion = execution::ResidentExpansion{};
      q.expansion->direction = direction;
      execution::ResidentValueMatrixProgram program;
      program.values = c.values;
      program.comparison = c.op;
      program.exclude_same_index = true;
      q.value_matrix = std::move(program);
      const auto ran = device(q);
      ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
      expect_same(ran, pair_->reference->execute_node_pipeline(q, cancel_), c.name);
      if (c.name == "integers and entities") {
        EXPECT_FALSE(ran->value_matrix_left.empty()) << c.name;
      }
    }
  }
}

TEST_F(DeviceNodePipeline, ValueMatricesWithARowBudget) {
  using V = execution::ResidentValueMatrixValue;
  ResidentNodePipelineRequest q = base();
  q.expansion = execution::ResidentExpansion{};
  execution::ResidentValueMatrixProgram program;
  program.values = {V::of_integer(1), V::of_integer(2), V::of_integer(3)};
  program.comparison = execution::CompareOp::Less;
  program.exclude_same_index = true;
  q.value_matrix = std::move(program);
  const auto all = device(q);
  ASSERT_TRUE(all) << all.error().message();
  const std::uint64_t rows = all->start_rows.size();
  ASSERT_GT(rows, 3u);
  // The budget bounds the paired rows, not the matched ones.
  for (const std::uint64_t budget : {rows, rows - 1, rows / 3, 3 * rows, 3 * rows - 1}) {
    q.max_output_rows = budget;
    expect_same(device(q), pair_->reference->execute_node_pipeline(q, cancel_), fmt::format("budget {}", budget));
  }
}

TEST_F(DeviceNodePipeline, GroupsEqualTheHostReference) {
  const ResidentGroupAggregate aggregates[] = {ResidentGroupAggregate::CountRows,
                                               ResidentGroupAggregate::CountValues,
                                               ResidentGroupAggregate::Sum,
                                               ResidentGroupAggregate::Average,
                                               ResidentGroupAggregate::Minimum,
                                               ResidentGroupAggregate::Maximum,
                                               ResidentGroupAggregate::PopulationVariance,
                                               ResidentGroupAggregate::SampleVariance};
  int compared = 0;
  for (int round = 0; round < 120; ++round) {
    ResidentNodeGroupPipelineRequest r;
    r.pipeline = random_request();
    r.pipeline.integer_projections.clear();
    r.pipeline.property_null_projections.clear();
    r.pipeline.max_output_rows = kAll;
    r.aggregate = aggregates[rng_() % std::size(aggregates)];
    if (rng_() % 3 != 0) r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
    if (r.aggregate != ResidentGroupAggregate::CountRows || rng_() % 2 == 0)
      r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), rng_() % 5 == 0 ? kAbsent : kInt};
    r.square_root = rng_() % 2 == 0;
    r.max_output_rows = rng_() % 8 == 0 ? rng_() % 10 : kAll;
    const auto ran = compared_groups(r, fmt::format("round {}", round));
    ++compared;
  }
  EXPECT_EQ(compared, 120);
  ResidentNodeGroupPipelineRequest mixed;
  mixed.pipeline = base();
  mixed.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kMixed};
  mixed.string_key = true;
  mixed.max_output_rows = kAll;
  // A float fold over a property that is not a float column.
  ResidentNodeGroupPipelineRequest floats = mixed;
  floats.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
  floats.string_key = false;
  floats.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kMixed};
  floats.float_value = true;
  floats.aggregate = ResidentGroupAggregate::Sum;
  for (const auto* r : {&mixed, &floats}) {
    const auto refused = device_groups(*r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
  }
}

// Keys of few values group by their place in the keys' range, others by
// sorting: keys at and just past the range's bound, one key, keys at both
// ends of the integers, keys only the last rows hold, nulls, texts, no key;
// values whose sums overflow or pass the doubles' exact integers, none at
// all; distinct counts of values of a narrow and a wide range; rows over
// several tiles, a label no node has. Every answer (groups, their order, values and errors)
// is the host reference's.
TEST_F(DeviceNodePipeline, GroupsByFewAndManyKeysEqualTheHostReference) {
  constexpr PropertyId kFew{10}, kWide{11}, kOne{12}, kEnds{13}, kSpanLast{14}, kSpanPast{15}, kRising{16};
  constexpr PropertyId kSmall{20}, kHuge{21}, kPast53{22};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 20'000; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 5 != 0) n.labels.push_back(1);
    if (r % 11 != 0) n.properties.push_back(prop(10, i64(i % 7 - 3)));
    n.properties.push_back(prop(11, i64(i * 7919)));
    n.properties.push_back(prop(12, i64(42)));
    n.properties.push_back(prop(13, i64(r % 3 == 0 ? -kMax - 1 : r % 3 == 1 ? kMax : 0)));
    n.properties.push_back(prop(14, i64(i % 4096 - 100)));
    n.properties.push_back(prop(15, i64(i % 4097)));
    n.properties.push_back(prop(16, i64(i / 1000)));  // keys the last rows bring
    if (r % 13 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[r % kTexts.size()])));
    if (r % 3 != 0) n.properties.push_back(prop(20, i64(i % 1000 - 500)));
    n.properties.push_back(prop(21, i64(r % 2 == 0 ? kMax / 3 : 5)));
    n.properties.push_back(prop(22, i64((std::int64_t{1} << 52) + i)));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  const struct {
    std::optional<PropertyId> key;
    bool text;
  } keys[] = {{kFew, false},      {kWide, false},   {kOne, false}, {kEnds, false},   {kSpanLast, false},
              {kSpanPast, false}, {kRising, false}, {kText, true}, {kAbsent, false}, {std::nullopt, false}};
  const PropertyId values[] = {kSmall, kHuge, kPast53, kFew, kAbsent};
  // The last: a distinct count (of values of a narrow or a wide range).
  const ResidentGroupAggregate aggregates[] = {ResidentGroupAggregate::CountRows,  ResidentGroupAggregate::CountValues,
                                               ResidentGroupAggregate::Sum,        ResidentGroupAggregate::Average,
                                               ResidentGroupAggregate::Minimum,    ResidentGroupAggregate::Maximum,
                                               ResidentGroupAggregate::CountValues};
  using L = types::LabelId;
  const std::vector<L> labels[] = {{}, {L{1}}, {L{9}}};
  int failed = 0, grouped = 0;
  for (const auto& k : keys) {
    for (const PropertyId v : values) {
      for (std::size_t ai = 0; ai < std::size(aggregates); ++ai) {
        const ResidentGroupAggregate a = aggregates[ai];
        for (const auto& l : labels) {
          if (!l.empty() && (v != kSmall || a == ResidentGroupAggregate::CountRows)) continue;
          ResidentNodeGroupPipelineRequest r;
          r.pipeline = base();
          r.pipeline.labels = l;
          r.aggregate = a;
          r.max_output_rows = kAll;
          if (k.key) r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), *k.key};
          r.string_key = k.text;
          r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), v};
          r.distinct_values = ai + 1 == std::size(aggregates);
          const std::string what =
              fmt::format("key {} value {} aggregate {} distinct {} labels {}", k.key ? k.key->value : 0, v.value,
                          static_cast<int>(a), r.distinct_values, l.size());
          const auto ran = compared_groups(r, what);
          failed += ran ? 0 : 1;
          grouped += ran && ran->size() > 1 ? 1 : 0;
        }
      }
    }
  }
  // Sums that overflow fail, as the reference's do; most others group.
  EXPECT_GT(failed, 0);
  EXPECT_GT(grouped, 150);
}

// A text key of few values among many texts of one dictionary, so its ids
// spread far past the dense bound: texts first seen every 500 rows between
// unique ones, named so that their lexical order runs against their ids,
// the dictionary's first and last ids among them (both present, the first
// filtered out, both filtered out), nulls, a filtered start; and unique
// texts as the key (many present). Every answer is the host reference's.
TEST_F(DeviceNodePipeline, GroupsByScatteredTextIdsEqualTheHostReference) {
  constexpr PropertyId kScattered{30}, kUnique{31}, kSmall{20};
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 20'000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 5 != 0) n.labels.push_back(1);
    if (r % 5 != 0 && r < 19'900) n.labels.push_back(2);
    std::string key = fmt::format("k{:02}", 39 - (r / 500) % 40);
    if (r == 0) key = "first";
    if (r == 19'999) key = "last";
    if (r % 9 != 0 || r == 0) n.properties.push_back(prop(30, types::ScalarValue::string(key)));
    // The last row's key is the dictionary's last text.
    if (r != 19'999) n.properties.push_back(prop(31, types::ScalarValue::string(fmt::format("u{}", r))));
    if (r % 3 != 0) n.properties.push_back(prop(20, i64(static_cast<std::int64_t>(r % 1000) - 500)));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  using A = ResidentGroupAggregate;
  using L = types::LabelId;
  const struct {
    A aggregate;
    bool distinct;
  } aggregates[] = {{A::CountRows, false}, {A::CountValues, false},    {A::Sum, false},       {A::Average, false},
                    {A::Maximum, false},   {A::SampleVariance, false}, {A::CountValues, true}};
  const std::vector<L> labels[] = {{}, {L{1}}, {L{2}}};
  int grouped = 0;
  for (const PropertyId key : {kScattered, kUnique}) {
    for (const auto& a : aggregates) {
      for (const auto& l : labels) {
        ResidentNodeGroupPipelineRequest r;
        r.pipeline = base();
        r.pipeline.labels = l;
        r.aggregate = a.aggregate;
        r.distinct_values = a.distinct;
        r.max_output_rows = kAll;
        r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), key};
        r.string_key = true;
        if (a.aggregate != A::CountRows)
          r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kSmall};
        const std::string what = fmt::format("key {} aggregate {} distinct {} labels {}", key.value,
                                             static_cast<int>(a.aggregate), a.distinct, l.size());
        const auto ran = device_groups(r);
        ASSERT_TRUE(ran) << what << ": " << ran.error().message();
        expect_same(ran, pair_->reference->execute_node_group_pipeline(r, cancel_), what);
        grouped += ran->size() > 40 ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(grouped, 2 * static_cast<int>(std::size(aggregates) * std::size(labels)));
}

// A Metal and a CPU backend, each admitting an image of `g`; `commit`
// applies one delta to both.
struct BothRoads {
  std::unique_ptr<MetalBackend> metal;
  std::unique_ptr<execution::CpuBackend> cpu;
  void commit(const execution::ResidentProjectDelta& d) {
    std::vector<execution::ResidentProjectDelta> to_metal{d}, to_cpu{d};
    metal->advance_bookmark(d.bookmark);
    cpu->advance_bookmark(d.bookmark);
    ASSERT_TRUE(metal->apply_project_deltas(to_metal));
    ASSERT_TRUE(cpu->apply_project_deltas(to_cpu));
  }
};

BothRoads both_roads(types::Rc<graph::GraphSnapshot> g, types::ProjectId p) {
  BothRoads roads{*MetalBackend::with_governor(0, governor()), std::make_unique<execution::CpuBackend>(governor())};
  EXPECT_TRUE(roads.metal->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  EXPECT_TRUE(roads.cpu->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  return roads;
}

// A new node of label 1 at image row `row`, its id one past the row.
graph::NodeDeviceDelta committed_node(std::vector<graph::PropertyPair> props, std::uint64_t row) {
  return graph::NodeDeviceDelta{
      {types::LabelId{1}},   std::move(props), graph::NodeId{row + 1}, 5, static_cast<std::uint32_t>(row), true, true,
      types::Layer::OBSERVED};
}

// Groupings by text keys before and after commits grew the image's
// dictionary: texts whose byte order runs against their ids, the empty
// text, nulls, multi-byte texts; then new texts sorting before, between and
// after the loaded ones (their ids past every loaded id) and loaded texts
// given to new nodes. One text key counted (over every node and a label),
// summed and averaged, beside an integer key on either side, and two text
// keys: each group is named by its own text and counts its own rows on the
// device as on the CPU road.
TEST(DeviceTextGroups, NameEachGroupByItsOwnTextBeforeAndAfterCommits) {
  constexpr PropertyId kName{40}, kOther{41}, kNumber{42};
  const types::ProjectId p = project(1);
  const auto name_of = [](std::uint64_t r) -> std::optional<std::string> {
    if (r % 11 == 0) return std::nullopt;
    if (r % 97 == 5) return std::string();
    if (r % 89 == 7) return fmt::format("\xc3\xa9{}", r % 3);
    return fmt::format("n{:03}", 299 - r * 7 % 300);
  };
  std::vector<NodeSpec> ns;
  constexpr std::uint64_t kLoaded = 6000;
  for (std::uint64_t r = 0; r < kLoaded; ++r) {
    NodeSpec n;
    n.id = 1 + r;
    if (r % 3 != 0) n.labels.push_back(1);
    if (const auto name = name_of(r)) n.properties.push_back(prop(kName.value, types::ScalarValue::string(*name)));
    if (r % 13 != 4)
      n.properties.push_back(
          prop(kOther.value, types::ScalarValue::string(r % 7 == 3 ? "\xc3\xa9" : fmt::format("o{}", r % 7))));
    if (r % 17 != 0) n.properties.push_back(prop(kNumber.value, i64(static_cast<std::int64_t>(r % 13) - 6)));
    ns.push_back(std::move(n));
  }
  BothRoads roads = both_roads(make_snapshot(ns, {}, 4), p);
  const auto& metal = roads.metal;
  const auto& cpu = roads.cpu;
  // A commit of new nodes: new texts ("m…" before every loaded one, "n150x"
  // between two, "zz…" after all), loaded texts again, the empty text.
  const auto committed_name = [](std::uint64_t k) -> std::optional<std::string> {
    switch (k % 6) {
      case 0: return fmt::format("m{}", k % 5);
      case 1: return std::string("n150x");
      case 2: return fmt::format("zz{}", k % 4);
      case 3: return fmt::format("n{:03}", k % 300);
      case 4: return std::string();
      default:
        return k % 2 ? std::nullopt
                     : std::optional<std::string>(
                           "\xc3\xa9"
                           "1");
    }
  };
  execution::ResidentProjectDelta d;
  d.project = p;
  d.bookmark = types::Bookmark{5, 7};
  d.graph_revision = 5;
  constexpr std::uint64_t kCommitted = 240;
  for (std::uint64_t k = 0; k < kCommitted; ++k) {
    std::vector<graph::PropertyPair> props;
    if (const auto name = committed_name(k)) props.push_back(prop(kName.value, types::ScalarValue::string(*name)));
    props.push_back(prop(kOther.value, types::ScalarValue::string(fmt::format("o{}", k % 9))));
    props.push_back(prop(kNumber.value, i64(static_cast<std::int64_t>(k % 5))));
    d.nodes.push_back(committed_node(std::move(props), kLoaded + k));
  }
  d.node_count = kLoaded + kCommitted;
  using A = ResidentGroupAggregate;
  using K = execution::ResidentGroupKeyColumn;
  const auto start = [](PropertyId property) {
    return execution::ResidentI64Projection{ResidentNodeBinding::start(), property};
  };
  const struct {
    const char* what;
    PropertyId key;
    bool text;
    std::vector<K> further;
    A aggregate;
    bool labelled;
  } cases[] = {
      {"one text key counted", kName, true, {}, A::CountRows, false},
      {"one text key counted over a label", kName, true, {}, A::CountRows, true},
      {"one text key summed", kName, true, {}, A::Sum, false},
      {"one text key averaged over a label", kName, true, {}, A::Average, true},
      {"a text key then an integer key", kName, true, {K{start(kNumber), false}}, A::CountRows, false},
      {"an integer key then a text key", kNumber, false, {K{start(kName), true}}, A::CountRows, true},
      {"two text keys", kOther, true, {K{start(kName), true}}, A::Maximum, false},
  };
  for (const bool committed : {false, true}) {
    if (committed) {
      ASSERT_NO_FATAL_FAILURE(roads.commit(d));
    }
    for (const auto& c : cases) {
      ResidentNodeGroupPipelineRequest r;
      r.pipeline.project = p;
      r.pipeline.layers = types::LayerMask{7};
      r.pipeline.max_output_rows = kAll;
      if (c.labelled) r.pipeline.labels = {types::LabelId{1}};
      r.max_output_rows = kAll;
      r.key = start(c.key);
      r.string_key = c.text;
      r.further_keys = c.further;
      r.aggregate = c.aggregate;
      if (c.aggregate != A::CountRows) r.value = start(kNumber);
      const std::string what = fmt::format("{}{}", c.what, committed ? " after the commit" : "");
      const auto host = cpu->execute_node_group_pipeline(r, types::CancellationToken{});
      ASSERT_TRUE(host) << what << ": " << host.error().message();
      // Every text here is held once: the device answers each grouping.
      const auto device = metal->execute_node_group_pipeline(r, types::CancellationToken{});
      ASSERT_TRUE(device) << what << ": " << device.error().message();
      EXPECT_EQ(*device, *host) << what;
    }
  }
}

// A text key of few values whose dictionary ids scatter among many unique
// texts, so its rows map through the table of the ids present: the
// dictionary's first id (the first row's key, which a label filters out)
// and its last (the last row's), nulls, ids between the present ones that
// no row of a label holds; then a commit of new nodes whose keys are new
// texts (ids past every loaded id, beyond the table the load built), loaded
// texts and nulls, between new unique texts. Every form a slot keeps, a
// distinct count, and sums of rows that fold in order, over every node, a
// label, and a label of a few rows of keys far from the dictionary's ends
// (their table starts at their least id); each request alone and all in
// one run (later requests reuse the first's table): the device's groups
// are the CPU road's before and after.
TEST(DeviceTextGroups, ScatteredIdsGroupAlikeBeforeAndAfterCommits) {
  constexpr PropertyId kKey{50}, kPad{51}, kNumber{52}, kPad2{53};
  const types::ProjectId p = project(1);
  constexpr std::uint64_t kLoaded = 6000;
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < kLoaded; ++r) {
    NodeSpec n;
    n.id = 1 + r;
    if (r % 3 != 0) n.labels.push_back(1);
    if (r / 150 >= 10 && r / 150 < 26 && r % 150 < 3) n.labels.push_back(2);
    // The key before the unique texts, so the first row's key is id 0; the
    // last row's key a text first seen last.
    std::optional<std::string> key = fmt::format("k{:02}", 39 - (r / 150) % 40);
    if (r == 0) key = "first";
    if (r % 11 == 0 && r != 0) key.reset();
    if (r + 1 == kLoaded) key = "last";
    if (key && r + 1 != kLoaded) n.properties.push_back(prop(kKey.value, types::ScalarValue::string(*key)));
    n.properties.push_back(prop(kPad.value, types::ScalarValue::string(fmt::format("u{}", r))));
    n.properties.push_back(prop(kPad2.value, types::ScalarValue::string(fmt::format("w{}", r))));
    if (r + 1 == kLoaded) n.properties.push_back(prop(kKey.value, types::ScalarValue::string(*key)));
    if (r % 17 != 0) n.properties.push_back(prop(kNumber.value, i64(static_cast<std::int64_t>(r % 1000) - 500)));
    ns.push_back(std::move(n));
  }
  BothRoads roads = both_roads(make_snapshot(ns, {}, 4), p);
  const auto& metal = roads.metal;
  const auto& cpu = roads.cpu;
  execution::ResidentProjectDelta d;
  d.project = p;
  d.bookmark = types::Bookmark{5, 7};
  d.graph_revision = 5;
  constexpr std::uint64_t kCommitted = 300;
  for (std::uint64_t k = 0; k < kCommitted; ++k) {
    std::vector<graph::PropertyPair> props;
    props.push_back(prop(kPad.value, types::ScalarValue::string(fmt::format("v{}", k))));
    if (k % 4 == 0) props.push_back(prop(kKey.value, types::ScalarValue::string(fmt::format("new{}", k % 3))));
    if (k % 4 == 1) props.push_back(prop(kKey.value, types::ScalarValue::string(fmt::format("k{:02}", k % 40))));
    if (k % 4 == 2) props.push_back(prop(kKey.value, types::ScalarValue::string("first")));
    props.push_back(prop(kNumber.value, i64(static_cast<std::int64_t>(k % 9) - 4)));
    d.nodes.push_back(committed_node(std::move(props), kLoaded + k));
  }
  d.node_count = kLoaded + kCommitted;
  using A = ResidentGroupAggregate;
  const struct {
    A aggregate;
    bool distinct;
  } aggregates[] = {{A::CountRows, false},      {A::CountValues, false}, {A::Sum, false},
                    {A::Average, false},        {A::Minimum, false},     {A::Maximum, false},
                    {A::SampleVariance, false}, {A::CountValues, true}};
  const auto start = [](PropertyId property) {
    return execution::ResidentI64Projection{ResidentNodeBinding::start(), property};
  };
  for (const bool committed : {false, true}) {
    if (committed) {
      ASSERT_NO_FATAL_FAILURE(roads.commit(d));
    }
    for (const std::uint32_t label : {0u, 1u, 2u}) {
      std::vector<ResidentNodeGroupPipelineRequest> rs;
      std::vector<std::vector<execution::ResidentGroup>> hosts;
      for (const auto& a : aggregates) {
        ResidentNodeGroupPipelineRequest r;
        r.pipeline.project = p;
        r.pipeline.layers = types::LayerMask{7};
        r.pipeline.max_output_rows = kAll;
        if (label != 0) r.pipeline.labels = {types::LabelId{label}};
        r.max_output_rows = kAll;
        r.key = start(kKey);
        r.string_key = true;
        r.aggregate = a.aggregate;
        r.distinct_values = a.distinct;
        if (a.aggregate != A::CountRows) r.value = start(kNumber);
        const std::string what = fmt::format("aggregate {} distinct {} label {}{}", static_cast<int>(a.aggregate),
                                             a.distinct, label, committed ? " after the commit" : "");
        const auto host = cpu->execute_node_group_pipeline(r, types::CancellationToken{});
        ASSERT_TRUE(host) << what << ": " << host.error().message();
        const auto device = metal->execute_node_group_pipeline(r, types::CancellationToken{});
        ASSERT_TRUE(device) << what << ": " << device.error().message();
        EXPECT_EQ(*device, *host) << what;
        EXPECT_GE(device->size(), label == 2 ? 16u : 40u) << what;
        rs.push_back(std::move(r));
        hosts.push_back(*host);
      }
      const auto run = metal->execute_node_group_pipelines(rs[0], std::span(rs).subspan(1), types::CancellationToken{});
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_EQ(*run, hosts) << "one run, label " << label << (committed ? " after the commit" : "");
    }
  }
}

// Several groupings of one run over the same rows, as one query's
// aggregates ask for them: requests that share a key (a scattered text key,
// ranked; an integer key) between requests by other keys (unique texts,
// the scattered texts again, no key), counts of rows before and after
// forms of one value and of another, over every node and over a label.
// Each request's answer is the host reference's for it alone.
TEST_F(DeviceNodePipeline, GroupsOfOneRunByOneKeyEqualTheHostReference) {
  constexpr PropertyId kScattered{30}, kUnique{31}, kSmall{20}, kOther{21};
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 12'000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 4 != 0) n.labels.push_back(1);
    if (r % 7 != 0)
      n.properties.push_back(prop(30, types::ScalarValue::string(fmt::format("k{:02}", 29 - (r / 400) % 30))));
    n.properties.push_back(prop(31, types::ScalarValue::string(fmt::format("u{}", r))));
    if (r % 3 != 0) n.properties.push_back(prop(20, i64(static_cast<std::int64_t>(r % 700) - 350)));
    if (r % 5 != 1) n.properties.push_back(prop(21, i64(static_cast<std::int64_t>(r * 13 % 1000) - 123)));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  using A = ResidentGroupAggregate;
  const struct {
    std::optional<PropertyId> key;
    bool text;
    A aggregate;
    PropertyId value;
    bool distinct;
  } steps[] = {{kScattered, true, A::CountRows, kSmall, false},
               {kScattered, true, A::Average, kSmall, false},
               {kScattered, true, A::Maximum, kOther, false},
               {kScattered, true, A::CountRows, kSmall, false},
               {kUnique, true, A::CountRows, kSmall, false},
               {kScattered, true, A::Maximum, kSmall, false},
               {kScattered, true, A::SampleVariance, kSmall, false},
               {kScattered, true, A::CountRows, kSmall, false},
               {kScattered, true, A::Minimum, kOther, false},
               {kScattered, true, A::Sum, kSmall, false},
               {kSmall, false, A::Sum, kOther, false},
               {kSmall, false, A::CountRows, kSmall, false},
               {kSmall, false, A::CountValues, kSmall, false},
               {kScattered, true, A::CountValues, kSmall, true},
               {std::nullopt, false, A::CountValues, kSmall, false},
               {kScattered, true, A::Sum, kOther, false}};
  using L = types::LabelId;
  for (const std::vector<L>& labels : {std::vector<L>{}, std::vector<L>{L{1}}}) {
    std::vector<ResidentNodeGroupPipelineRequest> rs;
    for (const auto& step : steps) {
      ResidentNodeGroupPipelineRequest r;
      r.pipeline = base();
      r.pipeline.labels = labels;
      r.aggregate = step.aggregate;
      r.distinct_values = step.distinct;
      r.max_output_rows = kAll;
      if (step.key) r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), *step.key};
      r.string_key = step.text;
      if (step.aggregate != A::CountRows)
        r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), step.value};
      rs.push_back(std::move(r));
    }
    std::vector<const ResidentNodeGroupPipelineRequest*> all;
    for (const auto& r : rs) all.push_back(&r);
    const auto ran = device_node_group_pipelines(pair_->device, governor(), pair_->image, all, cancel_);
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_EQ(ran->size(), rs.size());
    for (std::size_t i = 0; i < rs.size(); ++i) {
      const std::string what = fmt::format("labels {} request {}", labels.size(), i);
      expect_same(types::Result<std::vector<execution::ResidentGroup>>((*ran)[i]),
                  pair_->reference->execute_node_group_pipeline(rs[i], cancel_), what);
    }
  }
}

// Counts of rows by keys of many values, which count each row at its key's
// place in the keys' range (a text's, its dictionary): runs of one text
// longer than a tile and crossing tiles' bounds (a run of nulls among
// them), a text that changes every row, texts of four rows each (far more
// present than the dense bound), a text only the first and the last rows
// hold, a key no node holds; integers spread past the dense bound with
// nulls, spanning one value fewer than the rows, and from the least
// integer on. Over every node (whose keys are read without the rows), a
// label, and a label held by fewer rows than the dictionary has texts or
// the integers span; and rows enough for the counters to be kept in
// several copies. Alone and in one run with other forms by the same key;
// each answer is the host reference's.
TEST_F(DeviceNodePipeline, CountsByKeysOfManyValuesEqualTheHostReference) {
  constexpr PropertyId kRuns{40}, kAlternate{41}, kUnique{42}, kRare{43}, kSmall{20};
  constexpr PropertyId kSpread{44}, kNearRows{45}, kLowest{46};
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kRows = 30'000;
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    // Two rows in three, scattered, so that no key's period matches the label's.
    if ((r * 2654435761u >> 9) % 3 != 0) n.labels.push_back(1);
    if (r % 60 == 7) n.labels.push_back(2);
    if (r < 12'000 || r >= 13'000)
      n.properties.push_back(prop(40, types::ScalarValue::string(fmt::format("run{}", 9 - r / 5000))));
    if (r % 3 != 2) n.properties.push_back(prop(41, types::ScalarValue::string(r % 2 == 0 ? "even" : "odd")));
    n.properties.push_back(prop(42, types::ScalarValue::string(fmt::format("u{}", (r * 7) % 7500))));
    n.properties.push_back(prop(20, i64(static_cast<std::int64_t>(r % 500) - 250)));
    if (r == 0) n.properties.push_back(prop(43, types::ScalarValue::string("a first")));
    if (r + 1 == kRows) n.properties.push_back(prop(43, types::ScalarValue::string("z last")));
    const auto i = static_cast<std::int64_t>(r);
    if (r % 13 != 0) n.properties.push_back(prop(44, i64((i * 7919) % 9000 - 4500)));
    n.properties.push_back(prop(45, i64(i % static_cast<std::int64_t>(kRows - 1))));
    n.properties.push_back(prop(46, i64(kLeast + (i * 31) % 5000)));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  using A = ResidentGroupAggregate;
  using L = types::LabelId;
  const auto request = [&](PropertyId key, const std::vector<L>& labels, A aggregate, bool text = true) {
    ResidentNodeGroupPipelineRequest r;
    r.pipeline = base();
    r.pipeline.labels = labels;
    r.aggregate = aggregate;
    r.max_output_rows = kAll;
    r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), key};
    r.string_key = text;
    if (aggregate != A::CountRows) r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kSmall};
    return r;
  };
  const std::vector<L> label_sets[] = {{}, {L{1}}, {L{2}}};
  std::size_t most = 0;
  for (const PropertyId key : {kRuns, kAlternate, kUnique, kRare, kAbsent}) {
    for (const auto& labels : label_sets) {
      const std::string what = fmt::format("key {} labels {}", key.value, labels.empty() ? 0 : labels[0].value);
      const auto ran = compared_groups(request(key, labels, A::CountRows), what);
      ASSERT_TRUE(ran) << what << ": " << ran.error().message();
      most = std::max(most, ran->size());
    }
  }
  EXPECT_EQ(most, 7'500u);
  for (const PropertyId key : {kSpread, kNearRows, kLowest}) {
    for (const auto& labels : label_sets) {
      const std::string what = fmt::format("key {} labels {}", key.value, labels.empty() ? 0 : labels[0].value);
      const auto ran = compared_groups(request(key, labels, A::CountRows, false), what);
      ASSERT_TRUE(ran) << what << ": " << ran.error().message();
    }
  }
  // A count that folds nothing (no count, sum or extreme by its key
  // follows before another key) leaves the key unranked for the forms
  // after it, which rank it themselves; a count before a maximum folds it.
  const std::vector<ResidentNodeGroupPipelineRequest> run = {
      request(kRuns, {}, A::CountRows),      request(kRuns, {}, A::SampleVariance),
      request(kUnique, {}, A::CountRows),    request(kRuns, {}, A::CountRows),
      request(kRuns, {}, A::Maximum),        request(kRuns, {}, A::CountRows),
      request(kRuns, {}, A::SampleVariance), request(kRuns, {}, A::Sum)};
  std::vector<const ResidentNodeGroupPipelineRequest*> all;
  for (const auto& r : run) all.push_back(&r);
  const auto ran = device_node_group_pipelines(pair_->device, governor(), pair_->image, all, cancel_);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->size(), run.size());
  for (std::size_t i = 0; i < run.size(); ++i)
    expect_same(types::Result<std::vector<execution::ResidentGroup>>((*ran)[i]),
                pair_->reference->execute_node_group_pipeline(run[i], cancel_), fmt::format("run request {}", i));
  // Rows enough for several copies of the counters: a few texts, and
  // integers just past the dense bound.
  constexpr PropertyId kPastBound{47};
  std::vector<NodeSpec> many;
  for (std::uint64_t r = 0; r < 70'000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    if ((r * 2654435761u >> 9) % 3 != 0) n.labels.push_back(1);
    if (r % 7 != 3)
      n.properties.push_back(prop(40, types::ScalarValue::string(fmt::format("t{}", (r * 13 + r / 1000) % 11))));
    n.properties.push_back(prop(47, i64(static_cast<std::int64_t>((r * 104729) % 4200) - 17)));
    many.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(many, {}, 3)));
  for (const auto& [key, text] : {std::pair{kRuns, true}, std::pair{kPastBound, false}}) {
    for (const auto& labels : {std::vector<L>{}, std::vector<L>{L{1}}}) {
      const std::string what = fmt::format("many rows, key {} labels {}", key.value, labels.size());
      const auto counted = compared_groups(request(key, labels, A::CountRows, text), what);
      ASSERT_TRUE(counted) << what << ": " << counted.error().message();
    }
  }
  // Rows enough for a copy of the counters a tile over tiles longer than
  // the default (an integer key of a few thousand values over every node;
  // shared copies over the label), and a text key of few values beside a
  // dictionary of many more, whose ids the rows' range narrows; and a text
  // key whose last rows hold texts its first rows do not (a range taken
  // from the first rows misses them).
  constexpr PropertyId kManyTexts{48}, kLateTexts{49};
  std::vector<NodeSpec> more;
  for (std::uint64_t r = 0; r < 300'000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 5 != 1) n.labels.push_back(1);
    n.properties.push_back(prop(47, i64(static_cast<std::int64_t>((r * 104729) % 4500) - 3)));
    if (r % 11 != 4) n.properties.push_back(prop(40, types::ScalarValue::string(fmt::format("t{}", (r * 31) % 17))));
    n.properties.push_back(prop(48, types::ScalarValue::string(fmt::format("w{}", r % 6000))));
    n.properties.push_back(prop(49, types::ScalarValue::string(fmt::format("{}{}", r < 200'000 ? 'e' : 'l', r % 5))));
    more.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(more, {}, 3)));
  for (const auto& [key, text] : {std::pair{kRuns, true}, std::pair{kPastBound, false}, std::pair{kManyTexts, true},
                                  std::pair{kLateTexts, true}}) {
    for (const auto& labels : {std::vector<L>{}, std::vector<L>{L{1}}}) {
      const std::string what = fmt::format("more rows, key {} labels {}", key.value, labels.size());
      const auto counted = compared_groups(request(key, labels, A::CountRows, text), what);
      ASSERT_TRUE(counted) << what << ": " << counted.error().message();
    }
  }
}

// Values that fold in row order under keys of few and many values: float
// sums whose result depends on the order of the additions (NaN and -0.0
// among them), variances, sums that overflow on the way and averages past
// the doubles' exact integers, over rows of several tiles. Each group must
// hold its rows in stream order for its value to be the host reference's.
TEST_F(DeviceNodePipeline, GroupsFoldingInRowOrderEqualTheHostReference) {
  constexpr PropertyId kFew{10}, kWide{11}, kOne{12}, kSpanLast{14}, kSpanPast{15}, kRising{16}, kSpread{17},
      kOddGroups{18};
  constexpr PropertyId kSmall{20}, kHuge{21}, kPast53{22}, kCancelling{23}, kOdd{24};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 20'000; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 5 != 0) n.labels.push_back(1);
    if (r % 11 != 0) n.properties.push_back(prop(10, i64(i % 7 - 3)));
    n.properties.push_back(prop(11, i64(i * 7919)));
    n.properties.push_back(prop(12, i64(42)));
    n.properties.push_back(prop(14, i64(i % 4096 - 100)));
    n.properties.push_back(prop(15, i64(i % 4097)));
    n.properties.push_back(prop(16, i64(i / 1000)));
    // A hundred groups spread over three hundred values, in runs of three
    // rows, five tiles: few rows a value a tile, so each group's tiles are
    // gathered, a few at a time, the last run of tiles shorter than the
    // others.
    if (r % 9 != 0) n.properties.push_back(prop(17, i64(i / 3 % 100 * 3)));
    // 259 groups with the null key: a variance folds them four to a
    // thread, the last thread's three.
    if (r % 10 != 0) n.properties.push_back(prop(18, i64(i % 258)));
    if (r % 13 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[r % kTexts.size()])));
    if (r % 3 != 0) n.properties.push_back(prop(20, i64(i % 1000 - 500)));
    n.properties.push_back(prop(21, i64(r % 2 == 0 ? kMax / 3 : 5)));
    n.properties.push_back(prop(22, i64((std::int64_t{1} << 52) + i)));
    // Large terms that cancel beside small ones: a sum in another order
    // keeps other low bits.
    const double big = r % 4 == 0 ? 1e16 : r % 4 == 1 ? -1e16 : 0.0;
    n.properties.push_back(prop(23, types::ScalarValue::float_(big + static_cast<double>(r % 17) * 0.1)));
    if (r % 7 != 0) {
      const double odd = r == 9001 ? std::nan("") : r % 1000 == 3 ? -0.0 : std::ldexp(1.0 + 1e-3 * (i % 97), i % 60);
      n.properties.push_back(prop(24, types::ScalarValue::float_(odd)));
    }
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  const struct {
    std::optional<PropertyId> key;
    bool text;
  } keys[] = {{kFew, false},         {kWide, false},   {kOne, false},      {kSpanLast, false},
              {kSpanPast, false},    {kRising, false}, {kText, true},      {kAbsent, false},
              {std::nullopt, false}, {kSpread, false}, {kOddGroups, false}};
  const struct {
    PropertyId value;
    bool floats;
  } values[] = {{kSmall, false}, {kHuge, false}, {kPast53, false}, {kCancelling, true}, {kOdd, true}, {kAbsent, false}};
  using A = ResidentGroupAggregate;
  const A aggregates[] = {A::CountRows, A::CountValues,        A::Sum,           A::Average, A::Minimum,
                          A::Maximum,   A::PopulationVariance, A::SampleVariance};
  using L = types::LabelId;
  const std::vector<L> labels[] = {{}, {L{1}}, {L{9}}};
  int failed = 0, grouped = 0;
  for (const auto& k : keys) {
    for (const auto& v : values) {
      for (const A a : aggregates) {
        for (const auto& l : labels) {
          for (const bool root : {false, true}) {
            const bool variance = a == A::PopulationVariance || a == A::SampleVariance;
            if (root && !variance) continue;
            if (!l.empty() && (v.value != kCancelling || a != A::Sum)) continue;
            ResidentNodeGroupPipelineRequest r;
            r.pipeline = base();
            r.pipeline.labels = l;
            r.aggregate = a;
            r.square_root = root;
            r.max_output_rows = kAll;
            if (k.key) r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), *k.key};
            r.string_key = k.text;
            r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), v.value};
            r.float_value = v.floats;
            const std::string what =
                fmt::format("key {} value {} aggregate {} root {} labels {}", k.key ? k.key->value : 0, v.value.value,
                            static_cast<int>(a), root, l.size());
            const auto ran = compared_groups(r, what);
            failed += ran ? 0 : 1;
            grouped += ran && ran->size() > 1 ? 1 : 0;
          }
        }
      }
    }
  }
  // Integer sums that overflow fail, as the reference's do.
  EXPECT_GT(failed, 0);
  EXPECT_GT(grouped, 250);
}

// Two and three keys of few values (integers and texts, nulls among them,
// one key without any value), their combined slots just within and just
// past the bound, every kind of aggregate, over rows of several tiles:
// groups, tuples, order, values and errors are the host reference's.
TEST_F(DeviceNodePipeline, GroupsBySeveralKeysOfFewValuesEqualTheHostReference) {
  constexpr PropertyId kFew{10}, kOne{12}, kSixtyTwo{13}, kSixtyThree{14}, kMany{15};
  constexpr PropertyId kSmall{20}, kHuge{21}, kCancelling{23};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 20'000; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 11 != 0) n.properties.push_back(prop(10, i64(i % 7 - 3)));
    n.properties.push_back(prop(12, i64(42)));
    n.properties.push_back(prop(13, i64((i * 31) % 62)));  // 62 values: 63 slots with the null one
    n.properties.push_back(prop(14, i64((i * 17) % 63 - 1000)));
    n.properties.push_back(prop(15, i64(i % 5000)));
    if (r % 13 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[r % kTexts.size()])));
    if (r % 3 != 0) n.properties.push_back(prop(20, i64(i % 1000 - 500)));
    n.properties.push_back(prop(21, i64(r % 2 == 0 ? kMax / 3 : 5)));
    const double big = r % 4 == 0 ? 1e16 : r % 4 == 1 ? -1e16 : 0.0;
    n.properties.push_back(prop(23, types::ScalarValue::float_(big + static_cast<double>(r % 17) * 0.1)));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  struct Key {
    PropertyId property;
    bool text;
  };
  const std::vector<Key> tuples[] = {
      {{kFew, false}, {kText, true}},
      {{kText, true}, {kFew, false}},
      {{kFew, false}, {kOne, false}, {kText, true}},
      {{kAbsent, false}, {kFew, false}},
      {{kFew, false}, {kAbsent, false}},
      {{kSixtyTwo, false}, {kSixtyThree, false}},    // 63 × 64 slots
      {{kSixtyThree, false}, {kSixtyThree, false}},  // 64 × 64
      {{kFew, false}, {kMany, false}},               // past the bound: sorted
  };
  const struct {
    PropertyId value;
    bool floats;
  } values[] = {{kSmall, false}, {kHuge, false}, {kCancelling, true}};
  using A = ResidentGroupAggregate;
  const A aggregates[] = {A::CountRows, A::CountValues, A::Sum, A::Average, A::Minimum, A::Maximum, A::SampleVariance};
  int failed = 0, grouped = 0;
  for (const auto& t : tuples) {
    for (const auto& v : values) {
      for (const A a : aggregates) {
        ResidentNodeGroupPipelineRequest r;
        r.pipeline = base();
        r.aggregate = a;
        r.max_output_rows = kAll;
        r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), t[0].property};
        r.string_key = t[0].text;
        for (std::size_t k = 1; k < t.size(); ++k) {
          execution::ResidentGroupKeyColumn c;
          c.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), t[k].property};
          c.string_key = t[k].text;
          r.further_keys.push_back(c);
        }
        r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), v.value};
        r.float_value = v.floats;
        const std::string what = fmt::format("keys {} {} value {} aggregate {}", t[0].property.value,
                                             t.back().property.value, v.value.value, static_cast<int>(a));
        const auto ran = compared_groups(r, what);
        failed += ran ? 0 : 1;
        grouped += ran && ran->size() > 1 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(grouped, 120);
}

// Tuples of keys whose ranges are too wide for slots, so the rows are
// sorted by the tuple: ranges whose widths just fit one word together and
// just do not, a key reaching both ends of the integers, negative keys,
// nulls in the first and the later keys (a null first key beside several
// later ones), a key null in every row and one null through its first
// 4,096 rows, over rows ending inside a block. Groups, tuples, their order
// and the values folded in row order are the host reference's.
TEST_F(DeviceNodePipeline, GroupsByKeyTuplesOfWideRangesEqualTheHostReference) {
  constexpr PropertyId kNegative{30}, kWide32{31}, kWide31{32}, kEnds{33}, kLate{34}, kValue{35}, kWeight{36};
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 9'000; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    NodeSpec n;
    n.id = 1000 + r;
    if (r % 7 != 0) n.properties.push_back(prop(30, i64(i % 300 - 150)));
    // Codes 1..2^31 (32 bits), and 1..2^30 (31 bits): 63 bits together.
    const std::int64_t wide32[] = {-5, (std::int64_t{1} << 31) - 6, 12345};
    if (r % 17 != 0) n.properties.push_back(prop(31, i64(wide32[r % 3])));
    n.properties.push_back(prop(32, i64(7 + static_cast<std::int64_t>(r % 4) * (((std::int64_t{1} << 30) - 1) / 3))));
    const std::int64_t ends[] = {kMin, kMax, 0, -1};
    if (r % 5 != 0) n.properties.push_back(prop(33, i64(ends[(r / 5) % 4])));
    if (r >= 4096 && r % 3 != 0) n.properties.push_back(prop(34, i64(i % 11)));
    if (r % 9 != 0) n.properties.push_back(prop(35, i64((i * 7919) % 1000 - 500)));
    n.properties.push_back(prop(36, types::ScalarValue::float_(r % 4 == 0 ? 1e16 : static_cast<double>(r % 13) * 0.1)));
    if (r % 13 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[r % kTexts.size()])));
    ns.push_back(std::move(n));
  }
  pair_ = std::make_unique<Pair>(pair_of(make_snapshot(ns, {}, 3)));
  struct Key {
    PropertyId property;
    bool text;
  };
  const std::vector<Key> tuples[] = {
      {{kNegative, false}, {kWide32, false}},
      {{kWide32, false}, {kWide31, false}},  // 32 + 31 bits: one word
      {{kWide31, false}, {kWide32, false}},  // the same, the other way
      {{kWide32, false}, {kWide32, false}},  // 64 bits: sorted key by key
      {{kWide32, false}, {kNegative, false}, {kText, true}},
      {{kEnds, false}, {kNegative, false}},  // a full range
      {{kNegative, false}, {kEnds, false}},
      {{kAbsent, false}, {kWide32, false}},
      {{kLate, false}, {kNegative, false}, {kWide31, false}},
      {{kText, true}, {kLate, false}},
  };
  const struct {
    PropertyId value;
    bool floats;
  } values[] = {{kValue, false}, {kWeight, true}};
  using A = ResidentGroupAggregate;
  const A aggregates[] = {A::CountRows, A::Sum, A::Minimum, A::SampleVariance};
  int grouped = 0;
  for (const auto& t : tuples) {
    for (const auto& v : values) {
      for (const A a : aggregates) {
        ResidentNodeGroupPipelineRequest r;
        r.pipeline = base();
        r.aggregate = a;
        r.max_output_rows = kAll;
        r.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), t[0].property};
        r.string_key = t[0].text;
        for (std::size_t k = 1; k < t.size(); ++k)
          r.further_keys.push_back(
              {execution::ResidentI64Projection{ResidentNodeBinding::start(), t[k].property}, t[k].text});
        r.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), v.value};
        r.float_value = v.floats;
        const std::string what = fmt::format("keys {} {} ({}) value {} aggregate {}", t[0].property.value,
                                             t[1].property.value, t.size(), v.value.value, static_cast<int>(a));
        const auto ran = compared_groups(r, what);
        grouped += ran && ran->size() > 1 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(grouped, 70);
}

// Keys and values of any node of a walk, integer and string keys (the
// texts in byte order, the null key first), every aggregate, distinct
// value and relationship counts.
TEST_F(DeviceNodePipeline, GroupsOverWalksEqualTheHostReference) {
  const ResidentGroupAggregate aggregates[] = {ResidentGroupAggregate::CountRows,
                                               ResidentGroupAggregate::CountValues,
                                               ResidentGroupAggregate::Sum,
                                               ResidentGroupAggregate::Average,
                                               ResidentGroupAggregate::Minimum,
                                               ResidentGroupAggregate::Maximum,
                                               ResidentGroupAggregate::SampleVariance,
                                               ResidentGroupAggregate::PopulationVariance};
  pair_ = std::make_unique<Pair>(pair_of(random_graph(600, 1500, 61)));
  int grouped = 0, texts = 0, distinct = 0, floats = 0;
  std::mt19937 float_pick{13};  // apart, so the other draws stay as they were
  for (int round = 0; round < 150; ++round) {
    ResidentNodeGroupPipelineRequest r;
    r.pipeline = random_request_without_hop();
    r.pipeline.orders.clear();
    r.pipeline.offset = 0;
    r.pipeline.limit = execution::kResidentNoLimit;
    r.pipeline.integer_projections.clear();
    r.pipeline.property_null_projections.clear();
    r.pipeline.max_output_rows = kAll;
    const std::uint64_t hops = rng_() % 3;
    if (hops != 0) add_hop(r.pipeline, hops);
    const auto any_node = [&] {
      const std::uint64_t at = rng_() % (hops + 1);
      return at == 0      ? ResidentNodeBinding::start()
             : at == hops ? ResidentNodeBinding::end()
                          : ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(at - 1));
    };
    r.aggregate = aggregates[rng_() % std::size(aggregates)];
    if (rng_() % 4 != 0) {
      r.string_key = rng_() % 2 == 0;
      r.key = execution::ResidentI64Projection{any_node(), r.string_key ? kText : kInt};
    }
    if (r.aggregate != ResidentGroupAggregate::CountRows || rng_() % 2 == 0) {
      // Floats (NaN and -0.0 among them) fold in the host's float forms.
      r.float_value = float_pick() % 3 == 0;
      r.value = execution::ResidentI64Projection{any_node(), r.float_value ? kFloat : rng_() % 5 == 0 ? kAbsent : kInt};
    }
    r.square_root = rng_() % 2 == 0;
    r.max_output_rows = rng_() % 8 == 0 ? rng_() % 10 : kAll;
    if (r.value && rng_() % 4 == 0) {
      r.aggregate = ResidentGroupAggregate::CountValues;
      r.distinct_values = true;
    } else if (rng_() % 8 == 0) {
      ResidentNodeGroupPipelineRequest count;
      count.pipeline = r.pipeline;
      r = std::move(count);
      r.distinct_relationships = true;
      r.max_output_rows = rng_() % 4 == 0 ? 0 : kAll;
    }
    const auto ran = compared_groups(r, fmt::format("round {}", round));
    distinct += ran && (r.distinct_values || r.distinct_relationships) ? 1 : 0;
    grouped += ran && ran->size() > 1 ? 1 : 0;
    texts += ran && r.string_key && ran->size() > 1 ? 1 : 0;
    floats += ran && r.float_value && !ran->empty() ? 1 : 0;
  }
  EXPECT_GT(grouped, 20);
  EXPECT_GT(texts, 10);
  EXPECT_GT(distinct, 20);
  EXPECT_GT(floats, 15);
}

// Keys of two and three columns (integers and texts of any node of a
// walk, nulls among them), every aggregate but the distinct counts: the
// groups, their tuples and their order are the host reference's. A
// distinct count under several keys is refused.
TEST_F(DeviceNodePipeline, GroupsBySeveralKeysEqualTheHostReference) {
  const ResidentGroupAggregate aggregates[] = {
      ResidentGroupAggregate::CountRows,     ResidentGroupAggregate::CountValues, ResidentGroupAggregate::Sum,
      ResidentGroupAggregate::Average,       ResidentGroupAggregate::Minimum,     ResidentGroupAggregate::Maximum,
      ResidentGroupAggregate::SampleVariance};
  pair_ = std::make_unique<Pair>(pair_of(random_graph(600, 1500, 67)));
  int grouped = 0, texts = 0;
  for (int round = 0; round < 80; ++round) {
    ResidentNodeGroupPipelineRequest r;
    r.pipeline = random_request_without_hop();
    r.pipeline.orders.clear();
    r.pipeline.offset = 0;
    r.pipeline.limit = execution::kResidentNoLimit;
    r.pipeline.integer_projections.clear();
    r.pipeline.property_null_projections.clear();
    r.pipeline.max_output_rows = kAll;
    const std::uint64_t hops = rng_() % 2;
    if (hops != 0) add_hop(r.pipeline, hops);
    const auto any_node = [&] {
      return rng_() % (hops + 1) == 0 ? ResidentNodeBinding::start() : ResidentNodeBinding::end();
    };
    r.aggregate = aggregates[rng_() % std::size(aggregates)];
    r.string_key = rng_() % 2 == 0;
    r.key = execution::ResidentI64Projection{any_node(), r.string_key ? kText : kInt};
    const std::uint64_t further = 1 + rng_() % 2;
    for (std::uint64_t k = 0; k < further; ++k) {
      const bool text = rng_() % 2 == 0;
      r.further_keys.push_back({execution::ResidentI64Projection{any_node(), text ? kText : kInt}, text});
    }
    if (r.aggregate != ResidentGroupAggregate::CountRows || rng_() % 2 == 0)
      r.value = execution::ResidentI64Projection{any_node(), rng_() % 5 == 0 ? kAbsent : kInt};
    r.max_output_rows = rng_() % 8 == 0 ? rng_() % 10 : kAll;
    const auto ran = compared_groups(r, fmt::format("round {}", round));
    grouped += ran && ran->size() > 1 ? 1 : 0;
    bool text = r.string_key;
    for (const auto& k : r.further_keys) text = text || k.string_key;
    texts += ran && text && ran->size() > 1 ? 1 : 0;
  }
  EXPECT_GT(grouped, 20);
  EXPECT_GT(texts, 10);
  ResidentNodeGroupPipelineRequest distinct;
  distinct.pipeline = base();
  distinct.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
  distinct.further_keys.push_back({execution::ResidentI64Projection{ResidentNodeBinding::start(), kText}, true});
  distinct.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
  distinct.aggregate = ResidentGroupAggregate::CountValues;
  distinct.distinct_values = true;
  distinct.max_output_rows = kAll;
  const auto refused = device_groups(distinct);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
}

// Through the backend interface: the same answers as the CPU backend,
// aligned group requests over one selection and others one after another,
// a project without an image and a cancelled token.
TEST(MetalNodePipelineDispatch, AnswersAsTheCpuBackend) {
  const auto g = random_graph(2000, 0, 5);
  const types::ProjectId project = execution::testing::project(1);
  auto metal = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE((*metal)->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  EXPECT_TRUE((*metal)->supports_native_node_pipeline());
  EXPECT_TRUE((*metal)->supports_native_node_group_pipeline());
  const types::CancellationToken cancel;

  ResidentNodePipelineRequest q;
  q.project = project;
  q.labels = {types::LabelId{2}};
  q.layers = types::LayerMask{7};
  q.max_output_rows = kAll;
  q.predicates.push_back({ResidentNodeBinding::start(), kInt, execution::CompareOp::Greater, -5});
  q.orders.push_back({ResidentNodeBinding::start(), kInt, true, true});
  q.integer_projections.push_back({ResidentNodeBinding::start(), kInt});
  expect_same((*metal)->execute_node_pipeline(q, cancel), cpu.execute_node_pipeline(q, cancel), "pipeline");

  ResidentNodeGroupPipelineRequest first;
  first.pipeline = q;
  first.pipeline.integer_projections.clear();
  first.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
  first.max_output_rows = kAll;
  ResidentNodeGroupPipelineRequest sum = first;
  sum.value = sum.key;
  sum.aggregate = ResidentGroupAggregate::Sum;
  ResidentNodeGroupPipelineRequest keyless = first;
  keyless.key.reset();
  keyless.value = first.key;
  keyless.aggregate = ResidentGroupAggregate::SampleVariance;
  keyless.square_root = true;
  ResidentNodeGroupPipelineRequest paged = first;
  paged.pipeline.limit = 17;
  const std::vector<ResidentNodeGroupPipelineRequest> aligned = {sum, keyless};
  const std::vector<ResidentNodeGroupPipelineRequest> mixed = {sum, paged};
  expect_same((*metal)->execute_node_group_pipelines(first, aligned, cancel),
              cpu.execute_node_group_pipelines(first, aligned, cancel), "aligned groups");
  expect_same((*metal)->execute_node_group_pipelines(first, mixed, cancel),
              cpu.execute_node_group_pipelines(first, mixed, cancel), "groups over different rows");
  expect_same((*metal)->execute_node_group_pipeline(paged, cancel), cpu.execute_node_group_pipeline(paged, cancel),
              "one group request");

  ResidentNodePipelineRequest elsewhere = q;
  elsewhere.project = execution::testing::project(2);
  const auto absent = (*metal)->execute_node_pipeline(elsewhere, cancel);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_NE(absent.error().message().find("has no complete Metal-resident image"), std::string::npos);

  const types::CancellationToken cancelled;
  cancelled.cancel();
  expect_same((*metal)->execute_node_pipeline(q, cancelled), cpu.execute_node_pipeline(q, cancelled), "cancelled");
  expect_same((*metal)->execute_node_group_pipeline(sum, cancelled), cpu.execute_node_group_pipeline(sum, cancelled),
              "cancelled groups");
}

// Requests over the same rows by key tuples that change from one to the
// next (other properties, the same one with a further key, the first key
// again, a distinct count), keys of more values than slots so that the
// rows are sorted by key: each groups by its own key tuple, whatever the
// request before it sorted the rows by.
TEST(MetalNodePipelineDispatch, GroupsByChangingKeysAnswerAsTheCpuBackend) {
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 9000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    n.labels = {2};
    if (r % 11 != 3) n.properties.push_back(prop(5, i64(static_cast<std::int64_t>((r * 7919) % 6000) - 3000)));
    if (r % 5 != 1) n.properties.push_back(prop(7, i64(static_cast<std::int64_t>((r * 4099) % 7000))));
    if (r % 13 != 5) n.properties.push_back(prop(6, types::ScalarValue::string(fmt::format("t{}", (r * 31) % 5000))));
    if (r % 7 != 2)
      n.properties.push_back(prop(9, types::ScalarValue::float_(static_cast<double>((r * 613) % 997) / 8.0)));
    ns.push_back(std::move(n));
  }
  const auto g = make_snapshot(ns, {}, 3);
  const types::ProjectId project = execution::testing::project(1);
  auto metal = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE((*metal)->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const types::CancellationToken cancel;
  ResidentNodeGroupPipelineRequest first;
  first.pipeline.project = project;
  first.pipeline.labels = {types::LabelId{2}};
  first.pipeline.layers = types::LayerMask{7};
  first.pipeline.max_output_rows = kAll;
  first.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kInt};
  first.max_output_rows = kAll;
  const execution::ResidentI64Projection text{ResidentNodeBinding::start(), kText};
  const execution::ResidentI64Projection floats{ResidentNodeBinding::start(), kFloat};
  const execution::ResidentI64Projection other{ResidentNodeBinding::start(), kMixed};
  const auto by = [&](execution::ResidentI64Projection key, bool string_key, ResidentGroupAggregate agg,
                      execution::ResidentI64Projection value, bool float_value) {
    ResidentNodeGroupPipelineRequest r = first;
    r.key = key;
    r.string_key = string_key;
    r.aggregate = agg;
    r.value = value;
    r.float_value = float_value;
    return r;
  };
  ResidentNodeGroupPipelineRequest text_first = by(text, true, ResidentGroupAggregate::Maximum, floats, true);
  ResidentNodeGroupPipelineRequest with_further = text_first;
  with_further.further_keys.push_back({*first.key, false});
  ResidentNodeGroupPipelineRequest distinct = by(text, true, ResidentGroupAggregate::CountValues, *first.key, false);
  distinct.distinct_values = true;
  const std::vector<ResidentNodeGroupPipelineRequest> changing = {
      by(*first.key, false, ResidentGroupAggregate::Maximum, floats, true),
      by(other, false, ResidentGroupAggregate::Maximum, floats, true),
      by(*first.key, false, ResidentGroupAggregate::Average, floats, true),
      by(other, false, ResidentGroupAggregate::Sum, *first.key, false),
      by(text, true, ResidentGroupAggregate::Sum, floats, true),
      with_further,
      by(text, true, ResidentGroupAggregate::Minimum, floats, true),
      distinct,
      by(text, true, ResidentGroupAggregate::PopulationVariance, *first.key, false),
  };
  expect_same((*metal)->execute_node_group_pipelines(text_first, changing, cancel),
              cpu.execute_node_group_pipelines(text_first, changing, cancel), "groups by changing keys");
}

// A SET over the nodes a selection's start predicates and property filters
// keep (as a property map or a WHERE gives them): the rows, intents and
// receipts, the filter stages' counts among them, are the CPU backend's,
// stamped as the device's, and chain as the publication check asks.
TEST(MetalNodePipelineDispatch, FilteredSetsAnswerAsTheCpuBackend) {
  using execution::node_mutation::ResidentMutationCommand;
  using execution::node_mutation::ResidentMutationOperation;
  using execution::node_mutation::ResidentMutationProgram;
  using execution::node_mutation::ResidentMutationValueInstruction;
  const auto g = random_graph(3000, 0, 17);
  const types::ProjectId project = execution::testing::project(1);
  auto metal = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE((*metal)->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const types::CancellationToken cancel;
  std::mt19937 rng(23);
  int answered = 0, filtered = 0, kept_some = 0;
  for (int round = 0; round < 80; ++round) {
    ResidentNodePipelineRequest q;
    q.project = project;
    q.layers = types::LayerMask{7};
    q.max_output_rows = kAll;
    const std::vector<std::vector<types::LabelId>> labels = {{}, {types::LabelId{1}}, {types::LabelId{2}}};
    q.labels = labels[rng() % labels.size()];
    for (std::uint64_t k = rng() % 3; k > 0; --k)
      q.predicates.push_back({ResidentNodeBinding::start(), rng() % 8 == 0 ? kAbsent : kInt,
                              execution::CompareOp(rng() % 6), static_cast<std::int64_t>(rng() % 21) - 10});
    for (std::uint64_t k = rng() % 3; k > 0; --k) {
      execution::ResidentPropertyFilterProgram filter;
      if (rng() % 3 == 0) {
        filter.instructions.push_back({I::IsNull{ResidentNodeBinding::start(), kBool, rng() % 2 == 0}});
      } else {
        filter.instructions.push_back(
            {I::CompareString{ResidentNodeBinding::start(), rng() % 4 == 0 ? kMixed : kText,
                              Op{Op::Kind::Compare, execution::CompareOp::Eq}, kTexts[rng() % kTexts.size()]}});
      }
      filter.output = 0;
      q.property_filters.push_back(std::move(filter));
    }
    ResidentMutationProgram program;
    program.execution = {0x51, static_cast<std::uint64_t>(round)};
    program.property_names = {"i"};
    program.property_tokens = {kInt};
    program.values.push_back(ResidentMutationValueInstruction::of_constant(types::ScalarValue::integer(round)));
    ResidentMutationCommand set;
    set.value_start = 0;
    set.value_count = 1;
    set.operation.kind = ResidentMutationOperation::Kind::SetProperty;
    set.operation.target = execution::ResidentEntityBinding::of_node(ResidentNodeBinding::start());
    set.operation.property_name = 0;
    set.operation.value = 0;
    program.commands.push_back(set);
    const auto stages = q.mutation_filter_stages();
    ASSERT_TRUE(stages);
    program.filter_obligations.resize(stages->size());
    execution::node_mutation::number_mutation_obligations(program);
    program.max_intents = 3000;
    q.mutation = program;
    const auto on_device = (*metal)->execute_node_pipeline(q, cancel);
    const auto on_cpu = cpu.execute_node_pipeline(q, cancel);
    const std::string what = fmt::format("round {}", round);
    // What the device does not carry is refused whole, never answered apart.
    if (!on_device && on_device.error().code() == ErrorCode::GpuAdmissionFailure) continue;
    ASSERT_EQ(on_device.has_value(), on_cpu.has_value())
        << what << ": " << (on_device ? on_cpu.error().message() : on_device.error().message());
    if (!on_cpu) {
      EXPECT_EQ(on_device.error().message(), on_cpu.error().message()) << what;
      continue;
    }
    ++answered;
    filtered += stages->empty() ? 0 : 1;
    kept_some += on_cpu->start_rows.empty() ? 0 : 1;
    EXPECT_EQ(on_device->start_rows, on_cpu->start_rows) << what;
    ASSERT_TRUE(on_device->mutation && on_cpu->mutation) << what;
    EXPECT_EQ(on_device->mutation->intents, on_cpu->mutation->intents) << what;
    auto receipts = on_cpu->mutation->receipts;
    for (auto& r : receipts) r.completion = execution::ResidentDeviceCompletion::Metal;
    EXPECT_EQ(on_device->mutation->receipts, receipts) << what;
    EXPECT_TRUE(execution::node_mutation::validate_mutation_filter_receipts(
        program, *stages, on_device->mutation->receipts, on_device->start_rows.size()))
        << what;
  }
  EXPECT_GT(answered, 50);
  EXPECT_GT(filtered, 40);
  EXPECT_GT(kept_some, 10);
}

}  // namespace
}  // namespace qv::gpu::node_pipeline_test
