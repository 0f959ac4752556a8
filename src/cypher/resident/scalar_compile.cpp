// The literal value compiler: RETURN and WITH projections over constants
// become one scalar value program. Constant lowering turns what is known at
// compile time into cells; operation lowering turns the rest into
// instructions. Every shape it does not know, and every one whose answer
// could differ from the host's, is declined.

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "cypher/resident/scalar_constants.h"
#include "cypher/resident/scalar_values.h"
#include "execution/backend/resident_scalar_text.h"
#include "types/ascii.h"
#include "types/document.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentScalarCell;
using execution::ResidentScalarProgramInstruction;
using Operand = execution::ResidentScalarProgramOperand;
using Op = execution::ResidentScalarOpcode;
using Shape = execution::ResidentScalarProgramValueShape;
using execution::kScalarTagBoolean;
using execution::kScalarTagFloat;
using execution::kScalarTagInteger;
using execution::kScalarTagList;
using execution::kScalarTagMap;
using execution::kScalarTagNull;
using execution::kScalarTagString;
using types::ErrorCode;

constexpr std::uint64_t kU32Max = 0xffffffffull;
constexpr std::uint32_t kResultSlotBytes = 32;
// Decimal texts no longer than this never overflow or underflow a double,
// so every parse of them agrees.
constexpr std::size_t kMaxFloatText = 30;

using Tree = ConstantTree;
using LiteralBindings = std::map<std::string, Tree, std::less<>>;
using OperandBindings = std::map<std::string, Operand, std::less<>>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits, optionally .digits: texts every float and integer parse reads
// the same way.
bool plain_decimal(std::string_view t, bool fraction_allowed) {
  if (t.empty() || t.size() > kMaxFloatText) return false;
  if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < t.size() && is_digit(t[digits])) ++digits;
  if (digits == 0) return false;
  t.remove_prefix(digits);
  if (t.empty()) return true;
  if (!fraction_allowed || t.front() != '.') return false;
  t.remove_prefix(1);
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return is_digit(c); });
}

// Non-finite FLOAT parameters stay with the host here.
class LiteralCompiler : public ConstantLowering {
 public:
  LiteralCompiler(const Parameters& parameters, std::set<std::string>* read)
      : ConstantLowering({.non_finite_parameters = false}), parameters_(parameters), read_(read) {}

  // Every parameter looked up is recorded, found or not: the program is a
  // function of those values alone.
  const execution::ResultValue* parameter(const std::string& name) override {
    if (read_) read_->insert(name);
    auto it = parameters_.find(name);
    return it == parameters_.end() ? nullptr : &it->second;
  }

  std::optional<Tree> literal_expression(const Expression& e, const LiteralBindings& literals, std::size_t depth = 0) {
    return constant(
        e,
        [&](std::string_view name) -> const Tree* {
          auto it = literals.find(name);
          return it == literals.end() ? nullptr : &it->second;
        },
        depth);
  }
  std::optional<Operand> scalar_value_operation(const Expression& e, const LiteralBindings& literals,
                                                const OperandBindings& operands, std::size_t depth = 0);

  std::optional<std::uint16_t> ensure_null_cell() {
    if (!null_cell_) null_cell_ = push_cell({kScalarTagNull, 0, 0});
    return null_cell_;
  }
  bool reserve_value_result_cells() {
    if (cells_.size() + instructions_.size() > 65535) return false;
    cells_.resize(cells_.size() + instructions_.size());
    return true;
  }
  types::Result<void> scalar_metadata(execution::ResidentScalarProgramRequest& request,
                                      CompiledResidentScalarValuePlan& plan) const;
  void move_into(execution::ResidentScalarProgramRequest& request) {
    request.cells = std::move(cells_);
    request.map_entries = std::move(map_entries_);
    request.list_entries = std::move(list_entries_);
    request.instructions = std::move(instructions_);
    request.false_cell = false_cell_;
    request.true_cell = true_cell_;
    request.null_cell = null_cell_.value_or(0);
  }

