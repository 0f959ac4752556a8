#include "storage/cow_arc.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qv::storage {
namespace {

TEST(CowArc, CopiesOnlyWhenShared) {
  CowArc<std::map<int, std::string>> live(std::map<int, std::string>{{1, "a"}});
  const auto* before = &*live;
  live.make_mut()[2] = "b";  // unique: changed in place
  EXPECT_EQ(&*live, before);

  CowArc<std::map<int, std::string>> snapshot = live;
  EXPECT_TRUE(snapshot.ptr_eq(live));
  live.make_mut()[3] = "c";  // shared: copied first
  EXPECT_FALSE(snapshot.ptr_eq(live));
  EXPECT_EQ(snapshot->size(), 2u);
  EXPECT_EQ(live->size(), 3u);
  EXPECT_EQ(&*snapshot, before);
  EXPECT_TRUE(live.unique() && snapshot.unique());
}

TEST(CowArc, HandlesMoveAcrossThreads) {
  CowArc<std::vector<int>> shared(std::vector<int>(1000, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared, t]() mutable {
      for (int i = 0; i < 1000; ++i) {
        CowArc<std::vector<int>> copy = shared;
        copy.make_mut()[0] = t;
        EXPECT_EQ(copy->at(0), t);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared->at(0), 1);
  EXPECT_TRUE(shared.unique());
}

}  // namespace
}  // namespace qv::storage
