#include "graph/persistent/paged_vec.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <array>
#include <atomic>
#include <type_traits>
#include <random>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::graph::paged_vec_test {
using qv::types::Panic;
using ::testing::HasSubstr;

namespace {

template <typename T>
std::uint64_t leaf_count(const PagedVec<T>& v) {
  return v.directory() ? v.directory()->pages.len() : 0;
}

template <typename T>
const ValuePage<T>* page_of(const PagedVec<T>& v, std::uint64_t p) {
  return v.directory() ? v.directory()->page(p) : nullptr;
}

template <typename T>
PagedVec<T> iota_vec(std::uint64_t n) {
  PagedVec<T> v;
  for (std::uint64_t i = 0; i < n; ++i) v.push(static_cast<T>(i));
  return v;
}

// A host block whose pages become a vector's view pages.
template <typename T>
SharedFlat<T> shared_iota(std::uint64_t n) {
  auto block = HostAllocation::create(n * sizeof(T));
  for (std::uint64_t i = 0; i < n; ++i) {
    const T value = static_cast<T>(i);
    std::memcpy(block->data() + i * sizeof(T), &value, sizeof(T));
  }
  return SharedFlat<T>::new_(SharedAllocationRef(block), 0, n).value();
}

}  // namespace

TEST(PageDirectory, PageMutBuildsLeavesAndLevels) {
  PageDirectory<int> d;
  PageRef<int>& s0 = d.page_mut(0);
  EXPECT_FALSE(s0);
  ASSERT_TRUE(d.pages.root() && d.pages.root()->is_leaf());
  EXPECT_EQ(d.pages.root_level(), 31u);
  EXPECT_EQ(d.pages.len(), 1u);
  EXPECT_EQ((*d.pages.get(0))->slots.size(), 1u);
  s0 = PageRef<int>(new ValuePage<int>(PageBuffer<int>()));
  const ValuePage<int>* first = s0.get();

  EXPECT_FALSE(d.page_mut(255));
  EXPECT_EQ((*d.pages.get(0))->slots.size(), 256u);
  EXPECT_EQ(d.page(0), first);
  EXPECT_EQ(d.pages.len(), 1u);

  d.page_mut(256);
  EXPECT_EQ(d.pages.root_level(), 0u);
  EXPECT_EQ(d.pages.len(), 2u);
  EXPECT_TRUE(d.pages.contains(map_key(1ull << 63, 0)));

  PageDirectory<int> e;
  e.page_mut(0);
  e.page_mut(4096);  // leaf 16
  EXPECT_EQ(e.pages.root_level(), 1u);

  PageDirectory<int> f;
  f.page_mut(2) = PageRef<int>(new ValuePage<int>(PageBuffer<int>()));
  f.page_mut(7);
  const auto& slots = (*f.pages.get(0))->slots;
  EXPECT_EQ(slots.size(), 8u);
  EXPECT_TRUE(slots[2]);
  EXPECT_FALSE(slots[3]);

  // The largest page number is served like any other.
  PageDirectory<int> g;
  g.page_mut(~0ull) = PageRef<int>(new ValuePage<int>(PageBuffer<int>()));
  EXPECT_NE(g.page(~0ull), nullptr);
  EXPECT_EQ(g.page(~0ull - 1), nullptr);
  EXPECT_EQ((*g.pages.get(page_leaf_key((1ull << 56) - 1)))->slots.size(), 256u);
}

TEST(PageDirectory, CopiesAreIndependent) {
  PageDirectory<int> a;
  PageRef<int> page(new ValuePage<int>(PageBuffer<int>()));
  a.page_mut(3) = page;
  PageDirectory<int> b(a);
  const PageLeaf<int>* a_leaf = a.pages.get(0)->get();
  const std::uint32_t page_refs = page->rc_count();

  b.page_mut(3) = PageRef<int>(new ValuePage<int>(PageBuffer<int>()));
  b.page_mut(10);
  EXPECT_EQ(a.page(3), page.get());
  EXPECT_EQ(a.pages.get(0)->get(), a_leaf);
  EXPECT_EQ(a_leaf->slots.size(), 4u);
  EXPECT_NE(b.page(3), page.get());

  PageDirectory<int> c(a);
  c.page_mut(0);  // copies the shared leaf; its pages gain a reference
  EXPECT_EQ(page->rc_count(), page_refs + 1);
  EXPECT_EQ(c.pages.get(0)->get()->slots.size(), 4u);
  EXPECT_EQ(a.pages.get(0)->get(), a_leaf);
  EXPECT_EQ(c.page(3), page.get());
  EXPECT_EQ(a.page(300), nullptr);
  EXPECT_EQ(a.page(4), nullptr);
}

