// The execution backend bound into the database: binding, publication of
// applied writes to the resident images, republication, vector population,
// and the failures each of them reports.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <mutex>
#include <thread>

#include "cypher/resident/decline.h"
#include "execution/cpu/cpu_compaction.h"
#include "fake_embedding.h"
#include "fixture.h"
#include "graph/index/runtime_index.h"
#include "graph/store_index/store_index_graph.h"
#include "server/server/cypher_query_engine.h"
#include "server/server/dataset_loader.h"
#include "server/server/events.h"
#include "server/server/resident_publication.h"

namespace qv::server::resident_test {
namespace {

using execution::CpuBackend;
using execution::DeviceMemoryGovernor;
using execution::ExecutionBackend;
using testing::bound_database;
using testing::request;
using testing::run;
using types::ErrorCode;
using types::ProjectId;

// A CPU backend whose answers a test can bend.
class BentBackend final : public CpuBackend {
 public:
  BentBackend() : CpuBackend(DeviceMemoryGovernor(UINT64_MAX, 0)) {}

  std::optional<std::uint64_t> scratch;
  bool refuse_admission = false;
  // Refused alone, with this code, when set.
  std::optional<ProjectId> refused_project;
  ErrorCode refusal_code = ErrorCode::GpuAdmissionFailure;
  bool refuse_builds = false;
  bool zero_generation = false;
  std::optional<execution::ProjectSharedBacking> backing;
  int admissions = 0;
  // Admissions on threads other than the one that made the backend (the
  // test's, which the inline writer's publications run on).
  std::thread::id made_on = std::this_thread::get_id();
  std::atomic<int> admissions_elsewhere{0};
  bool refuse_deltas = false;
  // Runs inside each admission (once taken, it is cleared).
  std::function<void()> on_admit;
  mutable std::atomic<int> pins{0};

  std::uint64_t available_query_scratch_bytes() const override {
    return scratch ? *scratch : CpuBackend::available_query_scratch_bytes();
  }
  types::Result<void> admit_project(execution::ResidentProjectImage image) override {
    if (refuse_admission || refused_project == image.project_id) return types::fail(refusal_code, "device is full");
    ++admissions;
    if (std::this_thread::get_id() != made_on) ++admissions_elsewhere;
    if (auto hook = std::exchange(on_admit, nullptr)) hook();
    return CpuBackend::admit_project(std::move(image));
  }
  types::Result<void> apply_project_deltas(std::vector<execution::ResidentProjectDelta>& deltas) override {
    if (refuse_deltas) return types::fail(ErrorCode::Internal, "delta lost on the way");
    return CpuBackend::apply_project_deltas(deltas);
  }
  // Runs inside each staging of a fold (once taken, it is cleared).
  std::function<void()> on_stage;
  types::Result<bool> stage_compaction(const execution::ResidentProjectImage& image) override {
    if (auto hook = std::exchange(on_stage, nullptr)) hook();
    return CpuBackend::stage_compaction(image);
  }
  // The resident route pins the image to run a statement on it.
  types::Result<std::unique_ptr<ExecutionBackend>> pin_project(const ProjectId& project) const override {
    ++pins;
    return CpuBackend::pin_project(project);
  }
  types::Result<graph::IvfPqIndex> build_ivf_pq(const graph::VectorIndex& column, const graph::IvfPqConfig& config,
                                                const types::CancellationToken& cancel) const override {
    if (refuse_builds) return types::fail(ErrorCode::GpuAdmissionFailure, "no room to build");
    auto built = CpuBackend::build_ivf_pq(column, config, cancel);
    if (!built || !zero_generation) return built;
    graph::IvfPqParts parts = built->parts();
    parts.build_generation = {};
    return graph::IvfPqIndex::from_parts(std::move(parts));
  }
  std::optional<execution::ProjectSharedBacking> shared_project_backing(const ProjectId&) const override {
    return backing;
  }
};

// Collects the warning and error events while alive.
struct Events {
  std::vector<Event> seen;
  EventReceiver previous;
  Events() {
    previous = set_event_receiver([this](const Event& e) { seen.push_back(e); });
  }
  ~Events() { set_event_receiver(std::move(previous)); }
  std::size_t publication_failures() const {
    return std::count_if(seen.begin(), seen.end(),
                         [](const Event& e) { return e.message == kResidentPublicationFailed; });
  }
};

std::string field(const Event& e, std::string_view name) {
  for (const auto& [k, v] : e.fields)
    if (k == name) return v;
  return {};
}

// Upserts of n unit vectors into the automatic node column, entity i + 1.
std::vector<graph::ResolvedVectorMutation> semantic_vectors(const graph::EmbeddingProfile& profile, std::uint64_t n) {
  std::vector<graph::ResolvedVectorMutation> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<float> v(profile.dimension, 0.0f);
    v[i % profile.dimension] = 1.0f;
    v[(i + 1) % profile.dimension] = static_cast<float>(i % 7) / 7.0f;
    out.push_back(graph::ResolvedVectorMutation::upsert(graph::kSemanticNodesProperty, i + 1, *profile.quantize(v), 0));
  }
  return out;
}

// Lays no write of more than `entities` on the image as a delta while it
// lives, whether or not the delta takes its rows from the mutation.
struct DeltaBounds {
  std::uint64_t previous;
  std::uint64_t previous_taken;
  explicit DeltaBounds(std::uint64_t entities, std::uint64_t taken)
      : previous(set_resident_delta_entities_for_testing(entities)),
        previous_taken(set_resident_taken_delta_entities_for_testing(taken)) {}
  ~DeltaBounds() {
    set_resident_delta_entities_for_testing(previous);
    set_resident_taken_delta_entities_for_testing(previous_taken);
  }
};

// Lays no write of more than one entity on the image as a delta while it
// lives, so that small writes leave an image behind.
struct OneEntityDeltas : DeltaBounds {
  OneEntityDeltas() : DeltaBounds(1, 1) {}
};

// Asks for an image's compaction after `entities` laid on while it lives.
struct CompactionBound {
  std::uint64_t previous;
  explicit CompactionBound(std::uint64_t entities) : previous(set_resident_compaction_entities_for_testing(entities)) {}
  ~CompactionBound() { set_resident_compaction_entities_for_testing(previous); }
};

// What an image answers for each node and relationship row: liveness,
// labels, properties, adjacency, and how many stable ids it maps.
struct ImageAnswers {
  std::vector<bool> live;
  std::vector<std::vector<bool>> labels;
  std::vector<std::vector<std::optional<types::ScalarValue>>> properties;
  std::vector<std::vector<std::uint32_t>> adjacency;
  std::vector<bool> edge_live;
  std::vector<std::vector<std::optional<types::ScalarValue>>> edge_properties;
  std::uint64_t node_ids = 0;
  std::uint64_t edge_ids = 0;
  friend bool operator==(const ImageAnswers&, const ImageAnswers&) = default;
};

ImageAnswers answers_of(const execution::ResidentReference& r, const graph::NameCatalog& names,
                        std::initializer_list<std::string_view> labels,
                        std::initializer_list<std::string_view> properties) {
  ImageAnswers out;
  auto values = [&](bool edge, std::uint32_t row) {
    std::vector<std::optional<types::ScalarValue>> v;
    for (std::string_view name : properties) {
      const auto id = names.property_id(name);
      if (!id) continue;
      auto value = edge ? r.edge_property_value(row, *id) : r.property_value(row, *id);
      v.push_back(value ? *value : std::optional(types::ScalarValue::string("read failed")));
    }
    return v;
  };
  for (std::uint32_t row = 0; row < r.node_count; ++row) {
    out.live.push_back(r.node_is_live(row));
    std::vector<bool> carried;
    for (std::string_view name : labels) {
      const auto id = names.label_id(name);
      carried.push_back(id && r.node_is_visible(row, std::span(&*id, 1), 7));
    }
    out.labels.push_back(std::move(carried));
    out.properties.push_back(values(false, row));
    for (const bool outgoing : {true, false}) {
      const auto [neighbors, edges] = r.adjacency(outgoing, row);
      std::vector<std::uint32_t> both(neighbors.begin(), neighbors.end());
      both.insert(both.end(), edges.begin(), edges.end());
      out.adjacency.push_back(std::move(both));
    }
  }
  for (std::uint32_t row = 0; row < r.edge_count; ++row) {
    out.edge_live.push_back(r.edge_is_live(row));
    out.edge_properties.push_back(values(true, row));
  }
  out.node_ids = r.node_rows.len();
  out.edge_ids = r.edge_rows.len();
  return out;
}

struct Fixture {
  testing::Bound b;
  std::shared_ptr<CypherQueryEngine> engine = std::make_shared<CypherQueryEngine>();
  std::uint8_t next_id = 1;
  // Rebuilds of images left behind wait until a test lets them run, so that
  // what the writer's path leaves is what a test sees.
  explicit Fixture(bool with_backend = true) : b(bound_database({}, with_backend)) {
    b.db->bind_query_engine(engine);
    b.db->hold_resident_rebuilds_for_testing(true);
  }
  // Binds a BentBackend, which the database then owns.
  BentBackend* bind_bent() {
    auto owned = std::make_unique<BentBackend>();
    BentBackend* backend = owned.get();
    if (!b.db->bind_execution_backend(std::move(owned))) types::panic("backend binding failed");
    return backend;
  }
  // Lets the queued rebuilds run and waits until they have.
  void rebuild() {
    b.db->hold_resident_rebuilds_for_testing(false);
    b.db->wait_for_resident_publication();
    b.db->hold_resident_rebuilds_for_testing(true);
  }
  types::Result<std::vector<QueryStreamEvent>> q(std::string text) {
    return run(*b.db, request(std::move(text), next_id++));
  }
  void ok(std::string text) {
    auto r = q(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }
  ProjectId id(std::string_view name) { return *b.db->resolve_project_name(name); }
  std::shared_ptr<const ProjectState> project(std::string_view name) {
    auto state = b.db->state_copy();
    return state.projects.at(state.names.at(std::string(name)));
  }
  std::uint64_t graph_revision(std::string_view name) { return project(name)->graph->revision(); }
  std::optional<std::uint64_t> resident_revision(const ProjectId& p) {
    return b.db->with_execution_backend([&](const ExecutionBackend* e) { return e->resident_graph_revision(p); });
  }
  std::optional<types::Bookmark> resident_bookmark(const ProjectId& p) {
    return b.db->with_execution_backend([&](const ExecutionBackend* e) { return e->resident_bookmark(p); });
  }
  types::Bookmark applied() { return b.db->applied_bookmark(); }
  // Project t: one Account whose reputation is a temporal property.
  ProjectId temporal_project() {
    ok("CREATE PROJECT t");
    ok("USE t CREATE (:Account {account_id: 1, reputation: 0.0})");
    ok("USE t ALTER NODE PROPERTY Account.reputation SET TEMPORAL FLOAT RETENTION duration('P7300D')");
    return id("t");
  }
  // A write of one reputation sample of that account, at commit time.
  dbm::Graph reputation_sample(const ProjectId& t) {
    const auto p = project("t");
    const auto& declaration = p->temporal->declarations().begin()->second;
    dbm::Graph g;
    g.project = t;
    g.validation.snapshot = applied();
    PersistedTemporalMutation sample;
    sample.target = declaration.target;
    sample.sample.entity_id = 1;
    sample.sample.property = declaration.property;
    sample.sample.value = types::ScalarValue::float_(3.5);
    sample.uses_commit_time = true;
    g.temporal.push_back(sample);
    return g;
  }
};

// The images of several projects, built side by side, each go to their own
// project: the projects' revisions differ, and each image holds its own.
TEST(ResidentPublication, BindingBuildsEveryProjectsOwnImage) {
  Fixture f(false);
  std::vector<std::string> names;
  for (int k = 0; k < 5; ++k) {
    names.push_back("p" + std::to_string(k));
    f.ok("CREATE PROJECT " + names.back());
    for (int w = 0; w <= k; ++w) f.ok("USE " + names.back() + " CREATE (:A {x: " + std::to_string(w) + "})");
  }
  ASSERT_TRUE(f.b.db->bind_execution_backend(testing::cpu_backend()));
  for (const auto& name : names) {
    EXPECT_EQ(f.resident_revision(f.id(name)), f.graph_revision(name)) << name;
    EXPECT_EQ(f.resident_bookmark(f.id(name)), f.applied()) << name;
  }
}

TEST(ResidentPublication, BindingAndWritesKeepImagesCurrent) {
  const OneEntityDeltas one_entity_deltas;
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  f.ok("USE p CREATE (:A {x: 1}), (:A {x: 2})");
  const ProjectId p = f.id("p");

  auto backend = std::make_unique<BentBackend>();
  backend->scratch = 0;
  ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(backend)));
  EXPECT_EQ(f.b.db->backend_kind(), execution::BackendKind::Cpu);
  // Nothing to scratch beside the images: the limit is their bytes, at least 1.
  EXPECT_GE(f.b.db->transaction_device_limit(), 1u);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  EXPECT_FALSE(f.project("p")->statistics);

