#include "execution/backend/resident_quantifier.h"

#include <bit>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "execution/cpu/cpu_quantifier.h"
#include "execution/result/value.h"

namespace qv::execution::resident_quantifier_test {
namespace {

using types::ErrorCode;
using V = ResidentQuantifierValue;
using E = ResidentQuantifierExpression;
using Stage = ResidentQuantifierStage;

E list_of_slots(std::size_t n, ResidentQuantifierSlot slot) {
  E e;
  e.kind = E::Kind::List;
  for (std::size_t i = 0; i < n; ++i) e.children.push_back(E::of_slot(slot));
  return e;
}

Stage project(std::vector<ResidentQuantifierProjection> bindings, bool keep = false) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.keep_scope = keep;
  s.bindings = std::move(bindings);
  return s;
}

// A Unit program of one projection of `e` into slot 0, published as "v".
ResidentQuantifierProgramRequest unit_request(E e, std::uint16_t slots = 4, std::uint64_t max_rows = 8) {
  ResidentQuantifierProgramRequest r;
  r.execution = {1, 2};
  r.max_rows = max_rows;
  r.max_list_items = 64;
  r.program.slot_count = slots;
  r.program.stages.push_back(project({{0, std::move(e)}}));
  r.program.outputs.push_back({"v", 0});
  return r;
}

ResidentQuantifierProgramRequest built(ResidentQuantifierProgramRequest r) {
  auto b = ResidentQuantifierProgramRequest::build_with_source(r.generation, r.execution, r.source, r.program,
                                                               r.max_rows, r.max_list_items, r.random_seed);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : r;
}

V nested(std::size_t depth) {
  V v = V::of_integer(1);
  for (std::size_t i = 0; i < depth; ++i) v = V::of_list({v});
  return v;
}

TEST(ResidentQuantifierRecords, ValueBoundsAndMapKeys) {
  struct Case {
    const char* name;
    V value;
    const char* error;  // null: passes
  };
  V wide = V::of_list(std::vector<V>(4095, V::of_integer(0)));
  V too_wide = V::of_list(std::vector<V>(4096, V::of_integer(0)));
  auto map = [](std::vector<std::string> keys) {
    V m;
    m.kind = V::Kind::Map;
    for (auto& k : keys) m.entries.push_back({k, V::null()});
    return m;
  };
  for (const Case& c : {
           Case{"32 levels", nested(32), nullptr},
           Case{"33 levels", nested(33), "resident quantifier value exceeds the bounded nesting depth"},
           Case{"4096 nodes", wide, nullptr},
           Case{"4097 nodes", too_wide, "resident quantifier literal image exceeds its bounded item count"},
           Case{"sorted keys", map({"a", "b"}), nullptr},
           Case{"unsorted keys", map({"b", "a"}), "resident quantifier map keys must be sorted and unique"},
           Case{"repeated key", map({"a", "a"}), "resident quantifier map keys must be sorted and unique"},
       }) {
    SCOPED_TRACE(c.name);
    std::uint64_t items = 0;
    auto r = c.value.validate(0, items);
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
    }
  }
  EXPECT_FALSE(V::of_float(0.0) == V::of_float(-0.0));
  EXPECT_NE(V::of_float(0.0).structural_hash(), V::of_float(-0.0).structural_hash());
}