TEST(PagedVec, EmptyAndRepeat) {
  PagedVec<int> empty;
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.get(0), nullptr);
  EXPECT_TRUE(empty.to_vec().empty());
  EXPECT_THROW((void)empty.index(0), Panic);
  try {
    (void)empty.index(0);
  } catch (const Panic& p) {
    EXPECT_THAT(p.what(), HasSubstr("paged vector index out of bounds"));
  }

  auto five = PagedVec<int>::repeat(5, 7);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(five.get(i), five.get(0));
  EXPECT_EQ(*five.get(4), 7);
  EXPECT_EQ(five.get(5), nullptr);
  EXPECT_EQ(five.to_vec(), std::vector<int>(5, 7));
  EXPECT_EQ(leaf_count(five), 0u);

  auto none = PagedVec<int>::repeat(0, 7);
  EXPECT_EQ(none.len(), 0u);
  EXPECT_EQ(none.get(0), nullptr);
  EXPECT_EQ(none.begin(), std::default_sentinel);
}

TEST(PagedVec, PageBoundaries) {
  auto bytes = iota_vec<std::uint8_t>(4097);
  EXPECT_EQ(PagedVec<std::uint8_t>::kPageCapacity, 4096u);
  EXPECT_EQ(page_of(bytes, 0)->size(), 4096u);
  EXPECT_EQ(page_of(bytes, 1)->size(), 1u);
  EXPECT_EQ(bytes.get(4096), page_of(bytes, 1)->data());
  EXPECT_EQ(bytes.to_vec().size(), 4097u);

  auto words = iota_vec<std::uint64_t>(2049);
  EXPECT_EQ(PagedVec<std::uint64_t>::kPageCapacity, 2048u);
  EXPECT_EQ(words.get(2048), page_of(words, 1)->data());
  EXPECT_EQ(words.get(2047), page_of(words, 0)->data() + 2047);
  EXPECT_EQ((page_capacity<std::array<std::uint32_t, 5>>), 819u);
  EXPECT_EQ((page_capacity<std::array<std::uint32_t, 13>>), 315u);
}

TEST(PagedVec, FillAroundAStoredPage) {
  auto v = PagedVec<std::uint32_t>::repeat(5000, 9);
  *v.get_mut(4100) = 1;  // materialises page 1 only
  EXPECT_EQ(page_of(v, 0), nullptr);
  ASSERT_NE(page_of(v, 1), nullptr);
  EXPECT_EQ(page_of(v, 1)->size(), 904u);
  EXPECT_EQ(page_of(v, 1)->owned().capacity(), 1808u);  // the tail page: room for appends
  const auto all = v.to_vec();
  ASSERT_EQ(all.size(), 5000u);
  for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(all[i], i == 4100 ? 1u : 9u);
}

TEST(PagedVec, BasePageAddressing) {
  auto v = iota_vec<std::uint64_t>(3);
  {
    // A discarded prefix of 512 pages: page 512 holds element 0.
    auto& d = v.directory_mut();
    PageRef<std::uint64_t> page = d.page_mut(0);
    d.page_mut(512) = page;
    d.base_page = 512;
  }
  EXPECT_EQ(v.get(0), page_of(v, 512)->data());

  auto w = iota_vec<std::uint64_t>(3);
  w.directory_mut().base_page = ~0ull;
  w.directory_mut().len = 5000;
  EXPECT_EQ(w.get(4000), nullptr);  // page number overflows
  EXPECT_THROW((void)w.index(4000), Panic);
  EXPECT_EQ(w.get_mut(4000), nullptr);
}

