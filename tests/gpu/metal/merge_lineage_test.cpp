// The device's grouping of a MERGE run's outcomes into lineage rows: over
// outcome columns no device run has to produce (an identity created on one
// row and met on a later or an earlier one, one created twice, a CREATE's
// creation met by a later MERGE, several work rows of one lineage row
// meeting one entity or several, dropped rows, entities of neither
// provenance), the kernels write each stage's words, each creation's work
// intent and the final rows exactly as the host's grouping says them; a
// creation outside the statement's identities, a read set out of order and
// scratch past the governor's limit are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "device_fixture.h"
#include "execution/merge_builders.h"
#include "gpu/metal/merge_effects.h"
#include "gpu/metal/merge_final_rows.h"
#include "gpu/metal/merge_lineage.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::merge_lineage_test {
namespace {

namespace bm = execution::bound_merge;
using Clause = execution::ResidentRowBoundRelationshipCommand;
using execution::ResidentMergeOutcome;
using execution::ResidentMergeRequest;
using execution::ResidentMergeResult;
using types::EntityKind;
using types::ErrorCode;

execution::DeviceMemoryGovernor governor(std::uint64_t limit = UINT64_MAX) {
  return execution::DeviceMemoryGovernor(limit, 0);
}

tensor::MetalDevice device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

// `MATCH (m:A {k: r.a}) MERGE (x:A {k: r.b}) CREATE (c:A {k: r.a})
// MERGE (y:A {k: r.b}) MERGE (x)-[e:T]->(y)` over `rows` input rows; node
// identities from 10, relationships from 20.
ResidentMergeRequest request(std::size_t rows) {
  ResidentMergeRequest q;
  q.input_keys = {"a", "b"};
  for (std::size_t i = 0; i < rows; ++i) {
    q.inputs.add(0, types::ScalarValue::integer(static_cast<std::int64_t>(i)));
    q.inputs.add(1, types::ScalarValue::integer(static_cast<std::int64_t>(i % 2)));
    q.inputs.end_row();
  }
  q.property_names = {"k"};
  q.property_ids = {types::PropertyId{1}};
  q.label_names = {"A"};
  q.label_ids = {types::LabelId{1}};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  q.commands.push_back(execution::merge_test::keyed_node(Clause::Kind::NodeMatch, 0, 0, 0));
  q.commands.push_back(execution::merge_test::keyed_node(Clause::Kind::MergeNode, 1, 0, 1));
  q.commands.push_back(execution::merge_test::keyed_node(Clause::Kind::CreateNode, 2, 0, 0));
  q.commands.push_back(execution::merge_test::keyed_node(Clause::Kind::MergeNode, 3, 0, 1));
  q.commands.push_back(execution::merge_test::merge_between(4, 1, 3));
  execution::merge_test::frame(q);
  return q;
}

ResidentMergeOutcome stored(std::uint32_t row) { return {false, false, row, 100u + row}; }
ResidentMergeOutcome made(std::uint64_t identity) { return {false, true, std::nullopt, identity}; }
ResidentMergeOutcome met(std::uint64_t identity) { return {false, false, std::nullopt, identity}; }
const ResidentMergeOutcome kAbsent{true, false, std::nullopt, 0};

struct Case {
  std::string name;
  std::size_t rows;                                        // input rows
  std::vector<std::uint64_t> lineage;                      // per work row its input row; empty: one each
  std::vector<std::vector<ResidentMergeOutcome>> clauses;  // per clause one outcome per work row
};

ResidentMergeResult result_of(const ResidentMergeRequest& q, const Case& c) {
  ResidentMergeResult r = ResidentMergeResult::for_request(q, execution::ResidentDeviceCompletion::CpuReference);
  for (const auto& clause : c.clauses) r.outcomes.insert(r.outcomes.end(), clause.begin(), clause.end());
  r.lineage = c.lineage;
  // Every stored entity a clause bound was read, as a run reads it.
  for (std::size_t k = 0; k < c.clauses.size(); ++k)
    for (const ResidentMergeOutcome& o : c.clauses[k])
      if (o.resident_row) {
        execution::ResidentMutationReadDependency d;
        d.kind = k == 4 ? EntityKind::Relationship : EntityKind::Node;
        d.row = *o.resident_row;
        r.read_dependencies.push_back(d);
      }
  std::sort(r.read_dependencies.begin(), r.read_dependencies.end());
  r.read_dependencies.erase(
      std::unique(r.read_dependencies.begin(), r.read_dependencies.end(),
                  [](const auto& x, const auto& y) { return x.kind == y.kind && x.row == y.row; }),
      r.read_dependencies.end());
  return r;
}

// Outcome columns over `request`'s five clauses.
std::vector<Case> outcome_cases() {
  return {
      {"stored and created, one work row a source",
       2,
       {},
       {{stored(0), stored(1)},
        {made(10), stored(2)},
        {made(11), made(12)},
        {stored(3), made(13)},
        {made(20), stored(0)}}},
      {"a creation met by a later row, created or not",
       3,
       {},
       {{stored(0), stored(1), stored(2)},
        {made(10), met(10), made(10)},
        {made(11), made(12), made(13)},
        {made(14), made(14), met(14)},
        {made(20), met(20), made(21)}}},
      {"a creation met by an earlier row first",
       3,
       {},
       {{stored(0), stored(1), stored(2)},
        {met(11), made(11), made(10)},
        {made(12), made(13), made(14)},
        {met(15), stored(4), made(15)},
        {made(20), made(21), made(22)}}},
      {"a CREATE's creation made on three rows, met by a later MERGE",
       3,
       {},
       {{stored(0), stored(1), stored(2)},
        {stored(3), made(10), stored(3)},
        {made(11), made(11), made(11)},
        {met(11), met(11), made(14)},
        {made(20), made(21), made(22)}}},
      {"a CREATE's creations met by a later MERGE",
       3,
       {},
       {{stored(0), stored(1), stored(2)},
        {stored(3), made(10), stored(3)},
        {made(11), made(12), made(13)},
        {met(12), met(11), made(14)},
        {made(20), made(21), made(22)}}},
      {"one input row's work rows meeting one entity and several",
       2,
       {0, 0, 0, 1},
       {{stored(0), stored(0), stored(1), stored(2)},
        {made(12), made(11), made(11), stored(5)},
        {made(13), made(13), made(14), made(15)},
        {made(17), stored(3), made(16), stored(3)},
        {made(21), made(20), stored(1), made(22)}}},
      {"dropped rows and a lineage row left empty",
       3,
       {0, 0, 2},
       {{kAbsent, stored(1), stored(2)},
        {kAbsent, made(10), kAbsent},
        {kAbsent, made(11), kAbsent},
        {kAbsent, stored(0), kAbsent},
        {kAbsent, made(20), kAbsent}}},
      {"a stored node matched by one clause and merged by another on another row",
       2,
       {},
       {{stored(0), stored(1)},
        {stored(1), stored(0)},
        {made(10), made(11)},
        {stored(2), made(12)},
        {made(20), stored(0)}}},
      {"an entity of neither provenance beside its own creation",
       2,
       {0, 0, 1},
       {{stored(0), stored(0), stored(1)},
        {met(10), made(10), met(10)},
        {made(11), made(11), made(12)},
        {stored(2), stored(2), stored(2)},
        {stored(0), met(25), met(25)}}},
  };
}

// Every input of `q`'s `rows` rows one text: a run binds an entity by a key
// only where the key is its value, so wherever the outcome table has a
// clause meet what another made or matched, their text keys agree.
void same_texts(ResidentMergeRequest& q, std::size_t rows) {
  q.inputs = {};
  for (std::size_t i = 0; i < rows; ++i) {
    q.inputs.add(0, types::ScalarValue::string("same"));
    q.inputs.add(1, types::ScalarValue::string("same"));
    q.inputs.end_row();
  }
}

TEST(MetalMergeLineage, TheKernelsGroupAsTheHost) {
  const std::vector<Case> cases = outcome_cases();
  const tensor::MetalDevice metal = device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = request(c.rows);
    const ResidentMergeResult r = result_of(q, c);
    const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
    ASSERT_TRUE(lifted) << lifted.error().message();
    const auto host = bm::lift_merge_result(q, *lifted, r);
    ASSERT_TRUE(host) << host.error().message();
    const auto said = write_merge_lineage_on_device(metal, governor(), q, *lifted, r);
    ASSERT_TRUE(said) << said.error().message();
    ASSERT_EQ(said->stages.size(), host->node_lineage.size() + host->relationship_lineage.size());
    std::size_t node = 0, relationship = 0;
    std::uint64_t parents = c.rows;
    for (const MergeLineageWords& stage : said->stages) {
      const bool edge = stage.kind == MergeLineageKind::Relationship;
      const auto& expected = edge ? host->relationship_lineage[relationship++] : host->node_lineage[node++];
      EXPECT_EQ(stage.stage, expected.stage);
      EXPECT_EQ(stage.parents, parents) << "stage " << stage.stage;
      EXPECT_EQ(stage.words, write_merge_lineage(expected).value()) << "stage " << stage.stage;
      parents = expected.entries.size();
    }
    EXPECT_EQ(said->intents, write_merge_intents(host->work_intents).value());
    ASSERT_EQ(said->rows, host->work_rows.size());
    const auto shape = merge_final_rows_shape(q, said->rows, 8, 4).value();
    const MergeFinalRows rows{host->work_rows, host->candidates, host->entities};
    EXPECT_EQ(said->final_rows, write_merge_final_rows(shape, rows).value());
  }
}

