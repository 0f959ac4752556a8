#pragma once
// Temporal arithmetic programs: `+`, `-`, `*` and `/` between temporal
// values, durations and numbers for every row of a relation of at most two
// node scans, or for every item of a range or of a list parameter. Sources
// are constant temporal values (one temporal value invocation each), a
// scanned node's duration or temporal property, or the row's item; instructions read
// earlier registers. This header holds the request and result records, the
// obligations, validation, type inference, scratch accounting, the two
// fingerprints and the checks a result passes before publication.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "execution/backend/resident_range.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_temporal_value.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/layer_mask.h"

namespace qv::types {
class ScalarValue;
}  // namespace qv::types

namespace qv::execution {

class ResultValue;

// The value a constant source gives every row: a value, or none where the
// host refuses its argument (a type error on the first row that reads it).
using ResidentTemporalArithmeticConstant = std::optional<types::ScalarValue>;
// Evaluates one constant source (the CPU reference's evaluation); an error
// is the run's error, which a run that evaluates the source itself meets.
using ResidentTemporalArithmeticConstantEvaluator =
    types::Result<ResidentTemporalArithmeticConstant> (*)(const ResidentTemporalValueInvocation&);

struct ResidentTemporalArithmeticGeneration {
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::array<std::uint8_t, 32> catalog_generation{};
  friend bool operator==(const ResidentTemporalArithmeticGeneration& a, const ResidentTemporalArithmeticGeneration& b) {
    return a.project == b.project && a.bookmark.term == b.bookmark.term && a.bookmark.index == b.bookmark.index &&
           a.graph_revision == b.graph_revision && a.layout_version == b.layout_version &&
           a.catalog_generation == b.catalog_generation;
  }
};

struct ResidentTemporalArithmeticScan {
  std::vector<types::LabelId> labels;  // strictly increasing, 1 to 64
  friend bool operator==(const ResidentTemporalArithmeticScan&, const ResidentTemporalArithmeticScan&) = default;
};

namespace temporal_arithmetic_source {
struct Literal {  // computed once, the same for every row
  ResidentTemporalValueInvocation invocation;
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct DurationProperty {  // the property of the node the scan binds; none: null on every row
  std::uint16_t scan = 0;
  std::optional<types::PropertyId> property;
  friend bool operator==(const DurationProperty&, const DurationProperty&) = default;
};
}  // namespace temporal_arithmetic_source

enum class ResidentTemporalArithmeticOperation : std::uint8_t { Add = 1, Subtract = 2, Multiply = 3, Divide = 4 };

namespace temporal_arithmetic_operand {
struct Register {
  std::uint16_t index = 0;
  friend bool operator==(const Register&, const Register&) = default;
};
struct Integer {
  std::int64_t value = 0;
  friend bool operator==(const Integer&, const Integer&) = default;
};
struct FloatBits {
  std::uint64_t bits = 0;
  friend bool operator==(const FloatBits&, const FloatBits&) = default;
};
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
}  // namespace temporal_arithmetic_operand

using ResidentTemporalArithmeticOperand =
    std::variant<temporal_arithmetic_operand::Register, temporal_arithmetic_operand::Integer,
                 temporal_arithmetic_operand::FloatBits, temporal_arithmetic_operand::Null>;

// Date to Duration are the temporal value function codes plus one.
enum class ResidentTemporalArithmeticValueType : std::uint8_t {
  Invalid = 0,
  Date = 1,
  LocalTime = 2,
  Time = 3,
  LocalDateTime = 4,
  DateTime = 5,
  Duration = 6,
  Integer = 7,
  Float = 8,
};

namespace temporal_arithmetic_source {
// A property of the node the scan binds whose column holds one temporal type
// (Date to DateTime); a row holding another type is a type error, as it is
// on the host when the arithmetic refuses it.
struct TemporalProperty {
  std::uint16_t scan = 0;
  types::PropertyId property;
  ResidentTemporalArithmeticValueType type = ResidentTemporalArithmeticValueType::Date;
  friend bool operator==(const TemporalProperty&, const TemporalProperty&) = default;
};
}  // namespace temporal_arithmetic_source

namespace temporal_arithmetic_source {
// The item of the row, of one register type (Integer for a range); an item
// of another type is a type error, as a property of another type is.
struct RowItem {
  ResidentTemporalArithmeticValueType type = ResidentTemporalArithmeticValueType::Integer;
  friend bool operator==(const RowItem&, const RowItem&) = default;
};
}  // namespace temporal_arithmetic_source

using ResidentTemporalArithmeticSource =
    std::variant<temporal_arithmetic_source::Literal, temporal_arithmetic_source::DurationProperty,
                 temporal_arithmetic_source::TemporalProperty, temporal_arithmetic_source::RowItem>;

// Where the relation's rows come from when not from scans (a request with
// rows has none): one row an item, in list order.
namespace temporal_arithmetic_rows {
struct Scans {
  friend bool operator==(const Scans&, const Scans&) = default;
};
// range(start, end, step); `max_values` is the row capacity.
struct Range {
  ResidentRangeProgramRequest range;
  friend bool operator==(const Range&, const Range&) = default;
};
// The items of a list parameter, read where the caller holds them (the
// caller keeps the parameters alive while the request is used); scalars
// only.
struct ParameterList {
  std::string parameter;  // the name, fed to the fingerprint
  std::span<const ResultValue> items;
};
// By name and the items' values (floats by bit pattern).
bool operator==(const ParameterList& a, const ParameterList& b);
}  // namespace temporal_arithmetic_rows

using ResidentTemporalArithmeticRows = std::variant<temporal_arithmetic_rows::Scans, temporal_arithmetic_rows::Range,
                                                    temporal_arithmetic_rows::ParameterList>;

struct ResidentTemporalArithmeticInstruction {
  ResidentTemporalArithmeticOperation operation = ResidentTemporalArithmeticOperation::Add;
  ResidentTemporalArithmeticOperand left;
  ResidentTemporalArithmeticOperand right;
  ResidentTemporalArithmeticValueType output_type = ResidentTemporalArithmeticValueType::Invalid;
  friend bool operator==(const ResidentTemporalArithmeticInstruction&,
                         const ResidentTemporalArithmeticInstruction&) = default;
};

struct ResidentTemporalArithmeticOutput {
  std::uint16_t register_ = 0;
  ResidentTemporalArithmeticValueType value_type = ResidentTemporalArithmeticValueType::Invalid;
  friend bool operator==(const ResidentTemporalArithmeticOutput&, const ResidentTemporalArithmeticOutput&) = default;
};

struct ResidentTemporalArithmeticCapacities {
  std::uint32_t node_slots = 0;    // every scan walks exactly this many slots
  std::uint32_t maximum_rows = 0;  // never 0
  std::uint16_t register_count = 0;
  std::uint16_t output_count = 0;
  friend bool operator==(const ResidentTemporalArithmeticCapacities&,
                         const ResidentTemporalArithmeticCapacities&) = default;
};

struct ResidentTemporalArithmeticManifest {
  std::optional<ResidentExecutionObligation> rows_obligation;  // exactly with rows from a list
  std::vector<ResidentExecutionObligation> scan_obligations;
  std::optional<ResidentExecutionObligation> cartesian_obligation;  // exactly with two scans
  std::vector<ResidentExecutionObligation> source_obligations;
  std::vector<ResidentExecutionObligation> instruction_obligations;
  ResidentExecutionObligation final_obligation;
  friend bool operator==(const ResidentTemporalArithmeticManifest&,
                         const ResidentTemporalArithmeticManifest&) = default;
};

using ResidentTemporalArithmeticFingerprint = std::array<std::uint8_t, 32>;

struct ResidentTemporalArithmeticRequest {
  ResidentTemporalArithmeticGeneration generation;
  ResidentExecutionId execution;
  types::LayerMask layers;
  std::vector<ResidentTemporalArithmeticScan> scans;
  ResidentTemporalArithmeticRows rows;                              // Scans: the scans' relation
  std::vector<ResidentTemporalArithmeticSource> sources;            // register j holds source j
  std::vector<ResidentTemporalArithmeticInstruction> instructions;  // register S + k holds instruction k
  std::vector<ResidentTemporalArithmeticOutput> outputs;
  ResidentTemporalArithmeticCapacities capacities;
  ResidentTemporalArithmeticManifest manifest;
  ResidentTemporalArithmeticFingerprint fingerprint{};

