// Every statement of resident_corpus.cypher runs twice on one graph with a
// current CPU image: on the resident route and with the route declined. Both
// answers must be the same: columns, rows (in order where the statement
// orders them, else as multisets), counters, and errors by code and message.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <array>
#include <optional>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cypher/exec/plan_driver.h"
#include "cypher/exec/query_engine.h"
#include "cypher/resident/planned_statement.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/iso_text.h"
#include "execution/temporal/result_bridge.h"
#include "execution/temporal/temporal_cases.h"
#include "execution/result/order.h"
#include "graph/index/catalog.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/vector_column.h"
#include "graph/index/vector/vector_image.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/store_test_util.h"
#include "graph/temporal/store.h"

namespace qv::cypher::exec::resident_differential_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::ResultValue;

// 48 nodes: L1 on even ids, L2 on multiples of 3, L3 on multiples of 5.
// p1 = id (integer column), p2 = "n<id>" but on every seventh node, p3 =
// id × 3 or null on every fourth, p4 a Boolean, p5 mixed (integer, float,
// string), p6 a float (with NaN, 0.0 and -0.0), lead a duration of L3, day a date and at a
// zoned date-time of L3, span a duration of L2. T1 from i to (7i + 3) mod 48 + 1, T2
// from every even i to i + 1 (with p1 = i mod 3 and on every fourth p2),
// a self-loop on 5 and two parallel relationships 1 -> 2.
graph::GraphStore corpus_store() {
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::DeclareProperty{"p6", st::P(6)}));
  for (const auto& [name, id] :
       {std::pair{"tv", 7}, {"tf", 8}, {"tw", 9}, {"lead", 10}, {"day", 11}, {"at", 12}, {"span", 13}}) {
    EXPECT_TRUE(g.apply(mu::DeclareProperty{name, st::P(id)}));
  }
  constexpr std::uint64_t kNodes = 48;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    std::vector<graph::StoreLabelId> labels;
    if (id % 2 == 0) labels.push_back(st::L(1));
    if (id % 3 == 0) labels.push_back(st::L(2));
    if (id % 5 == 0) labels.push_back(st::L(3));
    std::vector<graph::PropertyPair> props;
    props.push_back({st::P(1), st::I(static_cast<std::int64_t>(id))});
    if (id % 7 != 0) props.push_back({st::P(2), st::S("n" + std::to_string(id))});
    if (id % 4 != 0) props.push_back({st::P(3), st::I(static_cast<std::int64_t>(id * 3 % 40))});
    props.push_back({st::P(4), types::ScalarValue::boolean(id % 3 == 1)});
    if (id % 3 == 0) props.push_back({st::P(5), st::I(static_cast<std::int64_t>(id % 4))});
    if (id % 3 == 1) props.push_back({st::P(5), types::ScalarValue::float_(static_cast<double>(id % 4) + 0.5)});
    if (id % 3 == 2) props.push_back({st::P(5), st::S("x")});
    // p6 a float column with a NaN, 0.0 and -0.0.
    const double p6 = id == 7 ? std::nan("") : id == 8 ? -0.0 : id == 9 ? 0.0 : static_cast<double>(id % 10) / 4;
    if (id % 6 != 0) props.push_back({st::P(6), types::ScalarValue::float_(p6)});
    // lead a duration of L3 (months on 20, negative on 30), an integer on
    // 15, none on 40 and 45.
    if (id % 5 == 0 && id != 40 && id != 45) {
      const auto d = id == 20 ? types::Duration{1, 0, 0, 0}
                     : id == 30
                         ? types::Duration{0, -3, -7200, 500'000'000}
                         : types::Duration{0, static_cast<std::int64_t>(id), static_cast<std::int64_t>(id) * 60, 5};
      props.push_back({st::P(10), id == 15 ? st::I(3) : types::ScalarValue::duration(d)});
    }
    // day a date and at a zoned date-time of L3 (none on 45): day 2024-01-31
    // on 10, at in Europe/Paris on the multiples of 10, else at +05:30.
    if (id % 5 == 0 && id != 45) {
      const auto n = static_cast<std::int64_t>(id);
      props.push_back({st::P(11), types::ScalarValue::date(id == 10 ? 19753 : 19700 + n)});
      const char* zone = id % 10 == 0 ? "Europe/Paris" : "+05:30";
      props.push_back({st::P(12), types::ScalarValue::zoned_date_time(types::ZonedDateTime{
                                      1'711'846'800 + n * 3600, 0, types::SharedText::copy_of(zone)})});
    }
    // span a column of durations on L2 (none on 9): negative parts on 6, and
    // on 21 seconds whose nanoseconds overflow.
    if (id % 3 == 0 && id != 9) {
      const auto n = static_cast<std::int64_t>(id);
      const auto d = id == 6    ? types::Duration{-14, -10, -3725, 500'000'000}
                     : id == 21 ? types::Duration{0, 0, 10'000'000'000, 0}
                                : types::Duration{n, n * 2, n * 100 + 7, static_cast<std::int32_t>(n * 1000)};
      props.push_back({st::P(13), types::ScalarValue::duration(d)});
    }
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, std::move(labels), std::move(props))}));
  }
  std::uint64_t edge = 1000;
  for (std::uint64_t i = 1; i <= kNodes; ++i) {
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge++, i, (7 * i + 3) % kNodes + 1, 1)}));
    if (i % 2 == 0 && i < kNodes) {
      // T2 relationships carry p1 = i mod 3 and, on every fourth, p2.
      std::vector<graph::PropertyPair> props{{st::P(1), st::I(static_cast<std::int64_t>(i % 3))}};
      if (i % 4 == 0) props.push_back({st::P(2), st::S("w" + std::to_string(i))});
      EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge++, i, i + 1, 2, std::move(props))}));
    }
  }
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge++, 5, 5, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge++, 1, 2, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge++, 1, 2, 2)}));
  return g;
}

// Temporal properties: tv an integer series of L1 (the even nodes), tf a
// float series of L2, tw an integer series declared for both L2 and L3 (so
// a node with both labels has no single target). Node k of L1 holds tv at
// times 10j + k mod 3 (j < 5), valued 10k + j, null where j = 2 and 4 | k;
// node 2 holds a second sample at time 10 of a later sequence. Sequences
// stay within the graph's revision (1), the bookmark the statements read at,
// as the database's log positions do.
graph::TemporalStore corpus_temporal() {
  graph::TemporalStore t;
  using graph::TemporalType;
  const auto declare = [&](std::uint64_t label, std::uint64_t property, TemporalType type) {
    EXPECT_TRUE(t.declare(
        graph::TemporalDeclaration{types::EntityKind::Node, label, types::PropertyId(property), type, INT64_MAX}, 0));
  };
  declare(1, 7, TemporalType::Integer);
  declare(2, 8, TemporalType::Float);
  declare(2, 9, TemporalType::Integer);
  declare(3, 9, TemporalType::Integer);
  const std::uint8_t node = graph::entity_kind_code(types::EntityKind::Node);
  const auto append = [&](std::uint64_t label, std::uint64_t entity, std::uint64_t property, std::int64_t time,
                          std::uint64_t sequence, types::ScalarValue value) {
    graph::TemporalSample s{entity, types::PropertyId(property), time, sequence, std::move(value)};
    EXPECT_TRUE(t.append(node, label, s, 0));
  };
  for (std::uint64_t k = 2; k <= 48; k += 2) {
    for (std::int64_t j = 0; j < 5; ++j) {
      const std::int64_t time = 10 * j + static_cast<std::int64_t>(k % 3);
      append(1, k, 7, time, 0,
             j == 2 && k % 4 == 0 ? types::ScalarValue::null() : st::I(static_cast<std::int64_t>(10 * k) + j));
    }
  }
  append(1, 2, 7, 12, 1, st::I(-1));
  for (std::uint64_t k = 3; k <= 48; k += 3) append(2, k, 8, 5, 1, types::ScalarValue::float_(0.5));
  for (std::uint64_t k = 3; k <= 48; k += 3) append(2, k, 9, 5, 1, st::I(1));
  for (std::uint64_t k = 5; k <= 48; k += 5) append(3, k, 9, 6, 1, st::I(2));
  return t;
}

std::vector<std::string> corpus() {
  // ctest names the test data folder; a run by hand finds the file beside
  // this source.
  const char* data = std::getenv("QV_TEST_DATA");
  const auto path = data ? std::filesystem::path(data).parent_path() / "cypher" / "exec" / "resident_corpus.cypher"
                         : std::filesystem::path(__FILE__).parent_path() / "resident_corpus.cypher";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

std::string text(const ResultValue& v) {
  if (const auto* s = v.as_scalar()) {
    switch (s->kind()) {
      case types::ValueKind::Null: return "null";
      case types::ValueKind::Boolean: return s->as_boolean() ? "true" : "false";
      case types::ValueKind::Integer: return std::to_string(s->as_integer());
      case types::ValueKind::Float: return fmt::format("{}f", s->as_float());
      case types::ValueKind::String: return fmt::format("'{}'", s->as_string().view());
      default: return "scalar";
    }
  }
  if (const auto* n = v.as_node()) return fmt::format("node({})", n->id.value);
  if (const auto* e = v.as_relationship()) return fmt::format("rel({})", e->id.value);
  if (const auto* p = v.as_path()) {
    std::string out = "path(";
    for (std::size_t i = 0; i < p->nodes.size(); ++i) {
      out += std::to_string(p->nodes[i].id.value);
      if (i < p->relationships.size()) out += fmt::format("-{}-", p->relationships[i].id.value);
    }
    return out + ")";
  }
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (const auto& item : *l) out += text(item) + ",";
    return out + "]";
  }
  return "value";
}

using Rows = std::vector<std::vector<ResultValue>>;

Rows rows_of(const execution::QueryResult& result) {
  Rows rows;
  for (const auto& batch : result.batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      std::vector<ResultValue> row;
      for (const auto& column : batch.columns) row.push_back(column.values[r]);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

void sort_rows(Rows& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const ResultValue& x, const ResultValue& y) { return execution::total_compare(x, y) < 0; });
  });
}

std::string rows_text(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (const auto& v : row) out += text(v) + " ";
    out += "| ";
  }
  return out;
}

// Statements whose values change from run to run: only their shape and row
// count are compared.
bool volatile_values(const std::string& statement) {
  std::string lower = statement;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* f : {"rand(", "randomuuid(", "timestamp(", "datetime(", "date(", "time("}) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

bool orders_rows(const std::string& statement) {
  std::string upper = statement;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.find("ORDER BY") != std::string::npos;
}

// lib.rank: k NUMBER? -> label STRING, w FLOAT? (two rows for 2, one for
// 2.5, 3 and null); lib.unit: no fields, three rows; lib.one: no fields,
// one row; lib.named: name STRING
// -> id INTEGER, ok BOOLEAN; lib.neg stores a -0.0.
ProcedureDefinitions stored_procedures() {
  using T = ProcedureValueType;
  auto i = [](std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); };
  auto f = [](double v) { return ResultValue(types::ScalarValue::float_(v)); };
  auto s = [](std::string_view v) { return ResultValue(types::ScalarValue::string(v)); };
  auto b = [](bool v) { return ResultValue(types::ScalarValue::boolean(v)); };
  ProcedureDefinitions out;
  out.emplace("lib.rank", ProcedureDefinition{"lib.rank",
                                              {{"k", true, T::NUMBER}},
                                              {{"label", false, T::STRING}, {"w", true, T::FLOAT}},
                                              {{i(2), s("two"), f(0.5)},
                                               {f(2.5), s("two and a half"), ResultValue()},
                                               {i(2), s("second two"), f(1.0)},
                                               {ResultValue(), s("none"), ResultValue()},
                                               {i(3), s("three"), f(2.0)}},
                                              5});
  out.emplace("lib.unit", ProcedureDefinition{"lib.unit", {}, {}, {}, 3});
  out.emplace("lib.one", ProcedureDefinition{"lib.one", {}, {}, {}, 1});
  out.emplace("lib.named",
              ProcedureDefinition{"lib.named",
                                  {{"name", false, T::STRING}},
                                  {{"id", false, T::INTEGER}, {"ok", false, T::BOOLEAN}},
                                  {{s("n5"), i(5), b(true)}, {s("n6"), i(6), b(false)}, {s("n5"), i(55), b(false)}},
                                  3});
  out.emplace("lib.neg", ProcedureDefinition{"lib.neg",
                                             {{"b", false, T::BOOLEAN}},
                                             {{"f", false, T::FLOAT}},
                                             {{b(true), f(-0.0)}, {b(false), f(1.5)}},
                                             2});
  return out;
}

// Node vectors of the "docs" index (owner kDocs): node i at
// (i mod 5 + 1, i mod 3), none on every seventh node, so that many scores tie
// (ties go by id); "empty" (owner kEmpty) holds no vector. Both columns are
// in the host's index and in the image, under one profile.
constexpr types::PropertyId kDocs{20};
constexpr types::PropertyId kEmpty{21};

struct NodeVectors {
  graph::VectorSearchSource docs, empty;
  graph::VectorDeviceImage docs_image, empty_image;
  graph::EmbeddingProfile profile;
};

NodeVectors node_vectors(graph::Similarity similarity) {
  auto docs = graph::VectorIndex::new_with_dtype(2, similarity, graph::EmbeddingDType::F16);
  auto empty = graph::VectorIndex::new_with_dtype(2, similarity, graph::EmbeddingDType::F16);
  EXPECT_TRUE(docs && empty);
  for (std::uint64_t id = 1; id <= 48; ++id) {
    if (id % 7 == 0) continue;
    const std::vector<float> v{static_cast<float>(id % 5 + 1), static_cast<float>(id % 3)};
    auto words = docs->quantize(v);
    EXPECT_TRUE(words);
    EXPECT_TRUE(docs->upsert_quantized(id, *words, 1));
  }
  NodeVectors out;
  auto profile = graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, 2, graph::EmbeddingDType::F16,
                                               false, similarity);
  EXPECT_TRUE(profile);
  out.profile = *profile;
  auto docs_image = graph::vector_device_image(kDocs, *docs);
  auto empty_image = graph::vector_device_image(kEmpty, *empty);
  EXPECT_TRUE(docs_image && empty_image);
  out.docs_image = std::move(*docs_image);
  out.empty_image = std::move(*empty_image);
  out.docs.column = types::Rc<graph::VectorIndex>::make(std::move(*docs));
  out.docs.owner = kDocs.value;
  out.docs.profile_hash = out.profile.profile_hash;
  out.empty.column = types::Rc<graph::VectorIndex>::make(std::move(*empty));
  out.empty.owner = kEmpty.value;
  out.empty.profile_hash = out.profile.profile_hash;
  return out;
}

// The corpus graph's image with the vectors in it, on `backend`.
void admit_with_vectors(execution::CpuBackend& backend, const graph::GraphStore& store,
                        const graph::TemporalStore& temporal, const NodeVectors& vectors) {
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                      temporal, graph::IndexCatalog{});
  ASSERT_TRUE(image) << image.error().message();
  image->indexes.vectors.push_back(vectors.docs_image);
  image->indexes.vectors.push_back(vectors.empty_image);
  image->indexes.profile = vectors.profile;
  ASSERT_TRUE(backend.admit_project(std::move(*image)));
}

class ResidentDifferentialTest : public ::testing::Test {
 protected:
  ResidentDifferentialTest()
      : store(corpus_store()),
        temporal(corpus_temporal()),
        backend(execution::DeviceMemoryGovernor(1ULL << 32, 0)),
        vectors(node_vectors(graph::Similarity::Dot)) {
    admit_with_vectors(backend, store, temporal, vectors);
  }
  ~ResidentDifferentialTest() override { resident::set_resident_route_declined_for_testing(false); }

  ExecutionContext context() {
    ExecutionContext c;
    c.graph = &store;
    c.names = &store.catalog();
    c.temporal_store = &temporal;
    c.expected_bookmark = {0, store.revision()};
    c.backend = &backend;
    c.index_catalog = indexes;
    c.next_node_id = 1000;
    c.next_edge_id = 10000;
    c.write_revision = store.revision() + 1;
    c.parameters.emplace("p", ResultValue(types::ScalarValue::integer(12)));
    c.parameters.emplace("name", ResultValue(types::ScalarValue::string("n5")));
    // Temporal bounds and widths in nanoseconds: integers, a local and a
    // zoned date-time, a duration, and one duration with months.
    c.parameters.emplace("t0", ResultValue(types::ScalarValue::integer(4)));
    c.parameters.emplace("t1", ResultValue(types::ScalarValue::integer(33)));
    c.parameters.emplace("lt", ResultValue(types::ScalarValue::local_date_time(types::LocalDateTime{0, 5})));
    c.parameters.emplace("zt", ResultValue(types::ScalarValue::zoned_date_time(
                                   types::ZonedDateTime{0, 41, types::SharedText::copy_of("Europe/Berlin")})));
    c.parameters.emplace("width", ResultValue(types::ScalarValue::duration(types::Duration{0, 0, 0, 15})));
    c.parameters.emplace("month", ResultValue(types::ScalarValue::duration(types::Duration{1, 0, 0, 0})));
    c.parameters.emplace("list",
                         ResultValue(ResultValue::List{types::ScalarValue::integer(4), types::ScalarValue::null(),
                                                       types::ScalarValue::integer(2)}));
    // Zoned date-times in a named zone (across its spring change) and at a fixed offset.
    ResultValue::List zoned;
    for (const auto& [seconds, zone] : std::vector<std::pair<std::int64_t, const char*>>{
             {1'711'846'800, "Europe/Paris"}, {1'711'850'400, "Europe/Paris"}, {1'711'846'800, "+05:30"}})
      zoned.push_back(
          types::ScalarValue::zoned_date_time(types::ZonedDateTime{seconds, 0, types::SharedText::copy_of(zone)}));
    zoned.push_back(types::ScalarValue::null());
    c.parameters.emplace("zoned", ResultValue(std::move(zoned)));
    // Lists of temporal texts and values for list rows: a null among them,
    // a text the host refuses, a number among texts.
    const auto texts = [](std::initializer_list<const char*> items) {
      ResultValue::List out;
      for (const char* t : items) out.push_back(t ? types::ScalarValue::string(t) : types::ScalarValue::null());
      return ResultValue(std::move(out));
    };
    c.parameters.emplace("days", texts({"2024-02-29", nullptr, "1999-12-31", "2020W011", "-0044-03-15"}));
    c.parameters.emplace("stamps",
                         texts({"2024-03-31T01:59+01:00[Europe/Paris]", "2024-10-27T02:30+02:00[Europe/Paris]",
                                "1999-12-31T23:59:59.999999999+14:00", "2024-05-17T10:20:30.123456789Z"}));
    c.parameters.emplace("waits", texts({"P1Y2M3DT4H5M6.5S", "-P1D", "P0.5D", "PT-90M", "P1MT1S"}));
    c.parameters.emplace("bad_days", texts({"2024-02-29", "2023-02-29"}));
    c.parameters.emplace("nulls", texts({nullptr, nullptr}));
    c.parameters.emplace("mixed", ResultValue(ResultValue::List{types::ScalarValue::string("2024-02-29"),
                                                                types::ScalarValue::integer(20240229)}));
    c.parameters.emplace("dates",
                         ResultValue(ResultValue::List{types::ScalarValue::date(19782), types::ScalarValue::null(),
                                                       types::ScalarValue::date(-719162)}));
    c.parameters.emplace("nothing", ResultValue());
    c.procedures = &procedures;
    c.parameters.emplace("v", ResultValue(ResultValue::FloatVector{1.0f, 1.0f}));
    c.vector_search_sources.emplace("docs", vectors.docs);
    c.vector_search_sources.emplace("empty", vectors.empty);
    return c;
  }

  types::Result<ExecutionOutput> run(const std::string& statement, bool declined) {
    resident::set_resident_route_declined_for_testing(declined);
    ExecutionContext c = context();
    auto out = QueryEngine::execute(statement, c);
    resident::set_resident_route_declined_for_testing(false);
    return out;
  }

  // With a fixed statement clock (2024-05-17T10:20:30.5Z), so that both
  // routes read one instant, and a date text parameter.
  types::Result<ExecutionOutput> run_at(const std::string& statement, bool declined) {
    resident::set_resident_route_declined_for_testing(declined);
    ExecutionContext c = context();
    c.statement_clock = 1'715'941'230'500'000'000;
    c.parameters.emplace("day", ResultValue(types::ScalarValue::string("2024-02-29")));
    auto out = QueryEngine::execute(statement, c);
    resident::set_resident_route_declined_for_testing(false);
    return out;
  }

  // Runs the statement both ways at the fixed clock: `family` answers it on
  // the resident route exactly when `resident`; the host's values (zone
  // texts included, one row when `one_row`) or its error either way.
  void expect_same_answer(const char* statement, resident::ResidentFamily family, bool resident, bool one_row = false) {
    SCOPED_TRACE(statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run_at(statement, true);
    auto routed = run_at(statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(family)], resident ? 1u : 0u) << (host ? "" : host.error().message());
    ASSERT_EQ(host.has_value(), routed.has_value())
        << (host ? "resident failed: " + routed.error().message() : "host failed: " + host.error().message());
    if (!host) {
      EXPECT_EQ(host.error().code(), routed.error().code());
      EXPECT_EQ(host.error().message(), routed.error().message());
      return;
    }
    EXPECT_EQ(host->result.schema, routed->result.schema);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    if (one_row) {
      ASSERT_EQ(hr.size(), 1u);
    } else {
      EXPECT_FALSE(hr.empty());
    }
    sort_rows(hr);
    sort_rows(rr);
    EXPECT_TRUE(hr == rr);
    for (std::size_t i = 0; i < hr.size() && i < rr.size(); ++i) {
      for (std::size_t k = 0; k < hr[i].size() && k < rr[i].size(); ++k) {
        const auto* h = hr[i][k].as_scalar();
        const auto* r = rr[i][k].as_scalar();
        ASSERT_TRUE(h && r);
        if (h->kind() == types::ValueKind::ZonedDateTime && r->kind() == types::ValueKind::ZonedDateTime) {
          EXPECT_EQ(h->as_zoned_date_time().timezone.view(), r->as_zoned_date_time().timezone.view()) << "column " << k;
        }
      }
    }
  }

  // Runs the statement both ways: `family` answers it on the resident route
  // exactly when `resident`, with the host's columns, column types and rows
  // in the host's order. Whether the host gave rows.
  bool expect_same_rows_in_order(const std::string& statement, resident::ResidentFamily family, bool resident) {
    resident::reset_resident_route_counts_for_testing();
    auto host = run(statement, true);
    auto routed = run(statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(family)], resident ? 1u : 0u);
    EXPECT_TRUE(host && routed) << (host ? routed.error().message() : host.error().message());
    if (!host || !routed) return false;
    EXPECT_EQ(host->result.schema, routed->result.schema);
    const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
    return !hr.empty();
  }

  // As expect_same_rows_in_order, the rows compared as multisets unless the
  // statement orders them.
  void expect_same_rows(const std::string& statement, resident::ResidentFamily family, bool resident) {
    SCOPED_TRACE(statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(statement, true);
    auto routed = run(statement, false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(family)], resident ? 1u : 0u);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    ASSERT_TRUE(routed.has_value()) << routed.error().message();
    EXPECT_EQ(host->result.schema, routed->result.schema);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    if (!orders_rows(statement)) {
      sort_rows(hr);
      sort_rows(rr);
    }
    EXPECT_FALSE(hr.empty());
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }

  graph::GraphStore store;
  graph::TemporalStore temporal;
  execution::CpuBackend backend;
  const graph::IndexCatalog* indexes = nullptr;
  ProcedureDefinitions procedures = stored_procedures();
  NodeVectors vectors;
};

// The corpus's comparison of one statement's two answers: columns, column
// types, counters, rows (in order where the statement orders them) and
// errors by code and message.
void expect_same_routes(const std::string& statement, const types::Result<ExecutionOutput>& host,
                        const types::Result<ExecutionOutput>& resident) {
  EXPECT_EQ(host.has_value(), resident.has_value())
      << (host ? "resident failed: " + resident.error().message() : "host failed: " + host.error().message());
  if (host.has_value() != resident.has_value()) return;
  if (!host) {
    EXPECT_EQ(host.error().code(), resident.error().code());
    EXPECT_EQ(host.error().message(), resident.error().message());
    return;
  }
  const auto& h = host->result;
  const auto& r = resident->result;
  EXPECT_EQ(h.schema.size(), r.schema.size());
  if (h.schema.size() != r.schema.size()) return;
  for (std::size_t i = 0; i < h.schema.size(); ++i) {
    EXPECT_EQ(h.schema[i].first, r.schema[i].first);
    EXPECT_EQ(h.schema[i].second, r.schema[i].second) << "column " << h.schema[i].first;
  }
  EXPECT_EQ(h.statistics, r.statistics);
  Rows hr = rows_of(h), rr = rows_of(r);
  if (volatile_values(statement)) {
    EXPECT_EQ(hr.size(), rr.size());
    return;
  }
  if (!orders_rows(statement)) {
    sort_rows(hr);
    sort_rows(rr);
  }
  EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
}

// The family whose count moved between two readings; none when none did.
std::optional<resident::ResidentFamily> answering_family(
    const std::array<std::uint64_t, resident::kResidentFamilies>& before,
    const std::array<std::uint64_t, resident::kResidentFamilies>& after) {
  for (std::size_t i = 0; i < before.size(); ++i)
    if (after[i] != before[i]) return static_cast<resident::ResidentFamily>(i);
  return std::nullopt;
}

TEST_F(ResidentDifferentialTest, BothRoutesGiveTheSameAnswer) {
  resident::reset_resident_route_counts_for_testing();
  resident::reset_resident_decline_counts_for_testing();
  const std::vector<std::string> statements = corpus();
  ASSERT_GT(statements.size(), 100u);
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    auto host = run(statement, true);
    auto resident = run(statement, false);
    expect_same_routes(statement, host, resident);
  }
  const auto counts = resident::resident_route_counts_for_testing();
  std::string summary;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i])
      summary +=
          fmt::format("{} {}; ", resident::resident_family_name(static_cast<resident::ResidentFamily>(i)), counts[i]);
  }
  std::cout << "resident route: " << statements.size() << " statements; " << summary << "\n";
  // Why the families that took a statement's shape passed it on (the shape
  // itself is most of every family's count and says nothing).
  const auto declines = resident::resident_decline_counts_for_testing();
  std::string reasons;
  for (std::size_t row = 0; row < declines.size(); ++row) {
    for (std::size_t r = 0; r < resident::kDeclineReasons; ++r) {
      const auto reason = static_cast<resident::DeclineReason>(r);
      if (reason != resident::DeclineReason::NotThisShape && declines[row][r])
        reasons += fmt::format("{} {} {}; ", resident::decline_counter_name(row), resident::decline_reason_name(reason),
                               declines[row][r]);
    }
  }
  std::cout << "declines other than the shape: " << (reasons.empty() ? "none" : reasons) << "\n";
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::NodePipeline)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::Grouping)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::TemporalPipeline)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::ScalarValues)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::SegmentedAggregation)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::TypedRow)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::TemporalValues)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::Quantifier)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(resident::ResidentFamily::TemporalArithmetic)], 0u);
}

