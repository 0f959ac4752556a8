#include "execution/cpu/cpu_mutation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "execution/backend/resident_row_create_kept.h"
#include "execution/cpu/cpu_fixture.h"
#include "execution/mutation_builders.h"

namespace qv::execution::cpu_mutation_test {
namespace {

using namespace mutation_test;
using testing::make_snapshot;
using types::ErrorCode;
using types::ScalarValue;

ResidentReference resident(const std::vector<testing::NodeSpec>& nodes,
                           const std::vector<testing::EdgeSpec>& edges = {}) {
  return ResidentReference::from_image(ResidentProjectImage::graph_only(make_snapshot(nodes, edges)));
}

types::Result<ResidentRowCreateResult> run_and_check(const ResidentRowMutationRequest& q,
                                                     const ResidentReference& image) {
  auto raw = execute_cpu_row_create(q, image, types::CancellationToken());
  if (!raw) return types::fail(raw.error());
  return ResidentRowMutationResult::validate_for_publication(std::move(*raw), q, ResidentMutationBackend::Cpu);
}

// Command `c`'s entry of a result's label list (its count, then its
// labels), read and replaced.
std::vector<std::uint16_t> labels_of(const ResidentRowCreateResult& r, std::size_t c) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < c; ++i) at += 1 + r.command_labels.at(at);
  const std::size_t count = r.command_labels.at(at);
  return {r.command_labels.begin() + static_cast<std::ptrdiff_t>(at + 1),
          r.command_labels.begin() + static_cast<std::ptrdiff_t>(at + 1 + count)};
}
void set_labels_of(ResidentRowCreateResult& r, std::size_t c, const std::vector<std::uint16_t>& labels) {
  std::vector<std::uint16_t> out;
  for (std::size_t at = 0, i = 0; at < r.command_labels.size(); ++i) {
    const std::size_t count = r.command_labels[at];
    if (i == c) {
      out.push_back(static_cast<std::uint16_t>(labels.size()));
      out.insert(out.end(), labels.begin(), labels.end());
    } else {
      out.insert(out.end(), r.command_labels.begin() + static_cast<std::ptrdiff_t>(at),
                 r.command_labels.begin() + static_cast<std::ptrdiff_t>(at + 1 + count));
    }
    at += 1 + count;
  }
  r.command_labels = std::move(out);
}

TEST(CpuRowCreate, UnwindRowsCreateNodes) {
  const auto image = resident({{1, {1}, {}}});
  auto q = build(person_program(), person_rows(3), image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  auto checked = run_and_check(*q, image);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->work_intents.size(), 3u);
  for (std::uint64_t w = 0; w < 3; ++w) {
    const auto& intent = checked->work_intents[w];
    EXPECT_FALSE(intent.relationship);
    EXPECT_EQ(intent.identity, 100 + w);
    EXPECT_EQ(labels_of(*checked, intent.command), std::vector<std::uint16_t>{0});
    ASSERT_EQ(intent.property_count, 2u);
    EXPECT_EQ(checked->properties_of(intent)[0].value, ScalarValue::integer(static_cast<std::int64_t>(w)));
    EXPECT_EQ(checked->properties_of(intent)[1].value, ScalarValue::string("p" + std::to_string(w)));
  }
  ASSERT_EQ(checked->scalar_columns.size(), 1u);
  EXPECT_EQ(checked->scalar_columns[0].values[2], ScalarValue::string("p2"));
  EXPECT_TRUE(checked->dependencies.empty());

  // A row that lacks a key creates the property as null; no rows at all is one
  // work row.
  auto sparse = build(person_program(), {row({{"id", ScalarValue::integer(1)}})}, image.node_count);
  auto sparse_checked = run_and_check(*sparse, image);
  ASSERT_TRUE(sparse_checked);
  EXPECT_TRUE(sparse_checked->properties_of(sparse_checked->work_intents[0])[1].value.is_null());
  EXPECT_TRUE(sparse_checked->scalar_columns[0].values[0].is_null());
  auto none = run_and_check(*build(person_program(), {}, image.node_count), image);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->work_intents.size(), 1u);
}

// What a kept program worked out once (its obligations, its slots) checks
// only the requests that still hold that program: one given another
// program, with other obligations and slots, is checked against its own.
TEST(CpuRowCreate, KeptProgramChecksOnlyItsOwnRequests) {
  const auto image = resident({{1, {1}, {}}});
  auto kept = KeptRowCreateProgram::keep(person_program());
  ASSERT_TRUE(kept) << kept.error().message();
  auto q = build_kept_row_create(*kept, target(), ResidentExecutionId{3, 4},
                                 std::make_shared<const ResidentRowMutationInputs>(person_inputs(2)), 100, 500, 7,
                                 types::Layer::OBSERVED, image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(run_and_check(**q, image));
  ResidentRowMutationRequest swapped = **q;
  ResidentRowCreateProgram other = person_program();
  // A second created node: one more slot and two more obligations.
  auto second = std::get<ResidentRowCreateNode>(other.commands[0]);
  second.slot = 1;
  other.commands.push_back(second);
  other.entity_slots = 2;
  other = seal(std::move(other));
  ASSERT_TRUE(other.validate()) << other.validate().error().message();
  swapped.create.program = std::make_shared<const ResidentRowCreateProgram>(std::move(other));
  swapped.create.capacities =
      *ResidentRowCreateCapacities::derive(*swapped.create.program, swapped.inputs(), image.node_count);
  swapped.fingerprint = *swapped.compute_fingerprint();
  ASSERT_TRUE(swapped.validate()) << swapped.validate().error().message();
  auto checked = run_and_check(swapped, image);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->work_intents.size(), 4u);
}

