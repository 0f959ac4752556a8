#include "types/entropy.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv::types {

namespace {

Result<void> fill_random(std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = ::getrandom(data + got, size - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

Uuid as_uuid_v4(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// Bumped in a forked child, so that every thread buffer inherited from the
// parent is dropped unused.
std::atomic<std::uint64_t> g_fork_generation{0};

void after_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct EntropyBuffer {
  static constexpr std::size_t kBytes = 4096;
  std::array<std::uint8_t, kBytes> bytes{};
  std::size_t used = kBytes;
  std::uint64_t generation = 0;

  ~EntropyBuffer() { std::memset(bytes.data(), 0, bytes.size()); }
};

}  // namespace

Result<Uuid> random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  QV_CHECK(fill_random(b.data(), b.size()));
  return as_uuid_v4(b);
}

Result<Uuid> buffered_uuid_v4() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
  (void)registered;
  thread_local EntropyBuffer buffer;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (buffer.generation != generation) {
    buffer.used = EntropyBuffer::kBytes;
    buffer.generation = generation;
  }
  if (buffer.used + 16 > EntropyBuffer::kBytes) {
    QV_CHECK(fill_random(buffer.bytes.data(), buffer.bytes.size()));
    buffer.used = 0;
  }
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), buffer.bytes.data() + buffer.used, b.size());
  // Each byte is handed out once.
  std::memset(buffer.bytes.data() + buffer.used, 0, b.size());
  buffer.used += b.size();
  return as_uuid_v4(b);
}

}  // namespace qv::types
