// The node-pipeline mutation program: its validation, the effects the CPU
// reference finds (as the host's SET and REMOVE would), and the result check.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_mutation_targets.h"
#include "execution/cpu/cpu_fixture.h"
#include "execution/cpu/cpu_mutation.h"

namespace qv::execution::node_mutation {
namespace {

using testing::make_snapshot;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using Op = ResidentMutationOperation::Kind;
using VKind = ResidentMutationValueInstruction::Kind;

const ResidentEntityBinding kStart = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
const ResidentEntityBinding kEnd = ResidentEntityBinding::of_node(ResidentNodeBinding::end());

// Names a: 1, f: 2, s: 3, missing (no token); labels L: 1, M: 2, Unknown (no
// token).
ResidentMutationProgram base() {
  ResidentMutationProgram p;
  p.execution = {1, 2};
  p.property_names = {"a", "f", "s", "missing"};
  p.property_tokens = {PropertyId(1), PropertyId(2), PropertyId(3), std::nullopt};
  p.label_names = {"L", "M", "Unknown"};
  p.label_tokens = {LabelId(1), LabelId(2), std::nullopt};
  return p;
}

ResidentMutationValueInstruction read(std::uint16_t name, const ResidentMutationProgram& p,
                                      const ResidentEntityBinding& binding = kStart) {
  ResidentMutationValueInstruction v;
  v.kind = VKind::Property;
  v.binding = binding;
  v.property_name = name;
  v.property = p.property_tokens[name];
  return v;
}

ResidentMutationValueInstruction add(std::uint16_t left, std::uint16_t right) {
  ResidentMutationValueInstruction v;
  v.kind = VKind::Add;
  v.left = left;
  v.right = right;
  return v;
}

// Appends a command owning `values`, whose registers start where the
// program's values end.
void command(ResidentMutationProgram& p, ResidentMutationOperation op,
             std::vector<ResidentMutationValueInstruction> values = {}) {
  ResidentMutationCommand c;
  c.value_start = static_cast<std::uint16_t>(p.values.size());
  c.value_count = static_cast<std::uint16_t>(values.size());
  for (auto& v : values) p.values.push_back(std::move(v));
  op.target = kStart;
  c.operation = std::move(op);
  p.commands.push_back(std::move(c));
}

ResidentMutationOperation set(std::uint16_t name, std::uint16_t reg) {
  ResidentMutationOperation op;
  op.kind = Op::SetProperty;
  op.property_name = name;
  op.value = reg;
  return op;
}

ResidentMutationOperation with_labels(Op kind, std::vector<std::uint16_t> labels) {
  ResidentMutationOperation op;
  op.kind = kind;
  op.labels = std::move(labels);
  return op;
}

ResidentMutationOperation remove_property(std::uint16_t name) {
  ResidentMutationOperation op;
  op.kind = Op::RemoveProperty;
  op.property_name = name;
  return op;
}

ResidentMutationProgram sealed(ResidentMutationProgram p, std::uint64_t rows = 1) {
  number_mutation_obligations(p);
  p.max_intents = rows * p.commands.size();
  return p;
}

TEST(ResidentMutationProgram, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(ResidentMutationProgram&)> edit;
    ErrorCode code;
    const char* message;
  };
  const auto one_set = [](ResidentMutationProgram& p) {
    command(p, set(0, 0), {ResidentMutationValueInstruction::of_constant(ScalarValue::integer(1))});
  };
  const std::vector<Case> cases = {
      {"no commands", [](ResidentMutationProgram&) {}, ErrorCode::QueryType,
       "resident mutation program must contain a bounded command list"},
      {"register gap",
       [&](ResidentMutationProgram& p) {
         one_set(p);
         one_set(p);
         p.commands[1].value_start = 2;
         p.values.push_back(ResidentMutationValueInstruction::of_constant(ScalarValue::null()));
       },
       ErrorCode::QueryType, "resident mutation command SSA ranges are not contiguous"},
      {"unowned value",
       [&](ResidentMutationProgram& p) {
         one_set(p);
         p.values.push_back(ResidentMutationValueInstruction::of_constant(ScalarValue::null()));
       },
       ErrorCode::QueryType, "resident mutation value program has unowned SSA instructions"},
      {"reads itself", [&](ResidentMutationProgram& p) { command(p, set(0, 0), {add(0, 0)}); }, ErrorCode::QueryType,
       "resident mutation expression reads a register before it is defined"},
      {"crosses a command",
       [&](ResidentMutationProgram& p) {
         one_set(p);
         command(p, set(0, 1), {add(0, 0)});
       },
       ErrorCode::QueryType, "resident mutation expression crosses a command SSA boundary"},
      {"foreign register",
       [&](ResidentMutationProgram& p) {
         one_set(p);
         command(p, set(0, 0));
       },
       ErrorCode::QueryType, "resident mutation command reads a register outside its SSA range"},
      {"empty labels", [](ResidentMutationProgram& p) { command(p, with_labels(Op::AddLabels, {})); },
       ErrorCode::QueryType, "resident label mutation cannot have an empty label list"},
      {"label out of range", [](ResidentMutationProgram& p) { command(p, with_labels(Op::RemoveLabels, {9})); },
       ErrorCode::QueryType, "resident mutation label name index is out of bounds"},
      {"tokens misaligned",
       [&](ResidentMutationProgram& p) {
         one_set(p);
         p.label_tokens.pop_back();
       },
       ErrorCode::QueryType, "resident mutation canonical token tables do not align with their names"},
      {"intents too wide",
       [&](ResidentMutationProgram& p) {
         one_set(p);
         p.max_intents = std::uint64_t{1} << 32;
       },
       ErrorCode::ResultBudgetExceeded, "resident mutation program exceeds its compact ABI"},
  };
  for (const auto& c : cases) {
    ResidentMutationProgram p = base();
    c.edit(p);
    const std::uint64_t intents = p.max_intents;
    number_mutation_obligations(p);
    if (intents) p.max_intents = intents;
    auto checked = p.validate(0);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code(), c.code) << c.name;
    EXPECT_EQ(checked.error().message(), c.message) << c.name;
  }
  // A property read needs an expression obligation, a constant none.
  ResidentMutationProgram p = base();
  command(p, set(0, 1), {read(0, p), add(0, 0)});
  number_mutation_obligations(p);
  EXPECT_EQ(p.expression_obligations.size(), 2u);
  EXPECT_TRUE(p.validate(0));
  p.expression_obligations.pop_back();
  EXPECT_FALSE(p.validate(0));
}