 private:
  std::optional<std::uint64_t> string_id(std::string_view text) {
    if (auto it = strings_.find(text); it != strings_.end()) return it->second;
    if (text.size() > kU32Max || !types::document::is_valid_utf8(text)) return std::nullopt;
    texts_.push_back(std::make_shared<const std::string>(text));
    const std::uint64_t id = texts_.size();
    strings_.emplace(std::string(text), id);
    return id;
  }
  std::optional<std::uint64_t> text_id(std::string_view text) override { return string_id(text); }
  std::optional<std::uint16_t> key_id(std::string_view key) override { return property_key(key); }
  std::optional<std::uint16_t> property_key(std::string_view text) {
    if (auto it = property_keys_.find(text); it != property_keys_.end()) return it->second;
    auto id = string_id(text);
    if (!id || *id >= 65536) return std::nullopt;
    property_keys_.emplace(std::string(text), static_cast<std::uint16_t>(*id));
    return static_cast<std::uint16_t>(*id);
  }
  std::optional<std::uint16_t> ensure_boolean_cell(bool value) {
    auto& slot = value ? true_cell_ : false_cell_;
    if (!slot) slot = push_cell({kScalarTagBoolean, value ? 1u : 0u, 0});
    return slot;
  }
  std::optional<Operand> integer_operand(std::int64_t v) {
    auto c = push_cell({kScalarTagInteger, static_cast<std::uint64_t>(v), 0});
    if (!c) return std::nullopt;
    return Operand::cell(*c);
  }
  std::optional<std::uint64_t> reserve_list_output_arena(std::uint64_t length) {
    if (arena_total_ + length > execution::kScalarProgramMaxListArena) return std::nullopt;
    if (list_entries_.size() + length > kU32Max) return std::nullopt;
    auto null = ensure_null_cell();
    if (!null) return std::nullopt;
    const std::uint64_t offset = list_entries_.size();
    list_entries_.resize(list_entries_.size() + length, {*null});
    arena_total_ += length;
    return offset;
  }
  std::optional<Operand> append(Op op, Operand left, Operand right, std::optional<Operand> third = std::nullopt,
                                std::optional<Operand> fourth = std::nullopt) {
    if (instructions_.size() >= execution::kScalarProgramMaxRegisters) return std::nullopt;
    ResidentScalarProgramInstruction in{static_cast<std::uint32_t>(op), left, right, third, fourth};
    auto shape = execution::resident_scalar_program_instruction_shape(cells_, map_entries_, list_entries_, shapes_, in,
                                                                      instructions_);
    if (!shape) return std::nullopt;
    instructions_.push_back(in);
    shapes_.push_back(std::move(*shape));
    return Operand::register_(static_cast<std::uint16_t>(instructions_.size() - 1));
  }
  std::optional<Operand> append_unary(Op op, Operand operand) {
    auto null = ensure_null_cell();
    if (!null) return std::nullopt;
    return append(op, operand, Operand::cell(*null));
  }
  std::optional<Shape> operand_shape(const Operand& o) const {
    return execution::resident_scalar_program_operand_shape(cells_, map_entries_, list_entries_, shapes_, o);
  }
  // An INTEGER constant of at least 0, or a value that is no integer at all
  // (a map key, null), whose answer does not depend on the sign.
  bool non_negative_integer(const Operand& o) const {
    if (o.kind != Operand::Kind::Cell) return false;
    const ResidentScalarCell& c = cells_[o.index];
    return c.tag != kScalarTagInteger || static_cast<std::int64_t>(c.payload) >= 0;
  }
  // Whether toString of an instruction's value runs in the program: a
  // comparison's Boolean, an arithmetic result or conversion's number (its
  // text the host's, a float's included), and a CASE's or an index's value
  // of whichever kind (one whose text the program does not write, a list or
  // a map, leaves the statement to the host when it is met).
  static bool text_of_computed(Op op) {
    switch (op) {
      case Op::CaseEnd:
      case Op::DynamicIndex:
      case Op::ToInteger:
      case Op::ToFloat:
      case Op::Subtract:
      case Op::Add:
      case Op::Multiply:
      case Op::Divide:
      case Op::Modulo:
      case Op::Power:
      case Op::NumericPositive:
      case Op::NumericNegative: return true;
      default: return op >= Op::Equal && op <= Op::GreaterOrEqual;
    }
  }
  // Whether the operand can be a STRING at run time.
  bool may_be_string(const Operand& o) const {
    if (o.kind == Operand::Kind::Cell) return cells_[o.index].tag == kScalarTagString;
    const Op op = instructions_[o.index].op();
    if (op == Op::CaseEnd) return any_case_value(o.index, [&](const Operand& v) { return may_be_string(v); });
    return op == Op::DynamicIndex || op == Op::ToString;
  }
  // Whether the operand is statically a BOOLEAN or NULL, as a CASE
  // condition must be.
  bool boolean_or_null(const Operand& o) const {
    if (o.kind == Operand::Kind::Cell) {
      const auto tag = cells_[o.index].tag;
      return tag == kScalarTagBoolean || tag == kScalarTagNull;
    }
    const Op op = instructions_[o.index].op();
    if (op == Op::CaseEnd) return !any_case_value(o.index, [&](const Operand& v) { return !boolean_or_null(v); });
    return op == Op::ListMembership || op == Op::ListSliceMembership || (op >= Op::Equal && op <= Op::GreaterOrEqual);
  }
  // Whether any value a CASE ending at `end` yields passes `test`.
  template <class Test>
  bool any_case_value(std::size_t end, Test test) const {
    for (std::size_t k = 0; k < end; ++k) {
      const auto& in = instructions_[k];
      if (in.op() != Op::CaseYield) continue;
      const auto targets = execution::scalar_case_targets(cells_, in);
      if (targets && targets->end == end && test(in.left)) return true;
    }
    return false;
  }
  std::optional<Operand> function_call(const expr::Function& f, const Expression& whole,
                                       const LiteralBindings& literals, const OperandBindings& operands,
                                       std::size_t depth);
  std::optional<Operand> case_expression(const expr::Case& c, const LiteralBindings& literals,
                                         const OperandBindings& operands, std::size_t depth);
  std::optional<Operand> list_comprehension(const expr::ListComprehension& c, const LiteralBindings& literals,
                                            const OperandBindings& operands, std::size_t depth);
  std::optional<Operand> append_cypher_add(Operand left, Operand right);
  std::optional<Operand> append_list_slice(Operand list, Operand start, Operand end);
  std::optional<Operand> append_map_keys(Operand map);
  std::optional<std::string_view> text_of(const ResidentScalarCell& c) const {
    if (c.tag != kScalarTagString || c.payload < 1 || c.payload > texts_.size()) return std::nullopt;
    return std::string_view(*texts_[c.payload - 1]);
  }

