#pragma once
// The one error type of the system, its code vocabulary and the Result type
// every fallible operation returns.

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

namespace qv::types {

// Stored in one byte; the numeric value is the code's position, which some
// readers use to select it.
enum class ErrorCode : std::uint8_t {
  StaleLocalRead,
  CorruptStorage,
  GpuAdmissionFailure,
  ProjectNotFound,
  ProjectFenced,
  LayerNotAllowed,
  QuerySyntax,
  QueryType,
  TransactionConflict,
  TransactionExpired,
  TransactionSequencerChanged,
  WriteAdmissionFull,
  TemporalRange,
  EmbeddingProfileMismatch,
  EmbeddingProfileImmutable,
  IndexUnavailable,
  ResultBudgetExceeded,
  EmbeddingUnavailable,
  AuthenticationFailed,
  AuthorizationDenied,
  Backpressure,
  RetentionExpired,
  ProtocolViolation,
  Cancelled,
  DeadlineExceeded,
  InvalidData,
  Io,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 28;

// The variant name, e.g. "WriteAdmissionFull"; what logs and display show.
std::string_view display_name(ErrorCode code) noexcept;
// The upper-snake-case wire name, e.g. "WRITE_ADMISSION_FULL".
std::string_view wire_name_view(ErrorCode code) noexcept;
std::string wire_name(ErrorCode code);
std::optional<ErrorCode> error_code_from_wire_name(std::string_view name) noexcept;

class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  bool retryable() const noexcept { return retryable_; }
  std::optional<std::uint64_t> retry_after_ms() const noexcept { return retry_after_ms_; }

  // A raising site that allows a retry marks it; a delay implies retryable.
  Error&& with_retryable(bool retryable = true) && {
    retryable_ = retryable;
    return std::move(*this);
  }
  Error&& with_retry_after_ms(std::uint64_t ms) && {
    retryable_ = true;
    retry_after_ms_ = ms;
    return std::move(*this);
  }

  // "<DisplayName>: <message>"
  std::string display() const;

  // Converts an operating-system error: code Io, the platform's text of the
  // error followed by its number.
  static Error from_errno(int errnum);
  static Error from_system_error(const std::error_code& ec);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
  std::string message_;
  bool retryable_ = false;
  std::optional<std::uint64_t> retry_after_ms_;
};

template <typename... Args>
Error make_error(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(code, fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> fail(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(code, fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

// A broken invariant that only a programming error can cause. Thrown, never
// returned; operation boundaries catch it and report code Internal.
class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void panic(std::string_view message);
template <typename... Args>
[[noreturn]] void panicf(fmt::format_string<Args...> f, Args&&... args) {
  panic(fmt::format(f, std::forward<Args>(args)...));
}

// Runs fn at an operation boundary: a Panic becomes an Internal error.
template <typename Fn>
auto catch_panic(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Panic& p) {
    return std::unexpected<Error>(Error(ErrorCode::Internal, p.what()));
  }
}

}  // namespace qv::types

// Their members are defined in error.cpp: most units that include this header
// format no error, and the few that do need not parse fmt/format.h for it.
template <>
struct fmt::formatter<qv::types::ErrorCode> : fmt::formatter<std::string_view> {
  auto format(qv::types::ErrorCode c, format_context& ctx) const -> format_context::iterator;
};
template <>
struct fmt::formatter<qv::types::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::types::Error& e, format_context& ctx) const -> format_context::iterator;
};

// Early return on failure. QV_TRY(expr) yields the value of a Result<T>;
// QV_CHECK(expr) is for Result<void> or when the value is not needed.
#define QV_TRY(expr)                                                                \
  ({                                                                                \
    auto&& qv_try_result_ = (expr);                                                 \
    if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error()); \
    std::move(qv_try_result_).value();                                              \
  })

#define QV_CHECK(expr)                                                                  \
  do {                                                                                  \
    auto&& qv_check_result_ = (expr);                                                   \
    if (!qv_check_result_) return std::unexpected(std::move(qv_check_result_).error()); \
  } while (0)
