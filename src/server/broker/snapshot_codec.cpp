#include "server/broker/snapshot_codec.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/broker/command.h"
#include "server/broker/ingress_codec.h"
#include "server/broker/stream_fields.h"

namespace qv::server::broker {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Decoder;
using cbor::fail_decode;
using cbor::Header;
using namespace stream_fields;

namespace {

// ---------------------------------------------------------------------------
// Writing

// A short text (a record key or a name) as one write of its head and bytes,
// laid out at compile time: the same bytes as write_text.
template <std::size_t N>
struct ShortText {
  std::array<std::uint8_t, N> bytes{};
  consteval ShortText(const char (&s)[N]) {  // NOLINT: built from a literal
    static_assert(N - 1 < 24, "a short text fits the initial byte");
    bytes[0] = static_cast<std::uint8_t>(0x60 | (N - 1));
    for (std::size_t i = 0; i + 1 < N; ++i) bytes[i + 1] = static_cast<std::uint8_t>(s[i]);
  }
};
template <ShortText K>
Result<void> text(cbor::Encoder& enc) {
  return enc.write_raw(K.bytes.data(), K.bytes.size());
}
template <ShortText K, typename T>
Result<void> field(cbor::Encoder& enc, const T& v) {
  QV_CHECK(text<K>(enc));
  return enc.write_value(v);
}

cbor::u128 id_key(std::uint64_t id) { return static_cast<cbor::u128>(id) << 64; }

Result<void> write_uuid(cbor::Encoder& enc, const types::Uuid& u) { return enc.write_bytes(u.bytes()); }

Result<void> write_object_key(cbor::Encoder& enc, const ObjectKey& k) {
  QV_CHECK(enc.write_array_head(2));
  QV_CHECK(write_uuid(enc, k.project.uuid));
  return enc.write_text(k.name);
}

template <ShortText K>
Result<void> write_optional_text(cbor::Encoder& enc, const std::optional<std::string>& v) {
  QV_CHECK(text<K>(enc));
  return v ? enc.write_text(*v) : enc.write_null();
}

Result<void> write_retention_field(cbor::Encoder& enc, const RetentionPolicy& r) {
  QV_CHECK(text<"retention">(enc));
  return write_retention_policy(enc, r);
}

Result<void> write_stored_payload(cbor::Encoder& enc, const StoredPayloadRecord& r) {
  QV_CHECK(enc.write_map_head(8));
  QV_CHECK(field<"id">(enc, r.id.value));
  QV_CHECK(field<"resolved_time_ms">(enc, r.resolved_time_ms));
  QV_CHECK(field<"segment">(enc, r.segment));
  QV_CHECK(text<"location">(enc));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(field<"offset">(enc, r.location.offset));
  QV_CHECK(field<"bytes">(enc, r.location.bytes));
  QV_CHECK(field<"retained_bytes">(enc, r.retained_bytes));
  QV_CHECK(field<"payload_bytes">(enc, r.payload_bytes));
  QV_CHECK(text<"checksum">(enc));
  QV_CHECK(enc.write_byte_array(r.checksum));
  QV_CHECK(text<"kafka_time_ms">(enc));
  return r.kafka_time_ms ? enc.write_int(*r.kafka_time_ms) : enc.write_null();
}

Result<void> write_payload_segment(cbor::Encoder& enc, const BrokerPayloadSegment& s) {
  QV_CHECK(enc.write_map_head(6));
  QV_CHECK(field<"id">(enc, s.id));
  QV_CHECK(text<"descriptor">(enc));
  QV_CHECK(storage::serialize(enc, s.descriptor));
  QV_CHECK(field<"live_records">(enc, s.live_records));
  QV_CHECK(write_optional_ingress_field(enc, "shared_amqp_ingress", s.shared_amqp_ingress));
  QV_CHECK(write_optional_ingress_field(enc, "shared_kafka_ingress", s.shared_kafka_ingress));
  return field<"shared_ingress_bytes">(enc, s.shared_ingress_bytes);
}

Result<void> write_topic(cbor::Encoder& enc, const Topic& t) {
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(text<"partitions">(enc));
  QV_CHECK(enc.write_array_head(t.partitions.size()));
  for (StreamId s : t.partitions) QV_CHECK(enc.write_uint(s.value));
  return write_retention_field(enc, t.retention);
}

Result<void> write_queue(cbor::Encoder& enc, const Queue& q) {
  QV_CHECK(enc.write_map_head(8));
  QV_CHECK(field<"stream">(enc, q.stream.value));
  QV_CHECK(field<"kind">(enc, queue_kind_name(q.kind)));
  QV_CHECK(field<"durable">(enc, q.durable));
  QV_CHECK(write_optional_text<"dead_letter_exchange">(enc, q.dead_letter_exchange));
  QV_CHECK(write_optional_text<"dead_letter_routing_key">(enc, q.dead_letter_routing_key));
  QV_CHECK(write_retention_field(enc, q.retention));
  QV_CHECK(text<"exclusive_owner">(enc));
  QV_CHECK(q.exclusive_owner ? write_uuid(enc, *q.exclusive_owner) : enc.write_null());
  return field<"auto_delete">(enc, q.auto_delete);
}

Result<void> write_reference(cbor::Encoder& enc, const StreamReference& r) {
  QV_CHECK(enc.write_map_head(7));
  QV_CHECK(field<"offset">(enc, r.offset));
  QV_CHECK(field<"message">(enc, r.message.value));
  QV_CHECK(text<"delivery">(enc));
  switch (r.delivery.kind) {
    case DeliveryState::Kind::Ready: QV_CHECK(text<"ready">(enc)); break;
    case DeliveryState::Kind::Acknowledged: QV_CHECK(text<"acknowledged">(enc)); break;
    case DeliveryState::Kind::DeadLettered: QV_CHECK(text<"dead_lettered">(enc)); break;
    case DeliveryState::Kind::Unacked:
      QV_CHECK(enc.write_map_head(1));
      QV_CHECK(text<"unacked">(enc));
      QV_CHECK(enc.write_map_head(3));
      QV_CHECK(text<"owner">(enc));
      QV_CHECK(write_uuid(enc, r.delivery.owner));
      QV_CHECK(field<"consumer">(enc, r.delivery.consumer));
      QV_CHECK(field<"tag">(enc, r.delivery.tag));
      break;
  }
  QV_CHECK(field<"redelivered">(enc, r.redelivered));
  QV_CHECK(field<"death_count">(enc, r.death_count));
  QV_CHECK(write_optional_text<"current_exchange">(enc, r.current_exchange));
  return write_optional_text<"current_routing_key">(enc, r.current_routing_key);
}

template <typename Map, typename F>
Result<void> write_persistent_map(cbor::Encoder& enc, const Map& map, F&& write_value) {
  QV_CHECK(enc.write_map_head(map.len()));
  auto it = map.iter();
  while (const auto* e = it.next()) {
    QV_CHECK(enc.write_u128(e->key));
    QV_CHECK(write_value(*e->value));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading

using ConsumerPair = std::pair<types::Uuid, std::uint64_t>;
using OffsetKey = std::pair<std::string, std::int32_t>;

constexpr std::string_view kDuplicateKey = "persistent map contains a duplicate key";

DecodeResult<types::Uuid> read_uuid(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Bytes) return fail_decode(cbor::invalid_type(h.unexpected(), "a 16 byte array"));
  const std::string_view b = QV_TRY(d.read_string_body(h));
  auto u = types::Uuid::from_bytes({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  if (!u) return fail_decode(cbor::custom("UUID parsing failed: " + u.error()));
  return *u;
}

DecodeResult<std::string> read_text(Decoder& d) { return std::string(QV_TRY(d.read_text())); }

// Null or undefined (tags skipped) is absent; anything else the value.
template <typename F>
auto read_optional(Decoder& d, F&& read)
    -> DecodeResult<std::optional<typename std::invoke_result_t<F&, Decoder&>::value_type>> {
  using T = typename std::invoke_result_t<F&, Decoder&>::value_type;
  // Tags in front are skipped, except a bignum's, which belongs to the value.
  Header h = QV_TRY(d.pull());
  while (h.kind == Header::Kind::Tag && h.arg != cbor::kTagBigPos && h.arg != cbor::kTagBigNeg) h = QV_TRY(d.pull());
  if (h.kind == Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) return std::optional<T>();
  d.push_back(h);
  T v = QV_TRY(read(d));
  return std::optional<T>(std::move(v));
}

// A two-element key array: exactly two elements, read by `first` and `second`.
template <typename F, typename G>
DecodeResult<void> read_pair(Decoder& d, F&& first, G&& second) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Array) return fail_decode(cbor::invalid_type(h.unexpected(), "a tuple of size 2"));
  if (!h.indefinite && h.arg != 2) return fail_decode(cbor::invalid_length(h.arg, "a tuple of size 2"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  if (!QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(0, "a tuple of size 2"));
  QV_CHECK(first(d));
  if (!QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(1, "a tuple of size 2"));
  QV_CHECK(second(d));
  // A longer key would shift every entry after it.
  if (QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(3, "a tuple of size 2"));
  return {};
}

DecodeResult<ObjectKey> read_object_key(Decoder& d) {
  ObjectKey k;
  QV_CHECK(read_pair(
      d,
      [&](Decoder& x) -> DecodeResult<void> {
        k.project.uuid = QV_TRY(read_uuid(x));
        return {};
      },
      [&](Decoder& x) -> DecodeResult<void> {
        k.name = QV_TRY(read_text(x));
        return {};
      }));
  return k;
}

// A unit enumeration by name (text or bytes).
template <typename E, std::size_t N>
DecodeResult<E> read_unit_enum(Decoder& d, const std::array<std::string_view, N>& names) {
  const std::string_view name = QV_TRY(d.read_str_or_bytes());
  const std::size_t i = index_of(name, names);
  if (i == SIZE_MAX) return fail_decode(cbor::unknown_variant(name, names));
  return static_cast<E>(i);
}

// An outer map of the broker state (tags skipped, any length form); calls
// `on_entry()` for each entry, which reads the key and the value.
template <typename F>
DecodeResult<void> read_map_entries(Decoder& d, F&& on_entry) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Map) return fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  while (QV_TRY(d.next(seq))) QV_CHECK(on_entry());
  return {};
}

// The id a table key names: the id in the high half with a zero low half, or
// in the low half with a zero high half; never 0.
std::optional<std::uint64_t> canonical_id(cbor::u128 key) {
  const auto high = static_cast<std::uint64_t>(key >> 64);
  const auto low = static_cast<std::uint64_t>(key);
  if (high != 0 && low == 0) return high;
  if (high == 0 && low != 0) return low;
  return std::nullopt;
}

template <typename Map>
DecodeResult<void> audit_keys(const Map& map, std::string_view message) {
  std::unordered_set<std::uint64_t> ids;
  ids.reserve(map.len());
  auto it = map.iter();
  while (const auto* e = it.next()) {
    const std::optional<std::uint64_t> id = canonical_id(e->key);
    if (!id || !ids.insert(*id).second) return fail_decode(cbor::custom(std::string(message)));
  }
  return {};
}

constexpr std::array<std::string_view, 8> kStoredPayloadNames = {
    "id", "resolved_time_ms", "segment", "location", "retained_bytes", "payload_bytes", "checksum", "kafka_time_ms"};

DecodeResult<StoredPayloadRecord> read_stored_payload(Decoder& d) {
  StoredPayloadRecord r;
  const cbor::FieldMask seen =
      QV_TRY(read_record_map(d, kStoredPayloadNames, true, [&](std::size_t f) -> DecodeResult<void> {
        switch (f) {
          case 0: r.id.value = QV_TRY(d.read_u64()); break;
          case 1: r.resolved_time_ms = QV_TRY(d.read_i64()); break;
          case 2: r.segment = QV_TRY(d.read_u64()); break;
          case 3: r.location = QV_TRY(storage::read_segment_record_location(d)); break;
          case 4: r.retained_bytes = QV_TRY(d.read_u64()); break;
          case 5: r.payload_bytes = QV_TRY(d.read_u64()); break;
          case 6: r.checksum = QV_TRY(read_digest(d)); break;
          default: r.kafka_time_ms = QV_TRY(read_optional(d, [](Decoder& x) { return x.read_i64(); })); break;
        }
        return {};
      }));
  QV_CHECK(require(seen, kStoredPayloadNames, 0x7f));
  return r;
}

constexpr std::array<std::string_view, 6> kSegmentNames = {
    "id", "descriptor", "live_records", "shared_amqp_ingress", "shared_kafka_ingress", "shared_ingress_bytes"};

DecodeResult<BrokerPayloadSegment> read_payload_segment(Decoder& d) {
  BrokerPayloadSegment s;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kSegmentNames, true, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: s.id = QV_TRY(d.read_u64()); break;
      case 1: s.descriptor = QV_TRY(storage::read_segment_descriptor(d)); break;
      case 2: s.live_records = QV_TRY(d.read_u32()); break;
      case 3: s.shared_amqp_ingress = QV_TRY(read_optional_ingress(d)); break;
      case 4: s.shared_kafka_ingress = QV_TRY(read_optional_ingress(d)); break;
      default: s.shared_ingress_bytes = QV_TRY(d.read_u64()); break;
    }
    return {};
  }));
  QV_CHECK(require(seen, kSegmentNames, 0b111));
  return s;
}

