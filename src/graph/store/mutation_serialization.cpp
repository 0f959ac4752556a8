#include "graph/store/mutation_serialization.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "types/value_serialization.h"

namespace qv::graph {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Item;
using types::Result;

namespace {

constexpr std::string_view kCaseNames[] = {
    "DeclareLabel",  "DeclareProperty",  "DeclareRelationshipType", "InsertNode", "InsertEdge", "SetNodeProperty",
    "AddNodeLabels", "RemoveNodeLabels", "SetEdgeProperty",         "DeleteNode", "DeleteEdge"};

constexpr std::string_view kDeclareFields[] = {"name", "id"};
constexpr std::string_view kSetNodePropertyFields[] = {"node", "property", "value", "revision"};
constexpr std::string_view kNodeLabelsFields[] = {"node", "labels", "revision"};
constexpr std::string_view kSetEdgePropertyFields[] = {"edge", "property", "value", "revision"};
constexpr std::string_view kDeleteNodeFields[] = {"node", "detach", "revision"};
constexpr std::string_view kDeleteEdgeFields[] = {"edge", "revision"};
constexpr std::string_view kNodeInputFields[] = {"id", "layer", "revision", "labels", "properties"};
constexpr std::string_view kEdgeInputFields[] = {"id",    "source",   "target",    "relationship_type",
                                                 "layer", "revision", "properties"};

// ---- writing

Result<void> write_labels(cbor::Encoder& enc, std::span<const StoreLabelId> labels) {
  QV_CHECK(enc.write_array_head(labels.size()));
  for (StoreLabelId l : labels) QV_CHECK(enc.write_uint(l.value));
  return {};
}

Result<void> write_properties(cbor::Encoder& enc, std::span<const PropertyPair> pairs) {
  return types::serialize_property_list(enc, pairs);
}

// A node's fields before its properties, written as one piece (a log record
// holds one per created node): the same bytes as the field-by-field form
// below, for nodes of up to kFusedLabels labels.
constexpr std::size_t kFusedLabels = 16;

// With `tagged`, the mutation's one-entry map and case name come first, as
// serialize() writes them.
Result<void> write_node_head(cbor::Encoder& enc, const NodeInput& in, bool tagged = false) {
  // At most 12 bytes of tag, 73 of fields and 9 a label.
  std::array<std::uint8_t, 256> buf;
  std::size_t n = 0;
  const auto head = [&](cbor::Major major, std::uint64_t arg) {
    n += cbor::Encoder::encode_head(buf.data() + n, major, arg);
  };
  const auto text = [&](std::string_view s) {
    head(cbor::Major::Text, s.size());
    std::memcpy(buf.data() + n, s.data(), s.size());
    n += s.size();
  };
  const std::string_view layer = types::layer_name(in.layer);
  // The layer's name is the only text of no fixed length.
  if (layer.size() > 16) return types::fail(types::ErrorCode::Internal, "layer name longer than any layer has");
  if (tagged) {
    head(cbor::Major::Map, 1);
    text(kCaseNames[3]);
  }
  head(cbor::Major::Map, 5);
  text("id");
  head(cbor::Major::Unsigned, in.id.value);
  text("layer");
  text(layer);
  text("revision");
  head(cbor::Major::Unsigned, in.revision);
  text("labels");
  head(cbor::Major::Array, in.labels.size());
  for (StoreLabelId l : in.labels) head(cbor::Major::Unsigned, l.value);
  text("properties");
  return enc.write_raw(buf.data(), n);
}

Result<void> write_body(cbor::Encoder& enc, const GraphMutation& m) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mutation::DeclareLabel> || std::is_same_v<T, mutation::DeclareProperty> ||
                      std::is_same_v<T, mutation::DeclareRelationshipType>) {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("name", std::string_view(v.name)));
          return enc.write_field("id", v.id.value);
        } else if constexpr (std::is_same_v<T, mutation::InsertNode>) {
          const NodeInput& in = v.input;
          if (in.labels.size() <= kFusedLabels) {
            QV_CHECK(write_node_head(enc, in));
            return write_properties(enc, in.properties);
          }
          QV_CHECK(enc.write_map_head(5));
          QV_CHECK(enc.write_field("id", in.id.value));
          QV_CHECK(enc.write_text("layer"));
          QV_CHECK(types::serialize(enc, in.layer));
          QV_CHECK(enc.write_field("revision", in.revision));
          QV_CHECK(enc.write_text("labels"));
          QV_CHECK(write_labels(enc, in.labels));
          QV_CHECK(enc.write_text("properties"));
          return write_properties(enc, in.properties);
        } else if constexpr (std::is_same_v<T, mutation::InsertEdge>) {
          const EdgeInput& in = v.input;
          QV_CHECK(enc.write_map_head(7));
          QV_CHECK(enc.write_field("id", in.id.value));
          QV_CHECK(enc.write_field("source", in.source.value));
          QV_CHECK(enc.write_field("target", in.target.value));
          QV_CHECK(enc.write_field("relationship_type", in.relationship_type.value));
          QV_CHECK(enc.write_text("layer"));
          QV_CHECK(types::serialize(enc, in.layer));
          QV_CHECK(enc.write_field("revision", in.revision));
          QV_CHECK(enc.write_text("properties"));
          return write_properties(enc, in.properties);
        } else if constexpr (std::is_same_v<T, mutation::SetNodeProperty> ||
                             std::is_same_v<T, mutation::SetEdgeProperty>) {
          QV_CHECK(enc.write_map_head(4));
          if constexpr (std::is_same_v<T, mutation::SetNodeProperty>) {
            QV_CHECK(enc.write_field("node", v.node.value));
          } else {
            QV_CHECK(enc.write_field("edge", v.edge.value));
          }
          QV_CHECK(enc.write_field("property", v.property.value));
          QV_CHECK(enc.write_text("value"));
          QV_CHECK(types::serialize(enc, v.value));
          return enc.write_field("revision", v.revision);
        } else if constexpr (std::is_same_v<T, mutation::AddNodeLabels> ||
                             std::is_same_v<T, mutation::RemoveNodeLabels>) {
          QV_CHECK(enc.write_map_head(3));
          QV_CHECK(enc.write_field("node", v.node.value));
          QV_CHECK(enc.write_text("labels"));
          QV_CHECK(write_labels(enc, v.labels));
          return enc.write_field("revision", v.revision);
        } else if constexpr (std::is_same_v<T, mutation::DeleteNode>) {
          QV_CHECK(enc.write_map_head(3));
          QV_CHECK(enc.write_field("node", v.node.value));
          QV_CHECK(enc.write_field("detach", v.detach));
          return enc.write_field("revision", v.revision);
        } else {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("edge", v.edge.value));
          return enc.write_field("revision", v.revision);
        }
      },
      m);
}

