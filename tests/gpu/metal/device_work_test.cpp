#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/metal/device_work.h"

namespace qv::gpu::test {
std::span<const mtl::KernelEntry> test_kernel_table();
std::string_view test_kernel_text();
}  // namespace qv::gpu::test

namespace qv::gpu::device_work_test {
namespace device_work_test {

tensor::MetalDevice retire_test_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

// A retired buffer may still be bound by encoded work, so it comes back
// only after the batch has run, and then to the same batch first.
TEST(DeviceWorkRetire, ReturnsTheBufferOnlyAfterTheEncodedWorkRan) {
  const tensor::MetalDevice device = retire_test_device();
  DeviceWork work(device);
  const std::uint64_t bytes = 3 << 20;
  mtl::Rc<mtl::Buffer> retired = *work.scratch(bytes);
  const mtl::Buffer* first = retired.get();
  work.retire(std::move(retired));
  const mtl::Rc<mtl::Buffer> before_run = *work.scratch(bytes);
  EXPECT_NE(before_run.get(), first);
  ASSERT_TRUE(work.run());
  const mtl::Rc<mtl::Buffer> after_run = *work.scratch(bytes);
  EXPECT_EQ(after_run.get(), first);
}

// An upload holds every byte it was given, in place, whatever its length:
// none, a few, and copies cut in pieces across threads with a short last
// piece (into a reused buffer holding other bytes first).
TEST(DeviceWorkUpload, HoldsEveryByteGiven) {
  const tensor::MetalDevice device = retire_test_device();
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{7}, std::size_t{(4 << 20) - 1},
                                  std::size_t{(4 << 20) + 1}, std::size_t{(9 << 20) + 12345}}) {
    SCOPED_TRACE(bytes);
    std::vector<std::byte> given(bytes);
    for (std::size_t i = 0; i < bytes; ++i) given[i] = static_cast<std::byte>((i * 2654435761u) >> 13);
    DeviceWork work(device);
    mtl::Rc<mtl::Buffer> old = *work.scratch(bytes);
    std::memset(old->contents(), 0xab, std::max<std::size_t>(bytes, 1));
    work.retire(std::move(old));
    ASSERT_TRUE(work.run());
    const mtl::Rc<mtl::Buffer> b = *work.upload(given);
    ASSERT_GE(b->length(), bytes);
    EXPECT_TRUE(std::equal(given.begin(), given.end(), static_cast<const std::byte*>(b->contents())));
  }
}

// Retiring twice, or a buffer of another batch, gives nothing back twice.
TEST(DeviceWorkRetire, IgnoresBuffersTheBatchDoesNotHold) {
  const tensor::MetalDevice device = retire_test_device();
  DeviceWork other(device);
  const mtl::Rc<mtl::Buffer> foreign = *other.scratch(1 << 20);
  DeviceWork work(device);
  const mtl::Rc<mtl::Buffer> once = *work.scratch(1 << 20);
  work.retire(once);
  work.retire(once);
  work.retire(foreign);
  ASSERT_TRUE(work.run());
  const mtl::Rc<mtl::Buffer> a = *work.scratch(1 << 20);
  const mtl::Rc<mtl::Buffer> b = *work.scratch(1 << 20);
  EXPECT_EQ(a.get(), once.get());
  EXPECT_NE(b.get(), once.get());
  EXPECT_NE(b.get(), foreign.get());
}