constexpr std::array<std::string_view, 2> kTopicNames = {"partitions", "retention"};

DecodeResult<Topic> read_topic(Decoder& d) {
  Topic t;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kTopicNames, true, [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      Decoder::Seq seq = QV_TRY(d.begin_array());
      while (QV_TRY(d.next(seq))) {
        const std::uint64_t stream = QV_TRY(d.read_u64());
        t.partitions.push_back(StreamId{stream});
      }
    } else {
      t.retention = QV_TRY(read_snapshot_retention(d));
    }
    return {};
  }));
  QV_CHECK(require_all(seen, kTopicNames));
  return t;
}

constexpr std::array<std::string_view, 2> kExchangeNames = {"kind", "durable"};

DecodeResult<Exchange> read_exchange(Decoder& d) {
  Exchange x;
  const cbor::FieldMask seen =
      QV_TRY(read_record_map(d, kExchangeNames, true, [&](std::size_t f) -> DecodeResult<void> {
        if (f == 0) {
          x.kind = QV_TRY(read_unit_enum<AmqpExchangeKind>(d, kExchangeKindNames));
        } else {
          x.durable = QV_TRY(d.read_bool());
        }
        return {};
      }));
  QV_CHECK(require_all(seen, kExchangeNames));
  return x;
}

constexpr std::array<std::string_view, 8> kQueueNames = {
    "stream",          "kind",       "durable", "dead_letter_exchange", "dead_letter_routing_key", "retention",
    "exclusive_owner", "auto_delete"};

