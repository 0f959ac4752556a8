#pragma once
// The stored form of the temporal store inside a snapshot's project state:
// declarations, canonical columns (their samples) and rollups (definition and
// stored buckets), as one CBOR map. Reading checks form only; a store read
// back must pass TemporalStore::validate_and_rebuild_derived before use.
// Stored form, byte by byte: docs/formats/temporal.md.

#include "graph/temporal/store.h"
#include "types/cbor.h"

namespace qv::graph {

Result<void> serialize(types::cbor::Encoder& enc, const TemporalStore& store);
Result<void> serialize(types::cbor::Encoder& enc, const TemporalColumn& column);
Result<void> serialize(types::cbor::Encoder& enc, const MaterializedRollup& rollup);
Result<void> serialize(types::cbor::Encoder& enc, const WindowSpec& window);

types::cbor::DecodeResult<TemporalStore> read_temporal_store(types::cbor::Decoder& d);
// A stored column's samples: base, then delta, in order.
types::cbor::DecodeResult<std::vector<TemporalSample>> read_temporal_column(types::cbor::Decoder& d);
types::cbor::DecodeResult<types::Rc<MaterializedRollup>> read_rollup(types::cbor::Decoder& d);
types::cbor::DecodeResult<WindowSpec> read_window_spec(types::cbor::Decoder& d);

}  // namespace qv::graph
