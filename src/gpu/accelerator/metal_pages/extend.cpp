#include "gpu/accelerator/metal_pages/extend.h"

#include <algorithm>
#include <cstring>

#include "gpu/accelerator/metal_pages/fresh_bytes.h"
#include "types/saturating.h"

namespace qv::gpu::metal_pages {

using types::ErrorCode;
using types::fail;

namespace {

types::Error invalid_shape() { return types::Error(ErrorCode::Internal, "Metal COW patch has an invalid shape"); }

bool contiguous(const tensor::Layout& l) {
  if (l.stride.size() != l.shape.size()) return false;
  std::uint64_t expected = 1;
  for (std::size_t d = l.shape.size(); d-- > 0;) {
    if (l.shape[d] >= 2 && l.stride[d] != expected) return false;
    if (__builtin_mul_overflow(expected, l.shape[d], &expected)) return false;
  }
  return l.start_offset == 0;
}

tensor::Tensor over(BufferRef buffer, const tensor::MetalDevice& metal, std::uint64_t n, tensor::DType dtype,
                    const tensor::Device& device) {
  return tensor::Tensor::from_storage(tensor::MetalStorage{std::move(buffer), metal, n, dtype}, dtype, {n}, device);
}

std::uint64_t bit_reversed(std::uint64_t v) noexcept {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

}  // namespace

template <typename T>
Result<tensor::Tensor> extend(const tensor::Tensor& source, const std::vector<std::pair<std::uint64_t, T>>& updates,
                              std::uint64_t n, const tensor::Device& device) {
  return extend<T>(source, updates, n, std::span<const T>(), n, device);
}

template <typename T>
Result<tensor::Tensor> extend(const tensor::Tensor& source, const std::vector<std::pair<std::uint64_t, T>>& updates,
                              std::uint64_t from, std::span<const T> tail, std::uint64_t n,
                              const tensor::Device& device) {
  constexpr std::uint64_t w = sizeof(T);
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal == nullptr) return fail(ErrorCode::Internal, "Metal COW patch requires Metal");
  tensor::Tensor::StorageRead read = source.storage_and_layout();
  const auto* storage = std::get_if<tensor::MetalStorage>(&read.storage);
  if (storage == nullptr) return fail(ErrorCode::Internal, "Metal COW source is not resident");
  const tensor::Layout& layout = read.layout;
  if (!contiguous(layout) || tensor::dtype_width(source.dtype()) != w || n < layout.elem_count()) {
    return fail(invalid_shape());
  }
  for (const auto& [row, value] : updates) {
    if (row >= n) return fail(invalid_shape());
  }
  if (!tail.empty() && (from > n || tail.size() > n - from)) return fail(invalid_shape());
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, w, &bytes)) return fail(ErrorCode::Internal, "Metal column size overflow");
  const BufferRef& buffer = storage->buffer;
  const tensor::DType dtype = source.dtype();
  const std::uint64_t used = layout.elem_count() * w;
  std::optional<WritePages>& capture = write_capture();

  // Writes only past the source's rows (an append): in place over the
  // source's own mapping when no other generation wrote there, without a
  // new reservation, a remap or a copy of the last page.
  const bool appends =
      std::all_of(updates.begin(), updates.end(), [&](const auto& u) { return u.first * w >= used; }) &&
      (tail.empty() || from * w >= used);
  if (appends && !(capture && capture->exclusive) && bytes > used) {
    std::optional<BufferRef> grown = QV_TRY(Mapping::grow_in_place(
        buffer, *metal, used, bytes, !updates.empty() || !tail.empty(), "quorvanta immutable property delta"));
    if (grown) {
      auto* base = static_cast<std::uint8_t*>((*grown)->contents());
      for (const auto& [row, value] : updates) std::memcpy(base + row * w, &value, w);
      if (!tail.empty())
        copy_fresh(base + from * w, reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size() * w);
      if (std::optional<MappingInfo> entry = lookup(base); entry && !grown->same(buffer)) {
        record_write(MappingIdentity{{}, entry->capacity, buffer->length(), entry->root}, false, (*grown)->length(),
                     std::span<const std::uint64_t>());
      }
      return over(std::move(*grown), *metal, n, dtype, device);
    }
  }
  if (updates.empty() && tail.empty() && bytes == used) return over(buffer, *metal, n, dtype, device);

  if (capture && capture->exclusive && !tail.empty()) {
    // In place, every element keeps its undo record: the run as updates.
    std::vector<std::pair<std::uint64_t, T>> all;
    all.reserve(updates.size() + tail.size());
    all.insert(all.end(), updates.begin(), updates.end());
    for (std::uint64_t i = 0; i < tail.size(); ++i) all.emplace_back(from + i, tail[i]);
    return extend<T>(source, all, n, device);
  }
  if (capture && capture->exclusive) {
    BufferRef target = buffer;
    std::optional<std::uint64_t> restore;
    if (bytes > buffer->length()) {
      std::optional<MappingInfo> entry = lookup(buffer->contents());
      if (!entry) return fail(ErrorCode::Internal, "exclusive buffer has no mapping owner");
      std::shared_ptr<Mapping> owner = entry->mapping.lock();
      if (!owner) return fail(ErrorCode::Internal, "exclusive mapping owner was released");
      const std::uint64_t r = QV_TRY(rounded_bytes(bytes));
      if (r > entry->capacity) {
        return fail(ErrorCode::GpuAdmissionFailure, "Metal column exceeds the selected device buffer limit");
      }
      target = QV_TRY(Mapping::owned_buffer(owner, *metal, r, "quorvanta exclusive growth"));
      record_write(MappingIdentity{owner, entry->capacity, entry->length, entry->root}, false, r,
                   std::span<const std::uint64_t>());
      restore = entry->length;
    }
    UndoWrite undo;
    undo.restore_length = restore;
    undo.buffer = target;
    undo.width = w;
    auto* base = static_cast<std::uint8_t*>(target->contents());
    if (bytes > used) {
      // A discarded generation may have appended past the source's rows:
      // the grown rows start as zero.
      const std::optional<MappingInfo> entry = lookup(base);
      if (!entry || entry->claimed != used) std::memset(base + used, 0, bytes - used);
    }
    undo.offsets.reserve(updates.size());
    undo.old_bytes.reserve(updates.size() * w);
    for (const auto& [row, value] : updates) {
      undo.offsets.push_back(row * w);
      undo.old_bytes.insert(undo.old_bytes.end(), base + row * w, base + row * w + w);
    }
    capture->undo.push_back(std::move(undo));
    close_appends(base);  // rows past the claim may now be written
    for (const auto& [row, value] : updates) std::memcpy(base + row * w, &value, w);
    return over(std::move(target), *metal, n, dtype, device);
  }

  std::set<std::uint64_t> pages;
  const std::uint64_t ps = machvm::page_size();
  // Rows come mostly in order and many to a page: one insert per page run,
  // at the end hint when ascending.
  for (std::uint64_t last = UINT64_MAX; const auto& [row, value] : updates) {
    const std::uint64_t page = row * w / ps;
    if (page == last) continue;
    last = page;
    pages.insert(pages.empty() || *pages.rbegin() < page ? pages.end() : pages.lower_bound(page), page);
  }
  if (!tail.empty()) {
    const std::uint64_t last = ((from + tail.size()) * w - 1) / ps;
    for (std::uint64_t page = from * w / ps; page <= last; ++page) {
      pages.insert(pages.empty() || *pages.rbegin() < page ? pages.end() : pages.lower_bound(page), page);
    }
  }
  const std::uint64_t source_pages = (buffer->length() + ps - 1) / ps;
  const std::uint64_t lowest = pages.empty() ? source_pages : *pages.begin();
  Mapping next = QV_TRY([&]() -> Result<Mapping> {
    // Most of many pages from the lowest changed one on change: one copy of
    // them is cheaper than a remap per page.
    if (lowest >= source_pages || source_pages - lowest < 64 || 2 * pages.size() <= source_pages - lowest) {
      return Mapping::copy(buffer, *metal, pages, used);
    }
    // Only the live bytes: past them another generation may have appended.
    const std::uint64_t start = std::min(lowest, used / ps);
    Mapping m = QV_TRY(Mapping::copy_prefix(buffer, *metal, start));
    copy_fresh(reinterpret_cast<std::uint8_t*>(m.address) + start * ps,
               static_cast<const std::uint8_t*>(buffer->contents()) + start * ps, used - start * ps);
    for (std::uint64_t p = start; p < source_pages; ++p) pages.insert(p);
    m.length = std::max(m.length, buffer->length() - buffer->length() % ps);
    return m;
  }());
  if (bytes > next.capacity) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal column exceeds the selected device buffer limit");
  }
  auto* base = reinterpret_cast<std::uint8_t*>(next.address);
  for (const auto& [row, value] : updates) std::memcpy(base + row * w, &value, w);
  if (!tail.empty()) copy_fresh(base + from * w, reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size() * w);
  const std::uint64_t capacity = next.capacity, taken = next.length, root = next.root;
  BufferRef grown = QV_TRY(Mapping::buffer(std::move(next), *metal, bytes, "quorvanta immutable property delta"));
  record_write(MappingIdentity{{}, capacity, taken, root}, false, grown->length(), pages);
  return over(std::move(grown), *metal, n, dtype, device);
}

