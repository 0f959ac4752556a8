#pragma once
// Warning and error events of the node, from every server layer. Nothing
// listens by default; a test or a host may install one process-wide receiver.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::server {

enum class EventLevel { Warning, Error };

struct Event {
  EventLevel level = EventLevel::Warning;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using EventReceiver = std::function<void(const Event&)>;

// Replaces the receiver; returns the previous one.
EventReceiver set_event_receiver(EventReceiver receiver);
void emit_event(Event event);

}  // namespace qv::server
