// The MERGE of row-bound nodes on the device: its result is the CPU
// reference's (Metal-stamped) and passes the publication check, over
// stored and new keys, keys two rows of one batch share, keys several
// stored nodes hold, several keys, text keys (prefixes of each other, empty,
// not ASCII, of another case), float keys against stored integers and
// stored floats (whole ones, both zeros, fractions), keys of another
// kind than the stored one, a property stored in several kinds,
// constant keys, labels no node carries, conditional SETs (copies of the
// keys among them) and a write layer the statement does not read; what the
// device would answer otherwise is refused before anything is built.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_bound_merge_result.h"
#include "execution/backend/resident_merge.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/merge_builders.h"
#include "gpu/metal/merge_final_rows_check.h"
#include "gpu/metal/merge_programs.h"
#include "graph/index/index_key.h"

namespace qv::gpu::merge_programs_test {
namespace {

using namespace testing;
using execution::ResidentMergeRequest;
using execution::ResidentMergeResult;
using execution::ResidentRowBoundMergeBranch;
using execution::ResidentRowBoundMergePropertySet;
using execution::ResidentRowCreateValueInput;
using types::ErrorCode;
using Command = execution::ResidentRowBoundRelationshipCommand;
using V = types::ScalarValue;

constexpr std::uint64_t kL = 1, kDup = 2;
constexpr std::uint64_t kId = 1, kK = 2, kSeen = 3, kName = 4, kMixed = 5, kFloat = 6, kFlag = 7;

// Texts that differ by a suffix, a trailing space, a case or nothing.
const char* const kNames[] = {"ann", "anna", "annabel", "", "Zo\u00eb", "\u65e5\u672c", "ann ", "Ann"};

// :L nodes with id 0..19 (INT64_MIN for row 19), k = id % 3 and a name
// (each of kNames twice or more), one dead and one of another layer; three
// :Dup nodes of one id and name, k 1, 2 and 1; a property held as an
// integer, a text, a float or a Boolean by turns; a float (r / 2, -0.0 for
// row 1) and a Boolean (true every third row) on the :L nodes; `edges`
// between them.
types::Rc<graph::GraphSnapshot> graph_of(const std::vector<EdgeSpec>& edges = {}) {
  std::vector<NodeSpec> nodes;
  for (std::uint32_t r = 0; r < 20; ++r) {
    const std::int64_t id = r == 19 ? INT64_MIN : r;
    // The mixed property: an integer, a text, a whole float or a fraction
    // by turns, a Boolean on row 15.
    const V mixed = r == 15      ? V::boolean(true)
                    : r % 4 == 0 ? V::integer(r)
                    : r % 4 == 1 ? V::string(std::to_string(r))
                    : r % 4 == 2 ? V::float_(r)
                                 : V::float_(r + 0.5);
    nodes.push_back(
        {100 + std::uint64_t{r},
         {kL},
         {prop(kId, i64(id)), prop(kK, i64(r % 3)), prop(kName, V::string(kNames[r % 8])), prop(kMixed, mixed),
          prop(kFloat, V::float_(r == 1 ? -0.0 : r * 0.5)), prop(kFlag, V::boolean(r % 3 == 0))}});
  }
  nodes[4].live = 0;
  nodes[6].layer = types::Layer::KNOWLEDGE;
  for (std::uint64_t d = 0; d < 3; ++d)
    nodes.push_back({200 + d, {kDup}, {prop(kId, i64(1)), prop(kK, i64(1 + d % 2)), prop(kName, V::string("dup"))}});
  return make_snapshot(nodes, edges);
}

struct Shape {
  std::vector<std::vector<std::optional<V>>> rows;  // per row the values of input keys id, k
  std::vector<ResidentRowCreateValueInput> keys;    // of properties id, k in turn
  std::vector<std::optional<types::LabelId>> labels = {types::LabelId{kL}};
  bool sets = false;  // ON CREATE SET n.seen = r.id ON MATCH SET n.seen = 0
  types::Layer write_layer = types::Layer::OBSERVED;
  std::uint64_t first_property = kId;  // the property of the first key
};

// With `returns`, the statement returns its node's two key properties
// (`RETURN n.id, n.k`); with `copies`, its SETs copy them in place of the
// shape's (`ON CREATE SET n.seen = n.id ON MATCH SET n.seen = n.k`).
ResidentMergeRequest request(const execution::ResidentReference& image, const types::ProjectId& project, const Shape& s,
                             bool returns = false, bool copies = false) {
  ResidentMergeRequest q;
  q.project = project;
  q.expected_bookmark = image.bookmark;
  q.expected_graph_revision = image.graph_revision;
  q.expected_layout_version = image.layout_version;
  q.input_keys = {"id", "k"};
  for (const auto& row : s.rows) {
    for (std::uint16_t j = 0; j < row.size(); ++j)
      if (row[j]) q.inputs.add(j, *row[j]);
    q.inputs.end_row();
  }
  q.property_names = {"id", "k", "seen"};
  q.property_ids = {types::PropertyId{s.first_property}, types::PropertyId{kK}, types::PropertyId{kSeen}};
  for (std::size_t l = 0; l < s.labels.size(); ++l) {
    q.label_names.push_back("L" + std::to_string(l));
    q.label_ids.push_back(s.labels[l]);
  }
  Command k;
  k.kind = Command::Kind::MergeNode;
  for (std::uint16_t l = 0; l < s.labels.size(); ++l) k.labels.push_back(l);
  for (std::uint16_t j = 0; j < s.keys.size(); ++j) k.keys.push_back({s.keys[j], j});
  q.commands = {k};
  if (s.sets) {
    ResidentRowBoundMergePropertySet on_create, on_match;
    on_create.source = ResidentRowCreateValueInput::of_input(0);
    on_create.property = 2;
    on_match.source = ResidentRowCreateValueInput::of_literal(V::integer(0));
    on_match.property = 2;
    on_match.branch = ResidentRowBoundMergeBranch::OnMatch;
    q.property_sets = {on_create, on_match};
  }
  if (copies) {
    ResidentRowBoundMergePropertySet on_create, on_match;
    on_create.source = on_match.source = ResidentRowCreateValueInput::of_literal(V::null());
    on_create.entity = execution::ResidentMergeEntitySource{0, 0};
    on_create.property = 2;
    on_match.entity = execution::ResidentMergeEntitySource{0, 1};
    on_match.property = 2;
    on_match.branch = ResidentRowBoundMergeBranch::OnMatch;
    q.property_sets = {on_create, on_match};
    // One bound a clause, as the record says them, over the image's nodes.
    q.candidate_limits.assign(q.commands.size(), 64);
    q.capacities.node_domain = image.node_count;
  }
  if (returns) q.outputs = {{"id", 0, 0}, {"k", 0, 1}};
  execution::merge_test::frame(q);
  q.read_layers = 0x01;
  q.write_layer = s.write_layer;
  q.node_id_origin = 5000;
  EXPECT_TRUE(q.seal());
  return q;
}

const ResidentRowCreateValueInput kRowId = ResidentRowCreateValueInput::of_input(0);
const ResidentRowCreateValueInput kRowK = ResidentRowCreateValueInput::of_input(1);

std::vector<std::optional<V>> row(std::optional<std::int64_t> id, std::optional<std::int64_t> k = std::nullopt) {
  return {id ? std::optional(V::integer(*id)) : std::optional(V::null()),
          k ? std::optional(V::integer(*k)) : std::nullopt};
}

std::vector<std::optional<V>> num(double id, std::optional<std::int64_t> k = std::nullopt) {
  return {V::float_(id), k ? std::optional(V::integer(*k)) : std::nullopt};
}

std::vector<std::optional<V>> text(const char* id, std::optional<std::int64_t> k = std::nullopt) {
  return {V::string(id), k ? std::optional(V::integer(*k)) : std::nullopt};
}

TEST(MetalMerge, AnswersAsTheReference) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const Shape cases[] = {
      // Stored keys, new ones, a new key twice, a dead and an unread node's
      // keys (new to the statement), INT64_MIN.
      {{row(3), row(50), row(50), row(4), row(6), row(INT64_MIN), row(51)}, {kRowId}},
      {{row(3), row(50), row(50), row(2)}, {kRowId}, {types::LabelId{kL}}, true},
      // Several keys: the first key stored with another second creates, a
      // later row meets what it created.
      {{row(5, 2), row(5, 1), row(5, 1), row(7, 1), row(60, 0), row(60, 1), row(60, 0)}, {kRowId, kRowK}},
      // A constant key on one empty row, and on several rows.
      {{{}}, {ResidentRowCreateValueInput::of_literal(V::integer(8))}},
      {{{}, {}}, {ResidentRowCreateValueInput::of_literal(V::integer(900))}, {types::LabelId{kL}}, true},
      // A label the catalog does not know: every row meets only what earlier
      // rows created.
      {{row(1), row(1), row(2)}, {kRowId}, {std::nullopt}},
      // A label beside one no node carries.
      {{row(1), row(1)}, {kRowId}, {types::LabelId{kL}, types::LabelId{77}}},
      // Several stored matches bind a work row each; a later row of one of
      // their keys, and a key of two stored nodes whose second key tells
      // them apart.
      {{row(2), row(1), row(5), row(1)}, {kRowId}, {types::LabelId{kDup}}, true},
      {{row(1, 1), row(1, 2)}, {kRowId, kRowK}, {types::LabelId{kDup}}},
      // Created nodes in a layer the statement does not read: two rows of
      // one key create two nodes.
      {{row(70), row(70), row(3)}, {kRowId}, {types::LabelId{kL}}, false, types::Layer::KNOWLEDGE},
      // Text keys: each stored text once or twice (a dead and an unread
      // node's aside), texts no node holds (twice), and texts a byte or a
      // case away from stored ones.
      {{text("ann"), text("anna"), text("annabel"), text(""), text("Zo\u00eb"), text("\u65e5\u672c"), text("ann "),
        text("Ann"), text("nobody"), text("nobody"), text("an"), text("ANN"), text("Zoe")},
       {kRowId},
       {types::LabelId{kL}},
       true,
       types::Layer::OBSERVED,
       kName},
      // Several stored nodes of one text, told apart by a second key.
      {{text("dup"), text("dup", 2), text("dup", 1)},
       {kRowId},
       {types::LabelId{kDup}},
       true,
       types::Layer::OBSERVED,
       kName},
      {{text("dup", 1), text("dup", 2), text("dup", 0)},
       {kRowId, kRowK},
       {types::LabelId{kDup}},
       false,
       types::Layer::OBSERVED,
       kName},
      // Without labels: every visible node of the key, whatever its
      // labels; a new key created once for two rows.
      {{row(3), row(1), row(70), row(70)}, {kRowId}, {}, true},
      {{text("ann"), text("dup"), text("nobody"), text("nobody")}, {kRowId}, {}, true, types::Layer::OBSERVED, kName},
      // Booleans: each stored one, several nodes a row (bound a work row
      // each), a key of another kind that reads as one; a Boolean key
      // where integers are stored equals none and creates once.
      {{{V::boolean(true), std::nullopt}, {V::boolean(false), std::nullopt}, row(1)},
       {kRowId},
       {types::LabelId{kL}},
       true,
       types::Layer::OBSERVED,
       kFlag},
      {{{V::boolean(true), std::nullopt}, {V::boolean(true), std::nullopt}}, {kRowId}},
      // A text key where integers are stored, an integer where texts are:
      // neither equals the other.
      {{text("3"), text("3")}, {kRowId}},
      {{row(3), row(0)}, {kRowId}, {types::LabelId{kL}}, false, types::Layer::OBSERVED, kName},
      // Float keys against integers: a whole one matches its integer, a
      // fraction creates (once for two rows).
      {{num(3.0), num(-0.0), num(2.5), num(2.5), row(3)}, {kRowId}, {types::LabelId{kL}}, true},
      // Against floats: integer and whole float keys match whole floats,
      // 0 both zeros, a fraction its node; new fractions and integers
      // create.
      {{row(0), num(0.0), num(-0.0), row(2), num(2.0), num(1.5), num(0.5), num(7.25), num(7.25), row(300)},
       {kRowId},
       {types::LabelId{kL}},
       true,
       types::Layer::OBSERVED,
       kFloat},
      // A property stored as integers, texts, floats and a Boolean: each key
      // meets its own kind's equal (an integer a whole float too), never a
      // text of its digits nor a number of a text's; a dead and an unread
      // node's keys and a new key twice create.
      {{row(0),
        row(2),
        num(2.0),
        num(3.5),
        text("1"),
        text("0"),
        row(1),
        {V::boolean(true), std::nullopt},
        {V::boolean(false), std::nullopt},
        num(7.5),
        row(4),
        row(6),
        row(99),
        row(99),
        text("x"),
        text("x")},
       {kRowId},
       {types::LabelId{kL}},
       true,
       types::Layer::OBSERVED,
       kMixed},
      // The same with a second key and without labels.
      {{row(8, 2), row(8, 1), text("9", 0), num(10.0, 1), num(10.0, 1)},
       {kRowId, kRowK},
       {},
       false,
       types::Layer::OBSERVED,
       kMixed},
  };
  const execution::DeviceMemoryGovernor g = governor();
  const types::CancellationToken cancel;
  // Each case three times: alone, returning its node's key properties, and
  // returning them with copies of them, which requests in the record's own
  // words (a key of the row's one value, no row-value SET) leave to the
  // kernels.
  std::size_t own_words = 0;
  for (std::size_t n = 0; n < 3 * std::size(cases); ++n) {
    const std::size_t c = n % std::size(cases);
    const bool copies = n >= 2 * std::size(cases);
    const ResidentMergeRequest q = request(*reference, p.project, cases[c], n >= std::size(cases), copies);
    if (copies) {
      const auto lifted = execution::bound_merge::lift(q, execution::bound_merge::Sealing::Skip,
                                                       execution::bound_merge::Rows::AsInputs);
      ASSERT_TRUE(lifted) << n << ": " << lifted.error().message();
      own_words += lifted->extension ? 0 : 1;
    }
    auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
    ASSERT_TRUE(host) << n << ": " << host.error().message();
    auto device = execute_metal_merge(p.device, g, *p.image, *reference, q, cancel);
    ASSERT_TRUE(device) << n << ": " << device.error().message();
    execution::merge_test::expect_device_result_is_the_references(*device, *host, q, reference->node_count,
                                                                  reference->edge_count, n);
    merge_test::expect_final_rows_are_the_references(p.device, *device, *host, q, reference->node_count,
                                                     reference->edge_count, n);
    merge_test::expect_payload_is_the_references(p.device, *p.reference, *device, q, *reference, n);
  }
  EXPECT_GT(own_words, 0u);
}

// The graph with an equality index on (L, id) as a capture holds it, its
// postings from the stored ids (the dead and the unread node's among
// them), and on (L, name); `damage` edits the id index's postings first.
Pair indexed_pair_of(const types::Rc<graph::GraphSnapshot>& g,
                     const std::function<void(graph::ScalarPostingImage&)>& damage = {}) {
  mtl::DeviceOptions o;
  o.strict = true;
  Pair p{tensor::MetalDevice::over(mtl::Device::create(o)), nullptr,
         std::make_unique<execution::CpuBackend>(governor())};
  execution::ResidentProjectImage image = image_of(g, p.project, types::Bookmark{1, 1});
  // graph_of's :L rows 0..19 hold id r, row 19 INT64_MIN.
  std::map<std::int64_t, std::vector<std::uint32_t>> ids;
  for (std::uint32_t r = 0; r < 20; ++r) ids[r == 19 ? INT64_MIN : r].push_back(r);
  graph::DerivedIndexDeviceImage d;
  d.name = "l_id";
  d.label = types::LabelId{kL};
  d.properties = {types::PropertyId{kId}};
  d.postings.key_offsets.push_back(0);
  d.postings.posting_offsets.push_back(0);
  for (const auto& [id, rows] : ids) {
    graph::encode_compact_key(d.postings.key_bytes, graph::IndexKey::integer(id));
    d.postings.key_offsets.push_back(static_cast<std::uint32_t>(d.postings.key_bytes.size()));
    d.postings.posting_rows.insert(d.postings.posting_rows.end(), rows.begin(), rows.end());
    d.postings.posting_offsets.push_back(static_cast<std::uint32_t>(d.postings.posting_rows.size()));
  }
  if (damage) damage(d.postings);
  image.indexes.indexes.push_back(std::move(d));
  // And on (L, name): the :L rows' names, bytewise ascending.
  std::map<std::string, std::vector<std::uint32_t>> names;
  for (std::uint32_t r = 0; r < 20; ++r) names[kNames[r % 8]].push_back(r);
  graph::DerivedIndexDeviceImage t;
  t.name = "l_name";
  t.label = types::LabelId{kL};
  t.properties = {types::PropertyId{kName}};
  t.postings.key_offsets.push_back(0);
  t.postings.posting_offsets.push_back(0);
  for (const auto& [name, rows] : names) {
    graph::encode_compact_key(t.postings.key_bytes, graph::IndexKey::string(name));
    t.postings.key_offsets.push_back(static_cast<std::uint32_t>(t.postings.key_bytes.size()));
    t.postings.posting_rows.insert(t.postings.posting_rows.end(), rows.begin(), rows.end());
    t.postings.posting_offsets.push_back(static_cast<std::uint32_t>(t.postings.posting_rows.size()));
  }
  image.indexes.indexes.push_back(std::move(t));
  auto up = GpuResident::upload(image, tensor::Device::metal(p.device));
  EXPECT_TRUE(up) << up.error().message();
  if (up) p.image = std::make_shared<const GpuResident>(std::move(*up));
  EXPECT_TRUE(p.reference->admit_project(std::move(image)));
  return p;
}

// Integer keys an index answers: the device searches the index's keys and
// answers as the reference, which probes the same index, over stored keys
// (INT64_MIN among them), new keys, a dead and an unread node's keys, two
// keys, keys of other kinds and a second label beside the indexed one; text
// keys through a text index. The last two repeat the integer and the text
// keys over many rows, whose answers the host checks in blocks side by
// side.
TEST(MetalMerge, AnswersThroughAnIndexAsTheReference) {
  const Pair p = indexed_pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  ASSERT_TRUE(reference->image != nullptr && reference->image->indexes.indexes.size() == 2);
  std::vector<Shape> cases = {
      {{row(3), row(50), row(50), row(4), row(6), row(INT64_MIN), row(19), row(51)},
       {kRowId},
       {types::LabelId{kL}},
       true},
      {{row(5, 2), row(5, 1), row(5, 1), row(60, 0)}, {kRowId, kRowK}},
      {{text("3"), num(3.0), num(2.5), {V::boolean(true), std::nullopt}, row(2)}, {kRowId}},
      {{row(1), row(2), row(2)}, {kRowId}, {types::LabelId{kL}, types::LabelId{kDup}}},
      {{{}, {}}, {ResidentRowCreateValueInput::of_literal(V::integer(8))}, {types::LabelId{kL}}, true},
      // Text keys through the name index: each stored text (on several
      // nodes, dead and unread ones among them), texts a byte, a case or a
      // suffix away, a text no node holds twice; an integer key beside
      // them (the pass over the rows answers that clause).
      {{text("ann"), text("anna"), text("annabel"), text(""), text("Zo\u00eb"), text("\u65e5\u672c"), text("ann "),
        text("Ann"), text("an"), text("ANN"), text("nobody"), text("nobody")},
       {kRowId},
       {types::LabelId{kL}},
       true,
       types::Layer::OBSERVED,
       kName},
      {{text("ann"), row(3)}, {kRowId}, {types::LabelId{kL}}, false, types::Layer::OBSERVED, kName},
      {{text("anna", 1), text("anna", 2), text("", 0)},
       {kRowId, kRowK},
       {types::LabelId{kL}},
       false,
       types::Layer::OBSERVED,
       kName},
  };
  for (const std::size_t c : {std::size_t{0}, std::size_t{5}}) {
    Shape many = cases[c];
    for (int copy = 0; copy < 150; ++copy)
      many.rows.insert(many.rows.end(), cases[c].rows.begin(), cases[c].rows.end());
    cases.push_back(std::move(many));
  }
  const execution::DeviceMemoryGovernor g = governor();
  const types::CancellationToken cancel;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const ResidentMergeRequest q = request(*reference, p.project, cases[c]);
    auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
    ASSERT_TRUE(host) << c << ": " << host.error().message();
    auto device = execute_metal_merge(p.device, g, *p.image, *reference, q, cancel);
    ASSERT_TRUE(device) << c << ": " << device.error().message();
    EXPECT_EQ(device->outcomes, host->outcomes) << c;
    EXPECT_EQ(device->lineage, host->lineage) << c;
    EXPECT_EQ(device->read_dependencies, host->read_dependencies) << c;
    ASSERT_EQ(device->receipts.size(), host->receipts.size()) << c;
    EXPECT_TRUE(ResidentMergeResult::validate_for_publication(*device, q, execution::ResidentMutationBackend::Metal,
                                                              reference->node_count, reference->edge_count))
        << c;
  }
}

