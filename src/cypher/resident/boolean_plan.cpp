// The literal Boolean compiler and its run: projections and WHERE filters
// whose values are Boolean expressions over constants become one Boolean
// program of one row. Constants become cells; what is not a Boolean value
// is consumed by scalar predicates, expressions and reductions, so that the
// program's registers only combine truth values.

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "cypher/resident/boolean_plan.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/scalar_constants.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "types/ascii.h"
#include "types/document.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentBooleanListInput;
using execution::ResidentBooleanValue;
using execution::ResidentScalarCell;
using execution::ResultValue;
using types::ErrorCode;
using BOp = execution::ResidentBooleanOpcode;
using Kind = execution::ResidentScalarPredicateKind;
using Cmp = execution::ResidentComparison;
using EOp = execution::ResidentScalarExpressionOpcode;
using execution::kScalarTagBoolean;
using execution::kScalarTagFloat;
using execution::kScalarTagInteger;
using execution::kScalarTagList;
using execution::kScalarTagMap;
using execution::kScalarTagNull;
using execution::kScalarTagString;

using Tree = ConstantTree;

// Input values the compiler lays out at most; larger UNWIND products stay
// with the host, which streams them.
constexpr std::uint64_t kMaxInputCells = std::uint64_t{1} << 26;

// A name in scope: a constant, the register of a computed Boolean, or a
// row's list input (an UNWIND of lists, only the right side of IN).
struct Binding {
  std::optional<Tree> tree;
  std::uint16_t register_ = 0;
  std::optional<std::uint16_t> list_input;
};
using Scope = std::map<std::string, Binding, std::less<>>;

std::optional<Cmp> comparison_of(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Equal: return Cmp::Equal;
    case BinaryOperator::NotEqual: return Cmp::NotEqual;
    case BinaryOperator::Less: return Cmp::Less;
    case BinaryOperator::LessOrEqual: return Cmp::LessOrEqual;
    case BinaryOperator::Greater: return Cmp::Greater;
    case BinaryOperator::GreaterOrEqual: return Cmp::GreaterOrEqual;
    default: return std::nullopt;
  }
}

Cmp mirrored(Cmp c) {
  switch (c) {
    case Cmp::Less: return Cmp::Greater;
    case Cmp::LessOrEqual: return Cmp::GreaterOrEqual;
    case Cmp::Greater: return Cmp::Less;
    case Cmp::GreaterOrEqual: return Cmp::LessOrEqual;
    default: return c;
  }
}

// The errors of an UNWIND's row expansion, each program its own.
struct ExpansionTexts {
  std::string_view overflow;
  std::string_view budget;
};
constexpr ExpansionTexts kScalarExpansion{"native Boolean scalar row expansion overflow",
                                          "query row budget exceeded in native Boolean scalar program"};
constexpr ExpansionTexts kAggregateExpansion{"native Boolean aggregate row expansion overflow",
                                             "query row budget exceeded in native Boolean aggregate program"};

// NaN and infinite FLOAT parameters are taken: the program compares them as
// the host does.
class BooleanCompiler : public ConstantLowering {
 public:
  explicit BooleanCompiler(const Parameters& parameters)
      : ConstantLowering({.non_finite_parameters = true}), parameters_(parameters) {
    r_.row_count = 1;  // until an UNWIND
  }

  using ConstantLowering::constant;
  std::optional<Tree> constant(const Expression& e, const Scope& scope, std::size_t depth = 0) {
    return constant(
        e,
        [&](std::string_view name) -> const Tree* {
          auto it = scope.find(name);
          return it == scope.end() || !it->second.tree ? nullptr : &*it->second.tree;
        },
        depth);
  }
  std::optional<std::uint16_t> boolean(const Expression& e, const Scope& scope, std::size_t depth = 0);
  std::optional<std::uint16_t> truth_of(std::uint16_t cell) {
    const auto tag = cells_[cell].tag;
    if (tag != kScalarTagNull && tag != kScalarTagBoolean) return std::nullopt;
    return predicate({std::nullopt, cell, 0, 0, static_cast<std::uint8_t>(Kind::Truth)});
  }
  // An UNWIND of Boolean values: every current row is repeated once per
  // value, in order, and the new input is the next register. None when the
  // input table's bound or the registers would not hold it; rows past 64
  // bits or the budget fail with the program's texts.
  types::Result<std::optional<std::uint16_t>> unwind(const std::vector<ResidentBooleanValue>& values,
                                                     std::uint64_t row_budget, const ExpansionTexts& texts);
  // An UNWIND of Boolean lists: every current row is repeated once per
  // list, and the new list input is the next one of the row.
  types::Result<std::optional<std::uint16_t>> unwind_lists(const std::vector<ResidentBooleanListInput>& lists,
                                                           std::uint64_t row_budget, const ExpansionTexts& texts);
  // Whether every row still holds one value per input and one list per
  // list input.
  bool rows_aligned() const {
    return r_.inputs.size() == r_.row_count * r_.input_count &&
           r_.list_inputs.size() == r_.row_count * r_.list_input_count;
  }
  // Strings get identities in text order, so that identities order as the
  // host orders texts (UTF-8 bytes order as code points do).
  void finish_strings();
  execution::ResidentBooleanProgramRequest& request() {
    r_.scalar_cells = std::move(cells_);
    r_.map_entries = std::move(map_entries_);
    r_.list_entries = std::move(list_entries_);
    return r_;
  }

