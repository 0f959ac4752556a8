#include "execution/backend/resident_scalar.h"

#include "execution/backend/resident_scalar_parts.h"

#include <set>

#include "types/blake3_hash.h"
#include "types/document.h"
#include "types/blake3_le.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Shape = ResidentScalarProgramValueShape;
using Operand = ResidentScalarProgramOperand;
using Op = ResidentScalarOpcode;

constexpr std::uint64_t kU32Max = 0xffffffffull;

// Visits of one shape walk; shared sub-lists of a malformed image would
// otherwise be walked once per path to them.
constexpr std::uint64_t kShapeVisitBudget = 1u << 16;

std::optional<Shape> cell_shape(std::span<const ResidentScalarCell> cells,
                                std::span<const ResidentScalarMapEntry> map_entries,
                                std::span<const ResidentScalarListEntry> list_entries, std::uint32_t cell,
                                std::size_t depth, std::uint64_t& visits) {
  if (depth > kScalarProgramMaxDepth || cell >= cells.size() || ++visits > kShapeVisitBudget) return std::nullopt;
  const ResidentScalarCell& c = cells[cell];
  if (c.tag != kScalarTagList && c.tag != kScalarTagMap) return Shape::scalar();
  const bool list = c.tag == kScalarTagList;
  const std::uint64_t pool = list ? list_entries.size() : map_entries.size();
  if (c.payload > pool || c.auxiliary > pool - c.payload) return std::nullopt;
  std::optional<Shape> merged;
  for (std::uint64_t k = 0; k < c.auxiliary; ++k) {
    const std::uint32_t child = list ? list_entries[c.payload + k].cell : map_entries[c.payload + k].value;
    auto s = cell_shape(cells, map_entries, list_entries, child, depth + 1, visits);
    if (!s) return std::nullopt;
    if (!merged) {
      merged = std::move(*s);
    } else {
      merged = Shape::merge(*merged, *s, 0);
      if (!merged) return std::nullopt;
    }
  }
  if (list) return Shape::list(c.auxiliary, std::move(merged));
  Shape out;
  if (merged) out.element = std::make_unique<Shape>(std::move(*merged));
  out.may_be_scalar = true;
  return out;
}

bool is_input_cell(std::uint32_t index, std::size_t input_cells) { return index < input_cells; }

Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, std::string_view what, ErrorCode code) {
  if (a > UINT64_MAX - b) return fail(code, "{}", what);
  return a + b;
}
Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, std::string_view what, ErrorCode code) {
  if (a != 0 && b > UINT64_MAX / a) return fail(code, "{}", what);
  return a * b;
}

Result<std::uint64_t> table_words(const ResidentScalarProgramRequest& r) {
  constexpr std::string_view kWhat = "resident scalar program table size overflow";
  constexpr auto kCode = ErrorCode::GpuAdmissionFailure;
  std::uint64_t t = QV_TRY(checked_mul(r.cells.size(), 4, kWhat, kCode));
  t = QV_TRY(checked_add(t, QV_TRY(checked_mul(r.map_entries.size(), 2, kWhat, kCode)), kWhat, kCode));
  t = QV_TRY(checked_add(t, r.list_entries.size(), kWhat, kCode));
  t = QV_TRY(checked_add(t, r.string_offsets.size(), kWhat, kCode));
  t = QV_TRY(checked_add(t, r.string_bytes.size(), kWhat, kCode));
  return t;
}

bool valid_utf8(std::span<const std::uint8_t> s) { return types::document::is_valid_utf8(s.data(), s.size()); }

void put_u64(types::Blake3& h, std::uint64_t v) { types::blake3_update_le(h, v); }
void put_u32(types::Blake3& h, std::uint32_t v) { types::blake3_update_le(h, v); }
void put_u16(types::Blake3& h, std::uint16_t v) { types::blake3_update_le(h, v); }
void put_u8(types::Blake3& h, std::uint8_t v) { h.update_byte(v); }

std::uint64_t le64(const std::array<std::uint8_t, 32>& d, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[at + static_cast<std::size_t>(i)];
  return v;
}

Result<void> check_operand(const Operand& o, std::size_t i, std::size_t input_cells) {
  if (o.kind == Operand::Kind::Register) {
    if (o.index >= i)
      return fail(ErrorCode::QueryType, "resident scalar program reads a register before it is defined");
  } else if (!is_input_cell(o.index, input_cells)) {
    return fail(ErrorCode::QueryType, "resident scalar program references an undefined cell");
  }
  return {};
}

Result<void> check_boolean_cell(const ResidentScalarProgramRequest& r, const std::optional<std::uint16_t>& cell,
                                std::size_t input_cells, std::string_view name, std::uint64_t payload) {
  if (!cell) return fail(ErrorCode::QueryType, "resident scalar program membership omits its {} cell", name);
  if (!is_input_cell(*cell, input_cells))
    return fail(ErrorCode::QueryType, "resident scalar program {} cell is undefined", name);
  const auto& c = r.cells[*cell];
  if (c.tag != kScalarTagBoolean || c.payload != payload) {
    return fail(ErrorCode::QueryType, "resident scalar program {} cell has the wrong type", name);
  }
  return {};
}