  const Parameters& parameters_;
  std::set<std::string>* read_;
  std::vector<ResidentScalarProgramInstruction> instructions_;
  std::vector<Shape> shapes_;
  std::uint64_t arena_total_ = 0;
  std::map<std::string, std::uint16_t, std::less<>> property_keys_;
  std::map<std::uint16_t, std::uint16_t> key_cells_;
  std::map<std::string, std::uint64_t, std::less<>> strings_;
  std::vector<std::shared_ptr<const std::string>> texts_;  // by identity - 1
  std::optional<std::uint16_t> null_cell_;
  std::optional<std::uint16_t> false_cell_;
  std::optional<std::uint16_t> true_cell_;
};

std::optional<Operand> LiteralCompiler::append_cypher_add(Operand left, Operand right) {
  auto l = operand_shape(left);
  auto r = operand_shape(right);
  if (!l || !r) return std::nullopt;
  auto shape = Shape::cypher_add(*l, *r);
  if (!shape || !shape->list_length) return std::nullopt;
  auto offset = reserve_list_output_arena(*shape->list_length);
  if (!offset) return std::nullopt;
  auto offset_cell = integer_operand(static_cast<std::int64_t>(*offset));
  auto capacity_cell = integer_operand(static_cast<std::int64_t>(*shape->list_length));
  if (!offset_cell || !capacity_cell) return std::nullopt;
  return append(Op::CypherAdd, left, right, offset_cell, capacity_cell);
}

