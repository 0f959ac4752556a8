#pragma once
// Consumer groups: the group records kept in the broker state, and the pure
// helpers the group commands and the pre-log checks share. The commands
// themselves are in flow_commands.h.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "types/error.h"

namespace qv::server {

// Text keys to opaque bytes, ordered byte-wise (protocol metadata,
// assignments).
using ByteMap = std::map<std::string, std::vector<std::uint8_t>>;

struct GroupMember {
  ByteMap protocols;  // protocol name -> this member's metadata for it
  std::uint32_t session_timeout_ms = 0;
  std::int64_t last_heartbeat_ms = 0;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupState {
  std::int32_t generation = 0;
  std::string leader;  // empty when the group has no members
  std::map<std::string, GroupMember> members;
  std::string protocol;  // empty when the group has no members
  ByteMap assignments;   // of the current generation only
  std::map<std::pair<std::string, std::int32_t>, std::uint64_t> offsets;  // (topic, partition) -> committed
  friend bool operator==(const GroupState&, const GroupState&) = default;
};

// What join, sync and leave answer: never the assignments.
struct GroupReply {
  std::int32_t generation = 0;
  std::string leader;
  std::vector<std::string> members;  // ascending
  std::string protocol;
  ByteMap metadata;  // member -> its metadata for `protocol`, empty when it has none
  friend bool operator==(const GroupReply&, const GroupReply&) = default;
};

inline constexpr std::uint32_t kMinSessionTimeoutMs = 1'000;
inline constexpr std::uint32_t kMaxSessionTimeoutMs = 86'400'000;
inline constexpr std::size_t kMaxGroupProtocols = 128;
inline constexpr std::size_t kMaxGroupMetadataBytes = 16'777'216;

// Session timeout range, protocol count, protocol names and metadata size.
types::Result<void> validate_group_member(std::uint32_t session_timeout_ms, const ByteMap& protocols);
// The smallest protocol name every member lists.
types::Result<std::string> select_group_protocol(const std::map<std::string, GroupMember>& members);
GroupReply group_reply(const GroupState& group);
// t - last_heartbeat_ms (saturating) >= session_timeout_ms.
bool group_member_expired(const GroupMember& member, std::int64_t now_ms) noexcept;

}  // namespace qv::server
