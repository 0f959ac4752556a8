#include <gtest/gtest.h>

#include <cmath>

#include "embedding/local_embedding_model.h"
#include "embedding/temp_home.h"
#include "embedding/tiny_model.h"

namespace qv::embedding {
namespace {

using testing::TempHome;

class TinyModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new testing::TinyModelFiles(testing::tiny_model_files()); }
  static void TearDownTestSuite() { delete files_; }

  void SetUp() override {
    contract_ = testing::tiny_contract(*files_);
    artifacts_ = testing::place_tiny_model(home_.path() / "model", *files_, contract_);
  }
  types::Result<types::Rc<LocalEmbeddingModel>> load(EmbeddingModelArtifacts a) {
    return LocalEmbeddingModel::load(std::move(a), EmbeddingDevice::Auto, 0, contract_);
  }
  types::Rc<LocalEmbeddingModel> model() {
    auto m = load(artifacts_);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }

  static testing::TinyModelFiles* files_;
  TempHome home_;
  PinnedModelContract contract_;
  EmbeddingModelArtifacts artifacts_;
};
testing::TinyModelFiles* TinyModel::files_ = nullptr;

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float f : v) s += static_cast<double>(f) * f;
  return std::sqrt(s);
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Batches run through other matrix shapes than single texts; their vectors
// agree within this bound per coordinate.
constexpr float kBatchTolerance = 2e-6f;

TEST_F(TinyModel, EmbedsUnitVectorsOfThePinnedWidth) {
  auto m = model();
  auto v = m->embed("graph databases store nodes and relationships");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 384u);
  EXPECT_NEAR(norm(*v), 1.0, 1e-6);
  auto q = m->embed_query("graph databases store nodes and relationships");
  ASSERT_TRUE(q);
  EXPECT_NE(*q, *v);  // different prefixes, different token sequences
  auto again = m->embed("graph databases store nodes and relationships");
  EXPECT_EQ(*again, *v);
}

TEST_F(TinyModel, SameTextSameVectorWhateverItsBatch) {
  auto m = model();
  const std::vector<std::string> texts = {"a", "the database stores a graph of nodes and their relationships",
                                          "vector search", "a"};
  auto batch = m->embed_batch(texts);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 4u);
  EXPECT_EQ((*batch)[0], (*batch)[3]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto single = m->embed(texts[i]);
    ASSERT_TRUE(single);
    EXPECT_LE(max_diff(*single, (*batch)[i]), kBatchTolerance) << texts[i];
  }
  // The short text padded next to a long one gets the vector it gets alone
  // in a batch.
  const std::vector<std::string> alone = {"vector search"};
  auto b2 = m->embed_batch(alone);
  ASSERT_TRUE(b2);
  EXPECT_LE(max_diff((*b2)[0], (*batch)[2]), kBatchTolerance);
  // A batch of one (not yet cached) runs the very shapes of a single text:
  // equal bit for bit.
  const std::vector<std::string> fresh = {"shape invariant text"};
  auto b3 = m->embed_batch(fresh);
  auto single = m->embed(fresh[0]);
  ASSERT_TRUE(b3 && single);
  EXPECT_EQ(*single, (*b3)[0]);
}

TEST_F(TinyModel, BatchDeduplicatesAndCaches) {
  auto m = model();
  ASSERT_NE(m->embedding_cache(), nullptr);
  const std::vector<std::string> same = {"one text", "one text", "one text"};
  auto r = m->embed_batch(same);
  ASSERT_TRUE(r);
  EXPECT_EQ(m->encoded_rows(), 1u);
  EXPECT_EQ((*r)[0], (*r)[2]);
  auto again = m->embed_batch(same);
  ASSERT_TRUE(again);
  EXPECT_EQ(m->encoder_runs(), 1u);  // answered from the cache
  EXPECT_EQ(*again, *r);
  // A new process (a fresh load) finds them through its mapping.
  auto m2 = model();
  auto third = m2->embed_batch(same);
  ASSERT_TRUE(third);
  EXPECT_EQ(m2->encoder_runs(), 0u);
  EXPECT_EQ(*third, *r);
}

TEST_F(TinyModel, BatchesAreBoundedByRowsAndPaddedTokens) {
  auto m = model();
  std::vector<std::string> texts;
  for (int i = 0; i < 17; ++i) texts.push_back("text " + std::to_string(i));
  ASSERT_TRUE(m->embed_batch(texts));
  EXPECT_EQ(m->encoder_runs(), 2u);  // 16 + 1
  EXPECT_EQ(m->encoded_rows(), 17u);
}