// One node: a = 1, f = 0.0, s = "x", labelled L.
ResidentReference image() {
  return ResidentReference::from_image(
      ResidentProjectImage::graph_only(make_snapshot({{7,
                                                       {1},
                                                       {{PropertyId(1), ScalarValue::integer(1)},
                                                        {PropertyId(2), ScalarValue::float_(0.0)},
                                                        {PropertyId(3), ScalarValue::string("x")}}}},
                                                     {})));
}

types::Result<ResidentMutationProgramResult> run(const ResidentMutationProgram& p, const ResidentReference& r) {
  const std::vector<std::uint32_t> rows{0};
  return execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
}

TEST(CpuNodeMutation, EffectsAreTheHostsOwn) {
  const auto constant = [](ScalarValue v) { return ResidentMutationValueInstruction::of_constant(std::move(v)); };
  struct Case {
    const char* name;
    std::function<void(ResidentMutationProgram&)> items;
    std::vector<bool> effects;
  };
  const std::vector<Case> cases = {
      {"own value, another value",
       [&](auto& p) {
         command(p, set(0, 0), {constant(ScalarValue::integer(1))});
         command(p, set(0, 1), {constant(ScalarValue::integer(2))});
       },
       {false, true}},
      {"-0.0 over 0.0, NaN over NaN",
       [&](auto& p) {
         command(p, set(1, 0), {constant(ScalarValue::float_(-0.0))});
         command(p, set(1, 1), {constant(ScalarValue::float_(std::nan("")))});
         command(p, set(1, 2), {constant(ScalarValue::float_(std::nan("")))});
       },
       {true, true, false}},
      {"null over nothing, over a value, over an unknown key",
       [&](auto& p) {
         command(p, set(2, 0), {constant(ScalarValue::null())});
         command(p, set(2, 1), {constant(ScalarValue::null())});
         command(p, set(3, 2), {constant(ScalarValue::null())});
       },
       {true, false, false}},
      {"a removal, twice, of an unknown key",
       [&](auto& p) {
         command(p, remove_property(0));
         command(p, remove_property(0));
         command(p, remove_property(3));
       },
       {true, false, false}},
      {"labels there, twice, unknown",
       [&](auto& p) {
         command(p, with_labels(Op::AddLabels, {0}));
         command(p, with_labels(Op::AddLabels, {1, 1}));
         command(p, with_labels(Op::RemoveLabels, {2}));
         command(p, with_labels(Op::RemoveLabels, {1, 0}));
       },
       {false, true, false, true}},
  };
  const ResidentReference r = image();
  for (const auto& c : cases) {
    ResidentMutationProgram p = base();
    c.items(p);
    p = sealed(std::move(p));
    auto out = run(p, r);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    ASSERT_EQ(out->intents.size(), c.effects.size()) << c.name;
    for (std::size_t i = 0; i < c.effects.size(); ++i) EXPECT_EQ(out->intents[i].effect, c.effects[i]) << c.name << i;
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(*out), p, 0, {7},
                                                                           ResidentDeviceCompletion::CpuReference);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message();
    EXPECT_EQ(checked->intents.size(), static_cast<std::size_t>(std::count(c.effects.begin(), c.effects.end(), true)));
  }
  // A label added twice in one item changes it once.
  ResidentMutationProgram p = base();
  command(p, with_labels(Op::AddLabels, {1, 1}));
  auto out = run(sealed(std::move(p)), r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->intents[0].action.labels, std::vector<std::uint16_t>{1});
}

