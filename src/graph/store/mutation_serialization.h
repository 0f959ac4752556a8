#pragma once
// The logged form of graph mutations: each record a one-entry map from its
// case name to its body (fields by name, in declaration order); a write's
// mutations an array of records in application order.
// Stored form, byte by byte: docs/formats/mutations.md.

#include <vector>

#include "graph/store/graph_types.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::graph {

// The case names in declaration order (the stored case numbers).
std::span<const std::string_view> graph_mutation_names() noexcept;

types::Result<void> serialize(types::cbor::Encoder& enc, const GraphMutation& mutation);
types::Result<void> serialize_mutation_list(types::cbor::Encoder& enc, std::span<const GraphMutation> list);

// Buffered readers (a log record is decoded into items first). A body is a
// map keyed by field name or position, or an array of the fields in order.
types::cbor::DecodeResult<GraphMutation> deserialize_mutation(const types::cbor::Item& item);
types::cbor::DecodeResult<std::vector<GraphMutation>> deserialize_mutation_list(const types::cbor::Item& item);

// An independent copy; value payloads are shared, names and lists copied.
inline GraphMutation clone(const GraphMutation& m) { return m; }

}  // namespace qv::graph
