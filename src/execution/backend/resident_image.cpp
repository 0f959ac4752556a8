#include "execution/backend/resident_image.h"

#include <limits>
#include <optional>

#include "types/parallel.h"

namespace qv::execution {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSideBySideRows = std::uint64_t{1} << 16;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

}  // namespace

types::Result<ResidentProjectImage> ResidentProjectImage::build(const types::ProjectId& project,
                                                                types::Bookmark bookmark,
                                                                const graph::GraphStore& store,
                                                                const graph::TemporalStore& temporal,
                                                                const graph::IndexCatalog& indexes) {
  ResidentProjectImage image;
  // The id filings, the flat graph and the index image read the same
  // immutable store and catalog and share nothing they build: built side by
  // side (a filing alone is ten million map inserts at ten million
  // relationships). Their errors are reported in the order they were before.
  std::optional<decltype(store.snapshot())> snapshot;
  std::optional<decltype(indexes.device_image())> index_image;
  // A table filed by the order of its ids alone (as after a load or an open)
  // gets no map: backends find those rows in the flat graph's id columns.
  const auto node_filing = [&] {
    if (!store.parts().nodes.lookup.empty()) image.node_rows = store.parts().nodes.lookup_map();
  };
  const auto edge_filing = [&] {
    if (!store.parts().edges.lookup.empty()) image.edge_rows = store.parts().edges.lookup_map();
  };
  const auto flat_graph = [&] { snapshot.emplace(store.snapshot()); };
  const auto index_part = [&] { index_image.emplace(indexes.device_image()); };
  // Small graphs stay on the calling thread: no pool is started for them.
  if (store.node_rows() + store.edge_rows() < kSideBySideRows) {
    node_filing();
    edge_filing();
    flat_graph();
    index_part();
  } else {
    types::parallel_invoke(node_filing, edge_filing, flat_graph, index_part);
  }
  if (!*snapshot) return types::fail(std::move(snapshot->error()));
  image.graph = types::Rc<graph::GraphSnapshot>::make(std::move(**snapshot));
  auto device = temporal.device_image();
  if (!device) return types::fail(std::move(device.error()));
  image.temporal = std::move(*device);
  auto canonical = temporal.canonical_columns();
  if (!canonical) return types::fail(std::move(canonical.error()));
  image.temporal_columns = std::move(*canonical);
  if (!*index_image) return types::fail(std::move(index_image->error()));
  image.indexes = std::move(**index_image);
  image.project_id = project;
  image.bookmark = bookmark;
  return image;
}

ResidentProjectImage ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot> snapshot) {
  ResidentProjectImage image;
  image.bookmark = types::Bookmark{0, snapshot ? snapshot->revision : 0};
  image.graph = std::move(snapshot);
  return image;
}

std::uint64_t ResidentProjectImage::resident_bytes() const noexcept {
  std::uint64_t total = graph ? graph->resident_bytes() : 0;
  for (const auto& column : temporal.columns) total = sat_add(total, column.resident_bytes());
  for (const auto& rollup : temporal.rollups) total = sat_add(total, sat_mul(rollup.entity_ids.size(), 65));
  for (const auto& v : indexes.vectors) {
    total = sat_add(total, sat_mul(v.entity_ids.size(), 8));
    total = sat_add(total, sat_mul(v.values.size(), 2));
    total = sat_add(total, sat_mul(v.versions.size(), 8));
    total = sat_add(total, v.active.size());
  }
  for (const auto& derived : indexes.indexes) total = sat_add(total, derived.resident_bytes());
  if (indexes.profile) total = sat_add(total, 104);
  return total;
}

}  // namespace qv::execution
