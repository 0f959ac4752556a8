// UNWIND keys(n) before a sealed segmented aggregate, and grouping keys and
// inputs that compute integer arithmetic, on the Metal backend against the
// CPU backend, over the programs the compiler builds: the same relation cell
// for cell, receipts, graph dependencies and errors; and the packets'
// decoders, which refuse what the device cannot have written.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "cypher/planned_statement.h"
#include "cypher/resident/dispatch.h"
#include "cypher/resident/segmented_graph_compile.h"
#include "cypher/resident/segmented_sealed_compile.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/segmented_graph_programs.h"

namespace qv::gpu::segmented_keys_test {
namespace {

using execution::ResidentSegmentedAggregationRequest;
using execution::ResidentSegmentedAggregationResult;
using types::ErrorCode;
using types::ScalarValue;
using PV = graph::PropertyPair;

// Properties declared in this order (ids from 1), so the descriptors'
// order is not their names' byte order.
const std::vector<std::string> kNames = {"b", "B", "\xC3\xA9t\xC3\xA9", "a b", "ab", "a", "created_at"};
types::PropertyId id(const std::string& name) {
  const auto at = std::find(kNames.begin(), kNames.end(), name);
  return types::PropertyId(static_cast<std::uint64_t>(at - kNames.begin()) + 1);
}

struct Node {
  std::uint64_t id;
  std::vector<PV> properties;
};
struct Edge {
  std::uint64_t id, from, to;
  std::vector<PV> properties;
};
struct GraphCase {
  std::string name;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

std::vector<GraphCase> graphs() {
  const auto text = [](const char* s) { return ScalarValue::string(s); };
  std::vector<GraphCase> out = {
      {"no entities", {}, {}},
      {"entities without keys", {{1, {}}, {2, {}}}, {{10, 1, 2, {}}}},
      {"keys first seen out of byte order",
       {{1, {{id("b"), text("x")}}},
        {2, {{id("B"), ScalarValue::float_(0.5)}, {id("a"), ScalarValue::integer(1)}}},
        {3, {}},
        {4, {{id("\xC3\xA9t\xC3\xA9"), ScalarValue::boolean(true)}, {id("a b"), text("")}, {id("b"), text("y")}}}},
       {{10, 1, 2, {{id("ab"), ScalarValue::integer(3)}}}, {11, 2, 4, {{id("a"), text("r")}}}, {12, 4, 4, {}}}},
  };
  // Many entities, each holding a pattern of keys, so that rows are
  // written next to each other.
  GraphCase many{"many entities", {}, {}};
  for (std::uint64_t i = 1; i <= 3000; ++i) {
    std::vector<PV> properties;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if ((i * 7 + k * 3) % (k + 2) == 0) properties.push_back({id(kNames[k]), ScalarValue::integer(int64_t(i))});
    }
    many.nodes.push_back({i, properties});
    if (i > 1) many.edges.push_back({10000 + i, i - 1, i, i % 4 == 0 ? properties : std::vector<PV>{}});
  }
  out.push_back(std::move(many));
  return out;
}

const std::vector<std::string> kReads = {
    "MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k",
    "MATCH ()-[r:T]-() UNWIND keys(r) AS k RETURN DISTINCT k",
};

struct Setup {
  cypher::test_support::WriteGraph g;
  types::Rc<graph::GraphSnapshot> snapshot;
  std::unique_ptr<MetalBackend> metal;
  std::unique_ptr<execution::CpuBackend> cpu;
  types::ProjectId project = execution::testing::project(7);
};

std::unique_ptr<Setup> setup(const GraphCase& c) {
  auto s = std::make_unique<Setup>();
  s->g.declare({"P"}, kNames, {"T"});
  for (const auto& n : c.nodes) s->g.node(n.id, {types::LabelId(1)}, n.properties);
  for (const auto& e : c.edges) s->g.edge(e.id, e.from, e.to, e.properties);
  auto snapshot = s->g.store.snapshot();
  EXPECT_TRUE(snapshot);
  if (!snapshot) return nullptr;
  s->snapshot = types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot));
  auto metal = MetalBackend::with_governor(0, testing::governor());
  EXPECT_TRUE(metal);
  if (!metal) return nullptr;
  s->metal = std::move(*metal);
  s->cpu = std::make_unique<execution::CpuBackend>(testing::governor());
  const types::Bookmark bookmark{1, 1};
  EXPECT_TRUE(s->metal->admit_project(execution::testing::image_of(s->snapshot, s->project, bookmark)));
  EXPECT_TRUE(s->cpu->admit_project(execution::testing::image_of(s->snapshot, s->project, bookmark)));
  return s;
}

