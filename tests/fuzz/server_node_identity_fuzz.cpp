// node-identity.bin: decoding never crashes; what decodes encodes to 132
// bytes that decode to the same identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/engine/node_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto id = qv::server::NodeIdentity::decode(std::span<const std::uint8_t>(data, size));
  if (!id) return 0;
  auto bytes = id->encode();
  if (!bytes || bytes->bytes().size() != 132) std::abort();
  auto back = qv::server::NodeIdentity::decode(bytes->bytes());
  if (!back || back->public_key() != id->public_key() || back->store_id() != id->store_id() ||
      back->process_id() != id->process_id() || back->genesis() != id->genesis()) {
    std::abort();
  }
  return 0;
}
