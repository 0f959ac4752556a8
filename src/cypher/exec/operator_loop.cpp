#include "cypher/exec/operator_loop.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "cypher/exec/history.h"
#include "cypher/exec/match.h"
#include "cypher/exec/match_stream.h"
#include "cypher/exec/multiway.h"
#include "cypher/exec/ordering.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/procedures.h"
#include "cypher/exec/temporal_window.h"
#include "cypher/exec/unwind_stream.h"
#include "cypher/exec/vector_search.h"
#include "cypher/exec/window_operators.h"
#include "cypher/exec/writes.h"
#include "cypher/syntax/expression_rules.h"
#include "types/saturating.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;

// A cyclic join binds its shared node variables first, fewest candidates
// first, and then matches the patterns in order. Anonymous relationships get
// hidden names so that the join can keep each relationship to one pattern
// of a row.
types::Result<Rows> cyclic_join(Rows rows, const op::CyclicJoin& join, ExecutionState& state,
                                const ExecutionContext& context) {
  std::vector<std::pair<Pattern, ScanAccessPath>> patterns = join.patterns;
  bool every_pattern_has_a_step = true;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    auto& steps = patterns[p].first.steps;
    every_pattern_has_a_step = every_pattern_has_a_step && !steps.empty();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto& v = steps[i].relationship.variable;
      if (!v) v = std::string(1, '\0') + fmt::format("cyclic_relationship_{}_{}_{}", join.scope, p, i);
    }
  }
  Rows out;
  for (Row& row : rows) {
    QV_CHECK(check_execution(context));
    if (every_pattern_has_a_step) {
      QV_CHECK(bind_multiway_nodes(patterns, std::move(row), state, context, out));
    } else {
      Rows current;
      current.push_back(std::move(row));
      for (const auto& [pattern, access] : join.patterns) {
        if (current.empty()) break;
        current = QV_TRY(match_pattern(std::move(current), pattern, access, false, state, context));
      }
      for (Row& r : current) out.push_back(std::move(r));
    }
    if (out.size() > context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "cyclic multiway join exceeded the result row budget");
    }
  }
  for (const auto& [pattern, access] : join.patterns) extend_visible_variables(state, pattern);
  return out;
}

// One MATCH clause never binds a relationship twice, across its
// comma-separated patterns too. The rows carry no per-clause set, so a
// pattern of a multi-pattern clause names its anonymous relationships with
// hidden names (which no query can spell and no projection keeps) and drops
// the rows whose relationships an earlier pattern of the clause already bound.
struct ClausePattern {
  Pattern pattern;
  std::vector<std::string> own;
  std::vector<std::string> earlier;
};

std::string hidden_relationship_name(std::uint32_t scope, std::size_t op, std::size_t step) {
  std::string name(1, '\0');
  name += fmt::format("relationship_{}_{}_{}", scope, op, step);
  return name;
}

// None unless another pattern of the same clause exists in the sequence.
std::optional<ClausePattern> clause_pattern(std::span<const PhysicalOperator> ops, std::size_t index) {
  const auto& m = *ops[index].get<op::Match>();
  if (m.pattern.steps.empty()) return std::nullopt;
  bool shared = false;
  ClausePattern out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* other = ops[i].get<op::Match>();
    if (i == index || !other || other->scope != m.scope) continue;
    shared = true;
    if (i < index) clause_relationship_names(other->pattern, other->scope, i, out.earlier);
  }
  if (!shared) return std::nullopt;
  out.pattern = m.pattern;
  for (std::size_t i = 0; i < out.pattern.steps.size(); ++i) {
    auto& v = out.pattern.steps[i].relationship.variable;
    if (!v) v = hidden_relationship_name(m.scope, index, i);
  }
  clause_relationship_names(out.pattern, m.scope, index, out.own);
  std::erase_if(out.earlier, [&](const std::string& name) {
    return std::find(out.own.begin(), out.own.end(), name) != out.own.end();
  });
  return out;
}

