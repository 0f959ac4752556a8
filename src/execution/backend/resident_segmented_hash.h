#pragma once
// The byte stream the segmented fingerprints share: integers least
// significant byte first, an obligation as its id, kind, scope and payload.

#include <cstdint>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_records.h"
#include "types/blake3_hash.h"
#include "types/blake3_le.h"

namespace qv::execution {

struct ResidentSegmentedHasher {
  types::Blake3 h;
  void u8(std::uint8_t v) { h.update_byte(v); }
  void u16(std::uint16_t v) { types::blake3_update_le(h, v); }
  void u32(std::uint32_t v) { types::blake3_update_le(h, v); }
  void u64(std::uint64_t v) { types::blake3_update_le(h, v); }
  void obligation(const ResidentExecutionObligation& o) { write_resident_obligation(*this, o); }
};

}  // namespace qv::execution
