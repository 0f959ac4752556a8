#pragma once
// The node-pipeline mutation program: SET and REMOVE items applied to the
// entities a node pipeline selects, as a small register machine (value
// instructions in single assignment form, owned in contiguous ranges by
// commands), with the claims a backend answers and the checks they pass
// before anything is published (docs/resident-mutations.md).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_segmented.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// Freezes a node pipeline under the mutation continuation it carries.
using ResidentMutationPipelineFingerprint = std::array<std::uint8_t, 32>;

// The program a node pipeline carries in its `mutation` field.
namespace node_mutation {

// Whether writing `written` over `current` changes nothing, as a SET
// decides it: the same variant and payload, floats by their bits (so -0.0
// over 0.0 is a change) and NaN equal to NaN.
bool unchanged_property_value(const types::ScalarValue& current, const types::ScalarValue& written) noexcept;

// Instruction i defines register i. Property, the arithmetic kinds and
// Coalesce are semantic and own an expression obligation each; constants own
// none. Coalesce is `left` unless it is null, then `right`: a call of n
// arguments is n - 1 of them folded from the left, every argument's register
// defined before the first, so every argument is evaluated as on the host.
struct ResidentMutationValueInstruction {
  enum class Kind : std::uint8_t { Constant, Property, Add, Subtract, Multiply, Divide, Modulo, Coalesce };
  Kind kind = Kind::Constant;
  types::ScalarValue constant;      // Constant
  ResidentEntityBinding binding;    // Property: the entity read
  std::uint16_t property_name = 0;  // Property
  std::optional<types::PropertyId> property;
  std::uint16_t left = 0;  // the arithmetic kinds and Coalesce: earlier registers of the same command
  std::uint16_t right = 0;

  static ResidentMutationValueInstruction of_constant(types::ScalarValue v) {
    ResidentMutationValueInstruction i;
    i.constant = std::move(v);
    return i;
  }
  bool semantic() const noexcept { return kind != Kind::Constant; }
  friend bool operator==(const ResidentMutationValueInstruction&, const ResidentMutationValueInstruction&) = default;
};

struct ResidentMutationMapEntry {
  std::uint16_t property_name = 0;
  std::uint16_t value = 0;  // register
  friend bool operator==(const ResidentMutationMapEntry&, const ResidentMutationMapEntry&) = default;
};

struct ResidentMutationOperation {
  enum class Kind : std::uint8_t {
    SetProperty,
    MergeProperties,
    ReplaceProperties,
    AddLabels,
    RemoveProperty,
    RemoveLabels,
  };
  Kind kind = Kind::SetProperty;
  ResidentEntityBinding target;
  std::uint16_t property_name = 0;                // SetProperty, RemoveProperty
  std::uint16_t value = 0;                        // SetProperty: register
  std::vector<ResidentMutationMapEntry> entries;  // MergeProperties, ReplaceProperties
  std::vector<std::uint16_t> labels;              // AddLabels, RemoveLabels: label-name indices

  bool labels_kind() const noexcept { return kind == Kind::AddLabels || kind == Kind::RemoveLabels; }
  friend bool operator==(const ResidentMutationOperation&, const ResidentMutationOperation&) = default;
};

struct ResidentMutationCommand {
  ResidentExecutionObligation rhs_obligation;     // MutationRhs, MutationCommand(c)
  ResidentExecutionObligation effect_obligation;  // MutationEffect, MutationCommand(c)
  std::uint16_t value_start = 0;
  std::uint16_t value_count = 0;
  ResidentMutationOperation operation;
  // The SET or REMOVE clause of the item, never decreasing. Along a path one entity may be met on several rows, and the
  // host runs each clause over every row before the next: a run meets the
  // commands clause by clause, each over every row. A row's own node is no
  // other row's, so without hops every command may stay in clause 0.
  std::uint16_t clause = 0;
  friend bool operator==(const ResidentMutationCommand&, const ResidentMutationCommand&) = default;
};

// A property of a bound entity as the continuation reads it: after the
// row's writes.
struct ResidentMutationPropertySource {
  ResidentEntityBinding binding;
  std::uint16_t property_name = 0;
  std::optional<types::PropertyId> property;
  friend bool operator==(const ResidentMutationPropertySource&, const ResidentMutationPropertySource&) = default;
};

struct ResidentMutationProjectionSource {
  enum class Kind : std::uint8_t {
    Entity,
    IntegerProperty,
    PropertyIsNotNull,
    PropertyCount,
    ComputedValue,
    AggregateInteger,
    RowValue,
  };
  Kind kind = Kind::Entity;
  ResidentEntityBinding binding;            // Entity, PropertyCount
  ResidentMutationPropertySource property;  // IntegerProperty, PropertyIsNotNull
  std::uint16_t computed = 0;               // ComputedValue; RowValue: index into the continuation's row values
  friend bool operator==(const ResidentMutationProjectionSource&, const ResidentMutationProjectionSource&) = default;
};

struct ResidentMutationPostStage {
  // CountRows counts the rows (`count(*)`, `count(x)` of a bound entity),
  // CountRowValues the rows whose row value is not null (`count(x.p)`),
  // CountBound the rows whose `binding` is not null (`count(m)` of an
  // entity an optional part binds).
  enum class Kind : std::uint8_t {
    Project,
    FilterIntegerModuloEquals,
    Skip,
    Limit,
    SumInteger,
    SumPropertyCount,
    CountRows,
    CountRowValues,
    CountBound,
  };
  Kind kind = Kind::Project;
  std::vector<ResidentMutationProjectionSource> columns;  // Project
  ResidentMutationPropertySource source;                  // FilterIntegerModuloEquals, SumInteger
  ResidentEntityBinding binding;                          // SumPropertyCount, CountBound
  std::int64_t divisor = 0;                               // FilterIntegerModuloEquals
  std::int64_t operand = 0;
  std::uint64_t rows = 0;      // Skip, Limit
  std::uint16_t computed = 0;  // CountRowValues: index into the continuation's row values

