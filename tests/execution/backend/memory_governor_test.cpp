#include "execution/backend/memory_governor.h"

#include "execution/backend/borrowed_scratch.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include "support/result_check.h"

namespace qv::execution::memory_governor_test {
namespace {

using types::ErrorCode;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DeviceMemoryGovernor, ScratchUpToTheLimitThenRetryable) {
  DeviceMemoryGovernor governor(1000, 100);
  auto a = governor.reserve_scratch(500);
  ASSERT_TRUE(a.has_value());
  auto b = governor.reserve_scratch(400);  // 100 + 500 + 400 == limit
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(governor.available_scratch_bytes(), 0u);
  auto refused = governor.reserve_scratch(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(refused.error().message(), "insufficient admitted query scratch beside graph and model allocations");
  EXPECT_TRUE(refused.error().retryable());
  EXPECT_EQ(refused.error().retry_after_ms(), 10u);
  { auto dropped = std::move(*b); }
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 500u);
  EXPECT_EQ(governor.available_scratch_bytes(), 400u);
  EXPECT_TRUE(governor.reserve_scratch(400).has_value());
  EXPECT_TRUE(governor.reserve_scratch(0).has_value());
}

TEST(DeviceMemoryGovernor, ResizeGrowsShrinksAndKeepsSizeOnFailure) {
  DeviceMemoryGovernor governor(1000, 0);
  auto r = *governor.reserve_scratch(100);
  ASSERT_TRUE(r.resize(900).has_value());
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 900u);
  auto refused = r.resize(1001);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().retryable());
  EXPECT_FALSE(refused.error().retry_after_ms().has_value());
  EXPECT_EQ(r.bytes(), 900u);
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 900u);
  ASSERT_TRUE(r.resize(10).has_value());
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 10u);
  EXPECT_TRUE(r.resize(10).has_value());
}

TEST(DeviceMemoryGovernor, ResizeShrinkFailsOverALoweredLimit) {
  DeviceMemoryGovernor governor(1000, 0);
  auto shared = *governor.reserve_shared(SharedMemoryClass::GraphMemory, 600);
  auto r = *governor.reserve_scratch(300);
  // The limit cannot be capped below what is admitted, so the overshoot comes
  // from a total already over the limit: shrink must still check.
  ASSERT_TRUE(governor.cap_limit(900).has_value());
  {
    auto ledger = governor.lock_ledger();
    ledger->persistent_bytes = 100;  // total 1000 > 900
  }
  EXPECT_FALSE(r.resize(250).has_value());
  EXPECT_EQ(r.bytes(), 300u);
}

template <typename T>
std::optional<types::Error> error_of(types::Result<T> r) {
  if (r) return std::nullopt;
  return test_support::error_of(r);
}