  // A second binding is refused before it changes anything.
  auto again = f.b.db->bind_execution_backend(testing::cpu_backend());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(again.error().message(), "database execution backend is already bound");
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));

  // A write of one entity is published as a delta.
  f.ok("USE p CREATE (:A {x: 3})");
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_revision(p), f.applied().index);
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  f.ok("USE p MATCH (a:A {x: 3}) SET a.y = 'new'");
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  // The delta reached the image: the CPU backend filters on the new value.
  auto rows = f.b.db->with_execution_backend([&](const ExecutionBackend* e) {
    const auto x = *f.project("p")->graph->catalog().property_id("x");
    return e->filter_node_i64(p, x, execution::CompareOp::GreaterOrEqual, 2, types::CancellationToken());
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  // A write above the delta bound is left to a rebuild: the image keeps its
  // revision and bookmark, and stays behind for the later small writes too.
  const auto before = f.resident_revision(p);
  const auto before_bookmark = f.resident_bookmark(p);
  f.ok("USE p CREATE (:A {x: 4})-[:R]->(:A {x: 5})");
  f.ok("USE p CREATE (:A {x: 6})");
  EXPECT_EQ(f.resident_revision(p), before);
  EXPECT_EQ(f.resident_bookmark(p), before_bookmark);

  // Republication brings it up to date, at the current revision only.
  EXPECT_EQ(f.b.db->republish_resident_project(p, f.graph_revision("p") - 1), false);
  EXPECT_EQ(f.b.db->republish_resident_project(ProjectId{testing::uuid(99)}, 0), false);
  auto republished = f.b.db->republish_resident_project(p, f.graph_revision("p"));
  ASSERT_TRUE(republished) << republished.error().message();
  EXPECT_TRUE(*republished);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  f.ok("USE p CREATE (:A {x: 7})");
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));

  // Lifecycle: a created project is admitted, a dropped one evicted, and
  // every entry advances the bookmark of the images.
  f.ok("CREATE PROJECT q");
  const ProjectId q = f.id("q");
  EXPECT_EQ(f.resident_revision(q), f.graph_revision("q"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  f.ok("ALTER PROJECT q RENAME TO r");
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  f.ok("DROP PROJECT r");
  EXPECT_FALSE(f.resident_revision(q));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  EXPECT_EQ(events.publication_failures(), 0u);
  EXPECT_FALSE(f.b.db->stopped());
}

// A bulk load's batches are laid on as deltas: the image follows each one,
// and the backend reads what they wrote; only a write above the bound is
// left behind.
TEST(ResidentPublication, WritesUpToTheDeltaBoundAreLaidOn) {
  Fixture f;
  f.ok("CREATE PROJECT p");
  const ProjectId p = f.id("p");
  f.rebuild();
  ASSERT_EQ(f.resident_revision(p), f.graph_revision("p"));
  f.ok("USE p UNWIND range(1, 300) AS i CREATE (:A {x: i})");
  f.ok("USE p UNWIND range(1, 100) AS i CREATE (:A {x: 1000 + i})-[:R]->(:A {x: 2000 + i})");
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  auto rows = f.b.db->with_execution_backend([&](const ExecutionBackend* e) {
    const auto x = *f.project("p")->graph->catalog().property_id("x");
    return e->filter_node_i64(p, x, execution::CompareOp::GreaterOrEqual, 251, types::CancellationToken());
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 250u);

  {
    const DeltaBounds bounds(299, 299);
    f.ok("USE p UNWIND range(1, 300) AS i CREATE (:B {x: i})");
  }
  EXPECT_NE(f.resident_revision(p), f.graph_revision("p"));
  f.rebuild();
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
}

// The declines of every family and of the gates for an image that lags.
std::uint64_t lag_declines() {
  namespace r = cypher::resident;
  const auto counts = r::resident_decline_counts_for_testing();
  std::uint64_t n = 0;
  for (const auto& row : counts) n += row[static_cast<std::size_t>(r::DeclineReason::ImageLags)];
  return n;
}

// A write that only inserts nodes, whose rows the delta takes from its
// mutation, is laid on up to its own bound; a write whose rows are read back
// keeps the smaller one. Whatever a write leaves behind, the statements
// after it are the host's, counted as declined for the lag, until the
// rebuild has run; none is counted so while the image is current.
TEST(ResidentPublication, NodeInsertsAreLaidOnUpToTheirOwnBound) {
  const DeltaBounds bounds(10, 40);
  Fixture f(false);
  BentBackend* backend = f.bind_bent();
  f.ok("CREATE PROJECT p");
  const ProjectId p = f.id("p");
  f.ok("USE p UNWIND range(1, 12) AS i CREATE (:A {x: i})");
  struct Case {
    const char* text;
    bool laid_on;
  };
  const Case cases[] = {
      {"UNWIND range(1, 40) AS i CREATE (:A {x: i, s: 'n' + toString(i)})", true},
      {"UNWIND range(1, 41) AS i CREATE (:A {x: i})", false},
      {"UNWIND range(1, 10) AS i CREATE (:A {x: i})", true},
      // Lists are read back through the store's conversion: not taken.
      {"UNWIND range(1, 11) AS i CREATE (:A {x: i, l: [i]})", false},
      {"UNWIND range(1, 4) AS i CREATE (:A {x: i})-[:R]->(:A {x: i})", false},
      {"MATCH (a:A) WHERE a.x <= 11 SET a.y = 1", false},
      {"MATCH (a:A) WHERE a.x = 1 SET a.y = 2", true},
  };
  const std::string read = "USE p MATCH (a:A) WHERE a.x >= 1 RETURN a.x AS x ORDER BY x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    f.rebuild();
    ASSERT_EQ(f.resident_revision(p), f.graph_revision("p"));
    f.ok(fmt::format("USE p {}", c.text));
    EXPECT_EQ(f.resident_revision(p) == f.graph_revision("p"), c.laid_on);
    EXPECT_EQ(f.b.db->resident_rebuilds_for_testing().owed(p), !c.laid_on);
    const std::uint64_t lagged = lag_declines();
    const int pins = backend->pins.load();
    ASSERT_TRUE(f.q(read));
    f.ok("USE p CREATE (:B {x: 1})");
    if (c.laid_on) {
      EXPECT_EQ(lag_declines(), lagged);
      EXPECT_GT(backend->pins.load(), pins);
    } else {
      // The read in the gates' row, the write by the family that took it.
      EXPECT_EQ(lag_declines(), lagged + 2);
      EXPECT_EQ(backend->pins.load(), pins);
    }
  }
  f.rebuild();
  const std::uint64_t lagged = lag_declines();
  const int pins = backend->pins.load();
  ASSERT_TRUE(f.q(read));
  EXPECT_GT(backend->pins.load(), pins);
  EXPECT_EQ(lag_declines(), lagged);
}

TEST(ResidentPublication, FailedPublicationWarnsAndTheWriteCommits) {
  Events events;
  Fixture f(false);
  auto owned = std::make_unique<BentBackend>();
  BentBackend* backend = owned.get();
  ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(owned)));
  backend->refuse_admission = true;
  auto created = f.q("CREATE PROJECT p");
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(events.publication_failures(), 1u);
  const Event& e = events.seen.back();
  EXPECT_EQ(e.level, EventLevel::Warning);
  EXPECT_EQ(field(e, "code"), "GPU_ADMISSION_FAILURE");
  EXPECT_EQ(field(e, "message"), "device is full");
  EXPECT_EQ(field(e, "bookmark"), std::to_string(f.applied().index));
  const ProjectId p = f.id("p");
  EXPECT_FALSE(f.resident_revision(p));
  // Without its image the project is stale: small writes are not published
  // (and are no failure), until a republication admits it.
  backend->refuse_admission = false;
  f.ok("USE p CREATE (:A {x: 1})");
  EXPECT_FALSE(f.resident_revision(p));
  EXPECT_EQ(events.publication_failures(), 1u);
  auto admitted = f.b.db->republish_resident_project(p, f.graph_revision("p"));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(*admitted);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  // A failed republication puts the backend back and reports the failure.
  backend->refuse_admission = true;
  auto refused = f.b.db->republish_resident_project(p, f.graph_revision("p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device is full");
  EXPECT_TRUE(f.b.db->with_execution_backend([](const ExecutionBackend* b) { return b != nullptr; }));
  EXPECT_FALSE(f.b.db->stopped());
}

TEST(ResidentPublication, BindingFailuresAndDeviceLimit) {
  {
    // No projects: the limit is the available scratch, at least 1.
    Fixture f(false);
    auto backend = std::make_unique<BentBackend>();
    backend->scratch = 0;
    ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(backend)));
    EXPECT_EQ(f.b.db->transaction_device_limit(), 1u);
  }
  {
    Fixture f(false);
    f.ok("CREATE PROJECT p");
    f.ok("USE p CREATE (:A {x: 1})");
    auto backend = std::make_unique<BentBackend>();
    backend->scratch = UINT64_MAX;
    auto r = f.b.db->bind_execution_backend(std::move(backend));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(r.error().message(), "transaction device admission limit overflow");
    // Nothing was bound: a later binding succeeds.
    ASSERT_TRUE(f.b.db->bind_execution_backend(testing::cpu_backend()));
  }
  {
    // A refusal other than for room fails the binding.
    Fixture f(false);
    f.ok("CREATE PROJECT p");
    auto backend = std::make_unique<BentBackend>();
    backend->refuse_admission = true;
    backend->refusal_code = ErrorCode::Internal;
    auto r = f.b.db->bind_execution_backend(std::move(backend));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
    EXPECT_EQ(r.error().message(), "device is full");
  }
}

