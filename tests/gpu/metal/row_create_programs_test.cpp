// The row CREATE of nodes and relationships on the device: its result is the CPU reference's
// (Metal-stamped) and passes the publication check; every word of a
// device output the decoder relies on is checked, so a change to any one
// is refused; what the device does not carry is refused before any device
// work, and taken identities fail as the reference fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/cpu/cpu_fixture.h"
#include "execution/cpu/cpu_mutation.h"
#include "execution/mutation_builders.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/row_create_programs.h"
#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"
#include "types/document.h"

namespace qv::gpu {
namespace {

using namespace execution::mutation_test;
using execution::CheckedRowMutationRequest;
using execution::ResidentReference;
using execution::ResidentMutationBackend;
using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowCreateRelationship;
using execution::ResidentRowMutationRequest;
using execution::ResidentRowMutationResult;
using types::ErrorCode;
using types::ScalarValue;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

ResidentReference resident(const std::vector<execution::testing::NodeSpec>& nodes,
                           const std::vector<execution::testing::EdgeSpec>& edges = {}) {
  return ResidentReference::from_image(
      execution::ResidentProjectImage::graph_only(execution::testing::make_snapshot(nodes, edges)));
}

// The result lists, each compared whole.
void expect_same(const execution::ResidentRowCreateResult& a, const execution::ResidentRowCreateResult& b) {
  EXPECT_EQ(a.work_intents, b.work_intents);
  EXPECT_EQ(a.property_entries, b.property_entries);
  EXPECT_EQ(a.command_labels, b.command_labels);
  EXPECT_EQ(a.match_lineage, b.match_lineage);
  EXPECT_EQ(a.work_rows, b.work_rows);
  EXPECT_EQ(a.candidates, b.candidates);
  EXPECT_EQ(a.entities, b.entities);
  EXPECT_EQ(a.dependencies, b.dependencies);
  EXPECT_EQ(a.scalar_columns, b.scalar_columns);
  EXPECT_EQ(a.continuation_lineage, b.continuation_lineage);
  EXPECT_EQ(a.final_relation, b.final_relation);
}

ScalarValue a_map() { return ScalarValue::map(types::DocumentMap::new_(types::DocumentItemMap()).value()); }

ScalarValue two_item_list() {
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::string("\xc3\xa9"));
  items.emplace_back(ScalarValue::string(""));
  return ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
}

// One value of every temporal kind, each part away from zero, and two lists.
std::vector<ScalarValue> temporal_and_list_values() {
  return {ScalarValue::date(-719162),
          ScalarValue::local_time(86399999999999),
          ScalarValue::zoned_time({45296000000001, -34200}),
          ScalarValue::local_date_time({-62135596800, 999999999}),
          ScalarValue::zoned_date_time({1711846740, 7, types::SharedText::copy_of("Europe/Paris")}),
          ScalarValue::duration({-14, 3, -86401, -5}),
          ScalarValue::list(types::DocumentList::new_({}).value()),
          two_item_list()};
}

ScalarValue float_bits(std::uint64_t bits) {
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return ScalarValue::float_(d);
}

// UNWIND $rows AS r CREATE (:A:B {k: r.k, c: <literal>, m: r.m}), (:C {k: r.k})
// with `literals` as the first node's constants.
ResidentRowCreateProgram two_nodes(std::vector<ScalarValue> literals) {
  ResidentRowCreateProgram p;
  p.input_keys = {"k", "m", "unread"};
  p.label_names = {"A", "B", "C"};
  p.label_ids = {types::LabelId{1}, std::nullopt, types::LabelId{3}};
  ResidentRowCreateNode a;
  a.labels = {0, 1};
  a.slot = 1;
  std::uint16_t name = 0;
  a.properties.push_back(input_property(name++, 0));
  for (auto& v : literals) a.properties.push_back(literal_property(name++, std::move(v)));
  a.properties.push_back(input_property(name++, 1));
  ResidentRowCreateNode c;
  c.labels = {2};
  c.slot = 0;
  c.properties = {input_property(0, 0)};
  for (std::uint16_t i = 0; i < name; ++i) {
    p.property_names.push_back("p" + std::to_string(i));
    p.property_ids.push_back(types::PropertyId{static_cast<std::uint32_t>(i + 1)});
  }
  p.commands = {a, c};
  p.entity_slots = 2;
  return seal(std::move(p));
}

ResidentRowCreateProgram without_outputs(ResidentRowCreateProgram p) {
  p.outputs.clear();
  return p;
}

// UNWIND $rows AS r CREATE (a:A {k: r.k})-[:T {w: r.m, c: 'x'}]->(b:B),
// (a)<-[:U]-(c {m: r.m}), (a)-[:T]->(a): relationships of two types, with
// properties and without, backwards and onto the same node, read from
// slots in another order than the commands.
ResidentRowCreateProgram relationships() {
  ResidentRowCreateProgram p;
  p.input_keys = {"k", "m"};
  p.property_names = {"k", "w", "c", "m"};
  p.property_ids = {types::PropertyId{1}, std::nullopt, types::PropertyId{3}, types::PropertyId{4}};
  p.label_names = {"A", "B"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"T", "U"};
  p.relationship_type_ids = {types::RelationshipTypeId{1}, std::nullopt};
  ResidentRowCreateNode a;
  a.labels = {0};
  a.properties = {input_property(0, 0)};
  a.slot = 4;
  ResidentRowCreateNode b;
  b.labels = {1};
  b.slot = 0;
  ResidentRowCreateRelationship t;
  t.slot = 2;
  t.start = 4;
  t.end = 0;
  t.properties = {input_property(1, 1), literal_property(2, ScalarValue::string("x"))};
  ResidentRowCreateNode c;
  c.slot = 1;
  c.properties = {input_property(3, 1)};
  ResidentRowCreateRelationship u;
  u.slot = 3;
  u.start = 1;
  u.end = 4;
  u.relationship_type = 1;
  ResidentRowCreateRelationship loop;
  loop.slot = 5;
  loop.start = 4;
  loop.end = 4;
  p.commands = {a, b, t, c, u, loop};
  p.entity_slots = 6;
  return seal(std::move(p));
}

struct Case {
  std::string name;
  ResidentRowCreateProgram program;
  std::vector<NamedRow> rows;
};

// RETURN t.w, t.k, a.k, b.k, t.c of relationships(): properties set from
// the rows and literals, and ones their commands do not set.
ResidentRowCreateProgram with_outputs(ResidentRowCreateProgram p) {
  p.outputs = {{"w", 2, 1}, {"tk", 2, 0}, {"ak", 4, 0}, {"bk", 0, 0}, {"c", 2, 2}, {"m", 1, 3}};
  return p;
}

ResidentRowCreateProgram pattern_without_continuation() {
  auto p = pattern_program({}, execution::ResidentRowCreateProjectionSource::of_entity(0));
  p.continuation.reset();
  return p;
}

std::vector<NamedRow> mixed_relationship_rows() {
  std::vector<NamedRow> rows;
  for (int i = 0; i < 20000; ++i) {
    if (i % 3 == 0) rows.push_back(row({{"k", ScalarValue::integer(i)}}));
    else rows.push_back(row({{"k", ScalarValue::integer(-i)}, {"m", ScalarValue::string("m" + std::to_string(i))}}));
  }
  return rows;
}

std::vector<Case> cases() {
  const std::uint8_t raw[] = {0, 255, 0};
  std::vector<NamedRow> mixed = {
      row({{"k", ScalarValue::integer(INT64_MIN)}, {"m", ScalarValue::string("Z\xc3\xbcrich")}}),
      row({{"m", ScalarValue::float_(-0.0)}}),  // lacks k: NULL
      row({}),
      row({{"k", ScalarValue::boolean(false)}, {"m", ScalarValue::bytes(raw)}, {"unread", ScalarValue::integer(3)}}),
      row({{"k", float_bits(0x7ff8'0000'0000'0001ULL)}, {"unread", ScalarValue::string("")}}),
      row({{"k", ScalarValue::null()}, {"m", ScalarValue::string("")}}),
  };
  std::vector<NamedRow> many;
  for (int i = 0; i < 700; ++i)
    many.push_back(row({{"k", ScalarValue::integer(i)}, {"m", ScalarValue::string("n" + std::to_string(i))}}));
  return {
      {"people", without_outputs(person_program()), person_rows(5)},
      {"no input rows: one work row of NULLs", without_outputs(person_program()), {}},
      {"every plain kind, sparse rows",
       two_nodes({ScalarValue::null(), ScalarValue::boolean(true), ScalarValue::integer(-1),
                  float_bits(0x8000'0000'0000'0000ULL), ScalarValue::string(""), ScalarValue::bytes(raw)}),
       mixed},
      {"more rows than a threadgroup", two_nodes({ScalarValue::integer(7)}), many},
      // Few words a row: the rows share one threadgroup's threads.
      {"more rows than a threadgroup, few words each", without_outputs(person_program()), person_rows(600)},
      {"a relationship between the row's two nodes",
       pattern_without_continuation(),
       {row({{"x", ScalarValue::integer(1)}}), row({})}},
      {"relationships of two types, backwards and onto one node", relationships(), mixed_relationship_rows()},
      {"relationships, no input rows", relationships(), {}},
      {"people, returning a property", person_program(), person_rows(5)},
      {"relationships, returning set and unset properties of each kind of entity", with_outputs(relationships()),
       mixed_relationship_rows()},
      {"temporal and list literals", two_nodes(temporal_and_list_values()), mixed},
  };
}

types::Result<CheckedRowMutationRequest> checked(const Case& c, const ResidentReference& image,
                                                 std::uint64_t origin = 100) {
  auto t = target();
  t.expected_bookmark = image.bookmark;
  t.expected_graph_revision = image.graph_revision;
  t.expected_layout_version = image.layout_version;
  auto q = build(c.program, c.rows, image.node_count, origin, 500, t);
  if (!q) return types::fail(q.error());
  return CheckedRowMutationRequest::check(std::move(*q));
}

// The words a correct device writes for request `q` of `program`.
std::vector<std::uint64_t> device_output(const ResidentRowCreateProgram& program, const ResidentRowMutationRequest& q,
                                         const MetalRowCreatePacket& packet) {
  const auto& a = packet.args;
  std::vector<std::uint64_t> output;
  const auto& inputs = q.inputs();
  std::vector<std::uint64_t> cells(2 * std::max<std::size_t>(1, inputs.values.size()));
  EXPECT_TRUE(encode_metal_row_create_cells(inputs, cells));
  // Identities by kind: each command takes the next block of rows.
  std::vector<std::uint64_t> base(a.command_count);
  std::uint64_t nodes = 0, relationships = 0;
  std::vector<std::uint64_t> command_of(program.entity_slots);
  for (std::uint64_t k = 0; k < a.command_count; ++k) {
    const bool node = std::holds_alternative<ResidentRowCreateNode>(program.commands[k]);
    base[k] = node ? a.node_origin + a.row_count * nodes++ : a.relationship_origin + a.row_count * relationships++;
    command_of[node ? std::get<ResidentRowCreateNode>(program.commands[k]).slot
                    : std::get<ResidentRowCreateRelationship>(program.commands[k]).slot] = k;
  }
  const std::uint64_t literals = kMetalRowCreateCommandWords * a.command_count + 3 * a.property_count;
  for (std::uint64_t w = 0; w < a.row_count; ++w) {
    std::uint64_t literal = 0;
    for (std::uint64_t k = 0; k < a.command_count; ++k) {
      const auto* n = std::get_if<ResidentRowCreateNode>(&program.commands[k]);
      const auto* r = std::get_if<ResidentRowCreateRelationship>(&program.commands[k]);
      output.push_back(base[k] + w);
      output.push_back(w);
      if (r) {
        output.push_back(base[command_of[r->start]] + w);
        output.push_back(base[command_of[r->end]] + w);
      }
      for (const auto& p : n ? n->properties : r->properties) {
        const std::uint64_t meta = (std::uint64_t{p.property} << 16) | (1ULL << 40);
        if (p.value.kind == execution::ResidentRowCreateValueInput::Kind::Literal) {
          const std::uint64_t cell = packet.program[literals + 2 * literal];
          const std::uint64_t payload = packet.program[literals + 2 * literal + 1];
          output.insert(output.end(), {kMetalRowCreateLiteral | literal, cell | meta, payload});
          ++literal;
          continue;
        }
        std::uint64_t found = 0;
        if (a.rows_present)
          for (std::uint64_t e = inputs.begin_of(w); e < inputs.end_of(w); ++e)
            if (inputs.keys[e] == p.value.input) found = e + 1;
        if (found == 0) {
          output.insert(output.end(), {0, meta, 0});
          continue;
        }
        output.insert(output.end(), {found, cells[2 * (found - 1)] | meta, cells[2 * (found - 1) + 1]});
      }
    }
  }
  return output;
}

// The receipt records a correct device completes.
std::vector<std::uint64_t> completed_receipts(const ResidentRowMutationRequest& q, const MetalRowCreatePacket& packet) {
  std::vector<std::uint64_t> receipts = packet.receipts;
  for (std::size_t r = 0; r * 9 < receipts.size(); ++r) {
    auto* rec = receipts.data() + 9 * r;
    const std::uint64_t role = rec[2];
    rec[2] = role == 0 ? 1 : role == 1 ? packet.args.row_count : 0;
    rec[3] = role == 2 ? 0 : packet.args.row_count;
    rec[4] = q.execution.high, rec[5] = q.execution.low, rec[6] = rec[0], rec[7] = rec[1], rec[8] = 2;
  }
  return receipts;
}

TEST(MetalRowCreate, DeviceResultIsTheReferenceResultAndPassesPublication) {
  const auto device = strict_device();
  const auto image = resident({{1, {1}, {}}});
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto q = checked(c, image);
    ASSERT_TRUE(q) << q.error().message();
    auto got = execute_metal_row_create(device, image, *q, {});
    ASSERT_TRUE(got) << got.error().message();
    auto want = execution::execute_cpu_row_create(**q, image, {});
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got->create && want->create);
    expect_same(*got->create, *want->create);
    ASSERT_EQ(got->receipts.size(), want->receipts.size());
    for (std::size_t r = 0; r < got->receipts.size(); ++r) {
      auto stamped = want->receipts[r];
      stamped.completion = execution::ResidentDeviceCompletion::Metal;
      EXPECT_EQ(got->receipts[r], stamped) << r;
    }
    EXPECT_TRUE(execution::check_row_create_result_in_place(*got, *q, ResidentMutationBackend::Metal));
    // A float keeps its bits, NaN payload and sign included.
    for (std::size_t e = 0; e < got->create->property_entries.size(); ++e) {
      const auto& a = got->create->property_entries[e].value;
      const auto& b = want->create->property_entries[e].value;
      if (a.kind() == types::ValueKind::Float) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.as_float()), std::bit_cast<std::uint64_t>(b.as_float()));
      }
    }
  }
}

// Flips bits of every output and receipt word of a correct run of `c`.
void every_word_is_checked(const Case& c);

TEST(MetalRowCreate, EveryWordOfTheOutputIsChecked) {
  const std::vector<NamedRow> rows = {row({{"k", ScalarValue::integer(1)}, {"m", ScalarValue::string("ab")}}),
                                      row({{"m", ScalarValue::float_(0.5)}})};
  for (const Case& c : {Case{"nodes", two_nodes({ScalarValue::string("x"), ScalarValue::integer(2)}), rows},
                        Case{"relationships", relationships(), rows},
                        Case{"temporal and list literals", two_nodes(temporal_and_list_values()), rows}}) {
    SCOPED_TRACE(c.name);
    every_word_is_checked(c);
  }
}

void every_word_is_checked(const Case& c) {
  const auto device = strict_device();
  const auto image = resident({});
  auto q = checked(c, image);
  ASSERT_TRUE(q) << q.error().message();
  auto good = execute_metal_row_create(device, image, *q, {});
  ASSERT_TRUE(good) << good.error().message();
  // The output the device wrote, rebuilt from the reference-equal result:
  // its words are a function of the packet and the inputs.
  auto packet = encode_metal_row_create(**q);
  ASSERT_TRUE(packet);
  const auto output = device_output(c.program, **q, *packet);
  const auto receipts = completed_receipts(**q, *packet);
  auto decoded = decode_metal_row_create(**q, *packet, output, receipts);
  ASSERT_TRUE(decoded) << decoded.error().message();
  expect_same(*decoded->create, *good->create);
  EXPECT_EQ(decoded->receipts, good->receipts);

  for (std::size_t i = 0; i < output.size(); ++i) {
    for (const std::uint64_t flip : {std::uint64_t{1}, std::uint64_t{1} << 20, std::uint64_t{1} << 63}) {
      auto bad = output;
      bad[i] ^= flip;
      auto r = decode_metal_row_create(**q, *packet, bad, receipts);
      ASSERT_FALSE(r) << "output word " << i << " flipped by " << flip;
      EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << r.error().message();
    }
  }
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    auto bad = receipts;
    bad[i] ^= 1;
    auto r = decode_metal_row_create(**q, *packet, output, bad);
    ASSERT_FALSE(r) << "receipt word " << i;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  }
  auto shorter = output;
  shorter.pop_back();
  EXPECT_FALSE(decode_metal_row_create(**q, *packet, shorter, receipts));
}

// Rows are checked in blocks side by side; the fault reported is the one
// of the earliest row, whichever block meets its fault first. A text's
// length is checked in a later pass than the rest of its row, and still
// reported in row order.
TEST(MetalRowCreate, TheEarliestRowsFaultIsReported) {
  constexpr std::uint64_t kRows = 40000;
  std::vector<NamedRow> rows;
  rows.reserve(kRows);
  for (std::uint64_t i = 0; i < kRows; ++i)
    rows.push_back(row({{"k", ScalarValue::integer(static_cast<std::int64_t>(i))},
                        {"m", i % 2 == 0 ? ScalarValue::string("m" + std::to_string(i)) : ScalarValue::integer(-1)}}));
  const Case c{"many", two_nodes({}), std::move(rows)};
  const auto image = resident({});
  auto q = checked(c, image);
  ASSERT_TRUE(q) << q.error().message();
  auto packet = encode_metal_row_create(**q);
  ASSERT_TRUE(packet);
  const auto output = device_output(c.program, **q, *packet);
  const auto receipts = completed_receipts(**q, *packet);
  ASSERT_TRUE(decode_metal_row_create(**q, *packet, output, receipts));

  struct Fault {
    std::uint64_t word;  // within the row's words
    std::uint64_t flip;
    const char* message;
  };
  const std::vector<Fault> faults = {
      {0, 1, "intent does not answer its row"},
      {3, 1ULL << 20, "property record does not answer its property"},
      {2, 1ULL << 40, "read an input entry of another row or key"},
      {7, 1, "changed a property value"},  // m's text length on even rows
  };
  // Blocks are a few hundred rows to many thousands, by the rows' words:
  // pairs across and within blocks of either size.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = {
      {0, kRows - 1},         {1, 16385}, {9999, 20000}, {16000, 16001}, {19999, 20000}, {20000, 39000},
      {kRows - 2, kRows - 1}, {63, 64},   {255, 256},    {511, 512},     {700, 5000},    {5000, 9999}};
  const std::uint64_t words = packet->args.row_words;
  for (const auto& [early, late] : pairs) {
    for (std::size_t f = 0; f < faults.size(); ++f) {
      for (std::size_t g = 0; g < faults.size(); ++g) {
        if (f == g) continue;
        auto bad = output;
        bad[early * words + faults[f].word] ^= faults[f].flip;
        bad[late * words + faults[g].word] ^= faults[g].flip;
        auto r = decode_metal_row_create(**q, *packet, bad, receipts);
        ASSERT_FALSE(r) << early << " " << late;
        EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
        EXPECT_NE(r.error().message().find(faults[f].message), std::string::npos)
            << "rows " << early << ", " << late << ": " << r.error().message();
      }
    }
  }
  // Two faults in one row (a text's row, and the next): the one met first
  // in the row's words.
  struct SameRow {
    Fault first, second;
  };
  const std::vector<SameRow> same_row = {
      {faults[3], {8, 1, "intent does not answer its row"}},
      {faults[1], faults[3]},
      {faults[2], faults[3]},
  };
  for (const std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{700}, kRows - 2}) {
    for (const auto& [first, second] : same_row) {
      auto bad = output;
      bad[r * words + first.word] ^= first.flip;
      bad[r * words + second.word] ^= second.flip;
      auto got = decode_metal_row_create(**q, *packet, bad, receipts);
      ASSERT_FALSE(got) << r;
      EXPECT_NE(got.error().message().find(first.message), std::string::npos)
          << "row " << r << ": " << got.error().message();
    }
  }

