#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "execution/cpu/cpu_top_k.h"
#include "execution/result/value.h"
#include "pipeline_fixture.h"

namespace qv::execution::cpu_pipeline_stages_test {
namespace {

using namespace testing;
using I = ResidentPropertyFilterInstruction;
using Op = ResidentStringPredicateOperation;

Op compare(CompareOp op) { return Op{Op::Kind::Compare, op}; }
Op op_of(Op::Kind k) { return Op{k, CompareOp::Eq}; }
I cmp(std::uint64_t property, Op op, std::optional<std::string> operand) {
  return I{I::CompareString{B::start(), PropertyId{property}, op, std::move(operand)}};
}
I is_null(std::optional<std::uint64_t> property, bool negated = false) {
  std::optional<PropertyId> p;
  if (property) p = PropertyId{*property};
  return I{I::IsNull{B::start(), p, negated}};
}
ResidentPropertyFilterProgram program(std::vector<I> instructions) {
  ResidentPropertyFilterProgram p;
  p.instructions = std::move(instructions);
  p.output = static_cast<std::uint16_t>(p.instructions.size() - 1);
  return p;
}

TEST_F(Pipelines, Ordering) {
  const auto key = [](std::uint64_t property, bool descending, bool nulls_first) {
    return ResidentNodeOrder{B::start(), PropertyId{property}, descending, nulls_first};
  };
  struct Case {
    const char* name;
    std::vector<ResidentNodeOrder> orders;
    std::uint64_t offset, limit;
    Rows want;
  };
  const std::uint64_t all = kResidentNoLimit;
  const std::vector<Case> cases = {
      {"integer ascending, nulls last", {key(1, false, false)}, 0, all, {1, 5, 0, 4, 2, 3}},
      {"integer descending, nulls first", {key(1, true, true)}, 0, all, {3, 2, 0, 4, 5, 1}},
      {"integer ascending, nulls first", {key(1, false, true)}, 0, all, {3, 1, 5, 0, 4, 2}},
      // Byte order: upper case first.
      {"strings", {key(2, false, false)}, 0, all, {1, 2, 0, 3, 4, 5}},
      {"floats", {key(3, false, false)}, 0, all, {2, 0, 1, 3, 4, 5}},
      {"two keys", {key(1, false, false), key(2, true, true)}, 0, all, {1, 5, 4, 0, 2, 3}},
      {"top k", {key(1, false, false)}, 1, 3, {5, 0, 4}},
      {"top k past the end", {key(1, false, false)}, 4, 10, {2, 3}},
      {"page without order", {}, 2, 2, {2, 3}},
      {"offset beyond rows", {}, 10, all, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.orders = c.orders;
    q.offset = c.offset;
    q.limit = c.limit;
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.want);
  }
  // The budget counts the rows actually taken.
  auto q = request();
  q.max_output_rows = 3;
  EXPECT_EQ(run(q).error().message(), "query row budget exceeded");
  q.limit = 3;
  EXPECT_TRUE(run(q).has_value());
}

TEST_F(Pipelines, Projections) {
  auto q = request();
  q.integer_projections = {{B::start(), PropertyId{1}}};
  q.property_null_projections = {{B::start(), PropertyId{1}, false},
                                 {B::start(), PropertyId{1}, true},
                                 {B::start(), std::nullopt, false},
                                 {B::start(), std::nullopt, true}};
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->integer_projections[0].values, (std::vector<std::int64_t>{5, -2, 7, 0, 5, 1}));
  EXPECT_EQ(r->integer_projections[0].valid, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(r->property_null_projections[0].values, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(r->property_null_projections[1].values, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(r->property_null_projections[2].values, (std::vector<std::uint8_t>(6, 1)));
  EXPECT_EQ(r->property_null_projections[3].values, (std::vector<std::uint8_t>(6, 0)));

  // Null rows of an optional hop project as absent.
  q = request();
  ResidentExpansion optional;
  optional.relationship_types = {types::RelationshipTypeId{2}};
  optional.optional = true;
  q.expansion = optional;
  q.integer_projections = {{B::end(), PropertyId{1}}};
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->integer_projections[0].valid, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(r->integer_projections[0].values, (std::vector<std::int64_t>{0, 7, 0, 0, 5, 0}));

  q = request();
  q.integer_projections = {{B::start(), PropertyId{2}}};
  auto bad = run(q);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(bad.error().message(), "resident property is not an integer column");
}

TEST_F(Pipelines, PropertyFilters) {
  struct Case {
    const char* name;
    ResidentPropertyFilterProgram filter;
    Rows want;
  };
  auto three_valued = program(
      {cmp(2, compare(CompareOp::Eq), "zzz"), cmp(1, compare(CompareOp::Eq), "x"), I{I::And{0, 1}}, I{I::Not{2}}});
  auto either = program({cmp(2, op_of(Op::Kind::StartsWith), "c"), is_null(4, true), I{I::Or{0, 1}}});
  auto first_only = program({cmp(2, op_of(Op::Kind::StartsWith), "c"), is_null(4, true), I{I::Or{0, 1}}});
  first_only.output = 0;
  const std::vector<Case> cases = {
      {"equal", program({cmp(2, compare(CompareOp::Eq), "bob")}), {0}},
      {"less, byte order", program({cmp(2, compare(CompareOp::Less), "b")}), {1, 2}},
      {"not equal", program({cmp(2, compare(CompareOp::NotEq), "bob")}), {1, 2, 3}},
      {"starts with", program({cmp(2, op_of(Op::Kind::StartsWith), "b")}), {0}},
      {"starts with longer operand", program({cmp(2, op_of(Op::Kind::StartsWith), "bobby")}), {}},
      {"ends with", program({cmp(2, op_of(Op::Kind::EndsWith), "ob")}), {0, 1}},
      {"contains", program({cmp(2, op_of(Op::Kind::Contains), "li")}), {2}},
      {"contains empty", program({cmp(2, op_of(Op::Kind::Contains), "")}), {0, 1, 2, 3}},
      {"no operand is null", program({cmp(2, op_of(Op::Kind::Contains), std::nullopt), I{I::Not{0}}}), {}},
      {"integer value is null", program({cmp(1, compare(CompareOp::Eq), "5"), I{I::Not{0}}}), {}},
      {"is null", program({is_null(2)}), {4, 5}},
      {"is not null", program({is_null(2, true)}), {0, 1, 2, 3}},
      {"unknown key is null", program({is_null(std::nullopt)}), {0, 1, 2, 3, 4, 5}},
      {"or", either, {3, 5}},
      {"output register", first_only, {3}},
      // FALSE AND NULL is FALSE, so its negation keeps the string rows;
      // NULL AND NULL stays NULL.
      {"three-valued", three_valued, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.property_filters = {c.filter};
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.want);
  }
  // Every program must pass.
  auto q = request();
  q.property_filters = {program({is_null(2, true)}), program({cmp(2, op_of(Op::Kind::EndsWith), "ob")})};
  EXPECT_EQ(run(q)->start_rows, (Rows{0, 1}));
  // IS NULL on a null-extended row holds.
  q = request();
  ResidentExpansion optional;
  optional.relationship_types = {types::RelationshipTypeId{2}};
  optional.optional = true;
  q.expansion = optional;
  q.property_filters = {program({I{I::IsNull{B::end(), PropertyId{1}, false}}})};
  EXPECT_EQ(run(q)->start_rows, (Rows{0, 2, 3, 5}));
}

TEST_F(Pipelines, FilterProgramChecks) {
  EXPECT_EQ(ResidentPropertyFilterProgram{}.validate().error().message(),
            "resident property filter has no bounded output register");
  auto self = program({I{I::Not{0}}});
  EXPECT_EQ(self.validate().error().code(), ErrorCode::QueryType);
  EXPECT_EQ(self.validate().error().message(), "resident property filter reads a register before it is defined");
  auto past = program({is_null(1)});
  past.output = 1;
  EXPECT_EQ(past.validate().error().code(), ErrorCode::GpuAdmissionFailure);
  auto q = request();
  q.property_filters = {self};
  EXPECT_EQ(run(q).error().message(), "resident property filter reads a register before it is defined");
}

TEST_F(Pipelines, ValueMatrix) {
  using V = ResidentValueMatrixValue;
  struct Case {
    const char* name;
    std::vector<V> values;
    CompareOp op;
    bool exclude;
    Rows left, right;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"less", {V::of_integer(1), V::of_integer(2), V::of_integer(3)}, CompareOp::Less, false, {0, 0, 1}, {1, 2, 2}},
      {"less or equal", {V::of_integer(1), V::of_integer(2)}, CompareOp::LessOrEqual, false, {0, 0, 1}, {0, 1, 1}},
      {"less or equal, distinct", {V::of_integer(1), V::of_integer(2)}, CompareOp::LessOrEqual, true, {0}, {1}},
      {"mixed kinds",
       {V::of_integer(1), V::null(), V::of_string("a"), V::of_float(2.0), V::of_float(nan)},
       CompareOp::Less,
       false,
       {0},
       {3}},
      {"integer against float exactly",
       {V::of_integer(9007199254740993), V::of_float(9007199254740992.0)},
       CompareOp::Greater,
       false,
       {0},
       {1}},
      {"list prefix is less",
       {V::of_list({V::of_integer(1)}), V::of_list({V::of_integer(1), V::of_integer(2)})},
       CompareOp::Less,
       false,
       {0},
       {1}},
      {"list with null is incomparable",
       {V::of_list({V::null()}), V::of_list({V::of_integer(1)})},
       CompareOp::Less,
       false,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.labels = {LabelId{1}, LabelId{2}};  // row 2 only
    q.value_matrix = ResidentValueMatrixProgram{c.values, c.op, c.exclude};
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->value_matrix_left, c.left);
    EXPECT_EQ(r->value_matrix_right, c.right);
    EXPECT_EQ(r->start_rows, Rows(c.left.size(), 2));
  }
  // The index columns follow the rows through ordering and paging.
  auto q = request();
  q.labels = {LabelId{1}};
  q.orders = {ResidentNodeOrder{B::start(), PropertyId{1}, true, true}};
  q.limit = 4;
  q.value_matrix = ResidentValueMatrixProgram{{V::of_integer(1), V::of_integer(2)}, CompareOp::Less, false};
  auto r = run(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start_rows, (Rows{3, 2, 0, 1}));
  EXPECT_EQ(r->value_matrix_left, (Rows{0, 0, 0, 0}));

  EXPECT_EQ(ResidentValueMatrixProgram({{V::of_integer(1)}, CompareOp::NotEq, false}).validate().error().message(),
            "resident value matrix currently admits ordered comparisons only");
  EXPECT_EQ(ResidentValueMatrixProgram({{}, CompareOp::Less, false}).validate().error().message(),
            "resident value matrix requires 1..=65535 root values");
  std::vector<V> many(129, V::of_integer(0));
  EXPECT_EQ(ResidentValueMatrixProgram({many, CompareOp::Less, false}).validate().error().message(),
            "resident value matrix exceeds the bounded scalar cell arena");
  many.pop_back();
  EXPECT_TRUE(ResidentValueMatrixProgram({many, CompareOp::Less, false}).validate().has_value());
  std::vector<V> nested(127, V::of_integer(0));
  EXPECT_TRUE(ResidentValueMatrixProgram({{V::of_list(nested)}, CompareOp::Less, false}).validate().has_value());
  nested.push_back(V::of_integer(0));
  EXPECT_FALSE(ResidentValueMatrixProgram({{V::of_list(nested)}, CompareOp::Less, false}).validate().has_value());
  EXPECT_FALSE(V::of_float(0.0) == V::of_float(-0.0));
}

TEST_F(Pipelines, CorrelatedJoin) {
  // MATCH (a)-->(b) OPTIONAL MATCH (b)-[:t1]->(a)
  auto q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  ResidentCorrelatedOptionalExpansion join;
  join.source = B::end();
  join.target = B::start();
  join.expansion = hop(ResidentDirection::Outgoing, {1});
  q.correlated_optional = join;
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0, 0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(r->end_rows, (Rows{1, 2, 2, 3, 0, 3, 0}));
  ASSERT_EQ(r->relationship_rows.size(), 1u);
  EXPECT_EQ(r->relationship_rows[0], (Rows{0, 1, 2, 6, 3, 4, 5}));
  EXPECT_EQ(r->final_relationship_rows, (Rows{N, 3, N, N, 1, 4, N}));

  q.relationship_null_filter = false;
  r = run(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start_rows, (Rows{0, 2, 3}));
  q.relationship_null_filter = true;
  EXPECT_EQ(run(q)->start_rows, (Rows{0, 1, 1, 4}));
}

TEST_F(Pipelines, Errors) {
  struct Case {
    const char* name;
    ResidentNodePipelineRequest q;
    ErrorCode code;
    std::string message;
  };
  auto optional_first = request();
  ResidentExpansion optional = hop(ResidentDirection::Outgoing);
  optional.optional = true;
  optional_first.expansion = optional;
  optional_first.continuations = {hop(ResidentDirection::Outgoing)};
  auto end_without_hop = request();
  end_without_hop.predicates = {pred(B::end(), 1, CompareOp::Eq, 1)};
  auto null_filter = request();
  null_filter.relationship_null_filter = true;
  auto missing = request();
  missing.project = project(9);
  auto visible_string = request();
  visible_string.labels = {LabelId{1}};
  visible_string.predicates = {pred(B::start(), 1, CompareOp::Greater, 0), pred(B::start(), 2, CompareOp::Greater, 0)};
  auto correlated_optional = request();
  correlated_optional.expansion = hop(ResidentDirection::Outgoing);
  ResidentCorrelatedOptionalExpansion join{B::start(), B::end(), optional};
  correlated_optional.correlated_optional = join;
  auto mutation = request();
  mutation.mutation = node_mutation::ResidentMutationProgram{};
  const std::vector<Case> cases = {
      {"optional hop not last", optional_first, ErrorCode::GpuAdmissionFailure,
       "only the final resident path expansion may be OPTIONAL"},
      {"absent binding", end_without_hop, ErrorCode::QueryType,
       "resident node binding is absent from the path row stream"},
      {"null filter without relationship", null_filter, ErrorCode::QueryType,
       "resident relationship null filter has no relationship binding"},
      {"missing project", missing, ErrorCode::GpuAdmissionFailure,
       "project 00000000-0000-0000-0000-000000000009 has no complete resident image"},
      {"string start predicate on a visible node", visible_string, ErrorCode::QueryType,
       "resident property is not an integer column"},
      {"optional correlated join", correlated_optional, ErrorCode::GpuAdmissionFailure,
       "correlated resident expansion must defer optional null extension to its join stage"},
      {"malformed mutation program", mutation, ErrorCode::QueryType,
       "resident mutation program requires a non-zero execution ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend.execute_node_pipeline(c.q, cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A node the pattern cannot see is dropped instead of failing.
  auto invisible = visible_string;
  invisible.labels = {LabelId{9}};
  auto r = run(invisible);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->start_rows.empty());
}

TEST_F(Pipelines, ScratchIsAdmittedFirst) {
  // Hold every byte the governor could admit: the pipeline must fail before
  // it reads anything.
  auto held = backend.reserve_query_scratch(backend.available_query_scratch_bytes());
  ASSERT_TRUE(held.has_value());
  auto r = backend.execute_node_pipeline(request(), cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "insufficient admitted query scratch beside graph and model allocations");
}

TEST(PipelineTopK, OnePassPageEqualsTheStagedOne) {
  // 240 nodes: label 1 on all but every seventh, label 2 on every third
  // (with live and layer varied); property 1 an integer in 0..9 with
  // nulls, 2 a float with nulls, NaN, -0.0 and 0.0, 3 a Boolean with nulls,
  // 4 an integer on every node, 5 a text with nulls (long texts sharing
  // their first eight bytes, short ones, the empty text, bytes above 0x7f).
  // A page the one-pass top-k chooses must be the staged path's: the same
  // request with a filter program that keeps every row runs staged.
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < 240; ++i) {
    NodeSpec n{1000 + i, {}, {}};
    if (i % 7 != 0) n.labels.push_back(1);
    if (i % 3 == 0) n.labels.push_back(2);
    if (i % 11 == 0) n.live = 0;
    if (i % 13 == 0) n.layer = types::Layer::KNOWLEDGE;
    if (i % 5 != 0) n.properties.push_back(prop(1, i64((i * 7) % 10)));
    if (i % 4 != 0) {
      const double f = i % 9 == 0 ? std::nan("") : i % 10 == 1 ? -0.0 : i % 10 == 2 ? 0.0 : (i % 17) - 8.5;
      n.properties.push_back(prop(2, ScalarValue::float_(f)));
    }
    if (i % 6 != 0) n.properties.push_back(prop(3, ScalarValue::boolean(i % 4 == 1)));
    n.properties.push_back(prop(4, i64(static_cast<std::int64_t>(i % 50))));
    if (i % 8 != 0) {
      const std::string tail = std::to_string((i * 7) % 13);
      const std::string text = i % 29 == 1   ? std::string()
                               : i % 31 == 2 ? "\xc3\xa9t\xc3\xa9" + tail
                               : i % 2 == 0  ? "shared-prefix-" + tail
                                             : "s" + tail;
      n.properties.push_back(prop(5, str(text)));
    }
    nodes.push_back(std::move(n));
  }
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, {}), project(3), {1, 1})).has_value());
  types::CancellationToken cancel;
  const auto key = [](std::uint64_t property, bool descending, bool nulls_first) {
    return ResidentNodeOrder{B::start(), PropertyId{property}, descending, nulls_first};
  };
  struct Case {
    const char* name;
    std::vector<types::LabelId> labels;
    std::uint8_t layers;
    std::vector<ResidentNodeOrder> orders;
    std::vector<ResidentI64Predicate> predicates;
    std::uint64_t offset, limit;
  };
  const std::uint8_t all = types::LayerMask::kAll;
  const std::vector<Case> cases = {
      {"integer, nulls last", {LabelId{1}}, all, {key(1, false, false)}, {}, 0, 10},
      {"integer descending, nulls first", {LabelId{1}}, all, {key(1, true, true)}, {}, 0, 12},
      {"ties broken by a second key", {LabelId{1}}, all, {key(1, false, false), key(4, true, false)}, {}, 3, 9},
      {"float with NaN and signed zeros", {LabelId{1}}, all, {key(2, false, true), key(4, false, false)}, {}, 0, 20},
      {"float descending", {LabelId{1}}, all, {key(2, true, false)}, {}, 5, 10},
      {"Boolean then integer", {LabelId{1}}, all, {key(3, true, false), key(1, false, true)}, {}, 0, 15},
      {"two labels, one layer", {LabelId{1}, LabelId{2}}, 1, {key(4, false, false)}, {}, 0, 5},
      {"predicates",
       {LabelId{1}},
       all,
       {key(4, true, false)},
       {Pipelines::pred(B::start(), 1, CompareOp::GreaterOrEqual, 3),
        Pipelines::pred(B::start(), 4, CompareOp::Less, 40)},
       1,
       8},
      {"offset past the rows", {LabelId{1}, LabelId{2}}, 1, {key(4, false, false)}, {}, 20, 5},
      {"limit zero", {LabelId{1}}, all, {key(1, false, false)}, {}, 0, 0},
      {"text, shared prefixes", {LabelId{1}}, all, {key(5, false, false), key(4, false, false)}, {}, 0, 20},
      {"text descending, nulls first", {LabelId{1}}, all, {key(5, true, true)}, {}, 2, 12},
      {"text as a second key", {LabelId{1}}, all, {key(3, false, false), key(5, true, false)}, {}, 0, 15},
      {"text with predicates",
       {LabelId{2}},
       all,
       {key(5, true, false), key(1, false, true)},
       {Pipelines::pred(B::start(), 4, CompareOp::Greater, 10)},
       0,
       6},
      {"a property no node holds", {LabelId{1}}, all, {key(99, false, false), key(4, true, false)}, {}, 0, 10},
  };
  const ResidentReference resident =
      ResidentReference::from_image(image_of(make_snapshot(nodes, {}), project(3), {1, 1}));
  ResidentPropertyFilterProgram keep_all;
  keep_all.instructions = {I{I::IsNull{B::start(), PropertyId{99}, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q;
    q.project = project(3);
    q.labels = c.labels;
    q.layers = types::LayerMask{c.layers};
    q.orders = c.orders;
    q.predicates = c.predicates;
    q.offset = c.offset;
    q.limit = c.limit;
    q.max_output_rows = 1000;
    q.integer_projections = {{B::start(), PropertyId{4}}};
    auto staged_request = q;
    staged_request.property_filters = {keep_all};
    auto one_pass = backend.execute_node_pipeline(q, cancel);
    auto staged = backend.execute_node_pipeline(staged_request, cancel);
    ASSERT_TRUE(one_pass.has_value()) << one_pass.error().message();
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    EXPECT_EQ(one_pass->start_rows, staged->start_rows);
    EXPECT_EQ(one_pass->integer_projections, staged->integer_projections);
    // The page came from the one pass, not from a fall-back to the staged path.
    auto direct = cpu_label_top_k(resident, q, cancel);
    ASSERT_TRUE(direct.has_value()) << direct.error().message();
    ASSERT_TRUE(direct->has_value());
    EXPECT_EQ((*direct)->rows, staged->start_rows);
  }
  // The row budget counts the page, as on the staged path.
  ResidentNodePipelineRequest q;
  q.project = project(3);
  q.labels = {LabelId{1}};
  q.layers = types::LayerMask{all};
  q.orders = {key(4, false, false)};
  q.limit = 10;
  q.max_output_rows = 9;
  auto over = backend.execute_node_pipeline(q, cancel);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "query row budget exceeded");
}

