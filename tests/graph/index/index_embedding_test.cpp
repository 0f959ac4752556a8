// The embedding profile, embedding definitions, the automatic semantic indexes
// and shared vector backings, over a real store and a stand-in encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "graph/index/catalog.h"
#include "graph/index/vector/text_embedding.h"
#include "graph/index/vector/vector_shared.h"
#include "graph/semantic/semantic_texts.h"
#include "graph/semantic/semantic_vectors.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/store_test_util.h"
#include "support/index_catalog_access.h"

namespace qv::graph {
namespace index_embedding_tests {

using namespace store_test;
using mutation::InsertNode;

EmbeddingProfile profile(std::uint32_t dim = 4, bool normalized = true) {
  return *EmbeddingProfile::new_(Digest32{7}, Digest32{8}, dim, EmbeddingDType::F16, normalized, Similarity::Cosine);
}

// A deterministic encoder: a text's vector counts its bytes, its letters 'a'
// and its spaces; '|' splits a passage into windows.
class FakeEncoder final : public TextEmbedding {
 public:
  explicit FakeEncoder(EmbeddingProfile p, std::uint64_t out_dimension = 0)
      : profile_(p), out_dimension_(out_dimension ? out_dimension : p.dimension) {}

  const EmbeddingProfile& profile() const noexcept override { return profile_; }
  types::Result<std::vector<float>> embed(std::string_view text) const override { return vector_of(text); }
  types::Result<std::vector<float>> embed_query(std::string_view text) const override { return vector_of(text); }
  types::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const override {
    batches.fetch_add(1);
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(vector_of(t));
    return out;
  }
  types::Result<std::vector<std::string>> index_windows(std::string_view text) const override {
    std::vector<std::string> out;
    if (text.find('|') == std::string_view::npos) return out;
    std::size_t at = 0;
    while (true) {
      const std::size_t end = text.find('|', at);
      out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      if (end == std::string_view::npos) return out;
      at = end + 1;
    }
  }
  types::Result<std::vector<std::string>> query_windows(std::string_view text) const override {
    return index_windows(text);
  }
  types::Result<std::vector<std::vector<float>>> embed_batch_cancellable(
      std::span<const std::string> texts, const std::function<bool()>& cancelled) const override {
    if (cancelled()) return types::fail(types::ErrorCode::Cancelled, "cancelled");
    return embed_batch(texts);
  }

  std::vector<float> vector_of(std::string_view t) const {
    std::vector<float> v(out_dimension_, 1.0f);
    v[0] = static_cast<float>(t.size());
    if (out_dimension_ > 1) v[1] = static_cast<float>(std::count(t.begin(), t.end(), 'a') + 1);
    if (out_dimension_ > 2) v[2] = static_cast<float>(std::count(t.begin(), t.end(), ' ') + 1);
    return v;
  }

  mutable std::atomic<int> batches{0};

 private:
  EmbeddingProfile profile_;
  std::uint64_t out_dimension_;
};

// Nodes 1..4 carry L1 with a text in p1 (node 3 has none); node 5 carries L2.
// A relationship joins nodes 1 and 2.
class EmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = declared_store();
    ASSERT_TRUE(store.apply(InsertNode{node(1, {L(1)}, {{P(1), S("a cat")}, {P(2), S("Ann")}})}));
    ASSERT_TRUE(store.apply(InsertNode{node(2, {L(1)}, {{P(1), S("banana bread")}})}));
    ASSERT_TRUE(store.apply(InsertNode{node(3, {L(1)}, {})}));
    ASSERT_TRUE(store.apply(InsertNode{node(4, {L(1)}, {{P(1), S("x")}})}));
    ASSERT_TRUE(store.apply(InsertNode{node(5, {L(2)}, {{P(1), S("other")}})}));
    ASSERT_TRUE(store.apply(mutation::InsertEdge{edge(1, 1, 2)}));
  }

  EmbeddingIndexDefinition def(std::string name = "doc_vec", std::string model = "default") const {
    return {std::move(name), L(1), P(1), P(3), std::move(model)};
  }
  EmbeddingRow row(std::uint64_t id, std::uint64_t version = 1) const {
    return {id, *profile().quantize(encoder.vector_of(std::to_string(id))), version};
  }
  std::vector<EmbeddingRow> rows_of(std::initializer_list<std::uint64_t> ids) const {
    std::vector<EmbeddingRow> out;
    for (std::uint64_t id : ids) out.push_back(row(id));
    return out;
  }

