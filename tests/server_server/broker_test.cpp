// The broker inside the database: administration statements, broker
// commands through the write path, the bounded partition read, replay and
// the stored state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "fixture.h"
#include "server/broker/command.h"
#include "server/broker/reply_codec.h"
#include "server/server/state_serialization.h"

namespace qv::server::broker_test {
namespace {

namespace fs = std::filesystem;
namespace bk = broker;
using testing::request;
using testing::run;
using types::ErrorCode;
using Cmd = bk::BrokerCommand;

struct BrokerDb : ::testing::Test {
  fs::path dir;
  testing::Bound b;
  types::ProjectId project;

  void SetUp() override {
    static int n = 0;
    dir = fs::temp_directory_path() / ("qv-db-broker-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir);
    DatabaseOptions options;
    options.segments =
        std::make_shared<const storage::SegmentStore>(storage::SegmentStore::open(dir.string(), 64ull << 20).value());
    b = testing::bound_database(options);
    ASSERT_TRUE(run(*b.db, request("CREATE PROJECT p", 1)));
    project = derive_project_id(b.db->store_id(), testing::uuid(1));
    auto created = admin("CREATE TOPIC t PARTITIONS 2", 2);
    ASSERT_TRUE(created) << created.error().message();
  }
  void TearDown() override { fs::remove_all(dir); }

  types::Result<std::vector<QueryStreamEvent>> admin(std::string text, std::uint8_t id) {
    QueryRequest r = request(std::move(text), id);
    r.project_id = project;
    return run(*b.db, std::move(r));
  }

  Cmd batch(std::vector<std::string> values, std::int32_t partition = 0, std::string topic = "t") {
    Cmd::PublishKafkaBatch c;
    c.project = project;
    c.topic = std::move(topic);
    c.partition = partition;
    c.resolved_time_ms = 5;  // replaced by the commit time
    for (auto& v : values) {
      bk::KafkaBatchRecord r;
      r.payload.assign(v.begin(), v.end());
      r.create_time_ms = 10;
      c.records.push_back(std::move(r));
    }
    return c;
  }

  PartitionReadRequest read(std::uint64_t from, std::uint64_t records = 100, std::uint64_t bytes = 1 << 20) {
    return PartitionReadRequest{"t", project, from, bytes, records, 0};
  }
};

std::string payload_text(const PartitionReadRecord& r) {
  auto s = r.payload->payload.span();
  return std::string(s.begin(), s.end());
}

TEST_F(BrokerDb, AdministrationAnswersWithOneUpdateAndNoColumns) {
  auto events = admin("CREATE TOPIC t PARTITIONS 2", 3);  // already exists: still one update
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE(events->at(0).get_if<SchemaEvent>()->columns.empty());
  EXPECT_EQ(events->at(1).get_if<SummaryEvent>()->statistics.updates, 1u);

  auto zero = admin("CREATE TOPIC u PARTITIONS 1 RETENTION 0 DAYS", 4);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "retention days must be positive");

