#pragma once
// The durable CBOR form of property values, property lists and the small
// identifier types, as the write-ahead log and snapshots hold them.
//
// A property value is a map naming its kind under "type" and carrying the
// payload under "value" (Null has no "value"); list and map documents travel
// as arrays of byte values and are validated when read. Two readers exist: the
// stream reader (snapshot files, `cbor::Decoder`) and the buffered reader
// (records decoded into `cbor::Item`s first, such as log records). They accept
// slightly different inputs, always with the same messages.
// Stored form, byte by byte: docs/formats/property-values.md.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/cbor.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::types {

// ---- Property values

// Writes the envelope; fails only through the sink (a bounded sink's refusal
// or a failed file write), leaving what was written before in the sink.
Result<void> serialize(cbor::Encoder& enc, const ScalarValue& value);
// Appends to a growing vector; cannot fail.
Result<void> serialize(std::vector<std::uint8_t>& out, const ScalarValue& value);

// Stream reader: one envelope map ("type" first reads without buffering).
cbor::DecodeResult<ScalarValue> deserialize_value(cbor::Decoder& d);
// Buffered reader: an envelope map, or the array form [variant, payload].
cbor::DecodeResult<ScalarValue> deserialize_value(const cbor::Item& item);

// ---- Property lists: an array of [property id, value] pairs, in order.

using PropertyList = std::vector<std::pair<PropertyId, ScalarValue>>;

Result<void> serialize_property_list(cbor::Encoder& enc, std::span<const std::pair<PropertyId, ScalarValue>> list);
// Buffered reader; keeps the order and neither sorts nor rejects repeated ids.
cbor::DecodeResult<PropertyList> deserialize_property_list(const cbor::Item& item);

// ---- Document bytes inside CBOR (not validated here)

// Stream: an array of unsigned integers 0 to 255 or a byte string, either of
// definite or indefinite length; a tag in front is skipped.
cbor::DecodeResult<std::vector<std::uint8_t>> read_canonical_document_bytes(cbor::Decoder& d);
// Buffered: an array of unsigned integers 0 to 255 only.
cbor::DecodeResult<std::vector<std::uint8_t>> canonical_document_bytes_from_item(const cbor::Item& item);

// ---- Identifiers, bookmark, layer and entity kind

// A numeric id is the bare unsigned integer.
template <typename Tag>
Result<void> serialize(cbor::Encoder& enc, NumericId<Tag> id) {
  return enc.write_uint(id.value);
}
template <typename Id>
cbor::DecodeResult<Id> read_id(cbor::Decoder& d) {
  return Id(QV_TRY(d.read_u64()));
}
template <typename Id>
cbor::DecodeResult<Id> id_from_item(const cbor::Item& item) {
  return Id(QV_TRY(cbor::item_u64(item)));
}

// A byte string of the 16 UUID bytes.
Result<void> serialize(cbor::Encoder& enc, const ProjectId& id);
cbor::DecodeResult<ProjectId> read_project_id(cbor::Decoder& d);
cbor::DecodeResult<ProjectId> project_id_from_item(const cbor::Item& item);

// A map of "term" then "index"; read also from [term, index].
Result<void> serialize(cbor::Encoder& enc, const Bookmark& b);
cbor::DecodeResult<Bookmark> read_bookmark(cbor::Decoder& d);
cbor::DecodeResult<Bookmark> bookmark_from_item(const cbor::Item& item);

// The wire name as text; read from text or bytes, and from buffered content
// also as a one-entry map keyed by the name or as the variant's number.
Result<void> serialize(cbor::Encoder& enc, Layer layer);
cbor::DecodeResult<Layer> read_layer(cbor::Decoder& d);
cbor::DecodeResult<Layer> layer_from_item(const cbor::Item& item);
Result<void> serialize(cbor::Encoder& enc, EntityKind kind);
cbor::DecodeResult<EntityKind> read_entity_kind(cbor::Decoder& d);
cbor::DecodeResult<EntityKind> entity_kind_from_item(const cbor::Item& item);

// ---- Composite keys and lists that other records embed (always arrays)

// [16-byte project id, name]
Result<void> serialize_project_key(cbor::Encoder& enc, const ProjectId& project, std::string_view name);
cbor::DecodeResult<std::pair<ProjectId, std::string>> read_project_key(cbor::Decoder& d);
cbor::DecodeResult<std::pair<ProjectId, std::string>> project_key_from_item(const cbor::Item& item);

// [u8, u64, property id]
struct DeclarationKey {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  PropertyId property;
  friend constexpr auto operator<=>(const DeclarationKey&, const DeclarationKey&) = default;
};
Result<void> serialize(cbor::Encoder& enc, const DeclarationKey& key);
cbor::DecodeResult<DeclarationKey> read_declaration_key(cbor::Decoder& d);
cbor::DecodeResult<DeclarationKey> declaration_key_from_item(const cbor::Item& item);

// [[stream, offset], …] and a list of such lists.
using StreamOffsets = std::vector<std::pair<StreamId, std::uint64_t>>;
Result<void> serialize(cbor::Encoder& enc, std::span<const std::pair<StreamId, std::uint64_t>> offsets);
Result<void> serialize(cbor::Encoder& enc, std::span<const StreamOffsets> batches);
cbor::DecodeResult<StreamOffsets> read_stream_offsets(cbor::Decoder& d);
cbor::DecodeResult<StreamOffsets> stream_offsets_from_item(const cbor::Item& item);
cbor::DecodeResult<std::vector<StreamOffsets>> read_stream_offset_batches(cbor::Decoder& d);
cbor::DecodeResult<std::vector<StreamOffsets>> stream_offset_batches_from_item(const cbor::Item& item);

// [label, …]
Result<void> serialize(cbor::Encoder& enc, std::span<const LabelId> labels);
cbor::DecodeResult<std::vector<LabelId>> read_labels(cbor::Decoder& d);
cbor::DecodeResult<std::vector<LabelId>> labels_from_item(const cbor::Item& item);

// {relationship type id: name, …} with the keys written in ascending order,
// whatever order the input has.
using RelationshipNames = std::vector<std::pair<RelationshipTypeId, std::string>>;
Result<void> serialize_relationship_names(cbor::Encoder& enc, const RelationshipNames& names);
cbor::DecodeResult<RelationshipNames> read_relationship_names(cbor::Decoder& d);
cbor::DecodeResult<RelationshipNames> relationship_names_from_item(const cbor::Item& item);

}  // namespace qv::types
