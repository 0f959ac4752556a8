#pragma once
// Values a MERGE statement computes itself: the list an UNWIND in front of
// its clauses reads, written as a literal, a value slot or split() of such.
// Nothing else is admitted, so that the value a backend works from is the
// one the host's evaluation gives. Pure functions; errors are values.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_quantifier.h"
#include "types/error.h"
#include "types/value.h"

namespace qv::execution {

// One optional value per value slot; an absent one is unbound.
using ResidentMergeSlotValues = std::vector<std::optional<ResidentQuantifierValue>>;

// Literal, Slot and Function(Split) of two arguments, at most 32 deep and
// 2,048 nodes in all (`nodes` counts across one top-level expression); a
// slot must be below `slot_count` and in `scope`. GpuAdmissionFailure, or
// QueryType for a split of another arity.
types::Result<void> resident_row_bound_validate_expression(const ResidentQuantifierExpression& expression,
                                                           const std::set<std::uint16_t>& scope,
                                                           std::uint16_t slot_count, std::uint32_t depth,
                                                           std::uint64_t& nodes);

// The value of an expression `resident_row_bound_validate_expression` admits.
// split() of a null is null; of two strings the pieces between the
// delimiter's occurrences, empty ones included; an empty delimiter or
// another kind is QueryType. A slot without a value, or a form outside the
// admitted ones, is CorruptStorage.
types::Result<ResidentQuantifierValue> resident_row_bound_evaluate_expression(
    const ResidentQuantifierExpression& expression, const ResidentMergeSlotValues& slots);

// Slot: 0 and the slot as u64; Literal: 1, the u64 32 and the value's
// structural hash; split: 2, 5, the argument count and each argument.
types::Result<void> resident_row_bound_hash_expression(ResidentFingerprintFeed& feed,
                                                       const ResidentQuantifierExpression& expression);

// Null, Boolean, integer, float and string as the same scalar kinds; a list
// or a map is refused (GpuAdmissionFailure): the MERGE records carry plain
// scalars only, so a computed list leaves the statement to the host.
types::Result<types::ScalarValue> resident_merge_value_to_scalar(const ResidentQuantifierValue& value);

// Cells, items and bytes of a value held in value slots.
struct ResidentRowBoundValueMetrics {
  std::uint64_t cells = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ResidentRowBoundValueMetrics&, const ResidentRowBoundValueMetrics&) = default;
};
// At most 32 deep and 4,096 values (`counter` counts across one value), map
// keys strictly ascending.
types::Result<ResidentRowBoundValueMetrics> resident_row_bound_value_metrics(const ResidentQuantifierValue& value,
                                                                             std::uint32_t depth,
                                                                             std::uint64_t& counter);

// Whether row `row` holds an entry of input key `key` (a null one
// included): a key the row lacks reads as null, but is no entry of the
// row's map. The row's keys ascend (`well_formed`).
bool resident_merge_row_holds(const ResidentRowMutationInputs& inputs, std::uint64_t row, std::uint16_t key);

}  // namespace qv::execution
