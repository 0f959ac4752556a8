#pragma once
// The CPU reference executor of nullable relation requests: the staged
// relation built stage by stage as columns of dense rows with an in-band null
// marker, candidate and relation filters in three-valued logic, exact null
// extension of optional stages and atomic OPTIONAL groups, one receipt per
// obligation and the typed output columns. Row order and receipt counts are
// the contract a device executor reproduces.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "execution/backend/resident_nullable_relation.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

struct CpuNullableRelationColumn {
  std::vector<std::uint32_t> values;  // dense rows or kNullableNullRow
  ResidentNullableRelationBindingKind kind = ResidentNullableRelationBindingKind::Node;
};

struct CpuNullableRelation {
  std::vector<std::uint32_t> lineage;  // parent row in the open OPTIONAL group's parent relation
  std::uint64_t row_count = 0;
  std::map<ResidentNullableRelationSlot, CpuNullableRelationColumn> columns;

  using Introduced = std::vector<std::pair<ResidentNullableRelationSlot, std::uint32_t>>;
  static CpuNullableRelation unit() { return {{0}, 1, {}}; }
  static CpuNullableRelation with_existing_columns(const CpuNullableRelation& templ, std::uint64_t capacity);
  types::Result<void> add_column(ResidentNullableRelationSlot slot, ResidentNullableRelationBindingKind kind,
                                 std::uint64_t capacity);
  types::Result<void> append_source_row(std::uint64_t row, const Introduced& introduced,
                                        CpuNullableRelation& target) const;
  bool aligned() const noexcept;
};

enum class CpuNullableTruth : std::uint8_t { False = 0, True = 1, Unknown = 2 };

// The indices, ascending, of the filters placed with exactly this variant
// and number.
std::vector<std::size_t> cpu_nullable_filter_indices(const std::vector<ResidentNullableRelationFilterStage>& filters,
                                                     ResidentNullableRelationFilterPlacement::Variant variant,
                                                     std::uint16_t number);

types::Result<CpuNullableTruth> cpu_nullable_predicate(const ResidentReference& resident,
                                                       const CpuNullableRelation& relation, std::uint64_t row,
                                                       const CpuNullableRelation::Introduced& introduced,
                                                       const ResidentNullableRelationPredicate& predicate,
                                                       std::uint8_t layers);

// Unsigned byte order, a prefix before its extensions.
bool cpu_nullable_compare_string(std::string_view left, std::string_view right, CompareOp op);

// The live nodes and relationships of the image in the layers: the visible
// counts a request is sized for.
types::Result<std::pair<std::uint64_t, std::uint64_t>> cpu_nullable_visible_rows(
    const ResidentReference& resident, std::uint8_t layers, const types::CancellationToken& cancel);

// Runs a validated request on the image of its generation.
types::Result<ResidentNullableRelationResult> execute_cpu_nullable_relation(
    const ResidentReference& resident, const ResidentNullableRelationRequest& request,
    const types::CancellationToken& cancel);

// The CPU backend's operation: validates, finds and checks the image, counts
// its visible rows against the capacities, admits the scratch and runs.
types::Result<ResidentNullableRelationResult> execute_nullable_relation(const CpuBackend& backend,
                                                                        const ResidentNullableRelationRequest& request,
                                                                        const types::CancellationToken& cancel);

}  // namespace qv::execution