// Each family skipped in turn: the statements of the corpus it answered go
// to the families after it, or to the host, and still give the host's
// answer. The summary names, for each family, who answered its statements
// without it: where another family did, the two overlap and the table's
// order chose between them.
TEST_F(ResidentDifferentialTest, SkippingAFamilyKeepsTheHostsAnswer) {
  const std::vector<std::string> statements = corpus();
  std::map<resident::ResidentFamily, std::vector<std::size_t>> answered;
  std::vector<types::Result<ExecutionOutput>> hosts;
  hosts.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    hosts.push_back(run(statements[i], true));
    const auto before = resident::resident_route_counts_for_testing();
    (void)run(statements[i], false);
    if (const auto family = answering_family(before, resident::resident_route_counts_for_testing()))
      answered[*family].push_back(i);
  }
  ASSERT_FALSE(answered.empty());
  std::string summary;
  // A family answered by an earlier attempt's compiler is skipped with it.
  const auto compiler_of = [](resident::ResidentFamily family) {
    std::optional<resident::ResidentFamily> owner;
    for (const auto& attempt : resident::resident_dispatch_order()) {
      if (!attempt.shared) owner = attempt.family;
      if (attempt.family == family) break;
    }
    return owner.value_or(family);
  };
  for (const auto& [family, taken] : answered) {
    const resident::ResidentFamily skip = compiler_of(family);
    resident::set_resident_family_skipped_for_testing(skip, true);
    std::map<std::string, std::size_t> instead;
    for (const std::size_t i : taken) {
      SCOPED_TRACE(fmt::format("{} skipped: {}", resident::resident_family_name(family), statements[i]));
      const auto before = resident::resident_route_counts_for_testing();
      auto routed = run(statements[i], false);
      const auto other = answering_family(before, resident::resident_route_counts_for_testing());
      EXPECT_NE(other, std::optional(family));
      ++instead[other ? std::string(resident::resident_family_name(*other)) : std::string("host")];
      expect_same_routes(statements[i], hosts[i], routed);
    }
    resident::set_resident_family_skipped_for_testing(skip, false);
    summary += fmt::format("{} ({}) ->", resident::resident_family_name(family), taken.size());
    for (const auto& [who, n] : instead) summary += fmt::format(" {} {}", who, n);
    summary += "; ";
  }
  std::cout << "families skipped in turn: " << summary << "\n";
}

// Temporal values computed from constants run as one temporal value program
// and give the host's values exactly, zones and all; an argument the host
// refuses leaves the statement to the host, which reports its own error.
TEST_F(ResidentDifferentialTest, TemporalValuesRunResidentWithTheHostsAnswers) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"RETURN date('2024-05-17') AS d, date(null) AS n", true},
           Case{"RETURN date() AS a, localtime() AS b, time() AS c, localdatetime() AS d, datetime() AS e", true},
           Case{"RETURN datetime('2024-01-01T10:00+01:00') AS a, datetime('2024-01-01T00:00Z') AS b", true},
           Case{"RETURN datetime('2024-03-31T03:30+02:00[Europe/Paris]') AS d, datetime('2024-06-01T12:00-05:30:15') "
                "AS e",
                true},
           Case{"RETURN datetime({year: 2024, month: 3, day: 10, hour: 2, minute: 30, timezone: 'Europe/Paris'}) AS d",
                true},
           Case{"RETURN duration('P1Y2M3DT4H5M6.5S') AS a, duration({days: 1, hours: -2}) AS b, duration('-PT1.5S') AS "
                "c",
                true},
           Case{"RETURN time('12:34:56+02:00') AS t, localdatetime('2024-05-17T10:20:30.123456789') AS l", true},
           Case{"WITH date('2024-01-01') AS d RETURN datetime({date: d, hour: 5, timezone: 'Asia/Tokyo'}) AS x", true},
           Case{"WITH date('2024-02-29') AS d RETURN date(d) AS a, toString(d) AS b", true},
           Case{"RETURN date($day) AS d", true},
           // A fixed offset written otherwise than it renders ("+00:00", not
           // "UTC") keeps the host's spelling: the host answers it.
           Case{"RETURN datetime('2024-07-01T14:00+00:00') AS d", false},
           Case{"RETURN duration.between(date('2024-01-31'), date('2024-03-01')) AS d", true},
           Case{"RETURN duration.inMonths(date('2024-01-31'), date('2024-03-01')).months AS m", true},
           Case{"RETURN duration.inSeconds(datetime('2024-01-01T00:00Z'), datetime('2024-01-02T00:00+01:00')) AS s",
                true},
           Case{"RETURN duration.between(localtime('10:00'), localtime('08:30')).nanosecondsOfSecond AS n", true},
           Case{"RETURN duration.between(null, date()) AS n", true},
           Case{"RETURN toString(datetime('2024-01-01T00:00+01:00[Europe/Berlin]')) AS s, toString(duration('PT90M')) "
                "AS d",
                true},
           Case{"RETURN date(toString(date('2024-03-01'))) AS d", true},
           Case{"RETURN date('2024-01-01') < date('2024-01-02') AS lt, date('2024-01-01') = date('2024-01-01') AS eq",
                true},
           Case{"RETURN duration('P1D') = duration('PT24H') AS same, time('10:00+01:00') > time('09:30Z') AS later",
                true},
           Case{"RETURN date.truncate('month', date('2024-05-17')) AS m, date.truncate('weekyear', date('2021-01-01')) "
                "AS w",
                true},
           Case{"RETURN datetime.truncate('day', datetime('2021-03-28T12:00+02:00[Europe/Paris]')) AS d", true},
           Case{"RETURN localtime.truncate('millisecond', localtime('12:00:00.123456789'), {nanosecond: 5}) AS t",
                true},
           Case{"RETURN time.truncate('hour', time('12:34+01:00'), {timezone: '+05:00'}) AS t", true},
           Case{"RETURN date.truncate('month', date('2021-05-17'), {day: 5}) AS d", true},
           Case{"RETURN datetime.fromepochmillis(1000) AS a, datetime.fromepoch(5, 7) AS b", true},
           // The host's own errors.
           Case{"RETURN date('2024-02-30') AS d", false},
           Case{"RETURN duration('bad') AS d", false},
           Case{"RETURN date({year: 2024, month: 13}) AS d", false},
           Case{"RETURN date({yaer: 2024}) AS d", false},
           Case{"RETURN date.truncate('hour', date('2024-05-17')) AS d", false},
           Case{"RETURN date.truncate('month', date('2021-05-17'), {year: 2000}) AS d", false},
           Case{"RETURN datetime.fromepoch(1, -1) AS d", false},
           Case{"RETURN date($name) AS d", false},
           Case{"RETURN date(42) AS d", false},
           Case{"RETURN datetime('2024-01-01T00:00[Europe/Berlin]') AS d", true},
           Case{"RETURN datetime('2024-03-31T02:30[Europe/Berlin]') AS d", false},
           Case{"RETURN datetime('1799-12-31T12:00Z[Europe/London]') AS d", false},
           Case{"RETURN datetime({year: 2024, month: 10, day: 27, hour: 2, minute: 30, timezone: 'Europe/Paris'}) AS d",
                false},
           Case{"WITH date('2024-02-29') AS d RETURN localdatetime(d) AS b", false},
           Case{"RETURN localtime($missing) AS n", false},
           // Shapes the program does not take.
           Case{"RETURN date('2024-01-01') + duration('P1D') AS d", false},
           Case{"RETURN date('2024-01-01').year AS y", false},
           Case{"RETURN duration.between('2024-01-01', date('2024-02-01')) AS d", false},
       }) {
    expect_same_answer(c.statement, resident::ResidentFamily::TemporalValues, c.resident, true);
  }
}

// Temporal arithmetic per node and over constants runs as one temporal
// arithmetic program with the host's values (month ends, zones, scaling);
// a row the host refuses leaves the statement to the host and its error.
TEST_F(ResidentDifferentialTest, TemporalArithmeticRunsResidentWithTheHostsAnswers) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (n:L1:L3) RETURN date('2024-01-31') + n.lead AS due", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead * 2 AS twice, 2 * n.lead AS again, n.lead / 2 AS half", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead * -1.5 AS f, n.lead / 0.3 AS g", true},
           Case{"MATCH (n:L1:L3) RETURN datetime('2024-03-30T02:30+01:00[Europe/Paris]') + n.lead AS t", true},
           Case{"MATCH (n:L1:L3) RETURN datetime('2024-01-31T12:00-05:00') - n.lead AS t", true},
           Case{"MATCH (n:L1:L3) RETURN localtime('23:00') - n.lead AS t", true},
           Case{"MATCH (n:L1:L3) RETURN time('10:00+02:00') + n.lead AS z", true},
           Case{"MATCH (n:L1:L3) RETURN localdatetime('2024-01-31T10:00') + n.lead AS l", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead + n.lead AS d, n.lead - n.lead AS z, n.lead + null AS n", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead + (duration('P1D') + duration('P2D')) AS x", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead + duration('P1D') AS a, n.lead - duration('P1D') AS b", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead * $p AS x", true},
           Case{"MATCH (n:L1:L3) RETURN n.ghost + duration('P1D') AS g", true},
           Case{"MATCH (a:L1:L3) MATCH (b:L1:L3) RETURN a.lead + b.lead AS s", true},
           Case{"MATCH (n:L1:L3) WITH n.lead + date() AS d RETURN d AS e", true},
           Case{"RETURN date('2024-01-31') + duration('P1M') AS d", true},
           Case{"RETURN date('2024-03-31') - duration('P1M') AS e", true},
           Case{"RETURN datetime('2024-10-27T01:30+02:00[Europe/Paris]') + duration('PT1H') AS d", true},
           Case{"RETURN duration('P1M1DT1.5S') * 3 AS a", true},
           Case{"RETURN duration('P1M') * 0.5 AS b, duration('P1M') / 3 AS c", true},
           // Date and zoned date-time properties (typed by their columns)
           // with durations: month ends, the Paris change of offset.
           Case{"MATCH (n:L1:L3) RETURN n.day + n.lead AS a", true},
           Case{"MATCH (n:L1:L3) RETURN n.at - n.lead AS b", true},
           Case{"MATCH (n:L3) RETURN n.day + duration('P1M') AS c", true},
           Case{"MATCH (n:L3) RETURN n.at + duration('P1D') AS e", true},
           Case{"MATCH (a:L1:L3) MATCH (b:L3) RETURN a.lead + b.day AS f", true},
           // The host's own errors.
           Case{"MATCH (n:L3) RETURN date('2024-01-01') + n.lead AS d", false},
           Case{"MATCH (n:L1:L3) RETURN n.lead / 0 AS d", false},
           Case{"RETURN duration({months: 9223372036854775807}) + duration('P1M') AS d", false},
           Case{"RETURN date('bad') + duration('P1D') AS d", false},
           Case{"RETURN date('2024-01-01') - date('2023-01-01') AS d", false},
           Case{"MATCH (n:L3) RETURN n.day + n.lead AS d", false},
           Case{"MATCH (n:L3) RETURN n.day * 2 AS d", false},
           Case{"MATCH (n:L3) RETURN n.day + n.day AS d", false},
           Case{"MATCH (n:L3) RETURN n.p1 + duration('P1D') AS d", false},
           // Shapes the program does not take.
           Case{"MATCH (n:L1:L3) RETURN n.lead AS x", false},
           Case{"RETURN 1 + 2 AS x", false},
           // Sources met after an instruction take the first registers all
           // the same.
           Case{"RETURN date('2024-01-31') + duration('P1M') AS d, date('2024-03-31') - duration('P1M') AS e", true},
           Case{"MATCH (n:L1:L3) RETURN n.lead + duration('P1D') AS a, n.lead + duration('P2D') AS b", true},
           Case{"MATCH (n:L1:L3) RETURN (n.lead + duration('P1D')) + duration('P2D') AS x", true},
           Case{"MATCH (n:L1:L3) RETURN -n.lead + date() AS x", false},
           Case{"MATCH (n:L1:L3) WHERE n.p1 > 10 RETURN n.lead * 2 AS x", false},
       }) {
    expect_same_answer(c.statement, resident::ResidentFamily::TemporalArithmetic, c.resident);
  }
}

// Conversions, truncations, durations between values and components of
// them over each row's values run in the temporal arithmetic program with
// the host's values: month ends and leap days, the Paris change of offset,
// named and fixed zones, nanoseconds, nulls where a property is missing. A
// row the host refuses leaves the statement to the host and its error.
TEST_F(ResidentDifferentialTest, TemporalFunctionsPerRowRunResidentWithTheHostsAnswers) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (
      const Case& c : {
          // Truncation (the unit in any case), with a missing value on 45.
          Case{"MATCH (n:L3) RETURN date.truncate('month', n.day) AS m, date.truncate('Week', n.day) AS w", true},
          Case{"MATCH (n:L3) RETURN date.truncate('quarter', n.day) AS q, date.truncate('weekYear', n.day) AS y, "
               "date.truncate('decade', n.day) AS d",
               true},
          Case{"MATCH (n:L3) RETURN datetime.truncate('hour', n.at) AS h, datetime.truncate('day', n.at) AS d", true},
          Case{"MATCH (n:L3) RETURN localdatetime.truncate('minute', n.at) AS l, time.truncate('hour', n.at) AS t, "
               "localtime.truncate('second', n.at) AS s",
               true},
          Case{"MATCH (n:L3) RETURN date.truncate('month', n.at) AS m, datetime.truncate('month', n.day) AS d", true},
          Case{"MATCH (n:L1:L3) RETURN datetime.truncate('microsecond', n.at + n.lead) AS u, "
               "localtime.truncate('millisecond', localtime('23:59:59.999999') + n.lead) AS l",
               true},
          // Conversions between kinds, zones kept or dropped.
          Case{"MATCH (n:L3) RETURN date(n.at) AS d, localdatetime(n.at) AS l, time(n.at) AS t, localtime(n.at) AS c",
               true},
          Case{"MATCH (n:L3) RETURN datetime(n.at) AS z, date(n.day) AS d", true},
          // Durations between values: month ends, leap days, zones, nulls.
          Case{"MATCH (n:L3) RETURN duration.between(n.day, date('2024-02-29')) AS b, "
               "duration.inMonths(date('2024-01-31'), n.day) AS m",
               true},
          Case{
              "MATCH (n:L3) RETURN duration.inDays(n.day, date('2023-02-28')) AS d, duration.between(n.day, null) AS x",
              true},
          Case{"MATCH (n:L3) RETURN duration.between(n.at, datetime('2024-10-27T02:30+01:00[Europe/Paris]')) AS a, "
               "duration.inSeconds(datetime('2024-03-31T01:59+01:00[Europe/Paris]'), n.at) AS s",
               true},
          Case{
              "MATCH (n:L3) RETURN duration.between(n.day, n.at) AS a, duration.between(localtime('12:00'), n.at) AS b",
              true},
          Case{"MATCH (a:L3) MATCH (b:L1:L3) RETURN duration.between(a.at, b.at) AS d", true},
          // Components of computed values.
          Case{"MATCH (n:L3) RETURN duration.between(n.day, date('2024-12-25')).days AS d, "
               "duration.inSeconds(n.at, datetime('2024-04-01T00:00Z')).seconds AS s",
               true},
          Case{"MATCH (n:L3) RETURN date.truncate('week', n.day).dayOfWeek AS w, datetime.truncate('hour', n.at).hour "
               "AS "
               "h, datetime.truncate('hour', n.at).offsetSeconds AS o",
               true},
          Case{"MATCH (n:L1:L3) RETURN (n.at + n.lead).nanosecond AS ns, (n.day + n.lead).ordinalDay AS o, "
               "date(n.at).year AS y",
               true},
          Case{"MATCH (n:L1:L3) WITH n.day + n.lead AS d RETURN d.month AS m, date.truncate('year', d) AS y", true},
          // The host's own errors.
          Case{"MATCH (n:L3) RETURN date.truncate('hour', n.day) AS d", false},
          Case{"MATCH (n:L3) RETURN time.truncate('hour', n.day) AS t", false},
          Case{"MATCH (n:L3) RETURN date.truncate('month', n.day).hour AS h", false},
          Case{"MATCH (n:L3) RETURN date.truncate('fortnight', n.day) AS d", false},
          Case{"MATCH (n:L3) RETURN duration.between(n.day, n.lead) AS d", false},
          Case{"MATCH (n:L3) RETURN date(n.lead) AS d", false},
          Case{"MATCH (n:L3) RETURN localtime(n.day) AS t", false},
          // Shapes the program does not take: components alone are the
          // typed-row programs', text components and options the host's.
          Case{"MATCH (n:L3) RETURN datetime.truncate('day', n.at).timezone AS z, date(n.at) AS d", false},
          Case{"MATCH (n:L1:L3) RETURN (n.day + n.lead).month AS m", false},
          Case{"MATCH (n:L3) RETURN date.truncate('month', n.day, {day: 2}) AS d", false},
          Case{"MATCH (n:L3) RETURN date(n.p2) AS d", false},
      }) {
    expect_same_answer(c.statement, resident::ResidentFamily::TemporalArithmetic, c.resident);
  }
}

// Temporal values over the rows of UNWIND range(...) or UNWIND $list answer
// as the host does, row for row in list order: constructors from maps and
// texts, truncation, arithmetic, durations between values, the statement
// clock, through WITH; a row the host refuses, a list of mixed items, a
// scalar parameter, or list rows beside a scan stay the host's.
TEST_F(ResidentDifferentialTest, TemporalValuesOverListRowsAnswerAsTheHost) {
  struct Case {
    const char* statement;
    bool resident;
    bool ordered;  // rows compared in order (no clock read); else at a fixed clock
  };
  const auto family = resident::ResidentFamily::TemporalArithmetic;
  for (const Case& c : {
           Case{"UNWIND range(1, 40) AS i RETURN date({year: 2000, month: 1, day: 1}) + duration({days: i}) AS d", true,
                true},
           Case{"UNWIND range(0, 30, 7) AS i RETURN date('2024-01-31') + duration({months: i}) AS d, "
                "duration({days: i, hours: 2}) AS p",
                true, true},
           Case{"UNWIND range(12, 1, -3) AS m RETURN date({year: 2024, month: m, day: 1}) AS d, "
                "date.truncate('quarter', date({year: 2024, month: m, day: 28})) AS q",
                true, true},
           Case{"UNWIND range(-3, $p) AS i RETURN localdatetime({year: 2024, month: 3, day: 31, hour: 1}) + "
                "duration({minutes: i}) AS l",
                true, true},
           Case{"UNWIND range(1, 3) AS i WITH i AS k RETURN duration({days: k}) AS p", true, true},
           Case{
               "UNWIND range(1, 5) AS i RETURN date() + duration({days: i}) AS d, datetime() - duration({hours: i}) AS "
               "z",
               true, false},
           Case{"UNWIND $days AS s RETURN date(s) AS d, date(s).week AS w", true, true},
           Case{"UNWIND $stamps AS s RETURN datetime(s) AS z, datetime.truncate('day', datetime(s)) AS t, "
                "duration.between(datetime(s), datetime('2025-01-01T00:00Z')) AS b",
                true, true},
           Case{"UNWIND $waits AS w RETURN date('2024-01-31') + duration(w) AS d, duration(w) AS p", true, true},
           Case{"UNWIND $dates AS d RETURN d + duration('P1M') AS later, duration.between(d, date('2025-01-01')) AS b",
                true, true},
           Case{"UNWIND $nulls AS s RETURN date(s) AS d", true, true},
           // The host's own errors and answers.
           Case{"UNWIND range(1, 3) AS i RETURN date({year: 2023, month: 2, day: 28 + i}) AS d", false, false},
           Case{"UNWIND range(1, 3, 0) AS i RETURN duration({days: i}) AS p", false, false},
           Case{"UNWIND $bad_days AS s RETURN date(s) AS d", false, false},
           Case{"UNWIND $mixed AS s RETURN date(s) AS d", false, false},
           Case{"UNWIND $p AS s RETURN date(s) AS d", false, false},
           Case{"UNWIND $days AS s RETURN s + duration('P1D') AS d", false, false},
           Case{"UNWIND $days AS s MATCH (n:L3) RETURN date(s) AS d, n.day + duration('P1D') AS e", false, false},
           Case{"MATCH (n:L3) UNWIND range(1, 2) AS i RETURN n.day + duration({days: i}) AS d", false, true},
       }) {
    if (c.ordered) {
      SCOPED_TRACE(c.statement);
      expect_same_rows_in_order(c.statement, family, c.resident);
    } else {
      expect_same_answer(c.statement, family, c.resident);
    }
  }
  // No rows: a null list and an empty range.
  for (const char* statement :
       {"UNWIND $nothing AS s RETURN date(s) AS d", "UNWIND range(5, 1) AS i RETURN duration({days: i}) AS p"}) {
    SCOPED_TRACE(statement);
    EXPECT_FALSE(expect_same_rows_in_order(statement, family, true));
  }
}

// The host's temporal case tables as statements: each case once with its
// arguments spelled as constants (a one-row program's) and once with its
// subject argument a property of a node (a row program's). An answered
// case has the host's value and text; a declined one is the host's answer,
// and each decline has one of the listed reasons.
namespace tc = execution::temporal_cases;

// A Cypher text literal.
std::string cypher_text(std::string_view text) {
  std::string out = "'";
  for (const char ch : text) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// The value of an argument a statement reads as a parameter or list item;
// none for a map.
std::optional<ResultValue> argument_value(const tc::Arg& a) {
  using K = tc::Arg::Kind;
  switch (a.kind) {
    case K::Text: return ResultValue(types::ScalarValue::string(a.text));
    case K::Integer: return ResultValue(types::ScalarValue::integer(a.integer));
    case K::Float: return ResultValue(types::ScalarValue::float_(a.real));
    case K::Null: return ResultValue();
    case K::NonScalar: return ResultValue(ResultValue::List{types::ScalarValue::integer(1)});
    case K::Value:
    case K::Scalar: {
      auto scalar = execution::scalar_value_of(a.kind == K::Value ? execution::testing::value(a.fn, a.text) : a.scalar);
      if (!scalar) return std::nullopt;
      return ResultValue(std::move(*scalar));
    }
    case K::Map: return std::nullopt;
  }
  return std::nullopt;
}

// Statement text of argument `a`: a literal where one spells it, else a
// parameter added to `params`.
struct Spelling {
  Parameters params;
  bool parameter = false;  // some value is a parameter
  bool text_in_map = false;
  std::string spell(const tc::Arg& a) {
    using K = tc::Arg::Kind;
    switch (a.kind) {
      case K::Value: return a.fn + "(" + cypher_text(a.text) + ")";
      case K::Text: return cypher_text(a.text);
      case K::Integer:
        if (a.integer != INT64_MIN) return std::to_string(a.integer);
        break;
      case K::Float:
        if (std::isfinite(a.real)) {
          std::string t = fmt::format("{:.17g}", a.real);
          if (t.find_first_of(".en") == std::string::npos) t += ".0";
          return t;
        }
        break;
      case K::Null: return "null";
      case K::NonScalar: return "[1]";
      case K::Map: {
        std::string out = "{";
        for (const auto& [key, value] : a.entries) {
          if (out.size() > 1) out += ", ";
          text_in_map = text_in_map || value.kind == K::Text;
          out += key + ": " + spell(value);
        }
        return out + "}";
      }
      case K::Scalar: break;
    }
    const std::string name = fmt::format("a{}", params.size());
    params.emplace(name, argument_value(a).value_or(ResultValue()));
    parameter = true;
    return "$" + name;
  }
};

// One case as the parts of an expression: `prefix` + subject + `suffix`,
// the subject an argument the row form reads from the list. `map_subject`:
// the subject is the first entry of a map argument.
struct TableCase {
  std::string name;
  std::string prefix, suffix;
  tc::Arg subject;
  std::vector<tc::Arg> others;  // spelled where `suffix` holds {0}, {1}
};

std::vector<TableCase> table_cases() {
  std::vector<TableCase> out;
  const auto add = [&](std::string name, std::string prefix, const tc::Arg& subject, std::string suffix,
                       std::vector<tc::Arg> others = {}) {
    out.push_back({std::move(name), std::move(prefix), std::move(suffix), subject, std::move(others)});
  };
  for (const auto& c : tc::text_constructor_cases())
    add(fmt::format("{}('{}')", c.fn, c.arg), std::string(c.fn) + "(", tc::S(c.arg), ")");
  for (const auto& c : tc::projection_cases())
    add(fmt::format("{} projection", c.fn), std::string(c.fn) + "(", c.arg, ")");
  for (const auto& c : tc::map_constructor_cases())
    add(fmt::format("{} map", c.fn), std::string(c.fn) + "(", c.arg, ")");
  for (const auto& c : tc::date_truncation_unit_cases())
    add(fmt::format("date to {}", c.unit), fmt::format("date.truncate('{}', ", c.unit), tc::date_truncation_subject(),
        ")");
  for (const auto& c : tc::clock_truncation_unit_cases())
    add(fmt::format("localtime to {}", c.unit), fmt::format("localtime.truncate('{}', ", c.unit),
        tc::clock_truncation_subject(), ")");
  for (const auto& c : tc::between_cases()) add(c.fn, std::string(c.fn) + "(", c.a, ", {0})", {c.b});
  for (const auto& c : tc::duration_text_cases())
    add(fmt::format("duration('{}')", c.text), "duration(", tc::S(c.text), ")");
  for (const auto& c : tc::duration_constructor_cases()) add("duration", "duration(", c.arg, ")");
  for (const auto& c : tc::duration_move_cases())
    add(fmt::format("{} {} {}", c.value, c.sign > 0 ? "+" : "-", c.duration), "", tc::V(c.fn, c.value),
        fmt::format(" {} duration({})", c.sign > 0 ? "+" : "-", cypher_text(c.duration)));
  return out;
}

// One node (label L6, id 900) holding each case's subject argument, or the
// first entry of its map, as property a<k> (a list or map as no property).
class ResidentTemporalCasesTest : public ResidentDifferentialTest {
 protected:
  ResidentTemporalCasesTest() : cases(table_cases()) {
    EXPECT_TRUE(store.apply(mu::DeclareLabel{"L6", st::L(6)}));
    std::vector<graph::PropertyPair> props;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const auto property = st::P(100 + k);
      EXPECT_TRUE(store.apply(mu::DeclareProperty{fmt::format("a{}", k), property}));
      const tc::Arg& subject = cases[k].subject.kind == tc::Arg::Kind::Map && !cases[k].subject.entries.empty()
                                   ? cases[k].subject.entries[0].second
                                   : cases[k].subject;
      const auto value = argument_value(subject);
      if (value && value->as_scalar() && !value->as_scalar()->is_null())
        props.push_back({property, *value->as_scalar()});
    }
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(900, {st::L(6)}, std::move(props))}));
    admit_with_vectors(backend, store, temporal, vectors);
  }
  std::vector<TableCase> cases;
};

