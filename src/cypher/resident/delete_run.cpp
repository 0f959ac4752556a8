// The run of a DELETE on the image pinned for the write: the guarded
// shape's request, the guard's nodes and the paging before the DELETE
// applied where the request leaves them (delete_compile.h).
#include "cypher/resident/delete_compile.h"

#include <algorithm>
#include <string>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/delete_compile_internal.h"
#include "cypher/resident/pipeline_plan.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_reference.h"

namespace qv::cypher::resident {

using namespace delete_detail;

namespace {

// The rows SKIP and LIMIT keep of `rows` ordered rows: the first's place
// and how many.
std::pair<std::uint64_t, std::uint64_t> paged_window(const std::vector<ResidentDeletePostStage>& paging,
                                                     std::uint64_t rows) {
  std::uint64_t from = 0, count = rows;
  for (const ResidentDeletePostStage& st : paging) {
    if (st.kind == ResidentDeletePostStage::Kind::Skip) {
      const std::uint64_t skipped = std::min(st.rows, count);
      from += skipped;
      count -= skipped;
    } else {
      count = std::min(count, st.rows);
    }
  }
  return {from, count};
}

// The request filters that keep exactly the rows of the host's window over
// the selected rows sorted by `before.key`: every row whose key lies between
// the window's first and last. None where that is not the window: a null
// in it, or a key equal to its first or last just outside it (the host's
// order of equal keys would decide).
types::Result<std::optional<std::vector<ResidentDeleteSelectionFilter>>> window_filters(
    const execution::ExecutionBackend& backend, const ResidentDeleteRequest& q, const BeforePaging& before,
    const types::CancellationToken& cancel) {
  using Out = std::optional<std::vector<ResidentDeleteSelectionFilter>>;
  std::vector<std::optional<std::int64_t>> keys = QV_TRY(backend.delete_selected_integers(q, before.key, cancel));
  const auto [from, count] = paged_window(before.paging, keys.size());
  const auto filter = [&](CompareOp op, std::int64_t operand) {
    ResidentDeleteSelectionFilter f;
    f.binding = before.key.binding;
    f.property = before.key.property;
    f.operation = op;
    f.operand = operand;
    return f;
  };
  // An empty window keeps no row (an integer is never below the least).
  if (count == 0) return Out(std::vector{filter(CompareOp::Less, INT64_MIN)});
  // Only the keys at the window's ends and just outside them are needed in
  // their sorted places (nulls last ascending, first descending, as the
  // host sorts them): each selection below keeps the smallest ones before
  // it, so the next one, taken among those, lands in its place overall.
  const auto sorts_before = [&](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    if (a.has_value() != b.has_value()) return before.ascending ? a.has_value() : !a.has_value();
    return a && (before.ascending ? *a < *b : *a > *b);
  };
  std::uint64_t end = keys.size();
  for (const std::uint64_t at : {from + count, from + count - 1, from, from - 1}) {
    if (at >= end) continue;  // past the rows, or before the first
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(at),
                     keys.begin() + static_cast<std::ptrdiff_t>(end), sorts_before);
    end = at;
  }
  const auto& first = keys[from];
  const auto& last = keys[from + count - 1];
  if (!first || !last || (from > 0 && keys[from - 1] == first) ||
      (from + count < keys.size() && keys[from + count] == last))
    return Out();
  std::vector<ResidentDeleteSelectionFilter> out{
      filter(before.ascending ? CompareOp::GreaterOrEqual : CompareOp::LessOrEqual, *first),
      filter(before.ascending ? CompareOp::LessOrEqual : CompareOp::GreaterOrEqual, *last)};
  // The one that keeps fewer rows first: the other then reads only those.
  std::uint64_t kept[2] = {0, 0};
  for (const auto& k : keys)
    for (std::size_t i = 0; i < 2; ++i) kept[i] += k && execution::compare_i64(*k, out[i].operation, out[i].operand);
  if (kept[1] < kept[0]) std::swap(out[0], out[1]);
  return Out(std::move(out));
}

// The commands that delete the rows of the host's window over the selected
// rows in node id order: each command once per row of the window, naming
// the row by its place among the selected rows; over an empty window, once
// past the last row (it deletes nothing). None where the window needs more
// commands than a request holds.
types::Result<std::optional<std::vector<ResidentDeleteCommand>>> window_commands(
    const execution::ExecutionBackend& backend, const ResidentDeleteRequest& q, const BeforePaging& before,
    const types::CancellationToken& cancel) {
  using Out = std::optional<std::vector<ResidentDeleteCommand>>;
  const std::vector<std::uint64_t> ids = QV_TRY(backend.delete_selected_node_ids(q, cancel));
  std::vector<std::uint32_t> order(ids.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  const auto [from, count] = paged_window(before.paging, ids.size());
  const std::uint64_t each = std::max<std::uint64_t>(count, 1);
  if (q.commands.empty() || each > 65535 / q.commands.size()) return Out();
  std::vector<ResidentDeleteCommand> out;
  for (const ResidentDeleteCommand& c : q.commands)
    for (std::uint64_t k = 0; k < each; ++k) {
      ResidentDeleteCommand command = c;
      command.selector = ResidentDeleteTargetSelector::collected_ordinal(
          count == 0 ? static_cast<std::uint32_t>(ids.size()) : order[from + k]);
      out.push_back(std::move(command));
    }
  return Out(std::move(out));
}

}  // namespace

types::Result<std::optional<ResidentDeleteWrite>> run_delete_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  // The shape first, against a placeholder generation: pinning settles the
  // image's held changes, so it is asked only for a DELETE of this family.
  const CompileInputs inputs = compile_inputs(in);
  // The host narrows its first MATCH's candidates by the planned comparison
  // through the image it reads from, and reads only those; without one it
  // reads every candidate.
  std::optional<PhysicalPlan> unnarrowed;
  if (const auto* m = plan.operators.empty() ? nullptr : plan.operators.front().get<op::Match>();
      m && m->access_path.get<access::PropertyComparisonScan>()) {
    const bool narrowed = in.backend && in.backend->resident_bookmark(in.project) == in.expected_bookmark &&
                          in.backend->resident_graph_revision(in.project) == in.graph->revision();
    if (!narrowed) {
      unnarrowed = plan;
      unnarrowed->operators.front().get<op::Match>()->access_path = ScanAccessPath{};
    }
  }
  const PhysicalPlan& planned = unnarrowed ? *unnarrowed : plan;
  execution::ResidentWriteGeneration probe;
  probe.project = in.project;
  probe.expected_bookmark = in.expected_bookmark;
  probe.catalog_generation = in.names->optimizer_generation();
  probe.execution = {1, 1};
  auto shape = compile_guarded_delete(planned, inputs, probe, false);
  if (!shape) {
    if (leaves_to_host(shape.error())) return declined<ResidentDeleteWrite>();
    return types::fail(std::move(shape.error()));
  }
  if (!*shape) return declined<ResidentDeleteWrite>();

