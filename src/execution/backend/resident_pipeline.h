#pragma once
// Node pipelines: the resident form of a fused read (start nodes, a chain of
// one-hop expansions, an optional correlated join, filters, ordering,
// paging, projections), its grouping form and its temporal sampling form,
// with the checks every backend runs before it executes one and the checks
// every result passes before it is published.
//
// Field order is part of the contract: the textual form lists fields in
// declaration order and the mutation pipeline fingerprint hashes it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_operators.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/layer_mask.h"

namespace qv::execution {

// The row that null extension writes; never a real node or relationship.
inline constexpr std::uint32_t kResidentNullRow = 0xFFFFFFFFu;

struct ResidentCorrelatedOptionalExpansion {
  ResidentNodeBinding source;
  ResidentNodeBinding target;
  // Its end labels and end predicates apply to the target; `optional` must be
  // clear, the join itself null-extends.
  ResidentExpansion expansion;
  friend bool operator==(const ResidentCorrelatedOptionalExpansion&,
                         const ResidentCorrelatedOptionalExpansion&) = default;
};

struct ResidentI64Projection {
  ResidentNodeBinding binding;
  types::PropertyId property;
  friend bool operator==(const ResidentI64Projection&, const ResidentI64Projection&) = default;
};

struct ResidentPropertyNullProjection {
  ResidentNodeBinding binding;
  std::optional<types::PropertyId> property;  // none: the key is unknown, every row is null
  bool negated = false;                       // IS NOT NULL
  friend bool operator==(const ResidentPropertyNullProjection&, const ResidentPropertyNullProjection&) = default;
};

struct ResidentNodeOrder {
  ResidentNodeBinding binding;
  types::PropertyId property;
  bool descending = false;
  bool nulls_first = false;
  friend bool operator==(const ResidentNodeOrder&, const ResidentNodeOrder&) = default;
};

// A constant of a computed test.
struct ResidentFilterConstant {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t float_bits = 0;  // the double's bits
  std::string text;              // UTF-8
  friend bool operator==(const ResidentFilterConstant&, const ResidentFilterConstant&) = default;
};

// One step of a computed test, a stack program: leaves push a value, the
// operators pop their operands and push the result, and the program ends
// with one truth value (from Compare, In, a string test or a null test).
// Values follow the host: null propagates through arithmetic and functions,
// integers overflow-check, `%` by -1 is 0, float `%` is fmod, `^` is a
// float power, integers and floats compare exactly, a NaN is unordered,
// values of different kinds are unequal and unordered, and `x IN list` is
// true on an equal item, else null when some item compared null, else
// false. Size counts a text's code points and a list's or map's items;
// Lower and Upper map a text's case; Coalesce takes the first of its
// `count` operands that is not null; the other text functions count code
// points and trim white space as the host does. Where the host fails
// instead (an overflow, an integer division or modulo by zero, arithmetic
// over a value that is not a number, a function of a value it does not
// take) or the value is of a kind the program does not model (temporal,
// bytes, lists and maps except as Size, Reverse, Coalesce and null-test
// operands, a case the program cannot map), the run fails with
// GpuAdmissionFailure, so the statement goes to the host, which answers it
// its own way.
struct ResidentFilterStep {
  enum class Kind : std::uint8_t {
    Property,  // the node property's value; null where absent or the key is unknown
    Constant,  // constants[0]
    Negate,
    Positive,
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    Compare,  // second-from-top `operation` top
    In,       // top IN constants
    Power,    // second-from-top ^ top
    Abs,
    Size,
    Lower,
    Upper,
    Concat,    // second-from-top || top
    Coalesce,  // the top `count` values, the deepest first
    IsNull,    // whether the top is null
    IsNotNull,
    StartsWith,  // second-from-top STARTS WITH top: null unless both are texts
    EndsWith,
    Contains,
    ToString,  // of a number, Boolean or text
    ToInteger,
    Sign,
    Trim,
    LTrim,
    RTrim,
    Left,                  // second-from-top's first `top` code points
    Right,                 // its last `top` code points
    Substring,             // third-from-top from second-from-top, `top` code points long
    Replace,               // third-from-top with every second-from-top replaced by top
    Reverse,               // a text's code points, or a list, reversed
    RelationshipProperty,  // the property of the row's relationship in column `count`; null where it is null
  };
  Kind kind = Kind::Constant;
  ResidentNodeBinding binding;                // Property
  std::optional<types::PropertyId> property;  // Property
  CompareOp operation = CompareOp::Eq;        // Compare
  std::vector<ResidentFilterConstant> constants;
  std::uint16_t count = 0;  // Coalesce; RelationshipProperty: the relationship column
  // In: the list and map items, each a canonical document (types/document.h)
  // with its version byte. They meet a list or map value with the host's
  // equality (items pairwise, 1 = 1.0, a null inside gives NULL unless some
  // pair is unequal), and a null with NULL.
  std::vector<std::string> documents;
  friend bool operator==(const ResidentFilterStep&, const ResidentFilterStep&) = default;
};

// How many values a step takes from the stack: it leaves one in their place,
// or pushes one when it takes none. None for a coalesce() of no operands.
std::optional<std::size_t> resident_filter_step_operands(const ResidentFilterStep& step) noexcept;

// Register programs over node properties; instruction k writes register k.
// Registers hold 0 NULL, 1 FALSE, 2 TRUE, 3 (propagated, never produced by a
// leaf). A row passes when the output register is TRUE.
struct ResidentPropertyFilterInstruction {
  struct IsNull {
    ResidentNodeBinding binding;
    std::optional<types::PropertyId> property;
    bool negated = false;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct CompareString {
    ResidentNodeBinding binding;
    types::PropertyId property;
    ResidentStringPredicateOperation operation;
    std::optional<std::string> operand;  // UTF-8; none gives NULL
    friend bool operator==(const CompareString&, const CompareString&) = default;
  };
  // A node property against a number in the host's order: integers and
  // floats compare exactly, NaN satisfies only `<>`, a value of another
  // kind gives NULL to an ordering and FALSE (`<>` TRUE) to an equality.
  struct CompareNumber {
    ResidentNodeBinding binding;
    types::PropertyId property;
    CompareOp operation = CompareOp::Eq;
    std::uint64_t operand_bits = 0;  // the double's bits
    double operand() const noexcept;
    friend bool operator==(const CompareNumber&, const CompareNumber&) = default;
  };
  // A node property against a Boolean (FALSE orders before TRUE); a value
  // of another kind as for CompareNumber.
  struct CompareBoolean {
    ResidentNodeBinding binding;
    types::PropertyId property;
    CompareOp operation = CompareOp::Eq;
    bool operand = false;
    friend bool operator==(const CompareBoolean&, const CompareBoolean&) = default;
  };
  // A truth value computed from node properties and constants with the
  // host's arithmetic, comparisons and IN (ResidentFilterStep).
  struct Compute {
    std::vector<ResidentFilterStep> steps;
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  struct And {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    std::uint16_t operand = 0;
    friend bool operator==(const Not&, const Not&) = default;
  };
  // The row's relationship in relationship column `column` (the hops in
  // path order, then a correlated optional join's) is null (or, negated,
  // is not).
  struct RelationshipIsNull {
    std::uint16_t column = 0;
    bool negated = false;
    friend bool operator==(const RelationshipIsNull&, const RelationshipIsNull&) = default;
  };
  // That relationship's type is one of `types`; NULL where it is null.
  struct RelationshipType {
    std::uint16_t column = 0;
    std::vector<types::RelationshipTypeId> types;
    friend bool operator==(const RelationshipType&, const RelationshipType&) = default;
  };
  // The node carries every one of `labels`; NULL where it is null. A
  // later MATCH's start label tested after a filter the host runs first.
  struct NodeLabels {
    ResidentNodeBinding binding;
    std::vector<types::LabelId> labels;
    friend bool operator==(const NodeLabels&, const NodeLabels&) = default;
  };
  std::variant<IsNull, CompareString, And, Or, Not, CompareNumber, CompareBoolean, Compute, RelationshipIsNull,
               RelationshipType, NodeLabels>
      instruction;
  friend bool operator==(const ResidentPropertyFilterInstruction&, const ResidentPropertyFilterInstruction&) = default;
};

inline constexpr std::uint8_t kFilterNull = 0;
inline constexpr std::uint8_t kFilterFalse = 1;
inline constexpr std::uint8_t kFilterTrue = 2;
inline constexpr std::uint8_t kFilterInvalid = 3;

struct ResidentPropertyFilterProgram {
  std::vector<ResidentPropertyFilterInstruction> instructions;
  std::uint16_t output = 0;

