// The passage cache file as another process or a crash may leave it: opening
// never fails hard, and a lookup returns only a record stored under the key
// asked for.

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "embedding/embedding_cache.h"
#include "fuzz_check.h"

using namespace qv::embedding;

namespace {

const std::filesystem::path& scratch() { return qv::fuzz::scratch_dir("qv-cache-fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string hex(64, 'f');
  const auto path = scratch() / (hex + ".vectors");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cache = EmbeddingCache::open_in(scratch(), hex, 4);
  if (!cache) return 0;
  // A hit is exactly the vector of the last whole record stored under that key.
  auto check = [&](const Digest32& k) {
    const auto v = cache->lookup(k);
    if (!v) return;
    QV_FUZZ_CHECK(v->size() == kCacheDimension);
    const std::uint8_t* last = nullptr;
    for (std::size_t at = 0; at + kCacheRecordBytes <= size; at += kCacheRecordBytes)
      if (std::memcmp(data + at, k.data(), 32) == 0) last = data + at;
    QV_FUZZ_CHECK(last != nullptr);
    QV_FUZZ_CHECK(std::memcmp(last + 32, v->data(), 4 * kCacheDimension) == 0);
  };
  for (std::size_t at = 0; at + 32 <= size && at < 8 * kCacheRecordBytes; at += kCacheRecordBytes) {
    Digest32 k;
    std::memcpy(k.data(), data + at, 32);
    check(k);
  }
  check(EmbeddingCache::key("never stored"));
  std::filesystem::remove(path);
  return 0;
}