  // Assigns the obligations from `first_obligation` on, fingerprints and
  // validates.
  static types::Result<ResidentTemporalArithmeticRequest> build(
      ResidentTemporalArithmeticGeneration generation, ResidentExecutionId execution, types::LayerMask layers,
      std::vector<ResidentTemporalArithmeticScan> scans, std::vector<ResidentTemporalArithmeticSource> sources,
      std::vector<ResidentTemporalArithmeticInstruction> instructions,
      std::vector<ResidentTemporalArithmeticOutput> outputs, ResidentTemporalArithmeticCapacities capacities,
      std::uint64_t first_obligation, ResidentTemporalArithmeticRows rows = {});

  types::Result<void> validate() const;
  // Rows, scans, the Cartesian product, sources, instructions, final.
  std::vector<ResidentExecutionObligation> obligations() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  // The same figure for a request its caller has just validated.
  types::Result<std::uint64_t> validated_scratch_bytes() const;
  // Whether a backend's resident image is the generation, and has the node
  // slots, the request was compiled against.
  template <typename Image>
  bool targets(const Image& image) const noexcept {
    return image.bookmark.term == generation.bookmark.term && image.bookmark.index == generation.bookmark.index &&
           image.graph_revision == generation.graph_revision && image.layout_version == generation.layout_version &&
           image.node_count == capacities.node_slots;
  }
  // Left or right none: a null operand.
  static ResidentTemporalArithmeticValueType inferred_output_type(
      ResidentTemporalArithmeticOperation operation, std::optional<ResidentTemporalArithmeticValueType> left,
      std::optional<ResidentTemporalArithmeticValueType> right) noexcept;
  friend bool operator==(const ResidentTemporalArithmeticRequest&, const ResidentTemporalArithmeticRequest&) = default;
};

// Over the request with its fingerprint taken as 32 zero bytes.
ResidentTemporalArithmeticFingerprint temporal_arithmetic_request_fingerprint(
    const ResidentTemporalArithmeticRequest& request);

struct ResidentTemporalArithmeticStatus {
  enum class Kind : std::uint8_t { Success, QueryType, TemporalRange };
  Kind kind = Kind::Success;
  ResidentExecutionObligation obligation;  // the first failing source or instruction; Success: unused
  friend bool operator==(const ResidentTemporalArithmeticStatus& a, const ResidentTemporalArithmeticStatus& b) {
    return a.kind == b.kind && (a.kind == Kind::Success || a.obligation == b.obligation);
  }
};

struct ResidentTemporalArithmeticColumn {
  ResidentTemporalArithmeticValueType value_type = ResidentTemporalArithmeticValueType::Invalid;
  std::vector<ResidentTemporalValue> values;  // one a relation row
  std::vector<std::uint8_t> validity;         // 1 a value, 0 null
  friend bool operator==(const ResidentTemporalArithmeticColumn&, const ResidentTemporalArithmeticColumn&) = default;
};

struct ResidentTemporalArithmeticResult {
  ResidentTemporalArithmeticGeneration generation;
  ResidentExecutionId execution;
  ResidentTemporalArithmeticFingerprint request_fingerprint{};
  ResidentTemporalArithmeticFingerprint completion_fingerprint{};
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  ResidentTemporalArithmeticStatus status;
  std::uint64_t relation_rows = 0;
  std::vector<ResidentTemporalArithmeticColumn> columns;  // empty unless Success
  std::vector<ResidentExecutionReceipt> receipts;         // one an obligation, in order

