#include "execution/cpu/cpu_delete.h"

#include <algorithm>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_write_entry.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;

constexpr std::uint64_t kPollRows = 4096;

std::unexpected<types::Error> error(ErrorCode code, const char* message) { return types::fail(code, message); }

ResidentExecutionReceipt receipt(const ResidentDeleteRequest& q, const ResidentExecutionObligation& o, std::uint64_t in,
                                 std::uint64_t out) {
  return {q.execution, o, in, out, ResidentDeviceCompletion::CpuReference};
}

// The selection's rows of one binding (at most one hop: start, end and the
// hop's relationship).
Result<const std::vector<std::uint32_t>*> column_of(const ResidentNodePipelineResult& rows,
                                                    const ResidentEntityBinding& b) {
  if (b.kind == ResidentEntityBinding::Kind::Relationship) {
    if (b.hop != 0 || rows.final_relationship_rows.size() != rows.start_rows.size())
      return error(ErrorCode::QueryType, "resident relationship binding is absent from the mutation row stream");
    return &rows.final_relationship_rows;
  }
  if (b.node.kind == ResidentNodeBinding::Kind::Start) return &rows.start_rows;
  if (b.node.kind == ResidentNodeBinding::Kind::End && rows.end_rows.size() == rows.start_rows.size())
    return &rows.end_rows;
  return error(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
}

std::uint16_t side_of(const ResidentEntityBinding& b) {
  return b.kind == ResidentEntityBinding::Kind::Relationship ? kRelationshipSide : std::uint16_t{0};
}

bool filter_passes(std::int64_t v, const ResidentDeleteSelectionFilter& f) {
  const std::int64_t value = f.modulus ? resident_delete_remainder(v, *f.modulus) : v;
  return compare_i64(value, f.operation, f.operand);
}

struct NodeTarget {
  std::uint64_t id = 0;
  std::uint32_t row = 0;
  std::uint32_t source_row = 0;
  std::uint16_t command = 0;
};

// Intents keyed (relationships before nodes, id); the first claim stays.
bool intent_before(const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
  const bool ar = a.target_kind == types::EntityKind::Relationship;
  const bool br = b.target_kind == types::EntityKind::Relationship;
  if (ar != br) return ar;
  return a.target_id < b.target_id;
}
bool same_target(const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
  return a.target_kind == b.target_kind && a.target_id == b.target_id;
}

}  // namespace

