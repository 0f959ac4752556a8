// A node pipeline that carries a mutation: its textual form, the row bound,
// the filter stages, the mutation checks against the pipeline, sealing and
// the continuation's scratch.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_pipeline_text.h"
#include "execution/result/value.h"

namespace qv::execution::resident_pipeline_mutation_test {
namespace {

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using B = ResidentNodeBinding;
using E = ResidentEntityBinding;
namespace nm = node_mutation;
using Source = nm::ResidentMutationProjectionSource;
using Stage = nm::ResidentMutationPostStage;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ResidentExpansion hop(ResidentDirection d = ResidentDirection::Outgoing, bool optional = false) {
  ResidentExpansion e;
  e.direction = d;
  e.optional = optional;
  return e;
}

ResidentI64Predicate pred(B b, std::uint64_t property, std::int64_t operand) {
  return ResidentI64Predicate{b, PropertyId{property}, CompareOp::Greater, operand};
}

// SET x.a = 1 on `target`, with the filter obligations the pipeline's
// stages ask for.
nm::ResidentMutationProgram set_one(E target, std::size_t filter_stages) {
  nm::ResidentMutationProgram p;
  p.execution = {7, 9};
  p.property_names = {"a"};
  p.property_tokens = {PropertyId(1)};
  p.values = {nm::ResidentMutationValueInstruction::of_constant(ScalarValue::integer(1))};
  nm::ResidentMutationCommand c;
  c.value_start = 0;
  c.value_count = 1;
  c.operation.kind = nm::ResidentMutationOperation::Kind::SetProperty;
  c.operation.target = target;
  c.operation.property_name = 0;
  c.operation.value = 0;
  p.commands = {c};
  p.filter_obligations.resize(filter_stages);
  p.max_intents = 10;
  return p;
}

// `RETURN x` for the entity `returned`.
nm::ResidentMutationContinuation returning(E returned) {
  nm::ResidentMutationContinuation c;
  c.expected_bookmark = types::Bookmark{1, 4};
  c.expected_graph_revision = 3;
  c.expected_layout_version = 2;
  c.maximum_read_dependencies = 10;
  Source s;
  s.kind = Source::Kind::Entity;
  s.binding = returned;
  Stage project;
  project.kind = Stage::Kind::Project;
  project.columns = {s};
  c.stages = {project};
  c.stage_obligations.resize(1);
  c.outputs = {nm::ResidentMutationOutput{"x", s}};
  c.maximum_output_rows = 10;
  c.maximum_output_cells = 10;
  return c;
}

// A one-hop pipeline over label 1 whose mutation writes the start node and,
// with `continuation`, returns it.
ResidentNodePipelineRequest pipeline(bool continuation) {
  ResidentNodePipelineRequest q;
  q.project = types::ProjectId{};
  q.labels = {LabelId{1}};
  q.layers = types::LayerMask::all();
  q.expansion = hop();
  q.predicates = {pred(B::start(), 1, 0)};
  q.max_output_rows = 10;
  const std::size_t stages = q.mutation_filter_stages()->size();
  q.mutation = set_one(E::of_node(B::start()), stages);
  if (continuation) q.mutation->continuation = returning(E::of_node(B::start()));
  nm::number_mutation_obligations(*q.mutation);
  return q;
}

ResidentNodePipelineRequest sealed() {
  auto q = pipeline(true);
  EXPECT_TRUE(q.seal_mutation_pipeline().has_value());
  return q;
}

TEST(ResidentPipelineText, WritesEveryFieldInDeclarationOrder) {
  ResidentGroup g;
  g.key = 4;
  g.rows = 2;
  EXPECT_EQ(resident_text(g),
            "ResidentGroup {\n"
            "    key: Some(\n"
            "        4,\n"
            "    ),\n"
            "    value: None,\n"
            "    rows: 2,\n"
            "    text: None,\n"
            "}");
  ResidentNodePipelineRequest q;
  q.labels = {LabelId{3}, LabelId{5}};
  q.expansion = hop(ResidentDirection::Incoming);
  q.expansion->end_predicates = {pred(B::end(), 2, -1)};
  q.limit = 7;
  q.max_output_rows = 9;
  EXPECT_EQ(resident_text(q),
            "ResidentNodePipelineRequest {\n"
            "    project: ProjectId(00000000-0000-0000-0000-000000000000),\n"
            "    labels: [\n"
            "        LabelId(3),\n"
            "        LabelId(5),\n"
            "    ],\n"
            "    layers: LayerMask(0x00),\n"
            "    initial_optional: false,\n"
            "    expansion: Some(\n"
            "        ResidentExpansion {\n"
            "            direction: ResidentDirection::Incoming,\n"
            "            relationship_types: [],\n"
            "            end_labels: [],\n"
            "            end_equals_start: false,\n"
            "            optional: false,\n"
            "            end_predicates: [\n"
            "                ResidentI64Predicate {\n"
            "                    binding: End,\n"
            "                    property: PropertyId(2),\n"
            "                    operation: Greater,\n"
            "                    operand: -1,\n"
            "                },\n"
            "            ],\n"
            "            relationship_predicates: [],\n"
            "        },\n"
            "    ),\n"
            "    continuations: [],\n"
            "    correlated_optional: None,\n"
            "    relationship_null_filter: None,\n"
            "    predicates: [],\n"
            "    property_filters: [],\n"
            "    start_property_filters: 0,\n"
            "    value_matrix: None,\n"
            "    mutation: None,\n"
            "    orders: [],\n"
            "    offset: 0,\n"
            "    limit: 7,\n"
            "    integer_projections: [],\n"
            "    property_null_projections: [],\n"
            "    max_output_rows: 9,\n"
            "}");
}

TEST(ResidentPipelineText, TextsCannotPassForStructure) {
  // A text holding what its neighbours' rendering would look like must not
  // render like them.
  ResidentNodePipelineRequest a = pipeline(false), b = pipeline(false);
  a.mutation->property_names = {"a\",\n                \"b"};
  b.mutation->property_names = {"a", "b"};
  EXPECT_NE(resident_text(a), resident_text(b));
}

TEST(MutationPipeline, RowBounds) {
  struct Case {
    const char* name;
    std::function<void(ResidentNodePipelineRequest&)> edit;
    std::uint64_t nodes, relationships;
    std::uint64_t rows;  // when it succeeds
    const char* error;   // else
  };
  const std::vector<Case> cases = {
      {"no hops", [](auto&) {}, 10, 100, 10, nullptr},
      {"optional first of two hops",
       [](auto& q) {
         q.expansion = hop(ResidentDirection::Outgoing, true);
         q.continuations = {hop()};
       },
       10, 100, 0, "only the final resident path expansion may be OPTIONAL"},
      {"optional last of two hops",
       [](auto& q) {
         q.expansion = hop();
         q.continuations = {hop(ResidentDirection::Outgoing, true)};
       },
       10, 100, 100 * 100 + 10, nullptr},
      {"optional pattern over no nodes", [](auto& q) { q.initial_optional = true; }, 0, 100, 1, nullptr},
      {"undirected over 2^63 relationships", [](auto& q) { q.expansion = hop(ResidentDirection::Undirected); }, 1,
       std::uint64_t{1} << 63, 0, "resident undirected path cardinality overflow"},
      {"optional hop's null rows overflow", [](auto& q) { q.expansion = hop(ResidentDirection::Outgoing, true); }, 1,
       kMax, 0, "resident optional-path cardinality overflow"},
      {"correlated join multiplies by fan-out plus one",
       [](auto& q) {
         q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::start(), hop()};
       },
       10, 100, 10 * 101, nullptr},
      {"correlated fan-out plus one saturates",
       [](auto& q) {
         q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::start(), hop()};
       },
       1, kMax, kMax, nullptr},
      {"correlated undirected overflow",
       [](auto& q) {
         q.correlated_optional =
             ResidentCorrelatedOptionalExpansion{B::start(), B::start(), hop(ResidentDirection::Undirected)};
       },
       1, std::uint64_t{1} << 63, 0, "resident correlated-undirected path cardinality overflow"},
      {"correlated product overflow",
       [](auto& q) {
         q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::start(), hop()};
       },
       2, kMax, 0, "resident correlated optional-path cardinality overflow"},
      {"value matrix of three values",
       [](auto& q) {
         q.value_matrix = ResidentValueMatrixProgram{
             {ResidentValueMatrixValue::of_integer(1), ResidentValueMatrixValue::of_integer(2),
              ResidentValueMatrixValue::of_integer(3)},
             CompareOp::Less,
             false};
       },
       10, 100, 90, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q;
    c.edit(q);
    auto r = q.maximum_pipeline_rows(c.nodes, c.relationships);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.rows);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), std::string(c.error).find("OPTIONAL") != std::string::npos
                                      ? ErrorCode::GpuAdmissionFailure
                                      : ErrorCode::ResultBudgetExceeded);
    }
  }
}