TEST_F(ResidentTemporalCasesTest, TheHostsTemporalCasesAnswerAsTheHostOnBothPrograms) {
  using K = tc::Arg::Kind;
  std::map<std::string, std::size_t> answered, declined;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const TableCase& c = cases[k];
    for (const bool rows : {false, true}) {
      Spelling spelling;
      std::string subject;
      const std::string property = fmt::format("n.a{}", k);
      bool map_subject = false;
      if (!rows) {
        subject = spelling.spell(c.subject);
      } else if (c.subject.kind == K::Map) {
        // The map's first entry varies by row.
        if (c.subject.entries.empty()) continue;  // nothing varies
        map_subject = true;
        subject = "{" + c.subject.entries[0].first + ": " + property;
        for (std::size_t i = 1; i < c.subject.entries.size(); ++i) {
          subject += ", " + c.subject.entries[i].first + ": " + spelling.spell(c.subject.entries[i].second);
          spelling.text_in_map = spelling.text_in_map || c.subject.entries[i].second.kind == K::Text;
        }
        subject += "}";
      } else {
        if (c.subject.kind == K::NonScalar) continue;  // no property holds it
        subject = property;
      }
      std::string suffix = c.suffix;
      for (std::size_t i = 0; i < c.others.size(); ++i) {
        const std::string mark = fmt::format("{{{}}}", i);
        suffix.replace(suffix.find(mark), mark.size(), spelling.spell(c.others[i]));
      }
      const std::string statement =
          fmt::format("{}RETURN {}{}{} AS v", rows ? "MATCH (n:L6) " : "", c.prefix, subject, suffix);
      SCOPED_TRACE(c.name + ": " + statement);
      resident::reset_resident_route_counts_for_testing();
      std::optional<types::Result<ExecutionOutput>> host, routed;
      for (const bool decline : {true, false}) {
        resident::set_resident_route_declined_for_testing(decline);
        ExecutionContext ctx = context();
        ctx.statement_clock = 1'715'941'230'500'000'000;
        for (const auto& [name, value] : spelling.params) ctx.parameters.insert_or_assign(name, value);
        (decline ? host : routed) = QueryEngine::execute(statement, ctx);
        resident::set_resident_route_declined_for_testing(false);
      }
      const auto counts = resident::resident_route_counts_for_testing();
      const std::size_t took = counts[static_cast<std::size_t>(resident::ResidentFamily::TemporalArithmetic)] +
                               counts[static_cast<std::size_t>(resident::ResidentFamily::TemporalValues)] +
                               counts[static_cast<std::size_t>(resident::ResidentFamily::TypedRow)];
      ASSERT_EQ(host->has_value(), routed->has_value())
          << (*host ? "resident failed: " + (*routed).error().message() : "host failed: " + (*host).error().message());
      bool respelled_offset = false;  // the host's zone text is a fixed offset its rendering spells otherwise
      if (*host) {
        for (const auto& row : rows_of((**host).result))
          for (const auto& cell : row)
            if (const auto* v = cell.as_scalar(); v && v->kind() == types::ValueKind::ZonedDateTime) {
              const auto zone = v->zone_name().view();
              const auto offset = execution::parse_fixed_timezone_seconds(zone);
              const auto rendered = offset ? execution::resident_fixed_offset_timezone(*offset) : std::string();
              respelled_offset = respelled_offset || (offset && rendered && *rendered != zone);
            }
      }
      if (!*host) {
        EXPECT_EQ((*host).error().code(), (*routed).error().code());
        EXPECT_EQ((*host).error().message(), (*routed).error().message());
      } else {
        EXPECT_EQ((**host).result.schema, (**routed).result.schema);
        const Rows hr = rows_of((**host).result), rr = rows_of((**routed).result);
        ASSERT_EQ(hr.size(), rr.size());
        for (std::size_t r = 0; r < hr.size(); ++r) {
          ASSERT_EQ(hr[r].size(), rr[r].size());
          for (std::size_t j = 0; j < hr[r].size(); ++j) {
            const auto* h = hr[r][j].as_scalar();
            const auto* g = rr[r][j].as_scalar();
            ASSERT_TRUE(h && g);
            const auto ht = execution::format_temporal_scalar(*h), gt = execution::format_temporal_scalar(*g);
            ASSERT_TRUE(ht && gt);
            EXPECT_EQ(*ht, *gt) << "text";
            EXPECT_TRUE(hr[r][j] == rr[r][j]) << "value of " << ht->value_or("null");
          }
        }
      }
      const std::string form = rows ? "per node" : "over constants";
      if (took == 1) {
        ++answered[form];
        continue;
      }
      EXPECT_EQ(took, 0u);
      // The listed reasons a program leaves a case to the host.
      std::string reason;
      if (!*host) {
        reason = "the host refuses it";
      } else if (spelling.text_in_map && rows) {
        reason = "a text literal in a map of a row";
      } else if (spelling.parameter) {
        reason = "a value spelled by a parameter";
      } else if (c.subject.kind == K::Map &&
                 std::any_of(c.subject.entries.begin(), c.subject.entries.end(),
                             [](const auto& e) { return execution::resident_temporal_map_key_code(e.first) == 0; })) {
        reason = "a map key outside the argument encoding's keys";
      } else if (!rows && c.subject.kind == K::Value && c.suffix == ")" && c.others.empty()) {
        reason = "a constructor of a constructor call over constants";
      } else if (respelled_offset) {
        reason = "a fixed offset spelled otherwise than the programs render it";
      } else if (rows && !map_subject && c.subject.kind == K::Null) {
        reason = "a property no node holds (no column kind)";
      }
      EXPECT_FALSE(reason.empty()) << "declined without a listed reason";
      ++declined[form + ": " + (reason.empty() ? "UNLISTED" : reason) + (map_subject ? " (map)" : "")];
    }
  }
  for (const auto& [form, n] : answered) std::cout << "temporal cases answered " << form << ": " << n << "\n";
  for (const auto& [why, n] : declined) std::cout << "temporal cases declined " << why << ": " << n << "\n";
}

// The corpus with ISO texts: L4 nodes 101..108 hold a date text `iso`, a
// date-time text with an offset `stamp`, a local date-time text `local`
// and a time text `clock` (some absent on 104 and 108), a duration text
// `wait` (absent on 104), and the parts of a
// date and time as integers `y`, `m`, `d`, `h` with a zone text `tz`; L5
// nodes 111..114 hold texts and parts the host refuses (a day past the
// month's end, no date at all, a time in the Paris spring gap).
class ResidentIsoTextTest : public ResidentDifferentialTest {
 protected:
  ResidentIsoTextTest() {
    for (const auto& [name, id] : {std::pair{"iso", 14},
                                   {"stamp", 15},
                                   {"local", 16},
                                   {"clock", 17},
                                   {"y", 18},
                                   {"m", 19},
                                   {"d", 20},
                                   {"h", 21},
                                   {"tz", 22},
                                   {"wait", 23}})
      EXPECT_TRUE(store.apply(mu::DeclareProperty{name, st::P(id)}));
    struct Texts {
      const char* iso;
      const char* stamp;
      const char* local;
      const char* clock;
    };
    const std::vector<Texts> l4 = {
        {"2024-02-29", "2024-05-17T10:20:30.123456789Z", "2020-02-29T12:00", "10:20:30.5"},
        {"2024-01-31", "2024-10-27T02:30+02:00[Europe/Paris]", "2024-12-31T23:59:59.999999999", "0830"},
        {"2023-02-28", "2024-10-27T02:30+01:00[Europe/Paris]", "2024-01-31T00:00:00.5", "23:59"},
        {nullptr, nullptr, nullptr, nullptr},
        {"2000-03-01", "2024-03-31T01:59+01:00[Europe/Paris]", "1999-12-31T23:59", "00:00:00.000000001"},
        {"1999-12-31", "2024-01-01T00:00+05:30", "2024-03-31T02:30", "23:59:59.999999999"},
        {"2024-12-31", "1999-12-31T23:59:59.999999999+14:00", "2000-01-01T00:00", "12:00"},
        {nullptr, "2020-02-29T12:00-03:00", nullptr, "00:00"},
    };
    std::uint64_t id = 101;
    for (const auto& t : l4) {
      std::vector<graph::PropertyPair> props;
      if (t.iso) props.push_back({st::P(14), st::S(t.iso)});
      if (t.stamp) props.push_back({st::P(15), st::S(t.stamp)});
      if (t.local) props.push_back({st::P(16), st::S(t.local)});
      if (t.clock) props.push_back({st::P(17), st::S(t.clock)});
      // Parts: leap days, month ends, Paris after its spring change.
      static constexpr std::int64_t kParts[][4] = {{2024, 2, 29, 12},  {2024, 1, 31, 0},   {2024, 3, 31, 3},
                                                   {2024, 12, 31, 23}, {1999, 12, 31, 23}, {2024, 10, 27, 4},
                                                   {2000, 3, 1, 9},    {2023, 2, 28, 23}};
      static constexpr const char* kZones[] = {"Europe/Paris", "+05:30", "-03:00"};
      const auto k = id - 101;
      for (int f = 0; f < 4; ++f) props.push_back({st::P(18 + f), st::I(kParts[k][f])});
      props.push_back({st::P(22), st::S(kZones[k % 3])});
      // A duration text, none on 104.
      static constexpr const char* kWaits[] = {"P1Y2M3DT4H5M6.5S", "PT1.5H", "P2W", nullptr, "-P1D", "P0.5D",
                                               "PT-90M",           "P1MT1S"};
      if (kWaits[k]) props.push_back({st::P(23), st::S(kWaits[k])});
      EXPECT_TRUE(store.apply(mu::InsertNode{st::node(id++, {st::L(4)}, std::move(props))}));
    }
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(111, {st::L(5)}, {{st::P(14), st::S("2023-02-29")}})}));
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(112, {st::L(5)}, {{st::P(14), st::S("soon")}})}));
    // 2023-02-29, and 02:30 in the Paris spring gap.
    EXPECT_TRUE(store.apply(mu::InsertNode{
        st::node(113, {st::L(5)},
                 {{st::P(18), st::I(2023)}, {st::P(19), st::I(2)}, {st::P(20), st::I(29)}, {st::P(21), st::I(2)}})}));
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(114, {st::L(5)},
                                                    {{st::P(18), st::I(2024)},
                                                     {st::P(19), st::I(3)},
                                                     {st::P(20), st::I(31)},
                                                     {st::P(21), st::I(2)},
                                                     {st::P(22), st::S("Europe/Paris")}})}));
    admit_with_vectors(backend, store, temporal, vectors);
  }
};

// Conversions of texts per row parse as the host parses (leap days, named
// zones on both sides of their changes, fixed offsets, nanoseconds), alone
// or under truncation, arithmetic, components and durations between values,
// however the text reaches them; a text the host refuses, or a text where a
// temporal value is needed, stays the host's.
TEST_F(ResidentIsoTextTest, TextsConvertPerRowAsTheHostParsesThem) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (n:L4) RETURN date(n.iso) AS d", true},
           Case{"MATCH (n:L4) RETURN datetime(n.stamp) AS z, localdatetime(n.local) AS l", true},
           Case{"MATCH (n:L4) RETURN time(n.clock) AS t, localtime(n.clock) AS l", true},
           Case{"MATCH (n:L4) RETURN date.truncate('month', date(n.iso)) AS m, "
                "datetime.truncate('day', datetime(n.stamp)) AS h, date(datetime(n.stamp)) AS d",
                true},
           Case{"MATCH (n:L4) RETURN date(n.iso) + duration('P1M') AS d, datetime(n.stamp) - duration('PT90M') AS z, "
                "localdatetime(n.local) + duration('PT1S') AS l",
                true},
           Case{"MATCH (n:L4) RETURN duration.between(date(n.iso), date('2025-01-01')) AS b, "
                "duration.inSeconds(datetime(n.stamp), datetime('2024-06-01T00:00Z')) AS s",
                true},
           Case{"MATCH (n:L4) RETURN date(n.iso).week AS w, datetime(n.stamp).offsetSeconds AS o, date(n.iso) AS d",
                true},
           Case{"MATCH (n:L4) WITH n.iso AS s, n.stamp AS z RETURN date(s) AS d, datetime(z) AS t", true},
           Case{"MATCH (a:L4) MATCH (b:L4) RETURN duration.between(date(a.iso), datetime(b.stamp)) AS d", true},
           Case{"MATCH (n:L4) RETURN duration(n.wait) AS w, datetime(n.stamp) + duration(n.wait) AS later", true},
           // The host's own errors and answers.
           Case{"MATCH (n:L5) RETURN date(n.iso) AS d", false},
           Case{"MATCH (n:L4) RETURN date(n.stamp) AS d", false},
           // The hour of the Paris change back is ambiguous to the host.
           Case{"MATCH (n:L4) RETURN datetime.truncate('hour', datetime(n.stamp)) AS h", false},
           Case{"MATCH (n:L4) RETURN datetime(n.local) AS d", false},
           Case{"MATCH (n:L4) RETURN localtime(n.stamp) AS t", false},
           Case{"MATCH (n:L4) RETURN date.truncate('month', n.iso) AS m", false},
           Case{"MATCH (n:L4) RETURN duration.between(n.iso, date('2025-01-01')) AS b", false},
           Case{"MATCH (n:L4) RETURN n.iso + duration('P1D') AS d", false},
           Case{"MATCH (n:L4) RETURN duration(n.iso) AS d", false},
           Case{"MATCH (n:L5) RETURN duration(n.iso) AS d", false},
           Case{"MATCH (n:L3) RETURN duration(n.lead) AS d", false},
       }) {
    expect_same_answer(c.statement, resident::ResidentFamily::TemporalArithmetic, c.resident);
  }
}

// Constructors from maps whose values vary by row answer as the host's
// constructor of the same map: keys written in any order, constants beside
// properties, zones from a text property (a gap and a repeated hour of
// Paris), temporal values as entries, durations; a map the host refuses (a
// day the month lacks, an unknown key, a text literal no operand holds)
// stays the host's.
TEST_F(ResidentIsoTextTest, MapConstructorsPerRowAnswerAsTheHostsConstructors) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (n:L4) RETURN date({year: n.y, month: n.m, day: n.d}) AS d", true},
           Case{"MATCH (n:L4) RETURN DATE({day: 1, month: n.m, year: n.y}) AS first, "
                "localdatetime({year: n.y, month: n.m, day: n.d, hour: n.h, minute: 30}) AS l",
                true},
           Case{
               "MATCH (n:L4) RETURN datetime({year: n.y, month: n.m, day: n.d, hour: n.h, minute: 30, timezone: n.tz}) "
               "AS z",
               true},
           Case{"MATCH (n:L4) RETURN time({hour: n.h, minute: n.m, second: n.d, nanosecond: n.y}) AS t, "
                "localtime({hour: n.h}) AS l",
                true},
           Case{"MATCH (n:L4) RETURN datetime({date: date(n.iso), hour: n.h, timezone: '+01:00'}) AS z", false},
           Case{"MATCH (n:L4) RETURN localdatetime({date: date({year: n.y, month: n.m, day: n.d}), hour: n.h}) AS l, "
                "date({date: date(n.stamp), day: 1}) AS first",
                false},
           Case{"MATCH (n:L4) RETURN localdatetime({date: date({year: n.y, month: n.m, day: n.d}), hour: n.h}) AS l, "
                "datetime({datetime: datetime({year: n.y, month: n.m, day: n.d, timezone: n.tz}), day: 1}) AS first",
                true},
           Case{"MATCH (n:L4) RETURN duration({days: n.d, hours: n.h, minutes: 1.5}) AS p, "
                "date(n.iso) + duration({months: n.m}) AS later",
                true},
           Case{"MATCH (n:L4) RETURN date({year: n.y, week: n.m, dayOfWeek: 3}) AS w, "
                "date({year: n.y, ordinalDay: n.d}) AS o, date({year: n.y, quarter: 1, dayOfQuarter: n.d}) AS q",
                true},
           Case{"MATCH (n:L4) RETURN date.truncate('month', date({year: n.y, month: n.m, day: n.d})) AS m, "
                "date({year: n.y, month: n.m, day: n.d}).dayOfWeek AS w",
                true},
           Case{"MATCH (n:L4) WITH n.y AS y, n.m AS m RETURN date({year: y, month: m}) AS d", true},
           // The host's own errors and answers.
           Case{"MATCH (n:L5) RETURN date({year: n.y, month: n.m, day: n.d}) AS d", false},
           Case{"MATCH (n:L5) RETURN datetime({year: n.y, month: n.m, day: n.d, hour: n.h, timezone: n.tz}) AS z",
                false},
           Case{"MATCH (n:L4) RETURN date({year: n.y, Month: n.m}) AS d", false},
           Case{"MATCH (n:L4) RETURN date({year: n.y, fortnight: 1}) AS d", false},
           Case{"MATCH (n:L4) RETURN date({year: n.y, month: n.iso}) AS d", false},
           Case{"MATCH (n:L4) RETURN n.y * duration('P1D') AS d", true},
           Case{"MATCH (n:L4) RETURN n.y + duration('P1D') AS d", false},
       }) {
    expect_same_answer(c.statement, resident::ResidentFamily::TemporalArithmetic, c.resident);
  }
}

// Components of nodes' temporal properties run as typed-row programs: the
// host's numbers and texts (weeks, quarters, a named zone's offset across
// its change), null where the property is; an accessor that does not apply
// to the kind stays the host's, with its error.
TEST_F(ResidentDifferentialTest, TemporalComponentsRunAsTypedRows) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (n:L3) RETURN n.day.year AS y, n.day.month AS m, n.day.day AS d", true},
           Case{"MATCH (n:L3) RETURN n.day.week, n.day.weekYear, n.day.quarter, n.day.ordinalDay, n.day.dayOfWeek",
                true},
           Case{"MATCH (n:L3) RETURN n.at.timezone AS z, n.at.offset AS o, n.at.offsetSeconds AS s", true},
           Case{"MATCH (n:L3) RETURN n.at.hour, n.at.minute, n.at.epochSeconds, n.at.epochMillis, n.at.YEAR", true},
           Case{"MATCH (n:L1:L3) RETURN n.at.nanosecond AS ns ORDER BY ns", true},
           // A constant duration on the way: month ends, the zone kept.
           Case{"MATCH (n:L3) RETURN (n.day + duration('P1M')).month AS m, (duration('P1M') + n.day).day AS d", true},
           Case{"MATCH (n:L3) RETURN (n.at + duration('PT25H')).hour AS h, (n.at + duration('P1D')).timezone AS z",
                true},
           Case{"MATCH (n:L3) RETURN n.day + duration('P1M') AS a, n.day.year AS y", true},
           Case{"MATCH (n:L3) RETURN (n.at + duration('P1M')).offset AS o", true},
           Case{"MATCH (n:L3) RETURN (n.day + duration('bad')).month AS m", false},
           Case{"MATCH (n:L3) RETURN n.day.hour AS h", false}, Case{"MATCH (n:L3) RETURN n.day.nonsense AS x", false},
           Case{"MATCH (n:L3) RETURN n.day.year AS y, n.p1 AS p", true},
           // Components of a column of durations, read with the property.
           Case{"MATCH (n:L2) RETURN n.span.months, n.span.days, n.span.seconds, n.span.years, n.span.quarters, "
                "n.span.weeks, n.span.hours, n.span.minutes",
                true},
           Case{"MATCH (n:L2) RETURN n.span.milliseconds, n.span.microseconds, n.span.monthsOfYear, "
                "n.span.quartersOfYear, n.span.monthsOfQuarter, n.span.daysOfWeek, n.span.minutesOfHour, "
                "n.span.secondsOfMinute, n.span.millisecondsOfSecond, n.span.microsecondsOfSecond, "
                "n.span.nanosecondsOfSecond",
                true},
           Case{"MATCH (n:L2) WHERE n.p1 > 10 RETURN n.span.Days AS d, n.p1 AS p ORDER BY d DESC", true},
           Case{"MATCH (n:L2) WHERE n.p1 <> 21 RETURN n.span.nanoseconds AS ns", true},
           // The host's overflow, in its words (a failed run counts as none).
           Case{"MATCH (n:L2) RETURN n.span.nanoseconds AS ns", false},
           Case{"MATCH (n:L2) RETURN n.span.year AS y", false},
           Case{"MATCH (n:L3) RETURN n.lead.days AS d", false},  // a mixed column
       }) {
    expect_same_answer(c.statement, resident::ResidentFamily::TypedRow, c.resident);
  }
}

// Temporal value and arithmetic programs are kept with their plans: a run
// with other parameter values or kinds, or another statement clock, never
// reuses the program of an earlier run, and each run gives the host's answer
// of its own.
TEST_F(ResidentDifferentialTest, KeptTemporalProgramsFollowParametersAndClock) {
  struct Run {
    std::int64_t clock;
    types::ScalarValue day;
  };
  struct Statement {
    const char* text;
    resident::ResidentFamily family;
    bool clock_only;  // resident whatever $day holds
  };
  for (const Statement& s : {
           Statement{"RETURN date($day) AS d, date() AS now, duration.between(date($day), date()).days AS n",
                     resident::ResidentFamily::TemporalValues, false},
           Statement{"RETURN date($day) + duration('P1M') AS d", resident::ResidentFamily::TemporalArithmetic, false},
           Statement{"WITH datetime() AS now RETURN now - duration('PT1H') AS d",
                     resident::ResidentFamily::TemporalArithmetic, true},
           Statement{"RETURN duration('PT1H') + datetime() AS d, date() - duration('P1M') AS e, "
                     "duration('P1D') * 2 AS f",
                     resident::ResidentFamily::TemporalArithmetic, true},
       }) {
    const char* statement = s.text;
    for (const Run& r : {
             Run{1'715'941'230'500'000'000, types::ScalarValue::string("2024-02-29")},
             Run{1'715'941'230'500'000'000, types::ScalarValue::string("2023-03-01")},
             Run{1'600'000'000'000'000'000, types::ScalarValue::string("2023-03-01")},
             Run{1'600'000'000'000'000'000, types::ScalarValue::integer(5)},
             Run{1'600'000'000'000'000'000, types::ScalarValue::string("2024-02-29")},
         }) {
      const auto go = [&](bool declined) {
        resident::set_resident_route_declined_for_testing(declined);
        ExecutionContext c = context();
        c.statement_clock = r.clock;
        c.parameters.insert_or_assign("day", ResultValue(r.day));
        auto out = QueryEngine::execute(statement, c);
        resident::set_resident_route_declined_for_testing(false);
        return out;
      };
      SCOPED_TRACE(std::string(statement) + " at " + std::to_string(r.clock));
      resident::reset_resident_route_counts_for_testing();
      auto host = go(true);
      auto resident = go(false);
      const auto counts = resident::resident_route_counts_for_testing();
      const bool text = s.clock_only || r.day.kind() == types::ValueKind::String;
      EXPECT_EQ(counts[static_cast<std::size_t>(s.family)], text ? 1u : 0u);
      ASSERT_EQ(host.has_value(), resident.has_value());
      if (!host) {
        EXPECT_EQ(host.error().message(), resident.error().message());
        continue;
      }
      EXPECT_TRUE(rows_of(host->result) == rows_of(resident->result));
    }
  }
}

