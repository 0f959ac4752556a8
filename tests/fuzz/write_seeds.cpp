// Writes the seed corpora of the fuzz targets with the system's own writers:
//   qv_fuzz_write_seeds tests/fuzz/corpus
// Text seeds (queries, temporal text, zone names) are kept by hand; this
// writes the binary forms. Seeds of targets that pick a reader by their first
// byte start with that byte.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "graph/columns/property_columns.h"
#include "graph/index/catalog.h"
#include "graph/index/runtime_index.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_config.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/ivfpq_kernel.h"
#include "graph/index/vector/vector_column.h"
#include "graph/store/mutation_serialization.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/store/store_serialization.h"
#include "graph/temporal/serialization.h"
#include "types/document.h"
#include "types/value_serialization.h"

namespace {

using namespace qv;
using namespace qv::graph;
namespace cbor = types::cbor;
using Bytes = std::vector<std::uint8_t>;
using types::ScalarValue;

std::filesystem::path g_root;
int g_failures = 0;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seed writer: %s failed\n", what);
    ++g_failures;
  }
}

Bytes encoded(const std::function<types::Result<void>(cbor::Encoder&)>& write,
              std::optional<std::uint8_t> selector = {}) {
  Bytes out;
  if (selector) out.push_back(*selector);
  cbor::Encoder enc(out);
  must(write(enc).has_value(), "a writer");
  return out;
}

void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ScalarValue list_value() {
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::integer(1));
  items.emplace_back(ScalarValue::string("two"));
  items.emplace_back(ScalarValue::float_(3.5));
  return ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
}

ScalarValue map_value() {
  types::DocumentItemMap entries;
  entries.insert("a", types::DocumentItem(ScalarValue::boolean(true)));
  entries.insert("b", types::DocumentItem(ScalarValue::null()));
  return ScalarValue::map(types::DocumentMap::new_(std::move(entries)).value());
}

