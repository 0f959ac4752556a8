#pragma once
// A cooperative cancellation flag shared between the party that may cancel a
// long operation and the operation, which polls it between bounded units of
// work.

#include <atomic>
#include <memory>

namespace qv::graph {

class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // Copies share one flag.
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qv::graph
