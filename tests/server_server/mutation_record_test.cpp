// The logged database mutation: its CBOR form, the strict reader and the
// write-admission bound.

#include <gtest/gtest.h>

#include "server/server/database_mutation.h"
#include "types/value.h"
#include "support/result_check.h"

namespace qv::server::mutation_record_test {
namespace {

namespace cbor = types::cbor;

types::ProjectId project_id(std::uint8_t seed) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return types::ProjectId{types::Uuid(b)};
}

Bytes build(const std::function<types::Result<void>(cbor::Encoder&)>& write) {
  Bytes out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(write(enc));
  return out;
}

std::string decode_error(const Bytes& bytes) {
  auto r = decode_database_mutation(bytes);
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(test_support::error_of(r).code(), types::ErrorCode::CorruptStorage);
  return test_support::error_of(r).message();
}

graph::EmbeddingProfile profile() {
  graph::Digest32 model{}, tokenizer{};
  model[0] = 1;
  tokenizer[31] = 200;
  return *graph::EmbeddingProfile::new_(model, tokenizer, 4, graph::EmbeddingDType::F16, true,
                                        graph::Similarity::Cosine);
}

dbm::Graph full_graph_write() {
  dbm::Graph g;
  g.project = project_id(1);
  g.validation.snapshot = {2, 9};
  g.validation.dependencies.entities[cypher::EntityDependency::node(4)] = 3;
  g.validation.dependencies.predicates[{cypher::DependencyKind::Label, "Person"}] = 8;
  g.validation.dependencies.write_targets.insert(cypher::EntityDependency::node(4));
  graph::mutation::DeleteNode del;
  del.node = types::NodeId{4};
  del.detach = true;
  del.revision = 10;
  g.mutations.push_back(del);
  PersistedTemporalMutation t;
  t.entity_kind = types::EntityKind::Node;
  t.target = 4;
  t.sample.entity_id = 4;
  t.sample.property = types::PropertyId{2};
  t.sample.event_time_nanos = -5;
  t.sample.sequence_index = 1;
  t.sample.value = types::ScalarValue::float_(0.1);
  t.uses_commit_time = true;
  g.temporal.push_back(t);
  g.vectors.push_back(graph::ResolvedVectorMutation::upsert(types::PropertyId{3}, 4, {1, 2, 3, 4}, 10));
  g.vectors.push_back(graph::ResolvedVectorMutation::remove(types::PropertyId{3}, 5, 10));
  return g;
}

std::vector<DatabaseMutation> every_form() {
  std::vector<DatabaseMutation> out;
  out.push_back(dbm::CreateProject{project_id(1), "Movies"});
  out.push_back(dbm::RenameProject{project_id(1), "Films"});
  out.push_back(dbm::DropProject{project_id(1), true});
  out.push_back(full_graph_write());
  const std::vector<AdministrativeMutation> records = {
      admin::InitializeSemantic{profile(), 7},
      admin::CreateIndex{"idx", "Range", "Person", {"name", "age"}},
      admin::RebuildIndex{"idx"},
      admin::DropIndex{"idx", true},
      admin::CreateConstraint{"unique_name", "Person", "name"},
      admin::DropConstraint{"unique_name", false},
      admin::DeclareTemporal{types::EntityKind::Relationship, "KNOWS", "since", "DATETIME", -1},
      admin::CreateRollup{"r", "Sensor", "t", false, 60, std::nullopt, -1000, std::nullopt, {"AVG", "max"}},
      admin::CreateRollup{"h", "Sensor", "t", true, 60, 30, 0, std::string("Europe/Paris"), {}},
      admin::CreateEmbedding{"emb", 1, 2, 3, "local", profile(), {{4, {1, 65535}, 11}, {5, {}, 11}}},
  };
  for (const auto& r : records) {
    dbm::Graph g;
    g.project = project_id(2);
    g.administrative = r;
    out.push_back(g);
  }
  return out;
}

TEST(DatabaseMutationRecord, EveryFormRoundTripsAndBothEncodersAgree) {
  for (const auto& m : every_form()) {
    const Bytes plain = *encode_database_mutation(m);
    auto bounded = encode_database_mutation_bounded(m, plain.size());
    ASSERT_TRUE(bounded) << bounded.error().message();
    EXPECT_EQ(*bounded, plain) << mutation_name(m);
    auto back = decode_database_mutation(plain);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m) << mutation_name(m);
    // One byte short of the encoding: the write-admission error, whatever
    // item the bound falls in.
    auto refused = encode_database_mutation_bounded(m, plain.size() - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), types::ErrorCode::WriteAdmissionFull);
    EXPECT_EQ(refused.error().message(), "encoded mutation exceeds write-admission bytes");
    EXPECT_TRUE(refused.error().retryable());
  }
  auto zero = encode_database_mutation_bounded(every_form()[0], 0);
  EXPECT_EQ(test_support::error_of(zero).code(), types::ErrorCode::WriteAdmissionFull);
}

