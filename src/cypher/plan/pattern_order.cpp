#include "cypher/plan/pattern_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <map>

#include "cypher/plan/scalar_constant.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/catalog.h"
#include "graph/index/statistics.h"
#include "types/ascii.h"
#include "types/saturating.h"

namespace qv::cypher {

namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();

std::uint64_t ceil_u64(double x) {
  if (!(x > 0)) return 0;
  double c = std::ceil(x);
  if (c >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(c);
}

std::uint64_t memory_estimate(double rows, std::size_t variables) {
  return types::sat_mul(types::sat_mul(std::max<std::uint64_t>(variables, 1), 80), ceil_u64(rows));
}

// ----- join order -----

// Variables as bits: only the variables the patterns bind can change during
// the search; those bound before it are counted, not tracked.
struct Bits {
  std::vector<std::uint64_t> words;
  explicit Bits(std::size_t n = 0) : words((n + 63) / 64, 0) {}
  void set(std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool subset_of(const Bits& o) const {
    for (std::size_t w = 0; w < words.size(); ++w)
      if (words[w] & ~o.words[w]) return false;
    return true;
  }
  bool intersects(const Bits& o) const {
    for (std::size_t w = 0; w < words.size(); ++w)
      if (words[w] & o.words[w]) return true;
    return false;
  }
  std::size_t count() const {
    std::size_t n = 0;
    for (auto w : words) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }
  std::size_t count_union(const Bits& o) const {
    std::size_t n = 0;
    for (std::size_t w = 0; w < words.size(); ++w) n += static_cast<std::size_t>(std::popcount(words[w] | o.words[w]));
    return n;
  }
  void unite(const Bits& o) {
    for (std::size_t w = 0; w < words.size(); ++w) words[w] |= o.words[w];
  }
};

struct Facts {
  double est = 0;
  Bits vars;                      // variables bound by the pattern, outside bound_before
  std::size_t own_vars = 0;       // |vars(i)|, bound_before included
  bool vars_meet_before = false;  // vars(i) ∩ bound_before is not empty
  Bits req;                       // requirements the patterns can provide
  bool req_impossible = false;    // a requirement nobody provides
  PatternDigest digest{};
};

struct JoinState {
  std::vector<std::uint8_t> order;
  Bits bound;  // beyond bound_before
  double rows = 0;
  double cost = 0;
  std::uint64_t peak = 0;
};

int compare_sequences(const std::vector<std::uint8_t>& a_order, std::uint8_t a_next, const std::vector<std::uint8_t>& b,
                      const std::vector<Facts>& facts, bool digests) {
  // a is a_order + [a_next]; both have the same length.
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::uint8_t x = i < a_order.size() ? a_order[i] : a_next;
    std::uint8_t y = b[i];
    if (digests) {
      if (auto c = facts[x].digest <=> facts[y].digest; c != 0) return c < 0 ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

std::vector<Pattern> greedy_order(std::vector<Pattern> patterns, const VariableSet& bound_before, LayerMask mask,
                                  const OptimizerContext& context) {
  VariableSet bound = bound_before;
  struct Item {
    Pattern pattern;
    double est;
    PatternDigest digest;
    VariableSet vars, req;
  };
  std::vector<Item> remaining;
  for (auto& p : patterns) {
    double est = estimate_pattern(p, mask, context);
    auto digest = pattern_digest(p);
    auto vars = pattern_variables(p);
    auto req = pattern_external_requirements(p);
    remaining.push_back(Item{std::move(p), est, digest, std::move(vars), std::move(req)});
  }
  std::vector<Pattern> out;
  while (!remaining.empty()) {
    std::optional<std::size_t> best;
    bool best_connected = false;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      const Item& it = remaining[i];
      bool placeable =
          std::all_of(it.req.begin(), it.req.end(), [&](const std::string& r) { return bound.contains(r); });
      if (!placeable) continue;
      bool connected =
          std::any_of(it.vars.begin(), it.vars.end(), [&](const std::string& v) { return bound.contains(v); });
      if (!best) {
        best = i;
        best_connected = connected;
        continue;
      }
      const Item& b = remaining[*best];
      bool better = false;
      if (connected != best_connected) {
        better = connected;
      } else if (auto c = std::strong_order(it.est, b.est); c != 0) {
        better = c < 0;
      } else if (auto d = it.digest <=> b.digest; d != 0) {
        better = d < 0;
      }
      if (better) {
        best = i;
        best_connected = connected;
      }
    }
    std::size_t take = best.value_or(0);
    for (const auto& v : remaining[take].vars) bound.insert(v);
    out.push_back(std::move(remaining[take].pattern));
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace

std::vector<Pattern> order_patterns(std::vector<Pattern> patterns, const VariableSet& bound_before, LayerMask mask,
                                    const OptimizerContext& context) {
  const std::size_t n = patterns.size();
  if (n < 2) return patterns;
  if (n > 10) return greedy_order(std::move(patterns), bound_before, mask, context);

  // Index the variables the patterns bind (outside bound_before).
  std::map<std::string, std::size_t, std::less<>> index;
  std::vector<VariableSet> vars(n), reqs(n);
  for (std::size_t i = 0; i < n; ++i) {
    vars[i] = pattern_variables(patterns[i]);
    reqs[i] = pattern_external_requirements(patterns[i]);
    for (const auto& v : vars[i])
      if (!bound_before.contains(v)) index.emplace(v, index.size());
  }
  std::vector<Facts> facts(n);
  for (std::size_t i = 0; i < n; ++i) {
    Facts& f = facts[i];
    f.est = estimate_pattern(patterns[i], mask, context);
    f.digest = pattern_digest(patterns[i]);
    f.vars = Bits(index.size());
    f.req = Bits(index.size());
    f.own_vars = vars[i].size();
    for (const auto& v : vars[i]) {
      if (bound_before.contains(v)) {
        f.vars_meet_before = true;
      } else {
        f.vars.set(index.at(v));
      }
    }
    for (const auto& r : reqs[i]) {
      if (bound_before.contains(r)) continue;
      auto it = index.find(r);
      if (it == index.end()) {
        f.req_impossible = true;
      } else {
        f.req.set(it->second);
      }
    }
  }
  const double budget = static_cast<double>(context.row_budget);
  const std::size_t before = bound_before.size();
  std::vector<std::optional<JoinState>> table(std::size_t{1} << n);
  Bits empty(index.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (facts[i].req_impossible || !facts[i].req.subset_of(empty)) continue;
    JoinState s;
    s.order = {static_cast<std::uint8_t>(i)};
    s.bound = facts[i].vars;
    s.rows = facts[i].est;
    s.cost = facts[i].est;
    s.peak = memory_estimate(facts[i].est, facts[i].own_vars);
    table[std::size_t{1} << i] = std::move(s);
  }
  // States for sets of k patterns are final after pass k - 1, so each pass
  // extends only the newest sets; older ones would yield the same candidates.
  for (std::size_t pass = 1; pass < n; ++pass) {
    for (std::size_t m = 1; m < table.size(); ++m) {
      if (static_cast<std::size_t>(std::popcount(m)) != pass || !table[m]) continue;
      const JoinState& s = *table[m];
      auto meets = [&](std::size_t j) { return facts[j].vars_meet_before || facts[j].vars.intersects(s.bound); };
      bool connected_exists = false;
      for (std::size_t j = 0; j < n; ++j)
        if (!(m & (std::size_t{1} << j)) && meets(j)) connected_exists = true;
      for (std::size_t j = 0; j < n; ++j) {
        if (m & (std::size_t{1} << j)) continue;
        if (facts[j].req_impossible || !facts[j].req.subset_of(s.bound)) continue;
        const bool connected = meets(j);
        if (!connected && connected_exists) continue;
        double rows;
        if (connected) {
          rows = std::min(s.rows, facts[j].est);
        } else {
          double t = s.rows * facts[j].est;
          rows = std::isfinite(t) ? std::min(t, budget) : budget;
        }
        double cost = s.cost + rows;
        if (!std::isfinite(cost)) cost = kMaxFinite;
        const std::size_t bound_count = before + s.bound.count_union(facts[j].vars);
        const std::uint64_t peak = std::max(s.peak, memory_estimate(rows, bound_count));
        const std::size_t target = m | (std::size_t{1} << j);
        auto& stored = table[target];
        bool replace = !stored;
        if (stored) {
          const bool fits = peak <= context.scratch_byte_budget;
          const bool stored_fits = stored->peak <= context.scratch_byte_budget;
          if (fits != stored_fits) {
            replace = fits;
          } else if (auto c = std::strong_order(cost, stored->cost); c != 0) {
            replace = c < 0;
          } else if (peak != stored->peak) {
            replace = peak < stored->peak;
          } else if (int d = compare_sequences(s.order, static_cast<std::uint8_t>(j), stored->order, facts, true);
                     d != 0) {
            replace = d < 0;
          } else {
            replace = compare_sequences(s.order, static_cast<std::uint8_t>(j), stored->order, facts, false) < 0;
          }
        }
        if (!replace) continue;
        JoinState next;
        next.order = s.order;
        next.order.push_back(static_cast<std::uint8_t>(j));
        next.bound = s.bound;
        next.bound.unite(facts[j].vars);
        next.rows = rows;
        next.cost = cost;
        next.peak = peak;
        stored = std::move(next);
      }
    }
  }
  const auto& all = table[table.size() - 1];
  if (!all) return greedy_order(std::move(patterns), bound_before, mask, context);
  std::vector<Pattern> out;
  out.reserve(n);
  for (auto i : all->order) out.push_back(std::move(patterns[i]));
  return out;
}

// ----- constraints, recognition, reversal -----

void reorder_node_constraints(NodePattern& node, LayerMask mask, const graph::StatisticsSnapshot& statistics,
                              const graph::NameCatalog& catalog) {
  auto label_count = [&](const std::string& label) -> std::uint64_t {
    auto id = catalog.label_id(label);
    return id ? statistics.label_count(*id, mask.bits) : 0;
  };
  std::stable_sort(node.labels.begin(), node.labels.end(), [&](const std::string& a, const std::string& b) {
    auto ca = label_count(a), cb = label_count(b);
    if (ca != cb) return ca < cb;
    return a < b;
  });
  const double total = static_cast<double>(node_total(statistics, mask));
  auto selectivity = [&](const std::string& key) -> double {
    auto id = catalog.property_id(key);
    if (!id) return 1.0;
    auto summary = statistics.node_property(*id, mask.bits);
    if (!summary) return 1.0;
    const double p = static_cast<double>(summary->present_count);
    const double d = static_cast<double>(summary->distinct_count);
    if (p == 0 || d == 0 || total == 0) return 0.0;
    return p / total / d;
  };
  std::stable_sort(node.properties.begin(), node.properties.end(), [&](const MapEntry& a, const MapEntry& b) {
    auto c = std::strong_order(selectivity(a.key), selectivity(b.key));
    if (c != 0) return c < 0;
    return a.key < b.key;
  });
}

std::optional<PropertyComparison> simple_property_comparison(const Expression& e) {
  auto* b = e.get<expr::Binary>();
  if (!b) return std::nullopt;
  switch (b->operation) {
    case BinaryOperator::Equal:
    case BinaryOperator::Less:
    case BinaryOperator::LessOrEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterOrEqual: break;
    default: return std::nullopt;
  }
  auto property_on_variable = [](const Expression& x) -> const expr::Property* {
    auto* p = x.get<expr::Property>();
    if (!p || !p->base || p->base->kind() != ExpressionKind::Variable) return nullptr;
    return p;
  };
  if (auto* p = property_on_variable(*b->left); p && expression_variables(*b->right).empty())
    return PropertyComparison{p->base->get<expr::Variable>()->name, p->key, b->operation, *b->right};
  if (auto* p = property_on_variable(*b->right); p && expression_variables(*b->left).empty()) {
    BinaryOperator mirrored = b->operation;
    switch (b->operation) {
      case BinaryOperator::Less: mirrored = BinaryOperator::Greater; break;
      case BinaryOperator::Greater: mirrored = BinaryOperator::Less; break;
      case BinaryOperator::LessOrEqual: mirrored = BinaryOperator::GreaterOrEqual; break;
      case BinaryOperator::GreaterOrEqual: mirrored = BinaryOperator::LessOrEqual; break;
      default: break;
    }
    return PropertyComparison{p->base->get<expr::Variable>()->name, p->key, mirrored, *b->left};
  }
  return std::nullopt;
}

std::optional<Expression> stable_id_lookup(const Expression& e, std::string_view variable) {
  auto* b = e.get<expr::Binary>();
  if (!b || b->operation != BinaryOperator::Equal) return std::nullopt;
  auto is_id_of = [&](const Expression& x) {
    auto* f = x.get<expr::Function>();
    if (!f || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "id") || f->arguments.size() != 1) return false;
    auto* v = f->arguments[0].get<expr::Variable>();
    return v && v->name == variable;
  };
  if (is_id_of(*b->left) && expression_variables(*b->right).empty()) return *b->right;
  if (is_id_of(*b->right) && expression_variables(*b->left).empty()) return *b->left;
  return std::nullopt;
}

Pattern reverse_pattern(Pattern pattern) {
  if (pattern.steps.empty()) return pattern;
  auto flip = [](Direction d) {
    if (d == Direction::Outgoing) return Direction::Incoming;
    if (d == Direction::Incoming) return Direction::Outgoing;
    return d;
  };
  std::vector<NodePattern> nodes;
  std::vector<RelationshipPattern> rels;
  nodes.push_back(std::move(pattern.start));
  for (auto& s : pattern.steps) {
    rels.push_back(std::move(s.relationship));
    nodes.push_back(std::move(s.node));
  }
  Pattern out;
  out.variable = std::move(pattern.variable);
  out.selector = pattern.selector;
  out.mode = pattern.mode;
  out.start = std::move(nodes.back());
  for (std::size_t i = rels.size(); i-- > 0;) {
    RelationshipPattern r = std::move(rels[i]);
    r.direction = flip(r.direction);
    out.steps.push_back(PatternStep{std::move(r), std::move(nodes[i])});
  }
  return out;
}

Pattern choose_pattern_direction(Pattern pattern, const std::vector<Expression>& predicates, LayerMask mask,
                                 const graph::StatisticsSnapshot& statistics, const graph::NameCatalog& catalog) {
  reorder_node_constraints(pattern.start, mask, statistics, catalog);
  for (auto& s : pattern.steps) reorder_node_constraints(s.node, mask, statistics, catalog);
  if (pattern.steps.empty() || pattern.variable || pattern.selector.kind != PathSelector::Kind::All) return pattern;
  auto constant_map = [](const std::vector<MapEntry>& entries) {
    for (const auto& e : entries)
      if (!is_constant_expression(e.value)) return false;
    return true;
  };
  if (!constant_map(pattern.start.properties)) return pattern;
  for (const auto& s : pattern.steps)
    if (s.relationship.variable_length || !constant_map(s.relationship.properties) || !constant_map(s.node.properties))
      return pattern;
  const NodePattern& last = pattern.steps.back().node;
  if (last.variable) {
    for (const auto& p : predicates)
      if (stable_id_lookup(p, *last.variable)) return reverse_pattern(std::move(pattern));
  }
  const double forward = pattern_directional_work(pattern.steps, mask, statistics, catalog, false,
                                                  estimate_node(pattern.start, mask, statistics, catalog));
  const double backward = pattern_directional_work(pattern.steps, mask, statistics, catalog, true,
                                                   estimate_node(last, mask, statistics, catalog));
  if (backward < forward) return reverse_pattern(std::move(pattern));
  return pattern;
}

ScanAccessPath choose_access_path(const Pattern& pattern, const std::vector<Expression>& predicates,
                                  const VariableSet& scope, LayerMask mask, const OptimizerContext& context) {
  static const Parameters kNoParameters;
  const Parameters& params = context.parameters ? *context.parameters : kNoParameters;
  const NodePattern& start = pattern.start;
  const auto& catalog = *context.catalog;
  const auto& stats = *context.statistics;
  if (start.variable && scope.contains(*start.variable)) return ScanAccessPath{access::BoundStart{}};
  if (start.variable) {
    for (const auto& p : predicates)
      if (auto id = stable_id_lookup(p, *start.variable))
        return ScanAccessPath{access::StableIdSeek{*start.variable, std::move(*id)}};
  }
  if (context.index_catalog) {
    struct Constraint {
      std::string key;
      Expression value;
      types::ScalarValue constant;
    };
    std::map<types::PropertyId, Constraint> constraints;
    for (const auto& entry : start.properties) {
      auto id = catalog.property_id(entry.key);
      if (!id) continue;
      auto constant = scalar_constant(entry.value, params);
      if (!constant) continue;
      constraints.insert_or_assign(*id, Constraint{entry.key, entry.value, std::move(*constant)});
    }
    if (start.variable) {
      for (const auto& p : predicates) {
        auto cmp = simple_property_comparison(p);
        if (!cmp || cmp->operator_ != BinaryOperator::Equal || cmp->variable != *start.variable) continue;
        auto id = catalog.property_id(cmp->property);
        if (!id || constraints.contains(*id)) continue;
        auto constant = scalar_constant(cmp->value, params);
        if (!constant) continue;
        constraints.emplace(*id, Constraint{cmp->property, cmp->value, std::move(*constant)});
      }
    }
    if (!constraints.empty()) {
      graph::IndexBindings bindings;
      for (const auto& [id, c] : constraints) bindings.emplace(id, c.constant);
      std::optional<std::pair<std::string, std::uint64_t>> best;
      std::string best_label;
      for (const auto& label : start.labels) {
        auto id = catalog.label_id(label);
        if (!id) continue;
        auto answer = context.index_catalog->equality_candidate_estimate(*id, bindings);
        if (!answer || !*answer) continue;
        const auto& [name, count] = **answer;
        if (!best || count < best->second || (count == best->second && name < best->first)) {
          best = **answer;
          best_label = label;
        }
      }
      if (best) {
        access::IndexSeek seek;
        seek.index = best->first;
        seek.label = best_label;
        for (auto& [id, c] : constraints) seek.keys.emplace_back(c.key, c.value);
        seek.estimated_rows = best->second;
        return ScanAccessPath{std::move(seek)};
      }
    }
  }
  if (start.variable) {
    for (const auto& p : predicates) {
      auto cmp = simple_property_comparison(p);
      if (!cmp || cmp->variable != *start.variable) continue;
      auto constant = scalar_constant(cmp->value, params);
      if (!constant) continue;
      const double e = estimate_node(start, mask, stats, catalog);
      std::uint64_t rows = 0;
      if (auto id = catalog.property_id(cmp->property)) {
        auto summary = stats.node_property(*id, mask.bits);
        if (!summary) {
          rows = ceil_u64(e);
        } else {
          const std::uint64_t total = node_total(stats, mask);
          double selectivity = 1.0;
          if (cmp->operator_ == BinaryOperator::Equal) {
            const double pc = static_cast<double>(summary->present_count);
            const double d = static_cast<double>(summary->distinct_count);
            selectivity = (pc == 0 || d == 0 || total == 0) ? 0.0 : pc / static_cast<double>(total) / d;
          } else if (constant->kind() == types::ValueKind::Integer || constant->kind() == types::ValueKind::Float) {
            const double bound = constant->kind() == types::ValueKind::Integer
                                     ? static_cast<double>(constant->as_integer())
                                     : constant->as_float();
            const bool inclusive =
                cmp->operator_ == BinaryOperator::LessOrEqual || cmp->operator_ == BinaryOperator::GreaterOrEqual;
            const bool upper = cmp->operator_ == BinaryOperator::Less || cmp->operator_ == BinaryOperator::LessOrEqual;
            selectivity = summary->numeric_range_selectivity(total, bound, inclusive, upper).value_or(1.0);
          }
          rows = ceil_u64(std::max(e * selectivity, 0.0));
        }
      }
      return ScanAccessPath{
          access::PropertyComparisonScan{*start.variable, cmp->property, cmp->value, rows, cmp->operator_}};
    }
  }
  if (!start.labels.empty()) return ScanAccessPath{access::LabelScan{start.labels.front()}};
  return ScanAccessPath{access::AllNodes{}};
}

// ----- the MATCH run pass -----

OperatorSequence rewrite_match_runs(OperatorSequence ops, LayerMask mask, const OptimizerContext& context,
                                    bool checkpoints_enabled) {
  OperatorSequence out;
  out.reserve(ops.size() + 1);
  VariableSet scope;
  std::size_t i = 0;
  while (i < ops.size()) {
    auto* first = ops[i].get<op::Match>();
    if (!first || first->optional) {
      update_scope(ops[i], scope);
      out.push_back(std::move(ops[i]));
      ++i;
      continue;
    }
    const std::uint32_t s = first->scope;
    std::size_t run_end = i;
    while (run_end < ops.size()) {
      auto* m = ops[run_end].get<op::Match>();
      if (!m || m->optional || m->scope != s) break;
      ++run_end;
    }
    std::size_t filter_end = run_end;
    while (filter_end < ops.size() && ops[filter_end].kind() == PhysicalOperatorKind::Filter) ++filter_end;

    std::vector<Expression> conjuncts;
    for (std::size_t f = run_end; f < filter_end; ++f)
      for (auto& c : split_conjunction(ops[f].get<op::Filter>()->predicate)) conjuncts.push_back(std::move(c));

    std::vector<Pattern> patterns;
    for (std::size_t m = i; m < run_end; ++m)
      patterns.push_back(choose_pattern_direction(ops[m].get<op::Match>()->pattern, conjuncts, mask,
                                                  *context.statistics, *context.catalog));
    patterns = order_patterns(std::move(patterns), scope, mask, context);

    std::vector<std::vector<Expression>> buckets(patterns.size());
    std::vector<Expression> residual;
    std::vector<VariableSet> after(patterns.size());
    {
      VariableSet acc = scope;
      for (std::size_t q = 0; q < patterns.size(); ++q) {
        for (const auto& v : pattern_variables(patterns[q])) acc.insert(v);
        after[q] = acc;
      }
    }
    for (auto& c : conjuncts) {
      if (!is_pushdown_safe(c)) {
        residual.push_back(std::move(c));
        continue;
      }
      VariableSet free;
      collect_expression_variables(c, free, {});
      bool placed = false;
      for (std::size_t q = 0; q < patterns.size() && !placed; ++q) {
        if (std::includes(after[q].begin(), after[q].end(), free.begin(), free.end())) {
          buckets[q].push_back(std::move(c));
          placed = true;
        }
      }
      if (!placed) residual.push_back(std::move(c));
    }

    for (std::size_t q = 0; q < patterns.size(); ++q) {
      ScanAccessPath path = choose_access_path(patterns[q], buckets[q], scope, mask, context);
      double e = estimate_pattern(patterns[q], mask, context);
      if (!(e >= 0)) e = 0;
      if (auto* seek = path.get<access::IndexSeek>()) e = std::min(e, static_cast<double>(seek->estimated_rows));
      if (auto* scan = path.get<access::PropertyComparisonScan>())
        e = std::min(e, static_cast<double>(scan->estimated_rows));
      if (path.kind() == ScanAccessKind::StableIdSeek) e = std::min(e, 1.0);
      const bool checkpoint = checkpoints_enabled && out.empty() && q == 0 && scope.empty();
      PatternDigest digest{};
      if (checkpoint) digest = pattern_digest(patterns[q]);
      for (const auto& v : pattern_variables(patterns[q])) scope.insert(v);
      out.push_back(op::Match{std::move(patterns[q]), std::move(path), s, false});
      if (checkpoint) out.push_back(op::CardinalityCheckpoint{digest, ceil_u64(e)});
      for (auto& c : buckets[q]) out.push_back(op::Filter{std::move(c)});
    }
    for (auto& c : residual) out.push_back(op::Filter{std::move(c)});
    i = filter_end;
  }
  return out;
}

// ----- cyclic joins -----

OperatorSequence detect_cyclic_joins(OperatorSequence ops) {
  OperatorSequence out;
  out.reserve(ops.size());
  std::size_t i = 0;
  while (i < ops.size()) {
    auto* first = ops[i].get<op::Match>();
    if (!first || first->optional) {
      out.push_back(std::move(ops[i]));
      ++i;
      continue;
    }
    const std::uint32_t s = first->scope;
    std::size_t end = i;
    std::vector<std::size_t> members;
    while (end < ops.size()) {
      if (ops[end].kind() == PhysicalOperatorKind::CardinalityCheckpoint) {
        ++end;
        continue;
      }
      auto* m = ops[end].get<op::Match>();
      if (!m || m->optional || m->scope != s) break;
      members.push_back(end);
      ++end;
    }
    bool cyclic = members.size() >= 3;
    std::map<std::string, std::size_t, std::less<>> degree;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> adjacency;
    auto static_map = [](const std::vector<MapEntry>& entries) {
      for (const auto& e : entries)
        if (!is_static_pattern_value(e.value)) return false;
      return true;
    };
    for (std::size_t k = 0; cyclic && k < members.size(); ++k) {
      const Pattern& p = ops[members[k]].get<op::Match>()->pattern;
      if (p.variable || p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships ||
          p.steps.size() != 1 || p.steps[0].relationship.variable_length || !static_map(p.start.properties) ||
          !static_map(p.steps[0].relationship.properties) || !static_map(p.steps[0].node.properties) ||
          !p.start.variable || !p.steps[0].node.variable || *p.start.variable == *p.steps[0].node.variable) {
        cyclic = false;
        break;
      }
      const std::string& a = *p.start.variable;
      const std::string& b = *p.steps[0].node.variable;
      ++degree[a];
      ++degree[b];
      adjacency[a].insert(b);
      adjacency[b].insert(a);
    }
    if (cyclic) {
      cyclic = degree.size() >= 3;
      for (const auto& [v, d] : degree) cyclic = cyclic && d >= 2;
    }
    if (cyclic) {
      std::set<std::string, std::less<>> seen;
      std::vector<std::string> stack{degree.begin()->first};
      while (!stack.empty()) {
        std::string v = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(v).second) continue;
        for (const auto& w : adjacency[v])
          if (!seen.contains(w)) stack.push_back(w);
      }
      cyclic = seen.size() == degree.size();
    }
    if (cyclic) {
      op::CyclicJoin join;
      join.scope = s;
      for (auto k : members) {
        auto* m = ops[k].get<op::Match>();
        join.patterns.emplace_back(std::move(m->pattern), std::move(m->access_path));
      }
      out.push_back(std::move(join));
    } else {
      for (std::size_t k = i; k < end; ++k) out.push_back(std::move(ops[k]));
    }
    i = end;
  }
  return out;
}

}  // namespace qv::cypher
