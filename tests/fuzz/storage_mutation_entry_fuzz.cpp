// Mutation log entries: decoding never crashes; what decodes encodes to bytes
// that decode to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/mutation_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto e = qv::storage::MutationEntry::decode(bytes);
  if (!e) return 0;
  auto again = e->encode();
  auto back = qv::storage::MutationEntry::decode(again);
  if (!back || back->encode() != again || back->checksum() != e->checksum()) std::abort();
  auto unverified = qv::storage::MutationEntry::decode_unverified(bytes);
  if (!unverified || !unverified->verify()) std::abort();
  return 0;
}
