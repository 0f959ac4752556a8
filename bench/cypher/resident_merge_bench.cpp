// MERGE of 5,000-row batches through the engine, on the host (resident route
// declined) and on a CPU backend holding a current image of the same graph,
// in one run. N Person nodes (the argument) with an integer id and an
// equality index on Person(id), which both routes probe. The engine yields
// the statement's mutations without committing them, so every iteration
// merges into the same graph. Shapes: node MERGE of existing ids, of new
// ids, half and half with ON CREATE / ON MATCH items, and the relationship
// MERGE between two merged nodes (every end stored, or half the targets
// new). The Pending shapes run over the graph
// after one more write (1,000 new Person nodes and a property set on 1,000
// others) that the image holds as pending changes, so the index serves the
// captured rows and the overlay's rows are looked up beside it. The Name
// shapes key on a string: N named Person nodes with an equality index on
// Person(name), names existing, new or half and half, short, long, or each
// shared by eight people (keyed on the name and the id). The Path shapes MERGE a path of two KNOWS relationships
// between three merged nodes: along the chain (every path stored), or with
// the last node drawn at random for half of the rows (the second step then
// mostly missing: both relationships created). The Start shapes MERGE a
// relationship from a node the pattern binds itself to a matched one. The
// Create shapes follow the MERGE clauses with CREATE patterns; the Delete
// shapes end with a DELETE, and CreateThenMerge matches what a CREATE made
// (CreatedPair merges between the nodes CREATEs made first; RenamedPair
// reads the matched pair through a renaming WITH, MatchedPair without it);
// MatchMergeCreate puts a MATCH before them; ReplaceRow and ReplaceMap
// replace the properties with the row or a written map, MergeRow adds the
// row's. KeylessHub joins every row to one node matched by its label alone;
// ReturnWritten and ReturnReplaced return what the items wrote; OwnLabel
// sets the label the clause matches by; OrderSkipLimit and OrderLimit page
// the sorted rows; Computed shapes key on values computed from the row,
// MatchedKey ones on the property of the node a MATCH bound, MatchedComputed
// ones on values computed from it, Distinct ones return distinct rows,
// Where ones on keys a WHERE gives a MATCH (WhereRow ones from the row, so
// the MATCH scans every person), Item ones compute ON CREATE / ON MATCH
// values from the bound entities, FloatKey and TextKey ones key on a whole
// float and on toString() of a matched node's property; ConstantWhere ones
// filter a MATCH by a constant without the index, the image narrowing the
// host's scan or not; LabelItemLater labels what a later clause matches by
// (LabelItemNewLabel with a label the catalog does not know). The Fan shapes bind each of the eight people
// sharing a name on a row of its own; ParallelPaths binds both of two
// paths between a row's matched ends, BothWays both relationships of an
// undirected MERGE between neighbours joined each way, the Undirected ones
// an undirected MERGE over the one-way chain (pairs new, stored as written
// or the other way round, keyed, or between merged people); the Step shapes
// MERGE after a MATCH with a relationship step. The Pairs shapes run the relationship pair over new pairs, stored
// pairs, and names eight people share. The Split shapes CREATE two nodes
// before the UNWIND and key the MERGE on an item of each split text.
// CopyMatched copies a matched person's properties onto each created node,
// WithComputed returns a value a WITH computes after the MERGE, and
// UntypedStep is StepBack along a MATCH step without a type.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "resident_runs.h"
#include "cypher/resident/merge_observer.h"
#include "cypher/resident/merge_record_memo.h"
#include "execution/backend/resident_delta.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/temporal/store.h"

namespace {

using namespace qv;
using execution::ResultValue;
using types::ScalarValue;

constexpr std::int64_t kBatch = 5'000;

// Person(id) on the chain, Person(name) on the named people.
using Indexed = bench::IndexedGraph;
const Indexed& indexed(const bench::ResidentGraph& g, types::PropertyId property = types::PropertyId(1)) {
  return bench::indexed_graph(g, types::LabelId(1), property);
}

constexpr std::int64_t kPendingChanges = 1'000;

// The graph after the pending write, and a backend whose image of the
// indexed graph carries that write as a delta.
struct Pending {
  bench::ResidentGraph graph;
  std::unique_ptr<graph::IndexCatalog> catalog;
  std::unique_ptr<execution::CpuBackend> backend;
  bool pending = false;  // the image holds the write as pending node changes
};

const Pending& pending_graph(const bench::ResidentGraph& g, std::uint64_t nodes) {
  static std::map<std::uint64_t, Pending> made;
  Pending& p = made[nodes];
  if (p.backend) return p;
  namespace mu = graph::mutation;
  p.graph.store = g.store;
  graph::GraphStore& s = p.graph.store;
  const std::uint64_t write = s.revision() + 1;
  const auto n = static_cast<std::int64_t>(nodes);
  for (std::int64_t k = 0; k < kPendingChanges; ++k) {
    (void)s.apply(mu::InsertNode{graph::NodeInput{types::NodeId(nodes + 1 + static_cast<std::uint64_t>(k)),
                                                  types::Layer::OBSERVED,
                                                  write,
                                                  {types::LabelId(1)},
                                                  {{types::PropertyId(1), ScalarValue::integer(n + k)}}}});
    (void)s.apply(mu::SetNodeProperty{types::NodeId(static_cast<std::uint64_t>(k) * (nodes / kPendingChanges) + 1),
                                      types::PropertyId(1), ScalarValue::integer(n + kPendingChanges + k), write});
  }
  p.graph.statistics = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(s), nullptr, nullptr);
  p.catalog = std::make_unique<graph::IndexCatalog>();
  (void)p.catalog->create_with_vector_population(
      graph::StoreIndexGraph(s),
      {"person_id", graph::GraphIndexKind::Equality, types::LabelId(1), {types::PropertyId(1)}, false}, true);
  p.backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(64ULL << 30, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, g.store.revision()},
                                                      g.store, graph::TemporalStore{}, *indexed(g).catalog);
  auto d = s.device_delta(write);
  if (!image || !d || !p.backend->admit_project(std::move(*image))) return p;
  auto delta = execution::ResidentProjectDelta::of_graph(std::move(*d));
  delta.bookmark = types::Bookmark{0, write};
  if (!p.backend->apply_project_delta(std::move(delta))) return p;
  const auto resident = p.backend->resident(types::ProjectId{});
  p.pending = resident && !resident->node_overlay.empty();
  return p;
}

ResultValue map_of(std::vector<std::pair<std::string, std::int64_t>> entries) {
  std::vector<ResultValue::Map::Entry> out;
  for (auto& [k, v] : entries) out.emplace_back(std::move(k), ResultValue(ScalarValue::integer(v)));
  return ResultValue(ResultValue::Map::from_entries(std::move(out)));
}

