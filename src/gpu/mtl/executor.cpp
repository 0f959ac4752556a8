#include "gpu/mtl/executor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <mutex>
#include <vector>

namespace qv::gpu::mtl {

namespace ctx = boost::context;

namespace {

// Lane stacks: small, with a guard page below, kept per worker thread and
// reused by every group it runs.
constexpr std::size_t kLaneStack = 64 * 1024;

struct StackPool {
  std::vector<void*> free;
  std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ~StackPool() {
    for (void* p : free) ::munmap(p, kLaneStack + guard);
  }
};
thread_local StackPool tl_stacks;

struct PooledStack {
  ctx::stack_context allocate() {
    StackPool& pool = tl_stacks;
    void* base = nullptr;
    if (!pool.free.empty()) {
      base = pool.free.back();
      pool.free.pop_back();
    } else {
      base = ::mmap(nullptr, kLaneStack + pool.guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      ::mprotect(base, pool.guard, PROT_NONE);
    }
    ctx::stack_context sc;
    sc.size = kLaneStack;
    sc.sp = static_cast<char*>(base) + pool.guard + kLaneStack;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    StackPool& pool = tl_stacks;
    pool.free.push_back(static_cast<char*>(sc.sp) - kLaneStack - pool.guard);
  }
};

struct Lane {
  ctx::fiber self;  // the lane, while it is parked
  ctx::fiber sink;  // the group's scheduler, while the lane runs
  bool done = false;
};

thread_local Lane* tl_lane = nullptr;

std::optional<std::string> run_group_on_lanes(const KernelEntry& k, const DispatchArgs& a, std::uint32_t group,
                                              bool strict) {
  const std::uint32_t n = a.group_size;
  std::vector<Lane> lanes(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    Lane* lane = &lanes[i];
    lane->self = ctx::fiber(std::allocator_arg, PooledStack{}, [lane, &k, &a, group, i](ctx::fiber&& sink) {
      lane->sink = std::move(sink);
      k.run_lane(a, group, i);
      lane->done = true;
      return std::move(lane->sink);
    });
  }
  std::optional<std::string> failure;
  std::uint32_t alive = n;
  std::uint32_t barrier = 0;
  while (alive > 0) {
    std::uint32_t parked = 0;
    for (Lane& lane : lanes) {
      if (lane.done) continue;
      tl_lane = &lane;
      lane.self = std::move(lane.self).resume();
      if (lane.done) --alive;
      else ++parked;
    }
    tl_lane = nullptr;
    if (parked == 0) break;
    ++barrier;
    // Every lane must reach every barrier; one that left the kernel first
    // makes the group's behaviour undefined on a real device.
    if (parked != n && strict && !failure) {
      failure = fmt::format("kernel {}: barrier divergence in threadgroup {}: {} of {} lanes reached barrier {}",
                            k.name, group, parked, n, barrier);
      break;
    }
  }
  return failure;  // parked lanes left behind are unwound as `lanes` goes
}

}  // namespace

void lane_barrier() {
  Lane* lane = tl_lane;
  if (lane == nullptr) return;  // a lane of a group run as one loop never parks
  lane->sink = std::move(lane->sink).resume();
}

std::optional<std::string> run_dispatch(const KernelEntry& k, const DispatchArgs& args, ExecutionMode mode,
                                        bool strict) {
  const std::uint32_t groups = args.group_count;
  if (!k.barriers) {
    if (mode == ExecutionMode::Serial || groups == 1) {
      for (std::uint32_t g = 0; g < groups; ++g) k.run_group(args, g);
    } else {
      tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, groups), [&](const tbb::blocked_range<std::uint32_t>& r) {
        for (std::uint32_t g = r.begin(); g != r.end(); ++g) k.run_group(args, g);
      });
    }
    return std::nullopt;
  }
  if (mode == ExecutionMode::Serial || groups == 1) {
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (auto f = run_group_on_lanes(k, args, g, strict)) return f;
    }
    return std::nullopt;
  }
  std::mutex mutex;
  std::optional<std::string> first;
  std::uint32_t first_group = UINT32_MAX;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, groups), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t g = r.begin(); g != r.end(); ++g) {
      if (auto f = run_group_on_lanes(k, args, g, strict)) {
        std::lock_guard lock(mutex);
        // The lowest failing group, as the serial order would report it.
        if (g < first_group) {
          first_group = g;
          first = std::move(f);
        }
      }
    }
  });
  return first;
}

}  // namespace qv::gpu::mtl