  GraphStore store;
  IndexCatalog catalog;
  FakeEncoder encoder{profile()};
};

void expect_error(const types::Result<void>& r, types::ErrorCode code, std::string_view message,
                  const std::string& context = "") {
  ASSERT_FALSE(r) << context;
  EXPECT_EQ(r.error().code(), code) << context;
  EXPECT_EQ(r.error().message(), message) << context;
}

TEST_F(EmbeddingTest, ProfileActivationAndMutability) {
  EmbeddingProfile tampered = profile();
  tampered.normalized = false;
  expect_error(catalog.activate_profile(tampered), ErrorCode::EmbeddingProfileMismatch,
               "embedding profile hash is invalid");
  EXPECT_FALSE(catalog.profile());

  ASSERT_TRUE(catalog.activate_profile(profile()));
  const auto generation = catalog.optimizer_generation();
  ASSERT_TRUE(catalog.activate_profile(profile()));
  EXPECT_EQ(catalog.optimizer_generation(), generation);

  // Scalar indexes leave the profile open to change.
  ASSERT_TRUE(catalog.create_with_vector_population(StoreIndexGraph(store),
                                                    {"by_p2", GraphIndexKind::Equality, L(1), {P(2)}, false}, true));
  EXPECT_TRUE(catalog.embedding_profile_is_mutable());
  ASSERT_TRUE(catalog.activate_profile(profile(8)));
  EXPECT_EQ(catalog.profile()->dimension, 8u);
  EXPECT_NE(catalog.optimizer_generation(), generation);
  ASSERT_TRUE(catalog.activate_profile(profile()));

  ASSERT_TRUE(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(), {}, false));
  EXPECT_FALSE(catalog.embedding_profile_is_mutable());
  expect_error(catalog.activate_profile(profile(8)), ErrorCode::EmbeddingProfileImmutable,
               "project embedding profile is fixed by vector data or an index");
  EXPECT_EQ(*catalog.profile(), profile());
  EXPECT_TRUE(catalog.activate_profile(profile()));  // the active one again is no change

  // Each of the three things fixes the profile on its own.
  IndexCatalog only_column;
  IndexCatalogTestAccess::set_vector_column(
      only_column, P(3),
      types::Rc<VectorIndex>::make(*VectorIndex::new_with_dtype(4, Similarity::Cosine, EmbeddingDType::F16)));
  EXPECT_FALSE(only_column.embedding_profile_is_mutable());
  IndexCatalog only_definition;
  IndexCatalogTestAccess::put_embedding(only_definition, def());
  EXPECT_FALSE(only_definition.embedding_profile_is_mutable());
  IndexCatalog only_entry;
  auto e = IndexEntryRef::make();
  e->definition = {"v", GraphIndexKind::Vector, L(1), {P(3)}, false};
  IndexCatalogTestAccess::put_entry(only_entry, e);
  EXPECT_FALSE(only_entry.embedding_profile_is_mutable());
}

TEST_F(EmbeddingTest, InitializeSemanticCreatesEachAutomaticIndexOnce) {
  ASSERT_TRUE(catalog.initialize_semantic(profile()));
  ASSERT_TRUE(catalog.initialize_semantic(profile()));
  ASSERT_EQ(catalog.entries().size(), 2u);
  for (const auto& [name, property] : {std::pair{kSemanticNodes, kSemanticNodesProperty},
                                       std::pair{kSemanticRelationships, kSemanticRelationshipsProperty}}) {
    const IndexEntry* e = catalog.entry(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->definition,
              (GraphIndexDefinition{
                  std::string(name), GraphIndexKind::Vector, LabelId(UINT64_MAX), {PropertyId(property)}, false}));
    EXPECT_EQ(e->state, DerivedIndexState::Populating);
    ASSERT_TRUE(catalog.vector_columns().contains(PropertyId(property)));
    EXPECT_EQ(catalog.vector_columns().at(PropertyId(property))->dimension(), 4u);
  }
  EXPECT_EQ(catalog.statuses().back().name, kGraphSemantic);
  EXPECT_FALSE(catalog.embedding_profile_is_mutable());
  expect_error(catalog.initialize_semantic(profile(8)), ErrorCode::EmbeddingProfileImmutable,
               "project embedding profile is fixed by vector data or an index");

  // A stored catalog whose "semantic_nodes" indexes another property.
  IndexCatalog odd;
  auto e = IndexEntryRef::make();
  e->definition = {std::string(kSemanticNodes), GraphIndexKind::Vector, LabelId(UINT64_MAX), {P(3)}, false};
  IndexCatalogTestAccess::put_entry(odd, e);
  expect_error(odd.initialize_semantic(profile()), ErrorCode::QueryType, "automatic semantic index name is reserved");
}

