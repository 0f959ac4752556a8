// The CPU reference of scalar programs: the interpreter that produces the
// materialized words every backend must produce, and its result, checked as
// a decoded image is.

#include "execution/cpu/cpu_scalar_result.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_scalar.h"
#include "execution/backend/resident_scalar_parts.h"
#include "execution/backend/resident_scalar_text.h"
#include "execution/result/arithmetic.h"
#include "execution/result/number_compare.h"
#include "types/document.h"
#include "types/float_bits.h"

namespace qv::execution {
namespace {

using namespace scalar_program_parts;

using types::ErrorCode;
using types::fail;
using types::Result;
using Operand = ResidentScalarProgramOperand;
using Op = ResidentScalarOpcode;
using Cell = ResidentScalarCell;

constexpr double kTwo63 = 9223372036854775808.0;

// The text as a float, read by the host's toFloat reader: ASCII blanks
// around a decimal number (the compiler admits no other text), null for
// anything else and for an infinite or NaN value.
std::optional<double> parse_float_text(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  const auto out = resident_parse_float(text);
  if (!out || !std::isfinite(*out)) return std::nullopt;
  return out;
}

// What an evaluation writes: the result cells, the list-output arenas and
// the ToString slots. Everything else it reads is the request's own.
struct WritableTables {
  std::vector<Cell>& cells;
  std::vector<ResidentScalarListEntry>& list_entries;
  std::vector<std::uint8_t>& string_bytes;
};

class Interpreter {
 public:
  Interpreter(const ResidentScalarProgramRequest& request, WritableTables tables)
      : r_(request), cells_(tables.cells), lists_(tables.list_entries), bytes_(tables.string_bytes) {}

  // The output words; the register file is the device kernel's, so a
  // longer program is refused as the device refuses it.
  Result<std::vector<std::uint32_t>> run();

 private:
  ResidentScalarView view() const { return {cells_, r_.map_entries, lists_, r_.string_offsets, bytes_, r_.null_cell}; }
  std::uint32_t resolve(const Operand& o, std::size_t i) const {
    if (o.kind == Operand::Kind::Cell) return o.index;
    return o.index < i ? regs_[o.index] : kScalarProgramCorrupt;
  }
  bool is_cell(std::uint32_t w) const { return w < cells_.size(); }
  std::uint32_t write(std::uint32_t d, Cell c) {
    cells_[d] = c;
    return d;
  }
  std::uint32_t boolean(bool b) const {
    const auto& cell = b ? r_.true_cell : r_.false_cell;
    return cell ? *cell : kScalarProgramCorrupt;
  }
  std::uint32_t execute(std::size_t i);
  std::uint32_t copy_into_arena(std::uint64_t offset, std::uint64_t capacity, std::span<const std::uint16_t> elements,
                                std::uint32_t d);