bool uses_third(Op op) {
  return op == Op::ListSliceMembership || op == Op::BuildList || op == Op::CypherAdd || op == Op::ListSlice ||
         op == Op::CaseWhen;
}
bool uses_fourth(Op op) { return op == Op::ListSliceMembership || op == Op::CypherAdd || op == Op::ListSlice; }

// With CASE jumps, an instruction may be skipped: every register read must
// have been written on every path to its reader, and every output on every
// path to the end. Jumps go forward, so one pass over the program finds,
// for each instruction, the registers written on all paths into it.
Result<void> check_defined_registers(const ResidentScalarProgramRequest& r, std::size_t input_cells) {
  const std::size_t I = r.instructions.size();
  static_assert(kScalarProgramMaxRegisters <= 64);
  constexpr std::uint64_t kUnreached = ~0ull;
  std::vector<std::uint64_t> in(I, kUnreached);
  std::vector<bool> reached(I, false);
  auto bit = [](std::size_t k) { return 1ull << k; };
  auto flow = [&](std::size_t to, std::uint64_t mask) {
    in[to] &= mask;
    reached[to] = true;
  };
  auto undefined = [] {
    return fail(ErrorCode::QueryType, "resident scalar program reads a register before it is defined");
  };
  std::uint64_t at_end = 0;
  if (I > 0) flow(0, 0);
  for (std::size_t i = 0; i < I; ++i) {
    const auto& ins = r.instructions[i];
    const Op op = ins.op();
    if (!reached[i]) return fail(ErrorCode::QueryType, "resident scalar program has an unreachable instruction");
    const std::uint64_t defined = in[i];
    auto reads = [&](const std::optional<Operand>& o) {
      return !o || o->kind != Operand::Kind::Register || (defined & bit(o->index)) != 0;
    };
    if (!reads(ins.left) || !reads(ins.right) || (uses_third(op) && !reads(ins.third)) ||
        (uses_fourth(op) && !reads(ins.fourth))) {
      return undefined();
    }
    if (op == Op::BuildList) {
      const std::uint64_t n = QV_TRY(ResidentScalarProgramRequest::static_integer_control(
          r.cells, ins.right, input_cells, "list-builder output capacity"));
      if (n > i || ins.left.index > i - n) return undefined();
      for (std::uint64_t k = 0; k < n; ++k) {
        if ((defined & bit(ins.left.index + k)) == 0) return undefined();
      }
    }
    const std::uint64_t out = defined | bit(i);
    if (op == Op::CaseWhen || op == Op::CaseYield) {
      const auto targets = scalar_case_targets(r.cells, ins);
      if (!targets) return fail(ErrorCode::QueryType, "resident scalar CASE jumps outside its CASE");
      flow(targets->next, out);
      flow(targets->end, out);
    }
    if (op != Op::CaseYield) {
      if (i + 1 < I) {
        flow(i + 1, out);
      } else {
        at_end = out;
      }
    }
  }
  for (const auto& o : r.outputs) {
    if (o.kind == Operand::Kind::Register && o.index < I && (at_end & bit(o.index)) == 0) return undefined();
  }
  return {};
}

}  // namespace

// ---- shapes

ResidentScalarProgramValueShape& ResidentScalarProgramValueShape::operator=(
    const ResidentScalarProgramValueShape& other) {
  if (this == &other) return *this;
  // Iterative deep copy: shapes nest through `element`.
  list_length = other.list_length;
  may_be_scalar = other.may_be_scalar;
  element.reset();
  Shape* to = this;
  const Shape* from = &other;
  while (from->element) {
    to->element = std::make_unique<Shape>();
    to = to->element.get();
    from = from->element.get();
    to->list_length = from->list_length;
    to->may_be_scalar = from->may_be_scalar;
  }
  return *this;
}

std::size_t ResidentScalarProgramValueShape::depth() const noexcept {
  std::size_t d = 0;
  for (const Shape* s = element.get(); s; s = s->element.get()) ++d;
  return d;
}

Shape Shape::list(std::uint64_t length, std::optional<Shape> element) {
  Shape s;
  s.list_length = length;
  if (element) s.element = std::make_unique<Shape>(std::move(*element));
  s.may_be_scalar = false;
  return s;
}

std::optional<Shape> Shape::merge(const Shape& a, const Shape& b, std::size_t depth) {
  if (depth > kScalarProgramMaxDepth) return std::nullopt;
  Shape out;
  if (a.element && b.element) {
    auto e = merge(*a.element, *b.element, depth + 1);
    if (!e) return std::nullopt;
    out.element = std::make_unique<Shape>(std::move(*e));
  } else if (a.element || b.element) {
    out.element = std::make_unique<Shape>(a.element ? *a.element : *b.element);
  }
  if (a.list_length || b.list_length) out.list_length = std::max(a.list_length.value_or(0), b.list_length.value_or(0));
  out.may_be_scalar = a.may_be_scalar || b.may_be_scalar;
  return out;
}

