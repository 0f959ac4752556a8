// One expression over many rows: a block of rows at a time, each step of the
// expression over the whole block (its operands found once per call, each
// property column once per block), with strings borrowed from where they
// live. Anything the block form does not take on (an error, a value that is
// not a plain scalar, an operator the scalar path leaves to the general one)
// sends that block back to the row-at-a-time evaluator, which gives the
// same values and reports the first error in row order: evaluation is pure,
// so computing a row again changes nothing but the time.

#include <array>
#include <cstdint>
#include <vector>

#include "cypher/exec/evaluator_rows.h"

#include "cypher/exec/binary.h"

namespace qv::cypher::exec {

bool LaneValue::borrow(const types::ScalarValue& v) noexcept {
  switch (v.kind()) {
    case types::ValueKind::Null: null(); return true;
    case types::ValueKind::Boolean: boolean(v.as_boolean()); return true;
    case types::ValueKind::Integer: integer(v.as_integer()); return true;
    case types::ValueKind::Float: float_(v.as_float()); return true;
    case types::ValueKind::String: string(v.as_string().view()); return true;
    default: return false;
  }
}

types::ScalarValue LaneValue::value() const {
  switch (kind) {
    case types::ValueKind::Boolean: return types::ScalarValue::boolean(i != 0);
    case types::ValueKind::Integer: return types::ScalarValue::integer(i);
    case types::ValueKind::Float: return types::ScalarValue::float_(f);
    case types::ValueKind::String: return types::ScalarValue::string(text);
    default: return types::ScalarValue::null();
  }
}

types::ScalarValue LaneValue::stand_in() const noexcept {
  return kind == types::ValueKind::String ? types::ScalarValue::string(types::SharedText()) : value();
}

namespace {

using execution::NodeRef;
using execution::RelationshipRef;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using value::ScalarRef;

constexpr std::size_t kBlock = 256;
constexpr int kMaxDepth = 8;

bool plain(ValueKind k) { return k != ValueKind::List && k != ValueKind::Map; }

struct Step {
  enum class Kind : std::uint8_t { Constant, Variable, Property, IsNull, Binary };
  Kind kind = Kind::Constant;
  BinaryOperator op = BinaryOperator::And;
  bool negated = false;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  const std::string* name = nullptr;  // the variable, or the property's base variable
  std::optional<types::PropertyId> property;
  ScalarValue constant;
  std::size_t hint = 0;  // where the variable sat in the last row
};

// Appends the steps of `e`, operands first; false when `e` is not of the form
// the block evaluation takes on.
bool compile(const Expression& e, const EvalEnv& env, std::vector<Step>& steps, int depth) {
  if (depth > kMaxDepth || steps.size() >= UINT16_MAX) return false;
  Step s;
  switch (e.kind()) {
    case ExpressionKind::Literal: s.constant = scalar_of_literal(e.get<expr::Literal>()->value); break;
    case ExpressionKind::Parameter: {
      auto it = env.context.parameters.find(e.get<expr::Parameter>()->name);
      if (it == env.context.parameters.end()) return false;
      const ScalarValue* v = it->second.as_scalar();
      if (!v || !plain(v->kind())) return false;
      s.constant = *v;
      break;
    }
    case ExpressionKind::Variable:
      s.kind = Step::Kind::Variable;
      s.name = &e.get<expr::Variable>()->name;
      break;
    case ExpressionKind::Property: {
      const auto& p = *e.get<expr::Property>();
      const auto* var = p.base->get<expr::Variable>();
      if (!var) return false;
      s.kind = Step::Kind::Property;
      s.name = &var->name;
      s.property = env.memo ? env.memo->property(env.view, p.key) : env.view.property(p.key);
      // A map binding is read by key; keep the key's name reachable.
      s.constant = ScalarValue::string(p.key);
      break;
    }
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      if (!compile(*n.expression, env, steps, depth + 1)) return false;
      s.kind = Step::Kind::IsNull;
      s.negated = n.negated;
      s.left = static_cast<std::uint16_t>(steps.size() - 1);
      break;
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      if (!compile(*b.left, env, steps, depth + 1)) return false;
      const auto left = static_cast<std::uint16_t>(steps.size() - 1);
      if (!compile(*b.right, env, steps, depth + 1)) return false;
      s.kind = Step::Kind::Binary;
      s.op = b.operation;
      s.left = left;
      s.right = static_cast<std::uint16_t>(steps.size() - 1);
      break;
    }
    default: return false;
  }
  steps.push_back(std::move(s));
  return true;
}

// Variable names are short: compared inline, not through a library call.
bool same_name(const std::string& a, const std::string& b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

const BindingValue* binding(const Row& row, const std::string& name, std::size_t& hint) {
  if (hint < row.size() && same_name(row[hint].first, name)) return &row[hint].second;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i].first == name) {
      hint = i;
      return &row[i].second;
    }
  }
  return nullptr;
}