  const ResidentScalarProgramRequest& r_;
  std::vector<Cell>& cells_;
  std::vector<ResidentScalarListEntry>& lists_;
  std::vector<std::uint8_t>& bytes_;
  std::array<std::uint32_t, kScalarProgramMaxRegisters> regs_{};
  std::size_t input_cells_ = 0;
};

std::uint32_t Interpreter::copy_into_arena(std::uint64_t offset, std::uint64_t capacity,
                                           std::span<const std::uint16_t> elements, std::uint32_t d) {
  if (elements.size() > capacity || offset > lists_.size() || elements.size() > lists_.size() - offset) {
    return kScalarProgramCorrupt;
  }
  for (std::uint16_t e : elements) {
    if (e >= d) return kScalarProgramCorrupt;
  }
  for (std::size_t k = 0; k < elements.size(); ++k) lists_[offset + k].cell = elements[k];
  return write(d, {kScalarTagList, offset, static_cast<std::uint32_t>(elements.size())});
}

std::uint32_t Interpreter::execute(std::size_t i) {
  const auto& in = r_.instructions[i];
  const Op op = in.op();
  const std::uint32_t d = static_cast<std::uint32_t>(input_cells_ + i);
  const bool third = op == Op::ListSliceMembership || op == Op::BuildList || op == Op::CypherAdd || op == Op::ListSlice;
  const bool fourth = op == Op::ListSliceMembership || op == Op::CypherAdd || op == Op::ListSlice;
  std::array<std::uint32_t, 4> v{resolve(in.left, i), resolve(in.right, i), kScalarProgramCorrupt,
                                 kScalarProgramCorrupt};
  std::size_t used = 2;
  if (third) v[used++] = in.third ? resolve(*in.third, i) : kScalarProgramCorrupt;
  if (fourth) v[used++] = in.fourth ? resolve(*in.fourth, i) : kScalarProgramCorrupt;
  // BuildList's left names the first register of its range; the range is
  // checked below.
  for (std::size_t k = 0; k < used; ++k) {
    if (scalar_program_semantic_status(v[k])) return v[k];
  }
  for (std::size_t k = 0; k < used; ++k) {
    if (!is_cell(v[k])) return kScalarProgramCorrupt;
  }
  const std::uint32_t null = r_.null_cell;
  const Cell a = cells_[v[0]];
  const Cell b = cells_[v[1]];
  auto control = [&](std::uint32_t w) -> std::optional<std::uint64_t> {
    const Cell& c = cells_[w];
    if (c.tag != kScalarTagInteger) return std::nullopt;
    return c.payload;
  };
  switch (op) {
    case Op::DynamicIndex: {
      if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) return null;
      if (a.tag == kScalarTagList) {
        if (b.tag != kScalarTagInteger) return kScalarProgramListIndexType;
        std::int64_t k = as_int(b);
        const std::int64_t n = a.auxiliary;
        if (k < 0) k += n;
        if (k < 0 || k >= n) return null;
        const std::uint64_t at = a.payload + static_cast<std::uint64_t>(k);
        return at < lists_.size() ? lists_[at].cell : kScalarProgramCorrupt;
      }
      if (a.tag != kScalarTagMap) return kScalarProgramIndexSourceType;
      if (b.tag != kScalarTagString) return kScalarProgramMapKeyType;
      const auto key = cell_text(view(), b);
      if (!key) return kScalarProgramCorrupt;
      for (std::uint64_t k = 0; k < a.auxiliary; ++k) {
        if (a.payload + k >= r_.map_entries.size()) return kScalarProgramCorrupt;
        const auto& e = r_.map_entries[a.payload + k];
        const auto text = slot_bytes(view(), e.key);
        if (!text) return kScalarProgramCorrupt;
        if (std::string_view(reinterpret_cast<const char*>(text->data()), text->size()) == *key) return e.value;
      }
      return null;
    }
    case Op::ToInteger: {
      switch (a.tag) {
        case kScalarTagNull:
        case kScalarTagInteger: return v[0];
        case kScalarTagBoolean: return write(d, integer_cell(a.payload ? 1 : 0));
        case kScalarTagFloat: {
          const double x = as_float(a);
          if (!std::isfinite(x) || x < -kTwo63 || x >= kTwo63) return null;
          return write(d, integer_cell(static_cast<std::int64_t>(std::trunc(x))));
        }
        case kScalarTagString: {
          const auto text = cell_text(view(), a);
          if (!text) return kScalarProgramCorrupt;
          const auto parsed = parse_resident_decimal_i64(*text);
          return parsed ? write(d, integer_cell(*parsed)) : null;
        }
        default: return kScalarProgramInvalid;
      }
    }
    case Op::ToFloat: {
      switch (a.tag) {
        case kScalarTagNull: return null;
        case kScalarTagFloat: return v[0];
        case kScalarTagInteger: return write(d, float_cell(static_cast<double>(as_int(a))));
        case kScalarTagString: {
          const auto text = cell_text(view(), a);
          if (!text) return kScalarProgramCorrupt;
          const auto parsed = parse_float_text(*text);
          return parsed ? write(d, float_cell(*parsed)) : null;
        }
        default: return kScalarProgramInvalid;
      }
    }
    case Op::ToString: {
      std::string text;
      switch (a.tag) {
        case kScalarTagNull: return null;
        case kScalarTagString: return v[0];
        case kScalarTagBoolean: text = a.payload ? "true" : "false"; break;
        case kScalarTagInteger: text = std::to_string(as_int(a)); break;
        case kScalarTagFloat: text = resident_float_text(as_float(a)); break;
        default: return kScalarProgramInvalid;
      }
      const std::uint64_t slot = r_.string_offsets.size() - 1 - r_.instructions.size() + i + 1;
      if (slot >= r_.string_offsets.size()) return kScalarProgramCorrupt;
      const std::uint32_t begin = r_.string_offsets[slot - 1], end = r_.string_offsets[slot];
      if (end < begin || end > bytes_.size() || text.size() > end - begin) return kScalarProgramCorrupt;
      std::fill(bytes_.begin() + begin, bytes_.begin() + end, 0);
      std::copy(text.begin(), text.end(), bytes_.begin() + begin);
      return write(d, {kScalarTagString, slot, static_cast<std::uint32_t>(text.size())});
    }
    case Op::ListMembership:
    case Op::ListSliceMembership: {
      if (b.tag == kScalarTagNull) return null;
      if (b.tag != kScalarTagList) return kScalarProgramInvalid;
      std::int64_t start = 0, end = b.auxiliary;
      if (op == Op::ListSliceMembership) {
        const Cell& s = cells_[v[2]];
        const Cell& e = cells_[v[3]];
        if (s.tag == kScalarTagNull || e.tag == kScalarTagNull) return null;
        if (s.tag != kScalarTagInteger || e.tag != kScalarTagInteger) return kScalarProgramInvalid;
        const std::int64_t n = b.auxiliary;
        auto clamp = [n](std::int64_t x) {
          if (x < 0) x = x < -n ? 0 : x + n;
          return std::min(x, n);
        };
        start = clamp(as_int(s));
        end = std::max(start, clamp(as_int(e)));
      }
      bool unknown = false;
      for (std::int64_t k = start; k < end; ++k) {
        const std::uint64_t at = b.payload + static_cast<std::uint64_t>(k);
        if (at >= lists_.size()) return kScalarProgramCorrupt;
        const std::uint8_t eq = resident_scalar_program_equal(view(), v[0], lists_[at].cell);
        if (eq == 3) return kScalarProgramCorrupt;
        if (eq == 2) return boolean(true);
        if (eq == 0) unknown = true;
      }
      return unknown ? null : boolean(false);
    }
    case Op::Subtract:
    case Op::Add:
    case Op::Multiply:
    case Op::Divide:
    case Op::Modulo:
    case Op::Power: return resident_scalar_program_numeric_binary(view(), cells_, v[0], v[1], d, op);
    case Op::BuildList: {
      const auto n = control(v[1]);
      const auto offset = control(v[2]);
      if (!n || !offset || in.left.kind != Operand::Kind::Register) return kScalarProgramCorrupt;
      if (*n > i || in.left.index > i - *n) return kScalarProgramCorrupt;
      std::vector<std::uint16_t> elements;
      elements.reserve(*n);
      for (std::uint64_t k = 0; k < *n; ++k) {
        const std::uint32_t e = regs_[in.left.index + k];
        if (scalar_program_semantic_status(e)) return e;
        if (!is_cell(e)) return kScalarProgramCorrupt;
        elements.push_back(static_cast<std::uint16_t>(e));
      }
      return copy_into_arena(*offset, *n, elements, d);
    }
    case Op::NumericPositive:
      if (a.tag == kScalarTagNull || a.tag == kScalarTagInteger || a.tag == kScalarTagFloat) return v[0];
      return kScalarProgramInvalid;
    case Op::NumericNegative:
      if (a.tag == kScalarTagNull) return null;
      if (a.tag == kScalarTagInteger) {
        if (as_int(a) == INT64_MIN) return kScalarProgramInvalid;
        return write(d, integer_cell(-as_int(a)));
      }
      if (a.tag == kScalarTagFloat) return write(d, {kScalarTagFloat, a.payload ^ (1ull << 63), 0});
      return kScalarProgramInvalid;
    case Op::CypherAdd: {
      if (a.tag != kScalarTagList && b.tag != kScalarTagList) {
        return resident_scalar_program_numeric_binary(view(), cells_, v[0], v[1], d, Op::Add);
      }
      const auto offset = control(v[2]);
      const auto capacity = control(v[3]);
      if (!offset || !capacity) return kScalarProgramCorrupt;
      std::vector<std::uint16_t> elements;
      for (std::uint32_t side : {v[0], v[1]}) {
        const Cell& c = cells_[side];
        if (c.tag != kScalarTagList) {
          elements.push_back(static_cast<std::uint16_t>(side));
          continue;
        }
        if (c.payload > lists_.size() || c.auxiliary > lists_.size() - c.payload) {
          return kScalarProgramCorrupt;
        }
        for (std::uint32_t k = 0; k < c.auxiliary; ++k) elements.push_back(lists_[c.payload + k].cell);
        if (elements.size() > *capacity) return kScalarProgramCorrupt;
      }
      return copy_into_arena(*offset, *capacity, elements, d);
    }
    case Op::ListSlice: {
      const Cell& s = cells_[v[1]];
      const Cell& e = cells_[v[2]];
      if (s.tag == kScalarTagNull || e.tag == kScalarTagNull) return null;
      if (a.tag != kScalarTagList || s.tag != kScalarTagInteger || e.tag != kScalarTagInteger) {
        return kScalarProgramInvalid;
      }
      const auto packed = control(v[3]);
      if (!packed) return kScalarProgramCorrupt;
      const std::int64_t n = a.auxiliary;
      auto clamp = [n](std::int64_t x) {
        if (x < 0) x = x < -n ? 0 : x + n;
        return std::min(x, n);
      };
      const std::int64_t start = clamp(as_int(s)), end = clamp(as_int(e));
      const std::int64_t count = end > start ? end - start : 0;
      if (a.payload > lists_.size() || static_cast<std::uint64_t>(n) > lists_.size() - a.payload) {
        return kScalarProgramCorrupt;
      }
      std::vector<std::uint16_t> elements;
      elements.reserve(static_cast<std::size_t>(count));
      for (std::int64_t k = 0; k < count; ++k) elements.push_back(lists_[a.payload + start + k].cell);
      return copy_into_arena(*packed >> 32, *packed & 0xffffffffull, elements, d);
    }
    case Op::MapKeys: {
      if (a.tag == kScalarTagNull) return null;
      if (a.tag != kScalarTagMap) return kScalarProgramInvalid;
      const auto packed = control(v[1]);
      if (!packed) return kScalarProgramCorrupt;
      if (a.payload > r_.map_entries.size() || a.auxiliary > r_.map_entries.size() - a.payload) {
        return kScalarProgramCorrupt;
      }
      std::vector<std::uint16_t> elements;
      for (std::uint32_t k = 0; k < a.auxiliary; ++k) {
        const std::uint16_t key = r_.map_entries[a.payload + k].key;
        std::optional<std::uint16_t> found;
        for (std::size_t c = 0; c < input_cells_ && !found; ++c) {
          if (cells_[c].tag == kScalarTagString && cells_[c].payload == key) found = static_cast<std::uint16_t>(c);
        }
        if (!found) return kScalarProgramCorrupt;
        elements.push_back(*found);
      }
      return copy_into_arena(*packed >> 32, *packed & 0xffffffffull, elements, d);
    }
    case Op::Equal:
    case Op::NotEqual: {
      const std::uint8_t eq = resident_scalar_program_equal(view(), v[0], v[1]);
      if (eq == 3) return kScalarProgramCorrupt;
      if (eq == 0) return null;
      return boolean((eq == 2) == (op == Op::Equal));
    }
    case Op::Less:
    case Op::LessOrEqual:
    case Op::Greater:
    case Op::GreaterOrEqual: {
      const std::int8_t o = resident_scalar_program_ordering(view(), v[0], v[1], 0);
      if (o == 4) return kScalarProgramCorrupt;
      if (o == 2) return null;
      if (o == 3) return boolean(false);
      switch (op) {
        case Op::Less: return boolean(o < 0);
        case Op::LessOrEqual: return boolean(o <= 0);
        case Op::Greater: return boolean(o > 0);
        default: return boolean(o >= 0);
      }
    }
    case Op::CaseWhen:
    case Op::CaseYield:
    case Op::CaseEnd: break;  // control flow: run() takes them
  }
  return kScalarProgramCorrupt;
}

Result<std::vector<std::uint32_t>> Interpreter::run() {
  const std::size_t I = r_.instructions.size();
  if (I > regs_.size()) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident scalar program exceeds its bounded register capacity");
  }
  if (I >= cells_.size()) {
    return fail(ErrorCode::QueryType, "resident scalar program omits its per-instruction result cells");
  }
  input_cells_ = cells_.size() - I;
  regs_.fill(kScalarProgramCorrupt);
  // The value a CASE jump carries to its CaseEnd.
  std::uint32_t carried = kScalarProgramCorrupt;
  for (std::size_t i = 0; i < I;) {
    const auto& in = r_.instructions[i];
    const Op op = in.op();
    if (op != Op::CaseWhen && op != Op::CaseYield && op != Op::CaseEnd) {
      regs_[i] = execute(i);
      ++i;
      continue;
    }
    if (op == Op::CaseEnd) {
      regs_[i] = carried;
      carried = kScalarProgramCorrupt;
      ++i;
      continue;
    }
    const auto targets = scalar_case_targets(cells_, in);
    // Jumps only go forward, so a malformed one cannot loop.
    if (!targets || targets->next <= i || targets->end < targets->next || targets->end >= I) {
      regs_[i] = kScalarProgramCorrupt;
      ++i;
      continue;
    }
    const std::uint32_t value = resolve(in.left, i);
    regs_[i] = value;
    if (op == Op::CaseYield) {
      carried = value;
      i = targets->end;
      continue;
    }
    // The host stops at an error of a condition, as at anything else but
    // a BOOLEAN or NULL there.
    std::uint32_t status = kScalarProgramInvalid;
    if (!is_cell(value)) {
      status = scalar_program_semantic_status(value) ? value : kScalarProgramCorrupt;
    } else if (const Cell& c = cells_[value]; c.tag == kScalarTagBoolean || c.tag == kScalarTagNull) {
      i = c.tag == kScalarTagBoolean && c.payload == 1 ? i + 1 : targets->next;
      continue;
    }
    carried = status;
    i = targets->end;
  }
  std::vector<std::uint32_t> words;
  words.reserve(r_.outputs.size());
  for (const auto& o : r_.outputs) {
    if (o.kind == Operand::Kind::Register) {
      words.push_back(o.index < I ? regs_[o.index] : kScalarProgramCorrupt);
    } else {
      words.push_back(o.index);
    }
  }
  return words;
}

}  // namespace

