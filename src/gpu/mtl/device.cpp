#include "gpu/mtl/device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "gpu/mtl/executor.h"
#include "gpu/mtl/source_scan.h"
#include "types/dcheck.h"

namespace qv::gpu::mtl {

namespace {

std::uint64_t page_bytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::uint64_t physical_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<std::uint64_t>(pages) * page_bytes() : (std::uint64_t{8} << 30);
}

DeviceOptions filled(DeviceOptions o) {
  const std::uint64_t ps = page_bytes();
  if (o.max_buffer_length == 0)
    o.max_buffer_length = std::min<std::uint64_t>(physical_bytes() / 2, std::uint64_t{8} << 30) / ps * ps;
  if (o.recommended_max_working_set_size == 0) o.recommended_max_working_set_size = physical_bytes() / 4 * 3;
  return o;
}

// Built kernels by name; the first table to name a kernel wins.
struct Registry {
  types::Mutex mutex;
  std::map<std::string, const KernelEntry*, std::less<>> kernels QV_GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

Error library_error(std::string description) {
  Error e;
  e.code = kLibraryErrorCompileFailure;
  e.domain = std::string(kLibraryErrorDomain);
  e.localized_description = description;
  e.user_info.emplace_back("NSLocalizedDescription", std::move(description));
  return e;
}

}  // namespace

void register_kernels(std::span<const KernelEntry> table) {
  Registry& r = registry();
  types::LockGuard lock(r.mutex);
  for (const KernelEntry& k : table) r.kernels.emplace(k.name, &k);
}

std::string Error::description() const {
  std::string info;
  for (const auto& [k, v] : user_info) {
    if (!info.empty()) info += ", ";
    info += fmt::format("{}={}", k, v);
  }
  return fmt::format("Error Domain={} Code={} \"{}\" UserInfo={{{}}}", domain, code, localized_description, info);
}

Buffer::Buffer(void* contents, std::uint64_t length, ResourceOptions options, bool owned, Deallocator deallocator)
    : contents_(contents), length_(length), options_(options), owned_(owned), deallocator_(std::move(deallocator)) {}

Buffer::~Buffer() {
  if (owned_) {
    ::munmap(contents_, (length_ + page_bytes() - 1) / page_bytes() * page_bytes());
  } else if (deallocator_) {
    deallocator_(contents_, length_);
  }
}

std::string Buffer::label() const {
  types::LockGuard lock(label_mutex_);
  return label_;
}

void Buffer::set_label(std::string label) {
  types::LockGuard lock(label_mutex_);
  label_ = std::move(label);
}

std::vector<std::string> Library::function_names() const {
  std::vector<std::string> out;
  for (const auto& f : functions_) out.push_back(f->name_view);
  return out;
}

Rc<Function> Library::new_function(std::string_view name) const {
  for (const auto& f : functions_) {
    if (f->name_view == name) return Rc<Function>(new Function(f));
  }
  return {};
}

// The page mappings of freed buffers, kept for the next buffer of their
// size class: a fresh mapping's pages fault in, each zeroed by the kernel,
// on first touch, which on a machine whose faults are slow costs more than
// the run that touches them, while refilling kept pages is one pass. Classes
// are powers of two from 64 KiB to kLargest; at most `budget` bytes are
// kept, the least recently freed unmapped first.
struct Device::Mappings {
  static constexpr std::uint64_t kSmallest = 64 * 1024;
  static constexpr std::uint64_t kLargest = 64 * 1024 * 1024;
  static constexpr std::size_t kPerClass = 64;
  static constexpr std::size_t kClasses = 64;

  explicit Mappings(std::uint64_t working_set)
      : budget(std::min<std::uint64_t>(std::uint64_t{256} << 20, std::max(kLargest, working_set / 16))) {}
  Mappings(const Mappings&) = delete;
  Mappings& operator=(const Mappings&) = delete;
  ~Mappings() {
    for (auto& list : free)
      for (const Kept& k : list) ::munmap(k.pointer, k.bytes);
  }

