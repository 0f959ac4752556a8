#include "execution/backend/resident_boolean.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Op = ResidentBooleanOpcode;
using Kind = ResidentScalarPredicateKind;

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  out = a * b;
  return true;
}
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a > UINT64_MAX - b) return false;
  out = a + b;
  return true;
}

bool is_value(ResidentBooleanValue v) {
  return v == ResidentBooleanValue::Null || v == ResidentBooleanValue::False || v == ResidentBooleanValue::True;
}

Result<void> check_cells(const ResidentBooleanProgramRequest& r) {
  const std::uint64_t C = r.scalar_cells.size();
  for (std::size_t c = 0; c < C; ++c) {
    const auto& cell = r.scalar_cells[c];
    if (cell.tag != kScalarTagList && cell.tag != kScalarTagMap) continue;
    const bool list = cell.tag == kScalarTagList;
    if (cell.payload > UINT64_MAX - cell.auxiliary) {
      return fail(ErrorCode::QueryType,
                  list ? "resident scalar list entry range overflows" : "resident scalar map entry range overflows");
    }
    if (cell.payload + cell.auxiliary > (list ? r.list_entries.size() : r.map_entries.size())) {
      return fail(ErrorCode::QueryType, "resident scalar {} references entries outside its pool",
                  list ? "list" : "map");
    }
    for (std::uint64_t k = 0; k < cell.auxiliary; ++k) {
      const std::uint32_t child = list ? r.list_entries[cell.payload + k].cell : r.map_entries[cell.payload + k].value;
      if (child >= c) {
        return fail(ErrorCode::QueryType, list ? "resident scalar list entry must reference an earlier cell"
                                               : "resident scalar map entry must reference an earlier cell");
      }
    }
  }
  for (const auto& e : r.map_entries) {
    if (e.value >= C) return fail(ErrorCode::QueryType, "resident scalar map entry references an undefined cell");
  }
  for (const auto& e : r.list_entries) {
    if (e.cell >= C) return fail(ErrorCode::QueryType, "resident scalar list entry references an undefined cell");
  }
  return {};
}

}  // namespace

