#pragma once
// Nullable relation programs: one chain of MATCH and OPTIONAL MATCH pattern
// parts over numbered binding slots, with exact null extension, its WHERE
// filters and atomic OPTIONAL groups, the capacities and property lanes a
// backend sizes its work from, the fingerprint that binds it, and the result
// record with the checks a result passes before publication.
// docs/resident.md describes the family.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::types {
class CancellationToken;
}

namespace qv::execution {

// A binding slot; only 0 to 255 are usable.
using ResidentNullableRelationSlot = std::uint16_t;
inline constexpr std::uint32_t kNullableNullRow = 0xFFFFFFFFu;

enum class ResidentNullableRelationMatchMode : std::uint8_t { Mandatory = 1, Optional = 2 };
enum class ResidentNullableRelationBindingKind : std::uint8_t { Node = 1, Relationship = 2 };

// Any, Known (non-empty, strictly ascending ids; a node needs every label, a
// relationship one of the types) or KnownEmpty (nothing matches).
template <typename Id>
struct ResidentNullableDomain {
  enum class Kind : std::uint8_t { Any = 1, Known = 2, KnownEmpty = 3 };
  Kind kind = Kind::Any;
  std::vector<Id> ids;  // Known only

  static ResidentNullableDomain any() { return {}; }
  static ResidentNullableDomain known(std::vector<Id> ids) { return {Kind::Known, std::move(ids)}; }
  static ResidentNullableDomain known_empty() { return {Kind::KnownEmpty, {}}; }
  bool is_known_empty() const noexcept { return kind == Kind::KnownEmpty; }
  friend bool operator==(const ResidentNullableDomain&, const ResidentNullableDomain&) = default;
};
using ResidentNullableNodeDomain = ResidentNullableDomain<types::LabelId>;
using ResidentNullableRelationshipDomain = ResidentNullableDomain<types::RelationshipTypeId>;

struct ResidentNullableRelationTarget {
  enum class Kind : std::uint8_t { Existing = 1, Introduce = 2 };
  Kind kind = Kind::Introduce;
  ResidentNullableRelationSlot slot = 0;
  friend bool operator==(const ResidentNullableRelationTarget&, const ResidentNullableRelationTarget&) = default;
};

struct ResidentNullableRelationProjectionBinding {
  std::string variable;
  ResidentNullableRelationSlot source = 0;
  ResidentNullableRelationSlot output = 0;
  std::optional<std::uint64_t> row_limit;  // the WITH scope's stable LIMIT; equal on every binding
  friend bool operator==(const ResidentNullableRelationProjectionBinding&,
                         const ResidentNullableRelationProjectionBinding&) = default;
};

// A RETURN label test: a node domain or a relationship type domain.
using ResidentNullableRelationEntityLabelDomain =
    std::variant<ResidentNullableNodeDomain, ResidentNullableRelationshipDomain>;

struct ResidentNullableRelationOutputSource {
  enum class Variant : std::uint8_t {
    Entity,
    IntegerProperty,
    StringPropertyToInteger,
    FloatProperty,
    IntegerPropertyToFloat,
    StringProperty,
    IntegerPropertyToString,
    NullProperty,
    RelationshipType,
    EntityLabelPredicate,
  };
  Variant variant = Variant::Entity;
  ResidentNullableRelationSlot slot = 0;
  ResidentNullableRelationBindingKind stored_kind = ResidentNullableRelationBindingKind::Node;
  types::PropertyId property;                          // property variants
  std::uint32_t maximum_bytes = 0;                     // StringProperty: the column's exact widest value
  ResidentNullableRelationEntityLabelDomain domain{};  // EntityLabelPredicate

