// The broker state of a snapshot: whatever the loader accepts writes back,
// loads again as an equal state and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "server/broker/snapshot_codec.h"

namespace broker = qv::server::broker;
namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cbor::Decoder d(std::span<const std::uint8_t>(data, size));
  auto state = broker::read_broker_state(d);
  if (!state) return 0;
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  QV_FUZZ_CHECK(broker::write_broker_state(enc, *state));
  cbor::Decoder back(out);
  auto again = broker::read_broker_state(back);
  QV_FUZZ_CHECK(again && *again == *state);
  std::vector<std::uint8_t> out2;
  cbor::Encoder enc2(out2);
  QV_FUZZ_CHECK(broker::write_broker_state(enc2, *again));
  QV_FUZZ_CHECK(out2 == out);
  return 0;
}