TEST_F(TinyModel, QueriesAreCachedAndEmbedNeverReadsTheQueryCache) {
  auto m = model();
  ASSERT_TRUE(m->embed_query("what is a graph"));
  ASSERT_TRUE(m->embed_query("what is a graph"));
  EXPECT_EQ(m->encoder_runs(), 1u);
  ASSERT_TRUE(m->embed("what is a graph"));
  EXPECT_EQ(m->encoder_runs(), 2u);
}

TEST_F(TinyModel, TextBudgetAndCancellation) {
  auto m = model();
  auto empty = m->embed("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), types::ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(empty.error().message(), "embedding text is empty or exceeds its byte budget");
  EXPECT_FALSE(m->embed_query(std::string(kMaxTextBytes + 1, 'a')));
  const std::vector<std::string> with_empty = {"fine", ""};
  EXPECT_FALSE(m->embed_batch(with_empty));
  EXPECT_EQ(m->encoder_runs(), 0u);
  auto none = m->embed_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto cancelled = m->embed_batch_cancellable({}, [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), types::ErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().message(), "embedding operation was cancelled for interactive work");
}

TEST_F(TinyModel, GovernorAdmissionAndBinding) {
  auto m = model();
  execution::DeviceMemoryGovernor g(1ull << 40, 0);
  ASSERT_TRUE(m->bind_memory_governor(g));
  ASSERT_TRUE(m->bind_memory_governor(g));  // a copy of the same governor
  auto other = m->bind_memory_governor(execution::DeviceMemoryGovernor(1ull << 40, 0));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), types::ErrorCode::GpuAdmissionFailure);
  ASSERT_TRUE(m->embed("admitted"));
  auto tiny = m->bind_memory_governor(g);
  ASSERT_TRUE(tiny);
  auto m2 = model();
  ASSERT_TRUE(m2->bind_memory_governor(execution::DeviceMemoryGovernor(1000, 0)));
  auto refused = m2->embed("too big for the governor");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(*admission_estimate(1024), 102'760'448u);
  EXPECT_EQ(*admission_estimate(1), 8'480'768u);
}

TEST_F(TinyModel, WarmUpRunsOnce) {
  auto m = model();
  EXPECT_FALSE(m->warmed());
  ASSERT_TRUE(m->warm_up());
  EXPECT_TRUE(m->warmed());
  const auto runs = m->encoder_runs();
  ASSERT_TRUE(m->warm_up());
  EXPECT_EQ(m->encoder_runs(), runs);
}

TEST_F(TinyModel, RollingWindows) {
  auto m = model();
  auto empty = m->index_windows("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto short_text = m->index_windows("a short passage");
  ASSERT_TRUE(short_text);
  EXPECT_EQ(*short_text, std::vector<std::string>{"a short passage"});
  // 1,000 words of one token each ("x" is a single byte-level token; with the
  // preceding space two pieces are one word).
  std::string text;
  for (int i = 0; i < 1000; ++i) text += i ? " x" : "x";
  auto w = m->query_windows(text);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_GE(w->size(), 3u);
  // Every raw token of this text is one byte, so token ranges are byte ranges:
  // [0, 400), [336, 736), [672, 1072) ...
  EXPECT_EQ((*w)[0], text.substr(0, 400));
  EXPECT_EQ((*w)[1], text.substr(336, 400));
  EXPECT_EQ((*w)[2], text.substr(672, 400));
  EXPECT_EQ(text.substr(text.size() - w->back().size()), w->back());
  for (const auto& window : *w) {
    EXPECT_LE(window.size(), text.size());
    EXPECT_NE(text.find(window), std::string::npos);
  }
}

TEST_F(TinyModel, LongPassagesKeepHeadAndTail) {
  std::vector<std::uint32_t> ids(9000), mask(9000, 1);
  for (std::uint32_t i = 0; i < 9000; ++i) ids[i] = i;
  auto b = bound_embedding_input(ids, mask, 8192);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->ids.size(), 8192u);
  EXPECT_EQ(b->ids[15], 15u);
  EXPECT_EQ(b->ids[16], 9000u - 8176u);
  EXPECT_EQ(b->ids.back(), 8999u);
  EXPECT_FALSE(bound_embedding_input({}, {}, 8192));
  EXPECT_FALSE(bound_embedding_input({1, 2}, {1}, 8192));
}

struct LoadCase {
  const char* name;
  std::function<void(EmbeddingModelArtifacts&)> change;
  types::ErrorCode code;
  const char* message;
};

