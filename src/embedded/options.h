#pragma once
// The configuration of an embedded database, the caller's budgets mapping,
// the facade's error type and the process-wide one-instance flag.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "query/error.h"
#include "server/engine/bootstrap.h"
#include "types/error.h"

namespace qv::embedded {

using server::Duration;

enum class DeviceKind : std::uint8_t { Auto, Cpu, Metal, Cuda };

struct EmbeddedOptions {
  std::filesystem::path data_dir;
  DeviceKind device = DeviceKind::Auto;
  std::uint32_t device_ordinal = 0;
  bool load_embeddings = true;
  Duration request_timeout{30, 0};
  Duration startup_timeout{60, 0};
  Duration snapshot_interval{30, 0};
  std::uint64_t device_memory_limit_bytes = UINT64_MAX;  // all ones: no explicit limit
  std::uint64_t device_reserved_bytes = 3221225472ULL;
  std::uint64_t max_write_bytes = 67108864ULL;
  std::uint64_t max_concurrent_operations = 32;
  std::uint64_t worker_threads = 2;
};

// Every failure of a facade operation.
class EmbeddedError {
 public:
  enum class Kind : std::uint8_t { Configuration, AlreadyActive, Database, Client, Runtime };

  static EmbeddedError configuration(std::string text) { return EmbeddedError(Kind::Configuration, std::move(text)); }
  static EmbeddedError already_active() { return EmbeddedError(Kind::AlreadyActive, {}); }
  static EmbeddedError database(types::Error error) { return EmbeddedError(std::move(error)); }
  // Shown as the client error's own display form.
  static EmbeddedError client(query::ClientError error) { return EmbeddedError(std::move(error)); }
  // An operating-system error's text.
  static EmbeddedError runtime(std::string io_text) { return EmbeddedError(Kind::Runtime, std::move(io_text)); }

  Kind kind() const noexcept { return kind_; }
  // The payload text (Configuration, Client, Runtime).
  const std::string& text() const noexcept { return text_; }
  // The wrapped error (Database only).
  const types::Error* error() const noexcept { return error_ ? &*error_ : nullptr; }
  // The wrapped client error (Client only).
  const query::ClientError* client_error() const noexcept { return client_error_ ? &*client_error_ : nullptr; }
  // What the caller sees, e.g. "invalid embedded configuration: ...".
  std::string display() const;

 private:
  EmbeddedError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  explicit EmbeddedError(types::Error e) : kind_(Kind::Database), error_(std::move(e)) {}
  explicit EmbeddedError(query::ClientError e) : kind_(Kind::Client), client_error_(std::move(e)) {}

  Kind kind_;
  std::string text_;
  std::optional<types::Error> error_;
  std::optional<query::ClientError> client_error_;
};

template <typename T>
using EmbeddedResult = std::expected<T, EmbeddedError>;

inline std::unexpected<EmbeddedError> fail(EmbeddedError e) { return std::unexpected<EmbeddedError>(std::move(e)); }

// Checks budgets and required options; the first failure wins.
EmbeddedResult<void> validate(const EmbeddedOptions& options);

// Reads the budgets mapping (an object or an eight-element array, in the
// JSON data model), writes each given entry into `options`, then validates.
EmbeddedResult<void> configure_budgets(EmbeddedOptions& options, const nlohmann::json& budgets);

// Joins a relative path to the working directory; nothing is normalised.
EmbeddedResult<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// True exactly while one facade's node runs in this process.
std::atomic<bool>& embedded_instance_active() noexcept;

}  // namespace qv::embedded
