#pragma once
// A MERGE run's answer said as the scheduled body's payload, and the
// payload's publication check. A backend asked for the payload answers with
// it (resident_merge_answer.h): the CPU reference lifts its outcomes here,
// the device says its run through its packets; the check holds whatever it
// is given to the same rules.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_merge.h"
#include "types/error.h"

namespace qv::execution {
struct ResidentReference;
}

namespace qv::execution::bound_merge {

class ResidentDetachWalks;

// A request's lift as a backend made it for its payload, held for the
// payload's check to read instead of lifting the request again. Only `make`
// fills it, so what it holds is the lift of the request it names: by the
// fingerprint the seal computes over every field (the image's generation
// among them), with the capacities and the DELETEs it was lifted with. An
// unsealed request (no fingerprint) is never named.
class ResidentHeldLift {
 public:
  static types::Result<ResidentHeldLift> make(const ResidentMergeRequest& request,
                                              std::span<const ResidentMergeDelete> deletes = {});
  // The lift where it is of `request` with `deletes`, else null.
  const ResidentMergeLift* of(const ResidentMergeRequest& request,
                              std::span<const ResidentMergeDelete> deletes = {}) const;
  const ResidentMergeLift& lift() const noexcept { return lift_; }

 private:
  ResidentHeldLift() = default;
  ResidentDigest fingerprint_{};
  ResidentRowBoundRelationshipCapacities capacities_;
  std::vector<ResidentMergeDelete> deletes_;
  ResidentMergeLift lift_;
};

// A run's outcomes said as the payload of `lifted` (the request lifted to
// the body): per command its lineage stage, the entities created with their
// intents, the conditional actions that fired, the final rows and columns,
// and the run's reads. A property column's value and an entity-sourced
// SET's value are said where the run fixes them (resident_bound_merge_said.h)
// and left null, not said, elsewhere. `later_writes`: the statement writes
// after the request's clauses (plain SETs), so no column value is said.
// `image`: the image the run read, where a DETACH of a stored node finds
// the relationships it deletes (without one, such a DELETE is not lifted).
// `walks`: where given over `image`, the DETACH walks are kept there, for
// the check to read instead of walking again.
types::Result<ResidentRowBoundRelationshipMergeResult> lift_merge_result(
    const ResidentMergeRequest& request, const ResidentMergeLift& lifted, const ResidentMergeResult& result,
    bool later_writes = false, const ResidentReference* image = nullptr, ResidentDetachWalks* walks = nullptr);

// A property value a payload said of an entity (`property` a slot of the
// request's property names).
struct ResidentMergeSaidValue {
  ResidentRowCreateEntity entity;
  std::uint16_t property = 0;
  types::ScalarValue value;
};

// A DELETE clause after the clauses, as the body schedules it: its stage
// index, the entity slot of each target in written order, and DETACH.
struct ResidentMergeCheckedDelete {
  std::uint16_t stage = 0;
  std::vector<std::uint16_t> slots;
  bool detach = false;
};

// What a checked payload said that publication reads, carried beside its
// request: the values its columns said and, where the statement DELETEs
// after its clauses, those DELETEs: the stages, the intents (relationships
// first, each kind by identity), the final rows' bindings (`width` a row)
// and the reads.
struct ResidentMergeSaidValues {
  std::vector<ResidentMergeSaidValue> values;
  std::vector<ResidentMergeCheckedDelete> delete_stages;
  std::size_t stage_count = 0;
  std::vector<ResidentRowBoundDeleteIntent> delete_intents;
  std::vector<ResidentRowCreateEntity> entities;
  std::size_t width = 0;
  std::vector<ResidentMutationReadDependency> reads;
  // Each final row's input row; with `entities`, the relationships each
  // relationship clause selected, which publication binds.
  std::vector<std::uint64_t> row_sources;
  // The creations and conditional actions, published from here: the work
  // intents in list order, and the actions where the body's SET items are
  // the request's one for one (`property_actions_said`,
  // `label_actions_said`), so an action's item is the request's.
  std::vector<ResidentRowMutationWorkIntent> work_intents;
  std::vector<ResidentRowBoundMergePropertyAction> property_actions;
  std::vector<ResidentRowBoundMergeLabelAction> label_actions;
  bool creations_said = false;
  bool property_actions_said = false;
  bool label_actions_said = false;
};

// `lift_merge_result` over the request's lift.
types::Result<ResidentRowBoundRelationshipMergeResult> say_merge_payload(
    const ResidentMergeRequest& request, const ResidentMergeResult& result, bool later_writes = false,
    std::span<const ResidentMergeDelete> deletes = {}, const ResidentReference* image = nullptr,
    ResidentDetachWalks* walks = nullptr);

// Runs the payload's publication check over `payload` as a backend gave it
// (the request is lifted to the body it is checked against; nothing of the
// payload is lifted again or repaired; none is the record's refusal of a
// missing payload): a refusal is the check's error. A
// request built without its domains (the compiler always sets them) is held
// to the image it ran on, `node_count` and `relationship_count`, as the
// replay holds it. `deletes`: the statement's DELETEs after the clauses,
// whose intents the payload must say; `image` the image the statement ran
// on, for what a DETACH of a node deletes with it. Gives the property
// values the payload's columns said, by entity, for publication to hold
// what it returns to. `walks`: the lift's DETACH walks, read where they are
// of `image` (the check walks any other). The payload must name the
// request's generation, execution and fingerprint, and where `road` is
// given, that road's completion (the statement's caller always gives it).
// `held`: the backend's lift, read where it is of this request and
// `deletes` (the check lifts any other itself).
types::Result<std::vector<ResidentMergeSaidValue>> check_merge_payload(
    const ResidentMergeRequest& request, std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    std::uint64_t node_count, std::uint64_t relationship_count, bool later_writes = false,
    std::span<const ResidentMergeDelete> deletes = {}, const ResidentReference* image = nullptr,
    const ResidentDetachWalks* walks = nullptr, std::optional<ResidentMutationBackend> road = std::nullopt,
    const ResidentHeldLift* held = nullptr);

// Until publication reads the payload, its check beside the replay doubles
// a statement's checking: it runs where QV_CHECK_MERGE_PAYLOADS=1 asks for
// it, as the test suites do.
// `check_merge_payload`, giving all that publication reads of the payload.
types::Result<ResidentMergeSaidValues> check_merge_payload_for_publication(
    const ResidentMergeRequest& request, std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    std::uint64_t node_count, std::uint64_t relationship_count, bool later_writes = false,
    std::span<const ResidentMergeDelete> deletes = {}, const ResidentReference* image = nullptr,
    const ResidentDetachWalks* walks = nullptr, std::optional<ResidentMutationBackend> road = std::nullopt,
    const ResidentHeldLift* held = nullptr);

bool checks_merge_payloads();

}  // namespace qv::execution::bound_merge
