#include "cypher/resident/row_compile.h"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/literal_columns.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/named_zones.h"
#include "types/document.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;
using execution::ResidentRowColumn;
using execution::ResidentRowInstruction;
using execution::ResidentRowOperation;
using Code = execution::ResidentRowOperation::Code;
using Type = execution::ResidentRowValueType;
using types::ErrorCode;

template <typename T>
using Maybe = std::optional<T>;

struct EntitySymbol {
  ResidentEntityBinding binding;
};
struct RegisterSymbol {
  std::uint16_t reg = 0;
};
// A node's duration property, bound by name: no register holds a duration,
// so it is only read through its components.
struct DurationSymbol {
  ResidentEntityBinding binding;
  types::PropertyId property;
};
using Symbol = std::variant<EntitySymbol, RegisterSymbol, DurationSymbol>;
using Scope = std::map<std::string, Symbol, std::less<>>;
using Items = std::vector<std::pair<std::string, Symbol>>;

constexpr std::uint64_t kU32Max = 4294967295ull;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool numeric(Type t) { return t == Type::Integer || t == Type::Float; }

// The register a temporal value comes from before constant durations were
// added to it: a duration keeps a zoned value's zone and its column.
std::uint16_t temporal_source(const std::vector<ResidentRowInstruction>& program, std::uint16_t reg) {
  while (program[reg].operation.code == Code::TemporalAddDuration) reg = program[reg].operation.left;
  return reg;
}

// A list register that holds a list on every row. The host's `+` of a null
// and a list puts the null into the list; the program's concatenation is
// null there, so it is built only over lists that are never null.
bool never_null_list(const std::vector<ResidentRowInstruction>& program, std::uint16_t reg) {
  const ResidentRowOperation& op = program[reg].operation;
  switch (op.code) {
    case Code::ListBuild:
    case Code::ListConcat: return true;  // a concatenation is built over such lists only
    case Code::Input:
      return op.column.type == Type::List &&
             std::all_of(op.column.validity.begin(), op.column.validity.end(), [](std::uint8_t v) { return v != 0; });
    default: return false;
  }
}

// Lowers expressions into the register program; none is unsupported, an
// error an exhausted limit.
class Builder {
 public:
  Builder(const ResidentInputs& in) : in_(in) {}

  std::vector<ResidentRowInstruction> instructions;
  Scope scope;

  types::Result<std::uint16_t> push(Type type, ResidentRowOperation op) {
    if (instructions.size() >= execution::kResidentRowMaxInstructions)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident typed-row expression exceeds the register budget");
    instructions.push_back({std::move(op), type});
    return static_cast<std::uint16_t>(instructions.size() - 1);
  }
  Type type_of(std::uint16_t r) const { return instructions[r].output_type; }

  types::Result<Maybe<std::uint16_t>> expression(const Expression& e, const Scope& s);
  types::Result<Maybe<Symbol>> value(const Expression& e, const Scope& s) {
    if (auto d = duration_property(e, s)) return Maybe<Symbol>(*d);
    if (const auto* v = e.get<expr::Variable>()) {
      auto it = s.find(v->name);
      if (it == s.end()) return Maybe<Symbol>();
      return Maybe<Symbol>(it->second);
    }
    auto r = QV_TRY(expression(e, s));
    if (!r) return Maybe<Symbol>();
    return Maybe<Symbol>(RegisterSymbol{*r});
  }
  // A WITH or RETURN: items see the scope before it; none when one item is
  // unsupported or two items share a name (the host publishes both).
  types::Result<Maybe<Items>> projection(const Projection& p, bool keeps_scope, bool variables_only) {
    if (p.distinct || p.items.empty()) return Maybe<Items>();
    const Scope before = scope;
    Scope next = keeps_scope ? scope : Scope{};
    Items out;
    for (const auto& item : p.items) {
      if (item.expression.get<expr::Star>()) return Maybe<Items>();
      if (variables_only && !item.expression.get<expr::Variable>()) return Maybe<Items>();
      auto symbol = QV_TRY(value(item.expression, before));
      if (!symbol) return Maybe<Items>();
      std::string name = item.column_name();
      for (const auto& [seen, _] : out)
        if (seen == name) return Maybe<Items>();
      next[name] = *symbol;
      out.emplace_back(std::move(name), *symbol);
    }
    scope = std::move(next);
    return Maybe<Items>(std::move(out));
  }