Result<void> ResidentBooleanProgramRequest::validate() const {
  std::uint64_t cells_in = 0, lists_in = 0;
  if (!checked_mul(row_count, input_count, cells_in)) {
    return fail(ErrorCode::ResultBudgetExceeded, "resident boolean program input matrix overflow");
  }
  if (!checked_mul(row_count, list_input_count, lists_in)) {
    return fail(ErrorCode::ResultBudgetExceeded, "resident Boolean list input matrix overflow");
  }
  if (cells_in != inputs.size() || lists_in != list_inputs.size() || outputs.empty()) {
    return fail(ErrorCode::QueryType, "resident boolean program has an invalid input or output shape");
  }
  std::uint64_t registers = 0;
  if (!checked_add(input_count, instructions.size(), registers)) {
    return fail(ErrorCode::ResultBudgetExceeded, "resident boolean program register count overflow");
  }
  if (registers < 1 || registers > kBooleanProgramMaxRegisters) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident boolean program exceeds its bounded register capacity");
  }
  if (scalar_cells.size() >= 65536 || predicates.size() >= 65536 || expressions.size() >= 65536 ||
      reductions.size() >= 65536) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident boolean scalar tables exceed u16 addressing");
  }
  QV_CHECK(check_cells(*this));
  const std::uint64_t C = scalar_cells.size();
  auto compound = [&](std::uint16_t c) {
    return c < C && (scalar_cells[c].tag == kScalarTagList || scalar_cells[c].tag == kScalarTagMap);
  };
  for (const auto& p : predicates) {
    if (p.kind == static_cast<std::uint8_t>(Kind::Compare) && (compound(p.left) || compound(p.right)) &&
        list_entries.size() + map_entries.size() > kScalarStructuralMaxPairs) {
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident scalar structural equality exceeds its bounded device stack");
    }
  }
  for (const auto& p : predicates) {
    const auto kind = static_cast<Kind>(p.kind);
    if (p.kind > static_cast<std::uint8_t>(Kind::FilteredListCount) || p.operation > 5) {
      return fail(ErrorCode::QueryType, "resident scalar predicate is malformed");
    }
    const bool two_cells = kind == Kind::Compare || kind == Kind::SizeCompare || kind == Kind::MapPropertyCompare;
    if ((kind != Kind::ExpressionCompare && kind != Kind::FilteredListCount && p.left >= C) ||
        ((two_cells || kind == Kind::FilteredListCount) && p.right >= C)) {
      return fail(ErrorCode::QueryType, "resident scalar predicate references an undefined cell");
    }
    if ((kind == Kind::MapPropertyCompare || kind == Kind::MapPropertyIsNull) && !p.key) {
      return fail(ErrorCode::QueryType, "resident map-property predicate omits its property key");
    }
    if (kind == Kind::ExpressionCompare && (p.left >= expressions.size() || p.right >= expressions.size())) {
      return fail(ErrorCode::QueryType, "resident scalar predicate references an undefined expression");
    }
    if (kind == Kind::FilteredListCount) {
      if (p.left >= reductions.size()) {
        return fail(ErrorCode::QueryType, "resident filtered-list count predicate references an undefined reduction");
      }
      if (reductions[p.left].kind != static_cast<std::uint32_t>(ResidentBooleanReductionKind::Count)) {
        return fail(ErrorCode::QueryType, "resident filtered-list count predicate requires a COUNT reduction");
      }
    }
  }
  for (const auto& e : expressions) {
    if (e.instructions.empty() || e.instructions.size() > kScalarExpressionMaxRegisters ||
        e.output >= e.instructions.size()) {
      return fail(ErrorCode::GpuAdmissionFailure, "resident scalar expression exceeds its bounded register capacity");
    }
    for (std::size_t j = 0; j < e.instructions.size(); ++j) {
      const auto& in = e.instructions[j];
      const auto op = static_cast<ResidentScalarExpressionOpcode>(in.opcode);
      if (op == ResidentScalarExpressionOpcode::LoadCell) {
        if (in.left >= C) return fail(ErrorCode::QueryType, "resident scalar expression reads an undefined cell");
        continue;
      }
      const bool unary = op == ResidentScalarExpressionOpcode::Abs;
      if (in.left >= j || (!unary && in.right >= j)) {
        return fail(ErrorCode::QueryType, "resident scalar expression reads a register before it is defined");
      }
    }
  }
  auto reduction_below = [&](std::uint16_t index, std::uint64_t target) {
    for (std::uint16_t reg : reductions[index].registers) {
      if (reg >= target) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const auto& in = instructions[i];
    const std::uint64_t t = input_count + i;  // below 512, checked above
    switch (in.op()) {
      case Op::Constant:
        if (in.left > 2) return fail(ErrorCode::QueryType, "resident boolean constant tag is invalid");
        break;
      case Op::ScalarPredicate: {
        if (in.left >= predicates.size()) {
          return fail(ErrorCode::QueryType, "resident boolean program references an undefined scalar predicate");
        }
        const auto& p = predicates[in.left];
        if (p.kind == static_cast<std::uint8_t>(Kind::FilteredListCount) && !reduction_below(p.left, t)) {
          return fail(ErrorCode::QueryType, "resident boolean program reads a register before it is defined");
        }
        break;
      }
      case Op::Reduction:
        if (in.left >= reductions.size()) {
          return fail(ErrorCode::QueryType, "resident boolean program references an undefined reduction");
        }
        if (reductions[in.left].kind == static_cast<std::uint32_t>(ResidentBooleanReductionKind::Count)) {
          return fail(ErrorCode::QueryType, "resident COUNT reduction cannot be used as a Boolean reduction");
        }
        if (reductions[in.left].kind > static_cast<std::uint32_t>(ResidentBooleanReductionKind::Count)) {
          return fail(ErrorCode::QueryType, "resident boolean program references an undefined reduction");
        }
        if (!reduction_below(in.left, t)) {
          return fail(ErrorCode::QueryType, "resident boolean program reads a register before it is defined");
        }
        break;
      case Op::ListInputMembership:
        if (in.left >= t)
          return fail(ErrorCode::QueryType, "resident boolean program reads a register before it is defined");
        if (in.right >= list_input_count) {
          return fail(ErrorCode::QueryType, "resident Boolean membership reads an undefined list input");
        }
        break;
      case Op::Not:
      case Op::IsNull:
      case Op::IsNotNull:
        if (in.left >= t)
          return fail(ErrorCode::QueryType, "resident boolean program reads a register before it is defined");
        break;
      case Op::And:
      case Op::Or:
      case Op::Xor:
      case Op::Equal:
      case Op::NotEqual:
      case Op::Less:
      case Op::LessOrEqual:
      case Op::Greater:
      case Op::GreaterOrEqual:
        if (in.left >= t || in.right >= t) {
          return fail(ErrorCode::QueryType, "resident boolean program reads a register before it is defined");
        }
        break;
      default: return fail(ErrorCode::QueryType, "resident boolean program has an unknown opcode");
    }
  }
  for (const auto& list : {&outputs, &filters}) {
    for (std::uint16_t reg : *list) {
      if (reg >= registers)
        return fail(ErrorCode::QueryType, "resident boolean program output references an undefined register");
    }
  }
  std::uint64_t width = 0;
  for (const auto& l : list_inputs) width = std::max<std::uint64_t>(width, l.values.size());
  if (width > kBooleanListInputMaxWidth) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean list input exceeds its bounded device width");
  }
  for (const auto v : inputs) {
    if (!is_value(v)) return fail(ErrorCode::QueryType, "resident boolean program received an invalid argument value");
  }
  for (const auto& l : list_inputs) {
    for (const auto v : l.values) {
      if (!is_value(v))
        return fail(ErrorCode::QueryType, "resident boolean program received an invalid argument value");
    }
  }
  return {};
}

