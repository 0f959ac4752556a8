// UNWIND streamed into the operators after it (see unwind_stream.h).
#include "cypher/exec/unwind_stream.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cypher/exec/grouping.h"
#include "cypher/exec/row_support.h"
#include "cypher/syntax/expression_rules.h"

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

class Stream {
 public:
  Stream(std::span<const PhysicalOperator> stages, ExecutionState& state, const ExecutionContext& context)
      : stages_(stages), produced_(stages.size(), 0), state_(state), context_(context) {}

  // Rows into the groups (when given) or into `out`.
  GroupingSink* groups = nullptr;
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
  // A lone UNWIND whose rows are all kept gains nothing from pieces.
  if (end == index + 1 && !grouping) return std::nullopt;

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
  QV_CHECK(stream.push(0, std::move(rows)));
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
