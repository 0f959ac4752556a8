#include "server/server/events.h"

#include <mutex>

namespace qv::server {
namespace {
std::mutex& receiver_mutex() {
  static std::mutex m;
  return m;
}
EventReceiver& receiver() {
  static EventReceiver r;
  return r;
}
}  // namespace

EventReceiver set_event_receiver(EventReceiver r) {
  std::lock_guard lock(receiver_mutex());
  std::swap(receiver(), r);
  return r;
}

void emit_event(Event event) {
  EventReceiver r;
  {
    std::lock_guard lock(receiver_mutex());
    r = receiver();
  }
  if (r) r(event);
}

}  // namespace qv::server