// A program kept with its plan answers the next runs of the same statement
// only while it still fits them: each run below changes one parameter (or
// the row budget) and must get the host's answer, schema and error.
TEST_F(ResidentDifferentialTest, KeptValueProgramsFollowParametersAndBudget) {
  using types::ScalarValue;
  const auto list = [](std::initializer_list<ResultValue> items) { return ResultValue(ResultValue::List(items)); };
  const auto integer = [](std::int64_t i) { return ResultValue(ScalarValue::integer(i)); };
  struct Run {
    ResultValue xs;
    ResultValue p;
    std::uint64_t row_budget;
  };
  struct Statement {
    const char* text;
    resident::ResidentFamily family;
    bool reads_xs;  // the literal sort's runs; the others read $p alone
  };
  const std::vector<Run> runs = {
      Run{list({integer(3), integer(1), integer(2)}), integer(1), UINT64_MAX},
      Run{list({integer(3), integer(1), integer(2)}), integer(1), UINT64_MAX},
      Run{list({integer(5), ResultValue(), integer(4)}), integer(2), UINT64_MAX},
      Run{list({ResultValue(ScalarValue::string("b")), ResultValue(ScalarValue::string("a"))}), integer(12),
          UINT64_MAX},
      Run{list({integer(3), integer(1), integer(2)}), integer(0), 2},
      Run{list({integer(3), integer(1), integer(2)}), integer(1), UINT64_MAX},
      Run{ResultValue(), integer(7), UINT64_MAX},
  };
  for (const Statement& s : {
           Statement{"UNWIND $xs AS x RETURN x ORDER BY x DESC", resident::ResidentFamily::LiteralSort, true},
           Statement{"UNWIND $xs AS x UNWIND [1, 2] AS k RETURN k, x ORDER BY x, k DESC",
                     resident::ResidentFamily::LiteralSort, true},
           Statement{"UNWIND [4, 2, 3, 1] AS x RETURN x AS y ORDER BY x SKIP $p", resident::ResidentFamily::LiteralSort,
                     false},
           Statement{"RETURN CASE $p WHEN 1 THEN 'a' WHEN 12 THEN 'b' ELSE 'c' END AS c",
                     resident::ResidentFamily::ScalarValues, false},
           Statement{"RETURN CASE WHEN $p < 2 THEN [1, $p] ELSE {k: $p} END AS c",
                     resident::ResidentFamily::ScalarValues, false},
       }) {
    // The engine plans a statement afresh when its parameters change; this
    // one plan runs with every parameter set, as copies of one cached plan
    // share what the route keeps.
    const auto plan = resident::test::planned(s.text);
    ASSERT_TRUE(plan);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const Run& r = runs[k];
      const auto go = [&](bool declined) {
        resident::set_resident_route_declined_for_testing(declined);
        ExecutionContext c = context();
        c.row_budget = r.row_budget;
        c.parameters.insert_or_assign("xs", r.xs);
        c.parameters.insert_or_assign("p", r.p);
        auto out = QueryEngine::execute(s.text, c);
        resident::set_resident_route_declined_for_testing(false);
        return out;
      };
      SCOPED_TRACE(std::string(s.text) + " run " + std::to_string(k));
      resident::reset_resident_route_counts_for_testing();
      auto host = go(true);
      auto routed = go(false);
      ASSERT_EQ(host.has_value(), routed.has_value()) << (host ? routed.error().message() : host.error().message());
      if (!host) {
        EXPECT_EQ(host.error().message(), routed.error().message());
        continue;
      }
      // Under the full budget, over a list, the family answers every run.
      if (r.row_budget == UINT64_MAX && (!s.reads_xs || !r.xs.is_null())) {
        EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(s.family)], 1u);
      }
      EXPECT_EQ(host->result.schema, routed->result.schema);
      const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
      EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);

      ExecutionContext c = context();
      c.row_budget = r.row_budget;
      c.parameters.insert_or_assign("xs", r.xs);
      c.parameters.insert_or_assign("p", r.p);
      auto attempt = exec::execute_resident_plan(*plan, c, nullptr, nullptr);
      ASSERT_TRUE(attempt) << attempt.error().message();
      if (const auto* kept = std::get_if<exec::ExecutionOutput>(&*attempt)) {
        EXPECT_EQ(host->result.schema, kept->result.schema);
        const Rows kr = rows_of(kept->result);
        EXPECT_TRUE(hr == kr) << "host: " << rows_text(hr) << "\nkept: " << rows_text(kr);
      } else {
        EXPECT_NE(r.row_budget, UINT64_MAX) << "the kept plan was declined";
      }
    }
  }
}

// Aggregations the group form declines are answered by the segmented
// family when their rows are a plain pipeline or a relation of the pattern;
// the others stay the host's.
TEST_F(ResidentDifferentialTest, SegmentedAggregationsRunResident) {
  struct Case {
    const char* statement;
    bool segmented;
  };
  for (const Case& c : {
           Case{"MATCH (n) RETURN n.p2 AS name, collect(n.p1) AS c", true},
           Case{"MATCH (n) RETURN n.p6, count(DISTINCT n.p5), collect(n.p2)", true},
           Case{"MATCH (a)-[:T1]->(b) RETURN b, count(a), avg(a.p6)", true},
           // An expression the pipeline does not project, an aggregate
           // inside an expression, ORDER BY after the aggregation: a program
           // over the pattern's relation.
           Case{"MATCH (n) RETURN n.p1 % 3, count(*)", true},
           Case{"MATCH (n) RETURN n.p1 % 2, count(*) + 1", true},
           Case{"MATCH (n) RETURN n.p1 % 2 AS k, count(*) AS c ORDER BY c DESC", true},
           // A percentile alone is a program over the relation, and so is
           // a text column with an aggregate inside an expression or ORDER
           // BY after it; a mixed column is read on the graph, the host's.
           Case{"MATCH (n) RETURN percentileCont(n.p1, 0.5)", true},
           Case{"MATCH (n) RETURN n.p2, count(*) + 1", true},
           Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c DESC", true},
           Case{"MATCH (n) RETURN n.p5 AS k, count(*) AS c ORDER BY c DESC", false},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    (void)run(c.statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(resident::ResidentFamily::SegmentedAggregation)], c.segmented ? 1u : 0u);
  }
}

// Aggregations over a pattern's relation: computed keys and arguments,
// aggregates inside expressions, ORDER BY before and after the aggregation,
// SKIP, LIMIT, WHERE and projections after it. Rows are the host's in the
// host's order (ties of ORDER BY included, the groups coming in the host's
// group order); numbers group as the host groups them (1 and 1.0, 0.0 and
// -0.0, NaN); where the program would answer otherwise, or the host fails,
// the host answers.
TEST_F(ResidentDifferentialTest, SegmentedGraphProgramsRunResident) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    bool resident;
  };
  for (
      const Case& c : {
          // Computed keys: integers and floats of one value in one group,
          // 0.0 and -0.0 together, NaN a group of its own.
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p6 * 2 AS k, count(*) AS c ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p6 + n.p1 % 2 AS k, count(*) AS c, sum(n.p1) AS s ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p3 % 4 AS k, count(n.p3) AS c ORDER BY k DESC", true},
          Case{"MATCH (n) RETURN n.p1 % 4 = 0 AS k, count(*) AS c ORDER BY k", true},
          Case{"MATCH (n) RETURN coalesce(n.p3, -1) % 5 AS k, count(*) AS c ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, n.p1 % 2 AS j, count(*) AS c ORDER BY c, j", true},
          // Aggregates inside expressions and several in one item.
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) + 1 AS c ORDER BY k", true},
          Case{"MATCH (n) RETURN sum(n.p1) * 2 - count(*) AS v", true},
          Case{"MATCH (n:L1) RETURN n.p1 % 5 AS k, [count(*), max(n.p1)] AS pair ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 2 AS k, size(collect(n.p3)) AS values ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 2 AS k, head(collect(n.p1)) AS first ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, collect(DISTINCT n.p1 % 4) AS l ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, avg(n.p6) AS m, sum(n.p6) AS s ORDER BY k", true},
          // ORDER BY on a tied count: ties come in the host's group order
          // (its key bytes: negative integers after the others, signed
          // zeros and NaN as the host keys them).
          Case{"MATCH (n) RETURN n.p1 % 5 - 2 AS k, count(*) AS c ORDER BY c DESC", true},
          Case{"MATCH (n) RETURN n.p6 * -1.0 AS k, count(*) AS c ORDER BY c", true},
          Case{"MATCH (a)-[:T1]->(b) RETURN b.p1 % 4 AS k, count(*) AS c ORDER BY c DESC, k LIMIT 3", true},
          Case{"MATCH (a)-[r:T1]->(b) RETURN a, count(*) + 0 AS c ORDER BY c DESC, a.p1 LIMIT 5", true},
          // SKIP, LIMIT, WHERE and projections after the aggregation.
          Case{"MATCH (n) WITH n.p1 % 7 AS k, count(*) AS c RETURN k, c * 10 AS c10 ORDER BY c10, k SKIP 2 LIMIT 3",
               true},
          Case{"MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c WHERE c > 7 RETURN k, c ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k LIMIT $p", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k DESC SKIP 1", true},
          // A WHERE the planner scans by, relationships' columns, DISTINCT
          // entities.
          Case{"MATCH (n) WHERE n.p1 > 10 RETURN n.p1 % 3 AS k, min(n.p6) AS lo, max(n.p6) AS hi ORDER BY k", true},
          Case{"MATCH (n) WHERE n.p1 > 10 RETURN n.p1 % 3 AS k, collect(n.p1) AS l ORDER BY k", true},
          Case{"MATCH (a)-[r:T2]->(b) RETURN r.p1 + 1 AS k, count(*) AS c, sum(b.p1) AS s ORDER BY k", true},
          Case{"MATCH (a)-[r]->(b) RETURN a.p1 % 4 AS k, count(DISTINCT b) AS c ORDER BY k", true},
          // A key the catalog does not know is null in every row.
          Case{"MATCH (n) RETURN n.ghost AS k, avg(n.p1) AS a, count(n.ghost) AS c", true},
          Case{"MATCH (n) WITH n.ghost AS k, count(*) AS c ORDER BY c RETURN k", true},
          Case{"MATCH (n) RETURN n.ghost AS g, count(*) AS c ORDER BY count(*) + n.ghost", true},
          // A property of a variable that is no grouping key, read after
          // the aggregation, is the host's.
          Case{"MATCH (n) RETURN n.p1 % 2 AS k, count(*) AS c ORDER BY count(*) + n.ghost, k", false},
          // Floats divided by zero are values; integers divided by zero,
          // overflow and text in arithmetic are the host's errors.
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, sum(n.p6 / 0) AS s ORDER BY k", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, sum(n.p1 / (n.p1 % 3)) AS s ORDER BY k", false},
          Case{"MATCH (n) RETURN n.p1 % 2 AS k, count(*) + 9223372036854775807 AS s", false},
          Case{"MATCH (n) RETURN n.p5 + 1 AS k, count(*) AS c ORDER BY k", false},
          // Text columns as keys, arguments and ORDER BY keys (texts order
          // by their bytes, nulls last; the groups tie in the host's order);
          // relationships' text.
          Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c, k", true},
          Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c", true},
          Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c, avg(n.p1) AS a ORDER BY k DESC", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, min(n.p2) AS lo, max(n.p2) AS hi, count(DISTINCT n.p2) AS d "
               "ORDER BY k",
               true},
          Case{"MATCH (n:L1) RETURN n.p1 % 4 AS k, collect(n.p2) AS names ORDER BY k", true},
          Case{"MATCH (n) WITH n.p2 AS name, count(*) AS c WHERE c > 0 RETURN name ORDER BY name LIMIT 5", true},
          Case{"MATCH (a)-[r:T2]->(b) RETURN r.p2 AS w, count(*) AS c, sum(b.p1) AS s ORDER BY w", true},
          Case{"MATCH (n) RETURN DISTINCT n.p2 AS name ORDER BY name DESC LIMIT 4", true},
          // A sort key the RETURN does not show, computed from text or
          // integer keys, sorts the groups (texts after a suffix order
          // otherwise than without it); over a float key it stays a key of
          // the grouping, where 0.0 and -0.0 part.
          Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY k + 'z' DESC", true},
          Case{"MATCH (a)-[r:T2]->(b) RETURN r.p2 AS k, count(*) AS c ORDER BY 'w' + k, c", true},
          Case{"MATCH (n) RETURN n.p1 AS k, count(*) AS c ORDER BY -k LIMIT 5", true},
          Case{"MATCH (n) RETURN n.p6 AS k, count(*) AS c ORDER BY 1 / k, c", true},
          // The host's: boolean connectives, string predicates, IS NULL
          // keys, abs and other functions, mixed columns, a second
          // aggregation, DISTINCT projections, a projection before the
          // aggregation.
          Case{"MATCH (n) RETURN n.p1 > 3 AND n.p1 < 9 AS k, count(*) AS c ORDER BY k", false},
          Case{"MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c WHERE c > 7 AND k > 1 RETURN k, c ORDER BY k", false},
          Case{"MATCH (n) RETURN n.p2 STARTS WITH 'n1' AS k, count(*) AS c ORDER BY k", false},
          Case{"MATCH (n) RETURN n.p3 IS NULL AS k, count(*) AS c ORDER BY k", false},
          Case{"MATCH (n) RETURN abs(n.p1 - 20) % 3 AS k, count(*) AS c ORDER BY k", false},
          Case{"MATCH (n) RETURN toString(n.p1 % 3) AS k, count(*) AS c ORDER BY k", false},
          Case{"MATCH (n) RETURN n.p5 AS k, count(*) AS c ORDER BY c", false},
          Case{"MATCH (n) RETURN DISTINCT n.p1 % 3 AS k, count(*) AS c ORDER BY k", false},
          Case{"MATCH (n:L2) WITH n ORDER BY n.p1 DESC RETURN n.p1 % 2 AS k, collect(n.p1) AS l ORDER BY k", false},
          // A second aggregation over the rows of the first: it meets them
          // in the host's group order (collect, LIMIT without ORDER BY),
          // with ORDER BY, LIMIT, UNWIND between them.
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c RETURN sum(c) AS total", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(b) AS c RETURN c, count(*) AS n ORDER BY c", true},
          Case{"MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c RETURN c % 2 AS parity, collect(k) AS ks ORDER BY parity",
               true},
          Case{"MATCH (n) WITH n.p1 % 5 - 2 AS k, count(*) AS c LIMIT 3 RETURN collect(k) AS first", true},
          Case{"MATCH (n) WITH n.p1 % 5 AS k, sum(n.p1) AS s ORDER BY s DESC LIMIT 3 RETURN collect(k) AS top", true},
          Case{"MATCH (n) WITH n.p1 % 4 AS k, avg(n.p6) AS a RETURN min(a) AS lo, max(a) AS hi, count(DISTINCT k) AS d",
               true},
          Case{"MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c RETURN count(DISTINCT c) AS d, sum(c) / count(*) AS m",
               true},
          Case{"MATCH (n) WITH n.p1 % 4 AS k, collect(n.p1) AS l UNWIND l AS x RETURN k, sum(x) AS s ORDER BY k", true},
          // 1 and 1.0, 0.0 and -0.0 in one group of the second aggregation.
          Case{"MATCH (n:L3) WITH count(*) AS c UNWIND [1, 1.0, 0.0, -0.0, c, 2.5] AS v RETURN v, count(*) AS m "
               "ORDER BY m, v",
               true},
          // Number and text properties of entity columns after the
          // aggregation: an unknown key is null, a mixed column the host's.
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.p1 % 2 AS k, sum(c) AS s ORDER BY k", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.p1 AS id, c ORDER BY c DESC, id LIMIT 5", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c WHERE a.p3 > 10 RETURN a.p3 AS x, c ORDER BY x", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c ORDER BY a.p6 DESC, a.p1 LIMIT 4 RETURN a.p6 AS x, c", true},
          Case{"MATCH (a)-[r:T2]->(b) WITH r, count(*) AS c RETURN r.p1 AS k, sum(c) AS s ORDER BY k", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.ghost AS g, c ORDER BY c DESC, a.p1 LIMIT 2", true},
          Case{
              "MATCH (a)-[:T1]->(b) WITH b, count(a) AS c WITH b, c ORDER BY c DESC, b.p1 LIMIT 3 RETURN b.p1 AS id, c",
              true},
          Case{"MATCH (n) WITH n.p1 % 4 AS k, count(*) AS c WITH c, count(*) AS m RETURN m + 1 AS x, c ORDER BY c",
               true},
          Case{"MATCH (n:L2) WITH collect(n.p3) AS l UNWIND l AS x RETURN x, count(*) AS c ORDER BY c DESC, x", true},
          Case{"MATCH (n) WITH DISTINCT n.p1 % 3 AS v WHERE v > 0 RETURN v", false},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.p2 AS name, c ORDER BY c, name", true},
          Case{"MATCH (a)-[:T1]->(b) WITH b, count(*) AS c WHERE b.p2 > 'n3' RETURN b.p2 AS name, c ORDER BY name",
               true},
          Case{"MATCH (a)-[r:T2]->(b) WITH r, count(*) AS c RETURN r.p2 AS w, sum(c) AS s ORDER BY w", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.p2 AS name, count(*) AS m ORDER BY name", true},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.p5 AS v, c ORDER BY c, a.p1", false},
          // UNWIND after the aggregation.
          Case{"MATCH (n:L1) WITH collect(n.p1) AS l UNWIND l AS x RETURN x ORDER BY x DESC LIMIT 4", true},
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c UNWIND [c, c * 2, 'x'] AS v RETURN k, v ORDER BY k", true},
          Case{"MATCH (n) WITH n.p1 % 2 AS k, collect(n.p3) AS l UNWIND l AS x WITH k, x ORDER BY x DESC, k LIMIT 5 "
               "RETURN k, x",
               true},
          // The host's: a third aggregation, a property of an entity or of
          // an unwound value read after the aggregation, a list of
          // entities, DISTINCT, and a second aggregation that fails.
          Case{"MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c WITH c, count(*) AS m RETURN sum(m) AS s", false},
          Case{"MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN c, size(collect(a)) AS l ORDER BY c", false},
          Case{"MATCH (n:L1) WITH collect(n.p1) AS l UNWIND l AS x RETURN x.p1 AS y", false},
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c RETURN DISTINCT c", false},
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) + 9223372036854775800 AS c RETURN sum(c) AS s", false},
          // DISTINCT as a grouping: rows in the order of their first
          // appearance (the first of 1 and 1.0, of 0.0 and -0.0, one NaN);
          // a SKIP or LIMIT keeps the host's rows only after an ORDER BY of
          // every column.
          Case{"MATCH (n) RETURN DISTINCT n.p3 % 5 AS v", true},
          Case{"MATCH (n) RETURN DISTINCT n.p6 AS v", true},
          Case{"MATCH (n:L1) RETURN DISTINCT n.p1 % 4 AS a, n.p3 % 3 AS b ORDER BY a, b", true},
          Case{"MATCH (n) WHERE n.p1 > 6 RETURN DISTINCT n.p1 % 7 AS v ORDER BY v DESC LIMIT 3", true},
          Case{"MATCH (n) WITH DISTINCT n.p1 % 3 AS v ORDER BY v SKIP 1 RETURN *", true},
          Case{"MATCH (a)-[:T1]->(b) RETURN DISTINCT b", true},
          // Percentiles alone over one MATCH, with a constant fraction.
          Case{"MATCH (n) RETURN percentileDisc(n.p1, 0.5) AS m", true},
          Case{"MATCH (n) RETURN percentileDisc(n.p3, 0) AS lo", true},
          Case{"MATCH (n) RETURN percentileCont(n.p6, 0.3) AS m", true},
          Case{"MATCH (a)-[:T1]->(b) RETURN percentileCont(b.p1 * 2, 1) AS m", true},
          Case{"MATCH (n) RETURN percentileDisc(n.p1, 1.5) AS m", false},
          Case{"MATCH (n) RETURN n.p1 % 2 AS k, percentileDisc(n.p1, 0.5) AS m", false},
          // A count of the distinct rows.
          Case{"MATCH (n) WITH DISTINCT n.p1 % 3 AS y RETURN count(*) AS c", true},
          Case{"MATCH (n) WITH DISTINCT n.p3 % 4 AS y RETURN count(*) AS c, count(y) AS d", true},
          // A comprehension over a collected variable filtered by a
          // comparison with null keeps nothing; other filters, and
          // collected values that are not a variable, are the host's.
          Case{"MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN size([x IN collect(r) WHERE x <> null]) AS c", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, size([x IN collect(n) WHERE null = x | x.p1]) AS c, count(*) AS m "
               "ORDER BY k",
               true},
          Case{"MATCH (n:Missing) RETURN [x IN collect(n) WHERE x >= null] AS l, count(*) AS c", true},
          Case{"MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN size([x IN collect(r) WHERE x = x]) AS c", false},
          Case{"MATCH (n:L1) RETURN size([x IN collect(n.p1) WHERE x < null]) AS c", false},
          // Lists as grouping keys are the host's.
          Case{"MATCH (n) WITH DISTINCT [n.p3] AS y RETURN count(*) AS c, count(y) AS d", false},
          Case{"MATCH (a)-[:T1]->(b) WITH DISTINCT b RETURN count(*) + 1 AS c", true},
          Case{"MATCH (n) WITH DISTINCT n.p1 % 3 AS y RETURN sum(y) AS s", false},
          Case{"MATCH (n) RETURN DISTINCT n.p1 % 7 AS v LIMIT 3", false},
          Case{"MATCH (n) RETURN DISTINCT n.p1 % 7 AS v, n.p1 % 2 AS w ORDER BY v LIMIT 3", false},
          // Equal DISTINCT columns share one group, each emitted.
          Case{"MATCH (n) RETURN DISTINCT n.p1 % 3 AS a, n.p1 % 3 AS b ORDER BY a", true},
          // Row counts past 32 bits after the aggregation have no stage:
          // the host answers.
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c ORDER BY k SKIP 4294967296 RETURN count(*) AS r", false},
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c SKIP 4294967295 RETURN count(*) AS r", true},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c LIMIT 4294967296", false},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k LIMIT 4294967296", false},
          Case{"MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k LIMIT 4294967295", true},
          Case{"MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c SKIP 4294967296 RETURN sum(c) AS s", false},
      }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(F::SegmentedAggregation)],
              c.resident ? 1u : 0u);
    ASSERT_EQ(host.has_value(), routed.has_value())
        << (host ? "resident failed: " + routed.error().message() : "host failed: " + host.error().message());
    if (!host) {
      EXPECT_EQ(host.error().code(), routed.error().code());
      EXPECT_EQ(host.error().message(), routed.error().message());
      continue;
    }
    EXPECT_EQ(host->result.schema, routed->result.schema);
    const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    EXPECT_FALSE(hr.empty());
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }
}

// ORDER BY, SKIP and LIMIT over the groups of the group form: the rows are
// the host's in the host's order, ties of ORDER BY coming in the host's
// group order (p1 is unique, so every count ties; p2 and p3 have a large
// null group), on text and integer keys, ascending and descending, through
// a hop, with SKIP past the end and LIMIT 0.
TEST_F(ResidentDifferentialTest, OrderedGroupsRunResident) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (n) RETURN n.p1 AS k, count(*) AS c ORDER BY c DESC LIMIT 5", true},
           Case{"MATCH (n) RETURN n.p1 AS k, count(*) AS c ORDER BY c", true},
           Case{"MATCH (n) RETURN n.p2 AS name, count(*) AS c, max(n.p1) AS m ORDER BY c DESC, name LIMIT 4", true},
           Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c SKIP 3 LIMIT 4", true},
           Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY k DESC SKIP 2 LIMIT 3", true},
           Case{"MATCH (n) RETURN count(*) AS c, n.p3 AS k ORDER BY c DESC, k DESC LIMIT 3", true},
           Case{"MATCH (n:L1) RETURN n.p3 AS k, sum(n.p1) AS s, min(n.p1) AS lo ORDER BY s DESC LIMIT 3", true},
           Case{"MATCH (n) RETURN n.p3 AS k, avg(n.p6) AS a ORDER BY a DESC, k LIMIT 6", true},
           Case{"MATCH (n) RETURN n.p3 AS k, avg(n.p6) AS a ORDER BY a LIMIT 6", true},
           Case{"MATCH (a)-[:T1]->(b) RETURN b.p2 AS k, count(*) AS c ORDER BY c DESC LIMIT 3", true},
           Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c SKIP 1000", true},
           Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c LIMIT 0", true},
           Case{"MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c LIMIT 2 SKIP 1", true},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(F::SegmentedAggregation)],
              c.resident ? 1u : 0u);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    ASSERT_TRUE(routed.has_value()) << routed.error().message();
    EXPECT_EQ(host->result.schema, routed->result.schema);
    const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }
}

// count(DISTINCT x) alone or per integer and text property keys: the
// rows are the host's (no ORDER BY fixes their order); one row of 0
// without keys and rows, none with keys.
TEST_F(ResidentDifferentialTest, DistinctCountsRunResident) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    bool resident;
    F family = F::SegmentedAggregation;  // the family that answers
  };
  for (const Case& c : {
           Case{"MATCH (n) RETURN count(DISTINCT n.p2) AS d", true, F::Grouping},
           Case{"MATCH (n) RETURN count(DISTINCT n.p6) AS d", true, F::Grouping},
           Case{"MATCH (n) RETURN n.p2 AS k, count(DISTINCT n.p5) AS d", true},
           Case{"MATCH (n) RETURN count(DISTINCT n.p1 % 4) AS d, n.p3 AS k", true},
           // An integer and a text key of one node: the group pipeline's.
           Case{"MATCH (n:L1) RETURN n.p3 AS a, n.p2 AS b, count(DISTINCT n.p6) AS d", true, F::Grouping},
           Case{"MATCH (a)-[r:T2]->(b) RETURN r.p1 AS k, count(DISTINCT b.p2) AS d", true},
           Case{"MATCH (a)-[r:T1]->(b) RETURN a.p2 AS k, count(DISTINCT b) AS d", true},
           // 1 and 1.0 are one value; 0.0 and -0.0 too.
           Case{"MATCH (n) RETURN n.p3 % 2 AS k, count(DISTINCT n.p6 * 0) AS d", true},
           Case{"MATCH (n:Missing) RETURN count(DISTINCT n.p2) AS d", true},
           Case{"MATCH (n:Missing) RETURN n.p2 AS k, count(DISTINCT n.p2) AS d", true},
           // Keys of other kinds take the other forms.
           Case{"MATCH (n) RETURN n.p5 AS k, count(DISTINCT n.p1) AS d", true},
           Case{"MATCH (n) RETURN n.p6 AS k, count(DISTINCT n.p1) AS d", true},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(c.family)], c.resident ? 1u : 0u);
    ASSERT_TRUE(host && routed);
    EXPECT_EQ(host->result.schema, routed->result.schema);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    sort_rows(hr);
    sort_rows(rr);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }
}

