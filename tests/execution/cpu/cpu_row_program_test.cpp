#include "execution/cpu/cpu_row_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "execution/row_program_builders.h"

namespace qv::execution::cpu_row_program_test {
namespace {

using namespace testing;
using types::ErrorCode;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::vector<std::optional<std::int64_t>> ints_of(const ResidentRowColumn& c) {
  std::vector<std::optional<std::int64_t>> out;
  for (std::size_t i = 0; i < c.validity.size(); ++i)
    out.push_back(c.validity[i] ? std::optional<std::int64_t>(c.ints[i]) : std::nullopt);
  return out;
}

TEST(RowOperations, IntegerArithmetic) {
  struct Case {
    std::optional<std::int64_t> l, r;
    int op;
    std::optional<std::int64_t> expected;
    const char* error;
  };
  const std::vector<Case> cases = {
      {kMax, 1, 0, std::nullopt, "integer addition overflow"},
      {kMax, std::nullopt, 0, std::nullopt, nullptr},
      {std::nullopt, 1, 0, std::nullopt, nullptr},
      {kMin, -1, 3, 0, nullptr},
      {7, -3, 3, 1, nullptr},
      {-7, 3, 3, -1, nullptr},
      {5, 0, 3, std::nullopt, "modulo by zero"},
      {std::nullopt, 0, 3, std::nullopt, nullptr},
      {kMin, 1, 1, std::nullopt, "integer arithmetic overflow"},
      {1LL << 62, 2, 2, std::nullopt, "integer arithmetic overflow"},
      {6, 7, 2, 42, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op);
    auto r = row_ops::numeric_binary(int_column({c.l}), int_column({c.r}), c.op, T::Integer);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(ints_of(*r), std::vector<std::optional<std::int64_t>>{c.expected});
      EXPECT_EQ(r->ints[0], c.expected.value_or(0));  // null rows hold 0
    }
  }
  auto mixed = row_ops::numeric_binary(int_column({1}), float_column({0.5}), 0, T::Float);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->floats[0], 1.5);
  auto neg = row_ops::numeric_negate(int_column({kMin}));
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().message(), "integer negation overflow");
  auto fneg = row_ops::numeric_negate(float_column({0.0, std::nullopt}));
  ASSERT_TRUE(fneg.has_value());
  EXPECT_TRUE(std::signbit(fneg->floats[0]));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fneg->floats[1]), 0u);
}

