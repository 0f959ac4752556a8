#include "gpu/metal/device_work.h"

#include <fmt/format.h>

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

types::Error device_failure(std::string message) {
  return types::Error(ErrorCode::GpuAdmissionFailure, std::move(message));
}

}  // namespace

DeviceWork::DeviceWork(const tensor::MetalDevice& device) : device_(device) {}

Result<BoundColumn> DeviceWork::column(const std::optional<tensor::Tensor>& t, tensor::DType dtype) {
  if (!t) {
    if (!placeholder_) placeholder_ = QV_TRY(scratch(8));
    return BoundColumn{placeholder_, 0, 0};
  }
  if (t->dtype() != dtype) {
    return fail(ErrorCode::Internal, "resident column has element type {}, expected {}",
                tensor::dtype_name(t->dtype()), tensor::dtype_name(dtype));
  }
  const tensor::Layout& layout = t->layout();
  if (layout.shape.size() > 1 || (layout.shape.size() == 1 && layout.stride[0] != 1)) {
    return fail(ErrorCode::Internal, "resident column is not a contiguous vector");
  }
  tensor::Tensor::StorageRead read = t->storage_and_layout();
  const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
  if (metal == nullptr || metal->device.id() != device_.id()) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident column is not on the operation's Metal device");
  }
  const std::uint64_t width = tensor::dtype_width(dtype);
  const std::uint64_t count = t->elem_count();
  if (layout.start_offset > metal->count || count > metal->count - layout.start_offset) {
    return fail(ErrorCode::CorruptStorage, "resident column lies outside its device buffer");
  }
  return BoundColumn{metal->buffer, layout.start_offset * width, count};
}

Result<mtl::Rc<mtl::Buffer>> DeviceWork::scratch(std::uint64_t bytes) {
  mtl::Rc<mtl::Buffer> b = device_.device()->new_buffer(std::max<std::uint64_t>(bytes, 1), mtl::kStorageModeShared);
  if (!b) return fail(device_failure(fmt::format("Metal scratch buffer of {} bytes could not be allocated", bytes)));
  return b;
}

Result<mtl::Rc<mtl::Buffer>> DeviceWork::upload(std::span<const std::byte> bytes) {
  mtl::Rc<mtl::Buffer> b = QV_TRY(scratch(bytes.size()));
  if (!bytes.empty()) std::memcpy(b->contents(), bytes.data(), bytes.size());
  return b;
}

void DeviceWork::encode(const mtl::Rc<mtl::ComputePipelineState>& pipeline, std::initializer_list<Binding> buffers,
                        const void* args, std::uint64_t length, std::uint64_t threads, std::uint64_t group) {
  if (failure_) return;
  if (threads == 0) return;
  if (!commands_) {
    commands_ = device_.command_queue()->command_buffer();
    encoder_ = commands_ ? commands_->compute_command_encoder() : mtl::Rc<mtl::ComputeCommandEncoder>();
    if (!encoder_) {
      failure_ = device_failure("Metal command encoder could not be created");
      return;
    }
  }
  const std::uint64_t groups = (threads + group - 1) / group;
  encoder_->set_compute_pipeline_state(pipeline);
  std::uint32_t index = 0;
  for (const Binding& b : buffers) encoder_->set_buffer(*b.buffer, b.offset, index++);
  encoder_->set_bytes(args, length, index);
  encoder_->dispatch_threadgroups({groups, 1, 1}, {group, 1, 1});
  encoder_->memory_barrier_with_scope(1);
}

Result<void> DeviceWork::run() {
  if (failure_) {
    types::Error e = std::move(*failure_);
    failure_.reset();
    commands_ = {};
    encoder_ = {};
    return fail(std::move(e));
  }
  if (!commands_) return {};
  encoder_->end_encoding();
  commands_->commit();
  commands_->wait_until_completed();
  mtl::Rc<mtl::CommandBuffer> done = std::move(commands_);
  commands_ = {};
  encoder_ = {};
  if (done->status() != mtl::CommandBufferStatus::Completed) {
    return fail(device_failure(done->error() ? done->error()->description() : "Metal command buffer failed"));
  }
  return {};
}

}  // namespace qv::gpu
