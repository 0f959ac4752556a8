#include <gtest/gtest.h>

#include "execution/backend/memory_governor.h"
#include "support/result_check.h"

namespace qv::execution::generation_pins_test {
namespace {

using types::ErrorCode;

PageKey page(std::uint64_t group, std::uint64_t index) {
  PageKey k;
  k.words[0] = group;
  k.words[5] = index;
  return k;
}

TEST(GenerationPins, CommitStagingPublishesAndOpensAGeneration) {
  DeviceMemoryGovernor governor(10'000, 100);
  auto staging = *governor.reserve_staging(500);
  ASSERT_TRUE(governor.commit_staging(std::move(staging), 400, 1'000).has_value());
  const auto l = governor.ledger_snapshot();
  EXPECT_EQ(l.persistent_bytes, 1'000u);
  EXPECT_EQ(l.staging_bytes, 0u);
  EXPECT_EQ(l.retained_bytes, 0u);
  EXPECT_EQ(l.generation, 1u);
  EXPECT_TRUE(l.retired_generations.empty());
}

TEST(GenerationPins, MismatchedReservationsFailAndGiveTheirBytesBack) {
  DeviceMemoryGovernor governor(10'000, 0);
  DeviceMemoryGovernor other(10'000, 0);
  struct Case {
    const char* name;
    bool foreign;
    bool released;
    std::uint64_t needed;
  };
  for (const Case& c : {Case{"larger need", false, false, 501}, Case{"other governor", true, false, 1},
                        Case{"already released", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    auto r = *(c.foreign ? other : governor).reserve_staging(500);
    if (c.released) r.release();
    auto failed = governor.commit_staging(std::move(r), c.needed, 7);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(failed.error().message(), "device replacement exceeded or mismatched its peak reservation");
    EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 0u);
    EXPECT_EQ(other.ledger_snapshot().staging_bytes, 0u);
    EXPECT_EQ(governor.ledger_snapshot().generation, 0u);
  }
}

TEST(GenerationPins, FailedPublicationsLeaveEveryTotalAlone) {
  DeviceMemoryGovernor governor(1'000, 100);
  ASSERT_TRUE(governor.admit_persistent(300).has_value());
  auto pin = *governor.pin_shared_generation(*governor.current_generation());
  const auto before = governor.ledger_snapshot();
  {
    auto r = *governor.reserve_staging(100);
    auto failed = governor.commit_staging(std::move(r), 100, 801);  // 100 + 300 carried + 801 > 1000
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "replacement project set no longer fits the admitted device budget");
  }
  EXPECT_EQ(governor.ledger_snapshot(), before);
  {
    auto failed = governor.admit_persistent(700);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "complete graph does not fit beside the admitted model/runtime and safety reserve");
  }
  EXPECT_EQ(governor.ledger_snapshot(), before);
  {
    auto r = *governor.reserve_staging(10);
    auto failed = governor.publish_shared_page_staging(std::move(r), 10, 901, {}, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "shared publication exceeds admitted memory");
  }
  EXPECT_EQ(governor.ledger_snapshot(), before);
  {
    auto r = *pin.reserve_staging(10);
    auto failed = pin.publish_shared_page_staging(std::move(r), 10, 0, {}, 601);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "shared publication exceeds admitted memory");
  }
  EXPECT_EQ(governor.ledger_snapshot(), before);
}

TEST(GenerationPins, HostProbeRefusesGrowthTheMachineCannotHold) {
  DeviceMemoryGovernor governor(1'000'000, 0);
  governor.set_host_free_bytes([] { return std::optional<std::uint64_t>(100); });
  auto r = *governor.reserve_staging(50);
  auto failed = governor.commit_staging(std::move(r), 50, 500);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "admitting 450 more bytes exceeds the 100 bytes the host has free; the device budget still allows it but "
            "the machine does not");
  EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 0u);
  EXPECT_EQ(governor.ledger_snapshot().persistent_bytes, 0u);
}

TEST(GenerationPins, ReplacedTotalsStayRetainedWhilePinned) {
  DeviceMemoryGovernor governor(10'000, 0);
  ASSERT_TRUE(governor.admit_persistent(1'000).has_value());
  EXPECT_EQ(governor.ledger_snapshot().generation, 1u);
  // No pin: nothing carried.
  ASSERT_TRUE(governor.admit_persistent(1'200).has_value());
  EXPECT_EQ(governor.ledger_snapshot().retained_bytes, 0u);
  {
    auto pinned = *governor.pin_shared_generation(2);
    EXPECT_TRUE(*governor.has_live_shared_pins());
    auto r = *governor.reserve_staging(100);
    ASSERT_TRUE(governor.commit_staging(std::move(r), 100, 900).has_value());
    auto l = governor.ledger_snapshot();
    EXPECT_EQ(l.retained_bytes, 1'200u);
    ASSERT_EQ(l.retired_generations.size(), 1u);
    EXPECT_EQ(l.retired_generations.front(), (std::pair<std::uint64_t, std::uint64_t>{2, 1'200}));
    EXPECT_EQ(*pinned.current_generation(), 2u);
    EXPECT_EQ(*governor.current_generation(), 3u);
    // An unchanged total neither opens a generation nor carries bytes.
    ASSERT_TRUE(governor.admit_persistent(900).has_value());
    EXPECT_EQ(governor.ledger_snapshot().generation, 3u);
    EXPECT_EQ(governor.ledger_snapshot().retained_bytes, 1'200u);
  }
  const auto l = governor.ledger_snapshot();
  EXPECT_EQ(l.retained_bytes, 0u);
  EXPECT_TRUE(l.retired_generations.empty());
  EXPECT_FALSE(*governor.has_live_shared_pins());
}

TEST(GenerationPins, PinRules) {
  DeviceMemoryGovernor governor(10'000, 0);
  ASSERT_TRUE(governor.admit_persistent(10).has_value());  // generation 1
  auto a = *governor.pin_shared_generation(1);
  auto b = *governor.pin_shared_generation(1);
  EXPECT_EQ(governor.ledger_snapshot().live_pins(), std::vector<std::uint64_t>{1});
  auto future = governor.pin_shared_generation(2);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message(), "shared pin targets a future generation");
  ASSERT_TRUE(governor.admit_persistent(20).has_value());  // generation 2
  // Generation 1 is still held by a and b, so it can be pinned again.
  EXPECT_TRUE(governor.pin_shared_generation(1).has_value());
  EXPECT_TRUE(test_support::error_of(governor.pin_shared_generation(0)).message() ==
              "shared generation is no longer retained");
  auto changed = a.pin_shared_generation(2);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "shared branch pin changed its root generation");
  EXPECT_TRUE(a.pin_shared_generation(1).has_value());
}

// The one-lock forms answer as the two calls they stand for would.
TEST(GenerationPins, CurrentPinsAndReservationsThatReportPins) {
  DeviceMemoryGovernor governor(1'000, 100);
  ASSERT_TRUE(governor.admit_persistent(300).has_value());  // generation 1
  bool live = true;
  {
    auto r = governor.reserve_staging(600, live);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(live);
    EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 600u);
    // Refused as the plain reservation is, with nothing taken.
    live = false;
    auto refused = governor.reserve_staging(1, live);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "insufficient peak memory for atomic project-image replacement beside model allocations");
    EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 600u);
  }
  EXPECT_EQ(governor.ledger_snapshot().staging_bytes, 0u);

  auto pinned = *governor.pin_current_generation();
  EXPECT_TRUE(pinned.holds_shared_pin());
  EXPECT_EQ(*pinned.current_generation(), 1u);
  EXPECT_EQ(pinned.pinned_bytes(), 0u);
  EXPECT_EQ(governor.ledger_snapshot().live_pins(), std::vector<std::uint64_t>{1});
  ASSERT_TRUE(governor.reserve_staging(0, live).has_value());
  EXPECT_TRUE(live);
  // A second pin of the same generation shares its entry; a pinned governor
  // pins its own generation whatever the root moved on to.
  auto again = *governor.pin_current_generation();
  ASSERT_TRUE(governor.admit_persistent(400).has_value());  // generation 2
  EXPECT_EQ(*(*pinned.pin_current_generation()).current_generation(), 1u);
  EXPECT_EQ(*(*governor.pin_current_generation()).current_generation(), 2u);
  EXPECT_EQ(governor.ledger_snapshot().live_pins(), std::vector<std::uint64_t>{1});
  {
    // Its private bytes come and go with its publications, as before.
    auto r = *pinned.reserve_staging(50);
    ASSERT_TRUE(pinned.publish_shared_page_staging(std::move(r), 50, 0, {}, 70).has_value());
    EXPECT_EQ(pinned.pinned_bytes(), 70u);
    EXPECT_EQ(again.pinned_bytes(), 0u);
  }
  const std::uint64_t retained = governor.ledger_snapshot().retained_bytes;
  pinned = DeviceMemoryGovernor(1'000, 0);
  EXPECT_EQ(governor.ledger_snapshot().retained_bytes, retained - 70);
  again = DeviceMemoryGovernor(1'000, 0);
  EXPECT_TRUE(governor.ledger_snapshot().live_pins().empty());
  EXPECT_EQ(governor.ledger_snapshot().retained_bytes, 0u);
  ASSERT_TRUE(governor.reserve_staging(0, live).has_value());
  EXPECT_FALSE(live);
}

TEST(GenerationPins, PinnedPrivateBytesComeBackWithThePin) {
  DeviceMemoryGovernor governor(10'000, 0);
  ASSERT_TRUE(governor.admit_persistent(100).has_value());
  const auto before = governor.ledger_snapshot().retained_bytes;
  {
    auto pinned = *governor.pin_shared_generation(1);
    auto r = *pinned.reserve_staging(50);
    ASSERT_TRUE(pinned.publish_shared_page_staging(std::move(r), 50, 0, {}, 300).has_value());
    EXPECT_EQ(governor.ledger_snapshot().retained_bytes, before + 300);
    EXPECT_EQ(pinned.pinned_bytes(), 300u);
    auto r2 = *pinned.reserve_staging(10);
    ASSERT_TRUE(pinned.commit_staging(std::move(r2), 10, 120).has_value());
    EXPECT_EQ(governor.ledger_snapshot().retained_bytes, before + 120);
    EXPECT_EQ(governor.ledger_snapshot().generation, 1u);
    EXPECT_EQ(governor.ledger_snapshot().persistent_bytes, 100u);
  }
  EXPECT_EQ(governor.ledger_snapshot().retained_bytes, before);
}

TEST(GenerationPins, RepublishedPagesStayRetainedAndMoveBetweenPins) {
  DeviceMemoryGovernor governor(1'000'000, 0);
  ASSERT_TRUE(governor.admit_persistent(100).has_value());  // generation 1
  auto first = std::optional(*governor.pin_shared_generation(1));
  auto publish = [&](std::uint64_t persistent, std::vector<std::pair<PageKey, std::uint64_t>> pages) {
    auto r = *governor.reserve_staging(10);
    ASSERT_TRUE(governor.publish_shared_page_staging(std::move(r), 10, persistent, pages, 0).has_value());
  };
  // The page was born at 0 (unknown), visible to the pin at 1: retained.
  publish(100, {{page(16, 3), 4'096}, {page(16, 3), 10}, {page(16, 4), 0}});
  auto l = governor.ledger_snapshot();
  EXPECT_EQ(l.retained_bytes, 4'096u);
  EXPECT_EQ(l.generation, 2u);
  EXPECT_EQ(l.page_birth(page(16, 3)), 2u);
  EXPECT_EQ(l.page_birth(page(16, 4)), 2u);
  ASSERT_EQ(l.retained_versions.at(1).size(), 1u);
  EXPECT_EQ(l.retained_versions.at(1)[0], (RetainedVersion{0, 1, 4'096}));
  // A second pin at 2 sees the version published at 2, not the retained one.
  auto second = *governor.pin_shared_generation(2);
  publish(100, {{page(16, 3), 5'000}});  // born at 2, seen by the pin at 2
  EXPECT_EQ(governor.ledger_snapshot().retained_bytes, 9'096u);
  // Dropping the first pin: its version (0..1) is seen by no other pin.
  first.reset();
  l = governor.ledger_snapshot();
  EXPECT_EQ(l.retained_bytes, 5'000u);
  EXPECT_FALSE(l.retained_versions.contains(1));
}

TEST(GenerationPins, VersionsHandOverToAnOlderLivePin) {
  DeviceMemoryGovernor governor(1'000'000, 0);
  ASSERT_TRUE(governor.admit_persistent(100).has_value());  // generation 1
  auto older = *governor.pin_shared_generation(1);
  auto r = *governor.reserve_staging(0);
  ASSERT_TRUE(governor.publish_shared_page_staging(std::move(r), 0, 100, {}, 0).has_value());  // generation 2
  auto newer = std::optional(*governor.pin_shared_generation(2));
  r = *governor.reserve_staging(0);
  // Born at 0, current through 2: the newest live pin (2) keeps it.
  ASSERT_TRUE(governor.publish_shared_page_staging(std::move(r), 0, 100, {{page(17, 0), 700}}, 0).has_value());
  EXPECT_EQ(governor.ledger_snapshot().retained_versions.at(2).size(), 1u);
  newer.reset();
  const auto l = governor.ledger_snapshot();
  EXPECT_EQ(l.retained_bytes, 700u);
  EXPECT_EQ(l.retained_versions.at(1).size(), 1u);
}

// A statement's cycle, many times over: publish, pin the current generation,
// publish under the pin, let the pin go. Each pin is of its own generation
// alone, what it keeps goes with it, and a generation let go stays gone.
TEST(GenerationPins, PinsTakenOneAfterAnotherEachHoldTheirOwnGeneration) {
  DeviceMemoryGovernor governor(1'000'000, 0);
  ASSERT_TRUE(governor.admit_persistent(100).has_value());
  bool live = true;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto r = *governor.reserve_staging(10, live);
    EXPECT_FALSE(live);
    ASSERT_TRUE(governor.publish_shared_page_staging(std::move(r), 10, 100, {}, 0).has_value());
    const std::uint64_t g = *governor.current_generation();
    {
      auto pinned = *governor.pin_current_generation();
      EXPECT_EQ(*pinned.current_generation(), g);
      EXPECT_EQ(governor.ledger_snapshot().live_pins(), std::vector<std::uint64_t>{g});
      if (round > 0) {
        EXPECT_EQ(test_support::error_of(governor.pin_shared_generation(g - 1)).message(),
                  "shared generation is no longer retained");
      }
      r = *governor.reserve_staging(10, live);
      EXPECT_TRUE(live);
      ASSERT_TRUE(governor.publish_shared_page_staging(std::move(r), 10, 100, {{page(16, 1), 4'096}}, 0).has_value());
      const auto l = governor.ledger_snapshot();
      EXPECT_EQ(l.retained_bytes, 4'096u);
      ASSERT_TRUE(l.retained_versions.contains(g));
      if (round == 1) {
        // Two at once, the second of the generation after.
        auto second = *governor.pin_current_generation();
        EXPECT_EQ(governor.ledger_snapshot().live_pins(), (std::vector<std::uint64_t>{g, g + 1}));
      }
    }
    const auto l = governor.ledger_snapshot();
    EXPECT_TRUE(l.live_pins().empty());
    EXPECT_FALSE(*governor.has_live_shared_pins());
    EXPECT_EQ(l.retained_bytes, 0u);
    EXPECT_TRUE(l.retained_versions.empty());
    EXPECT_TRUE(l.page_births.empty());
  }
}

}  // namespace
}  // namespace qv::execution::generation_pins_test
