// Rendering entity columns into metadata values: what each projection
// accepts, what it refuses, and how a refused batch is left.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/resident/render.h"

namespace qv::cypher::resident::render_test {
namespace {

using execution::ColumnType;
using execution::ResultValue;
using P = ResidentRenderedProjection;

ResultValue node() {
  execution::ResultNode n;
  n.id = types::NodeId(7);
  n.labels = {"B", "A"};
  n.properties = execution::PropertyMap::from_entries({{"x", types::ScalarValue::integer(1)}});
  return ResultValue(std::move(n));
}

ResultValue relationship() {
  execution::ResultEdge e;
  e.id = types::EdgeId(9);
  e.relationship_type = "T";
  e.properties = execution::PropertyMap::from_entries({{"w", types::ScalarValue::integer(2)}});
  return ResultValue(std::move(e));
}

execution::ResultBatch batch_of(std::vector<ResultValue> values, ColumnType type) {
  execution::ResultBatch b;
  b.row_count = values.size();
  b.columns.push_back({"c", std::move(values), type});
  return b;
}

ResultValue map_of(const char* key, std::int64_t value) {
  ResultValue::Map m;
  m.insert(key, ResultValue(types::ScalarValue::integer(value)));
  return ResultValue(std::move(m));
}

TEST(ResidentRenderTest, EachProjectionRendersWhatItAcceptsAndRefusesTheRest) {
  const ResultValue null;
  struct Case {
    P projection;
    std::string key;
    ResultValue input;
    std::optional<ResultValue> rendered;  // none: refused
    const char* error = "";
  };
  const char* kLabels = "validated resident labels projection did not publish its proven node shape";
  const char* kProperties = "validated resident properties projection did not publish its proven entity shape";
  const char* kKeys = "validated resident keys membership projection did not publish its proven node shape";
  const std::vector<Case> cases = {
      {P::Labels, "", node(),
       ResultValue(ResultValue::List{ResultValue(types::ScalarValue::string("B")),
                                     ResultValue(types::ScalarValue::string("A"))})},
      {P::Labels, "", relationship(), std::nullopt, kLabels},
      {P::Labels, "", null, std::nullopt, kLabels},
      {P::NullableLabels, "", null, null},
      {P::NullableLabels, "", relationship(), std::nullopt, kLabels},
      {P::KeysMembership, "x", node(), ResultValue(types::ScalarValue::boolean(true))},
      {P::KeysMembership, "X", node(), ResultValue(types::ScalarValue::boolean(false))},
      {P::KeysMembership, "x", null, std::nullopt, kKeys},
      {P::NodeProperties, "", node(), map_of("x", 1)},
      {P::NodeProperties, "", null, std::nullopt, kProperties},
      {P::NodeProperties, "", relationship(), std::nullopt, kProperties},
      {P::NullableNodeProperties, "", null, null},
      {P::RelationshipProperties, "", relationship(), map_of("w", 2)},
      {P::RelationshipProperties, "", node(), std::nullopt, kProperties},
      {P::NullableRelationshipProperties, "", null, null},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    auto batch = batch_of({node(), c.input}, ColumnType::Any);
    if (c.projection == P::RelationshipProperties || c.projection == P::NullableRelationshipProperties) {
      batch.columns[0].values[0] = relationship();
    }
    const CompiledResidentRenderedOutput output{"c", c.projection, c.key, 0};
    auto done = render_resident_output_batch(batch, output);
    if (c.rendered) {
      ASSERT_TRUE(done) << done.error().message();
      ASSERT_EQ(batch.columns[0].values.size(), 2u);
      EXPECT_EQ(batch.columns[0].values[1], *c.rendered);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(done.error().message(), c.error);
      // Nothing half-rendered is left behind.
      EXPECT_TRUE(batch.columns[0].values.empty());
    }
  }
}

TEST(ResidentRenderTest, SchemaAndBatchesMustKeepTheProvenColumn) {
  const CompiledResidentRenderedOutput labels{"c", P::Labels, "", 0};
  {
    // A Null column stays Null; another takes the rendered type.
    auto empty = batch_of({}, ColumnType::Null);
    ASSERT_TRUE(render_resident_output_batch(empty, labels));
    EXPECT_EQ(empty.columns[0].column_type, ColumnType::Null);
    auto full = batch_of({node()}, ColumnType::Node);
    ASSERT_TRUE(render_resident_output_batch(full, labels));
    EXPECT_EQ(full.columns[0].column_type, ColumnType::List);
  }
  struct Case {
    execution::QueryResult result;
    CompiledResidentRenderedOutput output;
    const char* error;
  };
  auto result_of = [](execution::Schema schema, std::vector<execution::ResultBatch> batches) {
    execution::QueryResult r;
    r.schema = std::move(schema);
    r.batches = std::move(batches);
    return r;
  };
  auto malformed = batch_of({node()}, ColumnType::Node);
  malformed.row_count = 2;
  std::vector<Case> cases;
  cases.push_back({result_of({{"c", ColumnType::Node}}, {batch_of({node()}, ColumnType::Node)}),
                   {"c", P::Labels, "", 1},
                   "validated resident rendered projection omitted its output schema"});
  cases.push_back({result_of({{"d", ColumnType::Node}}, {batch_of({node()}, ColumnType::Node)}), labels,
                   "validated resident rendered projection changed its output name"});
  cases.push_back({result_of({{"c", ColumnType::Node}}, {malformed}), labels,
                   "validated resident rendered projection received a malformed result batch"});
  cases.push_back({result_of({{"c", ColumnType::Node}}, {execution::ResultBatch{}}), labels,
                   "validated resident rendered projection omitted its output column"});
  auto renamed = batch_of({node()}, ColumnType::Node);
  renamed.columns[0].name = "d";
  cases.push_back({result_of({{"c", ColumnType::Node}}, {renamed}), labels,
                   "validated resident rendered projection changed its output column name"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::vector<CompiledResidentRenderedOutput> outputs{c.output};
    auto done = render_resident_execution_output(c.result, outputs);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(done.error().message(), c.error);
  }
}

TEST(ResidentRenderTest, StreamingForwardsRenderedItemsAndDropsTheFailingOne) {
  std::vector<execution::ExecutionStreamItem> received;
  const execution::ResultSink inner = [&](execution::ExecutionStreamItem item) -> types::Result<void> {
    received.push_back(std::move(item));
    return {};
  };
  const std::vector<CompiledResidentRenderedOutput> outputs{{"c", P::Labels, "", 0}};
  const execution::ResultSink sink = rendering_sink(inner, outputs);
  ASSERT_TRUE(sink(execution::Schema{{"c", ColumnType::Node}}));
  ASSERT_TRUE(sink(batch_of({node()}, ColumnType::Node)));
  auto bad = sink(batch_of({relationship()}, ColumnType::Relationship));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), types::ErrorCode::CorruptStorage);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(std::get<execution::Schema>(received[0])[0].second, ColumnType::List);
  const auto& first = std::get<execution::ResultBatch>(received[1]);
  ASSERT_TRUE(first.columns[0].values[0].as_list());
  EXPECT_EQ(first.columns[0].column_type, ColumnType::List);
}

}  // namespace
}  // namespace qv::cypher::resident::render_test
