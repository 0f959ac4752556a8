#include "embedded/options.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace qv::embedded::options_test {
namespace {

using nlohmann::json;

EmbeddedOptions base() {
  EmbeddedOptions o;
  o.data_dir = "/tmp/db";
  return o;
}

TEST(EmbeddedOptions, DefaultsAndEightNullsChangeNothing) {
  EmbeddedOptions o = base();
  EXPECT_TRUE(validate(o));
  EXPECT_EQ(o.device, DeviceKind::Auto);
  EXPECT_TRUE(o.load_embeddings);
  EXPECT_EQ(o.request_timeout, (Duration{30, 0}));
  EXPECT_EQ(o.startup_timeout, (Duration{60, 0}));
  EXPECT_EQ(o.snapshot_interval, (Duration{30, 0}));
  EXPECT_EQ(o.device_memory_limit_bytes, UINT64_MAX);
  EXPECT_EQ(o.device_reserved_bytes, 3221225472u);
  EXPECT_EQ(o.max_write_bytes, 67108864u);
  EXPECT_EQ(o.max_concurrent_operations, 32u);
  EXPECT_EQ(o.worker_threads, 2u);
  EmbeddedOptions n = base();
  ASSERT_TRUE(
      configure_budgets(n, json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})));
  EXPECT_EQ(n.max_concurrent_operations, 32u);
  ASSERT_TRUE(configure_budgets(n, json{{"max_concurrent_operations", nullptr}}));
  EXPECT_EQ(n.max_concurrent_operations, 32u);
}

TEST(EmbeddedOptions, BudgetsAreAppliedAndConverted) {
  EmbeddedOptions o = base();
  ASSERT_TRUE(
      configure_budgets(o, json{{"request_timeout_ms", 1500}, {"worker_threads", 4}, {"max_write_bytes", 1048576}}));
  EXPECT_EQ(o.request_timeout, (Duration{1, 500000000}));
  EXPECT_EQ(o.worker_threads, 4u);
  EXPECT_EQ(o.max_write_bytes, 1048576u);
  ASSERT_TRUE(configure_budgets(o, json::array({1, 2, 2097152, 3, 5, 10, 20, 30})));
  EXPECT_EQ(o.device_memory_limit_bytes, 1u);
  EXPECT_EQ(o.device_reserved_bytes, 2u);
  EXPECT_EQ(o.max_concurrent_operations, 3u);
  EXPECT_EQ(o.snapshot_interval, (Duration{0, 30000000}));
}

TEST(EmbeddedOptions, Refusals) {
  const std::string keys =
      "`device_memory_limit_bytes`, `device_reserved_bytes`, `max_write_bytes`, `max_concurrent_operations`, "
      "`worker_threads`, `request_timeout_ms`, `startup_timeout_ms`, `snapshot_interval_ms`";
  struct Case {
    json budgets;
    std::string message;
  };
  const Case cases[] = {
      {json{{"worker_threads", 0}}, "operation and worker budgets must be positive"},
      {json{{"max_concurrent_operations", 0}}, "operation and worker budgets must be positive"},
      {json{{"max_write_bytes", 1048575}}, "maximum write bytes must be at least 1 MiB"},
      {json{{"request_timeout_ms", 0}}, "embedded timeouts and snapshot interval must be positive"},
      {json{{"startup_timeout_ms", 0}}, "embedded timeouts and snapshot interval must be positive"},
      {json{{"snapshot_interval_ms", 0}}, "embedded timeouts and snapshot interval must be positive"},
      {json{{"maximum_write_bytes", 5}}, "unknown field `maximum_write_bytes`, expected one of " + keys},
      {json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 7, expected struct ResourceBudgets with 8 elements"},
      {json::array({1, 1, 1, 1, 1, 1, 1, 1, 1}), "invalid length 9, expected fewer elements in array"},
      {json("x"), "invalid type: string \"x\", expected struct ResourceBudgets"},
      {json{{"worker_threads", -1}}, "invalid value: integer `-1`, expected u64"},
      {json{{"worker_threads", "2"}}, "invalid type: string \"2\", expected u64"},
  };
  for (const Case& c : cases) {
    EmbeddedOptions o = base();
    auto r = configure_budgets(o, c.budgets);
    ASSERT_FALSE(r) << c.budgets.dump();
    EXPECT_EQ(r.error().kind(), EmbeddedError::Kind::Configuration);
    EXPECT_EQ(r.error().text(), c.message) << c.budgets.dump();
    EXPECT_EQ(r.error().display(), "invalid embedded configuration: " + c.message);
  }
  EmbeddedOptions empty;
  auto r = validate(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "embedded data directory is empty");
}

TEST(EmbeddedOptions, RelativeDataDirectoryJoinsTheWorkingDirectory) {
  const auto saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir("/tmp"), 0);
  EXPECT_EQ(absolute_path("db")->string(), "/tmp/db");
  EXPECT_EQ(absolute_path("../db")->string(), "/tmp/../db");
  EXPECT_EQ(absolute_path("/var/x/./y")->string(), "/var/x/./y");
  std::filesystem::current_path(saved);
}

TEST(EmbeddedError, DisplayForms) {
  EXPECT_EQ(EmbeddedError::already_active().display(),
            "another embedded Quorvanta instance is already active in this process");
  EXPECT_EQ(EmbeddedError::database(types::Error(types::ErrorCode::Io, "disk gone")).display(),
            "database startup or shutdown failed: Io: disk gone");
  EXPECT_EQ(EmbeddedError::runtime("No such file").display(), "embedded runtime failed: No such file");
}

}  // namespace
}  // namespace qv::embedded::options_test
