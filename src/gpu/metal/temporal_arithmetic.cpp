#include "gpu/metal/temporal_arithmetic.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/result/value.h"
#include "execution/temporal/iso_text.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/named_zones.h"
#include "types/timezone.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/temporal_pipelines.h"
#include "types/parallel.h"

namespace qv::gpu {

namespace temporal_arithmetic_device {

using execution::ResidentTemporalArithmeticRequest;
using execution::ResidentTemporalArithmeticResult;
using execution::ResidentTemporalValue;
using types::ErrorCode;
using types::fail;
using types::Result;
using VT = execution::ResidentTemporalArithmeticValueType;
using Op = execution::ResidentTemporalArithmeticOperation;
using State = TemporalArithmeticCell::State;
using StatusKind = execution::ResidentTemporalArithmeticStatus::Kind;
namespace operand = execution::temporal_arithmetic_operand;
namespace source = execution::temporal_arithmetic_source;
namespace rows = execution::temporal_arithmetic_rows;
namespace in = execution::temporal_input;
namespace out = execution::temporal_value;
namespace fn = execution::temporal_arithmetic_function;

constexpr std::size_t kWords = kTemporalArithmeticRecordWords;
using Record = std::array<std::uint32_t, kWords>;

enum Tag : std::uint32_t {
  kNull = 0,
  kDate = 1,
  kLocalTime = 2,
  kTime = 3,
  kLocalDateTime = 4,
  kDateTime = 5,  // at a fixed offset: word 4 the offset
  kDuration = 6,
  kInteger = 8,
  kNamedDateTime = 9,  // in a named zone: word 4 the zone's index in the run's zone names
  kFloat = 10,         // a constant operand only
  kRefused = 15,
  kTypeError = 16,
  kRangeError = 17,
  kAbsent = 18,  // a list item of another type: an error where an instruction reads it
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
constexpr std::int64_t kCivilMinDay = -365'243'219'162;
constexpr std::int64_t kCivilMaxDay = 365'241'780'471;
constexpr std::int64_t kLibMinDay = -96'465'292;
constexpr std::int64_t kLibMaxDay = 95'026'236;
constexpr std::uint64_t kRowGrain = 16384;
// Rows the output records can address with 32-bit thread ids.
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 28;

struct ZoneTableArgs {
  std::uint64_t row_count;  // unused by the arithmetic kernel
  std::uint32_t table_start;
  std::uint32_t table_end;
  std::uint32_t zone_count;
  std::uint32_t reserved;
};
struct ArithmeticArgs {
  std::uint64_t row_count;
  std::uint32_t operation;
  std::uint32_t left_stride;
  std::uint32_t right_stride;
  std::uint32_t code;  // a conversion's family, a truncation's family * 16 + unit, a field, a map's
  ZoneTableArgs zones;
  std::uint32_t utc_zone;  // the index of "UTC" among the run's zone names
  std::uint32_t reserved;
};
static_assert(sizeof(ArithmeticArgs) == 56, "the kernel's argument layout");
struct RangeArgs {
  std::uint64_t row_count;
  std::int64_t start;
  std::int64_t step;
};
struct PackArgs {
  std::uint64_t row_count;
  std::uint32_t slot;
  std::uint32_t count;
};
struct PropertyArgs {
  std::uint64_t row_count;
  std::uint64_t column_rows;
  std::uint32_t kind;
  std::uint32_t divisor;  // relation row / divisor % modulus: the scan's row
  std::uint32_t modulus;
  std::uint32_t reserved;
};

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure, fmt::format("the device does not answer {}", what));
}
types::Error corrupt() {
  return types::Error(ErrorCode::CorruptStorage, "Metal temporal arithmetic program returned an invalid result record");
}

std::int64_t pair(std::span<const std::uint32_t, kWords> r, std::size_t at) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(r[at]) | (static_cast<std::uint64_t>(r[at + 1]) << 32));
}
void put(Record& r, std::size_t at, std::int64_t v) {
  r[at] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  r[at + 1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
}
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The words from `first` on are zero.
bool clear_from(std::span<const std::uint32_t, kWords> r, std::size_t first) {
  return std::all_of(r.begin() + static_cast<std::ptrdiff_t>(first), r.end(), [](std::uint32_t w) { return w == 0; });
}

// The names of the zones a run's datetime records index, each once.
struct ZoneNames {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> index;
  std::uint32_t of(const std::string& name) {
    const auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  }
};

// A record for a value the host holds (a constant): none for a value the
// kernels do not take. A datetime needs `zones` to hold its zone's name.
std::optional<Record> encode(const ResidentTemporalValue& v, ZoneNames* zones = nullptr) {
  Record r{};
  if (std::holds_alternative<out::Null>(v)) return r;
  if (std::holds_alternative<out::InvalidArgument>(v)) {
    r[0] = kTypeError;
    return r;
  }
  if (const auto* d = std::get_if<execution::DateValue>(&v)) {
    r[0] = kDate;
    put(r, 1, d->days);
    return r;
  }
  if (const auto* t = std::get_if<execution::LocalTimeValue>(&v)) {
    r[0] = kLocalTime;
    put(r, 1, t->nanos);
    return r;
  }
  if (const auto* t = std::get_if<execution::ZonedTimeValue>(&v)) {
    r[0] = kTime;
    put(r, 1, t->nanos);
    r[3] = static_cast<std::uint32_t>(t->offset_seconds);
    return r;
  }
  if (const auto* t = std::get_if<execution::LocalDateTimeValue>(&v)) {
    r[0] = kLocalDateTime;
    put(r, 1, t->seconds);
    r[3] = static_cast<std::uint32_t>(t->nanos);
    return r;
  }
  if (const auto* t = std::get_if<out::FixedOffsetDateTime>(&v); t && zones) {
    r[0] = kDateTime;
    put(r, 1, t->seconds);
    r[3] = t->nanos;
    r[4] = static_cast<std::uint32_t>(t->offset_seconds);
    return r;
  }
  if (const auto* t = std::get_if<out::NamedDateTime>(&v); t && zones) {
    r[0] = kNamedDateTime;
    put(r, 1, t->seconds);
    r[3] = t->nanos;
    r[4] = zones->of(t->timezone);
    return r;
  }
  if (const auto* d = std::get_if<execution::DurationValue>(&v)) {
    r[0] = kDuration;
    put(r, 1, d->months);
    put(r, 3, d->days);
    put(r, 5, d->seconds);
    r[7] = static_cast<std::uint32_t>(d->nanos);
    return r;
  }
  if (const auto* i = std::get_if<out::Integer>(&v)) {
    r[0] = kInteger;
    put(r, 1, i->value);
    return r;
  }
  return std::nullopt;
}

// The record of a list item read as a register of `type`: null, the value,
// or absent for an item of another type (which the reference leaves absent
// too: the first instruction reading it fails).
std::optional<Record> encode_item(const execution::ResultValue& item, VT type) {
  using K = types::ValueKind;
  const auto* v = item.as_scalar();
  if (!v) return std::nullopt;
  Record r{};
  if (v->is_null()) return r;
  const K want = type == VT::Date            ? K::Date
                 : type == VT::LocalTime     ? K::LocalTime
                 : type == VT::Time          ? K::ZonedTime
                 : type == VT::LocalDateTime ? K::LocalDateTime
                 : type == VT::Duration      ? K::Duration
                 : type == VT::Integer       ? K::Integer
                                             : K::Float;
  if (v->kind() != want) {
    r[0] = kAbsent;
    return r;
  }
  switch (want) {
    case K::Date: r[0] = kDate, put(r, 1, v->as_date()); break;
    case K::LocalTime: r[0] = kLocalTime, put(r, 1, v->as_local_time()); break;
    case K::ZonedTime:
      r[0] = kTime, put(r, 1, v->as_zoned_time().nanos);
      r[3] = static_cast<std::uint32_t>(v->as_zoned_time().offset_seconds);
      break;
    case K::LocalDateTime:
      r[0] = kLocalDateTime, put(r, 1, v->as_local_date_time().seconds);
      r[3] = v->as_local_date_time().nanos;
      break;
    case K::Duration: {
      const auto d = v->as_duration();
      r[0] = kDuration, put(r, 1, d.months), put(r, 3, d.days), put(r, 5, d.seconds);
      r[7] = static_cast<std::uint32_t>(d.nanos);
      break;
    }
    case K::Integer: r[0] = kInteger, put(r, 1, v->as_integer()); break;
    default: r[0] = kFloat, put(r, 1, static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v->as_float())));
  }
  return r;
}

bool device_type(VT t) noexcept {
  return t == VT::Date || t == VT::LocalTime || t == VT::Time || t == VT::LocalDateTime || t == VT::Duration ||
         t == VT::Integer;
}