 private:
  const execution::ResultValue* parameter(const std::string& name) override {
    auto it = parameters_.find(name);
    return it == parameters_.end() ? nullptr : &it->second;
  }
  std::optional<std::uint64_t> text_id(std::string_view text) override { return string_id(text); }
  std::optional<std::uint16_t> key_id(std::string_view key) override { return string_id(key); }
  std::optional<std::uint16_t> string_id(std::string_view text) {
    if (auto it = strings_.find(text); it != strings_.end()) return it->second;
    if (strings_.size() >= 65535 || text.size() > 0xffffffffull || !types::document::is_valid_utf8(text)) {
      return std::nullopt;
    }
    const auto id = static_cast<std::uint16_t>(strings_.size() + 1);
    strings_.emplace(std::string(text), id);
    return id;
  }
  // Registers number the inputs first, then the instructions.
  std::optional<std::uint16_t> instruction(BOp op, std::uint16_t left, std::uint16_t right = 0) {
    if (r_.input_count + r_.instructions.size() >= execution::kBooleanProgramMaxRegisters) return std::nullopt;
    r_.instructions.push_back({left, right, static_cast<std::uint8_t>(op)});
    return static_cast<std::uint16_t>(r_.input_count + r_.instructions.size() - 1);
  }
  std::optional<std::uint16_t> predicate(execution::ResidentScalarPredicate p) {
    if (r_.predicates.size() >= 65535) return std::nullopt;
    r_.predicates.push_back(p);
    return instruction(BOp::ScalarPredicate, static_cast<std::uint16_t>(r_.predicates.size() - 1));
  }
  std::optional<std::uint16_t> reduction(std::vector<std::uint16_t> registers,
                                         execution::ResidentBooleanReductionKind k) {
    if (r_.reductions.size() >= 65535) return std::nullopt;
    r_.reductions.push_back({std::move(registers), static_cast<std::uint32_t>(k)});
    return instruction(BOp::Reduction, static_cast<std::uint16_t>(r_.reductions.size() - 1));
  }
  std::optional<std::uint16_t> comparison(const Expression& left, Cmp op, const Expression& right, const Scope& scope,
                                          std::size_t depth);
  // The rows after an UNWIND of n entries that add inputs to every row and
  // list values to each of the current rows' copies; none past the table's
  // bound or after an instruction.
  types::Result<std::optional<std::uint64_t>> expanded_rows(std::uint64_t n, std::uint64_t added_inputs,
                                                            std::uint64_t added_values, std::uint64_t row_budget,
                                                            const ExpansionTexts& texts) const;
  std::optional<std::uint16_t> membership(const Expression& needle, const Expression& list, const Scope& scope,
                                          std::size_t depth);
  std::optional<std::pair<Tree, std::uint16_t>> map_property(const Expression& e, const Scope& scope,
                                                             std::size_t depth);
  std::optional<Tree> size_argument(const Expression& e, const Scope& scope, std::size_t depth);
  bool compound(std::uint16_t c) const { return cells_[c].tag == kScalarTagList || cells_[c].tag == kScalarTagMap; }
  // Whether the constant map holds a list or map under the key.
  bool compound_value(const std::pair<Tree, std::uint16_t>& property) const {
    const ResidentScalarCell& m = cells_[property.first.cell];
    if (m.tag != kScalarTagMap) return false;
    for (std::uint64_t k = 0; k < m.auxiliary; ++k) {
      const auto& e = map_entries_[m.payload + k];
      if (e.key == property.second && compound(e.value)) return true;
    }
    return false;
  }
  std::optional<std::uint16_t> scalar_expression(const Expression& e, const Scope& scope);
  std::optional<std::uint16_t> expression_operand(const Expression& e, const Scope& scope,
                                                  std::vector<execution::ResidentScalarExpressionInstruction>& out,
                                                  std::size_t depth);

  const Parameters& parameters_;
  execution::ResidentBooleanProgramRequest r_;
  std::map<std::string, std::uint16_t, std::less<>> strings_;
};

std::optional<std::pair<Tree, std::uint16_t>> BooleanCompiler::map_property(const Expression& e, const Scope& scope,
                                                                            std::size_t depth) {
  const auto* p = e.get<expr::Property>();
  if (!p) return std::nullopt;
  auto base = constant(*p->base, scope, depth + 1);
  if (!base) return std::nullopt;
  const auto tag = cells_[base->cell].tag;
  if (tag != kScalarTagNull && tag != kScalarTagMap) return std::nullopt;
  auto key = string_id(p->key);
  if (!key) return std::nullopt;
  return std::pair{*base, *key};
}

// The argument of size(x) when it is a constant list, map or NULL (a
// string's size counts characters on the host, its cell holds bytes).
std::optional<Tree> BooleanCompiler::size_argument(const Expression& e, const Scope& scope, std::size_t depth) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || f->arguments.size() != 1 ||
      !types::ascii_iequals(f->name[0], "size")) {
    return std::nullopt;
  }
  auto t = constant(f->arguments[0], scope, depth + 1);
  if (!t) return std::nullopt;
  const auto tag = cells_[t->cell].tag;
  if (tag != kScalarTagNull && tag != kScalarTagList && tag != kScalarTagMap) return std::nullopt;
  return t;
}