TEST(PipelineTopK, EdgeValuesOrderAsStaged) {
  // 160 nodes whose values sit where codes meet: integers at both ends of
  // their range (the codes nulls take), NaN of either sign, both zeros and
  // both infinities, false (code 0) beside nulls, and texts that share a
  // seven-byte code (the empty text, "a" and "a\0", seven and eight bytes
  // alike up to the seventh, the greatest code points). Property 6 holds a distinct text
  // on every node, so that the dictionary outgrows the rows; property 7 is
  // an integer on some nodes and a text on others. Many rows tie on every
  // key, which leaves them to the row order.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::int64_t> integers = {lo, hi, 0, -1, lo + 1, hi - 1, 1};
  const std::vector<double> floats = {std::nan(""), -std::nan(""), -0.0, 0.0, inf, -inf, 1.5, -1.5, 5e-324};
  const std::vector<std::string> texts = {
      "",         "a",        std::string("a\0", 2), "abcdefg",
      "abcdefgh", "abcdefgX", "abcdefg\xc3\xbf",     "\xf4\x8f\xbf\xbf\xf4\x8f\xbf\xbf\xf4\x8f\xbf\xbf",
      "b"};
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < 160; ++i) {
    NodeSpec n{5000 + i, {1}, {}};
    if (i % 9 == 4) n.labels = {2};
    if (i % 6 != 5) n.properties.push_back(prop(1, i64(integers[(i * 5) % integers.size()])));
    if (i % 7 != 3) n.properties.push_back(prop(2, ScalarValue::float_(floats[(i * 4) % floats.size()])));
    if (i % 5 != 2) n.properties.push_back(prop(3, ScalarValue::boolean(i % 3 == 0)));
    if (i % 8 != 6) n.properties.push_back(prop(4, str(texts[(i * 7) % texts.size()])));
    n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(i % 4))));
    n.properties.push_back(prop(6, str("distinct-" + std::to_string(i * 37 % 160))));
    n.properties.push_back(prop(8, str("other-" + std::to_string(i))));
    if (i % 2 == 0) n.properties.push_back(prop(7, i64(static_cast<std::int64_t>(i % 10))));
    else n.properties.push_back(prop(7, str("t" + std::to_string(i % 10))));
    nodes.push_back(std::move(n));
  }
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, {}), project(3), {1, 1})).has_value());
  const ResidentReference resident =
      ResidentReference::from_image(image_of(make_snapshot(nodes, {}), project(3), {1, 1}));
  types::CancellationToken cancel;
  const auto key = [](std::uint64_t property, bool descending, bool nulls_first) {
    return ResidentNodeOrder{B::start(), PropertyId{property}, descending, nulls_first};
  };
  struct Case {
    std::string name;
    std::vector<ResidentNodeOrder> orders;
    std::uint64_t offset, limit;
    bool one_pass;  // whether the one pass answers (else it declines)
  };
  std::vector<Case> cases;
  // Every kind as the first key in both directions with nulls at either
  // end, alone (ties by row) and before a key that breaks some ties.
  for (std::uint64_t p : {1, 2, 3, 4, 6}) {
    for (bool descending : {false, true}) {
      for (bool nulls_first : {false, true}) {
        const std::string name = "property " + std::to_string(p) + (descending ? " desc" : " asc") +
                                 (nulls_first ? ", nulls first" : ", nulls last");
        cases.push_back({name, {key(p, descending, nulls_first)}, 0, 19, true});
        cases.push_back(
            {name + ", then 5", {key(p, descending, nulls_first), key(5, !descending, false)}, 3, 16, true});
        cases.push_back(
            {name + " as a second key", {key(5, descending, false), key(p, descending, nulls_first)}, 0, 20, true});
      }
    }
  }
  cases.push_back(
      {"five keys, past those a row carries",
       {key(3, false, true), key(5, true, false), key(1, false, false), key(4, true, true), key(2, false, false)},
       0,
       20,
       true});
  cases.push_back({"a page of one", {key(4, true, false), key(2, false, true)}, 0, 1, true});
  cases.push_back({"texts past seven bytes as the last key", {key(5, false, false), key(8, true, false)}, 1, 18, true});
  cases.push_back({"mixed kinds", {key(7, false, false), key(5, false, false)}, 0, 10, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q;
    q.project = project(3);
    q.labels = {LabelId{1}};
    q.layers = types::LayerMask{types::LayerMask::kAll};
    q.orders = c.orders;
    q.offset = c.offset;
    q.limit = c.limit;
    q.max_output_rows = 1000;
    q.integer_projections = {{B::start(), PropertyId{5}}};
    auto staged_request = q;
    ResidentPropertyFilterProgram keep_all;
    keep_all.instructions = {I{I::IsNull{B::start(), PropertyId{99}, false}}};
    staged_request.property_filters = {keep_all};
    auto answered = backend.execute_node_pipeline(q, cancel);
    auto staged = backend.execute_node_pipeline(staged_request, cancel);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    EXPECT_EQ(answered->start_rows, staged->start_rows);
    auto direct = cpu_label_top_k(resident, q, cancel);
    ASSERT_TRUE(direct.has_value()) << direct.error().message();
    ASSERT_EQ(direct->has_value(), c.one_pass);
    if (c.one_pass) {
      EXPECT_EQ((*direct)->rows, staged->start_rows);
    }
  }
}