TEST(DatabaseMutationRecord, FixedBytes) {
  // An empty graph write: seven entries, three empty arrays and a null.
  dbm::Graph g;
  g.project = project_id(0);
  const Bytes bytes = *encode_database_mutation(g);
  auto root = *cbor::decode_item(bytes);
  ASSERT_EQ(root.map_size(), 7u);
  const std::vector<std::string_view> keys = {"type",     "project", "validation",    "graph",
                                              "temporal", "vectors", "administrative"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(root.key(i).str(), keys[i]);
  EXPECT_EQ(root.value(0).str(), "graph");
  EXPECT_EQ(root.value(1).byte_span().size(), 16u);
  EXPECT_TRUE(root.value(6).is(cbor::Item::Kind::Null));
  const std::size_t tail = bytes.size();
  // ... "temporal" 0x80, "vectors" 0x80, "administrative" 0xF6.
  const Bytes end = {0x68, 't',  'e', 'm', 'p', 'o', 'r', 'a', 'l', 0x80, 0x67, 'v', 'e', 'c', 't', 'o', 'r', 's',
                     0x80, 0x6e, 'a', 'd', 'm', 'i', 'n', 'i', 's', 't',  'r',  'a', 't', 'i', 'v', 'e', 0xf6};
  EXPECT_TRUE(std::equal(end.begin(), end.end(), bytes.begin() + static_cast<std::ptrdiff_t>(tail - end.size())));

  // The administrative records' bytes after their key.
  auto admin_bytes = [](const AdministrativeMutation& a) {
    Bytes out = build([&](cbor::Encoder& e) { return write_administrative_entry(e, a); });
    return Bytes(out.begin() + 15, out.end());
  };
  EXPECT_EQ(admin_bytes(admin::DropIndex{"idx", true}),
            (Bytes{0xa3, 0x64, 0x74, 0x79, 0x70, 0x65, 0x6a, 0x64, 0x72, 0x6f, 0x70, 0x5f, 0x69,
                   0x6e, 0x64, 0x65, 0x78, 0x64, 0x6e, 0x61, 0x6d, 0x65, 0x63, 0x69, 0x64, 0x78,
                   0x69, 0x69, 0x66, 0x5f, 0x65, 0x78, 0x69, 0x73, 0x74, 0x73, 0xf5}));
  EXPECT_EQ(admin_bytes(admin::RebuildIndex{"x"}),
            (Bytes{0xa2, 0x64, 0x74, 0x79, 0x70, 0x65, 0x6d, 0x72, 0x65, 0x62, 0x75, 0x69, 0x6c, 0x64,
                   0x5f, 0x69, 0x6e, 0x64, 0x65, 0x78, 0x64, 0x6e, 0x61, 0x6d, 0x65, 0x61, 0x78}));
  const Bytes rollup = admin_bytes(admin::CreateRollup{"r", "L", "p", false, 1, std::nullopt, -1000, std::nullopt, {}});
  EXPECT_EQ(rollup[0], 0xaa);  // ten entries, the absent ones as null
  const Bytes align = {0x39, 0x03, 0xe7};
  EXPECT_NE(std::search(rollup.begin(), rollup.end(), align.begin(), align.end()), rollup.end());
}

// A graph write map with one entry changed, added or removed.
Bytes graph_map(const std::function<types::Result<void>(cbor::Encoder&)>& extra, std::string_view skip = {},
                bool type_last = false, bool type_as_bytes = false) {
  const Bytes plain = *encode_database_mutation(full_graph_write());
  auto root = *cbor::decode_item(plain);
  return build([&](cbor::Encoder& e) -> types::Result<void> {
    std::size_t n = root.map_size() + (extra ? 1 : 0) - (skip.empty() ? 0 : 1);
    QV_CHECK(e.write_map_head(n));
    auto write_type = [&]() -> types::Result<void> {
      if (type_as_bytes) {
        QV_CHECK(e.write_text("type"));
        return e.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>("graph"), 5));
      }
      return e.write_field("type", "graph");
    };
    if (!type_last) QV_CHECK(write_type());
    for (std::size_t i = 1; i < root.map_size(); ++i) {
      if (root.key(i).str() == skip) continue;
      QV_CHECK(root.key(i).encode(e));
      QV_CHECK(root.value(i).encode(e));
    }
    if (extra) QV_CHECK(extra(e));
    if (type_last) QV_CHECK(write_type());
    return {};
  });
}