// count(DISTINCT x) of a property per group in the node pipeline's group
// form: text x per integer key, integer x per text key, float x (NaN one
// value, 0.0 and -0.0 one), nulls in keys and in x, filtered, through a
// hop, beside other aggregates.
TEST_F(ResidentDifferentialTest, DistinctCountsPerGroupRunInTheGroupForm) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    F family;  // the family that answers
  };
  for (const Case& c : {
           Case{"MATCH (n) RETURN n.p3 AS k, count(DISTINCT n.p2) AS d", F::Grouping},
           Case{"MATCH (n) RETURN n.p2 AS k, count(DISTINCT n.p3) AS d", F::Grouping},
           Case{"MATCH (n) RETURN n.p3 AS k, count(DISTINCT n.p6) AS d", F::Grouping},
           Case{"MATCH (n) RETURN count(DISTINCT n.p6) AS d", F::Grouping},
           Case{"MATCH (n) RETURN count(DISTINCT n.p3) AS d, count(*) AS c", F::Grouping},
           Case{"MATCH (n:L1) WHERE n.p1 > 3 RETURN n.p2 AS k, count(DISTINCT n.p1) AS d", F::Grouping},
           Case{"MATCH (n) RETURN n.p2 AS k, count(DISTINCT n.p2) AS d, count(*) AS c, max(n.p1) AS m", F::Grouping},
           Case{"MATCH (a)-[:T1]->(b) RETURN a.p3 AS k, count(DISTINCT b.p2) AS d", F::Grouping},
           Case{"MATCH (a)-[:T1]-(b) RETURN b.p2 AS k, count(DISTINCT a.p6) AS d", F::Grouping},
           // No such label, or a column of several kinds: the other forms.
           Case{"MATCH (n:Missing) RETURN n.p3 AS k, count(DISTINCT n.p2) AS d", F::SegmentedAggregation},
           Case{"MATCH (n:Missing) RETURN count(DISTINCT n.p6) AS d", F::SegmentedAggregation},
           Case{"MATCH (n) RETURN n.p3 AS k, count(DISTINCT n.p5) AS d", F::SegmentedAggregation},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(c.family)], 1u);
    if (c.family != F::Grouping) {
      EXPECT_EQ(counts[static_cast<std::size_t>(F::Grouping)], 0u);
    }
    ASSERT_TRUE(host.has_value()) << host.error().message();
    ASSERT_TRUE(routed.has_value()) << routed.error().message();
    EXPECT_EQ(host->result.schema, routed->result.schema);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    sort_rows(hr);
    sort_rows(rr);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }
}

// A MIN or MAX over values that may be lists is the host's: the program
// form publishes no list as an extreme. Lists unwound down to scalars, and
// scalars taken out of lists, stay resident.
TEST_F(ResidentDifferentialTest, ExtremesThatMayBeListsAreTheHosts) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"UNWIND [[1]] AS x RETURN max(x) AS m", false},
           Case{"UNWIND [1] AS x RETURN max([x]) AS m", false},
           Case{"UNWIND [1, [1]] AS x RETURN min(x) AS m", false},
           Case{"UNWIND [[1]] AS x WITH x RETURN max(x) AS m", false},
           Case{"UNWIND [[2], [1, 3]] AS x WITH x AS y RETURN size(y) AS k, min(y) AS lo", false},
           Case{"UNWIND [1, 2] AS x WITH collect(x) AS l RETURN max(l) AS m", false},
           Case{"UNWIND [1, 2] AS x RETURN max(CASE WHEN x > 1 THEN [x] ELSE x END) AS m", false},
           Case{"UNWIND [3, 1] AS x WITH collect(x) AS l UNWIND l AS y RETURN min(y) AS lo, max(y) AS hi", true},
           Case{"UNWIND [[3, 1]] AS l UNWIND l AS y RETURN max(y) AS hi", true},
           Case{"UNWIND [1, 2] AS x RETURN max(size([x])) AS m, min(head([x])) AS h", true},
           Case{"UNWIND $list AS x RETURN max(x) AS m", true},
       }) {
    expect_same_rows(c.statement, resident::ResidentFamily::SegmentedAggregation, c.resident);
  }
}

// Grouping keys the relation converts (toString, toFloat of a property)
// over an OPTIONAL MATCH are no columns of a program's graph source: the
// host answers them rather than an admission failure reaching the caller.
TEST_F(ResidentDifferentialTest, ConvertedKeysOverAnOptionalMatchAreTheHosts) {
  for (const char* statement : {
           "MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN toString(a.p1) AS k, count(*) AS c",
           "MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN toFloat(a.p1) AS k, count(*) AS c",
           "MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN toString(a.p1) AS k, count(DISTINCT b) AS c",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[:T2]->(b) RETURN toString(b.p1) AS k, count(*) AS c",
       }) {
    expect_same_rows(statement, resident::ResidentFamily::SegmentedAggregation, false);
  }
}

// After `WITH a AS k, count(*) AS a` the name a is the count: a later
// operator reads the aggregate, not the renamed variable.
TEST_F(ResidentDifferentialTest, AggregatesNamedLikeARenamedVariableReadTheAggregate) {
  for (const char* statement : {
           "MATCH (a) WITH a AS k, count(*) AS a RETURN a",
           "MATCH (a)-->(b) WITH b AS k, max(a.p1) AS b RETURN k, b",
           "MATCH (a)-->(b) WITH b AS k, max(a.p1) AS b RETURN k.p1 AS i, b ORDER BY b, i",
           "MATCH (a)-->(b) WITH b.p1 AS k, min(a.p1) AS b WHERE b > 3 RETURN k, b",
           "MATCH (a:L1) WITH a.p1 AS a, count(*) AS c RETURN a, c ORDER BY a",
       }) {
    expect_same_rows(statement, resident::ResidentFamily::SegmentedAggregation, true);
  }
}

// Per-group distinct counts over values spread too wide for a bitmap of
// (group, value) bits: 1800 nodes of L7 in three groups, each value twice a
// group, far-apart integers (wi), floats from 2^-1000 to 2^992 (wf), and a
// column of both where an integral float equals an integer (wm).
class ResidentWideDistinctTest : public ResidentDifferentialTest {
 protected:
  ResidentWideDistinctTest() {
    EXPECT_TRUE(store.apply(mu::DeclareLabel{"L7", st::L(7)}));
    const char* names[] = {"g", "wi", "wf", "wm"};
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_TRUE(store.apply(mu::DeclareProperty{names[k], st::P(40 + k)}));
    for (std::uint64_t i = 0; i < 1800; ++i) {
      const auto j = static_cast<std::int64_t>(i / 3);
      const std::int64_t wide = (j % 300 - 150) * 61'000'000'000'003;
      const double spread =
          std::ldexp(1.0 + static_cast<double>(j % 250) / 256.0, static_cast<int>(j % 250) * 8 - 1000);
      const std::int64_t whole = (j % 200) * 1'000'000'000'000;
      std::vector<graph::PropertyPair> props{
          {st::P(40), st::I(static_cast<std::int64_t>(i % 3))},
          {st::P(41), st::I(wide)},
          {st::P(42), types::ScalarValue::float_(spread)},
          {st::P(43), j % 4 == 1 ? types::ScalarValue::float_(static_cast<double>(whole)) : st::I(whole)}};
      EXPECT_TRUE(store.apply(mu::InsertNode{st::node(2000 + i, {st::L(7)}, std::move(props))}));
    }
    admit_with_vectors(backend, store, temporal, vectors);
  }
};

TEST_F(ResidentWideDistinctTest, DistinctCountsPastTheBitmapBudgetAreTheHosts) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    F family;               // the family that answers
    std::int64_t distinct;  // in every group, the second column
  };
  for (const Case& c : {
           Case{"MATCH (n:L7) RETURN n.g AS k, count(DISTINCT n.wi) AS d", F::Grouping, 300},
           Case{"MATCH (n:L7) RETURN n.g AS k, count(DISTINCT n.wf) AS d", F::Grouping, 250},
           Case{"MATCH (n:L7) RETURN n.g AS k, count(DISTINCT n.wm) AS d", F::SegmentedAggregation, 200},
           Case{"MATCH (n:L7) RETURN n.g % 2 AS k, count(DISTINCT n.wf) AS d, count(*) AS c", F::SegmentedAggregation,
                250},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(c.family)], 1u);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    ASSERT_TRUE(routed.has_value()) << routed.error().message();
    EXPECT_EQ(host->result.schema, routed->result.schema);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    sort_rows(hr);
    sort_rows(rr);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
    EXPECT_FALSE(hr.empty());
    for (const auto& row : hr) EXPECT_EQ(text(row[1]), std::to_string(c.distinct));
  }
}

// A SUM over a range after LIMITs and count(*) per nullness of an optional
// relationship run as sealed programs, with the host's values and errors;
// where the host would answer otherwise, it answers.
TEST_F(ResidentDifferentialTest, SealedSegmentedProgramsRunResident) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    bool sealed;
  };
  for (const Case& c : {
           Case{"UNWIND range(1, 10, 3) AS x WITH x LIMIT 2 RETURN sum(x) AS s", true},
           Case{"UNWIND range(10, 1, -3) AS x WITH x LIMIT 3 WITH x AS y LIMIT 2 RETURN sum(y) AS total", true},
           Case{"UNWIND range(1, 1000000000000) AS x WITH x LIMIT $p RETURN sum(x)", true},
           // The program's errors are the host's (a failed statement is not
           // counted as answered).
           Case{"UNWIND range(1, 5, 0) AS x WITH x LIMIT 3 RETURN sum(x)", false},
           Case{"UNWIND range(1, 10.5) AS x WITH x LIMIT 3 RETURN sum(x)", false},
           Case{"UNWIND range(9223372036854775806, 9223372036854775807) AS x WITH x LIMIT 5 RETURN sum(x)", false},
           // A collected list past the items a program admits, unwound, is
           // the host's (it used to fail the run's receipts).
           Case{"UNWIND range(1, 2000) AS x WITH collect(x) AS l UNWIND l AS y RETURN count(*) AS c", false},
           Case{"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN r IS NULL AS missing, count(*) AS rows", true},
           Case{"MATCH (a) OPTIONAL MATCH (a)-[r:T1]->(b) RETURN count(*) AS c, r IS NULL AS k", true},
           Case{"MATCH (a) OPTIONAL MATCH (a)-[r:Missing]->(b) RETURN r IS NULL, count(*)", true},
       }) {
    expect_same_answer(c.statement, F::SegmentedAggregation, c.sealed, true);
  }
  for (const Case& c : {
           // Other aggregations over the chain's entities and number columns.
           Case{"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, count(b) AS c", true},
           Case{"MATCH (a) OPTIONAL MATCH (a)-[r:T1]->(b) RETURN a.p1 AS k, count(r), sum(b.p1), avg(b.p1), min(b.p1), "
                "max(b.p1)",
                true},
           Case{"MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) RETURN count(DISTINCT b) AS n, count(*) AS c", true},
           Case{"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN b, r, count(*) AS c", true},
           Case{"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a.p1, sum(b.p6) AS s, max(b.p6) AS hi", true},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(F::SegmentedAggregation)],
              c.sealed ? 1u : 0u);
    ASSERT_TRUE(host && routed);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    EXPECT_FALSE(hr.empty());
    sort_rows(hr);
    sort_rows(rr);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }
  // Under a budget of 10 rows: the host cuts the range to its first LIMIT
  // and fails where that passes the budget, whatever a later LIMIT keeps.
  for (const Case& c : {
           Case{"UNWIND range(1, 100) AS x WITH x LIMIT 5 RETURN sum(x) AS s", true},
           Case{"UNWIND range(1, 100) AS x WITH x LIMIT 50 WITH x LIMIT 2 RETURN sum(x) AS s", false},
       }) {
    SCOPED_TRACE(c.statement);
    auto run_budgeted = [&](bool declined) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext context_ = context();
      context_.row_budget = 10;
      auto out = QueryEngine::execute(c.statement, context_);
      resident::set_resident_route_declined_for_testing(false);
      return out;
    };
    resident::reset_resident_route_counts_for_testing();
    auto host = run_budgeted(true);
    auto routed = run_budgeted(false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(F::SegmentedAggregation)],
              c.sealed ? 1u : 0u);
    ASSERT_EQ(host.has_value(), routed.has_value());
    if (!host) {
      EXPECT_EQ(host.error().message(), routed.error().message());
      continue;
    }
    EXPECT_TRUE(rows_of(host->result) == rows_of(routed->result));
  }
}

// The DISTINCT property keys of every node, or of one relationship type,
// in the host's order: the first entity holding a key places it, and an
// entity lists its keys by name (node 5's at, day and lead come after node
// 1's p1 to p6, though declared after them).
TEST_F(ResidentDifferentialTest, PropertyKeysDistinctRunsResident) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    bool sealed;
    bool rows;
  };
  for (const Case& c : {
           Case{"MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k", true, true},
           Case{"MATCH (node) UNWIND KEYS(node) AS key RETURN DISTINCT key AS name", true, true},
           Case{"OPTIONAL MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k", true, true},
           Case{"MATCH ()-[r:T2]-() UNWIND keys(r) AS k RETURN DISTINCT k", true, true},
           Case{"MATCH ()-[r:T1]-() UNWIND keys(r) AS k RETURN DISTINCT k", true, false},
           Case{"MATCH ()-[r:Missing]-() UNWIND keys(r) AS k RETURN DISTINCT k", true, false},
           // A label, a direction, no type or two, another variable's keys,
           // no DISTINCT, or more than the key: the host's.
           Case{"MATCH (n:L1) UNWIND keys(n) AS k RETURN DISTINCT k", false, true},
           Case{"MATCH ()-[r:T2]->() UNWIND keys(r) AS k RETURN DISTINCT k", false, true},
           Case{"MATCH ()-[r]-() UNWIND keys(r) AS k RETURN DISTINCT k", false, true},
           Case{"MATCH ()-[r:T1|T2]-() UNWIND keys(r) AS k RETURN DISTINCT k", false, true},
           Case{"MATCH (a)-[r:T2]-() UNWIND keys(a) AS k RETURN DISTINCT k", false, true},
           Case{"MATCH (n) UNWIND keys(n) AS k RETURN k", false, true},
           Case{"MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k, k AS again", false, true},
           Case{"MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k + '!' AS marked", false, true},
       }) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(expect_same_rows_in_order(c.statement, F::SegmentedAggregation, c.sealed), c.rows);
  }
}

// Pattern predicates with correlated and nested EXISTS, paired predicates
// and pattern counts run on their families, with the host's rows in the host's order;
// an equality over a column that is not all integers, and count shapes
// without a form, go back to the host.
TEST_F(ResidentDifferentialTest, PatternFamiliesAnswerTheirShapes) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    F family;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p1 } RETURN n", F::PatternPredicate, true},
           Case{"MATCH (n) WHERE NOT EXISTS { (n)<-[:T1]-(m) WHERE n.p3 = m.p3 AND (n)-->() } RETURN n",
                F::PatternPredicate, true},
           Case{"MATCH (n) WHERE EXISTS { MATCH (n)--() WHERE EXISTS { MATCH (n)<-[:T2]-() } } RETURN n",
                F::PatternPredicate, true},
           Case{"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p5 = n.p5 } RETURN n", F::PatternPredicate, false},
           Case{"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p6 } RETURN n", F::PatternPredicate, false},
           // Patterns over the rows of a pipeline: a labelled or filtered
           // scan, a WITH, a hop (repeated nodes), other returned columns and
           // an order; what counts or cuts rows stays the host's.
           Case{"MATCH (n:L1) WHERE (n)-[:T2]->() RETURN n", F::PatternPredicate, true},
           Case{"MATCH (n:L1) WHERE n.p1 > 10 AND NOT (n)<-[:T1]-() RETURN n.p1, n", F::PatternPredicate, true},
           Case{"MATCH (n) WHERE (n)-->() AND n.p1 < 20 AND (n)<--() RETURN n.p2", F::PatternPredicate, true},
           Case{"MATCH (n {p3: 3}) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p1 } OR (n)--() RETURN n",
                F::PatternPredicate, true},
           Case{"MATCH (n:L2) WITH n WHERE (n)-[*2..2]-() RETURN n", F::PatternPredicate, true},
           Case{"MATCH (a:L1)-[:T1]->(b) WHERE (b)-[:T2]->() RETURN a, b", F::PatternPredicate, true},
           Case{"MATCH (a)-[:T1]->(b) WHERE (a)--() AND a.p1 > 3 RETURN b.p1, a ORDER BY b.p1", F::PatternPredicate,
                true},
           Case{"MATCH (a)-[:T1]->(b) WHERE (a)-->() AND (b)-->() RETURN a, b", F::PatternPredicate, false},
           Case{"MATCH (a:L1)-[:T1]-(b) WHERE NOT (b)-[:T2]->() RETURN a.p1, b.p1", F::PatternPredicate, true},
           Case{"MATCH (a:L1) OPTIONAL MATCH (a)-->(b) WHERE (b)-[:T2]->() RETURN a, b", F::PatternPredicate, false},
           Case{"MATCH (n:L1) WHERE (n)-->() RETURN n LIMIT 3", F::PatternPredicate, false},
           Case{"MATCH (n:L1) WHERE (n)-->() RETURN DISTINCT n.p3", F::PatternPredicate, false},
           Case{"MATCH (n:L1) WHERE (n)-->() RETURN count(n)", F::PatternPredicate, false},
           Case{"MATCH (n:L1) WHERE (n)-->() RETURN n.p1", F::PatternPredicate, true},
           Case{"MATCH (a:L2)-[:T1]->(b) WHERE NOT (a)-[:T2]->() RETURN b.p1 AS k, b.p3", F::PatternPredicate, true},
           // Returned properties read at the kept rows only: an alias
           // naming a variable, another variable's, repeats, float, mixed
           // and unknown keys, every row kept, and an ORDER BY of an alias.
           Case{"MATCH (n:L1) WHERE NOT (n)-[:T1|T2]-() RETURN n.p1 AS n", F::PatternPredicate, true},
           Case{"MATCH (a:L2)-[:T1]->(b) WHERE (a)<--() RETURN b.p3, b.p1, b.p3 AS again, a.p6, a", F::PatternPredicate,
                true},
           Case{"MATCH (n:L1) WHERE (n)-->() RETURN n.p5, n.p2, n.p4, n", F::PatternPredicate, true},
           Case{"MATCH (n) WHERE (n)--() OR NOT (n)--() RETURN n.p3, id(n) AS i", F::PatternPredicate, true},
           Case{"MATCH (n:L1) WHERE NOT (n)<-[:T1]-() RETURN n.p3 AS k, n.p1 ORDER BY k DESC", F::PatternPredicate,
                true},
           Case{"MATCH (n), (m) WHERE (n)-->(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n) MATCH (m) WHERE (n)-[:T1]->(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (a), (b) WHERE (b)-[:T2]->(a) RETURN b, a", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)<-[:T1|T2]-(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)--(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)-[*]->(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)-[:T2*]-(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)-[*2..2]-(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)<-[:T1*2..2]-(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)-[:Missing]->(m) RETURN n, m", F::PatternPairPredicate, true},
           Case{"MATCH (n), (m) WHERE (n)-[*1..2]->(m) RETURN n, m", F::PatternPairPredicate, false},
           Case{"MATCH (n), (m:L1) WHERE (n)-->(m) RETURN n, m", F::PatternPairPredicate, false},
           Case{"MATCH (n) RETURN [(n)-->(m) | m.p1] AS ends", F::PatternComprehension, true},
           Case{"MATCH (n:L1) RETURN [(n)-[:T2]->(m:L2) | m.p2] AS ends", F::PatternComprehension, true},
           Case{"MATCH (n) RETURN [(n)-[r:T2]->() | r.p2] AS weights", F::PatternComprehension, true},
           Case{"MATCH (n) RETURN [p = (n)-->() | p] AS paths", F::PatternComprehension, true},
           Case{"MATCH (n:L3) RETURN [(n)-->(m) | m.ghost] AS nothing", F::PatternComprehension, true},
           Case{"MATCH (n:Missing) RETURN [(n)-->(m) | m.p1] AS none", F::PatternComprehension, false},
           Case{"MATCH (n) RETURN [(n)<--(m) | m.p1] AS ends", F::PatternComprehension, false},
           Case{"MATCH (n) RETURN [(n)-->(m) WHERE m.p1 > 3 | m.p1] AS ends", F::PatternComprehension, false},
           Case{"MATCH (n) RETURN [(n)-[r]->(m) | r.p1] AS ends", F::PatternComprehension, false},
           Case{"MATCH (n) RETURN n, [(n)-->(m) | m.p1] AS ends", F::PatternComprehension, false},
           // Two sources: every (start, terminal) pair is a row, the first
           // source outermost, whichever the comprehension starts at.
           Case{"MATCH (a:L1), (b:L2) RETURN [(a)-->(b) | b.p1] AS ends", F::PatternComprehension, true},
           Case{"MATCH (a:L3) MATCH (b) RETURN [p = (a)-[:T1]->(b) | p] AS paths", F::PatternComprehension, true},
           Case{"MATCH (x), (y) RETURN [(x)-[:T2]->(y) | y.p2] AS ends", F::PatternComprehension, true},
           Case{"MATCH (a:L2), (b:L1) RETURN [(b)-[:T1]->(a:L3) | a.p1] AS ends", F::PatternComprehension, true},
           Case{"MATCH (a), (b:L3) RETURN [(a)-->(b) | b.ghost] AS nothing", F::PatternComprehension, true},
           Case{"MATCH (a:L1), (b:Missing) RETURN [(a)-->(b) | b.p1] AS none", F::PatternComprehension, false},
           Case{"MATCH (a:L1), (b:L2) RETURN [(a)-->(m) | m.p1] AS ends", F::PatternComprehension, false},
           Case{"MATCH (a:L1), (b:L2) RETURN [(a)-->(a) | a.p1] AS ends", F::PatternComprehension, false},
           Case{"MATCH (a:L1), (b:L2) RETURN [(a)-[r]->(b) | r.p1] AS ends", F::PatternComprehension, false},
           // Equal path lists grouped with the number of their parents, in
           // the host's group order.
           Case{"MATCH (a:L1) MATCH (b:L2) RETURN [p = (a)-[*]->(b) | p] AS paths, count(a) AS c",
                F::PatternComprehension, true},
           Case{"MATCH (a:L3), (b:L1) WITH [p = (a)-[:T1]->(b) | p] AS x, count(*) AS y RETURN x, y",
                F::PatternComprehension, true},
           Case{"MATCH (a:L2) RETURN [q = (a)--() | q] AS paths, count(a) AS c", F::PatternComprehension, true},
           Case{"MATCH (a:L3), (b) RETURN [p = (a)-[:T2*1..2]-(b) | p] AS paths, count(b) AS n",
                F::PatternComprehension, true},
           Case{"MATCH (a:L2), (b:L1) RETURN [p = (b)-->(a) | p] AS paths, count(a) AS c", F::PatternComprehension,
                true},
           Case{"MATCH (a:L2), (b:L1) RETURN [p = (b)-->(b) | p] AS paths, count(a) AS c", F::PatternComprehension,
                false},
           Case{"MATCH (a:L1), (b:L2) RETURN [p = (a)-->(b) | p] AS paths, count(DISTINCT a) AS c",
                F::PatternComprehension, false},
           Case{"MATCH (a:L3), (b:L1) WITH [p = (a)-->(b) | p] AS x, count(*) AS y RETURN y, x",
                F::PatternComprehension, false},
           // A one-hop MATCH grouped by its start's own paths: one group a
           // start, counted once a path.
           Case{"MATCH (a)-->(b) RETURN [q = (a)-->() | q] AS x, count(b) AS y", F::PatternComprehension, true},
           Case{"MATCH (n)<-[:T1]-() WITH [p = (n)<-[:T1]-() | p] AS ps, count(*) AS c RETURN ps, c",
                F::PatternComprehension, true},
           Case{"MATCH (a)-[:T2]->(b) RETURN [q = (a)-[:T2]->() | q] AS x, count(a) AS y", F::PatternComprehension,
                true},
           Case{"MATCH (a)-->(b) RETURN [q = (a)-[:T1]->() | q] AS x, count(b) AS y", F::PatternComprehension, false},
           Case{"MATCH (a)-->(b) RETURN [q = (a)<--() | q] AS x, count(b) AS y", F::PatternComprehension, false},
           Case{"MATCH (a)--(b) RETURN [q = (a)--() | q] AS x, count(b) AS y", F::PatternComprehension, false},
           Case{"MATCH (a)-->(b) RETURN [q = (a)-->(:L1) | q] AS x, count(b) AS y", F::PatternComprehension, false},
           // Per one-hop path, its two nodes' outgoing relationships to
           // labelled nodes (or to any node).
           Case{"MATCH p = (a:L1)-->() RETURN a, [n IN nodes(p) | size([(n)-->(:L2) | 1])] AS c",
                F::PatternComprehension, true},
           Case{"MATCH q = (x:L3)<-[:T1]-() RETURN x, [m IN nodes(q) | SIZE([(m)-->() | 'k'])] AS counts",
                F::PatternComprehension, true},
           Case{"MATCH p = (a)-[:T2]->(:L1) RETURN a, [n IN Nodes(p) | size([(n)-->(:L3) | 1])] AS c",
                F::PatternComprehension, true},
           Case{"MATCH p = (a:L1)-->() RETURN a, [n IN nodes(p) | size([(n)-->(:Missing) | 1])] AS c",
                F::PatternComprehension, false},
           Case{"MATCH p = (a:L1)--() RETURN a, [n IN nodes(p) | size([(n)-->(:L2) | 1])] AS c",
                F::PatternComprehension, false},
           Case{"MATCH p = (a:L1)-->() RETURN a, [n IN nodes(p) | size([(n)<--(:L2) | 1])] AS c",
                F::PatternComprehension, false},
           Case{"MATCH p = (a:L1)-->() RETURN a, [n IN nodes(p) WHERE n.p1 > 3 | size([(n)-->() | 1])] AS c",
                F::PatternComprehension, false},
           // Each node's paths, the nodes ordered by an integer property
           // (nulls last, ties in scan order) or by an unknown key.
           Case{"MATCH (n) WITH [p = (n)--() | p] AS paths, n.p3 AS k ORDER BY k RETURN paths", F::PatternComprehension,
                true},
           Case{"MATCH (v) WITH [q = (v)--() | q] AS l, v.ghost AS k ORDER BY k RETURN l", F::PatternComprehension,
                true},
           Case{"MATCH (n) WITH [p = (n)--() | p] AS paths, n.p3 AS k ORDER BY k DESC RETURN paths",
                F::PatternComprehension, false},
           Case{"MATCH (n) WITH [p = (n)--() | p] AS paths, n.p5 AS k ORDER BY k RETURN paths", F::PatternComprehension,
                false},
           Case{"MATCH (n) WITH [p = (n)-->() | p] AS paths, n.p3 AS k ORDER BY k RETURN paths",
                F::PatternComprehension, false},
           Case{"MATCH (n:L1) RETURN size([(n)-[:T2|T1]->() | 1]) AS c", F::PatternCount, true},
           Case{"MATCH (n:Missing) RETURN size([(n)-->() | 1]) AS c", F::PatternCount, true},
           Case{"MATCH (n:L3) RETURN n, size([(n)--() | 1]) > 0 AS linked", F::PatternCount, true},
           Case{"MATCH (n:L1) RETURN count([p = (n)-[:T1]->() | p]) AS c", F::PatternCount, true},
           Case{"MATCH (n:Missing) RETURN count([p = (n)-[:T2]->() | p]) AS c", F::PatternCount, true},
           Case{"MATCH (n:L1) RETURN count([p = (n)-->() | p]) AS c", F::PatternCount, false},
           Case{"MATCH (n:L1) RETURN count([(n)-[:T1]->() | 1]) AS c", F::PatternCount, false},
           Case{"MATCH (n:L1) RETURN size([(n)<--() | 1]) AS c", F::PatternCount, false},
           Case{"MATCH (n:L1) RETURN n, size([(n)-->() | 1]) > 0 AS linked", F::PatternCount, false},
           Case{"MATCH (n:L1) RETURN size([(n)-->() WHERE n.p1 > 2 | 1]) AS c", F::PatternCount, false},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto out = run(c.statement, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(c.family)], c.resident ? 1u : 0u);
    // In the host's order too (the corpus compares unordered statements as sets).
    auto host = run(c.statement, true);
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_TRUE(rows_of(host->result) == rows_of(out->result));
    if (c.family == F::PatternPredicate) {
      EXPECT_EQ(host->result.schema, out->result.schema);
    }
  }
}

