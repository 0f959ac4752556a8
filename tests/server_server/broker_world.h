#pragma once
// A data directory with a database that has graph rows and broker messages
// (so its snapshots carry payload segments), for the snapshot tests of a
// running database.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "server/server/snapshot_database.h"
#include "server/server/state_serialization.h"

namespace qv::server::snapshot_world {

namespace fs = std::filesystem;
namespace bk = broker;

inline Bytes state_bytes(const DatabaseState& s) {
  Bytes out;
  types::cbor::Encoder enc(out);
  EXPECT_TRUE(serialize_database_state(enc, s));
  return out;
}

inline graph::GraphMutation node(std::uint64_t id) {
  graph::mutation::InsertNode m;
  m.input.id = types::NodeId{id};
  m.input.labels = {graph::StoreLabelId(1)};
  m.input.properties = {{graph::StorePropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(id))}};
  return m;
}

inline DatabaseOptions with_segments(const fs::path& dir) {
  fs::create_directories(dir);
  DatabaseOptions options;
  options.segments =
      std::make_shared<const storage::SegmentStore>(storage::SegmentStore::open(dir.string(), 64ull << 20).value());
  return options;
}

// One data directory with a database that has graph rows and broker
// messages in two partitions.
struct World {
  fs::path root;
  testing::Bound b;
  types::ProjectId project;

  explicit World(fs::path r) : root(std::move(r)), b(testing::bound_database(with_segments(root / "segments"))) {
    if (!testing::run(*b.db, testing::request("CREATE PROJECT p", 1))) types::panic("create project");
    project = *b.db->resolve_project_name("p");
    QueryRequest topic = testing::request("CREATE TOPIC t PARTITIONS 2", 2);
    topic.project_id = project;
    if (!testing::run(*b.db, std::move(topic))) types::panic("create topic");
    commit({graph::mutation::DeclareLabel{"N", graph::StoreLabelId(1)},
            graph::mutation::DeclareProperty{"v", graph::StorePropertyId(1)}, node(1)});
    publish(0, {"a", "a", "a"});
    publish(1, {"x", "y"});
  }
  std::string snapshots() const { return (root / "standalone-snapshots").string(); }

  void commit(std::vector<graph::GraphMutation> mutations) {
    dbm::Graph g;
    g.project = project;
    g.validation.snapshot = b.db->applied_bookmark();
    g.mutations = std::move(mutations);
    if (!b.db->commit_from(g, project, std::nullopt, 7, kCommitTimeout)) types::panic("commit");
  }
  void publish(std::int32_t partition, std::vector<std::string> values) {
    bk::BrokerCommand::PublishKafkaBatch c;
    c.project = project;
    c.topic = "t";
    c.partition = partition;
    for (auto& v : values) {
      bk::KafkaBatchRecord r;
      r.payload.assign(v.begin(), v.end());
      r.create_time_ms = 10;
      c.records.push_back(std::move(r));
    }
    submit(std::move(c));
  }
  void submit(bk::BrokerCommand c) {
    auto r = b.db->submit_with_timeout(std::move(c), 5000);
    if (!r) types::panic(r.error().message());
  }
};

inline std::vector<std::string> read_partition(Database& db, const types::ProjectId& project, std::int32_t partition,
                                               std::uint64_t from = 0) {
  auto r = db.fetch_partition_bounded(PartitionReadRequest{"t", project, from, 1 << 20, 100, partition});
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& rec : r->records) {
    auto s = rec.payload->payload.span();
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

}  // namespace qv::server::snapshot_world
