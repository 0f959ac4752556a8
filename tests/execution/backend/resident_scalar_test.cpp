#include "execution/backend/resident_scalar.h"

#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "execution/cpu/cpu_scalar_result.h"
#include "execution/cpu/cpu_backend.h"
#include "support/scalar_program_builder.h"

namespace qv::execution::resident_scalar_test {
namespace {

using types::ErrorCode;
using Operand = ResidentScalarProgramOperand;
using Op = ResidentScalarOpcode;
using Shape = ResidentScalarProgramValueShape;

using Builder = test_support::ScalarProgramBuilder;

types::Result<ResidentScalarProgramResult> decoded_run(const ResidentScalarProgramRequest& r) {
  const auto words = QV_TRY(r.reference_materialized_words());
  return r.decode_materialized_words_for(words, ResidentDeviceCompletion::CpuReference);
}

// The words a device returns, decoded and checked, and the CPU backend's
// direct result (evaluated against the request, only what it produced
// checked) must agree field for field, errors included.
types::Result<ResidentScalarProgramResult> run(const ResidentScalarProgramRequest& r) {
  auto decoded = decoded_run(r);
  const auto prepared = PreparedScalarProgram::prepare(r);
  if (!prepared) return decoded;
  const auto direct = cpu_scalar_program_result(*prepared);
  EXPECT_EQ(direct.has_value(), decoded.has_value());
  if (direct && decoded) {
    EXPECT_EQ(direct->cells, decoded->cells);
    EXPECT_EQ(direct->map_entries, decoded->map_entries);
    EXPECT_EQ(direct->list_entries, decoded->list_entries);
    EXPECT_EQ(direct->string_offsets, decoded->string_offsets);
    EXPECT_EQ(direct->string_bytes, decoded->string_bytes);
    EXPECT_EQ(direct->outputs, decoded->outputs);
    EXPECT_TRUE(direct->receipt == decoded->receipt);
    EXPECT_EQ(direct->request_fingerprint, decoded->request_fingerprint);
  } else if (!direct && !decoded) {
    EXPECT_EQ(direct.error().code(), decoded.error().code());
    EXPECT_EQ(direct.error().message(), decoded.error().message());
  }
  return decoded;
}

// The value one output names, for comparisons.
const ResidentScalarCell& output_cell(const ResidentScalarProgramResult& result, std::size_t k) {
  return result.cells.at(result.outputs.at(k));
}

std::string output_text(const ResidentScalarProgramResult& result, std::size_t k) {
  const auto& c = output_cell(result, k);
  EXPECT_EQ(c.tag, kScalarTagString);
  const std::uint32_t start = result.string_offsets.at(c.payload - 1);
  return std::string(result.string_bytes.begin() + start, result.string_bytes.begin() + start + c.auxiliary);
}

TEST(ScalarProgramEncoding, WordLayoutsAndBudget) {
  Builder b;
  const auto one = b.integer(1);
  b.op(Op::NumericNegative, Builder::c(one));
  auto r = b.finish({Operand::register_(0)});
  r.instructions[0].third = std::nullopt;
  const auto program = r.encoded_program();
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(*program, (std::vector<std::uint32_t>{14, 0, one, 0, r.null_cell, 2, 0, 2, 0, 1, 0}));

  Builder s;
  s.string("héllo");  // six bytes, six words
  auto rs = s.finish({Operand::cell(3)});
  const auto tables = rs.encoded_tables();
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 4 * rs.cells.size() + rs.string_offsets.size() + 6);
  EXPECT_EQ(std::vector<std::uint32_t>(tables->end() - 6, tables->end()),
            (std::vector<std::uint32_t>{'h', 0xc3, 0xa9, 'l', 'l', 'o'}));

  // 8 × (9i + 3k + 2 × (4c + 2m + l + o + b)).
  const std::uint64_t c = r.cells.size(), m = r.map_entries.size(), l = r.list_entries.size(),
                      o = r.string_offsets.size(), bytes = r.string_bytes.size();
  EXPECT_EQ(r.scratch_bytes().value(), 8 * (9 * 1 + 3 * 1 + 2 * (4 * c + 2 * m + l + o + bytes)));
}

TEST(ScalarProgramEncoding, FingerprintCoversEveryField) {
  Builder b;
  const auto x = b.integer(5);
  b.string("s");
  b.op(Op::Add, Builder::c(x), Builder::c(x));
  const auto base = b.finish({Operand::register_(0)});
  const auto fp = base.fingerprint().value();
  EXPECT_EQ(Builder(b).finish({Operand::register_(0)}).fingerprint().value(), fp);
  EXPECT_EQ(
      base.completion_receipt(ResidentDeviceCompletion::CpuReference).value(),
      Builder(b).finish({Operand::register_(0)}).completion_receipt(ResidentDeviceCompletion::CpuReference).value());

  const std::vector<std::function<void(ResidentScalarProgramRequest&)>> changes = {
      [](auto& r) { r.cells[3].payload = 6; },
      [](auto& r) { r.string_bytes[0] = 't'; },
      [](auto& r) { r.instructions[0].opcode = static_cast<std::uint32_t>(Op::Multiply); },
      [](auto& r) { r.false_cell = std::nullopt; },
      [](auto& r) { r.true_cell = std::nullopt; },
      [](auto& r) {
        r.cells.insert(r.cells.begin(), ResidentScalarCell{});
        r.null_cell = 0;
        r.false_cell = 2;
        r.true_cell = 3;
        r.instructions[0].left.index = 4;
        r.instructions[0].right.index = 4;
      },
      [](auto& r) {
        r.null_cell = 0;
        r.cells.insert(r.cells.begin() + 1, ResidentScalarCell{});
      },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    auto r = base;
    changes[k](r);
    const auto changed = r.fingerprint();
    if (!changed) continue;  // a change that breaks the request has no fingerprint at all
    EXPECT_NE(*changed, fp) << "change " << k;
  }
  // An absent false cell and a false cell at index 0 hash differently.
  Builder z;
  auto with_index0 = z.finish({Operand::cell(1)});
  with_index0.false_cell = 0;
  with_index0.cells[0] = {kScalarTagBoolean, 0, 0};
  with_index0.null_cell = 1;
  with_index0.cells[1] = {};
  auto without = with_index0;
  without.false_cell = std::nullopt;
  ASSERT_TRUE(with_index0.validate()) << with_index0.validate().error().message();
  EXPECT_NE(with_index0.fingerprint().value(), without.fingerprint().value());

  EXPECT_NE(base.encoded_completion_receipt(ResidentDeviceCompletion::CpuReference).value(),
            base.encoded_completion_receipt(ResidentDeviceCompletion::Metal).value());
  const auto receipt = base.completion_receipt(ResidentDeviceCompletion::Metal).value();
  EXPECT_EQ(receipt.input_cardinality, 1u);
  EXPECT_EQ(receipt.output_cardinality, 1u);
  EXPECT_EQ(receipt.obligation.kind, ResidentObligationKind::Expression);
  EXPECT_EQ(receipt.obligation.scope.index, 0xfffe);
  EXPECT_NE(receipt.execution.high | receipt.execution.low, 0u);
  EXPECT_GE(receipt.obligation.id, 1u);
}

TEST(ScalarProgramValidation, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(ResidentScalarProgramRequest&)> change;
    ErrorCode code;
    const char* message;
  };
  Builder b;
  const auto one = b.integer(1);
  const auto lst = b.list({one});
  b.op(Op::Equal, Builder::c(one), Builder::c(lst));
  const auto base = b.finish({Operand::register_(0)});
  ASSERT_TRUE(base.validate()) << base.validate().error().message();
  const std::vector<Case> cases = {
      {"no outputs", [](auto& r) { r.outputs.clear(); }, ErrorCode::QueryType,
       "resident scalar program has no cells or final outputs"},
      {"self register", [](auto& r) { r.instructions[0].left = Operand::register_(0); }, ErrorCode::QueryType,
       "resident scalar program reads a register before it is defined"},
      {"result cell as input",
       [](auto& r) { r.instructions[0].left = Operand::cell(static_cast<std::uint16_t>(r.cells.size() - 1)); },
       ErrorCode::QueryType, "resident scalar program references an undefined cell"},
      {"list of itself", [lst](auto& r) { r.list_entries[0].cell = lst; }, ErrorCode::QueryType,
       "resident scalar list entry must reference an earlier cell"},
      {"true cell false", [](auto& r) { r.cells[2].payload = 0; }, ErrorCode::QueryType,
       "resident scalar program true cell has the wrong type"},
      {"no false cell", [](auto& r) { r.false_cell = std::nullopt; }, ErrorCode::QueryType,
       "resident scalar program membership omits its false cell"},
      {"extra operand", [](auto& r) { r.instructions[0].third = Operand::cell(0); }, ErrorCode::QueryType,
       "resident scalar instruction carries unexpected extra operands"},
      {"bad utf8", [](auto& r) { r.string_bytes[0] = 0xff; }, ErrorCode::QueryType,
       "resident scalar program string table contains invalid UTF-8"},
      {"null cell in arena", [](auto& r) { r.null_cell = static_cast<std::uint16_t>(r.cells.size() - 1); },
       ErrorCode::QueryType, "resident scalar program null cell overlaps its result-cell arena"},
      {"null cell wrong type", [one](auto& r) { r.null_cell = one; }, ErrorCode::QueryType,
       "resident scalar program null cell has the wrong type"},
      {"short string", [](auto& r) { r.string_offsets.back() = 0; }, ErrorCode::QueryType,
       "resident scalar program has an invalid UTF-8 string table shape"},
  };
  for (const auto& c : cases) {
    auto r = base;
    c.change(r);
    const auto v = r.validate();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), c.code) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }
}

