#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cypher/bind/transaction_dependencies.h"
#include "types/bounded_encoding.h"

namespace qv::cypher::transaction_dependencies_test {
namespace {

namespace cbor = types::cbor;
using Bytes = std::vector<std::uint8_t>;

Bytes encode(const TransactionDependencies& d) {
  Bytes out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(d.serialize(enc));
  return out;
}

Bytes build(const std::function<types::Result<void>(cbor::Encoder&)>& write) {
  Bytes out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(write(enc));
  return out;
}

cbor::DecodeResult<TransactionDependencies> decode(const Bytes& bytes) {
  auto item = cbor::decode_item(bytes);
  if (!item) return std::unexpected(item.error());
  return TransactionDependencies::deserialize(*item);
}

std::string error_of(const Bytes& bytes) {
  auto r = decode(bytes);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().describe();
}

TransactionDependencies sample() {
  TransactionDependencies d;
  d.entities[EntityDependency::relationship(1)] = 9;
  d.entities[EntityDependency::node(5)] = 3;
  d.predicates[{DependencyKind::Property, "a"}] = 4;
  d.predicates[{DependencyKind::Label, "z"}] = 2;
  d.predicates[{DependencyKind::Label, "ab"}] = 2;
  d.predicates[{DependencyKind::Label, "a"}] = 7;
  d.write_targets.insert(EntityDependency::relationship(1));
  d.write_targets.insert(EntityDependency::node(7));
  return d;
}

TEST(TransactionDependencies, EmptyRecordBytes) {
  const Bytes expected = {0xA3, 0x68, 'e', 'n', 't', 'i', 't', 'i', 'e', 's',  0xA0, 0x6A, 'p',
                          'r',  'e',  'd', 'i', 'c', 'a', 't', 'e', 's', 0xA0, 0x6D, 'w',  'r',
                          'i',  't',  'e', '_', 't', 'a', 'r', 'g', 'e', 't',  's',  0x80};
  EXPECT_EQ(encode({}), expected);
  EXPECT_EQ(*decode(expected), TransactionDependencies{});
}

TEST(TransactionDependencies, WrittenInTheRecordsOrder) {
  TransactionDependencies d;
  d.entities[EntityDependency::node(7)] = 3;
  d.predicates[{DependencyKind::Label, "L"}] = 2;
  d.write_targets.insert(EntityDependency::node(7));
  // {"entities": {{"Node": 7}: 3}, "predicates": {{"kind": "Label", "name": "L"}: 2}, "write_targets": [{"Node": 7}]}
  const Bytes expected = build([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_text("entities"));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_field("Node", 7u));
    QV_CHECK(e.write_uint(3));
    QV_CHECK(e.write_text("predicates"));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("kind", "Label"));
    QV_CHECK(e.write_field("name", "L"));
    QV_CHECK(e.write_uint(2));
    QV_CHECK(e.write_text("write_targets"));
    QV_CHECK(e.write_array_head(1));
    QV_CHECK(e.write_map_head(1));
    return e.write_field("Node", 7u);
  });
  EXPECT_EQ(encode(d), expected);
  EXPECT_EQ(*decode(expected), d);
}

