// The effects a device MERGE claims as words: the work intents, the DELETE
// intents and the conditional property and label actions. A sound packet
// decodes to the payload's records and is written back word for word; a
// packet with any one field wrong is refused with its own text and code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpu/metal/merge_effects.h"
#include "gpu/metal/merge_final_rows.h"
#include "types/value.h"

namespace qv::gpu::merge_effects_test {
namespace {

namespace bm = execution::bound_merge;
using execution::ResidentRowMutationWorkIntent;
using types::ErrorCode;
using types::ScalarValue;
using Branch = bm::ResidentRowBoundMergeBranch;

// 4 commands, 3 slots, 5 properties, 4 labels, 2 relationship types; at
// most 4 intents (one DELETE intent besides) and 3 label entries.
MergeEffectsShape shape() { return MergeEffectsShape{4, 3, 5, 4, 2, 4, 1, 3}; }

// Command 1 created node 90 on work row 0 (input row 2), command 3 the
// relationship 101 of type 1 from 90 to 40 on work rows 0 and 2.
std::vector<ResidentRowMutationWorkIntent> sound_intents() {
  ResidentRowMutationWorkIntent node;
  node.sequence = 0;
  node.source_row = 2;
  node.identity = 90;
  node.command = 1;
  ResidentRowMutationWorkIntent rel;
  rel.relationship = true;
  rel.relationship_type = 1;
  rel.source = 90;
  rel.target = 40;
  rel.sequence = 0;
  rel.source_row = 2;
  rel.identity = 101;
  rel.command = 3;
  ResidentRowMutationWorkIntent later = rel;
  later.sequence = 2;
  later.source_row = (std::uint64_t{1} << 40) + 3;
  later.identity = (std::uint64_t{1} << 35) + 102;
  later.first_property = 7;
  later.property_count = 2;
  return {node, rel, later};
}

// Word positions of intent i.
constexpr std::size_t at(std::size_t i, std::size_t word) { return i * kMergeIntentWords + word; }
enum IntentWord : std::size_t {
  Kind = 0,
  Type = 1,
  Source = 2,
  Target = 4,
  First = 6,
  Count = 8,
  Sequence = 10,
  SourceRow = 12,
  Identity = 14,
  Command = 16
};

struct Case {
  const char* what;
  std::function<void(std::vector<std::uint32_t>&)> plant;
  std::string message;  // empty: still accepted
  ErrorCode code = ErrorCode::CorruptStorage;
};
auto set(std::size_t word, std::uint32_t v) {
  return [=](std::vector<std::uint32_t>& w) { w[word] = v; };
}

TEST(MergeEffects, SoundIntentsDecodeAndAreWrittenBack) {
  const auto words = write_merge_intents(sound_intents());
  ASSERT_TRUE(words) << words.error().message();
  ASSERT_EQ(words->size(), 3 * kMergeIntentWords);
  EXPECT_EQ((*words)[at(1, Kind)], 1u);
  EXPECT_EQ((*words)[at(2, SourceRow) + 1], 1u << 8) << "the high word of a wide source row";
  const auto decoded = decode_merge_intents(shape(), *words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sound_intents());
  EXPECT_EQ(write_merge_intents(*decoded).value(), *words);
  EXPECT_TRUE(decode_merge_intents(shape(), {}).value().empty());
  // A request built without bounds is held to none.
  MergeEffectsShape unbounded = shape();
  unbounded.intents.reset();
  unbounded.delete_intents = 1000;
  EXPECT_TRUE(decode_merge_intents(unbounded, *words));

  // The writer is handed intents only in (command, sequence) order.
  auto swapped = sound_intents();
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(write_merge_intents(swapped).error().code(), ErrorCode::Internal);
  auto twice = sound_intents();
  twice[2].sequence = 0;
  EXPECT_EQ(write_merge_intents(twice).error().code(), ErrorCode::Internal);
}

TEST(MergeEffects, EachWrongIntentFieldIsRefusedWithItsText) {
  const Case cases[] = {
      {"a word short", [](auto& w) { w.pop_back(); },
       "Metal bound work intent packet holds 50 words, not whole records"},
      {"past the admitted intents with the DELETE intent",
       [](auto& w) {
         const std::vector<std::uint32_t> one(w.begin() + at(2, 0), w.end());
         w.insert(w.end(), one.begin(), one.end());
         w[at(3, Sequence)] = 3;
       },
       "Metal bound mutation effects exceeded admitted intent bytes", ErrorCode::ResultBudgetExceeded},
      {"kind past relationship", set(at(0, Kind), 2), "Metal bound work intent names no entity kind"},
      {"a node with a type", set(at(0, Type), 1), "Metal bound node intent carries relationship fields"},
      {"a node with a source", set(at(0, Source), 5), "Metal bound node intent carries relationship fields"},
      {"a node with a target's high word", set(at(0, Target) + 1, 1),
       "Metal bound node intent carries relationship fields"},
      {"a foreign relationship type", set(at(1, Type), 2),
       "Metal bound relationship intent names a foreign relationship type"},
      {"a type past u16", set(at(1, Type), 0x10001u),
       "Metal bound relationship intent names a foreign relationship type"},
      {"no source", [](auto& w) { w[at(1, Source)] = 0; }, "Metal bound relationship intent lost an endpoint"},
      {"no target", [](auto& w) { w[at(2, Target)] = 0; }, "Metal bound relationship intent lost an endpoint"},
      {"property entries past u64", [](auto& w) { w[at(2, Count)] = w[at(2, Count) + 1] = 0xffffffffu; },
       "Metal bound work intent property entries overflow u64"},
      {"source row negative", set(at(0, SourceRow) + 1, 0x80000000u),
       "Metal bound work intent source lineage is negative"},
      {"no identity", set(at(0, Identity), 0), "Metal bound work intent names no identity"},
      {"a foreign command", set(at(1, Command), 4), "Metal bound work intent names a foreign command"},
      {"a command past u16", set(at(0, Command), 0x10001u), "Metal bound work intent names a foreign command"},
      {"a command out of order", set(at(1, Command), 0),
       "Metal bound work intents are not in (command, sequence) order"},
      {"a sequence repeated", set(at(2, Sequence), 0), "Metal bound work intents are not in (command, sequence) order"},
      {"a later sequence", set(at(2, Sequence), 9), ""},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words = write_merge_intents(sound_intents()).value();
    c.plant(words);
    const auto decoded = decode_merge_intents(shape(), words);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded) << c.what;
      continue;
    }
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), c.code) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
}

