// Log payloads as database mutations, CBOR, the compact broker forms and the
// deflated form: whatever decodes writes back (as CBOR, and in the form the
// commit path logs) and reads again equal; anything else is refused without a
// crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>

#include "server/server/database_mutation.h"
#include "server/server/deflated_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qv::server::decode_database_mutation(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  auto out = qv::server::encode_database_mutation(*m);
  if (!out) std::abort();
  auto again = qv::server::decode_database_mutation(*out);
  if (!again || !(*again == *m)) std::abort();
  auto logged = qv::server::encode_database_mutation_bounded(*m, std::numeric_limits<std::uint64_t>::max());
  if (logged) {
    auto back = qv::server::decode_database_mutation(*logged);
    if (!back || !(*back == *m)) std::abort();
    const auto deflated = qv::server::deflate_payload_pieces(*logged, 64);
    auto inflated = qv::server::decode_database_mutation(deflated);
    if (!inflated || !(*inflated == *m)) std::abort();
  }
  return 0;
}