TEST(PagedVec, PushPagesAndFill) {
  PagedVec<std::uint64_t> v;
  v.push(5);
  EXPECT_EQ(v.len(), 1u);
  EXPECT_EQ(*v.get(0), 5u);
  EXPECT_EQ(leaf_count(v), 1u);
  EXPECT_EQ(page_of(v, 0)->owned().capacity(), 2048u);

  auto full = iota_vec<std::uint64_t>(2048);
  full.push(1);
  EXPECT_EQ(page_of(full, 1)->size(), 1u);
  EXPECT_EQ(page_of(full, 1)->owned().capacity(), 2048u);

  auto r = PagedVec<std::uint64_t>::repeat(3000, 4);
  r.push(8);
  EXPECT_EQ(page_of(r, 0), nullptr);
  ASSERT_NE(page_of(r, 1), nullptr);
  EXPECT_EQ(page_of(r, 1)->size(), 3000u - 2048u + 1u);
  EXPECT_EQ(*r.get(3000), 8u);
  EXPECT_EQ(*r.get(2999), 4u);
  EXPECT_EQ(r.get(10), r.directory()->fill_value());
}

TEST(PagedVec, PushCapacityRules) {
  // The tail page a version copies from another gets room, so that the
  // versions after it append in place: a whole page when an append copies
  // it; when an element write does, a whole page above half a page, else
  // double. Other copies are exactly sized.
  struct Case {
    std::uint64_t n;
    std::uint64_t capacity;
  };
  for (const auto [n, capacity] : {Case{1500, 2048}, Case{1024, 2048}, Case{300, 600}, Case{1, 4}}) {
    auto base = iota_vec<std::uint64_t>(n);
    auto exact = base;
    *exact.get_mut(0) = 9;
    ASSERT_NE(page_of(exact, 0), page_of(base, 0));
    EXPECT_EQ(page_of(exact, 0)->owned().capacity(), capacity) << n;
    EXPECT_EQ(page_of(exact, 0)->size(), n);
    auto copy = exact;
    copy.push(0);
    EXPECT_EQ(page_of(copy, 0), page_of(exact, 0)) << n;  // appended in place
    EXPECT_EQ(exact.len(), n);
    EXPECT_EQ(page_of(base, 0)->size(), n);
    EXPECT_EQ(*copy.get(0), 9u);
    EXPECT_EQ(*copy.get(n), 0u);
    EXPECT_EQ(*base.get(0), 0u);
  }
  auto wide = iota_vec<std::uint64_t>(5000);
  auto written = wide;
  *written.get_mut(10) = 1;  // a full page that is not the tail
  EXPECT_EQ(page_of(written, 0)->owned().capacity(), 2048u);
  *written.get_mut(4097) = 1;  // the tail page, 904 elements
  EXPECT_EQ(page_of(written, 2)->owned().capacity(), 1808u);
  auto appended = wide;
  appended.push(1);  // in place: the tail page has room
  EXPECT_EQ(page_of(appended, 2), page_of(wide, 2));

  // A page of exactly its elements has no room: the append copies it.
  std::vector<std::uint64_t> values(700, 5);
  PagedVec<std::uint64_t> tight;
  {
    auto& d = tight.directory_mut();
    d.page_mut(0) = PageRef<std::uint64_t>(
        new ValuePage<std::uint64_t>(PageBuffer<std::uint64_t>::copy_prefix(values.data(), 700, 700)));
    d.len = 700;
  }
  auto grown = tight;
  grown.push(6);
  EXPECT_NE(page_of(grown, 0), page_of(tight, 0));
  EXPECT_EQ(page_of(grown, 0)->owned().capacity(), 2048u);
  EXPECT_EQ(page_of(tight, 0)->size(), 700u);
  EXPECT_EQ(*grown.get(700), 6u);

  // A view page is copied out with a whole page of room.
  for (const std::uint64_t n : {1500u, 100u}) {
    auto view = shared_iota<std::uint64_t>(n);
    const auto* bytes = view.data();
    auto v = PagedVec<std::uint64_t>::from_shared(view).value();
    v.push(77);
    const auto* page = page_of(v, 0);
    EXPECT_FALSE(page->is_shared());
    EXPECT_EQ(page->size(), n + 1);
    EXPECT_EQ(page->owned().capacity(), 2048u);
    EXPECT_EQ(bytes[n - 1], n - 1);  // shared memory unchanged
    EXPECT_EQ(*v.get(n), 77u);
  }
}

