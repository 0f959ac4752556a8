#pragma once
// Canonical temporal columns as the execution backends take them: the
// store's row vectors shared by reference count, and the means to re-point
// the store at copies published in shared memory.

#include <cstdint>
#include <span>
#include <vector>

#include "graph/persistent/shared_allocation.h"
#include "graph/temporal/store.h"

namespace qv::graph {

struct TemporalCanonicalColumn {
  std::uint64_t target = 0;
  PropertyId property;
  PropertyColumns values;  // a copy of the column's table (shares its typed columns)
  PagedVec<std::uint64_t> entity_ids;
  PagedVec<std::int64_t> event_time_nanos;
  PagedVec<std::uint64_t> sequence_indexes;
  TemporalType value_type = TemporalType::Integer;
  bool relationship = false;

  TemporalSeriesKey key() const noexcept { return {std::uint8_t(relationship ? 1 : 0), target, property.value}; }

  // Appends samples of this column's property; a sample of another property
  // refuses the whole list. Not rolled back on a later failure.
  Result<void> append_samples(std::span<const TemporalSample> samples);
};

// The column with its three row vectors copied into one host allocation and
// read through views of it: what a backend publishes, on a host whose shared
// memory is ordinary memory. The value table is shared as it is.
Result<TemporalCanonicalColumn> publish_host_shared(const TemporalCanonicalColumn& column);

}  // namespace qv::graph
