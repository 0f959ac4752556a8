#include "execution/backend/node_delta_lists.h"

#include <array>
#include <mutex>
#include <utility>

namespace qv::execution {

namespace {

constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
// Below this the allocator serves a list from its own free chunks.
constexpr std::size_t kMinBytes = std::size_t{128} << 10;

std::size_t storage_bytes(const NodeDeltaList& list) noexcept {
  return list.capacity() * sizeof(graph::NodeDeviceDelta);
}

class KeptLists {
 public:
  NodeDeltaList take(std::size_t n) noexcept {
    std::lock_guard lock(mutex_);
    // The one kept last first: the likeliest to be in the caches still.
    for (std::size_t i = count_; i-- > 0;) {
      const std::size_t room = lists_[i].capacity();
      if (room < n || room > 2 * n) continue;
      NodeDeltaList list = std::move(lists_[i]);
      for (std::size_t j = i + 1; j < count_; ++j) lists_[j - 1] = std::move(lists_[j]);
      --count_;
      bytes_ -= storage_bytes(list);
      return list;
    }
    return {};
  }

  // Takes `list` (already empty) when it fits the bound.
  bool keep(NodeDeltaList& list) noexcept {
    const std::size_t bytes = storage_bytes(list);
    std::lock_guard lock(mutex_);
    if (count_ == lists_.size() || bytes > kMaxBytes - bytes_) return false;
    lists_[count_++] = std::move(list);
    bytes_ += bytes;
    return true;
  }

 private:
  std::mutex mutex_;
  // Few: storage kept here is not there for the allocator to hand to the
  // store's growth, which would otherwise reuse a compacted block's pages.
  std::array<NodeDeltaList, 8> lists_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Never destroyed: blocks may still go while statics are destroyed.
KeptLists& kept_lists() noexcept {
  static KeptLists* kept = new KeptLists;
  return *kept;
}

struct GiveBack {
  void operator()(const NodeDeltaList* list) const noexcept {
    // The block was built from a list this deleter owns alone.
    auto* owned = const_cast<NodeDeltaList*>(list);
    give_back_node_list(std::move(*owned));
    delete owned;
  }
};

}  // namespace

NodeDeltaList take_node_list(std::size_t n) {
  if (n == 0 || n > kMaxBytes / sizeof(graph::NodeDeviceDelta) || n * sizeof(graph::NodeDeviceDelta) < kMinBytes) {
    return {};
  }
  return kept_lists().take(n);
}

void give_back_node_list(NodeDeltaList&& list) noexcept {
  const std::size_t bytes = storage_bytes(list);
  if (bytes < kMinBytes || bytes > kMaxBytes) return;
  NodeDeltaList mine = std::move(list);
  mine.clear();
  (void)kept_lists().keep(mine);
}

std::shared_ptr<const NodeDeltaList> shared_node_list(NodeDeltaList&& list) {
  return std::shared_ptr<const NodeDeltaList>(new NodeDeltaList(std::move(list)), GiveBack{});
}

}  // namespace qv::execution