Rows drop_reused_relationships(Rows rows, const ClausePattern& clause) {
  if (clause.earlier.empty()) return rows;
  std::vector<std::uint32_t> own, earlier;
  std::erase_if(rows, [&](const Row& row) {
    own.clear();
    earlier.clear();
    for (const auto& name : clause.own) bound_relationships(row.get(name), own);
    for (const auto& name : clause.earlier) bound_relationships(row.get(name), earlier);
    for (std::uint32_t r : own) {
      if (std::find(earlier.begin(), earlier.end(), r) != earlier.end()) return true;
    }
    return false;
  });
  return rows;
}

types::Result<Rows> match_in_clause(std::span<const PhysicalOperator> ops, std::size_t index, Rows rows, bool optional,
                                    ExecutionState& state, const ExecutionContext& context) {
  const auto& m = *ops[index].get<op::Match>();
  auto clause = clause_pattern(ops, index);
  if (!clause) return match_pattern(std::move(rows), m.pattern, m.access_path, optional, state, context);
  Rows out = QV_TRY(match_pattern(std::move(rows), clause->pattern, m.access_path, optional, state, context));
  return drop_reused_relationships(std::move(out), *clause);
}

types::Result<Rows> skip_or_limit(Rows rows, const Expression& count, bool skip, ExecutionState& state,
                                  const ExecutionContext& context) {
  const std::uint64_t n =
      QV_TRY(evaluate_non_negative_usize(count, rows.empty() ? nullptr : &rows.front(), state, context));
  if (skip) {
    if (n >= rows.size()) return Rows{};
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (n < rows.size()) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
  }
  return rows;
}

types::Result<SequenceStep> optional_match_group(std::span<const PhysicalOperator> ops, std::uint64_t index, Rows rows,
                                                 ExecutionState& state, const ExecutionContext& context) {
  const auto& first = *ops[index].get<op::Match>();
  std::vector<const op::Match*> patterns;
  std::size_t i = index;
  for (; i < ops.size(); ++i) {
    const auto* m = ops[i].get<op::Match>();
    if (!m || !m->optional || m->scope != first.scope) break;
    patterns.push_back(m);
  }
  const std::size_t pattern_end = i;
  std::vector<const op::Filter*> filters;
  for (; i < ops.size(); ++i) {
    const auto* f = ops[i].get<op::Filter>();
    if (!f) break;
    filters.push_back(f);
  }
  Rows out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    QV_CHECK(check_execution(context));
    // The copy survives the attempt so that the untouched row can be
    // null-extended when nothing passes.
    Rows set;
    set.push_back(row);
    for (std::size_t p = index; p < pattern_end && !set.empty(); ++p) {
      set = QV_TRY(match_in_clause(ops, p, std::move(set), false, state, context));
    }
    for (const op::Filter* f : filters) {
      if (set.empty()) break;
      set = QV_TRY(filter_rows(std::move(set), f->predicate, state, context));
    }
    if (!set.empty()) {
      for (Row& r : set) out.push_back(std::move(r));
    } else {
      for (const op::Match* m : patterns) bind_pattern_nulls(m->pattern, row);
      out.push_back(std::move(row));
    }
  }
  for (const op::Match* m : patterns) extend_visible_variables(state, m->pattern);
  return SequenceStep{std::move(out), patterns.size() + filters.size()};
}

// The elements one input row unwinds to: read in place from a list
// parameter, or evaluated as UNWIND evaluates them.
struct UnwoundList {
  const execution::ResultValue::List* parameter = nullptr;
  std::vector<BindingValue> elements;
  std::size_t size() const noexcept { return parameter ? parameter->size() : elements.size(); }
  BindingValue take(std::size_t i) {
    return parameter ? copied_result_binding((*parameter)[i]) : std::move(elements[i]);
  }
};

