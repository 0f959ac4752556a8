#include "gpu/metal/quantifier_programs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_fixture.h"
#include "execution/backend/resident_quantifier_blocks.h"
#include "execution/cpu/cpu_quantifier.h"
#include "execution/result/value.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::quantifier_programs_test {
namespace {

using execution::ResidentQuantifierProgramRequest;
using execution::ResidentQuantifierProgramResult;
using types::ErrorCode;
using V = execution::ResidentQuantifierValue;
using E = execution::ResidentQuantifierExpression;
using B = execution::ResidentQuantifierBinary;
using U = execution::ResidentQuantifierUnary;
using F = execution::ResidentQuantifierFunction;
using Q = execution::ResidentQuantifierKind;
using Stage = execution::ResidentQuantifierStage;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

E lit(V v) { return E::of_literal(std::move(v)); }
E slot(std::uint16_t s) { return E::of_slot(s); }
E bin(E a, B op, E b) { return E::of_binary(std::move(a), op, std::move(b)); }
E un(U op, E a) {
  E e;
  e.kind = E::Kind::Unary;
  e.unary = op;
  e.children.push_back(std::move(a));
  return e;
}
E is_null(E a, bool negated) {
  E e;
  e.kind = E::Kind::IsNull;
  e.negated = negated;
  e.children.push_back(std::move(a));
  return e;
}
E call(F f, std::vector<E> args) {
  E e;
  e.kind = E::Kind::Function;
  e.function = f;
  e.children = std::move(args);
  return e;
}
E list_of(std::vector<E> items) {
  E e;
  e.kind = E::Kind::List;
  e.children = std::move(items);
  return e;
}
E quantified(Q q, std::uint16_t var, E list, E body) {
  E e;
  e.kind = E::Kind::Predicate;
  e.quantifier = q;
  e.slot = var;
  e.children.push_back(std::move(list));
  e.children.push_back(std::move(body));
  return e;
}
// A searched CASE when `operand` is absent.
E case_of(std::optional<E> operand, std::vector<E> alternatives, std::optional<E> otherwise) {
  E e;
  e.kind = E::Kind::Case;
  if (operand) e.operand = std::make_unique<E>(std::move(*operand));
  e.children = std::move(alternatives);
  if (otherwise) e.default_ = std::make_unique<E>(std::move(*otherwise));
  return e;
}
V ints(std::initializer_list<std::int64_t> xs) {
  std::vector<V> items;
  for (auto x : xs) items.push_back(V::of_integer(x));
  return V::of_list(std::move(items));
}
Stage project(std::vector<std::pair<std::uint16_t, E>> bindings, bool keep = true) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.keep_scope = keep;
  for (auto& [out, e] : bindings) s.bindings.push_back({out, std::move(e)});
  return s;
}
Stage filter(E e) {
  Stage s;
  s.kind = Stage::Kind::Filter;
  s.expression = std::move(e);
  return s;
}
Stage unwind_to(std::uint16_t out, E list) {
  Stage s;
  s.kind = Stage::Kind::Unwind;
  s.expression = std::move(list);
  s.output = out;
  return s;
}
Stage count_to(std::uint16_t out) {
  Stage s;
  s.kind = Stage::Kind::GroupCount;
  s.count_outputs = {out};
  return s;
}

execution::ResidentExecutionObligation obligation(std::uint64_t id, std::uint16_t scope) {
  using execution::ResidentObligationScope;
  return {id, execution::ResidentObligationKind::Expression,
          ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, scope)};
}

execution::ResidentQuantifierSource range_source(std::int64_t start, std::int64_t end, std::int64_t step) {
  execution::ResidentQuantifierRangeSource r;
  r.request.start = start;
  r.request.end = end;
  r.request.step = step;
  r.output = 0;
  r.obligation = obligation(900, 65533);
  return r;
}

struct ListSource {
  std::vector<execution::ResultValue> items;
  execution::ResidentQuantifierSource source() const {
    execution::ResidentQuantifierParameterListSource s;
    s.parameter = "xs";
    s.items = items;
    s.output = 0;
    s.obligation = obligation(901, 65532);
    return s;
  }
};

types::Result<ResidentQuantifierProgramRequest> request_of(execution::ResidentQuantifierSource source,
                                                           std::vector<Stage> stages,
                                                           std::vector<std::uint16_t> outputs,
                                                           std::uint64_t max_rows = 1u << 20,
                                                           std::uint64_t max_list_items = 64) {
  if (auto* range = std::get_if<execution::ResidentQuantifierRangeSource>(&source))
    range->request.max_values = max_rows;
  execution::ResidentQuantifierProgram p;
  p.slot_count = 8;
  p.stages = std::move(stages);
  for (std::size_t i = 0; i < outputs.size(); ++i) p.outputs.push_back({fmt::format("c{}", i), outputs[i]});
  return ResidentQuantifierProgramRequest::build_with_source({}, {3, 4}, std::move(source), std::move(p), max_rows,
                                                             max_list_items, 0);
}

bool is_refusal(const types::Error& e) {
  return e.code() == ErrorCode::GpuAdmissionFailure &&
         (e.message().starts_with("the device does not answer") ||
          e.message() == "Metal quantifier list expression exceeds its admitted item capacity");
}

types::Result<ResidentQuantifierProgramResult> on_device(const tensor::MetalDevice& device,
                                                         const ResidentQuantifierProgramRequest& request,
                                                         std::uint64_t block = kQuantifierPassRows) {
  types::CancellationToken cancel;
  const auto image = QV_TRY(build_quantifier_image(request));
  return device_quantifier_program(device, request, image, cancel, block);
}

