#pragma once
// Scalar value programs: a canonical image of cells, pools and a UTF-8 table
// plus a short single-assignment instruction stream that computes one result
// row from constants. Every backend receives the same two word streams and
// returns the same materialized words; the host validates the request before
// anything runs and proves that the answer belongs to it before anything is
// published. docs/resident.md describes the family.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/error.h"

namespace qv::execution {

inline constexpr std::uint32_t kScalarTagNull = 0;
inline constexpr std::uint32_t kScalarTagBoolean = 1;
inline constexpr std::uint32_t kScalarTagInteger = 2;
inline constexpr std::uint32_t kScalarTagFloat = 3;
inline constexpr std::uint32_t kScalarTagString = 4;
inline constexpr std::uint32_t kScalarTagList = 5;
inline constexpr std::uint32_t kScalarTagMap = 6;

// Register values that are not cell indices. The first four are Cypher
// errors that travel through later instructions unchanged.
inline constexpr std::uint32_t kScalarProgramInvalid = 0xffffffffu;
inline constexpr std::uint32_t kScalarProgramMapKeyType = 0xfffffffeu;
inline constexpr std::uint32_t kScalarProgramIndexSourceType = 0xfffffffdu;
inline constexpr std::uint32_t kScalarProgramListIndexType = 0xfffffffcu;
inline constexpr std::uint32_t kScalarProgramCorrupt = 0xfffffffbu;

// The device kernel's fixed register file and structural stacks.
inline constexpr std::size_t kScalarProgramMaxRegisters = 64;
inline constexpr std::uint64_t kScalarProgramMaxListArena = 128;
inline constexpr std::size_t kScalarProgramStructuralMaxPairs = 128;
inline constexpr std::size_t kScalarProgramMaxDepth = 128;

inline bool scalar_program_semantic_status(std::uint32_t word) noexcept { return word >= kScalarProgramListIndexType; }

struct ResidentScalarCell {
  std::uint32_t tag = kScalarTagNull;
  std::uint64_t payload = 0;
  std::uint32_t auxiliary = 0;
  friend bool operator==(const ResidentScalarCell&, const ResidentScalarCell&) = default;
};

struct ResidentScalarMapEntry {
  std::uint16_t key = 0;    // string identity of the key text
  std::uint16_t value = 0;  // cell index
  friend bool operator==(const ResidentScalarMapEntry&, const ResidentScalarMapEntry&) = default;
};

struct ResidentScalarListEntry {
  std::uint16_t cell = 0;
  friend bool operator==(const ResidentScalarListEntry&, const ResidentScalarListEntry&) = default;
};

struct ResidentScalarProgramOperand {
  enum class Kind : std::uint8_t { Cell = 0, Register = 1 };
  Kind kind = Kind::Cell;
  std::uint16_t index = 0;

  static ResidentScalarProgramOperand cell(std::uint16_t i) { return {Kind::Cell, i}; }
  static ResidentScalarProgramOperand register_(std::uint16_t i) { return {Kind::Register, i}; }
  friend bool operator==(const ResidentScalarProgramOperand&, const ResidentScalarProgramOperand&) = default;
};

enum class ResidentScalarOpcode : std::uint32_t {
  DynamicIndex = 0,
  ToInteger = 1,
  ListMembership = 2,
  ListSliceMembership = 3,
  Subtract = 4,
  BuildList = 5,
  ToFloat = 6,
  ToString = 7,
  Add = 8,
  Multiply = 9,
  Divide = 10,
  Modulo = 11,
  Power = 12,
  NumericPositive = 13,
  NumericNegative = 14,
  CypherAdd = 15,
  ListSlice = 16,
  MapKeys = 17,
  Equal = 18,
  NotEqual = 19,
  Less = 20,
  LessOrEqual = 21,
  Greater = 22,
  GreaterOrEqual = 23,
  // A CASE: each alternative's CaseWhen goes on into its THEN when its
  // condition is true and jumps to the next alternative otherwise; the
  // chosen value's CaseYield jumps to the CaseEnd, whose register takes
  // that value. Nothing after the first match runs, as on the host.
  CaseWhen = 24,   // condition, control: next alternative, control: the CaseEnd
  CaseYield = 25,  // value, control: the CaseEnd
  CaseEnd = 26,    // NULL cell, NULL cell
};

struct ResidentScalarProgramInstruction {
  std::uint32_t opcode = 0;
  ResidentScalarProgramOperand left;
  ResidentScalarProgramOperand right;
  std::optional<ResidentScalarProgramOperand> third;
  std::optional<ResidentScalarProgramOperand> fourth;

