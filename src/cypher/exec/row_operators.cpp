// WHERE, UNWIND and the projections behind WITH, RETURN and LET.
#include <algorithm>
#include <utility>

#include "cypher/exec/grouping.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/row_support.h"
#include "cypher/syntax/expression_rules.h"
#include "types/ascii.h"
#include "execution/row/deferred_release.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;

// `range(...)` with a single name part, in any letter case.
const expr::Function* range_call(const Expression& expression) {
  const auto* f = expression.get<expr::Function>();
  if (!f || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "range")) return nullptr;
  return f;
}

// Whether the binding of `e` for the row is its plain value: an operator's
// result, or a property of a bound node or relationship (a property of a
// map keeps the map's own binding, of null none at all).
bool entity_or_operator(const Expression& e, const Row& row) {
  const auto* p = e.get<expr::Property>();
  if (!p) return true;
  const BindingValue* b = row.get(p->base->get<expr::Variable>()->name);
  return b && (b->as_node() || b->as_relationship());
}

}  // namespace

types::Result<Rows> filter_rows(Rows rows, const Expression& predicate, ExecutionState& state,
                                const ExecutionContext& context) {
  const EvalEnv env = EvalEnv::of(state, context);
  // The predicate runs over a piece of rows at a time, small enough that
  // the rows are still in cache when the kept ones move and the others go;
  // pieces divide the polling stride, so cancellation and the deadline are
  // checked before the same rows as a row-at-a-time loop. Kept rows move
  // forward within the input.
  constexpr std::size_t kPiece = 1024;
  static_assert(kPollStride % kPiece == 0);
  std::size_t kept = 0;
  std::vector<std::uint8_t> keep;
  keep.reserve(std::min(rows.size(), kPiece));
  const std::span<const Row> all(rows);
  for (std::size_t at = 0; at < rows.size(); at += kPiece) {
    QV_CHECK(poll_row(at, context));
    const std::size_t n = std::min(kPiece, rows.size() - at);
    keep.clear();
    QV_CHECK(evaluate_predicate_rows(predicate, all.subspan(at, n), env, keep));
    // A dropped row is let go now, while the evaluation has left its block
    // in cache; dropped later (overwritten or erased) it would cost a miss
    // each. So the slots kept rows move into, and the tail, hold no row.
    Row* piece = rows.data() + at;
    for (std::size_t j = 0; j < n; ++j) {
      if (!keep[j]) {
        piece[j] = Row();
      } else {
        if (kept != at + j) rows[kept] = std::move(piece[j]);
        ++kept;
      }
    }
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

namespace {

// The elements one input row unwinds to: a list's, or the integers of a
// range(...) call, made one at a time so that no list of them is built.
struct Elements {
  std::vector<BindingValue> list;
  std::optional<RangeSpec> range;
  std::uint64_t size() const noexcept { return range ? range->count : list.size(); }
  BindingValue take(std::uint64_t i) {
    if (!range) return std::move(list[static_cast<std::size_t>(i)]);
    // start + i * step lies between start and end: no overflow.
    const auto value =
        static_cast<std::int64_t>(static_cast<__int128>(range->start) + static_cast<__int128>(i) * range->step);
    return BindingValue(ResultValue(types::ScalarValue::integer(value)));
  }
};

// UNWIND over `rows`, each output row handed to `emit` as it is made.
// `produced` counts the rows of the operator (across calls, when its input
// comes in pieces); `work` counts input rows and elements, and cancellation
// and the deadline are polled every kPollStride of them, so one input row
// with a long list is polled as it unwinds.
template <typename Emit>
types::Result<void> unwind_each(Rows& rows, const Expression& expression, const std::string& variable,
                                std::optional<std::uint64_t> demand, std::uint64_t& produced, std::uint64_t& work,
                                const EvalEnv& env, Emit&& emit) {
  const ExecutionContext& context = env.context;
  const std::uint64_t budget = context.row_budget;
  const expr::Function* range = range_call(expression);
  Elements elements;
  std::vector<ResultValue> arguments;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (demand && produced >= *demand) break;
    QV_CHECK(poll_row(work++, context));
    Row& row = rows[i];
    elements.list.clear();
    elements.range.reset();
    if (range) {
      // Only as many values as the demand still needs are counted. A null
      // argument makes range() null, exactly as the evaluator has it, so the
      // row unwinds to nothing. Without a demand the budget is range()'s own.
      arguments.clear();
      bool null_argument = false;
      for (const auto& a : range->arguments) {
        arguments.push_back(QV_TRY(evaluate_row_value(a, row, env)));
        null_argument = null_argument || arguments.back().is_null();
      }
      if (!null_argument) {
        const std::uint64_t budget_left = budget > produced ? budget - produced : 0;
        std::optional<std::uint64_t> left;
        if (demand) left = *demand - produced;
        elements.range = QV_TRY(cypher_range_spec(arguments, demand ? budget_left : budget, left));
      }
    } else {
      BindingValue value = QV_TRY(evaluate_binding_with_temporal(expression, row, env));
      const std::uint64_t room = demand ? *demand - produced : UINT64_MAX;
      ResultValue* plain = value.as_value();
      // A stored list still in its document form is a list all the same.
      if (plain && plain->as_scalar() && plain->as_scalar()->kind() == types::ValueKind::List) {
        *plain = QV_TRY(ResultValue::from_property(*plain->as_scalar()));
      }
      if (auto* list = value.as_list()) {
        if (list->size() > room) list->resize(static_cast<std::size_t>(room));
        elements.list = std::move(*list);
      } else if (auto* plain_list = plain ? plain->as_list() : nullptr) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(plain_list->size(), room));
        elements.list.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
          QV_CHECK(poll_row(k, context));
          elements.list.push_back(untrusted_result_binding(std::move((*plain_list)[k])));
        }
      } else if (!value.is_absent() && !(plain && plain->is_null())) {
        return types::fail(ErrorCode::QueryType, "UNWIND expression must be a list");
      }
      // Absent and null unwind to nothing.
    }
    const std::uint64_t n = elements.size();
    for (std::uint64_t e = 0; e < n; ++e) {
      if (demand && produced >= *demand) break;
      if (produced >= budget) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
      QV_CHECK(poll_row(work++, context));
      // The input row is not read again after its last element: it moves.
      Row copy = e + 1 == n ? std::move(row) : row;
      copy.insert(variable, elements.take(e));
      ++produced;
      QV_CHECK(emit(std::move(copy)));
    }
  }
  return {};
}

}  // namespace