std::optional<std::uint16_t> BooleanCompiler::expression_operand(
    const Expression& e, const Scope& scope, std::vector<execution::ResidentScalarExpressionInstruction>& out,
    std::size_t depth) {
  if (depth > kMaxDepth || out.size() >= execution::kScalarExpressionMaxRegisters) return std::nullopt;
  auto push = [&](EOp op, std::uint16_t left, std::uint16_t right) -> std::optional<std::uint16_t> {
    if (out.size() >= execution::kScalarExpressionMaxRegisters) return std::nullopt;
    out.push_back({static_cast<std::uint32_t>(op), left, right});
    return static_cast<std::uint16_t>(out.size() - 1);
  };
  if (auto t = constant(e, scope, depth + 1)) {
    const auto tag = cells_[t->cell].tag;
    if (tag == kScalarTagList || tag == kScalarTagMap) return std::nullopt;
    return push(EOp::LoadCell, t->cell, 0);
  }
  if (const auto* f = e.get<expr::Function>();
      f && !f->distinct && f->name.size() == 1 && f->arguments.size() == 1 && types::ascii_iequals(f->name[0], "abs")) {
    auto a = expression_operand(f->arguments[0], scope, out, depth + 1);
    if (!a) return std::nullopt;
    return push(EOp::Abs, *a, 0);
  }
  const auto* b = e.get<expr::Binary>();
  if (!b) return std::nullopt;
  EOp op = EOp::Add;
  switch (b->operation) {
    case BinaryOperator::Add: op = EOp::Add; break;
    case BinaryOperator::Subtract: op = EOp::Subtract; break;
    case BinaryOperator::Multiply: op = EOp::Multiply; break;
    case BinaryOperator::Modulo: op = EOp::Modulo; break;
    default: return std::nullopt;
  }
  auto l = expression_operand(*b->left, scope, out, depth + 1);
  if (!l) return std::nullopt;
  auto r = expression_operand(*b->right, scope, out, depth + 1);
  if (!r) return std::nullopt;
  return push(op, *l, *r);
}

std::optional<std::uint16_t> BooleanCompiler::scalar_expression(const Expression& e, const Scope& scope) {
  std::vector<execution::ResidentScalarExpressionInstruction> out;
  auto root = expression_operand(e, scope, out, 0);
  if (!root || r_.expressions.size() >= 65535) return std::nullopt;
  r_.expressions.push_back({std::move(out), *root});
  return static_cast<std::uint16_t>(r_.expressions.size() - 1);
}

std::optional<std::uint16_t> BooleanCompiler::comparison(const Expression& left, Cmp op, const Expression& right,
                                                         const Scope& scope, std::size_t depth) {
  auto pred = [&](Kind kind, std::uint16_t l, std::uint16_t r, Cmp c, std::optional<std::uint16_t> key = std::nullopt) {
    return predicate({key, l, r, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(kind)});
  };
  // size(list or map) against a constant INTEGER or NULL.
  for (const bool swapped : {false, true}) {
    const Expression& s = swapped ? right : left;
    const Expression& other = swapped ? left : right;
    auto arg = size_argument(s, scope, depth);
    if (!arg) continue;
    auto c = constant(other, scope, depth + 1);
    if (!c) return std::nullopt;
    const auto tag = cells_[c->cell].tag;
    if (tag != kScalarTagNull && tag != kScalarTagInteger) return std::nullopt;
    return pred(Kind::SizeCompare, arg->cell, c->cell, swapped ? mirrored(op) : op);
  }
  // A property of a constant map against a constant.
  for (const bool swapped : {false, true}) {
    const Expression& m = swapped ? right : left;
    const Expression& other = swapped ? left : right;
    auto property = map_property(m, scope, depth);
    if (!property) continue;
    auto c = constant(other, scope, depth + 1);
    if (!c) return std::nullopt;
    if (op != Cmp::Equal && op != Cmp::NotEqual && (compound(c->cell) || compound_value(*property))) {
      return std::nullopt;  // the host orders lists and maps its own way
    }
    return pred(Kind::MapPropertyCompare, property->first.cell, c->cell, swapped ? mirrored(op) : op, property->second);
  }
  auto l = constant(left, scope, depth + 1);
  auto r = l ? constant(right, scope, depth + 1) : std::nullopt;
  if (l && r) {
    const auto a = cells_[l->cell].tag, b = cells_[r->cell].tag;
    if (op == Cmp::Equal || op == Cmp::NotEqual) return pred(Kind::Compare, l->cell, r->cell, op);
    const bool number_a = a == kScalarTagInteger || a == kScalarTagFloat;
    const bool number_b = b == kScalarTagInteger || b == kScalarTagFloat;
    // Lists order element by element here; the host's list order is its
    // own, so list orderings stay with the host.
    if (a != kScalarTagNull && b != kScalarTagNull &&
        ((a == kScalarTagBoolean && b == kScalarTagBoolean) || (number_a && number_b) ||
         (a == kScalarTagString && b == kScalarTagString))) {
      return pred(Kind::Compare, l->cell, r->cell, op);
    }
  }
  // Integer arithmetic and scalars of kinds that do not order together.
  if (auto le = scalar_expression(left, scope)) {
    if (auto re = scalar_expression(right, scope)) return pred(Kind::ExpressionCompare, *le, *re, op);
  }
  // Truth values compared as registers, false before true.
  auto lb = boolean(left, scope, depth + 1);
  if (!lb) return std::nullopt;
  auto rb = boolean(right, scope, depth + 1);
  if (!rb) return std::nullopt;
  const BOp codes[] = {BOp::Equal, BOp::NotEqual, BOp::Less, BOp::LessOrEqual, BOp::Greater, BOp::GreaterOrEqual};
  return instruction(codes[static_cast<int>(op)], *lb, *rb);
}

std::optional<std::uint16_t> BooleanCompiler::membership(const Expression& needle, const Expression& list,
                                                         const Scope& scope, std::size_t depth) {
  auto l = constant(list, scope, depth + 1);
  if (!l) return std::nullopt;
  const auto tag = cells_[l->cell].tag;
  if (tag == kScalarTagNull) return instruction(BOp::Constant, 0);
  if (tag != kScalarTagList || !l->children) return std::nullopt;
  std::vector<std::uint16_t> registers;
  if (auto n = constant(needle, scope, depth + 1)) {
    for (const Tree& t : *l->children) {
      auto reg = predicate({std::nullopt, n->cell, t.cell, 0, static_cast<std::uint8_t>(Kind::Compare)});
      if (!reg) return std::nullopt;
      registers.push_back(*reg);
    }
  } else {
    auto value = boolean(needle, scope, depth + 1);
    if (!value) return std::nullopt;
    for (const Tree& t : *l->children) {
      auto element = truth_of(t.cell);
      if (!element) return std::nullopt;
      auto eq = instruction(BOp::Equal, *value, *element);
      if (!eq) return std::nullopt;
      registers.push_back(*eq);
    }
  }
  return reduction(std::move(registers), execution::ResidentBooleanReductionKind::Any);
}

