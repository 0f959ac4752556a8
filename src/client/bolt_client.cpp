// The Bolt driver: the greeting, one auto-commit query, recovery after a
// failure and the pool of idle connections, and the client around it.
#include "client/bolt_client.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/bolt_connection.h"
#include "client/endpoint.h"
#include "types/mutex.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;
using query::Query;
using query::QueryResult;
using query::ResultLimitGuard;
using query::Row;
using query::enforce_result_limits;

using detail::Connection;
using detail::Deadline;
using packstream::List;
using packstream::Map;
using packstream::Value;

namespace {

constexpr std::string_view kUserAgent = "quorvanta/1.0";

std::string failure_text(const Map& metadata) {
  std::string code = "(no code)";
  std::string message = "(no message)";
  for (const auto& [k, v] : metadata) {
    if (const auto* s = v.get_if<std::string>()) {
      if (k == "code") code = *s;
      if (k == "message") message = *s;
    }
  }
  return fmt::format("{}: {}", code, message);
}

// What the driver collects of one query besides its records.
struct RawResult {
  std::vector<std::string> keys;
  std::optional<std::int64_t> available_after_ms;
  std::optional<std::int64_t> consumed_after_ms;
  Map stats;
  std::optional<std::string> bookmark;
};

const Value* find(const Map& m, std::string_view key) {
  const Value* out = nullptr;
  for (const auto& [k, v] : m) {
    if (k == key) out = &v;
  }
  return out;
}

// Takes each record as it arrives, with the result keys; a failure stops the
// exchange, so that nothing the caller would refuse is gathered first.
using RecordSink = std::function<ClientResult<void>(const std::vector<std::string>& keys, List record)>;

}  // namespace

// The driver: connection settings and a pool of idle connections.
class BoltDriver {
 public:
  BoltDriver(BoltAddress address, std::optional<TlsClientConfig> tls)
      : address_(std::move(address)), tls_(std::move(tls)) {}

  void set_timeouts(BoltTimeouts t) {
    types::LockGuard lock(mutex_);
    timeouts_ = t;
    idle_.clear();
  }

  ClientResult<RawResult> run(const std::string& cypher, const Map& parameters, const std::string& database,
                              const std::vector<std::string>& bookmarks, const RecordSink& sink) {
    BoltTimeouts timeouts;
    {
      types::LockGuard lock(mutex_);
      timeouts = timeouts_;
    }
    // One deadline for the whole exchange, whatever the server keeps sending.
    const Deadline deadline = Deadline::after(timeouts.io);
    auto conn = acquire(timeouts, deadline);
    if (!conn) return std::unexpected(std::move(conn).error());
    bool reusable = false;
    auto result = run_on(**conn, cypher, parameters, database, bookmarks, sink, reusable);
    if (reusable) release(std::move(*conn));
    return result;
  }

  static ClientResult<void> greet(Connection& c);
  static ClientResult<RawResult> run_on(Connection& c, const std::string& cypher, const Map& parameters,
                                        const std::string& database, const std::vector<std::string>& bookmarks,
                                        const RecordSink& sink, bool& reusable);

 private:
  static constexpr std::size_t kMaxIdle = 4;

  ClientResult<std::unique_ptr<Connection>> acquire(BoltTimeouts timeouts, Deadline deadline) {
    {
      types::LockGuard lock(mutex_);
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->idle_and_open()) {
          c->set_deadline(deadline);
          return c;
        }
      }
    }
    auto conn = Connection::open(address_, tls_ ? &*tls_ : nullptr, timeouts.connect, deadline);
    if (!conn) return conn;
    if (auto r = greet(**conn); !r) return std::unexpected(std::move(r).error());
    return conn;
  }

  void release(std::unique_ptr<Connection> c) {
    types::LockGuard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  static bool recover(Connection& c, std::size_t pending);

  BoltAddress address_;
  std::optional<TlsClientConfig> tls_;
  types::Mutex mutex_;
  BoltTimeouts timeouts_;
  std::vector<std::unique_ptr<Connection>> idle_ QV_GUARDED_BY(mutex_);
};

ClientResult<void> BoltDriver::greet(Connection& c) {
  Map hello{{"user_agent", Value(kUserAgent)}};
  if (c.minor() >= 3) hello.emplace_back("bolt_agent", Value(Map{{"product", Value(kUserAgent)}}));
  // 5.0 authenticates inside HELLO; later versions with LOGON.
  if (c.minor() == 0) hello.emplace_back("scheme", Value("none"));
  const Value hello_v(std::move(hello));
  if (auto r = c.send_message(bolt::kHello, {&hello_v}); !r) return r;
  auto reply = c.reply("HELLO");
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!reply->success) {
    return fail(ClientError::bolt(fmt::format("the server refused HELLO: {}", failure_text(reply->metadata))));
  }
  if (c.minor() == 0) return {};
  const Value logon(Map{{"scheme", Value("none")}});
  if (auto r = c.send_message(bolt::kLogon, {&logon}); !r) return r;
  reply = c.reply("LOGON");
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!reply->success) {
    return fail(ClientError::bolt(fmt::format("authentication failed: {}", failure_text(reply->metadata))));
  }
  return {};
}

