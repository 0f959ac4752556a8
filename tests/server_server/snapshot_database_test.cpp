// The database state record and standalone snapshots of a running database:
// written, read back, installed, and the log replayed after them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>

#include "fixture.h"
#include "graph/store/store_serialization.h"
#include "graph/temporal/store.h"
#include "server/server/events.h"
#include "server/server/snapshot_database.h"
#include "server/server/state_serialization.h"
#include "storage/sim_disk.h"
#include "support/counting_io.h"
#include "support/result_check.h"

namespace qv::server::snapshot_database_test {
namespace {

namespace cbor = types::cbor;
namespace fs = std::filesystem;
using testing::bound_database;
using testing::request;
using testing::run;

Bytes state_bytes(const DatabaseState& s) {
  Bytes out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(serialize_database_state(enc, s));
  return out;
}

types::Result<DatabaseState> read_state(const Bytes& bytes) {
  cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
  auto s = deserialize_database_state(d);
  if (!s) return types::fail(types::ErrorCode::CorruptStorage, "{}", s.error().describe());
  return std::move(*s);
}

Bytes file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A new file in its place, as another writer would leave it.
void replace_file(const fs::path& file, const Bytes& bytes) {
  fs::remove(file);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qv-snapshot-db-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

graph::GraphMutation node(std::uint64_t id, std::string name) {
  graph::mutation::InsertNode m;
  m.input.id = types::NodeId{id};
  m.input.labels = {graph::StoreLabelId(1)};
  m.input.properties = {{graph::StorePropertyId(1), types::ScalarValue::string(std::move(name))},
                        {graph::StorePropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(id) * 10)}};
  return m;
}

graph::GraphMutation edge(std::uint64_t id, std::uint64_t from, std::uint64_t to) {
  graph::mutation::InsertEdge m;
  m.input.id = types::EdgeId{id};
  m.input.source = types::NodeId{from};
  m.input.target = types::NodeId{to};
  m.input.relationship_type = graph::StoreRelationshipTypeId(1);
  m.input.properties = {{graph::StorePropertyId(3), types::ScalarValue::float_(0.5)}};
  return m;
}

struct Populated {
  testing::Bound b = bound_database();
  types::ProjectId project;