using Compiler = types::Result<std::optional<cypher::resident::CompiledSealedSegmentedPlan>> (*)(
    const cypher::PhysicalPlan&, const cypher::resident::ResidentInputs&, const execution::ResidentReference&);

// The program `compile` builds for `text`, aimed at the admitted image.
std::optional<ResidentSegmentedAggregationRequest> program(
    const Setup& s, const std::string& text,
    Compiler compile = &cypher::resident::compile_segmented_property_keys_distinct, bool required = true) {
  const auto plan = cypher::test_support::planned(text);
  if (!plan) return std::nullopt;
  auto image = execution::testing::image_of(s.snapshot, s.project, types::Bookmark{1, 1});
  const auto reference = execution::ResidentReference::from_image(std::move(image));
  types::ExecutionContext execution;
  cypher::resident::Parameters parameters;
  cypher::resident::ResidentInputs in;
  in.execution = &execution;
  in.graph = &s.g.store;
  in.names = &s.g.store.catalog();
  in.parameters = &parameters;
  in.row_budget = 4294967295ull;
  in.project = s.project;
  in.expected_bookmark = reference.bookmark;
  auto out = compile(*plan, in, reference);
  EXPECT_TRUE(out) << text << ": " << out.error().message();
  EXPECT_TRUE(!required || (out && *out)) << text << ": not compiled";
  if (!out || !*out) return std::nullopt;
  ResidentSegmentedAggregationRequest q = std::move((*out)->request);
  const auto device = s.metal->device_image(s.project);
  EXPECT_TRUE(device);
  if (!device) return std::nullopt;
  q.expected_bookmark = device->bookmark;
  q.expected_graph_revision = device->graph_revision;
  q.expected_layout_version = device->layout_version;
  return q;
}

// The device's answer is the reference's, or its error; returns the rows.
std::uint64_t expect_as_reference(const Setup& s, const ResidentSegmentedAggregationRequest& q,
                                  const std::string& what) {
  const types::CancellationToken cancel;
  const auto cpu = s.cpu->execute_segmented_aggregation(q, cancel);
  const auto metal = s.metal->execute_segmented_aggregation(q, cancel);
  EXPECT_EQ(metal.has_value(), cpu.has_value())
      << what << ": " << (metal ? cpu.error().message() : metal.error().message());
  if (!metal || !cpu) {
    if (!metal && !cpu) {
      EXPECT_EQ(metal.error().code(), cpu.error().code()) << what;
      EXPECT_EQ(metal.error().message(), cpu.error().message()) << what;
    }
    return 0;
  }
  EXPECT_EQ(metal->output, cpu->output) << what;
  EXPECT_EQ(metal->fingerprint, cpu->fingerprint) << what;
  EXPECT_EQ(metal->graph_dependencies, cpu->graph_dependencies) << what;
  EXPECT_EQ(metal->receipts.size(), cpu->receipts.size()) << what;
  for (std::size_t i = 0; i < std::min(metal->receipts.size(), cpu->receipts.size()); ++i) {
    EXPECT_EQ(metal->receipts[i].obligation, cpu->receipts[i].obligation) << what << " receipt " << i;
    EXPECT_EQ(metal->receipts[i].input_cardinality, cpu->receipts[i].input_cardinality) << what << " receipt " << i;
    EXPECT_EQ(metal->receipts[i].output_cardinality, cpu->receipts[i].output_cardinality) << what << " receipt " << i;
    EXPECT_EQ(metal->receipts[i].completion, execution::ResidentDeviceCompletion::Metal) << what;
  }
  const auto checked =
      ResidentSegmentedAggregationResult::validate_for_publication(*metal, q, execution::BackendKind::Metal);
  EXPECT_TRUE(checked) << what << ": " << (checked ? "" : checked.error().message());
  return metal->output.row_count;
}