DecodeResult<Queue> read_queue(Decoder& d) {
  Queue q;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kQueueNames, true, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: q.stream.value = QV_TRY(d.read_u64()); break;
      case 1: q.kind = QV_TRY(read_unit_enum<QueueKind>(d, kQueueKindNames)); break;
      case 2: q.durable = QV_TRY(d.read_bool()); break;
      case 3: q.dead_letter_exchange = QV_TRY(read_optional(d, read_text)); break;
      case 4: q.dead_letter_routing_key = QV_TRY(read_optional(d, read_text)); break;
      case 5: q.retention = QV_TRY(read_snapshot_retention(d)); break;
      case 6: q.exclusive_owner = QV_TRY(read_optional(d, read_uuid)); break;
      default: q.auto_delete = QV_TRY(d.read_bool()); break;
    }
    return {};
  }));
  // stream, kind, durable and retention are required.
  QV_CHECK(require(seen, kQueueNames, 0b100111));
  return q;
}

constexpr std::array<std::string_view, 3> kBindingNames = {"exchange", "queue", "routing_key"};

DecodeResult<Binding> read_binding(Decoder& d) {
  Binding b;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kBindingNames, true, [&](std::size_t f) -> DecodeResult<void> {
    (f == 0 ? b.exchange : f == 1 ? b.queue : b.routing_key) = QV_TRY(read_text(d));
    return {};
  }));
  QV_CHECK(require_all(seen, kBindingNames));
  return b;
}

