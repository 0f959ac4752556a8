#include "cypher/plan/sequence_rewriter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "cypher/plan/expression_analysis.h"
#include "cypher/plan/pattern_order.h"
#include "cypher/plan/streamed_counts.h"
#include "execution/backend/sort_scratch.h"
#include "graph/index/catalog.h"
#include "graph/index/statistics.h"
#include "types/saturating.h"

namespace qv::cypher {

namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();

const Parameters& parameters_of(const OptimizerContext& c) {
  static const Parameters kEmpty;
  return c.parameters ? *c.parameters : kEmpty;
}

std::optional<std::int64_t> integer_literal(const Expression& e) {
  auto* l = e.get<expr::Literal>();
  if (!l || l->value.kind() != LiteralValue::Kind::Integer) return std::nullopt;
  return l->value.as_int();
}

// A SKIP or LIMIT count given as a literal or a parameter; none where it is
// neither or is not a non-negative integer.
std::optional<std::uint64_t> count_value(const Expression& e, const Parameters& params) {
  if (auto n = integer_literal(e)) return *n >= 0 ? std::optional<std::uint64_t>(*n) : std::nullopt;
  const auto* p = e.get<expr::Parameter>();
  if (!p) return std::nullopt;
  auto it = params.find(p->name);
  if (it == params.end()) return std::nullopt;
  const auto* v = it->second.as_scalar();
  if (!v || v->kind() != types::ValueKind::Integer || v->as_integer() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v->as_integer());
}

void add_expression(VariableSet& live, const Expression& e) { collect_expression_variables(e, live, {}); }

void add_pattern(VariableSet& live, const Pattern& p) {
  for (const auto& v : pattern_variables(p)) live.insert(v);
  for (const auto& v : pattern_external_requirements(p)) live.insert(v);
}

void add_set_item(VariableSet& live, const SetItem& item) {
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, set_item::Property>) {
          live.insert(it.target.variable);
          add_expression(live, it.value);
          if (it.event_time) add_expression(live, *it.event_time);
        } else if constexpr (std::is_same_v<T, set_item::Labels>) {
          live.insert(it.variable);
          for (const auto& l : it.labels)
            if (l.expression) add_expression(live, *l.expression);
        } else {
          live.insert(it.variable);
          add_expression(live, it.value);
        }
      },
      item);
}

void add_window(VariableSet& live, const WindowClause& w) {
  add_expression(live, w.width);
  if (w.every) add_expression(live, *w.every);
  add_expression(live, w.event_expression);
  if (w.align) add_expression(live, *w.align);
}

void add_history(VariableSet& live, const HistoryClause& h) {
  live.insert(h.target.variable);
  add_expression(live, h.from);
  add_expression(live, h.to);
}

// What a later operator reads, for dead-projection pruning. Write, CALL,
// SEARCH, HISTORY and WINDOW operators count too: a LET value that only a
// CREATE reads must survive.
void add_operator_reads(VariableSet& live, const PhysicalOperator& o) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, op::Match>) {
          for (const auto& v : pattern_external_requirements(n.pattern)) live.insert(v);
        } else if constexpr (std::is_same_v<T, op::Filter>) {
          add_expression(live, n.predicate);
        } else if constexpr (std::is_same_v<T, op::Skip> || std::is_same_v<T, op::Limit>) {
          add_expression(live, n.count);
        } else if constexpr (std::is_same_v<T, op::Unwind>) {
          add_expression(live, n.expression);
        } else if constexpr (std::is_same_v<T, op::Project> || std::is_same_v<T, op::OrderBy> ||
                             std::is_same_v<T, op::TopK>) {
          for (const auto& v : operator_referenced_variables(o)) live.insert(v);
        } else if constexpr (std::is_same_v<T, op::Create>) {
          add_pattern(live, n.pattern);
        } else if constexpr (std::is_same_v<T, op::Merge>) {
          add_pattern(live, n.pattern);
          for (const auto& s : n.on_create) add_set_item(live, s);
          for (const auto& s : n.on_match) add_set_item(live, s);
        } else if constexpr (std::is_same_v<T, op::Set>) {
          for (const auto& s : n.items) add_set_item(live, s);
        } else if constexpr (std::is_same_v<T, op::Remove>) {
          for (const auto& item : n.items) {
            if (auto* p = std::get_if<remove_item::Property>(&item)) {
              live.insert(p->target.variable);
            } else {
              const auto& labels = std::get<remove_item::Labels>(item);
              live.insert(labels.variable);
              for (const auto& l : labels.labels)
                if (l.expression) add_expression(live, *l.expression);
            }
          }
        } else if constexpr (std::is_same_v<T, op::Delete>) {
          for (const auto& e : n.expressions) add_expression(live, e);
        } else if constexpr (std::is_same_v<T, op::History>) {
          add_history(live, n.history);
        } else if constexpr (std::is_same_v<T, op::Window>) {
          add_window(live, n.window);
        } else if constexpr (std::is_same_v<T, op::HistoryWindow>) {
          add_history(live, n.history);
          add_window(live, n.window);
        } else if constexpr (std::is_same_v<T, op::Search>) {
          live.insert(n.search.variable);
          add_expression(live, n.search.input.expression);
          add_expression(live, n.search.limit);
        } else if constexpr (std::is_same_v<T, op::Call>) {
          for (const auto& a : n.call.arguments) add_expression(live, a);
          for (const auto& y : n.call.yields) add_expression(live, y.expression);
        }
      },
      o.node);
}

