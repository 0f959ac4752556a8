#pragma once
// The variable-length path compiler: a read plan whose heart is one path
// pattern with a variable-length relationship becomes one
// ResidentVariablePathRequest and the description of its result columns.
// Like every resident compiler it answers a plan, none (the next family is
// tried) or an error (a recognised shape whose request is invalid).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_variable_path.h"
#include "graph/store/graph_store.h"

namespace qv::cypher::resident {

// Where a node variable sits on the path: 0 start, 1 bound terminal, 2 the
// node of step `step`, 3 end, 0xFFFF not on the path.
struct VariablePathNodePosition {
  std::uint16_t code = 0xFFFF;
  std::uint16_t step = 0;
  friend bool operator==(const VariablePathNodePosition& a, const VariablePathNodePosition& b) {
    return a.code == b.code && (a.code != 2 || a.step == b.step);
  }
};

struct CompiledResidentVariablePathOutput {
  enum class Kind : std::uint8_t {
    NodeAtPosition,
    NodePropertyAtPosition,
    WholePath,
    PathNodes,
    PathRelationships,
    LastRelationship,
    PathLength,
    // The only column of an aggregating RETURN: one row counting the path
    // rows, or the distinct nodes at `position`.
    CountRows,
    CountDistinctNodes,
    // The integer a sealed final projection computed, as the one row.
    SealedAggregateColumn,
    // The nodes a sealed final projection selected, one row each in its
    // order.
    SealedNodeColumn,
    // The Booleans a sealed final projection computed, one row each.
    SealedBooleanColumn,
    // The values of a mixed-type order: the path's start, relationship and
    // the path itself, else the plan's constant of that kind.
    MixedTypeValue,
    // collect(nodes(p)) and length(p) of the paths grouped by length: one
    // row per length the backend grouped.
    GroupedNodeLists,
    GroupPathLength,
    // The end node and avg(length(p)) of the paths grouped by end node.
    GroupEndNode,
    AveragePathLength,
    // The count of paths through a relationship bound by an earlier
    // undirected MATCH, each weighted by that MATCH's rows for it.
    BoundPathCount,
    // Per (start, end) pair the minimum length, grouped as the query's
    // second projection groups: the start's property, the list of the end
    // nodes' property and the minimum.
    GroupStartProperty,
    GroupEndPropertyList,
    MinimumPathLength,
  };
  Kind kind = Kind::NodeAtPosition;
  std::string column;
  VariablePathNodePosition position;
  types::PropertyId property;  // NodePropertyAtPosition

