#pragma once
// What every host evaluation receives: the per-query context (parameters,
// the instant temporal reads are taken at, the statement clock, the row
// budget, and the cancellation token and deadline it shares with every other
// long loop) and the per-statement state (the read views, and caches that
// live for one statement, such as compiled regular expressions).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cypher/bind/binder.h"
#include "cypher/bind/transaction_dependencies.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/temporal_read_view.h"
#include "execution/backend/execution_backend.h"
#include "execution/result/query_result.h"
#include "graph/index/catalog.h"
#include "graph/index/definitions.h"
#include "graph/index/statistics.h"
#include "graph/index/vector/text_embedding.h"
#include "graph/temporal/store.h"
#include "execution/result/value.h"
#include "cypher/syntax/ast.h"
#include "types/execution_context.h"
#include "types/saturating.h"

namespace re2 {
class RE2;
}

namespace qv::cypher::exec {

using execution::ResultValue;

using Parameters = std::map<std::string, ResultValue, std::less<>>;

// A temporal sample an open transaction wrote before this statement; the
// statement's temporal view sees it.
struct PendingTemporalWrite {
  types::EntityKind kind = types::EntityKind::Node;
  std::uint64_t target = 0;  // LabelId or RelationshipTypeId of the declaration
  graph::TemporalSample sample;
};

// Filled by the database for one statement and borrowed by the engine for
// its lifetime; the pointers borrow from the project state or the host.
struct ExecutionContext : types::ExecutionContext {
  Parameters parameters;
  const graph::GraphStore* graph = nullptr;
  const graph::NameCatalog* names = nullptr;
  const graph::TemporalStore* temporal_store = nullptr;
  const graph::IndexCatalog* index_catalog = nullptr;
  const graph::StatisticsSnapshot* statistics = nullptr;
  types::ProjectId project_id;
  std::map<std::string, graph::VectorSearchSource, std::less<>> vector_search_sources;
  const graph::TextEmbedding* text_embedding = nullptr;
  // The project's stored table-backed procedures by lower-case name; none
  // (or an empty registry) leaves only the built-in procedures callable.
  const ProcedureDefinitions* procedures = nullptr;
  std::vector<graph::GraphMutation> pending_graph_mutations;
  StampVersions dependency_versions;
  types::Bookmark expected_bookmark;
  std::uint64_t next_node_id = 1;
  std::uint64_t next_edge_id = 1;
  std::uint64_t write_revision = 0;
  std::vector<PendingTemporalWrite> pending_temporal_writes;
  // The AT TIME instant of the running plan; the engine sets it (and mirrors
  // it into as_of, which evaluation reads) for one plan and restores both.
  std::optional<std::int64_t> time_override;
  execution::ExecutionBackend* backend = nullptr;
  // A write statement's image pinned at its snapshot on the first call
  // (none when the image is elsewhere), asked by the resident write
  // families only; host writes never ask.
  std::function<execution::ExecutionBackend*()> resident_write_backend;
  // The backend whose memory governor admits the host memory the
  // statement's rows hold; it stays while a host plan runs without
  // `backend`. None admits against the host's free memory alone.
  const execution::ExecutionBackend* memory_backend = nullptr;
  std::uint64_t result_batch_rows = 4096;
  QueryCapabilities capabilities = QueryCapabilities::all();
  bool gpu_execution_class = false;
  // The instant temporal properties are read at; none reads current values.
  std::optional<std::int64_t> as_of;
  // The statement's clock: nanoseconds since the epoch, fixed for the
  // statement (the statement time; 0 means none). Creation stamps, temporal
  // writes and the temporal constructors all read it.
  std::int64_t statement_clock = 0;
  // The most rows (and list elements of range) one query may produce.
  std::uint64_t row_budget = UINT64_MAX;
  // The most rows a device plan may hold in its scratch. It bounds only what
  // the compilers hand to the backend: a statement past it is declined and
  // answered under `row_budget`, so the attached device never changes the
  // host's answer. Families that admit their own scratch before they
  // allocate (the node pipeline, the segmented and value-matrix programs)
  // are sized by `row_budget` instead and decline where the device cannot
  // hold them.
  std::uint64_t device_row_budget = UINT64_MAX;

