#include "cypher/resident/row_create_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/literal_columns.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/syntax/builtin.h"
#include "execution/backend/resident_row_create_values.h"
#include "execution/backend/resident_scalar_text.h"
#include "graph/columns/mixed.h"
#include "types/float_bits.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentRowCreateProperty;
using execution::ResidentRowCreateValueInput;
using types::ErrorCode;
using types::Result;
using Kind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

std::unexpected<types::Error> budget(const char* message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, message);
}

// The properties the command creating `slot` writes; none where no command
// creates it.
const std::vector<ResidentRowCreateProperty>* created_properties(
    const std::vector<execution::ResidentRowCreateCommand>& commands, std::uint16_t slot) {
  for (const auto& c : commands) {
    if (const auto* n = std::get_if<execution::ResidentRowCreateNode>(&c); n && n->slot == slot) return &n->properties;
    if (const auto* r = std::get_if<execution::ResidentRowCreateRelationship>(&c); r && r->slot == slot)
      return &r->properties;
  }
  return nullptr;
}

// `+v` or `-v` as the host computes it; none where it fails.
std::optional<types::ScalarValue> signed_value(UnaryOperator operation, types::ScalarValue v) {
  if (v.is_null()) return v;
  if (v.kind() == types::ValueKind::Integer) {
    if (operation == UnaryOperator::Positive) return v;
    if (v.as_integer() == INT64_MIN) return std::nullopt;
    return types::ScalarValue::integer(-v.as_integer());
  }
  if (v.kind() == types::ValueKind::Float) {
    if (operation == UnaryOperator::Positive) return v;
    // The host flips the sign bit, NaN and zero included.
    return types::ScalarValue::float_(
        std::bit_cast<double>(std::bit_cast<std::uint64_t>(v.as_float()) ^ (std::uint64_t{1} << 63)));
  }
  return std::nullopt;
}

// What the host refuses or computes otherwise (its errors, temporal
// arithmetic) stays the host's.
std::optional<types::ScalarValue> arithmetic(execution::ResidentRowCreateComputed::Operation operation,
                                             const types::ScalarValue& left, const types::ScalarValue& right) {
  auto v = execution::resident_row_create_arithmetic(operation, left, right);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool plain(const types::ScalarValue& v) {
  return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::String);
}

