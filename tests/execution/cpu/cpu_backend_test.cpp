#include "execution/cpu/cpu_backend.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "support/result_check.h"

namespace qv::execution::cpu_backend_test {
namespace {

using types::ErrorCode;

TEST(BackendFactory, KindsAndErrors) {
  DeviceMemoryGovernor governor(1 << 20, 0);
  auto cpu = create_execution_backend_with_governor(7, 0, governor);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ((*cpu)->kind(), BackendKind::Cpu);

  auto metal = create_execution_backend_with_governor(0, 1, governor);
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(metal.error().message(), "Metal device ordinal 0 is unavailable; detected 0 device(s)");

  for (std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{255}}) {
    auto cuda = create_execution_backend_with_governor(0, kind, governor);
    ASSERT_FALSE(cuda);
    EXPECT_EQ(cuda.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(cuda.error().message(), "CUDA support is not enabled");
  }
}

TEST(CpuBackend, ScratchGoesThroughTheGovernor) {
  DeviceMemoryGovernor governor(1000, 100);
  auto backend = *create_execution_backend_with_governor(0, 0, governor);
  EXPECT_EQ(backend->available_query_scratch_bytes(), 900u);
  {
    auto r = backend->reserve_query_scratch(600);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 600u);
    EXPECT_EQ(backend->available_query_scratch_bytes(), 300u);
    auto refused = backend->reserve_query_scratch(301);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms(), 10u);
  }
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 0u);
}

TEST(CpuBackend, FilterI64) {
  CpuBackend backend(DeviceMemoryGovernor(1000, 0));
  types::CancellationToken token;
  const std::int64_t values[] = {1, 2, 3};
  const bool validity[] = {true, false, true};
  EXPECT_EQ(*backend.filter_i64(values, validity, CompareOp::Greater, 1, token), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(*backend.filter_i64(values, validity, CompareOp::NotEq, 2, token), (std::vector<std::uint32_t>{0, 2}));
  auto mismatch = backend.filter_i64(values, std::span<const bool>(validity, 2), CompareOp::Eq, 1, token);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(mismatch.error().message(), "filter value and validity lengths differ");
  token.cancel();
  auto cancelled = backend.filter_i64(values, validity, CompareOp::Eq, 1, token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(*backend.filter_i64({}, {}, CompareOp::Eq, 1, token), std::vector<std::uint32_t>{});
}

TEST(CpuBackend, ExactL2) {
  CpuBackend backend(DeviceMemoryGovernor(1000, 0));
  types::CancellationToken token;
  const std::vector<float> matrix{1, 2, 3, 4};
  const std::vector<float> query{1, 2};
  EXPECT_EQ(*backend.exact_l2(matrix, 2, 2, query, token), (std::vector<float>{0, 8}));
  const std::vector<float> q3{1, 2, 3};
  EXPECT_EQ(*backend.exact_l2({}, 0, 3, q3, token), std::vector<float>{});

  struct Case {
    const char* name;
    std::vector<float> matrix;
    std::uint64_t rows, dimension;
    std::vector<float> query;
    ErrorCode code;
    const char* message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"dimension 0", {}, 0, 0, {}, ErrorCode::QueryType, "matrix and query dimensions do not match"},
      {"query length", {1, 2}, 1, 2, {1}, ErrorCode::QueryType, "matrix and query dimensions do not match"},
      {"matrix length", {1, 2, 3}, 2, 2, {1, 2}, ErrorCode::QueryType, "matrix and query dimensions do not match"},
      {"shape overflow", {1}, UINT64_MAX, 2, {1, 2}, ErrorCode::ResultBudgetExceeded, "matrix shape overflow"},
      {"infinite matrix", {1, inf}, 1, 2, {1, 2}, ErrorCode::QueryType, "vector coordinates must be finite"},
      {"NaN query", {1, 2}, 1, 2, {1, std::nanf("")}, ErrorCode::QueryType, "vector coordinates must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend.exact_l2(c.matrix, c.rows, c.dimension, c.query, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  token.cancel();
  EXPECT_EQ(test_support::error_of(backend.exact_l2(matrix, 2, 2, query, token)).code(), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qv::execution::cpu_backend_test