std::optional<Shape> Shape::cypher_add(const Shape& p, const Shape& q) {
  std::optional<Shape> element;
  bool failed = false;
  auto fold = [&](const Shape& s) {
    if (failed) return;
    if (!element) {
      element = s;
      return;
    }
    element = merge(*element, s, 0);
    if (!element) failed = true;
  };
  Shape out;
  if (p.list_length) {
    const std::uint64_t pl = *p.list_length;
    std::uint64_t r = q.list_length.value_or(0);
    if (q.may_be_scalar) r = std::max<std::uint64_t>(r, 1);
    if (pl > UINT64_MAX - r) return std::nullopt;
    std::uint64_t length = pl + r;
    if (p.may_be_scalar && q.list_length) {
      if (*q.list_length == UINT64_MAX) return std::nullopt;
      length = std::max(length, *q.list_length + 1);
    }
    if (p.element) fold(*p.element);
    if (q.list_length && q.element) fold(*q.element);
    if (p.may_be_scalar && q.list_length) fold(p);
    if (q.may_be_scalar) fold(q);
    if (failed) return std::nullopt;
    out.list_length = length;
    out.may_be_scalar = p.may_be_scalar && q.may_be_scalar;
  } else {
    if (!q.list_length || !p.may_be_scalar) return std::nullopt;
    if (*q.list_length == UINT64_MAX) return std::nullopt;
    if (q.element) fold(*q.element);
    fold(p);
    if (failed) return std::nullopt;
    out.list_length = *q.list_length + 1;
    out.may_be_scalar = q.may_be_scalar;
  }
  if (element) out.element = std::make_unique<Shape>(std::move(*element));
  return out;
}

MergedShape resident_scalar_program_merge_shapes(std::span<const Shape> shapes) {
  MergedShape out;
  for (const Shape& s : shapes) {
    if (!out.shape) {
      out.shape = s;
      continue;
    }
    out.shape = Shape::merge(*out.shape, s, 0);
    if (!out.shape) {
      out.failed = true;
      return out;
    }
  }
  return out;
}

std::optional<Shape> resident_scalar_program_cell_shape_inner(std::span<const ResidentScalarCell> cells,
                                                              std::span<const ResidentScalarMapEntry> map_entries,
                                                              std::span<const ResidentScalarListEntry> list_entries,
                                                              std::uint32_t cell, std::size_t depth) {
  std::uint64_t visits = 0;
  return cell_shape(cells, map_entries, list_entries, cell, depth, visits);
}

std::optional<Shape> resident_scalar_program_operand_shape(std::span<const ResidentScalarCell> cells,
                                                           std::span<const ResidentScalarMapEntry> map_entries,
                                                           std::span<const ResidentScalarListEntry> list_entries,
                                                           std::span<const Shape> instruction_shapes,
                                                           const Operand& operand) {
  if (operand.kind == Operand::Kind::Register) {
    if (operand.index >= instruction_shapes.size()) return std::nullopt;
    return instruction_shapes[operand.index];
  }
  return resident_scalar_program_cell_shape_inner(cells, map_entries, list_entries, operand.index, 0);
}

std::optional<Shape> resident_scalar_program_instruction_shape(
    std::span<const ResidentScalarCell> cells, std::span<const ResidentScalarMapEntry> map_entries,
    std::span<const ResidentScalarListEntry> list_entries, std::span<const Shape> instruction_shapes,
    const ResidentScalarProgramInstruction& in, std::span<const ResidentScalarProgramInstruction> earlier) {
  auto operand = [&](const Operand& o) {
    return resident_scalar_program_operand_shape(cells, map_entries, list_entries, instruction_shapes, o);
  };
  switch (in.op()) {
    case Op::CaseYield: return operand(in.left);
    case Op::CaseEnd: {
      const std::size_t end = earlier.size();
      if (instruction_shapes.size() < end) return std::nullopt;
      std::optional<Shape> merged;
      for (std::size_t k = 0; k < end; ++k) {
        if (earlier[k].op() != Op::CaseYield) continue;
        const auto targets = scalar_case_targets(cells, earlier[k]);
        if (!targets || targets->end != end) continue;
        merged = merged ? Shape::merge(*merged, instruction_shapes[k], 0) : instruction_shapes[k];
        if (!merged) return std::nullopt;
      }
      return merged;
    }
    case Op::DynamicIndex: {
      auto source = operand(in.left);
      if (!source) return std::nullopt;
      if (!source->element) return Shape::scalar();
      Shape e = *source->element;
      e.may_be_scalar = true;
      return e;
    }
    case Op::BuildList: {
      if (in.left.kind != Operand::Kind::Register || in.right.kind != Operand::Kind::Cell) return std::nullopt;
      if (in.right.index >= cells.size() || cells[in.right.index].tag != kScalarTagInteger) return std::nullopt;
      const std::uint64_t n = cells[in.right.index].payload;
      if (n > instruction_shapes.size() || in.left.index > instruction_shapes.size() - n) return std::nullopt;
      const auto merged = resident_scalar_program_merge_shapes(instruction_shapes.subspan(in.left.index, n));
      if (merged.failed) return std::nullopt;
      return Shape::list(n, merged.shape);
    }
    case Op::CypherAdd: {
      auto l = operand(in.left);
      auto r = operand(in.right);
      if (!l || !r) return std::nullopt;
      return Shape::cypher_add(*l, *r);
    }
    case Op::ListSlice: {
      auto l = operand(in.left);
      if (!l || !l->list_length) return std::nullopt;
      l->may_be_scalar = true;
      return l;
    }
    case Op::MapKeys: {
      if (in.left.kind != Operand::Kind::Cell || in.left.index >= cells.size()) return std::nullopt;
      const auto& c = cells[in.left.index];
      if (c.tag == kScalarTagNull) {
        Shape s = Shape::list(0, Shape::scalar());
        s.may_be_scalar = true;
        return s;
      }
      if (c.tag == kScalarTagMap) return Shape::list(c.auxiliary, Shape::scalar());
      return std::nullopt;
    }
    default: return Shape::scalar();
  }
}

