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
#include <string>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_variable_path.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

using ResidentDeleteFingerprint = std::array<std::uint8_t, 32>;

// Keeps a selected row when the bound entity's property holds an integer v
// and (v mod `modulus`, when present, else v) `operation` `operand` holds.
// The remainder truncates (its sign follows v); INT64_MIN mod -1 is 0. A
// null or absent value drops the row; any other value is not the program's
// to judge, and the run is refused (GpuAdmissionFailure) so the host answers.
//
// With `other` the row passes when the two properties compare true as the
// host compares them (integers and floats exactly, a NaN unordered, texts
// by their bytes; values of different kinds unequal and unordered, a null
// never passing); `modulus` and `operand` are unused then. A value of a
// kind other than a number, a Boolean or a text refuses the run.
struct ResidentDeleteFilterProperty {
  ResidentEntityBinding binding;
  std::optional<types::PropertyId> property;  // none: the key is unknown, reads as null
  friend bool operator==(const ResidentDeleteFilterProperty&, const ResidentDeleteFilterProperty&) = default;
};
struct ResidentDeleteSelectionFilter {
  ResidentEntityBinding binding;
  std::optional<types::PropertyId> property;  // none: the key is unknown, every row drops
  std::optional<std::int64_t> modulus;        // never 0
  CompareOp operation = CompareOp::Eq;
  std::int64_t operand = 0;
  ResidentExecutionObligation obligation;  // Filter, scope Filter(k)
  std::optional<ResidentDeleteFilterProperty> other;
  // Present: the row passes when the bound node's id is one of these
  // (ascending, distinct; none: no node passes), whatever its properties;
  // `property`, `modulus`, `operand` and `other` are unused then.
  std::optional<std::vector<std::uint64_t>> node_ids;
  friend bool operator==(const ResidentDeleteSelectionFilter&, const ResidentDeleteSelectionFilter&) = default;
};

// Which selected rows a command deletes the bound entity of: every one, or
// only the row at `index` (the `collect(x)[i]` of the statement).
struct ResidentDeleteTargetSelector {
  enum class Kind : std::uint8_t { EachSelectedRow = 0, CollectedOrdinal = 1 };
  Kind kind = Kind::EachSelectedRow;
  std::uint32_t index = 0;  // CollectedOrdinal only

  static ResidentDeleteTargetSelector each_selected_row() { return {}; }
  static ResidentDeleteTargetSelector collected_ordinal(std::uint32_t i) { return {Kind::CollectedOrdinal, i}; }
  friend bool operator==(const ResidentDeleteTargetSelector& a, const ResidentDeleteTargetSelector& b) {
    return a.kind == b.kind && (a.kind != Kind::CollectedOrdinal || a.index == b.index);
  }
};

// Deletes the bound entity of the rows its selector names (a null binding
// makes no attempt). `detach` is the clause's: every command of a request
// shares it.
struct ResidentDeleteCommand {
  ResidentEntityBinding target;
  ResidentDeleteTargetSelector selector;
  bool detach = false;
  ResidentExecutionObligation rhs_obligation;     // MutationRhs, scope MutationCommand(c)
  ResidentExecutionObligation effect_obligation;  // MutationEffect, scope MutationCommand(c)
  friend bool operator==(const ResidentDeleteCommand&, const ResidentDeleteCommand&) = default;
};

// An integer a continuation reads: a constant, the integer property of a
// selected entity as it was before the deletion (an absent property id
// reads as null), or the value of the continuation's one aggregating stage.
struct ResidentDeleteIntegerSource {
  enum class Kind : std::uint8_t { Constant = 0, Property = 1, Aggregate = 2 };
  Kind kind = Kind::Constant;
  std::int64_t constant = 0;                  // Constant
  ResidentEntityBinding binding;              // Property
  std::optional<types::PropertyId> property;  // Property

