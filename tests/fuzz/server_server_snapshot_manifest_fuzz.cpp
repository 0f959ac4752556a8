// Snapshot manifests in CBOR: whatever decodes writes back and reads again
// equal, and the reader never crashes on other bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/server/snapshot_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto m = qv::server::decode_checkpoint_manifest(bytes, "standalone snapshot manifest");
  if (!m) return 0;
  auto out = qv::server::encode_checkpoint_manifest(*m);
  if (!out) std::abort();
  auto again = qv::server::decode_checkpoint_manifest(*out, "standalone snapshot manifest");
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