Result<std::uint64_t> ResidentBooleanProgramRequest::list_input_width() const {
  QV_CHECK(validate());
  std::uint64_t width = 0;
  for (const auto& l : list_inputs) width = std::max<std::uint64_t>(width, l.values.size());
  return width;
}

Result<std::uint64_t> ResidentBooleanProgramRequest::input_stride() const {
  const std::uint64_t width = QV_TRY(list_input_width());
  std::uint64_t blocks = 0, stride = 0;
  if (!checked_mul(list_input_count, width + 1, blocks) || !checked_add(input_count, blocks, stride)) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean input row width overflow");
  }
  return stride;
}

Result<std::uint64_t> ResidentBooleanProgramRequest::code_words() const {
  QV_CHECK(validate());
  const auto overflow = [] {
    return fail(ErrorCode::GpuAdmissionFailure, "resident boolean program code size overflow");
  };
  std::uint64_t k = 0;
  const std::pair<std::uint64_t, std::uint64_t> parts[] = {
      {instructions.size(), 3}, {scalar_cells.size(), 4}, {map_entries.size(), 2}, {list_entries.size(), 1},
      {predicates.size(), 4},   {reductions.size(), 3},   {expressions.size(), 3},
  };
  for (const auto& [count, words] : parts) {
    std::uint64_t w = 0;
    if (!checked_mul(count, words, w) || !checked_add(k, w, k)) return overflow();
  }
  for (const auto& r : reductions) {
    if (!checked_add(k, r.registers.size(), k)) return overflow();
  }
  for (const auto& e : expressions) {
    std::uint64_t w = 0;
    if (!checked_mul(e.instructions.size(), 3, w) || !checked_add(k, w, k)) return overflow();
  }
  return k;
}