Result<std::vector<std::uint32_t>> ResidentScalarProgramRequest::reference_materialized_words() const {
  const auto prepared = QV_TRY(PreparedScalarProgram::prepare(*this));
  return prepared.reference_materialized_words();
}

Result<std::vector<std::uint32_t>> PreparedScalarProgram::reference_materialized_words() const {
  ResidentScalarProgramRequest image = request;
  Interpreter interpreter(request, {image.cells, image.list_entries, image.string_bytes});
  std::vector<std::uint32_t> words = QV_TRY(interpreter.run());
  const auto tables = scalar_program_table_words(image);
  words.reserve(words.size() + tables.size() + 8);
  words.insert(words.end(), tables.begin(), tables.end());
  put_receipt(words, reference_receipt_digest);
  return words;
}

Result<ResidentScalarProgramResult> cpu_scalar_program_result(const PreparedScalarProgram& program) {
  constexpr auto kCorrupt = ErrorCode::CorruptStorage;
  const auto& r = program.request;
  // The evaluation writes into the result's own copies of the three tables
  // it may change; it reads the rest from the request.
  ResidentScalarProgramResult result;
  result.cells = r.cells;
  result.list_entries = r.list_entries;
  result.string_bytes = r.string_bytes;
  Interpreter interpreter(r, {result.cells, result.list_entries, result.string_bytes});
  const std::vector<std::uint32_t> outputs = QV_TRY(interpreter.run());
  const std::size_t C = r.cells.size(), I = r.instructions.size();
  const ImageTables image{result.cells, r.map_entries, result.list_entries, r.string_offsets, result.string_bytes};
  // The request's tables were validated when it was prepared. Once the
  // input cells, the list pool outside the arenas and the input strings
  // are proven unchanged, the table checks of what the instructions
  // produced are all a decoded image's whole-table checks would add.
  QV_CHECK(check_list_outputs(r, program.list_arenas, image));
  QV_CHECK(check_string_outputs(r, image));
  const ScalarProgramTables tables{image.cells, image.map_entries, image.list_entries, image.string_offsets};
  for (std::size_t c = C - I; c < C; ++c) {
    if (image.cells[c].tag > kScalarTagMap) {
      return fail(kCorrupt, "resident scalar program returned an invalid scalar tag");
    }
    if (auto valid = validate_scalar_program_cell(tables, c, C - I); !valid) {
      return fail(kCorrupt, "resident scalar program returned an invalid canonical image: {}", valid.error().message());
    }
  }
  const std::size_t S = r.string_offsets.size();
  for (std::size_t k = 0; k < I; ++k) {
    const Cell& got = image.cells[C - I + k];
    const std::size_t slot = S - 1 - I + 1 + k;
    if (got.tag != kScalarTagString || got.payload != slot) continue;
    const std::uint32_t begin = r.string_offsets[slot - 1], end = r.string_offsets[slot];
    if (!types::document::is_valid_utf8(image.string_bytes.data() + begin, end - begin)) {
      return fail(kCorrupt, "resident scalar program returned an invalid canonical image: {}",
                  "resident scalar program string table contains invalid UTF-8");
    }
  }
  QV_CHECK(take_output_words(result, C, outputs));
  result.map_entries = r.map_entries;
  result.string_offsets = r.string_offsets;
  result.receipt = program.reference_receipt;
  result.request_fingerprint = program.fingerprint;
  return result;
}

}  // namespace qv::execution