TEST_F(Pipelines, MultiHopScratchIsCountedFromTheStartRows) {
  // Two hops over 7 relationships: the request's own bound is 7 * 7 rows,
  // (6 + 49) * 96 + 49 * 20 = 6260 bytes, while the walks from the start
  // rows are few. Leave 2000 bytes: enough for those walks only.
  const std::uint64_t available = backend.available_query_scratch_bytes();
  ASSERT_GT(available, 2000u);
  auto held = backend.reserve_query_scratch(available - 2000);
  ASSERT_TRUE(held.has_value());
  struct Case {
    const char* name;
    std::vector<ResidentI64Predicate> predicates;
    Rows starts, ends;
  };
  const std::vector<Case> cases = {
      // 2 -> 0 -> {1, 2}: two walks.
      {"one start", {pred(B::start(), 1, CompareOp::Eq, 7)}, {2, 2}, {1, 2}},
      // Ten walks of two hops from all six nodes; relationship uniqueness
      // drops the one round the self-loop twice.
      {"every start", {}, {0, 0, 0, 1, 1, 2, 2, 4, 4}, {2, 3, 0, 0, 3, 1, 2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.predicates = c.predicates;
    q.expansion = hop(ResidentDirection::Outgoing);
    q.continuations = {hop(ResidentDirection::Outgoing)};
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.starts);
    EXPECT_EQ(r->end_rows, c.ends);
  }
  // A first hop into nodes with few onward relationships yields more rows
  // than the second: 0 -> {1, 2, 3}, then only 1 -> 4.
  {
    CpuBackend star{DeviceMemoryGovernor(kBig, 0)};
    auto g = make_snapshot({{20, {1}, {}}, {21, {1}, {}}, {22, {1}, {}}, {23, {1}, {}}, {24, {1}, {}}},
                           {{200, 0, 1, 1}, {201, 0, 2, 1}, {202, 0, 3, 1}, {203, 1, 4, 1}});
    ASSERT_TRUE(star.admit_project(image_of(g, project(2), {1, 1})).has_value());
    auto q = request();
    q.project = project(2);
    q.expansion = hop(ResidentDirection::Outgoing);
    q.continuations = {hop(ResidentDirection::Outgoing)};
    auto r = star.execute_node_pipeline(q, cancel);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, Rows{0});
    EXPECT_EQ(r->end_rows, Rows{4});
  }
  // Three hops from every node need more than is left.
  auto q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  q.continuations = {hop(ResidentDirection::Outgoing), hop(ResidentDirection::Undirected)};
  auto r = run(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "insufficient admitted query scratch beside graph and model allocations");
}