// A built-in over plain scalars as the host computes it: abs, size and
// length of a text, lower, toLower and upper of an ASCII text, toString and
// toInteger of a plain scalar, coalesce. Any null argument gives null
// (coalesce excepted), as the host's null rule does before it looks at the
// call. None for another function, another arity, and where the host fails
// or computes what is not reproduced here.
std::optional<types::ScalarValue> function_value(BuiltinFunction fn, std::vector<types::ScalarValue>& args) {
  using B = BuiltinFunction;
  using types::ScalarValue;
  using types::ValueKind;
  if (fn == B::Coalesce) {
    if (args.empty()) return std::nullopt;
    for (auto& a : args) {
      if (!a.is_null()) return std::move(a);
    }
    return ScalarValue::null();
  }
  if (args.size() != 1) return std::nullopt;
  const ScalarValue& v = args[0];
  switch (fn) {
    case B::Abs:
    case B::Size:
    case B::Length:
    case B::Lower:
    case B::ToLower:
    case B::Upper:
    case B::ToString:
    case B::ToInteger: break;
    default: return std::nullopt;
  }
  if (v.is_null()) return ScalarValue::null();
  switch (fn) {
    case B::Abs:
      if (v.kind() == ValueKind::Integer) {
        if (v.as_integer() == INT64_MIN) return std::nullopt;
        return ScalarValue::integer(v.as_integer() < 0 ? -v.as_integer() : v.as_integer());
      }
      if (v.kind() == ValueKind::Float) return ScalarValue::float_(types::canonicalize_nan(std::fabs(v.as_float())));
      return std::nullopt;
    case B::Size:
    case B::Length:
      if (v.kind() != ValueKind::String) return std::nullopt;
      return ScalarValue::integer(execution::resident_code_point_count(v.as_string().view()));
    case B::Lower:
    case B::ToLower:
    case B::Upper: {
      if (v.kind() != ValueKind::String) return std::nullopt;
      std::string out;
      if (!execution::resident_ascii_case(v.as_string().view(), fn == B::Upper, out)) return std::nullopt;
      return ScalarValue::string(out);
    }
    case B::ToString:
      switch (v.kind()) {
        case ValueKind::Boolean: return ScalarValue::string(v.as_boolean() ? "true" : "false");
        case ValueKind::Integer: return ScalarValue::string(fmt::format("{}", v.as_integer()));
        case ValueKind::Float: return ScalarValue::string(execution::resident_float_text(v.as_float()));
        case ValueKind::String: return v;
        default: return std::nullopt;
      }
    case B::ToInteger:
      switch (v.kind()) {
        case ValueKind::Boolean: return ScalarValue::integer(v.as_boolean() ? 1 : 0);
        case ValueKind::Integer: return v;
        case ValueKind::Float: {
          constexpr double kTwo63 = 9223372036854775808.0;
          const double d = v.as_float();
          if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return ScalarValue::null();
          return ScalarValue::integer(static_cast<std::int64_t>(std::trunc(d)));
        }
        case ValueKind::String: {
          const auto i = execution::resident_text_to_integer(v.as_string().view());
          if (!i) return std::nullopt;
          return *i ? ScalarValue::integer(**i) : ScalarValue::null();
        }
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

// The name a computed column's input key holds while the program is built;
// the program's tables name it afresh.
std::string computed_name(std::size_t j) { return std::string("\0#", 2) + std::to_string(j); }

}  // namespace

std::optional<execution::ResidentRowCreateComputed::Operation> row_create_operation(BinaryOperator op) {
  using Operation = execution::ResidentRowCreateComputed::Operation;
  switch (op) {
    case BinaryOperator::Add: return Operation::Add;
    case BinaryOperator::Subtract: return Operation::Subtract;
    case BinaryOperator::Multiply: return Operation::Multiply;
    case BinaryOperator::Divide: return Operation::Divide;
    case BinaryOperator::Modulo: return Operation::Modulo;
    default: return std::nullopt;
  }
}

std::optional<types::ScalarValue> row_create_constant(const Expression& e, const Parameters& parameters,
                                                      std::size_t depth) {
  // Deeper constants are left to the host rather than recursed into.
  if (depth > 64) return std::nullopt;
  if (const auto* literal = e.get<expr::Literal>()) return plain_literal_scalar(literal->value);
  if (const types::ScalarValue* v = bound_parameter_scalar(e, parameters)) {
    if (static_cast<std::uint8_t>(v->kind()) > static_cast<std::uint8_t>(types::ValueKind::String)) return std::nullopt;
    return *v;
  }
  if (const auto* p = e.get<expr::Property>()) {
    // A key of a map parameter; a key the map lacks reads null.
    const auto* base = p->base ? p->base->get<expr::Parameter>() : nullptr;
    const auto it = base ? parameters.find(base->name) : parameters.end();
    const auto* map = it != parameters.end() ? it->second.as_map() : nullptr;
    if (!map) return std::nullopt;
    const auto* held = map->find(p->key);
    if (!held) return types::ScalarValue::null();
    const auto* v = held->as_scalar();
    if (!v || !plain(*v)) return std::nullopt;
    return *v;
  }
  if (e.get<expr::Function>()) {
    // A temporal constructor of a constant argument, as the host folds it.
    const auto value = constant_result_value(e, parameters);
    const types::ScalarValue* s = value ? value->as_scalar() : nullptr;
    if (!s || static_cast<std::uint8_t>(s->kind()) < static_cast<std::uint8_t>(types::ValueKind::Date) ||
        static_cast<std::uint8_t>(s->kind()) > static_cast<std::uint8_t>(types::ValueKind::Duration))
      return std::nullopt;
    return *s;
  }
  if (const auto* unary = e.get<expr::Unary>()) {
    if (!unary->operand || unary->operation == UnaryOperator::Not) return std::nullopt;
    auto v = row_create_constant(*unary->operand, parameters, depth + 1);
    if (!v) return std::nullopt;
    return signed_value(unary->operation, std::move(*v));
  }
  if (const auto* binary = e.get<expr::Binary>()) {
    const auto operation = row_create_operation(binary->operation);
    if (!operation || !binary->left || !binary->right) return std::nullopt;
    auto left = row_create_constant(*binary->left, parameters, depth + 1);
    if (!left) return std::nullopt;
    auto right = row_create_constant(*binary->right, parameters, depth + 1);
    if (!right) return std::nullopt;
    return arithmetic(*operation, *left, *right);
  }
  return std::nullopt;
}

Result<std::uint16_t> RowCreateNameTable::intern(std::string_view name) {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  if (names_.size() >= 65536)
    return types::fail(ErrorCode::ResultBudgetExceeded, fmt::format("resident row CREATE {} ABI exceeds u16", role_));
  const auto index = static_cast<std::uint16_t>(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), index);
  return index;
}

std::optional<std::uint16_t> RowCreateNameTable::find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

RowCreateBuilder::RowCreateBuilder(const Parameters& p, RowCreateInputForm form)
    : parameters(p), input(std::move(form)) {}

bool RowCreateBuilder::bind_variable(const std::optional<std::string>& name, RowCreateScopeEntry entry) {
  if (!name) return true;
  if (!input.variable.empty() && *name == input.variable) return false;
  return scope.emplace(*name, entry).second;
}

Result<std::optional<std::vector<std::uint16_t>>> RowCreateBuilder::labels(const std::vector<std::string>& names) {
  std::vector<std::uint16_t> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A label written twice is the host's to count.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i))
      return std::nullopt;
    out.push_back(QV_TRY(label_names.intern(names[i])));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::optional<ResidentRowCreateValueInput>> RowCreateBuilder::value_of(const Expression& e) {
  using Out = std::optional<ResidentRowCreateValueInput>;
  if (!input.variable.empty()) {
    if (const auto* v = e.get<expr::Variable>(); v && v->name == input.variable) {
      // A map row itself is no property value.
      if (input.maps) return Out();
      return Out(ResidentRowCreateValueInput::of_input(QV_TRY(input_keys.intern(v->name))));
    }
    if (const auto* p = e.get<expr::Property>()) {
      const auto* base = p->base ? p->base->get<expr::Variable>() : nullptr;
      if (base && base->name == input.variable) {
        if (!input.maps) return Out();
        // A key spelled as a computed column's working name is not read.
        if (const auto known = input_keys.find(p->key); known && computed_key(*known)) return Out();
        return Out(ResidentRowCreateValueInput::of_input(QV_TRY(input_keys.intern(p->key))));
      }
    }
  }
  // A MATCHed node's property, read where the publisher writes the value.
  if (reads_matched) {
    const auto* p = e.get<expr::Property>();
    const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    const auto bound = base ? scope.find(base->name) : scope.end();
    if (bound != scope.end() && !bound->second.created && !bound->second.relationship) {
      pending_read_.emplace(bound->second.slot, QV_TRY(property_names.intern(p->key)));
      return Out(ResidentRowCreateValueInput::of_literal(types::ScalarValue::null()));
    }
  }
  // A literal, a parameter holding a plain scalar, or a constant folded
  // from them.
  if (auto v = row_create_constant(e, parameters)) return Out(ResidentRowCreateValueInput::of_literal(std::move(*v)));
  if (lists) {
    if (auto v = list_value(e, 0)) {
      wrote_list = true;
      return Out(ResidentRowCreateValueInput::of_literal(std::move(*v)));
    }
  }
  // Computed from the input row: the rows are constant, so each row's value
  // is computed here, once, as the host computes it on that row; a row the
  // host would refuse leaves the statement to the host.
  // Without input rows only constants and what a SET reads of a created
  // entity (a constant then) are read: the value is a constant.
  if (!input.rows || input.variable.empty()) {
    auto v = computed_value(e, 0, 0);
    if (!v || !plain(*v)) return Out();
    return Out(ResidentRowCreateValueInput::of_literal(std::move(*v)));
  }
  if (computed.size() >= 4096) return Out();
  RowCreateComputedColumn column;
  column.values.reserve(input.rows->size());
  for (std::size_t row = 0; row < input.rows->size(); ++row) {
    auto v = computed_value(e, row, 0);
    if (!v || !plain(*v)) return Out();
    column.values.push_back(std::move(*v));
  }
  column.key = QV_TRY(input_keys.intern(computed_name(computed.size())));
  computed.push_back(std::move(column));
  return Out(ResidentRowCreateValueInput::of_input(computed.back().key));
}

std::optional<types::ScalarValue> RowCreateBuilder::computed_value(const Expression& e, std::size_t row,
                                                                   std::size_t depth) const {
  if (depth > 64) return std::nullopt;
  const bool rows = input.rows && row < input.rows->size() && !input.variable.empty();
  const execution::ResultValue* held = nullptr;
  if (const auto* v = e.get<expr::Variable>()) {
    if (!rows || input.maps || v->name != input.variable) return std::nullopt;
    held = &(*input.rows)[row];
  } else if (const auto* p = e.get<expr::Property>(); p && p->base && p->base->get<expr::Variable>()) {
    const std::string& name = p->base->get<expr::Variable>()->name;
    if (input.variable.empty() || name != input.variable) {
      // What the reader says the entity holds there, on this row.
      if (!entity_reads || !scope.contains(name)) return row_create_constant(e, parameters, depth);
      const auto read = (*entity_reads)(name, p->key);
      if (!read) return std::nullopt;
      return row_value(*read, row);
    }
    if (!rows || !input.maps) return std::nullopt;
    const auto* map = (*input.rows)[row].as_map();
    if (!map) return std::nullopt;
    held = map->find(p->key);
    if (!held) return types::ScalarValue::null();
  } else if (const auto* unary = e.get<expr::Unary>()) {
    if (!unary->operand || unary->operation == UnaryOperator::Not) return std::nullopt;
    auto v = computed_value(*unary->operand, row, depth + 1);
    if (!v) return std::nullopt;
    return signed_value(unary->operation, std::move(*v));
  } else if (const auto* binary = e.get<expr::Binary>()) {
    const auto operation = row_create_operation(binary->operation);
    if (!operation || !binary->left || !binary->right) return std::nullopt;
    auto left = computed_value(*binary->left, row, depth + 1);
    if (!left) return std::nullopt;
    auto right = computed_value(*binary->right, row, depth + 1);
    if (!right) return std::nullopt;
    return arithmetic(*operation, *left, *right);
  } else if (const auto* f = e.get<expr::Function>()) {
    if (f->distinct) return std::nullopt;
    BuiltinFunction fn = f->builtin;
    if (fn == BuiltinFunction::Unresolved) fn = builtin_of(lower_function_name(f->name));
    if (fn == BuiltinFunction::Date || fn == BuiltinFunction::Time || fn == BuiltinFunction::DateTime ||
        fn == BuiltinFunction::LocalTime || fn == BuiltinFunction::LocalDateTime)
      return row_create_constant(e, parameters, depth);
    // Every argument is evaluated first, as the host does.
    std::vector<types::ScalarValue> args;
    args.reserve(f->arguments.size());
    for (const auto& a : f->arguments) {
      auto v = computed_value(a, row, depth + 1);
      if (!v || !plain(*v)) return std::nullopt;
      args.push_back(std::move(*v));
    }
    return function_value(fn, args);
  } else {
    return row_create_constant(e, parameters, depth);
  }
  const auto* scalar = held->as_scalar();
  if (!scalar || !plain(*scalar)) return std::nullopt;
  return *scalar;
}

std::optional<types::ScalarValue> RowCreateBuilder::list_value(const Expression& e, std::size_t depth) const {
  using execution::ResultValue;
  if (depth > 64) return std::nullopt;
  std::optional<types::ScalarValue> out;
  if (const auto* binary = e.get<expr::Binary>()) {
    // The host joins two lists item after item, the left one's first.
    if (binary->operation != BinaryOperator::Add || !binary->left || !binary->right) return std::nullopt;
    auto left = list_value(*binary->left, depth + 1);
    if (!left) return std::nullopt;
    auto right = list_value(*binary->right, depth + 1);
    if (!right) return std::nullopt;
    auto joined = ResultValue::from_property(std::move(*left));
    auto tail = ResultValue::from_property(std::move(*right));
    if (!joined || !tail || !joined->as_list() || !tail->as_list()) return std::nullopt;
    for (auto& item : *tail->as_list()) joined->as_list()->push_back(std::move(item));
    auto stored = ResultValue::into_property(std::move(*joined));
    if (!stored) return std::nullopt;
    out = std::move(*stored);
  } else if (const auto* p = e.get<expr::Property>()) {
    // What the CREATE and the items before wrote there; a null (nothing
    // written) joined with a list is null, which is the host's.
    const auto* base = p->base ? p->base->get<expr::Variable>() : nullptr;
    if (!base || !entity_reads || !scope.contains(base->name)) return std::nullopt;
    const auto read = (*entity_reads)(base->name, p->key);
    if (!read || read->kind != ResidentRowCreateValueInput::Kind::Literal) return std::nullopt;
    out = read->literal;
  } else if (e.get<expr::List>() || e.get<expr::Parameter>()) {
    std::optional<ResultValue> v;
    if (const auto* list = e.get<expr::List>()) {
      // Each item a constant as the host folds it (`-2.5`, `$v`, `1 + 1`).
      ResultValue::List items;
      items.reserve(list->items.size());
      for (const auto& item : list->items) {
        auto scalar = row_create_constant(item, parameters, depth + 1);
        if (!scalar) return std::nullopt;
        items.emplace_back(std::move(*scalar));
      }
      v = ResultValue(std::move(items));
    } else {
      v = constant_result_value(e, parameters);
    }
    const ResultValue::List* items = v ? v->as_list() : nullptr;
    if (!items) return std::nullopt;
    // A NaN or an infinity is left to the host's own conversion.
    for (const auto& item : *items) {
      const types::ScalarValue* s = item.as_scalar();
      if (s && s->kind() == types::ValueKind::Float && !std::isfinite(s->as_float())) return std::nullopt;
    }
    auto stored = ResultValue::into_property(std::move(*v));
    if (!stored) return std::nullopt;
    out = std::move(*stored);
  } else {
    return std::nullopt;
  }
  // A list the store refuses (a null item, mixed kinds, nesting) fails on
  // the host with its own words.
  if (out->kind() != types::ValueKind::List || !graph::validate_property_value_shape(*out)) return std::nullopt;
  return out;
}

bool RowCreateBuilder::computed_key(std::uint16_t key) const {
  return std::any_of(computed.begin(), computed.end(), [&](const auto& c) { return c.key == key; });
}

std::optional<types::ScalarValue> RowCreateBuilder::row_value(const ResidentRowCreateValueInput& v,
                                                              std::size_t row) const {
  if (v.kind == ResidentRowCreateValueInput::Kind::Literal) return v.literal;
  if (!input.rows || row >= input.rows->size() || v.input >= input_keys.names().size()) return std::nullopt;
  for (const auto& c : computed) {
    if (c.key == v.input) return c.values[row];
  }
  const execution::ResultValue* held = &(*input.rows)[row];
  if (input.maps) {
    const auto* map = held->as_map();
    if (!map) return std::nullopt;
    held = map->find(input_keys.names()[v.input]);
    if (!held) return types::ScalarValue::null();
  }
  const auto* scalar = held->as_scalar();
  if (!scalar || !plain(*scalar)) return std::nullopt;
  return *scalar;
}

Result<std::optional<std::vector<ResidentRowCreateProperty>>> RowCreateBuilder::properties(
    const std::vector<MapEntry>& entries) {
  using Out = std::optional<std::vector<ResidentRowCreateProperty>>;
  std::vector<ResidentRowCreateProperty> out;
  out.reserve(entries.size());
  // A map may hold tens of thousands of keys: each is checked once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!seen.insert(entry.key).second) return Out();
    const std::uint16_t property = QV_TRY(property_names.intern(entry.key));
    pending_read_.reset();
    auto value = QV_TRY(value_of(entry.value));
    if (!value) return Out();
    if (pending_read_) {
      pending_reads_.push_back({0, property, pending_read_->first, pending_read_->second});
      pending_read_.reset();
    }
    out.push_back({std::move(*value), property});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.property < b.property; });
  return out;
}

