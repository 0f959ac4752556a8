#pragma once
// The write primitives under CREATE, MERGE, SET, REMOVE and DELETE. None of
// them changes the graph store: every change is a GraphMutation applied to
// the statement's view (so later reads of the statement see it) and appended
// to the statement's mutation list, which the database submits as the
// statement's write. A statement that fails is discarded with its list.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

using graph::PropertyPair;

// apply_mutation, except that a mutation the view refuses stays with the
// caller (a creation retries it with the next free id).
types::Result<void> try_apply_mutation(GraphMutation& mutation, ExecutionState& state);
// An InsertNode or InsertEdge the statement never reads back, whose own
// checks the caller has made: stamped (the stamp checked) and appended to
// the mutation list, not laid on the view (its overlay costs as much as the
// rest of a bulk insert). `checked` carries over a statement's inserts: its
// stamp, the stamp's key and the store checked against stay the same while
// inserts are only recorded, so the stamp is checked once for each kind and
// its key looked up once.
struct StampChecks {
  bool nodes = false;
  bool relationships = false;
  std::optional<PropertyId> key;
};
types::Result<void> record_unviewed_insert(GraphMutation&& mutation, ExecutionState& state, StampChecks& checked);

// ---- names
// The id of a name the statement or the catalog knows; otherwise a new id,
// declared in the statement's mutation list.
types::Result<LabelId> intern_label(std::string_view name, ExecutionState& state);
types::Result<PropertyId> intern_property(std::string_view name, ExecutionState& state);
types::Result<RelationshipTypeId> intern_relationship_type(std::string_view name, ExecutionState& state);

// The ids one pattern element's names got on the first row of a statement
// call, reused for the rest: labels (or the relationship type) and the
// property keys in written order.
struct InternedNames {
  std::vector<LabelId> labels;
  std::uint64_t distinct_labels = 0;
  RelationshipTypeId type{};
  bool labels_ready = false;
  std::vector<PropertyId> keys;
  bool keys_ready = false;
};

// ---- property maps
// The map's entries in written order, keys interned (or taken from `names`
// once it holds them, and recorded there otherwise); null values are kept
// (written, they clear the property).
types::Result<std::vector<PropertyPair>> evaluate_properties(std::span<const MapEntry> entries, const Row& row,
                                                             ExecutionState& state, const ExecutionContext& context,
                                                             InternedNames* names = nullptr);
// Each pair checked against the store's node or relationship columns.
types::Result<void> validate_node_properties(const GraphStore& graph, std::span<const PropertyPair> properties);
types::Result<void> validate_edge_properties(const GraphStore& graph, std::span<const PropertyPair> properties);

// The creation stamp for a statement time in nanoseconds: a datetime in
// "UTC"; none for 0.
std::optional<ScalarValue> resolved_created_at(std::int64_t nanos);

// The dense index of the node a CREATE node pattern stands for in the row:
// the bound node, or a new one (bound to the pattern's variable).
types::Result<std::uint32_t> create_or_reuse_node(const NodePattern& pattern, Row& row, ExecutionState& state,
                                                  const ExecutionContext& context, InternedNames* names = nullptr);

// CREATE of one pattern row by row, with the names interned on the first row
// and kept for the rest.
class PatternCreator {
 public:
  PatternCreator(const Pattern& pattern, ExecutionState& state, const ExecutionContext& context);
  // Room in the mutation list for `rows` more rows.
  void reserve(std::size_t rows);
  // Creates the pattern for the row and binds its variables in it.
  types::Result<void> create(Row& row);

 private:
  const Pattern& pattern_;
  ExecutionState& state_;
  const ExecutionContext& context_;
  // Start node, then per step its node and its relationship.
  std::vector<InternedNames> names_;
  // For the relationships recorded without the view.
  StampChecks stamps_;
};

// ---- MERGE property maps
// Fixes every entry to its value for the row, so that the match and a
// creation see one value per expression. Values a literal cannot carry
// (temporal values, lists, maps) go into hidden bindings of the row, which
// strip_merge_bindings removes again. A null value fails.
types::Result<void> evaluate_merge_property_entries(std::vector<MapEntry>& entries, Row& row, ExecutionState& state,
                                                    const ExecutionContext& context);
// The whole pattern in order: start node, then each relationship and node.
types::Result<void> evaluate_merge_pattern(Pattern& pattern, Row& row, ExecutionState& state,
                                           const ExecutionContext& context);
// Before any row: fixes the entries whose expression needs no row (as the
// caller's predicate says) to literals where a literal can carry the value,
// and fails on a null value there, so that MERGE (n {k: $absent}) fails
// before anything is written.
types::Result<void> preflight_merge_property_entries(std::vector<MapEntry>& entries,
                                                     const std::function<bool(const Expression&)>& context_free,
                                                     ExecutionState& state, const ExecutionContext& context);
// The row without the hidden MERGE bindings.
Row strip_merge_bindings(Row row);

// ---- SET and REMOVE targets
struct PropertyMutationTarget {
  bool node = true;  // else a relationship
  std::uint64_t id = 0;

  // None for an absent or null binding (the item is skipped); `clause` names
  // the clause in the type error.
  static types::Result<std::optional<PropertyMutationTarget>> from_binding(const BindingValue& binding,
                                                                           const ExecutionState& state,
                                                                           std::string_view clause);
  // Current properties as the statement sees them, ascending by id.
  types::Result<std::vector<PropertyPair>> properties(const ExecutionState& state) const;
  types::Result<std::optional<ScalarValue>> property(const ExecutionState& state, PropertyId property) const;
};

// SET v += value (replace false) or SET v = value (replace true).
types::Result<void> set_map_item(const std::string& variable, const Expression& value, bool replace, const Row& row,
                                 ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec
