// The final rows of a device MERGE as words: a sound packet decodes to the
// payload's work rows, candidates and entities and is written back word for
// word; a packet with any one field wrong is refused with its own text. The
// same for the output columns made from those rows and the property
// outputs' value words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/metal/merge_final_rows.h"
#include "types/value.h"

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

namespace bm = execution::bound_merge;
using Out = MergeOutputShape::Kind;
using V = types::ScalarValue;

// A count, slot 0's entities, then three property outputs (slot 1, slot 0,
// slot 1) and slot 1's entities over the sound rows. Slot 1's first
// values: a text, then the empty text; slot 0's: not said, then -0.0; the
// last: true, then a said null.
const std::vector<MergeOutputShape> kOutputs = {{Out::Count, 0},  {Out::Entities, 0}, {Out::Values, 1},
                                                {Out::Values, 0}, {Out::Values, 1},   {Out::Entities, 1}};

std::vector<bm::ResidentRowBoundRelationshipColumn> sound_columns() {
  const MergeFinalRows rows = sound_rows();
  const std::vector<std::uint64_t> at{0, 1};
  const auto entities = [&](std::uint16_t o, std::size_t slot) {
    return bm::ResidentRowBoundEntitiesColumn{o, {rows.entities[slot], rows.entities[2 + slot]}, at};
  };
  return {bm::ResidentRowBoundAggregateColumn{0, 2},
          entities(1, 0),
          bm::ResidentRowBoundScalarsColumn{2, {V::string("ab"), V::string("")}, at, {1, 1}},
          bm::ResidentRowBoundScalarsColumn{3, {V::null(), V::float_(-0.0)}, at, {0, 1}},
          bm::ResidentRowBoundScalarsColumn{4, {V::boolean(true), V::null()}, at, {1, 1}},
          entities(5, 1)};
}

// Value word k of values output v (0..2) on row r.
constexpr std::size_t value(std::size_t v, std::size_t r, std::size_t k) { return (v * 2 + r) * 4 + k; }

TEST(MergeFinalColumns, SoundValuesDecodeToThePayloadsColumns) {
  const auto columns = sound_columns();
  const auto written = write_merge_values(kOutputs, 2, columns);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->words.size(), 24u);
  EXPECT_EQ(std::string(written->texts.begin(), written->texts.end()), "ab");
  EXPECT_EQ(written->words[value(0, 0, 1)], static_cast<std::uint32_t>(MergeValueTag::String));
  EXPECT_EQ(written->words[value(0, 1, 2)], 2u) << "the empty text starts after the first";
  EXPECT_EQ(written->words[value(1, 1, 3)], 0x80000000u) << "-0.0 keeps its sign";
  const auto decoded = decode_merge_columns(kOutputs, kShape, sound_rows(), written->words, written->texts);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, columns);
  EXPECT_TRUE(std::signbit(std::get<bm::ResidentRowBoundScalarsColumn>((*decoded)[3]).values[1].as_float()));

  // Every output kind reads as the payload's column does.
  const std::vector<bm::ResidentRowBoundRelationshipOutput> outputs = {
      bm::ResidentRowBoundCountOutput{"c"},
      bm::ResidentRowBoundEntityCountOutput{"e", 1},
      bm::ResidentRowBoundOptionalRelationshipCountOutput{"o", {}, {}, 0, 1},
      bm::ResidentRowBoundEntityOutput{"n", 3},
      bm::ResidentRowBoundPropertyOutput{"p", 2, 7},
      bm::ResidentRowBoundLabelsOutput{"l", 4},
      bm::ResidentRowBoundPathOutput{"path", 0, 5, 1}};
  EXPECT_EQ(merge_output_shapes(outputs), (std::vector<MergeOutputShape>{{Out::Count, 0},
                                                                         {Out::Count, 0},
                                                                         {Out::Count, 0},
                                                                         {Out::Entities, 3},
                                                                         {Out::Values, 2},
                                                                         {Out::Entities, 4},
                                                                         {Out::Entities, 5}}));
}