// Stage 1 deletes two targets, stage 3 one; the image holds 50 nodes and
// 30 relationships.
MergeDeleteShape delete_shape() { return MergeDeleteShape{{0, 2, 0, 1}, 50, 30}; }

// Stored relationship 101 (row 7) a DETACH of stored node 40 (row 3)
// removed at stage 1's target 1; statement-local relationship 102 (command
// 3's creation 2) at stage 3; statement-local node 90 at stage 1's target 0.
std::vector<bm::ResidentRowBoundDeleteIntent> sound_deletes() {
  using execution::ResidentRowCreateEntity;
  using execution::ResidentRowCreateEntityOrigin;
  using types::EntityKind;
  bm::ResidentRowBoundDeleteIntent stored;
  stored.kind = EntityKind::Relationship;
  stored.identity = 101;
  stored.stage = 1;
  stored.target = 1;
  stored.source_row = 2;
  stored.binding = ResidentRowCreateEntity{std::nullopt, 7, 101, EntityKind::Relationship};
  stored.incident_node = ResidentRowCreateEntity{std::nullopt, 3, 40, EntityKind::Node};
  bm::ResidentRowBoundDeleteIntent local;
  local.kind = EntityKind::Relationship;
  local.identity = 102;
  local.stage = 3;
  local.lineage_row = 2;
  local.source_row = (std::uint64_t{1} << 40) + 3;
  local.binding =
      ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{2, 3}, std::nullopt, 102, EntityKind::Relationship};
  bm::ResidentRowBoundDeleteIntent node;
  node.identity = 90;
  node.stage = 1;
  node.source_row = 2;
  node.binding = ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{0, 1}, std::nullopt, 90, EntityKind::Node};
  return {stored, local, node};
}

