#pragma once
// A small in-memory graph for the index and statistics tests.

#include <map>
#include <string>
#include <vector>

#include "graph/index/index_graph.h"

namespace qv::graph::index_testing {

using types::LabelId;
using types::NodeId;
using types::PropertyId;
using types::ScalarValue;

struct FakeNode {
  NodeId id;
  std::vector<LabelId> labels;
  std::map<PropertyId, ScalarValue> props;
  types::Layer layer = types::Layer::OBSERVED;
  bool deleted = false;
};

struct FakeEdge {
  std::uint32_t source = 0, target = 0;
  types::RelationshipTypeId type;
  types::Layer layer = types::Layer::OBSERVED;
  bool deleted = false;
};

class FakeGraph final : public IndexGraph {
 public:
  std::vector<FakeNode> nodes;
  std::vector<FakeEdge> edges;
  std::map<LabelId, std::string> labels;
  std::map<PropertyId, std::string> properties;
  std::uint64_t rev = 1;

  std::uint32_t add(std::vector<LabelId> ls, std::map<PropertyId, ScalarValue> props,
                    types::Layer layer = types::Layer::OBSERVED) {
    nodes.push_back({NodeId(1000 + nodes.size()), std::move(ls), std::move(props), layer, false});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  std::uint64_t node_rows() const override { return nodes.size(); }
  bool node_is_deleted(std::uint32_t row) const override { return nodes.at(row).deleted; }
  std::vector<LabelId> node_labels(std::uint32_t row) const override { return nodes.at(row).labels; }
  std::optional<ScalarValue> node_property(std::uint32_t row, PropertyId p) const override {
    const auto& m = nodes.at(row).props;
    auto it = m.find(p);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::vector<IndexPropertyPair> node_properties(std::uint32_t row) const override {
    std::vector<IndexPropertyPair> out;
    for (const auto& [p, v] : nodes.at(row).props) out.emplace_back(p, v);
    return out;
  }
  std::optional<std::uint32_t> node_row(NodeId id) const override {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].id == id) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }
  NodeId node_id(std::uint32_t row) const override { return nodes.at(row).id; }
  std::uint64_t node_revision(std::uint32_t) const override { return rev; }
  types::Layer node_layer(std::uint32_t row) const override { return nodes.at(row).layer; }

  std::uint64_t edge_rows() const override { return edges.size(); }
  bool edge_is_deleted(std::uint32_t row) const override { return edges.at(row).deleted; }
  types::Layer edge_layer(std::uint32_t row) const override { return edges.at(row).layer; }
  types::RelationshipTypeId edge_type(std::uint32_t row) const override { return edges.at(row).type; }
  std::uint32_t edge_source(std::uint32_t row) const override { return edges.at(row).source; }
  std::uint32_t edge_target(std::uint32_t row) const override { return edges.at(row).target; }
  std::vector<IndexPropertyPair> edge_properties(std::uint32_t) const override { return {}; }

  std::optional<std::string_view> label_name(LabelId id) const override {
    auto it = labels.find(id);
    if (it == labels.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::optional<std::string_view> property_name(PropertyId id) const override {
    auto it = properties.find(id);
    if (it == properties.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::vector<PropertyId> declared_properties() const override {
    std::vector<PropertyId> out;
    for (const auto& [p, n] : properties) out.push_back(p);
    return out;
  }
  std::array<std::uint8_t, 32> schema_generation() const override { return {1}; }
  std::uint64_t revision() const override { return rev; }
  std::pair<std::uint64_t, std::uint64_t> live_counts() const override {
    std::uint64_t n = 0, e = 0;
    for (const auto& x : nodes) n += x.deleted ? 0 : 1;
    for (const auto& x : edges) e += x.deleted ? 0 : 1;
    return {n, e};
  }
  LayerTriple node_layer_totals() const override {
    LayerTriple t{};
    for (const auto& x : nodes) {
      if (!x.deleted) ++t[static_cast<std::size_t>(x.layer)];
    }
    return t;
  }
  LayerTriple relationship_layer_totals() const override {
    LayerTriple t{};
    for (const auto& x : edges) {
      if (!x.deleted) ++t[static_cast<std::size_t>(x.layer)];
    }
    return t;
  }
  std::pair<LayerTripleMap, LayerTripleMap> optimizer_count_generations() const override {
    LayerTripleMap by_label, by_type;
    for (const auto& x : nodes) {
      if (x.deleted) continue;
      for (LabelId l : x.labels) {
        LayerTriple t = by_label.get(map_key(0, l.value)) ? *by_label.get(map_key(0, l.value)) : LayerTriple{};
        ++t[static_cast<std::size_t>(x.layer)];
        by_label.insert_cow(map_key(0, l.value), t);
      }
    }
    for (const auto& x : edges) {
      if (x.deleted) continue;
      LayerTriple t = by_type.get(map_key(0, x.type.value)) ? *by_type.get(map_key(0, x.type.value)) : LayerTriple{};
      ++t[static_cast<std::size_t>(x.layer)];
      by_type.insert_cow(map_key(0, x.type.value), t);
    }
    return {by_label, by_type};
  }
};

}  // namespace qv::graph::index_testing
