// Scalar programs' value semantics, the checks of an evaluated image and the
// decoding of a backend's words that trusts none of them; the CPU reference's
// interpreter is execution/cpu/cpu_scalar_program.cpp.

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_scalar.h"
#include "execution/backend/resident_scalar_parts.h"
#include "execution/backend/resident_scalar_text.h"
#include "execution/result/arithmetic.h"
#include "types/document.h"
#include "types/float_bits.h"
#include "execution/result/number_compare.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Op = ResidentScalarOpcode;
using Cell = ResidentScalarCell;
using namespace scalar_program_parts;

}  // namespace

namespace scalar_program_parts {

std::optional<std::span<const std::uint8_t>> slot_bytes(const ResidentScalarView& v, std::uint64_t identity) {
  if (identity < 1 || identity >= v.string_offsets.size()) return std::nullopt;
  const std::uint32_t a = v.string_offsets[identity - 1], b = v.string_offsets[identity];
  if (b < a || b > v.string_bytes.size()) return std::nullopt;
  return v.string_bytes.subspan(a, b - a);
}

std::optional<std::string_view> cell_text(const ResidentScalarView& v, const Cell& c) {
  auto bytes = resident_scalar_program_string_bytes(v, c.payload, c.auxiliary);
  if (!bytes) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void put_receipt(std::vector<std::uint32_t>& words, const std::array<std::uint8_t, 32>& receipt) {
  for (std::size_t k = 0; k < 8; ++k) {
    std::uint32_t w = 0;
    for (std::size_t b = 0; b < 4; ++b) w |= static_cast<std::uint32_t>(receipt[4 * k + b]) << (8 * b);
    words.push_back(w);
  }
}

}  // namespace scalar_program_parts

// ---- semantics

std::optional<std::span<const std::uint8_t>> resident_scalar_program_string_bytes(const ResidentScalarView& v,
                                                                                  std::uint64_t identity,
                                                                                  std::uint32_t length) {
  auto slot = slot_bytes(v, identity);
  if (!slot || slot->size() < length) return std::nullopt;
  return slot->subspan(0, length);
}

int resident_scalar_program_compare_i64_f64(std::int64_t i, double x) noexcept {
  return number_compare::integer_vs_float(i, x);
}

std::uint8_t resident_scalar_program_equal(const ResidentScalarView& v, std::uint32_t left, std::uint32_t right) {
  if (left >= 65536 || right >= 65536) return 3;
  // The device kernel's bounded stack of pairs, without a heap allocation
  // per comparison, and left unfilled: a CASE compares once per alternative,
  // and filling the whole stack cost more than most comparisons.
  struct Pair {
    std::uint32_t left, right;
  };
  Pair stack[kScalarProgramStructuralMaxPairs];
  std::size_t depth = 0;
  stack[depth++] = {left, right};
  bool unknown = false;
  std::uint64_t visits = 0;
  while (depth > 0) {
    const auto [l, r] = stack[--depth];
    if (l >= v.cells.size() || r >= v.cells.size() || ++visits > kStructuralVisitBudget) return 3;
    const Cell& a = v.cells[l];
    const Cell& b = v.cells[r];
    if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) {
      unknown = true;
      continue;
    }
    bool equal = false;
    switch (a.tag) {
      case kScalarTagBoolean: equal = b.tag == kScalarTagBoolean && a.payload == b.payload; break;
      case kScalarTagInteger:
        equal = (b.tag == kScalarTagInteger && a.payload == b.payload) ||
                (b.tag == kScalarTagFloat && number_compare::integer_equals_float(as_int(a), as_float(b)));
        break;
      case kScalarTagFloat:
        equal = (b.tag == kScalarTagFloat && as_float(a) == as_float(b)) ||
                (b.tag == kScalarTagInteger && number_compare::integer_equals_float(as_int(b), as_float(a)));
        break;
      case kScalarTagString: {
        // Texts, not identities: a ToString result has its own slot.
        if (b.tag != kScalarTagString) break;
        const auto x = cell_text(v, a);
        const auto y = cell_text(v, b);
        if (!x || !y) return 3;
        equal = *x == *y;
        break;
      }
      case kScalarTagList:
      case kScalarTagMap: {
        const bool list = a.tag == kScalarTagList;
        if (b.tag != a.tag || a.auxiliary != b.auxiliary) break;
        const std::uint64_t pool = list ? v.list_entries.size() : v.map_entries.size();
        if (a.payload > pool || a.auxiliary > pool - a.payload || b.payload > pool || b.auxiliary > pool - b.payload) {
          return 3;
        }
        equal = true;
        for (std::uint32_t k = 0; k < a.auxiliary; ++k) {
          std::uint32_t x = 0, y = 0;
          if (list) {
            x = v.list_entries[a.payload + k].cell;
            y = v.list_entries[b.payload + k].cell;
          } else {
            const auto& e = v.map_entries[a.payload + k];
            bool found = false;
            for (std::uint32_t m = 0; m < b.auxiliary && !found; ++m) {
              const auto& f = v.map_entries[b.payload + m];
              if (f.key == e.key) {
                found = true;
                y = f.value;
              }
            }
            if (!found) return 1;
            x = e.value;
          }
          if (depth >= kScalarProgramStructuralMaxPairs) return 3;
          stack[depth++] = {x, y};
        }
        break;
      }
      default: return 3;
    }
    if (!equal) return 1;
  }
  return unknown ? 0 : 2;
}