TEST_F(TinyModel, LoadRefusesAnythingButThePinnedEncoder) {
  const char* kProfile = "embedding artifacts differ from the pinned 384-coordinate FP16 cosine profile";
  auto reprofile = [](EmbeddingModelArtifacts& a, auto mutate) {
    auto p = a.profile;
    mutate(p);
    a.profile = *graph::EmbeddingProfile::new_(p.model_hash, p.tokenizer_hash, p.dimension, p.dtype, p.normalized,
                                               p.similarity);
  };
  const std::vector<LoadCase> cases = {
      {"stale profile hash", [](auto& a) { a.profile.profile_hash[0] ^= 1; },
       types::ErrorCode::EmbeddingProfileMismatch, "embedding profile hash is invalid"},
      {"sequence length", [](auto& a) { a.max_sequence_length = 4096; }, types::ErrorCode::EmbeddingProfileMismatch,
       kProfile},
      {"dimension", [&](auto& a) { reprofile(a, [](auto& p) { p.dimension = 768; }); },
       types::ErrorCode::EmbeddingProfileMismatch, kProfile},
      {"dtype", [&](auto& a) { reprofile(a, [](auto& p) { p.dtype = graph::EmbeddingDType::Bf16; }); },
       types::ErrorCode::EmbeddingProfileMismatch, kProfile},
      {"similarity", [&](auto& a) { reprofile(a, [](auto& p) { p.similarity = graph::Similarity::Dot; }); },
       types::ErrorCode::EmbeddingProfileMismatch, kProfile},
      {"swapped identity digests",
       [&](auto& a) {
         reprofile(a, [&](auto& p) { p.tokenizer_hash = encoder_identity_hash(a.config_sha256, a.tokenizer_sha256); });
       },
       types::ErrorCode::EmbeddingProfileMismatch, kProfile},
      {"other revision", [&](auto& a) { a.config_size += 1; }, types::ErrorCode::EmbeddingProfileMismatch,
       "embedding files differ from the pinned encoder revision"},
      {"metal", nullptr, types::ErrorCode::EmbeddingUnavailable,
       "Metal device 0 is unavailable: Metal is not compiled in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = artifacts_;
    types::Result<types::Rc<LocalEmbeddingModel>> r = std::unexpected(types::Error(types::ErrorCode::Internal, ""));
    if (c.change) {
      c.change(a);
      r = load(a);
    } else {
      r = LocalEmbeddingModel::load(a, EmbeddingDevice::Metal, 0, contract_);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(TinyModel, ConfigurationAndTokenizerMustMatchTheContract) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* message_prefix;
  };
  const std::vector<Case> cases = {
      {"max positions above", [](auto& j) { j["max_position_embeddings"] = 131072; }, nullptr},
      {"eps spelt otherwise", [](auto& j) { j["rms_norm_eps"] = 0.00001; }, nullptr},
      {"max positions below", [](auto& j) { j["max_position_embeddings"] = 8191; },
       "embedding configuration differs from the pinned encoder contract"},
      {"rope type", [](auto& j) { j["rope_scaling"]["rope_type"] = "llama"; },
       "embedding configuration differs from the pinned encoder contract"},
      {"activation", [](auto& j) { j["hidden_act"] = "gelu"; },
       "embedding configuration differs from the pinned encoder contract"},
      {"eps", [](auto& j) { j["rms_norm_eps"] = 1.00001e-5; },
       "embedding configuration differs from the pinned encoder contract"},
      {"missing pooling", [](auto& j) { j.erase("pooling"); },
       "embedding model config is invalid: missing field `pooling`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = nlohmann::json::parse(files_->config);
    c.edit(j);
    auto files = *files_;
    files.config = j.dump();
    auto contract = testing::tiny_contract(files);
    auto a = testing::place_tiny_model(home_.path() / c.name, files, contract);
    auto r = LocalEmbeddingModel::load(a, EmbeddingDevice::Cpu, 0, contract);
    if (!c.message_prefix) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message_prefix);
    }
  }
  // One more added token changes the vocabulary size.
  auto tj = nlohmann::json::parse(files_->tokenizer);
  tj["added_tokens"].push_back({{"id", 100000}, {"content", "<|extra|>"}, {"special", true}});
  auto files = *files_;
  files.tokenizer = tj.dump();
  auto contract = testing::tiny_contract(files);
  contract.tokenizer_vocab_size = testing::tiny_vocab_size();
  auto a = testing::place_tiny_model(home_.path() / "tok", files, contract);
  auto r = LocalEmbeddingModel::load(a, EmbeddingDevice::Cpu, 0, contract);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "embedding tokenizer vocabulary differs from the pinned encoder");
}

TEST_F(TinyModel, CacheNameIsTheProfileHash) {
  auto m = model();
  ASSERT_NE(m->embedding_cache(), nullptr);
  const auto name = m->embedding_cache()->path().stem().string();
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(m->embedding_cache()->path().parent_path(), home_.path() / ".quorvanta" / "embeddings");
}

}  // namespace
}  // namespace qv::embedding
