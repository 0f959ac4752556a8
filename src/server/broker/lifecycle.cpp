// Creating, changing and removing topics, exchanges, queues, bindings and
// consumer registrations.

#include <algorithm>
#include <limits>

#include "server/broker/reply.h"
#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp32(std::uint64_t n) noexcept { return n > kMax32 ? kMax32 : static_cast<std::uint32_t>(n); }

ObjectKey key_of(const ProjectId& project, std::string_view name) { return ObjectKey{project, std::string(name)}; }

// Removes the entries of `bindings` that `drop` selects, keeping the order of the others.
template <typename P>
void remove_bindings(storage::CowArc<BrokerStateMachine::Bindings>& bindings, P&& drop) {
  if (std::none_of(bindings->begin(), bindings->end(), drop)) return;
  auto& b = bindings.make_mut();
  b.erase(std::remove_if(b.begin(), b.end(), drop), b.end());
}

}  // namespace

void BrokerStateMachine::gather_stream_messages(StreamId stream, std::set<MessageId>& out) const {
  const StreamState* s = streams.get(stream);
  if (s == nullptr) return;
  s->records.for_each_live([&](const StreamReference& r) {
    out.insert(r.message);
    return true;
  });
}

bool BrokerStateMachine::queue_is_auto_delete(const Queues& queues, const ProjectId& project, std::string_view name) {
  const auto it = queues.find(key_of(project, name));
  return it != queues.end() && it->second.auto_delete;
}

bool BrokerStateMachine::exchange_has_bindings(const Bindings& bindings, const ProjectId& project,
                                               std::string_view exchange) {
  return std::any_of(bindings.begin(), bindings.end(), [&](const BindingEntry& e) {
    return e.first.project == project && e.second.exchange == exchange;
  });
}

// ---------------------------------------------------------------------------
// Topics.

