#include "graph/catalog/name_catalog.h"

#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "blake3.h"

namespace qv::graph::catalog_tests {
using qv::types::ErrorCode;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Digest blake3_of(const std::vector<std::uint8_t>& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <typename T>
void expect_error(const qv::types::Result<T>& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_FALSE(r.error().retryable());
}

}  // namespace

TEST(NameKey, InlineAndHashed) {
  EXPECT_EQ(schema_name_key(""), NameKey{0});
  // Six bytes, nine zero bytes, then the length; the first byte is the most
  // significant.
  NameKey six = 0;
  for (char c : std::string_view("Person")) six = (six << 8) | static_cast<std::uint8_t>(c);
  six <<= 8 * 10;
  EXPECT_EQ(schema_name_key("Person"), six | 6);

  const std::string fifteen(15, 'x');
  EXPECT_EQ(static_cast<std::uint8_t>(schema_name_key(fifteen)), 15);
  EXPECT_EQ(static_cast<std::uint8_t>(schema_name_key(fifteen) >> 120), 'x');

  const std::string sixteen(16, 'x');
  std::vector<std::uint8_t> bytes(sixteen.begin(), sixteen.end());
  const Digest h = blake3_of(bytes);
  NameKey hashed = 0;
  for (int i = 15; i >= 0; --i) hashed = (hashed << 8) | h[i];
  EXPECT_EQ(schema_name_key(sixteen), hashed);
}

TEST(NameCatalog, EmptyGeneration) {
  std::vector<std::uint8_t> bytes;
  append(bytes, std::string_view("schema-generation-v2\0", 21));
  bytes.resize(21 + 96, 0);
  NameCatalog catalog;
  EXPECT_EQ(catalog.optimizer_generation(), blake3_of(bytes));
  const Digest empty = catalog.optimizer_generation();
  ASSERT_TRUE(catalog.declare_relationship_type("KNOWS", RelationshipTypeId(0)).has_value());
  EXPECT_NE(catalog.optimizer_generation(), empty);
}

TEST(NameCatalog, SingleBindingRootDigest) {
  // Recomputed from the tree's definition: one leaf, then sixteen branches
  // each with one non-empty child at the identifier's nibble.
  const std::uint64_t id = 0x0123456789abcdefull;
  const std::string name = "a name longer than fifteen bytes";
  std::vector<std::uint8_t> leaf;
  append(leaf, std::string_view("schema-name-leaf-v2\0", 20));
  append_u64(leaf, id);
  append_u64(leaf, name.size());
  append(leaf, name);
  Digest d = blake3_of(leaf);
  for (int level = 15; level >= 0; --level) {
    std::vector<std::uint8_t> branch;
    append(branch, std::string_view("schema-name-branch-v2\0", 22));
    branch.push_back(static_cast<std::uint8_t>(level));
    const unsigned nibble = static_cast<unsigned>(id >> (60 - 4 * level)) & 15;
    for (unsigned c = 0; c < 16; ++c) {
      if (c == nibble) {
        branch.insert(branch.end(), d.begin(), d.end());
      } else {
        branch.resize(branch.size() + 32, 0);
      }
    }
    ASSERT_EQ(branch.size(), 535u);
    d = blake3_of(branch);
  }
  NameCatalog catalog;
  ASSERT_TRUE(catalog.declare_property(name, PropertyId(id)).has_value());
  EXPECT_EQ(catalog.property_names().root_digest(), d);
  EXPECT_EQ(catalog.label_names().root_digest(), std::nullopt);

  std::vector<std::uint8_t> gen;
  append(gen, std::string_view("schema-generation-v2\0", 21));
  gen.resize(gen.size() + 32, 0);
  gen.insert(gen.end(), d.begin(), d.end());
  gen.resize(gen.size() + 32, 0);
  EXPECT_EQ(catalog.optimizer_generation(), blake3_of(gen));
}

TEST(NameCatalog, DeclareAndLookUp) {
  NameCatalog catalog;
  const std::string long_name(40, 'L');
  ASSERT_TRUE(catalog.declare_label("Person", LabelId(7)).has_value());
  EXPECT_EQ(catalog.next_label(), 8u);
  ASSERT_TRUE(catalog.declare_label("", LabelId(3)).has_value());  // the empty name is a name
  ASSERT_TRUE(catalog.declare_label(long_name, LabelId(9)).has_value());
  EXPECT_EQ(catalog.next_label(), 10u);
  ASSERT_TRUE(catalog.declare_label("Person", LabelId(7)).has_value());  // same binding again
  EXPECT_EQ(catalog.next_label(), 10u);

  EXPECT_EQ(catalog.label_id("Person"), LabelId(7));
  EXPECT_EQ(catalog.label_id(""), LabelId(3));
  EXPECT_EQ(catalog.label_id(long_name), LabelId(9));
  EXPECT_EQ(catalog.label_id("Persons"), std::nullopt);
  EXPECT_EQ(catalog.label_name(LabelId(9)), long_name);
  EXPECT_EQ(catalog.label_name(LabelId(4)), std::nullopt);
  // Name spaces are separate.
  EXPECT_EQ(catalog.property_id("Person"), std::nullopt);
  const std::vector<std::pair<LabelId, std::string_view>> want = {
      {LabelId(3), ""}, {LabelId(7), "Person"}, {LabelId(9), long_name}};
  EXPECT_EQ(catalog.labels(), want);
}

TEST(NameCatalog, RedeclarationChangesNothing) {
  NameCatalog catalog;
  ASSERT_TRUE(catalog.declare_property("age", PropertyId(4)).has_value());
  const Digest gen = catalog.optimizer_generation();
  const auto root = catalog.property_names().root_digest();
  ASSERT_TRUE(catalog.declare_property("age", PropertyId(4)).has_value());
  EXPECT_EQ(catalog.property_names().root_digest(), root);
  EXPECT_EQ(catalog.optimizer_generation(), gen);
  EXPECT_EQ(catalog.next_property(), 5u);
}

TEST(NameCatalog, ConflictsAndExhaustion) {
  using Declare = qv::types::Result<void> (*)(NameCatalog&, std::string, std::uint64_t);
  const struct {
    Declare declare;
    const char* kind;
  } spaces[] = {
      {[](NameCatalog& c, std::string n, std::uint64_t id) { return c.declare_label(std::move(n), LabelId(id)); },
       "label"},
      {[](NameCatalog& c, std::string n, std::uint64_t id) { return c.declare_property(std::move(n), PropertyId(id)); },
       "property"},
      {[](NameCatalog& c, std::string n, std::uint64_t id) {
         return c.declare_relationship_type(std::move(n), RelationshipTypeId(id));
       },
       "relationship type"}};
  for (const auto& s : spaces) {
    NameCatalog catalog;
    ASSERT_TRUE(s.declare(catalog, "A", 1).has_value());
    ASSERT_TRUE(s.declare(catalog, "B", 2).has_value());
    const NameCatalog before = catalog;
    const std::string conflict = std::string(s.kind) + " name or ID is already assigned";
    const std::string exhausted = std::string(s.kind) + " ID space exhausted";
    expect_error(s.declare(catalog, "A", 5), ErrorCode::TransactionConflict, conflict);  // known name, new id
    expect_error(s.declare(catalog, "C", 2), ErrorCode::TransactionConflict, conflict);  // new name, taken id
    expect_error(s.declare(catalog, "A", 2), ErrorCode::TransactionConflict, conflict);
    expect_error(s.declare(catalog, "Z", kMax), ErrorCode::ResultBudgetExceeded, exhausted);
    // Nothing changed: same bindings, counters and generation.
    EXPECT_EQ(catalog.labels(), before.labels());
    EXPECT_EQ(catalog.properties(), before.properties());
    EXPECT_EQ(catalog.relationship_types(), before.relationship_types());
    EXPECT_EQ(catalog.next_label(), before.next_label());
    EXPECT_EQ(catalog.next_property(), before.next_property());
    EXPECT_EQ(catalog.next_relationship_type(), before.next_relationship_type());
    EXPECT_EQ(catalog.optimizer_generation(), before.optimizer_generation());
  }
}

TEST(NameCatalog, InternProperty) {
  NameCatalog catalog;
  EXPECT_EQ(*catalog.intern_property("name"), PropertyId(0));
  EXPECT_EQ(*catalog.intern_property("age"), PropertyId(1));
  EXPECT_EQ(*catalog.intern_property("name"), PropertyId(0));
  EXPECT_EQ(catalog.next_property(), 2u);
  ASSERT_TRUE(catalog.declare_property("last", PropertyId(kMax - 1)).has_value());
  EXPECT_EQ(catalog.next_property(), kMax);
  expect_error(catalog.intern_property("fresh"), ErrorCode::ResultBudgetExceeded, "property ID space exhausted");
  EXPECT_EQ(*catalog.intern_property("age"), PropertyId(1));  // existing names still resolve
}

TEST(NameCatalog, DigestsDependOnlyOnTheBindings) {
  const std::vector<std::pair<std::string, std::uint64_t>> bindings = {
      {"Person", 0}, {"City", 17}, {std::string(32, 'q'), 1ull << 40}, {"", 5}, {"Movie", kMax - 1}};
  NameCatalog forward, backward;
  for (const auto& [name, id] : bindings) ASSERT_TRUE(forward.declare_label(name, LabelId(id)).has_value());
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    ASSERT_TRUE(backward.declare_label(it->first, LabelId(it->second)).has_value());
  }
  EXPECT_EQ(forward.label_names().root_digest(), backward.label_names().root_digest());
  EXPECT_EQ(forward.optimizer_generation(), backward.optimizer_generation());
  // The same names under another space give another generation.
  NameCatalog as_types;
  for (const auto& [name, id] : bindings)
    ASSERT_TRUE(as_types.declare_relationship_type(name, RelationshipTypeId(id)).has_value());
  EXPECT_NE(as_types.optimizer_generation(), forward.optimizer_generation());
  // Any extra binding changes the root.
  ASSERT_TRUE(backward.declare_label("Extra", LabelId(18)).has_value());
  EXPECT_NE(forward.label_names().root_digest(), backward.label_names().root_digest());
  EXPECT_NE(forward.optimizer_generation(), backward.optimizer_generation());
}

TEST(NameCatalog, CopiesAreIndependent) {
  NameCatalog original;
  ASSERT_TRUE(original.declare_label("A", LabelId(0)).has_value());
  const Digest gen = original.optimizer_generation();
  NameCatalog copy = original;
  EXPECT_EQ(copy.optimizer_generation(), gen);
  ASSERT_TRUE(copy.declare_label("B", LabelId(1)).has_value());
  EXPECT_EQ(original.label_id("B"), std::nullopt);
  EXPECT_EQ(original.next_label(), 1u);
  EXPECT_EQ(original.optimizer_generation(), gen);
  EXPECT_NE(copy.optimizer_generation(), gen);
}

TEST(NameCatalog, GenerationFromManyThreads) {
  NameCatalog catalog;
  for (std::uint64_t i = 0; i < 50; ++i)
    ASSERT_TRUE(catalog.declare_property("p" + std::to_string(i), PropertyId(i)).has_value());
  const NameCatalog shared = catalog;  // cache empty
  std::vector<Digest> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = shared.optimizer_generation(); });
  }
  for (auto& t : threads) t.join();
  for (const Digest& d : seen) EXPECT_EQ(d, catalog.optimizer_generation());
}

}  // namespace qv::graph::catalog_tests
