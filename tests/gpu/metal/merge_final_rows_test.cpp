// The final rows of a device MERGE as words: a sound packet decodes to the
// payload's work rows, candidates and entities and is written back word for
// word; a packet with any one field wrong is refused with its own text.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/metal/merge_final_rows.h"

namespace qv::gpu::merge_final_rows_test {
namespace {

using execution::ResidentRowCreateEntity;
using execution::ResidentRowCreateEntityOrigin;
using types::EntityKind;
using types::ErrorCode;

constexpr std::uint32_t kNone = kMergeFinalNone;

// Two rows, one node read, two slots, over 8 nodes, 5 relationships and 4
// commands. Row 0 (source 0) read stored node row 3 (identity 40) and
// holds the relationship command 2 created first (identity 101); row 1
// (source 2) read a node command 1 created (identity 90, sequence 4) and
// holds stored relationship row 4 (identity 7).
const MergeFinalRowsShape kShape{2, 1, 2, 4, 8, 5};

MergeFinalRows sound_rows() {
  MergeFinalRows rows;
  rows.work_rows = {{0, 0}, {1, 2}};
  rows.candidates = {3, kNone};
  const auto stored = [](std::uint64_t id, std::uint32_t row, EntityKind kind) {
    return ResidentRowCreateEntity{std::nullopt, row, id, kind};
  };
  const auto local = [](std::uint64_t id, std::uint16_t command, std::uint64_t sequence, EntityKind kind) {
    return ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{sequence, command}, std::nullopt, id, kind};
  };
  rows.entities = {stored(40, 3, EntityKind::Node), local(101, 2, 0, EntityKind::Relationship),
                   local(90, 1, 4, EntityKind::Node), stored(7, 4, EntityKind::Relationship)};
  return rows;
}

std::vector<std::uint32_t> sound_words() { return write_merge_final_rows(kShape, sound_rows()).value(); }

// Word positions: a row is 2 lineage words, 1 candidate, 2 lanes of 7.
constexpr std::size_t kRow = 2 + 1 + 2 * 7;
constexpr std::size_t lane(std::size_t row, std::size_t slot, std::size_t word) {
  return row * kRow + 3 + slot * 7 + word;
}
enum Lane : std::size_t { IdLo = 0, IdHi = 1, Kind = 2, Row = 3, Command = 4, SeqLo = 5, SeqHi = 6 };

TEST(MergeFinalRows, ASoundPacketDecodesToItsRowsAndIsWrittenBack) {
  const std::vector<std::uint32_t> words = sound_words();
  ASSERT_EQ(words.size(), 2 * kRow);
  EXPECT_EQ(merge_final_row_words(kShape).value(), 2 * kRow);
  EXPECT_EQ(words[kRow], 2u) << "row 1's lineage";
  EXPECT_EQ(words[lane(0, 0, Row)], 3u);
  EXPECT_EQ(words[lane(0, 1, Command)], 2u);
  EXPECT_EQ(words[lane(1, 0, SeqLo)], 4u);
  const auto decoded = decode_merge_final_rows(kShape, words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sound_rows());
  EXPECT_EQ(write_merge_final_rows(kShape, *decoded).value(), words);

  // Wide identities, sequences and lineages keep their high words; no rows
  // is no words.
  MergeFinalRows wide = sound_rows();
  wide.work_rows[1].source = (std::uint64_t{1} << 62) + 5;
  wide.entities[1].identity = (std::uint64_t{3} << 40) + 1;
  wide.entities[2].origin->sequence = std::uint64_t{1} << 33;
  const auto back = decode_merge_final_rows(kShape, write_merge_final_rows(kShape, wide).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, wide);
  const MergeFinalRowsShape empty{0, 3, 4, 4, 8, 5};
  ASSERT_TRUE(decode_merge_final_rows(empty, {}));
  EXPECT_TRUE(decode_merge_final_rows(empty, {}).value().work_rows.empty());
}

TEST(MergeFinalRows, EachWrongFieldIsRefusedWithItsText) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint32_t>&)> plant;
    std::string message;
  };
  const auto set = [](std::size_t at, std::uint32_t v) { return [=](std::vector<std::uint32_t>& w) { w[at] = v; }; };
  const std::string unbound = "Metal bound final entity slot remained unbound";
  const std::string provenance = "Metal bound final entity lane has invalid provenance";
  const std::string outside = "Metal bound final entity lane names a row outside the image";
  const Case cases[] = {
      {"a word short", [](auto& w) { w.pop_back(); },
       "Metal bound final rows packet holds 33 words where its shape holds 34"},
      {"a word more", [](auto& w) { w.push_back(0); },
       "Metal bound final rows packet holds 35 words where its shape holds 34"},
      {"lineage negative", set(kRow + 1, 0x80000000u), "Metal bound final source lineage is negative"},
      {"candidate past the nodes", set(2, 8), "Metal bound final candidate row lies outside the image"},
      {"identity 0", [](auto& w) { w[lane(1, 1, IdLo)] = 0; }, unbound},
      {"identity's high word alone", [](auto& w) { w[lane(0, 0, IdLo)] = 0, w[lane(0, 0, IdHi)] = 1; }, ""},
      {"kind past relationship", set(lane(0, 0, Kind), 2), "Metal bound final entity lane names no entity kind"},
      {"row and origin", set(lane(0, 0, Command), 0), provenance},
      {"neither row nor origin", set(lane(0, 1, Command), kNone), provenance},
      {"origin past the commands", set(lane(0, 1, Command), 4), provenance},
      {"origin command past u16", set(lane(0, 1, Command), 0x10002u), provenance},
      {"sequence without an origin", set(lane(0, 0, SeqHi), 1), provenance},
      {"stored node past the nodes", set(lane(0, 0, Row), 8), outside},
      {"stored relationship past the relationships", set(lane(1, 1, Row), 5), outside},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words = sound_words();
    c.plant(words);
    const auto decoded = decode_merge_final_rows(kShape, words);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded) << c.what;
      continue;
    }
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
}

TEST(MergeFinalRows, ShapesAndRowsThatDoNotFitAreRefused) {
  const MergeFinalRowsShape huge{std::uint64_t{1} << 62, 0, 1, 1, 1, 1};
  ASSERT_FALSE(merge_final_row_words(huge));
  EXPECT_EQ(merge_final_row_words(huge).error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_FALSE(decode_merge_final_rows(huge, {}));
  const MergeFinalRowsShape slots{1, 0, std::numeric_limits<std::uint64_t>::max() / 2, 1, 1, 1};
  EXPECT_EQ(merge_final_row_words(slots).error().code(), ErrorCode::ResultBudgetExceeded);

  // Rows the writer is handed that are not the shape's, or not in order, or
  // whose lineage no packet can carry.
  const std::vector<std::function<void(MergeFinalRows&)>> wrong = {
      [](MergeFinalRows& r) { r.work_rows.pop_back(); },
      [](MergeFinalRows& r) { r.candidates.push_back(0); },
      [](MergeFinalRows& r) { r.entities.pop_back(); },
      [](MergeFinalRows& r) { r.work_rows[1].index = 0; },
      [](MergeFinalRows& r) { r.work_rows[0].source = std::uint64_t{1} << 63; },
  };
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    MergeFinalRows rows = sound_rows();
    wrong[i](rows);
    const auto words = write_merge_final_rows(kShape, rows);
    ASSERT_FALSE(words) << i;
    EXPECT_EQ(words.error().code(), ErrorCode::Internal) << i;
  }
}

}  // namespace
}  // namespace qv::gpu::merge_final_rows_test
