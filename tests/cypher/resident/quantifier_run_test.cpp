// The quantifier family's run on a pinned backend: the snapshot it must
// hold, the values it decodes, and the entity answers it binds and depends
// on, or refuses as corrupt.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cypher/planned_statement.h"
#include "cypher/resident/quantifier_compile.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store_test_util.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident::quantifier_run_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
namespace x = execution;
using execution::ResultValue;
using types::ErrorCode;
using QValue = x::ResidentQuantifierValue;
using EK = ResidentQuantifierEntityKind;

ResultValue integer(std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); }

TEST(QuantifierValueDecode, ValuesDecodeAsTheirResultForms) {
  QValue map;
  map.kind = QValue::Kind::Map;
  map.entries = {{"b", QValue::of_integer(2)}, {"a", QValue::of_string("x")}};
  QValue repeated;
  repeated.kind = QValue::Kind::Map;
  repeated.entries = {{"k", QValue::of_integer(1)}, {"k", QValue::of_integer(9)}};
  const struct {
    const char* what;
    QValue value;
    ResultValue expected;
  } cases[] = {
      {"null", QValue::null(), ResultValue()},
      {"boolean", QValue::of_boolean(true), ResultValue(types::ScalarValue::boolean(true))},
      {"integer", QValue::of_integer(-7), integer(-7)},
      {"float", QValue::of_float(2.5), ResultValue(types::ScalarValue::float_(2.5))},
      {"string", QValue::of_string("abc"), ResultValue(types::ScalarValue::string("abc"))},
      {"nested list", QValue::of_list({QValue::of_integer(1), QValue::of_list({QValue::null()})}),
       ResultValue(ResultValue::List{integer(1), ResultValue(ResultValue::List{ResultValue()})})},
      {"map read in key order", map,
       ResultValue(ResultValue::Map::from_ascending_unique(
           {{"a", ResultValue(types::ScalarValue::string("x"))}, {"b", integer(2)}}))},
      {"map keeping the later of equal keys", repeated,
       ResultValue(ResultValue::Map::from_ascending_unique({{"k", integer(9)}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = decode_resident_quantifier_value(c.value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == c.expected);
  }
}

// Nodes 1 and 2 live (dense rows 0, 1), node 3 deleted (row 2);
// relationship 100 (1 -> 2, row 0) live, 101 (2 -> 3, row 1) deleted.
graph::GraphStore entity_store() {
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 2, 3)}));
  EXPECT_TRUE(g.apply(mu::DeleteEdge{st::E(101), g.revision() + 1}));
  EXPECT_TRUE(g.apply(mu::DeleteNode{st::N(3), false, g.revision() + 1}));
  return g;
}

// A CPU backend that may answer as if it held another snapshot, or lack
// the family.
class QuantifierBackend final : public x::CpuBackend {
 public:
  struct Lies {
    bool no_bookmark = false;
    bool other_revision = false;
    bool no_family = false;
  };
  QuantifierBackend(const graph::GraphStore& store, std::shared_ptr<Lies> lies)
      : CpuBackend(x::DeviceMemoryGovernor(1ULL << 30, 0)), store_(store), lies_(std::move(lies)) {
    graph::TemporalStore temporal;
    auto image = x::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                temporal, graph::IndexCatalog{});
    EXPECT_TRUE(image) << image.error().message();
    if (image) {
      EXPECT_TRUE(admit_project(std::move(*image)));
    }
  }
  types::Result<std::unique_ptr<x::ExecutionBackend>> pin_project(const types::ProjectId&) const override {
    return std::unique_ptr<x::ExecutionBackend>(std::make_unique<QuantifierBackend>(store_, lies_));
  }
  std::optional<types::Bookmark> resident_bookmark(const types::ProjectId& p) const override {
    if (lies_->no_bookmark) return std::nullopt;
    return CpuBackend::resident_bookmark(p);
  }
  std::optional<std::uint64_t> resident_graph_revision(const types::ProjectId& p) const override {
    const auto r = CpuBackend::resident_graph_revision(p);
    return r && lies_->other_revision ? std::optional(*r + 1) : r;
  }
  bool supports_native_quantifier_program() const override {
    return !lies_->no_family && CpuBackend::supports_native_quantifier_program();
  }

 private:
  const graph::GraphStore& store_;
  std::shared_ptr<Lies> lies_;
};

class QuantifierRunTest : public ::testing::Test {
 protected:
  QuantifierRunTest() {
    in.execution = &context;
    in.graph = &store;
    in.names = &store.catalog();
    in.parameters = &parameters;
    in.expected_bookmark = {0, store.revision()};
    in.backend = &backend;
    in.row_budget = 1000;
    parameters.emplace("xs", ResultValue(ResultValue::List{integer(1), integer(2), integer(3)}));
  }