// Every rule of the cell image, of each opcode's operands and of the list
// arenas fails with its own text and code; each request below is valid but
// for the one thing its case changes.
TEST(ScalarProgramValidation, CellOperandAndArenaRulesHaveTheirMessages) {
  using Make = std::function<ResidentScalarProgramRequest()>;
  struct Case {
    const char* name;
    Make make;
    ErrorCode code;
    const char* message;
  };
  constexpr auto q = ErrorCode::QueryType;
  constexpr auto g = ErrorCode::GpuAdmissionFailure;
  // null 0, false 1, true 2, the integer 3, the string "ab" 4 (identity 1),
  // the list [3] 5, the map {ab: 3} 6, the negation's result cell 7.
  const auto simple = [](std::function<void(ResidentScalarProgramRequest&)> change) -> Make {
    return [change] {
      Builder b;
      const auto x = b.integer(1);
      b.string("ab");
      b.list({x});
      b.map({{"ab", x}});
      b.op(Op::NumericNegative, Builder::c(x));
      auto r = b.finish({Operand::register_(0)});
      change(r);
      return r;
    };
  };
  // One instruction over a few input cells: the list [1, 2] (entries 0 and
  // 1), an arena of two entries after it, and integer control cells.
  const auto one = [](std::function<void(Builder&, std::uint16_t list)> emit) -> Make {
    return [emit] {
      Builder b;
      const auto l = b.list({b.integer(1), b.integer(2)});
      emit(b, l);
      return b.finish({Operand::register_(static_cast<std::uint16_t>(b.r.instructions.size() - 1))});
    };
  };
  const auto c = [](std::uint16_t i) { return Builder::c(i); };
  const auto slice = [c](Builder& b, std::uint16_t l, std::uint64_t offset, std::uint64_t capacity) {
    const auto zero = b.integer(0), end = b.integer(2);
    const auto d = b.integer(static_cast<std::int64_t>((offset << 32) | capacity));
    b.op(Op::ListSlice, c(l), c(zero), c(end), c(d));
  };
  const std::vector<Case> cases = {
      // The cell image.
      {"too many cells", simple([](auto& r) { r.cells.resize(65536); }), g,
       "resident scalar program exceeds its device address space"},
      {"no result cells", simple([](auto& r) { r.cells.resize(1); }), q,
       "resident scalar program omits its per-instruction result cells"},
      {"no string slots", simple([](auto& r) {
         r.string_offsets = {0};
         r.string_bytes.clear();
       }),
       q, "resident scalar program omits its per-instruction string result slots"},
      {"null with a payload", simple([](auto& r) { r.cells[0].payload = 1; }), q,
       "resident NULL scalar cell has a payload"},
      {"boolean 2", simple([](auto& r) { r.cells[1].payload = 2; }), q, "resident BOOLEAN scalar cell is malformed"},
      {"integer with auxiliary", simple([](auto& r) { r.cells[3].auxiliary = 1; }), q,
       "resident numeric scalar cell has an auxiliary payload"},
      {"string identity 0", simple([](auto& r) { r.cells[4].payload = 0; }), q,
       "resident STRING scalar references an undefined UTF-8 value"},
      {"string past the table", simple([](auto& r) { r.cells[4].payload = r.string_offsets.size(); }), q,
       "resident STRING scalar references an undefined UTF-8 value"},
      {"input string shorter than its slot", simple([](auto& r) { r.cells[4].auxiliary = 1; }), q,
       "resident STRING scalar length disagrees with its UTF-8 table"},
      {"input cell naming a result slot", simple([](auto& r) {
         r.cells[4] = {kScalarTagString, r.string_offsets.size() - 1, 0};
       }),
       q, "resident STRING scalar length disagrees with its UTF-8 table"},
      {"list range wraps", simple([](auto& r) { r.cells[5].payload = UINT64_MAX; }), q,
       "resident compound scalar entry range overflows"},
      {"list past its pool", simple([](auto& r) { r.cells[5].payload = 1; }), q,
       "resident scalar list references entries outside its pool"},
      {"map past its pool", simple([](auto& r) { r.cells[6].payload = 1; }), q,
       "resident scalar map references entries outside its pool"},
      {"map of itself", simple([](auto& r) { r.map_entries[0].value = 6; }), q,
       "resident scalar map entry must reference an earlier cell"},
      {"stray map entry", simple([](auto& r) {
         r.map_entries.push_back({1, 100});
       }),
       q, "resident scalar map entry references an undefined cell"},
      {"stray list entry", simple([](auto& r) { r.list_entries.push_back({100}); }), q,
       "resident scalar list entry references an undefined cell"},
      {"output past the registers", simple([](auto& r) { r.outputs = {Operand::register_(1)}; }), q,
       "resident scalar program reads a register before it is defined"},
      {"output of a result cell", simple([](auto& r) { r.outputs = {Operand::cell(7)}; }), q,
       "resident scalar program references an undefined cell"},
      // Operands each opcode needs.
      {"slice membership without start",
       one([c](Builder& b, std::uint16_t l) { b.op(Op::ListSliceMembership, c(b.integer(1)), c(l)); }), q,
       "resident scalar slice membership omits its start operand"},
      {"slice membership without end",
       one([c](Builder& b, std::uint16_t l) { b.op(Op::ListSliceMembership, c(b.integer(1)), c(l), c(b.integer(0))); }),
       q, "resident scalar slice membership omits its end operand"},
      {"list builder with a fourth operand", one([c](Builder& b, std::uint16_t) {
         const auto x = b.integer(1);
         b.op(Op::NumericPositive, c(x));
         b.op(Op::BuildList, Operand::register_(0), c(b.integer(1)), c(b.integer(2)), c(x));
       }),
       q, "resident scalar list builder carries an unexpected fourth operand"},
      {"list builder over a cell", one([c](Builder& b, std::uint16_t) {
         const auto x = b.integer(1);
         b.op(Op::BuildList, c(x), c(b.integer(1)), c(b.integer(2)));
       }),
       q, "resident scalar list builder requires a prior register range"},
      {"list builder without its offset", one([c](Builder& b, std::uint16_t) {
         b.op(Op::NumericPositive, c(b.integer(1)));
         b.op(Op::BuildList, Operand::register_(0), c(b.integer(1)));
       }),
       q, "resident scalar list builder omits its entry offset"},
      {"addition without its offset", one([c](Builder& b, std::uint16_t l) { b.op(Op::CypherAdd, c(l), c(l)); }), q,
       "resident Cypher addition omits its list-output offset"},
      {"addition without its capacity",
       one([c](Builder& b, std::uint16_t l) { b.op(Op::CypherAdd, c(l), c(l), c(b.integer(2))); }), q,
       "resident Cypher addition omits its list-output capacity"},
      {"slice without its end", one([c](Builder& b, std::uint16_t l) { b.op(Op::ListSlice, c(l), c(b.integer(0))); }),
       q, "resident scalar list slice omits its end operand"},
      {"slice without its arena",
       one([c](Builder& b, std::uint16_t l) { b.op(Op::ListSlice, c(l), c(b.integer(0)), c(b.integer(1))); }), q,
       "resident scalar list slice omits its output-arena descriptor"},
      // Control cells.
      {"arena from a register", one([c](Builder& b, std::uint16_t l) {
         b.op(Op::NumericPositive, c(b.integer(1)));
         b.op(Op::ListSlice, c(l), c(b.integer(0)), c(b.integer(1)), Operand::register_(0));
       }),
       q, "resident scalar program list-slice output arena must be an immutable INTEGER control cell"},
      {"arena from a string", one([c](Builder& b, std::uint16_t l) {
         b.op(Op::ListSlice, c(l), c(b.integer(0)), c(b.integer(1)), c(b.string("x")));
       }),
       q, "resident scalar program list-slice output arena control cell is not an INTEGER"},
      {"builder offset from a float", one([c](Builder& b, std::uint16_t) {
         b.op(Op::NumericPositive, c(b.integer(1)));
         b.op(Op::BuildList, Operand::register_(0), c(b.integer(1)), c(b.real(0.0)));
       }),
       q, "resident scalar program list-builder output offset control cell is not an INTEGER"},
      {"addition capacity from a Boolean",
       one([c](Builder& b, std::uint16_t l) { b.op(Op::CypherAdd, c(l), c(l), c(b.integer(0)), c(*b.r.true_cell)); }),
       q, "resident scalar program Cypher addition list-output capacity control cell is not an INTEGER"},
      // Arenas.
      {"builder offset past 32 bits", one([c](Builder& b, std::uint16_t) {
         b.op(Op::NumericPositive, c(b.integer(1)));
         b.op(Op::BuildList, Operand::register_(0), c(b.integer(1)), c(b.integer(std::int64_t{1} << 32)));
       }),
       g, "resident list-builder output offset exceeds native addressing"},
      // A builder's capacity is its register count, so one past 32 bits
      // names registers that do not exist.
      {"builder over more registers than exist", one([c](Builder& b, std::uint16_t) {
         b.op(Op::NumericPositive, c(b.integer(1)));
         b.op(Op::BuildList, Operand::register_(0), c(b.integer(std::int64_t{1} << 32)), c(b.integer(0)));
       }),
       q, "resident scalar instruction has an invalid conservative value shape"},
      {"addition offset past 32 bits", one([c](Builder& b, std::uint16_t l) {
         b.op(Op::CypherAdd, c(l), c(l), c(b.integer(std::int64_t{1} << 32)), c(b.integer(4)));
       }),
       g, "resident Cypher addition list-output offset exceeds native addressing"},
      {"addition capacity past 32 bits", one([c](Builder& b, std::uint16_t l) {
         b.op(Op::CypherAdd, c(l), c(l), c(b.integer(0)), c(b.integer(std::int64_t{1} << 32)));
       }),
       g, "resident Cypher addition list-output capacity exceeds native addressing"},
      {"arena past the pool", one([slice](Builder& b, std::uint16_t l) { slice(b, l, b.r.list_entries.size(), 2); }), g,
       "resident scalar list-output arena exceeds its pre-admitted child pool"},
      {"arena over the input list", one([slice](Builder& b, std::uint16_t l) { slice(b, l, 0, 2); }), q,
       "resident scalar list-output arena overlaps an immutable input list"},
      {"two arenas over one window", one([slice](Builder& b, std::uint16_t l) {
         const auto at = b.arena(3);
         slice(b, l, at, 2);
         slice(b, l, at + 1, 2);
       }),
       q, "resident scalar list-output arenas overlap"},
      {"membership past the structural stack", one([c](Builder& b, std::uint16_t) {
         const auto x = b.integer(1);
         const auto big = b.list(std::vector<std::uint16_t>(127, x));
         b.op(Op::ListMembership, c(x), c(big));
       }),
       g, "resident scalar membership exceeds its bounded device structural stack"},
      // MapKeys.
      {"map keys of a register", one([c](Builder& b, std::uint16_t) {
         b.op(Op::NumericPositive, c(b.integer(1)));
         b.op(Op::MapKeys, Operand::register_(0), c(b.integer(static_cast<std::int64_t>(b.arena(1) << 32 | 1))));
       }),
       q, "resident MapKeys source must be an immutable MAP/NULL cell"},
      {"map keys of an integer", one([c](Builder& b, std::uint16_t) {
         b.op(Op::MapKeys, c(b.integer(1)), c(b.integer(static_cast<std::int64_t>(b.arena(1) << 32 | 1))));
       }),
       q, "resident MapKeys source is not MAP or NULL"},
      {"map keys without a key cell", one([c](Builder& b, std::uint16_t) {
         const auto m = b.map({{"k", b.integer(1)}});
         b.op(Op::MapKeys, c(m), c(b.integer(static_cast<std::int64_t>(b.arena(1) << 32 | 1))));
       }),
       q, "resident MapKeys input omits its device-readable key STRING cell"},
      {"map keys of a repeated key", one([c](Builder& b, std::uint16_t) {
         b.string("k");
         const auto x = b.integer(1);
         const auto m = b.map({{"k", x}, {"k", x}});
         b.op(Op::MapKeys, c(m), c(b.integer(static_cast<std::int64_t>(b.arena(2) << 32 | 2))));
       }),
       q, "resident MapKeys map has an undefined or duplicate key identity"},
  };
  for (const auto& k : cases) {
    const auto r = k.make();
    const auto v = r.validate();
    ASSERT_FALSE(v) << k.name;
    EXPECT_EQ(v.error().code(), k.code) << k.name;
    EXPECT_EQ(v.error().message(), k.message) << k.name;
  }

  // The helpers that name a control cell or an arena directly.
  const auto base = simple([](auto&) {})();
  const auto inputs = base.cells.size() - base.instructions.size();
  const auto undefined = ResidentScalarProgramRequest::static_integer_control(
      base.cells, Operand::cell(static_cast<std::uint16_t>(inputs)), inputs, "CASE jump");
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().message(), "resident scalar program CASE jump control cell is undefined");
  const auto none = ResidentScalarProgramRequest::static_integer_control({}, Operand::cell(0), 0, "CASE end");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "resident scalar program CASE end control cell is undefined");
  const auto past = base.list_output_arena_for_instruction(base.instructions.size(), inputs);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "resident scalar list arena references an undefined instruction");
  const auto plain = base.list_output_arena_for_instruction(0, inputs);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

