#pragma once
// Row mutation requests and their results: the records a resident write
// compiler builds, a backend executes against one pinned generation and the
// executor checks before anything of the result becomes a graph mutation.
// Backends never change the store. The row CREATE body is built here; the
// other bodies of docs/resident-mutations.md join this record.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

using ResidentDigest = std::array<std::uint8_t, 32>;

// The input rows of a request, in columns: row r holds the entries
// [begin_of(r), end_of(r)) of `keys` and `values`, its keys slots of the
// request's input-key table, strictly ascending. A key the row does not
// carry reads as NULL. One list for every row: a statement of many rows
// makes no allocation per row.
struct ResidentRowMutationInputs {
  std::vector<std::uint64_t> ends;  // per row, the end of its entries
  std::vector<std::uint16_t> keys;
  std::vector<types::ScalarValue> values;

  std::size_t size() const noexcept { return ends.size(); }
  bool empty() const noexcept { return ends.empty(); }
  std::uint64_t begin_of(std::uint64_t row) const noexcept { return row == 0 ? 0 : ends[row - 1]; }
  std::uint64_t end_of(std::uint64_t row) const noexcept { return ends[row]; }
  void reserve(std::size_t rows, std::size_t entries) {
    ends.reserve(rows);
    keys.reserve(entries);
    values.reserve(entries);
  }
  // Appends an entry to the row being built; `end_row` closes that row.
  void add(std::uint16_t key, types::ScalarValue value) {
    keys.push_back(key);
    values.push_back(std::move(value));
  }
  void end_row() { ends.push_back(keys.size()); }
  // Whether the columns agree and every row's keys ascend below `key_count`.
  bool well_formed(std::size_t key_count) const noexcept;
  friend bool operator==(const ResidentRowMutationInputs&, const ResidentRowMutationInputs&) = default;
};

// The generation a request is compiled against.
struct ResidentRowMutationTarget {
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentDigest catalog_generation{};
  friend bool operator==(const ResidentRowMutationTarget&, const ResidentRowMutationTarget&) = default;
};

// The generation a write request is compiled against and the execution that
// runs it. Every write request and its result carry one (the result the
// request's copy), and the publication check compares the two whole.
struct ResidentWriteGeneration : ResidentRowMutationTarget {
  ResidentExecutionId execution;

  const ResidentWriteGeneration& generation() const { return *this; }
  friend bool operator==(const ResidentWriteGeneration&, const ResidentWriteGeneration&) = default;
};

// A property value of a created entity: a literal or the row's value of an
// input key.
struct ResidentRowCreateValueInput {
  enum class Kind : std::uint8_t { Literal, Input };
  Kind kind = Kind::Literal;
  types::ScalarValue literal;  // Literal
  std::uint16_t input = 0;     // Input: an input-key slot

  static ResidentRowCreateValueInput of_literal(types::ScalarValue v) { return {Kind::Literal, std::move(v), 0}; }
  static ResidentRowCreateValueInput of_input(std::uint16_t slot) { return {Kind::Input, {}, slot}; }
  friend bool operator==(const ResidentRowCreateValueInput&, const ResidentRowCreateValueInput&) = default;
};

struct ResidentRowCreateProperty {
  ResidentRowCreateValueInput value;
  std::uint16_t property = 0;  // property slot
  friend bool operator==(const ResidentRowCreateProperty&, const ResidentRowCreateProperty&) = default;
};

// Binds an existing node: every visible node with the labels, one work row
// each. With keys, only the nodes whose every key property equals the work
// row's value (an integer or a string, each equal to its own kind only; a
// NULL value matches nothing), so each work row has candidates of its own.
struct ResidentRowCreateMatch {
  std::vector<std::uint16_t> labels;
  ResidentExecutionObligation obligation;  // PatternScan, MutationCommand(k)
  std::uint16_t slot = 0;
  std::vector<ResidentRowCreateProperty> keys;  // strictly ascending by property
  friend bool operator==(const ResidentRowCreateMatch&, const ResidentRowCreateMatch&) = default;
};