// The kernels' DELETE intents are the host's word for word, over every
// outcome case and a large one (its attempts across many passes of the
// sort): each entity once with its first attempt, relationships first by
// identity; a DETACH of relationships alone as a DELETE; and a DETACH of a
// node, whose relationships no row names, left to the host's lift over the
// image (which without one refuses it).
// The image a DETACH of a node reads: nodes 100..107 at rows 0..7 (the
// cases' stored nodes), relationships 100 (0 -> 1, the one the cases'
// relationship clause names as stored row 0), 101 (a self-loop at 3), 102
// (2 -> 0), 103 (5 -> 6), 104 (0 -> 2, dead), 105 (4 -> 6) and 106 (6 -> 1).
struct DetachImage {
  execution::ResidentReference reference;
  std::shared_ptr<const GpuResident> image;
  MergeDetachColumns columns;
};
DetachImage detach_image(const tensor::MetalDevice& metal) {
  std::vector<testing::NodeSpec> nodes;
  for (std::uint64_t id = 100; id < 108; ++id) nodes.push_back({id, {}, {}});
  const auto g = testing::make_snapshot(
      nodes, {{100, 0, 1}, {101, 3, 3}, {102, 2, 0}, {103, 5, 6}, {104, 0, 2, 1, 0}, {105, 4, 6}, {106, 6, 1}});
  const auto project = testing::project(1);
  DetachImage out{execution::ResidentReference::from_image(testing::image_of(g, project, {1, 1})), nullptr, {}};
  auto up = GpuResident::upload(testing::image_of(g, project, {1, 1}), tensor::Device::metal(metal));
  EXPECT_TRUE(up) << up.error().message();
  if (!up) return out;
  out.image = std::make_shared<const GpuResident>(std::move(*up));
  const GpuResident& i = *out.image;
  out.columns = {i.node_count, i.edge_count, &i.edge_active, &i.edge_sources, &i.edge_targets, &i.edge_ids};
  return out;
}