types::Result<Rows> unwind_rows(Rows rows, const Expression& expression, const std::string& variable,
                                std::optional<std::uint64_t> demand, ExecutionState& state,
                                const ExecutionContext& context) {
  const EvalEnv env = EvalEnv::of(state, context);
  Rows out;
  std::uint64_t produced = 0;
  std::uint64_t work = 0;
  QV_CHECK(execution::release_on_stop(
      [&] {
        return unwind_each(rows, expression, variable, demand, produced, work, env,
                           [&](Row&& row) -> types::Result<void> {
                             out.push_back(std::move(row));
                             if (out.size() % kPollStride == 0)
                               return admit_rows(out.size(), out.back(), state, context);
                             return {};
                           });
      },
      out));
  return out;
}

types::Result<void> unwind_pieces(Rows rows, const Expression& expression, const std::string& variable,
                                  std::uint64_t& produced, ExecutionState& state, const ExecutionContext& context,
                                  const std::function<types::Result<void>(Rows)>& take) {
  const EvalEnv env = EvalEnv::of(state, context);
  Rows piece;
  piece.reserve(kUnwindPiece);
  std::uint64_t work = 0;
  QV_CHECK(
      unwind_each(rows, expression, variable, std::nullopt, produced, work, env, [&](Row&& row) -> types::Result<void> {
        piece.push_back(std::move(row));
        if (piece.size() < kUnwindPiece) return {};
        Rows full = std::exchange(piece, Rows());
        piece.reserve(kUnwindPiece);
        return take(std::move(full));
      }));
  if (!piece.empty()) QV_CHECK(take(std::move(piece)));
  return {};
}

