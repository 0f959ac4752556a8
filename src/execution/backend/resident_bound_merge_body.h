#pragma once
// The scheduled bound-relationship MERGE: the request body a resident MERGE
// compiles to (a row CREATE command stream, one semantic per command, and a
// schedule of command, UNWIND, projection and DELETE stages), its rules, the
// obligations it adds, the bounds a backend sizes its buffers by, and the
// payload a backend answers with. See docs/merge-record.md: this record is
// built beside ResidentMergeRequest, which every road still consumes.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/backend/resident_merge_capacities.h"
#include "execution/backend/resident_merge_values.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_records.h"
#include "types/blake3_hash.h"
#include "types/document.h"
#include "types/error.h"
#include "types/value.h"

// The record's names are the ones ResidentMergeRequest's family also uses
// for its own records, which it keeps until the body replaces it: they live
// apart here so that both can be used side by side.
namespace qv::execution::bound_merge {

// What one program command means; the program says only Match, Node or
// Relationship.
struct ResidentRowBoundRelationshipCommand {
  enum class Kind : std::uint8_t {
    NodeMatch = 0,
    OrderedNodeScan = 1,
    CreateNode = 2,
    CreateRelationship = 3,
    MergeNode = 4,
    MatchRelationship = 5,
    MergeRelationship = 6,
  };
  Kind kind = Kind::NodeMatch;
  std::vector<ResidentRowCreateProperty> keys;  // NodeMatch, OrderedNodeScan: sorted by property slot
  std::vector<std::uint16_t> types;             // MatchRelationship: type slots, sorted and unique
  bool undirected = false;                      // MatchRelationship, MergeRelationship

