#pragma once
// Shared by the payload segment writers (not part of the broker's interface).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "server/broker/payload_segments.h"

namespace qv::server::broker::payload_detail {

// Appends the frame payload of a segment record: kind varint, length varint, bytes.
void put_segment_record(std::vector<std::uint8_t>& out, std::uint16_t kind, std::span<const std::uint8_t> bytes);
// One record of a segment file to be: its kind and its bytes (borrowed).
struct FrameSource {
  std::uint16_t kind = 0;
  std::span<const std::uint8_t> bytes;
};
// Frames and installs the records as one segment file of the project, one
// location per record; checksums are left to the caller.
Result<WrittenPayloadSegment> write_records(const ProjectId& project, std::span<const FrameSource> records,
                                            const storage::SegmentStore& store);

// The audit of one segment's records, sorted by offset: extents must not
// overlap (an identical extent may repeat), and each record is read, decoded
// and compared with its table entry. The file is opened once.
Result<void> audit_segment_records(const storage::SegmentStore& store, const BrokerPayloadSegment& segment,
                                   std::span<const StoredPayloadRecord* const> sorted);

}  // namespace qv::server::broker::payload_detail
