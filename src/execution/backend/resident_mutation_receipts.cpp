#include "execution/backend/resident_mutation_receipts.h"

#include <optional>

namespace qv::execution::node_mutation {
namespace {

std::unexpected<types::Error> corrupt(const char* m) { return types::fail(types::ErrorCode::CorruptStorage, m); }

using StageKind = ResidentMutationFilterStage::Kind;

// The expansion a stage filters candidates of (its hop; the correlated
// join past every hop), or none for a filter of the selected rows.
std::optional<std::uint32_t> expansion_of(const ResidentMutationFilterStage& s) {
  if (s.kind == StageKind::ExpansionPredicate) return s.first;
  if (s.kind == StageKind::CorrelatedPredicate) return 0x10000u;
  return std::nullopt;
}

}  // namespace

types::Result<void> validate_mutation_filter_receipts(const ResidentMutationProgram& program,
                                                      std::span<const ResidentMutationFilterStage> stages,
                                                      std::span<const ResidentExecutionReceipt> receipts,
                                                      std::uint64_t selected) {
  const std::size_t filters = program.filter_obligations.size();
  if (receipts.size() < 1 + filters) return corrupt("resident mutation result omitted an execution obligation receipt");
  if (filters != stages.size())
    return types::fail(types::ErrorCode::QueryType,
                       "resident mutation filter obligations do not cover every native filter stage");
  const ResidentExecutionReceipt& selection = receipts[0];
  const ResidentExecutionReceipt* previous_row_filter = nullptr;
  for (std::size_t k = 0; k < filters; ++k) {
    const ResidentExecutionReceipt& r = receipts[1 + k];
    if (r.obligation.scope.index >= stages.size())
      return corrupt("resident mutation filter receipt names an absent stage");
    const ResidentMutationFilterStage& stage = stages[r.obligation.scope.index];
    if (const auto expansion = expansion_of(stage)) {
      // A later filter of the same expansion reads what the one before kept.
      if (k > 0) {
        const ResidentExecutionReceipt& before = receipts[k];
        const auto before_expansion = expansion_of(stages[before.obligation.scope.index]);
        if (before_expansion == expansion && r.input_cardinality != before.output_cardinality)
          return corrupt("resident mutation expansion filter receipts do not form one candidate stream");
      }
      continue;
    }
    if (!previous_row_filter) {
      if (r.input_cardinality != selection.input_cardinality)
        return corrupt("resident mutation first selected-row filter does not consume the selection input stream");
    } else if (r.input_cardinality != previous_row_filter->output_cardinality) {
      return corrupt("resident mutation selected-row filter receipts do not form one row stream");
    }
    previous_row_filter = &r;
  }
  const std::uint64_t produced =
      previous_row_filter ? previous_row_filter->output_cardinality : selection.input_cardinality;
  if (produced != selected || selection.output_cardinality != selected)
    return corrupt("resident mutation selected-row filter receipts do not produce the selected row count");
  return {};
}

}  // namespace qv::execution::node_mutation