  Populated() {
    auto r = run(*b.db, request("CREATE PROJECT p", 1));
    if (!r) types::panic(r.error().message());
    project = *b.db->resolve_project_name("p");
    commit({graph::mutation::DeclareLabel{"Person", graph::StoreLabelId(1)},
            graph::mutation::DeclareProperty{"name", graph::StorePropertyId(1)},
            graph::mutation::DeclareProperty{"age", graph::StorePropertyId(2)},
            graph::mutation::DeclareProperty{"weight", graph::StorePropertyId(3)},
            graph::mutation::DeclareRelationshipType{"KNOWS", graph::StoreRelationshipTypeId(1)}, node(1, "ann"),
            node(2, "bob"), node(3, "cy"), edge(1, 1, 2), edge(2, 2, 3)});
    commit({}, admin::CreateIndex{"by_name", "Equality", "Person", {"name"}});
    commit({}, admin::CreateConstraint{"unique_age", "Person", "age"});
  }
  void commit(std::vector<graph::GraphMutation> mutations, std::optional<AdministrativeMutation> a = {}) {
    dbm::Graph g;
    g.project = project;
    g.validation.snapshot = b.db->applied_bookmark();
    g.mutations = std::move(mutations);
    g.administrative = std::move(a);
    auto r = b.db->commit_from(g, project, std::nullopt, 7, kCommitTimeout);
    if (!r) types::panic(r.error().message());
  }
};

// A temporal store with samples, a declaration of each kind and a rollup.
void add_temporal(DatabaseState& s, const types::ProjectId& id) {
  ProjectState* p = s.project_mut(id);
  auto& store = make_unique_shared(p->temporal);
  const types::PropertyId prop(3);
  ASSERT_TRUE(store.declare({types::EntityKind::Node, 1, prop, graph::TemporalType::Float, INT64_MAX}, 0));
  ASSERT_TRUE(store.declare({types::EntityKind::Relationship, 1, prop, graph::TemporalType::String, 100}, 0));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(store.append(0, 1,
                             {std::uint64_t(i % 3 + 1), prop, i * 1000 - 7000, std::uint64_t(i % 2),
                              i % 5 ? types::ScalarValue::float_(i * 0.1) : types::ScalarValue::null()},
                             0));
    ASSERT_TRUE(store.append(1, 1, {std::uint64_t(i % 2 + 1), prop, -i, 0, types::ScalarValue::string("s")}, 0));
  }
  graph::TemporalRollupDefinition def;
  def.name = "m";
  def.target = 1;
  def.property = prop;
  def.window.kind = graph::CalendarWindow{0, 1};
  def.window.timezone = "Europe/Berlin";
  def.aggregates = graph::AggregateSet{graph::AggregateSet::kSum};
  ASSERT_TRUE(store.create_rollup(def));
}

TEST(DatabaseStateRecord, EmptyStateBytes) {
  const DatabaseState empty;
  const Bytes bytes = state_bytes(empty);
  const Bytes head = {0xAB, 0x68, 'p', 'r', 'o',  'j',  'e', 'c', 't', 's', 0xA0, 0x65, 'n',
                      'a',  'm',  'e', 's', 0xA0, 0x66, 'b', 'r', 'o', 'k', 'e',  'r',  0xAD};
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  auto text = [](std::string_view s) {
    Bytes b{static_cast<std::uint8_t>(0x60 + s.size())};
    if (s.size() >= 24) b = {0x78, static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  Bytes tail;
  auto add = [&](const Bytes& b) { tail.insert(tail.end(), b.begin(), b.end()); };
  add(text("embedding_activation"));
  add({0xF6});
  add(text("security"));
  add({0xA1});
  add(text("client_credentials"));
  add({0xA2});
  add(text("by_fingerprint"));
  add({0xA0});
  add(text("ids"));
  add({0x80});
  add(text("applied"));
  add({0xA2});
  add(text("term"));
  add({0x00});
  add(text("index"));
  add({0x00});
  add(text("request_results"));
  add({0xA0});
  add(text("request_result_order"));
  add({0xA0});
  add(text("request_result_bytes"));
  add({0x00});
  add(text("last_payload_checksum"));
  add({0xF6});
  add(text("last_response"));
  add({0x80});
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
  auto back = read_state(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(state_bytes(*back), bytes);
  EXPECT_TRUE(validate_database_state(*back));
}

TEST(DatabaseStateRecord, RoundTripWithGraphIndexesTemporalAndCredentials) {
  Populated f;
  DatabaseState s = f.b.db->state_copy();
  add_temporal(s, f.project);
  SecurityState security;
  CredentialRecord r;
  r.credential_id = 5;
  r.certificate_fingerprint[0] = 9;
  r.project_id = f.project;
  r.protocols = kProtocolBolt | kProtocolQueryHttp;
  r.operations = kOperationRead;
  r.layers = kLayerObserved;
  r.expires_at_millis = 1000;
  ASSERT_TRUE(security.client_credentials.register_(r, 1));
  s.security = std::make_shared<const SecurityState>(security);
  ASSERT_TRUE(validate_database_state(s));
  const Bytes bytes = state_bytes(s);
  auto back = read_state(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(state_bytes(*back), bytes);
  EXPECT_TRUE(validate_database_state(*back));
  EXPECT_EQ(*back->security, security);
  const ProjectState* p = back->project(f.project);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->graph->live_counts().nodes, 3u);
  EXPECT_EQ(p->graph->live_counts().relationships, 2u);
  EXPECT_NE(p->indexes->entry("by_name"), nullptr);
  EXPECT_EQ(p->temporal->declarations().size(), 2u);
}

TEST(DatabaseStateRecord, ReaderDefaultsAndRefusals) {
  auto state_map =
      [](std::initializer_list<std::pair<const char*, std::function<types::Result<void>(cbor::Encoder&)>>> fields) {
        Bytes out;
        cbor::Encoder e(out);
        EXPECT_TRUE(e.write_map_head(fields.size()));
        for (const auto& [k, v] : fields) {
          EXPECT_TRUE(e.write_text(k));
          EXPECT_TRUE(v(e));
        }
        return out;
      };
  auto empty_map = [](cbor::Encoder& e) { return e.write_map_head(0); };
  auto applied = [](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("term", 1u));
    return e.write_field("index", 2u);
  };
  const Bytes full = state_bytes(DatabaseState{});
  auto broker = [&](cbor::Encoder& e) -> types::Result<void> {
    auto root = *cbor::decode_item(full);
    return root.value(2).encode(e);
  };
  auto minimal = read_state(state_map({{"projects", empty_map}, {"names", empty_map}, {"broker", broker}}));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(state_bytes(*minimal), full);
  auto error = [&](const Bytes& b) {
    auto r = read_state(b);
    return r ? std::string() : r.error().message();
  };
  EXPECT_NE(error(state_map({{"projects", empty_map}, {"broker", broker}})).find("missing field `names`"),
            std::string::npos);
  EXPECT_NE(error(state_map({{"broker", broker}})).find("missing field `projects`"), std::string::npos);
  EXPECT_NE(error(state_map({{"projects", empty_map},
                             {"names", empty_map},
                             {"broker", broker},
                             {"applied", applied},
                             {"applied", applied}}))
                .find("duplicate field `applied`"),
            std::string::npos);
  auto skipped = read_state(state_map({{"projects", empty_map},
                                       {"names", empty_map},
                                       {"broker", broker},
                                       {"extra", [](cbor::Encoder& e) -> types::Result<void> {
                                          QV_CHECK(e.write_map_head(1));
                                          return e.write_field("x", 1u);
                                        }}}));
  EXPECT_TRUE(skipped);
  // A response as a byte string reads like its array; a record without a
  // digest reads with zeros, which the state check refuses.
  auto result = [](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_bytes(testing::uuid(1).bytes()));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("index", 1u));
    QV_CHECK(e.write_text("response"));
    return e.write_bytes(null_response());
  };
  auto order = [](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_uint(1));
    return e.write_bytes(testing::uuid(1).bytes());
  };
  auto with_result =
      read_state(state_map({{"projects", empty_map},
                            {"names", empty_map},
                            {"broker", broker},
                            {"request_results", result},
                            {"request_result_order", order},
                            {"request_result_bytes", [](cbor::Encoder& e) { return e.write_uint(1); }},
                            {"last_response", [](cbor::Encoder& e) { return e.write_bytes(null_response()); }}}));
  ASSERT_TRUE(with_result) << with_result.error().message();
  EXPECT_EQ(*with_result->last_response, null_response());
  auto refused = validate_database_state(*with_result);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "idempotency result record is invalid");
  // A malformed broker entry fails the read (the broker's codec checks it).
  auto bad_broker = [](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_text("bindings"));
    QV_CHECK(e.write_array_head(1));
    return e.write_null();
  };
  EXPECT_FALSE(read_state(state_map({{"projects", empty_map}, {"names", empty_map}, {"broker", bad_broker}})));
}