void RowCreateBuilder::keep_pending_reads(std::uint16_t command) {
  for (auto& read : pending_reads_) {
    read.command = command;
    matched_reads.push_back(read);
  }
  pending_reads_.clear();
  std::sort(matched_reads.begin(), matched_reads.end());
}

bool RowCreateBuilder::reads_matched_into(std::uint16_t slot) const {
  return std::any_of(matched_reads.begin(), matched_reads.end(), [&](const auto& read) {
    const auto& c = commands[read.command];
    const auto* n = std::get_if<execution::ResidentRowCreateNode>(&c);
    const auto* r = std::get_if<execution::ResidentRowCreateRelationship>(&c);
    return (n && n->slot == slot) || (r && r->slot == slot);
  });
}

bool RowCreateBuilder::reads_matched_into(std::uint16_t slot, std::uint16_t property) const {
  return std::any_of(matched_reads.begin(), matched_reads.end(), [&](const auto& read) {
    const auto& c = commands[read.command];
    const auto* n = std::get_if<execution::ResidentRowCreateNode>(&c);
    const auto* r = std::get_if<execution::ResidentRowCreateRelationship>(&c);
    return read.property == property && ((n && n->slot == slot) || (r && r->slot == slot));
  });
}

Result<std::uint16_t> RowCreateBuilder::take_slot() {
  if (next_slot == 0xFFFF) return budget("resident row CREATE entity-slot ABI exceeds u16");
  return next_slot++;
}

