#include <gtest/gtest.h>

#include <cmath>

#include "graph/index/catalog.h"
#include "graph/index/runtime_index.h"
#include "graph/index_fake_graph.h"
#include "support/index_catalog_access.h"

namespace qv::graph {
namespace index_catalog_vector_tests {

using namespace index_testing;
using types::ErrorCode;
using types::Rc;
using namespace std::string_literals;

constexpr LabelId kDoc{1};
constexpr LabelId kOther{2};
constexpr PropertyId kText{3};
constexpr PropertyId kEmbedding{4};
constexpr PropertyId kOtherEmbedding{5};
constexpr std::uint32_t kDim = 4;

GraphIndexDefinition vector_def(std::string name, PropertyId property, LabelId label = kDoc) {
  return {std::move(name), GraphIndexKind::Vector, label, {property}, false};
}

EmbeddingProfile profile(std::uint32_t dim = kDim, Similarity similarity = Similarity::Cosine) {
  return *EmbeddingProfile::new_(Digest32{1}, Digest32{2}, dim, EmbeddingDType::F16, true, similarity);
}

// Deterministic, well-spread coordinates for node n.
std::vector<float> coords(std::uint32_t n) {
  std::vector<float> v(kDim);
  for (std::uint32_t i = 0; i < kDim; ++i) v[i] = std::sin(static_cast<float>(n * 7 + i * 3 + 1));
  return v;
}

std::vector<std::uint8_t> bytes_of(const IndexCatalog& c) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(c.serialize(enc));
  return out;
}

cbor::DecodeResult<IndexCatalog> read_back(const std::vector<std::uint8_t>& bytes) {
  cbor::Decoder d(bytes);
  return IndexCatalog::deserialize(d);
}

class VectorCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.labels = {{kDoc, "Doc"}, {kOther, "Other"}};
    g.properties = {{kText, "text"}, {kEmbedding, "embedding"}, {kOtherEmbedding, "other_embedding"}};
    for (std::uint32_t i = 0; i < 24; ++i) g.add({i % 6 == 5 ? kOther : kDoc}, {{kText, ScalarValue::string("t")}});
  }

  // Stores node n's vector in the catalog's column of `property`.
  void store(std::uint32_t n, PropertyId property = kEmbedding, std::uint64_t version = 1) {
    VectorIndex* column = c.vector_column_mut(property);
    ASSERT_NE(column, nullptr);
    auto words = column->quantize(coords(n));
    ASSERT_TRUE(words) << words.error().message();
    ASSERT_TRUE(column->upsert_quantized(g.nodes[n].id.value, *words, version));
  }

  // A Vector index on kEmbedding over the Doc nodes, built and Online.
  void online_index() {
    IndexCatalogTestAccess::set_profile(c, profile());
    ASSERT_TRUE(c.create_with_vector_population(g, vector_def("doc_vec", kEmbedding), false));
    for (std::uint32_t n = 0; n < g.nodes.size(); ++n) {
      if (g.nodes[n].labels[0] == kDoc) store(n);
    }
    ASSERT_TRUE(c.rebuild(g, "doc_vec"));
    ASSERT_EQ(c.entry("doc_vec")->state, DerivedIndexState::Online) << *c.entry("doc_vec")->diagnostic;
  }

  types::Result<void> delete_node(std::uint32_t row) {
    QV_CHECK(c.before_graph_apply(g, NodeWriteKind::Delete, g.nodes[row].id));
    g.nodes[row].deleted = true;
    return c.after_graph_apply(g, NodeWriteKind::Delete, g.nodes[row].id);
  }

  FakeGraph g;
  IndexCatalog c;
};