TEST(DatabaseStateRecord, ValidationFindsInconsistentCatalogs) {
  Populated f;
  DatabaseState s = f.b.db->state_copy();
  {
    DatabaseState bad = s.clone();
    bad.names.clear();
    bad.names.insert_or_assign("other", f.project);
    EXPECT_EQ(test_support::error_of(validate_database_state(bad)).message(),
              "checkpoint project name index is inconsistent");
  }
  {
    DatabaseState bad = s.clone();
    bad.names.insert_or_assign("extra", f.project);
    EXPECT_EQ(test_support::error_of(validate_database_state(bad)).message(),
              "checkpoint project catalog cardinality is inconsistent");
  }
  {
    DatabaseState bad = s.clone();
    auto project = bad.projects.begin()->second;
    bad.projects.clear();
    bad.projects[types::ProjectId{testing::uuid(99)}] = project;
    EXPECT_EQ(test_support::error_of(validate_database_state(bad)).message(),
              "checkpoint project key differs from its immutable ID");
  }
  {
    DatabaseState bad = s.clone();
    graph::Digest32 model{}, tokenizer{};
    model[1] = 1;
    auto profile =
        *graph::EmbeddingProfile::new_(model, tokenizer, 8, graph::EmbeddingDType::F16, false, graph::Similarity::Dot);
    bad.embedding_activation = EmbeddingActivation{profile, {f.project, profile.profile_hash}, false};
    EXPECT_TRUE(validate_database_state(bad));
    auto back = read_state(state_bytes(bad));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->embedding_activation, bad.embedding_activation);
    bad.embedding_activation->subject.project = types::ProjectId{};
    EXPECT_EQ(test_support::error_of(validate_database_state(bad)).message(), "invalid artifact activation subject");
    bad.embedding_activation->subject.project = f.project;
    bad.embedding_activation->profile.profile_hash[0] ^= 1;
    EXPECT_EQ(test_support::error_of(validate_database_state(bad)).message(), "embedding profile hash is invalid");
  }
}

// A project read from memory with its index catalog decoded ahead, beside
// its graph, answers as the in-order reader over a stream does: the project
// (its bytes written again), where the reader stopped, or the same error.
TEST(DatabaseStateRecord, AProjectReadWithItsCatalogAheadAnswersAsInOrder) {
  Populated f;
  DatabaseState s = f.b.db->state_copy();
  add_temporal(s, f.project);
  Bytes written;
  {
    cbor::Encoder enc(written);
    ASSERT_TRUE(serialize_project_state(enc, *s.project(f.project)));
  }
  const auto key_at = [&](const Bytes& b, std::string_view key) {
    Bytes head{static_cast<std::uint8_t>(0x60 + key.size())};
    head.insert(head.end(), key.begin(), key.end());
    auto it = std::search(b.begin(), b.end(), head.begin(), head.end());
    EXPECT_NE(it, b.end()) << key;
    return static_cast<std::size_t>(it - b.begin());
  };
  // The graph's value starts right after its key and ends at the next key.
  const std::size_t graph_key = key_at(written, "graph");
  const std::size_t graph_begin = graph_key + 6;
  const std::size_t graph_end = key_at(written, "temporal");
  const std::size_t indexes_key = key_at(written, "indexes");
  ASSERT_EQ(written[0], 0xA9);  // nine entries
  const auto entries = [&](std::size_t from, std::size_t to) {
    return Bytes(written.begin() + static_cast<std::ptrdiff_t>(from),
                 written.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes text_key = {0x65, 'e', 'x', 't', 'r', 'a'};
  // Another catalog's key and value, as a later project would hold them.
  Bytes other_catalog = {0x67, 'i', 'n', 'd', 'e', 'x', 'e', 's'};
  {
    cbor::Encoder enc(other_catalog);
    ASSERT_TRUE(graph::IndexCatalog{}.serialize(enc));
  }
  ASSERT_EQ(written[graph_begin], 0xB7);  // 23 entries
  // Whether the project reads; either: whatever it is, the same on both roads.
  enum Outcome { kReads, kFails, kEither };
  struct Case {
    const char* name;
    Bytes bytes;
    Outcome outcome;
  };
  Case cases[] = {
      {"as written", written, kReads},
      {"bytes after the project", joined({written, {0x01, 0x02}}), kReads},
      {"another catalog after the project", joined({written, other_catalog}), kReads},
      {"the catalog's key spelt as bytes",
       joined({entries(0, indexes_key), {0x47}, entries(indexes_key + 1, written.size())}), kReads},
      {"the graph last",
       joined({entries(0, graph_key), entries(graph_end, written.size()), entries(graph_key, graph_end)}), kReads},
      {"an unknown entry, which the reader skips",
       joined({{0xAA}, entries(1, graph_key), text_key, {0x01}, entries(graph_key, written.size())}), kReads},
      {"the graph's map of indefinite length",
       joined({entries(0, graph_begin),
               {0xBF},
               entries(graph_begin + 1, graph_end),
               {0xFF},
               entries(graph_end, written.size())}),
       kReads},
      {"an entry missing",
       joined({{0xA8}, entries(1, indexes_key), entries(key_at(written, "next_node_id"), written.size())}), kFails},
      {"an entry twice",
       joined({{0xAA}, entries(1, written.size()), entries(indexes_key, key_at(written, "next_node_id"))}), kFails},
      {"the graph cut short", entries(0, graph_end - 3), kFails},
      {"the index catalog cut short", entries(0, key_at(written, "next_node_id") - 1), kFails},
      {"a damaged index catalog", written, kFails},
      {"a damaged graph", written, kFails},
      {"the graph's map one entry short", written, kEither},
  };
  const auto bytes_of = [&](std::string_view name) -> Bytes& {
    return std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == name; })->bytes;
  };
  bytes_of("a damaged index catalog")[indexes_key + 8] = 0x17;  // the catalog's map head an integer
  bytes_of("a damaged graph")[graph_begin + 1] = 0x00;          // the graph's first key an integer
  --bytes_of("the graph's map one entry short")[graph_begin];   // its last entry then read as a project's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cbor::Decoder buffered{std::span<const std::uint8_t>(c.bytes)};
    auto side = deserialize_project_state(buffered, 0);
    std::size_t pos = 0;
    cbor::Decoder streamed(
        [&](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
          const std::size_t n = std::min(buf.size(), c.bytes.size() - pos);
          std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
          pos += n;
          return n;
        },
        c.bytes.size());
    auto in_order = deserialize_project_state(streamed);
    ASSERT_EQ(side.has_value(), in_order.has_value()) << (side ? in_order.error().describe() : side.error().describe());
    if (c.outcome != kEither) {
      ASSERT_EQ(side.has_value(), c.outcome == kReads);
    }
    if (!side) {
      EXPECT_EQ(side.error().describe(), in_order.error().describe());
      continue;
    }
    EXPECT_EQ(buffered.offset(), streamed.offset());
    Bytes a, b;
    cbor::Encoder ea(a), eb(b);
    ASSERT_TRUE(serialize_project_state(ea, *side));
    ASSERT_TRUE(serialize_project_state(eb, *in_order));
    EXPECT_EQ(a, b);
    if (c.outcome == kReads) {
      EXPECT_EQ(a, written);
    }
    EXPECT_EQ(side->graph->live_counts(), in_order->graph->live_counts());
    EXPECT_NE(side->indexes->entry("by_name"), nullptr);
  }
}

