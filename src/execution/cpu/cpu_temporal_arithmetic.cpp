// Temporal arithmetic on the CPU: the reference every device answer is judged
// against.

#include "execution/cpu/cpu_temporal_arithmetic.h"

#include "execution/backend/resident_temporal_arithmetic_functions.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_temporal_value.h"
#include "execution/result/value.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/result_bridge.h"
#include "execution/temporal/truncate.h"
#include "execution/temporal/between.h"
#include "execution/temporal/accessors.h"
#include "execution/temporal/duration.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::ScalarValue;
using Op = ResidentTemporalArithmeticOperation;
using StatusKind = ResidentTemporalArithmeticStatus::Kind;
namespace operand = temporal_arithmetic_operand;
namespace source = temporal_arithmetic_source;
namespace fn = temporal_arithmetic_function;
namespace rows_of_list = temporal_arithmetic_rows;

types::Error cancelled() { return types::Error(ErrorCode::Cancelled, "GPU operation cancelled"); }
types::Error corrupt(std::string message) { return types::Error(ErrorCode::CorruptStorage, std::move(message)); }

// A register cell: absent (the row failed) or a value, null included.
using Cell = std::optional<ScalarValue>;

struct Failure {
  std::optional<ResidentTemporalArithmeticStatus> first;
  void record(StatusKind kind, const ResidentExecutionObligation& at) {
    if (!first) first = ResidentTemporalArithmeticStatus{kind, at};
  }
};

std::uint64_t non_null(std::span<const Cell> column) {
  std::uint64_t n = 0;
  for (const auto& c : column) n += c && c->kind() != types::ValueKind::Null;
  return n;
}

