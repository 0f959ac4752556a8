#pragma once
// The temporal property store of a project: declarations of temporal
// properties per label or relationship type, one append-only canonical column
// of samples per declared property with each entity's newest sample, and
// materialised rollups over window buckets.
//
// The store is a value shared copy-on-write: copies share the declaration map,
// the columns and the rollups; a change first takes the one map, column or
// rollup it touches for itself (copying it when shared). Operations that fail
// part-way do not roll back: callers that need all-or-nothing apply them to a
// copy and drop the copy on failure.
//
// Among equally new samples of an entity (same event time and sequence index)
// the last written one wins, for `current`, `at_time` and the device image
// alike.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/temporal/rollup.h"
#include "graph/temporal/sample.h"
#include "graph/temporal/window.h"
#include "types/rc.h"

namespace qv::graph {

// The canonical column of one series: one row per appended sample.
class TemporalColumn final : public types::RefCounted {
 public:
  static types::Rc<TemporalColumn> with_property(PropertyId property);

  PropertyId property() const noexcept { return property_; }
  void set_property(PropertyId p) noexcept { property_ = p; }
  std::uint64_t rows() const noexcept { return entity_ids_.size(); }

  // Appends one row; the current map is left alone. Returns the row number.
  Result<std::uint32_t> push(const TemporalSample& s);
  std::optional<TemporalSample> sample(std::uint64_t row) const;
  std::vector<TemporalSample> samples() const;

  std::uint64_t entity_id(std::uint32_t row) const { return entity_ids_[row]; }
  std::int64_t event_time(std::uint32_t row) const { return event_times_[row]; }
  std::uint64_t sequence_index(std::uint32_t row) const { return sequence_indexes_[row]; }
  const ScalarValue& value(std::uint32_t row) const { return values_[row]; }

  // The row of an entity's newest sample.
  std::optional<std::uint32_t> current_row(std::uint64_t entity) const;
  // (entity, current row) in ascending entity order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> current_entries() const;
  // The rows of one entity, in row order.
  std::span<const std::uint32_t> entity_rows(std::uint64_t entity) const;
  void set_current(std::uint64_t entity, std::uint32_t row);
  void clear_current();

 private:
  struct Entity {
    std::uint32_t current = UINT32_MAX;  // UINT32_MAX: none
    std::vector<std::uint32_t> rows;
  };
  PropertyId property_;
  std::vector<std::uint64_t> entity_ids_;
  std::vector<std::int64_t> event_times_;
  std::vector<std::uint64_t> sequence_indexes_;
  std::vector<ScalarValue> values_;
  // Per entity: its rows (so one entity's reads never visit another's) and
  // the row of its newest sample.
  std::unordered_map<std::uint64_t, Entity> entities_;
};

// Recomputes an entity's current rows from the column's rows.
void rebuild_current(TemporalColumn& column);

struct TemporalOptimizerColumnStatistics {
  std::optional<std::int64_t> min_event_time_nanos;
  std::optional<std::int64_t> max_event_time_nanos;
  std::uint64_t target = 0;
  PropertyId property;
  std::optional<std::uint64_t> row_count;
  std::uint64_t rollup_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::uint8_t entity_kind = 0;
};

class TemporalStore {
 public:
  struct Declarations final : types::RefCounted {
    std::map<TemporalSeriesKey, TemporalDeclaration> map;
  };
  using ColumnMap = std::map<TemporalSeriesKey, types::Rc<TemporalColumn>>;
  using RollupMap = std::map<std::string, types::Rc<MaterializedRollup>, std::less<>>;

  TemporalStore();

  // ---- Declarations and columns
  Result<void> declare(const TemporalDeclaration& d, std::int64_t now_nanos);
  std::optional<TemporalType> declared_type(std::uint8_t kind, std::uint64_t target, PropertyId property) const;
  Result<std::optional<std::uint64_t>> resolve_target(std::uint8_t kind, std::span<const std::uint64_t> candidates,
                                                      PropertyId property) const;

  // ---- Appends and reads
  Result<void> validate_append(std::uint8_t kind, std::uint64_t target, const TemporalSample& s,
                               std::int64_t now_nanos) const;
  Result<void> append(std::uint8_t kind, std::uint64_t target, const TemporalSample& s, std::int64_t now_nanos);
  std::optional<TemporalSample> at_time(std::uint8_t kind, std::uint64_t target, std::uint64_t entity,
                                        PropertyId property, std::int64_t time, std::uint64_t sequence_bound) const;
  std::optional<TemporalSample> current(std::uint8_t kind, std::uint64_t target, std::uint64_t entity,
                                        PropertyId property) const;
  Result<std::vector<TemporalSample>> history(std::uint8_t kind, std::uint64_t target, std::uint64_t entity,
                                              PropertyId property, std::int64_t start, std::int64_t end,
                                              std::uint64_t sequence_bound) const;

  // ---- Windows and rollups
  static Result<std::vector<WindowBucket>> window_boundaries(std::int64_t from, std::int64_t to,
                                                             const WindowSpec& spec) {
    return graph::window_boundaries(from, to, spec);
  }
  Result<void> create_rollup(TemporalRollupDefinition definition);
  Result<void> rebuild_rollup(std::string_view name);
  Result<void> rebuild_rollups_for_key(const TemporalSeriesKey& key);

  // ---- Load-time validation: checks a store read from a snapshot and
  // rebuilds its current rows and rollup buckets.
  Result<void> validate_and_rebuild_derived();

  // ---- Planner statistics
  std::vector<TemporalOptimizerColumnStatistics> optimizer_statistics() const;

  // ---- Parts, for the persisted form, the device image and tests
  const std::map<TemporalSeriesKey, TemporalDeclaration>& declarations() const noexcept { return decls_->map; }
  const ColumnMap& columns() const noexcept { return columns_; }
  const RollupMap& rollups() const noexcept { return rollups_; }
  std::map<TemporalSeriesKey, TemporalDeclaration>& declarations_mut() { return decls_.make_mut().map; }
  ColumnMap& columns_mut() noexcept { return columns_; }
  RollupMap& rollups_mut() noexcept { return rollups_; }
  const TemporalColumn* column(const TemporalSeriesKey& key) const;

 private:
  Result<void> fold_rollups(const TemporalSeriesKey& key, const TemporalSample& s);

  types::Rc<Declarations> decls_;
  ColumnMap columns_;
  RollupMap rollups_;
};

}  // namespace qv::graph
