#pragma once
// Small records shared by the resident program families and both backends:
// hop directions, entity references of a pipeline, execution identity,
// obligations and receipts, and the ORDER BY request of `sort_rows`.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "execution/temporal/shared.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

enum class ResidentDirection : std::uint8_t { Outgoing, Incoming, Undirected };

struct ResidentNodeBinding {
  enum class Kind : std::uint8_t { Start, Intermediate, End };
  Kind kind = Kind::Start;
  std::uint16_t index = 0;  // meaningful for Intermediate only: node column index + 1

  static ResidentNodeBinding start() { return {Kind::Start, 0}; }
  static ResidentNodeBinding intermediate(std::uint16_t index) { return {Kind::Intermediate, index}; }
  static ResidentNodeBinding end() { return {Kind::End, 0}; }
  friend bool operator==(const ResidentNodeBinding& a, const ResidentNodeBinding& b) {
    return a.kind == b.kind && (a.kind != Kind::Intermediate || a.index == b.index);
  }
  // Start, then Intermediate by index, then End.
  friend bool operator<(const ResidentNodeBinding& a, const ResidentNodeBinding& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.kind == Kind::Intermediate && a.index < b.index;
  }
};

struct ResidentEntityBinding {
  enum class Kind : std::uint8_t { Node, Relationship };
  Kind kind = Kind::Node;
  ResidentNodeBinding node;  // for Node
  std::uint16_t hop = 0;     // for Relationship

  static ResidentEntityBinding of_node(ResidentNodeBinding n) { return {Kind::Node, n, 0}; }
  static ResidentEntityBinding relationship(std::uint16_t hop) { return {Kind::Relationship, {}, hop}; }
  friend bool operator==(const ResidentEntityBinding& a, const ResidentEntityBinding& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Node ? a.node == b.node : a.hop == b.hop;
  }
};

struct ResidentStringPredicateOperation {
  enum class Kind : std::uint8_t { Compare, StartsWith, EndsWith, Contains };
  Kind kind = Kind::Compare;
  CompareOp op = CompareOp::Eq;  // for Compare; bytes 0..5 are the operator's, then 6, 7, 8

  friend bool operator==(const ResidentStringPredicateOperation& a, const ResidentStringPredicateOperation& b) {
    return a.kind == b.kind && (a.kind != Kind::Compare || a.op == b.op);
  }
};

// One integer predicate on a node property; the node pipelines own its
// evaluation.
struct ResidentI64Predicate {
  ResidentNodeBinding binding;
  types::PropertyId property;
  CompareOp operation = CompareOp::Eq;
  std::int64_t operand = 0;  // holds when value <operation> operand; an absent value never holds
  friend bool operator==(const ResidentI64Predicate&, const ResidentI64Predicate&) = default;
};

// A relationship property that a pattern's relationship map fixes. It holds
// where the host's `=` gives TRUE: integers and floats by value (NaN equals
// nothing), Booleans and texts as themselves; an absent value or one of
// another kind never holds.
struct ResidentRelationshipPredicate {
  enum class Kind : std::uint8_t { Integer, Float, Boolean, String };
  types::PropertyId property;
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  std::uint64_t float_bits = 0;  // the double's bits, so that equal requests compare equal
  bool boolean = false;
  std::string text;  // UTF-8
  friend bool operator==(const ResidentRelationshipPredicate&, const ResidentRelationshipPredicate&) = default;
};

struct ResidentExpansion {
  ResidentDirection direction = ResidentDirection::Outgoing;
  std::vector<types::RelationshipTypeId> relationship_types;
  std::vector<types::LabelId> end_labels;
  bool end_equals_start = false;
  bool optional = false;
  std::vector<ResidentI64Predicate> end_predicates;
  // Every candidate relationship must pass all of them.
  std::vector<ResidentRelationshipPredicate> relationship_predicates;
  friend bool operator==(const ResidentExpansion&, const ResidentExpansion&) = default;
};

struct ResidentExecutionId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // Random and never all zero.
  static ResidentExecutionId random();
  friend bool operator==(const ResidentExecutionId&, const ResidentExecutionId&) = default;
};

enum class ResidentObligationKind : std::uint8_t {
  MutationSelect,
  MutationRhs,
  Expression,
  Filter,
  PatternTraversal,
  PatternFilter,
  PatternScan,
  PatternCartesian,
  Sort,
  Aggregate,
  Procedure,
  MutationEffect,
  MutationReadSet,
};

