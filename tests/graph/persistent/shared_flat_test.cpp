#include "graph/persistent/shared_flat.h"

#include <cstring>

#include <gtest/gtest.h>

#include "graph/persistent/paged_vec.h"

namespace qv::graph::shared_flat_test {

namespace {

// An allocation with chosen base and length that counts its destruction.
class FakeAllocation final : public SharedAllocation {
 public:
  FakeAllocation(const std::byte* base, std::uint64_t len, int* destroyed)
      : base_(base), len_(len), destroyed_(destroyed) {}
  ~FakeAllocation() override {
    if (destroyed_) ++*destroyed_;
  }
  const std::byte* base_ptr() const noexcept override { return base_; }
  std::uint64_t byte_len() const noexcept override { return len_; }

 private:
  const std::byte* base_;
  std::uint64_t len_;
  int* destroyed_;
};

SharedAllocationRef fake(const void* base, std::uint64_t len, int* destroyed = nullptr) {
  return SharedAllocationRef(new FakeAllocation(static_cast<const std::byte*>(base), len, destroyed));
}

template <typename T>
std::string_view failure_of(const PlainResult<T>& r) {
  return r.has_value() ? std::string_view("ok") : r.error().message;
}

}  // namespace

TEST(SharedFlat, NewChecksInOrder) {
  alignas(8) static std::byte block[64] = {};
  struct Case {
    const void* base;
    std::uint64_t byte_len;
    std::uint64_t offset;
    std::uint64_t count;
    std::string_view expect;
  };
  const Case cases[] = {
      {block, 64, 0, 8, "ok"},
      {block, 64, 8, 7, "ok"},  // ends exactly at byte_len
      {block, 64, 8, 8, "shared flat allocation range is out of bounds"},
      {block, 64, 0, 1ull << 61, "shared flat allocation size overflow"},
      {block, 64, ~0ull - 3, 1, "shared flat allocation range overflow"},
      {nullptr, 4, 0, 1, "shared flat allocation range is out of bounds"},  // length checked first
      {nullptr, 64, 0, 1, "shared flat allocation has a null base pointer"},
      {block + 4, 60, 0, 1, "shared flat allocation is not aligned for its value type"},
      {nullptr, 0, ~0ull - 1, 0, "ok"},  // an empty view checks nothing but overflow
  };
  for (const Case& c : cases) {
    int destroyed = 0;
    {
      auto r = SharedFlat<std::uint64_t>::new_(fake(c.base, c.byte_len, &destroyed), c.offset, c.count);
      EXPECT_EQ(failure_of(r), c.expect) << c.offset << " " << c.count;
      if (r && c.count > 0) {
        EXPECT_EQ(r->len(), c.count);
        EXPECT_EQ(reinterpret_cast<const std::byte*>(r->data()), static_cast<const std::byte*>(c.base) + c.offset);
        EXPECT_EQ(destroyed, 0);
      } else {
        EXPECT_EQ(destroyed, 1);  // released on failure and for empty views
      }
      if (r && c.count == 0) {
        EXPECT_EQ(r->allocation()->byte_len(), 0u);
      }
    }
  }
  // Four-byte elements at an address 2 past a multiple of 4.
  EXPECT_EQ(failure_of(SharedFlat<std::uint32_t>::new_(fake(block, 64), 2, 1)),
            "shared flat allocation is not aligned for its value type");
  EXPECT_EQ(failure_of(SharedFlat<bool>::new_(fake(block, 64), 3, 1)), "ok");
}

TEST(SharedFlat, SliceAndBools) {
  alignas(8) static std::uint8_t bytes[4] = {0, 1, 1, 0};
  auto view = SharedFlat<std::uint8_t>::new_(fake(bytes, 4), 0, 4).value();
  EXPECT_EQ(view.slice(0, 4)->len(), 4u);
  EXPECT_EQ(view.slice(4, 0)->len(), 0u);
  EXPECT_EQ(failure_of(view.slice(1, 4)), "shared flat slice is out of bounds");
  EXPECT_EQ(failure_of(view.slice(~0ull, 2)), "shared flat slice range overflow");
  EXPECT_EQ(view.slice(1, 2)->data(), bytes + 1);

  auto bools = SharedFlat<std::uint8_t>(view).into_bools();
  ASSERT_TRUE(bools.has_value());
  EXPECT_EQ(bools->len(), 4u);
  EXPECT_EQ(reinterpret_cast<const void*>(bools->data()), bytes);
  EXPECT_TRUE((*bools)[1]);
  EXPECT_FALSE((*bools)[3]);

  static std::uint8_t bad[2] = {0, 2};
  auto bad_view = SharedFlat<std::uint8_t>::new_(fake(bad, 2), 0, 2).value();
  EXPECT_EQ(failure_of(std::move(bad_view).into_bools()), "shared boolean column contains a non-boolean byte");
  auto empty_bools = SharedFlat<std::uint8_t>::empty().into_bools();
  ASSERT_TRUE(empty_bools.has_value());
  EXPECT_EQ(empty_bools->len(), 0u);
}

TEST(SharedFlat, FromSharedAndRebase) {
  auto block = HostAllocation::create(5000 * 4);
  for (std::uint32_t i = 0; i < 5000; ++i) std::memcpy(block->data() + 4 * i, &i, 4);
  auto view = SharedFlat<std::uint32_t>::new_(SharedAllocationRef(block), 0, 5000).value();
  const std::uint32_t refs_before = block->rc_count();

  auto v = PagedVec<std::uint32_t>::from_shared(view).value();
  EXPECT_EQ(v.len(), 5000u);
  EXPECT_EQ(v.directory()->base_page, 0u);
  EXPECT_EQ(v.directory()->fill_value(), nullptr);
  ASSERT_TRUE(v.directory()->page(0)->is_shared());
  ASSERT_TRUE(v.directory()->page(1)->is_shared());
  EXPECT_EQ(v.directory()->page(0)->size(), 4096u);
  EXPECT_EQ(v.directory()->page(1)->size(), 904u);
  EXPECT_EQ(v.get(4096), view.data() + 4096);
  EXPECT_EQ(block->rc_count(), refs_before + 2);  // one per page

  // A write copies its page out; the block and other versions are unchanged.
  auto w = v;
  *w.get_mut(4097) = 0xdead;
  EXPECT_FALSE(w.directory()->page(1)->is_shared());
  EXPECT_EQ(*v.get(4097), 4097u);
  EXPECT_EQ(view[4097], 4097u);
  EXPECT_EQ(w.directory()->page(1)->owned().capacity(), 1808u);  // the tail page: room for appends

  auto empty = PagedVec<std::uint32_t>::from_shared(SharedFlat<std::uint32_t>::empty()).value();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.directory()->pages.len(), 0u);

