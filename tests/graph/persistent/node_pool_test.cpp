#include "graph/persistent/node_pool.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "graph/persistent/node_pool_ahead.h"
#include "graph/persistent/pool_allocator.h"
#include "graph/persistent/radix_map.h"
#include "types/sanitizers.h"

namespace qv::graph::node_pool_test {

namespace {

struct Block {
  void* p;
  std::size_t bytes;
  std::uint64_t tag;
};

// Fills a block with its tag, so that two live blocks sharing memory show up
// as a changed pattern.
void stamp(const Block& b) {
  auto* w = static_cast<std::uint64_t*>(b.p);
  for (std::size_t i = 0; i < b.bytes / 8; ++i) w[i] = b.tag + i;
}
bool intact(const Block& b) {
  const auto* w = static_cast<const std::uint64_t*>(b.p);
  for (std::size_t i = 0; i < b.bytes / 8; ++i) {
    if (w[i] != b.tag + i) return false;
  }
  return true;
}

class Handoff {
 public:
  void push(std::vector<Block> batch) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(batch));
    }
    cv_.notify_one();
  }
  // Empty once every producer is done and the queue is drained.
  std::vector<Block> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || producers_ == 0; });
    if (q_.empty()) return {};
    std::vector<Block> b = std::move(q_.front());
    q_.pop_front();
    return b;
  }
  void set_producers(int n) {
    std::lock_guard lock(mu_);
    producers_ = n;
  }
  void producer_done() {
    {
      std::lock_guard lock(mu_);
      --producers_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Block>> q_;
  int producers_ = 0;
};

// Producers allocate and stamp blocks of mixed sizes; consumers on other
// threads check and free them. Returns false when a block was corrupted.
bool cross_thread_round(int producers, int consumers, int per_producer) {
  Handoff h;
  h.set_producers(producers);
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Block> batch;
      for (int i = 0; i < per_producer; ++i) {
        const std::size_t bytes = 32 + static_cast<std::size_t>((i * 7 + t) % 62) * 16;  // 32 to 1008
        Block b{node_pool::allocate(bytes, 16), bytes, (std::uint64_t(t) << 40) | (std::uint64_t(i) << 8)};
        if (reinterpret_cast<std::uintptr_t>(b.p) % 16 != 0) ok = false;
        stamp(b);
        batch.push_back(b);
        if (batch.size() == 64) h.push(std::exchange(batch, {}));
      }
      h.push(std::move(batch));
      h.producer_done();
    });
  }
  for (int t = 0; t < consumers; ++t) {
    threads.emplace_back([&] {
      for (std::vector<Block> batch = h.pop(); !batch.empty(); batch = h.pop()) {
        for (const Block& b : batch) {
          if (!intact(b)) ok = false;
          node_pool::deallocate(b.p, b.bytes, 16);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return ok;
}

TEST(NodePool, BlocksFreedOnOtherThreadsStayDistinctAndAreReused) {
  ASSERT_TRUE(cross_thread_round(4, 3, 20000));
  const std::size_t after_first = node_pool::arena_bytes();
  for (int round = 0; round < 6; ++round) ASSERT_TRUE(cross_thread_round(4, 3, 20000));
  // Freed blocks went back into circulation: six more rounds need less new
  // arena memory than one round's blocks (about 41 MB); without reuse they
  // would take some 250 MB. How much below that depends on how the threads
  // interleave (slabs of new threads, consumers lagging producers), so the
  // bound is one round's worth.
  EXPECT_LT(node_pool::arena_bytes() - after_first, std::size_t{40} << 20);
}

TEST(NodePool, UnpooledSizesAndAlignments) {
  // Blocks too large or too aligned for the pool come from the global heap.
  for (const auto& [bytes, align] : std::vector<std::pair<std::size_t, std::size_t>>{
           {node_pool::kMaxPooled + 1, 16}, {4096, 16}, {64, 64}, {256, 128}}) {
    void* p = node_pool::allocate(bytes, align);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    std::memset(p, 0xab, bytes);
    node_pool::deallocate(p, bytes, align);
  }
}

TEST(NodePool, MapVersionsDroppedOnOtherThreads) {
  // Each thread writes through its own copy, so its path copies come from
  // its cache; every version, the original included, dies on a thread other
  // than the one that made most of its nodes.
  PersistentMap<std::uint64_t> base;
  for (std::uint64_t k = 0; k < 50000; ++k) base.insert_cow(map_key(k * 7919, k), k);
  std::vector<PersistentMap<std::uint64_t>> versions(6, base);
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < versions.size(); ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t k = 0; k < 50000; k += 3) versions[t].insert_cow(map_key(k * 7919, k), k + t + 1);
      for (std::uint64_t k = 1; k < 50000; k += 5) (void)versions[t].remove(map_key(k * 7919, k));
    });
  }
  for (std::thread& th : writers) th.join();
  std::thread([b = std::move(base)]() mutable { b = {}; }).join();

  std::atomic<bool> ok{true};
  std::vector<std::thread> checkers;
  for (std::size_t t = 0; t < versions.size(); ++t) {
    checkers.emplace_back([&, t, v = std::move(versions[t])]() mutable {
      std::uint64_t n = 0;
      for (std::uint64_t k = 0; k < 50000; ++k) {
        const std::uint64_t* got = v.get(map_key(k * 7919, k));
        const bool removed = k % 5 == 1;
        const std::uint64_t want = k % 3 == 0 ? k + t + 1 : k;
        if (removed ? got != nullptr : (got == nullptr || *got != want)) ok = false;
        n += removed ? 0 : 1;
      }
      if (v.len() != n) ok = false;
      v = {};  // the version's last nodes go on this thread
    });
  }
  for (std::thread& th : checkers) th.join();
  EXPECT_TRUE(ok);
}

