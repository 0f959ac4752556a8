#include "server/engine/channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <climits>
#include <system_error>

namespace qv::server::futex {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is a plain 32-bit integer");

namespace {
std::uint32_t* address(std::atomic<std::uint32_t>& word) noexcept { return reinterpret_cast<std::uint32_t*>(&word); }
}  // namespace

void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
          std::optional<std::chrono::steady_clock::time_point> deadline) {
  timespec relative{};
  timespec* timeout = nullptr;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    relative.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &relative;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller back
  // to its check.
  (void)::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace qv::server::futex

namespace qv::server {

std::shared_ptr<WakeLane> WakeLane::start(std::chrono::microseconds poll) {
  std::shared_ptr<WakeLane> lane(new WakeLane(poll));
  try {
    lane->thread_ = std::thread([raw = lane.get()] {
      ::pthread_setname_np(::pthread_self(), "quorvanta-wake");
      raw->run();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return lane;
}

WakeLane::~WakeLane() {
  {
    types::LockGuard lock(mutex_);
    stop_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WakeLane::wake(std::vector<Word>& words) {
  if (words.empty()) return;
  bool asleep = false;
  {
    types::LockGuard lock(mutex_);
    if (queue_.empty()) {
      queue_.swap(words);
    } else {
      queue_.insert(queue_.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
      words.clear();
    }
    queued_.store(true, std::memory_order_release);
    asleep = sleeping_;
  }
  if (asleep) ready_.notify_one();
}

void WakeLane::run() {
  std::vector<Word> taken;
  for (;;) {
    if (poll_.count() > 0)
      (void)spin_until([&] { return queued_.load(std::memory_order_acquire); }, std::nullopt, poll_);
    {
      types::UniqueLock lock(mutex_);
      while (queue_.empty() && !stop_) {
        sleeping_ = true;
        ready_.wait(lock);
        sleeping_ = false;
      }
      if (queue_.empty()) return;  // stopped, nothing left to wake
      taken.swap(queue_);
      queued_.store(false, std::memory_order_relaxed);
    }
    for (const Word& w : taken) futex::wake_all(*w);
    taken.clear();
  }
}

}  // namespace qv::server
