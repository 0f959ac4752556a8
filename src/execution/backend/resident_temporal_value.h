#pragma once
// Temporal value programs: straight-line register programs for the temporal
// expressions of a query that read no graph (constructors, truncation,
// toString, comparisons, durations between values and their components).
// The request is pure: it names no project and carries no fingerprint; the
// invocation list it holds is also hashed into other requests' fingerprints.
// This header holds the record, the map packet of map arguments, the register
// kinds, validation, register stride and scratch accounting.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "execution/temporal/shared.h"
#include "execution/temporal/values.h"
#include "types/blake3_hash.h"
#include "types/error.h"

namespace qv::execution {

// The temporal family of an invocation; the same numbering is the family code
// of the map packet.
enum class ResidentTemporalValueFunction : std::uint8_t { Date, LocalTime, Time, LocalDateTime, DateTime, Duration };
inline constexpr std::uint8_t kMaxTemporalFamilyCode = 5;

enum class ResidentTemporalDurationMode : std::uint8_t { Between, InMonths, InDays, InSeconds };
enum class ResidentTemporalDurationProperty : std::uint8_t { Months, Days, Seconds, NanosecondsOfSecond };

namespace temporal_input {
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct String {  // ISO text
  std::string text;
  friend bool operator==(const String&, const String&) = default;
};
struct Map {  // a temporal map packet
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Map&, const Map&) = default;
};
struct Truncate {  // a truncate packet
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Truncate&, const Truncate&) = default;
};
struct Register {  // an earlier register, converted to this family
  std::uint16_t source = 0;
  friend bool operator==(const Register&, const Register&) = default;
};
struct DurationBetween {
  ResidentTemporalDurationMode mode = ResidentTemporalDurationMode::Between;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  friend bool operator==(const DurationBetween&, const DurationBetween&) = default;
};
struct DurationProperty {
  std::uint16_t source = 0;
  ResidentTemporalDurationProperty property = ResidentTemporalDurationProperty::Months;
  friend bool operator==(const DurationProperty&, const DurationProperty&) = default;
};
struct Comparison {
  CompareOp operation = CompareOp::Eq;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};
