#include "client/bolt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "client/endpoint.h"

namespace qv::client {

using packstream::Kind;
using packstream::List;
using packstream::Map;
using packstream::Structure;
using packstream::Value;
using server::TypedValue;

// ---------------------------------------------------------------------------
// Bookmarks and counters

std::string bolt_bookmark_text(const types::Bookmark& bookmark) {
  return fmt::format("qv:{}:{}", bookmark.term, bookmark.index);
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<types::Bookmark> parse_bolt_bookmark(std::string_view text) {
  const std::size_t a = text.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  if (text.substr(0, a) != "qv") return std::nullopt;
  auto term = parse_u64(text.substr(a + 1, b - a - 1));
  auto index = parse_u64(text.substr(b + 1));
  if (!term || !index) return std::nullopt;
  return types::Bookmark{*term, *index};
}

std::uint64_t bolt_update_count(const Map& stats) {
  static constexpr std::array<std::string_view, 12> kCounters = {
      "nodes-created",      "nodes-deleted",  "relationships-created", "relationships-deleted",
      "properties-set",     "labels-added",   "labels-removed",        "indexes-added",
      "indexes-removed",    "constraints-added", "constraints-removed", "system-updates"};
  std::uint64_t total = 0;
  for (std::string_view name : kCounters) {
    // The last entry of a name wins, as a map read from the wire would keep it.
    std::int64_t v = 0;
    for (const auto& [k, value] : stats) {
      if (k != name) continue;
      const auto* n = value.get_if<std::int64_t>();
      v = n ? *n : 0;
    }
    if (v <= 0) continue;
    const auto add = static_cast<std::uint64_t>(v);
    total = add > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + add;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Diagnostics

namespace {

constexpr std::size_t kDescribeLimit = 256;

void describe_into(std::string& out, const Value& v, std::size_t depth) {
  if (out.size() > kDescribeLimit) return;
  switch (v.kind()) {
    case Kind::Null: out += "Null"; return;
    case Kind::Boolean: out += fmt::format("Boolean({})", *v.get_if<bool>()); return;
    case Kind::Integer: out += fmt::format("Integer({})", *v.get_if<std::int64_t>()); return;
    case Kind::Float: out += fmt::format("Float({})", *v.get_if<double>()); return;
    case Kind::Bytes: out += fmt::format("Bytes({} bytes)", v.get_if<packstream::Bytes>()->size()); return;
    case Kind::String: {
      const std::string& s = *v.get_if<std::string>();
      out += fmt::format("String({:?})", s.size() > 64 ? s.substr(0, 64) : s);
      return;
    }
    case Kind::List:
    case Kind::Structure: {
      const std::vector<Value>* items = v.get_if<List>();
      if (const auto* s = v.get_if<Structure>()) {
        items = &s->fields;
        out += fmt::format("Structure(0x{:02X}, [", s->tag);
      } else {
        out += "List([";
      }
      for (std::size_t i = 0; i < items->size() && out.size() <= kDescribeLimit; ++i) {
        if (i) out += ", ";
        if (depth < 8) describe_into(out, (*items)[i], depth + 1); else out += "…";
      }
      out += "])";
      return;
    }
    case Kind::Map: {
      out += "Map({";
      const Map& m = *v.get_if<Map>();
      for (std::size_t i = 0; i < m.size() && out.size() <= kDescribeLimit; ++i) {
        if (i) out += ", ";
        out += fmt::format("{:?}: ", m[i].first.size() > 64 ? m[i].first.substr(0, 64) : m[i].first);
        if (depth < 8) describe_into(out, m[i].second, depth + 1); else out += "…";
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

std::string describe_bolt_value(const Value& value) {
  std::string out;
  describe_into(out, value, 0);
  if (out.size() > kDescribeLimit) {
    out.resize(kDescribeLimit);
    out += "…";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parameters

namespace {

ClientResult<Value> json_to_bolt_at(const nlohmann::json& j, std::size_t depth) {
  if (depth > packstream::kMaxDepth) {
    return fail(ClientError::invalid_configuration(
        fmt::format("parameter value nests deeper than {} levels", packstream::kMaxDepth)));
  }
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(ClientError::invalid_configuration("unsigned parameter exceeds i64"));
      }
      return Value(static_cast<std::int64_t>(u));
    }
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get_ref<const std::string&>());
    case T::array: {
      List items;
      items.reserve(j.size());
      for (const auto& e : j) {
        auto v = json_to_bolt_at(e, depth + 1);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case T::object: {
      Map entries;
      entries.reserve(j.size());
      for (const auto& [k, e] : j.items()) {
        auto v = json_to_bolt_at(e, depth + 1);
        if (!v) return v;
        entries.emplace_back(k, std::move(*v));
      }
      return Value(std::move(entries));
    }
    case T::binary:
    case T::discarded: break;
  }
  return fail(ClientError::invalid_configuration("parameter value is not JSON"));
}

}  // namespace

ClientResult<Value> json_to_bolt(const nlohmann::json& value) { return json_to_bolt_at(value, 0); }

// ---------------------------------------------------------------------------
// Result values

namespace {

std::unexpected<ClientError> broken(std::string_view reason, const Value& v) {
  return fail(ClientError::unsupported_bolt_value(
      fmt::format("BrokenValue {{ reason: {:?}, value: {} }}", reason, describe_bolt_value(v))));
}

const std::int64_t* int_field(const Structure& s, std::size_t i) { return s.fields[i].get_if<std::int64_t>(); }
const std::string* string_field(const Structure& s, std::size_t i) { return s.fields[i].get_if<std::string>(); }

ClientResult<server::TypedMap> properties(const Value& v, const Value& whole) {
  const Map* m = v.get_if<Map>();
  if (!m) return broken("properties are not a map", whole);
  server::TypedMap out;
  out.reserve(m->size());
  for (const auto& [k, e] : *m) {
    auto t = bolt_to_typed(e);
    if (!t) return std::unexpected(std::move(t).error());
    out.emplace_back(k, std::move(*t));
  }
  server::normalize_map(out);
  return out;
}

struct Unbound {
  std::string id;
  std::string type;
  server::TypedMap props;
};

ClientResult<Unbound> unbound_relationship(const Value& v) {
  const Structure* s = v.get_if<Structure>();
  if (!s || s->tag != bolt::kUnboundRelationship || s->fields.size() != 4 || !int_field(*s, 0) ||
      !string_field(*s, 1) || !string_field(*s, 3)) {
    return broken("malformed unbound relationship", v);
  }
  auto props = properties(s->fields[2], v);
  if (!props) return std::unexpected(std::move(props).error());
  return Unbound{*string_field(*s, 3), *string_field(*s, 1), std::move(*props)};
}

ClientResult<server::RelationshipValue> relationship(const Structure& s, const Value& whole) {
  if (s.fields.size() != 8 || !int_field(s, 0) || !int_field(s, 1) || !int_field(s, 2) || !string_field(s, 3) ||
      !string_field(s, 5) || !string_field(s, 6) || !string_field(s, 7)) {
    return broken("malformed relationship", whole);
  }
  auto props = properties(s.fields[4], whole);
  if (!props) return std::unexpected(std::move(props).error());
  server::RelationshipValue r;
  r.id = *string_field(s, 5);
  r.source = *string_field(s, 6);
  r.target = *string_field(s, 7);
  r.relationship_type = *string_field(s, 3);
  r.properties = std::move(*props);
  return r;
}

ClientResult<server::PathValue> path(const Structure& s, const Value& whole) {
  if (s.fields.size() != 3) return broken("malformed path", whole);
  const List* nodes = s.fields[0].get_if<List>();
  const List* rels = s.fields[1].get_if<List>();
  const List* indices = s.fields[2].get_if<List>();
  if (!nodes || !rels || !indices || nodes->empty() || indices->size() % 2 != 0) {
    return broken("malformed path", whole);
  }
  std::vector<server::ResultNode> all_nodes;
  all_nodes.reserve(nodes->size());
  for (const Value& n : *nodes) {
    auto node = bolt_node(n);
    if (!node) return std::unexpected(std::move(node).error());
    all_nodes.push_back(std::move(*node));
  }
  std::vector<Unbound> all_rels;
  all_rels.reserve(rels->size());
  for (const Value& r : *rels) {
    auto rel = unbound_relationship(r);
    if (!rel) return std::unexpected(std::move(rel).error());
    all_rels.push_back(std::move(*rel));
  }
  server::PathValue out;
  out.nodes.reserve(indices->size() / 2 + 1);
  out.relationships.reserve(indices->size() / 2);
  std::size_t current = 0;
  out.nodes.push_back(all_nodes[0]);
  for (std::size_t i = 0; i < indices->size(); i += 2) {
    const auto* ri = (*indices)[i].get_if<std::int64_t>();
    const auto* ni = (*indices)[i + 1].get_if<std::int64_t>();
    // A hop names its relationship 1-based, negative when walked against it.
    if (!ri || !ni || *ri == 0 || *ri == std::numeric_limits<std::int64_t>::min() || *ni < 0 ||
        static_cast<std::uint64_t>(*ni) >= all_nodes.size() ||
        static_cast<std::uint64_t>(*ri < 0 ? -*ri : *ri) > all_rels.size()) {
      return broken("path hop out of range", whole);
    }
    const auto next = static_cast<std::size_t>(*ni);
    const Unbound& rel = all_rels[static_cast<std::size_t>((*ri < 0 ? -*ri : *ri) - 1)];
    server::RelationshipValue r;
    r.id = rel.id;
    r.relationship_type = rel.type;
    r.properties = rel.props;
    r.source = *ri > 0 ? all_nodes[current].id : all_nodes[next].id;
    r.target = *ri > 0 ? all_nodes[next].id : all_nodes[current].id;
    out.relationships.push_back(std::move(r));
    out.nodes.push_back(all_nodes[next]);
    current = next;
  }
  return out;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

bool valid_offset(std::int64_t offset) { return offset > -86'400 && offset < 86'400; }

std::string offset_text(std::int64_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -offset : offset;
  std::string out = fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

ClientResult<TypedValue> structure_to_typed(const Structure& s, const Value& whole) {
  auto ints = [&](std::size_t n) {
    if (s.fields.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!int_field(s, i)) return false;
    }
    return true;
  };
  switch (s.tag) {
    case bolt::kNode: {
      auto n = bolt_node(whole);
      if (!n) return std::unexpected(std::move(n).error());
      return TypedValue(std::move(*n));
    }
    case bolt::kRelationship: {
      auto r = relationship(s, whole);
      if (!r) return std::unexpected(std::move(r).error());
      return TypedValue(std::move(*r));
    }
    case bolt::kPath: {
      auto p = path(s, whole);
      if (!p) return std::unexpected(std::move(p).error());
      return TypedValue(std::move(*p));
    }
    case bolt::kDate:
      if (!ints(1)) break;
      return TypedValue(server::DateValue{*int_field(s, 0)});
    case bolt::kLocalTime: {
      if (!ints(1) || *int_field(s, 0) < 0 || *int_field(s, 0) >= kNanosPerDay) break;
      return TypedValue(server::TimeValue{*int_field(s, 0), std::nullopt});
    }
    case bolt::kTime: {
      if (!ints(2) || *int_field(s, 0) < 0 || *int_field(s, 0) >= kNanosPerDay || !valid_offset(*int_field(s, 1))) {
        break;
      }
      return TypedValue(server::TimeValue{*int_field(s, 0), static_cast<std::int32_t>(*int_field(s, 1))});
    }
    case bolt::kLocalDateTime:
    case bolt::kDateTime:
    case bolt::kDateTimeZoneId: {
      const std::size_t n = s.tag == bolt::kLocalDateTime ? 2 : 3;
      if (s.fields.size() != n || !int_field(s, 0) || !int_field(s, 1) || *int_field(s, 1) < 0 ||
          *int_field(s, 1) >= kNanosPerSecond) {
        break;
      }
      server::DateTimeValue dt;
      dt.seconds = *int_field(s, 0);
      dt.nanos = static_cast<std::uint32_t>(*int_field(s, 1));
      if (s.tag == bolt::kDateTime) {
        if (!int_field(s, 2) || !valid_offset(*int_field(s, 2))) break;
        dt.timezone = offset_text(*int_field(s, 2));
      } else if (s.tag == bolt::kDateTimeZoneId) {
        if (!string_field(s, 2)) break;
        dt.timezone = *string_field(s, 2);
      }
      return TypedValue(std::move(dt));
    }
    case bolt::kDuration: {
      if (!ints(4) || *int_field(s, 3) < std::numeric_limits<std::int32_t>::min() ||
          *int_field(s, 3) > std::numeric_limits<std::int32_t>::max()) {
        break;
      }
      return TypedValue(server::DurationValue{*int_field(s, 0), *int_field(s, 1), *int_field(s, 2),
                                              static_cast<std::int32_t>(*int_field(s, 3))});
    }
    case bolt::kPoint2D:
    case bolt::kPoint3D: {
      const bool three = s.tag == bolt::kPoint3D;
      auto num = [&](std::size_t i) -> std::string {
        if (const auto* d = s.fields[i].get_if<double>()) return fmt::format("{}", *d);
        if (const auto* n = s.fields[i].get_if<std::int64_t>()) return fmt::format("{}", *n);
        return describe_bolt_value(s.fields[i]);
      };
      if (s.fields.size() == (three ? 4u : 3u)) {
        std::string text = fmt::format("{} {{ srid: {}, x: {}, y: {}", three ? "Point3D" : "Point2D",
                                       num(0), num(1), num(2));
        if (three) text += fmt::format(", z: {}", num(3));
        text += " }";
        return fail(ClientError::unsupported_bolt_value(std::move(text)));
      }
      break;
    }
    default: return broken("unknown structure", whole);
  }
  return broken("malformed structure", whole);
}

}  // namespace

ClientResult<server::ResultNode> bolt_node(const Value& value) {
  const Structure* s = value.get_if<Structure>();
  if (!s || s->tag != bolt::kNode || s->fields.size() != 4 || !int_field(*s, 0) || !string_field(*s, 3)) {
    return broken("malformed node", value);
  }
  const List* labels = s->fields[1].get_if<List>();
  if (!labels) return broken("malformed node", value);
  server::ResultNode out;
  out.id = *string_field(*s, 3);
  out.labels.reserve(labels->size());
  for (const Value& l : *labels) {
    const auto* text = l.get_if<std::string>();
    if (!text) return broken("node label is not a string", value);
    out.labels.push_back(*text);
  }
  auto props = properties(s->fields[2], value);
  if (!props) return std::unexpected(std::move(props).error());
  out.properties = std::move(*props);
  return out;
}

ClientResult<TypedValue> bolt_to_typed(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return TypedValue::null();
    case Kind::Boolean: return TypedValue(*value.get_if<bool>());
    case Kind::Integer: return TypedValue::integer(*value.get_if<std::int64_t>());
    case Kind::Float: return TypedValue(*value.get_if<double>());
    case Kind::Bytes: return TypedValue(server::BytesValue{*value.get_if<packstream::Bytes>()});
    case Kind::String: return TypedValue(*value.get_if<std::string>());
    case Kind::List: {
      const List& l = *value.get_if<List>();
      server::ListValue out;
      out.items.reserve(l.size());
      for (const Value& e : l) {
        auto t = bolt_to_typed(e);
        if (!t) return t;
        out.items.push_back(std::move(*t));
      }
      return TypedValue(std::move(out));
    }
    case Kind::Map: {
      auto m = properties(value, value);
      if (!m) return std::unexpected(std::move(m).error());
      return TypedValue(server::MapValue{std::move(*m)});
    }
    case Kind::Structure: return structure_to_typed(*value.get_if<Structure>(), value);
  }
  return broken("unknown kind", value);
}

// ---------------------------------------------------------------------------
// Framing

std::string frame_message(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2 * (body.size() / bolt::kMaxChunk + 2));
  while (!body.empty()) {
    const std::size_t n = std::min(body.size(), bolt::kMaxChunk);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(body.substr(0, n));
    body.remove_prefix(n);
  }
  out.append(2, '\0');
  return out;
}

void MessageAssembler::feed(std::string_view bytes) {
  // Keep the buffer from growing with bytes already consumed.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

ClientResult<std::optional<std::string>> MessageAssembler::next() {
  while (buffer_.size() - pos_ >= 2) {
    const std::size_t n = (static_cast<std::uint8_t>(buffer_[pos_]) << 8) | static_cast<std::uint8_t>(buffer_[pos_ + 1]);
    if (n == 0) {
      pos_ += 2;
      if (!in_message_) continue;  // keep-alive between messages
      in_message_ = false;
      std::string out = std::move(body_);
      body_.clear();
      return out;
    }
    if (n > max_message_bytes_ - body_.size()) return fail(ClientError::bolt("one Bolt message exceeds 64 MiB"));
    if (buffer_.size() - pos_ - 2 < n) return std::nullopt;
    body_.append(buffer_, pos_ + 2, n);
    pos_ += 2 + n;
    in_message_ = true;
  }
  return std::nullopt;
}

bool MessageAssembler::mid_message() const noexcept { return in_message_ || buffer_.size() > pos_; }

ClientResult<BoltMessage> decode_message(std::string_view body) {
  auto v = packstream::decode(body);
  if (!v) return fail(ClientError::bolt(fmt::format("malformed Bolt message: {}", v.error())));
  Structure* s = v->get_if<Structure>();
  if (!s) {
    return fail(ClientError::bolt(
        fmt::format("malformed Bolt message: a {} instead of a message structure", packstream::kind_name(v->kind()))));
  }
  return BoltMessage{s->tag, std::move(s->fields)};
}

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
        while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
        }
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

struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// The server's answer to a request: SUCCESS metadata, or FAILURE.
struct Reply {
  bool success = false;
  Map metadata;
};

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
  static std::unique_ptr<Connection> replay(std::string_view server_bytes, std::uint8_t minor) {
    auto c = std::make_unique<Connection>(-1, Deadline{});
    c->assembler_.feed(server_bytes);
    c->minor_ = minor;
    return c;
  }
  ~Connection() {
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
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static ClientResult<std::unique_ptr<Connection>> open(const BoltAddress& address, const TlsClientConfig* tls,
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
    return fail(ClientError::bolt(
        fmt::format("cannot connect to {}:{}: {}", address.host, address.port, last_error)));
  }

  std::uint8_t minor() const noexcept { return minor_; }
  // An idle connection taken up by a new query works to that query's deadline.
  void set_deadline(Deadline deadline) noexcept { deadline_ = deadline; }

  ClientResult<void> send(std::string_view bytes) {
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

  ClientResult<BoltMessage> receive() {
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

  ClientResult<void> send_message(std::uint8_t tag, std::initializer_list<const Value*> fields) {
    std::string body;
    packstream::write_struct_header(body, tag, static_cast<std::uint8_t>(fields.size()));
    for (const Value* f : fields) {
      if (auto r = packstream::encode(body, *f); !r) {
        return fail(ClientError::invalid_configuration(r.error()));
      }
    }
    return send(frame_message(body));
  }

  // A summary reply (SUCCESS or FAILURE); anything else breaks the exchange.
  ClientResult<Reply> reply(std::string_view request) {
    auto m = receive();
    if (!m) return std::unexpected(std::move(m).error());
    if ((m->tag == bolt::kSuccess || m->tag == bolt::kFailure) && m->fields.size() == 1) {
      Map* meta = m->fields[0].get_if<Map>();
      if (meta) return Reply{m->tag == bolt::kSuccess, std::move(*meta)};
    }
    return fail(unexpected(*m, request));
  }

  static ClientError unexpected(const BoltMessage& m, std::string_view request) {
    return ClientError::bolt(fmt::format("unexpected Bolt message 0x{:02X} with {} fields in reply to {}", m.tag,
                                         m.fields.size(), request));
  }

  // True when nothing arrived while the connection sat idle: no close, no
  // stray bytes.
  bool idle_and_open() const {
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0 && !assembler_.mid_message();
  }

 private:
  // The socket stays non-blocking: every wait is a poll bounded by what is
  // left of the deadline, so no read or write can outlast it.
  static int connect_one(addrinfo* ai, std::chrono::milliseconds connect_timeout, const Deadline& deadline,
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

  ClientError timed_out(std::string_view what) const {
    return ClientError::bolt(fmt::format("{} timed out after {} ms", what, deadline_.budget.count()));
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  ClientResult<void> wait(short events, std::string_view what) {
    for (;;) {
      const int left = deadline_.left_ms();
      if (left == 0) return fail(timed_out(what));
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, left);
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return fail(sys_error(what, errno));
    }
  }

  // After a TLS call that did not complete: waits for what it needs, or
  // reports why it failed.
  ClientResult<void> wait_tls(int ssl_error, std::string_view what) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, what);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, what);
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return fail(closed());
    return fail(io_error(what, ssl_error));
  }

  // At least one byte, or the failure: a close, an error or the deadline.
  ClientResult<std::size_t> read_some(char* buf, std::size_t size, std::string_view what) {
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

  ClientError sys_error(std::string_view what, int e) const {
    return ClientError::bolt(fmt::format("{} failed: {}", what, errno_text(e)));
  }

  ClientError io_error(std::string_view what, int ssl_error) const {
    const int e = errno;
    if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (e == 0) return closed();
      return sys_error(what, e);
    }
    return ClientError::bolt(fmt::format("{} failed: TLS: {}", what, openssl_errors()));
  }

  static ClientError closed() { return ClientError::bolt("connection closed by the server"); }

  ClientResult<void> start_tls(const TlsClientConfig& tls, const BoltAddress& address) {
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
        return fail(ClientError::bolt(fmt::format("TLS handshake with {}:{} failed: server certificate: {}",
                                                  address.host, address.port,
                                                  X509_verify_cert_error_string(verify))));
      }
      const ClientError failure = e == SSL_ERROR_ZERO_RETURN ? closed() : io_error("TLS handshake", e);
      return fail(ClientError::bolt(fmt::format("{} (with {}:{})", failure.text(), address.host, address.port)));
    }
  }

  ClientResult<void> handshake() {
    // Magic, then four proposals; 5.4 with a range of 4 covers 5.0 to 5.4.
    static constexpr std::array<std::uint8_t, 20> kHandshake = {0x60, 0x60, 0xB0, 0x17, 0x00, 0x04, 0x04,
                                                                0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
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
      return fail(ClientError::bolt(fmt::format("the server chose a Bolt version that was not offered: {:02X}{:02X}{:02X}{:02X}",
                                                answer[0], answer[1], answer[2], answer[3])));
    }
    minor_ = answer[2];
    return {};
  }

  int fd_;
  Deadline deadline_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  MessageAssembler assembler_;
  std::uint8_t minor_ = 0;
};

constexpr std::string_view kUserAgent = "quorvanta/1.0";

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
    std::lock_guard lock(mutex_);
    timeouts_ = t;
    idle_.clear();
  }

  ClientResult<RawResult> run(const std::string& cypher, const Map& parameters, const std::string& database,
                              const std::vector<std::string>& bookmarks, const RecordSink& sink) {
    BoltTimeouts timeouts;
    {
      std::lock_guard lock(mutex_);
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
      std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  static bool recover(Connection& c, std::size_t pending);

  BoltAddress address_;
  std::optional<TlsClientConfig> tls_;
  std::mutex mutex_;
  BoltTimeouts timeouts_;
  std::vector<std::unique_ptr<Connection>> idle_;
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
ClientResult<QueryResult> run_bolt_query(Query query, Run&& run) {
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
      guard.emplace(query.limits, result);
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
    if (!result.summary.bookmark || std::pair(b->term, b->index) > std::pair(result.summary.bookmark->term,
                                                                               result.summary.bookmark->index)) {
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
  return run_bolt_query(std::move(query), [this](const std::string& cypher, const Map& parameters,
                                                 const std::string& database,
                                                 const std::vector<std::string>& bookmarks, const RecordSink& sink) {
    return driver_->run(cypher, parameters, database, bookmarks, sink);
  });
}

ClientResult<QueryResult> replay_bolt_session(std::string_view server_bytes, std::uint8_t minor, Query query) {
  return run_bolt_query(std::move(query), [&](const std::string& cypher, const Map& parameters,
                                              const std::string& database,
                                              const std::vector<std::string>& bookmarks,
                                              const RecordSink& sink) -> ClientResult<RawResult> {
    auto c = Connection::replay(server_bytes, minor);
    if (auto r = BoltDriver::greet(*c); !r) return std::unexpected(std::move(r).error());
    bool reusable = false;
    return BoltDriver::run_on(*c, cypher, parameters, database, bookmarks, sink, reusable);
  });
}

}  // namespace qv::client