// Postings whose offsets leave the posted rows fail as the reference
// fails, asked after many cleanly answered keys (so the host checks them in
// blocks side by side, reading ahead of each check): a key's end far past
// the posted rows (and the next key's begin with it), and a key's begin
// past its end.
TEST(MetalMerge, DamagedIndexPostingsFailAsOnTheReference) {
  // The id index's keys ascend from INT64_MIN: key k + 1 is id k.
  const std::vector<std::pair<const char*, std::function<void(graph::ScalarPostingImage&)>>> damages = {
      {"end far past", [](graph::ScalarPostingImage& s) { s.posting_offsets[5] = 0x7fffffffu; }},
      {"begin past end", [](graph::ScalarPostingImage& s) { std::swap(s.posting_offsets[4], s.posting_offsets[5]); }},
  };
  const types::CancellationToken cancel;
  for (const auto& [name, damage] : damages) {
    const Pair p = indexed_pair_of(graph_of(), damage);
    ASSERT_TRUE(p.image) << name;
    const auto reference = p.reference->resident(p.project);
    ASSERT_TRUE(reference) << name;
    Shape shape{{}, {kRowId}, {types::LabelId{kL}}, true};
    for (int copy = 0; copy < 300; ++copy)
      for (const std::int64_t id : {0, 1, 2, 5, 50}) shape.rows.push_back(row(id));
    shape.rows.push_back(row(3));
    shape.rows.push_back(row(4));
    const ResidentMergeRequest q = request(*reference, p.project, shape);
    auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
    ASSERT_FALSE(host) << name;
    auto device = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_FALSE(device) << name;
    EXPECT_EQ(device.error().code(), ErrorCode::CorruptStorage) << name;
    EXPECT_EQ(device.error().code(), host.error().code()) << name;
    EXPECT_EQ(device.error().message(), host.error().message()) << name;
  }
}

