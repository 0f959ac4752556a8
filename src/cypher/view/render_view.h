#pragma once
// The statement's graph read view as rendering and binding conversion read
// it: whole node and relationship records by dense index.

#include "cypher/view/graph_read_view.h"
#include "execution/result/read_view.h"

namespace qv::cypher {

class RenderView final : public execution::ReadView {
 public:
  explicit RenderView(const GraphReadView& view) noexcept : view_(&view) {}

  std::optional<execution::ViewNode> node_dense(std::uint32_t dense) const override {
    auto n = view_->node_dense(dense);
    if (!n) return std::nullopt;
    auto labels = n->labels();
    return execution::ViewNode{n->id(), {labels.begin(), labels.end()}, n->layer(), n->revision(), n->properties()};
  }
  bool node_dense_was_deleted(std::uint32_t dense) const override { return view_->node_dense_was_deleted(dense); }

  std::optional<execution::ViewEdge> edge_dense(std::uint32_t dense) const override {
    auto e = view_->edge_dense(dense);
    if (!e) return std::nullopt;
    return execution::ViewEdge{e->id(),    e->relationship_type(), e->source(),    e->target(),
                               e->layer(), e->revision(),          e->properties()};
  }
  bool edge_dense_was_deleted(std::uint32_t dense) const override {
    return view_->deleted_edge_relationship_type(dense);
  }

  std::optional<std::string_view> label_name(types::LabelId id) const override { return view_->label_name(id); }
  std::optional<std::string_view> property_name(types::PropertyId id) const override {
    return view_->property_name(id);
  }
  std::optional<std::string_view> relationship_type_name(types::RelationshipTypeId id) const override {
    return view_->relationship_type_name(id);
  }

 private:
  const GraphReadView* view_;
};

}  // namespace qv::cypher