std::int8_t resident_scalar_program_ordering(const ResidentScalarView& v, std::uint32_t left, std::uint32_t right,
                                             std::size_t depth) {
  if (depth >= kScalarProgramMaxDepth || left >= v.cells.size() || right >= v.cells.size()) return 4;
  const Cell& a = v.cells[left];
  const Cell& b = v.cells[right];
  if (a.tag == 0xffffffffu) return 4;
  if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) return 2;
  if (a.tag == kScalarTagList && b.tag == kScalarTagList) {
    const std::uint64_t pool = v.list_entries.size();
    if (a.payload > pool || a.auxiliary > pool - a.payload || b.payload > pool || b.auxiliary > pool - b.payload) {
      return 4;
    }
    const std::uint32_t n = std::min(a.auxiliary, b.auxiliary);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::int8_t o = resident_scalar_program_ordering(v, v.list_entries[a.payload + k].cell,
                                                             v.list_entries[b.payload + k].cell, depth + 1);
      if (o != 0) return o;
    }
    return a.auxiliary < b.auxiliary ? -1 : (a.auxiliary > b.auxiliary ? 1 : 0);
  }
  if (a.tag == kScalarTagBoolean && b.tag == kScalarTagBoolean) {
    return a.payload < b.payload ? -1 : (a.payload > b.payload ? 1 : 0);
  }
  if (a.tag == kScalarTagInteger && b.tag == kScalarTagInteger) {
    return as_int(a) < as_int(b) ? -1 : (as_int(a) > as_int(b) ? 1 : 0);
  }
  if (a.tag == kScalarTagInteger && b.tag == kScalarTagFloat) {
    if (std::isnan(as_float(b))) return 3;
    return static_cast<std::int8_t>(number_compare::integer_vs_float(as_int(a), as_float(b)));
  }
  if (a.tag == kScalarTagFloat && b.tag == kScalarTagInteger) {
    if (std::isnan(as_float(a))) return 3;
    return static_cast<std::int8_t>(-number_compare::integer_vs_float(as_int(b), as_float(a)));
  }
  if (a.tag == kScalarTagFloat && b.tag == kScalarTagFloat) {
    const double x = as_float(a), y = as_float(b);
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    return 3;
  }
  if (a.tag == kScalarTagString && b.tag == kScalarTagString) {
    // UTF-8 bytes order as code points do.
    const auto x = cell_text(v, a);
    const auto y = cell_text(v, b);
    if (!x || !y) return 4;
    const int c = x->compare(*y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 2;
}

std::uint32_t resident_scalar_program_numeric_binary(const ResidentScalarView& v, std::span<Cell> cells,
                                                     std::uint32_t left, std::uint32_t right, std::uint32_t destination,
                                                     ResidentScalarOpcode opcode) {
  if (scalar_program_semantic_status(left)) return left;
  if (scalar_program_semantic_status(right)) return right;
  if (left >= v.cells.size() || right >= v.cells.size() || v.cells[left].tag == 0xffffffffu) {
    return kScalarProgramCorrupt;
  }
  const Cell a = v.cells[left];
  const Cell b = v.cells[right];
  if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) return v.null_cell;
  const auto numeric = [](const Cell& c) { return c.tag == kScalarTagInteger || c.tag == kScalarTagFloat; };
  if (!numeric(a) || !numeric(b)) return kScalarProgramInvalid;
  Cell out;
  arithmetic::Operator o;
  switch (opcode) {
    case Op::Subtract: o = arithmetic::Operator::Subtract; break;
    case Op::Add: o = arithmetic::Operator::Add; break;
    case Op::Multiply: o = arithmetic::Operator::Multiply; break;
    case Op::Divide: o = arithmetic::Operator::Divide; break;
    case Op::Modulo: o = arithmetic::Operator::Modulo; break;
    case Op::Power: o = arithmetic::Operator::Power; break;
    default: return kScalarProgramInvalid;
  }
  if (a.tag == kScalarTagInteger && b.tag == kScalarTagInteger && o != arithmetic::Operator::Power) {
    std::int64_t z = 0;
    if (arithmetic::integer(o, as_int(a), as_int(b), z) != arithmetic::Failure::None) return kScalarProgramInvalid;
    out = integer_cell(z);
  } else {
    const double x = a.tag == kScalarTagInteger ? static_cast<double>(as_int(a)) : as_float(a);
    const double y = b.tag == kScalarTagInteger ? static_cast<double>(as_int(b)) : as_float(b);
    out = float_cell(arithmetic::floating(o, x, y));
  }
  if (destination >= cells.size()) return kScalarProgramCorrupt;
  cells[destination] = out;
  return destination;
}