  ResidentObligationKind obligation_kind() const noexcept;
  friend bool operator==(const ResidentMutationPostStage&, const ResidentMutationPostStage&) = default;
};

// A value the continuation computes on each row after its writes: slot i
// of `expression` holds the i-th read as the row's writes left it, any
// further slots are the expression's own list variables.
struct ResidentMutationRowValue {
  std::vector<ResidentMutationPropertySource> reads;
  ResidentQuantifierExpression expression;
  std::uint16_t slot_count = 0;
  std::uint64_t list_capacity = 0;
  friend bool operator==(const ResidentMutationRowValue&, const ResidentMutationRowValue&) = default;
};

struct ResidentMutationOutput {
  std::string name;
  ResidentMutationProjectionSource source;
  friend bool operator==(const ResidentMutationOutput&, const ResidentMutationOutput&) = default;
};

// The statement's tail after its writes (`RETURN n`, `RETURN n.k`, a modulo
// filter, SKIP, LIMIT, one integer sum or count), run over the selected rows
// as the writes left them.
struct ResidentMutationContinuation {
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  // The pipeline's fingerprint with this field zeroed; stored by sealing.
  ResidentMutationPipelineFingerprint fingerprint{};
  // Predicates of the selection that the read set is scanned with; each is
  // one of the pipeline's own.
  std::vector<ResidentI64Predicate> initial_dependency_predicates;
  ResidentExecutionObligation read_dependency_obligation;  // MutationReadSet, Selection
  std::uint64_t maximum_read_dependencies = 0;
  ResidentExecutionObligation overlay_obligation;              // MutationRhs, Expression(values)
  std::vector<ResidentExecutionObligation> stage_obligations;  // Expression(values + j + 1)
  ResidentExecutionObligation final_relation_obligation;       // Sort, Expression(values + stages + 1)
  std::vector<ResidentMutationPostStage> stages;
  std::vector<ResidentMutationOutput> outputs;
  // Computes ComputedValue(0) once, over the unit source.
  std::optional<ResidentQuantifierProgramRequest> value_program;
  // Computes the remaining computed values, one global group over the graph.
  std::optional<ResidentSegmentedAggregationRequest> segmented_value_program;
  // The values RowValue(i) names, computed on every row.
  std::vector<ResidentMutationRowValue> row_values;
  std::uint64_t maximum_output_rows = 0;
  std::uint64_t maximum_output_cells = 0;
  std::uint64_t maximum_output_arena_bytes = 0;

  // In receipt order: read set, overlay, stages, final relation.
  std::vector<ResidentExecutionObligation> obligations() const;
  friend bool operator==(const ResidentMutationContinuation&, const ResidentMutationContinuation&) = default;
};

// Whether the continuation returns nothing but entities: at least one
// projection of entities only, paging around it, entity outputs.
bool resident_mutation_continuation_is_entity_only(const ResidentMutationContinuation& continuation);

// The one SET a program of one command writes: its target, property name
// and constant.
struct ResidentMutationConstantSet {
  ResidentEntityBinding target;
  std::uint16_t property_name = 0;
  types::ScalarValue value;
  friend bool operator==(const ResidentMutationConstantSet&, const ResidentMutationConstantSet&) = default;
};

struct ResidentMutationProgram {
  ResidentExecutionId execution;
  ResidentExecutionObligation selection_obligation;                 // MutationSelect, Selection
  std::vector<ResidentExecutionObligation> filter_obligations;      // one per native filter stage
  std::vector<ResidentExecutionObligation> expression_obligations;  // one per semantic instruction
  std::vector<std::string> property_names;
  std::vector<std::optional<types::PropertyId>> property_tokens;
  std::vector<std::string> label_names;
  std::vector<std::optional<types::LabelId>> label_tokens;
  std::vector<ResidentMutationValueInstruction> values;
  std::vector<ResidentMutationCommand> commands;
  // The items the compiler left out because their target is null on every
  // row (the host skips them without evaluating them). A program keeps at
  // least one command: where every item was left out there is no program,
  // and the host answers.
  std::uint16_t null_target_items = 0;
  std::uint64_t max_intents = 0;
  std::optional<ResidentMutationContinuation> continuation;

