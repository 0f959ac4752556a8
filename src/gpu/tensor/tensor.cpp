#include "gpu/tensor/tensor.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace qv::gpu::tensor {

namespace {

std::atomic<std::uint64_t> g_next_device_id{1};
std::atomic<std::uint64_t> g_next_tensor_id{1};

const std::byte* storage_bytes(const Storage& s) {
  if (const auto* c = std::get_if<CpuStorage>(&s)) return reinterpret_cast<const std::byte*>(c->words->data());
  return static_cast<const std::byte*>(std::get<MetalStorage>(s).buffer->contents());
}

std::uint64_t storage_len(const Storage& s) {
  if (const auto* c = std::get_if<CpuStorage>(&s)) return c->bytes;
  return std::get<MetalStorage>(s).buffer->length();
}

}  // namespace

std::uint64_t dtype_width(DType d) noexcept {
  switch (d) {
    case DType::U8: return 1;
    case DType::BF16:
    case DType::F16: return 2;
    case DType::U32:
    case DType::I32:
    case DType::F32: return 4;
    case DType::I64:
    case DType::F64: return 8;
  }
  return 1;
}

std::string_view dtype_name(DType d) noexcept {
  switch (d) {
    case DType::U8: return "u8";
    case DType::U32: return "u32";
    case DType::I32: return "i32";
    case DType::I64: return "i64";
    case DType::BF16: return "bf16";
    case DType::F16: return "f16";
    case DType::F32: return "f32";
    case DType::F64: return "f64";
  }
  return "u8";
}

std::unexpected<Error> message_error(std::string message) { return std::unexpected(Error{std::move(message)}); }

types::Error tensor_error(const Error& e) { return types::Error(types::ErrorCode::GpuAdmissionFailure, e.display()); }

Result<MetalDevice> MetalDevice::new_(std::uint64_t ordinal) {
  std::vector<mtl::Rc<mtl::Device>> all = mtl::Device::copy_all_devices();
  if (ordinal >= all.size()) return message_error(fmt::format("no Metal device at ordinal {}", ordinal));
  return over(all[ordinal]);
}

MetalDevice MetalDevice::over(mtl::Rc<mtl::Device> device) {
  auto queue = device->new_command_queue();
  return MetalDevice(std::make_shared<const Inner>(
      Inner{std::move(device), std::move(queue), g_next_device_id.fetch_add(1, std::memory_order_relaxed)}));
}

Result<mtl::Rc<mtl::Buffer>> MetalDevice::new_buffer_with_data(std::span<const std::byte> bytes,
                                                               std::string_view label) const {
  mtl::Rc<mtl::Buffer> b = inner_->device->new_buffer_with_bytes(
      bytes.data(), bytes.size(), mtl::kStorageModeShared | mtl::kHazardTrackingModeUntracked);
  if (!b) return message_error(fmt::format("Metal could not allocate a buffer of {} bytes", bytes.size()));
  b->set_label(std::string(label));
  return b;
}

Result<mtl::Rc<mtl::Buffer>> MetalDevice::new_buffer(std::uint64_t count, DType dtype, std::string_view label) const {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, dtype_width(dtype), &bytes)) return message_error("Metal buffer size overflow");
  mtl::Rc<mtl::Buffer> b = inner_->device->new_buffer(std::max<std::uint64_t>(bytes, 1),
                                                      mtl::kStorageModeShared | mtl::kHazardTrackingModeUntracked);
  if (!b) return message_error(fmt::format("Metal could not allocate a buffer of {} bytes", bytes));
  b->set_label(std::string(label));
  return b;
}

Result<mtl::Rc<mtl::Buffer>> MetalDevice::new_scratch_buffer(std::uint64_t count, DType dtype,
                                                             std::string_view label) const {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, dtype_width(dtype), &bytes)) return message_error("Metal buffer size overflow");
  mtl::Rc<mtl::Buffer> b = inner_->device->new_scratch_buffer(
      std::max<std::uint64_t>(bytes, 1), mtl::kStorageModeShared | mtl::kHazardTrackingModeUntracked);
  if (!b) return message_error(fmt::format("Metal could not allocate a buffer of {} bytes", bytes));
  b->set_label(std::string(label));
  return b;
}

Result<mtl::Rc<mtl::Library>> MetalDevice::new_library_with_source(std::string_view source,
                                                                   const int* optimization_level) const {
  mtl::Error error;
  mtl::Rc<mtl::Library> lib = inner_->device->new_library_with_source(source, optimization_level, &error);
  if (!lib) return message_error("Error while loading library: " + error.localized_description);
  return lib;
}

Result<mtl::Rc<mtl::Function>> MetalDevice::new_function(const mtl::Library& library, std::string_view name) {
  mtl::Rc<mtl::Function> f = library.new_function(name);
  if (!f) return message_error(fmt::format("Error while loading function: {}", name));
  return f;
}

Result<Device> Device::new_cuda(std::uint64_t) { return message_error("CUDA support is not compiled in"); }

