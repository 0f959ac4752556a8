#include "gpu/machvm/machvm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "types/dcheck.h"
#include "types/mutex.h"

namespace qv::gpu::machvm {

namespace {

// Every reservation is a window onto a range of one sparse memfd that no
// other reservation was born with. Shared remapping maps another
// reservation's file pages into the window; a range's file pages are punched
// out once neither its own reservation nor any window onto it is left, so a
// page lives as long as any reservation still shows it.
//
// A released reservation whose pages no other shows is kept, mapped, with its
// written pages zeroed in place, and handed to the next reservation of its
// size: a fresh file page costs a fault that allocates, zeroes and files it
// under one page-cache lock, about twenty times the memset that zeroes a page
// already mapped. What is kept is bounded (kKeptRanges, kKeptBytes): pages
// past the bound go back to the system as before. A kept reservation goes to
// the taker it fits best; the pages it holds past what the taker means to use
// stay with it (a column's growth may take them) and are counted against the
// same bound until it is released: punching them out would put that cost on
// the allocating thread.
struct Backing {
  int fd;
  std::uint64_t offset;
  std::uint64_t size;
  ~Backing() {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(size));
  }
};

// Pages [first, first + pages) of a reservation shown from another range.
struct Extent {
  std::shared_ptr<Backing> backing;
  std::uint64_t backing_page;
  std::uint64_t pages;
};

struct Region {
  std::uint64_t size = 0;
  std::shared_ptr<Backing> own;
  std::map<std::uint64_t, Extent> foreign;  // by first page
  // Zeroed pages it was handed past the bytes its taker meant to use.
  std::uint64_t spare_bytes = 0;
};

// A released reservation waiting for the next of its size: mapped at
// `address`, showing only its own pages, every one of them zero.
struct Kept {
  std::uint64_t address = 0;
  Region region;
  std::uint64_t data_bytes = 0;  // file pages it holds
  std::uint64_t data_end = 0;    // from its start to the end of the last one
};

struct Vm {
  types::Mutex mutex;
  int fd QV_GUARDED_BY(mutex) = -1;
  std::uint64_t next_offset QV_GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, Region> regions QV_GUARDED_BY(mutex);  // by address
  std::uint64_t live_backings QV_GUARDED_BY(mutex) = 0;
  std::vector<Kept> kept QV_GUARDED_BY(mutex);  // most recently released last
  std::uint64_t kept_bytes QV_GUARDED_BY(mutex) = 0;
  // Released reservations being zeroed outside the lock, bound for `kept`,
  // and the bytes of pages they may keep.
  std::uint64_t kept_pending QV_GUARDED_BY(mutex) = 0;
  std::uint64_t kept_pending_bytes QV_GUARDED_BY(mutex) = 0;
  // Pages handed out with kept reservations past their takers' use.
  std::uint64_t spare_bytes QV_GUARDED_BY(mutex) = 0;
};

Vm& vm() {
  static Vm* v = new Vm();  // lives to the end: releases may run during exit
  return *v;
}

bool ensure_fd(Vm& v) QV_REQUIRES(v.mutex) {
  if (v.fd >= 0) return true;
  v.fd = ::memfd_create("quorvanta-vm", MFD_CLOEXEC);
  return v.fd >= 0;
}

// The reservation holding [address, address + size), or none.
Region* region_of(Vm& v, std::uint64_t address, std::uint64_t size, std::uint64_t* base) QV_REQUIRES(v.mutex) {
  auto it = v.regions.upper_bound(address);
  if (it == v.regions.begin()) return nullptr;
  --it;
  const std::uint64_t start = it->first;
  if (address - start > it->second.size || size > it->second.size - (address - start)) return nullptr;
  *base = start;
  return &it->second;
}

// Drops whatever foreign extents cover pages [first, end).
void carve(Region& r, std::uint64_t first, std::uint64_t end) {
  auto it = r.foreign.upper_bound(first);
  if (it != r.foreign.begin()) --it;
  while (it != r.foreign.end() && it->first < end) {
    const std::uint64_t start = it->first;
    const std::uint64_t stop = start + it->second.pages;
    if (stop <= first) {
      ++it;
      continue;
    }
    Extent e = it->second;
    it = r.foreign.erase(it);
    if (start < first) r.foreign.emplace(start, Extent{e.backing, e.backing_page, first - start});
    if (stop > end) r.foreign.emplace(end, Extent{e.backing, e.backing_page + (end - start), stop - end});
  }
}

// The backing of page p of r and how many pages from p share it contiguously
// (bounded by `limit`).
Extent backing_run(const Region& r, std::uint64_t p, std::uint64_t limit) {
  auto it = r.foreign.upper_bound(p);
  if (it != r.foreign.begin()) {
    auto prev = std::prev(it);
    if (p < prev->first + prev->second.pages) {
      const std::uint64_t n = std::min(limit, prev->first + prev->second.pages - p);
      return Extent{prev->second.backing, prev->second.backing_page + (p - prev->first), n};
    }
  }
  const std::uint64_t next = it == r.foreign.end() ? limit + p : std::min(limit + p, it->first);
  return Extent{r.own, p, next - p};
}

void punch(int fd, std::uint64_t offset, std::uint64_t bytes) {
  if (bytes != 0) {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(bytes));
  }
}

