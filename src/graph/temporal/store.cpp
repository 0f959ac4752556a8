#include "graph/temporal/store.h"

#include <algorithm>

#include "types/saturating.h"

namespace qv::graph {

namespace {

using types::ErrorCode;
using types::fail;
using types::Rc;

constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 32;

}  // namespace

// ---------------------------------------------------------------------------
// TemporalColumn

Rc<TemporalColumn> TemporalColumn::with_property(PropertyId property) {
  auto c = Rc<TemporalColumn>::make();
  c->property_ = property;
  return c;
}

void TemporalColumn::link_row(std::uint64_t entity, std::uint32_t row) {
  Rc<RowChunk>* newest = entity_rows_.find_cow(entity);
  if (newest == nullptr) {
    auto chunk = Rc<RowChunk>::make();
    chunk->rows.push_back(row);
    entity_rows_.insert_cow(entity, std::move(chunk));
    return;
  }
  if ((*newest)->rows.size() == RowChunk::kRows) {
    auto chunk = Rc<RowChunk>::make();
    chunk->older = std::move(*newest);
    chunk->rows.reserve(RowChunk::kRows);
    chunk->rows.push_back(row);
    *newest = std::move(chunk);
    return;
  }
  // A chunk an older copy shares is copied (its older chunks stay shared).
  newest->make_mut().rows.push_back(row);
}

Result<std::uint32_t> TemporalColumn::push(const TemporalSample& s) {
  if (s.property != property_) return fail(ErrorCode::CorruptStorage, "temporal sample targets the wrong flat column");
  const std::uint64_t row = entity_ids_.len();
  QV_CHECK(check_row_room(row));
  const PropertyPair pair{property_, s.value};
  QV_CHECK(values_.push_row(std::span(&pair, 1)));
  entity_ids_.push(s.entity_id);
  event_times_.push(s.event_time_nanos);
  sequence_indexes_.push(s.sequence_index);
  link_row(s.entity_id, static_cast<std::uint32_t>(row));
  return static_cast<std::uint32_t>(row);
}

ScalarValue TemporalColumn::value(std::uint32_t row) const {
  auto v = values_.get(row, property_);
  return v ? std::move(*v) : ScalarValue::null();
}

std::optional<TemporalSample> TemporalColumn::sample(std::uint64_t row) const {
  if (row >= kRowLimit) return std::nullopt;
  const std::uint64_t* e = entity_ids_.get(row);
  const std::int64_t* t = event_times_.get(row);
  const std::uint64_t* q = sequence_indexes_.get(row);
  if (e == nullptr || t == nullptr || q == nullptr) return std::nullopt;
  return TemporalSample{*e, property_, *t, *q, value(static_cast<std::uint32_t>(row))};
}

std::vector<TemporalSample> TemporalColumn::samples() const {
  std::vector<TemporalSample> out;
  out.reserve(entity_ids_.len());
  for (std::uint64_t r = 0; r < entity_ids_.len(); ++r) {
    if (auto s = sample(r)) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::uint32_t> TemporalColumn::current_row(std::uint64_t entity) const {
  const std::uint32_t* row = current_.get(entity);
  if (row == nullptr) return std::nullopt;
  return *row;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> TemporalColumn::current_entries() const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  out.reserve(current_.len());
  for (auto it = current_.iter(); const auto* e = it.next();) out.emplace_back(key_low(e->key), e->value);
  return out;
}

std::vector<std::uint32_t> TemporalColumn::entity_rows(std::uint64_t entity) const {
  std::vector<std::uint32_t> rows;
  for_each_entity_row_reverse(entity, [&](std::uint32_t row, std::int64_t, std::uint64_t) { rows.push_back(row); });
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void TemporalColumn::set_current(std::uint64_t entity, std::uint32_t row) {
  if (std::uint32_t* cur = current_.find_cow(entity)) {
    *cur = row;
  } else {
    current_.insert_cow(entity, row);
  }
}

void TemporalColumn::clear_current() { current_ = PersistentMap<std::uint32_t>(); }

void TemporalColumn::replace_rows(PagedVec<std::uint64_t> entity_ids, PagedVec<std::int64_t> event_times,
                                  PagedVec<std::uint64_t> sequence_indexes, PropertyColumns values,
                                  PropertyId property) {
  entity_ids_ = std::move(entity_ids);
  event_times_ = std::move(event_times);
  sequence_indexes_ = std::move(sequence_indexes);
  values_ = std::move(values);
  property_ = property;
  entity_rows_ = PersistentMap<Rc<RowChunk>>();
  std::uint32_t row = 0;
  for (std::uint64_t entity : entity_ids_) link_row(entity, row++);
}

Result<void> check_row_room(std::uint64_t rows) {
  if (rows + 1 >= kRowLimit) return fail(ErrorCode::ResultBudgetExceeded, "temporal column row count exceeds u32");
  return {};
}

void rebuild_current(TemporalColumn& column) {
  column.clear_current();
  for (std::uint64_t r = 0; r < column.rows(); ++r) {
    auto row = static_cast<std::uint32_t>(r);
    std::uint64_t entity = column.entity_id(row);
    auto cur = column.current_row(entity);
    // The last written of equally new samples wins.
    if (!cur || !sample_newer(column.event_time(*cur), column.sequence_index(*cur), column.event_time(row),
                              column.sequence_index(row)))
      column.set_current(entity, row);
  }
}

// ---------------------------------------------------------------------------
// Declarations

TemporalStore::TemporalStore() : decls_(Rc<Declarations>::make()) {}

const TemporalColumn* TemporalStore::column(const TemporalSeriesKey& key) const {
  auto it = columns_.find(key);
  return it == columns_.end() ? nullptr : it->second.get();
}

Result<void> TemporalStore::declare(const TemporalDeclaration& d, std::int64_t now_nanos) {
  if (d.retention_nanos < 1) return fail(ErrorCode::TemporalRange, "retention must be positive");
  TemporalSeriesKey key = d.key();
  if (auto it = decls_->map.find(key); it != decls_->map.end() && it->second.value_type != d.value_type) {
    const TemporalColumn* c = column(key);
    if (c && c->rows() > 0)
      return fail(ErrorCode::QueryType, "a populated temporal property cannot change scalar type");
  }
  declarations_mut()[key] = d;
  if (!columns_.contains(key)) columns_.emplace(key, TemporalColumn::with_property(d.property));
  auto decl = decls_->map.find(key);
  if (decl == decls_->map.end()) return fail(ErrorCode::Internal, "temporal declaration disappeared");
  auto col = columns_.find(key);
  if (col == columns_.end()) return fail(ErrorCode::Internal, "temporal declaration has no corresponding column");
  std::int64_t horizon = retention_horizon(now_nanos, decl->second.retention_nanos);
  const TemporalColumn& old = *col->second;
  auto fresh = TemporalColumn::with_property(old.property());
  for (std::uint64_t r = 0; r < old.rows(); ++r) {
    auto row = static_cast<std::uint32_t>(r);
    if (old.event_time(row) < horizon) continue;
    QV_CHECK(fresh->push(*old.sample(row)));
  }
  rebuild_current(*fresh);
  col->second = std::move(fresh);
  return rebuild_rollups_for_key(key);
}

std::optional<TemporalType> TemporalStore::declared_type(std::uint8_t kind, std::uint64_t target,
                                                         PropertyId property) const {
  auto it = decls_->map.find({kind, target, property.value});
  if (it == decls_->map.end()) return std::nullopt;
  return it->second.value_type;
}

Result<std::optional<std::uint64_t>> TemporalStore::resolve_target(std::uint8_t kind,
                                                                   std::span<const std::uint64_t> candidates,
                                                                   PropertyId property) const {
  std::optional<std::uint64_t> match;
  for (std::uint64_t c : candidates) {
    if (!decls_->map.contains({kind, c, property.value})) continue;
    if (match) return fail(ErrorCode::QueryType, "temporal property matches more than one entity target");
    match = c;
  }
  return match;
}

// ---------------------------------------------------------------------------
// Appends and reads

Result<void> TemporalStore::validate_append(std::uint8_t kind, std::uint64_t target, const TemporalSample& s,
                                            std::int64_t now_nanos) const {
  auto it = decls_->map.find({kind, target, s.property.value});
  if (it == decls_->map.end()) return fail(ErrorCode::QueryType, "property is not declared temporal");
  auto k = s.value.kind();
  if (k == types::ValueKind::List || k == types::ValueKind::Map)
    return fail(ErrorCode::QueryType, "temporal properties accept scalar values only; LIST and MAP are non-temporal");
  if (!temporal_type_accepts(it->second.value_type, s.value))
    return fail(ErrorCode::QueryType, "temporal sample has the wrong scalar type");
  if (s.event_time_nanos < retention_horizon(now_nanos, it->second.retention_nanos))
    return fail(ErrorCode::RetentionExpired, "temporal sample is older than the canonical retention horizon");
  return {};
}

Result<void> TemporalStore::append(std::uint8_t kind, std::uint64_t target, const TemporalSample& s,
                                   std::int64_t now_nanos) {
  QV_CHECK(validate_append(kind, target, s, now_nanos));
  TemporalSeriesKey key{kind, target, s.property.value};
  auto it = columns_.find(key);
  if (it == columns_.end()) return fail(ErrorCode::Internal, "temporal declaration has no corresponding column");
  TemporalColumn& col = it->second.make_mut();
  auto cur = col.current_row(s.entity_id);
  // The last written of equally new samples wins.
  bool becomes_current =
      !cur || !sample_newer(col.event_time(*cur), col.sequence_index(*cur), s.event_time_nanos, s.sequence_index);
  std::uint32_t row = QV_TRY(col.push(s));
  if (becomes_current) col.set_current(s.entity_id, row);
  return fold_rollups(key, s);
}

std::optional<TemporalSample> TemporalStore::at_time(std::uint8_t kind, std::uint64_t target, std::uint64_t entity,
                                                     PropertyId property, std::int64_t time,
                                                     std::uint64_t sequence_bound) const {
  const TemporalColumn* col = column({kind, target, property.value});
  if (!col) return std::nullopt;
  // From the last appended row back: a row replaces the best only when it is
  // strictly newer, so among equally new samples the highest row wins.
  std::optional<std::uint32_t> best;
  std::int64_t best_time = 0;
  std::uint64_t best_seq = 0;
  col->for_each_entity_row_reverse(entity, [&](std::uint32_t row, std::int64_t t, std::uint64_t q) {
    if (t > time || q > sequence_bound) return;
    if (!best || sample_newer(t, q, best_time, best_seq)) {
      best = row;
      best_time = t;
      best_seq = q;
    }
  });
  if (!best) return std::nullopt;
  return col->sample(*best);
}

std::optional<TemporalSample> TemporalStore::current(std::uint8_t kind, std::uint64_t target, std::uint64_t entity,
                                                     PropertyId property) const {
  const TemporalColumn* col = column({kind, target, property.value});
  if (!col) return std::nullopt;
  auto row = col->current_row(entity);
  if (!row) return std::nullopt;
  return col->sample(*row);
}

Result<std::vector<TemporalSample>> TemporalStore::history(std::uint8_t kind, std::uint64_t target,
                                                           std::uint64_t entity, PropertyId property,
                                                           std::int64_t start, std::int64_t end,
                                                           std::uint64_t sequence_bound) const {
  if (start >= end) return fail(ErrorCode::TemporalRange, "HISTORY range must be non-empty");
  const TemporalColumn* col = column({kind, target, property.value});
  if (!col) return fail(ErrorCode::QueryType, "property is not declared temporal");
  std::vector<std::uint32_t> rows;
  col->for_each_entity_row_reverse(entity, [&](std::uint32_t row, std::int64_t t, std::uint64_t q) {
    if (t < start || t >= end || q > sequence_bound) return;
    rows.push_back(row);
  });
  std::vector<TemporalSample> out;
  out.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(*col->sample(*it));
  std::stable_sort(out.begin(), out.end(),
                   [](const TemporalSample& a, const TemporalSample& b) { return sample_newer(b, a); });
  return out;
}

// ---------------------------------------------------------------------------
// Rollups

namespace {

Result<void> check_rollup_window(const WindowSpec& w) {
  (void)QV_TRY(ResolvedWindow::resolve(w));
  return {};
}

std::vector<std::string> rollup_names_for(const TemporalStore::RollupMap& rollups, const TemporalSeriesKey& key) {
  std::vector<std::string> names;
  for (const auto& [name, r] : rollups)
    if (r->definition.key() == key) names.push_back(name);
  return names;
}

std::unexpected<types::Error> no_range() {
  return fail(ErrorCode::TemporalRange, "sample timestamp cannot form a range");
}

}  // namespace

Result<void> TemporalStore::create_rollup(TemporalRollupDefinition definition) {
  if (definition.name.empty() || definition.name.size() > 255)
    return fail(ErrorCode::QueryType, "rollup name must contain 1..=255 bytes");
  QV_CHECK(check_rollup_window(definition.window));
  if (definition.aggregates.empty()) return fail(ErrorCode::QueryType, "rollup requires at least one aggregate");
  if (!decls_->map.contains(definition.key()))
    return fail(ErrorCode::QueryType, "rollup property is not declared temporal for its target");
  definition.window.aggregates = definition.aggregates;
  if (rollups_.contains(definition.name)) return fail(ErrorCode::TransactionConflict, "rollup already exists");
  std::string name = definition.name;
  auto rollup = Rc<MaterializedRollup>::make();
  rollup->definition = std::move(definition);
  rollups_.emplace(name, std::move(rollup));
  return rebuild_rollup(name);
}

Result<void> TemporalStore::rebuild_rollup(std::string_view name) {
  auto it = rollups_.find(name);
  if (it == rollups_.end()) return fail(ErrorCode::IndexUnavailable, "rollup does not exist");
  WindowSpec window = it->second->definition.window;
  TemporalSeriesKey key = it->second->definition.key();
  RollupWindowCache cache;
  QV_CHECK(cache.window(window));
  auto fresh = Rc<MaterializedRollup::SharedBuckets>::make();
  if (const TemporalColumn* col = column(key)) {
    auto& map = fresh->map;
    std::uint32_t row = 0;
    auto times = col->event_time_nanos().iter();
    for (std::uint64_t entity : col->entity_ids()) {
      const std::int64_t t = *times.next();
      const std::uint32_t r = row++;
      if (t == INT64_MAX) return no_range();
      const ScalarValue v = col->value(r);
      Result<void> folded = {};
      QV_CHECK(cache.for_each_containing(window, t, [&](WindowBucket b) {
        if (!folded) return;
        auto [pos, inserted] = map.try_emplace({entity, b.start_nanos});
        std::optional<RollupBucket> bucket;
        if (!inserted) bucket = pos->second;
        folded = fold_into(bucket, b.start_nanos, b.end_nanos, v);
        if (folded) {
          pos->second = *bucket;
        } else if (inserted) {
          map.erase(pos);
        }
      }));
      QV_CHECK(folded);
    }
  }
  auto again = rollups_.find(name);
  if (again == rollups_.end()) return fail(ErrorCode::Internal, "rollup disappeared during rebuild");
  MaterializedRollup& r = again->second.make_mut();
  r.buckets = Rc<const MaterializedRollup::SharedBuckets>(fresh.get());
  r.incremental_buckets = PersistentMap<RollupBucket>();
  r.window_cache = std::move(cache);
  return {};
}

Result<void> TemporalStore::rebuild_rollups_for_key(const TemporalSeriesKey& key) {
  for (const auto& name : rollup_names_for(rollups_, key)) QV_CHECK(rebuild_rollup(name));
  return {};
}

Result<void> TemporalStore::fold_rollups(const TemporalSeriesKey& key, const TemporalSample& s) {
  if (rollups_.empty()) return {};
  for (auto& [name, r] : rollups_) {
    if (r->definition.key() != key) continue;
    if (s.event_time_nanos == INT64_MAX) return no_range();
    MaterializedRollup& rollup = r.make_mut();
    Result<void> folded = {};
    QV_CHECK(rollup.window_cache.for_each_containing(rollup.definition.window, s.event_time_nanos, [&](WindowBucket b) {
      if (!folded) return;
      const MapKey k = rollup_bucket_key(s.entity_id, b.start_nanos);
      // Folded in place when the incremental map already holds the bucket
      // (its path made private first), else copied from the stored bucket.
      if (RollupBucket* cur = rollup.incremental_buckets.find_cow(k)) {
        std::optional<RollupBucket> bucket = *cur;
        folded = fold_into(bucket, b.start_nanos, b.end_nanos, s.value);
        if (folded) *cur = *bucket;
        return;
      }
      std::optional<RollupBucket> bucket;
      if (auto it = rollup.buckets->map.find({s.entity_id, b.start_nanos}); it != rollup.buckets->map.end())
        bucket = it->second;
      folded = fold_into(bucket, b.start_nanos, b.end_nanos, s.value);
      if (folded) rollup.incremental_buckets.insert_cow(k, *bucket);
    }));
    QV_CHECK(folded);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Load-time validation

Result<void> TemporalStore::validate_and_rebuild_derived() {
  auto corrupt = [](const char* m) { return fail(ErrorCode::CorruptStorage, m); };
  if (decls_->map.size() != columns_.size()) return corrupt("temporal declarations and canonical columns differ");
  for (const auto& [key, d] : decls_->map) {
    if (d.key() != key || d.retention_nanos < 1) return corrupt("temporal declaration key or retention is invalid");
    auto it = columns_.find(key);
    if (it == columns_.end()) return corrupt("temporal declaration has no canonical column");
    TemporalColumn& col = it->second.make_mut();
    col.set_property(d.property);
    const std::uint64_t n = col.entity_ids().len();
    if (col.event_time_nanos().len() != n || col.sequence_indexes().len() != n || col.values().rows() != n)
      return corrupt("flat temporal column lengths differ");
    for (std::uint64_t r = 0; r < col.rows(); ++r) {
      auto row = static_cast<std::uint32_t>(r);
      if (!temporal_type_accepts(d.value_type, col.value(row)))
        return corrupt("temporal sample property or scalar type is invalid");
    }
    rebuild_current(col);
  }
  if (rollups_.empty()) return {};
  for (auto& [name, r] : rollups_) {
    MaterializedRollup& rollup = r.make_mut();
    const auto& def = rollup.definition;
    if (!ResolvedWindow::resolve(def.window)) return corrupt("temporal rollup window is invalid");
    if (name != def.name || def.aggregates.empty() || def.aggregates != def.window.aggregates ||
        !decls_->map.contains(def.key()))
      return corrupt("temporal rollup definition is inconsistent");
    rollup.buckets = Rc<const MaterializedRollup::SharedBuckets>::make();
    rollup.incremental_buckets = PersistentMap<RollupBucket>();
  }
  std::vector<std::string> names;
  for (const auto& [name, r] : rollups_) names.push_back(name);
  for (const auto& name : names) QV_CHECK(rebuild_rollup(name));
  return {};
}

// ---------------------------------------------------------------------------
// Statistics

std::vector<TemporalOptimizerColumnStatistics> TemporalStore::optimizer_statistics() const {
  std::vector<TemporalOptimizerColumnStatistics> out;
  for (const auto& [key, col] : columns_) {
    auto d = decls_->map.find(key);
    if (d == decls_->map.end()) continue;
    TemporalOptimizerColumnStatistics s;
    for (std::uint64_t r = 0; r < col->rows(); ++r) {
      std::int64_t t = col->event_time(static_cast<std::uint32_t>(r));
      s.min_event_time_nanos = s.min_event_time_nanos ? std::min(*s.min_event_time_nanos, t) : t;
      s.max_event_time_nanos = s.max_event_time_nanos ? std::max(*s.max_event_time_nanos, t) : t;
    }
    if (col->rows() > 0) s.row_count = col->rows();
    s.estimated_bytes = types::sat_mul(col->rows(), 48);
    for (const auto& [name, r] : rollups_)
      if (r->definition.key() == key) ++s.rollup_count;
    s.target = d->second.target;
    s.property = d->second.property;
    s.entity_kind = entity_kind_code(d->second.entity_kind);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::graph