 private:
  types::Result<Maybe<std::uint16_t>> constant(const types::ScalarValue& v) {
    ResidentRowOperation op;
    switch (v.kind()) {
      case types::ValueKind::Boolean:
        op.code = Code::ConstBoolean;
        op.boolean = v.as_boolean();
        return Maybe<std::uint16_t>(QV_TRY(push(Type::Boolean, std::move(op))));
      case types::ValueKind::Integer:
        op.code = Code::ConstInteger;
        op.integer = v.as_integer();
        return Maybe<std::uint16_t>(QV_TRY(push(Type::Integer, std::move(op))));
      case types::ValueKind::Float:
        op.code = Code::ConstFloat;
        op.float_bits = std::bit_cast<std::uint64_t>(v.as_float());
        return Maybe<std::uint16_t>(QV_TRY(push(Type::Float, std::move(op))));
      case types::ValueKind::String:
        op.code = Code::ConstString;
        op.text = std::string(v.as_string().view());
        return Maybe<std::uint16_t>(QV_TRY(push(Type::String, std::move(op))));
      default: return Maybe<std::uint16_t>();
    }
  }
  types::Result<Maybe<std::uint16_t>> load(const expr::Property& p, const Scope& s);
  types::Result<Maybe<std::uint16_t>> accessor(std::uint16_t input, std::string_view key);
  types::Result<Maybe<std::uint16_t>> duration_component(const expr::Property& p, const Scope& s);
  // `v.p` for a node v whose p column holds durations only.
  Maybe<DurationSymbol> duration_property(const Expression& e, const Scope& s) const;
  types::Result<Maybe<std::uint16_t>> component(const DurationSymbol& d, std::string_view key);
  // duration('…') of a text the host reads as a duration; none otherwise
  // (a text it refuses is the host's error).
  static std::optional<execution::DurationValue> constant_duration(const Expression& e) {
    const auto* f = e.get<expr::Function>();
    if (!f || f->distinct || f->name.size() != 1 || !same_name(f->name[0], "duration") || f->arguments.size() != 1)
      return std::nullopt;
    const auto* l = f->arguments[0].get<expr::Literal>();
    if (!l || l->value.kind() != LiteralValue::Kind::String) return std::nullopt;
    auto d = execution::parse_duration(l->value.as_string());
    if (!d || d->nanos < 0) return std::nullopt;
    return *d;
  }
  types::Result<Maybe<std::uint16_t>> binary(Code code, Type type, std::uint16_t l, std::uint16_t r) {
    ResidentRowOperation op;
    op.code = code;
    op.left = l;
    op.right = r;
    return Maybe<std::uint16_t>(QV_TRY(push(type, std::move(op))));
  }
  types::Result<Maybe<std::uint16_t>> unary(Code code, Type type, std::uint16_t operand) {
    ResidentRowOperation op;
    op.code = code;
    op.left = operand;
    return Maybe<std::uint16_t>(QV_TRY(push(type, std::move(op))));
  }
  // The widest value of a variable-width property over the live node rows.
  types::Result<Maybe<std::uint32_t>> widest(types::PropertyId p, Type type) const;
  // The named-zone rules of the zones a zoned-datetime source holds (empty
  // for another kind), which travel with an accessor over it.
  types::Result<std::vector<std::uint8_t>> named_zone_table(std::uint16_t source) const;

  const ResidentInputs& in_;
};

const EntitySymbol* entity_of(const Expression& base, const Scope& s) {
  const auto* v = base.get<expr::Variable>();
  if (!v) return nullptr;
  auto it = s.find(v->name);
  if (it == s.end()) return nullptr;
  return std::get_if<EntitySymbol>(&it->second);
}

types::Result<Maybe<std::uint32_t>> Builder::widest(types::PropertyId p, Type type) const {
  const graph::GraphStore& g = *in_.graph;
  const auto& columns = g.nodes().properties;
  std::uint64_t best = 0;
  const std::uint64_t rows = std::min<std::uint64_t>(g.node_rows(), kU32Max);
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (g.node_is_deleted(static_cast<std::uint32_t>(row))) continue;
    const auto v = columns.get(row, p);
    if (!v) continue;
    std::uint64_t width = 0;
    if (type == Type::String && v->kind() == types::ValueKind::String) {
      width = v->as_string().view().size();
    } else if (type == Type::ZonedDateTime && v->kind() == types::ValueKind::ZonedDateTime) {
      width = v->as_zoned_date_time().timezone.view().size();
    } else if (type == Type::List) {
      if (v->kind() != types::ValueKind::List) return Maybe<std::uint32_t>();
      const auto items = QV_TRY(v->as_list().items());
      for (const types::DocumentItem& item : items)
        if (!item.is_scalar() || item.scalar().kind() != types::ValueKind::Integer) return Maybe<std::uint32_t>();
      width = items.size();
    }
    best = std::max(best, width);
  }
  if (best > kU32Max) {
    if (type == Type::String)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident string property width exceeds u32");
    if (type == Type::List)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident integer-list property width exceeds u32");
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident zoned-datetime timezone width exceeds u32");
  }
  return Maybe<std::uint32_t>(static_cast<std::uint32_t>(best));
}

types::Result<std::vector<std::uint8_t>> Builder::named_zone_table(std::uint16_t source) const {
  if (type_of(source) != Type::ZonedDateTime) return std::vector<std::uint8_t>();
  const ResidentRowOperation& op = instructions[source].operation;
  std::set<std::string, std::less<>> zones;
  if (op.code == Code::Input) {
    const ResidentRowColumn& c = op.column;
    for (std::size_t row = 0; row < c.validity.size(); ++row)
      if (c.validity[row])
        zones.emplace(reinterpret_cast<const char*>(c.bytes.data()) + c.offsets[row], c.range_length(row));
  } else if (op.code == Code::LoadZonedDateTime) {
    const graph::GraphStore& g = *in_.graph;
    const auto& columns = g.nodes().properties;
    const std::uint64_t rows = std::min<std::uint64_t>(g.node_rows(), kU32Max);
    for (std::uint64_t row = 0; row < rows; ++row) {
      if (g.node_is_deleted(static_cast<std::uint32_t>(row))) continue;
      const auto v = columns.get(row, op.property);
      if (v && v->kind() == types::ValueKind::ZonedDateTime) {
        const std::string_view zone = v->as_zoned_date_time().timezone.view();
        if (zones.find(zone) == zones.end()) zones.emplace(zone);
      }
    }
  } else {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident temporal accessor requires a direct zoned-datetime property source");
  }
  const std::vector<std::string> names(zones.begin(), zones.end());
  return execution::resident_named_zone_table_bytes(names);
}

