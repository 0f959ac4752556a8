#pragma once
// The upload context of one image build: host columns become device tensors,
// on a Metal device over shared buffers whose bytes the host then reads
// through a view of its own, so both sides read one copy.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/accelerator/metal_pages/mapping.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/shared_flat.h"

namespace qv::gpu {

// The shared allocation over one Metal buffer; a view over it keeps the
// buffer alive after every tensor over it is gone.
class MetalSharedAllocation final : public graph::SharedAllocation {
 public:
  explicit MetalSharedAllocation(metal_pages::BufferRef buffer) : buffer_(std::move(buffer)) {}
  const std::byte* base_ptr() const noexcept override { return static_cast<const std::byte*>(buffer_->contents()); }
  std::uint64_t byte_len() const noexcept override { return buffer_->length(); }
  const metal_pages::BufferRef& buffer() const noexcept { return buffer_; }

 private:
  metal_pages::BufferRef buffer_;
};

// A SharedFlat over the buffer's first n elements; refuses a buffer that is
// not in shared storage.
template <typename T>
types::Result<graph::SharedFlat<T>> shared_flat_from_metal_buffer(metal_pages::BufferRef buffer, std::uint64_t n);

// The tensor element type of a column's words by their width: bytes, 32-bit
// words and 64-bit words (signed, as the device reads them).
template <typename T>
constexpr tensor::DType column_dtype() {
  if constexpr (sizeof(T) == 1) return tensor::DType::U8;
  else if constexpr (sizeof(T) == 4) return tensor::DType::U32;
  else return tensor::DType::I64;
}

template <typename T>
struct SharedColumn {
  std::optional<tensor::Tensor> tensor;  // none for an empty column
  graph::SharedFlat<T> view;
};

class TensorUpload {
 public:
  TensorUpload(const tensor::Device& device, bool use_vm_pages) : device_(device), use_vm_pages_(use_vm_pages) {}

  const tensor::Device& device() const noexcept { return device_; }
  std::uint64_t uploaded_bytes() const noexcept { return uploaded_bytes_; }
  std::vector<tensor::Tensor>& tensors() noexcept { return tensors_; }
  bool use_vm_pages() const noexcept { return use_vm_pages_; }
  // Folds a nested context's byte total into this one (saturating).
  void add_uploaded(std::uint64_t n) noexcept { add_bytes(n); }

  // None when the device is not Metal. Instances: u8, u32, i64, u64.
  template <typename T>
  types::Result<std::optional<SharedColumn<T>>> metal_shared(std::span<const T> data);
  // Instances: u8, u32, i64, u64 (the caller's label).
  template <typename T>
  types::Result<std::optional<SharedColumn<T>>> metal_shared_reserved(std::span<const T> data, std::uint64_t capacity,
                                                                      std::string_view label);
  // Node label values, under their fixed label.
  types::Result<std::optional<SharedColumn<types::LabelId>>> metal_shared_reserved(std::span<const types::LabelId> data,
                                                                                   std::uint64_t capacity);
  // Instances: u8, i32, u32, i64, f32, and 16-bit floats as their bits (u16).
  template <typename T>
  types::Result<std::optional<tensor::Tensor>> optional(std::span<const T> data, tensor::DType dtype);
  // A paged vector's elements, gathered first. Instances: u32, i64.
  template <typename T>
  types::Result<std::optional<tensor::Tensor>> optional_iter(graph::PagedVecIter<T> elements, tensor::DType dtype);
  types::Result<std::optional<tensor::Tensor>> u64_order_keys(std::span<const std::uint64_t> values);
  types::Result<std::optional<tensor::Tensor>> u64_order_keys(graph::PagedVecIter<std::uint64_t> values);
  types::Result<std::optional<tensor::Tensor>> f64_bits(std::span<const double> values);
  types::Result<std::optional<tensor::Tensor>> u64_bits(std::span<const std::uint64_t> values);
  tensor::Tensor record_tensor(tensor::Tensor t);
  types::Result<std::optional<SharedColumn<std::uint32_t>>> metal_shared_csr_offsets(
      std::span<const std::uint32_t> offsets, std::uint64_t capacity, std::string_view label);

 private:
  void add_bytes(std::uint64_t n) noexcept;

  const tensor::Device& device_;
  std::vector<tensor::Tensor> tensors_;
  std::uint64_t uploaded_bytes_ = 0;
  bool use_vm_pages_;
};

}  // namespace qv::gpu
