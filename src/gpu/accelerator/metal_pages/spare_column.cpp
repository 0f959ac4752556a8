#include "gpu/accelerator/metal_pages/spare_column.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "gpu/accelerator/metal_pages/fresh_bytes.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/metal_pages/write_pages.h"

namespace qv::gpu::metal_pages {

using types::ErrorCode;
using types::fail;

namespace {

thread_local std::uint64_t tl_spare_pages = 0;
thread_local std::uint64_t tl_spare_writes = 0;

std::uintptr_t key_of(const BufferRef& b) { return reinterpret_cast<std::uintptr_t>(b->contents()); }

std::uint64_t copies_of(const BufferRef& b) {
  const std::optional<MappingInfo> info = lookup(b->contents());
  return info ? info->copies : UINT64_MAX;
}

// The spare may be written: only its slot holds it, its mapping backs no
// other buffer, no mapping was made from it since it was made, and its
// mapping can hold `bytes` (it is lengthened there when shorter).
// A generation before still waiting to be freed in the background may be
// the last other holder of the spare or its mapping: its drop is waited for,
// so the road taken does not depend on how far the background thread got
// (not the host memory its drop leaves behind, which holds no buffer).
bool writable(const SpareSlot& slot, std::uint64_t bytes) {
  if (!slot.spare) return false;
  wait_for_holds();
  if (!slot.spare.unique()) return false;
  const std::optional<MappingInfo> info = lookup(slot.spare->contents());
  return info && info->mapping.use_count() == 1 && info->copies == slot.spare_copies && info->capacity >= bytes;
}

// The pages of the elements [begin, end) of width w, appended to `pages`.
void add_range_pages(std::vector<std::uint64_t>& pages, std::uint64_t begin, std::uint64_t end, std::uint64_t w,
                     std::uint64_t ps) {
  if (begin >= end) return;
  for (std::uint64_t p = begin * w / ps, last = (end * w - 1) / ps; p <= last; ++p) pages.push_back(p);
}

// Pages gathered in ascending runs (the updates' rows ascend, the ranges
// after them too): the runs are merged, sorted only when one is not.
void sort_unique(std::vector<std::uint64_t>& pages, std::size_t second_run = 0) {
  const auto mid = pages.begin() + static_cast<std::ptrdiff_t>(std::min(second_run, pages.size()));
  if (!std::is_sorted(pages.begin(), mid) || !std::is_sorted(mid, pages.end())) {
    std::sort(pages.begin(), pages.end());
  } else {
    std::inplace_merge(pages.begin(), mid, pages.end());
  }
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
}

// Whole pages from the source into a fresh mapping of its lineage that
// shares none of them, in pieces on all cores.
Result<Mapping> private_copy(const BufferRef& source, const tensor::MetalDevice& metal, std::uint64_t used) {
  Mapping m = QV_TRY(Mapping::copy_prefix(source, metal, 0));
  copy_fresh(reinterpret_cast<std::uint8_t*>(m.address), static_cast<const std::uint8_t*>(source->contents()), used);
  return m;
}

}  // namespace

template <typename T>
Result<std::optional<SparePatch>> patch_with_spare(const tensor::Tensor& source,
                                                   const std::vector<std::pair<std::uint64_t, T>>& updates,
                                                   SpareSlots& slots, const tensor::Device& device) {
  const std::uint64_t n = source.elem_count();
  return patch_with_spare<T>(source, updates, n, std::span<const T>(), n, slots, device);
}

template <typename T>
Result<std::optional<SparePatch>> patch_with_spare(const tensor::Tensor& source,
                                                   const std::vector<std::pair<std::uint64_t, T>>& updates,
                                                   std::uint64_t from, std::span<const T> tail, std::uint64_t n,
                                                   SpareSlots& slots, const tensor::Device& device) {
  constexpr std::uint64_t w = sizeof(T);
  const tensor::MetalDevice* metal = device.as_metal();
  const std::optional<WritePages>& capture = write_capture();
  if (metal == nullptr || updates.empty() || (capture && capture->exclusive)) return std::nullopt;
  tensor::Tensor::StorageRead read = source.storage_and_layout();
  const auto* storage = std::get_if<tensor::MetalStorage>(&read.storage);
  if (storage == nullptr || read.layout.start_offset != 0 || read.layout.shape.size() != 1 ||
      tensor::dtype_width(source.dtype()) != w) {
    return std::nullopt;
  }
  const std::uint64_t had = source.elem_count();
  if (n < had || (!tail.empty() && (from < had || from > n || tail.size() > n - from))) return std::nullopt;
  // Writes only past the column's elements are an append, which the
  // ordinary road makes in place.
  if (updates.front().first >= had) return std::nullopt;
  const BufferRef& buffer = storage->buffer;
  const std::uint64_t ps = machvm::page_size();
  const std::uint64_t used = had * w;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, w, &bytes)) return std::nullopt;
  if (buffer->length() < used || buffer->length() % ps != 0) return std::nullopt;
  // The pages written, and whether the ordinary road would copy every page
  // from the lowest written one on (the same bound it copies by).
  std::vector<std::uint64_t> own;
  own.reserve(updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (updates[i].first >= n || (i != 0 && !(updates[i - 1].first < updates[i].first))) return std::nullopt;
    const std::uint64_t page = updates[i].first * w / ps;
    if (own.empty() || own.back() != page) own.push_back(page);
  }
  const std::size_t by_row = own.size();
  add_range_pages(own, from, from + tail.size(), w, ps);
  sort_unique(own, by_row);
  const std::uint64_t pages = own.size();
  const std::uint64_t source_pages = buffer->length() / ps;
  const std::uint64_t lowest = updates.front().first * w / ps;
  const std::uint64_t fewest = tl_spare_pages != 0 ? tl_spare_pages : 64;
  if (source_pages - lowest < fewest || 2 * pages <= source_pages - lowest) return std::nullopt;
  const std::uint64_t length = QV_TRY(rounded_bytes(std::max<std::uint64_t>(bytes, 1)));
  // What the new generation writes: its updates and every grown element.
  const std::size_t before_growth = own.size();
  add_range_pages(own, had, n, w, ps);
  sort_unique(own, before_growth);

  std::uint64_t spare_before = 0, spare_after = 0;
  bool in_place = false;
  std::shared_ptr<SpareSlot> slot;
  if (auto it = slots.find(key_of(buffer)); it != slots.end() && it->second->column.same(buffer)) {
    slot = it->second;
    slots.erase(it);
    if (slot->spare) spare_before = slot->spare->length();
  }
  // The column replaced is the new one's spare when this road made it and
  // nothing was made from it since (asked before the copy below makes one).
  const bool keep_source = slot && copies_of(buffer) == slot->column_copies;
  auto next = std::make_shared<SpareSlot>();
  next->lag.reserve(updates.size());
  for (const auto& u : updates) {
    if (u.first < had) next->lag.push_back(u.first);
  }
  next->grown_from = had;
  // The grown elements: zero where the run does not reach, then the
  // updates and the run, in the ordinary road's order.
  const auto write_own = [&](std::uint8_t* base) {
    const std::uint64_t run_end = tail.empty() ? n : from + tail.size();
    const std::uint64_t zero_to = tail.empty() ? n : from;
    if (zero_to > had) zero_fresh(base + had * w, (zero_to - had) * w);
    if (n > run_end) zero_fresh(base + run_end * w, (n - run_end) * w);
    for (const auto& [row, value] : updates) std::memcpy(base + row * w, &value, w);
    if (!tail.empty()) copy_fresh(base + from * w, reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size() * w);
  };
  if (slot && slot->spare && !slot->taken.exchange(true) && writable(*slot, length)) {
    BufferRef spare = slot->spare;
    const std::uint64_t spare_length = spare->length();
    std::uint64_t spare_copies = slot->spare_copies;
    if (spare_length < length) {
      // Lengthened over its own mapping, which no other buffer or mapping
      // shows (checked above): a count of copies made from it starts afresh.
      const std::optional<MappingInfo> info = lookup(spare->contents());
      std::shared_ptr<Mapping> owner = info ? info->mapping.lock() : nullptr;
      if (!owner) return fail(ErrorCode::Internal, "a spare buffer has no mapping owner");
      spare = QV_TRY(Mapping::owned_buffer(std::move(owner), *metal, length, "quorvanta column beside a spare", bytes));
      spare_copies = copies_of(spare);
    }
    // The spare catches up with the column at the elements the last write
    // changed or grew, then takes this write's.
    auto* base = static_cast<std::uint8_t*>(spare->contents());
    const auto* now = static_cast<const std::uint8_t*>(buffer->contents());
    std::vector<std::uint64_t> written;
    written.reserve(slot->lag.size() + own.size());
    for (std::uint64_t row : slot->lag) {
      std::memcpy(base + row * w, now + row * w, w);
      if (written.empty() || written.back() != row * w / ps) written.push_back(row * w / ps);
    }
    // Up to the column's length now: a growth that wrote nothing keeps its
    // buffer, so it may have passed what the slot recorded.
    if (had > slot->grown_from) {
      copy_fresh(base + slot->grown_from * w, now + slot->grown_from * w, (had - slot->grown_from) * w);
      add_range_pages(written, slot->grown_from, had, w, ps);
    }
    write_own(base);
    const std::size_t caught_up = written.size();
    written.insert(written.end(), own.begin(), own.end());
    sort_unique(written, caught_up);
    const std::optional<MappingInfo> info = lookup(base);
    if (info) {
      record_write(MappingIdentity{{}, info->capacity, spare_length, info->root}, false, spare->length(), written);
    }
    next->column = std::move(spare);
    next->column_copies = spare_copies;
    in_place = true;
    ++tl_spare_writes;
  } else {
    Mapping m = QV_TRY(private_copy(buffer, *metal, used));
    write_own(reinterpret_cast<std::uint8_t*>(m.address));
    const std::uint64_t capacity = m.capacity, taken = m.length, root = m.root;
    // At least as long as the column (its upload may have left room past
    // its rows), with only its rows written, so later appends may grow it
    // in place.
    m.length = std::max(buffer->length(), length);
    next->column = QV_TRY(Mapping::buffer(std::move(m), *metal, bytes, "quorvanta column beside a spare"));
    std::vector<std::uint64_t> all(next->column->length() / ps);
    for (std::uint64_t p = 0; p < all.size(); ++p) all[p] = p;
    record_write(MappingIdentity{{}, capacity, taken, root}, false, next->column->length(),
                 std::span<const std::uint64_t>(all));
    next->column_copies = copies_of(next->column);
  }
  if (keep_source) {
    next->spare = buffer;
    // Counting the copy above, which shares none of its pages.
    next->spare_copies = copies_of(buffer);
    spare_after = buffer->length();
  }
  SparePatch out{tensor::Tensor::from_storage(tensor::MetalStorage{next->column, *metal, n, source.dtype()},
                                              source.dtype(), {n}, device),
                 spare_before, spare_after, in_place};
  slots.insert_or_assign(key_of(next->column), std::move(next));
  return std::optional<SparePatch>(std::move(out));
}