std::optional<ScalarCaseTargets> scalar_case_targets(std::span<const ResidentScalarCell> cells,
                                                     const ResidentScalarProgramInstruction& in) {
  auto control = [&](const Operand& o) -> std::optional<std::uint64_t> {
    if (o.kind != Operand::Kind::Cell || o.index >= cells.size() || cells[o.index].tag != kScalarTagInteger) {
      return std::nullopt;
    }
    return cells[o.index].payload;
  };
  if (in.op() == Op::CaseYield) {
    const auto end = control(in.right);
    if (!end) return std::nullopt;
    return ScalarCaseTargets{*end, *end};
  }
  if (in.op() != Op::CaseWhen || !in.third) return std::nullopt;
  const auto next = control(in.right);
  const auto end = control(*in.third);
  if (!next || !end) return std::nullopt;
  return ScalarCaseTargets{*next, *end};
}

// ---- validation

Result<std::uint64_t> ResidentScalarProgramRequest::static_integer_control(std::span<const ResidentScalarCell> cells,
                                                                           const Operand& operand,
                                                                           std::size_t input_cells,
                                                                           std::string_view name) {
  if (operand.kind == Operand::Kind::Register) {
    return fail(ErrorCode::QueryType, "resident scalar program {} must be an immutable INTEGER control cell", name);
  }
  if (cells.empty() || operand.index >= input_cells || operand.index >= cells.size()) {
    return fail(ErrorCode::QueryType, "resident scalar program {} control cell is undefined", name);
  }
  const auto& c = cells[operand.index];
  if (c.tag != kScalarTagInteger || c.auxiliary != 0) {
    return fail(ErrorCode::QueryType, "resident scalar program {} control cell is not an INTEGER", name);
  }
  return c.payload;
}

Result<std::optional<ResidentScalarListArena>> ResidentScalarProgramRequest::list_output_arena_for_instruction(
    std::size_t i, std::size_t input_cells) const {
  if (i >= instructions.size()) {
    return fail(ErrorCode::QueryType, "resident scalar list arena references an undefined instruction");
  }
  const auto& in = instructions[i];
  ResidentScalarListArena arena;
  arena.instruction = i;
  switch (in.op()) {
    case Op::BuildList: {
      if (!in.third) return fail(ErrorCode::QueryType, "resident scalar list builder omits its entry offset");
      arena.offset = QV_TRY(static_integer_control(cells, *in.third, input_cells, "list-builder output offset"));
      arena.capacity = QV_TRY(static_integer_control(cells, in.right, input_cells, "list-builder output capacity"));
      if (arena.offset > kU32Max) {
        return fail(ErrorCode::GpuAdmissionFailure, "resident list-builder output offset exceeds native addressing");
      }
      if (arena.capacity > kU32Max) {
        return fail(ErrorCode::GpuAdmissionFailure, "resident list-builder output capacity exceeds native addressing");
      }
      break;
    }
    case Op::CypherAdd: {
      if (!in.third) return fail(ErrorCode::QueryType, "resident Cypher addition omits its list-output offset");
      if (!in.fourth) return fail(ErrorCode::QueryType, "resident Cypher addition omits its list-output capacity");
      arena.offset =
          QV_TRY(static_integer_control(cells, *in.third, input_cells, "Cypher addition list-output offset"));
      arena.capacity =
          QV_TRY(static_integer_control(cells, *in.fourth, input_cells, "Cypher addition list-output capacity"));
      if (arena.offset > kU32Max) {
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident Cypher addition list-output offset exceeds native addressing");
      }
      if (arena.capacity > kU32Max) {
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident Cypher addition list-output capacity exceeds native addressing");
      }
      break;
    }
    case Op::ListSlice:
    case Op::MapKeys: {
      const bool slice = in.op() == Op::ListSlice;
      if (slice && !in.fourth) {
        return fail(ErrorCode::QueryType, "resident scalar list slice omits its output-arena descriptor");
      }
      const std::uint64_t packed =
          QV_TRY(static_integer_control(cells, slice ? *in.fourth : in.right, input_cells,
                                        slice ? "list-slice output arena" : "map-keys output arena"));
      arena.offset = packed >> 32;
      arena.capacity = packed & kU32Max;
      break;
    }
    default: return std::optional<ResidentScalarListArena>();
  }
  if (arena.offset > list_entries.size() || arena.capacity > list_entries.size() - arena.offset) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident scalar list-output arena exceeds its pre-admitted child pool");
  }
  return std::optional<ResidentScalarListArena>(arena);
}