std::optional<std::uint16_t> BooleanCompiler::boolean(const Expression& e, const Scope& scope, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (const auto* v = e.get<expr::Variable>()) {
    auto it = scope.find(v->name);
    if (it != scope.end() && !it->second.tree) {
      if (it->second.list_input) return std::nullopt;
      return it->second.register_;
    }
  }
  if (const auto* p = e.get<expr::ListPredicate>()) {
    auto list = constant(*p->list, scope, depth + 1);
    if (!list || !p->predicate) return std::nullopt;
    const auto tag = cells_[list->cell].tag;
    if (tag == kScalarTagNull) return instruction(BOp::Constant, 0);
    if (tag != kScalarTagList || !list->children) return std::nullopt;
    std::vector<std::uint16_t> registers;
    for (const Tree& t : *list->children) {
      Scope inner = scope;
      inner.insert_or_assign(p->variable, Binding{t, 0, std::nullopt});
      auto reg = boolean(*p->predicate, inner, depth + 1);
      if (!reg) return std::nullopt;
      registers.push_back(*reg);
    }
    using R = execution::ResidentBooleanReductionKind;
    const R kinds[] = {R::All, R::Any, R::None, R::Single};
    return reduction(std::move(registers), kinds[static_cast<int>(p->kind)]);
  }
  if (const auto* u = e.get<expr::Unary>(); u && u->operation == UnaryOperator::Not) {
    auto a = boolean(*u->operand, scope, depth + 1);
    if (!a) return std::nullopt;
    return instruction(BOp::Not, *a);
  }
  if (const auto* b = e.get<expr::Binary>()) {
    if (auto cmp = comparison_of(b->operation)) return comparison(*b->left, *cmp, *b->right, scope, depth);
    if (b->operation == BinaryOperator::And || b->operation == BinaryOperator::Or ||
        b->operation == BinaryOperator::Xor) {
      auto l = boolean(*b->left, scope, depth + 1);
      if (!l) return std::nullopt;
      auto r = boolean(*b->right, scope, depth + 1);
      if (!r) return std::nullopt;
      const BOp op = b->operation == BinaryOperator::And  ? BOp::And
                     : b->operation == BinaryOperator::Or ? BOp::Or
                                                          : BOp::Xor;
      return instruction(op, *l, *r);
    }
    if (b->operation == BinaryOperator::In) {
      const auto* list = b->right->get<expr::Variable>();
      const auto bound = list ? scope.find(list->name) : scope.end();
      if (bound == scope.end() || !bound->second.list_input) return membership(*b->left, *b->right, scope, depth);
      auto needle = boolean(*b->left, scope, depth + 1);
      if (!needle) return std::nullopt;
      auto found = instruction(BOp::ListInputMembership, *needle, *bound->second.list_input);
      if (!found || *needle < r_.input_count) return found;
      // The host evaluates the needle first, so a type error in it fails
      // the read even over an empty list, where the membership alone is
      // false: (needle IS NULL AND false) carries the error into the answer.
      auto tested = instruction(BOp::IsNull, *needle);
      auto no = tested ? instruction(BOp::Constant, 1) : std::nullopt;
      auto carried = no ? instruction(BOp::And, *tested, *no) : std::nullopt;
      return carried ? instruction(BOp::Or, *found, *carried) : std::nullopt;
    }
  }
  if (const auto* n = e.get<expr::IsNull>()) {
    std::optional<std::uint16_t> reg;
    bool negate = n->negated;
    if (auto property = map_property(*n->expression, scope, depth)) {
      reg =
          predicate({property->second, property->first.cell, 0, 0, static_cast<std::uint8_t>(Kind::MapPropertyIsNull)});
    } else if (auto t = constant(*n->expression, scope, depth + 1)) {
      reg = predicate({std::nullopt, t->cell, 0, 0, static_cast<std::uint8_t>(Kind::CellIsNull)});
    } else {
      auto a = boolean(*n->expression, scope, depth + 1);
      if (!a) return std::nullopt;
      reg = instruction(n->negated ? BOp::IsNotNull : BOp::IsNull, *a);
      negate = false;
    }
    if (!reg || !negate) return reg;
    return instruction(BOp::Not, *reg);
  }
  auto t = constant(e, scope, depth + 1);
  if (!t) return std::nullopt;
  return truth_of(t->cell);
}

namespace {

// The values a row's list inputs hold in all.
std::uint64_t list_values(std::span<const ResidentBooleanListInput> lists) {
  std::uint64_t n = 0;
  for (const auto& l : lists) n += l.values.size();
  return n;
}

}  // namespace

types::Result<std::optional<std::uint64_t>> BooleanCompiler::expanded_rows(std::uint64_t n, std::uint64_t added_inputs,
                                                                           std::uint64_t added_values,
                                                                           std::uint64_t row_budget,
                                                                           const ExpansionTexts& texts) const {
  if (!r_.instructions.empty()) return std::nullopt;
  std::uint64_t rows = 0;
  if (__builtin_mul_overflow(r_.row_count, n, &rows)) {
    return types::fail(ErrorCode::ResultBudgetExceeded, std::string(texts.overflow));
  }
  if (rows > row_budget) return types::fail(ErrorCode::ResultBudgetExceeded, std::string(texts.budget));
  // Cells: the inputs and the list values of every row after the UNWIND.
  const std::uint64_t lists = list_values(r_.list_inputs);
  std::uint64_t cells = 0, values = 0, per_row = 0;
  if (__builtin_mul_overflow(rows, r_.input_count + added_inputs, &cells) ||
      __builtin_mul_overflow(lists, n, &values) || __builtin_mul_overflow(r_.row_count, added_values, &per_row) ||
      cells > kMaxInputCells || values > kMaxInputCells || per_row > kMaxInputCells ||
      cells + values + per_row > kMaxInputCells) {
    return std::nullopt;  // the host streams what the table would not hold
  }
  return rows;
}

