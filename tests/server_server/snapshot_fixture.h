#pragma once
// A small stand-in database state for the snapshot tests, its writer and
// reader, and broker payload segments to attach.

#include <blake3.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/server/snapshot_file.h"
#include "storage/framed_file.h"
#include "storage/segment_store.h"
#include "types/cbor.h"
#include "types/value_serialization.h"

namespace qv::server::snapshot_test {

namespace cbor = types::cbor;

// A small stand-in state: {"applied": bookmark, "blob": bytes, "segments": [...]}.
struct ToyState {
  types::Bookmark applied{3, 42};
  std::vector<std::uint8_t> blob = std::vector<std::uint8_t>(5000, 0x5a);
  std::vector<storage::SegmentDescriptor> segments;
  bool valid = true;
};

inline SnapshotStateWriter writer_of(const ToyState& s) {
  return [&s](cbor::Encoder& enc) -> types::Result<void> {
    QV_CHECK(enc.write_map_head(3));
    QV_CHECK(enc.write_text("applied"));
    QV_CHECK(s.applied.encode(enc));
    QV_CHECK(enc.write_text("blob"));
    QV_CHECK(enc.write_bytes(s.blob));
    QV_CHECK(enc.write_text("segments"));
    QV_CHECK(enc.write_array_head(s.segments.size()));
    for (const auto& d : s.segments) QV_CHECK(storage::serialize(enc, d));
    return {};
  };
}

inline SnapshotStateReader toy_reader(bool valid = true) {
  return [valid](cbor::Decoder& d, SnapshotSections&) -> cbor::DecodeResult<SnapshotStateSummary> {
    static constexpr std::string_view kNames[] = {"applied", "blob", "segments"};
    SnapshotStateSummary out;
    auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
      if (f == 0) {
        out.applied = QV_TRY(types::read_bookmark(d));
      } else if (f == 1) {
        (void)QV_TRY(d.read_bytes());
      } else {
        auto seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) out.broker_segments.push_back(QV_TRY(storage::read_segment_descriptor(d)));
      }
      return {};
    }));
    QV_CHECK(cbor::require_fields(seen, kNames, 0b111));
    out.validate = [valid]() -> types::Result<void> {
      if (valid) return {};
      return types::fail(types::ErrorCode::CorruptStorage, "toy state is invalid");
    };
    return out;
  };
}

inline types::Uuid store() {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return types::Uuid(b);
}

inline storage::SegmentDescriptor segment(std::uint8_t fill) {
  storage::SegmentDescriptor d;
  d.family = storage::SegmentFamily::BrokerPayload;
  d.checksum.fill(fill);
  d.file_name = storage::segment_file_name(d.checksum);
  d.bytes = 100 + fill;
  return d;
}

// The bytes of a broker payload segment file holding one record, and its descriptor.
inline std::pair<std::vector<std::uint8_t>, storage::SegmentDescriptor> make_segment(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  types::Blake3 h;
  storage::SegmentRecord r{1, std::vector<std::uint8_t>(text.begin(), text.end())};
  auto payload = r.encode();
  storage::FramedFile::update_content_hash(storage::kSegmentMagic, payload, h);
  std::uint8_t header[storage::kFramedHeaderBytes];
  storage::encode_header(storage::kSegmentMagic, payload, header);
  bytes.insert(bytes.end(), header, header + sizeof header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  storage::SegmentDescriptor d;
  d.family = storage::SegmentFamily::BrokerPayload;
  std::array<std::uint8_t, 16> p{};
  p.fill(0x77);
  d.project_id = types::ProjectId{types::Uuid(p)};
  h.finalize(d.checksum);
  d.file_name = storage::segment_file_name(d.checksum);
  d.bytes = bytes.size();
  return {bytes, d};
}

}  // namespace qv::server::snapshot_test