Result<std::uint64_t> ResidentBooleanProgramRequest::scratch_bytes() const {
  const std::uint64_t k = QV_TRY(code_words());
  const std::uint64_t s = QV_TRY(input_stride());
  constexpr auto kCode = ErrorCode::GpuAdmissionFailure;
  const std::uint64_t of = outputs.size() + filters.size();
  std::uint64_t per_row = 0, matrix = 0, total = 0;
  if (!checked_mul(row_count, outputs.size() + 1, per_row)) {
    return fail(kCode, "resident boolean program output size overflow");
  }
  if (!checked_mul(row_count, s, matrix) || matrix >= (1ull << 62)) {
    return fail(kCode, "resident Boolean input matrix overflow");
  }
  if (!checked_add(k, matrix, total) || !checked_add(total, of, total) || !checked_mul(total, 4, total) ||
      !checked_add(total, per_row, total)) {
    return fail(kCode, "resident boolean program scratch size overflow");
  }
  return total;
}

Result<void> ResidentBooleanAggregateProgramRequest::validate() const {
  QV_CHECK(program.validate());
  if (reductions.empty() || reductions.size() > kBooleanAggregateMaxReductions || outputs.empty()) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident Boolean aggregate program exceeds its bounded reduction capacity");
  }
  for (const auto& r : reductions) {
    if (r.source >= program.outputs.size()) {
      return fail(ErrorCode::QueryType, "resident Boolean aggregate reduction references an undefined row output");
    }
    if (r.kind > static_cast<std::uint32_t>(ResidentBooleanReductionKind::Single)) {
      return fail(ErrorCode::QueryType, "resident Boolean aggregate reduction kind is invalid");
    }
  }
  const std::uint64_t registers = reductions.size() + instructions.size();
  if (registers > kBooleanProgramMaxRegisters) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident Boolean aggregate program exceeds its bounded register capacity");
  }
  for (std::size_t k = 0; k < instructions.size(); ++k) {
    const auto& in = instructions[k];
    const std::uint64_t t = reductions.size() + k;
    switch (in.op()) {
      case Op::Constant:
        if (in.left > 2) return fail(ErrorCode::QueryType, "resident Boolean aggregate constant tag is invalid");
        continue;
      case Op::ScalarPredicate:
      case Op::Reduction:
      case Op::ListInputMembership:
        return fail(ErrorCode::QueryType, "resident Boolean aggregate final expression cannot read row-local tables");
      case Op::Not:
      case Op::IsNull:
      case Op::IsNotNull:
        if (in.left >= t) break;
        continue;
      case Op::And:
      case Op::Or:
      case Op::Xor:
      case Op::Equal:
      case Op::NotEqual:
      case Op::Less:
      case Op::LessOrEqual:
      case Op::Greater:
      case Op::GreaterOrEqual:
        if (in.left >= t || in.right >= t) break;
        continue;
      default: return fail(ErrorCode::QueryType, "resident boolean program has an unknown opcode");
    }
    return fail(ErrorCode::QueryType, "resident Boolean aggregate program reads a register before it is defined");
  }
  for (const std::uint16_t o : outputs) {
    if (o >= registers) {
      return fail(ErrorCode::QueryType, "resident Boolean aggregate output references an undefined register");
    }
  }
  return {};
}

Result<std::uint64_t> ResidentBooleanAggregateProgramRequest::scratch_bytes() const {
  // Code words: 3 a final instruction, 2 a reduction, 1 an output; 4 bytes each.
  const std::uint64_t words =
      3 * std::uint64_t{instructions.size()} + 2 * std::uint64_t{reductions.size()} + std::uint64_t{outputs.size()};
  std::uint64_t bytes = 0;
  if (!checked_mul(words, 4, bytes)) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean aggregate program code size overflow");
  }
  const std::uint64_t row = QV_TRY(program.scratch_bytes());
  if (!checked_add(bytes, row, bytes) || !checked_add(bytes, outputs.size() + reductions.size(), bytes)) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean aggregate program scratch size overflow");
  }
  return bytes;
}

}  // namespace qv::execution