// Whether register `index` is a node's text property or a list's text item.
bool text_source(const ResidentTemporalArithmeticRequest& r, std::size_t index) {
  if (index >= r.sources.size()) return false;
  if (const auto* item = std::get_if<source::RowItem>(&r.sources[index])) return item->type == fn::Text;
  const auto* t = std::get_if<source::TemporalProperty>(&r.sources[index]);
  return t && t->type == fn::Text;
}

// Why the kernels cannot run the request; none when they can.
std::optional<std::string_view> unanswered(const ResidentTemporalArithmeticRequest& r) {
  const bool range = std::holds_alternative<rows::Range>(r.rows);
  const bool list = std::holds_alternative<rows::ParameterList>(r.rows);
  for (const auto& s : r.sources) {
    if (const auto* item = std::get_if<source::RowItem>(&s)) {
      // Text items feed conversions alone (below).
      if (range ? item->type != VT::Integer
                : !list || !(device_type(item->type) || item->type == VT::Float || item->type == fn::Text ||
                             item->type == VT::DateTime))
        return "temporal arithmetic over list items of this type";
    } else if (const auto* literal = std::get_if<source::Literal>(&s)) {
      const auto& i = literal->invocation;
      // A datetime constant from its text only: a map's zone the map kernels
      // place by other rules.
      if (i.function == execution::ResidentTemporalValueFunction::DateTime &&
          !std::holds_alternative<in::String>(i.input))
        return "datetime arithmetic of a datetime map";
      const bool built = std::holds_alternative<in::Null>(i.input) || std::holds_alternative<in::Map>(i.input) ||
                         std::holds_alternative<in::Other>(i.input) || std::holds_alternative<in::String>(i.input);
      if (!built) return "temporal arithmetic of a value its map and text kernels do not build";
    } else if (const auto* t = std::get_if<source::TemporalProperty>(&s)) {
      // Datetimes carry zones; texts feed conversions alone (below).
      if (!device_type(t->type) && t->type != VT::Float && t->type != fn::Text && t->type != VT::DateTime)
        return "temporal arithmetic over properties of this type";
    }
  }
  const auto text_register = [&](const execution::ResidentTemporalArithmeticOperand& o) {
    const auto* reg = std::get_if<operand::Register>(&o);
    return reg && text_source(r, reg->index);
  };
  for (const auto& i : r.instructions) {
    if (i.operation == fn::Convert) {
      // Texts read by the device's text kernel (datetimes in named zones
      // through its zone table, durations too); a temporal register taken
      // as another kind by the arithmetic kernel.
      const auto* family = std::get_if<operand::Integer>(&i.right);
      const bool text = text_register(i.left);
      if (!family || family->value < 0 || family->value > (text ? fn::kDurationFamily : 4) ||
          !std::holds_alternative<operand::Register>(i.left))
        return "conversions other than of a text or a temporal value";
      continue;
    } else if (i.operation == fn::Component) {
      // The fields of temporal values; a duration's are the host's.
      const auto* accessor = std::get_if<operand::Integer>(&i.right);
      if (!accessor || accessor->value >= static_cast<std::int64_t>(execution::ResidentTemporalAccessor::Years))
        return "the fields of durations";
    } else if (i.operation == fn::Construct) {
      // A datetime map's zone the map kernels place by other rules.
      const auto* code = std::get_if<operand::Integer>(&i.right);
      if (!code || code->value / 32 == 4) return "datetime maps whose values vary by row";
    } else if ((i.operation < Op::Add || i.operation > Op::Divide) && !fn::between(i.operation) &&
               i.operation != fn::Truncate && i.operation != fn::Entry) {
      return "temporal functions";
    } else if (text_register(i.left) || text_register(i.right)) {
      return "temporal arithmetic over a text";
    }
    // Datetimes are moved by durations (in a named zone by the zone table);
    // the only datetimes are converted texts and constants.
    const bool moved = i.output_type == VT::DateTime && i.operation != Op::Multiply && i.operation != Op::Divide;
    if (!device_type(i.output_type) && !moved && i.operation != fn::Entry)
      return "temporal arithmetic of invalid types";
  }
  for (const auto& o : r.outputs)
    if (text_source(r, o.register_)) return "a text register as an output";
  return std::nullopt;
}

