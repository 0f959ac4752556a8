#pragma once
// The broker's flow commands: queue delivery and leases, settlement and
// dead-lettering, retention, consumer groups and committed offsets. The arms
// that are not members of BrokerStateMachine are free functions over the
// state and the command's fields; the apply dispatch unpacks the command and
// wraps the result in its reply (Acknowledged, Retained, Group,
// OffsetCommitted). deliver_queue is BrokerStateMachine::fetch_queue.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/broker/reply.h"
#include "server/broker/state.h"

namespace qv::server::broker {

inline constexpr std::int64_t kDeliveryLeaseMs = 120'000;
inline constexpr std::uint64_t kDeliveryResponseBytes = 16'777'216;
inline constexpr std::uint64_t kDeliveryRecordOverhead = 1'024;

// --- delivery leases ------------------------------------------------------------

// renew_delivery_lease: extends the lease while the owner holds unacked
// records, else removes it.
Result<void> renew_delivery_lease(BrokerStateMachine& state, const ProjectId& project, const Uuid& owner,
                                  std::int64_t resolved_time_ms);
// Removes the leases of the project whose owner no longer holds an unacked
// record: for the paths that remove records (queue drop, connection release),
// so that no lease outlives its deliveries.
void drop_orphaned_delivery_leases(BrokerStateMachine& state, const ProjectId& project);

// --- settlement -------------------------------------------------------------------

// ack (is_ack, requeue false) and nack.
Result<void> settle(BrokerStateMachine& state, const ProjectId& project, std::string_view queue, const Uuid& owner,
                    std::uint64_t consumer, std::uint64_t delivery_tag, bool multiple, bool is_ack, bool requeue);
Result<void> validate_settlement(const BrokerStateMachine& state, const ProjectId& project, std::string_view queue,
                                 const Uuid& owner, std::uint64_t consumer, std::uint64_t delivery_tag, bool multiple);
Result<void> validate_dead_letter_appends(const BrokerStateMachine& state, const ProjectId& project,
                                          std::string_view queue, const Uuid& owner, std::uint64_t consumer,
                                          std::uint64_t delivery_tag, bool multiple);

// --- retention --------------------------------------------------------------------

struct RetentionTrim {
  std::uint64_t removed_references = 0;
  std::set<MessageId> candidates;
};
// The whole retain command: group expiry, lease expiry, trimming, release.
Result<BrokerReply::Retained> apply_retain(BrokerStateMachine& state, const ProjectId& project,
                                           std::int64_t resolved_time_ms);
// The trimming step alone.
Result<RetentionTrim> retain_streams(BrokerStateMachine& state, const ProjectId& project, std::int64_t now_ms);

// --- consumer groups --------------------------------------------------------------

inline constexpr std::uint32_t kMinSessionTimeoutMs = 1'000;
inline constexpr std::uint32_t kMaxSessionTimeoutMs = 86'400'000;
inline constexpr std::size_t kMaxGroupProtocols = 128;
inline constexpr std::size_t kMaxGroupMetadataBytes = 16'777'216;

// Session timeout range, protocol count, protocol names and metadata size.
Result<void> validate_group_member(std::uint32_t session_timeout_ms, const ByteMap& protocols);
// The smallest protocol name every member lists.
Result<std::string> select_group_protocol(const std::map<std::string, GroupMember>& members);
BrokerReply::Group group_reply(const GroupState& group);
// now - last_heartbeat_ms (saturating) >= session_timeout_ms.
bool group_member_expired(const GroupMember& member, std::int64_t now_ms) noexcept;

Result<void> commit_offset(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                           std::string_view topic, std::int32_t partition, std::uint64_t offset,
                           std::optional<std::int32_t> generation, const std::optional<std::string>& member);
Result<BrokerReply::Group> join_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                                      std::string_view member, std::uint32_t session_timeout_ms,
                                      std::int64_t resolved_time_ms, ByteMap protocols);
Result<BrokerReply::Group> sync_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                                      std::int32_t generation, ByteMap assignments);
Result<BrokerReply::Group> leave_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                                       std::string_view member);
Result<void> heartbeat_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                             std::int32_t generation, std::string_view member, std::int64_t resolved_time_ms);

// --- partition assignment ---------------------------------------------------------

// Member -> Kafka consumer-protocol assignment (version 0), when every
// member's metadata for the group's protocol is a readable subscription.
std::optional<ByteMap> rebalanced_assignment(const BrokerStateMachine& state, const ProjectId& project,
                                             const GroupState& group);
// member -> (topic -> partitions in placement order)
using PartitionDistribution = std::map<std::string, std::map<std::string, std::vector<std::int32_t>>>;
PartitionDistribution balance_partitions_by_lag(
    const std::map<std::string, std::vector<std::string>>& subscriptions,
    const std::map<std::pair<std::string, std::int32_t>, std::uint64_t>& lags);
Bytes encode_partition_assignment(const std::map<std::string, std::vector<std::int32_t>>& topics);
// The topic names of a Kafka consumer-protocol subscription (duplicates
// kept); none when the bytes are not one.
std::optional<std::vector<std::string>> read_consumer_subscription(std::span<const std::uint8_t> metadata);

}  // namespace qv::server::broker
