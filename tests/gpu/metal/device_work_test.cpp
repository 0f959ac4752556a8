#include <gtest/gtest.h>

#include "gpu/metal/device_work.h"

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

}  // namespace device_work_test
}  // namespace qv::gpu::device_work_test