types::Result<Rows> project_rows(Rows rows, const op::Project& operation, ExecutionState& state,
                                 const ExecutionContext& context) {
  const Projection& projection = operation.projection;
  const bool keep_input = operation.extends_scope;
  bool has_star = false;
  bool aggregates = false;
  for (const auto& item : projection.items) {
    has_star = has_star || item.expression.kind() == ExpressionKind::Star;
    aggregates = aggregates || expression::contains_aggregate(item.expression);
  }
  // Only a `*` item reads the star list, so it is built only then.
  std::vector<std::string> star;
  if (has_star) star = star_variables(rows, state);
  std::vector<std::string> columns = projection_columns(projection, star);
  std::vector<std::string> names;
  names.reserve(projection.items.size());
  for (const auto& item : projection.items) names.push_back(item.column_name());

  Rows out;
  if (aggregates) {
    out = QV_TRY(aggregate_projection(std::move(rows), projection, keep_input, names, star, state, context));
  } else {
    const EvalEnv env = EvalEnv::of(state, context);
    const std::size_t item_count = projection.items.size();
    std::vector<BindingValue> values(item_count);
    // Operators and entity properties are computed a block of rows at a
    // time; a row the block leaves without a plain scalar (an error, a list,
    // a property of a map, which keeps the map's own binding) is evaluated
    // again on its own, so values and the first error are a row loop's.
    std::vector<std::uint8_t> blockwise(item_count, 0);
    for (std::size_t k = 0; k < item_count; ++k) {
      const Expression& e = projection.items[k].expression;
      const bool form = e.kind() == ExpressionKind::Binary ||
                        (e.kind() == ExpressionKind::Property && e.get<expr::Property>()->base->get<expr::Variable>());
      blockwise[k] = form && pure_scalar_form(e) ? 1 : 0;
    }
    const bool any_block = std::find(blockwise.begin(), blockwise.end(), 1) != blockwise.end();
    // New output rows come from shared slabs with room for every item: not
    // one allocation each.
    const Row no_bindings;
    execution::RowMaker fresh_rows(no_bindings, item_count);
    // Slabs pay for a large set of rows. The pieces of a streamed UNWIND
    // make their rows one by one: a slab per piece would stay held by the
    // few rows of it that are kept.
    const bool slabs = rows.size() > kUnwindPiece;
    std::vector<std::vector<ResultValue>> block_values(item_count);
    constexpr std::size_t kRows = 1024;
    static_assert(kPollStride % kRows == 0);
    QV_CHECK(execution::release_on_stop(
        [&]() -> types::Result<void> {
          for (std::size_t at = 0; at < rows.size(); at += kRows) {
            QV_CHECK(poll_row(at, context));
            const std::size_t n = std::min(kRows, rows.size() - at);
            if (any_block) {
              const std::span<const Row> block(rows.data() + at, n);
              for (std::size_t k = 0; k < item_count; ++k) {
                block_values[k].clear();
                if (blockwise[k]) (void)evaluate_rows(projection.items[k].expression, block, env, block_values[k]);
              }
            }
            for (std::size_t i = 0; i < n; ++i) {
              Row& input = rows[at + i];
              // Every item reads the input row as it came in, so the values are
              // computed before the output row takes the input's bindings.
              for (std::size_t k = 0; k < item_count; ++k) {
                const auto& e = projection.items[k].expression;
                if (e.kind() == ExpressionKind::Star) continue;
                if (i < block_values[k].size() && entity_or_operator(e, input)) {
                  if (plain_scalar(block_values[k][i])) {
                    values[k] = BindingValue(std::move(block_values[k][i]));
                    continue;
                  }
                }
                values[k] = QV_TRY(projection_binding(e, input, env));
              }
              Row output;
              if (keep_input && !has_star) {
                output = std::move(input);
              } else if (keep_input) {
                output = input;
              } else if (!has_star) {
                if (slabs) {
                  output = fresh_rows.make();
                } else {
                  output.reserve(item_count);
                }
              }
              for (std::size_t k = 0; k < projection.items.size(); ++k) {
                if (projection.items[k].expression.kind() == ExpressionKind::Star) {
                  for (const auto& [name, binding] : input) output.insert(name, binding);
                } else {
                  output.insert(names[k], std::move(values[k]));
                }
              }
              // Each output row takes its input row's place: no second vector of rows.
              input = std::move(output);
            }
          }
          return {};
        },
        rows));
    out = std::move(rows);
    if (projection.distinct) QV_CHECK(deduplicate_rows(out, state.view()));
  }
  if (keep_input) {
    for (const auto& c : columns) state.visible.insert(c);
  } else {
    state.visible = std::set<std::string, std::less<>>(columns.begin(), columns.end());
    state.columns = std::move(columns);
  }
  return out;
}

}  // namespace qv::cypher::exec
