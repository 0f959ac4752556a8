#pragma once
// Typed row programs: straight-line register programs over typed columns
// that compute, order, page and project the rows of a wrapped node pipeline
// or of literal input columns. Here are the records, their checks, the
// register capacities, the scratch budget, the manifest with its stable
// fingerprint, and the check a backend's answer passes before it is used.
//
// Field order of the fingerprinted parts is part of the contract: the
// fingerprint absorbs them in the order documented in
// docs/formats/row-program-manifest.md.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/mutex.h"

namespace qv::execution {

// The declared type of a register and the kind of a column; no value 0.
enum class ResidentRowValueType : std::uint8_t {
  Boolean = 1,
  Integer = 2,
  Float = 3,
  String = 4,
  Date = 5,
  LocalTime = 6,
  ZonedTime = 7,
  LocalDateTime = 8,
  ZonedDateTime = 9,
  List = 10,
};
using ResidentRowRegisterType = ResidentRowValueType;

// Per-row bytes of a register of the type, as the scratch budget counts them.
std::uint64_t resident_row_type_width(ResidentRowValueType type) noexcept;
bool resident_row_type_valid(std::uint8_t code) noexcept;

// One typed column of n rows. Which arrays are used follows `type`; the
// others stay empty:
// - Boolean: `bytes` (0/1 a row)
// - Integer, Date, LocalTime: `ints`
// - Float: `floats`
// - String: `offsets` (n + 1) into `bytes`
// - List: `offsets` (n + 1) into `ints` (the items) and `item_validity`
// - ZonedTime: `ints` (nanoseconds of the day), `offset_seconds`
// - LocalDateTime: `ints` (seconds), `nanos`
// - ZonedDateTime: `ints` (seconds), `nanos`, `offsets` (n + 1) into
//   `bytes` (the zone names)
// Null rows carry a payload too: zero data, empty ranges.
struct ResidentRowColumn {
  ResidentRowValueType type = ResidentRowValueType::Integer;
  std::vector<std::uint8_t> validity;
  std::vector<std::int64_t> ints;
  std::vector<double> floats;
  std::vector<std::uint32_t> nanos;
  std::vector<std::int32_t> offset_seconds;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> item_validity;

  static ResidentRowColumn empty(ResidentRowValueType type);

  // The row count: the per-row payload's length (validity for String and List).
  std::uint64_t len() const noexcept;
  // Canonical shape of a column of `rows` rows and kind `type` (CorruptStorage).
  static types::Result<void> validate(const ResidentRowColumn& column, ResidentRowValueType type, std::uint64_t rows);
  // Row i's byte range (String values, ZonedDateTime zone names) or item range (List).
  std::uint64_t range_length(std::size_t row) const noexcept { return offsets[row + 1] - offsets[row]; }

  friend bool operator==(const ResidentRowColumn& a, const ResidentRowColumn& b);
};

bool canonical_utf8_ranges(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint8_t>& bytes,
                           const std::vector<std::uint8_t>& validity, std::uint64_t rows);
bool canonical_list_ranges(const std::vector<std::uint32_t>& offsets, const std::vector<std::int64_t>& items,
                           const std::vector<std::uint8_t>& item_validity, const std::vector<std::uint8_t>& validity,
                           std::uint64_t rows);

struct ResidentRowOperation {
  enum class Code : std::uint8_t {
    Input,
    LoadBoolean,
    LoadInteger,
    LoadFloat,
    LoadString,
    LoadDate,
    LoadLocalTime,
    LoadZonedTime,
    LoadLocalDateTime,
    LoadZonedDateTime,
    LoadList,
    ConstBoolean,
    ConstInteger,
    ConstFloat,
    ConstString,
    BooleanNot,
    BooleanAnd,
    NumericAdd,
    NumericSubtract,
    NumericMultiply,
    IntegerModulo,
    NumericNegate,
    StringConcat,
    StringCoalesce,
    BooleanToString,
    ListBuild,
    ListIndex,
    ListConcat,
    TemporalAddDuration,
    TemporalAccessor,
    DurationAccessor,
    FloatToString,
  };
  Code code = Code::ConstInteger;
  ResidentRowColumn column;       // Input
  types::PropertyId property;     // property loads, DurationAccessor
  ResidentEntityBinding binding;  // property loads, DurationAccessor
  std::uint32_t capacity = 0;     // String/ZonedDateTime/List loads; TemporalAccessor's string width
  bool boolean = false;           // ConstBoolean
  std::int64_t integer = 0;       // ConstInteger
  std::uint64_t float_bits = 0;   // ConstFloat
  std::string text;               // ConstString
  std::uint16_t left = 0;         // the operand of unary operations
  std::uint16_t right = 0;
  std::vector<std::uint16_t> elements;             // ListBuild
  std::int64_t months = 0, days = 0, seconds = 0;  // TemporalAddDuration
  std::uint32_t duration_nanos = 0;
  std::uint8_t accessor = 0;             // TemporalAccessor, DurationAccessor
  std::vector<std::uint8_t> zone_rules;  // TemporalAccessor on a zoned datetime