  // Relationship for RelationshipType, the domain's kind for a label test,
  // else the stored kind.
  ResidentNullableRelationBindingKind kind() const noexcept;
  bool reads_property() const noexcept;
  friend bool operator==(const ResidentNullableRelationOutputSource&,
                         const ResidentNullableRelationOutputSource&) = default;
};

struct ResidentNullableRelationOutputBinding {
  std::string name;
  ResidentNullableRelationOutputSource source;
  friend bool operator==(const ResidentNullableRelationOutputBinding&,
                         const ResidentNullableRelationOutputBinding&) = default;
};

namespace nr {
struct NodeScan {
  ResidentNullableRelationMatchMode mode = ResidentNullableRelationMatchMode::Mandatory;
  ResidentNullableRelationSlot output = 0;
  ResidentNullableNodeDomain labels;
  friend bool operator==(const NodeScan&, const NodeScan&) = default;
};
struct Expand {
  ResidentNullableRelationMatchMode mode = ResidentNullableRelationMatchMode::Mandatory;
  std::uint32_t uniqueness_group = 0;
  ResidentNullableRelationSlot source = 0;
  ResidentNullableNodeDomain source_labels;
  std::optional<ResidentNullableRelationSlot> relationship;  // absent: anonymous; live: already bound
  std::vector<ResidentNullableRelationSlot> different_from;  // ascending
  ResidentNullableRelationTarget target;
  ResidentDirection direction = ResidentDirection::Outgoing;
  ResidentNullableRelationshipDomain relationship_types;
  ResidentNullableNodeDomain target_labels;
  friend bool operator==(const Expand&, const Expand&) = default;
};
struct ScopeProject {
  std::vector<ResidentNullableRelationProjectionBinding> bindings;
  friend bool operator==(const ScopeProject&, const ScopeProject&) = default;
};
struct FinalProject {
  std::vector<ResidentNullableRelationOutputBinding> bindings;
  friend bool operator==(const FinalProject&, const FinalProject&) = default;
};
}  // namespace nr

using ResidentNullableRelationStage = std::variant<nr::NodeScan, nr::Expand, nr::ScopeProject, nr::FinalProject>;

struct ResidentNullableRelationProgram;

enum class ResidentNullableRelationNullability : std::uint8_t { NeverNull, MaybeNull, AlwaysNull };
struct ResidentNullableRelationBindingState {
  ResidentNullableRelationBindingKind kind = ResidentNullableRelationBindingKind::Node;
  ResidentNullableRelationNullability nullability = ResidentNullableRelationNullability::NeverNull;
  friend bool operator==(const ResidentNullableRelationBindingState&,
                         const ResidentNullableRelationBindingState&) = default;
};
using ResidentNullableRelationScope = std::map<ResidentNullableRelationSlot, ResidentNullableRelationBindingState>;

struct ResidentNullableRelationReceipt;

struct ResidentNullableRelationAnalysis {
  std::vector<std::uint64_t> stage_binding_counts;
  std::vector<ResidentNullableRelationScope> stage_scopes;
  std::vector<ResidentNullableRelationOutputBinding> final_outputs;
  std::uint64_t binding_slot_count = 0;
  std::uint64_t maximum_live_bindings = 0;
  ResidentNullableRelationScope final_scope;
  bool requires_stable_scope_limit = false;
  bool requires_existing_relationship = false;
};

struct ResidentNullableRelationProgram {
  std::uint8_t layers = 0;  // LayerMask bits, 1 to 7
  std::vector<ResidentNullableRelationStage> stages;

  // The static pass over the stages; with receipts (one per stage) the
  // nullability of optional stages is refined by what they matched.
  types::Result<ResidentNullableRelationAnalysis> analyze_with_receipts(
      const std::vector<ResidentNullableRelationReceipt>* receipts = nullptr) const;
  types::Result<bool> requires_stable_scope_limit() const;
  types::Result<bool> requires_existing_relationship() const;
  types::Result<bool> binding_is_statically_never_null(ResidentNullableRelationSlot slot,
                                                       ResidentNullableRelationBindingKind kind) const;
  types::Result<bool> binding_is_statically_always_null(ResidentNullableRelationSlot slot,
                                                        ResidentNullableRelationBindingKind kind) const;
  friend bool operator==(const ResidentNullableRelationProgram&, const ResidentNullableRelationProgram&) = default;
};

// Predicates.
struct ResidentNullableRelationPredicateValue {
  enum class Variant : std::uint8_t { Null, Boolean, Integer, String, Binding, IntegerProperty, StringProperty };
  Variant variant = Variant::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  types::SharedText text;
  ResidentNullableRelationSlot slot = 0;
  ResidentNullableRelationBindingKind kind = ResidentNullableRelationBindingKind::Node;
  types::PropertyId property;