TEST_F(EmbeddingTest, EmbeddingDefinitionChecks) {
  struct Case {
    std::string model;
    bool accepted;
  };
  const Case models[] = {{"default", true}, {"DEFAULT", true},   {"Default", true},   {"dEfAuLt", true},
                         {"", false},       {"default ", false}, {"defaults", false}, {"other", false}};
  for (const Case& c : models) {
    IndexCatalog fresh;
    auto r =
        fresh.create_embedding_with_vector_population(StoreIndexGraph(store), def("e", c.model), profile(), {}, false);
    if (c.accepted) {
      EXPECT_TRUE(r) << c.model;
    } else {
      expect_error(r, ErrorCode::EmbeddingProfileMismatch, "only the active project embedding model is supported",
                   c.model);
    }
  }
  expect_error(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def("graph_semantic"), profile(),
                                                               {}, false),
               ErrorCode::QueryType, "automatic semantic index name is reserved");
  EXPECT_FALSE(catalog.profile());  // refused before the profile is activated
  for (auto bad : {EmbeddingIndexDefinition{"e", L(9), P(1), P(3), "default"},
                   EmbeddingIndexDefinition{"e", L(1), P(9), P(3), "default"},
                   EmbeddingIndexDefinition{"e", L(1), P(1), P(9), "default"}}) {
    expect_error(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), bad, profile(), {}, false),
                 ErrorCode::QueryType, "embedding definition references unknown schema IDs");
  }
  ASSERT_TRUE(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(), {}, false));
  expect_error(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(), {}, false),
               ErrorCode::TransactionConflict, "index already exists");
  expect_error(
      catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def("again"), profile(), {}, false),
      ErrorCode::TransactionConflict, "a vector index already owns this canonical vector property");
}

TEST_F(EmbeddingTest, InitialRowsAndFailingRows) {
  ASSERT_TRUE(store.apply(mutation::DeleteNode{N(4), true, 2}));
  const struct {
    std::uint64_t bad_id;
    std::string_view message;
  } failing[] = {{5, "embedding row does not match the declared label"},
                 {4, "embedding row references a missing node"},
                 {77, "embedding row references a missing node"}};
  for (const auto& f : failing) {
    IndexCatalog c;
    const IndexCatalog published = c;
    std::vector<EmbeddingRow> rows = rows_of({1, 2});
    rows.push_back(row(f.bad_id));
    rows.push_back(row(3));
    expect_error(c.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(), rows, false),
                 ErrorCode::QueryType, f.message);
    // The definition is not registered; the rows before the bad one are in the column.
    EXPECT_TRUE(c.embeddings().empty());
    EXPECT_EQ(c.entry("doc_vec"), nullptr);
    ASSERT_TRUE(c.vector_columns().contains(P(3)));
    EXPECT_EQ(c.vector_columns().at(P(3))->len(), 2u);
    EXPECT_TRUE(published.vector_columns().empty());
  }

  ASSERT_TRUE(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(),
                                                              rows_of({1, 2, 3}), false));
  EXPECT_EQ(catalog.entry("doc_vec")->state, DerivedIndexState::Populating);
  EXPECT_EQ(catalog.embeddings().at("doc_vec"), def());
  const IndexCatalog published = catalog;

  // Populating now builds the approximate index over the rows.
  IndexCatalog populated;
  ASSERT_TRUE(populated.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(),
                                                                rows_of({1, 2, 3}), true));
  EXPECT_EQ(populated.entry("doc_vec")->state, DerivedIndexState::Online);
  auto source = populated.vector_search_source("doc_vec");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->column->len(), 3u);
  ASSERT_TRUE(source->approximate);

  // Deleting a node deactivates its row in the embedding column, on the writer's copy only.
  ASSERT_TRUE(catalog.before_graph_apply(StoreIndexGraph(store), mutation::DeleteNode{N(2), false, 3}));
  const VectorIndex& column = *catalog.vector_columns().at(P(3));
  EXPECT_FALSE(column.is_active(*column.row_of(2)));
  EXPECT_EQ(published.vector_columns().at(P(3))->len(), 3u);
}