TEST(CpuNodeMutation, LaterItemsReadEarlierWrites) {
  ResidentMutationProgram p = base();
  command(p, set(0, 0), {ResidentMutationValueInstruction::of_constant(ScalarValue::integer(5))});
  command(p, set(0, 3),
          {read(0, p), ResidentMutationValueInstruction::of_constant(ScalarValue::integer(1)), add(1, 2)});
  ResidentMutationOperation replace;
  replace.kind = Op::ReplaceProperties;
  command(p, replace);
  command(p, set(3, 4), {read(2, p)});
  p = sealed(std::move(p));
  auto out = run(p, image());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->intents[1].action.value, ScalarValue::integer(6));
  // After the replacement s is gone, so its read is null and writes nothing.
  EXPECT_TRUE(out->intents[3].action.value.is_null());
  EXPECT_FALSE(out->intents[3].effect);

  // Texts are joined; a text plus a number is the host's error, which
  // leaves the statement to it.
  ResidentMutationProgram joined = base();
  command(joined, set(2, 2), {read(2, joined), read(2, joined), add(0, 1)});
  auto twice = run(sealed(std::move(joined)), image());
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(twice->intents[0].action.value, ScalarValue::string("xx"));
  ResidentMutationProgram strings = base();
  command(strings, set(2, 2),
          {read(2, strings), ResidentMutationValueInstruction::of_constant(ScalarValue::integer(1)), add(0, 1)});
  auto refused = run(sealed(std::move(strings)), image());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST(ResidentMutationProgramResult, ForgedClaimsAreRefused) {
  ResidentMutationProgram p = base();
  command(p, set(0, 0), {ResidentMutationValueInstruction::of_constant(ScalarValue::integer(2))});
  command(p, with_labels(Op::RemoveLabels, {0}));
  const std::vector<std::uint32_t> rows{0, 1};
  const ResidentReference r = ResidentReference::from_image(ResidentProjectImage::graph_only(
      make_snapshot({{7, {1}, {{PropertyId(1), ScalarValue::integer(1)}}}, {8, {1}, {}}}, {})));
  p = sealed(std::move(p), 2);
  auto clean = execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
  ASSERT_TRUE(clean);
  struct Case {
    const char* name;
    std::function<void(ResidentMutationProgramResult&)> forge;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"rows out of order", [](auto& x) { std::swap(x.intents[0], x.intents[2]); },
       "resident mutation intents are duplicated or not in deterministic row-major order"},
      {"another node", [](auto& x) { x.intents[0].target = 8; },
       "resident mutation intent does not match its compiled command"},
      {"labels without an effect", [](auto& x) { x.intents[1].effect = false; },
       "resident mutation intent does not match its compiled command"},
      // A label claimed twice, in a short and in a long claim, and one the
      // command does not name.
      {"a label twice",
       [](auto& x) {
         x.intents[1].action.labels = {0, 0};
       },
       "resident mutation intent does not match its compiled command"},
      {"a label seventeen times", [](auto& x) { x.intents[1].action.labels.assign(17, 0); },
       "resident mutation intent does not match its compiled command"},
      {"a label not named", [](auto& x) { x.intents[1].action.labels = {1}; },
       "resident mutation intent does not match its compiled command"},
      {"effects miscounted", [](auto& x) { x.receipts.back().output_cardinality = 1; },
       "resident mutation effect receipt does not match command 1 attempts/effects"},
      {"receipt dropped", [](auto& x) { x.receipts.pop_back(); },
       "resident mutation result omitted an execution obligation receipt"},
      {"foreign execution",
       [](auto& x) {
         x.execution = {9, 9};
       },
       "resident mutation result belongs to a different execution"},
  };
  for (const auto& c : cases) {
    ResidentMutationProgramResult forged = *clean;
    c.forge(forged);
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(forged), p, 0, {7, 8},
                                                                           ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(checked.error().message(), c.message) << c.name;
  }
}

// Three nodes, 100 to 102, whose a is 10, 20 and 30.
ResidentReference three() {
  std::vector<testing::NodeSpec> nodes;
  for (std::uint64_t i = 0; i < 3; ++i)
    nodes.push_back({100 + i, {1}, {{PropertyId(1), ScalarValue::integer(10 * static_cast<std::int64_t>(i + 1))}}});
  return ResidentReference::from_image(ResidentProjectImage::graph_only(make_snapshot(nodes, {})));
}

// Four nodes whose a is 5, -7, absent and 9; s is text on the first.
ResidentReference four() {
  return ResidentReference::from_image(ResidentProjectImage::graph_only(
      make_snapshot({{7, {1}, {{PropertyId(1), ScalarValue::integer(5)}, {PropertyId(3), ScalarValue::string("x")}}},
                     {8, {1}, {{PropertyId(1), ScalarValue::integer(-7)}}},
                     {9, {1}, {}},
                     {10, {1}, {{PropertyId(1), ScalarValue::integer(9)}}}},
                    {})));
}

using Stage = ResidentMutationPostStage::Kind;
using Source = ResidentMutationProjectionSource::Kind;

