#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace qv::execution::cpu_pipeline_test {
namespace {

using namespace testing;

TEST_F(Pipelines, StartSelection) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> labels;
    std::vector<ResidentI64Predicate> predicates;
    bool initial_optional;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"all visible", {}, {}, false, {0, 1, 2, 3, 4, 5}},
      {"one label", {1}, {}, false, {0, 1, 2, 3}},
      {"two labels", {2, 1}, {}, false, {2}},
      {"column filter then labels", {1}, {pred(B::start(), 1, CompareOp::Eq, 5)}, false, {0}},
      {"two predicates",
       {},
       {pred(B::start(), 1, CompareOp::Greater, 0), pred(B::start(), 1, CompareOp::Less, 7)},
       false,
       {0, 4, 5}},
      // An absent value never holds, not even for <>.
      {"not equal skips absent", {1}, {pred(B::start(), 1, CompareOp::NotEq, 5)}, false, {1, 2}},
      {"no match", {7}, {}, false, {}},
      {"optional no match", {7}, {}, true, {N}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    for (auto l : c.labels) q.labels.push_back(LabelId{l});
    q.predicates = c.predicates;
    q.initial_optional = c.initial_optional;
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.want);
    EXPECT_TRUE(r->end_rows.empty());
    EXPECT_TRUE(r->final_relationship_rows.empty());
  }
}

TEST_F(Pipelines, Hops) {
  struct Case {
    const char* name;
    std::vector<ResidentExpansion> hops;
    Rows start, end, rels;
  };
  ResidentExpansion to_label2 = hop(ResidentDirection::Outgoing);
  to_label2.end_labels = {LabelId{2}};
  ResidentExpansion loop = hop(ResidentDirection::Undirected);
  loop.end_equals_start = true;
  ResidentExpansion optional_out = hop(ResidentDirection::Outgoing, {2});
  optional_out.optional = true;
  ResidentExpansion end_pred = hop(ResidentDirection::Outgoing);
  end_pred.end_predicates = {pred(B::end(), 1, CompareOp::GreaterOrEqual, 5)};
  const std::vector<Case> cases = {
      {"outgoing",
       {hop(ResidentDirection::Outgoing)},
       {0, 0, 1, 1, 2, 3, 4},
       {1, 2, 2, 3, 0, 3, 0},
       {0, 1, 2, 6, 3, 4, 5}},
      {"incoming",
       {hop(ResidentDirection::Incoming)},
       {0, 0, 1, 2, 2, 3, 3},
       {2, 4, 0, 0, 1, 1, 3},
       {3, 5, 0, 1, 2, 6, 4}},
      // Both directions merged by (neighbour, relationship), as the host
      // lists them; a self-loop once.
      {"undirected",
       {hop(ResidentDirection::Undirected)},
       {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4},
       {1, 2, 2, 4, 0, 2, 3, 0, 0, 1, 1, 3, 0},
       {0, 1, 3, 5, 0, 2, 6, 1, 3, 2, 6, 4, 5}},
      {"typed", {hop(ResidentDirection::Outgoing, {2})}, {1, 4}, {2, 0}, {2, 5}},
      {"end labels", {to_label2}, {0, 1}, {2, 2}, {1, 2}},
      {"self loop", {loop}, {3}, {3}, {4}},
      {"end predicate", {end_pred}, {0, 1, 2, 4}, {2, 2, 0, 0}, {1, 2, 3, 5}},
      // Null extension keeps sources without a neighbour once.
      {"optional", {optional_out}, {0, 1, 2, 3, 4, 5}, {N, 2, N, N, 0, N}, {N, 2, N, N, 5, N}},
      // A relationship is never used twice in one path row.
      {"two hops no reuse",
       {hop(ResidentDirection::Outgoing, {2}), hop(ResidentDirection::Undirected, {2})},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.expansion = c.hops[0];
    q.continuations.assign(c.hops.begin() + 1, c.hops.end());
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.start);
    EXPECT_EQ(r->end_rows, c.end);
    EXPECT_EQ(r->final_relationship_rows, c.rels);
  }
}

// The host lists a start's paths by their nodes, then their relationships:
// rows that reach one node by different relationships (0→2 and 2→0 here)
// take the next hop by neighbour before relationship.
TEST_F(Pipelines, PathsInTheHostsOrder) {
  struct Case {
    const char* name;
    std::vector<ResidentExpansion> hops;
    Rows start, middle, end, first_rels, last_rels;
  };
  const std::vector<Case> cases = {
      {"undirected twice",
       {hop(ResidentDirection::Undirected), hop(ResidentDirection::Undirected)},
       {0, 0, 0, 0, 0, 0, 4, 4, 4},
       {1, 1, 2, 2, 2, 2, 0, 0, 0},
       {2, 3, 0, 0, 1, 1, 1, 2, 2},
       {0, 0, 1, 3, 1, 3, 5, 5, 5},
       {2, 6, 3, 1, 2, 2, 0, 1, 3}},
      {"undirected then incoming",
       {hop(ResidentDirection::Undirected), hop(ResidentDirection::Incoming)},
       {0, 0, 0, 4},
       {2, 2, 2, 0},
       {0, 1, 1, 2},
       {3, 1, 3, 5},
       {1, 2, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.predicates = {pred(B::start(), 1, CompareOp::Eq, 5)};
    q.expansion = c.hops[0];
    q.continuations.assign(c.hops.begin() + 1, c.hops.end());
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.start);
    ASSERT_EQ(r->intermediate_rows.size(), 1u);
    EXPECT_EQ(r->intermediate_rows[0], c.middle);
    EXPECT_EQ(r->end_rows, c.end);
    ASSERT_EQ(r->relationship_rows.size(), 1u);
    EXPECT_EQ(r->relationship_rows[0], c.first_rels);
    EXPECT_EQ(r->final_relationship_rows, c.last_rels);
  }
}

TEST_F(Pipelines, CancelledBeforeWork) {
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto r = backend.execute_node_pipeline(request(), cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(r.error().message(), "GPU operation cancelled");
}

}  // namespace
}  // namespace qv::execution::cpu_pipeline_test