  static ResidentDeleteIntegerSource of_constant(std::int64_t v) { return {Kind::Constant, v, {}, {}}; }
  static ResidentDeleteIntegerSource of_property(ResidentEntityBinding b, std::optional<types::PropertyId> p) {
    return {Kind::Property, 0, b, p};
  }
  static ResidentDeleteIntegerSource of_aggregate() { return {Kind::Aggregate, 0, {}, {}}; }
  friend bool operator==(const ResidentDeleteIntegerSource&, const ResidentDeleteIntegerSource&) = default;
};

// The one column a continuation returns: an integer, the type of a selected
// relationship (null for a null relationship), or an entity known to be null.
struct ResidentDeleteOutputSource {
  enum class Kind : std::uint8_t { Integer = 0, RelationshipType = 1, NullEntity = 2 };
  Kind kind = Kind::Integer;
  ResidentDeleteIntegerSource integer;                 // Integer
  ResidentEntityBinding binding;                       // RelationshipType
  types::EntityKind entity = types::EntityKind::Node;  // NullEntity

  static ResidentDeleteOutputSource of_integer(ResidentDeleteIntegerSource s) {
    return {Kind::Integer, s, {}, types::EntityKind::Node};
  }
  static ResidentDeleteOutputSource of_relationship_type(ResidentEntityBinding b) {
    return {Kind::RelationshipType, {}, b, types::EntityKind::Node};
  }
  static ResidentDeleteOutputSource of_null_entity(types::EntityKind k) { return {Kind::NullEntity, {}, {}, k}; }
  friend bool operator==(const ResidentDeleteOutputSource&, const ResidentDeleteOutputSource&) = default;
};

// One step over the rows the DELETE passes on. FilterIntegerModuloEquals
// keeps a row whose source value v is not null and v mod `divisor`
// (truncating, INT64_MIN mod -1 = 0) equals `operand`; FilterIntegerCompare
// one whose v is not null and `v comparison operand` holds; Sum and Count
// aggregate to one row.
struct ResidentDeletePostStage {
  enum class Kind : std::uint8_t {
    Project = 0,
    FilterIntegerModuloEquals = 1,
    Skip = 2,
    Limit = 3,
    SumInteger = 4,
    Count = 5,
    FilterIntegerCompare = 6
  };
  Kind kind = Kind::Project;
  ResidentDeleteOutputSource output;     // Project
  ResidentDeleteIntegerSource source;    // the filters, SumInteger
  std::int64_t divisor = 1;              // FilterIntegerModuloEquals, never 0
  std::int64_t operand = 0;              // the filters
  CompareOp comparison = CompareOp::Eq;  // FilterIntegerCompare
  std::uint64_t rows = 0;                // Skip, Limit

  bool is_filter() const noexcept {
    return kind == Kind::FilterIntegerModuloEquals || kind == Kind::FilterIntegerCompare;
  }

  // Expression, Filter, Sort (Skip, Limit) or Aggregate.
  ResidentObligationKind obligation_kind() const noexcept;
  friend bool operator==(const ResidentDeletePostStage&, const ResidentDeletePostStage&) = default;
};

struct ResidentDeleteOutput {
  std::string name;
  ResidentDeleteOutputSource source;
  friend bool operator==(const ResidentDeleteOutput&, const ResidentDeleteOutput&) = default;
};

// The RETURN after the deletion: its stages, applied to the selected rows
// in order, and its one output column.
struct ResidentDeleteContinuation {
  std::vector<ResidentExecutionObligation> stage_obligations;  // one a stage, scope Expression(j)
  ResidentExecutionObligation final_relation_obligation;       // Sort, scope Expression(stage count)
  std::vector<ResidentDeletePostStage> stages;
  ResidentDeleteOutput output;
  std::uint64_t maximum_output_rows = 0;
  std::uint64_t maximum_output_cells = 0;  // one column: equals maximum_output_rows
  friend bool operator==(const ResidentDeleteContinuation&, const ResidentDeleteContinuation&) = default;
};