  ResidentScalarOpcode op() const noexcept { return static_cast<ResidentScalarOpcode>(opcode); }
  friend bool operator==(const ResidentScalarProgramInstruction&, const ResidentScalarProgramInstruction&) = default;
};

// What a value can statically be: a list of at most `list_length` elements
// whose elements have `element`'s shape, and/or something else.
struct ResidentScalarProgramValueShape {
  std::optional<std::uint64_t> list_length;
  std::unique_ptr<ResidentScalarProgramValueShape> element;
  bool may_be_scalar = true;

  ResidentScalarProgramValueShape() = default;
  ResidentScalarProgramValueShape(const ResidentScalarProgramValueShape& other) { *this = other; }
  ResidentScalarProgramValueShape(ResidentScalarProgramValueShape&&) noexcept = default;
  ResidentScalarProgramValueShape& operator=(const ResidentScalarProgramValueShape& other);
  ResidentScalarProgramValueShape& operator=(ResidentScalarProgramValueShape&&) noexcept = default;

  ResidentScalarProgramValueShape clone() const { return *this; }
  static ResidentScalarProgramValueShape scalar() { return {}; }
  static ResidentScalarProgramValueShape list(std::uint64_t length,
                                              std::optional<ResidentScalarProgramValueShape> element);
  // None past 128 levels.
  static std::optional<ResidentScalarProgramValueShape> merge(const ResidentScalarProgramValueShape& a,
                                                              const ResidentScalarProgramValueShape& b,
                                                              std::size_t depth);
  // The shape of a list-producing `+`; none when it cannot produce a list or
  // a length overflows.
  static std::optional<ResidentScalarProgramValueShape> cypher_add(const ResidentScalarProgramValueShape& left,
                                                                   const ResidentScalarProgramValueShape& right);
  std::size_t depth() const noexcept;
};

// Folds from the left; none for an empty sequence, an error (the outer
// optional empty) when a merge fails.
struct MergedShape {
  bool failed = false;
  std::optional<ResidentScalarProgramValueShape> shape;
};
MergedShape resident_scalar_program_merge_shapes(std::span<const ResidentScalarProgramValueShape> shapes);

// The instruction's window of `list_entries`.
struct ResidentScalarListArena {
  std::size_t instruction = 0;
  std::uint64_t offset = 0;
  std::uint64_t capacity = 0;
  friend bool operator==(const ResidentScalarListArena&, const ResidentScalarListArena&) = default;
};

struct ResidentScalarProgramResult;

struct ResidentScalarProgramRequest {
  std::vector<ResidentScalarCell> cells;
  std::vector<ResidentScalarMapEntry> map_entries;
  std::vector<ResidentScalarListEntry> list_entries;
  std::vector<std::uint32_t> string_offsets;
  std::vector<std::uint8_t> string_bytes;
  std::vector<ResidentScalarProgramInstruction> instructions;
  std::vector<ResidentScalarProgramOperand> outputs;
  std::optional<std::uint16_t> false_cell;
  std::optional<std::uint16_t> true_cell;
  std::uint16_t null_cell = 0;