// `zones`: the names a named datetime's zone index reads.
Result<TemporalArithmeticCell> decode(std::span<const std::uint32_t, kWords> r,
                                      std::span<const std::string> zones = {}) {
  TemporalArithmeticCell cell;
  switch (r[0]) {
    case kNull:
      if (!clear_from(r, 1)) return fail(corrupt());
      cell.value = out::Null{};
      return cell;
    case kRefused:
    case kTypeError:
    case kRangeError:
    case kAbsent:
      if (!clear_from(r, 1)) return fail(corrupt());
      cell.state = r[0] == kRefused     ? State::Refused
                   : r[0] == kTypeError ? State::TypeError
                   : r[0] == kAbsent    ? State::Absent
                                        : State::RangeError;
      return cell;
    case kDate: {
      const std::int64_t day = pair(r, 1);
      if (day < kCivilMinDay || day > kCivilMaxDay || !clear_from(r, 3)) return fail(corrupt());
      cell.value = execution::DateValue{day};
      return cell;
    }
    case kLocalTime:
    case kTime: {
      const std::int64_t n = pair(r, 1);
      const auto offset = static_cast<std::int32_t>(r[3]);
      if (n < 0 || n >= kNanosPerDay || !clear_from(r, 4)) return fail(corrupt());
      if (r[0] == kLocalTime) {
        if (r[3] != 0) return fail(corrupt());
        cell.value = execution::LocalTimeValue{n};
      } else {
        if (offset < -86'399 || offset > 86'399) return fail(corrupt());
        cell.value = execution::ZonedTimeValue{n, offset};
      }
      return cell;
    }
    case kLocalDateTime: {
      const std::int64_t s = pair(r, 1);
      const std::int64_t day = floor_div(s, 86'400);
      if (r[3] >= 2 * kNanosPerSecond || day < kLibMinDay || day > kLibMaxDay || !clear_from(r, 4))
        return fail(corrupt());
      if (r[3] >= kNanosPerSecond && (s - day * 86'400) % 60 != 59) return fail(corrupt());
      cell.value = execution::LocalDateTimeValue{s, r[3]};
      return cell;
    }
    case kDateTime:
    case kNamedDateTime: {
      // UTC seconds: the local day is within a day of the library's range.
      const std::int64_t day = floor_div(pair(r, 1), 86'400);
      if (r[3] >= kNanosPerSecond || day < kLibMinDay - 1 || day > kLibMaxDay + 1 || !clear_from(r, 5))
        return fail(corrupt());
      if (r[0] == kNamedDateTime) {
        if (r[4] >= zones.size()) return fail(corrupt());
        cell.value = out::NamedDateTime{pair(r, 1), r[3], zones[r[4]]};
      } else {
        const auto offset = static_cast<std::int32_t>(r[4]);
        if (offset < -86'399 || offset > 86'399) return fail(corrupt());
        cell.value = out::FixedOffsetDateTime{pair(r, 1), r[3], offset};
      }
      return cell;
    }
    case kDuration:
      if (r[7] >= kNanosPerSecond) return fail(corrupt());
      cell.value = execution::DurationValue{pair(r, 1), pair(r, 3), pair(r, 5), static_cast<std::int32_t>(r[7])};
      return cell;
    case kInteger:
      if (!clear_from(r, 3)) return fail(corrupt());
      cell.value = out::Integer{pair(r, 1)};
      return cell;
    default: return fail(corrupt());
  }
}

// One register's rows on the device: a buffer and whether every row reads
// its first record.
struct Register {
  mtl::Rc<mtl::Buffer> buffer;
  bool constant = false;
};

// What the host learns of a register from its records.
struct Reading {
  std::uint64_t non_null = 0;
  std::optional<std::uint64_t> first_error;  // the row
  State first_error_state = State::Value;
  bool refused = false;
};

// Checks every record of a register in parallel; the first corrupt one is
// the error. A property's register also holds floats and absent rows (a
// value of another type), which only its gather kernel writes; a map
// entry's register floats it copies.
Result<Reading> read_register(const std::uint32_t* records, std::uint64_t n, bool property = false,
                              std::span<const std::string> zones = {}, bool floats = false) {
  const std::uint64_t chunks = (n + kRowGrain - 1) / kRowGrain;
  std::vector<Reading> parts(chunks);
  std::vector<std::uint8_t> bad(chunks, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& c) {
    for (std::uint64_t k = c.begin(); k != c.end(); ++k) {
      Reading& part = parts[k];
      for (std::uint64_t r = k * kRowGrain; r < std::min(n, (k + 1) * kRowGrain); ++r) {
        const std::span<const std::uint32_t, kWords> words(records + r * kWords, kWords);
        if ((property || floats) && words[0] == kFloat && clear_from(words, 3)) {
          ++part.non_null;
          continue;
        }
        auto cell = decode(words, zones);
        if (!cell) {
          bad[k] = 1;
          break;
        }
        if (property && cell->state == State::Absent) continue;
        if (cell->state == State::Absent) {
          // Only the host's list items are absent; a kernel never writes it.
          bad[k] = 1;
          break;
        }
        if (cell->state == State::Refused) {
          part.refused = true;
        } else if (cell->state != State::Value) {
          if (!part.first_error) {
            part.first_error = r;
            part.first_error_state = cell->state;
          }
        } else if (!std::holds_alternative<out::Null>(cell->value)) {
          ++part.non_null;
        }
      }
    }
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return fail(corrupt());
  Reading all;
  for (const auto& part : parts) {
    all.non_null += part.non_null;
    all.refused = all.refused || part.refused;
    if (!all.first_error && part.first_error) {
      all.first_error = part.first_error;
      all.first_error_state = part.first_error_state;
    }
  }
  return all;
}

// How a property source reads the image: the gather kernel's kind (0: no
// column holds the property, so every row is null), the row validity and
// up to four value columns.
struct PropertyBinding {
  std::uint16_t scan = 0;
  std::uint32_t kind = 0;
  const OptTensor* validity = nullptr;
  std::array<std::pair<const OptTensor*, tensor::DType>, 4> columns{};
  std::uint64_t rows = 0;
};

// The validity and rows of the property's typed column of any type; none
// when no typed column holds it.
std::optional<std::pair<const OptTensor*, std::uint64_t>> any_typed_column(const UploadedPropertyColumns& t,
                                                                           types::PropertyId p) {
  using Out = std::optional<std::pair<const OptTensor*, std::uint64_t>>;
  const auto look = [&](const auto& columns) -> Out {
    const auto it = columns.find(p);
    if (it == columns.end()) return std::nullopt;
    return Out({&it->second.validity, it->second.rows});
  };
  for (const Out& o : {look(t.integers), look(t.booleans), look(t.floats), look(t.strings), look(t.dates),
                       look(t.local_times), look(t.zoned_times), look(t.local_date_times), look(t.zoned_date_times),
                       look(t.durations), look(t.lists), look(t.maps), look(t.bytes)})
    if (o) return o;
  return std::nullopt;
}

// The binding of a property source; a property in the mixed column (a
// value type per row) is refused.
Result<PropertyBinding> bind_property(const GpuResident& image, const execution::ResidentTemporalArithmeticSource& s) {
  using DT = tensor::DType;
  const UploadedPropertyColumns& t = image.node_properties;
  PropertyBinding b;
  std::optional<types::PropertyId> property;
  VT type = VT::Duration;
  if (const auto* d = std::get_if<source::DurationProperty>(&s)) {
    property = d->property;
    b.scan = d->scan;
  } else {
    const auto& typed = std::get<source::TemporalProperty>(s);
    property = typed.property;
    type = typed.type;
    b.scan = typed.scan;
  }
  if (!property) return b;
  const types::PropertyId p = *property;
  if (t.mixed.contains(p)) return fail(refused("temporal arithmetic over a property of mixed types"));
  const auto take = [&](const auto& columns, std::uint32_t kind,
                        std::initializer_list<std::pair<const OptTensor*, DT>> values) -> bool {
    const auto it = columns.find(p);
    if (it == columns.end()) return false;
    b.kind = kind;
    b.validity = &it->second.validity;
    b.rows = it->second.rows;
    std::size_t k = 0;
    for (const auto& v : values) b.columns[k++] = v;
    return true;
  };
  const auto i64 = [](const OptTensor& c) { return std::pair<const OptTensor*, DT>(&c, DT::I64); };
  bool found = false;
  switch (type) {
    case VT::Duration:
      if (const auto it = t.durations.find(p); it != t.durations.end()) {
        const auto& c = it->second;
        found = take(t.durations, 1, {i64(c.months), i64(c.days), i64(c.seconds), i64(c.nanos)});
      }
      break;
    case VT::Date:
      if (const auto it = t.dates.find(p); it != t.dates.end()) found = take(t.dates, 2, {i64(it->second.values)});
      break;
    case VT::LocalTime:
      if (const auto it = t.local_times.find(p); it != t.local_times.end())
        found = take(t.local_times, 3, {i64(it->second.values)});
      break;
    case VT::Time:
      if (const auto it = t.zoned_times.find(p); it != t.zoned_times.end())
        found = take(t.zoned_times, 4, {i64(it->second.nanos), i64(it->second.offsets)});
      break;
    case VT::LocalDateTime:
      if (const auto it = t.local_date_times.find(p); it != t.local_date_times.end())
        found = take(t.local_date_times, 5, {i64(it->second.seconds), {&it->second.nanos, DT::U32}});
      break;
    case VT::Integer:
      if (const auto it = t.integers.find(p); it != t.integers.end())
        found = take(t.integers, 6, {i64(it->second.values)});
      break;
    case VT::Float:
      if (const auto it = t.floats.find(p); it != t.floats.end()) found = take(t.floats, 7, {i64(it->second.values)});
      break;
    case VT::DateTime:
      // The zone map, the fourth column, is the run's (`datetime_zones`).
      if (const auto it = t.zoned_date_times.find(p); it != t.zoned_date_times.end())
        found = take(t.zoned_date_times, 9,
                     {i64(it->second.seconds), {&it->second.nanos, DT::U32}, {&it->second.timezones, DT::U32}});
      break;
    default: return fail(refused("temporal arithmetic over properties of this type"));
  }
  if (found) return b;
  // Another type's column: its valid rows are absent, as the host reference
  // leaves a value of another type.
  if (const auto other = any_typed_column(t, p)) {
    b.kind = 8;
    b.validity = other->first;
    b.rows = other->second;
  }
  return b;
}

Result<std::vector<std::uint32_t>> selection_rows(std::span<const std::uint8_t> mask) {
  if (mask.size() > UINT32_MAX) return fail(refused("temporal arithmetic over this many node slots"));
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < mask.size(); ++r) {
    if (mask[r] > 1) return fail(ErrorCode::CorruptStorage, "Metal node selection mask holds a non-boolean byte");
    if (mask[r] == 1) rows.push_back(static_cast<std::uint32_t>(r));
  }
  return rows;
}

// The rows each scan of the request selects, in slot order: the device's
// selection masks, each byte checked.
Result<std::vector<std::vector<std::uint32_t>>> scanned_rows(const tensor::MetalDevice& device,
                                                             const GpuResident& image,
                                                             const ResidentTemporalArithmeticRequest& request) {
  std::vector<std::vector<std::uint32_t>> rows(request.scans.size());
  if (image.node_count > UINT32_MAX) return fail(refused("temporal arithmetic over this many node slots"));
  if (image.node_count == 0) return rows;
  auto pipelines = shaders::metal_graph_operator_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  std::vector<mtl::Rc<mtl::Buffer>> masks;
  // The scans and the property columns are the nodes' alone: the node part
  // of the image's proof is enough.
  for (const auto& scan : request.scans)
    masks.push_back(QV_TRY(node_selection_mask(work, *pipelines, image, scan.labels, request.layers, true)));
  QV_CHECK(work.run());
  for (std::size_t s = 0; s < masks.size(); ++s)
    rows[s] = QV_TRY(selection_rows(
        std::span(static_cast<const std::uint8_t*>(masks[s]->contents()), static_cast<std::size_t>(image.node_count))));
  return rows;
}

// The value a register's type must hold.
bool holds(VT type, const ResidentTemporalValue& v) {
  return execution::temporal_arithmetic_value_matches_type(v, type);
}

// A datetime read from `text` as the reference's register holds it: in the
// zone the host names it by (a bracketed zone by the zone table's own name,
// "Z" as "UTC", an offset by its canonical text), fixed only where that text
// is a non-zero offset ("+00:00" is no fixed offset's published text, which
// is "UTC"). A zone the host's table does not hold is refused.
Result<ResidentTemporalValue> held_datetime(ResidentTemporalValue v, std::string_view text) {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
  if (const auto* f = std::get_if<out::FixedOffsetDateTime>(&v)) {
    seconds = f->seconds, nanos = f->nanos, offset = f->offset_seconds;
  } else if (const auto* z = std::get_if<out::NamedDateTime>(&v)) {
    seconds = z->seconds, nanos = z->nanos;
  } else {
    return v;
  }
  const auto named = [&](std::string zone) -> ResidentTemporalValue {
    return out::NamedDateTime{seconds, nanos, std::move(zone)};
  };
  if (const auto suffix = execution::resident_named_zone_suffix(text); suffix && !suffix->zone.empty()) {
    const auto tz = types::find_time_zone(suffix->zone);
    if (!tz) return fail(refused("a datetime in a zone the host does not hold"));
    return named(std::string(tz->name()));
  }
  if (std::holds_alternative<out::NamedDateTime>(v))
    return fail(refused("a datetime in a zone its text does not name"));
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) return named("UTC");
  if (offset == 0) return named(execution::offset_text(0));
  return out::FixedOffsetDateTime{seconds, nanos, offset};
}

// Where a datetime text ends in a zero offset written in digits ("-00:00",
// "+0000", "+00"): the sign's position; none otherwise.
std::optional<std::size_t> zero_offset_at(std::string_view text) {
  const auto t = text.find_first_of("Tt");
  const auto sign = text.find_last_of("+-");
  if (t == std::string_view::npos || sign == std::string_view::npos || sign < t || text.size() - sign < 3)
    return std::nullopt;
  if (text[sign + 1] != '0' || text[sign + 2] != '0') return std::nullopt;
  for (std::size_t i = sign + 3; i < text.size(); ++i)
    if (text[i] != '0' && text[i] != ':') return std::nullopt;
  return sign;
}

// A text property's rows: the dictionary id of each relation row's text, or
// one of these for a row without one.
constexpr std::uint32_t kNoText = 0xFFFF'FFFF;     // null or missing
constexpr std::uint32_t kOtherType = 0xFFFF'FFFE;  // another type: absent, as the reference leaves it

struct TextRows {
  std::vector<std::uint32_t> ids;  // one a relation row
  std::uint64_t texts = 0;         // rows holding a text
};

// Row r reads node selected[scan][(r / divisor) % modulus], as the gather
// kernel reads it.
Result<TextRows> text_rows(const GpuResident& image, const source::TemporalProperty& t,
                           const std::vector<std::vector<std::uint32_t>>& selected, std::uint64_t n) {
  const UploadedPropertyColumns& columns = image.node_properties;
  if (columns.mixed.contains(t.property)) return fail(refused("temporal arithmetic over a property of mixed types"));
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> validity;
  std::uint64_t rows = 0;
  bool other = false;
  if (const auto it = columns.strings.find(t.property); it != columns.strings.end()) {
    rows = it->second.rows;
    if (rows > 0) {
      if (!it->second.validity || !it->second.ids)
        return fail(ErrorCode::CorruptStorage, "resident text column lost its validity or ids");
      validity = QV_TRY(tensor_to_host<std::uint8_t>(*it->second.validity));
      ids = QV_TRY(tensor_to_host<std::uint32_t>(*it->second.ids));
      if (ids.size() < rows) return fail(ErrorCode::CorruptStorage, "resident text column is shorter than its rows");
    }
  } else if (const auto typed = any_typed_column(columns, t.property)) {
    rows = typed->second;
    other = true;
    if (rows > 0) {
      if (!*typed->first) return fail(ErrorCode::CorruptStorage, "resident property column lost its validity");
      validity = QV_TRY(tensor_to_host<std::uint8_t>(**typed->first));
    }
  }
  if (validity.size() < rows)
    return fail(ErrorCode::CorruptStorage, "resident property validity is shorter than its rows");
  const std::vector<std::uint32_t>& nodes = selected[t.scan];
  const std::uint64_t divisor = t.scan == 0 && selected.size() == 2 ? selected[1].size() : 1;
  TextRows out{std::vector<std::uint32_t>(n, kNoText), 0};
  std::vector<std::uint64_t> counts((n + kRowGrain - 1) / kRowGrain, 0);
  std::vector<std::uint8_t> bad(counts.size(), 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, counts.size(), 1),
                      [&](const tbb::blocked_range<std::uint64_t>& c) {
                        for (std::uint64_t k = c.begin(); k != c.end(); ++k) {
                          for (std::uint64_t r = k * kRowGrain; r < std::min(n, (k + 1) * kRowGrain); ++r) {
                            const std::uint32_t node = nodes[(r / divisor) % nodes.size()];
                            if (node >= rows) continue;
                            if (validity[node] > 1 || (!other && ids[node] >= kOtherType)) {
                              bad[k] = 1;
                              break;
                            }
                            if (validity[node] == 0) continue;
                            out.ids[r] = other ? kOtherType : ids[node];
                            counts[k] += other ? 0 : 1;
                          }
                        }
                      });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end())
    return fail(ErrorCode::CorruptStorage, "resident text column holds an invalid validity byte or id");
  for (const auto c : counts) out.texts += c;
  return out;
}

// The records of `texts` converted to `family` (date, local time, time,
// local datetime, datetime or duration) by the device's text kernel, one a
// text, a named zone's record holding its index in `zones`. A text the host
// refuses is its type error.
Result<std::vector<Record>> text_records(const tensor::MetalDevice& device,
                                         std::vector<execution::ResidentTemporalValueInvocation> invocations,
                                         std::int64_t family, ZoneNames& zones,
                                         const types::CancellationToken& cancel) {
  if (invocations.empty()) return std::vector<Record>{};
  auto values = QV_TRY(device_temporal_text_batch(device, invocations, cancel));
  if (values.size() != invocations.size()) return fail(corrupt());
  if (family == static_cast<std::int64_t>(execution::ResidentTemporalValueFunction::DateTime)) {
    // The text kernel reads no instant at a zero offset written in digits,
    // whose zone text ("+00:00") no fixed-offset record names. The same
    // text read with "Z" gives its instant, and with an hour's offset of the
    // same shape either way whether the kernel's grammar takes that offset;
    // the host names the zone by the offset (below).
    std::vector<execution::ResidentTemporalValueInvocation> again;
    std::vector<std::size_t> at;
    const auto read_as = [&](std::string text) {
      execution::ResidentTemporalValueInvocation i;
      i.function = execution::ResidentTemporalValueFunction::DateTime;
      i.input = in::String{std::move(text)};
      again.push_back(std::move(i));
    };
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto* text = std::get_if<in::String>(&invocations[k].input);
      if (!text || !std::holds_alternative<out::InvalidArgument>(values[k])) continue;
      const auto sign = zero_offset_at(text->text);
      if (!sign) continue;
      const std::string local = text->text.substr(0, *sign), rest = text->text.substr(*sign + 3);
      read_as(local + "Z");
      read_as(local + "+01" + rest);
      read_as(local + "-01" + rest);
      at.push_back(k);
    }
    if (!again.empty()) {
      const auto reread = QV_TRY(device_temporal_text_batch(device, again, cancel));
      if (reread.size() != again.size()) return fail(corrupt());
      const auto fixed = [&](std::size_t i) { return std::holds_alternative<out::FixedOffsetDateTime>(reread[i]); };
      for (std::size_t i = 0; i < at.size(); ++i)
        if (fixed(3 * i) && (fixed(3 * i + 1) || fixed(3 * i + 2))) values[at[i]] = reread[3 * i];
    }
  }
  std::vector<Record> records(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const bool error = std::holds_alternative<out::InvalidArgument>(values[k]);
    if (!error && !holds(static_cast<VT>(family + 1), values[k]))
      return fail(ErrorCode::CorruptStorage, "Metal temporal text program returned a value of another family");
    const auto* text = std::get_if<in::String>(&invocations[k].input);
    const auto record = encode(text ? QV_TRY(held_datetime(values[k], text->text)) : values[k], &zones);
    if (!record) return fail(corrupt());
    records[k] = *record;
  }
  return records;
}