  const execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  if (!backend || !owns_snapshot(*backend, in) || !backend->supports_native_delete())
    return declined<ResidentDeleteWrite>();
  const std::shared_ptr<const execution::ResidentReference> resident = backend->delete_image(in.project);
  if (!resident) return declined<ResidentDeleteWrite>();
  std::uint64_t guard_nodes = 1;
  if ((*shape)->guard) {
    // Without a guard node the statement deletes nothing and reads only the
    // guard's candidates: the host's to answer.
    // The backend runs it over its image of the project, the one pinned above
    // (the DELETE's own run checks it is still that generation).
    if (!backend->supports_native_node_pipeline()) return declined<ResidentDeleteWrite>();
    auto guard = backend->execute_node_pipeline(*(*shape)->guard, in.execution->cancellation);
    if (!guard) {
      if (leaves_to_host(guard.error())) return declined<ResidentDeleteWrite>();
      return types::fail(std::move(guard.error()));
    }
    if (guard->start_rows.empty()) return declined<ResidentDeleteWrite>();
    guard_nodes = guard->start_rows.size();
  }
  ResidentDeleteRequest q = std::move((*shape)->request);
  q.expected_graph_revision = resident->graph_revision;
  q.expected_layout_version = resident->layout_version;
  q.execution = fresh_execution_id();
  if (q.variable_path_selection) {
    // The path selection runs on the same generation, as the same execution.
    q.variable_path_selection->expected_bookmark = q.expected_bookmark;
    q.variable_path_selection->expected_graph_revision = q.expected_graph_revision;
    q.variable_path_selection->expected_layout_version = q.expected_layout_version;
    q.variable_path_selection->execution = q.execution;
  }
  q.seal();
  // Not on this backend: the host answers; any other failure is the
  // statement's.
  const auto refused = [](types::Error e) -> types::Result<std::optional<ResidentDeleteWrite>> {
    if (leaves_to_host(e)) return declined<ResidentDeleteWrite>();
    return types::fail(std::move(e));
  };
  if ((*shape)->paged) {
    std::uint64_t id = 0;
    for (const auto& o : q.obligations()) id = std::max(id, o.id);
    if ((*shape)->before.by_node_id) {
      auto window = window_commands(*backend, q, (*shape)->before, in.execution->cancellation);
      if (!window) return refused(std::move(window.error()));
      if (!*window) return declined<ResidentDeleteWrite>();
      for (std::size_t c = 0; c < (*window)->size(); ++c) {
        ResidentDeleteCommand& command = (**window)[c];
        command.rhs_obligation = obligation(++id, OKind::MutationRhs, Scope::Kind::MutationCommand, c);
        command.effect_obligation = obligation(++id, OKind::MutationEffect, Scope::Kind::MutationCommand, c);
      }
      q.commands = std::move(**window);
    } else {
      auto window = window_filters(*backend, q, (*shape)->before, in.execution->cancellation);
      if (!window) return refused(std::move(window.error()));
      if (!*window) return declined<ResidentDeleteWrite>();
      for (ResidentDeleteSelectionFilter& f : **window) {
        if (q.selection_filters.size() >= 65535) return declined<ResidentDeleteWrite>();
        f.obligation = obligation(++id, OKind::Filter, Scope::Kind::Filter, q.selection_filters.size());
        q.selection_filters.push_back(std::move(f));
      }
    }
    q.seal();
    if (auto valid = q.validate(); !valid) return refused(std::move(valid.error()));
  }
  QV_CHECK(types::check_execution(*in.execution));
  auto raw = backend->execute_delete_pipeline(q, in.execution->cancellation);
  if (!raw) return refused(std::move(raw.error()));
  ResidentDeleteWrite out;
  const auto road = execution::mutation_road(*backend);
  out.result = QV_TRY(execution::ResidentDeleteResult::validate_for_publication(std::move(*raw), q, road));
  if (((*shape)->guard || (*shape)->ascending) && out.result.final_relation &&
      !(q.continuation->output.source.kind == execution::ResidentDeleteOutputSource::Kind::Integer &&
        q.continuation->output.source.integer.kind == execution::ResidentDeleteIntegerSource::Kind::Aggregate)) {
    // The rows' values once per guard node, in the host's order (the guard
    // outermost; sorted, each value's repetitions together), then their
    // SKIP and LIMIT; more than the statement may return is the host's to
    // answer.
    execution::ResidentDeleteFinalRelation& f = *out.result.final_relation;
    std::vector<std::uint64_t> order;
    if ((*shape)->ascending) {
      // Nulls last ascending, first descending; equal values are equal rows.
      const bool up = *(*shape)->ascending;
      order.resize(f.row_count);
      for (std::uint64_t i = 0; i < f.row_count; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        if (f.validity[a] != f.validity[b]) return up ? f.validity[a] > f.validity[b] : f.validity[a] < f.validity[b];
        return f.validity[a] && (up ? f.values[a] < f.values[b] : f.values[a] > f.values[b]);
      });
    }
    std::uint64_t from = 0, count = 0;
    if (__builtin_mul_overflow(f.row_count, guard_nodes, &count)) return declined<ResidentDeleteWrite>();
    for (const execution::ResidentDeletePostStage& st : (*shape)->tail.paging) {
      if (st.kind == execution::ResidentDeletePostStage::Kind::Skip) {
        const std::uint64_t skipped = std::min(st.rows, count);
        from += skipped;
        count -= skipped;
      } else {
        count = std::min(count, st.rows);
      }
    }
    if (count > inputs.row_budget) return declined<ResidentDeleteWrite>();
    execution::ResidentDeleteFinalRelation paged;
    paged.values.reserve(count);
    paged.validity.reserve(count);
    for (std::uint64_t i = from; i < from + count; ++i) {
      const std::uint64_t at = order.empty() ? i % f.row_count : order[i / guard_nodes];
      paged.values.push_back(f.values[at]);
      paged.validity.push_back(f.validity[at]);
    }
    paged.row_count = count;
    if (const auto& aggregate = (*shape)->tail.aggregate) {
      // The host's count or sum of the paged rows, in their order (a sum
      // that overflows on the way is the host's to report).
      std::int64_t value = 0;
      if (aggregate->kind == execution::ResidentDeletePostStage::Kind::Count) {
        if (count > INT64_MAX) return declined<ResidentDeleteWrite>();
        value = static_cast<std::int64_t>(count);
      } else {
        for (std::uint64_t i = 0; i < count; ++i)
          if (paged.validity[i] && __builtin_add_overflow(value, paged.values[i], &value))
            return declined<ResidentDeleteWrite>();
      }
      paged.values.assign(1, (*shape)->tail.constant.value_or(value));
      paged.validity.assign(1, 1);
      paged.row_count = 1;
    }
    f = std::move(paged);
  }
  if (guard_nodes > 1) {
    // The host's rows are the rest's once per guard node: so are their
    // count and a sum over them. Past the integer range the host answers.
    std::uint64_t rows = 0;
    if (__builtin_mul_overflow(out.result.selected_rows, guard_nodes, &rows) || rows > INT64_MAX)
      return declined<ResidentDeleteWrite>();
    out.result.selected_rows = rows;
    if (out.result.final_relation &&
        q.continuation->output.source.kind == execution::ResidentDeleteOutputSource::Kind::Integer &&
        q.continuation->output.source.integer.kind == execution::ResidentDeleteIntegerSource::Kind::Aggregate) {
      for (std::size_t i = 0; i < out.result.final_relation->values.size(); ++i) {
        std::int64_t& v = out.result.final_relation->values[i];
        if (out.result.final_relation->validity[i] &&
            __builtin_mul_overflow(v, static_cast<std::int64_t>(guard_nodes), &v))
          return declined<ResidentDeleteWrite>();
      }
    }
  }
  if (!(*shape)->after_aggregate.empty() && out.result.final_relation) {
    // The one aggregated row, kept or dropped as the host's WHERE does:
    // over an integer that is never null none of its tests can fail.
    execution::ResidentDeleteFinalRelation& f = *out.result.final_relation;
    if (f.row_count != 1 || !f.validity[0]) return declined<ResidentDeleteWrite>();
    const std::int64_t v = f.values[0];
    const bool kept = std::all_of(
        (*shape)->after_aggregate.begin(), (*shape)->after_aggregate.end(),
        [&](const execution::ResidentDeletePostStage& st) {
          const std::int64_t x =
              st.source.kind == execution::ResidentDeleteIntegerSource::Kind::Constant ? st.source.constant : v;
          return st.kind == execution::ResidentDeletePostStage::Kind::FilterIntegerCompare
                     ? execution::compare_i64(x, st.comparison, st.operand)
                     : execution::resident_delete_remainder(x, st.divisor) == st.operand;
        });
    if (!kept) {
      f.row_count = 0;
      f.values.clear();
      f.validity.clear();
    } else if ((*shape)->constant) {
      f.values[0] = *(*shape)->constant;
    }
  }
  if ((*shape)->deleted_count && out.result.selected_rows > 0)
    return types::fail(types::ErrorCode::QueryType, "DeletedEntityAccess: {} was deleted in this query",
                       *(*shape)->deleted_count == types::EntityKind::Node ? "node" : "relationship");
  out.request = std::make_shared<const ResidentDeleteRequest>(std::move(q));
  return std::optional<ResidentDeleteWrite>(std::move(out));
}

}  // namespace qv::cypher::resident
