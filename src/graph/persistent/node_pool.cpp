#include "graph/persistent/node_pool.h"
#include "graph/persistent/node_pool_ahead.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "types/mutex.h"

#include "types/sanitizers.h"

#if QV_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace qv::graph::node_pool {
namespace {

constexpr std::size_t kGrain = 16;
// Room for the three link words a free block carries in the depot.
constexpr std::size_t kMinBlock = 32;
constexpr std::size_t kClasses = kMaxPooled / kGrain;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kArenaBytes = std::size_t{64} << 20;
// Threads take arena memory in chunks, and cut each size class from slabs of
// its own: blocks of one class sit together, and a class whose size is a
// multiple of 64 stays aligned to cache lines.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kSlabBytes = std::size_t{16} << 10;
// A thread's list for one class goes to the depot once it holds this much.
constexpr std::size_t kListBytes = std::size_t{128} << 10;

// Sizes round up to 16 bytes only. (Rounding small blocks up to a whole
// cache line was measured slower: the extra memory cost more misses than
// the straddling lines.)
constexpr std::size_t rounded(std::size_t bytes) noexcept {
  return (std::max(bytes, kMinBlock) + kGrain - 1) / kGrain * kGrain;
}
constexpr std::size_t class_of(std::size_t bytes) noexcept { return rounded(bytes) / kGrain - 1; }
constexpr std::size_t class_size(std::size_t c) noexcept { return (c + 1) * kGrain; }
constexpr std::uint32_t list_limit(std::size_t c) noexcept {
  return static_cast<std::uint32_t>(std::max<std::size_t>(32, kListBytes / class_size(c)));
}

void poison(void* p, std::size_t n) noexcept {
#if QV_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void unpoison(void* p, std::size_t n) noexcept {
#if QV_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// A free block's words: 0 links the list it is in; in a list's first block
// parked in the depot, 1 links the next parked list and 2 holds the length.
// The pool opens just the word it touches; the rest of the block stays
// poisoned under AddressSanitizer.
std::uintptr_t word(void* block, int i) noexcept {
  auto* w = static_cast<std::uintptr_t*>(block) + i;
  unpoison(w, sizeof *w);
  const std::uintptr_t v = *w;
  poison(w, sizeof *w);
  return v;
}
void set_word(void* block, int i, std::uintptr_t v) noexcept {
  auto* w = static_cast<std::uintptr_t*>(block) + i;
  unpoison(w, sizeof *w);
  *w = v;
  poison(w, sizeof *w);
}
void* next_of(void* block) noexcept { return reinterpret_cast<void*>(word(block, 0)); }

struct Depot {
  types::Mutex mu;
  void* lists QV_GUARDED_BY(mu) = nullptr;  // parked lists, linked through word 1 of their heads
};

// Ranges of arena memory not yet cut into blocks: what ended threads left.
struct Spare {
  Spare* next;
  char* end;
};

struct Shared {
  std::array<Depot, kClasses> depots;
  types::Mutex arena_mu;
  char* arena_cur QV_GUARDED_BY(arena_mu) = nullptr;
  char* arena_end QV_GUARDED_BY(arena_mu) = nullptr;
  Spare* spares QV_GUARDED_BY(arena_mu) = nullptr;
  // The current arena's pages from its start up to here are claimed by
  // populate_ahead (faulted in, or being so).
  char* populated QV_GUARDED_BY(arena_mu) = nullptr;
  // An arena mapped ahead of need, and how far into it populate_ahead has
  // claimed; taken by the next growth.
  char* next_arena QV_GUARDED_BY(arena_mu) = nullptr;
  char* next_populated QV_GUARDED_BY(arena_mu) = nullptr;
  std::atomic<std::size_t> handed_out{0};
};

// Never destroyed: threads may free nodes while the process shuts down.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

// Maps a new arena (whole huge pages, advised as such).
char* map_arena() {
  void* raw = ::mmap(nullptr, kArenaBytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(raw);
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  char* aligned = base + ((kHugePage - addr % kHugePage) % kHugePage);
  // Give back the unaligned slack so the arena is whole huge pages.
  if (aligned != base) ::munmap(base, static_cast<std::size_t>(aligned - base));
  char* tail = aligned + kArenaBytes;
  const std::size_t tail_bytes = static_cast<std::size_t>(base + kArenaBytes + kHugePage - tail);
  if (tail_bytes != 0) ::munmap(tail, tail_bytes);
  // Huge pages are a speed hint: without them the arena still works.
  (void)::madvise(aligned, kArenaBytes, MADV_HUGEPAGE);
#if QV_ASAN
  // Nodes hold pointers to heap memory (values); let the leak checker see them.
  __lsan_register_root_region(aligned, kArenaBytes);
#endif
  return aligned;
}

// Moves to a new arena, the one mapped ahead when there is one; the caller
// holds arena_mu.
void grow_arena(Shared& s) QV_REQUIRES(s.arena_mu) {
  char* aligned = s.next_arena != nullptr ? s.next_arena : map_arena();
  s.populated = s.next_arena != nullptr ? s.next_populated : aligned;
  s.next_arena = s.next_populated = nullptr;
  s.arena_cur = aligned;
  s.arena_end = aligned + kArenaBytes;
}

char* huge_page_up(char* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((a + kHugePage - 1) / kHugePage * kHugePage);
}

// A range of at least `bytes` uncut bytes (a whole number of slabs, aligned
// to a slab), kChunkBytes when fresh.
std::pair<char*, char*> take_range(std::size_t bytes) {
  Shared& s = shared();
  types::LockGuard lock(s.arena_mu);
  for (Spare** at = &s.spares; *at != nullptr; at = &(*at)->next) {
    Spare* sp = *at;
    if (static_cast<std::size_t>(sp->end - reinterpret_cast<char*>(sp)) >= bytes) {
      *at = sp->next;
      return {reinterpret_cast<char*>(sp), sp->end};
    }
  }
  const std::size_t want = std::max(bytes, kChunkBytes);
  if (static_cast<std::size_t>(s.arena_end - s.arena_cur) < want) grow_arena(s);
  char* begin = s.arena_cur;
  s.arena_cur += want;
  s.handed_out.fetch_add(want, std::memory_order_relaxed);
  return {begin, begin + want};
}

void give_back_range(char* begin, char* end) {
  if (static_cast<std::size_t>(end - begin) < kSlabBytes) return;
  Shared& s = shared();
  types::LockGuard lock(s.arena_mu);
  auto* sp = reinterpret_cast<Spare*>(begin);
  sp->next = s.spares;
  sp->end = end;
  s.spares = sp;
}

void park(std::size_t c, void* head, std::uint32_t count) noexcept {
  Depot& d = shared().depots[c];
  types::LockGuard lock(d.mu);
  set_word(head, 1, reinterpret_cast<std::uintptr_t>(d.lists));
  set_word(head, 2, count);
  d.lists = head;
}

// A parked list (its head; `count` set to its length), or null.
void* unpark(std::size_t c, std::uint32_t& count) noexcept {
  Depot& d = shared().depots[c];
  types::LockGuard lock(d.mu);
  void* head = d.lists;
  if (head != nullptr) {
    d.lists = reinterpret_cast<void*>(word(head, 1));
    count = static_cast<std::uint32_t>(word(head, 2));
  }
  return head;
}

struct List {
  void* head;
  std::uint32_t count;
};

// Per-thread state, trivially destructible so that it stays usable after the
// guard below has run (frees during thread or process teardown).
struct Cache {
  std::array<List, kClasses> lists;
  std::array<char*, kClasses> slab_cur;
  std::array<char*, kClasses> slab_end;
  char* cur;  // the thread's chunk
  char* end;
  bool registered;
  bool ended;
};
constinit thread_local Cache t_cache{};

struct CacheGuard {
  void touch() noexcept {}
  ~CacheGuard() {
    Cache& t = t_cache;
    for (std::size_t c = 0; c < kClasses; ++c) {
      // What is left of a slab goes back as free blocks.
      const std::size_t size = class_size(c);
      for (char* b = t.slab_cur[c]; b != nullptr && static_cast<std::size_t>(t.slab_end[c] - b) >= size; b += size) {
        poison(b, size);
        set_word(b, 0, reinterpret_cast<std::uintptr_t>(t.lists[c].head));
        t.lists[c].head = b;
        ++t.lists[c].count;
      }
      t.slab_cur[c] = t.slab_end[c] = nullptr;
      if (t.lists[c].head != nullptr) park(c, t.lists[c].head, t.lists[c].count);
      t.lists[c] = {};
    }
    if (t.cur != nullptr) give_back_range(t.cur, t.end);
    t.cur = t.end = nullptr;
    t.registered = false;
    t.ended = true;
  }
};
thread_local CacheGuard t_guard;

void register_thread(Cache& t) noexcept {
  t.registered = true;
  t_guard.touch();
}

void* carve(Cache& t, std::size_t c) {
  const std::size_t size = class_size(c);
  if (static_cast<std::size_t>(t.slab_end[c] - t.slab_cur[c]) < size) {
    if (static_cast<std::size_t>(t.end - t.cur) < kSlabBytes) {
      if (t.cur != nullptr) give_back_range(t.cur, t.end);
      t.cur = t.end = nullptr;
      const auto [b, e] = take_range(kChunkBytes);
      t.cur = b;
      t.end = e;
    }
    // The rest of the old slab (less than one block) is dropped.
    t.slab_cur[c] = t.cur;
    t.slab_end[c] = t.cur + kSlabBytes;
    t.cur += kSlabBytes;
  }
  void* p = t.slab_cur[c];
  t.slab_cur[c] += size;
  return p;
}

// Allocation for a thread whose cache has been torn down: from the depot, or
// from a new slab whose other blocks are parked there.
void* allocate_ended(std::size_t c) {
  const std::size_t size = class_size(c);
  std::uint32_t count = 0;
  if (void* head = unpark(c, count)) {
    void* rest = next_of(head);
    if (rest != nullptr) park(c, rest, count - 1);
    unpoison(head, size);
    return head;
  }
  const auto [b, e] = take_range(kSlabBytes);
  give_back_range(b + kSlabBytes, e);
  void* list = nullptr;
  std::uint32_t n = 0;
  for (char* p = b + size; static_cast<std::size_t>(b + kSlabBytes - p) >= size; p += size) {
    poison(p, size);
    set_word(p, 0, reinterpret_cast<std::uintptr_t>(list));
    list = p;
    ++n;
  }
  if (list != nullptr) park(c, list, n);
  return b;
}

[[gnu::noinline]] void* allocate_slow(std::size_t c) {
  Cache& t = t_cache;
  if (t.ended) return allocate_ended(c);
  if (!t.registered) register_thread(t);
  List& l = t.lists[c];
  std::uint32_t count = 0;
  if (void* head = unpark(c, count)) {
    l.head = next_of(head);
    l.count = count - 1;
    unpoison(head, class_size(c));
    return head;
  }
  return carve(t, c);
}

[[gnu::noinline]] void flush(std::size_t c) noexcept {
  List& l = t_cache.lists[c];
  park(c, l.head, l.count);
  l = {};
}

}  // namespace

void* allocate(std::size_t bytes, std::size_t align) {
  if (!pooled(bytes, align)) return ::operator new(bytes, std::align_val_t{align});
  const std::size_t c = class_of(bytes);
  List& l = t_cache.lists[c];
  if (void* p = l.head) {
    l.head = next_of(p);
    --l.count;
    unpoison(p, class_size(c));
    return p;
  }
  return allocate_slow(c);
}

void deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
  if (!pooled(bytes, align)) {
    ::operator delete(p, std::align_val_t{align});
    return;
  }
  const std::size_t c = class_of(bytes);
  Cache& t = t_cache;
  poison(p, class_size(c));
  if (!t.registered) [[unlikely]] {
    if (t.ended) {
      set_word(p, 0, 0);
      park(c, p, 1);
      return;
    }
    register_thread(t);
  }
  List& l = t.lists[c];
  set_word(p, 0, reinterpret_cast<std::uintptr_t>(l.head));
  l.head = p;
  if (++l.count >= list_limit(c)) flush(c);
}

std::size_t arena_bytes() noexcept { return shared().handed_out.load(std::memory_order_relaxed); }

void populate_ahead(std::size_t bytes) noexcept {
  Shared& s = shared();
  // The ranges are claimed under the lock and faulted in outside it: an
  // allocating thread never waits for the faults of pages it has not
  // reached.
  std::array<std::pair<char*, char*>, 2> ranges{};
  {
    types::LockGuard lock(s.arena_mu);
    if (s.arena_cur == nullptr) return;
    const auto room = static_cast<std::size_t>(s.arena_end - s.arena_cur);
    char* to = huge_page_up(s.arena_cur + std::min(bytes, room));
    if (to > s.populated) ranges[0] = {s.populated, to};
    s.populated = std::max(s.populated, to);
    if (bytes > room && s.next_arena == nullptr) {
      try {
        s.next_populated = s.next_arena = map_arena();
      } catch (const std::bad_alloc&) {
        // No arena ahead: its pages fault when they are reached.
      }
    }
    if (bytes > room && s.next_arena != nullptr) {
      // The rest lies in the arena the next growth takes.
      char* next_to = huge_page_up(s.next_arena + std::min(bytes - room, kArenaBytes));
      if (next_to > s.next_populated) ranges[1] = {s.next_populated, next_to};
      s.next_populated = std::max(s.next_populated, next_to);
    }
  }
  for (const auto& [from, to] : ranges) {
    if (from < to) (void)::madvise(from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
  }
}

namespace testing {
Window window() noexcept {
  Shared& s = shared();
  types::LockGuard lock(s.arena_mu);
  const char* arena = s.arena_end != nullptr ? s.arena_end - kArenaBytes : nullptr;
  return Window{arena, s.arena_end, s.populated, s.arena_cur, s.next_arena, s.next_populated};
}
}  // namespace testing

}  // namespace qv::graph::node_pool
