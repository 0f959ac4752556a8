#include "cypher/syntax/expression_rules.h"

#include <algorithm>
#include <memory>

#include "types/ascii.h"

namespace qv::cypher::expression {

using types::ErrorCode;
using types::ascii_iequals;

namespace {

bool is_aggregate_call(const Expression& e) {
  auto* f = e.get<expr::Function>();
  return f && is_aggregate_function(f->name);
}

// True when pred holds for e or any descendant.
template <typename Pred>
bool any_in_tree(const Expression& e, Pred&& pred) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (pred(*x)) return true;
    append_children(*x, stack);
  }
  return false;
}

// Names bound inside the expression being judged, shared between tasks.
struct LocalNames {
  std::string name;
  std::shared_ptr<const LocalNames> parent;
};
using Locals = std::shared_ptr<const LocalNames>;

Locals with_name(Locals parent, std::string_view name) {
  return std::make_shared<const LocalNames>(LocalNames{std::string(name), std::move(parent)});
}

bool is_local(const Locals& locals, std::string_view name) {
  for (const LocalNames* l = locals.get(); l; l = l->parent.get())
    if (l->name == name) return true;
  return false;
}

enum class Mode { Mixed, Plain, Name };

struct Task {
  Mode mode;
  const Expression* e;
  Locals locals;
  std::string_view name;  // Name tasks
};

bool variable_legal(std::string_view name, const GroupingContext& ctx, const Locals& locals) {
  if (is_local(locals, name)) return true;
  if (std::find(ctx.local_names.begin(), ctx.local_names.end(), name) != ctx.local_names.end()) return true;
  if (std::find(ctx.grouping_names.begin(), ctx.grouping_names.end(), name) != ctx.grouping_names.end()) return true;
  for (const Expression* k : ctx.grouping_keys) {
    auto* v = k->get<expr::Variable>();
    if (v && v->name == name) return true;
  }
  return false;
}

// Pushes the parts of a composite expression, binding comprehension, REDUCE
// and list-predicate variables for the parts that see them.
void push_parts(const Expression& e, Mode mode, const Locals& locals, std::vector<Task>& work) {
  auto push = [&](const Expression* x, Locals l) {
    if (x) work.push_back(Task{mode, x, std::move(l), {}});
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::Property>) push(n.base.get(), locals);
        else if constexpr (std::is_same_v<T, expr::Unary>) push(n.operand.get(), locals);
        else if constexpr (std::is_same_v<T, expr::IsNull>) push(n.expression.get(), locals);
        else if constexpr (std::is_same_v<T, expr::Binary>) {
          push(n.left.get(), locals);
          push(n.right.get(), locals);
        } else if constexpr (std::is_same_v<T, expr::Index>) {
          push(n.expression.get(), locals);
          push(n.index.get(), locals);
        } else if constexpr (std::is_same_v<T, expr::Slice>) {
          push(n.expression.get(), locals);
          push(n.start.get(), locals);
          push(n.end.get(), locals);
        } else if constexpr (std::is_same_v<T, expr::List>) {
          for (const auto& i : n.items) push(&i, locals);
        } else if constexpr (std::is_same_v<T, expr::Map>) {
          for (const auto& i : n.entries) push(&i.value, locals);
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          push(n.operand.get(), locals);
          for (const auto& a : n.alternatives) {
            push(&a.when, locals);
            push(&a.then, locals);
          }
          push(n.default_.get(), locals);
        } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
          push(n.source.get(), locals);
          for (const auto& i : n.items) {
            if (i.kind == MapProjectionItem::Kind::Variable) work.push_back(Task{Mode::Name, nullptr, locals, i.name});
            else if (i.kind == MapProjectionItem::Kind::Entry) push(&*i.value, locals);
          }
        } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
          push(n.list.get(), locals);
          auto inner = with_name(locals, n.variable);
          push(n.predicate.get(), inner);
          push(n.projection.get(), inner);
        } else if constexpr (std::is_same_v<T, expr::Reduce>) {
          push(n.initial.get(), locals);
          push(n.list.get(), locals);
          push(n.expression.get(), with_name(with_name(locals, n.accumulator), n.variable));
        } else if constexpr (std::is_same_v<T, expr::ListPredicate>) {
          push(n.list.get(), locals);
          push(n.predicate.get(), with_name(locals, n.variable));
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          for (const auto& a : n.arguments) push(&a, locals);
        }
      },
      e.node);
}

