// The database's side of a writer batch, on one thread: what the writer
// thread spends per write when callers on different projects are committed
// together (reserve on one working state, publish the batch to the CPU
// backend's image, complete, free the replaced state). The commands are the
// ones `USE g<c> CREATE (:P {id: $id})` commits, with a request ID each.
// Figures in docs/perf/embedded.md.

#include <benchmark/benchmark.h>

#include "server/server/cypher_query_engine.h"
#include "server/server/database_mutation.h"
#include "types/fresh_ids.h"
#include "server_server/fixture.h"

namespace qv::server {
namespace {

struct GroupDb {
  testing::Bound b = testing::bound_database();
  std::vector<types::ProjectId> projects;
  dbm::Graph shape;  // the engine's write for one node, as a template
  std::int64_t next_id = 0;

  explicit GroupDb(int project_count) {
    b.db->bind_query_engine(std::make_shared<CypherQueryEngine>());
    for (int c = 0; c < project_count; ++c) {
      const std::string name = "g" + std::to_string(c);
      run("CREATE PROJECT " + name);
      projects.push_back(*b.db->resolve_project_name(name));
      // The first write declares the label and the property; later ones
      // are one node insert each.
      run("USE " + name + " CREATE (:P {id: -1})");
      run("USE " + name + " CREATE (:P {id: -2})");
    }
    auto decoded = decode_database_mutation(b.runtime->log.back().payload);
    if (!decoded || !std::holds_alternative<dbm::Graph>(*decoded)) types::panic("no graph write to copy");
    shape = std::get<dbm::Graph>(*decoded);
    if (shape.mutations.size() != 1 || !std::holds_alternative<graph::mutation::InsertNode>(shape.mutations[0])) {
      types::panic("the engine's write is not one node insert");
    }
  }

  // Random, as a client's request IDs are: the retained results' table is
  // keyed by them.
  static types::Uuid request_id() { return types::fresh_uuid(); }

  void run(std::string query) {
    auto r = testing::request(std::move(query));
    r.request_id = request_id();
    auto out = b.db->execute(std::move(r), [](QueryStreamEvent) -> types::Result<void> { return {}; });
    if (!out) types::panic(out.error().message());
  }
};

// Writes staged and published in batches of range(0), each write on the next
// of range(1) projects in turn; the per-write cost is the batch's time over
// its writes.
void BM_WriterBatch(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const auto project_count = static_cast<int>(state.range(1));
  GroupDb db(project_count);
  auto& database = *db.b.db;
  std::size_t turn = 0;
  std::vector<WriteCommand> commands;
  std::vector<CommandReservation> reservations;
  std::vector<MutationEntryView> views;
  for (auto _ : state) {
    state.PauseTiming();
    commands.clear();
    reservations.clear();
    views.clear();
    const types::Bookmark applied = database.applied_bookmark();
    for (std::size_t i = 0; i < batch; ++i) {
      dbm::Graph g = db.shape;
      g.project = db.projects[turn];
      g.validation.snapshot = applied;
      auto& insert = std::get<graph::mutation::InsertNode>(g.mutations[0]);
      const std::int64_t id = db.next_id++;
      insert.input.id = types::NodeId{static_cast<std::uint64_t>(id) + 1'000'000};
      for (auto& [property, value] : insert.input.properties) {
        if (value.kind() == types::ValueKind::Integer) value = types::ScalarValue::integer(id);
      }
      auto payload = encode_database_mutation(DatabaseMutation{std::move(g)});
      if (!payload) types::panic(payload.error().message());
      auto prepared = database.prepare_command(
          WriteCommand{std::move(*payload), 0, db.projects[turn], db.request_id(), 0}, 1'700'000'000'000);
      if (!prepared) types::panic(prepared.error().message());
      commands.push_back(std::move(*prepared));
      turn = (turn + 1) % db.projects.size();
    }
    state.ResumeTiming();

    database.set_batch_staging(true);
    for (std::size_t i = 0; i < batch; ++i) {
      auto r = database.reserve_command(commands[i], applied.term, applied.index + 1 + i);
      if (!r) types::panic(r.error().message());
      reservations.push_back(*r);
    }
    database.set_batch_staging(false);
    for (std::size_t i = 0; i < batch; ++i) {
      const WriteCommand& c = commands[i];
      const std::uint64_t index = applied.index + 1 + i;
      views.push_back(MutationEntryView{{applied.term, index},
                                        c.kind,
                                        c.project,
                                        c.request_id,
                                        static_cast<std::int64_t>(c.commit_time_ms),
                                        c.payload,
                                        testing::checksum_of(c.payload, index),
                                        true,
                                        c.payload_digest});
    }
    auto results = database.apply_batch(views);
    for (std::size_t i = 0; i < batch; ++i) {
      if (!results[i]) types::panic(results[i].error().message());
      auto done = database.complete_command_reservation(reservations[i], false);
      if (!done) types::panic(done.error().message());
    }
    database.release_replaced();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_WriterBatch)->Args({1, 1})->Args({4, 8})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::server