  // A value the device does not carry, or a taken identity, late in the
  // rows still fails the request.
  auto inputs = (*q)->inputs();
  inputs.values[inputs.values.size() - 3] = ScalarValue::date(18000);
  std::vector<std::uint64_t> cells(2 * inputs.values.size());
  auto refused = encode_metal_row_create_cells(inputs, cells);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  const auto device = strict_device();
  const auto late_taken = resident({{100 + 2 * kRows - 2, {}, {}}});
  auto taken = checked(c, late_taken);
  ASSERT_TRUE(taken) << taken.error().message();
  auto conflict = execute_metal_row_create(device, late_taken, *taken, {});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), ErrorCode::TransactionConflict);
}

TEST(MetalRowCreate, WhatTheDeviceDoesNotCarryIsRefused) {
  // MATCH (m:P) CREATE (m)-[:R]->(b:Q): a relationship from a node the row
  // does not create but MATCHes, which the device carries.
  auto matched = pattern_without_continuation();
  execution::ResidentRowCreateMatch match;
  match.labels = {0};
  match.slot = 0;
  matched.commands[0] = match;
  EXPECT_TRUE(admit_metal_row_create(matched));
  // A relationship whose end is another relationship.
  auto onto_relationship = pattern_without_continuation();
  ResidentRowCreateRelationship second;
  second.slot = 3;
  second.start = 0;
  second.end = 2;
  onto_relationship.commands.push_back(second);
  onto_relationship.entity_slots = 4;
  // More returned values than a u16 output index names.
  auto wide = pattern_without_continuation();
  wide.outputs.assign(65537, {"a", 0, 0});
  auto widest_carried = wide;
  widest_carried.outputs.pop_back();
  EXPECT_TRUE(admit_metal_row_create(widest_carried));
  const std::vector<std::tuple<std::string, ResidentRowCreateProgram, std::string>> refused = {
      {"a relationship onto a relationship", onto_relationship,
       "Metal row CREATE relationship endpoint is not a bound node column"},
      {"a map literal", two_nodes({a_map()}), "Metal row CREATE does not carry map literals"},
      {"65,537 returned values", wide, "Metal row CREATE output index exceeds u16"},
  };
  for (const auto& [name, program, message] : refused) {
    auto admitted = admit_metal_row_create(program);
    ASSERT_FALSE(admitted) << name;
    EXPECT_EQ(admitted.error().code(), ErrorCode::GpuAdmissionFailure) << name;
    EXPECT_EQ(admitted.error().message(), message) << name;
  }
  // A temporal value in the rows is refused before the device runs, as the
  // reference refuses it.
  const auto device = strict_device();
  const auto image = resident({});
  auto inputs = inputs_of({"k", "m", "unread"}, {row({{"k", ScalarValue::integer(1)}})});
  inputs.values[0] = ScalarValue::date(18000);
  std::vector<std::uint64_t> cells(2);
  auto r = encode_metal_row_create_cells(inputs, cells);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST(MetalRowCreate, TakenIdentitiesAndStaleImagesFail) {
  const auto device = strict_device();
  const auto image = resident({{10, {1}, {}}, {101, {}, {}}});
  const Case people{"people", without_outputs(person_program()), person_rows(3)};
  auto taken = checked(people, image);
  ASSERT_TRUE(taken);
  auto got = execute_metal_row_create(device, image, *taken, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::TransactionConflict);
  auto want = execution::execute_cpu_row_create(**taken, image, {});
  ASSERT_FALSE(want);
  EXPECT_EQ(want.error().code(), ErrorCode::TransactionConflict);

  // A relationship identity the image holds, the last the statement would
  // give, conflicts as well; the nodes' are free.
  const Case linked{"relationships", relationships(), mixed_relationship_rows()};
  const auto edge_taken = resident({{1, {}, {}}, {2, {}, {}}}, {{500 + 3 * 20000 - 1, 0, 1}});
  auto late = checked(linked, edge_taken);
  ASSERT_TRUE(late) << late.error().message();
  auto linked_got = execute_metal_row_create(device, edge_taken, *late, {});
  ASSERT_FALSE(linked_got);
  EXPECT_EQ(linked_got.error().code(), ErrorCode::TransactionConflict) << linked_got.error().message();
  auto linked_want = execution::execute_cpu_row_create(**late, edge_taken, {});
  ASSERT_FALSE(linked_want);
  EXPECT_EQ(linked_want.error().code(), ErrorCode::TransactionConflict);

  // A request of another generation of the image is refused.
  const auto other = resident({{10, {1}, {}}, {101, {}, {}}, {102, {}, {}}});
  auto stale = checked(people, other);
  ASSERT_TRUE(stale);
  auto moved = execute_metal_row_create(device, image, *stale, {});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), ErrorCode::GpuAdmissionFailure);

  types::CancellationToken cancel;
  cancel.cancel();
  auto fresh = checked(people, resident({}));
  EXPECT_EQ(execute_metal_row_create(device, resident({}), *fresh, cancel).error().code(), ErrorCode::Cancelled);

  // A packet encoded beforehand (as the backend sizes its scratch by it)
  // meets the same checks: the conflict, the stale image, the cancel.
  const auto packet_of = [](const auto& q) { return *encode_metal_row_create(**q); };
  EXPECT_EQ(execute_metal_row_create(device, image, *taken, packet_of(taken), {}).error().code(),
            ErrorCode::TransactionConflict);
  EXPECT_EQ(execute_metal_row_create(device, image, *stale, packet_of(stale), {}).error().code(),
            ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(execute_metal_row_create(device, resident({}), *fresh, packet_of(fresh), cancel).error().code(),
            ErrorCode::Cancelled);
}

