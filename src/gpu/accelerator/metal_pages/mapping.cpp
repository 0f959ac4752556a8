#include "gpu/accelerator/metal_pages/mapping.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "gpu/accelerator/metal_pages/write_pages.h"
#include "types/mutex.h"

namespace qv::gpu::metal_pages {

using types::ErrorCode;
using types::fail;

namespace {

struct Registry {
  // Taken before the emulated VM's lock (a range's pages are asked of it
  // under this one), never under it.
  types::Mutex mutex;
  std::map<std::uint64_t, MappingInfo> entries QV_GUARDED_BY(mutex);  // by base address
};
Registry& mappings() {
  static Registry* r = new Registry();  // mappings may be released during exit
  return *r;
}

std::atomic<std::uint64_t> g_next_root{1};
std::atomic<std::uint64_t> g_next_host_root{1};

// Draws from a counter that refuses to wrap.
bool draw(std::atomic<std::uint64_t>& counter, std::uint64_t* out) {
  std::uint64_t v = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (v == UINT64_MAX) return false;
    if (counter.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
      *out = v;
      return true;
    }
  }
}

}  // namespace

Mapping::Mapping(Mapping&& o) noexcept
    : address(std::exchange(o.address, 0)), capacity(o.capacity), root(o.root), length(o.length) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    Mapping dropped(std::move(*this));
    address = std::exchange(o.address, 0);
    capacity = o.capacity;
    root = o.root;
    length = o.length;
  }
  return *this;
}

Mapping::~Mapping() {
  if (address == 0) return;
  {
    Registry& r = mappings();
    types::LockGuard lock(r.mutex);
    auto it = r.entries.find(address);
    // Only this mapping's own entry: its weak reference is expired by now.
    if (it != r.entries.end() && it->second.mapping.expired()) r.entries.erase(it);
  }
  (void)machvm::deallocate(machvm::task_self(), address, capacity);
}

Result<std::uint64_t> rounded_bytes(std::uint64_t bytes) {
  const std::uint64_t ps = machvm::page_size();
  const std::uint64_t r = bytes <= 1 ? 1 : bytes;
  if (r > UINT64_MAX - (ps - 1)) return fail(ErrorCode::Internal, "Metal VM allocation size overflow");
  return (r + ps - 1) / ps * ps;
}

types::Error allocation_error(std::string_view stage, machvm::KernReturn status) {
  return types::Error(ErrorCode::GpuAdmissionFailure, fmt::format("Metal {} failed: Mach status {}", stage, status));
}

Result<Mapping> Mapping::allocate(const tensor::MetalDevice& device, std::uint64_t expected) {
  const std::uint64_t ps = machvm::page_size();
  const std::uint64_t l = device.device()->max_buffer_length();
  const std::uint64_t capacity = l - l % ps;
  if (capacity == 0) return fail(ErrorCode::Internal, "Metal VM allocation size is invalid");
  std::uint64_t root = 0;
  if (!draw(g_next_root, &root)) return fail(ErrorCode::Internal, "Metal allocation identity overflow");
  std::uint64_t address = 0;
  const machvm::KernReturn kr =
      machvm::allocate_expecting(machvm::task_self(), &address, capacity, machvm::kFlagsAnywhere | machvm::k4GbChunk,
                                 std::min(expected, capacity));
  if (kr != machvm::kSuccess) return std::unexpected(allocation_error("VM allocation", kr));
  return Mapping(address, capacity, root, 0);
}

Result<BufferRef> Mapping::buffer(Mapping mapping, const tensor::MetalDevice& device, std::uint64_t bytes,
                                  std::string_view label) {
  const std::uint64_t r = QV_TRY(rounded_bytes(bytes));
  const std::uint64_t length = std::max(mapping.length, r);
  if (length > mapping.capacity) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal column exceeds the selected device buffer limit");
  }
  mapping.length = length;
  // The generation made here has written its first `bytes` and no more.
  return owned_buffer(std::make_shared<Mapping>(std::move(mapping)), device, length, label, bytes);
}