  auto topics = admin("SHOW TOPICS", 5);
  ASSERT_TRUE(topics);
  const auto& batch = *topics->at(1).get_if<BatchEvent>();
  EXPECT_EQ(batch.row_count, 2u);  // one row per partition
  EXPECT_EQ(batch.columns[0].name, "name");
  EXPECT_EQ(batch.columns[6].values[0].tag(), TypedTag::Null);
}

// The four broker listings: columns, one batch, a summary counting the rows.
TEST_F(BrokerDb, ListingsShowTheirColumnsAndRows) {
  ASSERT_TRUE(admin("CREATE QUEUE q", 3));
  ASSERT_TRUE(admin("CREATE QUEUE s STREAM RETENTION 7 DAYS", 4));
  ASSERT_TRUE(admin("CREATE EXCHANGE e TYPE fanout", 5));
  ASSERT_TRUE(admin("BIND QUEUE q TO EXCHANGE e KEY k", 6));

  struct Case {
    const char* text;
    std::vector<std::string> columns;
    std::uint64_t rows;
  };
  const Case cases[] = {
      {"SHOW QUEUES", {"name", "kind", "message_count", "available_count", "retained_bytes", "retention_ms"}, 2},
      {"SHOW EXCHANGES", {"name", "kind", "durable", "binding_count"}, 1},
      {"SHOW CONSUMER LAG", {"group", "topic", "partition", "committed_offset", "next_offset", "lag"}, 0},
      {"SHOW TOPICS",
       {"name", "partition", "base_offset", "next_offset", "record_count", "retained_bytes", "retention_ms"},
       2},
  };
  std::uint8_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto events = admin(c.text, id++);
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), 3u);
    const auto& schema = *events->at(0).get_if<SchemaEvent>();
    ASSERT_EQ(schema.columns.size(), c.columns.size());
    for (std::size_t i = 0; i < c.columns.size(); ++i) EXPECT_EQ(schema.columns[i].name, c.columns[i]);
    const auto& batch = *events->at(1).get_if<BatchEvent>();
    EXPECT_EQ(batch.sequence, 0u);
    EXPECT_EQ(batch.row_count, c.rows);
    ASSERT_EQ(batch.columns.size(), c.columns.size());
    for (const auto& column : batch.columns) EXPECT_EQ(column.values.size(), c.rows);
    const auto& summary = *events->at(2).get_if<SummaryEvent>();
    EXPECT_EQ(summary.statistics.rows, c.rows);
    EXPECT_EQ(summary.statistics.updates, 0u);
    EXPECT_FALSE(summary.truncated);
  }

  auto queues = admin("SHOW QUEUES", 30);
  const auto& q = *queues->at(1).get_if<BatchEvent>();
  // Kinds in upper case; a queue without retention shows null, one with it milliseconds.
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < q.row_count; ++i) at[*q.columns[0].values[i].get_if<std::string>()] = i;
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(*q.columns[1].values[at["q"]].get_if<std::string>(), "CLASSIC");
  EXPECT_EQ(*q.columns[1].values[at["s"]].get_if<std::string>(), "STREAM");
  EXPECT_EQ(q.columns[5].values[at["q"]].tag(), TypedTag::Null);
  EXPECT_EQ(q.columns[5].values[at["s"]], TypedValue::integer(7 * 86'400'000));

  auto exchanges = admin("SHOW EXCHANGES", 31);
  const auto& x = *exchanges->at(1).get_if<BatchEvent>();
  EXPECT_EQ(*x.columns[0].values[0].get_if<std::string>(), "e");
  EXPECT_EQ(*x.columns[1].values[0].get_if<std::string>(), "FANOUT");
  EXPECT_EQ(x.columns[3].values[0], TypedValue::integer(1));
}

TEST_F(BrokerDb, AppendsGetConsecutiveOffsetsAndTheCommitTime) {
  auto first = b.db->submit_with_timeout(batch({"a", "b", "c"}), 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->reply, bk::BrokerReply(bk::BrokerReply::KafkaBatchPublished{0, 3}));
  auto second = b.db->submit_with_timeout(batch({"d", "e"}), 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reply, bk::BrokerReply(bk::BrokerReply::KafkaBatchPublished{3, 2}));
  EXPECT_EQ(second->bookmark.index, first->bookmark.index + 1);

  // Logged without a request ID, as a broker write, with the commit time.
  const WriteCommand& logged = b.runtime->log.back();
  EXPECT_FALSE(logged.request_id);
  EXPECT_EQ(logged.kind, static_cast<std::uint8_t>(WriteClass::Broker));
  EXPECT_EQ(b.runtime->last_request.admission_class, kAdmitBroker);
  auto decoded = decode_database_mutation(logged.payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*std::get<dbm::Broker>(*decoded).command.resolved_time_ms(), b.runtime->commit_time_ms);

  auto all = b.db->fetch_partition_bounded(read(0));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->next_offset, 5u);
  ASSERT_EQ(all->records.size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(all->records[i].offset, i);
  EXPECT_EQ(payload_text(all->records[3]), "d");
  EXPECT_EQ(all->records[0].payload->resolved_time_ms, b.runtime->commit_time_ms);

  auto two = b.db->fetch_partition_bounded(read(1, 2));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->records.size(), 2u);
  EXPECT_EQ(two->records[1].offset, 2u);

  auto none = b.db->fetch_partition_bounded(read(0, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_EQ(none->next_offset, 5u);
  auto beyond = b.db->fetch_partition_bounded(read(9));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->records.empty());
}