  // The mapped size of a buffer of `length` bytes; 0 when it is not kept.
  static std::uint64_t class_bytes(std::uint64_t length) {
    if (length > kLargest) return 0;
    return std::max(kSmallest, std::bit_ceil(length));
  }

  // Only sizes class_bytes returns index the lists.
  static bool is_class(std::uint64_t bytes) {
    return std::has_single_bit(bytes) && bytes >= kSmallest && bytes <= kLargest;
  }

  void* take(std::uint64_t bytes) {
    QV_DCHECK(is_class(bytes));
    types::LockGuard lock(mutex);
    auto& list = free[std::countr_zero(bytes)];
    if (list.empty()) return nullptr;
    void* p = list.back().pointer;  // the most recently freed, likeliest still cached
    list.pop_back();
    kept -= bytes;
    return p;
  }

  // The bytes unmapped.
  std::uint64_t release() {
    std::array<std::vector<Kept>, kClasses> dropped;
    std::uint64_t released = 0;
    {
      types::LockGuard lock(mutex);
      dropped.swap(free);
      released = std::exchange(kept, 0);
    }
    for (auto& list : dropped)
      for (const Kept& k : list) ::munmap(k.pointer, k.bytes);
    return released;
  }

  void give(void* pointer, std::uint64_t bytes) {
    QV_DCHECK(is_class(bytes));
    std::vector<Kept> dropped;  // unmapped after the lock
    {
      types::LockGuard lock(mutex);
      auto& list = free[std::countr_zero(bytes)];
      if (bytes > budget) {
        dropped.push_back(Kept{pointer, bytes, 0});
      } else {
        if (list.size() >= kPerClass) {
          kept -= list.front().bytes;
          dropped.push_back(list.front());
          list.erase(list.begin());
        }
        while (kept + bytes > budget) {
          auto* oldest = static_cast<std::vector<Kept>*>(nullptr);
          for (auto& l : free)
            if (!l.empty() && (oldest == nullptr || l.front().stamp < oldest->front().stamp)) oldest = &l;
          if (oldest == nullptr) break;
          kept -= oldest->front().bytes;
          dropped.push_back(oldest->front());
          oldest->erase(oldest->begin());
        }
        list.push_back(Kept{pointer, bytes, ++stamp});
        kept += bytes;
        QV_DCHECK(kept <= budget && list.size() <= kPerClass);
      }
    }
    for (const Kept& k : dropped) ::munmap(k.pointer, k.bytes);
  }

