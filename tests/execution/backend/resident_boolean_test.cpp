// Boolean programs: validation and the CPU reference's three-valued values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include "execution/backend/resident_boolean.h"
#include "execution/cpu/cpu_boolean_program.h"

namespace qv::execution::resident_boolean_test {
namespace {

using types::ErrorCode;
using Op = ResidentBooleanOpcode;
using Kind = ResidentScalarPredicateKind;
using V = ResidentBooleanValue;

// One letter a value: N null, F false, T true, X invalid argument.
char letter(V v) { return "NFTX"[static_cast<int>(v)]; }
V value(char c) { return c == 'N' ? V::Null : c == 'F' ? V::False : c == 'T' ? V::True : V::InvalidArgument; }

struct Program {
  ResidentBooleanProgramRequest r;
  std::uint16_t cell(std::uint32_t tag, std::uint64_t payload, std::uint32_t aux = 0) {
    r.scalar_cells.push_back({tag, payload, aux});
    return static_cast<std::uint16_t>(r.scalar_cells.size() - 1);
  }
  std::uint16_t integer(std::int64_t v) { return cell(kScalarTagInteger, static_cast<std::uint64_t>(v)); }
  std::uint16_t real(double v) { return cell(kScalarTagFloat, std::bit_cast<std::uint64_t>(v)); }
  std::uint16_t list(std::vector<std::uint16_t> children) {
    const std::uint64_t first = r.list_entries.size();
    for (auto c : children) r.list_entries.push_back({c});
    return cell(kScalarTagList, first, static_cast<std::uint32_t>(children.size()));
  }
  std::uint16_t map(std::vector<std::pair<std::uint16_t, std::uint16_t>> entries) {
    const std::uint64_t first = r.map_entries.size();
    for (auto [k, v] : entries) r.map_entries.push_back({k, v});
    return cell(kScalarTagMap, first, static_cast<std::uint32_t>(entries.size()));
  }
  std::uint16_t op(Op code, std::uint16_t left = 0, std::uint16_t right = 0) {
    r.instructions.push_back({left, right, static_cast<std::uint8_t>(code)});
    return static_cast<std::uint16_t>(r.input_count + r.instructions.size() - 1);
  }
  std::uint16_t predicate(Kind kind, std::uint16_t left, std::uint16_t right = 0, ResidentComparison cmp = {},
                          std::optional<std::uint16_t> key = std::nullopt) {
    r.predicates.push_back({key, left, right, static_cast<std::uint8_t>(cmp), static_cast<std::uint8_t>(kind)});
    return op(Op::ScalarPredicate, static_cast<std::uint16_t>(r.predicates.size() - 1));
  }
  std::uint16_t expression(std::vector<ResidentScalarExpressionInstruction> instructions) {
    const auto output = static_cast<std::uint16_t>(instructions.size() - 1);
    r.expressions.push_back({std::move(instructions), output});
    return static_cast<std::uint16_t>(r.expressions.size() - 1);
  }
  std::string run_letters() {
    if (r.row_count == 0) r.row_count = 1;
    const auto out = execute_cpu_boolean_program(r, types::CancellationToken());
    EXPECT_TRUE(out) << out.error().message();
    std::string s;
    if (!out) return s;
    for (const auto& row : out->rows) {
      for (const auto v : row) s += letter(v);
    }
    return s;
  }
};

constexpr auto kLoad = static_cast<std::uint32_t>(ResidentScalarExpressionOpcode::LoadCell);

TEST(CpuBooleanProgram, RegisterOpcodesAreThreeValued) {
  // Rows: every pair of NULL, false and true, the first input major.
  const std::vector<std::pair<Op, std::string>> cases = {
      {Op::And, "NFNFFFNFT"},    {Op::Or, "NNTNFTTTT"},
      {Op::Xor, "NNNNFTNTF"},    {Op::Not, "NNNTTTFFF"},
      {Op::Equal, "NNNNTFNFT"},  {Op::NotEqual, "NNNNFTNTF"},
      {Op::IsNull, "TTTFFFFFF"}, {Op::IsNotNull, "FFFTTTTTT"},
      {Op::Less, "NNNNFTNFF"},   {Op::GreaterOrEqual, "NNNNTFNTT"},
  };
  for (const auto& [opcode, expected] : cases) {
    Program p;
    p.r.input_count = 2;
    p.r.row_count = 9;
    for (char a : std::string("NFT")) {
      for (char b : std::string("NFT")) {
        p.r.inputs.push_back(value(a));
        p.r.inputs.push_back(value(b));
      }
    }
    p.r.outputs = {p.op(opcode, 0, 1)};
    EXPECT_EQ(p.run_letters(), expected) << static_cast<int>(opcode);
  }
}

TEST(CpuBooleanProgram, ScalarPredicates) {
  using C = ResidentComparison;
  struct Case {
    const char* name;
    std::function<std::uint16_t(Program&)> make;
    char expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"1 = 1.0", [](Program& p) { return p.predicate(Kind::Compare, p.integer(1), p.real(1.0), C::Equal); }, 'T'},
      {"2^53 + 1 = 2^53 as float",
       [](Program& p) { return p.predicate(Kind::Compare, p.integer((1ll << 53) + 1), p.real(9007199254740992.0)); },
       'F'},
      {"NaN = NaN", [nan](Program& p) { return p.predicate(Kind::Compare, p.real(nan), p.real(nan)); }, 'F'},
      {"NaN < 1", [nan](Program& p) { return p.predicate(Kind::Compare, p.real(nan), p.integer(1), C::Less); }, 'F'},
      {"[1, null] = [1, null]",
       [](Program& p) {
         const auto n = p.cell(kScalarTagNull, 0), one = p.integer(1);
         return p.predicate(Kind::Compare, p.list({one, n}), p.list({one, n}));
       },
       'N'},
      {"[1, null] = [2, null]",
       [](Program& p) {
         const auto n = p.cell(kScalarTagNull, 0);
         return p.predicate(Kind::Compare, p.list({p.integer(1), n}), p.list({p.integer(2), n}));
       },
       'F'},
      {"{a: 1} = {b: 1}",
       [](Program& p) {
         const auto one = p.integer(1);
         return p.predicate(Kind::Compare, p.map({{1, one}}), p.map({{2, one}}));
       },
       'F'},
      {"[1, 2] < [1, 2, 0]",
       [](Program& p) {
         const auto one = p.integer(1), two = p.integer(2);
         return p.predicate(Kind::Compare, p.list({one, two}), p.list({one, two, p.integer(0)}), C::Less);
       },
       'T'},
      {"[1, null] < [2]",
       [](Program& p) {
         return p.predicate(Kind::Compare, p.list({p.integer(1), p.cell(kScalarTagNull, 0)}), p.list({p.integer(2)}),
                            C::Less);
       },
       'T'},
      {"[null] < [1]",
       [](Program& p) {
         return p.predicate(Kind::Compare, p.list({p.cell(kScalarTagNull, 0)}), p.list({p.integer(1)}), C::Less);
       },
       'N'},
      {"9223372036854775807 < 2^63 as float",
       [](Program& p) {
         return p.predicate(Kind::Compare, p.integer(INT64_MAX), p.real(9223372036854775808.0), C::Less);
       },
       'T'},
      {"truth of true", [](Program& p) { return p.predicate(Kind::Truth, p.cell(kScalarTagBoolean, 1)); }, 'T'},
      {"truth of null", [](Program& p) { return p.predicate(Kind::Truth, p.cell(kScalarTagNull, 0)); }, 'N'},
      {"truth of 1", [](Program& p) { return p.predicate(Kind::Truth, p.integer(1)); }, 'X'},
      {"size('abc') = 3",
       [](Program& p) { return p.predicate(Kind::SizeCompare, p.cell(kScalarTagString, 1, 3), p.integer(3)); }, 'T'},
      {"size(null) = 3",
       [](Program& p) { return p.predicate(Kind::SizeCompare, p.cell(kScalarTagNull, 0), p.integer(3)); }, 'N'},
      {"size(1) = 3", [](Program& p) { return p.predicate(Kind::SizeCompare, p.integer(1), p.integer(3)); }, 'X'},
      {"{a: 1}.a = 1",
       [](Program& p) {
         const auto one = p.integer(1);
         return p.predicate(Kind::MapPropertyCompare, p.map({{1, one}}), one, C::Equal, 1);
       },
       'T'},
      {"{a: 1}.b = 1",
       [](Program& p) {
         const auto one = p.integer(1);
         return p.predicate(Kind::MapPropertyCompare, p.map({{1, one}}), one, C::Equal, 2);
       },
       'N'},
      {"{a: 1}.b IS NULL",
       [](Program& p) {
         return p.predicate(Kind::MapPropertyIsNull, p.map({{1, p.integer(1)}}), 0, C::Equal, 2);
       },
       'T'},
      {"{a: 1}.a IS NULL",
       [](Program& p) {
         return p.predicate(Kind::MapPropertyIsNull, p.map({{1, p.integer(1)}}), 0, C::Equal, 1);
       },
       'F'},
      {"{a: null}.a IS NULL",
       [](Program& p) {
         return p.predicate(Kind::MapPropertyIsNull, p.map({{1, p.cell(kScalarTagNull, 0)}}), 0, C::Equal, 1);
       },
       'T'},
      {"1 IS NULL", [](Program& p) { return p.predicate(Kind::CellIsNull, p.integer(1)); }, 'F'},
      {"1 < 'a' as expressions",
       [](Program& p) {
         const auto l = p.expression({{kLoad, p.integer(1), 0}});
         const auto r = p.expression({{kLoad, p.cell(kScalarTagString, 1, 1), 0}});
         return p.predicate(Kind::ExpressionCompare, l, r, C::Less);
       },
       'N'},
      {"0.0 / 0.0 = 0.0 / 0.0",
       [](Program& p) {
         const auto z = p.real(0.0);
         const std::vector<ResidentScalarExpressionInstruction> nan_of{
             {kLoad, z, 0},
             {kLoad, z, 0},
             {static_cast<std::uint32_t>(ResidentScalarExpressionOpcode::ExceptionalFloatDivide), 0, 1}};
         const auto l = p.expression(nan_of);
         const auto r = p.expression(nan_of);
         return p.predicate(Kind::ExpressionCompare, l, r, C::Equal);
       },
       'F'},
      {"-1.0 / 0 < 0",
       [](Program& p) {
         const auto l =
             p.expression({{kLoad, p.real(-1.0), 0},
                           {kLoad, p.integer(0), 0},
                           {static_cast<std::uint32_t>(ResidentScalarExpressionOpcode::ExceptionalFloatDivide), 0, 1}});
         const auto r = p.expression({{kLoad, p.integer(0), 0}});
         return p.predicate(Kind::ExpressionCompare, l, r, C::Less);
       },
       'T'},
      {"9223372036854775807 + 1 = 0",
       [](Program& p) {
         const auto l = p.expression({{kLoad, p.integer(INT64_MAX), 0},
                                      {kLoad, p.integer(1), 0},
                                      {static_cast<std::uint32_t>(ResidentScalarExpressionOpcode::Add), 0, 1}});
         const auto r = p.expression({{kLoad, p.integer(0), 0}});
         return p.predicate(Kind::ExpressionCompare, l, r, C::Equal);
       },
       'X'},
      {"count of [true, null, true] = 2",
       [](Program& p) {
         const auto a = p.op(Op::Constant, 2), b = p.op(Op::Constant, 0), c = p.op(Op::Constant, 2);
         p.r.reductions.push_back({{a, b, c}, static_cast<std::uint32_t>(ResidentBooleanReductionKind::Count)});
         return p.predicate(Kind::FilteredListCount, 0, p.integer(2));
       },
       'T'},
  };
  for (const auto& c : cases) {
    Program p;
    p.r.outputs = {c.make(p)};
    EXPECT_EQ(p.run_letters(), std::string(1, c.expected)) << c.name;
  }
}

TEST(CpuBooleanProgram, ReductionsAndMembership) {
  using R = ResidentBooleanReductionKind;
  struct Case {
    std::string registers;  // constants, X a truth of an INTEGER
    std::string all_any_none_single;
  };
  const std::vector<Case> cases = {
      {"", "TFTF"}, {"NN", "NNNN"}, {"TF", "FTFT"}, {"TT", "TTFF"}, {"FN", "FNNN"}, {"TN", "NTFN"}, {"TX", "XXXX"},
  };
  for (const auto& c : cases) {
    Program p;
    std::vector<std::uint16_t> regs;
    for (char v : c.registers) {
      regs.push_back(v == 'X' ? p.predicate(Kind::Truth, p.integer(1))
                              : p.op(Op::Constant, static_cast<std::uint16_t>(value(v))));
    }
    for (const auto kind : {R::All, R::Any, R::None, R::Single}) {
      p.r.reductions.push_back({regs, static_cast<std::uint32_t>(kind)});
      p.r.outputs.push_back(p.op(Op::Reduction, static_cast<std::uint16_t>(p.r.reductions.size() - 1)));
    }
    EXPECT_EQ(p.run_letters(), c.all_any_none_single) << c.registers;
  }
  // Needle IN a row's list input: true IN [null, true], true IN [null],
  // null IN [], null IN [true], false IN [true].
  Program p;
  p.r.input_count = 1;
  p.r.list_input_count = 1;
  p.r.row_count = 5;
  p.r.inputs = {V::True, V::True, V::Null, V::Null, V::False};
  p.r.list_inputs = {{{V::Null, V::True}}, {{V::Null}}, {{}}, {{V::True}}, {{V::True}}};
  p.r.outputs = {p.op(Op::ListInputMembership, 0, 0)};
  EXPECT_EQ(p.run_letters(), "TNFNF");
}

TEST(CpuBooleanProgram, FiltersKeepOnlyTrueRowsAndCancellationIsPolled) {
  Program p;
  p.r.input_count = 1;
  p.r.row_count = 3;
  p.r.inputs = {V::Null, V::False, V::True};
  p.r.outputs = {p.op(Op::Not, 0)};
  p.r.filters = {0};
  EXPECT_EQ(p.run_letters(), "F");
  types::CancellationToken cancelled;
  cancelled.cancel();
  for (const std::uint64_t rows : {0u, 3u}) {
    Program q = p;
    q.r.row_count = rows;
    q.r.inputs.resize(rows);
    const auto out = execute_cpu_boolean_program(q.r, cancelled);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::Cancelled);
  }
}

