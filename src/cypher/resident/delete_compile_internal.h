#pragma once
// What the DELETE compiler's files share: the names a statement binds, the
// shapes read off its clauses and the helpers that read them
// (delete_compile_shapes.cpp), the request the body compiles
// (delete_compile_body.cpp) and the guarded shapes around it
// (delete_compile.cpp), which the run (delete_run.cpp) asks for. Only those
// files include it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/plan/projection_rules.h"
#include "cypher/resident/delete_compile.h"

namespace qv::cypher::resident::delete_detail {

using execution::CompareOp;
using execution::ResultValue;
using execution::ResidentDeleteCommand;
using execution::ResidentDeleteRequest;
using execution::ResidentDeleteSelectionFilter;
using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;
using Obligation = execution::ResidentExecutionObligation;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

using Bindings = std::map<std::string, ResidentEntityBinding, std::less<>>;
using execution::ResidentDeleteContinuation;
using execution::ResidentDeleteIntegerSource;
using execution::ResidentDeleteOutputSource;
using execution::ResidentDeletePostStage;
using execution::ResidentDeleteTargetSelector;

// What a name in scope stands for while the statement is compiled.
struct Symbol {
  enum class Kind : std::uint8_t {
    Entity,            // a pattern entity
    CollectedEntity,   // collect(x) of one: its rows' entities in row order
    Path,              // every entity of the path, in path order
    CollectedList,     // collect(p) of a path
    SingleKeyMap,      // {key: x}
    Integer,           // an integer read before the DELETE
    RelationshipType,  // type(r)
  };
  Kind kind = Kind::Entity;
  std::vector<ResidentEntityBinding> bindings;
  std::string key;
  std::shared_ptr<const Symbol> inner;
  ResidentDeleteIntegerSource integer;