types::Error scalar_program_status_error(std::uint32_t status) {
  switch (status) {
    case kScalarProgramInvalid:
      return types::Error(ErrorCode::QueryType,
                          "InvalidArgumentType: resident scalar operation received incompatible operands");
    case kScalarProgramMapKeyType:
      return types::Error(ErrorCode::QueryType, "MapElementAccessByNonString: map index requires a STRING");
    case kScalarProgramIndexSourceType:
      return types::Error(ErrorCode::QueryType,
                          "InvalidArgumentType: indexing requires a LIST, MAP, NODE, or RELATIONSHIP");
    case kScalarProgramListIndexType:
      return types::Error(ErrorCode::QueryType, "InvalidArgumentType: list index requires an INTEGER");
    default:
      return types::Error(ErrorCode::CorruptStorage, "resident scalar program returned an unaddressable output cell");
  }
}

// ---- decoding

Result<ResidentScalarProgramResult> ResidentScalarProgramRequest::decode_materialized_words_for(
    std::span<const std::uint32_t> words, ResidentDeviceCompletion expected) const {
  const auto prepared = QV_TRY(PreparedScalarProgram::prepare(*this));
  return prepared.decode_materialized_words_for(words, expected);
}

Result<ResidentScalarProgramResult> PreparedScalarProgram::decode_materialized_words_for(
    std::span<const std::uint32_t> words, ResidentDeviceCompletion expected) const {
  constexpr auto kCorrupt = ErrorCode::CorruptStorage;
  const auto& r = request;
  const std::uint64_t C = r.cells.size(), M = r.map_entries.size(), L = r.list_entries.size(),
                      S = r.string_offsets.size(), B = r.string_bytes.size(), O = r.outputs.size();
  // Counts are below 2^32 each after validation, so these sums cannot wrap.
  const std::uint64_t T = 4 * C + 2 * M + L + S + B;
  if (words.size() != T + O + 8) return fail(kCorrupt, "resident scalar program returned an invalid result size");
  const bool cpu = expected == ResidentDeviceCompletion::CpuReference;
  const auto& receipt = cpu ? reference_receipt_digest : metal_receipt_digest;
  for (std::size_t k = 0; k < 8; ++k) {
    std::uint32_t w = 0;
    for (std::size_t b = 0; b < 4; ++b) w |= static_cast<std::uint32_t>(receipt[4 * k + b]) << (8 * b);
    if (words[T + O + k] != w) {
      return fail(kCorrupt, "resident scalar program returned a missing, forged, or wrong-backend completion receipt");
    }
  }
  ResidentScalarProgramRequest image;
  std::size_t at = O;
  image.cells.reserve(C);
  for (std::uint64_t c = 0; c < C; ++c) {
    Cell cell{words[at], words[at + 1] | (static_cast<std::uint64_t>(words[at + 2]) << 32), words[at + 3]};
    if (cell.tag > kScalarTagMap) return fail(kCorrupt, "resident scalar program returned an invalid scalar tag");
    image.cells.push_back(cell);
    at += 4;
  }
  image.map_entries.reserve(M);
  for (std::uint64_t e = 0; e < M; ++e, at += 2) {
    if (words[at] > 65535) return fail(kCorrupt, "resident scalar program returned an unaddressable map key");
    if (words[at + 1] > 65535) return fail(kCorrupt, "resident scalar program returned an unaddressable map value");
    image.map_entries.push_back({static_cast<std::uint16_t>(words[at]), static_cast<std::uint16_t>(words[at + 1])});
  }
  image.list_entries.reserve(L);
  for (std::uint64_t e = 0; e < L; ++e, ++at) {
    if (words[at] > 65535) return fail(kCorrupt, "resident scalar program returned an unaddressable list value");
    image.list_entries.push_back({static_cast<std::uint16_t>(words[at])});
  }
  image.string_offsets.assign(words.begin() + static_cast<std::ptrdiff_t>(at),
                              words.begin() + static_cast<std::ptrdiff_t>(at + S));
  at += S;
  image.string_bytes.reserve(B);
  for (std::uint64_t b = 0; b < B; ++b, ++at) {
    if (words[at] > 255) return fail(kCorrupt, "resident scalar program returned an invalid UTF-8 byte word");
    image.string_bytes.push_back(static_cast<std::uint8_t>(words[at]));
  }
  if (at != T + O) return fail(kCorrupt, "resident scalar program returned trailing canonical table words");
  // The instruction stream is the request's, validated when it was
  // prepared.
  image.instructions = r.instructions;
  image.outputs = r.outputs;
  image.null_cell = r.null_cell;
  image.false_cell = r.false_cell;
  image.true_cell = r.true_cell;
  return checked_scalar_result(*this, std::move(image), words.first(O), expected);
}

