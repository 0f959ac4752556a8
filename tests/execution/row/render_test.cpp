#include <map>
#include <set>

#include <gtest/gtest.h>

#include "execution/result_builders.h"
#include "execution/row/render.h"

namespace qv::execution::render_test {
namespace {

using namespace testing;
using types::ErrorCode;
using types::ScalarValue;

// A statement view held in plain maps; visibility is decided by the test.
class FakeView : public ReadView {
 public:
  std::map<std::uint32_t, ViewNode> nodes;
  std::set<std::uint32_t> deleted_nodes;
  std::map<std::uint32_t, ViewEdge> edges;
  std::set<std::uint32_t> deleted_edges;
  std::map<std::uint64_t, std::string> labels, properties, relationship_types;

  std::optional<ViewNode> node_dense(std::uint32_t d) const override {
    auto it = nodes.find(d);
    if (it == nodes.end() || deleted_nodes.count(d)) return std::nullopt;
    return it->second;
  }
  bool node_dense_was_deleted(std::uint32_t d) const override { return deleted_nodes.count(d) != 0; }
  std::optional<ViewEdge> edge_dense(std::uint32_t d) const override {
    auto it = edges.find(d);
    if (it == edges.end() || deleted_edges.count(d)) return std::nullopt;
    return it->second;
  }
  bool edge_dense_was_deleted(std::uint32_t d) const override { return deleted_edges.count(d) != 0; }
  std::optional<std::string_view> label_name(types::LabelId id) const override { return find(labels, id.value); }
  std::optional<std::string_view> property_name(types::PropertyId id) const override {
    return find(properties, id.value);
  }
  std::optional<std::string_view> relationship_type_name(types::RelationshipTypeId id) const override {
    return find(relationship_types, id.value);
  }

 private:
  static std::optional<std::string_view> find(const std::map<std::uint64_t, std::string>& m, std::uint64_t id) {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view.labels = {{1, "Person"}, {2, "Admin"}};
    view.properties = {{1, "zeta"}, {2, "alpha"}, {3, "tags"}};
    view.relationship_types = {{1, "KNOWS"}};
    ViewNode n;
    n.id = types::NodeId(100);
    n.labels = {types::LabelId(2), types::LabelId(9), types::LabelId(1)};
    n.layer = types::Layer::KNOWLEDGE;
    n.revision = 4;
    n.properties = {{types::PropertyId(1), ScalarValue::integer(1)},
                    {types::PropertyId(2), ScalarValue::string("a")},
                    {types::PropertyId(7), ScalarValue::integer(7)}};
    view.nodes[0] = n;
    n.id = types::NodeId(101);
    n.labels = {};
    n.properties = {};
    view.nodes[1] = n;
    view.nodes[2] = n;
    view.deleted_nodes.insert(2);
    ViewEdge e;
    e.id = types::EdgeId(500);
    e.relationship_type = types::RelationshipTypeId(1);
    e.source = types::NodeId(100);
    e.target = types::NodeId(101);
    e.revision = 2;
    e.properties = {{types::PropertyId(2), ScalarValue::boolean(true)}};
    view.edges[0] = e;
    e.id = types::EdgeId(501);
    e.relationship_type = types::RelationshipTypeId(42);
    view.edges[1] = e;
    view.edges[2] = e;
    view.deleted_edges.insert(2);
  }

  Row row(std::initializer_list<std::pair<const char*, BindingValue>> entries) {
    Row r;
    for (const auto& [k, v] : entries) r.insert(k, v);
    return r;
  }

  struct Recorder {
    std::vector<ExecutionStreamItem> items;
    int fail_at = -1;  // index of the item whose delivery fails
    ResultSink sink() {
      return [this](ExecutionStreamItem item) -> types::Result<void> {
        if (static_cast<int>(items.size()) == fail_at) return types::fail(ErrorCode::Cancelled, "sink closed");
        items.push_back(std::move(item));
        return {};
      };
    }
  };

