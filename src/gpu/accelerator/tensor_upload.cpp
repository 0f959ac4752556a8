#include "gpu/accelerator/tensor_upload.h"

#include <algorithm>
#include <cstring>

#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;

namespace {

// A column's bytes into its fresh buffer: a long one in pieces side by side,
// so that faulting in the buffer's pages is not one thread's work.
constexpr std::size_t kCopyPieceBytes = std::size_t{1} << 20;

void copy_in(void* to, const void* from, std::size_t bytes) {
  if (bytes < 2 * kCopyPieceBytes) {
    if (bytes != 0) std::memcpy(to, from, bytes);
    return;
  }
  const std::size_t pieces = (bytes + kCopyPieceBytes - 1) / kCopyPieceBytes;
  types::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k < r.end(); ++k) {
      const std::size_t at = k * kCopyPieceBytes;
      std::memcpy(static_cast<char*>(to) + at, static_cast<const char*>(from) + at,
                  std::min(kCopyPieceBytes, bytes - at));
    }
  });
}

template <typename T>
constexpr tensor::DType device_type() {
  if constexpr (sizeof(T) == 1) return tensor::DType::U8;
  else if constexpr (sizeof(T) == 4) return tensor::DType::U32;
  else return tensor::DType::I64;  // 64-bit unsigned values travel as signed bits
}

std::span<const std::byte> as_bytes(const void* p, std::uint64_t n) {
  return std::span<const std::byte>(static_cast<const std::byte*>(p), n);
}

}  // namespace

template <typename T>
types::Result<graph::SharedFlat<T>> shared_flat_from_metal_buffer(metal_pages::BufferRef buffer, std::uint64_t n) {
  if (buffer->storage_mode() != mtl::StorageMode::Shared) {
    return fail(ErrorCode::CorruptStorage, "canonical Metal allocation is not CPU/GPU shared storage");
  }
  graph::SharedAllocationRef allocation(new MetalSharedAllocation(std::move(buffer)));
  graph::PlainResult<graph::SharedFlat<T>> view = graph::SharedFlat<T>::new_(std::move(allocation), 0, n);
  if (!view) return fail(view.error().to_error(ErrorCode::CorruptStorage));
  return std::move(*view);
}

void TensorUpload::add_bytes(std::uint64_t n) noexcept { uploaded_bytes_ = types::sat_add(uploaded_bytes_, n); }

template <typename T>
types::Result<std::optional<SharedColumn<T>>> TensorUpload::metal_shared(std::span<const T> data) {
  const tensor::MetalDevice* metal = device_.as_metal();
  if (metal == nullptr) return std::nullopt;
  if (data.empty()) return SharedColumn<T>{std::nullopt, graph::SharedFlat<T>::empty()};
  const std::uint64_t bytes = data.size() * sizeof(T);
  metal_pages::BufferRef buffer;
  if (use_vm_pages_) {
    buffer = QV_TRY(metal_pages::allocate(*metal, bytes, "quorvanta immutable property column"));
    copy_in(buffer->contents(), data.data(), bytes);
  } else {
    auto made = metal->new_buffer_with_data(as_bytes(data.data(), bytes), "quorvanta shared canonical column");
    if (!made) return fail(tensor::tensor_error(made.error()));
    buffer = std::move(*made);
  }
  const std::uint64_t length = buffer->length();
  graph::SharedFlat<T> view = QV_TRY(shared_flat_from_metal_buffer<T>(buffer, data.size()));
  tensor::Tensor t =
      tensor::Tensor::from_storage(tensor::MetalStorage{std::move(buffer), *metal, data.size(), device_type<T>()},
                                   device_type<T>(), {data.size()}, device_);
  add_bytes(length);
  return SharedColumn<T>{std::move(t), std::move(view)};
}