types::Result<std::optional<std::uint16_t>> BooleanCompiler::unwind(const std::vector<ResidentBooleanValue>& values,
                                                                    std::uint64_t row_budget,
                                                                    const ExpansionTexts& texts) {
  const std::uint64_t width = r_.input_count;
  const auto rows = QV_TRY(expanded_rows(values.size(), 1, 0, row_budget, texts));
  if (!rows || width + 1 >= execution::kBooleanProgramMaxRegisters) return std::nullopt;
  const std::uint64_t lists = r_.list_input_count;
  std::vector<ResidentBooleanValue> next;
  std::vector<ResidentBooleanListInput> next_lists;
  next.reserve(*rows * (width + 1));
  next_lists.reserve(*rows * lists);
  for (std::uint64_t row = 0; row < r_.row_count; ++row) {
    const auto first = r_.inputs.begin() + static_cast<std::ptrdiff_t>(row * width);
    const auto first_list = r_.list_inputs.begin() + static_cast<std::ptrdiff_t>(row * lists);
    for (const ResidentBooleanValue v : values) {
      next.insert(next.end(), first, first + static_cast<std::ptrdiff_t>(width));
      next.push_back(v);
      next_lists.insert(next_lists.end(), first_list, first_list + static_cast<std::ptrdiff_t>(lists));
    }
  }
  r_.inputs = std::move(next);
  r_.list_inputs = std::move(next_lists);
  r_.row_count = *rows;
  r_.input_count = width + 1;
  return static_cast<std::uint16_t>(width);
}

types::Result<std::optional<std::uint16_t>> BooleanCompiler::unwind_lists(
    const std::vector<ResidentBooleanListInput>& added, std::uint64_t row_budget, const ExpansionTexts& texts) {
  const std::uint64_t width = r_.input_count;
  const std::uint64_t lists = r_.list_input_count;
  const auto rows = QV_TRY(expanded_rows(added.size(), 0, list_values(added), row_budget, texts));
  if (!rows || lists >= 65535) return std::nullopt;
  std::vector<ResidentBooleanValue> next;
  std::vector<ResidentBooleanListInput> next_lists;
  next.reserve(*rows * width);
  next_lists.reserve(*rows * (lists + 1));
  for (std::uint64_t row = 0; row < r_.row_count; ++row) {
    const auto first = r_.inputs.begin() + static_cast<std::ptrdiff_t>(row * width);
    const auto first_list = r_.list_inputs.begin() + static_cast<std::ptrdiff_t>(row * lists);
    for (const ResidentBooleanListInput& l : added) {
      next.insert(next.end(), first, first + static_cast<std::ptrdiff_t>(width));
      next_lists.insert(next_lists.end(), first_list, first_list + static_cast<std::ptrdiff_t>(lists));
      next_lists.push_back(l);
    }
  }
  r_.inputs = std::move(next);
  r_.list_inputs = std::move(next_lists);
  r_.row_count = *rows;
  r_.list_input_count = lists + 1;
  return static_cast<std::uint16_t>(lists);
}

void BooleanCompiler::finish_strings() {
  std::vector<std::uint16_t> remap(strings_.size() + 1, 0);
  std::uint16_t next = 1;
  for (const auto& [text, id] : strings_) remap[id] = next++;  // the map iterates in text order
  for (auto& c : cells_) {
    if (c.tag == kScalarTagString) c.payload = remap[c.payload];
  }
  for (auto& e : map_entries_) e.key = remap[e.key];
  for (auto& p : r_.predicates) {
    if (p.key) p.key = remap[*p.key];
  }
}

bool pass_through(const PhysicalOperator& o) { return o.kind() == PhysicalOperatorKind::CardinalityCheckpoint; }

std::optional<ResidentBooleanValue> boolean_literal_code(const Expression& e) {
  const auto* l = e.get<expr::Literal>();
  if (!l) return std::nullopt;
  if (l->value.kind() == LiteralValue::Kind::Null) return ResidentBooleanValue::Null;
  if (l->value.kind() == LiteralValue::Kind::Boolean)
    return l->value.as_bool() ? ResidentBooleanValue::True : ResidentBooleanValue::False;
  return std::nullopt;
}

std::optional<ResidentBooleanValue> boolean_value_code(const ResultValue& v) {
  const auto* s = v.as_scalar();
  if (s && s->kind() == types::ValueKind::Null) return ResidentBooleanValue::Null;
  if (s && s->kind() == types::ValueKind::Boolean)
    return s->as_boolean() ? ResidentBooleanValue::True : ResidentBooleanValue::False;
  return std::nullopt;
}

// What an UNWIND walks: Booleans and NULLs, or lists of them.
struct BooleanUnwindInputs {
  std::vector<ResidentBooleanValue> values;
  std::optional<std::vector<ResidentBooleanListInput>> lists;
};