std::vector<ScalarValue> sample_values() {
  return {ScalarValue::null(),
          ScalarValue::boolean(false),
          ScalarValue::integer(-42),
          ScalarValue::float_(0.25),
          ScalarValue::string("héllo"),
          ScalarValue::bytes(Bytes{0, 1, 255}),
          ScalarValue::date(19000),
          ScalarValue::local_time(3'600'000'000'000),
          ScalarValue::zoned_time({5, -3600}),
          ScalarValue::local_date_time({86'400, 7}),
          ScalarValue::zoned_date_time({86'400, 7, types::SharedText::copy_of("Europe/Berlin")}),
          ScalarValue::duration({1, 2, 3, 4}),
          list_value(),
          map_value()};
}

void types_seeds() {
  // CBOR items and streams: every value envelope, and a packed run of small
  // integers (the shape the durable byte form writes).
  const auto values = sample_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    Bytes b = encoded([&](cbor::Encoder& e) { return types::serialize(e, values[i]); });
    seed("types_value", "value_" + std::to_string(i), b);
    seed("types_cbor_item", "value_" + std::to_string(i), b);
    Bytes s = b;
    s.insert(s.begin(), static_cast<std::uint8_t>(i));
    seed("types_cbor_stream", "value_" + std::to_string(i), s);
  }
  std::vector<std::pair<types::PropertyId, ScalarValue>> list;
  for (std::size_t i = 0; i < 4; ++i) list.emplace_back(types::PropertyId(i + 1), values[i + 1]);
  seed("types_value", "property_list",
       encoded([&](cbor::Encoder& e) { return types::serialize_property_list(e, list); }));
  // Documents: list and map roots.
  Bytes l = {0};
  const auto lv = list_value().as_list().bytes().span();
  l.insert(l.end(), lv.begin(), lv.end());
  seed("types_document", "list", l);
  Bytes m = {1};
  const auto mv = map_value().as_map().bytes().span();
  m.insert(m.end(), mv.begin(), mv.end());
  seed("types_document", "map", m);
}

GraphStore sample_graph() {
  GraphStore g;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    must(g.apply(mutation::DeclareLabel{"L" + std::to_string(i), StoreLabelId(i)}).has_value(), "label");
    must(g.apply(mutation::DeclareProperty{"p" + std::to_string(i), StorePropertyId(i)}).has_value(), "property");
    must(g.apply(mutation::DeclareRelationshipType{"T" + std::to_string(i), StoreRelationshipTypeId(i)}).has_value(),
         "type");
  }
  const auto values = sample_values();
  for (std::uint64_t id = 1; id <= 6; ++id) {
    NodeInput n{NodeId(id),
                id % 2 ? Layer::OBSERVED : Layer::KNOWLEDGE,
                1,
                {StoreLabelId(1 + id % 3)},
                {{StorePropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(id))},
                 {StorePropertyId(2), values[id % values.size()]}}};
    must(g.insert_node(n).has_value(), "node");
  }
  for (std::uint64_t id = 1; id <= 5; ++id) {
    EdgeInput e{EdgeId(id),
                NodeId(id),
                NodeId(id + 1),
                StoreRelationshipTypeId(1 + id % 2),
                Layer::OBSERVED,
                1,
                {{StorePropertyId(3), ScalarValue::float_(static_cast<double>(id) / 2)}}};
    must(g.insert_edge(e).has_value(), "edge");
  }
  must(g.delete_edge(EdgeId(2), 2).has_value(), "delete edge");
  must(g.delete_node(NodeId(6), true, 2).has_value(), "delete node");
  return g;
}

void graph_seeds() {
  const GraphStore empty;
  const GraphStore g = sample_graph();
  seed("graph_store", "empty", encoded([&](cbor::Encoder& e) { return serialize_graph(e, empty); }));
  seed("graph_store", "sample", encoded([&](cbor::Encoder& e) { return serialize_graph(e, g); }));

  seed("graph_store_parts", "catalog", encoded([&](cbor::Encoder& e) { return serialize_catalog(e, g.catalog()); }, 0));
  seed("graph_store_parts", "adjacency",
       encoded([&](cbor::Encoder& e) { return serialize_adjacency(e, g.adjacency()); }, 1));
  seed("graph_store_parts", "bits",
       encoded([&](cbor::Encoder& e) { return serialize_bit_vector(e, g.edges().deleted); }, 2));
  const std::vector<GraphMutation> mutations = {
      mutation::DeclareLabel{"Person", StoreLabelId(7)},
      mutation::InsertNode{NodeInput{
          NodeId(9), Layer::OBSERVED, 3, {StoreLabelId(7)}, {{StorePropertyId(1), ScalarValue::string("x")}}}},
      mutation::InsertEdge{
          EdgeInput{EdgeId(9), NodeId(9), NodeId(9), StoreRelationshipTypeId(1), Layer::WORKSPACE, 3, {}}},
      mutation::SetNodeProperty{NodeId(9), StorePropertyId(2), list_value(), 4},
      mutation::RemoveNodeLabels{NodeId(9), {StoreLabelId(7)}, 5},
      mutation::DeleteNode{NodeId(9), true, 6}};
  seed("graph_store_parts", "mutation", encoded([&](cbor::Encoder& e) { return serialize(e, mutations[1]); }, 3));
  seed("graph_store_parts", "mutation_list",
       encoded([&](cbor::Encoder& e) { return serialize_mutation_list(e, mutations); }, 4));

  seed("graph_columns", "table", encoded([&](cbor::Encoder& e) { return g.nodes().properties.serialize(e, "k"); }, 0));

  // Indexes over the sample graph.
  IndexCatalog catalog;
  const StoreIndexGraph ig(g);
  must(catalog
           .create_with_vector_population(
               ig, {"eq", GraphIndexKind::Equality, StoreLabelId(2), {StorePropertyId(1)}, false}, true)
           .has_value(),
       "index");
  must(catalog
           .create_with_vector_population(
               ig, {"range", GraphIndexKind::Range, StoreLabelId(2), {StorePropertyId(1)}, false}, true)
           .has_value(),
       "index");
  must(catalog
           .create_with_vector_population(
               ig, {"text", GraphIndexKind::Text, StoreLabelId(3), {StorePropertyId(2)}, false}, true)
           .has_value(),
       "index");
  seed("graph_index", "catalog", encoded([&](cbor::Encoder& e) { return catalog.serialize(e); }, 0));
  if (const auto* entry = catalog.entry("range"); entry && entry->runtime)
    seed("graph_index", "runtime", encoded([&](cbor::Encoder& e) { return entry->runtime->serialize(e); }, 1));
  seed("graph_index", "key", encoded([&](cbor::Encoder& e) { return IndexKey::float_(2.5).serialize(e); }, 2));

  // Vectors.
  auto column = VectorIndex::new_with_dtype(2, Similarity::Euclidean, EmbeddingDType::F16);
  must(column.has_value(), "vector column");
  if (column) {
    for (std::uint64_t i = 0; i < 8; ++i) {
      const std::vector<float> v = {static_cast<float>(i % 3), static_cast<float>(i) / 4};
      auto q = column->quantize(v);
      must(q.has_value() && column->upsert_quantized(100 + i, *q, i + 1).has_value(), "vector");
    }
    seed("graph_vector", "column", encoded([&](cbor::Encoder& e) { return column->encode(e); }, 0));
    IvfPqConfig config = ivf_config_for(8, 2);
    config.coarse_centroids = 2;
    config.subquantizers = 1;
    config.probes = 1;
    auto index = IvfPqIndex::build_with_kernel(*column, config, cpu_ivfpq_build_kernel());
    must(index.has_value(), "IVF-PQ build");
    if (index) seed("graph_vector", "ivfpq", encoded([&](cbor::Encoder& e) { return index->encode(e); }, 1));
    seed("graph_vector", "ivfpq_none", encoded([&](cbor::Encoder& e) { return e.write_null(); }, 1));
    seed("graph_vector", "config", encoded([&](cbor::Encoder& e) { return config.encode(e); }, 3));
    std::vector<ResolvedVectorMutation> list = {
        ResolvedVectorMutation::upsert(types::PropertyId(4), 7, *column->quantize(std::vector<float>{1, 2}), 9),
        ResolvedVectorMutation::remove(types::PropertyId(4), 8, 9)};
    seed("graph_vector", "mutations",
         encoded(
             [&](cbor::Encoder& e) -> types::Result<void> {
               QV_CHECK(e.write_map_head(1));
               return write_vector_mutations(e, list);
             },
             4));
  }

  // The temporal store with samples of two kinds and a rollup.
  TemporalStore store;
  const types::PropertyId p(3);
  must(store.declare({types::EntityKind::Node, 7, p, TemporalType::Float, INT64_MAX}, 0).has_value(), "declare");
  must(store.declare({types::EntityKind::Relationship, 2, p, TemporalType::String, 100}, 0).has_value(), "declare");
  for (int i = 0; i < 12; ++i) {
    must(store
             .append(0, 7,
                     {std::uint64_t(i % 4), p, i * 1000 - 7000, std::uint64_t(i % 3),
                      i % 5 ? ScalarValue::float_(i * 0.1) : ScalarValue::null()},
                     0)
             .has_value(),
         "append");
    must(store.append(1, 2, {std::uint64_t(i % 2), p, -i, 0, ScalarValue::string("s")}, 0).has_value(), "append");
  }
  TemporalRollupDefinition def;
  def.name = "m";
  def.target = 7;
  def.property = p;
  def.window.kind = CalendarWindow{0, 1};
  def.window.timezone = "Europe/Berlin";
  def.aggregates = AggregateSet{AggregateSet::kSum};
  must(store.create_rollup(def).has_value(), "rollup");
  seed("graph_temporal", "store", encoded([&](cbor::Encoder& e) { return serialize(e, store); }, 0));
  if (auto it = store.rollups().find("m"); it != store.rollups().end()) {
    seed("graph_temporal", "rollup", encoded([&](cbor::Encoder& e) { return serialize(e, *it->second); }, 1));
    seed("graph_temporal", "window",
         encoded([&](cbor::Encoder& e) { return serialize(e, it->second->definition.window); }, 2));
  }
  seed("graph_temporal", "sample",
       encoded(
           [&](cbor::Encoder& e) {
             return serialize(e, TemporalSample{3, p, 5, 1, ScalarValue::integer(4)});
           },
           3));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  types_seeds();
  graph_seeds();
  return g_failures ? 1 : 0;
}