TEST(ResidentQuantifierRecords, RequestValidation) {
  auto comprehension = [](ResidentQuantifierSlot variable, E list) {
    E e;
    e.kind = E::Kind::ListComprehension;
    e.slot = variable;
    e.children.push_back(std::move(list));
    return e;
  };
  auto function = [](ResidentQuantifierFunction f, std::size_t n) {
    E e;
    e.kind = E::Kind::Function;
    e.function = f;
    for (std::size_t i = 0; i < n; ++i) e.children.push_back(E::of_literal(V::null()));
    return e;
  };
  struct Case {
    const char* name;
    std::function<void(ResidentQuantifierProgramRequest&)> change;
    const char* error;
    ErrorCode code = ErrorCode::GpuAdmissionFailure;
  };
  const E literal = E::of_literal(V::of_integer(1));
  for (const Case& c : {
           Case{"plain", [](auto&) {}, nullptr},
           Case{"zero execution", [](auto& r) { r.execution = {}; },
                "resident quantifier command requires a non-zero execution ID"},
           // Zero rows and a bad list capacity: the earlier check wins.
           Case{"zero rows", [](auto& r) { r.max_rows = 0, r.max_list_items = 0; },
                "resident quantifier row capacity must be non-zero"},
           Case{"list capacity 4097", [](auto& r) { r.max_list_items = 4097; },
                "resident quantifier list capacity is outside its bounded contract"},
           Case{"129 slots", [](auto& r) { r.program.slot_count = 129; },
                "resident quantifier slot count is outside its bounded contract"},
           Case{"no stage", [](auto& r) { r.program.stages.clear(); },
                "resident quantifier stage count is outside its bounded contract"},
           Case{"65 stages",
                [&](auto& r) {
                  while (r.program.stages.size() < 65) r.program.stages.push_back(project({{0, literal}}));
                },
                "resident quantifier stage count is outside its bounded contract"},
           Case{"64 stages",
                [&](auto& r) {
                  while (r.program.stages.size() < 64) r.program.stages.push_back(project({{0, literal}}));
                },
                nullptr},
           Case{"no output", [](auto& r) { r.program.outputs.clear(); },
                "resident quantifier output count is outside its bounded contract"},
           Case{"twice the name",
                [](auto& r) {
                  r.program.outputs.push_back({"v", 0});
                },
                "resident quantifier final projection has an invalid name or source slot"},
           Case{"output not live", [](auto& r) { r.program.outputs[0].source = 1; },
                "resident quantifier final projection has an invalid name or source slot"},
           Case{"slot out of scope", [](auto& r) { r.program.stages[0].bindings[0].expression = E::of_slot(2); },
                "resident quantifier expression reads an out-of-scope slot"},
           Case{"iterator read in its own list",
                [&](auto& r) { r.program.stages[0].bindings[0].expression = comprehension(1, E::of_slot(1)); },
                "resident quantifier expression reads an out-of-scope slot"},
           Case{"iterator shadows a relation slot",
                [&](auto& r) {
                  r.program.stages.push_back(project({{1, comprehension(0, literal)}}, true));
                },
                "resident quantifier iterator slot is invalid or shadows a relation slot"},
           Case{"nested iterator reuses its slot",
                [&](auto& r) {
                  E inner = comprehension(1, E::of_slot(1));
                  E outer = comprehension(1, list_of_slots(0, 0));
                  outer.projection = std::make_unique<E>(std::move(inner));
                  r.program.stages[0].bindings[0].expression = std::move(outer);
                },
                nullptr},
           Case{"4097 list items", [](auto& r) { r.program.stages[0].bindings[0].expression = list_of_slots(4097, 0); },
                "resident quantifier list expression exceeds its item budget"},
           Case{"2048 list items",
                [&](auto& r) {
                  E e;
                  e.kind = E::Kind::List;
                  for (int i = 0; i < 2048; ++i) e.children.push_back(literal);
                  r.program.stages[0].bindings[0].expression = std::move(e);
                },
                "resident quantifier expression program exceeds its node budget"},
           Case{"2047 literal items",
                [&](auto& r) {
                  E e;
                  e.kind = E::Kind::List;
                  for (int i = 0; i < 2047; ++i) e.children.push_back(literal);
                  r.program.stages[0].bindings[0].expression = std::move(e);
                },
                nullptr},
           Case{"rand with an argument",
                [&](auto& r) {
                  r.program.stages[0].bindings[0].expression = function(ResidentQuantifierFunction::Rand, 1);
                },
                "resident quantifier function has an invalid arity", ErrorCode::QueryType},
           Case{"coalesce of nothing",
                [&](auto& r) {
                  r.program.stages[0].bindings[0].expression = function(ResidentQuantifierFunction::Coalesce, 0);
                },
                "resident quantifier function has an invalid arity", ErrorCode::QueryType},
           Case{"substring of four",
                [&](auto& r) {
                  r.program.stages[0].bindings[0].expression = function(ResidentQuantifierFunction::Substring, 4);
                },
                "resident quantifier function has an invalid arity", ErrorCode::QueryType},
           Case{"empty keep-scope projection", [](auto& r) { r.program.stages.push_back(project({}, true)); },
                "resident quantifier scope-preserving projection stage is empty"},
           Case{"empty projection clears the scope", [](auto& r) { r.program.stages.push_back(project({})); },
                "resident quantifier final projection has an invalid name or source slot"},
           Case{"UNWIND into a live slot",
                [&](auto& r) {
                  Stage s;
                  s.kind = Stage::Kind::Unwind;
                  s.expression = literal;
                  s.output = 0;
                  r.program.stages.push_back(std::move(s));
                },
                "resident quantifier UNWIND output slot is invalid or already live"},
           Case{"grouping without count(*)",
                [](auto& r) {
                  Stage s;
                  s.kind = Stage::Kind::GroupCount;
                  r.program.stages.push_back(std::move(s));
                },
                "resident quantifier grouping stage omits count(*)"},
           Case{"count(*) into a group output",
                [&](auto& r) {
                  Stage s;
                  s.kind = Stage::Kind::GroupCount;
                  s.bindings.push_back({0, E::of_slot(0)});
                  s.count_outputs.push_back(0);
                  r.program.stages.push_back(std::move(s));
                },
                "resident quantifier count(*) has an invalid output slot"},
           Case{"range bound differs from the rows",
                [](auto& r) {
                  ResidentQuantifierRangeSource s;
                  s.request.max_values = r.max_rows + 1;
                  s.output = 3;
                  s.obligation = {7, ResidentObligationKind::Expression,
                                  ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533)};
                  r.source = s;
                },
                "resident quantifier range source has an invalid output slot or row bound"},
           Case{"range obligation of another scope",
                [](auto& r) {
                  ResidentQuantifierRangeSource s;
                  s.request.max_values = r.max_rows;
                  s.output = 3;
                  s.obligation = {7, ResidentObligationKind::Expression,
                                  ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 1)};
                  r.source = s;
                },
                "resident quantifier range source has an invalid obligation"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = unit_request(literal);
    c.change(r);
    auto checked = ResidentQuantifierProgramRequest::validate_structure(r);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      EXPECT_EQ(checked.error().code(), c.code);
    }
  }
}

