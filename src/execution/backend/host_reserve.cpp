#include "execution/backend/host_reserve.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

namespace qv::execution {
namespace host_reserve {
namespace {

bool reads_host(std::uint64_t more) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool have_total = false;
  bool have_available = false;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") {
      total = value * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      available = value * 1024;
      have_available = true;
    }
    if (have_total && have_available) break;
  }
  if (!have_total || !have_available) return true;
  const std::uint64_t reserve = std::max<std::uint64_t>(total / 8, std::uint64_t{256} << 20);
  return available > more && available - more >= reserve;
}

std::atomic<HostReserveProbe> probe{&reads_host};

}  // namespace
}  // namespace host_reserve

bool host_keeps_reserve(std::uint64_t more) { return host_reserve::probe.load(std::memory_order_relaxed)(more); }

HostReserveProbe set_host_reserve_probe(HostReserveProbe probe) {
  return host_reserve::probe.exchange(probe ? probe : &host_reserve::reads_host);
}

}  // namespace qv::execution