// The rows' records from the records of their texts' ids: null for a row
// without a text, the reference's type error for a value of another type.
std::vector<Record> rows_of_texts(const TextRows& rows, const std::vector<Record>& by_id) {
  const std::uint64_t n = rows.ids.size();
  std::vector<Record> records(std::max<std::uint64_t>(n, 1));
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kRowGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& rs) {
                        for (std::uint64_t r = rs.begin(); r != rs.end(); ++r) {
                          if (rows.ids[r] < kOtherType) records[r] = by_id[rows.ids[r]];
                          if (rows.ids[r] == kOtherType) records[r][0] = kTypeError;
                        }
                      });
  return records;
}

// A conversion of a text property's rows: each distinct text of the rows
// read once, straight from the dictionary.
Result<std::vector<Record>> converted_texts(const tensor::MetalDevice& device, const GpuResident& image,
                                            const TextRows& rows, std::int64_t family, ZoneNames& zones,
                                            const types::CancellationToken& cancel) {
  std::vector<Record> by_id;
  if (rows.texts > 0) {
    if (!image.node_properties.dictionary)
      return fail(ErrorCode::CorruptStorage, "resident text column has no dictionary");
    const StringDictionary& dictionary = *image.node_properties.dictionary;
    const std::uint64_t entries = dictionary.offsets.elem_count() > 0 ? dictionary.offsets.elem_count() - 1 : 0;
    std::vector<std::uint8_t> seen(entries, 0);
    for (const auto id : rows.ids) {
      if (id >= kOtherType) continue;
      if (id >= entries) return fail(ErrorCode::CorruptStorage, "resident text id is past its dictionary");
      seen[id] = 1;
    }
    std::vector<std::uint32_t> distinct;
    for (std::uint64_t id = 0; id < entries; ++id)
      if (seen[id]) distinct.push_back(static_cast<std::uint32_t>(id));
    // The texts straight from the dictionary's offsets and bytes, rather than
    // a map of every wanted text.
    const auto offsets = QV_TRY(tensor_to_host<std::uint32_t>(dictionary.offsets));
    if (offsets.size() != entries + 1)
      return fail(ErrorCode::CorruptStorage, "resident text dictionary offsets do not match its entries");
    // Only the byte span the wanted texts cover.
    std::uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto id : distinct) {
      if (offsets[id + 1] < offsets[id])
        return fail(ErrorCode::CorruptStorage, "resident text dictionary offsets are out of order");
      lo = std::min<std::uint64_t>(lo, offsets[id]);
      hi = std::max<std::uint64_t>(hi, offsets[id + 1]);
    }
    std::vector<std::uint8_t> bytes;
    if (!distinct.empty() && hi > lo) {
      if (!dictionary.bytes || dictionary.bytes->elem_count() < hi)
        return fail(ErrorCode::CorruptStorage, "resident text dictionary is shorter than its offsets");
      auto narrowed = dictionary.bytes->narrow(0, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi - lo));
      if (!narrowed) return fail(tensor::tensor_error(narrowed.error()));
      bytes = QV_TRY(tensor_to_host<std::uint8_t>(*narrowed));
    }
    if (bytes.size() != (hi > lo ? hi - lo : 0)) return fail(corrupt());
    std::vector<execution::ResidentTemporalValueInvocation> invocations(
        distinct.size(), {static_cast<execution::ResidentTemporalValueFunction>(family), in::String{}});
    types::parallel_for(tbb::blocked_range<std::size_t>(0, distinct.size(), kRowGrain),
                        [&](const tbb::blocked_range<std::size_t>& ks) {
                          for (std::size_t k = ks.begin(); k != ks.end(); ++k) {
                            // Within [lo, hi) by the checks above; bytes[0] is offset lo.
                            const std::uint64_t a = offsets[distinct[k]], b = offsets[distinct[k] + 1];
                            if (b == a) continue;
                            invocations[k].input =
                                in::String{std::string(reinterpret_cast<const char*>(bytes.data() + (a - lo)), b - a)};
                          }
                        });
    const auto records = QV_TRY(text_records(device, std::move(invocations), family, zones, cancel));
    // Records by dictionary id, for the ids the rows hold.
    by_id.resize(entries);
    for (std::size_t k = 0; k < records.size(); ++k) by_id[distinct[k]] = records[k];
  }
  return rows_of_texts(rows, by_id);
}

