// Queue delivery and delivery leases.

#include <algorithm>
#include <limits>

#include "server/broker/flow_commands.h"
#include "server/broker/payload_segments.h"

namespace qv::server::broker {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

struct Selected {
  std::uint64_t offset = 0;
  const StoredPayloadRecord* message = nullptr;
  bool redelivered = false;
  std::uint32_t death_count = 0;
  std::optional<std::string> current_exchange;
  std::optional<std::string> current_routing_key;
};

Result<std::int64_t> lease_deadline(std::int64_t now_ms) {
  std::int64_t d = 0;
  if (__builtin_add_overflow(now_ms, kDeliveryLeaseMs, &d)) {
    return broker_error(ErrorCode::Internal, "delivery lease deadline overflow");
  }
  return d;
}

// A lease is never shortened.
void extend_lease(BrokerStateMachine& state, const ProjectId& project, const Uuid& owner, std::int64_t deadline) {
  auto& leases = state.delivery_leases.make_mut();
  auto [it, fresh] = leases.try_emplace(OwnerKey{project, owner}, deadline);
  if (!fresh) it->second = std::max(it->second, deadline);
}

bool unacked_by(const StreamReference& r, const Uuid& owner) {
  return r.delivery.is_unacked() && r.delivery.owner == owner;
}

// The streams of the project's classic queues, in key order.
std::vector<StreamId> classic_streams(const BrokerStateMachine& state, const ProjectId& project) {
  std::vector<StreamId> out;
  for (auto it = state.queues->lower_bound(ObjectKey{project, {}});
       it != state.queues->end() && it->first.project == project; ++it) {
    if (it->second.kind == QueueKind::Classic) out.push_back(it->second.stream);
  }
  return out;
}

}  // namespace