double capped_add(double x, double y) {
  double r = x + y;
  return std::isfinite(r) ? r : kMaxFinite;
}

std::uint64_t ceil_u64(double x) {
  if (!(x > 0)) return 0;
  double c = std::ceil(x);
  if (c >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(c);
}

std::uint64_t row_bytes(double rows, std::size_t names) {
  return types::sat_mul(types::sat_mul(ceil_u64(rows), 80), std::max<std::uint64_t>(names, 1));
}

std::uint32_t sat_add32(std::uint32_t a, std::uint64_t b) {
  std::uint64_t r = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, UINT32_MAX);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, UINT32_MAX));
}

std::uint64_t sort_scratch(std::uint64_t rows, std::uint64_t kept) {
  auto r = execution::metal_i64_sort_scratch_bytes(rows, kept);
  return r ? *r : UINT64_MAX;
}

}  // namespace

OperatorSequence rewrite_dynamic_property_keys(OperatorSequence ops, const Parameters& parameters,
                                               Parameters& parameter_values) {
  std::vector<std::size_t> real;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind() != PhysicalOperatorKind::CardinalityCheckpoint) real.push_back(i);
  if (real.size() != 2) return ops;
  const Pattern* pattern = nullptr;
  if (auto* m = ops[real[0]].get<op::Match>(); m && !m->optional) pattern = &m->pattern;
  if (auto* c = ops[real[0]].get<op::Create>()) pattern = &c->pattern;
  if (!pattern || pattern->variable || pattern->selector.kind != PathSelector::Kind::All ||
      pattern->mode != PathMode::DifferentRelationships || !pattern->steps.empty() || !pattern->start.variable ||
      pattern->start.variable->empty())
    return ops;
  auto* project = ops[real[1]].get<op::Project>();
  if (!project || project->extends_scope || project->projection.distinct || project->projection.items.size() != 1)
    return ops;
  auto& item = project->projection.items[0];
  auto* index = item.expression.get<expr::Index>();
  if (!index) return ops;
  auto* base = index->expression->get<expr::Variable>();
  if (!base || base->name != *pattern->start.variable) return ops;
  Parameters used;
  auto key = immutable_dynamic_property_key(*index->index, parameters, used);
  if (!key) return ops;
  item.expression = Expression(expr::Property{box(Expression::variable(base->name)), std::move(*key)});
  for (auto& [name, value] : used) parameter_values.insert_or_assign(name, std::move(value));
  return ops;
}

OperatorSequence fold_sequence(OperatorSequence ops) {
  OperatorSequence out;
  out.reserve(ops.size());
  for (auto& o : ops) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (auto* f = o.get<op::Filter>()) f->predicate = fold_expression(std::move(f->predicate));
    if (auto* u = o.get<op::Unwind>()) u->expression = fold_expression(std::move(u->expression));
    if (auto* p = o.get<op::Project>())
      for (auto& item : p->projection.items) item.expression = fold_expression(std::move(item.expression));
    if (auto* ob = o.get<op::OrderBy>())
      for (auto& s : ob->items) s.expression = fold_expression(std::move(s.expression));
    if (auto* s = o.get<op::Skip>()) s->count = fold_expression(std::move(s->count));
    if (auto* l = o.get<op::Limit>()) l->count = fold_expression(std::move(l->count));
    out.push_back(std::move(o));
  }
  return out;
}