Result<std::uint16_t> RowCreateBuilder::command_index() const {
  if (commands.size() >= 65536) return budget("resident row CREATE command ABI exceeds u16");
  return static_cast<std::uint16_t>(commands.size());
}

Result<execution::ResidentExecutionObligation> RowCreateBuilder::take_obligation(Kind kind, Scope scope) {
  if (next_obligation_id == UINT64_MAX) return budget("resident mutation obligation ID space exhausted");
  return execution::ResidentExecutionObligation{next_obligation_id++, kind, scope};
}

Result<std::optional<std::uint16_t>> RowCreateBuilder::match_node(const NodePattern& node) {
  using Out = std::optional<std::uint16_t>;
  if (node.property_predicate_present && node.properties.empty()) return Out();
  if (node.variable && (scope.contains(*node.variable) || *node.variable == input.variable)) return Out();
  auto labels = QV_TRY(this->labels(node.labels));
  if (!labels) return Out();
  // Its keys: each value one the row gives (read before the node is bound).
  auto keys = QV_TRY(this->properties(node.properties));
  if (!keys) return Out();
  const std::uint16_t slot = QV_TRY(take_slot());
  if (!bind_variable(node.variable, {slot, false, false})) return Out();
  const std::uint16_t k = QV_TRY(command_index());
  execution::ResidentRowCreateMatch command;
  command.labels = std::move(*labels);
  command.keys = std::move(*keys);
  command.obligation = QV_TRY(take_obligation(Kind::PatternScan, Scope::of(Scope::Kind::MutationCommand, k)));
  command.slot = slot;
  commands.push_back(std::move(command));
  return Out(slot);
}