  // The bound a plan offered to the backend is built under.
  std::uint64_t resident_row_budget() const noexcept {
    return row_budget < device_row_budget ? row_budget : device_row_budget;
  }
};

// Regular expressions compiled once per distinct pattern per statement.
// Patterns run in linear time, with a memory cap per compiled program.
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The compiled pattern, or the "invalid regular expression: ..." error.
  types::Result<const re2::RE2*> get(std::string_view pattern);
  std::size_t size() const noexcept { return compiled_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>, Hash, std::equal_to<>> compiled_;
};

// What expression nodes of one statement resolve to, remembered by node
// address: literal scalars (built once instead of once per row) and property
// ids of keys (valid while the view's own property names are unchanged; the
// catalog of a view never changes). Trees planned and dropped within the
// statement can reuse an address, so every hit is checked against the node's
// content before it is used. Open addressing keeps a lookup short.
class ExpressionMemo {
 public:
  ExpressionMemo();
  const types::ScalarValue& literal(const LiteralValue& literal);
  std::optional<types::PropertyId> property(const GraphReadView& view, const std::string& key);

 private:
  struct Slot {
    const void* key = nullptr;
    types::ScalarValue value;
    std::optional<types::PropertyId> id;
    std::uint64_t version = 0;
    std::string text;  // the key a property slot was resolved for
  };
  Slot& slot(const void* key);
  void grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// What one executed vector search read: the hits that produced rows, in
// output order, and where they came from. A statement keeps at most
// kMaxVectorSearchTraces, each of at most kMaxVectorTraceHits hits.
struct VectorSearchTrace {
  std::string index;
  std::vector<graph::VectorHit> hits;
  graph::Digest32 profile_hash{};
  graph::Digest32 build_generation{};  // zero for an exact host search
  types::Bookmark expected_bookmark;
  std::uint32_t candidate_budget = 0;  // zero for an exact host search
  bool approximate = false;
};
inline constexpr std::size_t kMaxVectorSearchTraces = 128;
inline constexpr std::size_t kMaxVectorTraceHits = 4096;

// Positions of the seven write counters in ExecutionState::counters and in
// the result's statistics.
enum class UpdateCounter : std::uint8_t {
  NodesCreated,
  NodesDeleted,
  RelationshipsCreated,
  RelationshipsDeleted,
  PropertiesSet,
  LabelsAdded,
  LabelsRemoved,
};

class ExecutionState {
 public:
  ExecutionState(GraphReadView& view, TemporalReadView* temporal) noexcept : view_(&view), temporal_(temporal) {}

  GraphReadView& view() noexcept { return *view_; }
  const GraphReadView& view() const noexcept { return *view_; }
  TemporalReadView* temporal() const noexcept { return temporal_; }

  // The largest temporal sequence index as-of reads may see.
  std::uint64_t sequence_bound = UINT64_MAX;
  LayerMask layers = LayerMask::authority();
  RegexCache regexes;
  ExpressionMemo memo;