constexpr std::size_t delete_at(std::size_t i, std::size_t word) { return i * kMergeDeleteIntentWords + word; }
enum DeleteWord : std::size_t {
  DeleteKind = 0,
  DeleteIdentity = 1,
  Stage = 3,
  DeleteTarget = 4,
  Lineage = 5,
  DeleteSource = 7,
  Binding = 9,  // identity, kind, row, command, sequence
  Mark = 16,
  Incident = 17
};

TEST(MergeEffects, SoundDeleteIntentsDecodeAndAreWrittenBack) {
  const auto words = write_merge_delete_intents(sound_deletes());
  ASSERT_TRUE(words) << words.error().message();
  ASSERT_EQ(words->size(), 3 * kMergeDeleteIntentWords);
  EXPECT_EQ((*words)[delete_at(0, Mark)], 1u);
  EXPECT_EQ((*words)[delete_at(1, DeleteSource) + 1], 1u << 8) << "the high word of a wide source row";
  const auto decoded = decode_merge_delete_intents(shape(), delete_shape(), 1, *words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sound_deletes());
  EXPECT_EQ(write_merge_delete_intents(*decoded).value(), *words);
  EXPECT_TRUE(decode_merge_delete_intents(shape(), delete_shape(), 4, {}).value().empty());
  MergeEffectsShape unbounded = shape();
  unbounded.intents.reset();
  EXPECT_TRUE(decode_merge_delete_intents(unbounded, delete_shape(), 1000, *words));

  // The writer is handed intents only relationships first by identity, an
  // incident node only on a relationship's.
  auto swapped = sound_deletes();
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(write_merge_delete_intents(swapped).error().code(), ErrorCode::Internal);
  auto incident = sound_deletes();
  incident[2].incident_node = incident[0].incident_node;
  EXPECT_EQ(write_merge_delete_intents(incident).error().code(), ErrorCode::Internal);
}

TEST(MergeEffects, EachWrongDeleteIntentFieldIsRefusedWithItsText) {
  struct DeleteCase {
    const char* what;
    std::function<void(std::vector<std::uint32_t>&)> plant;
    std::string message;  // empty: still accepted
    ErrorCode code = ErrorCode::CorruptStorage;
    std::uint64_t work = 1;  // work intents beside them
  };
  const auto record = [](std::vector<std::uint32_t>& w, std::size_t i) {
    return std::vector<std::uint32_t>(w.begin() + delete_at(i, 0), w.begin() + delete_at(i + 1, 0));
  };
  const DeleteCase cases[] = {
      {"a word short", [](auto& w) { w.pop_back(); },
       "Metal bound DELETE intent packet holds 71 words, not whole records"},
      {"past the admitted intents with the work intents", [](auto&) {},
       "Metal bound mutation effects exceeded admitted intent bytes", ErrorCode::ResultBudgetExceeded, 2},
      {"kind past relationship", set(delete_at(0, DeleteKind), 2), "Metal bound DELETE intent names no entity kind"},
      {"no identity", [](auto& w) { w[delete_at(2, DeleteIdentity)] = w[delete_at(2, Binding)] = 0; },
       "Metal bound DELETE intent names no identity"},
      {"a stage that deletes nothing", set(delete_at(0, Stage), 2), "Metal bound DELETE intent names no DELETE stage"},
      {"a stage past the schedule", set(delete_at(1, Stage), 4), "Metal bound DELETE intent names no DELETE stage"},
      {"a target past its stage's", set(delete_at(1, DeleteTarget), 1),
       "Metal bound DELETE intent names a foreign target"},
      {"a lineage row negative", set(delete_at(1, Lineage) + 1, 0x80000000u),
       "Metal bound DELETE intent emitted negative lineage"},
      {"a source row negative", set(delete_at(2, DeleteSource) + 1, 0x80000000u),
       "Metal bound DELETE intent emitted negative lineage"},
      {"a binding of another identity", set(delete_at(0, Binding), 100),
       "Metal bound DELETE intent's binding is not the entity it deletes"},
      {"a binding of another kind", set(delete_at(0, Binding + 2), 0),
       "Metal bound DELETE intent's binding is not the entity it deletes"},
      {"a binding with a row and an origin", set(delete_at(0, Binding + 4), 1),
       "Metal bound final entity lane has invalid provenance"},
      {"a binding's row outside the image", set(delete_at(0, Binding + 3), 30),
       "Metal bound final entity lane names a row outside the image"},
      {"an incident mark past 1", set(delete_at(0, Mark), 2), "Metal bound DELETE intent has no incident mark"},
      {"an incident lane left unmarked", set(delete_at(0, Mark), 0),
       "Metal bound DELETE intent carries an incident node it did not mark"},
      {"an incident node on a node's intent", set(delete_at(2, Mark), 1),
       "Metal bound DELETE intent of a node names an incident node"},
      {"an incident relationship", set(delete_at(0, Incident + 2), 1),
       "Metal bound DELETE intent's incident node is not a node"},
      {"an incident node unbound", [](auto& w) { w[delete_at(0, Incident)] = 0; },
       "Metal bound final entity slot remained unbound"},
      {"relationships out of order",
       [&](auto& w) {
         const auto first = record(w, 0), second = record(w, 1);
         std::copy(second.begin(), second.end(), w.begin() + delete_at(0, 0));
         std::copy(first.begin(), first.end(), w.begin() + delete_at(1, 0));
       },
       "Metal bound DELETE intents are not relationships first by ascending identity"},
      {"a node before a relationship",
       [&](auto& w) {
         const auto node = record(w, 2);
         w.erase(w.begin() + delete_at(2, 0), w.end());
         w.insert(w.begin(), node.begin(), node.end());
       },
       "Metal bound DELETE intents are not relationships first by ascending identity"},
      {"an entity deleted twice",
       [&](auto& w) {
         const auto first = record(w, 0);
         std::copy(first.begin(), first.end(), w.begin() + delete_at(1, 0));
       },
       "Metal bound DELETE intents are not relationships first by ascending identity"},
      {"a later target of the same stage", set(delete_at(2, DeleteTarget), 1), ""},
  };
  for (const DeleteCase& c : cases) {
    std::vector<std::uint32_t> words = write_merge_delete_intents(sound_deletes()).value();
    c.plant(words);
    const auto decoded = decode_merge_delete_intents(shape(), delete_shape(), c.work, words);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded) << c.what;
      continue;
    }
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), c.code) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
}

