#include "server/broker/state.h"

#include <limits>

namespace qv::server::broker {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax64 : r;
}

std::uint64_t map_entry_bytes(std::uint64_t total, const ByteMap& map) noexcept {
  for (const auto& [k, v] : map) total = sat_add(total, sat_add(16, sat_add(k.size(), v.size())));
  return total;
}

bool has_control_byte(std::string_view s) noexcept {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view display_name(QueueKind kind) noexcept { return kind == QueueKind::Stream ? "Stream" : "Classic"; }

std::string_view display_name(AmqpExchangeKind kind) noexcept {
  switch (kind) {
    case AmqpExchangeKind::Direct: return "Direct";
    case AmqpExchangeKind::Fanout: return "Fanout";
    case AmqpExchangeKind::Topic: return "Topic";
  }
  return "Direct";
}

std::uint64_t ingress_accounted_bytes(const IngressMetadata* ingress) noexcept {
  if (ingress == nullptr) return 0;
  if (const auto* a = std::get_if<AmqpIngress>(ingress)) {
    std::uint64_t total = sat_add(64, sat_add(a->exchange.size(), a->routing_key.size()));
    total = map_entry_bytes(total, a->properties);
    return map_entry_bytes(total, a->headers);
  }
  const auto& k = std::get<KafkaIngress>(*ingress);
  const std::uint64_t total = sat_add(64, k.key ? k.key->size() : 0);
  return map_entry_bytes(total, k.headers);
}

bool valid_broker_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kMaxNameBytes && !has_control_byte(name);
}

bool valid_routing_key(std::string_view key) noexcept { return key.size() <= kMaxNameBytes && !has_control_byte(key); }

Result<void> check_broker_name(std::string_view name) {
  if (!valid_broker_name(name))
    return broker_error(ErrorCode::InvalidData, "broker name is empty, oversized, or contains control bytes");
  return {};
}

Result<void> check_routing_key(std::string_view key) {
  if (!valid_routing_key(key))
    return broker_error(ErrorCode::InvalidData, "broker routing key is oversized or contains control bytes");
  return {};
}

Result<void> check_retention(const RetentionPolicy& retention) {
  if ((retention.max_age_ms && *retention.max_age_ms == 0) || (retention.max_bytes && *retention.max_bytes == 0))
    return broker_error(ErrorCode::InvalidData, "retention bounds must be positive when present");
  if (retention.max_age_ms &&
      *retention.max_age_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return broker_error(ErrorCode::InvalidData, "retention age exceeds the supported timestamp range");
  return {};
}

// ---------------------------------------------------------------------------

bool operator==(const StreamRecords& a, const StreamRecords& b) {
  if (a.live() != b.live()) return false;
  for (std::uint64_t i = 0; i < a.live(); ++i) {
    const StreamReference* x = a.get(a.head + i);
    const StreamReference* y = b.get(b.head + i);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && !(*x == *y)) return false;
  }
  return true;
}

namespace {
graph::MapKey stream_key(StreamId id) noexcept { return graph::map_key(id.value, 0); }
graph::MapKey stream_key_low(StreamId id) noexcept { return graph::map_key(0, id.value); }
}  // namespace

const StreamState* StreamTable::get(StreamId id) const noexcept {
  if (const auto* v = map.get(stream_key(id))) return &v->get();
  if (const auto* v = map.get(stream_key_low(id))) return &v->get();
  return nullptr;
}

StreamState* StreamTable::get_mut(StreamId id) {
  graph::MapKey key = stream_key(id);
  if (!map.contains(key)) {
    key = stream_key_low(id);
    if (!map.contains(key)) return nullptr;
  }
  storage::CowArc<StreamState>* v = map.find_cow(key);
  return v != nullptr ? &v->make_mut() : nullptr;
}

std::optional<storage::CowArc<StreamState>> StreamTable::remove(StreamId id) {
  if (auto v = map.remove(stream_key(id))) return v;
  return map.remove(stream_key_low(id));
}

void StreamTable::insert(StreamId id, StreamState state) {
  map.insert_cow(stream_key(id), storage::CowArc<StreamState>(std::move(state)));
}

bool operator==(const StreamTable& a, const StreamTable& b) {
  if (a.len() != b.len()) return false;
  bool equal = true;
  a.for_each([&](StreamId id, const StreamState& s) {
    const StreamState* o = b.get(id);
    if (o == nullptr || !(*o == s)) equal = false;
  });
  return equal;
}

// ---------------------------------------------------------------------------

const StoredPayloadRecord* MessageTable::get(MessageId id) const noexcept {
  if (id.value < base.value) return nullptr;
  const auto* e = pages.get(id.value - base.value);
  return e != nullptr && e->has_value() ? &**e : nullptr;
}