  bool is_property_load() const noexcept { return code >= Code::LoadBoolean && code <= Code::LoadList; }
  bool reads_graph() const noexcept { return is_property_load() || code == Code::DurationAccessor; }
  // The registers it reads, in operand order.
  std::vector<std::uint16_t> operands() const;

  friend bool operator==(const ResidentRowOperation&, const ResidentRowOperation&) = default;
};

struct ResidentRowInstruction {
  ResidentRowOperation operation;
  ResidentRowValueType output_type = ResidentRowValueType::Integer;
  friend bool operator==(const ResidentRowInstruction&, const ResidentRowInstruction&) = default;
};

inline constexpr std::size_t kResidentRowMaxInstructions = 256;

// Each register's widest string, zone name or list, by register; absent for
// registers of another kind. Computing it reads the literal columns, so a
// run computes it once and asks it per register.
struct ResidentRowRegisterCapacities {
  std::vector<std::optional<std::uint64_t>> string, timezone, list;

  std::optional<std::uint64_t> string_at(std::uint64_t reg) const noexcept { return at(string, reg); }
  std::optional<std::uint64_t> timezone_at(std::uint64_t reg) const noexcept { return at(timezone, reg); }
  std::optional<std::uint64_t> list_at(std::uint64_t reg) const noexcept { return at(list, reg); }

 private:
  // Only the low 16 bits of the index count.
  static std::optional<std::uint64_t> at(const std::vector<std::optional<std::uint64_t>>& caps,
                                         std::uint64_t reg) noexcept {
    const std::uint16_t r = static_cast<std::uint16_t>(reg);
    return r < caps.size() ? caps[r] : std::nullopt;
  }
};

struct ResidentRowProgram {
  std::vector<ResidentRowInstruction> instructions;  // instruction i defines register i

  // With `capacities`, a valid program's register capacities are written
  // there: validation computes them, and they read every literal column.
  types::Result<void> validate(ResidentRowRegisterCapacities* capacities = nullptr) const;
  bool has_literal_input() const noexcept;
  // Absent beyond the program and for registers of another kind; only the
  // low 16 bits of the index count.
  types::Result<std::optional<std::uint64_t>> list_register_capacity(std::uint64_t reg) const;
  types::Result<std::optional<std::uint64_t>> string_register_capacity(std::uint64_t reg) const;
  types::Result<std::optional<std::uint64_t>> timezone_register_capacity(std::uint64_t reg) const;
  types::Result<ResidentRowRegisterCapacities> register_capacities() const;

