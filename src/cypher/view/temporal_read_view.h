#pragma once
// The statement's view of temporal properties: the store's samples plus the
// samples the statement appended, which reads combine. Appends are checked
// against the store's declarations but never change the store.

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/temporal/sample.h"
#include "graph/temporal/store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::cypher {

class TemporalReadView {
 public:
  struct AppendedSample {
    std::uint64_t target = 0;  // LabelId or RelationshipTypeId of the declaration
    types::EntityKind entity_kind = types::EntityKind::Node;
    graph::TemporalSample sample;
    // Stamped without AT TIME: the commit takes the sample's time.
    bool uses_commit_time = false;
  };

  // Without a store only the statement's samples answer and appends fail.
  explicit TemporalReadView(const graph::TemporalStore* store = nullptr) noexcept : store_(store) {}

  types::Result<void> append(types::EntityKind kind, std::uint64_t target, graph::TemporalSample sample,
                             std::int64_t write_time_nanos, bool uses_commit_time = false);

  std::optional<graph::TemporalSample> at_time(types::EntityKind kind, std::uint64_t target, std::uint64_t entity,
                                               types::PropertyId property, std::int64_t time,
                                               std::uint64_t sequence_bound) const;
  std::optional<graph::TemporalSample> current(types::EntityKind kind, std::uint64_t target, std::uint64_t entity,
                                               types::PropertyId property) const;
  // Samples with from <= event time < to, ascending by (event time,
  // sequence); among equal keys the stored ones first.
  types::Result<std::vector<graph::TemporalSample>> history(types::EntityKind kind, std::uint64_t target,
                                                            std::uint64_t entity, types::PropertyId property,
                                                            std::int64_t from, std::int64_t to,
                                                            std::uint64_t sequence_bound) const;

  const std::vector<AppendedSample>& samples() const noexcept { return samples_; }
  const graph::TemporalStore* store() const noexcept { return store_; }

 private:
  std::vector<AppendedSample> samples_;
  const graph::TemporalStore* store_;
};

}  // namespace qv::cypher