ResidentMutationPropertySource property_a() { return {kStart, 0, PropertyId(1)}; }
ResidentMutationProjectionSource integer_a() { return {Source::IntegerProperty, {}, property_a(), 0}; }
ResidentMutationProjectionSource entity() { return {Source::Entity, kStart, {}, 0}; }
ResidentMutationProjectionSource aggregate() { return {Source::AggregateInteger, {}, {}, 0}; }
ResidentMutationPostStage project(ResidentMutationProjectionSource s) {
  ResidentMutationPostStage stage;
  stage.columns = {s};
  return stage;
}
ResidentMutationPostStage stage_of(Stage kind, std::uint64_t rows = 0) {
  ResidentMutationPostStage stage;
  stage.kind = kind;
  stage.rows = rows;
  stage.source = property_a();
  return stage;
}
ResidentMutationPostStage modulo(std::int64_t divisor, std::int64_t operand) {
  ResidentMutationPostStage stage = stage_of(Stage::FilterIntegerModuloEquals);
  stage.divisor = divisor;
  stage.operand = operand;
  return stage;
}

// `SET f = 0` over the four nodes, then the given tail, sealed against the
// image's generation.
ResidentMutationProgram continued(const ResidentReference& r, std::vector<ResidentMutationPostStage> stages,
                                  ResidentMutationProjectionSource output,
                                  ScalarValue written = ScalarValue::integer(0)) {
  ResidentMutationProgram p = base();
  command(p, set(1, 0), {ResidentMutationValueInstruction::of_constant(std::move(written))});
  ResidentMutationContinuation c;
  c.expected_bookmark = r.bookmark;
  c.expected_graph_revision = r.graph_revision;
  c.expected_layout_version = r.layout_version;
  c.stages = std::move(stages);
  c.outputs = {{"out", output}};
  c.maximum_read_dependencies = 4;
  c.maximum_output_rows = 4;
  c.maximum_output_cells = 4;
  p.continuation = std::move(c);
  return sealed(std::move(p), 4);
}

const std::vector<std::uint32_t> kFour{0, 1, 2, 3};
const std::vector<std::uint64_t> kFourIds{7, 8, 9, 10};

types::Result<ResidentMutationProgramResult> run_four(const ResidentMutationProgram& p, const ResidentReference& r) {
  auto out = execute_cpu_mutation_program(p, r, kFour, types::CancellationToken());
  if (!out) return out;
  return ResidentMutationProgramResult::validate_for_publication(std::move(*out), p, 0, kFourIds,
                                                                 ResidentDeviceCompletion::CpuReference);
}

TEST(CpuMutationContinuation, StagesKeepTheRowsTheHostWould) {
  struct Case {
    const char* name;
    std::vector<ResidentMutationPostStage> stages;
    ResidentMutationProjectionSource output;
    std::vector<std::int64_t> values;  // integer outputs, null as INT64_MIN
    std::vector<std::uint32_t> slots;  // entity outputs
  };
  constexpr std::int64_t kNull = INT64_MIN;
  const std::vector<Case> cases = {
      {"every row, null where absent", {project(integer_a())}, integer_a(), {5, -7, kNull, 9}, {}},
      // -7 % 3 is -1 with the dividend's sign; the absent value drops out.
      {"modulo with a negative operand", {modulo(3, -1), project(integer_a())}, integer_a(), {-7}, {}},
      {"INT64 divisor -1", {modulo(-1, 0), project(integer_a())}, integer_a(), {5, -7, 9}, {}},
      {"skip past the end", {project(entity()), stage_of(Stage::Skip, 10)}, entity(), {}, {}},
      {"limit 0", {project(entity()), stage_of(Stage::Limit, 0)}, entity(), {}, {}},
      {"skip then limit",
       {project(entity()), stage_of(Stage::Skip, 1), stage_of(Stage::Limit, 2)},
       entity(),
       {},
       {1, 2}},
      {"sum skips nulls", {stage_of(Stage::SumInteger)}, aggregate(), {7}, {}},
      {"sum of no rows is 0", {modulo(2, 5), stage_of(Stage::SumInteger)}, aggregate(), {0}, {}},
      // A count sees the rows the stages before it kept: 5 and 9 (-7 % 2 is
      // -1), none, the three SKIP leaves.
      {"count of the filtered rows", {modulo(2, 1), stage_of(Stage::CountRows)}, aggregate(), {2}, {}},
      {"count of no rows is 0", {modulo(2, 5), stage_of(Stage::CountRows)}, aggregate(), {0}, {}},
      {"count after paging",
       {project(entity()), stage_of(Stage::Skip, 1), stage_of(Stage::CountRows)},
       aggregate(),
       {3},
       {}},
  };
  const ResidentReference r = four();
  for (const auto& c : cases) {
    auto out = run_four(continued(r, c.stages, c.output), r);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    ASSERT_TRUE(out->completion) << c.name;
    ASSERT_EQ(out->completion->columns.size(), 1u) << c.name;
    const auto& col = out->completion->columns[0];
    if (c.output.kind == Source::Entity) {
      EXPECT_EQ(col.slots, c.slots) << c.name;
      continue;
    }
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < col.values.size(); ++i) values.push_back(col.validity[i] ? col.values[i] : kNull);
    EXPECT_EQ(values, c.values) << c.name;
  }
}