  // "resident property filter has no bounded output register"
  // (GpuAdmissionFailure), "resident property filter reads a register before
  // it is defined", "resident computed filter is not a well-formed stack
  // program" (QueryType).
  types::Result<void> validate() const;
  friend bool operator==(const ResidentPropertyFilterProgram&, const ResidentPropertyFilterProgram&) = default;
};

// A literal of a value matrix. Equality is structural; floats compare by
// their bit patterns (0.0 and -0.0 differ as records).
struct ResidentValueMatrixValue {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, List, Map, Node, Relationship, Path };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t float_bits = 0;
  std::string text;
  std::vector<ResidentValueMatrixValue> list;

  static ResidentValueMatrixValue null() { return {}; }
  static ResidentValueMatrixValue of_boolean(bool b);
  static ResidentValueMatrixValue of_integer(std::int64_t i);
  static ResidentValueMatrixValue of_float(double f);
  static ResidentValueMatrixValue of_string(std::string s);
  static ResidentValueMatrixValue of_list(std::vector<ResidentValueMatrixValue> items);
  static ResidentValueMatrixValue of_kind(Kind k);  // the payload-free kinds

  ResidentValueMatrixValue() = default;
  ResidentValueMatrixValue(const ResidentValueMatrixValue&) = default;
  ResidentValueMatrixValue(ResidentValueMatrixValue&&) noexcept = default;
  ResidentValueMatrixValue& operator=(const ResidentValueMatrixValue&) = default;
  ResidentValueMatrixValue& operator=(ResidentValueMatrixValue&&) noexcept = default;
  // Nested lists are torn down from a heap stack, not by recursion.
  ~ResidentValueMatrixValue();