TEST_F(VectorCatalogTest, CreateChecksTheProfileAndMakesTheColumn) {
  EmbeddingProfile tampered = profile();
  tampered.normalized = false;  // the digest no longer matches the fields
  IndexCatalogTestAccess::set_profile(c, tampered);
  auto r = c.create_with_vector_population(g, vector_def("doc_vec", kEmbedding), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::EmbeddingProfileMismatch);
  EXPECT_EQ(r.error().message(), "embedding profile hash is invalid");
  EXPECT_TRUE(c.vector_columns().empty());
  EXPECT_EQ(c.entry("doc_vec"), nullptr);

  const EmbeddingProfile p = profile(kDim, Similarity::Dot);
  IndexCatalogTestAccess::set_profile(c, p);
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("doc_vec", kEmbedding), false));
  // CREATE INDEX builds nothing: the entry waits for the vector population.
  EXPECT_EQ(c.entry("doc_vec")->state, DerivedIndexState::Populating);
  EXPECT_FALSE(c.entry("doc_vec")->runtime);
  ASSERT_TRUE(c.vector_columns().contains(kEmbedding));
  const VectorIndex& column = *c.vector_columns().at(kEmbedding);
  EXPECT_EQ(column.dimension(), kDim);
  EXPECT_EQ(column.similarity(), Similarity::Dot);
  EXPECT_EQ(column.row_count(), 0u);

  // An existing column is kept as it is.
  store(0);
  const Rc<VectorIndex> before = c.vector_columns().at(kEmbedding);
  auto again = c.create_with_vector_population(g, vector_def("doc_vec2", kEmbedding), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a vector index already owns this canonical vector property");
  EXPECT_EQ(c.vector_columns().at(kEmbedding), before);

  // Removing the last index of a property removes its column.
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("other_vec", kOtherEmbedding, kOther), false));
  ASSERT_TRUE(c.drop_index("doc_vec"));
  EXPECT_FALSE(c.vector_columns().contains(kEmbedding));
  EXPECT_TRUE(c.vector_columns().contains(kOtherEmbedding));
}

TEST_F(VectorCatalogTest, PopulateAndSearchThroughTheCatalog) {
  online_index();
  const IndexEntry& e = *c.entry("doc_vec");
  ASSERT_TRUE(e.runtime);
  ASSERT_EQ(e.runtime->kind(), GraphIndexKind::Vector);
  const VectorRuntime& rt = e.runtime->vector();
  EXPECT_EQ(rt.property, kEmbedding);
  ASSERT_TRUE(rt.approximate);
  const std::uint64_t docs = c.vector_columns().at(kEmbedding)->len();
  EXPECT_EQ(docs, 20u);
  EXPECT_EQ(rt.approximate->config(), ivf_config_for(docs, kDim));

  auto source = c.vector_search_source("doc_vec");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->column, c.vector_columns().at(kEmbedding));
  EXPECT_EQ(source->approximate, rt.approximate);
  // A stored vector as the query finds its own entity first.
  const std::optional<std::uint64_t> row = source->column->row_of(g.nodes[3].id.value);
  ASSERT_TRUE(row);
  const std::vector<float> query = *source->column->vector(*row);
  auto hits = source->approximate->search(*source->column, query, 3);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].entity_id, g.nodes[3].id.value);
  EXPECT_GE((*hits)[0].score, (*hits)[1].score);

  // Statistics: 20 live vectors of 17 + 2 × 4 bytes, the configured budget.
  const auto stats = c.optimizer_statistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].kind, GraphIndexKind::Vector);
  EXPECT_EQ(stats[0].vector_count, 20u);
  EXPECT_EQ(stats[0].candidate_budget, rt.approximate->config().candidate_budget);
  EXPECT_EQ(stats[0].estimated_bytes, 20u * 25u);

  // Only an Online Vector entry whose column exists is a source.
  EXPECT_TRUE(c.rebuild_deferred(g, "doc_vec"));
  EXPECT_EQ(c.entry("doc_vec")->state, DerivedIndexState::Populating);
  EXPECT_EQ(c.entry("doc_vec")->runtime->vector().approximate, rt.approximate);  // kept until replaced
  EXPECT_FALSE(c.vector_search_source("doc_vec"));
  EXPECT_FALSE(c.vector_search_source("missing"));
}