std::optional<Operand> LiteralCompiler::append_list_slice(Operand list, Operand start, Operand end) {
  auto shape = operand_shape(list);
  if (!shape || !shape->list_length) return std::nullopt;
  const std::uint64_t length = *shape->list_length;
  auto offset = reserve_list_output_arena(length);
  if (!offset || *offset > kU32Max || length > kU32Max) return std::nullopt;
  auto descriptor = integer_operand(static_cast<std::int64_t>((*offset << 32) | length));
  if (!descriptor) return std::nullopt;
  return append(Op::ListSlice, list, start, end, descriptor);
}

std::optional<Operand> LiteralCompiler::append_map_keys(Operand map) {
  if (map.kind != Operand::Kind::Cell) return std::nullopt;
  const ResidentScalarCell source = cells_[map.index];
  if (source.tag != kScalarTagNull && source.tag != kScalarTagMap) return std::nullopt;
  std::uint64_t count = 0;
  if (source.tag == kScalarTagMap) {
    count = source.auxiliary;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint16_t key = map_entries_[source.payload + k].key;
      if (key_cells_.contains(key)) continue;
      if (key < 1 || key > texts_.size()) return std::nullopt;
      auto c = push_cell({kScalarTagString, key, static_cast<std::uint32_t>(texts_[key - 1]->size())});
      if (!c) return std::nullopt;
      key_cells_.emplace(key, *c);
    }
  }
  auto offset = reserve_list_output_arena(count);
  if (!offset) return std::nullopt;
  auto descriptor = integer_operand(static_cast<std::int64_t>((*offset << 32) | count));
  if (!descriptor) return std::nullopt;
  return append(Op::MapKeys, map, *descriptor);
}

// A CASE becomes jumps: each alternative's condition (for a simple CASE,
// the test operand, computed once before it, equal to the WHEN value), a
// CaseWhen that skips the alternative unless it holds, its THEN value and a
// CaseYield to the end; the ELSE value (NULL without one) yields last.
// Nothing after the first match runs, so no unreached alternative raises
// an error, as on the host.
std::optional<Operand> LiteralCompiler::case_expression(const expr::Case& c, const LiteralBindings& literals,
                                                        const OperandBindings& operands, std::size_t depth) {
  auto lower = [&](const Expression& x) { return scalar_value_operation(x, literals, operands, depth + 1); };
  std::optional<Operand> test;
  if (c.operand) {
    test = lower(*c.operand);
    if (!test || !ensure_boolean_cell(false) || !ensure_boolean_cell(true)) return std::nullopt;
  }
  // The end's index is known only once every alternative is in: the
  // control cells are filled in then.
  auto end = integer_operand(0);
  auto null = ensure_null_cell();
  if (!end || !null) return std::nullopt;
  std::vector<std::uint16_t> next_cells;
  for (const auto& alt : c.alternatives) {
    if (!next_cells.empty()) cells_[next_cells.back()].payload = instructions_.size();
    auto when = lower(alt.when);
    if (!when) return std::nullopt;
    if (test) {
      when = append(Op::Equal, *test, *when);
    } else if (!boolean_or_null(*when)) {
      return std::nullopt;  // the host raises its own error for any other value
    }
    auto next = integer_operand(0);
    if (!when || !next || !append(Op::CaseWhen, *when, *next, *end)) return std::nullopt;
    next_cells.push_back(next->index);
    auto then = lower(alt.then);
    if (!then || !append(Op::CaseYield, *then, *end)) return std::nullopt;
  }
  cells_[next_cells.back()].payload = instructions_.size();
  auto otherwise = c.default_ ? lower(*c.default_) : std::optional<Operand>(Operand::cell(*null));
  if (!otherwise || !append(Op::CaseYield, *otherwise, *end)) return std::nullopt;
  cells_[end->index].payload = instructions_.size();
  return append(Op::CaseEnd, Operand::cell(*null), Operand::cell(*null));
}