// SET n.a = 1 on `target` of every selected row, acknowledging the
// pipeline's filter stages.
node_mutation::ResidentMutationProgram set_a(const ResidentNodePipelineRequest& q, ResidentEntityBinding target) {
  node_mutation::ResidentMutationProgram p;
  p.execution = {3, 4};
  p.property_names = {"a"};
  p.property_tokens = {PropertyId(1)};
  p.values = {node_mutation::ResidentMutationValueInstruction::of_constant(ScalarValue::integer(1))};
  node_mutation::ResidentMutationCommand c;
  c.value_count = 1;
  c.operation.target = target;
  p.commands = {c};
  p.filter_obligations.resize(q.mutation_filter_stages()->size());
  p.max_intents = 100;
  node_mutation::number_mutation_obligations(p);
  return p;
}

TEST_F(Pipelines, CarriedMutationRunsOverTheSelectedRows) {
  const auto start = ResidentEntityBinding::of_node(B::start());
  auto q = request();
  q.labels = {LabelId{1}};
  q.predicates = {pred(B::start(), 1, CompareOp::Greater, 0)};
  q.mutation = set_a(q, start);
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(validate_node_pipeline_result(q, *r).has_value());
  EXPECT_EQ(r->start_rows, (Rows{0, 2}));
  ASSERT_TRUE(r->mutation.has_value());
  ASSERT_EQ(r->mutation->intents.size(), 2u);
  EXPECT_EQ(r->mutation->intents[0].row, 0u);
  EXPECT_EQ(r->mutation->intents[1].row, 1u);
  EXPECT_TRUE(r->mutation->intents[0].effect);  // 5 becomes 1
  // A result without the program's answer is refused.
  auto dropped = *r;
  dropped.mutation.reset();
  EXPECT_EQ(validate_node_pipeline_result(q, dropped).error().code(), ErrorCode::CorruptStorage);

  struct Case {
    const char* name;
    std::function<void(ResidentNodePipelineRequest&)> edit;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a filter stage left unacknowledged",
       [&](auto& m) { m.predicates.push_back(pred(B::start(), 1, CompareOp::Less, 9)); }, ErrorCode::QueryType,
       "resident mutation filter obligations do not cover every native filter stage"},
      {"an unsealed continuation",
       [&](auto& m) {
         node_mutation::ResidentMutationContinuation c;
         node_mutation::ResidentMutationProjectionSource s;
         s.binding = start;
         node_mutation::ResidentMutationPostStage project;
         project.columns = {s};
         c.stages = {project};
         c.outputs = {node_mutation::ResidentMutationOutput{"n", s}};
         c.maximum_output_rows = 10;
         c.maximum_output_cells = 10;
         m.mutation->continuation = c;
         node_mutation::number_mutation_obligations(*m.mutation);
       },
       ErrorCode::GpuAdmissionFailure,
       "resident mutation continuation fingerprint does not match its immutable request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = q;
    c.edit(m);
    auto out = run(m);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_EQ(out.error().code(), c.code);
  }
  // A write of each hop's end node: one intent a row, on that row's end
  // node, each reached node written once however many rows reach it.
  {
    auto m = q;
    m.expansion = hop(ResidentDirection::Outgoing);
    m.mutation = set_a(m, ResidentEntityBinding::of_node(B::end()));
    auto out = run(m);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_TRUE(out->mutation.has_value());
    ASSERT_FALSE(out->end_rows.empty());
    const auto image = backend.resident(m.project);
    ASSERT_TRUE(image);
    const auto& intents = out->mutation->intents;
    ASSERT_EQ(intents.size(), out->end_rows.size());
    std::set<std::uint32_t> written;
    for (std::size_t i = 0; i < intents.size(); ++i) {
      EXPECT_EQ(intents[i].row, i);
      EXPECT_FALSE(intents[i].relationship);
      const auto id = image->mutation_target_id(0, out->end_rows[i]);
      ASSERT_TRUE(id.has_value() && id->has_value());
      EXPECT_EQ(intents[i].target, (*id)->second);
      const auto a = image->mutation_property_value(0, out->end_rows[i], PropertyId(1));
      ASSERT_TRUE(a.has_value());
      const bool first = written.insert(out->end_rows[i]).second;
      EXPECT_EQ(intents[i].effect, first && !(*a == ScalarValue::integer(1)));
    }
  }
  // The families that read a pipeline's rows for themselves do not run its
  // writes.
  ResidentNodeGroupPipelineRequest g;
  g.pipeline = q;
  g.max_output_rows = 10;
  auto grouped = backend.execute_node_group_pipeline(g, cancel);
  ASSERT_FALSE(grouped.has_value());
  EXPECT_EQ(grouped.error().message(), "resident mutation programs are not native on this backend");
}

