#include "execution/backend/node_delta_lists.h"

#include <utility>

#include "types/spare_storage.h"

namespace qv::execution {

namespace {

constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
// Below this the allocator serves a list from its own free chunks.
constexpr std::size_t kMinBytes = std::size_t{128} << 10;

std::size_t storage_bytes(const NodeDeltaList& list) noexcept {
  return list.capacity() * sizeof(graph::NodeDeviceDelta);
}

// Few lists: storage kept here is not there for the allocator to hand to
// the store's growth, which would otherwise reuse a compacted block's pages.
using KeptLists = types::SpareStorage<NodeDeltaList, 8>;

// Never destroyed: blocks may still go while statics are destroyed.
KeptLists& kept_lists() noexcept {
  static KeptLists* kept = new KeptLists(kMaxBytes);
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
  // No more than twice the room needed, so that a small insert does not
  // hold on to a large block.
  auto kept =
      kept_lists().take([n](const NodeDeltaList& list) { return list.capacity() >= n && list.capacity() <= 2 * n; });
  return kept ? std::move(*kept) : NodeDeltaList();
}

void give_back_node_list(NodeDeltaList&& list) noexcept {
  const std::size_t bytes = storage_bytes(list);
  if (bytes < kMinBytes || bytes > kMaxBytes) return;
  NodeDeltaList mine = std::move(list);
  mine.clear();
  (void)kept_lists().keep(mine, bytes);
}

std::shared_ptr<const NodeDeltaList> shared_node_list(NodeDeltaList&& list) {
  return std::shared_ptr<const NodeDeltaList>(new NodeDeltaList(std::move(list)), GiveBack{});
}

}  // namespace qv::execution