// The batch's command buffers reference nothing they bind: the batch keeps
// each buffer its dispatches bind, though the caller dropped it before the
// run, until the batch ends, and lets go of it once.
TEST(DeviceWorkHold, KeepsWhatItsDispatchesBindUntilTheBatchEnds) {
  mtl::register_kernels(test::test_kernel_table());
  const tensor::MetalDevice device = retire_test_device();
  mtl::Error error;
  const mtl::Rc<mtl::Library> library =
      device.device()->new_library_with_source(test::test_kernel_text(), nullptr, &error);
  ASSERT_TRUE(library) << error.description();
  const mtl::Rc<mtl::ComputePipelineState> scale =
      device.device()->new_compute_pipeline_state(library->new_function("qv_test_scale"), &error);
  ASSERT_TRUE(scale) << error.description();
  struct Args {
    std::uint64_t count;
    std::uint32_t factor;
  };
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  void* memory = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* words = static_cast<std::uint32_t*>(memory);
  for (std::uint32_t i = 0; i < 16; ++i) words[i] = i + 1;
  int released = 0;
  {
    DeviceWork work(device);
    const mtl::Rc<mtl::Buffer> out = *work.scratch(64);
    for (std::uint32_t factor : {2u, 3u}) {
      {
        const mtl::Rc<mtl::Buffer> in = device.device()->new_buffer_with_bytes_no_copy(
            memory, page, mtl::kStorageModeShared, [&released](void*, std::uint64_t) { ++released; });
        ASSERT_TRUE(in);
        work.dispatch(scale, {in, out}, Args{16, factor}, 16, 16);
        work.dispatch(scale, {in, out}, Args{16, factor}, 16, 16);
      }
      EXPECT_EQ(released, 0);
      ASSERT_TRUE(work.run());
      for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(static_cast<const std::uint32_t*>(out->contents())[i], factor * (i + 1));
      EXPECT_EQ(released, 0);
    }
  }
  EXPECT_EQ(released, 2);
  ::munmap(memory, page);
}

// A device whose kept scratch is held to the pool's least budget (64 MiB).
tensor::MetalDevice small_budget_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  o.recommended_max_working_set_size = 512ull << 20;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

constexpr std::uint64_t kMiB = 1ull << 20;

// Buffers of `sizes` leased in order and given back in that order when
// their batch ends; the buffers stay referenced here, so none is freed and
// reused at the same address.
std::vector<mtl::Rc<mtl::Buffer>> given_back(const tensor::MetalDevice& device, std::vector<std::uint64_t> sizes) {
  std::vector<mtl::Rc<mtl::Buffer>> out;
  DeviceWork work(device);
  for (const std::uint64_t s : sizes) out.push_back(*work.scratch(s));
  return out;
}

// A scratch request takes the smallest kept buffer that fits and is at
// most about twice the request, the least recently returned of equal ones.
TEST(DeviceWorkScratch, TakesTheSmallestFittingKeptBufferOldestFirst) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> asks;
    std::vector<int> expect;  // the kept buffer each ask takes; -1 a fresh one
  };
  const std::vector<Case> cases = {
      {"smallest that fits", {8 * kMiB, 2 * kMiB, 4 * kMiB}, {3 * kMiB, 2 * kMiB, 5 * kMiB}, {2, 1, 0}},
      {"equal sizes oldest first",
       {4 * kMiB, 4 * kMiB, 4 * kMiB},
       {4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB},
       {0, 1, 2, -1}},
      {"too large to take", {16 * kMiB}, {4 * kMiB, 16 * kMiB}, {-1, 0}},
      {"too small to take", {1 * kMiB}, {2 * kMiB, 1 * kMiB}, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tensor::MetalDevice device = small_budget_device();
    const std::vector<mtl::Rc<mtl::Buffer>> kept = given_back(device, c.kept);
    DeviceWork work(device);
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      const mtl::Rc<mtl::Buffer> b = *work.scratch(c.asks[i]);
      EXPECT_GE(b->length(), c.asks[i]);
      const auto at = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.get() == b.get(); });
      EXPECT_EQ(at == kept.end() ? -1 : static_cast<int>(at - kept.begin()), c.expect[i]) << "ask " << i;
    }
  }
}