types::Result<Maybe<std::uint16_t>> Builder::accessor(std::uint16_t input, std::string_view key) {
  const Type t = type_of(input);
  const auto kind = static_cast<std::uint8_t>(t);
  if (t < Type::Date || t > Type::ZonedDateTime) return Maybe<std::uint16_t>();
  // The host's lookup of a temporal value's component; one that does not
  // apply to the kind is the host's error.
  const auto a = execution::accessor_from_property_name(key);
  if (!a || !execution::accessor_supports(*a, kind)) return Maybe<std::uint16_t>();
  const bool text =
      *a == execution::ResidentTemporalAccessor::Timezone || *a == execution::ResidentTemporalAccessor::Offset;
  ResidentRowOperation op;
  op.code = Code::TemporalAccessor;
  op.left = input;
  op.accessor = static_cast<std::uint8_t>(*a);
  // Constant durations added to a zoned value keep its zone, so the zones
  // and their widths are those of the value they were added to.
  const std::uint16_t from = temporal_source(instructions, input);
  if (*a == execution::ResidentTemporalAccessor::Timezone && t == Type::ZonedDateTime) {
    // A zone name is as wide as the widest the property holds; a literal
    // column's names are left to the host.
    const Code source = instructions[from].operation.code;
    if (source == Code::Input) return Maybe<std::uint16_t>();
    if (source != Code::LoadZonedDateTime)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident temporal accessor lost zoned-datetime source capacity");
    op.capacity = instructions[from].operation.capacity;
  } else if (text) {
    op.capacity = 9;  // an offset text, "+HH:MM:SS" at most
  }
  op.zone_rules = QV_TRY(named_zone_table(from));
  return Maybe<std::uint16_t>(QV_TRY(push(text ? Type::String : Type::Integer, std::move(op))));
}

Maybe<DurationSymbol> Builder::duration_property(const Expression& e, const Scope& s) const {
  const auto* p = e.get<expr::Property>();
  const EntitySymbol* entity = p && p->base ? entity_of(*p->base, s) : nullptr;
  if (!entity || entity->binding.kind != ResidentEntityBinding::Kind::Node) return std::nullopt;
  const auto property = in_.names->property_id(p->key);
  if (!property || in_.graph->node_property_kind(*property) != graph::ColumnKind::Duration) return std::nullopt;
  return DurationSymbol{entity->binding, *property};
}

// A component of a duration property, read with the property. A name that
// is no duration component is left to the host and its error.
types::Result<Maybe<std::uint16_t>> Builder::component(const DurationSymbol& d, std::string_view key) {
  const auto a = execution::accessor_from_property_name(key);
  if (!a || *a < execution::ResidentTemporalAccessor::Years) return Maybe<std::uint16_t>();
  ResidentRowOperation op;
  op.code = Code::DurationAccessor;
  op.property = d.property;
  op.binding = d.binding;
  op.accessor = static_cast<std::uint8_t>(*a);
  return Maybe<std::uint16_t>(QV_TRY(push(Type::Integer, std::move(op))));
}

// `n.d.months` and `d.months` for `WITH n.d AS d`, over a column of
// durations. Another column kind is left to the other lowerings.
types::Result<Maybe<std::uint16_t>> Builder::duration_component(const expr::Property& p, const Scope& s) {
  if (auto d = duration_property(*p.base, s)) return component(*d, p.key);
  if (const auto* v = p.base->get<expr::Variable>()) {
    const auto it = s.find(v->name);
    if (it != s.end())
      if (const auto* d = std::get_if<DurationSymbol>(&it->second)) return component(*d, p.key);
  }
  return Maybe<std::uint16_t>();
}

types::Result<Maybe<std::uint16_t>> Builder::load(const expr::Property& p, const Scope& s) {
  const EntitySymbol* entity = p.base ? entity_of(*p.base, s) : nullptr;
  if (!entity && p.base) {
    if (auto component = QV_TRY(duration_component(p, s))) return component;
    // A component of a temporal register, as the host reads it.
    auto input = QV_TRY(expression(*p.base, s));
    if (!input) return Maybe<std::uint16_t>();
    return accessor(*input, p.key);
  }
  if (!entity || entity->binding.kind != ResidentEntityBinding::Kind::Node) return Maybe<std::uint16_t>();
  const auto property = in_.names->property_id(p.key);
  if (!property) return Maybe<std::uint16_t>();
  // A typed column of one kind only: a mixed column answers some rows as
  // another type, which the host reads as they are.
  const auto kind = in_.graph->node_property_kind(*property);
  if (!kind) return Maybe<std::uint16_t>();
  Type type;
  Code code;
  switch (*kind) {
    case graph::ColumnKind::Boolean:
      type = Type::Boolean;
      code = Code::LoadBoolean;
      break;
    case graph::ColumnKind::Integer:
      type = Type::Integer;
      code = Code::LoadInteger;
      break;
    case graph::ColumnKind::Float:
      type = Type::Float;
      code = Code::LoadFloat;
      break;
    case graph::ColumnKind::String:
      type = Type::String;
      code = Code::LoadString;
      break;
    case graph::ColumnKind::Date:
      type = Type::Date;
      code = Code::LoadDate;
      break;
    case graph::ColumnKind::LocalTime:
      type = Type::LocalTime;
      code = Code::LoadLocalTime;
      break;
    case graph::ColumnKind::ZonedTime:
      type = Type::ZonedTime;
      code = Code::LoadZonedTime;
      break;
    case graph::ColumnKind::LocalDateTime:
      type = Type::LocalDateTime;
      code = Code::LoadLocalDateTime;
      break;
    case graph::ColumnKind::ZonedDateTime:
      type = Type::ZonedDateTime;
      code = Code::LoadZonedDateTime;
      break;
    case graph::ColumnKind::List:
      type = Type::List;
      code = Code::LoadList;
      break;
    default: return Maybe<std::uint16_t>();
  }
  ResidentRowOperation op;
  op.code = code;
  op.property = *property;
  op.binding = entity->binding;
  if (type == Type::String || type == Type::ZonedDateTime || type == Type::List) {
    auto width = QV_TRY(widest(*property, type));
    if (!width) return Maybe<std::uint16_t>();
    op.capacity = *width;
  }
  return Maybe<std::uint16_t>(QV_TRY(push(type, std::move(op))));
}

