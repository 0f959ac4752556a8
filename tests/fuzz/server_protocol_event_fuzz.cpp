// Query stream event lines (the HTTP query API's NDJSON). An event the reader
// accepts writes a line that reads back to the same line, unless it holds a
// non-finite float, which the writer can only send as null.

#include <string_view>

#include <cstdint>
#include <cstdlib>
#include "server/protocol/events.h"
#include "fuzz_check.h"

using namespace qv::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = QueryStreamEvent::deserialize(text);
  if (!event) return 0;
  const std::string once = event->serialize();
  auto again = QueryStreamEvent::deserialize(once);
  if (!again) {
    QV_FUZZ_CHECK(once.find("null") != std::string::npos);
    return 0;
  }
  QV_FUZZ_CHECK(again->serialize() == once);
  return 0;
}
