#pragma once
// The canonical byte stream of temporal value invocations, written to any
// sink with u8, le and bytes. Every request fingerprint that carries such
// programs hashes exactly this stream, whether straight into a hasher or
// through a buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "execution/backend/resident_temporal_value.h"

namespace qv::execution {

template <class Sink>
void feed_temporal_value_invocations(Sink& sink, std::span<const ResidentTemporalValueInvocation> invocations) {
  namespace in = temporal_input;
  for (const auto& inv : invocations) {
    sink.u8(static_cast<std::uint8_t>(inv.function));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          const auto payload = [&](std::uint8_t tag, const void* data, std::size_t size) {
            sink.u8(tag);
            sink.le(static_cast<std::uint64_t>(size));
            sink.bytes(data, size);
          };
          if constexpr (std::is_same_v<T, in::Null>) {
            sink.u8(0);
          } else if constexpr (std::is_same_v<T, in::String>) {
            payload(1, v.text.data(), v.text.size());
          } else if constexpr (std::is_same_v<T, in::Map>) {
            payload(2, v.bytes.data(), v.bytes.size());
          } else if constexpr (std::is_same_v<T, in::Truncate>) {
            payload(3, v.bytes.data(), v.bytes.size());
          } else if constexpr (std::is_same_v<T, in::Register>) {
            sink.u8(4);
            sink.le(v.source);
          } else if constexpr (std::is_same_v<T, in::DurationBetween>) {
            sink.u8(5);
            sink.u8(static_cast<std::uint8_t>(v.mode));
            sink.le(v.left);
            sink.le(v.right);
          } else if constexpr (std::is_same_v<T, in::DurationProperty>) {
            sink.u8(6);
            sink.u8(static_cast<std::uint8_t>(v.property));
            sink.le(v.source);
          } else if constexpr (std::is_same_v<T, in::Comparison>) {
            sink.u8(7);
            sink.u8(static_cast<std::uint8_t>(v.operation));
            sink.le(v.left);
            sink.le(v.right);
          } else if constexpr (std::is_same_v<T, in::Current>) {
            sink.u8(8);
            sink.le(static_cast<std::uint64_t>(v.seconds));
            sink.le(v.nanos);
          } else if constexpr (std::is_same_v<T, in::Other>) {
            sink.u8(9);
          } else if constexpr (std::is_same_v<T, in::ToString>) {
            sink.u8(10);
            sink.le(v.source);
          }
        },
        inv.input);
  }
}

}  // namespace qv::execution
