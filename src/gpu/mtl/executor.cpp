#include "gpu/mtl/executor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <fmt/format.h>
#include <tbb/blocked_range.h>

#include <vector>

#include "types/sanitizers.h"

#if QV_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if QV_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "types/dcheck.h"
#include "types/mutex.h"
#include "types/parallel.h"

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
      base = ::mmap(nullptr, kLaneStack + pool.guard, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
#if QV_TSAN
  void* tsan_fiber = nullptr;
#endif
};

thread_local Lane* tl_lane = nullptr;

// The sanitizers are told of every switch between the scheduler's stack and
// a lane's, so that they follow the lanes as they follow threads.
#if QV_ASAN
thread_local const void* tl_scheduler_bottom = nullptr;
thread_local std::size_t tl_scheduler_size = 0;
#endif
#if QV_TSAN
thread_local void* tl_scheduler_fiber = nullptr;
#endif

// Scheduler to lane.
void enter_lane(Lane& lane) {
#if QV_TSAN
  tl_scheduler_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(lane.tsan_fiber, 0);
#endif
#if QV_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, lane.stack_bottom, lane.stack_size);
  lane.self = std::move(lane.self).resume();
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  lane.self = std::move(lane.self).resume();
#endif
}

// First thing on a lane's stack.
void lane_started() {
#if QV_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &tl_scheduler_bottom, &tl_scheduler_size);
#endif
}

// Lane to scheduler, the lane to be resumed later (or never, when `last`).
void leave_lane(Lane& lane, bool last) {
#if QV_TSAN
  __tsan_switch_to_fiber(tl_scheduler_fiber, 0);
#endif
#if QV_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(last ? nullptr : &fake, tl_scheduler_bottom, tl_scheduler_size);
  if (last) return;  // the lambda returns to the scheduler next
  lane.sink = std::move(lane.sink).resume();
  __sanitizer_finish_switch_fiber(fake, &tl_scheduler_bottom, &tl_scheduler_size);
#else
  if (!last) lane.sink = std::move(lane.sink).resume();
#endif
}

std::optional<std::string> run_group_on_lanes(const KernelEntry& k, const DispatchArgs& a, std::uint32_t group,
                                              bool strict) {
  const std::uint32_t n = a.group_size;
  QV_DCHECK(n > 0 && group < a.group_count);
  std::vector<Lane> lanes(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    Lane* lane = &lanes[i];
    PooledStack stacks;
    ctx::stack_context stack = stacks.allocate();
    lane->stack_bottom = static_cast<char*>(stack.sp) - stack.size;
    lane->stack_size = stack.size;
#if QV_TSAN
    lane->tsan_fiber = __tsan_create_fiber(0);
#endif
    lane->self = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack), stacks,
                            [lane, &k, &a, group, i](ctx::fiber&& sink) {
                              lane_started();
                              lane->sink = std::move(sink);
                              k.run_lane(a, group, i);
                              lane->done = true;
                              leave_lane(*lane, true);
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
      enter_lane(lane);
      if (lane.done) --alive;
      else ++parked;
    }
    tl_lane = nullptr;
    // Each lane still running stopped at the barrier.
    QV_DCHECK(parked == alive);
    if (parked == 0) break;
    ++barrier;
    // Every lane must reach every barrier; one that left the kernel first
    // makes the group's behaviour undefined on a real device. The others
    // still run to their end, so that no lane is left parked.
    if (parked != n && strict && !failure) {
      failure = fmt::format("kernel {}: barrier divergence in threadgroup {}: {} of {} lanes reached barrier {}",
                            k.name, group, parked, n, barrier);
    }
  }
#if QV_TSAN
  for (Lane& lane : lanes) __tsan_destroy_fiber(lane.tsan_fiber);
#endif
  return failure;
}

}  // namespace

void lane_barrier() {
  Lane* lane = tl_lane;
  if (lane == nullptr) return;  // a lane of a group run as one loop never parks
  QV_DCHECK(!lane->done);
  leave_lane(*lane, false);
}

std::optional<std::string> run_dispatch(const KernelEntry& k, const DispatchArgs& args, ExecutionMode mode,
                                        bool strict) {
  const std::uint32_t groups = args.group_count;
  // One group runs on the calling thread. Several go to the pool whatever
  // their thread count: a thread's work is not its count (a tile kernel's
  // 128 threads each walk thousands of rows).
  const bool inline_run = mode == ExecutionMode::Serial || groups == 1;
  if (!k.barriers || k.phased) {
    if (inline_run) {
      for (std::uint32_t g = 0; g < groups; ++g) k.run_group(args, g);
    } else {
      types::parallel_for(tbb::blocked_range<std::uint32_t>(0, groups),
                          [&](const tbb::blocked_range<std::uint32_t>& r) {
                            for (std::uint32_t g = r.begin(); g != r.end(); ++g) k.run_group(args, g);
                          });
    }
    return std::nullopt;
  }
  if (inline_run) {
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (auto f = run_group_on_lanes(k, args, g, strict)) return f;
    }
    return std::nullopt;
  }
  // The lowest failing group, as the serial order would report it.
  struct FirstFailure {
    types::Mutex mutex;
    std::optional<std::string> message QV_GUARDED_BY(mutex);
    std::uint32_t group QV_GUARDED_BY(mutex) = UINT32_MAX;
  } first;
  types::parallel_for(tbb::blocked_range<std::uint32_t>(0, groups), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t g = r.begin(); g != r.end(); ++g) {
      if (auto f = run_group_on_lanes(k, args, g, strict)) {
        types::LockGuard lock(first.mutex);
        if (g < first.group) {
          first.group = g;
          first.message = std::move(f);
        }
      }
    }
  });
  types::LockGuard lock(first.mutex);
  QV_DCHECK(first.message.has_value() == (first.group < groups));
  return std::move(first.message);
}

#if defined(QV_DEBUG_CHECKS)
void binding_invariant_failed(const char* kernel_parameter, std::uint32_t index, std::uint64_t length,
                              std::uint64_t needed) {
  types::panic(fmt::format("invariant failed: a kernel's {} at buffer index {} is unbound or short ({} of {} bytes)",
                           kernel_parameter, index, length, needed));
}
#endif

}  // namespace qv::gpu::mtl