// An image the backend has no room for at binding is left behind as a
// write's image without room is: the binding succeeds, the host answers for
// that project until a write asks for its image again, and the other
// projects are resident. A database that took the project while open must
// open again.
TEST(ResidentPublication, BindingLeavesAnImageWithoutRoomToTheHost) {
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  f.ok("CREATE PROJECT q");
  f.ok("USE p CREATE (:A {x: 1}), (:A {x: 2})");
  f.ok("USE q CREATE (:A {x: 3})");
  const ProjectId p = f.id("p");
  const ProjectId q = f.id("q");
  auto owned = std::make_unique<BentBackend>();
  BentBackend* backend = owned.get();
  backend->scratch = 1000;
  backend->refused_project = p;
  auto bound = f.b.db->bind_execution_backend(std::move(owned));
  ASSERT_TRUE(bound) << bound.error().message();

  ASSERT_EQ(events.publication_failures(), 1u);
  EXPECT_EQ(field(events.seen.back(), "code"), "GPU_ADMISSION_FAILURE");
  EXPECT_EQ(field(events.seen.back(), "message"), "device is full");
  EXPECT_EQ(field(events.seen.back(), "bookmark"), std::to_string(f.applied().index));
  EXPECT_FALSE(f.resident_revision(p));
  EXPECT_EQ(f.resident_revision(q), f.graph_revision("q"));
  // Only what was admitted counts towards the transactions' device limit.
  const auto q_bytes =
      f.b.db->with_execution_backend([&](const ExecutionBackend* e) { return e->resident_project_bytes(q); });
  ASSERT_TRUE(q_bytes);
  EXPECT_EQ(f.b.db->transaction_device_limit(), 1000 + *q_bytes);

  auto xs = [&](std::string_view project) {
    const int before = backend->pins.load();
    std::vector<TypedValue> out;
    auto events = f.q(fmt::format("USE {} MATCH (a:A) WHERE a.x >= 1 RETURN a.x AS x ORDER BY x", project));
    EXPECT_TRUE(events) << events.error().message();
    if (events)
      for (const auto& e : *events)
        if (const auto* batch = e.get_if<BatchEvent>()) out = batch->columns[0].values;
    return std::pair(out, backend->pins.load() > before);
  };
  const std::vector<TypedValue> ps{TypedValue::integer(1), TypedValue::integer(2)};
  EXPECT_EQ(xs("p"), std::pair(ps, false));
  EXPECT_EQ(xs("q"), std::pair(std::vector<TypedValue>{TypedValue::integer(3)}, true));
  // Nothing is rebuilt until a write asks for it.
  backend->refused_project.reset();
  const int admissions = backend->admissions;
  f.rebuild();
  EXPECT_EQ(backend->admissions, admissions);
  EXPECT_FALSE(f.resident_revision(p));
  f.ok("USE p CREATE (:A {x: 4})");
  EXPECT_EQ(xs("p").second, false);
  f.rebuild();
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  const std::vector<TypedValue> all{TypedValue::integer(1), TypedValue::integer(2), TypedValue::integer(4)};
  EXPECT_EQ(xs("p"), std::pair(all, true));
  EXPECT_EQ(events.publication_failures(), 1u);
  EXPECT_FALSE(f.b.db->stopped());
}

TEST(ResidentPublication, SharedBackingRebindsTheProject) {
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  const ProjectId p = f.id("p");
  auto owned = std::make_unique<BentBackend>();
  BentBackend* backend = owned.get();
  // The backing of the empty graph: one adjacency offset per direction.
  execution::ProjectSharedBacking backing;
  backing.graph.outgoing = graph::Csr::from_columns({0}, {}, {});
  backing.graph.incoming = graph::Csr::from_columns({0}, {}, {});
  backing.graph.revision = f.graph_revision("p");
  backend->backing = backing;
  ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(owned)));
  // The binding rebound the project and refreshed its statistics.
  EXPECT_TRUE(f.project("p")->statistics);

  DatabaseState state = f.b.db->state_copy();
  const auto original = state.projects.at(p);
  state.projects.at(p) = std::make_shared<ProjectState>(*original);
  state.projects.at(p)->statistics.reset();
  ASSERT_TRUE(rebind_shared_project(state.projects, *backend, p));
  EXPECT_TRUE(state.projects.at(p)->statistics);

  // A backing of another generation is refused and leaves the project alone.
  backend->backing->graph.revision += 1;
  const auto kept = state.projects.at(p);
  auto stale = rebind_shared_project(state.projects, *backend, p);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "shared graph backing does not match the published graph generation");
  EXPECT_EQ(state.projects.at(p), kept);

  state.projects.erase(p);
  auto missing = rebind_shared_project(state.projects, *backend, p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(missing.error().message(), "shared device publication references a missing project");

  // The CPU backend shares nothing: rebinding changes nothing.
  CpuBackend cpu(DeviceMemoryGovernor(UINT64_MAX, 0));
  DatabaseState again = f.b.db->state_copy();
  const auto same = again.projects.at(p);
  ASSERT_TRUE(rebind_shared_project(again.projects, cpu, p));
  EXPECT_EQ(again.projects.at(p), same);
}

TEST(ResidentPublication, PublicationOfAMissingProjectWarns) {
  Events events;
  CpuBackend backend(DeviceMemoryGovernor(UINT64_MAX, 0));
  DatabaseState current, next;
  const ProjectId p{testing::uuid(5)};
  const std::pair<DeviceImpact::Kind, std::string_view> cases[] = {
      {DeviceImpact::Kind::Created, "device publication references a missing project"},
      {DeviceImpact::Kind::Dropped, ""},  // evicting an absent project is no error
  };
  for (const auto& [kind, message] : cases) {
    events.seen.clear();
    DeviceImpact impact;
    impact.kind = kind;
    impact.project = p;
    // A failure leaves the image behind: the answer asks for a rebuild.
    EXPECT_EQ(publish_resident(&backend, impact, current, next, {1, 7}, std::nullopt), message.empty());
    if (message.empty()) {
      EXPECT_EQ(events.publication_failures(), 0u);
      continue;
    }
    ASSERT_EQ(events.publication_failures(), 1u);
    EXPECT_EQ(field(events.seen[0], "message"), message);
    EXPECT_EQ(field(events.seen[0], "code"), "CORRUPT_STORAGE");
    EXPECT_EQ(field(events.seen[0], "bookmark"), "7");
  }
  // A rebuild of a project the new state lacks is stale: nothing is
  // published, and nothing fails.
  events.seen.clear();
  DeviceImpact rebuild;
  rebuild.kind = DeviceImpact::Kind::Rebuild;
  rebuild.project = p;
  EXPECT_FALSE(publish_resident(&backend, rebuild, current, next, {1, 8}, std::nullopt));
  EXPECT_EQ(events.publication_failures(), 0u);

  auto population = populate_vectors(next, rebuild, nullptr);
  ASSERT_FALSE(population);
  EXPECT_EQ(population.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(population.error().message(), "vector population references a missing project");
}

// The automatic semantic indexes are created Populating; the apply builds
// them, on the CPU reference backend when none is bound.
TEST(ResidentPublication, PendingVectorIndexesAreBuiltOnApply) {
  for (bool with_backend : {false, true}) {
    SCOPED_TRACE(with_backend);
    Events events;
    Fixture f(with_backend);
    graph::TextEmbeddingRef model(types::Rc<testing::FakeEmbedding>::make());
    ASSERT_TRUE(f.b.db->bind_text_embedding(model));
    if (!with_backend) {
      // Activation needs a resident backend.
      auto r = f.q("CREATE PROJECT lib");
      ASSERT_TRUE(r);
      auto refused = f.q("USE lib CREATE (:Paper {abstract: 'graphs'})");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
      EXPECT_EQ(refused.error().message(), "local embedding artifacts or resident execution backend are not ready");
      // The initialisation write itself, with vectors, still builds its
      // indexes: on a CPU backend of the apply's own.
      const ProjectId lib = f.id("lib");
      dbm::Graph g;
      g.project = lib;
      g.validation.snapshot = f.applied();
      g.vectors = semantic_vectors(model->profile(), 40);
      g.administrative = admin::InitializeSemantic{model->profile(), f.graph_revision("lib")};
      auto committed = f.b.db->commit_from(DatabaseMutation{g}, lib, std::nullopt, 7, kCommitTimeout);
      ASSERT_TRUE(committed) << committed.error().message();
      auto p = f.project("lib");
      const graph::IndexEntry* nodes = p->indexes->entry(graph::kSemanticNodes);
      EXPECT_EQ(nodes->state, graph::DerivedIndexState::Online);
      ASSERT_TRUE(nodes->runtime);
      EXPECT_TRUE(nodes->runtime->vector().approximate);
      EXPECT_EQ(p->indexes->semantic_built_slots().at(graph::kSemanticNodesProperty), 40u);
      EXPECT_EQ(p->indexes->entry(graph::kSemanticRelationships)->state, graph::DerivedIndexState::Online);
      continue;
    }
    f.ok("CREATE PROJECT lib");
    f.ok(
        "USE lib CREATE (:Paper {id: 1, abstract: 'graphs'}), (:Paper {id: 2, abstract: 'vectors'}), "
        "(:Paper {id: 3, abstract: 'tables'})");
    auto p = f.project("lib");
    for (auto name : {graph::kSemanticNodes, graph::kSemanticRelationships}) {
      const graph::IndexEntry* e = p->indexes->entry(name);
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e->state, graph::DerivedIndexState::Online) << name;
      ASSERT_TRUE(e->runtime) << name;
    }
    EXPECT_EQ(p->indexes->semantic_built_slots().at(graph::kSemanticNodesProperty), 0u);

    // A rebuild of a column with vectors builds its approximate index.
    f.ok("USE lib REBUILD INDEX semantic_nodes");
    p = f.project("lib");
    const graph::IndexEntry* nodes = p->indexes->entry(graph::kSemanticNodes);
    EXPECT_EQ(nodes->state, graph::DerivedIndexState::Online);
    ASSERT_TRUE(nodes->runtime->vector().approximate);
    EXPECT_EQ(p->indexes->semantic_built_slots().at(graph::kSemanticNodesProperty), 3u);
    // Writes with vector changes reach the image.
    const ProjectId lib = f.id("lib");
    f.ok("USE lib CREATE (:Paper {id: 4, abstract: 'more'})");
    EXPECT_EQ(f.resident_revision(lib), f.graph_revision("lib"));
    EXPECT_EQ(events.publication_failures(), 0u);
    EXPECT_FALSE(f.b.db->stopped());
  }
}

TEST(ResidentPublication, PopulationWithoutABackend) {
  Fixture f(false);
  f.ok("CREATE PROJECT lib");
  const ProjectId lib = f.id("lib");
  graph::TextEmbeddingRef model(types::Rc<testing::FakeEmbedding>::make());
  DatabaseState next = f.b.db->state_copy();
  auto& project = *next.project_mut(lib);
  auto& catalog = make_unique_shared(project.indexes);
  ASSERT_TRUE(catalog.initialize_semantic(model->profile()));
  DeviceImpact impact;
  impact.kind = DeviceImpact::Kind::Rebuild;
  impact.project = lib;
  ASSERT_TRUE(populate_vectors(next, impact, nullptr));
  EXPECT_EQ(next.project(lib)->indexes->entry(graph::kSemanticNodes)->state, graph::DerivedIndexState::Online);
  // Other impacts populate nothing.
  DatabaseState untouched = f.b.db->state_copy();
  auto& other = make_unique_shared(untouched.project_mut(lib)->indexes);
  ASSERT_TRUE(other.initialize_semantic(model->profile()));
  impact.kind = DeviceImpact::Kind::Delta;
  ASSERT_TRUE(populate_vectors(untouched, impact, nullptr));
  EXPECT_EQ(untouched.project(lib)->indexes->entry(graph::kSemanticNodes)->state, graph::DerivedIndexState::Populating);
}