  FakeView view;
  WriteStatistics stats{1, 2, 3, 4, 5, 6, 7};
};

TEST_F(RenderTest, EmptyInputs) {
  Recorder rec;
  auto r = rows_to_result({}, {}, view, types::Bookmark{3, 9}, stats, 10, rec.sink());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->schema.empty());
  EXPECT_TRUE(r->batches.empty());
  EXPECT_EQ(r->bookmark, (types::Bookmark{3, 9}));
  EXPECT_EQ(r->statistics, stats);
  EXPECT_FALSE(r->truncated);
  ASSERT_EQ(rec.items.size(), 1u);
  EXPECT_EQ(std::get<Schema>(rec.items[0]), Schema{});

  // Column names without rows: every column Null, no batches.
  std::vector<std::string> cols = {"a", "b"};
  Recorder rec2;
  r = rows_to_result({}, cols, view, {}, stats, 10, rec2.sink());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->schema, (Schema{{"a", ColumnType::Null}, {"b", ColumnType::Null}}));
  ASSERT_EQ(rec2.items.size(), 1u);

  // No names given and a first row that binds nothing: no columns at all.
  std::vector<Row> rows = {Row{}, row({{"x", BindingValue(int_v(1))}})};
  r = rows_to_result(rows, {}, view, {}, stats, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->schema.empty());
  EXPECT_TRUE(r->batches.empty());
}

TEST_F(RenderTest, BatchesCutRowsAndKeepTypes) {
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(row({{"n", BindingValue(int_v(i))}}));
  for (std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{100}}) {
    auto r = rows_to_result(rows, {}, view, {}, stats, size);
    ASSERT_TRUE(r.has_value());
    std::vector<std::size_t> counts;
    std::int64_t next = 0;
    std::size_t ahead = rows.size();
    for (const auto& b : r->batches) {
      counts.push_back(b.row_count);
      // Each batch tells a folding caller how many rows are still to come.
      ahead -= b.row_count;
      EXPECT_EQ(b.rows_after, ahead);
      ASSERT_EQ(b.columns.size(), 1u);
      EXPECT_EQ(b.columns[0].name, "n");
      EXPECT_EQ(b.columns[0].column_type, ColumnType::Integer);
      for (const auto& v : b.columns[0].values) EXPECT_EQ(v, int_v(next++));
    }
    std::vector<std::size_t> expected = size == 0   ? std::vector<std::size_t>{1, 1, 1, 1, 1}
                                        : size == 2 ? std::vector<std::size_t>{2, 2, 1}
                                                    : std::vector<std::size_t>{5};
    EXPECT_EQ(counts, expected) << size;
  }
}

TEST_F(RenderTest, ColumnTypesMergeOverAllRows) {
  ResultValue list_doc = doc_v(list_v({int_v(1)}));
  std::vector<Row> rows = {
      row({{"mixed", BindingValue(int_v(1))},
           {"time", BindingValue(date_v(1))},
           {"list", BindingValue(list_doc)},
           {"sparse", BindingValue(str_v("x"))},
           {"nulls", BindingValue(null_v())},
           {"ent", BindingValue::node(0)}}),
      row({{"mixed", BindingValue(float_v(1.5))},
           {"time", BindingValue(ResultValue(ScalarValue::zoned_date_time({0, 0, types::SharedText::copy_of("UTC")})))},
           {"list", BindingValue(BindingValue::List{})},
           {"nulls", BindingValue::absent()},
           {"ent", BindingValue(node_v(3))}}),
      row({{"list", BindingValue(list_v({}))}, {"sparse", BindingValue(null_v())}}),
  };
  std::vector<std::string> cols = {"mixed", "time", "list", "sparse", "nulls", "ent", "unbound"};
  // A batch size of 1 would type each batch alone; types come from all rows.
  auto r = rows_to_result(rows, cols, view, {}, stats, 1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->schema, (Schema{{"mixed", ColumnType::Any},
                               {"time", ColumnType::Temporal},
                               {"list", ColumnType::List},
                               {"sparse", ColumnType::String},
                               {"nulls", ColumnType::Null},
                               {"ent", ColumnType::Node},
                               {"unbound", ColumnType::Null}}));
  ASSERT_EQ(r->batches.size(), 3u);
  // Missing variables render as null; types are the schema's in every batch.
  EXPECT_EQ(r->batches[1].columns[3].values[0], null_v());
  EXPECT_EQ(r->batches[2].columns[0].values[0], null_v());
  for (const auto& b : r->batches)
    for (std::size_t c = 0; c < cols.size(); ++c) EXPECT_EQ(b.columns[c].column_type, r->schema[c].second);
}