Result<BufferRef> Mapping::owned_buffer(std::shared_ptr<Mapping> mapping, const tensor::MetalDevice& device,
                                        std::uint64_t length, std::string_view label, std::uint64_t claimed) {
  if (mapping->address == 0) return fail(ErrorCode::Internal, "Metal VM mapping has a null address");
  const std::uint64_t address = mapping->address;
  Registry& r = mappings();
  std::optional<MappingInfo> replaced;
  {
    types::LockGuard lock(r.mutex);
    MappingInfo info{mapping, mapping->capacity, length, mapping->root, claimed};
    auto [it, inserted] = r.entries.try_emplace(address, info);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(info);
    }
  }
  // The buffer's deallocator holds the strong reference; destroying it with
  // the buffer (or unused, on refusal) releases it.
  BufferRef buffer = device.device()->new_buffer_with_bytes_no_copy(
      reinterpret_cast<void*>(address), length, kSharedUntracked,
      [held = std::move(mapping)](void*, std::uint64_t) mutable { (void)held; });
  if (!buffer) {
    types::LockGuard lock(r.mutex);
    if (replaced) r.entries[address] = std::move(*replaced);
    else r.entries.erase(address);
    return fail(ErrorCode::GpuAdmissionFailure, "Metal rejected a VM-backed shared buffer");
  }
  buffer->set_label(std::string(label));
  return buffer;
}

namespace mapping_runs {

// More runs than this in a column's pages and the next generation copies
// them all: each run costs a mapping call on every later generation.
constexpr std::size_t kMaxRuns = 64;

// The first page of the suffix of [0, pages) that the next generation copies
// rather than shares. Every generation's private pages are a run of their
// own, so sharing alone leaves one more run per generation and makes each
// copy slower than the last. A run at the end is taken into the copy while it
// is no longer than what is copied after it already (`private_pages`), as a
// binary counter carries: the runs stay logarithmic in the generations and
// each page is copied a logarithmic number of times.
std::uint64_t private_suffix(const std::vector<std::uint64_t>& runs, std::uint64_t pages, std::uint64_t private_pages) {
  if (runs.size() > kMaxRuns) return 0;
  std::uint64_t cut = pages;
  for (std::size_t i = runs.size(); i-- > 0 && private_pages != 0 && runs[i] <= private_pages;) {
    cut -= runs[i];
    private_pages += runs[i];
  }
  return cut;
}

Result<std::vector<std::uint64_t>> runs_of(std::uint64_t address, std::uint64_t bytes) {
  std::vector<std::uint64_t> runs;
  if (bytes == 0) return runs;
  const machvm::KernReturn kr = machvm::region_runs(machvm::task_self(), address, bytes, &runs);
  if (kr != machvm::kSuccess) return std::unexpected(allocation_error("region query", kr));
  return runs;
}

// Private copies of pages [first, end) of the source at the same offsets of
// the target reservation, one call for the whole range.
Result<void> copy_pages(std::uint64_t target, std::uint64_t source, std::uint64_t first, std::uint64_t end) {
  if (end <= first) return {};
  const std::uint64_t ps = machvm::page_size();
  int cur = 0, max = 0;
  std::uint64_t at = target + first * ps;
  const machvm::KernReturn kr =
      machvm::remap(machvm::task_self(), &at, (end - first) * ps, 0, machvm::kFlagsOverwrite, machvm::task_self(),
                    source + first * ps, true, &cur, &max, machvm::kInheritNone);
  if (kr != machvm::kSuccess) return std::unexpected(allocation_error("changed page COW remap", kr));
  return {};
}

Result<void> share_pages(std::uint64_t target, std::uint64_t source, std::uint64_t pages) {
  if (pages == 0) return {};
  int cur = 0, max = 0;
  std::uint64_t at = target;
  const machvm::KernReturn kr =
      machvm::remap(machvm::task_self(), &at, pages * machvm::page_size(), 0, machvm::kFlagsOverwrite,
                    machvm::task_self(), source, false, &cur, &max, machvm::kInheritNone);
  if (kr != machvm::kSuccess) return std::unexpected(allocation_error("shared prefix remap", kr));
  return {};
}

}  // namespace mapping_runs