namespace scalar_program_parts {

// The result of an evaluated image and its output words, once the image is
// proven to differ from the request only where the instructions own it.
Result<ResidentScalarProgramResult> checked_scalar_result(const PreparedScalarProgram& program,
                                                          ResidentScalarProgramRequest image,
                                                          std::span<const std::uint32_t> outputs,
                                                          ResidentDeviceCompletion completion) {
  constexpr auto kCorrupt = ErrorCode::CorruptStorage;
  const auto& r = program.request;
  const auto& list_arenas = program.list_arenas;
  const std::uint64_t C = r.cells.size(), O = r.outputs.size();
  const bool cpu = completion == ResidentDeviceCompletion::CpuReference;
  if (image.cells.size() != C || outputs.size() != O) {
    return fail(kCorrupt, "resident scalar program returned an invalid result size");
  }
  for (const Cell& cell : image.cells) {
    if (cell.tag > kScalarTagMap) return fail(kCorrupt, "resident scalar program returned an invalid scalar tag");
  }
  // The checks below prove that only what the instructions own changed, so
  // the tables are all that is left to prove well formed.
  if (auto valid = image.validate_tables(); !valid) {
    return fail(kCorrupt, "resident scalar program returned an invalid canonical image: {}", valid.error().message());
  }
  QV_CHECK(check_list_outputs(r, list_arenas, ImageTables::of(image)));
  QV_CHECK(check_string_outputs(r, ImageTables::of(image)));
  ResidentScalarProgramResult result;
  QV_CHECK(take_output_words(result, C, outputs));
  result.cells = std::move(image.cells);
  result.map_entries = std::move(image.map_entries);
  result.list_entries = std::move(image.list_entries);
  result.string_offsets = std::move(image.string_offsets);
  result.string_bytes = std::move(image.string_bytes);
  result.receipt = cpu ? program.reference_receipt : program.metal_receipt;
  result.request_fingerprint = program.fingerprint;
  return result;
}

Result<void> take_output_words(ResidentScalarProgramResult& result, std::size_t cells,
                               std::span<const std::uint32_t> outputs) {
  constexpr auto kCorrupt = ErrorCode::CorruptStorage;
  result.outputs.reserve(outputs.size());
  for (const std::uint32_t w : outputs) {
    if (scalar_program_semantic_status(w)) return std::unexpected(scalar_program_status_error(w));
    if (w > 65535) return fail(kCorrupt, "resident scalar program returned an unaddressable output cell");
    if (w >= cells) return fail(kCorrupt, "resident scalar program returned an out-of-range output cell");
    result.outputs.push_back(static_cast<std::uint16_t>(w));
  }
  return {};
}

}  // namespace scalar_program_parts

