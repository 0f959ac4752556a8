#include "gpu/metal/device_work.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "gpu/accelerator/gpu_resident.h"
#include "types/mutex.h"
#include "types/parallel.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

types::Error device_failure(std::string message) {
  return types::Error(ErrorCode::GpuAdmissionFailure, std::move(message));
}

// Scratch buffers kept between operations, by device object: a buffer
// whose pages were touched once costs no page faults the next time. Sizes
// are powers of two from 64 KiB; at most kKeptBytes (and an eighth of the
// device's working set) are kept in all, the least recently returned given
// up first. The budget holds the frontiers and frames of a path walk over a
// million-path graph, which otherwise fault in afresh on every run. Kept
// buffers are listed by the floor of their length's log2, so that a take
// looks at the two or three lists that can fit it, and the lists keep their
// storage: a small operation's dozens of takes and gives allocate nothing.
class ScratchPool {
 public:
  static ScratchPool& instance() {
    static ScratchPool* pool = new ScratchPool();  // lives while the process exits
    return *pool;
  }

  // The smallest kept buffer of `device` of at least `bytes` bytes and at
  // most twice that (and kMinBytes), the least recently returned of equals.
  mtl::Rc<mtl::Buffer> take(std::uint64_t device, std::uint64_t bytes) {
    const std::uint64_t most = bytes > (std::uint64_t{1} << 62) ? UINT64_MAX : 2 * bytes + kMinBytes;
    types::LockGuard lock(mutex_);
    for (std::size_t c = class_of(bytes), last = class_of(most); c <= last; ++c) {
      std::vector<Entry>& list = free_[c];
      std::size_t best = list.size();
      // No buffer of the list is shorter than its class's power of two:
      // the first of that length that fits is the one to take.
      const std::uint64_t floor = std::uint64_t{1} << c;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::uint64_t length = list[i].buffer->length();
        if (list[i].device != device || length < bytes || length > most) continue;
        if (best == list.size() || length < list[best].buffer->length()) best = i;
        if (length == floor) break;
      }
      if (best == list.size()) continue;
      mtl::Rc<mtl::Buffer> b = std::move(list[best].buffer);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
      kept_ -= b->length();
      return b;
    }
    return {};
  }

  void give(std::uint64_t device, std::uint64_t working_set, std::span<mtl::Rc<mtl::Buffer>> buffers) {
    const std::uint64_t budget = std::min(kKeptBytes, std::max(kMinKeptBytes, working_set / 8));
    std::vector<mtl::Rc<mtl::Buffer>> dropped;  // unmapped after the lock
    types::LockGuard lock(mutex_);
    for (mtl::Rc<mtl::Buffer>& buffer : buffers) {
      const std::uint64_t length = buffer->length();
      if (length > budget) {
        dropped.push_back(std::move(buffer));
        continue;
      }
      while (kept_ + length > budget) {
        std::vector<Entry>* oldest = nullptr;
        for (std::vector<Entry>& list : free_)
          if (!list.empty() && (oldest == nullptr || list.front().stamp < oldest->front().stamp)) oldest = &list;
        if (oldest == nullptr) break;
        kept_ -= oldest->front().buffer->length();
        dropped.push_back(std::move(oldest->front().buffer));
        oldest->erase(oldest->begin());
      }
      kept_ += length;
      free_[class_of(length)].push_back(Entry{device, ++stamp_, std::move(buffer)});
    }
  }

  // The bytes given up.
  std::uint64_t release(std::uint64_t device) {
    std::vector<mtl::Rc<mtl::Buffer>> dropped;  // freed after the lock
    types::LockGuard lock(mutex_);
    // Summed outside the predicate, which the lock analysis cannot see
    // running under the lock.
    std::uint64_t released = 0;
    for (std::vector<Entry>& list : free_) {
      std::erase_if(list, [&](Entry& e) {
        if (e.device != device) return false;
        released += e.buffer->length();
        dropped.push_back(std::move(e.buffer));
        return true;
      });
    }
    kept_ -= released;
    return released;
  }

  static std::uint64_t rounded(std::uint64_t bytes) { return kept_scratch_bytes(bytes); }

  static constexpr std::uint64_t kMinBytes = kScratchMinimumBytes;
  static constexpr std::uint64_t kKeptBytes = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kMinKeptBytes = 64 * 1024 * 1024;

 private:
  struct Entry {
    std::uint64_t device;
    std::uint64_t stamp;  // when it was returned
    mtl::Rc<mtl::Buffer> buffer;
  };
  static std::size_t class_of(std::uint64_t length) {
    return static_cast<std::size_t>(std::bit_width(std::max<std::uint64_t>(length, 1)) - 1);
  }
  types::Mutex mutex_;
  std::array<std::vector<Entry>, 64> free_ QV_GUARDED_BY(mutex_);
  std::uint64_t kept_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t stamp_ QV_GUARDED_BY(mutex_) = 0;
};

}  // namespace