// A list's text items as rows of ids into its distinct texts, in the order
// first met; a null item has none, an item of another type is absent, as
// the reference leaves it.
Result<std::pair<TextRows, std::vector<std::string_view>>> item_texts(std::span<const execution::ResultValue> items) {
  TextRows rows{std::vector<std::uint32_t>(items.size(), kNoText), 0};
  std::vector<std::string_view> distinct;
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (std::size_t r = 0; r < items.size(); ++r) {
    const auto* v = items[r].as_scalar();
    if (!v) return fail(ErrorCode::CorruptStorage, "Metal temporal list item is not a scalar value");
    if (v->is_null()) continue;
    if (v->kind() != types::ValueKind::String) {
      rows.ids[r] = kOtherType;
      continue;
    }
    const std::string_view text = v->as_string().view();
    const auto [it, added] = index.try_emplace(text, static_cast<std::uint32_t>(distinct.size()));
    if (added) distinct.push_back(text);
    rows.ids[r] = it->second;
    ++rows.texts;
  }
  if (distinct.size() >= kOtherType) return fail(refused("temporal arithmetic over this many distinct texts"));
  return std::pair{std::move(rows), std::move(distinct)};
}

// The zone table a kernel reads named datetimes' zones from, record index i
// naming names[i]: a zone's intervals from the zone database, or for a zone
// the host names by an offset ("+00:00") one interval at that offset. It
// holds the names up to the first that is neither: a record naming that one
// or a later one finds no zone there, and the kernels leave its row to the
// host.
struct ZoneTable {
  std::size_t names = 0;  // how many of the run's names it was built from
  mtl::Rc<mtl::Buffer> buffer;
  ZoneTableArgs args{};
};

Result<ZoneTable> zone_table(DeviceWork& work, const std::vector<std::string>& names) {
  std::vector<std::uint8_t> bytes(4, 0);
  const auto append = [&](const void* p, std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + size);
  };
  std::uint32_t held = 0;
  for (const auto& name : names) {
    std::vector<execution::ResidentNamedZoneInterval> fixed;
    const auto rules = execution::cached_named_zone_rules(name);
    if (!rules) {
      const auto offset = execution::parse_fixed_timezone_seconds(name);
      if (!offset) break;
      fixed.push_back({execution::kNamedZoneTableStart, execution::kNamedZoneTableEnd, *offset});
    }
    const auto& intervals = rules ? rules->intervals : fixed;
    if (name.size() > UINT16_MAX || intervals.size() > UINT32_MAX) break;
    const auto length = static_cast<std::uint16_t>(name.size());
    const auto count = static_cast<std::uint32_t>(intervals.size());
    append(&length, 2);
    append(name.data(), name.size());
    append(&count, 4);
    for (const auto& iv : intervals) {
      append(&iv.start, 8);
      append(&iv.end, 8);
      append(&iv.offset, 4);
    }
    ++held;
  }
  std::memcpy(bytes.data(), &held, 4);
  if (bytes.size() > UINT32_MAX) return fail(refused("a zone table past 32-bit addressing"));
  ZoneTable table;
  table.names = names.size();
  table.args = {0, 0, static_cast<std::uint32_t>(bytes.size()), held, 0};
  table.buffer = QV_TRY(work.upload(std::as_bytes(std::span(bytes))));
  return table;
}

// The record's tag and word 4 for a datetime in the zone `text` names, as
// the reference's register holds it: a fixed offset where the text is that
// offset's canonical text ("+05:30"), else the zone by name among the run's
// names ("UTC", "Europe/Berlin").
std::pair<std::uint32_t, std::uint32_t> held_zone(const std::string& text, ZoneNames& zones) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    const auto offset = execution::parse_fixed_timezone_seconds(text);
    const auto canonical = offset ? execution::resident_fixed_offset_timezone(*offset) : Result<std::string>();
    if (offset && canonical && *canonical == text) return {kDateTime, static_cast<std::uint32_t>(*offset)};
  }
  return {kNamedDateTime, zones.of(text)};
}

// The zone map of a datetime property's rows: per dictionary id the record's
// tag and word 4 of the zone it names, as the reference's register holds
// it: a fixed offset where the zone's text is that offset's canonical text
// ("+05:30"), else the zone by name among the run's names ("UTC",
// "Europe/Berlin"). Ids no valid row holds map to 0, which no record has.
Result<std::vector<std::uint32_t>> datetime_zones(const GpuResident& image, const PropertyBinding& b,
                                                  ZoneNames& zones) {
  const auto* column = b.columns[2].first;
  if (!column || !*column || !*b.validity)
    return b.rows == 0 ? Result<std::vector<std::uint32_t>>(std::vector<std::uint32_t>(2, 0))
                       : fail(ErrorCode::CorruptStorage, "resident datetime column lost its zones or validity");
  const auto ids = QV_TRY(tensor_to_host<std::uint32_t>(**column));
  const auto validity = QV_TRY(tensor_to_host<std::uint8_t>(**b.validity));
  if (ids.size() < b.rows || validity.size() < b.rows)
    return fail(ErrorCode::CorruptStorage, "resident datetime column is shorter than its rows");
  if (!image.node_properties.dictionary)
    return fail(ErrorCode::CorruptStorage, "resident datetime column has no dictionary");
  const StringDictionary& dictionary = *image.node_properties.dictionary;
  const auto offsets = QV_TRY(tensor_to_host<std::uint32_t>(dictionary.offsets));
  const std::uint64_t entries = offsets.empty() ? 0 : offsets.size() - 1;
  std::vector<std::uint32_t> map(2 * std::max<std::uint64_t>(entries, 1), 0);
  std::vector<std::uint8_t> seen(entries, 0);
  for (std::uint64_t r = 0; r < b.rows; ++r) {
    if (validity[r] != 1) continue;
    if (ids[r] >= entries) return fail(ErrorCode::CorruptStorage, "resident datetime zone id is past its dictionary");
    seen[ids[r]] = 1;
  }
  const auto bytes =
      dictionary.bytes ? QV_TRY(tensor_to_host<std::uint8_t>(*dictionary.bytes)) : std::vector<std::uint8_t>{};
  for (std::uint64_t id = 0; id < entries; ++id) {
    if (!seen[id]) continue;
    if (offsets[id + 1] < offsets[id] || offsets[id + 1] > bytes.size())
      return fail(ErrorCode::CorruptStorage, "resident text dictionary offsets are out of order");
    const std::string text(reinterpret_cast<const char*>(bytes.data() + offsets[id]), offsets[id + 1] - offsets[id]);
    std::tie(map[2 * id], map[2 * id + 1]) = held_zone(text, zones);
  }
  return map;
}