// Builds that fail are recorded in their entries; binding still succeeds
// and retries entries that failed before.
TEST(ResidentPublication, FailedBuildsAreRecorded) {
  Fixture f;
  graph::TextEmbeddingRef model(types::Rc<testing::FakeEmbedding>::make());
  ASSERT_TRUE(f.b.db->bind_text_embedding(model));
  f.ok("CREATE PROJECT lib");
  f.ok("USE lib CREATE (:Paper {abstract: 'graphs'}), (:Paper {abstract: 'vectors'})");
  const ProjectId lib = f.id("lib");
  DatabaseState state = f.b.db->state_copy();
  // semantic_nodes served before (it has a runtime); a fresh pending entry
  // has none.
  auto& catalog = make_unique_shared(state.project_mut(lib)->indexes);
  ASSERT_TRUE(catalog.rebuild_deferred(graph::StoreIndexGraph(*state.project(lib)->graph), graph::kSemanticNodes));

  BentBackend backend;
  const std::pair<bool, std::string_view> failures[] = {
      {true, "GpuAdmissionFailure: no room to build"},
      {false, "IndexUnavailable: IVF-PQ builder returned an unvalidated generation"},
  };
  for (const auto& [refuse, diagnostic] : failures) {
    backend.refuse_builds = refuse;
    backend.zero_generation = !refuse;
    auto project = state.projects.at(lib);
    ASSERT_TRUE(build_pending_vectors(project, backend, true));
    const graph::IndexEntry* e = project->indexes->entry(graph::kSemanticNodes);
    EXPECT_EQ(e->state, graph::DerivedIndexState::Online);  // the earlier runtime still serves
    EXPECT_EQ(e->diagnostic, std::optional<std::string>(std::string(diagnostic)));
  }
  // A new entry over vectors has no earlier runtime: its failure leaves it
  // Failed, and the next binding moves it back and builds it.
  auto fresh = std::make_shared<ProjectState>();
  ASSERT_TRUE(fresh->indexes->initialize_semantic(model->profile()));
  ASSERT_TRUE(fresh->indexes->apply_vector_mutations(semantic_vectors(model->profile(), 40)));
  backend.refuse_builds = true;
  ASSERT_TRUE(build_pending_vectors(fresh, backend, false));
  EXPECT_EQ(fresh->indexes->entry(graph::kSemanticNodes)->state, graph::DerivedIndexState::Failed);
  // The empty relationship column needs no build.
  EXPECT_EQ(fresh->indexes->entry(graph::kSemanticRelationships)->state, graph::DerivedIndexState::Online);
  backend.refuse_builds = false;
  backend.zero_generation = false;
  ASSERT_TRUE(build_pending_vectors(fresh, backend, false));  // the apply does not retry
  EXPECT_EQ(fresh->indexes->entry(graph::kSemanticNodes)->state, graph::DerivedIndexState::Failed);
  ASSERT_TRUE(build_pending_vectors(fresh, backend, true));
  EXPECT_EQ(fresh->indexes->entry(graph::kSemanticNodes)->state, graph::DerivedIndexState::Online);
  EXPECT_FALSE(fresh->indexes->entry(graph::kSemanticNodes)->diagnostic);
}

// Images the writer's path leaves behind are rebuilt off it: one rebuild
// catches up with a run of writes, reads meanwhile are answered by the host,
// and afterwards they run on the image again.
TEST(ResidentPublication, ImagesLeftBehindAreRebuiltOffTheWritePath) {
  const OneEntityDeltas one_entity_deltas;
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  f.ok("CREATE PROJECT q");
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  const ProjectId q = f.id("q");
  const std::string read = "USE p MATCH (a:A) WHERE a.x >= 2 RETURN a.x AS x ORDER BY x";
  auto xs = [&] {
    std::vector<TypedValue> out;
    auto events = f.q(read);
    EXPECT_TRUE(events) << events.error().message();
    if (!events) return out;
    for (const auto& e : *events)
      if (const auto* batch = e.get_if<BatchEvent>()) out = batch->columns[0].values;
    return out;
  };
  auto resident_read = [&] {
    const int before = backend->pins.load();
    const auto answer = xs();
    return std::pair(answer, backend->pins.load() > before);
  };

  f.ok("USE p CREATE (:A {x: 1})");
  EXPECT_EQ(resident_read().second, true);
  const int admitted = backend->admissions;
  for (int i = 2; i <= 4; ++i) f.ok(fmt::format("USE p CREATE (:A {{x: {}}})-[:R]->(:A {{x: {}}})", i, i));
  f.ok("USE q CREATE (:B), (:B)");
  // Left behind: the host answers meanwhile, the same rows.
  EXPECT_NE(f.resident_revision(p), f.graph_revision("p"));
  const std::vector<TypedValue> expected{TypedValue::integer(2), TypedValue::integer(2), TypedValue::integer(3),
                                         TypedValue::integer(3), TypedValue::integer(4), TypedValue::integer(4)};
  EXPECT_EQ(resident_read(), std::pair(expected, false));

  f.rebuild();
  // One rebuild for each project, whatever the number of writes asked for it.
  EXPECT_EQ(backend->admissions, admitted + 2);
  for (const auto& [id, name] : {std::pair(p, "p"), std::pair(q, "q")}) {
    EXPECT_EQ(f.resident_revision(id), f.graph_revision(name)) << name;
    EXPECT_EQ(f.resident_bookmark(id), f.applied()) << name;
  }
  EXPECT_EQ(resident_read(), std::pair(expected, true));
  // Nothing is queued by the writes the image follows.
  f.ok("USE p CREATE (:A {x: 5})");
  f.rebuild();
  EXPECT_EQ(backend->admissions, admitted + 2);
  EXPECT_EQ(resident_read().second, true);

  // A write that lands while the rebuild has the backend out of its slot is
  // caught up by a second rebuild.
  f.ok("USE p CREATE (:A {x: 6}), (:A {x: 7})");
  backend->on_admit = [&] { f.ok("USE p CREATE (:A {x: 8}), (:A {x: 9})"); };
  f.rebuild();
  EXPECT_EQ(backend->admissions, admitted + 4);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  const auto [rows, on_image] = resident_read();
  EXPECT_EQ(rows.size(), expected.size() + 5);
  EXPECT_TRUE(on_image);

  // A failed rebuild is the warning event; the image stays behind, the host
  // answers, and the next write asks again.
  backend->refuse_admission = true;
  f.ok("USE p CREATE (:A {x: 10}), (:A {x: 11})");
  f.rebuild();
  ASSERT_EQ(events.publication_failures(), 1u);
  EXPECT_EQ(field(events.seen.back(), "code"), "GPU_ADMISSION_FAILURE");
  EXPECT_EQ(field(events.seen.back(), "bookmark"), std::to_string(f.applied().index));
  EXPECT_EQ(resident_read().second, false);
  backend->refuse_admission = false;
  f.ok("USE p CREATE (:A {x: 12})");
  f.rebuild();
  EXPECT_EQ(resident_read().second, true);
  EXPECT_EQ(events.publication_failures(), 1u);
  EXPECT_FALSE(f.b.db->stopped());
}

// A change that could not be laid on the image is owed a rebuild even where
// the image's revision and bookmark look current (a temporal sample does not
// move the graph's revision): reads leave the image alone until it is
// rebuilt.
TEST(ResidentPublication, ImagesOwedARebuildAreNotRead) {
  Events events;
  Fixture f(false);
  BentBackend* backend = f.bind_bent();
  const ProjectId t = f.temporal_project();
  f.rebuild();
  const std::string read = "USE t MATCH (a:Account) WHERE a.account_id >= 1 RETURN a.account_id AS id ORDER BY id";
  EXPECT_EQ(f.resident_revision(t), f.graph_revision("t"));
  EXPECT_EQ(f.resident_bookmark(t), f.applied());
  int pins = backend->pins.load();
  ASSERT_TRUE(f.q(read));
  ASSERT_GT(backend->pins.load(), pins);

  backend->refuse_deltas = true;
  ASSERT_TRUE(f.b.db->commit_from(DatabaseMutation{f.reputation_sample(t)}, t, testing::uuid(201), 7, kCommitTimeout));
  pins = backend->pins.load();
  ASSERT_TRUE(f.q(read));  // settles the held sample, which fails
  EXPECT_EQ(events.publication_failures(), 1u);
  EXPECT_EQ(f.resident_revision(t), f.graph_revision("t"));
  EXPECT_EQ(f.resident_bookmark(t), f.applied());
  ASSERT_TRUE(f.q(read));
  EXPECT_EQ(backend->pins.load(), pins);  // neither read ran on the image

  backend->refuse_deltas = false;
  f.rebuild();
  pins = backend->pins.load();
  ASSERT_TRUE(f.q(read));
  EXPECT_GT(backend->pins.load(), pins);
}

