// The control record the nullable relation checks leave on the device, read
// back by the host. Any words give success or corrupt storage, never a
// crash, and success only for the record of every check passed.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/nullable_relation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_metal_nullable_check_control(words);
  const bool passed = words.size() == 3 && words[0] == qv::gpu::kNullableControlMagic &&
                      words[1] == qv::gpu::kNullableChecksPassed && words[2] == 0;
  QV_FUZZ_CHECK(decoded.has_value() == passed);
  if (!decoded) QV_FUZZ_CHECK(decoded.error().code() == qv::types::ErrorCode::CorruptStorage);
  return 0;
}
