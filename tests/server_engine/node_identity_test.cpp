#include "server/engine/node_identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/durable_file.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"

namespace qv::server {
namespace {

using storage::test::read_file;
using storage::test::TempDir;
using storage::test::write_file;
using types::ErrorCode;

std::vector<std::uint8_t> encoded(const NodeIdentity& id) {
  auto e = id.encode();
  EXPECT_TRUE(e);
  return {e->bytes().begin(), e->bytes().end()};
}

// Rebuilds a file around a changed payload with a correct checksum.
std::vector<std::uint8_t> reseal(std::vector<std::uint8_t> file) {
  std::span<const std::uint8_t> payload(file.data() + 1, 99);
  auto sum = identity_checksum(payload);
  std::copy(sum.begin(), sum.end(), file.begin() + 100);
  return file;
}

TEST(NodeIdentity, EncodesTo132BytesAndLoadsBack) {
  NodeIdentity id = NodeIdentity::generate_genesis();
  std::vector<std::uint8_t> f = encoded(id);
  ASSERT_EQ(f.size(), 132u);
  EXPECT_EQ(f[0], 0x63);
  EXPECT_EQ(f[1], 0x02);
  EXPECT_EQ(f[2], 0x10);
  EXPECT_EQ(f[19], 0x10);
  auto sum = identity_checksum(std::span<const std::uint8_t>(f.data() + 1, 99));
  EXPECT_TRUE(std::equal(sum.begin(), sum.end(), f.begin() + 100));
  // Version-4 UUIDs with the RFC 4122 variant.
  for (std::size_t at : {9u, 26u}) EXPECT_EQ(f[at] >> 4, 4) << at;
  for (std::size_t at : {11u, 28u}) EXPECT_EQ(f[at] >> 6, 2) << at;
  EXPECT_EQ(id.genesis(), genesis_digest(id.store_id(), id.public_key()));

  auto back = NodeIdentity::decode(f);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->public_key(), id.public_key());
  EXPECT_EQ(back->genesis(), id.genesis());
  EXPECT_EQ(back->store_id(), id.store_id());
  EXPECT_EQ(back->process_id(), id.process_id());
}

TEST(NodeIdentity, PublicKeyFollowsRfc8032) {
  // RFC 8032 section 7.1, test 1.
  std::array<std::uint8_t, 32> seed{};
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (std::size_t i = 0; i < 32; ++i)
    seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  auto pub = ed25519_public_key(seed);
  ASSERT_TRUE(pub);
  const char* want = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ((*pub)[i], std::stoi(std::string(want + 2 * i, 2), nullptr, 16)) << i;
  }
}

TEST(NodeIdentity, EveryFlippedBitIsRefused) {
  std::vector<std::uint8_t> f = encoded(NodeIdentity::generate_genesis());
  for (std::size_t byte = 0; byte < f.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto g = f;
      g[byte] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = NodeIdentity::decode(g);
      ASSERT_FALSE(r) << byte << ":" << bit;
      EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
      if (byte >= 1) {
        EXPECT_EQ(r.error().message(), "node identity checksum mismatch") << byte;
      }
    }
  }
}

TEST(NodeIdentity, DecodingFailures) {
  std::vector<std::uint8_t> good = encoded(NodeIdentity::generate_genesis());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto g = good;
    g[at] = v;
    return reseal(g);
  };
  auto zero_process = good;
  std::fill(zero_process.begin() + 20, zero_process.begin() + 36, 0);
  std::vector<Case> cases = {
      {"empty", {}, "Hit the end of buffer, expected more data"},
      {"short checksum", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       "Hit the end of buffer, expected more data"},
      {"format 1", with(1, 1), "unsupported node identity format"},
      {"format 3", with(1, 3), "unsupported node identity format"},
      {"uuid length 15", with(2, 15), "invalid identity field: a UUID must be 16 bytes"},
      {"zero process id", reseal(zero_process), "node identity contains invalid key material"},
  };
  for (const Case& c : cases) {
    auto r = NodeIdentity::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A stored genesis that does not match the key still loads; trailing bytes are ignored.
  auto other_genesis = good;
  other_genesis[70] ^= 1;
  EXPECT_TRUE(NodeIdentity::decode(reseal(other_genesis)));
  auto longer = good;
  longer.resize(1024, 0xee);
  EXPECT_TRUE(NodeIdentity::decode(longer));
}

TEST(NodeIdentity, FileChecks) {
  TempDir dir;
  std::vector<std::uint8_t> f = encoded(NodeIdentity::generate_genesis());
  const std::string path = dir / "node-identity.bin";
  write_file(path, f);
  struct Case {
    mode_t mode;
    bool loads;
  };
  for (Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto r = NodeIdentity::load(path);
    EXPECT_EQ(r.has_value(), c.loads) << std::oct << c.mode;
    if (!c.loads) {
      EXPECT_EQ(test_support::error_of(r).code(), ErrorCode::AuthenticationFailed);
      EXPECT_EQ(test_support::error_of(r).message(),
                "node identity must be a regular file inaccessible to group and other users");
    }
  }
  ::chmod(path.c_str(), 0600);
  // A symbolic link to a valid file is not followed.
  const std::string link = dir / "link.bin";
  std::filesystem::create_symlink(path, link);
  auto viaLink = NodeIdentity::load(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().code(), ErrorCode::AuthenticationFailed);
  // Over the read limit.
  auto big = f;
  big.resize(1025);
  write_file(path, big);
  ::chmod(path.c_str(), 0600);
  auto tooBig = NodeIdentity::load(path);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "durable file exceeds its configured size limit");
  // Missing: an I/O error.
  auto missing = NodeIdentity::load(dir / "absent.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::Io);
}

}  // namespace
}  // namespace qv::server