// The entries of an UNWIND list: a list literal of Boolean and NULL
// literals, or of list literals of them; a parameter bound to a list of
// such scalars, or of lists of them. An empty list is one of values.
std::optional<BooleanUnwindInputs> boolean_unwind_inputs(const Expression& e, const Parameters& parameters) {
  BooleanUnwindInputs out;
  const auto* literal = e.get<expr::List>();
  const ResultValue::List* bound = nullptr;
  if (!literal) {
    const auto* p = e.get<expr::Parameter>();
    auto it = p ? parameters.find(p->name) : parameters.end();
    if (it == parameters.end() || !(bound = it->second.as_list())) return std::nullopt;
  }
  const std::size_t n = literal ? literal->items.size() : bound->size();
  const auto value = [&](std::size_t i) {
    return literal ? boolean_literal_code(literal->items[i]) : boolean_value_code((*bound)[i]);
  };
  out.values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto code = value(i);
    if (!code) break;
    out.values.push_back(*code);
  }
  if (out.values.size() == n) return out;
  out.values.clear();
  out.lists.emplace();
  out.lists->reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ResidentBooleanListInput l;
    if (literal) {
      const auto* items = literal->items[i].get<expr::List>();
      if (!items) return std::nullopt;
      l.values.reserve(items->items.size());
      for (const auto& item : items->items) {
        auto code = boolean_literal_code(item);
        if (!code) return std::nullopt;
        l.values.push_back(*code);
      }
    } else {
      const auto* items = (*bound)[i].as_list();
      if (!items) return std::nullopt;
      l.values.reserve(items->size());
      for (const auto& item : *items) {
        auto code = boolean_value_code(item);
        if (!code) return std::nullopt;
        l.values.push_back(*code);
      }
    }
    out.lists->push_back(std::move(l));
  }
  return out;
}

}  // namespace

types::Result<std::optional<CompiledResidentBooleanPlan>> compile_literal_boolean(const PhysicalPlan& plan,
                                                                                  const Parameters& parameters,
                                                                                  std::uint64_t row_budget) {
  using Absent = std::optional<CompiledResidentBooleanPlan>;
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return Absent();
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    if (plan.operators[i].kind() == PhysicalOperatorKind::Project) last = i;
  }
  if (!last) return Absent();
  BooleanCompiler compiler(parameters);
  Scope scope;
  CompiledResidentBooleanPlan out;
  std::vector<std::uint16_t> filters;
  bool unwind_allowed = true;  // inputs are registers below every instruction
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    const PhysicalOperator& o = plan.operators[i];
    if (pass_through(o)) continue;
    if (const auto* u = o.get<op::Unwind>()) {
      if (!unwind_allowed || scope.contains(u->variable)) return Absent();
      auto values = boolean_unwind_inputs(u->expression, parameters);
      if (!values || values->lists) return Absent();
      auto reg = QV_TRY(compiler.unwind(values->values, row_budget, kScalarExpansion));
      if (!reg) return Absent();
      scope.insert_or_assign(u->variable, Binding{std::nullopt, *reg, std::nullopt});
      continue;
    }
    unwind_allowed = false;
    if (const auto* f = o.get<op::Filter>()) {
      auto reg = compiler.boolean(f->predicate, scope);
      if (!reg) return Absent();
      filters.push_back(*reg);
      continue;
    }
    const auto* project = o.get<op::Project>();
    if (!project) return Absent();
    const Projection& projection = project->projection;
    if (projection.distinct || projection.items.empty()) return Absent();
    Scope next = project->extends_scope ? scope : Scope();
    std::set<std::string> names;
    for (const auto& item : projection.items) {
      if (item.expression.kind() == ExpressionKind::Star) return Absent();
      std::string name = item.column_name();
      if (!names.insert(name).second) return Absent();
      std::optional<std::uint16_t> reg;
      if (auto tree = compiler.constant(item.expression, scope)) {
        next.insert_or_assign(name, Binding{*tree, 0, std::nullopt});
        if (i == *last) reg = compiler.truth_of(tree->cell);
        if (i == *last && !reg) return Absent();
      } else {
        reg = compiler.boolean(item.expression, scope);
        if (!reg) return Absent();
        next.insert_or_assign(name, Binding{std::nullopt, *reg, std::nullopt});
      }
      if (i == *last) {
        out.columns.push_back(name);
        out.request.outputs.push_back(*reg);
      }
    }
    scope = std::move(next);
  }
  compiler.finish_strings();
  auto& r = compiler.request();  // the compiler's tables move into it
  r.outputs = std::move(out.request.outputs);
  // The filters are read back as outputs: a filter that met a type error
  // must fail the read as on the host, not drop the row.
  r.outputs.insert(r.outputs.end(), filters.begin(), filters.end());
  out.request = std::move(r);
  QV_CHECK(out.request.validate());
  return std::optional<CompiledResidentBooleanPlan>(std::move(out));
}

namespace {

using Collected = std::map<std::string, std::uint16_t, std::less<>>;

// The final expression of an aggregate over reductions of collected
// columns. Without `code` only the reductions are gathered (their count
// numbers the final registers); with it the instructions are appended.
class AggregateExpression {
 public:
  AggregateExpression(const Collected& collected, std::vector<execution::ResidentBooleanAggregateReduction>& reductions)
      : collected_(collected), reductions_(reductions) {}