// Every property source bound before any device work; none for the others.
Result<std::vector<PropertyBinding>> bind_sources(const GpuResident* image,
                                                  const ResidentTemporalArithmeticRequest& request) {
  std::vector<PropertyBinding> bindings(request.sources.size());
  for (std::size_t j = 0; j < request.sources.size(); ++j)
    if (std::holds_alternative<source::DurationProperty>(request.sources[j]) ||
        (std::holds_alternative<source::TemporalProperty>(request.sources[j]) && !text_source(request, j)))
      bindings[j] = QV_TRY(bind_property(*image, request.sources[j]));
  return bindings;
}

// The relation the instructions run over: one row, a range's values, a
// list's items, or the rows of one scan or the product of two.
struct Relation {
  const rows::Range* range = nullptr;
  const rows::ParameterList* list = nullptr;
  std::vector<std::vector<std::uint32_t>> selected;  // each scan's rows
  std::uint64_t n = 1;
};

Result<Relation> relation_of(const tensor::MetalDevice& device, const GpuResident* image,
                             const ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) {
  Relation r;
  r.range = std::get_if<rows::Range>(&request.rows);
  r.list = std::get_if<rows::ParameterList>(&request.rows);
  if (r.list) {
    r.n = r.list->items.size();
    if (r.n > request.capacities.maximum_rows)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal temporal arithmetic list exceeds its admitted row capacity");
  }
  if (r.range) {
    r.n = QV_TRY(r.range->range.value_count());
    if (r.n > request.capacities.maximum_rows)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal temporal arithmetic list exceeds its admitted row capacity");
  }
  if (!request.scans.empty()) {
    r.selected = QV_TRY(scanned_rows(device, *image, request));
    r.n = r.selected[0].size();
    if (r.selected.size() == 2) {
      // Left-major: every right row for each left row, as the reference
      // forms the product.
      if (__builtin_mul_overflow(r.selected[0].size(), r.selected[1].size(), &r.n))
        return fail(ErrorCode::ResultBudgetExceeded, "Metal temporal arithmetic Cartesian relation overflow");
      if (r.n > request.capacities.maximum_rows)
        return fail(ErrorCode::ResultBudgetExceeded,
                    "Metal temporal arithmetic Cartesian relation exceeds its admitted capacity");
    }
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  }
  if (r.n > request.capacities.maximum_rows)
    return fail(ErrorCode::ResultBudgetExceeded,
                "Metal temporal arithmetic relation exceeds its admitted row capacity");
  if (r.n >= kMaxRows) return fail(refused("temporal arithmetic over this many rows"));
  return r;
}

// The constant sources, each built by the device's map kernel of its
// constructor, or read by its text kernel (a datetime held as the
// reference holds it, its zone among the run's names).
Result<std::vector<Record>> constant_sources(const tensor::MetalDevice& device,
                                             const ResidentTemporalArithmeticRequest& request, ZoneNames& zones,
                                             const types::CancellationToken& cancel) {
  std::vector<Record> constants(request.sources.size());
  for (std::size_t j = 0; j < request.sources.size(); ++j) {
    const auto* literal = std::get_if<source::Literal>(&request.sources[j]);
    if (!literal) continue;
    const auto one = std::span(&literal->invocation, 1);
    auto values = QV_TRY(std::holds_alternative<in::String>(literal->invocation.input)
                             ? device_temporal_text_batch(device, one, cancel)
                             : device_temporal_map_batch(device, one, literal->invocation.function, cancel));
    if (values.size() != 1) return fail(corrupt());
    const auto* text = std::get_if<in::String>(&literal->invocation.input);
    // The text kernel reads no instant at a zero offset written in digits,
    // which the host reads.
    if (text && literal->invocation.function == execution::ResidentTemporalValueFunction::DateTime &&
        std::holds_alternative<out::InvalidArgument>(values[0]) && zero_offset_at(text->text))
      return fail(refused("a datetime text at a zero offset written in digits"));
    auto record = text ? encode(QV_TRY(held_datetime(values[0], text->text)), &zones) : encode(values[0]);
    if (!record) return fail(refused("temporal arithmetic of a datetime constant"));
    constants[j] = *record;
  }
  return constants;
}

// One run's device phase: the sources' registers, then the instructions'
// (their kernels queued on `work` in register order), then every register
// read back. `zones` gains the names the registers' records index, in the
// order they are met.
struct ArithmeticRun {
  const tensor::MetalDevice& device;
  const GpuResident* image;
  const ResidentTemporalArithmeticRequest& request;
  const types::CancellationToken& cancel;
  const Relation& relation;
  const std::vector<PropertyBinding>& bindings;
  const std::vector<Record>& constants;
  ZoneNames& zones;
  const shaders::MetalTemporalPipelines& set;
  DeviceWork& work;
  std::uint64_t n = relation.n;
  std::size_t s = request.sources.size();
  std::uint64_t register_bytes = std::max<std::uint64_t>(n, 1) * kWords * sizeof(std::uint32_t);
  std::vector<Register> file = std::vector<Register>(s + request.instructions.size());
  // Sources whose receipt the host counts: texts and list items.
  std::vector<std::optional<Reading>> item_readings = std::vector<std::optional<Reading>>(s);
  std::vector<mtl::Rc<mtl::Buffer>> scan_rows{};
  Record null_record{};
  std::vector<TextRows> texts = std::vector<TextRows>(s);
  std::vector<std::vector<std::string_view>> item_distinct =
      std::vector<std::vector<std::string_view>>(s);  // a list's distinct texts
  std::optional<ZoneTable> table{};
  // A datetime truncated from a value without a zone is in UTC.
  std::uint32_t utc_zone = 0;
  // Constant operands: an integer, a float, or null.
  std::vector<Record> operand_records{};

  bool scanned() const { return !request.scans.empty(); }