// kBatch rows: `id` existing (below N) for the first `existing` share, new
// above it; `src`/`dst` random pairs of existing ids, `dst` new where `id`
// is.
ResultValue batch(std::uint64_t nodes, double existing) {
  std::mt19937_64 rng(7);
  ResultValue::List rows;
  const auto n = static_cast<std::int64_t>(nodes);
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const bool old = static_cast<double>(i) < existing * kBatch;
    const std::int64_t id = old ? static_cast<std::int64_t>(rng() % nodes) : n + i;
    const std::int64_t src = static_cast<std::int64_t>(rng() % nodes);
    std::int64_t dst = i % 2 == 0 ? src + 1 : static_cast<std::int64_t>(rng() % nodes);
    // A new id's row joins its source to a new person.
    if (!old) dst = n + i;
    rows.push_back(map_of({{"dst", dst}, {"id", id}, {"src", src}, {"w", i}}));
  }
  return ResultValue(std::move(rows));
}

// The name of person i in each of the string-key graphs: "person-<i>", a
// short one, a long one (the number first, then 100 more bytes), or one
// shared by eight people (the MERGE then keys on the name and the id).
enum class NameForm { Person, Short, Long, Shared };
std::string name_of(NameForm form, std::uint64_t i) {
  switch (form) {
    case NameForm::Person: return "person-" + std::to_string(i);
    case NameForm::Short: return std::to_string(i);
    case NameForm::Long: return "person-" + std::to_string(i) + "-" + std::string(100, 'x');
    case NameForm::Shared: return "group-" + std::to_string(i / 8);
  }
  return {};
}

// N Person nodes {id: i, name: name_of(form, i)} (node ids from 1), unjoined.
void build_people_named(graph::GraphStore& s, std::uint64_t nodes, NameForm form) {
  using types::LabelId;
  using types::PropertyId;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", PropertyId(2)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(2), ScalarValue::string(name_of(form, i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}
void build_named_people(graph::GraphStore& s, std::uint64_t nodes) { build_people_named(s, nodes, NameForm::Person); }
void build_short_named_people(graph::GraphStore& s, std::uint64_t nodes) {
  build_people_named(s, nodes, NameForm::Short);
}
void build_long_named_people(graph::GraphStore& s, std::uint64_t nodes) {
  build_people_named(s, nodes, NameForm::Long);
}
void build_shared_named_people(graph::GraphStore& s, std::uint64_t nodes) {
  build_people_named(s, nodes, NameForm::Shared);
}

// kBatch rows {id, name, w}: an existing person for the first `existing`
// share, a new one above it.
ResultValue name_batch(std::uint64_t nodes, double existing, NameForm form) {
  std::mt19937_64 rng(7);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const bool old = static_cast<double>(i) < existing * kBatch;
    const std::uint64_t k = old ? rng() % nodes : nodes + static_cast<std::uint64_t>(i);
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(static_cast<std::int64_t>(k))));
    entries.emplace_back("name", ResultValue(ScalarValue::string(name_of(form, k))));
    entries.emplace_back("w", ResultValue(ScalarValue::integer(i)));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(rows));
}

// A string key: the named people, their name index, one batch of names.
void run_named(benchmark::State& state, const char* text, double existing, bool resident,
               NameForm form = NameForm::Person) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::GraphBuilder builders[] = {build_named_people, build_short_named_people, build_long_named_people,
                                          build_shared_named_people};
  const bench::ResidentGraph& g = bench::resident_graph(nodes, builders[static_cast<int>(form)]);
  const Indexed& f = indexed(g, types::PropertyId(2));
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, 1, f.backend.get());
  context.parameters.emplace("rows", name_batch(nodes, existing, form));
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}

// The statement context of `run` over the person chain (or, `pending`, the
// graph after the pending write); none, with the benchmark skipped, where
// the image holds no pending changes.
std::optional<cypher::exec::ExecutionContext> merge_context(benchmark::State& state, double existing, bool pending) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& base = bench::resident_graph(nodes, bench::build_person_chain);
  const Indexed& f = indexed(base);
  const Pending* p = pending ? &pending_graph(base, nodes) : nullptr;
  if (p && !p->pending) {
    state.SkipWithError("the image holds no pending changes");
    return std::nullopt;
  }
  const bench::ResidentGraph& g = p ? p->graph : base;
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = p ? p->catalog.get() : f.catalog.get();
  const std::uint64_t next = nodes + 1 + (p ? kPendingChanges : 0);
  bench::offer_writes(context, g, next, nodes + 1, p ? p->backend.get() : f.backend.get());
  // Over the pending write, the ids it gave and took away are drawn too.
  ResultValue rows = batch(nodes + (p ? 2 * kPendingChanges : 0), existing);
  // The same rows' ids as a list of values, for the shapes that unwind one.
  ResultValue::List ids;
  for (const auto& row : *rows.as_list()) ids.push_back(*row.as_map()->find("id"));
  context.parameters.emplace("ids", ResultValue(std::move(ids)));
  context.parameters.emplace("rows", std::move(rows));
  return context;
}

void run(benchmark::State& state, const char* text, double existing, bool resident, bool pending = false) {
  auto context = merge_context(state, existing, pending);
  if (!context) return;
  bench::run_resident_statement(state, *context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}

constexpr const char* kNode = "UNWIND $rows AS r MERGE (n:Person {id: r.id})";
constexpr const char* kNodeSets =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.created = r.w ON MATCH SET n.seen = r.w";
constexpr const char* kPair =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)";