// A fresh identity the image holds (the image moved on) fails as the
// reference fails: the same code and text.
TEST(MetalMerge, AnIdentityTheImageHoldsConflictsAsOnTheReference) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  ResidentMergeRequest q = request(*reference, p.project, {{row(3), row(50)}, {kRowId}});
  q.node_id_origin = 100;
  ASSERT_TRUE(q.seal());
  const types::CancellationToken cancel;
  auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
  ASSERT_FALSE(host);
  auto device = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().code(), ErrorCode::TransactionConflict);
  EXPECT_EQ(device.error().code(), host.error().code());
  EXPECT_EQ(device.error().message(), host.error().message());
}

// `UNWIND $rows AS r MERGE (n:L {id: r.id}) DETACH DELETE n` over :L nodes
// with relationships (0 -> 1, a self-loop at 2, 3 -> 0, a dead 5 -> 7, 8 ->
// 9 at no merged node, 1 -> 3): the device's payload, its kernels reading
// the image's relationship columns, is the CPU reference's field for field
// (a relationship two merged nodes share under the earlier row, a node
// merged twice, a created node), and the payload's check over the image
// accepts it.
TEST(MetalMerge, ADetachedNodesRelationshipsInThePayloadAreTheReferences) {
  const Pair p =
      pair_of(graph_of({{900, 0, 1}, {901, 2, 2}, {902, 3, 0}, {903, 5, 7, 1, 0}, {904, 8, 9}, {905, 1, 3}}));
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  namespace bm = execution::bound_merge;
  const std::vector<bm::ResidentMergeDelete> deletes = {{{0}, true}};
  const ResidentMergeRequest q =
      request(*reference, p.project, {{row(1), row(3), row(50), row(2), row(1), row(5), row(0)}, {kRowId}});
  const execution::ResidentMergeAsk ask{true, false, deletes};
  const types::CancellationToken cancel;
  auto host = p.reference->execute_merge(q, ask, cancel);
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_TRUE(host->payload);
  auto device = execute_validated_metal_merge(p.device, governor(), *p.image, *reference, q, ask, cancel);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->payload);
  EXPECT_EQ(device->payload->delete_intents, host->payload->delete_intents);
  // The device names its own road; the rest is the reference's.
  EXPECT_EQ(merge_test::on_the_reference_road(*device->payload), *host->payload);
  std::vector<std::uint64_t> detached;
  for (const auto& d : device->payload->delete_intents)
    if (d.incident_node) detached.push_back(d.identity);
  EXPECT_EQ(detached, (std::vector<std::uint64_t>{900, 901, 902, 905}));
  const auto checked = bm::check_merge_payload(q, std::move(*device->payload), reference->node_count,
                                               reference->edge_count, false, deletes, &*reference);
  EXPECT_TRUE(checked) << checked.error().message();
}

