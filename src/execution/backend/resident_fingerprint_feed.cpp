#include "execution/backend/resident_fingerprint_feed.h"

#include <bit>

namespace qv::execution {

void ResidentFingerprintFeed::scalar(const types::ScalarValue& v) {
  using types::ValueKind;
  u8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Boolean: u8(v.as_boolean() ? 1 : 0); break;
    case ValueKind::Integer: u64(static_cast<std::uint64_t>(v.as_integer())); break;
    case ValueKind::Float: u64(std::bit_cast<std::uint64_t>(v.as_float())); break;
    case ValueKind::String: bytes(v.as_string().span()); break;
    case ValueKind::Bytes: bytes(v.as_bytes().span()); break;
    case ValueKind::Date: u64(static_cast<std::uint64_t>(v.as_date())); break;
    case ValueKind::LocalTime: u64(static_cast<std::uint64_t>(v.as_local_time())); break;
    case ValueKind::ZonedTime: {
      const auto t = v.as_zoned_time();
      u64(static_cast<std::uint64_t>(t.nanos));
      u32(static_cast<std::uint32_t>(t.offset_seconds));
      break;
    }
    case ValueKind::LocalDateTime: {
      const auto t = v.as_local_date_time();
      u64(static_cast<std::uint64_t>(t.seconds));
      u32(t.nanos);
      break;
    }
    case ValueKind::ZonedDateTime: {
      const auto t = v.as_zoned_date_time();
      u64(static_cast<std::uint64_t>(t.seconds));
      u32(t.nanos);
      bytes(t.timezone.span());
      break;
    }
    case ValueKind::Duration: {
      const auto d = v.as_duration();
      u64(static_cast<std::uint64_t>(d.months));
      u64(static_cast<std::uint64_t>(d.days));
      u64(static_cast<std::uint64_t>(d.seconds));
      u32(static_cast<std::uint32_t>(d.nanos));
      break;
    }
    case ValueKind::List: bytes(v.as_list().bytes().span()); break;
    case ValueKind::Map: bytes(v.as_map().bytes().span()); break;
  }
}

}  // namespace qv::execution