types::Result<UnwoundList> unwound_list(const Expression& expression, const Row& row, const EvalEnv& env) {
  UnwoundList out;
  if (const auto* p = expression.get<expr::Parameter>()) {
    auto it = env.context.parameters.find(p->name);
    if (it != env.context.parameters.end() && (out.parameter = it->second.as_list())) return out;
  }
  BindingValue value = QV_TRY(evaluate_binding_with_temporal(expression, row, env));
  ResultValue* plain = value.as_value();
  // A stored list still in its document form is a list all the same.
  if (plain && plain->as_scalar() && plain->as_scalar()->kind() == types::ValueKind::List) {
    *plain = QV_TRY(ResultValue::from_property(*plain->as_scalar()));
  }
  if (auto* list = value.as_list()) {
    out.elements = std::move(*list);
  } else if (auto* plain_list = plain ? plain->as_list() : nullptr) {
    out.elements.reserve(plain_list->size());
    for (auto& item : *plain_list) {
      QV_CHECK(poll_row(out.elements.size(), env.context));
      out.elements.push_back(untrusted_result_binding(std::move(item)));
    }
  } else if (!value.is_absent() && !(plain && plain->is_null())) {
    return types::fail(ErrorCode::QueryType, "UNWIND expression must be a list");
  }
  // Absent and null unwind to nothing.
  return out;
}

// UNWIND straight into a CREATE whose rows nothing reads (a FINISH follows,
// as after a write without RETURN): the lists are taken first, exactly as
// UNWIND takes them (its errors and its row budget come before any write),
// then each element is bound in one reused row, created and unbound again,
// so no row set of the list's size is built and a list parameter is copied
// one element at a time.
types::Result<std::optional<SequenceStep>> unwind_into_create(std::span<const PhysicalOperator> ops,
                                                              std::uint64_t index, Rows& rows, ExecutionState& state,
                                                              const ExecutionContext& context) {
  if (ops.size() < 3 || index > ops.size() - 3) return std::nullopt;
  const auto* u = ops[index].get<op::Unwind>();
  const auto* c = ops[index + 1].get<op::Create>();
  if (!u || !c || ops[index + 2].kind() != PhysicalOperatorKind::Finish) return std::nullopt;
  const EvalEnv env = EvalEnv::of(state, context);
  std::vector<UnwoundList> lists;
  lists.reserve(rows.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QV_CHECK(poll_row(i, context));
    lists.push_back(QV_TRY(unwound_list(u->expression, rows[i], env)));
    total = types::sat_add(total, lists.back().size());
    if (total > context.row_budget) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  }
  // The names CREATE binds in a row, to be unbound before the next element.
  std::set<std::string> pattern_names;
  extend_pattern_scope(pattern_names, c->pattern);
  PatternCreator creator(c->pattern, state, context);
  creator.reserve(static_cast<std::size_t>(total));
  std::vector<std::string_view> created;
  std::uint64_t polled = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    created.clear();
    for (const auto& name : pattern_names) {
      if (name != u->variable && !row.get(name)) created.push_back(name);
    }
    UnwoundList& list = lists[i];
    row.reserve(1 + created.size());
    for (std::size_t e = 0; e < list.size(); ++e) {
      QV_CHECK(poll_row(polled++, context));
      row.insert(u->variable, list.take(e));
      QV_CHECK(creator.create(row));
      for (auto name : created) row.erase(name);
    }
  }
  state.visible.insert(u->variable);
  extend_visible_variables(state, c->pattern);
  return SequenceStep{Rows{}, 2};
}

}  // namespace