// --- Stream logs

constexpr std::array<std::string_view, 4> kDeliveryNames = {"ready", "unacked", "acknowledged", "dead_lettered"};
constexpr std::string_view kUnacked = "struct variant DeliveryState::Unacked";
constexpr std::string_view kUnackedElements = "struct variant DeliveryState::Unacked with 3 elements";

DecodeResult<DeliveryState> read_unacked(Decoder& d) {
  DeliveryState s = DeliveryState::unacked({}, 0, 0);
  const Header h = QV_TRY(d.pull());
  if (h.kind == Header::Kind::Map) {
    static constexpr std::array<std::string_view, 3> kNames = {"owner", "consumer", "tag"};
    d.push_back(h);
    const cbor::FieldMask seen = QV_TRY(read_record_map(d, kNames, false, [&](std::size_t f) -> DecodeResult<void> {
      switch (f) {
        case 0: s.owner = QV_TRY(read_uuid(d)); break;
        case 1: s.consumer = QV_TRY(d.read_u64()); break;
        default: s.tag = QV_TRY(d.read_u64()); break;
      }
      return {};
    }));
    QV_CHECK(require_all(seen, kNames));
    return s;
  }
  if (h.kind == Header::Kind::Array) {
    Decoder::Seq seq = QV_TRY(d.begin_container(h));
    if (!QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(0, kUnackedElements));
    s.owner = QV_TRY(read_uuid(d));
    if (!QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(1, kUnackedElements));
    s.consumer = QV_TRY(d.read_u64());
    if (!QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(2, kUnackedElements));
    s.tag = QV_TRY(d.read_u64());
    // A longer array has no meaning; leaving it would misread what follows.
    if (QV_TRY(d.next(seq))) return fail_decode(cbor::invalid_length(4, kUnackedElements));
    return s;
  }
  return fail_decode(cbor::invalid_type(h.unexpected(), kUnacked));
}

DecodeResult<DeliveryState> read_delivery_state(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  const bool is_name =
      (h.kind == Header::Kind::Text || h.kind == Header::Kind::Bytes) && !h.indefinite && h.arg <= cbor::kScratchBytes;
  if (is_name) {
    const std::string_view name = QV_TRY(d.read_string_body(h));
    const std::size_t v = index_of(name, kDeliveryNames);
    if (v == SIZE_MAX) return fail_decode(cbor::unknown_variant(name, kDeliveryNames));
    // The name alone of the variant with content is refused rather than
    // taking the next item of the record as its content.
    if (v == 1)
      return fail_decode(cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::UnitVariant), kUnacked));
    return DeliveryState{static_cast<DeliveryState::Kind>(v), {}, 0, 0};
  }
  if (h.kind == Header::Kind::Map && !h.indefinite && h.arg == 1) {
    Decoder::Seq seq = QV_TRY(d.begin_container(h));
    (void)QV_TRY(d.next(seq));
    const std::string_view name = QV_TRY(read_name(d));
    const std::size_t v = index_of(name, kDeliveryNames);
    if (v == SIZE_MAX) return fail_decode(cbor::unknown_variant(name, kDeliveryNames));
    // A unit variant wrapped in a map is never written and has no meaning.
    if (v != 1)
      return fail_decode(cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::Map), "unit variant"));
    DeliveryState s = QV_TRY(read_unacked(d));
    QV_CHECK(d.next(seq));
    return s;
  }
  return fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
}

constexpr std::array<std::string_view, 7> kReferenceNames = {
    "offset", "message", "delivery", "redelivered", "death_count", "current_exchange", "current_routing_key"};

DecodeResult<StreamReference> read_reference(Decoder& d) {
  StreamReference r;
  const cbor::FieldMask seen =
      QV_TRY(read_record_map(d, kReferenceNames, true, [&](std::size_t f) -> DecodeResult<void> {
        switch (f) {
          case 0: r.offset = QV_TRY(d.read_u64()); break;
          case 1: r.message.value = QV_TRY(d.read_u64()); break;
          case 2: r.delivery = QV_TRY(read_delivery_state(d)); break;
          case 3: r.redelivered = QV_TRY(d.read_bool()); break;
          case 4: r.death_count = QV_TRY(d.read_u32()); break;
          case 5: r.current_exchange = QV_TRY(read_optional(d, read_text)); break;
          default: r.current_routing_key = QV_TRY(read_optional(d, read_text)); break;
        }
        return {};
      }));
  QV_CHECK(require(seen, kReferenceNames, 0b11111));
  return r;
}