struct Held {
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;  // from the range's start
};

// Zeroes the first `budget` bytes of file pages [offset, offset + size)
// holds, through the mapping of that range at `address`, and punches out the
// rest. Holes are left alone: they read as zero, and writing them would
// allocate.
Held zero_held_pages(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t address, std::uint64_t budget) {
  Held held;
  const auto end = static_cast<off_t>(offset + size);
  for (auto at = static_cast<off_t>(offset); at < end;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    if (held.bytes == budget) {
      punch(fd, static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(end - data));
      break;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    const std::uint64_t from = static_cast<std::uint64_t>(data) - offset;
    const std::uint64_t run = std::min(static_cast<std::uint64_t>(hole - data), budget - held.bytes);
    std::memset(reinterpret_cast<void*>(address + from), 0, run);
    held.bytes += run;
    held.end = from + run;
    at = static_cast<off_t>(offset + held.end);
  }
  return held;
}

bool map_fixed(const Vm& v, std::uint64_t address, std::uint64_t bytes, std::uint64_t file_offset)
    QV_REQUIRES(v.mutex) {
  void* got = ::mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, v.fd,
                     static_cast<off_t>(file_offset));
  return got != MAP_FAILED;
}

}  // namespace

Task task_self() noexcept { return 1; }
Host host_self() noexcept { return 1; }
void port_deallocate(Host) noexcept {}

std::uint64_t page_size() noexcept { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

KernReturn allocate(Task task, std::uint64_t* address, std::uint64_t size, int flags) noexcept {
  return allocate_expecting(task, address, size, flags, size);
}

KernReturn allocate_expecting(Task task, std::uint64_t* address, std::uint64_t size, int flags,
                              std::uint64_t expected) noexcept {
  if (task != task_self() || address == nullptr) return kInvalidArgument;
  if ((flags & kFlagsAnywhere) == 0) return kInvalidArgument;  // fixed placement is not offered
  const std::uint64_t ps = page_size();
  if (size == 0 || size > UINT64_MAX - ps) return kInvalidArgument;
  const std::uint64_t bytes = (size + ps - 1) / ps * ps;
  const std::uint64_t wanted = std::min(bytes, expected > bytes - ps ? bytes : (expected + ps - 1) / ps * ps);
  Vm& v = vm();
  types::LockGuard lock(v.mutex);
  {
    // Of the kept ones of this size, the one holding the fewest pages past
    // the bytes wanted; else the one holding the most below them.
    std::optional<std::size_t> best;
    for (std::size_t i = v.kept.size(); i-- > 0;) {
      const Kept& k = v.kept[i];
      if (k.region.size != bytes) continue;
      if (!best) {
        best = i;
        continue;
      }
      const Kept& b = v.kept[*best];
      const bool covers = k.data_end >= wanted, best_covers = b.data_end >= wanted;
      if (covers != best_covers ? covers : (covers ? k.data_end < b.data_end : k.data_end > b.data_end)) best = i;
    }
    if (best) {
      Kept k = std::move(v.kept[*best]);
      v.kept.erase(v.kept.begin() + static_cast<std::ptrdiff_t>(*best));
      v.kept_bytes -= k.data_bytes;
      k.region.spare_bytes = std::min(k.data_bytes, k.data_end - std::min(k.data_end, wanted));
      v.spare_bytes += k.region.spare_bytes;
      *address = k.address;
      v.regions.emplace(k.address, std::move(k.region));
      return kSuccess;
    }
  }
  if (!ensure_fd(v)) return kResourceShortage;
  if (v.next_offset > static_cast<std::uint64_t>(INT64_MAX) - bytes) return kNoSpace;
  const std::uint64_t offset = v.next_offset;
  if (::ftruncate(v.fd, static_cast<off_t>(offset + bytes)) != 0) return kResourceShortage;
  void* got =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, v.fd, static_cast<off_t>(offset));
  if (got == MAP_FAILED) return kNoSpace;
  v.next_offset = offset + bytes;
  Region r;
  r.size = bytes;
  // Runs under the lock: every release happens inside a call that holds it
  // (the analysis cannot see who calls a deleter, so it is told).
  r.own = std::shared_ptr<Backing>(new Backing{v.fd, offset, bytes}, [](Backing* b) QV_REQUIRES(vm().mutex) {
    QV_DCHECK(vm().live_backings > 0);
    --vm().live_backings;
    delete b;
  });
  ++v.live_backings;
  const auto at = reinterpret_cast<std::uint64_t>(got);
  v.regions.emplace(at, std::move(r));
  *address = at;
  return kSuccess;
}