TEST(PagedVec, WritesThroughACopyLeaveTheSourceIntact) {
  auto a = iota_vec<std::uint32_t>(10000);
  const auto before = a.to_vec();
  const auto* dir = a.directory();
  const auto* p0 = page_of(a, 0);
  const auto* p2 = page_of(a, 2);
  const auto* root = dir->pages.root().get();

  auto b = a;
  b.push(1);
  *b.get_mut(5) = 99;
  ASSERT_TRUE(b.replace(9000, 98).has_value());
  EXPECT_EQ(b.index_mut(10000), 1u);

  EXPECT_EQ(a.directory(), dir);
  EXPECT_EQ(a.len(), 10000u);
  EXPECT_EQ(page_of(a, 0), p0);
  EXPECT_EQ(page_of(a, 2), p2);
  EXPECT_EQ(dir->pages.root().get(), root);
  EXPECT_EQ(a.to_vec(), before);
  EXPECT_EQ(*b.get(5), 99u);
  EXPECT_EQ(*b.get(9000), 98u);
  EXPECT_EQ(b.len(), 10001u);
  // Pages off the write paths stay shared.
  EXPECT_EQ(page_of(b, 1), page_of(a, 1));
}

TEST(PagedVec, WritableAccessMisses) {
  auto v = iota_vec<std::uint32_t>(10);
  auto copy = v;
  EXPECT_EQ(copy.get_mut(10), nullptr);
  EXPECT_TRUE(copy.same(v));  // nothing was copied, not even the directory

  auto tracker = std::make_shared<int>(1);
  PagedVec<std::shared_ptr<int>> sp;
  sp.push(nullptr);
  const auto r = sp.replace(1, tracker);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "paged vector index is out of bounds");
  EXPECT_EQ(tracker.use_count(), 1);  // the refused element was destroyed
  EXPECT_EQ(sp.len(), 1u);
  EXPECT_THROW((void)sp.index_mut(1), Panic);

  // A missing page without a fill value cannot be written.
  auto holes = iota_vec<std::uint32_t>(10);
  holes.directory_mut().pages.remove(page_leaf_key(0));
  EXPECT_EQ(holes.get(3), nullptr);
  EXPECT_EQ(holes.get_mut(3), nullptr);
  EXPECT_FALSE(holes.replace(3, 1).has_value());
  EXPECT_EQ(holes.to_vec().size(), 0u);
}

TEST(PagedVec, ReplaceOnRepeatMaterialisesOnePage) {
  auto v = PagedVec<std::uint64_t>::repeat(5000, 3);
  auto old = v;
  ASSERT_TRUE(v.replace(4500, 11).has_value());
  ASSERT_NE(page_of(v, 2), nullptr);
  EXPECT_EQ(page_of(v, 2)->size(), 5000u - 4096u);
  EXPECT_EQ(page_of(v, 0), nullptr);
  EXPECT_EQ(page_of(v, 1), nullptr);
  EXPECT_EQ(*v.get(4500), 11u);
  EXPECT_EQ(*v.get(4501), 3u);
  EXPECT_EQ(*old.get(4500), 3u);
  EXPECT_EQ(page_of(old, 2), nullptr);
}

TEST(PagedVec, ShortPageStopsIteration) {
  auto v = iota_vec<std::uint32_t>(4100);
  v.directory_mut().len = 4200;  // page 1 now holds fewer than its share
  auto it = v.begin();
  for (int k = 0; k < 4095; ++k) ++it;
  EXPECT_EQ(*it, 4095u);
  EXPECT_THROW(++it, Panic);
  EXPECT_THROW((void)v.to_vec(), Panic);
}