template <typename T>
Result<tensor::Tensor> splice(const tensor::Tensor& source, std::uint64_t keep, std::uint64_t n,
                              const std::function<void(std::span<T>)>& fill, const tensor::Device& device) {
  constexpr std::uint64_t w = sizeof(T);
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal == nullptr) return fail(ErrorCode::Internal, "Metal COW patch requires Metal");
  tensor::Tensor::StorageRead read = source.storage_and_layout();
  const auto* storage = std::get_if<tensor::MetalStorage>(&read.storage);
  if (storage == nullptr) return fail(ErrorCode::Internal, "Metal COW source is not resident");
  if (!contiguous(read.layout) || tensor::dtype_width(source.dtype()) != w || keep > read.layout.elem_count() ||
      n < keep) {
    return fail(invalid_shape());
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, w, &bytes)) return fail(ErrorCode::Internal, "Metal column size overflow");
  const BufferRef& buffer = storage->buffer;
  const std::uint64_t ps = machvm::page_size();
  // The pages wholly below `keep` are shared; the one holding the first new
  // element takes the kept bytes before it, the rest only the tail.
  const std::uint64_t first = keep * w / ps;
  std::set<std::uint64_t> pages;
  for (std::uint64_t p = first; p * ps < buffer->length(); ++p) pages.insert(p);
  Mapping next = QV_TRY(Mapping::copy_prefix(buffer, *metal, first));
  if (bytes > next.capacity) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal column exceeds the selected device buffer limit");
  }
  auto* base = reinterpret_cast<std::uint8_t*>(next.address);
  if (keep * w > first * ps) {
    std::memcpy(base + first * ps, static_cast<const std::uint8_t*>(buffer->contents()) + first * ps,
                keep * w - first * ps);
  }
  fill(std::span<T>(reinterpret_cast<T*>(base + keep * w), n - keep));
  const std::uint64_t capacity = next.capacity, taken = next.length, root = next.root;
  BufferRef grown = QV_TRY(Mapping::buffer(std::move(next), *metal, std::max<std::uint64_t>(bytes, 1),
                                           "quorvanta immutable property delta"));
  record_write(MappingIdentity{{}, capacity, taken, root}, false, grown->length(), pages);
  return over(std::move(grown), *metal, n, source.dtype(), device);
}

