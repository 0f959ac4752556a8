#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "artifact_loader/sha256.h"
#include "embedding/embedding_cache.h"
#include "embedding/temp_home.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
const std::string kHex(64, 'a');

std::vector<float> vec(float seed) {
  std::vector<float> v(384);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<float>(i) / 1000.0f;
  return v;
}

std::string record(const Digest32& key, const std::vector<float>& v) {
  std::string r(reinterpret_cast<const char*>(key.data()), 32);
  r.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);  // little-endian host
  return r;
}

TEST(EmbeddingCache, KeyOfTheEmptyText) {
  std::string bytes = "llama-nemotron-bidirectional-masked-average-matryoshka384-v2";
  bytes += std::string("\x80\x01\0\0\0\0\0\0", 8);
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(EmbeddingCache::key(""), artifact_loader::Sha256::digest(
                                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

TEST(EmbeddingCache, TornTailDuplicatesAndForeignRecords) {
  testing::TempHome home;
  const fs::path dir = home.path() / "e";
  fs::create_directories(dir);
  const auto a = EmbeddingCache::key("a"), b = EmbeddingCache::key("b");
  {
    std::ofstream out(dir / (kHex + ".vectors"), std::ios::binary);
    out << record(a, vec(1)) << record(a, vec(2)) << std::string(3200 - 2 * kCacheRecordBytes, 'x');
  }
  auto cache = EmbeddingCache::open_in(dir, kHex);
  ASSERT_TRUE(cache);
  EXPECT_EQ(fs::file_size(cache->path()), 3136u);
  EXPECT_EQ(cache->lookup(a), vec(2));  // the later record wins
  EXPECT_FALSE(cache->lookup(b));
  // Rows of another width are never written.
  const std::vector<std::pair<Digest32, std::vector<float>>> rows = {{b, vec(3)}, {EmbeddingCache::key("c"), {1, 2}}};
  ASSERT_TRUE(cache->append(rows));
  EXPECT_EQ(fs::file_size(cache->path()), 3 * kCacheRecordBytes);
  EXPECT_EQ(cache->lookup(b), vec(3));
  // A record whose stored key is not the key asked for is a miss, never a
  // wrong vector (here: the file was replaced behind the index).
  {
    std::ofstream out(cache->path(), std::ios::binary | std::ios::trunc);
    out << record(a, vec(5)) << record(a, vec(6)) << record(a, vec(7));
  }
  EXPECT_FALSE(cache->lookup(b));
}

TEST(EmbeddingCache, CompactionKeepsTheNewestRecords) {
  testing::TempHome home;
  const fs::path dir = home.path() / "e";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / (kHex + ".vectors"), std::ios::binary);
    for (int i = 0; i < 5; ++i) out << record(EmbeddingCache::key(std::to_string(i)), vec(static_cast<float>(i)));
  }
  auto cache = EmbeddingCache::open_in(dir, kHex, 2);
  ASSERT_TRUE(cache);
  EXPECT_EQ(fs::file_size(cache->path()), 2 * kCacheRecordBytes);
  EXPECT_FALSE(cache->lookup(EmbeddingCache::key("2")));
  EXPECT_EQ(cache->lookup(EmbeddingCache::key("4")), vec(4));
  EXPECT_FALSE(fs::exists(dir / (kHex + ".compacting")));
}

TEST(EmbeddingCache, SeveralProcessesAppendingKeepEveryOffsetRight) {
  testing::TempHome home;
  const fs::path dir = home.path() / "e";
  auto mine = EmbeddingCache::open_in(dir, kHex);
  ASSERT_TRUE(mine);
  constexpr int kRows = 150;
  const pid_t child = ::fork();
  if (child == 0) {
    auto other = EmbeddingCache::open_in(dir, kHex);
    for (int i = 0; i < kRows; ++i) {
      const std::vector<std::pair<Digest32, std::vector<float>>> row = {
          {EmbeddingCache::key("child" + std::to_string(i)), vec(1000.0f + static_cast<float>(i))}};
      (void)other->append(row);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kRows; ++i) {
    const std::vector<std::pair<Digest32, std::vector<float>>> row = {
        {EmbeddingCache::key("parent" + std::to_string(i)), vec(static_cast<float>(i))}};
    ASSERT_TRUE(mine->append(row));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(fs::file_size(mine->path()), 2 * kRows * kCacheRecordBytes);
  for (int i = 0; i < kRows; ++i)
    ASSERT_EQ(mine->lookup(EmbeddingCache::key("parent" + std::to_string(i))), vec(static_cast<float>(i))) << i;
  auto fresh = EmbeddingCache::open_in(dir, kHex);
  for (int i = 0; i < kRows; ++i)
    ASSERT_EQ(fresh->lookup(EmbeddingCache::key("child" + std::to_string(i))), vec(1000.0f + static_cast<float>(i)));
}

TEST(EmbeddingCache, NoHomeNoCache) {
  testing::TempHome home;
  ::unsetenv("HOME");
  EXPECT_EQ(EmbeddingCache::open(kHex), nullptr);
}

TEST(QueryEmbeddingCache, FirstInFirstOut) {
  QueryEmbeddingCache q;
  for (int i = 0; i < 1024; ++i) q.insert("q" + std::to_string(i), vec(static_cast<float>(i)));
  EXPECT_TRUE(q.lookup("q0"));  // a hit does not refresh it
  q.insert("q1024", vec(0));
  EXPECT_FALSE(q.lookup("q0"));
  EXPECT_TRUE(q.lookup("q1"));
  EXPECT_EQ(q.size(), 1024u);
  q.insert("q1", vec(99));  // already present: unchanged
  EXPECT_EQ(*q.lookup("q1"), vec(1));
}

}  // namespace
}  // namespace qv::embedding