// ---- reading

// A body in its map form (names or positions as keys) or its array form.
template <typename F>
DecodeResult<void> read_body(const Item& body, cbor::Names names, std::string_view struct_name, std::string_view wanted,
                             F&& on_field) {
  const std::size_t n = names.size();
  if (body.is(Item::Kind::Map)) {
    const cbor::FieldMask seen = QV_TRY(cbor::item_fields(
        body, names, wanted, [&](std::size_t f, const Item& v) -> DecodeResult<void> { return on_field(f, v); }, true));
    return cbor::require_fields(seen, names, (cbor::FieldMask{1} << n) - 1);
  }
  if (body.is(Item::Kind::Array)) {
    auto elements = body.elements();
    if (elements.size() < n) {
      return cbor::fail_decode(
          cbor::invalid_length(elements.size(), fmt::format("{} with {} elements", struct_name, n)));
    }
    if (elements.size() > n) {
      return cbor::fail_decode(cbor::invalid_length(elements.size(), fmt::format("{} elements in sequence", n)));
    }
    for (std::size_t i = 0; i < n; ++i) QV_CHECK(on_field(i, elements[i]));
    return {};
  }
  return cbor::fail_decode(cbor::invalid_type(body.unexpected(), wanted));
}

DecodeResult<std::vector<StoreLabelId>> read_labels(const Item& it) {
  auto elements = QV_TRY(cbor::item_array(it));
  std::vector<StoreLabelId> out;
  out.reserve(elements.size());
  for (const Item& e : elements) out.emplace_back(QV_TRY(cbor::item_u64(e)));
  return out;
}

