#pragma once
// What the device operator tests share: a strict device of the test's
// own with an image uploaded on it beside the host reference over the same
// image, random graphs of every property kind the operators read, and the
// comparison of two answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"

namespace qv::gpu::testing {

using namespace execution::testing;

inline constexpr std::uint64_t kAll = UINT64_MAX;

inline execution::DeviceMemoryGovernor governor(std::uint64_t limit = UINT64_MAX) {
  return execution::DeviceMemoryGovernor(limit, 0);
}

// A device of the test's own in strict mode, the image uploaded on it and
// the host reference over the same image.
struct Pair {
  tensor::MetalDevice device;
  std::shared_ptr<const GpuResident> image;
  std::unique_ptr<execution::CpuBackend> reference;
  types::ProjectId project = execution::testing::project(1);
};

inline Pair pair_of(types::Rc<graph::GraphSnapshot> g) {
  mtl::DeviceOptions o;
  o.strict = true;
  Pair p{tensor::MetalDevice::over(mtl::Device::create(o)), nullptr,
         std::make_unique<execution::CpuBackend>(governor())};
  auto up = GpuResident::upload(image_of(g, p.project, types::Bookmark{1, 1}), tensor::Device::metal(p.device));
  EXPECT_TRUE(up) << up.error().message();
  if (up) p.image = std::make_shared<const GpuResident>(std::move(*up));
  EXPECT_TRUE(p.reference->admit_project(image_of(g, p.project, types::Bookmark{1, 1})));
  return p;
}

// Same value, or the same error code and message.
template <typename T>
void expect_same(const types::Result<T>& device, const types::Result<T>& host, const std::string& what) {
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (host) {
    EXPECT_EQ(*device, *host) << what;
  } else {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
  }
}

// Texts for string properties and operands: prefixes, byte order ("Z" <
// "a"), the empty string, a multi-byte character.
inline const std::vector<std::string> kTexts = {"",
                                                "a",
                                                "ab",
                                                "abc",
                                                "b",
                                                "bab",
                                                "Z",
                                                "\xc3\xa9",
                                                "a\xc3\xa9"
                                                "b"};

// Nodes with labels 1..3 (and 9 on none), every layer, some deleted; an
// integer property 5 with nulls, a string 6, a property 7 of mixed kinds;
// relationships with a hub at row 0.
inline types::Rc<graph::GraphSnapshot> random_graph(std::uint64_t nodes, std::uint64_t edges, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < nodes; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    for (std::uint64_t l = 1; l <= 3; ++l)
      if (rng() % 3 == 0) n.labels.push_back(l);
    n.live = rng() % 7 == 0 ? 0 : 1;
    n.layer = static_cast<types::Layer>(rng() % 3);
    if (rng() % 4 != 0) n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(rng() % 41) - 20)));
    if (rng() % 5 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[rng() % kTexts.size()])));
    if (r % 3 == 0) n.properties.push_back(prop(7, i64(1)));
    if (r % 3 == 1) n.properties.push_back(prop(7, types::ScalarValue::string(kTexts[rng() % kTexts.size()])));
    if (rng() % 3 != 0) n.properties.push_back(prop(8, types::ScalarValue::boolean(rng() % 2 == 0)));
    if (rng() % 3 != 0) {
      const double floats[] = {-0.0, 0.0, 1.5, -2.25, std::numeric_limits<double>::quiet_NaN(), 1e300};
      n.properties.push_back(prop(9, types::ScalarValue::float_(floats[rng() % 6])));
    }
    ns.push_back(std::move(n));
  }
  std::vector<EdgeSpec> es;
  for (std::uint64_t e = 0; e < edges; ++e) {
    const std::uint32_t source = e % 5 == 0 ? 0 : static_cast<std::uint32_t>(rng() % nodes);
    es.push_back(EdgeSpec{5000 + e, source, static_cast<std::uint32_t>(rng() % nodes), 1 + rng() % 2, 1});
  }
  return make_snapshot(ns, es, 3);
}

// The image with rows of each direction replaced through its overlay, as a
// delta's staging writes them (the cold CSR left as it was).
inline std::shared_ptr<const GpuResident> with_overlay_rows(const Pair& p,
                                                            const std::vector<graph::AdjacencyRowDeviceDelta>& out,
                                                            const std::vector<graph::AdjacencyRowDeviceDelta>& in) {
  std::optional<GpuResident> image(*p.image);
  for (bool outgoing : {true, false}) {
    auto planned = structure_delta::plan_overlay(*image, outgoing, outgoing ? out : in, image->node_count);
    EXPECT_TRUE(planned) << planned.error().message();
    if (!planned) return nullptr;
    metal_pages::write_capture().emplace(false);
    auto next = materialise_overlay(*image, outgoing, std::move(*planned), tensor::Device::metal(p.device));
    metal_pages::write_capture().reset();
    EXPECT_TRUE(next) << next.error().message();
    if (!next) return nullptr;
    image.emplace(std::move(*next));
  }
  return std::make_shared<const GpuResident>(std::move(*image));
}