// A clock a test moves by hand, for the pacing of rebuilds.
struct HandClock {
  std::atomic<std::int64_t> ms{1'000'000};
  ResidentRebuilds::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// Once a write past the delta bound overtakes a project's rebuild, the next
// one waits until such writes have paused for as long as the last rebuild
// took; small writes neither start nor delay it, other projects and
// compactions of other projects are not held back, and a rebuild that is
// kept puts the project back to being served at once.
TEST(ResidentPublication, RebuildsWaitForWritesPastTheBoundToPause) {
  HandClock clock;
  ResidentRebuilds rebuilds;
  rebuilds.set_clock_for_testing(clock.clock());
  const ProjectId p{testing::uuid(1)};
  const ProjectId q{testing::uuid(2)};
  std::mutex mutex;
  std::vector<std::pair<char, ProjectId>> ran;  // 'r' rebuild, 'c' compaction
  // What comes while the next rebuild runs (once taken, it is cleared);
  // true: overtaken.
  std::function<bool(const ProjectId&)> meanwhile;
  rebuilds.start(
      [&](const ProjectId& project) {
        if (project == p) clock.ms += 100;  // p's rebuilds take 100 ms, q's none
        std::lock_guard lock(mutex);
        ran.emplace_back('r', project);
        auto hook = std::exchange(meanwhile, nullptr);
        return hook ? hook(project) : false;
      },
      [&](const ProjectId& project) {
        std::lock_guard lock(mutex);
        ran.emplace_back('c', project);
      });
  auto step = [&](auto&& act) {
    act();
    rebuilds.clock_moved_for_testing();
    rebuilds.wait_parked_for_testing();
    std::lock_guard lock(mutex);
    return std::exchange(ran, {});
  };
  using Ran = std::vector<std::pair<char, ProjectId>>;

  // Lone writes past the bound: each rebuild starts at once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(step([&] { rebuilds.request(p, true); }), (Ran{{'r', p}})) << i;

  // A write past the bound overtakes the rebuild: it is tried again only
  // once such writes have paused for 100 ms (the last rebuild's time).
  meanwhile = [&](const ProjectId& project) {
    rebuilds.request(project, true);
    return true;
  };
  EXPECT_EQ(step([&] { rebuilds.request(p, true); }), (Ran{{'r', p}}));
  EXPECT_TRUE(rebuilds.owed(p));
  EXPECT_EQ(step([&] { clock.ms += 60; }), Ran{});
  // Other projects are served meanwhile; a compaction of the waiting project
  // waits for its rebuild.
  EXPECT_EQ(step([&] {
              rebuilds.request_compaction(p);
              rebuilds.request(q, true);
              rebuilds.request_compaction(q);
            }),
            (Ran{{'r', q}, {'c', q}}));
  // Another write past the bound pushes the rebuild back; a small one wakes
  // the queue without moving it.
  EXPECT_EQ(step([&] { rebuilds.request(p, true); }), Ran{});
  EXPECT_EQ(step([&] { clock.ms += 60; }), Ran{});
  EXPECT_EQ(step([&] { rebuilds.request(p, false); }), Ran{});
  EXPECT_EQ(step([&] { clock.ms += 40; }), (Ran{{'r', p}, {'c', p}}));

  // Kept: the next lone write past the bound is served at once again.
  EXPECT_EQ(step([&] { rebuilds.request(p, true); }), (Ran{{'r', p}}));
}

// With a pause set (a backend whose fold is costly beside a load), a
// compaction asked for waits until the project's writes have paused that
// long; a write meanwhile pushes it back, a second request (the writes
// doubled again) starts it at once, and other projects are not held back.
// Without a pause every compaction starts as soon as it is asked for.
TEST(ResidentPublication, CompactionsWaitForTheWritesToPause) {
  const ProjectId p{testing::uuid(1)};
  const ProjectId q{testing::uuid(2)};
  using Ran = std::vector<ProjectId>;
  for (const int pause : {0, 100}) {
    SCOPED_TRACE(pause);
    HandClock clock;
    ResidentRebuilds rebuilds;
    rebuilds.set_clock_for_testing(clock.clock());
    rebuilds.set_compaction_pause(std::chrono::milliseconds(pause));
    std::mutex mutex;
    Ran ran;
    rebuilds.start([](const ProjectId&) { return false; },
                   [&](const ProjectId& project) {
                     std::lock_guard lock(mutex);
                     ran.push_back(project);
                   });
    auto step = [&](auto&& act) {
      act();
      rebuilds.clock_moved_for_testing();
      rebuilds.wait_parked_for_testing();
      std::lock_guard lock(mutex);
      return std::exchange(ran, {});
    };
    const bool waits = pause > 0;
    // No write noted: at once.
    EXPECT_EQ(step([&] { rebuilds.request_compaction(p); }), Ran{p});
    // Asked for just after a write: once the writes have paused.
    EXPECT_EQ(step([&] {
                rebuilds.note_write(p);
                rebuilds.request_compaction(p);
                rebuilds.note_write(q);
                rebuilds.request_compaction(q);
              }),
              waits ? Ran{} : (Ran{p, q}));
    EXPECT_EQ(step([&] { clock.ms += 60; }), Ran{});
    EXPECT_EQ(step([&] { rebuilds.note_write(p); }), Ran{});
    EXPECT_EQ(step([&] { clock.ms += 40; }), waits ? Ran{q} : Ran{});
    EXPECT_EQ(step([&] { clock.ms += 59; }), Ran{});
    EXPECT_EQ(step([&] { clock.ms += 1; }), waits ? Ran{p} : Ran{});
    // Asked for again while it waits: at once.
    EXPECT_EQ(step([&] {
                rebuilds.note_write(p);
                rebuilds.request_compaction(p);
              }),
              waits ? Ran{} : Ran{p});
    EXPECT_EQ(step([&] {
                rebuilds.note_write(p);
                rebuilds.request_compaction(p);
              }),
              Ran{p});
    // Once run, the next request waits for a pause again.
    EXPECT_EQ(step([&] {
                rebuilds.note_write(p);
                rebuilds.request_compaction(p);
              }),
              waits ? Ran{} : Ran{p});
    EXPECT_EQ(step([&] { clock.ms += 100; }), waits ? Ran{p} : Ran{});
    rebuilds.wait_idle();
  }
}

// A deferred project's requests wait, owed, until the last of nested
// deferrals ends; then one rebuild catches up with all of them. Other
// projects are served meanwhile, and a rebuild overtaken while deferred
// waits too.
TEST(ResidentPublication, DeferredRebuildsWaitForTheLastResume) {
  HandClock clock;
  ResidentRebuilds rebuilds;
  rebuilds.set_clock_for_testing(clock.clock());
  const ProjectId p{testing::uuid(1)};
  const ProjectId q{testing::uuid(2)};
  std::mutex mutex;
  std::vector<ProjectId> ran;
  std::function<bool(const ProjectId&)> meanwhile;
  rebuilds.start([&](const ProjectId& project) {
    std::lock_guard lock(mutex);
    ran.push_back(project);
    auto hook = std::exchange(meanwhile, nullptr);
    return hook ? hook(project) : false;
  });
  auto step = [&](auto&& act) {
    act();
    rebuilds.clock_moved_for_testing();
    rebuilds.wait_parked_for_testing();
    std::lock_guard lock(mutex);
    return std::exchange(ran, {});
  };
  using Ran = std::vector<ProjectId>;

  EXPECT_EQ(step([&] {
              rebuilds.defer(p);
              rebuilds.defer(p);
              rebuilds.request(p, true);
              rebuilds.request(p, false);
              rebuilds.request(q, true);
            }),
            Ran{q});
  EXPECT_TRUE(rebuilds.owed(p));
  rebuilds.wait_idle();  // a deferred request is not work a wait waits for
  EXPECT_EQ(step([&] { clock.ms += 10'000; }), Ran{});
  EXPECT_EQ(step([&] { rebuilds.resume(p); }), Ran{});
  EXPECT_EQ(step([&] { rebuilds.resume(p); }), Ran{p});
  EXPECT_EQ(step([&] { rebuilds.resume(p); }), Ran{});  // an unmatched resume changes nothing

  // Queued before the deferral: it waits as well. A rebuild that finds the
  // project moved on while a deferral began is parked, not run again.
  meanwhile = [&](const ProjectId&) {
    rebuilds.defer(p);
    return true;
  };
  EXPECT_EQ(step([&] { rebuilds.request(p, false); }), Ran{p});
  EXPECT_EQ(step([&] { clock.ms += 10'000; }), Ran{});
  EXPECT_EQ(step([&] { rebuilds.resume(p); }), Ran{p});
  EXPECT_EQ(step([&] {
              rebuilds.defer(q);
              rebuilds.request(q, false);
              rebuilds.resume(q);
            }),
            Ran{q});
}

// An import's statements past the delta bound leave the image behind; none
// of them starts a rebuild, and the one after the import leaves the image
// current, reading what the host reads.
TEST(ResidentPublication, ADatasetImportIsImagedOnceAfterItsLastStatement) {
  const OneEntityDeltas one_entity_deltas;  // every statement of the import is past the bound
  Fixture f(false);
  BentBackend* backend = f.bind_bent();
  f.b.db->hold_resident_rebuilds_for_testing(false);
  f.b.db->wait_for_resident_publication();
  const int rebuilt = backend->admissions_elsewhere.load();
  f.ok("IMPORT DATASET email");
  f.b.db->wait_for_resident_publication();
  EXPECT_EQ(backend->admissions_elsewhere.load(), rebuilt + 1);
  const ProjectId email = f.id("email");
  EXPECT_EQ(f.resident_revision(email), f.graph_revision("email"));
  EXPECT_EQ(f.resident_bookmark(email), f.applied());
  const int pins = backend->pins.load();
  auto events = f.q("USE email MATCH (m:Member)-[:EMAILED]->(n:Member) RETURN count(*) AS c");
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_GT(backend->pins.load(), pins);
  std::optional<TypedValue> count;
  for (const auto& e : *events)
    if (const auto* batch = e.get_if<BatchEvent>()) count = batch->columns[0].values.at(0);
  EXPECT_EQ(count,
            TypedValue::integer(static_cast<std::int64_t>(find_example_dataset("email").value()->relationships)));
}

// A bulk load's writes past the delta bound, some landing while the rebuild
// has the backend out of its slot: the host answers between them, and the
// image comes back, equal to what the host answers, once the writes pause.
TEST(ResidentPublication, WritesPastTheBoundAreCaughtUpOnceTheyPause) {
  const OneEntityDeltas one_entity_deltas;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  HandClock clock;
  ResidentRebuilds& rebuilds = f.b.db->resident_rebuilds_for_testing();
  rebuilds.set_clock_for_testing(clock.clock());
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  int next_x = 1;
  // A write past the bound of one entity: two nodes.
  // The values are taken before the statement: its rebuild (on the
  // rebuilds' thread) may write before the statement returns.
  auto write = [&] {
    const int x = next_x;
    next_x += 2;
    f.ok(fmt::format("USE p CREATE (:A {{x: {}}}), (:A {{x: {}}})", x, x + 1));
  };
  const std::string read = "USE p MATCH (a:A) WHERE a.x >= 1 RETURN a.x AS x ORDER BY x";
  auto xs = [&] {
    std::vector<TypedValue> out;
    auto events = f.q(read);
    EXPECT_TRUE(events) << events.error().message();
    if (!events) return out;
    for (const auto& e : *events)
      if (const auto* batch = e.get_if<BatchEvent>()) out = batch->columns[0].values;
    return out;
  };
  // The rows so far, and whether the image answered them.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const int pins = backend->pins.load();
    const auto rows = xs();
    std::vector<TypedValue> expected;
    for (int x = 1; x < next_x; ++x) expected.push_back(TypedValue::integer(x));
    EXPECT_EQ(rows, expected);
    return backend->pins.load() > pins;
  };
  auto settle = [&] {
    rebuilds.clock_moved_for_testing();
    rebuilds.wait_parked_for_testing();
  };
  rebuilds.hold(false);
  const int admitted = backend->admissions;

  // The first write's rebuild starts at once and is overtaken by a write
  // that lands while it has the backend.
  backend->on_admit = [&] {
    clock.ms += 100;
    write();
  };
  write();
  settle();
  EXPECT_EQ(backend->admissions, admitted + 1);
  EXPECT_FALSE(check("overtaken"));
  // Writes coming faster than the rebuild took hold it back; the host
  // answers between them.
  for (int i = 0; i < 4; ++i) {
    clock.ms += 60;
    write();
    settle();
    EXPECT_FALSE(check("loading"));
  }
  EXPECT_EQ(backend->admissions, admitted + 1);
  // Paused: one rebuild catches up with all of them.
  clock.ms += 100;
  settle();
  EXPECT_EQ(backend->admissions, admitted + 2);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  EXPECT_TRUE(check("caught up"));
  // A lone write past the bound later is rebuilt at once.
  write();
  settle();
  EXPECT_EQ(backend->admissions, admitted + 3);
  EXPECT_TRUE(check("lone write"));
}

// An image fed by deltas is compacted off the write path once they pass the
// bound: its overlay is folded into a base captured from the project, and
// every row answers as before; a capture older than the image keeps what
// came after it in the overlay; one the image cannot take changes nothing.
TEST(ResidentPublication, CompactionFoldsTheOverlayIntoANewBase) {
  const CompactionBound bound(30);
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  const auto created = f.project("p");
  // A read lays on what the project holds back first.
  auto answers = [&] {
    f.ok("USE p MATCH (a) RETURN count(a) AS n");
    return answers_of(*backend->resident(p), f.project("p")->graph->catalog(), {"A", "B"}, {"x", "s", "y", "w"});
  };
  auto overlay_entries = [&] {
    const auto r = backend->resident(p);
    return r->node_overlay.len() + r->edge_overlay.len() + r->out_adjacency_overlay.len() +
           r->in_adjacency_overlay.len();
  };
  f.ok("USE p UNWIND range(1, 30) AS i CREATE (:A {x: i, s: 'n' + toString(i)})");
  f.ok("USE p MATCH (a:A), (b:A) WHERE a.x <= 10 AND b.x = a.x + 1 CREATE (a)-[:R {w: a.x}]->(b)");
  f.ok("USE p MATCH (a:A) WHERE a.x % 3 = 0 SET a.y = a.x * 2, a:B");
  f.ok("USE p MATCH (a:A) WHERE a.x % 5 = 0 REMOVE a.s");
  f.ok("USE p MATCH (a:A {x: 4}) DETACH DELETE a");
  f.ok("USE p MATCH (:A {x: 7})-[r:R]->() DELETE r");
  const ImageAnswers before = answers();
  ASSERT_GT(overlay_entries(), 30u);
  const int admitted = backend->admissions;  // a compaction admits its capture

  f.rebuild();
  EXPECT_EQ(backend->admissions, admitted + 1);
  EXPECT_EQ(overlay_entries(), 0u);
  EXPECT_EQ(answers(), before);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());

  const auto captured = f.project("p");
  f.ok("USE p UNWIND range(31, 33) AS i CREATE (:A {x: i})");
  f.ok("USE p MATCH (a:A {x: 1}) SET a.x = 100");
  f.ok("USE p MATCH (:A {x: 2})-[r:R]->() SET r.w = 50");
  f.ok("USE p MATCH (a:A {x: 8}), (b:A {x: 20}) CREATE (a)-[:R]->(b)");
  f.ok("USE p MATCH (a:A {x: 9}) REMOVE a:B");
  f.ok("USE p MATCH (a:A {x: 30}) DELETE a");
  const ImageAnswers later = answers();
  const std::uint64_t pending = overlay_entries();
  auto build = [&](const std::shared_ptr<const ProjectState>& state) {
    return *execution::ResidentProjectImage::build(p, f.applied(), *state->graph, *state->temporal, *state->indexes);
  };
  auto compacted = execution::compact_cpu_project(*backend, build(captured));
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_TRUE(*compacted);
  EXPECT_EQ(answers(), later);
  // What was written after the capture stays, but for rows whose revision
  // did not move (a relationship's ends): the capture holds them as they are.
  EXPECT_GT(overlay_entries(), 0u);
  EXPECT_LE(overlay_entries(), pending);

  // Older than the image's base: refused, nothing changes.
  const auto base = backend->resident(p);
  EXPECT_EQ(execution::compact_cpu_project(*backend, build(created)), false);
  EXPECT_EQ(backend->resident(p), base);

  // The route reads the compacted image, and writes go on over it.
  f.ok("USE p CREATE (:A {x: 40})");
  std::vector<TypedValue> expected;
  for (std::int64_t x : {2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                         19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 40, 100})
    expected.push_back(TypedValue::integer(x));
  const int pins = backend->pins.load();
  auto events = f.q("USE p MATCH (a:A) WHERE a.x >= 2 RETURN a.x AS x ORDER BY x");
  ASSERT_TRUE(events) << events.error().message();
  std::vector<TypedValue> seen;
  for (const auto& e : *events)
    if (const auto* batch = e.get_if<BatchEvent>()) seen = batch->columns[0].values;
  EXPECT_EQ(seen, expected);
  EXPECT_GT(backend->pins.load(), pins);
}

// A fold is staged before the exclusive locks are taken: a read made on
// another thread while the staging runs answers before it ends (were the
// locks held, the staging would wait on the read for ever).
TEST(ResidentPublication, ReadsAnswerWhileAFoldIsStaged) {
  const CompactionBound bound(30);
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  BentBackend* backend = f.bind_bent();
  f.ok("USE p UNWIND range(1, 40) AS i CREATE (:A {x: i})");
  f.ok("USE p MATCH (a) RETURN count(a) AS n");  // lays on what is held back
  bool staged = false;
  std::vector<TypedValue> seen;
  backend->on_stage = [&] {
    staged = true;
    std::thread reader([&] {
      auto events = f.q("USE p MATCH (a:A) WHERE a.x > 36 RETURN a.x AS x ORDER BY x");
      ASSERT_TRUE(events) << events.error().message();
      for (const auto& e : *events)
        if (const auto* batch = e.get_if<BatchEvent>()) seen = batch->columns[0].values;
    });
    reader.join();
  };
  f.rebuild();
  EXPECT_TRUE(staged);
  const std::vector<TypedValue> expected = {TypedValue::integer(37), TypedValue::integer(38), TypedValue::integer(39),
                                            TypedValue::integer(40)};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(f.resident_revision(f.id("p")), f.graph_revision("p"));
}

// A bulk insert's node list lives on in the image as one shared block until
// a compaction, after which its storage serves a later insert's list. Every
// insert's rows read back as written, whether its block is still in the
// overlay beside later ones or went with a compaction.
TEST(ResidentPublication, BulkInsertsReadBackAcrossCompactions) {
  const CompactionBound bound(5000);
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  constexpr std::int64_t kBatch = 3000;
  std::int64_t written = 0;
  auto insert = [&] {
    f.ok(fmt::format("USE p UNWIND range({}, {}) AS i CREATE (:A {{x: i, s: 'n' + toString(i)}})", written + 1,
                     written + kBatch));
    written += kBatch;
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    f.ok("USE p MATCH (a) RETURN count(a) AS n");  // lays on what is held back
    const auto r = backend->resident(p);
    ASSERT_NE(r, nullptr);
    const graph::NameCatalog& names = f.project("p")->graph->catalog();
    const auto x = names.property_id("x");
    const auto s = names.property_id("s");
    ASSERT_TRUE(x && s);
    ASSERT_EQ(r->node_count, static_cast<std::uint64_t>(written));
    std::int64_t wrong = 0;
    for (std::int64_t i = 1; i <= written; ++i) {
      const auto row = static_cast<std::uint32_t>(i - 1);
      const auto xv = r->property_value(row, *x);
      const auto sv = r->property_value(row, *s);
      if (!xv || !sv || *xv != std::optional(types::ScalarValue::integer(i)) ||
          *sv != std::optional(types::ScalarValue::string("n" + std::to_string(i)))) {
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  };
  insert();
  insert();
  check("two blocks in the overlay");
  f.rebuild();
  check("compacted");
  insert();
  check("a block after the compaction");
  insert();
  check("two blocks after the compaction");
  f.rebuild();
  insert();
  check("a block after the second compaction");
}

// What a resident's node property reads answer for every row: each value
// as property_value gives it, and each typed batch read over all rows (a
// float by its bits) or the read's error, so that two residents compare read
// by read.
struct ColumnReads {
  std::vector<std::optional<types::ScalarValue>> values;
  std::vector<std::string> batches;
  friend bool operator==(const ColumnReads&, const ColumnReads&) = default;
};

ColumnReads column_reads(const execution::ResidentReference& r, const graph::NameCatalog& names,
                         std::initializer_list<const char*> properties) {
  ColumnReads out;
  std::vector<std::uint32_t> rows(r.node_count);
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  const types::CancellationToken cancel;
  const auto batch = [&](std::string_view kind, const auto& read, auto show) {
    if (!read) {
      out.batches.push_back(fmt::format("{}: {}", kind, read.error().message()));
      return;
    }
    std::string line(kind);
    for (const auto& v : *read) line += v ? " " + show(*v) : " -";
    out.batches.push_back(std::move(line));
  };
  for (std::string_view name : properties) {
    const auto p = names.property_id(name);
    if (!p) continue;
    for (std::uint32_t row = 0; row < r.node_count; ++row) {
      auto v = r.property_value(row, *p);
      out.values.push_back(v ? *v : std::optional(types::ScalarValue::string("read failed")));
    }
    batch("integers", r.integer_values(rows, *p, cancel), [](std::int64_t x) { return std::to_string(x); });
    batch("floats", r.float_values(rows, *p, cancel),
          [](double x) { return std::to_string(std::bit_cast<std::uint64_t>(x)); });
    batch("texts", r.string_values(rows, *p, cancel), [](const types::SharedText& x) { return std::string(x.view()); });
    batch("booleans", r.boolean_values(rows, *p, cancel), [](bool x) { return std::string(x ? "true" : "false"); });
  }
  return out;
}

// Rows laid on as deltas read by column as the rows of a fresh capture of the
// same graph do, for every column kind (texts the base holds and new ones,
// values removed, a whole row replaced), a kind change read through the
// overlay until the next image, and the change
// written into the columns entry by entry, without the store's table, reads
// the same. A resident pinned before later writes still reads as a capture
// made then, and a compaction changes no read.
TEST(ResidentPublication, DeltaLaidRowsReadAsAFreshCapture) {
  const CompactionBound bound(1'000'000);
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  const auto props = {"i", "f", "s", "b", "d", "t", "z", "u", "l"};
  auto capture = [&](const std::shared_ptr<const ProjectState>& state) {
    return execution::ResidentReference::from_image(
        *execution::ResidentProjectImage::build(p, f.applied(), *state->graph, *state->temporal, *state->indexes));
  };
  auto reads = [&](const execution::ResidentReference& r) {
    return column_reads(r, f.project("p")->graph->catalog(), props);
  };
  f.ok(
      "USE p UNWIND range(1, 40) AS i CREATE (:A {i: i, f: toFloat(i) / 4.0, s: 'held' + toString(i % 5), b: i % 2 "
      "= 0, d: date('2020-01-15'), l: [i, i + 1]})");
  f.ok("USE p MATCH (a) RETURN count(a) AS n");
  f.rebuild();  // the base holds the first rows and their texts
  struct Write {
    const char* text;
    bool laid_by_column;  // false: a kind change the columns refuse entry by entry
  };
  const Write writes[] = {
      {"UNWIND range(41, 60) AS i CREATE (:A {i: i, s: 'new' + toString(i), f: -0.0, b: false, t: "
       "localtime('12:30:00'), "
       "z: datetime('2020-01-01T10:00:00+01:00'), u: duration('P1DT2H')})",
       true},
      {"UNWIND range(61, 70) AS i CREATE (:A {s: 'held' + toString(i % 3), f: 0.0 / 0.0, l: ['x' + toString(i)]})",
       true},
      {"MATCH (a:A) WHERE a.i % 7 = 0 SET a.s = 'set' + toString(a.i), a.f = null", true},
      {"MATCH (a:A) WHERE a.i % 11 = 0 REMOVE a.b, a.l", true},
      {"MATCH (a:A {i: 13}) SET a = {i: 1300, s: 'whole'}", true},
      {"MATCH (a:A {i: 3}) DELETE a", true},
      {"UNWIND range(71, 75) AS i CREATE (:B {i: i, d: null, s: 'held1'})", true},
      {"CREATE (:A {i: 'a text now', b: 1})", false},
  };
  std::shared_ptr<const execution::ResidentReference> pinned;
  ColumnReads pinned_reads;
  const auto lay = [&](const Write& w) {
    SCOPED_TRACE(w.text);
    const auto before = f.project("p");
    f.ok(fmt::format("USE p {}", w.text));
    f.ok("USE p MATCH (a) RETURN count(a) AS n");  // lays on what is held back
    const auto after = f.project("p");
    const auto r = backend->resident(p);
    ASSERT_NE(r, nullptr);
    ASSERT_GT(r->node_overlay.len(), 0u);  // laid on, not rebuilt
    const ColumnReads fresh = reads(capture(after));
    // A column the base holds typed that turns mixed is read through the
    // overlay until the next image, whose kinds the plans then see.
    EXPECT_EQ(r->node_properties_overlaid(), !w.laid_by_column);
    if (w.laid_by_column) {
      EXPECT_EQ(reads(*r), fresh);
    }

    execution::ResidentReference by_entry = capture(before);
    const graph::GraphStore& g = *after->graph;
    ASSERT_EQ(g.change_journal().revision, g.revision());
    auto d = g.device_delta(g.revision());
    ASSERT_TRUE(d) << d.error().message();
    for (const graph::NodeDeviceDelta& e : d->nodes) by_entry.write_node_columns(e);
    by_entry.node_count = d->node_rows;
    by_entry.pad_node_columns();
    EXPECT_EQ(by_entry.node_columns_current, w.laid_by_column);
    if (w.laid_by_column) {
      EXPECT_EQ(reads(by_entry), fresh);
    }
    if (!pinned) {
      pinned = r;
      pinned_reads = fresh;
    }
  };
  for (const Write& w : std::span(writes).first(std::size(writes) - 1)) lay(w);
  EXPECT_EQ(reads(*pinned), pinned_reads);
  const ColumnReads last = reads(*backend->resident(p));
  f.rebuild();
  EXPECT_EQ(reads(*backend->resident(p)), last);
  f.ok("USE p UNWIND range(76, 80) AS i CREATE (:A {i: i, s: 'after'})");
  f.ok("USE p MATCH (a) RETURN count(a) AS n");
  EXPECT_EQ(reads(*backend->resident(p)), reads(capture(f.project("p"))));
  EXPECT_EQ(reads(*pinned), pinned_reads);
  lay(writes[std::size(writes) - 1]);  // the kind change, last: read through the overlay
}

// A database closed with rebuilds queued, held or not, stops its rebuild
// thread and goes.
TEST(ResidentPublication, ClosingWithRebuildsQueued) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    Fixture f;
    f.ok("CREATE PROJECT p");
    f.ok("USE p CREATE (:A), (:A)");
    if (!held) f.b.db->hold_resident_rebuilds_for_testing(false);
  }
}

// A lagging image of a project with automatic semantic indexes is rebuilt by
// the next write; without them the write is not published.
TEST(ResidentPublication, StaleImages) {
  for (bool semantic : {true, false}) {
    SCOPED_TRACE(semantic);
    Events events;
    Fixture f(false);
    auto owned = std::make_unique<BentBackend>();
    BentBackend* backend = owned.get();
    ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(owned)));
    if (semantic) {
      graph::TextEmbeddingRef model(types::Rc<testing::FakeEmbedding>::make());
      ASSERT_TRUE(f.b.db->bind_text_embedding(model));
    }
    f.ok("CREATE PROJECT p");
    f.ok("USE p CREATE (:A {x: 1})");
    const ProjectId p = f.id("p");
    ASSERT_TRUE(f.resident_revision(p));
    ASSERT_TRUE(backend->evict_project(p));  // the image is gone: stale
    const int admitted = backend->admissions;
    f.ok("USE p CREATE (:A {x: 2})");
    if (semantic) {
      EXPECT_EQ(backend->admissions, admitted + 1);
      EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
      EXPECT_EQ(f.resident_bookmark(p), f.applied());
    } else {
      EXPECT_EQ(backend->admissions, admitted);
      EXPECT_FALSE(f.resident_revision(p));
    }
    EXPECT_EQ(events.publication_failures(), 0u);
  }
}

// Small writes are held back from the image and laid on together: when a run
// fills, when a statement reads the project, and before anything else changes
// the image; a run the device has no room for is laid on one delta at a time.
// The writes here compute their value, so the host writes them; a resident
// write reads the image as a statement does, and settles what it holds.
constexpr const char* kHostWriteP = "USE p CREATE (:A {x: abs(-1)})";
constexpr const char* kHostWriteQ = "USE q CREATE (:A {x: abs(-1)})";
TEST(ResidentPublication, HeldDeltasAreLaidOnBeforeTheImageIsRead) {
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  f.ok("CREATE PROJECT q");
  auto owned = std::make_unique<BentBackend>();
  BentBackend* backend = owned.get();
  ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(owned)));
  const ProjectId p = f.id("p");
  const ProjectId q = f.id("q");
  auto content_nodes = [&](const ProjectId& id) { return backend->resident(id)->node_count; };

  f.ok(kHostWriteP);
  f.ok(kHostWriteP);
  f.ok(kHostWriteQ);
  // Held: the image reports the state's bookmark but not yet its content.
  EXPECT_EQ(content_nodes(p), 0u);
  EXPECT_EQ(content_nodes(q), 0u);
  // A statement settles the project it reads, and reads it in step.
  auto read = f.q("USE p MATCH (a:A) RETURN count(a) AS n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(content_nodes(p), 2u);
  EXPECT_EQ(content_nodes(q), 0u);
  // A full run is laid on without a reader: q holds one write, and the run
  // fills with the write that makes it kMaxRun long.
  for (std::size_t i = 2; i < DeferredDeltas::kMaxRun; ++i) f.ok(kHostWriteQ);
  EXPECT_EQ(content_nodes(q), 0u);
  f.ok(kHostWriteQ);
  EXPECT_EQ(content_nodes(q), DeferredDeltas::kMaxRun);
  // A resident CREATE pins the image at its snapshot: what q held is laid on
  // first, and its own node is held after it.
  f.ok(kHostWriteQ);
  f.ok("USE q CREATE (:A {x: 3})");
  EXPECT_EQ(content_nodes(q), DeferredDeltas::kMaxRun + 1);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  // Dropping the project forgets what it held.
  f.ok("DROP PROJECT q CASCADE");
  EXPECT_EQ(backend->resident(q), nullptr);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(events.publication_failures(), 0u);
}

// A run of many entries is laid on ahead, by a thread of its own, with no
// reader: once, whether a reader settled it first or not. Small runs still
// wait for a reader.
constexpr const char* kBulkWriteP = "USE p UNWIND range(1, 2000) AS i CREATE (:A {x: i})";
// The cells of a statement's answer, column after column.
std::vector<TypedValue> cells(const types::Result<std::vector<QueryStreamEvent>>& events) {
  std::vector<TypedValue> out;
  EXPECT_TRUE(events) << events.error().message();
  if (!events) return out;
  for (const auto& e : *events)
    if (const auto* batch = e.get_if<BatchEvent>())
      for (const auto& column : batch->columns) out.insert(out.end(), column.values.begin(), column.values.end());
  return out;
}
TEST(ResidentPublication, BulkRunsAreLaidOnAhead) {
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  auto content_nodes = [&] { return backend->resident(p)->node_count; };
  auto expect_count = [&](std::int64_t n, std::int64_t s) {
    EXPECT_EQ(cells(f.q("USE p MATCH (a:A) RETURN count(a) AS n, sum(a.x) AS s")),
              (std::vector<TypedValue>{TypedValue::integer(n), TypedValue::integer(s)}));
  };

  // Held back from the thread: the run waits, as a small one does.
  f.b.db->hold_settle_ahead_for_testing(true);
  f.ok(kBulkWriteP);
  f.b.db->wait_settle_ahead_for_testing();
  EXPECT_EQ(content_nodes(), 0u);
  // Let go: laid on with no reader, and in step.
  f.b.db->hold_settle_ahead_for_testing(false);
  f.b.db->wait_settle_ahead_for_testing();
  EXPECT_EQ(content_nodes(), 2000u);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(f.resident_bookmark(p), f.applied());
  int pins = backend->pins.load();
  expect_count(2000, 2001000);
  EXPECT_GT(backend->pins.load(), pins);  // read on the image

  // A reader that comes first lays the run on itself; the thread, let go
  // after it, finds nothing left to lay on.
  f.b.db->hold_settle_ahead_for_testing(true);
  f.ok(kBulkWriteP);
  pins = backend->pins.load();
  expect_count(4000, 4002000);
  EXPECT_GT(backend->pins.load(), pins);
  EXPECT_EQ(content_nodes(), 4000u);
  f.b.db->hold_settle_ahead_for_testing(false);
  f.b.db->wait_settle_ahead_for_testing();
  EXPECT_EQ(content_nodes(), 4000u);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));