// The kernels' DELETE intents are the host's lift over the same image, word
// for word: each entity's first attempt (a target on a row), and with a
// DETACH of a node its relationships, stored (a self-loop once, a dead one
// never) and the statement's own, each under the earlier of its ends'
// first DETACH attempts and naming that node, unless a row names it
// earlier. Without the image's columns a DETACH of a node is the host's.
TEST(MetalMergeLineage, TheKernelsDeleteIntentsAreTheHosts) {
  using Deletes = std::vector<bm::ResidentMergeDelete>;
  struct Plan {
    const char* name;
    Deletes deletes;
    bool detaches_nodes;
  };
  const std::vector<Plan> plans = {
      {"x", {{{1}, false}}, false},
      {"e, y, x", {{{4, 3, 1}, false}}, false},
      {"c, then c and m", {{{2}, false}, {{2, 0}, false}}, false},
      {"DETACH e", {{{4}, true}}, false},
      {"DETACH y", {{{3}, true}}, true},
      {"DETACH m, y", {{{0, 3}, true}}, true},
      {"DETACH x, then e", {{{1}, true}, {{4}, false}}, true},
      {"e, then DETACH y and m", {{{4}, false}, {{3, 0}, true}}, true},
      {"DETACH c, then DETACH x", {{{2}, true}, {{1}, true}}, true},
      {"m, then DETACH m", {{{0}, false}, {{0}, true}}, true},
  };
  std::vector<Case> cases = outcome_cases();
  Case large{"1,100 rows", 1100, {}, std::vector<std::vector<ResidentMergeOutcome>>(5)};
  for (std::uint32_t i = 0; i < 1100; ++i) {
    large.clauses[0].push_back(stored(i % 7));
    large.clauses[1].push_back(stored(i % 3));
    large.clauses[2].push_back(made(2000 + i));
    large.clauses[3].push_back(i % 2 == 0 ? stored(4) : stored(5));
    large.clauses[4].push_back(made(1000 + i / 2));
  }
  cases.push_back(large);
  const tensor::MetalDevice metal = device();
  const DetachImage image = detach_image(metal);
  ASSERT_TRUE(image.image);
  std::size_t said = 0, left = 0, stored_reached = 0, created_reached = 0, named_first = 0;
  for (const Case& c : cases)
    for (const Plan& plan : plans) {
      SCOPED_TRACE(c.name + ", DELETE " + plan.name);
      const ResidentMergeRequest q = request(c.rows);
      const ResidentMergeResult r = result_of(q, c);
      const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs, plan.deletes);
      ASSERT_TRUE(lifted) << lifted.error().message();
      const auto host = bm::lift_merge_result(q, *lifted, r, false, &image.reference);
      ASSERT_TRUE(host) << host.error().message();
      const auto blind = write_merge_lineage_on_device(metal, governor(), q, *lifted, r);
      ASSERT_TRUE(blind) << blind.error().message();
      if (plan.detaches_nodes) {
        EXPECT_TRUE(blind->deletes_left);
        EXPECT_TRUE(blind->delete_intents.empty());
        ++left;
      }
      const auto words =
          write_merge_lineage_on_device(metal, governor(), q, *lifted, r, nullptr, nullptr, &image.columns);
      ASSERT_TRUE(words) << words.error().message();
      EXPECT_FALSE(words->deletes_left);
      EXPECT_EQ(words->delete_intents, write_merge_delete_intents(host->delete_intents).value());
      if (!plan.detaches_nodes) {
        EXPECT_EQ(words->delete_intents, blind->delete_intents);
      }
      said += !host->delete_intents.empty();
      for (const auto& d : host->delete_intents) {
        if (d.incident_node) ++(d.binding.resident_row ? stored_reached : created_reached);
        if (d.kind == EntityKind::Relationship && d.binding.resident_row == 0u && !d.incident_node) ++named_first;
      }
    }
  EXPECT_EQ(left, 6 * cases.size());
  EXPECT_EQ(said, plans.size() * cases.size());
  // The walks reached stored and created relationships, and a row named
  // stored relationship 100 before a DETACH reached it.
  EXPECT_GT(stored_reached, 0u);
  EXPECT_GT(created_reached, 0u);
  EXPECT_GT(named_first, 0u);
}