Result<std::vector<ResidentScalarListArena>> ResidentScalarProgramRequest::list_output_arenas(
    std::size_t input_cells) const {
  std::vector<ResidentScalarListArena> out;
  std::uint64_t total = 0;
  auto overlaps = [](std::uint64_t a, std::uint64_t n, std::uint64_t b, std::uint64_t m) {
    return b < a + n && m != 0 && a < b + m;
  };
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    auto arena = QV_TRY(list_output_arena_for_instruction(i, input_cells));
    if (!arena) continue;
    if (total > UINT64_MAX - arena->capacity) {
      return fail(ErrorCode::GpuAdmissionFailure, "resident scalar list-output capacity overflows");
    }
    total += arena->capacity;
    if (total > kScalarProgramMaxListArena) {
      return fail(ErrorCode::GpuAdmissionFailure, "resident scalar program exceeds its bounded list-output arena");
    }
    if (arena->capacity != 0) {
      for (const auto& earlier : out) {
        if (earlier.capacity != 0 && overlaps(earlier.offset, earlier.capacity, arena->offset, arena->capacity)) {
          return fail(ErrorCode::QueryType, "resident scalar list-output arenas overlap");
        }
      }
      for (std::size_t c = 0; c < input_cells && c < cells.size(); ++c) {
        const auto& cell = cells[c];
        if (cell.tag == kScalarTagList && cell.auxiliary != 0 &&
            overlaps(cell.payload, cell.auxiliary, arena->offset, arena->capacity)) {
          return fail(ErrorCode::QueryType, "resident scalar list-output arena overlaps an immutable input list");
        }
      }
    }
    out.push_back(*arena);
  }
  return out;
}

Result<void> validate_scalar_program_cell(const ScalarProgramTables& t, std::size_t c, std::size_t input_cells) {
  const std::uint64_t S = t.string_offsets.size();
  const std::uint64_t I = t.cells.size() - input_cells;
  const std::uint64_t input_strings = S - 1 - I;
  const auto& cell = t.cells[c];
  switch (cell.tag) {
    case kScalarTagNull:
      if (cell.payload != 0 || cell.auxiliary != 0) {
        return fail(ErrorCode::QueryType, "resident NULL scalar cell has a payload");
      }
      break;
    case kScalarTagBoolean:
      if (cell.payload > 1 || cell.auxiliary != 0) {
        return fail(ErrorCode::QueryType, "resident BOOLEAN scalar cell is malformed");
      }
      break;
    case kScalarTagInteger:
    case kScalarTagFloat:
      if (cell.auxiliary != 0)
        return fail(ErrorCode::QueryType, "resident numeric scalar cell has an auxiliary payload");
      break;
    case kScalarTagString: {
      const std::uint64_t k = cell.payload;
      if (k < 1 || k > S - 1)
        return fail(ErrorCode::QueryType, "resident STRING scalar references an undefined UTF-8 value");
      const std::uint64_t w = t.string_offsets[k] - t.string_offsets[k - 1];
      const bool result_slot = k > input_strings;
      const bool input = c < input_cells;
      if ((input && result_slot) || (!result_slot && cell.auxiliary != w) || (result_slot && cell.auxiliary > w)) {
        return fail(ErrorCode::QueryType, "resident STRING scalar length disagrees with its UTF-8 table");
      }
      break;
    }
    case kScalarTagList:
    case kScalarTagMap: {
      const bool list = cell.tag == kScalarTagList;
      if (cell.payload > UINT64_MAX - cell.auxiliary) {
        return fail(ErrorCode::QueryType, "resident compound scalar entry range overflows");
      }
      if (cell.payload + cell.auxiliary > (list ? t.list_entries.size() : t.map_entries.size())) {
        return fail(ErrorCode::QueryType, list ? "resident scalar list references entries outside its pool"
                                               : "resident scalar map references entries outside its pool");
      }
      for (std::uint64_t k = 0; k < cell.auxiliary; ++k) {
        const std::uint32_t child =
            list ? t.list_entries[cell.payload + k].cell : t.map_entries[cell.payload + k].value;
        if (child >= c) {
          return fail(ErrorCode::QueryType, list ? "resident scalar list entry must reference an earlier cell"
                                                 : "resident scalar map entry must reference an earlier cell");
        }
      }
      break;
    }
    default: return fail(ErrorCode::QueryType, "resident scalar program cell has an unknown tag");
  }
  return {};
}

Result<void> ResidentScalarProgramRequest::validate_tables() const {
  const std::uint64_t C = cells.size(), M = map_entries.size(), L = list_entries.size(), S = string_offsets.size(),
                      B = string_bytes.size(), I = instructions.size(), O = outputs.size();
  if (C == 0 || O == 0) return fail(ErrorCode::QueryType, "resident scalar program has no cells or final outputs");
  if (C > 65535 || M > kU32Max || L > kU32Max || S > kU32Max || B > kU32Max) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident scalar program exceeds its device address space");
  }
  if (I >= C) return fail(ErrorCode::QueryType, "resident scalar program omits its per-instruction result cells");
  if (S < 1 || string_offsets.front() != 0 || string_offsets.back() != B) {
    return fail(ErrorCode::QueryType, "resident scalar program has an invalid UTF-8 string table shape");
  }
  for (std::size_t k = 1; k < S; ++k) {
    if (string_offsets[k] < string_offsets[k - 1]) {
      return fail(ErrorCode::QueryType, "resident scalar program has an invalid UTF-8 string table shape");
    }
  }
  if (S - 1 < I)
    return fail(ErrorCode::QueryType, "resident scalar program omits its per-instruction string result slots");
  for (std::size_t k = 1; k < S; ++k) {
    if (!valid_utf8(
            std::span(string_bytes).subspan(string_offsets[k - 1], string_offsets[k] - string_offsets[k - 1]))) {
      return fail(ErrorCode::QueryType, "resident scalar program string table contains invalid UTF-8");
    }
  }
  const std::size_t input_cells = C - I;
  for (std::size_t c = 0; c < C; ++c) {
    QV_CHECK(validate_scalar_program_cell({cells, map_entries, list_entries, string_offsets}, c, input_cells));
  }
  for (const auto& e : map_entries) {
    if (e.value >= C) return fail(ErrorCode::QueryType, "resident scalar map entry references an undefined cell");
  }
  for (const auto& e : list_entries) {
    if (e.cell >= C) return fail(ErrorCode::QueryType, "resident scalar list entry references an undefined cell");
  }
  if (null_cell >= input_cells) {
    return fail(ErrorCode::QueryType, "resident scalar program null cell overlaps its result-cell arena");
  }
  if (cells[null_cell].tag != kScalarTagNull) {
    return fail(ErrorCode::QueryType, "resident scalar program null cell has the wrong type");
  }
  return {};
}

