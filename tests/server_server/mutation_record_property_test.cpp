// Generated mutation records of every kind, over a table of shapes: the
// bounded CBOR encoding equals the unbounded one byte for byte, the commit
// path's form reads back to the same record, and one byte less of bound is
// always refused. Seeds are fixed, so a failure names a reproducible case.

#include <gtest/gtest.h>

#include <random>

#include "server/server/compact_broker_forms.h"
#include "server/server/database_mutation.h"
#include "types/bounded_encoding.h"

namespace qv::server::mutation_record_property_test {
namespace {

namespace cbor = types::cbor;
using C = broker::BrokerCommand;

// How large the generated parts may be.
struct Shape {
  const char* name;
  std::size_t items;  // graph mutations, samples, batch records, list entries
  std::size_t text;   // longest text
  std::size_t blob;   // longest byte string
};

constexpr Shape kShapes[] = {
    {"empty", 0, 0, 0},
    {"minimal", 1, 1, 1},
    {"strings held in the item", 3, 16, 16},
    {"one-byte lengths", 6, 255, 255},
    {"two- and four-byte lengths", 4, 1000, 70'000},
    {"many records", 400, 12, 8},
};

class Gen {
 public:
  Gen(std::uint64_t seed, const Shape& shape) : rng_(seed), shape_(shape) {}

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool coin() { return (rng_() & 1) != 0; }
  std::size_t count() { return below(shape_.items + 1); }

  // Integers on both sides of every head-length boundary.
  std::uint64_t u64() {
    static constexpr std::uint64_t kEdges[] = {0,     1,     23,          24,          255,       256,
                                               65535, 65536, 0xffffffffu, 0x100000000, UINT64_MAX};
    return coin() ? kEdges[below(std::size(kEdges))] : rng_() >> below(64);
  }
  std::int64_t i64() {
    const auto v = static_cast<std::int64_t>(u64() >> 1);
    return coin() ? v : -v - 1;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }

  // Valid UTF-8: ASCII with some two- and three-byte characters.
  std::string text() {
    const std::size_t n = below(shape_.text + 1);
    std::string s;
    while (s.size() < n) {
      const auto pick = below(10);
      if (pick == 0 && s.size() + 2 <= n) {
        s += "\xc3\xa9";
      } else if (pick == 1 && s.size() + 3 <= n) {
        s += "\xe6\xbc\xa2";
      } else {
        s += static_cast<char>('a' + below(26));
      }
    }
    return s;
  }
  Bytes blob() {
    Bytes b(below(shape_.blob + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  broker::ByteMap byte_map() {
    broker::ByteMap m;
    for (std::size_t i = below(3); i > 0; --i) m[text()] = blob();
    return m;
  }
  types::Uuid uuid() {
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return types::Uuid(b);
  }
  types::ProjectId project() { return types::ProjectId{uuid()}; }
  template <typename T>
  std::optional<T> maybe(T v) {
    return coin() ? std::optional<T>(std::move(v)) : std::nullopt;
  }

  types::ScalarValue value() {
    switch (below(8)) {
      case 0: return types::ScalarValue::boolean(coin());
      case 1: return types::ScalarValue::integer(i64());
      case 2: return types::ScalarValue::float_(static_cast<double>(i64()) / 7.0);
      case 3: return types::ScalarValue::string(text());
      case 4: return types::ScalarValue::bytes(blob());
      case 5: return types::ScalarValue::date(i64() % 1'000'000);
      case 6: return types::ScalarValue::local_time(static_cast<std::int64_t>(below(86'400'000'000'000ull)));
      default: return types::ScalarValue::null();
    }
  }
  std::vector<graph::PropertyPair> properties() {
    std::vector<graph::PropertyPair> out;
    for (std::size_t i = below(4); i > 0; --i) {
      types::ScalarValue v = value();
      if (v.is_null()) v = types::ScalarValue::integer(0);
      out.emplace_back(graph::StorePropertyId(u64()), std::move(v));
    }
    return out;
  }
  std::vector<graph::StoreLabelId> labels() {
    std::vector<graph::StoreLabelId> out;
    for (std::size_t i = below(4); i > 0; --i) out.emplace_back(u64());
    return out;
  }
  types::Layer layer() { return static_cast<types::Layer>(below(3)); }

  // One graph mutation of the given case.
  graph::GraphMutation graph_mutation(std::size_t kind) {
    namespace gm = graph::mutation;
    switch (kind) {
      case 0: return gm::DeclareLabel{text(), graph::StoreLabelId(u64())};
      case 1: return gm::DeclareProperty{text(), graph::StorePropertyId(u64())};
      case 2: return gm::DeclareRelationshipType{text(), graph::StoreRelationshipTypeId(u64())};
      case 3: {
        gm::InsertNode n;
        n.input.id = types::NodeId{u64()};
        n.input.layer = layer();
        n.input.revision = u64();
        n.input.labels = labels();
        n.input.properties = properties();
        return n;
      }
      case 4: {
        gm::InsertEdge e;
        e.input.id = types::EdgeId{u64()};
        e.input.source = types::NodeId{u64()};
        e.input.target = types::NodeId{u64()};
        e.input.relationship_type = graph::StoreRelationshipTypeId(u64());
        e.input.layer = layer();
        e.input.revision = u64();
        e.input.properties = properties();
        return e;
      }
      case 5: return gm::SetNodeProperty{types::NodeId{u64()}, graph::StorePropertyId(u64()), value(), u64()};
      case 6: return gm::AddNodeLabels{types::NodeId{u64()}, labels(), u64()};
      case 7: return gm::RemoveNodeLabels{types::NodeId{u64()}, labels(), u64()};
      case 8: return gm::SetEdgeProperty{types::EdgeId{u64()}, graph::StorePropertyId(u64()), value(), u64()};
      case 9: return gm::DeleteNode{types::NodeId{u64()}, coin(), u64()};
      default: return gm::DeleteEdge{types::EdgeId{u64()}, u64()};
    }
  }

  graph::EmbeddingProfile profile() {
    graph::Digest32 model{}, tokenizer{};
    for (auto& x : model) x = static_cast<std::uint8_t>(rng_());
    for (auto& x : tokenizer) x = static_cast<std::uint8_t>(rng_());
    return *graph::EmbeddingProfile::new_(model, tokenizer, 1 + static_cast<std::uint32_t>(below(2048)),
                                          coin() ? graph::EmbeddingDType::F16 : graph::EmbeddingDType::Bf16, coin(),
                                          static_cast<graph::Similarity>(below(3)));
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (std::size_t i = below(4); i > 0; --i) out.push_back(text());
    return out;
  }

  AdministrativeMutation administrative(std::size_t kind) {
    switch (kind) {
      case 0: return admin::CreateIndex{text(), "Range", text(), texts()};
      case 1: return admin::RebuildIndex{text()};
      case 2: return admin::DropIndex{text(), coin()};
      case 3: return admin::CreateConstraint{text(), text(), text()};
      case 4: return admin::DropConstraint{text(), coin()};
      case 5: return admin::InitializeSemantic{profile(), u64()};
      case 6:
        return admin::DeclareTemporal{coin() ? types::EntityKind::Node : types::EntityKind::Relationship, text(),
                                      text(), text(), i64()};
      case 7:
        return admin::CreateRollup{text(), text(), text(), coin(), i64(), maybe(i64()), i64(), maybe(text()), texts()};
      default: {
        admin::CreateEmbedding e{text(), u64(), u64(), u64(), text(), profile(), {}};
        for (std::size_t i = count(); i > 0; --i) {
          EmbeddingRow row{u64(), {}, u64()};
          for (std::size_t k = below(8); k > 0; --k) row.words.push_back(static_cast<std::uint16_t>(rng_()));
          e.rows.push_back(std::move(row));
        }
        return e;
      }
    }
  }

  // A graph write with every part filled; `admin_kind` 9 leaves it null.
  dbm::Graph graph_write(std::size_t admin_kind) {
    dbm::Graph g;
    g.project = project();
    g.validation.snapshot = {u64(), u64()};
    for (std::size_t i = below(3); i > 0; --i) {
      const auto e = coin() ? cypher::EntityDependency::node(u64()) : cypher::EntityDependency::relationship(u64());
      g.validation.dependencies.entities[e] = u64();
      if (coin()) g.validation.dependencies.write_targets.insert(e);
    }
    if (coin()) g.validation.dependencies.predicates[{cypher::DependencyKind::Label, text()}] = u64();
    // Every case at least once when the shape allows more than a few.
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) g.mutations.push_back(graph_mutation(n >= 11 ? i % 11 : below(11)));
    for (std::size_t i = below(shape_.items / 4 + 2); i > 0; --i) {
      PersistedTemporalMutation t;
      t.entity_kind = coin() ? types::EntityKind::Node : types::EntityKind::Relationship;
      t.target = u64();
      t.sample.entity_id = t.target;
      t.sample.property = types::PropertyId{u64()};
      t.sample.event_time_nanos = i64();
      t.sample.sequence_index = u64();
      t.sample.value = value();
      t.uses_commit_time = coin();
      g.temporal.push_back(std::move(t));
    }
    for (std::size_t i = below(3); i > 0; --i) {
      if (coin()) {
        std::vector<std::uint16_t> words(below(16));
        for (auto& w : words) w = static_cast<std::uint16_t>(rng_());
        g.vectors.push_back(graph::ResolvedVectorMutation::upsert(types::PropertyId{u64()}, u64(), words, u64()));
      } else {
        g.vectors.push_back(graph::ResolvedVectorMutation::remove(types::PropertyId{u64()}, u64(), u64()));
      }
    }
    if (admin_kind < 9) g.administrative = administrative(admin_kind);
    return g;
  }

  broker::RetentionPolicy retention() { return {maybe(u64()), maybe(u64())}; }

  // One broker command of each of the 30 kinds, in order.
  C broker_command(std::size_t kind) {
    const types::ProjectId p = project();
    switch (kind) {
      case 0: return C::CreateTopic{p, text(), static_cast<std::uint16_t>(u64()), retention()};
      case 1: return C::SetTopicRetention{p, text(), retention()};
      case 2: return C::DeleteTopic{p, text()};
      case 3: return C::ClearTopic{p, text()};
      case 4: return C::CreateExchange{p, text(), static_cast<broker::AmqpExchangeKind>(below(3)), coin(), coin()};
      case 5:
        return C::CreateQueue{p,
                              text(),
                              coin() ? broker::QueueKind::Stream : broker::QueueKind::Classic,
                              coin(),
                              coin(),
                              maybe(text()),
                              maybe(text()),
                              retention(),
                              maybe(uuid()),
                              coin()};
      case 6: return C::SetQueueRetention{p, text(), retention()};
      case 7: return C::RegisterConsumer{p, text(), uuid(), u64()};
      case 8: return C::UnregisterConsumer{p, text(), uuid(), u64()};
      case 9: return C::ReleaseConnection{p, uuid()};
      case 10: return C::BindQueue{p, text(), text(), text()};
      case 11: return C::UnbindQueue{p, text(), text(), text()};
      case 12: return C::PurgeQueue{p, text()};
      case 13: return C::DeleteQueue{p, text(), coin(), coin()};
      case 14: return C::DeleteExchange{p, text(), coin()};
      case 15: {
        C::PublishKafkaBatch b{p, text(), static_cast<std::int32_t>(i64()), i64(), {}};
        // Sometimes every record has one value: the uniform compact form.
        const bool uniform = coin();
        const Bytes shared = blob();
        for (std::size_t i = count(); i > 0; --i) {
          b.records.push_back({maybe(i64()), maybe(blob()), byte_map(), uniform ? shared : blob(), false});
        }
        return b;
      }
      case 16: return C::PublishAmqp{p, text(), text(), coin(), i64(), byte_map(), byte_map(), blob()};
      case 17: {
        C::PublishAmqpBatch b{p, i64(), {}};
        for (std::size_t i = count(); i > 0; --i) {
          b.records.push_back({text(), text(), coin(), byte_map(), byte_map(), blob()});
        }
        return b;
      }
      case 18: {
        C::PublishAmqpUniformBatch b{p, i64(), text(), text(), coin(), byte_map(), byte_map(), {}};
        for (std::size_t i = count(); i > 0; --i) b.payloads.push_back(blob());
        return b;
      }
      case 19:
        return C::CommitOffset{p,
                               text(),
                               text(),
                               static_cast<std::int32_t>(i64()),
                               u64(),
                               maybe(static_cast<std::int32_t>(i64())),
                               maybe(text())};
      case 20: return C::JoinGroup{p, text(), text(), u32(), i64(), byte_map()};
      case 21: return C::SyncGroup{p, text(), static_cast<std::int32_t>(i64()), byte_map()};
      case 22: return C::LeaveGroup{p, text(), text()};
      case 23: return C::HeartbeatGroup{p, text(), static_cast<std::int32_t>(i64()), text(), i64()};
      case 24: return C::Ack{p, text(), uuid(), u64(), u64(), coin()};
      case 25: return C::Nack{p, text(), uuid(), u64(), u64(), coin(), coin()};
      case 26: {
        static constexpr broker::StreamOffset kOffsets[] = {broker::StreamOffset::first(), broker::StreamOffset::last(),
                                                            broker::StreamOffset::next()};
        const auto pick = below(5);
        const broker::StreamOffset offset = pick < 3    ? kOffsets[pick]
                                            : pick == 3 ? broker::StreamOffset::at(u64())
                                                        : broker::StreamOffset::from_time(i64());
        return C::DeliverQueue{p, text(), offset, u32(), uuid(), u64(), coin(), i64()};
      }
      case 27: return C::RenewDeliveryLease{p, uuid(), i64()};
      case 28: return C::ReleaseDeliveryLease{p, uuid()};
      default: return C::Retain{p, i64()};
    }
  }

  CredentialRecord credential() {
    CredentialRecord r;
    r.credential_id = u64();
    for (auto& x : r.certificate_fingerprint) x = static_cast<std::uint8_t>(rng_());
    r.project_id = project();
    r.protocols = static_cast<std::uint8_t>(below(16));
    r.operations = static_cast<std::uint8_t>(below(16));
    r.layers = static_cast<std::uint8_t>(below(8));
    r.expires_at_millis = i64();
    r.revoked_at_index = maybe(u64());
    return r;
  }
  Fingerprint fingerprint() {
    Fingerprint f{};
    for (auto& x : f) x = static_cast<std::uint8_t>(rng_());
    return f;
  }

  // One record of every kind the log holds.
  std::vector<DatabaseMutation> every_kind() {
    std::vector<DatabaseMutation> out;
    out.push_back(dbm::CreateProject{project(), text()});
    out.push_back(dbm::RenameProject{project(), text()});
    out.push_back(dbm::DropProject{project(), coin()});
    for (std::size_t a = 0; a <= 9; ++a) out.push_back(graph_write(a));
    for (std::size_t k = 0; k < 30; ++k) out.push_back(dbm::Broker{broker_command(k)});
    out.push_back(dbm::Security{security::RegisterCredential{credential()}});
    out.push_back(dbm::Security{security::RotateCredential{fingerprint(), credential()}});
    out.push_back(dbm::Security{security::RevokeCredential{fingerprint()}});
    out.push_back(dbm::Security{security::CleanupExpired{}});
    for (std::uint8_t k = 0; k < 4; ++k) {
      EmbeddingProfileCommand c;
      c.kind = static_cast<EmbeddingProfileCommand::Kind>(k);
      c.project = project();
      if (k == 0) {
        c.profile = profile();
      } else {
        c.profile_hash = fingerprint();
      }
      out.push_back(dbm::EmbeddingProfile{c});
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  const Shape& shape_;
};

TEST(DatabaseMutationRecordProperty, BoundedAndUnboundedEncodingsAreByteIdentical) {
  std::size_t checked = 0, compact = 0;
  for (const Shape& shape : kShapes) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      Gen gen(seed * 7919 + shape.items, shape);
      for (const DatabaseMutation& m : gen.every_kind()) {
        SCOPED_TRACE(::testing::Message() << shape.name << ", seed " << seed << ", " << mutation_name(m));
        const Bytes plain = *encode_database_mutation(m);
        // The CBOR form under a bound it exactly fits and under no real bound.
        for (std::uint64_t limit : {std::uint64_t{plain.size()}, UINT64_MAX}) {
          auto bounded = types::encode_database_value_bounded(
              [&](cbor::Encoder& enc) { return encode_mutation(enc, m); }, "mutation", limit);
          ASSERT_TRUE(bounded) << bounded.error().message();
          ASSERT_EQ(*bounded, plain);
        }
        // The commit path's form: the same bytes unless a compact broker form
        // applies; either reads back to the record.
        auto logged = encode_database_mutation_bounded(m, UINT64_MAX);
        ASSERT_TRUE(logged) << logged.error().message();
        if (is_compact_broker_payload(*logged)) {
          ++compact;
        } else {
          ASSERT_EQ(*logged, plain);
        }
        for (const Bytes* bytes : {&plain, static_cast<const Bytes*>(&*logged)}) {
          auto back = decode_database_mutation(*bytes);
          ASSERT_TRUE(back) << back.error().message();
          ASSERT_EQ(*back, m);
        }
        // One byte less: refused, whichever item the bound falls in.
        auto refused = encode_database_mutation_bounded(m, logged->size() - 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), types::ErrorCode::WriteAdmissionFull);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, std::size(kShapes) * 4 * 51);
  EXPECT_GT(compact, 0u);
}

}  // namespace
}  // namespace qv::server::mutation_record_property_test