  void count(std::uint64_t bytes) {
    const std::uint64_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::uint64_t seen = high.load(std::memory_order_relaxed);
    while (seen < now && !high.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
  }
  void uncount(std::uint64_t bytes) { live.fetch_sub(bytes, std::memory_order_relaxed); }

  struct Kept {
    void* pointer;
    std::uint64_t bytes;
    std::uint64_t stamp;  // when it was freed
  };
  types::Mutex mutex;
  const std::uint64_t budget;
  std::uint64_t kept QV_GUARDED_BY(mutex) = 0;
  std::uint64_t stamp QV_GUARDED_BY(mutex) = 0;
  std::array<std::vector<Kept>, kClasses> free QV_GUARDED_BY(mutex);  // by log2 of the size
  std::atomic<std::uint64_t> live{0}, high{0};                        // buffer bytes, page-rounded
};

Rc<Device> Device::create(DeviceOptions options) { return Rc<Device>(new Device(filled(std::move(options)))); }

std::vector<Rc<Device>> Device::copy_all_devices() {
  // One device for the life of the process, as a machine's GPU is.
  static Rc<Device>* system = new Rc<Device>(create(DeviceOptions{}));
  return {*system};
}

Rc<Device> Device::create_system_default_device() { return copy_all_devices().front(); }

Rc<Buffer> Device::mapped_buffer(std::uint64_t length, ResourceOptions options, bool zeroed) {
  if (length == 0 || length > options_.max_buffer_length) return {};
  const std::uint64_t ps = page_bytes();
  const std::uint64_t pages = (length + ps - 1) / ps * ps;
  const std::uint64_t kept = Mappings::class_bytes(length);
  if (kept == 0 || kept % ps != 0) {
    void* p = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return {};
    mappings_->count(pages);
    return Rc<Buffer>(new Buffer(p, length, options, false, [mappings = mappings_, pages](void* q, std::uint64_t) {
      ::munmap(q, pages);
      mappings->uncount(pages);
    }));
  }
  void* p = mappings_->take(kept);
  if (p != nullptr) {
    if (zeroed) std::memset(p, 0, length);
  } else {
    p = ::mmap(nullptr, kept, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return {};
  }
  mappings_->count(pages);
  return Rc<Buffer>(new Buffer(p, length, options, false, [mappings = mappings_, kept, pages](void* q, std::uint64_t) {
    mappings->uncount(pages);
    mappings->give(q, kept);
  }));
}

Rc<Buffer> Device::new_buffer(std::uint64_t length, ResourceOptions options) {
  return mapped_buffer(length, options, true);
}

Rc<Buffer> Device::new_scratch_buffer(std::uint64_t length, ResourceOptions options) {
  return mapped_buffer(length, options, false);
}

std::uint64_t Device::release_kept_pages() { return mappings_->release(); }

void Device::release_kept_pages_for_testing() { mappings_->release(); }

std::uint64_t Device::live_buffer_bytes() const noexcept { return mappings_->live.load(std::memory_order_relaxed); }

std::uint64_t Device::buffer_bytes_high_water() const noexcept {
  return mappings_->high.load(std::memory_order_relaxed);
}

void Device::reset_buffer_bytes_high_water() noexcept {
  mappings_->high.store(mappings_->live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

Rc<Buffer> Device::new_buffer_with_bytes(const void* bytes, std::uint64_t length, ResourceOptions options) {
  // Every byte is written below unless there are none to copy.
  Rc<Buffer> b = mapped_buffer(length, options, bytes == nullptr);
  if (b && bytes != nullptr) std::memcpy(b->contents(), bytes, length);
  return b;
}

Rc<Buffer> Device::new_buffer_with_bytes_no_copy(void* pointer, std::uint64_t length, ResourceOptions options,
                                                 Buffer::Deallocator deallocator) {
  const std::uint64_t ps = page_bytes();
  if (pointer == nullptr || length == 0 || length > options_.max_buffer_length ||
      reinterpret_cast<std::uintptr_t>(pointer) % ps != 0 || length % ps != 0) {
    return {};
  }
  return Rc<Buffer>(new Buffer(pointer, length, options, false, std::move(deallocator)));
}

Rc<Library> Device::new_library_with_source(std::string_view source, const int* optimization_level, Error* error) {
  (void)optimization_level;
  auto fail = [&](std::string description) -> Rc<Library> {
    if (error) *error = library_error(std::move(description));
    return {};
  };
  TextResult<std::string> active = preprocess_shader_source(source);
  if (!active) return fail(active.error());
  TextResult<std::vector<ScannedKernel>> kernels = scan_kernels(*active);
  if (!kernels) return fail(kernels.error());
  Rc<Library> lib(new Library());
  Registry& r = registry();
  types::LockGuard lock(r.mutex);
  for (const ScannedKernel& k : *kernels) {
    auto it = r.kernels.find(k.name);
    if (it == r.kernels.end()) {
      return fail(fmt::format("program_source:{}: error: kernel '{}' has no built body", k.line, k.name));
    }
    if (it->second->digest != k.digest) {
      return fail(fmt::format("program_source:{}: error: kernel '{}' differs from its built body", k.line, k.name));
    }
    for (const auto& f : lib->functions_) {
      if (f->name_view == k.name)
        return fail(fmt::format("program_source:{}: error: redefinition of '{}'", k.line, k.name));
    }
    lib->functions_.push_back(std::make_shared<const Function::Resolved>(Function::Resolved{k.name, it->second}));
  }
  return lib;
}

Rc<ComputePipelineState> Device::new_compute_pipeline_state(const Rc<Function>& function, Error* error) {
  if (!function) {
    if (error) {
      Error e;
      e.code = 1;
      e.domain = "MTLComputePipelineErrorDomain";
      e.localized_description = "function is nil";
      *error = std::move(e);
    }
    return {};
  }
  return Rc<ComputePipelineState>(
      new ComputePipelineState(&function->entry(), function->name(), options_.max_threads_per_threadgroup));
}

Rc<CommandQueue> Device::new_command_queue() { return Rc<CommandQueue>(new CommandQueue(Rc<Device>(this))); }

// What a command buffer records. The open encoder's bindings are kept here,
// each dispatch records only the bindings that changed since the one before
// it (or since its encoder began), and commit replays those changes into one
// argument table; set_bytes copies go to one arena. Unless the buffer has
// unretained references, every buffer and pipeline bound stays referenced
// until the buffer has run: each is retained once, the first time it is
// bound (a small set of the objects held finds the rebinding of one), since
// a program binds the same few buffers to dispatch after dispatch.
struct CommandBuffer::Recording {
  enum class Kind : std::uint8_t { Unbound, Buffer, Bytes };
  struct Slot {
    Kind kind = Kind::Unbound;
    std::uint8_t index = 0;
    Buffer* buffer = nullptr;  // Buffer
    std::uint64_t offset = 0;  // Buffer: bytes into it; Bytes: words into the arena
    std::uint64_t length = 0;  // Bytes
  };
  struct Command {
    ComputePipelineState* pipeline;
    Size groups;
    Size threads;
    std::uint32_t first_change;  // into `changes`
    std::uint32_t change_count;
    bool fresh_encoder;  // every binding starts unbound
  };

  // The open encoder's state.
  Slot slots[kMaxBufferIndex];
  std::uint32_t occupied = 0;  // slots bound
  std::uint32_t changed = 0;   // slots set since the last dispatch
  ComputePipelineState* pipeline = nullptr;
  bool fresh_encoder = false;
  bool retains = true;  // false for a buffer with unretained references

  std::vector<Command> commands;
  std::vector<Slot> changes;
  std::vector<std::uint64_t> arena;  // the first `arena_used` words hold set_bytes copies
  std::size_t arena_used = 0;
  // The objects referenced, each once, and an open-addressed set of them
  // (a power of two of slots, at most half full; null is empty).
  std::vector<Rc<Object>> held;
  std::vector<const Object*> held_set = std::vector<const Object*>(64, nullptr);

  static std::size_t hash(const Object* o, std::size_t mask) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ULL >> 32) & mask;
  }
  void insert_held(const Object* o) noexcept {
    const std::size_t mask = held_set.size() - 1;
    std::size_t i = hash(o, mask);
    while (held_set[i] != nullptr) i = (i + 1) & mask;
    held_set[i] = o;
  }
  // References `o` until the run unless it already is.
  template <typename T>
  void hold(const Rc<T>& o) {
    if (!retains) return;
    const Object* p = o.get();
    const std::size_t mask = held_set.size() - 1;
    for (std::size_t i = hash(p, mask);; i = (i + 1) & mask) {
      if (held_set[i] == p) return;
      if (held_set[i] == nullptr) break;
    }
    if (2 * (held.size() + 1) > held_set.size()) {
      held_set.assign(2 * held_set.size(), nullptr);
      for (const Rc<Object>& h : held) insert_held(h.get());
    }
    insert_held(p);
    held.emplace_back(o);
  }

  // Takes a slot's binding out.
  void drop_slot(std::uint32_t i) {
    const std::uint32_t bit = 1U << i;
    changed |= bit;
    if (!(occupied & bit)) return;
    occupied &= ~bit;
    slots[i] = Slot{Kind::Unbound, static_cast<std::uint8_t>(i), nullptr, 0, 0};
  }

  // Room for `words` words of bytes, zeroed; their offset in the arena.
  std::size_t take_words(std::size_t words) {
    const std::size_t at = arena_used;
    if (at + words > arena.size()) arena.resize(std::max<std::size_t>({at + words, 2 * arena.size(), 512}));
    std::fill_n(arena.data() + at, words, 0);
    arena_used = at + words;
    return at;
  }

  void begin_encoder() {
    for (std::uint32_t bits = occupied; bits != 0; bits &= bits - 1) drop_slot(std::countr_zero(bits));
    changed = 0;
    pipeline = nullptr;
    fresh_encoder = true;
  }

  // Empties it for the next buffer, keeping its capacity; drops every reference.
  void clear() {
    for (std::uint32_t bits = occupied; bits != 0; bits &= bits - 1) slots[std::countr_zero(bits)] = Slot{};
    occupied = changed = 0;
    pipeline = nullptr;
    fresh_encoder = false;
    retains = true;
    commands.clear();
    changes.clear();
    arena_used = 0;
    // Every slot the held objects took, emptied in any order: the set ends empty.
    const std::size_t mask = held_set.size() - 1;
    for (const Rc<Object>& h : held) {
      std::size_t i = hash(h.get(), mask);
      while (held_set[i] != h.get()) i = (i + 1) & mask;
      held_set[i] = nullptr;
    }
    held.clear();
    if (held_set.size() > 1024) held_set.assign(64, nullptr);
  }

  // Whether the storage is small enough to keep for another buffer.
  bool worth_keeping() const noexcept {
    return commands.capacity() <= 4096 && changes.capacity() <= 65536 && arena.size() <= 65536 &&
           held.capacity() <= 4096;
  }
};

// Recordings of finished buffers, for the next ones; a few, for the buffers
// of threads committing at once.
struct Device::Recordings {
  static constexpr std::size_t kKept = 16;
  types::Mutex mutex;
  std::vector<std::unique_ptr<CommandBuffer::Recording>> free QV_GUARDED_BY(mutex);

  CommandBuffer::Recording* take() {
    {
      types::LockGuard lock(mutex);
      if (!free.empty()) {
        CommandBuffer::Recording* r = free.back().release();
        free.pop_back();
        return r;
      }
    }
    return new CommandBuffer::Recording();
  }

  void give(CommandBuffer::Recording* r) {
    std::unique_ptr<CommandBuffer::Recording> owned(r);
    owned->clear();
    if (!owned->worth_keeping()) return;
    types::LockGuard lock(mutex);
    if (free.size() < kKept) free.push_back(std::move(owned));
  }
};

Device::Device(DeviceOptions options)
    : options_(std::move(options)),
      mappings_(std::make_shared<Mappings>(options_.recommended_max_working_set_size)),
      recordings_(std::make_unique<Recordings>()) {}

Device::~Device() = default;

CommandBuffer::CommandBuffer(Rc<Device> device, bool retains)
    : device_(std::move(device)), recording_(device_->recordings_->take()) {
  recording_->retains = retains;
}

CommandBuffer::~CommandBuffer() {
  if (recording_ != nullptr) device_->recordings_->give(std::exchange(recording_, nullptr));
}

Rc<CommandBuffer> CommandQueue::command_buffer() { return Rc<CommandBuffer>(new CommandBuffer(device_, true)); }

Rc<CommandBuffer> CommandQueue::command_buffer_with_unretained_references() {
  return Rc<CommandBuffer>(new CommandBuffer(device_, false));
}

Rc<ComputeCommandEncoder> CommandBuffer::compute_command_encoder() {
  if (status_ != CommandBufferStatus::NotEnqueued || (open_ && !open_->ended_)) return {};
  recording_->begin_encoder();
  open_ = Rc<ComputeCommandEncoder>(new ComputeCommandEncoder(this));
  return open_;
}

void ComputeCommandEncoder::set_compute_pipeline_state(const Rc<ComputePipelineState>& pipeline) {
  if (ended_ || owner_->recording_ == nullptr) return;
  CommandBuffer::Recording& r = *owner_->recording_;
  if (r.pipeline == pipeline.get()) return;
  if (pipeline) r.hold(pipeline);
  r.pipeline = pipeline.get();
}

void ComputeCommandEncoder::set_buffer(const Rc<Buffer>& buffer, std::uint64_t offset, std::uint32_t index) {
  if (index >= kMaxBufferIndex) {
    owner_->fail(fmt::format("buffer index {} is out of range", index));
    return;
  }
  if (ended_ || owner_->recording_ == nullptr) return;
  CommandBuffer::Recording& r = *owner_->recording_;
  using Kind = CommandBuffer::Recording::Kind;
  CommandBuffer::Recording::Slot& s = r.slots[index];
  if (buffer && s.kind == Kind::Buffer && s.buffer == buffer.get() && s.offset == offset) return;
  r.drop_slot(index);
  if (!buffer) return;  // a null buffer unbinds the index
  r.hold(buffer);
  r.occupied |= 1U << index;
  s = {Kind::Buffer, static_cast<std::uint8_t>(index), buffer.get(), offset, 0};
}

void ComputeCommandEncoder::set_bytes(const void* bytes, std::uint64_t length, std::uint32_t index) {
  if (index >= kMaxBufferIndex) {
    owner_->fail(fmt::format("buffer index {} is out of range", index));
    return;
  }
  if (ended_ || owner_->recording_ == nullptr) return;
  CommandBuffer::Recording& r = *owner_->recording_;
  r.drop_slot(index);
  // Whole words, one spare, zero past the bytes: 8-byte aligned for the
  // kernel's record.
  const std::size_t at = r.take_words((length + 7) / 8 + 1);
  if (length) std::memcpy(r.arena.data() + at, bytes, length);
  r.occupied |= 1U << index;
  r.slots[index] = {CommandBuffer::Recording::Kind::Bytes, static_cast<std::uint8_t>(index), nullptr, at, length};
}

void ComputeCommandEncoder::dispatch_threadgroups(Size threadgroups, Size threads_per_threadgroup) {
  if (ended_ || owner_->recording_ == nullptr) return;
  CommandBuffer::Recording& r = *owner_->recording_;
  if (!r.pipeline) {
    owner_->fail("dispatch without a compute pipeline state");
    return;
  }
  const auto first = static_cast<std::uint32_t>(r.changes.size());
  for (std::uint32_t bits = r.changed; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(bits));
    r.changes.push_back(r.slots[i]);
  }
  r.commands.push_back({r.pipeline, threadgroups, threads_per_threadgroup, first,
                        static_cast<std::uint32_t>(r.changes.size()) - first, r.fresh_encoder});
  r.changed = 0;
  r.fresh_encoder = false;
}

void ComputeCommandEncoder::memory_barrier_with_scope(std::uint64_t) {}

void ComputeCommandEncoder::end_encoding() { ended_ = true; }

void CommandBuffer::fail(std::string message) {
  if (error_) return;
  Error e;
  e.code = 1;
  e.domain = std::string(kCommandBufferErrorDomain);
  e.localized_description = message;
  e.user_info.emplace_back("NSLocalizedDescription", std::move(message));
  error_ = std::move(e);
}

void CommandBuffer::commit() {
  if (status_ != CommandBufferStatus::NotEnqueued) return;
  status_ = CommandBufferStatus::Committed;
  Recording& r = *recording_;
  using Kind = Recording::Kind;
  if (!error_) {
    // The argument table as the bindings stand at each dispatch.
    DispatchArgs args;
    const Recording::Slot* bound[kMaxBufferIndex] = {};
    std::uint32_t bound_mask = 0;
    std::uint32_t past_end = 0;  // buffers bound at an offset past their length
    for (const Recording::Command& d : r.commands) {
      if (d.fresh_encoder) {
        // Unbound slots already hold nothing; `bound` is read only under `past_end`.
        for (std::uint32_t bits = bound_mask; bits != 0; bits &= bits - 1) {
          const auto i = static_cast<std::uint32_t>(std::countr_zero(bits));
          args.buffers[i] = nullptr;
          args.lengths[i] = 0;
        }
        bound_mask = past_end = 0;
      }
      for (std::uint32_t c = d.first_change; c < d.first_change + d.change_count; ++c) {
        const Recording::Slot& s = r.changes[c];
        const std::uint32_t bit = 1U << s.index;
        bound[s.index] = &s;
        past_end &= ~bit;
        args.buffers[s.index] = nullptr;
        args.lengths[s.index] = 0;
        if (s.kind == Kind::Unbound) {
          bound_mask &= ~bit;
          continue;
        }
        bound_mask |= bit;
        if (s.kind == Kind::Bytes) {
          // set_bytes copied them into whole words, one spare.
          QV_DCHECK(s.offset + (s.length + 7) / 8 + 1 <= r.arena_used);
          args.buffers[s.index] = r.arena.data() + s.offset;
          args.lengths[s.index] = s.length;
        } else if (s.offset > s.buffer->length()) {
          past_end |= bit;
        } else {
          QV_DCHECK(s.buffer->contents() != nullptr);
          args.buffers[s.index] = static_cast<std::byte*>(s.buffer->contents()) + s.offset;
          args.lengths[s.index] = s.buffer->length() - s.offset;
        }
      }
      const KernelEntry& k = d.pipeline->kernel();
      if (d.groups.height != 1 || d.groups.depth != 1 || d.threads.height != 1 || d.threads.depth != 1) {
        fail(fmt::format("kernel {}: only one-dimensional grids are supported", k.name));
        break;
      }
      if (d.threads.width == 0 || d.threads.width > d.pipeline->max_total_threads_per_threadgroup()) {
        fail(fmt::format("kernel {}: {} threads per threadgroup exceed the pipeline's limit of {}", k.name,
                         d.threads.width, d.pipeline->max_total_threads_per_threadgroup()));
        break;
      }
      if (d.groups.width > UINT32_MAX) {
        fail(fmt::format("kernel {}: {} threadgroups exceed the grid limit", k.name, d.groups.width));
        break;
      }
      // The lowest index that is bound past its buffer's end, or that the
      // kernel declares and nothing binds. A real device would read through
      // a null address for the latter; nothing good comes of running on, so
      // this is reported in every mode.
      const std::uint32_t wrong = past_end | (k.buffer_mask & ~bound_mask & ((1U << kMaxBufferIndex) - 1));
      if (wrong != 0) {
        const auto i = static_cast<std::uint32_t>(std::countr_zero(wrong));
        if ((past_end >> i) & 1U) {
          fail(fmt::format("kernel {}: offset {} of buffer index {} is past its length {}", k.name, bound[i]->offset, i,
                           bound[i]->buffer->length()));
        } else {
          fail(fmt::format("kernel {}: buffer index {} is not bound", k.name, i));
        }
        break;
      }
      args.group_count = static_cast<std::uint32_t>(d.groups.width);
      args.group_size = static_cast<std::uint32_t>(d.threads.width);
      if (args.group_count == 0) continue;
      // The lanes of a group are indexed by `group_size`, checked above.
      QV_DCHECK(args.group_size > 0 && args.group_size <= d.pipeline->max_total_threads_per_threadgroup());
      // A lane's position in the grid is a 32-bit `uint` to the kernel
      // (group * group_size + lane): a larger grid would wrap it.
      QV_DCHECK(std::uint64_t{args.group_count} * args.group_size <= std::uint64_t{UINT32_MAX} + 1);
      std::optional<std::string> failure = run_dispatch(k, args, device_->mode(), device_->strict());
      if (failure) {
        fail(std::move(*failure));
        break;
      }
    }
  }
  // The run is over: what it referenced is released, and the storage goes
  // back for the next buffer.
  device_->recordings_->give(std::exchange(recording_, nullptr));
  status_ = error_ ? CommandBufferStatus::Error : CommandBufferStatus::Completed;
}

void CommandBuffer::wait_until_completed() {}

}  // namespace qv::gpu::mtl
