#include "cypher/view/temporal_read_view.h"

#include <algorithm>

namespace qv::cypher {

using graph::TemporalSample;
using types::ErrorCode;
using types::Result;

namespace {

std::unexpected<types::Error> not_temporal() {
  return types::fail(ErrorCode::QueryType, "property is not declared temporal");
}

bool matches(const TemporalReadView::AppendedSample& r, types::EntityKind kind, std::uint64_t target,
             std::uint64_t entity, types::PropertyId property) noexcept {
  return r.entity_kind == kind && r.target == target && r.sample.entity_id == entity && r.sample.property == property;
}

// Greater or equal key: a later candidate with an equal key wins.
bool at_least(const TemporalSample& a, const TemporalSample& b) noexcept { return !graph::sample_newer(b, a); }

}  // namespace

Result<void> TemporalReadView::append(types::EntityKind kind, std::uint64_t target, TemporalSample sample,
                                      std::int64_t write_time_nanos, bool uses_commit_time) {
  if (!store_) return not_temporal();
  QV_CHECK(store_->validate_append(graph::entity_kind_code(kind), target, sample, write_time_nanos));
  samples_.push_back({target, kind, std::move(sample), uses_commit_time});
  return {};
}

std::optional<TemporalSample> TemporalReadView::at_time(types::EntityKind kind, std::uint64_t target,
                                                        std::uint64_t entity, types::PropertyId property,
                                                        std::int64_t time, std::uint64_t sequence_bound) const {
  std::optional<TemporalSample> best;
  if (store_) best = store_->at_time(graph::entity_kind_code(kind), target, entity, property, time, sequence_bound);
  for (const auto& r : samples_) {
    if (!matches(r, kind, target, entity, property)) continue;
    if (r.sample.event_time_nanos > time || r.sample.sequence_index > sequence_bound) continue;
    if (!best || at_least(r.sample, *best)) best = r.sample;
  }
  return best;
}

std::optional<TemporalSample> TemporalReadView::current(types::EntityKind kind, std::uint64_t target,
                                                        std::uint64_t entity, types::PropertyId property) const {
  std::optional<TemporalSample> best;
  if (store_) best = store_->current(graph::entity_kind_code(kind), target, entity, property);
  for (const auto& r : samples_) {
    if (!matches(r, kind, target, entity, property)) continue;
    if (!best || at_least(r.sample, *best)) best = r.sample;
  }
  return best;
}

Result<std::vector<TemporalSample>> TemporalReadView::history(types::EntityKind kind, std::uint64_t target,
                                                              std::uint64_t entity, types::PropertyId property,
                                                              std::int64_t from, std::int64_t to,
                                                              std::uint64_t sequence_bound) const {
  if (!(from < to)) return types::fail(ErrorCode::TemporalRange, "HISTORY range must be non-empty");
  if (!store_) return not_temporal();
  std::vector<TemporalSample> out =
      QV_TRY(store_->history(graph::entity_kind_code(kind), target, entity, property, from, to, sequence_bound));
  for (const auto& r : samples_) {
    if (!matches(r, kind, target, entity, property)) continue;
    const TemporalSample& s = r.sample;
    if (s.event_time_nanos < from || s.event_time_nanos >= to || s.sequence_index > sequence_bound) continue;
    out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TemporalSample& a, const TemporalSample& b) { return graph::sample_newer(b, a); });
  return out;
}

}  // namespace qv::cypher
