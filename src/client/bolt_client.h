#pragma once
// The Bolt query client: one query at a time against a remote server over the
// Bolt protocol (version 5.0 to 5.4), folded into the same `QueryResult` as
// the HTTP client. A plain client talks only to the local machine; anything
// else needs mutual TLS 1.3 with the caller's CA bundle as the only trust
// anchors. The server does not see the caller's result limits over Bolt, so
// the client checks them on the finished result.
//
// The protocol driver is written here, small: the handshake, HELLO and LOGON
// with the "none" authentication scheme, RUN and PULL of one auto-commit
// query, RESET after a failure, chunked message framing and a pool of idle
// connections. A "neo4j+s" URI connects directly to its host: no routing
// table is fetched, so the client never follows a server to another address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "query/error.h"
#include "client/packstream.h"
#include "query/query.h"
#include "client/tls.h"
#include "server/protocol/typed_value.h"
#include "types/ids.h"

namespace qv::client {

// Bolt message tags.
namespace bolt {
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kGoodbye = 0x02;
inline constexpr std::uint8_t kReset = 0x0F;
inline constexpr std::uint8_t kRun = 0x10;
inline constexpr std::uint8_t kPull = 0x3F;
inline constexpr std::uint8_t kLogon = 0x6A;
inline constexpr std::uint8_t kSuccess = 0x70;
inline constexpr std::uint8_t kRecord = 0x71;
inline constexpr std::uint8_t kIgnored = 0x7E;
inline constexpr std::uint8_t kFailure = 0x7F;

// Value structure tags.
inline constexpr std::uint8_t kNode = 0x4E;
inline constexpr std::uint8_t kRelationship = 0x52;
inline constexpr std::uint8_t kUnboundRelationship = 0x72;
inline constexpr std::uint8_t kPath = 0x50;
inline constexpr std::uint8_t kDate = 0x44;
inline constexpr std::uint8_t kTime = 0x54;
inline constexpr std::uint8_t kLocalTime = 0x74;
inline constexpr std::uint8_t kDateTime = 0x49;
inline constexpr std::uint8_t kDateTimeZoneId = 0x69;
inline constexpr std::uint8_t kLocalDateTime = 0x64;
inline constexpr std::uint8_t kDuration = 0x45;
inline constexpr std::uint8_t kPoint2D = 0x58;
inline constexpr std::uint8_t kPoint3D = 0x59;

inline constexpr std::uint16_t kDefaultPort = 7687;
inline constexpr std::size_t kMaxChunk = 0xffff;
// One message's body may hold at most this many bytes, as one event line of
// the HTTP answer.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// A result whose caller set no bytes limit is refused past this many bytes
// of its JSON form: the server may stream records without end, and the
// client holds every row it takes.
inline constexpr std::uint64_t kDefaultResultBytes = std::uint64_t{256} << 20;
}  // namespace bolt

// The connection settings the driver reads from a URI.
struct BoltAddress {
  std::string scheme;  // "bolt", "bolt+s" or "neo4j+s"
  std::string host;    // as the URL serialises it (IPv6 in brackets)
  std::uint16_t port = bolt::kDefaultPort;
  bool routing = false;  // a "neo4j" scheme; connected directly all the same
  bool tls = false;
};
// The driver's reading of a URI: an absolute URL of one of the three schemes
// with a host, no user information and no path.
query::ClientResult<BoltAddress> parse_bolt_uri(std::string_view uri);

struct BoltTimeouts {
  // Connecting one address, within the query's deadline.
  std::chrono::milliseconds connect{30'000};
  // The deadline of one whole query from its start: connecting, handshakes,
  // sending and every reply. A server that keeps the exchange alive without
  // finishing it (keep-alives, a byte now and then) fails the query all the
  // same.
  std::chrono::milliseconds io{120'000};
};

class BoltDriver;

class BoltClient {
 public:
  // A plain client for a local "bolt" endpoint.
  static query::ClientResult<BoltClient> new_(std::string_view uri);
  // A mutual-TLS client for a "bolt+s" or "neo4j+s" endpoint.
  static query::ClientResult<BoltClient> with_mtls(std::string_view uri, const TlsFiles& files);

  // Runs one auto-commit query against the project's database.
  query::ClientResult<query::QueryResult> query(query::Query query) const;

  // Replaces the connect and I/O time-outs of later connections.
  void set_timeouts(BoltTimeouts timeouts);
  // Replaces the bytes bound of results whose caller set no bytes limit.
  void set_default_result_bytes(std::uint64_t bytes) noexcept { default_result_bytes_ = bytes; }

 private:
  explicit BoltClient(std::shared_ptr<BoltDriver> driver) : driver_(std::move(driver)) {}
  std::shared_ptr<BoltDriver> driver_;
  std::uint64_t default_result_bytes_ = bolt::kDefaultResultBytes;
};

// JSON parameter values as Bolt values; an unsigned number above the signed
// 64-bit range is refused ("unsigned parameter exceeds i64").
query::ClientResult<packstream::Value> json_to_bolt(const nlohmann::json& value);
// Bolt result values as typed wire values; points and values that are not
// well-formed structures are UnsupportedBoltValue.
query::ClientResult<server::TypedValue> bolt_to_typed(const packstream::Value& value);
query::ClientResult<server::ResultNode> bolt_node(const packstream::Value& value);

// "qv:<term>:<index>"; anything else is none.
std::optional<types::Bookmark> parse_bolt_bookmark(std::string_view text);
std::string bolt_bookmark_text(const types::Bookmark& bookmark);
// The total of the twelve update counters of a summary's "stats" map;
// negative counters count as zero, the sum saturates.
std::uint64_t bolt_update_count(const packstream::Map& stats);

// A value's diagnostic rendering, cut at a few hundred bytes.
std::string describe_bolt_value(const packstream::Value& value);

// One Bolt message as it travels: the PackStream structure split into chunks
// of at most 65535 bytes, each behind its big-endian size, and a zero-size
// chunk at the end.
std::string frame_message(std::string_view body);

// Reassembles messages from a byte stream: empty chunks between messages are
// keep-alives and skipped. No message grows past its bound: the chunk header
// that would carry it past is refused before its bytes are held.
class MessageAssembler {
 public:
  explicit MessageAssembler(std::size_t max_message_bytes = bolt::kMaxMessageBytes)
      : max_message_bytes_(max_message_bytes) {}

  // Feeds bytes; complete messages become available through `next`.
  void feed(std::string_view bytes);
  // The next complete message's body, or none while one is incomplete.
  // "one Bolt message exceeds 64 MiB" ends the stream: the assembler must not
  // be used after it.
  query::ClientResult<std::optional<std::string>> next();
  // Bytes held that belong to an unfinished message or chunk header.
  bool mid_message() const noexcept;

 private:
  std::size_t max_message_bytes_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::string body_;
  bool in_message_ = false;
};

// A received message: its tag and fields, checked to be one structure.
struct BoltMessage {
  std::uint8_t tag = 0;
  std::vector<packstream::Value> fields;
};
query::ClientResult<BoltMessage> decode_message(std::string_view body);

// For tests and fuzzing: one query's session after the version handshake
// (`minor` of Bolt 5) against a server that answers with `server_bytes`,
// whatever the client sends; the end of those bytes closes the connection.
query::ClientResult<query::QueryResult> replay_bolt_session(std::string_view server_bytes, std::uint8_t minor,
                                                            query::Query query);

}  // namespace qv::client