// Command 1's rows 0 (ON CREATE: a text and an integer) and 1 (ON MATCH: a
// Boolean, and an entity-sourced value the run does not fix), command 3's
// row 0 (ON CREATE: a float and a second text).
std::vector<bm::ResidentRowBoundMergePropertyAction> sound_sets() {
  const auto action = [](ScalarValue v, std::uint64_t row, std::uint16_t trigger, std::uint16_t target,
                         std::uint16_t property, Branch branch, bool said = true) {
    bm::ResidentRowBoundMergePropertyAction a;
    a.value = std::move(v);
    a.lineage_row = row;
    a.source_row = row + 5;
    a.target_identity = 90 + row;
    a.trigger = trigger;
    a.target = target;
    a.property = property;
    a.branch = branch;
    a.said = said;
    return a;
  };
  return {action(ScalarValue::string("ab"), 0, 1, 0, 3, Branch::OnCreate),
          action(ScalarValue::integer(-7), 0, 1, 2, 0, Branch::OnCreate),
          action(ScalarValue::boolean(true), 1, 1, 0, 4, Branch::OnMatch),
          action(ScalarValue::null(), 1, 1, 0, 1, Branch::OnMatch, false),
          action(ScalarValue::float_(2.5), 0, 3, 1, 2, Branch::OnCreate),
          action(ScalarValue::string("xyz"), 0, 3, 1, 1, Branch::OnCreate)};
}

constexpr std::size_t set_at(std::size_t i, std::size_t word) { return i * kMergePropertyActionWords + word; }
enum ActionWord : std::size_t {
  Tag = 0,
  Lo = 1,
  Hi = 2,
  Row = 3,
  SourceLo = 5,
  SourceHi = 6,
  TargetId = 7,
  Trigger = 9,
  Slot = 10,
  Property = 11,
  BranchWord = 12,
  Said = 13
};