  static Symbol entity(ResidentEntityBinding b) { return {Kind::Entity, {b}, {}, {}, {}}; }
  bool is_relationship_entity() const {
    return kind == Kind::Entity && bindings.front().kind == ResidentEntityBinding::Kind::Relationship;
  }
};
using Symbols = std::map<std::string, Symbol, std::less<>>;

struct PatternScope {
  Bindings bindings;
  Symbols symbols;
};

struct ContinuationShape {
  std::vector<ResidentDeletePostStage> stages;
  std::string name;
  ResidentDeleteOutputSource source;
  // An ORDER BY of the one integer column (true: ascending) and the SKIP
  // and LIMIT after it: run_delete_plan sorts and pages the rows the
  // stages give, so the stages stop before it.
  std::optional<bool> ascending;
  std::vector<ResidentDeletePostStage> ordered_paging;
  // A WHERE over the one aggregated row (`WITH count(*) AS c WHERE c > 2`):
  // run_delete_plan keeps or drops that row, so the stages give the
  // aggregate itself and `constant` stands in for it afterwards when the
  // RETURN gives a constant.
  std::vector<ResidentDeletePostStage> after_aggregate;
  std::optional<std::int64_t> constant;
};

// `OPTIONAL MATCH <one node or one hop> DELETE v [RETURN v]`: the pattern as
// the selection runs it (names the catalog does not know removed), which
// of its parts matched nothing for sure, and the output.
struct NullableShape {
  Pattern pattern;
  bool start_label_removed = false, types_emptied = false, end_label_removed = false;
  bool statically_empty = false;
  std::optional<std::string> output;
  types::EntityKind kind = types::EntityKind::Node;
};

// SKIP and LIMIT over the rest's rows repeated once per guard node, and a
// count or sum of the rows they leave (`RETURN sum(v)` after `WITH v SKIP 1
// LIMIT 9`), which run_delete_plan applies there.
struct GuardTail {
  std::vector<ResidentDeletePostStage> paging;
  // Count or SumInteger; the RETURN then gives its value, or `constant`.
  std::optional<ResidentDeletePostStage> aggregate;
  std::optional<std::int64_t> constant;
};

// `WITH n ORDER BY n.k SKIP s LIMIT l` before the DELETE: run_delete_plan
// reads the key of every row the request selects, finds the window of
// rows the host's sort and paging keep, and adds the request filters
// `key >= first AND key <= last` that keep exactly those rows (refusing
// where equal keys straddle an end of the window, or it holds a null).
// Without an ORDER BY (`by_node_id`) the host's MATCH of one node gives
// its rows in node id order: run_delete_plan finds the rows of the window
// in that order and deletes exactly those, each by its place among the
// selected rows (`collect(n)[i]`).
struct BeforePaging {
  ResidentDeleteIntegerSource key;
  bool ascending = true;
  bool by_node_id = false;
  std::vector<ResidentDeletePostStage> paging;
};

// An ORDER BY after the DELETE and the paging after it, which the request
// leaves out (ContinuationShape).
struct Ordering {
  std::optional<bool> ascending;
  std::vector<ResidentDeletePostStage> paging;
  // The WHERE over the aggregated row, and the constant the RETURN gives
  // for it (ContinuationShape).
  std::vector<ResidentDeletePostStage> after_aggregate;
  std::optional<std::int64_t> constant;
  // ORDER BY one integer of the selected rows, then SKIP and LIMIT, before
  // the DELETE (BeforePaging), when `paged`.
  bool paged = false;
  BeforePaging before;
};

// What each name in scope stands for in terms of the pattern's own
// variables: a WHERE after a WITH, restated so, filters the selected rows
// as it would filter the WITH's rows (the WITH neither groups nor drops a
// row, and nothing before the DELETE writes).
using Definitions = AliasMap;

// The helpers of delete_compile_shapes.cpp the other files call; each is
// described where it is defined.
bool variable_path_shape(const Pattern& pattern);
std::optional<std::map<std::string, std::int64_t>> endpoint_map(const NodePattern& n, const Parameters& parameters);
std::optional<PatternScope> pattern_bindings(const Pattern& pattern);
std::optional<std::pair<CompareOp, std::int64_t>> trail_length_test(const Expression& e, const Pattern& pattern,
                                                                    const Parameters& parameters);
std::optional<ResidentDeleteIntegerSource> integer_source(const Expression& e, const Symbols& symbols,
                                                          const graph::NameCatalog& names, const Parameters& parameters,
                                                          bool properties);
std::optional<Symbol> projection_symbol(const Expression& e, const Symbols& symbols, const graph::NameCatalog& names,
                                        const Parameters& parameters);
bool wraps_target(const Projection& projection);
std::optional<ResultValue> constant_value(const Expression& e, const Parameters& parameters);
std::optional<ResidentDeleteSelectionFilter> selection_filter(const Expression& e, const Bindings& bindings,
                                                              const graph::NameCatalog& names,
                                                              const Parameters& parameters);
std::optional<std::vector<ResidentDeleteSelectionFilter>> trail_relationship_filters(const Expression& e,
                                                                                     const Pattern& pattern,
                                                                                     const graph::NameCatalog& names,
                                                                                     const Parameters& parameters);
void conjuncts(const Expression& e, std::vector<const Expression*>& out);
std::optional<Expression> restated(const Expression& e, const Definitions& definitions);
bool may_fail(const Expression& e);
bool never_deleted(const ResidentEntityBinding& binding, const std::vector<ResidentEntityBinding>& targets,
                   bool detach);
bool deleted_on_every_row(const ResidentEntityBinding& binding, const std::vector<ResidentEntityBinding>& every_row,
                          bool detach, std::size_t hops);
std::optional<const op::Project*> count_after(const std::vector<PhysicalOperator>& ops, std::size_t at,
                                              const Bindings* bound);
std::optional<std::optional<ContinuationShape>> continuation_after(const std::vector<PhysicalOperator>& ops,
                                                                   std::size_t at, Symbols symbols,
                                                                   const graph::NameCatalog& names,
                                                                   const Parameters& parameters);
Obligation obligation(std::uint64_t id, OKind kind, Scope::Kind scope, std::size_t index = 0);
bool delete_targets(const Expression& e, const Symbols& symbols, const Parameters& parameters,
                    std::vector<std::pair<ResidentEntityBinding, ResidentDeleteTargetSelector>>& out);
std::optional<NullableShape> nullable_shape(const PhysicalPlan& plan, const graph::NameCatalog& names,
                                            const graph::GraphStore& graph);
bool optional_hop_shape(const Pattern& first, const Pattern& p, const Bindings& bound);
void rebind(ResidentEntityBinding& b, const ResidentEntityBinding& from, const ResidentEntityBinding& to);
Symbol rebound(Symbol s, const ResidentEntityBinding& from, const ResidentEntityBinding& to);
std::optional<Bindings> later_match_bindings(const Pattern& first, const Pattern& p, const Symbols& bound);
std::optional<Pattern> from_last_node(const Pattern& first, const Pattern& p, const Bindings& bindings,
                                      const Symbols& symbols);
std::optional<std::uint64_t> variable_path_rows(std::uint64_t relationship_rows, std::size_t commands);
types::Result<std::optional<std::uint64_t>> selection_rows(const graph::GraphStore& g,
                                                           const execution::ResidentNodePipelineRequest& s);
bool mentions(const Expression& e, const std::string& name);
bool mentions(const Pattern& p, const std::string& name);
PhysicalPlan reading_plan(const PhysicalPlan& plan);
op::Project project_names(const std::vector<std::string>& names);
types::Result<std::optional<CompiledResidentPlan>> compile_selection(const PhysicalPlan& plan, CompileInputs inputs);
void read_only_selection(execution::ResidentNodePipelineRequest& s, types::ProjectId project);
bool unknown_lone_node(const PhysicalPlan& plan, std::size_t at, const graph::NameCatalog& names);
bool unknown_type_guard(const PhysicalPlan& plan, const graph::NameCatalog& names);
std::optional<op::Match> independent_first_node(const PhysicalPlan& plan);
bool guard_scaled(const ResidentDeleteContinuation& k);
std::optional<GuardTail> guard_paging(ResidentDeleteContinuation& k, std::uint64_t rows, std::uint64_t budget);

// `deleted_count`: set when a count after the DELETE reads an entity the
// DELETE removes on every row; the host then fails with DeletedEntityAccess
// (of that kind) as soon as there is a row.
// `rows_read_only`: the host reads no candidate its pattern's test rejects
// (the keys of an UNWIND in that test): the read selections are left out.
// Without `sealed` the request is left for the caller to seal and validate
// (the shape run_delete_plan asks for first gets its generation after).
types::Result<std::optional<ResidentDeleteRequest>> compile_delete_body(
    const PhysicalPlan& plan, const CompileInputs& inputs, const execution::ResidentWriteGeneration& target,
    std::optional<types::EntityKind>& deleted_count, Ordering& ordering, bool rows_read_only = false,
    bool sealed = true);

// A DELETE of one of the guarded shapes (a first node or hop the rest
// repeats per node, an UNWIND's keys, an absent hop), or of the plain one,
// with what its ordering leaves for after the deletion (delete_compile.cpp).
struct GuardedDelete {
  ResidentDeleteRequest request;
  // The first MATCH's node whose rows repeat the rest's; the rest runs only
  // when it has one.
  std::optional<execution::ResidentNodePipelineRequest> guard;
  std::optional<types::EntityKind> deleted_count;
  // SKIP and LIMIT of the rest's rows repeated per guard node (and sorted
  // first where `ascending` is set), and the count or sum of what they leave.
  GuardTail tail;
  std::optional<bool> ascending;
  // The WHERE over the aggregated row, applied last (after the guard's
  // nodes scaled it), and the constant returned for a row it keeps.
  std::vector<ResidentDeletePostStage> after_aggregate;
  std::optional<std::int64_t> constant;
  bool paged = false;
  BeforePaging before;
};

types::Result<std::optional<GuardedDelete>> compile_guarded_delete(const PhysicalPlan& plan,
                                                                   const CompileInputs& inputs,
                                                                   const execution::ResidentWriteGeneration& target,
                                                                   bool sealed = true);

}  // namespace qv::cypher::resident::delete_detail