// `s` written as a format 6 snapshot (no sections), as earlier builds wrote
// it, under `dir`/six: the file's path, empty when a step failed.
fs::path format_six_copy(const DatabaseState& s, const types::Uuid& store, const fs::path& dir) {
  const std::string state_path = (dir / "state6").string();
  auto info =
      write_snapshot_state_file(state_path, [&](cbor::Encoder& enc) { return serialize_database_state(enc, s); });
  EXPECT_TRUE(info);
  if (!info) return {};
  DatabaseCheckpointManifest six;
  six.format_version = kSnapshotFormatWithoutSections;
  six.store_id = store;
  six.included = s.applied;
  six.state_bytes = info->bytes;
  six.state_digest = info->digest;
  fs::create_directories(dir / "six");
  const fs::path file = dir / "six" / standalone_snapshot_file_name(s.applied);
  const bool written = static_cast<bool>(write_standalone_snapshot_file(file.string(), six, state_path));
  EXPECT_TRUE(written);
  return written ? file : fs::path();
}

// `s` written under `dir` as a snapshot whose sections are `sections`
// (the state item's large entries in it or left null): the file's path,
// empty when the write failed.
std::string sectioned_copy(const DatabaseState& s, const types::Uuid& store, const fs::path& dir, bool item_in_sections,
                           std::span<const SnapshotSectionWriter> sections) {
  fs::create_directories(dir);
  DatabaseCheckpointManifest m;
  m.store_id = store;
  m.included = s.applied;
  const std::string path = (dir / standalone_snapshot_file_name(s.applied)).string();
  auto written = write_standalone_snapshot(
      path, (dir / ".state.x.checkpoint.tmp").string(), m,
      [&](cbor::Encoder& enc) { return serialize_database_state(enc, s, item_in_sections); }, {}, sections);
  EXPECT_TRUE(written) << written.error().message();
  return written ? path : std::string();
}

TEST(DatabaseSnapshot, WrittenInstalledAndTheLogReplayedAfterIt) {
  TempDir dir;
  Populated f;
  const types::Bookmark at = *standalone_snapshot(*f.b.db, dir.path.string());
  EXPECT_EQ(at, f.b.db->applied_bookmark());
  const std::size_t logged_before = f.b.runtime->log.size();
  f.commit({node(4, "dee"), edge(3, 4, 1)});
  graph::mutation::SetNodeProperty set;
  set.node = types::NodeId{1};
  set.property = graph::StorePropertyId(2);
  set.value = types::ScalarValue::integer(77);
  f.commit({set});

  testing::Bound fresh = bound_database();
  auto installed = recover_database_snapshot(*fresh.db, dir.path.string(), at.index);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(**installed, at);

  {
    auto snapshot = read_database_snapshot((dir.path / standalone_snapshot_file_name(at)).string(),
                                           types::Uuid(fresh.db->store_id()));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(state_bytes(*snapshot->state), state_bytes(fresh.db->state_copy()));
  }
  // Replay what the log holds after the snapshot.
  for (std::size_t i = logged_before; i < f.b.runtime->log.size(); ++i) {
    const WriteCommand& c = f.b.runtime->log[i];
    const std::uint64_t index = at.index + 1 + (i - logged_before);
    MutationEntryView entry = testing::entry_of(c, {at.term, index});
    auto applied = fresh.db->apply_mutation(entry);
    ASSERT_TRUE(applied) << applied.error().message();
  }
  EXPECT_EQ(state_bytes(fresh.db->state_copy()), state_bytes(f.b.db->state_copy()));
  // A second snapshot: the compaction bookmark is the older one.
  const types::Bookmark later = *standalone_snapshot(*f.b.db, dir.path.string());
  EXPECT_EQ(standalone_wal_compaction_bookmark(dir.path.string(), later), at);
  EXPECT_EQ(standalone_wal_compaction_bookmark(dir.path.string(), at), types::Bookmark{});
}

