#include "gpu/metal/temporal_arithmetic.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/result/value.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/temporal_programs.h"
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

constexpr std::size_t kWords = kTemporalArithmeticRecordWords;
using Record = std::array<std::uint32_t, kWords>;

enum Tag : std::uint32_t {
  kNull = 0,
  kDate = 1,
  kLocalTime = 2,
  kTime = 3,
  kLocalDateTime = 4,
  kDuration = 6,
  kInteger = 8,
  kFloat = 10,  // a constant operand only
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

struct ArithmeticArgs {
  std::uint64_t row_count;
  std::uint32_t operation;
  std::uint32_t left_stride;
  std::uint32_t right_stride;
  std::uint32_t reserved;
};
struct RangeArgs {
  std::uint64_t row_count;
  std::int64_t start;
  std::int64_t step;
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

// A record for a value the host holds (a constant): none for a value the
// kernels do not take.
std::optional<Record> encode(const ResidentTemporalValue& v) {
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

// Why the kernels cannot run the request; none when they can.
std::optional<std::string_view> unanswered(const ResidentTemporalArithmeticRequest& r) {
  if (!r.scans.empty()) return "temporal arithmetic over scans";
  const bool range = std::holds_alternative<rows::Range>(r.rows);
  const bool list = std::holds_alternative<rows::ParameterList>(r.rows);
  for (const auto& s : r.sources) {
    if (const auto* item = std::get_if<source::RowItem>(&s)) {
      if (range ? item->type != VT::Integer : !list || !(device_type(item->type) || item->type == VT::Float))
        return "temporal arithmetic over list items of this type";
    } else if (const auto* literal = std::get_if<source::Literal>(&s)) {
      const auto& i = literal->invocation;
      if (i.function == execution::ResidentTemporalValueFunction::DateTime) return "datetime arithmetic";
      const bool built = std::holds_alternative<in::Null>(i.input) || std::holds_alternative<in::Map>(i.input) ||
                         std::holds_alternative<in::Other>(i.input);
      if (!built) return "temporal arithmetic of a value its map kernels do not build";
    } else {
      return "temporal arithmetic over properties";
    }
  }
  for (const auto& i : r.instructions) {
    if (i.operation < Op::Add || i.operation > Op::Divide) return "temporal functions";
    if (!device_type(i.output_type)) return "temporal arithmetic of datetimes or invalid types";
  }
  return std::nullopt;
}

Result<TemporalArithmeticCell> decode(std::span<const std::uint32_t, kWords> r) {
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
// the error.
Result<Reading> read_register(const std::uint32_t* records, std::uint64_t n) {
  const std::uint64_t chunks = (n + kRowGrain - 1) / kRowGrain;
  std::vector<Reading> parts(chunks);
  std::vector<std::uint8_t> bad(chunks, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& c) {
    for (std::uint64_t k = c.begin(); k != c.end(); ++k) {
      Reading& part = parts[k];
      for (std::uint64_t r = k * kRowGrain; r < std::min(n, (k + 1) * kRowGrain); ++r) {
        auto cell = decode(std::span<const std::uint32_t, kWords>(records + r * kWords, kWords));
        if (!cell) {
          bad[k] = 1;
          break;
        }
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

// The value a register's type must hold.
bool holds(VT type, const ResidentTemporalValue& v) {
  return execution::temporal_arithmetic_value_matches_type(v, type);
}

Result<ResidentTemporalArithmeticResult> run(const tensor::MetalDevice& device,
                                             const ResidentTemporalArithmeticRequest& request,
                                             const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (const auto why = unanswered(request)) return fail(refused(*why));
  const auto& m = request.manifest;
  const auto* range = std::get_if<rows::Range>(&request.rows);
  const auto* list = std::get_if<rows::ParameterList>(&request.rows);
  std::uint64_t n = 1;
  if (list) {
    n = list->items.size();
    if (n > request.capacities.maximum_rows)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal temporal arithmetic list exceeds its admitted row capacity");
  }
  if (range) {
    n = QV_TRY(range->range.value_count());
    if (n > request.capacities.maximum_rows)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal temporal arithmetic list exceeds its admitted row capacity");
  }
  if (n > request.capacities.maximum_rows)
    return fail(ErrorCode::ResultBudgetExceeded,
                "Metal temporal arithmetic relation exceeds its admitted row capacity");
  if (n >= kMaxRows) return fail(refused("temporal arithmetic over this many rows"));
  const std::uint64_t rows_bound = std::max<std::uint64_t>(n, 1);
  const std::size_t s = request.sources.size();
  const std::size_t count = s + request.instructions.size();

  // The constant sources, each built by the device's map kernel of its
  // constructor.
  std::vector<Record> constants(s);
  for (std::size_t j = 0; j < s; ++j) {
    const auto* literal = std::get_if<source::Literal>(&request.sources[j]);
    if (!literal) continue;
    auto values = QV_TRY(
        device_temporal_map_batch(device, std::span(&literal->invocation, 1), literal->invocation.function, cancel));
    if (values.size() != 1) return fail(corrupt());
    auto record = encode(values[0]);
    if (!record) return fail(refused("temporal arithmetic of a datetime constant"));
    constants[j] = *record;
  }

  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  std::vector<Register> file(count);
  std::vector<std::optional<Reading>> item_readings(s);
  const std::uint64_t register_bytes = rows_bound * kWords * sizeof(std::uint32_t);
  for (std::size_t j = 0; j < s; ++j) {
    if (std::holds_alternative<source::Literal>(request.sources[j])) {
      mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(std::as_bytes(std::span(constants[j]))));
      file[j] = {std::move(buffer), true};
    } else if (list) {
      // The items as records, encoded where the host holds them.
      const VT type = std::get<source::RowItem>(request.sources[j]).type;
      std::vector<Record> items(rows_bound);
      std::vector<std::uint8_t> bad(n, 0);
      types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kRowGrain),
                          [&](const tbb::blocked_range<std::uint64_t>& rs) {
                            for (std::uint64_t r = rs.begin(); r != rs.end(); ++r) {
                              auto record = encode_item(list->items[r], type);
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
    } else {
      mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(register_bytes));
      file[j] = {std::move(buffer), false};
      if (n > 0)
        work.dispatch((*pipelines)[shaders::TemporalKernel::ArithmeticRange], {file[j].buffer},
                      RangeArgs{n, range->range.start, range->range.step}, n);
    }
  }
  // Constant operands: an integer, a float, or null.
  std::vector<Record> operand_records;
  operand_records.reserve(2 * request.instructions.size());
  const auto operand_register = [&](const execution::ResidentTemporalArithmeticOperand& o) -> Result<Register> {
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
  };
  for (std::size_t k = 0; k < request.instructions.size(); ++k) {
    const auto& instruction = request.instructions[k];
    const Register left = QV_TRY(operand_register(instruction.left));
    const Register right = QV_TRY(operand_register(instruction.right));
    mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(register_bytes));
    file[s + k] = {std::move(buffer), false};
    if (n == 0) continue;
    work.dispatch((*pipelines)[shaders::TemporalKernel::Arithmetic], {left.buffer, right.buffer, file[s + k].buffer},
                  ArithmeticArgs{n, static_cast<std::uint32_t>(instruction.operation), left.constant ? 0u : 1u,
                                 right.constant ? 0u : 1u, 0},
                  n);
  }
  if (n > 0) QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());

  // Every register read back and checked, its receipt and its first error.
  std::vector<execution::ResidentExecutionReceipt> receipts;
  receipts.reserve(count + 2);
  const auto receipt = [&](const execution::ResidentExecutionObligation& o, std::uint64_t a, std::uint64_t b) {
    receipts.push_back({request.execution, o, a, b, execution::ResidentDeviceCompletion::Metal});
  };
  if (range || list) receipt(*m.rows_obligation, n, n);
  std::optional<execution::ResidentTemporalArithmeticStatus> failure;
  for (std::size_t j = 0; j < count; ++j) {
    const auto& obligation = j < s ? m.source_obligations[j] : m.instruction_obligations[j - s];
    const auto* records = static_cast<const std::uint32_t*>(file[j].buffer->contents());
    Reading reading;
    if (j < s && item_readings[j]) {
      reading = *item_readings[j];
    } else if (file[j].constant) {
      // A constant row stands for every row; a failed constant fails even
      // a relation without rows, as the reference's source does.
      Reading one = QV_TRY(read_register(records, 1));
      if (one.refused) return fail(refused("a temporal arithmetic step past 64 bits"));
      reading.non_null = one.non_null * n;
      if (one.first_error) reading.first_error = 0, reading.first_error_state = one.first_error_state;
    } else {
      reading = QV_TRY(read_register(records, n));
      if (reading.refused) return fail(refused("a temporal arithmetic step past 64 bits"));
    }
    if (reading.first_error && !failure)
      failure = execution::ResidentTemporalArithmeticStatus{
          reading.first_error_state == State::RangeError ? StatusKind::TemporalRange : StatusKind::QueryType,
          obligation};
    receipt(obligation, n, reading.non_null);
  }

  std::vector<execution::ResidentTemporalArithmeticColumn> columns;
  if (!failure) {
    columns.reserve(request.outputs.size());
    for (const auto& output : request.outputs) {
      const auto* records = static_cast<const std::uint32_t*>(file[output.register_].buffer->contents());
      execution::ResidentTemporalArithmeticColumn column{output.value_type, std::vector<ResidentTemporalValue>(n),
                                                         std::vector<std::uint8_t>(n, 0)};
      std::vector<std::uint8_t> bad(n, 0);
      types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kRowGrain),
                          [&](const tbb::blocked_range<std::uint64_t>& rs) {
                            for (std::uint64_t r = rs.begin(); r != rs.end(); ++r) {
                              auto cell = decode(std::span<const std::uint32_t, kWords>(records + r * kWords, kWords));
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
  }
  receipt(m.final_obligation, n, failure ? 0 : n);
  return ResidentTemporalArithmeticResult::completed(request, execution::ResidentDeviceCompletion::Metal,
                                                     failure.value_or(execution::ResidentTemporalArithmeticStatus{}), n,
                                                     std::move(columns), std::move(receipts));
}

}  // namespace temporal_arithmetic_device

types::Result<TemporalArithmeticCell> decode_temporal_arithmetic_record(
    std::span<const std::uint32_t, kTemporalArithmeticRecordWords> words) {
  return temporal_arithmetic_device::decode(words);
}

types::Result<execution::ResidentTemporalArithmeticResult> device_temporal_arithmetic(
    const tensor::MetalDevice& device, const execution::ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel) {
  return temporal_arithmetic_device::run(device, request, cancel);
}

}  // namespace qv::gpu