  // Iterative over nested lists.
  friend bool operator==(const ResidentValueMatrixValue& a, const ResidentValueMatrixValue& b);
};

struct ResidentValueMatrixProgram {
  std::vector<ResidentValueMatrixValue> values;
  CompareOp comparison = CompareOp::Less;
  bool exclude_same_index = false;

  // "resident value matrix requires 1..=65535 root values", "resident value
  // matrix currently admits ordered comparisons only", "resident value matrix
  // exceeds the bounded scalar cell arena" (all GpuAdmissionFailure).
  types::Result<void> validate() const;
  friend bool operator==(const ResidentValueMatrixProgram&, const ResidentValueMatrixProgram&) = default;
};

// One filter stage a mutation program acknowledges, in the order the stages
// run.
struct ResidentMutationFilterStage {
  enum class Kind : std::uint16_t {
    ExpansionPredicate,
    CorrelatedPredicate,
    RelationshipNullFilter,
    Predicate,
    PropertyFilter,
    ValueMatrix,
  };
  Kind kind = Kind::Predicate;
  std::uint16_t first = 0;   // hop index, or the predicate / filter index
  std::uint16_t second = 0;  // ExpansionPredicate: predicate index within its hop
  friend bool operator==(const ResidentMutationFilterStage&, const ResidentMutationFilterStage&) = default;
};

inline constexpr std::uint64_t kResidentNoLimit = UINT64_MAX;

struct ResidentNodePipelineRequest {
  types::ProjectId project;
  std::vector<types::LabelId> labels;  // every start node carries them all
  types::LayerMask layers;
  bool initial_optional = false;  // nothing matched: one row of nulls
  std::optional<ResidentExpansion> expansion;
  std::vector<ResidentExpansion> continuations;
  std::optional<ResidentCorrelatedOptionalExpansion> correlated_optional;
  // Present: keep rows whose last relationship column is null (true) or not
  // null (false).
  std::optional<bool> relationship_null_filter;
  std::vector<ResidentI64Predicate> predicates;
  std::vector<ResidentPropertyFilterProgram> property_filters;
  // The first this many property filters test the start rows before the
  // hops, the others the path rows after them.
  std::uint16_t start_property_filters = 0;
  std::optional<ResidentValueMatrixProgram> value_matrix;
  // A write over the selected rows (docs/resident-mutations.md).
  std::optional<node_mutation::ResidentMutationProgram> mutation;
  std::vector<ResidentNodeOrder> orders;  // most significant first
  std::uint64_t offset = 0;
  std::uint64_t limit = kResidentNoLimit;  // not below the row count: no limit
  std::vector<ResidentI64Projection> integer_projections;
  std::vector<ResidentPropertyNullProjection> property_null_projections;
  std::uint64_t max_output_rows = 0;

