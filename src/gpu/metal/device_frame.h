#pragma once
// The frame the device sorting drivers encode through: columns bound at
// their view offset, one command buffer and encoder per operation, its
// dispatches in order with a buffer-scope barrier after each, and the
// command buffer's error as the operation's. Internal to gpu/metal.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/shaders/pipeline_sets.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu::frame {

struct RowCountArgs {
  std::uint64_t row_count;
};

inline std::uint64_t groups_of(std::uint64_t n, std::uint64_t per) { return n / per + (n % per != 0 ? 1 : 0); }

// A rank-1 contiguous column.
inline bool is_column(const tensor::Tensor& t) {
  const tensor::Layout& l = t.layout();
  return l.shape.size() == 1 && l.stride.size() == 1 && (l.shape[0] <= 1 || l.stride[0] == 1);
}

template <typename T>
types::Result<T> lift(tensor::Result<T> r) {
  if (!r) return types::fail(tensor::tensor_error(r.error()));
  return std::move(*r);
}
inline tensor::Tensor lift_value(tensor::Result<tensor::Tensor> r) { return std::move(*r); }

struct Bound {
  mtl::Rc<mtl::Buffer> buffer;
  std::uint64_t offset = 0;
};
// The column's Metal buffer at its view offset in bytes.
types::Result<Bound> bind(const tensor::Tensor& t);

// A column a dispatch binds, in order from index 0; it must outlive the
// dispatch's encoding.
struct Operand {
  Operand(const tensor::Tensor& t) : tensor(&t) {}  // NOLINT: columns pass as operands
  const tensor::Tensor* tensor;
};

class Encoding {
 public:
  explicit Encoding(const tensor::MetalDevice& device);
  template <typename Args>
  void dispatch(const shaders::PipelineRef& pipeline, std::initializer_list<Operand> buffers, const Args& args,
                std::uint64_t groups, std::uint64_t threads = 256) {
    dispatch_bytes(pipeline, buffers, &args, sizeof args, groups, threads);
  }
  // Runs the encoded dispatches; a column that could not be bound, or the
  // first failing dispatch, is the error.
  types::Result<void> commit();

 private:
  void dispatch_bytes(const shaders::PipelineRef& pipeline, std::initializer_list<Operand> buffers, const void* args,
                      std::uint64_t length, std::uint64_t groups, std::uint64_t threads);
  mtl::Rc<mtl::CommandBuffer> commands_;
  mtl::Rc<mtl::ComputeCommandEncoder> encoder_;
  std::optional<types::Error> failed_;
};

// 0, 1, ..., n - 1 as i64, by a kernel.
types::Result<tensor::Tensor> iota_i64(const tensor::MetalDevice& device, std::uint64_t n, std::string_view label);
// n copies of a value, written by the host into the shared buffer.
types::Result<tensor::Tensor> fill_u8(const tensor::MetalDevice& device, std::uint64_t n, std::uint8_t value,
                                      std::string_view label);
types::Result<tensor::Tensor> fill_i64(const tensor::MetalDevice& device, std::uint64_t n, std::int64_t value,
                                       std::string_view label);
types::Result<tensor::Tensor> concat_i64(const tensor::MetalDevice& device, const tensor::Tensor& a,
                                         const tensor::Tensor& b, std::string_view label);
// 1 for the first entry of an ascending u32 vector and each that differs
// from the one before.
types::Result<tensor::Tensor> adjacent_distinct(const tensor::MetalDevice& device, const tensor::Tensor& sorted);

// Whether count values each of magnitude at most max(|minimum|, |maximum|)
// sum below 2^63 in magnitude, and below 2^bits generally.
bool sum_fits_i64(std::uint64_t count, std::int64_t minimum, std::int64_t maximum) noexcept;
bool sum_fits_bits(std::uint64_t count, std::int64_t minimum, std::int64_t maximum, unsigned bits) noexcept;

}  // namespace qv::gpu::frame