Result<std::optional<std::uint16_t>> RowCreateBuilder::compile_node(const NodePattern& node) {
  using Out = std::optional<std::uint16_t>;
  if (node.variable) {
    if (auto it = scope.find(*node.variable); it != scope.end()) {
      if (it->second.relationship || !node.labels.empty() || !node.properties.empty() ||
          node.property_predicate_present)
        return Out();
      return Out(it->second.slot);
    }
  }
  auto labels = QV_TRY(this->labels(node.labels));
  if (!labels) return Out();
  lists = reads_matched = true;
  auto written = this->properties(node.properties);
  lists = reads_matched = false;
  auto properties = QV_TRY(std::move(written));
  if (!properties) return Out();
  const std::uint16_t slot = QV_TRY(take_slot());
  if (!bind_variable(node.variable, {slot, false, true})) return Out();
  const std::uint16_t k = QV_TRY(command_index());
  keep_pending_reads(k);
  execution::ResidentRowCreateNode command;
  command.labels = std::move(*labels);
  command.properties = std::move(*properties);
  command.rhs_obligation = QV_TRY(take_obligation(Kind::Expression, Scope::of(Scope::Kind::MutationCommand, k)));
  command.effect_obligation = QV_TRY(take_obligation(Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, k)));
  command.slot = slot;
  commands.push_back(std::move(command));
  return Out(slot);
}

