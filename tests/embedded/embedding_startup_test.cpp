// Start-up with embeddings on: the tiny model is downloaded from a local
// server, installed, loaded, warmed and bound before the database opens.
#include <gtest/gtest.h>

#include <filesystem>

#include "embedded/database.h"
#include "embedded/database_core.h"
#include "embedding/https_test_server.h"
#include "embedding/temp_home.h"
#include "embedding/tiny_model.h"

namespace qv::embedded::embedding_startup_test {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddingStartup, OpensWithTheEncoderInstalledFromTheServer) {
  embedding::testing::TempHome home;
  const auto files = embedding::testing::tiny_model_files();
  const std::string base =
      "/nvidia/llama-nemotron-embed-1b-v2/resolve/" + embedding::PinnedModelContract::published().revision + "/";
  embedding::testing::HttpsTestServer server(
      home.path(), embedding::testing::HttpsTestServer::files({{base + "model.safetensors", files.weights},
                                                               {base + "config.json", files.config},
                                                               {base + "tokenizer.json", files.tokenizer}}));
  auto contract = embedding::testing::tiny_contract(files, server.base_url());
  contract.trust_anchors = server.ca_file();
  EmbeddedOptions o;
  o.data_dir = home.path() / "db";
  o.device = DeviceKind::Auto;  // the CPU in this build
  o.load_embeddings = true;
  for (int round = 0; round < 2; ++round) {
    auto db = EmbeddedDatabase::open(o, core_services_with(contract));
    ASSERT_TRUE(db) << db.error().display();
    query::Query q;
    q.cypher = "CREATE PROJECT p" + std::to_string(round);
    ASSERT_TRUE((*db)->query(q));
  }
  EXPECT_EQ(server.requests().size(), 3u);  // the second start downloads nothing
}

TEST(EmbeddingStartup, PublishedModelWithoutPinnedDigestsFailsTheOpen) {
  embedding::testing::TempHome home;
  EmbeddedOptions o;
  o.data_dir = home.path() / "db";
  o.device = DeviceKind::Cpu;
  auto db = EmbeddedDatabase::open(o);
  ASSERT_FALSE(db);
  ASSERT_TRUE(db.error().error());
  EXPECT_EQ(db.error().error()->code(), types::ErrorCode::EmbeddingUnavailable);
}

}  // namespace
}  // namespace qv::embedded::embedding_startup_test