using Slot = LaneValue;

// A 32-bit division is several times faster than a 64-bit one and gives the
// same quotient and remainder where both operands fit (callers leave out a
// divisor of -1, whose quotient of INT32_MIN does not fit).
bool fits_32(std::int64_t x) noexcept { return x >= INT32_MIN && x <= INT32_MAX; }
std::int64_t narrow_divide(std::int64_t a, std::int64_t c) noexcept {
  return static_cast<std::int32_t>(a) / static_cast<std::int32_t>(c);
}
std::int64_t narrow_remainder(std::int64_t a, std::int64_t c) noexcept {
  return static_cast<std::int32_t>(a) % static_cast<std::int32_t>(c);
}

// -1 false, 1 true, 0 null; 2 for a value that is neither.
int logic(const Slot& s) noexcept {
  if (s.kind == ValueKind::Null) return 0;
  if (s.kind == ValueKind::Boolean) return s.i ? 1 : -1;
  return 2;
}

value::Ordering order(const Slot& a, const Slot& b) noexcept {
  using value::Ordering;
  if (a.kind == ValueKind::Integer && b.kind == ValueKind::Integer) {
    return a.i < b.i ? Ordering::Less : (a.i > b.i ? Ordering::Greater : Ordering::Equal);
  }
  if (a.kind == ValueKind::String && b.kind == ValueKind::String) {
    const int c = a.text.compare(b.text);
    return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
  }
  return value::compare_plain_scalars(a.stand_in(), b.stand_in());
}

value::Truth equality(const Slot& a, const Slot& b) noexcept {
  using value::Truth;
  if (a.kind == ValueKind::Integer && b.kind == ValueKind::Integer) return a.i == b.i ? Truth::True : Truth::False;
  if (a.kind == ValueKind::String && b.kind == ValueKind::String) {
    return a.text == b.text ? Truth::True : Truth::False;
  }
  return value::equal_plain_scalars(a.stand_in(), b.stand_in());
}

void truth(Slot& out, value::Truth t) noexcept {
  if (t == value::Truth::Null) {
    out.null();
  } else {
    out.boolean(t == value::Truth::True);
  }
}

// The scalar path's operators on slots; false for an error or anything left
// to the general operator (the row-at-a-time evaluator then answers).
bool apply(BinaryOperator op, const Slot& l, const Slot& r, Slot& out) noexcept {
  using enum BinaryOperator;
  switch (op) {
    case And:
    case Or:
    case Xor: {
      const int x = logic(l), y = logic(r);
      if (x == 2 || y == 2) return false;
      if (op == And) {
        if (x == -1 || y == -1) {
          out.boolean(false);
        } else if (x == 0 || y == 0) {
          out.null();
        } else {
          out.boolean(true);
        }
      } else if (op == Or) {
        if (x == 1 || y == 1) {
          out.boolean(true);
        } else if (x == 0 || y == 0) {
          out.null();
        } else {
          out.boolean(false);
        }
      } else if (x == 0 || y == 0) {
        out.null();
      } else {
        out.boolean(x != y);
      }
      return true;
    }
    case Equal:
    case NotEqual: {
      value::Truth t = equality(l, r);
      if (op == NotEqual && t != value::Truth::Null) {
        t = t == value::Truth::True ? value::Truth::False : value::Truth::True;
      }
      truth(out, t);
      return true;
    }
    case Less:
    case LessOrEqual:
    case Greater:
    case GreaterOrEqual: {
      using value::Ordering;
      const Ordering o = order(l, r);
      if (o == Ordering::Unknown) {
        out.null();
      } else if (o == Ordering::Unordered) {
        out.boolean(false);
      } else {
        out.boolean(op == Less          ? o == Ordering::Less
                    : op == LessOrEqual ? o != Ordering::Greater
                    : op == Greater     ? o == Ordering::Greater
                                        : o != Ordering::Less);
      }
      return true;
    }
    case StartsWith:
    case EndsWith:
    case Contains:
      if (l.kind != ValueKind::String || r.kind != ValueKind::String) {
        out.null();
      } else {
        out.boolean(op == StartsWith ? l.text.starts_with(r.text)
                    : op == EndsWith ? l.text.ends_with(r.text)
                                     : l.text.find(r.text) != std::string_view::npos);
      }
      return true;
    case Add:
    case Subtract:
    case Multiply:
    case Divide:
    case Modulo: {
      if (l.kind != ValueKind::Integer || r.kind != ValueKind::Integer) return false;
      const std::int64_t a = l.i, c = r.i;
      std::int64_t v = 0;
      // A 32-bit quotient or remainder is cheaper and the same value.
      if ((op == Divide || op == Modulo) && c != 0 && c != -1 && fits_32(a) && fits_32(c)) {
        v = op == Divide ? narrow_divide(a, c) : narrow_remainder(a, c);
      } else if (execution::arithmetic::integer(*arithmetic_operator(op), a, c, v) !=
                 execution::arithmetic::Failure::None) {
        return false;
      }
      out.integer(v);
      return true;
    }
    default: return false;
  }
}