TEST(MergeEffects, SoundPropertyActionsDecodeAndAreWrittenBack) {
  const auto words = write_merge_property_actions(sound_sets());
  ASSERT_TRUE(words) << words.error().message();
  ASSERT_EQ(words->words.size(), 6 * kMergePropertyActionWords);
  EXPECT_EQ(std::string(words->texts.begin(), words->texts.end()), "abxyz");
  EXPECT_EQ(words->words[set_at(5, Lo)], 2u) << "the second text's offset";
  const auto decoded = decode_merge_property_actions(shape(), words->words, words->texts);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sound_sets());
  EXPECT_EQ(write_merge_property_actions(*decoded).value(), *words);

  // What the writer refuses: rows out of order, two branches on one row, a
  // value beside an unsaid mark, a value no word says.
  const std::vector<std::function<void(std::vector<bm::ResidentRowBoundMergePropertyAction>&)>> wrong = {
      [](auto& a) { std::swap(a[1], a[2]); },
      [](auto& a) { a[1].branch = Branch::OnMatch; },
      [](auto& a) { a[3].value = ScalarValue::integer(1); },
      [](auto& a) { a[0].value = ScalarValue::date(3); },
  };
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    auto actions = sound_sets();
    wrong[i](actions);
    const auto written = write_merge_property_actions(actions);
    ASSERT_FALSE(written) << i;
    EXPECT_EQ(written.error().code(), ErrorCode::Internal) << i;
  }
}

TEST(MergeEffects, EachWrongPropertyActionFieldIsRefusedWithItsText) {
  struct ActionCase {
    const char* what;
    std::function<void(MergeActionWords&)> plant;
    std::string message;
  };
  const auto put = [](std::size_t word, std::uint32_t v) { return [=](MergeActionWords& w) { w.words[word] = v; }; };
  const std::string malformed = "Metal conditional MERGE SET action value is malformed";
  const std::string text = "Metal conditional MERGE SET action text lies outside its bytes";
  const std::string order = "Metal conditional MERGE SET actions are not in trigger and row order";
  const ActionCase cases[] = {
      {"a word more", [](auto& w) { w.words.push_back(0); },
       "Metal bound conditional SET action packet holds 85 words, not whole records"},
      {"a kind no word says", put(set_at(0, Tag), 5), "Metal conditional MERGE SET action value names no scalar kind"},
      {"a null with payload", put(set_at(3, Lo), 1), malformed},
      {"a Boolean of 2", put(set_at(2, Lo), 2), malformed},
      {"a Boolean with a high word", put(set_at(2, Hi), 1), malformed},
      {"a text not after the one before", put(set_at(5, Lo), 1), text},
      {"a text past its bytes", put(set_at(5, Hi), 4), text},
      {"a byte no text names", [](auto& w) { w.texts.push_back('!'); },
       "Metal conditional MERGE SET action bytes hold a text no action names"},
      {"a text shortened", put(set_at(0, Hi), 1), text},
      {"lineage row negative", put(set_at(1, Row + 1), 0x80000000u),
       "Metal conditional MERGE action lineage row is negative"},
      {"source row negative", put(set_at(1, SourceHi), 0xffffffffu),
       "Metal conditional MERGE action source lineage is negative"},
      {"no target identity", put(set_at(4, TargetId), 0),
       "Metal conditional MERGE action target lost its entity binding"},
      {"a foreign trigger", put(set_at(5, Trigger), 4), "Metal conditional MERGE action names a foreign trigger"},
      {"a foreign target slot", put(set_at(0, Slot), 3), "Metal conditional MERGE action names a foreign target slot"},
      {"a slot past u16", put(set_at(0, Slot), 0x10000u), "Metal conditional MERGE action names a foreign target slot"},
      {"a foreign property", put(set_at(2, Property), 5),
       "Metal conditional MERGE SET action names a foreign property"},
      {"a branch of 2", put(set_at(0, BranchWord), 2), "Metal conditional MERGE action names no branch"},
      {"a mark of 2", put(set_at(0, Said), 2), "Metal conditional MERGE SET action mark is neither 0 nor 1"},
      {"a value marked unsaid", put(set_at(1, Said), 0),
       "Metal conditional MERGE SET action says a value it marks unsaid"},
      {"two branches on one row", put(set_at(1, BranchWord), 1), order},
      {"a row before the one before", put(set_at(2, Row), 0), order},
      {"a trigger before the one before", put(set_at(4, Trigger), 0), order},
      {"a later row of the last trigger", put(set_at(5, Row), 3), ""},
      {"an unsaid null said", put(set_at(3, Said), 1), ""},
  };
  for (const ActionCase& c : cases) {
    MergeActionWords words = write_merge_property_actions(sound_sets()).value();
    c.plant(words);
    const auto decoded = decode_merge_property_actions(shape(), words.words, words.texts);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded) << c.what;
      continue;
    }
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
}