  static ResidentRowBoundRelationshipCommand node_match(std::vector<ResidentRowCreateProperty> keys = {}) {
    return {Kind::NodeMatch, std::move(keys), {}, false};
  }
  static ResidentRowBoundRelationshipCommand of(Kind kind) { return {kind, {}, {}, false}; }
  static ResidentRowBoundRelationshipCommand match_relationship(std::vector<std::uint16_t> types, bool undirected) {
    return {Kind::MatchRelationship, {}, std::move(types), undirected};
  }
  static ResidentRowBoundRelationshipCommand merge_relationship(bool undirected) {
    return {Kind::MergeRelationship, {}, {}, undirected};
  }
  friend bool operator==(const ResidentRowBoundRelationshipCommand&,
                         const ResidentRowBoundRelationshipCommand&) = default;
};

// --- the schedule ---------------------------------------------------------

struct ResidentRowBoundCommandStage {
  std::uint16_t command = 0;
  friend bool operator==(const ResidentRowBoundCommandStage&, const ResidentRowBoundCommandStage&) = default;
};
struct ResidentRowBoundUnwindStage {
  ResidentQuantifierExpression expression;
  ResidentExecutionObligation obligation;  // Expression, Expression(stage)
  std::uint16_t slot = 0;                  // the value slot it fills
  friend bool operator==(const ResidentRowBoundUnwindStage&, const ResidentRowBoundUnwindStage&) = default;
};
struct ResidentRowBoundProjectOutput {
  ResidentQuantifierExpression expression;
  std::uint16_t slot = 0;
  friend bool operator==(const ResidentRowBoundProjectOutput&, const ResidentRowBoundProjectOutput&) = default;
};
struct ResidentRowBoundProjectStage {
  std::vector<std::uint16_t> scope;                    // entity slots kept live: sorted and unique
  std::vector<ResidentRowBoundProjectOutput> outputs;  // strictly ascending by slot
  ResidentExecutionObligation obligation;              // Expression, Expression(stage)
  bool retain_values = false;
  friend bool operator==(const ResidentRowBoundProjectStage&, const ResidentRowBoundProjectStage&) = default;
};
struct ResidentRowBoundDeleteTarget {
  ResidentExecutionObligation obligation;  // MutationRhs, MutationCommand(stage)
  std::uint16_t slot = 0;
  friend bool operator==(const ResidentRowBoundDeleteTarget&, const ResidentRowBoundDeleteTarget&) = default;
};
struct ResidentRowBoundDeleteStage {
  std::vector<ResidentRowBoundDeleteTarget> targets;  // 1 to 65,535
  ResidentExecutionObligation obligation;             // MutationEffect, MutationCommand(stage)
  bool detach = false;
  friend bool operator==(const ResidentRowBoundDeleteStage&, const ResidentRowBoundDeleteStage&) = default;
};
using ResidentRowBoundRelationshipStage = std::variant<ResidentRowBoundCommandStage, ResidentRowBoundUnwindStage,
                                                       ResidentRowBoundProjectStage, ResidentRowBoundDeleteStage>;

// Where a MERGE key's value comes from at run time instead of the command.
struct ResidentRowBoundValueSource {
  std::uint16_t slot = 0;  // a value slot
  friend bool operator==(const ResidentRowBoundValueSource&, const ResidentRowBoundValueSource&) = default;
};
struct ResidentRowBoundEntitySource {
  std::uint16_t entity = 0;
  std::uint16_t property = 0;
  std::int64_t delta = 0;         // 0 or 1: the source's value plus delta
  std::uint64_t value_bytes = 0;  // bound on the payload the source can supply
  friend bool operator==(const ResidentRowBoundEntitySource&, const ResidentRowBoundEntitySource&) = default;
};
using ResidentRowBoundPropertyBindingSource = std::variant<ResidentRowBoundValueSource, ResidentRowBoundEntitySource>;

struct ResidentRowBoundRelationshipPropertyBinding {
  ResidentRowBoundPropertyBindingSource source;
  std::uint16_t command = 0;   // the MERGE command
  std::uint16_t property = 0;  // one of that command's property slots
  friend bool operator==(const ResidentRowBoundRelationshipPropertyBinding&,
                         const ResidentRowBoundRelationshipPropertyBinding&) = default;
};

struct ResidentRowBoundRelationshipSchedule {
  std::vector<ResidentRowBoundRelationshipStage> stages;  // 1 to 64 (65,535 for a graph-free CREATE)
  std::vector<ResidentRowBoundRelationshipPropertyBinding> property_bindings;  // strictly by (command, property)
  std::uint16_t value_slots = 0;                                               // at most 128
  friend bool operator==(const ResidentRowBoundRelationshipSchedule&,
                         const ResidentRowBoundRelationshipSchedule&) = default;
};

// --- conditional SETs -----------------------------------------------------

enum class ResidentRowBoundMergeBranch : std::uint8_t { OnCreate = 0, OnMatch = 1 };
enum class ResidentRowBoundMergePropertyMode : std::uint8_t { Assign = 0, Replace = 1 };

struct ResidentRowBoundMergeEntitySource {
  std::uint64_t value_bytes = 0;
  std::uint16_t entity = 0;
  std::uint16_t property = 0;
  friend bool operator==(const ResidentRowBoundMergeEntitySource&, const ResidentRowBoundMergeEntitySource&) = default;
};
using ResidentRowBoundMergePropertySource = std::variant<types::ScalarValue, ResidentRowBoundMergeEntitySource>;

struct ResidentRowBoundMergePropertySet {
  ResidentExecutionObligation apply;   // MutationRhs, MutationCommand(trigger)
  ResidentExecutionObligation effect;  // MutationEffect, MutationCommand(trigger)
  ResidentRowBoundMergePropertySource source;
  std::uint16_t trigger = 0;  // the MERGE command whose outcome picks the branch
  std::uint16_t target = 0;   // entity slot
  std::uint16_t property = 0;
  ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnCreate;
  ResidentRowBoundMergePropertyMode mode = ResidentRowBoundMergePropertyMode::Assign;
  friend bool operator==(const ResidentRowBoundMergePropertySet&, const ResidentRowBoundMergePropertySet&) = default;
};

struct ResidentRowBoundMergeLabelSet {
  std::vector<std::uint16_t> labels;  // non-empty, sorted and unique
  ResidentExecutionObligation apply;
  ResidentExecutionObligation effect;
  std::uint16_t trigger = 0;
  std::uint16_t target = 0;  // a node slot
  ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnCreate;
  friend bool operator==(const ResidentRowBoundMergeLabelSet&, const ResidentRowBoundMergeLabelSet&) = default;
};

// --- outputs ---------------------------------------------------------------

struct ResidentRowBoundCountOutput {
  std::string name;
  friend bool operator==(const ResidentRowBoundCountOutput&, const ResidentRowBoundCountOutput&) = default;
};
struct ResidentRowBoundEntityCountOutput {
  std::string name;
  std::uint16_t slot = 0;
  friend bool operator==(const ResidentRowBoundEntityCountOutput&, const ResidentRowBoundEntityCountOutput&) = default;
};
struct ResidentRowBoundOptionalRelationshipCountOutput {
  std::string name;
  ResidentExecutionObligation traversal;  // PatternTraversal, PatternLeaf(0)
  ResidentExecutionObligation aggregate;  // Aggregate, PatternFinal
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  friend bool operator==(const ResidentRowBoundOptionalRelationshipCountOutput&,
                         const ResidentRowBoundOptionalRelationshipCountOutput&) = default;
};
struct ResidentRowBoundEntityOutput {
  std::string name;
  std::uint16_t slot = 0;
  friend bool operator==(const ResidentRowBoundEntityOutput&, const ResidentRowBoundEntityOutput&) = default;
};
struct ResidentRowBoundPropertyOutput {
  std::string name;
  std::uint16_t slot = 0;
  std::uint16_t property = 0;
  friend bool operator==(const ResidentRowBoundPropertyOutput&, const ResidentRowBoundPropertyOutput&) = default;
};
struct ResidentRowBoundLabelsOutput {
  std::string name;
  std::uint16_t slot = 0;
  friend bool operator==(const ResidentRowBoundLabelsOutput&, const ResidentRowBoundLabelsOutput&) = default;
};
struct ResidentRowBoundPathOutput {
  std::string name;
  std::uint16_t start = 0;
  std::uint16_t relationship = 0;
  std::uint16_t end = 0;
  friend bool operator==(const ResidentRowBoundPathOutput&, const ResidentRowBoundPathOutput&) = default;
};
using ResidentRowBoundRelationshipOutput =
    std::variant<ResidentRowBoundCountOutput, ResidentRowBoundEntityCountOutput,
                 ResidentRowBoundOptionalRelationshipCountOutput, ResidentRowBoundEntityOutput,
                 ResidentRowBoundPropertyOutput, ResidentRowBoundLabelsOutput, ResidentRowBoundPathOutput>;

// The output's column name.
const std::string& name(const ResidentRowBoundRelationshipOutput& output);
// Count, EntityCount and OptionalRelationshipCount aggregate over every row.
bool is_aggregate(const ResidentRowBoundRelationshipOutput& output);

// --- capacities -----------------------------------------------------------

struct ResidentRowBoundRelationshipMergeBody;

// The 18 bounds of a scheduled body from its parts (its own `capacities`
// unread), the input rows and the two domains: a replay of the schedule over
// distinct value-slot contents with their multiplicities, then checked sums.
types::Result<ResidentRowBoundRelationshipCapacities> resident_row_bound_derive_scheduled_with_merge_sets(
    const ResidentRowBoundRelationshipMergeBody& parts, const ResidentRowMutationInputs& inputs,
    std::uint64_t node_domain, std::uint64_t relationship_domain);

// One distinct content of the value slots and the number of rows carrying it.
struct ResidentRowBoundCapacityValueRow {
  std::vector<std::optional<ResidentQuantifierValue>> values;  // one per value slot; none = not set
  std::uint64_t multiplicity = 0;
};
// Equal contents merged (multiplicities added), in content order.
types::Result<std::vector<ResidentRowBoundCapacityValueRow>> resident_row_bound_coalesce_capacity_rows(
    std::vector<ResidentRowBoundCapacityValueRow> rows);

// --- values and expressions -------------------------------------------------

types::Result<types::ScalarValue> resident_row_bound_value_to_scalar(const ResidentQuantifierValue& value);
types::Result<types::DocumentItem> resident_row_bound_document_item(const ResidentQuantifierValue& value);
types::Result<void> resident_row_bound_validate_properties(std::size_t input_keys, std::size_t property_names,
                                                           const std::vector<ResidentRowCreateProperty>& properties,
                                                           bool key);
types::Result<void> resident_row_bound_validate_merge_node_properties(
    std::size_t input_keys, std::size_t property_names, const std::vector<ResidentRowCreateProperty>& properties);

struct ResidentRowBoundRelationshipMergeBody;
// A command property's value for input row `row`.
types::Result<types::ScalarValue> resident_row_bound_property_value(const ResidentRowMutationInputs& inputs,
                                                                    const ResidentRowCreateProgram& program,
                                                                    std::uint64_t row,
                                                                    const ResidentRowCreateProperty& property);
// Command `command`'s properties for one row, each dynamic binding read from
// the row's value slots: (value, property slot) in list order.
types::Result<std::vector<std::pair<types::ScalarValue, std::uint16_t>>> resident_row_bound_resolved_properties(
    const ResidentRowMutationInputs& inputs, const ResidentRowBoundRelationshipMergeBody& body, std::uint16_t command,
    std::uint64_t row, const ResidentMergeSlotValues& slots, const std::vector<ResidentRowCreateProperty>& properties);

// --- the body ------------------------------------------------------------------

struct ResidentRowBoundRelationshipMergeBody {
  ResidentRowCreateProgram program;  // Match, Node and Relationship commands; no outputs, no continuation
  std::vector<ResidentRowBoundRelationshipCommand> semantics;  // one per command
  std::vector<std::uint64_t> candidate_limits;                 // one per command
  ResidentRowBoundRelationshipSchedule schedule;
  std::vector<ResidentRowBoundMergePropertySet> property_sets;  // strictly by (trigger, branch, target, property)
  std::vector<ResidentRowBoundMergeLabelSet> label_sets;        // strictly by (trigger, branch, target, labels)
  std::vector<ResidentRowBoundRelationshipOutput> outputs;
  ResidentRowBoundRelationshipCapacities capacities;

