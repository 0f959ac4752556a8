#include "cypher/resident/temporal_encoding.h"

#include <bit>
#include <cstring>
#include <limits>

#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentTemporalValueFunction;
using execution::ResidentTemporalValueInput;
namespace in = execution::temporal_input;
using Family = ResidentTemporalValueFunction;

constexpr std::uint8_t kFormat = 0x01;
constexpr std::uint8_t kTypeNull = 0;
constexpr std::uint8_t kTypeInteger = 1;
constexpr std::uint8_t kTypeFloat = 2;
constexpr std::uint8_t kTypeString = 3;
constexpr std::uint8_t kTypeNested = 4;
constexpr std::uint8_t kTypeUnrepresentable = 5;
constexpr std::uint8_t kTypeRegister = 6;
constexpr std::uint8_t kNestedMap = 0xFF;
constexpr std::uint8_t kSlotNull = 0;
constexpr std::uint8_t kSlotText = 1;
constexpr std::uint8_t kSlotOther = 2;
constexpr std::uint8_t kSlotMap = 3;
constexpr std::uint8_t kKeyNanosecond = 14;
constexpr std::uint8_t kKeyEpochSeconds = 19;
constexpr std::uint8_t kKeyEpochMillis = 20;
// A constructor's map argument restarts the map depth at 0, so the depth
// alone does not bound how far the encoders descend: this counts every map
// and nested call on the way down.
constexpr std::size_t kMaxNesting = 64;