// An image id anywhere in a statement's ids conflicts on both roads, and
// one beside them takes nothing: at the first, a middle and the last of
// them, in the image's ordered ids or among its filed ones (an id after a
// larger one), for nodes and for relationships.
TEST(MetalRowCreate, AnImageIdAnywhereInTheStatementsIdsConflictsAsTheReferences) {
  const auto device = strict_device();
  const Case people{"people", without_outputs(person_program()), person_rows(3)};
  const Case linked{"relationships", relationships(), mixed_relationship_rows()};
  constexpr std::uint64_t kLastEdge = 500 + 3 * 20000 - 1;
  constexpr std::uint64_t kFar = std::uint64_t{1} << 40;
  struct Taken {
    bool edge;
    std::uint64_t id;
    bool conflicts;
  };
  const Taken taken[] = {{false, 99, false},      {false, 100, true},          {false, 101, true}, {false, 102, true},
                         {false, 103, false},     {true, 499, false},          {true, 500, true},  {true, 20000, true},
                         {true, kLastEdge, true}, {true, kLastEdge + 1, false}};
  for (const Taken& t : taken) {
    for (const bool filed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (t.edge ? "relationship " : "node ") << t.id << (filed ? " filed" : ""));
      const auto image = [&] {
        if (!t.edge)
          return filed ? resident({{kFar, {}, {}}, {t.id, {}, {}}}) : resident({{t.id, {}, {}}, {kFar, {}, {}}});
        return resident({{1, {}, {}}, {2, {}, {}}},
                        filed ? std::vector<execution::testing::EdgeSpec>{{kFar, 0, 1}, {t.id, 0, 1}}
                              : std::vector<execution::testing::EdgeSpec>{{t.id, 0, 1}, {kFar, 0, 1}});
      }();
      auto q = checked(t.edge ? linked : people, image);
      ASSERT_TRUE(q) << q.error().message();
      auto got = execute_metal_row_create(device, image, *q, {});
      auto want = execution::execute_cpu_row_create(**q, image, {});
      ASSERT_EQ(bool(got), !t.conflicts) << (got ? "" : got.error().message());
      ASSERT_EQ(bool(want), !t.conflicts) << (want ? "" : want.error().message());
      if (!t.conflicts) continue;
      EXPECT_EQ(got.error().code(), ErrorCode::TransactionConflict);
      EXPECT_EQ(want.error().code(), ErrorCode::TransactionConflict);
      EXPECT_NE(got.error().message().find(t.edge ? "relationship identity" : "node identity"), std::string::npos)
          << got.error().message();
    }
  }
}