DecodeResult<void> read_references(Decoder& d, StreamRecords& out) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind == Header::Kind::Bytes) {
    const std::string_view b = QV_TRY(d.read_string_body(h));
    if (b.empty()) return {};
    return fail_decode(
        cbor::invalid_type(cbor::Unexpected::unsigned_(static_cast<std::uint8_t>(b[0])), "struct StreamReference"));
  }
  if (h.kind != Header::Kind::Array) return fail_decode(cbor::invalid_type(h.unexpected(), "array"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(read_reference(d)));
  return {};
}

// --- Consumer groups

DecodeResult<ByteMap> read_group_byte_map(Decoder& d) {
  ByteMap out;
  QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
    std::string key = QV_TRY(read_text(d));
    out.insert_or_assign(std::move(key), QV_TRY(cbor::read_byte_array(d)));
    return {};
  }));
  return out;
}

constexpr std::array<std::string_view, 3> kMemberNames = {"protocols", "session_timeout_ms", "last_heartbeat_ms"};

DecodeResult<GroupMember> read_group_member(Decoder& d) {
  GroupMember m;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kMemberNames, true, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: m.protocols = QV_TRY(read_group_byte_map(d)); break;
      case 1: m.session_timeout_ms = QV_TRY(d.read_u32()); break;
      default: m.last_heartbeat_ms = QV_TRY(d.read_i64()); break;
    }
    return {};
  }));
  QV_CHECK(require_all(seen, kMemberNames));
  return m;
}

constexpr std::array<std::string_view, 6> kGroupNames = {"generation", "leader",      "members",
                                                         "protocol",   "assignments", "offsets"};

}  // namespace

// ---------------------------------------------------------------------------

DecodeResult<RetentionPolicy> read_snapshot_retention(Decoder& d) {
  static constexpr std::array<std::string_view, 2> kNames = {"max_age_ms", "max_bytes"};
  RetentionPolicy r;
  QV_CHECK(read_record_map(d, kNames, true, [&](std::size_t f) -> DecodeResult<void> {
    (f == 0 ? r.max_age_ms : r.max_bytes) = QV_TRY(read_optional(d, [](Decoder& x) { return x.read_u64(); }));
    return {};
  }));
  return r;
}

Result<void> write_stream_state(cbor::Encoder& enc, const StreamState& s) {
  QV_CHECK(enc.write_map_head(4));
  QV_CHECK(field<"base_offset">(enc, s.base_offset));
  QV_CHECK(field<"next_offset">(enc, s.next_offset));
  QV_CHECK(field<"retained_bytes">(enc, s.retained_bytes));
  QV_CHECK(text<"records">(enc));
  const std::uint64_t len = s.records.len();
  const std::uint64_t head = s.records.head;
  QV_CHECK(enc.write_array_head(head < len ? len - head : 0));
  // Page by page; the head announced len - head records, so a missing page
  // (which the walk would skip) would corrupt the stream.
  auto it = s.records.pages.iter();
  std::uint64_t i = 0;
  while (const StreamReference* r = it.next()) {
    if (i++ >= head) QV_CHECK(write_reference(enc, *r));
  }
  if (i != len) types::panicf("broker stream records hold {} of {} references", i, len);
  return {};
}

DecodeResult<StreamState> read_stream_state(Decoder& d) {
  static constexpr std::array<std::string_view, 4> kNames = {"base_offset", "next_offset", "retained_bytes", "records"};
  StreamState s;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kNames, false, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: s.base_offset = QV_TRY(d.read_u64()); break;
      case 1: s.next_offset = QV_TRY(d.read_u64()); break;
      case 2: s.retained_bytes = QV_TRY(d.read_u64()); break;
      default: QV_CHECK(read_references(d, s.records)); break;
    }
    return {};
  }));
  QV_CHECK(require_all(seen, kNames));
  return s;
}

Result<void> write_group_state(cbor::Encoder& enc, const GroupState& g) {
  QV_CHECK(enc.write_map_head(6));
  QV_CHECK(field<"generation">(enc, g.generation));
  QV_CHECK(field<"leader">(enc, g.leader));
  QV_CHECK(text<"members">(enc));
  QV_CHECK(enc.write_map_head(g.members.size()));
  for (const auto& [id, m] : g.members) {
    QV_CHECK(enc.write_text(id));
    QV_CHECK(enc.write_map_head(3));
    QV_CHECK(text<"protocols">(enc));
    QV_CHECK(write_byte_map(enc, m.protocols));
    QV_CHECK(field<"session_timeout_ms">(enc, m.session_timeout_ms));
    QV_CHECK(field<"last_heartbeat_ms">(enc, m.last_heartbeat_ms));
  }
  QV_CHECK(field<"protocol">(enc, g.protocol));
  QV_CHECK(text<"assignments">(enc));
  QV_CHECK(write_byte_map(enc, g.assignments));
  QV_CHECK(text<"offsets">(enc));
  QV_CHECK(enc.write_map_head(g.offsets.size()));
  for (const auto& [key, offset] : g.offsets) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(enc.write_text(key.first));
    QV_CHECK(enc.write_int(key.second));
    QV_CHECK(enc.write_uint(offset));
  }
  return {};
}