DeviceWork::DeviceWork(const tensor::MetalDevice& device) : device_(device) {
  // Room for a small operation's buffers from the start: a path walk takes
  // some forty scratch buffers and binds about as many objects.
  leased_.reserve(kReservedBuffers);
  held_.reserve(kReservedBuffers);
}

DeviceWork::~DeviceWork() {
  give_back(leased_);
  give_back(retiring_);
  give_back(spare_);
}

void DeviceWork::keep_spares() {
  for (mtl::Rc<mtl::Buffer>& b : retiring_) spare_.push_back(std::move(b));
  retiring_.clear();
}

void DeviceWork::give_back(std::vector<mtl::Rc<mtl::Buffer>>& buffers) {
  if (buffers.empty()) return;
  ScratchPool::instance().give(device_.id(), device_.device()->recommended_max_working_set_size(), buffers);
  buffers.clear();
}

namespace {
std::size_t held_slot(const mtl::Object* o, std::size_t mask) noexcept {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ULL >> 32) & mask;
}
}  // namespace

bool DeviceWork::holds(const mtl::Object* o) const noexcept {
  if (held_set_.empty()) return false;
  const std::size_t mask = held_set_.size() - 1;
  for (std::size_t i = held_slot(o, mask);; i = (i + 1) & mask) {
    if (held_set_[i] == o) return true;
    if (held_set_[i] == nullptr) return false;
  }
}

void DeviceWork::keep(mtl::Rc<mtl::Object> o) {
  const auto insert = [this](const mtl::Object* p) {
    const std::size_t mask = held_set_.size() - 1;
    std::size_t i = held_slot(p, mask);
    while (held_set_[i] != nullptr) i = (i + 1) & mask;
    held_set_[i] = p;
  };
  if (2 * (held_.size() + 1) > held_set_.size()) {
    held_set_.assign(std::max<std::size_t>(64, 2 * held_set_.size()), nullptr);
    for (const mtl::Rc<mtl::Object>& h : held_) insert(h.get());
  }
  insert(o.get());
  held_.push_back(std::move(o));
}

void DeviceWork::retire(mtl::Rc<mtl::Buffer> buffer) {
  const auto it = std::find_if(leased_.begin(), leased_.end(),
                               [&](const mtl::Rc<mtl::Buffer>& b) { return b.get() == buffer.get(); });
  if (it == leased_.end() || *it == placeholder_) return;  // not this batch's, or bound by every absent column
  retiring_.push_back(std::move(*it));
  leased_.erase(it);
}

Result<BoundColumn> DeviceWork::column(const std::optional<tensor::Tensor>& t, tensor::DType dtype) {
  if (!t) {
    if (!placeholder_) placeholder_ = QV_TRY(scratch(8));
    return BoundColumn{placeholder_, 0, 0};
  }
  if (t->dtype() != dtype) {
    return fail(ErrorCode::Internal, "resident column has element type {}, expected {}", tensor::dtype_name(t->dtype()),
                tensor::dtype_name(dtype));
  }
  const tensor::Layout& layout = t->layout();
  if (layout.shape.size() > 1 || (layout.shape.size() == 1 && layout.stride[0] != 1)) {
    return fail(ErrorCode::Internal, "resident column is not a contiguous vector");
  }
  tensor::Tensor::StorageRead read = t->storage_and_layout();
  const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
  if (metal == nullptr || metal->device.id() != device_.id()) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident column is not on the operation's Metal device");
  }
  const std::uint64_t width = tensor::dtype_width(dtype);
  const std::uint64_t count = t->elem_count();
  if (layout.start_offset > metal->count || count > metal->count - layout.start_offset) {
    return fail(ErrorCode::CorruptStorage, "resident column lies outside its device buffer");
  }
  return BoundColumn{metal->buffer, layout.start_offset * width, count};
}