struct ResidentRowCreateNode {
  std::vector<std::uint16_t> labels;
  std::vector<ResidentRowCreateProperty> properties;  // strictly ascending by property
  ResidentExecutionObligation rhs_obligation;         // Expression, MutationCommand(k)
  ResidentExecutionObligation effect_obligation;      // MutationEffect, MutationCommand(k)
  std::uint16_t slot = 0;
  friend bool operator==(const ResidentRowCreateNode&, const ResidentRowCreateNode&) = default;
};

struct ResidentRowCreateRelationship {
  std::vector<ResidentRowCreateProperty> properties;
  ResidentExecutionObligation rhs_obligation;
  ResidentExecutionObligation effect_obligation;
  std::uint16_t slot = 0;
  std::uint16_t start = 0;  // node slots bound earlier
  std::uint16_t end = 0;
  std::uint16_t relationship_type = 0;  // type slot
  friend bool operator==(const ResidentRowCreateRelationship&, const ResidentRowCreateRelationship&) = default;
};

// A property a SET item writes on a MATCHed node.
struct ResidentRowCreateMatchedItem {
  ResidentRowCreateValueInput value;
  std::uint16_t target = 0;    // the slot of a MATCHed node
  std::uint16_t property = 0;  // property slot
  friend bool operator==(const ResidentRowCreateMatchedItem&, const ResidentRowCreateMatchedItem&) = default;
};

// One SET clause's items on MATCHed nodes, after every CREATE: on each work
// row in order, each item in order, as the host runs the clause. It binds
// no slot and claims no intent: the items' values are the program's and
// the matched nodes the work rows', so the publisher writes them against
// the nodes as they stand and counts them as the host does.
struct ResidentRowCreateSetMatched {
  std::vector<ResidentRowCreateMatchedItem> items;  // 1 to 65,535
  ResidentExecutionObligation rhs_obligation;       // Expression, MutationCommand(k)
  ResidentExecutionObligation effect_obligation;    // MutationEffect, MutationCommand(k)
  friend bool operator==(const ResidentRowCreateSetMatched&, const ResidentRowCreateSetMatched&) = default;
};

// A created property whose value is a MATCHed node's property as the node
// stands when the statement writes (`MATCH (c) CREATE (:N {k: c.name})`).
// The command's property holds a null literal in its place, which the
// executors carry like any literal: the publisher reads the property of
// each work row's node and writes what it holds there (nothing where it
// holds none), as the host's CREATE reads it.
struct ResidentRowCreateMatchedRead {
  std::uint16_t command = 0;   // a node or relationship command
  std::uint16_t property = 0;  // the property slot it writes
  std::uint16_t source = 0;    // the slot of a MATCHed node
  std::uint16_t read = 0;      // the property slot read of that node
  friend auto operator<=>(const ResidentRowCreateMatchedRead&, const ResidentRowCreateMatchedRead&) = default;
};

using ResidentRowCreateCommand = std::variant<ResidentRowCreateMatch, ResidentRowCreateNode,
                                              ResidentRowCreateRelationship, ResidentRowCreateSetMatched>;

// A column of the value a created entity's property was given.
struct ResidentRowCreateOutput {
  std::string name;
  std::uint16_t slot = 0;
  std::uint16_t property = 0;
  friend bool operator==(const ResidentRowCreateOutput&, const ResidentRowCreateOutput&) = default;
};

// What a continuation column reads: a created entity, an integer property
// the CREATE wrote, the value a SumInteger stage produced, a property the
// CREATE wrote whatever scalar it holds, or a value computed from one.
struct ResidentRowCreateProjectionSource {
  enum class Kind : std::uint16_t { Entity = 0, IntegerProperty = 1, AggregateInteger = 2, Property = 3, Computed = 4 };
  Kind kind = Kind::Entity;
  std::uint16_t entity = 0;    // Entity, IntegerProperty, Property: the entity slot
  std::uint16_t property = 0;  // IntegerProperty, Property: the property slot; Computed: its index in `computed`

