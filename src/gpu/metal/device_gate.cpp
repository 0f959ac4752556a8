#include "gpu/metal/device_gate.h"

#include <memory>
#include <unordered_map>

#include "types/mutex.h"

namespace qv::gpu {

namespace {

// A thread's identity: the address of a thread-local byte, non-zero and
// unique among live threads.
std::uintptr_t thread_identity() noexcept {
  static thread_local char marker;
  return reinterpret_cast<std::uintptr_t>(&marker);
}

struct GateRegistry {
  types::Mutex mutex;
  std::unordered_map<std::uint64_t, std::unique_ptr<DeviceGate>> gates QV_GUARDED_BY(mutex);
};

GateRegistry& gate_registry() {
  static GateRegistry* r = new GateRegistry();  // gates live to the end of the process
  return *r;
}

}  // namespace

void DeviceGate::lock() {
  const std::uintptr_t me = thread_identity();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++count_;
    return;
  }
  raw_.lock();
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
}

void DeviceGate::unlock() {
  if (--count_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    raw_.unlock();
  }
}

std::uint64_t DeviceGate::held_by_me() const noexcept {
  return owner_.load(std::memory_order_relaxed) == thread_identity() ? count_ : 0;
}

DeviceGate* metal_device_gate(const tensor::Device& device) {
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal == nullptr) return nullptr;
  GateRegistry& r = gate_registry();
  types::LockGuard lock(r.mutex);
  std::unique_ptr<DeviceGate>& gate = r.gates[metal->id()];
  if (!gate) gate = std::make_unique<DeviceGate>();
  return gate.get();
}

}  // namespace qv::gpu