types::Result<Maybe<std::uint16_t>> Builder::expression(const Expression& e, const Scope& s) {
  using R = Maybe<std::uint16_t>;
  if (const auto* l = e.get<expr::Literal>()) {
    switch (l->value.kind()) {
      case LiteralValue::Kind::Boolean: return constant(types::ScalarValue::boolean(l->value.as_bool()));
      case LiteralValue::Kind::Integer: return constant(types::ScalarValue::integer(l->value.as_int()));
      case LiteralValue::Kind::Float: return constant(types::ScalarValue::float_(l->value.as_float()));
      case LiteralValue::Kind::String: return constant(types::ScalarValue::string(l->value.as_string()));
      default: return R();
    }
  }
  if (e.get<expr::Parameter>()) {
    const types::ScalarValue* v = bound_parameter_scalar(e, *in_.parameters);
    return v ? constant(*v) : R();
  }
  if (const auto* v = e.get<expr::Variable>()) {
    auto it = s.find(v->name);
    if (it == s.end()) return R();
    if (const auto* r = std::get_if<RegisterSymbol>(&it->second)) return R(r->reg);
    return R();
  }
  if (const auto* p = e.get<expr::Property>()) return load(*p, s);
  if (const auto* list = e.get<expr::List>()) {
    ResidentRowOperation op;
    op.code = Code::ListBuild;
    for (const auto& item : list->items) {
      auto r = QV_TRY(expression(item, s));
      if (!r || type_of(*r) != Type::Integer) return R();
      op.elements.push_back(*r);
    }
    return R(QV_TRY(push(Type::List, std::move(op))));
  }
  if (const auto* f = e.get<expr::Function>()) {
    if (f->distinct || f->name.size() != 1) return R();
    if (same_name(f->name[0], "toString") && f->arguments.size() == 1) {
      auto r = QV_TRY(expression(f->arguments[0], s));
      if (r && type_of(*r) == Type::Float) return unary(Code::FloatToString, Type::String, *r);
      if (!r || type_of(*r) != Type::Boolean) return R();
      return unary(Code::BooleanToString, Type::String, *r);
    }
    if (same_name(f->name[0], "coalesce") && f->arguments.size() == 2) {
      const auto* a = f->arguments[0].get<expr::Property>();
      const auto* b = f->arguments[1].get<expr::Property>();
      if (!a || !b || !a->base || !b->base) return R();
      const auto* va = a->base->get<expr::Variable>();
      const auto* vb = b->base->get<expr::Variable>();
      if (!va || !vb || va->name != vb->name || !entity_of(*a->base, s)) return R();
      auto l = QV_TRY(load(*a, s));
      if (!l || type_of(*l) != Type::String) return R();
      auto r = QV_TRY(load(*b, s));
      if (!r || type_of(*r) != Type::String) return R();
      return binary(Code::StringCoalesce, Type::String, *l, *r);
    }
    return R();
  }
  if (const auto* u = e.get<expr::Unary>()) {
    if (!u->operand) return R();
    auto r = QV_TRY(expression(*u->operand, s));
    if (!r) return R();
    switch (u->operation) {
      case UnaryOperator::Positive: return numeric(type_of(*r)) ? R(*r) : R();
      case UnaryOperator::Not: return type_of(*r) == Type::Boolean ? unary(Code::BooleanNot, Type::Boolean, *r) : R();
      case UnaryOperator::Negative: return numeric(type_of(*r)) ? unary(Code::NumericNegate, type_of(*r), *r) : R();
    }
    return R();
  }
  if (const auto* b = e.get<expr::Binary>()) {
    if (!b->left || !b->right) return R();
    const BinaryOperator op = b->operation;
    if (op == BinaryOperator::Add) {
      // A temporal register plus a constant duration, either way round.
      const bool left_duration = constant_duration(*b->left).has_value();
      if (const auto d = constant_duration(left_duration ? *b->left : *b->right)) {
        auto t = QV_TRY(expression(left_duration ? *b->right : *b->left, s));
        if (!t || type_of(*t) < Type::Date || type_of(*t) > Type::ZonedDateTime) return R();
        ResidentRowOperation add;
        add.code = Code::TemporalAddDuration;
        add.left = *t;
        add.months = d->months;
        add.days = d->days;
        add.seconds = d->seconds;
        add.duration_nanos = static_cast<std::uint32_t>(d->nanos);
        return R(QV_TRY(push(type_of(*t), std::move(add))));
      }
    }
    if (op != BinaryOperator::And && op != BinaryOperator::Add && op != BinaryOperator::Subtract &&
        op != BinaryOperator::Multiply && op != BinaryOperator::Modulo) {
      return R();
    }
    auto l = QV_TRY(expression(*b->left, s));
    if (!l) return R();
    auto r = QV_TRY(expression(*b->right, s));
    if (!r) return R();
    const Type lt = type_of(*l), rt = type_of(*r);
    const Type arithmetic = lt == Type::Float || rt == Type::Float ? Type::Float : Type::Integer;
    switch (op) {
      case BinaryOperator::And:
        return lt == Type::Boolean && rt == Type::Boolean ? binary(Code::BooleanAnd, Type::Boolean, *l, *r) : R();
      case BinaryOperator::Modulo:
        return lt == Type::Integer && rt == Type::Integer ? binary(Code::IntegerModulo, Type::Integer, *l, *r) : R();
      case BinaryOperator::Add:
        if (lt == Type::String && rt == Type::String) return binary(Code::StringConcat, Type::String, *l, *r);
        if (lt == Type::List && rt == Type::List) {
          if (!never_null_list(instructions, *l) || !never_null_list(instructions, *r)) return R();
          return binary(Code::ListConcat, Type::List, *l, *r);
        }
        return numeric(lt) && numeric(rt) ? binary(Code::NumericAdd, arithmetic, *l, *r) : R();
      case BinaryOperator::Subtract:
        return numeric(lt) && numeric(rt) ? binary(Code::NumericSubtract, arithmetic, *l, *r) : R();
      case BinaryOperator::Multiply:
        return numeric(lt) && numeric(rt) ? binary(Code::NumericMultiply, arithmetic, *l, *r) : R();
      default: return R();
    }
  }
  if (const auto* n = e.get<expr::IsNull>()) {
    if (!n->expression) return R();
    bool value = false;
    if (n->expression->get<expr::Variable>() && entity_of(*n->expression, s)) {
      value = n->negated;  // a matched node is never null
    } else if (const auto* p = n->expression->get<expr::Property>()) {
      if (!p->base || !entity_of(*p->base, s) || in_.names->property_id(p->key)) return R();
      value = !n->negated;  // a key nothing ever wrote is null everywhere
    } else {
      return R();
    }
    return constant(types::ScalarValue::boolean(value));
  }
  if (const auto* ix = e.get<expr::Index>()) {
    if (!ix->expression || !ix->index) return R();
    auto l = QV_TRY(expression(*ix->expression, s));
    if (!l || type_of(*l) != Type::List) return R();
    // A literal index from the front only: the host answers a negative
    // index differently.
    const auto* at = ix->index->get<expr::Literal>();
    if (!at || at->value.kind() != LiteralValue::Kind::Integer || at->value.as_int() < 0) return R();
    auto r = QV_TRY(expression(*ix->index, s));
    if (!r) return R();
    return binary(Code::ListIndex, Type::Integer, *l, *r);
  }
  return R();
}