Result<Mapping> Mapping::copy(const BufferRef& source, const tensor::MetalDevice& device,
                              const std::set<std::uint64_t>& changed_pages, std::uint64_t used) {
  const auto contents = reinterpret_cast<std::uint64_t>(source->contents());
  std::shared_ptr<Mapping> held;  // keeps the source's pages while they are remapped
  std::uint64_t capacity = 0, root = 0;
  {
    Registry& r = mappings();
    types::LockGuard lock(r.mutex);
    auto it = r.entries.find(contents);
    if (it == r.entries.end() || !(held = it->second.mapping.lock())) {
      return fail(ErrorCode::Internal, "Metal COW source is not an owned immutable mapping");
    }
    capacity = it->second.capacity;
    root = it->second.root;
    ++it->second.copies;
  }
  // The source buffer's own length: a later generation may have grown the
  // mapping past it.
  const std::uint64_t length = source->length();
  const std::uint64_t ps = machvm::page_size();
  if (length < 1 || length > capacity || length % ps != 0 || contents % ps != 0 || used > length) {
    return fail(ErrorCode::Internal, "Metal COW source is not a complete page-aligned mapping");
  }
  // Only the live pages are taken: past `used` another generation may have
  // appended in place, and this one's rows there start as zero. The page
  // holding `used` is always a private copy, so that no other mapping shows
  // a page this one may later append into.
  const std::uint64_t whole = used / ps;
  const std::uint64_t pages = (used + ps - 1) / ps;
  // The pages this generation writes from the source's last whole one on
  // are private already (those past the live ones are the reservation's own).
  std::uint64_t tail = 0;
  if (whole != 0) {
    for (auto it = changed_pages.lower_bound(whole - 1); it != changed_pages.end(); ++it) ++tail;
  }
  const std::vector<std::uint64_t> runs = QV_TRY(mapping_runs::runs_of(contents, whole * ps));
  const std::uint64_t cut = mapping_runs::private_suffix(runs, whole, tail);
  Mapping fresh = QV_TRY(allocate(device, length));
  QV_CHECK(mapping_runs::share_pages(fresh.address, contents, cut));
  // Changed pages below the cut, as runs of neighbours, then the suffix.
  for (auto it = changed_pages.begin(); it != changed_pages.end() && *it < cut;) {
    const std::uint64_t first = *it;
    std::uint64_t end = first + 1;
    for (++it; it != changed_pages.end() && *it == end && end < cut; ++it) ++end;
    QV_CHECK(mapping_runs::copy_pages(fresh.address, contents, first, end));
  }
  QV_CHECK(mapping_runs::copy_pages(fresh.address, contents, cut, pages));
  if (used % ps != 0) std::memset(reinterpret_cast<std::uint8_t*>(fresh.address) + used, 0, pages * ps - used);
  fresh.root = root;  // the root drawn for the reservation stays consumed
  fresh.length = length;
  return fresh;
}

Result<std::optional<BufferRef>> Mapping::grow_in_place(const BufferRef& source, const tensor::MetalDevice& device,
                                                        std::uint64_t used, std::uint64_t bytes, bool writes,
                                                        std::string_view label) {
  const auto contents = reinterpret_cast<std::uint64_t>(source->contents());
  const std::uint64_t ps = machvm::page_size();
  std::uint64_t length = QV_TRY(rounded_bytes(bytes));
  if (bytes < used || contents % ps != 0) return std::optional<BufferRef>();
  std::shared_ptr<Mapping> owner;
  std::uint64_t copies = 0;
  {
    Registry& r = mappings();
    types::LockGuard lock(r.mutex);
    auto it = r.entries.find(contents);
    if (it == r.entries.end() || it->second.claimed != used || length > it->second.capacity ||
        !(owner = it->second.mapping.lock())) {
      return std::optional<BufferRef>();
    }
    // The pages the append writes: the one holding `used` on.
    const std::uint64_t first = used / ps;
    bool own = true;
    if (length > first * ps &&
        machvm::region_own(machvm::task_self(), contents + first * ps, length - first * ps, &own) != machvm::kSuccess) {
      own = false;
    }
    if (!own) return std::optional<BufferRef>();
    it->second.claimed = bytes;
    // Growth without writes inside the source's pages keeps its buffer
    // (and its claim: nothing to give back).
    if (!writes && length <= source->length()) return std::optional<BufferRef>(source);
    length = std::max(length, source->length());
    it->second.length = std::max(it->second.length, length);
    copies = it->second.copies;
  }
  // The buffer's deallocator holds the mapping, and gives the append back
  // when nothing was made from the mapping since.
  const std::uint64_t address = contents;
  BufferRef buffer = device.device()->new_buffer_with_bytes_no_copy(
      reinterpret_cast<void*>(address), length, kSharedUntracked,
      [held = std::move(owner), address, used, bytes, copies](void*, std::uint64_t) mutable {
        {
          Registry& r = mappings();
          types::LockGuard lock(r.mutex);
          auto it = r.entries.find(address);
          if (it != r.entries.end() && it->second.claimed == bytes && it->second.copies == copies) {
            std::memset(reinterpret_cast<std::uint8_t*>(address) + used, 0, bytes - used);
            it->second.claimed = used;
          }
        }
        held.reset();
      });
  if (!buffer) return fail(ErrorCode::GpuAdmissionFailure, "Metal rejected a VM-backed shared buffer");
  buffer->set_label(std::string(label));
  return std::optional<BufferRef>(std::move(buffer));
}