Result<mtl::Rc<mtl::Buffer>> DeviceWork::scratch(std::uint64_t bytes) {
  const std::uint64_t want = std::max<std::uint64_t>(bytes, 1);
  // A spare fits as a kept buffer would: the smallest of at least `want`
  // bytes and at most twice that (and the pool's least).
  const std::uint64_t most = want > (std::uint64_t{1} << 62) ? UINT64_MAX : 2 * want + ScratchPool::kMinBytes;
  std::size_t best = spare_.size();
  for (std::size_t i = 0; i < spare_.size(); ++i) {
    const std::uint64_t length = spare_[i]->length();
    if (length >= want && length <= most && (best == spare_.size() || length < spare_[best]->length())) best = i;
  }
  if (best != spare_.size()) {
    mtl::Rc<mtl::Buffer> b = std::move(spare_[best]);
    spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(best));
    leased_.push_back(b);
    return b;
  }
  mtl::Rc<mtl::Buffer> b = ScratchPool::instance().take(device_.id(), want);
  if (!b) b = device_.device()->new_scratch_buffer(ScratchPool::rounded(want), mtl::kStorageModeShared);
  if (!b) b = device_.device()->new_scratch_buffer(want, mtl::kStorageModeShared);
  if (!b) return fail(device_failure(fmt::format("Metal scratch buffer of {} bytes could not be allocated", bytes)));
  leased_.push_back(b);
  return b;
}

Result<mtl::Rc<mtl::Buffer>> DeviceWork::upload(std::span<const std::byte> bytes) {
  mtl::Rc<mtl::Buffer> b = QV_TRY(scratch(bytes.size()));
  // A path column of millions of rows is copied in pieces across threads:
  // one thread's copy was a serial share of every hop.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  auto* to = static_cast<std::byte*>(b->contents());
  if (bytes.size() < 4 * kPiece) {
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return b;
  }
  types::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes.size() + kPiece - 1) / kPiece, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                          const std::size_t at = i * kPiece, n = std::min(kPiece, bytes.size() - at);
                          std::memcpy(to + at, bytes.data() + at, n);
                        }
                      });
  return b;
}

std::optional<BoundColumn> host_pages(const tensor::MetalDevice& device, const void* data, std::uint64_t bytes,
                                      std::uint64_t count) {
  if (data == nullptr || bytes == 0) return std::nullopt;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t base = first / page * page;
  const std::uintptr_t end = (first + bytes + page - 1) / page * page;
  mtl::Rc<mtl::Buffer> b = device.device()->new_buffer_with_bytes_no_copy(
      reinterpret_cast<void*>(base), end - base, mtl::kStorageModeShared | mtl::kHazardTrackingModeUntracked, {});
  if (!b) return std::nullopt;
  return BoundColumn{std::move(b), first - base, count};
}

void DeviceWork::encode(const mtl::Rc<mtl::ComputePipelineState>& pipeline, std::span<const Binding> buffers,
                        const void* args, std::uint64_t length, std::uint64_t threads, std::uint64_t group) {
  if (failure_) return;
  if (threads == 0) return;
  if (!commands_) {
    commands_ = device_.command_queue()->command_buffer_with_unretained_references();
    encoder_ = commands_ ? commands_->compute_command_encoder() : mtl::Rc<mtl::ComputeCommandEncoder>();
    if (!encoder_) {
      failure_ = device_failure("Metal command encoder could not be created");
      return;
    }
  }
  const std::uint64_t groups = (threads + group - 1) / group;
  if (pipeline.get() != last_pipeline_) {
    hold(pipeline);
    last_pipeline_ = pipeline.get();
  }
  encoder_->set_compute_pipeline_state(pipeline);
  std::uint32_t index = 0;
  for (const Binding& b : buffers) {
    if (index >= last_bound_.size()) {
      hold(*b.buffer);
    } else if (b.buffer->get() != last_bound_[index]) {
      hold(*b.buffer);
      last_bound_[index] = b.buffer->get();
    }
    encoder_->set_buffer(*b.buffer, b.offset, index++);
  }
  encoder_->set_bytes(args, length, index);
  encoder_->dispatch_threadgroups({groups, 1, 1}, {group, 1, 1});
  encoder_->memory_barrier_with_scope(1);
}

Result<void> DeviceWork::run() {
  if (failure_) {
    types::Error e = std::move(*failure_);
    failure_.reset();
    commands_ = {};
    encoder_ = {};
    return fail(std::move(e));
  }
  if (!commands_) {
    keep_spares();
    return {};
  }
  encoder_->end_encoding();
  commands_->commit();
  commands_->wait_until_completed();
  mtl::Rc<mtl::CommandBuffer> done = std::move(commands_);
  commands_ = {};
  encoder_ = {};
  keep_spares();
  if (done->status() != mtl::CommandBufferStatus::Completed) {
    return fail(device_failure(done->error() ? done->error()->description() : "Metal command buffer failed"));
  }
  return {};
}

bool release_kept_scratch(const tensor::MetalDevice& device) {
  // The pool's buffers go to the device's kept pages first.
  const std::uint64_t pooled = ScratchPool::instance().release(device.id());
  return device.device()->release_kept_pages() + pooled != 0;
}

