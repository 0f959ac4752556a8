// The node-pipeline mutation program: its validation, the effects the CPU
// reference finds (as the host's SET and REMOVE would), and the result check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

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

ResidentMutationValueInstruction read(std::uint16_t name, const ResidentMutationProgram& p) {
  ResidentMutationValueInstruction v;
  v.kind = VKind::Property;
  v.binding = kStart;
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
CpuResident image() {
  return CpuResident::from_image(
      ResidentProjectImage::graph_only(make_snapshot({{7,
                                                       {1},
                                                       {{PropertyId(1), ScalarValue::integer(1)},
                                                        {PropertyId(2), ScalarValue::float_(0.0)},
                                                        {PropertyId(3), ScalarValue::string("x")}}}},
                                                     {})));
}

types::Result<ResidentMutationProgramResult> run(const ResidentMutationProgram& p, const CpuResident& r) {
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
  const CpuResident r = image();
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

  // An addition the host answers in its own way leaves the statement to it.
  ResidentMutationProgram strings = base();
  command(strings, set(2, 2), {read(2, strings), read(2, strings), add(0, 1)});
  auto refused = run(sealed(std::move(strings)), image());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST(ResidentMutationProgramResult, ForgedClaimsAreRefused) {
  ResidentMutationProgram p = base();
  command(p, set(0, 0), {ResidentMutationValueInstruction::of_constant(ScalarValue::integer(2))});
  command(p, with_labels(Op::RemoveLabels, {0}));
  const std::vector<std::uint32_t> rows{0, 1};
  const CpuResident r = CpuResident::from_image(ResidentProjectImage::graph_only(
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

}  // namespace
}  // namespace qv::execution::node_mutation