  Result<Register> null_register() {
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(std::as_bytes(std::span(&null_record, 1))));
    return Register{std::move(buffer), true};
  }

  // A text source: only conversions read it, from the ids gathered here;
  // its receipt is counted here, its device register never read.
  Result<void> text_source_register(std::size_t j) {
    if (std::holds_alternative<source::RowItem>(request.sources[j])) {
      auto [rows_of_items, distinct] = QV_TRY(item_texts(relation.list->items));
      texts[j] = std::move(rows_of_items);
      item_distinct[j] = std::move(distinct);
    } else if (!scanned()) {
      return fail(refused("a text property without a scan"));
    } else {
      texts[j] =
          QV_TRY(text_rows(*image, std::get<source::TemporalProperty>(request.sources[j]), relation.selected, n));
    }
    Reading reading;
    reading.non_null = texts[j].texts;
    item_readings[j] = reading;
    file[j] = QV_TRY(null_register());
    return {};
  }

  // A property of a scanned node, gathered on the device for each
  // relation row.
  Result<void> property_register(std::size_t j) {
    const PropertyBinding& b = bindings[j];
    if (b.kind == 0) {
      file[j] = QV_TRY(null_register());
      return {};
    }
    const BoundColumn validity = QV_TRY(work.column(*b.validity, tensor::DType::U8));
    std::array<BoundColumn, 4> values;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto& [column, dtype] = b.columns[k];
      values[k] = QV_TRY(work.column(column ? *column : std::nullopt, dtype));
      if (column && values[k].count < b.rows)
        return fail(ErrorCode::CorruptStorage, "resident property column is shorter than its rows");
    }
    if (validity.count < b.rows)
      return fail(ErrorCode::CorruptStorage, "resident property validity is shorter than its rows");
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(register_bytes));
    file[j] = {std::move(buffer), false};
    std::uint32_t zone_ids = 0;
    if (b.kind == 9) {
      // Datetimes: the fourth column is the zone map of their ids.
      const auto map = QV_TRY(datetime_zones(*image, b, zones));
      if (map.size() / 2 > UINT32_MAX) return fail(refused("a datetime column of this many zone texts"));
      zone_ids = static_cast<std::uint32_t>(map.size() / 2);
      mtl::Rc<mtl::Buffer> zone_map = QV_TRY(work.upload(std::as_bytes(std::span(map))));
      values[3] = BoundColumn{std::move(zone_map), 0, map.size()};
    }
    if (n > 0) {
      // The relation row's node of the source's scan.
      const auto& selected = relation.selected;
      const std::size_t of = b.scan;
      const auto divisor = static_cast<std::uint32_t>(of == 0 && selected.size() == 2 ? selected[1].size() : 1);
      const auto modulus = static_cast<std::uint32_t>(selected[of].size());
      work.dispatch(set[shaders::TemporalKernel::ArithmeticProperty],
                    {scan_rows[of], validity, values[0], values[1], values[2], values[3], file[j].buffer},
                    PropertyArgs{n, b.rows, b.kind, divisor, modulus, zone_ids}, n);
    }
    return {};
  }

  // A list's items as records, encoded where the host holds them.
  Result<void> item_register(std::size_t j) {
    const auto& items_of = relation.list->items;
    const VT type = std::get<source::RowItem>(request.sources[j]).type;
    std::vector<Record> items(std::max<std::uint64_t>(n, 1));
    std::vector<std::uint8_t> bad(n, 0);
    // Datetimes name their zones among the run's, one row after another.
    for (std::uint64_t r = 0; type == VT::DateTime && r < n; ++r) {
      const auto* v = items_of[r].as_scalar();
      if (!v) return fail(ErrorCode::CorruptStorage, "Metal temporal list item is not a scalar value");
      if (v->is_null()) continue;
      if (v->kind() != types::ValueKind::ZonedDateTime) {
        items[r][0] = kAbsent;
        continue;
      }
      const auto z = v->as_zoned_date_time();
      if (z.nanos >= kNanosPerSecond) return fail(refused("a datetime item past its second"));
      const auto [tag, word] = held_zone(std::string(z.timezone.view()), zones);
      items[r][0] = tag;
      put(items[r], 1, z.seconds);
      items[r][3] = z.nanos;
      items[r][4] = word;
    }
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, type == VT::DateTime ? 0 : n, kRowGrain),
                        [&](const tbb::blocked_range<std::uint64_t>& rs) {
                          for (std::uint64_t r = rs.begin(); r != rs.end(); ++r) {
                            auto record = encode_item(items_of[r], type);
                            if (record) {
                              items[r] = *record;
                            } else {
                              bad[r] = 1;
                            }
                          }
                        });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end())
      return fail(ErrorCode::CorruptStorage, "Metal temporal list item is not a scalar value");
    // The host wrote these rows: their receipt is counted here, not read back.
    Reading reading;
    for (std::uint64_t r = 0; r < n; ++r) reading.non_null += items[r][0] != kNull && items[r][0] != kAbsent;
    item_readings[j] = reading;
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(std::as_bytes(std::span(items))));
    file[j] = {std::move(buffer), false};
    return {};
  }

  // A range's values, written on the device.
  Result<void> range_register(std::size_t j) {
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(register_bytes));
    file[j] = {std::move(buffer), false};
    if (n > 0)
      work.dispatch(set[shaders::TemporalKernel::ArithmeticRange], {file[j].buffer},
                    RangeArgs{n, relation.range->range.start, relation.range->range.step}, n);
    return {};
  }

  Result<void> load_sources() {
    for (const auto& rows_of_scan : relation.selected)
      scan_rows.push_back(QV_TRY(work.upload(std::as_bytes(std::span(rows_of_scan)))));
    for (std::size_t j = 0; j < s; ++j) {
      const bool literal = std::holds_alternative<source::Literal>(request.sources[j]);
      if (text_source(request, j)) {
        QV_CHECK(text_source_register(j));
      } else if (scanned() && !literal) {
        QV_CHECK(property_register(j));
      } else if (literal) {
        mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(std::as_bytes(std::span(constants[j]))));
        file[j] = {std::move(buffer), true};
      } else if (relation.list) {
        QV_CHECK(item_register(j));
      } else {
        QV_CHECK(range_register(j));
      }
    }
    utc_zone = zones.of("UTC");
    operand_records.reserve(2 * request.instructions.size());
    return {};
  }

  Result<Register> operand_register(const execution::ResidentTemporalArithmeticOperand& o) {
    if (const auto* reg = std::get_if<operand::Register>(&o)) return file[reg->index];
    Record r{};
    if (const auto* i = std::get_if<operand::Integer>(&o)) {
      r[0] = kInteger;
      put(r, 1, i->value);
    } else if (const auto* f = std::get_if<operand::FloatBits>(&o)) {
      r[0] = kFloat;
      put(r, 1, static_cast<std::int64_t>(f->bits));
    }
    operand_records.push_back(r);
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(std::as_bytes(std::span(operand_records.back()))));
    return Register{std::move(buffer), true};
  }

  // The zones the earlier registers' records name: their indices never
  // change as later conversions add zones.
  Result<const ZoneTable*> current_table() {
    if (!table || table->names != zones.names.size()) table = QV_TRY(zone_table(work, zones.names));
    return &*table;
  }

  // A conversion of a text source: each distinct text read once by the
  // device's text kernel, the records laid out a relation row each.
  Result<void> convert_texts(std::size_t k) {
    const auto& instruction = request.instructions[k];
    const std::uint16_t from_register = std::get<operand::Register>(instruction.left).index;
    const auto& from = texts[from_register];
    const std::int64_t family = std::get<operand::Integer>(instruction.right).value;
    std::vector<Record> records;
    if (std::holds_alternative<source::RowItem>(request.sources[from_register])) {
      const auto& distinct = item_distinct[from_register];
      std::vector<execution::ResidentTemporalValueInvocation> invocations(distinct.size());
      for (std::size_t d = 0; d < distinct.size(); ++d)
        invocations[d] = {static_cast<execution::ResidentTemporalValueFunction>(family),
                          in::String{std::string(distinct[d])}};
      records = rows_of_texts(from, QV_TRY(text_records(device, std::move(invocations), family, zones, cancel)));
    } else {
      records = QV_TRY(converted_texts(device, *image, from, family, zones, cancel));
    }
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(std::as_bytes(std::span(records))));
    file[s + k] = {std::move(buffer), false};
    return {};
  }

  // A map constructor: the rows' entries packed side by side, the
  // constructor reading each row's run of them with their keys. The
  // entries end just before the constructor, each with its key, as the
  // reference reads them.
  Result<void> construct_map(std::size_t k) {
    const auto& instruction = request.instructions[k];
    const auto* from = std::get_if<operand::Register>(&instruction.left);
    const auto* packed_code = std::get_if<operand::Integer>(&instruction.right);
    if (!from || !packed_code || packed_code->value < 0)
      return fail(ErrorCode::CorruptStorage, "Metal temporal map constructor lost its entries");
    const std::size_t first = from->index;
    const auto code = static_cast<std::uint32_t>(packed_code->value);
    const std::uint32_t entries = code % 32;
    if (first < s || first + entries != s + k)
      return fail(ErrorCode::CorruptStorage, "Metal temporal map constructor lost its entries");
    std::vector<std::uint32_t> keys(std::max<std::uint32_t>(entries, 1), 0);
    for (std::uint32_t e = 0; e < entries; ++e) {
      const auto& entry = request.instructions[first - s + e];
      const auto* key = std::get_if<operand::Integer>(&entry.right);
      if (entry.operation != fn::Entry || !key || key->value < 1 || key->value > 30)
        return fail(ErrorCode::CorruptStorage, "Metal temporal map entry lost its key");
      keys[e] = static_cast<std::uint32_t>(key->value);
    }
    mtl::Rc<mtl::Buffer> key_buffer = QV_TRY(work.upload(std::as_bytes(std::span(keys))));
    mtl::Rc<mtl::Buffer> packed = QV_TRY(work.scratch(register_bytes * std::max<std::uint32_t>(entries, 1)));
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(register_bytes));
    file[s + k] = {std::move(buffer), false};
    if (n == 0) return {};
    for (std::uint32_t e = 0; e < entries; ++e)
      work.dispatch(set[shaders::TemporalKernel::ArithmeticPack], {file[first + e].buffer, packed},
                    PackArgs{n, e, entries}, n);
    const ZoneTable* t = QV_TRY(current_table());
    work.dispatch(
        set[shaders::TemporalKernel::Arithmetic], {packed, key_buffer, file[s + k].buffer, t->buffer},
        ArithmeticArgs{n, static_cast<std::uint32_t>(instruction.operation), entries, 0, code, t->args, utc_zone, 0},
        n);
    return {};
  }

  // Any other instruction: one kernel over its two operands' rows.
  Result<void> apply(std::size_t k) {
    const auto& instruction = request.instructions[k];
    const Register left = QV_TRY(operand_register(instruction.left));
    const Register right = QV_TRY(operand_register(instruction.right));
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(register_bytes));
    file[s + k] = {std::move(buffer), false};
    if (n == 0) return {};
    const ZoneTable* t = QV_TRY(current_table());
    // A truncation's family and unit, or a component's accessor, which the
    // request's validation bounded.
    const auto* code = std::get_if<operand::Integer>(&instruction.right);
    const auto truncation = (instruction.operation == fn::Truncate || instruction.operation == fn::Component ||
                             instruction.operation == fn::Convert) &&
                                    code
                                ? static_cast<std::uint32_t>(code->value)
                                : 0;
    work.dispatch(set[shaders::TemporalKernel::Arithmetic], {left.buffer, right.buffer, file[s + k].buffer, t->buffer},
                  ArithmeticArgs{n, static_cast<std::uint32_t>(instruction.operation), left.constant ? 0u : 1u,
                                 right.constant ? 0u : 1u, truncation, t->args, utc_zone, 0},
                  n);
    return {};
  }

  Result<void> run_instructions() {
    for (std::size_t k = 0; k < request.instructions.size(); ++k) {
      const auto& instruction = request.instructions[k];
      if (instruction.operation == fn::Convert &&
          text_source(request, std::get<operand::Register>(instruction.left).index)) {
        QV_CHECK(convert_texts(k));
      } else if (instruction.operation == fn::Construct) {
        QV_CHECK(construct_map(k));
      } else {
        QV_CHECK(apply(k));
      }
    }
    return {};
  }

  // Every register read back and checked: the receipts (the relation's,
  // the scans', the product's, then one a register) and the first error.
  Result<std::optional<execution::ResidentTemporalArithmeticStatus>> read_registers(
      std::vector<execution::ResidentExecutionReceipt>& receipts) {
    const auto& m = request.manifest;
    const auto receipt = [&](const execution::ResidentExecutionObligation& o, std::uint64_t a, std::uint64_t b) {
      receipts.push_back({request.execution, o, a, b, execution::ResidentDeviceCompletion::Metal});
    };
    const auto& selected = relation.selected;
    if (relation.range || relation.list) receipt(*m.rows_obligation, n, n);
    for (std::size_t k = 0; k < selected.size(); ++k)
      receipt(m.scan_obligations[k], image->node_count, selected[k].size());
    if (selected.size() == 2) receipt(*m.cartesian_obligation, selected[0].size() + selected[1].size(), n);
    std::optional<execution::ResidentTemporalArithmeticStatus> failure;
    for (std::size_t j = 0; j < file.size(); ++j) {
      const auto& obligation = j < s ? m.source_obligations[j] : m.instruction_obligations[j - s];
      const auto* records = static_cast<const std::uint32_t*>(file[j].buffer->contents());
      Reading reading;
      if (j < s && item_readings[j]) {
        reading = *item_readings[j];
      } else if (file[j].constant) {
        // A constant row stands for every row; a failed constant fails even
        // a relation without rows, as the reference's source does.
        Reading one = QV_TRY(read_register(records, 1, false, zones.names));
        if (one.refused) return fail(refused("a temporal arithmetic row past 64 bits or the zone table"));
        reading.non_null = one.non_null * n;
        if (one.first_error) reading.first_error = 0, reading.first_error_state = one.first_error_state;
      } else {
        const bool entry = j >= s && request.instructions[j - s].operation == fn::Entry;
        reading = QV_TRY(read_register(records, n, j < s && scanned(), zones.names, entry));
        if (reading.refused) return fail(refused("a temporal arithmetic row past 64 bits or the zone table"));
      }
      if (reading.first_error && !failure)
        failure = execution::ResidentTemporalArithmeticStatus{
            reading.first_error_state == State::RangeError ? StatusKind::TemporalRange : StatusKind::QueryType,
            obligation};
      receipt(obligation, n, reading.non_null);
    }
    return failure;
  }

  // The outputs' columns, each row decoded and of its output's type.
  Result<std::vector<execution::ResidentTemporalArithmeticColumn>> read_outputs() const {
    std::vector<execution::ResidentTemporalArithmeticColumn> columns;
    columns.reserve(request.outputs.size());
    for (const auto& output : request.outputs) {
      const auto* records = static_cast<const std::uint32_t*>(file[output.register_].buffer->contents());
      execution::ResidentTemporalArithmeticColumn column{output.value_type, std::vector<ResidentTemporalValue>(n),
                                                         std::vector<std::uint8_t>(n, 0)};
      std::vector<std::uint8_t> bad(n, 0);
      types::parallel_for(
          tbb::blocked_range<std::uint64_t>(0, n, kRowGrain), [&](const tbb::blocked_range<std::uint64_t>& rs) {
            for (std::uint64_t r = rs.begin(); r != rs.end(); ++r) {
              auto cell = decode(std::span<const std::uint32_t, kWords>(records + r * kWords, kWords), zones.names);
              if (!cell || cell->state != State::Value) {
                bad[r] = 1;
                continue;
              }
              const bool valid = !std::holds_alternative<out::Null>(cell->value);
              // A register's rows hold its type's values.
              if (valid && !holds(output.value_type, cell->value)) {
                bad[r] = 1;
                continue;
              }
              column.validity[r] = valid ? 1 : 0;
              column.values[r] = std::move(cell->value);
            }
          });
      if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return fail(corrupt());
      columns.push_back(std::move(column));
    }
    return columns;
  }
};

