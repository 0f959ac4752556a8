#include "execution/cpu/cpu_quantifier_block.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/result/arithmetic.h"
#include "types/execution_context.h"
#include "types/range_blocks.h"

namespace qv::execution {

namespace {

using Expr = ResidentQuantifierExpression;
using EKind = ResidentQuantifierExpression::Kind;
using B = ResidentQuantifierBinary;
using U = ResidentQuantifierUnary;
using Stage = ResidentQuantifierStage;

constexpr std::size_t kBlock = 1024;

// What a value of the block form is; anything else is the row path's.
enum class Kind : std::uint8_t { Null, Boolean, Integer };

struct Column {
  std::array<Kind, kBlock> kind;
  std::array<std::int64_t, kBlock> value;
};

// The first n rows only: a block past the range's end holds fewer.
void copy(const Column& from, Column& to, std::size_t n) {
  std::copy_n(from.kind.begin(), n, to.kind.begin());
  std::copy_n(from.value.begin(), n, to.value.begin());
}

// One step of a postfix program over columns.
struct Step {
  enum class Op : std::uint8_t { Slot, Literal, Binary, Unary, IsNull } op;
  std::uint16_t slot = 0;
  Kind kind = Kind::Null;
  std::int64_t value = 0;
  B binary = B::Equal;
  U unary = U::Not;
  bool negated = false;
};

struct Code {
  std::vector<Step> steps;
  std::size_t depth = 0;  // the deepest stack it reaches
};

struct Lowering {
  std::vector<bool> known;  // the slots a row holds a value in
  bool lower(const Expr& e, Code& code, std::size_t at) {
    code.depth = std::max(code.depth, at + 1);
    switch (e.kind) {
      case EKind::Slot:
        if (e.slot >= known.size() || !known[e.slot]) return false;
        code.steps.push_back({Step::Op::Slot, e.slot});
        return true;
      case EKind::Literal: {
        using VK = ResidentQuantifierValue::Kind;
        const auto& v = e.literal;
        Step s{Step::Op::Literal};
        if (v.kind == VK::Integer) {
          s.kind = Kind::Integer;
          s.value = v.integer;
        } else if (v.kind == VK::Boolean) {
          s.kind = Kind::Boolean;
          s.value = v.boolean ? 1 : 0;
        } else if (v.kind != VK::Null) {
          return false;
        }
        code.steps.push_back(s);
        return true;
      }
      case EKind::Binary:
        if (e.children.size() != 2 || e.binary == B::StartsWith || e.binary == B::EndsWith || e.binary == B::Contains) {
          return false;
        }
        if (!lower(e.children[0], code, at) || !lower(e.children[1], code, at + 1)) return false;
        code.steps.push_back({Step::Op::Binary, 0, Kind::Null, 0, e.binary});
        return true;
      case EKind::Unary:
        if (e.children.size() != 1 || !lower(e.children[0], code, at)) return false;
        code.steps.push_back({Step::Op::Unary, 0, Kind::Null, 0, B::Equal, e.unary});
        return true;
      case EKind::IsNull:
        if (e.children.size() != 1 || !lower(e.children[0], code, at)) return false;
        code.steps.push_back({Step::Op::IsNull, 0, Kind::Null, 0, B::Equal, U::Not, e.negated});
        return true;
      default: return false;
    }
  }
};

struct Lowered {
  const Stage* stage = nullptr;
  std::vector<Code> codes;  // the predicate, or one per binding
};

std::optional<arithmetic::Operator> arithmetic_of(B op) {
  switch (op) {
    case B::Add: return arithmetic::Operator::Add;
    case B::Subtract: return arithmetic::Operator::Subtract;
    case B::Multiply: return arithmetic::Operator::Multiply;
    case B::Divide: return arithmetic::Operator::Divide;
    case B::Modulo: return arithmetic::Operator::Modulo;
    default: return std::nullopt;
  }
}

// -1 false, 1 true, 0 null; 2 for a value no predicate may be.
int truth(Kind k, std::int64_t v) {
  if (k == Kind::Null) return 0;
  if (k != Kind::Boolean) return 2;
  return v ? 1 : -1;
}

bool all_of_kind(const Column& c, Kind k, std::size_t n) {
  // Compared as bytes, which the library does many at a time.
  static const auto patterns = [] {
    std::array<std::array<Kind, kBlock>, 3> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i].fill(static_cast<Kind>(i));
    return p;
  }();
  return std::memcmp(c.kind.data(), patterns[static_cast<std::size_t>(k)].data(), n) == 0;
}

// Whether every value lies strictly inside 32 bits, where a quotient and a
// remainder can be taken through doubles.
bool narrow(const std::array<std::int64_t, kBlock>& v, std::size_t n) {
  std::int64_t low = INT64_MAX, high = INT64_MIN;
  for (std::size_t i = 0; i < n; ++i) {
    low = std::min(low, v[i]);
    high = std::max(high, v[i]);
  }
  return n == 0 || (low > INT32_MIN && high <= INT32_MAX);
}

bool narrow_quotient(bool divide, std::array<std::int64_t, kBlock>& x, const std::array<std::int64_t, kBlock>& y,
                     std::size_t n) {
  bool zero = false;
  for (std::size_t i = 0; i < n; ++i) zero |= y[i] == 0;
  if (zero) return false;
  // Below 2^31 a quotient that is not whole lies at least 2^-62 of itself
  // from every integer, past a double's rounding: the truncated double
  // quotient is the integer one, and the division vectorises.
  for (std::size_t i = 0; i < n; ++i) {
    const auto q = static_cast<std::int64_t>(static_cast<double>(x[i]) / static_cast<double>(y[i]));
    x[i] = divide ? q : x[i] - q * y[i];
  }
  return true;
}

// a op b into a where every row of both is an integer: one loop per
// operator, its failures gathered rather than branched on.
bool integer_binary(B op, Column& a, const Column& b, std::size_t n) {
  auto& x = a.value;
  const auto& y = b.value;
  bool failed = false;
  auto compare = [&](auto relation) {
    for (std::size_t i = 0; i < n; ++i) x[i] = relation(x[i], y[i]);
    std::fill_n(a.kind.begin(), n, Kind::Boolean);
  };
  switch (op) {
    case B::Divide:
    case B::Modulo:
      if (narrow(x, n) && narrow(y, n)) return narrow_quotient(op == B::Divide, x, y, n);
      break;
    default: break;
  }
  switch (op) {
    case B::Add:
      for (std::size_t i = 0; i < n; ++i) failed |= __builtin_add_overflow(x[i], y[i], &x[i]);
      break;
    case B::Subtract:
      for (std::size_t i = 0; i < n; ++i) failed |= __builtin_sub_overflow(x[i], y[i], &x[i]);
      break;
    case B::Multiply:
      for (std::size_t i = 0; i < n; ++i) failed |= __builtin_mul_overflow(x[i], y[i], &x[i]);
      break;
    case B::Divide:
      for (std::size_t i = 0; i < n; ++i) {
        failed |= y[i] == 0 || (x[i] == INT64_MIN && y[i] == -1);
        if (!failed) x[i] /= y[i];
      }
      break;
    case B::Modulo:
      for (std::size_t i = 0; i < n; ++i) {
        failed |= y[i] == 0;
        if (!failed) x[i] = arithmetic::remainder(x[i], y[i]);
      }
      break;
    case B::Equal: compare([](std::int64_t l, std::int64_t r) { return l == r; }); break;
    case B::NotEqual: compare([](std::int64_t l, std::int64_t r) { return l != r; }); break;
    case B::Less: compare([](std::int64_t l, std::int64_t r) { return l < r; }); break;
    case B::LessOrEqual: compare([](std::int64_t l, std::int64_t r) { return l <= r; }); break;
    case B::Greater: compare([](std::int64_t l, std::int64_t r) { return l > r; }); break;
    case B::GreaterOrEqual: compare([](std::int64_t l, std::int64_t r) { return l >= r; }); break;
    default: return false;
  }
  return !failed;
}

// a op b into a, row by row; false where a row is not the block form's.
bool binary(B op, Column& a, const Column& b, std::size_t n) {
  if (all_of_kind(a, Kind::Integer, n) && all_of_kind(b, Kind::Integer, n) && op != B::Or && op != B::And &&
      op != B::Xor) {
    return integer_binary(op, a, b, n);
  }
  if ((op == B::And || op == B::Or) && all_of_kind(a, Kind::Boolean, n) && all_of_kind(b, Kind::Boolean, n)) {
    for (std::size_t i = 0; i < n; ++i)
      a.value[i] = op == B::And ? (a.value[i] & b.value[i]) : (a.value[i] | b.value[i]);
    return true;
  }
  if (const auto o = arithmetic_of(op)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a.kind[i] == Kind::Null || b.kind[i] == Kind::Null) {
        a.kind[i] = Kind::Null;
        continue;
      }
      if (a.kind[i] != Kind::Integer || b.kind[i] != Kind::Integer) return false;
      if (arithmetic::integer(*o, a.value[i], b.value[i], a.value[i]) != arithmetic::Failure::None) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Kind x = a.kind[i], y = b.kind[i];
    if (op == B::Or || op == B::And || op == B::Xor) {
      const int p = truth(x, a.value[i]), q = truth(y, b.value[i]);
      if (p == 2 || q == 2) return false;
      int r = 0;
      if (op == B::Or) {
        r = (p == 1 || q == 1) ? 1 : ((p == 0 || q == 0) ? 0 : -1);
      } else if (op == B::And) {
        r = (p == -1 || q == -1) ? -1 : ((p == 0 || q == 0) ? 0 : 1);
      } else {
        r = (p == 0 || q == 0) ? 0 : (p != q ? 1 : -1);
      }
      a.kind[i] = r == 0 ? Kind::Null : Kind::Boolean;
      a.value[i] = r == 1;
      continue;
    }
    if (x == Kind::Null || y == Kind::Null) {
      // An ordering of null is null, as its equality is.
      a.kind[i] = Kind::Null;
      continue;
    }
    const bool equality = op == B::Equal || op == B::NotEqual;
    if (x != y || (!equality && x != Kind::Integer)) return false;
    const std::int64_t l = a.value[i], r = b.value[i];
    bool out = false;
    switch (op) {
      case B::Equal: out = l == r; break;
      case B::NotEqual: out = l != r; break;
      case B::Less: out = l < r; break;
      case B::LessOrEqual: out = l <= r; break;
      case B::Greater: out = l > r; break;
      case B::GreaterOrEqual: out = l >= r; break;
      default: return false;
    }
    a.kind[i] = Kind::Boolean;
    a.value[i] = out;
  }
  return true;
}