// The image with rows r and r + 1 of the given directions (true outgoing,
// false incoming; both unless told) replaced through the overlay by their
// true lists, for every r that is a multiple of `stride`
// (row 0 is the hub), over cold rows that are damaged: each entry's
// neighbour and relationship moved on by one (still in range), and the
// boundary between the two rows moved by one entry where it can, so their
// cold degrees differ too. A reader that ignores the overlay answers
// otherwise than the reference, and the image's proof fails where it reads
// a damaged entry. The damage is written into the image's shared buffers,
// so the image must come from a graph no reference reads.
inline std::shared_ptr<const GpuResident> with_replaced_rows(const GpuResident& source,
                                                             const tensor::MetalDevice& device, std::uint32_t stride,
                                                             const std::vector<bool>& directions = {true, false}) {
  std::optional<GpuResident> image(source);
  for (bool outgoing : directions) {
    auto cold = cold_csr(*image, outgoing);
    EXPECT_TRUE(cold) << cold.error().message();
    if (!cold) return nullptr;
    const auto offsets = cold->offsets;
    const auto write = [](std::uint32_t const& at, std::uint32_t v) { const_cast<std::uint32_t&>(at) = v; };
    std::vector<graph::AdjacencyRowDeviceDelta> rows;
    for (std::uint32_t r = 0; r < image->node_count; r += stride) {
      for (std::uint32_t q = r; q < std::min<std::uint64_t>(r + 2, image->node_count); ++q) {
        graph::AdjacencyRowDeviceDelta row{{}, {}, q};
        for (std::uint32_t k = offsets[q]; k < offsets[q + 1]; ++k) {
          row.neighbors.push_back(cold->neighbors[k]);
          row.edges.push_back(cold->edges[k]);
        }
        rows.push_back(std::move(row));
      }
    }
    for (const auto& row : rows) {
      for (std::uint32_t k = offsets[row.row]; k < offsets[row.row + 1]; ++k) {
        write(cold->neighbors[k], static_cast<std::uint32_t>((cold->neighbors[k] + 1) % image->node_count));
        write(cold->edges[k], static_cast<std::uint32_t>((cold->edges[k] + 1) % image->edge_count));
      }
    }
    for (std::uint32_t r = 0; r + 1 < image->node_count; r += stride) {
      if (offsets[r + 1] < offsets[r + 2]) write(offsets[r + 1], offsets[r + 1] + 1);
      else if (offsets[r + 1] > offsets[r]) write(offsets[r + 1], offsets[r + 1] - 1);
    }
    auto planned = structure_delta::plan_overlay(*image, outgoing, rows, image->node_count);
    EXPECT_TRUE(planned) << planned.error().message();
    if (!planned) return nullptr;
    EXPECT_FALSE(planned->overlay.pending.empty());
    metal_pages::write_capture().emplace(false);
    auto next = materialise_overlay(*image, outgoing, std::move(*planned), tensor::Device::metal(device));
    metal_pages::write_capture().reset();
    EXPECT_TRUE(next) << next.error().message();
    if (!next) return nullptr;
    image.emplace(std::move(*next));
  }
  return std::make_shared<const GpuResident>(std::move(*image));
}

// Moves the trie's link for bit `bit` (above 0, so an internal link) on the
// way to replaced row `row` to the slot count. A reading that takes such a
// link as "not replaced" falls back on the row's damaged cold entries. The
// words are written in place, as with_replaced_rows writes the cold columns.
inline void damage_trie_link(const GpuResident& image, bool outgoing, std::uint32_t row, int bit) {
  const auto& words = outgoing ? image.outgoing_overlay.words : image.incoming_overlay.words;
  ASSERT_TRUE(words);
  tensor::Tensor::StorageRead read = words->storage_and_layout();
  const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
  ASSERT_TRUE(m != nullptr && read.layout.start_offset == 0 && words->elem_count() >= 2);
  auto* w = static_cast<std::uint32_t*>(m->buffer->contents());
  std::uint32_t link = w[1];
  for (int b = 31; b > bit; --b) {
    ASSERT_TRUE(link != 0 && link < w[0]) << b;
    link = w[2ull * link + ((row >> b) & 1)];
  }
  ASSERT_TRUE(link != 0 && link < w[0]);
  w[2ull * link + ((row >> bit) & 1)] = w[0];
}

// The first byte of an image byte column, written in place to plant a
// damaged flag, layer or label byte after the image was proved.
inline std::uint8_t* image_byte_column(const tensor::Tensor& t) {
  tensor::Tensor::StorageRead read = t.storage_and_layout();
  return static_cast<std::uint8_t*>(std::get<tensor::MetalStorage>(read.storage).buffer->contents()) +
         read.layout.start_offset;
}

// Flips row `row`'s bit in a direction's bitmap of replaced rows, in place
// as damage_trie_link writes the words.
inline void flip_replaced_bit(const GpuResident& image, bool outgoing, std::uint32_t row) {
  const auto& bits = outgoing ? image.outgoing_overlay.bitmap : image.incoming_overlay.bitmap;
  ASSERT_TRUE(bits);
  tensor::Tensor::StorageRead read = bits->storage_and_layout();
  const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
  ASSERT_TRUE(m != nullptr && read.layout.start_offset == 0 && bits->elem_count() > row / 32);
  static_cast<std::uint32_t*>(m->buffer->contents())[row / 32] ^= 1u << (row % 32);
}

// A pair whose device image has rows replaced as above, built from its own
// copy of the graph.
inline Pair replaced_rows_pair(const std::function<types::Rc<graph::GraphSnapshot>()>& make, std::uint32_t stride,
                               const std::vector<bool>& directions = {true, false}) {
  Pair p = pair_of(make());
  auto up = GpuResident::upload(image_of(make(), p.project, types::Bookmark{1, 1}), tensor::Device::metal(p.device));
  EXPECT_TRUE(up) << up.error().message();
  p.image = up ? with_replaced_rows(*up, p.device, stride, directions) : nullptr;
  return p;
}

}  // namespace qv::gpu::testing