TEST(SegmentedKeys, DistinctKeysAnswerAsTheReference) {
  for (const GraphCase& c : graphs()) {
    const auto s = setup(c);
    ASSERT_TRUE(s) << c.name;
    for (const std::string& text : kReads) {
      const std::string what = fmt::format("{}: {}", c.name, text);
      const auto q = program(*s, text);
      ASSERT_TRUE(q) << what;
      const std::uint64_t rows = expect_as_reference(*s, *q, what);
      if (c.name == "keys first seen out of byte order") {
        EXPECT_EQ(rows, text.find("(n)") != std::string::npos ? 5u : 2u) << what;
      }
    }
  }
}

// Properties of a group's entity read after the aggregate: texts, floats,
// integers and properties some entities lack, of nodes and
// relationships, ordered and filtered after the read.
TEST(SegmentedKeys, PropertyReadsAfterTheAggregateAnswerAsTheReference) {
  const std::vector<std::string> reads = {
      "MATCH (a:P)-[:T]->(b) WITH a, count(*) AS c RETURN a.b AS x, c ORDER BY c DESC, x",
      "MATCH (a:P)-[:T]->(b) WITH b, count(*) AS c RETURN b.B AS x, b.a AS y, c",
      "MATCH (a:P)-[r:T]->(b) WITH r, count(*) AS c RETURN r.ab AS x, r.a AS y, c",
      "MATCH (a:P)-[:T]->(b) WITH a, count(*) AS c WHERE c > 1 RETURN a.a AS x, a.b AS y, c ORDER BY y DESC",
  };
  std::uint64_t compiled = 0;
  for (const GraphCase& c : graphs()) {
    const auto s = setup(c);
    ASSERT_TRUE(s) << c.name;
    for (const std::string& text : reads) {
      const std::string what = fmt::format("{}: {}", c.name, text);
      // A property no entity holds has no column to read: the host's.
      const auto q = program(*s, text, &cypher::resident::compile_segmented_graph_program, false);
      if (!q) continue;
      ++compiled;
      expect_as_reference(*s, *q, what);
    }
  }
  EXPECT_EQ(compiled, 5u);
}

// The UNWIND's bounds fail on the device as on the reference: unwound
// rows past the row budget, and the relation's rows past it, which fail
// first on both. (A validated program admits as many list items as there
// are descriptors, so no row lists more keys than it admits.)
TEST(SegmentedKeys, UnwindBoundsFailAsTheReference) {
  const GraphCase c = graphs()[2];
  const auto s = setup(c);
  ASSERT_TRUE(s);
  const auto q = program(*s, kReads[0]);
  ASSERT_TRUE(q);
  struct Bound {
    const char* name;
    std::uint32_t rows;
    bool fails;
  };
  // Four nodes holding 1, 2, 0 and 3 keys: 6 unwound rows.
  for (const Bound& b : {Bound{"every row within", 6, false}, Bound{"one unwound row past", 5, true},
                         Bound{"the relation's rows past", 3, true}}) {
    auto forged = *q;
    forged.program->maximum_intermediate_rows = b.rows;
    const auto valid = ResidentSegmentedAggregationRequest::validate(forged);
    ASSERT_TRUE(valid) << b.name << ": " << valid.error().message();
    EXPECT_EQ(expect_as_reference(*s, forged, b.name), b.fails ? 0u : 5u) << b.name;
  }
}