// One property step's cursors over its column, kept from block to block.
struct ColumnReads {
  PageCursor<std::int64_t> integers;
  PageCursor<std::uint32_t> strings;
  PageCursor<std::uint64_t> words;  // of the validity bitmap

  // What Validity::is_set answers.
  bool present(const graph::Validity& validity, std::uint64_t row) {
    if (row >= validity.len()) return false;
    const std::uint64_t* word = words.get(validity.words(), row / 64);
    if (word == nullptr) word = validity.word(row / 64);  // a partial last word
    return word != nullptr && ((*word >> (row % 64)) & 1) != 0;
  }
};

// The rows of a block: the rows themselves, or a base row with one name
// bound to a node row per row (rows not built).
struct Source {
  std::span<const Row> rows;
  const Row* base = nullptr;
  const std::string* name = nullptr;
  std::span<const std::uint32_t> nodes;
  // With `base`: the name is bound to these integers instead of to nodes.
  std::span<const std::int64_t> integers;
  bool bound_integers = false;

  std::size_t size() const noexcept {
    if (!base) return rows.size();
    return bound_integers ? integers.size() : nodes.size();
  }
};

// The block evaluation of one call: a lane of slots per step.
class Blocks {
 public:
  Blocks(std::vector<Step> steps, const EvalEnv& env)
      : steps_(std::move(steps)), env_(env), lanes_(steps_.size()), reads_(steps_.size()) {
    for (std::size_t i = 0; i < steps_.size(); ++i)
      lanes_[i].resize(steps_[i].kind == Step::Kind::Constant ? 1 : kBlock);
  }