// The device's answer is the reference's: rows bit for bit, receipts (the
// completion aside) and errors. Returns false where the device refused.
bool expect_same_answer(const tensor::MetalDevice& device, const ResidentQuantifierProgramRequest& request,
                        const std::string& what, std::uint64_t block = kQuantifierPassRows) {
  types::CancellationToken cancel;
  const auto host = execution::execute_cpu_quantifier_program(request, cancel);
  const auto got = on_device(device, request, block);
  if (!got && is_refusal(got.error())) return false;
  EXPECT_EQ(got.has_value(), host.has_value())
      << what << ": " << (got ? host.error().message() : got.error().message());
  if (!got || !host) {
    if (!got && !host) {
      EXPECT_EQ(got.error().code(), host.error().code()) << what;
      EXPECT_EQ(got.error().message(), host.error().message()) << what;
    }
    return true;
  }
  EXPECT_EQ(got->rows.width(), host->rows.width()) << what;
  EXPECT_EQ(got->rows.cells(), host->rows.cells()) << what;
  EXPECT_EQ(got->receipts.size(), host->receipts.size()) << what;
  for (std::size_t i = 0; i < std::min(got->receipts.size(), host->receipts.size()); ++i) {
    EXPECT_EQ(got->receipts[i].obligation, host->receipts[i].obligation) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].input_cardinality, host->receipts[i].input_cardinality) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].output_cardinality, host->receipts[i].output_cardinality) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].completion, execution::ResidentDeviceCompletion::Metal) << what;
  }
  EXPECT_TRUE(execution::validate_quantifier_result(*got, request, execution::ResidentDeviceCompletion::Metal)) << what;
  return true;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The values the random programs draw from: integer and float edges, NaN,
