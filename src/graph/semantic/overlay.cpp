#include "graph/semantic/overlay.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "graph/semantic/field_rules.h"

namespace qv::graph {

using types::LabelId;
using types::PropertyId;
using types::RelationshipTypeId;
using types::Result;

namespace {

// Identity values in endpoint texts are cut to this many characters.
constexpr std::size_t kEndpointValueCharacters = 256;

template <typename Map, typename Key>
std::optional<std::string_view> find_name(const Map& pending, Key id, std::optional<std::string_view> stored) {
  auto it = pending.find(id);
  if (it != pending.end()) return it->second;
  return stored;
}

template <typename Ids>
void sort_unique(Ids& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

Overlay::Overlay(const GraphStore& store, std::span<const GraphMutation> preceding,
                 std::span<const GraphMutation> batch)
    : store_(&store) {
  for (std::span<const GraphMutation> part : {preceding, batch}) {
    for (const GraphMutation& m : part) {
      std::visit(
          [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, mutation::DeclareLabel>) {
              pending_label_names_.insert_or_assign(c.id, std::string_view(c.name));
            } else if constexpr (std::is_same_v<T, mutation::DeclareProperty>) {
              pending_property_names_.insert_or_assign(c.id, std::string_view(c.name));
            } else if constexpr (std::is_same_v<T, mutation::DeclareRelationshipType>) {
              pending_relationship_type_names_.insert_or_assign(c.id, std::string_view(c.name));
            } else if constexpr (std::is_same_v<T, mutation::InsertNode>) {
              node_changes_[c.input.id].push_back(&m);
            } else if constexpr (std::is_same_v<T, mutation::InsertEdge>) {
              relationship_changes_[c.input.id].push_back(&m);
            } else if constexpr (std::is_same_v<T, mutation::SetEdgeProperty> ||
                                 std::is_same_v<T, mutation::DeleteEdge>) {
              relationship_changes_[c.edge].push_back(&m);
            } else {
              node_changes_[c.node].push_back(&m);
            }
          },
          m);
    }
  }
  for (const auto& [id, stored_name] : store.catalog().properties()) {
    (void)stored_name;
    if (passes_filter(id, false)) meaningful_properties_.push_back(id);
    if (passes_filter(id, true)) identity_properties_.push_back(id);
  }
}

std::optional<std::string_view> Overlay::property_name(PropertyId id) const {
  return find_name(pending_property_names_, id, store_->catalog().property_name(id));
}

std::optional<std::string_view> Overlay::label_name(LabelId id) const {
  return find_name(pending_label_names_, id, store_->catalog().label_name(id));
}

std::optional<std::string_view> Overlay::relationship_type_name(RelationshipTypeId id) const {
  return find_name(pending_relationship_type_names_, id, store_->catalog().relationship_type_name(id));
}

bool Overlay::passes_filter(PropertyId id, bool identity_only) const {
  const auto name = property_name(id);
  if (!name || !meaningful_field(*name)) return false;
  return !identity_only || identity_field(*name);
}

SemanticPropertyMap Overlay::filtered(std::span<const PropertyPair> pairs, bool identity_only) const {
  std::vector<SemanticPropertyMap::Entry> kept;
  for (const PropertyPair& p : pairs) {
    if (passes_filter(p.first, identity_only)) kept.emplace_back(p.first, p.second);
  }
  return SemanticPropertyMap::from_pairs(std::move(kept));
}

SemanticPropertyMap Overlay::stored_properties(const PropertyColumns& columns, std::uint32_t row,
                                               bool identity_only) const {
  std::vector<SemanticPropertyMap::Entry> kept;
  for (PropertyId id : identity_only ? identity_properties_ : meaningful_properties_) {
    if (auto value = columns.get(row, id)) kept.emplace_back(id, std::move(*value));
  }
  // Already ascending and unique: the catalog walks its ids in order.
  return SemanticPropertyMap::from_pairs(std::move(kept));
}

std::string Overlay::labels(std::span<const LabelId> labels) const {
  std::vector<std::string_view> names;
  names.reserve(labels.size());
  for (LabelId id : labels) {
    if (auto name = label_name(id)) names.push_back(*name);
  }
  sort_unique(names);
  if (names.empty()) return "Node";
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text.append(", ");
    text.append(readable_name(names[i]));
  }
  return text;
}

std::optional<NodeText> Overlay::node(NodeId id, bool identity_only) const {
  std::optional<NodeText> node;
  if (auto row = store_->node_row(id); row && !store_->node_is_deleted(*row)) {
    const auto stored_labels = store_->node_labels(*row);
    node = NodeText{{stored_labels.begin(), stored_labels.end()},
                    stored_properties(store_->nodes().properties, *row, identity_only)};
  }
  auto changes = node_changes_.find(id);
  if (changes == node_changes_.end()) return node;
  for (const GraphMutation* m : changes->second) {
    if (const auto* insert = std::get_if<mutation::InsertNode>(m)) {
      node = NodeText{insert->input.labels, filtered(insert->input.properties, identity_only)};
    } else if (!node) {
      continue;  // changes to a node that does not exist are ignored
    } else if (const auto* set = std::get_if<mutation::SetNodeProperty>(m)) {
      if (passes_filter(set->property, identity_only)) node->properties.set(set->property, set->value);
    } else if (const auto* add = std::get_if<mutation::AddNodeLabels>(m)) {
      node->labels.insert(node->labels.end(), add->labels.begin(), add->labels.end());
    } else if (const auto* remove = std::get_if<mutation::RemoveNodeLabels>(m)) {
      std::erase_if(node->labels, [&](LabelId l) {
        return std::find(remove->labels.begin(), remove->labels.end(), l) != remove->labels.end();
      });
    } else if (std::holds_alternative<mutation::DeleteNode>(*m)) {
      node.reset();
    }
  }
  return node;
}

std::optional<RelationshipText> Overlay::relationship(EdgeId id) const {
  std::optional<RelationshipText> rel;
  if (auto row = store_->edge_row(id); row && *row < store_->edge_rows() && !store_->edge_is_deleted(*row)) {
    // A live row whose endpoints or type cannot be read is a broken store,
    // and PagedVec::index stops the operation.
    const NodeId source = store_->nodes().ids.index(store_->edges().sources.index(*row));
    const NodeId target = store_->nodes().ids.index(store_->edges().targets.index(*row));
    rel = RelationshipText{source, target, store_->edges().types.index(*row),
                           stored_properties(store_->edges().properties, *row, false)};
  }
  auto changes = relationship_changes_.find(id);
  if (changes == relationship_changes_.end()) return rel;
  for (const GraphMutation* m : changes->second) {
    if (const auto* insert = std::get_if<mutation::InsertEdge>(m)) {
      rel = RelationshipText{insert->input.source, insert->input.target, insert->input.relationship_type,
                             filtered(insert->input.properties, false)};
    } else if (!rel) {
      continue;
    } else if (const auto* set = std::get_if<mutation::SetEdgeProperty>(m)) {
      if (passes_filter(set->property, false)) rel->properties.set(set->property, set->value);
    } else if (std::holds_alternative<mutation::DeleteEdge>(*m)) {
      rel.reset();
    }
  }
  return rel;
}

std::optional<std::string> Overlay::endpoint_text(NodeId id) const {
  auto node = this->node(id, true);
  if (!node) return std::nullopt;
  std::string text = labels(node->labels);
  for (const auto& [property, value] : node->properties.entries()) {
    if (value.kind() != types::ValueKind::String) continue;
    const std::string_view s = value.as_string().view();
    if (!meaningful_string(s)) continue;
    text.append("; ");
    text.append(readable_name(property_name(property).value_or("name")));
    text.append(": ");
    text.append(first_characters(trim_white_space(s), kEndpointValueCharacters));
  }
  return text;
}

Result<SemanticText> Overlay::node_text(NodeId id) const {
  auto node = this->node(id, false);
  if (!node) return SemanticText{id.value, std::nullopt};
  std::string text = labels(node->labels);
  QV_CHECK(append_properties(text, std::move(node->properties)));
  return SemanticText{id.value, std::move(text)};
}

Result<SemanticText> Overlay::edge_text(EdgeId id) const {
  auto rel = relationship(id);
  if (!rel) return SemanticText{id.value, std::nullopt};
  auto source = endpoint_text(rel->source);
  if (!source) return SemanticText{id.value, std::nullopt};
  auto target = endpoint_text(rel->target);
  if (!target) return SemanticText{id.value, std::nullopt};
  std::string text = "(";
  text.append(*source);
  text.append(") \u2014 ");
  text.append(readable_name(relationship_type_name(rel->relationship_type).value_or("Relationship")));
  text.append(" \u2192 (");
  text.append(*target);
  text.push_back(')');
  QV_CHECK(append_properties(text, std::move(rel->properties)));
  return SemanticText{id.value, std::move(text)};
}

Result<SemanticTexts> Overlay::render(std::vector<NodeId> nodes, std::vector<EdgeId> relationships) const {
  sort_unique(nodes);
  sort_unique(relationships);
  SemanticTexts out;
  out.nodes.reserve(nodes.size());
  out.relationships.reserve(relationships.size());
  for (NodeId id : nodes) out.nodes.push_back(QV_TRY(node_text(id)));
  for (EdgeId id : relationships) out.relationships.push_back(QV_TRY(edge_text(id)));
  return out;
}

}  // namespace qv::graph
