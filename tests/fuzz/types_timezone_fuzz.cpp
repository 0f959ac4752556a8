// Zone names from queries and stored zoned values: any bytes look up cleanly,
// and a zone found maps instants and wall clocks consistently. The first eight
// bytes are an instant in seconds, the rest the name.

#include <cstring>

#include "fuzz_check.h"
#include "types/timezone.h"

using namespace qv::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t seconds = 0;
  if (size >= 8) {
    std::memcpy(&seconds, data, 8);
    data += 8;
    size -= 8;
  }
  // Instants within about 300,000 years keep the sums below from overflowing.
  seconds %= std::int64_t{10'000'000'000'000};
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto zone = find_time_zone(name);
  if (!zone) return 0;
  QV_FUZZ_CHECK(zone->name() == name);
  QV_FUZZ_CHECK(find_time_zone(name) == zone);
  const std::int32_t offset = zone->offset_at(seconds);
  QV_FUZZ_CHECK(offset > -86'400 && offset < 86'400);
  const LocalOffsets local = zone->offsets_for_local(seconds);
  if (local.kind != LocalOffsets::Kind::Nonexistent) {
    QV_FUZZ_CHECK(zone->offset_at(seconds - local.first) == local.first);
    if (local.kind == LocalOffsets::Kind::Ambiguous)
      QV_FUZZ_CHECK(zone->offset_at(seconds - local.second) == local.second);
  }
  return 0;
}