void put_u8(TemporalBytes& b, std::uint8_t v) { b.push_back(v); }
void put_u16(TemporalBytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u64(TemporalBytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::string_view view_of(const TemporalBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool put_literal(TemporalBytes& b, const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: put_u8(b, kTypeNull); return true;
    case LiteralValue::Kind::Integer:
      put_u8(b, kTypeInteger);
      put_u64(b, static_cast<std::uint64_t>(v.as_int()));
      return true;
    case LiteralValue::Kind::Float:
      put_u8(b, kTypeFloat);
      put_u64(b, std::bit_cast<std::uint64_t>(v.as_float()));
      return true;
    case LiteralValue::Kind::String: put_u8(b, kTypeString); return append_temporal_map_bytes(b, v.as_string());
    default: put_u8(b, kTypeUnrepresentable); return true;
  }
}

const types::ScalarValue* parameter_scalar(const std::string& name, const Parameters& parameters) {
  auto it = parameters.find(name);
  return it == parameters.end() ? nullptr : it->second.as_scalar();
}

// A call of one name part, not DISTINCT, with exactly one argument.
const expr::Function* one_argument_call(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || f->arguments.size() != 1) return nullptr;
  return f;
}

struct Encoder {
  const Parameters& parameters;
  bool* substituted = nullptr;
  std::size_t nesting = 0;

  bool map(TemporalBytes& out, std::span<const MapEntry> entries, std::size_t depth, const TemporalScope* scope) {
    if (entries.size() > 255 || depth >= kTemporalMapMaxDepth || nesting >= kMaxNesting) return false;
    ++nesting;
    TemporalBytes b{kFormat, static_cast<std::uint8_t>(entries.size())};
    bool ok = true;
    for (const MapEntry& entry : entries) {
      put_u8(b, execution::resident_temporal_map_key_code(entry.key));
      if (!value(b, entry.value, depth + 1, scope)) {
        ok = false;
        break;
      }
    }
    --nesting;
    if (!ok) return false;
    out = std::move(b);
    return true;
  }

  bool value(TemporalBytes& b, const Expression& e, std::size_t depth, const TemporalScope* scope) {
    if (const auto* l = e.get<expr::Literal>()) return put_literal(b, l->value);
    if (const auto* p = e.get<expr::Parameter>()) {
      if (const auto* s = parameter_scalar(p->name, parameters)) return encode_temporal_map_scalar(b, *s);
      put_u8(b, kTypeUnrepresentable);
      return true;
    }
    if (const auto* u = e.get<expr::Unary>()) {
      const auto* l = u->operand ? u->operand->get<expr::Literal>() : nullptr;
      if (l && u->operation == UnaryOperator::Positive) return put_literal(b, l->value);
      if (l && u->operation == UnaryOperator::Negative) {
        if (l->value.kind() == LiteralValue::Kind::Integer) {
          if (l->value.as_int() == std::numeric_limits<std::int64_t>::min()) return false;
          put_u8(b, kTypeInteger);
          put_u64(b, static_cast<std::uint64_t>(-l->value.as_int()));
          return true;
        }
        if (l->value.kind() == LiteralValue::Kind::Float) {
          put_u8(b, kTypeFloat);
          put_u64(b, std::bit_cast<std::uint64_t>(l->value.as_float()) ^ (std::uint64_t{1} << 63));
          return true;
        }
      }
      put_u8(b, kTypeUnrepresentable);
      return true;
    }
    if (const auto* m = e.get<expr::Map>()) {
      TemporalBytes inner;
      if (!map(inner, m->entries, depth, scope)) return false;
      put_u8(b, kTypeNested);
      put_u8(b, kNestedMap);
      put_u8(b, kSlotMap);
      return append_temporal_map_bytes(b, view_of(inner));
    }
    if (const auto* f = one_argument_call(e)) {
      if (auto family = temporal_constructor_function(f->name[0])) {
        if (nesting >= kMaxNesting) return false;
        ++nesting;
        const ResidentTemporalValueInput arg = input(f->arguments[0], scope);
        --nesting;
        put_u8(b, kTypeNested);
        put_u8(b, static_cast<std::uint8_t>(*family));
        // The nested argument is a slot, but a register has one here.
        if (const auto* r = std::get_if<in::Register>(&arg)) {
          TemporalBytes reg;
          put_u16(reg, r->source);
          put_u8(b, kSlotOther);
          return append_temporal_map_bytes(b, view_of(reg));
        }
        return append_temporal_truncate_scalar_input(b, arg);
      }
    }
    if (const auto* v = e.get<expr::Variable>(); v && scope) {
      if (auto it = scope->find(v->name); it != scope->end()) {
        put_u8(b, kTypeRegister);
        put_u16(b, it->second);
        return true;
      }
    }
    put_u8(b, kTypeUnrepresentable);
    return true;
  }

  ResidentTemporalValueInput input(const Expression& e, const TemporalScope* scope) {
    if (const auto* m = e.get<expr::Map>()) {
      TemporalBytes bytes;
      if (!map(bytes, m->entries, 0, scope)) {
        if (substituted) *substituted = true;
        bytes = kTemporalEmptyMapPacket;
      }
      return in::Map{std::move(bytes)};
    }
    if (const auto* v = e.get<expr::Variable>(); v && scope) {
      if (auto it = scope->find(v->name); it != scope->end()) return in::Register{it->second};
      return in::Other{};
    }
    if (const auto* p = e.get<expr::Parameter>()) {
      const auto* s = parameter_scalar(p->name, parameters);
      if (!s) return in::Other{};
      if (s->kind() == types::ValueKind::Null) return in::Null{};
      if (s->kind() == types::ValueKind::String) return in::String{std::string(s->as_string().view())};
      return in::Other{};
    }
    if (const auto* l = e.get<expr::Literal>()) {
      if (l->value.is_null()) return in::Null{};
      if (l->value.kind() == LiteralValue::Kind::String) return in::String{std::string(l->value.as_string())};
    }
    return in::Other{};
  }
};

}  // namespace

std::optional<ResidentTemporalValueFunction> temporal_constructor_function(std::string_view name) {
  static constexpr std::pair<std::string_view, Family> kNames[] = {
      {"date", Family::Date},         {"localtime", Family::LocalTime},
      {"time", Family::Time},         {"localdatetime", Family::LocalDateTime},
      {"datetime", Family::DateTime}, {"duration", Family::Duration}};
  for (const auto& [text, family] : kNames)
    if (types::ascii_iequals(name, text)) return family;
  return std::nullopt;
}

bool append_temporal_map_bytes(TemporalBytes& buffer, std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return true;
}

bool encode_temporal_map_scalar(TemporalBytes& b, const types::ScalarValue& s) {
  switch (s.kind()) {
    case types::ValueKind::Null: put_u8(b, kTypeNull); return true;
    case types::ValueKind::Integer:
      put_u8(b, kTypeInteger);
      put_u64(b, static_cast<std::uint64_t>(s.as_integer()));
      return true;
    case types::ValueKind::Float:
      put_u8(b, kTypeFloat);
      put_u64(b, std::bit_cast<std::uint64_t>(s.as_float()));
      return true;
    case types::ValueKind::String: put_u8(b, kTypeString); return append_temporal_map_bytes(b, s.as_string().view());
    default: put_u8(b, kTypeUnrepresentable); return true;
  }
}