TEST(ResidentQuantifierRecords, FingerprintCoversEveryFieldAndObligationsAreNumbered) {
  const auto base = built(unit_request(E::of_literal(V::of_integer(1))));
  EXPECT_TRUE(ResidentQuantifierProgramRequest::validate(base));
  for (const auto& change : std::vector<std::function<void(ResidentQuantifierProgramRequest&)>>{
           [](auto& r) { r.random_seed = 9; },
           [](auto& r) { r.max_rows += 1; },
           [](auto& r) { r.generation.graph_revision += 1; },
           [](auto& r) { r.generation.catalog_generation[31] = 1; },
           [](auto& r) { r.program.outputs[0].name = "w"; },
           [](auto& r) { r.program.stages[0].bindings[0].expression = E::of_literal(V::of_float(1.0)); },
       }) {
    auto r = base;
    change(r);
    auto v = ResidentQuantifierProgramRequest::validate(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "resident quantifier request fingerprint does not match its immutable command");
  }
  // A CASE with and without its default hash apart.
  E with_default;
  with_default.kind = E::Kind::Case;
  with_default.default_ = std::make_unique<E>(E::of_literal(V::null()));
  E without = with_default;
  without.default_.reset();
  EXPECT_NE(built(unit_request(with_default)).fingerprint, built(unit_request(without)).fingerprint);

  auto r = unit_request(E::of_literal(V::of_integer(1)));
  while (r.program.stages.size() < 64) r.program.stages.push_back(project({{0, E::of_slot(0)}}));
  const auto obligations = ResidentQuantifierProgramRequest::obligations(r);
  ASSERT_EQ(obligations.size(), 65u);
  EXPECT_EQ(obligations.front().id, 0x5155414E00000001ull);
  EXPECT_EQ(obligations[63].id, 0x5155414E00000040ull);
  EXPECT_EQ(obligations.back().id, 0x5155414EFFFFFFFFull);
  EXPECT_EQ(obligations.back().scope.kind, ResidentObligationScope::Kind::PatternFinal);
}