// Two input rows, MATCH (a:A) over two candidates, CREATE (a)-[:R]->(b:B), (c).
ResidentRowCreateProgram match_program() {
  ResidentRowCreateProgram p;
  p.input_keys = {"v"};
  p.property_names = {"v"};
  p.property_ids = {std::nullopt};
  p.label_names = {"A", "B"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"R"};
  p.relationship_type_ids = {std::nullopt};
  p.commands = {ResidentRowCreateMatch{{0}, {}, 0, {}}, ResidentRowCreateNode{{1}, {input_property(0, 0)}, {}, {}, 1},
                ResidentRowCreateNode{{}, {}, {}, {}, 3},
                ResidentRowCreateRelationship{{input_property(0, 0)}, {}, {}, 2, 0, 1, 0}};
  p.entity_slots = 4;
  return seal(std::move(p));
}

TEST(CpuRowCreate, MatchedNodesAndRelationships) {
  // Rows 0 and 2 carry label A; row 1 does not; row 3 is deleted.
  const auto image = resident({{10, {1}, {}}, {11, {2}, {}}, {12, {1}, {}}, {13, {1}, {}, 0}});
  auto q = build(match_program(), {row({{"v", ScalarValue::integer(7)}}), row({{"v", ScalarValue::integer(8)}})},
                 image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  auto checked = run_and_check(*q, image);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->work_rows.size(), 4u);
  // One candidate per work row: A-rows 0 and 2 for each input row.
  EXPECT_EQ(checked->candidates, (std::vector<std::uint32_t>{0, 2, 0, 2}));
  EXPECT_EQ(checked->entities.size(), 16u);
  EXPECT_EQ(checked->work_rows[2].source, 1u);
  ASSERT_EQ(checked->dependencies.size(), 2u);
  EXPECT_EQ(checked->dependencies[1].row, 2u);
  // Node commands take consecutive ranges; intents run work row by work row.
  ASSERT_EQ(checked->work_intents.size(), 12u);
  const auto& first = checked->work_intents;
  EXPECT_EQ(first[0].identity, 100u);  // b of work row 0
  EXPECT_EQ(first[1].identity, 104u);  // c of work row 0
  EXPECT_TRUE(first[2].relationship);
  EXPECT_EQ(first[2].identity, 500u);
  EXPECT_EQ(first[2].source, 10u);
  EXPECT_EQ(first[2].target, 100u);
  EXPECT_EQ(first[5].source, 12u);  // work row 1 matched row 2
  EXPECT_EQ(checked->properties_of(first[11])[0].value, ScalarValue::integer(8));

  // A MATCH label the image never saw matches nothing: no work rows, no intents.
  auto unknown = match_program();
  unknown.label_ids[0] = std::nullopt;
  auto empty = run_and_check(*build(unknown, {row({})}, image.node_count), image);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->work_rows.empty());
  EXPECT_TRUE(empty->work_intents.empty());
}

TEST(CpuRowCreate, TakenIdentitiesConflict) {
  const auto image = resident({{10, {1}, {}}, {101, {}, {}}}, {{500, 0, 1}});
  auto nodes = build(person_program(), person_rows(3), image.node_count);
  expect_error(execute_cpu_row_create(*nodes, image, {}), ErrorCode::TransactionConflict,
               "CPU row CREATE node identity already exists");
  auto relationships = build(match_program(), {row({})}, image.node_count, 200, 500);
  expect_error(execute_cpu_row_create(*relationships, image, {}), ErrorCode::TransactionConflict,
               "CPU row CREATE relationship identity already exists");
  types::CancellationToken cancel;
  cancel.cancel();
  expect_error(execute_cpu_row_create(*nodes, image, cancel), ErrorCode::Cancelled, "GPU operation cancelled");
}

// A statement's ids 100..102 meet an image id at the first, a middle or
// the last of them, in the image's ordered ids or in its filed ones (an id
// after a larger one); one just outside them takes nothing.
TEST(CpuRowCreate, AnImageIdAnywhereInTheStatementsIdsConflicts) {
  for (const std::uint64_t id : {99, 100, 101, 102, 103}) {
    for (const bool filed : {false, true}) {
      const auto image = filed ? resident({{900, {}, {}}, {id, {}, {}}}) : resident({{id, {}, {}}, {900, {}, {}}});
      ASSERT_EQ(image.node_rows.row(id), filed ? 1u : 0u);
      auto q = build(person_program(), person_rows(3), image.node_count);
      ASSERT_TRUE(q) << q.error().message();
      auto got = run_and_check(*q, image);
      if (id < 100 || id > 102) {
        EXPECT_TRUE(got) << id << " " << filed << ": " << got.error().message();
        continue;
      }
      ASSERT_FALSE(got) << id << " " << filed;
      EXPECT_EQ(got.error().code(), ErrorCode::TransactionConflict) << id;
      EXPECT_EQ(got.error().message(), "CPU row CREATE node identity already exists") << id;
    }
  }
}

