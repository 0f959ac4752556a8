#include "execution/backend/resident_match_key.h"

#include <cmath>

#include "execution/result/number_compare.h"

namespace qv::execution {

std::optional<ResidentMatchKey> exact_float_key(double f) noexcept {
  if (std::isnan(f)) return std::nullopt;
  if (const std::optional<std::int64_t> i = number_compare::exact_integer(f)) return ResidentMatchKey(*i);
  return ResidentMatchKey(f);
}

bool resident_match_key_kind(types::ValueKind kind) noexcept {
  using types::ValueKind;
  return kind == ValueKind::Null || kind == ValueKind::Integer || kind == ValueKind::Float ||
         kind == ValueKind::String || kind == ValueKind::Boolean;
}

std::optional<ResidentMatchKey> resident_match_key(const types::ScalarValue& v) {
  using types::ValueKind;
  switch (v.kind()) {
    case ValueKind::Integer: return ResidentMatchKey(v.as_integer());
    case ValueKind::String: return ResidentMatchKey(std::string(v.as_string().view()));
    case ValueKind::Boolean: return ResidentMatchKey(v.as_boolean());
    case ValueKind::Float: return exact_float_key(v.as_float());
    default: return std::nullopt;
  }
}

bool resident_stored_holds_key(const std::optional<types::ScalarValue>& stored, const ResidentMatchKey& want) {
  if (!stored) return false;
  const std::optional<ResidentMatchKey> key = resident_match_key(*stored);
  return key && *key == want;
}

}  // namespace qv::execution
