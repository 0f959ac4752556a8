#include <gtest/gtest.h>

#include "support/hex.h"
#include "types/cbor.h"

namespace qv::types::cbor {
namespace {

using test_support::hex;

TEST(CborFastPaths, TakeIfConsumesOnlyAnExactMatch) {
  const auto bytes = hex("63 6b6579 01");
  Decoder d(bytes);
  EXPECT_FALSE(d.take_if(hex("63 6b6578")));
  EXPECT_FALSE(d.take_if(hex("63 6b6579 01 02")));  // past the end
  EXPECT_TRUE(d.take_if(hex("63 6b6579")));
  EXPECT_EQ(*d.read_u64(), 1u);
  // A head held back for look-ahead is never skipped over.
  Decoder p(bytes);
  ASSERT_TRUE(p.peek());
  EXPECT_FALSE(p.take_if(hex("63 6b6579")));
  EXPECT_EQ(*p.read_text(), "key");
}

TEST(CborFastPaths, TakeSmallUintsStopsBeforeAnythingElse) {
  const auto bytes = hex("00 17 18ff 1818 190100 05");
  Decoder d(bytes);
  std::uint8_t out[8] = {};
  EXPECT_EQ(d.take_small_uints(out, 8), 4u);
  EXPECT_EQ(out[1], 0x17);
  EXPECT_EQ(out[2], 0xff);
  EXPECT_EQ(out[3], 0x18);
  EXPECT_EQ(*d.read_u64(), 256u);  // the wider integer is left for the general reader
  EXPECT_EQ(d.take_small_uints(out, 8), 1u);
  // A 0x18 head whose argument is missing is left unread.
  const auto cut = hex("01 18");
  Decoder c(cut);
  EXPECT_EQ(c.take_small_uints(out, 8), 1u);
  EXPECT_FALSE(c.read_u64());
}

}  // namespace
}  // namespace qv::types::cbor