TEST(ScalarProgramValidation, RegisterAndArenaBounds) {
  auto chain = [](std::size_t n) {
    Builder b;
    const auto x = b.integer(1);
    b.op(Op::NumericPositive, Builder::c(x));
    for (std::size_t i = 1; i < n; ++i)
      b.op(Op::NumericPositive, Operand::register_(static_cast<std::uint16_t>(i - 1)));
    return b.finish({Operand::register_(static_cast<std::uint16_t>(n - 1))});
  };
  EXPECT_TRUE(chain(64).validate());
  const auto over = chain(65).validate();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(over.error().message(), "resident scalar program exceeds its bounded register capacity");

  // Two slices of a 64- and a 64/65-element list: arenas of 128 pass, 129 fail.
  auto slices = [](std::uint32_t second) {
    Builder b;
    std::vector<std::uint16_t> items(64, b.integer(0));
    const auto l1 = b.list(items);
    std::vector<std::uint16_t> items2(second, b.integer(1));
    const auto l2 = b.list(items2);
    const auto zero = b.integer(0);
    const auto end = b.integer(100);
    const auto a1 = b.arena(64);
    const auto d1 = b.integer(static_cast<std::int64_t>((a1 << 32) | 64));
    const auto a2 = b.arena(second);
    const auto d2 = b.integer(static_cast<std::int64_t>((a2 << 32) | second));
    b.op(Op::ListSlice, Builder::c(l1), Builder::c(zero), Builder::c(end), Builder::c(d1));
    b.op(Op::ListSlice, Builder::c(l2), Builder::c(zero), Builder::c(end), Builder::c(d2));
    return b.finish({Operand::register_(0), Operand::register_(1)});
  };
  EXPECT_TRUE(slices(64).validate()) << slices(64).validate().error().message();
  const auto big = slices(65).validate();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "resident scalar program exceeds its bounded list-output arena");

  // A list builder gathers its register range into its arena.
  Builder b;
  const auto x = b.integer(3);
  b.op(Op::NumericNegative, Builder::c(x));
  b.op(Op::NumericNegative, Builder::c(x));
  const auto count = b.integer(2);
  const auto offset = b.integer(static_cast<std::int64_t>(b.arena(2)));
  b.op(Op::BuildList, Operand::register_(0), Builder::c(count), Builder::c(offset));
  const auto r = b.finish({Operand::register_(2)});
  auto built = run(r);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(output_cell(*built, 0).tag, kScalarTagList);
  EXPECT_EQ(output_cell(*built, 0).auxiliary, 2u);

  // A concatenation whose arena is one entry shorter than it can grow.
  Builder a;
  const auto l2 = a.list({a.integer(1), a.integer(2)});
  const auto l1 = a.list({a.integer(3)});
  const auto at = a.integer(static_cast<std::int64_t>(a.arena(2)));
  const auto capacity = a.integer(2);
  a.op(Op::CypherAdd, Builder::c(l2), Builder::c(l1), Builder::c(at), Builder::c(capacity));
  const auto small = a.finish({Operand::register_(0)}).validate();
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(small.error().message(),
            "resident scalar list-output arena is smaller than its conservative runtime shape");
}