  friend bool operator==(const ResidentRowProgram&, const ResidentRowProgram&) = default;
};

struct ResidentRowSortKey {
  std::uint16_t reg = 0;
  bool descending = false;
  bool nulls_first = false;
  friend bool operator==(const ResidentRowSortKey&, const ResidentRowSortKey&) = default;
};

using ResidentManifestFingerprint = std::array<std::uint64_t, 4>;

// The system's own four-lane 256-bit hash of immutable program parts; its
// constants are fixed in docs/formats/row-program-manifest.md.
class StableManifestHash {
 public:
  StableManifestHash();
  // Goes on from lanes an earlier state reached.
  explicit StableManifestHash(const ResidentManifestFingerprint& lanes) : lanes_(lanes) {}
  void byte(std::uint8_t b) noexcept;
  void u16(std::uint16_t v) noexcept;
  void u64(std::uint64_t v) noexcept;
  void binding(const ResidentEntityBinding& b) noexcept;
  ResidentManifestFingerprint lanes() const noexcept { return lanes_; }
  // The four lanes in order, each as 8 little-endian bytes.
  std::array<std::uint8_t, 32> bytes() const noexcept;

 private:
  ResidentManifestFingerprint lanes_;
};

class ResidentRowFingerprintMemo;

struct ResidentRowProgramManifest {
  std::vector<ResidentExecutionObligation> instruction_obligations;
  std::optional<ResidentExecutionObligation> sort_obligation;
  ResidentManifestFingerprint fingerprint{};

  static types::Result<ResidentRowProgramManifest> build(
      const ResidentRowProgram& program, const std::vector<ResidentRowSortKey>& sort_keys, std::uint64_t offset,
      std::uint64_t limit, std::uint64_t max_output_rows, const std::vector<std::uint16_t>& projections,
      std::uint64_t first_obligation_id, ResidentRowFingerprintMemo* keep = nullptr);
  types::Result<void> validate_shape(std::uint64_t instruction_count) const;
  // The instruction obligations, then the sort obligation.
  std::vector<ResidentExecutionObligation> obligations() const;

  friend bool operator==(const ResidentRowProgramManifest&, const ResidentRowProgramManifest&) = default;
};

// What earlier fingerprints of a request saw of its literal columns (most
// of its bytes): each column's copy and the lanes before and after it. A
// later fingerprint takes a column's lanes after from here only when its
// lanes before and the column itself are the same (every array compared in
// full, floats by their bits), so it is the same computation, made at
// memory speed rather than at the hash's serial speed. A request's copies
// share it; it costs a copy of the literal columns.
class ResidentRowFingerprintMemo {
 public:
  std::optional<ResidentManifestFingerprint> after(std::size_t column, const ResidentManifestFingerprint& before,
                                                   const ResidentRowColumn& bytes) const;
  void keep(std::size_t column, const ResidentManifestFingerprint& before, const ResidentRowColumn& bytes,
            const ResidentManifestFingerprint& after);

  struct Seen {
    ResidentManifestFingerprint before{}, after{};
    ResidentRowColumn column;
  };
  // What it holds of a column now, if anything: a validation compares its
  // copy in the same pass as its checks.
  std::shared_ptr<const Seen> kept(std::size_t column) const;

 private:
  mutable types::Mutex mutex_;
  std::vector<std::shared_ptr<const Seen>> seen_ QV_GUARDED_BY(mutex_);  // by literal column, in instruction order
};

// A request's memo; no part of what the request is.
struct ResidentRowFingerprintMemoCell {
  std::shared_ptr<ResidentRowFingerprintMemo> memo = std::make_shared<ResidentRowFingerprintMemo>();
  friend bool operator==(const ResidentRowFingerprintMemoCell&, const ResidentRowFingerprintMemoCell&) { return true; }
};

types::Result<ResidentManifestFingerprint> resident_row_manifest_fingerprint(
    const ResidentRowProgram& program, const std::vector<ResidentRowSortKey>& sort_keys, std::uint64_t offset,
    std::uint64_t limit, std::uint64_t max_output_rows, const std::vector<std::uint16_t>& projections,
    const std::vector<ResidentExecutionObligation>& instruction_obligations,
    const std::optional<ResidentExecutionObligation>& sort_obligation, const ResidentRowFingerprintMemo* seen = nullptr,
    ResidentRowFingerprintMemo* keep = nullptr);

inline constexpr std::size_t kResidentRowMaxSortKeys = 64;
inline constexpr std::size_t kResidentRowMaxProjections = 256;

struct ResidentRowProgramRequest {
  ResidentNodePipelineRequest pipeline;  // leaves ordering, paging and projection to the program
  types::ProjectId project;
  ResidentExecutionId execution;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentRowProgram program;
  ResidentRowProgramManifest manifest;
  std::vector<ResidentRowSortKey> sort_keys;  // most significant first
  std::vector<std::uint16_t> projections;     // output column order
  std::uint64_t offset = 0;
  std::uint64_t limit = kResidentNoLimit;
  std::uint64_t max_output_rows = 0;
  // The literal columns its earlier validations fingerprinted.
  ResidentRowFingerprintMemoCell fingerprint_memo;

