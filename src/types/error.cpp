#include "types/error.h"
#include "types/error_json.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv::types {
namespace {

struct CodeNames {
  std::string_view display;
  std::string_view wire;
};

constexpr std::array<CodeNames, kErrorCodeCount> kNames{{
    {"StaleLocalRead", "STALE_LOCAL_READ"},
    {"CorruptStorage", "CORRUPT_STORAGE"},
    {"GpuAdmissionFailure", "GPU_ADMISSION_FAILURE"},
    {"ProjectNotFound", "PROJECT_NOT_FOUND"},
    {"ProjectFenced", "PROJECT_FENCED"},
    {"LayerNotAllowed", "LAYER_NOT_ALLOWED"},
    {"QuerySyntax", "QUERY_SYNTAX"},
    {"QueryType", "QUERY_TYPE"},
    {"TransactionConflict", "TRANSACTION_CONFLICT"},
    {"TransactionExpired", "TRANSACTION_EXPIRED"},
    {"TransactionSequencerChanged", "TRANSACTION_SEQUENCER_CHANGED"},
    {"WriteAdmissionFull", "WRITE_ADMISSION_FULL"},
    {"TemporalRange", "TEMPORAL_RANGE"},
    {"EmbeddingProfileMismatch", "EMBEDDING_PROFILE_MISMATCH"},
    {"EmbeddingProfileImmutable", "EMBEDDING_PROFILE_IMMUTABLE"},
    {"IndexUnavailable", "INDEX_UNAVAILABLE"},
    {"ResultBudgetExceeded", "RESULT_BUDGET_EXCEEDED"},
    {"EmbeddingUnavailable", "EMBEDDING_UNAVAILABLE"},
    {"AuthenticationFailed", "AUTHENTICATION_FAILED"},
    {"AuthorizationDenied", "AUTHORIZATION_DENIED"},
    {"Backpressure", "BACKPRESSURE"},
    {"RetentionExpired", "RETENTION_EXPIRED"},
    {"ProtocolViolation", "PROTOCOL_VIOLATION"},
    {"Cancelled", "CANCELLED"},
    {"DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {"InvalidData", "INVALID_DATA"},
    {"Io", "IO"},
    {"Internal", "INTERNAL"},
}};

template <typename Json>
std::string describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return fmt::format("boolean `{}`", v.template get<bool>());
    case nlohmann::detail::value_t::number_integer: return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::detail::value_t::number_float: return fmt::format("floating point `{}`", v.template get<double>());
    case nlohmann::detail::value_t::string:
      return fmt::format("string \"{}\"", v.template get_ref<const std::string&>());
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    default: return "value";
  }
}

std::string unknown_variant(std::string_view name) {
  std::string msg = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += kNames[i].wire;
    msg += '`';
  }
  return msg;
}

}  // namespace

std::string_view display_name(ErrorCode code) noexcept { return kNames[static_cast<std::size_t>(code)].display; }

std::string_view wire_name_view(ErrorCode code) noexcept { return kNames[static_cast<std::size_t>(code)].wire; }

std::string wire_name(ErrorCode code) { return std::string(wire_name_view(code)); }

std::optional<ErrorCode> error_code_from_wire_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].wire == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string Error::display() const { return fmt::format("{}: {}", display_name(code_), message_); }

Error Error::from_errno(int errnum) {
  return Error(ErrorCode::Io, fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

Error Error::from_system_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return Error(ErrorCode::Io, ec.message());
}

std::expected<ErrorCode, std::string> error_code_from_json(const nlohmann::json& value) {
  using std::unexpected;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto code = error_code_from_wire_name(s)) return *code;
    return unexpected(unknown_variant(s));
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    auto it = value.begin();
    const std::string& key = it.key();
    const nlohmann::json& inner = it.value();
    auto code = error_code_from_wire_name(key);
    if (!code) return unexpected(unknown_variant(key));
    if (!inner.is_null()) {
      return unexpected(fmt::format("invalid type: {}, expected unit variant", describe_json_value(inner)));
    }
    return *code;
  }
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto n = value.get<std::uint64_t>();
    if (n < kErrorCodeCount) return static_cast<ErrorCode>(n);
    return unexpected(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", n, kErrorCodeCount));
  }
  return unexpected(fmt::format("invalid type: {}, expected string or map", describe_json_value(value)));
}

std::string describe_json_value(const nlohmann::json& value) { return describe(value); }
std::string describe_json_value(const nlohmann::ordered_json& value) { return describe(value); }

void panic(std::string_view message) { throw Panic(std::string(message)); }

}  // namespace qv::types

auto fmt::formatter<qv::types::ErrorCode>::format(qv::types::ErrorCode c, format_context& ctx) const
    -> format_context::iterator {
  return fmt::formatter<std::string_view>::format(qv::types::display_name(c), ctx);
}
auto fmt::formatter<qv::types::Error>::format(const qv::types::Error& e, format_context& ctx) const
    -> format_context::iterator {
  return fmt::format_to(ctx.out(), "{}: {}", qv::types::display_name(e.code()), e.message());
}
