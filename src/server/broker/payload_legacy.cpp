// The older CBOR form of an encoded payload record. Nothing writes it any
// more; it is read so that segment files written before the compact form
// stay readable.

#include <cstring>

#include "server/broker/ingress_codec.h"
#include "server/broker/payload_segments.h"
#include "types/cbor.h"

namespace qv::server::broker {

namespace {

namespace cbor = types::cbor;
using cbor::DecodeResult;

constexpr std::string_view kRecordFields[] = {"project", "id", "resolved_time_ms", "ingress", "payload", "checksum"};

std::size_t index_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// A byte string, or an array of byte values.
DecodeResult<Bytes> byte_vector(cbor::Decoder& d) {
  auto h = QV_TRY(d.peek());
  if (h.kind == cbor::Header::Kind::Bytes) {
    auto b = QV_TRY(d.read_bytes());
    return Bytes(b.begin(), b.end());
  }
  return cbor::read_byte_array(d);
}

DecodeResult<PayloadSegmentRecord> record(cbor::Decoder& d) {
  auto seq = QV_TRY(d.begin_map());
  PayloadSegmentRecord out;
  std::uint64_t seen = 0;
  while (QV_TRY(d.next(seq))) {
    std::string_view name = QV_TRY(d.read_str_or_bytes());
    const std::size_t f = index_of(name, kRecordFields);
    if (f == std::size(kRecordFields)) return cbor::fail_decode(cbor::unknown_field(name, kRecordFields));
    if (seen & (1u << f)) return cbor::fail_decode(cbor::duplicate_field(kRecordFields[f]));
    seen |= 1u << f;
    switch (f) {
      case 0: {
        auto b = QV_TRY(d.read_bytes());
        if (b.size() != 16) return cbor::fail_decode(cbor::invalid_length(b.size(), "16 bytes"));
        std::array<std::uint8_t, 16> uuid;
        std::memcpy(uuid.data(), b.data(), 16);
        out.project = ProjectId{types::Uuid(uuid)};
        break;
      }
      case 1: {
        const std::uint64_t id = QV_TRY(d.read_u64());
        out.id = MessageId{id};
        break;
      }
      case 2: out.resolved_time_ms = QV_TRY(d.read_i64()); break;
      case 3: out.ingress = QV_TRY(read_ingress(d)); break;
      case 4: {
        // A byte string is borrowed from the record; an array of byte
        // values is taken apart into the record's own buffer.
        auto h = QV_TRY(d.peek());
        if (h.kind == cbor::Header::Kind::Bytes && !h.indefinite) {
          auto b = QV_TRY(d.read_bytes());
          out.payload = {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
        } else {
          out.owned_payload = QV_TRY(cbor::read_byte_array(d));
          out.payload = out.owned_payload;
        }
        break;
      }
      default: {
        Bytes checksum = QV_TRY(byte_vector(d));
        if (checksum.size() != 32) return cbor::fail_decode(cbor::invalid_length(checksum.size(), "32 bytes"));
        std::memcpy(out.checksum.data(), checksum.data(), 32);
        break;
      }
    }
  }
  for (std::size_t f = 0; f < std::size(kRecordFields); ++f) {
    if (!(seen & (1u << f))) return cbor::fail_decode(cbor::missing_field(kRecordFields[f]));
  }
  return out;
}

}  // namespace

std::expected<PayloadSegmentRecord, std::string> decode_legacy_payload_record(std::span<const std::uint8_t> body) {
  cbor::Decoder d(body);
  auto decoded = record(d);
  if (!decoded) return std::unexpected(decoded.error().describe());
  return std::move(*decoded);
}

}  // namespace qv::server::broker