  static ResidentRowCreateProjectionSource of_entity(std::uint16_t slot) { return {Kind::Entity, slot, 0}; }
  static ResidentRowCreateProjectionSource of_integer_property(std::uint16_t slot, std::uint16_t property) {
    return {Kind::IntegerProperty, slot, property};
  }
  static ResidentRowCreateProjectionSource of_aggregate() { return {Kind::AggregateInteger, 0, 0}; }
  static ResidentRowCreateProjectionSource of_property(std::uint16_t slot, std::uint16_t property) {
    return {Kind::Property, slot, property};
  }
  static ResidentRowCreateProjectionSource of_computed(std::uint16_t index) { return {Kind::Computed, 0, index}; }
  friend auto operator<=>(const ResidentRowCreateProjectionSource&, const ResidentRowCreateProjectionSource&) = default;
};

// The stages of a continuation; a stage's number is its index in
// ResidentRowCreatePostStage.
struct ResidentRowCreateProject {
  std::vector<ResidentRowCreateProjectionSource> columns;  // 1 to 65,536, distinct
  friend bool operator==(const ResidentRowCreateProject&, const ResidentRowCreateProject&) = default;
};
// Keeps the rows whose integer property v (not NULL) has v % divisor ==
// operand, with the truncating remainder. Divisor and operand hold i64
// values in two's complement.
struct ResidentRowCreateModuloFilter {
  std::uint16_t entity = 0;
  std::uint16_t property = 0;
  std::uint64_t divisor = 0;  // non-zero
  std::uint64_t operand = 0;
  friend bool operator==(const ResidentRowCreateModuloFilter&, const ResidentRowCreateModuloFilter&) = default;
};
struct ResidentRowCreateSkip {
  std::uint64_t rows = 0;
  friend bool operator==(const ResidentRowCreateSkip&, const ResidentRowCreateSkip&) = default;
};
struct ResidentRowCreateLimit {
  std::uint64_t rows = 0;
  friend bool operator==(const ResidentRowCreateLimit&, const ResidentRowCreateLimit&) = default;
};
// The sum of the non-NULL values of an integer property over all rows: one
// row after it.
struct ResidentRowCreateSumInteger {
  std::uint16_t entity = 0;
  std::uint16_t property = 0;
  friend bool operator==(const ResidentRowCreateSumInteger&, const ResidentRowCreateSumInteger&) = default;
};
using ResidentRowCreatePostStage =
    std::variant<ResidentRowCreateProject, ResidentRowCreateModuloFilter, ResidentRowCreateSkip, ResidentRowCreateLimit,
                 ResidentRowCreateSumInteger>;

// `p op c` (or `c op p` when `constant_first`) of a created property p and
// a constant c, with the host's arithmetic: numbers (a string concatenates
// with a string under Add), NULL in, NULL out.
struct ResidentRowCreateComputed {
  enum class Operation : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2, Divide = 3, Modulo = 4 };
  Operation operation = Operation::Add;
  std::uint16_t entity = 0;
  std::uint16_t property = 0;
  types::ScalarValue constant;
  bool constant_first = false;
  friend bool operator==(const ResidentRowCreateComputed&, const ResidentRowCreateComputed&) = default;
};

struct ResidentRowCreateContinuationOutput {
  std::string name;
  ResidentRowCreateProjectionSource source;
  friend bool operator==(const ResidentRowCreateContinuationOutput&,
                         const ResidentRowCreateContinuationOutput&) = default;
};

// A short RETURN pipeline over the work rows after the CREATE.
struct ResidentRowCreateContinuation {
  std::vector<ResidentRowCreatePostStage> stages;
  // One per stage: Project Expression, filter Filter, Skip and Limit Sort,
  // SumInteger Aggregate; stage i's scope is Expression(i).
  std::vector<ResidentExecutionObligation> stage_obligations;
  std::vector<ResidentRowCreateContinuationOutput> outputs;  // exactly one
  std::vector<ResidentRowCreateComputed> computed;           // what Computed sources name
  friend bool operator==(const ResidentRowCreateContinuation&, const ResidentRowCreateContinuation&) = default;
};