TEST(DatabaseSnapshot, DamageIsReportedAsCorruptStorage) {
  TempDir dir;
  Populated f;
  const types::Bookmark at = *standalone_snapshot(*f.b.db, dir.path.string());
  const fs::path file = dir.path / standalone_snapshot_file_name(at);
  const Bytes original = file_bytes(file);
  const types::Uuid store(f.b.db->store_id());
  const Bytes expected = state_bytes(f.b.db->state_copy());
  auto write_file = [&](const Bytes& bytes) { replace_file(file, bytes); };
  const auto damage_is_refused = [&](const fs::path& path, const Bytes& good) {
    // Every flipped byte is refused, or (in a manifest entry that only names
    // an optional key) leaves a file whose state is still intact.
    for (std::size_t at_byte = 0; at_byte < good.size(); ++at_byte) {
      Bytes damaged = good;
      damaged[at_byte] ^= 0x20;
      replace_file(path, damaged);
      auto r = read_database_snapshot(path.string(), store);
      if (r) {
        EXPECT_EQ(state_bytes(*r->state), expected) << "flip at " << at_byte << " accepted";
      } else {
        EXPECT_EQ(test_support::error_of(r).code(), types::ErrorCode::CorruptStorage)
            << "flip at " << at_byte << ": " << test_support::error_of(r).message();
      }
    }
    for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{12}, good.size() / 2, good.size() - 1}) {
      replace_file(path, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
      auto r = read_database_snapshot(path.string(), store);
      ASSERT_FALSE(r) << "truncated to " << length;
      EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage) << length << ": " << r.error().message();
    }
    replace_file(path, good);
  };
  damage_is_refused(file, original);
  {
    // The same state in format 6 (no sections), as earlier builds wrote it.
    const fs::path six_file = format_six_copy(f.b.db->state_copy(), store, dir.path);
    ASSERT_FALSE(six_file.empty());
    damage_is_refused(six_file, file_bytes(six_file));
  }
  // Recovery skips the damaged newest candidate and installs the older one.
  write_file(original);
  f.commit({node(9, "zed")});
  const types::Bookmark newer = *standalone_snapshot(*f.b.db, dir.path.string());
  const fs::path newer_file = dir.path / standalone_snapshot_file_name(newer);
  {
    Bytes bytes = file_bytes(newer_file);
    bytes[bytes.size() - 3] ^= 0x01;
    replace_file(newer_file, bytes);
  }
  testing::Bound fresh = bound_database();
  auto installed = recover_database_snapshot(*fresh.db, dir.path.string(), newer.index);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(**installed, at);
  EXPECT_EQ(state_bytes(fresh.db->state_copy()), expected);
}

// A pass of the full check is remembered by the file's bytes: a remembered
// file that changed in any way (state, manifest, length) gets the verdict and
// the message of the full check, never the remembered pass.
TEST(DatabaseSnapshot, ARememberedPassHoldsOnlyForTheSameBytes) {
  TempDir dir;
  Populated f;
  const types::Bookmark at = *standalone_snapshot(*f.b.db, dir.path.string());
  const fs::path file = dir.path / standalone_snapshot_file_name(at);
  const Bytes original = file_bytes(file);
  auto write_file = [&](const Bytes& bytes) { replace_file(file, bytes); };
  CheckedSnapshotMemo memo;
  const SnapshotExpectation expect{types::Uuid(f.b.db->store_id()), at};
  auto installed = check_standalone_snapshot_file(file.string(), SnapshotCheck::Installation, expect,
                                                  database_state_reader(true), &memo);
  ASSERT_TRUE(installed) << installed.error().message();
  auto known = check_standalone_snapshot_file(file.string(), SnapshotCheck::Completeness, std::nullopt,
                                              database_state_reader(), &memo);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->manifest, installed->manifest);
  EXPECT_EQ(known->state.applied, at);
  EXPECT_EQ(known->file_bytes, original.size());

  const std::size_t manifest_end = 12 + ((std::size_t{original[10]} << 8) | original[11]);
  struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
  };
  const std::vector<Damage> damages = {
      {"first state byte", [&](Bytes& b) { b[manifest_end] ^= 0x01; }},
      {"middle state byte", [&](Bytes& b) { b[(manifest_end + b.size()) / 2] ^= 0x40; }},
      {"last byte", [](Bytes& b) { b.back() ^= 0x01; }},
      {"manifest byte", [&](Bytes& b) { b[manifest_end - 40] ^= 0x01; }},
      {"one byte short", [](Bytes& b) { b.pop_back(); }},
      {"one byte more", [](Bytes& b) { b.push_back(0); }},
  };
  for (const auto& d : damages) {
    Bytes damaged = original;
    d.apply(damaged);
    write_file(damaged);
    auto with = standalone_snapshot_is_complete(file.string(), database_state_reader(), &memo);
    auto without = standalone_snapshot_is_complete(file.string(), database_state_reader());
    ASSERT_EQ(with.has_value(), without.has_value()) << d.what;
    if (with) {
      EXPECT_EQ(*with, *without) << d.what;
    } else {
      EXPECT_EQ(with.error().message(), without.error().message()) << d.what;
    }
    if (d.what != std::string_view("manifest byte")) {
      EXPECT_FALSE(with && *with) << d.what << " passed";
    }
  }
  write_file(original);
  auto again = standalone_snapshot_is_complete(file.string(), database_state_reader(), &memo);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
}

// The database as a snapshot run sees it, with a memo of its own and a
// reader that counts the states it decodes.
class CountingSource final : public SnapshotSource {
 public:
  explicit CountingSource(Database& db) : inner_(db) {}
  types::Uuid snapshot_store_id() const override { return inner_.snapshot_store_id(); }
  types::Bookmark snapshot_applied_bookmark() override { return inner_.snapshot_applied_bookmark(); }
  types::Result<CapturedSnapshot> capture_snapshot(const types::Bookmark& b) override {
    ++captured;
    return inner_.capture_snapshot(b);
  }
  SnapshotStateReader snapshot_state_reader() const override {
    return [this](cbor::Decoder& d, SnapshotSections& sections) {
      ++decoded;
      return database_state_reader()(d, sections);
    };
  }
  CheckedSnapshotMemo* snapshot_check_memo() const override { return &memo_; }

  int captured = 0;
  mutable int decoded = 0;

 private:
  DatabaseSnapshotSource inner_;
  mutable CheckedSnapshotMemo memo_;
};