  // With `capacities`, as ResidentRowProgram::validate.
  types::Result<void> validate(ResidentRowRegisterCapacities* capacities = nullptr) const;
  // Whether literal inputs exist, and their common row count.
  types::Result<std::pair<bool, std::uint64_t>> scalar_input_rows() const;
  types::Result<std::uint64_t> scratch_bytes(std::uint64_t input_rows) const;
  // The same for a request its caller has just validated: the fingerprint
  // over literal inputs is not recomputed.
  types::Result<std::uint64_t> scratch_bytes_of_validated(std::uint64_t input_rows) const;
  // The same with the register capacities its validation gave.
  types::Result<std::uint64_t> scratch_bytes_of_validated(std::uint64_t input_rows,
                                                          const ResidentRowRegisterCapacities& capacities) const;
  // Output rows after paging `input_rows` rows.
  std::uint64_t take(std::uint64_t input_rows) const noexcept;

  friend bool operator==(const ResidentRowProgramRequest&, const ResidentRowProgramRequest&) = default;
};

// Whether the binding names an entity column the wrapped pipeline produces (QueryType).
types::Result<void> validate_row_binding(const ResidentNodePipelineRequest& pipeline,
                                         const ResidentEntityBinding& binding);
// The dense rows of a binding in a pipeline result (CorruptStorage).
types::Result<const std::vector<std::uint32_t>*> row_binding_rows(const ResidentNodePipelineResult& base,
                                                                  const ResidentEntityBinding& binding);
// The base rows of a result of `rows` rows fit the request (CorruptStorage).
types::Result<void> validate_base_rows(const ResidentRowProgramRequest& request, const ResidentNodePipelineResult& base,
                                       std::uint64_t rows);

struct ResidentRowProjectedColumn {
  std::uint16_t reg = 0;
  ResidentRowColumn column;
  friend bool operator==(const ResidentRowProjectedColumn&, const ResidentRowProjectedColumn&) = default;
};

// What a backend returns.
struct ResidentRowProgramResultParts {
  std::vector<std::uint64_t> source_positions;  // one input position per output row
  ResidentNodePipelineResult base;              // narrowed to the output rows
  std::vector<ResidentRowProjectedColumn> projections;
  std::vector<ResidentExecutionReceipt> receipts;
  types::ProjectId project;
  ResidentExecutionId execution;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentManifestFingerprint manifest_fingerprint{};
  std::uint64_t input_rows = 0;
  std::uint64_t scratch_bytes = 0;
  friend bool operator==(const ResidentRowProgramResultParts&, const ResidentRowProgramResultParts&) = default;
};

// The checked form: receipts in the manifest's obligation order.
struct ResidentRowProgramResult {
  ResidentRowProgramResultParts parts;

  static types::Result<ResidentRowProgramResult> validate(ResidentRowProgramResultParts parts,
                                                          const ResidentRowProgramRequest& request,
                                                          BackendKind backend);
};

std::string debug_string(ResidentRowValueType v);

}  // namespace qv::execution