// Command 1's row 0 (ON CREATE: labels 0 and 2 on slot 0) and row 1 (ON
// MATCH: label 3 on slot 0).
std::vector<bm::ResidentRowBoundMergeLabelAction> sound_labels() {
  return {bm::ResidentRowBoundMergeLabelAction{{0, 2}, 0, 5, 90, 1, 0, Branch::OnCreate},
          bm::ResidentRowBoundMergeLabelAction{{3}, 1, 6, 91, 1, 0, Branch::OnMatch}};
}

constexpr std::size_t label_at(std::size_t i, std::size_t word) { return i * kMergeLabelActionWords + word; }
enum LabelWord : std::size_t {
  Labels = 0,
  LabelRow = 1,
  LabelSource = 3,
  LabelTarget = 5,
  LabelTrigger = 7,
  LabelSlot = 8,
  LabelBranch = 9
};

TEST(MergeEffects, LabelActionsDecodeOrAreRefusedWithTheirTexts) {
  const auto words = write_merge_label_actions(sound_labels());
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->labels, (std::vector<std::uint32_t>{0, 2, 3}));
  const auto decoded = decode_merge_label_actions(shape(), *words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sound_labels());
  EXPECT_EQ(write_merge_label_actions(*decoded).value(), *words);
  auto swapped = sound_labels();
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(write_merge_label_actions(swapped).error().code(), ErrorCode::Internal);

  struct LabelCase {
    const char* what;
    std::function<void(MergeLabelActionWords&)> plant;
    std::string message;
    ErrorCode code = ErrorCode::CorruptStorage;
  };
  const auto put = [](std::size_t word, std::uint32_t v) {
    return [=](MergeLabelActionWords& w) { w.words[word] = v; };
  };
  const LabelCase cases[] = {
      {"a word short", [](auto& w) { w.words.pop_back(); },
       "Metal bound conditional label action packet holds 19 words, not whole records"},
      {"past the admitted label entries",
       [](auto& w) {
         w.words[label_at(1, Labels)] = 2;
         w.labels.push_back(3);
       },
       "Metal conditional MERGE labels exceeded admitted bytes", ErrorCode::ResultBudgetExceeded},
      {"a label the run does not hold", [](auto& w) { w.labels.push_back(1); },
       "Metal conditional MERGE label actions do not name their label run whole"},
      {"no labels",
       [](auto& w) {
         w.words[label_at(1, Labels)] = 0;
         w.labels.pop_back();
       },
       "Metal conditional MERGE label action names no label"},
      {"a foreign label", [](auto& w) { w.labels[2] = 4; },
       "Metal conditional MERGE label action names a foreign label slot"},
      {"labels not ascending", [](auto& w) { w.labels[1] = 0; },
       "Metal conditional MERGE label action labels are not ascending"},
      {"no target identity", put(label_at(1, LabelTarget), 0),
       "Metal conditional MERGE action target lost its entity binding"},
      {"a foreign trigger", put(label_at(0, LabelTrigger), 4),
       "Metal conditional MERGE action names a foreign trigger"},
      {"a foreign slot", put(label_at(1, LabelSlot), 3), "Metal conditional MERGE action names a foreign target slot"},
      {"source row negative", put(label_at(0, LabelSource + 1), 0x80000000u),
       "Metal conditional MERGE action source lineage is negative"},
      {"a branch of 2", put(label_at(1, LabelBranch), 2), "Metal conditional MERGE action names no branch"},
      {"rows out of order", put(label_at(1, LabelRow), 0),
       "Metal conditional MERGE label actions are not in trigger and row order"},
  };
  for (const LabelCase& c : cases) {
    MergeLabelActionWords planted = *words;
    c.plant(planted);
    const auto got = decode_merge_label_actions(shape(), planted);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code(), c.code) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qv::gpu::merge_effects_test
