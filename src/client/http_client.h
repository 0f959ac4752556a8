#pragma once
// The HTTP query client: one query at a time as a JSON POST to a server's
// query endpoint, whose answer is a stream of event lines (NDJSON) folded into
// one result. A plain client talks only to the local machine; any other host
// needs mutual TLS.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/error.h"
#include "query/query.h"
#include "client/tls.h"
#include "server/protocol/events.h"

namespace qv::client {

// One event line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxEventLineBytes = std::size_t{64} << 20;
inline constexpr std::chrono::milliseconds kHttpTimeout{120'000};

// Splits a response body into event lines as it arrives and decodes each:
// lines end at a line feed or at the end of the body; trailing carriage
// returns and line feeds are removed and empty lines skipped. No more than
// one line's bound is ever held.
class EventLineReader {
 public:
  // Takes each event as soon as its line is decoded; a failure ends the
  // stream as a reading failure would.
  using Sink = std::function<query::ClientResult<void>(server::QueryStreamEvent event)>;

  // Collects the events for `finish`.
  explicit EventLineReader(std::size_t max_line_bytes = kMaxEventLineBytes) : max_line_bytes_(max_line_bytes) {}
  // Hands every event to `sink`; `finish` then returns none.
  explicit EventLineReader(Sink sink, std::size_t max_line_bytes = kMaxEventLineBytes)
      : max_line_bytes_(max_line_bytes), sink_(std::move(sink)) {}

  // Malformed "one query event exceeds 64 MiB" or a Decode error end the
  // stream; the reader must not be fed again after a failure.
  query::ClientResult<void> feed(std::string_view chunk);
  // The end of the body: decodes a last line without a line feed.
  query::ClientResult<std::vector<server::QueryStreamEvent>> finish() &&;

 private:
  query::ClientResult<void> take_line(std::string_view line);

  std::size_t max_line_bytes_;
  Sink sink_;
  std::string line_;
  std::vector<server::QueryStreamEvent> events_;
};

// The request body: the wire request with only the limits that are set.
std::string http_request_body(const server::QueryRequest& request);

class ApiClient {
 public:
  // A plain client for an "http" URL on the local machine. It follows no
  // redirect and uses no proxy, not even one named by the environment.
  // `timeout` bounds connecting and the whole exchange.
  static query::ClientResult<ApiClient> new_(std::string_view base_url,
                                             std::chrono::milliseconds timeout = kHttpTimeout);
  // A mutual-TLS client for an "https" URL: TLS 1.3 only, presenting the
  // client certificate and key, trusting only the given CA bundle.
  static query::ClientResult<ApiClient> with_mtls(std::string_view base_url, const TlsFiles& files,
                                                  std::chrono::milliseconds timeout = kHttpTimeout);

  // Runs one query; every failure is one ClientError and nothing partial is
  // returned. Safe to call from several threads. The caller's result limits
  // are applied to the answer as it arrives, as the server counts them, so a
  // server that does not stop at them is cut off rather than held in full.
  query::ClientResult<query::QueryResult> query(query::Query query) const;

  // The query endpoint: the base URL with path "/api/query", no query string
  // and no fragment.
  const std::string& endpoint() const noexcept;

  struct Shared;

 private:
  explicit ApiClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::client
