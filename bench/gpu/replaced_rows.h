#pragma once
// An image with rows of both directions replaced through the overlays by
// their true lists, so that every answer stays the same: what resolving rows
// through the overlay costs a reader.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/metal_backend.h"

namespace qv::bench {

// `count` rows of each direction, spread evenly over the image's rows.
inline gpu::GpuResident with_spread_rows_replaced(const gpu::GpuResident& source,
                                                  const gpu::tensor::MetalDevice& device, std::uint32_t count) {
  std::optional<gpu::GpuResident> image(source);
  const std::uint64_t nodes = image->node_count;
  const auto apply = [&](bool outgoing, const std::vector<graph::AdjacencyRowDeviceDelta>& rows) {
    auto planned = gpu::structure_delta::plan_overlay(*image, outgoing, rows, image->node_count);
    if (!planned) throw std::runtime_error(planned.error().message());
    gpu::metal_pages::write_capture().emplace(false);
    auto next = gpu::materialise_overlay(*image, outgoing, std::move(*planned), gpu::tensor::Device::metal(device));
    gpu::metal_pages::write_capture().reset();
    if (!next) throw std::runtime_error(next.error().message());
    image.emplace(std::move(*next));
  };
  for (bool outgoing : {true, false}) {
    auto cold = gpu::cold_csr(*image, outgoing);
    if (!cold) throw std::runtime_error(cold.error().message());
    std::vector<graph::AdjacencyRowDeviceDelta> rows;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t r = static_cast<std::uint32_t>(std::uint64_t{i} * nodes / count);
      graph::AdjacencyRowDeviceDelta row{{}, {}, r};
      for (std::uint32_t k = cold->offsets[r]; k < cold->offsets[r + 1]; ++k) {
        row.neighbors.push_back(cold->neighbors[k]);
        row.edges.push_back(cold->edges[k]);
      }
      // Forced into the overlay: an identical row is skipped by the planner.
      row.neighbors.push_back(r);
      row.edges.push_back(0);
      rows.push_back(std::move(row));
    }
    apply(outgoing, rows);
    // The extra entry is dropped again, so the row holds its true list.
    for (auto& row : rows) {
      row.neighbors.pop_back();
      row.edges.pop_back();
    }
    apply(outgoing, rows);
  }
  return std::move(*image);
}

// A Metal backend's project answered, while this lives, over its image with
// 16,384 rows of each direction spread over the rows replaced by their true
// lists (made once per process and kept in `made`); the image it had comes
// back after. The answers stay the same, so a reader's benchmark runs its
// shape over both.
class SpreadRowsReplaced {
 public:
  SpreadRowsReplaced(execution::ExecutionBackend& backend, const types::ProjectId& project,
                     std::shared_ptr<const gpu::GpuResident>& made)
      : metal_(dynamic_cast<gpu::MetalBackend&>(backend)), project_(project), kept_(metal_.device_image(project)) {
    if (!kept_) throw std::runtime_error("the project has no device image");
    if (!made)
      made = std::make_shared<const gpu::GpuResident>(with_spread_rows_replaced(*kept_, metal_.device(), 16'384));
    if (!metal_.replace_device_image_for_testing(project_, made)) throw std::runtime_error("image not replaced");
  }
  ~SpreadRowsReplaced() { metal_.replace_device_image_for_testing(project_, kept_); }
  SpreadRowsReplaced(const SpreadRowsReplaced&) = delete;
  SpreadRowsReplaced& operator=(const SpreadRowsReplaced&) = delete;

 private:
  gpu::MetalBackend& metal_;
  types::ProjectId project_;
  std::shared_ptr<const gpu::GpuResident> kept_;
};

}  // namespace qv::bench