  // False when the block must be evaluated row by row.
  bool run(const Source& source) {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (!run_step(steps_[i], lanes_[i], reads_[i], source)) return false;
    }
    return true;
  }
  const Slot& result(std::size_t row) const {
    const auto& lane = lanes_.back();
    return lane.size() == 1 ? lane[0] : lane[row];
  }
  const std::vector<Slot>& result_lane() const noexcept { return lanes_.back(); }
  // The lane of a property step that reads `name`.`key`, or null.
  const Slot* property_lane(const std::string& name, const std::string& key) const noexcept {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const Step& s = steps_[i];
      if (s.kind == Step::Kind::Property && same_name(*s.name, name) && s.constant.as_string().view() == key) {
        return lanes_[i].data();
      }
    }
    return nullptr;
  }
  // The constants as slots; false when one is of a kind slots do not hold.
  bool load_constants() {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].kind == Step::Kind::Constant && !lanes_[i][0].borrow(steps_[i].constant)) return false;
    }
    return true;
  }

 private:
  // A variable's plain scalar into the slot; false for anything else.
  static bool scalar_binding(const BindingValue* b, Slot& out) {
    if (!b || b->is_absent()) {
      out.null();
      return true;
    }
    const ResultValue* v = b->as_value();
    const ScalarValue* sv = v ? v->as_scalar() : nullptr;
    return sv && out.borrow(*sv);
  }

  bool run_step(Step& s, std::vector<Slot>& lane, ColumnReads& reads, const Source& source) {
    const std::size_t n = source.size();
    switch (s.kind) {
      case Step::Kind::Constant: return true;
      case Step::Kind::Variable:
        if (source.base) {
          // The node name is a node, not a scalar; any other name is the
          // base row's, the same for every row.
          if (same_name(*s.name, *source.name)) {
            if (!source.bound_integers) return false;
            for (std::size_t i = 0; i < n; ++i) lane[i].integer(source.integers[i]);
            return true;
          }
          Slot one;
          std::size_t hint = 0;
          if (!scalar_binding(binding(*source.base, *s.name, hint), one)) return false;
          for (std::size_t i = 0; i < n; ++i) lane[i] = one;
          return true;
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (!scalar_binding(binding(source.rows[i], *s.name, s.hint), lane[i])) return false;
        }
        return true;
      case Step::Kind::Property:
        if (source.base && same_name(*s.name, *source.name)) {
          // A property of an integer is the row path's to answer.
          if (source.bound_integers) return false;
          return node_properties(s, lane, reads, source.nodes);
        }
        if (source.base) {
          // A property of another of the base row's names: one value.
          if (!properties(s, lane, reads, std::span<const Row>(source.base, 1))) return false;
          for (std::size_t i = 1; i < n; ++i) lane[i] = lane[0];
          return true;
        }
        return properties(s, lane, reads, source.rows);
      case Step::Kind::IsNull: {
        const auto& in = lanes_[s.left];
        const bool constant = steps_[s.left].kind == Step::Kind::Constant;
        for (std::size_t i = 0; i < n; ++i) {
          lane[i].boolean((in[constant ? 0 : i].kind == ValueKind::Null) != s.negated);
        }
        return true;
      }
      case Step::Kind::Binary: {
        const auto& l = lanes_[s.left];
        const auto& r = lanes_[s.right];
        const std::size_t ls = steps_[s.left].kind == Step::Kind::Constant ? 0 : 1;
        const std::size_t rs = steps_[s.right].kind == Step::Kind::Constant ? 0 : 1;
        for (std::size_t i = 0; i < n; ++i) {
          if (!apply(s.op, l[i * ls], r[i * rs], lane[i])) return false;
        }
        return true;
      }
    }
    return false;
  }

  // A node's property column for a block, looked up once per block: without
  // statement-written nodes a live store row answers from its column alone.
  struct NodeColumn {
    const graph::GraphStore& store;
    const graph::PropertyColumns& columns;
    const graph::IntegerColumn* integers = nullptr;
    const graph::StringColumn* strings = nullptr;
    std::uint64_t store_rows = 0;

    NodeColumn(const Step& s, const GraphReadView& view)
        : store(view.graph()), columns(store.nodes().properties), store_rows(store.node_rows()) {
      const graph::TypedColumn* column = s.property && view.nodes().empty() ? columns.column(*s.property) : nullptr;
      integers = column ? std::get_if<graph::IntegerColumn>(&column->storage()) : nullptr;
      strings = column ? std::get_if<graph::StringColumn>(&column->storage()) : nullptr;
    }
    bool direct() const noexcept { return integers || strings; }
  };

  struct Resolved {
    std::uint32_t id = 0;
    std::string_view text;
    bool present = false;
    bool valid = false;
  };
  static constexpr std::size_t kResolved = 64;

  // One node row's property into the slot; false to leave the block to the
  // row-at-a-time evaluator.
  [[gnu::always_inline]] bool node_property(const Step& s, const NodeColumn& c, std::uint32_t d, Slot& out,
                                            ColumnReads& reads, value::ScalarRef& read,
                                            std::array<Resolved, kResolved>& resolved) {
    // A row that is not alive (deleted, or unknown: an error or null) is
    // left to the row-at-a-time evaluator.
    if (c.direct() && (d >= c.store_rows || c.store.node_is_deleted(d))) return false;
    if (c.integers) {
      const std::int64_t* x =
          reads.present(c.integers->validity, d) ? reads.integers.get(c.integers->values, d) : nullptr;
      if (x) {
        out.integer(*x);
      } else {
        out.null();
      }
      return true;
    }
    if (c.strings) {
      const std::uint32_t* id =
          reads.present(c.strings->validity, d) ? reads.strings.get(c.strings->values, d) : nullptr;
      if (!id) {
        out.null();
        return true;
      }
      // Columns repeat their strings: a resolved id is remembered.
      Resolved& r = resolved[*id % kResolved];
      if (!r.valid || r.id != *id) {
        auto text = c.columns.strings().resolve(*id);
        r = Resolved{*id, text.value_or(std::string_view()), text.has_value(), true};
      }
      if (r.present) {
        out.string(r.text);
      } else {
        out.null();
      }
      return true;
    }
    auto node = env_.view.node_dense(d);
    if (!node) return false;
    if (!s.property || !node->property_ref(*s.property, read)) {
      out.null();
      return true;
    }
    return stored(read, out);
  }

  // The lane keeps only a view of a string: its bytes must live in the
  // store or the overlay, not in `read`, which the next row reuses.
  static bool stored(const value::ScalarRef& read, Slot& out) {
    if (read.kind() == ValueKind::String) {
      if (!read.lends()) return false;
      out.string(read.text());
      return true;
    }
    return out.borrow(read.held());
  }

  bool node_properties(const Step& s, std::vector<Slot>& lane, ColumnReads& reads,
                       std::span<const std::uint32_t> nodes) {
    const NodeColumn c(s, env_.view);
    if (c.integers) {
      // The common integer column: no per-row dispatch on the column's kind.
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::uint32_t d = nodes[i];
        if (d >= c.store_rows || c.store.node_is_deleted(d)) return false;
        const std::int64_t* x =
            reads.present(c.integers->validity, d) ? reads.integers.get(c.integers->values, d) : nullptr;
        if (x) {
          lane[i].integer(*x);
        } else {
          lane[i].null();
        }
      }
      return true;
    }
    value::ScalarRef read;
    std::array<Resolved, kResolved> resolved{};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!node_property(s, c, nodes[i], lane[i], reads, read, resolved)) return false;
    }
    return true;
  }

  // One property of the rows' entities into the lane.
  bool properties(Step& s, std::vector<Slot>& lane, ColumnReads& reads, std::span<const Row> rows) {
    const GraphReadView& view = env_.view;
    const NodeColumn c(s, view);
    value::ScalarRef read;
    std::size_t hint = s.hint;
    std::array<Resolved, kResolved> resolved{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Slot& out = lane[i];
      const BindingValue* b = binding(rows[i], *s.name, hint);
      if (!b) return false;
      if (const NodeRef* n = b->as_node()) {
        if (!node_property(s, c, n->row, out, reads, read, resolved)) return false;
        continue;
      }
      if (const RelationshipRef* r = b->as_relationship()) {
        auto edge = view.edge_dense(r->row);
        if (!edge) return false;
        if (!s.property || !edge->property_ref(*s.property, read)) {
          out.null();
          continue;
        }
        if (!stored(read, out)) return false;
        continue;
      }
      if (const BindingValue::Map* map = b->as_map()) {
        const BindingValue* entry = map->find(s.constant.as_string().view());
        if (!entry) {
          out.null();
          continue;
        }
        const ResultValue* v = entry->as_value();
        const ScalarValue* sv = v ? v->as_scalar() : nullptr;
        if (!sv || !out.borrow(*sv)) return false;
        continue;
      }
      return false;
    }
    s.hint = hint;
    return true;
  }

  std::vector<Step> steps_;
  const EvalEnv& env_;
  std::vector<std::vector<Slot>> lanes_;
  std::vector<ColumnReads> reads_;  // per step
};