bool unary(U op, Column& a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a.kind[i] == Kind::Null) continue;
    switch (op) {
      case U::Not:
        if (a.kind[i] != Kind::Boolean) return false;
        a.value[i] = !a.value[i];
        break;
      case U::Positive:
        if (a.kind[i] != Kind::Integer) return false;
        break;
      case U::Negative:
        if (a.kind[i] != Kind::Integer || a.value[i] == INT64_MIN) return false;
        a.value[i] = -a.value[i];
        break;
    }
  }
  return true;
}

class Blocks {
 public:
  Blocks(std::uint16_t slots, std::size_t depth) : slots_(slots), stack_(depth) {}

  // The code's value into stack_[0]; false where the block form stops.
  bool run(const Code& code, std::size_t n) {
    std::size_t top = 0;
    for (const Step& s : code.steps) {
      switch (s.op) {
        case Step::Op::Slot: copy(slots_[s.slot], stack_[top++], n); break;
        case Step::Op::Literal:
          std::fill_n(stack_[top].kind.begin(), n, s.kind);
          std::fill_n(stack_[top].value.begin(), n, s.value);
          ++top;
          break;
        case Step::Op::Binary:
          --top;
          if (!binary(s.binary, stack_[top - 1], stack_[top], n)) return false;
          break;
        case Step::Op::Unary:
          if (!unary(s.unary, stack_[top - 1], n)) return false;
          break;
        case Step::Op::IsNull: {
          Column& c = stack_[top - 1];
          for (std::size_t i = 0; i < n; ++i) {
            c.value[i] = (c.kind[i] == Kind::Null) != s.negated;
            c.kind[i] = Kind::Boolean;
          }
          break;
        }
      }
    }
    return true;
  }
  Column& result() { return stack_[0]; }
  std::vector<Column> slots_;