// One stage program's run and the publication checks over its result.
TEST(ResidentQuantifierRecords, ResultChecksCatchForeignShapesAndCardinalities) {
  Stage filter;
  filter.kind = Stage::Kind::Filter;
  filter.expression = E::of_literal(V::of_boolean(false));
  auto r = unit_request(E::of_literal(V::of_integer(1)));
  r.program.stages.push_back(filter);
  const auto request = built(r);
  types::CancellationToken cancel;
  auto ran = execute_cpu_quantifier_program(request, cancel);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->rows.empty());
  ASSERT_EQ(ran->receipts.size(), 3u);
  EXPECT_EQ(ran->receipts[1].input_cardinality, 1u);
  EXPECT_EQ(ran->receipts[1].output_cardinality, 0u);
  EXPECT_TRUE(validate_quantifier_result(*ran, request, ResidentDeviceCompletion::CpuReference));
  struct Case {
    const char* name;
    std::function<void(ResidentQuantifierProgramResult&)> change;
    const char* error;
  };
  for (const Case& c : {
           Case{"foreign fingerprint", [](auto& x) { x.fingerprint[0] ^= 1; },
                "resident quantifier result belongs to a different command or graph generation"},
           Case{"row without receipt", [](auto& x) { x.rows.push_back({V::null()}); },
                "resident quantifier publication receipt does not match its rows"},
           Case{"row too wide",
                [](auto& x) {
                  x.rows.push_back({V::null(), V::null()});
                },
                "resident quantifier result has an invalid row shape"},
           Case{"filter grew", [](auto& x) { x.receipts[1].output_cardinality = 2; },
                "resident quantifier filter increased row cardinality"},
           Case{"projection dropped a row", [](auto& x) { x.receipts[0].output_cardinality = 0; },
                "resident quantifier projection changed row cardinality"},
           Case{"receipt missing", [](auto& x) { x.receipts.pop_back(); },
                "resident quantifier result omitted an ordered stage receipt"},
           Case{"other device",
                [](auto& x) {
                  for (auto& receipt : x.receipts) receipt.completion = ResidentDeviceCompletion::Metal;
                },
                "resident quantifier receipt has invalid order or provenance"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = *ran;
    c.change(result);
    auto v = validate_quantifier_result(std::move(result), request, ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
  }
  // An output of five value nodes against a capacity of four.
  auto wide = unit_request(E::of_literal(V::of_list(std::vector<V>(4, V::of_integer(1)))));
  wide.max_list_items = 5;
  const auto five = built(wide);
  auto five_ran = execute_cpu_quantifier_program(five, cancel);
  ASSERT_TRUE(five_ran);
  auto result = *five_ran;
  EXPECT_TRUE(validate_quantifier_result(result, five, ResidentDeviceCompletion::CpuReference));
  wide.max_list_items = 4;
  const auto four = built(wide);
  result.fingerprint = four.fingerprint;
  auto v = validate_quantifier_result(result, four, ResidentDeviceCompletion::CpuReference);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "resident quantifier output exceeds its admitted value capacity");
}

// A list parameter as the row source: read in place, so the fingerprint
// must follow the items' values and validation must keep out what no
// program reads.
ResidentQuantifierProgramRequest list_request(std::span<const ResultValue> items, std::uint64_t max_rows) {
  ResidentQuantifierParameterListSource s;
  s.parameter = "xs";
  s.items = items;
  s.output = 1;
  s.obligation = {7, ResidentObligationKind::Expression,
                  ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65532)};
  auto r = unit_request(E::of_slot(1), 4, max_rows);
  r.source = std::move(s);
  return r;
}

