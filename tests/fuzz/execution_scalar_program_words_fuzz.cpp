// The materialized words a device returns for a scalar value program: a
// fixed program's correct answer (bound to the Metal backend's receipt)
// with words overwritten as the input says, six bytes an edit (a 16-bit
// position, a 32-bit word). Every answer decodes or fails cleanly; one that
// decodes names only cells of its image.

#include "execution/backend/resident_scalar.h"
#include "fuzz_check.h"

using namespace qv::execution;
using Operand = ResidentScalarProgramOperand;
using Op = ResidentScalarOpcode;

namespace {

// [1, 2] + [3], toString(7) and {a: 1}['a'], laid out as the compiler lays
// them out: null, false and true first, the texts, one 32-byte slot and one
// result cell per instruction.
const PreparedScalarProgram& program() {
  static const PreparedScalarProgram* prepared = [] {
    ResidentScalarProgramRequest r;
    r.cells = {{kScalarTagNull, 0, 0},    {kScalarTagBoolean, 0, 0}, {kScalarTagBoolean, 1, 0},
               {kScalarTagInteger, 1, 0}, {kScalarTagInteger, 2, 0}, {kScalarTagInteger, 3, 0},
               {kScalarTagList, 0, 2},    {kScalarTagList, 2, 1},    {kScalarTagInteger, 3, 0},
               {kScalarTagInteger, 3, 0}, {kScalarTagInteger, 7, 0}, {kScalarTagString, 1, 1},
               {kScalarTagMap, 0, 1}};
    r.list_entries = {{3}, {4}, {5}, {0}, {0}, {0}};
    r.cells[8].payload = 3;  // the sum's arena offset
    r.map_entries = {{1, 3}};
    r.null_cell = 0;
    r.false_cell = 1;
    r.true_cell = 2;
    r.instructions = {{static_cast<std::uint32_t>(Op::CypherAdd), Operand::cell(6), Operand::cell(7), Operand::cell(8),
                       Operand::cell(9)},
                      {static_cast<std::uint32_t>(Op::ToString), Operand::cell(10), Operand::cell(0), {}, {}},
                      {static_cast<std::uint32_t>(Op::DynamicIndex), Operand::cell(12), Operand::cell(11), {}, {}}};
    r.cells.resize(r.cells.size() + r.instructions.size());
    r.string_offsets = {0, 1};
    r.string_bytes = {'a'};
    for (std::size_t i = 0; i < r.instructions.size(); ++i) {
      r.string_bytes.resize(r.string_bytes.size() + 32, 0);
      r.string_offsets.push_back(static_cast<std::uint32_t>(r.string_bytes.size()));
    }
    r.outputs = {Operand::register_(0), Operand::register_(1), Operand::register_(2)};
    auto p = PreparedScalarProgram::prepare(std::move(r));
    QV_FUZZ_CHECK(p.has_value());
    return new PreparedScalarProgram(std::move(*p));
  }();
  return *prepared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PreparedScalarProgram& p = program();
  auto cpu = p.reference_materialized_words();
  QV_FUZZ_CHECK(cpu.has_value());
  std::vector<std::uint32_t> words = std::move(*cpu);
  // The Metal backend's receipt in place of the CPU's.
  for (std::size_t k = 0; k < 8; ++k) {
    std::uint32_t w = 0;
    for (std::size_t b = 0; b < 4; ++b) w |= std::uint32_t{p.metal_receipt_digest[4 * k + b]} << (8 * b);
    words[words.size() - 8 + k] = w;
  }
  qv::fuzz::Input input(data, size);
  // The first byte may cut the answer short.
  const std::uint8_t cut = input.byte();
  if (cut >= 0xF0 && !words.empty()) words.resize(words.size() - (cut - 0xEF) % words.size());
  const auto rest = input.rest();
  for (std::size_t at = 0; at + 6 <= rest.size(); at += 6) {
    const std::size_t position = (std::size_t{rest[at]} | std::size_t{rest[at + 1]} << 8);
    const std::uint32_t value = std::uint32_t{rest[at + 2]} | std::uint32_t{rest[at + 3]} << 8 |
                                std::uint32_t{rest[at + 4]} << 16 | std::uint32_t{rest[at + 5]} << 24;
    if (!words.empty()) words[position % words.size()] = value;
  }
  auto decoded = p.decode_materialized_words_for(words, ResidentDeviceCompletion::Metal);
  // The answer as the device gives it decodes.
  if (cut < 0xF0 && rest.size() < 6) QV_FUZZ_CHECK(decoded.has_value());
  if (!decoded) return 0;
  QV_FUZZ_CHECK(p.validate_for_publication(*decoded, 1).has_value());
  for (const std::uint16_t o : decoded->outputs) QV_FUZZ_CHECK(o < decoded->cells.size());
  return 0;
}