TEST(PagedVec, RandomVersionsStayIntact) {
  std::mt19937_64 rng(7);
  PagedVec<std::uint16_t> v = PagedVec<std::uint16_t>::repeat(3000, 5);
  std::vector<std::uint16_t> model(3000, 5);
  std::vector<std::pair<PagedVec<std::uint16_t>, std::vector<std::uint16_t>>> versions;
  for (int step = 0; step < 30000; ++step) {
    const auto op = rng() % 4;
    const auto value = static_cast<std::uint16_t>(rng());
    if (op == 0 || model.empty()) {
      v.push(value);
      model.push_back(value);
    } else {
      const std::uint64_t i = rng() % (model.size() + 2);
      if (op == 1) {
        const auto r = v.replace(i, value);
        ASSERT_EQ(r.has_value(), i < model.size());
        if (i < model.size()) model[i] = value;
      } else {
        std::uint16_t* e = v.get_mut(i);
        ASSERT_EQ(e != nullptr, i < model.size());
        if (e != nullptr) *e = model[i] = value;
      }
    }
    if (step % 3000 == 0) versions.emplace_back(v, model);
  }
  EXPECT_EQ(v.to_vec(), model);
  for (const auto& [version, m] : versions) {
    ASSERT_EQ(version.to_vec(), m);
    for (std::uint64_t i = 0; i < m.size(); i += 97) ASSERT_EQ(*version.get(i), m[i]);
  }
}

TEST(PagedVec, BooleansAreContiguous) {
  PagedVec<bool> v;
  for (int i = 0; i < 5000; ++i) v.push(i % 3 == 0);
  *v.get_mut(1) = true;
  const auto all = v.to_vec();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(all[i], i % 3 == 0 || i == 1);
  EXPECT_EQ(page_of(v, 0)->data()[1], true);
}

