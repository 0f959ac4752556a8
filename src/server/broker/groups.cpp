#include <limits>

#include "server/broker/flow_commands.h"

namespace qv::server::broker {

using types::fail;

Result<void> validate_group_member(std::uint32_t session_timeout_ms, const ByteMap& protocols) {
  if (session_timeout_ms < kMinSessionTimeoutMs || session_timeout_ms > kMaxSessionTimeoutMs) {
    return fail(ErrorCode::InvalidData, "Kafka group session timeout must be 1000..=86400000 milliseconds");
  }
  if (protocols.empty() || protocols.size() > kMaxGroupProtocols) {
    return fail(ErrorCode::InvalidData, "Kafka group member protocol set is empty or excessive");
  }
  for (const auto& [name, metadata] : protocols) {
    QV_CHECK(check_broker_name(name));
    if (metadata.size() > kMaxGroupMetadataBytes) {
      return fail(ErrorCode::Backpressure, "Kafka group member metadata exceeds 16 MiB");
    }
  }
  return {};
}

Result<std::string> select_group_protocol(const std::map<std::string, GroupMember>& members) {
  if (members.empty()) return fail(ErrorCode::InvalidData, "consumer group has no members");
  auto it = members.begin();
  // Candidates stay in ascending order, so the first survivor is the smallest.
  std::vector<const std::string*> candidates;
  for (const auto& [name, _] : it->second.protocols) candidates.push_back(&name);
  for (++it; it != members.end() && !candidates.empty(); ++it) {
    const ByteMap& theirs = it->second.protocols;
    std::erase_if(candidates, [&](const std::string* c) { return !theirs.contains(*c); });
  }
  if (candidates.empty()) return fail(ErrorCode::InvalidData, "consumer group has no common assignment protocol");
  return *candidates.front();
}

BrokerReply::Group group_reply(const GroupState& group) {
  BrokerReply::Group reply;
  reply.generation = group.generation;
  reply.leader = group.leader;
  reply.protocol = group.protocol;
  reply.members.reserve(group.members.size());
  for (const auto& [id, member] : group.members) {
    reply.members.push_back(id);
    auto found = member.protocols.find(group.protocol);
    reply.metadata.emplace(id, found == member.protocols.end() ? Bytes{} : found->second);
  }
  return reply;
}

bool group_member_expired(const GroupMember& member, std::int64_t now_ms) noexcept {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_ms, member.last_heartbeat_ms, &elapsed)) {
    elapsed = now_ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return elapsed >= static_cast<std::int64_t>(member.session_timeout_ms);
}

}  // namespace qv::server::broker
