#include "cypher/resident/literal_columns.h"

#include <string_view>

#include "execution/temporal/result_bridge.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentRowColumn;
using execution::ResultValue;
using Type = execution::ResidentRowValueType;
using types::ValueKind;

constexpr std::uint64_t kU32Max = 4294967295ull;

std::optional<Type> column_type(ValueKind kind) {
  switch (kind) {
    case ValueKind::Boolean: return Type::Boolean;
    case ValueKind::Integer: return Type::Integer;
    case ValueKind::Float: return Type::Float;
    case ValueKind::String: return Type::String;
    case ValueKind::Date: return Type::Date;
    case ValueKind::LocalTime: return Type::LocalTime;
    case ValueKind::ZonedTime: return Type::ZonedTime;
    case ValueKind::LocalDateTime: return Type::LocalDateTime;
    case ValueKind::ZonedDateTime: return Type::ZonedDateTime;
    default: return std::nullopt;
  }
}

// Appends one text range; the running total must stay addressable by u32.
types::Result<void> append_text(ResidentRowColumn& c, std::string_view text, const char* overflow) {
  if (c.bytes.size() + text.size() > kU32Max)
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "{}", overflow);
  c.bytes.insert(c.bytes.end(), text.begin(), text.end());
  c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
  return {};
}

}  // namespace

std::optional<ResultValue> constant_result_value(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) {
    switch (l->value.kind()) {
      case LiteralValue::Kind::Null: return ResultValue(types::ScalarValue::null());
      case LiteralValue::Kind::Boolean: return ResultValue(types::ScalarValue::boolean(l->value.as_bool()));
      case LiteralValue::Kind::Integer: return ResultValue(types::ScalarValue::integer(l->value.as_int()));
      case LiteralValue::Kind::Float: return ResultValue(types::ScalarValue::float_(l->value.as_float()));
      case LiteralValue::Kind::String: return ResultValue(types::ScalarValue::string(l->value.as_string()));
      default: return std::nullopt;
    }
  }
  if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    return it->second;
  }
  if (const auto* list = e.get<expr::List>()) {
    ResultValue::List items;
    items.reserve(list->items.size());
    for (const auto& item : list->items) {
      auto v = constant_result_value(item, parameters);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return ResultValue(std::move(items));
  }
  if (const auto* f = e.get<expr::Function>()) {
    if (f->distinct || f->name.size() != 1 || f->arguments.size() != 1) return std::nullopt;
    const std::string_view name = f->name[0];
    if (name != "date" && name != "time" && name != "localtime" && name != "datetime" && name != "localdatetime")
      return std::nullopt;
    auto argument = constant_result_value(f->arguments[0], parameters);
    if (!argument) return std::nullopt;
    auto value = execution::evaluate_explicit_temporal_constructor(name, *argument);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

types::Result<std::optional<ResidentRowColumn>> typed_unwind_column(const Expression& e, const Parameters& parameters) {
  using Out = std::optional<ResidentRowColumn>;
  const auto value = constant_result_value(e, parameters);
  if (!value) return Out();
  const ResultValue::List* list = value->as_list();
  if (!list) return Out();
  std::optional<Type> type;
  for (const ResultValue& item : *list) {
    const types::ScalarValue* s = item.as_scalar();
    if (!s) return Out();
    if (s->kind() == ValueKind::Null) continue;
    const auto t = column_type(s->kind());
    if (!t || (type && *type != *t)) return Out();
    type = t;
  }
  ResidentRowColumn c = ResidentRowColumn::empty(type.value_or(Type::Integer));
  for (const ResultValue& item : *list) {
    const types::ScalarValue& s = *item.as_scalar();
    const bool present = s.kind() != ValueKind::Null;
    c.validity.push_back(present ? 1 : 0);
    switch (c.type) {
      case Type::Boolean: c.bytes.push_back(present && s.as_boolean() ? 1 : 0); break;
      case Type::Integer: c.ints.push_back(present ? s.as_integer() : 0); break;
      case Type::Float: c.floats.push_back(present ? s.as_float() : 0.0); break;
      case Type::String:
        QV_CHECK(append_text(c, present ? s.as_string().view() : std::string_view(),
                             "resident STRING literal bytes exceed u32"));
        break;
      case Type::Date: c.ints.push_back(present ? s.as_date() : 0); break;
      case Type::LocalTime: c.ints.push_back(present ? s.as_local_time() : 0); break;
      case Type::ZonedTime: {
        const types::ZonedTime t = present ? s.as_zoned_time() : types::ZonedTime{};
        c.ints.push_back(t.nanos);
        c.offset_seconds.push_back(t.offset_seconds);
        break;
      }
      case Type::LocalDateTime: {
        const types::LocalDateTime t = present ? s.as_local_date_time() : types::LocalDateTime{};
        c.ints.push_back(t.seconds);
        c.nanos.push_back(t.nanos);
        break;
      }
      case Type::ZonedDateTime: {
        const types::ZonedDateTime t = present ? s.as_zoned_date_time() : types::ZonedDateTime{};
        c.ints.push_back(t.seconds);
        c.nanos.push_back(t.nanos);
        QV_CHECK(append_text(c, present ? t.timezone.view() : std::string_view(),
                             "resident timezone literal bytes exceed u32"));
        break;
      }
      case Type::List: return Out();
    }
  }
  return Out(std::move(c));
}

}  // namespace qv::cypher::resident
