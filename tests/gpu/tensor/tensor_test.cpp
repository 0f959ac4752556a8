#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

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

// Host reads of a column and of views into it: the whole column, runs from
// an offset (one element, the last, none), a matrix's rows (contiguous) and
// its columns (a stride past one), on the host and on the device. Each
// read holds the elements its view names, in order.
TEST(TensorHostRead, ViewsReadTheElementsTheyName) {
  std::vector<std::uint32_t> values(24);
  std::iota(values.begin(), values.end(), 0u);
  const auto bytes = std::as_bytes(std::span<const std::uint32_t>(values));
  const tensor::MetalDevice metal = tensor::MetalDevice::over(mtl::Device::create(mtl::DeviceOptions{}));
  auto words = std::make_shared<std::vector<std::uint64_t>>(values.size() / 2);
  std::memcpy(words->data(), values.data(), bytes.size());
  const Tensor matrix = Tensor::from_storage(tensor::CpuStorage{words, bytes.size(), DType::U32}, DType::U32, {4, 6},
                                             tensor::Device::cpu());
  const Tensor host = *Tensor::from_bytes(bytes, DType::U32, tensor::Device::cpu());
  const Tensor device = *Tensor::from_bytes(bytes, DType::U32, tensor::Device::metal(metal));
  const struct {
    const Tensor* column;
    std::optional<std::uint64_t> dim;
    std::uint64_t start, len;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {&host, std::nullopt, 0, 0, values},
      {&device, std::nullopt, 0, 0, values},
      {&device, 0, 5, 7, {5, 6, 7, 8, 9, 10, 11}},
      {&host, 0, 23, 1, {23}},
      {&device, 0, 24, 0, {}},
      {&matrix, std::nullopt, 0, 0, values},
      {&matrix, 0, 1, 2, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {&matrix, 1, 2, 3, {2, 3, 4, 8, 9, 10, 14, 15, 16, 20, 21, 22}},
      {&matrix, 1, 5, 1, {5, 11, 17, 23}},
      {&matrix, 0, 4, 0, {}},
  };
  for (const auto& c : cases) {
    const Tensor view = c.dim ? *c.column->narrow(*c.dim, c.start, c.len) : *c.column;
    const auto read = view.to_host_bytes();
    ASSERT_TRUE(read) << c.start << "+" << c.len;
    std::vector<std::uint32_t> got(read->size() / 4);
    if (!got.empty()) std::memcpy(got.data(), read->data(), read->size());
    EXPECT_EQ(got, c.want) << "dim " << (c.dim ? static_cast<int>(*c.dim) : -1) << " " << c.start << "+" << c.len;
  }
}

}  // namespace
}  // namespace qv::gpu::tensor_test
