#pragma once
// The broker state: exchanges, queues, bindings, topics, consumer groups and
// the tables of streams, messages and payload segment files.
//
// A state is shared between database versions. Every collection sits behind
// a copy-on-write handle or in a persistent table, so copying a state costs
// constant time and a command copies only what it changes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "server/broker/records.h"
#include "storage/cow_arc.h"
#include "storage/segment_store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server::broker {

template <typename T>
using Result = types::Result<T>;
using types::Error;
using types::ErrorCode;

struct BrokerCommand;
struct BrokerReply;
struct PayloadRecord;
struct Delivery;
struct KafkaBatchRecord;

// ---------------------------------------------------------------------------
// Objects keyed by (project, name).

struct Topic {
  std::vector<StreamId> partitions;  // index = partition number; 1 to 4096
  RetentionPolicy retention;
  friend bool operator==(const Topic&, const Topic&) = default;
};

struct Exchange {
  AmqpExchangeKind kind = AmqpExchangeKind::Direct;
  bool durable = false;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

struct Queue {
  StreamId stream;
  QueueKind kind = QueueKind::Classic;
  bool durable = false;
  std::optional<std::string> dead_letter_exchange;  // "" names the default exchange
  std::optional<std::string> dead_letter_routing_key;
  RetentionPolicy retention;
  std::optional<Uuid> exclusive_owner;
  bool auto_delete = false;
  friend bool operator==(const Queue&, const Queue&) = default;
};

struct Binding {
  std::string exchange;
  std::string queue;
  std::string routing_key;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// One bindings entry: the key's name always equals binding.exchange.
using BindingEntry = std::pair<ObjectKey, Binding>;
// Registered consumers of one queue: (connection owner, consumer number).
using ConsumerSet = std::set<std::pair<Uuid, std::uint64_t>>;

// ---------------------------------------------------------------------------
// Streams.

struct StreamReference {
  std::uint64_t offset = 0;
  MessageId message;
  DeliveryState delivery;
  bool redelivered = false;
  std::uint32_t death_count = 0;
  std::optional<std::string> current_exchange;
  std::optional<std::string> current_routing_key;
  friend bool operator==(const StreamReference&, const StreamReference&) = default;
};

}  // namespace qv::server::broker

namespace qv::graph {
// Page sizes the broker's tables have always had; front release drops whole
// runs of pages, so the page size decides which slots leave together.
template <>
inline constexpr std::uint64_t page_capacity<server::broker::StreamReference> = 146;
}  // namespace qv::graph

namespace qv::server::broker {

// The record list of one stream. References before `head` were trimmed.
class StreamRecords {
 public:
  static constexpr std::uint64_t kPageCapacity = 146;

  graph::PagedVec<StreamReference> pages;
  std::uint64_t head = 0;

  std::uint64_t len() const noexcept { return pages.len(); }
  // Live references: len - head.
  std::uint64_t live() const noexcept { return pages.len() - head; }
  const StreamReference* get(std::uint64_t index) const noexcept { return pages.get(index); }
  StreamReference* get_mut(std::uint64_t index) { return pages.get_mut(index); }
  void push_back(StreamReference reference) { pages.push(std::move(reference)); }

  // Walks indexes head .. len in order, ending at the first missing reference.
  template <typename F>
  void for_each_live(F&& f) const {
    const std::uint64_t n = pages.len();
    for (std::uint64_t i = head; i < n; ++i) {
      const StreamReference* r = pages.get(i);
      if (r == nullptr) return;
      if (!f(*r)) return;
    }
  }

  friend bool operator==(const StreamRecords& a, const StreamRecords& b);
};

struct StreamState {
  std::uint64_t base_offset = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t retained_bytes = 0;
  StreamRecords records;
  // Index in `records` of the live record with offset o (o within the live range).
  std::uint64_t index_of(std::uint64_t o) const noexcept { return records.head + (o - base_offset); }
  friend bool operator==(const StreamState&, const StreamState&) = default;
};

// StreamId to shared StreamState. Keys hold the id in the high half; the
// low-half form is still found (older states used it).
class StreamTable {
 public:
  using Map = graph::PersistentMap<storage::CowArc<StreamState>>;