#define QV_MERGE_BENCH(name, text, existing)                                                    \
  void BM_Merge##name##_Host(benchmark::State& state) { run(state, text, existing, false); }    \
  BENCHMARK(BM_Merge##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);              \
  void BM_Merge##name##_Resident(benchmark::State& state) { run(state, text, existing, true); } \
  BENCHMARK(BM_Merge##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_MERGE_BENCH(NodeExisting, kNode, 1.0);
QV_MERGE_BENCH(NodeNew, kNode, 0.0);
QV_MERGE_BENCH(NodeHalfWithSets, kNodeSets, 0.5);
QV_MERGE_BENCH(RelationshipPair, kPair, 1.0);
QV_MERGE_BENCH(RelationshipPairHalfNew, kPair, 0.5);
QV_MERGE_BENCH(CopyMatched,
               "UNWIND $rows AS r MATCH (m:Person {id: r.src}) MERGE (n:Copy {key: r.id}) ON CREATE SET n += m", 1.0);
QV_MERGE_BENCH(WithComputed, "UNWIND $rows AS r MERGE (n:Person {id: r.id}) WITH n, n.id + 1 AS v RETURN v", 1.0);

// Float ids in the rows: whole ones, found as the integers they equal
// through the index, and halves, which equal no stored integer (one pass
// over the labelled nodes, then created).
void run_on_chain(benchmark::State& state, const char* text, ResultValue rows, bool resident);

void run_floats(benchmark::State& state, double offset, bool resident) {
  const ResultValue ints = batch(static_cast<std::uint64_t>(state.range(0)), 1.0);
  ResultValue::List rows;
  for (const auto& row : *ints.as_list()) {
    const double id = static_cast<double>(row.as_map()->find("id")->as_scalar()->as_integer()) + offset;
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::float_(id)));
    entries.emplace_back("w", *row.as_map()->find("w"));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  run_on_chain(state, kNodeSets, ResultValue(std::move(rows)), resident);
}
void BM_MergeNodeWholeFloats_Host(benchmark::State& state) { run_floats(state, 0.0, false); }
void BM_MergeNodeWholeFloats_Resident(benchmark::State& state) { run_floats(state, 0.0, true); }
void BM_MergeNodeHalfFloats_Host(benchmark::State& state) { run_floats(state, 0.5, false); }
void BM_MergeNodeHalfFloats_Resident(benchmark::State& state) { run_floats(state, 0.5, true); }
BENCHMARK(BM_MergeNodeWholeFloats_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeNodeWholeFloats_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeNodeHalfFloats_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeNodeHalfFloats_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// An unwound list of ids; the pair through a WITH that names the row's
// values, counted.
constexpr const char* kIds = "UNWIND $ids AS id MERGE (n:Person {id: id}) ON MATCH SET n.seen = id";
constexpr const char* kPairNamed =
    "UNWIND $rows AS r WITH r.src AS s, r.dst AS d MERGE (a:Person {id: s}) MERGE (b:Person {id: d}) "
    "MERGE (a)-[:KNOWS]->(b) RETURN count(*)";
QV_MERGE_BENCH(IdsExisting, kIds, 1.0);
QV_MERGE_BENCH(RelationshipPairNamedCounted, kPairNamed, 1.0);

// The MERGE record's check of one statement's request (the request the
// route compiles for the shape over 5,000 rows, captured from a run of the
// statement): Checked on a memo that has not seen its form, as every
// statement paid before the memo (that check, plus reading the form),
// Remembered on one that has, as a cached statement's later runs pay.
void run_record(benchmark::State& state, const char* text, double existing, bool remembered) {
  auto context = merge_context(state, existing, false);
  if (!context) return;
  std::optional<execution::ResidentMergeRequest> seen;
  cypher::resident::set_merge_request_observer_for_testing([&](const execution::ResidentMergeRequest& q) { seen = q; });
  auto warm = cypher::exec::QueryEngine::execute(text, *context);
  cypher::resident::set_merge_request_observer_for_testing({});
  if (!warm || !seen) {
    state.SkipWithError("the resident route did not compile the statement's MERGE");
    return;
  }
  cypher::resident::MergeRecordMemo memo;
  if (remembered) (void)memo.through_record(*seen, {});
  for (auto _ : state) {
    state.PauseTiming();
    auto q = *seen;
    std::optional<cypher::resident::MergeRecordMemo> fresh;
    if (!remembered) fresh.emplace();
    state.ResumeTiming();
    auto out = (remembered ? memo : *fresh).through_record(std::move(q), {});
    benchmark::DoNotOptimize(out);
  }
}
#define QV_MERGE_RECORD_BENCH(name, text, existing)                                                            \
  void BM_MergeRecord##name##_Checked(benchmark::State& state) { run_record(state, text, existing, false); }   \
  BENCHMARK(BM_MergeRecord##name##_Checked)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);                    \
  void BM_MergeRecord##name##_Remembered(benchmark::State& state) { run_record(state, text, existing, true); } \
  BENCHMARK(BM_MergeRecord##name##_Remembered)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)
QV_MERGE_RECORD_BENCH(NodeExisting, kNode, 1.0);
QV_MERGE_RECORD_BENCH(NodeHalfWithSets, kNodeSets, 0.5);
QV_MERGE_RECORD_BENCH(RelationshipPair, kPair, 1.0);
QV_MERGE_RECORD_BENCH(IdsExisting, kIds, 1.0);
QV_MERGE_RECORD_BENCH(RelationshipPairNamedCounted, kPairNamed, 1.0);

// CREATE patterns after the MERGE clauses: a relationship between two
// merged nodes, a new node hung from a merged one (half of them new), and
// a new first node with a second pattern beside it.
constexpr const char* kCreateBetween =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) CREATE (a)-[:MET {w: r.w}]->(b)";
constexpr const char* kCreateNode =
    "UNWIND $rows AS r MERGE (a:Person {id: r.id}) CREATE (a)-[:OWNS]->(:Item {w: r.w})";
constexpr const char* kCreatePatterns =
    "UNWIND $rows AS r MERGE (a:Person {id: r.id}) CREATE (:Tag {w: r.w})-[:ON]->(a), (:Log {w: r.w, id: r.id})";
QV_MERGE_BENCH(CreateBetween, kCreateBetween, 1.0);
QV_MERGE_BENCH(CreateNodeHalfNew, kCreateNode, 0.5);
QV_MERGE_BENCH(CreatePatterns, kCreatePatterns, 1.0);

// A DELETE after the clauses: half the merged nodes stored on the chain
// (their relationships taken along), the merged pair's relationship; a
// CREATE between MERGE clauses, whose node the later clause matches.
constexpr const char* kDetachMerged = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) DETACH DELETE n";
constexpr const char* kDeletePair =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[k:KNOWS]->(b) DELETE k";
constexpr const char* kCreateThenMerge =
    "UNWIND $rows AS r MERGE (a:Person {id: r.id}) CREATE (a)-[:OWNS]->(:Item {k: r.w}) "
    "MERGE (i:Item {k: r.w}) ON MATCH SET i.seen = r.id";
QV_MERGE_BENCH(DetachDeleteHalfNew, kDetachMerged, 0.5);
QV_MERGE_BENCH(DeletePairRelationship, kDeletePair, 1.0);
QV_MERGE_BENCH(CreateThenMerge, kCreateThenMerge, 1.0);

// CREATE patterns before a relationship MERGE between the nodes they made,
// its ends returned; the stored pair through a WITH renaming the first
// matched node, counted, and spelt without it.
constexpr const char* kCreatedPair =
    "UNWIND $rows AS r CREATE (a:Item {id: r.src}) CREATE (b:Item {id: r.dst}) MERGE (a)-[k:LINK]->(b) "
    "RETURN startNode(k).id, endNode(k).id";
constexpr const char* kRenamedPair =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src}) WITH a AS x, r MATCH (b:Person {id: r.dst}) "
    "MERGE (x)-[:KNOWS]->(b) RETURN count(*)";
