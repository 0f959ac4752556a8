#include <gtest/gtest.h>

#include "execution/backend/execution_backend.h"

namespace qv::execution::backend_helpers_test {
namespace {

using types::ErrorCode;

TEST(BackendHelpers, CompareI64) {
  EXPECT_TRUE(compare_i64(5, CompareOp::LessOrEqual, 5));
  EXPECT_FALSE(compare_i64(5, CompareOp::Less, 5));
  EXPECT_TRUE(compare_i64(-1, CompareOp::Less, 0));  // signed
  EXPECT_TRUE(compare_i64(6, CompareOp::Greater, 5));
  EXPECT_TRUE(compare_i64(5, CompareOp::GreaterOrEqual, 5));
  EXPECT_TRUE(compare_i64(4, CompareOp::NotEq, 5));
  EXPECT_TRUE(compare_i64(5, CompareOp::Eq, 5));
}

TEST(BackendHelpers, EnsureGraphExecution) {
  types::CancellationToken token;
  EXPECT_TRUE(ensure_graph_execution(token, std::nullopt).has_value());
  EXPECT_TRUE(ensure_graph_execution(token, types::MonotonicClock::now() + std::chrono::hours(1)).has_value());
  auto late = ensure_graph_execution(token, types::MonotonicClock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::DeadlineExceeded);
  EXPECT_EQ(late.error().message(), "GPU graph operation deadline exceeded");
  token.cancel();
  auto cancelled = ensure_graph_execution(token, types::MonotonicClock::now());
  ASSERT_FALSE(cancelled);  // the token wins over a passed deadline
  EXPECT_EQ(cancelled.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().message(), "GPU operation cancelled");
}

TEST(BackendHelpers, PrepareVectorQuery) {
  std::vector<float> q{3, 4};
  ASSERT_TRUE(prepare_vector_query(graph::Similarity::Cosine, q).has_value());
  EXPECT_FLOAT_EQ(q[0], 0.6f);
  EXPECT_FLOAT_EQ(q[1], 0.8f);
  std::vector<float> zero{0, 0};
  auto refused = prepare_vector_query(graph::Similarity::Cosine, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::EmbeddingProfileMismatch);
  EXPECT_EQ(refused.error().message(), "cosine query has zero norm");
  std::vector<float> empty;
  EXPECT_FALSE(prepare_vector_query(graph::Similarity::Cosine, empty).has_value());
  std::vector<float> tiny{1e-8f};
  EXPECT_FALSE(prepare_vector_query(graph::Similarity::Cosine, tiny).has_value());
  EXPECT_TRUE(prepare_vector_query(graph::Similarity::Dot, zero).has_value());
  EXPECT_EQ(zero, (std::vector<float>{0, 0}));
  std::vector<float> kept{3, 4};
  EXPECT_TRUE(prepare_vector_query(graph::Similarity::Euclidean, kept).has_value());
  EXPECT_EQ(kept, (std::vector<float>{3, 4}));
}

TEST(BackendHelpers, ParseResidentDecimal) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"12.7", 12},
      {"-12.7", -12},
      {"1.5e1", 15},
      {"1e3", 1000},
      {"  42  ", 42},
      {"0e30", 0},
      {"+7", 7},
      {"\t-3.99\n", -3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"1e18", 1'000'000'000'000'000'000},
      {"1e19", std::nullopt},
      {"0.0000", 0},
      {"-0.7", 0},
      {".5", 0},
      {"5e-3", 0},
      {"5.", 5},
      {"12345e-2", 123},
      {"1e999999999999", std::nullopt},
      {"0e999999999999", 0},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e+", std::nullopt},
      {"1x", std::nullopt},
      {"1e2x", std::nullopt},
      {"9.2233720368547758079e18", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_resident_decimal_i64(c.text), c.want);
  }
}

}  // namespace
}  // namespace qv::execution::backend_helpers_test