TEST(CpuMutationContinuation, RefusalsNameTheirRule) {
  const ResidentReference r = four();
  struct Case {
    const char* name;
    ResidentMutationProgram program;
    ErrorCode code;
    const char* message;
  };
  ResidentMutationProgram stale = continued(r, {project(integer_a())}, integer_a());
  stale.continuation->expected_graph_revision += 1;
  // A text written to the property the tail reads as an integer; written to
  // another one it is admitted (below).
  ResidentMutationProgram text_read = continued(r, {project(integer_a())}, integer_a(), ScalarValue::string("x"));
  text_read.commands[0].operation.property_name = 0;
  ResidentMutationProgram not_null = continued(r, {project(integer_a())}, integer_a());
  not_null.continuation->outputs[0].source.kind = Source::PropertyIsNotNull;
  not_null.continuation->stages[0].columns[0].kind = Source::PropertyIsNotNull;
  ResidentMutationProgram text = continued(r, {project(integer_a())}, integer_a());
  text.continuation->stages[0].columns[0].property = {kStart, 2, PropertyId(3)};
  text.continuation->outputs[0].source.property = {kStart, 2, PropertyId(3)};
  const std::vector<Case> cases = {
      {"paging after a sum", continued(r, {stage_of(Stage::SumInteger), stage_of(Stage::Limit, 1)}, aggregate()),
       ErrorCode::QueryType, "resident mutation continuation cannot paginate after global aggregation in this phase"},
      {"aggregate without a sum", continued(r, {project(aggregate())}, aggregate()), ErrorCode::QueryType,
       "resident mutation continuation projects an absent aggregate"},
      {"modulo by zero", continued(r, {modulo(0, 0), project(integer_a())}, integer_a()), ErrorCode::QueryType,
       "resident mutation continuation has an invalid post-write filter"},
      {"a text written, an integer returned", text_read, ErrorCode::GpuAdmissionFailure,
       "resident mutation continuation admits non-integer scalar mutation values only for entity-only output"},
      {"a null test after a SET", not_null, ErrorCode::QueryType,
       "resident post-overlay existence values require static REMOVE commands"},
      {"another generation", stale, ErrorCode::GpuAdmissionFailure,
       "CPU mutation continuation expected a different immutable resident generation"},
      {"a text property", text, ErrorCode::GpuAdmissionFailure,
       "CPU resident mutation continuation leaves a non-integer property to the host"},
  };
  for (const auto& c : cases) {
    auto out = run_four(c.program, r);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code(), c.code) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
  // Returning only the nodes admits the text, and so does an integer read
  // of another property.
  EXPECT_TRUE(run_four(continued(r, {project(entity())}, entity(), ScalarValue::string("x")), r));
  EXPECT_TRUE(run_four(continued(r, {project(integer_a())}, integer_a(), ScalarValue::string("x")), r));
}

// A value each row computes from its properties after the writes.
ResidentMutationProjectionSource row_value(std::uint16_t index) { return {Source::RowValue, {}, {}, index}; }
ResidentMutationRowValue row_expression(std::vector<ResidentMutationPropertySource> reads,
                                        ResidentQuantifierExpression e) {
  ResidentMutationRowValue v;
  v.slot_count = static_cast<std::uint16_t>(reads.size());
  v.reads = std::move(reads);
  v.expression = std::move(e);
  v.list_capacity = kQuantifierMaxListItems;
  return v;
}

TEST(CpuMutationContinuation, RowValuesAreTheHostsValues) {
  using Q = ResidentQuantifierExpression;
  using QV = ResidentQuantifierValue;
  using B = ResidentQuantifierBinary;
  const ResidentMutationPropertySource f{kStart, 1, PropertyId(2)}, s{kStart, 2, PropertyId(3)};
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
  struct Case {
    const char* name;
    ScalarValue written;  // to f
    std::vector<ResidentMutationPropertySource> reads;
    Q expression;
    std::vector<QV> values;
  };
  const std::vector<Case> cases = {
      {"a text read back, null where absent",
       ScalarValue::integer(0),
       {s},
       Q::of_slot(0),
       {QV::of_string("x"), QV::null(), QV::null(), QV::null()}},
      {"the float written, doubled",
       ScalarValue::float_(1.5),
       {f},
       Q::of_binary(Q::of_slot(0), B::Multiply, Q::of_literal(QV::of_integer(2))),
       std::vector<QV>(4, QV::of_float(3.0))},
      {"an integer plus the float, null stays null",
       ScalarValue::float_(0.5),
       {property_a(), f},
       Q::of_binary(Q::of_slot(0), B::Add, Q::of_slot(1)),
       {QV::of_float(5.5), QV::of_float(-6.5), QV::null(), QV::of_float(9.5)}},
      {"infinity times zero is NaN",
       ScalarValue::float_(INFINITY),
       {f},
       Q::of_binary(Q::of_slot(0), B::Multiply, Q::of_literal(QV::of_integer(0))),
       std::vector<QV>(4, QV::of_float(nan))},
  };
  const ResidentReference r = four();
  for (const auto& c : cases) {
    ResidentMutationProgram p = continued(r, {project(row_value(0))}, row_value(0), c.written);
    p.continuation->row_values = {row_expression(c.reads, c.expression)};
    auto out = run_four(p, r);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    ASSERT_TRUE(out->completion) << c.name;
    const auto& col = out->completion->columns[0];
    EXPECT_EQ(col.kind, ResidentMutationRelationColumn::Kind::RowValue) << c.name;
    EXPECT_EQ(col.computed_values, c.values) << c.name;
  }

  // A row the host's RETURN fails on leaves the statement to it, even when
  // a LIMIT after the projection drops that row.
  ResidentMutationProgram bad =
      continued(r, {project(row_value(0)), stage_of(Stage::Limit, 0)}, row_value(0), ScalarValue::integer(0));
  bad.continuation->row_values = {
      row_expression({s}, Q::of_binary(Q::of_slot(0), B::Multiply, Q::of_literal(QV::of_integer(2))))};
  auto refused = run_four(bad, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);

  // A row value of a slot its reads do not fill is malformed.
  ResidentMutationProgram unread = continued(r, {project(row_value(0))}, row_value(0));
  unread.continuation->row_values = {row_expression({}, Q::of_slot(0))};
  EXPECT_FALSE(unread.validate(0));
  ResidentMutationProgram absent = continued(r, {project(row_value(1))}, row_value(1));
  absent.continuation->row_values = {row_expression({s}, Q::of_slot(0))};
  EXPECT_FALSE(absent.validate(0));
}

