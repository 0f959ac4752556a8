// Partition assignment by lag and the Kafka consumer-protocol byte layouts
// (subscription read, version-0 assignment written; big-endian throughout).

#include <algorithm>
#include <limits>
#include <set>

#include "server/broker/flow_commands.h"
#include "types/cbor.h"
#include "types/saturating.h"

namespace qv::server::broker {

namespace {

std::int32_t load_be32(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}
std::int16_t load_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>((std::uint16_t{p[0]} << 8) | std::uint16_t{p[1]});
}
void put_be16(std::vector<std::uint8_t>& out, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<std::uint8_t>(u >> 8));
  out.push_back(static_cast<std::uint8_t>(u));
}
void put_be32(std::vector<std::uint8_t>& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

}  // namespace

std::optional<std::vector<std::string>> read_consumer_subscription(std::span<const std::uint8_t> metadata) {
  if (metadata.size() < 6) return std::nullopt;
  std::int32_t count = load_be32(metadata.data() + 2);
  if (count < 0) return std::nullopt;
  // Every name takes at least its 2-byte length, so a count the rest cannot
  // hold is refused before anything is reserved for it.
  if (metadata.size() - 6 < 2 * static_cast<std::uint64_t>(count)) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  std::size_t at = 6;
  for (std::int32_t i = 0; i < count; ++i) {
    if (metadata.size() - at < 2) return std::nullopt;
    std::int16_t length = load_be16(metadata.data() + at);
    at += 2;
    if (length < 0 || metadata.size() - at < static_cast<std::size_t>(length)) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(metadata.data() + at), static_cast<std::size_t>(length));
    if (!types::cbor::valid_utf8(name)) return std::nullopt;
    at += static_cast<std::size_t>(length);
    names.push_back(std::move(name));
  }
  return names;
}

PartitionDistribution balance_partitions_by_lag(
    const std::map<std::string, std::vector<std::string>>& subscriptions,
    const std::map<std::pair<std::string, std::int32_t>, std::uint64_t>& lags) {
  PartitionDistribution out;
  std::vector<std::pair<const std::string*, std::uint64_t>> loads;  // ascending member id
  for (const auto& [member, _] : subscriptions) {
    out.emplace(member, std::map<std::string, std::vector<std::int32_t>>{});
    loads.emplace_back(&member, 0);
  }
  std::vector<const std::pair<const std::pair<std::string, std::int32_t>, std::uint64_t>*> order;
  order.reserve(lags.size());
  for (const auto& entry : lags) order.push_back(&entry);
  // The map is already in (topic, partition) order, so a stable sort by lag
  // descending gives the full order.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->second > b->second; });
  for (const auto* entry : order) {
    const std::string& topic = entry->first.first;
    std::size_t chosen = loads.size();
    for (std::size_t i = 0; i < loads.size(); ++i) {
      const auto& topics = subscriptions.find(*loads[i].first)->second;
      if (std::find(topics.begin(), topics.end(), topic) == topics.end()) continue;
      if (chosen == loads.size() || loads[i].second < loads[chosen].second) chosen = i;
    }
    if (chosen == loads.size()) continue;
    loads[chosen].second = types::sat_add(loads[chosen].second, entry->second);
    out[*loads[chosen].first][topic].push_back(entry->first.second);
  }
  return out;
}

Bytes encode_partition_assignment(const std::map<std::string, std::vector<std::int32_t>>& topics) {
  Bytes out;
  put_be16(out, 0);
  put_be32(out, static_cast<std::int32_t>(topics.size()));
  for (const auto& [name, partitions] : topics) {
    put_be16(out, static_cast<std::int16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_be32(out, static_cast<std::int32_t>(partitions.size()));
    for (std::int32_t p : partitions) put_be32(out, p);
  }
  put_be32(out, -1);
  return out;
}

std::optional<ByteMap> rebalanced_assignment(const BrokerStateMachine& state, const ProjectId& project,
                                             const GroupState& group) {
  if (group.members.empty()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> subscriptions;
  std::set<std::string> names;
  for (const auto& [id, member] : group.members) {
    auto metadata = member.protocols.find(group.protocol);
    if (metadata == member.protocols.end()) return std::nullopt;
    auto topics = read_consumer_subscription(metadata->second);
    if (!topics) return std::nullopt;
    names.insert(topics->begin(), topics->end());
    subscriptions.emplace(id, std::move(*topics));
  }
  std::map<std::pair<std::string, std::int32_t>, std::uint64_t> lags;
  for (const std::string& name : names) {
    auto topic = state.topics->find(ObjectKey{project, name});
    if (topic == state.topics->end()) continue;
    const auto& partitions = topic->second.partitions;
    for (std::size_t k = 0; k < partitions.size() && k <= static_cast<std::size_t>(INT32_MAX); ++k) {
      const StreamState* stream = state.streams.get(partitions[k]);
      if (stream == nullptr) continue;
      const auto partition = static_cast<std::int32_t>(k);
      auto committed = group.offsets.find({name, partition});
      const std::uint64_t from = committed != group.offsets.end() ? committed->second : stream->base_offset;
      lags.emplace(std::pair{name, partition}, stream->next_offset > from ? stream->next_offset - from : 0);
    }
  }
  ByteMap out;
  for (const auto& [member, topics] : balance_partitions_by_lag(subscriptions, lags)) {
    out.emplace(member, encode_partition_assignment(topics));
  }
  return out;
}

}  // namespace qv::server::broker
