// The CPU reference of Boolean programs: the value of every register
// opcode, scalar predicate, expression and reduction that a device must
// reproduce, row by row; and of toBoolean.

#include "execution/cpu/cpu_boolean_program.h"

#include <bit>
#include <cmath>
#include <limits>

#include "execution/backend/execution_backend.h"
#include "execution/result/arithmetic.h"
#include "types/ascii.h"
#include "types/float_bits.h"
#include "execution/result/number_compare.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Op = ResidentBooleanOpcode;
using Kind = ResidentScalarPredicateKind;
using Cell = ResidentScalarCell;
using Cmp = ResidentComparison;

// Register codes.
constexpr std::uint8_t kNull = 0, kFalse = 1, kTrue = 2, kInvalid = 3;
constexpr std::uint8_t truth(bool b) { return b ? kTrue : kFalse; }

enum class Order : std::uint8_t { Less, Equal, Greater, Incomparable, Unordered, Corrupt };

double as_float(const Cell& c) { return std::bit_cast<double>(c.payload); }
std::int64_t as_int(const Cell& c) { return static_cast<std::int64_t>(c.payload); }

Order from_int(int c) { return c < 0 ? Order::Less : c > 0 ? Order::Greater : Order::Equal; }

// The host's order of two scalars: numbers exactly across INTEGER and
// FLOAT, BOOLEANs, STRINGs by their payloads; anything else does not order.
Order scalar_value_ordering(const Cell& a, const Cell& b) {
  const bool an = a.tag == kScalarTagInteger || a.tag == kScalarTagFloat;
  const bool bn = b.tag == kScalarTagInteger || b.tag == kScalarTagFloat;
  if (an && bn) {
    if (a.tag == kScalarTagInteger && b.tag == kScalarTagInteger)
      return from_int((as_int(a) > as_int(b)) - (as_int(a) < as_int(b)));
    if (a.tag == kScalarTagFloat && b.tag == kScalarTagFloat) {
      const double x = as_float(a), y = as_float(b);
      if (std::isnan(x) || std::isnan(y)) return Order::Unordered;
      return from_int((x > y) - (x < y));
    }
    if (a.tag == kScalarTagInteger) {
      if (std::isnan(as_float(b))) return Order::Unordered;
      return from_int(number_compare::integer_vs_float(as_int(a), as_float(b)));
    }
    if (std::isnan(as_float(a))) return Order::Unordered;
    return from_int(-number_compare::integer_vs_float(as_int(b), as_float(a)));
  }
  if ((a.tag == kScalarTagBoolean && b.tag == kScalarTagBoolean) ||
      (a.tag == kScalarTagString && b.tag == kScalarTagString)) {
    return from_int((a.payload > b.payload) - (a.payload < b.payload));
  }
  return Order::Incomparable;
}

// Equality of two scalars of the host's comparison: values of different
// kinds are simply unequal.
bool scalar_equal(const Cell& a, const Cell& b) {
  if (a.tag == kScalarTagInteger && b.tag == kScalarTagFloat)
    return number_compare::integer_equals_float(as_int(a), as_float(b));
  if (a.tag == kScalarTagFloat && b.tag == kScalarTagInteger)
    return number_compare::integer_equals_float(as_int(b), as_float(a));
  if (a.tag != b.tag) return false;
  if (a.tag == kScalarTagFloat) return as_float(a) == as_float(b);
  return a.payload == b.payload && a.auxiliary == b.auxiliary;
}

std::uint8_t scalar_compare(const Cell& a, const Cell& b, std::uint8_t operation) {
  if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) return kNull;
  const auto op = static_cast<Cmp>(operation);
  if (op == Cmp::Equal || op == Cmp::NotEqual) return truth(scalar_equal(a, b) == (op == Cmp::Equal));
  const Order o = scalar_value_ordering(a, b);
  if (o == Order::Incomparable) return kNull;
  if (o == Order::Unordered) return kFalse;
  switch (op) {
    case Cmp::Less: return truth(o == Order::Less);
    case Cmp::LessOrEqual: return truth(o != Order::Greater);
    case Cmp::Greater: return truth(o == Order::Greater);
    default: return truth(o != Order::Less);
  }
}