  types::Result<void> validate() const;
  // The cells, pools and string table alone: what a backend's answer may
  // change (its instruction stream is the request's own).
  types::Result<void> validate_tables() const;
  types::Result<std::vector<std::uint32_t>> encoded_program() const;
  types::Result<std::vector<std::uint32_t>> encoded_tables() const;
  types::Result<std::array<std::uint8_t, 32>> fingerprint() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  types::Result<ResidentExecutionReceipt> completion_receipt(ResidentDeviceCompletion completion) const;
  types::Result<std::array<std::uint8_t, 32>> encoded_completion_receipt(ResidentDeviceCompletion completion) const;

  // The CPU reference: output words, the tables after evaluation, receipt.
  types::Result<std::vector<std::uint32_t>> reference_materialized_words() const;
  types::Result<ResidentScalarProgramResult> decode_materialized_words_for(std::span<const std::uint32_t> words,
                                                                           ResidentDeviceCompletion expected) const;

  static types::Result<std::uint64_t> static_integer_control(std::span<const ResidentScalarCell> cells,
                                                             const ResidentScalarProgramOperand& operand,
                                                             std::size_t input_cells, std::string_view name);
  types::Result<std::optional<ResidentScalarListArena>> list_output_arena_for_instruction(
      std::size_t instruction, std::size_t input_cells) const;
  types::Result<std::vector<ResidentScalarListArena>> list_output_arenas(std::size_t input_cells) const;

  friend bool operator==(const ResidentScalarProgramRequest&, const ResidentScalarProgramRequest&) = default;
};

struct ResidentScalarProgramResult {
  std::vector<ResidentScalarCell> cells;
  std::vector<ResidentScalarMapEntry> map_entries;
  std::vector<ResidentScalarListEntry> list_entries;
  std::vector<std::uint32_t> string_offsets;
  std::vector<std::uint8_t> string_bytes;
  std::vector<std::uint16_t> outputs;
  ResidentExecutionReceipt receipt;
  std::array<std::uint8_t, 32> request_fingerprint{};

  // backend 0 is the CPU reference, 1 Metal.
  types::Result<void> validate_for_publication(const ResidentScalarProgramRequest& request, std::uint8_t backend) const;
};

// A request validated, fingerprinted and sized once, with the receipts each
// backend must return: a compiled plan keeps one, so a run of it pays only
// for the evaluation and for checking the answer.
struct PreparedScalarProgram {
  ResidentScalarProgramRequest request;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t scratch_bytes = 0;
  std::vector<ResidentScalarListArena> list_arenas;
  ResidentExecutionReceipt reference_receipt;
  ResidentExecutionReceipt metal_receipt;
  std::array<std::uint8_t, 32> reference_receipt_digest{};
  std::array<std::uint8_t, 32> metal_receipt_digest{};

  static types::Result<PreparedScalarProgram> prepare(ResidentScalarProgramRequest request);