// Whether an output is worth a program on its own: a plain projection of
// anything else is the node pipeline's.
bool does_row_work(const std::vector<ResidentRowInstruction>& program, const Symbol& symbol) {
  const auto* r = std::get_if<RegisterSymbol>(&symbol);
  if (!r) return false;
  const auto& op = program[r->reg].operation;
  const auto is_integer_load = [&](std::uint16_t reg) { return program[reg].operation.code == Code::LoadInteger; };
  switch (op.code) {
    case Code::LoadBoolean:
    case Code::LoadInteger:
    case Code::LoadFloat:
    case Code::LoadDate:
    case Code::LoadLocalTime:
    case Code::LoadZonedTime:
    case Code::LoadLocalDateTime:
    case Code::LoadZonedDateTime:
    case Code::LoadList:
    case Code::DurationAccessor: return op.binding.kind == ResidentEntityBinding::Kind::Node;
    case Code::ConstBoolean:
    case Code::StringCoalesce:
    case Code::BooleanToString:
    case Code::FloatToString:
    case Code::ListBuild: return true;
    case Code::ListConcat: return true;
    // A component of a node's temporal property: the program reads the
    // typed column, where the host materialises each value first.
    case Code::TemporalAddDuration:
    case Code::TemporalAccessor: {
      const std::uint16_t from = temporal_source(program, op.left);
      return program[from].operation.is_property_load() &&
             program[from].operation.binding.kind == ResidentEntityBinding::Kind::Node;
    }
    case Code::Input: {
      // Texts, zoned datetimes and lists cost the program more to lay out
      // than the host's rows.
      const Type t = program[r->reg].output_type;
      return t != Type::String && t != Type::ZonedDateTime && t != Type::List;
    }
    case Code::NumericAdd:
      if (program[r->reg].output_type != Type::Integer) return false;
      return (program[op.left].operation.code == Code::ConstInteger && is_integer_load(op.right)) ||
             (program[op.right].operation.code == Code::ConstInteger && is_integer_load(op.left));
    default: return false;
  }
}

// Whether an operation can fail on a row's value. Which rows the host reads
// a value on then decides its answer: it stops at a LIMIT without reading
// further rows, and reads an ORDER BY's keys after the projection.
bool can_fail(const ResidentRowInstruction& i) {
  const Code c = i.operation.code;
  if (c == Code::IntegerModulo || c == Code::TemporalAddDuration || c == Code::TemporalAccessor ||
      c == Code::DurationAccessor)
    return true;
  return i.output_type == Type::Integer && (c == Code::NumericAdd || c == Code::NumericSubtract ||
                                            c == Code::NumericMultiply || c == Code::NumericNegate);
}

bool may_fail(const std::vector<ResidentRowInstruction>& program) {
  return std::any_of(program.begin(), program.end(), can_fail);
}

// Whether instructions from `from` on raise the statement's own error on a
// row's value (integer arithmetic), where the host's answer then depends
// on which row it reads first. A temporal row the program cannot compute
// leaves the whole statement to the host.
bool may_raise(const std::vector<ResidentRowInstruction>& program, std::size_t from = 0) {
  return std::any_of(program.begin() + static_cast<std::ptrdiff_t>(std::min(from, program.size())), program.end(),
                     [](const ResidentRowInstruction& i) {
                       const Code c = i.operation.code;
                       return c == Code::IntegerModulo || (i.output_type == Type::Integer &&
                                                           (c == Code::NumericAdd || c == Code::NumericSubtract ||
                                                            c == Code::NumericMultiply || c == Code::NumericNegate));
                     });
}