std::optional<Operand> LiteralCompiler::list_comprehension(const expr::ListComprehension& c,
                                                           const LiteralBindings& literals,
                                                           const OperandBindings& operands, std::size_t depth) {
  if (c.predicate || !c.projection) return std::nullopt;
  auto list = literal_expression(*c.list, literals, depth + 1);
  if (!list) return std::nullopt;
  const ResidentScalarCell cell = cells_[list->cell];
  if (cell.tag == kScalarTagNull) return Operand::cell(list->cell);
  if (cell.tag != kScalarTagList || !list->children) return std::nullopt;
  if (list->children->empty()) return Operand::cell(list->cell);
  const std::size_t first = instructions_.size();
  for (std::size_t k = 0; k < list->children->size(); ++k) {
    LiteralBindings scope = literals;
    scope.insert_or_assign(c.variable, (*list->children)[k]);
    OperandBindings inner = operands;
    inner.erase(c.variable);
    auto projected = scalar_value_operation(*c.projection, scope, inner, depth + 1);
    // One instruction per element, so the elements are a register range.
    if (!projected || projected->kind != Operand::Kind::Register || projected->index != first + k ||
        instructions_.size() != first + k + 1) {
      return std::nullopt;
    }
  }
  const std::uint64_t n = list->children->size();
  auto offset = reserve_list_output_arena(n);
  if (!offset) return std::nullopt;
  auto count = integer_operand(static_cast<std::int64_t>(n));
  auto offset_cell = integer_operand(static_cast<std::int64_t>(*offset));
  if (!count || !offset_cell) return std::nullopt;
  return append(Op::BuildList, Operand::register_(static_cast<std::uint16_t>(first)), *count, offset_cell);
}