// Grouping keys and aggregate inputs that compute integer arithmetic, over
// graphs whose rows hit each of the host's failures in a known order: the
// device's answer is the reference's (errors included: the first in row
// order, then column order), or a refusal where it names one.
TEST(SegmentedKeys, ArithmeticKeysAnswerAsTheReference) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto text = [](const char* t) { return ScalarValue::string(t); };
  const std::vector<const char*> cities = {"Ulm", "Ulm an der Donau", "K\xC3\xB6ln", "\xE6\x9D\xB1\xE4\xBA\xAC", "",
                                           "Ulm"};
  GraphCase small{"small integers, texts and missing values", {}, {}};
  for (std::uint64_t i = 1; i <= 300; ++i) {
    std::vector<PV> p;
    if (i % 7 != 0) p.push_back({id("a"), ScalarValue::integer(std::int64_t(i * 37 % 41) - 20)});
    if (i % 5 != 0) p.push_back({id("b"), text(cities[i % cities.size()])});
    if (i % 3 == 0) p.push_back({id("ab"), ScalarValue::integer(std::int64_t(i % 4) - 2)});
    if (i % 11 == 0) p.push_back({id("B"), ScalarValue::float_(0.5 * double(i))});
    small.nodes.push_back({i, std::move(p)});
    if (i > 1) small.edges.push_back({1000 + i, i - 1, i, {}});
  }
  // Row 1 the largest integer, row 2 zero, row 3 the least.
  const GraphCase extremes{"the largest and least integers",
                           {{1, {{id("a"), ScalarValue::integer(kMax)}, {id("ab"), ScalarValue::integer(1)}}},
                            {2, {{id("a"), ScalarValue::integer(0)}}},
                            {3, {{id("a"), ScalarValue::integer(kMin)}, {id("ab"), ScalarValue::integer(-1)}}}},
                           {}};
  enum Outcome { kAnswer, kError, kRefused };
  struct Case {
    const GraphCase* graph;
    std::string read;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {&small, "MATCH (n:P) RETURN n.a % 3 AS k, count(*) AS c", kAnswer},
      {&small, "MATCH (n:P) RETURN n.a / -3 AS k, n.a % -3 AS m, count(*) AS c", kAnswer},
      {&small, "MATCH (n:P) RETURN -n.a AS k, +n.a AS p, null + n.a AS z, count(*) AS c", kAnswer},
      {&small, "MATCH (n:P) RETURN n.a - n.ab * 2 AS k, sum(n.a % 5) AS s, max(n.ab - 1) AS m", kAnswer},
      {&small, "MATCH (n:P) RETURN n.a % 3 AS k, min(n.b) AS lo, max(n.b) AS hi, count(DISTINCT n.b) AS d ORDER BY k",
       kAnswer},
      {&small, "MATCH (a:P)-[:T]->(b) RETURN a.a % 4 AS k, b.a % 4 - a.a AS j, count(*) AS c ORDER BY c DESC, k, j",
       kAnswer},
      {&small, "MATCH (n:P) RETURN n.a / (n.ab - n.ab) AS k, count(*) AS c", kError},
      {&small, "MATCH (n:P) RETURN n.a % 0 AS k, count(*) AS c", kError},
      {&small, "MATCH (n:P) RETURN n.a + n.B AS k, count(*) AS c", kRefused},
      {&small, "MATCH (n:P) RETURN n.B * 2 AS k, count(*) AS c", kRefused},
      {&extremes, "MATCH (n:P) RETURN n.a % -1 AS k, n.a / 1 AS d, count(*) AS c", kAnswer},
      {&extremes, "MATCH (n:P) RETURN n.a + 1 AS k, count(*) AS c", kError},
      {&extremes, "MATCH (n:P) RETURN n.a - 1 AS k, count(*) AS c", kError},
      {&extremes, "MATCH (n:P) RETURN n.a * 2 AS k, count(*) AS c", kError},
      {&extremes, "MATCH (n:P) RETURN -n.a AS k, count(*) AS c", kError},
      {&extremes, "MATCH (n:P) RETURN n.a / n.ab AS k, count(*) AS c", kError},
      {&extremes, "MATCH (n:P) RETURN null + n.a * 2 AS k, count(*) AS c", kError},
      // Row 1 fails in the second key, row 3 in the first: row order.
      {&extremes, "MATCH (n:P) RETURN n.a - 1 AS x, n.a + 1 AS y, count(*) AS c", kError},
      {&extremes, "MATCH (n:P) RETURN n.a AS k, sum(n.a - 1) AS s", kError},
  };
  std::map<const GraphCase*, std::unique_ptr<segmented_keys_test::Setup>> setups;
  for (const Case& c : cases) {
    auto& s = setups[c.graph];
    if (!s) s = setup(*c.graph);
    ASSERT_TRUE(s) << c.graph->name;
    const std::string what = fmt::format("{}: {}", c.graph->name, c.read);
    const auto q = program(*s, c.read, &cypher::resident::compile_segmented_graph_program);
    ASSERT_TRUE(q) << what;
    const types::CancellationToken cancel;
    const auto metal = s->metal->execute_segmented_aggregation(*q, cancel);
    if (c.outcome == kRefused) {
      ASSERT_FALSE(metal) << what;
      EXPECT_EQ(metal.error().code(), ErrorCode::GpuAdmissionFailure) << what << ": " << metal.error().message();
      continue;
    }
    EXPECT_EQ(metal.has_value(), c.outcome == kAnswer) << what << ": " << (metal ? "" : metal.error().message());
    expect_as_reference(*s, *q, what);
  }
}