// The rows the host keeps when it runs ORDER BY ... LIMIT over the
// projection's input (the sort keys read on every row, the projection only
// on the kept rows, the skipped ones among them): a projection that maps
// each row to one, right before a top-k, or before an ORDER BY, an optional
// projection, an optional SKIP and a LIMIT. None for another shape, which
// the host projects in full before it sorts.
std::optional<std::uint64_t> host_top_k_keeps(const PhysicalPlan& plan, const PhysicalOperator* projection,
                                              const Parameters& parameters) {
  const auto& ops = plan.operators;
  std::size_t at = 0;
  while (at < ops.size() && &ops[at] != projection) ++at;
  const auto row_wise = [&](std::size_t k) {
    const auto* p = k < ops.size() ? ops[k].get<op::Project>() : nullptr;
    return p && !p->extends_scope && !p->projection.distinct;
  };
  if (!row_wise(at) || at + 1 >= ops.size()) return std::nullopt;
  if (const auto* top = ops[at + 1].get<op::TopK>()) return top->limit;
  if (!ops[at + 1].get<op::OrderBy>()) return std::nullopt;
  at += 2;
  if (row_wise(at)) ++at;
  std::uint64_t skip = 0;
  if (const auto* s = at < ops.size() ? ops[at].get<op::Skip>() : nullptr) {
    const auto n = non_negative_count(s->count, parameters);
    if (!n) return std::nullopt;
    skip = *n;
    ++at;
  }
  const auto* l = at < ops.size() ? ops[at].get<op::Limit>() : nullptr;
  const auto n = l ? non_negative_count(l->count, parameters) : std::nullopt;
  std::uint64_t kept = 0;
  if (!n || __builtin_add_overflow(*n, skip, &kept)) return std::nullopt;
  return kept;
}

// The start node pattern's inline properties as pipeline filters; none when
// one cannot be answered as the host would.
bool inline_properties(const NodePattern& n, const ResidentInputs& in, execution::ResidentNodePipelineRequest& r) {
  if (n.property_predicate_present != !n.properties.empty()) return false;
  for (const auto& entry : n.properties) {
    const auto key = in.names->property_id(entry.key);
    if (!key) return false;
    const auto kind = in.graph->node_property_kind(*key);
    if (auto value = integer_literal_or_parameter(entry.value, *in.parameters)) {
      if (kind != graph::ColumnKind::Integer) return false;
      r.predicates.push_back({ResidentNodeBinding::start(), *key, execution::CompareOp::Eq, *value});
      continue;
    }
    const types::ScalarValue* bound = bound_parameter_scalar(entry.value, *in.parameters);
    std::string text;
    if (const auto* l = entry.value.get<expr::Literal>(); l && l->value.kind() == LiteralValue::Kind::String) {
      text = std::string(l->value.as_string());
    } else if (bound && bound->kind() == types::ValueKind::String) {
      text = std::string(bound->as_string().view());
    } else {
      return false;
    }
    // The host's equality with a value of another type is false, not null;
    // only a column of strings gives the same rows.
    if (kind != graph::ColumnKind::String) return false;
    execution::ResidentPropertyFilterProgram program;
    execution::ResidentStringPredicateOperation eq;
    program.instructions.push_back(execution::ResidentPropertyFilterInstruction{
        execution::ResidentPropertyFilterInstruction::CompareString{ResidentNodeBinding::start(), *key, eq, text}});
    program.output = 0;
    if (!program.validate()) return false;
    r.property_filters.push_back(std::move(program));
  }
  return true;
}

// WHERE v.p <op> integer, p an integer column.
Maybe<execution::ResidentI64Predicate> integer_predicate(const Expression& e, const Scope& s,
                                                         const ResidentInputs& in) {
  const auto* b = e.get<expr::Binary>();
  if (!b || !b->left || !b->right) return std::nullopt;
  auto mirror = [](execution::CompareOp o) {
    using C = execution::CompareOp;
    switch (o) {
      case C::Less: return C::Greater;
      case C::LessOrEqual: return C::GreaterOrEqual;
      case C::Greater: return C::Less;
      case C::GreaterOrEqual: return C::LessOrEqual;
      default: return o;
    }
  };
  const auto op = compare_op_of(b->operation);
  if (!op) return std::nullopt;
  auto attempt = [&](const Expression& side, const Expression& other,
                     execution::CompareOp o) -> Maybe<execution::ResidentI64Predicate> {
    const auto* p = side.get<expr::Property>();
    if (!p || !p->base) return std::nullopt;
    const EntitySymbol* entity = entity_of(*p->base, s);
    if (!entity || entity->binding.kind != ResidentEntityBinding::Kind::Node) return std::nullopt;
    const auto key = in.names->property_id(p->key);
    if (!key || in.graph->node_property_kind(*key) != graph::ColumnKind::Integer) return std::nullopt;
    const auto value = integer_literal_or_parameter(other, *in.parameters);
    if (!value) return std::nullopt;
    return execution::ResidentI64Predicate{entity->binding.node, *key, o, *value};
  };
  if (auto p = attempt(*b->left, *b->right, *op)) return p;
  return attempt(*b->right, *b->left, mirror(*op));
}

bool plain_node_pattern(const Pattern& pattern) {
  return !pattern.variable && pattern.steps.empty() && pattern.selector.kind == PathSelector::Kind::All &&
         pattern.mode == PathMode::DifferentRelationships && pattern.start.variable;
}

// The request's identity, its snapshot and paging, and the manifest over the
// finished program; validated.
types::Result<void> seal(execution::ResidentRowProgramRequest& request, const ResidentInputs& in, std::uint64_t offset,
                         std::uint64_t limit, std::uint64_t budget) {
  request.project = in.project;
  request.pipeline.project = in.project;
  request.execution = fresh_execution_id();
  request.expected_bookmark = in.expected_bookmark;
  request.expected_graph_revision = in.graph->revision();
  request.expected_layout_version = in.graph->layout_version();
  request.offset = offset;
  request.limit = limit;
  request.max_output_rows = budget;
  // The build keeps what the literal columns hashed to, so the validation
  // below (and the backend's) compares them rather than hashing them again.
  request.manifest =
      QV_TRY(execution::ResidentRowProgramManifest::build(request.program, request.sort_keys, offset, limit, budget,
                                                          request.projections, 1, request.fingerprint_memo.memo.get()));
  return request.validate();
}

