#pragma once
// The resident route of a read: the dispatcher offers a plan to the resident
// compilers in one fixed order, runs the first request a compiler yields on
// the statement's execution backend, checks the answer against the request
// and the statement's graph, and publishes it as the statement's result. A
// plan no compiler takes is declined, and the host interpreter runs it.
// docs/resident.md describes the families, their order and their records.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cypher/bind/binder.h"
#include "cypher/bind/dependency.h"
#include "cypher/bind/transaction_dependencies.h"
#include "cypher/plan/physical_plan.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/result/query_result.h"
#include "execution/result/value.h"
#include "graph/index/catalog.h"
#include "graph/store/graph_store.h"
#include "graph/temporal/store.h"
#include "types/execution_context.h"

namespace qv::execution::bound_merge {
struct ResidentMergeSaidValues;  // execution/backend/resident_bound_merge_payload.h
}  // namespace qv::execution::bound_merge

namespace qv::cypher::resident {

using Parameters = std::map<std::string, execution::ResultValue, std::less<>>;

// The program families, in the order the dispatcher first tries them (its
// table, dispatch.cpp, checks that they agree). Families whose compiler is
// not built yet decline every plan; they hold their place so that a later
// compiler slots in without moving the others.
enum class ResidentFamily : std::uint8_t {
  PatternCount,
  PatternComprehension,
  ProcedureTable,
  RowMutation,
  CreateNodes,
  Delete,
  Mutation,
  PatternPairPredicate,
  PatternPredicate,
  Quantifier,
  LiteralSort,
  Range,
  TemporalArithmetic,
  TemporalValues,
  ScalarValues,
  BooleanAggregate,
  Boolean,
  ToBoolean,
  VariablePath,
  NullableRelation,
  ValueMatrix,
  Vector,
  NodePipeline,  // the basic compiler: node, group and temporal pipelines
  Grouping,      // the basic compiler's group form, answered by the same call
  TemporalPipeline,
  TypedRow,
  SegmentedAggregation,
};
inline constexpr std::size_t kResidentFamilies = static_cast<std::size_t>(ResidentFamily::SegmentedAggregation) + 1;
std::string_view resident_family_name(ResidentFamily family) noexcept;

// One attempt of the dispatcher, in the order it tries them: the family
// that answers, its name, and the backend question that admits it (empty:
// none). `asked_first`: the dispatcher asks the statement's backend before
// the compiler; otherwise the family asks the backend it pins once the
// plan's shape is its own. A family with no compiler of its own is answered
// by an earlier attempt's (`shared`).
struct ResidentAttemptInfo {
  ResidentFamily family;
  std::string_view name;
  std::string_view capability;
  bool asked_first = false;
  bool writes = false;
  bool shared = false;
};
std::span<const ResidentAttemptInfo> resident_dispatch_order() noexcept;

// A row budget below this bounds a read; a program counts its rows in 32
// bits, so this is also the most rows one program publishes.
inline constexpr std::uint64_t kLargeRowBudget = 4294967295ull;

// What the dispatcher reads of the statement; every pointer borrows for the
// call.
struct ResidentInputs {
  const types::ExecutionContext* execution = nullptr;  // cancellation and deadline
  types::ProjectId project;
  const graph::GraphStore* graph = nullptr;
  const graph::NameCatalog* names = nullptr;
  const graph::TemporalStore* temporal_store = nullptr;
  // The project's indexes over `graph`: start lookups probe them as the
  // host's do. None: the compilers scan.
  const graph::IndexCatalog* index_catalog = nullptr;
  const Parameters* parameters = nullptr;
  // The project's stored table procedures; none leaves every CALL to the
  // host.
  const ProcedureDefinitions* procedures = nullptr;
  types::Bookmark expected_bookmark;
  const StampVersions* dependency_versions = nullptr;
  // The rows a program may hold at once; the rows the statement may produce.
  std::uint64_t row_budget = UINT64_MAX;
  std::uint64_t statement_row_budget = UINT64_MAX;
  std::uint64_t batch_rows = 4096;
  // The statement's clock (nanoseconds since the epoch) that the host's
  // constructors without an argument read; the resident programs read the
  // same instant.
  std::int64_t statement_clock = 0;
  execution::ExecutionBackend* backend = nullptr;
  // Writes of earlier statements of the transaction that no resident image
  // holds: graph mutations or temporal samples.
  bool pending_writes = false;
  // A write statement's backend, pinned at the statement's snapshot on the
  // first call (none when its image is not there); only a write family that
  // recognised its shape asks, since pinning settles the image's held
  // changes. Then the first identities the statement may create.
  std::function<execution::ExecutionBackend*()> write_backend;
  std::uint64_t next_node_id = 0;
  std::uint64_t next_edge_id = 0;
};

// A resident write's checked claims, which the executor publishes as the
// statement's graph mutations (docs/resident-mutations.md).
struct ResidentWriteOutput {
  // A row CREATE: its request and checked payload.
  std::shared_ptr<const execution::ResidentRowMutationRequest> request;
  execution::ResidentRowCreateResult create;
  // A node-pipeline SET/REMOVE: its program, the start nodes the pipeline
  // selected (dense rows, in order) and the checked intents with an effect.
  std::shared_ptr<const execution::node_mutation::ResidentMutationProgram> mutation;
  std::vector<std::uint32_t> selected;
  // The nodes the MATCH itself yields before its filters (dense rows), which
  // the host files as the statement's reads, and the relationships (dense
  // rows) its hops walk.
  std::vector<std::uint32_t> read;
  std::vector<std::uint32_t> read_relationships;
  execution::node_mutation::ResidentMutationProgramResult mutation_result;
  // The selection's other columns (its start column is `selected`), the
  // hops of its path and the most rows it could select: the executor holds
  // every intent and returned entity to them before it publishes.
  execution::ResidentNodePipelineResult selection;
  std::size_t hops = 0;
  std::uint64_t max_selected_rows = 0;
};

// A resident DELETE's checked claims, for the executor to publish.
struct ResidentDeleteWrite {
  std::shared_ptr<const execution::ResidentDeleteRequest> request;
  execution::ValidatedResidentDeleteResult result;
};

// A resident MERGE's checked outcomes, for the executor to publish.
struct ResidentMergeWrite {
  std::shared_ptr<const execution::ResidentMergeRequest> request;
  execution::ValidatedResidentMergeResult result;
  // Where payloads are checked: the values the payload said, which
  // publication holds to what it returns.
  std::shared_ptr<const execution::bound_merge::ResidentMergeSaidValues> said;
};

struct ResidentVectorSelection;   // cypher/resident/vector_plan.h
struct ResidentCreateNodesWrite;  // cypher/resident/create_nodes_compile.h

// A resident answer: the result and what the statement read.
struct ResidentReadOutput {
  execution::QueryResult result;
  TransactionDependencies dependencies;
  ResidentFamily family = ResidentFamily::NodePipeline;
  // A write plan's answer: nothing of it is published yet.
  std::optional<ResidentWriteOutput> write;
  std::optional<ResidentDeleteWrite> deletion;
  std::optional<ResidentMergeWrite> merge;
  std::shared_ptr<ResidentCreateNodesWrite> create_nodes;
  // A vector plan's candidates: the executor runs the search and the
  // operators after it and renders the result.
  std::shared_ptr<const ResidentVectorSelection> vector;
};

// An error ends the statement; none declines (nothing ran on the backend);
// an output is the statement's answer.
types::Result<std::optional<ResidentReadOutput>> dispatch_resident_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& inputs,
                                                                        const execution::ResultSink* sink);

// ---- test-only
// While set, every plan is declined, so the host answers every statement;
// the differential tests compare both routes with it. Process-wide.
void set_resident_route_declined_for_testing(bool declined) noexcept;
bool resident_route_declined_for_testing() noexcept;
// How many statements each family answered since the process started (or
// the last reset).
std::array<std::uint64_t, kResidentFamilies> resident_route_counts_for_testing() noexcept;
void reset_resident_route_counts_for_testing() noexcept;
// While set for a family, the dispatcher passes it over and tries the next
// one, so that a benchmark can time a family against the one that answers
// after it. Process-wide.
void set_resident_family_skipped_for_testing(ResidentFamily family, bool skipped) noexcept;

}  // namespace qv::cypher::resident
