#include "client/bolt_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>

#include "client/bolt_client.h"
#include "types/error.h"

namespace qv::client::testing {

using packstream::List;
using packstream::Map;
using packstream::Value;

namespace {
void check(bool ok, const char* what) {
  if (!ok) types::panicf("test Bolt server: {} failed", what);
}
}  // namespace

struct BoltTestServer::Peer {
  int fd = -1;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stop = nullptr;

  ~Peer() {
    if (ssl) SSL_free(ssl);
  }

  // Some bytes, or none at the end of the stream or when the server stops.
  std::optional<std::string> read_some() {
    char buf[8192];
    while (!stop->load()) {
      if (ssl) {
        const int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) return std::string(buf, static_cast<std::size_t>(r));
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
          ERR_clear_error();
          continue;
        }
        return std::nullopt;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return std::nullopt;
    }
    return std::nullopt;
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = 0;
      if (ssl) {
        const int r = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (r <= 0) return false;
        n = r;
      } else {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

BoltTestServer::BoltTestServer(ServerOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "server context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    check(SSL_CTX_use_certificate_file(ctx, options_.pki->server_cert.c_str(), SSL_FILETYPE_PEM) == 1, "server cert");
    check(SSL_CTX_use_PrivateKey_file(ctx, options_.pki->server_key.c_str(), SSL_FILETYPE_PEM) == 1, "server key");
    check(SSL_CTX_load_verify_locations(ctx, options_.pki->ca_cert.c_str(), nullptr) == 1, "client CA");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  handler_ = [](const RunRequest&) { return Script{}; };
  acceptor_ = std::thread([this] { accept_loop(); });
}

BoltTestServer::~BoltTestServer() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : peer_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : peer_fds_) ::close(fd);
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void BoltTestServer::set_handler(std::function<Script(const RunRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RunRequest> BoltTestServer::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}
std::vector<Map> BoltTestServer::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}
std::vector<std::uint8_t> BoltTestServer::received_tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

void BoltTestServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ++connections_;
    std::lock_guard lock(mutex_);
    peer_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      // Writing over TLS to a client that went away raises SIGPIPE in the
      // writing thread; held back here, it never reaches the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      serve(fd);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

namespace {

std::string message(std::uint8_t tag, std::vector<Value> fields) {
  std::string body;
  if (!packstream::encode(body, Value(packstream::Structure{tag, std::move(fields)}))) {
    types::panic("test server: unencodable message");
  }
  return frame_message(body);
}

std::string success(Map meta = {}) { return message(bolt::kSuccess, {Value(std::move(meta))}); }

}  // namespace

void BoltTestServer::serve(int fd) {
  Peer peer;
  peer.fd = fd;
  peer.stop = &stop_;
  if (ssl_ctx_) {
    peer.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(peer.ssl, fd);
    int r = 0;
    for (;;) {
      r = SSL_accept(peer.ssl);
      if (r == 1 || stop_) break;
      const int e = SSL_get_error(peer.ssl, r);
      if (e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && errno == EAGAIN)) break;
    }
    if (r != 1) {
      ++tls_refusals_;
      ERR_clear_error();
      return;
    }
  }
  // Handshake: magic and four proposals.
  std::string in;
  while (in.size() < 20) {
    auto bytes = peer.read_some();
    if (!bytes) return;
    in += *bytes;
  }
  if (in.compare(0, 4, "\x60\x60\xB0\x17", 4) != 0) return;
  if (!peer.write(options_.handshake_reply)) return;
  MessageAssembler assembler;
  assembler.feed(std::string_view(in).substr(20));
  Script pending;  // the answer to the PULL that follows a RUN
  bool failed = false;
  for (;;) {
    auto next = assembler.next();
    if (!next) return;
    std::optional<std::string> body = std::move(*next);
    if (!body) {
      auto bytes = peer.read_some();
      if (!bytes) return;
      assembler.feed(*bytes);
      continue;
    }
    auto m = decode_message(*body);
    if (!m) return;
    {
      std::lock_guard lock(mutex_);
      tags_.push_back(m->tag);
    }
    std::string out;
    if (failed && m->tag != bolt::kReset) {
      out = message(bolt::kIgnored, {});
    } else if (m->tag == bolt::kHello) {
      {
        std::lock_guard lock(mutex_);
        if (!m->fields.empty() && m->fields[0].get_if<Map>()) hellos_.push_back(*m->fields[0].get_if<Map>());
      }
      if (options_.hello_failure) {
        out = message(bolt::kFailure, {Value(*options_.hello_failure)});
      } else {
        out = success({{"server", Value("qv-test/1.0")}, {"connection_id", Value("bolt-1")}});
      }
    } else if (m->tag == bolt::kLogon || m->tag == bolt::kReset) {
      failed = false;
      out = success();
    } else if (m->tag == bolt::kGoodbye) {
      return;
    } else if (m->tag == bolt::kRun) {
      RunRequest req;
      if (m->fields.size() == 3) {
        if (auto* q = m->fields[0].get_if<std::string>()) req.query = *q;
        if (auto* p = m->fields[1].get_if<Map>()) req.parameters = *p;
        if (auto* e = m->fields[2].get_if<Map>()) req.extra = *e;
      }
      std::function<Script(const RunRequest&)> handler;
      {
        std::lock_guard lock(mutex_);
        runs_.push_back(req);
        handler = handler_;
      }
      pending = handler(req);
      if (pending.raw) {
        if (!peer.write(*pending.raw)) return;
        while (pending.endless && !stop_) {
          if (!peer.write(pending.endless())) return;
          if (pending.pace.count() > 0) std::this_thread::sleep_for(pending.pace);
        }
        while (pending.stall && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      if (pending.failure) {
        failed = true;
        out = message(bolt::kFailure, {Value(*pending.failure)});
      } else {
        List fields;
        for (const auto& f : pending.fields) fields.emplace_back(f);
        Map meta = pending.run_metadata;
        meta.emplace(meta.begin(), "fields", Value(std::move(fields)));
        out = success(std::move(meta));
      }
    } else if (m->tag == bolt::kPull) {
      for (auto& record : pending.records) out += message(bolt::kRecord, {Value(std::move(record))});
      if (pending.pull_failure) {
        failed = true;
        out += message(bolt::kFailure, {Value(*pending.pull_failure)});
      } else {
        out += success(pending.summary);
      }
      pending = Script{};
    } else {
      out = message(bolt::kFailure, {Value(Map{{"code", Value("Test.Unknown")}, {"message", Value("unknown")}})});
      failed = true;
    }
    if (!peer.write(out)) return;
  }
}

}  // namespace qv::client::testing
