// Temporal declarations, temporal samples, rollups, embedding-profile
// activation, the automatic semantic indexes and CREATE EMBEDDING, run as
// Cypher through the database with the Cypher engine, and restored by replay
// of the log and by a snapshot of the state.

#include <gtest/gtest.h>

#include <cmath>

#include "fake_embedding.h"
#include "fixture.h"
#include "cypher/syntax/parser.h"
#include "server/server/administration.h"
#include "server/server/cypher_query_engine.h"
#include "server/server/ddl_values.h"
#include "server/server/state_serialization.h"
#include "support/result_check.h"

namespace qv::server::schema_statements_test {
namespace {

using testing::bound_database;
using testing::request;
using testing::run;
using testing::FakeEmbedding;
using types::ErrorCode;

struct CypherFixture {
  testing::Bound b = bound_database();
  std::shared_ptr<CypherQueryEngine> engine = std::make_shared<CypherQueryEngine>();
  std::uint8_t next_id = 1;
  CypherFixture() { b.db->bind_query_engine(engine); }
  types::Result<std::vector<QueryStreamEvent>> q(std::string text) {
    return run(*b.db, request(std::move(text), next_id++));
  }
  void ok(std::string text) {
    auto r = q(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }
  std::shared_ptr<const ProjectState> project(std::string_view name) const {
    auto state = b.db->state_copy();
    return state.projects.at(state.names.at(std::string(name)));
  }
};

Bytes state_bytes(const DatabaseState& state) {
  Bytes out;
  types::cbor::Encoder enc(out);
  auto r = serialize_database_state(enc, state);
  if (!r) types::panic(r.error().message());
  return out;
}

// The applied state again, from the log alone and from a snapshot of it.
// `check` looks at what the byte comparison cannot see: content that a
// lossy stored form would drop from both sides alike.
void expect_replay_and_snapshot_restore(const testing::Bound& b, const std::function<void(const DatabaseState&)>& check,
                                        graph::TextEmbeddingRef model = {}) {
  const DatabaseState original = b.db->state_copy();
  const Bytes expected = state_bytes(original);

  DatabaseOptions options;
  options.store_id = b.db->store_id();
  auto replayed = Database::create(options);
  if (model) {
    ASSERT_TRUE(replayed->bind_text_embedding(model));
  }
  std::uint64_t index = 0;
  for (const auto& command : b.runtime->log) {
    ++index;
    MutationEntryView entry = testing::entry_of(command, {1, index});
    auto applied = replayed->apply_mutation(entry);
    ASSERT_TRUE(applied) << "entry " << index << ": " << applied.error().message();
  }
  EXPECT_EQ(state_bytes(replayed->state_copy()), expected);
  check(replayed->state_copy());

  types::cbor::Decoder d(expected, types::cbor::kDefaultNesting);
  auto decoded = deserialize_database_state(d);
  ASSERT_TRUE(decoded) << decoded.error().describe();
  auto installed = Database::create(options);
  auto state = std::make_shared<const DatabaseState>(std::move(*decoded));
  ASSERT_TRUE(installed->install_snapshot(original.applied, DatabaseSnapshot{state, original.applied}));
  EXPECT_EQ(state_bytes(installed->state_copy()), expected);
  check(installed->state_copy());
}

std::shared_ptr<const ProjectState> named(const DatabaseState& state, const std::string& name) {
  return state.projects.at(state.names.at(name));
}

TEST(DdlValues, DurationsInstantsAndSimilarities) {
  auto parse = [](std::string text) -> cypher::Expression {
    auto q = cypher::parser::parse("USE p ALTER NODE PROPERTY A.x SET TEMPORAL FLOAT RETENTION " + text);
    if (!q) types::panic(q.error().message());
    return std::get<cypher::stmt::AlterTemporalProperty>(q->statement).retention;
  };
  const std::pair<std::string, std::int64_t> good[] = {
      {"duration('P7300D')", 7300LL * 86400 * 1'000'000'000},
      {"duration('PT1.5S')", 1'500'000'000},
      {"duration('P1DT1H1M1S')", (86400LL + 3661) * 1'000'000'000},
      {"DURATION('PT0.0000000005S')", 1},
      {"42", 42},
  };
  for (const auto& [text, nanos] : good) {
    auto r = duration_expression_nanos(parse(text));
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, nanos) << text;
  }
  const std::pair<std::string, std::string_view> bad[] = {
      {"duration('P1M')", "fixed duration contains a calendar or unsupported component"},
      {"duration('PT1D')", "fixed duration contains a calendar or unsupported component"},
      {"duration('1D')", "duration must use ISO-8601 P notation"},
      {"duration('P')", "duration is empty or invalid"},
      {"duration('PT')", "duration is empty or invalid"},
      {"duration('P1')", "duration is empty or invalid"},
      {"duration('PTT1S')", "invalid duration"},
      {"duration('P.D')", "invalid duration component"},
      {"duration('P999999999999D')", "duration overflows"},
      {"0", "retention/window width must be a positive fixed duration or nanosecond integer"},
      {"'P1D'", "retention/window width must be a positive fixed duration or nanosecond integer"},
      {"duration(1)", "duration DDL expression must contain a constant string"},
  };
  for (const auto& [text, message] : bad) {
    auto r = duration_expression_nanos(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    EXPECT_EQ(r.error().code(), ErrorCode::TemporalRange) << text;
  }
  auto align = instant_expression_nanos(parse("datetime('2016-11-24T15:06:40Z')"));
  ASSERT_TRUE(align) << align.error().message();
  EXPECT_EQ(*align, 1480000000LL * 1'000'000'000);
  EXPECT_EQ(test_support::error_of(instant_expression_nanos(parse("datetime('2016-11-24T15:06:40')"))).message(),
            "ALIGN requires an RFC 3339 instant");
  EXPECT_EQ(test_support::error_of(instant_expression_nanos(parse("duration('P1D')"))).message(),
            "ALIGN requires a constant nanosecond integer or datetime instant");
  EXPECT_EQ(*parse_similarity("cosine"), graph::Similarity::Cosine);
  EXPECT_EQ(*parse_similarity("Euclidean"), graph::Similarity::Euclidean);
  EXPECT_EQ(test_support::error_of(parse_similarity("")).message(),
            "embedding similarity must be COSINE, DOT, or EUCLIDEAN");
}

TEST(TemporalStatements, DeclareSampleAndRollUpThroughTheLog) {
  CypherFixture f;
  f.ok("CREATE PROJECT t");
  f.ok("USE t UNWIND [1, 2] AS id CREATE (:Account {account_id: id, reputation: 0.0})");
  f.ok("USE t CREATE (:Other {x: 1})");
  auto declared = f.q("USE t ALTER NODE PROPERTY Account.reputation SET TEMPORAL FLOAT RETENTION duration('P7300D')");
  ASSERT_TRUE(declared) << declared.error().message();
  EXPECT_EQ(declared->back().get_if<SummaryEvent>()->statistics.updates, 1u);

  f.ok(
      "USE t UNWIND [{id: 1, v: 10.0, at: '2016-11-24T15:06:40Z'}, {id: 1, v: 0.0, at: '2016-11-24T23:00:00Z'}, "
      "{id: 2, v: 1.5, at: '2016-12-30T00:00:00Z'}] AS row MATCH (a:Account {account_id: row.id}) "
      "SET a.reputation = row.v AT TIME datetime(row.at)");
  // Without AT TIME the sample takes the commit's time.
  f.ok("USE t MATCH (a:Account {account_id: 2}) SET a.reputation = 7.0");
  f.ok(
      "USE t CREATE ROLLUP reputation_monthly FOR (a:Account) ON a.reputation WINDOW TUMBLING duration('P30D') "
      "AGGREGATE avg, MIN, max, count, COUNT");

  auto p = f.project("t");
  ASSERT_EQ(p->temporal->declarations().size(), 1u);
  EXPECT_EQ(p->temporal->declarations().begin()->second.value_type, graph::TemporalType::Float);
  ASSERT_EQ(p->temporal->columns().size(), 1u);
  const auto& column = *p->temporal->columns().begin()->second;
  ASSERT_EQ(column.rows(), 4u);
  const std::int64_t commit = f.b.runtime->commit_time_ms * 1'000'000;
  EXPECT_EQ(column.event_time(0), 1480000000LL * 1'000'000'000);
  EXPECT_EQ(column.event_time(3), commit);
  // Every sample carries the log index of its write.
  EXPECT_EQ(column.sequence_index(0), column.sequence_index(2));
  EXPECT_LT(column.sequence_index(2), column.sequence_index(3));
  ASSERT_EQ(p->temporal->rollups().size(), 1u);
  const auto& rollup = *p->temporal->rollups().begin()->second;
  EXPECT_EQ(rollup.definition.aggregates.bits, graph::AggregateSet::kAvg | graph::AggregateSet::kMin |
                                                   graph::AggregateSet::kMax | graph::AggregateSet::kCount);
  auto buckets = rollup.merged_buckets();
  ASSERT_FALSE(buckets.empty());
  const graph::RollupBucket* first = buckets.begin()->second;
  EXPECT_EQ(buckets.begin()->first.first, 1u);  // entity 1: both samples in one 30-day bucket
  EXPECT_EQ(first->count, 2u);
  EXPECT_EQ(first->avg, 5.0);

  // The reading side sees the samples.
  auto read = f.q("USE t MATCH (a:Account {account_id: 1}) RETURN a.reputation AS r");
  ASSERT_TRUE(read) << read.error().message();

  const std::pair<std::string, std::string_view> refused[] = {
      {"USE t ALTER NODE PROPERTY Account.reputation SET TEMPORAL FLOATY RETENTION duration('P1D')",
       "unsupported temporal scalar type"},
      {"USE t ALTER NODE PROPERTY Account.missing SET TEMPORAL FLOAT RETENTION duration('P1D')",
       "temporal property is not declared"},
      {"USE t ALTER NODE PROPERTY Missing.reputation SET TEMPORAL FLOAT RETENTION duration('P1D')",
       "temporal declaration target is not declared in the project schema"},
      {"USE t ALTER RELATIONSHIP PROPERTY Account.reputation SET TEMPORAL FLOAT RETENTION duration('P1D')",
       "temporal declaration target is not declared in the project schema"},
      {"USE t ALTER NODE PROPERTY Account.reputation SET TEMPORAL FLOAT RETENTION duration('P1Y')",
       "fixed duration contains a calendar or unsupported component"},
      {"USE t CREATE ROLLUP r2 FOR (a:Account) ON a.reputation WINDOW TUMBLING duration('P1D') AGGREGATE median",
       "rollup contains an unsupported aggregate"},
      {"USE t CREATE ROLLUP r2 FOR (a:Missing) ON a.reputation WINDOW TUMBLING duration('P1D') AGGREGATE avg",
       "rollup label is not declared"},
      {"USE t CREATE ROLLUP r2 FOR (a:Account) ON a.missing WINDOW TUMBLING duration('P1D') AGGREGATE avg",
       "rollup property is not declared"},
      {"USE t MATCH (o:Other) SET o.x = 2 AT TIME datetime('2016-11-24T15:06:40Z')",
       "AT TIME is legal only for a declared temporal property"},
      {"USE t MATCH (a:Account {account_id: 1}) SET a.reputation = 'high' AT TIME 5", ""},
  };
  for (const auto& [text, message] : refused) {
    auto r = f.q(text);
    ASSERT_FALSE(r) << text;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message(), message) << text;
    }
  }
  EXPECT_FALSE(f.b.db->stopped());
  EXPECT_EQ(f.project("t")->temporal->columns().begin()->second->rows(), 4u);
  expect_replay_and_snapshot_restore(f.b, [](const DatabaseState& state) {
    const auto& temporal = *named(state, "t")->temporal;
    EXPECT_EQ(temporal.declarations().size(), 1u);
    ASSERT_EQ(temporal.columns().size(), 1u);
    EXPECT_EQ(temporal.columns().begin()->second->rows(), 4u);
    ASSERT_TRUE(temporal.rollups().contains("reputation_monthly"));
    EXPECT_EQ(temporal.rollups().at("reputation_monthly")->merged_buckets().begin()->second->count, 2u);
  });
}

TEST(EmbeddingStatements, WithoutAModelEmbeddingIsUnavailable) {
  CypherFixture f;
  f.ok("CREATE PROJECT lib");
  f.ok("USE lib CREATE (:Paper {abstract: 'graphs'})");
  auto r =
      f.q("USE lib CREATE EMBEDDING INDEX e FOR (p:Paper) FROM p.abstract INTO p.embedding USING MODEL default "
          "SIMILARITY COSINE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::EmbeddingUnavailable);
  EXPECT_EQ(r.error().message(), "the local text embedding artifact is not bound");
  // Other statements do not need the model.
  f.ok("USE lib MATCH (p:Paper) RETURN p.abstract");
  EXPECT_TRUE(f.project("lib")->indexes->entries().empty());
}

TEST(EmbeddingStatements, ActivationSemanticIndexesAndEmbeddingDefinitions) {
  CypherFixture f;
  graph::TextEmbeddingRef model(types::Rc<FakeEmbedding>::make());
  ASSERT_TRUE(f.b.db->bind_text_embedding(model));
  // Rebinding: the same profile is accepted, another refused.
  ASSERT_TRUE(f.b.db->bind_text_embedding(model));
  auto other = f.b.db->bind_text_embedding(graph::TextEmbeddingRef(types::Rc<FakeEmbedding>::make(9)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), ErrorCode::EmbeddingProfileImmutable);
  EXPECT_EQ(other.error().message(), "a different local embedding profile is already bound");

  f.ok("CREATE PROJECT lib");
  // The first statement on the project activates the profile and sets up the
  // automatic semantic indexes.
  f.ok(
      "USE lib CREATE (:Paper {id: 1, abstract: 'graphs|and more'}), (:Paper {id: 2}), (:Paper {id: 3, abstract: "
      "'vectors'})");
  auto p = f.project("lib");
  ASSERT_TRUE(p->indexes->profile());
  EXPECT_EQ(*p->indexes->profile(), model->profile());
  EXPECT_TRUE(p->indexes->entry(graph::kSemanticNodes));
  EXPECT_TRUE(p->indexes->entry(graph::kSemanticRelationships));
  EXPECT_FALSE(f.b.db->state_copy().embedding_activation);
  EXPECT_EQ(p->indexes->vector_columns().at(graph::kSemanticNodesProperty)->entity_ids().len(), 3u);

  auto listed = f.q("USE lib SHOW INDEXES");
  ASSERT_TRUE(listed);
  const auto* batch = listed->at(1).get_if<BatchEvent>();
  ASSERT_EQ(batch->row_count, 3u);
  EXPECT_EQ(*batch->columns[0].values[2].get_if<std::string>(), "graph_semantic");

  const std::pair<std::string, std::string_view> refused[] = {
      {"USE lib CREATE EMBEDDING INDEX e FOR (p:Paper) FROM p.abstract INTO p.embedding USING MODEL other "
       "SIMILARITY COSINE",
       "only the active project embedding model is supported"},
      {"USE lib CREATE EMBEDDING INDEX e FOR (p:Paper) FROM p.abstract INTO p.embedding USING MODEL default "
       "SIMILARITY DOT",
       "CREATE EMBEDDING similarity differs from the active profile"},
      {"USE lib CREATE EMBEDDING INDEX e FOR (p:Paper) FROM p.abstract INTO p.embedding USING MODEL default "
       "SIMILARITY JACCARD",
       "embedding similarity must be COSINE, DOT, or EUCLIDEAN"},
      {"USE lib CREATE EMBEDDING INDEX e FOR (p:Missing) FROM p.abstract INTO p.embedding USING MODEL default "
       "SIMILARITY COSINE",
       "embedding label is not declared"},
      {"USE lib CREATE EMBEDDING INDEX e FOR (p:Paper) FROM p.summary INTO p.embedding USING MODEL default "
       "SIMILARITY COSINE",
       "embedding source property is not declared"},
  };
  for (const auto& [text, message] : refused) {
    auto r = f.q(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }

  f.ok(
      "USE lib CREATE EMBEDDING INDEX abstract_semantic FOR (p:Paper) FROM p.abstract INTO p.embedding USING MODEL "
      "DEFAULT SIMILARITY cosine");
  {
    auto q = f.project("lib");
    ASSERT_EQ(q->indexes->embeddings().size(), 1u);
    const auto& definition = q->indexes->embeddings().begin()->second;
    const auto& column = *q->indexes->vector_columns().at(definition.target_property);
    EXPECT_EQ(column.entity_ids().len(), 2u);  // the paper without an abstract is skipped
    EXPECT_EQ(q->graph->catalog().property_name(definition.target_property), "embedding");
  }
  // Writes keep the definition's column in step.
  f.ok("USE lib CREATE (:Paper {id: 4, abstract: 'more graphs'})");
  f.ok("USE lib MATCH (p:Paper {id: 1}) SET p.abstract = null");
  auto wrong = f.q("USE lib MATCH (p:Paper {id: 3}) SET p.abstract = 5");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "embedding source property must remain a string or NULL");
  {
    auto q = f.project("lib");
    const auto& definition = q->indexes->embeddings().begin()->second;
    const auto& column = *q->indexes->vector_columns().at(definition.target_property);
    std::size_t active = 0;
    for (std::uint64_t i = 0; i < column.active().len(); ++i) active += column.active().index(i) ? 1 : 0;
    EXPECT_EQ(active, 2u);  // papers 3 and 4
  }
  EXPECT_FALSE(f.b.db->stopped());
  expect_replay_and_snapshot_restore(
      f.b,
      [&](const DatabaseState& state) {
        const auto& indexes = *named(state, "lib")->indexes;
        ASSERT_TRUE(indexes.profile());
        EXPECT_EQ(*indexes.profile(), model->profile());
        ASSERT_TRUE(indexes.embeddings().contains("abstract_semantic"));
        EXPECT_TRUE(indexes.entry(graph::kSemanticNodes));
        const auto& definition = indexes.embeddings().at("abstract_semantic");
        EXPECT_EQ(indexes.vector_columns().at(definition.target_property)->entity_ids().len(),
                  f.project("lib")->indexes->vector_columns().at(definition.target_property)->entity_ids().len());
      },
      model);
}

TEST(EmbeddingStatements, ActivationCommandsAreCheckedAgainstThePendingOne) {
  CypherFixture f;
  f.ok("CREATE PROJECT a");
  f.ok("CREATE PROJECT b");
  const auto a = *f.b.db->resolve_project_name("a");
  const auto b = *f.b.db->resolve_project_name("b");
  FakeEmbedding model;
  const auto& profile = model.profile();
  using Kind = EmbeddingProfileCommand::Kind;
  auto commit = [&](EmbeddingProfileCommand c) { return f.b.db->commit_control(c, testing::uuid(f.next_id++)); };

  auto early = commit({Kind::Activate, a, {}, profile.profile_hash});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "no embedding-profile activation is in progress");
  ASSERT_TRUE(commit({Kind::Begin, a, profile, {}}));
  EXPECT_EQ(test_support::error_of(commit({Kind::Begin, b, profile, {}})).message(),
            "another embedding-profile activation is already in progress");
  EXPECT_EQ(test_support::error_of(commit({Kind::Activate, a, {}, profile.profile_hash})).message(),
            "artifact activation is not locally ready");
  EXPECT_EQ(test_support::error_of(commit({Kind::Acknowledge, b, {}, profile.profile_hash})).message(),
            "readiness acknowledgement names a different embedding profile");
  ASSERT_TRUE(commit({Kind::Acknowledge, a, {}, profile.profile_hash}));
  ASSERT_TRUE(f.b.db->pending_embedding_profile().value()->ready);

  // Another project's statement while the activation is pending: the
  // retryable conflict.
  ASSERT_TRUE(f.b.db->bind_text_embedding(graph::TextEmbeddingRef(types::Rc<FakeEmbedding>::make())));
  auto busy = f.q("USE b MATCH (n) RETURN n");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), ErrorCode::TransactionConflict);
  EXPECT_EQ(busy.error().message(), "another artifact activation is already in progress");
  EXPECT_EQ(busy.error().retry_after_ms(), 25u);

  ASSERT_TRUE(commit({Kind::Abort, a, {}, profile.profile_hash}));
  EXPECT_FALSE(*f.b.db->pending_embedding_profile());
  EXPECT_FALSE(f.project("a")->indexes->profile());
  // A later statement begins afresh and completes the activation.
  f.ok("USE b MATCH (n) RETURN n");
  EXPECT_TRUE(f.project("b")->indexes->profile());
  EXPECT_FALSE(*f.b.db->pending_embedding_profile());

  graph::EmbeddingProfile forged = profile;
  forged.dimension = 8;
  EXPECT_EQ(test_support::error_of(commit({Kind::Begin, a, forged, {}})).message(),
            "embedding profile hash is invalid");
  // A pending activation is part of the state and survives a restart.
  ASSERT_TRUE(commit({Kind::Begin, a, profile, {}}));
  EXPECT_FALSE(f.b.db->stopped());
  expect_replay_and_snapshot_restore(f.b, [&](const DatabaseState& state) {
    ASSERT_TRUE(state.embedding_activation);
    EXPECT_EQ(state.embedding_activation->subject.project, a);
    EXPECT_FALSE(state.embedding_activation->ready);
    EXPECT_TRUE(named(state, "b")->indexes->profile());
  });
}

// Records checked only when applied (replay applies exactly what was logged).
TEST(AdministrativeRecords, CheckedWhenApplied) {
  ProjectState project;
  auto& graph = make_unique_shared(project.graph);
  ASSERT_TRUE(graph.apply(graph::mutation::DeclareLabel{"A", types::LabelId{1}}));
  ASSERT_TRUE(graph.apply(graph::mutation::DeclareProperty{"x", types::PropertyId{1}}));
  const std::int64_t now = 1'700'000'000'000'000'000;

  ASSERT_TRUE(graph.apply(graph::mutation::DeclareProperty{"y", types::PropertyId{2}}));
  ASSERT_TRUE(
      apply_administrative(project, admin::DeclareTemporal{types::EntityKind::Node, "A", "x", "float", 1000}, now));
  admin::CreateRollup hopping{"h", "A", "x", true, 1000, std::nullopt, 0, std::nullopt, {"sum"}};
  auto r = apply_administrative(project, hopping, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::TemporalRange);
  EXPECT_EQ(r.error().message(), "HOPPING rollup requires EVERY");
  hopping.every_nanos = 500;
  auto created = apply_administrative(project, hopping, now);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(project.temporal->rollups().at("h")->definition.aggregates.bits, graph::AggregateSet::kSum);

  admin::DeclareTemporal local{types::EntityKind::Node, "A", "y", "local time", 1000};
  ASSERT_TRUE(apply_administrative(project, local, now));
  EXPECT_EQ(project.temporal->declared_type(0, 1, types::PropertyId{2}), graph::TemporalType::LocalTime);

  FakeEmbedding model;
  auto stale = apply_administrative(project, admin::InitializeSemantic{model.profile(), graph.revision() + 1}, now);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), ErrorCode::TransactionConflict);
  EXPECT_TRUE(stale.error().retryable());
  EXPECT_EQ(stale.error().message(), "graph changed during semantic initialization; retry the query");
  ASSERT_TRUE(apply_administrative(project, admin::InitializeSemantic{model.profile(), graph.revision()}, now));
  EXPECT_TRUE(project.indexes->entry(graph::kSemanticRelationships));
}

TEST(EmbeddingProfileRecord, ByteFormAndStrictReading) {
  FakeEmbedding model;
  const types::ProjectId project{testing::uuid(5)};
  using Kind = EmbeddingProfileCommand::Kind;
  for (const auto& command : {EmbeddingProfileCommand{Kind::Begin, project, model.profile(), {}},
                              EmbeddingProfileCommand{Kind::Acknowledge, project, {}, model.profile().profile_hash},
                              EmbeddingProfileCommand{Kind::Abort, project, {}, model.profile().profile_hash}}) {
    const DatabaseMutation mutation{dbm::EmbeddingProfile{command}};
    auto bytes = encode_database_mutation(mutation);
    ASSERT_TRUE(bytes);
    auto bounded = encode_database_mutation_bounded(mutation, 1 << 20);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(*bounded, *bytes);
    types::cbor::Decoder d(*bytes, types::cbor::kDefaultNesting);
    auto root = d.read_item();
    ASSERT_TRUE(root);
    ASSERT_EQ(root->map_size(), 2u);
    const auto& c = root->value(1);
    ASSERT_EQ(c.map_size(), 3u);
    if (command.kind == Kind::Begin) {
      EXPECT_EQ(c.value(2).map_size(), 7u);
    } else {
      EXPECT_EQ(types::cbor::item_array(c.value(2))->size(), 32u);
    }
    auto decoded = decode_database_mutation(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, mutation);
    EXPECT_EQ(mutation_class(mutation), WriteClass::EmbeddingProfile);
    EXPECT_TRUE(validate_database_envelope(3, std::nullopt, mutation));
    EXPECT_FALSE(validate_database_envelope(3, project, mutation));
  }

  // The command map by hand: the tag as an index, and an unknown key.
  auto command_map = [&](bool extra) {
    Bytes out;
    types::cbor::Encoder enc(out);
    (void)enc.write_map_head(2);
    (void)enc.write_field("type", "embedding_profile");
    (void)enc.write_text("command");
    (void)enc.write_map_head(extra ? 4 : 3);
    (void)enc.write_field("type", std::uint64_t{3});
    (void)enc.write_text("project");
    (void)enc.write_bytes(project.uuid.bytes());
    (void)enc.write_text("profile_hash");
    (void)enc.write_array_head(32);
    for (int i = 0; i < 32; ++i) (void)enc.write_uint(model.profile().profile_hash[i]);
    if (extra) (void)enc.write_field("comment", "x");
    return out;
  };
  auto abort = decode_database_mutation(command_map(false));
  ASSERT_TRUE(abort) << abort.error().message();
  EXPECT_EQ(std::get<dbm::EmbeddingProfile>(*abort).command.kind, Kind::Abort);
  auto extra = decode_database_mutation(command_map(true));
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message().find("unknown field `comment`, expected `project` or `profile_hash`"),
            std::string::npos)
      << extra.error().message();
}

}  // namespace
}  // namespace qv::server::schema_statements_test