QV_MERGE_BENCH(CreatedPair, kCreatedPair, 1.0);
constexpr const char* kMatchedPair =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src}) MATCH (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b) "
    "RETURN count(*)";
QV_MERGE_BENCH(RenamedPair, kRenamedPair, 1.0);
QV_MERGE_BENCH(MatchedPair, kMatchedPair, 1.0);

// A MATCH with a relationship step before the MERGE: each row's person and
// the one its KNOWS reaches on the chain, a new relationship back between
// them or the stored KNOWS merged again.
constexpr const char* kStepBack =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src})-[:KNOWS]->(b) MERGE (b)-[:BACK]->(a) RETURN count(*)";
constexpr const char* kStepStored =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src})-[:KNOWS]->(b) MERGE (a)-[:KNOWS]->(b) RETURN count(*)";
QV_MERGE_BENCH(StepBack, kStepBack, 1.0);
QV_MERGE_BENCH(StepStored, kStepStored, 1.0);
QV_MERGE_BENCH(UntypedStep,
               "UNWIND $rows AS r MATCH (a:Person {id: r.src})-[]->(b) MERGE (b)-[:BACK]->(a) RETURN count(*)", 1.0);

// A MATCH before the clauses and a CREATE after them, the merged node
// stored or half of them new; map SETs on both branches (the row or a
// written map replacing, the row added), half the ids new.
constexpr const char* kMatchMergeCreate =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) CREATE (a)-[:MET {w: r.w}]->(b)";
constexpr const char* kMatchMergeCreateNew =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (b:Person {id: r.id}) CREATE (a)-[:MET {w: r.w}]->(b)";
constexpr const char* kReplaceRow =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n = r ON MATCH SET n = r";
constexpr const char* kReplaceMap =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n = {id: r.id, made: r.w} "
    "ON MATCH SET n = {seen: r.w, id: r.id}";
constexpr const char* kMergeRow =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n += r ON MATCH SET n += r";
QV_MERGE_BENCH(MatchMergeCreate, kMatchMergeCreate, 1.0);
QV_MERGE_BENCH(MatchMergeCreateHalfNew, kMatchMergeCreateNew, 0.5);
QV_MERGE_BENCH(ReplaceRowHalfNew, kReplaceRow, 0.5);
QV_MERGE_BENCH(ReplaceMapHalfNew, kReplaceMap, 0.5);
QV_MERGE_BENCH(MergeRowHalfNew, kMergeRow, 0.5);

// A node clause without keys (the one hub every row joins, created by the
// first row and matched by the later ones), a RETURN of what the items
// wrote, a label item of the clause's own label, and SKIP and LIMIT (or
// the planner's fused sort and limit) of the sorted rows.
constexpr const char* kKeylessHub =
    "UNWIND $rows AS r MERGE (h:Hub) ON CREATE SET h.made = r.w MERGE (a:Person {id: r.id}) MERGE (a)-[:IN]->(h)";
constexpr const char* kKeylessHubCounted =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (h:Hub) MERGE (a)-[k:IN]->(h) RETURN count(k)";
constexpr const char* kReturnWritten =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.created = r.w ON MATCH SET n.seen = r.w "
    "RETURN n.id, n.seen, n.created";
constexpr const char* kReturnReplaced =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n = r ON MATCH SET n = r RETURN n.w";
constexpr const char* kOwnLabel = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Person, n:Seen";
constexpr const char* kOrderSkipLimit =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN n.id ORDER BY n.id SKIP 10 LIMIT 100";
constexpr const char* kOrderLimit =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN n.id AS i, n.w ORDER BY n.w DESC, i LIMIT 100";
QV_MERGE_BENCH(KeylessHubHalfNew, kKeylessHub, 0.5);
QV_MERGE_BENCH(KeylessHubCounted, kKeylessHubCounted, 1.0);
QV_MERGE_BENCH(ReturnWrittenHalfNew, kReturnWritten, 0.5);
QV_MERGE_BENCH(ReturnReplacedHalfNew, kReturnReplaced, 0.5);
QV_MERGE_BENCH(OwnLabelExisting, kOwnLabel, 1.0);
QV_MERGE_BENCH(OrderSkipLimitHalfNew, kOrderSkipLimit, 0.5);
QV_MERGE_BENCH(OrderLimitHalfNew, kOrderLimit, 0.5);
// Keys computed from the row (the chain's pair i, i + 1 stored, or the
// ids shifted past the last node), and keys read from the node a MATCH
// bound (the person itself, or a new node per row).
constexpr const char* kComputedPair =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.src + 1}) MERGE (a)-[:KNOWS]->(b)";
constexpr const char* kComputedNode =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id * 2}) ON CREATE SET n.w2 = r.w * 2 + 1";
constexpr const char* kMatchedKey =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (q:Person {id: p.id}) ON MATCH SET q.seen = r.w";
constexpr const char* kMatchedKeyNew =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (t:Tag {id: p.id}) ON CREATE SET t.by = r.w";
constexpr const char* kComputedIds = "UNWIND $ids AS id MERGE (n:Person {id: id - 1}) ON MATCH SET n.seen = id";
QV_MERGE_BENCH(ComputedPairStored, kComputedPair, 1.0);
QV_MERGE_BENCH(ComputedIdsExisting, kComputedIds, 1.0);
QV_MERGE_BENCH(ComputedNodeHalfNew, kComputedNode, 0.5);
QV_MERGE_BENCH(MatchedKeyExisting, kMatchedKey, 1.0);
QV_MERGE_BENCH(MatchedKeyNew, kMatchedKeyNew, 1.0);
// Keys computed on each row from the node a MATCH bound: the next person
// (stored), a new node per row, a code shared by a thousand people
// (created by the first row, matched by the later ones), and a
// relationship's key.
constexpr const char* kComputedNext =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (q:Person {id: p.id + 1}) ON MATCH SET q.seen = r.w";
constexpr const char* kComputedFresh =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (t:Tag {id: p.id * 2 - r.w}) ON CREATE SET t.by = r.w";
constexpr const char* kComputedShared =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (c:Code {k: p.id % 1000}) ON MATCH SET c.last = r.w";
constexpr const char* kComputedEdge =
    "UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) MERGE (a)-[:KNOWS {w: a.id % 7}]->(b)";