// A flat command list over numbered entity slots; command k has number k.
struct ResidentRowCreateProgram {
  std::vector<std::string> input_keys;
  std::vector<std::string> property_names;
  std::vector<std::optional<types::PropertyId>> property_ids;
  std::vector<std::string> label_names;
  std::vector<std::optional<types::LabelId>> label_ids;
  std::vector<std::string> relationship_type_names;
  std::vector<std::optional<types::RelationshipTypeId>> relationship_type_ids;
  std::vector<ResidentRowCreateCommand> commands;
  std::vector<ResidentRowCreateOutput> outputs;
  std::optional<ResidentRowCreateContinuation> continuation;  // excludes `outputs`
  ResidentExecutionObligation selection_obligation;           // MutationSelect, Selection
  ResidentExecutionObligation read_set_obligation;            // MutationReadSet, Selection
  ResidentExecutionObligation output_obligation;              // Expression, PatternFinal
  std::uint16_t entity_slots = 0;
  // Strictly ascending by (command, property).
  std::vector<ResidentRowCreateMatchedRead> matched_reads;

  // Program validation of the CREATE body.
  types::Result<void> validate() const;
  // In receipt order: selection, per command its obligations, read set, the
  // continuation's stages, output.
  std::vector<ResidentExecutionObligation> obligations() const;

  struct SlotOrigin {
    enum class Kind : std::uint16_t { MatchedNode = 0, CreatedNode = 1, CreatedRelationship = 2 };
    Kind kind = Kind::MatchedNode;
    std::uint16_t command = 0;
    std::uint16_t first = 0;   // MATCH ordinal, or a relationship's start slot
    std::uint16_t second = 0;  // a relationship's end slot
    friend bool operator==(const SlotOrigin&, const SlotOrigin&) = default;
  };
  types::Result<std::vector<SlotOrigin>> slot_origins() const;
  // The property the command binding `slot` writes for `property`, if any.
  types::Result<const ResidentRowCreateProperty*> created_property(std::uint16_t slot, std::uint16_t property) const;
  // Whether a continuation may read `source` (`aggregated`: a SumInteger
  // stage came before).
  types::Result<void> validate_continuation_source(const ResidentRowCreateProjectionSource& source,
                                                   bool aggregated) const;

  friend bool operator==(const ResidentRowCreateProgram&, const ResidentRowCreateProgram&) = default;
};

// Exact upper bounds a backend sizes its buffers by, derived from the program
// and the input rows.
struct ResidentRowCreateCapacities {
  std::uint64_t node_domain = 0;  // node rows of the image: the most one MATCH yields
  std::uint64_t max_rows = 0;
  std::uint64_t intents = 0;
  std::uint64_t property_entries = 0;
  std::uint64_t node_lineage = 0;
  std::uint64_t dependencies = 0;
  std::uint64_t output_values = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t scratch_bytes = 0;
  // Per MATCH, the most nodes of the image one work row's keys select; a
  // MATCH without keys selects up to node_domain. Empty: node_domain for
  // every MATCH, the bound without the image's key values.
  std::vector<std::uint64_t> match_fanout;

  static types::Result<ResidentRowCreateCapacities> derive(const ResidentRowCreateProgram& program,
                                                           const ResidentRowMutationInputs& inputs,
                                                           std::uint64_t node_domain,
                                                           std::span<const std::uint64_t> match_fanout = {});
  friend bool operator==(const ResidentRowCreateCapacities&, const ResidentRowCreateCapacities&) = default;
};

class KeptRowCreateProgram;

struct ResidentRowCreateBody {
  // Immutable and shared: the requests of one kept program share it rather
  // than copy it. A request without one is invalid.
  std::shared_ptr<const ResidentRowCreateProgram> program;
  ResidentRowCreateCapacities capacities;
  // What the kept program `program` came from worked out once; consumers
  // read it only while it is that program's, and never compare it.
  std::shared_ptr<const KeptRowCreateProgram> kept;

  // Equal programs by value, whoever holds them.
  friend bool operator==(const ResidentRowCreateBody& a, const ResidentRowCreateBody& b) {
    const bool programs =
        a.program == b.program || (a.program != nullptr && b.program != nullptr && *a.program == *b.program);
    return programs && a.capacities == b.capacities;
  }
};