namespace matched {

using execution::ResidentRowCreateMatch;

// UNWIND $rows AS r MATCH (a:A {id: r.a}), (b:A {id: r.b})
// CREATE (c:C {w: r.w}), (a)-[:R {w: r.w, k: 'x'}]->(b), (b)-[:S]->(c).
ResidentRowCreateProgram two_matches() {
  ResidentRowCreateProgram p;
  p.input_keys = {"a", "b", "w"};
  p.property_names = {"id", "w", "k"};
  p.property_ids = {types::PropertyId{1}, std::nullopt, std::nullopt};
  p.label_names = {"A", "C"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"R", "S"};
  p.relationship_type_ids = {std::nullopt, std::nullopt};
  ResidentRowCreateMatch a{{0}, {}, 0, {input_property(0, 0)}};
  ResidentRowCreateMatch b{{0}, {}, 1, {input_property(0, 1)}};
  ResidentRowCreateNode c;
  c.labels = {1};
  c.slot = 2;
  c.properties = {input_property(1, 2)};
  ResidentRowCreateRelationship r;
  r.slot = 3;
  r.start = 0;
  r.end = 1;
  r.properties = {input_property(1, 2), literal_property(2, ScalarValue::string("x"))};
  ResidentRowCreateRelationship t;
  t.slot = 4;
  t.start = 1;
  t.end = 2;
  t.relationship_type = 1;
  p.commands = {a, b, c, r, t};
  p.entity_slots = 5;
  return seal(std::move(p));
}

// two_matches() with a second key on a: MATCH (a:A {id: r.a, name: r.n}).
ResidentRowCreateProgram two_keys() {
  auto p = two_matches();
  p.input_keys.push_back("n");
  p.property_names.push_back("name");
  p.property_ids.push_back(types::PropertyId{2});
  std::get<ResidentRowCreateMatch>(p.commands[0]).keys.push_back(input_property(3, 3));
  return seal(std::move(p));
}

std::vector<graph::PropertyPair> id(ScalarValue v, std::optional<ScalarValue> name = std::nullopt) {
  std::vector<graph::PropertyPair> out{{types::PropertyId{1}, std::move(v)}};
  if (name) out.push_back({types::PropertyId{2}, std::move(*name)});
  return out;
}

// A-rows 0 and 2 hold id 1, A-row 1 id 2, row 3 holds id 1 without A, A-row
// 4 no id, A-row 5 id 2 but is deleted, A-row 6 id 3.
ResidentReference keyed_image() {
  return resident({{10, {1}, id(ScalarValue::integer(1), ScalarValue::string("x"))},
                   {11, {1}, id(ScalarValue::integer(2), ScalarValue::integer(4))},
                   {12, {1}, id(ScalarValue::integer(1), ScalarValue::string("y"))},
                   {13, {2}, id(ScalarValue::integer(1))},
                   {14, {1}, {}},
                   {15, {1}, id(ScalarValue::integer(2)), 0},
                   {16, {1}, id(ScalarValue::integer(3))}});
}

// two_matches() with the keys of its first, its second or both MATCHes
// taken off: MATCH (a:A), (b:A {id: r.b}) and the like.
ResidentRowCreateProgram keyless(bool first, bool second) {
  auto p = two_matches();
  if (first) std::get<ResidentRowCreateMatch>(p.commands[0]).keys.clear();
  if (second) std::get<ResidentRowCreateMatch>(p.commands[1]).keys.clear();
  return seal(std::move(p));
}

// `p` with a SET after its writes: SET a.w = r.w, b.k = 'x' (and two SETs
// with `twice`: SET a.w = r.w SET b.k = 'x'). The device computes nothing
// for them: the publisher writes them on the work rows' nodes.
ResidentRowCreateProgram with_sets(ResidentRowCreateProgram p, bool twice = false) {
  using execution::ResidentRowCreateSetMatched;
  ResidentRowCreateSetMatched a_w, b_k;
  a_w.items = {{execution::ResidentRowCreateValueInput::of_input(2), 0, 1}};
  b_k.items = {{execution::ResidentRowCreateValueInput::of_literal(ScalarValue::string("x")), 1, 2}};
  if (twice) {
    p.commands.push_back(a_w);
    p.commands.push_back(b_k);
  } else {
    a_w.items.push_back(b_k.items.front());
    p.commands.push_back(a_w);
  }
  return seal(std::move(p));
}

// The nodes each row's keys select, found as a scan of the image would:
// what the device's checked key lookup (or its scan, for a MATCH without
// keys) gives.
MetalRowCreateLookups scanned(const ResidentReference& image, const ResidentRowMutationRequest& q) {
  const auto& program = *q.create.program;
  const std::uint64_t sources = std::max<std::uint64_t>(1, q.inputs().size());
  MetalRowCreateLookups out;
  for (const auto& command : program.commands) {
    const auto* m = std::get_if<ResidentRowCreateMatch>(&command);
    if (!m) break;
    auto& keyed = out.matches.emplace_back();
    const std::vector<types::LabelId> labels{*program.label_ids[m->labels[0]]};
    if (m->keys.empty()) {
      keyed.every = true;
      for (std::uint32_t row = 0; row < image.node_count; ++row)
        if (image.node_is_visible(row, labels, q.read_layers))
          keyed.nodes.emplace_back(row, (*image.mutation_target_id(0, row))->second);
      keyed.most = keyed.nodes.size();
      continue;
    }
    keyed.starts.assign(1, 0);
    const auto property = *program.property_ids[m->keys[0].property];
    for (std::uint64_t s = 0; s < sources; ++s) {
      const ScalarValue v = *execution::resident_row_create_property_value(q.inputs(), program, s, m->keys[0]);
      std::optional<std::int64_t> want;
      if (v.kind() == types::ValueKind::Integer) want = v.as_integer();
      if (v.kind() == types::ValueKind::Float && v.as_float() == std::trunc(v.as_float()))
        want = static_cast<std::int64_t>(v.as_float());
      std::uint64_t n = 0;
      for (std::uint32_t row = 0; want && row < image.node_count; ++row) {
        if (!image.node_is_visible(row, labels, q.read_layers)) continue;
        const auto stored = *image.property_value(row, property);
        if (!stored || stored->kind() != types::ValueKind::Integer || stored->as_integer() != *want) continue;
        bool further = true;
        for (std::size_t j = 1; j < m->keys.size() && further; ++j) {
          ScalarValue k = *execution::resident_row_create_property_value(q.inputs(), program, s, m->keys[j]);
          // A whole float equals the integer of its value.
          if (k.kind() == types::ValueKind::Float && k.as_float() == std::trunc(k.as_float()))
            k = ScalarValue::integer(static_cast<std::int64_t>(k.as_float()));
          const auto held = *image.property_value(row, *program.property_ids[m->keys[j].property]);
          further = !k.is_null() && held && held->kind() == k.kind() && *held == k;
        }
        if (!further) continue;
        keyed.nodes.emplace_back(row, (*image.mutation_target_id(0, row))->second);
        ++n;
      }
      keyed.most = std::max(keyed.most, n);
      keyed.starts.push_back(keyed.nodes.size());
    }
  }
  return out;
}

std::vector<NamedRow> ab(std::vector<std::tuple<ScalarValue, ScalarValue, int>> rows) {
  std::vector<NamedRow> out;
  for (auto& [a, b, w] : rows) {
    NamedRow r;
    if (!a.is_null()) r.emplace_back("a", std::move(a));
    if (!b.is_null()) r.emplace_back("b", std::move(b));
    r.emplace_back("w", ScalarValue::integer(w));
    out.push_back(std::move(r));
  }
  return out;
}
ScalarValue i(std::int64_t v) { return ScalarValue::integer(v); }
const ScalarValue kNone = ScalarValue::null();

// The words a correct device writes for `q` over `m`.
std::vector<std::uint64_t> device_output(const ResidentRowMutationRequest& q, const MetalRowCreatePacket& packet,
                                         const MetalRowCreateMatched& m) {
  const auto& program = *q.create.program;
  const auto& a = packet.args;
  const auto& inputs = q.inputs();
  std::vector<std::uint64_t> cells(2 * std::max<std::size_t>(1, inputs.values.size()));
  EXPECT_TRUE(encode_metal_row_create_cells(inputs, cells));
  std::vector<std::uint64_t> base(a.command_count), match_of(a.command_count), command_of(program.entity_slots);
  std::uint64_t nodes = 0, relationships = 0, matches = 0;
  for (std::uint64_t k = 0; k < a.command_count; ++k) {
    const auto& c = program.commands[k];
    if (const auto* mm = std::get_if<ResidentRowCreateMatch>(&c)) {
      match_of[k] = matches++;
      command_of[mm->slot] = k;
    } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) {
      base[k] = a.node_origin + a.row_count * nodes++;
      command_of[n->slot] = k;
    } else {
      base[k] = a.relationship_origin + a.row_count * relationships++;
      command_of[std::get<ResidentRowCreateRelationship>(c).slot] = k;
    }
  }
  const auto node_of = [&](std::uint64_t k, std::uint64_t w) {
    return std::holds_alternative<ResidentRowCreateMatch>(program.commands[k])
               ? m.identities[w * m.matches + match_of[k]]
               : base[k] + w;
  };
  const std::uint64_t literals = kMetalRowCreateCommandWords * a.command_count + 3 * a.property_count;
  std::vector<std::uint64_t> output;
  for (std::uint64_t w = 0; w < a.row_count; ++w) {
    const std::uint64_t source = m.sources[w];
    std::uint64_t literal = 0;
    for (std::uint64_t k = 0; k < a.command_count; ++k) {
      const auto& c = program.commands[k];
      if (std::holds_alternative<ResidentRowCreateMatch>(c)) {
        output.insert(output.end(), {node_of(k, w), source});
        continue;
      }
      const auto* n = std::get_if<ResidentRowCreateNode>(&c);
      const auto* r = std::get_if<ResidentRowCreateRelationship>(&c);
      output.insert(output.end(), {base[k] + w, w});
      if (r) output.insert(output.end(), {node_of(command_of[r->start], w), node_of(command_of[r->end], w)});
      for (const auto& p : n ? n->properties : r->properties) {
        const std::uint64_t meta = (std::uint64_t{p.property} << 16) | (1ULL << 40);
        if (p.value.kind == execution::ResidentRowCreateValueInput::Kind::Literal) {
          output.insert(output.end(), {kMetalRowCreateLiteral | literal, packet.program[literals + 2 * literal] | meta,
                                       packet.program[literals + 2 * literal + 1]});
          ++literal;
          continue;
        }
        std::uint64_t found = 0;
        for (std::uint64_t e = inputs.begin_of(source); e < inputs.end_of(source); ++e)
          if (inputs.keys[e] == p.value.input) found = e + 1;
        if (found == 0) output.insert(output.end(), {0, meta, 0});
        else output.insert(output.end(), {found, cells[2 * (found - 1)] | meta, cells[2 * (found - 1) + 1]});
      }
    }
  }
  return output;
}