  auto filled = PagedVec<std::uint32_t>::repeat(10, 3);
  auto kept = filled;
  ASSERT_TRUE(filled.rebase_shared(view.slice(0, 5).value()).has_value());
  EXPECT_EQ(filled.len(), 5u);
  EXPECT_EQ(filled.directory()->fill_value(), nullptr);
  EXPECT_EQ(filled.to_vec(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(kept.to_vec(), std::vector<std::uint32_t>(10, 3));

  // The block outlives every view and page that references it.
  view = SharedFlat<std::uint32_t>::empty();
  block = nullptr;
  EXPECT_EQ(v.to_vec().size(), 5000u);
}

TEST(SharedFlat, RebaseFailureLeavesTheVector) {
  // A view whose pointer precedes its allocation's base cannot be sliced.
  alignas(8) static std::uint32_t words[8] = {};
  struct Moving final : SharedAllocation {
    const std::byte* base;
    const std::byte* base_ptr() const noexcept override { return base; }
    std::uint64_t byte_len() const noexcept override { return 64; }
  };
  // Build a view, then point its allocation past the data.
  auto* moving = new Moving();
  moving->base = reinterpret_cast<const std::byte*>(words);
  auto odd = SharedFlat<std::uint32_t>::new_(SharedAllocationRef(moving), 0, 8).value();
  moving->base = reinterpret_cast<const std::byte*>(words + 1);
  auto v = PagedVec<std::uint32_t>::repeat(3, 1);
  const auto r = v.rebase_shared(odd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "shared flat pointer precedes its allocation");
  EXPECT_EQ(v.to_vec(), std::vector<std::uint32_t>(3, 1));
  EXPECT_EQ(failure_of(odd.slice(0, 1)), "shared flat pointer precedes its allocation");
}

TEST(FlatColumn, OwnedAndShared) {
  FlatColumn<std::uint32_t> empty;
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_FALSE(empty.is_shared());
  auto owned = FlatColumn<std::uint32_t>::owned({1, 2, 3});
  EXPECT_EQ(owned.len(), 3u);
  EXPECT_EQ(owned[2], 3u);
  auto copy = owned;
  EXPECT_EQ(copy.data(), owned.data());

  alignas(4) static std::uint32_t words[3] = {7, 8, 9};
  auto shared = FlatColumn<std::uint32_t>::shared(SharedFlat<std::uint32_t>::new_(fake(words, 12), 4, 2).value());
  EXPECT_TRUE(shared.is_shared());
  EXPECT_EQ(std::vector<std::uint32_t>(shared.begin(), shared.end()), (std::vector<std::uint32_t>{8, 9}));
}

}  // namespace qv::graph::shared_flat_test
