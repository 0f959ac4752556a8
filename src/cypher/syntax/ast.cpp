#include "cypher/syntax/ast.h"

#include <array>
#include <cmath>
#include <utility>

#include "cypher/syntax/builtin.h"
#include "cypher/syntax/render.h"

namespace qv::cypher {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Clang 16 does not deduce aggregate template arguments on its own.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

ExprBox placeholder(const ExprBox& b) { return b ? std::make_unique<Expression>() : nullptr; }

// Calls f on each directly owned child expression, in the canonical child
// order. Works for const and mutable expressions.
template <typename E, typename F>
void for_each_child(E& e, F&& f) {
  std::visit(
      overloaded{
          [](auto&) {},
          [&](std::conditional_t<std::is_const_v<E>, const expr::Property, expr::Property>& n) {
            if (n.base) f(*n.base);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::List, expr::List>& n) {
            for (auto& i : n.items) f(i);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Map, expr::Map>& n) {
            for (auto& i : n.entries) f(i.value);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::MapProjection, expr::MapProjection>& n) {
            if (n.source) f(*n.source);
            for (auto& i : n.items)
              if (i.value) f(*i.value);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Case, expr::Case>& n) {
            if (n.operand) f(*n.operand);
            for (auto& a : n.alternatives) {
              f(a.when);
              f(a.then);
            }
            if (n.default_) f(*n.default_);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::ListComprehension, expr::ListComprehension>& n) {
            if (n.list) f(*n.list);
            if (n.predicate) f(*n.predicate);
            if (n.projection) f(*n.projection);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Reduce, expr::Reduce>& n) {
            if (n.initial) f(*n.initial);
            if (n.list) f(*n.list);
            if (n.expression) f(*n.expression);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::ListPredicate, expr::ListPredicate>& n) {
            if (n.list) f(*n.list);
            if (n.predicate) f(*n.predicate);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Function, expr::Function>& n) {
            for (auto& a : n.arguments) f(a);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Unary, expr::Unary>& n) {
            if (n.operand) f(*n.operand);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Binary, expr::Binary>& n) {
            if (n.left) f(*n.left);
            if (n.right) f(*n.right);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::IsNull, expr::IsNull>& n) {
            if (n.expression) f(*n.expression);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Index, expr::Index>& n) {
            if (n.expression) f(*n.expression);
            if (n.index) f(*n.index);
          },
          [&](std::conditional_t<std::is_const_v<E>, const expr::Slice, expr::Slice>& n) {
            if (n.expression) f(*n.expression);
            if (n.start) f(*n.start);
            if (n.end) f(*n.end);
          },
      },
      e.node);
}

bool has_children(const Expression& e) noexcept {
  bool any = false;
  for_each_child(e, [&](const Expression&) { any = true; });
  return any;
}

bool has_grandchildren(const Expression& e) noexcept {
  bool any = false;
  for_each_child(e, [&](const Expression& c) { any = any || has_children(c); });
  return any;
}

// A copy of the node itself whose child expressions are empty placeholders of
// the same shape, to be filled by the caller's work list.
Expression::Node shallow_clone(const Expression& src) {
  return std::visit(
      overloaded{
          [](const expr::Literal& n) -> Expression::Node { return n; },
          [](const expr::Parameter& n) -> Expression::Node { return n; },
          [](const expr::Variable& n) -> Expression::Node { return n; },
          [](const expr::Star& n) -> Expression::Node { return n; },
          [](const expr::Property& n) -> Expression::Node {
            return expr::Property{placeholder(n.base), n.key};
          },
          [](const expr::List& n) -> Expression::Node { return expr::List{std::vector<Expression>(n.items.size())}; },
          [](const expr::Map& n) -> Expression::Node {
            expr::Map m;
            m.entries.reserve(n.entries.size());
            for (const auto& e : n.entries) m.entries.push_back(MapEntry{e.key, Expression()});
            return m;
          },
          [](const expr::MapProjection& n) -> Expression::Node {
            expr::MapProjection m{placeholder(n.source), {}};
            m.items.reserve(n.items.size());
            for (const auto& i : n.items)
              m.items.push_back(
                  MapProjectionItem{i.kind, i.name, i.value ? std::optional<Expression>(Expression()) : std::nullopt});
            return m;
          },
          [](const expr::Case& n) -> Expression::Node {
            return expr::Case{placeholder(n.operand), std::vector<CaseAlternative>(n.alternatives.size()),
                              placeholder(n.default_)};
          },
          [](const expr::ListComprehension& n) -> Expression::Node {
            return expr::ListComprehension{n.variable, placeholder(n.list), placeholder(n.predicate),
                                           placeholder(n.projection)};
          },
          [](const expr::Reduce& n) -> Expression::Node {
            return expr::Reduce{n.accumulator, placeholder(n.initial), n.variable, placeholder(n.list),
                                placeholder(n.expression)};
          },
          [](const expr::ListPredicate& n) -> Expression::Node {
            return expr::ListPredicate{n.kind, n.variable, placeholder(n.list), placeholder(n.predicate)};
          },
          [](const expr::Function& n) -> Expression::Node {
            return expr::Function{n.name, n.distinct, std::vector<Expression>(n.arguments.size()), n.builtin};
          },
          [](const expr::Existential& n) -> Expression::Node {
            // Subqueries nest only through expressions the parser bounds, so
            // copying a body member-wise stays shallow on the stack.
            return expr::Existential{n.subquery ? std::make_unique<ExistentialSubquery>(*n.subquery) : nullptr};
          },
          [](const expr::Unary& n) -> Expression::Node {
            return expr::Unary{n.operation, placeholder(n.operand)};
          },
          [](const expr::Binary& n) -> Expression::Node {
            return expr::Binary{placeholder(n.left), n.operation, placeholder(n.right)};
          },
          [](const expr::IsNull& n) -> Expression::Node {
            return expr::IsNull{placeholder(n.expression), n.negated};
          },
          [](const expr::Index& n) -> Expression::Node {
            return expr::Index{placeholder(n.expression), placeholder(n.index)};
          },
          [](const expr::Slice& n) -> Expression::Node {
            return expr::Slice{placeholder(n.expression), placeholder(n.start), placeholder(n.end)};
          },
      },
      src.node);
}

bool presence_equal(const ExprBox& a, const ExprBox& b) { return bool(a) == bool(b); }

// Compares the node itself (not its child expressions); equal shapes imply
// equal child counts.
bool shallow_equal(const Expression& a, const Expression& b) {
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = *std::get_if<T>(&b.node);
        if constexpr (std::is_same_v<T, expr::Literal>) return x.value == y.value;
        else if constexpr (std::is_same_v<T, expr::Parameter> || std::is_same_v<T, expr::Variable>)
          return x.name == y.name;
        else if constexpr (std::is_same_v<T, expr::Property>) return x.key == y.key && presence_equal(x.base, y.base);
        else if constexpr (std::is_same_v<T, expr::List>) return x.items.size() == y.items.size();
        else if constexpr (std::is_same_v<T, expr::Map>) {
          if (x.entries.size() != y.entries.size()) return false;
          for (std::size_t i = 0; i < x.entries.size(); ++i)
            if (x.entries[i].key != y.entries[i].key) return false;
          return true;
        } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
          if (!presence_equal(x.source, y.source) || x.items.size() != y.items.size()) return false;
          for (std::size_t i = 0; i < x.items.size(); ++i) {
            const auto &p = x.items[i], &q = y.items[i];
            if (p.kind != q.kind || p.name != q.name || p.value.has_value() != q.value.has_value()) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          return presence_equal(x.operand, y.operand) && x.alternatives.size() == y.alternatives.size() &&
                 presence_equal(x.default_, y.default_);
        } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
          return x.variable == y.variable && presence_equal(x.list, y.list) &&
                 presence_equal(x.predicate, y.predicate) && presence_equal(x.projection, y.projection);
        } else if constexpr (std::is_same_v<T, expr::Reduce>) {
          return x.accumulator == y.accumulator && x.variable == y.variable && presence_equal(x.initial, y.initial) &&
                 presence_equal(x.list, y.list) && presence_equal(x.expression, y.expression);
        } else if constexpr (std::is_same_v<T, expr::ListPredicate>) {
          return x.kind == y.kind && x.variable == y.variable && presence_equal(x.list, y.list) &&
                 presence_equal(x.predicate, y.predicate);
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          return x.name == y.name && x.distinct == y.distinct && x.arguments.size() == y.arguments.size();
        } else if constexpr (std::is_same_v<T, expr::Existential>) {
          if (!x.subquery || !y.subquery) return !x.subquery && !y.subquery;
          return *x.subquery == *y.subquery;
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          return x.operation == y.operation && presence_equal(x.operand, y.operand);
        } else if constexpr (std::is_same_v<T, expr::Binary>) {
          return x.operation == y.operation && presence_equal(x.left, y.left) && presence_equal(x.right, y.right);
        } else if constexpr (std::is_same_v<T, expr::IsNull>) {
          return x.negated == y.negated && presence_equal(x.expression, y.expression);
        } else if constexpr (std::is_same_v<T, expr::Index>) {
          return presence_equal(x.expression, y.expression) && presence_equal(x.index, y.index);
        } else if constexpr (std::is_same_v<T, expr::Slice>) {
          return presence_equal(x.expression, y.expression) && presence_equal(x.start, y.start) &&
                 presence_equal(x.end, y.end);
        } else {
          return true;
        }
      },
      a.node);
}

}  // namespace

