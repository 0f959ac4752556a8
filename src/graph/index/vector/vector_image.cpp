#include "graph/index/vector/vector_image.h"

#include "graph/persistent/paged_access.h"
#include "types/saturating.h"

namespace qv::graph {

using types::sat_add;
using types::sat_mul;

using types::ErrorCode;

namespace {

template <typename T, typename U = T>
void copy_paged(const PagedVec<T>& v, std::vector<U>& out) {
  out.reserve(v.len());
  for_each_page_run(v, [&](std::uint64_t, const T* p, std::uint64_t count, std::uint64_t step) {
    if (step == 1) {
      for (std::uint64_t i = 0; i < count; ++i) out.push_back(static_cast<U>(p[i]));
    } else {
      out.insert(out.end(), count, static_cast<U>(*p));
    }
  });
}

std::unexpected<types::Error> limit_error(std::string_view label) {
  return types::fail(ErrorCode::ResultBudgetExceeded, "{} exceeds the device image limit", label);
}

}  // namespace

types::Result<VectorDeviceImage> vector_device_image(types::PropertyId property, const VectorIndex& column) {
  const std::uint64_t n = column.entity_ids().len();
  const std::uint64_t d = column.dimension();
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(n, d, &words)) return types::fail(ErrorCode::CorruptStorage, "vector shape overflow");
  if (column.values().len() != words || column.versions().len() != n || column.active().len() != n)
    return types::fail(ErrorCode::CorruptStorage, "canonical vector matrix is structurally inconsistent");
  VectorDeviceImage img;
  img.property = property;
  img.dimension = d;
  img.similarity = column.similarity();
  img.dtype = column.dtype();
  copy_paged(column.entity_ids(), img.entity_ids);
  copy_paged(column.values(), img.values);
  copy_paged(column.versions(), img.versions);
  copy_paged<bool, std::uint8_t>(column.active(), img.active);
  // A directory missing pages without a fill would leave a copy short.
  if (img.entity_ids.size() != n || img.values.size() != words || img.versions.size() != n || img.active.size() != n)
    return types::fail(ErrorCode::CorruptStorage, "canonical vector matrix is structurally inconsistent");
  return img;
}

types::Result<IvfPqDeviceImage> ivfpq_device_image(const IvfPqIndex& index) {
  const std::uint64_t d = index.dimension();
  const std::uint64_t m = index.config().subquantizers;
  IvfPqDeviceImage img;
  img.dimension = d;
  img.similarity = index.similarity();
  img.config = index.config();
  img.build_generation = index.build_generation();
  for (const auto& c : index.coarse()) {
    if (c.size() != d) return types::fail(ErrorCode::CorruptStorage, "IVF centroid has an invalid dimension");
    img.coarse_values.insert(img.coarse_values.end(), c.begin(), c.end());
  }
  img.codebook_offsets.push_back(0);
  img.centroid_offsets.push_back(0);
  std::uint64_t centroids = 0;
  for (std::uint64_t j = 0; j < index.codebooks().size(); ++j) {
    const std::uint64_t hi = m == 0 ? 0 : sat_mul(d, j + 1) / m;
    const std::uint64_t lo = m == 0 ? 0 : sat_mul(d, j) / m;
    const std::uint64_t w = hi > lo ? hi - lo : 0;
    for (const auto& c : index.codebooks()[j]) {
      if (c.size() != w) return types::fail(ErrorCode::CorruptStorage, "PQ centroid has an invalid subspace dimension");
      img.centroid_values.insert(img.centroid_values.end(), c.begin(), c.end());
      if (img.centroid_values.size() > UINT32_MAX) return limit_error("PQ codebook");
      img.centroid_offsets.push_back(static_cast<std::uint32_t>(img.centroid_values.size()));
    }
    if (__builtin_add_overflow(centroids, index.codebooks()[j].size(), &centroids))
      return types::fail(ErrorCode::ResultBudgetExceeded, "PQ centroid count overflow");
    if (centroids > UINT32_MAX) return limit_error("PQ centroids");
    img.codebook_offsets.push_back(static_cast<std::uint32_t>(centroids));
  }
  const std::uint64_t entries = index.rows().size();
  std::uint64_t code_bytes = 0;
  if (__builtin_mul_overflow(entries, m, &code_bytes))
    return types::fail(ErrorCode::ResultBudgetExceeded, "PQ code shape overflow");
  bool ok = index.codes().size() == code_bytes && index.list_offsets().size() == index.coarse().size() + 1 &&
            index.list_offsets().back() == index.list_positions().size() && index.built_versions().size() == entries;
  for (const std::uint32_t pos : index.list_positions()) ok = ok && pos < entries;
  if (!ok) return types::fail(ErrorCode::CorruptStorage, "IVF-PQ pages are structurally inconsistent");
  img.rows = index.rows();
  img.codes = index.codes();
  img.list_offsets = index.list_offsets();
  img.list_positions = index.list_positions();
  img.built_versions = index.built_versions();
  return img;
}

std::uint64_t IvfPqDeviceImage::resident_bytes() const noexcept {
  std::uint64_t fours = 0;
  for (const std::uint64_t n : {coarse_values.size(), codebook_offsets.size(), centroid_offsets.size(),
                                centroid_values.size(), rows.size(), list_offsets.size(), list_positions.size()})
    fours = sat_add(fours, n);
  return sat_add(sat_add(sat_mul(4, fours), codes.size()), sat_mul(8, built_versions.size()));
}

}  // namespace qv::graph