// After a FAILURE the server ignores everything until RESET.
bool BoltDriver::recover(Connection& c, std::size_t pending) {
  if (!c.send_message(bolt::kReset, {})) return false;
  for (std::size_t i = 0; i < pending; ++i) {
    auto m = c.receive();
    if (!m || m->tag != bolt::kIgnored) return false;
  }
  auto r = c.reply("RESET");
  return r && r->success;
}

ClientResult<RawResult> BoltDriver::run_on(Connection& c, const std::string& cypher, const Map& parameters,
                                           const std::string& database, const std::vector<std::string>& bookmarks,
                                           const RecordSink& sink, bool& reusable) {
  Map extra{{"db", Value(database)}};
  if (!bookmarks.empty()) {
    List b;
    for (const auto& text : bookmarks) b.emplace_back(text);
    extra.emplace_back("bookmarks", Value(std::move(b)));
  }
  const Value query_v(cypher);
  const Value params_v(parameters);
  const Value extra_v(std::move(extra));
  const Value pull_v(Map{{"n", Value(-1)}});
  // RUN and PULL go out together; the replies come in order.
  std::string out;
  {
    std::string body;
    packstream::write_struct_header(body, bolt::kRun, 3);
    for (const Value* f : {&query_v, &params_v, &extra_v}) {
      if (auto r = packstream::encode(body, *f); !r) return fail(ClientError::invalid_configuration(r.error()));
    }
    out = frame_message(body);
    body.clear();
    packstream::write_struct_header(body, bolt::kPull, 1);
    (void)packstream::encode(body, pull_v);
    out += frame_message(body);
  }
  if (auto r = c.send(out); !r) return std::unexpected(std::move(r).error());

  RawResult raw;
  auto run_reply = c.reply("RUN");
  if (!run_reply) return std::unexpected(std::move(run_reply).error());
  if (!run_reply->success) {
    reusable = recover(c, 1);
    return fail(ClientError::bolt(failure_text(run_reply->metadata)));
  }
  if (const Value* fields = find(run_reply->metadata, "fields")) {
    const List* l = fields->get_if<List>();
    if (!l) return fail(ClientError::bolt("malformed RUN reply: fields are not a list"));
    for (const Value& k : *l) {
      const auto* s = k.get_if<std::string>();
      if (!s) return fail(ClientError::bolt("malformed RUN reply: a field name is not a string"));
      raw.keys.push_back(*s);
    }
  }
  if (const Value* t = find(run_reply->metadata, "t_first")) {
    if (const auto* n = t->get_if<std::int64_t>()) raw.available_after_ms = *n;
  }
  for (;;) {
    auto m = c.receive();
    if (!m) return std::unexpected(std::move(m).error());
    if (m->tag == bolt::kRecord) {
      List* values = m->fields.size() == 1 ? m->fields[0].get_if<List>() : nullptr;
      if (!values) return fail(Connection::unexpected(*m, "PULL"));
      if (auto taken = sink(raw.keys, std::move(*values)); !taken) return std::unexpected(std::move(taken).error());
      continue;
    }
    Map* meta = m->fields.size() == 1 ? m->fields[0].get_if<Map>() : nullptr;
    if (m->tag == bolt::kFailure && meta) {
      reusable = recover(c, 0);
      return fail(ClientError::bolt(failure_text(*meta)));
    }
    if (m->tag != bolt::kSuccess || !meta) return fail(Connection::unexpected(*m, "PULL"));
    const Value* more = find(*meta, "has_more");
    if (more && more->get_if<bool>() && *more->get_if<bool>()) {
      if (auto r = c.send_message(bolt::kPull, {&pull_v}); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    if (const Value* t = find(*meta, "t_last")) {
      if (const auto* n = t->get_if<std::int64_t>()) raw.consumed_after_ms = *n;
    }
    if (const Value* b = find(*meta, "bookmark")) {
      if (const auto* s = b->get_if<std::string>()) raw.bookmark = *s;
    }
    if (const Value* s = find(*meta, "stats")) {
      if (const Map* st = s->get_if<Map>()) raw.stats = *st;
    }
    reusable = true;
    return raw;
  }
}

// ---------------------------------------------------------------------------
// The client

ClientResult<BoltClient> BoltClient::new_(std::string_view uri) {
  if (auto policy = parse_local_endpoint(uri, "bolt"); !policy) return std::unexpected(std::move(policy).error());
  auto address = parse_bolt_uri(uri);
  if (!address) return std::unexpected(std::move(address).error());
  return BoltClient(std::make_shared<BoltDriver>(std::move(*address), std::nullopt));
}

ClientResult<BoltClient> BoltClient::with_mtls(std::string_view uri, const TlsFiles& files) {
  auto url = parse_url(uri);
  if (!url) return fail(ClientError::invalid_configuration(url.error()));
  if (url->scheme != "bolt+s" && url->scheme != "neo4j+s") {
    return fail(ClientError::invalid_configuration("mutual-TLS Bolt URLs must use bolt+s or neo4j+s"));
  }
  auto address = parse_bolt_uri(uri);
  if (!address) return std::unexpected(std::move(address).error());
  auto tls = bolt_tls_config(files);
  if (!tls) return std::unexpected(std::move(tls).error());
  return BoltClient(std::make_shared<BoltDriver>(std::move(*address), std::move(*tls)));
}

void BoltClient::set_timeouts(BoltTimeouts timeouts) { driver_->set_timeouts(timeouts); }

namespace {

// The client's side of a query around the driver's `run`.
template <typename Run>
ClientResult<QueryResult> run_bolt_query(Query query, std::uint64_t default_result_bytes, Run&& run) {
  if (auto v = query.validate(); !v) return std::unexpected(std::move(v).error());
  if (!query.project_id) return fail(ClientError::invalid_configuration("Bolt queries require a project ID"));
  std::vector<std::string> bookmarks;
  if (query.bookmark) bookmarks.push_back(bolt_bookmark_text(*query.bookmark));
  Map parameters;
  parameters.reserve(query.parameters.size());
  for (const auto& [name, value] : query.parameters) {
    auto v = json_to_bolt(value);
    if (!v) return std::unexpected(std::move(v).error());
    parameters.emplace_back(name, std::move(*v));
  }
  const std::string database = query.project_id->to_string();

  QueryResult result;
  auto set_columns = [&](const std::vector<std::string>& keys) {
    result.columns.clear();
    result.columns.reserve(keys.size());
    for (const auto& key : keys) result.columns.push_back(server::QueryColumn{key, "ANY", true});
  };
  // Records are converted and counted as they arrive: the first value that
  // does not convert, or the row that takes the result past a limit, ends
  // the exchange before more is held.
  std::optional<ResultLimitGuard> guard;
  const RecordSink sink = [&](const std::vector<std::string>& keys, List record) -> ClientResult<void> {
    if (!guard) {
      set_columns(keys);
      guard.emplace(query.limits, result, default_result_bytes);
    }
    Row row;
    const std::size_t n = std::min(record.size(), keys.size());
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto t = bolt_to_typed(record[i]);
      if (!t) return std::unexpected(std::move(t).error());
      row.push_back(std::move(*t));
    }
    if (auto within = guard->add_row(row); !within) return within;
    result.rows.push_back(std::move(row));
    return {};
  };
  auto raw = run(query.cypher, parameters, database, bookmarks, sink);
  if (!raw) return std::unexpected(std::move(raw).error());
  set_columns(raw->keys);

  // The bookmark manager holds the server's new bookmark, or what it started from.
  if (raw->bookmark) bookmarks = {*raw->bookmark};
  for (const auto& text : bookmarks) {
    auto b = parse_bolt_bookmark(text);
    if (!b) continue;
    if (!result.summary.bookmark ||
        std::pair(b->term, b->index) > std::pair(result.summary.bookmark->term, result.summary.bookmark->index)) {
      result.summary.bookmark = *b;
    }
  }

  const auto ms = [](std::optional<std::int64_t> v) -> std::uint64_t {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
  };
  const std::uint64_t elapsed_ms = ms(raw->available_after_ms) + ms(raw->consumed_after_ms);  // each below 2^63
  auto& stats = result.summary.statistics;
  stats.elapsed_ms = elapsed_ms;
  stats.elapsed_us = elapsed_ms > std::numeric_limits<std::uint64_t>::max() / 1000
                         ? std::numeric_limits<std::uint64_t>::max()
                         : elapsed_ms * 1000;
  stats.updates = bolt_update_count(raw->stats);

  auto counts = enforce_result_limits(result, query.limits);
  if (!counts) return std::unexpected(std::move(counts).error());
  stats.rows = counts->rows;
  stats.nodes = counts->nodes;
  stats.edges = counts->relationships;
  return result;
}

}  // namespace

ClientResult<QueryResult> BoltClient::query(Query query) const {
  return run_bolt_query(std::move(query), default_result_bytes_,
                        [this](const std::string& cypher, const Map& parameters, const std::string& database,
                               const std::vector<std::string>& bookmarks, const RecordSink& sink) {
                          return driver_->run(cypher, parameters, database, bookmarks, sink);
                        });
}

ClientResult<QueryResult> replay_bolt_session(std::string_view server_bytes, std::uint8_t minor, Query query) {
  return run_bolt_query(
      std::move(query), bolt::kDefaultResultBytes,
      [&](const std::string& cypher, const Map& parameters, const std::string& database,
          const std::vector<std::string>& bookmarks, const RecordSink& sink) -> ClientResult<RawResult> {
        auto c = Connection::replay(server_bytes, minor);
        if (auto r = BoltDriver::greet(*c); !r) return std::unexpected(std::move(r).error());
        bool reusable = false;
        return BoltDriver::run_on(*c, cypher, parameters, database, bookmarks, sink, reusable);
      });
}

}  // namespace qv::client
