#pragma once
// One Bolt connection of the driver: the socket, TLS, the version handshake and
// message exchange, all bounded by the query's deadline. Internal to the client.

#include <netdb.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "client/bolt_client.h"

namespace qv::client::detail {

using packstream::Map;
using packstream::Value;

struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// The server's answer to a request: SUCCESS metadata, or FAILURE.
struct Reply {
  bool success = false;
  Map metadata;
};

using Clock = std::chrono::steady_clock;

// When a query's exchange must be over, and the budget it was given, for the
// message that reports it.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::chrono::milliseconds budget{0};

  static Deadline after(std::chrono::milliseconds budget) { return {Clock::now() + budget, budget}; }
  // Milliseconds left for one wait, rounded up so that a wait never ends
  // before the deadline; zero once it has passed.
  int left_ms() const {
    const auto now = Clock::now();
    if (now >= at) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max()));
  }
};

class Connection {
 public:
  Connection(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  // A connection past its handshake whose server has already said
  // everything it will say; what the client sends goes nowhere.
  static std::unique_ptr<Connection> replay(std::string_view server_bytes, std::uint8_t minor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static query::ClientResult<std::unique_ptr<Connection>> open(const BoltAddress& address, const TlsClientConfig* tls,
                                                               std::chrono::milliseconds connect_timeout,
                                                               Deadline deadline);

  std::uint8_t minor() const noexcept { return minor_; }
  // An idle connection taken up by a new query works to that query's deadline.
  void set_deadline(Deadline deadline) noexcept { deadline_ = deadline; }

  query::ClientResult<void> send(std::string_view bytes);

  query::ClientResult<BoltMessage> receive();

  query::ClientResult<void> send_message(std::uint8_t tag, std::initializer_list<const Value*> fields);

  // A summary reply (SUCCESS or FAILURE); anything else breaks the exchange.
  query::ClientResult<Reply> reply(std::string_view request);

  static query::ClientError unexpected(const BoltMessage& m, std::string_view request);

  // True when nothing arrived while the connection sat idle: no close, no
  // stray bytes.
  bool idle_and_open() const;

 private:
  static int connect_one(addrinfo* ai, std::chrono::milliseconds connect_timeout, const Deadline& deadline,
                         std::string& error);

  query::ClientError timed_out(std::string_view what) const;

  // Waits until the socket is ready for `events` or the deadline passes.
  query::ClientResult<void> wait(short events, std::string_view what);

  // After a TLS call that did not complete: waits for what it needs, or
  // reports why it failed.
  query::ClientResult<void> wait_tls(int ssl_error, std::string_view what);

  // At least one byte, or the failure: a close, an error or the deadline.
  query::ClientResult<std::size_t> read_some(char* buf, std::size_t size, std::string_view what);

  query::ClientError sys_error(std::string_view what, int e) const;

  query::ClientError io_error(std::string_view what, int ssl_error) const;

  static query::ClientError closed();

  query::ClientResult<void> start_tls(const TlsClientConfig& tls, const BoltAddress& address);

  query::ClientResult<void> handshake();

  int fd_;
  Deadline deadline_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  MessageAssembler assembler_;
  std::uint8_t minor_ = 0;
};

}  // namespace qv::client::detail