  const StreamState* get(StreamId id) const noexcept;
  // The stream made unique for change, or null when absent.
  StreamState* get_mut(StreamId id);
  bool contains_key(StreamId id) const noexcept { return get(id) != nullptr; }
  std::optional<storage::CowArc<StreamState>> remove(StreamId id);
  void insert(StreamId id, StreamState state);
  std::uint64_t len() const noexcept { return map.len(); }
  // (id, stream) in ascending key order.
  template <typename F>
  void for_each(F&& f) const {
    auto it = map.iter();
    while (const auto* e = it.next()) f(id_of(e->key), *e->value);
  }
  template <typename P>
  void retain(P&& keep) {
    std::vector<graph::MapKey> drop;
    auto it = map.iter();
    while (const auto* e = it.next())
      if (!keep(id_of(e->key), *e->value)) drop.push_back(e->key);
    for (graph::MapKey k : drop) map.remove(k);
  }
  static StreamId id_of(graph::MapKey key) noexcept {
    return StreamId{graph::key_high(key) != 0 ? graph::key_high(key) : graph::key_low(key)};
  }

  Map map;
  friend bool operator==(const StreamTable& a, const StreamTable& b);
};

// ---------------------------------------------------------------------------
// Messages and payload segments.

struct StoredPayloadRecord {
  MessageId id;
  std::int64_t resolved_time_ms = 0;
  std::uint64_t segment = 0;
  storage::SegmentRecordLocation location;
  std::uint64_t retained_bytes = 0;
  std::uint64_t payload_bytes = 0;
  std::array<std::uint8_t, 32> checksum{};
  std::optional<std::int64_t> kafka_time_ms;
  friend bool operator==(const StoredPayloadRecord&, const StoredPayloadRecord&) = default;
};

}  // namespace qv::server::broker

namespace qv::graph {
template <>
inline constexpr std::uint64_t page_capacity<std::optional<server::broker::StoredPayloadRecord>> = 157;
}  // namespace qv::graph

namespace qv::server::broker {

// Every live message by id: entry i is message base + i; released entries are
// empty and leave only from the front.
class MessageTable {
 public:
  static constexpr std::uint64_t kPageCapacity = 157;

  graph::PagedVec<std::optional<StoredPayloadRecord>> pages;
  MessageId base;
  std::uint64_t count = 0;

  const StoredPayloadRecord* get(MessageId id) const noexcept;
  StoredPayloadRecord* get_mut(MessageId id);
  // Appends at id == base + length (the base is taken from an empty table).
  Result<void> insert(StoredPayloadRecord record);
  std::uint64_t len() const noexcept { return pages.len(); }
  // Present entries in ascending id order. Pages that are not stored hold
  // only released slots and are skipped whole: a table whose ids span far
  // more slots than it has messages costs its pages, not its span.
  template <typename F>
  void for_each(F&& f) const {
    const auto* dir = pages.directory();
    if (dir == nullptr) return;
    const std::uint64_t n = pages.len();
    for (std::uint64_t start = 0; start < n; start += kPageCapacity) {
      std::uint64_t p = 0;
      if (__builtin_add_overflow(dir->base_page, start / kPageCapacity, &p)) return;
      const auto* page = dir->page(p);
      if (page == nullptr) continue;
      const std::uint64_t count = std::min({kPageCapacity, n - start, page->size()});
      const std::optional<StoredPayloadRecord>* e = page->data();
      for (std::uint64_t k = 0; k < count; ++k)
        if (e[k]) f(MessageId{base.value + start + k}, *e[k]);
    }
  }
  friend bool operator==(const MessageTable& a, const MessageTable& b);
};

struct BrokerPayloadSegment {
  std::uint64_t id = 0;
  storage::SegmentDescriptor descriptor;
  std::uint32_t live_records = 0;
  std::optional<IngressMetadata> shared_amqp_ingress;
  std::optional<IngressMetadata> shared_kafka_ingress;
  std::uint64_t shared_ingress_bytes = 0;
  friend bool operator==(const BrokerPayloadSegment&, const BrokerPayloadSegment&) = default;
};

// Segment id to shared BrokerPayloadSegment (id in the key's high half).
class PayloadSegmentTable {
 public:
  using Map = graph::PersistentMap<storage::CowArc<BrokerPayloadSegment>>;