Result<void> ResidentScalarProgramRequest::validate() const {
  QV_CHECK(validate_tables());
  const std::uint64_t C = cells.size(), M = map_entries.size(), L = list_entries.size(), S = string_offsets.size(),
                      I = instructions.size();
  const std::size_t input_cells = C - I;
  const std::uint64_t input_strings = S - 1 - I;
  if (I > kScalarProgramMaxRegisters) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident scalar program exceeds its bounded register capacity");
  }
  std::vector<Shape> shapes;
  shapes.reserve(I);
  bool membership = false;
  for (std::size_t i = 0; i < I; ++i) {
    const auto& in = instructions[i];
    const Op op = in.op();
    QV_CHECK(check_operand(in.left, i, input_cells));
    QV_CHECK(check_operand(in.right, i, input_cells));
    if (in.third && (uses_third(op))) QV_CHECK(check_operand(*in.third, i, input_cells));
    if (in.fourth && (uses_fourth(op))) QV_CHECK(check_operand(*in.fourth, i, input_cells));
    switch (op) {
      case Op::ListSliceMembership:
        if (!in.third) return fail(ErrorCode::QueryType, "resident scalar slice membership omits its start operand");
        if (!in.fourth) return fail(ErrorCode::QueryType, "resident scalar slice membership omits its end operand");
        break;
      case Op::BuildList:
        if (in.fourth)
          return fail(ErrorCode::QueryType, "resident scalar list builder carries an unexpected fourth operand");
        if (in.left.kind != Operand::Kind::Register) {
          return fail(ErrorCode::QueryType, "resident scalar list builder requires a prior register range");
        }
        if (!in.third) return fail(ErrorCode::QueryType, "resident scalar list builder omits its entry offset");
        break;
      case Op::CypherAdd:
        if (!in.third) return fail(ErrorCode::QueryType, "resident Cypher addition omits its list-output offset");
        if (!in.fourth) return fail(ErrorCode::QueryType, "resident Cypher addition omits its list-output capacity");
        break;
      case Op::ListSlice:
        if (!in.third) return fail(ErrorCode::QueryType, "resident scalar list slice omits its end operand");
        if (!in.fourth)
          return fail(ErrorCode::QueryType, "resident scalar list slice omits its output-arena descriptor");
        break;
      case Op::CaseWhen:
      case Op::CaseYield: {
        if (in.fourth || (op == Op::CaseYield && in.third)) {
          return fail(ErrorCode::QueryType, "resident scalar instruction carries unexpected extra operands");
        }
        if (op == Op::CaseWhen && !in.third)
          return fail(ErrorCode::QueryType, "resident scalar CASE test omits its end");
        const std::uint64_t next = QV_TRY(static_integer_control(cells, in.right, input_cells, "CASE jump"));
        const std::uint64_t end =
            op == Op::CaseWhen ? QV_TRY(static_integer_control(cells, *in.third, input_cells, "CASE end")) : next;
        // Forward only, so every run ends; the end is a CaseEnd and the next
        // alternative is not.
        if (next <= i || end >= I || next > end || instructions[end].op() != Op::CaseEnd ||
            (op == Op::CaseWhen && (next == end || instructions[next].op() == Op::CaseEnd))) {
          return fail(ErrorCode::QueryType, "resident scalar CASE jumps outside its CASE");
        }
        break;
      }
      case Op::CaseEnd:
        if (in.third || in.fourth) {
          return fail(ErrorCode::QueryType, "resident scalar instruction carries unexpected extra operands");
        }
        // Reached only by a jump, which carries its value.
        if (i == 0 || instructions[i - 1].op() != Op::CaseYield) {
          return fail(ErrorCode::QueryType, "resident scalar CASE end is reached without a value");
        }
        break;
      default:
        if (in.third || in.fourth) {
          return fail(ErrorCode::QueryType, "resident scalar instruction carries unexpected extra operands");
        }
    }
    const bool compares = op == Op::ListMembership || op == Op::ListSliceMembership ||
                          (in.opcode >= static_cast<std::uint32_t>(Op::Equal) &&
                           in.opcode <= static_cast<std::uint32_t>(Op::GreaterOrEqual));
    if (compares) {
      QV_CHECK(check_boolean_cell(*this, false_cell, input_cells, "false", 0));
      QV_CHECK(check_boolean_cell(*this, true_cell, input_cells, "true", 1));
    }
    if (op == Op::ListMembership || op == Op::ListSliceMembership) membership = true;
    if (op == Op::MapKeys) {
      if (in.left.kind != Operand::Kind::Cell) {
        return fail(ErrorCode::QueryType, "resident MapKeys source must be an immutable MAP/NULL cell");
      }
      if (in.left.index >= input_cells) return fail(ErrorCode::QueryType, "resident MapKeys source cell is undefined");
      const auto& source = cells[in.left.index];
      if (source.tag != kScalarTagNull && source.tag != kScalarTagMap) {
        return fail(ErrorCode::QueryType, "resident MapKeys source is not MAP or NULL");
      }
      QV_TRY(static_integer_control(cells, in.right, input_cells, "map-keys output arena"));
      if (source.tag == kScalarTagMap) {
        if (source.payload > UINT64_MAX - source.auxiliary) {
          return fail(ErrorCode::QueryType, "resident MapKeys map range overflows");
        }
        if (source.payload + source.auxiliary > M) {
          return fail(ErrorCode::QueryType, "resident MapKeys map range escapes its entry pool");
        }
        std::set<std::uint16_t> seen;
        for (std::uint64_t k = 0; k < source.auxiliary; ++k) {
          const std::uint16_t key = map_entries[source.payload + k].key;
          if (key < 1 || key > input_strings || !seen.insert(key).second) {
            return fail(ErrorCode::QueryType, "resident MapKeys map has an undefined or duplicate key identity");
          }
          const std::uint64_t w = string_offsets[key] - string_offsets[key - 1];
          bool found = false;
          for (std::size_t c = 0; c < input_cells && !found; ++c) {
            found = cells[c].tag == kScalarTagString && cells[c].payload == key && cells[c].auxiliary == w;
          }
          if (!found)
            return fail(ErrorCode::QueryType, "resident MapKeys input omits its device-readable key STRING cell");
        }
      }
    }
    auto shape = resident_scalar_program_instruction_shape(cells, map_entries, list_entries, shapes, in,
                                                           std::span(instructions).first(i));
    if (!shape)
      return fail(ErrorCode::QueryType, "resident scalar instruction has an invalid conservative value shape");
    if (op == Op::BuildList || op == Op::CypherAdd || op == Op::ListSlice || op == Op::MapKeys) {
      auto arena = QV_TRY(list_output_arena_for_instruction(i, input_cells));
      if (!arena) return fail(ErrorCode::QueryType, "resident scalar list-producing instruction has no output arena");
      if (!shape->list_length) {
        return fail(ErrorCode::QueryType, "resident scalar list-producing instruction has no bounded LIST shape");
      }
      if (arena->capacity < *shape->list_length) {
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident scalar list-output arena is smaller than its conservative runtime shape");
      }
    }
    shapes.push_back(std::move(*shape));
  }
  QV_CHECK(check_defined_registers(*this, input_cells));
  QV_TRY(list_output_arenas(input_cells));
  if (membership && M + L >= 129) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident scalar membership exceeds its bounded device structural stack");
  }
  for (const auto& o : outputs) {
    if (o.kind == Operand::Kind::Register) {
      if (o.index >= I)
        return fail(ErrorCode::QueryType, "resident scalar program reads a register before it is defined");
    } else if (o.index >= input_cells) {
      return fail(ErrorCode::QueryType, "resident scalar program references an undefined cell");
    }
  }
  return {};
}