TEST(MutationPipeline, FilterStagesInRunningOrder) {
  using S = ResidentMutationFilterStage;
  ResidentNodePipelineRequest q;
  q.expansion = hop();
  q.expansion->end_predicates = {pred(B::end(), 1, 0), pred(B::end(), 2, 0)};
  q.continuations = {hop()};
  q.continuations[0].end_predicates = {pred(B::end(), 3, 0)};
  q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::end(), hop()};
  q.correlated_optional->expansion.end_predicates = {pred(B::end(), 4, 0)};
  q.relationship_null_filter = false;
  q.predicates = {pred(B::start(), 5, 0), pred(B::end(), 6, 0)};
  q.property_filters.resize(1);
  q.value_matrix = ResidentValueMatrixProgram{{ResidentValueMatrixValue::of_integer(1)}, CompareOp::Less, false};
  const std::vector<S> want = {
      {S::Kind::ExpansionPredicate, 0, 0},
      {S::Kind::ExpansionPredicate, 0, 1},
      {S::Kind::ExpansionPredicate, 1, 0},
      {S::Kind::CorrelatedPredicate, 0, 0},
      {S::Kind::RelationshipNullFilter, 0, 0},
      {S::Kind::Predicate, 0, 0},
      {S::Kind::Predicate, 1, 0},
      {S::Kind::PropertyFilter, 0, 0},
      {S::Kind::ValueMatrix, 0, 0},
  };
  EXPECT_EQ(*q.mutation_filter_stages(), want);

  ResidentNodePipelineRequest wide;
  wide.predicates.assign(65537, pred(B::start(), 1, 0));
  ASSERT_FALSE(wide.mutation_filter_stages().has_value());
  EXPECT_EQ(wide.mutation_filter_stages().error().message(), "resident mutation predicate index exceeds u16");
  EXPECT_EQ(wide.mutation_filter_stages().error().code(), ErrorCode::ResultBudgetExceeded);
}