  static types::Result<ResidentTemporalArithmeticResult> completed(
      const ResidentTemporalArithmeticRequest& request, ResidentDeviceCompletion completion,
      ResidentTemporalArithmeticStatus status, std::uint64_t relation_rows,
      std::vector<ResidentTemporalArithmeticColumn> columns, std::vector<ResidentExecutionReceipt> receipts);
};

// Over the result with its completion fingerprint taken as 32 zero bytes.
ResidentTemporalArithmeticFingerprint temporal_arithmetic_completion_fingerprint(
    const ResidentTemporalArithmeticResult& result);

struct ValidatedResidentTemporalArithmeticResult {
  ResidentTemporalArithmeticStatus status;
  std::vector<ResidentTemporalArithmeticColumn> columns;
  std::vector<ResidentExecutionReceipt> receipts;
  std::uint64_t relation_rows = 0;
};

// `backend_kind`: 0 the CPU backend, 1 the Metal backend (the one asked).
types::Result<ValidatedResidentTemporalArithmeticResult> validate_temporal_arithmetic_for_publication(
    ResidentTemporalArithmeticResult result, const ResidentTemporalArithmeticRequest& request,
    std::uint8_t backend_kind);

bool temporal_arithmetic_value_matches_type(const ResidentTemporalValue& value,
                                            ResidentTemporalArithmeticValueType type) noexcept;

}  // namespace qv::execution