DecodeResult<std::vector<PropertyPair>> read_properties(const Item& it) {
  auto elements = QV_TRY(cbor::item_array(it));
  std::vector<PropertyPair> out;
  out.reserve(elements.size());
  for (const Item& e : elements) {
    auto pair = QV_TRY(cbor::item_array(e));
    if (pair.size() < 2) return cbor::fail_decode(cbor::invalid_length(pair.size(), "a tuple of size 2"));
    if (pair.size() > 2) return cbor::fail_decode(cbor::invalid_length(pair.size(), "2 elements in sequence"));
    StorePropertyId id(QV_TRY(cbor::item_u64(pair[0])));
    out.emplace_back(id, QV_TRY(types::deserialize_value(pair[1])));
  }
  return out;
}

// "struct variant GraphMutation::<case>", for error messages, in case order.
constexpr std::string_view kVariantNames[] = {"struct variant GraphMutation::DeclareLabel",
                                              "struct variant GraphMutation::DeclareProperty",
                                              "struct variant GraphMutation::DeclareRelationshipType",
                                              "struct variant GraphMutation::InsertNode",
                                              "struct variant GraphMutation::InsertEdge",
                                              "struct variant GraphMutation::SetNodeProperty",
                                              "struct variant GraphMutation::AddNodeLabels",
                                              "struct variant GraphMutation::RemoveNodeLabels",
                                              "struct variant GraphMutation::SetEdgeProperty",
                                              "struct variant GraphMutation::DeleteNode",
                                              "struct variant GraphMutation::DeleteEdge"};
static_assert(std::size(kVariantNames) == std::size(kCaseNames));

std::string_view variant_name(std::size_t index) { return kVariantNames[index]; }

template <typename T>
DecodeResult<GraphMutation> read_declaration(const Item& body, std::size_t index) {
  std::string name;
  std::uint64_t id = 0;
  QV_CHECK(read_body(body, kDeclareFields, variant_name(index), "struct variant",
                     [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                       if (f == 0) {
                         name = std::string(QV_TRY(cbor::item_text(v)));
                       } else {
                         id = QV_TRY(cbor::item_u64(v));
                       }
                       return {};
                     }));
  T out;
  out.name = std::move(name);
  out.id = decltype(out.id)(id);
  return GraphMutation(std::move(out));
}

