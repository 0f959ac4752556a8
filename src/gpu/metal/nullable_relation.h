#pragma once
// Nullable relations (OPTIONAL MATCH) on the Metal device: the shapes the
// device runs, the sealed frame of output rows its publish kernel writes and
// the host's decoding of it, and of the dictionary ids a text output's
// gather writes. What the device does not run (filters comparing a text
// with what may not be one, properties the image holds as mixed, temporal
// or composite values, text outputs of a property also held in another
// form, conversions and label outputs, a bound relationship, a node scan
// after the first stage) is refused with GpuAdmissionFailure before any
// device work, so the host answers it.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_nullable_relation.h"
#include "types/error.h"

namespace qv::gpu {

inline constexpr std::uint32_t kNullableFrameMagic = 0x524E5651u;  // "QVNR"
inline constexpr std::uint32_t kNullableFrameVersion = 1;
inline constexpr std::uint64_t kNullableFrameHeaderWords = 8;

// Whether the device runs the request's program; the refusal names why not.
types::Result<void> device_nullable_relation_supported(const execution::ResidentNullableRelationRequest& request);

// What the host expects of a frame: its rows, each output's kind (in
// output order) and the image's node and relationship rows.
struct NullableFrameShape {
  std::uint64_t rows = 0;
  std::vector<execution::ResidentNullableRelationBindingKind> kinds;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
};

// The frame's words checked against the shape: header, seal, and every
// cell a row of its kind's image or the null marker. One row list per
// output; a frame that fails any check is corrupt storage.
types::Result<std::vector<std::vector<std::uint32_t>>> decode_metal_nullable_relation_frame(
    std::span<const std::uint32_t> frame, const NullableFrameShape& shape);

// A text property's dictionary as the host reads it: byte offsets in id
// order (one more than its entries; empty for a table without texts) and
// the bytes.
struct NullableTextDictionary {
  std::span<const std::uint32_t> offsets;
  std::span<const std::uint8_t> bytes;
};

// A text output from its gathered cells: per published row (`rows`, the
// frame's decoded rows) a dictionary id and a validity byte. Fills the
// column's offsets, bytes and validity as the reference lays them out. A
// validity byte other than 0 or 1, a text on a null row, an id of a row
// without text other than 0, an id outside the dictionary, a malformed
// entry or a text wider than `maximum_bytes` is corrupt storage.
types::Result<void> decode_metal_nullable_text_output(std::span<const std::uint32_t> rows,
                                                      std::span<const std::uint32_t> ids,
                                                      std::span<const std::uint8_t> validity,
                                                      const NullableTextDictionary& dictionary,
                                                      std::uint32_t maximum_bytes,
                                                      execution::ResidentNullableRelationOutputColumn& column);

}  // namespace qv::gpu