TEST(ScalarProgramShapes, AdditionAndMerge) {
  const Shape two = Shape::list(2, Shape::scalar());
  const Shape three = Shape::list(3, Shape::scalar());
  auto both = Shape::cypher_add(two, three);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->list_length, 5u);
  EXPECT_FALSE(both->may_be_scalar);
  auto with_scalar = Shape::cypher_add(two, Shape::scalar());
  ASSERT_TRUE(with_scalar);
  EXPECT_EQ(with_scalar->list_length, 3u);
  EXPECT_FALSE(Shape::cypher_add(Shape::scalar(), Shape::list(UINT64_MAX, std::nullopt)));
  EXPECT_FALSE(Shape::cypher_add(Shape::scalar(), Shape::scalar()));
  auto merged = Shape::merge(Shape::list(4, std::nullopt), Shape::scalar(), 0);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->list_length, 4u);
  EXPECT_TRUE(merged->may_be_scalar);
  Shape deep = Shape::scalar();
  for (int i = 0; i < 129; ++i) deep = Shape::list(1, deep);
  EXPECT_FALSE(Shape::merge(deep, deep, 0));
  Shape shallow = Shape::scalar();
  for (int i = 0; i < 100; ++i) shallow = Shape::list(1, shallow);
  EXPECT_TRUE(Shape::merge(shallow, shallow, 0));
}

