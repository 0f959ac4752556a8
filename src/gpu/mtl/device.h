#pragma once
// A compute device with the shape of the platform's Metal API, standing in
// for it on machines without one: devices, buffers (also over memory the
// caller owns), libraries "compiled" from shader text, pipelines, command
// queues, command buffers and compute encoders. Dispatches run the natively
// built bodies of the kernels a text names, thread groups in parallel on a
// worker pool; see docs/architecture.md for what is emulated.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/mtl/kernel_abi.h"
#include "types/mutex.h"
#include "types/rc.h"

namespace qv::gpu::mtl {

using types::Rc;

// An error object as the platform reports one: code, domain, description and
// user information.
struct Error {
  std::int64_t code = 0;
  std::string domain;
  std::string localized_description;
  std::vector<std::pair<std::string, std::string>> user_info;
  // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo={k=v, ...}"
  std::string description() const;
};

inline constexpr std::string_view kLibraryErrorDomain = "MTLLibraryErrorDomain";
inline constexpr std::string_view kCommandBufferErrorDomain = "MTLCommandBufferErrorDomain";
inline constexpr std::int64_t kLibraryErrorCompileFailure = 3;

enum class StorageMode : std::uint8_t { Shared = 0, Managed = 1, Private = 2, Memoryless = 3 };

// Resource options: CPU cache mode in bits 0-3, storage mode in bits 4-7,
// hazard tracking in bits 8-9.
using ResourceOptions = std::uint64_t;
inline constexpr ResourceOptions kStorageModeShared = 0;
inline constexpr ResourceOptions kHazardTrackingModeUntracked = 0x100;
constexpr StorageMode storage_mode_of(ResourceOptions options) noexcept {
  return static_cast<StorageMode>((options >> 4) & 0xF);
}

// Every object is reference counted; a holder of an Rc keeps it alive.
class Object : public types::RefCounted {
 public:
  virtual ~Object() = default;
};

class Device;

class Buffer final : public Object {
 public:
  using Deallocator = std::move_only_function<void(void* pointer, std::uint64_t length)>;
  ~Buffer() override;

  void* contents() const noexcept { return contents_; }
  std::uint64_t length() const noexcept { return length_; }
  StorageMode storage_mode() const noexcept { return storage_mode_of(options_); }
  ResourceOptions resource_options() const noexcept { return options_; }
  std::string label() const;
  void set_label(std::string label);

 private:
  friend class Device;
  Buffer(void* contents, std::uint64_t length, ResourceOptions options, bool owned, Deallocator deallocator);
  void* contents_;
  std::uint64_t length_;
  ResourceOptions options_;
  bool owned_;
  Deallocator deallocator_;
  mutable types::Mutex label_mutex_;
  std::string label_ QV_GUARDED_BY(label_mutex_);
};

class Function final : public Object {
 public:
  const std::string& name() const noexcept { return entry_->name_view; }
  const KernelEntry& entry() const noexcept { return *entry_->kernel; }

  struct Resolved {
    std::string name_view;
    const KernelEntry* kernel;
  };

 private:
  friend class Library;
  explicit Function(std::shared_ptr<const Resolved> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<const Resolved> entry_;
};

class Library final : public Object {
 public:
  // The kernels the text holds, in text order.
  std::vector<std::string> function_names() const;
  // Null when the library has no kernel of that name.
  Rc<Function> new_function(std::string_view name) const;

 private:
  friend class Device;
  std::vector<std::shared_ptr<const Function::Resolved>> functions_;
};

class ComputePipelineState final : public Object {
 public:
  std::uint64_t max_total_threads_per_threadgroup() const noexcept { return max_threads_; }
  std::uint64_t thread_execution_width() const noexcept { return 32; }
  const KernelEntry& kernel() const noexcept { return *kernel_; }
  const std::string& name() const noexcept { return name_; }

 private:
  friend class Device;
  ComputePipelineState(const KernelEntry* kernel, std::string name, std::uint64_t max_threads)
      : kernel_(kernel), name_(std::move(name)), max_threads_(max_threads) {}
  const KernelEntry* kernel_;
  std::string name_;
  std::uint64_t max_threads_;
};

class CommandQueue;
class CommandBuffer;

struct Size {
  std::uint64_t width = 1;
  std::uint64_t height = 1;
  std::uint64_t depth = 1;
};

class ComputeCommandEncoder final : public Object {
 public:
  void set_compute_pipeline_state(const Rc<ComputePipelineState>& pipeline);
  void set_buffer(const Rc<Buffer>& buffer, std::uint64_t offset, std::uint32_t index);
  // Copies the bytes into the command; the kernel sees them as a constant buffer.
  void set_bytes(const void* bytes, std::uint64_t length, std::uint32_t index);
  void dispatch_threadgroups(Size threadgroups, Size threads_per_threadgroup);
  // Dispatches of one encoder already run one after another, each seeing
  // every write of the ones before; the barrier is therefore kept as a mark.
  void memory_barrier_with_scope(std::uint64_t scope);
  void end_encoding();

 private:
  friend class CommandBuffer;
  explicit ComputeCommandEncoder(CommandBuffer* owner) : owner_(owner) {}
  // The bindings live in the owner's recording: one encoder is open at a time.
  CommandBuffer* owner_;
  bool ended_ = false;
};

enum class CommandBufferStatus : std::uint8_t { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

class CommandBuffer final : public Object {
 public:
  ~CommandBuffer() override;
  // One encoder at a time; a new one may follow once the last has ended.
  Rc<ComputeCommandEncoder> compute_command_encoder();
  // Runs every dispatch in encoding order; the first failing dispatch stops
  // the buffer, which then reports its error.
  void commit();
  void wait_until_completed();
  CommandBufferStatus status() const noexcept { return status_; }
  const std::optional<Error>& error() const noexcept { return error_; }
  std::string label;