TEST_F(VectorCatalogTest, EmptyColumnBuildsWithoutApproximateIndex) {
  IndexCatalogTestAccess::set_profile(c, profile());
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("doc_vec", kEmbedding), true));
  const IndexEntry& e = *c.entry("doc_vec");
  ASSERT_EQ(e.state, DerivedIndexState::Online);
  EXPECT_FALSE(e.runtime->vector().approximate);
  auto source = c.vector_search_source("doc_vec");
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->approximate);
  const auto stats = c.optimizer_statistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].candidate_budget, 0u);
  EXPECT_EQ(stats[0].estimated_bytes, 0u);

  // A column that lost its last active vector also builds without one.
  store(0);
  c.vector_column_mut(kEmbedding)->remove(g.nodes[0].id.value, 2);
  ASSERT_TRUE(c.rebuild(g, "doc_vec"));
  EXPECT_EQ(c.entry("doc_vec")->state, DerivedIndexState::Online);
  EXPECT_FALSE(c.entry("doc_vec")->runtime->vector().approximate);
}

TEST_F(VectorCatalogTest, RebuildOfSemanticIndexRecordsColumnRows) {
  auto column = Rc<VectorIndex>::make(*VectorIndex::new_with_dtype(kDim, Similarity::Cosine, EmbeddingDType::F16));
  for (std::uint64_t id = 1; id <= 5; ++id)
    ASSERT_TRUE(column.make_mut().upsert_quantized(id, *column->quantize(coords(static_cast<std::uint32_t>(id))), 1));
  column.make_mut().remove(2, 2);
  column.make_mut().remove(4, 2);
  const PropertyId p(kSemanticNodesProperty);
  IndexCatalogTestAccess::set_vector_column(c, p, column);
  auto e = IndexEntryRef::make();
  e->definition = {std::string(kSemanticNodes), GraphIndexKind::Vector, LabelId(UINT64_MAX), {p}, false};
  IndexCatalogTestAccess::put_entry(c, e);
  ASSERT_TRUE(c.rebuild(g, kSemanticNodes));
  EXPECT_EQ(c.entry(kSemanticNodes)->state, DerivedIndexState::Online);
  EXPECT_EQ(c.semantic_built_slots().at(p), 5u);
  ASSERT_TRUE(c.entry(kSemanticNodes)->runtime->vector().approximate);
  EXPECT_EQ(c.entry(kSemanticNodes)->runtime->vector().approximate->rows().size(), 3u);
}

TEST_F(VectorCatalogTest, NodeDeleteDeactivatesEmbeddingVectors) {
  online_index();
  IndexCatalogTestAccess::put_embedding(c, {"doc_vec", kDoc, kText, kEmbedding, "default"});
  // A second embedding over a label node 0 does not carry.
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("other_vec", kOtherEmbedding, kOther), false));
  IndexCatalogTestAccess::put_embedding(c, {"other_vec", kOther, kText, kOtherEmbedding, "default"});
  store(0, kOtherEmbedding);  // an entity may have a row in a column whatever its labels
  const IndexCatalog published = c;

  const std::uint64_t id0 = g.nodes[0].id.value;
  const std::uint64_t row0 = *c.vector_columns().at(kEmbedding)->row_of(id0);
  // Changing a node leaves its vectors alone.
  ASSERT_TRUE(c.before_graph_apply(g, NodeWriteKind::Change, g.nodes[0].id));
  g.nodes[0].props[kText] = ScalarValue::string("changed");
  ASSERT_TRUE(c.after_graph_apply(g, NodeWriteKind::Change, g.nodes[0].id));
  EXPECT_TRUE(c.vector_columns().at(kEmbedding)->is_active(row0));

  g.rev = 7;  // the revision the node carries when it is deleted
  ASSERT_TRUE(delete_node(0));
  const VectorIndex& column = *c.vector_columns().at(kEmbedding);
  EXPECT_FALSE(column.is_active(row0));
  EXPECT_EQ(*column.versions().get(row0), 7u);
  EXPECT_EQ(column.len(), 19u);
  EXPECT_TRUE(c.vector_columns().at(kOtherEmbedding)->is_active(0));
  // The published copy keeps its own column.
  EXPECT_TRUE(published.vector_columns().at(kEmbedding)->is_active(row0));
  EXPECT_EQ(published.vector_columns().at(kEmbedding)->len(), 20u);

  // The approximate index built before no longer returns the deleted node.
  auto source = c.vector_search_source("doc_vec");
  ASSERT_TRUE(source && source->approximate);
  auto hits = source->approximate->search(*source->column, *column.vector(row0), 5);
  ASSERT_TRUE(hits);
  for (const VectorHit& h : *hits) EXPECT_NE(h.entity_id, id0);

  // Deleting a node whose vector was never stored changes nothing.
  const std::uint32_t bare = g.add({kDoc}, {});
  ASSERT_TRUE(delete_node(bare));
  EXPECT_EQ(c.vector_columns().at(kEmbedding)->row_count(), 20u);

  // Removing the embedding's index removes the definition with it.
  ASSERT_TRUE(c.drop_index("doc_vec"));
  EXPECT_FALSE(c.embeddings().contains("doc_vec"));
  EXPECT_FALSE(c.vector_columns().contains(kEmbedding));
}