QV_MERGE_BENCH(MatchedComputedNextStored, kComputedNext, 1.0);
QV_MERGE_BENCH(MatchedComputedFresh, kComputedFresh, 1.0);
QV_MERGE_BENCH(MatchedComputedShared, kComputedShared, 1.0);
QV_MERGE_BENCH(MatchedComputedEdge, kComputedEdge, 1.0);
// RETURN DISTINCT, paged or sorted.
constexpr const char* kDistinctLimit = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN DISTINCT n.id LIMIT 100";
constexpr const char* kDistinctSorted =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (c:Code {k: p.id % 1000}) RETURN DISTINCT c.k ORDER BY c.k";
QV_MERGE_BENCH(DistinctLimitHalfNew, kDistinctLimit, 0.5);
QV_MERGE_BENCH(DistinctSortedShared, kDistinctSorted, 1.0);
// A MATCH whose keys a WHERE gives, sought through the index as the
// pattern's keys are: a constant either way round, two MATCHes by two
// conjuncts (one statement, one row).
constexpr const char* kWhereKey =
    "MATCH (p:Person) WHERE p.id = 500000 MERGE (t:Tag {id: p.id}) ON CREATE SET t.by = 1";
constexpr const char* kWhereKeyReversed =
    "MATCH (p:Person) WHERE 500000 = p.id MERGE (q:Person {id: p.id}) ON MATCH SET q.seen = 1";
constexpr const char* kWherePair =
    "MATCH (a:Person), (b:Person) WHERE a.id = 10 AND b.id = 12 MERGE (a)-[k:KNOWS]->(b) RETURN k";
QV_MERGE_BENCH(WhereKeyNew, kWhereKey, 1.0);
QV_MERGE_BENCH(WhereKeyReversedExisting, kWhereKeyReversed, 1.0);
QV_MERGE_BENCH(WherePairNew, kWherePair, 1.0);
// Values computed on ON CREATE / ON MATCH from the entities bound so far:
// a stored relationship's ends along the chain, a node merged half new,
// and a map of a Tag shared by a thousand people (created by the first
// row, matched by the later ones).
constexpr const char* kItemEdge =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.src + 1}) MERGE (a)-[k:KNOWS]->(b) "
    "ON MATCH SET k.seen = a.id * 10 + r.w";
constexpr const char* kItemNode =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.twice = n.id * 2 ON MATCH SET n.next = n.id + r.w";
constexpr const char* kItemMap =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (t:Tag {id: p.id % 1000}) "
    "ON CREATE SET t += {first: p.id * 2, by: r.w - p.id} ON MATCH SET t.last = p.id + r.w";
QV_MERGE_BENCH(ItemComputedEdgeStored, kItemEdge, 1.0);
QV_MERGE_BENCH(ItemComputedNodeHalfNew, kItemNode, 0.5);
QV_MERGE_BENCH(ItemComputedMapShared, kItemMap, 1.0);
// Keys computed as a whole float (matching the stored integers) and as a
// text.
constexpr const char* kFloatKey =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (q:Person {id: p.id * 1.0}) ON MATCH SET q.seen = r.w";
constexpr const char* kTextKey =
    "UNWIND $rows AS r MATCH (p:Person {id: r.src}) MERGE (t:Tag {name: toString(p.id)}) ON CREATE SET t.by = r.w";
// A label item naming the label a later node MERGE matches by: every row
// creates a Tag, labels it Person, and the next clause matches it.
constexpr const char* kLabelItemLater =
    "UNWIND $rows AS r MERGE (t:Tag {id: r.id + 2000000}) ON CREATE SET t:Person "
    "MERGE (p:Person {id: r.id + 2000000}) ON MATCH SET p.seen = r.w";
QV_MERGE_BENCH(LabelItemLater, kLabelItemLater, 1.0);
// The same with a label the catalog does not know yet, on stored people:
// every row matches a person and labels it, and the next clause matches
// the labelled person.
constexpr const char* kLabelItemNewLabel =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Seen "
    "MERGE (s:Seen {id: r.id}) ON MATCH SET s.hit = r.w";
QV_MERGE_BENCH(LabelItemNewLabel, kLabelItemNewLabel, 1.0);
QV_MERGE_BENCH(FloatKeyExisting, kFloatKey, 1.0);
QV_MERGE_BENCH(TextKeyNew, kTextKey, 1.0);

// A MATCH whose keys a WHERE gives from the row: the host seeks constants
// only, so each row scans every person (with the index too) and the filter
// keeps the match; the route reads every person once and looks the keys
// up. The second argument is the batch: the host's scan per row makes a
// 5,000-row batch minutes long, so both routes run 50 rows too.
void run_scanned(benchmark::State& state, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const auto rows = static_cast<std::size_t>(state.range(1));
  ResultValue all = batch(nodes, 1.0);
  ResultValue::List first(all.as_list()->begin(), all.as_list()->begin() + static_cast<std::ptrdiff_t>(rows));
  run_on_chain(state, text, ResultValue(std::move(first)), resident);
}
constexpr const char* kWhereRow =
    "UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.src MERGE (q:Person {id: p.id + 1}) ON MATCH SET q.seen = r.w";
constexpr const char* kWhereRowReversed =
    "UNWIND $rows AS r MATCH (p:Person) WHERE r.src = p.id MERGE (t:Tag {id: p.id}) ON CREATE SET t.by = r.w";
constexpr const char* kWhereRowPair =
    "UNWIND $rows AS r MATCH (a:Person) WHERE a.id = r.src MATCH (b:Person) WHERE b.id = r.dst "
    "MERGE (a)-[:KNOWS]->(b)";
#define QV_MERGE_SCANNED_BENCH(name, text)                                                    \
  void BM_Merge##name##_Host(benchmark::State& state) { run_scanned(state, text, false); }    \
  BENCHMARK(BM_Merge##name##_Host)->Args({1'000'000, 50})->Unit(benchmark::kMillisecond);     \
  void BM_Merge##name##_Resident(benchmark::State& state) { run_scanned(state, text, true); } \
  BENCHMARK(BM_Merge##name##_Resident)->Args({1'000'000, 50})->Args({1'000'000, kBatch})->Unit(benchmark::kMillisecond)
QV_MERGE_SCANNED_BENCH(WhereRowKeyNext, kWhereRow);
QV_MERGE_SCANNED_BENCH(WhereRowKeyReversedNew, kWhereRowReversed);
QV_MERGE_SCANNED_BENCH(WhereRowPair, kWhereRowPair);

// kBatch rows {a, b, c}: a, a + 1, a + 2 along the chain, or for the rows
// past the `stored` share c drawn at random.
ResultValue path_batch(std::uint64_t nodes, double stored) {
  std::mt19937_64 rng(11);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const auto a = static_cast<std::int64_t>(rng() % (nodes - 2));
    const std::int64_t c = static_cast<double>(i) < stored * kBatch ? a + 2 : static_cast<std::int64_t>(rng() % nodes);
    rows.push_back(map_of({{"a", a}, {"b", a + 1}, {"c", c}}));
  }
  return ResultValue(std::move(rows));
}

// `text` over the indexed person chain, `rows` its $rows.
void run_on_chain(benchmark::State& state, const char* text, ResultValue rows, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, bench::build_person_chain);
  const Indexed& f = indexed(g);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1, f.backend.get());
  context.parameters.emplace("rows", std::move(rows));
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}