// The value of a register opcode (every opcode but the three that read
// row-local tables) of operand codes a and b.
std::uint8_t register_value(const ResidentBooleanInstruction& in, std::uint8_t a, std::uint8_t b) {
  switch (in.op()) {
    case Op::Constant: return in.left <= kTrue ? static_cast<std::uint8_t>(in.left) : kInvalid;
    case Op::And:
      if (a == kInvalid || b == kInvalid) return kInvalid;
      if (a == kFalse || b == kFalse) return kFalse;
      return a == kTrue && b == kTrue ? kTrue : kNull;
    case Op::Or:
      if (a == kInvalid || b == kInvalid) return kInvalid;
      if (a == kTrue || b == kTrue) return kTrue;
      return a == kFalse && b == kFalse ? kFalse : kNull;
    case Op::Xor:
      if (a == kInvalid || b == kInvalid) return kInvalid;
      if (a == kNull || b == kNull) return kNull;
      return truth(a != b);
    case Op::Not:
      if (a == kInvalid || a == kNull) return a;
      return a == kTrue ? kFalse : kTrue;
    case Op::Equal:
    case Op::NotEqual:
      if (a == kInvalid || b == kInvalid) return kInvalid;
      if (a == kNull || b == kNull) return kNull;
      return truth((a == b) == (in.op() == Op::Equal));
    case Op::IsNull:
    case Op::IsNotNull:
      if (a == kInvalid) return kInvalid;
      return truth((a == kNull) == (in.op() == Op::IsNull));
    case Op::Less:
    case Op::LessOrEqual:
    case Op::Greater:
    case Op::GreaterOrEqual: {
      if (a == kInvalid || b == kInvalid) return kInvalid;
      if (a == kNull || b == kNull) return kNull;
      // false (1) orders before true (2).
      switch (in.op()) {
        case Op::Less: return truth(a < b);
        case Op::LessOrEqual: return truth(a <= b);
        case Op::Greater: return truth(a > b);
        default: return truth(a >= b);
      }
    }
    default: return kInvalid;
  }
}

class Interpreter {
 public:
  explicit Interpreter(const ResidentBooleanProgramRequest& r) : r_(r) {}

  Result<ResidentBooleanProgramResult> run(const types::CancellationToken& cancel);

 private:
  const Cell* cell(std::uint32_t c) const { return c < r_.scalar_cells.size() ? &r_.scalar_cells[c] : nullptr; }
  std::uint8_t structural_equal(std::uint32_t left, std::uint32_t right) const;
  Order ordering(std::uint32_t left, std::uint32_t right, std::size_t depth) const;
  std::uint8_t compare_cells(std::uint32_t left, std::uint32_t right, std::uint8_t operation) const;
  std::optional<Cell> expression(std::uint16_t index) const;
  std::uint8_t predicate(const ResidentScalarPredicate& p, std::size_t target) const;
  std::uint8_t reduction(const ResidentBooleanReduction& red) const;
  std::uint8_t membership(std::uint8_t needle, const ResidentBooleanListInput& list) const;
  std::uint8_t execute(const ResidentBooleanInstruction& in, std::size_t target, std::uint64_t row) const;

  const ResidentBooleanProgramRequest& r_;
  std::vector<std::uint8_t> regs_;
};

// Three-valued structural equality with a bounded stack of cell pairs.
std::uint8_t Interpreter::structural_equal(std::uint32_t left, std::uint32_t right) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{left, right}};
  bool unknown = false;
  while (!stack.empty()) {
    const auto [l, rr] = stack.back();
    stack.pop_back();
    const Cell* a = cell(l);
    const Cell* b = cell(rr);
    if (!a || !b) return kInvalid;
    if (a->tag == kScalarTagNull || b->tag == kScalarTagNull) {
      unknown = true;
      continue;
    }
    const bool compound = a->tag == kScalarTagList || a->tag == kScalarTagMap;
    if (!compound) {
      if (b->tag == kScalarTagList || b->tag == kScalarTagMap || !scalar_equal(*a, *b)) return kFalse;
      continue;
    }
    if (b->tag != a->tag || b->auxiliary != a->auxiliary) return kFalse;
    const bool list = a->tag == kScalarTagList;
    const std::uint64_t pool = list ? r_.list_entries.size() : r_.map_entries.size();
    if (a->payload + a->auxiliary > pool || b->payload + b->auxiliary > pool ||
        stack.size() + a->auxiliary > kScalarStructuralMaxPairs) {
      return kInvalid;
    }
    for (std::uint64_t k = 0; k < a->auxiliary; ++k) {
      if (list) {
        stack.emplace_back(r_.list_entries[a->payload + k].cell, r_.list_entries[b->payload + k].cell);
        continue;
      }
      const auto& e = r_.map_entries[a->payload + k];
      std::optional<std::uint32_t> match;
      for (std::uint64_t j = 0; j < b->auxiliary && !match; ++j) {
        if (r_.map_entries[b->payload + j].key == e.key) match = r_.map_entries[b->payload + j].value;
      }
      if (!match) return kFalse;
      stack.emplace_back(e.value, *match);
    }
  }
  return unknown ? kNull : kTrue;
}

