#include "cypher/resident/mutation_continuation_compile.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "cypher/resident/quantifier_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

// The value programs lower no deeper than this; past it nothing is lost by
// stopping.
constexpr std::size_t kMaxDepth = 32;

// A parameter name no statement can spell.
constexpr const char* kDocumentParameter = "\0document";

// The walk both substitutions share: the scopes of comprehensions and list
// predicates, the forms the programs do not take, and every other child;
// `visit` decides a property read and a variable.
template <class Visit>
bool walk(Visit& visit, Expression& e, std::multiset<std::string>& shadowed, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  const auto next = [&](Expression& child) { return walk(visit, child, shadowed, depth + 1); };
  const auto scoped = [&](const std::string& name, auto&& body) {
    auto it = shadowed.insert(name);
    const bool ok = body();
    shadowed.erase(it);
    return ok;
  };
  switch (e.kind()) {
    case ExpressionKind::Property: return visit.on_property(e, shadowed, next);
    case ExpressionKind::Variable: return visit.on_variable(e, shadowed);
    case ExpressionKind::ListComprehension: {
      auto& c = *e.get<expr::ListComprehension>();
      if (!c.list || !next(*c.list)) return false;
      return scoped(c.variable,
                    [&] { return (!c.predicate || next(*c.predicate)) && (!c.projection || next(*c.projection)); });
    }
    case ExpressionKind::ListPredicate: {
      auto& c = *e.get<expr::ListPredicate>();
      if (!c.list || !next(*c.list)) return false;
      return scoped(c.variable, [&] { return !c.predicate || next(*c.predicate); });
    }
    case ExpressionKind::MapProjection:
    case ExpressionKind::Reduce:
    case ExpressionKind::ExistentialSubquery:
    case ExpressionKind::Star: return false;
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter: return true;
    default:
      for (const Expression* child : expression::children(e))
        if (!next(const_cast<Expression&>(*child))) return false;
      return true;
  }
}

// False for a form the programs do not take, or a read of the variable
// other than the document.
struct Substitution {
  const std::string& variable;
  const std::string& key;
  const std::string& parameter;
  std::size_t count = 0;

  template <class Next>
  bool on_property(Expression& e, const std::multiset<std::string>& shadowed, const Next& next) {
    auto& p = *e.get<expr::Property>();
    const auto* base = p.base ? p.base->get<expr::Variable>() : nullptr;
    if (base && base->name == variable && !shadowed.contains(variable) && p.key == key) {
      if (count == SIZE_MAX) return false;
      ++count;
      e = Expression(expr::Parameter{parameter});
      return true;
    }
    return p.base && next(*p.base);
  }

  // The node itself, or another of its properties: not the document.
  bool on_variable(const Expression& e, const std::multiset<std::string>& shadowed) const {
    return e.get<expr::Variable>()->name != variable || shadowed.contains(variable);
  }
};

// The one of `names` that `e` reads, unless a scope inside hides it.
const std::string* named(const Expression& e, const std::multiset<std::string>& shadowed,
                         const std::vector<std::string>& names) {
  const auto* v = e.get<expr::Variable>();
  if (!v || shadowed.contains(v->name)) return nullptr;
  const auto it = std::find(names.begin(), names.end(), v->name);
  return it == names.end() ? nullptr : &*it;
}

struct RowSubstitution {
  const std::vector<std::string>& entities;
  std::vector<std::pair<std::string, std::string>> reads;

  const std::string* entity(const Expression& e, const std::multiset<std::string>& shadowed) const {
    return named(e, shadowed, entities);
  }

  template <class Next>
  bool on_property(Expression& e, const std::multiset<std::string>& shadowed, const Next& next) {
    auto& p = *e.get<expr::Property>();
    if (!p.base) return false;
    if (const std::string* name = entity(*p.base, shadowed)) {
      std::size_t i = 0;
      while (i < reads.size() && !(reads[i].first == *name && reads[i].second == p.key)) ++i;
      if (i == reads.size()) {
        if (reads.size() >= 64) return false;
        reads.emplace_back(*name, p.key);
      }
      e = Expression::variable(row_read_variable(i));
      return true;
    }
    return next(*p.base);
  }

  bool on_variable(const Expression& e, const std::multiset<std::string>& shadowed) const {
    return entity(e, shadowed) == nullptr;
  }
};

// Names null on every row: the name and any property of it are null.
struct NullSubstitution {
  const std::vector<std::string>& nulls;

  bool null_name(const Expression& e, const std::multiset<std::string>& shadowed) const {
    return named(e, shadowed, nulls) != nullptr;
  }
  template <class Next>
  bool on_property(Expression& e, const std::multiset<std::string>& shadowed, const Next& next) {
    auto& p = *e.get<expr::Property>();
    if (!p.base) return false;
    if (null_name(*p.base, shadowed)) {
      e = Expression::null();
      return true;
    }
    return next(*p.base);
  }
  bool on_variable(Expression& e, const std::multiset<std::string>& shadowed) const {
    if (null_name(e, shadowed)) e = Expression::null();
    return true;
  }
};