  std::optional<std::uint16_t> lower(const Expression& e, std::vector<execution::ResidentBooleanInstruction>* code,
                                     std::size_t depth = 0) {
    if (depth > 128) return std::nullopt;
    auto emit = [&](BOp op, std::uint16_t left, std::uint16_t right) -> std::optional<std::uint16_t> {
      if (!code) return 0;
      const std::size_t reg = reductions_.size() + code->size();
      if (reg >= execution::kBooleanProgramMaxRegisters) return std::nullopt;
      code->push_back({left, right, static_cast<std::uint8_t>(op)});
      return static_cast<std::uint16_t>(reg);
    };
    if (const auto* l = e.get<expr::Literal>()) {
      if (l->value.kind() == LiteralValue::Kind::Null) return emit(BOp::Constant, 0, 0);
      if (l->value.kind() == LiteralValue::Kind::Boolean) return emit(BOp::Constant, l->value.as_bool() ? 2 : 1, 0);
      return std::nullopt;
    }
    if (const auto* p = e.get<expr::ListPredicate>()) return reduction(*p);
    if (const auto* u = e.get<expr::Unary>()) {
      if (u->operation != UnaryOperator::Not) return std::nullopt;
      auto a = lower(*u->operand, code, depth + 1);
      if (!a) return std::nullopt;
      return emit(BOp::Not, *a, 0);
    }
    if (const auto* n = e.get<expr::IsNull>()) {
      auto a = lower(*n->expression, code, depth + 1);
      if (!a) return std::nullopt;
      return emit(n->negated ? BOp::IsNotNull : BOp::IsNull, *a, 0);
    }
    const auto* b = e.get<expr::Binary>();
    if (!b) return std::nullopt;
    BOp op = BOp::And;
    switch (b->operation) {
      case BinaryOperator::And: op = BOp::And; break;
      case BinaryOperator::Or: op = BOp::Or; break;
      case BinaryOperator::Xor: op = BOp::Xor; break;
      case BinaryOperator::Equal: op = BOp::Equal; break;
      case BinaryOperator::NotEqual: op = BOp::NotEqual; break;
      case BinaryOperator::Less: op = BOp::Less; break;
      case BinaryOperator::LessOrEqual: op = BOp::LessOrEqual; break;
      case BinaryOperator::Greater: op = BOp::Greater; break;
      case BinaryOperator::GreaterOrEqual: op = BOp::GreaterOrEqual; break;
      default: return std::nullopt;
    }
    auto l = lower(*b->left, code, depth + 1);
    if (!l) return std::nullopt;
    auto r = lower(*b->right, code, depth + 1);
    if (!r) return std::nullopt;
    return emit(op, *l, *r);
  }

 private:
  // kind(v IN c WHERE v) over a collected column c: its reduction's register,
  // one reduction per (kind, column).
  std::optional<std::uint16_t> reduction(const expr::ListPredicate& p) {
    const auto* list = p.list ? p.list->get<expr::Variable>() : nullptr;
    const auto* test = p.predicate ? p.predicate->get<expr::Variable>() : nullptr;
    if (!list || !test || test->name != p.variable) return std::nullopt;
    auto it = collected_.find(list->name);
    if (it == collected_.end()) return std::nullopt;
    using R = execution::ResidentBooleanReductionKind;
    const R kinds[] = {R::All, R::Any, R::None, R::Single};
    const execution::ResidentBooleanAggregateReduction wanted{
        static_cast<std::uint32_t>(kinds[static_cast<int>(p.kind)]), it->second};
    for (std::size_t i = 0; i < reductions_.size(); ++i) {
      if (reductions_[i] == wanted) return static_cast<std::uint16_t>(i);
    }
    if (reductions_.size() >= execution::kBooleanAggregateMaxReductions) return std::nullopt;
    reductions_.push_back(wanted);
    return static_cast<std::uint16_t>(reductions_.size() - 1);
  }

  const Collected& collected_;
  std::vector<execution::ResidentBooleanAggregateReduction>& reductions_;
};

bool is_collect(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  return f && !f->distinct && f->name.size() == 1 && f->arguments.size() == 1 &&
         types::ascii_iequals(f->name[0], "collect");
}

}  // namespace

types::Result<std::optional<CompiledResidentBooleanAggregatePlan>> compile_boolean_aggregate(
    const PhysicalPlan& plan, const Parameters& parameters, std::uint64_t row_budget) {
  using Absent = std::optional<CompiledResidentBooleanAggregatePlan>;
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return Absent();
  BooleanCompiler compiler(parameters);
  Scope scope;
  Collected collected;
  std::vector<std::uint16_t> row_outputs;
  CompiledResidentBooleanAggregatePlan out;
  auto& request = out.request;
  int projections = 0;
  for (const PhysicalOperator& o : plan.operators) {
    if (pass_through(o)) continue;
    if (const auto* u = o.get<op::Unwind>()) {
      if (projections > 0 || scope.contains(u->variable)) return Absent();
      auto inputs = boolean_unwind_inputs(u->expression, parameters);
      if (!inputs) return Absent();
      if (!compiler.rows_aligned()) {
        return types::fail(ErrorCode::Internal, "native Boolean aggregate input rows lost list-row alignment");
      }
      if (inputs->lists) {
        auto list = QV_TRY(compiler.unwind_lists(*inputs->lists, row_budget, kAggregateExpansion));
        if (!list) return Absent();
        scope.insert_or_assign(u->variable, Binding{std::nullopt, 0, *list});
        continue;
      }
      auto reg = QV_TRY(compiler.unwind(inputs->values, row_budget, kAggregateExpansion));
      if (!reg) return Absent();
      scope.insert_or_assign(u->variable, Binding{std::nullopt, *reg, std::nullopt});
      continue;
    }
    // A filter is left to the host: one that met a type error would drop the
    // row silently here.
    const auto* project = o.get<op::Project>();
    if (!project || project->extends_scope || project->projection.distinct || project->projection.items.empty() ||
        ++projections > 2) {
      return Absent();
    }
    std::set<std::string> names;
    for (const auto& item : project->projection.items) {
      if (item.expression.kind() == ExpressionKind::Star) return Absent();
      std::string name = item.column_name();
      if (!names.insert(name).second) return Absent();
      if (projections == 1) {
        if (!is_collect(item.expression)) return Absent();
        auto reg = compiler.boolean(item.expression.get<expr::Function>()->arguments[0], scope);
        if (!reg || row_outputs.size() >= 65536) return Absent();
        collected.emplace(name, static_cast<std::uint16_t>(row_outputs.size()));
        row_outputs.push_back(*reg);
      } else {
        out.columns.push_back(std::move(name));
      }
    }
    if (projections == 2) {
      AggregateExpression final_expression(collected, request.reductions);
      for (const auto& item : project->projection.items) {
        if (!final_expression.lower(item.expression, nullptr)) return Absent();
      }
      if (request.reductions.empty()) return Absent();
      for (const auto& item : project->projection.items) {
        auto reg = final_expression.lower(item.expression, &request.instructions);
        if (!reg) return Absent();
        request.outputs.push_back(*reg);
      }
    }
  }
  if (projections != 2) return Absent();
  compiler.finish_strings();
  request.program = std::move(compiler.request());
  request.program.outputs = std::move(row_outputs);
  QV_CHECK(request.validate());
  return std::optional<CompiledResidentBooleanAggregatePlan>(std::move(out));
}

