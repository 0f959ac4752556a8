#pragma once
// The JSON payloads of the temporal typed values, shared by the typed-value
// writer and the result budget's measure of engine values, which must give
// the same text without building typed values first. `Out` is a std::string
// or a JsonSize.

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/protocol/json_text.h"

namespace qv::server {

template <typename Out>
void write_time_payload(Out& out, std::int64_t nanos, std::optional<std::int64_t> offset_seconds) {
  out += R"({"nanos":)";
  append_i64(out, nanos);
  out += R"(,"offset_seconds":)";
  if (offset_seconds) {
    append_i64(out, *offset_seconds);
  } else {
    out += "null";
  }
  out += '}';
}

template <typename Out>
void write_date_time_payload(Out& out, std::int64_t seconds, std::uint32_t nanos, const std::string_view* zone) {
  out += R"({"seconds":)";
  append_i64(out, seconds);
  out += R"(,"nanos":)";
  append_u64(out, nanos);
  out += R"(,"timezone":)";
  if (zone) {
    append_json_string(out, *zone);
  } else {
    out += "null";
  }
  out += '}';
}

template <typename Out>
void write_duration_payload(Out& out, std::int64_t months, std::int64_t days, std::int64_t seconds,
                            std::int64_t nanos) {
  out += R"({"months":)";
  append_i64(out, months);
  out += R"(,"days":)";
  append_i64(out, days);
  out += R"(,"seconds":)";
  append_i64(out, seconds);
  out += R"(,"nanos":)";
  append_i64(out, nanos);
  out += '}';
}

}  // namespace qv::server
