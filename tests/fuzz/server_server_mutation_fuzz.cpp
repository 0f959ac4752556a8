// Logged database mutations (write-ahead-log payloads). A payload the
// decoder accepts encodes to bytes that decode to a mutation encoding the
// same bytes.

#include <cstdint>
#include <cstdlib>
#include "server/server/database_mutation.h"
#include "fuzz_check.h"

using namespace qv::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto mutation = decode_database_mutation(std::span<const std::uint8_t>(data, size));
  if (!mutation) return 0;
  auto once = encode_database_mutation(*mutation);
  QV_FUZZ_CHECK(once.has_value());
  auto again = decode_database_mutation(*once);
  QV_FUZZ_CHECK(again.has_value());
  auto twice = encode_database_mutation(*again);
  QV_FUZZ_CHECK(twice.has_value() && *twice == *once);
  return 0;
}
