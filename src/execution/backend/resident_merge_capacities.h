#pragma once
// The bounds a backend sizes a MERGE run by: its intent, lineage and output
// tables, its payload arenas and its scratch, derived from the request and
// its input rows, never chosen. The builder derives them; `validate`
// derives them again and refuses a request whose bounds differ; the
// publication check holds a backend's claims to them.

#include <cstdint>

#include "types/error.h"
#include "types/value.h"

namespace qv::execution {

struct ResidentMergeRequest;

struct ResidentRowBoundRelationshipCapacities {
  std::uint64_t node_domain = 0;          // node rows of the image (deleted slots included)
  std::uint64_t relationship_domain = 0;  // relationship rows of the image
  std::uint64_t max_rows = 0;             // the most rows any clause meets or yields
  std::uint64_t intents = 0;              // CREATE and MERGE intents
  std::uint64_t property_entries = 0;     // a clause's written keys at most, plus conditional SET rows
  std::uint64_t label_entries = 0;
  std::uint64_t node_lineage = 0;
  std::uint64_t relationship_lineage = 0;
  std::uint64_t unwind_lineage = 0;  // the rows arrive unwound: 0
  std::uint64_t local_relationships = 0;
  std::uint64_t value_slot_entries = 0;  // no value slots: 0
  std::uint64_t value_cells = 0;
  std::uint64_t value_items = 0;
  std::uint64_t value_bytes = 0;
  std::uint64_t dependencies = 0;  // node_domain + relationship_domain
  std::uint64_t output_values = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t scratch_bytes = 0;

  // From the request's clauses, candidate limits, SET items, outputs and
  // input rows, and the two domains it carries. A request without
  // candidate limits, or whose rows may exceed u64, has no bounds beyond
  // its domains (scratch 0; its result is held to none). Overflows are ResultBudgetExceeded and name what overflowed;
  // a broken stream is GpuAdmissionFailure; a damaged list or map document
  // among the values is CorruptStorage.
  static types::Result<ResidentRowBoundRelationshipCapacities> derive(const ResidentMergeRequest& q);
  friend bool operator==(const ResidentRowBoundRelationshipCapacities&,
                         const ResidentRowBoundRelationshipCapacities&) = default;
};

// The payload bytes a value occupies: a string's or bytes' length, a zoned
// datetime's zone name, a list's or map's canonical document (which must
// decode with that root); 0 for every other kind.
types::Result<std::uint64_t> resident_row_bound_scalar_payload_bytes(const types::ScalarValue& value);

}  // namespace qv::execution
