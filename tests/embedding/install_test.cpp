#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "embedding/https_test_server.h"
#include "embedding/local_embedding_model.h"
#include "embedding/model_install.h"
#include "embedding/temp_home.h"
#include "embedding/tiny_model.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::TempHome;
using types::Result;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new testing::TinyModelFiles(testing::tiny_model_files()); }
  static void TearDownTestSuite() { delete files_; }

  void SetUp() override {
    server_ = std::make_unique<HttpsTestServer>(home_.path(), HttpsTestServer::files(served()));
    contract_ = testing::tiny_contract(*files_, server_->base_url());
    contract_.trust_anchors = server_->ca_file();
    model_dir_ = home_.path() / ".quorvanta" / "models" / contract_.model_directory_name / contract_.revision;
  }
  std::map<std::string, std::string> served() const {
    const std::string base =
        "/nvidia/llama-nemotron-embed-1b-v2/resolve/" + PinnedModelContract::published().revision + "/";
    return {{base + "model.safetensors", files_->weights},
            {base + "config.json", files_->config},
            {base + "tokenizer.json", files_->tokenizer}};
  }
  std::string path_of(const std::string& file) const {
    return "/nvidia/llama-nemotron-embed-1b-v2/resolve/" + contract_.revision + "/" + file;
  }
  DownloadOptions options() const { return {contract_.trust_anchors}; }

  static testing::TinyModelFiles* files_;
  TempHome home_;
  std::unique_ptr<HttpsTestServer> server_;
  PinnedModelContract contract_;
  fs::path model_dir_;
};
testing::TinyModelFiles* Install::files_ = nullptr;

