#pragma once
// DELETE and DETACH DELETE as a resident program: the request (a node
// pipeline selection, integer filters over the selected rows, and one
// command per deleted binding), its obligations, fingerprint and checks, and
// the result a backend answers with: deletion intents, the rows read and one
// receipt per obligation. A backend never deletes anything; the executor
// publishes the intents only after `validate_for_publication` accepted them.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

using ResidentDeleteFingerprint = std::array<std::uint8_t, 32>;

// Keeps a selected row when the bound entity's property holds an integer v
// and (v mod `modulus`, when present, else v) `operation` `operand` holds.
// The remainder truncates (its sign follows v); INT64_MIN mod -1 is 0. A
// null or absent value drops the row; any other value is not the program's
// to judge, and the run is refused (GpuAdmissionFailure) so the host answers.
struct ResidentDeleteSelectionFilter {
  ResidentEntityBinding binding;
  std::optional<types::PropertyId> property;  // none: the key is unknown, every row drops
  std::optional<std::int64_t> modulus;        // never 0
  CompareOp operation = CompareOp::Eq;
  std::int64_t operand = 0;
  ResidentExecutionObligation obligation;  // Filter, scope Filter(k)
  friend bool operator==(const ResidentDeleteSelectionFilter&, const ResidentDeleteSelectionFilter&) = default;
};

// Deletes the bound entity of every selected row (a null binding makes no
// attempt). `detach` is the clause's: every command of a request shares it.
struct ResidentDeleteCommand {
  ResidentEntityBinding target;
  bool detach = false;
  ResidentExecutionObligation rhs_obligation;     // MutationRhs, scope MutationCommand(c)
  ResidentExecutionObligation effect_obligation;  // MutationEffect, scope MutationCommand(c)
  friend bool operator==(const ResidentDeleteCommand&, const ResidentDeleteCommand&) = default;
};

// The generation's catalog digest stays out of the fingerprint: DELETE
// names nothing by the catalog's names (its filters carry property ids).
struct ResidentDeleteRequest : ResidentWriteGeneration {
  ResidentDeleteFingerprint fingerprint{};
  ResidentExecutionObligation selection_obligation;        // MutationSelect, Selection
  ResidentExecutionObligation read_dependency_obligation;  // MutationReadSet, Selection
  ResidentNodePipelineRequest selection;
  std::vector<ResidentDeleteSelectionFilter> selection_filters;
  std::vector<ResidentDeleteCommand> commands;
  std::uint64_t maximum_delete_intents = 0;
  std::uint64_t maximum_read_dependencies = 0;

  // The digest of every field but `fingerprint` ("quorvanta.resident-delete-command.v2").
  ResidentDeleteFingerprint compute_fingerprint() const;
  void seal() { fingerprint = compute_fingerprint(); }
  // Selection, filters, read set, then rhs and effect per command.
  std::vector<ResidentExecutionObligation> obligations() const;
  // The first broken rule; GpuAdmissionFailure for a shape no backend runs.
  types::Result<void> validate() const;
  // 64 bytes an admitted intent and 16 a read dependency.
  types::Result<std::uint64_t> scratch_bytes() const;
  // The binding names a column of the selection's rows.
  bool binding_is_available(const ResidentEntityBinding& binding) const;
  friend bool operator==(const ResidentDeleteRequest&, const ResidentDeleteRequest&) = default;
};

enum class ResidentDeleteIntentOrigin : std::uint8_t { Explicit = 0, DetachIncident = 1 };

struct ResidentDeleteIntent {
  std::uint32_t source_row = 0;
  std::uint16_t command = 0;
  types::EntityKind target_kind = types::EntityKind::Node;
  std::uint64_t target_id = 0;
  ResidentDeleteIntentOrigin origin = ResidentDeleteIntentOrigin::Explicit;
  friend bool operator==(const ResidentDeleteIntent&, const ResidentDeleteIntent&) = default;
};

// What the publisher may use of an accepted result.
struct ValidatedResidentDeleteResult {
  std::vector<ResidentDeleteIntent> intents;  // relationships, then nodes, each by ascending id
  std::vector<ResidentMutationReadDependency> read_dependencies;
  std::uint64_t selected_rows = 0;
};

struct ResidentDeleteResult : ResidentWriteGeneration {
  ResidentDeleteFingerprint request_fingerprint{};
  ResidentDeleteFingerprint completion_fingerprint{};
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  std::uint64_t selected_rows = 0;
  std::vector<std::uint64_t> command_attempts;
  std::vector<ResidentDeleteIntent> intents;
  std::vector<ResidentMutationReadDependency> read_dependencies;  // ascending, no null row
  std::vector<ResidentExecutionReceipt> receipts;

  // Copies the request's provenance and seals the completion fingerprint.
  static ResidentDeleteResult completed(const ResidentDeleteRequest& request, ResidentDeviceCompletion completion,
                                        std::uint64_t selected_rows, std::vector<std::uint64_t> command_attempts,
                                        std::vector<ResidentDeleteIntent> intents,
                                        std::vector<ResidentMutationReadDependency> read_dependencies,
                                        std::vector<ResidentExecutionReceipt> receipts);
  // "quorvanta.resident-delete-completion.v1" over the request's fingerprint
  // and every field but `completion_fingerprint` and the reads' layers and
  // revisions (each read as its kind and row, as the digest always read it:
  // the publisher checks the stamps against the statement's graph).
  ResidentDeleteFingerprint compute_completion_fingerprint() const;
  // Replays what the request allows: provenance, receipts and the counts they
  // claim, intent order, kinds, origins and capacities, the read set's order.
  // The first broken rule is CorruptStorage (ResultBudgetExceeded for a
  // capacity); nothing of a failed result is used.
  static types::Result<ValidatedResidentDeleteResult> validate_for_publication(ResidentDeleteResult result,
                                                                               const ResidentDeleteRequest& request,
                                                                               ResidentMutationBackend backend);
  friend bool operator==(const ResidentDeleteResult&, const ResidentDeleteResult&) = default;
};

// The remainder of truncating division, with the one overflowing pair
// (INT64_MIN, -1) giving 0; `divisor` is never 0.
std::int64_t resident_delete_remainder(std::int64_t value, std::int64_t divisor) noexcept;

}  // namespace qv::execution