  // The CPU reference and the decoding of any backend's words, as the
  // request's own members, without validating or hashing the request again.
  types::Result<std::vector<std::uint32_t>> reference_materialized_words() const;
  types::Result<ResidentScalarProgramResult> decode_materialized_words_for(std::span<const std::uint32_t> words,
                                                                           ResidentDeviceCompletion expected) const;
  // backend 0 is the CPU reference, 1 Metal.
  types::Result<void> validate_for_publication(const ResidentScalarProgramResult& result, std::uint8_t backend) const;
};

// Checks a decoded image against the request: only the instructions' own
// result cells, list-output arenas and ToString slots may differ.
types::Result<void> validate_materialized_list_outputs(const ResidentScalarProgramRequest& request,
                                                       const ResidentScalarProgramRequest& image);
types::Result<void> validate_materialized_string_outputs(const ResidentScalarProgramRequest& request,
                                                         const ResidentScalarProgramRequest& image);

// ---- value semantics over one image

struct ResidentScalarView {
  std::span<const ResidentScalarCell> cells;
  std::span<const ResidentScalarMapEntry> map_entries;
  std::span<const ResidentScalarListEntry> list_entries;
  std::span<const std::uint32_t> string_offsets;
  std::span<const std::uint8_t> string_bytes;
  std::uint16_t null_cell = 0;
};

// 0 unknown, 1 false, 2 true, 3 error.
std::uint8_t resident_scalar_program_equal(const ResidentScalarView& view, std::uint32_t left, std::uint32_t right);
// -1, 0, 1; 2 incomparable, 3 unordered (NaN), 4 corrupt.
std::int8_t resident_scalar_program_ordering(const ResidentScalarView& view, std::uint32_t left, std::uint32_t right,
                                             std::size_t depth);
std::optional<std::span<const std::uint8_t>> resident_scalar_program_string_bytes(const ResidentScalarView& view,
                                                                                  std::uint64_t identity,
                                                                                  std::uint32_t length);
// Exact order of an integer and a float that is not NaN.
int resident_scalar_program_compare_i64_f64(std::int64_t i, double x) noexcept;
// Arithmetic opcodes into `destination`; a cell index or a status word.
std::uint32_t resident_scalar_program_numeric_binary(const ResidentScalarView& view,
                                                     std::span<ResidentScalarCell> cells, std::uint32_t left,
                                                     std::uint32_t right, std::uint32_t destination,
                                                     ResidentScalarOpcode opcode);

std::optional<ResidentScalarProgramValueShape> resident_scalar_program_cell_shape_inner(
    std::span<const ResidentScalarCell> cells, std::span<const ResidentScalarMapEntry> map_entries,
    std::span<const ResidentScalarListEntry> list_entries, std::uint32_t cell, std::size_t depth);
std::optional<ResidentScalarProgramValueShape> resident_scalar_program_operand_shape(
    std::span<const ResidentScalarCell> cells, std::span<const ResidentScalarMapEntry> map_entries,
    std::span<const ResidentScalarListEntry> list_entries,
    std::span<const ResidentScalarProgramValueShape> instruction_shapes, const ResidentScalarProgramOperand& operand);
// `earlier` are the instructions before this one: a CaseEnd's shape merges
// those of the values yielded to it, and has none without them.
std::optional<ResidentScalarProgramValueShape> resident_scalar_program_instruction_shape(
    std::span<const ResidentScalarCell> cells, std::span<const ResidentScalarMapEntry> map_entries,
    std::span<const ResidentScalarListEntry> list_entries,
    std::span<const ResidentScalarProgramValueShape> instruction_shapes,
    const ResidentScalarProgramInstruction& instruction,
    std::span<const ResidentScalarProgramInstruction> earlier = {});

// The jump targets of a CaseWhen (next alternative, end) or a CaseYield
// (end, end); none when its control cells are not INTEGER cells.
struct ScalarCaseTargets {
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};
std::optional<ScalarCaseTargets> scalar_case_targets(std::span<const ResidentScalarCell> cells,
                                                     const ResidentScalarProgramInstruction& instruction);

// The fingerprint, receipt and receipt digest of a request its caller has
// validated already (every checked form validates first).
std::array<std::uint8_t, 32> scalar_program_fingerprint_unchecked(const ResidentScalarProgramRequest& request);
ResidentExecutionReceipt scalar_program_receipt_for(const ResidentScalarProgramRequest& request,
                                                    const std::array<std::uint8_t, 32>& fingerprint,
                                                    ResidentDeviceCompletion completion);
std::array<std::uint8_t, 32> scalar_program_receipt_digest(const std::array<std::uint8_t, 32>& fingerprint,
                                                           const ResidentExecutionReceipt& receipt);

// The table words of any image, unchecked: the CPU reference encodes its
// evaluated copy with it.
std::vector<std::uint32_t> scalar_program_table_words(const ResidentScalarProgramRequest& image);

// The Cypher error of a semantic status word; CorruptStorage otherwise.
types::Error scalar_program_status_error(std::uint32_t status);

}  // namespace qv::execution