// Under a row budget the pattern families' answers would pass, the host
// answers with its own bound: both routes give the same outcome.
TEST_F(ResidentDifferentialTest, PatternFamiliesLeaveTheRowBudgetToTheHost) {
  for (const char* statement : {
           "MATCH (n), (m) WHERE (n)-->(m) RETURN n, m",
           "MATCH (n) RETURN [(n)-->(m) | m.p1] AS ends",
           "MATCH (a), (b) RETURN [(a)-->(b) | b.p1] AS ends",
           "MATCH (n) WHERE (n)-->() RETURN n",
           "MATCH (n:L1) RETURN size([(n)-->() | 1]) AS c",
       }) {
    SCOPED_TRACE(statement);
    auto run_budgeted = [&](bool declined) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext c = context();
      c.row_budget = 10;
      auto out = QueryEngine::execute(statement, c);
      resident::set_resident_route_declined_for_testing(false);
      return out;
    };
    resident::reset_resident_route_counts_for_testing();
    auto host = run_budgeted(true);
    auto routed = run_budgeted(false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 0u);
    ASSERT_EQ(host.has_value(), routed.has_value());
    if (host) {
      EXPECT_TRUE(rows_of(host->result) == rows_of(routed->result));
    } else {
      EXPECT_EQ(host.error().code(), routed.error().code());
      EXPECT_EQ(host.error().message(), routed.error().message());
    }
  }
}

// The Boolean programs under budgets about their UNWINDs' rows: within it
// the family answers; past it the family declines for the budget and the
// host answers, its error included.
TEST_F(ResidentDifferentialTest, BooleanProgramsLeaveRowsPastTheBudgetToTheHost) {
  using resident::ResidentFamily;
  const std::string cross = "UNWIND [true, false, null] AS a UNWIND [true, false] AS b ";
  struct Case {
    std::string statement;
    ResidentFamily family;
    std::uint64_t budget;
  };
  const std::vector<Case> cases = {
      {cross + "RETURN a AND b AS x", ResidentFamily::Boolean, 6},
      {cross + "RETURN a AND b AS x", ResidentFamily::Boolean, 5},
      {cross + "WITH a, b WHERE a RETURN a XOR b AS x", ResidentFamily::Boolean, 5},
      {cross + "WITH collect(a OR b) AS xs RETURN any(x IN xs WHERE x) AS y", ResidentFamily::BooleanAggregate, 6},
      {cross + "WITH collect(a OR b) AS xs RETURN any(x IN xs WHERE x) AS y", ResidentFamily::BooleanAggregate, 5},
      {cross + "WITH collect(a OR b) AS xs RETURN any(x IN xs WHERE x) AS y", ResidentFamily::BooleanAggregate, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement + " under " + std::to_string(c.budget));
    auto run_budgeted = [&](bool declined) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext context_ = context();
      context_.row_budget = c.budget;
      auto out = QueryEngine::execute(c.statement, context_);
      resident::set_resident_route_declined_for_testing(false);
      return out;
    };
    auto host = run_budgeted(true);
    resident::reset_resident_route_counts_for_testing();
    resident::reset_resident_decline_counts_for_testing();
    auto routed = run_budgeted(false);
    const bool fits = c.budget >= 6;
    const auto family = static_cast<std::size_t>(c.family);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[family], fits ? 1u : 0u);
    EXPECT_EQ(resident::resident_decline_counts_for_testing()[family][static_cast<std::size_t>(
                  resident::DeclineReason::Budget)],
              fits ? 0u : 1u);
    ASSERT_EQ(host.has_value(), routed.has_value()) << (host ? routed.error().message() : host.error().message());
    if (host) {
      EXPECT_TRUE(rows_of(host->result) == rows_of(routed->result));
    } else {
      EXPECT_EQ(host.error().code(), routed.error().code());
      EXPECT_EQ(host.error().message(), routed.error().message());
    }
  }
}

// List predicates and comprehensions are the quantifier family's; what its
// evaluator leaves to the host (list equality, text reversal, reduce, IN)
// and the host's errors are declined, so the host answers them.
TEST_F(ResidentDifferentialTest, QuantifierProgramsRunResident) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"RETURN any(x IN [1, 2] WHERE x > 1) AS a, [x IN [1, 2] | x * 2] AS b", true},
           Case{"UNWIND range(1, 20) AS x WITH x WHERE none(y IN [x % 4] WHERE y = 0) RETURN count(*)", true},
           Case{"UNWIND [[1], [2, 3]] AS xs RETURN [x IN xs WHERE x > 1] AS ys", true},
           Case{"RETURN [x IN $list WHERE x IS NOT NULL] AS ys", true},
           Case{"RETURN [x IN [5, 0] | 10 / x] AS a", false},
           Case{"RETURN [x IN [[1], [2]] WHERE x = [1]] AS a", false},
           Case{"RETURN [x IN ['ab'] | reverse(x)] AS a", false},
           Case{"RETURN reduce(s = 0, x IN [1, 2] | s + x) AS a", false},
           Case{"RETURN [1, 2] AS plain", false},
           Case{"MATCH (n) RETURN [x IN [n.p1] WHERE x > 1] AS a", false},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    (void)run(c.statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(resident::ResidentFamily::Quantifier)], c.resident ? 1u : 0u);
  }
}

// UNWIND of a list parameter is the quantifier program's row source, read in
// place: the host's rows in the host's order, or the host's error, for
// every kind of list; what the program does not reproduce stays the host's.
TEST_F(ResidentDifferentialTest, ParameterListsRunAsQuantifierRows) {
  using types::ScalarValue;
  const auto f = [](double d) { return ResultValue(ScalarValue::float_(d)); };
  const auto i = [](std::int64_t v) { return ResultValue(ScalarValue::integer(v)); };
  const auto list = [](ResultValue::List items) { return ResultValue(std::move(items)); };
  ResultValue::List million;
  million.reserve(1'000'000);
  for (std::int64_t k = 0; k < 1'000'000; ++k) million.push_back(ScalarValue::integer(k));
  const ResultValue nulls = list({i(1), ResultValue(), i(3), ResultValue()});
  const ResultValue mixed = list(
      {i(1), f(2.5), ResultValue(ScalarValue::string("a")), ResultValue(ScalarValue::boolean(true)), ResultValue()});
  const ResultValue nested = list({list({i(1), i(2)}), list({}), ResultValue(), list({i(3), list({i(4)})})});
  const ResultValue floats = list({f(1.5), f(std::numeric_limits<double>::quiet_NaN()), f(-0.0), f(0.0),
                                   f(std::numeric_limits<double>::infinity()), f(-2.0)});
  const ResultValue big = list({i(INT64_MAX), i(1)});
  const ResultValue temporal = list({i(1), ResultValue(ScalarValue::duration(types::Duration{0, 0, 0, 5}))});
  const ResultValue flags =
      list({ResultValue(ScalarValue::boolean(true)), ResultValue(), ResultValue(ScalarValue::boolean(false))});
  struct Case {
    const char* statement;
    ResultValue xs;
    bool resident;
    resident::ResidentFamily family = resident::ResidentFamily::Quantifier;
  };
  for (const Case& c : std::vector<Case>{
           {"UNWIND $xs AS x RETURN x * 2 AS y", list({}), true},
           {"UNWIND $xs AS x RETURN x * 2 AS y", ResultValue(), true},
           {"UNWIND $xs AS x RETURN count(*) AS n", ResultValue(), true},
           // Not a list: the host's answer.
           {"UNWIND $xs AS x RETURN x * 2 AS y", i(5), false},
           {"UNWIND $xs AS x RETURN x AS v, x IS NULL AS n, toString(x) AS s", nulls, true},
           {"UNWIND $xs AS x WITH x WHERE x > 1 RETURN x * 10 AS y", nulls, true},
           {"UNWIND $xs AS x WITH x WHERE x IS NULL RETURN count(*) AS n", nulls, true},
           {"UNWIND $xs AS x RETURN x AS v, x IS NULL AS n, x = 1 AS one, x < 2 AS lt", mixed, true},
           // A string and an integer: concatenation on the host.
           {"UNWIND $xs AS x RETURN x + 1 AS y", mixed, false},
           {"UNWIND $xs AS x RETURN x AS v, size(x) AS n, head(x) AS h, [y IN x | y] AS c", nested, true},
           {"UNWIND $xs AS x UNWIND x AS y RETURN y", nested, true},
           {"UNWIND $xs AS x RETURN x AS v, x * 2 AS d, x < 1 AS lt, x = 0 AS z, -x AS n", floats, true},
           {"UNWIND $xs AS x WITH x WHERE x >= 0 RETURN x / 0 AS q", floats, true},
           // Overflow on the first item: the host's error.
           {"UNWIND $xs AS x RETURN x + 1 AS y", big, false},
           {"UNWIND $xs AS x RETURN x AS v", temporal, false},
           // Truth values stay the Boolean program's.
           {"UNWIND $xs AS a RETURN a XOR true AS x", flags, true, resident::ResidentFamily::Boolean},
           {"UNWIND $xs AS a RETURN a XOR true AS x", flags, false},
           {"UNWIND $xs AS x RETURN x % 7 = 3 AS hit, x * 2 + 1 AS y", list(million), true},
           {"UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n", list(million), true},
       }) {
    SCOPED_TRACE(c.statement);
    const auto run_with = [&](bool declined) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext context_ = context();
      context_.parameters.insert_or_assign("xs", c.xs);
      auto out = QueryEngine::execute(c.statement, context_);
      resident::set_resident_route_declined_for_testing(false);
      return out;
    };
    auto host = run_with(true);
    resident::reset_resident_route_counts_for_testing();
    auto routed = run_with(false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(c.family)], c.resident ? 1u : 0u);
    ASSERT_EQ(host.has_value(), routed.has_value()) << (host ? routed.error().message() : host.error().message());
    if (!host) {
      EXPECT_EQ(host.error().code(), routed.error().code());
      EXPECT_EQ(host.error().message(), routed.error().message());
      continue;
    }
    EXPECT_EQ(host->result.schema, routed->result.schema);
    const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    ASSERT_TRUE(hr == rr) << "host:     " << rows_text(hr).substr(0, 2000)
                          << "\nresident: " << rows_text(rr).substr(0, 2000);
    // Equality takes 0.0 for -0.0: the signs must agree too.
    for (std::size_t r = 0; r < hr.size(); ++r) {
      for (std::size_t k = 0; k < hr[r].size(); ++k) {
        const auto* h = hr[r][k].as_scalar();
        const auto* x = rr[r][k].as_scalar();
        if (h && x && h->kind() == types::ValueKind::Float && x->kind() == types::ValueKind::Float) {
          EXPECT_EQ(std::signbit(h->as_float()), std::signbit(x->as_float())) << "row " << r << " column " << k;
        }
      }
    }
  }
}

// Aggregations over UNWIND of a list parameter are segmented programs
// whose rows are the list's items, read in place: the host's values, group
// order and errors for every kind of list; what the program does not
// reproduce stays the host's.
TEST_F(ResidentDifferentialTest, ParameterListsRunAsSegmentedAggregations) {
  using types::ScalarValue;
  using F = resident::ResidentFamily;
  const auto f = [](double d) { return ResultValue(ScalarValue::float_(d)); };
  const auto i = [](std::int64_t v) { return ResultValue(ScalarValue::integer(v)); };
  const auto s = [](const char* v) { return ResultValue(ScalarValue::string(v)); };
  const auto list = [](ResultValue::List items) { return ResultValue(std::move(items)); };
  ResultValue::List million;
  million.reserve(1'000'000);
  for (std::int64_t k = 0; k < 1'000'000; ++k) million.push_back(ScalarValue::integer(k * 7 % 1'000'003 - 500'000));
  const ResultValue nulls = list({i(4), ResultValue(), i(3), ResultValue(), i(4)});
  const ResultValue mixed = list({i(1), f(2.5), s("a"), ResultValue(ScalarValue::boolean(true)), ResultValue()});
  const ResultValue numbers = list({i(1), f(2.5), ResultValue(), i(-3)});
  const ResultValue texts = list({s("pear"), s("apple"), ResultValue(), s("\xc3\xa9t\xc3\xa9"), s("apple")});
  const ResultValue floats = list({f(1.5), f(std::numeric_limits<double>::quiet_NaN()), f(-0.0), f(0.0),
                                   f(std::numeric_limits<double>::infinity()), f(-2.0)});
  const ResultValue zeros = list({f(-0.0), f(-0.0)});
  const ResultValue big = list({i(INT64_MAX), i(1)});
  const ResultValue lists = list({list({i(1), i(2)}), list({}), ResultValue(), list({i(3), ResultValue()})});
  const ResultValue nested = list({list({list({i(1)})})});
  const ResultValue map = list({ResultValue(ResultValue::Map::from_entries({{"k", i(1)}}))});
  const ResultValue temporal = list({i(1), ResultValue(ScalarValue::duration(types::Duration{0, 0, 0, 5}))});
  struct Case {
    const char* statement;
    ResultValue xs;
    bool resident;
    F family = F::SegmentedAggregation;
  };
  const char* every =
      "UNWIND $xs AS x RETURN count(x) AS c, count(*) AS n, sum(x) AS s, avg(x) AS a, min(x) AS lo, "
      "max(x) AS hi, collect(x) AS xs";
  for (const Case& c : std::vector<Case>{
           {"UNWIND $xs AS x RETURN sum(x) AS s", list({}), true},
           {every, list({}), true},
           {every, ResultValue(), true},
           // Not a list: the host's answer.
           {"UNWIND $xs AS x RETURN sum(x) AS s", i(5), false},
           {every, nulls, true},
           {every, numbers, true},
           {"UNWIND $xs AS x RETURN count(x) AS c, min(x) AS lo, max(x) AS hi, collect(x) AS xs", mixed, true},
           // A text in a sum: the host's error.
           {"UNWIND $xs AS x RETURN sum(x) AS s", mixed, false},
           {"UNWIND $xs AS x RETURN min(x) AS lo, max(x) AS hi, collect(x) AS xs, count(DISTINCT x) AS d", texts, true},
           {"UNWIND $xs AS x RETURN x AS k, count(*) AS n", texts, true},
           {"UNWIND $xs AS x WITH x WHERE x IS NOT NULL RETURN sum(x) AS s, collect(x) AS xs", nulls, true},
           {"UNWIND $xs AS x WITH x WHERE x > 3 RETURN count(*) AS n, sum(x) AS s", nulls, true},
           {"UNWIND $xs AS x RETURN x % 2 AS k, count(*) AS n, sum(x) AS s, collect(x) AS xs", nulls, true},
           {"UNWIND $xs AS x RETURN x * 2 AS k, count(*) AS n ORDER BY k DESC", nulls, true},
           {"UNWIND $xs AS x RETURN count(DISTINCT x) AS d, sum(DISTINCT x) AS s", nulls, true},
           {every, floats, true},
           {"UNWIND $xs AS x RETURN x AS k, count(*) AS n", floats, true},
           {"UNWIND $xs AS x RETURN sum(x) AS s, min(x) AS lo, max(x) AS hi, avg(x) AS a", zeros, true},
           // Overflow on the second item: the host's error.
           {"UNWIND $xs AS x RETURN sum(x) AS s", big, false},
           {"UNWIND $xs AS x RETURN max(x) AS hi, count(*) AS n", big, true},
           {"UNWIND $xs AS x RETURN size(x) AS k, count(*) AS n, sum(size(x)) AS t", lists, true},
           // A collect of lists would be a nested list: the host's.
           {"UNWIND $xs AS x RETURN count(*) AS n, collect(x) AS xs", lists, false},
           {"UNWIND $xs AS x UNWIND x AS y RETURN sum(y) AS s, collect(y) AS ys", lists, true},
           // Rows hold no nested list, map or temporal value: the host's.
           {"UNWIND $xs AS x RETURN count(*) AS n, collect(x) AS xs", nested, false},
           {"UNWIND $xs AS x RETURN count(*) AS n, collect(x) AS xs", map, false},
           {"UNWIND $xs AS x RETURN count(*) AS n, collect(x) AS xs", temporal, false},
           {every, list(million), true},
           {"UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN sum(x * 2 + 1) AS s, max(x) AS hi", list(million), true},
           {"UNWIND $xs AS x RETURN x % 10 AS k, count(*) AS n, sum(x) AS s, avg(x) AS a ORDER BY k", list(million),
            true},
       }) {
    SCOPED_TRACE(c.statement);
    SCOPED_TRACE(c.xs.as_list() && c.xs.as_list()->size() > 10 ? std::string("1M items") : text(c.xs));
    const auto run_with = [&](bool declined) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext context_ = context();
      context_.parameters.insert_or_assign("xs", c.xs);
      auto out = QueryEngine::execute(c.statement, context_);
      resident::set_resident_route_declined_for_testing(false);
      return out;
    };
    auto host = run_with(true);
    resident::reset_resident_route_counts_for_testing();
    auto routed = run_with(false);
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(c.family)], c.resident ? 1u : 0u);
    ASSERT_EQ(host.has_value(), routed.has_value()) << (host ? routed.error().message() : host.error().message());
    if (!host) {
      EXPECT_EQ(host.error().code(), routed.error().code());
      EXPECT_EQ(host.error().message(), routed.error().message());
      continue;
    }
    EXPECT_EQ(host->result.schema, routed->result.schema);
    const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    ASSERT_TRUE(hr == rr) << "host:     " << rows_text(hr).substr(0, 2000)
                          << "\nresident: " << rows_text(rr).substr(0, 2000);
    // Equality joins 0.0 and -0.0, and every NaN: signs and NaNs must agree too.
    std::function<void(const ResultValue&, const ResultValue&)> same_floats = [&](const ResultValue& h,
                                                                                  const ResultValue& x) {
      if (h.as_list() && x.as_list() && h.as_list()->size() == x.as_list()->size()) {
        for (std::size_t k = 0; k < h.as_list()->size(); ++k) same_floats((*h.as_list())[k], (*x.as_list())[k]);
        return;
      }
      const auto* a = h.as_scalar();
      const auto* b = x.as_scalar();
      if (a && b && a->kind() == types::ValueKind::Float && b->kind() == types::ValueKind::Float) {
        EXPECT_EQ(std::signbit(a->as_float()), std::signbit(b->as_float()));
        EXPECT_EQ(std::isnan(a->as_float()), std::isnan(b->as_float()));
      }
    };
    for (std::size_t r = 0; r < hr.size(); ++r) {
      for (std::size_t k = 0; k < hr[r].size(); ++k) same_floats(hr[r][k], rr[r][k]);
    }
  }
}

// Literal sorts answer in the host's order; a key naming a variable the
// projection keeps only under an alias sorts by that column.
TEST_F(ResidentDifferentialTest, LiteralSortsRunResidentInTheHostsOrder) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"UNWIND [2, 1, 3] AS x RETURN x AS y ORDER BY x", true},
           Case{"UNWIND [2, 1, 3] AS x WITH x AS y ORDER BY x DESC LIMIT 2 RETURN y", true},
           Case{"UNWIND [2, 1, 3] AS x RETURN x AS y, x ORDER BY x DESC", true},
           Case{"UNWIND [2, 1, 3] AS x RETURN x AS y ORDER BY y SKIP 1", true},
           Case{"UNWIND [2, 1, 3] AS x RETURN DISTINCT x AS y ORDER BY x", false},
       }) {
    SCOPED_TRACE(c.statement);
    expect_same_rows_in_order(c.statement, resident::ResidentFamily::LiteralSort, c.resident);
  }
}

// Single-node scans and filters, metadata projections rendered from the
// entity column and an empty map merge run as a read are answered on the
// resident route, not left to the host. Plain projections of node
// properties are the node pipeline's, which answers them faster; typed
// expressions, orderings the pipeline declines and constant lists are the
// typed-row family's.
TEST_F(ResidentDifferentialTest, NodeScansAndRenderedMetadataRunResident) {
  struct Case {
    const char* statement;
    resident::ResidentFamily family;
  };
  for (const Case& c : {
           Case{"MATCH (p:L1) RETURN p.p1", resident::ResidentFamily::NodePipeline},
           Case{"MATCH (p) WHERE p.p1 > 40 RETURN p.p2 AS s ORDER BY s", resident::ResidentFamily::NodePipeline},
           Case{"MATCH (p:L1) RETURN p.p4, p.p6, p.p1 + 1 AS k", resident::ResidentFamily::TypedRow},
           Case{"MATCH (p) RETURN p.p6 * 2 AS d ORDER BY d LIMIT 3", resident::ResidentFamily::TypedRow},
           Case{"UNWIND [3, 1, 2] AS x RETURN x", resident::ResidentFamily::TypedRow},
           Case{"MATCH (n:Missing) RETURN n.p1 AS v ORDER BY v LIMIT 0", resident::ResidentFamily::TypedRow},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto out = run(c.statement, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(c.family)], 1u);
  }
  for (const char* statement : {
           "MATCH (p:L2) RETURN p",
           "MATCH (p) WHERE p.p1 > 45 RETURN p",
           "MATCH (p:L1) WHERE p.p1 > 5 AND p.p3 < 30 AND p.p1 <> 20 RETURN p.p1, p.p3",
           "MATCH (p:L1 {p1: 10}) RETURN p",
           "MATCH (n) RETURN labels(n)",
           "MATCH (n:L1) RETURN labels(n) AS l, properties(n) AS props",
           "MATCH (n) WHERE n.p1 < 10 RETURN LABELS(n), 'p2' IN keys(n) AS has",
           "MATCH (a:L1)-[r:T1]->(b) RETURN properties(r), labels(b)",
           "MATCH (v:L2) WITH [v, 1] AS L RETURN labels(L[0])",
           "MATCH (n:L1) SET n += {} RETURN n",
       }) {
    SCOPED_TRACE(statement);
    resident::reset_resident_route_counts_for_testing();
    auto out = run(statement, false);
    ASSERT_TRUE(out) << out.error().message();
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(resident::ResidentFamily::NodePipeline)], 1u);
  }
}

// Identities of nodes and relationships, relationships named on any hop,
// relationship-type tests in WHERE and a later MATCH walking on from the
// start node run in the node pipeline with the host's rows; the shapes whose
// answer could differ stay with the host.
TEST_F(ResidentDifferentialTest, MainRoadShapesRunInTheNodePipeline) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    F family;
    bool resident;
  };
  for (const Case& c : {
           Case{"MATCH (a)-[r]->(b) RETURN id(a), id(r), id(b)", F::NodePipeline, true},
           Case{"MATCH (a:L1)<-[:T1]-(b) RETURN ID(b) AS i, a.p1", F::NodePipeline, true},
           Case{"MATCH (n:L1) RETURN id(n) AS i, n.p1 AS k ORDER BY k DESC LIMIT 4", F::NodePipeline, true},
           Case{"MATCH (a:L1)-[r:T1]->(b)-[s]->(c) RETURN id(r), id(s), c.p1", F::NodePipeline, true},
           Case{"MATCH (a)-[r]->(b)-[s]-(c) RETURN r, s, id(c)", F::NodePipeline, true},
           Case{"MATCH (a)-[r]->(b) WITH r AS x, b RETURN id(x), b.p1", F::NodePipeline, true},
           Case{"MATCH (a)-[r]->(b) WHERE type(r) = 'T1' OR 'T2' = TYPE(r) RETURN id(r)", F::NodePipeline, true},
           Case{"MATCH (a)-[r]->(b) WHERE type(r) = 'T2' AND a.p1 > 3 RETURN id(a), b.p1", F::NodePipeline, true},
           Case{"MATCH (a)-[r:T1|T2]->(b) WHERE type(r) = 'T2' OR type(r) = 'Nowhere' RETURN id(r)", F::NodePipeline,
                true},
           Case{"MATCH (a)-[r]->(b)-[s]->(c) WHERE type(r) = 'T1' RETURN id(r), id(s)", F::NodePipeline, true},
           Case{"MATCH (a) WHERE a.p1 > 10 MATCH (a)-[r]->(b) RETURN id(a), id(b)", F::NodePipeline, true},
           Case{"MATCH (a) MATCH (a:L1)-[:T2]->(b) RETURN id(a), b.p1", F::NodePipeline, true},
           Case{"MATCH (a:L1) MATCH (a)-[:T2]->(b) WHERE b.p1 < 20 RETURN id(a), id(b)", F::NodePipeline, true},
           Case{"MATCH (a)-[r]->(b)-[s]->(c) RETURN count(DISTINCT s) AS n", F::Grouping, true},
           // The pipeline counts distinct relationships of its last column only.
           Case{"MATCH (a)-[r]->(b)-[s]->(c) RETURN count(DISTINCT r) AS n", F::Grouping, false},
           // No hop keeps no type at all; a NULL test is no type set.
           Case{"MATCH (a)-[r:T1]->(b) WHERE type(r) = 'T2' RETURN id(r)", F::NodePipeline, false},
           Case{"MATCH (a)-[r]->(b) WHERE type(r) = 'Nowhere' RETURN id(r)", F::NodePipeline, false},
           Case{"MATCH (a)-[r]->(b) WHERE type(r) = null OR type(r) = 'T1' RETURN id(r)", F::NodePipeline, false},
           // Relationships may repeat across two MATCH clauses, not within one.
           Case{"MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) RETURN id(r), id(s)", F::NodePipeline, false},
           Case{"MATCH (a) WITH a LIMIT 3 MATCH (a)-->(b) RETURN id(b)", F::NodePipeline, false},
       }) {
    SCOPED_TRACE(c.statement);
    resident::reset_resident_route_counts_for_testing();
    auto host = run(c.statement, true);
    auto routed = run(c.statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(c.family)], c.resident ? 1u : 0u);
    ASSERT_TRUE(host && routed) << (host ? routed.error().message() : host.error().message());
    EXPECT_EQ(host->result.schema, routed->result.schema);
    Rows hr = rows_of(host->result), rr = rows_of(routed->result);
    if (!orders_rows(c.statement)) {
      sort_rows(hr);
      sort_rows(rr);
    }
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
    if (c.resident) {
      EXPECT_FALSE(hr.empty());
    }
  }
}