// Whether every page of [from, to) is in memory.
bool resident(const char* from, const char* to) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(from) / page * page;
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(to);
  if (b <= a) return true;
  std::vector<unsigned char> in((b - a + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(a), b - a, in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// The pages past the next range are in memory before a block is carved
// from them, up to the arena's end and on into the arena mapped ahead,
// which the next growth takes; asked again, nothing more is claimed.
TEST(NodePool, PopulateAheadFaultsInPagesBeforeTheyAreReached) {
  constexpr std::size_t kHuge = std::size_t{2} << 20, kAhead = std::size_t{4} << 20, kBlock = 1024;
  std::vector<Block> held;
  const auto take = [&](bool stamped) {
    held.push_back(Block{node_pool::allocate(kBlock, 16), kBlock, held.size() * 1000});
    if (stamped) stamp(held.back());
  };
  take(true);  // the arena exists
  node_pool::populate_ahead(kAhead);
  const node_pool::testing::Window w = node_pool::testing::window();
  EXPECT_GE(w.populated_to, std::min(w.next + kAhead, w.arena_end));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.populated_to) % kHuge, 0u);
  EXPECT_TRUE(resident(w.next, w.populated_to));
  node_pool::populate_ahead(kAhead);
  EXPECT_EQ(node_pool::testing::window().populated_to, w.populated_to);

  // Ranges handed out until less than half the bytes asked for are left.
  const auto left = [] {
    const node_pool::testing::Window now = node_pool::testing::window();
    return static_cast<std::size_t>(now.arena_end - now.next);
  };
  for (std::size_t i = 0; left() > kAhead / 2; ++i) {
    ASSERT_LT(i, std::size_t{1} << 20);
    take(false);
  }
  node_pool::populate_ahead(kAhead);
  const node_pool::testing::Window n = node_pool::testing::window();
  ASSERT_NE(n.next_arena, nullptr);
  EXPECT_EQ(n.arena, w.arena);
  EXPECT_EQ(n.populated_to, n.arena_end);
  EXPECT_TRUE(resident(n.next, n.arena_end));
  EXPECT_GE(n.next_populated_to, n.next_arena + (kAhead - static_cast<std::size_t>(n.arena_end - n.next)));
  EXPECT_TRUE(resident(n.next_arena, n.next_populated_to));

  // The growth takes the arena mapped ahead, with its pages as claimed.
  const std::size_t before = held.size();
  for (std::size_t i = 0; node_pool::testing::window().arena != n.next_arena; ++i) {
    ASSERT_LT(i, std::size_t{1} << 20);
    take(false);
  }
  const node_pool::testing::Window g = node_pool::testing::window();
  EXPECT_EQ(g.next_arena, nullptr);
  EXPECT_EQ(g.populated_to, n.next_populated_to);
  // Blocks on both sides of the growth are whole and distinct.
  for (std::size_t i = before; i < held.size(); ++i) stamp(held[i]);
  for (const Block& b : held) {
    if (b.tag == 0 || b.tag >= before * 1000) {
      EXPECT_TRUE(intact(b));
    }
  }
  for (const Block& b : held) node_pool::deallocate(b.p, b.bytes, 16);
}

// Objects made through the pool allocator: a shared object whose control
// block outlives it (a weak reference), dropped on another thread, and a
// vector that grows from pooled sizes past the pool's largest block.
TEST(PoolAllocator, SharedObjectsAndGrowingVectors) {
  struct Payload {
    std::array<std::uint64_t, 20> words{};
    ~Payload() { words.fill(0xdead); }
  };
  std::weak_ptr<Payload> watch;
  {
    std::shared_ptr<Payload> p = make_pooled_shared<Payload>();
    p->words[3] = 7;
    watch = p;
    std::thread([q = std::move(p)]() mutable {
      EXPECT_EQ(q->words[3], 7u);
      q.reset();
    }).join();
  }
  EXPECT_TRUE(watch.expired());
  watch.reset();

  std::vector<std::uint64_t, PoolAllocator<std::uint64_t>> v;
  for (std::uint64_t i = 0; i < 4096; ++i) v.push_back(i * 3);
  for (std::uint64_t i = 0; i < 4096; ++i) ASSERT_EQ(v[i], i * 3);
  std::vector<std::uint64_t, PoolAllocator<std::uint64_t>> copy = v;
  v.clear();
  v.shrink_to_fit();
  EXPECT_EQ(copy.size(), 4096u);
  EXPECT_EQ(copy.back(), 4095u * 3);
}

#if QV_ASAN
TEST(NodePoolDeathTest, ReadingAFreedNodeIsReported) {
  // A pooled block is poisoned while free: a dangling node reference is
  // still caught by AddressSanitizer.
  EXPECT_DEATH(
      {
        auto* b = new RadixBranch<int>();
        RadixBranch<int>* dangling = b;
        { RadixRef<int> ref(b); }
        volatile bool empty = !dangling->slots[3];
        (void)empty;
      },
      "use-after-poison");
}
#endif

}  // namespace

}  // namespace qv::graph::node_pool_test