OperatorSequence drop_order_before_aggregation(OperatorSequence ops) {
  OperatorSequence out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind() == PhysicalOperatorKind::OrderBy && i + 1 < ops.size()) {
      if (auto* p = ops[i + 1].get<op::Project>()) {
        bool aggregates = false;
        bool collects = false;
        for (const auto& item : p->projection.items) {
          aggregates = aggregates || expression_contains_aggregate(item.expression);
          // collect keeps the input order, wherever it sits in the item.
          collects = collects || expression_calls_collect_anywhere(item.expression);
        }
        if (aggregates && !collects) continue;
      }
    }
    out.push_back(std::move(ops[i]));
  }
  return out;
}

OperatorSequence prune_dead_scope_projections(OperatorSequence ops) {
  VariableSet live;
  std::vector<bool> keep(ops.size(), true);
  for (std::size_t i = ops.size(); i-- > 0;) {
    auto* p = ops[i].get<op::Project>();
    if (p && p->extends_scope && !p->projection.distinct) {
      auto& items = p->projection.items;
      std::vector<ProjectionItem> kept;
      kept.reserve(items.size());
      for (auto& item : items)
        if (keep_projection_item(live, item)) kept.push_back(std::move(item));
      items = std::move(kept);
      if (items.empty()) keep[i] = false;
      continue;
    }
    add_operator_reads(live, ops[i]);
  }
  OperatorSequence out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (keep[i]) out.push_back(std::move(ops[i]));
  return out;
}

OperatorSequence fuse_top_k(OperatorSequence ops) {
  OperatorSequence out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto* order = ops[i].get<op::OrderBy>(); order && i + 1 < ops.size()) {
      if (auto* limit = ops[i + 1].get<op::Limit>()) {
        if (auto n = integer_literal(limit->count); n && *n >= 0) {
          out.push_back(op::TopK{std::move(order->items), static_cast<std::uint64_t>(*n)});
          ++i;
          continue;
        }
      }
    }
    out.push_back(std::move(ops[i]));
  }
  return out;
}