// The one request record of row-driven writes. Immutable once built: the
// builder fingerprints the finished record and validates it, and every
// consumer validates it again.
struct ResidentRowMutationRequest : ResidentWriteGeneration {
  // Keys: slots of the program's input keys. Immutable and shared: a run of
  // a kept compile hands on the rows it compiled rather than copy them.
  // None reads as no input rows.
  std::shared_ptr<const ResidentRowMutationInputs> shared_inputs;
  ResidentRowCreateBody create;  // the body; further bodies join as variants
  std::uint64_t node_id_origin = 0;
  std::optional<std::uint64_t> relationship_id_origin;
  std::uint64_t output_budget = 0;
  std::uint8_t read_layers = 0;  // a layer mask, 1 to 7
  types::Layer write_layer = types::Layer::OBSERVED;
  ResidentDigest fingerprint{};

  static types::Result<ResidentRowMutationRequest> build_create(
      const ResidentRowMutationTarget& target, ResidentExecutionId execution, ResidentRowMutationInputs inputs,
      ResidentRowCreateProgram program, std::uint64_t node_id_origin, std::uint64_t relationship_id_origin,
      std::uint8_t read_layers, types::Layer write_layer, std::uint64_t node_domain,
      std::span<const std::uint64_t> match_fanout = {});

  const ResidentRowMutationInputs& inputs() const noexcept {
    return shared_inputs ? *shared_inputs : no_row_mutation_inputs();
  }
  static const ResidentRowMutationInputs& no_row_mutation_inputs() noexcept;

  types::Result<void> validate() const;
  types::Result<ResidentDigest> compute_fingerprint() const;
  std::vector<ResidentExecutionObligation> obligations() const { return create.program->obligations(); }
  types::Result<std::uint64_t> create_scratch_bytes() const;
};

// A request that passed `validate` and can no longer change. The consumers in
// this process that take one rely on that check instead of deriving the
// capacities and the fingerprint again; a request from anywhere else is
// checked when it becomes one.
class CheckedRowMutationRequest {
 public:
  static types::Result<CheckedRowMutationRequest> check(ResidentRowMutationRequest request);
  // `ResidentRowMutationRequest::build_create`, whose record is valid by
  // construction.
  static types::Result<CheckedRowMutationRequest> build_create(
      const ResidentRowMutationTarget& target, ResidentExecutionId execution, ResidentRowMutationInputs inputs,
      ResidentRowCreateProgram program, std::uint64_t node_id_origin, std::uint64_t relationship_id_origin,
      std::uint8_t read_layers, types::Layer write_layer, std::uint64_t node_domain,
      std::span<const std::uint64_t> match_fanout = {});
  // The same over input rows the caller shares.
  static types::Result<CheckedRowMutationRequest> build_create_sharing(
      const ResidentRowMutationTarget& target, ResidentExecutionId execution,
      std::shared_ptr<const ResidentRowMutationInputs> inputs, ResidentRowCreateProgram program,
      std::uint64_t node_id_origin, std::uint64_t relationship_id_origin, std::uint8_t read_layers,
      types::Layer write_layer, std::uint64_t node_domain, std::span<const std::uint64_t> match_fanout = {});

  const ResidentRowMutationRequest& operator*() const { return *request_; }
  const ResidentRowMutationRequest* operator->() const { return request_.get(); }
  const std::shared_ptr<const ResidentRowMutationRequest>& shared() const { return request_; }

 private:
  // Builds its record from a kept program, which is valid already.
  friend types::Result<CheckedRowMutationRequest> build_kept_row_create(
      const std::shared_ptr<const KeptRowCreateProgram>& kept, const ResidentRowMutationTarget& target,
      ResidentExecutionId execution, std::shared_ptr<const ResidentRowMutationInputs> inputs,
      std::uint64_t node_id_origin, std::uint64_t relationship_id_origin, std::uint8_t read_layers,
      types::Layer write_layer, std::uint64_t node_domain, std::span<const std::uint64_t> match_fanout);
  explicit CheckedRowMutationRequest(std::shared_ptr<const ResidentRowMutationRequest> request)
      : request_(std::move(request)) {}
  std::shared_ptr<const ResidentRowMutationRequest> request_;
};

// The value of input-key slot `slot` in input row `row`; NULL when there are
// no input maps at all or the row lacks the key.
types::Result<types::ScalarValue> resident_row_create_input_value(const ResidentRowMutationInputs& inputs,
                                                                  std::uint64_t row, std::uint16_t slot,
                                                                  const std::vector<std::string>& input_keys);