  types::Result<void> validate(const ResidentRowMutationInputs& inputs) const;
  types::Result<void> validate_program() const;
  types::Result<void> validate_schedule() const;
  // In receipt order.
  std::vector<ResidentExecutionObligation> schedule_obligations() const;

  // The anonymous MATCH-then-CREATE shape the route rule admits.
  bool anonymous_match_create_shape() const;
  // Exact shapes a body without one or two relationship MERGEs must take.
  bool exact_graph_free_create_profile() const;
  bool exact_match_create_delete_profile() const;
  bool exact_created_list_property_overlay_profile() const;
  bool exact_single_node_merge_profile() const;
  bool exact_ordered_match_create_star_create_node_profile() const;
  bool exact_ordered_match_create_star_match_create_node_profile() const;
  bool exact_ordered_graph_free_relationship_create_profile() const;
  bool exact_create3_11_graph_free_relationship_create_profile() const;
  bool exact_ordered_create_multi_match_node_profile() const;
  bool exact_constant_with_node_merge_profile() const;
  bool exact_delete_then_node_merge_profile() const;
  bool exact_merge_optional_undirected_count_profile() const;
  bool exact_node_merge_property_set_profile() const;
  bool exact_node_merge_label_set_profile() const;
  bool exact_node_merge_property_source_profile() const;
  bool exact_ordered_alias_relationship_create_profile() const;
  bool exact_dynamic_node_merge_profile() const;
  bool exact_scheduled_merge9_node_merge_profile() const;
  bool exact_relationship_merge_property_set_profile() const;
  // Whether any recogniser this record carries holds, in the order
  // `validate` consults them.
  bool any_exact_profile() const;

