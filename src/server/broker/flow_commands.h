#pragma once
// The broker's flow commands: queue delivery and leases, settlement and
// dead-lettering, retention, consumer groups and committed offsets. Each arm
// is a free function over the state and the command's fields; the apply
// dispatch unpacks the command and wraps the result in its reply
// (Deliveries, Acknowledged, Retained, Group, OffsetCommitted).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "server/broker/groups.h"
#include "storage/segment_store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

class BrokerStateMachine;
struct StreamOffset;
struct Delivery;
enum class QueueKind : std::uint8_t;

inline constexpr std::int64_t kDeliveryLeaseMs = 120'000;
inline constexpr std::uint64_t kDeliveryResponseBytes = 16'777'216;
inline constexpr std::uint64_t kDeliveryRecordOverhead = 1'024;

// --- delivery and leases ----------------------------------------------------

// deliver_queue. Ascending offset order.
types::Result<std::vector<Delivery>> fetch_queue(BrokerStateMachine& state, types::ProjectId project,
                                                 std::string_view queue, const StreamOffset& offset,
                                                 std::uint32_t maximum, types::Uuid owner, std::uint64_t consumer,
                                                 bool automatic_ack, std::int64_t resolved_time_ms,
                                                 const storage::SegmentStore& segments);
// renew_delivery_lease.
types::Result<void> renew_delivery_lease(BrokerStateMachine& state, types::ProjectId project, types::Uuid owner,
                                         std::int64_t resolved_time_ms);
// release_delivery_lease: the owner's unacked records of the project's
// classic queues go back to ready, redelivered.
void release_delivery_lease(BrokerStateMachine& state, types::ProjectId project, types::Uuid owner);
void expire_delivery_leases(BrokerStateMachine& state, types::ProjectId project, std::int64_t now_ms);
bool owner_has_unacked(const BrokerStateMachine& state, types::ProjectId project, types::Uuid owner);
// Removes the leases of owners that no longer hold an unacked record in the
// project; for paths that drop records (queue drop, connection release).
void drop_orphaned_delivery_leases(BrokerStateMachine& state, types::ProjectId project);

struct QueueInfo {
  std::uint64_t message_count = 0;    // ready or unacked
  std::uint64_t available_count = 0;  // deliverable now
  QueueKind kind{};
};
std::optional<QueueInfo> queue_info(const BrokerStateMachine& state, types::ProjectId project,
                                    std::string_view queue);

// --- settlement ---------------------------------------------------------------

// ack (is_ack, requeue false) and nack.
types::Result<void> settle(BrokerStateMachine& state, types::ProjectId project, std::string_view queue,
                           types::Uuid owner, std::uint64_t consumer, std::uint64_t delivery_tag, bool multiple,
                           bool is_ack, bool requeue);
types::Result<void> validate_settlement(const BrokerStateMachine& state, types::ProjectId project,
                                        std::string_view queue, types::Uuid owner, std::uint64_t consumer,
                                        std::uint64_t delivery_tag, bool multiple);
types::Result<void> validate_dead_letter_appends(const BrokerStateMachine& state, types::ProjectId project,
                                                 std::string_view queue, types::Uuid owner, std::uint64_t consumer,
                                                 std::uint64_t delivery_tag, bool multiple);

// --- retention ----------------------------------------------------------------

struct RetainedCounts {
  std::uint64_t removed_references = 0;
  std::uint64_t removed_payloads = 0;
};
struct RetentionTrim {
  std::uint64_t removed_references = 0;
  std::set<types::MessageId> candidates;
};
// The whole retain command: group expiry, lease expiry, trimming, release.
types::Result<RetainedCounts> apply_retain(BrokerStateMachine& state, types::ProjectId project,
                                           std::int64_t resolved_time_ms);
// The trimming step alone.
types::Result<RetentionTrim> retain_streams(BrokerStateMachine& state, types::ProjectId project, std::int64_t now_ms);

// --- consumer groups ----------------------------------------------------------

types::Result<void> commit_offset(BrokerStateMachine& state, types::ProjectId project, std::string_view group,
                                  std::string_view topic, std::int32_t partition, std::uint64_t offset,
                                  std::optional<std::int32_t> generation, std::optional<std::string_view> member);
types::Result<GroupReply> join_group(BrokerStateMachine& state, types::ProjectId project, std::string_view group,
                                     std::string_view member, std::uint32_t session_timeout_ms,
                                     std::int64_t resolved_time_ms, ByteMap protocols);
types::Result<GroupReply> sync_group(BrokerStateMachine& state, types::ProjectId project, std::string_view group,
                                     std::int32_t generation, ByteMap assignments);
types::Result<GroupReply> leave_group(BrokerStateMachine& state, types::ProjectId project, std::string_view group,
                                      std::string_view member);
types::Result<void> heartbeat_group(BrokerStateMachine& state, types::ProjectId project, std::string_view group,
                                    std::int32_t generation, std::string_view member, std::int64_t resolved_time_ms);
types::Result<void> expire_group_members(BrokerStateMachine& state, types::ProjectId project, std::int64_t now_ms);

// --- partition assignment -------------------------------------------------------

// Member -> Kafka consumer-protocol assignment (version 0), when every
// member's metadata for the group's protocol is a readable subscription.
std::optional<ByteMap> rebalanced_assignment(const BrokerStateMachine& state, types::ProjectId project,
                                             const GroupState& group);
// member -> (topic -> partitions in placement order)
using PartitionDistribution = std::map<std::string, std::map<std::string, std::vector<std::int32_t>>>;
PartitionDistribution balance_partitions_by_lag(
    const std::map<std::string, std::vector<std::string>>& subscriptions,
    const std::map<std::pair<std::string, std::int32_t>, std::uint64_t>& lags);
std::vector<std::uint8_t> encode_partition_assignment(const std::map<std::string, std::vector<std::int32_t>>& topics);
// The topic names of a Kafka consumer-protocol subscription; none when the
// bytes are not one.
std::optional<std::vector<std::string>> read_consumer_subscription(std::span<const std::uint8_t> metadata);

}  // namespace qv::server