  const BrokerPayloadSegment* get(std::uint64_t id) const noexcept;
  BrokerPayloadSegment* get_mut(std::uint64_t id);
  bool contains_key(std::uint64_t id) const noexcept { return get(id) != nullptr; }
  // The previous entry under the id, if any.
  std::optional<storage::CowArc<BrokerPayloadSegment>> insert(std::uint64_t id, BrokerPayloadSegment segment);
  std::optional<storage::CowArc<BrokerPayloadSegment>> remove(std::uint64_t id);
  std::uint64_t len() const noexcept { return map.len(); }
  template <typename F>
  void for_each(F&& f) const {
    auto it = map.iter();
    while (const auto* e = it.next()) f(graph::key_high(e->key), *e->value);
  }
  static graph::MapKey key(std::uint64_t id) noexcept { return graph::map_key(id, 0); }

  Map map;
  friend bool operator==(const PayloadSegmentTable& a, const PayloadSegmentTable& b);
};

// ---------------------------------------------------------------------------
// Consumer groups.

struct GroupMember {
  ByteMap protocols;
  std::uint32_t session_timeout_ms = 0;
  std::int64_t last_heartbeat_ms = 0;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupState {
  std::int32_t generation = 0;
  std::string leader;
  std::map<std::string, GroupMember> members;
  std::string protocol;
  ByteMap assignments;
  std::map<std::pair<std::string, std::int32_t>, std::uint64_t> offsets;  // (topic, partition)
  friend bool operator==(const GroupState&, const GroupState&) = default;
};

// ---------------------------------------------------------------------------
// Report rows.

struct QueueInfo {
  std::uint64_t message_count = 0;    // ready or unacked live records
  std::uint64_t available_count = 0;  // ready for delivery
  QueueKind kind = QueueKind::Classic;
};

struct QueueMetrics {
  std::string name;
  QueueKind kind = QueueKind::Classic;
  std::uint64_t message_count = 0;
  std::uint64_t available_count = 0;
  std::uint64_t retained_bytes = 0;
  std::optional<std::uint64_t> retention_ms;
  friend bool operator==(const QueueMetrics&, const QueueMetrics&) = default;
};

struct TopicMetrics {
  std::string name;
  std::uint16_t partition = 0;
  std::uint64_t base_offset = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t record_count = 0;
  std::uint64_t retained_bytes = 0;
  std::optional<std::uint64_t> retention_ms;
  friend bool operator==(const TopicMetrics&, const TopicMetrics&) = default;
};

struct ExchangeMetrics {
  std::string name;
  AmqpExchangeKind kind = AmqpExchangeKind::Direct;
  bool durable = false;
  std::uint64_t binding_count = 0;
  friend bool operator==(const ExchangeMetrics&, const ExchangeMetrics&) = default;
};

struct ConsumerLagMetrics {
  std::string group;
  std::string topic;
  std::int32_t partition = 0;
  std::uint64_t committed_offset = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t lag = 0;
  friend bool operator==(const ConsumerLagMetrics&, const ConsumerLagMetrics&) = default;
};

// ---------------------------------------------------------------------------

// Limits shared by the commands and their checks.
inline constexpr std::uint64_t kMaxPayloadBytes = 268435456;  // 256 MiB
inline constexpr std::uint32_t kMaxTopicPartitions = 4096;
inline constexpr std::size_t kMaxNameBytes = 255;

// Name rule: 1 to 255 bytes, no byte below 0x20 and no 0x7F.
bool valid_broker_name(std::string_view name) noexcept;
// Routing-key rule: at most 255 bytes, no control byte.
bool valid_routing_key(std::string_view key) noexcept;
// The name rule as an error: "broker name is empty, oversized, or contains control bytes".
Result<void> check_broker_name(std::string_view name);
Result<void> check_routing_key(std::string_view key);
// Positive bounds, age within the signed timestamp range.
Result<void> check_retention(const RetentionPolicy& retention);

// Whether a binding with `pattern` routes `key` on an exchange of `kind`
// (any kind number other than 0 and 1 matches as a topic exchange).
bool route_matches(std::uint8_t kind, std::string_view pattern, std::string_view key) noexcept;

// Target streams of a publish: ascending, without repeats.
using TargetSet = std::vector<StreamId>;

class BrokerStateMachine {
 public:
  using Topics = std::map<ObjectKey, Topic>;
  using Exchanges = std::map<ObjectKey, Exchange>;
  using Queues = std::map<ObjectKey, Queue>;
  using Bindings = std::vector<BindingEntry>;
  using Groups = std::map<ObjectKey, storage::CowArc<GroupState>>;
  using DeliveryLeases = std::map<OwnerKey, std::int64_t>;
  using QueueConsumers = std::map<ObjectKey, ConsumerSet>;

