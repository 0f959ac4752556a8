// Endpoint URLs as callers write them: the parser never fails other than with
// a message, its printed form parses back to itself, and the endpoint policy
// agrees with the parsed host.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/endpoint.h"
#include "fuzz_check.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = client::parse_url(text);
  if (!url) {
    QV_FUZZ_CHECK(!url.error().empty());
    return 0;
  }
  const std::string printed = url->serialize();
  auto again = client::parse_url(printed);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->serialize() == printed);
  QV_FUZZ_CHECK(again->host == url->host && again->port == url->port);
  auto local = client::parse_local_endpoint(text, url->scheme);
  if (local) {
    QV_FUZZ_CHECK(url->host && client::is_local_host(*url->host));
  }
  return 0;
}
