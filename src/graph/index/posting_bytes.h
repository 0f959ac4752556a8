#pragma once
// A row bitmap's stored bytes read apart from their check, so that a reader
// of many postings can check and decode them in parallel.

#include <cstdint>
#include <vector>

#include "types/cbor.h"

namespace qv::graph {

namespace cbor = types::cbor;

// The stored bytes of one bitmap (either spelling read_row_bitmap takes),
// appended to `out` unchecked; row_bitmap_from_bytes checks them.
cbor::DecodeResult<void> append_row_bitmap_bytes(cbor::Decoder& d, std::vector<std::uint8_t>& out);
// What row_bitmap_from_bytes fails with, whatever is wrong with the bytes.
cbor::DecodeError row_bitmap_error();

}  // namespace qv::graph