TEST_F(EmbeddingTest, RebindingToSharedMemory) {
  ASSERT_TRUE(catalog.initialize_semantic(profile()));
  ASSERT_TRUE(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def(), profile(), rows_of({1, 2}),
                                                              false));
  ASSERT_TRUE(catalog.apply_vector_mutations(std::vector{ResolvedVectorMutation::remove(P(3), 2, 5)}));

  auto publish_all = [&] {
    std::vector<SharedVectorBacking> out;
    for (const auto& [property, column] : catalog.vector_columns())
      out.push_back(*publish_shared_vectors(property, *column));
    return out;
  };
  const types::Rc<VectorIndex> before = catalog.vector_columns().at(P(3));

  std::vector<SharedVectorBacking> short_set = publish_all();
  short_set.pop_back();
  expect_error(catalog.rebind_shared_vectors(std::move(short_set)), ErrorCode::CorruptStorage,
               "shared vector backing set is incomplete");
  std::vector<SharedVectorBacking> unknown = publish_all();
  unknown[0].property = P(4);
  expect_error(catalog.rebind_shared_vectors(std::move(unknown)), ErrorCode::CorruptStorage,
               "shared vector backing targets an unknown property");
  for (int field = 0; field < 5; ++field) {
    std::vector<SharedVectorBacking> off = publish_all();
    SharedVectorBacking& b = off[0];  // P(3), the first column
    switch (field) {
      case 0: b.entity_ids.push(9); break;
      case 1: b.values.push(0); break;
      case 2: b.versions.push(0); break;
      case 3: b.active.push(true); break;
      default: b.dimension = 8; break;
    }
    expect_error(catalog.rebind_shared_vectors(std::move(off)), ErrorCode::CorruptStorage,
                 "shared vector backing does not match the canonical vector column", std::to_string(field));
  }
  EXPECT_TRUE(catalog.vector_columns().at(P(3)).same(before));

  std::vector<SharedVectorBacking> backings = publish_all();
  const std::uint16_t* shared_words = backings[0].values.get(0);
  const PagedVec<std::uint16_t> device_values = backings[0].values;  // what the device keeps reading
  ASSERT_TRUE(catalog.rebind_shared_vectors(std::move(backings)));
  const VectorIndex& column = *catalog.vector_columns().at(P(3));
  EXPECT_EQ(column.values().get(0), shared_words);
  EXPECT_FALSE(before.same(catalog.vector_columns().at(P(3))));  // the published column was not rebound
  for (std::uint64_t r = 0; r < before->row_count(); ++r) {
    EXPECT_EQ(column.vector(r), before->vector(r));
    EXPECT_EQ(column.is_active(r), before->is_active(r));
    EXPECT_EQ(*column.versions().get(r), *before->versions().get(r));
    EXPECT_EQ(*column.entity_ids().get(r), *before->entity_ids().get(r));
  }
  EXPECT_EQ(column.row_of(2), before->row_of(2));

  // A later write copies the page out; the shared memory keeps the published words.
  const std::vector<std::uint16_t> old_words = device_values.to_vec();
  const std::vector<std::uint16_t> words = *profile().quantize(encoder.vector_of("banana"));
  ASSERT_TRUE(catalog.apply_vector_mutations(std::vector{ResolvedVectorMutation::upsert(P(3), 1, words, 6)}));
  EXPECT_EQ(device_values.to_vec(), old_words);
  EXPECT_NE(catalog.vector_columns().at(P(3))->vector(0), before->vector(0));
}