TEST(CpuNodeMutation, ArithmeticIsTheHostsOrLeftToIt) {
  const auto constant = [](ScalarValue v) { return ResidentMutationValueInstruction::of_constant(std::move(v)); };
  const auto op = [](VKind kind) {
    ResidentMutationValueInstruction v;
    v.kind = kind;
    v.left = 0;
    v.right = 1;
    return v;
  };
  const std::uint64_t kNanBits = 0x7ff8000000000000;
  struct Case {
    const char* name;
    VKind kind;
    ScalarValue left, right;
    std::optional<ScalarValue> written;  // none: left to the host
  };
  const std::vector<Case> cases = {
      {"integer product", VKind::Multiply, ScalarValue::integer(-3), ScalarValue::integer(7),
       ScalarValue::integer(-21)},
      {"integer difference", VKind::Subtract, ScalarValue::integer(1), ScalarValue::integer(8),
       ScalarValue::integer(-7)},
      {"integer times float", VKind::Multiply, ScalarValue::integer(3), ScalarValue::float_(0.5),
       ScalarValue::float_(1.5)},
      {"float minus integer", VKind::Subtract, ScalarValue::float_(0.5), ScalarValue::integer(2),
       ScalarValue::float_(-1.5)},
      {"infinity minus infinity is the canonical NaN", VKind::Subtract, ScalarValue::float_(INFINITY),
       ScalarValue::float_(INFINITY), ScalarValue::float_(std::bit_cast<double>(kNanBits))},
      {"null times a number", VKind::Multiply, ScalarValue::null(), ScalarValue::integer(2), ScalarValue::null()},
      {"null plus a text", VKind::Add, ScalarValue::string("a"), ScalarValue::null(), ScalarValue::null()},
      {"product overflow", VKind::Multiply, ScalarValue::integer(INT64_MAX), ScalarValue::integer(2), std::nullopt},
      {"difference overflow", VKind::Subtract, ScalarValue::integer(INT64_MIN), ScalarValue::integer(1), std::nullopt},
      {"text plus integer", VKind::Add, ScalarValue::string("a"), ScalarValue::integer(1), std::nullopt},
      {"text times integer", VKind::Multiply, ScalarValue::string("a"), ScalarValue::integer(2), std::nullopt},
      {"texts concatenated", VKind::Add, ScalarValue::string("a"), ScalarValue::string("b"), ScalarValue::string("ab")},
      {"empty texts concatenated", VKind::Add, ScalarValue::string(""), ScalarValue::string(""),
       ScalarValue::string("")},
      {"a Boolean", VKind::Add, ScalarValue::boolean(true), ScalarValue::integer(1), std::nullopt},
      {"integer quotient truncates", VKind::Divide, ScalarValue::integer(-7), ScalarValue::integer(2),
       ScalarValue::integer(-3)},
      {"integer remainder keeps the dividend's sign", VKind::Modulo, ScalarValue::integer(-7), ScalarValue::integer(3),
       ScalarValue::integer(-1)},
      {"the lowest integer modulo -1 is 0", VKind::Modulo, ScalarValue::integer(INT64_MIN), ScalarValue::integer(-1),
       ScalarValue::integer(0)},
      {"float quotient by zero", VKind::Divide, ScalarValue::float_(1.0), ScalarValue::integer(0),
       ScalarValue::float_(INFINITY)},
      {"float remainder", VKind::Modulo, ScalarValue::float_(7.5), ScalarValue::integer(2), ScalarValue::float_(1.5)},
      {"null divided by a text", VKind::Divide, ScalarValue::null(), ScalarValue::string("a"), ScalarValue::null()},
      {"a Boolean minus null", VKind::Subtract, ScalarValue::boolean(true), ScalarValue::null(), ScalarValue::null()},
      {"integer division by zero", VKind::Divide, ScalarValue::integer(1), ScalarValue::integer(0), std::nullopt},
      {"integer modulo by zero", VKind::Modulo, ScalarValue::integer(1), ScalarValue::integer(0), std::nullopt},
      {"the lowest integer divided by -1", VKind::Divide, ScalarValue::integer(INT64_MIN), ScalarValue::integer(-1),
       std::nullopt},
      {"a text divided", VKind::Divide, ScalarValue::string("a"), ScalarValue::integer(2), std::nullopt},
  };
  const ResidentReference r = image();
  for (const auto& c : cases) {
    ResidentMutationProgram p = base();
    command(p, set(3, 2), {constant(c.left), constant(c.right), op(c.kind)});
    auto out = run(sealed(std::move(p)), r);
    if (!c.written) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().code(), ErrorCode::GpuAdmissionFailure) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    const ScalarValue& v = out->intents[0].action.value;
    EXPECT_EQ(v.kind(), c.written->kind()) << c.name;
    if (v.kind() == types::ValueKind::Float)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_float()), std::bit_cast<std::uint64_t>(c.written->as_float()))
          << c.name;
    else EXPECT_EQ(v, *c.written) << c.name;
  }
}

