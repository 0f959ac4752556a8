#include "server/server/events.h"

#include "types/mutex.h"

namespace qv::server {
namespace {
struct ReceiverSlot {
  types::Mutex mutex;
  EventReceiver receiver QV_GUARDED_BY(mutex);
};
ReceiverSlot& slot() {
  static ReceiverSlot s;
  return s;
}
}  // namespace

EventReceiver set_event_receiver(EventReceiver r) {
  ReceiverSlot& s = slot();
  types::LockGuard lock(s.mutex);
  std::swap(s.receiver, r);
  return r;
}

void emit_event(Event event) {
  EventReceiver r;
  {
    ReceiverSlot& s = slot();
    types::LockGuard lock(s.mutex);
    r = s.receiver;
  }
  if (r) r(event);
}

}  // namespace qv::server