  // Three rows of two columns: x and x * 10 for x in 1..3.
  x::ResidentQuantifierProgramRequest request() {
    auto p = test_support::planned("UNWIND $xs AS x RETURN x, x * 10 AS y");
    EXPECT_TRUE(p);
    plan = std::move(*p);
    auto result = compile_quantifier(plan, parameters, in.row_budget);
    EXPECT_TRUE(result) << result.error().message();
    auto& compiled = *result;
    if (!compiled) ADD_FAILURE() << "no quantifier program";
    x::ResidentQuantifierGeneration generation;
    generation.bookmark = in.expected_bookmark;
    generation.graph_revision = store.revision();
    generation.layout_version = store.layout_version();
    auto built = x::ResidentQuantifierProgramRequest::build_with_source(
        generation, x::ResidentExecutionId::random(), std::move(compiled->source), std::move(compiled->program),
        compiled->max_rows, x::kQuantifierMaxListItems, 0);
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }

  graph::GraphStore store = entity_store();
  types::ExecutionContext context;
  Parameters parameters;
  std::shared_ptr<QuantifierBackend::Lies> lies = std::make_shared<QuantifierBackend::Lies>();
  QuantifierBackend backend{store, lies};
  ResidentInputs in;
  PhysicalPlan plan;
};

std::vector<std::vector<ResultValue>> rows_of(const ResidentReadOutput& out) {
  std::vector<std::vector<ResultValue>> rows;
  for (const auto& batch : out.result.batches)
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      auto& row = rows.emplace_back();
      for (const auto& column : batch.columns) row.push_back(column.values[r]);
    }
  return rows;
}

TEST_F(QuantifierRunTest, ABackendThatDoesNotHoldTheSnapshotIsRefused) {
  const auto req = request();
  const auto ran = execute_resident_quantifier_plan(plan, req, backend, in, nullptr);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(*ran);
  EXPECT_EQ(rows_of(**ran), (std::vector<std::vector<ResultValue>>{
                                {integer(1), integer(10)}, {integer(2), integer(20)}, {integer(3), integer(30)}}));
  const struct {
    const char* what;
    QuantifierBackend::Lies lies;
  } cases[] = {
      {"no resident bookmark", {.no_bookmark = true}},
      {"another graph revision", {.other_revision = true}},
      {"no quantifier programs", {.no_family = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *lies = c.lies;
    const auto got = execute_resident_quantifier_plan(plan, req, backend, in, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(got.error().message(),
              "pinned backend does not own the requested native quantifier command, entity source, and snapshot");
  }
  // Through the dispatcher's door the host answers instead.
  *lies = {.other_revision = true};
  const auto declined = run_quantifier_plan(plan, in, nullptr);
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_FALSE(*declined);
}

TEST_F(QuantifierRunTest, EntityAnswersBindOrAreCorrupt) {
  const auto req = request();
  struct Case {
    const char* what;
    ResidentQuantifierEntityParts parts;
    const char* message;  // none: published
  };
  const std::vector<Case> cases{
      {"live entities",
       {{{1, 0, {{EK::Node, 1}, {EK::Relationship, 0}}}}, {{EK::Node, 0}, {EK::Relationship, 0}}},
       nullptr},
      {"an empty list", {{{0, 1, {}}}, {}}, nullptr},
      {"a deleted node",
       {{{0, 0, {{EK::Node, 0}, {EK::Node, 2}}}}, {}},
       "validated resident quantifier returned a deleted node"},
      {"a node past the rows",
       {{{0, 0, {{EK::Node, 9}}}}, {}},
       "validated resident quantifier returned a deleted node"},
      {"a deleted relationship",
       {{{2, 1, {{EK::Relationship, 1}}}}, {}},
       "validated resident quantifier returned a deleted relationship"},
      {"a list past the rows", {{{3, 0, {}}}, {}}, "validated resident quantifier entity output was not published"},
      {"a list past the columns", {{{0, 2, {}}}, {}}, "validated resident quantifier entity output was not published"},
      {"a read of a deleted node",
       {{}, {{EK::Node, 0}, {EK::Node, 2}}},
       "validated resident quantifier read a deleted node"},
      {"a read of a deleted relationship",
       {{}, {{EK::Relationship, 1}}},
       "validated resident quantifier read a deleted relationship"},
      {"a read past the relationships",
       {{}, {{EK::Relationship, 7}}},
       "validated resident quantifier read a deleted relationship"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t streamed = 0;
    const x::ResultSink sink = [&](x::ExecutionStreamItem) -> types::Result<void> {
      ++streamed;
      return {};
    };
    const auto got = execute_resident_quantifier_plan(plan, req, backend, in, &sink, &c.parts);
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(got.error().message(), c.message);
      // A corrupt read is found after the rows went out; a corrupt cell
      // before any did.
      EXPECT_EQ(streamed > 0, c.parts.lists.empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_GT(streamed, 0u);
    for (const auto& cell : c.parts.lists) {
      // The streamed batches are gone; the cell's value is what a
      // collected run publishes.
      const auto collected = execute_resident_quantifier_plan(plan, req, backend, in, nullptr, &c.parts);
      ASSERT_TRUE(collected && *collected);
      const auto rows = rows_of(**collected);
      const auto* list = rows.at(cell.row).at(cell.column).as_list();
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->size(), cell.entities.size());
    }
    for (const auto& read : c.parts.reads) {
      const auto entity =
          read.kind == EK::Node ? EntityDependency::node(read.row + 1) : EntityDependency::relationship(100 + read.row);
      EXPECT_TRUE((*got)->dependencies.entities.contains(entity));
    }
  }
}

}  // namespace
}  // namespace qv::cypher::resident::quantifier_run_test
