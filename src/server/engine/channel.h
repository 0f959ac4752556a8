#pragma once
// The hand-offs between the write engine's threads: a bounded multi-producer
// channel that closes when its last sender or its receiver goes away, and a
// one-shot reply slot whose receiver learns when the sender was dropped
// without answering.
//
// Waiting is on condition variables, after a short bounded spin: a write's
// round trip to the writer thread and back is two such waits, and parking
// and waking a thread costs far more than the writer's work for one small
// write. The spin ends after a fixed bound whatever happens, so an idle
// thread never keeps a core. A spin that knows where the awaited thread runs
// gives its CPU up while that thread last ran on the same one.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "types/mutex.h"

namespace qv::server {

enum class SendError { Full, Closed };

// A queue's receiver polls this long before it parks: longer than a caller
// spends preparing its next statement, so that the writer is still awake when
// it arrives (with several callers, parking between their writes halved the
// throughput). A caller waiting for a one-shot reply (its write's answer)
// polls about one small write's work on the writer thread.
inline constexpr std::chrono::microseconds kSpinWait{150};
inline constexpr std::chrono::microseconds kReplySpinWait{200};

// Where two threads that poll for each other run. Once the scheduler puts
// both on one CPU (it does: a wake-up places the woken thread beside its
// waker, and on a busy machine they stay there), the one that polls holds
// the CPU that the one it waits for needs, and every hand-off cost the whole
// spin bound. So a poll whose peer last ran on the poll's own CPU yields that
// CPU instead, between its checks; a peer running elsewhere costs nothing.
struct SpinPeer {
  std::atomic<int>* self = nullptr;        // this thread's CPU, published while it polls
  const std::atomic<int>* peer = nullptr;  // the CPU the awaited thread published last
};

// The CPU this thread runs on now, or -1.
inline int current_cpu() noexcept { return ::sched_getcpu(); }

// Polls `ready` for at most `bound` (or until `deadline`); true once it holds.
template <typename Ready>
bool spin_until(Ready&& ready, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                std::chrono::microseconds bound = kSpinWait, SpinPeer placement = {}) {
  if (ready()) return true;
  auto until = std::chrono::steady_clock::now() + bound;
  if (deadline && *deadline < until) until = *deadline;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (ready()) return true;
    }
    if (placement.self != nullptr || placement.peer != nullptr) {
      const int cpu = current_cpu();
      if (placement.self != nullptr) placement.self->store(cpu, std::memory_order_relaxed);
      if (placement.peer != nullptr && cpu >= 0 && placement.peer->load(std::memory_order_relaxed) == cpu) {
        ::sched_yield();
        if (ready()) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}
enum class RecvStatus { Message, Empty, Closed, Timeout };

// The queue's own texts, used in "failed to request WAL flush: {}".
inline const char* send_error_text(SendError e) noexcept {
  return e == SendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

template <typename T>
class Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    types::Mutex mutex;
    types::CondVar readable;
    types::CondVar writable;
    std::deque<T> items QV_GUARDED_BY(mutex);
    std::size_t capacity;
    std::size_t senders QV_GUARDED_BY(mutex) = 1;
    bool receiver_alive QV_GUARDED_BY(mutex) = true;
    bool receiver_parked QV_GUARDED_BY(mutex) = false;  // waiting without a time limit
    // Whether the receiver has anything to take (items, or no senders left),
    // kept under the mutex and read without it while spinning.
    std::atomic<bool> signalled{false};
    void update_signal() noexcept QV_REQUIRES(mutex) {
      signalled.store(!items.empty() || senders == 0, std::memory_order_release);
    }
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) {
      if (state_) {
        types::LockGuard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        Sender copy(o);
        std::swap(state_, copy.state_);
      }
      return *this;
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Items waiting for the receiver now.
    std::size_t queued() const {
      if (!state_) return 0;
      types::LockGuard lock(state_->mutex);
      return state_->items.size();
    }

    // Never waits: Full or Closed hand the value back untouched.
    std::optional<SendError> try_send(T& value) {
      if (!state_) return SendError::Closed;
      {
        types::LockGuard lock(state_->mutex);
        if (!state_->receiver_alive) return SendError::Closed;
        if (state_->items.size() >= state_->capacity) return SendError::Full;
        state_->items.push_back(std::move(value));
        state_->update_signal();
      }
      state_->readable.notify_one();
      return std::nullopt;
    }

    // Waits while the channel is full; fails only when the receiver is gone.
    bool send(T value) { return send_or_keep(value); }

    // `send`, but a value the receiver can no longer take stays with the
    // caller (to answer what it carries).
    bool send_or_keep(T& value) {
      if (!state_) return false;
      {
        types::UniqueLock lock(state_->mutex);
        state_->writable.wait(lock, [&]() QV_REQUIRES(state_->mutex) {
          return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->update_signal();
      }
      state_->readable.notify_one();
      return true;
    }

    // Like `send`, with two savings. It wakes the receiver only when it waits
    // without a time limit or the queue is half full: a receiver that wakes on
    // its own timer collects the value then. And when the queue is full, it
    // first offers the value to `merge(back, value)`, which may fold it into
    // the last queued item, so the sender need not wait for room.
    template <typename Merge>
    bool send_lazy(T value, Merge&& merge) {
      if (!state_) return false;
      bool wake;
      {
        types::UniqueLock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        if (state_->items.size() >= state_->capacity && !state_->items.empty() && merge(state_->items.back(), value)) {
          return true;
        }
        state_->writable.wait(lock, [&]() QV_REQUIRES(state_->mutex) {
          return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->update_signal();
        wake = state_->receiver_parked || state_->items.size() * 2 >= state_->capacity;
      }
      if (wake) state_->readable.notify_one();
      return true;
    }

    void reset() {
      if (!state_) return;
      bool last = false;
      {
        types::LockGuard lock(state_->mutex);
        last = --state_->senders == 0;
        state_->update_signal();
      }
      if (last) state_->readable.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Waits without a limit; Closed once every sender is gone and the queue is drained.
    // `spin` is how long it polls before it parks, `placement` where it and
    // the sender it waits for run.
    RecvStatus recv(T& out, std::chrono::microseconds spin = kSpinWait, SpinPeer placement = {}) {
      return wait_until(out, std::nullopt, spin, placement);
    }
    RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline,
                          std::chrono::microseconds spin = kSpinWait) {
      return wait_until(out, deadline, spin, {});
    }

    RecvStatus try_recv(T& out) {
      types::LockGuard lock(state_->mutex);
      return take(out, true);
    }

    // Takes queued items without waiting, in order, handing each to `sink`
    // until it returns false (that item is taken too) or `max` are taken:
    // one lock for a run of items, which the senders contend for. Closed
    // once every sender is gone and the queue is drained.
    template <typename Sink>
    RecvStatus try_recv_each(std::size_t max, Sink&& sink) {
      bool took = false;
      RecvStatus status = RecvStatus::Empty;
      {
        types::LockGuard lock(state_->mutex);
        for (std::size_t n = 0; n < max; ++n) {
          if (state_->items.empty()) {
            if (state_->senders == 0) status = RecvStatus::Closed;
            break;
          }
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          took = true;
          status = RecvStatus::Message;
          if (!sink(std::move(item))) break;
        }
        if (took) state_->update_signal();
      }
      if (took) state_->writable.notify_all();
      return status;
    }

    // Refuses further sends and drops whatever is still queued (so one-shot
    // replies inside the messages close and their waiters wake up).
    void close() { (void)close_and_take(); }

    // `close`, handing back what was still queued, so that the receiver can
    // answer it: nothing can be sent after it.
    std::deque<T> close_and_take() {
      std::deque<T> dropped;
      if (!state_) return dropped;
      {
        types::LockGuard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
      }
      state_->writable.notify_all();
      state_.reset();
      return dropped;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    RecvStatus take(T& out, bool nonblocking) QV_REQUIRES(state_->mutex) {
      if (!state_->items.empty()) {
        out = std::move(state_->items.front());
        state_->items.pop_front();
        state_->update_signal();
        state_->writable.notify_one();
        return RecvStatus::Message;
      }
      if (state_->senders == 0) return RecvStatus::Closed;
      return nonblocking ? RecvStatus::Empty : RecvStatus::Timeout;
    }

    RecvStatus wait_until(T& out, std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::chrono::microseconds spin, SpinPeer placement) {
      if (spin.count() > 0) {
        spin_until([&] { return state_->signalled.load(std::memory_order_acquire); }, deadline, spin, placement);
      }
      types::UniqueLock lock(state_->mutex);
      auto ready = [&]() QV_REQUIRES(state_->mutex) { return !state_->items.empty() || state_->senders == 0; };
      if (deadline) {
        if (!state_->readable.wait_until(lock, *deadline, ready)) return RecvStatus::Timeout;
      } else {
        state_->receiver_parked = true;
        state_->readable.wait(lock, ready);
        state_->receiver_parked = false;
      }
      return take(out, false);
    }

    std::shared_ptr<State> state_;
  };
};

// A word a thread can sleep on until another changes it (Linux futex, private
// to the process). `futex_wait` returns when the word no longer holds
// `expected`, on a wake, at the deadline or spuriously: callers re-check.
namespace futex {
void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
          std::optional<std::chrono::steady_clock::time_point> deadline);
void wake_all(std::atomic<std::uint32_t>& word);
}  // namespace futex

// Wakes the sleeping receivers of one-shot replies on a thread of its own.
// A thread that answers many at once (the writer, after a batch) hands them
// over together: one wake-up of this thread, when it sleeps, instead of a
// system call per receiver on the answering thread.
class WakeLane {
 public:
  using Word = std::shared_ptr<std::atomic<std::uint32_t>>;
  // Null when the thread cannot be started; wake the words directly then.
  static std::shared_ptr<WakeLane> start(std::chrono::microseconds poll = std::chrono::microseconds(0));
  // Wakes whatever is still queued, then joins the thread.
  ~WakeLane();
  WakeLane(const WakeLane&) = delete;
  WakeLane& operator=(const WakeLane&) = delete;

  // Takes the words (leaving `words` empty) and wakes them soon.
  void wake(std::vector<Word>& words);

 private:
  explicit WakeLane(std::chrono::microseconds poll) : poll_(poll) {}
  void run();

  types::Mutex mutex_;
  types::CondVar ready_;
  std::vector<Word> queue_ QV_GUARDED_BY(mutex_);
  bool sleeping_ QV_GUARDED_BY(mutex_) = false;
  bool stop_ QV_GUARDED_BY(mutex_) = false;
  // Whether the queue holds words, read without the lock while polling.
  std::atomic<bool> queued_{false};
  // Polls this long for the next batch's words before it parks, where the
  // machine has cores to spare: a batch follows the last within a write's
  // work when callers keep coming, and waking this thread would otherwise
  // cost the writer a system call for every batch with a sleeper.
  std::chrono::microseconds poll_;
  std::thread thread_;
};

// One reply, sent at most once. A receiver whose sender was dropped without
// sending sees `Closed`.
//
// The hand-off is one atomic word: the sender publishes the value and wakes
// the receiver only if it went to sleep, so an answer that arrives while the
// receiver still polls costs no system call on either side.
template <typename T>
class OneShot {
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kSleeping = 1;  // the receiver waits on the word
  static constexpr std::uint32_t kSettled = 2;   // sent, or the sender is gone
  struct State {
    std::atomic<std::uint32_t> word{kPending};
    std::optional<T> value;  // written before the word settles, read after
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // A receiver that has gone away is not an error: the answer is just lost.
    void send(T value) {
      if (!state_) return;
      state_->value.emplace(std::move(value));
      drop();
    }

    // `send`, leaving the wake-up of a receiver that went to sleep to the
    // caller: returns the word to wake (`futex::wake_all`), or null when the
    // receiver is still polling or gone. The word keeps the slot alive.
    std::shared_ptr<std::atomic<std::uint32_t>> send_unwoken(T value) {
      if (!state_) return nullptr;
      state_->value.emplace(std::move(value));
      std::shared_ptr<State> s = std::move(state_);
      if (s->word.exchange(kSettled, std::memory_order_acq_rel) != kSleeping) return nullptr;
      std::atomic<std::uint32_t>* word = &s->word;
      return std::shared_ptr<std::atomic<std::uint32_t>>(std::move(s), word);
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() {
      if (!state_) return;
      std::shared_ptr<State> s = std::move(state_);
      if (s->word.exchange(kSettled, std::memory_order_acq_rel) == kSleeping) futex::wake_all(s->word);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The value, or nullopt when the sender went away without one.
    std::optional<T> wait() {
      (void)settle(std::nullopt);
      return std::move(state_->value);
    }
    // `Timeout` when the deadline came first; `Closed` for a dropped sender.
    // With `spinners`, the receiver polls only while fewer than
    // `max_spinners` others share it do so, and parks at once otherwise.
    // `placement` is where the receiver and the sender it waits for run.
    RecvStatus wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out,
                          std::atomic<std::uint32_t>* spinners = nullptr, std::uint32_t max_spinners = 0,
                          SpinPeer placement = {}) {
      if (!settle(deadline, spinners, max_spinners, placement)) return RecvStatus::Timeout;
      if (!state_->value) return RecvStatus::Closed;
      out = std::move(state_->value);
      return RecvStatus::Message;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // True once settled; false at the deadline.
    bool settle(std::optional<std::chrono::steady_clock::time_point> deadline,
                std::atomic<std::uint32_t>* spinners = nullptr, std::uint32_t max_spinners = 0,
                SpinPeer placement = {}) {
      auto settled = [&] { return state_->word.load(std::memory_order_acquire) == kSettled; };
      if (spinners == nullptr) {
        if (spin_until(settled, deadline, kReplySpinWait, placement)) return true;
      } else if (spinners->fetch_add(1, std::memory_order_acq_rel) < max_spinners) {
        const bool done = spin_until(settled, deadline, kReplySpinWait, placement);
        spinners->fetch_sub(1, std::memory_order_acq_rel);
        if (done) return true;
      } else {
        spinners->fetch_sub(1, std::memory_order_acq_rel);
        if (settled()) return true;
      }
      for (;;) {
        std::uint32_t w = state_->word.load(std::memory_order_acquire);
        if (w == kSettled) return true;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
        if (w == kPending &&
            !state_->word.compare_exchange_strong(w, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
          continue;  // it settled meanwhile
        }
        futex::wait(state_->word, kSleeping, deadline);
      }
    }

    std::shared_ptr<State> state_;
  };
};

}  // namespace qv::server
