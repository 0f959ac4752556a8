#pragma once
// Shared by the fuzz targets of stored forms: a reader over any bytes, and
// for what it accepts, save -> load -> save gives the same bytes.

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz_check.h"
#include "types/cbor.h"

namespace qv::fuzz {

template <typename T>
using ReadFn = std::function<types::cbor::DecodeResult<T>(types::cbor::Decoder&)>;
template <typename T>
using WriteFn = std::function<types::Result<void>(types::cbor::Encoder&, const T&)>;
// Work a stored value needs after reading before it may be written (load-time
// validation, derived state); false when the value is refused there.
template <typename T>
using SettleFn = std::function<bool(T&)>;

// A decoder that takes `in` through its read callback, at most `piece` bytes
// a call, as a stream hands bytes over, rather than as one span.
inline types::cbor::Decoder streamed(std::span<const std::uint8_t> in, std::size_t piece = SIZE_MAX) {
  return types::cbor::Decoder(
      [in, piece, pos = std::size_t{0}](std::span<std::uint8_t> buf) mutable -> types::Result<std::size_t> {
        const std::size_t n = std::min({buf.size(), in.size() - pos, piece});
        if (n) std::memcpy(buf.data(), in.data() + pos, n);
        pos += n;
        return n;
      },
      in.size());
}

template <typename T>
std::vector<std::uint8_t> saved(const WriteFn<T>& write, const T& value) {
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  QV_FUZZ_CHECK(write(enc, value).has_value());
  return out;
}

template <typename T>
void check_stored_form(std::span<const std::uint8_t> in, const ReadFn<T>& read, const WriteFn<T>& write,
                       const SettleFn<T>& settle = {}) {
  types::cbor::Decoder d(in);
  auto loaded = read(d);
  if (!loaded || !d.expect_end()) return;
  if (settle && !settle(*loaded)) return;
  const std::vector<std::uint8_t> once = saved(write, *loaded);
  types::cbor::Decoder d2(once);
  auto again = read(d2);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(d2.expect_end().has_value());
  if (settle) QV_FUZZ_CHECK(settle(*again));
  QV_FUZZ_CHECK(saved(write, *again) == once);
}

// Readers of record parts built on decoded items.
template <typename T>
void check_item_form(std::span<const std::uint8_t> in,
                     const std::function<types::cbor::DecodeResult<T>(const types::cbor::Item&)>& read,
                     const WriteFn<T>& write) {
  auto item = types::cbor::decode_item(in);
  if (!item) return;
  auto loaded = read(*item);
  if (!loaded) return;
  const std::vector<std::uint8_t> once = saved(write, *loaded);
  auto item2 = types::cbor::decode_item(once);
  QV_FUZZ_CHECK(item2.has_value());
  auto again = read(*item2);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(saved(write, *again) == once);
}

}  // namespace qv::fuzz