// `SET n.a = [1, 2] RETURN n.a` over the selected rows: the value program's
// one value answers every row, checked before it is handed on.
TEST_F(Pipelines, CarriedValueProgramAnswersEveryRow) {
  namespace nm = node_mutation;
  using QV = ResidentQuantifierValue;
  const auto start = ResidentEntityBinding::of_node(B::start());
  const auto image = backend.resident(p);
  ASSERT_TRUE(image);
  const auto document = [](QV value) {
    ResidentQuantifierStage stage;
    stage.kind = ResidentQuantifierStage::Kind::Project;
    stage.bindings.push_back({0, ResidentQuantifierExpression::of_literal(std::move(value))});
    ResidentQuantifierProgram program;
    program.slot_count = 1;
    program.stages = {stage};
    program.outputs = {{"v", 0}};
    return program;
  };
  const QV list = QV::of_list({QV::of_integer(1), QV::of_integer(2)});
  const auto build = [&](const ResidentQuantifierProgram& program) {
    ResidentQuantifierGeneration generation;
    generation.project = p;
    generation.bookmark = image->bookmark;
    generation.graph_revision = image->graph_revision;
    generation.layout_version = image->layout_version;
    return *ResidentQuantifierProgramRequest::build_with_source(generation, {8, 9}, ResidentQuantifierUnitSource{},
                                                                program, 1, kQuantifierMaxListItems, 0);
  };
  auto q = request();
  q.labels = {LabelId{1}};
  q.predicates = {pred(B::start(), 1, CompareOp::Greater, 0)};
  q.mutation = set_a(q, start);
  q.mutation->values[0].constant = *ResultValue::into_property(
      ResultValue(ResultValue::List{ResultValue(ScalarValue::integer(1)), ResultValue(ScalarValue::integer(2))}));
  nm::ResidentMutationContinuation c;
  c.expected_bookmark = image->bookmark;
  c.expected_graph_revision = image->graph_revision;
  c.expected_layout_version = image->layout_version;
  c.maximum_read_dependencies = 10;
  nm::ResidentMutationProjectionSource computed;
  computed.kind = nm::ResidentMutationProjectionSource::Kind::ComputedValue;
  nm::ResidentMutationPostStage project;
  project.columns = {computed};
  c.stages = {project};
  c.outputs = {nm::ResidentMutationOutput{"n.a", computed}};
  c.maximum_output_rows = 10;
  c.maximum_output_cells = 10;
  c.value_program = build(document(list));
  q.mutation->continuation = c;
  nm::number_mutation_obligations(*q.mutation);
  ASSERT_TRUE(q.seal_mutation_pipeline().has_value());
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0, 2}));
  ASSERT_TRUE(r->mutation && r->mutation->completion);
  const auto& relation = *r->mutation->completion;
  EXPECT_EQ(relation.row_count, 2u);
  ASSERT_EQ(relation.columns.size(), 1u);
  EXPECT_EQ(relation.columns[0].kind, nm::ResidentMutationRelationColumn::Kind::Computed);
  EXPECT_EQ(relation.columns[0].computed_values, (std::vector<QV>{list, list}));
  // The writes are the document's, on both rows.
  ASSERT_EQ(r->mutation->intents.size(), 2u);
  EXPECT_EQ(r->mutation->intents[1].action.value, q.mutation->values[0].constant);
  std::vector<std::uint64_t> targets;
  for (const auto& intent : r->mutation->intents) targets.push_back(intent.target);
  EXPECT_TRUE(nm::ResidentMutationProgramResult::validate_for_publication(*r->mutation, *q.mutation,
                                                                          q.mutation_filter_stages()->size(), targets,
                                                                          ResidentDeviceCompletion::CpuReference)
                  .has_value());

  // A computed column that is not one well-formed value per row is refused.
  struct Forgery {
    const char* name;
    std::function<void(nm::ResidentMutationRelationColumn&)> edit;
  };
  const std::vector<Forgery> forgeries = {
      {"a row short", [](auto& col) { col.computed_values.pop_back(); }},
      {"another index", [](auto& col) { col.computed = 1; }},
      {"an integer column", [](auto& col) { col.kind = nm::ResidentMutationRelationColumn::Kind::Integer; }},
      {"unsorted map keys",
       [](auto& col) {
         col.computed_values[0] = QV::null();
         col.computed_values[0].kind = QV::Kind::Map;
         col.computed_values[0].entries = {{"b", QV::of_integer(1)}, {"a", QV::of_integer(2)}};
       }},
      // Each row is checked, not only the first of a run.
      {"the second row's map keys unsorted",
       [](auto& col) {
         col.computed_values[1] = QV::null();
         col.computed_values[1].kind = QV::Kind::Map;
         col.computed_values[1].entries = {{"b", QV::of_integer(1)}, {"a", QV::of_integer(2)}};
       }},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    auto forged = *r->mutation;
    f.edit(forged.completion->columns[0]);
    auto checked = nm::ResidentMutationProgramResult::validate_for_publication(
        std::move(forged), *q.mutation, q.mutation_filter_stages()->size(), targets,
        ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "resident mutation final relation has an invalid typed output column");
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }

  // A value the program leaves to the host (1 / 0) leaves the statement to
  // it: nothing runs, nothing is refused as corrupt.
  auto division = ResidentQuantifierExpression::of_binary(ResidentQuantifierExpression::of_literal(QV::of_integer(1)),
                                                          ResidentQuantifierBinary::Divide,
                                                          ResidentQuantifierExpression::of_literal(QV::of_integer(0)));
  auto failing = document(QV::null());
  failing.stages[0].bindings[0].expression = std::move(division);
  auto leaves = q;
  leaves.mutation->continuation->value_program = build(failing);
  ASSERT_TRUE(leaves.seal_mutation_pipeline().has_value());
  auto left = run(leaves);
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST_F(Pipelines, Bounds) {
  ResidentNodePipelineRequest q;
  EXPECT_EQ(*q.maximum_pipeline_rows(10, 100), 10u);
  q.initial_optional = true;
  EXPECT_EQ(*q.maximum_pipeline_rows(0, 100), 1u);
  q.initial_optional = false;
  q.expansion = hop(ResidentDirection::Undirected);
  EXPECT_EQ(*q.maximum_pipeline_rows(10, 100), 200u);
  ResidentExpansion last = hop(ResidentDirection::Outgoing);
  last.optional = true;
  q.continuations = {last};
  EXPECT_EQ(*q.maximum_pipeline_rows(10, 100), 200u * 100u + 10u);
  q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::end(), hop(ResidentDirection::Outgoing)};
  EXPECT_EQ(*q.maximum_pipeline_rows(10, 100), (200u * 100u + 10u) * 101u);
  q.value_matrix = ResidentValueMatrixProgram{
      {ResidentValueMatrixValue::of_integer(1), ResidentValueMatrixValue::of_integer(2)}, CompareOp::Less, false};
  EXPECT_EQ(*q.maximum_pipeline_rows(10, 100), (200u * 100u + 10u) * 101u * 4u);
  ResidentNodePipelineRequest wide;
  wide.expansion = hop(ResidentDirection::Undirected);
  EXPECT_EQ(wide.maximum_pipeline_rows(1, std::uint64_t{1} << 63).error().message(),
            "resident undirected path cardinality overflow");
  wide.expansion = hop(ResidentDirection::Outgoing);
  wide.continuations = {hop(ResidentDirection::Outgoing)};
  EXPECT_EQ(wide.maximum_pipeline_rows(1, std::uint64_t{1} << 33).error().message(),
            "resident path cardinality overflow");
  // As a cap on a walk's rows, a worst case past u64 leaves the walk to
  // bound the run; other faults stay faults.
  EXPECT_EQ(*wide.pipeline_rows_cap(1, std::uint64_t{1} << 33), UINT64_MAX);
  EXPECT_EQ(*wide.pipeline_rows_cap(10, 100), 100u * 100u);
  ResidentNodePipelineRequest headless;
  headless.continuations = {hop(ResidentDirection::Outgoing)};
  EXPECT_EQ(headless.maximum_pipeline_rows(1, 1).error().message(), "resident continuation has no initial expansion");
  EXPECT_EQ(headless.pipeline_rows_cap(1, 1).error().message(), "resident continuation has no initial expansion");
}