TEST(PagedVec, VersionsOnManyThreads) {
  // Each thread writes its own copy of one shared version; the reference
  // counts decide who may change a record in place, so the shared version
  // and every other thread's copy stay as they were.
  auto base = iota_vec<std::uint32_t>(20000);
  PersistentMap<std::uint32_t> base_map;
  for (std::uint32_t k = 0; k < 5000; ++k) base_map.insert_cow(map_key(k, 0), k);
  const auto expect = base.to_vec();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint32_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto mine = base;
        auto my_map = base_map;
        for (std::uint32_t i = t; i < 20000; i += 97) *mine.get_mut(i) = 1000000 + t;
        mine.push(t);
        for (std::uint32_t k = t; k < 5000; k += 31) my_map.insert_cow(map_key(k, 0), 1000000 + t);
        for (std::uint32_t i = t; i < 20000; i += 97) {
          if (*mine.get(i) != 1000000 + t) ++failures;
        }
        for (std::uint32_t k = t; k < 5000; k += 31) {
          if (*my_map.get(map_key(k, 0)) != 1000000 + t) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(base.to_vec(), expect);
  for (std::uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(*base_map.get(map_key(k, 0)), k);
}

namespace {

// Pages of 32 elements, so that appends cross pages and leaves often.
struct Wide {
  std::array<std::uint64_t, 64> words{};
  friend bool operator==(const Wide&, const Wide&) = default;
};

template <typename T>
T element(std::uint64_t v) {
  if constexpr (std::is_same_v<T, Wide>) {
    Wide w;
    w.words[0] = v;
    w.words[63] = ~v;
    return w;
  } else {
    return static_cast<T>(v);
  }
}

// Several writable versions at once, each checked against its own model:
// appends through the append cache must never reach a page that another
// version (a copy taken before or after the append cache was set) still
// reads.
template <typename T>
void random_writable_versions(std::uint64_t seed, std::uint64_t start_len) {
  std::mt19937_64 rng(seed);
  constexpr std::size_t kSlots = 5;
  std::vector<PagedVec<T>> vs(kSlots);
  std::vector<std::vector<T>> models(kSlots);
  for (std::uint64_t i = 0; i < start_len; ++i) {
    vs[0].push(element<T>(i));
    models[0].push_back(element<T>(i));
  }
  auto check = [&](std::size_t k) {
    ASSERT_EQ(vs[k].len(), models[k].size());
    ASSERT_EQ(vs[k].to_vec(), models[k]) << "version " << k;
    if (!models[k].empty()) {
      ASSERT_EQ(*vs[k].back(), models[k].back());
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const std::size_t k = rng() % kSlots;
    const auto op = rng() % 16;
    const T value = element<T>(rng());
    if (op < 10) {
      const int run = 1 + static_cast<int>(rng() % 40);
      for (int r = 0; r < run; ++r) {
        vs[k].push(value);
        models[k].push_back(value);
      }
    } else if (op < 12) {
      const std::size_t from = rng() % kSlots;
      vs[k] = vs[from];
      models[k] = models[from];
    } else if (op == 12) {
      vs[k] = PagedVec<T>();
      models[k].clear();
    } else if (op == 13 && !models[k].empty()) {
      const std::uint64_t i = rng() % models[k].size();
      *vs[k].get_mut(i) = value;
      models[k][i] = value;
    } else if (op == 14) {
      // A holder that edits the record itself.
      (void)vs[k].directory_mut();
    } else {
      check(k);
    }
  }
  for (std::size_t k = 0; k < kSlots; ++k) check(k);
}

}  // namespace

TEST(PagedVec, AppendsNeverReachAnotherVersionsPages) {
  random_writable_versions<std::uint16_t>(11, 0);
  random_writable_versions<std::uint16_t>(12, 5000);
  random_writable_versions<Wide>(13, 0);
  random_writable_versions<Wide>(14, 100);
}

TEST(PagedVec, AppendCacheFollowsOwnership) {
  // The source of a record copy loses its cache, so that an append after the
  // copy takes the copy-on-write path again.
  PagedVec<std::uint32_t> a = iota_vec<std::uint32_t>(10);
  ASSERT_NE(a.directory()->owned_tail(0), nullptr);
  PagedVec<std::uint32_t> b = a;
  b.push(100);  // b copies the shared record
  EXPECT_EQ(a.directory()->owned_tail(0), nullptr);
  a.push(200);
  EXPECT_EQ(a.to_vec().back(), 200u);
  EXPECT_EQ(b.to_vec().back(), 100u);
  EXPECT_EQ(a.len(), 11u);
  EXPECT_EQ(b.len(), 11u);
  EXPECT_NE(page_of(a, 0), page_of(b, 0));

  // A page handed to another vector by reference is not the append cache's:
  // the append claims the next slot, which the other vector never reads,
  // and that vector's own append then copies.
  PagedVec<std::uint32_t> c = iota_vec<std::uint32_t>(10);
  PagedVec<std::uint32_t> d = PagedVec<std::uint32_t>::repeat(10, 0);
  PageRef<std::uint32_t> page(const_cast<ValuePage<std::uint32_t>*>(page_of(c, 0)));
  d.directory_mut().page_mut(0) = page;
  c.push(10);
  EXPECT_EQ(d.to_vec(), iota_vec<std::uint32_t>(10).to_vec());
  EXPECT_EQ(page->size(), 11u);
  EXPECT_EQ(c.len(), 11u);
  EXPECT_EQ(*c.back(), 10u);
  d.push(99);
  EXPECT_NE(page_of(d, 0), page.get());
  EXPECT_EQ(*d.back(), 99u);
  EXPECT_EQ(*c.back(), 10u);
  EXPECT_EQ(page->size(), 11u);

  // A view page is copied out before the first append.
  auto e = PagedVec<std::uint32_t>::from_shared(shared_iota<std::uint32_t>(5)).value();
  e.push(5);
  e.push(6);
  EXPECT_EQ(e.to_vec(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(page_of(e, 0)->is_shared());
}

TEST(PagedVec, AppendsOnManyThreadsToCopiesOfOneVersion) {
  // Each thread copies one version whose record caches its tail and appends
  // across several pages; the copies race to drop the shared record's cache.
  auto base = iota_vec<std::uint32_t>(3000);
  const auto expect = base.to_vec();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint32_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto mine = base;
        for (std::uint32_t i = 0; i < 9000; ++i) mine.push(t * 100000 + i);
        if (mine.len() != 12000) ++failures;
        for (std::uint32_t i = 0; i < 9000; i += 7) {
          if (*mine.get(3000 + i) != t * 100000 + i) ++failures;
        }
        for (std::uint32_t i = 0; i < 3000; i += 11) {
          if (*mine.get(i) != i) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(base.to_vec(), expect);
  EXPECT_EQ(base.len(), 3000u);
}

namespace {

// Longer than any short-string buffer, so a slot read before it is built or
// after it is destroyed is a heap error under the address sanitizer.
std::string text_of(std::uint64_t i) { return "element number " + std::to_string(i) + " of a shared tail page"; }

std::vector<std::string> texts(std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(text_of(i));
  return out;
}

}  // namespace

TEST(PagedVec, AppendsClaimTheSharedTailPage) {
  using V = PagedVec<std::string>;
  V base;
  for (std::uint64_t i = 0; i < 10; ++i) base.push(text_of(i));
  const ValuePage<std::string>* tail = page_of(base, 0);

  // Two versions from one length: the first appends in place, the second
  // finds the slot claimed and copies; each reads its own elements.
  V first = base;
  V second = base;
  first.push("first");
  EXPECT_EQ(page_of(first, 0), tail);
  second.push("second");
  EXPECT_NE(page_of(second, 0), tail);
  EXPECT_EQ(page_of(second, 0)->size(), 11u);  // only its own elements were copied
  EXPECT_EQ(*first.back(), "first");
  EXPECT_EQ(*second.back(), "second");
  EXPECT_EQ(base.to_vec(), texts(0, 10));
  EXPECT_EQ(base.get(10), nullptr);
  // Each goes on appending in the page it now ends in.
  first.push("first again");
  second.push("second again");
  EXPECT_EQ(page_of(first, 0), tail);
  EXPECT_EQ(first.to_vec().back(), "first again");
  EXPECT_EQ(second.to_vec().back(), "second again");
  EXPECT_EQ(first.len(), 12u);
  EXPECT_EQ(second.len(), 12u);

  // A version that appended and was dropped leaves its claims behind: the
  // next version from the shorter length copies.
  V older;
  for (std::uint64_t i = 0; i < 5; ++i) older.push(text_of(i));
  const ValuePage<std::string>* older_tail = page_of(older, 0);
  {
    V dropped = older;
    dropped.push("gone");
    dropped.push("gone too");
  }
  V next = older;
  next.push("kept");
  EXPECT_NE(page_of(next, 0), older_tail);
  EXPECT_EQ(next.to_vec().back(), "kept");
  EXPECT_EQ(next.len(), 6u);
  // The version that holds the page alone again drops the stale claims and
  // appends in the same page.
  next = V();
  older.push("own");
  EXPECT_EQ(page_of(older, 0), older_tail);
  EXPECT_EQ(older_tail->size(), 6u);
  std::vector<std::string> want = texts(0, 5);
  want.push_back("own");
  EXPECT_EQ(older.to_vec(), want);

  // An element write copies only the writer's elements, never the claims
  // past its length, and the copy is where its next append lands.
  V writer = base;
  V ahead = base;
  ahead.push("ahead");  // copies: "first" holds the slots past base
  *writer.get_mut(3) = "written";
  EXPECT_EQ(page_of(writer, 0)->size(), 10u);
  writer.push("after");
  EXPECT_EQ(writer.len(), 11u);
  EXPECT_EQ(*writer.get(3), "written");
  EXPECT_EQ(*writer.back(), "after");
  EXPECT_EQ(*base.get(3), text_of(3));
  EXPECT_EQ(*ahead.back(), "ahead");
}

TEST(PagedVec, SharedTailElementsAreDestroyedOnce) {
  // Claims, copies and truncations across versions: every element built is
  // destroyed exactly once, when its page goes.
  auto tracker = std::make_shared<int>(0);
  {
    std::vector<PagedVec<std::shared_ptr<int>>> vs(4);
    std::mt19937_64 rng(7);
    for (int step = 0; step < 4000; ++step) {
      auto& v = vs[rng() % vs.size()];
      switch (rng() % 6) {
        case 0: v = vs[rng() % vs.size()]; break;
        case 1: v = PagedVec<std::shared_ptr<int>>(); break;
        case 2:
          if (v.len() != 0) *v.get_mut(rng() % v.len()) = tracker;
          break;
        default: v.push(tracker);
      }
    }
    EXPECT_GT(tracker.use_count(), 1);
  }
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(PagedVec, ReadersOfPublishedVersionsWhileTheWriterAppends) {
  // One writer appends to successive versions in the pages the published
  // ones share, and now and then stages appends it throws away (whose claims
  // make the next append copy); readers on other threads read whole
  // published versions meanwhile. A reader that saw an element past its
  // version's length, or a slot rewritten under it, fails.
  std::mutex m;
  PagedVec<std::string> published;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        PagedVec<std::string> snap;
        {
          std::lock_guard lock(m);
          snap = published;
        }
        std::uint64_t i = 0;
        for (const std::string& e : snap) {
          if (e != text_of(i)) ++failures;
          ++i;
        }
        if (i != snap.len()) ++failures;
      }
    });
  }
  PagedVec<std::string> v;
  std::uint64_t n = 0;
  for (int round = 0; round < 3000; ++round) {
    for (int k = 0; k <= round % 4; ++k) v.push(text_of(n++));
    if (round % 7 == 0) {
      PagedVec<std::string> staging = v;
      staging.push("discarded");
    }
    std::lock_guard lock(m);
    published = v;
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(v.len(), n);
  EXPECT_EQ(v.to_vec(), texts(0, n));
}

// A vector is one view of its block only while every page it reads is the
// block's own window, in order: a write, an append or a page from elsewhere
// makes it a copy, and a shortened vector views the shorter run.
TEST(PagedVec, OneViewOnlyWhileEveryPageIsItsBlockUnchanged) {
  constexpr std::uint64_t kCap = PagedVec<std::uint32_t>::kPageCapacity;
  constexpr std::uint64_t n = 3 * kCap + 5;
  struct Case {
    const char* name;
    std::function<void(PagedVec<std::uint32_t>&)> edit;
    std::optional<std::uint64_t> view_len;  // none: no one view
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, n},
      {"a middle element written", [](auto& v) { ASSERT_TRUE(v.replace(kCap + 1, 9)); }, std::nullopt},
      {"the first element written", [](auto& v) { ASSERT_TRUE(v.replace(0, 9)); }, std::nullopt},
      {"an element appended", [](auto& v) { v.push(9); }, std::nullopt},
      {"the last element dropped", [](auto& v) { v.pop_back(); }, n - 1},
      {"a page from another block",
       [](auto& v) {
         auto other = PagedVec<std::uint32_t>::from_shared(shared_iota<std::uint32_t>(n)).value();
         v.directory_mut().page_mut(1) = other.directory_mut().page_mut(1);
       },
       std::nullopt},
      {"a page of the block in another place",
       [](auto& v) {
         auto& d = v.directory_mut();
         const PageRef<std::uint32_t> one = d.page_mut(1);
         const PageRef<std::uint32_t> two = d.page_mut(2);
         d.page_mut(1) = two;
         d.page_mut(2) = one;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedFlat<std::uint32_t> block = shared_iota<std::uint32_t>(n);
    auto v = PagedVec<std::uint32_t>::from_shared(block).value();
    const auto expect_before = v.to_vec();
    PagedVec<std::uint32_t> kept = v;
    c.edit(v);
    const std::optional<SharedFlat<std::uint32_t>> view = v.one_view();
    ASSERT_EQ(view.has_value(), c.view_len.has_value());
    if (view) {
      EXPECT_EQ(view->data(), block.data());
      EXPECT_EQ(view->len(), *c.view_len);
      EXPECT_EQ(std::vector<std::uint32_t>(view->begin(), view->end()), v.to_vec());
    }
    // The version from before the edit still reads the block, untouched.
    EXPECT_EQ(kept.to_vec(), expect_before);
    EXPECT_TRUE(kept.one_view().has_value());
  }
  EXPECT_FALSE(iota_vec<std::uint32_t>(n).one_view().has_value());
  EXPECT_FALSE(PagedVec<std::uint32_t>().one_view().has_value());
}

}  // namespace qv::graph::paged_vec_test