// After a run, the batch's retired buffers are its first scratch, taken by
// the same fit as kept ones (the smallest of at least the ask and at most
// about twice it); the rest go back to the pool when the batch ends.
TEST(DeviceWorkScratch, ReusesItsRetiredBuffersByTheKeptBuffersFit) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> retired;
    std::vector<std::uint64_t> asks;
    std::vector<int> expect;  // the retired buffer each ask takes; -1 another one
  };
  const std::vector<Case> cases = {
      {"smallest that fits", {8 * kMiB, 2 * kMiB, 4 * kMiB}, {3 * kMiB, 2 * kMiB, 5 * kMiB}, {2, 1, 0}},
      {"each once", {4 * kMiB, 4 * kMiB}, {4 * kMiB, 4 * kMiB, 4 * kMiB}, {0, 1, -1}},
      {"too large to take", {16 * kMiB}, {4 * kMiB, 16 * kMiB}, {-1, 0}},
      {"too small to take", {1 * kMiB}, {2 * kMiB, 1 * kMiB}, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tensor::MetalDevice device = small_budget_device();
    std::vector<const mtl::Buffer*> retired;
    std::vector<mtl::Rc<mtl::Buffer>> alive;  // no address is reused by a fresh buffer
    DeviceWork work(device);
    for (const std::uint64_t s : c.retired) {
      mtl::Rc<mtl::Buffer> b = *work.scratch(s);
      retired.push_back(b.get());
      alive.push_back(b);
      work.retire(std::move(b));
    }
    ASSERT_TRUE(work.run());
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      const mtl::Rc<mtl::Buffer> b = *work.scratch(c.asks[i]);
      EXPECT_GE(b->length(), c.asks[i]);
      const auto at = std::find(retired.begin(), retired.end(), b.get());
      EXPECT_EQ(at == retired.end() ? -1 : static_cast<int>(at - retired.begin()), c.expect[i]) << "ask " << i;
    }
  }
  // Spares left at the batch's end are kept for the next batch.
  const tensor::MetalDevice device = small_budget_device();
  const mtl::Buffer* spare = nullptr;
  mtl::Rc<mtl::Buffer> alive;
  {
    DeviceWork work(device);
    alive = *work.scratch(4 * kMiB);
    spare = alive.get();
    work.retire(alive);
    ASSERT_TRUE(work.run());
  }
  DeviceWork next(device);
  EXPECT_EQ(next.scratch(4 * kMiB)->get(), spare);
}

// Past the budget the least recently returned buffer is given up; another
// device takes none of them; released ones are gone for every later ask.
TEST(DeviceWorkScratch, GivesUpTheOldestPastTheBudgetAndReleasesByDevice) {
  const tensor::MetalDevice device = small_budget_device();
  const tensor::MetalDevice other = small_budget_device();
  const std::vector<mtl::Rc<mtl::Buffer>> small = given_back(device, {4 * kMiB});
  {
    DeviceWork work(other);
    EXPECT_NE(work.scratch(4 * kMiB)->get(), small[0].get());
  }
  // The budget is the pool's: the fourth 32 MiB return gives up the two
  // small ones and then the first of the three.
  const std::vector<mtl::Rc<mtl::Buffer>> kept = given_back(device, {32 * kMiB, 32 * kMiB, 32 * kMiB});
  const auto taken = [&](int n) {
    std::vector<const mtl::Buffer*> out;
    DeviceWork work(device);
    for (int i = 0; i < n; ++i) out.push_back(work.scratch(32 * kMiB)->get());
    out.push_back(work.scratch(4 * kMiB)->get());
    return out;
  };
  const std::vector<const mtl::Buffer*> again = taken(3);
  EXPECT_EQ(again[0], kept[1].get());
  EXPECT_EQ(again[1], kept[2].get());
  EXPECT_NE(again[2], kept[0].get());
  EXPECT_NE(again[3], small[0].get());
  release_kept_scratch_for_testing(device);
  for (const mtl::Buffer* b : taken(2))
    for (const auto& k : kept) EXPECT_NE(b, k.get());
}

// Released for a short host: the device's pooled buffers and kept pages go,
// another device's stay, and a second release finds nothing.
TEST(DeviceWorkScratch, ReleasesWhatTheDeviceKeepsForAShortHost) {
  const tensor::MetalDevice device = small_budget_device();
  const tensor::MetalDevice other = small_budget_device();
  EXPECT_FALSE(release_kept_scratch(device));
  for (const tensor::MetalDevice* d : {&device, &other}) {
    DeviceWork work(*d);
    ASSERT_TRUE(work.scratch(4 * kMiB));
    ASSERT_TRUE(work.scratch(1 * kMiB));
  }
  EXPECT_EQ(device.device()->live_buffer_bytes(), 5 * kMiB);
  EXPECT_TRUE(release_kept_scratch(device));
  EXPECT_EQ(device.device()->live_buffer_bytes(), 0u);
  EXPECT_EQ(device.device()->release_kept_pages(), 0u);  // the freed buffers' pages went too
  EXPECT_FALSE(release_kept_scratch(device));
  EXPECT_EQ(other.device()->live_buffer_bytes(), 5 * kMiB);
  EXPECT_TRUE(release_kept_scratch(other));
}

}  // namespace device_work_test
}  // namespace qv::gpu::device_work_test
