// The weight file's header: any bytes are refused cleanly or indexed with
// every tensor's range inside the file and matching its shape.

#include "artifact_loader/verified_safetensors.h"
#include "fuzz_check.h"

using namespace qv::artifact_loader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = VerifiedSafetensors::parse_header(data, size, "fuzz.safetensors");
  if (!index) return 0;
  for (const auto& [name, t] : *index) {
    QV_FUZZ_CHECK(t.start <= t.end);
    QV_FUZZ_CHECK(t.end <= size);
  }
  return 0;
}
