#include "execution/temporal/values.h"

#include <algorithm>

#include "execution/temporal/internal.h"

namespace qv::execution {

std::string_view scalar_kind_name(ScalarKind kind) noexcept {
  switch (kind) {
    case ScalarKind::Null: return "NULL";
    case ScalarKind::Boolean: return "BOOLEAN";
    case ScalarKind::Integer: return "INTEGER";
    case ScalarKind::Float: return "FLOAT";
    case ScalarKind::String: return "STRING";
    case ScalarKind::Bytes: return "BYTES";
    case ScalarKind::Date: return "DATE";
    case ScalarKind::LocalTime: return "LOCAL TIME";
    case ScalarKind::ZonedTime: return "ZONED TIME";
    case ScalarKind::LocalDateTime: return "LOCAL DATETIME";
    case ScalarKind::ZonedDateTime: return "ZONED DATETIME";
    case ScalarKind::Duration: return "DURATION";
    case ScalarKind::List: return "LIST";
    case ScalarKind::Map: return "MAP";
  }
  return "UNKNOWN";
}

ScalarKind scalar_kind(const TemporalScalar& v) noexcept {
  switch (v.index()) {
    case 0: return ScalarKind::Null;
    case 1: return ScalarKind::Boolean;
    case 2: return ScalarKind::Integer;
    case 3: return ScalarKind::Float;
    case 4: return ScalarKind::String;
    case 5: return std::get<OpaqueValue>(v).kind;
    case 6: return ScalarKind::Date;
    case 7: return ScalarKind::LocalTime;
    case 8: return ScalarKind::ZonedTime;
    case 9: return ScalarKind::LocalDateTime;
    case 10: return ScalarKind::ZonedDateTime;
    default: return ScalarKind::Duration;
  }
}

TemporalArgMap make_arg_map(std::vector<std::pair<std::string, TemporalArg>> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

}  // namespace qv::execution
