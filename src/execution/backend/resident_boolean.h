#pragma once
// Boolean programs: three-valued predicates over rows of Boolean inputs and
// lists of them, with scalar predicates over a shared pool of constant
// cells, bounded integer expressions and list reductions. A short
// single-assignment stream of register instructions combines them; some
// registers are the row's outputs, some filters that keep the row only when
// true. docs/resident.md describes the family.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_scalar.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The value codes of a register: NULL, false, true, and the value of an
// operation that met a Cypher type error.
enum class ResidentBooleanValue : std::uint8_t { Null = 0, False = 1, True = 2, InvalidArgument = 3 };

inline constexpr std::size_t kBooleanProgramMaxRegisters = 512;
inline constexpr std::size_t kBooleanListInputMaxWidth = 256;
inline constexpr std::size_t kScalarExpressionMaxRegisters = 64;
inline constexpr std::size_t kScalarStructuralMaxPairs = 128;

enum class ResidentBooleanOpcode : std::uint8_t {
  Constant = 0,
  And = 1,
  Or = 2,
  Xor = 3,
  Not = 4,
  Equal = 5,
  NotEqual = 6,
  IsNull = 7,
  IsNotNull = 8,
  ScalarPredicate = 9,
  Reduction = 10,
  Less = 11,
  LessOrEqual = 12,
  Greater = 13,
  GreaterOrEqual = 14,
  ListInputMembership = 15,
};

struct ResidentBooleanInstruction {
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint8_t opcode = 0;
  ResidentBooleanOpcode op() const noexcept { return static_cast<ResidentBooleanOpcode>(opcode); }
  friend bool operator==(const ResidentBooleanInstruction&, const ResidentBooleanInstruction&) = default;
};

// Comparison codes of a predicate's `operation`: = <> < <= > >=.
enum class ResidentComparison : std::uint8_t {
  Equal = 0,
  NotEqual = 1,
  Less = 2,
  LessOrEqual = 3,
  Greater = 4,
  GreaterOrEqual = 5
};

enum class ResidentScalarPredicateKind : std::uint8_t {
  Truth = 0,
  Compare = 1,
  SizeCompare = 2,
  MapPropertyCompare = 3,
  MapPropertyIsNull = 4,
  CellIsNull = 5,
  ExpressionCompare = 6,
  FilteredListCount = 7,
};

struct ResidentScalarPredicate {
  std::optional<std::uint16_t> key;  // a property key's string identity
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint8_t operation = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const ResidentScalarPredicate&, const ResidentScalarPredicate&) = default;
};

enum class ResidentScalarExpressionOpcode : std::uint32_t {
  LoadCell = 0,
  Add = 1,
  Subtract = 2,
  Multiply = 3,
  Modulo = 4,
  Abs = 5,
  ExceptionalFloatDivide = 6,
};

struct ResidentScalarExpressionInstruction {
  std::uint32_t opcode = 0;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  friend bool operator==(const ResidentScalarExpressionInstruction&,
                         const ResidentScalarExpressionInstruction&) = default;
};

struct ResidentScalarExpression {
  std::vector<ResidentScalarExpressionInstruction> instructions;
  std::uint16_t output = 0;
  friend bool operator==(const ResidentScalarExpression&, const ResidentScalarExpression&) = default;
};

enum class ResidentBooleanReductionKind : std::uint32_t { All = 0, Any = 1, None = 2, Single = 3, Count = 4 };

struct ResidentBooleanReduction {
  std::vector<std::uint16_t> registers;
  std::uint32_t kind = 0;
  friend bool operator==(const ResidentBooleanReduction&, const ResidentBooleanReduction&) = default;
};

struct ResidentBooleanListInput {
  std::vector<ResidentBooleanValue> values;
  friend bool operator==(const ResidentBooleanListInput&, const ResidentBooleanListInput&) = default;
};

struct ResidentBooleanProgramRequest {
  std::vector<ResidentBooleanValue> inputs;           // row-major, row_count × input_count
  std::vector<ResidentBooleanListInput> list_inputs;  // row-major, row_count × list_input_count
  std::vector<ResidentBooleanInstruction> instructions;
  std::vector<ResidentScalarCell> scalar_cells;
  std::vector<ResidentScalarMapEntry> map_entries;
  std::vector<ResidentScalarListEntry> list_entries;
  std::vector<ResidentScalarPredicate> predicates;
  std::vector<ResidentScalarExpression> expressions;
  std::vector<ResidentBooleanReduction> reductions;
  std::vector<std::uint16_t> outputs;
  std::vector<std::uint16_t> filters;
  std::uint64_t row_count = 0;
  std::uint64_t input_count = 0;
  std::uint64_t list_input_count = 0;

  types::Result<void> validate() const;
  // The longest list input (0 without any).
  types::Result<std::uint64_t> list_input_width() const;
  // Words per input row on a device: the inputs, then a length word and
  // the width's element words per list input.
  types::Result<std::uint64_t> input_stride() const;
  // The code words a device receives.
  types::Result<std::uint64_t> code_words() const;
  types::Result<std::uint64_t> scratch_bytes() const;

  friend bool operator==(const ResidentBooleanProgramRequest&, const ResidentBooleanProgramRequest&) = default;
};

struct ResidentBooleanProgramResult {
  std::vector<std::vector<ResidentBooleanValue>> rows;  // kept rows, in input order
  friend bool operator==(const ResidentBooleanProgramResult&, const ResidentBooleanProgramResult&) = default;
};

inline constexpr std::size_t kBooleanAggregateMaxReductions = 256;

// A reduction of one collected row output over the kept rows: its NULLs are
// skipped (as collect drops them), so the value is never NULL.
struct ResidentBooleanAggregateReduction {
  std::uint32_t kind = 0;    // All, Any, None, Single
  std::uint16_t source = 0;  // an index into the row program's outputs
  friend bool operator==(const ResidentBooleanAggregateReduction&, const ResidentBooleanAggregateReduction&) = default;
};

// A row program whose outputs are collected, reductions over them, and a
// final expression over the reductions' registers (register i is
// reduction i, final instruction k writes register reductions + k). The
// final instructions use register opcodes only.
struct ResidentBooleanAggregateProgramRequest {
  ResidentBooleanProgramRequest program;
  std::vector<ResidentBooleanAggregateReduction> reductions;
  std::vector<ResidentBooleanInstruction> instructions;
  std::vector<std::uint16_t> outputs;

  types::Result<void> validate() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  friend bool operator==(const ResidentBooleanAggregateProgramRequest&,
                         const ResidentBooleanAggregateProgramRequest&) = default;
};

}  // namespace qv::execution
