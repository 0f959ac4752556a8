#pragma once
// The scheduled MERGE body and the run form every road reads today
// (ResidentMergeRequest), side by side: `lift` says a run-form request as
// a body plus, where the body's vocabulary cannot say all of it, one
// trailing extension; `lower` gives the run form back, so that
// `lower(lift(q))` is `q`. A statement the body can say lifts with no
// extension, and its fingerprint is the body's own (docs/merge-record.md).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_merge.h"
#include "types/error.h"

namespace qv::execution::bound_merge {

// What the run form says that the body cannot. Each field is set only
// where the body's own words give a different request back, so an empty
// extension is no extension at all.
struct ResidentMergeBodyExtension {
  // Per clause, empty when none needs it: the clause itself where its
  // command and semantic give another one back (a PathNode; a computed
  // key; an Incoming walk; a path's later clause; a scan of labelled
  // nodes; obligations numbered otherwise than the body says).
  std::vector<std::optional<execution::ResidentRowBoundRelationshipCommand>> clauses;
  // The whole list where one set is beyond the body's words (a row value,
  // a map entry, a computed value, an entity's map, an item number the
  // body does not give) or the list is not in the body's strict order.
  std::optional<std::vector<execution::ResidentRowBoundMergePropertySet>> property_sets;
  std::optional<std::vector<execution::ResidentRowBoundMergeLabelSet>> label_sets;
  // The whole list where an output is a type, an endpoint or a computed
  // value, or another column than the body's variant gives back.
  std::optional<std::vector<execution::ResidentMergeOutput>> outputs;
  // The list the statement unwinds, where the statement writes it.
  std::optional<ResidentQuantifierExpression> unwound;
  // The clauses run once, before the UNWIND.
  std::uint16_t once_clauses = 0;
  // The limits where there is not one per clause (a request built without
  // them has none).
  std::optional<std::vector<std::uint64_t>> candidate_limits;
  // The run form's bounds where they are not the ones its own derivation
  // gives (the body carries the bounds its schedule derives; lowering
  // derives the run form's again).
  std::optional<execution::ResidentRowBoundRelationshipCapacities> capacities;
  // The statement meets no rows at all (an UNWIND of an empty list that no
  // MERGE key reads): a body without input maps meets one.
  bool no_rows = false;

  bool empty() const noexcept;
  friend bool operator==(const ResidentMergeBodyExtension&, const ResidentMergeBodyExtension&) = default;
};

struct ResidentMergeLift {
  // The body with the generation, input rows, origins and layers around
  // it; its fingerprint is the body's.
  ResidentRowBoundRelationshipMergeRequest request;
  std::optional<ResidentMergeBodyExtension> extension;  // never an empty one
};

// Whether a lift or a lowering computes the fingerprint it carries. The
// fingerprint is a pass over every input row: a caller that only compares
// the parts or checks a result against them skips it (and must not read it).
enum class Sealing : bool { Skip, Fingerprint };

// How a lift says the run form's input rows: as the record says them (one
// empty row as no input maps; rows of one key value read only by MERGE keys
// as a leading UNWIND), or kept as the run's input maps, one lineage row
// each, as the CPU executor's payload counts them.
enum class Rows : bool { AsTheRecord, AsInputs };
// The record says rows as an UNWIND only below this many: a literal holds
// 4,096 values, itself included.
inline constexpr std::uint64_t kUnwoundRowsLimit = 4096;

// A DELETE after every clause of the request: the entity slots it names,
// in written order, and whether it detaches. The run form does not carry
// them (the publisher runs them through the host's DELETE); the body says
// them as its last stages.
struct ResidentMergeDelete {
  std::vector<std::uint16_t> slots;
  bool detach = false;
  friend bool operator==(const ResidentMergeDelete&, const ResidentMergeDelete&) = default;
};

// The run-form request as a body and extension, with `deletes` as DELETE
// stages after the clauses' (lowering drops them again: the run form has
// none); fails only where the body's fingerprint cannot be computed or a
// DELETE names no clause's slot.
types::Result<ResidentMergeLift> lift(const execution::ResidentMergeRequest& q, Sealing sealing = Sealing::Fingerprint,
                                      Rows rows = Rows::AsTheRecord, std::span<const ResidentMergeDelete> deletes = {});

// The run form of a body and its extension (none: the body alone), sealed
// with the run form's fingerprint. DELETE stages after the last command are
// the statement's, not the run form's, and are left out.
types::Result<execution::ResidentMergeRequest> lower(const ResidentRowBoundRelationshipMergeRequest& request,
                                                     const ResidentMergeBodyExtension* extension,
                                                     Sealing sealing = Sealing::Fingerprint);
inline types::Result<execution::ResidentMergeRequest> lower(const ResidentMergeLift& lifted,
                                                            Sealing sealing = Sealing::Fingerprint) {
  return lower(lifted.request, lifted.extension ? &*lifted.extension : nullptr, sealing);
}

// The record the compiler makes of a run-form request: its lift, with a
// body said alone rebuilt through the builder, which derives its bounds
// and holds it to the body's rules. A body the builder refuses stays as
// lifted, with the refusal beside it; it lowers to the same request.
// `deletes`: the statement's DELETEs after the clauses, the body's last
// stages (lowering drops them).
struct ResidentMergeRecord {
  ResidentMergeLift lifted;
  std::optional<types::Error> refusal;
};
types::Result<ResidentMergeRecord> build_record(const execution::ResidentMergeRequest& q,
                                                std::span<const ResidentMergeDelete> deletes = {});

// The body's fingerprint when there is no extension; with one,
// "quorvanta.resident-row-mutation.bound-relationship-merge.extension.v1"
// over the body's fingerprint and the fingerprint of the run form the two
// lower to, which covers every field of the extension.
types::Result<ResidentDigest> fingerprint(const ResidentMergeLift& lifted);

}  // namespace qv::execution::bound_merge