TEST(TransactionDependencies, OrderingOfEntitiesAndStamps) {
  const Bytes bytes = encode(sample());
  auto item = *cbor::decode_item(bytes);
  // Node 5 before relationship 1.
  const auto& entities = item.value(0);
  EXPECT_EQ(entities.key(0).key(0).str(), "Node");
  EXPECT_EQ(entities.key(1).key(0).str(), "Relationship");
  // Label a < Label ab < Label z < Property a.
  const auto& predicates = item.value(1);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < predicates.map_size(); ++i) {
    names.push_back(std::string(predicates.key(i).value(0).str()) + ":" +
                    std::string(predicates.key(i).value(1).str()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Label:a", "Label:ab", "Label:z", "Property:a"}));
  EXPECT_EQ(*decode(bytes), sample());
}

TEST(TransactionDependencies, LenientForms) {
  const TransactionDependencies d = sample();
  const Bytes map_form = encode(d);
  auto item = *cbor::decode_item(map_form);
  // The array form, keys as field indexes or byte strings, an unknown key, {0: 7} for a node.
  const Bytes alternative = build([&](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(4));
    QV_CHECK(e.write_uint(0));
    QV_CHECK(item.value(0).encode(e));
    QV_CHECK(e.write_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("predicates"), 10)));
    QV_CHECK(item.value(1).encode(e));
    QV_CHECK(e.write_uint(9));  // names no field: skipped
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_field("x", "y"));
    QV_CHECK(e.write_text("write_targets"));
    QV_CHECK(e.write_array_head(3));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_uint(0));
    QV_CHECK(e.write_uint(7));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_field("Node", 7u));  // a repeat collapses
    QV_CHECK(e.write_map_head(1));
    return e.write_field("Relationship", 1u);
  });
  EXPECT_EQ(*decode(alternative), d);
  const Bytes array_form = build([&](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(3));
    for (std::size_t i = 0; i < 3; ++i) QV_CHECK(item.value(i).encode(e));
    return {};
  });
  EXPECT_EQ(*decode(array_form), d);
  // A repeated entity key keeps its last revision; a stamp as [kind index, name].
  const Bytes repeats = build([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_text("entities"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_field("Node", 1u));
    QV_CHECK(e.write_uint(1));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_field("Node", 1u));
    QV_CHECK(e.write_uint(2));
    QV_CHECK(e.write_text("predicates"));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_array_head(2));
    QV_CHECK(e.write_uint(2));
    QV_CHECK(e.write_text("L"));
    QV_CHECK(e.write_uint(5));
    QV_CHECK(e.write_text("write_targets"));
    return e.write_array_head(0);
  });
  auto r = decode(repeats);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->entities.at(EntityDependency::node(1)), 2u);
  EXPECT_EQ(r->predicates.at(DependencyStamp{DependencyKind::Label, "L"}), 5u);
}

TEST(TransactionDependencies, Refusals) {
  auto record = [](const std::function<types::Result<void>(cbor::Encoder&)>& entities_value) {
    return build([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(3));
      QV_CHECK(e.write_text("entities"));
      QV_CHECK(entities_value(e));
      QV_CHECK(e.write_text("predicates"));
      QV_CHECK(e.write_map_head(0));
      QV_CHECK(e.write_text("write_targets"));
      return e.write_array_head(0);
    });
  };
  auto one_entity = [&](const std::function<types::Result<void>(cbor::Encoder&)>& key) {
    return record([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(key(e));
      return e.write_uint(1);
    });
  };
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"twice", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(2));
         QV_CHECK(e.write_field("entities", [](cbor::Encoder& x) { return x.write_map_head(0); }));
         return e.write_field("entities", [](cbor::Encoder& x) { return x.write_map_head(0); });
       }),
       "duplicate field `entities`"},
      {"missing", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         return e.write_field("write_targets", [](cbor::Encoder& x) { return x.write_array_head(0); });
       }),
       "missing field `entities`"},
      {"short array", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_array_head(2));
         QV_CHECK(e.write_map_head(0));
         return e.write_map_head(0);
       }),
       "struct TransactionDependencies with 3 elements"},
      {"long array", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_array_head(4));
         QV_CHECK(e.write_map_head(0));
         QV_CHECK(e.write_map_head(0));
         QV_CHECK(e.write_array_head(0));
         return e.write_null();
       }),
       "invalid length 4"},
      {"text", build([](cbor::Encoder& e) { return e.write_text("x"); }), "invalid type"},
      {"entities array", record([](cbor::Encoder& e) { return e.write_array_head(0); }), "invalid type"},
      {"unknown variant", one_entity([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         return e.write_field("Edge", 1u);
       }),
       "unknown variant `Edge`, expected `Node` or `Relationship`"},
      {"variant index", one_entity([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         QV_CHECK(e.write_uint(2));
         return e.write_uint(1);
       }),
       "variant index 0 <= i < 2"},
      {"negative id", one_entity([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(1));
         QV_CHECK(e.write_text("Node"));
         return e.write_int(-1);
       }),
       "negative"},
      {"bare name", one_entity([](cbor::Encoder& e) { return e.write_text("Node"); }), "invalid type"},
      {"two entries", one_entity([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(2));
         QV_CHECK(e.write_field("Node", 1u));
         return e.write_field("Node", 2u);
       }),
       "invalid value"},
      {"unknown kind", build([](cbor::Encoder& e) -> types::Result<void> {
         QV_CHECK(e.write_map_head(3));
         QV_CHECK(e.write_field("entities", [](cbor::Encoder& x) { return x.write_map_head(0); }));
         QV_CHECK(e.write_text("predicates"));
         QV_CHECK(e.write_map_head(1));
         QV_CHECK(e.write_map_head(2));
         QV_CHECK(e.write_field("kind", "Labels"));
         QV_CHECK(e.write_field("name", "x"));
         QV_CHECK(e.write_uint(1));
         return e.write_field("write_targets", [](cbor::Encoder& x) { return x.write_array_head(0); });
       }),
       "unknown variant `Labels`"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(error_of(c.bytes).find(c.message), std::string::npos) << c.what << ": " << error_of(c.bytes);
  }
}