TEST(DatabaseMutationRecord, ReaderLeniencyAndStrictness) {
  const DatabaseMutation expected = full_graph_write();
  EXPECT_EQ(*decode_database_mutation(graph_map(nullptr, {}, /*type_last=*/true)), expected);
  EXPECT_EQ(*decode_database_mutation(graph_map(nullptr, {}, false, /*type_as_bytes=*/true)), expected);
  auto without_admin = decode_database_mutation(graph_map(nullptr, "administrative"));
  ASSERT_TRUE(without_admin);
  EXPECT_EQ(*without_admin, expected);
  // Trailing bytes after the item are not examined.
  Bytes trailing = *encode_database_mutation(expected);
  trailing.push_back(0xff);
  EXPECT_TRUE(decode_database_mutation(trailing));
  // The positional form of a project drop.
  const Bytes array_form = build([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(3));
    QV_CHECK(e.write_text("drop_project"));
    QV_CHECK(e.write_bytes(project_id(3).uuid.bytes()));
    return e.write_bool(true);
  });
  EXPECT_EQ(*decode_database_mutation(array_form), DatabaseMutation(dbm::DropProject{project_id(3), true}));
  // A UUID as text.
  const Bytes text_id = build([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_field("type", "create_project"));
    QV_CHECK(e.write_field("id", project_id(3).uuid.to_string()));
    return e.write_field("display_name", "x");
  });
  EXPECT_EQ(*decode_database_mutation(text_id), DatabaseMutation(dbm::CreateProject{project_id(3), "x"}));

  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  auto note = [](cbor::Encoder& e) { return e.write_field("note", 1u); };
  const std::vector<Case> cases = {
      {"missing temporal", graph_map(nullptr, "temporal"), "missing field `temporal`"},
      {"unknown key", graph_map(note), "unknown field `note`"},
      {"type twice", graph_map([](cbor::Encoder& e) { return e.write_field("type", "graph"); }),
       "duplicate field `type`"},
      {"graph twice", graph_map([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_text("graph"));
         return e.write_array_head(0);
       }),
       "duplicate field `graph`"},
      {"index beyond", graph_map([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_uint(6));
         return e.write_null();
       }),
       "invalid value"},
      {"no type", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         return e.write_field("id", "x");
       }),
       "missing field `type`"},
      {"integer type", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         return e.write_field("type", 3u);
       }),
       "invalid type"},
      {"unknown variant", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         return e.write_field("type", "merge");
       }),
       "unknown variant `merge`, expected one of `create_project`, `rename_project`, `drop_project`, `graph`, "
       "`broker`, `embedding_profile`, `security`"},
      {"not a map", build([](cbor::Encoder& e) { return e.write_uint(1); }),
       "expected internally tagged enum DatabaseMutation"},
      {"short uuid", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(3));
         QV_CHECK(e.write_field("type", "drop_project"));
         QV_CHECK(e.write_text("id"));
         QV_CHECK(e.write_bytes(std::span(project_id(0).uuid.bytes().data(), 15)));
         return e.write_field("cascade", false);
       }),
       "UUID parsing failed: "},
      {"truncated", Bytes{0xa3, 0x64, 't', 'y'}, "database mutation payload is invalid: "},
  };
  for (const auto& c : cases) {
    const std::string message = decode_error(c.bytes);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(message.rfind("database mutation payload is invalid: ", 0), 0u) << c.what;
  }
}

TEST(DatabaseMutationRecord, NestedRecordsSkipUnknownKeys) {
  const Bytes plain = *encode_database_mutation(full_graph_write());
  auto root = *cbor::decode_item(plain);
  // "note" inside "validation" and inside the temporal element is skipped.
  const Bytes noted = build([&](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(root.map_size()));
    for (std::size_t i = 0; i < root.map_size(); ++i) {
      QV_CHECK(root.key(i).encode(e));
      const auto key = root.key(i).str();
      if (key == "validation" || key == "temporal") {
        const cbor::Item& record = key == "validation" ? root.value(i) : root.value(i).elements()[0];
        if (key == "temporal") QV_CHECK(e.write_array_head(1));
        QV_CHECK(e.write_map_head(record.map_size() + 1));
        for (std::size_t k = 0; k < record.map_size(); ++k) {
          QV_CHECK(record.key(k).encode(e));
          QV_CHECK(record.value(k).encode(e));
        }
        QV_CHECK(e.write_field("note", 1u));
      } else {
        QV_CHECK(root.value(i).encode(e));
      }
    }
    return {};
  });
  auto back = decode_database_mutation(noted);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, DatabaseMutation(full_graph_write()));
}

