#pragma once
// One re-entrant gate per Metal device object: all work on a device is
// serialised by it, and a thread that holds it may enter again.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "gpu/tensor/tensor.h"

namespace qv::gpu {

class DeviceGate {
 public:
  void lock();
  void unlock();
  // Holds of the calling thread (0 when another thread or none holds it).
  std::uint64_t held_by_me() const noexcept;

 private:
  std::atomic<std::uintptr_t> owner_{0};
  std::uint64_t count_ = 0;  // touched only by the owner
  // Raw: the gate is re-entrant (a holder locks again without taking it),
  // which clang 16's analysis cannot express; count_ is the owner's alone.
  std::mutex raw_;
};

// Held for a scope; released on every path.
class GateHold {
 public:
  explicit GateHold(DeviceGate& gate) : gate_(gate) { gate_.lock(); }
  ~GateHold() { gate_.unlock(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  DeviceGate& gate_;
};

// The gate of the device (by its process-unique id), made on first use and
// kept for the life of the process; none for a device that is not Metal.
DeviceGate* metal_device_gate(const tensor::Device& device);

}  // namespace qv::gpu