// ---- encodings

namespace {

std::vector<std::uint32_t> program_words(const ResidentScalarProgramRequest& r) {
  std::vector<std::uint32_t> words;
  words.reserve(9 * r.instructions.size() + 2 * r.outputs.size());
  auto put = [&](const std::optional<Operand>& o) {
    words.push_back(o ? static_cast<std::uint32_t>(o->kind) : 2u);
    words.push_back(o ? o->index : 0u);
  };
  for (const auto& in : r.instructions) {
    words.push_back(in.opcode);
    put(in.left);
    put(in.right);
    put(in.third);
    put(in.fourth);
  }
  for (const auto& o : r.outputs) put(o);
  return words;
}

}  // namespace

Result<std::vector<std::uint32_t>> ResidentScalarProgramRequest::encoded_program() const {
  QV_CHECK(validate());
  auto words = program_words(*this);
  if (words.size() != 9 * instructions.size() + 2 * outputs.size()) {
    return fail(ErrorCode::Internal, "resident scalar program encoded instruction length disagrees with its layout");
  }
  return words;
}

Result<std::vector<std::uint32_t>> ResidentScalarProgramRequest::encoded_tables() const {
  QV_CHECK(validate());
  const std::uint64_t t = QV_TRY(table_words(*this));
  std::vector<std::uint32_t> words = scalar_program_table_words(*this);
  if (words.size() != t) {
    return fail(ErrorCode::Internal, "resident scalar program encoded table length disagrees with its layout");
  }
  return words;
}