// The value a created property takes for input row `row`.
types::Result<types::ScalarValue> resident_row_create_property_value(const ResidentRowMutationInputs& inputs,
                                                                     const ResidentRowCreateProgram& program,
                                                                     std::uint64_t row,
                                                                     const ResidentRowCreateProperty& property);

// --- results -------------------------------------------------------------

struct ResidentMutationIntentEntry {
  types::ScalarValue value;
  std::uint16_t property = 0;
  friend bool operator==(const ResidentMutationIntentEntry&, const ResidentMutationIntentEntry&) = default;
};

// One created entity: a node (its labels are its command's), or a
// relationship with its type and endpoint identities. Its property entries
// are [first_property, first_property + property_count) of the result's
// `property_entries`, in property-slot order.
struct ResidentRowMutationWorkIntent {
  bool relationship = false;
  std::uint16_t relationship_type = 0;
  std::uint64_t source = 0;  // relationship endpoints
  std::uint64_t target = 0;
  std::uint64_t first_property = 0;
  std::uint64_t property_count = 0;
  std::uint64_t sequence = 0;    // the work row
  std::uint64_t source_row = 0;  // the input row
  std::uint64_t identity = 0;
  std::uint16_t command = 0;
  friend bool operator==(const ResidentRowMutationWorkIntent&, const ResidentRowMutationWorkIntent&) = default;
};

struct ResidentRowCreateEntityOrigin {
  std::uint64_t sequence = 0;
  std::uint16_t command = 0;
  friend bool operator==(const ResidentRowCreateEntityOrigin&, const ResidentRowCreateEntityOrigin&) = default;
};

struct ResidentRowCreateEntity {
  std::optional<ResidentRowCreateEntityOrigin> origin;  // present for statement-local entities
  std::optional<std::uint32_t> resident_row;            // the dense row of an existing one
  std::uint64_t identity = 0;
  types::EntityKind kind = types::EntityKind::Node;
  friend bool operator==(const ResidentRowCreateEntity&, const ResidentRowCreateEntity&) = default;
};

struct ResidentRowCreateMatchLineageEntry {
  std::uint64_t parent = 0;
  std::uint64_t source = 0;
  std::uint32_t candidate = 0;
  friend bool operator==(const ResidentRowCreateMatchLineageEntry&,
                         const ResidentRowCreateMatchLineageEntry&) = default;
};

struct ResidentRowCreateMatchLineageStage {
  std::vector<ResidentRowCreateMatchLineageEntry> entries;
  std::uint16_t command = 0;
  friend bool operator==(const ResidentRowCreateMatchLineageStage&,
                         const ResidentRowCreateMatchLineageStage&) = default;
};

// A final work row; its candidates and entities are its stretch of the
// result's `candidates` and `entities`.
struct ResidentRowCreateWorkRow {
  std::uint64_t index = 0;
  std::uint64_t source = 0;
  friend bool operator==(const ResidentRowCreateWorkRow&, const ResidentRowCreateWorkRow&) = default;
};

// An entity a statement read: its dense row, and the layer and revision the
// backend found it at, which the publisher checks against the generation the
// statement pinned. Ordered by kind (nodes first), then row: one (kind, row)
// is one entity, so two records of it are equivalent, and equal only when
// their stamps agree as well.
struct ResidentMutationReadDependency {
  types::EntityKind kind = types::EntityKind::Node;
  std::uint32_t row = 0;
  types::Layer layer = types::Layer::OBSERVED;
  std::uint64_t revision = 0;
  friend std::weak_ordering operator<=>(const ResidentMutationReadDependency& a,
                                        const ResidentMutationReadDependency& b) {
    if (a.kind != b.kind) return a.kind < b.kind ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.row <=> b.row;
  }
  friend bool operator==(const ResidentMutationReadDependency&, const ResidentMutationReadDependency&) = default;
};

struct ResidentRowCreateScalarColumn {
  std::vector<types::ScalarValue> values;
  std::vector<std::uint64_t> rows;
  std::uint16_t output = 0;
  friend bool operator==(const ResidentRowCreateScalarColumn&, const ResidentRowCreateScalarColumn&) = default;
};

