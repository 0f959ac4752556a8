#pragma once
// One batch of device work for an operation: image columns bound as kernel
// buffers, scratch buffers, dispatches encoded in order and run by one
// commit. Every failure is an Error with the device's text.

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu {

struct ResidentCsrOverlay;

struct GpuResident;

// A device column as a kernel reads it: its buffer from the column's first
// element, and its element count (0 with a placeholder buffer when absent).
// The least length of a scratch buffer: a request for fewer bytes gets
// this many.
inline constexpr std::uint64_t kScratchMinimumBytes = 64 * 1024;
// The length of the buffer the scratch pool makes for `bytes`: a power of
// two from kScratchMinimumBytes (past 2^62, the length asked).
constexpr std::uint64_t kept_scratch_bytes(std::uint64_t bytes) noexcept {
  if (bytes <= kScratchMinimumBytes) return kScratchMinimumBytes;
  if (bytes > (std::uint64_t{1} << 62)) return bytes;
  return std::bit_ceil(bytes);
}

struct BoundColumn {
  mtl::Rc<mtl::Buffer> buffer;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  // The elements on the host side of the shared buffer.
  template <typename T>
  const T* data() const noexcept {
    return reinterpret_cast<const T*>(static_cast<const std::byte*>(buffer->contents()) + offset);
  }
};

class DeviceWork {
 public:
  explicit DeviceWork(const tensor::MetalDevice& device);
  // Gives the scratch buffers back to the device's pool.
  ~DeviceWork();
  DeviceWork(const DeviceWork&) = delete;
  DeviceWork& operator=(const DeviceWork&) = delete;

  const tensor::MetalDevice& device() const noexcept { return device_; }
  // A contiguous column of the operation's device with `dtype` elements;
  // an absent one binds the placeholder with no elements.
  types::Result<BoundColumn> column(const std::optional<tensor::Tensor>& t, tensor::DType dtype);
  // A scratch buffer of at least `bytes` bytes (one at least), for as long
  // as the batch lives. Its contents are undefined: kernels write every
  // element they later read.
  types::Result<mtl::Rc<mtl::Buffer>> scratch(std::uint64_t bytes);
  // Hands a scratch buffer back early: no dispatch encoded after this call
  // may bind it, and the caller drops its references. Once the work encoded
  // so far has run, a later scratch buffer of this batch may be it (its
  // touched pages reused without the pool's lock); the pool gets it back
  // with the rest when the batch ends.
  void retire(mtl::Rc<mtl::Buffer> buffer);
  // A buffer holding a copy of the bytes (at least one byte).
  types::Result<mtl::Rc<mtl::Buffer>> upload(std::span<const std::byte> bytes);

  struct Binding {
    const mtl::Rc<mtl::Buffer>* buffer;
    std::uint64_t offset = 0;
    Binding(const mtl::Rc<mtl::Buffer>& b) : buffer(&b) {}                  // NOLINT: a buffer binds from its start
    Binding(const BoundColumn& c) : buffer(&c.buffer), offset(c.offset) {}  // NOLINT
  };
  // Encodes `threads` threads (`group` to a threadgroup) over the buffers,
  // the argument record bound after them.
  template <typename Args>
  void dispatch(const mtl::Rc<mtl::ComputePipelineState>& pipeline, std::initializer_list<Binding> buffers,
                const Args& args, std::uint64_t threads, std::uint64_t group = 256) {
    encode(pipeline, std::span<const Binding>(buffers.begin(), buffers.size()), &args, sizeof args, threads, group);
  }
  template <typename Args>
  void dispatch(const mtl::Rc<mtl::ComputePipelineState>& pipeline, std::span<const Binding> buffers, const Args& args,
                std::uint64_t threads, std::uint64_t group = 256) {
    encode(pipeline, buffers, &args, sizeof args, threads, group);
  }
  // Runs what was encoded; a new batch may follow.
  types::Result<void> run();

 private:
  void give_back(std::vector<mtl::Rc<mtl::Buffer>>& buffers);
  // Makes the retired buffers spares once their dispatches have run.
  void keep_spares();
  // Keeps `o` referenced for the batch's life unless it already is: the
  // command buffers reference nothing they bind, so that the buffers an
  // operation binds to dispatch after dispatch are referenced once.
  template <typename T>
  void hold(const mtl::Rc<T>& o) {
    if (o && !holds(o.get())) keep(mtl::Rc<mtl::Object>(o));
  }
  bool holds(const mtl::Object* o) const noexcept;
  void keep(mtl::Rc<mtl::Object> o);
  void encode(const mtl::Rc<mtl::ComputePipelineState>& pipeline, std::span<const Binding> buffers, const void* args,
              std::uint64_t length, std::uint64_t threads, std::uint64_t group);

  static constexpr std::size_t kReservedBuffers = 64;
  tensor::MetalDevice device_;
  mtl::Rc<mtl::CommandBuffer> commands_;
  mtl::Rc<mtl::ComputeCommandEncoder> encoder_;
  mtl::Rc<mtl::Buffer> placeholder_;
  std::vector<mtl::Rc<mtl::Buffer>> leased_;
  std::vector<mtl::Rc<mtl::Buffer>> retiring_;
  // Retired buffers whose dispatches have run: the batch's next scratch.
  std::vector<mtl::Rc<mtl::Buffer>> spare_;
  // The object bound at each index by the last dispatch (each one held):
  // a program binds the same columns at the same indices dispatch after
  // dispatch, so those need no look-up in the set.
  std::array<const mtl::Object*, mtl::kMaxBufferIndex> last_bound_{};
  const mtl::Object* last_pipeline_ = nullptr;
  // What the batch's dispatches bound, each once, and an open-addressed set
  // of them (a power of two of slots, at most half full; null is empty).
  std::vector<mtl::Rc<mtl::Object>> held_;
  std::vector<const mtl::Object*> held_set_;
  std::optional<types::Error> failure_;
};

// Host memory bound in place, without a copy: a buffer over the whole pages
// holding [data, data + bytes) and the data's offset in it. The caller
// keeps the memory alive and unmoved for as long as the buffer is bound.
// None where the device refuses the span (nothing to bind, or too long).
std::optional<BoundColumn> host_pages(const tensor::MetalDevice& device, const void* data, std::uint64_t bytes,
                                      std::uint64_t count);

// Frees the scratch buffers kept between operations and the pages kept
// from freed buffers on the device, for the host's memory governor when
// the host runs short: whether any was kept.
bool release_kept_scratch(const tensor::MetalDevice& device);
// The same, so that the next operation starts from fresh memory as a
// process's first one does (for benchmarks).
void release_kept_scratch_for_testing(const tensor::MetalDevice& device);

// A direction's bitmap of replaced rows as a reader binds it, from its
// stored words (`stored`, on the host side of their buffer). A reader
// trusts a clear bit, so the bound words must mark exactly the rows the
// overlay replaces; corrupt storage otherwise. Rows past the stored words
// were added after the last replaced row, and a row is only replaced below
// the node slots it was planned over, so none of them is replaced: when the
// words cover fewer than `rows` rows, `padded(n)` gives n words to write,
// which get the stored words and then clear ones. Returns the words to bind
// (the stored ones or the padded copy).
types::Result<const std::uint32_t*> bind_overlay_bitmap(
    const ResidentCsrOverlay& overlay, std::span<const std::uint32_t> stored, std::uint64_t rows,
    const std::function<types::Result<std::uint32_t*>(std::uint64_t)>& padded);

// One direction's bitmap as a kernel binds it: through bind_overlay_bitmap
// over the rows of `offsets` (the direction's bound offsets) when the
// overlay replaces a row, padded in a scratch buffer of `work`; else the
// placeholder, which a kernel then never reads.
types::Result<BoundColumn> bind_direction_bitmap(DeviceWork& work, const ResidentCsrOverlay& overlay,
                                                 const BoundColumn& offsets);

// The image's adjacency (offsets, neighbours and relationships of both
// directions) and the visibility and type columns a walk over it reads, in
// that order.
struct WalkColumns {
  BoundColumn out_offsets, out_neighbors, out_edges;
  BoundColumn in_offsets, in_neighbors, in_edges;
  BoundColumn node_active, node_layers, edge_active, edge_layers, edge_types;
  // Each direction's overlay words (the placeholder when absent) and how
  // many rows it replaces.
  BoundColumn out_overlay, in_overlay;
  std::uint64_t out_overlay_rows = 0, in_overlay_rows = 0;
  // Each direction's bitmap of replaced rows as bind_overlay_bitmap binds
  // it, covering every row with offsets; the placeholder with no replaced
  // row (a kernel then reads no bit).
  BoundColumn out_bits, in_bits;
};
// `bitmaps`: whether to check and bind the bitmaps (false for kernels that
// read no bit: they stay placeholders).
types::Result<WalkColumns> bind_walk_columns(DeviceWork& work, const GpuResident& image, bool bitmaps = true);

// The walk columns' element counts into a kernel's argument record, for the
// columns the record names (a kernel that only walks inward has no outward
// counts, one that reads no node visibility no node counts).
template <typename Args>
void set_walk_counts(Args& a, const WalkColumns& g) {
  if constexpr (requires { a.out_offset_count; }) {
    a.out_offset_count = g.out_offsets.count;
    a.out_neighbor_count = g.out_neighbors.count;
    a.out_edge_count = g.out_edges.count;
  }
  a.in_offset_count = g.in_offsets.count;
  a.in_neighbor_count = g.in_neighbors.count;
  a.in_edge_count = g.in_edges.count;
  if constexpr (requires { a.node_active_count; }) {
    a.node_active_count = g.node_active.count;
    a.node_layer_count = g.node_layers.count;
  }
  a.edge_active_count = g.edge_active.count;
  a.edge_layer_count = g.edge_layers.count;
  if constexpr (requires { a.edge_type_count; }) a.edge_type_count = g.edge_types.count;
  if constexpr (requires { a.out_overlay_word_count; }) {
    a.out_overlay_word_count = g.out_overlay.count;
    a.out_overlay_row_count = g.out_overlay_rows;
  }
  if constexpr (requires { a.in_overlay_word_count; }) {
    a.in_overlay_word_count = g.in_overlay.count;
    a.in_overlay_row_count = g.in_overlay_rows;
  }
}

}  // namespace qv::gpu