TEST(ResidentQuantifierRecords, ParameterListSourcesAreBoundedAndHashedByValue) {
  using types::ScalarValue;
  const ResultValue::List base{ScalarValue::integer(1), ScalarValue::null(), ScalarValue::float_(0.0),
                               ScalarValue::string("a"), ResultValue(ResultValue::List{ScalarValue::integer(2)})};
  auto source = [](ResidentQuantifierProgramRequest& r) -> ResidentQuantifierParameterListSource& {
    return std::get<ResidentQuantifierParameterListSource>(r.source);
  };
  ResultValue deep = ScalarValue::integer(1);
  for (int i = 0; i < 33; ++i) deep = ResultValue(ResultValue::List{deep});
  const ResultValue wide(ResultValue::List(4096, ScalarValue::integer(0)));
  const ResultValue::List temporal{ScalarValue::integer(1), ScalarValue::duration(types::Duration{0, 0, 0, 5})};
  const ResultValue::List vector{ResultValue(ResultValue::FloatVector{1.0f})};
  const ResultValue::List too_deep{deep};
  const ResultValue::List too_wide{wide};
  struct Case {
    const char* name;
    std::function<void(ResidentQuantifierProgramRequest&)> change;
    const char* error;
  };
  const char* bad_item = "resident quantifier parameter list holds an item outside the value language or its bounds";
  for (const Case& c : {
           Case{"plain", [](auto&) {}, nullptr},
           Case{"no name", [&](auto& r) { source(r).parameter.clear(); },
                "resident quantifier parameter list source has an invalid name, output slot or row bound"},
           Case{"output past the slots", [&](auto& r) { source(r).output = 4; },
                "resident quantifier parameter list source has an invalid name, output slot or row bound"},
           Case{"more items than rows", [&](auto& r) { r.max_rows = 4; },
                "resident quantifier parameter list source has an invalid name, output slot or row bound"},
           Case{"obligation of the range's scope",
                [&](auto& r) {
                  source(r).obligation.scope =
                      ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533);
                },
                "resident quantifier parameter list source has an invalid obligation"},
           Case{"zero obligation", [&](auto& r) { source(r).obligation.id = 0; },
                "resident quantifier parameter list source has an invalid obligation"},
           Case{"a duration", [&](auto& r) { source(r).items = temporal; }, bad_item},
           Case{"a vector", [&](auto& r) { source(r).items = vector; }, bad_item},
           Case{"33 levels", [&](auto& r) { source(r).items = too_deep; }, bad_item},
           Case{"4097 nodes", [&](auto& r) { source(r).items = too_wide; }, bad_item},
       }) {
    SCOPED_TRACE(c.name);
    auto r = list_request(base, 5);
    c.change(r);
    auto v = ResidentQuantifierProgramRequest::compute_fingerprint(r);
    if (!c.error) {
      EXPECT_TRUE(v) << v.error().message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(v.error().message(), c.error);
    // The structure check alone (the scratch bound's) refuses it alike.
    auto s = ResidentQuantifierProgramRequest::scratch_bytes(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }

  // Values that compare equal on the host but are other values here (1 and
  // 1.0, 0.0 and -0.0, two NaNs) hash apart, as do the name and a longer list.
  const auto print = built(list_request(base, 8)).fingerprint;
  const double nan_a = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
  const double nan_b = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});
  for (const auto& change : std::vector<std::function<void(ResultValue::List&, std::string&)>>{
           [](auto& l, auto&) { l[0] = ScalarValue::float_(1.0); },
           [](auto& l, auto&) { l[2] = ScalarValue::float_(-0.0); },
           [](auto& l, auto&) { l[1] = ScalarValue::boolean(false); },
           [](auto& l, auto&) { l[3] = ScalarValue::string("b"); },
           [](auto& l, auto&) {
             l[4] = ResultValue(ResultValue::List{ScalarValue::integer(2), ScalarValue::null()});
           },
           [](auto& l, auto&) { l.push_back(ScalarValue::null()); },
           [](auto&, auto& name) { name = "ys"; },
       }) {
    ResultValue::List items = base;
    std::string name = "xs";
    change(items, name);
    auto r = list_request(items, 8);
    source(r).parameter = name;
    EXPECT_NE(built(r).fingerprint, print);
  }
  {
    ResultValue::List a{ScalarValue::float_(nan_a)}, b{ScalarValue::float_(nan_b)};
    EXPECT_NE(built(list_request(a, 1)).fingerprint, built(list_request(b, 1)).fingerprint);
  }
  // The list is read in place: a change after building is caught, and the
  // request no longer equals its copy of before.
  ResultValue::List items = base;
  const auto request = built(list_request(items, 8));
  EXPECT_TRUE(ResidentQuantifierProgramRequest::validate(request));
  const ResultValue::List copy = base;
  auto twin = request;
  source(twin).items = copy;
  EXPECT_TRUE(twin == request);
  items[0] = ScalarValue::integer(9);
  auto v = ResidentQuantifierProgramRequest::validate(request);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "resident quantifier request fingerprint does not match its immutable command");
  EXPECT_FALSE(twin == request);
  items[0] = ScalarValue::integer(1);

  // One row per item, the source's receipt counting them, checked before
  // publication.
  EXPECT_EQ(ResidentQuantifierProgramRequest::source_receipt_count(request), 1u);
  EXPECT_EQ(ResidentQuantifierProgramRequest::obligations(request).front().id, 7u);
  types::CancellationToken cancel;
  auto ran = execute_cpu_quantifier_program(request, cancel);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->rows.size(), base.size());
  EXPECT_TRUE(ran->rows[0][0] == V::of_integer(1));
  EXPECT_TRUE(ran->rows[1][0] == V::null());
  EXPECT_TRUE(ran->rows[3][0] == V::of_string("a"));
  EXPECT_TRUE(ran->rows[4][0] == V::of_list({V::of_integer(2)}));
  EXPECT_TRUE(validate_quantifier_result(*ran, request, ResidentDeviceCompletion::CpuReference));
  for (const std::uint64_t wrong : {std::uint64_t{4}, std::uint64_t{6}}) {
    auto result = *ran;
    result.receipts[0].output_cardinality = wrong;
    auto checked = validate_quantifier_result(std::move(result), request, ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "resident quantifier parameter list receipt has invalid source cardinality");
  }
}

