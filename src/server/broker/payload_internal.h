#pragma once
// Shared by the payload segment writers (not part of the broker's interface).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "server/broker/payload_segments.h"

namespace qv::server::broker::payload_detail {

PayloadChecksum blake3_of(std::span<const std::uint8_t> bytes) noexcept;
// Appends the frame payload of a segment record: kind varint, length varint, bytes.
void put_segment_record(std::vector<std::uint8_t>& out, std::uint16_t kind, std::span<const std::uint8_t> bytes);
// Installs the frames held at `extents` (offset, size) of `buffer` as one
// segment file of the project; checksums are left to the caller.
Result<WrittenPayloadSegment> write_frames(const ProjectId& project, const std::vector<std::uint8_t>& buffer,
                                           std::span<const std::pair<std::size_t, std::size_t>> extents,
                                           const storage::SegmentStore& store);

}  // namespace qv::server::broker::payload_detail