TEST(ScalarProgramSemantics, EqualityOrderingArithmetic) {
  Builder b;
  const auto i1 = b.integer(1), f1 = b.real(1.0), nan = b.real(std::nan(""));
  const auto big = b.integer((1ll << 53) + 1), bigf = b.real(9007199254740992.0);
  const auto max = b.integer(INT64_MAX), two63 = b.real(9223372036854775808.0);
  const auto min = b.integer(INT64_MIN), min_f = b.real(-9223372036854775808.0);
  const auto null = b.r.null_cell;
  const auto i2 = b.integer(2);
  const auto l1n = b.list({i1, null}), l2n = b.list({i2, null}), l1n2 = b.list({i1, null});
  const auto a = b.string("a"), a2 = b.string("a"), bb = b.string("b"), ab = b.string("ab");
  const auto ma = b.map({{"a", i1}}), mb = b.map({{"b", i1}}), man = b.map({{"a", null}});
  const auto r = b.finish({Operand::cell(0)});
  const ResidentScalarView v{r.cells, r.map_entries, r.list_entries, r.string_offsets, r.string_bytes, r.null_cell};
  struct Eq {
    std::uint16_t x, y;
    std::uint8_t want;
  };
  for (const Eq& e : {Eq{i1, f1, 2}, Eq{big, bigf, 1}, Eq{i1, nan, 1}, Eq{nan, nan, 1}, Eq{l1n, l2n, 1},
                      Eq{l1n, l1n2, 0}, Eq{ma, mb, 1}, Eq{man, ma, 0}, Eq{a, a2, 2}, Eq{a, bb, 1}}) {
    EXPECT_EQ(resident_scalar_program_equal(v, e.x, e.y), e.want) << e.x << " " << e.y;
  }
  struct Ord {
    std::uint16_t x, y;
    std::int8_t want;
  };
  for (const Ord& o : {Ord{max, two63, -1}, Ord{min, min_f, 0}, Ord{a, i1, 2}, Ord{bb, ab, 1}, Ord{a, ab, -1},
                       Ord{nan, i1, 3}, Ord{l1n, l2n, -1}, Ord{null, i1, 2}}) {
    EXPECT_EQ(resident_scalar_program_ordering(v, o.x, o.y, 0), o.want) << o.x << " " << o.y;
  }

  // Arithmetic through programs: values and statuses.
  struct Arith {
    Op op;
    std::int64_t x;
    double y;
    bool y_float;
    std::uint32_t tag;
    double want;
  };
  const std::vector<Arith> cases = {
      {Op::Divide, 7, -2, false, kScalarTagInteger, -3},
      {Op::Modulo, 7, -2, false, kScalarTagInteger, 1},
      {Op::Modulo, -7, 2, false, kScalarTagInteger, -1},
      {Op::Power, 2, 3, false, kScalarTagFloat, 8.0},
      {Op::Add, INT64_MAX, 1.0, true, kScalarTagFloat, 9223372036854775808.0},
      {Op::Divide, 1, 0.0, true, kScalarTagFloat, INFINITY},
  };
  for (const auto& c : cases) {
    Builder p;
    const auto x = p.integer(c.x);
    const auto y = c.y_float ? p.real(c.y) : p.integer(static_cast<std::int64_t>(c.y));
    p.op(c.op, Builder::c(x), Builder::c(y));
    const auto out = run(p.finish({Operand::register_(0)}));
    ASSERT_TRUE(out) << out.error().message();
    const auto& cell = output_cell(*out, 0);
    ASSERT_EQ(cell.tag, c.tag);
    if (c.tag == kScalarTagInteger) {
      EXPECT_EQ(static_cast<std::int64_t>(cell.payload), static_cast<std::int64_t>(c.want));
    } else {
      EXPECT_EQ(std::bit_cast<double>(cell.payload), c.want);
    }
  }
  for (auto [op, x, y] :
       {std::tuple{Op::Add, INT64_MAX, std::int64_t{1}}, std::tuple{Op::Divide, std::int64_t{1}, std::int64_t{0}},
        std::tuple{Op::Modulo, std::int64_t{1}, std::int64_t{0}},
        std::tuple{Op::Divide, INT64_MIN, std::int64_t{-1}}}) {
    Builder p;
    const auto a1 = p.integer(x), b1 = p.integer(y);
    p.op(op, Builder::c(a1), Builder::c(b1));
    const auto out = run(p.finish({Operand::register_(0)}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(out.error().message(), "InvalidArgumentType: resident scalar operation received incompatible operands");
  }
}

TEST(ScalarProgramInterpreter, OpcodeResults) {
  Builder b;
  const auto i1 = b.integer(1), i2 = b.integer(2), i3 = b.integer(3), m1 = b.integer(-1), i5 = b.integer(5);
  const auto l = b.list({i1, i2, i3});
  const auto m = b.map({{"a", i1}});
  const auto key_b = b.string("b");
  const auto text129 = b.string(" 12.9e1 ");
  const auto text_e400 = b.string("1e400");
  const auto text15 = b.string("1.5");
  const auto two63 = b.real(9223372036854775808.0);
  const auto t = *b.r.true_cell;
  const auto neg42 = b.integer(-42);
  const auto l1null = b.list({i1, b.r.null_cell});
  const auto pair = b.list({i1, i2});
  const auto arena = b.integer(static_cast<std::int64_t>(b.arena(3)));
  const auto capacity = b.integer(3);
  b.op(Op::DynamicIndex, Builder::c(l), Builder::c(m1));     // 0: 3
  b.op(Op::DynamicIndex, Builder::c(l), Builder::c(i5));     // 1: null
  b.op(Op::DynamicIndex, Builder::c(m), Builder::c(key_b));  // 2: null
  b.op(Op::ToInteger, Builder::c(text129));                  // 3: 129
  b.op(Op::ToInteger, Builder::c(text_e400));                // 4: null
  b.op(Op::ToInteger, Builder::c(two63));                    // 5: null
  b.op(Op::ToInteger, Builder::c(t));                        // 6: 1
  b.op(Op::ToFloat, Builder::c(text15));                     // 7: 1.5
  b.op(Op::ToFloat, Builder::c(b.r.null_cell));              // 8: null
  b.op(Op::ToString, Builder::c(neg42));                     // 9: "-42"
  b.op(Op::CypherAdd, Builder::c(pair), Builder::c(b.r.null_cell), Builder::c(arena), Builder::c(capacity));  // 10
  b.op(Op::CypherAdd, Builder::c(i1), Builder::c(b.r.null_cell), Builder::c(arena), Builder::c(capacity));  // 11: null
  b.op(Op::ListMembership, Builder::c(i2), Builder::c(l1null));                                             // 12: null
  b.op(Op::ListMembership, Builder::c(i1), Builder::c(l1null));                                             // 13: true
  b.op(Op::ToString, Builder::c(b.r.null_cell));                                                            // 14: null
  std::vector<Operand> outs;
  for (std::uint16_t i = 0; i < 15; ++i) outs.push_back(Operand::register_(i));
  // Arena overlap is checked: the two additions need their own windows.
  auto r = b.finish(outs);
  r.instructions[11].opcode = static_cast<std::uint32_t>(Op::Add);
  r.instructions[11].third.reset();
  r.instructions[11].fourth.reset();
  ASSERT_TRUE(r.validate()) << r.validate().error().message();
  const auto out = run(r);
  ASSERT_TRUE(out) << out.error().message();
  auto integer_at = [&](std::size_t k) {
    EXPECT_EQ(output_cell(*out, k).tag, kScalarTagInteger) << k;
    return static_cast<std::int64_t>(output_cell(*out, k).payload);
  };
  auto is_null = [&](std::size_t k) { return output_cell(*out, k).tag == kScalarTagNull; };
  EXPECT_EQ(integer_at(0), 3);
  EXPECT_TRUE(is_null(1));
  EXPECT_TRUE(is_null(2));
  EXPECT_EQ(integer_at(3), 129);
  EXPECT_TRUE(is_null(4));
  EXPECT_TRUE(is_null(5));
  EXPECT_EQ(integer_at(6), 1);
  EXPECT_EQ(std::bit_cast<double>(output_cell(*out, 7).payload), 1.5);
  EXPECT_TRUE(is_null(8));
  EXPECT_EQ(output_text(*out, 9), "-42");
  const auto& added = output_cell(*out, 10);
  ASSERT_EQ(added.tag, kScalarTagList);
  ASSERT_EQ(added.auxiliary, 3u);
  EXPECT_EQ(out->list_entries[added.payload + 2].cell, r.null_cell);
  EXPECT_TRUE(is_null(11));
  EXPECT_TRUE(is_null(12));
  EXPECT_EQ(out->outputs[13], *r.true_cell);
  EXPECT_TRUE(is_null(14));
  // The ToString slot holds the text and zeros after it.
  const std::uint32_t slot = r.string_offsets[r.string_offsets.size() - 1 - 15 + 9];
  EXPECT_EQ(out->string_bytes[slot + 3], 0);
}

// toFloat of a text reads it as the host reads it: an underflow is zero, a
// sign after a sign is no number, an overflow is null.
TEST(ScalarProgramInterpreter, TextToFloatIsTheHostsReading) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {" 2.5 ", 2.5},          {"1e-400", 0.0}, {"-1e-400", -0.0}, {"+-1", std::nullopt}, {"-+1", std::nullopt},
      {"1e400", std::nullopt}, {"+.5e1", 5.0},  {"5.", 5.0},       {"", std::nullopt},    {"1e", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    Builder b;
    const auto cell = b.string(text);
    b.op(Op::ToFloat, Builder::c(cell));
    const auto out = run(b.finish({Operand::register_(0)}));
    ASSERT_TRUE(out) << text << ": " << out.error().message();
    const auto& got = output_cell(*out, 0);
    if (!expected) {
      EXPECT_EQ(got.tag, kScalarTagNull) << text;
      continue;
    }
    ASSERT_EQ(got.tag, kScalarTagFloat) << text;
    EXPECT_EQ(got.payload, std::bit_cast<std::uint64_t>(*expected)) << text;
  }
}

TEST(ScalarProgramInterpreter, StatusesReachingOutputsAreCypherErrors) {
  struct Case {
    std::function<Operand(Builder&)> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](Builder& b) {
         return b.op(Op::DynamicIndex, Builder::c(b.map({{"a", b.integer(1)}})), Builder::c(b.integer(1)));
       },
       "MapElementAccessByNonString: map index requires a STRING"},
      {[](Builder& b) { return b.op(Op::DynamicIndex, Builder::c(b.integer(1)), Builder::c(b.integer(0))); },
       "InvalidArgumentType: indexing requires a LIST, MAP, NODE, or RELATIONSHIP"},
      {[](Builder& b) { return b.op(Op::DynamicIndex, Builder::c(b.list({b.integer(1)})), Builder::c(b.string("x"))); },
       "InvalidArgumentType: list index requires an INTEGER"},
      {[](Builder& b) { return b.op(Op::Add, Builder::c(b.string("a")), Builder::c(b.string("b"))); },
       "InvalidArgumentType: resident scalar operation received incompatible operands"},
  };
  for (const auto& c : cases) {
    Builder b;
    const Operand o = c.make(b);
    // A status in a register no output reads is no error.
    const auto unused = run(b.finish({Operand::cell(0)}));
    EXPECT_TRUE(unused) << c.message;
    const auto out = run(b.finish({o}));
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// CASE WHEN <condition> THEN 'one' WHEN 1 / 0 = 1 THEN 'two' ELSE 'else'
// END, the condition made by instruction 0: the second alternative raises
// its error only if it runs.
ResidentScalarProgramRequest case_program(Builder& b, const std::function<Operand(Builder&)>& condition) {
  const Operand first = condition(b);
  if (b.r.instructions.empty()) b.op(Op::NumericPositive, Builder::c(b.integer(0)));
  const auto one = b.integer(1), zero = b.integer(0);
  const auto a = b.string("one"), t = b.string("two"), e = b.string("else");
  const auto next1 = b.integer(3), next2 = b.integer(7), end = b.integer(8);
  b.op(Op::CaseWhen, first, Builder::c(next1), Builder::c(end));       // 1
  b.op(Op::CaseYield, Builder::c(a), Builder::c(end));                 // 2
  const auto q = b.op(Op::Divide, Builder::c(one), Builder::c(zero));  // 3
  const auto c2 = b.op(Op::Equal, q, Builder::c(one));                 // 4
  b.op(Op::CaseWhen, c2, Builder::c(next2), Builder::c(end));          // 5
  b.op(Op::CaseYield, Builder::c(t), Builder::c(end));                 // 6
  b.op(Op::CaseYield, Builder::c(e), Builder::c(end));                 // 7
  return b.finish({b.op(Op::CaseEnd, Builder::c(b.r.null_cell))});     // 8
}

TEST(ScalarProgramInterpreter, CaseStopsAtTheFirstMatch) {
  struct Case {
    const char* name;
    std::function<Operand(Builder&)> condition;
    const char* text;  // none: the second alternative ran and raised its error
  };
  const std::vector<Case> cases = {
      {"true", [](Builder& b) { return Builder::c(*b.r.true_cell); }, "one"},
      {"computed true", [](Builder& b) { return b.op(Op::Equal, Builder::c(b.integer(2)), Builder::c(b.real(2.0))); },
       "one"},
      {"false", [](Builder& b) { return Builder::c(*b.r.false_cell); }, nullptr},
      {"null", [](Builder& b) { return Builder::c(b.r.null_cell); }, nullptr},
      {"computed null", [](Builder& b) { return b.op(Op::Less, Builder::c(b.integer(2)), Builder::c(b.string("a"))); },
       nullptr},
      {"not a BOOLEAN", [](Builder& b) { return Builder::c(b.integer(1)); }, nullptr},
      {"an error", [](Builder& b) { return b.op(Op::Add, Builder::c(b.string("x")), Builder::c(b.integer(1))); },
       nullptr},
  };
  for (const auto& c : cases) {
    Builder b;
    const auto r = case_program(b, c.condition);
    ASSERT_TRUE(r.validate()) << c.name << ": " << r.validate().error().message();
    const auto out = run(r);
    if (!c.text) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().code(), ErrorCode::QueryType) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(output_text(*out, 0), c.text) << c.name;
    // The division never ran: its result cell is as the request left it.
    EXPECT_EQ(out->cells[r.cells.size() - r.instructions.size() + 3],
              r.cells[r.cells.size() - r.instructions.size() + 3])
        << c.name;
  }
  // With a second condition that holds, the ELSE is skipped, and with none
  // that holds the ELSE answers.
  for (const bool second : {true, false}) {
    Builder b;
    auto r = case_program(b, [](Builder& b) { return Builder::c(*b.r.false_cell); });
    r.instructions[3].opcode = static_cast<std::uint32_t>(Op::Multiply);
    if (second) r.instructions[4].opcode = static_cast<std::uint32_t>(Op::NotEqual);
    const auto out = run(r);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(output_text(*out, 0), second ? "two" : "else");
  }
}

