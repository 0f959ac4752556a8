#include "graph/temporal/canonical.h"

#include <algorithm>

#include "graph/persistent/paged_access.h"

namespace qv::graph {

namespace {

using types::ErrorCode;
using types::fail;

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

// Bytes rounded up to 64 so every array starts aligned.
std::uint64_t padded(std::uint64_t bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace

Result<void> TemporalCanonicalColumn::append_samples(std::span<const TemporalSample> samples) {
  for (const auto& s : samples)
    if (s.property != property) return corrupt("temporal append targets another property");
  for (const auto& s : samples) {
    QV_CHECK(check_row_room(entity_ids.len()));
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
  copy_paged_to(column.entity_ids, reinterpret_cast<std::uint64_t*>(allocation->data()));
  copy_paged_to(column.event_time_nanos, reinterpret_cast<std::int64_t*>(allocation->data() + part));
  copy_paged_to(column.sequence_indexes, reinterpret_cast<std::uint64_t*>(allocation->data() + 2 * part));
  SharedAllocationRef shared(allocation.get());
  TemporalCanonicalColumn out = column;
  out.entity_ids = QV_TRY(shared_paged_view<std::uint64_t>(shared, 0, n));
  out.event_time_nanos = QV_TRY(shared_paged_view<std::int64_t>(shared, part, n));
  out.sequence_indexes = QV_TRY(shared_paged_view<std::uint64_t>(shared, 2 * part, n));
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
  // Every backing is checked before any column is re-pointed, so a refused
  // set leaves the store as it was.
  std::vector<ColumnMap::iterator> targets;
  targets.reserve(backings.size());
  for (const auto& entry : backings) {
    const TemporalSeriesKey key = entry.key();
    auto d = decls_->map.find(key);
    const std::uint64_t n = entry.entity_ids.len();
    if (d == decls_->map.end() || d->second.value_type != entry.value_type || entry.event_time_nanos.len() != n ||
        entry.sequence_indexes.len() != n || entry.values.rows() != n)
      return corrupt("shared temporal column lengths differ");
    auto it = columns_.find(key);
    if (it == columns_.end()) return corrupt("shared temporal backing targets an unknown column");
    if (it->second->rows() != n) return corrupt("shared temporal row count differs from canonical publication");
    // A column given twice leaves another without a backing.
    if (std::find(targets.begin(), targets.end(), it) != targets.end())
      return corrupt("shared temporal backing set is incomplete");
    targets.push_back(it);
  }
  for (std::size_t i = 0; i < backings.size(); ++i) {
    TemporalCanonicalColumn& entry = backings[i];
    targets[i]->second.make_mut().replace_rows(std::move(entry.entity_ids), std::move(entry.event_time_nanos),
                                               std::move(entry.sequence_indexes), std::move(entry.values),
                                               entry.property);
  }
  return {};
}

}  // namespace qv::graph