TEST(CpuRowCreate, PublicationRefusesForgedClaims) {
  const auto image = resident({{10, {1}, {}}, {11, {1}, {}}});
  auto q = build(match_program(), {row({{"v", ScalarValue::integer(7)}})}, image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  auto good = execute_cpu_row_create(*q, image, {});
  ASSERT_TRUE(good) << good.error().message();
  using Edit = std::function<void(ResidentRowMutationResult&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const Case cases[] = {
      {"completion", [](auto& r) { r.completion = ResidentDeviceCompletion::Metal; },
       "resident row mutation result has foreign generation, execution, fingerprint, or completion provenance"},
      {"receipts reordered", [](auto& r) { std::swap(r.receipts[1], r.receipts[2]); },
       "resident row mutation result has missing, reordered, or foreign receipts"},
      {"source cardinality", [](auto& r) { r.receipts[0].output_cardinality = 2; },
       "resident row CREATE source receipt has an invalid cardinality"},
      {"candidates reordered",
       [](auto& r) { std::swap(r.create->match_lineage[0].entries[0], r.create->match_lineage[0].entries[1]); },
       "resident row CREATE MATCH candidates are duplicated, unordered, or out of range"},
      {"dependency dropped", [](auto& r) { r.create->dependencies.pop_back(); },
       "resident row CREATE read dependencies are incomplete, duplicated, or malformed"},
      {"created identity moved", [](auto& r) { r.create->entities[4 + 1].identity += 1; },
       "resident row CREATE forged or duplicated node binding in entity slot 1"},
      {"matched identity changed", [](auto& r) { r.create->entities[4 + 0].identity = 10; },
       "resident row CREATE forged an immutable MATCH entity binding"},
      {"value changed", [](auto& r) { r.create->property_entries[0].value = ScalarValue::integer(8); },
       "resident row CREATE intent changed a property name, value, or order"},
      {"endpoint changed", [](auto& r) { r.create->work_intents[2].target = 10; },
       "resident row CREATE relationship intent has invalid normalized endpoints or type"},
      {"intent dropped", [](auto& r) { r.create->work_intents.pop_back(); },
       "resident row CREATE omitted a required graph intent"},
      {"intents reordered", [](auto& r) { std::swap(r.create->work_intents[0], r.create->work_intents[1]); },
       "resident row CREATE intents are duplicated, reordered, or target a foreign entity"},
      {"label added", [](auto& r) { set_labels_of(*r.create, 2, {0}); },
       "resident row CREATE intent action disagrees with its compiled command"},
      {"labels of the MATCH", [](auto& r) { set_labels_of(*r.create, 0, {0}); },
       "resident row CREATE intent action disagrees with its compiled command"},
      {"labels missing", [](auto& r) { r.create->command_labels.pop_back(); },
       "resident row CREATE intent action disagrees with its compiled command"},
      {"entries shifted", [](auto& r) { r.create->work_intents[1].first_property += 1; },
       "resident row CREATE intent property entries are misplaced"},
      {"entries shared", [](auto& r) { r.create->work_intents[5].first_property -= 1; },
       "resident row CREATE intent property entries are misplaced"},
      {"entries counted short", [](auto& r) { r.create->work_intents[0].property_count = 0; },
       "resident row CREATE intent changed property cardinality"},
      {"entry appended", [](auto& r) { r.create->property_entries.push_back(r.create->property_entries[0]); },
       "resident row CREATE intent property entries are misplaced"},
      {"entries cut", [](auto& r) { r.create->property_entries.pop_back(); },
       "resident row CREATE intent property entries are misplaced"},
      {"entity dropped", [](auto& r) { r.create->entities.pop_back(); },
       "resident row CREATE final work-row lineage or entity width is malformed"},
      {"candidate changed", [](auto& r) { r.create->candidates[1] = 0; },
       "resident row CREATE final work-row lineage or entity width is malformed"},
      {"payload missing", [](auto& r) { r.create.reset(); },
       "successful resident row CREATE omitted its sealed payload"},
  };
  // A request checked once is trusted by the check without its replay; the
  // verdicts are the same.
  const auto sealed = CheckedRowMutationRequest::check(*q);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(ResidentRowMutationResult::validate_for_publication(*good, *sealed, ResidentMutationBackend::Cpu));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forged = *good;
    c.edit(forged);
    auto checked = ResidentRowMutationResult::validate_for_publication(forged, *q, ResidentMutationBackend::Cpu);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    auto trusted =
        ResidentRowMutationResult::validate_for_publication(std::move(forged), *sealed, ResidentMutationBackend::Cpu);
    ASSERT_FALSE(trusted);
    EXPECT_EQ(trusted.error().message(), c.message);
  }
  // A CPU result presented as the Metal device's fails on its provenance.
  auto as_metal = ResidentRowMutationResult::validate_for_publication(*good, *q, ResidentMutationBackend::Metal);
  ASSERT_FALSE(as_metal);
  EXPECT_EQ(as_metal.error().code(), ErrorCode::CorruptStorage);
}

// UNWIND $rows AS r MATCH (a:A {id: r.id}) CREATE (a)-[:R]->(:B) SET a.seen = r.v.
ResidentRowCreateProgram keyed_program() {
  ResidentRowCreateProgram p;
  p.input_keys = {"id", "v"};
  p.property_names = {"id", "seen"};
  p.property_ids = {types::PropertyId{1}, std::nullopt};
  p.label_names = {"A", "B"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"R"};
  p.relationship_type_ids = {std::nullopt};
  ResidentRowCreateMatch match{{0}, {}, 0, {}};
  match.keys = {input_property(0, 0)};
  ResidentRowCreateSetMatched set;
  set.items = {{ResidentRowCreateValueInput::of_input(1), 0, 1}};
  p.commands = {match, ResidentRowCreateNode{{1}, {}, {}, {}, 1}, ResidentRowCreateRelationship{{}, {}, {}, 2, 0, 1, 0},
                set};
  p.entity_slots = 3;
  return seal(std::move(p));
}

TEST(CpuRowCreate, KeyedMatchBindsEachRowsOwnNodes) {
  const auto id = [](ScalarValue v) { return std::vector<graph::PropertyPair>{{types::PropertyId{1}, std::move(v)}}; };
  // A-rows 0 and 2 hold id 1, A-row 1 id 2, row 3 holds id 1 without A,
  // A-row 4 the text "1", A-row 5 no id, and A-row 6 is deleted.
  const auto image = resident({{10, {1}, id(ScalarValue::integer(1))},
                               {11, {1}, id(ScalarValue::integer(2))},
                               {12, {1}, id(ScalarValue::integer(1))},
                               {13, {2}, id(ScalarValue::integer(1))},
                               {14, {1}, id(ScalarValue::string("1"))},
                               {15, {1}, {}},
                               {16, {1}, id(ScalarValue::integer(2)), 0}});
  const std::vector<NamedRow> rows = {row({{"id", ScalarValue::integer(1)}, {"v", ScalarValue::integer(5)}}),
                                      row({{"id", ScalarValue::integer(2)}}),
                                      row({{"id", ScalarValue::string("1")}}),
                                      row({}),
                                      row({{"id", ScalarValue::integer(3)}}),
                                      row({{"id", ScalarValue::integer(2)}})};
  auto q = build(keyed_program(), rows, image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  auto checked = run_and_check(*q, image);
  ASSERT_TRUE(checked) << checked.error().message();
  // A null key and a key no node holds bind nothing; an integer never
  // equals a text.
  EXPECT_EQ(checked->candidates, (std::vector<std::uint32_t>{0, 2, 1, 4, 1}));
  std::vector<std::uint64_t> sources;
  for (const auto& w : checked->work_rows) sources.push_back(w.source);
  EXPECT_EQ(sources, (std::vector<std::uint64_t>{0, 0, 1, 2, 5}));
  // The reads are the bound nodes, once each.
  std::vector<std::uint32_t> reads;
  for (const auto& d : checked->dependencies) reads.push_back(d.row);
  EXPECT_EQ(reads, (std::vector<std::uint32_t>{0, 1, 2, 4}));
  // The SET claims no intent: one node and one relationship a work row.
  EXPECT_EQ(checked->work_intents.size(), 10u);

  // The request is sized by the most nodes one row's keys select: id 1
  // selects two, and a request admitting fewer is refused where a row meets
  // more. Without keyed MATCHes there is no fanout.
  const auto inputs = inputs_of(keyed_program().input_keys, rows);
  auto lookups = make_cpu_row_create_lookups(image, keyed_program(), inputs, 7, {});
  ASSERT_TRUE(lookups) << lookups.error().message();
  const auto* fanout = &lookups->fanout();
  EXPECT_EQ(*fanout, (std::vector<std::uint64_t>{2}));
  const auto sized = [&](std::vector<std::uint64_t> f) {
    return ResidentRowMutationRequest::build_create(target(), ResidentExecutionId{3, 4}, inputs, keyed_program(), 100,
                                                    500, 7, types::Layer::OBSERVED, image.node_count, f);
  };
  auto bounded = sized(*fanout);
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_EQ(bounded->create.capacities.max_rows, 12u);
  auto bounded_run = run_and_check(*bounded, image);
  ASSERT_TRUE(bounded_run) << bounded_run.error().message();
  EXPECT_EQ(bounded_run->candidates, checked->candidates);
  EXPECT_EQ(bounded_run->work_intents, checked->work_intents);
  // The lookups made before the request stand in for the run's own.
  auto prepared = execute_cpu_row_create(*bounded, image, {}, &*lookups);
  auto own = execute_cpu_row_create(*bounded, image, {});
  ASSERT_TRUE(prepared && own);
  EXPECT_EQ(prepared->create->candidates, own->create->candidates);
  EXPECT_EQ(prepared->create->dependencies, own->create->dependencies);
  auto too_few = sized({1});
  ASSERT_TRUE(too_few) << too_few.error().message();
  expect_error(execute_cpu_row_create(*too_few, image, {}), ErrorCode::ResultBudgetExceeded,
               "CPU row CREATE keyed MATCH exceeded its admitted fanout");
  auto none =
      make_cpu_row_create_lookups(image, keyed_program(), inputs_of(keyed_program().input_keys, {row({})}), 7, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->fanout(), (std::vector<std::uint64_t>{1}));
  ResidentRowCreateProgram unkeyed = keyed_program();
  unkeyed.commands.erase(unkeyed.commands.end() - 1);
  std::get<ResidentRowCreateMatch>(unkeyed.commands[0]).keys.clear();
  auto plain = make_cpu_row_create_lookups(image, unkeyed, inputs, 7, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->fanout().empty());
  // A MATCH without keys scans on its own beside the lookups.
  auto unkeyed_request = build(seal(unkeyed), rows, image.node_count);
  ASSERT_TRUE(unkeyed_request) << unkeyed_request.error().message();
  auto with_lookups = execute_cpu_row_create(*unkeyed_request, image, {}, &*plain);
  auto without = execute_cpu_row_create(*unkeyed_request, image, {});
  ASSERT_TRUE(with_lookups && without);
  EXPECT_EQ(with_lookups->create->candidates, without->create->candidates);
  EXPECT_FALSE(without->create->candidates.empty());

  // Numbers meet as the host compares them: a whole float its integer
  // (-0.0 is 0, and past 2^53 exactly), another float itself, a NaN
  // nothing, whichever side stores which; a text never a number; a
  // Boolean only the same Boolean, never 1 or 0.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto numbers = resident({{10, {1}, id(ScalarValue::float_(1.0))},
                                 {11, {1}, id(ScalarValue::integer(0))},
                                 {12, {1}, id(ScalarValue::float_(2.5))},
                                 {13, {1}, id(ScalarValue::float_(std::numeric_limits<double>::quiet_NaN()))},
                                 {14, {1}, id(ScalarValue::float_(0x1p60))},
                                 {15, {1}, id(ScalarValue::integer((std::int64_t{1} << 60) + 1))},
                                 {16, {1}, id(ScalarValue::float_(kInf))},
                                 {17, {1}, id(ScalarValue::string("1"))},
                                 {18, {1}, id(ScalarValue::boolean(true))},
                                 {19, {1}, id(ScalarValue::boolean(false))}});
  const std::pair<ScalarValue, std::vector<std::uint32_t>> keyed[] = {
      {ScalarValue::integer(1), {0}},
      {ScalarValue::float_(1.0), {0}},
      {ScalarValue::float_(-0.0), {1}},
      {ScalarValue::float_(2.5), {2}},
      {ScalarValue::float_(std::numeric_limits<double>::quiet_NaN()), {}},
      {ScalarValue::integer(std::int64_t{1} << 60), {4}},
      {ScalarValue::float_(0x1p60), {4}},
      {ScalarValue::integer((std::int64_t{1} << 60) + 1), {5}},
      {ScalarValue::float_(kInf), {6}},
      {ScalarValue::float_(-kInf), {}},
      {ScalarValue::float_(0x1p63), {}},
      {ScalarValue::integer(0), {1}},
      {ScalarValue::boolean(true), {8}},
      {ScalarValue::boolean(false), {9}},
  };
  for (std::size_t k = 0; k < std::size(keyed); ++k) {
    const auto& [key, bound] = keyed[k];
    SCOPED_TRACE(k);
    auto one = build(keyed_program(), {row({{"id", key}})}, numbers.node_count);
    ASSERT_TRUE(one) << one.error().message();
    auto ran = run_and_check(*one, numbers);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->candidates, bound);
  }

  // The check refuses a keyed lineage out of order, of a foreign row, or
  // with its reads cut, and a SET whose receipts miss rows.
  auto good = execute_cpu_row_create(*q, image, {});
  ASSERT_TRUE(good) << good.error().message();
  using Edit = std::function<void(ResidentRowMutationResult&)>;
  const std::pair<Edit, const char*> cases[] = {
      {[](auto& r) { std::swap(r.create->match_lineage[0].entries[0], r.create->match_lineage[0].entries[1]); },
       "resident row CREATE MATCH lineage is not stable parent-major order"},
      {[](auto& r) { std::swap(r.create->match_lineage[0].entries[2], r.create->match_lineage[0].entries[3]); },
       "resident row CREATE MATCH lineage is not stable parent-major order"},
      {[](auto& r) { r.create->match_lineage[0].entries[2].source = 0; },
       "resident row CREATE MATCH lineage is not stable parent-major order"},
      {[](auto& r) { r.create->match_lineage[0].entries[4].parent = 6; },
       "resident row CREATE MATCH parent lineage disappeared"},
      {[](auto& r) { r.create->match_lineage[0].entries[0].candidate = 7; },
       "resident row CREATE MATCH candidates are duplicated, unordered, or out of range"},
      {[](auto& r) { r.create->dependencies.pop_back(); },
       "resident row CREATE read dependencies are incomplete, duplicated, or malformed"},
      {[](auto& r) { r.receipts[r.receipts.size() - 3].output_cardinality -= 1; },
       "resident row CREATE command receipts do not prove one complete effect per row"},
  };
  for (const auto& [edit, message] : cases) {
    SCOPED_TRACE(message);
    auto forged = *good;
    edit(forged);
    expect_error(
        ResidentRowMutationResult::validate_for_publication(std::move(forged), *q, ResidentMutationBackend::Cpu),
        ErrorCode::CorruptStorage, message);
  }
}

