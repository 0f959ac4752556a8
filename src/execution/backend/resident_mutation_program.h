#pragma once
// The node-pipeline mutation program: SET and REMOVE items applied to the
// entities a node pipeline selects, as a small register machine (value
// instructions in single assignment form, owned in contiguous ranges by
// commands), with the claims a backend answers and the checks they pass
// before anything is published (docs/resident-mutations.md).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {
// The node pipeline request keeps an empty placeholder of these names that
// no backend runs; until the two meet, the program travels beside the
// pipeline request, in a namespace of its own.
namespace node_mutation {

// Whether writing `written` over `current` changes nothing, as a SET
// decides it: the same variant and payload, floats by their bits (so -0.0
// over 0.0 is a change) and NaN equal to NaN.
bool unchanged_property_value(const types::ScalarValue& current, const types::ScalarValue& written) noexcept;

// Instruction i defines register i. Property and Add are semantic and own an
// expression obligation each; constants own none.
struct ResidentMutationValueInstruction {
  enum class Kind : std::uint8_t { Constant, Property, Add };
  Kind kind = Kind::Constant;
  types::ScalarValue constant;      // Constant
  ResidentEntityBinding binding;    // Property: the entity read
  std::uint16_t property_name = 0;  // Property
  std::optional<types::PropertyId> property;
  std::uint16_t left = 0;  // Add: earlier registers of the same command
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
  friend bool operator==(const ResidentMutationCommand&, const ResidentMutationCommand&) = default;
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
  std::uint64_t max_intents = 0;

  // The first broken rule, given the pipeline's native filter stage count;
  // QueryType for a malformed program, ResultBudgetExceeded past the compact
  // widths.
  types::Result<void> validate(std::size_t filter_stages) const;
  // The obligations a result answers, in receipt order: selection, filters,
  // expressions, then per command its RHS and effect.
  std::vector<ResidentExecutionObligation> obligations() const;
  friend bool operator==(const ResidentMutationProgram&, const ResidentMutationProgram&) = default;
};

// Numbers the program's obligations as the compiler hands them out: 1 the
// selection, then the filters, the expressions in value order, and per
// command its RHS and effect.
void number_mutation_obligations(ResidentMutationProgram& program);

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

struct ResidentMutationProgramResult {
  ResidentExecutionId execution;
  std::vector<ResidentMutationIntent> intents;  // row-major, then command
  std::vector<ResidentExecutionReceipt> receipts;

  // Accepts the result of running `program` over `selected` rows (`targets`:
  // per selected row the stable id of the start node) on `completion`, or
  // names the first broken rule (CorruptStorage); what passes keeps only
  // the intents with an effect.
  static types::Result<ResidentMutationProgramResult> validate_for_publication(
      ResidentMutationProgramResult result, const ResidentMutationProgram& program, std::size_t filter_stages,
      const std::vector<std::uint64_t>& targets, ResidentDeviceCompletion completion);
  friend bool operator==(const ResidentMutationProgramResult&, const ResidentMutationProgramResult&) = default;
};

}  // namespace node_mutation
}  // namespace qv::execution
