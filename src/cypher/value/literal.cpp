#include "cypher/value/literal.h"

namespace qv::cypher::value {

types::ScalarValue scalar_of_literal(const LiteralValue& v) {
  using types::ScalarValue;
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return ScalarValue::null();
    case LiteralValue::Kind::Boolean: return ScalarValue::boolean(v.as_bool());
    case LiteralValue::Kind::Integer: return ScalarValue::integer(v.as_int());
    case LiteralValue::Kind::Float: return ScalarValue::float_(v.as_float());
    case LiteralValue::Kind::String: return ScalarValue::string(v.as_string());
    case LiteralValue::Kind::Bytes: return ScalarValue::bytes(types::SharedBytes::copy_of(v.as_string()));
  }
  return ScalarValue::null();
}

}  // namespace qv::cypher::value
