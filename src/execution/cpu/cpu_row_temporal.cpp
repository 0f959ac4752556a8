#include "execution/cpu/cpu_row_temporal.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "execution/temporal/result_bridge.h"
#include "types/document.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using T = ResidentRowValueType;

constexpr std::uint64_t kPollStride = 4096;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool temporal(T type) {
  return type == T::Date || type == T::LocalTime || type == T::ZonedTime || type == T::LocalDateTime ||
         type == T::ZonedDateTime;
}

// Rows every component list of the column holds.
std::uint64_t rows_of(const ResidentRowColumn& c) {
  std::uint64_t n = std::min<std::uint64_t>(c.validity.size(), c.ints.size());
  if (c.type == T::ZonedTime) n = std::min<std::uint64_t>(n, c.offset_seconds.size());
  if (c.type == T::LocalDateTime || c.type == T::ZonedDateTime) n = std::min<std::uint64_t>(n, c.nanos.size());
  if (c.type == T::ZonedDateTime) n = std::min<std::uint64_t>(n, c.offsets.empty() ? 0 : c.offsets.size() - 1);
  return n;
}

std::string_view zone_of(const ResidentRowColumn& c, std::size_t i) {
  const std::uint32_t start = c.offsets[i], end = c.offsets[i + 1];
  if (start > end || end > c.bytes.size()) return {};
  return {reinterpret_cast<const char*>(c.bytes.data()) + start, end - start};
}

// Row i (valid) as a stored value; none for a zone text that is not UTF-8.
std::optional<ScalarValue> row_value(const ResidentRowColumn& c, std::size_t i) {
  switch (c.type) {
    case T::Date: return ScalarValue::date(c.ints[i]);
    case T::LocalTime: return ScalarValue::local_time(c.ints[i]);
    case T::ZonedTime: return ScalarValue::zoned_time(types::ZonedTime{c.ints[i], c.offset_seconds[i]});
    case T::LocalDateTime: return ScalarValue::local_date_time(types::LocalDateTime{c.ints[i], c.nanos[i]});
    case T::ZonedDateTime: {
      const std::string_view zone = zone_of(c, i);
      if (!types::document::is_valid_utf8(zone)) return std::nullopt;
      return ScalarValue::zoned_date_time(
          types::ZonedDateTime{c.ints[i], c.nanos[i], types::SharedText::copy_of(zone)});
    }
    default: return std::nullopt;
  }
}

Result<void> append_text(ResidentRowColumn& out, std::string_view text) {
  if (out.bytes.size() + text.size() >= kU32Max)
    return fail(ErrorCode::ResultBudgetExceeded, "resident row program scratch shape overflow");
  out.bytes.insert(out.bytes.end(), text.begin(), text.end());
  out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
  return {};
}

}  // namespace

Result<ResidentRowColumn> temporal_accessor(const ResidentRowColumn& column, std::uint8_t id,
                                            const types::CancellationToken& cancel) {
  if (!temporal(column.type))
    return fail(ErrorCode::QueryType, "resident temporal accessor received a non-temporal column");
  const auto accessor = static_cast<ResidentTemporalAccessor>(id);
  const bool text = accessor == ResidentTemporalAccessor::Timezone || accessor == ResidentTemporalAccessor::Offset;
  const std::uint64_t n = rows_of(column);
  ResidentRowColumn out = ResidentRowColumn::empty(text ? T::String : T::Integer);
  out.validity.reserve(n);
  if (text) {
    out.offsets.reserve(n + 1);
  } else {
    out.ints.reserve(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollStride == 0 && cancel.is_cancelled()) return fail(ErrorCode::Cancelled, "GPU operation cancelled");
    std::optional<ScalarValue> result;
    if (column.validity[i] != 0) {
      auto value = row_value(column, i);
      if (!value) return fail(ErrorCode::CorruptStorage, "resident temporal accessor timezone is not UTF-8");
      ScalarValue got = QV_TRY(evaluate_temporal_accessor(*value, accessor));
      if (got.kind() != types::ValueKind::Null) {
        if (text && got.kind() != types::ValueKind::String)
          return fail(ErrorCode::Internal, "validated string temporal accessor returned an integer");
        if (!text && got.kind() != types::ValueKind::Integer)
          return fail(ErrorCode::Internal, "validated integer temporal accessor returned a string");
        result = std::move(got);
      }
    }
    out.validity.push_back(result ? 1 : 0);
    if (text) {
      QV_CHECK(append_text(out, result ? result->as_string().view() : std::string_view()));
    } else {
      out.ints.push_back(result ? result->as_integer() : 0);
    }
  }
  return out;
}