// The continuation's rows: one value a row (0 where null) and its validity.
struct ResidentDeleteFinalRelation {
  std::uint64_t row_count = 0;
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> validity;  // 1 present, 0 null
  friend bool operator==(const ResidentDeleteFinalRelation&, const ResidentDeleteFinalRelation&) = default;
};

// The generation's catalog digest stays out of the fingerprint: DELETE
// names nothing by the catalog's names (its filters carry property ids).
struct ResidentDeleteRequest : ResidentWriteGeneration {
  ResidentDeleteFingerprint fingerprint{};
  ResidentExecutionObligation selection_obligation;        // MutationSelect, Selection
  ResidentExecutionObligation read_dependency_obligation;  // MutationReadSet, Selection
  ResidentNodePipelineRequest selection;
  // The rows of an undirected path of any length between two nodes; the
  // selection then stands for its one hop (see exact_variable_path_delete_profile).
  std::optional<ResidentVariablePathRequest> variable_path_selection;
  // The OPTIONAL selection was proved empty: it yields one all-null row.
  bool selection_is_statically_empty = false;
  // What the host's MATCH reads before its WHERE that the selection's rows
  // miss (a start or a walk that a test or the WHERE drops before a row is
  // complete): every entity of their rows is read too. Each is a plain
  // pipeline of the pattern's first hops, its last node untested; one whose
  // final hop is optional walks from the starts the start's filters keep,
  // as the selection does.
  std::vector<ResidentNodePipelineRequest> read_selections;
  std::vector<ResidentDeleteSelectionFilter> selection_filters;
  // Present: the start candidates of the selection and of every read
  // selection are the visible nodes of these ids alone (ascending,
  // distinct), found by id rather than by a scan: the host's lookup of its
  // start by id, which reads no other start.
  std::optional<std::vector<std::uint64_t>> start_node_ids;
  std::vector<ResidentDeleteCommand> commands;
  std::optional<ResidentDeleteContinuation> continuation;
  // Entities a count after the DELETE reads on every selected row (a null
  // one is skipped): where the DELETE removed one of them on some row the
  // run fails with the host's DeletedEntityAccess, of the first's kind (the
  // compiler lists bindings of one kind only).
  std::vector<ResidentEntityBinding> counted_entities;
  std::uint64_t maximum_delete_intents = 0;
  std::uint64_t maximum_read_dependencies = 0;

  // The digest of every field but `fingerprint` ("quorvanta.resident-delete-command.v2").
  ResidentDeleteFingerprint compute_fingerprint() const;
  void seal() { fingerprint = compute_fingerprint(); }
  // Selection, filters, read set, rhs and effect per command, then the
  // continuation's stages and its final relation.
  std::vector<ResidentExecutionObligation> obligations() const;
  // The first broken rule; GpuAdmissionFailure for a shape no backend runs.
  types::Result<void> validate() const;
  // 64 bytes an admitted intent, 16 a read dependency, 9 an output cell,
  // and the path selection's own scratch.
  types::Result<std::uint64_t> scratch_bytes() const;
  // The binding names a column of the selection's rows.
  bool binding_is_available(const ResidentEntityBinding& binding) const;
  // The one admitted path shape: `MATCH (a)-[*]-(b) DETACH DELETE a, b
  // RETURN count(*)` (unlabelled, untyped, undirected, at least one hop).
  bool exact_variable_path_delete_profile() const;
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
  std::optional<ResidentDeleteFinalRelation> final_relation;  // exactly with a continuation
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
  std::optional<ResidentDeleteFinalRelation> final_relation;

  // Copies the request's provenance and seals the completion fingerprint.
  static ResidentDeleteResult completed(const ResidentDeleteRequest& request, ResidentDeviceCompletion completion,
                                        std::uint64_t selected_rows, std::vector<std::uint64_t> command_attempts,
                                        std::vector<ResidentDeleteIntent> intents,
                                        std::vector<ResidentMutationReadDependency> read_dependencies,
                                        std::vector<ResidentExecutionReceipt> receipts,
                                        std::optional<ResidentDeleteFinalRelation> final_relation = std::nullopt);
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