bool Device::same_device(const Device& o) const noexcept {
  if (v_.index() != o.v_.index()) return false;
  if (const auto* m = as_metal()) return m->id() == o.as_metal()->id();
  if (const auto* c = std::get_if<CudaDevice>(&v_)) return c->ordinal == std::get<CudaDevice>(o.v_).ordinal;
  return true;
}

Layout Layout::contiguous(std::vector<std::uint64_t> shape) {
  Layout l;
  l.stride.assign(shape.size(), 1);
  std::uint64_t s = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    l.stride[i] = s;
    if (__builtin_mul_overflow(s, shape[i], &s)) s = UINT64_MAX;
  }
  l.shape = std::move(shape);
  return l;
}

std::uint64_t Layout::elem_count() const noexcept {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return UINT64_MAX;
  }
  return n;
}

bool Layout::overflows() const noexcept {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return true;
  }
  return false;
}

Tensor Tensor::from_storage(Storage storage, DType dtype, std::vector<std::uint64_t> shape, Device device) {
  auto inner = std::make_shared<Inner>(g_next_tensor_id.fetch_add(1, std::memory_order_relaxed), dtype,
                                       std::move(device), std::move(storage));
  return Tensor(std::move(inner), Layout::contiguous(std::move(shape)));
}

Result<Tensor> Tensor::from_bytes(std::span<const std::byte> bytes, DType dtype, const Device& device) {
  const std::uint64_t w = dtype_width(dtype);
  if (bytes.size() % w != 0) return message_error("tensor bytes are not a whole number of elements");
  const std::uint64_t n = bytes.size() / w;
  if (const MetalDevice* m = device.as_metal()) {
    mtl::Rc<mtl::Buffer> b = bytes.empty() ? QV_TRY(m->new_buffer(1, DType::U8, "quorvanta tensor"))
                                           : QV_TRY(m->new_buffer_with_data(bytes, "quorvanta tensor"));
    return from_storage(MetalStorage{std::move(b), *m, n, dtype}, dtype, {n}, device);
  }
  if (!device.is_cpu()) return message_error("CUDA support is not compiled in");
  auto words = std::make_shared<std::vector<std::uint64_t>>((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(words->data(), bytes.data(), bytes.size());
  return from_storage(CpuStorage{std::move(words), bytes.size(), dtype}, dtype, {n}, device);
}

Result<Tensor> Tensor::zeros(std::uint64_t count, DType dtype, const Device& device) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, dtype_width(dtype), &bytes)) return message_error("tensor size overflow");
  if (const MetalDevice* m = device.as_metal()) {
    mtl::Rc<mtl::Buffer> b = QV_TRY(m->new_buffer(count, dtype, "quorvanta tensor"));
    return from_storage(MetalStorage{std::move(b), *m, count, dtype}, dtype, {count}, device);
  }
  if (!device.is_cpu()) return message_error("CUDA support is not compiled in");
  auto words = std::make_shared<std::vector<std::uint64_t>>((bytes + 7) / 8);
  return from_storage(CpuStorage{std::move(words), bytes, dtype}, dtype, {count}, device);
}

Result<Tensor> Tensor::narrow(std::uint64_t dim, std::uint64_t start, std::uint64_t len) const {
  if (dim >= layout_.shape.size()) return message_error(fmt::format("narrow: dimension {} out of range", dim));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end) || end > layout_.shape[dim]) {
    return message_error(
        fmt::format("narrow: {}+{} exceeds dimension {} of size {}", start, len, dim, layout_.shape[dim]));
  }
  Layout l = layout_;
  l.shape[dim] = len;
  l.start_offset = layout_.start_offset + start * layout_.stride[dim];
  return Tensor(inner_, std::move(l));
}

Tensor::StorageRead Tensor::storage_and_layout() const {
  return StorageRead{inner_, std::shared_lock(inner_->lock), inner_->storage, layout_};
}

Result<std::vector<std::byte>> Tensor::to_host_bytes() const {
  StorageRead read = storage_and_layout();
  const std::uint64_t w = dtype_width(inner_->dtype);
  const std::uint64_t n = layout_.elem_count();
  std::vector<std::byte> out(n * w);
  const std::byte* base = storage_bytes(read.storage);
  const std::uint64_t len = storage_len(read.storage);
  // A contiguous layout (a whole column, or a narrowed run of one) is one
  // copy; the walk below reads the same elements one at a time.
  if (n > 0 && layout_.stride == Layout::contiguous(layout_.shape).stride) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(layout_.start_offset, n, &end) || __builtin_mul_overflow(end, w, &end) || end > len)
      return message_error("tensor layout reaches past its storage");
    std::memcpy(out.data(), base + layout_.start_offset * w, n * w);
    return out;
  }
  // Walk the layout's index space, last dimension fastest.
  std::vector<std::uint64_t> index(layout_.shape.size(), 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t e = layout_.start_offset;
    for (std::size_t d = 0; d < index.size(); ++d) e += index[d] * layout_.stride[d];
    if ((e + 1) * w > len) return message_error("tensor layout reaches past its storage");
    std::memcpy(out.data() + i * w, base + e * w, w);
    for (std::size_t d = index.size(); d-- > 0;) {
      if (++index[d] < layout_.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace qv::gpu::tensor
