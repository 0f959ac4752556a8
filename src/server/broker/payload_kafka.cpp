// The raw Kafka payload writer: one record per distinct payload value.

#include <string_view>
#include <functional>

#include "server/broker/command.h"
#include "server/broker/payload_internal.h"
#include "types/blake3_hash.h"

namespace qv::server::broker {

using types::blake3_of;
using payload_detail::FrameSource;
using payload_detail::write_records;

Result<WrittenPayloadSegment> write_raw_kafka_payload_segment_batch(const ProjectId& project,
                                                                    std::span<const KafkaBatchRecord> records,
                                                                    const storage::SegmentStore& store) {
  bool ok = !records.empty();
  bool uniform = true;
  for (const KafkaBatchRecord& r : records) {
    if (!r.create_time_ms || r.key || !r.headers.empty() || r.value_is_null) ok = false;
    if (r.payload != records.front().payload) uniform = false;
  }
  if (!ok) {
    return broker_error(ErrorCode::InvalidData,
                        "raw Kafka payload segment batch is empty or carries per-record envelope data");
  }
  // Distinct values in the order of their first appearance, found through
  // an open-addressing table the thread keeps (no allocation per record).
  std::vector<FrameSource> values;
  std::vector<PayloadChecksum> value_checksums;
  std::vector<std::uint32_t> value_of(records.size(), 0);  // record -> distinct value
  if (uniform) {
    values.push_back({kPayloadRecordRawKafka, records.front().payload});
  } else {
    thread_local std::vector<std::uint32_t> slots;  // value index + 1; 0 is free
    std::size_t capacity = 16;
    while (capacity < 2 * records.size()) capacity *= 2;
    slots.assign(capacity, 0);
    values.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Bytes& p = records[i].payload;
      const std::string_view key(reinterpret_cast<const char*>(p.data()), p.size());
      std::size_t at = std::hash<std::string_view>{}(key) & (capacity - 1);
      for (;;) {
        const std::uint32_t v = slots[at];
        if (v == 0) {
          slots[at] = static_cast<std::uint32_t>(values.size() + 1);
          value_of[i] = static_cast<std::uint32_t>(values.size());
          values.push_back({kPayloadRecordRawKafka, p});
          break;
        }
        const auto& seen = values[v - 1].bytes;
        if (seen.size() == p.size() && std::equal(seen.begin(), seen.end(), p.begin())) {
          value_of[i] = v - 1;
          break;
        }
        at = (at + 1) & (capacity - 1);
      }
    }
    if (capacity > (1u << 20)) slots = {};
  }
  value_checksums.reserve(values.size());
  for (const FrameSource& v : values) value_checksums.push_back(blake3_of(v.bytes));
  WrittenPayloadSegment written = QV_TRY(write_records(project, values, store));
  WrittenPayloadSegment out;
  out.descriptor = std::move(written.descriptor);
  out.locations.reserve(records.size());
  out.checksums.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t v = value_of[i];
    if (v >= written.locations.size()) {
      return broker_error(ErrorCode::Internal, "interned Kafka payload location disappeared");
    }
    out.locations.push_back(written.locations[v]);
    out.checksums.push_back(value_checksums[v]);
  }
  return out;
}

}  // namespace qv::server::broker