DecodeResult<GroupState> read_group_state(Decoder& d) {
  GroupState g;
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kGroupNames, true, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: g.generation = QV_TRY(d.read_i32()); break;
      case 1: g.leader = QV_TRY(read_text(d)); break;
      case 2:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          std::string id = QV_TRY(read_text(d));
          g.members.insert_or_assign(std::move(id), QV_TRY(read_group_member(d)));
          return {};
        }));
        break;
      case 3: g.protocol = QV_TRY(read_text(d)); break;
      case 4: g.assignments = QV_TRY(read_group_byte_map(d)); break;
      default:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          OffsetKey key;
          QV_CHECK(read_pair(
              d,
              [&](Decoder& x) -> DecodeResult<void> {
                key.first = QV_TRY(read_text(x));
                return {};
              },
              [&](Decoder& x) -> DecodeResult<void> {
                key.second = QV_TRY(x.read_i32());
                return {};
              }));
          g.offsets.insert_or_assign(std::move(key), QV_TRY(d.read_u64()));
          return {};
        }));
        break;
    }
    return {};
  }));
  QV_CHECK(require_all(seen, kGroupNames));
  return g;
}

// ---------------------------------------------------------------------------
// The broker state

namespace {

constexpr std::array<std::string_view, 13> kStateNames = {
    "next_message_id", "next_stream_id",   "next_payload_segment_id",
    "payloads",        "payload_segments", "topics",
    "exchanges",       "queues",           "bindings",
    "streams",         "groups",           "delivery_leases",
    "queue_consumers"};

Result<void> write_message_table(cbor::Encoder& enc, const MessageTable& table) {
  std::uint64_t present = 0;
  table.for_each([&](MessageId, const StoredPayloadRecord&) { ++present; });
  // The map head must announce exactly the entries that follow.
  if (present != table.count) {
    return std::unexpected(
        types::Error(types::ErrorCode::Internal, "broker message table live count differs from its entries"));
  }
  QV_CHECK(enc.write_map_head(present));
  Result<void> written;
  table.for_each([&](MessageId id, const StoredPayloadRecord& r) {
    if (!written) return;
    written = enc.write_u128(id_key(id.value));
    if (written) written = write_stored_payload(enc, r);
  });
  return written;
}

// Lays the messages of "payloads" out as the table. Ids in ascending order
// (the writer's) go straight into their slots; an id out of order switches
// to collecting everything and sorting at the end.
class MessageCollector {
 public:
  using Vec = graph::PagedVec<std::optional<StoredPayloadRecord>>;
  static constexpr std::uint64_t kCap = Vec::kPageCapacity;

  DecodeResult<void> add(std::uint64_t id, StoredPayloadRecord record) {
    if (!collecting_) {
      if (count_ == 0 || id > last_) {
        place(id, std::move(record));
        return {};
      }
      if (id == last_) return repeated();
      start_collecting();
    }
    if (!seen_.insert(id).second) return repeated();
    collected_.emplace_back(id, std::move(record));
    return {};
  }