// The first outcome case under `DETACH DELETE y` over the DETACH image,
// written by the kernels under `limit` with `columns` (none: without them).
struct DetachRun {
  tensor::MetalDevice metal = device();
  DetachImage image = detach_image(metal);
  Case c = outcome_cases().front();
  ResidentMergeRequest q = request(c.rows);
  ResidentMergeResult r = result_of(q, c);
  std::vector<bm::ResidentMergeDelete> deletes = {{{3}, true}};
  types::Result<bm::ResidentMergeLift> lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs, deletes);
  types::Result<MergeDeviceWords> write(std::uint64_t limit, const MergeDetachColumns* columns) const {
    return write_merge_lineage_on_device(metal, governor(limit), q, *lifted, r, nullptr, nullptr, columns);
  }
};

// A DETACH's relationships the image's columns cannot say: a flag neither 0
// nor 1 is refused, and columns shorter than the image's rows too.
TEST(MetalMergeLineage, ADetachOverDamagedColumnsIsRefused) {
  const DetachRun run;
  ASSERT_TRUE(run.image.image);
  ASSERT_TRUE(run.lifted) << run.lifted.error().message();
  MergeDetachColumns shorter = run.image.columns;
  shorter.relationship_rows += 1;
  const auto refused = run.write(UINT64_MAX, &shorter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
  auto bytes = run.image.image->edge_active->to_host_bytes();
  ASSERT_TRUE(bytes) << bytes.error().message;
  (*bytes)[2] = std::byte{2};
  auto flags = tensor::Tensor::from_bytes(*bytes, tensor::DType::U8, tensor::Device::metal(run.metal));
  ASSERT_TRUE(flags) << flags.error().message;
  const std::optional<tensor::Tensor> copy = std::move(*flags);
  MergeDetachColumns columns = run.image.columns;
  columns.active = &copy;
  const auto flagged = run.write(UINT64_MAX, &columns);
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().message(), "Metal bound DETACH read a relationship flag that is neither 0 nor 1");
}

// A walk past the governor's room leaves the DETACH's intents to the host's
// lift, where the same run without it is admitted; with room the kernels
// say them.
TEST(MetalMergeLineage, AWalkPastTheGovernorsRoomIsLeftToTheHost) {
  const DetachRun run;
  ASSERT_TRUE(run.image.image);
  ASSERT_TRUE(run.lifted) << run.lifted.error().message();
  // The least limit the run without the walk is admitted under.
  std::uint64_t lo = 0, hi = std::uint64_t{1} << 32;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (run.write(mid, nullptr)) hi = mid;
    else lo = mid + 1;
  }
  const auto tight = run.write(lo, &run.image.columns);
  ASSERT_TRUE(tight) << tight.error().message();
  EXPECT_TRUE(tight->deletes_left);
  EXPECT_TRUE(tight->delete_intents.empty());
  const auto roomy = run.write(UINT64_MAX, &run.image.columns);
  ASSERT_TRUE(roomy) << roomy.error().message();
  EXPECT_FALSE(roomy->deletes_left);
  EXPECT_FALSE(roomy->delete_intents.empty());
}

// Limits, numbers and seals a request built by hand, as the compiler would.
void seal(ResidentMergeRequest& q) {
  q.candidate_limits.assign(q.commands.size(), 64);
  execution::merge_test::number(q);
  const auto sealed = q.seal();
  ASSERT_TRUE(sealed) << sealed.error().message();
}