TEST(RowOperations, ThreeValuedBooleans) {
  const auto left = bool_column({std::nullopt, std::nullopt, true, false, std::nullopt});
  const auto right = bool_column({false, true, std::nullopt, std::nullopt, std::nullopt});
  auto r = row_ops::boolean_and(left, right);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->validity, (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(r->bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  auto n = row_ops::boolean_not(bool_column({std::nullopt, true}));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->validity, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(n->bytes, (std::vector<std::uint8_t>{0, 0}));
  auto s = row_ops::boolean_to_string(*n);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, string_column({std::nullopt, "false"}));
  auto bad = bool_column({std::nullopt});
  bad.bytes[0] = 1;
  auto refused = row_ops::boolean_to_string(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
}

TEST(RowOperations, StringsAndLists) {
  const auto a = string_column({std::nullopt, "x", std::nullopt});
  const auto b = string_column({"y", "z", std::nullopt});
  EXPECT_EQ(*row_ops::string_concat(a, b), string_column({std::nullopt, "xz", std::nullopt}));
  EXPECT_EQ(*row_ops::string_coalesce(a, b), string_column({"y", "x", std::nullopt}));
  EXPECT_EQ(*row_ops::string_constant("", 2), string_column({"", ""}));

  using Items = std::vector<std::optional<std::int64_t>>;
  const auto lists = list_column({Items{1, 2, 3}, Items{1, 2, 3}, Items{}, Items{4, std::nullopt}, std::nullopt});
  const auto index = int_column({-1, -4, 0, 1, 0});
  EXPECT_EQ(ints_of(*row_ops::list_index(lists, index)),
            (std::vector<std::optional<std::int64_t>>{3, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto far = row_ops::list_index(list_column({Items{1}}), int_column({kMin}));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->validity[0], 0);

  EXPECT_EQ(*row_ops::list_build({}, 2), list_column({Items{}, Items{}}));
  const auto element = int_column({std::nullopt});
  EXPECT_EQ(*row_ops::list_build({&element}, 1), list_column({Items{std::nullopt}}));
  EXPECT_EQ(
      *row_ops::list_concat(list_column({Items{1}, std::nullopt}), list_column({Items{std::nullopt, 2}, Items{}})),
      list_column({Items{1, std::nullopt, 2}, std::nullopt}));
}

TEST(RowOrdering, TotalAndStable) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    const char* name;
    ResidentRowColumn column;
    ResidentRowSortKey key;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"ties keep input order", int_column({2, 1, 2, 1}), {0, false, false}, {1, 3, 0, 2}},
      {"descending keeps nulls last", int_column({1, std::nullopt, 3}), {0, true, false}, {2, 0, 1}},
      {"nulls last ascending", int_column({std::nullopt, 3, 1}), {0, false, false}, {2, 1, 0}},
      {"nulls first descending", int_column({1, std::nullopt, 3}), {0, true, true}, {1, 2, 0}},
      {"NaN after infinity", float_column({nan, inf, 1.0}), {0, false, false}, {2, 1, 0}},
      {"NaN before infinity descending", float_column({inf, nan, 1.0}), {0, true, false}, {1, 0, 2}},
      {"prefix first", string_column({"ab", "a", "b"}), {0, false, false}, {1, 0, 2}},
      // 10:00+01:00 and 09:00+00:00 are one instant: +00:00 first.
      {"zoned time by offset",
       zoned_time_column({{36'000'000'000'000, 3600}, {32'400'000'000'000, 0}}),
       {0, false, false},
       {1, 0}},
      {"list null item after a value",
       list_column({std::vector<std::optional<std::int64_t>>{std::nullopt}, std::vector<std::optional<std::int64_t>>{5},
                    std::vector<std::optional<std::int64_t>>{}}),
       {0, false, false},
       {2, 1, 0}},
      {"zone name breaks ties",
       zoned_datetime_column({{5, 0, "Europe/Paris"}, {5, 0, "Asia/Tokyo"}}),
       {0, false, false},
       {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResidentRowColumn> regs{c.column};
    std::vector<std::uint64_t> positions(c.column.validity.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    sort_row_positions({c.key}, regs, positions);
    EXPECT_EQ(positions, c.expected);
  }
}

TEST(RowOrdering, OneIntegerKeyMatchesTheGeneralOrder) {
  std::vector<std::optional<std::int64_t>> values;
  for (int i = 0; i < 200; ++i)
    values.push_back(i % 7 == 0 ? std::nullopt : std::optional<std::int64_t>((i * 37) % 11 - 5));
  const std::vector<ResidentRowColumn> regs{int_column(values)};
  for (bool descending : {false, true}) {
    for (bool nulls_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << descending << nulls_first);
      const std::vector<ResidentRowSortKey> keys{{0, descending, nulls_first}};
      std::vector<std::uint64_t> fast(values.size()), general(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) fast[i] = general[i] = values.size() - 1 - i;
      sort_row_positions(keys, regs, fast);
      std::sort(general.begin(), general.end(),
                [&](std::uint64_t p, std::uint64_t q) { return compare_row_positions(keys, regs, p, q) < 0; });
      EXPECT_EQ(fast, general);
      // A page of the first k rows places them as the full order does, on
      // the integer path and the general one (two keys), nulls inside and
      // outside the page.
      for (std::uint64_t keep : {0, 1, 20, 28, 29, 30, 199, 200, 500}) {
        SCOPED_TRACE(keep);
        const std::size_t k = std::min<std::size_t>(keep, values.size());
        std::vector<std::uint64_t> paged(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) paged[i] = values.size() - 1 - i;
        sort_row_positions(keys, regs, paged, keep);
        ASSERT_EQ(paged.size(), values.size());
        EXPECT_TRUE(std::equal(general.begin(), general.begin() + k, paged.begin()));
        const std::vector<ResidentRowSortKey> two{{0, descending, nulls_first}, {0, !descending, false}};
        std::vector<std::uint64_t> full = paged, part = paged;
        sort_row_positions(two, regs, full);
        sort_row_positions(two, regs, part, keep);
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + k, part.begin()));
      }
    }
  }
}

// Pages of long inputs, where the selection cuts its candidates many
// times: keys rising, falling (every row orders before the ones met before
// it), in long runs of one value, all equal, sawtooth and random with
// ties, on the one-integer path and the general one (an integer key and a
// string key, the row breaking ties).
TEST(RowOrdering, PagesOfLongInputsAreTheFullOrdersFirstRows) {
  constexpr int kRows = 6'000;
  const std::vector<std::pair<const char*, std::function<std::optional<std::int64_t>(int)>>> shapes = {
      {"rising", [](int i) { return std::optional<std::int64_t>(i); }},
      {"falling", [](int i) { return std::optional<std::int64_t>(kRows - i); }},
      {"runs", [](int i) { return std::optional<std::int64_t>(i / 700); }},
      {"equal", [](int) { return std::optional<std::int64_t>(3); }},
      {"sawtooth nulls", [](int i) { return i % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(-(i % 1'500)); }},
      {"random ties", [](int i) { return std::optional<std::int64_t>((i * 7'919LL) % 53); }},
  };
  for (const auto& [name, value] : shapes) {
    std::vector<std::optional<std::int64_t>> ints;
    std::vector<std::optional<std::string>> texts;
    for (int i = 0; i < kRows; ++i) {
      ints.push_back(value(i));
      texts.push_back(ints.back() ? std::optional<std::string>("t" + std::to_string(*ints.back() % 97)) : std::nullopt);
    }
    const std::vector<ResidentRowColumn> regs{int_column(ints), string_column(texts)};
    for (bool descending : {false, true}) {
      for (const auto& keys : {std::vector<ResidentRowSortKey>{{0, descending, false}},
                               std::vector<ResidentRowSortKey>{{0, descending, true}},
                               std::vector<ResidentRowSortKey>{{1, descending, false}, {0, !descending, true}}}) {
        std::vector<std::uint64_t> full(kRows);
        for (int i = 0; i < kRows; ++i) full[i] = static_cast<std::uint64_t>(i);
        std::sort(full.begin(), full.end(),
                  [&](std::uint64_t p, std::uint64_t q) { return compare_row_positions(keys, regs, p, q) < 0; });
        for (std::uint64_t keep : {1, 10, 100, 1'000, 1'023, 1'025, 2'048, 2'049, 5'999}) {
          SCOPED_TRACE(::testing::Message()
                       << name << " desc " << descending << " keys " << keys.size() << " keep " << keep);
          std::vector<std::uint64_t> paged(kRows);
          for (int i = 0; i < kRows; ++i) paged[i] = static_cast<std::uint64_t>(i);
          sort_row_positions(keys, regs, paged, keep);
          EXPECT_TRUE(std::equal(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(keep), paged.begin()));
          // Every row is still there once, the page's and the rest.
          std::sort(paged.begin(), paged.end());
          for (int i = 0; i < kRows; ++i) ASSERT_EQ(paged[i], static_cast<std::uint64_t>(i));
        }
      }
    }
  }
}

ResidentRowPropertyLoader no_loader() {
  return [](const ResidentRowPropertyLoad&, const std::vector<std::uint32_t>&,
            const types::CancellationToken&) -> types::Result<ResidentRowColumn> {
    return types::fail(ErrorCode::Internal, "no loads here");
  };
}

types::Result<ResidentRowProgramResultParts> run(const ResidentRowProgramRequest& r, ResidentNodePipelineResult base,
                                                 const ResidentRowPropertyLoader& loader,
                                                 types::CancellationToken token = {}) {
  auto rows = r.scalar_input_rows();
  const std::uint64_t n = rows && rows->first ? rows->second : base.start_rows.size();
  auto scratch = r.scratch_bytes(n);
  if (!scratch) return types::fail(scratch.error());
  return execute_reference_row_program(r, std::move(base), *scratch, loader, token);
}

TEST(ReferenceRowProgram, LiteralRowsOrderedAndPaged) {
  // Descending integer key, nulls last, offset 1, limit 2.
  const auto keys = int_column({5, std::nullopt, 9, 7, 1});
  auto r = row_request(
      {literal(keys), literal(string_column({"a", "b", "c", "d", "e"})), op(Code::StringConcat, T::String, 1, 1)},
      {2, 0}, {ResidentRowSortKey{0, true, false}}, 1, 2);
  auto parts = run(r, {}, no_loader());
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_EQ(parts->source_positions, (std::vector<std::uint64_t>{3, 0}));
  ASSERT_EQ(parts->projections.size(), 2u);
  EXPECT_EQ(parts->projections[0].column, string_column({"dd", "aa"}));
  EXPECT_EQ(parts->projections[1].column, int_column({7, 5}));
  ASSERT_EQ(parts->receipts.size(), 4u);
  EXPECT_EQ(parts->receipts[3].output_cardinality, 2u);
  EXPECT_EQ(parts->receipts[0].output_cardinality, 5u);
  EXPECT_TRUE(parts->base.start_rows.empty());

  // Receipts in any order validate, and come back in obligation order.
  auto shuffled = *parts;
  std::reverse(shuffled.receipts.begin(), shuffled.receipts.end());
  auto checked = ResidentRowProgramResult::validate(shuffled, r, BackendKind::Cpu);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(checked->parts.receipts, parts->receipts);
  EXPECT_FALSE(ResidentRowProgramResult::validate(*parts, r, BackendKind::Metal).has_value());
}

TEST(ReferenceRowProgram, ResultChecksRejectTampering) {
  using Items = std::vector<std::optional<std::int64_t>>;
  auto r = row_request({literal(list_column({Items{1}, Items{2}, Items{3}, Items{4}}))}, {0}, {}, 2, 3);
  auto parts = run(r, {}, no_loader());
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_EQ(parts->source_positions, (std::vector<std::uint64_t>{2, 3}));
  struct Case {
    const char* name;
    std::function<void(ResidentRowProgramResultParts&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"positions out of input order", [](auto& p) { std::swap(p.source_positions[0], p.source_positions[1]); },
       "unsorted resident row result does not preserve stable input order"},
      {"repeated position", [](auto& p) { p.source_positions[1] = 2; },
       "resident row result has an invalid or duplicate source position"},
      {"list beyond its capacity",
       [](auto& p) {
         p.projections[0].column.ints.push_back(5);
         p.projections[0].column.item_validity.push_back(1);
         p.projections[0].column.offsets[2] = 3;
       },
       "resident row list projection exceeds its admitted element capacity"},
      {"missing receipt", [](auto& p) { p.receipts.pop_back(); },
       "resident row result omitted an execution obligation receipt"},
      {"duplicate receipt", [](auto& p) { p.receipts[1] = p.receipts[0]; },
       "resident row receipt set contains a duplicate obligation"},
      {"wrong sort cardinality", [](auto& p) { p.receipts[1].output_cardinality = 4; },
       "resident row receipt has an impossible instruction or sort cardinality"},
      {"scratch", [](auto& p) { p.scratch_bytes += 1; }, "resident row result reports an invalid scratch shape"},
      {"other execution", [](auto& p) { p.execution.low ^= 1; },
       "resident row result belongs to a different execution, manifest, or graph image"},
      {"graph column on literal rows",
       [](auto& p) {
         p.base.start_rows = {0, 1};
       },
       "resident scalar row source published an unexpected graph column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = *parts;
    c.change(changed);
    auto v = ResidentRowProgramResult::validate(changed, r, BackendKind::Cpu);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(ReferenceRowProgram, GraphRowsLoadAndNarrow) {
  auto r =
      row_request({load(Code::LoadInteger, T::Integer, 3),
                   load(Code::LoadString, T::String, 4, 2, ResidentEntityBinding::of_node(ResidentNodeBinding::end())),
                   int_const(10), op(Code::NumericMultiply, T::Integer, 0, 2)},
                  {3, 1}, {ResidentRowSortKey{0, false, true}});
  r.pipeline.expansion = ResidentExpansion{};
  ResidentNodePipelineResult base;
  base.start_rows = {10, 11, 12};
  base.end_rows = {20, 21, 22};
  base.final_relationship_rows = {30, 31, 32};
  std::vector<std::vector<std::uint32_t>> seen;
  auto loader = [&](const ResidentRowPropertyLoad& load, const std::vector<std::uint32_t>& rows,
                    const types::CancellationToken&) -> types::Result<ResidentRowColumn> {
    seen.push_back(rows);
    if (load.type == T::Integer) return int_column({3, std::nullopt, 1});
    EXPECT_EQ(load.capacity, std::optional<std::uint32_t>(2));
    return string_column({"a", "bb", std::nullopt});
  };
  auto parts = run(r, base, loader);
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_EQ(seen, (std::vector<std::vector<std::uint32_t>>{{10, 11, 12}, {20, 21, 22}}));
  EXPECT_EQ(parts->source_positions, (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(parts->base.start_rows, (std::vector<std::uint32_t>{11, 12, 10}));
  EXPECT_EQ(parts->base.end_rows, (std::vector<std::uint32_t>{21, 22, 20}));
  EXPECT_EQ(parts->projections[0].column, int_column({std::nullopt, 10, 30}));
  EXPECT_EQ(parts->projections[1].column, string_column({"bb", std::nullopt, "a"}));
  EXPECT_TRUE(ResidentRowProgramResult::validate(*parts, r, BackendKind::Cpu).has_value());

  // A loader whose column has the wrong row count fails the run.
  auto short_loader = [](const ResidentRowPropertyLoad&, const std::vector<std::uint32_t>&,
                         const types::CancellationToken&) -> types::Result<ResidentRowColumn> {
    return int_column({1});
  };
  auto refused = run(row_request({load(Code::LoadInteger, T::Integer, 3)}, {0}), base, short_loader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
}

TEST(ReferenceRowProgram, EdgesAndFailures) {
  // Zero rows: empty registers, positions and projections; receipts count 0.
  auto empty = row_request(
      {literal(ResidentRowColumn::empty(T::String)), string_const("x"), op(Code::StringConcat, T::String, 0, 1)}, {2});
  auto parts = run(empty, {}, no_loader());
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_TRUE(parts->source_positions.empty());
  EXPECT_EQ(parts->projections[0].column, ResidentRowColumn::empty(T::String));
  for (const auto& receipt : parts->receipts) EXPECT_EQ(receipt.input_cardinality, 0u);

  types::CancellationToken token;
  token.cancel();
  auto cancelled = run(row_request({int_const(1)}, {0}), {}, no_loader(), token);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().message(), "GPU operation cancelled");

  // Cancellation raised while loading instruction 40 is seen before instruction 64.
  std::vector<ResidentRowInstruction> many(100, int_const(1));
  many[40] = load(Code::LoadInteger, T::Integer, 1);
  auto long_program = row_request(many, {0});
  types::CancellationToken later;
  int loads = 0;
  auto cancelling = [&](const ResidentRowPropertyLoad&, const std::vector<std::uint32_t>& rows,
                        const types::CancellationToken&) -> types::Result<ResidentRowColumn> {
    ++loads;
    later.cancel();
    return int_column(std::vector<std::optional<std::int64_t>>(rows.size(), 1));
  };
  ResidentNodePipelineResult base;
  base.start_rows = {0};
  auto stopped = run(long_program, base, cancelling, later);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(loads, 1);

  auto r = row_request({int_const(1)}, {0});
  auto wrong = execute_reference_row_program(r, base, 1, no_loader(), {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "CPU resident row scratch reservation differs from the validated shape");

  auto overflow =
      run(row_request({literal(int_column({kMax})), int_const(1), op(Code::NumericAdd, T::Integer, 0, 1)}, {2}), {},
          no_loader());
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "integer addition overflow");
}

// The host reads a row's items in order and stops at its first failure;
// under ORDER BY ... LIMIT it reads the keys on every row and the other
// items only on the rows it keeps. The program fails (or not) alike.
TEST(ReferenceRowProgram, FailsWhereTheHostsRowLoopFails) {
  using Items = std::vector<std::optional<std::int64_t>>;
  // Registers: 0 x, 1 42, 2 x + 42, 3 d, 4 x % d, 5 y, 6 10, 7 y * 10.
  const auto program = [](Items x, Items d, Items y) {
    return std::vector<ResidentRowInstruction>{literal(int_column(x)),
                                               int_const(42),
                                               op(Code::NumericAdd, T::Integer, 0, 1),
                                               literal(int_column(d)),
                                               op(Code::IntegerModulo, T::Integer, 0, 3),
                                               literal(int_column(y)),
                                               int_const(10),
                                               op(Code::NumericMultiply, T::Integer, 5, 6)};
  };
  const ResidentRowSortKey by_sum{2, false, false}, by_remainder{4, false, false}, by_y{5, false, false};
  struct Case {
    const char* name;
    ResidentRowProgramRequest request;
    const char* message;  // nullptr: no failure
  };
  const std::vector<Case> cases = {
      // Row 0 fails in its remainder before row 1's sum overflows.
      {"first row first", row_request(program({1, kMax}, {0, 1}, {1, 1}), {2, 4}), "modulo by zero"},
      {"ordered, every row", row_request(program({1, kMax}, {0, 1}, {1, 1}), {2, 4}, {by_sum}), "modulo by zero"},
      // The keys on every row, key by key: the first key's failure comes first.
      {"keys in key order", row_request(program({kMax}, {0}, {1}), {2, 4}, {by_remainder, by_sum}, 0, 1),
       "modulo by zero"},
      {"keys in key order, the other way", row_request(program({kMax}, {0}, {1}), {2, 4}, {by_sum, by_remainder}, 0, 1),
       "integer addition overflow"},
      // The product of the row the limit drops is never read.
      {"kept rows only", row_request(program({1, 2}, {1, 1}, {1, kMax}), {5, 7}, {by_y}, 0, 1), nullptr},
      {"kept rows, skipped ones too", row_request(program({1, 2}, {1, 1}, {kMax, 1}), {7}, {by_y}, 1, 1),
       "integer arithmetic overflow"},
      {"a limit of 0 reads nothing", row_request(program({1, 2}, {0, 0}, {1, 1}), {4}, {by_remainder}, 0, 0), nullptr},
      // Without ORDER BY the rows past the page's end are not read.
      {"unordered page", row_request(program({1, 2}, {1, 1}, {1, kMax}), {7}, {}, 0, 1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = run(c.request, {}, no_loader());
    if (c.message) {
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(parts.error().code(), ErrorCode::QueryType);
      EXPECT_EQ(parts.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << parts.error().message();
    EXPECT_TRUE(ResidentRowProgramResult::validate(*parts, c.request, BackendKind::Cpu).has_value());
  }
  auto kept = run(row_request(program({1, 2}, {1, 1}, {1, kMax}), {5, 7}, {by_y}, 0, 1), {}, no_loader());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->source_positions, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(ints_of(kept->projections[1].column), (Items{10}));

  // The first failing row of many: the product fails on row 3001, before
  // the sum, the earlier instruction, fails on row 3500.
  Items x(5000, 1), y(5000, 1);
  y[3001] = kMax;
  x[3500] = kMax;
  y[4000] = kMax;
  auto far = run(row_request({literal(int_column(x)), int_const(42), op(Code::NumericAdd, T::Integer, 0, 1),
                              literal(int_column(y)), int_const(10), op(Code::NumericMultiply, T::Integer, 3, 4)},
                             {2, 5}, {}, 0, kResidentNoLimit, 1000, 5000),
                 {}, no_loader());
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(), "integer arithmetic overflow");
}

}  // namespace
}  // namespace qv::execution::cpu_row_program_test