bool encode_temporal_map_literal_inner(TemporalBytes& out, std::span<const MapEntry> entries,
                                       const Parameters& parameters, std::size_t depth, const TemporalScope* scope) {
  Encoder encoder{parameters};
  return encoder.map(out, entries, depth, scope);
}

bool encode_temporal_map_value(TemporalBytes& buffer, const Expression& e, const Parameters& parameters,
                               std::size_t depth, const TemporalScope* scope) {
  Encoder encoder{parameters};
  return encoder.value(buffer, e, depth, scope);
}

ResidentTemporalValueInput temporal_value_input(const Expression& e, const Parameters& parameters, bool* substituted) {
  Encoder encoder{parameters, substituted};
  return encoder.input(e, nullptr);
}

ResidentTemporalValueInput temporal_value_input_with_registers(const Expression& e, const Parameters& parameters,
                                                               const TemporalScope& scope, bool* substituted) {
  Encoder encoder{parameters, substituted};
  return encoder.input(e, &scope);
}

bool append_temporal_truncate_scalar_input(TemporalBytes& b, const ResidentTemporalValueInput& input) {
  if (std::holds_alternative<in::Null>(input)) {
    put_u8(b, kSlotNull);
    return append_temporal_map_bytes(b, {});
  }
  if (const auto* s = std::get_if<in::String>(&input)) {
    put_u8(b, kSlotText);
    return append_temporal_map_bytes(b, s->text);
  }
  if (const auto* m = std::get_if<in::Map>(&input)) {
    put_u8(b, kSlotMap);
    return append_temporal_map_bytes(b, view_of(m->bytes));
  }
  // Registers and derived values have no slot.
  if (!std::holds_alternative<in::Other>(input)) return false;
  put_u8(b, kSlotOther);
  return append_temporal_map_bytes(b, {});
}

bool encode_temporal_truncate(TemporalBytes& out, std::span<const Expression> arguments, const Parameters& parameters) {
  if (arguments.size() != 2 && arguments.size() != 3) return false;
  TemporalBytes b{kFormat};
  if (!append_temporal_truncate_scalar_input(b, temporal_value_input(arguments[0], parameters))) return false;
  const expr::Function* source = one_argument_call(arguments[1]);
  std::optional<Family> family = source ? temporal_constructor_function(source->name[0]) : std::nullopt;
  if (family == Family::Duration) family.reset();
  if (family) {
    put_u8(b, static_cast<std::uint8_t>(*family));
    if (!append_temporal_truncate_scalar_input(b, temporal_value_input(source->arguments[0], parameters))) return false;
  } else {
    put_u8(b, kNestedMap);
    if (!append_temporal_truncate_scalar_input(b, in::Other{})) return false;
  }
  if (arguments.size() == 2) {
    put_u8(b, kSlotNull);
    if (!append_temporal_map_bytes(b, {})) return false;
  } else if (const auto* m = arguments[2].get<expr::Map>()) {
    TemporalBytes options;
    if (!encode_temporal_map_literal_inner(options, m->entries, parameters, 0, nullptr)) return false;
    put_u8(b, kSlotMap);
    if (!append_temporal_map_bytes(b, view_of(options))) return false;
  } else {
    put_u8(b, kSlotOther);
    if (!append_temporal_map_bytes(b, {})) return false;
  }
  out = std::move(b);
  return true;
}

bool encode_temporal_datetime_epoch_map(TemporalBytes& out, std::span<const Expression> arguments,
                                        const Parameters& parameters, bool millis) {
  if (arguments.size() != (millis ? 1u : 2u)) return false;
  TemporalBytes b{kFormat, static_cast<std::uint8_t>(arguments.size())};
  put_u8(b, millis ? kKeyEpochMillis : kKeyEpochSeconds);
  if (!encode_temporal_map_value(b, arguments[0], parameters, 1, nullptr)) return false;
  if (!millis) {
    put_u8(b, kKeyNanosecond);
    if (!encode_temporal_map_value(b, arguments[1], parameters, 1, nullptr)) return false;
  }
  out = std::move(b);
  return true;
}

}  // namespace qv::cypher::resident