std::uint64_t prune_spare_slots(SpareSlots& slots, const std::vector<std::uintptr_t>& kept) {
  std::uint64_t freed = 0;
  for (auto it = slots.begin(); it != slots.end();) {
    if (std::binary_search(kept.begin(), kept.end(), it->first) && it->second->column &&
        key_of(it->second->column) == it->first) {
      ++it;
      continue;
    }
    if (it->second->spare) freed += it->second->spare->length();
    it = slots.erase(it);
  }
  return freed;
}

namespace testing {
void spare_pages(std::uint64_t pages) { tl_spare_pages = pages; }
std::uint64_t spare_writes() { return tl_spare_writes; }
}  // namespace testing

template Result<std::optional<SparePatch>> patch_with_spare<std::uint8_t>(
    const tensor::Tensor&, const std::vector<std::pair<std::uint64_t, std::uint8_t>>&, SpareSlots&,
    const tensor::Device&);
template Result<std::optional<SparePatch>> patch_with_spare<std::uint32_t>(
    const tensor::Tensor&, const std::vector<std::pair<std::uint64_t, std::uint32_t>>&, SpareSlots&,
    const tensor::Device&);
template Result<std::optional<SparePatch>> patch_with_spare<std::int64_t>(
    const tensor::Tensor&, const std::vector<std::pair<std::uint64_t, std::int64_t>>&, SpareSlots&,
    const tensor::Device&);
template Result<std::optional<SparePatch>> patch_with_spare<std::uint8_t>(
    const tensor::Tensor&, const std::vector<std::pair<std::uint64_t, std::uint8_t>>&, std::uint64_t,
    std::span<const std::uint8_t>, std::uint64_t, SpareSlots&, const tensor::Device&);
template Result<std::optional<SparePatch>> patch_with_spare<std::uint32_t>(
    const tensor::Tensor&, const std::vector<std::pair<std::uint64_t, std::uint32_t>>&, std::uint64_t,
    std::span<const std::uint32_t>, std::uint64_t, SpareSlots&, const tensor::Device&);
template Result<std::optional<SparePatch>> patch_with_spare<std::int64_t>(
    const tensor::Tensor&, const std::vector<std::pair<std::uint64_t, std::int64_t>>&, std::uint64_t,
    std::span<const std::int64_t>, std::uint64_t, SpareSlots&, const tensor::Device&);

}  // namespace qv::gpu::metal_pages