  friend bool operator==(const ResidentRowBoundRelationshipMergeBody&,
                         const ResidentRowBoundRelationshipMergeBody&) = default;
};

// The base, count and name of a statement's candidate identity range: the
// last identity must fit 64 bits.
types::Result<void> resident_row_bound_checked_range(std::uint64_t base, std::uint64_t count, const char* name);

// The request around a body: the generation and execution it runs under,
// its input rows and identity origins, and the fingerprint of it all.
struct ResidentRowBoundRelationshipMergeRequest : ResidentWriteGeneration {
  std::shared_ptr<const ResidentRowMutationInputs> shared_inputs;
  ResidentRowBoundRelationshipMergeBody body;
  std::uint64_t node_id_origin = 0;
  std::optional<std::uint64_t> relationship_id_origin;
  std::uint64_t output_budget = 0;
  std::uint8_t read_layers = 0;
  types::Layer write_layer = types::Layer::OBSERVED;
  ResidentDigest fingerprint{};

  const ResidentRowMutationInputs& inputs() const noexcept {
    return shared_inputs ? *shared_inputs : ResidentRowMutationRequest::no_row_mutation_inputs();
  }
  types::Result<void> validate() const;
  types::Result<ResidentDigest> compute_fingerprint() const;
  std::vector<ResidentExecutionObligation> obligations() const { return body.schedule_obligations(); }
};

struct ResidentRowBoundMergeHeader {
  ResidentRowMutationTarget target;
  ResidentExecutionId execution;
  std::uint64_t node_id_origin = 0;
  std::optional<std::uint64_t> relationship_id_origin;
  std::uint64_t output_budget = 0;
  std::uint8_t read_layers = 0;
  types::Layer write_layer = types::Layer::OBSERVED;
};

// Derives the capacities, fingerprints and validates; keeps nothing on error.
types::Result<ResidentRowBoundRelationshipMergeRequest> build_scheduled_bound_relationship_merge_with_merge_sets(
    const ResidentRowBoundMergeHeader& header, ResidentRowMutationInputs inputs, ResidentRowCreateProgram program,
    std::vector<ResidentRowBoundRelationshipCommand> semantics, std::vector<std::uint64_t> candidate_limits,
    ResidentRowBoundRelationshipSchedule schedule, std::vector<ResidentRowBoundMergePropertySet> property_sets,
    std::vector<ResidentRowBoundMergeLabelSet> label_sets, std::vector<ResidentRowBoundRelationshipOutput> outputs,
    std::uint64_t node_domain, std::uint64_t relationship_domain);
// The same without conditional SETs.
types::Result<ResidentRowBoundRelationshipMergeRequest> build_scheduled_bound_relationship_merge(
    const ResidentRowBoundMergeHeader& header, ResidentRowMutationInputs inputs, ResidentRowCreateProgram program,
    std::vector<ResidentRowBoundRelationshipCommand> semantics, std::vector<std::uint64_t> candidate_limits,
    ResidentRowBoundRelationshipSchedule schedule, std::vector<ResidentRowBoundRelationshipOutput> outputs,
    std::uint64_t node_domain, std::uint64_t relationship_domain);

// --- the payload a backend answers with -------------------------------------

struct ResidentRowBoundMergePropertyAction {
  types::ScalarValue value;
  std::uint64_t lineage_row = 0;
  std::uint64_t source_row = 0;
  std::uint64_t target_identity = 0;
  std::uint16_t trigger = 0;
  std::uint16_t target = 0;
  std::uint16_t property = 0;
  ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnCreate;
  // An entity-sourced value the run does not fix (a stored property it
  // never read) is left null and not said; a literal's is always said.
  bool said = true;
  friend bool operator==(const ResidentRowBoundMergePropertyAction&,
                         const ResidentRowBoundMergePropertyAction&) = default;
};
struct ResidentRowBoundMergeLabelAction {
  std::vector<std::uint16_t> labels;
  std::uint64_t lineage_row = 0;
  std::uint64_t source_row = 0;
  std::uint64_t target_identity = 0;
  std::uint16_t trigger = 0;
  std::uint16_t target = 0;
  ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnCreate;
  friend bool operator==(const ResidentRowBoundMergeLabelAction&, const ResidentRowBoundMergeLabelAction&) = default;
};
struct ResidentRowBoundUnwindEntry {
  std::uint64_t parent = 0;  // the lineage row unwound
  std::uint64_t source_row = 0;
  std::uint64_t item = 0;
  friend bool operator==(const ResidentRowBoundUnwindEntry&, const ResidentRowBoundUnwindEntry&) = default;
};
struct ResidentRowBoundUnwindLineageStage {
  std::vector<ResidentRowBoundUnwindEntry> entries;
  std::uint16_t stage = 0;
  friend bool operator==(const ResidentRowBoundUnwindLineageStage&,
                         const ResidentRowBoundUnwindLineageStage&) = default;
};
struct ResidentRowBoundNodeLineageEntry {
  ResidentRowCreateEntity binding;
  std::uint64_t parent = 0;
  std::uint64_t source_row = 0;
  friend bool operator==(const ResidentRowBoundNodeLineageEntry&, const ResidentRowBoundNodeLineageEntry&) = default;
};
// Node and relationship stages alike; `stage` is the command.
struct ResidentRowBoundNodeLineageStage {
  std::vector<ResidentRowBoundNodeLineageEntry> entries;
  std::uint16_t stage = 0;
  friend bool operator==(const ResidentRowBoundNodeLineageStage&, const ResidentRowBoundNodeLineageStage&) = default;
};
struct ResidentRowBoundDeleteIntent {
  types::EntityKind kind = types::EntityKind::Node;
  std::uint64_t identity = 0;
  std::uint16_t stage = 0;
  std::uint16_t target = 0;
  std::uint64_t lineage_row = 0;
  std::uint64_t source_row = 0;
  ResidentRowCreateEntity binding;
  std::optional<ResidentRowCreateEntity> incident_node;  // a relationship DETACH removed
  friend bool operator==(const ResidentRowBoundDeleteIntent&, const ResidentRowBoundDeleteIntent&) = default;
};
struct ResidentRowBoundAggregateColumn {
  std::uint16_t output = 0;
  std::uint64_t value = 0;
  friend bool operator==(const ResidentRowBoundAggregateColumn&, const ResidentRowBoundAggregateColumn&) = default;
};
struct ResidentRowBoundEntitiesColumn {
  std::uint16_t output = 0;
  std::vector<ResidentRowCreateEntity> bindings;
  std::vector<std::uint64_t> rows;
  friend bool operator==(const ResidentRowBoundEntitiesColumn&, const ResidentRowBoundEntitiesColumn&) = default;
};
struct ResidentRowBoundScalarsColumn {
  std::uint16_t output = 0;
  std::vector<types::ScalarValue> values;
  std::vector<std::uint64_t> rows;
  // Per row: 1 where `values` holds the value, 0 where the run does not fix
  // it and it is left null (the publisher reads it).
  std::vector<std::uint8_t> said;
  friend bool operator==(const ResidentRowBoundScalarsColumn&, const ResidentRowBoundScalarsColumn&) = default;
};
using ResidentRowBoundRelationshipColumn =
    std::variant<ResidentRowBoundAggregateColumn, ResidentRowBoundEntitiesColumn, ResidentRowBoundScalarsColumn>;

struct ResidentRowBoundRelationshipMergeResult {
  // The run that said it: the generation and execution it wrote at, the
  // fingerprint of the request it ran, and the road that completed it.
  ResidentWriteGeneration generation;
  ResidentDigest request_fingerprint{};
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  std::vector<ResidentRowMutationWorkIntent> work_intents;
  std::vector<ResidentRowBoundMergePropertyAction> property_actions;
  std::vector<ResidentRowBoundMergeLabelAction> label_actions;
  std::vector<ResidentRowBoundUnwindLineageStage> unwind_lineage;
  std::vector<ResidentRowBoundNodeLineageStage> node_lineage;
  std::vector<ResidentRowBoundNodeLineageStage> relationship_lineage;
  std::vector<ResidentRowBoundDeleteIntent> delete_intents;
  // The final rows; a row's matched rows and bindings are its stretch of
  // `candidates` and `entities`, as a row CREATE's are.
  std::vector<ResidentRowCreateWorkRow> work_rows;
  // Per work row, one per node read (NodeMatch, OrderedNodeScan) in command
  // order: the resident row it bound, all ones for a statement-local node.
  std::vector<std::uint32_t> candidates;
  // Per work row, one per entity slot; identity 0 is a slot left unbound.
  std::vector<ResidentRowCreateEntity> entities;
  std::vector<ResidentMutationReadDependency> read_dependencies;
  std::vector<ResidentRowBoundRelationshipColumn> columns;
  // The run's receipts, one per obligation in the request's order, as the
  // run counted them.
  std::vector<ResidentExecutionReceipt> receipts;
  friend bool operator==(const ResidentRowBoundRelationshipMergeResult&,
                         const ResidentRowBoundRelationshipMergeResult&) = default;
};

}  // namespace qv::execution::bound_merge