// "+HH:MM" or "+HH:MM:SS" (either sign); none for anything else.
std::optional<std::int64_t> offset_of_text(std::string_view text) {
  if ((text.size() != 6 && text.size() != 9) || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const auto two = [&](std::size_t at) -> std::optional<int> {
    if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return std::nullopt;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  if (text[3] != ':' || (text.size() == 9 && text[6] != ':')) return std::nullopt;
  const auto h = two(1), m = two(4);
  const auto s = text.size() == 9 ? two(7) : std::optional<int>(0);
  if (!h || !m || !s) return std::nullopt;
  const std::int64_t total = std::int64_t{*h} * 3600 + *m * 60 + *s;
  return text[0] == '-' ? -total : total;
}

// The value kind a temporal register type holds.
types::ValueKind value_kind_of(ResidentTemporalArithmeticValueType type) {
  using VT = ResidentTemporalArithmeticValueType;
  switch (type) {
    case VT::Date: return types::ValueKind::Date;
    case VT::LocalTime: return types::ValueKind::LocalTime;
    case VT::Time: return types::ValueKind::ZonedTime;
    case VT::LocalDateTime: return types::ValueKind::LocalDateTime;
    case VT::DateTime: return types::ValueKind::ZonedDateTime;
    case VT::Duration: return types::ValueKind::Duration;
    case VT::Integer: return types::ValueKind::Integer;
    case VT::Float: return types::ValueKind::Float;
    default: return type == fn::Text ? types::ValueKind::String : types::ValueKind::Null;
  }
}

constexpr std::string_view kConstructorNames[] = {"date", "localtime", "time", "localdatetime", "datetime"};
constexpr std::string_view kTruncateNames[] = {"date.truncate", "localtime.truncate", "time.truncate",
                                               "localdatetime.truncate", "datetime.truncate"};

// One row of a function instruction, by the host's own temporal function
// with the host's arguments: none for an error (the host reports its own).
// A null argument gives null, as the host's function calls do.
std::optional<ScalarValue> evaluate_row_function(Op operation, std::int64_t code, const ScalarValue& left,
                                                 const ScalarValue& right) {
  if (left.kind() == types::ValueKind::Null || (fn::between(operation) && right.kind() == types::ValueKind::Null))
    return ScalarValue::null();
  std::optional<types::Result<TemporalScalar>> made;
  if (operation == fn::Convert) {
    const TemporalArg arg(temporal_scalar_of(left));
    made = code == fn::kDurationFamily ? duration_constructor(arg)
                                       : temporal_constructor(kConstructorNames[code], std::span(&arg, 1), 0);
  } else if (operation == fn::Truncate) {
    const TemporalArg args[] = {TemporalArg(TemporalScalar(StringValue{std::string(
                                    temporal_arithmetic_truncation_unit_name(static_cast<std::uint8_t>(code % 16)))})),
                                TemporalArg(temporal_scalar_of(left))};
    made = temporal_truncate(kTruncateNames[code / 16], args);
  } else if (fn::between(operation)) {
    static constexpr std::string_view kNames[] = {"duration.between", "duration.inmonths", "duration.indays",
                                                  "duration.inseconds"};
    const TemporalArg args[] = {TemporalArg(temporal_scalar_of(left)), TemporalArg(temporal_scalar_of(right))};
    made = temporal_duration_function(
        kNames[static_cast<std::uint8_t>(operation) - static_cast<std::uint8_t>(fn::Between)], args);
  } else if (operation == fn::Component) {
    made = temporal_property(temporal_scalar_of(left), accessor_name(static_cast<ResidentTemporalAccessor>(code)));
  } else {
    return std::nullopt;
  }
  if (!*made) return std::nullopt;
  auto scalar = scalar_value_of(**made);
  if (!scalar) return std::nullopt;
  return std::move(*scalar);
}

// The rows of a map constructor. The map argument is made once, its keys
// in the byte order a map argument holds them; each row sets its values
// from the entry registers before the host's constructor reads it. A row
// whose constructor fails is a type error, the host's error being its own.
types::Result<void> construct_rows(const ResidentTemporalArithmeticRequest& request, std::size_t k,
                                   std::span<const Cell> file, std::uint64_t n, std::span<Cell> column,
                                   const types::CancellationToken& cancel, Failure& failure) {
  const auto& instruction = request.instructions[k];
  const auto& obligation = request.manifest.instruction_obligations[k];
  const auto* first = std::get_if<operand::Register>(&instruction.left);
  const auto* code = std::get_if<operand::Integer>(&instruction.right);
  const std::size_t s = request.sources.size();
  if (!first || !code || code->value < 0 || first->index < s ||
      first->index + static_cast<std::size_t>(code->value % 32) != s + k)
    return fail(corrupt("CPU temporal map constructor lost its entries"));
  const std::int64_t family = code->value / 32;
  // The entries' keys, from their instructions, and their registers.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  for (std::size_t e = first->index; e < s + k; ++e) {
    const auto* key = std::get_if<operand::Integer>(&request.instructions[e - s].right);
    if (!key) return fail(corrupt("CPU temporal map entry lost its key"));
    order.emplace_back(temporal_arithmetic_map_key_name(static_cast<std::uint8_t>(key->value)), e);
  }
  std::sort(order.begin(), order.end());
  TemporalArgMap keys;
  keys.reserve(order.size());
  for (const auto& [name, e] : order) keys.emplace_back(std::string(name), TemporalArg());
  TemporalArg argument(std::move(keys));
  auto& entries = std::get<TemporalArgMap>(argument.value);
  for (std::uint64_t r = 0; r < n; ++r) {
    if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
    bool present = true;
    for (std::size_t i = 0; i < order.size() && present; ++i) {
      const Cell& cell = file[order[i].second * n + r];
      present = cell.has_value();
      if (present) entries[i].second = TemporalArg(temporal_scalar_of(*cell));
    }
    if (!present) {
      failure.record(StatusKind::QueryType, obligation);
      continue;
    }
    auto made = family == fn::kDurationFamily
                    ? duration_constructor(argument)
                    : temporal_constructor(kConstructorNames[family], std::span(&argument, 1), 0);
    auto scalar = made ? scalar_value_of(*made) : types::Result<ScalarValue>(std::unexpected(made.error()));
    if (!scalar) {
      failure.record(StatusKind::QueryType, obligation);
      continue;
    }
    column[r] = std::move(*scalar);
  }
  return {};
}

}  // namespace