  // Fields in the order of the stored form.
  std::uint64_t next_message_id = 0;
  std::uint64_t next_stream_id = 0;
  std::uint64_t next_payload_segment_id = 0;
  MessageTable payloads;
  PayloadSegmentTable payload_segments;
  storage::CowArc<Topics> topics;
  storage::CowArc<Exchanges> exchanges;
  storage::CowArc<Queues> queues;
  storage::CowArc<Bindings> bindings;
  StreamTable streams;
  storage::CowArc<Groups> groups;
  storage::CowArc<DeliveryLeases> delivery_leases;
  storage::CowArc<QueueConsumers> queue_consumers;

  friend bool operator==(const BrokerStateMachine&, const BrokerStateMachine&) = default;

  // --- state model (state.cpp) -------------------------------------------
  Result<StreamId> allocate_stream();
  Result<StreamId> partition_stream(const ProjectId& project, std::string_view topic, std::int32_t partition) const;
  Result<std::uint64_t> resolve_offset(const StreamState& stream, const StreamOffset& offset) const;

  // --- application (state_machine.cpp) -----------------------------------
  Result<BrokerReply> apply(BrokerCommand command, const storage::SegmentStore& segments);

  // --- object lifecycle (lifecycle.cpp) ------------------------------------
  // The arms of the lifecycle commands, one per kind, taking the command's fields.
  Result<BrokerReply> create_topic(const ProjectId& project, const std::string& name, std::uint32_t partitions,
                                   const RetentionPolicy& retention);
  Result<BrokerReply> set_topic_retention(const ProjectId& project, const std::string& name,
                                          const RetentionPolicy& retention);
  Result<BrokerReply> delete_topic(const ProjectId& project, const std::string& name);
  Result<BrokerReply> clear_topic(const ProjectId& project, const std::string& name);
  Result<BrokerReply> create_exchange(const ProjectId& project, const std::string& name, AmqpExchangeKind kind,
                                      bool durable, bool passive);
  Result<BrokerReply> create_queue(const ProjectId& project, const std::string& name, QueueKind kind, bool durable,
                                   bool passive, std::optional<std::string> dead_letter_exchange,
                                   std::optional<std::string> dead_letter_routing_key, const RetentionPolicy& retention,
                                   std::optional<Uuid> exclusive_owner, bool auto_delete);
  Result<BrokerReply> set_queue_retention(const ProjectId& project, const std::string& name,
                                          const RetentionPolicy& retention);
  Result<BrokerReply> register_consumer(const ProjectId& project, const std::string& queue, const Uuid& owner,
                                        std::uint64_t consumer);
  Result<BrokerReply> unregister_consumer(const ProjectId& project, const std::string& queue, const Uuid& owner,
                                          std::uint64_t consumer);
  Result<BrokerReply> release_connection(const ProjectId& project, const Uuid& owner);
  Result<BrokerReply> bind_queue(const ProjectId& project, const std::string& exchange, const std::string& queue,
                                 const std::string& routing_key);
  Result<BrokerReply> unbind_queue(const ProjectId& project, const std::string& exchange, const std::string& queue,
                                   const std::string& routing_key);
  Result<BrokerReply> purge_queue(const ProjectId& project, const std::string& name);
  Result<BrokerReply> delete_queue(const ProjectId& project, const std::string& name, bool if_unused, bool if_empty);
  Result<BrokerReply> delete_exchange(const ProjectId& project, const std::string& name, bool if_unused);

  Result<void> drop_queue(const ProjectId& project, std::string_view name);
  Result<std::uint32_t> queue_deletion_counts(const ProjectId& project, std::string_view name, bool if_unused,
                                              bool if_empty) const;
  static bool queue_is_auto_delete(const Queues& queues, const ProjectId& project, std::string_view name);
  static bool exchange_has_bindings(const Bindings& bindings, const ProjectId& project, std::string_view exchange);
  // Message ids of a stream's live records, added to `out` (none for an absent stream).
  void gather_stream_messages(StreamId stream, std::set<MessageId>& out) const;

  // --- project removal (project.cpp) -------------------------------------
  bool project_is_empty(const ProjectId& project) const;
  Result<void> drop_project(const ProjectId& project);