TEST_F(Install, DownloadsVerifiesInstallsAndLoadsEndToEnd) {
  auto a = ensure_default_embedding_model(contract_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(read_file(a->weights_path), files_->weights);
  for (const char* marker : {"model.verified", "config.verified", "tokenizer.verified"})
    EXPECT_EQ(read_file(model_dir_ / marker).size(), 64u) << marker;
  EXPECT_TRUE(fs::exists(model_dir_ / ".install.lock"));
  for (fs::path p = model_dir_; p != home_.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(a->weights_path), 0600u);
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, path_of("model.safetensors") + "?download=true");
  EXPECT_EQ(reqs[1].target, path_of("config.json") + "?download=true");
  EXPECT_EQ(reqs[0].headers.at("range"), "bytes=0-");
  EXPECT_EQ(reqs[0].headers.at("user-agent"), "Quorvanta/0.1");
  EXPECT_EQ(reqs[0].headers.at("accept-encoding"), "identity");

  auto model = LocalEmbeddingModel::load(*a, EmbeddingDevice::Auto, 0, contract_);
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_TRUE((*model)->warm_up());
  auto single = (*model)->embed("installed through the same code path");
  const std::vector<std::string> texts = {"installed through the same code path", "another"};
  auto batch = (*model)->embed_batch(texts);
  ASSERT_TRUE(single && batch);
  for (std::size_t i = 0; i < 384; ++i) EXPECT_NEAR((*single)[i], (*batch)[0][i], 2e-6f);

  // A second start downloads nothing and hashes nothing.
  auto again = ensure_default_embedding_model(contract_);
  ASSERT_TRUE(again);
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(Install, HomeMustBeAbsolute) {
  for (const char* home : {"", "relative/home"}) {
    ::setenv("HOME", home, 1);
    auto r = ensure_default_embedding_model(contract_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the current user has no absolute home directory");
  }
  ::unsetenv("HOME");
  EXPECT_FALSE(ensure_default_embedding_model(contract_));
  ::setenv("HOME", home_.path().c_str(), 1);
}

TEST_F(Install, ResumesPartialFilesAndQuarantinesBadOnes) {
  fs::create_directories(model_dir_);
  // Half of the weights already arrived.
  testing::write_file(model_dir_ / "model.safetensors.part", files_->weights.substr(0, files_->weights.size() / 2));
  // A corrupted installed configuration with no marker, and an older
  // quarantine file that it replaces.
  std::string bad = files_->config;
  bad[10] ^= 1;
  testing::write_file(model_dir_ / "config.json", bad);
  testing::write_file(model_dir_ / "config.json.invalid", "old");
  auto a = ensure_default_embedding_model(contract_);
  ASSERT_TRUE(a) << a.error().message();
  const auto reqs = server_->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.at("range"), "bytes=" + std::to_string(files_->weights.size() / 2) + "-");
  EXPECT_EQ(read_file(model_dir_ / "config.json.invalid"), bad);
  EXPECT_EQ(read_file(model_dir_ / "config.json"), files_->config);
  EXPECT_EQ(read_file(model_dir_ / "model.safetensors"), files_->weights);
}

TEST_F(Install, FileChangedAfterItsMarkerIsHashedAgain) {
  ASSERT_TRUE(ensure_default_embedding_model(contract_));
  // Same length, other bytes, written after the marker: must not be trusted.
  std::string changed = files_->tokenizer;
  changed[changed.size() / 2] ^= 1;
  testing::write_file(model_dir_ / "tokenizer.json", changed);
  // The marker was written before the change (timestamps may be coarse).
  struct stat m {};
  ::stat((model_dir_ / "tokenizer.verified").c_str(), &m);
  struct timespec times[2] = {m.st_atim, m.st_mtim};
  times[1].tv_sec -= 10;
  ::utimensat(AT_FDCWD, (model_dir_ / "tokenizer.verified").c_str(), times, 0);
  auto again = ensure_default_embedding_model(contract_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_file(model_dir_ / "tokenizer.json"), files_->tokenizer);
  EXPECT_EQ(read_file(model_dir_ / "tokenizer.json.invalid"), changed);
}

TEST_F(Install, QuarantinePathMustBeARegularFile) {
  fs::create_directories(model_dir_ / "model.safetensors.invalid");
  testing::write_file(model_dir_ / "model.safetensors", "not the weights");
  auto r = ensure_default_embedding_model(contract_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model quarantine path is not a regular file");
}

TEST_F(Install, SymlinkedModelDirectoryIsRefused) {
  fs::create_directories(model_dir_.parent_path());
  fs::create_directories(home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", model_dir_);
  auto r = ensure_default_embedding_model(contract_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model directory component is not a real directory: " + model_dir_.string());
}

TEST_F(Install, PartialFileOfAnotherObjectIsFetchedOnceMore) {
  fs::create_directories(model_dir_);
  std::string wrong = files_->config;
  wrong[0] = 'X';
  testing::write_file(model_dir_ / "config.json.part", wrong.substr(0, 20));
  auto r = install_pinned(model_dir_, contract_.config, options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(*r), files_->config);
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.at("range"), "bytes=20-");
  EXPECT_EQ(reqs[1].headers.at("range"), "bytes=0-");
}

struct DownloadCase {
  const char* name;
  std::uint64_t offset;
  std::function<std::string(const std::string& body, const testing::HttpRequest&)> respond;
  const char* error;  // nullptr: success
};

TEST_F(Install, DownloadResponses) {
  const std::string body = files_->config;
  const std::string n = std::to_string(body.size());
  auto ok206 = [&](std::uint64_t start) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
           std::to_string(body.size() - 1) + "/" + n + "\r\n\r\n" + body.substr(start);
  };
  const std::vector<DownloadCase> cases = {
      {"whole 200", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n" + b; },
       nullptr},
      {"ignored range restarts", 5, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\n\r\n" + b; }, nullptr},
      {"resume 206", 7, [&](auto&, auto&) { return ok206(7); }, nullptr},
      {"chunked with extensions and trailer", 0,
       [&](auto& b, auto&) {
         std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         char size[32];
         std::snprintf(size, sizeof size, "%zx;ext=1\r\n", b.size());
         return s + size + b + "\r\n0\r\nX-Trailer: y\r\n\r\n";
       },
       nullptr},
      {"identity upper case", 0,
       [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nContent-Encoding: IDENTITY\r\n\r\n" + b; }, nullptr},
      {"gzip", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + b; },
       "model server applied an unsupported content encoding"},
      {"wrong start", 7, [&](auto&, auto&) { return ok206(8); }, "model Content-Range differs from the pinned object"},
      {"wrong unit", 7, [&](auto&, auto&) { return "HTTP/1.1 206 Partial\r\nContent-Range: items 7-9/10\r\n\r\n"; },
       "model Content-Range unit is invalid"},
      {"no content range", 7, [&](auto&, auto&) { return "HTTP/1.1 206 Partial\r\n\r\n"; },
       "range response has no Content-Range"},
      {"status 416", 3, [&](auto&, auto&) { return "HTTP/1.1 416 Nope\r\nContent-Length: 0\r\n\r\n"; },
       "model server returned HTTP status 416"},
      {"status 404", 0, [&](auto&, auto&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; },
       "model server returned HTTP status 404"},
      {"conflicting lengths", 0,
       [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\ncontent-length: 1\r\n\r\n" + b; },
       "model response contains conflicting length headers"},
      {"too long", 0,
       [&](auto& b, auto&) {
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size() + 1) + "\r\n\r\n" + b + "x";
       },
       "model response exceeds the pinned remaining size"},
      {"one byte short", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\n\r\n" + b.substr(1); },
       nullptr /* checked below */},
      {"http redirect", 0,
       [&](auto&, auto&) {
         return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
       },
       "model acquisition permits HTTPS URLs without embedded credentials only"},
      {"credentials in redirect", 0,
       [&](auto&, auto&) {
         return "HTTP/1.1 302 Found\r\nLocation: https://user:pw@127.0.0.1:" +
                server_->base_url().substr(server_->base_url().rfind(':') + 1) + "/x\r\nContent-Length: 0\r\n\r\n";
       },
       "model acquisition permits HTTPS URLs without embedded credentials only"},
      {"endless redirects", 0,
       [&](auto&, auto&) { return std::string("HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"); },
       "too many model redirects"},
      {"redirect without location", 0,
       [&](auto&, auto&) { return std::string("HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"); },
       "model redirect has no Location header"},
      // The head budget: status line, headers and the empty line, 65,536 bytes.
      {"head of exactly the budget", 0,
       [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(65508, 'p') + "\r\n\r\n" + b; },
       nullptr},
      {"head one byte over", 0,
       [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(65509, 'p') + "\r\n\r\n" + b; },
       "model response headers are truncated or oversized"},
      {"folded header", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded\r\n\r\n" + b; },
       "folded HTTP headers are not accepted"},
      {"UTF-8 header value", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nX-Name: caf\xc3\xa9\r\n\r\n" + b; },
       nullptr},
      {"invalid UTF-8 in the head", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nX-Name: \xff\r\n\r\n" + b; },
       "model response headers are not valid ASCII/UTF-8"},
      {"HTTP/2 status line", 0, [&](auto& b, auto&) { return "HTTP/2 200\r\n\r\n" + b; },
       "model server returned an unsupported HTTP version"},
      {"status line without code", 0, [&](auto& b, auto&) { return "HTTP/1.1\r\n\r\n" + b; },
       "model server returned an invalid HTTP status line"},
      {"header without colon", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n" + b; },
       "model response contains a malformed header"},
      {"header name with a space", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nX A: 1\r\n\r\n" + b; },
       "model response header name is invalid"},
      {"several chunks", 0,
       [&](auto& b, auto&) {
         std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n";
         for (std::size_t at = 0; at < b.size(); at += 7) {
           const std::string piece = b.substr(at, 7);
           char size[32];
           std::snprintf(size, sizeof size, "%zX\r\n", piece.size());
           s += size + piece + "\r\n";
         }
         return s + "0\r\n\r\n";
       },
       nullptr},
      {"invalid chunk size", 0,
       [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + b; },
       "model response has an invalid chunk size"},
      {"chunk without its terminator", 0,
       [&](auto& b, auto&) {
         return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n" + b.substr(0, 3) + "XY0\r\n\r\n";
       },
       "model response has an invalid chunk terminator"},
      {"chunk over the pinned size", 0,
       [&](auto& b, auto&) {
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", b.size() + 1);
         return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + b + "x\r\n0\r\n\r\n";
       },
       "chunked model body exceeds its pinned size"},
      {"length with a plus sign", 0,
       [&](auto& b, auto&) {
         return "HTTP/1.1 200 OK\r\nContent-Length: +" + std::to_string(b.size()) + "\r\n\r\n" + b;
       },
       nullptr},
      {"invalid length", 0, [&](auto& b, auto&) { return "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n" + b; },
       "model response has an invalid Content-Length"},
      {"body cut before its length", 0,
       [&](auto& b, auto&) {
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b.substr(0, 9);
       },
       "model response body ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_handler([&](const testing::HttpRequest& r) { return c.respond(body, r); });
    const fs::path part = home_.path() / "download.part";
    fs::remove(part);
    testing::write_file(part, body.substr(0, c.offset));
    auto fd = open_private_rw(part);
    ASSERT_TRUE(fd);
    auto [hash, got] = *hash_prefix(fd->get(), c.offset);
    ASSERT_EQ(::lseek(fd->get(), static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
    std::atomic<std::uint64_t> progress{c.offset};
    auto r = download_from(contract_.config, c.offset, fd->get(), hash, part, progress, options());
    if (std::string_view(c.name) == "one byte short") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "model transfer ended after " + std::to_string(body.size() - 1) + " bytes with " + n + " required");
      EXPECT_EQ(read_file(part).size(), body.size() - 1);
    } else if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(read_file(part), body);
      EXPECT_EQ(hash.finish(), contract_.config.sha256);
      EXPECT_EQ(progress.load(), body.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), types::ErrorCode::EmbeddingUnavailable);
    }
  }
  // Nine requests for eight redirects, relative locations resolved.
  server_->set_handler([&](const testing::HttpRequest& r) {
    if (r.target.starts_with("/hop")) {
      const int k = std::stoi(r.target.substr(4));
      if (k < 8)
        return "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(k + 1) + "\r\nContent-Length: 0\r\n\r\n";
      return "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n" + body;
    }
    return std::string("HTTP/1.1 302 Found\r\nLocation: /hop1\r\nContent-Length: 0\r\n\r\n");
  });
  const fs::path part = home_.path() / "hops.part";
  auto fd = open_private_rw(part);
  artifact_loader::Sha256 hash;
  std::atomic<std::uint64_t> progress{0};
  auto r = download_from(contract_.config, 0, fd->get(), hash, part, progress, options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(part), body);
}

// A transfer cut off mid-body keeps what arrived; the next start asks for
// the rest only and installs the whole file.
TEST_F(Install, ResumesAfterACutConnection) {
  const std::string& body = files_->weights;
  const std::size_t cut = body.size() / 3;
  server_->set_handler([&](const testing::HttpRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, cut);
  });
  auto first = install_pinned(model_dir_, contract_.weights, options());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "model response body ended early");
  EXPECT_EQ(read_file(model_dir_ / "model.safetensors.part"), body.substr(0, cut));
  EXPECT_FALSE(fs::exists(model_dir_ / "model.safetensors"));

  server_->set_handler(HttpsTestServer::files(served()));
  std::atomic<std::uint64_t> progress{0};
  auto second = install_pinned_tracked(model_dir_, contract_.weights, progress, options());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(read_file(*second), body);
  EXPECT_EQ(progress.load(), body.size());
  EXPECT_FALSE(fs::exists(model_dir_ / "model.safetensors.part"));
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers.at("range"), "bytes=" + std::to_string(cut) + "-");
}

