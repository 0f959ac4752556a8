#include <gtest/gtest.h>

#include <functional>

#include "gpu/metal/nullable_relation.h"

namespace qv::gpu {
namespace nullable_frame_test {

using execution::kNullableNullRow;
using Kind = execution::ResidentNullableRelationBindingKind;

// Two rows of a node column and a relationship column over an image of
// three nodes and two relationships: the second row null-extended.
const NullableFrameShape kShape{2, {Kind::Node, Kind::Relationship}, 3, 2};

std::vector<std::uint32_t> sealed() {
  return {kNullableFrameMagic, kNullableFrameVersion, 2, 2, 0, 3, 2, 0, 0, 2, 1,
          kNullableNullRow,    ~kNullableFrameMagic};
}

TEST(NullableRelationFrame, DecodesEachOutputsRowsWithTheirNulls) {
  auto rows = decode_metal_nullable_relation_frame(sealed(), kShape);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1, kNullableNullRow}}));
  const NullableFrameShape none{0, {Kind::Node}, 3, 2};
  auto empty = decode_metal_nullable_relation_frame(
      std::vector<std::uint32_t>{kNullableFrameMagic, 1, 0, 1, 0, 3, 2, 0, ~kNullableFrameMagic}, none);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, (std::vector<std::vector<std::uint32_t>>{{}}));
}

// Every damage the host can meet is corrupt storage, never a result.
TEST(NullableRelationFrame, RejectsEveryDamagedFrame) {
  const std::vector<std::pair<std::string, std::function<void(std::vector<std::uint32_t>&)>>> cases = {
      {"one word short", [](auto& f) { f.pop_back(); }},
      {"one word long", [](auto& f) { f.push_back(0); }},
      {"magic", [](auto& f) { f[0] ^= 1; }},
      {"version", [](auto& f) { f[1] = 2; }},
      {"seal", [](auto& f) { f.back() = 0; }},
      {"row count", [](auto& f) { f[2] = 1; }},
      {"column count", [](auto& f) { f[3] = 1; }},
      {"failed status", [](auto& f) { f[4] = 2; }},
      {"other image's nodes", [](auto& f) { f[5] = 4; }},
      {"other image's relationships", [](auto& f) { f[6] = 3; }},
      {"reserved word", [](auto& f) { f[7] = 1; }},
      {"node past the image", [](auto& f) { f[9] = 3; }},
      {"relationship past the image", [](auto& f) { f[10] = 2; }},
  };
  for (const auto& [what, damage] : cases) {
    auto frame = sealed();
    damage(frame);
    auto rows = decode_metal_nullable_relation_frame(frame, kShape);
    ASSERT_FALSE(rows) << what;
    EXPECT_EQ(rows.error().code(), types::ErrorCode::CorruptStorage) << what;
  }
}

}  // namespace nullable_frame_test
}  // namespace qv::gpu