SharedString make_shared_string(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

LiteralValue LiteralValue::boolean(bool b) {
  LiteralValue v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = b;
  return v;
}
LiteralValue LiteralValue::integer(std::int64_t i) {
  LiteralValue v;
  v.kind_ = Kind::Integer;
  v.integer_ = i;
  return v;
}
LiteralValue LiteralValue::real(double d) {
  LiteralValue v;
  v.kind_ = Kind::Float;
  v.real_ = d;
  return v;
}
LiteralValue LiteralValue::string(std::string s) { return string(make_shared_string(std::move(s))); }
LiteralValue LiteralValue::string(SharedString s) {
  LiteralValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}
LiteralValue LiteralValue::bytes(std::string b) {
  LiteralValue v;
  v.kind_ = Kind::Bytes;
  v.text_ = make_shared_string(std::move(b));
  return v;
}

bool operator==(const LiteralValue& a, const LiteralValue& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case LiteralValue::Kind::Null: return true;
    case LiteralValue::Kind::Boolean: return a.boolean_ == b.boolean_;
    case LiteralValue::Kind::Integer: return a.integer_ == b.integer_;
    case LiteralValue::Kind::Float:
      if (std::isnan(a.real_) && std::isnan(b.real_)) return true;
      return a.real_ == b.real_;
    case LiteralValue::Kind::String:
    case LiteralValue::Kind::Bytes: return a.text_ == b.text_ || a.as_string() == b.as_string();
  }
  return false;
}