Result<std::vector<Delivery>> BrokerStateMachine::fetch_queue(const ProjectId& project, std::string_view queue_name,
                                                              const StreamOffset& offset, std::uint32_t maximum,
                                                              const Uuid& owner, std::uint64_t consumer,
                                                              bool automatic_ack, std::int64_t resolved_time_ms,
                                                              const storage::SegmentStore& segments) {
  auto found = queues->find(ObjectKey{project, std::string(queue_name)});
  if (found == queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  const Queue queue = found->second;
  const StreamState* stream = streams.get(queue.stream);
  if (stream == nullptr) return broker_error(ErrorCode::Internal, "queue stream is missing");
  const std::uint64_t start = QV_TRY(resolve_offset(*stream, offset));
  const bool classic = queue.kind == QueueKind::Classic;

  std::vector<Selected> selected;
  std::uint64_t total = 0;
  if (maximum > 0 && start < stream->next_offset) {
    // Live offsets are consecutive, so the walk starts at the start offset's index.
    const std::uint64_t first = stream->index_of(std::max(start, stream->base_offset));
    const std::uint64_t len = stream->records.len();
    for (std::uint64_t i = first; i < len; ++i) {
      const StreamReference* r = stream->records.get(i);
      if (r == nullptr) break;
      if (r->offset < start) continue;
      if (classic && !r->delivery.is_ready()) continue;
      const StoredPayloadRecord* message = payloads.get(r->message);
      if (message == nullptr) return broker_error(ErrorCode::Internal, "broker payload is missing");
      const std::uint64_t a =
          QV_TRY(accounted_payload_bytes(payload_segments, message->segment, message->retained_bytes));
      std::uint64_t s = 0;
      if (__builtin_add_overflow(total, a, &s) || s > kMax64 - kDeliveryRecordOverhead) {
        return broker_error(ErrorCode::Internal, "broker delivery result length overflow");
      }
      if (s + kDeliveryRecordOverhead > kDeliveryResponseBytes) {
        if (selected.empty()) {
          return broker_error(ErrorCode::ResultBudgetExceeded, "delivery response exceeds the result bound");
        }
        break;
      }
      if (r->offset == kMax64) return broker_error(ErrorCode::Internal, "delivery tag exhausted");
      total = s + kDeliveryRecordOverhead;
      selected.push_back(
          {r->offset, message, r->redelivered, r->death_count, r->current_exchange, r->current_routing_key});
      if (selected.size() == maximum) break;
    }
  }

  // One read per message: a queue can hold two records of one message (fan-out
  // and dead-lettering add records, not messages), and both share the load.
  std::vector<StoredPayloadRecord> request;
  request.reserve(selected.size());
  {
    std::set<MessageId> seen;
    for (const Selected& s : selected) {
      if (seen.insert(s.message->id).second) request.push_back(*s.message);
    }
  }
  LoadedPayloads loaded = QV_TRY(load_payloads(payload_segments, segments, request));

  std::vector<Delivery> deliveries;
  deliveries.reserve(selected.size());
  for (Selected& s : selected) {
    auto hit = loaded.find(s.message->id);
    if (hit == loaded.end()) return broker_error(ErrorCode::Internal, "broker payload batch omitted a requested ID");
    if (s.offset == kMax64) return broker_error(ErrorCode::Internal, "delivery tag exhausted");
    const auto* ingress = std::get_if<AmqpIngress>(&hit->second->ingress);
    Delivery d;
    d.queue = std::string(queue_name);
    d.offset = s.offset;
    d.delivery_tag = s.offset + 1;
    d.redelivered = s.redelivered;
    d.death_count = s.death_count;
    d.exchange = s.current_exchange ? std::move(*s.current_exchange) : ingress ? ingress->exchange : std::string();
    d.routing_key = s.current_routing_key ? std::move(*s.current_routing_key)
                    : ingress             ? ingress->routing_key
                                          : std::string();
    d.payload = hit->second;
    deliveries.push_back(std::move(d));
  }
  if (!classic) return deliveries;

  std::int64_t deadline = 0;
  if (!automatic_ack) deadline = QV_TRY(lease_deadline(resolved_time_ms));
  StreamState* writable = streams.get_mut(queue.stream);
  if (writable == nullptr) return broker_error(ErrorCode::Internal, "queue stream disappeared");
  for (const Selected& s : selected) {  // already ascending by offset
    std::uint64_t index = 0;
    StreamReference* r = nullptr;
    if (s.offset >= writable->base_offset &&
        !__builtin_add_overflow(writable->records.head, s.offset - writable->base_offset, &index)) {
      r = writable->records.get_mut(index);
    }
    if (r == nullptr) return broker_error(ErrorCode::Internal, "selected delivery offset disappeared");
    r->delivery = automatic_ack ? DeliveryState::acknowledged() : DeliveryState::unacked(owner, consumer, s.offset + 1);
  }
  if (!automatic_ack && !selected.empty()) extend_lease(*this, project, owner, deadline);
  return deliveries;
}

Result<void> renew_delivery_lease(BrokerStateMachine& state, const ProjectId& project, const Uuid& owner,
                                  std::int64_t resolved_time_ms) {
  if (!state.owner_has_unacked(project, owner)) {
    if (state.delivery_leases->contains(OwnerKey{project, owner})) {
      state.delivery_leases.make_mut().erase(OwnerKey{project, owner});
    }
    return {};
  }
  const std::int64_t deadline = QV_TRY(lease_deadline(resolved_time_ms));
  extend_lease(state, project, owner, deadline);
  return {};
}

void BrokerStateMachine::release_delivery_lease(const ProjectId& project, const Uuid& owner) {
  for (StreamId id : classic_streams(*this, project)) {
    if (!streams.contains_key(id)) continue;
    StreamState* s = streams.get_mut(id);
    std::vector<std::uint64_t> held;
    s->records.for_each_live([&](const StreamReference& r) {
      if (unacked_by(r, owner)) held.push_back(r.offset);
      return true;
    });
    for (std::uint64_t o : held) {
      std::uint64_t index = 0;
      if (o < s->base_offset || __builtin_add_overflow(s->records.head, o - s->base_offset, &index)) continue;
      StreamReference* r = s->records.get_mut(index);
      if (r == nullptr) continue;
      r->delivery = DeliveryState::ready();
      r->redelivered = true;
    }
  }
  if (delivery_leases->contains(OwnerKey{project, owner})) delivery_leases.make_mut().erase(OwnerKey{project, owner});
}

void BrokerStateMachine::expire_delivery_leases(const ProjectId& project, std::int64_t now_ms) {
  std::vector<Uuid> expired;
  for (auto it = delivery_leases->lower_bound(OwnerKey{project, Uuid()});
       it != delivery_leases->end() && it->first.project == project; ++it) {
    if (it->second <= now_ms) expired.push_back(it->first.owner);
  }
  for (const Uuid& owner : expired) release_delivery_lease(project, owner);
}

bool BrokerStateMachine::owner_has_unacked(const ProjectId& project, const Uuid& owner) const {
  for (StreamId id : classic_streams(*this, project)) {
    const StreamState* s = streams.get(id);
    if (s == nullptr) continue;
    bool found = false;
    s->records.for_each_live([&](const StreamReference& r) {
      found = unacked_by(r, owner);
      return !found;
    });
    if (found) return true;
  }
  return false;
}

void drop_orphaned_delivery_leases(BrokerStateMachine& state, const ProjectId& project) {
  std::vector<Uuid> orphaned;
  for (auto it = state.delivery_leases->lower_bound(OwnerKey{project, Uuid()});
       it != state.delivery_leases->end() && it->first.project == project; ++it) {
    if (!state.owner_has_unacked(project, it->first.owner)) orphaned.push_back(it->first.owner);
  }
  if (orphaned.empty()) return;
  auto& leases = state.delivery_leases.make_mut();
  for (const Uuid& owner : orphaned) leases.erase(OwnerKey{project, owner});
}

std::optional<QueueInfo> BrokerStateMachine::queue_info(const ProjectId& project, std::string_view name) const {
  auto it = queues->find(ObjectKey{project, std::string(name)});
  if (it == queues->end()) return std::nullopt;
  const StreamState* s = streams.get(it->second.stream);
  if (s == nullptr) return std::nullopt;
  QueueInfo info;
  info.kind = it->second.kind;
  s->records.for_each_live([&](const StreamReference& r) {
    if (r.delivery.is_ready() || r.delivery.is_unacked()) ++info.message_count;
    if (r.delivery.is_ready() || info.kind == QueueKind::Stream) ++info.available_count;
    return true;
  });
  return info;
}

}  // namespace qv::server::broker
