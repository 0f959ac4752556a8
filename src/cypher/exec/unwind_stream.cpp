// UNWIND streamed into the operators after it (see unwind_stream.h).
#include "cypher/exec/unwind_stream.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cypher/exec/evaluator_rows.h"
#include "cypher/exec/grouping.h"
#include "cypher/exec/ordering.h"
#include "cypher/exec/row_support.h"
#include "cypher/syntax/expression_rules.h"
#include "types/ascii.h"
#include "types/range_blocks.h"
#include "execution/row/deferred_release.h"

namespace qv::cypher::exec {
namespace {

bool aggregates(const Projection& projection) {
  for (const auto& item : projection.items) {
    if (expression::contains_aggregate(item.expression)) return true;
  }
  return false;
}

bool has_star(const Projection& projection) {
  for (const auto& item : projection.items) {
    if (item.expression.kind() == ExpressionKind::Star) return true;
  }
  return false;
}

// A projection whose rows depend on each input row alone and whose scope
// does not depend on the rows.
bool row_wise(const op::Project& p) {
  return !p.projection.distinct && !has_star(p.projection) && !aggregates(p.projection);
}

// `range(...)` with a single name part, in any letter case.
const expr::Function* range_call(const Expression& expression) {
  const auto* f = expression.get<expr::Function>();
  if (!f || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "range")) return nullptr;
  return f;
}

// The rows of one input row's UNWIND of range(...) that go through filters
// and renames of the unwound variable into a sink of counts, sums, averages,
// minima and maxima of it: the integers are made a piece at a time into a
// plain array, each filter runs over a set of rows made once and rebound in
// place, and the kept integers reach the accumulators unboxed. Pieces are
// the streamed rows' pieces, so values, errors and the first error met are
// theirs. False (nothing done) for any other shape.
class RangeIntoGroups {
 public:
  RangeIntoGroups(ExecutionState& state, const ExecutionContext& context)
      : env_(EvalEnv::of(state, context)), context_(context) {}

  types::Result<bool> run(std::span<const PhysicalOperator> stages, const Rows& rows, GroupingSink& groups) {
    if (rows.size() != 1) return false;
    const auto* unwind = stages[0].get<op::Unwind>();
    const expr::Function* range = range_call(unwind->expression);
    if (!range) return false;
    const Row& input = rows[0];
    // Each rename starts a stage of rows that bind the new name alone.
    phases_.push_back({input, unwind->variable, {}, {}, 0});
    for (std::size_t k = 1; k < stages.size(); ++k) {
      if (const auto* f = stages[k].get<op::Filter>()) {
        filters_.push_back({&f->predicate, phases_.size() - 1, std::make_unique<BlockEvaluator>(f->predicate, env_)});
        continue;
      }
      const auto* p = stages[k].get<op::Project>();
      if (!p || p->projection.items.size() != 1) return false;
      const auto* v = p->projection.items[0].expression.get<expr::Variable>();
      if (!v || v->name != phases_.back().name) return false;
      std::string column = p->projection.items[0].column_name();
      // Kept under its own name beside the other bindings: the rows are
      // as they were.
      if (p->extends_scope && column == v->name) continue;
      if (p->extends_scope) return false;
      phases_.push_back({Row(), std::move(column), {}, {}, 0});
    }
    if (!groups.takes_integers(phases_.back().base, phases_.back().name)) return false;

    std::vector<ResultValue> arguments;
    for (const auto& a : range->arguments) {
      arguments.push_back(QV_TRY(evaluate_row_value(a, input, env_)));
      // A null argument makes range() null: no rows.
      if (arguments.back().is_null()) return true;
    }
    const RangeSpec spec = QV_TRY(cypher_range_spec(arguments, context_.row_budget, std::nullopt));
    for (Phase& phase : phases_) {
      phase.template_row = phase.base;
      phase.template_row.insert(phase.name, integer(0));
      phase.position = *phase.template_row.position(phase.name);
    }
    values_.resize(kUnwindPiece);
    bool grouped = false;
    for (std::uint64_t at = 0; at < spec.count; at += kUnwindPiece) {
      QV_CHECK(types::check_execution(context_));
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kUnwindPiece, spec.count - at));
      types::fill_range_block(spec.start, spec.step, at, std::span<std::int64_t>(values_.data(), n));
      std::size_t kept = n;
      for (const FilterAt& f : filters_) {
        if (kept == 0) break;
        QV_CHECK(filter(f, kept));
        std::size_t out = 0;
        for (std::size_t j = 0; j < kept; ++j) {
          if (keep_[j]) values_[out++] = values_[j];
        }
        kept = out;
      }
      if (kept == 0) continue;
      std::span<const std::int64_t> piece(values_.data(), kept);
      if (!grouped) {
        // The group is made as the row path makes it, by its first row.
        Row first = phases_.back().template_row;
        first.rebind(phases_.back().position, integer(piece[0]));
        QV_CHECK(groups.add(first));
        grouped = true;
        piece = piece.subspan(1);
      }
      groups.add_integers(piece);
    }
    return true;
  }

 private:
  struct Phase;
  struct FilterAt;
  // keep_[j] for each of the first `n` values: a block at a time from the
  // integers themselves, or over rows that bind them where a block cannot
  // answer (an error, a value of another kind), which meet the row path's
  // values and first error.
  types::Result<void> filter(const FilterAt& f, std::size_t n) {
    Phase& phase = phases_[f.phase];
    keep_.clear();
    for (std::size_t at = 0; at < n; at += BlockEvaluator::kRows) {
      const std::size_t m = std::min(BlockEvaluator::kRows, n - at);
      const std::span<const std::int64_t> block(values_.data() + at, m);
      if (f.block->run_integers(phase.base, phase.name, block)) {
        std::size_t j = 0;
        for (; j < m; ++j) {
          const LaneValue& v = f.block->at(j);
          if (v.kind == types::ValueKind::Boolean) {
            keep_.push_back(v.i != 0 ? 1 : 0);
          } else if (v.kind == types::ValueKind::Null) {
            keep_.push_back(0);
          } else {
            break;
          }
        }
        if (j == m) continue;
        keep_.resize(at);
      }
      while (phase.rows.size() < m) phase.rows.push_back(phase.template_row);
      for (std::size_t j = 0; j < m; ++j) phase.rows[j].rebind(phase.position, integer(block[j]));
      QV_CHECK(evaluate_predicate_rows(*f.predicate, std::span<const Row>(phase.rows.data(), m), env_, keep_));
    }
    return {};
  }
  static BindingValue integer(std::int64_t v) { return BindingValue(ResultValue(types::ScalarValue::integer(v))); }
  struct Phase {
    Row base;
    std::string name;
    Row template_row;
    Rows rows;  // made once, rebound for each piece
    std::size_t position;
  };
  struct FilterAt {
    const Expression* predicate;
    std::size_t phase;
    std::unique_ptr<BlockEvaluator> block;
  };
  EvalEnv env_;
  const ExecutionContext& context_;
  std::vector<Phase> phases_;
  std::vector<FilterAt> filters_;
  std::vector<std::int64_t> values_;
  std::vector<std::uint8_t> keep_;
};