std::string_view name_of(UnaryOperator op) noexcept {
  static constexpr std::string_view k[] = {"Not", "Positive", "Negative"};
  return k[static_cast<int>(op)];
}
std::string_view name_of(BinaryOperator op) noexcept {
  static constexpr std::string_view k[] = {"Or",         "Xor",         "And",      "Equal",          "NotEqual",
                                           "Less",       "LessOrEqual", "Greater",  "GreaterOrEqual", "In",
                                           "StartsWith", "EndsWith",    "Contains", "RegexMatch",     "Concat",
                                           "Add",        "Subtract",    "Multiply", "Divide",         "Modulo",
                                           "Power"};
  return k[static_cast<int>(op)];
}
std::string_view name_of(ListPredicateKind k) noexcept {
  static constexpr std::string_view n[] = {"All", "Any", "None", "Single"};
  return n[static_cast<int>(k)];
}

// ----- Expression special members -----

Expression::Expression() noexcept : node(expr::Star{}) {}

Expression::Expression(const Expression& other) : node(shallow_clone(other)) {
  if (!has_children(other)) return;
  std::vector<std::pair<const Expression*, Expression*>> work;
  std::vector<const Expression*> src_children;
  std::vector<Expression*> dst_children;
  auto push_pairs = [&](const Expression& s, Expression& d) {
    src_children.clear();
    dst_children.clear();
    for_each_child(s, [&](const Expression& c) { src_children.push_back(&c); });
    for_each_child(d, [&](Expression& c) { dst_children.push_back(&c); });
    if (src_children.size() != dst_children.size()) types::panic("expression copy lost its shape");
    for (std::size_t i = 0; i < src_children.size(); ++i) work.emplace_back(src_children[i], dst_children[i]);
  };
  push_pairs(other, *this);
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    d->node = shallow_clone(*s);
    push_pairs(*s, *d);
  }
}

// A moved-from expression becomes a leaf, so its destructor has no children
// to look for; moves are frequent while the parser assembles a tree.
Expression::Expression(Expression&& other) noexcept : node(std::move(other.node)) { other.node.emplace<expr::Star>(); }