  // `continuations` plus the first `expansion`.
  std::uint64_t hop_count() const noexcept { return continuations.size() + (expansion ? 1 : 0); }
  // The hops in path order.
  std::vector<const ResidentExpansion*> hops() const;

  // Upper bound of path rows over an image of N node rows and E relationship
  // rows (see the cardinality messages in the .cpp).
  types::Result<std::uint64_t> maximum_pipeline_rows(std::uint64_t node_rows, std::uint64_t relationship_rows) const;
  // maximum_pipeline_rows as a cap on the rows a walk from the start rows
  // can yield: UINT64_MAX where the worst case passes u64 (three hops over a
  // few million relationships do), so that the walk's own bound sizes the
  // run rather than the statement failing.
  types::Result<std::uint64_t> pipeline_rows_cap(std::uint64_t node_rows, std::uint64_t relationship_rows) const;
  types::Result<std::vector<ResidentMutationFilterStage>> mutation_filter_stages() const;
  // The mutation against its pipeline: the program's own rules, bindings
  // inside the row domain, and with a continuation its generation, shape,
  // paging and sealed fingerprint. Succeeds at once without a mutation.
  types::Result<void> validate_mutation() const;
  // BLAKE3 (derive-key "quorvanta.resident-mutation-pipeline.v1") of the
  // length and the textual form of a clone whose stored fingerprint is
  // zeroed; needs a mutation with a continuation.
  types::Result<ResidentMutationPipelineFingerprint> mutation_pipeline_fingerprint() const;
  // Stores that fingerprint in the continuation; repeatable. Changes nothing
  // on failure.
  types::Result<void> seal_mutation_pipeline();
  // 0 without a mutation continuation.
  types::Result<std::uint64_t> mutation_continuation_scratch_bytes() const;

