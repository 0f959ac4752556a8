#pragma once
// Fresh random identities for the database's own requests and connections.

#include <cstdint>

#include "types/entropy.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::types {

// A version-4 UUID; the entropy source failing is not recoverable here.
inline Uuid fresh_uuid() {
  auto id = buffered_uuid_v4();
  if (!id) panicf("could not retrieve random bytes for uuid: {}", id.error().display());
  return *id;
}

// The high 64 bits of a fresh version-4 UUID, never zero.
inline std::uint64_t fresh_connection_id() {
  const Uuid id = fresh_uuid();
  const auto& bytes = id.bytes();
  std::uint64_t high = 0;
  for (std::size_t i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
  return high == 0 ? 1 : high;
}

}  // namespace qv::types
