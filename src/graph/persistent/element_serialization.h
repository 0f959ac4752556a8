#pragma once
// How the containers write and read one element or value in CBOR.
//
// A type with `Result<void> encode(cbor::Encoder&) const` and
// `static cbor::DecodeResult<T> decode(cbor::Decoder&)` works as it is (the
// containers themselves have both, so they nest). Other types specialise
// ElementSerialization<T>. A codec may also offer `from_byte`, which reads one byte of a
// byte string given where a paged vector's array is expected.

#include <cstdint>

#include "graph/persistent/unit.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value_serialization.h"

namespace qv::graph {

namespace cbor = types::cbor;

template <typename T>
struct ElementSerialization {
  static types::Result<void> write(cbor::Encoder& enc, const T& v) { return v.encode(enc); }
  static cbor::DecodeResult<T> read(cbor::Decoder& d) { return T::decode(d); }
};

template <typename T>
concept ByteSerializedElement = requires(std::uint8_t b) {
  { ElementSerialization<T>::from_byte(b) };
};

template <>
struct ElementSerialization<Unit> {
  static types::Result<void> write(cbor::Encoder& enc, Unit) { return enc.write_null(); }
  static cbor::DecodeResult<Unit> read(cbor::Decoder& d) {
    QV_CHECK(d.read_null());
    return Unit{};
  }
};

template <>
struct ElementSerialization<bool> {
  static types::Result<void> write(cbor::Encoder& enc, bool v) { return enc.write_bool(v); }
  static cbor::DecodeResult<bool> read(cbor::Decoder& d) { return d.read_bool(); }
  static cbor::DecodeResult<bool> from_byte(std::uint8_t b) {
    return cbor::fail_decode(cbor::invalid_type(cbor::Unexpected::unsigned_(b), "a boolean"));
  }
};

namespace codec_detail {

template <typename T, auto Read>
struct IntCodec {
  static types::Result<void> write(cbor::Encoder& enc, T v) {
    if constexpr (std::is_signed_v<T>) {
      return enc.write_int(v);
    } else {
      return enc.write_uint(v);
    }
  }
  static cbor::DecodeResult<T> read(cbor::Decoder& d) { return (d.*Read)(); }
  static cbor::DecodeResult<T> from_byte(std::uint8_t b) { return static_cast<T>(b); }
};

}  // namespace codec_detail

template <>
struct ElementSerialization<std::uint8_t> : codec_detail::IntCodec<std::uint8_t, &cbor::Decoder::read_u8> {};
template <>
struct ElementSerialization<std::uint16_t> : codec_detail::IntCodec<std::uint16_t, &cbor::Decoder::read_u16> {};
template <>
struct ElementSerialization<std::uint32_t> : codec_detail::IntCodec<std::uint32_t, &cbor::Decoder::read_u32> {};
template <>
struct ElementSerialization<std::uint64_t> : codec_detail::IntCodec<std::uint64_t, &cbor::Decoder::read_u64> {};
template <>
struct ElementSerialization<std::int32_t> : codec_detail::IntCodec<std::int32_t, &cbor::Decoder::read_i32> {};
template <>
struct ElementSerialization<std::int64_t> : codec_detail::IntCodec<std::int64_t, &cbor::Decoder::read_i64> {};

template <>
struct ElementSerialization<double> {
  static types::Result<void> write(cbor::Encoder& enc, double v) { return enc.write_float(v); }
  static cbor::DecodeResult<double> read(cbor::Decoder& d) { return d.read_f64(); }
  static cbor::DecodeResult<double> from_byte(std::uint8_t b) { return static_cast<double>(b); }
};

// Identifiers: the bare 64-bit number, read like the integer types.
template <typename Tag>
struct ElementSerialization<types::NumericId<Tag>> {
  using Id = types::NumericId<Tag>;
  static types::Result<void> write(cbor::Encoder& enc, Id id) { return enc.write_uint(id.value); }
  static cbor::DecodeResult<Id> read(cbor::Decoder& d) { return types::read_id<Id>(d); }
  static cbor::DecodeResult<Id> from_byte(std::uint8_t b) { return Id(b); }
};

// The layer's name as text.
template <>
struct ElementSerialization<types::Layer> {
  static types::Result<void> write(cbor::Encoder& enc, types::Layer layer) { return types::serialize(enc, layer); }
  static cbor::DecodeResult<types::Layer> read(cbor::Decoder& d) { return types::read_layer(d); }
  static cbor::DecodeResult<types::Layer> from_byte(std::uint8_t b) {
    return cbor::fail_decode(cbor::invalid_type(cbor::Unexpected::unsigned_(b), "enum Layer"));
  }
};

}  // namespace qv::graph