// `MATCH (v:L) RETURN v.p AS c ORDER BY c LIMIT 0`: no rows, whatever the
// label or the property holds, so neither is looked up. The program is one
// empty input column.
types::Result<std::optional<CompiledResidentRowPlan>> limit_zero(const PhysicalPlan& plan,
                                                                 const std::vector<const PhysicalOperator*>& ops,
                                                                 const ResidentInputs& in) {
  using Out = std::optional<CompiledResidentRowPlan>;
  // The planner keeps ORDER BY and LIMIT 0 apart; a top-k of 0 is the same.
  const std::vector<SortItem>* sort = nullptr;
  if (ops.size() == 3) {
    const auto* top = ops[2]->get<op::TopK>();
    if (!top || top->limit != 0) return Out();
    sort = &top->items;
  } else if (ops.size() == 4) {
    const auto* order = ops[2]->get<op::OrderBy>();
    const auto* limit = ops[3]->get<op::Limit>();
    if (!order || !limit || non_negative_count(limit->count, *in.parameters) != std::uint64_t{0}) return Out();
    sort = &order->items;
  } else {
    return Out();
  }
  const auto* m = ops[0]->get<op::Match>();
  const auto* p = ops[1]->get<op::Project>();
  if (!m || !p || m->optional || sort->size() != 1) return Out();
  const ScanAccessKind access = m->access_path.kind();
  if (access != ScanAccessKind::Unplanned && access != ScanAccessKind::LabelScan) return Out();
  const NodePattern& start = m->pattern.start;
  if (!plain_node_pattern(m->pattern) || start.labels.size() != 1 || !start.properties.empty() ||
      start.property_predicate_present) {
    return Out();
  }
  if (p->projection.distinct || p->extends_scope || p->projection.items.size() != 1) return Out();
  const ProjectionItem& item = p->projection.items[0];
  const auto* property = item.expression.get<expr::Property>();
  const auto* base = property && property->base ? property->base->get<expr::Variable>() : nullptr;
  if (!base || base->name != *start.variable) return Out();
  const std::string name = item.column_name();
  const auto* key = (*sort)[0].expression.get<expr::Variable>();
  if (!key || key->name != name) return Out();

  CompiledResidentRowPlan out;
  auto& request = out.request;
  request.pipeline.layers = plan.visible_layers;
  request.pipeline.max_output_rows = 0;
  ResidentRowOperation op;
  op.code = Code::Input;
  op.column = ResidentRowColumn::empty(Type::Integer);
  request.program.instructions.push_back({std::move(op), Type::Integer});
  const bool descending = !(*sort)[0].ascending;
  request.sort_keys.push_back({0, descending, descending});
  request.projections.push_back(0);
  QV_CHECK(seal(request, in, 0, 0, 0));
  out.outputs.push_back(CompiledResidentRowOutput{name, true, Type::Integer, {}, 0});
  return Out(std::move(out));
}

}  // namespace