 private:
  std::vector<Column> stack_;
};

std::optional<std::vector<Lowered>> lower_program(const ResidentQuantifierProgramRequest& request, std::size_t& depth) {
  const auto* range = std::get_if<ResidentQuantifierRangeSource>(&request.source);
  const auto& stages = request.program.stages;
  if (!range || stages.empty()) return std::nullopt;
  const Stage& last = stages.back();
  if (last.kind != Stage::Kind::GroupCount || !last.bindings.empty()) return std::nullopt;
  Lowering l;
  l.known.assign(request.program.slot_count, false);
  if (range->output >= l.known.size()) return std::nullopt;
  l.known[range->output] = true;
  std::vector<Lowered> out;
  for (std::size_t s = 0; s + 1 < stages.size(); ++s) {
    const Stage& stage = stages[s];
    Lowered lowered{&stage, {}};
    if (stage.kind == Stage::Kind::Filter) {
      lowered.codes.emplace_back();
      if (!l.lower(stage.expression, lowered.codes.back(), 0)) return std::nullopt;
    } else if (stage.kind == Stage::Kind::Project) {
      for (const auto& b : stage.bindings) {
        lowered.codes.emplace_back();
        if (!l.lower(b.expression, lowered.codes.back(), 0)) return std::nullopt;
      }
      if (!stage.keep_scope) std::fill(l.known.begin(), l.known.end(), false);
      for (const auto& b : stage.bindings) {
        if (b.output >= l.known.size()) return std::nullopt;
        l.known[b.output] = true;
      }
    } else {
      return std::nullopt;
    }
    for (const Code& c : lowered.codes) depth = std::max(depth, c.depth);
    out.push_back(std::move(lowered));
  }
  return out;
}

}  // namespace