// Every failing admission leaves every total and the limit exactly as they were.
TEST(DeviceMemoryGovernor, FailuresLeaveTotalsUnchanged) {
  using Attempt = std::function<std::optional<types::Error>(const DeviceMemoryGovernor&)>;
  struct Case {
    const char* name;
    Attempt attempt;
    std::string message;
  };
  const Case cases[] = {
      {"scratch over limit", [](const auto& g) { return error_of(g.reserve_scratch(741)); },
       "insufficient admitted query scratch beside graph and model allocations"},
      {"scratch overflow", [](const auto& g) { return error_of(g.reserve_scratch(kMax)); },
       "device scratch byte accounting overflow"},
      {"scratch plus persistent overflow", [](const auto& g) { return error_of(g.reserve_scratch(kMax - 30)); },
       "device persistent byte accounting overflow"},
      {"scratch plus the other accounts overflow",
       [](const auto& g) { return error_of(g.reserve_scratch(kMax - 200)); }, "device byte accounting overflow"},
      {"borrowed scratch over limit", [](const auto& g) { return error_of(BorrowedScratch::reserve(g, 741)); },
       "insufficient admitted query scratch beside graph and model allocations"},
      {"borrowed scratch overflow", [](const auto& g) { return error_of(BorrowedScratch::reserve(g, kMax)); },
       "device scratch byte accounting overflow"},
      {"borrowed scratch plus persistent overflow",
       [](const auto& g) { return error_of(BorrowedScratch::reserve(g, kMax - 30)); },
       "device persistent byte accounting overflow"},
      {"borrowed scratch plus the other accounts overflow",
       [](const auto& g) { return error_of(BorrowedScratch::reserve(g, kMax - 200)); },
       "device byte accounting overflow"},
      {"staging over limit", [](const auto& g) { return error_of(g.reserve_staging(741)); },
       "insufficient peak memory for atomic project-image replacement beside model allocations"},
      {"staging overflow", [](const auto& g) { return error_of(g.reserve_staging(kMax)); },
       "device staging byte accounting overflow"},
      {"staging refused by the host probe", [](const auto& g) { return error_of(g.reserve_staging(50)); },
       "staging needs 50 bytes with 40 host bytes available"},
      {"shared over limit",
       [](const auto& g) { return error_of(g.reserve_shared(SharedMemoryClass::EncoderState, 741)); },
       "insufficient shared device/unified memory for EncoderState: requested 741 bytes"},
      {"shared overflow",
       [](const auto& g) { return error_of(g.reserve_shared(SharedMemoryClass::ModelWeights, kMax)); },
       "shared model/runtime byte accounting overflow"},
      {"shared plus persistent overflow",
       [](const auto& g) { return error_of(g.reserve_shared(SharedMemoryClass::DeviceOverhead, kMax - 5)); },
       "device persistent byte accounting overflow"},
      {"shared plus the other accounts overflow",
       [](const auto& g) { return error_of(g.reserve_shared(SharedMemoryClass::DeviceOverhead, kMax - 150)); },
       "device byte accounting overflow"},
      {"cap below admitted", [](const auto& g) { return error_of(g.cap_limit(100)); },
       "already admitted device/unified-memory allocations (260 bytes) exceed the measured hardware working-set "
       "limit (100 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceMemoryGovernor governor(1000, 100);
    governor.set_host_free_bytes([] { return std::optional<std::uint64_t>(40); });
    auto scratch = *governor.reserve_scratch(30);
    auto staging = *governor.reserve_staging(20);
    auto shared = *governor.reserve_shared(SharedMemoryClass::ModelWeights, 10);
    {
      auto ledger = governor.lock_ledger();
      ledger->persistent_bytes = 70;
      ledger->retained_bytes = 30;
    }
    // 100 reserve + 100 persistent/retained + 60 = 260 admitted, 740 free.
    EXPECT_EQ(governor.available_scratch_bytes(), 740u);
    const auto before = governor.ledger_snapshot();
    auto error = c.attempt(governor);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(governor.ledger_snapshot(), before);
    EXPECT_EQ(governor.limit(), 1000u);
  }
}

// A borrowed reservation shares the scratch account with the governor's
// own (and its clones'): it admits up to the limit, refuses retryably past
// it, and gives its bytes back once, when the last of its moves goes.
TEST(DeviceMemoryGovernor, BorrowedScratchSharesTheAccount) {
  DeviceMemoryGovernor governor(1000, 100);
  const DeviceMemoryGovernor clone = governor;
  auto owned = *governor.reserve_scratch(300);
  {
    auto borrowed = BorrowedScratch::reserve(clone, 600);  // 100 + 300 + 600 == limit
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_EQ(borrowed->bytes(), 600u);
    EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 900u);
    auto refused = BorrowedScratch::reserve(governor, 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().retryable());
    EXPECT_EQ(refused.error().retry_after_ms(), 10u);
    EXPECT_FALSE(governor.reserve_scratch(1).has_value());
    {
      BorrowedScratch moved = std::move(*borrowed);
      EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 900u);
    }
    EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 300u);
  }
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 300u);
  { auto zero = *BorrowedScratch::reserve(governor, 0); }
  { auto dropped = std::move(owned); }
  EXPECT_EQ(governor.ledger_snapshot().scratch_bytes, 0u);
  EXPECT_TRUE(BorrowedScratch::reserve(governor, 900).has_value());
}

TEST(DeviceMemoryGovernor, ExactFitSucceeds) {
  DeviceMemoryGovernor governor(1000, 260);
  EXPECT_TRUE(governor.reserve_staging(740).has_value());
  EXPECT_TRUE(governor.reserve_shared(SharedMemoryClass::GraphMemory, 740).has_value());
  EXPECT_TRUE(governor.reserve_scratch(740).has_value());
  EXPECT_TRUE(BorrowedScratch::reserve(governor, 740).has_value());
}