KernReturn remap(Task target_task, std::uint64_t* target_address, std::uint64_t size, std::uint64_t mask, int flags,
                 Task source_task, std::uint64_t source_address, bool copy, int* current_protection,
                 int* max_protection, int inheritance) noexcept {
  (void)inheritance;
  if (target_task != task_self() || source_task != task_self() || target_address == nullptr) return kInvalidArgument;
  // Only placement over an existing reservation is offered.
  if ((flags & kFlagsOverwrite) == 0 || (flags & kFlagsAnywhere) != 0 || mask != 0) return kInvalidArgument;
  const std::uint64_t ps = page_size();
  const std::uint64_t target = *target_address;
  if (size == 0 || size % ps != 0 || target % ps != 0 || source_address % ps != 0) return kInvalidArgument;
  Vm& v = vm();
  types::LockGuard lock(v.mutex);
  std::uint64_t tbase = 0;
  std::uint64_t sbase = 0;
  Region* t = region_of(v, target, size, &tbase);
  Region* s = region_of(v, source_address, size, &sbase);
  if (t == nullptr || s == nullptr) return kInvalidAddress;
  if (source_address < target + size && target < source_address + size) return kInvalidArgument;
  const std::uint64_t tp = (target - tbase) / ps;
  const std::uint64_t sp = (source_address - sbase) / ps;
  const std::uint64_t n = size / ps;
  if (copy) {
    // The target's own pages, filled with the source's bytes now: a private
    // copy that later writes to either side never reach the other.
    carve(*t, tp, tp + n);
    if (!map_fixed(v, target, size, t->own->offset + tp * ps)) return kNoSpace;
    std::memcpy(reinterpret_cast<void*>(target), reinterpret_cast<const void*>(source_address), size);
  } else {
    std::map<std::uint64_t, Extent> runs;  // by target page, collected before the target changes
    for (std::uint64_t done = 0; done < n;) {
      Extent e = backing_run(*s, sp + done, n - done);
      runs.emplace(tp + done, e);
      done += e.pages;
    }
    carve(*t, tp, tp + n);
    for (auto& [page, e] : runs) {
      if (!map_fixed(v, tbase + page * ps, e.pages * ps, e.backing->offset + e.backing_page * ps)) return kNoSpace;
      if (e.backing != t->own || e.backing_page != page) t->foreign.emplace(page, std::move(e));
    }
  }
  if (current_protection) *current_protection = PROT_READ | PROT_WRITE;
  if (max_protection) *max_protection = PROT_READ | PROT_WRITE;
  return kSuccess;
}

KernReturn region_runs(Task task, std::uint64_t address, std::uint64_t size, std::vector<std::uint64_t>* runs) {
  if (task != task_self() || runs == nullptr) return kInvalidArgument;
  const std::uint64_t ps = page_size();
  if (size == 0 || size % ps != 0 || address % ps != 0) return kInvalidArgument;
  Vm& v = vm();
  types::LockGuard lock(v.mutex);
  std::uint64_t base = 0;
  const Region* r = region_of(v, address, size, &base);
  if (r == nullptr) return kInvalidAddress;
  runs->clear();
  const std::uint64_t first = (address - base) / ps;
  const std::uint64_t n = size / ps;
  for (std::uint64_t done = 0; done < n;) {
    const Extent e = backing_run(*r, first + done, n - done);
    runs->push_back(e.pages);
    done += e.pages;
  }
  return kSuccess;
}

KernReturn region_own(Task task, std::uint64_t address, std::uint64_t size, bool* own) {
  if (task != task_self() || own == nullptr) return kInvalidArgument;
  const std::uint64_t ps = page_size();
  if (size == 0 || size % ps != 0 || address % ps != 0) return kInvalidArgument;
  Vm& v = vm();
  types::LockGuard lock(v.mutex);
  std::uint64_t base = 0;
  const Region* r = region_of(v, address, size, &base);
  if (r == nullptr) return kInvalidAddress;
  const std::uint64_t first = (address - base) / ps;
  const Extent e = backing_run(*r, first, size / ps);
  *own = e.backing == r->own && e.backing_page == first && e.pages == size / ps;
  return kSuccess;
}