Expression& Expression::operator=(const Expression& other) {
  if (this != &other) {
    Expression tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

Expression& Expression::operator=(Expression&& other) noexcept {
  if (this == &other) return *this;
  if (is_leaf_kind()) {
    node = std::move(other.node);
  } else {
    // `other` may sit inside this tree: the old tree dies only after the
    // move, and then without recursion.
    Expression old(std::move(*this));
    node = std::move(other.node);
  }
  other.node.emplace<expr::Star>();
  return *this;
}

bool Expression::is_leaf_kind() const noexcept {
  switch (kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::Variable:
    case ExpressionKind::Star: return true;
    default: return false;
  }
}

Expression::~Expression() {
  if (!is_leaf_kind()) destroy_children();
}

void Expression::destroy_children() noexcept {
  // A node whose children are all leaves dies by ordinary member destruction,
  // which nests two levels deep at most; most nodes of a tree are like that.
  if (!has_grandchildren(*this)) return;
  // Children that have children of their own move onto a heap stack before
  // their parent dies, so every destructor that actually runs sees only leaf
  // children (or the emptied shells of moved-out ones).
  std::vector<Expression> stack;
  stack.reserve(16);  // enough for the usual bushy trees in one allocation
  auto take = [&](Expression& c) {
    if (has_children(c)) stack.emplace_back(std::move(c));
  };
  for_each_child(*this, take);
  while (!stack.empty()) {
    Expression current(std::move(stack.back()));
    stack.pop_back();
    for_each_child(current, take);
  }
}

namespace {

// The trees below this depth compare by recursion over children gathered in
// place; deeper ones by the heap work list, so no tree overflows the stack.
constexpr std::size_t kInlineCompareDepth = 48;

bool equal_by_work_list(const Expression& a, const Expression& b);

bool equal_inline(const Expression& a, const Expression& b, std::size_t depth);

// Whether two nodes of the same shape (shallow_equal) have equal children,
// taken pairwise in the canonical child order.
bool children_equal(const Expression& a, const Expression& b, std::size_t depth) {
  const auto same = [&](const Expression& x, const Expression& y) { return equal_inline(x, y, depth + 1); };
  const auto same_box = [&](const ExprBox& x, const ExprBox& y) { return !x || same(*x, *y); };
  const auto same_all = [&](const std::vector<Expression>& x, const std::vector<Expression>& y) {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = *std::get_if<T>(&b.node);
        if constexpr (std::is_same_v<T, expr::Property>) {
          return same_box(x.base, y.base);
        } else if constexpr (std::is_same_v<T, expr::List>) {
          return same_all(x.items, y.items);
        } else if constexpr (std::is_same_v<T, expr::Map>) {
          for (std::size_t i = 0; i < x.entries.size(); ++i)
            if (!same(x.entries[i].value, y.entries[i].value)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
          if (!same_box(x.source, y.source)) return false;
          for (std::size_t i = 0; i < x.items.size(); ++i)
            if (x.items[i].value && !same(*x.items[i].value, *y.items[i].value)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (!same_box(x.operand, y.operand)) return false;
          for (std::size_t i = 0; i < x.alternatives.size(); ++i) {
            if (!same(x.alternatives[i].when, y.alternatives[i].when)) return false;
            if (!same(x.alternatives[i].then, y.alternatives[i].then)) return false;
          }
          return same_box(x.default_, y.default_);
        } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
          return same_box(x.list, y.list) && same_box(x.predicate, y.predicate) && same_box(x.projection, y.projection);
        } else if constexpr (std::is_same_v<T, expr::Reduce>) {
          return same_box(x.initial, y.initial) && same_box(x.list, y.list) && same_box(x.expression, y.expression);
        } else if constexpr (std::is_same_v<T, expr::ListPredicate>) {
          return same_box(x.list, y.list) && same_box(x.predicate, y.predicate);
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          return same_all(x.arguments, y.arguments);
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          return same_box(x.operand, y.operand);
        } else if constexpr (std::is_same_v<T, expr::Binary>) {
          return same_box(x.left, y.left) && same_box(x.right, y.right);
        } else if constexpr (std::is_same_v<T, expr::IsNull>) {
          return same_box(x.expression, y.expression);
        } else if constexpr (std::is_same_v<T, expr::Index>) {
          return same_box(x.expression, y.expression) && same_box(x.index, y.index);
        } else if constexpr (std::is_same_v<T, expr::Slice>) {
          return same_box(x.expression, y.expression) && same_box(x.start, y.start) && same_box(x.end, y.end);
        } else {
          return true;  // leaves, and subqueries, which shallow_equal compares whole
        }
      },
      a.node);
}

bool equal_inline(const Expression& a, const Expression& b, std::size_t depth) {
  if (!shallow_equal(a, b)) return false;
  if (depth >= kInlineCompareDepth) return equal_by_work_list(a, b);
  return children_equal(a, b, depth);
}

bool equal_by_work_list(const Expression& a, const Expression& b) {
  std::vector<std::pair<const Expression*, const Expression*>> work;
  std::vector<const Expression*> xs, ys;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    xs.clear();
    ys.clear();
    for_each_child(*x, [&](const Expression& c) { xs.push_back(&c); });
    for_each_child(*y, [&](const Expression& c) { ys.push_back(&c); });
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = xs.size(); i-- > 0;) work.emplace_back(xs[i], ys[i]);
  }
  return true;
}

}  // namespace

// Plans are compared on every run of a kept program, so the usual shallow
// trees compare without allocating.
bool operator==(const Expression& a, const Expression& b) { return equal_inline(a, b, 0); }

void append_children(const Expression& e, std::vector<const Expression*>& out) {
  for_each_child(e, [&](const Expression& c) { out.push_back(&c); });
}