std::vector<std::uint32_t> scalar_program_table_words(const ResidentScalarProgramRequest& r) {
  const auto& cells = r.cells;
  const auto& map_entries = r.map_entries;
  const auto& list_entries = r.list_entries;
  const auto& string_offsets = r.string_offsets;
  const auto& string_bytes = r.string_bytes;
  std::vector<std::uint32_t> words;
  words.reserve(4 * cells.size() + 2 * map_entries.size() + list_entries.size() + string_offsets.size() +
                string_bytes.size());
  for (const auto& c : cells) {
    words.push_back(c.tag);
    words.push_back(static_cast<std::uint32_t>(c.payload));
    words.push_back(static_cast<std::uint32_t>(c.payload >> 32));
    words.push_back(c.auxiliary);
  }
  for (const auto& e : map_entries) {
    words.push_back(e.key);
    words.push_back(e.value);
  }
  for (const auto& e : list_entries) words.push_back(e.cell);
  words.insert(words.end(), string_offsets.begin(), string_offsets.end());
  for (std::uint8_t b : string_bytes) words.push_back(b);
  return words;
}

std::array<std::uint8_t, 32> scalar_program_fingerprint_unchecked(const ResidentScalarProgramRequest& r) {
  const auto program = program_words(r);
  const auto tables = scalar_program_table_words(r);
  // Deriving the context key is a hash of its own: done once, then copied.
  static const types::Blake3 kKeyed = types::Blake3::derived_key("quorvanta.resident-scalar-program-request.v1");
  types::Blake3 h = kKeyed;
  for (std::uint64_t n : {r.cells.size(), r.map_entries.size(), r.list_entries.size(), r.string_offsets.size(),
                          r.string_bytes.size(), r.instructions.size(), r.outputs.size()}) {
    put_u64(h, n);
  }
  put_u16(h, r.null_cell);
  for (const auto& cell : {r.false_cell, r.true_cell}) {
    put_u8(h, cell ? 1 : 0);
    put_u16(h, cell.value_or(0));
  }
  put_u64(h, program.size());
  for (std::uint32_t w : program) put_u32(h, w);
  put_u64(h, tables.size());
  for (std::uint32_t w : tables) put_u32(h, w);
  return h.digest();
}

Result<std::array<std::uint8_t, 32>> ResidentScalarProgramRequest::fingerprint() const {
  QV_CHECK(validate());
  QV_TRY(table_words(*this));
  return scalar_program_fingerprint_unchecked(*this);
}

Result<std::uint64_t> ResidentScalarProgramRequest::scratch_bytes() const {
  QV_CHECK(validate());
  constexpr auto kCode = ErrorCode::GpuAdmissionFailure;
  const std::uint64_t t = QV_TRY(table_words(*this));
  // Instruction and output counts are bounded by validation.
  const std::uint64_t p = 9 * instructions.size() + 2 * outputs.size();
  const std::uint64_t input = QV_TRY(checked_add(p, t, "resident scalar program input scratch size overflow", kCode));
  const std::uint64_t output =
      QV_TRY(checked_add(outputs.size(), t, "resident scalar program output scratch size overflow", kCode));
  const std::uint64_t total =
      QV_TRY(checked_add(input, output, "resident scalar program scratch size overflow", kCode));
  if (total >= (1ull << 61)) return fail(kCode, "resident scalar program scratch size overflow");
  return total * 8;
}

ResidentExecutionReceipt scalar_program_receipt_for(const ResidentScalarProgramRequest& request,
                                                    const std::array<std::uint8_t, 32>& d,
                                                    ResidentDeviceCompletion completion) {
  const std::uint64_t d0 = le64(d, 0), d1 = le64(d, 8), d2 = le64(d, 16);
  ResidentExecutionReceipt r;
  r.obligation.id = d2 <= 1 ? 1 : d2;
  r.obligation.kind = ResidentObligationKind::Expression;
  r.obligation.scope = ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 0xfffe);
  r.execution.high = d0;
  r.execution.low = (d0 == 0 && d1 == 0) ? 1 : d1;
  r.input_cardinality = 1;
  r.output_cardinality = request.outputs.size();
  r.completion = completion;
  return r;
}

std::array<std::uint8_t, 32> scalar_program_receipt_digest(const std::array<std::uint8_t, 32>& d,
                                                           const ResidentExecutionReceipt& r) {
  // Deriving the context key is a hash of its own: done once, then copied.
  static const types::Blake3 kKeyed = types::Blake3::derived_key("quorvanta.resident-scalar-program-completion.v1");
  types::Blake3 h = kKeyed;
  h.update(d.data(), d.size());
  put_u64(h, r.execution.high);
  put_u64(h, r.execution.low);
  put_u64(h, r.obligation.id);
  put_u8(h, 3);  // Expression, kinds numbered from 1
  put_u8(h, 2);  // the Expression scope's tag
  put_u16(h, r.obligation.scope.index);
  put_u64(h, r.input_cardinality);
  put_u64(h, r.output_cardinality);
  put_u8(h, r.completion == ResidentDeviceCompletion::CpuReference ? 1 : 2);
  return h.digest();
}

Result<ResidentExecutionReceipt> ResidentScalarProgramRequest::completion_receipt(
    ResidentDeviceCompletion completion) const {
  const auto d = QV_TRY(fingerprint());
  return scalar_program_receipt_for(*this, d, completion);
}

Result<std::array<std::uint8_t, 32>> ResidentScalarProgramRequest::encoded_completion_receipt(
    ResidentDeviceCompletion completion) const {
  const auto d = QV_TRY(fingerprint());
  return scalar_program_receipt_digest(d, scalar_program_receipt_for(*this, d, completion));
}

}  // namespace qv::execution