// Whether any property of the statement's temporal store is declared
// temporal: such reads go through the row-at-a-time evaluator.
bool temporal_properties(const EvalEnv& env) {
  return env.temporal && env.temporal->store() && !env.temporal->store()->declarations().empty();
}

}  // namespace

namespace {

// Runs the blocks of `rows`: `take(i, value)` for each row's value in order
// (a block computed as a whole passes borrowed scalars, a block evaluated
// row by row result values); stops at the first error, its own or take's.
template <typename Take>
Result<void> each_value(const Expression& expression, std::span<const Row> rows, const EvalEnv& env, Take&& take) {
  std::vector<Step> steps;
  if (rows.size() < 2 || temporal_properties(env) || !compile(expression, env, steps, 0)) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      QV_CHECK(take(QV_TRY(evaluate_with_temporal(expression, rows[i], env))));
    return {};
  }
  Blocks blocks(std::move(steps), env);
  const bool blockwise = blocks.load_constants();
  for (std::size_t at = 0; at < rows.size(); at += kBlock) {
    const std::span<const Row> block = rows.subspan(at, std::min(kBlock, rows.size() - at));
    if (!blockwise || !blocks.run(Source{block, nullptr, nullptr, {}, {}, false})) {
      for (const Row& row : block) QV_CHECK(take(QV_TRY(evaluate_with_temporal(expression, row, env))));
      continue;
    }
    for (std::size_t i = 0; i < block.size(); ++i) QV_CHECK(take(blocks.result(i)));
  }
  return {};
}