ExprBox box(Expression e) { return std::make_unique<Expression>(std::move(e)); }

Expression Expression::string(std::string text) { return literal(LiteralValue::string(std::move(text))); }
Expression Expression::map(std::vector<MapEntry> entries) { return Expression(expr::Map{std::move(entries)}); }
Expression Expression::function(std::vector<std::string> name, std::vector<Expression> args, bool distinct) {
  const BuiltinFunction builtin = resolve_builtin(name);
  return Expression(expr::Function{std::move(name), distinct, std::move(args), builtin});
}
Expression Expression::binary(Expression left, BinaryOperator op, Expression right) {
  return Expression(expr::Binary{box(std::move(left)), op, box(std::move(right))});
}
Expression Expression::unary(UnaryOperator op, Expression operand) {
  return Expression(expr::Unary{op, box(std::move(operand))});
}

bool operator==(const ProjectionItem& a, const ProjectionItem& b) {
  if (!(a.expression == b.expression) || a.alias != b.alias) return false;
  if (!a.source_text || !b.source_text) return !a.source_text && !b.source_text;
  return a.source_text == b.source_text || *a.source_text == *b.source_text;
}

// ----- diagnostic rendering -----

namespace {

std::string quoted(std::string_view s) { return fmt::format("{:?}", s); }

std::string debug_entries(const std::vector<MapEntry>& entries);

void describe_debug(const Expression& e, detail::Pieces& p) {
  auto box_piece = [&](const ExprBox& b) {
    if (b) p.emplace_back(b.get());
    else p.emplace_back(std::string("None"));
  };
  auto text = [&](std::string s) { p.emplace_back(std::move(s)); };
  std::visit(
      overloaded{
          [&](const expr::Literal& n) { text("Literal(" + debug_string(n.value) + ")"); },
          [&](const expr::Parameter& n) { text("Parameter(" + quoted(n.name) + ")"); },
          [&](const expr::Variable& n) { text("Variable(" + quoted(n.name) + ")"); },
          [&](const expr::Property& n) {
            text("Property(");
            box_piece(n.base);
            text(", " + quoted(n.key) + ")");
          },
          [&](const expr::List& n) {
            text("List([");
            for (std::size_t i = 0; i < n.items.size(); ++i) {
              if (i) text(", ");
              p.emplace_back(&n.items[i]);
            }
            text("])");
          },
          [&](const expr::Map& n) {
            text("Map([");
            for (std::size_t i = 0; i < n.entries.size(); ++i) {
              text((i ? ", (" : "(") + quoted(n.entries[i].key) + ", ");
              p.emplace_back(&n.entries[i].value);
              text(")");
            }
            text("])");
          },
          [&](const expr::MapProjection& n) {
            text("MapProjection { source: ");
            box_piece(n.source);
            text(", items: [");
            for (std::size_t i = 0; i < n.items.size(); ++i) {
              const auto& it = n.items[i];
              if (i) text(", ");
              switch (it.kind) {
                case MapProjectionItem::Kind::AllProperties: text("AllProperties"); break;
                case MapProjectionItem::Kind::Property: text("Property(" + quoted(it.name) + ")"); break;
                case MapProjectionItem::Kind::Variable: text("Variable(" + quoted(it.name) + ")"); break;
                case MapProjectionItem::Kind::Entry:
                  text("Entry(" + quoted(it.name) + ", ");
                  p.emplace_back(&*it.value);
                  text(")");
                  break;
              }
            }
            text("] }");
          },
          [&](const expr::Case& n) {
            text("Case { operand: ");
            box_piece(n.operand);
            text(", alternatives: [");
            for (std::size_t i = 0; i < n.alternatives.size(); ++i) {
              text(i ? ", CaseAlternative { when: " : "CaseAlternative { when: ");
              p.emplace_back(&n.alternatives[i].when);
              text(", then: ");
              p.emplace_back(&n.alternatives[i].then);
              text(" }");
            }
            text("], default: ");
            box_piece(n.default_);
            text(" }");
          },
          [&](const expr::ListComprehension& n) {
            text("ListComprehension { variable: " + quoted(n.variable) + ", list: ");
            box_piece(n.list);
            text(", predicate: ");
            box_piece(n.predicate);
            text(", projection: ");
            box_piece(n.projection);
            text(" }");
          },
          [&](const expr::Reduce& n) {
            text("Reduce { accumulator: " + quoted(n.accumulator) + ", initial: ");
            box_piece(n.initial);
            text(", variable: " + quoted(n.variable) + ", list: ");
            box_piece(n.list);
            text(", expression: ");
            box_piece(n.expression);
            text(" }");
          },
          [&](const expr::ListPredicate& n) {
            text(fmt::format("ListPredicate {{ kind: {}, variable: {}, list: ", name_of(n.kind), quoted(n.variable)));
            box_piece(n.list);
            text(", predicate: ");
            box_piece(n.predicate);
            text(" }");
          },
          [&](const expr::Function& n) {
            std::string names;
            for (std::size_t i = 0; i < n.name.size(); ++i) names += (i ? ", " : "") + quoted(n.name[i]);
            text(fmt::format("Function {{ name: [{}], distinct: {}, arguments: [", names, n.distinct));
            for (std::size_t i = 0; i < n.arguments.size(); ++i) {
              if (i) text(", ");
              p.emplace_back(&n.arguments[i]);
            }
            text("] }");
          },
          [&](const expr::Existential& n) {
            text("ExistentialSubquery(ExistentialSubquery { body: " +
                 (n.subquery ? debug_string(n.subquery->body) : std::string("None")) + " })");
          },
          [&](const expr::Unary& n) {
            text(fmt::format("Unary {{ operation: {}, operand: ", name_of(n.operation)));
            box_piece(n.operand);
            text(" }");
          },
          [&](const expr::Binary& n) {
            text("Binary { left: ");
            box_piece(n.left);
            text(fmt::format(", operation: {}, right: ", name_of(n.operation)));
            box_piece(n.right);
            text(" }");
          },
          [&](const expr::IsNull& n) {
            text("IsNull { expression: ");
            box_piece(n.expression);
            text(fmt::format(", negated: {} }}", n.negated));
          },
          [&](const expr::Index& n) {
            text("Index { expression: ");
            box_piece(n.expression);
            text(", index: ");
            box_piece(n.index);
            text(" }");
          },
          [&](const expr::Slice& n) {
            text("Slice { expression: ");
            box_piece(n.expression);
            text(", start: ");
            box_piece(n.start);
            text(", end: ");
            box_piece(n.end);
            text(" }");
          },
          [&](const expr::Star&) { text("Star"); },
      },
      e.node);
}

std::string debug_entries(const std::vector<MapEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += "(" + quoted(entries[i].key) + ", " + debug_string(entries[i].value) + ")";
  }
  return out + "]";
}