TEST(MergeFinalColumns, EachWrongValueWordOrOutputIsRefusedWithItsText) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint32_t>&, std::vector<std::uint8_t>&, std::vector<MergeOutputShape>&)> plant;
    ErrorCode code;
    std::string message;
  };
  const auto word = [](std::size_t at, std::uint32_t v) {
    return
        [=](std::vector<std::uint32_t>& w, std::vector<std::uint8_t>&, std::vector<MergeOutputShape>&) { w[at] = v; };
  };
  const ErrorCode corrupt = ErrorCode::CorruptStorage;
  const std::string malformed = "Metal bound property output value is malformed";
  const std::string text = "Metal bound property output text lies outside its bytes";
  const Case cases[] = {
      {"a word short", [](auto& w, auto&, auto&) { w.pop_back(); }, corrupt,
       "Metal bound output values hold 23 words where the outputs hold 24"},
      {"said mark 2", word(value(2, 0, 0), 2), corrupt, "Metal bound property output value has no said mark"},
      {"kind past text", word(value(2, 0, 1), 5), corrupt, "Metal bound property output value names no scalar kind"},
      {"Boolean 2", word(value(2, 0, 2), 2), corrupt, malformed},
      {"Boolean with a high word", word(value(2, 0, 3), 1), corrupt, malformed},
      {"null with a payload", word(value(2, 1, 2), 1), corrupt, malformed},
      {"a text not after the one before", word(value(0, 1, 2), 1), corrupt, text},
      {"a text past the bytes", word(value(0, 0, 3), 3), corrupt, text},
      {"a value not said", word(value(1, 0, 1), static_cast<std::uint32_t>(MergeValueTag::Integer)), corrupt,
       "Metal bound property output carries a value it did not say"},
      {"a byte no value names", [](auto&, auto& t, auto&) { t.push_back('c'); }, corrupt,
       "Metal bound property output texts hold bytes no value names (1)"},
      {"an entity output past the slots", [](auto&, auto&, auto& o) { o[5].slot = 2; }, corrupt,
       "Metal bound entity output names a foreign slot"},
      {"a property output past the slots", [](auto&, auto&, auto& o) { o[3].slot = 2; }, corrupt,
       "Metal bound property output entity disappeared"},
      {"65537 outputs",
       [](auto&, auto&, auto& o) {
         o.resize(65537, MergeOutputShape{Out::Count, 0});
       },
       ErrorCode::ResultBudgetExceeded, "Metal bound output index exceeds u16"},
  };
  for (const Case& c : cases) {
    auto written = write_merge_values(kOutputs, 2, sound_columns()).value();
    std::vector<MergeOutputShape> outputs = kOutputs;
    c.plant(written.words, written.texts, outputs);
    const auto decoded = decode_merge_columns(outputs, kShape, sound_rows(), written.words, written.texts);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), c.code) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }

  // The writer says only what a word can: a value of another kind, a mark
  // beside a value it does not say, columns not the outputs'.
  const std::vector<std::function<void(std::vector<bm::ResidentRowBoundRelationshipColumn>&)>> wrong = {
      [](auto& c) { std::get<bm::ResidentRowBoundScalarsColumn>(c[2]).values[0] = V::date(3); },
      [](auto& c) { std::get<bm::ResidentRowBoundScalarsColumn>(c[3]).values[0] = V::integer(1); },
      [](auto& c) { std::get<bm::ResidentRowBoundScalarsColumn>(c[4]).said.pop_back(); },
      [](auto& c) { c.pop_back(); },
      [](auto& c) {
        c[2] = bm::ResidentRowBoundAggregateColumn{2, 2};
      },
  };
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    auto columns = sound_columns();
    wrong[i](columns);
    const auto words = write_merge_values(kOutputs, 2, columns);
    ASSERT_FALSE(words) << i;
    EXPECT_EQ(words.error().code(), ErrorCode::Internal) << i;
  }
}