OperatorSequence plan_vector_searches(OperatorSequence ops, LayerMask mask, const OptimizerContext& context) {
  using types::sat_add;
  using types::sat_mul;
  std::uint64_t d = 0;
  if (context.index_catalog) {
    if (const auto& profile = context.index_catalog->profile()) d = profile->dimension;
  }
  const std::uint64_t N = context.statistics ? context.statistics->node_rows : 0;
  const double budget = static_cast<double>(context.row_budget);
  const Parameters& params = parameters_of(context);
  double r = 1.0;
  VariableSet bound;
  for (auto& o : ops) {
    if (auto* m = o.get<op::Match>()) {
      double p = estimate_pattern(m->pattern, mask, context);
      if (auto* seek = m->access_path.get<access::IndexSeek>())
        p = std::min(p, static_cast<double>(seek->estimated_rows));
      if (auto* scan = m->access_path.get<access::PropertyComparisonScan>())
        p = std::min(p, static_cast<double>(scan->estimated_rows));
      if (m->access_path.kind() == ScanAccessKind::StableIdSeek) p = std::min(p, 1.0);
      auto vars = pattern_variables(m->pattern);
      bool connected = false;
      for (const auto& v : vars) connected = connected || bound.contains(v);
      if (connected) {
        r = std::min(r, p);
      } else {
        double t = r * p;
        r = std::isfinite(t) ? std::min(t, budget) : budget;
      }
      bound.insert(vars.begin(), vars.end());
      continue;
    }
    auto* s = o.get<op::Search>();
    if (!s) {
      update_scope(o, bound);
      continue;
    }
    // Only the searched index is looked at: walking every index's keys for
    // its shape cost each plan (and re-plan) more than the search planning.
    std::optional<graph::OptimizerIndexStatistics> found;
    if (context.index_catalog) found = context.index_catalog->optimizer_statistics_of(s->search.index);
    const graph::OptimizerIndexStatistics* entry = found ? &*found : nullptr;
    std::uint64_t rows_in = 0;
    if (std::isfinite(r) && r > 0) rows_in = std::min(ceil_u64(r), context.row_budget);
    const std::uint64_t candidates = entry ? std::min(entry->vector_count, rows_in) : rows_in;
    std::uint64_t query_count = 1;
    if (!expression_variables(s->search.input.expression).empty()) {
      const std::uint64_t per = std::max<std::uint64_t>(candidates, 1);
      query_count = std::max<std::uint64_t>(1, rows_in / per + (rows_in % per != 0 ? 1 : 0));
      query_count = std::min<std::uint64_t>(query_count, UINT32_MAX);
    }
    std::uint64_t k = context.row_budget;
    if (auto n = integer_literal(s->search.limit); n && *n >= 0) {
      k = static_cast<std::uint64_t>(*n);
    } else if (auto* p = s->search.limit.get<expr::Parameter>()) {
      if (auto it = params.find(p->name); it != params.end())
        if (auto* v = it->second.as_scalar(); v && v->kind() == types::ValueKind::Integer && v->as_integer() >= 0)
          k = static_cast<std::uint64_t>(v->as_integer());
    }
    std::uint64_t n512 = 0, n4 = 0, n4d = 0, base = UINT64_MAX;
    const bool fits = !__builtin_mul_overflow(N, 512, &n512) && !__builtin_mul_overflow(N, 4, &n4) &&
                      !__builtin_mul_overflow(n4, d, &n4d);
    if (fits)
      base = sat_add(sat_add(n512, n4d),
                     sat_add(sat_mul(sat_mul(32, k), query_count), sat_mul(sat_mul(6, d), query_count)));
    SearchPlan plan;
    plan.query_count = static_cast<std::uint32_t>(query_count);
    plan.strategy = SearchPlan::kExactScan;
    plan.candidate_rows = candidates;
    plan.scratch_bytes = base;
    if (entry) {
      const std::uint64_t b = entry->candidate_budget;
      const std::uint64_t device_scratch = sat_add(base, sat_mul(sat_mul(12, b), query_count));
      const std::uint64_t dim = std::max<std::uint64_t>(d, 1);
      const std::uint64_t host_work = sat_mul(sat_mul(candidates, dim), query_count);
      const std::uint64_t device_work = sat_mul(sat_mul(b, dim), query_count);
      if (b < (std::uint64_t{1} << 32) && device_work < host_work && device_scratch <= context.scratch_byte_budget &&
          k <= b && context.backend_kind != 0 && b > 0 && candidates > std::max<std::uint64_t>(sat_mul(4, b), 1)) {
        plan.strategy = SearchPlan::kDeviceApproximate;
        plan.candidate_budget = static_cast<std::uint32_t>(b);
        plan.scratch_bytes = device_scratch;
      }
    }
    s->search_plan = plan;
    r = static_cast<double>(std::min(k, candidates));
  }
  return ops;
}