  DecodeResult<MessageTable> build() {
    if (collecting_) {
      std::sort(collected_.begin(), collected_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      table_ = MessageTable{};
      count_ = 0;
      for (auto& [id, record] : collected_) place(id, std::move(record));
      collected_.clear();
    }
    if (count_ == 0) return MessageTable{};
    const std::uint64_t span = last_ - table_.base.value;
    if (span == UINT64_MAX) return fail_decode(cbor::custom("broker message table span exceeds host capacity"));
    if (span + 1 > kMaxLoadedMessageSlots) {
      return fail_decode(cbor::custom(
          fmt::format("broker message table spans {} message IDs, more than the {} a loaded table may hold", span + 1,
                      kMaxLoadedMessageSlots)));
    }
    table_.count = count_;
    return std::move(table_);
  }

 private:
  // Appends at slot id - base. Pages that would hold only released slots are
  // left out: they read as the vector's fill (no record), so memory follows
  // the records, not the span.
  void place(std::uint64_t id, StoredPayloadRecord record) {
    if (count_ == 0) {
      table_.pages = Vec::repeat(0, std::nullopt);
      table_.base = MessageId{id};
    }
    const std::uint64_t index = id - table_.base.value;
    while (table_.pages.len() < index) {
      const std::uint64_t len = table_.pages.len();
      const auto* dir = table_.pages.directory();
      if (len % kCap != 0 && dir->page(dir->base_page + len / kCap) != nullptr) {
        table_.pages.push(std::nullopt);  // complete the page in use
        continue;
      }
      table_.pages.directory_mut().len = index;
    }
    table_.pages.push(std::optional<StoredPayloadRecord>(std::move(record)));
    last_ = id;
    ++count_;
  }

  void start_collecting() {
    collecting_ = true;
    collected_.reserve(count_ + 1);
    table_.for_each([&](MessageId id, const StoredPayloadRecord& r) {
      seen_.insert(id.value);
      collected_.emplace_back(id.value, r);
    });
    table_ = MessageTable{};
  }

  static DecodeResult<void> repeated() {
    return fail_decode(cbor::custom("broker message table repeats a logical message ID"));
  }

  MessageTable table_;
  std::uint64_t count_ = 0;
  std::uint64_t last_ = 0;
  bool collecting_ = false;
  std::vector<std::pair<std::uint64_t, StoredPayloadRecord>> collected_;
  std::unordered_set<std::uint64_t> seen_;
};

}  // namespace

Result<void> write_broker_state(cbor::Encoder& enc, const BrokerStateMachine& s) {
  QV_CHECK(enc.write_map_head(13));
  QV_CHECK(field<"next_message_id">(enc, s.next_message_id));
  QV_CHECK(field<"next_stream_id">(enc, s.next_stream_id));
  QV_CHECK(field<"next_payload_segment_id">(enc, s.next_payload_segment_id));
  QV_CHECK(text<"payloads">(enc));
  QV_CHECK(write_message_table(enc, s.payloads));
  QV_CHECK(text<"payload_segments">(enc));
  QV_CHECK(write_persistent_map(enc, s.payload_segments.map,
                                [&](const BrokerPayloadSegment& seg) { return write_payload_segment(enc, seg); }));
  QV_CHECK(text<"topics">(enc));
  QV_CHECK(enc.write_map_head(s.topics->size()));
  for (const auto& [k, t] : *s.topics) {
    QV_CHECK(write_object_key(enc, k));
    QV_CHECK(write_topic(enc, t));
  }
  QV_CHECK(text<"exchanges">(enc));
  QV_CHECK(enc.write_map_head(s.exchanges->size()));
  for (const auto& [k, x] : *s.exchanges) {
    QV_CHECK(write_object_key(enc, k));
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(field<"kind">(enc, exchange_kind_name(x.kind)));
    QV_CHECK(field<"durable">(enc, x.durable));
  }
  QV_CHECK(text<"queues">(enc));
  QV_CHECK(enc.write_map_head(s.queues->size()));
  for (const auto& [k, q] : *s.queues) {
    QV_CHECK(write_object_key(enc, k));
    QV_CHECK(write_queue(enc, q));
  }
  QV_CHECK(text<"bindings">(enc));
  QV_CHECK(enc.write_array_head(s.bindings->size()));
  for (const auto& [k, b] : *s.bindings) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(write_object_key(enc, k));
    QV_CHECK(enc.write_map_head(3));
    QV_CHECK(field<"exchange">(enc, b.exchange));
    QV_CHECK(field<"queue">(enc, b.queue));
    QV_CHECK(field<"routing_key">(enc, b.routing_key));
  }
  QV_CHECK(text<"streams">(enc));
  QV_CHECK(
      write_persistent_map(enc, s.streams.map, [&](const StreamState& st) { return write_stream_state(enc, st); }));
  QV_CHECK(text<"groups">(enc));
  QV_CHECK(enc.write_map_head(s.groups->size()));
  for (const auto& [k, g] : *s.groups) {
    QV_CHECK(write_object_key(enc, k));
    QV_CHECK(write_group_state(enc, *g));
  }
  QV_CHECK(text<"delivery_leases">(enc));
  QV_CHECK(enc.write_map_head(s.delivery_leases->size()));
  for (const auto& [k, deadline] : *s.delivery_leases) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(write_uuid(enc, k.project.uuid));
    QV_CHECK(write_uuid(enc, k.owner));
    QV_CHECK(enc.write_int(deadline));
  }
  QV_CHECK(text<"queue_consumers">(enc));
  QV_CHECK(enc.write_map_head(s.queue_consumers->size()));
  for (const auto& [k, consumers] : *s.queue_consumers) {
    QV_CHECK(write_object_key(enc, k));
    QV_CHECK(enc.write_array_head(consumers.size()));
    for (const auto& [owner, consumer] : consumers) {
      QV_CHECK(enc.write_array_head(2));
      QV_CHECK(write_uuid(enc, owner));
      QV_CHECK(enc.write_uint(consumer));
    }
  }
  return {};
}