Result<void> validate_materialized_list_outputs(const ResidentScalarProgramRequest& request,
                                                const ResidentScalarProgramRequest& image) {
  const std::size_t C = request.cells.size(), I = request.instructions.size();
  if (I >= C) return fail(ErrorCode::QueryType, "resident scalar program omits its per-instruction result cells");
  const auto arenas = QV_TRY(request.list_output_arenas(C - I));
  return check_list_outputs(request, arenas, ImageTables::of(image));
}

namespace scalar_program_parts {

Result<void> check_list_outputs(const ResidentScalarProgramRequest& request,
                                std::span<const ResidentScalarListArena> arenas, const ImageTables& image) {
  constexpr auto kCorrupt = ErrorCode::CorruptStorage;
  const std::size_t C = request.cells.size(), I = request.instructions.size();
  const std::size_t input_cells = C - I;
  if (image.cells.size() != C || image.list_entries.size() != request.list_entries.size() ||
      !std::ranges::equal(image.map_entries, request.map_entries) ||
      !std::ranges::equal(image.string_offsets, request.string_offsets) ||
      !std::equal(request.cells.begin(), request.cells.begin() + static_cast<std::ptrdiff_t>(input_cells),
                  image.cells.begin())) {
    return fail(kCorrupt, "resident scalar backend changed immutable canonical input tables");
  }
  std::vector<bool> used(request.list_entries.size(), false);
  for (const auto& arena : arenas) {
    const std::uint64_t d = input_cells + arena.instruction;
    if (d >= C) return fail(kCorrupt, "resident scalar backend omitted a list destination cell");
    const Cell& got = image.cells[d];
    if (got.tag == kScalarTagList) {
      if (got.payload != arena.offset || got.auxiliary > arena.capacity) {
        return fail(kCorrupt, "resident scalar backend escaped its pre-admitted list-output arena");
      }
      if (got.payload + got.auxiliary > image.list_entries.size()) {
        return fail(kCorrupt, "resident scalar backend returned a truncated list-output arena");
      }
      for (std::uint64_t k = got.payload; k < got.payload + got.auxiliary; ++k) {
        if (image.list_entries[k].cell >= d) {
          return fail(kCorrupt, "resident scalar backend returned a forward list-cell reference");
        }
        used[k] = true;
      }
    } else if (!(got == request.cells[d])) {
      const auto op = request.instructions[arena.instruction].op();
      const bool allowed = (got.tag == kScalarTagNull && op != Op::BuildList) ||
                           (op == Op::CypherAdd && (got.tag == kScalarTagInteger || got.tag == kScalarTagFloat));
      if (!allowed) return fail(kCorrupt, "resident scalar backend returned the wrong list-producing result type");
    }
  }
  for (std::size_t k = 0; k < used.size(); ++k) {
    if (!used[k] && !(image.list_entries[k] == request.list_entries[k])) {
      return fail(kCorrupt, "resident scalar backend changed a list entry outside its used output ranges");
    }
  }
  return {};
}

}  // namespace scalar_program_parts

Result<void> validate_materialized_string_outputs(const ResidentScalarProgramRequest& request,
                                                  const ResidentScalarProgramRequest& image) {
  return check_string_outputs(request, ImageTables::of(image));
}