// What the device's answer hands the payload's check to read instead of
// redoing it: the request's lift, named by that request and its DELETEs;
// walks of the reference only where the host's lift walked it. The
// kernels' walk of the device image is what the check holds to the
// reference, so none of it is ever kept, and a form that is not the
// reference the run read keeps no walks.
TEST(MetalMerge, TheDevicesAnswerKeepsOnlyWalksOfTheReference) {
  const Pair p = pair_of(graph_of({{900, 0, 1}, {901, 2, 2}, {902, 3, 0}, {905, 1, 3}}));
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  namespace bm = execution::bound_merge;
  const std::vector<bm::ResidentMergeDelete> deletes = {{{0}, true}};
  const ResidentMergeRequest q = request(*reference, p.project, {{row(1), row(3), row(50), row(0)}, {kRowId}});
  const execution::ResidentMergeAsk ask{true, false, deletes};
  const types::CancellationToken cancel;
  const auto rows = [&] {
    std::vector<execution::ResidentRowCreateEntity> out;
    for (std::uint32_t r = 0; r < reference->node_count; ++r)
      out.push_back({std::nullopt, r, 100u + r, types::EntityKind::Node});
    return out;
  }();
  auto device = execute_validated_metal_merge(p.device, governor(), *p.image, *reference, q, ask, cancel, reference);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->lift);
  EXPECT_TRUE(device->lift->of(q, deletes));
  EXPECT_FALSE(device->lift->of(q)) << "lifted with other DELETEs";
  ASSERT_TRUE(device->walks);
  std::vector<execution::ResidentRowCreateEntity> none;
  for (const auto& n : rows)
    EXPECT_FALSE(device->walks->kept(n, none)) << "the kernels' walk of row " << *n.resident_row;
  auto payload = *device->payload;
  EXPECT_TRUE(bm::check_merge_payload(q, std::move(payload), reference->node_count, reference->edge_count, false,
                                      deletes, &*reference, &*device->walks, execution::ResidentMutationBackend::Metal,
                                      &*device->lift));
  const auto copy = std::make_shared<const execution::ResidentReference>(*reference);
  auto elsewhere = execute_validated_metal_merge(p.device, governor(), *p.image, *reference, q, ask, cancel, copy);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_FALSE(elsewhere->walks) << "a form that is not the reference read";

  // Without the image's columns the host's lift walks the reference: its
  // walks are kept, each the node's own walk, and the payload is the same.
  bm::ResidentDetachWalks walks(reference);
  auto hosted = metal_merge_payload(p.device, governor(), q, device->result, *reference, false, deletes, nullptr,
                                    &device->lift->lift(), &walks);
  ASSERT_TRUE(hosted) << hosted.error().message();
  EXPECT_EQ(*hosted, *device->payload);
  std::size_t kept = 0;
  for (const auto& n : rows) {
    std::vector<execution::ResidentRowCreateEntity> back, own;
    if (!walks.kept(n, back)) continue;
    ++kept;
    ASSERT_TRUE(bm::detached_stored_relationships(*reference, n, own));
    EXPECT_EQ(back, own) << "row " << *n.resident_row;
  }
  EXPECT_EQ(kept, 3u) << "the merged stored nodes 1, 3 and 0";
  EXPECT_TRUE(bm::check_merge_payload(q, std::move(*hosted), reference->node_count, reference->edge_count, false,
                                      deletes, &*reference, &walks, execution::ResidentMutationBackend::Metal,
                                      &*device->lift));
}