// `request` with ON CREATE / ON MATCH items on its MERGEs (property 1
// `seen`, label 1 `B`):
//   x ON CREATE SET x.seen = 'new', x:B ON MATCH SET x.seen = 7
//   y ON MATCH SET y.seen = true, y.seen = 'again' ON CREATE SET y:B
//   e ON CREATE SET e.seen = null ON MATCH SET e.seen = 2.5
// and, with `copied`, y ON CREATE SET y.seen = x.k too, beside
// x ON MATCH SET x.k = r.a (a row's value, which the body's words do not
// say, so the items go to the extension and the copy is not said).
ResidentMergeRequest request_with_sets(std::size_t rows, bool copied) {
  using V = types::ScalarValue;
  using execution::ResidentRowBoundMergeBranch;
  using execution::ResidentRowCreateValueInput;
  ResidentMergeRequest q = request(rows);
  q.property_names.push_back("seen");
  q.property_ids.push_back(types::PropertyId{2});
  q.property_names.push_back("note");
  q.property_ids.push_back(types::PropertyId{3});
  q.label_names.insert(q.label_names.end(), {"B", "C"});
  q.label_ids.insert(q.label_ids.end(), {types::LabelId{2}, types::LabelId{3}});
  const auto set = [&](std::uint16_t clause, ResidentRowBoundMergeBranch branch, std::uint16_t item, V value) {
    execution::ResidentRowBoundMergePropertySet s;
    s.source = ResidentRowCreateValueInput::of_literal(std::move(value));
    s.trigger = clause;
    s.property = 1;
    s.branch = branch;
    s.item = item;
    return s;
  };
  const auto label = [&](std::uint16_t clause, ResidentRowBoundMergeBranch branch, std::uint16_t item) {
    execution::ResidentRowBoundMergeLabelSet s;
    s.labels = {1, 2};
    s.trigger = clause;
    s.branch = branch;
    s.item = item;
    return s;
  };
  constexpr auto kCreate = ResidentRowBoundMergeBranch::OnCreate;
  constexpr auto kMatch = ResidentRowBoundMergeBranch::OnMatch;
  auto note = set(3, kMatch, 1, V::string("again"));
  note.property = 2;
  q.property_sets = {set(1, kCreate, 0, V::string("new")), set(1, kMatch, 0, V::integer(7)),
                     set(3, kMatch, 0, V::boolean(true)),  note,
                     set(4, kCreate, 0, V::null()),        set(4, kMatch, 0, V::float_(2.5))};
  q.label_sets = {label(3, kCreate, 0)};
  if (copied) {
    auto row = set(1, kMatch, 1, V::null());
    row.source = ResidentRowCreateValueInput::of_input(0);
    row.property = 2;
    auto copy = set(4, kMatch, 1, V::null());
    copy.entity = execution::ResidentMergeEntitySource{1, 0};
    copy.property = 2;
    q.property_sets.insert(q.property_sets.begin() + 2, row);
    q.property_sets.push_back(copy);
  }
  seal(q);
  return q;
}

// The kernels' conditional actions are the host's word for word: each row's
// branch (a creation of its own, or what it met: a stored entity, one an
// earlier row or clause made), each item in order on its target, literal
// texts laid out in action order, and a copy the request cannot say left
// unsaid.
TEST(MetalMergeLineage, TheKernelsActionsAreTheHosts) {
  const tensor::MetalDevice metal = device();
  std::size_t created = 0, matched = 0, unsaid = 0;
  for (const bool copied : {false, true}) {
    for (const Case& c : outcome_cases()) {
      SCOPED_TRACE(c.name + (copied ? ", copied" : ""));
      const ResidentMergeRequest q = request_with_sets(c.rows, copied);
      const ResidentMergeResult r = result_of(q, c);
      const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
      ASSERT_TRUE(lifted) << lifted.error().message();
      ASSERT_EQ(lifted->extension.has_value(), copied);
      const auto host = bm::lift_merge_result(q, *lifted, r);
      ASSERT_TRUE(host) << host.error().message();
      const auto items = merge_action_items(q, *lifted);
      ASSERT_TRUE(items);
      const auto said = write_merge_lineage_on_device(metal, governor(), q, *lifted, r, &*items);
      ASSERT_TRUE(said) << said.error().message();
      ASSERT_TRUE(said->actions);
      EXPECT_EQ(said->sets, write_merge_property_actions(host->property_actions).value());
      EXPECT_EQ(said->labels, write_merge_label_actions(host->label_actions).value());
      for (const auto& a : host->property_actions) {
        (a.branch == bm::ResidentRowBoundMergeBranch::OnCreate ? created : matched) += 1;
        unsaid += a.said ? 0 : 1;
      }
      // Without items the kernels write none.
      const auto bare = write_merge_lineage_on_device(metal, governor(), q, *lifted, r);
      ASSERT_TRUE(bare);
      EXPECT_FALSE(bare->actions);
      EXPECT_TRUE(bare->sets.words.empty() && bare->labels.words.empty());
    }
  }
  // The table reaches both branches and a value not said.
  EXPECT_GT(created, 0u);
  EXPECT_GT(matched, 0u);
  EXPECT_GT(unsaid, 0u);
}

// A copy of a property no conditional SET writes is the kernels' (the
// entity holds what its creation or its match gave it); one of a property
// a SET writes follows the writes, and stays the host's.
TEST(MetalMergeLineage, ACopyOfAPropertyASetWritesIsLeftToTheHost) {
  ResidentMergeRequest q = request_with_sets(2, false);
  const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
  ASSERT_TRUE(lifted) << lifted.error().message();
  EXPECT_TRUE(merge_action_items(q, *lifted));
  // ON MATCH SET y.seen = x.k in place of y.seen = true.
  q.property_sets[2].entity = execution::ResidentMergeEntitySource{1, 0};
  q.property_sets[2].source = execution::ResidentRowCreateValueInput::of_literal(types::ScalarValue::null());
  const auto copied = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
  ASSERT_TRUE(copied) << copied.error().message();
  ASSERT_FALSE(copied->extension);
  const auto items = merge_action_items(q, *copied);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->clauses[3].copies, 1u);
  // And ON MATCH SET x.k = 7 in place of x.seen = 7: the copy's property is
  // written.
  q.property_sets[1].property = 0;
  ASSERT_TRUE(q.seal());
  const auto written = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_FALSE(written->extension);
  EXPECT_FALSE(merge_action_items(q, *written));
}