TEST(TransactionDependencies, BoundedWriterStopsAtItsLimit) {
  const Bytes whole = encode(sample());
  types::BoundedEncoding exact(whole.size());
  ASSERT_TRUE(sample().serialize(exact));
  EXPECT_EQ(exact.bytes(), whole);
  types::BoundedEncoding short_by_one(whole.size() - 1);
  auto r = sample().serialize(short_by_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bounded encoding limit exceeded");
  EXPECT_TRUE(short_by_one.exceeded());
}

TEST(TransactionDependencies, CloneIsEqualAndIndependent) {
  TransactionDependencies source = sample();
  TransactionDependencies copy = source.clone();
  EXPECT_EQ(copy, source);
  copy.entities[EntityDependency::node(99)] = 1;
  EXPECT_FALSE(source.entities.contains(EntityDependency::node(99)));
}

// The read set is a sorted vector standing in for an ordered map: every way
// of filling it (assignment, merging batches, decoding pairs in any order)
// must leave what the same steps leave in std::map, entry for entry and in
// the same order, since the record's bytes follow that order.
TEST(TransactionDependencies, EntityReadsActAsAnOrderedMap) {
  using Pair = EntityReads::value_type;
  using Model = std::map<EntityDependency, std::uint64_t>;
  auto same = [](const EntityReads& reads, const Model& model) {
    return std::vector<Pair>(reads.begin(), reads.end()) == std::vector<Pair>(model.begin(), model.end());
  };
  // Few ids, both kinds, so that batches overlap each other and themselves.
  std::uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  auto entity = [&] {
    const std::uint64_t r = next();
    return r % 3 == 0 ? EntityDependency::relationship(r % 23) : EntityDependency::node(r % 29);
  };
  EntityReads reads;
  Model model;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = next() % (round % 10 == 0 ? 1 : 40);
    if (round % 3 == 0) {
      // Assignment one entity at a time.
      for (std::size_t i = 0; i < n; ++i) {
        const auto e = entity();
        const std::uint64_t revision = next() % 1000;
        reads[e] = revision;
        model[e] = revision;
      }
    } else {
      // A filed batch: ascending, no repeats, replacing what it names.
      Model batch;
      for (std::size_t i = 0; i < n; ++i) batch[entity()] = next() % 1000;
      reads.merge(std::vector<Pair>(batch.begin(), batch.end()));
      for (const auto& [e, revision] : batch) model[e] = revision;
    }
    ASSERT_TRUE(same(reads, model));
  }
  for (const auto& [e, revision] : model) {
    EXPECT_TRUE(reads.contains(e));
    EXPECT_EQ(reads.at(e), revision);
  }
  EXPECT_FALSE(reads.contains(EntityDependency::node(1000)));
  EXPECT_THROW((void)reads.at(EntityDependency::node(1000)), std::out_of_range);

  // Decoded pairs in any order: ascending, the last occurrence of each entity
  // wins, and the record encodes exactly as one filled in ascending order.
  std::vector<Pair> pairs;
  Model last;
  for (int i = 0; i < 300; ++i) {
    const auto e = entity();
    const std::uint64_t revision = next() % 1000;
    pairs.emplace_back(e, revision);
    last[e] = revision;
  }
  EXPECT_TRUE(same(EntityReads::from_pairs(pairs), last));
  Bytes shuffled = build([&](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_text("entities"));
    QV_CHECK(e.write_map_head(pairs.size()));
    for (const auto& [entity, revision] : pairs) {
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(e.write_field(entity.kind == EntityDependency::Kind::Node ? "Node" : "Relationship", entity.id));
      QV_CHECK(e.write_uint(revision));
    }
    QV_CHECK(e.write_text("predicates"));
    QV_CHECK(e.write_map_head(0));
    QV_CHECK(e.write_text("write_targets"));
    return e.write_array_head(0);
  });
  auto decoded = decode(shuffled);
  ASSERT_TRUE(decoded) << decoded.error().describe();
  TransactionDependencies ascending;
  for (const auto& [e, revision] : last) ascending.entities[e] = revision;
  EXPECT_EQ(*decoded, ascending);
  EXPECT_EQ(encode(*decoded), encode(ascending));
}

