#include "execution/backend/resident_boolean_encoding.h"

#include <algorithm>
#include <limits>

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Kind = ResidentScalarPredicateKind;

constexpr std::uint64_t kWordLimit = std::uint64_t{1} << 32;

// The device numbers predicate kinds in another order: cell NULL tests come
// before the expression and count comparisons, and the map-property NULL
// test last.
std::uint32_t device_predicate_kind(std::uint8_t kind) {
  switch (static_cast<Kind>(kind)) {
    case Kind::Truth: return 0;
    case Kind::Compare: return 1;
    case Kind::SizeCompare: return 2;
    case Kind::MapPropertyCompare: return 3;
    case Kind::MapPropertyIsNull: return 7;
    case Kind::CellIsNull: return 4;
    case Kind::ExpressionCompare: return 5;
    case Kind::FilteredListCount: return 6;
  }
  return kind;  // validation refuses any other kind first
}

}  // namespace

Result<std::vector<std::uint32_t>> resident_boolean_encoded_code(const ResidentBooleanProgramRequest& r) {
  const std::uint64_t k = QV_TRY(r.code_words());  // validates
  std::vector<std::uint32_t> words;
  words.reserve(k);
  for (const auto& in : r.instructions) {
    words.push_back(in.opcode);
    words.push_back(in.left);
    words.push_back(in.right);
  }
  for (const auto& c : r.scalar_cells) {
    words.push_back(c.tag);
    words.push_back(static_cast<std::uint32_t>(c.payload));
    words.push_back(static_cast<std::uint32_t>(c.payload >> 32));
    words.push_back(c.auxiliary);
  }
  for (const auto& e : r.map_entries) {
    words.push_back(e.key);
    words.push_back(e.value);
  }
  for (const auto& e : r.list_entries) words.push_back(e.cell);
  for (const auto& p : r.predicates) {
    words.push_back(device_predicate_kind(p.kind));
    words.push_back(p.left);
    words.push_back(p.right);
    words.push_back(std::uint32_t{p.operation} | (p.key ? std::uint32_t{*p.key} << 8 : 0));
  }
  std::uint64_t first = 0;
  for (const auto& reduction : r.reductions) {
    if (first >= kWordLimit) {
      return fail(ErrorCode::GpuAdmissionFailure, "resident boolean reduction register pool exceeds u32 addressing");
    }
    if (reduction.registers.size() >= kWordLimit) {
      return fail(ErrorCode::GpuAdmissionFailure, "resident boolean reduction width exceeds u32 addressing");
    }
    words.push_back(reduction.kind);
    words.push_back(static_cast<std::uint32_t>(first));
    words.push_back(static_cast<std::uint32_t>(reduction.registers.size()));
    first += reduction.registers.size();
  }
  for (const auto& reduction : r.reductions)
    words.insert(words.end(), reduction.registers.begin(), reduction.registers.end());
  // Fewer than 65,536 expressions of at most 64 instructions each: the
  // instruction area's offsets and counts fit a word.
  first = 0;
  for (const auto& e : r.expressions) {
    words.push_back(static_cast<std::uint32_t>(first));
    words.push_back(static_cast<std::uint32_t>(e.instructions.size()));
    words.push_back(e.output);
    first += e.instructions.size();
  }
  for (const auto& e : r.expressions) {
    for (const auto& in : e.instructions) {
      words.push_back(in.opcode);
      words.push_back(in.left);
      words.push_back(in.right);
    }
  }
  if (words.size() != k) {
    return fail(ErrorCode::Internal, "resident boolean program encoded code length disagrees with its layout");
  }
  return words;
}

Result<std::vector<std::uint32_t>> resident_boolean_encoded_input_tags(const ResidentBooleanProgramRequest& r) {
  const std::uint64_t stride = QV_TRY(r.input_stride());  // validates
  std::uint64_t width = 0;
  for (const auto& l : r.list_inputs) width = std::max<std::uint64_t>(width, l.values.size());
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(r.row_count, stride, &total) || total >= (std::uint64_t{1} << 62) ||
      total > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t)) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean input matrix overflow");
  }
  std::vector<std::uint32_t> words(total, 0);
  // Validation proved every value a Boolean or NULL and every list at most
  // the width long, so each tag is its value's code and each length fits.
  for (std::uint64_t row = 0; row < r.row_count; ++row) {
    std::uint32_t* out = words.data() + row * stride;
    for (std::uint64_t i = 0; i < r.input_count; ++i) {
      out[i] = static_cast<std::uint32_t>(r.inputs[row * r.input_count + i]);
    }
    for (std::uint64_t l = 0; l < r.list_input_count; ++l) {
      const auto& list = r.list_inputs[row * r.list_input_count + l].values;
      std::uint32_t* block = out + r.input_count + l * (width + 1);
      block[0] = static_cast<std::uint32_t>(list.size());
      for (std::size_t e = 0; e < list.size(); ++e) block[1 + e] = static_cast<std::uint32_t>(list[e]);
    }
  }
  return words;
}

Result<std::vector<std::uint32_t>> resident_boolean_aggregate_encoded_code(
    const ResidentBooleanAggregateProgramRequest& r) {
  QV_CHECK(r.validate());
  std::vector<std::uint32_t> words;
  words.reserve(2 * r.reductions.size() + 3 * r.instructions.size() + r.outputs.size());
  for (const auto& reduction : r.reductions) {
    words.push_back(reduction.kind);
    words.push_back(reduction.source);
  }
  for (const auto& in : r.instructions) {
    words.push_back(in.opcode);
    words.push_back(in.left);
    words.push_back(in.right);
  }
  words.insert(words.end(), r.outputs.begin(), r.outputs.end());
  if (words.size() != 2 * r.reductions.size() + 3 * r.instructions.size() + r.outputs.size()) {
    return fail(ErrorCode::Internal, "resident Boolean aggregate encoded code length disagrees with its layout");
  }
  return words;
}

}  // namespace qv::execution
