#include "storage/admission.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::storage {
namespace {

using types::ErrorCode;
constexpr std::uint64_t MiB = 1 << 20;

AdmissionController::Deadline later() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

AdmissionController controller(std::uint64_t max_write_bytes = 64 * MiB) {
  auto c = AdmissionController::new_(AdmissionLimits::for_write_budget(max_write_bytes));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

void expect_refusal(const types::Result<AdmissionPermit>& r, ErrorCode code, std::string_view message, bool retryable,
                    std::optional<std::uint64_t> retry_after) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().retryable(), retryable);
  EXPECT_EQ(r.error().retry_after_ms(), retry_after);
}

TEST(AdmissionLimits, MustBeCoherent) {
  const AdmissionLimits good = AdmissionLimits::for_write_budget(64 * MiB);
  EXPECT_TRUE(AdmissionController::new_(good).has_value());
  auto zero_retry = good;
  zero_retry.retry_after_ms = 0;
  EXPECT_TRUE(AdmissionController::new_(zero_retry).has_value());
  auto more_per_connection = good;
  more_per_connection.connection_requests = good.max_requests * 2;  // not compared
  EXPECT_TRUE(AdmissionController::new_(more_per_connection).has_value());

  std::vector<std::function<void(AdmissionLimits&)>> bad = {
      [](AdmissionLimits& l) { l.max_requests = 0; },
      [](AdmissionLimits& l) { l.max_bytes = 0; },
      [](AdmissionLimits& l) { l.connection_requests = 0; },
      [](AdmissionLimits& l) { l.connection_bytes = 0; },
      [](AdmissionLimits& l) { l.connection_bytes = l.max_bytes + 1; },
      [](AdmissionLimits& l) { l.reserved_requests = l.max_requests; },
      [](AdmissionLimits& l) { l.reserved_bytes = l.max_bytes; },
  };
  for (const auto& change : bad) {
    auto l = good;
    change(l);
    auto r = AdmissionController::new_(l);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(r.error().message(), "invalid write-admission limits");
  }
}