template <typename T>
types::Result<std::optional<SharedColumn<T>>> TensorUpload::metal_shared_reserved(std::span<const T> data,
                                                                                  std::uint64_t capacity,
                                                                                  std::string_view label) {
  const tensor::MetalDevice* metal = device_.as_metal();
  if (metal == nullptr) return std::nullopt;
  if (data.empty()) return SharedColumn<T>{std::nullopt, graph::SharedFlat<T>::empty()};
  if (capacity < data.size()) return fail(ErrorCode::CorruptStorage, "reserved shared Metal column shape is invalid");
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(capacity, std::uint64_t{sizeof(T)}, &bytes)) {
    return fail(ErrorCode::ResultBudgetExceeded, "reserved shared Metal column capacity overflow");
  }
  metal_pages::BufferRef buffer;
  if (use_vm_pages_) {
    buffer = QV_TRY(metal_pages::allocate(*metal, bytes, label));
  } else {
    auto made = metal->new_buffer(capacity, device_type<T>(), label);
    if (!made) return fail(tensor::tensor_error(made.error()));
    buffer = std::move(*made);
  }
  copy_in(buffer->contents(), data.data(), data.size() * sizeof(T));
  // The reserve past the rows stays zero: the next generation may append
  // into it in place.
  if (use_vm_pages_) metal_pages::set_written(buffer->contents(), data.size() * sizeof(T));
  graph::SharedFlat<T> view = QV_TRY(shared_flat_from_metal_buffer<T>(buffer, data.size()));
  tensor::Tensor t =
      tensor::Tensor::from_storage(tensor::MetalStorage{std::move(buffer), *metal, data.size(), device_type<T>()},
                                   device_type<T>(), {data.size()}, device_);
  add_bytes(metal_pages::buffer_bytes(t));
  return SharedColumn<T>{std::move(t), std::move(view)};
}

template <typename T>
types::Result<std::optional<tensor::Tensor>> TensorUpload::optional(std::span<const T> data, tensor::DType dtype) {
  if (data.empty()) return std::nullopt;
  const tensor::MetalDevice* metal = device_.as_metal();
  const std::uint64_t bytes = data.size() * sizeof(T);
  if (use_vm_pages_ && metal != nullptr) {
    metal_pages::BufferRef buffer = QV_TRY(metal_pages::allocate(*metal, bytes, "quorvanta immutable property column"));
    copy_in(buffer->contents(), data.data(), bytes);
    const std::uint64_t length = buffer->length();
    QV_CHECK(shared_flat_from_metal_buffer<T>(buffer, data.size()));
    tensor::Tensor t = tensor::Tensor::from_storage(tensor::MetalStorage{std::move(buffer), *metal, data.size(), dtype},
                                                    dtype, {data.size()}, device_);
    add_bytes(length);
    return t;
  }
  auto made = tensor::Tensor::from_bytes(as_bytes(data.data(), bytes), dtype, device_);
  if (!made) return fail(tensor::tensor_error(made.error()));
  return record_tensor(std::move(*made));
}

types::Result<std::optional<SharedColumn<types::LabelId>>> TensorUpload::metal_shared_reserved(
    std::span<const types::LabelId> data, std::uint64_t capacity) {
  return metal_shared_reserved<types::LabelId>(data, capacity, "quorvanta reserved node label values");
}

namespace {

template <typename T>
std::vector<T> gather(graph::PagedVecIter<T> elements) {
  std::vector<T> out;
  while (const T* e = elements.next()) out.push_back(*e);
  return out;
}

}  // namespace

template <typename T>
types::Result<std::optional<tensor::Tensor>> TensorUpload::optional_iter(graph::PagedVecIter<T> elements,
                                                                         tensor::DType dtype) {
  // Either way the tensor is made from a gathered host copy: over a shared
  // page buffer on a Metal device with pages, else by the tensor library
  // (and recorded), as the slice form does.
  const std::vector<T> all = gather(std::move(elements));
  return optional<T>(all, dtype);
}

types::Result<std::optional<tensor::Tensor>> TensorUpload::u64_order_keys(graph::PagedVecIter<std::uint64_t> values) {
  const std::vector<std::uint64_t> all = gather(std::move(values));
  return u64_order_keys(std::span<const std::uint64_t>(all));
}

types::Result<std::optional<tensor::Tensor>> TensorUpload::u64_order_keys(std::span<const std::uint64_t> values) {
  std::vector<std::int64_t> keys;
  keys.reserve(values.size());
  for (std::uint64_t v : values) keys.push_back(static_cast<std::int64_t>(v ^ 0x8000000000000000ULL));
  return optional<std::int64_t>(keys, tensor::DType::I64);
}