// signed zeros, truth values, null, texts and lists of them.
std::vector<V> palette() {
  std::vector<V> p = {
      V::null(),
      V::of_boolean(true),
      V::of_boolean(false),
      V::of_integer(0),
      V::of_integer(1),
      V::of_integer(-1),
      V::of_integer(7),
      V::of_integer(INT64_MAX),
      V::of_integer(INT64_MIN),
      V::of_integer((std::int64_t{1} << 53) + 1),
      V::of_float(0.0),
      V::of_float(-0.0),
      V::of_float(1.5),
      V::of_float(-2.5),
      V::of_float(kNaN),
      V::of_float(kInf),
      V::of_float(-kInf),
      V::of_float(9007199254740992.0),
      V::of_float(9223372036854775808.0),
      V::of_float(-9223372036854775808.0),
      V::of_string(""),
      V::of_string("a"),
      V::of_string("ab"),
      V::of_string("b\xc3\xa9"),
      ints({}),
      ints({1, 2, 3}),
      V::of_list({V::null(), V::of_integer(2)}),
      V::of_list({V::of_float(kNaN), V::of_float(0.5), V::of_boolean(true)}),
      V::of_list({ints({1}), V::of_string("a")}),
  };
  return p;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed), palette_(palette()) {}

  // Plain numbers half the time, so that most programs get past their
  // first operator; any value of the palette otherwise.
  V value() {
    const std::size_t r = pick(10);
    if (r < 5) {
      const V plain[] = {V::of_integer(0), V::of_integer(1),  V::of_integer(-1), V::of_integer(7),
                         V::of_float(1.5), V::of_float(-2.5), V::of_float(0.0),  V::of_boolean(true)};
      return plain[pick(std::size(plain))];
    }
    if (r < 7) return palette_[pick(20)];
    return palette_[pick(palette_.size())];
  }

  // A number (an integer-valued slot where `bound` slots hold numbers) or
  // a truth value, so that most typed programs answer rather than fail.
  E number(int depth, std::uint16_t bound) {
    switch (depth <= 0 ? pick(2) : pick(7)) {
      case 0: return bound > 0 ? slot(static_cast<std::uint16_t>(pick(bound))) : lit(V::of_integer(3));
      case 1: return lit(pick(5) == 0 ? V::null() : palette_[3 + pick(17)]);
      case 2:
      case 3: {
        constexpr B ops[] = {B::Add, B::Subtract, B::Multiply, B::Divide, B::Modulo};
        return bin(number(depth - 1, bound), ops[pick(5)], number(depth - 1, bound));
      }
      case 4: return un(pick(2) == 0 ? U::Negative : U::Positive, number(depth - 1, bound));
      case 5: {
        std::vector<E> alternatives;
        alternatives.push_back(truth(depth - 1, bound));
        alternatives.push_back(number(depth - 1, bound));
        return case_of(std::nullopt, std::move(alternatives), number(depth - 1, bound));
      }
      default: {
        const F f = pick(2) == 0 ? F::Size : F::Head;
        std::vector<E> args;
        args.push_back(lit(pick(2) == 0 ? ints({4, 5, 6}) : V::of_list({V::of_float(0.5), V::null()})));
        return call(f, std::move(args));
      }
    }
  }
  E truth(int depth, std::uint16_t bound) {
    switch (depth <= 0 ? 0 : pick(6)) {
      case 0:
      case 1: {
        constexpr B ops[] = {B::Equal, B::NotEqual, B::Less, B::LessOrEqual, B::Greater, B::GreaterOrEqual};
        return bin(number(depth - 1, bound), ops[pick(6)], number(depth - 1, bound));
      }
      case 2: {
        constexpr B ops[] = {B::And, B::Or, B::Xor};
        return bin(truth(depth - 1, bound), ops[pick(3)], truth(depth - 1, bound));
      }
      case 3: return un(U::Not, truth(depth - 1, bound));
      case 4: return is_null(number(depth - 1, bound), pick(2) == 1);
      default: {
        constexpr Q qs[] = {Q::All, Q::Any, Q::None, Q::Single};
        const auto var = static_cast<std::uint16_t>(bound + 1 + pick(2));
        const V lists[] = {ints({}), ints({1, 2, 3}), V::of_list({V::null(), V::of_integer(2)}),
                           V::of_list({V::of_float(kNaN), V::of_float(0.5), V::of_integer(-4)})};
        E list = lit(lists[pick(4)]);
        if (pick(3) == 0) list = list_of({number(depth - 1, bound), number(depth - 1, bound)});
        return quantified(qs[pick(4)], var, std::move(list), truth(depth - 1, static_cast<std::uint16_t>(var + 1)));
      }
    }
  }

  V list_value() { return palette_[24 + pick(palette_.size() - 24)]; }

  // An expression over the bound slots (0 the source, 1..3 projected).
  E expression(int depth, std::uint16_t bound) {
    const std::size_t kinds = depth <= 0 ? 2 : 11;
    switch (pick(kinds)) {
      case 0: return slot(static_cast<std::uint16_t>(pick(bound)));
      case 1: return lit(value());
      case 2:
      case 3: {
        constexpr B ops[] = {B::Or,       B::Xor,         B::And,     B::Equal,          B::NotEqual,
                             B::Less,     B::LessOrEqual, B::Greater, B::GreaterOrEqual, B::Add,
                             B::Subtract, B::Multiply,    B::Divide,  B::Modulo,         B::StartsWith,
                             B::EndsWith, B::Contains};
        return bin(expression(depth - 1, bound), ops[pick(std::size(ops))], expression(depth - 1, bound));
      }
      case 4: {
        constexpr U ops[] = {U::Not, U::Positive, U::Negative};
        return un(ops[pick(3)], expression(depth - 1, bound));
      }
      case 5: return is_null(expression(depth - 1, bound), pick(2) == 1);
      case 6: {
        constexpr F fs[] = {F::Size, F::Coalesce, F::Head};
        std::vector<E> args;
        const std::size_t n = 1 + pick(2);
        for (std::size_t i = 0; i < n; ++i) args.push_back(expression(depth - 1, bound));
        return call(fs[pick(3)], std::move(args));
      }
      case 7: {
        std::vector<E> alternatives;
        const bool simple = pick(2) == 1;
        for (std::size_t i = 0, n = 1 + pick(2); i < n; ++i) {
          alternatives.push_back(expression(depth - 1, bound));
          alternatives.push_back(expression(depth - 1, bound));
        }
        std::optional<E> otherwise;
        if (pick(2) == 1) otherwise = expression(depth - 1, bound);
        std::optional<E> operand;
        if (simple) operand = expression(depth - 1, bound);
        return case_of(std::move(operand), std::move(alternatives), std::move(otherwise));
      }
      case 8: {
        std::vector<E> items;
        for (std::size_t i = 0, n = pick(4); i < n; ++i) items.push_back(expression(depth - 1, bound));
        return list_of(std::move(items));
      }
      default: {
        constexpr Q qs[] = {Q::All, Q::Any, Q::None, Q::Single};
        const auto var = static_cast<std::uint16_t>(4 + pick(2));
        E list = pick(4) != 0 ? lit(list_value()) : expression(depth - 1, bound);
        // The body reads the item most of the time.
        E body = bin(slot(var), pick(2) == 0 ? B::Greater : B::Equal, expression(depth - 1, bound));
        if (pick(4) == 0) body = expression(depth - 1, static_cast<std::uint16_t>(var + 1));
        return quantified(qs[pick(4)], var, std::move(list), std::move(body));
      }
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
  std::vector<V> palette_;
};

execution::ResultValue result_value(const V& v) {
  switch (v.kind) {
    case V::Kind::Null: return execution::ResultValue(types::ScalarValue::null());
    case V::Kind::Boolean: return execution::ResultValue(types::ScalarValue::boolean(v.boolean));
    case V::Kind::Integer: return execution::ResultValue(types::ScalarValue::integer(v.integer));
    case V::Kind::Float: return execution::ResultValue(types::ScalarValue::float_(v.as_float()));
    case V::Kind::String: return execution::ResultValue(types::ScalarValue::string(v.text));
    case V::Kind::List: {
      std::vector<execution::ResultValue> items;
      for (const auto& i : v.items) items.push_back(result_value(i));
      return execution::ResultValue(std::move(items));
    }
    case V::Kind::Map: break;
  }
  return execution::ResultValue(types::ScalarValue::null());
}

// Random programs over every source kind: projections, filters and counts
// whose expressions mix every operator, CASE, the functions and nested list
// predicates over values of every kind. Every program the device takes
// answers as the reference does, its failures included.
TEST(DeviceQuantifierPrograms, RandomProgramsAnswerAsTheReference) {
  const auto device = strict_device();
  Generator g(20261230);
  std::size_t answered = 0, failed = 0, total = 0, unwound = 0;
  for (int round = 0; round < 1500; ++round) {
    ListSource list;
    for (std::size_t i = 0, n = g.pick(12); i < n; ++i)
      list.items.push_back(result_value(g.pick(3) == 0 ? g.list_value() : g.value()));
    execution::ResidentQuantifierSource source;
    switch (round % 3) {
      case 0: source = list.source(); break;
      case 1: source = range_source(-3, static_cast<std::int64_t>(g.pick(20)), 1 + g.pick(3)); break;
      default: source = execution::ResidentQuantifierUnitSource{}; break;
    }
    const std::uint16_t bound = round % 3 == 2 ? 0 : 1;
    // Typed rounds: numbers and truth values over a source of numbers.
    const bool typed = round % 5 < 3;
    if (typed && round % 3 == 0) {
      list.items.clear();
      for (std::size_t i = 0, n = g.pick(12); i < n; ++i)
        list.items.push_back(
            result_value(g.pick(6) == 0 ? V::null() : V::of_integer(static_cast<std::int64_t>(g.pick(9)) - 4)));
      source = list.source();
    }
    std::vector<Stage> stages;
    std::vector<std::uint16_t> outputs;
    if (bound == 0) {
      stages.push_back(project({{0, lit(typed ? V::of_integer(5) : g.value())}}, g.pick(2) == 1));
    }
    if (typed) {
      stages.push_back(project({{1, g.number(3, 1)}, {2, g.truth(3, 1)}}));
      if (g.pick(2) == 1) stages.push_back(filter(g.truth(3, 2)));
      // An UNWIND of a literal, a built or a source list, now and then.
      if (g.pick(3) == 0) {
        E list = g.pick(2) == 0 ? lit(g.list_value()) : list_of({g.number(2, 2), g.number(1, 2)});
        if (g.pick(4) == 0) list = slot(0);
        stages.push_back(unwind_to(7, std::move(list)));
        if (g.pick(2) == 0) stages.push_back(filter(is_null(slot(7), true)));
      }
    } else {
      stages.push_back(project({{1, g.expression(3, 1)}, {2, g.expression(3, 1)}}));
      if (g.pick(2) == 1) stages.push_back(filter(g.expression(3, 3)));
      if (g.pick(4) == 0) stages.push_back(unwind_to(7, g.expression(2, 3)));
    }
    if (g.pick(4) == 0) {
      stages.push_back(count_to(6));
      outputs = {6};
    } else {
      stages.push_back(project({{3, typed ? g.number(2, 2) : g.expression(2, 3)}}));
      outputs = {3, 1, 0};
    }
    auto request = request_of(source, std::move(stages), outputs, 1 + g.pick(40));
    if (!request) continue;  // a literal past the request's bounds
    ++total;
    types::CancellationToken cancel;
    const auto host = execution::execute_cpu_quantifier_program(*request, cancel);
    failed += !host;
    if (!host && std::getenv("QV_SHOW")) std::printf("%s\n", host.error().message().c_str());
    const bool took = expect_same_answer(device, *request, fmt::format("round {}", round));
    answered += took;
    const auto& program = request->program.stages;
    unwound += took && std::ranges::any_of(program, [](const Stage& st) { return st.kind == Stage::Kind::Unwind; });
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("device answered %zu of %zu random programs (%zu with an UNWIND; %zu fail on the host)\n", answered,
              total, unwound, failed);
  EXPECT_GT(unwound, total / 10);
  EXPECT_GT(answered, total * 9 / 10);
  EXPECT_GT(failed, total / 4);
  EXPECT_LT(failed, total * 3 / 4);
}

// Where rows fail, the answer is the failure the staged run meets first:
// the earliest stage, then the earliest row; a stage's row capacity before
// a later stage's failure; publication checks after every stage.
TEST(DeviceQuantifierPrograms, FailuresComeInStageOrder) {
  const auto device = strict_device();
  const E x = slot(0);
  auto div_by = [&](std::int64_t k) {
    return bin(lit(V::of_integer(100)), B::Divide, bin(x, B::Subtract, lit(V::of_integer(k))));
  };
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    std::vector<std::uint16_t> outputs;
    std::uint64_t max_rows;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"a later row of an earlier stage", {project({{1, div_by(9)}}), project({{2, div_by(3)}})}, {1}, 100});
  cases.push_back({"overflow before a type failure",
                   {project({{1, bin(x, B::Multiply, lit(V::of_integer(INT64_MAX)))}}),
                    filter(bin(slot(1), B::Add, lit(V::of_boolean(true))))},
                   {1},
                   100});
  cases.push_back({"a filter that is not Boolean", {filter(bin(x, B::Add, lit(V::of_integer(1))))}, {0}, 100});
  cases.push_back(
      {"a row capacity before a later failure",
       {project({{1, x}}), filter(bin(lit(V::of_integer(1)), B::Divide, bin(x, B::Subtract, lit(V::of_integer(5)))))},
       {1},
       4});
  cases.push_back({"the capacity of the published rows", {project({{1, x}})}, {1}, 4});
  cases.push_back(
      {"a count",
       {filter(bin(bin(x, B::Modulo, lit(V::of_integer(3))), B::Equal, lit(V::of_integer(1)))), count_to(6)},
       {6},
       100});
  cases.push_back({"a list past the value capacity", {project({{1, lit(ints({1, 2, 3, 4, 5, 6, 7, 8}))}})}, {1}, 100});
  for (auto& c : cases) {
    auto request = request_of(range_source(0, 12, 1), std::move(c.stages), c.outputs, c.max_rows, 8);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_TRUE(expect_same_answer(device, *request, c.name)) << c.name << " was refused";
  }
}

