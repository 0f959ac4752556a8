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

namespace {

Result<void> raise_generation(GroupState& g) {
  if (g.generation == std::numeric_limits<std::int32_t>::max()) {
    return broker_error(ErrorCode::Internal, "group generation exhausted");
  }
  g.generation += 1;
  return {};
}

// After members left: keep the leader if it stayed, else the smallest id.
Result<void> settle_leadership(GroupState& g) {
  if (g.members.empty()) {
    g.leader.clear();
    g.protocol.clear();
    return {};
  }
  if (!g.members.contains(g.leader)) g.leader = g.members.begin()->first;
  g.protocol = QV_TRY(select_group_protocol(g.members));
  return {};
}

GroupState* group_mut(BrokerStateMachine& state, const ObjectKey& key) {
  if (!state.groups->contains(key)) return nullptr;
  return &state.groups.make_mut().find(key)->second.make_mut();
}

}  // namespace

Result<void> BrokerStateMachine::expire_group_members(const ProjectId& project, std::int64_t now_ms) {
  std::vector<ObjectKey> keys;
  for (auto it = groups->lower_bound(ObjectKey{project, {}}); it != groups->end() && it->first.project == project;
       ++it) {
    for (const auto& [id, member] : it->second->members) {
      if (group_member_expired(member, now_ms)) {
        keys.push_back(it->first);
        break;
      }
    }
  }
  for (const ObjectKey& key : keys) {
    GroupState* g = group_mut(*this, key);
    if (g == nullptr) return broker_error(ErrorCode::Internal, "expiring consumer group disappeared");
    std::erase_if(g->members, [&](const auto& m) { return group_member_expired(m.second, now_ms); });
    QV_CHECK(raise_generation(*g));
    g->assignments.clear();
    QV_CHECK(settle_leadership(*g));
  }
  return {};
}

Result<void> commit_offset(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                           std::string_view topic, std::int32_t partition, std::uint64_t offset,
                           std::optional<std::int32_t> generation, const std::optional<std::string>& member) {
  QV_CHECK(state.partition_stream(project, topic, partition));
  const ObjectKey key{project, std::string(group)};
  auto found = state.groups->find(key);
  if (found == state.groups->end()) return broker_error(ErrorCode::InvalidData, "consumer group does not exist");
  if (generation || member) {
    const GroupState& g = *found->second;
    if (!generation || !member || *generation != g.generation || !g.members.contains(*member)) {
      return broker_error(ErrorCode::TransactionConflict, "consumer group generation or member changed");
    }
  }
  group_mut(state, key)->offsets.insert_or_assign({std::string(topic), partition}, offset);
  return {};
}

Result<BrokerReply::Group> join_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                                      std::string_view member, std::uint32_t session_timeout_ms,
                                      std::int64_t resolved_time_ms, ByteMap protocols) {
  QV_CHECK(check_broker_name(group));
  QV_CHECK(check_broker_name(member));
  QV_CHECK(validate_group_member(session_timeout_ms, protocols));
  QV_CHECK(state.expire_group_members(project, resolved_time_ms));
  const ObjectKey key{project, std::string(group)};
  if (!state.groups->contains(key)) {
    GroupState fresh;
    fresh.leader = std::string(member);
    state.groups.make_mut().emplace(key, storage::CowArc<GroupState>(std::move(fresh)));
  }
  GroupState& g = *group_mut(state, key);
  auto existing = g.members.find(std::string(member));
  const bool changed = existing == g.members.end() || existing->second.protocols != protocols ||
                       existing->second.session_timeout_ms != session_timeout_ms;
  g.members.insert_or_assign(std::string(member),
                             GroupMember{std::move(protocols), session_timeout_ms, resolved_time_ms});
  if (g.leader.empty()) g.leader = std::string(member);
  std::string selected = QV_TRY(select_group_protocol(g.members));
  if (changed || selected != g.protocol) {
    g.protocol = std::move(selected);
    QV_CHECK(raise_generation(g));
    g.assignments.clear();
  }
  return group_reply(g);
}

Result<BrokerReply::Group> sync_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                                      std::int32_t generation, ByteMap assignments) {
  const ObjectKey key{project, std::string(group)};
  GroupState* g = group_mut(state, key);
  if (g == nullptr) return broker_error(ErrorCode::InvalidData, "consumer group does not exist");
  if (generation != g->generation) {
    return broker_error(ErrorCode::TransactionConflict, "consumer group generation changed");
  }
  if (!assignments.empty()) {
    bool ok = assignments.size() == g->members.size();
    for (const auto& [id, _] : assignments) ok = ok && g->members.contains(id);
    if (!ok) return broker_error(ErrorCode::InvalidData, "group sync must install one assignment per member");
    g->assignments = std::move(assignments);
  }
  std::optional<ByteMap> computed = rebalanced_assignment(state, project, *g);
  g = group_mut(state, key);
  if (g == nullptr) return broker_error(ErrorCode::Internal, "group disappeared during sync");
  if (computed) g->assignments = std::move(*computed);
  return group_reply(*g);
}

Result<BrokerReply::Group> leave_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                                       std::string_view member) {
  const ObjectKey key{project, std::string(group)};
  auto found = state.groups->find(key);
  if (found == state.groups->end()) return broker_error(ErrorCode::InvalidData, "consumer group does not exist");
  if (!found->second->members.contains(std::string(member))) return group_reply(*found->second);
  GroupState& g = *group_mut(state, key);
  g.members.erase(std::string(member));
  g.assignments.clear();
  QV_CHECK(raise_generation(g));
  QV_CHECK(settle_leadership(g));
  return group_reply(g);
}

Result<void> heartbeat_group(BrokerStateMachine& state, const ProjectId& project, std::string_view group,
                             std::int32_t generation, std::string_view member, std::int64_t resolved_time_ms) {
  QV_CHECK(state.expire_group_members(project, resolved_time_ms));
  const ObjectKey key{project, std::string(group)};
  auto found = state.groups->find(key);
  if (found == state.groups->end()) return broker_error(ErrorCode::InvalidData, "consumer group does not exist");
  if (found->second->generation != generation) {
    return broker_error(ErrorCode::TransactionConflict, "consumer group generation changed");
  }
  if (!found->second->members.contains(std::string(member))) {
    return broker_error(ErrorCode::TransactionConflict, "consumer group member is unknown");
  }
  group_mut(state, key)->members.find(std::string(member))->second.last_heartbeat_ms = resolved_time_ms;
  return {};
}

}  // namespace qv::server::broker
