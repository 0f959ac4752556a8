#pragma once
// Scalar value program requests laid out as the compiler lays them out:
// null, false and true first, interned texts, one string slot (32 bytes, a
// toString's the longest float text) and one result cell per instruction.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/backend/resident_scalar.h"
#include "execution/backend/resident_scalar_text.h"

namespace qv::test_support {

struct ScalarProgramBuilder {
  using Operand = execution::ResidentScalarProgramOperand;
  using Op = execution::ResidentScalarOpcode;

  execution::ResidentScalarProgramRequest r;
  std::vector<std::string> texts;

  ScalarProgramBuilder() {
    r.null_cell = cell(execution::kScalarTagNull, 0);
    r.false_cell = cell(execution::kScalarTagBoolean, 0);
    r.true_cell = cell(execution::kScalarTagBoolean, 1);
  }
  std::uint16_t cell(std::uint32_t tag, std::uint64_t payload, std::uint32_t aux = 0) {
    r.cells.push_back({tag, payload, aux});
    return static_cast<std::uint16_t>(r.cells.size() - 1);
  }
  std::uint16_t integer(std::int64_t v) { return cell(execution::kScalarTagInteger, static_cast<std::uint64_t>(v)); }
  std::uint16_t real(double v) { return cell(execution::kScalarTagFloat, std::bit_cast<std::uint64_t>(v)); }
  std::uint64_t intern(const std::string& text) {
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (texts[k] == text) return k + 1;
    }
    texts.push_back(text);
    return texts.size();
  }
  std::uint16_t string(const std::string& text) {
    return cell(execution::kScalarTagString, intern(text), static_cast<std::uint32_t>(text.size()));
  }
  std::uint16_t list(std::vector<std::uint16_t> children) {
    const std::uint64_t first = r.list_entries.size();
    for (auto c : children) r.list_entries.push_back({c});
    return cell(execution::kScalarTagList, first, static_cast<std::uint32_t>(children.size()));
  }
  std::uint16_t map(std::vector<std::pair<std::string, std::uint16_t>> entries) {
    const std::uint64_t first = r.map_entries.size();
    for (auto& [k, v] : entries) r.map_entries.push_back({static_cast<std::uint16_t>(intern(k)), v});
    return cell(execution::kScalarTagMap, first, static_cast<std::uint32_t>(entries.size()));
  }
  std::uint64_t arena(std::uint64_t n) {
    const std::uint64_t offset = r.list_entries.size();
    r.list_entries.resize(offset + n, {r.null_cell});
    return offset;
  }
  Operand op(Op code, Operand left, std::optional<Operand> right = std::nullopt,
             std::optional<Operand> third = std::nullopt, std::optional<Operand> fourth = std::nullopt) {
    r.instructions.push_back(
        {static_cast<std::uint32_t>(code), left, right.value_or(Operand::cell(r.null_cell)), third, fourth});
    return Operand::register_(static_cast<std::uint16_t>(r.instructions.size() - 1));
  }
  static Operand c(std::uint16_t i) { return Operand::cell(i); }
  execution::ResidentScalarProgramRequest finish(std::vector<Operand> outputs) {
    execution::ResidentScalarProgramRequest out = r;
    out.string_offsets = {0};
    for (const auto& t : texts) {
      out.string_bytes.insert(out.string_bytes.end(), t.begin(), t.end());
      out.string_offsets.push_back(static_cast<std::uint32_t>(out.string_bytes.size()));
    }
    for (std::size_t i = 0; i < out.instructions.size(); ++i) {
      const bool text = out.instructions[i].op() == Op::ToString;
      out.string_bytes.resize(out.string_bytes.size() + (text ? execution::kResidentFloatTextBytes : 32), 0);
      out.string_offsets.push_back(static_cast<std::uint32_t>(out.string_bytes.size()));
    }
    out.cells.resize(out.cells.size() + out.instructions.size());
    out.outputs = std::move(outputs);
    return out;
  }
};

}  // namespace qv::test_support