// The write targets are a sorted vector standing in for an ordered set:
// targets in any order, repeated, read at any point between inserts (a read
// merges what was held aside), must leave what std::set leaves, in its order,
// and two sets of the same targets built in different orders are equal and
// encode alike.
TEST(TransactionDependencies, EntityTargetsActAsAnOrderedSet) {
  using Model = std::set<EntityDependency>;
  auto same = [](const EntityTargets& targets, const Model& model) {
    return std::vector<EntityDependency>(targets.begin(), targets.end()) ==
           std::vector<EntityDependency>(model.begin(), model.end());
  };
  std::uint64_t seed = 11;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  auto entity = [&] {
    const std::uint64_t r = next();
    return r % 3 == 0 ? EntityDependency::relationship(r % 23) : EntityDependency::node(r % 29);
  };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    EntityTargets targets;
    Model model;
    std::vector<EntityDependency> order;
    const std::size_t n = next() % 60;
    for (std::size_t i = 0; i < n; ++i) {
      // Runs ascending now and then, as a bulk DELETE names its nodes after
      // their relationships (which sort later).
      const auto e = round % 4 == 0 && !order.empty() && order.back().id < 1000
                         ? EntityDependency{order.back().kind, order.back().id + 1 + next() % 2}
                         : entity();
      targets.insert(e);
      model.insert(e);
      order.push_back(e);
      if (next() % 8 == 0) {
        const auto probe = entity();
        ASSERT_EQ(targets.contains(probe), model.contains(probe));
        ASSERT_EQ(targets.size(), model.size());
      }
    }
    ASSERT_TRUE(same(targets, model));
    ASSERT_EQ(targets.empty(), model.empty());
    // The same targets in reverse order, left unread until compared.
    TransactionDependencies a, b;
    for (const auto& e : order) a.write_targets.insert(e);
    for (auto it = order.rbegin(); it != order.rend(); ++it) b.write_targets.insert(*it);
    const TransactionDependencies copy = b.clone();
    // Moved on before any read, as a statement hands its dependencies on.
    TransactionDependencies moved_from = b.clone();
    const TransactionDependencies moved = std::move(moved_from);
    EXPECT_TRUE(std::equal(moved.write_targets.begin(), moved.write_targets.end(), model.begin(), model.end()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(copy, b);
    EXPECT_EQ(encode(a), encode(b));
    auto decoded = decode(encode(a));
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(*decoded, a);
  }
}

}  // namespace
}  // namespace qv::cypher::transaction_dependencies_test
