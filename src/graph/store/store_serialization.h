#pragma once
// Stored forms of the graph store inside snapshots: the stored graph (a
// map of 23 entries), with the name catalog and the adjacency nested in it.
// Readers check the form of every value; the agreement of the values with
// each other is checked afterwards by GraphStore::validate_structure.
// Stored form, byte by byte: docs/formats/store.md.

#include <memory>
#include <span>
#include <string_view>

#include "graph/adjacency/adjacency.h"
#include "graph/catalog/name_catalog.h"
#include "graph/store/graph_store.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::graph {

// The fixed bit-order tag of a deleted-row bit vector: least significant bit first.
inline constexpr std::string_view kBitOrderTag = "Lsb0";

types::Result<void> serialize_catalog(types::cbor::Encoder& enc, const NameCatalog& catalog);
types::cbor::DecodeResult<NameCatalog> deserialize_catalog(types::cbor::Decoder& d);

types::Result<void> serialize_adjacency(types::cbor::Encoder& enc, const Adjacency& adjacency);
types::cbor::DecodeResult<Adjacency> deserialize_adjacency(types::cbor::Decoder& d);

types::Result<void> serialize_bit_vector(types::cbor::Encoder& enc, const BitVector& bits);
types::cbor::DecodeResult<BitVector> deserialize_bit_vector(types::cbor::Decoder& d);

// The stored graph; the reader returns a store with an empty journal and all
// three count caches computed.
types::Result<void> serialize_graph(types::cbor::Encoder& enc, const GraphStore& graph);
types::cbor::DecodeResult<GraphStore> deserialize_graph(types::cbor::Decoder& d);
// As above, with the entries of a graph in memory decoded side by side once
// the decoder holds at least `side_by_side_bytes` unread bytes in place
// (the reader above: 1 MiB). The answer, error or store, is the same either way.
types::cbor::DecodeResult<GraphStore> deserialize_graph(types::cbor::Decoder& d, std::size_t side_by_side_bytes);
// As above, with a relationship log on that road read in pieces side by side
// once it holds two pieces of at least `log_piece_changes` changes (the
// reader above: 65,536; 0: never). The answer is the same either way.
types::cbor::DecodeResult<GraphStore> deserialize_graph(types::cbor::Decoder& d, std::size_t side_by_side_bytes,
                                                        std::uint64_t log_piece_changes);

// The stored graph's large entries (the id filings, the columns, the label
// overrides, the property columns, the adjacency), in the order the graph's
// map holds them. A state kept in sections writes each of them null in the
// map and its value on its own, so that they decode side by side without a
// walk over the bytes in front. A section holds the item the map would hold,
// but for the relationships' sources and targets and the adjacency's log:
// byte strings of little-endian words (docs/formats/snapshot.md).
std::span<const std::string_view> graph_section_names();
// The stored graph with every section entry's value null.
types::Result<void> serialize_graph_without_sections(types::cbor::Encoder& enc, const GraphStore& graph);
// The value of the section entry `name` (one of graph_section_names()).
types::Result<void> serialize_graph_section(types::cbor::Encoder& enc, const GraphStore& graph, std::string_view name);

// A stored graph read from a map whose section entries may be null: each
// null one is read afterwards from its own section.
class SectionedGraph {
 public:
  virtual ~SectionedGraph() = default;
  // The entries the map held null, in the map's order: each needs its section.
  virtual std::span<const std::string_view> null_entries() const = 0;
  // Reads the section of entry `name`; distinct entries may be read side by
  // side. An entry the map did not hold null is refused.
  virtual types::cbor::DecodeResult<void> read_section(std::string_view name, types::cbor::Decoder& d) = 0;
  // The graph, once every null entry's section is read.
  virtual types::cbor::DecodeResult<GraphStore> finish() = 0;
};
types::cbor::DecodeResult<std::unique_ptr<SectionedGraph>> deserialize_graph_map(types::cbor::Decoder& d);

}  // namespace qv::graph