DecodeResult<GraphMutation> read_case(std::size_t index, const Item& body) {
  const std::string_view struct_name = variant_name(index);
  switch (index) {
    case 0: return read_declaration<mutation::DeclareLabel>(body, index);
    case 1: return read_declaration<mutation::DeclareProperty>(body, index);
    case 2: return read_declaration<mutation::DeclareRelationshipType>(body, index);
    case 3: {
      NodeInput in;
      QV_CHECK(read_body(body, kNodeInputFields, "struct NodeInput", "struct NodeInput",
                         [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                           switch (f) {
                             case 0: in.id = NodeId(QV_TRY(cbor::item_u64(v))); break;
                             case 1: in.layer = QV_TRY(types::layer_from_item(v)); break;
                             case 2: in.revision = QV_TRY(cbor::item_u64(v)); break;
                             case 3: in.labels = QV_TRY(read_labels(v)); break;
                             default: in.properties = QV_TRY(read_properties(v)); break;
                           }
                           return {};
                         }));
      return GraphMutation(mutation::InsertNode{std::move(in)});
    }
    case 4: {
      EdgeInput in;
      QV_CHECK(read_body(body, kEdgeInputFields, "struct EdgeInput", "struct EdgeInput",
                         [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                           switch (f) {
                             case 0: in.id = EdgeId(QV_TRY(cbor::item_u64(v))); break;
                             case 1: in.source = NodeId(QV_TRY(cbor::item_u64(v))); break;
                             case 2: in.target = NodeId(QV_TRY(cbor::item_u64(v))); break;
                             case 3: in.relationship_type = StoreRelationshipTypeId(QV_TRY(cbor::item_u64(v))); break;
                             case 4: in.layer = QV_TRY(types::layer_from_item(v)); break;
                             case 5: in.revision = QV_TRY(cbor::item_u64(v)); break;
                             default: in.properties = QV_TRY(read_properties(v)); break;
                           }
                           return {};
                         }));
      return GraphMutation(mutation::InsertEdge{std::move(in)});
    }
    case 5:
    case 8: {
      std::uint64_t entity = 0;
      std::uint64_t property = 0;
      ScalarValue value;
      std::uint64_t revision = 0;
      QV_CHECK(read_body(body, index == 5 ? std::span(kSetNodePropertyFields) : std::span(kSetEdgePropertyFields),
                         struct_name, "struct variant", [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                           switch (f) {
                             case 0: entity = QV_TRY(cbor::item_u64(v)); break;
                             case 1: property = QV_TRY(cbor::item_u64(v)); break;
                             case 2: value = QV_TRY(types::deserialize_value(v)); break;
                             default: revision = QV_TRY(cbor::item_u64(v)); break;
                           }
                           return {};
                         }));
      if (index == 5) {
        return GraphMutation(
            mutation::SetNodeProperty{NodeId(entity), StorePropertyId(property), std::move(value), revision});
      }
      return GraphMutation(
          mutation::SetEdgeProperty{EdgeId(entity), StorePropertyId(property), std::move(value), revision});
    }
    case 6:
    case 7: {
      std::uint64_t node = 0;
      std::vector<StoreLabelId> labels;
      std::uint64_t revision = 0;
      QV_CHECK(read_body(body, kNodeLabelsFields, struct_name, "struct variant",
                         [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                           switch (f) {
                             case 0: node = QV_TRY(cbor::item_u64(v)); break;
                             case 1: labels = QV_TRY(read_labels(v)); break;
                             default: revision = QV_TRY(cbor::item_u64(v)); break;
                           }
                           return {};
                         }));
      if (index == 6) return GraphMutation(mutation::AddNodeLabels{NodeId(node), std::move(labels), revision});
      return GraphMutation(mutation::RemoveNodeLabels{NodeId(node), std::move(labels), revision});
    }
    case 9: {
      std::uint64_t node = 0;
      bool detach = false;
      std::uint64_t revision = 0;
      QV_CHECK(read_body(body, kDeleteNodeFields, struct_name, "struct variant",
                         [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                           switch (f) {
                             case 0: node = QV_TRY(cbor::item_u64(v)); break;
                             case 1: detach = QV_TRY(cbor::item_bool(v)); break;
                             default: revision = QV_TRY(cbor::item_u64(v)); break;
                           }
                           return {};
                         }));
      return GraphMutation(mutation::DeleteNode{NodeId(node), detach, revision});
    }
    default: {
      std::uint64_t edge = 0;
      std::uint64_t revision = 0;
      QV_CHECK(read_body(body, kDeleteEdgeFields, struct_name, "struct variant",
                         [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                           (f == 0 ? edge : revision) = QV_TRY(cbor::item_u64(v));
                           return {};
                         }));
      return GraphMutation(mutation::DeleteEdge{EdgeId(edge), revision});
    }
  }
}

}  // namespace

std::span<const std::string_view> graph_mutation_names() noexcept { return kCaseNames; }

Result<void> serialize(cbor::Encoder& enc, const GraphMutation& m) {
  // A created node's tag goes with its fields in one write: a log record
  // holds one per node.
  if (const auto* insert = std::get_if<mutation::InsertNode>(&m);
      insert && insert->input.labels.size() <= kFusedLabels) {
    QV_CHECK(write_node_head(enc, insert->input, true));
    return write_properties(enc, insert->input.properties);
  }
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text(kCaseNames[m.index()]));
  return write_body(enc, m);
}

Result<void> serialize_mutation_list(cbor::Encoder& enc, std::span<const GraphMutation> list) {
  QV_CHECK(enc.write_array_head(list.size()));
  for (const GraphMutation& m : list) QV_CHECK(serialize(enc, m));
  return {};
}

DecodeResult<GraphMutation> deserialize_mutation(const Item& item) {
  if (!item.is(Item::Kind::Map) && !item.is(Item::Kind::Text)) {
    return cbor::fail_decode(cbor::invalid_type(item.unexpected(), "string or map"));
  }
  const cbor::ItemVariant v = QV_TRY(cbor::item_enum(item, kCaseNames));
  if (v.payload == nullptr) {
    const bool newtype = v.index == 3 || v.index == 4;
    return cbor::fail_decode(cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::UnitVariant),
                                                newtype ? "newtype variant" : "struct variant"));
  }
  return read_case(v.index, *v.payload);
}

DecodeResult<std::vector<GraphMutation>> deserialize_mutation_list(const Item& item) {
  auto elements = QV_TRY(cbor::item_array(item));
  std::vector<GraphMutation> out;
  out.reserve(elements.size());
  for (const Item& e : elements) out.push_back(QV_TRY(deserialize_mutation(e)));
  return out;
}

}  // namespace qv::graph