using Source = ResidentRowCreateProjectionSource;
using Stages = std::vector<ResidentRowCreatePostStage>;

std::vector<NamedRow> x_rows(const std::vector<std::optional<std::int64_t>>& xs) {
  std::vector<NamedRow> out;
  for (const auto& x : xs) out.push_back(x ? row({{"x", ScalarValue::integer(*x)}}) : row({}));
  return out;
}

std::uint64_t as_u64(std::int64_t v) { return static_cast<std::uint64_t>(v); }

TEST(CpuRowCreate, ContinuationStages) {
  const auto image = resident({});
  const Source a = Source::of_entity(0);
  const Source av = Source::of_integer_property(0, 0);
  const Source sum = Source::of_aggregate();
  // x per input row; the created a.v is x (NULL where the row has none).
  const std::vector<std::optional<std::int64_t>> xs = {4, std::nullopt, -7, 5, 6};
  struct Case {
    const char* name;
    Stages stages;
    Source output;
    std::vector<std::uint64_t> lineage;  // the final work rows
    std::vector<std::int64_t> values;    // of a value column
    std::vector<std::uint8_t> validity;
  };
  const Case cases[] = {
      {"project a property", {ResidentRowCreateProject{{av}}}, av, {0, 1, 2, 3, 4}, {4, 0, -7, 5, 6}, {1, 0, 1, 1, 1}},
      {"even values, NULL dropped",
       {ResidentRowCreateModuloFilter{0, 0, 2, 0}, ResidentRowCreateProject{{a}}},
       a,
       {0, 4},
       {},
       {}},
      // -7 = -2 * 3 - 1 under the truncating remainder; 5 leaves 2.
      {"negative remainder",
       {ResidentRowCreateModuloFilter{0, 0, 3, as_u64(-1)}, ResidentRowCreateProject{{av}}},
       av,
       {2},
       {-7},
       {1}},
      {"negative divisor",
       {ResidentRowCreateModuloFilter{0, 0, as_u64(-3), 1}, ResidentRowCreateProject{{av}}},
       av,
       {0},
       {4},
       {1}},
      {"divisor -1 leaves no remainder",
       {ResidentRowCreateModuloFilter{0, 0, as_u64(-1), 0}, ResidentRowCreateProject{{a}}},
       a,
       {0, 2, 3, 4},
       {},
       {}},
      {"skip beyond the rows", {ResidentRowCreateSkip{9}, ResidentRowCreateProject{{a}}}, a, {}, {}, {}},
      {"limit beyond the rows", {ResidentRowCreateLimit{9}, ResidentRowCreateProject{{a}}}, a, {0, 1, 2, 3, 4}, {}, {}},
      {"skip, limit after a filter",
       {ResidentRowCreateModuloFilter{0, 0, 2, 0}, ResidentRowCreateSkip{1}, ResidentRowCreateLimit{1},
        ResidentRowCreateProject{{av}}},
       av,
       {4},
       {6},
       {1}},
      {"sum skips NULL", {ResidentRowCreateSumInteger{0, 0}}, sum, {}, {8}, {1}},
      {"sum of filtered rows, then projected",
       {ResidentRowCreateModuloFilter{0, 0, 2, 1}, ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateProject{{sum}}},
       sum,
       {},
       {5},
       {1}},
      {"sum of no rows", {ResidentRowCreateLimit{0}, ResidentRowCreateSumInteger{0, 0}}, sum, {}, {0}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = build(pattern_program(c.stages, c.output), x_rows(xs), image.node_count);
    ASSERT_TRUE(q) << q.error().message();
    auto checked = run_and_check(*q, image);
    ASSERT_TRUE(checked) << checked.error().message();
    // Every work row's entities are created, whatever the continuation keeps.
    EXPECT_EQ(checked->work_intents.size(), 3 * xs.size());
    ASSERT_TRUE(checked->final_relation);
    const auto& relation = *checked->final_relation;
    EXPECT_EQ(relation.lineage, c.lineage);
    const bool aggregate = c.output.kind == Source::Kind::AggregateInteger;
    EXPECT_EQ(relation.row_count, aggregate ? 1 : c.lineage.size());
    ASSERT_EQ(relation.columns.size(), 1u);
    const auto& column = relation.columns[0];
    EXPECT_EQ(column.kind, c.output.kind == Source::Kind::Entity ? ResidentRowCreateContinuationColumn::Kind::Entity
                                                                 : ResidentRowCreateContinuationColumn::Kind::Value);
    EXPECT_EQ(column.aggregate, aggregate);
    EXPECT_EQ(column.values, c.values);
    EXPECT_EQ(column.validity, c.validity);
    ASSERT_EQ(checked->continuation_lineage.size(), c.stages.size());
  }

  // With no input rows the one work row's a.v is NULL: the sum is 0.
  auto empty = build(pattern_program({ResidentRowCreateSumInteger{0, 0}}, sum), {}, image.node_count);
  auto checked = run_and_check(*empty, image);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->final_relation->columns[0].values, std::vector<std::int64_t>{0});
  EXPECT_EQ(checked->final_relation->columns[0].validity, std::vector<std::uint8_t>{1});
}