Order Interpreter::ordering(std::uint32_t left, std::uint32_t right, std::size_t depth) const {
  const Cell* a = cell(left);
  const Cell* b = cell(right);
  if (depth >= kScalarProgramMaxDepth || !a || !b) return Order::Corrupt;
  if (a->tag == kScalarTagNull || b->tag == kScalarTagNull) return Order::Incomparable;
  if (a->tag != kScalarTagList || b->tag != kScalarTagList) return scalar_value_ordering(*a, *b);
  const std::uint64_t pool = r_.list_entries.size();
  if (a->payload + a->auxiliary > pool || b->payload + b->auxiliary > pool) return Order::Corrupt;
  const std::uint64_t n = std::min(a->auxiliary, b->auxiliary);
  for (std::uint64_t k = 0; k < n; ++k) {
    const Order o = ordering(r_.list_entries[a->payload + k].cell, r_.list_entries[b->payload + k].cell, depth + 1);
    if (o != Order::Equal) return o;
  }
  return from_int((a->auxiliary > b->auxiliary) - (a->auxiliary < b->auxiliary));
}

std::uint8_t Interpreter::compare_cells(std::uint32_t left, std::uint32_t right, std::uint8_t operation) const {
  const auto op = static_cast<Cmp>(operation);
  if (op == Cmp::Equal || op == Cmp::NotEqual) {
    const std::uint8_t eq = structural_equal(left, right);
    if (op == Cmp::Equal || eq == kNull || eq == kInvalid) return eq;
    return eq == kTrue ? kFalse : kTrue;
  }
  const Order o = ordering(left, right, 0);
  switch (o) {
    case Order::Corrupt: return kInvalid;
    case Order::Incomparable: return kNull;
    case Order::Unordered: return kFalse;
    default: break;
  }
  switch (op) {
    case Cmp::Less: return truth(o == Order::Less);
    case Cmp::LessOrEqual: return truth(o != Order::Greater);
    case Cmp::Greater: return truth(o == Order::Greater);
    default: return truth(o != Order::Less);
  }
}