using execution::ResidentMutationReadDependency;

ResidentMutationReadDependency read(EntityKind kind, std::uint32_t row) {
  ResidentMutationReadDependency d;
  d.kind = kind;
  d.row = row;
  return d;
}

// Node rows 1, 4, 7; relationship rows 0, 2 (below the last node row: the
// parts are ordered apart), over 8 nodes and 5 relationships.
const std::vector<ResidentMutationReadDependency> kReads = {
    read(EntityKind::Node, 1), read(EntityKind::Node, 4), read(EntityKind::Node, 7), read(EntityKind::Relationship, 0),
    read(EntityKind::Relationship, 2)};

TEST(MergeFinalReads, ReadsAreNodeRowsThenRelationshipRowsEachAscending) {
  const auto words = write_merge_reads(kReads);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, (MergeReadWords{3, {1, 4, 7, 0, 2}}));
  // Exactly the admitted count passes; the layer and revision are the
  // image's, stamped after.
  const auto decoded = decode_merge_reads(*words, 8, 5, 5);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, kReads);
  EXPECT_TRUE(decode_merge_reads({0, {}}, 0, 0, 0));
  EXPECT_FALSE(decode_merge_reads({0, {4, 2, 3}}, 0, 5, 3)) << "relationship rows ascend too";

  struct Case {
    const char* what;
    MergeReadWords words;
    std::uint64_t admitted;
    ErrorCode code;
    std::string message;
  };
  const ErrorCode corrupt = ErrorCode::CorruptStorage;
  const std::string order = "Metal bound read set is not ascending and unique";
  const std::string outside = "Metal bound read set names a row outside the image";
  const Case cases[] = {
      {"one more than admitted",
       {3, {1, 4, 7, 0, 2}},
       4,
       ErrorCode::ResultBudgetExceeded,
       "Metal bound dependency set exceeded admitted bytes"},
      {"more node rows than rows",
       {6, {1, 4, 7, 0, 2}},
       5,
       corrupt,
       "Metal bound read set names more node rows than it holds"},
      {"node rows out of order", {3, {1, 7, 4, 0, 2}}, 5, corrupt, order},
      {"a node row twice", {3, {1, 4, 4, 0, 2}}, 5, corrupt, order},
      {"a relationship row twice", {3, {1, 4, 7, 2, 2}}, 5, corrupt, order},
      {"a node row past the nodes", {3, {1, 4, 8, 0, 2}}, 5, corrupt, outside},
      {"a relationship row past the relationships", {3, {1, 4, 7, 0, 5}}, 5, corrupt, outside},
      {"a relationship row read as a node row", {4, {1, 4, 7, 0, 2}}, 5, corrupt, order},
  };
  for (const Case& c : cases) {
    const auto r = decode_merge_reads(c.words, 8, 5, c.admitted);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }

  // The writer is handed the payload's order only.
  for (const auto& reads : std::vector<std::vector<ResidentMutationReadDependency>>{
           {read(EntityKind::Relationship, 0), read(EntityKind::Node, 1)},
           {read(EntityKind::Node, 3), read(EntityKind::Node, 3)},
           {read(EntityKind::Node, 3), read(EntityKind::Node, 2)}}) {
    const auto w = write_merge_reads(reads);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), ErrorCode::Internal);
  }
}

// A node MERGE's stage (command 1) over three parent rows: parent 0 met
// stored node row 2 and created one; parent 2 (source 5) met stored row 4.
bm::ResidentRowBoundNodeLineageStage merge_stage() {
  bm::ResidentRowBoundNodeLineageStage stage;
  stage.stage = 1;
  stage.entries = {
      {ResidentRowCreateEntity{std::nullopt, 2, 30, EntityKind::Node}, 0, 0},
      {ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{1, 1}, std::nullopt, 200, EntityKind::Node}, 0, 0},
      {ResidentRowCreateEntity{std::nullopt, 4, 31, EntityKind::Node}, 2, 5}};
  return stage;
}
const MergeLineageShape kMergeStage{MergeLineageKind::NodeMerge, 1, 3, 4, 8, 5};