// The kernels' copies are the host's word for word, or left to it where a
// row's value may be one another row's bindings fix: over the outcome
// table, copies of `k` on every branch from the MERGEs' own nodes, a node
// an earlier clause bound (the MATCH's, the first MERGE's, the CREATE's), a
// node bound only after the clause (not said) and the relationship, with
// integer inputs (a stored node matched by a number says none), text inputs
// (creations met by other rows say their creating row's value), and a
// MATCH keyed by nothing (its node's value may be a later MERGE's key on
// another row: left to the host).
TEST(MetalMergeLineage, TheKernelsCopiesAreTheHosts) {
  using V = types::ScalarValue;
  using execution::ResidentRowBoundMergeBranch;
  constexpr auto kCreate = ResidentRowBoundMergeBranch::OnCreate;
  constexpr auto kMatch = ResidentRowBoundMergeBranch::OnMatch;
  struct Variant {
    std::string name;
    bool texts = false;  // the inputs are texts
    bool bare = false;   // the MATCH keys by nothing
    bool first = false;  // only the first MERGE's copies
  };
  // The first MERGE's copies of the MATCH's node alone: that MERGE may have
  // met the node on another row before the actions run.
  const std::vector<Variant> variants = {{"integer inputs"},
                                         {"text inputs", true},
                                         {"a bare MATCH", true, true},
                                         {"a bare MATCH, the first MERGE's copies", true, true, true}};
  // The clause (its node or relationship the target), the branch and the
  // source slot; copy i writes property i + 1 from `k` (property 0).
  struct Copy {
    std::uint16_t clause;
    ResidentRowBoundMergeBranch branch;
    std::uint16_t from;
  };
  // In the body's order: by clause, branch and property.
  const std::vector<Copy> copies = {
      {1, kCreate, 0}, {1, kMatch, 1}, {1, kMatch, 3}, {1, kMatch, 0},  {3, kCreate, 1},
      {3, kCreate, 3}, {3, kMatch, 2}, {3, kMatch, 0}, {4, kCreate, 3}, {4, kMatch, 4},
  };
  const tensor::MetalDevice metal = device();
  std::size_t said = 0, unsaid = 0, left = 0;
  for (const Variant& v : variants) {
    for (const Case& c : outcome_cases()) {
      SCOPED_TRACE(v.name + ": " + c.name);
      ResidentMergeRequest q = request(c.rows);
      if (v.texts) same_texts(q, c.rows);
      if (v.bare) q.commands[0].keys.clear();
      for (std::size_t i = 0; i < copies.size(); ++i) {
        q.property_names.push_back("p" + std::to_string(i + 1));
        q.property_ids.push_back(types::PropertyId{static_cast<std::uint32_t>(i + 2)});
      }
      std::uint16_t item[5][2] = {};
      for (std::size_t i = 0; i < copies.size(); ++i) {
        const Copy& k = copies[i];
        if (v.first && k.clause != 1) continue;
        execution::ResidentRowBoundMergePropertySet s;
        s.source = execution::ResidentRowCreateValueInput::of_literal(V::null());
        s.entity = execution::ResidentMergeEntitySource{k.from, 0};
        s.trigger = k.clause;
        s.property = static_cast<std::uint16_t>(i + 1);
        s.branch = k.branch;
        s.item = item[k.clause][static_cast<int>(k.branch)]++;
        q.property_sets.push_back(s);
      }
      ASSERT_NO_FATAL_FAILURE(seal(q));
      const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
      ASSERT_TRUE(lifted) << lifted.error().message();
      ASSERT_FALSE(lifted->extension);
      const ResidentMergeResult r = result_of(q, c);
      const auto host = bm::lift_merge_result(q, *lifted, r);
      ASSERT_TRUE(host) << host.error().message();
      const auto items = merge_action_items(q, *lifted);
      ASSERT_TRUE(items);
      const auto words = write_merge_lineage_on_device(metal, governor(), q, *lifted, r, &*items);
      ASSERT_TRUE(words) << words.error().message();
      if (words->actions_left) {
        EXPECT_FALSE(words->actions);
        EXPECT_TRUE(words->sets.words.empty() && words->labels.words.empty());
        EXPECT_TRUE(v.bare);
        ++left;
        continue;
      }
      ASSERT_TRUE(words->actions);
      EXPECT_EQ(words->sets, write_merge_property_actions(host->property_actions).value());
      for (const auto& a : host->property_actions) (a.said ? said : unsaid) += 1;
    }
  }
  EXPECT_GT(said, 0u);
  EXPECT_GT(unsaid, 0u);
  EXPECT_GT(left, 0u);
}

