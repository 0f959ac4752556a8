// Retained broker replies and ingress metadata: what the readers accept
// writes back and reads again equal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "server/broker/ingress_codec.h"
#include "server/broker/reply_codec.h"

namespace broker = qv::server::broker;
namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto reply = broker::decode_broker_reply(bytes)) {
    const std::vector<std::uint8_t> out = broker::encode_broker_reply(*reply);
    auto again = broker::decode_broker_reply(out);
    QV_FUZZ_CHECK(again && *again == *reply);
  }
  cbor::Decoder d(bytes);
  if (auto ingress = broker::read_optional_ingress(d); ingress && *ingress) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    QV_FUZZ_CHECK(broker::write_ingress(enc, **ingress));
    cbor::Decoder back(out);
    auto again = broker::read_ingress(back);
    QV_FUZZ_CHECK(again && *again == **ingress);
  }
  return 0;
}