TEST_F(BrokerDb, ByteBoundStopsBeforeTheRecordThatWouldPassIt) {
  ASSERT_TRUE(b.db->submit_with_timeout(batch({"aaaa", "bbbb"}), 1000));
  auto one = b.db->fetch_partition_bounded(read(0, 10, 1));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(one.error().message(), "first stream record exceeds the explicit byte bound");

  // Find the first record's size, then allow it and one byte less than both.
  std::uint64_t first = 1;
  while (!b.db->fetch_partition_bounded(read(0, 10, first))) ++first;
  auto fits = b.db->fetch_partition_bounded(read(0, 10, 2 * first - 1));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->records.size(), 1u);
}

TEST_F(BrokerDb, RefusalsCarryTheirMessages) {
  Cmd missing = batch({"x"});
  std::get<Cmd::PublishKafkaBatch>(missing.value).project = types::ProjectId(testing::uuid(99));
  auto fenced = b.db->submit_with_timeout(missing, 1000);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().code(), ErrorCode::ProjectFenced);
  EXPECT_EQ(fenced.error().message(), "broker mutation references a missing project");

  auto unknown = b.db->submit_with_timeout(batch({"x"}, 0, "nope"), 1000);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "topic partition does not exist");

  auto no_project = b.db->fetch_partition_bounded({"t", types::ProjectId(testing::uuid(99)), 0, 100, 100, 0});
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().code(), ErrorCode::ProjectNotFound);
  EXPECT_EQ(no_project.error().message(), "project does not exist");
  auto no_partition = b.db->fetch_partition_bounded({"t", project, 0, 100, 100, 7});
  ASSERT_FALSE(no_partition);
  EXPECT_EQ(no_partition.error().message(), "topic partition does not exist");
  // Nothing was applied by the refusals.
  EXPECT_EQ(b.db->fetch_partition_bounded(read(0))->next_offset, 0u);
}

TEST_F(BrokerDb, ReplayAndStoredStateKeepTheRecords) {
  ASSERT_TRUE(b.db->submit_with_timeout(batch({"a", "b"}), 1000));
  ASSERT_TRUE(b.db->submit_with_timeout(batch({"c"}, 1), 1000));

  // A second database replays the log over the same segment files.
  DatabaseOptions options;
  options.segments =
      std::make_shared<const storage::SegmentStore>(storage::SegmentStore::open(dir.string(), 64ull << 20).value());
  options.store_id = b.db->store_id();
  auto replica = Database::create(options);
  std::uint64_t index = 0;
  for (const auto& w : b.runtime->log) {
    ++index;
    MutationEntryView entry = testing::entry_of(w, {1, index});
    auto applied = replica->apply_mutation(entry);
    ASSERT_TRUE(applied) << applied.error().message();
  }
  auto replayed = replica->fetch_partition_bounded(read(0));
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->records.size(), 2u);
  EXPECT_EQ(payload_text(replayed->records[1]), "b");

  // The stored state carries the broker and reads back equal.
  DatabaseState state = b.db->state_copy();
  Bytes bytes;
  types::cbor::Encoder enc(bytes);
  ASSERT_TRUE(serialize_database_state(enc, state));
  types::cbor::Decoder d(bytes, types::cbor::kDefaultNesting);
  auto back = deserialize_database_state(d);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_TRUE(back->broker == state.broker);
  EXPECT_TRUE(validate_database_state(*back));
}

TEST_F(BrokerDb, DroppingTheProjectNeedsCascadeAndRemovesItsTopics) {
  ASSERT_TRUE(b.db->submit_with_timeout(batch({"a"}), 1000));
  auto refused = run(*b.db, request("DROP PROJECT p", 20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "project contains data; DROP PROJECT requires CASCADE");
  ASSERT_TRUE(run(*b.db, request("DROP PROJECT p CASCADE", 21)));
  EXPECT_TRUE(b.db->state_copy().broker.project_is_empty(project));
}

TEST(BrokerMutationRecord, RoundTripsWithItsEnvelope) {
  Cmd::CreateTopic c;
  c.project = types::ProjectId(testing::uuid(3));
  c.name = "t";
  c.partitions = 4;
  DatabaseMutation m = dbm::Broker{c};
  auto bytes = encode_database_mutation(m);
  ASSERT_TRUE(bytes);
  auto back = decode_database_mutation(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(mutation_name(m), "broker");
  EXPECT_TRUE(validate_database_envelope(4, c.project, m));
  EXPECT_FALSE(validate_database_envelope(0, c.project, m));
  EXPECT_FALSE(validate_database_envelope(4, types::ProjectId(testing::uuid(4)), m));
}

}  // namespace
}  // namespace qv::server::broker_test
