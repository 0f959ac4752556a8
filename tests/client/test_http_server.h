#pragma once
// A small HTTP/1.1 server for the query client's tests, on 127.0.0.1 at an
// ephemeral port, optionally behind TLS that requires a client certificate.
// Each connection serves one request and closes; the handler returns the
// raw response bytes, so tests can send anything, broken answers included.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "support/test_pki.h"

namespace qv::test_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  std::string bytes;                         // status line, headers and body as sent
  std::chrono::milliseconds stall_after{0};  // keep the connection open this long after sending
  // After `bytes`, pieces sent one after another, `pace` apart, until the
  // client goes away or the server stops: an answer that never ends.
  std::function<std::string()> endless{};
  std::chrono::milliseconds pace{0};
};

// "HTTP/1.1 <status>" with Content-Length and Connection: close.
std::string http_response(std::string_view status, std::string_view body,
                          std::string_view content_type = "application/x-ndjson");

class TestHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Plain HTTP.
  explicit TestHttpServer(Handler handler);
  // HTTPS with the PKI's server certificate, requiring a client certificate
  // signed by `client_ca` (the PKI's CA when empty); `max_tls_version` (an
  // OpenSSL version constant, 0 for none) caps the protocol.
  TestHttpServer(Handler handler, const TestPki& pki, std::string client_ca = {}, int max_tls_version = 0);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::vector<HttpRequest> requests() const;
  // TLS handshakes the server refused or that failed.
  int failed_handshakes() const noexcept { return failed_handshakes_.load(); }

 private:
  void start();
  void run();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_handshakes_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace qv::test_support
