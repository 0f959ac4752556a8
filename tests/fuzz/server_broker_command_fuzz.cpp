// Logged broker commands: whatever the reader accepts writes back in the one
// deterministic form, which reads again as the same command and writes the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "server/broker/command.h"

namespace broker = qv::server::broker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto command = broker::decode_broker_command(std::span<const std::uint8_t>(data, size));
  if (!command) return 0;
  std::vector<std::uint8_t> out;
  command->serialize(out);
  auto again = broker::decode_broker_command(out);
  QV_FUZZ_CHECK(again && *again == *command);
  std::vector<std::uint8_t> out2;
  again->serialize(out2);
  QV_FUZZ_CHECK(out2 == out);
  return 0;
}