using execution::stops_the_statement;

class Stream {
 public:
  Stream(std::span<const PhysicalOperator> stages, ExecutionState& state, const ExecutionContext& context)
      : stages_(stages), produced_(stages.size(), 0), state_(state), context_(context) {}

  // Rows into the groups or the top rows (when given), else into `out`.
  GroupingSink* groups = nullptr;
  TopKSink* best = nullptr;
  std::optional<types::Error> ranking_failed;
  Rows out;

  types::Result<void> push(std::size_t stage, Rows rows) {
    if (rows.empty()) return {};
    if (stage == stages_.size()) return sink(std::move(rows));
    const PhysicalOperator& op = stages_[stage];
    if (const auto* u = op.get<op::Unwind>()) {
      return unwind_pieces(std::move(rows), u->expression, u->variable, produced_[stage], state_, context_,
                           [&](Rows piece) { return push(stage + 1, std::move(piece)); });
    }
    if (const auto* f = op.get<op::Filter>()) {
      return push(stage + 1, QV_TRY(filter_rows(std::move(rows), f->predicate, state_, context_)));
    }
    return push(stage + 1, QV_TRY(project_rows(std::move(rows), *op.get<op::Project>(), state_, context_)));
  }

 private:
  types::Result<void> sink(Rows rows) {
    if (groups) {
      // The groups poll nothing of their own: the pieces are polled as they
      // are made.
      QV_CHECK(groups->add_rows(rows));
      return {};
    }
    // The sink polls as it ranks, and keeps only its top rows. A key's error
    // waits for the end of the stream: run one by one, every stage meets all
    // its rows before any key is read, so a later stage error comes first.
    if (best) {
      if (ranking_failed) return {};
      auto ranked = best->add_rows(rows);
      if (!ranked) {
        if (stops_the_statement(ranked.error())) return ranked;
        ranking_failed = std::move(ranked).error();
      }
      return {};
    }
    const std::size_t before = out.size();
    // Grown geometrically by push_back: an exact reserve per piece would
    // move every row so far each time.
    if (out.empty()) {
      out = std::move(rows);
    } else {
      for (Row& r : rows) out.push_back(std::move(r));
    }
    if (out.size() / kPollStride != before / kPollStride) {
      QV_CHECK(types::check_execution(context_));
      QV_CHECK(admit_rows(out.size(), out.back(), state_, context_));
    }
    return {};
  }

