#include "types/bounded_encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "types/huge_pages.h"
#include "types/mutex.h"

namespace qv::types {

namespace {

// The thread's reusable buffer, kept between values up to kKeptBytes of
// capacity so that a thread holds at most that much while idle.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
constexpr std::size_t kFirstBytes = 65536;
// How far ahead of the cursor the initialised part of a buffer grows: small
// enough that the zeroed bytes are still in cache when they are written.
constexpr std::size_t kZeroStep = std::size_t{128} << 10;

struct ThreadBuffer {
  BoundedEncoding::Buffer bytes;
  // The size of the last value that kept the thread's buffer: the next one
  // of a run of large statements starts with room for about as much, instead
  // of doubling its way up and copying at each step.
  std::size_t expected = 0;
  bool in_use = false;
};

ThreadBuffer& thread_buffer() noexcept {
  thread_local ThreadBuffer buffer;
  return buffer;
}

// Few buffers: the writer's batch and the log's append hold two or three
// statements' payloads at once. The byte cap bounds what an idle process
// keeps; a buffer is used only for a payload at least a quarter of its size,
// so a small payload does not pin a large buffer.
constexpr std::size_t kPoolBuffers = 4;
constexpr std::size_t kPoolBytes = std::size_t{64} << 20;
constexpr std::size_t kPoolSlack = 4;

struct PayloadPool {
  types::Mutex mutex;
  std::vector<std::uint8_t> buffers[kPoolBuffers] QV_GUARDED_BY(mutex);
  std::size_t count QV_GUARDED_BY(mutex) = 0;
  std::size_t bytes QV_GUARDED_BY(mutex) = 0;
};

// Never destroyed: payloads may die during static destruction.
PayloadPool& payload_pool() noexcept {
  static PayloadPool* pool = new PayloadPool;
  return *pool;
}

// A pooled buffer of capacity at least `n` that `n` bytes do not leave
// mostly idle, or an empty vector. Its size is kept: those bytes were
// initialised once and may be overwritten without zeroing them again.
std::vector<std::uint8_t> recycled(std::size_t n) {
  std::vector<std::uint8_t> out;
  if (n < kRecycledPayloadMin) return out;
  PayloadPool& pool = payload_pool();
  types::LockGuard lock(pool.mutex);
  std::size_t best = pool.count;
  for (std::size_t i = 0; i < pool.count; ++i) {
    const std::size_t cap = pool.buffers[i].capacity();
    if (cap < n || cap / kPoolSlack > n) continue;
    if (best == pool.count || cap < pool.buffers[best].capacity()) best = i;
  }
  if (best != pool.count) {
    out = std::move(pool.buffers[best]);
    pool.bytes -= out.capacity();
    if (best != --pool.count) pool.buffers[best] = std::move(pool.buffers[pool.count]);
  }
  return out;
}

// Moves the first `used` bytes of `b` to memory of at least `need` bytes: a
// recycled buffer when one fits, else `fresh` bytes never touched.
void regrow(BoundedEncoding::Buffer& b, std::size_t need, std::size_t fresh, std::size_t used) {
  BoundedEncoding::Buffer next = recycled(need);
  if (next.capacity() < need) {
    next = BoundedEncoding::Buffer();
    next.reserve(std::max(need, fresh));
    advise_huge_pages(next.data(), next.capacity());
  }
  // Over the initialised part, then appended: nothing is zeroed first.
  const std::size_t over = std::min(next.size(), used);
  if (over > 0) std::memcpy(next.data(), b.data(), over);
  next.insert(next.end(), b.data() + over, b.data() + used);
  b = std::move(next);
}

}  // namespace

void recycle_payload(std::vector<std::uint8_t>&& bytes) noexcept {
  std::vector<std::uint8_t> held = std::move(bytes);
  bytes.clear();
  const std::size_t cap = held.capacity();
  if (cap < kRecycledPayloadMin || cap > kPoolBytes) return;
  PayloadPool& pool = payload_pool();
  std::vector<std::uint8_t> evicted;  // freed outside the lock
  types::LockGuard lock(pool.mutex);
  // Full: the smallest buffer gives way to a larger one, so the pool follows
  // payloads that grow.
  if (pool.count == kPoolBuffers || pool.bytes + cap > kPoolBytes) {
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < pool.count; ++i) {
      if (pool.buffers[i].capacity() < pool.buffers[smallest].capacity()) smallest = i;
    }
    if (pool.count == 0 || pool.buffers[smallest].capacity() >= cap) return;
    const std::size_t freed = pool.buffers[smallest].capacity();
    if (pool.bytes - freed + cap > kPoolBytes) return;
    evicted = std::move(pool.buffers[smallest]);
    pool.buffers[smallest] = std::move(held);
    pool.bytes = pool.bytes - freed + cap;
    return;
  }
  pool.buffers[pool.count++] = std::move(held);
  pool.bytes += cap;
}