TEST(CpuMutationContinuation, ForgedRelationsAreRefused) {
  const ResidentReference r = four();
  const ResidentMutationProgram p =
      continued(r, {modulo(2, 1), project(integer_a()), stage_of(Stage::Skip, 1)}, integer_a());
  auto clean = execute_cpu_mutation_program(p, r, kFour, types::CancellationToken());
  ASSERT_TRUE(clean) << clean.error().message();
  // Receipts: the program's three, then read set, overlay, three stages, final.
  const std::size_t first = 3;
  struct Case {
    const char* name;
    std::function<void(ResidentMutationProgramResult&)> forge;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"filter grows", [&](auto& x) { x.receipts[first + 2].output_cardinality = 5; },
       "resident post-write filter increased row cardinality"},
      {"skip keeps a row", [&](auto& x) { x.receipts[first + 4].output_cardinality = 2; },
       "resident mutation continuation receipt has an impossible stage cardinality"},
      {"relation dropped", [](auto& x) { x.completion.reset(); },
       "resident mutation continuation omitted its private final relation"},
      {"receipt dropped", [](auto& x) { x.receipts.pop_back(); },
       "resident mutation continuation omitted an ordered receipt"},
      {"read set out of order", [](auto& x) { std::swap(x.completion->read_set[0], x.completion->read_set[1]); },
       "resident mutation continuation has a forged, unbounded, or unordered read set"},
      {"row count", [](auto& x) { x.completion->row_count = 2; },
       "resident mutation final relation exceeded or contradicted its admitted shape"},
      {"validity byte", [](auto& x) { x.completion->columns[0].validity[0] = 2; },
       "resident mutation final relation has an invalid typed output column"},
      {"another source", [](auto& x) { x.completion->columns[0].kind = ResidentMutationRelationColumn::Kind::Entity; },
       "resident mutation final relation has an invalid typed output column"},
  };
  for (const auto& c : cases) {
    ResidentMutationProgramResult forged = *clean;
    c.forge(forged);
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(forged), p, 0, kFourIds,
                                                                           ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(checked.error().message(), c.message) << c.name;
  }
  // A count above the rows it counted.
  const ResidentMutationProgram counted = continued(r, {modulo(2, 1), stage_of(Stage::CountRows)}, aggregate());
  auto count = execute_cpu_mutation_program(counted, r, kFour, types::CancellationToken());
  ASSERT_TRUE(count) << count.error().message();
  count->completion->columns[0].values[0] = 3;
  auto overcounted = ResidentMutationProgramResult::validate_for_publication(std::move(*count), counted, 0, kFourIds,
                                                                             ResidentDeviceCompletion::CpuReference);
  ASSERT_FALSE(overcounted);
  EXPECT_EQ(overcounted.error().message(), "resident mutation final relation has an invalid typed output column");
  // A write-only program's result carries no relation.
  ResidentMutationProgram write_only = p;
  write_only.continuation.reset();
  ResidentMutationProgramResult forged = *clean;
  forged.receipts.resize(first);
  auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(forged), write_only, 0, kFourIds,
                                                                         ResidentDeviceCompletion::CpuReference);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "write-only resident mutation forged a post-write completion");
}