types::Result<std::optional<std::vector<std::uint64_t>>> count_range_in_blocks(
    const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel) {
  std::size_t depth = 1;
  const auto program = lower_program(request, depth);
  if (!program) return std::nullopt;
  const auto& r = std::get<ResidentQuantifierRangeSource>(request.source);
  if (!r.request.integer_operands[0] || !r.request.integer_operands[1] || !r.request.integer_operands[2]) {
    return std::nullopt;
  }
  const auto counted = r.request.value_count();
  if (!counted) return std::nullopt;
  const std::uint64_t values = *counted;
  std::vector<std::uint64_t> entered(program->size() + 1, 0);
  Blocks blocks(request.program.slot_count, depth);
  std::vector<Column> bound;
  for (std::uint64_t first = 0; first < values; first += kBlock) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, values - first));
    Column& source = blocks.slots_[r.output];
    types::fill_range_block(r.request.start, r.request.step, first, std::span<std::int64_t>(source.value.data(), n));
    std::fill_n(source.kind.begin(), n, Kind::Integer);
    for (std::size_t s = 0; s < program->size() && n > 0; ++s) {
      entered[s] += n;
      const Lowered& lowered = (*program)[s];
      if (lowered.stage->kind == Stage::Kind::Filter) {
        if (!blocks.run(lowered.codes[0], n)) return std::nullopt;
        const Column& keep = blocks.result();
        std::size_t kept = 0;
        // The last row stage's rows are only counted: nothing moves.
        if (s + 1 == program->size()) {
          for (std::size_t i = 0; i < n; ++i) {
            const int t = truth(keep.kind[i], keep.value[i]);
            if (t == 2) return std::nullopt;
            kept += t == 1;
          }
          n = kept;
          continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const int t = truth(keep.kind[i], keep.value[i]);
          if (t == 2) return std::nullopt;
          if (t != 1) continue;
          // Every slot moves with its row; unset ones are never read.
          if (kept != i) {
            for (Column& c : blocks.slots_) {
              c.kind[kept] = c.kind[i];
              c.value[kept] = c.value[i];
            }
          }
          ++kept;
        }
        n = kept;
        continue;
      }
      const auto& bindings = lowered.stage->bindings;
      bound.resize(bindings.size());
      for (std::size_t b = 0; b < bindings.size(); ++b) {
        if (!blocks.run(lowered.codes[b], n)) return std::nullopt;
        copy(blocks.result(), bound[b], n);
      }
      for (std::size_t b = 0; b < bindings.size(); ++b) copy(bound[b], blocks.slots_[bindings[b].output], n);
    }
    entered.back() += n;
  }
  return std::optional(std::move(entered));
}

}  // namespace qv::execution