std::string opt_name(const std::optional<std::string>& s) { return s ? "Some(" + quoted(*s) + ")" : "None"; }
std::string opt_expr(const std::optional<Expression>& e) { return e ? "Some(" + debug_string(*e) + ")" : "None"; }
std::string names(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i]);
  return out + "]";
}
template <typename T, typename F>
std::string list_of(const std::vector<T>& v, F&& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + f(v[i]);
  return out + "]";
}

std::string debug_node(const NodePattern& n) {
  return fmt::format("NodePattern {{ variable: {}, labels: {}, property_predicate_present: {}, properties: {} }}",
                     opt_name(n.variable), names(n.labels), n.property_predicate_present, debug_entries(n.properties));
}

std::string debug_relationship(const RelationshipPattern& r) {
  static constexpr std::string_view dirs[] = {"Outgoing", "Incoming", "Undirected"};
  auto hops = [](const std::optional<std::uint32_t>& h) {
    return h ? fmt::format("Some({})", *h) : std::string("None");
  };
  return fmt::format(
      "RelationshipPattern {{ variable: {}, types: {}, direction: {}, variable_length: {}, min_hops: {}, "
      "max_hops: {}, properties: {} }}",
      opt_name(r.variable), names(r.types), dirs[static_cast<int>(r.direction)], r.variable_length, hops(r.min_hops),
      hops(r.max_hops), debug_entries(r.properties));
}

std::string debug_projection(const Projection& p) {
  return fmt::format("Projection {{ distinct: {}, items: {} }}", p.distinct,
                     list_of(p.items, [](const ProjectionItem& i) {
                       return fmt::format("ProjectionItem {{ expression: {}, alias: {}, source_text: {} }}",
                                          debug_string(i.expression), opt_name(i.alias),
                                          i.source_text ? "Some(" + quoted(*i.source_text) + ")" : std::string("None"));
                     }));
}

std::string debug_label(const LabelName& l) {
  switch (l.kind) {
    case LabelName::Kind::Static: return "Static(" + quoted(l.name) + ")";
    case LabelName::Kind::Dynamic: return "Dynamic(" + debug_string(*l.expression) + ")";
    case LabelName::Kind::DynamicAll: return "DynamicAll(" + debug_string(*l.expression) + ")";
  }
  return {};
}