// The receipt records a correct device completes, given counts included.
std::vector<std::uint64_t> completed(const ResidentRowMutationRequest& q, const MetalRowCreatePacket& packet) {
  std::vector<std::uint64_t> receipts = packet.receipts;
  for (std::size_t r = 0; r * 9 < receipts.size(); ++r) {
    auto* rec = receipts.data() + 9 * r;
    const std::uint64_t role = rec[2];
    const std::uint64_t in = role == 3 ? rec[3] : role == 0 ? 1 : role == 1 ? packet.args.row_count : 0;
    const std::uint64_t out = role == 3 ? rec[4] : role == 2 ? 0 : packet.args.row_count;
    rec[2] = in, rec[3] = out;
    rec[4] = q.execution.high, rec[5] = q.execution.low, rec[6] = rec[0], rec[7] = rec[1], rec[8] = 2;
  }
  return receipts;
}

types::Result<CheckedRowMutationRequest> checked_over(const ResidentReference& image, const std::vector<NamedRow>& rows,
                                                      const ResidentRowCreateProgram& program = two_matches()) {
  auto t = target();
  t.expected_bookmark = image.bookmark;
  t.expected_graph_revision = image.graph_revision;
  t.expected_layout_version = image.layout_version;
  const auto inputs = inputs_of(program.input_keys, rows);
  const auto lookups = QV_TRY(execution::make_cpu_row_create_lookups(image, program, inputs, 7, {}));
  auto q = QV_TRY(ResidentRowMutationRequest::build_create(t, execution::ResidentExecutionId{3, 4}, inputs, program,
                                                           100, 500, 7, types::Layer::OBSERVED, image.node_count,
                                                           lookups.fanout()));
  return CheckedRowMutationRequest::check(std::move(q));
}