// A run for a bookmark whose snapshot this process wrote (a close after a
// session that wrote nothing) builds nothing and decodes nothing, nor does
// the pruning of an older file it wrote; the state read back is the live
// one. A file replaced since is checked in full and rebuilt.
TEST(DatabaseSnapshot, ARunFindsTheSnapshotItWroteWithoutDecodingIt) {
  TempDir dir;
  Populated f;
  CountingSource source(*f.b.db);
  const std::string d = dir.path.string();
  const types::Bookmark first = *run_standalone_snapshot(source, d);
  f.commit({node(9, "zed")});
  const types::Bookmark at = *run_standalone_snapshot(source, d);
  ASSERT_NE(at, first);
  EXPECT_EQ(source.captured, 2);
  EXPECT_EQ(source.decoded, 0);
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = listing();
  auto again = run_standalone_snapshot(source, d);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, at);
  EXPECT_EQ(source.captured, 2);
  EXPECT_EQ(source.decoded, 0);
  EXPECT_EQ(listing(), before);

  testing::Bound fresh = bound_database();
  auto installed = recover_database_snapshot(*fresh.db, d, at.index);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(**installed, at);
  EXPECT_EQ(state_bytes(fresh.db->state_copy()), state_bytes(f.b.db->state_copy()));

  const fs::path file = dir.path / standalone_snapshot_file_name(at);
  Bytes damaged = file_bytes(file);
  damaged[damaged.size() - 3] ^= 0x01;
  replace_file(file, damaged);
  auto rebuilt = run_standalone_snapshot(source, d);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, at);
  EXPECT_EQ(source.decoded, 1);
  EXPECT_EQ(source.captured, 3);
}

// A run for the bookmark of a snapshot that this process installed or wrote
// (a close after a session that wrote nothing) reads no more than the file's
// header and changes nothing on disk while the file is the very one that
// passed, unchanged; any other file at that name is read, and rebuilt when
// its bytes differ. The state read back afterwards is the live one.
TEST(DatabaseSnapshot, ARunReadsNoStateOfTheFileThatPassedInThisProcess) {
  enum class Since { Untouched, CopiedInPlace, FlippedInPlace, ReplacedFlipped, HardLinked };
  struct Case {
    const char* what;
    bool installed;  // else written by the run itself
    Since since;
    bool reads_state;
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"installed, untouched", true, Since::Untouched, false, false},
      {"written, untouched", false, Since::Untouched, false, false},
      {"installed, replaced by a copy", true, Since::CopiedInPlace, true, false},
      {"written, replaced by a copy", false, Since::CopiedInPlace, true, false},
      {"installed, a byte changed in place", true, Since::FlippedInPlace, true, true},
      {"written, a byte changed in place", false, Since::FlippedInPlace, true, true},
      {"installed, replaced with a byte changed", true, Since::ReplacedFlipped, true, true},
      {"installed, given a second name", true, Since::HardLinked, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string d = dir.path.string();
    Populated f;
    testing::Bound fresh = bound_database();
    Database& live = c.installed ? *fresh.db : *f.b.db;
    const types::Bookmark at = *standalone_snapshot(*f.b.db, d);
    if (c.installed) {
      auto installed = recover_database_snapshot(*fresh.db, d, at.index);
      ASSERT_TRUE(installed) << installed.error().message();
    }
    const fs::path file = dir.path / standalone_snapshot_file_name(at);
    const Bytes original = file_bytes(file);
    const std::size_t header = 12 + ((std::size_t{original[10]} << 8) | original[11]);
    switch (c.since) {
      case Since::Untouched: break;
      case Since::CopiedInPlace: replace_file(file, original); break;
      case Since::FlippedInPlace: {
        const auto stamp = fs::last_write_time(file);
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>((header + original.size()) / 2));
        out.put(static_cast<char>(original[(header + original.size()) / 2] ^ 0x10));
        out.close();
        // Coarse clocks may give the write the stamp the check saw.
        fs::last_write_time(file, stamp + std::chrono::seconds(2));
        break;
      }
      case Since::ReplacedFlipped: {
        Bytes damaged = original;
        damaged[damaged.size() - 3] ^= 0x01;
        replace_file(file, damaged);
        break;
      }
      case Since::HardLinked: fs::create_hard_link(file, dir.path / "second-name"); break;
    }
    test_support::CountingIo io;
    {
      storage::ScopedIo scoped(io);
      auto again = standalone_snapshot(live, d);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, at);
    }
    const std::uint64_t read = io.bytes_read_from(".qvdb");
    if (c.reads_state) {
      EXPECT_GE(read, original.size() - header);
    } else {
      EXPECT_LE(read, header);
      EXPECT_EQ(io.changes(), std::vector<std::string>{});
    }
    bool quarantined = false;
    for (const auto& e : fs::directory_iterator(dir.path))
      quarantined = quarantined || e.path().filename().string().find(".corrupt-") != std::string::npos;
    EXPECT_EQ(quarantined, c.rebuilt);

    testing::Bound reopened = bound_database();
    auto recovered = recover_database_snapshot(*reopened.db, d, at.index);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(**recovered, at);
    EXPECT_EQ(state_bytes(reopened.db->state_copy()), state_bytes(f.b.db->state_copy()));
  }
}

// The large entries of each project's stored graph follow the state item as
// sections, one each, in the graph's order; mapped or streamed, the file
// reads back as the state that was written, and so does the same state
// written in format 6 (no sections).
TEST(DatabaseSnapshot, LargeGraphEntriesAreSectionsAndFormatSixStillReads) {
  TempDir dir;
  Populated f;
  const types::Bookmark at = *standalone_snapshot(*f.b.db, dir.path.string());
  const std::string file = (dir.path / standalone_snapshot_file_name(at)).string();
  auto m = read_standalone_snapshot_manifest(file);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->format_version, kSnapshotFormatVersion);
  std::vector<std::string_view> names(graph::graph_section_names().begin(), graph::graph_section_names().end());
  names.push_back(kIndexesSection);  // the project's index catalog last
  ASSERT_EQ(m->sections.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(m->sections[i].project, f.project.uuid);
    EXPECT_EQ(m->sections[i].field, names[i]);
  }
  const types::Uuid store(f.b.db->store_id());
  const Bytes expected = state_bytes(f.b.db->state_copy());
  const auto reads_back = [&](const std::string& path) {
    for (bool streamed : {false, true}) {
      storage::test::FaultyIo streamed_io(storage::posix_io());
      std::optional<storage::ScopedIo> scoped;
      if (streamed) scoped.emplace(streamed_io);
      auto r = read_database_snapshot(path, store);
      ASSERT_TRUE(r) << (streamed ? "streamed: " : "mapped: ") << r.error().message();
      EXPECT_EQ(state_bytes(*r->state), expected);
    }
  };
  reads_back(file);

  const fs::path six_file = format_six_copy(f.b.db->state_copy(), store, dir.path);
  ASSERT_FALSE(six_file.empty());
  reads_back(six_file.string());
}