// Along a path one node may be bound on several rows: the rows run in the
// host's order, each reading what the rows before it wrote.
TEST(CpuNodeMutation, PathRowsRunInOrderEachReadingTheRowsBefore) {
  const ResidentReference nodes = three();
  const auto constant = [](std::int64_t v) {
    return ResidentMutationValueInstruction::of_constant(ScalarValue::integer(v));
  };
  const auto on = [](ResidentMutationProgram& p, const ResidentEntityBinding& target, ResidentMutationOperation op,
                     std::vector<ResidentMutationValueInstruction> values) {
    command(p, std::move(op), std::move(values));
    p.commands.back().operation.target = target;
  };
  // A chain (0->1, 1->2): node 1 ends the first row and starts the second;
  // a fan-in (0->2, 1->2): node 2 ends both. The host's SET writes row
  // after row, each reading what the rows before left.
  const std::vector<std::uint32_t> chain_start{0, 1}, chain_end{1, 2}, fan_start{0, 1}, fan_end{2, 2};
  struct Case {
    const char* name;
    bool chain;
    std::function<void(ResidentMutationProgram&)> build;
    std::vector<std::int64_t> written;  // each intent's value, in order
    std::vector<bool> effects;
  };
  const std::vector<Case> cases = {
      {"a value written on one row, read on the next",
       true,
       [&](ResidentMutationProgram& p) { on(p, kEnd, set(0, 0), {read(0, p)}); },
       {10, 10},
       {true, true}},
      {"a value read on one row, written on the next",
       true,
       [&](ResidentMutationProgram& p) { on(p, kStart, set(0, 0), {read(0, p, kEnd)}); },
       {20, 30},
       {true, true}},
      {"a node written twice from other nodes",
       false,
       [&](ResidentMutationProgram& p) { on(p, kEnd, set(1, 0), {read(0, p)}); },
       {10, 20},
       {true, true}},
      {"a node counted up twice",
       false,
       [&](ResidentMutationProgram& p) {
         on(p, kEnd, set(0, 2), {read(0, p, kEnd), constant(1), add(0, 1)});
       },
       {31, 32},
       {true, true}},
      {"a value written twice alike, then read",
       false,
       [&](ResidentMutationProgram& p) {
         on(p, kEnd, set(1, 0), {constant(5)});
         on(p, kStart, set(1, 1), {read(1, p, kEnd)});
       },
       {5, 5, 5, 5},
       {true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMutationProgram p = base();
    c.build(p);
    p = sealed(std::move(p), 2);
    CpuMutationRows rows;
    rows.nodes = {c.chain ? std::span<const std::uint32_t>(chain_start) : std::span<const std::uint32_t>(fan_start),
                  c.chain ? std::span<const std::uint32_t>(chain_end) : std::span<const std::uint32_t>(fan_end)};
    auto out = execute_cpu_mutation_program(p, nodes, rows, 2, {}, types::CancellationToken());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->intents.size(), c.written.size());
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      EXPECT_EQ(out->intents[i].action.value, ScalarValue::integer(c.written[i])) << i;
      EXPECT_EQ(out->intents[i].effect, c.effects[i]) << i;
    }
  }
}

TEST(CpuNodeMutation, NullBindingsAreSkippedAndReadAsNull) {
  // An optional part reaches node 1 from node 0 and misses on the row of
  // node 1.
  const ResidentReference nodes = three();
  ResidentMutationProgram p = base();
  // end.f = 7, then start.s = end.a
  command(p, set(1, 0), {ResidentMutationValueInstruction::of_constant(ScalarValue::integer(7))});
  p.commands.back().operation.target = kEnd;
  command(p, set(2, 1), {read(0, p, kEnd)});
  p = sealed(std::move(p), 2);
  const std::vector<std::uint32_t> starts{0, 1}, ends{1, kNullRow};
  CpuMutationRows rows;
  rows.nodes = {starts, ends};
  auto out = execute_cpu_mutation_program(p, nodes, rows, 2, {}, types::CancellationToken());
  ASSERT_TRUE(out) << out.error().message();
  // No attempt on the null end; the start's read of it is null, over no
  // value there: no effect.
  ASSERT_EQ(out->intents.size(), 3u);
  EXPECT_EQ(std::pair(out->intents[0].row, out->intents[0].command), std::pair(0u, std::uint16_t{0}));
  EXPECT_EQ(out->intents[1].action.value, ScalarValue::integer(20));
  EXPECT_EQ(std::pair(out->intents[2].row, out->intents[2].command), std::pair(1u, std::uint16_t{1}));
  EXPECT_TRUE(out->intents[2].action.value.is_null());
  EXPECT_FALSE(out->intents[2].effect);

  ResidentMutationTargets targets;
  targets.nodes = {{100, 101}, {101, kResidentMutationNoTarget}};
  auto checked = validate_mutation_result(*out, p, 0, targets, ResidentDeviceCompletion::CpuReference);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->intents.size(), 2u);
  // A claim on the null row is refused, whatever target it names.
  for (std::uint64_t target : {std::uint64_t{101}, kResidentMutationNoTarget}) {
    ResidentMutationProgramResult forged = *out;
    ResidentMutationIntent intent = forged.intents[0];
    intent.row = 1;
    intent.target = target;
    forged.intents.insert(forged.intents.begin() + 2, intent);
    auto refused = validate_mutation_result(std::move(forged), p, 0, targets, ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "resident mutation intent does not match its compiled command");
  }
}

// A program keeps at least one command: one whose items were all left out
// (their target null on every row) is no program, as an empty one is not;
// the compiler leaves such statements to the host.
TEST(CpuNodeMutation, ProgramWithoutCommandsIsMalformed) {
  for (std::uint16_t left_out : {0, 2}) {
    ResidentMutationProgram p = base();
    p.null_target_items = left_out;
    p = sealed(std::move(p), 2);
    auto checked = p.validate(0);
    ASSERT_FALSE(checked) << left_out;
    EXPECT_EQ(checked.error().message(), "resident mutation program must contain a bounded command list");
  }
}

}  // namespace
}  // namespace qv::execution::node_mutation