  friend bool operator==(const ResidentNodePipelineRequest&, const ResidentNodePipelineRequest&) = default;
};

// Integer output column: value 0 and valid 0 where absent.
struct ResidentI64Column {
  ResidentNodeBinding binding;
  types::PropertyId property;
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> valid;  // one 0/1 byte a row
  friend bool operator==(const ResidentI64Column&, const ResidentI64Column&) = default;
};

// IS [NOT] NULL output column.
struct ResidentBooleanColumn {
  ResidentNodeBinding binding;
  std::optional<types::PropertyId> property;
  bool negated = false;
  std::vector<std::uint8_t> values;  // one 0/1 byte a row
  friend bool operator==(const ResidentBooleanColumn&, const ResidentBooleanColumn&) = default;
};

// Every row column has the length of `start_rows`; null rows are
// kResidentNullRow.
struct ResidentNodePipelineResult {
  std::vector<std::uint32_t> start_rows;
  std::vector<std::vector<std::uint32_t>> intermediate_rows;  // node columns 1 .. k-1
  std::vector<std::vector<std::uint32_t>> relationship_rows;  // all relationship columns but the last
  std::vector<std::uint32_t> final_relationship_rows;         // the last hop's, or the join's; empty when none
  std::vector<std::uint32_t> end_rows;                        // empty without hops
  std::vector<ResidentI64Column> integer_projections;         // request order
  std::vector<ResidentBooleanColumn> property_null_projections;
  std::vector<std::uint32_t> value_matrix_left;  // empty without a value matrix
  std::vector<std::uint32_t> value_matrix_right;
  std::optional<node_mutation::ResidentMutationProgramResult> mutation;
  friend bool operator==(const ResidentNodePipelineResult&, const ResidentNodePipelineResult&) = default;
};

// A grouping key after the first: an integer column, or a string column
// whose groups are keyed by text.
struct ResidentGroupKeyColumn {
  ResidentI64Projection key;
  bool string_key = false;
  friend bool operator==(const ResidentGroupKeyColumn&, const ResidentGroupKeyColumn&) = default;
};

struct ResidentNodeGroupPipelineRequest {
  ResidentNodePipelineRequest pipeline;
  std::optional<ResidentI64Projection> key;    // none: one global group
  std::optional<ResidentI64Projection> value;  // none only for counting rows
  std::uint64_t max_output_rows = 0;           // most groups the result may hold
  ResidentGroupAggregate aggregate = ResidentGroupAggregate::CountRows;
  bool square_root = false;             // variance → standard deviation
  bool distinct_relationships = false;  // count distinct last relationships instead
  // The key property is a string column: groups are keyed by its text
  // (`ResidentGroup::text`), not by an integer.
  bool string_key = false;
  // The value property is a float column: its values fold as doubles, in
  // the host's forms, and an integer sum or extreme is a float.
  bool float_value = false;
  // With CountValues: each group counts its different values once, under
  // the host's equality (1 and 1.0 one value, every NaN one, -0.0 with 0.0).
  bool distinct_values = false;
  // The value property is a string column, its values compared by text.
  bool string_value = false;
  // Keys after `key` (which they need): groups are keyed by the tuple and
  // listed in its order, key by key.
  std::vector<ResidentGroupKeyColumn> further_keys;
  friend bool operator==(const ResidentNodeGroupPipelineRequest&, const ResidentNodeGroupPipelineRequest&) = default;
};

struct ResidentFixedWindow {
  std::int64_t width = 0;
  std::int64_t every = 0;
  std::int64_t origin = 0;
  friend bool operator==(const ResidentFixedWindow&, const ResidentFixedWindow&) = default;
};

// A node pipeline plus one integer temporal property of the bound node,
// sampled over [from, to), optionally bucketed by a fixed window.
struct ResidentTemporalPipelineRequest {
  std::optional<ResidentFixedWindow> window;
  ResidentNodePipelineRequest pipeline;
  types::LabelId target;  // the label the property is declared for
  types::PropertyId property;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t sequence_bound = 0;  // samples with a larger sequence index are invisible
  std::uint64_t max_output_rows = 0;
  ResidentNodeBinding binding;  // Start or End
  friend bool operator==(const ResidentTemporalPipelineRequest&, const ResidentTemporalPipelineRequest&) = default;
};

// One entry per output row in start_rows, sample_times, sample_values and
// sample_present; relationship_rows, end_rows, window_starts and window_ends
// hold one entry per row or none.
struct ResidentTemporalPipelineResult {
  std::vector<std::uint32_t> start_rows;
  std::vector<std::uint32_t> relationship_rows;  // the pipeline's final relationship column
  std::vector<std::uint32_t> end_rows;
  std::vector<std::int64_t> sample_times;
  std::vector<std::int64_t> sample_values;   // 0 for a null sample
  std::vector<std::uint8_t> sample_present;  // 1 integer sample, 0 null sample
  std::vector<std::int64_t> window_starts;
  std::vector<std::int64_t> window_ends;
  friend bool operator==(const ResidentTemporalPipelineResult&, const ResidentTemporalPipelineResult&) = default;
};

// Publication checks: a backend's result must have the shape its request
// fixes, else CorruptStorage. They read nothing but the two records, so
// rows are checked against the image by whoever maps them to entities.
// "resident node pipeline result does not match its request: {what}".
types::Result<void> validate_node_pipeline_result(const ResidentNodePipelineRequest& request,
                                                  const ResidentNodePipelineResult& result);
// The listing order of groups: key by key, the null key first, integers
// ascending, texts in byte order; <0, 0 or >0.
int compare_group_keys(const ResidentGroup& a, const ResidentGroup& b) noexcept;
// "resident group pipeline result does not match its request: {what}".
types::Result<void> validate_group_pipeline_result(const ResidentNodeGroupPipelineRequest& request,
                                                   const std::vector<ResidentGroup>& groups);
// "resident temporal pipeline result does not match its request: {what}".
types::Result<void> validate_temporal_pipeline_result(const ResidentTemporalPipelineRequest& request,
                                                      const ResidentTemporalPipelineResult& result);

std::string debug_string(const ResidentNodeBinding& v);

}  // namespace qv::execution