// A damaged section is named with its offset; of several, the lowest.
TEST(DatabaseSnapshot, TheLowestDamagedSectionIsReported) {
  TempDir dir;
  Populated f;
  const types::Bookmark at = *standalone_snapshot(*f.b.db, dir.path.string());
  const fs::path file = dir.path / standalone_snapshot_file_name(at);
  const auto m = *read_standalone_snapshot_manifest(file.string());
  const Bytes original = file_bytes(file);
  const std::size_t state_at = original.size() - m.state_bytes;
  const auto index_of = [&](std::string_view field) {
    for (std::size_t i = 0; i < m.sections.size(); ++i)
      if (m.sections[i].field == field) return i;
    ADD_FAILURE() << field;
    return std::size_t{0};
  };
  const types::Uuid store(f.b.db->store_id());
  for (const std::vector<std::string_view>& damaged :
       std::vector<std::vector<std::string_view>>{{"adjacency"},
                                                  {"node_ids", "adjacency"},
                                                  {"edge_sources", "edge_properties"},
                                                  {"adjacency", "indexes"},
                                                  {"indexes"}}) {
    Bytes bytes = original;
    for (std::string_view field : damaged)
      bytes[state_at + m.sections[index_of(field)].offset] = 0xff;  // a stray break
    replace_file(file, bytes);
    const SnapshotSection& first = m.sections[index_of(damaged.front())];
    const std::string want = "database checkpoint state is invalid: section " + first.field + " of project " +
                             f.project.uuid.to_string() + " at " + std::to_string(first.offset) + ": ";
    for (bool streamed : {false, true}) {
      storage::test::FaultyIo streamed_io(storage::posix_io());
      std::optional<storage::ScopedIo> scoped;
      if (streamed) scoped.emplace(streamed_io);
      auto r = read_database_snapshot(file.string(), store);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
    }
  }
}

// The table and the state item must agree on what is left out: a section
// whose entry the state holds in full, and a null entry with no section.
TEST(DatabaseSnapshot, SectionsAndNullEntriesMustMatch) {
  TempDir dir;
  Populated f;
  const DatabaseState s = f.b.db->state_copy();
  const types::Uuid store(f.b.db->store_id());
  const std::shared_ptr<const graph::GraphStore> g = s.projects.at(f.project)->graph;
  std::vector<SnapshotSectionWriter> sections;
  for (const std::string_view name : graph::graph_section_names()) {
    sections.push_back({f.project.uuid, std::string(name),
                        [g, name](cbor::Encoder& enc) { return graph::serialize_graph_section(enc, *g, name); }});
  }
  struct Case {
    const char* name;
    bool item_in_sections;
    std::size_t sections;
    std::string want;
  };
  const std::string project = f.project.uuid.to_string();
  const std::vector<Case> cases = {
      {"entries in full", false, sections.size(), "section node_lookup of project " + project + " at "},
      {"no sections", true, 0, "the state's entry node_lookup of project " + project + " has no section"},
      {"the last missing", true, sections.size() - 1,
       "the state's entry adjacency of project " + project + " has no section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        sectioned_copy(s, store, dir.path / c.name, c.item_in_sections, std::span(sections).first(c.sections));
    ASSERT_FALSE(path.empty());
    auto r = read_database_snapshot(path, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(r.error().message().rfind("database checkpoint state is invalid: " + c.want, 0), 0u)
        << r.error().message();
  }
}

// The relationships' sources and targets and the adjacency's log are kept
// as byte strings of words: damage to their lengths or values is refused
// with the state-invalid error naming the section, never read as a graph.
TEST(DatabaseSnapshot, WordColumnSectionsRefuseDamage) {
  TempDir dir;
  Populated f;
  const DatabaseState s = f.b.db->state_copy();
  const types::Uuid store(f.b.db->store_id());
  const std::shared_ptr<const graph::GraphStore> g = s.projects.at(f.project)->graph;
  const auto section_bytes = [&](std::string_view name) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    if (!graph::serialize_graph_section(enc, *g, name)) types::panic("section does not write");
    return out;
  };
  // The offset of the first byte after the last text `key` and the head after it.
  const auto after_key = [](const std::vector<std::uint8_t>& b, std::string_view key) {
    std::string needle(1, static_cast<char>(0x60 + key.size()));
    needle += key;
    const auto at = std::find_end(b.begin(), b.end(), needle.begin(), needle.end());
    if (at == b.end()) types::panic("key not in the section");
    return static_cast<std::size_t>(at - b.begin()) + needle.size() + 1;  // short heads: two changes
  };
  struct Case {
    const char* name;
    std::string section;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sources not whole words", "edge_sources",
       [](std::vector<std::uint8_t>& b) {
         b[0] += 1;  // two words, eight bytes, and one more
         b.push_back(0);
       },
       "the section edge_sources holds 9 bytes, not a whole number of 4-byte words"},
      {"targets as an integer array", "edge_targets",
       [](std::vector<std::uint8_t>& b) {
         b = {0x82, 0x01, 0x02};
       },
       "expected bytes"},
      {"targets one word short", "edge_targets",
       [](std::vector<std::uint8_t>& b) {
         b[0] -= 4;
         b.erase(b.end() - 4, b.end());
       },
       "the section edge_targets holds 1 words for 2 relationships"},
      {"a change of no kind", "adjacency", [&](std::vector<std::uint8_t>& b) { b[after_key(b, "kinds")] = 2; },
       "the section adjacency holds change kind 2 at change 0"},
      {"edges one word short", "adjacency",
       [&](std::vector<std::uint8_t>& b) {
         const std::size_t at = after_key(b, "edges");  // the last column
         b[at - 1] -= 4;
         b.erase(b.end() - 4, b.end());
       },
       "the section adjacency holds 1 edges for 2 changes"},
      {"sources bytes odd", "adjacency",
       [&](std::vector<std::uint8_t>& b) {
         const std::size_t at = after_key(b, "sources");
         b[at - 1] -= 1;
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
       },
       "the section adjacency holds 7 bytes, not a whole number of 4-byte words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SnapshotSectionWriter> sections;
    for (const std::string_view name : graph::graph_section_names()) {
      std::vector<std::uint8_t> bytes = section_bytes(name);
      if (name == c.section) c.damage(bytes);
      sections.push_back({f.project.uuid, std::string(name),
                          [bytes](cbor::Encoder& enc) { return enc.write_raw(bytes.data(), bytes.size()); }});
    }
    sections.push_back({f.project.uuid, std::string(kIndexesSection),
                        [&](cbor::Encoder& enc) { return s.projects.at(f.project)->indexes->serialize(enc); }});
    const std::string path = sectioned_copy(s, store, dir.path / c.name, true, sections);
    ASSERT_FALSE(path.empty());
    auto r = read_database_snapshot(path, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage);
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind("database checkpoint state is invalid: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
}

TEST(DatabaseSnapshot, RecoveryWithoutSnapshots) {
  TempDir dir;
  testing::Bound fresh = bound_database();
  auto none = recover_database_snapshot(*fresh.db, (dir.path / "missing").string(), 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto lost = recover_database_snapshot(*fresh.db, (dir.path / "missing").string(), 4);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), types::ErrorCode::CorruptStorage);
}

TEST(DatabaseSnapshot, InstallRefusesAnotherStoreAndAMismatchedBookmark) {
  TempDir dir;
  Populated f;
  const types::Bookmark at = *standalone_snapshot(*f.b.db, dir.path.string());
  const std::string path = (dir.path / standalone_snapshot_file_name(at)).string();
  auto other = read_database_snapshot(path, testing::uuid(3));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "database checkpoint metadata is invalid");
  auto snapshot = *read_database_snapshot(path, types::Uuid(f.b.db->store_id()));
  testing::Bound fresh = bound_database();
  auto wrong = fresh.db->install_snapshot({at.term, at.index + 1}, snapshot);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), types::ErrorCode::CorruptStorage);
}

