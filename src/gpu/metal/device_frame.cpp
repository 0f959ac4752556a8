#include "gpu/metal/device_frame.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "gpu/metal/device_sorting.h"

namespace qv::gpu::frame {

using tensor::DType;
using tensor::Tensor;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// The buffer-scope barrier between dependent dispatches.
constexpr std::uint64_t kBufferScope = 1;

Result<shaders::MetalSortPipelines> pipelines(const tensor::MetalDevice& device) {
  return lift(shaders::metal_sort_pipelines(device));
}

}  // namespace

Result<Bound> bind(const Tensor& t) {
  auto read = t.storage_and_layout();
  const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
  if (m == nullptr)
    return fail(ErrorCode::GpuAdmissionFailure, "device operation received a column outside the Metal device");
  return Bound{m->buffer, read.layout.start_offset * tensor::dtype_width(t.dtype())};
}

Encoding::Encoding(const tensor::MetalDevice& device)
    : commands_(device.command_queue()->command_buffer()), encoder_(commands_->compute_command_encoder()) {}

void Encoding::dispatch_bytes(const shaders::PipelineRef& pipeline, std::initializer_list<Operand> buffers,
                              const void* args, std::uint64_t length, std::uint64_t groups, std::uint64_t threads) {
  if (failed_) return;
  encoder_->set_compute_pipeline_state(pipeline);
  std::uint32_t index = 0;
  for (const Operand& o : buffers) {
    Result<Bound> b = bind(*o.tensor);
    if (!b) {
      failed_ = std::move(b.error());
      return;
    }
    encoder_->set_buffer(b->buffer, b->offset, index++);
  }
  encoder_->set_bytes(args, length, index);
  encoder_->dispatch_threadgroups({groups, 1, 1}, {threads, 1, 1});
  encoder_->memory_barrier_with_scope(kBufferScope);
}

Result<void> Encoding::commit() {
  encoder_->end_encoding();
  if (failed_) return fail(std::move(*failed_));
  commands_->commit();
  commands_->wait_until_completed();
  if (commands_->status() != mtl::CommandBufferStatus::Completed) {
    const auto& error = commands_->error();
    return fail(ErrorCode::GpuAdmissionFailure, "{}",
                error ? error->localized_description : std::string("Metal command buffer failed"));
  }
  return {};
}

Result<Tensor> iota_i64(const tensor::MetalDevice& device, std::uint64_t n, std::string_view label) {
  // The kernel writes every element.
  Tensor out = QV_TRY(scratch_column(device, n, DType::I64, label));
  if (n == 0) return out;
  const auto set = QV_TRY(pipelines(device));
  const RowCountArgs args{n};
  Encoding e(device);
  e.dispatch(set[shaders::SortKernel::IotaI64], {out}, args, groups_of(n, 256));
  QV_CHECK(e.commit());
  return out;
}

namespace {

template <typename T>
Result<Tensor> fill(const tensor::MetalDevice& device, std::uint64_t n, T value, DType dtype, std::string_view label) {
  Tensor out = QV_TRY(device_column(device, n, dtype, label));
  auto read = out.storage_and_layout();
  auto* words = static_cast<T*>(std::get<tensor::MetalStorage>(read.storage).buffer->contents());
  std::fill(words, words + n, value);
  return out;
}

}  // namespace

Result<Tensor> fill_u8(const tensor::MetalDevice& device, std::uint64_t n, std::uint8_t value, std::string_view label) {
  return fill<std::uint8_t>(device, n, value, DType::U8, label);
}

Result<Tensor> fill_i64(const tensor::MetalDevice& device, std::uint64_t n, std::int64_t value,
                        std::string_view label) {
  return fill<std::int64_t>(device, n, value, DType::I64, label);
}

Result<Tensor> concat_i64(const tensor::MetalDevice& device, const Tensor& a, const Tensor& b, std::string_view label) {
  std::vector<std::int64_t> words = QV_TRY(read_column<std::int64_t>(a));
  const std::vector<std::int64_t> tail = QV_TRY(read_column<std::int64_t>(b));
  words.insert(words.end(), tail.begin(), tail.end());
  return upload_column<std::int64_t>(device, words, DType::I64, label);
}

Result<Tensor> adjacent_distinct(const tensor::MetalDevice& device, const Tensor& sorted) {
  const std::uint64_t n = sorted.elem_count();
  Tensor keep = QV_TRY(device_column(device, n, DType::U8, "quorvanta distinct row mask"));
  const auto set = QV_TRY(pipelines(device));
  const RowCountArgs args{n};
  Encoding e(device);
  e.dispatch(set[shaders::SortKernel::AdjacentDistinctU32], {sorted, keep}, args, groups_of(n, 256));
  QV_CHECK(e.commit());
  return keep;
}

bool sum_fits_bits(std::uint64_t count, std::int64_t minimum, std::int64_t maximum, unsigned bits) noexcept {
  const auto magnitude = [](std::int64_t v) {
    return v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  };
  const std::uint64_t m = std::max(magnitude(minimum), magnitude(maximum));
  const unsigned __int128 product = static_cast<unsigned __int128>(count) * m;
  return product < (static_cast<unsigned __int128>(1) << bits);
}

bool sum_fits_i64(std::uint64_t count, std::int64_t minimum, std::int64_t maximum) noexcept {
  return sum_fits_bits(count, minimum, maximum, 63);
}

}  // namespace qv::gpu::frame
