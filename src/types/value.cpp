#include "types/value.h"

#include <array>
#include <cmath>

namespace qv::types {
namespace {

constexpr std::array<std::string_view, kValueKindCount> kValueKindNames{
    "null",       "boolean",    "integer",         "float",           "string",   "bytes", "date",
    "local_time", "zoned_time", "local_date_time", "zoned_date_time", "duration", "list",  "map",
};

}  // namespace

std::string_view value_kind_name(ValueKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kValueKindNames.size() ? kValueKindNames[i] : std::string_view("unknown");
}

std::span<const std::string_view> value_kind_names() noexcept { return kValueKindNames; }

void ScalarValue::wrong_kind(ValueKind wanted) const {
  panicf("scalar value of kind {} read as {}", value_kind_name(kind_), value_kind_name(wanted));
}

bool operator==(const ScalarValue& a, const ScalarValue& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ValueKind::Null: return true;
    case ValueKind::Boolean: return a.small_ == b.small_;
    case ValueKind::Integer:
    case ValueKind::Date:
    case ValueKind::LocalTime: return a.p_.w.a == b.p_.w.a;
    case ValueKind::Float:
      if (std::isnan(a.p_.f)) return std::isnan(b.p_.f);
      return a.p_.f == b.p_.f;
    case ValueKind::String:
    case ValueKind::Bytes: return a.p_.buf == b.p_.buf;
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime: return a.p_.w.a == b.p_.w.a && a.small_ == b.small_;
    case ValueKind::ZonedDateTime:
      return a.p_.zdt.seconds == b.p_.zdt.seconds && a.small_ == b.small_ && a.p_.zdt.timezone == b.p_.zdt.timezone;
    case ValueKind::Duration:
      return a.p_.w.a == b.p_.w.a && a.p_.w.b == b.p_.w.b && a.p_.w.c == b.p_.w.c && a.small_ == b.small_;
    case ValueKind::List: return a.p_.list == b.p_.list;
    case ValueKind::Map: return a.p_.map == b.p_.map;
  }
  return false;
}

}  // namespace qv::types
