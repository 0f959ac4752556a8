#include <gtest/gtest.h>

#include "execution/backend/node_delta_lists.h"

namespace qv::execution::node_delta_lists_test {
namespace {

// Nodes in a list of `kib` KiB of storage.
std::size_t nodes_in(std::size_t kib) { return (kib << 10) / sizeof(graph::NodeDeviceDelta); }

NodeDeltaList filled(std::size_t room, std::size_t nodes) {
  NodeDeltaList list;
  list.reserve(room);
  for (std::size_t i = 0; i < nodes; ++i) {
    graph::NodeDeviceDelta& e = list.emplace_back();
    e.id = types::NodeId{i + 1};
    e.row = static_cast<std::uint32_t>(i);
    e.properties = {{types::PropertyId{0}, types::ScalarValue::integer(static_cast<std::int64_t>(i))}};
  }
  return list;
}

// A list given back serves a later one only where its room fits: at least
// the nodes asked for and no more than twice them (a small delta must not
// keep a large block alive in an image), and only once it is large enough
// to be worth keeping at all. What it serves is empty.
TEST(NodeDeltaLists, KeptStorageServesListsItFits) {
  struct Case {
    const char* what;
    std::size_t room;  // of the list given back
    std::size_t asked;
    bool served;
  };
  const std::size_t big = nodes_in(512) & ~std::size_t{1};
  const Case cases[] = {
      {"the same room", big, big, true},
      {"half the room", big, big / 2, true},
      {"less than half", big, big / 2 - 1, false},
      {"more than the room", big, big + 1, false},
      {"too small to keep", nodes_in(64), nodes_in(64), false},
      {"nothing asked", big, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeDeltaList list = filled(c.room, c.room / 2);
    const graph::NodeDeviceDelta* storage = list.data();
    give_back_node_list(std::move(list));
    NodeDeltaList taken = take_node_list(c.asked);
    EXPECT_EQ(taken.data() == storage, c.served);
    EXPECT_TRUE(taken.empty());
    if (c.served) {
      EXPECT_GE(taken.capacity(), c.asked);
    }
    // Leave nothing of this case behind for the next one.
    if (!c.served) (void)take_node_list(c.room);
  }
}

// A shared block hands its storage on only when its last reference goes:
// an entry that still points into it (as an image's overlay entries do)
// keeps it, and reads what was put there.
TEST(NodeDeltaLists, SharedBlockStorageIsKeptUntilItsLastReferenceGoes) {
  const std::size_t room = nodes_in(256);
  NodeDeltaList list = filled(room, room);
  const graph::NodeDeviceDelta* storage = list.data();
  std::shared_ptr<const NodeDeltaList> block = shared_node_list(std::move(list));
  std::shared_ptr<const graph::NodeDeviceDelta> entry(block, &(*block)[room - 1]);
  block.reset();

  NodeDeltaList meanwhile = take_node_list(room);
  EXPECT_NE(meanwhile.data(), storage);
  meanwhile = filled(room, room);  // writes wherever it was given
  EXPECT_EQ(entry->id, types::NodeId{room});
  EXPECT_EQ(entry->properties.at(0).second, types::ScalarValue::integer(static_cast<std::int64_t>(room - 1)));

  entry.reset();
  NodeDeltaList again = take_node_list(room);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace qv::execution::node_delta_lists_test
