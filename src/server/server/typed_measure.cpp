#include "server/server/typed_measure.h"

#include "server/protocol/json_text.h"
#include "server/protocol/typed_payload.h"
#include "server/protocol/typed_value.h"
#include "server/server/conversion.h"

namespace qv::server {

using execution::ResultValue;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;

namespace {

// Stands in for the output buffer where an upper bound of the text's length
// will do: numbers at their longest text, texts as if every byte took the
// six-byte escape.
struct JsonBound {
  std::uint64_t bytes = 0;
  JsonBound& operator+=(char) {
    ++bytes;
    return *this;
  }
  JsonBound& operator+=(std::string_view s) {
    bytes += s.size();
    return *this;
  }
};

// "-9223372036854775808" and "18446744073709551615".
constexpr std::uint64_t kLongestInteger = 20;
// Sign, 17 digits, point, exponent mark, sign and 3 digits: "-1.2345678901234567e-308";
// the plain forms are no longer ("-0.000012345678901234567").
constexpr std::uint64_t kLongestDouble = 24;
// "-0.00000123456789", the longest plain form of 9 digits.
constexpr std::uint64_t kLongestFloat = 17;

// Beside the writers of the real text and its exact length.
using server::append_f32;
using server::append_f64;
using server::append_i64;
using server::append_json_string;
using server::append_u64;

void append_json_string(JsonBound& out, std::string_view text) { out.bytes += 2 + 6 * std::uint64_t{text.size()}; }
void append_u64(JsonBound& out, std::uint64_t) { out.bytes += kLongestInteger; }
void append_i64(JsonBound& out, std::int64_t) { out.bytes += kLongestInteger; }
void append_f64(JsonBound& out, double) { out.bytes += kLongestDouble; }
void append_f32(JsonBound& out, float) { out.bytes += kLongestFloat; }

// The conversion into a typed value (its depth rule, failures and counts)
// over the typed values' one layout, in one walk.
template <typename Out>
class Writer {
 public:
  Writer(Out& out, TypedCounts& counts) : out_(out), counts_(counts) {}

  Result<void> envelope(const ResultValue& value, std::size_t depth) {
    if (depth > kMaxValueDepth) return fail(too_deep());
    const auto property = [this, depth](const ScalarValue& v) -> Result<void> {
      if (depth + 1 > kMaxValueDepth) return fail(too_deep());
      return scalar(v, depth + 1);
    };
    const auto item = [this, depth](const ResultValue& v) { return envelope(v, depth + 1); };
    switch (value.kind()) {
      case ResultValue::Kind::Scalar: return scalar(*value.as_scalar(), depth);
      case ResultValue::Kind::Node:
        ++counts_.nodes;
        return write_typed_envelope(out_, TypedTag::Node,
                                    [&] { return write_node_payload(out_, *value.as_node(), property); });
      case ResultValue::Kind::Relationship:
        ++counts_.relationships;
        return write_typed_envelope(out_, TypedTag::Relationship, [&] {
          return write_relationship_payload(out_, *value.as_relationship(), property);
        });
      case ResultValue::Kind::Path: {
        const auto& path = *value.as_path();
        counts_.nodes += path.nodes.size();
        counts_.relationships += path.relationships.size();
        return write_typed_envelope(out_, TypedTag::Path, [&] { return write_path_payload(out_, path, property); });
      }
      case ResultValue::Kind::Vector:
        return payload(TypedTag::Vector, [&] { write_vector_payload(out_, *value.as_vector()); });
      case ResultValue::Kind::List:
        return write_typed_envelope(out_, TypedTag::List,
                                    [&] { return write_typed_sequence(out_, *value.as_list(), item); });
      case ResultValue::Kind::Map:
        return write_typed_envelope(out_, TypedTag::Map, [&] { return write_typed_map(out_, *value.as_map(), item); });
    }
    return fail(types::Error(ErrorCode::Internal, "unknown result value kind"));
  }

 private:
  static types::Error too_deep() {
    return types::Error(ErrorCode::InvalidData, "result value nests deeper than 128 levels");
  }

  // An envelope whose payload cannot fail.
  template <typename Payload>
  Result<void> payload(TypedTag tag, Payload&& write) {
    write_typed_envelope(out_, tag, [&] {
      write();
      return Written{};
    });
    return {};
  }

  Result<void> scalar(const ScalarValue& s, std::size_t depth) {
    using types::ValueKind;
    switch (s.kind()) {
      case ValueKind::Null: write_null_envelope(out_); return {};
      case ValueKind::Boolean: return payload(TypedTag::Boolean, [&] { out_ += s.as_boolean() ? "true" : "false"; });
      case ValueKind::Integer:
        return payload(TypedTag::Integer, [&] {
          // The decimal text needs no escapes: quoted digits.
          out_ += '"';
          append_i64(out_, s.as_integer());
          out_ += '"';
        });
      case ValueKind::Float: return payload(TypedTag::Float, [&] { write_float_payload(out_, s.as_float()); });
      case ValueKind::String: return payload(TypedTag::String, [&] { append_json_string(out_, s.as_string().view()); });
      case ValueKind::Bytes: return payload(TypedTag::Bytes, [&] { write_bytes_payload(out_, s.as_bytes().span()); });
      case ValueKind::Date: return payload(TypedTag::Date, [&] { append_i64(out_, s.as_date()); });
      case ValueKind::LocalTime:
        return payload(TypedTag::Time, [&] { write_time_payload(out_, s.as_local_time(), std::nullopt); });
      case ValueKind::ZonedTime:
        return payload(TypedTag::Time, [&] {
          const auto t = s.as_zoned_time();
          write_time_payload(out_, t.nanos, t.offset_seconds);
        });
      case ValueKind::LocalDateTime:
        return payload(TypedTag::DateTime, [&] {
          const auto t = s.as_local_date_time();
          write_date_time_payload(out_, t.seconds, t.nanos, nullptr);
        });
      case ValueKind::ZonedDateTime:
        return payload(TypedTag::DateTime, [&] {
          const auto t = s.as_zoned_date_time();
          const std::string_view zone = t.timezone.view();
          write_date_time_payload(out_, t.seconds, t.nanos, &zone);
        });
      case ValueKind::Duration:
        return payload(TypedTag::Duration, [&] {
          const auto d = s.as_duration();
          write_duration_payload(out_, d.months, d.days, d.seconds, d.nanos);
        });
      default: {
        // List and map documents: decoded, then written at the same depth.
        auto decoded = QV_TRY(ResultValue::from_property(s));
        return envelope(decoded, depth);
      }
    }
  }

  Out& out_;
  TypedCounts& counts_;
};

}  // namespace

Result<std::uint64_t> typed_json_size(const ResultValue& value, TypedCounts& counts) {
  JsonSize size;
  Writer<JsonSize> writer(size, counts);
  QV_CHECK(writer.envelope(value, 0));
  return size.bytes;
}

Result<std::uint64_t> typed_json_size_bound(const ResultValue& value, TypedCounts& counts) {
  JsonBound bound;
  Writer<JsonBound> writer(bound, counts);
  QV_CHECK(writer.envelope(value, 0));
  return bound.bytes;
}

Result<void> append_typed_json(std::string& out, const ResultValue& value, TypedCounts& counts) {
  Writer<std::string> writer(out, counts);
  return writer.envelope(value, 0);
}

}  // namespace qv::server