// A constant WHERE over the chain without its index: the host compares it
// in a scan, which the image narrows to the equal ids where the statement
// reads through it, else reads every person.
void run_unindexed(benchmark::State& state, const char* text, bool through_image, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, bench::build_person_chain);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  if (through_image) context.backend = g.backend.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1);
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}
constexpr const char* kConstantWhere =
    "MATCH (p:Person) WHERE p.id = 500000 MERGE (p)-[:TAGGED]->(t:Tag {id: 1}) ON CREATE SET t.by = p.id";
#define QV_MERGE_UNINDEXED_BENCH(name, through_image)                                                                 \
  void BM_Merge##name##_Host(benchmark::State& state) { run_unindexed(state, kConstantWhere, through_image, false); } \
  BENCHMARK(BM_Merge##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);                                    \
  void BM_Merge##name##_Resident(benchmark::State& state) {                                                           \
    run_unindexed(state, kConstantWhere, through_image, true);                                                        \
  }                                                                                                                   \
  BENCHMARK(BM_Merge##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
QV_MERGE_UNINDEXED_BENCH(ConstantWhereNarrowed, true);
QV_MERGE_UNINDEXED_BENCH(ConstantWhereScanned, false);

void run_path(benchmark::State& state, const char* text, double stored, bool resident) {
  run_on_chain(state, text, path_batch(static_cast<std::uint64_t>(state.range(0)), stored), resident);
}

constexpr const char* kPath =
    "UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (c:Person {id: r.c}) "
    "MERGE (a)-[:KNOWS]->(b)-[:KNOWS]->(c)";

#define QV_MERGE_PATH_BENCH(name, text, stored)                                                    \
  void BM_Merge##name##_Host(benchmark::State& state) { run_path(state, text, stored, false); }    \
  BENCHMARK(BM_Merge##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);                 \
  void BM_Merge##name##_Resident(benchmark::State& state) { run_path(state, text, stored, true); } \
  BENCHMARK(BM_Merge##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_MERGE_PATH_BENCH(PathStored, kPath, 1.0);
QV_MERGE_PATH_BENCH(PathHalfNew, kPath, 0.5);

// A pattern whose first node the pattern binds itself, to a matched node:
// its walk starts at the first node's candidate. Along the chain every row
// matches; to the node two along (never joined to it directly) every row
// creates the first node and its relationship.
constexpr const char* kStart = "UNWIND $rows AS r MATCH (b:Person {id: r.b}) MERGE (a:Person {id: r.a})-[:KNOWS]->(b)";
constexpr const char* kStartNew =
    "UNWIND $rows AS r MATCH (c:Person {id: r.c}) MERGE (a:Person {id: r.a})-[:KNOWS]->(c)";
QV_MERGE_PATH_BENCH(StartStored, kStart, 1.0);
QV_MERGE_PATH_BENCH(StartNew, kStartNew, 1.0);

// Parallel paths: N Person nodes {id: i} in groups of four, 4g joined to
// 4g + 1 and 4g + 2 by KNOWS and both of those to 4g + 3, so two paths of
// two steps lead from each group's first person to its last. A MATCH of
// the two ends and a MERGE of the path through a node of the path's own
// binds both paths on each row (10,000 rows a batch), in path order.
void build_parallel_paths(graph::GraphStore& s, std::uint64_t nodes) {
  using types::LabelId;
  using types::PropertyId;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  bench::insert_keyed_nodes(s, nodes);
  std::uint64_t edge = 0;
  const auto join = [&](std::uint64_t a, std::uint64_t b) {
    graph::EdgeInput in{types::EdgeId(++edge),
                        types::NodeId(a + 1),
                        types::NodeId(b + 1),
                        types::RelationshipTypeId(1),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  };
  for (std::uint64_t g = 0; 4 * g + 3 < nodes; ++g) {
    join(4 * g, 4 * g + 1);
    join(4 * g, 4 * g + 2);
    join(4 * g + 1, 4 * g + 3);
    join(4 * g + 2, 4 * g + 3);
  }
}

void run_parallel_paths(benchmark::State& state, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, build_parallel_paths);
  const Indexed& f = indexed(g);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1, f.backend.get());
  std::mt19937_64 rng(19);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const auto group = static_cast<std::int64_t>(rng() % (nodes / 4));
    rows.push_back(map_of({{"a", 4 * group}, {"c", 4 * group + 3}}));
  }
  context.parameters.emplace("rows", ResultValue(std::move(rows)));
  bench::run_resident_statement(
      state, context,
      "UNWIND $rows AS r MATCH (a:Person {id: r.a}), (c:Person {id: r.c}) MERGE (a)-[:KNOWS]->(b)-[:KNOWS]->(c) "
      "RETURN count(*)",
      resident, resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}
// Pairs joined both ways: N Person nodes {id: i}, i and i + 1 joined by a
// KNOWS each way, and an undirected MERGE between a row's two neighbours,
// which binds both relationships (10,000 rows out of 5,000).
void build_two_way_chain(graph::GraphStore& s, std::uint64_t nodes) {
  bench::build_person_chain(s, nodes);
  for (std::uint64_t i = 0; i + 1 < nodes; ++i) {
    graph::EdgeInput in{types::EdgeId(nodes + i),
                        types::NodeId(i + 2),
                        types::NodeId(i + 1),
                        types::RelationshipTypeId(1),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  }
}

void run_both_ways(benchmark::State& state, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, build_two_way_chain);
  const Indexed& f = indexed(g);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, 2 * nodes, f.backend.get());
  std::mt19937_64 rng(23);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const auto a = static_cast<std::int64_t>(rng() % (nodes - 1));
    rows.push_back(map_of({{"a", a}, {"b", a + 1}}));
  }
  context.parameters.emplace("rows", ResultValue(std::move(rows)));
  bench::run_resident_statement(
      state, context,
      "UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]-(b) RETURN count(*)",
      resident, resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}
void BM_MergeBothWays_Host(benchmark::State& state) { run_both_ways(state, false); }
void BM_MergeBothWays_Resident(benchmark::State& state) { run_both_ways(state, true); }
BENCHMARK(BM_MergeBothWays_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBothWays_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The undirected MERGE between two matched people over the one-way chain:
// pairs never joined (random ends: every relationship created), pairs the
// chain joins as written (the walk meets them leaving) and the other way
// round (met arriving), and the stored pairs with a map on the
// relationship that no stored one holds (every pair read, then created);
// the same pairs between two merged people, new or met arriving.
enum class UndirectedForm { New, Stored, Reversed };
ResultValue undirected_batch(std::uint64_t nodes, UndirectedForm form) {
  std::mt19937_64 rng(29);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const auto a = static_cast<std::int64_t>(rng() % (nodes - 1));
    const std::int64_t b = form == UndirectedForm::New ? static_cast<std::int64_t>(rng() % nodes) : a + 1;
    const bool reversed = form == UndirectedForm::Reversed;
    rows.push_back(map_of({{"a", reversed ? b : a}, {"b", reversed ? a : b}, {"w", i}}));
  }
  return ResultValue(std::move(rows));
}
constexpr const char* kUndirected =
    "UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]-(b) RETURN count(*)";
constexpr const char* kUndirectedMap =
    "UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS {w: r.w}]-(b) "
    "RETURN count(*)";
constexpr const char* kUndirectedMerged =
    "UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[:KNOWS]-(b)";
#define QV_MERGE_UNDIRECTED_BENCH(name, text, form)                                                       \
  void BM_MergeUndirected##name##_Host(benchmark::State& state) {                                         \
    run_on_chain(state, text, undirected_batch(static_cast<std::uint64_t>(state.range(0)), form), false); \
  }                                                                                                       \
  BENCHMARK(BM_MergeUndirected##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);              \
  void BM_MergeUndirected##name##_Resident(benchmark::State& state) {                                     \
    run_on_chain(state, text, undirected_batch(static_cast<std::uint64_t>(state.range(0)), form), true);  \
  }                                                                                                       \
  BENCHMARK(BM_MergeUndirected##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
QV_MERGE_UNDIRECTED_BENCH(New, kUndirected, UndirectedForm::New);
QV_MERGE_UNDIRECTED_BENCH(Stored, kUndirected, UndirectedForm::Stored);
QV_MERGE_UNDIRECTED_BENCH(Reversed, kUndirected, UndirectedForm::Reversed);
QV_MERGE_UNDIRECTED_BENCH(MapStored, kUndirectedMap, UndirectedForm::Stored);
QV_MERGE_UNDIRECTED_BENCH(MergedNew, kUndirectedMerged, UndirectedForm::New);
QV_MERGE_UNDIRECTED_BENCH(MergedReversed, kUndirectedMerged, UndirectedForm::Reversed);

void BM_MergeParallelPaths_Host(benchmark::State& state) { run_parallel_paths(state, false); }
void BM_MergeParallelPaths_Resident(benchmark::State& state) { run_parallel_paths(state, true); }
BENCHMARK(BM_MergeParallelPaths_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeParallelPaths_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

constexpr const char* kName = "UNWIND $rows AS r MERGE (n:Person {name: r.name})";
constexpr const char* kNameSets =
    "UNWIND $rows AS r MERGE (n:Person {name: r.name}) ON CREATE SET n.created = r.w ON MATCH SET n.seen = r.w";

#define QV_MERGE_NAMED_BENCH(name, text, existing)                                                    \
  void BM_Merge##name##_Host(benchmark::State& state) { run_named(state, text, existing, false); }    \
  BENCHMARK(BM_Merge##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);                    \
  void BM_Merge##name##_Resident(benchmark::State& state) { run_named(state, text, existing, true); } \
  BENCHMARK(BM_Merge##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_MERGE_NAMED_BENCH(NameExisting, kName, 1.0);
QV_MERGE_NAMED_BENCH(NameHalfWithSets, kNameSets, 0.5);
QV_MERGE_NAMED_BENCH(NameNew, kName, 0.0);
QV_MERGE_NAMED_BENCH(NameHalfNew, kName, 0.5);

// The same over short names, long names, and names eight people share
// (keyed on the name, then the id: every row meets eight candidates).
constexpr const char* kSharedName = "UNWIND $rows AS r MERGE (n:Person {name: r.name, id: r.id})";
#define QV_MERGE_NAME_FORM_BENCH(name, text, existing, form)                                                \
  void BM_Merge##name##_Host(benchmark::State& state) { run_named(state, text, existing, false, form); }    \
  BENCHMARK(BM_Merge##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);                          \
  void BM_Merge##name##_Resident(benchmark::State& state) { run_named(state, text, existing, true, form); } \
  BENCHMARK(BM_Merge##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_MERGE_NAME_FORM_BENCH(ShortNameExisting, kName, 1.0, NameForm::Short);
QV_MERGE_NAME_FORM_BENCH(ShortNameHalfNew, kName, 0.5, NameForm::Short);
QV_MERGE_NAME_FORM_BENCH(LongNameExisting, kName, 1.0, NameForm::Long);
QV_MERGE_NAME_FORM_BENCH(LongNameHalfNew, kName, 0.5, NameForm::Long);
QV_MERGE_NAME_FORM_BENCH(SharedNameExisting, kSharedName, 1.0, NameForm::Shared);

// Rows that multiply: each batch name is shared by eight people, and every
// match binds a row of its own (40,000 rows a batch): a MATCH, then a MERGE
// keyed on the matched node; the same counted, or sorted and cut; or the
// node MERGE itself matching the eight.
constexpr const char* kFanMatch =
    "UNWIND $rows AS r MATCH (p:Person {name: r.name}) MERGE (t:Tag {id: p.id}) ON CREATE SET t.by = r.w";
constexpr const char* kFanMatchCounted =
    "UNWIND $rows AS r MATCH (p:Person {name: r.name}) MERGE (p)-[:SAME]->(p) RETURN count(*)";
constexpr const char* kFanMatchSorted =
    "UNWIND $rows AS r MATCH (p:Person {name: r.name}) MERGE (t:Tag {id: p.id}) RETURN t.id ORDER BY t.id LIMIT 10";
constexpr const char* kFanMerge = "UNWIND $rows AS r MERGE (p:Person {name: r.name}) ON MATCH SET p.seen = r.w";
QV_MERGE_NAME_FORM_BENCH(FanMatchShared, kFanMatch, 1.0, NameForm::Shared);
QV_MERGE_NAME_FORM_BENCH(FanMatchCounted, kFanMatchCounted, 1.0, NameForm::Shared);
QV_MERGE_NAME_FORM_BENCH(FanMatchSorted, kFanMatchSorted, 1.0, NameForm::Shared);
QV_MERGE_NAME_FORM_BENCH(FanMergeShared, kFanMerge, 1.0, NameForm::Shared);

#define QV_MERGE_PENDING_BENCH(name, text, existing)                                                         \
  void BM_Merge##name##Pending_Host(benchmark::State& state) { run(state, text, existing, false, true); }    \
  BENCHMARK(BM_Merge##name##Pending_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);                    \
  void BM_Merge##name##Pending_Resident(benchmark::State& state) { run(state, text, existing, true, true); } \
  BENCHMARK(BM_Merge##name##Pending_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_MERGE_PENDING_BENCH(NodeExisting, kNode, 1.0);
QV_MERGE_PENDING_BENCH(NodeHalfWithSets, kNodeSets, 0.5);

// The relationship pair over three kinds of batch: every pair new (random
// ends), every pair stored (along the chain), and keyed on names eight
// people share and the id (the named people, no relationship stored, every
// pair new; each node clause meets eight candidates a row). Rows repeat no
// pair, so every row's relationship is its own.
enum class PairForm { New, Stored };
ResultValue pair_batch(std::uint64_t nodes, PairForm form) {
  std::mt19937_64 rng(13);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const auto src = static_cast<std::int64_t>(rng() % (nodes - 1));
    const std::int64_t dst = form == PairForm::Stored ? src + 1 : static_cast<std::int64_t>(rng() % nodes);
    rows.push_back(map_of({{"dst", dst}, {"src", src}}));
  }
  return ResultValue(std::move(rows));
}

void run_pairs(benchmark::State& state, PairForm form, bool resident) {
  run_on_chain(state, kPair, pair_batch(static_cast<std::uint64_t>(state.range(0)), form), resident);
}

constexpr const char* kSharedNamePair =
    "UNWIND $rows AS r MERGE (a:Person {name: r.src, id: r.s}) MERGE (b:Person {name: r.dst, id: r.d}) "
    "MERGE (a)-[:KNOWS]->(b)";

void run_shared_name_pairs(benchmark::State& state, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, build_shared_named_people);
  const Indexed& f = indexed(g, types::PropertyId(2));
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, 1, f.backend.get());
  std::mt19937_64 rng(17);
  ResultValue::List rows;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const std::uint64_t s = rng() % nodes, d = rng() % nodes;
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("d", ResultValue(ScalarValue::integer(static_cast<std::int64_t>(d))));
    entries.emplace_back("dst", ResultValue(ScalarValue::string(name_of(NameForm::Shared, d))));
    entries.emplace_back("s", ResultValue(ScalarValue::integer(static_cast<std::int64_t>(s))));
    entries.emplace_back("src", ResultValue(ScalarValue::string(name_of(NameForm::Shared, s))));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  context.parameters.emplace("rows", ResultValue(std::move(rows)));
  bench::run_resident_statement(state, context, kSharedNamePair, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}

void BM_MergePairsNew_Host(benchmark::State& state) { run_pairs(state, PairForm::New, false); }
void BM_MergePairsNew_Resident(benchmark::State& state) { run_pairs(state, PairForm::New, true); }
void BM_MergePairsStored_Host(benchmark::State& state) { run_pairs(state, PairForm::Stored, false); }
void BM_MergePairsStored_Resident(benchmark::State& state) { run_pairs(state, PairForm::Stored, true); }
void BM_MergePairsSharedNames_Host(benchmark::State& state) { run_shared_name_pairs(state, false); }
void BM_MergePairsSharedNames_Resident(benchmark::State& state) { run_shared_name_pairs(state, true); }
BENCHMARK(BM_MergePairsNew_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePairsNew_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePairsStored_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePairsStored_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePairsSharedNames_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePairsSharedNames_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A plain SET after the MERGE (the upsert) and a RETURN sorted by ORDER BY:
// the host's SET and sort over the rows once the clauses are in, half the
// rows matching, half creating.
constexpr const char* kUpsert = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n.seen = r.w";
constexpr const char* kUpsertMap = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n += r";
constexpr const char* kUpsertLabel = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n:Seen";
constexpr const char* kOrdered = "UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN n.id ORDER BY n.id DESC";
constexpr const char* kUpsertOrdered =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n.seen = r.w RETURN n.id AS id ORDER BY n.seen, id";
QV_MERGE_BENCH(UpsertHalfNew, kUpsert, 0.5);
QV_MERGE_BENCH(UpsertMapHalfNew, kUpsertMap, 0.5);
QV_MERGE_BENCH(UpsertLabelHalfNew, kUpsertLabel, 0.5);
QV_MERGE_BENCH(OrderedHalfNew, kOrdered, 0.5);
QV_MERGE_BENCH(UpsertOrderedHalfNew, kUpsertOrdered, 0.5);

// Two CREATEs before the UNWIND, then a MERGE keyed by an item of each
// split text: the task's two literal rows, and 5,000 bound texts whose
// first items repeat once each (half the rows match what an earlier row
// created), counted.
constexpr const char* kSplitLiteral =
    "CREATE (a:Batch {id: 1}) CREATE (b:Batch {id: 2}) WITH a, b UNWIND ['x,y', 'z,w'] AS s "
    "WITH a, b, split(s, ',') AS parts MERGE (c:Tag {k: parts[0]}) RETURN count(*)";
constexpr const char* kSplitTexts =
    "CREATE (a:Batch {id: 1}) CREATE (b:Batch {id: 2}) WITH a, b UNWIND $texts AS s "
    "WITH a, b, split(s, ',') AS parts MERGE (c:Tag {k: parts[0]}) RETURN count(*)";

void run_split(benchmark::State& state, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, bench::build_person_chain);
  const Indexed& f = indexed(g);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1, f.backend.get());
  ResultValue::List texts;
  for (std::int64_t i = 0; i < kBatch; ++i)
    texts.emplace_back(ScalarValue::string("t" + std::to_string(i % (kBatch / 2)) + "," + std::to_string(i)));
  context.parameters.emplace("texts", ResultValue(std::move(texts)));
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}

void BM_MergeSplitLiteral_Host(benchmark::State& state) { run_split(state, kSplitLiteral, false); }
void BM_MergeSplitLiteral_Resident(benchmark::State& state) { run_split(state, kSplitLiteral, true); }
void BM_MergeSplitTexts_Host(benchmark::State& state) { run_split(state, kSplitTexts, false); }
void BM_MergeSplitTexts_Resident(benchmark::State& state) { run_split(state, kSplitTexts, true); }
BENCHMARK(BM_MergeSplitLiteral_Host)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeSplitLiteral_Resident)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeSplitTexts_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSplitTexts_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