  // A small write is not laid on ahead.
  f.ok(kHostWriteP);
  f.b.db->wait_settle_ahead_for_testing();
  EXPECT_EQ(content_nodes(), 4000u);
  expect_count(4001, 4002001);
  EXPECT_EQ(content_nodes(), 4001u);
  EXPECT_EQ(events.publication_failures(), 0u);
}

// A run the thread cannot lay on is reported once and leaves the image owed
// a rebuild: reads go to the host until it has run, and answer the same.
TEST(ResidentPublication, ARunLaidOnAheadThatFailsLeavesTheImageToARebuild) {
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  BentBackend* backend = f.bind_bent();
  const ProjectId p = f.id("p");
  const std::string read = "USE p MATCH (a:A) WHERE a.x > 1990 RETURN count(a) AS n";
  const std::vector<TypedValue> ten{TypedValue::integer(10)};
  backend->refuse_deltas = true;
  f.ok(kBulkWriteP);
  f.b.db->wait_settle_ahead_for_testing();
  EXPECT_EQ(events.publication_failures(), 1u);
  EXPECT_TRUE(f.b.db->resident_rebuilds_for_testing().owed(p));
  int pins = backend->pins.load();
  EXPECT_EQ(cells(f.q(read)), ten);
  EXPECT_EQ(backend->pins.load(), pins);         // the host's answer
  EXPECT_EQ(events.publication_failures(), 1u);  // nothing laid on again

  backend->refuse_deltas = false;
  f.rebuild();
  pins = backend->pins.load();
  EXPECT_EQ(cells(f.q(read)), ten);
  EXPECT_GT(backend->pins.load(), pins);
  EXPECT_EQ(backend->resident(p)->node_count, 2000u);
}