TEST(MergeFinalLineage, AStageIsItsEntriesInParentOrderWithEachKindsTexts) {
  const auto words = write_merge_lineage(merge_stage());
  ASSERT_TRUE(words) << words.error().message();
  ASSERT_EQ(words->size(), 3 * kMergeLineageEntryWords);
  const auto decoded = decode_merge_lineage(kMergeStage, *words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, merge_stage());
  const auto none = decode_merge_lineage(kMergeStage, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(none->stage, 1);

  // Entry e's word k.
  const auto at = [](std::size_t e, std::size_t k) { return e * kMergeLineageEntryWords + k; };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint32_t>&, MergeLineageShape&)> plant;
    std::string message;
  };
  const auto set = [](std::size_t i, std::uint32_t v) {
    return [=](std::vector<std::uint32_t>& w, MergeLineageShape&) { w[i] = v; };
  };
  const auto kind_and = [](MergeLineageKind kind, std::size_t i, std::uint32_t v) {
    return [=](std::vector<std::uint32_t>& w, MergeLineageShape& s) {
      w[i] = v;
      s.kind = kind;
    };
  };
  const Case cases[] = {
      {"not whole entries", [](auto& w, auto&) { w.pop_back(); },
       "Metal bound lineage of command 1 holds 32 words, not whole entries"},
      {"a negative parent", set(at(1, 1), 0x80000000u), "Metal bound node MERGE emitted negative parent lineage"},
      {"a negative source", set(at(2, 3), 0x80000000u), "Metal bound node MERGE emitted negative source lineage"},
      {"a node MATCH's negative parent", kind_and(MergeLineageKind::NodeMatch, at(0, 1), 0xffffffffu),
       "Metal bound node MATCH emitted negative parent lineage"},
      {"a node MATCH's negative source", kind_and(MergeLineageKind::NodeMatch, at(0, 3), 0xffffffffu),
       "Metal bound node MATCH emitted negative source lineage"},
      {"a relationship's negative parent", kind_and(MergeLineageKind::Relationship, at(0, 1), 0x80000000u),
       "Metal bound relationship emitted negative parent lineage"},
      {"a relationship's negative source", kind_and(MergeLineageKind::Relationship, at(0, 3), 0x80000000u),
       "Metal bound relationship emitted negative source lineage"},
      {"a parent past the rows before", set(at(2, 0), 3), "Metal bound lineage entry names a foreign parent"},
      {"parents out of order", set(at(0, 0), 2), "Metal bound lineage is not ordered by parent"},
      {"a relationship in a node stage", set(at(0, 4 + Kind), 1),
       "Metal bound lineage entry binds another entity kind"},
      {"a node in a relationship stage", [](auto&, auto& s) { s.kind = MergeLineageKind::Relationship; },
       "Metal bound lineage entry binds another entity kind"},
      {"an unbound binding", set(at(1, 4 + IdLo), 0), "Metal bound final entity slot remained unbound"},
      {"a binding with both provenances", set(at(0, 4 + Command), 0),
       "Metal bound final entity lane has invalid provenance"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> w = *words;
    MergeLineageShape shape = kMergeStage;
    c.plant(w, shape);
    const auto r = decode_merge_lineage(shape, w);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }

  auto wide = merge_stage();
  wide.entries[2].source_row = std::uint64_t{1} << 63;
  ASSERT_FALSE(write_merge_lineage(wide));
  EXPECT_EQ(write_merge_lineage(wide).error().code(), ErrorCode::Internal);
}

}  // namespace
}  // namespace qv::gpu::merge_final_rows_test
