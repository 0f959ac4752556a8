#pragma once
// Device images built and compared for the residency tests: a store with
// every carried kind, the deltas a writer sends over it, and the comparison
// of a patched or folded image with a fresh build of the same graph, entry
// by entry.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "execution/backend/resident_delta.h"
#include "gpu/accelerator/gpu_resident.h"
#include "graph/store/graph_snapshot.h"

namespace qv::gpu::resident_image_testing {

// The software device with its strict checks and buffers of many pages.
tensor::Device strict_metal();

template <typename T>
std::vector<T> host(const OptTensor& t) {
  if (!t) return {};
  auto v = tensor_to_host<T>(*t);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : std::vector<T>{};
}

template <typename T>
void same_lane(const OptTensor& a, const OptTensor& b, const std::string& what) {
  EXPECT_EQ(host<T>(a), host<T>(b)) << what;
}

template <typename T>
void same_masked(const OptTensor& a, const OptTensor& b, const std::vector<std::uint8_t>& valid,
                 const std::string& what) {
  const auto x = host<T>(a), y = host<T>(b);
  ASSERT_EQ(x.size(), y.size()) << what;
  for (std::size_t r = 0; r < x.size() && r < valid.size(); ++r)
    if (valid[r]) {
      EXPECT_EQ(x[r], y[r]) << what << " row " << r;
    }
}

graph::PropertyPair prop(std::uint64_t p, types::ScalarValue v);
// Row r's values of the kinds a patch carries, some left out.
std::vector<graph::PropertyPair> simple_kinds(std::uint64_t r);
// A store of `nodes` rows and `edges` relationships carrying every kind.
types::Rc<graph::GraphSnapshot> base_store(std::uint64_t nodes, std::uint64_t edges);
execution::ResidentProjectImage image_of(types::Rc<graph::GraphSnapshot> g);

// One direction's overlay as staged: nothing pending, the slot count in
// word 0, and the words resolving exactly the host copy's rows.
void expect_sound_overlay(const GpuResident& image, bool outgoing, const std::string& what);
// `a` against `b`, a fresh build of the same graph, entry by entry.
void expect_same_image(GpuResident& a, GpuResident& b, const std::string& what);

graph::NodeDeviceDelta node(std::uint32_t row, std::uint64_t id, std::vector<std::uint64_t> labels,
                            std::vector<graph::PropertyPair> props, bool live = true, bool complete = true);
graph::EdgeDeviceDelta edge(std::uint32_t row, std::uint64_t id, std::uint32_t s, std::uint32_t t,
                            std::vector<graph::PropertyPair> props = {}, bool live = true, bool complete = true);
// The adjacency rows the delta's relationships change, as the writer sends
// them.
void adjacency_of(const graph::GraphSnapshot& g, execution::ResidentProjectDelta& d);

}  // namespace qv::gpu::resident_image_testing