TEST(Admission, ChecksArgumentsBeforeCounting) {
  auto c = controller();
  auto conn = ConnectionId::new_();
  expect_refusal(c.try_admit(conn, 0, 10, std::chrono::steady_clock::now()), ErrorCode::DeadlineExceeded,
                 "write deadline expired before admission", true, std::nullopt);
  expect_refusal(c.try_admit(conn, 0, 0, later()), ErrorCode::InvalidData, "invalid admitted mutation byte size", false,
                 std::nullopt);
  expect_refusal(c.try_admit(conn, 2, 64 * MiB + 1, later()), ErrorCode::InvalidData,
                 "invalid admitted mutation byte size", false, std::nullopt);
  expect_refusal(c.try_admit(ConnectionId::from_value(0), 0, 10, later()), ErrorCode::InvalidData,
                 "write admission requires a connection identity", false, std::nullopt);
  EXPECT_EQ(c.usage(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// Only a write above the whole capacity is invalid; one that only the reserve
// or a larger connection share could hold is "full", like any other.
TEST(Admission, WritesAboveTheirClassCapacityAreFull) {
  auto c = controller();  // 64 MiB, 4 MiB reserved
  auto conn = ConnectionId::new_();
  expect_refusal(c.try_admit(conn, 0, 61 * MiB, later()), ErrorCode::WriteAdmissionFull,
                 "write-admission capacity is full", true, 25);
  expect_refusal(c.try_admit(conn, 1, 64 * MiB, later()), ErrorCode::WriteAdmissionFull,
                 "write-admission capacity is full", true, 25);
  expect_refusal(c.try_admit(conn, 1, 64 * MiB + 1, later()), ErrorCode::InvalidData,
                 "invalid admitted mutation byte size", false, std::nullopt);
  {
    auto exact = c.try_admit(conn, 0, 60 * MiB, later());
    ASSERT_TRUE(exact.has_value());
    expect_refusal(c.try_admit(ConnectionId::new_(), 0, 1, later()), ErrorCode::WriteAdmissionFull,
                   "write-admission capacity is full", true, 25);
  }
  auto privileged = c.try_admit(conn, 2, 64 * MiB, later());
  ASSERT_TRUE(privileged.has_value());
  // A connection share smaller than the capacity refuses larger ordinary writes as full.
  auto limits = AdmissionLimits::for_write_budget(64 * MiB);
  limits.connection_bytes = 8 * MiB;
  auto small = AdmissionController::new_(limits);
  expect_refusal(small->try_admit(conn, 0, 8 * MiB + 1, later()), ErrorCode::WriteAdmissionFull,
                 "connection write-admission byte share is full", true, 25);
  EXPECT_TRUE(small->try_admit(conn, 2, 8 * MiB + 1, later()).has_value());
  EXPECT_EQ(c.usage(), (std::pair<std::uint64_t, std::uint64_t>{1, 64 * MiB}));
}

TEST(Admission, SharesPerConnectionAndReserve) {
  auto c = controller();
  auto conn = ConnectionId::new_();
  std::vector<AdmissionPermit> held;
  for (int i = 0; i < 64; ++i) {
    auto p = c.try_admit(conn, 0, 100, later());
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  expect_refusal(c.try_admit(conn, 0, 100, later()), ErrorCode::WriteAdmissionFull,
                 "connection write-admission share is full", true, 25);
  auto privileged = c.try_admit(conn, 2, 100, later());
  ASSERT_TRUE(privileged.has_value());
  EXPECT_EQ(c.connection_usage(conn), (ConnectionUsage{65, 6500}));

  auto other = ConnectionId::new_();
  auto big = c.try_admit(other, 1, 50 * MiB, later());
  ASSERT_TRUE(big.has_value());
  expect_refusal(c.try_admit(other, 1, 10 * MiB, later()), ErrorCode::WriteAdmissionFull,
                 "write-admission capacity is full", true, 25);       // would enter the reserve
  EXPECT_TRUE(c.try_admit(other, 2, 10 * MiB, later()).has_value());  // dropped at once

  // Request capacity: 1024 minus 64 reserved for ordinary writes.
  std::vector<AdmissionPermit> many;
  for (int i = 0; many.size() + 66 < 960; ++i) {
    auto p = c.try_admit(ConnectionId::new_(), 0, 1, later());
    ASSERT_TRUE(p.has_value());
    many.push_back(std::move(*p));
  }
  EXPECT_EQ(c.usage().first, 960u);
  expect_refusal(c.try_admit(ConnectionId::new_(), 0, 1, later()), ErrorCode::WriteAdmissionFull,
                 "write-admission capacity is full", true, 25);
  EXPECT_TRUE(c.try_admit(ConnectionId::new_(), 2, 1, later()).has_value());
}

TEST(Admission, ReleasingReturnsTheShareOnce) {
  auto c = controller();
  auto conn = ConnectionId::new_();
  auto a = c.try_admit(conn, 0, 10, later());
  auto b = c.try_admit(conn, 0, 20, later());
  ASSERT_TRUE(a.has_value() && b.has_value());
  a->release_inner();
  a->release_inner();
  EXPECT_EQ(c.usage(), (std::pair<std::uint64_t, std::uint64_t>{1, 20}));
  EXPECT_EQ(c.connection_usage(conn), (ConnectionUsage{1, 20}));
  { AdmissionPermit moved = std::move(*b); }
  EXPECT_EQ(c.usage(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(c.connection_usage(conn).has_value());
  // A permit may outlive its controller.
  std::optional<AdmissionPermit> kept;
  {
    auto temp = controller();
    kept.emplace(std::move(*temp.try_admit(conn, 0, 5, later())));
  }
  kept.reset();
}

TEST(Admission, ConcurrentAdmitsAndReleasesBalance) {
  auto c = controller();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      auto conn = ConnectionId::new_();
      for (int i = 0; i < 2000; ++i) {
        auto p = c.try_admit(conn, static_cast<std::uint8_t>(i % 3), 1 + i % 100, later());
        ASSERT_TRUE(p.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.usage(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(ConnectionId, IsTheHeadOfAVersion4Uuid) {
  for (int i = 0; i < 32; ++i) {
    ConnectionId id;
    EXPECT_NE(id.value(), 0u);
    EXPECT_EQ((id.value() >> 12) & 0xF, 4u);
  }
  EXPECT_NE(ConnectionId().value(), ConnectionId().value());
}

}  // namespace
}  // namespace qv::storage