TEST_F(VectorCatalogTest, StoredFormRoundTripsVectorParts) {
  online_index();
  IndexCatalogTestAccess::put_embedding(c, {"doc_vec", kDoc, kText, kEmbedding, "default"});
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("other_vec", kOtherEmbedding, kOther), false));
  ASSERT_TRUE(delete_node(1));
  const std::vector<std::uint8_t> written = bytes_of(c);
  auto back = read_back(written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(bytes_of(*back), written);
  EXPECT_EQ(back->profile(), c.profile());
  EXPECT_EQ(back->embeddings(), c.embeddings());
  EXPECT_EQ(back->optimizer_generation(), c.optimizer_generation());
  EXPECT_EQ(back->optimizer_statistics(), c.optimizer_statistics());
  const auto& approx = *back->entry("doc_vec")->runtime->vector().approximate;
  EXPECT_EQ(approx.parts().codes, c.entry("doc_vec")->runtime->vector().approximate->parts().codes);
  EXPECT_EQ(approx.build_generation(), c.entry("doc_vec")->runtime->vector().approximate->build_generation());

  // The reloaded catalog answers searches as the original does.
  auto a = c.vector_search_source("doc_vec");
  auto b = back->vector_search_source("doc_vec");
  ASSERT_TRUE(a && b);
  const std::vector<float> query = coords(11);
  auto ha = a->approximate->search(*a->column, query, 5);
  auto hb = b->approximate->search(*b->column, query, 5);
  ASSERT_TRUE(ha && hb);
  EXPECT_EQ(*ha, *hb);
}

