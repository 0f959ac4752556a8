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
#include <utility>
#include <vector>

#include "graph/columns/property_columns.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "graph/temporal/rollup.h"
#include "graph/temporal/sample.h"
#include "graph/temporal/window.h"
#include "types/rc.h"

namespace qv::graph {

// Reads a paged vector at nearby positions: remembers the last page, so a walk
// that stays on one page pays one directory lookup for it.
template <typename T>
class PagedCursor {
 public:
  explicit PagedCursor(const PagedVec<T>& v) noexcept : v_(v) {}
  const T& operator[](std::uint64_t i) {
    const std::uint64_t k = i / PagedVec<T>::kPageCapacity;
    if (k != page_k_) load(k);
    const std::uint64_t o = i % PagedVec<T>::kPageCapacity;
    if (o < size_) return data_[o];
    return v_.index(i);
  }

 private:
  void load(std::uint64_t k) noexcept {
    page_k_ = k;
    data_ = nullptr;
    size_ = 0;
    const auto* d = v_.directory();
    std::uint64_t p = 0;
    if (d == nullptr || __builtin_add_overflow(d->base_page, k, &p)) return;
    if (const ValuePage<T>* page = d->page(p)) {
      data_ = page->data();
      // A page shared with later versions holds their appends past this
      // one's length.
      const std::uint64_t start = k * PagedVec<T>::kPageCapacity;
      size_ = std::min(page->size(), d->len > start ? d->len - start : 0);
    }
  }
  const PagedVec<T>& v_;
  std::uint64_t page_k_ = UINT64_MAX;
  const T* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// The canonical column of one series: one row per appended sample, in
// parallel paged vectors, and the row of each entity's newest sample.
// Values live in a property table that holds only the column's property, so
// they are stored by kind (an Integer sample costs its 8 bytes and a validity
// bit) and shared between copies as the property columns share them; a Null
// sample is a NULL row.
//
// Beside its rows and current map the column keeps each entity's row list
// (chunks of at most 64 rows, newest chunk first, older chunks shared), so
// point reads visit only their entity's rows and an append copies at most one
// chunk of a list a snapshot shares. The lists are derived from entity_ids
// and never stored.
class TemporalColumn final : public types::RefCounted {
 public:
  static types::Rc<TemporalColumn> with_property(PropertyId property);

  PropertyId property() const noexcept { return property_; }
  void set_property(PropertyId p) noexcept { property_ = p; }
  std::uint64_t rows() const noexcept { return entity_ids_.len(); }

  // Appends one row; the current map is left alone. Returns the row number.
  Result<std::uint32_t> push(const TemporalSample& s);
  std::optional<TemporalSample> sample(std::uint64_t row) const;
  std::vector<TemporalSample> samples() const;

  std::uint64_t entity_id(std::uint32_t row) const { return entity_ids_.index(row); }
  std::int64_t event_time(std::uint32_t row) const { return event_times_.index(row); }
  std::uint64_t sequence_index(std::uint32_t row) const { return sequence_indexes_.index(row); }
  // The row's value; Null for a NULL row.
  ScalarValue value(std::uint32_t row) const;

  // The row of an entity's newest sample.
  std::optional<std::uint32_t> current_row(std::uint64_t entity) const;
  // (entity, current row) in ascending entity order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> current_entries() const;
  // The rows of one entity, in row order.
  std::vector<std::uint32_t> entity_rows(std::uint64_t entity) const;
  // Calls fn(row, event time, sequence index) for each row of one entity,
  // from the last appended back.
  template <typename Fn>
  void for_each_entity_row_reverse(std::uint64_t entity, Fn&& fn) const;
  void set_current(std::uint64_t entity, std::uint32_t row);
  void clear_current();

  // The parts, as the canonical listing and the shared rebinding see them.
  const PagedVec<std::uint64_t>& entity_ids() const noexcept { return entity_ids_; }
  const PagedVec<std::int64_t>& event_time_nanos() const noexcept { return event_times_; }
  const PagedVec<std::uint64_t>& sequence_indexes() const noexcept { return sequence_indexes_; }
  const PropertyColumns& values() const noexcept { return values_; }
  const PersistentMap<std::uint32_t>& current() const noexcept { return current_; }
  // Replaces the rows (the current map is kept) and re-derives the entity
  // chains from the new entity ids. The caller checks the lengths agree.
  void replace_rows(PagedVec<std::uint64_t> entity_ids, PagedVec<std::int64_t> event_times,
                    PagedVec<std::uint64_t> sequence_indexes, PropertyColumns values, PropertyId property);

 private:
  struct RowChunk final : types::RefCounted {
    static constexpr std::size_t kRows = 64;
    RowChunk() = default;
    RowChunk(const RowChunk&) = default;
    // Releases a long list chunk by chunk, not by nested destructors.
    ~RowChunk() {
      types::Rc<RowChunk> next = std::move(older);
      while (next && next.unique()) {
        types::Rc<RowChunk> after = std::move(next.make_mut().older);
        next = std::move(after);
      }
    }
    types::Rc<RowChunk> older;
    std::vector<std::uint32_t> rows;  // ascending
  };
  void link_row(std::uint64_t entity, std::uint32_t row);

  PagedVec<std::uint64_t> entity_ids_;
  PagedVec<std::int64_t> event_times_;
  PagedVec<std::uint64_t> sequence_indexes_;
  PropertyColumns values_;
  PropertyId property_;
  // Entity id (high half 0) to the row of its newest sample.
  PersistentMap<std::uint32_t> current_;
  // Entity id to the newest chunk of its row list.
  PersistentMap<types::Rc<RowChunk>> entity_rows_;
};

template <typename Fn>
void TemporalColumn::for_each_entity_row_reverse(std::uint64_t entity, Fn&& fn) const {
  const types::Rc<RowChunk>* newest = entity_rows_.get(entity);
  if (newest == nullptr) return;
  PagedCursor<std::int64_t> times(event_times_);
  PagedCursor<std::uint64_t> seqs(sequence_indexes_);
  for (const RowChunk* chunk = newest->get(); chunk != nullptr; chunk = chunk->older.get()) {
    for (auto it = chunk->rows.rbegin(); it != chunk->rows.rend(); ++it) fn(*it, times[*it], seqs[*it]);
  }
}

// Recomputes an entity's current rows from the column's rows.
void rebuild_current(TemporalColumn& column);

// Rows are addressed with 32 bits and the last number marks "no row": a
// column of `rows` rows takes one more only below that.
Result<void> check_row_room(std::uint64_t rows);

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

struct TemporalDeviceImage;
struct TemporalCanonicalColumn;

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

  // ---- Execution backends (device.h, canonical.h)
  // The store flattened into fixed-width arrays.
  Result<TemporalDeviceImage> device_image() const;
  // The canonical columns, ascending by key; their row vectors are shared
  // with the store.
  Result<std::vector<TemporalCanonicalColumn>> canonical_columns() const;
  // Re-points the canonical columns at published backings (one per column).
  Result<void> rebind_shared(std::vector<TemporalCanonicalColumn> backings);

  // ---- Planner statistics
  std::vector<TemporalOptimizerColumnStatistics> optimizer_statistics() const;

  // ---- Parts, for the stored form, the device image and tests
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