  static ResidentNullableRelationPredicateValue null() { return {}; }
  static ResidentNullableRelationPredicateValue of_integer(std::int64_t v);
  static ResidentNullableRelationPredicateValue of_string(types::SharedText v);
  static ResidentNullableRelationPredicateValue of_binding(ResidentNullableRelationSlot s,
                                                           ResidentNullableRelationBindingKind k);
  static ResidentNullableRelationPredicateValue of_property(Variant v, ResidentNullableRelationSlot s,
                                                            ResidentNullableRelationBindingKind k, types::PropertyId p);
  friend bool operator==(const ResidentNullableRelationPredicateValue&,
                         const ResidentNullableRelationPredicateValue&) = default;
};

enum class ResidentNullableRelationshipEndpoint : std::uint8_t { Source = 1, Target = 2, Either = 3 };

struct ResidentNullableRelationPredicate {
  enum class Variant : std::uint8_t {
    Constant,
    IsNull,
    HasLabels,
    CompareInteger,
    CompareString,
    RelationshipEndpoint,
    Not,
    And,
    Or,
  };
  Variant variant = Variant::Constant;
  std::optional<bool> constant;                   // Constant; absent is null
  ResidentNullableRelationPredicateValue left;    // IsNull's value; comparisons' left
  ResidentNullableRelationPredicateValue right;   // comparisons
  bool negated = false;                           // IsNull
  CompareOp operation = CompareOp::Eq;            // comparisons
  ResidentNullableRelationSlot node = 0;          // HasLabels, RelationshipEndpoint
  ResidentNullableNodeDomain labels;              // HasLabels
  ResidentNullableRelationSlot relationship = 0;  // RelationshipEndpoint
  ResidentNullableRelationshipEndpoint endpoint = ResidentNullableRelationshipEndpoint::Either;
  std::shared_ptr<const ResidentNullableRelationPredicate> a, b;  // Not (a), And / Or (a, b)

  static ResidentNullableRelationPredicate of_constant(std::optional<bool> v);
  static ResidentNullableRelationPredicate is_null(ResidentNullableRelationPredicateValue v, bool negated);
  static ResidentNullableRelationPredicate has_labels(ResidentNullableRelationSlot node, ResidentNullableNodeDomain d);
  static ResidentNullableRelationPredicate compare(Variant integer_or_string, ResidentNullableRelationPredicateValue l,
                                                   CompareOp op, ResidentNullableRelationPredicateValue r);
  static ResidentNullableRelationPredicate relationship_endpoint(ResidentNullableRelationSlot relationship,
                                                                 ResidentNullableRelationSlot node,
                                                                 ResidentNullableRelationshipEndpoint e);
  static ResidentNullableRelationPredicate not_(ResidentNullableRelationPredicate p);
  static ResidentNullableRelationPredicate and_(ResidentNullableRelationPredicate l,
                                                ResidentNullableRelationPredicate r);
  static ResidentNullableRelationPredicate or_(ResidentNullableRelationPredicate l,
                                               ResidentNullableRelationPredicate r);

  bool contains_string_property_equality() const;
  bool contains_relationship_endpoint_seed() const;
  friend bool operator==(const ResidentNullableRelationPredicate& x, const ResidentNullableRelationPredicate& y);
};

struct ResidentNullableRelationFilterPlacement {
  enum class Variant : std::uint8_t { RelationAfter = 1, OptionalCandidates = 2, OptionalGroupCandidates = 3 };
  Variant variant = Variant::RelationAfter;
  std::uint16_t index = 0;  // the stage, or for OptionalGroupCandidates the group
  friend bool operator==(const ResidentNullableRelationFilterPlacement&,
                         const ResidentNullableRelationFilterPlacement&) = default;
};

struct ResidentNullableRelationFilterStage {
  ResidentNullableRelationFilterPlacement placement;
  ResidentNullableRelationPredicate predicate;
  friend bool operator==(const ResidentNullableRelationFilterStage&,
                         const ResidentNullableRelationFilterStage&) = default;
};

struct ResidentNullableRelationOptionalGroup {
  std::uint16_t first_stage = 0;
  std::uint16_t last_stage = 0;
  friend bool operator==(const ResidentNullableRelationOptionalGroup&,
                         const ResidentNullableRelationOptionalGroup&) = default;
};

struct ResidentNullableRelationPredicateProgram {
  std::vector<ResidentNullableRelationFilterStage> filters;            // at most 256
  std::vector<ResidentNullableRelationOptionalGroup> optional_groups;  // at most 256, by stage