TEST(BooleanProgramValidation, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(ResidentBooleanProgramRequest&)> change;
    ErrorCode code;
    const char* message;
  };
  Program base;
  base.r.input_count = 1;
  base.r.row_count = 1;
  base.r.inputs = {V::True};
  const auto one = base.integer(1);
  base.r.reductions.push_back({{0}, static_cast<std::uint32_t>(ResidentBooleanReductionKind::Count)});
  base.r.outputs = {base.predicate(Kind::FilteredListCount, 0, one)};
  ASSERT_TRUE(base.r.validate()) << base.r.validate().error().message();
  const std::vector<Case> cases = {
      {"no registers",
       [](auto& r) {
         r.instructions.clear();
         r.input_count = 0;
         r.inputs.clear();
         r.outputs = {0};
       },
       ErrorCode::GpuAdmissionFailure, "resident boolean program exceeds its bounded register capacity"},
      {"513 registers",
       [](auto& r) {
         r.instructions.resize(512, {0, 0, 0});
       },
       ErrorCode::GpuAdmissionFailure, "resident boolean program exceeds its bounded register capacity"},
      {"inputs short", [](auto& r) { r.inputs.clear(); }, ErrorCode::QueryType,
       "resident boolean program has an invalid input or output shape"},
      {"register count overflow",
       [](auto& r) {
         r.input_count = UINT64_MAX;
         r.row_count = 0;
         r.inputs.clear();
       },
       ErrorCode::ResultBudgetExceeded, "resident boolean program register count overflow"},
      {"forward read",
       [](auto& r) {
         r.instructions.push_back({5, 0, static_cast<std::uint8_t>(Op::Not)});
       },
       ErrorCode::QueryType, "resident boolean program reads a register before it is defined"},
      {"constant tag",
       [](auto& r) {
         r.instructions.push_back({3, 0, static_cast<std::uint8_t>(Op::Constant)});
       },
       ErrorCode::QueryType, "resident boolean constant tag is invalid"},
      {"COUNT as reduction",
       [](auto& r) {
         r.instructions.push_back({0, 0, static_cast<std::uint8_t>(Op::Reduction)});
       },
       ErrorCode::QueryType, "resident COUNT reduction cannot be used as a Boolean reduction"},
      {"count of a later register", [](auto& r) { r.reductions[0].registers = {1}; }, ErrorCode::QueryType,
       "resident boolean program reads a register before it is defined"},
      {"count needs COUNT",
       [](auto& r) { r.reductions[0].kind = static_cast<std::uint32_t>(ResidentBooleanReductionKind::All); },
       ErrorCode::QueryType, "resident filtered-list count predicate requires a COUNT reduction"},
      {"map property without key",
       [](auto& r) {
         r.predicates.push_back({std::nullopt, 0, 0, 0, static_cast<std::uint8_t>(Kind::MapPropertyIsNull)});
       },
       ErrorCode::QueryType, "resident map-property predicate omits its property key"},
      {"65 expression instructions",
       [](auto& r) {
         r.expressions.push_back({std::vector<ResidentScalarExpressionInstruction>(65, {kLoad, 0, 0}), 0});
       },
       ErrorCode::GpuAdmissionFailure, "resident scalar expression exceeds its bounded register capacity"},
      {"list input of 257",
       [](auto& r) {
         r.list_input_count = 1;
         r.list_inputs = {{std::vector<V>(257, V::True)}};
       },
       ErrorCode::GpuAdmissionFailure, "resident Boolean list input exceeds its bounded device width"},
      {"invalid input", [](auto& r) { r.inputs[0] = V::InvalidArgument; }, ErrorCode::QueryType,
       "resident boolean program received an invalid argument value"},
      {"output out of range", [](auto& r) { r.filters = {9}; }, ErrorCode::QueryType,
       "resident boolean program output references an undefined register"},
      {"65,536 cells", [](auto& r) { r.scalar_cells.resize(65536, r.scalar_cells[0]); }, ErrorCode::GpuAdmissionFailure,
       "resident boolean scalar tables exceed u16 addressing"},
      {"65,536 predicates", [](auto& r) { r.predicates.resize(65536, r.predicates[0]); },
       ErrorCode::GpuAdmissionFailure, "resident boolean scalar tables exceed u16 addressing"},
      {"65,536 reductions", [](auto& r) { r.reductions.resize(65536, r.reductions[0]); },
       ErrorCode::GpuAdmissionFailure, "resident boolean scalar tables exceed u16 addressing"},
      // A structural comparison walks both values' entries on a stack of 128.
      {"structural comparison over 129 entries",
       [](auto& r) {
         r.list_entries.assign(129, {0});
         r.scalar_cells.push_back({kScalarTagList, 0, 129});
         r.predicates.push_back({std::nullopt, 1, 1, 0, static_cast<std::uint8_t>(Kind::Compare)});
       },
       ErrorCode::GpuAdmissionFailure, "resident scalar structural equality exceeds its bounded device stack"},
      {"structural comparison of a map over 129 entries",
       [](auto& r) {
         r.list_entries.assign(1, {0});
         r.map_entries.assign(128, {0, 0});
         r.scalar_cells.push_back({kScalarTagMap, 0, 128});
         r.predicates.push_back({std::nullopt, 0, 1, 0, static_cast<std::uint8_t>(Kind::Compare)});
       },
       ErrorCode::GpuAdmissionFailure, "resident scalar structural equality exceeds its bounded device stack"},
  };
  for (const auto& c : cases) {
    auto r = base.r;
    c.change(r);
    const auto v = r.validate();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), c.code) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }
  // 512 registers and a list input of 256 values are admitted.
  auto r = base.r;
  r.instructions.resize(511, {2, 0, static_cast<std::uint8_t>(Op::Constant)});
  r.list_input_count = 1;
  r.list_inputs = {{std::vector<V>(256, V::True)}};
  EXPECT_TRUE(r.validate()) << r.validate().error().message();
  EXPECT_EQ(*r.input_stride(), 1u + 257u);
  // 65,535 cells, and a structural comparison over 128 entries, are admitted;
  // entries a comparison never walks are not counted.
  auto cells = base.r;
  cells.scalar_cells.resize(65535, cells.scalar_cells[0]);
  EXPECT_TRUE(cells.validate()) << cells.validate().error().message();
  auto walked = base.r;
  walked.list_entries.assign(128, {0});
  walked.scalar_cells.push_back({kScalarTagList, 0, 128});
  walked.predicates.push_back({std::nullopt, 1, 1, 0, static_cast<std::uint8_t>(Kind::Compare)});
  EXPECT_TRUE(walked.validate()) << walked.validate().error().message();
  auto unwalked = base.r;
  unwalked.list_entries.assign(129, {0});
  unwalked.scalar_cells.push_back({kScalarTagList, 0, 129});
  unwalked.predicates.push_back({std::nullopt, 0, 0, 0, static_cast<std::uint8_t>(Kind::Compare)});
  EXPECT_TRUE(unwalked.validate()) << unwalked.validate().error().message();
}

}  // namespace
}  // namespace qv::execution::resident_boolean_test