// The rules are conjunctions over independent parts, so one work list that
// stops at the first illegal part decides them.
bool judge(Task first, const GroupingContext& ctx) {
  std::vector<Task> work;
  work.push_back(std::move(first));
  while (!work.empty()) {
    Task t = std::move(work.back());
    work.pop_back();
    if (t.mode == Mode::Name) {
      if (!variable_legal(t.name, ctx, t.locals)) return false;
      continue;
    }
    const Expression& e = *t.e;
    if (t.mode == Mode::Mixed) {
      if (auto* f = e.get<expr::Function>()) {
        if (is_aggregate_function(f->name)) continue;
        if (!contains_aggregate(e)) {
          work.push_back(Task{Mode::Plain, &e, t.locals, {}});
          continue;
        }
        for (const auto& a : f->arguments) work.push_back(Task{Mode::Mixed, &a, t.locals, {}});
        continue;
      }
      if (!contains_aggregate(e)) {
        work.push_back(Task{Mode::Plain, &e, t.locals, {}});
        continue;
      }
      push_parts(e, Mode::Mixed, t.locals, work);
      continue;
    }
    // Plain: an aggregate-free fragment.
    bool is_key = false;
    for (const Expression* k : ctx.grouping_keys)
      if (*k == e) {
        is_key = true;
        break;
      }
    if (is_key) continue;
    switch (e.kind()) {
      case ExpressionKind::Variable:
        if (!variable_legal(e.get<expr::Variable>()->name, ctx, t.locals)) return false;
        break;
      case ExpressionKind::Function:
        if (is_volatile_call(e)) return false;
        push_parts(e, Mode::Plain, t.locals, work);
        break;
      case ExpressionKind::Literal:
      case ExpressionKind::Parameter:
      case ExpressionKind::Star:
      case ExpressionKind::ExistentialSubquery: break;
      default: push_parts(e, Mode::Plain, t.locals, work); break;
    }
  }
  return true;
}

}  // namespace

std::vector<const Expression*> children(const Expression& e) {
  std::vector<const Expression*> out;
  append_children(e, out);
  return out;
}

bool is_aggregate_function(const std::vector<std::string>& name) {
  if (name.size() != 1) return false;  // a namespaced name is never an aggregate
  static constexpr std::string_view kAggregates[] = {
      "count",          "sum",           "avg", "min", "max", "collect", "stdev", "stdevp", "variance", "variancep",
      "percentilecont", "percentiledisc"};
  for (auto a : kAggregates)
    if (ascii_iequals(name[0], a)) return true;
  return false;
}

bool is_volatile_call(const Expression& e) {
  auto* f = e.get<expr::Function>();
  return f && f->name.size() == 1 && ascii_iequals(f->name[0], "rand");
}

bool contains_volatile_function(const Expression& e) { return any_in_tree(e, is_volatile_call); }

bool contains_aggregate(const Expression& e) { return any_in_tree(e, is_aggregate_call); }

types::Result<void> validate_nesting(const Expression& e, bool inside_aggregate) {
  std::vector<std::pair<const Expression*, bool>> stack{{&e, inside_aggregate}};
  std::vector<const Expression*> kids;
  while (!stack.empty()) {
    auto [x, inside] = stack.back();
    stack.pop_back();
    bool aggregate = is_aggregate_call(*x);
    if (aggregate && inside) return types::fail(ErrorCode::QueryType, "aggregate functions cannot be nested");
    kids.clear();
    append_children(*x, kids);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, inside || aggregate);
  }
  return {};
}

types::Result<void> validate_aggregate_argument_stability(const Expression& e) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (auto* f = x->get<expr::Function>(); f && is_aggregate_function(f->name)) {
      for (const auto& a : f->arguments)
        if (contains_volatile_function(a))
          return types::fail(ErrorCode::QuerySyntax,
                             "NonConstantExpression: aggregate arguments must not contain volatile expressions");
    }
    append_children(*x, stack);
  }
  return {};
}

bool aggregate_nested_in_container_literal(const Expression& e) {
  return any_in_tree(e, [](const Expression& x) {
    return (x.kind() == ExpressionKind::List || x.kind() == ExpressionKind::Map) && contains_aggregate(x);
  });
}

bool mixed_aggregate_expression_is_legal(const Expression& e, const GroupingContext& ctx) {
  return judge(Task{Mode::Mixed, &e, nullptr, {}}, ctx);
}

bool nonaggregate_fragment_is_legal(const Expression& e, const GroupingContext& ctx) {
  return judge(Task{Mode::Plain, &e, nullptr, {}}, ctx);
}

bool variable_is_legal(std::string_view name, const GroupingContext& ctx) { return variable_legal(name, ctx, nullptr); }

}  // namespace qv::cypher::expression
