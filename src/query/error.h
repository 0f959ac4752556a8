#pragma once
// The one error type of the query client, also carried inside the embedded
// facade's error: whatever goes wrong between a caller's query and its folded
// result is one of these, shown with its fixed display text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qv::query {

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfiguration,
    Http,
    Bolt,
    Decode,
    Io,
    Database,
    UnsupportedBoltValue,
    Malformed,
  };

  static ClientError invalid_configuration(std::string text) { return {Kind::InvalidConfiguration, std::move(text)}; }
  static ClientError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static ClientError bolt(std::string text) { return {Kind::Bolt, std::move(text)}; }
  static ClientError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static ClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ClientError unsupported_bolt_value(std::string text) { return {Kind::UnsupportedBoltValue, std::move(text)}; }
  static ClientError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
  // `code` is the error code's wire name, e.g. "QUERY_SYNTAX".
  static ClientError database(std::string code, std::string message, bool retryable,
                              std::optional<std::uint64_t> retry_after_ms) {
    ClientError e(Kind::Database, std::move(message));
    e.code_ = std::move(code);
    e.retryable_ = retryable;
    e.retry_after_ms_ = retry_after_ms;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text; for Database the message.
  const std::string& text() const noexcept { return text_; }
  const std::string& message() const noexcept { return text_; }
  const std::string& code() const noexcept { return code_; }  // Database only
  bool retryable() const noexcept { return retryable_; }
  std::optional<std::uint64_t> retry_after_ms() const noexcept { return retry_after_ms_; }

  // "invalid client configuration: …", "database query failed with CODE: …", …
  std::string display() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string code_;
  bool retryable_ = false;
  std::optional<std::uint64_t> retry_after_ms_;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

inline std::unexpected<ClientError> fail(ClientError e) { return std::unexpected<ClientError>(std::move(e)); }

}  // namespace qv::query
