#include "graph/persistent/paged_lookup.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::graph::paged_lookup_test {
namespace {

using Vec = PagedVec<std::uint64_t>;
constexpr std::uint64_t kCap = Vec::kPageCapacity;

// Every read of the lookup is the vector's own: the same element (by
// address), the fill value where no page holds one, nothing past the end;
// and a run is exactly the stored elements that follow.
void expect_reads_as_vector(const PagedLookup<std::uint64_t>& lookup, const Vec& v) {
  ASSERT_EQ(lookup.len(), v.len());
  for (std::uint64_t i = 0; i < v.len() + 3; ++i) {
    ASSERT_EQ(lookup.get(i), v.get(i)) << i;
    std::uint64_t count = 0;
    const std::uint64_t* run = lookup.run(i, count);
    if (run == nullptr) {
      ASSERT_EQ(count, 0u) << i;
      continue;
    }
    ASSERT_GT(count, 0u) << i;
    ASSERT_LE(i + count, v.len()) << i;
    for (std::uint64_t j = 0; j < count; ++j) ASSERT_EQ(run + j, v.get(i + j)) << i << " + " << j;
  }
}

TEST(PagedLookup, ReadsAsTheVectorForEveryShape) {
  struct Shape {
    std::string name;
    std::function<Vec()> make;
  };
  const auto pushed = [](std::uint64_t n) {
    Vec v;
    for (std::uint64_t i = 0; i < n; ++i) v.push(i * 3 + 1);
    return v;
  };
  const std::vector<Shape> shapes = {
      {"three full pages and a short one", [&] { return pushed(3 * kCap + 17); }},
      {"empty", [] { return Vec(); }},
      {"fill only", [] { return Vec::repeat(2 * kCap + 5, 7); }},
      {"fill with stored elements in the second page",
       [] {
         Vec v = Vec::repeat(3 * kCap, 9);
         EXPECT_TRUE(v.replace(kCap + 4, 44).has_value());
         EXPECT_TRUE(v.replace(2 * kCap - 1, 45).has_value());
         return v;
       }},
      {"exactly one page", [&] { return pushed(kCap); }},
      {"one element", [&] { return pushed(1); }},
  };
  // One lookup serves every shape in turn, as readers reuse theirs column
  // after column: nothing of an earlier vector may remain.
  PagedLookup<std::uint64_t> reused;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Vec v = s.make();
    reused.build(v);
    expect_reads_as_vector(reused, v);
    expect_reads_as_vector(PagedLookup<std::uint64_t>(v), v);
  }
}

}  // namespace
}  // namespace qv::graph::paged_lookup_test