  // --- routing and publishing (routing.cpp, publish.cpp) -------------------
  Result<TargetSet> amqp_targets(const ProjectId& project, std::string_view exchange,
                                 std::string_view routing_key) const;
  static bool binding_exists(const Bindings& bindings, const ProjectId& project, std::string_view exchange,
                             std::string_view queue, std::string_view routing_key);
  Result<std::uint64_t> append_reference_with_route(StreamId stream, MessageId message,
                                                    std::optional<std::string> current_exchange,
                                                    std::optional<std::string> current_routing_key,
                                                    std::uint32_t death_count);
  Result<std::uint64_t> append_initial_references_batch(StreamId stream, std::span<const MessageId> messages);
  Result<BrokerReply> publish_raw_kafka_batch(const ProjectId& project, StreamId stream,
                                              std::uint64_t expected_first_offset, std::uint32_t record_count,
                                              std::int64_t resolved_time_ms, std::vector<KafkaBatchRecord> records,
                                              const storage::SegmentStore& segments);

  // --- payload segments, release and accounting (payload segment files) ---
  // Declared here for the publishing and lifecycle arms; defined beside the
  // segment writers.
  Result<std::uint64_t> allocate_payload_segment_with_shared_ingress(
      storage::SegmentDescriptor descriptor, std::uint32_t live_records,
      std::optional<IngressMetadata> shared_amqp_ingress, std::optional<IngressMetadata> shared_kafka_ingress);
  Result<MessageId> allocate_message_in_segment(MessageId id, std::int64_t resolved_time_ms,
                                                const IngressMetadata& ingress, Bytes payload, std::uint64_t segment,
                                                storage::SegmentRecordLocation location);
  Result<void> remove_payload(MessageId id);
  Result<void> reclaim_payload_candidates(const ProjectId& project, const std::set<MessageId>& candidates);
  static Result<std::uint64_t> accounted_payload_bytes(const PayloadSegmentTable& segments, std::uint64_t segment,
                                                       std::uint64_t retained_bytes);
  Result<void> validate_payload_segments(const storage::SegmentStore& segments) const;
  std::vector<storage::SegmentDescriptor> payload_segment_descriptors() const;
  // Every payload segment's descriptor in the table's own order, repeats
  // included: the list a snapshot manifest carries and its readers compare.
  std::vector<storage::SegmentDescriptor> payload_segment_list() const;
  std::optional<storage::SegmentDescriptor> newest_payload_segment_after(MessageId after) const;

  // --- delivery, settlement, retention, groups (flow command files) --------
  Result<std::vector<Delivery>> fetch_queue(const ProjectId& project, std::string_view queue,
                                            const StreamOffset& offset, std::uint32_t maximum, const Uuid& owner,
                                            std::uint64_t consumer, bool automatic_ack, std::int64_t resolved_time_ms,
                                            const storage::SegmentStore& segments);
  void release_delivery_lease(const ProjectId& project, const Uuid& owner);
  void expire_delivery_leases(const ProjectId& project, std::int64_t now_ms);
  bool owner_has_unacked(const ProjectId& project, const Uuid& owner) const;
  std::optional<QueueInfo> queue_info(const ProjectId& project, std::string_view queue) const;
  Result<void> expire_group_members(const ProjectId& project, std::int64_t now_ms);

  // --- audit (audit.cpp) ---------------------------------------------------
  Result<void> validate_state() const;

  // --- validation (validation.cpp) -----------------------------------------
  Result<void> validate_command(const BrokerCommand& command) const;
  // The message counter takes `count` more ids, and each stream `count` more offsets.
  Result<void> validate_stream_appends(std::span<const StreamId> streams, std::uint64_t count) const;

  // --- reports (metrics.cpp) -----------------------------------------------
  std::vector<QueueMetrics> queue_metrics(const ProjectId& project) const;
  std::vector<TopicMetrics> topic_metrics(const ProjectId& project) const;
  std::vector<ExchangeMetrics> exchange_metrics(const ProjectId& project) const;
  std::vector<ConsumerLagMetrics> consumer_lag_metrics(const ProjectId& project) const;
};

// Shorthand for the broker's own errors: fixed message, not retryable.
inline std::unexpected<Error> broker_error(ErrorCode code, std::string_view message) {
  return std::unexpected<Error>(Error(code, std::string(message)));
}

}  // namespace qv::server::broker