TEST(PipelineBounds, AWalkFarBelowAWorstCasePastU64Runs) {
  // Three undirected hops over 1.4M relationships: the worst case, (2E)^3
  // rows, passes u64, but the walk from node 2 meets only the chain
  // 2-3-4-5, so the run is sized by the walk and answers as over the chain
  // alone (the chain's relationships come first, so rows agree).
  std::vector<NodeSpec> nodes;
  for (std::uint64_t i = 0; i < 6; ++i)
    nodes.push_back({10 + i, i == 2 ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{}, {}});
  const std::vector<EdgeSpec> chain = {{100, 2, 3}, {101, 3, 4}, {102, 4, 5}};
  std::vector<EdgeSpec> many = chain;
  for (std::uint64_t k = 0; k < 1'400'000; ++k) many.push_back({1000 + k, 0, 1});
  const types::ProjectId p = project(1);
  ResidentNodePipelineRequest q;
  q.project = p;
  q.layers = types::LayerMask{types::LayerMask::kAll};
  q.max_output_rows = 1000;
  q.labels = {LabelId{1}};
  q.expansion = Pipelines::hop(ResidentDirection::Undirected);
  q.continuations = {Pipelines::hop(ResidentDirection::Undirected), Pipelines::hop(ResidentDirection::Undirected)};
  ASSERT_FALSE(q.maximum_pipeline_rows(6, many.size()).has_value());
  types::CancellationToken cancel;
  std::vector<ResidentNodePipelineResult> answers;
  for (const std::vector<EdgeSpec>* edges : std::array<const std::vector<EdgeSpec>*, 2>{&chain, &many}) {
    CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
    ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, *edges), p, {1, 1})).has_value());
    auto r = backend.execute_node_pipeline(q, cancel);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    answers.push_back(std::move(*r));
  }
  EXPECT_FALSE(answers[0].end_rows.empty());
  EXPECT_EQ(answers[0], answers[1]);
}