  const std::string& name() const noexcept { return column; }
  friend bool operator==(const CompiledResidentVariablePathOutput&,
                         const CompiledResidentVariablePathOutput&) = default;
};

// A node map entry of another kind than STRING on the node of step `step`
// (after the first hop): held by the published rows under Cypher equality.
// No property: the key is unknown, so no node holds it.
struct VariablePathNodeEquality {
  std::size_t step = 0;
  std::optional<types::PropertyId> property;
  types::ScalarValue value;
};

// A relationship map entry of a step, held by every relationship of that
// step on the published rows under Cypher equality.
struct VariablePathRelationshipEquality {
  std::size_t step = 0;
  std::optional<types::PropertyId> property;
  types::ScalarValue value;
};

// A part of a row's grouping key: the whole path (length, then node and
// relationship ids alternating), a node at a position or the relationship
// of a one-hop path.
struct VariablePathGroupKey {
  enum class Part : std::uint8_t { Path, Node, Relationship };
  Part part = Part::Path;
  VariablePathNodePosition position;
};

// A WHERE over the path rows of bound endpoints: null tests of the path's
// own variables (never null on a path row) and comparisons of the start
// with the end node.
struct VariablePathEndpointFilter {
  bool paths_pass = true;
  std::optional<bool> start_equals_end;
  friend bool operator==(const VariablePathEndpointFilter&, const VariablePathEndpointFilter&) = default;
};

struct CompiledResidentVariablePathPlan {
  execution::ResidentVariablePathRequest request;
  std::vector<CompiledResidentVariablePathOutput> outputs;
  // A LIMIT of the query, applied after the rows are in the host's order.
  std::optional<std::uint64_t> limit;
  // The request asks for trails; acyclic paths and the selector's paths are
  // among them, kept after the rows are in the host's order.
  PathSelector selector;
  bool acyclic = false;
  std::vector<VariablePathNodeEquality> node_equalities;
  std::vector<VariablePathRelationshipEquality> relationship_equalities;
  // The order of the backend's length groups asked for by the query.
  bool groups_descending = false;
  // The endpoint pairs were grouped end node first.
  bool end_node_groups_first = false;
  // Every node the endpoint lists can read as a start or an end holds its
  // key as a text (the statement's graph, when compiled).
  bool endpoint_keys_are_texts = false;
  // The rows were grouped by these parts of them, each its own group: they
  // come in the order of the groups' keys.
  std::vector<VariablePathGroupKey> group_keys;
  // The path's start (and terminal) were bound by earlier MATCH clauses:
  // the rows come per parent row in the parents' order, each parent's paths
  // in the host's path order; with `optional` a parent none of whose paths
  // passes keeps one null row.
  bool per_parent = false;
  VariablePathEndpointFilter endpoint_filter;
  // The rows the LIMIT kept are matched again from their end: only a row
  // whose start is its end passes.
  bool limited_rows_return_to_start = false;
  // Of a mixed-type order, the constant at each place of the kind order
  // (places 1, 2 and 4 are the path's).
  std::array<execution::ResultValue, 10> mixed_constants;
};

using StringSetPredicateMap =
    std::map<std::string, std::vector<execution::ResidentVariablePathStringSetPredicate>, std::less<>>;

struct VariablePathCompileInputs {
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  const graph::NameCatalog* catalog = nullptr;
  const graph::GraphStore* graph = nullptr;
  // The project's indexes, when the statement reads the store they index.
  const graph::IndexCatalog* indexes = nullptr;
  const Parameters* parameters = nullptr;
  std::uint64_t capacity = 0;  // frontier and output rows
  // The pinned backend that owns the statement's snapshot, asked for only
  // when a start map needs it (null when there is none): integer start maps
  // are answered by its column filter.
  std::function<const execution::ExecutionBackend*()> backend;
  const types::CancellationToken* cancel = nullptr;
};

// ---- canonical forms and source filters

// Label ids ascending without duplicates; none when a name is unknown.
std::optional<std::vector<types::LabelId>> canonical_labels(const std::vector<std::string>& names,
                                                            const graph::NameCatalog& catalog);
// One predicate per property entry whose value is a STRING (a literal or a
// parameter bound to one) with a known key; none otherwise.
std::optional<std::vector<execution::ResidentVariablePathStringSetPredicate>> compile_node_predicates(
    const std::vector<const NodePattern*>& nodes, const graph::NameCatalog& catalog, const Parameters& parameters);
void canonicalize_string_values(std::vector<types::SharedText>& values);
void canonicalize_string_set_predicates(std::vector<execution::ResidentVariablePathStringSetPredicate>& predicates);
// A WHERE filter of string equalities and IN lists of strings, joined by
// AND: (variable, predicate) pairs in order; none for anything else.
std::optional<std::vector<std::pair<std::string, execution::ResidentVariablePathStringSetPredicate>>>
compile_source_filter(const Expression& e, const graph::NameCatalog& catalog, const Parameters& parameters);
VariablePathNodePosition node_output_position(const Pattern& pattern, const std::optional<std::string>& terminal,
                                              std::string_view name);

// ---- request assembly

// The path pattern (with the string-set predicates of earlier filters) as a
// validated request. Start node property maps of other kinds than STRING
// are resolved against the statement's store into explicit start rows.
types::Result<std::optional<execution::ResidentVariablePathRequest>> compile_request_from_sources(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, StringSetPredicateMap predicates,
    const Pattern& pattern, bool optional, execution::ResidentExecutionId execution);

// The request of a pattern alone.
types::Result<std::optional<execution::ResidentVariablePathRequest>> compile_request(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const Pattern& pattern,
    execution::ResidentExecutionId execution);

// The request of `pattern` for every (start, terminal) pair, the terminal
// one of the nodes `terminal` (a node pattern of an earlier MATCH: labels
// and STRING maps) matches; the paths must end at their pair's terminal,
// and under `optional` an unmatched pair keeps one null row. The start is
// the pattern's own, as in compile_request_from_sources.
types::Result<std::optional<execution::ResidentVariablePathRequest>> compile_bound_terminal_request(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const Pattern& pattern, const NodePattern& terminal,
    bool optional, execution::ResidentExecutionId execution);

// The columns of a RETURN over the path rows (`*`: every named variable of
// the pattern, in name order). `terminal` names the bound-terminal node;
// under `optional` the path's own variables may be null.
std::optional<std::vector<CompiledResidentVariablePathOutput>> compile_outputs(
    const Projection& projection, const Pattern& pattern, const graph::NameCatalog& catalog,
    const std::optional<std::string>& terminal = std::nullopt, bool optional = false);

// MATCH p = (a)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y
// ORDER BY y, with any names and start: the backend groups the trails by
// length.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_grouped_paths_by_length(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH p = (a ...)-[:T*]->(m) RETURN m, avg(length(p)), with any names:
// the backend averages the trails' lengths per end node.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_end_node_average_path_length(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH p = (a ...)-[:T*]->(b ...) WHERE a <> b WITH a, b, min(length(p)) AS m
// RETURN a.k, collect(b.k), m, with any names and item orders: the backend
// takes the minimum length per endpoint pair.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_minimum_path_length_endpoint_lists(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (s ...)-[]-(g)-[]->() WITH g, count(*) AS c WHERE c > 1 WITH g WHERE
// g.k <> 'eight by' RETURN count(*), with any names: the backend counts the
// paths through each middle node and the kept nodes.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_grouped_intermediate_count(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH ()-[r:T]-() MATCH p = (n)-[*0..1]-()-[r]-()-[*0..1]-(m) RETURN count(p),
// with any names and steps around r: the backend counts the paths through
// each bound relationship, twice unless it is a self loop.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_bound_relationship_path_count(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH p = (a ...)-[*]->(b ...) WITH count(*) AS c, p AS q RETURN nodes(q),
// with any names and either item order: every trail is its own group, so
// the trails come in the groups' order.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_path_group_key(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a)-[r]->(b) WITH a, r AS k, b, count(*) AS c MATCH (a)-[k]->(b)
// RETURN k, with any names, endpoint labels and relationship types, either
// direction (the second MATCH restating it outgoing) and the endpoints in
// either order, or both anonymous: every relationship is its own group.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_relationship_group_key_rematch(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1
// MATCH (x)-[rs*]->(y) RETURN x, y, with any names, labels and types, the
// endpoints either way round (then the first row passes only when a is b),
// or both anonymous: the first two-hop trail in the host's order.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_relationship_list_rematch(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (n:X) WITH n ORDER BY n.k LIMIT 1 MATCH (n)-->() RETURN n, with any
// names and second step, while at most one node carries X: the ordered
// source is that node.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_singleton_ordered_source(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a)-->(b) RETURN DISTINCT b ORDER BY b.k, with any names, either
// direction and either endpoint, while the graph holds at most one
// relationship: at most one row, whose order is its own.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_singleton_distinct_endpoint(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a ...)[, (b ...)] [OPTIONAL] MATCH (a)-[...*...]-(b | c) [WHERE ...]
// RETURN ... [LIMIT n], with any names: the start (and the terminal) come
// from the earlier MATCH, each pair a parent row of its own; the WHERE may
// test the path's variables for null and compare the endpoints.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_bound_endpoint_paths(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.k), with any
// names, literals and direction of the first hop: the backend sums r.k over
// the second MATCH's trails and multiplies by the first's row count.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_independent_path_sum(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a) WITH a.k0 AS x, a.k1 AS y ORDER BY x SKIP 1 MATCH (b) WHERE
// b.k2 = y RETURN DISTINCT b, with any names and either side of the
// equality: the backend sorts, skips and joins.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_skip_ordered_property_join(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a), (b) [WITH a, b] WHERE (a.k = v AND (a)-[:T]->(b:L1)) OR
// (a)-[:T*]->(b:L2) RETURN DISTINCT b, with any names and either order at
// both levels, while k holds integers alone: the backend decides each pair.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_correlated_path_disjunction(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH p = (:L)-->(), q = (:L)<--() RETURN p = q, with any names, either
// side of the equality, one label: one value for each pair of one-hop
// paths whose relationships differ.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_independent_path_equality(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.k = s AND c.k = t RETURN
// d, with any names, the patterns and the equalities in any order and the
// ring written from any of its nodes, while k holds integers alone: d once
// for each cycle and chord, in the trails' order.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_cycle_chord(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b) WITH r AS x, r.k AS y
// ORDER BY y RETURN x, with any names, labels, types and item order, either
// direction (the second MATCH restating it outgoing): each relationship
// matched again by itself, ordered by its integer key.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_ordered_relationship_rematch(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// MATCH p = (n ...)-[r ...]->() UNWIND [n, r, p, 1.5, ['s'], 't', null,
// false, 0.0 / 0.0, {k: 'v'}] AS x WITH x ORDER BY x [LIMIT k] RETURN x, with
// any names, texts and literals of those kinds, while the graph holds at
// most one relationship: one value of each kind, ordered by kind.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_mixed_type_order(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops);

// Sets the capacities of a final projection that follow the request's
// output rows; false when they leave the 32-bit row space.
bool fit_projection_capacity(execution::ResidentVariablePathRequest& request);

// The entry.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_variable_path(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in);

}  // namespace qv::cypher::resident
