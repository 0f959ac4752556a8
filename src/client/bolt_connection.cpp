#include "client/bolt_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/endpoint.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;

// ---------------------------------------------------------------------------
// Addresses

ClientResult<BoltAddress> parse_bolt_uri(std::string_view uri) {
  auto url = parse_url(uri);
  if (!url) return fail(ClientError::invalid_configuration(url.error()));
  BoltAddress out;
  out.scheme = url->scheme;
  if (url->scheme == "bolt") {
  } else if (url->scheme == "bolt+s") {
    out.tls = true;
  } else if (url->scheme == "neo4j+s") {
    out.tls = true;
    out.routing = true;
  } else {
    return fail(ClientError::invalid_configuration(fmt::format("unsupported Bolt URI scheme: {}", url->scheme)));
  }
  if (!url->host || url->host->empty()) return fail(ClientError::invalid_configuration("Bolt URI has no host"));
  if (!url->username.empty() || !url->password.empty()) {
    return fail(ClientError::invalid_configuration("Bolt URI must not carry user information"));
  }
  if (!url->path.empty() && url->path != "/") {
    return fail(ClientError::invalid_configuration("Bolt URI must not have a path"));
  }
  out.host = *url->host;
  out.port = url->port.value_or(bolt::kDefaultPort);
  return out;
}

namespace detail {

// ---------------------------------------------------------------------------
// Connections

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// Writing to a socket the peer closed raises SIGPIPE, and OpenSSL writes with
// plain write(): hold the signal back for the write and drop it afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {}
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::unique_ptr<Connection> Connection::replay(std::string_view server_bytes, std::uint8_t minor) {
  auto c = std::make_unique<Connection>(-1, Deadline{});
  c->assembler_.feed(server_bytes);
  c->minor_ = minor;
  return c;
}

Connection::~Connection() {
  if (ssl_) {
    // A close notify is a courtesy: sent if the socket takes it at once,
    // and the peer's is never waited for.
    SigpipeGuard guard;
    SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

ClientResult<std::unique_ptr<Connection>> Connection::open(const BoltAddress& address, const TlsClientConfig* tls,
                                                           std::chrono::milliseconds connect_timeout,
                                                           Deadline deadline) {
  std::string host = address.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(ClientError::bolt(fmt::format("cannot resolve {}: {}", address.host, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto fd = connect_one(ai, connect_timeout, deadline, last_error);
    if (fd < 0) continue;
    auto conn = std::make_unique<Connection>(fd, deadline);
    if (tls) {
      if (auto r = conn->start_tls(*tls, address); !r) return std::unexpected(std::move(r).error());
    }
    if (auto r = conn->handshake(); !r) return std::unexpected(std::move(r).error());
    return conn;
  }
  return fail(ClientError::bolt(fmt::format("cannot connect to {}:{}: {}", address.host, address.port, last_error)));
}

ClientResult<void> Connection::send(std::string_view bytes) {
  if (fd_ < 0) return {};
  static constexpr std::string_view kWhat = "writing to the server";
  while (!bytes.empty()) {
    if (ssl_) {
      SigpipeGuard guard;
      ERR_clear_error();
      // A write that must be retried is retried with the same arguments.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const int r = SSL_write(ssl_.get(), bytes.data(), chunk);
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (auto w = wait_tls(SSL_get_error(ssl_.get(), r), kWhat); !w) return w;
      continue;
    }
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error(kWhat, errno));
    if (auto w = wait(POLLOUT, kWhat); !w) return w;
  }
  return {};
}

ClientResult<BoltMessage> Connection::receive() {
  for (;;) {
    auto body = assembler_.next();
    if (!body) return std::unexpected(std::move(body).error());
    if (*body) return decode_message(**body);
    if (fd_ < 0) return fail(closed());
    char buf[16384];
    auto n = read_some(buf, sizeof buf, "reading from the server");
    if (!n) return std::unexpected(std::move(n).error());
    assembler_.feed(std::string_view(buf, *n));
  }
}

ClientResult<void> Connection::send_message(std::uint8_t tag, std::initializer_list<const Value*> fields) {
  std::string body;
  packstream::write_struct_header(body, tag, static_cast<std::uint8_t>(fields.size()));
  for (const Value* f : fields) {
    if (auto r = packstream::encode(body, *f); !r) {
      return fail(ClientError::invalid_configuration(r.error()));
    }
  }
  return send(frame_message(body));
}

ClientResult<Reply> Connection::reply(std::string_view request) {
  auto m = receive();
  if (!m) return std::unexpected(std::move(m).error());
  if ((m->tag == bolt::kSuccess || m->tag == bolt::kFailure) && m->fields.size() == 1) {
    Map* meta = m->fields[0].get_if<Map>();
    if (meta) return Reply{m->tag == bolt::kSuccess, std::move(*meta)};
  }
  return fail(unexpected(*m, request));
}

ClientError Connection::unexpected(const BoltMessage& m, std::string_view request) {
  return ClientError::bolt(
      fmt::format("unexpected Bolt message 0x{:02X} with {} fields in reply to {}", m.tag, m.fields.size(), request));
}

bool Connection::idle_and_open() const {
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0 && !assembler_.mid_message();
}

// The socket stays non-blocking: every wait is a poll bounded by what is
// left of the deadline, so no read or write can outlast it.
int Connection::connect_one(addrinfo* ai, std::chrono::milliseconds connect_timeout, const Deadline& deadline,
                            std::string& error) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    error = errno_text(errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno_text(errno);
      ::close(fd);
      return -1;
    }
    const auto limit = Clock::now() + connect_timeout;
    pollfd p{fd, POLLOUT, 0};
    int r = 0;
    for (;;) {
      const int left = std::min(deadline.left_ms(), Deadline{limit, connect_timeout}.left_ms());
      if (left == 0) break;
      r = ::poll(&p, 1, left);
      if (r != 0 && !(r < 0 && errno == EINTR)) break;
    }
    if (r == 0) {
      error = Clock::now() >= limit ? fmt::format("timed out after {} ms", connect_timeout.count())
                                    : fmt::format("the query timed out after {} ms", deadline.budget.count());
      ::close(fd);
      return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      error = errno_text(r < 0 ? errno : so_error);
      ::close(fd);
      return -1;
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

ClientError Connection::timed_out(std::string_view what) const {
  return ClientError::bolt(fmt::format("{} timed out after {} ms", what, deadline_.budget.count()));
}

ClientResult<void> Connection::wait(short events, std::string_view what) {
  for (;;) {
    const int left = deadline_.left_ms();
    if (left == 0) return fail(timed_out(what));
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, left);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return fail(sys_error(what, errno));
  }
}

ClientResult<void> Connection::wait_tls(int ssl_error, std::string_view what) {
  if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, what);
  if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, what);
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return fail(closed());
  return fail(io_error(what, ssl_error));
}

ClientResult<std::size_t> Connection::read_some(char* buf, std::size_t size, std::string_view what) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_read(ssl_.get(), buf, static_cast<int>(size));
      if (r > 0) return static_cast<std::size_t>(r);
      if (auto w = wait_tls(SSL_get_error(ssl_.get(), r), what); !w) return std::unexpected(std::move(w).error());
      continue;
    }
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(closed());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error(what, errno));
    if (auto w = wait(POLLIN, what); !w) return std::unexpected(std::move(w).error());
  }
}

