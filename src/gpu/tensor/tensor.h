#pragma once
// The tensor layer the GPU code is written against: devices (CPU, CUDA, which
// this build never has, and the Metal device), element types, storages (host
// bytes or a device buffer), layouts and tensors with process-unique ids.
// Only what the device code calls is here; it grows with its callers.

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu/mtl/device.h"
#include "types/error.h"

namespace qv::gpu::tensor {

enum class DType : std::uint8_t { U8, U32, I32, I64, BF16, F16, F32, F64 };
std::uint64_t dtype_width(DType dtype) noexcept;
std::string_view dtype_name(DType dtype) noexcept;

// The library's message error: its display is the message alone.
struct Error {
  std::string message;
  const std::string& display() const noexcept { return message; }
};
template <typename T>
using Result = std::expected<T, Error>;
std::unexpected<Error> message_error(std::string message);

// GPU_ADMISSION_FAILURE with the library's text.
types::Error tensor_error(const Error& e);

class MetalDevice {
 public:
  // Opens the system's Metal device at `ordinal`; each opened object has an
  // id of its own, which its copies share.
  static Result<MetalDevice> new_(std::uint64_t ordinal);
  // Over a given device object (tests shape its limits).
  static MetalDevice over(mtl::Rc<mtl::Device> device);

  std::uint64_t id() const noexcept { return inner_->id; }
  const mtl::Rc<mtl::Device>& device() const noexcept { return inner_->device; }
  const mtl::Rc<mtl::CommandQueue>& command_queue() const noexcept { return inner_->queue; }
  // A new shared buffer holding a copy of the bytes, carrying the label.
  Result<mtl::Rc<mtl::Buffer>> new_buffer_with_data(std::span<const std::byte> bytes, std::string_view label) const;
  // A new shared buffer of `count` elements, zero filled, carrying the label.
  Result<mtl::Rc<mtl::Buffer>> new_buffer(std::uint64_t count, DType dtype, std::string_view label) const;
  // The same with contents undefined, for a column a kernel writes whole
  // before anything reads it: no zero fill of reused pages.
  Result<mtl::Rc<mtl::Buffer>> new_scratch_buffer(std::uint64_t count, DType dtype, std::string_view label) const;
  // Compiles shader text; a failure reads "Error while loading library: "
  // and the compiler's description.
  Result<mtl::Rc<mtl::Library>> new_library_with_source(std::string_view source,
                                                        const int* optimization_level = nullptr) const;
  // A failure reads "Error while loading function: <name>".
  static Result<mtl::Rc<mtl::Function>> new_function(const mtl::Library& library, std::string_view name);
  // Device work is complete when its command buffer's commit returns.
  void synchronize() const noexcept {}

 private:
  struct Inner {
    mtl::Rc<mtl::Device> device;
    mtl::Rc<mtl::CommandQueue> queue;
    std::uint64_t id;
  };
  explicit MetalDevice(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

struct CpuDevice {};
struct CudaDevice {
  std::uint64_t ordinal = 0;
};

class Device {
 public:
  static Device cpu() { return Device(CpuDevice{}); }
  static Device metal(MetalDevice d) { return Device(std::move(d)); }
  // This build has no CUDA: always refused.
  static Result<Device> new_cuda(std::uint64_t ordinal);

  bool is_cpu() const noexcept { return std::holds_alternative<CpuDevice>(v_); }
  bool is_metal() const noexcept { return std::holds_alternative<MetalDevice>(v_); }
  const MetalDevice* as_metal() const noexcept { return std::get_if<MetalDevice>(&v_); }
  bool same_device(const Device& o) const noexcept;

 private:
  template <typename T>
  explicit Device(T v) : v_(std::move(v)) {}
  std::variant<CpuDevice, CudaDevice, MetalDevice> v_;
};

struct Layout {
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> stride;
  std::uint64_t start_offset = 0;
  static Layout contiguous(std::vector<std::uint64_t> shape);
  // Product of the dimensions (1 without dimensions), saturating.
  std::uint64_t elem_count() const noexcept;
  bool overflows() const noexcept;
};

struct CpuStorage {
  std::shared_ptr<std::vector<std::uint64_t>> words;  // 8-byte aligned host bytes
  std::uint64_t bytes = 0;
  DType dtype = DType::U8;
};
struct MetalStorage {
  mtl::Rc<mtl::Buffer> buffer;
  MetalDevice device;
  std::uint64_t count = 0;
  DType dtype = DType::U8;
};
using Storage = std::variant<CpuStorage, MetalStorage>;

class Tensor {
 public:
  // A tensor over a storage with the given shape (contiguous from element 0).
  static Tensor from_storage(Storage storage, DType dtype, std::vector<std::uint64_t> shape, Device device);
  // A one-dimensional tensor holding a copy of the bytes, on the device.
  static Result<Tensor> from_bytes(std::span<const std::byte> bytes, DType dtype, const Device& device);
  static Result<Tensor> zeros(std::uint64_t count, DType dtype, const Device& device);

  // Elements [start, start + len) of dimension `dim`, sharing the storage.
  Result<Tensor> narrow(std::uint64_t dim, std::uint64_t start, std::uint64_t len) const;

  std::uint64_t id() const noexcept { return inner_->id; }
  DType dtype() const noexcept { return inner_->dtype; }
  const Layout& layout() const noexcept { return layout_; }
  const std::vector<std::uint64_t>& dims() const noexcept { return layout_.shape; }
  std::uint64_t elem_count() const noexcept { return layout_.elem_count(); }
  const Device& device() const noexcept { return inner_->device; }

  // The storage under its read lock, for as long as the guard lives. The
  // guard keeps the storage and its lock alive, so that a guard outliving
  // the tensor (the last copy of it dropped) unlocks a live lock rather
  // than freed memory; the layout is the tensor's own, read while it lives.
  struct StorageRead {
    std::shared_ptr<const void> owner;  // destroyed after the lock is released
    std::shared_lock<std::shared_mutex> lock;
    const Storage& storage;
    const Layout& layout;
  };
  StorageRead storage_and_layout() const;

  // The elements in layout order, copied to the host.
  Result<std::vector<std::byte>> to_host_bytes() const;

 private:
  struct Inner {
    Inner(std::uint64_t id, DType dtype, Device device, Storage storage)
        : id(id), dtype(dtype), device(std::move(device)), storage(std::move(storage)) {}
    std::uint64_t id;
    DType dtype;
    Device device;
    mutable std::shared_mutex lock;  // raw: only taken shared, by a returned guard the analysis cannot follow
    Storage storage;
  };
  Tensor(std::shared_ptr<Inner> inner, Layout layout) : inner_(std::move(inner)), layout_(std::move(layout)) {}
  std::shared_ptr<Inner> inner_;
  Layout layout_;
};

}  // namespace qv::gpu::tensor
