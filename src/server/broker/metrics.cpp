// Rows of the queue, topic, exchange and consumer-lag reports of one project.
// They only read the state; missing supporting data leaves a row out.

#include <algorithm>

#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

template <typename Map, typename F>
void for_project(const Map& map, const ProjectId& project, F&& f) {
  for (auto it = map.lower_bound(typename Map::key_type{project, {}}); it != map.end() && it->first.project == project;
       ++it)
    f(it->first.name, it->second);
}

}  // namespace

std::vector<QueueMetrics> BrokerStateMachine::queue_metrics(const ProjectId& project) const {
  std::vector<QueueMetrics> rows;
  for_project(*queues, project, [&](const std::string& name, const Queue& q) {
    const std::optional<QueueInfo> info = queue_info(project, name);
    const StreamState* s = streams.get(q.stream);
    if (!info || s == nullptr) return;
    rows.push_back(QueueMetrics{name, q.kind, info->message_count, info->available_count, s->retained_bytes,
                                q.retention.max_age_ms});
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

std::vector<TopicMetrics> BrokerStateMachine::topic_metrics(const ProjectId& project) const {
  std::vector<TopicMetrics> rows;
  for_project(*topics, project, [&](const std::string& name, const Topic& t) {
    for (std::size_t p = 0; p < t.partitions.size() && p <= 0xffff; ++p) {
      const StreamState* s = streams.get(t.partitions[p]);
      if (s == nullptr) continue;
      const std::uint64_t len = s->records.len();
      rows.push_back(TopicMetrics{name, static_cast<std::uint16_t>(p), s->base_offset, s->next_offset,
                                  len > s->records.head ? len - s->records.head : 0, s->retained_bytes,
                                  t.retention.max_age_ms});
    }
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.partition < b.partition;
  });
  return rows;
}

std::vector<ExchangeMetrics> BrokerStateMachine::exchange_metrics(const ProjectId& project) const {
  std::vector<ExchangeMetrics> rows;
  for_project(*exchanges, project, [&](const std::string& name, const Exchange& x) {
    const auto count = std::count_if(bindings->begin(), bindings->end(), [&](const BindingEntry& e) {
      return e.first.project == project && e.second.exchange == name;
    });
    rows.push_back(ExchangeMetrics{name, x.kind, x.durable, static_cast<std::uint64_t>(count)});
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

std::vector<ConsumerLagMetrics> BrokerStateMachine::consumer_lag_metrics(const ProjectId& project) const {
  std::vector<ConsumerLagMetrics> rows;
  for_project(*groups, project, [&](const std::string& name, const storage::CowArc<GroupState>& g) {
    for (const auto& [tp, committed] : g->offsets) {
      const auto& [topic, partition] = tp;
      if (partition < 0) continue;
      const auto t = topics->find(ObjectKey{project, topic});
      if (t == topics->end() || static_cast<std::size_t>(partition) >= t->second.partitions.size()) continue;
      const StreamState* s = streams.get(t->second.partitions[static_cast<std::size_t>(partition)]);
      if (s == nullptr) continue;
      rows.push_back(ConsumerLagMetrics{name, topic, partition, committed, s->next_offset,
                                        s->next_offset > committed ? s->next_offset - committed : 0});
    }
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.topic != b.topic) return a.topic < b.topic;
    return a.partition < b.partition;
  });
  return rows;
}

}  // namespace qv::server::broker