std::string debug_set_item(const SetItem& s) {
  return std::visit(
      overloaded{
          [](const set_item::Property& p) {
            return fmt::format(
                "Property {{ target: PropertyAccess {{ variable: {}, property: {} }}, value: {}, event_time: {} }}",
                quoted(p.target.variable), quoted(p.target.property), debug_string(p.value), opt_expr(p.event_time));
          },
          [](const set_item::MergeMap& p) {
            return fmt::format("MergeMap {{ variable: {}, value: {} }}", quoted(p.variable), debug_string(p.value));
          },
          [](const set_item::ReplaceMap& p) {
            return fmt::format("ReplaceMap {{ variable: {}, value: {} }}", quoted(p.variable), debug_string(p.value));
          },
          [](const set_item::Labels& p) {
            return fmt::format("Labels {{ variable: {}, labels: {} }}", quoted(p.variable),
                               list_of(p.labels, debug_label));
          },
      },
      s);
}

std::string debug_clauses(const std::vector<Clause>& cs) {
  return list_of(cs, [](const Clause& c) { return debug_string(c); });
}

}  // namespace

std::string debug_string(const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return "Null";
    case LiteralValue::Kind::Boolean: return fmt::format("Boolean({})", v.as_bool());
    case LiteralValue::Kind::Integer: return fmt::format("Integer({})", v.as_int());
    case LiteralValue::Kind::Float: return fmt::format("Float({})", v.as_float());
    case LiteralValue::Kind::String: return fmt::format("String({:?})", v.as_string());
    case LiteralValue::Kind::Bytes: {
      std::string hex;
      for (unsigned char c : v.as_string()) hex += fmt::format("{:02x}", c);
      return "Bytes(0x" + hex + ")";
    }
  }
  return {};
}

std::string debug_string(const Expression& e) {
  std::string out;
  detail::render_expression(e, out, describe_debug);
  return out;
}

std::string debug_string(const Pattern& p) {
  std::string selector;
  switch (p.selector.kind) {
    case PathSelector::Kind::All: selector = "All"; break;
    case PathSelector::Kind::Any: selector = "Any"; break;
    case PathSelector::Kind::AnyShortest: selector = "AnyShortest"; break;
    case PathSelector::Kind::AllShortest: selector = "AllShortest"; break;
    case PathSelector::Kind::Shortest:
      selector = fmt::format("Shortest {{ count: {}, groups: {} }}", p.selector.count, p.selector.groups);
      break;
  }
  static constexpr std::string_view modes[] = {"DifferentRelationships", "RepeatableElements", "Acyclic"};
  return fmt::format("Pattern {{ variable: {}, selector: {}, mode: {}, start: {}, steps: {} }}", opt_name(p.variable),
                     selector, modes[static_cast<int>(p.mode)], debug_node(p.start),
                     list_of(p.steps, [](const PatternStep& s) {
                       return fmt::format("PatternStep {{ relationship: {}, node: {} }}",
                                          debug_relationship(s.relationship), debug_node(s.node));
                     }));
}

