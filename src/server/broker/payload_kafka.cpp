// The raw Kafka payload writer: one record per distinct payload value.

#include <string_view>
#include <unordered_map>

#include "server/broker/command.h"
#include "server/broker/payload_internal.h"

namespace qv::server::broker {

using payload_detail::blake3_of;
using payload_detail::put_segment_record;
using payload_detail::write_frames;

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
  Bytes buffer;
  std::vector<std::pair<std::size_t, std::size_t>> extents;
  std::vector<PayloadChecksum> value_checksums;
  std::vector<std::size_t> value_of(records.size(), 0);  // record -> distinct value
  if (uniform) {
    put_segment_record(buffer, kPayloadRecordRawKafka, records.front().payload);
    extents.emplace_back(0, buffer.size());
    value_checksums.push_back(blake3_of(records.front().payload));
  } else {
    std::size_t total = 0;
    for (const KafkaBatchRecord& r : records) total += r.payload.size() + 12;
    buffer.reserve(total);
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Bytes& p = records[i].payload;
      std::string_view key(reinterpret_cast<const char*>(p.data()), p.size());
      auto [it, fresh] = seen.try_emplace(key, extents.size());
      if (fresh) {
        const std::size_t at = buffer.size();
        put_segment_record(buffer, kPayloadRecordRawKafka, p);
        extents.emplace_back(at, buffer.size() - at);
        value_checksums.push_back(blake3_of(p));
      }
      value_of[i] = it->second;
    }
  }
  WrittenPayloadSegment written = QV_TRY(write_frames(project, buffer, extents, store));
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