// Variable-length paths are answered by their own family, row for row in
// the host's order (the host orders a pattern's paths by length, then node
// and relationship ids), whatever order the backend expanded them in.
TEST_F(ResidentDifferentialTest, VariablePathsRunResidentInTheHostsOrder) {
  for (const char* statement : {
           "MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN b",
           "MATCH (a:L1 {p1: $p})-[:T1*1..3]->(b) RETURN b",
           "MATCH (a {p2: 'n4'})-[*2..5]->(b) RETURN b.p1",
           "MATCH (a {p1: 5})-[:T1*0..]->(b) RETURN a, b",
           "MATCH (a {p1: 2})<-[*1..2]-(b) RETURN b.p1",
           "MATCH (a {p1: 5})-[*1..2]-(b) RETURN b.p1",
           "MATCH p = (a {p1: 1})-[:T2*1..2]->(b) RETURN p, length(p), nodes(p), relationships(p)",
           "MATCH (a {p1: 1})-[r:T2*1..2]->(b) RETURN r, last(r)",
           "MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN b LIMIT 2",
           "MATCH (a:L1)-[:T2*1..2]->(b) RETURN a.p1, b.p1",
           "MATCH (a {p1: 4})-[:T1*1..2]->(b)-[:T2]->(c) RETURN b, c",
           "MATCH (a {p1: 1.0})-[:T2*1..2]->(b) RETURN b",
           "MATCH (a {p1: 4})-[:Missing*1..3]->(b) RETURN b",
           "MATCH (a {p1: 4})-[:T1*3..2]->(b) RETURN b",
           // Counts over the paths: distinct nodes at either end, rows,
           // none found, and a LIMIT over the one row.
           "MATCH (a {p1: 4})-[:T1*1..3]->(b) RETURN count(DISTINCT b)",
           "MATCH (a:L1)-[:T2*1..2]->(b) RETURN count(DISTINCT a) AS starts",
           "MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN count(*) AS paths",
           "MATCH p = (a {p1: 5})-[*1..2]-(b) RETURN count(p)",
           "MATCH (a {p1: 4})-[:Missing*1..3]->(b) RETURN count(DISTINCT b)",
           "MATCH (a {p1: 4})-[:T1*1..3]->(b) RETURN count(DISTINCT b) LIMIT 0",
           // Integer starts over a float column and a mixed one, where
           // Cypher equality is not the integer column's.
           "MATCH (a {p6: 0})-[*1..2]->(b) RETURN a, b",
           "MATCH (a {p5: 1})-[*1..2]->(b) RETURN a.p1, b.p1",
       }) {
    SCOPED_TRACE(statement);
    auto host = run(statement, true);
    resident::reset_resident_route_counts_for_testing();
    auto resident = run(statement, false);
    ASSERT_TRUE(host) << host.error().message();
    ASSERT_TRUE(resident) << resident.error().message();
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(resident::ResidentFamily::VariablePath)], 1u);
    const Rows hr = rows_of(host->result), rr = rows_of(resident->result);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
  }
}

// OPTIONAL MATCH chains on the nullable relation family: the host's rows,
// nulls and order, without an ORDER BY to fix it.
TEST_F(ResidentDifferentialTest, OptionalChainsRunResidentInTheHostsOrder) {
  for (const char* statement : {
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b",
           "MATCH (a) OPTIONAL MATCH (a)<-[r:T1|T2]-(b) RETURN a, b",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) RETURN a, b, c",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) RETURN a.p1, r, s, c",
           "MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r1]->(c)-[r2]->(d) RETURN a.p1, b.p1, d.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b)-[s]->(a) RETURN a.p1, r, s",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r:Missing]->(b) RETURN a, r, b",
           "MATCH (a:L1) OPTIONAL MATCH (a:Missing)-[r]->(b) RETURN a.p1, b",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 > 3 RETURN a.p1, r, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) WHERE c.p1 < a.p1 RETURN a.p1, b.p1, c.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p2 IS NOT NULL RETURN a.p1, b.p2",
           "MATCH (a) OPTIONAL MATCH (a)-[r]-(b) RETURN a.p1, r, b.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r:T2|T1]-(b:L1) RETURN a.p1, r, b.p1",
           "MATCH (a:L3) OPTIONAL MATCH (a)-[r]-(a) RETURN a.p1, r",
           "MATCH (a)-[:T2]-(b) OPTIONAL MATCH (b)-[r:T1]-(c) WHERE c.p1 > a.p1 RETURN a.p1, b.p1, r, c.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r1:T2]->(b)-[r2]->(c) RETURN a.p1, r1, r2, c.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r1]-(b)-[r2]-(c) RETURN a.p1, r1, r2, c.p1",
           "MATCH (a)-[r1:T2]-(b)-[r2]-(c) OPTIONAL MATCH (c)-[s:T2]-(d) RETURN a.p1, r1, r2, c.p1, s",
           "MATCH (a) OPTIONAL MATCH (a)-[:T2]->(b)-->(c)<--(d) RETURN a.p1, c.p1, d.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r1]-(b)-[r2]-(a) RETURN a.p1, r1, r2",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b:L2 RETURN a.p1, r, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) WHERE b:L2:L3 OR b:Missing RETURN a.p1, b.p1",
           "MATCH (a:L3) OPTIONAL MATCH (a)-[r]-(b) WHERE NOT b:L1 RETURN a.p1, r, b.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) WHERE NOT c:L1 AND b.p2 >= 'n3' RETURN a.p1, b.p2, c.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p2 < 'n2' OR 'n40' <= b.p2 RETURN a.p1, b.p2",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p2 = 'n5' OR b.p2 <> b.p2 RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) WITH a, b LIMIT 7 RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH b AS x, r LIMIT 5 OPTIONAL MATCH (x)-[s]->(y) RETURN x, r, "
           "s, y",
           "MATCH (a) OPTIONAL MATCH (a)-[r:T2]->(b) WITH a, b OPTIONAL MATCH (b)-[s]-(c) WHERE c:L3 RETURN a.p1, s, c",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a LIMIT 0 RETURN a",
           // Parameters as LIMIT counts and comparison operands, and a
           // WITH's WHERE (after its LIMIT, before a later clause).
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, b LIMIT $p RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 < $p RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) WHERE b.p2 >= $name OR $p = a.p1 RETURN a.p1, b.p2",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, b WHERE b IS NULL RETURN a.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) WITH a, b LIMIT 9 WHERE b.p1 > 3 RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH * LIMIT 5 RETURN a.p1, r, b.p1",
           // Relationship types and label tests as values, null where the
           // optional part is.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a.p1, type(r), b:L2, r:T1, b:L2:L3, a:Missing, r:T1:T2",
           "MATCH (a) OPTIONAL MATCH (a)-[r:T2]-(b) RETURN TYPE(r) AS t, b.p1",
           // The WHERE of a MATCH before an OPTIONAL one filters its rows.
           "MATCH (a:L1)-[:T1]->(b) WHERE b.p1 >= 2 OPTIONAL MATCH (b)-[r]->(c) WHERE c.p1 <= 10 RETURN a.p1, b.p1, "
           "c.p1",
           "MATCH (a)-[s]-(b) WHERE a.p1 < b.p1 OR b:L3 MATCH (b)-->(c) WHERE c.p1 <> 4 OPTIONAL MATCH (c)-[r]->(d) "
           "RETURN a.p1, b.p1, c.p1, d.p1",
           // A leading OPTIONAL MATCH of one node: its rows, or one null row
           // when no node passes its labels, map and WHERE.
           "OPTIONAL MATCH (n:Missing) RETURN n",
           "OPTIONAL MATCH (n:L1) RETURN n.p1",
           "OPTIONAL MATCH (n:L1) WHERE n.p1 > 1000 RETURN n, n.p1",
           "OPTIONAL MATCH (n:L1 {p1: 3}) RETURN id(n)",
           "OPTIONAL MATCH (n:L1 {p1: 999}) RETURN id(n)",
           "OPTIONAL MATCH (n:Missing) OPTIONAL MATCH (n)-[r]->(m) RETURN n, r, m",
           "OPTIONAL MATCH (n:L2) WHERE n.p1 < 5 OPTIONAL MATCH (n)-[r:T1]->(m) RETURN n.p1, m.p1",
           "OPTIONAL MATCH (n:Missing) MATCH (n)-->(m) RETURN m",
           "OPTIONAL MATCH (n) WITH n LIMIT 3 OPTIONAL MATCH (n)<-[r]-(m) RETURN n.p1, r, m.p1",
           // Type tests of a relationship the clause expands narrow its
           // types: a parent with no candidate of those types null-extends.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE r:T1 RETURN a.p1, b.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r]-(b) WHERE type(r) = 'T2' OR 'T1' = TYPE(r) RETURN a.p1, r, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE type(r) = 'Missing' AND b.p1 > 2 RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r:T1]->(b) WHERE b.p1 > 1 AND type(r) = 'T2' RETURN a.p1, r",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE r:T1:T2 RETURN a.p1, b",
           "MATCH (a:L1)-[s]->(b) WHERE type(s) = 'T2' OPTIONAL MATCH (b)-[r]->(c) RETURN a.p1, s, c.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) WHERE r2:T2 AND type(r1) = 'T1' RETURN a.p1, r1, r2",
           // Identities, null where the optional part is.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[:T2]->(b) RETURN id(a), id(b)",
           "MATCH (a) OPTIONAL MATCH (a)-[r]-(b:L1) RETURN ID(r) AS i, id(b) AS j, a.p1",
           // An integer against a string: equal is false, unequal true,
           // an ordering null, and each is null where a value is missing;
           // a key the catalog does not know is null everywhere.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 = 'x' OR b.p2 = 3 RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE 'x' <> b.p1 RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE NOT (b.p2 <> $p) RETURN a.p1, b.p2",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) WHERE b.p1 = a.p2 OR b.p1 < 'x' OR b.p1 = 2 RETURN a.p1, b.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE r.p1 <> b.p2 AND NOT b.p1 = 'n' RETURN a.p1, r.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE NOT b.p1 = 2 AND r.ghost IS NULL RETURN a.p1, b.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.ghost IS NOT NULL OR b.p1 > 2 RETURN a.p1, b.p1",
           // Number columns read by the backend, integers converted as the
           // host converts them; a mixed column and text read on the graph.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a.p1, b.p6, r.p1, toString(b.p1) AS s, toFloat(b.p1) AS f",
           "MATCH (a) OPTIONAL MATCH (a)-[r:T2]-(b) RETURN b.p5, TOSTRING(a.p1), b.p3, b.p2, b.missing",
           // Property maps on the scanned start node and on relationships,
           // mandatory and optional, one hop and several.
           "MATCH (a:L1 {p1: 4}) OPTIONAL MATCH (a)-[r]->(b) RETURN a.p1, r, b.p1",
           "MATCH (a {p2: $name, p1: 5}) OPTIONAL MATCH (a)-[r]-(b) RETURN a.p1, r, b.p1",
           "MATCH (a:L1 {missing: 1}) OPTIONAL MATCH (a)-[r]->(b) RETURN a, b",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r {p1: 1}]->(b) RETURN a.p1, r.p1, b.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r:T2 {p2: 'w8'}]-(b) RETURN a.p1, r.p2, b.p1",
           "MATCH (a:L1)-[s:T2 {p1: $p}]->(b) OPTIONAL MATCH (b)-[r]->(c) RETURN a.p1, s, c.p1",
           "MATCH (a:L1)-[s:T2 {p1: 2}]->(b) OPTIONAL MATCH (b)-[r]->(c) RETURN a.p1, s, c.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r1:T2 {p1: 0}]->(b)-[r2]->(c) RETURN a.p1, r1, c.p1",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE r.p1 > 0 AND r.p2 <> 'w4' RETURN a.p1, r.p1, b.p1",
           // coalesce of optional nodes that can never match is null.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b:Missing) OPTIONAL MATCH (a)<-[s:Nope]-(c) WITH a, coalesce(b, c) "
           "AS d RETURN a.p1, d",
           // A collected never-null variable unwound again keeps its rows.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH collect(a) AS xs UNWIND xs AS y RETURN y.p1",
           "MATCH (a:L1)-[:T1]->(b) WITH COLLECT(b) AS b UNWIND b AS b OPTIONAL MATCH (b)-[r]->(c) RETURN b.p1, c.p1",
           // Named one-hop paths, null where the optional hop is, in every
           // direction.
           "MATCH (a:L1) OPTIONAL MATCH p = (a)-[r:T2]->(b) RETURN a.p1, p",
           "MATCH (a:L3) OPTIONAL MATCH p = (a)<-[:T1]-(b) RETURN p, b.p1",
           "MATCH (a:L2) OPTIONAL MATCH p = (a)-[]-(b:L1) RETURN p",
           "MATCH q = (a:L1)-[:T2]->(b) OPTIONAL MATCH p = (b)-[:Missing]->(c) RETURN q, p",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH b AS x WHERE x.p2 <> 'n3' OPTIONAL MATCH (x)-[s]->(y) "
           "RETURN x.p1, s, y",
           // A named hop of a type the catalog does not know is always null,
           // and so are its nodes and relationships.
           "MATCH (a:L1) OPTIONAL MATCH p = (a)-[:Missing]->(b) RETURN p",
           "MATCH (a) OPTIONAL MATCH p = (a)<-[:Missing|Nope]-() RETURN nodes(p), nodes(null)",
           "MATCH (a:L2)-[:T1]->(c) OPTIONAL MATCH q = (c)-[r:Missing]-(d) RETURN RELATIONSHIPS(q), "
           "relationships(null)",
           // So is a named hop from a leading null binding.
           "WITH null AS x OPTIONAL MATCH p = (x)-[r]->() RETURN p",
           "WITH NULL AS start OPTIONAL MATCH q = (start)-[k]->() RETURN nodes(q), NODES(null)",
       }) {
    SCOPED_TRACE(statement);
    auto host = run(statement, true);
    resident::reset_resident_route_counts_for_testing();
    auto resident = run(statement, false);
    ASSERT_TRUE(host) << host.error().message();
    ASSERT_TRUE(resident) << resident.error().message();
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(resident::ResidentFamily::NullableRelation)], 1u);
    const Rows hr = rows_of(host->result), rr = rows_of(resident->result);
    EXPECT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
    EXPECT_TRUE(host->result.schema == resident->result.schema);
    EXPECT_TRUE(host->dependencies == resident->dependencies);
  }
}

// A start map of a label with an equality index is looked up through it, as
// the host's start is: the rows are those of the scan, in the same order.
TEST_F(ResidentDifferentialTest, IndexedPathStartsGiveTheScansRows) {
  graph::IndexCatalog catalog;
  ASSERT_TRUE(catalog.create_with_vector_population(
      graph::StoreIndexGraph(store), {"by_p1", graph::GraphIndexKind::Equality, st::L(1), {st::P(1)}, false}, true));
  for (const char* statement : {
           "MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN b",
           "MATCH (a:L1 {p1: $p})-[:T1*1..3]->(b) RETURN b",
           "MATCH (a:L1 {p1: 4.0})-[*1..2]-(b) RETURN a, b.p1",
           "MATCH (a:L1 {p1: 6, p2: 'n6'})-[:T1*0..2]->(b) RETURN b",
           "MATCH (a:L1 {p1: 7})-[:T1*1..3]->(b) RETURN b",
           "MATCH (a:L1 {p1: 'x'})-[:T1*1..3]->(b) RETURN b",
           "MATCH (a:L1:L2 {p1: 6})-[*1..2]->(b) RETURN b",
       }) {
    SCOPED_TRACE(statement);
    indexes = nullptr;
    auto scanned = run(statement, false);
    indexes = &catalog;
    auto host = run(statement, true);
    resident::reset_resident_route_counts_for_testing();
    auto probed = run(statement, false);
    indexes = nullptr;
    ASSERT_TRUE(host && scanned && probed);
    EXPECT_EQ(
        resident::resident_route_counts_for_testing()[static_cast<std::size_t>(resident::ResidentFamily::VariablePath)],
        1u);
    const Rows hr = rows_of(host->result);
    EXPECT_TRUE(hr == rows_of(probed->result))
        << "host: " << rows_text(hr) << "\nprobed: " << rows_text(rows_of(probed->result));
    EXPECT_TRUE(hr == rows_of(scanned->result))
        << "host: " << rows_text(hr) << "\nscanned: " << rows_text(rows_of(scanned->result));
  }
}

// With equality indexes in the image, point starts are found through them:
// the same rows in the same order as the scan of the image without indexes,
// and the host's rows.
TEST_F(ResidentDifferentialTest, IndexedStartsGiveTheScannedRows) {
  graph::IndexCatalog catalog;
  ASSERT_TRUE(catalog.create_with_vector_population(
      graph::StoreIndexGraph(store), {"by_p1", graph::GraphIndexKind::Equality, st::L(1), {st::P(1)}, false}, true));
  ASSERT_TRUE(catalog.create_with_vector_population(
      graph::StoreIndexGraph(store), {"by_p3", graph::GraphIndexKind::Range, st::L(2), {st::P(3)}, false}, true));
  ASSERT_TRUE(catalog.create_with_vector_population(
      graph::StoreIndexGraph(store), {"by_p5", graph::GraphIndexKind::Equality, st::L(3), {st::P(5)}, false}, true));
  execution::CpuBackend indexed(execution::DeviceMemoryGovernor(1ULL << 32, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                      temporal, catalog);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_TRUE(indexed.admit_project(std::move(*image)));

  // The start lookup answers from the index: the scan's rows of each key
  // that carry the index's label, none for a key nobody holds.
  const auto r = indexed.resident(types::ProjectId{});
  ASSERT_TRUE(r);
  const types::LabelId l1 = st::L(1);
  for (std::int64_t key : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{2}, std::int64_t{10}, std::int64_t{48},
                           std::int64_t{49}, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(key);
    auto found = execution::cpu_indexed_node_i64_eq(*r, std::span(&l1, 1), types::PropertyId(1), key);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value());
    auto scanned = execution::cpu_filter_node_i64(*r, types::PropertyId(1), execution::CompareOp::Eq, key,
                                                  types::CancellationToken{});
    ASSERT_TRUE(scanned);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t row : *scanned)
      if (r->node_is_visible(row, std::span(&l1, 1), 0xFF)) expected.push_back(row);
    EXPECT_EQ(**found, expected);
  }
  auto unlabelled = execution::cpu_indexed_node_i64_eq(*r, {}, types::PropertyId(1), 2);
  ASSERT_TRUE(unlabelled);
  EXPECT_FALSE(unlabelled->has_value());

  const auto run_on = [&](execution::CpuBackend& b, const std::string& statement, bool declined) {
    resident::set_resident_route_declined_for_testing(declined);
    ExecutionContext c = context();
    c.backend = &b;
    c.index_catalog = &catalog;
    auto out = QueryEngine::execute(statement, c);
    resident::set_resident_route_declined_for_testing(false);
    return out;
  };
  for (const char* statement : {
           "MATCH (p:L1 {p1: 10}) RETURN p.p1, p.p3",
           "MATCH (p:L1) WHERE p.p1 = 12 RETURN p",
           "MATCH (p:L1) WHERE 12 = p.p1 RETURN p",
           "MATCH (p:L1 {p1: $p})-[:T1]->()-[:T1]->(r) RETURN count(r)",
           "MATCH (p:L1)-[:T1|T2]-(q) WHERE p.p1 = $p RETURN q.p1",
           "MATCH (p:L1:L2) WHERE p.p1 = 6 AND p.p3 < 30 RETURN p.p1",
           "MATCH (p:L1) WHERE p.p1 = 7 RETURN p",
           "MATCH (p:L1) WHERE p.p1 = 1000 RETURN p",
           "MATCH (p:L2) WHERE p.p3 = 27 RETURN p.p1",
           "MATCH (p:L2 {p3: 9})-[:T1]->(q) RETURN p.p1, q.p1",
           "MATCH (p:L1)-[:T1]->(q) WHERE p.p1 = 4 RETURN q",
       }) {
    SCOPED_TRACE(statement);
    resident::reset_resident_route_counts_for_testing();
    auto through_index = run_on(indexed, statement, false);
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_GT(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 0u) << "not answered resident";
    auto scanned = run_on(backend, statement, false);
    auto host = run_on(indexed, statement, true);
    ASSERT_TRUE(through_index) << through_index.error().message();
    ASSERT_TRUE(scanned) << scanned.error().message();
    ASSERT_TRUE(host) << host.error().message();
    Rows ir = rows_of(through_index->result), sr = rows_of(scanned->result), hr = rows_of(host->result);
    EXPECT_TRUE(ir == sr) << "indexed: " << rows_text(ir) << "\nscanned: " << rows_text(sr);
    sort_rows(ir);
    sort_rows(hr);
    EXPECT_TRUE(ir == hr) << "indexed: " << rows_text(ir) << "\nhost:    " << rows_text(hr);
  }
}

// Streamed, a rendered projection reaches the sink already rendered: the
// same schema and rows as the host streams.
TEST_F(ResidentDifferentialTest, StreamedRenderedProjectionsMatchTheHost) {
  struct Streamed {
    execution::Schema schema;
    Rows rows;
  };
  auto stream = [&](const std::string& statement, bool declined) {
    Streamed out;
    const execution::ResultSink sink = [&](execution::ExecutionStreamItem item) -> types::Result<void> {
      if (auto* schema = std::get_if<execution::Schema>(&item)) {
        out.schema = *schema;
      } else {
        execution::QueryResult one;
        one.batches.push_back(std::get<execution::ResultBatch>(std::move(item)));
        for (auto& row : rows_of(one)) out.rows.push_back(std::move(row));
      }
      return {};
    };
    resident::set_resident_route_declined_for_testing(declined);
    ExecutionContext c = context();
    c.result_batch_rows = 5;
    auto done = QueryEngine::execute_streaming(statement, c, sink);
    resident::set_resident_route_declined_for_testing(false);
    EXPECT_TRUE(done) << done.error().message();
    sort_rows(out.rows);
    return out;
  };
  for (const char* statement : {
           "MATCH (n) RETURN labels(n) AS l, properties(n) AS p, 'p2' IN keys(n) AS k",
           "MATCH (a:L1)-[r:T1]->(b) RETURN properties(r), labels(b)",
           "MATCH (v:L2) WITH [v, 1] AS L RETURN labels(L[0])",
       }) {
    SCOPED_TRACE(statement);
    resident::reset_resident_route_counts_for_testing();
    const Streamed resident = stream(statement, false);
    EXPECT_EQ(
        resident::resident_route_counts_for_testing()[static_cast<std::size_t>(resident::ResidentFamily::NodePipeline)],
        1u);
    const Streamed host = stream(statement, true);
    EXPECT_EQ(resident.schema, host.schema);
    EXPECT_GT(host.rows.size(), 5u);
    EXPECT_TRUE(resident.rows == host.rows)
        << "host:     " << rows_text(host.rows) << "\nresident: " << rows_text(resident.rows);
  }
}

// A repeated statement runs the program its cached plan kept, but only while
// every parameter the program read is bit for bit the one it was compiled
// with: a changed value, a sign of zero, or a parameter that came or went
// compiles afresh, so each run answers as the host does.
TEST_F(ResidentDifferentialTest, RepeatedValueProgramsFollowTheirParameters) {
  using types::ScalarValue;
  const std::string statement = "RETURN $q * 1.0 AS x, $q AS y, [$q, $p] AS l";
  const std::vector<std::optional<ScalarValue>> values = {
      ScalarValue::integer(2),
      ScalarValue::integer(2),
      ScalarValue::integer(3),
      ScalarValue::float_(0.0),
      ScalarValue::float_(-0.0),
      ScalarValue::float_(0.0),
      std::nullopt,
      ScalarValue::integer(3),
  };
  const auto run_with = [&](const std::optional<ScalarValue>& q, bool declined) {
    resident::set_resident_route_declined_for_testing(declined);
    ExecutionContext c = context();
    if (q) c.parameters.insert_or_assign("q", ResultValue(*q));
    auto out = QueryEngine::execute(statement, c);
    resident::set_resident_route_declined_for_testing(false);
    return out;
  };
  for (std::size_t k = 0; k < values.size(); ++k) {
    SCOPED_TRACE(k);
    auto host = run_with(values[k], true);
    resident::reset_resident_route_counts_for_testing();
    auto resident = run_with(values[k], false);
    const auto answered =
        resident::resident_route_counts_for_testing()[static_cast<std::size_t>(resident::ResidentFamily::ScalarValues)];
    if (!values[k]) {
      ASSERT_FALSE(host);
      ASSERT_FALSE(resident);
      EXPECT_EQ(host.error().message(), resident.error().message());
      EXPECT_EQ(answered, 0u);
      continue;
    }
    ASSERT_TRUE(host && resident);
    EXPECT_EQ(answered, 1u);
    const Rows hr = rows_of(host->result), rr = rows_of(resident->result);
    ASSERT_TRUE(hr == rr) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
    const auto* x = rr.at(0).at(0).as_scalar();
    ASSERT_TRUE(x && x->kind() == types::ValueKind::Float);
    EXPECT_EQ(std::signbit(x->as_float()), std::signbit(hr[0][0].as_scalar()->as_float()));
    EXPECT_EQ(std::signbit(x->as_float()),
              values[k]->kind() == types::ValueKind::Float && std::signbit(values[k]->as_float()));
  }
}

