#include "embedded/options.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "types/error_json.h"

namespace qv::embedded {

namespace {

constexpr std::uint64_t kMinWriteBytes = 1048576;

constexpr std::array<std::string_view, 8> kBudgetKeys = {
    "device_memory_limit_bytes", "device_reserved_bytes", "max_write_bytes",
    "max_concurrent_operations", "worker_threads",        "request_timeout_ms",
    "startup_timeout_ms",        "snapshot_interval_ms",
};

std::string expected_keys() {
  std::string out;
  for (std::size_t i = 0; i < kBudgetKeys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kBudgetKeys[i]);
  }
  return out;
}

EmbeddedResult<std::optional<std::uint64_t>> read_u64(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return fail(EmbeddedError::configuration(fmt::format("invalid value: integer `{}`, expected u64", n)));
  }
  return fail(
      EmbeddedError::configuration(fmt::format("invalid type: {}, expected u64", types::describe_json_value(v))));
}

void apply(EmbeddedOptions& o, std::size_t slot, std::uint64_t v) {
  switch (slot) {
    case 0: o.device_memory_limit_bytes = v; break;
    case 1: o.device_reserved_bytes = v; break;
    case 2: o.max_write_bytes = v; break;
    case 3: o.max_concurrent_operations = v; break;
    case 4: o.worker_threads = v; break;
    case 5: o.request_timeout = Duration::from_millis(v); break;
    case 6: o.startup_timeout = Duration::from_millis(v); break;
    default: o.snapshot_interval = Duration::from_millis(v); break;
  }
}

}  // namespace

std::string EmbeddedError::display() const {
  switch (kind_) {
    case Kind::Configuration: return "invalid embedded configuration: " + text_;
    case Kind::AlreadyActive: return "another embedded Quorvanta instance is already active in this process";
    case Kind::Database: return "database startup or shutdown failed: " + error_->display();
    case Kind::Client: return client_error_->display();
    case Kind::Runtime: return "embedded runtime failed: " + text_;
  }
  return text_;
}

EmbeddedResult<void> validate(const EmbeddedOptions& o) {
  if (o.max_concurrent_operations == 0 || o.worker_threads == 0) {
    return fail(EmbeddedError::configuration("operation and worker budgets must be positive"));
  }
  if (o.data_dir.empty()) return fail(EmbeddedError::configuration("embedded data directory is empty"));
  if (o.max_write_bytes < kMinWriteBytes) {
    return fail(EmbeddedError::configuration("maximum write bytes must be at least 1 MiB"));
  }
  if (o.request_timeout.is_zero() || o.startup_timeout.is_zero() || o.snapshot_interval.is_zero()) {
    return fail(EmbeddedError::configuration("embedded timeouts and snapshot interval must be positive"));
  }
  return {};
}

EmbeddedResult<void> configure_budgets(EmbeddedOptions& options, const nlohmann::json& budgets) {
  std::array<std::optional<std::uint64_t>, 8> values;
  if (budgets.is_object()) {
    for (auto it = budgets.begin(); it != budgets.end(); ++it) {
      std::size_t slot = kBudgetKeys.size();
      for (std::size_t i = 0; i < kBudgetKeys.size(); ++i) {
        if (kBudgetKeys[i] == it.key()) slot = i;
      }
      if (slot == kBudgetKeys.size()) {
        return fail(EmbeddedError::configuration(
            fmt::format("unknown field `{}`, expected one of {}", it.key(), expected_keys())));
      }
      auto v = read_u64(it.value());
      if (!v) return std::unexpected(std::move(v).error());
      values[slot] = *v;
    }
  } else if (budgets.is_array()) {
    if (budgets.size() < kBudgetKeys.size()) {
      return fail(EmbeddedError::configuration(
          fmt::format("invalid length {}, expected struct ResourceBudgets with 8 elements", budgets.size())));
    }
    if (budgets.size() > kBudgetKeys.size()) {
      return fail(EmbeddedError::configuration(
          fmt::format("invalid length {}, expected fewer elements in array", budgets.size())));
    }
    for (std::size_t i = 0; i < kBudgetKeys.size(); ++i) {
      auto v = read_u64(budgets[i]);
      if (!v) return std::unexpected(std::move(v).error());
      values[i] = *v;
    }
  } else {
    return fail(EmbeddedError::configuration(
        fmt::format("invalid type: {}, expected struct ResourceBudgets", types::describe_json_value(budgets))));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) apply(options, i, *values[i]);
  }
  return validate(options);
}

EmbeddedResult<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fail(EmbeddedError::runtime(types::Error::from_errno(errno).message()));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return std::filesystem::path(cwd) / path;
}

std::atomic<bool>& embedded_instance_active() noexcept {
  static std::atomic<bool> active{false};
  return active;
}

}  // namespace qv::embedded