TEST(VectorCatalogStoredForm, ColumnRecordBytes) {
  // A Dot/F16 column of dimension 2 holding entity 5 at version 9.
  auto column = Rc<VectorIndex>::make(*VectorIndex::new_with_dtype(2, Similarity::Dot, EmbeddingDType::F16));
  const std::uint16_t words[] = {0x3C00, 0x4000};
  ASSERT_TRUE(column.make_mut().upsert_quantized(5, words, 9));
  IndexCatalog c;
  IndexCatalogTestAccess::set_vector_column(c, PropertyId(4), column);
  const std::string expected =
      "\xA5\x67"
      "entries\xA0\x6A"
      "embeddings\xA0\x67"
      "profile\xF6\x6E"
      "vector_columns\xA1\x04"
      "\xA8\x69"
      "dimension\x02\x6A"
      "similarity\x63"
      "Dot\x65"
      "dtype\x63"
      "F16\x6A"
      "entity_ids\x81\x05"
      "\x66"
      "values\x82\x19\x3C\x00\x19\x40\x00\x68"
      "versions\x81\x09\x66"
      "active\x81\xF5\x64"
      "rows\xA1\x05\x00"
      "\x74"
      "semantic_built_slots\xA0"s;
  const std::vector<std::uint8_t> written = bytes_of(c);
  EXPECT_EQ(written, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  auto back = read_back(written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(bytes_of(*back), written);

  // A repeated entity id in `rows` is refused.
  std::string dup = expected;
  dup.replace(dup.find("rows\xA1\x05\x00"s), 7, "rows\xA2\x05\x00\x05\x00"s);
  auto refused = read_back(std::vector<std::uint8_t>(dup.begin(), dup.end()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "persistent map contains a duplicate key");

  // A column whose lengths disagree reads as stored and fails the device image.
  std::string short_versions = expected;
  short_versions.replace(short_versions.find("versions\x81\x09"s), 10, "versions\x80"s);
  auto uneven = read_back(std::vector<std::uint8_t>(short_versions.begin(), short_versions.end()));
  ASSERT_TRUE(uneven) << uneven.error().message();
  auto img = uneven->device_image();
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(img.error().message(), "canonical vector matrix is structurally inconsistent");
}

TEST_F(VectorCatalogTest, DeviceImageCarriesColumnsAndApproximateIndexes) {
  online_index();
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("other_vec", kOtherEmbedding, kOther), false));
  store(5, kOtherEmbedding);

  auto img = c.device_image();
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->vectors.size(), 2u);
  EXPECT_EQ(img->vectors[0].property, kEmbedding);
  EXPECT_EQ(img->vectors[1].property, kOtherEmbedding);
  const VectorIndex& column = *c.vector_columns().at(kEmbedding);
  EXPECT_EQ(img->vectors[0].entity_ids.size(), column.row_count());
  EXPECT_EQ(img->vectors[0].values.size(), column.row_count() * kDim);
  EXPECT_EQ(img->vectors[1].entity_ids, (std::vector<std::uint64_t>{g.nodes[5].id.value}));
  EXPECT_EQ(img->profile, c.profile());

  // Only the Online entry: "other_vec" is still Populating.
  ASSERT_EQ(img->indexes.size(), 1u);
  const DerivedIndexDeviceImage& d = img->indexes[0];
  EXPECT_EQ(d.name, "doc_vec");
  EXPECT_EQ(d.kind, GraphIndexKind::Vector);
  EXPECT_EQ(d.property, kEmbedding);
  ASSERT_TRUE(d.approximate);
  const IvfPqIndex& approx = *c.entry("doc_vec")->runtime->vector().approximate;
  EXPECT_EQ(d.approximate->rows, approx.rows());
  EXPECT_EQ(d.approximate->build_generation, approx.build_generation());
  EXPECT_GT(d.resident_bytes(), 0u);
  EXPECT_EQ(d.resident_bytes(), d.approximate->resident_bytes());

  // Built over an empty column: name and property only, no resident bytes.
  c.vector_column_mut(kOtherEmbedding)->remove(g.nodes[5].id.value, 2);
  ASSERT_TRUE(c.rebuild(g, "other_vec"));
  img = c.device_image();
  ASSERT_TRUE(img);
  ASSERT_EQ(img->indexes.size(), 2u);
  EXPECT_EQ(img->indexes[1].name, "other_vec");
  EXPECT_EQ(img->indexes[1].property, kOtherEmbedding);
  EXPECT_FALSE(img->indexes[1].approximate);
  EXPECT_EQ(img->indexes[1].resident_bytes(), 0u);
}

TEST_F(VectorCatalogTest, GenerationCoversTheProfileHash) {
  const auto none = c.optimizer_generation();
  IndexCatalogTestAccess::set_profile(c, profile());
  const auto with = c.optimizer_generation();
  EXPECT_NE(with, none);
  IndexCatalogTestAccess::set_profile(c, profile(8));
  EXPECT_NE(c.optimizer_generation(), with);
  // Vector data does not enter the digest.
  IndexCatalogTestAccess::set_profile(c, profile());
  ASSERT_TRUE(c.create_with_vector_population(g, vector_def("doc_vec", kEmbedding), false));
  const auto created = c.optimizer_generation();
  store(0);
  c.invalidate_optimizer_generation();
  EXPECT_EQ(c.optimizer_generation(), created);
}

}  // namespace index_catalog_vector_tests
}  // namespace qv::graph