Result<ResidentDeleteResult> execute_cpu_delete(const ResidentDeleteRequest& q, const CpuResident& image,
                                                const DeviceMemoryGovernor& governor,
                                                const types::CancellationToken& cancel) {
  ResidentNodePipelineResult rows = QV_TRY(run_cpu_node_pipeline(image, governor, q.selection, cancel));
  const std::size_t n = rows.start_rows.size();
  for (const auto* column : {&rows.end_rows, &rows.final_relationship_rows})
    if (!column->empty() && column->size() != n)
      return error(ErrorCode::CorruptStorage, "resident DELETE selection returned misaligned entity columns");
  std::vector<ResidentExecutionReceipt> receipts;
  receipts.reserve(q.obligations().size());
  receipts.push_back(receipt(q, q.selection_obligation, n, n));

  std::vector<std::uint32_t> kept(n);
  for (std::uint32_t i = 0; i < n; ++i) kept[i] = i;
  for (const auto& f : q.selection_filters) {
    const std::vector<std::uint32_t>& column = *QV_TRY(column_of(rows, f.binding));
    std::vector<std::uint32_t> next;
    next.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (!f.property) continue;
      const std::uint32_t row = column[kept[k]];
      if (row == kResidentNullRow) continue;
      const types::ScalarValue v = QV_TRY(image.mutation_property_value(side_of(f.binding), row, *f.property));
      if (v.is_null()) continue;
      // A float or text compares or divides on the host's own terms.
      if (v.kind() != types::ValueKind::Integer)
        return error(ErrorCode::GpuAdmissionFailure,
                     "resident DELETE selection filter met a value that is not an integer");
      if (filter_passes(v.as_integer(), f)) next.push_back(kept[k]);
    }
    receipts.push_back(receipt(q, f.obligation, kept.size(), next.size()));
    kept = std::move(next);
  }
  const std::uint64_t selected = kept.size();

  // The read set: every entity the selection matched, before the filters
  // judged it, as the host's MATCH records them before its WHERE.
  std::vector<ResidentMutationReadDependency> reads;
  auto read_column = [&](const std::vector<std::uint32_t>& column, types::EntityKind kind) {
    if (column.size() != n) return;
    for (std::uint32_t row : column)
      if (row != kResidentNullRow) reads.push_back({kind, row});
  };
  read_column(rows.start_rows, types::EntityKind::Node);
  read_column(rows.end_rows, types::EntityKind::Node);
  read_column(rows.final_relationship_rows, types::EntityKind::Relationship);
  std::sort(reads.begin(), reads.end());
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  QV_CHECK(stamp_read_dependencies(image, reads));
  if (reads.size() > q.maximum_read_dependencies)
    return error(ErrorCode::ResultBudgetExceeded, "resident DELETE read dependencies exceeded their admitted capacity");
  receipts.push_back(receipt(q, q.read_dependency_obligation, reads.size(), reads.size()));

  // Targets, row-major; the first claim of an entity stays.
  std::vector<const std::vector<std::uint32_t>*> targets;
  for (const auto& c : q.commands) targets.push_back(QV_TRY(column_of(rows, c.target)));
  std::vector<std::uint64_t> attempts(q.commands.size(), 0);
  std::vector<ResidentDeleteIntent> intents;
  std::vector<NodeTarget> nodes;
  for (std::uint64_t i = 0; i < selected; ++i) {
    if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (i > UINT32_MAX) return error(ErrorCode::ResultBudgetExceeded, "resident DELETE source row exceeds u32");
    for (std::size_t c = 0; c < q.commands.size(); ++c) {
      const std::uint32_t row = (*targets[c])[kept[i]];
      auto target = QV_TRY(image.mutation_target_id(side_of(q.commands[c].target), row));
      if (!target) continue;
      ++attempts[c];
      const auto source = static_cast<std::uint32_t>(i);
      const auto command = static_cast<std::uint16_t>(c);
      intents.push_back({source, command, target->first, target->second, ResidentDeleteIntentOrigin::Explicit});
      if (target->first == types::EntityKind::Node) nodes.push_back({target->second, row, source, command});
    }
  }
  auto first_claims = [](auto& list, auto before, auto same) {
    std::stable_sort(list.begin(), list.end(), before);
    list.erase(std::unique(list.begin(), list.end(), same), list.end());
  };
  first_claims(intents, intent_before, same_target);
  first_claims(
      nodes, [](const NodeTarget& a, const NodeTarget& b) { return a.id < b.id; },
      [](const NodeTarget& a, const NodeTarget& b) { return a.id == b.id; });

  // Explicitly deleted relationships lead the sorted intents.
  const auto relationship_end = std::find_if(intents.begin(), intents.end(), [](const ResidentDeleteIntent& x) {
    return x.target_kind != types::EntityKind::Relationship;
  });
  std::vector<std::uint64_t> explicit_relationships;
  for (auto it = intents.begin(); it != relationship_end; ++it) explicit_relationships.push_back(it->target_id);
  std::vector<ResidentDeleteIntent> detached;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const NodeTarget& node = nodes[k];
    const bool detach = q.commands[node.command].detach;
    const auto incident = QV_TRY(image.active_incident_delete_edges(node.row));
    for (const auto& [edge, edge_row] : incident) {
      if (detach) {
        detached.push_back({node.source_row, node.command, types::EntityKind::Relationship, edge.value,
                            ResidentDeleteIntentOrigin::DetachIncident});
      } else if (!std::binary_search(explicit_relationships.begin(), explicit_relationships.end(), edge.value)) {
        return error(ErrorCode::QueryType, "DeleteConnectedNode: node still has relationships");
      }
    }
  }
  if (!detached.empty()) {
    // Explicit claims first, then the nodes' in ascending node id order, so
    // that a shared relationship keeps its earliest claim.
    intents.insert(intents.end(), detached.begin(), detached.end());
    first_claims(intents, intent_before, same_target);
  }
  if (intents.size() > q.maximum_delete_intents)
    return error(ErrorCode::ResultBudgetExceeded, "resident DELETE intents exceeded their admitted capacity");

  std::vector<std::uint64_t> effects(q.commands.size(), 0);
  for (const auto& intent : intents) ++effects[intent.command];
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    receipts.push_back(receipt(q, q.commands[c].rhs_obligation, selected, attempts[c]));
    receipts.push_back(receipt(q, q.commands[c].effect_obligation, attempts[c], effects[c]));
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return ResidentDeleteResult::completed(q, ResidentDeviceCompletion::CpuReference, selected, std::move(attempts),
                                         std::move(intents), std::move(reads), std::move(receipts));
}

Result<ResidentDeleteResult> execute_cpu_delete_pipeline(const CpuBackend& backend, const ResidentDeleteRequest& q,
                                                         const types::CancellationToken& cancel) {
  const CpuWriteImage image =
      QV_TRY(cpu_write_image(backend, q, "DELETE", cancel, [&](const CpuResident&) { return q.scratch_bytes(); }));
  return execute_cpu_delete(q, *image.resident, backend.governor(), cancel);
}

}  // namespace qv::execution