std::optional<Cell> Interpreter::expression(std::uint16_t index) const {
  if (index >= r_.expressions.size()) return std::nullopt;
  const auto& e = r_.expressions[index];
  if (e.instructions.empty() || e.output >= e.instructions.size()) return std::nullopt;
  std::vector<Cell> regs(e.instructions.size());
  const Cell null{kScalarTagNull, 0, 0};
  auto integer = [](std::int64_t v) { return Cell{kScalarTagInteger, static_cast<std::uint64_t>(v), 0}; };
  for (std::size_t j = 0; j < e.instructions.size(); ++j) {
    const auto& in = e.instructions[j];
    const auto op = static_cast<ResidentScalarExpressionOpcode>(in.opcode);
    if (op == ResidentScalarExpressionOpcode::LoadCell) {
      const Cell* c = cell(in.left);
      if (!c) return std::nullopt;
      regs[j] = *c;
      continue;
    }
    const bool unary = op == ResidentScalarExpressionOpcode::Abs;
    if (in.left >= j || (!unary && in.right >= j)) return std::nullopt;
    const Cell a = regs[in.left];
    const Cell b = unary ? null : regs[in.right];
    switch (op) {
      case ResidentScalarExpressionOpcode::Add:
      case ResidentScalarExpressionOpcode::Subtract:
      case ResidentScalarExpressionOpcode::Multiply:
      case ResidentScalarExpressionOpcode::Modulo: {
        if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) {
          regs[j] = null;
          break;
        }
        if (a.tag != kScalarTagInteger || b.tag != kScalarTagInteger) return std::nullopt;
        std::int64_t z = 0;
        const arithmetic::Operator o = op == ResidentScalarExpressionOpcode::Add        ? arithmetic::Operator::Add
                                       : op == ResidentScalarExpressionOpcode::Subtract ? arithmetic::Operator::Subtract
                                       : op == ResidentScalarExpressionOpcode::Multiply ? arithmetic::Operator::Multiply
                                                                                        : arithmetic::Operator::Modulo;
        // A failing operator is the host's to report.
        if (arithmetic::integer(o, as_int(a), as_int(b), z) != arithmetic::Failure::None) return std::nullopt;
        regs[j] = integer(z);
        break;
      }
      case ResidentScalarExpressionOpcode::Abs:
        if (a.tag == kScalarTagNull) {
          regs[j] = null;
          break;
        }
        if (a.tag != kScalarTagInteger || as_int(a) == INT64_MIN) return std::nullopt;
        regs[j] = integer(as_int(a) < 0 ? -as_int(a) : as_int(a));
        break;
      case ResidentScalarExpressionOpcode::ExceptionalFloatDivide: {
        if (a.tag == kScalarTagNull || b.tag == kScalarTagNull) {
          regs[j] = null;
          break;
        }
        const bool an = a.tag == kScalarTagInteger || a.tag == kScalarTagFloat;
        const bool bn = b.tag == kScalarTagInteger || b.tag == kScalarTagFloat;
        if (!an || !bn) return std::nullopt;
        const bool zero_divisor = (b.tag == kScalarTagInteger && as_int(b) == 0 && a.tag == kScalarTagFloat) ||
                                  (b.tag == kScalarTagFloat && as_float(b) == 0.0);
        if (!zero_divisor) return std::nullopt;
        const bool zero_dividend = a.tag == kScalarTagInteger ? as_int(a) == 0 : as_float(a) == 0.0;
        if (zero_dividend || (a.tag == kScalarTagFloat && std::isnan(as_float(a)))) {
          regs[j] = Cell{kScalarTagFloat, std::bit_cast<std::uint64_t>(types::canonical_nan()), 0};
          break;
        }
        const bool a_negative = a.tag == kScalarTagInteger ? as_int(a) < 0 : std::signbit(as_float(a));
        const bool b_negative = b.tag == kScalarTagInteger ? false : std::signbit(as_float(b));
        const double inf = std::numeric_limits<double>::infinity();
        regs[j] = Cell{kScalarTagFloat, std::bit_cast<std::uint64_t>(a_negative != b_negative ? -inf : inf), 0};
        break;
      }
      default: return std::nullopt;
    }
  }
  return regs[e.output];
}

std::uint8_t Interpreter::predicate(const ResidentScalarPredicate& p, std::size_t target) const {
  // 0 malformed, 1 absent, 2 present with `value`.
  std::uint32_t value = 0;
  auto map_value = [&](const Cell& map) -> int {
    if (map.payload + map.auxiliary > r_.map_entries.size()) return 0;
    for (std::uint64_t k = 0; k < map.auxiliary; ++k) {
      const auto& e = r_.map_entries[map.payload + k];
      if (e.key == *p.key) {
        value = e.value;
        return 2;
      }
    }
    return 1;
  };
  const Cell* left = cell(p.left);
  switch (static_cast<Kind>(p.kind)) {
    case Kind::Truth:
      if (!left) return kInvalid;
      if (left->tag == kScalarTagBoolean) return truth(left->payload != 0);
      return left->tag == kScalarTagNull ? kNull : kInvalid;
    case Kind::Compare: return compare_cells(p.left, p.right, p.operation);
    case Kind::SizeCompare: {
      const Cell* right = cell(p.right);
      if (!left || !right) return kInvalid;
      if (left->tag == kScalarTagNull) return kNull;
      if (left->tag != kScalarTagString && left->tag != kScalarTagList && left->tag != kScalarTagMap) return kInvalid;
      return scalar_compare(Cell{kScalarTagInteger, left->auxiliary, 0}, *right, p.operation);
    }
    case Kind::MapPropertyCompare: {
      if (!p.key || !left) return kInvalid;
      if (left->tag == kScalarTagNull) return kNull;
      if (left->tag != kScalarTagMap) return kInvalid;
      const int found = map_value(*left);
      if (found == 0) return kInvalid;
      if (found == 1) return kNull;
      return compare_cells(value, p.right, p.operation);
    }
    case Kind::MapPropertyIsNull: {
      if (!p.key || !left) return kInvalid;
      if (left->tag == kScalarTagNull) return kTrue;
      if (left->tag != kScalarTagMap) return kInvalid;
      const int found = map_value(*left);
      if (found == 0) return kInvalid;
      if (found == 1) return kTrue;
      const Cell* v = cell(value);
      if (!v) return kInvalid;
      return truth(v->tag == kScalarTagNull);
    }
    case Kind::CellIsNull:
      if (!left) return kInvalid;
      return truth(left->tag == kScalarTagNull);
    case Kind::ExpressionCompare: {
      const auto a = expression(p.left);
      const auto b = expression(p.right);
      if (!a || !b) return kInvalid;
      return scalar_compare(*a, *b, p.operation);
    }
    case Kind::FilteredListCount: {
      if (p.left >= r_.reductions.size()) return kInvalid;
      const auto& red = r_.reductions[p.left];
      if (red.kind != static_cast<std::uint32_t>(ResidentBooleanReductionKind::Count)) return kInvalid;
      const Cell* right = cell(p.right);
      if (!right) return kInvalid;
      if (right->tag == kScalarTagNull) return kNull;
      if (right->tag != kScalarTagInteger) return kInvalid;
      std::int64_t count = 0;
      for (std::uint16_t reg : red.registers) {
        if (reg >= target || regs_[reg] == kInvalid) return kInvalid;
        if (regs_[reg] == kTrue) ++count;  // at most 512 registers
      }
      return scalar_compare(Cell{kScalarTagInteger, static_cast<std::uint64_t>(count), 0}, *right, p.operation);
    }
  }
  return kInvalid;
}

