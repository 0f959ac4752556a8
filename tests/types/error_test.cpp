#include "types/error.h"
#include "types/error_json.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qv::types;

TEST(ErrorCode, NamesInOrder) {
  const std::pair<ErrorCode, std::string_view> table[] = {
      {ErrorCode::StaleLocalRead, "STALE_LOCAL_READ"},
      {ErrorCode::CorruptStorage, "CORRUPT_STORAGE"},
      {ErrorCode::GpuAdmissionFailure, "GPU_ADMISSION_FAILURE"},
      {ErrorCode::ProjectNotFound, "PROJECT_NOT_FOUND"},
      {ErrorCode::ProjectFenced, "PROJECT_FENCED"},
      {ErrorCode::LayerNotAllowed, "LAYER_NOT_ALLOWED"},
      {ErrorCode::QuerySyntax, "QUERY_SYNTAX"},
      {ErrorCode::QueryType, "QUERY_TYPE"},
      {ErrorCode::TransactionConflict, "TRANSACTION_CONFLICT"},
      {ErrorCode::TransactionExpired, "TRANSACTION_EXPIRED"},
      {ErrorCode::TransactionSequencerChanged, "TRANSACTION_SEQUENCER_CHANGED"},
      {ErrorCode::WriteAdmissionFull, "WRITE_ADMISSION_FULL"},
      {ErrorCode::TemporalRange, "TEMPORAL_RANGE"},
      {ErrorCode::EmbeddingProfileMismatch, "EMBEDDING_PROFILE_MISMATCH"},
      {ErrorCode::EmbeddingProfileImmutable, "EMBEDDING_PROFILE_IMMUTABLE"},
      {ErrorCode::IndexUnavailable, "INDEX_UNAVAILABLE"},
      {ErrorCode::ResultBudgetExceeded, "RESULT_BUDGET_EXCEEDED"},
      {ErrorCode::EmbeddingUnavailable, "EMBEDDING_UNAVAILABLE"},
      {ErrorCode::AuthenticationFailed, "AUTHENTICATION_FAILED"},
      {ErrorCode::AuthorizationDenied, "AUTHORIZATION_DENIED"},
      {ErrorCode::Backpressure, "BACKPRESSURE"},
      {ErrorCode::RetentionExpired, "RETENTION_EXPIRED"},
      {ErrorCode::ProtocolViolation, "PROTOCOL_VIOLATION"},
      {ErrorCode::Cancelled, "CANCELLED"},
      {ErrorCode::DeadlineExceeded, "DEADLINE_EXCEEDED"},
      {ErrorCode::InvalidData, "INVALID_DATA"},
      {ErrorCode::Io, "IO"},
      {ErrorCode::Internal, "INTERNAL"},
  };
  ASSERT_EQ(std::size(table), kErrorCodeCount);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    auto [code, wire] = table[i];
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    EXPECT_EQ(wire_name(code), wire);
    // The wire name is the display name in upper snake case.
    std::string derived;
    for (char c : display_name(code)) {
      if (std::isupper(static_cast<unsigned char>(c)) && !derived.empty()) derived += '_';
      derived += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(derived, wire);
    auto back = error_code_from_json(nlohmann::json(std::string(wire)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
  EXPECT_EQ(wire_name(ErrorCode::TransactionSequencerChanged).size(), 29u);
  EXPECT_EQ(wire_name(ErrorCode::Io).size(), 2u);
}

TEST(ErrorCode, FromJson) {
  struct Case {
    const char* json;
    std::optional<ErrorCode> code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {R"("IO")", ErrorCode::Io, ""},
      {R"(26)", ErrorCode::Io, ""},
      {R"(0)", ErrorCode::StaleLocalRead, ""},
      {R"({"CANCELLED": null})", ErrorCode::Cancelled, ""},
      {R"("io")", std::nullopt, "unknown variant `io`, expected one of `STALE_LOCAL_READ`, `CORRUPT_STORAGE`"},
      {R"("Io")", std::nullopt, "unknown variant `Io`, expected one of "},
      {R"(28)", std::nullopt, "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"IO": null, "INTERNAL": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"NOPE": null})", std::nullopt, "unknown variant `NOPE`"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(-1)", std::nullopt, "invalid type: integer `-1`, expected string or map"},
      {R"([1])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = error_code_from_json(nlohmann::json::parse(c.json));
    if (c.code) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.code) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().rfind(c.message_prefix, 0), 0u) << c.json << " gave " << r.error();
    }
  }
  // The unknown-variant message lists all 28 names, ending with the last.
  auto r = error_code_from_json(nlohmann::json("io"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().ends_with("`IO`, `INTERNAL`"));
  EXPECT_EQ(std::count(r.error().begin(), r.error().end(), '`'), 2 * 29);
}

TEST(Error, DisplayAndRetry) {
  EXPECT_EQ(Error(ErrorCode::Internal, "").display(), "Internal: ");
  EXPECT_EQ(Error(ErrorCode::CorruptStorage, "document map keys are not canonical").display(),
            "CorruptStorage: document map keys are not canonical");
  EXPECT_EQ(fmt::format("{}", Error(ErrorCode::WriteAdmissionFull, "x")), "WriteAdmissionFull: x");
  EXPECT_EQ(fmt::format("{:>20}", ErrorCode::Io), std::string(18, ' ') + "Io");

  Error plain(ErrorCode::Io, "m");
  EXPECT_FALSE(plain.retryable());
  EXPECT_FALSE(plain.retry_after_ms().has_value());
  auto retry =
      Error(ErrorCode::WriteAdmissionFull, "encoded mutation exceeds write-admission bytes").with_retry_after_ms(25);
  EXPECT_TRUE(retry.retryable());
  EXPECT_EQ(retry.retry_after_ms(), 25u);
}

TEST(Error, FromOperatingSystem) {
  std::ifstream missing("/nonexistent/quorvanta/file");
  ASSERT_FALSE(missing.is_open());
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.code(), ErrorCode::Io);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(e.retryable());
  EXPECT_FALSE(e.retry_after_ms().has_value());
  EXPECT_EQ(e.display(), "Io: No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_system_error(std::make_error_code(std::errc::no_such_file_or_directory)), e);
}

namespace {
Result<int> parse_positive(int v) {
  if (v <= 0) return fail(ErrorCode::InvalidData, "value {} is not positive", v);
  return v;
}
Result<int> doubled(int v) {
  int x = QV_TRY(parse_positive(v));
  return 2 * x;
}
Result<void> check(int v) {
  QV_CHECK(parse_positive(v));
  return {};
}
Result<int> boundary(bool broken) {
  return catch_panic([&]() -> Result<int> {
    if (broken) panic("page leaf was inserted");
    return 1;
  });
}
}  // namespace

TEST(Error, Propagation) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "InvalidData: value -1 is not positive");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_FALSE(check(0).has_value());
  EXPECT_EQ(boundary(false).value(), 1);
  auto broken = boundary(true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), ErrorCode::Internal);
  EXPECT_EQ(broken.error().message(), "page leaf was inserted");
}