  types::Result<void> validate_for(const ResidentNullableRelationProgram& program) const;
  friend bool operator==(const ResidentNullableRelationPredicateProgram&,
                         const ResidentNullableRelationPredicateProgram&) = default;
};

// Lanes and capacities.
enum class ResidentNullableRelationPropertyShape : std::uint8_t { Integer = 1, String = 2, Float = 3 };
struct ResidentNullableRelationPropertyLane {
  ResidentNullableRelationBindingKind kind = ResidentNullableRelationBindingKind::Node;
  types::PropertyId property;
  ResidentNullableRelationPropertyShape shape = ResidentNullableRelationPropertyShape::Integer;
  friend auto operator<=>(const ResidentNullableRelationPropertyLane&,
                          const ResidentNullableRelationPropertyLane&) = default;
};
struct ResidentNullableRelationPropertyLaneRegistry {
  std::vector<ResidentNullableRelationPropertyLane> lanes;  // strictly ascending, at most 131,328

  static types::Result<ResidentNullableRelationPropertyLaneRegistry> build(
      const ResidentNullableRelationProgram& program, const std::vector<ResidentNullableRelationFilterStage>& filters);
  friend bool operator==(const ResidentNullableRelationPropertyLaneRegistry&,
                         const ResidentNullableRelationPropertyLaneRegistry&) = default;
};

// An upper bound on a relation's rows: base rows times the visible node rows
// once per node factor (a node variable that can still be any visible node,
// with the slots that carry it).
struct ResidentNullableReachableRows {
  std::uint64_t base_rows = 1;
  std::map<ResidentNullableRelationSlot, std::set<ResidentNullableRelationSlot>> node_factors;

  types::Result<std::uint64_t> rows(std::uint64_t visible_nodes) const;
  std::optional<ResidentNullableRelationSlot> factor_for_slot(ResidentNullableRelationSlot slot) const;
  void introduce_node_factor(ResidentNullableRelationSlot slot);
  bool consume_expansion_endpoints(ResidentNullableRelationSlot source, bool target_introduced,
                                   ResidentNullableRelationSlot target);
  void project(const std::vector<ResidentNullableRelationProjectionBinding>& bindings);
  static types::Result<ResidentNullableReachableRows> optional_union(ResidentNullableReachableRows matched,
                                                                     ResidentNullableReachableRows null_branch,
                                                                     std::uint64_t visible_nodes);
  friend bool operator==(const ResidentNullableReachableRows&, const ResidentNullableReachableRows&) = default;
};

// A stage's walk bound, the image's bound on the candidates of an expansion
// from the node the expansion before it introduced (that one from a node
// that was every visible node in turn): over every node y, the entries by
// which the expansion before reaches y (its direction and types, in the
// program's layers) times y's entries of this expansion. None: the rows
// times every relationship, as for any other expansion.
inline constexpr std::uint64_t kNoNullableWalkBound = UINT64_MAX;

struct ResidentNullableRelationCapacities {
  std::uint32_t node_slot_count = 0;
  std::uint32_t relationship_slot_count = 0;
  std::uint32_t visible_node_rows = 0;
  std::uint32_t visible_relationship_rows = 0;
  std::uint16_t binding_slot_count = 0;
  std::uint16_t maximum_live_bindings = 0;
  std::vector<std::uint16_t> stage_live_bindings;
  std::vector<std::uint64_t> stage_input_rows;
  std::vector<std::uint64_t> stage_candidate_rows;
  std::vector<std::uint64_t> stage_output_rows;
  std::uint32_t max_output_rows = 0;
  std::uint16_t final_output_columns = 0;
  std::uint64_t final_output_bytes_per_row = 0;
  std::uint64_t final_output_fixed_bytes = 0;
  // Empty, or one a stage (kNoNullableWalkBound where none is known).
  std::vector<std::uint64_t> stage_walk_bounds;

