// Removing a dropped project's broker objects, and whether a project still
// holds any.

#include <algorithm>

#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

template <typename Map>
bool has_project(const Map& map, const ProjectId& project) {
  const auto it = map.lower_bound(typename Map::key_type{project, {}});
  return it != map.end() && it->first.project == project;
}

// Erases the project's run of keys; copies the map only when it has some.
template <typename Map, typename F>
void erase_project(storage::CowArc<Map>& map, const ProjectId& project, F&& on_removed) {
  if (!has_project(*map, project)) return;
  Map& m = map.make_mut();
  auto it = m.lower_bound(typename Map::key_type{project, {}});
  while (it != m.end() && it->first.project == project) {
    on_removed(it->second);
    it = m.erase(it);
  }
}

}  // namespace

bool BrokerStateMachine::project_is_empty(const ProjectId& project) const {
  if (has_project(*topics, project) || has_project(*exchanges, project) || has_project(*queues, project) ||
      has_project(*groups, project) || has_project(*delivery_leases, project))
    return false;
  return std::none_of(bindings->begin(), bindings->end(),
                      [&](const BindingEntry& e) { return e.first.project == project; });
}

Result<void> BrokerStateMachine::drop_project(const ProjectId& project) {
  std::set<StreamId> dropped;
  erase_project(topics, project, [&](const Topic& t) { dropped.insert(t.partitions.begin(), t.partitions.end()); });
  erase_project(queues, project, [&](const Queue& q) { dropped.insert(q.stream); });
  erase_project(exchanges, project, [](const Exchange&) {});
  if (std::any_of(bindings->begin(), bindings->end(),
                  [&](const BindingEntry& e) { return e.first.project == project; })) {
    auto& b = bindings.make_mut();
    std::erase_if(b, [&](const BindingEntry& e) { return e.first.project == project; });
  }
  erase_project(groups, project, [](const auto&) {});
  erase_project(delivery_leases, project, [](const auto&) {});
  // Registrations of the removed queues would otherwise outlive them.
  erase_project(queue_consumers, project, [](const auto&) {});

  std::set<MessageId> messages;
  for (const StreamId s : dropped) gather_stream_messages(s, messages);
  for (const StreamId s : dropped) streams.remove(s);
  for (const MessageId m : messages) QV_CHECK(remove_payload(m));
  return validate_state();
}

}  // namespace qv::server::broker