void summarize_sequence(OptimizedSequence& out, LayerMask mask, const OptimizerContext& context) {
  const Parameters& params = parameters_of(context);
  const bool metal = context.backend_kind == 1;
  const bool device = context.backend_kind != 0;
  const double f = metal ? 0.2 : 1.0;
  const double budget = static_cast<double>(context.row_budget);
  double r = 1.0, W = 0.0, C = 1.0, D = 0.0, E = 0.0, T = 0.0, F = 0.0;
  std::uint64_t P = 0, M = 0, G = 0;
  std::uint32_t A = 0, B = 0;
  VariableSet bound;
  std::uint64_t temporal_samples = 0;
  if (context.statistics && context.statistics->temporal_statistics)
    for (const auto& s : *context.statistics->temporal_statistics)
      temporal_samples = types::sat_add(temporal_samples, s.row_count.value_or(0));

  // Paths the executor counts as it walks them are never held as rows: the
  // operators from such a MATCH up to its projection hold none.
  const std::span<const PhysicalOperator> ops(out.operators);
  std::optional<std::size_t> counted_into;
  double counted_groups = 1.0;  // grouped by the walk's start: at most a group per start
  // Paths the executor walks into a LIMIT are held only up to its count:
  // the operators from such a MATCH up to the LIMIT hold no more rows.
  std::optional<std::size_t> limited_until;
  double limited_rows = 0.0;
  auto held = [&](std::size_t at, double rows) {
    return limited_until && at <= *limited_until ? std::min(rows, limited_rows) : rows;
  };
  for (std::size_t at = 0; at < ops.size(); ++at) {
    const PhysicalOperator& o = ops[at];
    if (auto* m = o.get<op::Match>()) {
      if (auto limited = streamed_limit(ops, at)) {
        std::optional<std::uint64_t> skip = 0, limit = limited->top_k;
        if (limited->skip) skip = count_value(*limited->skip, params);
        if (limited->limit) limit = count_value(*limited->limit, params);
        if (skip && limit) {
          limited_until = limited->end;
          limited_rows = static_cast<double>(types::sat_add(*skip, *limit));
        }
      }
      if (auto counted = streamed_count_projection(ops, at)) {
        counted_into = counted;
        Pattern start;
        start.start = m->pattern.start;
        const double t = r * estimate_pattern(start, mask, context);
        counted_groups = std::isfinite(t) ? std::min(t, budget) : budget;
      }
      double p = estimate_pattern(m->pattern, mask, context);
      if (auto* seek = m->access_path.get<access::IndexSeek>())
        p = std::min(p, static_cast<double>(seek->estimated_rows));
      if (auto* scan = m->access_path.get<access::PropertyComparisonScan>())
        p = std::min(p, static_cast<double>(scan->estimated_rows));
      if (m->access_path.kind() == ScanAccessKind::StableIdSeek) p = std::min(p, 1.0);
      auto vars = pattern_variables(m->pattern);
      bool connected = false;
      for (const auto& v : vars) connected = connected || bound.contains(v);
      double next;
      if (connected) {
        next = std::min(r, p);
      } else {
        double t = r * p;
        next = std::isfinite(t) ? std::min(t, budget) : budget;
      }
      C = capped_add(C, r);
      W = capped_add(W, f * (p + next));
      D = capped_add(D, next * static_cast<double>(m->pattern.steps.size()));
      if (m->access_path.kind() == ScanAccessKind::IndexSeek) E = capped_add(E, std::log2(std::max(p, 1.0)) + next);
      if (m->access_path.kind() == ScanAccessKind::StableIdSeek) E = capped_add(E, 1.0);
      A = sat_add32(A, 1);
      if (device) {
        std::uint64_t rows = ceil_u64(next);
        G = types::sat_add(G, rows >= (std::uint64_t{1} << 62) ? UINT64_MAX : 4 * rows);
      }
      bound.insert(vars.begin(), vars.end());
      r = next;
    } else if (auto* j = o.get<op::CyclicJoin>()) {
      double log_sum = 0.0, S = 0.0;
      std::uint32_t seeks = 0;
      for (const auto& [p, access] : j->patterns) {
        double e = std::max(estimate_pattern(p, mask, context), 1.0);
        log_sum += std::log(e);
        S = capped_add(S, e);
        if (access.kind() == ScanAccessKind::StableIdSeek || access.kind() == ScanAccessKind::IndexSeek) ++seeks;
      }
      double g = j->patterns.empty() ? 1.0 : std::exp(0.5 * log_sum);
      double t = r * std::min(g, budget);
      double next = std::isfinite(t) ? std::min(t, budget) : budget;
      C = capped_add(C, r);
      W = capped_add(W, f * (next + S));
      D = capped_add(D, S);
      E = capped_add(E, seeks);
      A = sat_add32(A, 1);
      r = next;
    } else if (o.kind() == PhysicalOperatorKind::Filter) {
      W = capped_add(W, f * r);
      A = sat_add32(A, 1);
    } else if (o.kind() == PhysicalOperatorKind::Unwind || o.kind() == PhysicalOperatorKind::Call) {
      W = capped_add(W, f * r);
      A = sat_add32(A, 1);
      B = sat_add32(B, 1);
    } else if (o.kind() == PhysicalOperatorKind::History || o.kind() == PhysicalOperatorKind::Window ||
               o.kind() == PhysicalOperatorKind::HistoryWindow) {
      double v = std::max(static_cast<double>(temporal_samples), r);
      T = capped_add(T, v);
      W = capped_add(W, f * v);
      A = sat_add32(A, 1);
      B = sat_add32(B, 1);
    } else if (auto* p = o.get<op::Project>()) {
      std::size_t n = std::max<std::size_t>(p->projection.items.size(), 1);
      W = capped_add(W, f * r * static_cast<double>(n));
      if (counted_into == at) {
        const bool grouped = std::any_of(p->projection.items.begin(), p->projection.items.end(), [](const auto& item) {
          return !expression_contains_aggregate(item.expression);
        });
        r = grouped ? std::max(1.0, std::min(r, counted_groups)) : 1.0;
      }
      M = std::max(M, row_bytes(held(at, r), n));
      A = sat_add32(A, 1);
    } else if (o.kind() == PhysicalOperatorKind::OrderBy) {
      double c = metal ? 9.0 : std::log2(std::max(r, 2.0));
      W = capped_add(W, f * r * c);
      A = sat_add32(A, metal ? 27 : 1);
      B = sat_add32(B, 1);
      if (metal) {
        std::uint64_t rows = ceil_u64(r);
        P = std::max(P, sort_scratch(rows, rows));
      }
      M = std::max(M, row_bytes(held(at, r), bound.size()));
    } else if (auto* t = o.get<op::TopK>()) {
      const std::uint64_t k = t->limit;
      const double kept = std::min(r, static_cast<double>(k));
      std::uint64_t dispatches = 0;
      if (k == 0) {
        // Nothing to sort.
      } else if (metal && k <= 256) {
        W = capped_add(W, f * (r * 55.0 * 4.0 / 3.0));
        if (r > 0) {
          std::uint64_t x = ceil_u64(r);
          do {
            ++dispatches;
            x = types::sat_add(types::sat_mul(x / 1024, k), std::min<std::uint64_t>(k, x % 1024));
          } while (x > k);
        }
      } else if (metal) {
        W = capped_add(W, f * r * 9.0);
        dispatches = 27;
      } else {
        W = capped_add(W, f * r * std::log2(std::max(kept, 2.0)));
        dispatches = 1;
      }
      A = sat_add32(A, dispatches);
      B = sat_add32(B, 1);
      if (metal) P = std::max(P, sort_scratch(ceil_u64(r), ceil_u64(kept)));
      M = std::max(M, row_bytes(kept, bound.size()));
      r = kept;
    } else if (auto* s = o.get<op::Skip>()) {
      if (auto n = integer_literal(s->count); n && *n >= 0) r = std::max(r - static_cast<double>(*n), 0.0);
    } else if (auto* l = o.get<op::Limit>()) {
      if (auto n = integer_literal(l->count); n && *n >= 0) r = std::min(r, static_cast<double>(*n));
    } else if (auto* s = o.get<op::Search>()) {
      A = sat_add32(A, 1);
      B = sat_add32(B, 1);
      P = std::max(P, s->search_plan.scratch_bytes);
      if (s->search_plan.strategy == SearchPlan::kExactScan) {
        W = capped_add(W, f * static_cast<double>(s->search_plan.candidate_rows));
      } else if (s->search_plan.strategy == SearchPlan::kDeviceApproximate) {
        F = capped_add(F, s->search_plan.candidate_budget);
        W = capped_add(W, f * static_cast<double>(s->search_plan.candidate_budget));
      }
    }
    if (limited_until == at) r = held(at, r);
    if (!counted_into || at >= *counted_into) P = std::max(P, row_bytes(held(at, r), bound.size()));
    update_scope(o, bound);
  }
  const std::uint64_t final_bytes = row_bytes(r, bound.size());
  out.estimated_rows = r;
  out.weighted_work = W;
  out.pattern_input_rows = C;
  out.expansion_work = D;
  out.seek_work = E;
  out.temporal_rows = T;
  out.device_search_candidates = F;
  out.peak_scratch_bytes = P;
  out.dispatch_count = A;
  out.barrier_count = B;
  out.materialized_bytes = std::max(M, final_bytes);
  out.device_row_bytes = device ? types::sat_add(G, final_bytes) : G;
  out.graph_bytes = context.statistics ? context.statistics->estimated_bytes : 0;
  out.device_backend = device ? 1 : 0;
}

OptimizedSequence optimize_sequence(OperatorSequence operators, LayerMask mask, const OptimizerContext& context,
                                    bool checkpoints_enabled) {
  OptimizedSequence out;
  operators = rewrite_dynamic_property_keys(std::move(operators), parameters_of(context), out.parameter_values);
  operators = fold_sequence(std::move(operators));
  operators = drop_order_before_aggregation(std::move(operators));
  operators = prune_dead_scope_projections(std::move(operators));
  operators = fuse_top_k(std::move(operators));
  if (context.statistics && context.catalog) {
    operators = rewrite_match_runs(std::move(operators), mask, context, checkpoints_enabled);
    operators = detect_cyclic_joins(std::move(operators));
  }
  operators = plan_vector_searches(std::move(operators), mask, context);
  out.operators = std::move(operators);
  summarize_sequence(out, mask, context);
  return out;
}

}  // namespace qv::cypher