DecodeResult<BrokerStateMachine> read_broker_state(Decoder& d) {
  BrokerStateMachine s;
  BrokerStateMachine::Topics topics;
  BrokerStateMachine::Exchanges exchanges;
  BrokerStateMachine::Queues queues;
  BrokerStateMachine::Bindings bindings;
  BrokerStateMachine::Groups groups;
  BrokerStateMachine::DeliveryLeases leases;
  BrokerStateMachine::QueueConsumers consumers;

  auto on_field = [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: s.next_message_id = QV_TRY(d.read_u64()); break;
      case 1: s.next_stream_id = QV_TRY(d.read_u64()); break;
      case 2: s.next_payload_segment_id = QV_TRY(d.read_u64()); break;
      case 3: {
        MessageCollector messages;
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          const cbor::u128 key = QV_TRY(d.read_u128());
          StoredPayloadRecord record = QV_TRY(read_stored_payload(d));
          const std::optional<std::uint64_t> id = canonical_id(key);
          if (!id) return fail_decode(cbor::custom("broker message table key exceeds the canonical ID domain"));
          return messages.add(*id, std::move(record));
        }));
        s.payloads = QV_TRY(messages.build());
        break;
      }
      case 4: {
        // The table looks segments up by the id in the high half, so a key in
        // the plain-id form is filed under that form, or the segment it names
        // could never be found again.
        PayloadSegmentTable table;
        std::set<cbor::u128> raw_keys;
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          const cbor::u128 key = QV_TRY(d.read_u128());
          BrokerPayloadSegment seg = QV_TRY(read_payload_segment(d));
          if (!raw_keys.insert(key).second) return fail_decode(cbor::custom(std::string(kDuplicateKey)));
          const std::optional<std::uint64_t> id = canonical_id(key);
          if (!id ||
              table.map.insert(PayloadSegmentTable::key(*id), storage::CowArc<BrokerPayloadSegment>(std::move(seg)))) {
            return fail_decode(cbor::custom("broker payload segment key exceeds the canonical ID domain"));
          }
          return {};
        }));
        s.payload_segments = std::move(table);
        break;
      }
      case 5:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          ObjectKey k = QV_TRY(read_object_key(d));
          topics.insert_or_assign(std::move(k), QV_TRY(read_topic(d)));
          return {};
        }));
        break;
      case 6:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          ObjectKey k = QV_TRY(read_object_key(d));
          exchanges.insert_or_assign(std::move(k), QV_TRY(read_exchange(d)));
          return {};
        }));
        break;
      case 7:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          ObjectKey k = QV_TRY(read_object_key(d));
          queues.insert_or_assign(std::move(k), QV_TRY(read_queue(d)));
          return {};
        }));
        break;
      case 8: {
        Decoder::Seq seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) {
          BindingEntry entry;
          QV_CHECK(read_pair(
              d,
              [&](Decoder& x) -> DecodeResult<void> {
                entry.first = QV_TRY(read_object_key(x));
                return {};
              },
              [&](Decoder& x) -> DecodeResult<void> {
                entry.second = QV_TRY(read_binding(x));
                return {};
              }));
          bindings.push_back(std::move(entry));
        }
        break;
      }
      case 9: {
        StreamTable table;
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          const cbor::u128 key = QV_TRY(d.read_u128());
          StreamState st = QV_TRY(read_stream_state(d));
          if (table.map.insert(key, storage::CowArc<StreamState>(std::move(st)))) {
            return fail_decode(cbor::custom(std::string(kDuplicateKey)));
          }
          return {};
        }));
        QV_CHECK(audit_keys(table.map, "broker stream table key exceeds the canonical ID domain"));
        s.streams = std::move(table);
        break;
      }
      case 10:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          ObjectKey k = QV_TRY(read_object_key(d));
          GroupState g = QV_TRY(read_group_state(d));
          groups.insert_or_assign(std::move(k), storage::CowArc<GroupState>(std::move(g)));
          return {};
        }));
        break;
      case 11:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          OwnerKey k;
          QV_CHECK(read_pair(
              d,
              [&](Decoder& x) -> DecodeResult<void> {
                k.project.uuid = QV_TRY(read_uuid(x));
                return {};
              },
              [&](Decoder& x) -> DecodeResult<void> {
                k.owner = QV_TRY(read_uuid(x));
                return {};
              }));
          leases.insert_or_assign(k, QV_TRY(d.read_i64()));
          return {};
        }));
        break;
      default:
        QV_CHECK(read_map_entries(d, [&]() -> DecodeResult<void> {
          ObjectKey k = QV_TRY(read_object_key(d));
          ConsumerSet set;
          Decoder::Seq seq = QV_TRY(d.begin_array());
          while (QV_TRY(d.next(seq))) {
            ConsumerPair pair;
            QV_CHECK(read_pair(
                d,
                [&](Decoder& x) -> DecodeResult<void> {
                  pair.first = QV_TRY(read_uuid(x));
                  return {};
                },
                [&](Decoder& x) -> DecodeResult<void> {
                  pair.second = QV_TRY(x.read_u64());
                  return {};
                }));
            set.insert(pair);
          }
          consumers.insert_or_assign(std::move(k), std::move(set));
          return {};
        }));
        break;
    }
    return {};
  };
  const cbor::FieldMask seen = QV_TRY(read_record_map(d, kStateNames, false, on_field));
  // Everything but the leases and the consumers is required.
  QV_CHECK(require(seen, kStateNames, 0x7ff));
  s.topics = storage::CowArc<BrokerStateMachine::Topics>(std::move(topics));
  s.exchanges = storage::CowArc<BrokerStateMachine::Exchanges>(std::move(exchanges));
  s.queues = storage::CowArc<BrokerStateMachine::Queues>(std::move(queues));
  s.bindings = storage::CowArc<BrokerStateMachine::Bindings>(std::move(bindings));
  s.groups = storage::CowArc<BrokerStateMachine::Groups>(std::move(groups));
  s.delivery_leases = storage::CowArc<BrokerStateMachine::DeliveryLeases>(std::move(leases));
  s.queue_consumers = storage::CowArc<BrokerStateMachine::QueueConsumers>(std::move(consumers));
  return s;
}

}  // namespace qv::server::broker