std::string debug_string(const Clause& c) {
  auto patterns = [](const std::vector<Pattern>& ps) {
    return list_of(ps, [](const Pattern& p) { return debug_string(p); });
  };
  return std::visit(
      overloaded{
          [&](const clause::Match& m) {
            return fmt::format("Match {{ optional: {}, patterns: {} }}", m.optional, patterns(m.patterns));
          },
          [](const clause::Where& w) { return "Where(" + debug_string(w.expression) + ")"; },
          [](const clause::Unwind& u) {
            return fmt::format("Unwind {{ expression: {}, variable: {} }}", debug_string(u.expression),
                               quoted(u.variable));
          },
          [](const clause::For& f) {
            return fmt::format("For {{ variable: {}, expression: {} }}", quoted(f.variable),
                               debug_string(f.expression));
          },
          [](const clause::Let& l) {
            return "Let(" +
                   list_of(l.items,
                           [](const LetItem& i) {
                             return fmt::format("LetItem {{ variable: {}, expression: {} }}", quoted(i.variable),
                                                debug_string(i.expression));
                           }) +
                   ")";
          },
          [](const clause::Filter& f) { return "Filter(" + debug_string(f.expression) + ")"; },
          [&](const clause::Create& c) { return "Create(" + patterns(c.patterns) + ")"; },
          [](const clause::Merge& m) {
            return fmt::format("Merge {{ pattern: {}, on_create: {}, on_match: {} }}", debug_string(m.pattern),
                               list_of(m.on_create, debug_set_item), list_of(m.on_match, debug_set_item));
          },
          [](const clause::Set& s) { return "Set(" + list_of(s.items, debug_set_item) + ")"; },
          [](const clause::Remove& r) {
            return "Remove(" +
                   list_of(r.items,
                           [](const RemoveItem& i) {
                             return std::visit(
                                 overloaded{[](const remove_item::Property& p) {
                                              return fmt::format(
                                                  "Property(PropertyAccess {{ variable: {}, property: {} }})",
                                                  quoted(p.target.variable), quoted(p.target.property));
                                            },
                                            [](const remove_item::Labels& l) {
                                              return fmt::format("Labels {{ variable: {}, labels: {} }}",
                                                                 quoted(l.variable), list_of(l.labels, debug_label));
                                            }},
                                 i);
                           }) +
                   ")";
          },
          [](const clause::Delete& d) {
            return fmt::format("Delete {{ detach: {}, expressions: {} }}", d.detach,
                               list_of(d.expressions, [](const Expression& e) { return debug_string(e); }));
          },
          [](const clause::With& w) { return "With(" + debug_projection(w.projection) + ")"; },
          [](const clause::Return& r) { return "Return(" + debug_projection(r.projection) + ")"; },
          [](const clause::OrderBy& o) {
            return "OrderBy(" +
                   list_of(o.items,
                           [](const SortItem& s) {
                             return fmt::format("SortItem {{ expression: {}, ascending: {} }}",
                                                debug_string(s.expression), s.ascending);
                           }) +
                   ")";
          },
          [](const clause::Skip& s) { return "Skip(" + debug_string(s.expression) + ")"; },
          [](const clause::Limit& l) { return "Limit(" + debug_string(l.expression) + ")"; },
          [](const clause::History& h) {
            return fmt::format(
                "History(HistoryClause {{ target: PropertyAccess {{ variable: {}, property: {} }}, from: {}, to: {}, "
                "variable: {} }})",
                quoted(h.history.target.variable), quoted(h.history.target.property), debug_string(h.history.from),
                debug_string(h.history.to), quoted(h.history.variable));
          },
          [](const clause::Window& w) {
            const auto& x = w.window;
            return fmt::format(
                "Window(WindowClause {{ kind: {}, width: {}, every: {}, event_expression: {}, align: {}, timezone: {}, "
                "emit_empty: {}, variable: {} }})",
                x.kind == WindowSyntax::Tumbling ? "Tumbling" : "Hopping", debug_string(x.width), opt_expr(x.every),
                debug_string(x.event_expression), opt_expr(x.align), opt_name(x.timezone), x.emit_empty,
                quoted(x.variable));
          },
          [](const clause::Search& s) {
            const auto& x = s.search;
            return fmt::format(
                "Search(SearchClause {{ variable: {}, index: {}, input: {}({}), limit: {}, score_variable: {} }})",
                quoted(x.variable), quoted(x.index), x.input.kind == SearchInput::Kind::Text ? "Text" : "Vector",
                debug_string(x.input.expression), debug_string(x.limit), quoted(x.score_variable));
          },
          [](const clause::Call& c) {
            const auto& x = c.call;
            static constexpr std::string_view ym[] = {"Omitted", "Explicit", "All"};
            return fmt::format(
                "Call(CallClause {{ name: {}, argument_mode: {}, arguments: {}, yield_mode: {}, yields: {}, "
                "standalone: {} }})",
                names(x.name), x.argument_mode == CallArgumentMode::Explicit ? "Explicit" : "Implicit",
                list_of(x.arguments, [](const Expression& e) { return debug_string(e); }),
                ym[static_cast<int>(x.yield_mode)], debug_projection(Projection{false, x.yields}), x.standalone);
          },
          [](const clause::Finish&) { return std::string("Finish"); },
      },
      c);
}

// The moves below are declared noexcept, as the implicit ones were: every
// member must move without throwing.
static_assert(std::is_nothrow_move_constructible_v<NodePattern> && std::is_nothrow_move_assignable_v<NodePattern>);
static_assert(std::is_nothrow_move_constructible_v<PathSelector> && std::is_nothrow_move_assignable_v<PathSelector>);

Pattern::Pattern(const Pattern&) = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(const Pattern&) = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

QueryBody::QueryBody(const QueryBody&) = default;
QueryBody::QueryBody(QueryBody&&) noexcept = default;
QueryBody& QueryBody::operator=(const QueryBody&) = default;
QueryBody& QueryBody::operator=(QueryBody&&) noexcept = default;
QueryBody::~QueryBody() = default;

Query::Query(const Query&) = default;
Query::Query(Query&&) noexcept(kNothrowMove) = default;
Query& Query::operator=(const Query&) = default;
Query& Query::operator=(Query&&) noexcept(kNothrowMoveAssign) = default;
Query::~Query() = default;

std::string debug_string(const QueryBody& b) {
  return fmt::format("QueryBody {{ clauses: {}, unions: {} }}", debug_clauses(b.clauses),
                     list_of(b.unions, [](const UnionBranch& u) {
                       return fmt::format("UnionBranch {{ all: {}, body: {} }}", u.all, debug_clauses(u.body));
                     }));
}

}  // namespace qv::cypher
