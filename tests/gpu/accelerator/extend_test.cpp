#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gpu/accelerator/metal_pages/extend.h"

namespace qv::gpu::metal_pages {
namespace {

using types::ErrorCode;

tensor::Device small_metal(std::uint64_t pages = 16) {
  mtl::DeviceOptions o;
  o.max_buffer_length = pages * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

template <typename T>
std::vector<T> host(const tensor::Tensor& t) {
  auto bytes = *t.to_host_bytes();
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

const BufferRef& buffer_of(const tensor::Tensor& t) {
  return std::get<tensor::MetalStorage>(t.storage_and_layout().storage).buffer;
}

// A u32 column of `n` values i * 10 over a fresh allocation.
tensor::Tensor column(const tensor::Device& d, std::uint64_t n) {
  tensor::Tensor z = *zeros(tensor::DType::U32, n, d);
  auto* p = static_cast<std::uint32_t*>(buffer_of(z)->contents());
  for (std::uint64_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(i * 10);
  return z;
}

struct CaptureScope {
  explicit CaptureScope(bool exclusive) { write_capture().emplace(exclusive); }
  ~CaptureScope() { write_capture().reset(); }
};

TEST(Extend, GrowthInsideTheBufferSharesIt) {
  const tensor::Device d = small_metal();
  tensor::Tensor c = column(d, 4);
  CaptureScope scope(false);
  tensor::Tensor grown = *extend<std::uint32_t>(c, {}, 6, d);
  EXPECT_TRUE(buffer_of(grown).same(buffer_of(c)));
  EXPECT_EQ(grown.elem_count(), 6u);
  EXPECT_TRUE(write_capture()->roots.empty());  // nothing recorded
}

TEST(Extend, CopyOnWriteLeavesTheOldGenerationAsItWas) {
  const std::uint64_t ps = machvm::page_size();
  const tensor::Device d = small_metal();
  const std::uint64_t n = 3 * ps / 4;  // three pages of u32
  tensor::Tensor c = column(d, n);
  const std::uint64_t root = lookup(buffer_of(c)->contents())->root;
  CaptureScope scope(false);
  // Two updates of one row: the later wins; a row on the last page.
  tensor::Tensor next = *extend<std::uint32_t>(c, {{1, 7}, {1, 8}, {n - 1, 9}}, n, d);
  const auto old_values = host<std::uint32_t>(c), new_values = host<std::uint32_t>(next);
  EXPECT_EQ(old_values[1], 10u);
  EXPECT_EQ(new_values[1], 8u);
  EXPECT_EQ(new_values[n - 1], 9u);
  EXPECT_EQ(new_values[ps / 4], old_values[ps / 4]);  // the middle page is shared
  EXPECT_EQ(lookup(buffer_of(next)->contents())->root, root);
  const RootWrite& w = write_capture()->roots.at(root);
  EXPECT_EQ(w.changed_pages, (std::set<std::uint64_t>{0, 2}));
  EXPECT_EQ(w.initial_length, 3 * ps);
  const RetirementEvents events = write_capture()->retirement_events();
  ASSERT_EQ(events.retirements.size(), 2u);
  EXPECT_EQ(events.retirements[0], (std::pair<PageKey, std::uint64_t>{{0, root, 0, 0, 0, 0}, ps}));
  EXPECT_TRUE(events.births.empty());

  // Growth past the buffer, outside exclusive mode: a copy with every page
  // shared, one birth at the first new page, no retirement.
  write_capture().emplace(false);
  tensor::Tensor longer = *extend<std::uint32_t>(next, {}, n + ps, d);
  EXPECT_EQ(host<std::uint32_t>(longer)[n - 1], 9u);
  const RetirementEvents grow = write_capture()->retirement_events();
  ASSERT_EQ(grow.births.size(), 1u);
  EXPECT_EQ(grow.births[0], (PageKey{0, root, 0, 0, 0, 3}));
  EXPECT_TRUE(grow.retirements.empty());
}

TEST(Extend, InPlaceWritesRollBackWithoutCommit) {
  const std::uint64_t ps = machvm::page_size();
  const tensor::Device d = small_metal();
  tensor::Tensor c = column(d, 8);
  const BufferRef original = buffer_of(c);
  const std::uint64_t length = lookup(original->contents())->length;
  {
    CaptureScope scope(true);
    tensor::Tensor patched = *extend<std::uint32_t>(c, {{2, 5}, {2, 6}}, 8, d);
    EXPECT_TRUE(buffer_of(patched).same(original));  // written in place
    EXPECT_EQ(host<std::uint32_t>(c)[2], 6u);
    // Growth past the buffer: a longer buffer over the same pages.
    tensor::Tensor grown = *extend<std::uint32_t>(patched, {{ps, 1}}, ps + 1, d);
    EXPECT_EQ(buffer_of(grown)->contents(), original->contents());
    EXPECT_EQ(buffer_of(grown)->label(), "quorvanta exclusive growth");
    EXPECT_EQ(lookup(original->contents())->length, *rounded_bytes((ps + 1) * 4));
  }  // dropped without commit
  EXPECT_EQ(host<std::uint32_t>(c)[2], 20u);
  EXPECT_EQ(lookup(original->contents())->length, length);
  {
    CaptureScope scope(true);
    ASSERT_TRUE(extend<std::uint32_t>(c, {{3, 4}}, 8, d));
    write_capture()->commit();
  }
  EXPECT_EQ(host<std::uint32_t>(c)[3], 4u);  // kept
}

TEST(Extend, RefusesWhatItCannotPatch) {
  const tensor::Device d = small_metal(4);
  const std::uint64_t ps = machvm::page_size();
  tensor::Tensor c = column(d, 8);
  struct Case {
    Result<tensor::Tensor> got;
    const char* message;
  };
  tensor::Tensor narrowed = *c.narrow(0, 1, 4);
  tensor::Tensor bytes8 = *zeros(tensor::DType::U8, 8, d);
  tensor::Tensor host_column = *tensor::Tensor::zeros(4, tensor::DType::U32, tensor::Device::cpu());
  Case cases[] = {
      {extend<std::uint32_t>(c, {{8, 1}}, 8, d), "Metal COW patch has an invalid shape"},
      {extend<std::uint32_t>(c, {}, 7, d), "Metal COW patch has an invalid shape"},
      {extend<std::uint32_t>(narrowed, {{0, 1}}, 4, d), "Metal COW patch has an invalid shape"},
      {extend<std::uint32_t>(bytes8, {{0, 1}}, 8, d), "Metal COW patch has an invalid shape"},
      {extend<std::uint32_t>(c, {{0, 1}}, 8, tensor::Device::cpu()), "Metal COW patch requires Metal"},
      {extend<std::uint32_t>(host_column, {{0, 1}}, 4, d), "Metal COW source is not resident"},
      {extend<std::uint32_t>(c, {}, 5 * ps / 4, d), "Metal column exceeds the selected device buffer limit"},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.got) << k.message;
    EXPECT_EQ(k.got.error().message(), k.message);
  }
  tensor::Tensor f = *zeros(tensor::DType::F32, 4, d);
  EXPECT_TRUE(extend<std::uint32_t>(f, {{0, 0x3f800000u}}, 4, d));  // 32-bit floats through the u32 form
}

// The runs of pages behind a column's buffer.
std::uint64_t runs_behind(const tensor::Tensor& t) {
  std::vector<std::uint64_t> runs;
  const BufferRef& b = buffer_of(t);
  EXPECT_EQ(
      machvm::region_runs(machvm::task_self(), reinterpret_cast<std::uint64_t>(b->contents()), b->length(), &runs),
      machvm::kSuccess);
  return runs.size();
}

// Hundreds of generations, every one kept: each reads as it was written,
// and the newest column's pages stay in few runs (each run costs a mapping
// call on every later generation, so runs growing with the generations make
// each write slower than the last).
TEST(Extend, ManyGenerationsKeepTheirValuesInFewRuns) {
  const std::uint64_t ps = machvm::page_size();
  struct Shape {
    const char* name;
    std::uint64_t appended;  // rows each generation adds
    std::uint64_t updated;   // existing rows each generation rewrites, spread out
    bool spliced;            // the tail from the middle on written anew
    std::uint64_t most_runs;
  };
  const Shape shapes[] = {
      {"sub-page appends", ps / 16, 0, false, 24},
      {"appends of several pages", 3 * ps / 4 + 7, 0, false, 24},
      {"appends with scattered rewrites", ps / 8, 5, false, 66},
      {"tails spliced after the middle", ps / 16, 0, true, 24},
  };
  for (const Shape& shape : shapes) {
    const tensor::Device d = small_metal(4096);
    std::vector<tensor::Tensor> generations{column(d, ps / 4)};
    std::vector<std::vector<std::uint32_t>> expected{host<std::uint32_t>(generations[0])};
    for (std::uint32_t g = 1; g <= 300; ++g) {
      CaptureScope scope(false);
      std::vector<std::uint32_t> want = expected.back();
      const std::uint64_t n = want.size() + shape.appended;
      Result<tensor::Tensor> next = std::unexpected(types::Error(ErrorCode::Internal, "no patch"));
      if (shape.spliced) {
        const std::uint64_t keep = want.size() / 2;
        std::vector<std::uint32_t> tail(n - keep);
        for (std::uint64_t i = 0; i < tail.size(); ++i) tail[i] = g * 1000 + static_cast<std::uint32_t>(i);
        want.resize(keep);
        want.insert(want.end(), tail.begin(), tail.end());
        next = splice<std::uint32_t>(generations.back(), keep, std::span<const std::uint32_t>(tail), d);
      } else {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> updates;
        for (std::uint64_t k = 0; k < shape.updated; ++k) {
          const std::uint64_t row = (g * 7919 + k * 104729) % want.size();
          updates.emplace_back(row, g);
        }
        want.resize(n);
        for (std::uint64_t r = expected.back().size(); r < n; ++r) updates.emplace_back(r, g * 100 + r % 97);
        for (const auto& [row, v] : updates) want[row] = v;
        next = extend<std::uint32_t>(generations.back(), updates, n, d);
      }
      ASSERT_TRUE(next) << shape.name << " " << g << ": " << next.error().message();
      write_capture()->commit();
      generations.push_back(std::move(*next));
      expected.push_back(std::move(want));
    }
    for (std::size_t g = 0; g < generations.size(); g += 13) {
      ASSERT_EQ(host<std::uint32_t>(generations[g]), expected[g]) << shape.name << " generation " << g;
    }
    EXPECT_EQ(host<std::uint32_t>(generations.back()), expected.back()) << shape.name;
    EXPECT_LE(runs_behind(generations.back()), shape.most_runs) << shape.name;
  }
}

// Appends go into the source's own mapping only while no other generation
// wrote past the source's rows: every generation, kept or not, reads what
// it was given, and rows an append does not name read zero.
TEST(Extend, AppendsInPlaceOnlyWhereNoOtherGenerationWrote) {
  const std::uint64_t ps = machvm::page_size();
  const std::uint64_t n = ps / 4 + ps / 8;  // ends inside the second page
  const std::uint64_t grown = n + ps / 2;   // the append reaches a third page
  using Updates = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  // The run of appended rows a first child writes, and the one row a second
  // child names (the rest of its new rows stay zero).
  std::vector<std::uint32_t> run(grown - n);
  for (std::uint64_t i = 0; i < run.size(); ++i) run[i] = 500'000 + static_cast<std::uint32_t>(i);
  auto want_run = [&](const tensor::Tensor& base) {
    std::vector<std::uint32_t> v = host<std::uint32_t>(base);
    v.insert(v.end(), run.begin(), run.end());
    return v;
  };
  auto want_one = [&](const tensor::Tensor& base) {
    std::vector<std::uint32_t> v = host<std::uint32_t>(base);
    v.resize(grown);
    v[n + 5] = 77;
    return v;
  };
  auto appended = [&](const tensor::Tensor& base, const tensor::Device& d) {
    CaptureScope scope(false);
    auto t = extend<std::uint32_t>(base, {}, n, std::span<const std::uint32_t>(run), grown, d);
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  };
  auto one_row = [&](const tensor::Tensor& base, const tensor::Device& d) {
    CaptureScope scope(false);
    auto t = extend<std::uint32_t>(base, Updates{{n + 5, 77}}, grown, d);
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  };
  struct Case {
    const char* name;
    // Makes generations from `a` and returns the sibling made last; `kept`
    // holds the others with the values each must read.
    std::function<tensor::Tensor(const tensor::Tensor& a, const tensor::Device& d,
                                 std::vector<std::pair<tensor::Tensor, std::vector<std::uint32_t>>>& kept)>
        make;
    bool in_place;  // the last one shares the first generation's mapping
  };
  const Case cases[] = {
      {"an append of the newest generation", [&](const auto& a, const auto& d, auto&) { return one_row(a, d); }, true},
      {"a sibling of a kept append copies, its other new rows zero",
       [&](const auto& a, const auto& d, auto& kept) {
         tensor::Tensor b = appended(a, d);
         kept.emplace_back(b, want_run(a));
         return one_row(a, d);
       },
       false},
      {"a dropped append gives its rows back, zeroed",
       [&](const auto& a, const auto& d, auto&) {
         (void)appended(a, d);
         return one_row(a, d);
       },
       true},
      {"a copy made from an append keeps its rows after the append is dropped",
       [&](const auto& a, const auto& d, auto& kept) {
         std::vector<std::uint32_t> want = want_run(a);
         tensor::Tensor copy = [&] {
           tensor::Tensor b = appended(a, d);
           CaptureScope scope(false);
           want[3] = 9;  // an old row: a copy sharing the append's pages
           return *extend<std::uint32_t>(b, Updates{{3, 9}}, grown, d);
         }();
         kept.emplace_back(copy, want);
         return one_row(a, d);
       },
       false},
      {"an append of an append",
       [&](const auto& a, const auto& d, auto& kept) {
         tensor::Tensor b = one_row(a, d);
         kept.emplace_back(b, want_one(a));
         CaptureScope scope(false);
         auto c = extend<std::uint32_t>(b, Updates{{grown + 1, 4}}, grown + 2, d);
         EXPECT_TRUE(c);
         std::vector<std::uint32_t> want = want_one(a);
         want.push_back(0), want.push_back(4);
         kept.emplace_back(*c, want);
         return *c;
       },
       true},
  };
  for (const Case& c : cases) {
    const tensor::Device d = small_metal(64);
    const tensor::Tensor a = column(d, n);
    const std::vector<std::uint32_t> before = host<std::uint32_t>(a);
    std::vector<std::pair<tensor::Tensor, std::vector<std::uint32_t>>> kept;
    const tensor::Tensor last = c.make(a, d, kept);
    EXPECT_EQ(buffer_of(last)->contents() == buffer_of(a)->contents(), c.in_place) << c.name;
    EXPECT_EQ(host<std::uint32_t>(a), before) << c.name;
    for (const auto& [t, want] : kept) EXPECT_EQ(host<std::uint32_t>(t), want) << c.name;
    if (last.elem_count() == grown) {
      EXPECT_EQ(host<std::uint32_t>(last), want_one(a)) << c.name;
    }
  }
}

TEST(BranchPages, FoldsCapturesIntoOwnedBytes) {
  const std::uint64_t ps = machvm::page_size();
  WritePages capture(false);
  capture.roots[5] = RootWrite{4 * ps, 6 * ps, {0, 1}, 0, false};
  capture.roots[6] = RootWrite{0, ps, {}, 0, true};
  capture.host_pages[{1, 0}] = HostPageWrite{65536, true};
  BranchPages branch;
  branch.apply(capture);
  // growth 2 pages + 2 changed pages + a born page + a host page
  EXPECT_EQ(branch.owned_bytes(), 2 * ps + 2 * ps + ps + 65536);
  EXPECT_TRUE(branch.page_changed(5, 1));
  EXPECT_EQ(branch.root(5)->base_length, 4 * ps);
  EXPECT_EQ(branch.root(5)->extent, 6 * ps);
  BranchPages copy = branch;  // shares its maps
  copy.apply(capture);        // nothing new
  EXPECT_EQ(copy.owned_bytes(), branch.owned_bytes());
  record_host_pages(std::vector<std::uint64_t>{0}, 9, 65536, 315, 0);  // no capture: nothing
  write_capture().emplace(false);
  record_host_pages(std::vector<std::uint64_t>{0, 1}, 9, 65536, 315, 0);
  EXPECT_FALSE(write_capture()->host_pages.at({9, 0}).existing);  // nothing existed before
  write_capture().reset();
}

}  // namespace
}  // namespace qv::gpu::metal_pages