namespace scalar_program_parts {

Result<void> check_string_outputs(const ResidentScalarProgramRequest& request, const ImageTables& image) {
  constexpr auto kCorrupt = ErrorCode::CorruptStorage;
  if (!std::ranges::equal(image.string_offsets, request.string_offsets) ||
      image.string_bytes.size() != request.string_bytes.size()) {
    return fail(kCorrupt, "resident scalar backend changed the canonical string-table layout");
  }
  const std::size_t C = request.cells.size(), I = request.instructions.size(), S = request.string_offsets.size();
  if (I >= C) return fail(ErrorCode::QueryType, "resident scalar program omits its per-instruction result cells");
  if (S == 0) return fail(kCorrupt, "resident scalar backend returned an empty string-offset table");
  if (S - 1 < I) return fail(kCorrupt, "resident scalar backend returned too few string-result slots");
  const std::size_t first_slot = S - 1 - I + 1;
  const std::uint32_t input_end = request.string_offsets[first_slot - 1];
  if (!std::equal(request.string_bytes.begin(), request.string_bytes.begin() + input_end, image.string_bytes.begin())) {
    return fail(kCorrupt, "resident scalar backend changed immutable input string bytes");
  }
  const std::size_t input_cells = C - I;
  // The slots no ToString owns come back byte for byte. Neighbouring ones
  // are compared as one range, before any later slot's fault is reported,
  // so a broken image names the same fault as slot by slot.
  std::uint32_t run_begin = input_end, run_end = input_end;
  const auto unowned_unchanged = [&] {
    return std::equal(request.string_bytes.begin() + run_begin, request.string_bytes.begin() + run_end,
                      image.string_bytes.begin() + run_begin);
  };
  const auto changed = [&] {
    return fail(kCorrupt, "resident scalar backend changed a string slot not owned by ToString");
  };
  for (std::size_t k = 0; k < I; ++k) {
    const std::size_t s = first_slot + k;
    const std::size_t d = input_cells + k;
    if (d >= image.cells.size()) {
      if (!unowned_unchanged()) return changed();
      return fail(kCorrupt, "resident scalar backend omitted a string destination cell");
    }
    const std::uint32_t begin = request.string_offsets[s - 1], end = request.string_offsets[s];
    if (end < begin || end > image.string_bytes.size()) {
      if (!unowned_unchanged()) return changed();
      return fail(kCorrupt, "resident scalar backend returned a truncated string-result slot");
    }
    const Cell& got = image.cells[d];
    const bool owned = request.instructions[k].op() == Op::ToString && got.tag == kScalarTagString &&
                       got.payload == s && got.auxiliary <= end - begin;
    if (owned) {
      if (!unowned_unchanged()) return changed();
      for (std::uint32_t b = begin + got.auxiliary; b < end; ++b) {
        if (image.string_bytes[b] != 0) {
          return fail(kCorrupt, "resident scalar ToString result did not clear its unused slot bytes");
        }
      }
      run_begin = run_end = end;
    } else {
      if (begin != run_end) {
        if (!unowned_unchanged()) return changed();
        run_begin = begin;
      }
      run_end = end;
    }
  }
  if (!unowned_unchanged()) return changed();
  for (std::size_t k = 0; k < I; ++k) {
    const Cell& got = image.cells[input_cells + k];
    if (got.tag != kScalarTagString || got.payload < first_slot) continue;
    if (got.payload != first_slot + k || request.instructions[k].op() != Op::ToString) {
      return fail(kCorrupt, "resident scalar backend attached a writable string slot to the wrong instruction");
    }
  }
  return {};
}

}  // namespace scalar_program_parts

Result<PreparedScalarProgram> PreparedScalarProgram::prepare(ResidentScalarProgramRequest request) {
  PreparedScalarProgram p;
  p.scratch_bytes = QV_TRY(request.scratch_bytes());  // validates first
  p.list_arenas = QV_TRY(request.list_output_arenas(request.cells.size() - request.instructions.size()));
  p.fingerprint = scalar_program_fingerprint_unchecked(request);
  p.reference_receipt = scalar_program_receipt_for(request, p.fingerprint, ResidentDeviceCompletion::CpuReference);
  p.metal_receipt = scalar_program_receipt_for(request, p.fingerprint, ResidentDeviceCompletion::Metal);
  p.reference_receipt_digest = scalar_program_receipt_digest(p.fingerprint, p.reference_receipt);
  p.metal_receipt_digest = scalar_program_receipt_digest(p.fingerprint, p.metal_receipt);
  p.request = std::move(request);
  return p;
}

Result<void> PreparedScalarProgram::validate_for_publication(const ResidentScalarProgramResult& result,
                                                             std::uint8_t backend) const {
  if (backend > 1) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "selected backend has no validated native scalar-program completion status");
  }
  const ResidentExecutionReceipt& want = backend == 0 ? reference_receipt : metal_receipt;
  if (fingerprint != result.request_fingerprint || !(result.receipt == want)) {
    return fail(ErrorCode::CorruptStorage,
                "resident scalar program completion does not belong to the immutable request and selected backend");
  }
  return {};
}

Result<void> ResidentScalarProgramResult::validate_for_publication(const ResidentScalarProgramRequest& request,
                                                                   std::uint8_t backend) const {
  const auto prepared = QV_TRY(PreparedScalarProgram::prepare(request));
  return prepared.validate_for_publication(*this, backend);
}

}  // namespace qv::execution