// The kernels' property column values are the host's word for word, or
// left to it where a row's value may be one another row's bindings fix:
// over the outcome table, columns of the two MERGEs' nodes, the CREATE's,
// the relationship's and the MATCH's, with integer inputs (a creation met
// by a later row says its creating row's), text inputs, a
// literal key, a MATCH keyed by nothing (its node's value may come from a
// MERGE of another row), and ON CREATE / ON MATCH items on another
// property beside them.
TEST(MetalMergeLineage, TheKernelsKnownValuesAreTheHosts) {
  using V = types::ScalarValue;
  struct Variant {
    std::string name;
    bool texts = false;    // the inputs are texts
    bool literal = false;  // the first MERGE keys by the same text as a literal
    bool bare = false;     // the MATCH keys by nothing
    bool sets = false;     // with the ON CREATE / ON MATCH items
    bool written = false;  // the first MERGE's items write a column's property
  };
  const std::vector<Variant> variants = {
      {"integer inputs"},
      {"text inputs", true},
      {"a literal key", true, true},
      {"a MATCH keyed by nothing", true, false, true},
      {"with conditional SETs of another property", false, false, false, true},
      {"a column its clause's SETs write", false, false, false, false, true},
      {"a column its clause's SETs write, text inputs", true, false, false, false, true},
  };
  const tensor::MetalDevice metal = device();
  std::size_t said = 0, unsaid = 0, left = 0, written = 0;
  for (const Variant& v : variants) {
    for (const Case& c : outcome_cases()) {
      SCOPED_TRACE(v.name + ": " + c.name);
      ResidentMergeRequest q = v.sets ? request_with_sets(c.rows, false) : request(c.rows);
      if (v.texts) same_texts(q, c.rows);
      if (v.literal) q.commands[1].keys = {{execution::ResidentRowCreateValueInput::of_literal(V::string("same")), 0}};
      if (v.bare) q.commands[0].keys.clear();
      for (const std::uint16_t slot : {0, 1, 2, 3, 4})
        q.outputs.push_back(execution::ResidentMergeOutput{"k" + std::to_string(slot), slot, 0});
      if (v.written) {
        // x ON CREATE SET x.seen = 'new' ON MATCH SET x.seen = 7, RETURN
        // x.seen: a row's entity holds the last row's write on it, or none.
        q.property_names.push_back("seen");
        q.property_ids.push_back(types::PropertyId{2});
        for (const auto branch :
             {execution::ResidentRowBoundMergeBranch::OnCreate, execution::ResidentRowBoundMergeBranch::OnMatch}) {
          execution::ResidentRowBoundMergePropertySet s;
          s.source = execution::ResidentRowCreateValueInput::of_literal(
              branch == execution::ResidentRowBoundMergeBranch::OnCreate ? V::string("new") : V::integer(7));
          s.trigger = 1;
          s.property = 1;
          s.branch = branch;
          q.property_sets.push_back(s);
        }
        q.outputs.push_back(execution::ResidentMergeOutput{"seen", 1, 1});
      }
      ASSERT_NO_FATAL_FAILURE(seal(q));
      const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
      ASSERT_TRUE(lifted) << lifted.error().message();
      const auto host = bm::lift_merge_result(q, *lifted, result_of(q, c));
      ASSERT_TRUE(host) << host.error().message();
      const auto known = merge_known_columns(q, *lifted);
      ASSERT_FALSE(lifted->extension);
      ASSERT_TRUE(known);
      const auto words =
          write_merge_lineage_on_device(metal, governor(), q, *lifted, result_of(q, c), nullptr, &*known);
      ASSERT_TRUE(words) << words.error().message();
      if (!words->values) {
        // An entity of neither provenance (one no validated run binds) has
        // no place to file a write on.
        bool neither = false;
        for (const auto* stages : {&host->node_lineage, &host->relationship_lineage})
          for (const auto& stage : *stages)
            for (const auto& e : stage.entries) neither = neither || (!e.binding.origin && !e.binding.resident_row);
        EXPECT_TRUE(words->values_left);
        EXPECT_TRUE(v.bare || (v.written && neither));
        ++left;
        continue;
      }
      const auto outputs = merge_output_shapes(lifted->request.body.outputs);
      const auto expected = write_merge_values(outputs, host->work_rows.size(), host->columns).value();
      EXPECT_EQ(words->values->words, expected.words);
      EXPECT_EQ(words->values->texts, expected.texts);
      for (const auto& column : host->columns)
        for (const std::uint8_t mark : std::get<bm::ResidentRowBoundScalarsColumn>(column).said)
          (mark ? said : unsaid) += 1;
      if (v.written)
        for (const std::uint8_t mark : std::get<bm::ResidentRowBoundScalarsColumn>(host->columns.back()).said)
          written += mark;
    }
  }
  EXPECT_GT(said, 0u);
  EXPECT_GT(unsaid, 0u);
  EXPECT_GT(left, 0u);
  EXPECT_GT(written, 0u);
}