types::Result<std::optional<CompiledResidentRowPlan>> compile_resident_row(const PhysicalPlan& plan,
                                                                           const ResidentInputs& in) {
  using Out = std::optional<CompiledResidentRowPlan>;
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return Out();
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (ops.empty()) return Out();
  if (auto none = QV_TRY(limit_zero(plan, ops, in))) return Out(std::move(*none));
  // Typed rows never aggregate: decline before a list is converted into a
  // column or any text column's width is measured (each a walk over all of
  // it).
  for (const PhysicalOperator* o : ops) {
    const auto* p = o->get<op::Project>();
    if (p && std::any_of(p->projection.items.begin(), p->projection.items.end(),
                         [](const ProjectionItem& item) { return expression::contains_aggregate(item.expression); }))
      return Out();
  }

  execution::ResidentRowProgramRequest request;
  auto& pipeline = request.pipeline;
  pipeline.project = in.project;
  pipeline.layers = plan.visible_layers;
  Builder builder(in);
  // The source: one node pattern without relationships, or a constant list.
  const auto* m = ops[0]->get<op::Match>();
  const auto* unwind = ops[0]->get<op::Unwind>();
  ScanAccessKind access = ScanAccessKind::Unplanned;
  if (unwind) {
    auto column = QV_TRY(typed_unwind_column(unwind->expression, *in.parameters));
    if (!column) return Out();
    pipeline.max_output_rows = column->len();
    const Type type = column->type;
    ResidentRowOperation op;
    op.code = Code::Input;
    op.column = std::move(*column);
    const std::uint16_t reg = QV_TRY(builder.push(type, std::move(op)));
    builder.scope[unwind->variable] = RegisterSymbol{reg};
  } else {
    if (!m || m->optional) return Out();
    access = m->access_path.kind();
    if (access != ScanAccessKind::Unplanned && access != ScanAccessKind::AllNodes &&
        access != ScanAccessKind::LabelScan && access != ScanAccessKind::PropertyComparisonScan) {
      return Out();
    }
    const Pattern& pattern = m->pattern;
    if (!plain_node_pattern(pattern)) return Out();
    for (const auto& name : pattern.start.labels) {
      const auto id = in.names->label_id(name);
      if (name.empty() || !id) return Out();
      pipeline.labels.push_back(*id);
    }
    std::sort(pipeline.labels.begin(), pipeline.labels.end(), [](auto a, auto b) { return a.value < b.value; });
    pipeline.labels.erase(std::unique(pipeline.labels.begin(), pipeline.labels.end()), pipeline.labels.end());
    if (!inline_properties(pattern.start, in, pipeline)) return Out();
    pipeline.max_output_rows = UINT64_MAX;
    builder.scope[*pattern.start.variable] = EntitySymbol{ResidentEntityBinding::of_node(ResidentNodeBinding::start())};
  }
  std::size_t i = 1;
  bool filtered = false;
  bool empty = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = execution::kResidentNoLimit;
  if (i < ops.size()) {
    if (const auto* f = ops[i]->get<op::Filter>()) {
      const auto* l = f->predicate.get<expr::Literal>();
      if (l && l->value.kind() == LiteralValue::Kind::Boolean && !l->value.as_bool()) {
        empty = true;
        limit = 0;  // before any SKIP, which then skips nothing
      } else {
        auto p = integer_predicate(f->predicate, builder.scope, in);
        if (!p) return Out();
        pipeline.predicates.push_back(*p);
      }
      filtered = true;
      ++i;
    }
  }
  if (access == ScanAccessKind::PropertyComparisonScan && !filtered) return Out();
  if (i >= ops.size()) return Out();
  const PhysicalOperator* projection = ops[i];
  const auto* first = projection->get<op::Project>();
  if (!first) return Out();
  auto items = QV_TRY(builder.projection(first->projection, first->extends_scope, false));
  if (!items) return Out();
  ++i;

  std::vector<execution::ResidentRowSortKey> keys;
  bool sorted = false;
  bool paged = false;
  std::size_t sort_from = 0;  // the first instruction of the sort keys' own
  for (; i < ops.size(); ++i) {
    const PhysicalOperator& o = *ops[i];
    const op::OrderBy* order = o.get<op::OrderBy>();
    const op::TopK* top = o.get<op::TopK>();
    if (order || top) {
      if (sorted || paged) return Out();
      sort_from = builder.instructions.size();
      const auto& sort_items = order ? order->items : top->items;
      if (sort_items.empty()) return Out();
      for (const auto& item : sort_items) {
        const Scope copy = builder.scope;
        auto symbol = QV_TRY(builder.value(item.expression, copy));
        if (!symbol) return Out();
        const auto* r = std::get_if<RegisterSymbol>(&*symbol);
        if (!r) return Out();
        // Cypher puts nulls last ascending and first descending.
        keys.push_back({r->reg, !item.ascending, !item.ascending});
      }
      if (top) limit = std::min(limit, top->limit);
      sorted = true;
      continue;
    }
    if (const auto* p = o.get<op::Project>()) {
      if (!sorted) return Out();
      auto next = QV_TRY(builder.projection(p->projection, p->extends_scope, true));
      if (!next) return Out();
      items = std::move(next);
      continue;
    }
    if (const auto* s = o.get<op::Skip>()) {
      auto n = non_negative_count(s->count, *in.parameters);
      if (!n) return Out();
      std::uint64_t grown = 0;
      if (__builtin_add_overflow(offset, std::min(*n, limit), &grown))
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident row OFFSET exceeds the addressable row domain");
      offset = grown;
      if (limit != execution::kResidentNoLimit) limit = limit > *n ? limit - *n : 0;
      paged = true;
      continue;
    }
    if (const auto* l = o.get<op::Limit>()) {
      auto n = non_negative_count(l->count, *in.parameters);
      if (!n) return Out();
      limit = std::min(limit, *n);
      paged = true;
      continue;
    }
    return Out();
  }
  if (empty) {
    if (builder.instructions.empty()) {
      ResidentRowOperation op;
      op.code = Code::ConstBoolean;
      QV_TRY(builder.push(Type::Boolean, std::move(op)));
    }
  }
  if (items->empty() || builder.instructions.empty()) return Out();
  if (!sorted && !empty) {
    for (const auto& [_, symbol] : *items)
      if (!does_row_work(builder.instructions, symbol)) return Out();
    if (limit != execution::kResidentNoLimit && may_fail(builder.instructions)) return Out();
    // The host stops scanning at the limit; the program loads and computes
    // every row first, which costs far more than the rows the page keeps.
    if (limit != execution::kResidentNoLimit && !unwind) return Out();
  }
  if (sorted && !empty) {
    // The program reads the keys on every row and the rest on the rows up
    // to the page's end when there is a limit, everything on every row
    // otherwise; where the host reads other rows, a failure would differ.
    if (limit != execution::kResidentNoLimit) {
      if (may_raise(builder.instructions)) {
        const auto kept = host_top_k_keeps(plan, projection, *in.parameters);
        std::uint64_t end = 0;
        if (!kept || __builtin_add_overflow(offset, limit, &end) || *kept != end) return Out();
      }
    } else if (may_raise(builder.instructions, sort_from)) {
      return Out();  // the host reads such a key after projecting every row
    }
  }

  request.program.instructions = std::move(builder.instructions);
  QV_CHECK(request.program.validate());
  CompiledResidentRowPlan out;
  for (const auto& [name, symbol] : *items) {
    CompiledResidentRowOutput o;
    o.name = name;
    if (const auto* r = std::get_if<RegisterSymbol>(&symbol)) {
      if (r->reg >= request.program.instructions.size())
        return types::fail(ErrorCode::Internal, "resident row final projection register disappeared");
      o.value_kind = request.program.instructions[r->reg].output_type;
      o.column = request.projections.size();
      request.projections.push_back(r->reg);
    } else if (const auto* e = std::get_if<EntitySymbol>(&symbol)) {
      o.is_scalar = false;
      o.binding = e->binding;
      // Only the start node is kept by a source without relationships.
      if (!(o.binding == ResidentEntityBinding::of_node(ResidentNodeBinding::start()))) return Out();
    } else {
      return Out();  // a duration itself: no register holds one
    }
    out.outputs.push_back(std::move(o));
  }
  if (request.projections.empty()) return Out();
  request.sort_keys = std::move(keys);
  QV_CHECK(seal(request, in, offset, limit, in.row_budget));
  out.request = std::move(request);
  return Out(std::move(out));
}

}  // namespace qv::cypher::resident