TEST(DatabaseMutationRecord, AdministrativeReader) {
  auto read = [](const Bytes& bytes) { return read_administrative(*cbor::decode_item(bytes)); };
  auto map = [](std::initializer_list<std::pair<const char*, std::function<types::Result<void>(cbor::Encoder&)>>> fs) {
    return build([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(fs.size()));
      for (const auto& [k, v] : fs) {
        QV_CHECK(e.write_text(k));
        QV_CHECK(v(e));
      }
      return {};
    });
  };
  auto text = [](const char* s) { return [s](cbor::Encoder& e) { return e.write_text(s); }; };
  auto uint = [](std::uint64_t v) { return [v](cbor::Encoder& e) { return e.write_uint(v); }; };
  // Keys in reverse order, the tag as its index: DropIndex.
  auto reversed = read(map(
      {{"if_exists", [](cbor::Encoder& e) { return e.write_bool(true); }}, {"name", text("i")}, {"type", uint(3)}}));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(*reversed, AdministrativeMutation(admin::DropIndex{"i", true}));
  auto message = [&](const Bytes& b) {
    auto r = read(b);
    return r ? std::string() : r.error().describe();
  };
  EXPECT_EQ(message(map({{"type", text("rebuild_index")}, {"name", text("x")}, {"comment", text("c")}})),
            "unknown field `comment`, expected `name`");
  EXPECT_EQ(message(map({{"type", text("drop_constraint")}, {"name", text("x")}, {"comment", text("c")}})),
            "unknown field `comment`, expected `name` or `if_exists`");
  EXPECT_NE(message(map({{"type", uint(9)}})).find("variant index 0 <= i < 9"), std::string::npos);
  EXPECT_NE(message(map({{"type", text("create_rollup")},
                         {"name", text("r")},
                         {"label", text("L")},
                         {"property", text("p")},
                         {"hopping", [](cbor::Encoder& e) { return e.write_bool(false); }},
                         {"width_nanos", uint(1)},
                         {"align_nanos", uint(0)}}))
                .find("missing field `aggregates`"),
            std::string::npos);
  EXPECT_NE(message(map({{"type", text("declare_temporal")},
                         {"entity_kind", text("Node")},
                         {"label_or_type", text("L")},
                         {"property", text("p")},
                         {"scalar_type", text("FLOAT")},
                         {"retention_nanos", uint(UINT64_MAX)}}))
                .find("i64"),
            std::string::npos);
  const Bytes positional_short = build([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(2));
    QV_CHECK(e.write_text("drop_index"));
    return e.write_text("x");
  });
  EXPECT_EQ(message(positional_short),
            "invalid length 1, expected struct variant AdministrativeMutation::DropIndex with 2 elements");
  const Bytes positional_long = build([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(3));
    QV_CHECK(e.write_text("rebuild_index"));
    QV_CHECK(e.write_text("x"));
    return e.write_text("y");
  });
  EXPECT_EQ(message(positional_long), "invalid length 2, expected 1 element in sequence");
}

TEST(DatabaseMutationRecord, EnvelopeMustMatchThePayload) {
  const DatabaseMutation graph = full_graph_write();
  EXPECT_TRUE(validate_database_envelope(0, project_id(1), graph));
  EXPECT_FALSE(validate_database_envelope(0, project_id(9), graph));
  EXPECT_FALSE(validate_database_envelope(0, std::nullopt, graph));
  EXPECT_FALSE(validate_database_envelope(1, project_id(1), graph));
  const DatabaseMutation create = dbm::CreateProject{project_id(1), "x"};
  EXPECT_TRUE(validate_database_envelope(5, project_id(1), create));
  auto wrong = validate_database_envelope(0, project_id(1), create);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), types::ErrorCode::CorruptStorage);
  EXPECT_EQ(wrong.error().message(), "database mutation envelope does not match its payload");
}

}  // namespace
}  // namespace qv::server::mutation_record_test
