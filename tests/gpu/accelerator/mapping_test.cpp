#include <gtest/gtest.h>

#include <cstring>

#include "gpu/accelerator/metal_pages/mapping.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "support/result_check.h"

namespace qv::gpu::metal_pages {
namespace {

using types::ErrorCode;

// A device whose buffers may be 16 pages long: small reservations.
tensor::MetalDevice small_device(std::uint64_t pages = 16) {
  mtl::DeviceOptions o;
  o.max_buffer_length = pages * machvm::page_size() + 100;  // rounded down to pages
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

std::uint8_t* bytes(const BufferRef& b) { return static_cast<std::uint8_t*>(b->contents()); }

TEST(MetalPages, RoundedBytesAndTheExposedLength) {
  const std::uint64_t ps = machvm::page_size();
  EXPECT_EQ(*rounded_bytes(0), ps);
  EXPECT_EQ(*rounded_bytes(1), ps);
  EXPECT_EQ(*rounded_bytes(ps + 1), 2 * ps);
  EXPECT_EQ(test_support::error_of(rounded_bytes(UINT64_MAX)).message(), "Metal VM allocation size overflow");

  tensor::MetalDevice d = small_device();
  for (std::uint64_t request : {0ULL, 1ULL}) {
    BufferRef b = *allocate(d, request, "quorvanta test");
    EXPECT_EQ(b->length(), ps);
    EXPECT_EQ(b->label(), "quorvanta test");
    EXPECT_EQ(b->resource_options(), 256u);
    EXPECT_EQ(bytes(b)[ps - 1], 0);
  }
  Mapping m = *Mapping::allocate(d);
  EXPECT_EQ(m.capacity, 16 * ps);
  EXPECT_EQ(m.length, 0u);
  m.length = 3 * ps;
  BufferRef kept = *Mapping::buffer(std::move(m), d, 10, "quorvanta test");
  EXPECT_EQ(kept->length(), 3 * ps);  // never below the mapping's length

  Mapping over = *Mapping::allocate(d);
  auto refused = Mapping::buffer(std::move(over), d, 17 * ps, "quorvanta test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(refused.error().message(), "Metal column exceeds the selected device buffer limit");
}

TEST(MetalPages, CopySharesUnchangedPagesAndKeepsTheLineage) {
  const std::uint64_t ps = machvm::page_size();
  tensor::MetalDevice d = small_device();
  BufferRef first = *allocate(d, 4 * ps, "quorvanta test");
  std::memset(bytes(first), 0xA1, 4 * ps);
  const std::uint64_t root = lookup(first->contents())->root;

  Mapping next = *Mapping::copy(first, d, {1, 9}, 4 * ps);  // page 9 lies past the source: ignored
  EXPECT_EQ(next.root, root);
  EXPECT_EQ(next.length, 4 * ps);
  auto* n = reinterpret_cast<std::uint8_t*>(next.address);
  n[ps] = 0xB2;  // the copied page
  EXPECT_EQ(bytes(first)[ps], 0xA1);
  EXPECT_EQ(n[2 * ps], 0xA1);
  BufferRef second = *Mapping::buffer(std::move(next), d, 4 * ps, "quorvanta test");

  Mapping third = *Mapping::copy(second, d, {}, 4 * ps);
  EXPECT_EQ(third.root, root);  // a copy of a copy keeps the first root
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(third.address)[ps], 0xB2);
  bytes(second)[0] = 0xC3;  // shared with the copy: every generation sees it
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(third.address)[0], 0xC3);
  EXPECT_EQ(bytes(first)[0], 0xC3);
}

TEST(MetalPages, CopyRefusesBuffersItDidNotMake) {
  tensor::MetalDevice d = small_device();
  BufferRef foreign = *d.new_buffer(16, tensor::DType::U8, "quorvanta test");
  auto r = Mapping::copy(foreign, d, {}, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
  EXPECT_EQ(r.error().message(), "Metal COW source is not an owned immutable mapping");

  // Once the last buffer is gone its entry is gone too.
  const std::uint64_t before = registered_mappings();
  BufferRef b = *allocate(d, 1, "quorvanta test");
  EXPECT_EQ(registered_mappings(), before + 1);
  const machvm::VmCensus held = machvm::census();
  b.reset();
  EXPECT_EQ(registered_mappings(), before);
  EXPECT_EQ(machvm::census().reservations, held.reservations - 1);
}

TEST(MetalPages, AllocationsAreReportedToTheThreadsCapture) {
  tensor::MetalDevice d = small_device();
  EXPECT_TRUE(allocate(d, 1, "quorvanta test"));  // no capture: nothing recorded anywhere
  write_capture().emplace(false);
  {
    Capture guard;
    BufferRef b = *allocate(d, 1, "quorvanta test");
    const std::uint64_t root = lookup(b->contents())->root;
    ASSERT_EQ(write_capture()->roots.count(root), 1u);
    const RootWrite& w = write_capture()->roots.at(root);
    EXPECT_TRUE(w.born);
    EXPECT_EQ(w.initial_length, 0u);
    EXPECT_EQ(w.final_length, machvm::page_size());
    const RetirementEvents events = write_capture()->retirement_events();
    ASSERT_EQ(events.births.size(), 1u);
    EXPECT_EQ(events.births[0], (PageKey{0, root, 0, 0, 0, 0}));
    EXPECT_TRUE(events.retirements.empty());
  }
  EXPECT_FALSE(write_capture());
}

TEST(MetalPages, ZerosAndBufferBytes) {
  const std::uint64_t ps = machvm::page_size();
  tensor::MetalDevice d = small_device();
  const tensor::Device metal = tensor::Device::metal(d);
  tensor::Tensor z = *zeros(tensor::DType::U8, 0, metal);
  EXPECT_EQ(z.elem_count(), 0u);
  EXPECT_EQ(buffer_bytes(z), ps);
  tensor::Tensor w = *zeros(tensor::DType::I64, 3, metal);
  EXPECT_EQ(*w.to_host_bytes(), std::vector<std::byte>(24));
  EXPECT_EQ(test_support::error_of(zeros(tensor::DType::U8, 1, tensor::Device::cpu())).message(),
            "Metal sparse allocation requires Metal");
  EXPECT_EQ(test_support::error_of(zeros(tensor::DType::I64, UINT64_MAX / 4, metal)).message(),
            "Metal column size overflow");

  tensor::Tensor host = *tensor::Tensor::zeros(5, tensor::DType::F32, tensor::Device::cpu());
  EXPECT_EQ(buffer_bytes(host), 20u);
  tensor::Tensor huge = tensor::Tensor::from_storage(tensor::CpuStorage{}, tensor::DType::I64, {UINT64_MAX / 2, 4},
                                                     tensor::Device::cpu());
  EXPECT_EQ(buffer_bytes(huge), UINT64_MAX);
}

TEST(MetalPages, RootCountersRefuseToWrap) {
  tensor::MetalDevice d = small_device();
  testing::set_next_roots(UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(test_support::error_of(Mapping::allocate(d)).message(), "Metal allocation identity overflow");
  EXPECT_EQ(test_support::error_of(new_host_root()).message(), "Metal host page identity overflow");
  testing::set_next_roots(1u << 20, 1u << 20);
  EXPECT_EQ(*new_host_root(), 1u << 20);
  EXPECT_EQ(*new_host_root(), (1u << 20) + 1);
}

TEST(MetalPages, AllocationErrorText) {
  const types::Error e = allocation_error("VM allocation", -3);
  EXPECT_EQ(e.code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(e.message(), "Metal VM allocation failed: Mach status -3");
}

}  // namespace
}  // namespace qv::gpu::metal_pages