  // The first broken rule, given the pipeline's native filter stage count;
  // QueryType for a malformed program, ResultBudgetExceeded past the compact
  // widths.
  types::Result<void> validate(std::size_t filter_stages) const;
  // The obligations a result answers, in receipt order: selection, filters,
  // expressions, then per command its RHS and effect.
  std::vector<ResidentExecutionObligation> obligations() const;
  // `SET w.p = <list or map>` alone, under a continuation with a value
  // program; nothing for any other program.
  std::optional<ResidentMutationConstantSet> exact_document_constant_set() const;
  // `SET w.p = <text>` alone, under a continuation with both value programs.
  std::optional<ResidentMutationConstantSet> exact_string_constant_set() const;
  friend bool operator==(const ResidentMutationProgram&, const ResidentMutationProgram&) = default;
};

// Numbers the program's obligations as the compiler hands them out: 1 the
// selection, then the filters, the expressions in value order, per command
// its RHS and effect, then the continuation's (read set, overlay, stages,
// final relation) with their scopes.
void number_mutation_obligations(ResidentMutationProgram& program);
// Whether every scope `number_mutation_obligations` hands out fits its u16:
// past one, the numbering would wrap onto another obligation's scope.
types::Result<void> mutation_obligation_scopes_fit(const ResidentMutationProgram& program);

// What one command does to one selected row's entity, with the values and
// tokens resolved; `effect` when it changes something.
struct ResidentMutationIntentAction {
  ResidentMutationOperation::Kind kind = ResidentMutationOperation::Kind::SetProperty;
  std::uint16_t property_name = 0;            // SetProperty, RemoveProperty
  std::optional<types::PropertyId> property;  // its token
  types::ScalarValue value;                   // SetProperty
  struct Entry {
    std::uint16_t property_name = 0;
    types::ScalarValue value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;         // map operations, in command order
  std::vector<std::uint16_t> labels;  // label operations: the names that change
  friend bool operator==(const ResidentMutationIntentAction&, const ResidentMutationIntentAction&) = default;
};

struct ResidentMutationIntent {
  ResidentMutationIntentAction action;
  std::uint32_t row = 0;  // selected row
  std::uint16_t command = 0;
  bool relationship = false;
  bool effect = false;
  std::uint64_t target = 0;  // the entity's stable id
  friend bool operator==(const ResidentMutationIntent&, const ResidentMutationIntent&) = default;
};

// One returned column of a continuation, in output order.
struct ResidentMutationRelationColumn {
  enum class Kind : std::uint8_t { Entity, Integer, Computed, RowValue };
  Kind kind = Kind::Entity;
  ResidentEntityBinding binding;                         // Entity
  std::vector<std::uint32_t> slots;                      // Entity: dense rows
  ResidentMutationProjectionSource source;               // Integer: the source that produced it
  std::vector<std::int64_t> values;                      // Integer: 0 where null
  std::vector<std::uint8_t> validity;                    // Integer: 1 valid, 0 null
  std::uint16_t computed = 0;                            // Computed, RowValue: the value's index
  std::vector<ResidentQuantifierValue> computed_values;  // Computed, RowValue: one per row
  friend bool operator==(const ResidentMutationRelationColumn&, const ResidentMutationRelationColumn&) = default;
};

// What a continuation answered, and against which image.
struct ResidentMutationPipelineCompletion {
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  std::vector<ResidentMutationReadDependency> read_set;  // ascending
  std::uint64_t row_count = 0;
  std::uint64_t arena_bytes = 0;
  std::vector<ResidentMutationRelationColumn> columns;
  friend bool operator==(const ResidentMutationPipelineCompletion&,
                         const ResidentMutationPipelineCompletion&) = default;
};

struct ResidentMutationProgramResult {
  ResidentExecutionId execution;
  std::vector<ResidentMutationIntent> intents;  // row-major, then command
  // The program's receipts, then the continuation's.
  std::vector<ResidentExecutionReceipt> receipts;
  std::optional<ResidentMutationPipelineCompletion> completion;  // with a continuation

  // Accepts the result of running `program` over `selected` rows (`targets`:
  // per selected row the stable id of the start node) on `completion`, or
  // names the first broken rule (CorruptStorage); what passes keeps only
  // the intents with an effect.
  static types::Result<ResidentMutationProgramResult> validate_for_publication(
      ResidentMutationProgramResult result, const ResidentMutationProgram& program, std::size_t filter_stages,
      const std::vector<std::uint64_t>& targets, ResidentDeviceCompletion completion);
  friend bool operator==(const ResidentMutationProgramResult&, const ResidentMutationProgramResult&) = default;
};

// The continuation's part of that check: its receipts (after the
// program's), the generation and completion it ran against, its read set
// and the final relation's shape, column by column.
types::Result<void> validate_mutation_pipeline_completion(
    const ResidentMutationProgram& program, std::uint64_t selected, std::span<const ResidentExecutionReceipt> receipts,
    const std::optional<ResidentMutationPipelineCompletion>& completion, ResidentDeviceCompletion expected);

}  // namespace node_mutation
}  // namespace qv::execution
