#pragma once
// A project's temporal properties on the device: on a Metal device each
// canonical temporal column's sample columns in shared buffers with its
// value table uploaded as a property table, integer-valued columns also as
// order-key columns for the temporal pipelines; on another device the
// flattened temporal device image. Rollups are uploaded and counted.

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "execution/backend/resident_image.h"
#include "gpu/accelerator/property_upload.h"

namespace qv::gpu {

struct IntegerTemporalColumn {
  std::uint64_t rows = 0;
  OptTensor entity_keys;    // i64 order keys of the entity ids
  OptTensor times;          // i64 event times
  OptTensor sequence_keys;  // i64 order keys of the sequence indexes
  OptTensor values;         // i64
  OptTensor validity;       // u8
};

// (entity kind, target, property).
using TemporalKey = std::tuple<std::uint8_t, std::uint64_t, types::PropertyId>;

struct UploadedTemporal {
  std::vector<graph::TemporalCanonicalColumn> canonical_columns;  // Metal only
  std::map<TemporalKey, IntegerTemporalColumn> integer_columns;
  std::map<TemporalKey, UploadedPropertyColumns> properties;  // Metal only
};

types::Result<UploadedTemporal> upload_temporal(const execution::ResidentProjectImage& image, TensorUpload& upload);
// Each rollup's arrays, counted in the context's bytes; none kept.
types::Result<void> upload_temporal_rollups(TensorUpload& upload,
                                            const std::vector<graph::RollupDeviceColumn>& rollups);

}  // namespace qv::gpu