Result<ResidentTemporalArithmeticResult> run(const tensor::MetalDevice& device, const GpuResident* image,
                                             const ResidentTemporalArithmeticRequest& request,
                                             const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (const auto why = unanswered(request)) return fail(refused(*why));
  if (!request.scans.empty() && !image) return fail(refused("temporal arithmetic over scans without the device image"));
  const std::vector<PropertyBinding> bindings = QV_TRY(bind_sources(image, request));
  const Relation relation = QV_TRY(relation_of(device, image, request, cancel));
  ZoneNames zones;
  const std::vector<Record> constants = QV_TRY(constant_sources(device, request, zones, cancel));
  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  ArithmeticRun arithmetic{device, image, request, cancel, relation, bindings, constants, zones, *pipelines, work};
  QV_CHECK(arithmetic.load_sources());
  QV_CHECK(arithmetic.run_instructions());
  const std::uint64_t n = relation.n;
  if (n > 0) QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  std::vector<execution::ResidentExecutionReceipt> receipts;
  receipts.reserve(arithmetic.file.size() + 2);
  const auto failure = QV_TRY(arithmetic.read_registers(receipts));
  std::vector<execution::ResidentTemporalArithmeticColumn> columns;
  if (!failure) columns = QV_TRY(arithmetic.read_outputs());
  receipts.push_back({request.execution, request.manifest.final_obligation, n, failure ? 0 : n,
                      execution::ResidentDeviceCompletion::Metal});
  return ResidentTemporalArithmeticResult::completed(request, execution::ResidentDeviceCompletion::Metal,
                                                     failure.value_or(execution::ResidentTemporalArithmeticStatus{}), n,
                                                     std::move(columns), std::move(receipts));
}

}  // namespace temporal_arithmetic_device

types::Result<TemporalArithmeticCell> decode_temporal_arithmetic_record(
    std::span<const std::uint32_t, kTemporalArithmeticRecordWords> words, std::span<const std::string> zones) {
  return temporal_arithmetic_device::decode(words, zones);
}

types::Result<std::vector<std::uint32_t>> decode_temporal_arithmetic_selection(std::span<const std::uint8_t> mask) {
  return temporal_arithmetic_device::selection_rows(mask);
}

types::Result<execution::ResidentTemporalArithmeticResult> device_temporal_arithmetic(
    const tensor::MetalDevice& device, const GpuResident* image,
    const execution::ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) {
  return temporal_arithmetic_device::run(device, image, request, cancel);
}

types::Result<execution::ResidentTemporalArithmeticResult> device_temporal_arithmetic(
    const tensor::MetalDevice& device, const execution::ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel) {
  return temporal_arithmetic_device::run(device, nullptr, request, cancel);
}

}  // namespace qv::gpu