struct MatchedCase {
  std::string name;
  std::vector<NamedRow> rows;
  std::uint64_t work_rows;
  ResidentRowCreateProgram program = two_matches();
};

// Rows of two_keys(): a, b, w and n.
std::vector<NamedRow> abn(std::vector<std::tuple<ScalarValue, ScalarValue, int, ScalarValue>> rows) {
  std::vector<NamedRow> out;
  for (auto& [a, b, w, n] : rows) {
    NamedRow r = std::move(ab({{a, b, w}}).front());
    if (!n.is_null()) r.emplace_back("n", std::move(n));
    out.push_back(std::move(r));
  }
  return out;
}

// Several matches multiply a row (the second MATCH's inside the first's);
// a key no node holds, a NULL or missing key, a text, a Boolean, a float
// with a fraction bind nothing; a whole float binds the integer's nodes; a
// node without the label, a deleted node and one without the key are never
// bound.
TEST(MetalRowCreateMatched, TheDevicesResultIsTheReferencesAndPassesPublication) {
  const auto device = strict_device();
  const auto image = keyed_image();
  const std::vector<MatchedCase> cases = {
      {"one node each", ab({{i(2), i(3), 1}, {i(3), i(3), 2}}), 2},
      {"several nodes multiply the row", ab({{i(1), i(1), 1}, {i(2), i(1), 2}, {i(1), i(3), 3}}), 8},
      {"keys that bind nothing",
       ab({{i(9), i(2), 1},
           {kNone, i(2), 2},
           {ScalarValue::string("1"), i(2), 3},
           {ScalarValue::boolean(true), i(2), 4},
           {ScalarValue::float_(1.5), i(2), 5},
           {i(2), kNone, 6}}),
       0},
      {"a whole float",
       ab({{ScalarValue::float_(2.0), ScalarValue::float_(-0.0), 1}, {ScalarValue::float_(3.0), i(2), 2}}), 1},
      {"no rows", {}, 0},
      // A second key compared on the host: a text, an integer, a text
      // against an integer, a NULL, a whole float against an integer.
      {"two keys",
       abn({{i(1), i(2), 1, ScalarValue::string("y")},
            {i(2), i(2), 2, i(4)},
            {i(2), i(2), 3, ScalarValue::string("4")},
            {i(1), i(2), 4, kNone},
            {i(2), i(3), 5, ScalarValue::float_(4.0)},
            {i(1), i(3), 6, ScalarValue::string("x")}}),
       4, two_keys()},
      // Without keys a MATCH binds every visible A node (rows 0, 1, 2, 4
      // and 6) to each row, beside a keyed MATCH in either place, and two
      // such MATCHes multiply each other; without rows there is one.
      {"a scan, then a key", ab({{kNone, i(1), 1}, {kNone, i(9), 2}, {kNone, i(3), 3}}), 15, keyless(true, false)},
      {"a key, then a scan", ab({{i(1), kNone, 1}, {i(9), kNone, 2}, {i(3), kNone, 3}}), 15, keyless(false, true)},
      {"two scans", ab({{kNone, kNone, 1}, {kNone, kNone, 2}}), 50, keyless(true, true)},
      {"two scans without rows", {}, 25, keyless(true, true)},
      // SETs of the MATCHed nodes after the writes take no words and leave
      // the reference's receipts.
      {"a SET of both nodes", ab({{i(1), i(1), 1}, {i(2), i(3), 2}}), 5, with_sets(two_matches())},
      {"two SETs after scans", ab({{kNone, kNone, 1}}), 25, with_sets(keyless(true, true), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = checked_over(image, c.rows, c.program);
    ASSERT_TRUE(q) << q.error().message();
    auto m = expand_metal_row_create_matches(**q, image, scanned(image, **q), {});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->sources.size(), c.work_rows);
    auto got = execute_metal_row_create(device, image, *q, {}, &*m);
    ASSERT_TRUE(got) << got.error().message();
    auto want = execution::execute_cpu_row_create(**q, image, {});
    ASSERT_TRUE(want) << want.error().message();
    expect_same(*got->create, *want->create);
    // The packet that sized the scratch runs to the same answer.
    auto packet = encode_metal_row_create(**q, &*m);
    ASSERT_TRUE(packet) << packet.error().message();
    EXPECT_EQ(metal_row_create_scratch_bytes(*packet), *metal_row_create_scratch_bytes(**q, &*m));
    auto once = execute_metal_row_create(device, image, *q, *packet, {}, &*m);
    ASSERT_TRUE(once) << once.error().message();
    expect_same(*once->create, *got->create);
    ASSERT_EQ(got->receipts.size(), want->receipts.size());
    for (std::size_t r = 0; r < got->receipts.size(); ++r) {
      auto stamped = want->receipts[r];
      stamped.completion = execution::ResidentDeviceCompletion::Metal;
      EXPECT_EQ(got->receipts[r], stamped) << r;
    }
    EXPECT_TRUE(execution::check_row_create_result_in_place(*got, *q, ResidentMutationBackend::Metal));
  }
}

// MATCH keys over ids of several kinds, found by the device's key lookup:
// the work rows and intents are the reference's (1 and 1.0 meet the nodes
// of 1 and 1.0, a text only its bytes, never the number of its digits, a
// Boolean only itself, a NULL nothing); a column holding a date beside
// them is refused before any write.
TEST(MetalRowCreateMatched, KeysOfSeveralKindsInOneColumnAreTheReferences) {
  using execution::testing::prop;
  const auto device = strict_device();
  const auto dated = ScalarValue::date(3);
  const auto graph = [](std::optional<ScalarValue> extra) {
    std::vector<execution::testing::NodeSpec> nodes{{10, {1}, {prop(1, i(1))}},
                                                    {11, {1}, {prop(1, ScalarValue::string("1"))}},
                                                    {12, {1}, {prop(1, ScalarValue::boolean(true))}},
                                                    {13, {1}, {prop(1, ScalarValue::float_(1.0))}},
                                                    {14, {1}, {prop(1, ScalarValue::string("x"))}},
                                                    {15, {1}, {prop(1, ScalarValue::boolean(false))}},
                                                    {16, {1}, {prop(1, ScalarValue::float_(2.5))}},
                                                    {17, {1}, {prop(1, i(2))}},
                                                    {18, {2}, {prop(1, ScalarValue::string("x"))}},
                                                    {19, {1}, {}},
                                                    {20, {1}, {prop(1, ScalarValue::boolean(true))}, 0},
                                                    {21, {1}, {prop(1, ScalarValue::string("x"))}}};
    if (extra) nodes.push_back({22, {1}, {prop(1, *extra)}});
    return execution::testing::make_snapshot(nodes, {});
  };
  const auto rows = ab({{i(1), ScalarValue::string("1"), 1},
                        {ScalarValue::boolean(true), ScalarValue::string("x"), 2},
                        {ScalarValue::float_(1.0), ScalarValue::boolean(false), 3},
                        {ScalarValue::float_(2.5), i(2), 4},
                        {ScalarValue::string("X"), i(1), 5},
                        {kNone, i(1), 6},
                        {ScalarValue::boolean(false), ScalarValue::float_(2.0), 7},
                        {i(3), i(1), 8}});
  const auto program = two_matches();
  const auto inputs = inputs_of(program.input_keys, rows);
  const types::CancellationToken cancel;
  const execution::DeviceMemoryGovernor governor(UINT64_MAX, 0);
  for (const bool with_date : {false, true}) {
    SCOPED_TRACE(with_date ? "a date beside them" : "integers, floats, texts and Booleans");
    const auto g = graph(with_date ? std::optional(dated) : std::nullopt);
    const auto reference = ResidentReference::from_image(execution::ResidentProjectImage::graph_only(g));
    auto image = GpuResident::upload(execution::ResidentProjectImage::graph_only(g), tensor::Device::metal(device));
    ASSERT_TRUE(image) << image.error().message();
    auto lookups = lookup_metal_row_create_matches(device, governor, *image, reference, program, inputs, 7, cancel);
    if (with_date) {
      ASSERT_FALSE(lookups);
      EXPECT_EQ(lookups.error().code(), ErrorCode::GpuAdmissionFailure);
      continue;
    }
    ASSERT_TRUE(lookups) << lookups.error().message();
    auto q = checked_over(reference, rows, program);
    ASSERT_TRUE(q) << q.error().message();
    auto m = expand_metal_row_create_matches(**q, reference, *lookups, {});
    ASSERT_TRUE(m) << m.error().message();
    // 1 x "1": 2 x 1; true x "x": 1 x 2; 1.0 x false: 2 x 1; 2.5 x 2 and
    // false x 2.0: one each; the rest none.
    EXPECT_EQ(m->sources.size(), 8u);
    auto got = execute_metal_row_create(device, reference, *q, {}, &*m);
    ASSERT_TRUE(got) << got.error().message();
    auto want = execution::execute_cpu_row_create(**q, reference, {});
    ASSERT_TRUE(want) << want.error().message();
    expect_same(*got->create, *want->create);
    EXPECT_TRUE(execution::check_row_create_result_in_place(*got, *q, ResidentMutationBackend::Metal));
  }
}

// The MATCHed identities and input rows are the host's, echoed by the
// device: a forged identity, another row's input, swapped or created
// endpoints are each caught, as is any flipped word.
TEST(MetalRowCreateMatched, TheDecoderChecksTheBoundNodesAndTheirRows) {
  const auto image = keyed_image();
  auto q = checked_over(image, ab({{i(1), i(2), 1}, {i(2), i(3), 2}}));
  ASSERT_TRUE(q) << q.error().message();
  auto m = expand_metal_row_create_matches(**q, image, scanned(image, **q), {});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->sources.size(), 3u);
  auto packet = encode_metal_row_create(**q, &*m);
  ASSERT_TRUE(packet) << packet.error().message();
  const auto output = device_output(**q, *packet, *m);
  const auto receipts = completed(**q, *packet);
  ASSERT_TRUE(decode_metal_row_create(**q, *packet, output, receipts, &*m));

  // Row words: MATCH a (2), MATCH b (2), node c (2 + 3), R (4 + 6), S (4).
  const std::uint64_t words = packet->args.row_words;
  ASSERT_EQ(words, 23u);
  const std::uint64_t w = 1;  // a's second node, id 1 at row 2
  const auto word = [&](std::uint64_t k) { return w * words + k; };
  struct Forgery {
    std::string name;
    std::uint64_t at;
    std::uint64_t value;
    const char* message;
  };
  const std::vector<Forgery> forgeries = {
      {"a's identity of another node", word(0), std::uint64_t{m->identities[0] == 10 ? 11u : 10u},
       "MATCH does not answer"},
      {"a's input row of another row", word(1), 1, "MATCH does not answer its row"},
      {"b's identity the created node's", word(2), 100 + w, "MATCH does not answer its row"},
      {"R from b", word(9 + 2), output[word(9 + 3)], "relationship does not join its row's nodes"},
      {"R onto the created node", word(9 + 3), 100 + w, "relationship does not join its row's nodes"},
      {"R from another row's a", word(9 + 2), m->identities[2 * 2 + 0], "relationship does not join its row's nodes"},
      {"S onto a", word(19 + 3), output[word(0)], "relationship does not join its row's nodes"},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    auto bad = output;
    ASSERT_NE(bad[f.at], f.value);
    bad[f.at] = f.value;
    auto r = decode_metal_row_create(**q, *packet, bad, receipts, &*m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
    EXPECT_NE(r.error().message().find(f.message), std::string::npos) << r.error().message();
  }
  for (std::size_t k = 0; k < output.size(); ++k) {
    auto bad = output;
    bad[k] ^= std::uint64_t{1} << 33;
    auto r = decode_metal_row_create(**q, *packet, bad, receipts, &*m);
    ASSERT_FALSE(r) << "output word " << k;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  }
  // The given counts of the MATCHes and the read set are checked too.
  for (std::size_t k = 0; k < receipts.size(); ++k) {
    auto bad = receipts;
    bad[k] ^= 1;
    auto r = decode_metal_row_create(**q, *packet, output, bad, &*m);
    ASSERT_FALSE(r) << "receipt word " << k;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  }
  // Without its work rows a MATCHed request is not decoded at all.
  EXPECT_FALSE(decode_metal_row_create(**q, *packet, output, receipts));
}

// What the device does not carry among MATCHes is refused before it runs;
// a row binding more nodes than the request admitted leaves it to the host.
TEST(MetalRowCreateMatched, WhatTheDeviceDoesNotCarryIsRefused) {
  auto late = two_matches();
  std::swap(late.commands[1], late.commands[2]);
  auto returned = two_matches();
  returned.outputs = {{"a", 0, 0}};
  for (const auto& [program, message] : std::vector<std::pair<ResidentRowCreateProgram, std::string>>{
           {seal(late), "Metal row CREATE does not admit an immutable MATCH after a write"},
           {returned, "Metal row CREATE cannot project a property from an immutable MATCH slot"}}) {
    auto admitted = admit_metal_row_create(program);
    ASSERT_FALSE(admitted) << message;
    EXPECT_EQ(admitted.error().code(), ErrorCode::GpuAdmissionFailure) << message;
    EXPECT_EQ(admitted.error().message(), message);
  }
  const auto image = keyed_image();
  const auto rows = ab({{i(1), i(1), 1}});
  auto t = target();
  t.expected_bookmark = image.bookmark;
  t.expected_graph_revision = image.graph_revision;
  t.expected_layout_version = image.layout_version;
  const std::vector<std::uint64_t> one_each = {1, 1};
  auto narrow = ResidentRowMutationRequest::build_create(t, execution::ResidentExecutionId{3, 4},
                                                         inputs_of(two_matches().input_keys, rows), two_matches(), 100,
                                                         500, 7, types::Layer::OBSERVED, image.node_count, one_each);
  ASSERT_TRUE(narrow) << narrow.error().message();
  auto over = expand_metal_row_create_matches(*narrow, image, scanned(image, *narrow), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
}

}  // namespace matched

namespace continuation {

using execution::ResidentRowCreateComputed;
using execution::ResidentRowCreatePostStage;
using execution::ResidentRowCreateProjectionSource;
using Operation = ResidentRowCreateComputed::Operation;

// pattern_program's CREATE under `stages` and a projection of `output`, with
// `computed` as the values a Computed source names.
ResidentRowCreateProgram tail(std::vector<ResidentRowCreatePostStage> stages, ResidentRowCreateProjectionSource output,
                              std::vector<ResidentRowCreateComputed> computed = {}) {
  stages.push_back(execution::ResidentRowCreateProject{{output}});
  auto p = pattern_program(std::move(stages), output);
  p.continuation->computed = std::move(computed);
  return seal(std::move(p));
}
ResidentRowCreateComputed of(Operation o, ScalarValue constant, bool constant_first = false) {
  return {o, 0, 0, std::move(constant), constant_first};
}
std::vector<NamedRow> xs(std::vector<ScalarValue> values) {
  std::vector<NamedRow> rows;
  for (auto& v : values) rows.push_back(v.is_null() ? row({}) : row({{"x", std::move(v)}}));
  return rows;
}
const auto kComputed = ResidentRowCreateProjectionSource::of_computed(0);
const auto kValue = ResidentRowCreateProjectionSource::of_integer_property(0, 0);

types::Result<ResidentRowMutationResult> run_on_device(const tensor::MetalDevice& device,
                                                       const ResidentReference& image,
                                                       const CheckedRowMutationRequest& q) {
  const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
  auto got = execute_metal_row_create(device, image, q, {});
  if (!got) return got;
  QV_CHECK(run_metal_row_create_continuation(device, governor, *q, {}, *got));
  return got;
}

// Values computed on the device from a created property (integers, floats,
// NULL and a row lacking it), paging, a modulo filter, a sum and the
// created entities: the reference's result, receipts and lineage.
TEST(MetalRowCreateContinuation, AnswersAreTheReferences) {
  const auto device = strict_device();
  const auto image = resident({{1, {1}, {}}});
  const auto ints = xs({ScalarValue::integer(7), ScalarValue::integer(-7), ScalarValue::null(),
                        ScalarValue::integer(INT64_MIN + 1), ScalarValue::integer(0)});
  const auto mixed = xs({ScalarValue::float_(1.5e300), ScalarValue::float_(-0.0), ScalarValue::integer(3),
                         ScalarValue::null(), float_bits(0x7ff8'0000'0000'0001ULL)});
  const std::vector<Case> cases = {
      {"n.x + 1", tail({}, kComputed, {of(Operation::Add, ScalarValue::integer(1))}), ints},
      {"n.x - 2.5", tail({}, kComputed, {of(Operation::Subtract, ScalarValue::float_(2.5))}), mixed},
      {"2.5 * n.x", tail({}, kComputed, {of(Operation::Multiply, ScalarValue::float_(2.5), true)}), mixed},
      {"n.x / 2", tail({}, kComputed, {of(Operation::Divide, ScalarValue::integer(2))}), ints},
      {"n.x % -3", tail({}, kComputed, {of(Operation::Modulo, ScalarValue::integer(-3))}), ints},
      {"10 / n.x over floats", tail({}, kComputed, {of(Operation::Divide, ScalarValue::integer(10), true)}), mixed},
      {"paged values",
       tail({execution::ResidentRowCreateSkip{1}, execution::ResidentRowCreateLimit{2}}, kComputed,
            {of(Operation::Multiply, ScalarValue::integer(3))}),
       ints},
      {"a modulo filter and the created property",
       tail({execution::ResidentRowCreateModuloFilter{0, 0, 2, static_cast<std::uint64_t>(-1)}}, kValue), ints},
      {"a sum", tail({execution::ResidentRowCreateSumInteger{0, 0}}, ResidentRowCreateProjectionSource::of_aggregate()),
       ints},
      {"the relationship, skipped",
       tail({execution::ResidentRowCreateSkip{3}}, ResidentRowCreateProjectionSource::of_entity(2)), ints},
      {"any scalar property", tail({}, ResidentRowCreateProjectionSource::of_property(0, 0)), mixed},
      {"no input rows", tail({}, kComputed, {of(Operation::Add, ScalarValue::integer(1))}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = checked(c, image);
    ASSERT_TRUE(q) << q.error().message();
    auto got = run_on_device(device, image, *q);
    ASSERT_TRUE(got) << got.error().message();
    auto want = execution::execute_cpu_row_create(**q, image, {});
    ASSERT_TRUE(want) << want.error().message();
    expect_same(*got->create, *want->create);
    ASSERT_EQ(got->receipts.size(), want->receipts.size());
    for (std::size_t r = 0; r < got->receipts.size(); ++r) {
      auto stamped = want->receipts[r];
      stamped.completion = execution::ResidentDeviceCompletion::Metal;
      EXPECT_EQ(got->receipts[r], stamped) << r;
    }
    // Floats bit for bit: the sign of zero and NaN as the reference keeps them.
    const auto& a = got->create->final_relation->columns[0].scalars;
    const auto& b = want->create->final_relation->columns[0].scalars;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i].kind() == types::ValueKind::Float && b[i].kind() == types::ValueKind::Float) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].as_float()), std::bit_cast<std::uint64_t>(b[i].as_float())) << i;
      }
    EXPECT_TRUE(execution::check_row_create_result_in_place(*got, *q, ResidentMutationBackend::Metal));
  }
}

// The host's answers: where the reference leaves a value to the host (an
// overflow, a division by zero) the device does too, and an overflowing sum is the host's error on both; texts
// joined are the device's refusal alone.
TEST(MetalRowCreateContinuation, WhatTheHostAnswersIsLeftToIt) {
  const auto device = strict_device();
  const auto image = resident({{1, {1}, {}}});
  struct Refused {
    Case c;
    std::optional<ErrorCode> cpu;  // none where the reference answers
    ErrorCode metal;
  };
  const std::vector<Refused> all = {
      {{"an overflowing product", tail({}, kComputed, {of(Operation::Multiply, ScalarValue::integer(2))}),
        xs({ScalarValue::integer(1), ScalarValue::integer(INT64_MAX)})},
       ErrorCode::GpuAdmissionFailure,
       ErrorCode::GpuAdmissionFailure},
      {{"a division by zero", tail({}, kComputed, {of(Operation::Divide, ScalarValue::integer(0))}),
        xs({ScalarValue::integer(1)})},
       ErrorCode::GpuAdmissionFailure,
       ErrorCode::GpuAdmissionFailure},
      {{"an overflowing sum",
        tail({execution::ResidentRowCreateSumInteger{0, 0}}, ResidentRowCreateProjectionSource::of_aggregate()),
        xs({ScalarValue::integer(INT64_MAX), ScalarValue::integer(1)})},
       ErrorCode::QueryType,
       ErrorCode::QueryType},
      {{"texts joined", tail({}, kComputed, {of(Operation::Add, ScalarValue::string("!"))}),
        xs({ScalarValue::string("a")})},
       std::nullopt,
       ErrorCode::GpuAdmissionFailure},
  };
  for (const auto& r : all) {
    SCOPED_TRACE(r.c.name);
    auto q = checked(r.c, image);
    ASSERT_TRUE(q) << q.error().message();
    auto want = execution::execute_cpu_row_create(**q, image, {});
    EXPECT_EQ(want ? std::nullopt : std::optional(want.error().code()), r.cpu);
    auto got = run_on_device(device, image, *q);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), r.metal) << got.error().message();
  }
}

}  // namespace continuation

}  // namespace
}  // namespace qv::gpu