KernReturn deallocate(Task task, std::uint64_t address, std::uint64_t size) noexcept {
  if (task != task_self()) return kInvalidArgument;
  const std::uint64_t ps = page_size();
  if (size > UINT64_MAX - ps) return kInvalidArgument;
  const std::uint64_t bytes = (size + ps - 1) / ps * ps;
  Vm& v = vm();
  Region r;
  int fd = -1;
  std::uint64_t budget = 0;
  {
    types::LockGuard lock(v.mutex);
    auto it = v.regions.find(address);
    if (it == v.regions.end() || it->second.size != bytes) return kInvalidAddress;
    // Kept only while no other reservation shows its pages: those must keep
    // their bytes.
    v.spare_bytes -= std::exchange(it->second.spare_bytes, 0);
    budget = kKeptBytes - std::min(kKeptBytes, v.kept_bytes + v.kept_pending_bytes + v.spare_bytes);
    const bool keep = it->second.own.use_count() == 1 && v.kept.size() + v.kept_pending < kKeptRanges && budget != 0;
    if (!keep) {
      ::munmap(reinterpret_cast<void*>(address), bytes);
      v.regions.erase(it);
      return kSuccess;
    }
    r = std::move(it->second);
    v.regions.erase(it);
    // Its own pages shown everywhere again, so that zeroing through the
    // mapping never reaches another range's pages.
    bool mapped = true;
    for (const auto& [page, e] : r.foreign) {
      mapped = mapped && map_fixed(v, address + page * ps, e.pages * ps, r.own->offset + page * ps);
    }
    r.foreign.clear();
    if (!mapped) {
      ::munmap(reinterpret_cast<void*>(address), bytes);
      r = Region();
      return kSuccess;
    }
    ++v.kept_pending;
    v.kept_pending_bytes += budget;
    fd = v.fd;
  }
  // Outside the lock: the range is in no table and no other reservation
  // shows its pages, so nothing else reaches them.
  const Held held = zero_held_pages(fd, r.own->offset, bytes, address, budget);
  types::LockGuard lock(v.mutex);
  --v.kept_pending;
  v.kept_pending_bytes -= budget;
  v.kept_bytes += held.bytes;
  v.kept.push_back(Kept{address, std::move(r), held.bytes, held.end});
  return kSuccess;
}

void release_kept() noexcept {
  Vm& v = vm();
  types::LockGuard lock(v.mutex);
  for (Kept& k : v.kept) ::munmap(reinterpret_cast<void*>(k.address), k.region.size);
  v.kept.clear();  // their file pages punched out as their ranges go
  v.kept_bytes = 0;
}

KernReturn host_statistics64(Host host, int flavor, VmStatistics64* info, std::uint32_t* count) noexcept {
  if (host != host_self() || flavor != kHostVmInfo64 || info == nullptr || count == nullptr) {
    return kInvalidArgument;
  }
  if (*count < kVmStatistics64Count) return kInvalidArgument;
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return kResourceShortage;
  std::uint64_t free_kb = 0, active_kb = 0, inactive_kb = 0, locked_kb = 0, total_kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemFree: %llu", &kb) == 1) free_kb = kb;
    else if (std::sscanf(line, "Active: %llu", &kb) == 1) active_kb = kb;
    else if (std::sscanf(line, "Inactive: %llu", &kb) == 1) inactive_kb = kb;
    else if (std::sscanf(line, "Unevictable: %llu", &kb) == 1) locked_kb = kb;
    else if (std::sscanf(line, "MemTotal: %llu", &kb) == 1) total_kb = kb;
  }
  std::fclose(f);
  const std::uint64_t per_page = page_size() / 1024;
  if (per_page == 0) return kResourceShortage;
  info->free_count = free_kb / per_page;
  info->active_count = active_kb / per_page;
  info->inactive_count = inactive_kb / per_page;
  info->wire_count = locked_kb / per_page;
  info->total_count = total_kb / per_page;
  *count = kVmStatistics64Count;
  return kSuccess;
}

VmCensus census() noexcept {
  Vm& v = vm();
  types::LockGuard lock(v.mutex);
  return VmCensus{v.regions.size(), v.live_backings - v.kept.size() - v.kept_pending, v.kept.size(), v.kept_bytes,
                  v.spare_bytes};
}

}  // namespace qv::gpu::machvm