TEST(MutationPipeline, BindingsMustLieInTheRowDomain) {
  struct Case {
    const char* name;
    std::size_t hops;
    bool correlated;
    E binding;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"start without hops", 0, false, E::of_node(B::start()), true},
      {"end without hops", 0, false, E::of_node(B::end()), false},
      {"relationship 0 without hops", 0, false, E::relationship(0), false},
      {"correlated relationship 0 without hops", 0, true, E::relationship(0), true},
      {"correlated relationship 1 without hops", 0, true, E::relationship(1), false},
      {"end after one hop", 1, false, E::of_node(B::end()), true},
      {"intermediate 0 after one hop", 1, false, E::of_node(B::intermediate(0)), false},
      {"intermediate 0 after two hops", 2, false, E::of_node(B::intermediate(0)), true},
      {"intermediate 1 after two hops", 2, false, E::of_node(B::intermediate(1)), false},
      {"relationship 1 after two hops", 2, false, E::relationship(1), true},
      {"relationship 2 after two hops", 2, false, E::relationship(2), false},
      {"relationship 2 after two hops and a join", 2, true, E::relationship(2), true},
  };
  // The binding as a command's target, as a property read, and as a
  // continuation's output.
  for (const Case& c : cases) {
    for (int role = 0; role < 3; ++role) {
      SCOPED_TRACE(std::string(c.name) + " role " + std::to_string(role));
      ResidentNodePipelineRequest q;
      q.max_output_rows = 10;
      if (c.hops > 0) q.expansion = hop();
      for (std::size_t h = 1; h < c.hops; ++h) q.continuations.push_back(hop());
      if (c.correlated) q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::start(), hop()};
      q.mutation = set_one(role == 0 ? c.binding : E::of_node(B::start()), 0);
      if (role == 1) {
        nm::ResidentMutationValueInstruction read;
        read.kind = nm::ResidentMutationValueInstruction::Kind::Property;
        read.binding = c.binding;
        read.property = PropertyId(1);
        q.mutation->values = {read};
        q.mutation->commands[0].value_count = 1;
      }
      if (role == 2) q.mutation->continuation = returning(c.binding);
      nm::number_mutation_obligations(*q.mutation);
      if (role == 2) {
        ASSERT_TRUE(q.seal_mutation_pipeline().has_value());
      }
      auto r = q.validate_mutation();
      if (c.inside && role == 2 && c.correlated) {
        // Inside, but a continuation refuses the join.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "resident mutation continuation received an unsupported nullable, ordered, or obsolete "
                  "projection shape");
      } else if (c.inside) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "resident mutation names an entity binding outside its selected row domain");
        EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
      }
    }
  }
}