// Two installers of one file at once: the lock lets one fetch it, and the
// other finds it installed and verified.
TEST_F(Install, ConcurrentInstallersFetchOnce) {
  std::vector<Result<fs::path>> results(2, fs::path());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = install_pinned(model_dir_, contract_.weights, options()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(*r), files_->weights);
  }
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(model_dir_ / "model.safetensors.invalid"));
}

TEST_F(Install, UntrustedServerIsRefused) {
  auto c = contract_;
  c.trust_anchors = home_.path() / "no-such-ca.pem";
  testing::write_file(c.trust_anchors, "");
  auto r = ensure_default_embedding_model(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::EmbeddingUnavailable);
  EXPECT_TRUE(r.error().message().starts_with("sending the model HTTPS request failed: ")) << r.error().message();
}

TEST(ContentRange, Forms) {
  EXPECT_TRUE(validate_content_range("bytes 5-9/10", 5, 10));
  EXPECT_TRUE(validate_content_range("bytes +5-9/10", 5, 10));
  const std::pair<const char*, const char*> bad[] = {
      {"bytes x-9/10", "model Content-Range start is invalid"},
      {"bytes 5-/10", "model Content-Range end is invalid"},
      {"bytes 5-9/", "model Content-Range total is invalid"},
      {"bytes 5-9", "model Content-Range is invalid"},
      {"bytes 5-8/10", "model Content-Range differs from the pinned object"},
      {"bytes 5-9/11", "model Content-Range differs from the pinned object"},
      {"Bytes 5-9/10", "model Content-Range unit is invalid"},
  };
  for (const auto& [v, m] : bad) {
    auto r = validate_content_range(std::string(v), 5, 10);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().message(), m) << v;
  }
}

}  // namespace
}  // namespace qv::embedding
