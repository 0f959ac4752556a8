#include "gpu/accelerator/metal_pages/release_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/persistent/node_pool.h"
#include "graph/persistent/node_pool_ahead.h"
#include "gpu/accelerator/metal_pages/mapping.h"
#include "gpu/accelerator/metal_pages/spare_column.h"
#include "gpu/accelerator/metal_pages/write_pages.h"

namespace qv::gpu::metal_pages {
namespace {

// Lifts the hook however a test ends, and leaves nothing queued behind it.
struct HeldReleases {
  explicit HeldReleases(bool held) { testing::hold_releases(held); }
  ~HeldReleases() {
    testing::hold_releases(false);
    drain_releases();
  }
};

// A hold whose drop is counted.
std::shared_ptr<const void> counted(std::vector<int>& drops, std::size_t k) {
  return std::shared_ptr<const void>(new int(0), [&drops, k](const void* p) {
    ++drops[k];
    delete static_cast<const int*>(p);
  });
}

// Holds handed over with the background thread stopped wait up to the
// bound; one beyond it is dropped at once by its caller; a drain drops the
// rest, each exactly once, whether the thread was stopped or not.
TEST(ReleaseQueue, DropsEachHoldOnceWithinItsBound) {
  for (const bool stopped : {true, false}) {
    for (const std::size_t handed : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      const std::string at = std::string(stopped ? "stopped" : "running") + ", " + std::to_string(handed) + " handed";
      std::vector<int> drops(handed, 0);
      {
        HeldReleases hook(stopped);
        release_later(nullptr);
        for (std::size_t k = 0; k < handed; ++k) release_later(counted(drops, k));
        if (stopped) {
          EXPECT_EQ(testing::queued_releases(), std::min<std::uint64_t>(handed, kPendingReleases)) << at;
          EXPECT_TRUE(releases_pending()) << at;
          for (std::size_t k = 0; k < handed; ++k) EXPECT_EQ(drops[k], k < kPendingReleases ? 0 : 1) << at << ", " << k;
        }
        drain_releases();
        EXPECT_FALSE(releases_pending()) << at;
        for (std::size_t k = 0; k < handed; ++k) EXPECT_EQ(drops[k], 1) << at << ", hold " << k;
      }
      for (std::size_t k = 0; k < handed; ++k) EXPECT_EQ(drops[k], 1) << at << ", hold " << k << " after";
    }
  }
}

// A hold whose drop leaves `pieces` of host memory to be dropped after it.
struct Leaving {
  std::vector<int>* drops;
  std::size_t pieces;
  std::vector<bool>* taken;  // by piece: drop_after_hold took it
  Leaving(std::vector<int>* d, std::size_t n, std::vector<bool>* t) : drops(d), pieces(n), taken(t) {}
  Leaving(const Leaving&) = delete;
  ~Leaving() {
    for (std::size_t k = 0; k < pieces; ++k) {
      std::shared_ptr<const void> host = counted(*drops, k);
      (*taken)[k] = drop_after_hold(host);
      EXPECT_EQ(host == nullptr, (*taken)[k]) << "piece " << k;
    }
  }
};

// What a drop leaves (up to its bound) waits until after the holds: a wait
// for the holds returns with it still held, a drain drops it, each piece
// once. Only a drop of a hold may leave anything behind.
TEST(ReleaseQueue, WhatADropLeavesGoesAfterTheHolds) {
  {
    std::vector<int> drops(1, 0);
    std::shared_ptr<const void> host = counted(drops, 0);
    EXPECT_FALSE(dropping_a_hold());
    EXPECT_FALSE(drop_after_hold(host)) << "not inside a drop";
    EXPECT_NE(host, nullptr);
  }
  for (const bool stopped : {true, false}) {
    for (const std::size_t pieces : {std::size_t{1}, std::size_t{kDeferredDrops + 2}}) {
      const std::string at = std::string(stopped ? "stopped" : "running") + ", " + std::to_string(pieces) + " pieces";
      std::vector<int> drops(pieces, 0);
      std::vector<bool> taken(pieces, false);
      {
        HeldReleases hook(stopped);
        release_later(std::make_shared<const Leaving>(&drops, pieces, &taken));
        wait_for_holds();
        EXPECT_EQ(testing::queued_releases(), 0u) << at;
        // Running, the background thread may drop pieces while later ones
        // are left: only the bound's count is fixed then.
        if (stopped) {
          for (std::size_t k = 0; k < pieces; ++k) EXPECT_EQ(taken[k], k < kDeferredDrops) << at << ", piece " << k;
          EXPECT_EQ(testing::deferred_drops(), std::min<std::uint64_t>(pieces, kDeferredDrops)) << at;
          EXPECT_TRUE(releases_pending()) << at;
          for (std::size_t k = 0; k < pieces; ++k) EXPECT_EQ(drops[k], k < kDeferredDrops ? 0 : 1) << at << ", " << k;
        }
        drain_releases();
        EXPECT_FALSE(releases_pending()) << at;
        EXPECT_EQ(testing::deferred_drops(), 0u) << at;
        for (std::size_t k = 0; k < pieces; ++k) EXPECT_EQ(drops[k], 1) << at << ", piece " << k;
      }
      for (std::size_t k = 0; k < pieces; ++k) EXPECT_EQ(drops[k], 1) << at << ", piece " << k << " after";
    }
  }
}

// Runs its body where a hold is dropped.
struct InDrop {
  std::function<void()> body;
  explicit InDrop(std::function<void()> b) : body(std::move(b)) {}
  InDrop(const InDrop&) = delete;
  ~InDrop() { body(); }
};

// A drop's host memory left to go after the holds with the node pool's next
// pages faulted in once it is dropped: taken only inside a drop and within
// the bound (an empty one too), else given back with nothing faulted in.
TEST(ReleaseQueue, WhatADropLeavesCanFaultInThePoolAfterIt) {
  const auto ahead = [] {
    const graph::node_pool::testing::Window w = graph::node_pool::testing::window();
    return w.populated_to > w.next ? static_cast<std::size_t>(w.populated_to - w.next) : 0;
  };
  const auto wanted = [] {
    const graph::node_pool::testing::Window w = graph::node_pool::testing::window();
    return std::min<std::size_t>(kPoolAhead, static_cast<std::size_t>(w.arena_end - w.next));
  };
  std::vector<void*> claimed;
  // Past every page claimed so far, so that only the case's drop can claim more.
  const auto past_claimed = [&] {
    claimed.push_back(graph::node_pool::allocate(1024, 16));  // an arena to fault in
    for (std::size_t i = 0; ahead() != 0 && i < (std::size_t{1} << 20); ++i)
      claimed.push_back(graph::node_pool::allocate(1024, 16));
    ASSERT_EQ(ahead(), 0u);
    ASSERT_GT(wanted(), 0u);
  };
  drain_releases();
  {
    past_claimed();
    std::vector<int> drops(1, 0);
    std::shared_ptr<const void> host = counted(drops, 0);
    EXPECT_FALSE(drop_after_hold_then_fault_pool(host)) << "not inside a drop";
    EXPECT_NE(host, nullptr);
    EXPECT_EQ(ahead(), 0u);
  }
  struct Case {
    const char* name;
    std::size_t plain_before;  // pieces left by drop_after_hold first
    bool empty;
    bool taken;
  };
  for (const Case& c : {Case{"alone", 0, false, true}, Case{"empty", 0, true, true},
                        Case{"bound full", kDeferredDrops, false, false}}) {
    SCOPED_TRACE(c.name);
    past_claimed();
    std::vector<int> drops(c.plain_before + 1, 0);
    bool taken = !c.taken;
    bool given_back = false;
    {
      HeldReleases hook(true);
      release_later(std::make_shared<const InDrop>([&] {
        for (std::size_t k = 0; k < c.plain_before; ++k) {
          std::shared_ptr<const void> plain = counted(drops, k);
          EXPECT_TRUE(drop_after_hold(plain));
        }
        std::shared_ptr<const void> host = c.empty ? nullptr : counted(drops, c.plain_before);
        taken = drop_after_hold_then_fault_pool(host);
        given_back = !c.empty && host != nullptr;
      }));
      wait_for_holds();
      EXPECT_EQ(taken, c.taken);
      EXPECT_EQ(given_back, !c.empty && !c.taken);
      EXPECT_EQ(ahead(), 0u) << "faulted in before the memory was dropped";
      if (!c.empty) {
        EXPECT_EQ(drops[c.plain_before], c.taken ? 0 : 1);
      }
      drain_releases();
      for (std::size_t k = 0; k < drops.size(); ++k) EXPECT_EQ(drops[k], c.empty && k == c.plain_before ? 0 : 1) << k;
      if (c.taken) {
        EXPECT_GE(ahead(), wanted());
      } else {
        EXPECT_EQ(ahead(), 0u);
      }
    }
  }
  for (void* b : claimed) graph::node_pool::deallocate(b, 1024, 16);
}

tensor::Device metal_of(std::uint64_t pages) {
  mtl::DeviceOptions o;
  o.max_buffer_length = pages * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

std::vector<std::uint32_t> host(const tensor::Tensor& t) {
  auto bytes = *t.to_host_bytes();
  std::vector<std::uint32_t> out(bytes.size() / sizeof(std::uint32_t));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

struct Generation {
  tensor::Tensor column;
  SpareSlots slots;
  std::vector<std::uint32_t> model;
};

// A chain of spread writes over one column, each generation replacing the
// one before: whether a replaced generation is dropped at once, or handed to
// the background and still waiting there (the thread stopped) or not, the
// spare (the buffer of the generation before the last) is written in place
// at the same generations, and every generation reads its own words, also the one a reader
// keeps while its successors wait to be freed.
TEST(SpareColumn, WrittenInPlaceWhateverTheReplacedGenerationWaitsFor) {
  enum class Replaced { DroppedHere, WaitingInBackground, FreedInBackground };
  constexpr std::size_t kGenerations = 6;
  const std::uint64_t ps = machvm::page_size();
  const tensor::Device d = metal_of(1024);
  const std::uint64_t n = 96 * ps / 4;
  std::vector<std::vector<bool>> in_place;  // by road, by generation
  for (const Replaced how : {Replaced::DroppedHere, Replaced::WaitingInBackground, Replaced::FreedInBackground}) {
    const std::string road = how == Replaced::DroppedHere           ? "dropped here"
                             : how == Replaced::WaitingInBackground ? "waiting in the background"
                                                                    : "freed in the background";
    HeldReleases hook(how == Replaced::WaitingInBackground);
    std::optional<Generation> last;
    {
      std::vector<std::uint32_t> model(n);
      for (std::uint64_t i = 0; i < n; ++i) model[i] = static_cast<std::uint32_t>(i * 5 + 3);
      tensor::Tensor z = *zeros(tensor::DType::U32, n, d);
      std::memcpy(std::get<tensor::MetalStorage>(z.storage_and_layout().storage).buffer->contents(), model.data(),
                  n * 4);
      last = Generation{std::move(z), {}, std::move(model)};
    }
    // A reader of the third generation, kept to the end.
    std::optional<Generation> reader;
    std::vector<bool>& wrote = in_place.emplace_back();
    for (std::size_t g = 0; g < kGenerations; ++g) {
      const std::string at = road + ", generation " + std::to_string(g + 1);
      std::vector<std::pair<std::uint64_t, std::uint32_t>> updates;
      for (std::uint64_t row = g % 3; row < n; row += ps / 4 - g) {
        updates.emplace_back(row, static_cast<std::uint32_t>(0x30000000u + g * 104729u + row));
      }
      SpareSlots slots = last->slots;
      std::vector<std::uint32_t> model = last->model;
      for (const auto& [row, value] : updates) model[row] = value;
      const std::uint64_t writes_before = testing::spare_writes();
      write_capture().emplace(false);
      auto patched = patch_with_spare<std::uint32_t>(last->column, updates, slots, d);
      write_capture().reset();
      wrote.push_back(testing::spare_writes() != writes_before);
      ASSERT_TRUE(patched) << at << ": " << patched.error().message();
      ASSERT_TRUE(patched->has_value()) << at << ": the spare road declined";
      Generation next{std::move((*patched)->column), std::move(slots), std::move(model)};
      EXPECT_EQ(host(next.column), next.model) << at;
      if (g == 2) {
        reader = std::move(*last);
      } else if (how == Replaced::DroppedHere) {
        last.reset();
      } else {
        release_later(std::make_shared<const Generation>(std::move(*last)));
      }
      last = std::move(next);
      if (reader) {
        EXPECT_EQ(host(reader->column), reader->model) << at << ", the reader's generation";
      }
    }
    EXPECT_EQ(host(last->column), last->model) << road;
  }
  // In place at the same generations as with every replaced generation
  // dropped at once (the first writes have no spare yet, the reader's
  // generation holds one).
  ASSERT_EQ(in_place.size(), 3u);
  EXPECT_GE(std::count(in_place[0].begin(), in_place[0].end(), true), 2);
  EXPECT_EQ(in_place[1], in_place[0]) << "waiting in the background";
  EXPECT_EQ(in_place[2], in_place[0]) << "freed in the background";
}

}  // namespace
}  // namespace qv::gpu::metal_pages
