// Writes the seed corpus of the node-identity fuzz target: run with
// QV_WRITE_FUZZ_SEEDS=<repo>/tests/fuzz/corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/engine/node_identity.h"
#include "storage/temp_dir.h"

namespace qv::server {
namespace {

TEST(FuzzSeeds, NodeIdentity) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const std::filesystem::path dir = std::filesystem::path(root) / "server_node_identity";
  std::filesystem::create_directories(dir);
  auto bytes = NodeIdentity::generate_genesis().encode();
  ASSERT_TRUE(bytes);
  std::vector<std::uint8_t> file(bytes->bytes().begin(), bytes->bytes().end());
  storage::test::write_file((dir / "identity-0").string(), file);
  file.resize(100);  // truncated inside the checksum
  storage::test::write_file((dir / "identity-truncated").string(), file);
}

}  // namespace
}  // namespace qv::server
