// PackStream values as a Bolt server sends them. Whatever decodes re-encodes
// in at most as many bytes (the writer picks the smallest forms) and reads
// back to the same encoding; converting it to a result value either works or
// is an unsupported-value error.

#include <cstdint>
#include <span>
#include <string>

#include "client/bolt_client.h"
#include "client/packstream.h"
#include "fuzz_check.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = client::packstream::decode(std::span(data, size));
  if (!value) return 0;
  std::string once;
  QV_FUZZ_CHECK(client::packstream::encode(once, *value));
  QV_FUZZ_CHECK(once.size() <= size);
  auto back = client::packstream::decode(once);
  QV_FUZZ_CHECK(back.has_value());
  std::string twice;
  QV_FUZZ_CHECK(client::packstream::encode(twice, *back));
  QV_FUZZ_CHECK(once == twice);
  (void)client::describe_bolt_value(*value);
  auto typed = client::bolt_to_typed(*value);
  if (typed) {
    (void)typed->to_json();
  } else {
    QV_FUZZ_CHECK(typed.error().kind() == query::ClientError::Kind::UnsupportedBoltValue);
  }
  return 0;
}
