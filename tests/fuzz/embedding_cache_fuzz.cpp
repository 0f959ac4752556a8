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

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "qv-cache-fuzz-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(t.data()));
  }();
  return dir;
}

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
  // Keys as the file holds them, and one it cannot hold.
  for (std::size_t at = 0; at + 32 <= size && at < 8 * kCacheRecordBytes; at += kCacheRecordBytes) {
    Digest32 k;
    std::memcpy(k.data(), data + at, 32);
    if (auto v = cache->lookup(k)) QV_FUZZ_CHECK(v->size() == kCacheDimension);
  }
  QV_FUZZ_CHECK(!cache->lookup(EmbeddingCache::key("never stored")));
  std::filesystem::remove(path);
  return 0;
}
