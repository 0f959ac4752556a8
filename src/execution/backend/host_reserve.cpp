#include "execution/backend/host_reserve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include "execution/backend/host_reserve_bounds.h"

namespace qv::execution {
namespace host_reserve {
namespace {

constexpr std::uint64_t kReserveFloor = std::uint64_t{256} << 20;

bool bound_keeps(const MemoryBound& bound, std::uint64_t more) {
  const std::uint64_t reserve = std::max<std::uint64_t>(bound.limit / 8, kReserveFloor);
  const std::uint64_t free = bound.limit > bound.used ? bound.limit - bound.used : 0;
  return free > more && free - more >= reserve;
}

std::optional<MemoryBound> machine() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  while ((!total || !available) && in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
  }
  if (!total || !available) return std::nullopt;
  return MemoryBound{*total, *total - std::min(*total, *available)};
}

std::optional<MemoryBound> address_space() {
  rlimit cap{};
  if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(in >> pages)) return std::nullopt;
  return MemoryBound{static_cast<std::uint64_t>(cap.rlim_cur),
                     pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))};
}

std::optional<std::uint64_t> read_number(const char* path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::uint64_t stat_field(const char* path, const std::string& field) {
  std::ifstream in(path);
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == field) return value;
  }
  return 0;
}

// The group the process sees as its root (a container's), version 2 first.
// A limit at or past the machine's memory is no tighter than the machine.
std::optional<MemoryBound> control_group(const std::optional<MemoryBound>& machine) {
  std::optional<MemoryBound> bound;
  if (auto limit = read_number("/sys/fs/cgroup/memory.max"); limit) {
    if (auto current = read_number("/sys/fs/cgroup/memory.current"); current) {
      const std::uint64_t inactive = stat_field("/sys/fs/cgroup/memory.stat", "inactive_file");
      bound = MemoryBound{*limit, *current - std::min(*current, inactive)};
    }
  } else if (auto v1 = read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes"); v1) {
    if (auto usage = read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes"); usage) {
      const std::uint64_t inactive = stat_field("/sys/fs/cgroup/memory/memory.stat", "total_inactive_file");
      bound = MemoryBound{*v1, *usage - std::min(*usage, inactive)};
    }
  }
  if (bound && machine && bound->limit >= machine->limit) return std::nullopt;
  return bound;
}

bool reads_host(std::uint64_t more) { return keeps_reserve(read_host_memory_bounds(), more); }

std::atomic<HostReserveProbe> probe{&reads_host};

}  // namespace
}  // namespace host_reserve

bool keeps_reserve(const HostMemoryBounds& bounds, std::uint64_t more) {
  for (const auto* bound : {&bounds.machine, &bounds.address_space, &bounds.control_group}) {
    if (*bound && !host_reserve::bound_keeps(**bound, more)) return false;
  }
  return true;
}

HostMemoryBounds read_host_memory_bounds() {
  HostMemoryBounds bounds;
  bounds.machine = host_reserve::machine();
  bounds.address_space = host_reserve::address_space();
  bounds.control_group = host_reserve::control_group(bounds.machine);
  return bounds;
}

bool host_keeps_reserve(std::uint64_t more) { return host_reserve::probe.load(std::memory_order_relaxed)(more); }

HostReserveProbe set_host_reserve_probe(HostReserveProbe probe) {
  return host_reserve::probe.exchange(probe ? probe : &host_reserve::reads_host);
}

bool host_memory_is_read() { return host_reserve::probe.load(std::memory_order_relaxed) == &host_reserve::reads_host; }

}  // namespace qv::execution