// A column whose property a conditional SET writes follows the writes in
// stage order. The kernels say it where only the binding clause's own
// literal items write it and no key matches by it after them (an entity's
// last write is then its value); else the host does.
TEST(MetalMergeLineage, WhichWrittenColumnsTheKernelsSay) {
  using V = types::ScalarValue;
  struct Row {
    std::string name;
    std::uint16_t slot, property;
    std::vector<std::size_t> sets;         // request_with_sets' items kept, by place
    std::optional<std::uint32_t> written;  // none: left to the host
    bool write_key = false;                // and x ON CREATE SET x.k = 'z'
    bool copy = false;                     // the kept ON MATCH item a copy of m.k
  };
  // request_with_sets' items: x.seen 'new' | 7, y.seen true, y.note
  // 'again', e.seen null | 2.5.
  const std::vector<Row> rows = {
      {"seen, written by three clauses", 1, 1, {0, 1, 2, 3, 4, 5}, std::nullopt},
      {"a key no SET writes", 1, 0, {0, 1, 2, 3, 4, 5}, 0},
      {"seen, written by its own clause alone", 1, 1, {0, 1, 3}, 1},
      {"note, its clause's, beside seen of three", 3, 2, {0, 1, 2, 3, 4, 5}, 1},
      {"a key a later MERGE matches by", 1, 0, {0, 1}, std::nullopt, true},
      {"seen, a copy among its writes", 1, 1, {0, 1}, std::nullopt, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResidentMergeRequest q = request_with_sets(2, false);
    std::vector<execution::ResidentRowBoundMergePropertySet> kept;
    for (const std::size_t i : row.sets) kept.push_back(q.property_sets[i]);
    if (row.write_key) {
      kept.front().property = 0;
      kept.front().source = execution::ResidentRowCreateValueInput::of_literal(V::string("z"));
    }
    if (row.copy) {
      kept.back().entity = execution::ResidentMergeEntitySource{0, 0};
      kept.back().source = execution::ResidentRowCreateValueInput::of_literal(V::null());
    }
    // Items numbered in list order per clause and branch.
    std::uint16_t item[5][2] = {};
    for (auto& s : kept) s.item = item[s.trigger][static_cast<int>(s.branch)]++;
    q.property_sets = kept;
    q.outputs.push_back(execution::ResidentMergeOutput{"c", row.slot, row.property});
    execution::merge_test::number(q);
    ASSERT_TRUE(q.seal());
    const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
    ASSERT_TRUE(lifted) << lifted.error().message();
    ASSERT_FALSE(lifted->extension);
    const auto known = merge_known_columns(q, *lifted);
    ASSERT_EQ(known.has_value(), row.written.has_value());
    if (known) {
      EXPECT_EQ(known->written, *row.written);
    }
  }
}

TEST(MetalMergeLineage, ACreationOutsideTheStatementsIdentitiesIsRefused) {
  const Case c{"", 1, {}, {{stored(0)}, {made(9)}, {made(11)}, {stored(1)}, {made(20)}}};
  const ResidentMergeRequest q = request(1);
  const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
  ASSERT_TRUE(lifted);
  const auto said = write_merge_lineage_on_device(device(), governor(), q, *lifted, result_of(q, c));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().code(), ErrorCode::Internal);
  EXPECT_EQ(said.error().message(), "Metal bound lineage of command 1 names a creation outside the statement's");
}

TEST(MetalMergeLineage, ScratchPastTheGovernorsLimitIsRefusedBeforeAnyWork) {
  const Case c{"", 1, {}, {{stored(0)}, {made(10)}, {made(11)}, {stored(1)}, {made(20)}}};
  const ResidentMergeRequest q = request(1);
  const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
  ASSERT_TRUE(lifted);
  const auto expected = governor(64).reserve_scratch(1 << 20);
  ASSERT_FALSE(expected);
  const auto said = write_merge_lineage_on_device(device(), governor(64), q, *lifted, result_of(q, c));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().code(), expected.error().code());
  EXPECT_TRUE(write_merge_lineage_on_device(device(), governor(1 << 20), q, *lifted, result_of(q, c)));
}

TEST(MetalMergeLineage, TheReadSetIsTheHostsWordsOrRefused) {
  using D = execution::ResidentMutationReadDependency;
  const auto read = [](EntityKind kind, std::uint32_t row) {
    D d;
    d.kind = kind;
    d.row = row;
    return d;
  };
  const tensor::MetalDevice metal = device();
  const std::vector<std::vector<D>> sound = {
      {},
      {read(EntityKind::Node, 3)},
      {read(EntityKind::Relationship, 0), read(EntityKind::Relationship, 9)},
      {read(EntityKind::Node, 0), read(EntityKind::Node, 7), read(EntityKind::Relationship, 2)},
  };
  for (std::size_t i = 0; i < sound.size(); ++i) {
    const auto said = write_merge_reads_on_device(metal, governor(), sound[i]);
    ASSERT_TRUE(said) << i << ": " << said.error().message();
    EXPECT_EQ(*said, write_merge_reads(sound[i]).value()) << i;
  }
  const std::vector<std::vector<D>> unsound = {
      {read(EntityKind::Node, 4), read(EntityKind::Node, 4)},
      {read(EntityKind::Node, 5), read(EntityKind::Node, 1)},
      {read(EntityKind::Relationship, 0), read(EntityKind::Node, 1)},
  };
  for (std::size_t i = 0; i < unsound.size(); ++i) {
    const auto said = write_merge_reads_on_device(metal, governor(), unsound[i]);
    ASSERT_FALSE(said) << i;
    EXPECT_EQ(said.error().code(), ErrorCode::Internal) << i;
    EXPECT_EQ(said.error().message(), "Metal bound reads are not ascending, nodes first") << i;
  }
}

}  // namespace
}  // namespace qv::gpu::merge_lineage_test
