#pragma once
// Small plain records of the broker state that the commands, the state
// machine and the encodings all share.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/ids.h"

namespace qv::server::broker {

using types::MessageId;
using types::ProjectId;
using types::StreamId;
using types::Uuid;

// A byte sequence of any length (payloads, keys, map values).
using Bytes = std::vector<std::uint8_t>;
// Text keys to bytes; std::string orders byte-wise (unsigned), a proper prefix first.
using ByteMap = std::map<std::string, Bytes>;

enum class QueueKind : std::uint8_t { Classic = 0, Stream = 1 };
enum class AmqpExchangeKind : std::uint8_t { Direct = 0, Fanout = 1, Topic = 2 };

// "Classic", "Stream"; "Direct", "Fanout", "Topic".
std::string_view display_name(QueueKind kind) noexcept;
std::string_view display_name(AmqpExchangeKind kind) noexcept;

// Both bounds absent: nothing is trimmed.
struct RetentionPolicy {
  std::optional<std::uint64_t> max_age_ms;
  std::optional<std::uint64_t> max_bytes;
  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

// Where a requested read starts in a stream.
struct StreamOffset {
  enum class Kind : std::uint8_t { First = 0, Last = 1, Absolute = 2, Timestamp = 3, Next = 4 };
  Kind kind = Kind::First;
  std::uint64_t absolute = 0;  // Absolute only
  std::int64_t timestamp = 0;  // Timestamp only, milliseconds

  static constexpr StreamOffset first() noexcept { return {Kind::First, 0, 0}; }
  static constexpr StreamOffset last() noexcept { return {Kind::Last, 0, 0}; }
  static constexpr StreamOffset next() noexcept { return {Kind::Next, 0, 0}; }
  static constexpr StreamOffset at(std::uint64_t offset) noexcept { return {Kind::Absolute, offset, 0}; }
  static constexpr StreamOffset from_time(std::int64_t ms) noexcept { return {Kind::Timestamp, 0, ms}; }
  friend bool operator==(const StreamOffset&, const StreamOffset&) = default;
};

// What a message carried when it came in through a topic.
struct KafkaIngress {
  std::optional<std::int64_t> create_time_ms;
  std::optional<Bytes> key;
  ByteMap headers;
  bool value_is_null = false;
  friend bool operator==(const KafkaIngress&, const KafkaIngress&) = default;
};

// What a message carried when it came in through an exchange.
struct AmqpIngress {
  std::string exchange;
  std::string routing_key;
  ByteMap properties;
  ByteMap headers;
  std::uint32_t death_count = 0;
  friend bool operator==(const AmqpIngress&, const AmqpIngress&) = default;
};

// Variant index 0 is kafka, 1 amqp (the index the payload records write).
using IngressMetadata = std::variant<KafkaIngress, AmqpIngress>;

// The accounted size of ingress metadata (0 when absent); saturates at 2^64 - 1.
std::uint64_t ingress_accounted_bytes(const IngressMetadata* ingress) noexcept;
inline std::uint64_t ingress_accounted_bytes(const std::optional<IngressMetadata>& ingress) noexcept {
  return ingress_accounted_bytes(ingress ? &*ingress : nullptr);
}

// The delivery state of one stream record. owner, consumer and tag are
// meaningful only while Unacked.
struct DeliveryState {
  enum class Kind : std::uint8_t { Ready = 0, Unacked = 1, Acknowledged = 2, DeadLettered = 3 };
  Kind kind = Kind::Ready;
  Uuid owner;
  std::uint64_t consumer = 0;
  std::uint64_t tag = 0;

  static constexpr DeliveryState ready() noexcept { return {}; }
  static constexpr DeliveryState acknowledged() noexcept { return {Kind::Acknowledged, {}, 0, 0}; }
  static constexpr DeliveryState dead_lettered() noexcept { return {Kind::DeadLettered, {}, 0, 0}; }
  static constexpr DeliveryState unacked(Uuid owner, std::uint64_t consumer, std::uint64_t tag) noexcept {
    return {Kind::Unacked, owner, consumer, tag};
  }
  bool is_ready() const noexcept { return kind == Kind::Ready; }
  bool is_unacked() const noexcept { return kind == Kind::Unacked; }
  friend bool operator==(const DeliveryState& a, const DeliveryState& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::Unacked || (a.owner == b.owner && a.consumer == b.consumer && a.tag == b.tag);
  }
};

// Keys of the ordered collections: the project, then a name or an owner.
// Both order by the project's 16 bytes, then byte-wise.
struct ObjectKey {
  ProjectId project;
  std::string name;
  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

struct OwnerKey {
  ProjectId project;
  Uuid owner;
  friend auto operator<=>(const OwnerKey&, const OwnerKey&) = default;
  friend bool operator==(const OwnerKey&, const OwnerKey&) = default;
};

}  // namespace qv::server::broker