  static types::Result<ResidentNullableRelationCapacities> derive(
      const ResidentNullableRelationProgram& program, std::uint64_t node_slot_count,
      std::uint64_t relationship_slot_count, std::uint64_t visible_node_rows, std::uint64_t visible_relationship_rows,
      std::uint64_t max_output_rows, std::span<const std::uint64_t> walk_bounds = {});
  types::Result<void> validate_for(const ResidentNullableRelationProgram& program) const;
  friend bool operator==(const ResidentNullableRelationCapacities&,
                         const ResidentNullableRelationCapacities&) = default;
};

// Manifest.
enum class ResidentNullableRelationObligationKind : std::uint8_t {
  MandatoryNodeScan = 1,
  OptionalNodeScan = 2,
  MandatoryExpand = 3,
  OptionalExpand = 4,
  ScopeProjection = 5,
  FinalProjection = 6,
  RelationFilter = 7,
  OptionalCandidateFilter = 8,
  AtomicOptionalGroup = 9,
};
struct ResidentNullableRelationObligation {
  std::uint64_t id = 0;
  std::uint16_t stage = 0;  // position in the proof schedule
  ResidentNullableRelationObligationKind kind = ResidentNullableRelationObligationKind::MandatoryNodeScan;
  friend bool operator==(const ResidentNullableRelationObligation&,
                         const ResidentNullableRelationObligation&) = default;
};
using ResidentNullableRelationFingerprint = std::array<std::uint8_t, 32>;
struct ResidentNullableRelationManifest {
  std::vector<ResidentNullableRelationObligation> obligations;
  ResidentNullableRelationFingerprint fingerprint{};
  friend bool operator==(const ResidentNullableRelationManifest&, const ResidentNullableRelationManifest&) = default;
};

// One step of the proof schedule: a stage, a filter or an OPTIONAL group.
struct ResidentNullableRelationProofAction {
  enum class Kind : std::uint8_t { Stage, Filter, Group };
  Kind kind = Kind::Stage;
  std::uint64_t number = 0;
  friend bool operator==(const ResidentNullableRelationProofAction&,
                         const ResidentNullableRelationProofAction&) = default;
};
types::Result<std::vector<ResidentNullableRelationProofAction>> nullable_relation_proof_actions(
    const ResidentNullableRelationProgram& program, const ResidentNullableRelationPredicateProgram& predicates);

struct ResidentNullableRelationGeneration {
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::array<std::uint8_t, 32> catalog_generation{};
  friend bool operator==(const ResidentNullableRelationGeneration& a, const ResidentNullableRelationGeneration& b) {
    return a.project == b.project && a.bookmark.term == b.bookmark.term && a.bookmark.index == b.bookmark.index &&
           a.graph_revision == b.graph_revision && a.layout_version == b.layout_version &&
           a.catalog_generation == b.catalog_generation;
  }
};

types::Result<ResidentNullableRelationFingerprint> nullable_relation_fingerprint(
    const ResidentNullableRelationGeneration& generation, const ResidentExecutionId& execution,
    const ResidentNullableRelationProgram& program, const ResidentNullableRelationPredicateProgram& predicates,
    const ResidentNullableRelationPropertyLaneRegistry& lanes, const ResidentNullableRelationCapacities& capacities,
    const std::vector<ResidentNullableRelationObligation>& obligations);

struct ResidentNullableRelationRequest {
  ResidentNullableRelationGeneration generation;
  ResidentExecutionId execution;
  ResidentNullableRelationProgram program;
  ResidentNullableRelationPredicateProgram predicate_program;
  ResidentNullableRelationPropertyLaneRegistry property_lanes;
  ResidentNullableRelationCapacities capacities;
  ResidentNullableRelationManifest manifest;