// A database closed right after a bulk write, its run queued to be laid on
// ahead (held back or not), stops the thread and goes.
TEST(ResidentPublication, ClosingRightAfterABulkWrite) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    Events events;
    Fixture f(false);
    f.ok("CREATE PROJECT p");
    f.bind_bent();
    f.b.db->hold_settle_ahead_for_testing(held);
    f.ok(kBulkWriteP);
  }
}

// A device with room for one delta at a time, not for a run.
class NarrowBackend final : public CpuBackend {
 public:
  NarrowBackend() : CpuBackend(DeviceMemoryGovernor(UINT64_MAX, 0)) {}
  int refused = 0;
  types::Result<void> apply_project_deltas(std::vector<execution::ResidentProjectDelta>& deltas) override {
    if (deltas.size() > 1) {
      ++refused;
      return types::fail(ErrorCode::GpuAdmissionFailure, "no room for the run");
    }
    return CpuBackend::apply_project_deltas(deltas);
  }
};

TEST(ResidentPublication, HeldRunsWithoutRoomAreLaidOnOneAtATime) {
  Events events;
  Fixture f(false);
  f.ok("CREATE PROJECT p");
  auto owned = std::make_unique<NarrowBackend>();
  NarrowBackend* backend = owned.get();
  ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(owned)));
  const ProjectId p = f.id("p");
  for (int i = 0; i < 3; ++i) f.ok(kHostWriteP);
  EXPECT_EQ(backend->resident(p)->node_count, 0u);
  ASSERT_TRUE(f.q("USE p MATCH (a:A) RETURN count(a) AS n"));
  EXPECT_EQ(backend->refused, 1);
  EXPECT_EQ(backend->resident(p)->node_count, 3u);
  EXPECT_EQ(f.resident_revision(p), f.graph_revision("p"));
  EXPECT_EQ(events.publication_failures(), 0u);
}