std::optional<Operand> LiteralCompiler::function_call(const expr::Function& f, const Expression& whole,
                                                      const LiteralBindings& literals, const OperandBindings& operands,
                                                      std::size_t depth) {
  if (f.distinct || f.name.size() != 1 || f.arguments.size() != 1) return std::nullopt;
  const std::string& name = f.name[0];
  auto is = [&](std::string_view n) { return types::ascii_iequals(name, n); };
  const Expression& argument = f.arguments[0];
  // sqrt as a power of 0.5 can round differently from the host's sqrt; it
  // stays with the host.
  if (is("abs")) {
    const auto* u = argument.get<expr::Unary>();
    if (!u || u->operation != UnaryOperator::Negative) return std::nullopt;
    const auto* l = u->operand->get<expr::Literal>();
    if (!l || l->value.kind() != LiteralValue::Kind::Integer || l->value.as_int() < 0) return std::nullopt;
    auto negated = scalar_value_operation(argument, literals, operands, depth + 1);
    if (!negated) return std::nullopt;
    return append_unary(Op::NumericNegative, *negated);
  }
  if (auto t = literal_expression(whole, literals, depth + 1)) return Operand::cell(t->cell);
  if (is("keys")) {
    auto a = scalar_value_operation(argument, literals, operands, depth + 1);
    if (!a) return std::nullopt;
    return append_map_keys(*a);
  }
  if (is("tofloat")) {
    auto a = scalar_value_operation(argument, literals, operands, depth + 1);
    if (!a) return std::nullopt;
    if (a->kind == Operand::Kind::Cell) {
      const ResidentScalarCell c = cells_[a->index];
      if (c.tag == kScalarTagString) {
        auto text = text_of(c);
        if (!text || !plain_decimal(*text, true)) return std::nullopt;
      } else if (c.tag != kScalarTagNull && c.tag != kScalarTagInteger && c.tag != kScalarTagFloat) {
        return std::nullopt;
      }
    } else if (may_be_string(*a)) {
      // A computed text is read by no plain-decimal check here; the host
      // reads it.
      return std::nullopt;
    }
    // A computed number (an arithmetic result, a CASE, a conversion) is
    // converted by the program; a value of another kind is the program's
    // type error, which leaves the statement to the host.
    return append_unary(Op::ToFloat, *a);
  }
  if (is("tostring")) {
    auto a = scalar_value_operation(argument, literals, operands, depth + 1);
    if (!a) return std::nullopt;
    if (a->kind == Operand::Kind::Cell) {
      const auto tag = cells_[a->index].tag;
      if (tag != kScalarTagNull && tag != kScalarTagBoolean && tag != kScalarTagInteger && tag != kScalarTagString &&
          tag != kScalarTagFloat) {
        return std::nullopt;
      }
    } else if (!text_of_computed(instructions_[a->index].op())) {
      return std::nullopt;
    }
    return append_unary(Op::ToString, *a);
  }
  if (is("tointeger")) {
    auto a = scalar_value_operation(argument, literals, operands, depth + 1);
    if (!a) return std::nullopt;
    if (a->kind == Operand::Kind::Cell) {
      const ResidentScalarCell c = cells_[a->index];
      // The host reads other texts through a double, which can round.
      if (c.tag == kScalarTagString) {
        auto text = text_of(c);
        if (!text || !plain_decimal(*text, false)) return std::nullopt;
      } else if (c.tag == kScalarTagList || c.tag == kScalarTagMap) {
        return std::nullopt;
      }
    } else if (may_be_string(*a)) {
      return std::nullopt;
    }
    return append_unary(Op::ToInteger, *a);
  }
  if (is("properties")) {
    auto a = scalar_value_operation(argument, literals, operands, depth + 1);
    if (!a || a->kind != Operand::Kind::Cell) return std::nullopt;
    const auto tag = cells_[a->index].tag;
    if (tag != kScalarTagNull && tag != kScalarTagMap) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

std::optional<Operand> LiteralCompiler::scalar_value_operation(const Expression& e, const LiteralBindings& literals,
                                                               const OperandBindings& operands, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  auto lower = [&](const Expression& x) { return scalar_value_operation(x, literals, operands, depth + 1); };
  if (const auto* u = e.get<expr::Unary>(); u && u->operation != UnaryOperator::Not) {
    auto a = lower(*u->operand);
    if (!a) return std::nullopt;
    return append_unary(u->operation == UnaryOperator::Positive ? Op::NumericPositive : Op::NumericNegative, *a);
  }
  if (const auto* b = e.get<expr::Binary>()) {
    switch (b->operation) {
      case BinaryOperator::Equal:
      case BinaryOperator::NotEqual:
      case BinaryOperator::Less:
      case BinaryOperator::LessOrEqual:
      case BinaryOperator::Greater:
      case BinaryOperator::GreaterOrEqual: {
        auto l = lower(*b->left);
        if (!l) return std::nullopt;
        auto r = lower(*b->right);
        if (!r || !ensure_boolean_cell(false) || !ensure_boolean_cell(true)) return std::nullopt;
        const auto index = static_cast<std::uint32_t>(b->operation) - static_cast<std::uint32_t>(BinaryOperator::Equal);
        const auto op = static_cast<Op>(static_cast<std::uint32_t>(Op::Equal) + index);
        if (op != Op::Equal && op != Op::NotEqual) {
          // Lists order element by element here; the host's list order is
          // its own.
          auto ls = operand_shape(*l);
          auto rs = operand_shape(*r);
          if (!ls || !rs || ls->list_length || rs->list_length) return std::nullopt;
        }
        return append(op, *l, *r);
      }
      case BinaryOperator::Add: {
        auto l = lower(*b->left);
        if (!l) return std::nullopt;
        auto r = lower(*b->right);
        if (!r) return std::nullopt;
        auto ls = operand_shape(*l);
        auto rs = operand_shape(*r);
        if (!ls || !rs) return std::nullopt;
        if (!ls->list_length && !rs->list_length) {
          // The host concatenates strings; the program has no concatenation.
          if (may_be_string(*l) || may_be_string(*r)) return std::nullopt;
          return append(Op::Add, *l, *r);
        }
        return append_cypher_add(*l, *r);
      }
      case BinaryOperator::Subtract:
      case BinaryOperator::Multiply:
      case BinaryOperator::Divide:
      case BinaryOperator::Modulo:
      case BinaryOperator::Power: {
        auto l = lower(*b->left);
        if (!l) return std::nullopt;
        auto r = lower(*b->right);
        if (!r) return std::nullopt;
        Op op = Op::Subtract;
        if (b->operation == BinaryOperator::Multiply) op = Op::Multiply;
        if (b->operation == BinaryOperator::Divide) op = Op::Divide;
        if (b->operation == BinaryOperator::Modulo) op = Op::Modulo;
        if (b->operation == BinaryOperator::Power) op = Op::Power;
        return append(op, *l, *r);
      }
      case BinaryOperator::In: {
        auto needle = lower(*b->left);
        if (!needle) return std::nullopt;
        if (const auto* s = b->right->get<expr::Slice>(); s && s->start && s->end) {
          auto list = lower(*s->expression);
          if (!list) return std::nullopt;
          auto start = lower(*s->start);
          if (!start) return std::nullopt;
          auto end = lower(*s->end);
          if (!end || !ensure_boolean_cell(false) || !ensure_boolean_cell(true)) return std::nullopt;
          return append(Op::ListSliceMembership, *needle, *list, start, end);
        }
        auto list = lower(*b->right);
        if (!list || !ensure_boolean_cell(false) || !ensure_boolean_cell(true)) return std::nullopt;
        return append(Op::ListMembership, *needle, *list);
      }
      default: return std::nullopt;
    }
  }
  if (const auto* c = e.get<expr::Case>(); c && !c->alternatives.empty()) {
    return case_expression(*c, literals, operands, depth);
  }
  if (const auto* f = e.get<expr::Function>()) return function_call(*f, e, literals, operands, depth);
  if (auto t = literal_expression(e, literals, depth + 1)) return Operand::cell(t->cell);
  switch (e.kind()) {
    case ExpressionKind::Variable: {
      auto it = operands.find(e.get<expr::Variable>()->name);
      if (it == operands.end()) return std::nullopt;
      return it->second;
    }
    case ExpressionKind::Slice: {
      const auto& s = *e.get<expr::Slice>();
      auto list = lower(*s.expression);
      if (!list) return std::nullopt;
      auto start = s.start ? lower(*s.start) : integer_operand(0);
      if (!start) return std::nullopt;
      auto end = s.end ? lower(*s.end) : integer_operand(INT64_MAX);
      if (!end) return std::nullopt;
      return append_list_slice(*list, *start, *end);
    }
    case ExpressionKind::Index: {
      const auto& i = *e.get<expr::Index>();
      auto source = lower(*i.expression);
      if (!source) return std::nullopt;
      auto index = lower(*i.index);
      if (!index) return std::nullopt;
      // The host reads a negative list index as out of range; only indexes
      // that cannot be negative are taken.
      auto shape = operand_shape(*source);
      if (!shape) return std::nullopt;
      if (shape->list_length && !non_negative_integer(*index)) return std::nullopt;
      return append(Op::DynamicIndex, *source, *index);
    }
    case ExpressionKind::Property: {
      const auto& p = *e.get<expr::Property>();
      auto base = lower(*p.base);
      if (!base) return std::nullopt;
      auto id = property_key(p.key);
      if (!id) return std::nullopt;
      auto key = push_cell({kScalarTagString, *id, static_cast<std::uint32_t>(p.key.size())});
      if (!key) return std::nullopt;
      return append(Op::DynamicIndex, *base, Operand::cell(*key));
    }
    case ExpressionKind::ListComprehension:
      return list_comprehension(*e.get<expr::ListComprehension>(), literals, operands, depth);
    default: return std::nullopt;
  }
}

types::Result<void> LiteralCompiler::scalar_metadata(execution::ResidentScalarProgramRequest& request,
                                                     CompiledResidentScalarValuePlan& plan) const {
  auto too_large = [] {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident scalar program UTF-8 table exceeds its native address space");
  };
  request.string_offsets.assign(1, 0);
  std::uint64_t running = 0;
  for (std::size_t k = 0; k < texts_.size(); ++k) {
    running += texts_[k]->size();
    if (running > kU32Max) return too_large();
    request.string_bytes.insert(request.string_bytes.end(), texts_[k]->begin(), texts_[k]->end());
    request.string_offsets.push_back(static_cast<std::uint32_t>(running));
    plan.strings.emplace(k + 1, texts_[k]);
  }
  for (std::size_t i = 0; i < instructions_.size(); ++i) {
    // A toString slot holds the longest text of a float.
    const std::uint32_t bytes =
        instructions_[i].op() == Op::ToString ? execution::kResidentFloatTextBytes : kResultSlotBytes;
    running += bytes;
    if (running > kU32Max) return too_large();
    request.string_bytes.resize(request.string_bytes.size() + bytes, 0);
    request.string_offsets.push_back(static_cast<std::uint32_t>(running));
  }
  for (const auto& [text, id] : property_keys_) plan.property_keys.emplace(id, text);
  return {};
}

bool pass_through(const PhysicalOperator& o) { return o.kind() == PhysicalOperatorKind::CardinalityCheckpoint; }

}  // namespace

types::Result<std::optional<CompiledResidentScalarValuePlan>> compile_literal_values(
    const PhysicalPlan& plan, const Parameters& parameters, std::set<std::string>* parameters_read) {
  using Absent = std::optional<CompiledResidentScalarValuePlan>;
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return Absent();
  std::optional<std::size_t> final_projection;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    if (plan.operators[i].kind() == PhysicalOperatorKind::Project) final_projection = i;
  }
  if (!final_projection) return Absent();
  LiteralCompiler compiler(parameters, parameters_read);
  LiteralBindings literals;
  OperandBindings operands;
  CompiledResidentScalarValuePlan out;
  std::vector<Operand> outputs;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    const PhysicalOperator& o = plan.operators[i];
    if (pass_through(o)) continue;
    const auto* project = o.get<op::Project>();
    if (!project) return Absent();
    const Projection& projection = project->projection;
    if (projection.distinct || projection.items.empty()) return Absent();
    LiteralBindings next_literals = project->extends_scope ? literals : LiteralBindings();
    OperandBindings next_operands = project->extends_scope ? operands : OperandBindings();
    std::set<std::string> names;
    for (const auto& item : projection.items) {
      if (item.expression.kind() == ExpressionKind::Star) return Absent();
      std::string name = item.column_name();
      if (!names.insert(name).second) return Absent();
      std::optional<Operand> operand;
      std::optional<Tree> tree;
      const auto* unary = item.expression.get<expr::Unary>();
      if (unary && unary->operation != UnaryOperator::Not) {
        operand = compiler.scalar_value_operation(item.expression, literals, operands);
      } else {
        tree = compiler.literal_expression(item.expression, literals);
        if (tree) {
          operand = Operand::cell(tree->cell);
        } else {
          operand = compiler.scalar_value_operation(item.expression, literals, operands);
        }
      }
      if (!operand) return Absent();
      if (i == *final_projection) {
        out.columns.push_back(name);
        outputs.push_back(*operand);
      }
      if (tree) {
        next_literals.insert_or_assign(name, *tree);
      } else {
        next_literals.erase(name);
      }
      next_operands.insert_or_assign(name, *operand);
    }
    literals = std::move(next_literals);
    operands = std::move(next_operands);
  }
  QV_CHECK(compiler.scalar_metadata(out.request, out));
  if (!compiler.ensure_null_cell()) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident scalar program could not allocate its canonical null cell");
  }
  if (!compiler.reserve_value_result_cells()) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident scalar program could not allocate its native result-cell arena");
  }
  compiler.move_into(out.request);
  out.request.outputs = std::move(outputs);
  QV_CHECK(out.request.validate());
  return std::optional<CompiledResidentScalarValuePlan>(std::move(out));
}

}  // namespace qv::cypher::resident