std::unexpected<types::Error> not_a_predicate() {
  return types::fail(types::ErrorCode::QueryType, "predicate expression must be BOOLEAN or NULL");
}

}  // namespace

Result<void> evaluate_rows(const Expression& expression, std::span<const Row> rows, const EvalEnv& env,
                           std::vector<ResultValue>& out) {
  out.reserve(out.size() + rows.size());
  struct Take {
    std::vector<ResultValue>& out;
    Result<void> operator()(ResultValue v) const {
      out.push_back(std::move(v));
      return {};
    }
    Result<void> operator()(const Slot& v) const {
      out.emplace_back(v.value());
      return {};
    }
  };
  return each_value(expression, rows, env, Take{out});
}

Result<void> evaluate_predicate_rows(const Expression& expression, std::span<const Row> rows, const EvalEnv& env,
                                     std::vector<std::uint8_t>& keep) {
  keep.reserve(keep.size() + rows.size());
  struct Take {
    std::vector<std::uint8_t>& keep;
    Result<void> operator()(const ResultValue& v) const {
      const ScalarValue* s = v.as_scalar();
      if (s && s->kind() == ValueKind::Boolean) {
        keep.push_back(s->as_boolean() ? 1 : 0);
      } else if (s && s->is_null()) {
        keep.push_back(0);
      } else {
        return not_a_predicate();
      }
      return {};
    }
    Result<void> operator()(const Slot& v) const {
      if (v.kind == ValueKind::Boolean) {
        keep.push_back(v.i != 0 ? 1 : 0);
      } else if (v.kind == ValueKind::Null) {
        keep.push_back(0);
      } else {
        return not_a_predicate();
      }
      return {};
    }
  };
  return each_value(expression, rows, env, Take{keep});
}

}  // namespace qv::cypher::exec

namespace qv::cypher::exec {

class BlockEvaluator::Impl {
 public:
  Impl(std::vector<Step> steps, const EvalEnv& env) : blocks(std::move(steps), env) {}
  Blocks blocks;
};

BlockEvaluator::BlockEvaluator(const Expression& expression, const EvalEnv& env) {
  static_assert(kRows == kBlock);
  std::vector<Step> steps;
  if (temporal_properties(env) || !compile(expression, env, steps, 0)) return;
  auto impl = std::make_unique<Impl>(std::move(steps), env);
  if (!impl->blocks.load_constants()) return;
  impl_ = std::move(impl);
  const auto& lane = impl_->blocks.result_lane();
  result_ = lane.data();
  stride_ = lane.size() == 1 ? 0 : 1;
}

BlockEvaluator::~BlockEvaluator() = default;

bool BlockEvaluator::compiled() const noexcept { return impl_ != nullptr; }

const LaneValue* BlockEvaluator::lane_of(const Expression& e) const noexcept {
  const auto* p = e.get<expr::Property>();
  const auto* var = p ? p->base->get<expr::Variable>() : nullptr;
  if (!impl_ || !var) return nullptr;
  return impl_->blocks.property_lane(var->name, p->key);
}

bool BlockEvaluator::run(std::span<const Row> rows) {
  if (!impl_ || rows.size() > kRows) return false;
  return impl_->blocks.run(Source{rows, nullptr, nullptr, {}, {}, false});
}

bool BlockEvaluator::run_nodes(const Row& base, const std::string& name, std::span<const std::uint32_t> nodes) {
  if (!impl_ || nodes.size() > kRows) return false;
  return impl_->blocks.run(Source{{}, &base, &name, nodes, {}, false});
}

bool BlockEvaluator::run_integers(const Row& base, const std::string& name, std::span<const std::int64_t> values) {
  if (!impl_ || values.size() > kRows) return false;
  return impl_->blocks.run(Source{{}, &base, &name, {}, values, true});
}

}  // namespace qv::cypher::exec
