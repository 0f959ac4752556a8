#pragma once
// A relationship pass kept with an image generation: one byte a
// relationship, as a walk or a pattern scan decides it, for what `key`
// names (the layer mask and the types it read). Held in a generation memo
// and counted as shared graph memory while it lives.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "gpu/mtl/device.h"

namespace qv::gpu {

struct KeptPass {
  mtl::Rc<mtl::Buffer> pass;
  std::vector<std::int64_t> key;
  std::uint64_t bytes = 0;
  std::optional<execution::SharedMemoryReservation> account;
  std::uint64_t kept_bytes() const { return bytes; }
};

}  // namespace qv::gpu