  // ---- what the operators of one run read and write
  // Variable names in scope, and the output columns in order.
  std::set<std::string, std::less<>> visible;
  std::vector<std::string> columns;
  // The statement's writes in the order produced; each is already applied to
  // the view's overlay (see apply_mutation).
  std::vector<graph::GraphMutation> graph_mutations;
  TransactionDependencies dependencies;
  // Whether the MATCH engine records the entities it reads into
  // `dependencies`: only a statement that writes is validated against them.
  bool record_reads = true;
  // Entity reads not yet filed into `dependencies.entities`, in read order:
  // filing each read into the ordered map as it happens cost as much as the
  // match itself in bulk writes. Each read carries its position so that an
  // in-place sort keeps the last read of an entity last (a stable sort's
  // buffer cost more than the sort).
  struct PendingRead {
    std::uint64_t id = 0;
    std::uint64_t revision = 0;
    std::uint32_t position = 0;
    EntityDependency::Kind kind = EntityDependency::Kind::Node;
  };
  std::vector<PendingRead> entity_reads;
  void record_entity(EntityDependency entity, std::uint64_t revision) {
    entity_reads.push_back({entity.id, revision, static_cast<std::uint32_t>(entity_reads.size()), entity.kind});
    if (entity_reads.size() >= (std::size_t{1} << 16)) file_entity_reads();
  }
  // Files the pending reads; a later read of an entity replaces an earlier
  // one, as map assignment in read order would.
  void file_entity_reads() {
    if (entity_reads.empty()) return;
    // Entity order is kind, then id (EntityDependency's order).
    std::sort(entity_reads.begin(), entity_reads.end(), [](const PendingRead& a, const PendingRead& b) {
      if (a.kind != b.kind) return a.kind < b.kind;
      if (a.id != b.id) return a.id < b.id;
      return a.position < b.position;
    });
    std::vector<EntityReads::value_type> filed;
    filed.reserve(entity_reads.size());
    for (std::size_t i = 0; i < entity_reads.size(); ++i) {
      const PendingRead& r = entity_reads[i];
      if (i + 1 < entity_reads.size() && entity_reads[i + 1].kind == r.kind && entity_reads[i + 1].id == r.id) continue;
      filed.emplace_back(EntityDependency{r.kind, r.id}, r.revision);
    }
    dependencies.entities.merge(std::move(filed));
    entity_reads.clear();
  }
  std::vector<VectorSearchTrace> vector_search_traces;
  // Saturating; indexed by UpdateCounter.
  execution::WriteStatistics counters{};
  // The follow-up statement a non-query plan hands back.
  std::optional<cypher::Statement> statement;
  // The statement time as a zoned datetime in "UTC"; none when the clock is 0.
  std::optional<ResultValue> statement_time;
  // Id cursors for CREATE and MERGE, and the revision writes are stamped with.
  std::uint64_t next_node_id = 1;
  std::uint64_t next_edge_id = 1;
  std::uint64_t write_revision = 0;
  // The layer every node and relationship the statement creates goes to.
  Layer write_layer = Layer::OBSERVED;
  // Nothing the statement runs after its CREATE reads the graph, and nothing
  // before it wrote: a relationship between two stored nodes is then only
  // recorded, not laid on the view (in a bulk load the overlay cost about
  // as much as the staging the commit does anyway). `unviewed_edges` counts
  // them, so dense numbering and its limit stay as the view's would be.
  bool unread_relationships = false;
  std::uint64_t unviewed_edges = 0;
  // Whether operators may hand work to the context's backend (clear for a
  // plan that must run on the host).
  bool backend_allowed = true;
  // The plan is one node scan with scalar operators after it; the limit
  // bounds the rows the scan needs (UINT64_MAX: unbounded).
  bool direct_node_scan = false;
  std::uint64_t direct_node_scan_limit = UINT64_MAX;
  // The statement's own resident backend, pinned from the context's: once
  // refreshed (refresh_resident_overlay) its image is the committed one with
  // the transaction's and the statement's pending writes laid over it, and
  // host reads ask it instead of the context's backend. The counts say how
  // many graph mutations (the transaction's pending ones, then the
  // statement's) and temporal samples of the statement it holds.
  std::unique_ptr<execution::ExecutionBackend> overlay_backend;
  // The bytes of rows admitted so far (admit_rows) and the scratch
  // reservations on the memory governor that hold them until the end of the
  // statement.
  std::uint64_t admitted_row_bytes = 0;
  std::vector<execution::ScratchReservation> row_scratch;
  std::uint64_t overlay_applied = 0;
  std::uint64_t overlay_temporal_applied = 0;

  void count(UpdateCounter counter, std::uint64_t by = 1) noexcept {
    auto& c = counters[static_cast<std::size_t>(counter)];
    c = types::sat_add(c, by);
  }

 private:
  GraphReadView* view_;
  TemporalReadView* temporal_;
};

// The borrowed inputs of one evaluation, passed unchanged to every
// sub-expression.
struct EvalEnv {
  const GraphReadView& view;
  const ExecutionContext& context;
  const TemporalReadView* temporal = nullptr;
  std::uint64_t sequence_bound = UINT64_MAX;
  // Statement-scoped caches; none compiles each pattern where it is used.
  RegexCache* regexes = nullptr;
  // Statement-scoped memo of literals and property ids; none resolves anew.
  ExpressionMemo* memo = nullptr;
  // The statement's state: correlated evaluation (pattern predicates and
  // comprehensions, EXISTS bodies) matches with its layers and records its
  // reads into its dependencies. None outside a statement.
  ExecutionState* state = nullptr;

  static EvalEnv of(ExecutionState& state, const ExecutionContext& context) {
    return EvalEnv{state.view(), context, state.temporal(), state.sequence_bound, &state.regexes, &state.memo, &state};
  }
};

}  // namespace qv::cypher::exec