std::uint8_t Interpreter::reduction(const ResidentBooleanReduction& red) const {
  std::size_t trues = 0, falses = 0, nulls = 0;
  for (std::uint16_t reg : red.registers) {
    const std::uint8_t v = reg < regs_.size() ? regs_[reg] : kInvalid;
    if (v == kInvalid) return kInvalid;
    trues += v == kTrue;
    falses += v == kFalse;
    nulls += v == kNull;
  }
  switch (static_cast<ResidentBooleanReductionKind>(red.kind)) {
    case ResidentBooleanReductionKind::All: return falses ? kFalse : nulls ? kNull : kTrue;
    case ResidentBooleanReductionKind::Any: return trues ? kTrue : nulls ? kNull : kFalse;
    case ResidentBooleanReductionKind::None: return trues ? kFalse : nulls ? kNull : kTrue;
    case ResidentBooleanReductionKind::Single:
      if (trues == 1 && nulls == 0) return kTrue;
      return trues <= 1 && nulls > 0 ? kNull : kFalse;
    default: return kInvalid;
  }
}

std::uint8_t Interpreter::membership(std::uint8_t needle, const ResidentBooleanListInput& list) const {
  if (list.values.empty()) return kFalse;
  if (needle == kInvalid) return kInvalid;
  bool unknown = false;
  for (const auto v : list.values) {
    const auto code = static_cast<std::uint8_t>(v);
    if (code == kInvalid) return kInvalid;
    if (needle == kNull || code == kNull) {
      unknown = true;
      continue;
    }
    if (code == needle) return kTrue;
  }
  return unknown ? kNull : kFalse;
}

std::uint8_t Interpreter::execute(const ResidentBooleanInstruction& in, std::size_t target, std::uint64_t row) const {
  const std::uint8_t a = in.left < target ? regs_[in.left] : kInvalid;
  switch (in.op()) {
    case Op::ScalarPredicate:
      return in.left < r_.predicates.size() ? predicate(r_.predicates[in.left], target) : kInvalid;
    case Op::Reduction: return in.left < r_.reductions.size() ? reduction(r_.reductions[in.left]) : kInvalid;
    case Op::ListInputMembership: {
      const std::uint64_t at = row * r_.list_input_count + in.right;
      if (in.right >= r_.list_input_count || at >= r_.list_inputs.size()) return kInvalid;
      return membership(a, r_.list_inputs[at]);
    }
    default: return register_value(in, a, in.right < target ? regs_[in.right] : kInvalid);
  }
}

Result<ResidentBooleanProgramResult> Interpreter::run(const types::CancellationToken& cancel) {
  const std::size_t I = r_.instructions.size();
  const std::size_t R = r_.input_count + I;  // at most 512, validated
  ResidentBooleanProgramResult result;
  result.rows.reserve(r_.row_count);
  regs_.assign(R, kNull);
  for (std::uint64_t row = 0; row < r_.row_count; ++row) {
    if (row % 4096 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    for (std::size_t i = 0; i < r_.input_count; ++i) {
      const auto v = r_.inputs[row * r_.input_count + i];
      if (static_cast<std::uint8_t>(v) > kTrue) {
        return fail(ErrorCode::QueryType, "resident boolean program received an invalid argument value");
      }
      regs_[i] = static_cast<std::uint8_t>(v);
    }
    for (std::size_t k = 0; k < I; ++k) {
      const std::size_t target = r_.input_count + k;
      regs_[target] = execute(r_.instructions[k], target, row);
    }
    bool keep = true;
    for (std::uint16_t f : r_.filters) keep = keep && regs_[f] == kTrue;
    if (!keep) continue;
    std::vector<ResidentBooleanValue> out;
    out.reserve(r_.outputs.size());
    for (std::uint16_t o : r_.outputs) {
      if (regs_[o] > kInvalid) {
        return fail(ErrorCode::CorruptStorage, "resident boolean program returned an invalid value tag");
      }
      out.push_back(static_cast<ResidentBooleanValue>(regs_[o]));
    }
    result.rows.push_back(std::move(out));
  }
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  return result;
}

}  // namespace