TEST(EmbedCompleteTexts, AveragesWindowsAndChecksShape) {
  const FakeEncoder plain(profile(3, false));
  auto v = embed_complete_texts(plain, std::vector<std::string>{"ab", "a|bbbb a", "zz"});
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0], (std::vector<float>{2, 2, 1}));
  // Windows "a" {1,2,1} and "bbbb a" {6,2,2}: their mean.
  EXPECT_EQ((*v)[1], (std::vector<float>{3.5f, 2, 1.5f}));
  EXPECT_EQ((*v)[2], (std::vector<float>{2, 1, 1}));
  EXPECT_EQ(plain.batches.load(), 1);  // every window of every text in one call

  const FakeEncoder unit(profile(3, true));
  auto n = embed_complete_texts(unit, std::vector<std::string>{"ab"});
  ASSERT_TRUE(n);
  const double len = std::sqrt(4.0 + 4.0 + 1.0);
  EXPECT_EQ((*n)[0], (std::vector<float>{static_cast<float>(2 / len), static_cast<float>(2 / len),
                                         static_cast<float>(1 / len)}));

  auto none = embed_complete_texts(plain, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const FakeEncoder wrong(profile(4), 3);
  auto bad = embed_complete_texts(wrong, std::vector<std::string>{"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::EmbeddingProfileMismatch);
  EXPECT_EQ(bad.error().message(), "embedding output shape differs from the active profile");
}

TEST_F(EmbeddingTest, SemanticIndexesFromTheStoreTexts) {
  ASSERT_TRUE(catalog.initialize_semantic(encoder.profile()));
  ASSERT_TRUE(store.apply(mutation::DeleteNode{N(4), true, 2}));
  SemanticTexts texts = *semantic_texts(store);
  texts.nodes.push_back({99, std::nullopt});  // an entity that lost its text
  auto changes = resolve_semantic_texts(texts, encoder, 12);
  ASSERT_TRUE(changes) << changes.error().message();
  // Nodes: the removal first, then one upsert per live node; then the relationship.
  ASSERT_EQ(changes->size(), 1u + 4u + 1u);
  EXPECT_EQ((*changes)[0], ResolvedVectorMutation::remove(PropertyId(kSemanticNodesProperty), 99, 12));
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ((*changes)[i].kind, ResolvedVectorMutation::Kind::Upsert);
    EXPECT_EQ((*changes)[i].property, PropertyId(kSemanticNodesProperty));
    EXPECT_EQ((*changes)[i].revision, 12u);
    EXPECT_EQ((*changes)[i].coordinates.size(), 4u);
  }
  EXPECT_EQ(changes->back().property, PropertyId(kSemanticRelationshipsProperty));
  EXPECT_EQ(changes->back().entity_id, 1u);

  ASSERT_TRUE(catalog.apply_vector_mutations(*changes));
  ASSERT_TRUE(catalog.rebuild(StoreIndexGraph(store), kSemanticNodes));
  ASSERT_TRUE(catalog.rebuild(StoreIndexGraph(store), kSemanticRelationships));
  EXPECT_EQ(catalog.statuses().back().state, DerivedIndexState::Online);
  EXPECT_EQ(catalog.semantic_built_slots().at(PropertyId(kSemanticNodesProperty)), 4u);
  EXPECT_EQ(catalog.vector_search_source(kSemanticRelationships)->column->len(), 1u);

  expect_error(catalog.apply_vector_mutations(std::vector{ResolvedVectorMutation::remove(P(4), 1, 13)}),
               ErrorCode::EmbeddingProfileMismatch, "resolved vector targets an undeclared vector property");
}

TEST_F(EmbeddingTest, EmbeddingRowsFromTheStore) {
  const StoreIndexGraph g(store);
  auto rows = embedding_rows(g, L(1), P(1), encoder, 21);
  ASSERT_TRUE(rows) << rows.error().message();
  // Nodes 1, 2 and 4 have a text; node 3 has none and node 5 lacks the label.
  ASSERT_EQ(rows->size(), 3u);
  const std::pair<std::uint64_t, std::string_view> expected[] = {{1, "a cat"}, {2, "banana bread"}, {4, "x"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].entity_id, expected[i].first);
    EXPECT_EQ((*rows)[i].version, 21u);
    EXPECT_EQ((*rows)[i].words, *profile().quantize(encoder.vector_of(expected[i].second)));
  }
  ASSERT_TRUE(catalog.create_embedding_with_vector_population(StoreIndexGraph(store), def(), encoder.profile(),
                                                              std::move(*rows), true));
  EXPECT_EQ(catalog.vector_search_source("doc_vec")->column->len(), 3u);

  ASSERT_TRUE(store.apply(mutation::SetNodeProperty{N(3), P(1), I(5), 2}));
  auto bad = embedding_rows(StoreIndexGraph(store), L(1), P(1), encoder, 22);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(bad.error().message(), "embedding source property contains a non-string value");
}

}  // namespace index_embedding_tests
}  // namespace qv::graph