// The decoder keeps a packet of 0s and 1s of the right length and counts
// each row's keys; a byte flipped anywhere, a key of a null entity and a
// short or long packet are errors.
TEST(SegmentedKeys, CorruptPresencePacketsAreErrors) {
  const std::vector<std::uint32_t> entities = {0, execution::kNullableNullRow, 5};
  const std::vector<std::uint8_t> good = {1, 0, 1, 0, 0, 0, 0, 1, 1};
  const auto decoded = decode_segmented_key_presence(good, entities, 3);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, (std::vector<std::uint32_t>{2, 0, 2}));
  const auto expect_corrupt = [](const auto& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
  };
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const std::uint8_t flip : {std::uint8_t{2}, std::uint8_t{0x80}}) {
      auto bad = good;
      bad[i] ^= flip;
      expect_corrupt(decode_segmented_key_presence(bad, entities, 3), fmt::format("byte {} ^ {}", i, flip));
    }
    // A flip of the low bit is a well-formed packet unless the row's
    // entity is null.
    auto low = good;
    low[i] ^= 1;
    const auto r = decode_segmented_key_presence(low, entities, 3);
    if (i / 3 == 1) {
      expect_corrupt(r, fmt::format("a key of the null entity at {}", i));
    } else {
      EXPECT_TRUE(r) << i;
    }
  }
  expect_corrupt(decode_segmented_key_presence(std::span(good).first(8), entities, 3), "a byte short");
  auto longer = good;
  longer.push_back(0);
  expect_corrupt(decode_segmented_key_presence(longer, entities, 3), "a byte long");
  expect_corrupt(decode_segmented_key_presence(good, entities, 4), "more keys");
  const auto none = decode_segmented_key_presence({}, entities, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<std::uint32_t>{0, 0, 0}));
}

// The gathered values' decoder keeps (held, value) pairs of 0 and 1 with
// a value only where one is held and never for a null entity; a flipped
// word anywhere or a packet of the wrong length is an error.
TEST(SegmentedKeys, CorruptGatheredValuesAreErrors) {
  const std::vector<std::uint32_t> entities = {4, execution::kNullableNullRow, 0};
  const std::vector<std::uint64_t> good = {1, 0x8000000000000001u, 0, 0, 0, 0};
  const auto decoded = decode_segmented_gathered_values(good, entities);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, (std::vector<std::optional<std::uint64_t>>{0x8000000000000001u, std::nullopt, std::nullopt}));
  const auto expect_corrupt = [](const auto& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
  };
  for (std::size_t w = 0; w < good.size(); ++w) {
    for (const std::uint64_t flip : {std::uint64_t{2}, std::uint64_t{1} << 40}) {
      auto bad = good;
      bad[w] ^= flip;
      // A held value's own bits are the value: any is well formed.
      if (w == 1) {
        EXPECT_TRUE(decode_segmented_gathered_values(bad, entities)) << w;
        continue;
      }
      expect_corrupt(decode_segmented_gathered_values(bad, entities), fmt::format("word {} ^ {}", w, flip));
    }
  }
  // The null entity's row claiming a value, and a row holding none that
  // carries one.
  auto held = good;
  held[2] = 1;
  expect_corrupt(decode_segmented_gathered_values(held, entities), "a value of the null entity");
  auto stray = good;
  stray[5] = 7;
  expect_corrupt(decode_segmented_gathered_values(stray, entities), "a value of a row holding none");
  expect_corrupt(decode_segmented_gathered_values(std::span(good).first(5), entities), "a word short");
  expect_corrupt(decode_segmented_gathered_values(std::span(good).first(4), entities), "a row short");
}