// The count of the first LIMIT that an UNWIND may honour early, with the
// count of a SKIP before it: only checkpoints and row-wise projections may
// stand between them. (The counts were checked before the statement ran.)
types::Result<std::optional<std::uint64_t>> unwind_demand(std::span<const PhysicalOperator> ops, std::uint64_t index,
                                                          const Rows& rows, ExecutionState& state,
                                                          const ExecutionContext& context) {
  const Row* first = rows.empty() ? nullptr : &rows.front();
  const Expression* skip = nullptr;
  for (std::size_t i = index + 1; i < ops.size(); ++i) {
    const PhysicalOperator& op = ops[i];
    if (op.get<op::CardinalityCheckpoint>()) continue;
    if (const auto* s = op.get<op::Skip>(); s && !skip) {
      skip = &s->count;
      continue;
    }
    if (const auto* p = op.get<op::Project>()) {
      if (p->projection.distinct) return std::nullopt;
      for (const auto& item : p->projection.items) {
        if (expression::contains_aggregate(item.expression)) return std::nullopt;
      }
      continue;
    }
    if (const auto* l = op.get<op::Limit>()) {
      const std::uint64_t limit = QV_TRY(evaluate_non_negative_usize(l->count, first, state, context));
      const std::uint64_t skipped = skip ? QV_TRY(evaluate_non_negative_usize(*skip, first, state, context)) : 0;
      return types::sat_add(limit, skipped);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void clause_relationship_names(const Pattern& pattern, std::uint32_t scope, std::uint64_t op,
                               std::vector<std::string>& out) {
  for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
    const auto& v = pattern.steps[i].relationship.variable;
    out.push_back(v ? *v : hidden_relationship_name(scope, op, i));
  }
}

void bound_relationships(const BindingValue* b, std::vector<std::uint32_t>& out) {
  if (!b) return;
  if (const auto* r = b->as_relationship()) {
    out.push_back(r->row);
  } else if (const auto* list = b->as_list()) {
    for (const auto& item : *list) {
      if (const auto* r = item.as_relationship()) out.push_back(r->row);
    }
  }
}

std::vector<std::string> earlier_clause_relationships(std::span<const PhysicalOperator> ops, std::uint64_t index) {
  const auto& m = *ops[index].get<op::Match>();
  std::vector<std::string> earlier;
  for (std::size_t i = 0; i < index; ++i) {
    const auto* other = ops[i].get<op::Match>();
    if (other && other->scope == m.scope) clause_relationship_names(other->pattern, other->scope, i, earlier);
  }
  std::erase_if(earlier, [&](const std::string& name) {
    for (const auto& step : m.pattern.steps) {
      if (step.relationship.variable == name) return true;
    }
    return false;
  });
  return earlier;
}

void extend_visible_variables(ExecutionState& state, const Pattern& pattern) {
  std::set<std::string> names;
  extend_pattern_scope(names, pattern);
  for (auto& n : names) state.visible.insert(n);
}

types::Result<SequenceStep> apply_operator_sequence_step(std::span<const PhysicalOperator> operators,
                                                         std::uint64_t index, Rows rows, ExecutionState& state,
                                                         const ExecutionContext& context,
                                                         const ProcedureDefinitions* procedures) {
  if (index >= operators.size()) return SequenceStep{std::move(rows), 0};
  const PhysicalOperator& op = operators[index];
  if (const auto* m = op.get<op::Match>()) {
    if (m->optional) return optional_match_group(operators, index, std::move(rows), state, context);
    if (auto streamed = QV_TRY(stream_match(operators, index, rows, state, context))) {
      return std::move(*streamed);
    }
    Rows out = QV_TRY(match_in_clause(operators, index, std::move(rows), false, state, context));
    extend_visible_variables(state, m->pattern);
    return SequenceStep{std::move(out), 1};
  }
  if (const auto* u = op.get<op::Unwind>()) {
    if (auto fused = QV_TRY(unwind_into_create(operators, index, rows, state, context))) return std::move(*fused);
    auto demand = QV_TRY(unwind_demand(operators, index, rows, state, context));
    if (!demand) {
      if (auto streamed = QV_TRY(stream_unwind(operators, index, rows, state, context))) return std::move(*streamed);
    }
    Rows out = QV_TRY(unwind_rows(std::move(rows), u->expression, u->variable, demand, state, context));
    state.visible.insert(u->variable);
    return SequenceStep{std::move(out), 1};
  }
  if (op.kind() == PhysicalOperatorKind::Project) {
    if (auto fused = QV_TRY(top_k_before_projection(operators, index, rows, state, context))) return std::move(*fused);
  }
  if (op.kind() == PhysicalOperatorKind::Call) {
    if (auto fused = QV_TRY(call_into_groups(operators, index, rows, state, context, procedures)))
      return std::move(*fused);
  }
  Rows out = QV_TRY(apply_operator(op, std::move(rows), state, context, procedures));
  return SequenceStep{std::move(out), 1};
}

types::Result<Rows> apply_operator(const PhysicalOperator& op, Rows rows, ExecutionState& state,
                                   const ExecutionContext& context, const ProcedureDefinitions* procedures) {
  switch (op.kind()) {
    case PhysicalOperatorKind::Match: {
      const auto& m = *op.get<op::Match>();
      Rows out = QV_TRY(match_pattern(std::move(rows), m.pattern, m.access_path, m.optional, state, context));
      extend_visible_variables(state, m.pattern);
      return out;
    }
    case PhysicalOperatorKind::CardinalityCheckpoint: return rows;
    case PhysicalOperatorKind::CyclicJoin:
      return cyclic_join(std::move(rows), *op.get<op::CyclicJoin>(), state, context);
    case PhysicalOperatorKind::Filter:
      return filter_rows(std::move(rows), op.get<op::Filter>()->predicate, state, context);
    case PhysicalOperatorKind::Unwind: {
      const auto& u = *op.get<op::Unwind>();
      Rows out = QV_TRY(unwind_rows(std::move(rows), u.expression, u.variable, std::nullopt, state, context));
      state.visible.insert(u.variable);
      return out;
    }
    case PhysicalOperatorKind::Create: {
      const auto& c = *op.get<op::Create>();
      Rows out = QV_TRY(create_pattern(std::move(rows), c.pattern, state, context));
      extend_visible_variables(state, c.pattern);
      return out;
    }
    case PhysicalOperatorKind::Merge: {
      const auto& m = *op.get<op::Merge>();
      Rows out = QV_TRY(merge_rows(std::move(rows), m, state, context));
      extend_visible_variables(state, m.pattern);
      return out;
    }
    case PhysicalOperatorKind::Set: return set_items(std::move(rows), op.get<op::Set>()->items, state, context);
    case PhysicalOperatorKind::Remove:
      return remove_items(std::move(rows), op.get<op::Remove>()->items, state, context);
    case PhysicalOperatorKind::Delete: return delete_rows(std::move(rows), *op.get<op::Delete>(), state, context);
    case PhysicalOperatorKind::Project: return project_rows(std::move(rows), *op.get<op::Project>(), state, context);
    case PhysicalOperatorKind::OrderBy: return sort_rows(std::move(rows), op.get<op::OrderBy>()->items, state, context);
    case PhysicalOperatorKind::TopK: {
      const auto& t = *op.get<op::TopK>();
      return top_k_rows(std::move(rows), t.items, t.limit, state, context);
    }
    case PhysicalOperatorKind::Skip:
      return skip_or_limit(std::move(rows), op.get<op::Skip>()->count, true, state, context);
    case PhysicalOperatorKind::Limit:
      return skip_or_limit(std::move(rows), op.get<op::Limit>()->count, false, state, context);
    case PhysicalOperatorKind::History:
      return history_rows(std::move(rows), op.get<op::History>()->history, state, context);
    case PhysicalOperatorKind::Window: {
      const auto& w = op.get<op::Window>()->window;
      Rows out = QV_TRY(temporal_window(std::move(rows), w, state, context));
      state.visible.insert(w.variable);
      return out;
    }
    case PhysicalOperatorKind::HistoryWindow: {
      const auto& hw = *op.get<op::HistoryWindow>();
      return history_window_rows(std::move(rows), hw.history, hw.window, state, context);
    }
    case PhysicalOperatorKind::Search: return vector_search(std::move(rows), *op.get<op::Search>(), state, context);
    case PhysicalOperatorKind::Call:
      return call_rows(std::move(rows), op.get<op::Call>()->call, state, context, procedures);
    case PhysicalOperatorKind::Finish:
      state.columns.clear();
      state.visible.clear();
      return Rows{};
    case PhysicalOperatorKind::Statement: state.statement = op.get<op::Statement>()->statement; return rows;
  }
  return types::fail(ErrorCode::Internal, "unknown physical operator");
}

}  // namespace qv::cypher::exec
