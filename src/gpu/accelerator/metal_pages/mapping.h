#pragma once
// Device columns carved from private virtual-memory reservations ("mappings")
// as large as one device buffer may be: buffers made over a mapping's first
// pages without copying, a process-wide registry that finds the mapping
// behind a buffer, and the copy-on-write copy that makes a new generation of
// a column share its unchanged pages with the old one.

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "gpu/machvm/machvm.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu::metal_pages {

using types::Result;
using BufferRef = mtl::Rc<mtl::Buffer>;

// Resource options of every buffer here: shared storage, untracked hazards.
inline constexpr mtl::ResourceOptions kSharedUntracked = 256;

class Mapping {
 public:
  Mapping() = default;
  Mapping(std::uint64_t address, std::uint64_t capacity, std::uint64_t root, std::uint64_t length) noexcept
      : address(address), capacity(capacity), root(root), length(length) {}
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // Releases the reservation (and its registry entry, if any).
  ~Mapping();

  std::uint64_t address = 0;
  std::uint64_t capacity = 0;
  std::uint64_t root = 0;
  std::uint64_t length = 0;

  // A fresh reservation of the device's maximum buffer length, new root,
  // of which about the first `expected` bytes will be used (which of the
  // reservations kept for reuse fits best).
  static Result<Mapping> allocate(const tensor::MetalDevice& device, std::uint64_t expected = UINT64_MAX);
  // Exposes at least `bytes` (whole pages, never less than `length`) as a new
  // shared buffer with the label.
  static Result<BufferRef> buffer(Mapping mapping, const tensor::MetalDevice& device, std::uint64_t bytes,
                                  std::string_view label);
  // Registers the mapping and wraps its first `length` bytes as a buffer
  // that holds one strong reference to it. `claimed`: the bytes from the
  // mapping's start that some generation has written (UINT64_MAX: no
  // generation may append in place any more).
  static Result<BufferRef> owned_buffer(std::shared_ptr<Mapping> mapping, const tensor::MetalDevice& device,
                                        std::uint64_t length, std::string_view label,
                                        std::uint64_t claimed = UINT64_MAX);
  // A new mapping of the source's lineage for a column whose first `used`
  // bytes are live: unchanged pages wholly below `used` shared, the changed
  // ones and the one holding `used` private copies (zero past `used`), the
  // pages after it fresh.
  static Result<Mapping> copy(const BufferRef& source, const tensor::MetalDevice& device,
                              const std::set<std::uint64_t>& changed_pages, std::uint64_t used);
  // The source's own mapping grown for a generation that appends past its
  // first `used` bytes up to `bytes`: a buffer over the same pages, the
  // appended bytes written in place. A generation only appends where no
  // other has written, and the pages it writes are the mapping's own and
  // shown by no other mapping (copies share only pages wholly below the
  // bytes their source used), so readers of older generations never see
  // the bytes change. When the buffer goes before any other generation
  // copied or appended to the mapping, the appended bytes are zeroed and
  // the claim given back (a generation staged and dropped); growth without
  // `writes` inside the source's pages keeps the source buffer. None when another generation appended first, or the
  // pages past `used` are not the mapping's own.
  static Result<std::optional<BufferRef>> grow_in_place(const BufferRef& source, const tensor::MetalDevice& device,
                                                        std::uint64_t used, std::uint64_t bytes, bool writes,
                                                        std::string_view label);
  // A new mapping of the source's lineage sharing its first `pages` pages;
  // the pages after them are fresh (zero) for the caller to fill.
  static Result<Mapping> copy_prefix(const BufferRef& source, const tensor::MetalDevice& device, std::uint64_t pages);
};

// The registry's entry of one mapping.
struct MappingInfo {
  std::weak_ptr<Mapping> mapping;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  std::uint64_t root = 0;
  // The bytes from the start some generation has written; appends in
  // place start only here.
  std::uint64_t claimed = UINT64_MAX;
  // Copies made from the mapping: an append is given back when its buffer
  // goes only while no copy may show its pages.
  std::uint64_t copies = 0;
};

// The entry for a buffer's contents address, if it was made here.
std::optional<MappingInfo> lookup(const void* contents);
// Sets the registered length of the mapping at `contents` (rollback of an
// exclusive growth); nothing when the entry is gone.
void restore_registered_length(const void* contents, std::uint64_t length);
// Sets how many bytes from the start of the mapping at `contents` are
// written (an upload that fills less than its buffer, or more than the
// bytes it asked for); nothing when the entry is gone.
void set_written(const void* contents, std::uint64_t bytes);
// No generation appends in place over the mapping at `contents` any more
// (a write in place reached past its claim).
inline void close_appends(const void* contents) { set_written(contents, UINT64_MAX); }
// Registry entries alive (tests).
std::uint64_t registered_mappings();

// Bytes rounded up to whole pages; 0 and 1 count as one byte.
Result<std::uint64_t> rounded_bytes(std::uint64_t bytes);
types::Error allocation_error(std::string_view stage, machvm::KernReturn status);

// The uploads' allocation entry point; also reports the new root to the
// calling thread's write capture.
Result<BufferRef> allocate(const tensor::MetalDevice& device, std::uint64_t bytes, std::string_view label);
// n zero elements over a fresh allocation ("quorvanta immutable sparse column").
Result<tensor::Tensor> zeros(tensor::DType dtype, std::uint64_t n, const tensor::Device& device);
// Bytes the tensor's storage occupies: a Metal buffer's whole length, else
// elements times width (saturating).
std::uint64_t buffer_bytes(const tensor::Tensor& tensor);
// The next host root: their own id space.
Result<std::uint64_t> new_host_root();

namespace testing {
// Sets the next device or host root (exhaustion tests).
void set_next_roots(std::uint64_t device_root, std::uint64_t host_root);
}  // namespace testing

}  // namespace qv::gpu::metal_pages
