#pragma once
// Temporal map packets written by hand, entry by entry, for tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::execution {

struct TemporalMapPacket {
  std::vector<std::uint8_t> bytes{1, 0};
  template <typename T>
  void le(T v) {
    auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
  }
  TemporalMapPacket& head(std::uint8_t key, std::uint8_t tag) {
    ++bytes[1];
    bytes.push_back(key);
    bytes.push_back(tag);
    return *this;
  }
  TemporalMapPacket& integer(std::uint8_t key, std::int64_t v) { return head(key, 1), le(v), *this; }
  TemporalMapPacket& real(std::uint8_t key, double v) { return head(key, 2), le(v), *this; }
  TemporalMapPacket& null(std::uint8_t key) { return head(key, 0), *this; }
  TemporalMapPacket& text(std::uint8_t key, std::string_view s) {
    head(key, 3), le(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  TemporalMapPacket& reg(std::uint8_t key, std::uint16_t r) { return head(key, 6), le(r), *this; }
  TemporalMapPacket& nested_text(std::uint8_t key, std::uint8_t family, std::string_view s) {
    head(key, 4), bytes.push_back(family), bytes.push_back(1), le(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  TemporalMapPacket& nested_map(std::uint8_t key, std::uint8_t family, const TemporalMapPacket& inner) {
    head(key, 4), bytes.push_back(family), bytes.push_back(3), le(static_cast<std::uint32_t>(inner.bytes.size()));
    bytes.insert(bytes.end(), inner.bytes.begin(), inner.bytes.end());
    return *this;
  }
};

}  // namespace qv::execution