// A snapshot whose relationship rows break the graph's structure: the
// completeness check refuses it, installation tombstones the rows with a
// warning and installs the rest; a state already past it is left alone.
TEST(DatabaseSnapshot, InstallRepairsBrokenRelationshipsAndNeverGoesBack) {
  TempDir dir;
  Populated f;
  DatabaseState s = f.b.db->state_copy();
  {
    ProjectState* p = s.project_mut(f.project);
    graph::GraphStore::Parts parts = p->graph->to_parts();
    *parts.edges.types.get_mut(1) = graph::StoreRelationshipTypeId(99);
    p->graph = std::make_shared<graph::GraphStore>(graph::GraphStore::from_parts(std::move(parts)));
  }
  const std::string state_path = (dir.path / "state").string();
  auto info =
      write_snapshot_state_file(state_path, [&](cbor::Encoder& enc) { return serialize_database_state(enc, s); });
  ASSERT_TRUE(info) << info.error().message();
  DatabaseCheckpointManifest m;
  m.store_id = types::Uuid(f.b.db->store_id());
  m.included = s.applied;
  m.state_bytes = info->bytes;
  m.state_digest = info->digest;
  fs::create_directories(dir.path / "snaps");
  const std::string file = (dir.path / "snaps" / standalone_snapshot_file_name(s.applied)).string();
  ASSERT_TRUE(write_standalone_snapshot_file(file, m, state_path));

  auto complete = standalone_snapshot_is_complete(file, database_state_reader());
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().message(), "canonical relationship row 1 has invalid identity or schema");
  const std::string broken_message = complete.error().message();

  std::vector<Event> events;
  auto previous = set_event_receiver([&](const Event& e) { events.push_back(e); });
  testing::Bound fresh = bound_database();
  auto installed = recover_database_snapshot(*fresh.db, (dir.path / "snaps").string(), 0);
  set_event_receiver(previous);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "recovered checkpoint by quarantining invalid relationship state");
  EXPECT_EQ(events[0].fields[1], (std::pair<std::string, std::string>{"relationships", "1"}));
  const auto repaired = fresh.db->state_copy();
  EXPECT_TRUE(repaired.projects.at(f.project)->graph->validate_structure());
  EXPECT_EQ(repaired.projects.at(f.project)->graph->node_rows(), 3u);
  // A pass that needed the repair is no pass of the stored bytes.
  auto after_repair = standalone_snapshot_is_complete(file, database_state_reader(), &database_snapshot_memo());
  ASSERT_FALSE(after_repair);
  EXPECT_EQ(after_repair.error().message(), broken_message);

  // The source database is ahead of its own older snapshot: nothing changes.
  const types::Bookmark old_at = *standalone_snapshot(*f.b.db, (dir.path / "own").string());
  f.commit({node(5, "eve")});
  const Bytes ahead = state_bytes(f.b.db->state_copy());
  auto older = read_database_snapshot((dir.path / "own" / standalone_snapshot_file_name(old_at)).string(),
                                      types::Uuid(f.b.db->store_id()));
  ASSERT_TRUE(older) << older.error().message();
  ASSERT_TRUE(f.b.db->install_snapshot(old_at, *older));
  EXPECT_EQ(state_bytes(f.b.db->state_copy()), ahead);
}

}  // namespace
}  // namespace qv::server::snapshot_database_test