std::vector<std::uint8_t> payload_buffer(std::size_t n) {
  std::vector<std::uint8_t> out = recycled(n);
  out.clear();
  if (out.capacity() < n) out.reserve(n);
  return out;
}

RecycledPayloads recycled_payloads() noexcept {
  PayloadPool& pool = payload_pool();
  types::LockGuard lock(pool.mutex);
  return RecycledPayloads{pool.count, pool.bytes};
}

void drop_recycled_payloads() noexcept {
  PayloadPool& pool = payload_pool();
  std::vector<std::uint8_t> freed[kPoolBuffers];  // outside the lock
  types::LockGuard lock(pool.mutex);
  for (std::size_t i = 0; i < pool.count; ++i) freed[i] = std::move(pool.buffers[i]);
  pool.count = 0;
  pool.bytes = 0;
}

// The cursor's end is the initialised size, never past the bound: a write
// that does not fit comes to overflow(), which refuses it past the bound and
// otherwise makes room itself, growing the capacity geometrically.
BoundedEncoding::BoundedEncoding(std::uint64_t bound) : cbor::Encoder(nullptr, 0), buffer_(&own_), bound_(bound) {
  ThreadBuffer& shared = thread_buffer();
  std::size_t expected = 0;
  if (!shared.in_use) {
    shared.in_use = true;
    buffer_ = &shared.bytes;
    borrowed_ = true;
    if (shared.bytes.capacity() == 0) expected = shared.expected;
  }
  const auto cap = [&](std::size_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, bound)); };
  const std::size_t first = cap(std::max(kFirstBytes, expected));
  if (buffer_->capacity() < first) regrow(*buffer_, first, cap(first + first / 4), 0);
  reset_cursor(0);
}

BoundedEncoding::~BoundedEncoding() {
  if (!borrowed_) return;
  ThreadBuffer& shared = thread_buffer();
  if (shared.bytes.capacity() > kKeptBytes) recycle_payload(std::move(shared.bytes));
  shared.in_use = false;
}

void BoundedEncoding::reset_cursor(std::size_t used) noexcept {
  std::uint8_t* base = buffer_->data();
  cur_ = base + used;
  end_ = base + static_cast<std::size_t>(std::min<std::uint64_t>(buffer_->size(), bound_));
}

const std::vector<std::uint8_t>& BoundedEncoding::bytes() const {
  copy_.assign(buffer_->data(), cur_);
  return copy_;
}

std::vector<std::uint8_t> BoundedEncoding::take() && {
  const auto n = static_cast<std::size_t>(size());
  std::vector<std::uint8_t> out;
  if (n >= kRecycledPayloadMin && n >= buffer_->capacity() / kPoolSlack) {
    // Copying a large value out cost as much as writing it; the memory goes
    // with the value instead, and its last holder recycles it.
    out = std::move(*buffer_);
    *buffer_ = Buffer();
    out.resize(n);
    if (borrowed_) thread_buffer().expected = n;
  } else {
    out = payload_buffer(n);
    out.assign(buffer_->data(), cur_);
  }
  reset_cursor(0);
  return out;
}

Result<void> BoundedEncoding::overflow(const std::uint8_t* data, std::size_t n) {
  const std::uint64_t size = this->size();
  if (n > bound_ - size) {
    exceeded_ = true;
    return fail(ErrorCode::Io, "bounded encoding limit exceeded");
  }
  Buffer& b = *buffer_;
  const auto used = static_cast<std::size_t>(size);
  const std::size_t need = used + n;
  if (need > b.capacity()) {
    const std::uint64_t want =
        std::max<std::uint64_t>({need, 2 * static_cast<std::uint64_t>(b.capacity()), kFirstBytes});
    regrow(b, need, static_cast<std::size_t>(std::min(want, bound_)), used);
  }
  if (need > b.size()) b.resize(std::min(b.capacity(), std::max(need, b.size() + kZeroStep)));
  reset_cursor(used);
  put(data, n);
  return {};
}

namespace detail {

Result<std::vector<std::uint8_t>> finish_bounded(BoundedEncoding& enc, Result<void> written, std::string_view context) {
  // The flag decides, even when a nested writer swallowed the refusal.
  if (enc.exceeded()) {
    return fail(
        Error(ErrorCode::WriteAdmissionFull, "encoded mutation exceeds write-admission bytes").with_retry_after_ms(25));
  }
  if (!written) return std::unexpected(encoding_failed(context, written.error()));
  return std::move(enc).take();
}

Error encoding_failed(std::string_view context, const Error& e) {
  return Error(ErrorCode::InvalidData, fmt::format("{} encoding failed: {}", context, e.message()));
}

Error reply_invalid(const cbor::DecodeError& e) {
  return Error(ErrorCode::CorruptStorage, fmt::format("database apply response is invalid: {}", e.describe()));
}

}  // namespace detail
}  // namespace qv::types