struct ResidentObligationScope {
  enum class Kind : std::uint8_t {
    Selection,
    MutationCommand,
    Expression,
    Filter,
    PatternLeaf,
    PatternFinal,
    PatternScan,
    PatternScanN,
    PatternScanM,
    PatternCartesian,
  };
  Kind kind = Kind::Selection;
  std::uint16_t index = 0;  // only MutationCommand, Expression, Filter and PatternLeaf carry one

  static bool has_index(Kind k) noexcept {
    return k == Kind::MutationCommand || k == Kind::Expression || k == Kind::Filter || k == Kind::PatternLeaf;
  }
  static ResidentObligationScope of(Kind k, std::uint16_t index = 0) {
    return {k, has_index(k) ? index : std::uint16_t{0}};
  }
  friend bool operator==(const ResidentObligationScope& a, const ResidentObligationScope& b) {
    return a.kind == b.kind && (!has_index(a.kind) || a.index == b.index);
  }
};

struct ResidentExecutionObligation {
  std::uint64_t id = 0;
  ResidentObligationKind kind = ResidentObligationKind::MutationSelect;
  ResidentObligationScope scope;
  friend bool operator==(const ResidentExecutionObligation&, const ResidentExecutionObligation&) = default;
};

enum class ResidentDeviceCompletion : std::uint8_t { Metal, CpuReference };

struct ResidentExecutionReceipt {
  ResidentExecutionId execution;
  ResidentExecutionObligation obligation;
  std::uint64_t input_cardinality = 0;
  std::uint64_t output_cardinality = 0;
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  friend bool operator==(const ResidentExecutionReceipt&, const ResidentExecutionReceipt&) = default;
};

// Diagnostic text with the type, variant and field names.
std::string debug_string(ResidentDirection v);
std::string debug_string(ResidentObligationKind v);
std::string debug_string(ResidentDeviceCompletion v);
std::string debug_string(const ResidentObligationScope& v);
std::string debug_string(const ResidentExecutionId& v);
std::string debug_string(const ResidentExecutionObligation& v);
std::string debug_string(const ResidentExecutionReceipt& v);

// The receipt rule: one receipt per obligation, in order, each naming the
// request's execution, an equal obligation and the device that was asked.
// Cardinality rules belong to each family.
bool receipts_match(const ResidentExecutionId& execution, const std::vector<ResidentExecutionObligation>& obligations,
                    const std::vector<ResidentExecutionReceipt>& receipts, ResidentDeviceCompletion device);

// A materialized ORDER BY key column: the key of position i is
// bytes[offsets[i], offsets[i + 1]); present[i] is 0 for null.
struct ResidentOrderColumn {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> present;  // one 0/1 byte a position, so a bad byte can be detected

  // The widest key in bytes, or the shape error.
  static types::Result<std::uint64_t> validate(const ResidentOrderColumn& column, std::uint64_t row_count);
  friend bool operator==(const ResidentOrderColumn&, const ResidentOrderColumn&) = default;
};

struct ResidentNodePropertySource {
  std::vector<std::uint32_t> rows;
  types::PropertyId property;
  friend bool operator==(const ResidentNodePropertySource&, const ResidentNodePropertySource&) = default;
};

using ResidentSortSource = std::variant<ResidentNodePropertySource, ResidentOrderColumn>;

struct ResidentSortKey {
  ResidentSortSource source;
  bool descending = false;
  bool nulls_first = false;
  friend bool operator==(const ResidentSortKey&, const ResidentSortKey&) = default;
};

struct ResidentSortRequest {
  std::optional<std::uint64_t> limit;
  std::vector<ResidentSortKey> keys;
  types::ProjectId project;
  std::uint64_t row_count = 0;

  types::Result<void> validate() const;
  // The one integer property key a backend sorts natively.
  types::Result<std::tuple<const std::vector<std::uint32_t>*, types::PropertyId, const ResidentSortKey*>>
  single_node_property() const;
  friend bool operator==(const ResidentSortRequest&, const ResidentSortRequest&) = default;
};

// Scratch bytes of a device sort of the request.
types::Result<std::uint64_t> metal_sort_scratch_bytes(const ResidentSortRequest& request);

}  // namespace qv::execution