types::Result<std::optional<tensor::Tensor>> TensorUpload::f64_bits(std::span<const double> values) {
  std::vector<std::int64_t> bits(values.size());
  if (!values.empty()) std::memcpy(bits.data(), values.data(), values.size() * 8);
  return optional<std::int64_t>(bits, tensor::DType::I64);
}

types::Result<std::optional<tensor::Tensor>> TensorUpload::u64_bits(std::span<const std::uint64_t> values) {
  std::vector<std::int64_t> bits(values.size());
  if (!values.empty()) std::memcpy(bits.data(), values.data(), values.size() * 8);
  return optional<std::int64_t>(bits, tensor::DType::I64);
}

tensor::Tensor TensorUpload::record_tensor(tensor::Tensor t) {
  std::uint64_t bytes = 0;
  if (t.layout().overflows() || __builtin_mul_overflow(t.elem_count(), tensor::dtype_width(t.dtype()), &bytes)) {
    bytes = UINT64_MAX;
  }
  add_bytes(bytes);
  tensors_.push_back(t);
  return t;
}

types::Result<std::optional<SharedColumn<std::uint32_t>>> TensorUpload::metal_shared_csr_offsets(
    std::span<const std::uint32_t> offsets, std::uint64_t capacity, std::string_view label) {
  auto r = QV_TRY(metal_shared_reserved<std::uint32_t>(offsets, capacity, label));
  if (!r || !r->tensor) return r;
  tensor::Tensor::StorageRead read = r->tensor->storage_and_layout();
  const auto* storage = std::get_if<tensor::MetalStorage>(&read.storage);
  if (storage == nullptr) return fail(ErrorCode::Internal, "CSR upload is not Metal resident");
  const std::uint32_t last = offsets.back();
  if (last != 0) {
    const std::uint64_t len = offsets.size();
    const std::uint64_t k = std::min(machvm::page_size() / 4, storage->buffer->length() / 4 - len);
    auto* p = static_cast<std::uint32_t*>(storage->buffer->contents());
    for (std::uint64_t i = 0; i < k; ++i) p[len + i] = last;
    metal_pages::set_written(p, (len + k) * 4);
  }
  return r;
}

#define QV_UPLOAD_SHARED(T)                                                                                 \
  template types::Result<graph::SharedFlat<T>> shared_flat_from_metal_buffer<T>(metal_pages::BufferRef,     \
                                                                                std::uint64_t);             \
  template types::Result<std::optional<SharedColumn<T>>> TensorUpload::metal_shared<T>(std::span<const T>); \
  template types::Result<std::optional<SharedColumn<T>>> TensorUpload::metal_shared_reserved<T>(            \
      std::span<const T>, std::uint64_t, std::string_view);
QV_UPLOAD_SHARED(std::uint8_t)
QV_UPLOAD_SHARED(std::uint32_t)
QV_UPLOAD_SHARED(std::int64_t)
QV_UPLOAD_SHARED(std::uint64_t)
QV_UPLOAD_SHARED(types::LabelId)
#undef QV_UPLOAD_SHARED

template types::Result<std::optional<tensor::Tensor>> TensorUpload::optional_iter<std::uint32_t>(
    graph::PagedVecIter<std::uint32_t>, tensor::DType);
template types::Result<std::optional<tensor::Tensor>> TensorUpload::optional_iter<std::int64_t>(
    graph::PagedVecIter<std::int64_t>, tensor::DType);

#define QV_UPLOAD_OPTIONAL(T) \
  template types::Result<std::optional<tensor::Tensor>> TensorUpload::optional<T>(std::span<const T>, tensor::DType);
QV_UPLOAD_OPTIONAL(std::uint8_t)
QV_UPLOAD_OPTIONAL(std::uint16_t)
QV_UPLOAD_OPTIONAL(std::int32_t)
QV_UPLOAD_OPTIONAL(std::uint32_t)
QV_UPLOAD_OPTIONAL(std::int64_t)
QV_UPLOAD_OPTIONAL(float)
#undef QV_UPLOAD_OPTIONAL

}  // namespace qv::gpu