TEST_F(Pipelines, ChangedNodesAreReadThroughTheOverlay) {
  // Node 1 now holds a = 100 and a text c; node 5 a text a; node 3 is gone.
  auto one = node_delta(11, 1, {prop(1, i64(100)), prop(2, str("zed"))});
  one.labels = {LabelId{1}};
  auto five = node_delta(15, 5, {prop(1, str("text"))});
  auto three = node_delta(13, 3, {}, true, false);
  three.labels = {LabelId{1}};
  apply({one, five, three});

  auto q = request();
  q.labels = {LabelId{1}};
  q.predicates = {pred(B::start(), 1, CompareOp::Greater, 6)};
  q.integer_projections = {{B::start(), PropertyId{1}}};
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{1, 2}));
  EXPECT_EQ(r->integer_projections[0].values, (std::vector<std::int64_t>{100, 7}));

  // Ordering without typed columns reads every value; values of several
  // kinds sort in the host's total order (texts before numbers).
  q = request();
  q.labels = {LabelId{1}};
  q.orders = {ResidentNodeOrder{B::start(), PropertyId{2}, false, false}};
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{2, 0, 1}));
  q = request();
  q.orders = {ResidentNodeOrder{B::start(), PropertyId{1}, false, false}};
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{5, 0, 4, 2, 1}));
  q.orders = {ResidentNodeOrder{B::start(), PropertyId{1}, true, true}};
  EXPECT_EQ(run(q)->start_rows, (Rows{1, 2, 0, 4, 5}));
  q.orders.clear();
  q.integer_projections = {{B::start(), PropertyId{1}}};
  EXPECT_EQ(run(q).error().message(), "resident property is not an integer column");
  q.integer_projections.clear();
  q.property_filters = {program({cmp(1, compare(CompareOp::Eq), "text")})};
  EXPECT_EQ(run(q)->start_rows, (Rows{5}));
}