TEST(CpuRowCreate, ContinuationSumOverflowIsTheHostsError) {
  const auto image = resident({});
  auto q = build(pattern_program({ResidentRowCreateSumInteger{0, 0}}, Source::of_aggregate()),
                 x_rows({std::numeric_limits<std::int64_t>::max(), 1}), image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  expect_error(execute_cpu_row_create(*q, image, {}), ErrorCode::QueryType, "integer aggregate sum overflow");
}

// A continuation reading a created property of any scalar kind, or a value
// computed from one with the host's arithmetic.
TEST(CpuRowCreate, ContinuationReadsAndComputesScalars) {
  const auto image = resident({});
  using Op = ResidentRowCreateComputed::Operation;
  const auto text = [](const char* t) { return ScalarValue::string(t); };
  const auto real = [](double d) { return ScalarValue::float_(d); };
  const auto integer = [](std::int64_t i) { return ScalarValue::integer(i); };
  const auto rows_of = [](const std::vector<std::optional<ScalarValue>>& xs) {
    std::vector<NamedRow> out;
    for (const auto& x : xs) out.push_back(x ? row({{"x", *x}}) : row({}));
    return out;
  };
  const std::vector<std::optional<ScalarValue>> mixed = {text("a"), real(1.5), std::nullopt, integer(7),
                                                         ScalarValue::boolean(true)};
  const std::vector<std::optional<ScalarValue>> numbers = {real(1.5), integer(7), std::nullopt, integer(-7),
                                                           real(-0.0)};
  struct Case {
    const char* name;
    std::vector<std::optional<ScalarValue>> xs;
    Stages stages;
    std::optional<ResidentRowCreateComputed> computed;  // output: the computed value, else a.v
    std::vector<ScalarValue> expected;
  };
  const Source av = Source::of_property(0, 0);
  const Source value = Source::of_computed(0);
  const Case cases[] = {
      {"every kind, NULL where a row has none",
       mixed,
       {},
       std::nullopt,
       {text("a"), real(1.5), ScalarValue::null(), integer(7), ScalarValue::boolean(true)}},
      {"after SKIP and LIMIT",
       mixed,
       {ResidentRowCreateSkip{1}, ResidentRowCreateLimit{2}},
       std::nullopt,
       {real(1.5), ScalarValue::null()}},
      {"times an integer",
       numbers,
       {},
       ResidentRowCreateComputed{Op::Multiply, 0, 0, integer(2), false},
       {real(3.0), integer(14), ScalarValue::null(), integer(-14), real(-0.0)}},
      {"a float minus it",
       numbers,
       {},
       ResidentRowCreateComputed{Op::Subtract, 0, 0, real(0.5), true},
       {real(-1.0), real(-6.5), ScalarValue::null(), real(7.5), real(0.5)}},
      // Integer division and remainder truncate; a float divides as a float.
      {"divided",
       numbers,
       {},
       ResidentRowCreateComputed{Op::Divide, 0, 0, integer(2), false},
       {real(0.75), integer(3), ScalarValue::null(), integer(-3), real(-0.0)}},
      {"remainder",
       numbers,
       {},
       ResidentRowCreateComputed{Op::Modulo, 0, 0, integer(4), false},
       {real(1.5), integer(3), ScalarValue::null(), integer(-3), real(-0.0)}},
      {"a float by zero",
       numbers,
       {},
       ResidentRowCreateComputed{Op::Divide, 0, 0, real(0.0), false},
       {real(std::numeric_limits<double>::infinity()), real(std::numeric_limits<double>::infinity()),
        ScalarValue::null(), real(-std::numeric_limits<double>::infinity()),
        real(std::numeric_limits<double>::quiet_NaN())}},
      {"text concatenated",
       {text("a"), std::nullopt, text("")},
       {},
       ResidentRowCreateComputed{Op::Add, 0, 0, text("!"), false},
       {text("a!"), ScalarValue::null(), text("!")}},
      {"text prefixed", {text("a")}, {}, ResidentRowCreateComputed{Op::Add, 0, 0, text("<"), true}, {text("<a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Source output = c.computed ? value : av;
    Stages stages = c.stages;
    stages.push_back(ResidentRowCreateProject{{output}});
    auto program = pattern_program(stages, output);
    if (c.computed) program.continuation->computed = {*c.computed};
    auto q = build(std::move(program), rows_of(c.xs), image.node_count);
    ASSERT_TRUE(q) << q.error().message();
    auto checked = run_and_check(*q, image);
    ASSERT_TRUE(checked) << checked.error().message();
    const auto& column = checked->final_relation->columns.at(0);
    EXPECT_EQ(column.kind, ResidentRowCreateContinuationColumn::Kind::Scalar);
    EXPECT_EQ(column.scalars, c.expected);
    EXPECT_TRUE(column.values.empty() && column.validity.empty());
  }

  // Operands the host refuses or computes otherwise are left to it: before
  // the run where the rows show it, at run time where only the arithmetic
  // does.
  const auto computed_program = [&](ResidentRowCreateComputed computed) {
    auto program = pattern_program({ResidentRowCreateProject{{value}}}, value);
    program.continuation->computed = {std::move(computed)};
    return program;
  };
  const std::pair<ResidentRowCreateComputed, std::vector<std::optional<ScalarValue>>> refused[] = {
      {{Op::Multiply, 0, 0, integer(2), false}, {text("a")}},
      {{Op::Add, 0, 0, text("!"), false}, {integer(1)}},
  };
  for (const auto& [computed, xs] : refused) {
    auto q = build(computed_program(computed), rows_of(xs), image.node_count);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().code(), ErrorCode::GpuAdmissionFailure);
  }
  auto bad_constant = computed_program({Op::Multiply, 0, 0, text("!"), false});
  EXPECT_FALSE(build(std::move(bad_constant), rows_of({integer(1)}), image.node_count));
  const std::pair<ResidentRowCreateComputed, ScalarValue> failing[] = {
      {{Op::Multiply, 0, 0, integer(2), false}, integer(std::numeric_limits<std::int64_t>::max())},
      {{Op::Divide, 0, 0, integer(0), false}, integer(1)},
      {{Op::Modulo, 0, 0, integer(0), false}, integer(1)},
      {{Op::Divide, 0, 0, integer(-1), false}, integer(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& [computed, x] : failing) {
    auto q = build(computed_program(computed), rows_of({x}), image.node_count);
    ASSERT_TRUE(q) << q.error().message();
    auto run = execute_cpu_row_create(*q, image, {});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code(), ErrorCode::GpuAdmissionFailure);
  }

  // A forged scalar column is refused.
  auto q =
      build(computed_program({Op::Add, 0, 0, integer(1), false}), rows_of({integer(1), integer(2)}), image.node_count);
  ASSERT_TRUE(q) << q.error().message();
  using Edit = std::function<void(ResidentRowCreateContinuationColumn&)>;
  const std::pair<Edit, const char*> forged[] = {
      {[](auto& c) { c.scalars[1] = ScalarValue::integer(2); },
       "resident row CREATE continuation column disagrees with its created property"},
      {[](auto& c) { c.scalars[1] = ScalarValue::float_(3.0); },
       "resident row CREATE continuation column disagrees with its created property"},
      {[](auto& c) { c.scalars.pop_back(); }, "resident row CREATE continuation column type or shape is malformed"},
      {[](auto& c) { c.kind = ResidentRowCreateContinuationColumn::Kind::Value; },
       "resident row CREATE continuation column type or shape is malformed"},
  };
  for (const auto& [edit, message] : forged) {
    auto good = execute_cpu_row_create(*q, image, {});
    ASSERT_TRUE(good) << good.error().message();
    edit(good->create->final_relation->columns[0]);
    auto trusted =
        ResidentRowMutationResult::validate_for_publication(std::move(*good), *q, ResidentMutationBackend::Cpu);
    ASSERT_FALSE(trusted);
    EXPECT_EQ(trusted.error().message(), message);
  }
}

TEST(CpuRowCreate, PublicationRefusesForgedContinuations) {
  const auto image = resident({});
  const Source av = Source::of_integer_property(0, 0);
  const auto rows = x_rows({1, 2, 3, 4});
  auto filtered = build(
      pattern_program(
          {ResidentRowCreateModuloFilter{0, 0, 2, 0}, ResidentRowCreateSkip{1}, ResidentRowCreateProject{{av}}}, av),
      rows, image.node_count);
  auto summed =
      build(pattern_program({ResidentRowCreateSumInteger{0, 0}}, Source::of_aggregate()), rows, image.node_count);
  auto bare = build(person_program(), person_rows(2), image.node_count);
  ASSERT_TRUE(filtered && summed && bare);
  using Edit = std::function<void(ResidentRowMutationResult&)>;
  struct Case {
    const char* name;
    const ResidentRowMutationRequest* request;
    Edit edit;
    const char* message;
  };
  const Case cases[] = {
      {"filter kept an odd row", &*filtered,
       [](auto& r) {
         r.create->continuation_lineage[0].rows = {0, 1};
       },
       "resident row CREATE filter lineage disagrees with its predicate"},
      {"filter reordered its rows", &*filtered,
       [](auto& r) {
         r.create->continuation_lineage[0].rows = {3, 1};
       },
       "resident row CREATE filter lineage is not an ordered subset"},
      {"skip kept the first row", &*filtered, [](auto& r) { r.create->continuation_lineage[1].rows = {1}; },
       "resident row CREATE SKIP lineage is not the exact suffix"},
      {"stage receipt overstated", &*filtered, [](auto& r) { r.receipts[8].output_cardinality += 1; },
       "resident row CREATE continuation receipt cardinality is invalid"},
      {"stage lineage dropped", &*filtered, [](auto& r) { r.create->continuation_lineage.pop_back(); },
       "resident row CREATE continuation lineage count is invalid"},
      {"value changed", &*filtered, [](auto& r) { r.create->final_relation->columns[0].values[0] = 5; },
       "resident row CREATE continuation column disagrees with its created property"},
      {"value made NULL", &*filtered, [](auto& r) { r.create->final_relation->columns[0].validity[0] = 0; },
       "resident row CREATE continuation column disagrees with its created property"},
      {"final lineage changed", &*filtered, [](auto& r) { r.create->final_relation->lineage = {1}; },
       "resident row CREATE continuation final relation shape or lineage is invalid"},
      {"entity column for a value", &*filtered,
       [](auto& r) { r.create->final_relation->columns[0].kind = ResidentRowCreateContinuationColumn::Kind::Entity; },
       "resident row CREATE continuation column type or shape is malformed"},
      {"final relation missing", &*filtered, [](auto& r) { r.create->final_relation.reset(); },
       "resident row CREATE continuation omitted its final relation"},
      {"sum changed", &*summed, [](auto& r) { r.create->final_relation->columns[0].values[0] += 1; },
       "resident row CREATE continuation aggregate disagrees with its rows"},
      {"sum exposed rows", &*summed, [](auto& r) { r.create->continuation_lineage[0].rows = {0}; },
       "resident row CREATE SUM exposed a row permutation"},
      {"sum without validity", &*summed, [](auto& r) { r.create->final_relation->columns[0].validity = {0}; },
       "resident row CREATE continuation column type or shape is malformed"},
      {"a relation without a continuation", &*bare, [](auto& r) { r.create->final_relation.emplace(); },
       "resident row CREATE without a continuation exposed a foreign final relation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = execute_cpu_row_create(*c.request, image, {});
    ASSERT_TRUE(good) << good.error().message();
    ASSERT_TRUE(ResidentRowMutationResult::validate_for_publication(*good, *c.request, ResidentMutationBackend::Cpu));
    c.edit(*good);
    expect_error(
        ResidentRowMutationResult::validate_for_publication(std::move(*good), *c.request, ResidentMutationBackend::Cpu),
        ErrorCode::CorruptStorage, c.message);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_mutation_test