template <typename T>
Result<tensor::Tensor> splice(const tensor::Tensor& source, std::uint64_t keep, std::span<const T> tail,
                              const tensor::Device& device) {
  return splice<T>(
      source, keep, keep + tail.size(), [&](std::span<T> out) { std::copy(tail.begin(), tail.end(), out.begin()); },
      device);
}

template Result<tensor::Tensor> splice<std::uint8_t>(const tensor::Tensor&, std::uint64_t,
                                                     std::span<const std::uint8_t>, const tensor::Device&);
template Result<tensor::Tensor> splice<std::uint32_t>(const tensor::Tensor&, std::uint64_t,
                                                      std::span<const std::uint32_t>, const tensor::Device&);
template Result<tensor::Tensor> splice<std::int64_t>(const tensor::Tensor&, std::uint64_t,
                                                     std::span<const std::int64_t>, const tensor::Device&);
template Result<tensor::Tensor> splice<std::uint8_t>(const tensor::Tensor&, std::uint64_t, std::uint64_t,
                                                     const std::function<void(std::span<std::uint8_t>)>&,
                                                     const tensor::Device&);
template Result<tensor::Tensor> splice<std::uint32_t>(const tensor::Tensor&, std::uint64_t, std::uint64_t,
                                                      const std::function<void(std::span<std::uint32_t>)>&,
                                                      const tensor::Device&);