// The arithmetic decoder keeps (status, tag, payload) words of integers and
// nulls; a word flipped anywhere but an integer's payload, a null with a
// payload and a packet of the wrong length are errors. A failure is the
// reference's error for the first failing cell, an uncovered operand the
// device's refusal.
TEST(SegmentedKeys, CorruptArithmeticPacketsAreErrors) {
  using Tag = execution::ResidentSegmentedValueTag;
  const std::vector<std::uint64_t> good = {0, 2, 5, 0, 0, 0, 0, 2, std::uint64_t(-3), 0, 2, 1};
  const auto decoded = decode_segmented_arithmetic(good, 2, 2);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, (std::vector<execution::ResidentSegmentedCell>{
                          {Tag::Integer, 5, 0}, {}, {Tag::Integer, std::uint64_t(-3), 0}, {Tag::Integer, 1, 0}}));
  const auto expect_corrupt = [](const auto& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
  };
  for (std::size_t w = 0; w < good.size(); ++w) {
    for (const std::uint64_t flip : {std::uint64_t{8}, std::uint64_t{1} << 40}) {
      auto bad = good;
      bad[w] ^= flip;
      // An integer's payload is its value: any is well formed.
      if (w % 3 == 2 && w != 5) {
        EXPECT_TRUE(decode_segmented_arithmetic(bad, 2, 2)) << w;
        continue;
      }
      expect_corrupt(decode_segmented_arithmetic(bad, 2, 2), fmt::format("word {} ^ {}", w, flip));
    }
  }
  for (const auto& [words, programs] : {std::pair<std::size_t, std::uint64_t>{11, 2}, {12, 3}, {10, 2}}) {
    const auto r = decode_segmented_arithmetic(std::span(good).first(words), 2, programs);
    expect_corrupt(r, fmt::format("{} words of {} programs", words, programs));
    if (!r) {
      EXPECT_EQ(r.error().message(), "native Metal segmented graph program returned the wrong packet length");
    }
  }
  struct Failed {
    std::vector<std::uint64_t> words;
    ErrorCode code;
    std::string message;
  };
  for (const Failed& f : {
           Failed{{0, 2, 1, 2, 0, 0, 1, 0, 0, 0, 0, 0}, ErrorCode::QueryType, "integer arithmetic overflow"},
           Failed{{0, 0, 0, 0, 0, 0, 1, 0, 0, 3, 0, 0}, ErrorCode::QueryType, "integer addition overflow"},
           Failed{{4, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}, ErrorCode::QueryType, "modulo by zero"},
           Failed{{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, ErrorCode::QueryType, "integer negation overflow"},
           Failed{{6, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0},
                  ErrorCode::GpuAdmissionFailure,
                  "native Metal segmented graph expression requires a different value type"},
       }) {
    const auto r = decode_segmented_arithmetic(f.words, 2, 2);
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().code(), f.code) << f.message;
    if (!f.message.empty()) {
      EXPECT_EQ(r.error().message(), f.message);
    }
  }
}

