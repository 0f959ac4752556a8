#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <optional>

#include "gpu/machvm/machvm.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu::tensor_test {
namespace {

using tensor::DType;
using tensor::MetalStorage;
using tensor::Tensor;

// A storage read guard that outlives its tensor (a column dropped with the
// image that held it while a test still reads it) keeps the storage and
// its lock until the guard ends: dropping the guard then releases a live
// lock, and the buffer goes only after it.
TEST(TensorStorageRead, GuardKeepsTheStorageAndItsLockPastTheTensor) {
  const std::uint64_t bytes = machvm::page_size();
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  static_cast<std::uint8_t*>(pages)[5] = 42;
  bool freed = false;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(mtl::DeviceOptions{}));
  mtl::Rc<mtl::Buffer> buffer = device.device()->new_buffer_with_bytes_no_copy(pages, bytes, mtl::kStorageModeShared,
                                                                               [&freed](void* p, std::uint64_t n) {
                                                                                 freed = true;
                                                                                 ::munmap(p, n);
                                                                               });
  ASSERT_TRUE(buffer);
  std::optional<Tensor> column = Tensor::from_storage(MetalStorage{std::move(buffer), device, bytes, DType::U8},
                                                      DType::U8, {bytes}, tensor::Device::metal(device));
  {
    Tensor::StorageRead read = column->storage_and_layout();
    EXPECT_EQ(read.layout.start_offset, 0u);
    column.reset();
    EXPECT_FALSE(freed);
    EXPECT_TRUE(read.lock.owns_lock());
    const auto* seen = static_cast<const std::uint8_t*>(std::get<MetalStorage>(read.storage).buffer->contents());
    EXPECT_EQ(seen[5], 42);
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace qv::gpu::tensor_test