// A range longer than a block runs a block a pass: counts, rows and
// failures (a later block's failure of an earlier stage first, a value past
// its capacity after every stage) are the reference's, and so is a range
// that ends inside a block or makes no row.
TEST(DeviceQuantifierPrograms, LongRangesRunInBlocks) {
  const auto device = strict_device();
  const E x = slot(0);
  // The CPU backend's blocks, and device passes of a fifth of one.
  const std::int64_t block = static_cast<std::int64_t>(execution::kQuantifierRangeBlockRows);
  const std::uint64_t pass = execution::kQuantifierRangeBlockRows / 5;
  const std::int64_t end = 3 * block + 17;
  auto i64 = [](std::int64_t v) { return lit(V::of_integer(v)); };
  auto at = [&](std::int64_t k) { return bin(x, B::Subtract, i64(k)); };
  struct Case {
    const char* name;
    std::int64_t start, end, step;
    std::vector<Stage> stages;
    std::vector<std::uint16_t> outputs;
    const char* error = nullptr;  // the reference's, in part
  };
  std::vector<Case> cases;
  cases.push_back({"a count", -5, end, 1, {count_to(6)}, {6}});
  cases.push_back(
      {"a filtered count",
       -5,
       end,
       1,
       {project({{1, x}}, false), filter(bin(bin(slot(1), B::Modulo, i64(7)), B::Equal, i64(0))), count_to(6)},
       {6}});
  cases.push_back({"a count stepping down", end, 0, -3, {filter(bin(x, B::Greater, i64(block))), count_to(6)}, {6}});
  cases.push_back({"rows", 0, end, 1, {project({{1, bin(x, B::Multiply, i64(2))}})}, {0, 1}});
  cases.push_back({"a filter's rows", 0, end, 5, {filter(bin(bin(x, B::Modulo, i64(3)), B::Equal, i64(1)))}, {0}});
  cases.push_back({"no rows", 5, 4, 1, {count_to(6)}, {6}});
  cases.push_back(
      {"an earlier stage fails in a later block",
       0,
       end,
       1,
       {project({{1, bin(i64(100), B::Modulo, at(3 * block + 2))}}), project({{2, bin(i64(100), B::Divide, at(7))}})},
       {2},
       "modulo by zero"});
  cases.push_back({"a filter fails in the last block",
                   0,
                   end,
                   1,
                   {filter(bin(bin(i64(1), B::Divide, at(end - 1)), B::Equal, i64(0))), count_to(6)},
                   {6},
                   "division by zero"});
  cases.push_back({"a value past its capacity before a later failure",
                   0,
                   end,
                   1,
                   {project({{1, case_of(std::nullopt,
                                         {bin(x, B::Equal, i64(9)), lit(ints({1, 2, 3, 4, 5, 6, 7, 8, 9}))}, i64(0))}}),
                    project({{2, bin(i64(1), B::Divide, at(2 * block + 1))}})},
                   {1},
                   "division by zero"});
  cases.push_back({"a value past its capacity in a later block",
                   0,
                   end,
                   1,
                   {project({{1, case_of(std::nullopt,
                                         {bin(x, B::Equal, i64(2 * block + 9)), lit(ints({1, 2, 3, 4, 5, 6, 7, 8, 9}))},
                                         i64(0))}})},
                   {1},
                   "value capacity"});
  for (auto& c : cases) {
    execution::ResidentRangeProgramRequest range;
    range.start = c.start;
    range.end = c.end;
    range.step = c.step;
    range.max_values = UINT64_MAX;
    const std::uint64_t values = std::max<std::uint64_t>(*range.value_count(), 1);
    auto request = request_of(range_source(c.start, c.end, c.step), std::move(c.stages), c.outputs, values, 8);
    ASSERT_TRUE(request) << c.name << ": " << request.error().message();
    EXPECT_TRUE(expect_same_answer(device, *request, c.name, pass)) << c.name << " was refused";
    const types::CancellationToken cancel;
    const auto reference = execution::execute_cpu_quantifier_program(*request, cancel);
    ASSERT_EQ(reference.has_value(), c.error == nullptr) << c.name;
    if (c.error) {
      EXPECT_NE(reference.error().message().find(c.error), std::string::npos) << c.name;
    }
    const auto image = build_quantifier_image(*request);
    ASSERT_TRUE(image);
    // A pass's packet, not the range's, is the device's scratch.
    const std::uint64_t rows = std::min(image->row_count, kQuantifierPassRows);
    EXPECT_LE(quantifier_device_bytes(*image, request->max_rows, request->program.slot_count),
              image->code.size() * 4 + image->cells.size() * 8 + image->bytes.size() +
                  (kQuantifierPacketHeaderWords + rows * 5) * 8 + rows * image->arena_per_row * 16)
        << c.name;
  }
}