Result<bool> RowCreateBuilder::compile_create_pattern(const Pattern& pattern) {
  if (pattern.variable || !(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships)
    return false;
  auto start = QV_TRY(compile_node(pattern.start));
  if (!start) return false;
  std::uint16_t previous = *start;
  for (const auto& step : pattern.steps) {
    auto next = QV_TRY(compile_node(step.node));
    if (!next) return false;
    const auto& rel = step.relationship;
    if (rel.variable_length || rel.min_hops || rel.max_hops || rel.types.size() != 1) return false;
    if (rel.variable && (scope.contains(*rel.variable) || *rel.variable == input.variable)) return false;
    std::uint16_t source = previous, target = *next;
    if (rel.direction == Direction::Incoming) {
      std::swap(source, target);
    } else if (rel.direction != Direction::Outgoing) {
      return false;
    }
    const std::uint16_t type = QV_TRY(relationship_type_names.intern(rel.types[0]));
    lists = reads_matched = true;
    auto written = this->properties(rel.properties);
    lists = reads_matched = false;
    auto properties = QV_TRY(std::move(written));
    if (!properties) return false;
    const std::uint16_t slot = QV_TRY(take_slot());
    if (!bind_variable(rel.variable, {slot, true, true})) return false;
    const std::uint16_t k = QV_TRY(command_index());
    keep_pending_reads(k);
    execution::ResidentRowCreateRelationship command;
    command.properties = std::move(*properties);
    command.rhs_obligation = QV_TRY(take_obligation(Kind::Expression, Scope::of(Scope::Kind::MutationCommand, k)));
    command.effect_obligation =
        QV_TRY(take_obligation(Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, k)));
    command.slot = slot;
    command.start = source;
    command.end = target;
    command.relationship_type = type;
    commands.push_back(std::move(command));
    ++relationship_count;
    previous = *next;
  }
  return true;
}

