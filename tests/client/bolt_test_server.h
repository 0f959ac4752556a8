#pragma once
// A small Bolt server for the client's tests, on 127.0.0.1 and an ephemeral
// port: it speaks the handshake, HELLO, LOGON, RUN, PULL and RESET, answers
// each RUN with what the test's handler scripts, and records what it was
// sent. With TLS it presents a server certificate and requires a client
// certificate signed by the test CA; the certificates are made at run time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/packstream.h"
#include "support/test_pki.h"

namespace qv::client::testing {

using test_support::TestPki;

struct RunRequest {
  std::string query;
  packstream::Map parameters;
  packstream::Map extra;
};

// The server's answer to one RUN and its PULL.
struct Script {
  std::vector<std::string> fields;
  std::vector<packstream::List> records;
  packstream::Map run_metadata;                 // added to RUN's SUCCESS besides "fields"
  packstream::Map summary;                      // PULL's SUCCESS metadata
  std::optional<packstream::Map> failure;       // FAILURE in place of RUN's SUCCESS
  std::optional<packstream::Map> pull_failure;  // FAILURE after the records
  // Raw bytes sent in place of any answer; then the connection closes, or
  // stays silent until the server stops when `stall` is set.
  std::optional<std::string> raw;
  bool stall = false;
  // After `raw`, pieces sent one after another, `pace` apart, until the
  // client goes away or the server stops: a server that never finishes.
  std::function<std::string()> endless{};
  std::chrono::milliseconds pace{0};
};

struct ServerOptions {
  bool tls = false;
  const TestPki* pki = nullptr;
  // The answer to the version handshake, four bytes; default 5.4.
  std::string handshake_reply = std::string("\x00\x00\x04\x05", 4);
  std::optional<packstream::Map> hello_failure;
};

class BoltTestServer {
 public:
  explicit BoltTestServer(ServerOptions options = {});
  ~BoltTestServer();
  BoltTestServer(const BoltTestServer&) = delete;
  BoltTestServer& operator=(const BoltTestServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  void set_handler(std::function<Script(const RunRequest&)> handler);

  std::vector<RunRequest> runs() const;
  std::vector<packstream::Map> hellos() const;
  std::vector<std::uint8_t> received_tags() const;
  int connections() const noexcept { return connections_.load(); }
  // Connections whose TLS handshake the server refused.
  int tls_refusals() const noexcept { return tls_refusals_.load(); }

 private:
  struct Peer;
  void accept_loop();
  void serve(int fd);

  ServerOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> tls_refusals_{0};
  void* ssl_ctx_ = nullptr;
  mutable std::mutex mutex_;
  std::function<Script(const RunRequest&)> handler_;
  std::vector<RunRequest> runs_;
  std::vector<packstream::Map> hellos_;
  std::vector<std::uint8_t> tags_;
  std::vector<int> peer_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qv::client::testing