Result<Mapping> Mapping::copy_prefix(const BufferRef& source, const tensor::MetalDevice& device, std::uint64_t pages) {
  const auto contents = reinterpret_cast<std::uint64_t>(source->contents());
  std::shared_ptr<Mapping> held;  // keeps the source's pages while they are remapped
  std::uint64_t length = 0, root = 0;
  {
    Registry& r = mappings();
    types::LockGuard lock(r.mutex);
    auto it = r.entries.find(contents);
    if (it == r.entries.end() || !(held = it->second.mapping.lock())) {
      return fail(ErrorCode::Internal, "Metal COW source is not an owned immutable mapping");
    }
    length = it->second.length;
    root = it->second.root;
    ++it->second.copies;
  }
  const std::uint64_t ps = machvm::page_size();
  if (contents % ps != 0 || length % ps != 0) {
    return fail(ErrorCode::Internal, "Metal COW source is not a complete page-aligned mapping");
  }
  const std::uint64_t shared = std::min(pages, length / ps);
  // The caller writes at least the page after the shared ones.
  const std::vector<std::uint64_t> runs = QV_TRY(mapping_runs::runs_of(contents, shared * ps));
  const std::uint64_t cut = mapping_runs::private_suffix(runs, shared, 1);
  Mapping fresh = QV_TRY(allocate(device, length));
  QV_CHECK(mapping_runs::share_pages(fresh.address, contents, cut));
  QV_CHECK(mapping_runs::copy_pages(fresh.address, contents, cut, shared));
  fresh.root = root;
  fresh.length = shared * ps;
  return fresh;
}

std::optional<MappingInfo> lookup(const void* contents) {
  Registry& r = mappings();
  types::LockGuard lock(r.mutex);
  auto it = r.entries.find(reinterpret_cast<std::uint64_t>(contents));
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

void set_written(const void* contents, std::uint64_t bytes) {
  Registry& r = mappings();
  types::LockGuard lock(r.mutex);
  auto it = r.entries.find(reinterpret_cast<std::uint64_t>(contents));
  if (it != r.entries.end()) it->second.claimed = bytes;
}

void restore_registered_length(const void* contents, std::uint64_t length) {
  Registry& r = mappings();
  types::LockGuard lock(r.mutex);
  auto it = r.entries.find(reinterpret_cast<std::uint64_t>(contents));
  if (it != r.entries.end()) it->second.length = length;
}

std::uint64_t registered_mappings() {
  Registry& r = mappings();
  types::LockGuard lock(r.mutex);
  return r.entries.size();
}

Result<BufferRef> allocate(const tensor::MetalDevice& device, std::uint64_t bytes, std::string_view label) {
  Mapping m = QV_TRY(Mapping::allocate(device, bytes));
  const std::uint64_t capacity = m.capacity;
  const std::uint64_t root = m.root;
  BufferRef b = QV_TRY(Mapping::buffer(std::move(m), device, bytes, label));
  record_write(MappingIdentity{{}, capacity, 0, root}, true, b->length(), std::span<const std::uint64_t>());
  return b;
}

Result<tensor::Tensor> zeros(tensor::DType dtype, std::uint64_t n, const tensor::Device& device) {
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal == nullptr) return fail(ErrorCode::Internal, "Metal sparse allocation requires Metal");
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, tensor::dtype_width(dtype), &bytes)) {
    return fail(ErrorCode::Internal, "Metal column size overflow");
  }
  BufferRef b = QV_TRY(allocate(*metal, bytes, "quorvanta immutable sparse column"));
  return tensor::Tensor::from_storage(tensor::MetalStorage{std::move(b), *metal, n, dtype}, dtype, {n}, device);
}

std::uint64_t buffer_bytes(const tensor::Tensor& t) {
  tensor::Tensor::StorageRead read = t.storage_and_layout();
  if (const auto* m = std::get_if<tensor::MetalStorage>(&read.storage)) return m->buffer->length();
  std::uint64_t out = 0;
  if (t.layout().overflows() || __builtin_mul_overflow(t.elem_count(), tensor::dtype_width(t.dtype()), &out)) {
    return UINT64_MAX;
  }
  return out;
}

Result<std::uint64_t> new_host_root() {
  std::uint64_t root = 0;
  if (!draw(g_next_host_root, &root)) return fail(ErrorCode::Internal, "Metal host page identity overflow");
  return root;
}

namespace testing {
void set_next_roots(std::uint64_t device_root, std::uint64_t host_root) {
  g_next_root.store(device_root);
  g_next_host_root.store(host_root);
}
}  // namespace testing

}  // namespace qv::gpu::metal_pages
