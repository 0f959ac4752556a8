// The database state record (a snapshot's body): whatever decodes writes
// back to bytes that decode again and write identically; the whole-state
// check never crashes on what was read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "server/server/state_serialization.h"

namespace {

std::vector<std::uint8_t> write(const qv::server::DatabaseState& s) {
  std::vector<std::uint8_t> out;
  qv::types::cbor::Encoder enc(out);
  QV_FUZZ_CHECK(qv::server::serialize_database_state(enc, s).has_value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::types::cbor::Decoder d{std::span<const std::uint8_t>(data, size)};
  auto state = qv::server::deserialize_database_state(d);
  if (!state) return 0;
  (void)qv::server::validate_database_state(*state);
  const auto once = write(*state);
  qv::types::cbor::Decoder again_d{std::span<const std::uint8_t>(once)};
  auto again = qv::server::deserialize_database_state(again_d);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(write(*again) == once);
  return 0;
}