// A long list's digest is the one of its items' stream in order, however
// the work is split: a fixed list over several blocks keeps its digest,
// and an unreadable item anywhere in it (first, past a block's end, last)
// fails the digest.
TEST(ResidentQuantifierRecords, LongParameterListsHashAsOneStream) {
  using types::ScalarValue;
  constexpr std::size_t kItems = 3 * 16384 + 5;
  ResultValue::List items;
  items.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    const auto k = static_cast<std::int64_t>(i);
    switch (i % 7) {
      case 0: items.push_back(ScalarValue::integer(k * 7919 - 100000)); break;
      case 1: items.push_back(ScalarValue::null()); break;
      case 2: items.push_back(ScalarValue::float_(static_cast<double>(k) / 3.0)); break;
      case 3: items.push_back(ScalarValue::boolean(i % 2 == 0)); break;
      case 4: items.push_back(ScalarValue::string("s" + std::to_string(i))); break;
      case 5: items.push_back(ResultValue(ResultValue::List{ScalarValue::integer(k), ScalarValue::null()})); break;
      default: items.push_back(ScalarValue::integer(-k)); break;
    }
  }
  auto digest = resident_parameter_items_digest(items);
  ASSERT_TRUE(digest) << digest.error().message();
  std::string hex;
  for (const auto b : *digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex, "7bbc71a1ada3d6c78eb9bc19de4a9f10c5a9c7ed07c66297017707f076ddfc4e");
  for (const std::size_t at : {std::size_t{0}, std::size_t{16384}, std::size_t{2 * 16384 - 1}, kItems - 1}) {
    SCOPED_TRACE(at);
    ResultValue::List bad = items;
    bad[at] = ResultValue(ResultValue::FloatVector{1.0f});
    auto v = resident_parameter_items_digest(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::GpuAdmissionFailure);
  }
}

}  // namespace
}  // namespace qv::execution::resident_quantifier_test
