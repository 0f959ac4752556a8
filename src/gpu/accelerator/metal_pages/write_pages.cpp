#include "gpu/accelerator/metal_pages/write_pages.h"

#include <cstring>

namespace qv::gpu::metal_pages {

namespace {

thread_local std::optional<WritePages> tl_capture;
thread_local bool tl_exclusive = false;

template <typename Pages>
void record(const MappingIdentity& identity, bool born, std::uint64_t new_length, const Pages& pages) {
  std::optional<WritePages>& capture = tl_capture;
  if (!capture) return;
  auto [it, inserted] = capture->roots.try_emplace(identity.root);
  RootWrite& w = it->second;
  if (inserted) {
    w.initial_length = born ? 0 : identity.length;
    w.final_length = identity.length;
    w.born = born;
  }
  w.final_length = std::max(w.final_length, new_length);
  const std::uint64_t ps = machvm::page_size();
  for (std::uint64_t p : pages) {
    std::uint64_t offset = 0;
    // Pages past the first length are new: the root's birth covers them.
    if (!__builtin_mul_overflow(p, ps, &offset) && offset < w.initial_length) w.changed_pages.insert(p);
  }
}

}  // namespace

std::optional<WritePages>& write_capture() { return tl_capture; }
bool& exclusive_write() { return tl_exclusive; }

WritePages::~WritePages() {
  for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
    auto* base = static_cast<std::uint8_t*>(u->buffer->contents());
    for (std::size_t i = u->offsets.size(); i-- > 0;) {
      std::memcpy(base + u->offsets[i], u->old_bytes.data() + i * u->width, u->width);
    }
    if (u->restore_length) restore_registered_length(u->buffer->contents(), *u->restore_length);
  }
}

RetirementEvents WritePages::retirement_events() const {
  RetirementEvents out;
  const std::uint64_t ps = machvm::page_size();
  for (const auto& [root, w] : roots) {
    if (w.born) out.births.push_back({0, root, 0, 0, 0, 0});
    else if (w.initial_length < w.final_length) out.births.push_back({0, root, 0, 0, 0, w.initial_length / ps});
  }
  for (const auto& [root, w] : roots) {
    if (w.retired_bytes != 0) {
      out.retirements.emplace_back(PageKey{0, root, 0, 0, 0, UINT64_MAX}, w.retired_bytes);
      continue;
    }
    for (std::uint64_t p : w.changed_pages) out.retirements.emplace_back(PageKey{0, root, 0, 0, 0, p}, ps);
  }
  for (const auto& [key, h] : host_pages) {
    out.retirements.emplace_back(PageKey{1, key.first, 0, 0, 0, key.second}, h.existing ? h.page_bytes : 0);
  }
  return out;
}

void record_write(const MappingIdentity& identity, bool born, std::uint64_t new_length,
                  std::span<const std::uint64_t> pages) {
  record(identity, born, new_length, pages);
}

void record_write(const MappingIdentity& identity, bool born, std::uint64_t new_length,
                  const std::set<std::uint64_t>& pages) {
  record(identity, born, new_length, pages);
}

void record_host_pages(std::span<const std::uint64_t> pages, std::uint64_t host_root, std::uint64_t page_bytes,
                       std::uint64_t rows_per_page, std::uint64_t old_rows) {
  std::optional<WritePages>& capture = tl_capture;
  if (!capture) return;
  for (std::uint64_t p : pages) {
    HostPageWrite& h = capture->host_pages[{host_root, p}];
    h.page_bytes = std::max(h.page_bytes, page_bytes);
    std::uint64_t first = 0;
    if (__builtin_mul_overflow(p, rows_per_page, &first)) first = UINT64_MAX;
    if (first < old_rows) h.existing = true;
  }
}

}  // namespace qv::gpu::metal_pages
