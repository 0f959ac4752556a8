// Security commands (log payloads) and the stored credential registry: the
// first byte picks the reader; whatever decodes writes back to bytes that
// decode equal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "server/server/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cbor = qv::types::cbor;
  qv::fuzz::Input in(data, size);
  const bool state = in.byte() & 1;
  const auto rest = in.rest();
  std::vector<std::uint8_t> once;
  cbor::Encoder enc(once);
  if (state) {
    cbor::Decoder d{rest};
    auto s = qv::server::read_security_state(d);
    if (!s) return 0;
    (void)s->client_credentials.validate();
    QV_FUZZ_CHECK(qv::server::write_security_state(enc, *s).has_value());
    cbor::Decoder again_d{std::span<const std::uint8_t>(once)};
    auto again = qv::server::read_security_state(again_d);
    QV_FUZZ_CHECK(again.has_value() && *again == *s);
    return 0;
  }
  auto item = cbor::decode_item(rest);
  if (!item) return 0;
  auto c = qv::server::read_security_command(*item);
  if (!c) return 0;
  QV_FUZZ_CHECK(qv::server::write_security_command(enc, *c).has_value());
  auto again_item = cbor::decode_item(once);
  QV_FUZZ_CHECK(again_item.has_value());
  auto again = qv::server::read_security_command(*again_item);
  QV_FUZZ_CHECK(again.has_value() && *again == *c);
  return 0;
}
