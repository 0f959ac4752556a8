// The MERGE record's check runs once per compiled form: a statement of a
// form checked before is served from the memo whatever its stamps and row
// values, a request of any other form is checked afresh, and either way
// the request the backend runs is the one compiled, field for field.

#include "cypher/resident/merge_record_memo.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "execution/merge_builders.h"

namespace qv::cypher::resident::merge_record_memo_test {
namespace {

using execution::ResidentMergeRequest;
using Clause = execution::ResidentRowBoundRelationshipCommand;
using Delete = execution::bound_merge::ResidentMergeDelete;
using types::ScalarValue;
using Change = std::function<void(ResidentMergeRequest&)>;

// `UNWIND $rows AS r MERGE (x:A {k: r.a}) MERGE (y:B {k: r.a})
// MERGE (x)-[:T]->(y)` over two rows, `change` applied before sealing.
ResidentMergeRequest request(const Change& change = {}) {
  auto q = execution::merge_test::over_two_rows({execution::merge_test::keyed_node(Clause::Kind::MergeNode, 0, 0, 0),
                                                 execution::merge_test::keyed_node(Clause::Kind::MergeNode, 1, 1, 0),
                                                 execution::merge_test::merge_between(2, 0, 1)},
                                                {1, 1, 1});
  if (change) {
    change(q);
    execution::merge_test::number(q);
    EXPECT_TRUE(q.seal());
  }
  return q;
}

// What the memo should find of the record without it.
bool record_lowers(const ResidentMergeRequest& q, const std::vector<Delete>& deletes) {
  auto record = execution::bound_merge::build_record(q, deletes);
  if (!record) return false;
  auto lowered = execution::bound_merge::lower(record->lifted);
  return lowered && *lowered == q;
}

void set_rows(ResidentMergeRequest& q, std::vector<std::vector<std::pair<std::uint16_t, std::int64_t>>> rows) {
  q.inputs = {};
  for (const auto& row : rows) {
    for (const auto& [key, value] : row) q.inputs.add(key, ScalarValue::integer(value));
    q.inputs.end_row();
  }
}

// Another statement of the same form: other stamps, other rows' values.
void restamp(ResidentMergeRequest& q) {
  q.project = *types::ProjectId::parse("6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b");
  q.expected_bookmark = types::Bookmark{3, 41};
  q.expected_graph_revision = 41;
  q.expected_layout_version = 5;
  q.catalog_generation[0] = 9;
  q.execution = {4, 8};
  q.node_id_origin += 100;
  q.relationship_id_origin += 100;
  for (auto& limit : q.candidate_limits) limit += 2;
  q.capacities = {};
  q.capacities.node_domain = 64;
  q.capacities.relationship_domain = 32;
  for (auto& v : q.inputs.values) v = ScalarValue::integer(v.as_integer() * 3 + 1);
}

TEST(MergeRecordMemo, AFormIsCheckedOnceAndEveryOtherFormAfresh) {
  struct Case {
    const char* name;
    Change change;
    std::vector<Delete> deletes{};
  };
  const std::vector<Case> cases = {
      {"another label", [](auto& q) { q.commands[1].labels = {0}; }},
      {"a key from another property", [](auto& q) { q.commands[0].keys[0].property = 1; }},
      {"another key name",
       [](auto& q) {
         q.property_names = {"k", "v"};
         q.property_ids = {types::PropertyId{1}, std::nullopt};
         q.commands[0].keys[0].property = 1;
       }},
      {"a MATCH for the first MERGE", [](auto& q) { q.commands[0].kind = Clause::Kind::NodeMatch; }},
      {"an undirected relationship MERGE", [](auto& q) { q.commands[2].walk = Clause::Walk::Undirected; }},
      {"an ON CREATE SET",
       [](auto& q) {
         execution::ResidentRowBoundMergePropertySet s;
         s.trigger = 0;
         s.property = 0;
         s.source = execution::ResidentRowCreateValueInput::of_literal(ScalarValue::integer(5));
         q.property_sets = {s};
       }},
      {"a column",
       [](auto& q) {
         execution::ResidentMergeOutput o;
         o.name = "x";
         q.outputs = {o};
       }},
      {"a DELETE after the clauses", {}, {Delete{{0}, true}}},
      {"rows of two values",
       [](auto& q) {
         q.input_keys = {"a", "b"};
         set_rows(q, {{{0, 1}, {1, 2}}, {{0, 2}, {1, 3}}});
       }},
      {"one value each, past what a literal holds",
       [](auto& q) {
         std::vector<std::vector<std::pair<std::uint16_t, std::int64_t>>> rows;
         for (std::int64_t i = 0; i < 4096; ++i) rows.push_back({{0, i}});
         set_rows(q, std::move(rows));
       }},
      {"one empty row", [](auto& q) { set_rows(q, {{}}); }},
      {"no rows", [](auto& q) { set_rows(q, {}); }},
      {"no candidate limits", [](auto& q) { q.candidate_limits.clear(); }},
      {"two read layers", [](auto& q) { q.read_layers = 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeRecordMemo memo;
    MergeRecordMemo::Verdict v;
    const auto base = request();
    EXPECT_EQ(memo.through_record(base, {}, &v), base);
    EXPECT_FALSE(v.remembered);
    EXPECT_EQ(v.lowers, record_lowers(base, {}));

    auto again = request([](auto& q) { restamp(q); });
    EXPECT_EQ(memo.through_record(again, {}, &v), again);
    EXPECT_TRUE(v.remembered) << "the same form with other stamps and values is checked again";

    const auto changed = request(c.change ? c.change : Change([](auto&) {}));
    EXPECT_EQ(memo.through_record(changed, c.deletes, &v), changed);
    EXPECT_FALSE(v.remembered) << "another form is served from the memo";
    EXPECT_EQ(v.lowers, record_lowers(changed, c.deletes));

    auto changed_again = changed;
    restamp(changed_again);
    ASSERT_TRUE(changed_again.seal());
    EXPECT_EQ(memo.through_record(changed_again, c.deletes, &v), changed_again);
    EXPECT_TRUE(v.remembered);
    EXPECT_EQ(v.lowers, record_lowers(changed_again, c.deletes));
  }
}

// Statements of ever new forms do not grow the memo past its capacity: once
// full it starts again, and the forms checked since are served.
TEST(MergeRecordMemo, HoldsAtMostItsCapacityOfForms) {
  MergeRecordMemo memo(2);
  // The second MERGE's labels (the fixture's is {1}).
  const auto labelled = [](std::vector<std::uint16_t> labels) {
    return request([labels](auto& q) { q.commands[1].labels = labels; });
  };
  const auto remembered = [&](const ResidentMergeRequest& q) {
    MergeRecordMemo::Verdict v;
    (void)memo.through_record(q, {}, &v);
    return v.remembered;
  };
  EXPECT_FALSE(remembered(request()));
  EXPECT_FALSE(remembered(labelled({0})));
  EXPECT_TRUE(remembered(request()));
  EXPECT_FALSE(remembered(labelled({0, 1})));  // the third form: the memo starts again
  EXPECT_FALSE(remembered(request()));
  EXPECT_TRUE(remembered(labelled({0, 1})));
}

}  // namespace
}  // namespace qv::cypher::resident::merge_record_memo_test