// Names read anew, where no scope inside hides them.
struct Renaming {
  const std::vector<std::pair<std::string, std::string>>& renames;

  template <class Next>
  bool on_property(Expression& e, const std::multiset<std::string>&, const Next& next) {
    auto& p = *e.get<expr::Property>();
    return p.base && next(*p.base);
  }
  bool on_variable(Expression& e, const std::multiset<std::string>& shadowed) const {
    auto& v = *e.get<expr::Variable>();
    if (shadowed.contains(v.name)) return true;
    for (const auto& [from, to] : renames)
      if (v.name == from) {
        v.name = to;
        break;
      }
    return true;
  }
};

}  // namespace

std::optional<Expression> rename_variables(const Expression& e,
                                           const std::vector<std::pair<std::string, std::string>>& renames) {
  // The forms `walk` passes through whose names it would not see: a
  // pattern's calls (a label test's subject is an expression), and a scope
  // that would take a new name.
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (stack.size() > 4096) return std::nullopt;
    const auto takes = [&](const std::string& name) {
      return std::any_of(renames.begin(), renames.end(), [&](const auto& r) { return r.second == name; });
    };
    if (const auto* f = x->get<expr::Function>(); f && f->name.size() == 1 && !f->name[0].empty() &&
                                                  f->name[0][0] == '\0' &&
                                                  !is_reserved_call(*x, kEntityLabelPredicateName))
      return std::nullopt;
    if (const auto* c = x->get<expr::ListComprehension>(); c && takes(c->variable)) return std::nullopt;
    if (const auto* c = x->get<expr::ListPredicate>(); c && takes(c->variable)) return std::nullopt;
    for (const Expression* child : expression::children(*x)) stack.push_back(child);
  }
  Expression out = e;
  Renaming s{renames};
  std::multiset<std::string> shadowed;
  if (!walk(s, out, shadowed, 0)) return std::nullopt;
  return out;
}

std::optional<Expression> substitute_null_names(const Expression& e, const std::vector<std::string>& nulls) {
  Expression out = e;
  NullSubstitution s{nulls};
  std::multiset<std::string> shadowed;
  if (!walk(s, out, shadowed, 0)) return std::nullopt;
  return out;
}

std::string row_read_variable(std::size_t i) { return std::string("\0row", 4) + std::to_string(i); }

std::optional<RowReads> substitute_row_reads(const Expression& e, const std::vector<std::string>& entities) {
  RowReads out{{}, e};
  RowSubstitution s{entities, {}};
  std::multiset<std::string> shadowed;
  if (!walk(s, out.expression, shadowed, 0)) return std::nullopt;
  out.reads = std::move(s.reads);
  return out;
}

std::optional<Expression> substitute_document_reads(const Expression& e, const std::string& variable,
                                                    const std::string& key, const std::string& parameter,
                                                    std::size_t& count) {
  Expression out = e;
  Substitution s{variable, key, parameter};
  std::multiset<std::string> shadowed;
  if (!walk(s, out, shadowed, 0)) return std::nullopt;
  count = s.count;
  return out;
}

std::optional<execution::ResidentQuantifierProgram> compile_document_projection(
    const Expression& item, const std::string& column, const std::string& variable, const std::string& key,
    const execution::ResultValue& document, const Parameters& parameters) {
  const std::string parameter(kDocumentParameter, 9);
  std::size_t count = 0;
  auto substituted = substitute_document_reads(item, variable, key, parameter, count);
  if (!substituted || count == 0) return std::nullopt;
  Parameters with_document = parameters;
  with_document.insert_or_assign(parameter, document);
  return compile_unit_value_program(*substituted, column, with_document);
}

bool finite_document(const execution::ResultValue& value) {
  // A stack, not recursion: a document's depth is the input's.
  std::vector<const execution::ResultValue*> stack{&value};
  while (!stack.empty()) {
    const execution::ResultValue* v = stack.back();
    stack.pop_back();
    if (const auto* s = v->as_scalar()) {
      if (s->kind() == types::ValueKind::Float && !std::isfinite(s->as_float())) return false;
    } else if (const auto* list = v->as_list()) {
      for (const auto& item : *list) stack.push_back(&item);
    } else if (const auto* map = v->as_map()) {
      for (const auto& [key, item] : map->entries()) stack.push_back(&item);
    }
  }
  return true;
}

std::optional<std::string> property_count_variable(const Expression& e) {
  const auto call = [](const Expression& x, const char* name) -> const expr::Function* {
    const auto* f = x.get<expr::Function>();
    if (!f || f->distinct || f->arguments.size() != 1 || f->name.size() != 1 || !types::ascii_iequals(f->name[0], name))
      return nullptr;
    return f;
  };
  const auto* size = call(e, "size");
  const auto* keys = size ? call(size->arguments[0], "keys") : nullptr;
  const auto* v = keys ? keys->arguments[0].get<expr::Variable>() : nullptr;
  if (!v) return std::nullopt;
  return v->name;
}

}  // namespace qv::cypher::resident