TEST_F(RenderTest, MaterialisesEntitiesWithNames) {
  auto n = materialize_node(view, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->id, types::NodeId(100));
  EXPECT_EQ(n->labels, (std::vector<std::string>{"Admin", "Person"}));  // label 9 has no name
  EXPECT_EQ(n->layer, types::Layer::KNOWLEDGE);
  EXPECT_EQ(n->revision, 4u);
  std::vector<std::string> keys;
  for (const auto& e : n->properties) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "zeta"}));  // by name, id 7 dropped
  EXPECT_EQ(*n->properties.find("zeta"), ScalarValue::integer(1));

  auto e = materialize_edge(view, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->relationship_type, "KNOWS");
  EXPECT_EQ(e->source, types::NodeId(100));
  EXPECT_EQ(e->target, types::NodeId(101));
  EXPECT_EQ(*e->properties.find("alpha"), ScalarValue::boolean(true));
  auto unnamed = materialize_edge(view, 1);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->relationship_type, "");
}

TEST_F(RenderTest, MissingAndDeletedEntitiesFail) {
  struct Case {
    types::Result<ResultValue> result;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back(
      {binding_to_result(BindingValue::node(2), view), "DeletedEntityAccess: node was deleted in this query"});
  cases.push_back({binding_to_result(BindingValue::node(77), view), "node binding does not exist"});
  cases.push_back({binding_to_result(BindingValue::relationship(2), view),
                   "DeletedEntityAccess: relationship was deleted in this query"});
  cases.push_back({binding_to_result(BindingValue::relationship(77), view), "relationship binding does not exist"});
  cases.push_back({binding_to_result(BindingValue(PathRefs{{0, 1}, {2}}), view),
                   "DeletedEntityAccess: relationship was deleted in this query"});
  cases.push_back(
      {binding_to_result(BindingValue(BindingValue::List{BindingValue::node(0), BindingValue::node(77)}), view),
       "node binding does not exist"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

TEST_F(RenderTest, BindingsBecomeValues) {
  BindingValue nested(BindingValue::Map::from_entries({
      {"path", BindingValue(PathRefs{{0, 1}, {0}})},
      {"list", BindingValue(BindingValue::List{BindingValue::absent(), BindingValue::relationship(0),
                                               BindingValue(list_v({int_v(1)}))})},
  }));
  auto v = binding_to_result(nested, view);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->kind(), ResultValue::Kind::Map);
  const ResultPath& p = *v->as_map()->find("path")->as_path();
  ASSERT_EQ(p.nodes.size(), 2u);
  EXPECT_EQ(p.nodes[1].id, types::NodeId(101));
  ASSERT_EQ(p.relationships.size(), 1u);
  EXPECT_EQ(p.relationships[0].id, types::EdgeId(500));
  const auto& list = *v->as_map()->find("list")->as_list();
  EXPECT_EQ(list[0], null_v());
  EXPECT_EQ(list[1].as_relationship()->id, types::EdgeId(500));
  EXPECT_EQ(list[2], list_v({int_v(1)}));
}

// Rows given up to the result: a list or map value a row alone holds moves
// into it; a row block or a value box another holder shares is only read, so
// that holder still sees its value; a name read by two columns fills both.
TEST_F(RenderTest, TakenRowsGiveTheResultOfReadRows) {
  const ResultValue list = list_v({int_v(1), list_v({int_v(2)})});
  const ResultValue map = map_v({{"a", int_v(3)}});
  Row shared = row({{"l", BindingValue(list_v({int_v(7)}))}, {"s", BindingValue(int_v(6))}});
  const BindingValue kept(list_v({int_v(8)}));
  struct Case {
    std::vector<std::string> cols;
    bool taken;  // whether the row alone gives its list up
  };
  for (const auto& [cols, taken] : {Case{{"l", "m", "n", "s"}, true}, Case{{"l", "s", "l"}, false}}) {
    std::vector<Row> rows;
    rows.push_back(row({{"l", BindingValue(list)},
                        {"m", BindingValue(map)},
                        {"n", BindingValue::node(0)},
                        {"s", BindingValue(int_v(5))}}));
    rows.push_back(shared);
    rows.push_back(shared);
    rows.push_back(row({{"l", kept}, {"m", BindingValue(BindingValue::List{BindingValue::node(0)})}}));
    auto want = rows_to_result(rows, cols, view, {}, stats, 2);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    auto got = rows_to_result_taking(rows, cols, view, {}, stats, 2);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->schema, want->schema);
    ASSERT_EQ(got->batches.size(), want->batches.size());
    for (std::size_t b = 0; b < want->batches.size(); ++b) {
      ASSERT_EQ(got->batches[b].columns.size(), want->batches[b].columns.size());
      for (std::size_t c = 0; c < cols.size(); ++c) {
        EXPECT_EQ(got->batches[b].columns[c].values, want->batches[b].columns[c].values) << b << " " << c;
      }
    }
    // Only the row alone gives its list up; the others still hold theirs.
    EXPECT_EQ(rows[0].get("l")->is_absent(), taken);
    EXPECT_EQ(*shared.get("l"), BindingValue(list_v({int_v(7)})));
    EXPECT_EQ(*rows[1].get("l"), BindingValue(list_v({int_v(7)})));
    EXPECT_EQ(kept, BindingValue(list_v({int_v(8)})));
  }
}

TEST_F(RenderTest, SinkReceivesSchemaThenBatchesAndErrorsStopDelivery) {
  std::vector<Row> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(row({{"n", i == 4 ? BindingValue::node(77) : BindingValue::node(0)}}));
  Recorder rec;
  auto r = rows_to_result(rows, {}, view, {}, stats, 2, rec.sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "node binding does not exist");
  ASSERT_EQ(rec.items.size(), 3u);  // the schema and the first two batches
  EXPECT_EQ(std::get<Schema>(rec.items[0]), (Schema{{"n", ColumnType::Node}}));
  EXPECT_EQ(std::get<ResultBatch>(rec.items[2]).row_count, 2u);

  rows[4] = row({{"n", BindingValue::node(1)}});
  Recorder failing;
  failing.fail_at = 2;
  r = rows_to_result(rows, {}, view, {}, stats, 2, failing.sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sink closed");
  EXPECT_EQ(failing.items.size(), 2u);

  Recorder ok;
  r = rows_to_result(rows, {}, view, {}, stats, 2, ok.sink());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->batches.empty());
  EXPECT_EQ(r->schema, (Schema{{"n", ColumnType::Node}}));
  EXPECT_EQ(ok.items.size(), 4u);
}

TEST(RenderFunctionsTest, PropertyMapAndValuesType) {
  PropertyMap props = PropertyMap::from_entries(
      {{"b", ScalarValue::integer(1)}, {"a", *doc_v(list_v({int_v(2), list_v({})})).as_scalar()}});
  auto m = property_map(props);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(ResultValue(*m), map_v({{"a", list_v({int_v(2), list_v({})})}, {"b", int_v(1)}}));

  const std::uint8_t bad[] = {3, 13, 1};
  PropertyMap corrupt = PropertyMap::from_entries(
      {{"x", ScalarValue::list(types::DocumentList::from_trusted(types::SharedBytes::copy_of(bad, 3)))}});
  auto failed = property_map(corrupt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage);

  struct Case {
    std::vector<ResultValue> values;
    ColumnType type;
  };
  std::vector<Case> cases = {
      {{}, ColumnType::Null},
      {{null_v(), null_v()}, ColumnType::Null},
      {{null_v(), int_v(1), int_v(2)}, ColumnType::Integer},
      {{int_v(1), float_v(1.0)}, ColumnType::Any},
      {{date_v(1), ResultValue(ScalarValue::local_time(3))}, ColumnType::Temporal},
      {{doc_v(list_v({})), list_v({})}, ColumnType::List},
      {{doc_v(map_v({})), list_v({})}, ColumnType::Any},
  };
  for (const auto& c : cases) EXPECT_EQ(result_values_type(c.values), c.type);
}

}  // namespace
}  // namespace qv::execution::render_test