TEST(ScalarProgramValidation, CaseJumpsStayInsideTheirCase) {
  struct Case {
    const char* name;
    std::function<void(ResidentScalarProgramRequest&)> change;
    const char* message;
  };
  // Points a jump at the input cell that holds `target`.
  auto control = [](ResidentScalarProgramRequest& r, Operand& slot, std::int64_t target) {
    for (std::uint16_t k = 0; k + r.instructions.size() < r.cells.size(); ++k) {
      if (r.cells[k].tag == kScalarTagInteger && static_cast<std::int64_t>(r.cells[k].payload) == target) {
        slot = Operand::cell(k);
        return;
      }
    }
    FAIL() << "no control cell holds " << target;
  };
  const std::vector<Case> cases = {
      {"backward jump", [&](auto& r) { control(r, r.instructions[5].right, 1); },
       "resident scalar CASE jumps outside its CASE"},
      {"end is no CaseEnd", [&](auto& r) { control(r, r.instructions[2].right, 7); },
       "resident scalar CASE jumps outside its CASE"},
      {"next alternative is the end", [&](auto& r) { control(r, r.instructions[5].right, 8); },
       "resident scalar CASE jumps outside its CASE"},
      {"end reached without a value",
       [](auto& r) { r.instructions[7].opcode = static_cast<std::uint32_t>(Op::NumericPositive); },
       "resident scalar CASE end is reached without a value"},
      {"register of a skipped alternative", [](auto& r) { r.outputs[0] = Operand::register_(3); },
       "resident scalar program reads a register before it is defined"},
      {"register of another alternative", [](auto& r) { r.instructions[6].left = Operand::register_(2); },
       "resident scalar program reads a register before it is defined"},
      {"unreachable instruction", [&](auto& r) { control(r, r.instructions[1].right, 7); },
       "resident scalar program has an unreachable instruction"},
      {"control from a register", [](auto& r) { r.instructions[2].right = Operand::register_(0); },
       "resident scalar program CASE jump must be an immutable INTEGER control cell"},
  };
  for (const auto& c : cases) {
    Builder b;
    auto r = case_program(b, [](Builder& b) { return Builder::c(*b.r.true_cell); });
    ASSERT_TRUE(r.validate()) << r.validate().error().message();
    c.change(r);
    const auto v = r.validate();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), ErrorCode::QueryType) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }
}

