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
#include "gpu/metal/device_work.h"
#include "gpu/shaders/pattern_pipelines.h"
#include "types/error.h"

namespace qv::gpu {

inline constexpr std::uint32_t kNullableFrameMagic = 0x524E5651u;  // "QVNR"
inline constexpr std::uint32_t kNullableFrameVersion = 1;
inline constexpr std::uint64_t kNullableFrameHeaderWords = 8;

// The program packet the stages read: a header (magic, version, stage
// count, word count, layer mask, descriptor words, first payload word, 0),
// one descriptor a stage, then the expansions' type ids and cells.
inline constexpr std::uint64_t kNullableProgramMagic = 0x51564E554C505247;  // "QVNULPRG"
inline constexpr std::uint64_t kNullableProgramVersion = 1;
inline constexpr std::uint64_t kNullableProgramHeaderWords = 8;
inline constexpr std::uint64_t kNullableStageWords = 16;
// The control record of the checks: magic, the mask of checks passed, the
// first failing check.
inline constexpr std::uint64_t kNullableControlMagic = 0x51564E554C435452;  // "QVNULCTR"
inline constexpr std::uint64_t kNullableChecksPassed = 63;
// The mask once the image's checks passed (the program's follow).
inline constexpr std::uint64_t kNullableImageChecksPassed = 31;
inline constexpr std::uint64_t kNullableBothDirections = 3;

// What the checks before the first stage read: the image's walk columns and
// relationship ends as bound for the run, and the program packet.
struct NullableCheckInputs {
  WalkColumns walk;
  BoundColumn sources, targets;
  BoundColumn program;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t layers = 0;
  std::uint64_t stage_count = 0;
  // The adjacency the program's hops walk (1 outgoing, 2 incoming), which
  // the program check proves; a direction no hop walks is not read.
  std::uint64_t walks = 0;
  // The label bitmaps the program's node selections read.
  std::vector<BoundColumn> labels;
};

// Runs the single-thread checks on the device: every column exactly its
// table's rows, flags 0 or 1 (also of the label bitmaps read), layers that
// exist, adjacency whose entries
// (in the directions the hops walk) are the image's relationships with
// these ends, and a program packet
// whose every descriptor and payload word is in place. A failed check is
// corrupt storage naming the first failing check; nothing is repaired.
types::Result<void> validate_metal_nullable_inputs(DeviceWork& work, const shaders::MetalPatternPipelines& set,
                                                   const NullableCheckInputs& inputs);
// The two halves: the image's columns (every check but the layer mask and
// the program's; a run makes it once per generation), then the program
// packet against the layer mask and the walked directions (every run).
// The image's half splits in two: the node flags, node layers and label
// bitmaps (what a node selection reads), and the relationships' columns and
// both adjacency directions. The layout check runs in each part.
enum class ImageChecks : std::uint8_t { Nodes, Relationships, Both };
types::Result<void> validate_metal_nullable_image(DeviceWork& work, const shaders::MetalPatternPipelines& set,
                                                  const NullableCheckInputs& inputs,
                                                  ImageChecks part = ImageChecks::Both);
types::Result<void> validate_metal_nullable_program(DeviceWork& work, const shaders::MetalPatternPipelines& set,
                                                    const NullableCheckInputs& inputs);
// The image's half over every column, both adjacency directions and every
// label bitmap, made once per image generation (its verdict kept in
// `image.nullable_checks`), in a batch of its own so that it never runs a
// caller's encoded work. Every device family that reads the image's flags,
// layers, adjacency or labels calls it before its first kernel: a damaged
// generation fails each of them with the same corrupt-storage error.
types::Result<void> prove_metal_image_generation(const tensor::MetalDevice& device, const GpuResident& image);
// Only the node part, its verdict kept in `image.node_checks` (which
// `prove_metal_image_generation` shares): a node selection reads nothing
// else, so a damaged relationship column does not fail it.
types::Result<void> prove_metal_image_nodes(const tensor::MetalDevice& device, const GpuResident& image);

// The checks' control record as the device left it (magic, mask of checks
// passed, first failing check): success only when every check passed, else
// corrupt storage naming the failing check (none for a record not ours).
types::Result<void> decode_metal_nullable_check_control(std::span<const std::uint64_t> control,
                                                        std::uint64_t passed = kNullableChecksPassed);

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

// A number output (integer, float or integer-to-float, by the column's
// source descriptor) from its gathered cells: per published row the value's
// 64 bits and a validity byte. Fills the column's values and validity. A
// validity byte other than 0 or 1, a value on a null row or a null row whose
// payload is not all zero bits is corrupt storage.
types::Result<void> decode_metal_nullable_number_output(std::span<const std::uint32_t> rows,
                                                        std::span<const std::int64_t> values,
                                                        std::span<const std::uint8_t> validity,
                                                        execution::ResidentNullableRelationOutputColumn& column);

}  // namespace qv::gpu