// The rows a continuation stage kept, as work-row indexes; empty after a
// SumInteger.
struct ResidentRowCreateContinuationStageLineage {
  std::vector<std::uint64_t> rows;
  std::uint16_t stage = 0;
  friend bool operator==(const ResidentRowCreateContinuationStageLineage&,
                         const ResidentRowCreateContinuationStageLineage&) = default;
};

// One column of a continuation's result. An entity column carries no values:
// row i is the entity of its output's slot in work row lineage[i]. A value
// column holds one integer and one validity byte (1 present, 0 NULL, the
// value then 0) per row; an aggregate's column has one row. A scalar column
// (a Property or Computed source) holds one value per row.
struct ResidentRowCreateContinuationColumn {
  enum class Kind : std::uint8_t { Entity, Value, Scalar };
  Kind kind = Kind::Entity;
  std::uint16_t output = 0;
  bool aggregate = false;
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> validity;
  std::vector<types::ScalarValue> scalars;  // Scalar
  friend bool operator==(const ResidentRowCreateContinuationColumn&,
                         const ResidentRowCreateContinuationColumn&) = default;
};

struct ResidentRowCreateFinalRelation {
  std::vector<std::uint64_t> lineage;  // work-row indexes; empty after an aggregate
  std::vector<ResidentRowCreateContinuationColumn> columns;
  std::uint64_t row_count = 0;
  friend bool operator==(const ResidentRowCreateFinalRelation&, const ResidentRowCreateFinalRelation&) = default;
};

// Every list is one for the whole statement, not one per row or intent.
struct ResidentRowCreateResult {
  std::vector<ResidentRowMutationWorkIntent> work_intents;    // work-row major, command order
  std::vector<ResidentMutationIntentEntry> property_entries;  // the intents', intent after intent
  // Per command in order: how many labels its created nodes take (0 for a
  // command creating no node), then those labels. One list for every
  // command, not one each.
  std::vector<std::uint16_t> command_labels;
  std::vector<ResidentRowCreateMatchLineageStage> match_lineage;
  std::vector<ResidentRowCreateWorkRow> work_rows;
  std::vector<std::uint32_t> candidates;          // per work row, one per MATCH in command order
  std::vector<ResidentRowCreateEntity> entities;  // per work row, one per entity slot
  std::vector<ResidentMutationReadDependency> dependencies;
  std::vector<ResidentRowCreateScalarColumn> scalar_columns;
  std::vector<ResidentRowCreateContinuationStageLineage> continuation_lineage;  // one per stage
  std::optional<ResidentRowCreateFinalRelation> final_relation;                 // exactly with a continuation

  // Of a result that passed its publication check.
  std::span<ResidentMutationIntentEntry> properties_of(const ResidentRowMutationWorkIntent& intent) {
    return {property_entries.data() + intent.first_property, static_cast<std::size_t>(intent.property_count)};
  }
  std::span<const ResidentMutationIntentEntry> properties_of(const ResidentRowMutationWorkIntent& intent) const {
    return {property_entries.data() + intent.first_property, static_cast<std::size_t>(intent.property_count)};
  }
};

// Which backend produced a result.
enum class ResidentMutationBackend : std::uint8_t { Cpu = 0, Metal = 1 };

struct ResidentRowMutationResult : ResidentWriteGeneration {
  std::vector<ResidentExecutionReceipt> receipts;  // one per obligation, in order
  std::optional<ResidentRowCreateResult> create;
  std::uint16_t failure_code = 0;
  ResidentDigest request_fingerprint{};
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;

  // A result stamped with the request's provenance.
  static ResidentRowMutationResult for_request(const ResidentRowMutationRequest& request,
                                               ResidentDeviceCompletion completion);

  // Replays what the request allows and accepts the result only when every
  // claim is exactly what the request and its input rows imply.
  static types::Result<ResidentRowCreateResult> validate_for_publication(ResidentRowMutationResult result,
                                                                         const ResidentRowMutationRequest& request,
                                                                         ResidentMutationBackend backend);
  // The same, for a request already checked.
  static types::Result<ResidentRowCreateResult> validate_for_publication(ResidentRowMutationResult result,
                                                                         const CheckedRowMutationRequest& request,
                                                                         ResidentMutationBackend backend);
};

}  // namespace qv::execution