Result<ResidentBooleanProgramResult> execute_cpu_boolean_program(const ResidentBooleanProgramRequest& request,
                                                                 const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  Interpreter interpreter(request);
  return interpreter.run(cancel);
}

Result<ResidentBooleanProgramResult> execute_cpu_boolean_aggregate_program(
    const ResidentBooleanAggregateProgramRequest& request, const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  const auto rows = QV_TRY(execute_cpu_boolean_program(request.program, cancel));
  const std::size_t R = request.reductions.size();
  std::vector<std::uint8_t> regs(R + request.instructions.size(), kNull);
  for (std::size_t i = 0; i < R; ++i) {
    if (i % 256 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    const auto& red = request.reductions[i];
    std::uint64_t trues = 0;
    bool falses = false, invalid = false;
    for (const auto& row : rows.rows) {
      if (red.source >= row.size()) {
        return fail(ErrorCode::CorruptStorage, "resident Boolean aggregate row program omitted a collected output");
      }
      const auto v = row[red.source];
      if (v == ResidentBooleanValue::False) falses = true;
      if (v == ResidentBooleanValue::InvalidArgument) invalid = true;
      if (v == ResidentBooleanValue::True) {
        if (trues == UINT64_MAX) {
          return fail(ErrorCode::ResultBudgetExceeded, "resident Boolean aggregate true count overflow");
        }
        ++trues;
      }
    }
    std::uint8_t value = kInvalid;
    if (!invalid) {
      switch (static_cast<ResidentBooleanReductionKind>(red.kind)) {
        case ResidentBooleanReductionKind::All: value = truth(!falses); break;
        case ResidentBooleanReductionKind::Any: value = truth(trues > 0); break;
        case ResidentBooleanReductionKind::None: value = truth(trues == 0); break;
        default: value = truth(trues == 1); break;
      }
    }
    regs[i] = value;
  }
  for (std::size_t k = 0; k < request.instructions.size(); ++k) {
    const auto& in = request.instructions[k];
    const std::size_t target = R + k;
    regs[target] =
        register_value(in, in.left < target ? regs[in.left] : kInvalid, in.right < target ? regs[in.right] : kInvalid);
  }
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  ResidentBooleanProgramResult result;
  auto& out = result.rows.emplace_back();
  for (const std::uint16_t o : request.outputs) out.push_back(static_cast<ResidentBooleanValue>(regs[o]));
  return result;
}

types::Result<std::vector<ResidentBooleanValue>> execute_cpu_to_boolean(const ResidentToBooleanRequest& request,
                                                                        const types::CancellationToken& cancel) {
  using Kind = ResidentScalarInput::Kind;
  if (cancel.is_cancelled()) return std::unexpected(backend_cancelled());
  std::vector<ResidentBooleanValue> out;
  out.reserve(request.inputs.size());
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return std::unexpected(backend_cancelled());
    const ResidentScalarInput& in = request.inputs[i];
    switch (in.kind) {
      case Kind::Null: out.push_back(ResidentBooleanValue::Null); break;
      case Kind::Boolean: out.push_back(in.boolean ? ResidentBooleanValue::True : ResidentBooleanValue::False); break;
      case Kind::String:
        // ASCII case folding only; no blanks trimmed, no other spelling.
        if (types::ascii_iequals(in.text, "true")) {
          out.push_back(ResidentBooleanValue::True);
        } else if (types::ascii_iequals(in.text, "false")) {
          out.push_back(ResidentBooleanValue::False);
        } else {
          out.push_back(ResidentBooleanValue::Null);
        }
        break;
      case Kind::Unsupported: out.push_back(ResidentBooleanValue::InvalidArgument); break;
    }
  }
  if (cancel.is_cancelled()) return std::unexpected(backend_cancelled());
  return out;
}

}  // namespace qv::execution