template Result<tensor::Tensor> extend<std::uint8_t>(const tensor::Tensor&,
                                                     const std::vector<std::pair<std::uint64_t, std::uint8_t>>&,
                                                     std::uint64_t, const tensor::Device&);
template Result<tensor::Tensor> extend<std::uint32_t>(const tensor::Tensor&,
                                                      const std::vector<std::pair<std::uint64_t, std::uint32_t>>&,
                                                      std::uint64_t, const tensor::Device&);
template Result<tensor::Tensor> extend<std::int64_t>(const tensor::Tensor&,
                                                     const std::vector<std::pair<std::uint64_t, std::int64_t>>&,
                                                     std::uint64_t, const tensor::Device&);
template Result<tensor::Tensor> extend<std::uint8_t>(const tensor::Tensor&,
                                                     const std::vector<std::pair<std::uint64_t, std::uint8_t>>&,
                                                     std::uint64_t, std::span<const std::uint8_t>, std::uint64_t,
                                                     const tensor::Device&);
template Result<tensor::Tensor> extend<std::uint32_t>(const tensor::Tensor&,
                                                      const std::vector<std::pair<std::uint64_t, std::uint32_t>>&,
                                                      std::uint64_t, std::span<const std::uint32_t>, std::uint64_t,
                                                      const tensor::Device&);
template Result<tensor::Tensor> extend<std::int64_t>(const tensor::Tensor&,
                                                     const std::vector<std::pair<std::uint64_t, std::int64_t>>&,
                                                     std::uint64_t, std::span<const std::int64_t>, std::uint64_t,
                                                     const tensor::Device&);

graph::MapKey BranchPages::root_key(std::uint64_t root) noexcept {
  return static_cast<graph::MapKey>(bit_reversed(root)) << 64;
}

graph::MapKey BranchPages::page_key(std::uint64_t root, std::uint64_t page) noexcept {
  return (static_cast<graph::MapKey>(bit_reversed(root)) << 64) | bit_reversed(page);
}

void BranchPages::apply(const WritePages& capture) {
  for (const auto& [key, h] : capture.host_pages) {
    const graph::MapKey k = page_key(key.first, key.second);
    const std::uint64_t* old = host_pages_.get(k);
    const std::uint64_t before = old ? *old : 0;
    const std::uint64_t v = std::max(before, h.page_bytes);
    host_pages_.insert_cow(k, v);
    owned_bytes_ = types::sat_add(owned_bytes_, v - before);
  }
  const std::uint64_t ps = machvm::page_size();
  for (const auto& [root, w] : capture.roots) {
    const BranchRoot* known = roots_.get(root_key(root));
    const std::uint64_t base = known ? known->base_length : (w.born ? 0 : w.initial_length);
    const std::uint64_t extent = known ? known->extent : base;
    if (w.final_length > extent) owned_bytes_ = types::sat_add(owned_bytes_, w.final_length - extent);
    for (std::uint64_t p : w.changed_pages) {
      std::uint64_t offset = 0;
      if (__builtin_mul_overflow(p, ps, &offset) || offset >= base) continue;
      const graph::MapKey k = page_key(root, p);
      if (changed_pages_.contains(k)) continue;
      changed_pages_.insert_cow(k, true);
      owned_bytes_ = types::sat_add(owned_bytes_, ps);
    }
    roots_.insert_cow(root_key(root), BranchRoot{base, std::max(extent, w.final_length)});
  }
}

}  // namespace qv::gpu::metal_pages
