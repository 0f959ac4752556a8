// The database mutation record in the log: the graph write's seven entries,
// round trips, bounded and plain encodings agreeing, and strict reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "server/server/database_mutation.h"

namespace qv::server {
namespace {

namespace cbor = types::cbor;

types::ProjectId pid(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return types::ProjectId{types::Uuid(b)};
}

std::vector<DatabaseMutation> samples() {
  dbm::Graph g;
  g.project = pid(3);
  g.validation.snapshot = {2, 900};
  g.validation.dependencies.entities[{types::EntityKind::Node, 7}] = -1;
  g.validation.dependencies.write_targets.insert({types::EntityKind::Node, 7});
  return {dbm::CreateProject{pid(1), "Alpha"}, dbm::RenameProject{pid(1), "Beta"}, dbm::DropProject{pid(1), true},
          g, dbm::Graph{pid(4), {}, {}}};
}

TEST(MutationRecord, EmptyGraphWriteHasAllSevenEntries) {
  auto bytes = encode_database_mutation(dbm::Graph{pid(4), {}, {}});
  ASSERT_TRUE(bytes);
  ASSERT_FALSE(bytes->empty());
  EXPECT_EQ((*bytes)[0], 0xa7);
  auto item = cbor::decode_item(*bytes);
  ASSERT_TRUE(item);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < item->map_size(); ++i) keys.emplace_back(item->key(i).str());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "project", "validation", "graph", "temporal", "vectors",
                                            "administrative"}));
  // Three empty arrays and null close the record.
  const std::vector<std::uint8_t> tail = {0x80, 0x68, 't', 'e', 'm', 'p', 'o', 'r', 'a', 'l', 0x80, 0x67, 'v', 'e',
                                          'c', 't', 'o', 'r', 's', 0x80, 0x6e, 'a', 'd', 'm', 'i', 'n', 'i', 's',
                                          't', 'r', 'a', 't', 'i', 'v', 'e', 0xf6};
  ASSERT_GE(bytes->size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes->end() - tail.size()));
}

TEST(MutationRecord, RoundTripAndBoundedAgrees) {
  for (const auto& m : samples()) {
    auto plain = encode_database_mutation(m);
    ASSERT_TRUE(plain);
    auto bounded = encode_database_mutation_bounded(m, plain->size());
    ASSERT_TRUE(bounded) << mutation_name(m);
    EXPECT_EQ(*bounded, *plain) << mutation_name(m);
    auto over = encode_database_mutation_bounded(m, plain->size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), types::ErrorCode::WriteAdmissionFull);
    auto back = decode_database_mutation(*plain);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
  }
}

using Entries = std::vector<std::pair<std::string, const cbor::Item*>>;

// Rebuilds a record's map from its entries, reordered or edited.
std::vector<std::uint8_t> rebuild(const std::vector<std::uint8_t>& bytes,
                                  const std::function<void(Entries&)>& edit) {
  auto item = cbor::decode_item(bytes);
  Entries entries;
  for (std::size_t i = 0; i < item->map_size(); ++i) entries.emplace_back(std::string(item->key(i).str()), &item->value(i));
  edit(entries);
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  (void)enc.write_map_head(entries.size());
  for (const auto& [k, v] : entries) {
    (void)enc.write_text(k);
    (void)v->encode(enc);
  }
  return out;
}

TEST(MutationRecord, StrictReading) {
  auto bytes = *encode_database_mutation(samples()[3]);
  auto type_last = rebuild(bytes, [](auto& e) { std::rotate(e.begin(), e.begin() + 1, e.end()); });
  auto r = decode_database_mutation(type_last);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, samples()[3]);

  struct Case {
    std::string name;
    std::function<void(Entries&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown key", [](auto& e) { e.emplace_back("extra", e[0].second); }, "unknown field `extra`"},
      {"duplicate key", [](auto& e) { e.push_back(e[1]); }, "duplicate field `project`"},
      {"missing graph", [](auto& e) { e.erase(e.begin() + 3); }, "missing field `graph`"},
      {"temporal not a list", [](auto& e) { e[4].second = e[2].second; }, ""},
  };
  for (const auto& c : cases) {
    auto edited = rebuild(bytes, c.edit);
    auto bad = decode_database_mutation(edited);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().code(), types::ErrorCode::CorruptStorage) << c.name;
    EXPECT_TRUE(bad.error().message().starts_with("database mutation payload is invalid: ")) << c.name;
    if (!c.message.empty()) {
      EXPECT_NE(bad.error().message().find(c.message), std::string::npos) << bad.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::server

namespace qv::server {
namespace {

// Writes the seed corpus of the mutation fuzz target with the encoder:
// run with QV_WRITE_FUZZ_SEEDS=<repo>/tests/fuzz/corpus.
TEST(MutationFuzzSeeds, Write) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const std::string dir = std::string(root) + "/server_server_database_mutation";
  int n = 0;
  for (const auto& m : samples()) {
    auto bytes = *encode_database_mutation(m);
    std::FILE* f = std::fopen((dir + "/" + std::string(mutation_name(m)) + "_" + std::to_string(n++)).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace
}  // namespace qv::server