StoredPayloadRecord* MessageTable::get_mut(MessageId id) {
  if (id.value < base.value || id.value - base.value >= pages.len()) return nullptr;
  auto* e = pages.get_mut(id.value - base.value);
  return e != nullptr && e->has_value() ? &**e : nullptr;
}

Result<void> MessageTable::insert(StoredPayloadRecord record) {
  if (pages.len() == 0 && count == 0) base = record.id;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(base.value, pages.len(), &end))
    return broker_error(ErrorCode::Internal, "broker message table ID span exhausted");
  if (record.id.value != end) return broker_error(ErrorCode::Internal, "broker message table append is not monotonic");
  if (count == kMax64) return broker_error(ErrorCode::Internal, "broker message table live count exhausted");
  pages.push(std::optional<StoredPayloadRecord>(std::move(record)));
  count += 1;
  return {};
}

bool operator==(const MessageTable& a, const MessageTable& b) {
  if (a.count != b.count) return false;
  std::vector<std::pair<MessageId, const StoredPayloadRecord*>> x;
  std::vector<std::pair<MessageId, const StoredPayloadRecord*>> y;
  a.for_each([&](MessageId id, const StoredPayloadRecord& r) { x.emplace_back(id, &r); });
  b.for_each([&](MessageId id, const StoredPayloadRecord& r) { y.emplace_back(id, &r); });
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i].first != y[i].first || !(*x[i].second == *y[i].second)) return false;
  return true;
}

// ---------------------------------------------------------------------------

const BrokerPayloadSegment* PayloadSegmentTable::get(std::uint64_t id) const noexcept {
  const auto* v = map.get(key(id));
  return v != nullptr ? &v->get() : nullptr;
}

BrokerPayloadSegment* PayloadSegmentTable::get_mut(std::uint64_t id) {
  if (!map.contains(key(id))) return nullptr;
  storage::CowArc<BrokerPayloadSegment>* v = map.find_cow(key(id));
  return v != nullptr ? &v->make_mut() : nullptr;
}

std::optional<storage::CowArc<BrokerPayloadSegment>> PayloadSegmentTable::insert(std::uint64_t id,
                                                                                 BrokerPayloadSegment segment) {
  return map.insert(key(id), storage::CowArc<BrokerPayloadSegment>(std::move(segment)));
}

std::optional<storage::CowArc<BrokerPayloadSegment>> PayloadSegmentTable::remove(std::uint64_t id) {
  return map.remove(key(id));
}

bool operator==(const PayloadSegmentTable& a, const PayloadSegmentTable& b) {
  if (a.len() != b.len()) return false;
  bool equal = true;
  a.for_each([&](std::uint64_t id, const BrokerPayloadSegment& s) {
    const BrokerPayloadSegment* o = b.get(id);
    if (o == nullptr || !(*o == s)) equal = false;
  });
  return equal;
}

// ---------------------------------------------------------------------------

Result<StreamId> BrokerStateMachine::allocate_stream() {
  if (next_stream_id == kMax64) return broker_error(ErrorCode::Internal, "stream ID exhausted");
  next_stream_id += 1;
  const StreamId id{next_stream_id};
  streams.insert(id, StreamState{});
  return id;
}

Result<StreamId> BrokerStateMachine::partition_stream(const ProjectId& project, std::string_view topic,
                                                      std::int32_t partition) const {
  if (partition < 0) return broker_error(ErrorCode::InvalidData, "partition must be non-negative");
  const auto it = topics->find(ObjectKey{project, std::string(topic)});
  if (it == topics->end() || static_cast<std::uint64_t>(partition) >= it->second.partitions.size())
    return broker_error(ErrorCode::InvalidData, "topic partition does not exist");
  return it->second.partitions[static_cast<std::size_t>(partition)];
}

Result<std::uint64_t> BrokerStateMachine::resolve_offset(const StreamState& stream, const StreamOffset& offset) const {
  switch (offset.kind) {
    case StreamOffset::Kind::First: return stream.base_offset;
    case StreamOffset::Kind::Last: return stream.next_offset == 0 ? 0 : stream.next_offset - 1;
    case StreamOffset::Kind::Absolute:
      if (offset.absolute < stream.base_offset)
        return broker_error(ErrorCode::RetentionExpired, "stream offset was retained");
      return offset.absolute;
    case StreamOffset::Kind::Timestamp: {
      std::optional<std::uint64_t> found;
      stream.records.for_each_live([&](const StreamReference& r) {
        const StoredPayloadRecord* m = payloads.get(r.message);
        if (m != nullptr && m->resolved_time_ms >= offset.timestamp) {
          found = r.offset;
          return false;
        }
        return true;
      });
      return found ? *found : stream.next_offset;
    }
    case StreamOffset::Kind::Next: return stream.next_offset;
  }
  return stream.next_offset;
}

}  // namespace qv::server::broker