TEST(MutationPipeline, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    bool continuation;
    std::function<void(ResidentNodePipelineRequest&)> edit;
    bool reseal;  // seal again after the edit
    ErrorCode code;
    const char* message;  // none: valid
  };
  constexpr const char* kShape =
      "resident mutation continuation received an unsupported nullable, ordered, or obsolete projection shape";
  constexpr const char* kPaging = "resident mutation continuation forbids legacy selection pagination";
  constexpr const char* kFingerprint =
      "resident mutation continuation fingerprint does not match its immutable request";
  const auto entity_only_optional_hop = [](ResidentNodePipelineRequest& q) { q.expansion->optional = true; };
  const auto counting_optional_hop = [](ResidentNodePipelineRequest& q) {
    q.expansion->optional = true;
    auto& c = *q.mutation->continuation;
    c.stages[0].kind = Stage::Kind::SumPropertyCount;
    c.stages[0].columns.clear();
    c.stages[0].binding = E::of_node(B::start());
    c.outputs[0].source.kind = Source::Kind::AggregateInteger;
    q.mutation->commands[0].operation.kind = nm::ResidentMutationOperation::Kind::RemoveProperty;
    q.mutation->values.clear();
    q.mutation->commands[0].value_count = 0;
    nm::number_mutation_obligations(*q.mutation);
  };
  const std::vector<Case> cases = {
      {"no continuation, ordered", false,
       [](auto& q) {
         q.orders = {ResidentNodeOrder{B::start(), PropertyId(1), false, false}};
       },
       false, ErrorCode::QueryType, nullptr},
      {"no continuation, paged", false,
       [](auto& q) {
         q.offset = 1;
         q.limit = 2;
       },
       false, ErrorCode::QueryType, nullptr},
      {"sealed", true, [](auto&) {}, false, ErrorCode::QueryType, nullptr},
      {"program's own rule", true, [](auto& q) { q.mutation->execution = {}; }, true, ErrorCode::QueryType,
       "resident mutation program requires a non-zero execution ID"},
      {"filter obligations short of the stages", false, [](auto& q) { q.predicates.push_back(q.predicates[0]); }, false,
       ErrorCode::QueryType, "resident mutation filter obligations do not cover every native filter stage"},
      {"value matrix", false,
       [](auto& q) {
         q.value_matrix = ResidentValueMatrixProgram{{ResidentValueMatrixValue::of_integer(1)}, CompareOp::Less, false};
         q.mutation->filter_obligations.resize(2);
         nm::number_mutation_obligations(*q.mutation);
       },
       false, ErrorCode::GpuAdmissionFailure, "resident value-matrix mutation composition is not yet native"},
      {"dependency predicate of the selection", true,
       [](auto& q) { q.mutation->continuation->initial_dependency_predicates = {q.predicates[0]}; }, true,
       ErrorCode::QueryType, nullptr},
      {"dependency predicate absent from the selection", true,
       [](auto& q) {
         auto p = q.predicates[0];
         p.operand += 1;
         q.mutation->continuation->initial_dependency_predicates = {p};
       },
       true, ErrorCode::GpuAdmissionFailure, "resident mutation dependency scan predicate is absent from selection"},
      {"optional pattern", true, [](auto& q) { q.initial_optional = true; }, true, ErrorCode::GpuAdmissionFailure,
       kShape},
      {"correlated join", true,
       [](auto& q) {
         q.correlated_optional = ResidentCorrelatedOptionalExpansion{B::start(), B::end(), hop()};
       },
       true, ErrorCode::GpuAdmissionFailure, kShape},
      {"optional hop, entities returned", true, entity_only_optional_hop, true, ErrorCode::QueryType, nullptr},
      {"optional hop, a count returned", true, counting_optional_hop, true, ErrorCode::GpuAdmissionFailure, kShape},
      // A value of the optional side reads as null where the hop missed.
      {"optional hop, a property returned", true,
       [](auto& q) {
         q.expansion->optional = true;
         auto& c = *q.mutation->continuation;
         c.stages[0].columns[0].kind = Source::Kind::IntegerProperty;
         c.stages[0].columns[0].property = {E::of_node(B::end()), 0, PropertyId(1)};
         c.outputs[0].source = c.stages[0].columns[0];
       },
       true, ErrorCode::QueryType, nullptr},
      {"optional hop, the optional end's properties counted", true,
       [](auto& q) {
         q.expansion->optional = true;
         auto& c = *q.mutation->continuation;
         c.stages[0].columns[0].kind = Source::Kind::PropertyCount;
         c.stages[0].columns[0].binding = E::of_node(B::end());
         c.outputs[0].source = c.stages[0].columns[0];
         q.mutation->commands[0].operation.kind = nm::ResidentMutationOperation::Kind::RemoveProperty;
         q.mutation->values.clear();
         q.mutation->commands[0].value_count = 0;
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::GpuAdmissionFailure, kShape},
      {"ordered", true,
       [](auto& q) {
         q.orders = {ResidentNodeOrder{B::start(), PropertyId(1), false, false}};
       },
       true, ErrorCode::GpuAdmissionFailure, kShape},
      {"integer projection", true,
       [](auto& q) {
         q.integer_projections = {ResidentI64Projection{B::start(), PropertyId(1)}};
       },
       true, ErrorCode::GpuAdmissionFailure, kShape},
      {"null projection", true,
       [](auto& q) {
         q.property_null_projections = {ResidentPropertyNullProjection{B::start(), std::nullopt, false}};
       },
       true, ErrorCode::GpuAdmissionFailure, kShape},
      {"limit", true, [](auto& q) { q.limit = kMax - 1; }, true, ErrorCode::GpuAdmissionFailure, kPaging},
      {"offset", true, [](auto& q) { q.offset = 1; }, true, ErrorCode::GpuAdmissionFailure, kPaging},
      {"label changed after sealing", true, [](auto& q) { q.labels = {LabelId{2}}; }, false,
       ErrorCode::GpuAdmissionFailure, kFingerprint},
      {"label changed, sealed again", true, [](auto& q) { q.labels = {LabelId{2}}; }, true, ErrorCode::QueryType,
       nullptr},
      {"predicate operand changed after sealing", true, [](auto& q) { q.predicates[0].operand = 5; }, false,
       ErrorCode::GpuAdmissionFailure, kFingerprint},
      {"row budget changed after sealing", true, [](auto& q) { q.max_output_rows = 11; }, false,
       ErrorCode::GpuAdmissionFailure, kFingerprint},
      {"hop direction changed after sealing", true,
       [](auto& q) { q.expansion->direction = ResidentDirection::Undirected; }, false, ErrorCode::GpuAdmissionFailure,
       kFingerprint},
      {"written value changed after sealing", true,
       [](auto& q) { q.mutation->values[0].constant = ScalarValue::integer(2); }, false, ErrorCode::GpuAdmissionFailure,
       kFingerprint},
      {"continuation bound changed after sealing", true,
       [](auto& q) { q.mutation->continuation->maximum_output_arena_bytes = 1; }, false, ErrorCode::GpuAdmissionFailure,
       kFingerprint},
      {"fingerprint forged", true, [](auto& q) { q.mutation->continuation->fingerprint[0] ^= 1; }, false,
       ErrorCode::GpuAdmissionFailure, kFingerprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q = c.continuation ? sealed() : pipeline(false);
    c.edit(q);
    if (c.reseal) {
      ASSERT_TRUE(q.seal_mutation_pipeline().has_value());
    }
    auto r = q.validate_mutation();
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
  ResidentNodePipelineRequest plain;
  EXPECT_TRUE(plain.validate_mutation().has_value());
}

// One value over the unit source: the literal `value`, generation as the
// continuation of `returning` expects.
ResidentQuantifierProgramRequest unit_value(ResidentQuantifierValue value, types::Bookmark bookmark = {1, 4}) {
  ResidentQuantifierStage stage;
  stage.kind = ResidentQuantifierStage::Kind::Project;
  stage.bindings.push_back({0, ResidentQuantifierExpression::of_literal(std::move(value))});
  ResidentQuantifierProgram program;
  program.slot_count = 1;
  program.stages = {stage};
  program.outputs = {{"v", 0}};
  ResidentQuantifierGeneration generation;
  generation.bookmark = bookmark;
  generation.graph_revision = 3;
  generation.layout_version = 2;
  auto r = ResidentQuantifierProgramRequest::build_with_source(generation, {5, 6}, ResidentQuantifierUnitSource{},
                                                               std::move(program), 1, kQuantifierMaxListItems, 0);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}
ResidentQuantifierValue two_ints() {
  return ResidentQuantifierValue::of_list(
      {ResidentQuantifierValue::of_integer(1), ResidentQuantifierValue::of_integer(2)});
}
types::ScalarValue document_list() {
  return *ResultValue::into_property(
      ResultValue(ResultValue::List{ResultValue(ScalarValue::integer(1)), ResultValue(ScalarValue::integer(2))}));
}

// `SET x.a = [1, 2] RETURN x.a`: the written document returned on every
// row by a value program, sealed.
ResidentNodePipelineRequest document_set() {
  auto q = pipeline(true);
  q.mutation->values[0].constant = document_list();
  auto& c = *q.mutation->continuation;
  Source computed;
  computed.kind = Source::Kind::ComputedValue;
  computed.computed = 0;
  c.stages[0].columns = {computed};
  c.outputs = {nm::ResidentMutationOutput{"x.a", computed}};
  c.value_program = unit_value(two_ints());
  EXPECT_TRUE(q.seal_mutation_pipeline().has_value());
  return q;
}

TEST(MutationPipeline, ValuePrograms) {
  struct Case {
    const char* name;
    std::function<void(ResidentNodePipelineRequest&)> edit;
    bool reseal;
    ErrorCode code;
    const char* message;  // none: valid
  };
  constexpr const char* kProfile =
      "resident mutation value program belongs to a different generation or document SET profile";
  constexpr const char* kSealed = "resident mutation computed output has an invalid sealed value program";
  constexpr const char* kValues =
      "resident mutation continuation admits non-integer scalar mutation values only for entity-only output";
  const auto computed = [](std::uint16_t i) {
    Source s;
    s.kind = Source::Kind::ComputedValue;
    s.computed = i;
    return s;
  };
  const std::vector<Case> cases = {
      {"document SET returning its value", [](auto&) {}, false, ErrorCode::QueryType, nullptr},
      {"a map document",
       [](auto& q) {
         q.mutation->values[0].constant = *ResultValue::into_property(
             ResultValue(ResultValue::Map::from_entries({{"k", ResultValue(ScalarValue::integer(1))}})));
       },
       true, ErrorCode::QueryType, nullptr},
      {"value program of another bookmark",
       [](auto& q) {
         q.mutation->continuation->value_program = unit_value(two_ints(), {1, 5});
       },
       true, ErrorCode::GpuAdmissionFailure, kProfile},
      {"pipeline of another project",
       [](auto& q) {
         types::ProjectId other;
         other.uuid = types::Uuid(std::array<std::uint8_t, 16>{1});
         q.project = other;
       },
       true, ErrorCode::GpuAdmissionFailure, kProfile},
      {"an integer SET", [](auto& q) { q.mutation->values[0].constant = ScalarValue::integer(4); }, true,
       ErrorCode::GpuAdmissionFailure, kProfile},
      {"a text SET without a segmented program",
       [](auto& q) { q.mutation->values[0].constant = ScalarValue::string("t"); }, true, ErrorCode::GpuAdmissionFailure,
       kProfile},
      {"a second command",
       [](auto& q) {
         auto second = q.mutation->commands[0];
         second.value_start = 1;
         second.value_count = 0;
         second.operation.kind = nm::ResidentMutationOperation::Kind::RemoveProperty;
         q.mutation->commands.push_back(second);
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::GpuAdmissionFailure, kProfile},
      {"value program of two rows",
       [](auto& q) {
         auto& v = *q.mutation->continuation->value_program;
         v.max_rows = 2;
       },
       true, ErrorCode::GpuAdmissionFailure, kSealed},
      {"a second computed value without a segmented program",
       [&](auto& q) {
         auto& c = *q.mutation->continuation;
         c.stages[0].columns.push_back(computed(1));
         c.outputs.push_back({"y", computed(1)});
         c.maximum_output_cells = 20;
       },
       true, ErrorCode::GpuAdmissionFailure, kSealed},
      {"a computed value without a value program", [](auto& q) { q.mutation->continuation->value_program.reset(); },
       true, ErrorCode::GpuAdmissionFailure, kSealed},
      {"a value program nothing names",
       [](auto& q) {
         auto& c = *q.mutation->continuation;
         c.stages[0].columns = {returning(E::of_node(B::start())).outputs[0].source};
         c.outputs = returning(E::of_node(B::start())).outputs;
       },
       true, ErrorCode::GpuAdmissionFailure, kSealed},
      {"a document returned beside the node",
       [&](auto& q) {
         auto& c = *q.mutation->continuation;
         const auto node = returning(E::of_node(B::start())).outputs[0];
         c.stages[0].columns.push_back(node.source);
         c.outputs.push_back(node);
         c.maximum_output_cells = 20;
       },
       true, ErrorCode::GpuAdmissionFailure, kValues},
      // A list whose property the tail never reads needs no value program;
      // a map does, and so does any read of the list's property.
      {"a list under a tail returning the node",
       [](auto& q) {
         auto& c = *q.mutation->continuation;
         c = returning(E::of_node(B::start()));
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::QueryType, nullptr},
      {"a map under a tail returning the node",
       [](auto& q) {
         q.mutation->values[0].constant = *ResultValue::into_property(
             ResultValue(ResultValue::Map::from_entries({{"k", ResultValue(ScalarValue::integer(1))}})));
         *q.mutation->continuation = returning(E::of_node(B::start()));
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::GpuAdmissionFailure, kValues},
      {"a list under a tail reading another property",
       [](auto& q) {
         q.mutation->property_names.push_back("b");
         q.mutation->property_tokens.push_back(PropertyId(2));
         auto& c = *q.mutation->continuation;
         c = returning(E::of_node(B::start()));
         c.stages[0].columns[0].kind = Source::Kind::IntegerProperty;
         c.stages[0].columns[0].property = {E::of_node(B::start()), 1, PropertyId(2)};
         c.outputs[0].source = c.stages[0].columns[0];
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::QueryType, nullptr},
      {"a list under a tail reading it as an integer",
       [](auto& q) {
         auto& c = *q.mutation->continuation;
         c = returning(E::of_node(B::start()));
         c.stages[0].columns[0].kind = Source::Kind::IntegerProperty;
         c.stages[0].columns[0].property = {E::of_node(B::start()), 0, PropertyId(1)};
         c.outputs[0].source = c.stages[0].columns[0];
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::GpuAdmissionFailure, kValues},
      {"a list under a tail reading it in a row value",
       [](auto& q) {
         auto& c = *q.mutation->continuation;
         c = returning(E::of_node(B::start()));
         nm::ResidentMutationRowValue v;
         v.reads = {{E::of_node(B::start()), 0, PropertyId(1)}};
         v.expression = ResidentQuantifierExpression::of_slot(0);
         v.slot_count = 1;
         v.list_capacity = kQuantifierMaxListItems;
         c.row_values = {v};
         c.stages[0].columns[0].kind = Source::Kind::RowValue;
         c.stages[0].columns[0].computed = 0;
         c.outputs[0].source = c.stages[0].columns[0];
         nm::number_mutation_obligations(*q.mutation);
       },
       true, ErrorCode::GpuAdmissionFailure, kValues},
      {"a segmented program of no graph relation",
       [](auto& q) {
         ResidentSegmentedAggregationRequest s;
         s.expected_bookmark = {1, 4};
         s.expected_graph_revision = 3;
         s.expected_layout_version = 2;
         s.maximum_output_groups = 1;
         q.mutation->continuation->segmented_value_program = s;
       },
       true, ErrorCode::GpuAdmissionFailure, kSealed},
      {"value program's literal changed after sealing",
       [](auto& q) {
         q.mutation->continuation->value_program =
             unit_value(ResidentQuantifierValue::of_list({ResidentQuantifierValue::of_integer(1)}));
       },
       false, ErrorCode::GpuAdmissionFailure,
       "resident mutation continuation fingerprint does not match its immutable request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q = document_set();
    c.edit(q);
    if (c.reseal) {
      ASSERT_TRUE(q.seal_mutation_pipeline().has_value());
    }
    auto r = q.validate_mutation();
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
}

TEST(MutationPipeline, ExactConstantSets) {
  using Kind = nm::ResidentMutationValueInstruction::Kind;
  const auto segmented = [](nm::ResidentMutationProgram& p) {
    p.continuation->segmented_value_program = ResidentSegmentedAggregationRequest{};
  };
  struct Case {
    const char* name;
    std::function<void(nm::ResidentMutationProgram&)> edit;
    bool document, text;
  };
  const std::vector<Case> cases = {
      {"a list under a value program", [](auto&) {}, true, false},
      {"a list without a continuation", [](auto& p) { p.continuation.reset(); }, false, false},
      {"a list without a value program", [](auto& p) { p.continuation->value_program.reset(); }, false, false},
      {"a text under both programs",
       [&](auto& p) {
         p.values[0].constant = ScalarValue::string("t");
         segmented(p);
       },
       false, true},
      {"a text under the value program alone", [](auto& p) { p.values[0].constant = ScalarValue::string("t"); }, false,
       false},
      {"a list under both programs", segmented, true, false},
      {"an integer", [](auto& p) { p.values[0].constant = ScalarValue::integer(1); }, false, false},
      {"a property read",
       [](auto& p) {
         p.values[0].kind = Kind::Property;
         p.expression_obligations.resize(1);
       },
       false, false},
      {"a removal", [](auto& p) { p.commands[0].operation.kind = nm::ResidentMutationOperation::Kind::RemoveProperty; },
       false, false},
      {"a register past the command's", [](auto& p) { p.commands[0].operation.value = 1; }, false, false},
      {"two values",
       [](auto& p) {
         p.values.push_back(p.values[0]);
         p.commands[0].value_count = 2;
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = *document_set().mutation;
    c.edit(p);
    const auto document = p.exact_document_constant_set();
    const auto text = p.exact_string_constant_set();
    EXPECT_EQ(document.has_value(), c.document);
    EXPECT_EQ(text.has_value(), c.text);
    const auto& found = document ? document : text;
    if (found) {
      EXPECT_EQ(found->target, E::of_node(B::start()));
      EXPECT_EQ(found->property_name, 0u);
      EXPECT_EQ(found->value, p.values[0].constant);
    }
  }
}

TEST(MutationPipeline, SealingIsRepeatableAndChangesNothingElse) {
  auto q = pipeline(true);
  const auto before = q;
  ASSERT_TRUE(q.seal_mutation_pipeline().has_value());
  const auto fingerprint = q.mutation->continuation->fingerprint;
  EXPECT_NE(fingerprint, ResidentMutationPipelineFingerprint{});
  // Only the stored fingerprint changed, and the fingerprint is the one the
  // request now reports.
  auto unsealed = q;
  unsealed.mutation->continuation->fingerprint = {};
  EXPECT_EQ(unsealed, before);
  EXPECT_EQ(*q.mutation_pipeline_fingerprint(), fingerprint);
  ASSERT_TRUE(q.seal_mutation_pipeline().has_value());
  EXPECT_EQ(q.mutation->continuation->fingerprint, fingerprint);
  // A different execution is a different request.
  auto other = pipeline(true);
  other.mutation->execution = {7, 10};
  ASSERT_TRUE(other.seal_mutation_pipeline().has_value());
  EXPECT_NE(other.mutation->continuation->fingerprint, fingerprint);
  // So is one that left out an item on a null target.
  auto left_out = pipeline(true);
  left_out.mutation->null_target_items = 1;
  ASSERT_TRUE(left_out.seal_mutation_pipeline().has_value());
  EXPECT_NE(left_out.mutation->continuation->fingerprint, fingerprint);

  struct Case {
    const char* name;
    ResidentNodePipelineRequest q;
    const char* seal;
    const char* fingerprint;
  };
  auto no_mutation = pipeline(false);
  no_mutation.mutation.reset();
  const std::vector<Case> cases = {
      {"no mutation", no_mutation, "cannot seal a resident pipeline without a mutation program",
       "resident mutation pipeline fingerprint requires a continuation"},
      {"no continuation", pipeline(false), "cannot seal a resident mutation without a continuation",
       "resident mutation pipeline fingerprint requires a continuation"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = c.q;
    auto s = c.q.seal_mutation_pipeline();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.seal);
    EXPECT_EQ(s.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(c.q, original);
    auto f = c.q.mutation_pipeline_fingerprint();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.fingerprint);
    EXPECT_EQ(f.error().code(), ErrorCode::QueryType);
  }
}

// Each scope the numbering hands out fits its u16 up to the last one, and
// one past it is refused before the numbering wraps onto another scope.
TEST(MutationPipeline, ObligationScopesFitTheirU16) {
  using I = nm::ResidentMutationValueInstruction;
  I property;
  property.kind = I::Kind::Property;
  struct Case {
    const char* what;
    std::function<void(nm::ResidentMutationProgram&)> grow;
    const char* refusal;  // none: fits
  };
  const auto continued = [](nm::ResidentMutationProgram& p, std::size_t values, std::size_t stages) {
    p.values.resize(values, I::of_constant(ScalarValue::integer(1)));
    p.continuation.emplace();
    p.continuation->stages.resize(stages);
  };
  const std::vector<Case> cases = {
      {"65536 filters", [](auto& p) { p.filter_obligations.resize(65536); }, nullptr},
      {"65537 filters", [](auto& p) { p.filter_obligations.resize(65537); },
       "resident mutation filter index exceeds u16"},
      {"a read at value 65535",
       [&](auto& p) {
         p.values.resize(65535, I::of_constant(ScalarValue::integer(1)));
         p.values.push_back(property);
       },
       nullptr},
      {"a read at value 65536",
       [&](auto& p) {
         p.values.resize(65536, I::of_constant(ScalarValue::integer(1)));
         p.values.push_back(property);
       },
       "resident mutation expression index exceeds u16"},
      {"constants past 65536", [](auto& p) { p.values.resize(70000, I::of_constant(ScalarValue::integer(1))); },
       nullptr},
      {"65536 commands", [](auto& p) { p.commands.resize(65536, p.commands[0]); }, nullptr},
      {"65537 commands", [](auto& p) { p.commands.resize(65537, p.commands[0]); },
       "resident mutation command index exceeds u16"},
      {"overlay at 65536", [&](auto& p) { continued(p, 65536, 0); }, "resident mutation overlay scope exceeds u16"},
      {"final relation at 65535", [&](auto& p) { continued(p, 65534, 0); }, nullptr},
      {"final relation at 65536", [&](auto& p) { continued(p, 65535, 0); },
       "resident mutation final relation scope exceeds u16"},
      {"a stage at 65534", [&](auto& p) { continued(p, 65533, 1); }, nullptr},
      {"a stage at 65535, the final relation past it", [&](auto& p) { continued(p, 65533, 2); },
       "resident mutation final relation scope exceeds u16"},
      {"a stage at 65536", [&](auto& p) { continued(p, 65533, 3); },
       "resident mutation continuation stage scope exceeds u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nm::ResidentMutationProgram p = set_one(E::of_node(B::start()), 0);
    c.grow(p);
    const auto fits = nm::mutation_obligation_scopes_fit(p);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(fits.has_value()) << fits.error().message();
      continue;
    }
    ASSERT_FALSE(fits.has_value());
    EXPECT_EQ(fits.error().code(), ErrorCode::ResultBudgetExceeded);
    EXPECT_EQ(fits.error().message(), c.refusal);
  }
}

TEST(MutationPipeline, ContinuationScratch) {
  EXPECT_EQ(*pipeline(false).mutation_continuation_scratch_bytes(), 0u);
  auto q = sealed();
  // K 10, I 10, D 10, C 10, A 5; slots (1 + 1 filter + 0 expressions) + 2 +
  // (3 + 1 stage) = 8; words 1 value + 1 stage = 2.
  q.mutation->continuation->maximum_output_arena_bytes = 5;
  EXPECT_EQ(*q.mutation_continuation_scratch_bytes(),
            192u * 10 + 256 + 384u * 10 + 32u * 10 + 32u * 10 + 128u * 8 + 64u * 2 + 5);
  struct Case {
    const char* name;
    std::function<void(ResidentNodePipelineRequest&)> edit;
  };
  const std::vector<Case> overflows = {
      {"rows", [](auto& q) { q.max_output_rows = kMax / 100; }},
      {"intents", [](auto& q) { q.mutation->max_intents = kMax / 300; }},
      {"read dependencies", [](auto& q) { q.mutation->continuation->maximum_read_dependencies = kMax / 16; }},
      {"arena", [](auto& q) { q.mutation->continuation->maximum_output_arena_bytes = kMax - 100; }},
  };
  for (const Case& c : overflows) {
    SCOPED_TRACE(c.name);
    auto o = sealed();
    c.edit(o);
    auto r = o.mutation_continuation_scratch_bytes();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "resident mutation continuation scratch accounting overflow");
    EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
  }
}

}  // namespace
}  // namespace qv::execution::resident_pipeline_mutation_test