types::Result<void> check_boolean_rows(const CompiledResidentBooleanPlan& program,
                                       const execution::ResidentBooleanProgramResult& result) {
  const auto shape = [] {
    return types::fail(ErrorCode::CorruptStorage, "resident Boolean program returned an invalid final row shape");
  };
  if (result.rows.size() != program.request.row_count) return shape();
  for (const auto& values : result.rows) {
    if (values.size() != program.request.outputs.size()) return shape();
  }
  return {};
}

types::Result<void> check_boolean_aggregate_rows(const CompiledResidentBooleanAggregatePlan& program,
                                                 const execution::ResidentBooleanProgramResult& result) {
  if (result.rows.size() != 1 || result.rows[0].size() != program.columns.size()) {
    return types::fail(ErrorCode::CorruptStorage,
                       "resident Boolean aggregate program returned an invalid final row shape");
  }
  return {};
}

types::Result<std::optional<ResidentReadOutput>> run_boolean_aggregate_plan(const PhysicalPlan& plan,
                                                                            const ResidentInputs& in,
                                                                            const execution::ResultSink* sink) {
  if (!in.backend || !in.backend->supports_native_boolean_aggregate_program())
    return decline(DeclineReason::BackendLacksCapability);
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto compiled = compile_boolean_aggregate(plan, *in.parameters, in.row_budget);
  // Rows past the budget: the host answers with its own error.
  if (!compiled && leaves_to_host(compiled.error())) return decline(DeclineReason::Budget);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  if (!*compiled) return decline();
  const CompiledResidentBooleanAggregatePlan& program = **compiled;
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = in.backend->execute_boolean_aggregate_program(program.request, in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const auto result = QV_TRY(std::move(ran));
  QV_CHECK(check_boolean_aggregate_rows(program, result));
  const execution::Row base;
  execution::RowMaker maker(base, program.columns.size());
  execution::ValueMaker made;
  execution::Row row = maker.make();
  for (std::size_t k = 0; k < program.columns.size(); ++k) {
    const ResidentBooleanValue v = result.rows[0][k];
    // A type error the row program met: the host reports its own.
    if (v == ResidentBooleanValue::InvalidArgument) return decline();
    execution::BindingValue binding;
    if (v != ResidentBooleanValue::Null) {
      binding = made.make(ResultValue(types::ScalarValue::boolean(v == ResidentBooleanValue::True)));
    }
    row.insert(program.columns[k], std::move(binding));
  }
  const std::vector<execution::Row> rows{std::move(row)};
  auto published = QV_TRY(publish_resident_rows(plan, in, sink, GraphReadView(*in.graph), rows, program.columns,
                                                ResidentFamily::BooleanAggregate));
  return std::optional<ResidentReadOutput>(std::move(published));
}

types::Result<std::optional<ResidentReadOutput>> run_boolean_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                  const execution::ResultSink* sink) {
  if (!in.backend || !in.backend->supports_native_boolean_program())
    return decline(DeclineReason::BackendLacksCapability);
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto compiled = compile_literal_boolean(plan, *in.parameters, in.row_budget);
  // Rows past the budget: the host answers with its own error.
  if (!compiled && leaves_to_host(compiled.error())) return decline(DeclineReason::Budget);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  if (!*compiled) return decline();
  const CompiledResidentBooleanPlan& program = **compiled;
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = in.backend->execute_boolean_program(program.request, in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const auto result = QV_TRY(std::move(ran));
  const std::size_t columns = program.columns.size();
  const std::size_t width = program.request.outputs.size();
  QV_CHECK(check_boolean_rows(program, result));
  for (const auto& values : result.rows) {
    // A type error the program met: the host reports its own.
    for (const ResidentBooleanValue v : values) {
      if (v == ResidentBooleanValue::InvalidArgument) return decline();
    }
  }
  QV_CHECK(types::check_execution(*in.execution));
  std::vector<execution::Row> rows;
  const execution::Row base;
  execution::RowMaker maker(base, columns);
  execution::ValueMaker made;
  const execution::BindingValue truth[2] = {made.make(ResultValue(types::ScalarValue::boolean(false))),
                                            made.make(ResultValue(types::ScalarValue::boolean(true)))};
  for (const auto& values : result.rows) {
    bool keep = true;
    for (std::size_t k = columns; k < width; ++k) keep = keep && values[k] == ResidentBooleanValue::True;
    if (!keep) continue;
    execution::Row row = maker.make();
    for (std::size_t k = 0; k < columns; ++k) {
      execution::BindingValue binding;
      if (values[k] != ResidentBooleanValue::Null) binding = truth[values[k] == ResidentBooleanValue::True];
      row.insert(program.columns[k], std::move(binding));
    }
    rows.push_back(std::move(row));
  }
  auto out = QV_TRY(
      publish_resident_rows(plan, in, sink, GraphReadView(*in.graph), rows, program.columns, ResidentFamily::Boolean));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident
