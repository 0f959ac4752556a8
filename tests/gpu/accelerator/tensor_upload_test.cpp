#include <gtest/gtest.h>

#include <cstring>

#include "gpu/accelerator/tensor_upload.h"

namespace qv::gpu::tensor_upload_test {
namespace {

using types::ErrorCode;

tensor::Device metal_device() {
  mtl::DeviceOptions o;
  o.max_buffer_length = 64 * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

TEST(TensorUpload, SharedColumnsShowTheSameBytesToBothSides) {
  const tensor::Device d = metal_device();
  for (bool vm : {true, false}) {
    TensorUpload up(d, vm);
    const std::vector<std::uint64_t> ids = {1, 2, UINT64_MAX};
    auto col = *up.metal_shared<std::uint64_t>(ids);
    ASSERT_TRUE(col && col->tensor);
    EXPECT_EQ(col->view.len(), 3u);
    EXPECT_EQ(col->view[2], UINT64_MAX);
    EXPECT_EQ(col->tensor->dtype(), tensor::DType::I64);
    auto buffer = std::get<tensor::MetalStorage>(col->tensor->storage_and_layout().storage).buffer;
    EXPECT_EQ(reinterpret_cast<const void*>(&col->view[0]), buffer->contents());  // one copy
    EXPECT_EQ(buffer->label(), vm ? "quorvanta immutable property column" : "quorvanta shared canonical column");
    EXPECT_EQ(up.uploaded_bytes(), buffer->length());
    EXPECT_TRUE(up.tensors().empty());
  }
}

TEST(TensorUpload, EmptyColumnsAndOtherDevices) {
  const tensor::Device d = metal_device();
  TensorUpload up(d, true);
  auto empty = *up.metal_shared<std::uint8_t>({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tensor);
  EXPECT_EQ(empty->view.len(), 0u);
  auto reserved = *up.metal_shared_reserved<std::uint32_t>({}, 0, "quorvanta reserved node ids");
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(reserved->tensor);
  EXPECT_EQ(up.uploaded_bytes(), 0u);
  EXPECT_FALSE(*up.optional<std::uint32_t>({}, tensor::DType::U32));

  const tensor::Device cpu = tensor::Device::cpu();
  TensorUpload host(cpu, true);
  EXPECT_FALSE(*host.metal_shared<std::uint32_t>(std::vector<std::uint32_t>{1}));  // absent: not Metal
  const std::vector<float> f = {1.5f, 2.5f};
  auto t = *host.optional<float>(f, tensor::DType::F32);
  ASSERT_TRUE(t);
  EXPECT_EQ(host.tensors().size(), 1u);
  EXPECT_EQ(host.uploaded_bytes(), 8u);
}

TEST(TensorUpload, ReservedColumnsAndTheirChecks) {
  const tensor::Device d = metal_device();
  TensorUpload up(d, true);
  const std::vector<std::uint32_t> v = {4, 5, 6};
  EXPECT_TRUE(*up.metal_shared_reserved<std::uint32_t>(v, 3, "quorvanta reserved node ids"));  // equal is fine
  auto small = up.metal_shared_reserved<std::uint32_t>(v, 2, "quorvanta reserved node ids");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(small.error().message(), "reserved shared Metal column shape is invalid");
  const std::vector<std::int64_t> w = {1};
  auto huge = up.metal_shared_reserved<std::int64_t>(w, UINT64_MAX / 4, "quorvanta reserved node ids");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code(), ErrorCode::ResultBudgetExceeded);

  TensorUpload one(d, true);
  const std::vector<std::uint8_t> b = {1};
  ASSERT_TRUE(*one.metal_shared<std::uint8_t>(b));
  EXPECT_EQ(one.uploaded_bytes(), machvm::page_size());  // a whole VM page
}

TEST(TensorUpload, KeysBitsAndCsrTails) {
  const tensor::Device d = metal_device();
  TensorUpload up(d, true);
  const std::vector<std::uint64_t> values = {0, std::uint64_t{1} << 63, UINT64_MAX};
  auto keys = **up.u64_order_keys(values);
  auto bytes = *keys.to_host_bytes();
  std::vector<std::int64_t> k(3);
  std::memcpy(k.data(), bytes.data(), 24);
  EXPECT_EQ(k, (std::vector<std::int64_t>{INT64_MIN, 0, INT64_MAX}));

  const std::vector<std::uint32_t> offsets = {0, 2, 5};
  auto csr = **up.metal_shared_csr_offsets(offsets, 3, "quorvanta reserved outgoing offsets");
  auto buffer = std::get<tensor::MetalStorage>(csr.tensor->storage_and_layout().storage).buffer;
  const auto* p = static_cast<const std::uint32_t*>(buffer->contents());
  const std::uint64_t page_words = machvm::page_size() / 4;
  EXPECT_EQ(p[3], 5u);
  EXPECT_EQ(p[page_words - 1], 5u);  // up to the end of the one-page buffer
  const std::vector<std::uint32_t> zeros = {0, 0};
  auto flat = **up.metal_shared_csr_offsets(zeros, 2, "quorvanta reserved outgoing offsets");
  auto fb = std::get<tensor::MetalStorage>(flat.tensor->storage_and_layout().storage).buffer;
  EXPECT_EQ(static_cast<const std::uint32_t*>(fb->contents())[2], 0u);  // nothing written after a 0

  TensorUpload host(tensor::Device::cpu(), false);
  tensor::Tensor huge =
      tensor::Tensor::from_storage(tensor::CpuStorage{}, tensor::DType::I64, {UINT64_MAX, 2}, tensor::Device::cpu());
  host.record_tensor(huge);
  EXPECT_EQ(host.uploaded_bytes(), UINT64_MAX);
}

TEST(TensorUpload, NodeLabelValuesKeepTheirFixedLabel) {
  const tensor::Device d = metal_device();
  TensorUpload up(d, true);
  const std::vector<types::LabelId> labels = {types::LabelId(3), types::LabelId(UINT64_MAX)};
  auto col = **up.metal_shared_reserved(labels, 64);
  ASSERT_TRUE(col.tensor);
  EXPECT_EQ(col.tensor->dtype(), tensor::DType::I64);
  EXPECT_EQ(col.tensor->elem_count(), 2u);
  EXPECT_EQ(col.view[1], types::LabelId(UINT64_MAX));
  auto buffer = std::get<tensor::MetalStorage>(col.tensor->storage_and_layout().storage).buffer;
  EXPECT_EQ(buffer->label(), "quorvanta reserved node label values");
  EXPECT_EQ(up.uploaded_bytes(), buffer->length());
  auto small = up.metal_shared_reserved(labels, 1);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "reserved shared Metal column shape is invalid");
}

// Paged vectors spanning several pages upload their elements in order, as
// the slice forms do, on a Metal device with pages and on the host device.
TEST(TensorUpload, PagedVectorsUploadLikeSlices) {
  graph::PagedVec<std::int64_t> values;
  graph::PagedVec<std::uint64_t> unsigned_values;
  std::vector<std::int64_t> want;
  for (std::int64_t i = 0; i < 5000; ++i) {
    values.push(i * 7 - 11);
    want.push_back(i * 7 - 11);
    unsigned_values.push(static_cast<std::uint64_t>(i) << 52);
  }
  const tensor::Device metal = metal_device();
  const tensor::Device cpu = tensor::Device::cpu();
  struct Case {
    const tensor::Device* device;
    bool vm;
    std::size_t recorded;
  };
  for (const Case& c : {Case{&metal, true, 0}, Case{&cpu, true, 1}, Case{&metal, false, 1}}) {
    TensorUpload up(*c.device, c.vm);
    auto t = **up.optional_iter<std::int64_t>(values.iter(), tensor::DType::I64);
    EXPECT_EQ(t.elem_count(), want.size());
    auto bytes = *t.to_host_bytes();
    ASSERT_EQ(bytes.size(), want.size() * 8);
    EXPECT_EQ(std::memcmp(bytes.data(), want.data(), bytes.size()), 0);
    EXPECT_EQ(up.tensors().size(), c.recorded);
    EXPECT_GE(up.uploaded_bytes(), want.size() * 8);

    auto keys = **up.u64_order_keys(unsigned_values.iter());
    auto kb = *keys.to_host_bytes();
    std::int64_t last = 0;
    std::memcpy(&last, kb.data() + kb.size() - 8, 8);
    EXPECT_EQ(last, static_cast<std::int64_t>((std::uint64_t{4999} << 52) ^ (std::uint64_t{1} << 63)));

    const std::uint64_t before = up.uploaded_bytes();
    EXPECT_FALSE(*up.optional_iter<std::uint32_t>(graph::PagedVec<std::uint32_t>().iter(), tensor::DType::U32));
    EXPECT_EQ(up.uploaded_bytes(), before);
  }
}

}  // namespace
}  // namespace qv::gpu::tensor_upload_test
