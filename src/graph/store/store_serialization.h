#pragma once
// Stored forms of the graph store inside snapshots: the stored graph (a
// map of 23 entries), with the name catalog and the adjacency nested in it.
// Readers check the form of every value; the agreement of the values with
// each other is checked afterwards by GraphStore::validate_structure.
// Stored form, byte by byte: docs/formats/store.md.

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

}  // namespace qv::graph