void release_kept_scratch_for_testing(const tensor::MetalDevice& device) {
  ScratchPool::instance().release(device.id());
  device.device()->release_kept_pages_for_testing();
}

types::Result<WalkColumns> bind_walk_columns(DeviceWork& work, const GpuResident& image, bool bitmaps) {
  using tensor::DType;
  WalkColumns c;
  c.out_offsets = QV_TRY(work.column(image.outgoing_offsets, DType::U32));
  c.out_neighbors = QV_TRY(work.column(image.outgoing_neighbors, DType::U32));
  c.out_edges = QV_TRY(work.column(image.outgoing_edges, DType::U32));
  c.in_offsets = QV_TRY(work.column(image.incoming_offsets, DType::U32));
  c.in_neighbors = QV_TRY(work.column(image.incoming_neighbors, DType::U32));
  c.in_edges = QV_TRY(work.column(image.incoming_edges, DType::U32));
  c.node_active = QV_TRY(work.column(image.node_active, DType::U8));
  c.node_layers = QV_TRY(work.column(image.node_layers, DType::U8));
  c.edge_active = QV_TRY(work.column(image.edge_active, DType::U8));
  c.edge_layers = QV_TRY(work.column(image.edge_layers, DType::U8));
  c.edge_types = QV_TRY(work.column(image.edge_types, DType::I64));
  c.out_overlay = QV_TRY(work.column(image.outgoing_overlay.words, DType::U32));
  c.in_overlay = QV_TRY(work.column(image.incoming_overlay.words, DType::U32));
  c.out_overlay_rows = image.outgoing_overlay.rows.len();
  c.in_overlay_rows = image.incoming_overlay.rows.len();
  if (bitmaps) {
    c.out_bits = QV_TRY(bind_direction_bitmap(work, image.outgoing_overlay, c.out_offsets));
    c.in_bits = QV_TRY(bind_direction_bitmap(work, image.incoming_overlay, c.in_offsets));
  } else {
    c.out_bits = QV_TRY(work.column(std::nullopt, DType::U32));
    c.in_bits = c.out_bits;
  }
  return c;
}

Result<BoundColumn> bind_direction_bitmap(DeviceWork& work, const ResidentCsrOverlay& overlay,
                                          const BoundColumn& offsets) {
  const bool read = !overlay.rows.empty();
  BoundColumn bits = QV_TRY(work.column(read ? overlay.bitmap : std::nullopt, tensor::DType::U32));
  if (!read) return bits;
  const std::span<const std::uint32_t> stored(bits.count == 0 ? nullptr : bits.data<std::uint32_t>(), bits.count);
  const std::uint64_t rows = offsets.count == 0 ? 0 : offsets.count - 1;
  QV_CHECK(bind_overlay_bitmap(overlay, stored, rows, [&](std::uint64_t n) -> Result<std::uint32_t*> {
    mtl::Rc<mtl::Buffer> b = QV_TRY(work.scratch(4 * n));
    bits = BoundColumn{std::move(b), 0, n};
    return static_cast<std::uint32_t*>(bits.buffer->contents());
  }));
  return bits;
}

Result<const std::uint32_t*> bind_overlay_bitmap(const ResidentCsrOverlay& overlay,
                                                 std::span<const std::uint32_t> stored, std::uint64_t rows,
                                                 const std::function<Result<std::uint32_t*>(std::uint64_t)>& padded) {
  const auto disagrees = [] {
    return fail(ErrorCode::CorruptStorage, "Metal adjacency overlay's bitmap disagrees with its rows");
  };
  std::uint64_t marked = 0;
  for (const std::uint32_t w : stored) marked += std::popcount(w);
  if (marked != overlay.rows.len()) return disagrees();
  const std::uint32_t* bound = stored.data();
  if (stored.size() * 32 < rows) {
    const std::uint64_t n = (rows + 31) / 32;
    std::uint32_t* to = QV_TRY(padded(n));
    std::copy(stored.begin(), stored.end(), to);
    std::fill(to + stored.size(), to + n, 0u);
    bound = to;
  }
  // With as many marked as replaced, every replaced row's bit set makes the
  // marks exactly the replaced rows (a bit moved to another row keeps the
  // count).
  for (const auto& entry : overlay.rows) {
    const std::uint64_t r = graph::key_high(entry.first);
    if (r >= rows || r / 32 >= stored.size() || ((bound[r / 32] >> (r % 32)) & 1u) == 0) return disagrees();
  }
  return bound;
}

}  // namespace qv::gpu
