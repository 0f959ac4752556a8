#include "client/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client/test_http_server.h"
#include "support/test_pki.h"

namespace qv::client {
namespace {

namespace fs = std::filesystem;

class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const char* name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(TlsFilesTest, OnlyBoundedRegularFilesAreRead) {
  const fs::path good = write("good.pem", "pem bytes");
  auto read = read_tls_file(good.string());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, "pem bytes");

  const fs::path exact = write("exact.pem", std::string(kMaxTlsFileBytes, 'a'));
  EXPECT_EQ(read_tls_file(exact.string()).value().size(), kMaxTlsFileBytes);

  const fs::path link = dir_ / "link.pem";
  fs::create_symlink(good, link);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path refused[] = {link, write("empty.pem", ""), dir_, fifo,
                              write("big.pem", std::string(kMaxTlsFileBytes + 1, 'a'))};
  for (const fs::path& p : refused) {
    auto r = read_tls_file(p.string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().display(),
              "invalid client configuration: TLS material is not a bounded regular file: " + p.string());
  }

  const std::string missing = (dir_ / "missing.pem").string();
  auto r = read_tls_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid client configuration: cannot inspect TLS file " + missing +
                                     ": No such file or directory (os error 2)");
}

TEST_F(TlsFilesTest, BoltConfigurationChecksEachFileInOrder) {
  const test_support::TestPki pki = test_support::make_test_pki(dir_ / "pki");
  const std::string ca = pki.ca_cert.string();
  const std::string cert = pki.client_cert.string();
  const std::string key = pki.client_key.string();
  const std::string missing = (dir_ / "missing").string();
  const std::string key_only = write("key-only.pem", slurp(pki.client_key)).string();
  const std::string broken = write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n").string();
  const std::string garbage_cert =
      write("garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").string();

  ASSERT_TRUE(bolt_tls_config({cert, key, ca}));
  // A chain file with the CA after the leaf is accepted as the chain.
  const std::string chain = write("chain.pem", slurp(pki.client_cert) + slurp(pki.ca_cert)).string();
  EXPECT_TRUE(bolt_tls_config({chain, key, ca}));

  struct Case {
    TlsFiles files;
    std::string message;  // after "invalid client configuration: "
    bool prefix = false;  // the library's text follows
  };
  const Case cases[] = {
      // The CA is read first: its failures show before the other paths are looked at.
      {{missing, missing, key_only}, "server CA file contains no certificates"},
      {{missing, missing, broken}, "invalid server CA: ", true},
      {{missing, missing, garbage_cert}, "invalid server CA: ", true},
      {{key_only, missing, ca}, "client certificate file contains no certificates"},
      {{broken, missing, ca}, "invalid client certificate: ", true},
      {{cert, cert, ca}, "client private-key file contains no key"},
      {{cert, broken, ca}, "invalid client private key: ", true},
      {{cert, pki.other_client_key.string(), ca}, "invalid client identity: ", true},
      {{cert, missing, ca}, "cannot inspect TLS file " + missing + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto config = bolt_tls_config(c.files);
    ASSERT_FALSE(config) << c.message;
    const std::string shown = config.error().display();
    const std::string expected = "invalid client configuration: " + c.message;
    if (c.prefix) {
      EXPECT_EQ(shown.substr(0, expected.size()), expected) << shown;
      EXPECT_GT(shown.size(), expected.size());
    } else {
      EXPECT_EQ(shown, expected);
    }
  }
}

// Connects to the test server with the configuration; true when the TLS
// handshake and one HTTP exchange succeed.
bool exchange(const TlsClientConfig& config, std::uint16_t port, std::string_view host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  SSL* ssl = SSL_new(config.context());
  SSL_set_fd(ssl, fd);
  bool ok = config.prepare_session(ssl, host).has_value() && SSL_connect(ssl) == 1;
  if (ok) {
    const std::string request = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
    ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
    char buffer[64];
    ok = ok && SSL_read(ssl, buffer, sizeof buffer) > 0 && std::string_view(buffer, 12) == "HTTP/1.1 200";
    ok = ok && SSL_version(ssl) == TLS1_3_VERSION;
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

TEST_F(TlsFilesTest, BoltConfigurationTrustsOnlyTheGivenCaAndPresentsTheClient) {
  const test_support::TestPki pki = test_support::make_test_pki(dir_ / "pki");
  test_support::TestHttpServer server(
      [](const auto&) { return test_support::HttpResponse{test_support::http_response("200 OK", "")}; }, pki);
  auto good = bolt_tls_config({pki.client_cert.string(), pki.client_key.string(), pki.ca_cert.string()});
  ASSERT_TRUE(good);
  EXPECT_TRUE(exchange(*good, server.port(), "127.0.0.1"));
  EXPECT_TRUE(exchange(*good, server.port(), "localhost"));
  // The server's certificate does not name this host.
  EXPECT_FALSE(exchange(*good, server.port(), "db.example.com"));

  auto wrong_ca = bolt_tls_config({pki.client_cert.string(), pki.client_key.string(), pki.other_ca_cert.string()});
  ASSERT_TRUE(wrong_ca);
  EXPECT_FALSE(exchange(*wrong_ca, server.port(), "127.0.0.1"));

  while (server.failed_handshakes() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int refused_before = server.failed_handshakes();
  auto expired =
      bolt_tls_config({pki.expired_client_cert.string(), pki.expired_client_key.string(), pki.ca_cert.string()});
  ASSERT_TRUE(expired);
  EXPECT_FALSE(exchange(*expired, server.port(), "127.0.0.1"));
  auto stranger =
      bolt_tls_config({pki.other_client_cert.string(), pki.other_client_key.string(), pki.ca_cert.string()});
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(exchange(*stranger, server.port(), "127.0.0.1"));
  // The server refused both (it counts just after sending its alert).
  while (server.failed_handshakes() < refused_before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server.failed_handshakes(), refused_before + 2);
}

}  // namespace
}  // namespace qv::client
