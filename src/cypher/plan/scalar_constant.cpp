#include "cypher/plan/scalar_constant.h"

namespace qv::cypher {

std::optional<types::ScalarValue> scalar_constant(const Expression& e, const Parameters& parameters) {
  if (auto* l = e.get<expr::Literal>()) {
    const LiteralValue& v = l->value;
    switch (v.kind()) {
      case LiteralValue::Kind::Null: return types::ScalarValue();
      case LiteralValue::Kind::Boolean: return types::ScalarValue::boolean(v.as_bool());
      case LiteralValue::Kind::Integer: return types::ScalarValue::integer(v.as_int());
      case LiteralValue::Kind::Float: return types::ScalarValue::float_(v.as_float());
      case LiteralValue::Kind::String: return types::ScalarValue::string(v.as_string());
      case LiteralValue::Kind::Bytes: {
        auto b = v.as_string();
        return types::ScalarValue::bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
      }
    }
  }
  if (auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    if (auto* s = it->second.as_scalar()) return *s;
  }
  return std::nullopt;
}

}  // namespace qv::cypher
