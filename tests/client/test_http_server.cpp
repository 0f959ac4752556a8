#include "client/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qv::test_support {

std::string http_response(std::string_view status, std::string_view body, std::string_view content_type) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     content_type, body.size(), body);
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) { start(); }

TestHttpServer::TestHttpServer(Handler handler, const TestPki& pki, std::string client_ca, int max_tls_version)
    : handler_(std::move(handler)) {
  tls_ = SSL_CTX_new(TLS_server_method());
  const std::string ca = client_ca.empty() ? pki.ca_cert.string() : client_ca;
  if (tls_ == nullptr || SSL_CTX_use_certificate_file(tls_, pki.server_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(tls_, ca.c_str(), nullptr) != 1) {
    throw std::runtime_error("test server TLS set-up failed");
  }
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (max_tls_version != 0) SSL_CTX_set_max_proto_version(tls_, max_tls_version);
  // Clients resume sessions; resumption with client verification needs a context.
  static const unsigned char kSessionContext[] = "qv-test";
  SSL_CTX_set_session_id_context(tls_, kSessionContext, sizeof kSessionContext - 1);
  start();
}

void TestHttpServer::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::vector<HttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(fd);
    ::close(fd);
  }
}

void TestHttpServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      ++failed_handshakes_;
      SSL_free(ssl);
      return;
    }
  }
  auto receive = [&](char* buffer, std::size_t size) -> long {
    if (ssl != nullptr) {
      const int n = SSL_read(ssl, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    const ssize_t n = ::recv(fd, buffer, size, 0);
    return n > 0 ? n : -1;
  };
  auto send_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      long n;
      if (ssl != nullptr) {
        const int w = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        n = w > 0 ? w : -1;
      } else {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  std::string data;
  char buffer[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = receive(buffer, sizeof buffer);
    if (n <= 0 || data.size() > (1u << 20)) {
      if (ssl != nullptr) {
        ERR_clear_error();
        ++failed_handshakes_;  // a refused client certificate shows up here in TLS 1.3
        SSL_free(ssl);
      }
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const long n = receive(buffer, sizeof buffer);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  const HttpResponse response = handler_(request);
  bool open = send_all(response.bytes);
  while (open && response.endless && !stop_) {
    open = send_all(response.endless());
    if (open && response.pace.count() > 0) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, response.pace, [this] { return stop_.load(); });
    }
  }
  if (response.stall_after.count() > 0) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, response.stall_after, [this] { return stop_.load(); });
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace qv::test_support