// The statement's clock, read once by the compiler, for a constructor called
// without an argument.
struct Current {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Current&, const Current&) = default;
};
struct ToString {
  std::uint16_t source = 0;
  friend bool operator==(const ToString&, const ToString&) = default;
};
struct Other {  // an argument with no resident form
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace temporal_input

using ResidentTemporalValueInput =
    std::variant<temporal_input::Null, temporal_input::String, temporal_input::Map, temporal_input::Truncate,
                 temporal_input::Register, temporal_input::DurationBetween, temporal_input::DurationProperty,
                 temporal_input::Comparison, temporal_input::Current, temporal_input::ToString, temporal_input::Other>;

struct ResidentTemporalValueInvocation {
  ResidentTemporalValueFunction function = ResidentTemporalValueFunction::Date;
  ResidentTemporalValueInput input;
  friend bool operator==(const ResidentTemporalValueInvocation&, const ResidentTemporalValueInvocation&) = default;
};

// Zone bound of a register whose zone length is not known.
inline constexpr std::uint64_t kUnknownZoneNameBytes = 65535;

namespace temporal_kind {
struct Temporal {
  ResidentTemporalValueFunction family = ResidentTemporalValueFunction::Date;
  std::uint64_t zone_name_bytes = 0;  // bound of a named zone a DateTime may carry
  friend bool operator==(const Temporal&, const Temporal&) = default;
};
struct String {  // a toString result
  std::uint64_t capacity_bytes = 0;
  std::uint64_t zone_name_bytes = 0;
  friend bool operator==(const String&, const String&) = default;
};
struct Integer {
  friend bool operator==(const Integer&, const Integer&) = default;
};
struct Boolean {
  friend bool operator==(const Boolean&, const Boolean&) = default;
};
}  // namespace temporal_kind

// Inferred from the invocations, never stored.
using ResidentTemporalRegisterKind =
    std::variant<temporal_kind::Temporal, temporal_kind::String, temporal_kind::Integer, temporal_kind::Boolean>;

struct ResidentTemporalValueProgramRequest {
  std::vector<ResidentTemporalValueInvocation> invocations;  // invocation i writes register i
  std::vector<std::uint16_t> output_registers;               // empty: every register in order
  friend bool operator==(const ResidentTemporalValueProgramRequest&,
                         const ResidentTemporalValueProgramRequest&) = default;
};

// The value of one register.
namespace temporal_value {
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct Boolean {
  bool value = false;
  friend bool operator==(const Boolean&, const Boolean&) = default;
};
struct String {
  std::string text;
  friend bool operator==(const String&, const String&) = default;
};
struct FixedOffsetDateTime {
  std::int64_t seconds = 0;  // UTC
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;
  friend bool operator==(const FixedOffsetDateTime&, const FixedOffsetDateTime&) = default;
};
struct NamedDateTime {
  std::int64_t seconds = 0;  // UTC
  std::uint32_t nanos = 0;
  std::string timezone;  // an IANA zone name
  friend bool operator==(const NamedDateTime&, const NamedDateTime&) = default;
};
struct Integer {
  std::int64_t value = 0;
  friend bool operator==(const Integer&, const Integer&) = default;
};
// The argument cannot become a value of its family: a value, not an error.
struct InvalidArgument {
  friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
};
}  // namespace temporal_value

using ResidentTemporalValue =
    std::variant<temporal_value::Null, temporal_value::Boolean, temporal_value::String, DateValue, LocalTimeValue,
                 ZonedTimeValue, LocalDateTimeValue, temporal_value::FixedOffsetDateTime, temporal_value::NamedDateTime,
                 DurationValue, temporal_value::Integer, temporal_value::InvalidArgument>;

// One entry of a temporal map packet (version 1): key code 1..30, a tag and
// its payload.
enum class TemporalMapTag : std::uint8_t { Null, Integer, Float, String, Nested, Unrepresentable, Register };
enum class TemporalNestedArgument : std::uint8_t { None, Text, Register, Map };

struct TemporalMapEntry {
  std::uint8_t key = 0;
  TemporalMapTag tag = TemporalMapTag::Null;
  std::int64_t integer = 0;        // Integer
  std::uint64_t float_bits = 0;    // Float
  std::string_view text;           // String; Nested text or map payload
  std::uint16_t register_id = 0;   // Register; Nested register
  std::uint8_t nested_family = 0;  // Nested
  TemporalNestedArgument nested_argument = TemporalNestedArgument::None;
};

// The entries of a well-formed packet, in order; none for a malformed one
// (short, another version, an entry past the end, a key outside 1..30 or
// repeated, an unknown tag or family, trailing bytes). A nested register
// payload must be exactly two bytes.
std::optional<std::vector<TemporalMapEntry>> parse_temporal_map_packet(std::span<const std::uint8_t> packet);

// The packet key code of a map key (exact bytes); 0 for any other key.
std::uint8_t resident_temporal_map_key_code(std::string_view key) noexcept;

types::Result<std::vector<ResidentTemporalRegisterKind>> infer_register_kinds(
    std::span<const ResidentTemporalValueInvocation> invocations);
types::Result<void> validate(const ResidentTemporalValueProgramRequest& request);
std::vector<std::uint16_t> effective_output_registers(const ResidentTemporalValueProgramRequest& request);
types::Result<std::vector<ResidentTemporalRegisterKind>> output_kinds(
    const ResidentTemporalValueProgramRequest& request);
// 32-bit words per register row.
types::Result<std::uint64_t> register_stride_words(const ResidentTemporalValueProgramRequest& request);
// The scratch a backend reserves before running the program; validates first.
types::Result<std::uint64_t> scratch_bytes(const ResidentTemporalValueProgramRequest& request);

// Feeds the invocations into a hasher in their canonical byte order.
void resident_hash_temporal_value_invocations(types::Blake3& hasher,
                                              std::span<const ResidentTemporalValueInvocation> invocations);

}  // namespace qv::execution
