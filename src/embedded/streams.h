#pragma once
// Direct calls on one stream partition: append a batch of records as one
// broker command, and read stored records from an offset within explicit
// bounds. Both run as registered operations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/broker/reply.h"
#include "types/ids.h"

namespace qv::embedded {

using Bytes = std::vector<std::uint8_t>;

struct StreamRecord {
  std::optional<Bytes> key;
  std::map<std::string, Bytes> headers;
  std::optional<Bytes> value;  // absent: a null value
  std::optional<std::int64_t> create_time_ms;
};

struct StreamAppend {
  types::ProjectId project_id;
  std::string topic;
  std::int32_t partition = 0;
  std::vector<StreamRecord> records;
};

struct StreamAppendOutcome {
  types::Bookmark bookmark;
  std::uint64_t first_offset = 0;
  std::uint32_t record_count = 0;
};

struct StreamFetch {
  types::ProjectId project_id;
  std::string topic;
  std::int32_t partition = 0;
  std::uint64_t offset = 0;
  std::uint64_t max_records = 0;
  std::uint64_t max_bytes = 0;
};

struct StreamPage {
  // In offset order; each record is shared with the broker's loader.
  std::vector<std::pair<std::uint64_t, server::broker::SharedPayloadRecord>> records;
  std::uint64_t high_watermark = 0;
  std::uint64_t next_offset = 0;
  bool truncated = false;
};

// The encoded-size estimate of an append: 64 per record plus key, value and
// header bytes (16 more per header); saturating.
std::uint64_t stream_append_estimate(const std::vector<StreamRecord>& records) noexcept;
// The compact JSON rendering of a fetched record, [offset, {...}]: its
// length is the record's measure against a fetch's byte bound.
void render_stream_record(std::uint64_t offset, const server::broker::PayloadRecord& record, std::string& out);

}  // namespace qv::embedded