// A node past the identity space: the device's own text, and the code that
// leaves the statement to the host, as on the reference.
TEST(MetalMerge, AnIdentityPastTheSpaceLeavesTheStatementToTheHost) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::uint64_t origin;
    std::vector<std::vector<std::optional<V>>> rows;
  } cases[] = {{"the only new node", kLast, {row(3), row(50)}},
               {"the second new node", kLast - 1, {row(3), row(50), row(51)}}};
  const types::CancellationToken cancel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request(*reference, p.project, {c.rows, {kRowId}});
    q.node_id_origin = c.origin;
    ASSERT_TRUE(q.seal());
    auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().code(), ErrorCode::ResultBudgetExceeded) << host.error().message();
    auto device = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code(), ErrorCode::ResultBudgetExceeded);
    EXPECT_EQ(device.error().message(), "Metal bound node MERGE identity overflows u64");
  }
}

TEST(MetalMerge, LeavesToTheHostWhatItWouldAnswerOtherwise) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  const struct {
    const char* what;
    Shape shape;
  } cases[] = {
      {"a null key", {{row(3), row(std::nullopt)}, {kRowId}}},
      {"a NaN key", {{{V::float_(std::numeric_limits<double>::quiet_NaN()), std::nullopt}}, {kRowId}}},
      {"a NaN key where floats are stored",
       {{num(1.0), num(std::numeric_limits<double>::quiet_NaN())},
        {kRowId},
        {types::LabelId{kL}},
        false,
        types::Layer::OBSERVED,
        kFloat}},
  };
  const types::CancellationToken cancel;
  for (const auto& c : cases) {
    const ResidentMergeRequest q = request(*reference, p.project, c.shape);
    auto device = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_FALSE(device) << c.what;
    EXPECT_EQ(device.error().code(), ErrorCode::GpuAdmissionFailure) << c.what;
  }
}

}  // namespace
}  // namespace qv::gpu::merge_programs_test
