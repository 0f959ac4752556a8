#include "graph/temporal/canonical.h"

#include <cstring>

#include "graph/shared/shared_flat.h"

namespace qv::graph {

namespace {

using types::ErrorCode;
using types::fail;

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 32;

// Bytes rounded up to 64 so every array starts aligned.
std::uint64_t padded(std::uint64_t bytes) { return (bytes + 63) / 64 * 64; }

template <typename T>
void copy_into(std::byte* dst, const PagedVec<T>& v) {
  for (const T& e : v) {
    std::memcpy(dst, &e, sizeof(T));
    dst += sizeof(T);
  }
}

template <typename T>
Result<PagedVec<T>> view_of(const SharedAllocationRef& allocation, std::uint64_t offset, std::uint64_t count) {
  auto flat = SharedFlat<T>::new_(allocation, offset, count);
  if (!flat) return std::unexpected(flat.error().to_error(ErrorCode::Internal));
  auto vec = PagedVec<T>::from_shared(std::move(*flat));
  if (!vec) return std::unexpected(vec.error().to_error(ErrorCode::Internal));
  return std::move(*vec);
}

}  // namespace

Result<void> TemporalCanonicalColumn::append_samples(std::span<const TemporalSample> samples) {
  for (const auto& s : samples)
    if (s.property != property) return corrupt("temporal append targets another property");
  for (const auto& s : samples) {
    // Rows are addressed with 32 bits, as in the store's own columns.
    if (entity_ids.len() + 1 >= kRowLimit)
      return fail(ErrorCode::ResultBudgetExceeded, "temporal column row count exceeds u32");
    const PropertyPair pair{property, s.value};
    QV_CHECK(values.push_row(std::span(&pair, 1)));
    entity_ids.push(s.entity_id);
    event_time_nanos.push(s.event_time_nanos);
    sequence_indexes.push(s.sequence_index);
  }
  return {};
}

Result<TemporalCanonicalColumn> publish_host_shared(const TemporalCanonicalColumn& column) {
  const std::uint64_t n = column.entity_ids.len();
  if (column.event_time_nanos.len() != n || column.sequence_indexes.len() != n)
    return corrupt("shared temporal column lengths differ");
  const std::uint64_t part = padded(n * 8);
  auto allocation = HostAllocation::create(std::max<std::uint64_t>(3 * part, 64));
  copy_into(allocation->data(), column.entity_ids);
  copy_into(allocation->data() + part, column.event_time_nanos);
  copy_into(allocation->data() + 2 * part, column.sequence_indexes);
  SharedAllocationRef shared(allocation.get());
  TemporalCanonicalColumn out = column;
  out.entity_ids = QV_TRY(view_of<std::uint64_t>(shared, 0, n));
  out.event_time_nanos = QV_TRY(view_of<std::int64_t>(shared, part, n));
  out.sequence_indexes = QV_TRY(view_of<std::uint64_t>(shared, 2 * part, n));
  return out;
}

Result<std::vector<TemporalCanonicalColumn>> TemporalStore::canonical_columns() const {
  std::vector<TemporalCanonicalColumn> out;
  out.reserve(columns_.size());
  for (const auto& [key, col] : columns_) {
    if (key.kind > 1) return corrupt("temporal column has an invalid entity kind");
    if (key.property != col->property().value) return corrupt("temporal column property differs from its key");
    auto d = decls_->map.find(key);
    if (d == decls_->map.end()) return corrupt("temporal column has no declaration");
    out.push_back(TemporalCanonicalColumn{key.target, col->property(), col->values(), col->entity_ids(),
                                          col->event_time_nanos(), col->sequence_indexes(), d->second.value_type,
                                          key.kind == 1});
  }
  return out;
}

Result<void> TemporalStore::rebind_shared(std::vector<TemporalCanonicalColumn> backings) {
  if (backings.size() != columns_.size()) return corrupt("shared temporal backing set is incomplete");
  for (auto& entry : backings) {
    const TemporalSeriesKey key = entry.key();
    auto d = decls_->map.find(key);
    const std::uint64_t n = entry.entity_ids.len();
    if (d == decls_->map.end() || d->second.value_type != entry.value_type || entry.event_time_nanos.len() != n ||
        entry.sequence_indexes.len() != n || entry.values.rows() != n)
      return corrupt("shared temporal column lengths differ");
    auto it = columns_.find(key);
    if (it == columns_.end()) return corrupt("shared temporal backing targets an unknown column");
    TemporalColumn& col = it->second.make_mut();
    if (col.rows() != n) return corrupt("shared temporal row count differs from canonical publication");
    col.replace_rows(std::move(entry.entity_ids), std::move(entry.event_time_nanos),
                     std::move(entry.sequence_indexes), std::move(entry.values), entry.property);
  }
  return {};
}

}  // namespace qv::graph