types::Result<std::variant<ScalarValue, TemporalArithmeticUnsupported>> evaluate_resident_temporal_arithmetic(
    Op operation, const ScalarValue& left, const ScalarValue& right) {
  using Out = std::variant<ScalarValue, TemporalArithmeticUnsupported>;
  if (left.kind() == types::ValueKind::Null || right.kind() == types::ValueKind::Null) return Out(ScalarValue::null());
  // The host's operator entry points on result values turn away the same
  // combinations before converting: both operands are scalars here, so they
  // convert straight to the temporal module's shapes, without result values.
  const bool left_duration = left.kind() == types::ValueKind::Duration;
  const bool right_duration = right.kind() == types::ValueKind::Duration;
  bool applies = false;
  switch (operation) {
    case Op::Add:
    case Op::Multiply: applies = left_duration || right_duration; break;
    case Op::Subtract: applies = right_duration; break;
    case Op::Divide: applies = left_duration; break;
    default: break;  // a function, not an operator
  }
  if (!applies) return Out(TemporalArithmeticUnsupported{});
  const TemporalScalar l = temporal_scalar_of(left), r = temporal_scalar_of(right);
  std::optional<TemporalScalar> v;
  switch (operation) {
    case Op::Add: v = QV_TRY(evaluate_duration_addition(l, r)); break;
    case Op::Subtract: v = QV_TRY(evaluate_duration_subtraction(l, r)); break;
    case Op::Multiply: v = QV_TRY(evaluate_duration_multiplication(l, r)); break;
    case Op::Divide: v = QV_TRY(evaluate_duration_division(l, r)); break;
    default: break;
  }
  if (!v) return Out(TemporalArithmeticUnsupported{});
  return Out(QV_TRY(scalar_value_of(*v)));
}

types::Result<ResidentTemporalValue> cpu_scalar_to_resident_temporal(const ScalarValue& v) {
  switch (v.kind()) {
    case types::ValueKind::Null: return ResidentTemporalValue(temporal_value::Null{});
    case types::ValueKind::Integer: return ResidentTemporalValue(temporal_value::Integer{v.as_integer()});
    case types::ValueKind::Date: return ResidentTemporalValue(DateValue{v.as_date()});
    case types::ValueKind::LocalTime: return ResidentTemporalValue(LocalTimeValue{v.as_local_time()});
    case types::ValueKind::ZonedTime: {
      const auto z = v.as_zoned_time();
      return ResidentTemporalValue(ZonedTimeValue{z.nanos, z.offset_seconds});
    }
    case types::ValueKind::LocalDateTime: {
      const auto l = v.as_local_date_time();
      return ResidentTemporalValue(LocalDateTimeValue{l.seconds, l.nanos});
    }
    case types::ValueKind::ZonedDateTime: {
      const auto z = v.as_zoned_date_time();
      const std::string_view zone = z.timezone.view();
      // Fixed only where the published value renders back to the same text.
      if (const auto offset = offset_of_text(zone)) {
        auto text = resident_fixed_offset_timezone(*offset);
        if (text && *text == zone)
          return ResidentTemporalValue(
              temporal_value::FixedOffsetDateTime{z.seconds, z.nanos, static_cast<std::int32_t>(*offset)});
      }
      return ResidentTemporalValue(temporal_value::NamedDateTime{z.seconds, z.nanos, std::string(zone)});
    }
    case types::ValueKind::Duration: {
      const auto d = v.as_duration();
      return ResidentTemporalValue(DurationValue{d.months, d.days, d.seconds, d.nanos});
    }
    default: break;
  }
  return fail(corrupt(
      fmt::format("CPU temporal arithmetic attempted to publish unsupported scalar {}", static_cast<int>(v.kind()))));
}

types::Result<ResidentTemporalArithmeticConstant> cpu_temporal_arithmetic_constant(
    const ResidentTemporalValueInvocation& invocation) {
  const auto value = QV_TRY(evaluate_resident_temporal_invocation(invocation, {}, 0, DateValue{0}));
  if (std::holds_alternative<temporal_value::InvalidArgument>(value)) return ResidentTemporalArithmeticConstant();
  auto scalar = resident_temporal_value_scalar(value);
  if (!scalar) return fail(corrupt("CPU temporal source returned an unsupported register value"));
  return ResidentTemporalArithmeticConstant(std::move(*scalar));
}

types::Result<ResidentTemporalArithmeticResult> execute_cpu_temporal_arithmetic(
    const ResidentReference& image, const ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  return execute_validated_cpu_temporal_arithmetic(image, request, cancel);
}