Result<BrokerReply> BrokerStateMachine::create_topic(const ProjectId& project, const std::string& name,
                                                     std::uint32_t partitions, const RetentionPolicy& retention) {
  QV_CHECK(check_broker_name(name));
  QV_CHECK(check_retention(retention));
  if (partitions < 1 || partitions > kMaxTopicPartitions)
    return broker_error(ErrorCode::InvalidData, "topic partition count must be 1..=4096");
  ObjectKey key = key_of(project, name);
  if (const auto it = topics->find(key); it != topics->end()) {
    if (it->second.partitions.size() == partitions) return BrokerReply::TopicAlreadyExists{};
    return broker_error(ErrorCode::InvalidData, "topic partition count is immutable");
  }
  Topic topic;
  topic.partitions.reserve(partitions);
  for (std::uint32_t p = 0; p < partitions; ++p) topic.partitions.push_back(QV_TRY(allocate_stream()));
  topic.retention = retention;
  topics.make_mut().emplace(std::move(key), std::move(topic));
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::set_topic_retention(const ProjectId& project, const std::string& name,
                                                            const RetentionPolicy& retention) {
  QV_CHECK(check_retention(retention));
  const ObjectKey key = key_of(project, name);
  if (!topics->contains(key)) return broker_error(ErrorCode::InvalidData, "topic does not exist");
  topics.make_mut().find(key)->second.retention = retention;
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::delete_topic(const ProjectId& project, const std::string& name) {
  const ObjectKey key = key_of(project, name);
  const auto it = topics->find(key);
  if (it == topics->end()) return broker_error(ErrorCode::InvalidData, "topic does not exist");
  const std::vector<StreamId> partitions = it->second.partitions;
  topics.make_mut().erase(key);

  std::set<MessageId> candidates;
  for (const StreamId s : partitions) gather_stream_messages(s, candidates);
  for (const StreamId s : partitions) streams.remove(s);

  // Committed offsets of the topic go; every group of the project loses its
  // assignments, which may name the topic's partitions.
  const auto first = groups->lower_bound(ObjectKey{project, std::string()});
  if (first != groups->end() && first->first.project == project) {
    Groups& g = groups.make_mut();
    for (auto at = g.lower_bound(ObjectKey{project, std::string()}); at != g.end() && at->first.project == project;
         ++at) {
      const GroupState& current = *at->second;
      const bool has_offsets = std::any_of(current.offsets.begin(), current.offsets.end(),
                                           [&](const auto& o) { return o.first.first == name; });
      if (!has_offsets && current.assignments.empty()) continue;
      GroupState& group = at->second.make_mut();
      std::erase_if(group.offsets, [&](const auto& o) { return o.first.first == name; });
      group.assignments.clear();
    }
  }

  QV_CHECK(reclaim_payload_candidates(project, candidates));
  return BrokerReply::Deleted{};
}

Result<BrokerReply> BrokerStateMachine::clear_topic(const ProjectId& project, const std::string& name) {
  const auto it = topics->find(key_of(project, name));
  if (it == topics->end()) return broker_error(ErrorCode::InvalidData, "topic does not exist");
  const std::vector<StreamId> partitions = it->second.partitions;
  std::uint64_t total = 0;
  std::set<MessageId> candidates;
  for (const StreamId id : partitions) {
    if (!streams.contains_key(id)) return broker_error(ErrorCode::Internal, "topic partition stream is missing");
    const StreamState& current = *streams.get(id);
    std::uint64_t live = current.records.live();
    if (__builtin_add_overflow(total, live, &total)) total = std::numeric_limits<std::uint64_t>::max();
    gather_stream_messages(id, candidates);
    StreamState& s = *streams.get_mut(id);
    s.records = StreamRecords{};
    s.base_offset = s.next_offset;
    s.retained_bytes = 0;
  }
  QV_CHECK(reclaim_payload_candidates(project, candidates));
  return BrokerReply::MessagesDiscarded{clamp32(total)};
}

// ---------------------------------------------------------------------------
// Exchanges.

Result<BrokerReply> BrokerStateMachine::create_exchange(const ProjectId& project, const std::string& name,
                                                        AmqpExchangeKind kind, bool durable, bool passive) {
  QV_CHECK(check_broker_name(name));
  ObjectKey key = key_of(project, name);
  if (const auto it = exchanges->find(key); it != exchanges->end()) {
    if (it->second.kind != kind || it->second.durable != durable)
      return broker_error(ErrorCode::InvalidData, "exchange redeclaration is incompatible");
    return BrokerReply::Declared{};
  }
  if (passive) return broker_error(ErrorCode::InvalidData, "passive exchange does not exist");
  exchanges.make_mut().emplace(std::move(key), Exchange{kind, durable});
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::delete_exchange(const ProjectId& project, const std::string& name,
                                                        bool if_unused) {
  const ObjectKey key = key_of(project, name);
  if (!exchanges->contains(key)) return broker_error(ErrorCode::InvalidData, "exchange does not exist");
  if (if_unused && exchange_has_bindings(*bindings, project, name))
    return broker_error(ErrorCode::InvalidData, "exchange still has bindings");
  exchanges.make_mut().erase(key);
  remove_bindings(bindings,
                  [&](const BindingEntry& e) { return e.first.project == project && e.second.exchange == name; });
  return BrokerReply::Deleted{};
}

// ---------------------------------------------------------------------------
// Queues.

Result<BrokerReply> BrokerStateMachine::create_queue(const ProjectId& project, const std::string& name, QueueKind kind,
                                                     bool durable, bool passive,
                                                     std::optional<std::string> dead_letter_exchange,
                                                     std::optional<std::string> dead_letter_routing_key,
                                                     const RetentionPolicy& retention,
                                                     std::optional<Uuid> exclusive_owner, bool auto_delete) {
  QV_CHECK(check_broker_name(name));
  QV_CHECK(check_retention(retention));
  ObjectKey key = key_of(project, name);
  if (const auto it = queues->find(key); it != queues->end()) {
    const Queue& q = it->second;
    if (q.kind != kind || q.durable != durable)
      return broker_error(ErrorCode::InvalidData, "queue redeclaration is incompatible");
    if (q.exclusive_owner && (!exclusive_owner || *exclusive_owner != *q.exclusive_owner))
      return broker_error(ErrorCode::AuthorizationDenied, "queue is exclusive to another connection");
    return BrokerReply::Declared{};
  }
  if (passive) return broker_error(ErrorCode::InvalidData, "passive queue does not exist");
  if (dead_letter_exchange && !dead_letter_exchange->empty() &&
      !exchanges->contains(key_of(project, *dead_letter_exchange)))
    return broker_error(ErrorCode::InvalidData, "dead-letter exchange does not exist");
  const StreamId stream = QV_TRY(allocate_stream());
  Queue q;
  q.stream = stream;
  q.kind = kind;
  q.durable = durable;
  q.dead_letter_exchange = std::move(dead_letter_exchange);
  q.dead_letter_routing_key = std::move(dead_letter_routing_key);
  q.retention = retention;
  q.exclusive_owner = exclusive_owner;
  q.auto_delete = auto_delete;
  queues.make_mut().emplace(std::move(key), std::move(q));
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::set_queue_retention(const ProjectId& project, const std::string& name,
                                                            const RetentionPolicy& retention) {
  QV_CHECK(check_retention(retention));
  const ObjectKey key = key_of(project, name);
  if (!queues->contains(key)) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  queues.make_mut().find(key)->second.retention = retention;
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::register_consumer(const ProjectId& project, const std::string& queue,
                                                          const Uuid& owner, std::uint64_t consumer) {
  ObjectKey key = key_of(project, queue);
  const auto it = queues->find(key);
  if (it == queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  if (it->second.exclusive_owner && *it->second.exclusive_owner != owner)
    return broker_error(ErrorCode::AuthorizationDenied, "queue is exclusive to another connection");
  const auto present = queue_consumers->find(key);
  if (present != queue_consumers->end() && present->second.contains({owner, consumer})) return BrokerReply::Declared{};
  queue_consumers.make_mut()[std::move(key)].insert({owner, consumer});
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::unregister_consumer(const ProjectId& project, const std::string& queue,
                                                            const Uuid& owner, std::uint64_t consumer) {
  const ObjectKey key = key_of(project, queue);
  const auto it = queue_consumers->find(key);
  if (it == queue_consumers->end()) return BrokerReply::Declared{};
  if (!it->second.contains({owner, consumer})) {
    if (!it->second.empty()) return BrokerReply::Declared{};
  }
  QueueConsumers& qc = queue_consumers.make_mut();
  auto at = qc.find(key);
  at->second.erase({owner, consumer});
  if (at->second.empty()) {
    qc.erase(at);
    if (queue_is_auto_delete(*queues, project, queue)) QV_CHECK(drop_queue(project, queue));
  }
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::release_connection(const ProjectId& project, const Uuid& owner) {
  std::set<std::string> to_drop;
  std::vector<std::string> held;
  for (auto it = queue_consumers->lower_bound(ObjectKey{project, std::string()});
       it != queue_consumers->end() && it->first.project == project; ++it) {
    const bool holds =
        std::any_of(it->second.begin(), it->second.end(), [&](const auto& pair) { return pair.first == owner; });
    if (holds) held.push_back(it->first.name);
  }
  if (!held.empty()) {
    QueueConsumers& qc = queue_consumers.make_mut();
    for (const std::string& name : held) {
      auto at = qc.find(key_of(project, name));
      std::erase_if(at->second, [&](const auto& pair) { return pair.first == owner; });
      if (at->second.empty()) {
        qc.erase(at);
        if (queue_is_auto_delete(*queues, project, name)) to_drop.insert(name);
      }
    }
  }
  for (auto it = queues->lower_bound(ObjectKey{project, std::string()});
       it != queues->end() && it->first.project == project; ++it) {
    if (it->second.exclusive_owner && *it->second.exclusive_owner == owner) to_drop.insert(it->first.name);
  }
  for (const std::string& name : to_drop) QV_CHECK(drop_queue(project, name));
  return BrokerReply::Deleted{};
}

Result<BrokerReply> BrokerStateMachine::purge_queue(const ProjectId& project, const std::string& name) {
  const auto it = queues->find(key_of(project, name));
  if (it == queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  const StreamId id = it->second.stream;
  const StreamState* current = streams.get(id);
  if (current == nullptr) return BrokerReply::MessagesDiscarded{0};
  // Find the ready records first: a queue without any is left shared.
  std::vector<std::uint64_t> ready;
  std::uint64_t index = current->records.head;
  current->records.for_each_live([&](const StreamReference& r) {
    if (r.delivery.is_ready()) ready.push_back(index);
    ++index;
    return true;
  });
  if (!ready.empty()) {
    StreamState& s = *streams.get_mut(id);
    for (const std::uint64_t i : ready) s.records.get_mut(i)->delivery = DeliveryState::acknowledged();
  }
  return BrokerReply::MessagesDiscarded{clamp32(ready.size())};
}

Result<std::uint32_t> BrokerStateMachine::queue_deletion_counts(const ProjectId& project, std::string_view name,
                                                                bool if_unused, bool if_empty) const {
  const ObjectKey key = key_of(project, name);
  const auto it = queues->find(key);
  if (it == queues->end()) return broker_error(ErrorCode::InvalidData, "queue does not exist");
  std::uint64_t ready = 0;
  if (const StreamState* s = streams.get(it->second.stream)) {
    s->records.for_each_live([&](const StreamReference& r) {
      if (r.delivery.is_ready()) ++ready;
      return ready < kMax32;
    });
  }
  if (if_unused) {
    const auto c = queue_consumers->find(key);
    if (c != queue_consumers->end() && !c->second.empty())
      return broker_error(ErrorCode::InvalidData, "queue is still in use");
  }
  if (if_empty && ready != 0) return broker_error(ErrorCode::InvalidData, "queue is not empty");
  return clamp32(ready);
}

Result<BrokerReply> BrokerStateMachine::delete_queue(const ProjectId& project, const std::string& name, bool if_unused,
                                                     bool if_empty) {
  const std::uint32_t ready = QV_TRY(queue_deletion_counts(project, name, if_unused, if_empty));
  QV_CHECK(drop_queue(project, name));
  return BrokerReply::MessagesDiscarded{ready};
}

Result<void> BrokerStateMachine::drop_queue(const ProjectId& project, std::string_view name) {
  const ObjectKey key = key_of(project, name);
  const auto it = queues->find(key);
  if (it == queues->end()) return {};
  const StreamId stream = it->second.stream;
  queues.make_mut().erase(key);
  if (queue_consumers->contains(key)) queue_consumers.make_mut().erase(key);
  remove_bindings(bindings,
                  [&](const BindingEntry& e) { return e.first.project == project && e.second.queue == name; });

  std::set<MessageId> candidates;
  std::set<Uuid> holders;  // owners of deliveries that leave with the stream
  if (const StreamState* s = streams.get(stream)) {
    s->records.for_each_live([&](const StreamReference& r) {
      candidates.insert(r.message);
      if (r.delivery.is_unacked()) holders.insert(r.delivery.owner);
      return true;
    });
  }
  streams.remove(stream);
  // A lease exists only while its owner holds an unacknowledged delivery; the
  // removed deliveries may have been an owner's last ones.
  for (const Uuid& owner : holders) {
    const OwnerKey lease{project, owner};
    if (delivery_leases->contains(lease) && !owner_has_unacked(project, owner)) delivery_leases.make_mut().erase(lease);
  }
  return reclaim_payload_candidates(project, candidates);
}

// ---------------------------------------------------------------------------
// Bindings.

Result<BrokerReply> BrokerStateMachine::bind_queue(const ProjectId& project, const std::string& exchange,
                                                   const std::string& queue, const std::string& routing_key) {
  QV_CHECK(check_routing_key(routing_key));
  if (!exchanges->contains(key_of(project, exchange)) || !queues->contains(key_of(project, queue)))
    return broker_error(ErrorCode::InvalidData, "binding endpoint does not exist");
  if (binding_exists(*bindings, project, exchange, queue, routing_key)) return BrokerReply::Declared{};
  bindings.make_mut().emplace_back(key_of(project, exchange), Binding{exchange, queue, routing_key});
  return BrokerReply::Declared{};
}

Result<BrokerReply> BrokerStateMachine::unbind_queue(const ProjectId& project, const std::string& exchange,
                                                     const std::string& queue, const std::string& routing_key) {
  QV_CHECK(check_routing_key(routing_key));
  if (!binding_exists(*bindings, project, exchange, queue, routing_key))
    return broker_error(ErrorCode::InvalidData, "binding does not exist");
  remove_bindings(bindings, [&](const BindingEntry& e) {
    return e.first.project == project && e.second.exchange == exchange && e.second.queue == queue &&
           e.second.routing_key == routing_key;
  });
  return BrokerReply::Unbound{};
}

}  // namespace qv::server::broker