  std::span<const PhysicalOperator> stages_;
  std::vector<std::uint64_t> produced_;  // each UNWIND's rows so far
  ExecutionState& state_;
  const ExecutionContext& context_;
};

}  // namespace

types::Result<std::optional<SequenceStep>> stream_unwind(std::span<const PhysicalOperator> operators,
                                                         std::uint64_t index, Rows& rows, ExecutionState& state,
                                                         const ExecutionContext& context) {
  if (index >= operators.size() || !operators[index].get<op::Unwind>()) return std::nullopt;
  std::size_t end = index + 1;
  for (; end < operators.size(); ++end) {
    const PhysicalOperator& op = operators[end];
    if (op.get<op::Unwind>() || op.get<op::Filter>()) continue;
    // A projection before ORDER BY is left to the top-k that runs before it
    // and projects only the rows it keeps.
    const bool sorted_next = end + 1 < operators.size() && (operators[end + 1].kind() == PhysicalOperatorKind::TopK ||
                                                            operators[end + 1].kind() == PhysicalOperatorKind::OrderBy);
    if (const auto* p = op.get<op::Project>(); p && row_wise(*p) && !sorted_next) continue;
    break;
  }
  const op::Project* grouping = nullptr;
  if (end < operators.size()) {
    const auto* p = operators[end].get<op::Project>();
    if (p && aggregates(p->projection) && !has_star(p->projection)) grouping = p;
  }
  // An ORDER BY ... LIMIT after the stream ranks its pieces as they come,
  // holding only the rows it keeps, rather than every row of the list.
  std::optional<TopKBeforeProjection> top;
  if (!grouping) {
    // A SKIP or LIMIT that fails is the operators' own to report, after the rows.
    auto planned = plan_top_k_before_projection(operators, end, state, context);
    if (planned && *planned) top = std::move(*planned);
  }
  // A lone UNWIND whose rows are all kept gains nothing from pieces.
  if (end == index + 1 && !grouping && !top) return std::nullopt;

  const std::span<const PhysicalOperator> stages = operators.subspan(index, end - index);
  Stream stream(stages, state, context);
  std::optional<GroupingSink> groups;
  std::vector<std::string> columns;
  if (grouping) {
    const Projection& projection = grouping->projection;
    std::vector<std::string> names;
    names.reserve(projection.items.size());
    for (const auto& item : projection.items) names.push_back(item.column_name());
    columns = projection_columns(projection, {});
    groups.emplace(projection, grouping->extends_scope, std::move(names), std::vector<std::string>{}, state, context);
    stream.groups = &*groups;
  }
  std::optional<TopKSink> best;
  if (top) {
    best.emplace(top->keys, top->limit, state, context);
    stream.best = &*best;
  }
  auto streamed = [&]() -> types::Result<void> {
    bool done = false;
    if (grouping) done = QV_TRY(RangeIntoGroups(state, context).run(stages, rows, *groups));
    if (!done) QV_CHECK(stream.push(0, std::move(rows)));
    return {};
  }();
  if (!streamed) {
    if (stops_the_statement(streamed.error())) {
      if (groups) groups->release_groups_later();
      execution::release_later(std::move(stream.out));
    }
    return std::unexpected(std::move(streamed).error());
  }
  rows.clear();

  // The scope each operator leaves, in order, as if each had run on all rows
  // (their rows have come and gone; with none at all, no operator ran).
  for (const PhysicalOperator& op : stages) {
    if (const auto* u = op.get<op::Unwind>()) {
      state.visible.insert(u->variable);
    } else if (const auto* p = op.get<op::Project>()) {
      QV_CHECK(project_rows(Rows{}, *p, state, context));
    }
  }
  if (top) {
    if (stream.ranking_failed) return std::unexpected(std::move(*stream.ranking_failed));
    Rows kept = QV_TRY(best->finish());
    kept = QV_TRY(top->project(std::move(kept), state, context));
    return SequenceStep{std::move(kept), stages.size() + top->consumed};
  }
  if (!grouping) return SequenceStep{std::move(stream.out), stages.size()};

  Rows out = QV_TRY(groups->finish());
  if (grouping->extends_scope) {
    for (const auto& c : columns) state.visible.insert(c);
  } else {
    state.visible = std::set<std::string, std::less<>>(columns.begin(), columns.end());
    state.columns = std::move(columns);
  }
  return SequenceStep{std::move(out), stages.size() + 1};
}

}  // namespace qv::cypher::exec
