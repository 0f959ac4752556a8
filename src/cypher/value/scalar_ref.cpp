#include "cypher/value/scalar_ref.h"

namespace qv::cypher::value {

using types::ScalarValue;
using types::ValueKind;

namespace {

// Between a String and a value of another kind only the kinds decide the
// answer, so an empty String (which owns nothing) stands in for a borrowed one.
const ScalarValue& stand_in(const ScalarRef& r) noexcept {
  static const ScalarValue empty = ScalarValue::string(types::SharedText());
  return r.kind() == ValueKind::String ? empty : r.held();
}

}  // namespace

Ordering compare_scalar_refs(const ScalarRef& a, const ScalarRef& b) noexcept {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::String && kb == ValueKind::String) {
    const int c = a.text().compare(b.text());
    return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
  }
  if (ka == ValueKind::Integer && kb == ValueKind::Integer) {
    const std::int64_t x = a.held().as_integer(), y = b.held().as_integer();
    return x < y ? Ordering::Less : (x > y ? Ordering::Greater : Ordering::Equal);
  }
  return compare_plain_scalars(stand_in(a), stand_in(b));
}

Truth equal_scalar_refs(const ScalarRef& a, const ScalarRef& b) noexcept {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::String && kb == ValueKind::String) {
    return a.text() == b.text() ? Truth::True : Truth::False;
  }
  if (ka == ValueKind::Integer && kb == ValueKind::Integer) {
    return a.held().as_integer() == b.held().as_integer() ? Truth::True : Truth::False;
  }
  return equal_plain_scalars(stand_in(a), stand_in(b));
}

}  // namespace qv::cypher::value
