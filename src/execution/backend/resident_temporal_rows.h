#pragma once
// What every backend's temporal pipeline does around its history selection:
// finds the request's integer column, picks the rows it binds, reads the
// deltas of its series, and lays each row's selected versions out in time
// order, once per fixed-window bucket where it has a window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_delta.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_reference.h"
#include "graph/temporal/device.h"
#include "graph/temporal/window.h"
#include "types/error.h"

namespace qv::execution {

struct ResidentTemporalSample {
  std::int64_t time = 0;
  std::uint64_t sequence = 0;
  std::int64_t value = 0;
  std::uint8_t present = 0;
};

// A delta that names the request's node series; `position` is the caller's.
struct ResidentTemporalDeltaEntry {
  std::uint64_t entity = 0;
  ResidentTemporalSample sample;
  bool integer = true;  // false: a non-integer value, an error when gathered
  std::uint64_t position = 0;
};

struct ResidentTemporalColumn {
  const graph::TemporalDeviceColumn* column = nullptr;
  const std::vector<std::int64_t>* values = nullptr;  // one per version
};

// The request's integer temporal column of the image, its lengths checked.
types::Result<ResidentTemporalColumn> resident_temporal_column(const ResidentReference& r,
                                                               const ResidentTemporalPipelineRequest& request);
// The rows of the node pipeline's result the request binds.
types::Result<const std::vector<std::uint32_t>*> resident_temporal_bound_rows(
    const ResidentTemporalPipelineRequest& request, const ResidentNodePipelineResult& rows);
// The request's window buckets; none without a window.
types::Result<std::vector<graph::WindowBucket>> resident_temporal_buckets(
    const ResidentTemporalPipelineRequest& request);
// The delta's entry where it names the request's node series.
std::optional<ResidentTemporalDeltaEntry> resident_temporal_delta(const ResidentTemporalDelta& d,
                                                                  const ResidentTemporalPipelineRequest& request);
// The stable id of a row's node; none for the null row or a row without one.
std::optional<std::uint64_t> resident_temporal_entity(const ResidentReference& r, std::uint32_t row);

// The result, built row by row.
class ResidentTemporalLayout {
 public:
  ResidentTemporalLayout(const ResidentTemporalPipelineRequest& request, const ResidentNodePipelineResult& rows,
                         std::vector<graph::WindowBucket> buckets);
  // Row `i`'s selected versions, in any order: put in time order (then by
  // sequence; equal ones keep their order), then each once, or once per
  // bucket it lies in.
  types::Result<void> add(std::size_t i, std::vector<ResidentTemporalSample>& samples);
  ResidentTemporalPipelineResult take() { return std::move(out_); }

 private:
  types::Result<void> append(std::size_t i, const ResidentTemporalSample& s, const graph::WindowBucket* bucket);

  const ResidentTemporalPipelineRequest& request_;
  const ResidentNodePipelineResult& rows_;
  std::vector<graph::WindowBucket> buckets_;
  bool relationships_ = false;
  bool ends_ = false;
  ResidentTemporalPipelineResult out_;
};

}  // namespace qv::execution
