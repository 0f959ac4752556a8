#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "execution/row/binding.h"

namespace qv::execution::path_binding_test {
namespace {

PathRefs path_of(std::uint32_t hops, std::uint32_t seed) {
  PathRefs p;
  for (std::uint32_t i = 0; i <= hops; ++i) p.nodes.push_back(seed + i);
  for (std::uint32_t i = 0; i < hops; ++i) p.relationships.push_back(seed * 7 + i);
  return p;
}

void expect_path(const BindingValue& b, const PathRefs& want) {
  ASSERT_EQ(b.kind(), BindingValue::Kind::Path);
  const PathView* p = b.as_path();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<std::uint32_t>(p->nodes.begin(), p->nodes.end()), want.nodes);
  EXPECT_EQ(std::vector<std::uint32_t>(p->relationships.begin(), p->relationships.end()), want.relationships);
}

// Every length, across the maker's object sizes and past them, reads back as
// made, whichever way it was made; copies and moved-to bindings keep it after
// the maker and the original are gone, also when freed on another thread.
TEST(PathBinding, MadePathsReadBackAndOutliveTheirMaker) {
  const std::uint32_t hops[] = {0, 1, 2, 3, 4, 9, 10, 11, 40};
  std::vector<BindingValue> kept;
  std::vector<PathRefs> want;
  {
    PathMaker maker;
    // Enough paths to fill more than the maker's first slabs.
    for (std::uint32_t round = 0; round < 40; ++round) {
      for (std::uint32_t h : hops) {
        PathRefs p = path_of(h, round * 100 + h);
        BindingValue made = maker.make(p.nodes, p.relationships);
        expect_path(made, p);
        EXPECT_EQ(made, BindingValue(p));
        EXPECT_EQ(made, BindingValue::path(p.nodes, p.relationships));
        BindingValue copy = made;
        kept.push_back(round % 2 ? std::move(made) : copy);
        want.push_back(std::move(p));
      }
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) expect_path(kept[i], want[i]);
  EXPECT_NE(kept[1], kept[2]);
  // A path differs from one with the same rows split otherwise.
  EXPECT_NE(BindingValue(PathRefs{{1, 2}, {3}}), BindingValue(PathRefs{{1}, {2, 3}}));
  std::thread([moved = std::move(kept)]() mutable { moved.clear(); }).join();
}

}  // namespace
}  // namespace qv::execution::path_binding_test