TEST(ScalarProgramDecoding, RejectsForgedImages) {
  Builder b;
  const auto x = b.integer(4);
  const auto s = b.string("keep");
  const auto pair = b.list({x, s});
  const auto d = b.integer(static_cast<std::int64_t>((b.arena(2) << 32) | 2));
  const auto zero = b.integer(0), end = b.integer(2);
  b.op(Op::ListSlice, Builder::c(pair), Builder::c(zero), Builder::c(end), Builder::c(d));
  const auto r = b.finish({Operand::register_(0)});
  const auto words = r.reference_materialized_words().value();
  ASSERT_TRUE(r.decode_materialized_words_for(words, ResidentDeviceCompletion::CpuReference));
  const std::size_t O = r.outputs.size(), C = r.cells.size(), M = r.map_entries.size();
  const std::size_t list_base = O + 4 * C + 2 * M;
  const std::size_t bytes_base = list_base + r.list_entries.size() + r.string_offsets.size();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint32_t>&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one word short", [](auto& w) { w.pop_back(); }, "resident scalar program returned an invalid result size"},
      {"forged receipt", [](auto& w) { w.back() ^= 1; },
       "resident scalar program returned a missing, forged, or wrong-backend completion receipt"},
      {"entry outside the arena", [&](auto& w) { w[list_base + 1] = x; },
       "resident scalar backend changed a list entry outside its used output ranges"},
      {"input string byte", [&](auto& w) { w[bytes_base] = 'K'; },
       "resident scalar backend changed immutable input string bytes"},
      {"tag above map", [&](auto& w) { w[O] = 7; }, "resident scalar program returned an invalid scalar tag"},
      {"output out of range", [&](auto& w) { w[0] = static_cast<std::uint32_t>(C); },
       "resident scalar program returned an out-of-range output cell"},
  };
  for (const auto& c : cases) {
    auto w = words;
    c.change(w);
    const auto decoded = r.decode_materialized_words_for(w, ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
  }
  // A CPU image is not a Metal one.
  const auto metal = r.decode_materialized_words_for(words, ResidentDeviceCompletion::Metal);
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().message(),
            "resident scalar program returned a missing, forged, or wrong-backend completion receipt");

  auto result = r.decode_materialized_words_for(words, ResidentDeviceCompletion::CpuReference).value();
  EXPECT_TRUE(result.validate_for_publication(r, 0));
  const auto other = result.validate_for_publication(r, 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "resident scalar program completion does not belong to the immutable request and selected backend");
  const auto unknown = result.validate_for_publication(r, 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), ErrorCode::GpuAdmissionFailure);
}