 private:
  friend class CommandQueue;
  friend class ComputeCommandEncoder;
  friend class Device;
  // The encoded dispatches and the open encoder's bindings (device.cpp):
  // storage taken from the device's pool and given back once the buffer
  // has run, so that encoding and committing allocate nothing once warm.
  struct Recording;
  CommandBuffer(Rc<Device> device, bool retains);
  void fail(std::string message);
  Rc<Device> device_;
  Recording* recording_ = nullptr;  // none once committed
  Rc<ComputeCommandEncoder> open_;
  CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
  std::optional<Error> error_;
};

class CommandQueue final : public Object {
 public:
  Rc<CommandBuffer> command_buffer();
  // As command_buffer, but the buffer references nothing it is given: the
  // caller keeps every buffer and pipeline it binds alive until it has run.
  Rc<CommandBuffer> command_buffer_with_unretained_references();
  Device& device() const noexcept { return *device_; }

 private:
  friend class Device;
  explicit CommandQueue(Rc<Device> device) : device_(std::move(device)) {}
  Rc<Device> device_;
};

// How dispatches run: groups in parallel on the pool, or one after another in
// group and lane order on the calling thread (deterministic, for tests).
enum class ExecutionMode : std::uint8_t { Parallel, Serial };

struct DeviceOptions {
  std::string name = "Quorvanta Software GPU";
  std::uint64_t registry_id = 0x51;
  // 0: half of the machine's memory, at most 8 GiB, in whole pages.
  std::uint64_t max_buffer_length = 0;
  // 0: three quarters of the machine's memory.
  std::uint64_t recommended_max_working_set_size = 0;
  std::uint64_t max_threads_per_threadgroup = 1024;
  ExecutionMode mode = ExecutionMode::Parallel;
  // Also reports barrier divergence and bindings past a buffer's end.
  bool strict = false;
};

class Device final : public Object {
 public:
  ~Device() override;
  // A device of its own (tests shape its limits).
  static Rc<Device> create(DeviceOptions options);
  // The system's devices, in the order the system lists them.
  static std::vector<Rc<Device>> copy_all_devices();
  static Rc<Device> create_system_default_device();

  const std::string& name() const noexcept { return options_.name; }
  std::uint64_t registry_id() const noexcept { return options_.registry_id; }
  std::uint64_t max_buffer_length() const noexcept { return options_.max_buffer_length; }
  std::uint64_t recommended_max_working_set_size() const noexcept { return options_.recommended_max_working_set_size; }
  std::uint64_t max_threads_per_threadgroup() const noexcept { return options_.max_threads_per_threadgroup; }
  ExecutionMode mode() const noexcept { return options_.mode; }
  bool strict() const noexcept { return options_.strict; }

  // Zero-filled, page aligned. Null for a length of 0 or above the limit.
  Rc<Buffer> new_buffer(std::uint64_t length, ResourceOptions options);
  // As new_buffer, but its contents are undefined (zeros, or the bytes of
  // a freed buffer whose pages it reuses): for scratch whose users write
  // every byte they later read.
  Rc<Buffer> new_scratch_buffer(std::uint64_t length, ResourceOptions options);
  // Unmaps the pages kept from freed buffers (memory the host runs short
  // of); returns the bytes unmapped.
  std::uint64_t release_kept_pages();
  // The same, so that the next buffers fault in fresh pages as a process's
  // first run does (for benchmarks).
  void release_kept_pages_for_testing();
  // Bytes of the buffers this device allocated that are still alive, each
  // at its page-rounded length, and the most alive at once since the last
  // reset (which starts it at what is alive): what an operation's scratch
  // admission must cover.
  std::uint64_t live_buffer_bytes() const noexcept;
  std::uint64_t buffer_bytes_high_water() const noexcept;
  void reset_buffer_bytes_high_water() noexcept;
  Rc<Buffer> new_buffer_with_bytes(const void* bytes, std::uint64_t length, ResourceOptions options);
  // Over the caller's memory, which must be page aligned and a whole number
  // of pages; the deallocator runs once the buffer is freed (and is destroyed
  // with it in any case). Null when refused; the deallocator is then dropped
  // without being called.
  Rc<Buffer> new_buffer_with_bytes_no_copy(void* pointer, std::uint64_t length, ResourceOptions options,
                                           Buffer::Deallocator deallocator);

  // Resolves every kernel of the text to its built body by name and digest.
  // Null with *error set when the text names a kernel that was not built or
  // whose text differs from the built one. `optimization_level` is accepted
  // for the platform's shape; it changes nothing.
  Rc<Library> new_library_with_source(std::string_view source, const int* optimization_level, Error* error);
  Rc<ComputePipelineState> new_compute_pipeline_state(const Rc<Function>& function, Error* error);
  Rc<CommandQueue> new_command_queue();

 private:
  friend class CommandBuffer;
  struct Mappings;
  struct Recordings;
  explicit Device(DeviceOptions options);
  Rc<Buffer> mapped_buffer(std::uint64_t length, ResourceOptions options, bool zeroed);
  DeviceOptions options_;
  // Shared with the buffers, which give their pages back when freed.
  std::shared_ptr<Mappings> mappings_;
  // Command buffers' storage between uses.
  std::unique_ptr<Recordings> recordings_;
};

}  // namespace qv::gpu::mtl