// Programs the device does not run decline with the reason the device
// gives; the statement then runs on the host. Each case changes one part
// of a program the device runs.
TEST(SegmentedKeys, RefusedProgramsNameTheirReason) {
  using Expr = execution::ResidentQuantifierExpression;
  using Value = execution::ResidentQuantifierValue;
  using B = execution::ResidentQuantifierBinary;
  namespace op = execution::segmented_operation;
  GraphCase one{"one edge", {{1, {{id("a"), ScalarValue::integer(3)}}}, {2, {}}}, {{1001, 1, 2, {}}}};
  const auto s = setup(one);
  ASSERT_TRUE(s);
  const auto base = program(*s, "MATCH (n:P) RETURN n.a % 3 AS k, sum(n.a) AS s, count(*) AS c",
                            &cypher::resident::compile_segmented_graph_program);
  ASSERT_TRUE(base);
  ASSERT_TRUE(plan_segmented_graph_program(*base)) << "the program changed";
  auto& stages = base->program->stages;
  const auto at = std::find_if(stages.begin(), stages.end(),
                               [](const auto& st) { return std::holds_alternative<op::Aggregate>(st.operation); });
  ASSERT_NE(at, stages.end());
  const std::size_t aggregate = static_cast<std::size_t>(at - stages.begin());
  const Expr bound = std::get<op::Aggregate>(at->operation).reductions[0].input.value();
  ASSERT_EQ(bound.kind, Expr::Kind::Slot);
  constexpr execution::ResidentQuantifierSlot kUnbound = 250;
  using Program = execution::ResidentSegmentedAggregationProgram;
  const auto key = [&](Expr e) {
    return
        [e, aggregate](Program& p) { std::get<op::Aggregate>(p.stages[aggregate].operation).groups[0].expression = e; };
  };
  const auto input = [&](Expr e) {
    return
        [e, aggregate](Program& p) { std::get<op::Aggregate>(p.stages[aggregate].operation).reductions[0].input = e; };
  };
  Expr to_string;
  to_string.kind = Expr::Kind::Function;
  to_string.function = execution::ResidentQuantifierFunction::ToString;
  to_string.children.push_back(bound);
  Expr property;
  property.kind = Expr::Kind::Property;
  property.key = "a";
  property.children.push_back(bound);
  const Expr text = Expr::of_literal(Value::of_string("x"));
  const std::string lowering = "Metal segmented graph expression has no complete native lowering";
  const std::string literal = "Metal segmented graph expressions do not admit literal documents or strings";
  const struct {
    std::string what;
    std::function<void(Program&)> change;
    std::string message;
  } cases[] = {
      {"a key of toString", key(to_string), lowering},
      {"a key reading a property", key(Expr::of_binary(property, B::Add, bound)), lowering},
      {"an input of toString", input(to_string), lowering},
      {"a key of OR", key(Expr::of_binary(bound, B::Or, bound)),
       "Metal segmented graph expression uses an unsupported binary operation"},
      {"an input of STARTS WITH", input(Expr::of_binary(bound, B::StartsWith, text)),
       "Metal segmented graph expression uses an unsupported binary operation"},
      {"a key adding a text", key(Expr::of_binary(bound, B::Add, text)), literal},
      {"an input adding a list",
       input(Expr::of_binary(bound, B::Add, Expr::of_literal(Value::of_list({Value::of_integer(1)})))), literal},
      {"a key of an unbound slot", key(Expr::of_slot(kUnbound)),
       "Metal segmented graph grouping references a non-source slot"},
      {"a key computing an unbound slot", key(Expr::of_binary(Expr::of_slot(kUnbound), B::Add, bound)),
       "Metal segmented graph source expression references a non-source slot"},
      {"an input of an unbound slot", input(Expr::of_slot(kUnbound)),
       "Metal segmented graph reduction references a non-source slot"},
      {"two stages before the aggregate",
       [&](Program& p) {
         p.stages.insert(p.stages.begin(), 2, {op::Limit{3}, p.stages[aggregate].obligation});
       },
       "Metal segmented graph admits at most one pre-aggregate ORDER stage"},
      {"no aggregate", [&](Program& p) { p.stages[aggregate].operation = op::Limit{3}; },
       "Metal segmented graph program omits aggregation"},
      {"the keys of an entity after the aggregate",
       [&](Program& p) {
         p.stages.push_back({op::PropertyKeys{}, p.stages[aggregate].obligation});
       },
       "Metal segmented graph program contains an unsupported aggregate or stage"},
  };
  // A count compared with a text after the aggregate: the host compares
  // values of any kinds.
  auto filtered = program(*s, "MATCH (a:P)-[:T]->(b) WITH a, count(*) AS c WHERE c > 0 RETURN a.a AS x, c",
                          &cypher::resident::compile_segmented_graph_program);
  ASSERT_TRUE(filtered);
  for (auto& st : filtered->program->stages) {
    if (auto* f = std::get_if<op::Filter>(&st.operation)) {
      for (auto& side : f->predicate.children)
        if (side.kind == Expr::Kind::Literal) side.literal = Value::of_string("x");
    }
  }
  const types::CancellationToken cancel;
  const auto compared = s->metal->execute_segmented_aggregation(*filtered, cancel);
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(compared.error().message(), "native Metal segmented graph expression requires a different value type");
  // The keys of a node read as a relationship's.
  auto keys = program(*s, kReads[0]);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(plan_segmented_graph_program(*keys));
  std::get<op::PropertyKeys>(keys->program->stages[0].operation).kind =
      execution::ResidentQuantifierEntityKind::Relationship;
  const auto crossed = plan_segmented_graph_program(*keys);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(crossed.error().message(), "Metal PropertyKeys source is not its sealed nullable entity kind");
  for (const auto& c : cases) {
    auto q = *base;
    c.change(*q.program);
    const auto planned = plan_segmented_graph_program(q);
    ASSERT_FALSE(planned) << c.what;
    EXPECT_EQ(planned.error().code(), ErrorCode::GpuAdmissionFailure) << c.what;
    EXPECT_EQ(planned.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qv::gpu::segmented_keys_test