Result<ResidentRowColumn> temporal_add_duration(const ResidentRowColumn& column, std::int64_t months, std::int64_t days,
                                                std::int64_t seconds, std::int32_t nanos,
                                                const types::CancellationToken& cancel) {
  if (!temporal(column.type))
    return fail(ErrorCode::Internal, "validated temporal duration operand changed to a non-temporal type");
  const std::uint64_t n = rows_of(column);
  std::uint64_t widest = 0;
  for (std::size_t i = 0; column.type == T::ZonedDateTime && i + 1 < column.offsets.size(); ++i)
    if (column.offsets[i + 1] > column.offsets[i])
      widest = std::max<std::uint64_t>(widest, column.offsets[i + 1] - column.offsets[i]);
  ResidentRowColumn out = ResidentRowColumn::empty(column.type);
  out.validity.reserve(n);
  out.ints.reserve(n);
  if (column.type == T::ZonedTime) out.offset_seconds.reserve(n);
  if (column.type == T::LocalDateTime || column.type == T::ZonedDateTime) out.nanos.reserve(n);
  if (column.type == T::ZonedDateTime) out.offsets.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollStride == 0 && cancel.is_cancelled()) return fail(ErrorCode::Cancelled, "GPU operation cancelled");
    const bool valid = column.validity[i] != 0;
    out.validity.push_back(valid ? 1 : 0);
    ScalarValue sum;
    if (valid) {
      auto value = row_value(column, i);
      if (!value)
        return fail(ErrorCode::CorruptStorage, "resident zoned-datetime duration operand has invalid timezone UTF-8");
      auto moved = apply_duration_to_temporal_scalar(*value, months, days, seconds, nanos);
      // A row the arithmetic refuses leaves the statement to the host, which
      // reports its own error (its operators word some refusals otherwise).
      if (!moved && (moved.error().code() == ErrorCode::QueryType || moved.error().code() == ErrorCode::TemporalRange))
        return fail(ErrorCode::GpuAdmissionFailure, "a row the temporal duration arithmetic refuses is the host's");
      sum = QV_TRY(std::move(moved));
      if (sum.kind() != value->kind())
        return fail(ErrorCode::Internal, "shared temporal duration arithmetic returned the wrong scalar type");
    }
    switch (column.type) {
      case T::Date: out.ints.push_back(valid ? sum.as_date() : 0); break;
      case T::LocalTime: out.ints.push_back(valid ? sum.as_local_time() : 0); break;
      case T::ZonedTime: {
        const types::ZonedTime t = valid ? sum.as_zoned_time() : types::ZonedTime{};
        out.ints.push_back(t.nanos);
        out.offset_seconds.push_back(t.offset_seconds);
        break;
      }
      case T::LocalDateTime: {
        const types::LocalDateTime t = valid ? sum.as_local_date_time() : types::LocalDateTime{};
        out.ints.push_back(t.seconds);
        out.nanos.push_back(t.nanos);
        break;
      }
      default: {
        const types::ZonedDateTime t = valid ? sum.as_zoned_date_time() : types::ZonedDateTime{};
        const std::string_view zone = valid ? t.timezone.view() : std::string_view();
        if (zone.size() > widest)
          return fail(ErrorCode::Internal, "shared temporal duration arithmetic expanded the timezone shape");
        out.ints.push_back(t.seconds);
        out.nanos.push_back(t.nanos);
        QV_CHECK(append_text(out, zone));
        break;
      }
    }
  }
  return out;
}

}  // namespace qv::execution