TEST(DeviceMemoryGovernor, StagingAndSharedReleaseExactlyOnce) {
  DeviceMemoryGovernor governor(1000, 0);
  int probes = 0;
  governor.set_host_free_bytes([&probes] {
    ++probes;
    return std::optional<std::uint64_t>(0);
  });
  auto empty = governor.reserve_staging(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(probes, 0);

  governor.set_host_free_bytes({});
  auto staging = *governor.reserve_staging(300);
  auto shared = *governor.reserve_shared(SharedMemoryClass::EmbeddingWeights, 200);
  EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 300u);
  staging.release();
  staging.release();
  EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 0u);
  auto other = *governor.reserve_staging(50);
  { auto moved = std::move(staging); }  // already released: gives nothing back again
  EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 50u);
  { auto moved = std::move(shared); }
  EXPECT_EQ(governor.ledger_snapshot().shared_bytes[1], 0u);
}

// Where the host is short for an admission, the backend's kept memory is
// asked back and the host probed again; never where the host has room, and
// a reclaim that gave nothing back leaves the first probe's refusal.
TEST(DeviceMemoryGovernor, AShortHostGetsKeptMemoryBackFirst) {
  struct Case {
    const char* name;
    std::uint64_t free, after;  // the host's free bytes before and after a reclaim
    bool gives;                 // what the reclaim says
    bool commit;                // a publication's growth instead of a staging ask
    bool admitted;
    int reclaims, probes;
  };
  const Case cases[] = {
      {"room already", 500, 500, true, false, true, 0, 1},
      {"room once given back", 40, 500, true, false, true, 1, 2},
      {"still short once given back", 40, 60, true, false, false, 1, 2},
      {"nothing given back", 40, 500, false, false, false, 1, 1},
      {"a publication's growth given room", 40, 500, true, true, true, 1, 2},
      {"a publication's growth left short", 40, 60, true, true, false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceMemoryGovernor governor(1000, 0);
    int reclaims = 0, probes = 0;
    governor.set_host_free_bytes([&] {
      ++probes;
      return std::optional<std::uint64_t>(reclaims == 0 ? c.free : c.after);
    });
    governor.set_host_reclaim([&] {
      ++reclaims;
      return c.gives;
    });
    bool admitted = false;
    if (c.commit) {
      governor.set_host_free_bytes({});
      auto r = *governor.reserve_staging(100);
      governor.set_host_free_bytes([&] {
        ++probes;
        return std::optional<std::uint64_t>(reclaims == 0 ? c.free : c.after);
      });
      // 200 persistent bytes for the 100 staged: 100 more of the host.
      admitted = governor.commit_staging(std::move(r), 100, 200).has_value();
      EXPECT_EQ(governor.ledger_snapshot().persistent_bytes, admitted ? 200u : 0u);
    } else {
      auto r = governor.reserve_staging(100);
      admitted = r.has_value();
      EXPECT_EQ(governor.ledger_snapshot().staging_bytes, admitted ? 100u : 0u);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(reclaims, c.reclaims);
    EXPECT_EQ(probes, c.probes);
  }
}

TEST(DeviceMemoryGovernor, CapLimitOnlyLowers) {
  DeviceMemoryGovernor governor(1000, 0);
  DeviceMemoryGovernor clone = governor;
  EXPECT_TRUE(clone.belongs_with(governor));
  EXPECT_FALSE(DeviceMemoryGovernor(1000, 0).belongs_with(governor));
  EXPECT_EQ(*governor.cap_limit(0), 1000u);
  EXPECT_EQ(*governor.cap_limit(5000), 1000u);
  EXPECT_EQ(*clone.cap_limit(600), 600u);
  EXPECT_EQ(governor.limit(), 600u);
  EXPECT_FALSE(governor.reserve_scratch(601).has_value());
}

TEST(DeviceMemoryGovernor, TotalWith) {
  DeviceMemoryGovernor governor(1000, 10);
  auto shared = *governor.reserve_shared(SharedMemoryClass::GraphMemory, 5);
  auto ledger = governor.lock_ledger();
  EXPECT_EQ(*governor.total_with(*ledger, 1, 2, 3), 21u);
  EXPECT_EQ(test_support::error_of(governor.total_with(*ledger, kMax, 0, 0)).message(),
            "device byte accounting overflow");
}

}  // namespace
}  // namespace qv::execution::memory_governor_test
