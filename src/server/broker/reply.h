#pragma once
// The result of one applied broker command, and the loaded payloads and
// deliveries some results carry.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/broker/records.h"
#include "types/value.h"

namespace qv::server::broker {

// A loaded payload as handed to readers.
struct PayloadRecord {
  MessageId id;
  std::int64_t resolved_time_ms = 0;
  IngressMetadata ingress;
  types::SharedBytes payload;
  std::array<std::uint8_t, 32> checksum{};
  friend bool operator==(const PayloadRecord&, const PayloadRecord&) = default;
};

// Several results hold one loaded payload without copying it.
using SharedPayloadRecord = std::shared_ptr<const PayloadRecord>;

// One message handed out by a delivery.
struct Delivery {
  std::string queue;
  std::uint64_t offset = 0;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::uint32_t death_count = 0;
  std::string exchange;
  std::string routing_key;
  SharedPayloadRecord payload;
  friend bool operator==(const Delivery& a, const Delivery& b) {
    const bool same_payload = a.payload == b.payload || (a.payload && b.payload && *a.payload == *b.payload);
    return a.queue == b.queue && a.offset == b.offset && a.delivery_tag == b.delivery_tag &&
           a.redelivered == b.redelivered && a.death_count == b.death_count && a.exchange == b.exchange &&
           a.routing_key == b.routing_key && same_payload;
  }
};

// (stream, offset) of one appended reference.
using StreamOffsetPair = std::pair<StreamId, std::uint64_t>;

struct BrokerReply {
  struct Declared {
    friend bool operator==(const Declared&, const Declared&) = default;
  };
  struct TopicAlreadyExists {
    friend bool operator==(const TopicAlreadyExists&, const TopicAlreadyExists&) = default;
  };
  struct Deleted {
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  struct Unbound {
    friend bool operator==(const Unbound&, const Unbound&) = default;
  };
  struct MessagesDiscarded {
    std::uint32_t message_count = 0;
    friend bool operator==(const MessagesDiscarded&, const MessagesDiscarded&) = default;
  };
  struct Published {
    MessageId message;  // 0 when the message reached no queue
    std::vector<StreamOffsetPair> offsets;
    friend bool operator==(const Published&, const Published&) = default;
  };
  struct KafkaBatchPublished {
    std::uint64_t first_offset = 0;
    std::uint32_t record_count = 0;
    friend bool operator==(const KafkaBatchPublished&, const KafkaBatchPublished&) = default;
  };
  struct AmqpBatchPublished {
    std::vector<std::vector<StreamOffsetPair>> offsets;  // one per command record
    friend bool operator==(const AmqpBatchPublished&, const AmqpBatchPublished&) = default;
  };
  struct AmqpUniformBatchPublished {
    std::uint32_t record_count = 0;
    bool routed = false;
    friend bool operator==(const AmqpUniformBatchPublished&, const AmqpUniformBatchPublished&) = default;
  };
  struct Group {
    std::int32_t generation = 0;
    std::string leader;
    std::vector<std::string> members;  // ascending
    std::string protocol;
    ByteMap metadata;
    friend bool operator==(const Group&, const Group&) = default;
  };
  struct OffsetCommitted {
    friend bool operator==(const OffsetCommitted&, const OffsetCommitted&) = default;
  };
  struct Acknowledged {
    friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
  };
  struct Deliveries {
    std::vector<Delivery> deliveries;
    friend bool operator==(const Deliveries&, const Deliveries&) = default;
  };
  struct Retained {
    std::uint64_t removed_references = 0;
    std::uint64_t removed_payloads = 0;
    friend bool operator==(const Retained&, const Retained&) = default;
  };

  // The 14 variants in their fixed order (the index is the variant number).
  using Variant = std::variant<Declared, TopicAlreadyExists, Deleted, Unbound, MessagesDiscarded, Published,
                               KafkaBatchPublished, AmqpBatchPublished, AmqpUniformBatchPublished, Group,
                               OffsetCommitted, Acknowledged, Deliveries, Retained>;
  Variant value;

  BrokerReply() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, BrokerReply>)
  BrokerReply(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: each variant converts implicitly

  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  const V& as() const {
    return std::get<V>(value);
  }
  friend bool operator==(const BrokerReply&, const BrokerReply&) = default;
};

}  // namespace qv::server::broker