TEST_F(Pipelines, ResultCheckRejectsCorruptResults) {
  auto q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  q.integer_projections = {{B::end(), PropertyId{1}}};
  q.property_null_projections = {{B::start(), std::nullopt, false}};
  const ResidentNodePipelineResult good = *run(q);
  struct Case {
    const char* name;
    void (*corrupt)(ResidentNodePipelineResult&);
  };
  const std::vector<Case> cases = {
      {"short end column", [](ResidentNodePipelineResult& r) { r.end_rows.pop_back(); }},
      {"extra intermediate column", [](ResidentNodePipelineResult& r) { r.intermediate_rows.push_back(r.end_rows); }},
      {"null start row", [](ResidentNodePipelineResult& r) { r.start_rows[0] = N; }},
      {"null end on a required hop", [](ResidentNodePipelineResult& r) { r.end_rows[1] = N; }},
      {"validity byte", [](ResidentNodePipelineResult& r) { r.integer_projections[0].valid[0] = 2; }},
      {"payload under null",
       [](ResidentNodePipelineResult& r) {
         r.integer_projections[0].valid[0] = 0;
         r.integer_projections[0].values[0] = 9;
       }},
      {"projection identity", [](ResidentNodePipelineResult& r) { r.integer_projections[0].property = PropertyId{2}; }},
      {"missing projection", [](ResidentNodePipelineResult& r) { r.property_null_projections.clear(); }},
      {"unknown key answered present",
       [](ResidentNodePipelineResult& r) { r.property_null_projections[0].values[3] = 0; }},
      {"stray value matrix",
       [](ResidentNodePipelineResult& r) {
         r.value_matrix_left.assign(r.start_rows.size(), 0);
         r.value_matrix_right.assign(r.start_rows.size(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineResult bad = good;
    c.corrupt(bad);
    auto checked = validate_node_pipeline_result(q, bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
  auto limited = q;
  limited.limit = 2;
  EXPECT_FALSE(validate_node_pipeline_result(limited, good).has_value());
}

}  // namespace
}  // namespace qv::execution::cpu_pipeline_stages_test