// A write's temporal samples reach the image once: a repeated request is
// answered from its retained result and only advances the bookmark.
TEST(ResidentPublication, TemporalSamplesAndRepeatedRequests) {
  Events events;
  Fixture f(false);
  auto owned = std::make_unique<BentBackend>();
  BentBackend* backend = owned.get();
  ASSERT_TRUE(f.b.db->bind_execution_backend(std::move(owned)));
  const ProjectId t = f.temporal_project();
  ASSERT_TRUE(f.b.db->republish_resident_project(t, f.graph_revision("t")));
  const dbm::Graph g = f.reputation_sample(t);
  const types::Uuid id = testing::uuid(200);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto committed = f.b.db->commit_from(DatabaseMutation{g}, t, id, 7, kCommitTimeout);
    ASSERT_TRUE(committed) << committed.error().message();
    // Read as a statement reads it: what the writer held back is laid on first.
    const std::uint64_t samples = f.b.db->with_execution_backend(
        [&](const ExecutionBackend*) { return backend->resident(t)->temporal_deltas.len(); });
    EXPECT_EQ(samples, 1u) << attempt;
    EXPECT_EQ(f.resident_bookmark(t), f.applied()) << attempt;
  }
  EXPECT_EQ(events.publication_failures(), 0u);
}

TEST(ResidentPublication, DeviceImpactByMutation) {
  const ProjectId p{testing::uuid(3)};
  dbm::Graph g;
  g.project = p;
  PersistedTemporalMutation t;
  t.target = 4;
  t.sample.entity_id = 9;
  t.sample.property = types::PropertyId{6};
  t.sample.event_time_nanos = 11;
  t.uses_commit_time = true;
  t.sample.value = types::ScalarValue::float_(2.5);
  g.temporal.push_back(t);
  g.vectors.push_back(graph::ResolvedVectorMutation::remove(types::PropertyId{7}, 9, 0));
  DeviceImpact delta = device_impact(DatabaseMutation{g}, 12, 5'000, true);
  EXPECT_EQ(delta.kind, DeviceImpact::Kind::Delta);
  EXPECT_FALSE(delta.graph_changed);
  ASSERT_EQ(delta.temporal.size(), 1u);
  EXPECT_EQ(delta.temporal[0].identity, (std::array<std::uint64_t, 5>{4, 6, 9, 5'000, 12}));
  ASSERT_EQ(delta.vectors.size(), 1u);
  EXPECT_EQ(delta.vectors[0].revision, 12u);
  EXPECT_TRUE(device_impact(DatabaseMutation{g}, 12, 5'000, false).temporal.empty());

  g.administrative = admin::RebuildIndex{"x"};
  EXPECT_EQ(device_impact(DatabaseMutation{g}, 12, 0, true).kind, DeviceImpact::Kind::Rebuild);
  EXPECT_EQ(device_impact(DatabaseMutation{dbm::CreateProject{p, "p"}}, 1, 0, true).kind, DeviceImpact::Kind::Created);
  EXPECT_EQ(device_impact(DatabaseMutation{dbm::DropProject{p, true}}, 1, 0, true).kind, DeviceImpact::Kind::Dropped);
  EXPECT_EQ(device_impact(DatabaseMutation{dbm::RenameProject{p, "q"}}, 1, 0, true).kind, DeviceImpact::Kind::NoImpact);
  EmbeddingProfileCommand activate{EmbeddingProfileCommand::Kind::Activate, p, {}, {}};
  EXPECT_EQ(device_impact(DatabaseMutation{dbm::EmbeddingProfile{activate}}, 1, 0, true).kind,
            DeviceImpact::Kind::Rebuild);
  activate.kind = EmbeddingProfileCommand::Kind::Acknowledge;
  EXPECT_EQ(device_impact(DatabaseMutation{dbm::EmbeddingProfile{activate}}, 1, 0, true).kind,
            DeviceImpact::Kind::NoImpact);
}

// A write that only declares names and inserts nodes hands the delta its
// nodes as the store took them, matched to the rows the store gave them;
// any other write, a value of another kind or a mixed column has the rows
// read back. Either way the delta is the one the store reads back, each
// list exactly as long as it holds (the image accounts the lists).
TEST(ResidentPublication, InsertedNodesAreTheDeltaTheStoreReadsBack) {
  using graph::GraphMutation;
  using graph::PropertyPair;
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  namespace gm = graph::mutation;
  auto insert = [](std::uint64_t id, std::vector<std::uint32_t> labels, std::vector<PropertyPair> properties,
                   types::Layer layer = types::Layer::OBSERVED) {
    graph::NodeInput input;
    input.id = types::NodeId{id};
    input.layer = layer;
    input.revision = 2;
    for (std::uint32_t l : labels) input.labels.push_back(LabelId{l});
    input.properties = std::move(properties);
    return GraphMutation{gm::InsertNode{std::move(input)}};
  };
  auto text = [](std::string_view t) { return ScalarValue::string(t); };
  const ScalarValue stamp =
      ScalarValue::zoned_date_time(types::ZonedDateTime{1'700'000'000, 5, types::SharedText::copy_of("UTC")});
  struct Case {
    const char* what;
    std::vector<GraphMutation> write;
    bool taken;  // the write's nodes were taken from it
    bool laid;   // and the delta holds them
  };
  const std::vector<Case> cases = {
      {"inserts after a declaration",
       {GraphMutation{gm::DeclareProperty{"p9", PropertyId{9}}},
        insert(10, {2, 1, 2},
               {{PropertyId{3}, text("x")},
                {PropertyId{1}, ScalarValue::integer(7)},
                {PropertyId{2}, ScalarValue()},
                {PropertyId{9}, ScalarValue::float_(-0.0)}}),
        insert(11, {}, {{PropertyId{1}, ScalarValue::integer(8)}, {PropertyId{5}, stamp}}, types::Layer::KNOWLEDGE),
        insert(12, {1}, {})},
       true,
       true},
      {"an insert written again",
       {insert(10, {1}, {{PropertyId{1}, ScalarValue::integer(7)}}),
        GraphMutation{gm::SetNodeProperty{types::NodeId{10}, PropertyId{1}, ScalarValue::integer(9), 2}}},
       false,
       false},
      {"a value of another kind",
       {insert(10, {1}, {{PropertyId{4}, ScalarValue::bytes(std::span<const std::uint8_t>())}})},
       false,
       false},
      {"a column made mixed", {insert(10, {1}, {{PropertyId{1}, text("seven")}})}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graph::GraphStore g;
    for (std::uint32_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(g.apply(GraphMutation{gm::DeclareProperty{fmt::format("p{}", i), PropertyId{i}}}));
    }
    ASSERT_TRUE(g.apply(GraphMutation{gm::DeclareLabel{"A", LabelId{1}}}));
    ASSERT_TRUE(g.apply(GraphMutation{gm::DeclareLabel{"B", LabelId{2}}}));
    graph::NodeInput first;
    first.id = types::NodeId{1};
    first.revision = 1;
    first.properties = {{PropertyId{1}, ScalarValue::integer(1)}};
    ASSERT_TRUE(g.insert_node(first));

    dbm::Graph write;
    write.project = ProjectId{testing::uuid(3)};
    write.mutations = c.write;
    DatabaseMutation m{std::move(write)};
    DeviceImpact impact = device_impact(m, 2, 0, true);
    for (GraphMutation& each : std::get<dbm::Graph>(m).mutations) ASSERT_TRUE(g.apply_in_place(each));
    take_inserted_nodes(impact, m);
    EXPECT_EQ(!impact.inserted_nodes.empty(), c.taken);

    auto expected = g.device_delta(2);
    ASSERT_TRUE(expected);
    auto got = graph_delta(g, 2, impact);
    ASSERT_TRUE(got);
    EXPECT_EQ(c.taken && impact.inserted_nodes.empty(), c.laid);
    EXPECT_EQ(got->nodes, expected->nodes);
    EXPECT_EQ(got->revision, expected->revision);
    EXPECT_EQ(got->node_rows, expected->node_rows);
    EXPECT_EQ(got->edge_rows, expected->edge_rows);
    for (const graph::NodeDeviceDelta& e : got->nodes) {
      EXPECT_EQ(e.labels.capacity(), e.labels.size());
      EXPECT_EQ(e.properties.capacity(), e.properties.size());
    }
    // Another revision's delta is empty, whatever the impact holds.
    auto other = graph_delta(g, 3, impact);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->nodes.empty());
    EXPECT_EQ(other->node_rows, g.node_rows());
  }
}

// Taken nodes are laid in the delta only when each is the row the store
// filed for it, over runs of rows that span pages too; a node that differs
// from its row (altered here after it was taken) has the rows read back.
TEST(ResidentPublication, TakenNodesUnlikeTheirRowsAreReadBack) {
  namespace gm = graph::mutation;
  struct Case {
    const char* what;
    std::uint32_t count;  // nodes the write inserts
    std::size_t which;    // the taken node altered
    void (*alter)(graph::NodeDeviceDelta&);
  };
  const Case cases[] = {
      {"unaltered", 3, 0, nullptr},
      {"unaltered, over pages", 5000, 0, nullptr},
      {"the first one's id", 3, 0, [](graph::NodeDeviceDelta& e) { e.id = types::NodeId{e.id.value + 100}; }},
      {"the last one's revision", 3, 2, [](graph::NodeDeviceDelta& e) { e.revision = 3; }},
      {"a middle one's layer", 3, 1, [](graph::NodeDeviceDelta& e) { e.layer = types::Layer::KNOWLEDGE; }},
      {"a layer on a later page", 5000, 4321, [](graph::NodeDeviceDelta& e) { e.layer = types::Layer::KNOWLEDGE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graph::GraphStore g;
    ASSERT_TRUE(g.apply(graph::GraphMutation{gm::DeclareProperty{"p", types::PropertyId{0}}}));
    graph::NodeInput first;
    first.id = types::NodeId{1};
    first.revision = 1;
    ASSERT_TRUE(g.insert_node(first));

    dbm::Graph write;
    write.project = ProjectId{testing::uuid(3)};
    for (std::uint32_t i = 0; i < c.count; ++i) {
      graph::NodeInput input;
      input.id = types::NodeId{10 + i};
      input.revision = 2;
      input.properties = {{types::PropertyId{0}, types::ScalarValue::integer(i)}};
      write.mutations.push_back(graph::GraphMutation{gm::InsertNode{std::move(input)}});
    }
    DatabaseMutation m{std::move(write)};
    DeviceImpact impact = device_impact(m, 2, 0, true);
    for (graph::GraphMutation& each : std::get<dbm::Graph>(m).mutations) ASSERT_TRUE(g.apply_in_place(each));
    take_inserted_nodes(impact, m);
    ASSERT_EQ(impact.inserted_nodes.size(), c.count);
    if (c.alter) c.alter(impact.inserted_nodes[c.which]);

    auto expected = g.device_delta(2);
    ASSERT_TRUE(expected);
    auto got = graph_delta(g, 2, impact);
    ASSERT_TRUE(got);
    EXPECT_EQ(impact.inserted_nodes.empty(), c.alter == nullptr) << "laid";
    EXPECT_EQ(got->nodes, expected->nodes);
  }
}

}  // namespace
}  // namespace qv::server::resident_test
