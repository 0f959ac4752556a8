// Segment records: decoding never crashes; what decodes encodes to bytes that
// decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "storage/segment_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto r = qv::storage::SegmentRecord::decode(bytes);
  if (!r) return 0;
  auto back = qv::storage::SegmentRecord::decode(r->encode());
  if (!back || !(*back == *r)) std::abort();
  return 0;
}