Result<bool> RowCreateBuilder::match_where(const Expression& predicate) {
  // The conjuncts, each `v.k = value` or `value = v.k` of a MATCHed node v.
  std::vector<const Expression*> pending{&predicate};
  while (!pending.empty()) {
    const Expression* e = pending.back();
    pending.pop_back();
    const auto* binary = e->get<expr::Binary>();
    if (!binary || !binary->left || !binary->right) return false;
    if (binary->operation == BinaryOperator::And) {
      pending.push_back(binary->right.get());
      pending.push_back(binary->left.get());
      continue;
    }
    if (binary->operation != BinaryOperator::Equal) return false;
    bool done = false;
    for (const bool flipped : {false, true}) {
      const Expression& side = flipped ? *binary->right : *binary->left;
      const auto* p = side.get<expr::Property>();
      const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
      const auto bound = base ? scope.find(base->name) : scope.end();
      if (bound == scope.end() || bound->second.created || bound->second.relationship) continue;
      auto value = QV_TRY(value_of(flipped ? *binary->left : *binary->right));
      if (!value) return false;
      const std::uint16_t property = QV_TRY(property_names.intern(p->key));
      for (auto& c : commands) {
        auto* m = std::get_if<execution::ResidentRowCreateMatch>(&c);
        if (!m || m->slot != bound->second.slot) continue;
        const auto at = std::lower_bound(m->keys.begin(), m->keys.end(), property,
                                         [](const auto& k, std::uint16_t v) { return k.property < v; });
        // A key asked twice is the host's to compare.
        if (at != m->keys.end() && at->property == property) return false;
        m->keys.insert(at, {std::move(*value), property});
        done = true;
      }
      break;
    }
    if (!done) return false;
  }
  return true;
}

bool RowCreateBuilder::writes_property(std::uint16_t slot, std::uint16_t property) const {
  for (const auto& c : commands) {
    const std::vector<ResidentRowCreateProperty>* list = nullptr;
    if (const auto* n = std::get_if<execution::ResidentRowCreateNode>(&c); n && n->slot == slot) list = &n->properties;
    if (const auto* r = std::get_if<execution::ResidentRowCreateRelationship>(&c); r && r->slot == slot)
      list = &r->properties;
    if (!list) continue;
    return std::any_of(list->begin(), list->end(), [&](const auto& p) { return p.property == property; });
  }
  return false;
}

std::optional<execution::ResidentRowCreateProjectionSource> RowCreateBuilder::integer_property_source(
    std::uint16_t slot, std::string_view key) const {
  const auto property = property_names.find(key);
  if (!property) return std::nullopt;
  const auto* list = created_properties(commands, slot);
  if (!list) return std::nullopt;
  auto it = std::lower_bound(list->begin(), list->end(), *property,
                             [](const ResidentRowCreateProperty& p, std::uint16_t v) { return p.property < v; });
  if (it == list->end() || it->property != *property) return std::nullopt;
  const auto& value = it->value;
  const bool readable = value.kind == ResidentRowCreateValueInput::Kind::Input || value.literal.is_null() ||
                        value.literal.kind() == types::ValueKind::Integer;
  if (!readable) return std::nullopt;
  return execution::ResidentRowCreateProjectionSource::of_integer_property(slot, *property);
}

}  // namespace qv::cypher::resident