  // Every caller passes 1 as the first obligation id.
  static types::Result<ResidentNullableRelationRequest> build_with_predicates(
      ResidentNullableRelationGeneration generation, ResidentExecutionId execution,
      ResidentNullableRelationProgram program, ResidentNullableRelationPredicateProgram predicates,
      ResidentNullableRelationCapacities capacities, std::uint64_t first_obligation_id);
  types::Result<void> validate() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  types::Result<ResidentNullableRelationObligation> obligation_for(ResidentNullableRelationProofAction step) const;
  types::Result<std::vector<std::pair<ResidentNullableRelationSlot, ResidentNullableRelationBindingKind>>>
  optional_group_introduced_bindings(std::uint64_t group) const;
  friend bool operator==(const ResidentNullableRelationRequest&, const ResidentNullableRelationRequest&) = default;
};

// Results.
struct ResidentNullableRelationReceipt {
  ResidentNullableRelationObligation obligation;
  ResidentExecutionId execution;
  std::uint64_t input_rows = 0;
  std::uint64_t matched_input_rows = 0;
  std::uint64_t candidate_rows = 0;
  std::uint64_t null_rows = 0;
  std::uint64_t output_rows = 0;
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  friend bool operator==(const ResidentNullableRelationReceipt&, const ResidentNullableRelationReceipt&) = default;
};

// One typed result column; `rows` holds the binding's dense row or the null
// sentinel. Which data lists are used follows the source's variant.
struct ResidentNullableRelationOutputColumn {
  ResidentNullableRelationOutputSource source_descriptor;
  std::vector<std::uint32_t> rows;
  std::vector<std::int64_t> integers;  // IntegerProperty, StringPropertyToInteger
  std::vector<double> floats;          // FloatProperty, IntegerPropertyToFloat
  std::vector<std::uint32_t> offsets;  // text variants: one more than rows
  std::vector<std::uint8_t> bytes;     // text arena
  std::vector<std::uint64_t> tokens;   // RelationshipType
  std::vector<std::uint8_t> booleans;  // EntityLabelPredicate
  std::vector<std::uint8_t> validity;  // every variant with a value
  std::uint64_t row_count = 0;

  const ResidentNullableRelationOutputSource& source() const noexcept { return source_descriptor; }
  friend bool operator==(const ResidentNullableRelationOutputColumn&,
                         const ResidentNullableRelationOutputColumn&) = default;
};

struct ResidentNullableRelationResult {
  std::vector<ResidentNullableRelationOutputColumn> columns;
  std::vector<ResidentNullableRelationReceipt> receipts;
  ResidentNullableRelationGeneration generation;
  ResidentExecutionId execution;
  ResidentNullableRelationFingerprint fingerprint{};
  std::uint64_t row_count = 0;
  std::uint64_t scratch_bytes = 0;

  // The publication check: from the request alone, that the receipts
  // describe a run of exactly its program with exact null extension, that
  // every count stays inside its capacities, and that every column is well
  // formed and carries nulls as the receipts prove them. Nothing of a
  // result that fails it is published.
  types::Result<void> validate(const ResidentNullableRelationRequest& request,
                               ResidentDeviceCompletion completion) const;
  friend bool operator==(const ResidentNullableRelationResult&, const ResidentNullableRelationResult&) = default;
};

struct ResidentReference;
// The walk bounds of a program's expansions over an image, for its
// capacities: one a stage, kNoNullableWalkBound but where an expansion
// starts from the node the one before it introduced; empty when no
// expansion does. A pass over each such pair's adjacency.
types::Result<std::vector<std::uint64_t>> resident_nullable_walk_bounds(const ResidentReference& image,
                                                                        const ResidentNullableRelationProgram& program,
                                                                        const types::CancellationToken& cancel);

// The receipts of one run against its request: one per proof step, in
// schedule order, with counts that exact null extension and the capacities
// allow. Checked before anything of a result is used.
types::Result<void> validate_nullable_relation_receipts(const ResidentNullableRelationRequest& request,
                                                        const std::vector<ResidentNullableRelationReceipt>& receipts,
                                                        ResidentDeviceCompletion completion);

}  // namespace qv::execution