types::Result<ResidentTemporalArithmeticResult> execute_validated_cpu_temporal_arithmetic(
    const ResidentReference& image, const ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel, std::span<const ResidentTemporalArithmeticConstant> constants) {
  if (cancel.is_cancelled()) return fail(cancelled());
  if (!constants.empty() && constants.size() != request.sources.size())
    return fail(ErrorCode::Internal, "CPU temporal arithmetic constants do not match the request's sources");
  const auto& m = request.manifest;
  std::vector<ResidentExecutionReceipt> receipts;
  receipts.reserve(1 + request.scans.size() + (m.cartesian_obligation ? 1 : 0) + request.sources.size() +
                   request.instructions.size() + 1);
  const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    receipts.push_back({request.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };

  // Rows from a list: one an item, in order.
  const auto* range = std::get_if<rows_of_list::Range>(&request.rows);
  const auto* list = std::get_if<rows_of_list::ParameterList>(&request.rows);
  std::uint64_t listed = 0;
  if (range || list) {
    if (!m.rows_obligation || !request.scans.empty())
      return fail(ErrorCode::Internal, "validated temporal arithmetic rows obligation vanished");
    listed = range ? QV_TRY(range->range.value_count()) : list->items.size();
    if (listed > request.capacities.maximum_rows)
      return fail(ErrorCode::ResultBudgetExceeded, "CPU temporal arithmetic list exceeds its admitted row capacity");
    receipt(*m.rows_obligation, listed, listed);
  }

  // Scans, in slot order.
  std::vector<std::vector<std::uint32_t>> kept(request.scans.size());
  for (std::size_t s = 0; s < request.scans.size(); ++s) {
    for (std::uint64_t slot = 0; slot < image.node_count; ++slot) {
      if (slot % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
      if (slot > UINT32_MAX)
        return fail(ErrorCode::ResultBudgetExceeded, "CPU temporal arithmetic node row exceeds u32");
      const auto row = static_cast<std::uint32_t>(slot);
      if (image.node_is_visible(row, request.scans[s].labels, request.layers.bits)) kept[s].push_back(row);
    }
    receipt(m.scan_obligations[s], image.node_count, kept[s].size());
  }

  // The relation: a row is one slot per scan. Without scans it is one row
  // that reads no node (no property source names a scan), held as no list.
  std::vector<std::array<std::uint32_t, 2>> rows;
  if (request.scans.empty()) {
  } else if (request.scans.size() == 1) {
    for (const auto slot : kept[0]) rows.push_back({slot, 0});
  } else {
    const std::uint64_t a = kept[0].size(), b = kept[1].size();
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
      return fail(ErrorCode::ResultBudgetExceeded, "CPU temporal arithmetic Cartesian relation overflow");
    if (product > request.capacities.maximum_rows)
      return fail(ErrorCode::ResultBudgetExceeded,
                  "CPU temporal arithmetic Cartesian relation exceeds its admitted capacity");
    for (const auto x : kept[0])
      for (const auto y : kept[1]) rows.push_back({x, y});
    if (!m.cartesian_obligation)
      return fail(ErrorCode::Internal, "validated temporal arithmetic Cartesian obligation vanished");
    receipt(*m.cartesian_obligation, a + b, product);
  }
  const std::uint64_t n = range || list ? listed : request.scans.empty() ? 1 : rows.size();
  if (n > request.capacities.maximum_rows)
    return fail(ErrorCode::ResultBudgetExceeded, "CPU temporal arithmetic relation exceeds its admitted row capacity");

  // One register file, register by register: register j's rows are
  // [j * n, (j + 1) * n).
  const std::size_t register_count = request.sources.size() + request.instructions.size();
  std::size_t cells = 0;
  if (__builtin_mul_overflow(register_count, n, &cells))
    return fail(ErrorCode::ResultBudgetExceeded, "CPU temporal arithmetic register file overflow");
  std::vector<Cell> file(cells);
  const auto register_rows = [&](std::size_t j) { return std::span<Cell>(file.data() + j * n, n); };
  Failure failure;
  for (std::size_t j = 0; j < request.sources.size(); ++j) {
    if (cancel.is_cancelled()) return fail(cancelled());
    const std::span<Cell> column = register_rows(j);
    if (const auto* p = std::get_if<source::DurationProperty>(&request.sources[j])) {
      for (std::uint64_t r = 0; r < n; ++r) {
        if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
        if (p->scan >= request.scans.size())
          return fail(corrupt("CPU temporal property source names an absent scan binding"));
        if (!p->property) {
          column[r] = ScalarValue::null();
          continue;
        }
        const auto value = QV_TRY(image.property_value(rows[r][p->scan], *p->property));
        if (!value || value->kind() == types::ValueKind::Null) {
          column[r] = ScalarValue::null();
        } else if (value->kind() == types::ValueKind::Duration) {
          const auto d = value->as_duration();
          if (d.nanos < 0 || d.nanos > 999'999'999)
            return fail(corrupt("resident DURATION row has invalid validity or canonical components"));
          column[r] = *value;
        }  // any other type stays absent: the first instruction reading it is a type error
      }
    } else if (const auto* t = std::get_if<source::TemporalProperty>(&request.sources[j])) {
      if (t->scan >= request.scans.size())
        return fail(corrupt("CPU temporal property source names an absent scan binding"));
      const types::ValueKind kind = value_kind_of(t->type);
      for (std::uint64_t r = 0; r < n; ++r) {
        if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
        const auto value = QV_TRY(image.property_value(rows[r][t->scan], t->property));
        if (!value || value->kind() == types::ValueKind::Null) {
          column[r] = ScalarValue::null();
        } else if (value->kind() == kind) {
          column[r] = *value;
        }  // another type stays absent, as above
      }
    } else if (const auto* item = std::get_if<source::RowItem>(&request.sources[j])) {
      if (range) {
        // Every value lies between start and end: formed unsigned, the sum
        // never overflows.
        auto value = static_cast<std::uint64_t>(range->range.start);
        for (std::uint64_t r = 0; r < n; ++r) {
          if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
          column[r] = ScalarValue::integer(static_cast<std::int64_t>(value));
          value += static_cast<std::uint64_t>(range->range.step);
        }
      } else if (list) {
        const types::ValueKind kind = value_kind_of(item->type);
        for (std::uint64_t r = 0; r < n; ++r) {
          if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
          const auto* value = list->items[r].as_scalar();
          if (!value) return fail(corrupt("CPU temporal list item is not a scalar value"));
          if (value->is_null()) {
            column[r] = ScalarValue::null();
          } else if (value->kind() == kind) {
            column[r] = *value;
          }  // another type stays absent, as a property's does
        }
      } else {
        return fail(corrupt("CPU temporal item source has no list rows"));
      }
    } else {
      const auto& literal = std::get<source::Literal>(request.sources[j]);
      const auto value =
          constants.empty() ? QV_TRY(cpu_temporal_arithmetic_constant(literal.invocation)) : constants[j];
      if (!value) {
        failure.record(StatusKind::QueryType, m.source_obligations[j]);
      } else {
        for (auto& c : column) c = *value;
      }
    }
    receipt(m.source_obligations[j], n, non_null(column));
  }

  // An operand's rows: a register before the instruction, or a constant
  // every row reads (held in `constant`).
  struct Rows {
    const Cell* cells = nullptr;
    bool per_row = false;
    const Cell& at(std::uint64_t r) const { return per_row ? cells[r] : *cells; }
  };
  const auto rows_of = [&](const ResidentTemporalArithmeticOperand& o, std::size_t before,
                           Cell& constant) -> types::Result<Rows> {
    if (const auto* reg = std::get_if<operand::Register>(&o)) {
      if (reg->index >= before) return fail(corrupt("CPU temporal arithmetic operand register is not row-aligned"));
      return Rows{file.data() + std::size_t{reg->index} * n, true};
    }
    if (const auto* i = std::get_if<operand::Integer>(&o)) {
      constant = ScalarValue::integer(i->value);
    } else if (const auto* f = std::get_if<operand::FloatBits>(&o)) {
      constant = ScalarValue::float_(std::bit_cast<double>(f->bits));
    } else {
      constant = ScalarValue::null();
    }
    return Rows{&constant, false};
  };
  for (std::size_t k = 0; k < request.instructions.size(); ++k) {
    const auto& instruction = request.instructions[k];
    const auto& obligation = m.instruction_obligations[k];
    const std::size_t at = request.sources.size() + k;
    const std::span<Cell> column = register_rows(at);
    Cell left_constant, right_constant;
    const Rows left_rows = QV_TRY(rows_of(instruction.left, at, left_constant));
    const Rows right_rows = QV_TRY(rows_of(instruction.right, at, right_constant));
    if (instruction.operation == fn::Entry) {
      // The entry's value, which its constructor reads.
      for (std::uint64_t r = 0; r < n; ++r) {
        if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
        const Cell& value = left_rows.at(r);
        if (!value) {
          failure.record(StatusKind::QueryType, obligation);
          continue;
        }
        column[r] = *value;
      }
      receipt(obligation, n, non_null(column));
      continue;
    }
    if (instruction.operation == fn::Construct) {
      QV_CHECK(construct_rows(request, k, file, n, column, cancel, failure));
      receipt(obligation, n, non_null(column));
      continue;
    }
    const bool function = fn::function(instruction.operation);
    // The function's constant operand (a family, a unit, an accessor); the
    // request's validation admitted it for the operation.
    const auto* code = std::get_if<operand::Integer>(&instruction.right);
    if (function && !fn::between(instruction.operation) && !code)
      return fail(corrupt("CPU temporal function instruction lost its constant operand"));
    for (std::uint64_t r = 0; r < n; ++r) {
      if (r % 4096 == 0 && cancel.is_cancelled()) return fail(cancelled());
      const Cell& left = left_rows.at(r);
      const Cell& right = right_rows.at(r);
      if (!left || !right) {
        failure.record(StatusKind::QueryType, obligation);
        continue;
      }
      if (function) {
        auto value = evaluate_row_function(instruction.operation, code ? code->value : 0, *left, *right);
        if (!value) {
          failure.record(StatusKind::QueryType, obligation);
          continue;
        }
        column[r] = std::move(*value);
        continue;
      }
      auto value = evaluate_resident_temporal_arithmetic(instruction.operation, *left, *right);
      if (!value) {
        const auto code = value.error().code();
        if (code != ErrorCode::QueryType && code != ErrorCode::TemporalRange) return std::unexpected(value.error());
        failure.record(code == ErrorCode::QueryType ? StatusKind::QueryType : StatusKind::TemporalRange, obligation);
        continue;
      }
      if (auto* scalar = std::get_if<ScalarValue>(&*value)) {
        column[r] = std::move(*scalar);
      } else {
        failure.record(StatusKind::QueryType, obligation);
      }
    }
    receipt(obligation, n, non_null(column));
  }

  std::vector<ResidentTemporalArithmeticColumn> columns;
  if (!failure.first) {
    columns.reserve(request.outputs.size());
    for (const auto& output : request.outputs) {
      if (output.register_ >= register_count)
        return fail(corrupt("CPU temporal arithmetic output register disappeared"));
      ResidentTemporalArithmeticColumn column{output.value_type, {}, {}};
      column.values.reserve(n);
      column.validity.reserve(n);
      for (const Cell& cell : register_rows(output.register_)) {
        if (!cell) return fail(corrupt("successful CPU temporal completion contains an invalid cell"));
        const bool valid = cell->kind() != types::ValueKind::Null;
        column.values.push_back(valid ? QV_TRY(cpu_scalar_to_resident_temporal(*cell))
                                      : ResidentTemporalValue(temporal_value::Null{}));
        column.validity.push_back(valid ? 1 : 0);
      }
      columns.push_back(std::move(column));
    }
  }
  receipt(m.final_obligation, n, failure.first ? 0 : n);
  if (cancel.is_cancelled()) return fail(cancelled());
  const auto status = failure.first.value_or(ResidentTemporalArithmeticStatus{});
  return ResidentTemporalArithmeticResult::completed(request, ResidentDeviceCompletion::CpuReference, status, n,
                                                     std::move(columns), std::move(receipts));
}

namespace {

// The backend's run of a validated request.
types::Result<ResidentTemporalArithmeticResult> run_validated(
    const CpuBackend& backend, const ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel,
    std::span<const ResidentTemporalArithmeticConstant> constants = {}) {
  if (cancel.is_cancelled()) return fail(cancelled());
  const auto image = backend.resident(request.generation.project);
  if (!image)
    return fail(ErrorCode::GpuAdmissionFailure,
                fmt::format("project {} has no complete resident image", request.generation.project.uuid.to_string()));
  if (!request.targets(*image))
    return fail(ErrorCode::GpuAdmissionFailure,
                "CPU temporal arithmetic request targets a stale or differently shaped resident generation");
  // The request is immutable and was validated above: neither its scratch
  // figure nor the run checks it again.
  const std::uint64_t scratch = QV_TRY(request.validated_scratch_bytes());
  auto reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  return execute_validated_cpu_temporal_arithmetic(*image, request, cancel, constants);
}

}  // namespace

types::Result<ResidentTemporalArithmeticResult> CpuBackend::execute_temporal_arithmetic_program(
    const ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const {
  QV_CHECK(request.validate());
  return run_validated(*this, request, cancel);
}

types::Result<ResidentTemporalArithmeticResult> execute_built_temporal_arithmetic_program(
    const CpuBackend& backend, const BuiltResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel) {
  const ResidentTemporalArithmeticRequest* held = request.get();
  if (!held) return fail(ErrorCode::Internal, "resident temporal arithmetic request was moved away before its run");
  return run_validated(backend, *held, cancel, request.constants());
}

}  // namespace qv::execution
