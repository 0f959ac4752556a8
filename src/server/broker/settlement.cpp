// Settlement (ack, nack) and dead-lettering.

#include <limits>

#include "server/broker/flow_commands.h"

namespace qv::server::broker {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::unexpected<Error> unknown_tag() { return broker_error(ErrorCode::ProtocolViolation, "delivery tag is unknown"); }

bool unacked_by(const StreamReference& r, const Uuid& owner, std::uint64_t consumer) {
  return r.delivery.is_unacked() && r.delivery.owner == owner && r.delivery.consumer == consumer;
}

const StreamReference* at_offset(const StreamState& s, std::uint64_t offset) {
  std::uint64_t index = 0;
  if (offset < s.base_offset || __builtin_add_overflow(s.records.head, offset - s.base_offset, &index)) return nullptr;
  return s.records.get(index);
}

// The offsets a settlement names, ascending.
Result<std::vector<std::uint64_t>> settled_offsets(const StreamState& s, const Uuid& owner, std::uint64_t consumer,
                                                   std::uint64_t tag, bool multiple) {
  std::vector<std::uint64_t> out;
  if (!multiple) {
    if (tag == 0) return unknown_tag();
    const StreamReference* r = at_offset(s, tag - 1);
    if (r == nullptr || !unacked_by(*r, owner, consumer) || r->delivery.tag != tag) return unknown_tag();
    out.push_back(tag - 1);
    return out;
  }
  s.records.for_each_live([&](const StreamReference& r) {
    const std::uint64_t next = r.offset == kMax64 ? kMax64 : r.offset + 1;
    if (next > tag) return false;
    if (unacked_by(r, owner, consumer)) out.push_back(r.offset);
    return true;
  });
  if (out.empty()) return unknown_tag();
  return out;
}

// Records unacked by (owner, consumer) whose tag the command names.
std::uint64_t named_count(const StreamState& s, const Uuid& owner, std::uint64_t consumer, std::uint64_t tag,
                          bool multiple) {
  std::uint64_t n = 0;
  s.records.for_each_live([&](const StreamReference& r) {
    if (unacked_by(r, owner, consumer) && (multiple ? r.delivery.tag <= tag : r.delivery.tag == tag)) ++n;
    return true;
  });
  return n;
}

}  // namespace

Result<void> settle(BrokerStateMachine& state, const ProjectId& project, std::string_view queue_name, const Uuid& owner,
                    std::uint64_t consumer, std::uint64_t delivery_tag, bool multiple, bool is_ack, bool requeue) {
  auto found = state.queues->find(ObjectKey{project, std::string(queue_name)});
  if (found == state.queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  const Queue& queue = found->second;
  const std::optional<std::string> dlx = queue.dead_letter_exchange;
  const std::string dl_key = queue.dead_letter_routing_key.value_or(std::string());
  const StreamId stream_id = queue.stream;
  if (queue.kind == QueueKind::Stream) {
    return broker_error(ErrorCode::InvalidData, "stream queues use offsets, not destructive acknowledgements");
  }
  StreamState* s = state.streams.get_mut(stream_id);
  if (s == nullptr) return broker_error(ErrorCode::Internal, "queue stream is missing");
  const std::vector<std::uint64_t> offsets = QV_TRY(settled_offsets(*s, owner, consumer, delivery_tag, multiple));
  std::vector<std::pair<MessageId, std::uint32_t>> dead;
  for (std::uint64_t o : offsets) {
    std::uint64_t index = 0;
    StreamReference* r = nullptr;
    if (o >= s->base_offset && !__builtin_add_overflow(s->records.head, o - s->base_offset, &index)) {
      r = s->records.get_mut(index);
    }
    if (r == nullptr) return broker_error(ErrorCode::Internal, "settled delivery offset disappeared");
    if (is_ack) {
      r->delivery = DeliveryState::acknowledged();
    } else if (requeue) {
      r->delivery = DeliveryState::ready();
      r->redelivered = true;
    } else {
      dead.emplace_back(r->message, r->death_count == UINT32_MAX ? UINT32_MAX : r->death_count + 1);
      r->delivery = DeliveryState::dead_lettered();
    }
  }
  if (!state.owner_has_unacked(project, owner) && state.delivery_leases->contains(OwnerKey{project, owner})) {
    state.delivery_leases.make_mut().erase(OwnerKey{project, owner});
  }
  if (dead.empty() || !dlx) return {};

  std::vector<StreamId> targets;
  if (dlx->empty()) {
    auto q = state.queues->find(ObjectKey{project, dl_key});
    if (q != state.queues->end()) targets.push_back(q->second.stream);
  } else {
    auto ex = state.exchanges->find(ObjectKey{project, *dlx});
    if (ex == state.exchanges->end()) {
      return broker_error(ErrorCode::Internal, "configured dead-letter exchange is missing");
    }
    const auto kind = static_cast<std::uint8_t>(ex->second.kind);
    for (const auto& [key, binding] : *state.bindings) {
      if (key.project != project || key.name != *dlx) continue;
      if (!route_matches(kind, binding.routing_key, dl_key)) continue;
      auto q = state.queues->find(ObjectKey{project, binding.queue});
      if (q != state.queues->end()) targets.push_back(q->second.stream);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  for (const auto& [message, deaths] : dead) {
    for (StreamId target : targets) {
      QV_CHECK(state.append_reference_with_route(target, message, *dlx, dl_key, deaths));
    }
  }
  return {};
}

Result<void> validate_settlement(const BrokerStateMachine& state, const ProjectId& project, std::string_view queue_name,
                                 const Uuid& owner, std::uint64_t consumer, std::uint64_t delivery_tag, bool multiple) {
  auto found = state.queues->find(ObjectKey{project, std::string(queue_name)});
  if (found == state.queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  if (found->second.kind == QueueKind::Stream) {
    return broker_error(ErrorCode::InvalidData, "stream queues use offsets, not destructive acknowledgements");
  }
  const StreamState* s = state.streams.get(found->second.stream);
  if (s == nullptr) return broker_error(ErrorCode::Internal, "queue stream is missing");
  if (named_count(*s, owner, consumer, delivery_tag, multiple) == 0) return unknown_tag();
  return {};
}

Result<void> validate_dead_letter_appends(const BrokerStateMachine& state, const ProjectId& project,
                                          std::string_view queue_name, const Uuid& owner, std::uint64_t consumer,
                                          std::uint64_t delivery_tag, bool multiple) {
  auto found = state.queues->find(ObjectKey{project, std::string(queue_name)});
  if (found == state.queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  const Queue& queue = found->second;
  if (!queue.dead_letter_exchange) return {};
  const TargetSet targets = QV_TRY(
      state.amqp_targets(project, *queue.dead_letter_exchange, queue.dead_letter_routing_key.value_or(std::string())));
  const StreamState* s = state.streams.get(queue.stream);
  if (s == nullptr) return broker_error(ErrorCode::Internal, "queue stream is missing");
  const std::uint64_t n = named_count(*s, owner, consumer, delivery_tag, multiple);
  for (StreamId target : targets) {
    const StreamState* t = state.streams.get(target);
    if (t == nullptr) return broker_error(ErrorCode::Internal, "dead-letter stream is missing");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(t->next_offset, n, &end)) {
      return broker_error(ErrorCode::Internal, "dead-letter offset exhausted");
    }
  }
  return {};
}

}  // namespace qv::server::broker