// Words a device could write that break the image's layout, the arenas or
// the string slots fail decoding with their own texts, each on its own.
TEST(ScalarProgramDecoding, RejectsBrokenTablesArenasAndSlots) {
  Builder b;
  const auto x = b.integer(-42);                                                            // 3
  const auto m = b.map({{"k", x}});                                                         // 4
  const auto pair = b.list({x, x});                                                         // 5
  const auto d = b.integer(static_cast<std::int64_t>((b.arena(2) << 32) | 2));              // 6
  const auto zero = b.integer(0), end = b.integer(2);                                       // 7, 8
  b.op(Op::ListSlice, Builder::c(pair), Builder::c(zero), Builder::c(end), Builder::c(d));  // cell 9
  b.op(Op::ToString, Builder::c(x));                                                        // cell 10
  b.op(Op::NumericNegative, Builder::c(x));                                                 // cell 11
  const auto r = b.finish({Operand::register_(0), Operand::register_(1), Operand::register_(2), Builder::c(m)});
  const auto words = r.reference_materialized_words().value();
  ASSERT_TRUE(r.decode_materialized_words_for(words, ResidentDeviceCompletion::CpuReference));
  const std::size_t O = r.outputs.size(), C = r.cells.size();
  ASSERT_EQ(C, 12u);
  const auto cell_word = [O](std::size_t cell, std::size_t field) { return O + 4 * cell + field; };
  const std::size_t map_base = O + 4 * C;
  const std::size_t list_base = map_base + 2 * r.map_entries.size();
  const std::size_t bytes_base = list_base + r.list_entries.size() + r.string_offsets.size();
  // Identity 1 is "k"; the slots of the three instructions are 2, 3 and 4.
  const std::size_t to_string_slot = bytes_base + r.string_offsets[2];
  const std::size_t slice_slot = bytes_base + r.string_offsets[1];
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint32_t>&)> change;
    ErrorCode code;
    std::string message;
  };
  constexpr auto corrupt = ErrorCode::CorruptStorage;
  const std::vector<Case> cases = {
      {"map key past 16 bits", [&](auto& w) { w[map_base] = 65536; }, corrupt,
       "resident scalar program returned an unaddressable map key"},
      {"map value past 16 bits", [&](auto& w) { w[map_base + 1] = 65536; }, corrupt,
       "resident scalar program returned an unaddressable map value"},
      {"list entry past 16 bits", [&](auto& w) { w[list_base] = 65536; }, corrupt,
       "resident scalar program returned an unaddressable list value"},
      {"byte word past 8 bits", [&](auto& w) { w[bytes_base] = 256; }, corrupt,
       "resident scalar program returned an invalid UTF-8 byte word"},
      {"output past 16 bits", [&](auto& w) { w[0] = 65536; }, corrupt,
       "resident scalar program returned an unaddressable output cell"},
      {"status at an output", [&](auto& w) { w[3] = kScalarProgramMapKeyType; }, ErrorCode::QueryType,
       scalar_program_status_error(kScalarProgramMapKeyType).message()},
      {"null with a payload", [&](auto& w) { w[cell_word(0, 1)] = 1; }, corrupt,
       "resident scalar program returned an invalid canonical image: resident NULL scalar cell has a payload"},
      {"input cell changed", [&](auto& w) { w[cell_word(x, 1)] = 5; }, corrupt,
       "resident scalar backend changed immutable canonical input tables"},
      {"slice outside its arena", [&](auto& w) { w[cell_word(9, 1)] = 0; }, corrupt,
       "resident scalar backend escaped its pre-admitted list-output arena"},
      {"slice answered by an integer",
       [&](auto& w) {
         w[cell_word(9, 0)] = kScalarTagInteger;
         w[cell_word(9, 1)] = 7;
         w[cell_word(9, 3)] = 0;
       },
       corrupt, "resident scalar backend returned the wrong list-producing result type"},
      {"text past its length", [&](auto& w) { w[to_string_slot + 3] = 'x'; }, corrupt,
       "resident scalar ToString result did not clear its unused slot bytes"},
      {"slot of another instruction", [&](auto& w) { w[slice_slot] = 'x'; }, corrupt,
       "resident scalar backend changed a string slot not owned by ToString"},
      {"negation answered with a text slot",
       [&](auto& w) {
         w[cell_word(11, 0)] = kScalarTagString;
         w[cell_word(11, 1)] = static_cast<std::uint32_t>(r.string_offsets.size() - 1);
         w[cell_word(11, 2)] = 0;
         w[cell_word(11, 3)] = 0;
       },
       corrupt, "resident scalar backend attached a writable string slot to the wrong instruction"},
  };
  for (const auto& c : cases) {
    auto w = words;
    c.change(w);
    const auto decoded = r.decode_materialized_words_for(w, ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().code(), c.code) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
  }
}

TEST(CpuScalarProgram, AdmitsScratchAndPollsCancellation) {
  DeviceMemoryGovernor governor(1 << 20, 0);
  CpuBackend cpu(governor);
  Builder b;
  const auto x = b.integer(2);
  b.op(Op::Multiply, Builder::c(x), Builder::c(x));
  const auto r = b.finish({Operand::register_(0)});
  const auto prepared = PreparedScalarProgram::prepare(r);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const std::uint64_t free_before = cpu.available_query_scratch_bytes();
  types::CancellationToken token;
  const auto out = cpu.execute_scalar_program(*prepared, token);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(static_cast<std::int64_t>(output_cell(*out, 0).payload), 4);
  EXPECT_EQ(out->receipt.completion, ResidentDeviceCompletion::CpuReference);

  auto broken = r;
  broken.outputs.clear();
  EXPECT_FALSE(PreparedScalarProgram::prepare(broken));
  token.cancel();
  const auto cancelled = cpu.execute_scalar_program(*prepared, token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().message(), "GPU operation cancelled");
  EXPECT_EQ(cpu.available_query_scratch_bytes(), free_before);

  DeviceMemoryGovernor tiny(64, 0);
  CpuBackend small(tiny);
  const auto refused = small.execute_scalar_program(*prepared, types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

}  // namespace
}  // namespace qv::execution::resident_scalar_test