ClientError Connection::sys_error(std::string_view what, int e) const {
  return ClientError::bolt(fmt::format("{} failed: {}", what, errno_text(e)));
}

ClientError Connection::io_error(std::string_view what, int ssl_error) const {
  const int e = errno;
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (e == 0) return closed();
    return sys_error(what, e);
  }
  return ClientError::bolt(fmt::format("{} failed: TLS: {}", what, openssl_errors()));
}

ClientError Connection::closed() { return ClientError::bolt("connection closed by the server"); }

ClientResult<void> Connection::start_tls(const TlsClientConfig& tls, const BoltAddress& address) {
  ssl_.reset(SSL_new(tls.context()));
  if (!ssl_) return fail(ClientError::bolt(fmt::format("TLS: {}", openssl_errors())));
  if (auto r = tls.prepare_session(ssl_.get(), address.host); !r) return r;
  SSL_set_fd(ssl_.get(), fd_);
  for (;;) {
    SigpipeGuard guard;
    ERR_clear_error();
    const int r = SSL_connect(ssl_.get());
    if (r == 1) return {};
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = wait_tls(e, "TLS handshake"); !w) {
        return fail(ClientError::bolt(fmt::format("{} (with {}:{})", w.error().text(), address.host, address.port)));
      }
      continue;
    }
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      return fail(ClientError::bolt(fmt::format("TLS handshake with {}:{} failed: server certificate: {}", address.host,
                                                address.port, X509_verify_cert_error_string(verify))));
    }
    const ClientError failure = e == SSL_ERROR_ZERO_RETURN ? closed() : io_error("TLS handshake", e);
    return fail(ClientError::bolt(fmt::format("{} (with {}:{})", failure.text(), address.host, address.port)));
  }
}

ClientResult<void> Connection::handshake() {
  // Magic, then four proposals; 5.4 with a range of 4 covers 5.0 to 5.4.
  static constexpr std::array<std::uint8_t, 20> kHandshake = {0x60, 0x60, 0xB0, 0x17, 0x00, 0x04, 0x04, 0x05, 0, 0,
                                                              0,    0,    0,    0,    0,    0,    0,    0,    0, 0};
  if (auto r = send(std::string_view(reinterpret_cast<const char*>(kHandshake.data()), kHandshake.size())); !r) {
    return r;
  }
  std::array<std::uint8_t, 4> answer{};
  std::size_t got = 0;
  while (got < answer.size()) {
    char buf[4];
    auto n = read_some(buf, answer.size() - got, "reading the Bolt handshake");
    if (!n) return std::unexpected(std::move(n).error());
    std::memcpy(answer.data() + got, buf, *n);
    got += *n;
  }
  if (answer == std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
    return fail(ClientError::bolt("the server supports none of the Bolt versions 5.0 to 5.4"));
  }
  if (answer[0] != 0 || answer[1] != 0 || answer[3] != 5 || answer[2] > 4) {
    return fail(
        ClientError::bolt(fmt::format("the server chose a Bolt version that was not offered: {:02X}{:02X}{:02X}{:02X}",
                                      answer[0], answer[1], answer[2], answer[3])));
  }
  minor_ = answer[2];
  return {};
}

}  // namespace detail
}  // namespace qv::client
