// The mutation requests' fingerprints are pinned byte for byte: a request
// sealed by one build must validate under the next, so the streams they hash
// may never move. Each request below carries every kind of field its stream
// feeds (texts, absent ids, label slots, keys from literals and rows, every
// plain scalar kind, obligations).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/mutation_builders.h"

namespace qv::execution::resident_fingerprint_test {
namespace {

using namespace mutation_test;
using types::ScalarValue;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;

std::string hex_of(const ResidentDigest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<NamedRow> mixed_rows() {
  return {row({{"id", ScalarValue::integer(-3)},
               {"name", ScalarValue::string("p\xc3\xa9")},
               {"score", ScalarValue::float_(0.25)},
               {"seen", ScalarValue::boolean(true)}}),
          row({{"id", ScalarValue::integer(9)}, {"name", ScalarValue::null()}})};
}

// The stream's scalar form, field by field, for the kinds rows and literals
// carry; and a long stream of texts and scalars that crosses the feed's
// blocks, against the same bytes hashed directly.
TEST(ResidentMutationFingerprint, ScalarsAndTextsStreamTheirFields) {
  using K = types::ValueKind;
  const auto kind = [](ResidentFingerprintFeed& f, K k) { f.u8(static_cast<std::uint8_t>(k)); };
  const auto tail = [](ResidentFingerprintFeed& f, std::string_view b) {
    f.u64(b.size());
    f.raw(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  };
  const std::string long_text(20000, 'x');
  const std::uint8_t blob[] = {0, 255, 7};
  struct Case {
    ScalarValue value;
    std::function<void(ResidentFingerprintFeed&)> fields;
  };
  const std::vector<Case> cases = {
      {ScalarValue::null(), [&](auto& f) { kind(f, K::Null); }},
      {ScalarValue::boolean(true), [&](auto& f) { kind(f, K::Boolean), f.u8(1); }},
      {ScalarValue::integer(-2), [&](auto& f) { kind(f, K::Integer), f.u64(~std::uint64_t{1}); }},
      {ScalarValue::float_(0.5), [&](auto& f) { kind(f, K::Float), f.u64(0x3fe0000000000000); }},
      {ScalarValue::string(""), [&](auto& f) { kind(f, K::String), tail(f, ""); }},
      {ScalarValue::string("p\xc3\xa9"), [&](auto& f) { kind(f, K::String), tail(f, "p\xc3\xa9"); }},
      {ScalarValue::string(long_text), [&](auto& f) { kind(f, K::String), tail(f, long_text); }},
      {ScalarValue::bytes(std::span<const std::uint8_t>(blob)),
       [&](auto& f) { kind(f, K::Bytes), tail(f, std::string_view("\0\xff\x07", 3)); }},
      {ScalarValue::date(-5), [&](auto& f) { kind(f, K::Date), f.u64(static_cast<std::uint64_t>(-5)); }},
      {ScalarValue::local_time(9), [&](auto& f) { kind(f, K::LocalTime), f.u64(9); }},
      {ScalarValue::zoned_time({11, -3600}),
       [&](auto& f) { kind(f, K::ZonedTime), f.u64(11), f.u32(static_cast<std::uint32_t>(-3600)); }},
      {ScalarValue::local_date_time({12, 13}), [&](auto& f) { kind(f, K::LocalDateTime), f.u64(12), f.u32(13); }},
      {ScalarValue::zoned_date_time({14, 15, types::SharedText::copy_of("Europe/Paris")}),
       [&](auto& f) { kind(f, K::ZonedDateTime), f.u64(14), f.u32(15), tail(f, "Europe/Paris"); }},
      {ScalarValue::duration({1, -2, 3, 4}),
       [&](auto& f) { kind(f, K::Duration), f.u64(1), f.u64(static_cast<std::uint64_t>(-2)), f.u64(3), f.u32(4); }},
  };
  for (const Case& c : cases) {
    ResidentFingerprintFeed got{types::Blake3()}, want{types::Blake3()};
    got.scalar(c.value);
    c.fields(want);
    EXPECT_EQ(hex_of(got.digest()), hex_of(want.digest())) << static_cast<int>(c.value.kind());
  }

  ResidentFingerprintFeed feed{types::Blake3()};
  types::Blake3 direct;
  const auto le64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) direct.update_byte(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::string key(i % 300, static_cast<char>('a' + i % 26));
    const std::string value((i * 7) % 2000, static_cast<char>('A' + i % 26));
    feed.text(key);
    le64(key.size());
    direct.update(key);
    feed.scalar(ScalarValue::string(value));
    direct.update_byte(static_cast<std::uint8_t>(K::String));
    le64(value.size());
    direct.update(value);
    feed.scalar(ScalarValue::integer(static_cast<std::int64_t>(i)));
    direct.update_byte(static_cast<std::uint8_t>(K::Integer));
    le64(i);
  }
  EXPECT_EQ(hex_of(feed.digest()), hex_of(direct.digest()));
}

// Every family writes its obligations through one writer in one form: its
// bytes are pinned here.
TEST(ResidentObligationFingerprint, OneByteFormForEveryFamily) {
  struct Bytes {
    std::vector<std::uint8_t> out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) { u8(v & 0xff), u8(static_cast<std::uint8_t>(v >> 8)); }
    void u64(std::uint64_t v) {
      for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  using Scope = ResidentObligationScope;
  const std::vector<std::uint8_t> id{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  const auto with_id = [&](std::initializer_list<std::uint8_t> tail) {
    std::vector<std::uint8_t> v = id;
    v.insert(v.end(), tail);
    return v;
  };
  // An indexed scope, and one without an index that still holds one (as a
  // record built field by field may).
  const ResidentExecutionObligation indexed{0x0102030405060708, ResidentObligationKind::Aggregate,
                                            Scope::of(Scope::Kind::Expression, 0x1234)};
  const ResidentExecutionObligation unindexed{
      0x0102030405060708, ResidentObligationKind::PatternScan, {Scope::Kind::PatternScanN, 0x0506}};
  const auto aggregate = static_cast<std::uint8_t>(ResidentObligationKind::Aggregate);
  const auto scan = static_cast<std::uint8_t>(ResidentObligationKind::PatternScan);
  const auto expression = static_cast<std::uint8_t>(Scope::Kind::Expression);
  const auto scan_n = static_cast<std::uint8_t>(Scope::Kind::PatternScanN);
  // One byte form for every family: kinds numbered from 1, and a scope
  // without an index writes 0 whatever it holds.
  const std::vector<std::pair<const ResidentExecutionObligation*, std::vector<std::uint8_t>>> cases = {
      {&indexed, with_id({static_cast<std::uint8_t>(aggregate + 1), expression, 0x34, 0x12})},
      {&unindexed, with_id({static_cast<std::uint8_t>(scan + 1), scan_n, 0, 0})},
  };
  for (const auto& [obligation, bytes] : cases) {
    Bytes written;
    write_resident_obligation(written, *obligation);
    EXPECT_EQ(written.out, bytes);
  }
  // The mutation streams' feed writes the same bytes.
  ResidentFingerprintFeed feed{types::Blake3()};
  feed.obligation(indexed);
  types::Blake3 direct;
  for (std::uint8_t b : cases[0].second) direct.update_byte(b);
  EXPECT_EQ(hex_of(feed.digest()), hex_of(direct.digest()));
}

// A row CREATE program with every kind of field its stream feeds.
ResidentRowCreateProgram all_fields_program() {
  ResidentRowCreateProgram p;
  p.input_keys = {"id", "name", "score", "seen"};
  p.property_names = {"id", "name", "score", "blob"};
  p.property_ids = {types::PropertyId{1}, types::PropertyId{2}, std::nullopt, std::nullopt};
  p.label_names = {"Person", "Fresh"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"KNOWS"};
  p.relationship_type_ids = {std::nullopt};
  ResidentRowCreateMatch match;
  match.labels = {0};
  match.slot = 0;
  const std::uint8_t blob[] = {1, 2, 3};
  ResidentRowCreateNode node;
  node.labels = {0, 1};
  node.properties = {input_property(0, 0), input_property(1, 1), input_property(2, 2),
                     literal_property(3, ScalarValue::bytes(std::span<const std::uint8_t>(blob)))};
  node.slot = 1;
  ResidentRowCreateRelationship rel;
  rel.start = 0;
  rel.end = 1;
  rel.relationship_type = 0;
  rel.properties = {literal_property(0, ScalarValue::integer(7))};
  rel.slot = 2;
  p.commands = {match, node, rel};
  p.outputs = {{"name", 1, 1}};
  p.entity_slots = 3;
  return p;
}

TEST(ResidentMutationFingerprint, RowCreateStreamIsPinned) {
  ResidentRowCreateProgram p = all_fields_program();
  auto q = build(seal(std::move(p)), mixed_rows(), 4);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(hex_of(q->fingerprint), "e410f7f2f3e31b7158ef3a44fbc4bda091b4dd636f0edaf066d1243575143622");
}

// Rows of every kind the inputs carry, of varying lengths, some keys
// missing: `n` of them, the row `long_at` with a text of `long_bytes`.
std::vector<NamedRow> varied_rows(std::size_t n, std::size_t long_at, std::size_t long_bytes) {
  std::vector<NamedRow> out;
  for (std::size_t i = 0; i < n; ++i) {
    NamedRow r{{"id", ScalarValue::integer(static_cast<std::int64_t>(i * 7919) - 5000)}};
    if (i == long_at) {
      std::string text(long_bytes, ' ');
      for (std::size_t k = 0; k < long_bytes; ++k) text[k] = static_cast<char>('a' + (k * 7 + k / 26) % 26);
      r.push_back({"name", ScalarValue::string(std::move(text))});
    } else if (i % 11 == 4) {
      r.push_back({"name", ScalarValue::null()});
    } else if (i % 5 != 1) {
      r.push_back({"name", ScalarValue::string(std::string(i % 37, static_cast<char>('a' + i % 26)) + "\xc3\xa9")});
    }
    if (i % 3 == 0) r.push_back({"score", ScalarValue::float_(static_cast<double>(i) * 0.5)});
    if (i % 4 == 2) r.push_back({"seen", ScalarValue::boolean(i % 8 == 2)});
    out.push_back(std::move(r));
  }
  return out;
}

// Streams from empty to hundreds of kilobytes, ending anywhere in the
// hasher's blocks and chunks and across its staging, on the built and the
// kept roads: the digests were taken from the field-at-a-time hasher and
// may never move.
TEST(ResidentMutationFingerprint, RowCreateStreamsOfEveryLengthArePinned) {
  constexpr std::size_t kNone = ~std::size_t{0};
  struct Case {
    std::size_t rows, long_at, long_bytes;
    const char* digest;
  };
  const Case cases[] = {
      {0, kNone, 0, "cc0d9a70a7661f5b25ed3888982af91f41ec7ae3920da636b13aa835ed39c6a1"},
      {1, kNone, 0, "455dc35366b51f00d81e3db77188d6cb1bac0a652658acd21f4802a9755871b0"},
      {13, kNone, 0, "33683aae5841706ac5fd0fcd11dc5be768e9d9b1f04483cff63f63cf0c01dd3d"},
      {14, kNone, 0, "206c8d6cb2a10d52798e64c2d8db3001c78de9912a97d891296e1c763f5bd398"},
      {15, kNone, 0, "1bd94e6d765c3a50d0192d6d1889c8af0a223135956bd845d3a49c1348a4531a"},
      {16, kNone, 0, "13415860e7926bf34339ffa914a7d0075a139338783ddc6e52f1abad559d1c8e"},
      {180, kNone, 0, "98546b8cd4890185828a35e5fc66fb9d78c5476ae8b5289ceff9a666c197ecc2"},
      {230, kNone, 0, "aa861aac9433ab300603c7574115bc03f3af39468f67f5e6b126d1c6e21c58a1"},
      {240, kNone, 0, "0573efa8667f632022e19e86d5399bad5351a364ad2a5132badf58e0ba5fddaa"},
      {250, kNone, 0, "a48b9aba3e75faed0a0e661f46ea6fa37b5f11291f203c70e7475b2c1af41750"},
      {1000, kNone, 0, "4d4783addc244a281ef0151fbe6c62657b90a9971dde6a5a4842a35899f14c61"},
      {4000, kNone, 0, "2a82cbf59d84a3959d3d11683a2f1e92dec0f840a99e5e4e3baf9738d452b94d"},
      {300, 0, 40000, "d205fca0ec00ef7d7dce17de9bc44824acfe9767d3f92eabada00ecb540369a1"},
      {300, 150, 40000, "bb0ad8896ec55c39d17c0a080dcf4ba87dd27a9d21c8a57e29a63156200cb854"},
      // One row whose stream is a chunk exactly, then a byte past it; a
      // stage exactly, a byte past it; two stages exactly.
      {1, 0, 145, "f9a095d96bef95c3e812409945d700a4752b71a6881aa032bdd5674bfc40bf94"},
      {1, 0, 146, "974cb8b9727365ccae13a90a33ff7b1e6adfbf7bed2816c952ebd522ea12432c"},
      {1, 0, 15505, "d988ac98f56a3d43af1c239d06ebb984dd7ff79a15d424353ca126993e22d4e0"},
      {1, 0, 15506, "0f9436b8889ab4ed1d4686a593dfe7c1aa43395fca14d9ded7dfa266d2df81a6"},
      {1, 0, 31889, "70f0f82589513c497f26494013593810890451bf24fa93e231e6fce528b3d183"},
  };
  const auto kept = KeptRowCreateProgram::keep(seal(all_fields_program()));
  ASSERT_TRUE(kept) << kept.error().message();
  for (const Case& c : cases) {
    const std::vector<NamedRow> rows = varied_rows(c.rows, c.long_at, c.long_bytes);
    auto q = build(seal(all_fields_program()), rows, 4);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(hex_of(q->fingerprint), c.digest)
        << c.rows << " rows, long text at " << c.long_at << " of " << c.long_bytes;
    auto inputs = std::make_shared<const ResidentRowMutationInputs>(inputs_of((*kept)->program().input_keys, rows));
    auto k = build_kept_row_create(*kept, target(), ResidentExecutionId{3, 4}, std::move(inputs), 100, 500, 7,
                                   types::Layer::OBSERVED, 4, {});
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(hex_of((*k)->fingerprint), c.digest) << c.rows << " rows, kept";
  }
}

// A MERGE request of single property items between outgoing walks.
ResidentMergeRequest merge_request() {
  ResidentMergeRequest q;
  q.project.uuid = types::Uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  q.expected_bookmark = {2, 11};
  q.expected_graph_revision = 5;
  q.expected_layout_version = 3;
  q.catalog_generation[0] = 9;
  q.catalog_generation[31] = 4;
  q.execution = {6, 8};
  q.input_keys = {"id", "name", "score", "seen"};
  q.inputs = inputs_of(q.input_keys, mixed_rows());
  q.property_names = {"id", "name", "seen"};
  q.property_ids = {types::PropertyId{1}, std::nullopt, types::PropertyId{3}};
  q.label_names = {"Person", "City"};
  q.label_ids = {types::LabelId{1}, std::nullopt};
  q.relationship_type_names = {"KNOWS"};
  q.relationship_type_ids = {types::RelationshipTypeId{2}};
  std::uint64_t id = 1;
  const auto next = [&](Kind kind, Scope::Kind scope, std::uint16_t index = 0) {
    return obligation(id++, kind, scope, index);
  };
  q.selection_obligation = next(Kind::MutationSelect, Scope::Kind::Selection);
  ResidentRowBoundRelationshipCommand a;
  a.kind = CommandKind::NodeMatch;
  a.labels = {0, 1};
  a.keys = {literal_property(0, ScalarValue::integer(4))};
  a.slot = 0;
  ResidentRowBoundRelationshipCommand b;
  b.kind = CommandKind::MergeNode;
  b.labels = {0};
  b.keys = {input_property(0, 0), literal_property(2, ScalarValue::integer(-1))};
  b.slot = 1;
  ResidentRowBoundRelationshipCommand r;
  r.kind = CommandKind::MergeRelationship;
  r.relationship_type = 0;
  r.start = 0;
  r.end = 1;
  r.slot = 2;
  q.commands = {a, b, r};
  for (std::uint16_t c = 0; c < 3; ++c) {
    q.commands[c].select_obligation = next(Kind::MutationSelect, Scope::Kind::MutationCommand, c);
    q.commands[c].effect_obligation = next(Kind::MutationEffect, Scope::Kind::MutationCommand, c);
  }
  // Items numbered in their branch's list, as the compiler numbers them.
  const auto item = [&](std::uint16_t trigger, std::uint16_t property, ResidentRowCreateValueInput v,
                        ResidentRowBoundMergeBranch branch, std::uint16_t place = 0) {
    ResidentRowBoundMergePropertySet s;
    s.apply = next(Kind::MutationRhs, Scope::Kind::MutationCommand, trigger);
    s.effect = next(Kind::MutationEffect, Scope::Kind::MutationCommand, trigger);
    s.source = std::move(v);
    s.trigger = trigger;
    s.property = property;
    s.branch = branch;
    s.item = place;
    return s;
  };
  q.property_sets = {
      item(1, 1, ResidentRowCreateValueInput::of_input(1), ResidentRowBoundMergeBranch::OnCreate),
      item(1, 1, ResidentRowCreateValueInput::of_literal(ScalarValue::float_(-0.5)),
           ResidentRowBoundMergeBranch::OnMatch),
      item(2, 2, ResidentRowCreateValueInput::of_literal(ScalarValue::boolean(false)),
           ResidentRowBoundMergeBranch::OnCreate),
      item(2, 1, ResidentRowCreateValueInput::of_literal(ScalarValue::string("x")),
           ResidentRowBoundMergeBranch::OnMatch),
      item(2, 2, ResidentRowCreateValueInput::of_literal(ScalarValue::null()), ResidentRowBoundMergeBranch::OnMatch, 1),
  };
  q.read_set_obligation = next(Kind::MutationReadSet, Scope::Kind::Selection);
  q.output_obligation = next(Kind::Expression, Scope::Kind::PatternFinal);
  q.entity_slots = 3;
  q.node_id_origin = 100;
  q.relationship_id_origin = 500;
  q.read_layers = 5;
  q.write_layer = types::Layer::OBSERVED;
  return q;
}

TEST(ResidentMutationFingerprint, MergeStreamIsPinned) {
  ResidentMergeRequest q = merge_request();
  ASSERT_TRUE(q.seal());
  EXPECT_EQ(hex_of(q.fingerprint), "16caf4bbf3e56995baf5a561dae7c0777d5066951598dd520b547a59bcd2dfa4");
}

// The fields that join the stream once a request goes beyond single items:
// walks, item modes and places, label sets and returned columns.
TEST(ResidentMutationFingerprint, MergeStreamBeyondSingleItemsIsPinned) {
  ResidentMergeRequest q = merge_request();
  q.commands[2].walk = ResidentRowBoundRelationshipCommand::Walk::Undirected;
  q.property_sets[2].mode = ResidentRowBoundMergePropertyMode::MapEntry;
  ResidentRowBoundMergeLabelSet labels;
  labels.apply = obligation(40, Kind::MutationRhs, Scope::Kind::MutationCommand, 1);
  labels.effect = obligation(41, Kind::MutationEffect, Scope::Kind::MutationCommand, 1);
  labels.labels = {1, 0};
  labels.trigger = 1;
  labels.item = 1;
  labels.branch = ResidentRowBoundMergeBranch::OnMatch;
  q.label_sets = {labels};
  q.outputs = {{"n", 1, std::nullopt}, {"k.name", 2, 1}};
  ASSERT_TRUE(q.seal());
  EXPECT_EQ(hex_of(q.fingerprint), "c80de57fa61f2bcff44fc7f315e69e4f4a6b84770083912c325e6d516271d484");
}

// The fields that join the stream only when a request has them: the list
// it unwinds and the items that read a bound entity.
TEST(ResidentMutationFingerprint, MergeStreamWithComputedValuesIsPinned) {
  ResidentMergeRequest q = merge_request();
  ResidentQuantifierExpression split;
  split.kind = ResidentQuantifierExpression::Kind::Function;
  split.function = ResidentQuantifierFunction::Split;
  split.children.push_back(ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_string("a,b")));
  split.children.push_back(ResidentQuantifierExpression::of_slot(3));
  q.unwound = split;
  q.property_sets[3].entity = ResidentMergeEntitySource{1, 2};
  ASSERT_TRUE(q.seal());
  EXPECT_EQ(hex_of(q.fingerprint), "627ffb849f94e055ba434bd58071f773b3aa60d2b534f6689b71965ab07d5aca");
}

// DELETE: the request's stream and the completion's, over a hop selection
// with a modulo filter and both kinds of target.
TEST(ResidentMutationFingerprint, DeleteStreamsArePinned) {
  using Scope = ResidentObligationScope;
  ResidentDeleteRequest q;
  q.project.uuid = types::Uuid({16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  q.expected_bookmark = {3, 17};
  q.expected_graph_revision = 8;
  q.expected_layout_version = 2;
  q.execution = {5, 9};
  q.selection.project = q.project;
  q.selection.labels = {types::LabelId{4}};
  q.selection.layers = types::LayerMask::all();
  ResidentExpansion hop;
  hop.relationship_types = {types::RelationshipTypeId{2}};
  q.selection.expansion = hop;
  q.selection.max_output_rows = 64;
  std::uint64_t id = 1;
  q.selection_obligation = obligation(id++, Kind::MutationSelect, Scope::Kind::Selection);
  ResidentDeleteSelectionFilter f;
  f.binding = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  f.property = types::PropertyId{7};
  f.modulus = -3;
  f.operation = CompareOp::GreaterOrEqual;
  f.operand = -1;
  f.obligation = obligation(id++, Kind::Filter, Scope::Kind::Filter, 0);
  q.selection_filters = {f};
  q.read_dependency_obligation = obligation(id++, Kind::MutationReadSet, Scope::Kind::Selection);
  const ResidentEntityBinding targets[] = {ResidentEntityBinding::relationship(0),
                                           ResidentEntityBinding::of_node(ResidentNodeBinding::start())};
  for (std::uint16_t c = 0; c < 2; ++c) {
    q.commands.push_back({targets[c],
                          {},
                          true,
                          obligation(id, Kind::MutationRhs, Scope::Kind::MutationCommand, c),
                          obligation(id + 1, Kind::MutationEffect, Scope::Kind::MutationCommand, c)});
    id += 2;
  }
  q.maximum_delete_intents = 10;
  q.maximum_read_dependencies = 20;
  q.seal();
  EXPECT_EQ(hex_of(q.fingerprint), "f169d1d9771488a8cb355468e8f225c304a362abc673f4100b71bd346539ec34");
  const auto r = ResidentDeleteResult::completed(
      q, ResidentDeviceCompletion::CpuReference, 1, {1, 1},
      {{0, 0, types::EntityKind::Relationship, 30, ResidentDeleteIntentOrigin::Explicit},
       {0, 1, types::EntityKind::Relationship, 31, ResidentDeleteIntentOrigin::DetachIncident},
       {0, 1, types::EntityKind::Node, 12, ResidentDeleteIntentOrigin::Explicit}},
      {{types::EntityKind::Node, 2}, {types::EntityKind::Relationship, 4}},
      {{q.execution, q.selection_obligation, 2, 1, ResidentDeviceCompletion::CpuReference}});
  EXPECT_EQ(hex_of(r.completion_fingerprint), "6d5173c7ce11da643f073049f984ae3898c8fe2c6811ce23dcf54ab830fc6899");

  // An ordinal target and a continuation (a remainder filter and a sum)
  // enter both streams.
  q.commands[1].selector = ResidentDeleteTargetSelector::collected_ordinal(3);
  ResidentDeleteContinuation k;
  ResidentDeletePostStage filter;
  filter.kind = ResidentDeletePostStage::Kind::FilterIntegerModuloEquals;
  filter.source =
      ResidentDeleteIntegerSource::of_property(ResidentEntityBinding::relationship(0), types::PropertyId{7});
  filter.divisor = -3;
  filter.operand = -1;
  ResidentDeletePostStage sum;
  sum.kind = ResidentDeletePostStage::Kind::SumInteger;
  sum.source = filter.source;
  k.stages = {filter, sum};
  k.stage_obligations = {obligation(id, Kind::Filter, Scope::Kind::Expression, 0),
                         obligation(id + 1, Kind::Aggregate, Scope::Kind::Expression, 1)};
  k.final_relation_obligation = obligation(id + 2, Kind::Sort, Scope::Kind::Expression, 2);
  k.output = {"total", ResidentDeleteOutputSource::of_integer(ResidentDeleteIntegerSource::of_aggregate())};
  k.maximum_output_rows = k.maximum_output_cells = 1;
  q.continuation = k;
  q.maximum_delete_intents = 100;
  q.seal();
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  EXPECT_EQ(hex_of(q.fingerprint), "f8eddd9d7616c36fbf4e8e778a20cc13a73dd98f1dc8242de7c2b8d6427d03fc");
  const auto c = ResidentDeleteResult::completed(q, ResidentDeviceCompletion::CpuReference, 1, {1, 0}, {}, {}, {},
                                                 ResidentDeleteFinalRelation{1, {-4}, {1}});
  EXPECT_EQ(hex_of(c.completion_fingerprint), "25e437d89cae92b756255b35ec9ce5e24986ed304f3b51763ec6a89abe969c1e");

  // So does a read selection.
  ResidentNodePipelineRequest starts = q.selection;
  starts.expansion.reset();
  starts.continuations.clear();
  q.read_selections.push_back(starts);
  q.seal();
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  EXPECT_NE(hex_of(q.fingerprint), "f8eddd9d7616c36fbf4e8e778a20cc13a73dd98f1dc8242de7c2b8d6427d03fc");

  // So do a filter's second property and the counted entities, each of
  // their fields.
  std::vector<std::string> seen{hex_of(q.fingerprint)};
  const auto sealed_differently = [&] {
    q.seal();
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    const std::string digest = hex_of(q.fingerprint);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), digest), seen.end());
    seen.push_back(digest);
  };
  q.selection_filters[0].other = ResidentDeleteFilterProperty{ResidentEntityBinding::relationship(0), std::nullopt};
  sealed_differently();
  q.selection_filters[0].other->property = types::PropertyId{7};
  sealed_differently();
  q.selection_filters[0].other->binding = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  sealed_differently();
  q.counted_entities = {ResidentEntityBinding::of_node(ResidentNodeBinding::end())};
  sealed_differently();
  q.counted_entities = {ResidentEntityBinding::of_node(ResidentNodeBinding::start())};
  sealed_differently();
  // So do a comparison filter after the DELETE and each of its fields.
  auto& filter_stage = q.continuation->stages[0];
  filter_stage.kind = ResidentDeletePostStage::Kind::FilterIntegerCompare;
  sealed_differently();
  filter_stage.comparison = CompareOp::Greater;
  sealed_differently();
  filter_stage.operand = 4;
  sealed_differently();
  filter_stage.source = ResidentDeleteIntegerSource::of_constant(2);
  sealed_differently();
  // A binding outside the selected row is refused.
  q.counted_entities = {ResidentEntityBinding::relationship(3)};
  q.seal();
  EXPECT_FALSE(q.validate());
}

// The completion's stream written field by field, each integer least
// significant byte first, as the digest has always read it; the result's
// writer sizes its buffer once (and writes long lists in blocks side by
// side) and must land on these bytes for results of every list length
// (none, one, thousands, past the blocked length), both read kinds, ids past
// 32 bits, and with and without a final relation.
std::vector<std::uint8_t> completion_stream(const ResidentDeleteResult& r) {
  struct Out {
    std::vector<std::uint8_t> b;
    void u8(std::uint8_t v) { b.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u64(std::uint64_t v) { le(v, 8); }
    void le(std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void raw(const std::uint8_t* p, std::size_t n) { b.insert(b.end(), p, p + n); }
  } o;
  o.raw(r.request_fingerprint.data(), r.request_fingerprint.size());
  o.u64(r.execution.high);
  o.u64(r.execution.low);
  o.u64(16);
  o.raw(r.project.uuid.bytes().data(), 16);
  o.u64(r.expected_bookmark.term);
  o.u64(r.expected_bookmark.index);
  o.u64(r.expected_graph_revision);
  o.u64(r.expected_layout_version);
  o.u8(static_cast<std::uint8_t>(r.completion));
  o.u64(r.selected_rows);
  o.u64(r.command_attempts.size());
  for (std::uint64_t a : r.command_attempts) o.u64(a);
  o.u64(r.intents.size());
  for (const auto& i : r.intents) {
    o.u64(i.source_row);
    o.u16(i.command);
    o.u8(static_cast<std::uint8_t>(i.target_kind));
    o.u64(i.target_id);
    o.u8(static_cast<std::uint8_t>(i.origin));
  }
  o.u64(r.read_dependencies.size());
  for (const auto& d : r.read_dependencies) {
    o.u8(static_cast<std::uint8_t>(d.kind));
    o.u64(d.row);
  }
  o.u64(r.receipts.size());
  for (const auto& c : r.receipts) {
    o.u64(c.obligation.id);
    o.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c.obligation.kind) + 1));
    o.u8(static_cast<std::uint8_t>(c.obligation.scope.kind));
    o.u16(ResidentObligationScope::has_index(c.obligation.scope.kind) ? c.obligation.scope.index : 0);
    o.u64(c.execution.high);
    o.u64(c.execution.low);
    o.u64(c.input_cardinality);
    o.u64(c.output_cardinality);
    o.u8(static_cast<std::uint8_t>(c.completion));
  }
  o.u8(r.final_relation ? 1 : 0);
  if (r.final_relation) {
    o.u64(r.final_relation->row_count);
    o.u64(r.final_relation->values.size());
    for (std::int64_t v : r.final_relation->values) o.u64(static_cast<std::uint64_t>(v));
    o.u64(r.final_relation->validity.size());
    o.raw(r.final_relation->validity.data(), r.final_relation->validity.size());
  }
  return o.b;
}

TEST(ResidentMutationFingerprint, DeleteCompletionWriterMatchesTheFieldStream) {
  using Scope = ResidentObligationScope;
  const auto result = [](std::size_t intents, std::size_t reads, std::size_t receipts, int relation) {
    ResidentDeleteResult r;
    r.project.uuid = types::Uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff});
    r.expected_bookmark = {0x0102030405060708ull, 9};
    r.expected_graph_revision = ~std::uint64_t{0};
    r.expected_layout_version = 3;
    r.execution = {0xfedcba9876543210ull, 7};
    for (std::size_t k = 0; k < r.request_fingerprint.size(); ++k)
      r.request_fingerprint[k] = static_cast<std::uint8_t>(k * 37);
    r.completion = intents % 2 == 0 ? ResidentDeviceCompletion::Metal : ResidentDeviceCompletion::CpuReference;
    r.selected_rows = intents * 3 + 1;
    r.command_attempts.assign(intents % 4, 0xabcdef0123ull);
    for (std::size_t i = 0; i < intents; ++i)
      r.intents.push_back(
          {static_cast<std::uint32_t>(i * 70001), static_cast<std::uint16_t>(i % 3 == 0 ? 0xfffe : i),
           i % 2 == 0 ? types::EntityKind::Relationship : types::EntityKind::Node, (std::uint64_t{1} << 40) + i * 977,
           i % 5 == 0 ? ResidentDeleteIntentOrigin::DetachIncident : ResidentDeleteIntentOrigin::Explicit});
    for (std::size_t i = 0; i < reads; ++i)
      r.read_dependencies.push_back({i % 7 == 0 ? types::EntityKind::Relationship : types::EntityKind::Node,
                                     static_cast<std::uint32_t>(0xffffffffu - i * 131), types::Layer::OBSERVED, i});
    for (std::size_t i = 0; i < receipts; ++i)
      r.receipts.push_back(
          {{i, i + 1},
           obligation(i + 1, i % 2 == 0 ? Kind::Filter : Kind::MutationEffect,
                      i % 2 == 0 ? Scope::Kind::Filter : Scope::Kind::Selection, static_cast<std::uint16_t>(i + 0x100)),
           i * 1000,
           i,
           ResidentDeviceCompletion::Metal});
    if (relation >= 0) {
      ResidentDeleteFinalRelation f;
      f.row_count = static_cast<std::uint64_t>(relation);
      for (int i = 0; i < relation; ++i) {
        f.values.push_back(i % 2 == 0 ? std::numeric_limits<std::int64_t>::min() + i : -i);
        f.validity.push_back(static_cast<std::uint8_t>(i % 3 != 0));
      }
      r.final_relation = f;
    }
    return r;
  };
  const struct {
    std::size_t intents, reads, receipts;
    int relation;  // rows of the final relation, or none below 0
  } cases[] = {{0, 0, 0, -1},         {0, 0, 0, 0},      {1, 1, 1, 1},         {3, 2, 5, -1},
               {2049, 10007, 9, 513}, {40000, 0, 2, -1}, {70001, 140003, 3, 2}};
  for (const auto& c : cases) {
    const ResidentDeleteResult r = result(c.intents, c.reads, c.receipts, c.relation);
    const std::vector<std::uint8_t> bytes = completion_stream(r);
    const auto expected = types::Blake3::derived_key("quorvanta.resident-delete-completion.v1")
                              .update(bytes.data(), bytes.size())
                              .digest();
    EXPECT_EQ(hex_of(r.compute_completion_fingerprint()), hex_of(expected))
        << c.intents << " intents, " << c.reads << " reads, " << c.receipts << " receipts, relation " << c.relation;
  }
}

}  // namespace
}  // namespace qv::execution::resident_fingerprint_test