// A list parameter of many blocks of rows (its cells bound in place): its
// items placed side by side, lists and texts among them, counted and
// checked a block at a time, answer as the reference, failures of an
// earlier stage in a later block first.
TEST(DeviceQuantifierPrograms, LongListsSeedAndCountInBlocks) {
  const auto device = strict_device();
  const E x = slot(0);
  constexpr std::int64_t kItems = 70'000;
  auto i64 = [](std::int64_t v) { return lit(V::of_integer(v)); };
  auto at = [&](std::int64_t k) { return bin(x, B::Subtract, i64(k)); };
  using R = execution::ResultValue;
  auto integers = [](std::int64_t i) { return R(types::ScalarValue::integer(i)); };
  auto lists = [](std::int64_t i) {
    R::List l;
    for (std::int64_t k = 0; k < i % 13; ++k)
      l.push_back(k == 5 ? R(types::ScalarValue::null()) : R(types::ScalarValue::integer((i + k) % 10)));
    return R(std::move(l));
  };
  auto mixed = [](std::int64_t i) -> R {
    switch (i % 7) {
      case 0: return R(types::ScalarValue::string(fmt::format("t{}", i % 13)));
      case 1: {
        R::List inner{R(types::ScalarValue::integer(i)), R(types::ScalarValue::string("in"))};
        return R(R::List{R(std::move(inner)), R(types::ScalarValue::float_(0.5 * static_cast<double>(i)))});
      }
      case 2: return R(types::ScalarValue::null());
      case 3: return R(types::ScalarValue::boolean(i % 2 == 0));
      case 4: return R(R::List{});
      default: return R(types::ScalarValue::integer(i));
    }
  };
  struct Case {
    const char* name;
    R (*item)(std::int64_t);
    std::vector<Stage> stages;
    std::vector<std::uint16_t> outputs;
    const char* error = nullptr;  // the reference's, in part
  };
  std::vector<Case> cases;
  cases.push_back(
      {"a filtered count", integers, {filter(bin(bin(x, B::Modulo, i64(7)), B::Equal, i64(3))), count_to(6)}, {6}});
  cases.push_back(
      {"an earlier stage fails in a later block",
       integers,
       {project({{1, bin(i64(100), B::Modulo, at(60'000))}}), project({{2, bin(i64(100), B::Divide, at(5))}})},
       {2},
       "modulo by zero"});
  cases.push_back({"a filter not Boolean in the last block",
                   integers,
                   {filter(case_of(
                       std::nullopt,
                       [&] {
                         std::vector<E> a;
                         a.push_back(bin(x, B::Equal, i64(kItems - 3)));
                         a.push_back(i64(1));
                         return a;
                       }(),
                       lit(V::of_boolean(true))))},
                   {0},
                   "non-Boolean"});
  cases.push_back({"predicates over list items",
                   lists,
                   {project({{1, quantified(Q::Any, 4, x, bin(slot(4), B::Greater, i64(8)))},
                             {2, quantified(Q::Single, 4, x, bin(slot(4), B::Equal, i64(4)))},
                             {3, call(F::Size, {x})}})},
                   {1, 2, 3}});
  cases.push_back({"items of every kind as they are", mixed, {project({{1, is_null(x, false)}})}, {0, 1}});
  for (auto& c : cases) {
    ListSource list;
    for (std::int64_t i = 0; i < kItems; ++i) list.items.push_back(c.item(i));
    auto request = request_of(list.source(), std::move(c.stages), c.outputs, kItems + 1, 64);
    ASSERT_TRUE(request) << c.name << ": " << request.error().message();
    EXPECT_TRUE(expect_same_answer(device, *request, c.name)) << c.name << " was refused";
    const types::CancellationToken cancel;
    const auto reference = execution::execute_cpu_quantifier_program(*request, cancel);
    ASSERT_EQ(reference.has_value(), c.error == nullptr) << c.name;
    if (c.error) {
      EXPECT_NE(reference.error().message().find(c.error), std::string::npos) << c.name;
    }
  }
  // A map, alone or inside a list, in the first block or a later one: the
  // device refuses the program, so the host answers it.
  const R map(R::Map::from_entries({{"k", R(types::ScalarValue::integer(1))}}));
  for (const std::int64_t where : {std::int64_t{3}, std::int64_t{50'000}}) {
    for (const bool inside : {false, true}) {
      ListSource list;
      for (std::int64_t i = 0; i < kItems; ++i) list.items.push_back(mixed(i));
      list.items[where] = inside ? R(R::List{R(types::ScalarValue::integer(1)), map}) : map;
      auto request = request_of(list.source(), {project({{1, x}})}, {1}, kItems + 1, 64);
      ASSERT_TRUE(request) << request.error().message();
      const auto image = build_quantifier_image(*request);
      ASSERT_FALSE(image) << where;
      EXPECT_EQ(image.error().message(), "the device does not answer maps") << where;
    }
  }
}

// Numbers across kinds, NaN and zeros, text order by bytes, and the
// predicates' three values, each as one projection over an empty row.
TEST(DeviceQuantifierPrograms, ValuesAnswerBitForBit) {
  const auto device = strict_device();
  const V t = V::of_boolean(true), null = V::null();
  std::vector<std::pair<const char*, E>> cases;
  cases.emplace_back("0.0 / 0.0 is the canonical NaN", bin(lit(V::of_float(0.0)), B::Divide, lit(V::of_float(0.0))));
  cases.emplace_back("-NaN keeps its bits", un(U::Negative, lit(V::of_float(kNaN))));
  cases.emplace_back("-(0.0)", un(U::Negative, lit(V::of_float(0.0))));
  cases.emplace_back("5.5 % -2", bin(lit(V::of_float(5.5)), B::Modulo, lit(V::of_integer(-2))));
  cases.emplace_back("0.1 + 0.2", bin(lit(V::of_float(0.1)), B::Add, lit(V::of_float(0.2))));
  cases.emplace_back("2^63 - 1 < 2^63",
                     bin(lit(V::of_integer(INT64_MAX)), B::Less, lit(V::of_float(9223372036854775808.0))));
  cases.emplace_back("-2^63 = -2^63.0",
                     bin(lit(V::of_integer(INT64_MIN)), B::Equal, lit(V::of_float(-9223372036854775808.0))));
  cases.emplace_back("3 > 2.5", bin(lit(V::of_integer(3)), B::Greater, lit(V::of_float(2.5))));
  cases.emplace_back("-3 < -2.5", bin(lit(V::of_integer(-3)), B::Less, lit(V::of_float(-2.5))));
  cases.emplace_back("'b' > 'a\\xff'", bin(lit(V::of_string("b")), B::Greater, lit(V::of_string("a\xff"))));
  cases.emplace_back("'\\xc3' > 'z'", bin(lit(V::of_string("\xc3")), B::Greater, lit(V::of_string("z"))));
  cases.emplace_back("'abc' CONTAINS 'bc'", bin(lit(V::of_string("abc")), B::Contains, lit(V::of_string("bc"))));
  cases.emplace_back("'abc' ENDS WITH 'abcd'", bin(lit(V::of_string("abc")), B::EndsWith, lit(V::of_string("abcd"))));
  cases.emplace_back("size('b\\xc3\\xa9')", call(F::Size, {lit(V::of_string("b\xc3\xa9"))}));
  cases.emplace_back("head([[1], 2])", call(F::Head, {lit(V::of_list({ints({1}), V::of_integer(2)}))}));
  cases.emplace_back("coalesce(null, [], 1)", call(F::Coalesce, {lit(null), lit(ints({})), lit(V::of_integer(1))}));
  cases.emplace_back("single over [2, null] of x = 2",
                     quantified(Q::Single, 1, lit(V::of_list({V::of_integer(2), null})),
                                bin(slot(1), B::Equal, lit(V::of_integer(2)))));
  cases.emplace_back("all over [true, 1] stops at neither",
                     quantified(Q::All, 1, lit(V::of_list({t, V::of_integer(1)})), slot(1)));
  cases.emplace_back("any decided before a failure",
                     quantified(Q::Any, 1, lit(ints({2, 0})),
                                bin(bin(lit(V::of_integer(4)), B::Divide, slot(1)), B::Equal, lit(V::of_integer(2)))));
  cases.emplace_back("nested: any list holds all positive",
                     quantified(Q::Any, 1, lit(V::of_list({ints({1, -1}), ints({3, 4})})),
                                quantified(Q::All, 2, slot(1), bin(slot(2), B::Greater, lit(V::of_integer(0))))));
  cases.emplace_back("CASE 1 WHEN 1.0 THEN 'one' END", case_of(
                                                           lit(V::of_integer(1)),
                                                           [] {
                                                             std::vector<E> a;
                                                             a.push_back(lit(V::of_float(1.0)));
                                                             a.push_back(lit(V::of_string("one")));
                                                             return a;
                                                           }(),
                                                           std::nullopt));
  cases.emplace_back("CASE WHEN 1 THEN ... fails", case_of(
                                                       std::nullopt,
                                                       [] {
                                                         std::vector<E> a;
                                                         a.push_back(lit(V::of_integer(1)));
                                                         a.push_back(lit(V::of_string("one")));
                                                         return a;
                                                       }(),
                                                       std::nullopt));
  for (auto& [name, e] : cases) {
    auto request = request_of(execution::ResidentQuantifierUnitSource{}, {project({{0, std::move(e)}})}, {0});
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_TRUE(expect_same_answer(device, *request, name)) << name << " was refused";
  }
}

// What the device does not reproduce it refuses, so the host answers.
TEST(DeviceQuantifierPrograms, RefusesWhatItDoesNotReproduce) {
  const auto device = strict_device();
  std::vector<std::pair<const char*, std::vector<Stage>>> cases;
  cases.emplace_back("texts joined",
                     std::vector<Stage>{project({{0, bin(lit(V::of_string("a")), B::Add, lit(V::of_string("b")))}})});
  cases.emplace_back("lists compared",
                     std::vector<Stage>{project({{0, bin(lit(ints({1})), B::Equal, lit(ints({1})))}})});
  cases.emplace_back("toString", std::vector<Stage>{project({{0, call(F::ToString, {lit(V::of_integer(1))})}})});
  cases.emplace_back("UNWIND of lists a row built", std::vector<Stage>{project({{0, lit(V::of_integer(1))}}),
                                                                       unwind_to(1, list_of({list_of({slot(0)})}))});
  for (auto& [name, stages] : cases) {
    auto request = request_of(execution::ResidentQuantifierUnitSource{}, std::move(stages), {0});
    ASSERT_TRUE(request) << request.error().message();
    auto got = on_device(device, *request);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(is_refusal(got.error())) << name << ": " << got.error().message();
  }
}

// A list expression wider than the request's list capacity is declined with
// its own text, so the host answers it.
TEST(DeviceQuantifierPrograms, DeclinesListsPastTheirCapacity) {
  auto request = request_of(
      execution::ResidentQuantifierUnitSource{},
      {project({{0, lit(V::of_integer(1))}}), project({{1, list_of({slot(0), slot(0), slot(0)})}})}, {1}, 1u << 20, 2);
  ASSERT_TRUE(request) << request.error().message();
  auto got = build_quantifier_image(*request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(got.error().message(), "Metal quantifier list expression exceeds its admitted item capacity");
}

// A packet that does not match its program, or holds a status or a cell
// the program cannot have written, is corrupt and decodes to nothing.
TEST(DeviceQuantifierPrograms, CorruptPacketsAreErrors) {
  ListSource list;
  list.items = {result_value(ints({1, 2})), result_value(V::of_integer(3))};
  auto request = request_of(list.source(), {project({{1, call(F::Head, {slot(0)})}})}, {0, 1});
  ASSERT_TRUE(request);
  const auto image = build_quantifier_image(*request);
  ASSERT_TRUE(image);
  const auto device = strict_device();
  // A good packet from the device first.
  ASSERT_TRUE(expect_same_answer(device, *request, "head of a list item"));
  const std::uint64_t n = image->row_count, w = image->output_count;
  std::vector<std::uint64_t> good(quantifier_packet_words(*image), 0);
  good[0] = 0x3152'4E41'5551'5651ull;
  good[1] = n;
  good[2] = w;
  for (std::uint64_t r = 0; r < n; ++r) good[3 + r] = static_cast<std::uint64_t>(image->row_stages) << 8;
  auto* cells = good.data() + 3 + n;
  cells[0] = image->cells[image->source_cell * 2];
  cells[1] = image->cells[image->source_cell * 2 + 1];
  cells[2] = 2;  // the integer 1
  cells[3] = 1;
  cells[4] = 2;
  cells[5] = 3;
  cells[6] = 0;
  cells[7] = 0;
  ASSERT_TRUE(decode_quantifier_packet(*request, *image, good, {}));
  struct Corruption {
    const char* name;
    std::size_t word;
    std::uint64_t value;
    std::string_view message;
  };
  constexpr std::string_view kProof = "Metal quantifier rejected its packed command or proof state";
  constexpr std::string_view kTag = "Metal quantifier output has an invalid value tag";
  constexpr std::string_view kForged =
      "Metal quantifier forged generation, execution, capacity, or fingerprint provenance";
  constexpr std::string_view kContainer = "Metal quantifier container has invalid output-arena provenance";
  for (const auto& c : std::vector<Corruption>{
           {"magic", 0, 1, "Metal quantifier returned an invalid output packet magic"},
           {"row count", 1, n + 1, kForged},
           {"output count", 2, w + 1, kForged},
           {"outcome", 3, 9, kProof},
           {"stage past the last", 3, 7u << 8, kProof},
           {"unknown failure", 3, (std::uint64_t{77} << 32) | 2, kProof},
           {"list past the cells", 3 + n + 1, 1u << 30, kContainer},
           {"list longer than the cells", 3 + n, 5 | (std::uint64_t{1} << 40), kContainer},
           {"string past the bytes", 3 + n + 2, 4 | (std::uint64_t{1} << 8),
            "Metal quantifier string has invalid output-arena provenance"},
           {"tag", 3 + n + 2, 6, kTag},
           {"truth value", 3 + n + 6, 1, kTag},
           {"unbound with a length", 3 + n + 6, 7 | (1u << 8), kTag},
       }) {
    auto bad = good;
    if (std::string_view(c.name) == "truth value") bad[3 + n + 7] = 2;
    if (std::string_view(c.name) == "string past the bytes") bad[3 + n + 3] = image->bytes.size();
    bad[c.word] = c.value;
    auto got = decode_quantifier_packet(*request, *image, bad, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // One word short or long, whatever its header says.
  for (const std::size_t words : {good.size() - 1, good.size() + 1}) {
    auto resized = good;
    resized.resize(words, 0);
    auto got = decode_quantifier_packet(*request, *image, resized, {});
    ASSERT_FALSE(got) << words;
    EXPECT_EQ(got.error().message(), "Metal quantifier returned an invalid output packet size");
  }
  auto short_packet = std::span<const std::uint64_t>(good).first(good.size() - 1);
  EXPECT_FALSE(decode_quantifier_packet(*request, *image, short_packet, {}));
}

}  // namespace
}  // namespace qv::gpu::quantifier_programs_test

namespace qv::gpu::quantifier_programs_test {
namespace {

// Through the backend: the generation is checked as the CPU backend checks
// it, the answer names the device, and a cancelled run publishes nothing.
TEST(DeviceQuantifierPrograms, TheBackendChecksTheGenerationAsTheReference) {
  using namespace execution::testing;
  auto metal = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  execution::CpuBackend reference(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  const types::ProjectId p = execution::testing::project(1);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}}, {}, 4);
  ASSERT_TRUE(metal->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{5, 6})));
  const auto resident = reference.resident(p);
  ASSERT_TRUE(resident);
  execution::ResidentQuantifierGeneration generation{
      p, resident->bookmark, resident->graph_revision, resident->layout_version, {}};
  auto build = [&](const execution::ResidentQuantifierGeneration& at) {
    execution::ResidentQuantifierProgram program;
    program.slot_count = 2;
    program.stages = {project({{1, bin(slot(0), B::Multiply, lit(V::of_integer(3)))}}),
                      filter(bin(slot(1), B::Greater, lit(V::of_integer(4))))};
    program.outputs = {{"y", 1}};
    auto source = range_source(1, 5, 1);
    std::get<execution::ResidentQuantifierRangeSource>(source).request.max_values = 16;
    return *ResidentQuantifierProgramRequest::build_with_source(at, {3, 4}, std::move(source), std::move(program), 16,
                                                                64, 0);
  };
  auto request = build(generation);
  types::CancellationToken cancel;
  const auto host = reference.execute_quantifier_program(request, cancel);
  const auto got = metal->execute_quantifier_program(request, cancel);
  ASSERT_TRUE(host && got) << (host ? got.error().message() : host.error().message());
  EXPECT_EQ(got->rows.cells(), host->rows.cells());
  EXPECT_TRUE(execution::validate_quantifier_result(*got, request, execution::ResidentDeviceCompletion::Metal));

  auto stale = generation;
  stale.graph_revision += 1;
  const auto stale_request = build(stale);
  const auto stale_host = reference.execute_quantifier_program(stale_request, cancel);
  const auto stale_got = metal->execute_quantifier_program(stale_request, cancel);
  ASSERT_FALSE(stale_host);
  ASSERT_FALSE(stale_got);
  EXPECT_EQ(stale_got.error().code(), stale_host.error().code());
  EXPECT_EQ(stale_got.error().message(), stale_host.error().message());

  auto elsewhere = generation;
  elsewhere.project = execution::testing::project(2);
  EXPECT_FALSE(metal->execute_quantifier_program(build(elsewhere), cancel));

  types::CancellationToken cancelled;
  cancelled.cancel();
  const auto stopped = metal->execute_quantifier_program(request, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qv::gpu::quantifier_programs_test
