#pragma once
// A small graph builder for the store tests: declared names, then nodes and
// relationships by id.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/store/graph_store.h"

namespace qv::graph::store_test {

using types::ErrorCode;

inline StoreLabelId L(std::uint64_t v) { return StoreLabelId(v); }
inline StorePropertyId P(std::uint64_t v) { return StorePropertyId(v); }
inline StoreRelationshipTypeId T(std::uint64_t v) { return StoreRelationshipTypeId(v); }
inline NodeId N(std::uint64_t v) { return NodeId(v); }
inline EdgeId E(std::uint64_t v) { return EdgeId(v); }
inline ScalarValue I(std::int64_t v) { return ScalarValue::integer(v); }
inline ScalarValue S(std::string_view v) { return ScalarValue::string(v); }

// Labels 1..5, properties 1..5, relationship types 1..3.
inline GraphStore declared_store() {
  GraphStore g;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    EXPECT_TRUE(g.apply(mutation::DeclareLabel{"L" + std::to_string(i), L(i)}));
    EXPECT_TRUE(g.apply(mutation::DeclareProperty{"p" + std::to_string(i), P(i)}));
  }
  for (std::uint64_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(g.apply(mutation::DeclareRelationshipType{"T" + std::to_string(i), T(i)}));
  }
  return g;
}

inline NodeInput node(std::uint64_t id, std::vector<StoreLabelId> labels = {}, std::vector<PropertyPair> props = {},
                      std::uint64_t revision = 1, Layer layer = Layer::OBSERVED) {
  return NodeInput{N(id), layer, revision, std::move(labels), std::move(props)};
}

inline EdgeInput edge(std::uint64_t id, std::uint64_t source, std::uint64_t target, std::uint64_t type = 1,
                      std::vector<PropertyPair> props = {}, std::uint64_t revision = 1, Layer layer = Layer::OBSERVED) {
  return EdgeInput{E(id), N(source), N(target), T(type), layer, revision, std::move(props)};
}

inline std::vector<std::uint64_t> ids_of(const Expansion& x) {
  std::vector<std::uint64_t> out;
  for (const auto& [e, n] : x) out.push_back(e.id().value);
  return out;
}

inline std::vector<std::uint64_t> label_values(std::span<const StoreLabelId> labels) {
  std::vector<std::uint64_t> out;
  for (StoreLabelId l : labels) out.push_back(l.value);
  return out;
}

}  // namespace qv::graph::store_test