// A match crossed with two UNWINDs of one list and kept by an ordering
// comparison runs as one pipeline with a value matrix: the host's rows,
// columns and column types in the host's order, entities, paths and mixed
// literals included; other comparisons stay with the host.
TEST_F(ResidentDifferentialTest, ValueMatricesRunResidentInTheHostsOrder) {
  const auto shape = [](std::string_view match, std::string_view list, std::string_view op) {
    return fmt::format(
        "{} WITH {} AS values UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j "
        "WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs {} rhs AS result WHERE result "
        "RETURN lhs, rhs",
        match, list, op);
  };
  const std::string mixed =
      "[a, r, p, b, 1, 'x', 2.5, null, [1, 2], [1, 2, 3], [1, null], {k: 1}, true, false, -3, 'ab', "
      "9007199254740993, 9007199254740992.0, $name]";
  std::string hundreds;
  for (int k = 0; k < 128; ++k) hundreds += (k ? ", " : "") + std::to_string(k);
  struct Case {
    std::string statement;
    bool resident;
    bool rows = true;
  };
  const std::vector<Case> cases = {
      {shape("MATCH p = (a:L1 {p1: 2})-[r]->(b)", mixed, "<"), true},
      {shape("MATCH p = (a {p1: $p})-[r]-(b)", mixed, ">="), true},
      {shape("MATCH p = (a:L1)-[r:T2]->(b)", "[1, 2.0, 3, 'a', 'b', a, b]", "<="), true},
      {shape("MATCH p = (a {p1: 5})-[r]->(a)", "[a, r, p, 1, 0]", ">"), true},
      {shape("MATCH p = (a:L1 {p1: 999})-[r]->(b)", "[1, 2]", "<"), true, false},
      {shape("MATCH p = (a:L1 {p1: 2})-[r]->(b)", "[1, 1.0, 2]", "="), false},
      {shape("MATCH p = (a:L1 {p2: 'n2'})-[r]->(b)", "[1, 2, 3]", "<"), false},
      // A list past the program's cell arena is the host's.
      {shape("MATCH p = (a:L1 {p1: 2})-[r]->(b)", "[a, " + hundreds + "]", "<"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(expect_same_rows_in_order(c.statement, resident::ResidentFamily::ValueMatrix, c.resident), c.rows);
  }
}

// CALL of a stored table procedure, with projections that rename its
// outputs, runs as one typed selection in the host's rows, order and
// columns; computed arguments, other operators after the call and a table
// the column form would publish differently stay the host's.
TEST_F(ResidentDifferentialTest, ProcedureTablesRunResidentInTheHostsRowsAndOrder) {
  struct Case {
    const char* statement;
    bool resident;
  };
  for (const Case& c : {
           Case{"CALL lib.rank(2)", true},
           Case{"CALL lib.rank(2) YIELD label RETURN label", true},
           Case{"CALL lib.rank(2.0) YIELD label AS l, w RETURN w, l", true},
           Case{"CALL lib.rank(null) YIELD label RETURN label", true},
           Case{"CALL lib.rank(2.5) YIELD *", true},
           Case{"CALL lib.rank(2) YIELD w, label RETURN *", true},
           Case{"CALL lib.rank(2) YIELD w AS z, label RETURN *, label AS again", true},
           Case{"CALL lib.unit()", true},
           Case{"CALL lib.named($name) YIELD id, ok RETURN ok, id", true},
           Case{"CALL lib.named YIELD id", true},
           Case{"CALL lib.rank(2) YIELD label WITH label AS a RETURN a AS b", true},
           Case{"CALL lib.rank(3) YIELD label, w WITH label, w RETURN w, label", true},
           Case{"CALL lib.rank(2) YIELD label WITH count(*) AS n CALL lib.rank(2) YIELD label RETURN *", true},
           Case{"CALL lib.rank(2) YIELD w WITH count(*) AS z CALL lib.rank(2) YIELD w RETURN *", true},
           Case{"CALL lib.rank(2) YIELD w WITH count(*) AS z CALL lib.rank(3) YIELD w RETURN *", false},
           Case{"CALL lib.rank(1 + 1) YIELD label RETURN label", false},
           Case{"CALL lib.neg(true) YIELD f RETURN f", false},
           Case{"CALL lib.rank(2) YIELD label RETURN label ORDER BY label", false},
           Case{"CALL lib.rank(2) YIELD label WHERE label > 'a' RETURN label", false},
           Case{"UNWIND [1, 2] AS x CALL lib.rank(2) YIELD label RETURN x, label", false},
           Case{"CALL lib.rank(2) YIELD label RETURN DISTINCT label", false},
           Case{"CALL lib.rank(2) YIELD label RETURN label, 1 AS one", false},
       }) {
    SCOPED_TRACE(c.statement);
    expect_same_rows_in_order(c.statement, resident::ResidentFamily::ProcedureTable, c.resident);
  }
  // Errors are the host's, word for word.
  for (const char* statement : {"CALL lib.rank($absent) YIELD label RETURN label", "CALL lib.rank('x')", "CALL lib.neg",
                                "CALL lib.rank(1, 2)", "CALL lib.rank(2) YIELD nothing"}) {
    expect_same_answer(statement, resident::ResidentFamily::ProcedureTable, false);
  }
}

// A CALL of a procedure with no fields and one row, made first, passes its
// row on: the rest of the statement runs resident as if it were not there.
// After an earlier clause, with several rows or with any part of its own,
// the call stays the host's; a call that does not resolve fails as there.
TEST_F(ResidentDifferentialTest, UnitProcedureCallsAreDroppedWhereTheyCannotChangeTheRows) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    F family;
    bool resident;
  };
  for (const Case& c : {
           Case{"CALL lib.one() MATCH (p:L1) RETURN p.p1 ORDER BY p.p1", F::NodePipeline, true},
           Case{"CALL lib.one() MATCH (p) WHERE p.p1 > 40 RETURN p.p2 AS s ORDER BY s", F::NodePipeline, true},
           Case{"CALL lib.one() RETURN 1 + 2 AS x", F::ScalarValues, true},
           Case{"MATCH (p:L1) CALL lib.one() RETURN p.p1 ORDER BY p.p1", F::NodePipeline, false},
           Case{"CALL lib.unit() MATCH (p:L1) RETURN p.p1 ORDER BY p.p1", F::NodePipeline, false},
           Case{"CALL lib.one() CALL lib.one() MATCH (p:L1) RETURN p.p1 ORDER BY p.p1", F::NodePipeline, false},
           Case{"CALL lib.rank(2) YIELD label MATCH (p:L1) RETURN p.p1, label ORDER BY p.p1, label", F::NodePipeline,
                false},
       }) {
    SCOPED_TRACE(c.statement);
    expect_same_rows_in_order(c.statement, c.family, c.resident);
  }
  for (const char* statement : {"CALL lib.absent() MATCH (p:L1) RETURN p.p1", "CALL lib.one(1) RETURN 1 AS x",
                                "CALL lib.one MATCH (p:L1) RETURN p.p1"}) {
    expect_same_answer(statement, F::NodePipeline, false);
  }
}

// Under a bounded row budget (the device's), chains of hops and OPTIONAL
// hops go to the pipeline only where the host's rows after each hop cannot
// pass the budget; at every budget the answer, or the error, is the host's.
TEST_F(ResidentDifferentialTest, WalksKeepTheHostsRowBudget) {
  using F = resident::ResidentFamily;
  const char* statements[] = {
      "MATCH (a)-[:T1]->(b)-[:T1]->(c) RETURN a.p1, c.p1",
      "MATCH (a)-[]-(b)-[]->(c)<-[]-(d) RETURN d.p1",
      "MATCH (a:L1) OPTIONAL MATCH (a)-[:T1]->(b) RETURN a.p1, b.p1",
  };
  for (const char* statement : statements) {
    std::uint64_t taken_at_largest = 0;
    for (const std::uint64_t budget : {1ull, 5ull, 40ull, 400ull, 4000ull, 4294967294ull}) {
      SCOPED_TRACE(std::string(statement) + " " + std::to_string(budget));
      resident::reset_resident_route_counts_for_testing();
      types::Result<ExecutionOutput> answers[2];
      for (const bool declined : {true, false}) {
        resident::set_resident_route_declined_for_testing(declined);
        ExecutionContext c = context();
        c.row_budget = budget;
        answers[declined ? 0 : 1] = QueryEngine::execute(statement, c);
        resident::set_resident_route_declined_for_testing(false);
      }
      const auto counts = resident::resident_route_counts_for_testing();
      taken_at_largest = counts[static_cast<std::size_t>(F::NodePipeline)];
      ASSERT_EQ(answers[0].has_value(), answers[1].has_value())
          << (answers[0] ? answers[1].error().message() : answers[0].error().message());
      if (!answers[0]) {
        EXPECT_EQ(answers[0].error().message(), answers[1].error().message());
        EXPECT_EQ(answers[0].error().code(), answers[1].error().code());
        EXPECT_EQ(taken_at_largest, 0u);
      } else {
        Rows host = rows_of(answers[0]->result), routed = rows_of(answers[1]->result);
        sort_rows(host);
        sort_rows(routed);
        EXPECT_TRUE(host == routed);
      }
    }
    // Far above the graph's walks the pipeline takes the read.
    EXPECT_EQ(taken_at_largest, 1u) << statement;
  }
}

// The row budget bounds the selected rows, with the host's error.
TEST_F(ResidentDifferentialTest, ProcedureTablesKeepTheRowBudget) {
  for (const std::uint64_t budget : {1u, 2u}) {
    SCOPED_TRACE(budget);
    types::Result<ExecutionOutput> answers[2];
    for (const bool declined : {true, false}) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext c = context();
      c.row_budget = budget;
      answers[declined ? 0 : 1] = QueryEngine::execute("CALL lib.rank(2) YIELD label RETURN label", c);
      resident::set_resident_route_declined_for_testing(false);
    }
    ASSERT_EQ(answers[0].has_value(), answers[1].has_value());
    if (!answers[0]) {
      EXPECT_EQ(answers[0].error().message(), answers[1].error().message());
      EXPECT_EQ(answers[0].error().code(), answers[1].error().code());
    } else {
      EXPECT_TRUE(rows_of(answers[0]->result) == rows_of(answers[1]->result));
    }
  }
}

// A table or arguments past the typed selection's arenas are the host's to
// answer; at the bound the selection still runs.
TEST_F(ResidentDifferentialTest, ProcedureTablesPastTheSelectionArenasAreTheHosts) {
  using T = ProcedureValueType;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  procedures.emplace("lib.long",
                     ProcedureDefinition{"lib.long",
                                         {{"k", false, T::INTEGER}},
                                         {{"text", false, T::STRING}},
                                         {{ResultValue(types::ScalarValue::integer(1)),
                                           ResultValue(types::ScalarValue::string(std::string(64 * kMiB + 1, 't')))}},
                                         1});
  struct Case {
    const char* statement;
    std::size_t argument_bytes;
    bool resident;
  };
  for (const Case& c : {
           Case{"CALL lib.named($big) YIELD id RETURN id", 16 * kMiB, true},
           Case{"CALL lib.named($big) YIELD id RETURN id", 16 * kMiB + 1, false},
           Case{"CALL lib.long(1) YIELD text RETURN text", 0, false},
       }) {
    SCOPED_TRACE(std::string(c.statement) + " " + std::to_string(c.argument_bytes));
    resident::reset_resident_route_counts_for_testing();
    types::Result<ExecutionOutput> answers[2];
    for (const bool declined : {true, false}) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext context_ = context();
      context_.parameters.emplace("big", ResultValue(types::ScalarValue::string(std::string(c.argument_bytes, 'n'))));
      answers[declined ? 0 : 1] = QueryEngine::execute(c.statement, context_);
      resident::set_resident_route_declined_for_testing(false);
    }
    const auto counts = resident::resident_route_counts_for_testing();
    EXPECT_EQ(counts[static_cast<std::size_t>(resident::ResidentFamily::ProcedureTable)], c.resident ? 1u : 0u);
    ASSERT_TRUE(answers[0] && answers[1]) << (answers[0] ? answers[1].error().message() : answers[0].error().message());
    EXPECT_EQ(answers[0]->result.schema, answers[1]->result.schema);
    EXPECT_TRUE(rows_of(answers[0]->result) == rows_of(answers[1]->result));
  }
}

// Rows equal value for value, floats bit for bit (a score's -0.0 or last
// bit included).
bool same_bits(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t k = 0; k < a[i].size(); ++k) {
      if (!(a[i][k] == b[i][k])) return false;
      const auto* x = a[i][k].as_scalar();
      const auto* y = b[i][k].as_scalar();
      if (x && y && x->kind() == types::ValueKind::Float &&
          std::bit_cast<std::uint64_t>(x->as_float()) != std::bit_cast<std::uint64_t>(y->as_float())) {
        return false;
      }
    }
  }
  return true;
}

// A SEARCH over the nodes of one pattern selects its candidates on the
// backend and gives the host's rows in the host's order (ranking, ties by
// id), its scores bit for bit, its traces and its errors, under each
// similarity; shapes whose answer could differ stay with the host.
TEST_F(ResidentDifferentialTest, VectorSearchesRunResidentWithTheHostsRows) {
  struct Case {
    const char* statement;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 5) SCORE AS s RETURN d.p1 AS id, s", true},
      {"MATCH (d {p1: 9}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 5) SCORE AS s RETURN d, s", true},
      {"MATCH (d:L2:L1 {p1: $p}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 5) SCORE AS s RETURN d, s",
       true},
      {"MATCH (d) WHERE d.p1 > 10 AND d.p1 <= 30 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 7) SCORE AS s "
       "RETURN d.p1, s",
       true},
      // p3 is absent on every fourth node: those are never candidates.
      {"MATCH (d:L2) WHERE 20 > d.p3 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 100) SCORE AS s "
       "RETURN d.p1, d.p3, s",
       true},
      {"MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 0) SCORE AS s RETURN d", true},
      {"MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT $k) SCORE AS s RETURN d.p1, s", true},
      // k beyond the index, then the operators after the search.
      {"MATCH (d:L3) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1000) SCORE AS s RETURN d.p1, s "
       "ORDER BY d.p1 DESC",
       true},
      {"MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 20) SCORE AS s WHERE s > 3.0 "
       "RETURN count(*) AS c, collect(d.p1) AS ids",
       true},
      {"MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 9) SCORE AS s RETURN d.p1, s SKIP 2 LIMIT 3",
       true},
      {"MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 9) SCORE AS s WITH d, s ORDER BY s, d.p1 "
       "LIMIT 4 RETURN d.p2, s",
       true},
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN *", true},
      // No candidate: no search, so no error for a missing index either.
      {"MATCH (d:L1 {p1: 3}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d", true},
      {"MATCH (d:L1 {p1: 3}) SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 3) SCORE AS s RETURN count(*) AS c",
       true},
      {"MATCH (d) SEARCH d IN (EMBEDDING INDEX empty FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d", true},
      // The host's errors.
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d", true},
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR [1.0, 1.0] LIMIT 3) SCORE AS s RETURN d", true},
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v3 LIMIT 3) SCORE AS s RETURN d", true},
      // Refused while the plan is prepared, before either route.
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT $neg) SCORE AS s RETURN d", false},
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR TEXT 'x' LIMIT 3) SCORE AS s RETURN d", true},
      {"MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX graph_semantic FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d", true},
      // Left to the host: a filter over a mixed or float column, a search
      // per row, another variable.
      {"MATCH (d) WHERE d.p5 = 1 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1, s",
       false},
      {"MATCH (d) WHERE d.p6 > 1 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1, s",
       false},
      {"MATCH (d:L3) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT d.p1) SCORE AS s RETURN d.p1, s", false},
      {"MATCH (n:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d.p1, s", false},
  };
  for (const graph::Similarity similarity :
       {graph::Similarity::Dot, graph::Similarity::Cosine, graph::Similarity::Euclidean}) {
    SCOPED_TRACE(static_cast<int>(similarity));
    const NodeVectors metric = node_vectors(similarity);
    execution::CpuBackend b(execution::DeviceMemoryGovernor(1ULL << 32, 0));
    admit_with_vectors(b, store, temporal, metric);
    const auto run_on = [&](const char* statement, bool declined) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext c = context();
      c.backend = &b;
      c.vector_search_sources.clear();
      c.vector_search_sources.emplace("docs", metric.docs);
      c.vector_search_sources.emplace("empty", metric.empty);
      c.parameters.emplace("k", ResultValue(types::ScalarValue::integer(4)));
      c.parameters.emplace("neg", ResultValue(types::ScalarValue::integer(-1)));
      c.parameters.emplace("v3", ResultValue(ResultValue::FloatVector{1.0f, 1.0f, 1.0f}));
      auto out = QueryEngine::execute(statement, c);
      resident::set_resident_route_declined_for_testing(false);
      return out;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.statement);
      auto host = run_on(c.statement, true);
      resident::reset_resident_route_counts_for_testing();
      auto routed = run_on(c.statement, false);
      EXPECT_EQ(
          resident::resident_route_counts_for_testing()[static_cast<std::size_t>(resident::ResidentFamily::Vector)],
          c.resident ? 1u : 0u);
      ASSERT_EQ(host.has_value(), routed.has_value())
          << (host ? "resident failed: " + routed.error().message() : "host failed: " + host.error().message());
      if (!host) {
        EXPECT_EQ(host.error().code(), routed.error().code());
        EXPECT_EQ(host.error().message(), routed.error().message());
        continue;
      }
      EXPECT_EQ(host->result.schema, routed->result.schema);
      const Rows hr = rows_of(host->result), rr = rows_of(routed->result);
      EXPECT_TRUE(same_bits(hr, rr)) << "host:     " << rows_text(hr) << "\nresident: " << rows_text(rr);
      ASSERT_EQ(host->vector_search_traces.size(), routed->vector_search_traces.size());
      for (std::size_t t = 0; t < host->vector_search_traces.size(); ++t) {
        const auto& h = host->vector_search_traces[t];
        const auto& r = routed->vector_search_traces[t];
        EXPECT_EQ(h.index, r.index);
        EXPECT_EQ(h.hits, r.hits);
        EXPECT_EQ(h.profile_hash, r.profile_hash);
        EXPECT_EQ(h.approximate, r.approximate);
      }
      EXPECT_TRUE(host->dependencies == routed->dependencies);
    }
  }
}

// Below the scan bound the host's budget check after the MATCH could fail
// where the pipeline would not: the host answers.
TEST_F(ResidentDifferentialTest, VectorSearchesLeaveSmallRowBudgetsToTheHost) {
  for (const std::uint64_t budget : {3u, 100u}) {
    SCOPED_TRACE(budget);
    types::Result<ExecutionOutput> answers[2];
    resident::reset_resident_route_counts_for_testing();
    for (const bool declined : {true, false}) {
      resident::set_resident_route_declined_for_testing(declined);
      ExecutionContext c = context();
      c.row_budget = budget;
      answers[declined ? 0 : 1] = QueryEngine::execute(
          "MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d.p1, s", c);
      resident::set_resident_route_declined_for_testing(false);
    }
    EXPECT_EQ(resident::resident_route_counts_for_testing()[static_cast<std::size_t>(resident::ResidentFamily::Vector)],
              0u);
    ASSERT_EQ(answers[0].has_value(), answers[1].has_value());
    if (!answers[0]) {
      EXPECT_EQ(answers[0].error().message(), answers[1].error().message());
    } else {
      EXPECT_TRUE(rows_of(answers[0]->result) == rows_of(answers[1]->result));
    }
  }
}

}  // namespace
}  // namespace qv::cypher::exec::resident_differential_test
namespace qv::cypher::exec::resident_differential_test {
namespace {

// The list forms and the aggregations run resident with the host's numbers:
// 1 = 1.0 and 0.0 = -0.0 as equality and as grouping (the first value seen
// names the group), NaN compared and ordered as the host orders it, float
// division and modulo by zero as values, integer ones as the host's error,
// NaN properties as values. What a segmented program cannot evaluate
// (reverse, split, substring, tail) leaves the statement to the host.
TEST_F(ResidentDifferentialTest, ListFormsAndAggregatesKeepTheHostsNumbers) {
  using F = resident::ResidentFamily;
  struct Case {
    const char* statement;
    F family;
    bool resident;
  };
  const Case cases[] = {
      {"RETURN single(x IN [1, 1.0, 0.0 / 0.0] WHERE x = 1) AS a, all(x IN [0.0, -0.0] WHERE x = 0) AS b",
       F::Quantifier, true},
      {"RETURN [x IN [0.0 / 0.0, 1, -0.0, 0.0] WHERE x < 1] AS a, [x IN [0.0 / 0.0, 1] WHERE x >= 1] AS b, "
       "none(x IN [0.0 / 0.0] WHERE x <= 1) AS c",
       F::Quantifier, true},
      {"RETURN [x IN [5.0, 0.0, -0.0] | 10 / x] AS a, [x IN [5, 0] | 10.0 % x] AS b", F::Quantifier, true},
      {"UNWIND range(1, 5) AS x WITH x WHERE any(y IN [x / 2.0, 0.0 / 0.0] WHERE y < 1) RETURN x", F::Quantifier, true},
      {"UNWIND range(1, 5) AS x WITH x WHERE any(y IN [x - 1.0, 0.0 / 0.0] WHERE y = -0.0) RETURN x", F::Quantifier,
       true},
      {"UNWIND [1, 1.0, 0.0, -0.0, null, 2] AS k RETURN k, count(*) AS c ORDER BY c DESC, k", F::SegmentedAggregation,
       true},
      {"UNWIND [2, 0.0 / 0.0, 1, 1.0, -0.0, 0, null] AS k RETURN k, count(*) AS c ORDER BY k", F::SegmentedAggregation,
       true},
      {"UNWIND [2, 0.0 / 0.0, 1, 1.0, -0.0, 0, null] AS k RETURN k, count(*) AS c ORDER BY k DESC",
       F::SegmentedAggregation, true},
      {"UNWIND [1, 0, -0.0] AS x RETURN sum(10.0 / x) AS s, min(1.0 / x) AS lo, max(0.0 / x) AS hi",
       F::SegmentedAggregation, true},
      {"UNWIND [1, 1.0, -0.0, 0.0, null, 0.0 / 0.0] AS x RETURN count(DISTINCT x) AS c, collect(DISTINCT x) AS d",
       F::SegmentedAggregation, true},
      {"MATCH (n) RETURN n.p6 AS k, count(*) AS c ORDER BY k", F::SegmentedAggregation, true},
      {"MATCH (n) RETURN n.p1 % 3 AS k, avg(n.p6) AS a, min(n.p6) AS lo, max(n.p6) AS hi, collect(n.p6) AS all "
       "ORDER BY k",
       F::SegmentedAggregation, true},
      {"MATCH (n) RETURN n.p1 % 2 AS k, count(DISTINCT n.p6) AS c ORDER BY k", F::SegmentedAggregation, true},
      {"MATCH (n) RETURN avg(n.p6) AS a, min(n.p6) AS lo, max(n.p6) AS hi, sum(n.p6) AS s", F::Grouping, true},
      {"UNWIND range(1, 10) AS x RETURN x % 3 = 0 XOR x > 8 AS k, count(*) AS c ORDER BY k", F::SegmentedAggregation,
       true},
      {"UNWIND range(1, 10) AS x RETURN toString(x) STARTS WITH '1' AS k, count(*) AS c ORDER BY k",
       F::SegmentedAggregation, true},
      {"UNWIND range(1, 10) AS x RETURN reverse(toString(x)) AS k, count(*) AS c ORDER BY k", F::SegmentedAggregation,
       false},
      {"UNWIND range(1, 10) AS x RETURN split(toString(x), '1') AS k, count(*) AS c ORDER BY c, k",
       F::SegmentedAggregation, false},
      {"UNWIND range(1, 10) AS x RETURN substring(toString(x), 0, 1) AS k, count(*) AS c ORDER BY k",
       F::SegmentedAggregation, false},
      {"UNWIND range(1, 10) AS x RETURN tail([x, 1]) AS k, count(*) AS c ORDER BY k", F::SegmentedAggregation, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_TRUE(expect_same_rows_in_order(c.statement, c.family, c.resident));
  }
  // Integer division and modulo by zero: the host's error on either route.
  for (const char* statement : {"RETURN [x IN [5, 0] | 10 / x] AS a", "RETURN [x IN [5, 0] | 10 % x] AS a",
                                "UNWIND range(1, 5) AS x WITH x WHERE any(y IN [0, x] WHERE 10 / y > 1) RETURN x",
                                "UNWIND [1, 0, 2] AS x RETURN x % 2 AS k, sum(10 / x) AS s",
                                "UNWIND [1, 0, 2] AS x RETURN x % 2 AS k, sum(10 % x) AS s"}) {
    SCOPED_TRACE(statement);
    auto host = run(statement, true);
    auto routed = run(statement, false);
    ASSERT_FALSE(host);
    ASSERT_FALSE(routed);
    EXPECT_EQ(host.error().code(), routed.error().code());
    EXPECT_EQ(host.error().message(), routed.error().message());
  }
}

}  // namespace
}  // namespace qv::cypher::exec::resident_differential_test
