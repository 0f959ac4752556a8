// The relationship MERGE between bound nodes on the device: its result is
// the CPU reference's (Metal-stamped) and passes the publication check,
// over stored pairs, new ones, pairs two rows of one batch share, reversed
// pairs, loops, dead relationships and relationships of another type,
// relationships walked from the end node or either way, node MERGEs that create the
// endpoints, rows a MATCH drops, a type the catalog does not know and a
// write layer the statement does not read; what the device would answer
// otherwise is refused. The walk's decoder refuses any word that is not
// what the image's columns imply.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "device_fixture.h"
#include "execution/backend/resident_merge.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/merge_builders.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/metal/merge_final_rows_check.h"
#include "gpu/metal/merge_programs.h"
#include "gpu/metal/pair_edge_lookup.h"

namespace qv::gpu::merge_pair_programs_test {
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

constexpr std::uint64_t kL = 1, kM = 2, kId = 1, kW = 7, kSeen = 3, kT = 1, kU = 2;

// :L nodes with id 0..9 (row 9 dead), :M nodes with id 0..2 and two more
// of id 1, two :L nodes of id 20 (rows 15, 16); T 0->1, 1->2, twice 3->4,
// the loop 5->5, a dead one 6->7, 15->1; U 0->2 and 7->6.
types::Rc<graph::GraphSnapshot> graph_of() {
  std::vector<NodeSpec> nodes;
  for (std::uint32_t r = 0; r < 10; ++r) nodes.push_back({100 + std::uint64_t{r}, {kL}, {prop(kId, i64(r))}});
  nodes[9].live = 0;
  for (std::uint32_t r = 0; r < 5; ++r)
    nodes.push_back({200 + std::uint64_t{r}, {kM}, {prop(kId, i64(r < 3 ? r : 1))}});
  for (std::uint32_t r = 0; r < 2; ++r) nodes.push_back({300 + std::uint64_t{r}, {kL}, {prop(kId, i64(20))}});
  const std::vector<EdgeSpec> edges = {{500, 0, 1, kT}, {501, 1, 2, kT}, {502, 3, 4, kT},
                                       {503, 3, 4, kT}, {504, 5, 5, kT}, {505, 6, 7, kT, 0},
                                       {506, 0, 2, kU}, {507, 7, 6, kU}, {508, 15, 1, kT}};
  auto g = make_snapshot(nodes, edges);
  // Keys w on some relationships: 1 (0->1), a text (1->2), 2 and 3 (the
  // two 3->4), a whole float (the loop), a Boolean (7->6).
  const std::vector<std::optional<V>> w = {i64(1),       V::string("one"), i64(2),           i64(3), V::float_(1.0),
                                           std::nullopt, std::nullopt,     V::boolean(true), i64(1)};
  graph::GraphSnapshot& m = const_cast<graph::GraphSnapshot&>(*g);
  m.edge_properties = {};
  for (const auto& v : w) {
    std::vector<graph::PropertyPair> row;
    if (v) row.push_back(prop(kW, *v));
    EXPECT_TRUE(m.edge_properties.push_row(row).has_value());
  }
  return g;
}

struct Shape {
  std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> rows;  // input keys a, b
  Command::Kind nodes = Command::Kind::NodeMatch;                                         // both node clauses
  Command::Walk walk = Command::Walk::Outgoing;
  std::optional<types::RelationshipTypeId> type = types::RelationshipTypeId{kT};
  std::optional<types::LabelId> second_label = types::LabelId{kL};
  bool sets = false;  // ON CREATE SET k.seen = r.a ON MATCH SET k.seen = 0
  types::Layer write_layer = types::Layer::OBSERVED;
  std::optional<ResidentRowCreateValueInput> key{};  // the relationship's key w
  bool constant_first = false;                       // the first node's key is the literal 0
  bool bare = false;                                 // the node clauses have no labels
  // Keys known only once a's MATCH bound its rows: the second node's id is
  // a.id (a node MERGE then), the relationship's w is a.id, or w is
  // a.id + r.b.
  enum class Late { None, SecondNode, Relationship, Computed } late = Late::None;
  // The second node is the path's own: MERGE (a)-[:T]->(b:L {id: r.b}).
  bool path = false;
  // A third input c per row (none: the rows have none), and the
  // relationship's second key `seen`.
  std::vector<std::optional<std::int64_t>> c{};
  std::optional<ResidentRowCreateValueInput> second_key{};
  // ON CREATE SET k += a ON MATCH SET k = a (a copy of a's whole map).
  bool copies = false;
  // The first node is created on every row (CREATE (a:L {id: r.a})).
  bool created_first = false;
  // The path is written from its own node: MERGE (b:L {id: r.b})-[:T]->(a).
  bool reversed = false;
  // A third node MATCHed by c and a path of two steps between the bound
  // nodes: MERGE (a)-[:T]->(b)-[:T]->(c), the second the way `chain` says.
  std::optional<Command::Walk> chain{};
  // A MATCH path of two steps the way `walk` says, to a node of id r.b,
  // before the MERGE between its ends: MATCH (a:L {id: r.a})-[:T]->(x)
  // -[:T]->(y:L {id: r.b}) MERGE (a)-[:T]->(y).
  bool match_path = false;
  // A MERGE path through a node of its own between the bound ones:
  // MERGE (a)-[:T]->(x)-[:T]->(b), the second step the way `walk` says.
  bool middle = false;
  // Both nodes the path's own: MERGE (a:L {id: r.a})-[:T]->(b:L {id: r.b}).
  bool own_ends = false;
};

ResidentMergeRequest request(const execution::ResidentReference& image, const types::ProjectId& project,
                             const Shape& s) {
  ResidentMergeRequest q;
  q.project = project;
  q.expected_bookmark = image.bookmark;
  q.expected_graph_revision = image.graph_revision;
  q.expected_layout_version = image.layout_version;
  q.input_keys = {"a", "b"};
  if (!s.c.empty()) q.input_keys.push_back("c");
  for (std::size_t r = 0; r < s.rows.size(); ++r) {
    const auto& [a, b] = s.rows[r];
    q.inputs.add(0, a ? V::integer(*a) : V::null());
    q.inputs.add(1, b ? V::integer(*b) : V::null());
    if (!s.c.empty()) q.inputs.add(2, s.c[r] ? V::integer(*s.c[r]) : V::null());
    q.inputs.end_row();
  }
  q.property_names = {"id", "w", "seen"};
  q.property_ids = {types::PropertyId{kId}, types::PropertyId{kW}, types::PropertyId{kSeen}};
  q.label_names = {"L", "M"};
  q.label_ids = {types::LabelId{kL}, s.second_label};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {s.type};
  Command a, b, k;
  a.kind = b.kind = s.nodes;
  if (s.created_first) a.kind = Command::Kind::CreateNode;
  if (!s.bare) a.labels = {0};
  if (!s.bare) b.labels = {1};
  a.keys = {{s.constant_first ? ResidentRowCreateValueInput::of_literal(V::integer(0))
                              : ResidentRowCreateValueInput::of_input(0),
             0}};
  b.keys = {{ResidentRowCreateValueInput::of_input(1), 0}};
  a.slot = 0;
  b.slot = 1;
  k.kind = Command::Kind::MergeRelationship;
  k.start = s.reversed ? 1 : 0;
  k.end = s.reversed ? 0 : 1;
  k.walk = s.walk;
  k.slot = 2;
  if (s.key) k.keys = {{*s.key, 1}};
  if (s.second_key) k.keys.push_back({*s.second_key, 2});
  if (s.path) {
    b.kind = Command::Kind::PathNode;
    k.continues = true;
  }
  const auto placeholder = ResidentRowCreateValueInput::of_literal(V::null());
  const execution::ResidentMergeEntitySource a_id{0, 0};
  using E = execution::ResidentQuantifierExpression;
  execution::ResidentMergeKeyProgram a_program, sum_program;
  a_program.reads = {execution::ResidentMergeKeyRead{a_id, 0}};
  a_program.expression = E::of_slot(0);
  sum_program.reads = {execution::ResidentMergeKeyRead{a_id, 0}, execution::ResidentMergeKeyRead{std::nullopt, 1}};
  sum_program.expression = E::of_binary(E::of_slot(0), execution::ResidentQuantifierBinary::Add, E::of_slot(1));
  switch (s.late) {
    case Shape::Late::None: break;
    case Shape::Late::SecondNode:
      // A node MERGE reads a's id; a path's node computes it.
      b.keys = {{placeholder, 0}};
      if (s.path) {
        b.key_programs = {a_program};
      } else {
        b.kind = Command::Kind::MergeNode;
        b.key_entities = {a_id};
      }
      break;
    case Shape::Late::Relationship:
    case Shape::Late::Computed:
      k.keys.insert(k.keys.begin(), {placeholder, 1});
      k.key_programs = {s.late == Shape::Late::Computed ? sum_program : a_program};
      k.key_programs.resize(k.keys.size());
      break;
  }
  q.commands = {a, b, k};
  if (s.chain) {
    Command c = b, l = k;
    c.keys = {{ResidentRowCreateValueInput::of_input(2), 0}};
    c.slot = 2;
    k.slot = 3;
    // From where the first step's walk ends, to c.
    const std::uint16_t from = k.walk == Command::Walk::Incoming ? k.start : k.end;
    l.start = *s.chain == Command::Walk::Incoming ? 2 : from;
    l.end = *s.chain == Command::Walk::Incoming ? from : 2;
    l.walk = *s.chain;
    l.continues = true;
    l.slot = 4;
    q.commands = {a, b, c, k, l};
  }
  if (s.match_path) {
    Command x, s1, y, s2, m = k;
    x.kind = y.kind = Command::Kind::PathNode;
    x.matches_only = s1.matches_only = y.matches_only = s2.matches_only = true;
    s1.continues = y.continues = s2.continues = true;
    y.labels = b.labels;
    y.keys = b.keys;
    x.slot = 1;
    y.slot = 3;
    s1.kind = s2.kind = Command::Kind::MergeRelationship;
    s1.relationship_types = s2.relationship_types = {0};
    s1.walk = s2.walk = s.walk;
    const bool in = s.walk == Command::Walk::Incoming;
    s1.start = in ? 1 : 0;
    s1.end = in ? 0 : 1;
    s2.start = in ? 3 : 1;
    s2.end = in ? 1 : 3;
    s1.slot = 2;
    s2.slot = 4;
    m.start = 0;
    m.end = 3;
    m.walk = Command::Walk::Outgoing;
    m.slot = 5;
    q.commands = {a, x, s1, y, s2, m};
  }
  if (s.own_ends) {
    Command x = a, y = b, m = k;
    x.kind = y.kind = Command::Kind::PathNode;
    y.continues = m.continues = true;
    q.commands = {x, y, m};
  }
  if (s.middle) {
    Command x, s1 = k, s2 = k;
    x.kind = Command::Kind::PathNode;
    x.slot = 2;
    s1.continues = s2.continues = true;
    s1.start = 0;
    s1.end = 2;
    s1.walk = Command::Walk::Outgoing;
    s1.slot = 3;
    const bool in = s.walk == Command::Walk::Incoming;
    s2.start = in ? 1 : 2;
    s2.end = in ? 2 : 1;
    s2.slot = 4;
    q.commands = {a, b, x, s1, s2};
  }
  if (s.sets) {
    ResidentRowBoundMergePropertySet on_create, on_match;
    on_create.source = ResidentRowCreateValueInput::of_input(0);
    on_create.property = 2;
    on_create.trigger = 2;
    on_match.source = ResidentRowCreateValueInput::of_literal(V::integer(0));
    on_match.property = 2;
    on_match.trigger = 2;
    on_match.branch = ResidentRowBoundMergeBranch::OnMatch;
    q.property_sets = {on_create, on_match};
  }
  if (s.copies) {
    ResidentRowBoundMergePropertySet on_create, on_match;
    on_create.map_entity = on_match.map_entity = 0;
    on_create.trigger = on_match.trigger = 2;
    on_create.mode = execution::ResidentRowBoundMergePropertyMode::MapEntry;
    on_match.mode = execution::ResidentRowBoundMergePropertyMode::Replace;
    on_match.branch = ResidentRowBoundMergeBranch::OnMatch;
    q.property_sets = {on_create, on_match};
  }
  execution::merge_test::frame(q);
  q.read_layers = 0x01;
  q.write_layer = s.write_layer;
  q.node_id_origin = 5000;
  q.relationship_id_origin = 9000;
  EXPECT_TRUE(q.seal());
  return q;
}

using Rows = std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>;
constexpr auto kMerge = Command::Kind::MergeNode;

TEST(MetalPairMerge, AnswersAsTheReference) {
  // Over the image as uploaded, and over images whose rows r and r + 1 of
  // every third (fifth) r are replaced through the overlays over damaged
  // cold rows: the walks read replaced rows on both sides of a pair.
  const Pair plain = pair_of(graph_of());
  const Pair replaced[] = {replaced_rows_pair(graph_of, 3), replaced_rows_pair(graph_of, 5)};
  const Rows mixed = {{0, 1}, {1, 0}, {2, 6}, {2, 6}, {0, 99}, {5, 5}, {0, 2}, {6, 7}, {9, 1}, {std::nullopt, 1}};
  const Shape cases[] = {
      // A stored pair, its reverse, a new pair twice, a missing node, the
      // loop, a pair of another type only, a dead relationship's pair, a
      // dead node, a null key.
      {mixed},
      {mixed, Command::Kind::NodeMatch, Command::Walk::Outgoing, types::RelationshipTypeId{kT}, types::LabelId{kL},
       true},
      // Walked from the end node.
      {mixed, Command::Kind::NodeMatch, Command::Walk::Incoming},
      {mixed, Command::Kind::NodeMatch, Command::Walk::Incoming, types::RelationshipTypeId{kT}, types::LabelId{kL},
       true},
      // The other type; a type the catalog does not know.
      {mixed, Command::Kind::NodeMatch, Command::Walk::Outgoing, types::RelationshipTypeId{kU}},
      {{{0, 1}, {0, 1}, {1, 2}}, Command::Kind::NodeMatch, Command::Walk::Outgoing, std::nullopt},
      // Node MERGEs: new endpoints (twice), a node the first clause created
      // met by the second, stored endpoints.
      {{{50, 51}, {50, 51}, {51, 50}, {0, 1}, {0, 50}, {52, 52}}, kMerge},
      {{{50, 51}, {50, 51}, {0, 1}, {4, 3}, {7, 8}},
       kMerge,
       Command::Walk::Incoming,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true},
      // The second node of another label, which the catalog may not know.
      {{{0, 0}, {0, 2}, {1, 2}, {0, 60}},
       kMerge,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kM}},
      {{{0, 0}, {0, 0}}, kMerge, Command::Walk::Outgoing, types::RelationshipTypeId{kT}, std::nullopt},
      // Created entities in a layer the statement does not read: every row
      // creates its own.
      {{{50, 51}, {50, 51}, {0, 1}},
       kMerge,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       false,
       types::Layer::KNOWLEDGE},
      // Without a direction: a pair joined either way round, the loop (met
      // once), a pair joined by none (created once, then met the other way
      // round too).
      {mixed, Command::Kind::NodeMatch, Command::Walk::Undirected},
      {{{1, 0}, {0, 1}, {5, 5}, {2, 6}, {6, 2}, {6, 6}, {6, 6}},
       kMerge,
       Command::Walk::Undirected,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true},
      // Two stored relationships of a pair bind a work row each after the
      // MATCHes, in the walk's order (by identity without a direction),
      // beside rows that bind one.
      {{{3, 4}, {0, 1}, {3, 4}, {2, 6}}},
      {{{4, 3}, {3, 4}, {2, 6}, {6, 2}}, Command::Kind::NodeMatch, Command::Walk::Undirected},
      {{{4, 3}, {0, 1}},
       Command::Kind::NodeMatch,
       Command::Walk::Incoming,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true},
      // A key on the relationship: a literal that one of two parallel
      // relationships holds, a whole float against a stored integer and a
      // stored whole float, a row's value (a text where one is stored, new
      // keys created once for two rows, a null key on a dropped row).
      {{{3, 4}, {0, 1}, {0, 1}, {1, 2}},
       Command::Kind::NodeMatch,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true,
       types::Layer::OBSERVED,
       ResidentRowCreateValueInput::of_literal(V::integer(2))},
      {{{0, 1}, {5, 5}, {1, 2}, {2, 1}},
       Command::Kind::NodeMatch,
       Command::Walk::Undirected,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true,
       types::Layer::OBSERVED,
       ResidentRowCreateValueInput::of_literal(V::float_(1.0))},
      {{{1, 1}, {1, 2}, {0, 0}, {3, 3}, {3, 4}, {3, 4}},
       kMerge,
       Command::Walk::Incoming,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       false,
       types::Layer::OBSERVED,
       ResidentRowCreateValueInput::of_input(0)},
      {{{1, 1}, {1, 2}, {3, 4}, {4, 3}},
       Command::Kind::NodeMatch,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       false,
       types::Layer::OBSERVED,
       ResidentRowCreateValueInput::of_literal(V::string("one"))},
      // Several stored nodes of a MATCH's key bind a work row each (the
      // first clause's, the second's), each then merging its relationship;
      // a later row meets what those created. A node MERGE first binds
      // each too.
      {{{20, 1}, {20, 2}, {0, 1}, {20, 1}}},
      {{{20, 1}, {20, 1}, {20, 50}}, kMerge},
      {{{1, 20}, {20, 1}, {20, 20}},
       Command::Kind::NodeMatch,
       Command::Walk::Undirected,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true},
      {{{0, 1}, {0, 1}, {1, 2}, {1, 1}},
       Command::Kind::NodeMatch,
       Command::Walk::Incoming,
       types::RelationshipTypeId{kT},
       types::LabelId{kM},
       true},
      {{{20, 1}, {20, 1}, {20, 2}},
       Command::Kind::NodeMatch,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true,
       types::Layer::OBSERVED,
       ResidentRowCreateValueInput::of_literal(V::integer(1))},
      // MATCHes without labels: every visible node of the key (an :M node
      // shares ids with :L ones, binding a row each).
      {{{0, 1}, {1, 2}, {20, 1}, {0, 1}, {7, 70}},
       Command::Kind::NodeMatch,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true,
       types::Layer::OBSERVED,
       std::nullopt,
       false,
       true},
      // Node MERGEs without labels: a stored node of the key whatever its
      // labels, then nodes the statement created, met by later rows.
      {{{5, 6}, {70, 71}, {70, 71}, {71, 70}},
       kMerge,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true,
       types::Layer::OBSERVED,
       std::nullopt,
       false,
       true},
      // A constant first node.
      {{{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 2}},
       Command::Kind::NodeMatch,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       true,
       types::Layer::OBSERVED,
       std::nullopt,
       true},
      // The relationship's key from the row, null where the MATCH dropped
      // the row.
      {{{0, 1}, {2, std::nullopt}, {3, 4}},
       Command::Kind::NodeMatch,
       Command::Walk::Outgoing,
       types::RelationshipTypeId{kT},
       types::LabelId{kL},
       false,
       types::Layer::OBSERVED,
       ResidentRowCreateValueInput::of_input(1)},
      // Keys known once the node clauses bound their rows: the
      // relationship's w read from a (met on the stored 3 -> 4 of w 3, the
      // two nodes of id 20 each a work row of their own), w computed as
      // a.id + r.b over rows after such a split (met on 0 -> 1 of w 1), and
      // a node MERGE's id read from a (the stored loop, a loop created once
      // and met again, rows the MATCH drops).
      {.rows = {{0, 1}, {3, 4}, {3, 4}, {20, 1}, {5, 5}}, .sets = true, .late = Shape::Late::Relationship},
      {.rows = {{20, 1}, {0, 1}, {20, 2}, {0, 1}, {3, 1}, {3, 1}}, .late = Shape::Late::Computed},
      {.rows = {{1, 1}, {20, 1}, {0, 1}},
       .walk = Command::Walk::Undirected,
       .sets = true,
       .late = Shape::Late::Computed},
      {.rows = {{5, 0}, {0, 0}, {50, 0}, {0, 0}, {9, 0}, {7, 0}}, .sets = true, .late = Shape::Late::SecondNode},
      // A path's own end node: met with its stored relationship (the loop
      // too), created with its relationship once and met by a later row,
      // created beside a dead relationship, from a node the statement
      // created, on rows a MATCH drops.
      {.rows = {{0, 1}, {0, 1}, {0, 5}, {0, 5}, {5, 5}, {1, 2}, {6, 7}, {9, 1}, {std::nullopt, 1}, {0, 2}},
       .sets = true,
       .path = true},
      {.rows = {{50, 51}, {50, 51}, {0, 1}, {2, 60}, {20, 1}}, .nodes = kMerge, .path = true},
      // A path's node of a key computed from the row's MATCHed node.
      {.rows = {{0, 1}, {5, 1}, {5, 1}, {9, 1}}, .late = Shape::Late::SecondNode, .path = true},
      // The first node created on every row: the relationship MERGE, or
      // the path, leaves from what the row's CREATE made.
      {.rows = {{0, 1}, {0, 1}, {7, 2}}, .nodes = kMerge, .created_first = true},
      {.rows = {{0, 1}, {0, 1}, {7, 2}}, .nodes = kMerge, .path = true, .created_first = true},
      // The relationship's keys from a third input: rows between one new
      // pair with another key each create one relationship a key, which a
      // later row of the same key meets; with w fixed, a second key `seen`
      // alone tells them apart (either way round without a direction).
      {.rows = {{2, 6}, {2, 6}, {2, 6}, {0, 1}, {0, 1}},
       .key = ResidentRowCreateValueInput::of_input(2),
       .c = {1, 2, 1, 1, 5}},
      {.rows = {{2, 6}, {2, 6}, {2, 6}, {2, 6}},
       .key = ResidentRowCreateValueInput::of_literal(V::integer(1)),
       .c = {1, 2, 1, 2},
       .second_key = ResidentRowCreateValueInput::of_input(2)},
      {.rows = {{2, 6}, {6, 2}, {6, 2}, {2, 6}},
       .walk = Command::Walk::Undirected,
       .key = ResidentRowCreateValueInput::of_literal(V::integer(1)),
       .c = {1, 1, 2, 2},
       .second_key = ResidentRowCreateValueInput::of_input(2)},
      // A path written from its own node: met (the loop, both 3 -> 4 a
      // work row each), created once and met again, on rows a MATCH drops.
      {.rows = {{1, 0}, {1, 0}, {2, 1}, {4, 3}, {5, 5}, {1, 7}, {1, 7}, {9, 1}, {std::nullopt, 1}},
       .sets = true,
       .path = true,
       .reversed = true},
      // A path's step without a direction (the loop met once), of keys
      // from the rows, and several paths of a row a work row each.
      {.rows = {{0, 1}, {1, 0}, {5, 5}, {6, 2}, {6, 2}, {2, 1}}, .walk = Command::Walk::Undirected, .path = true},
      {.rows = {{3, 4}, {3, 4}, {0, 1}, {0, 1}, {0, 1}},
       .key = ResidentRowCreateValueInput::of_input(2),
       .path = true,
       .c = {2, 3, 1, 5, 5}},
      {.rows = {{3, 4}, {0, 1}, {3, 4}}, .sets = true, .path = true},
      // A path of two steps between bound nodes: met, half met, new
      // (created once, met again), the loop's one relationship never taken
      // twice, several paths a work row each, rows a MATCH drops; a second
      // step no path reaches is not read.
      {.rows = {{0, 1}, {1, 2}, {1, 2}, {0, 1}, {5, 5}, {2, 3}, {3, 4}, {9, 1}, {2, 20}},
       .c = {2, 7, 7, 3, 5, 4, 3, 1, 1},
       .chain = Command::Walk::Outgoing},
      // Written right to left, (b)<-[:T]-(a)<-[:T]-(c): met, new (then
      // met), the loop, two nodes of c's key a work row each.
      {.rows = {{1, 2}, {3, 4}, {3, 4}, {5, 5}, {1, 2}},
       .walk = Command::Walk::Incoming,
       .c = {0, 0, 0, 5, 20},
       .chain = Command::Walk::Incoming},
      // A MATCH path of two steps: met (from two nodes of one key a work
      // row each), an end of another key, the loop never taken twice, a
      // first node without the path, rows a MATCH drops; written right to
      // left; without a direction, where a row's paths are one.
      {.rows = {{0, 2}, {1, 2}, {0, 9}, {5, 5}, {20, 2}, {3, 4}, {9, 2}, {std::nullopt, 2}, {0, std::nullopt}},
       .match_path = true},
      {.rows = {{2, 0}, {2, 15}, {2, 20}, {5, 5}, {4, 3}}, .walk = Command::Walk::Incoming, .match_path = true},
      {.rows = {{0, 2}, {2, 0}, {5, 5}, {1, 20}}, .walk = Command::Walk::Undirected, .match_path = true},
      // A MERGE path through a node of its own: met (from two nodes of one
      // key a work row each), made and met again, the loop never taken
      // twice (made, then met), rows a MATCH drops; its second step
      // written right to left, without a direction.
      {.rows = {{0, 2}, {20, 2}, {3, 4}, {3, 4}, {5, 5}, {5, 5}, {9, 2}, {std::nullopt, 2}}, .middle = true},
      {.rows = {{0, 0}, {3, 3}, {3, 3}, {0, 1}}, .walk = Command::Walk::Incoming, .middle = true},
      {.rows = {{0, 2}, {0, 0}, {1, 4}, {1, 4}}, .walk = Command::Walk::Undirected, .middle = true},
      // Both nodes the path's own: met (the loop, from two nodes of one key,
      // two parallel relationships a work row each), made and met again;
      // without a direction.
      {.rows = {{0, 1}, {5, 5}, {20, 1}, {3, 4}, {50, 51}, {50, 51}, {1, 0}}, .own_ends = true},
      {.rows = {{1, 0}, {2, 6}, {50, 51}, {51, 50}}, .walk = Command::Walk::Undirected, .own_ends = true},
  };
  const execution::DeviceMemoryGovernor g = governor();
  const types::CancellationToken cancel;
  for (const Pair* image : {&plain, &replaced[0], &replaced[1]}) {
    SCOPED_TRACE(image == &plain         ? "uploaded"
                 : image == &replaced[0] ? "every third row replaced"
                                         : "every fifth row replaced");
    const Pair& p = *image;
    ASSERT_TRUE(p.image);
    const auto reference = p.reference->resident(p.project);
    ASSERT_TRUE(reference);
    for (std::size_t c = 0; c < std::size(cases); ++c) {
      const ResidentMergeRequest q = request(*reference, p.project, cases[c]);
      auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
      ASSERT_TRUE(host) << c << ": " << host.error().message();
      auto device = execute_metal_merge(p.device, g, *p.image, *reference, q, cancel);
      ASSERT_TRUE(device) << c << ": " << device.error().message();
      execution::merge_test::expect_device_result_is_the_references(*device, *host, q, reference->node_count,
                                                                    reference->edge_count, c);
      merge_test::expect_final_rows_are_the_references(p.device, *device, *host, q, reference->node_count,
                                                       reference->edge_count, c);
      merge_test::expect_payload_is_the_references(p.device, *p.reference, *device, q, *reference, c);
    }
  }
}

// Items copying a's whole map onto the relationship: over rows the
// relationship has no keys (nothing a copy moves), a key from the row
// (a copy removing a key no later row asks for again) and after several
// matches of a row; a copy removing the literal key a later row's new
// relationship holds is the host's on both roads.
TEST(MetalPairMerge, CopiesMapsAsTheReference) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const struct {
    Shape shape;
    bool answered;
  } cases[] = {
      {{.rows = {{0, 1}, {3, 4}, {2, 6}, {2, 6}}, .copies = true}, true},
      {{.rows = {{20, 1}, {0, 1}, {20, 1}}, .copies = true}, true},
      {{.rows = {{3, 4}, {0, 1}, {0, 1}},
        .key = ResidentRowCreateValueInput::of_input(2),
        .c = {2, 5, 5},
        .copies = true},
       true},
      {{.rows = {{3, 4}, {0, 1}}, .key = ResidentRowCreateValueInput::of_literal(V::integer(2)), .copies = true},
       false},
  };
  const execution::DeviceMemoryGovernor g = governor();
  const types::CancellationToken cancel;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const ResidentMergeRequest q = request(*reference, p.project, cases[c].shape);
    auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
    auto device = execute_metal_merge(p.device, g, *p.image, *reference, q, cancel);
    if (!cases[c].answered) {
      ASSERT_FALSE(host) << c;
      EXPECT_EQ(host.error().code(), ErrorCode::GpuAdmissionFailure) << c;
      ASSERT_FALSE(device) << c;
      EXPECT_EQ(device.error().code(), ErrorCode::GpuAdmissionFailure) << c;
      continue;
    }
    ASSERT_TRUE(host) << c << ": " << host.error().message();
    ASSERT_TRUE(device) << c << ": " << device.error().message();
    execution::merge_test::expect_device_result_is_the_references(*device, *host, q, reference->node_count,
                                                                  reference->edge_count, c);
    merge_test::expect_final_rows_are_the_references(p.device, *device, *host, q, reference->node_count,
                                                     reference->edge_count, c);
    merge_test::expect_payload_is_the_references(p.device, *p.reference, *device, q, *reference, c);
  }
}

// A trie link on the way to a replaced first node moved past the slot
// count is corrupt storage, on either walk; the walk would otherwise read
// the row's damaged cold entries.
TEST(MetalPairMerge, ADamagedTrieLinkIsCorruptStorage) {
  const types::CancellationToken cancel;
  for (const Command::Walk walk : {Command::Walk::Outgoing, Command::Walk::Incoming, Command::Walk::Undirected}) {
    SCOPED_TRACE(static_cast<int>(walk));
    const Pair p = replaced_rows_pair(graph_of, 3);
    ASSERT_TRUE(p.image);
    const auto reference = p.reference->resident(p.project);
    ASSERT_TRUE(reference);
    Shape shape{{{0, 1}, {3, 4}}};
    shape.walk = walk;
    const ResidentMergeRequest q = request(*reference, p.project, shape);
    auto intact = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_TRUE(intact) << intact.error().message();
    // The second row's first node is row 3 (row 4 walked from the end); the
    // link moved is the one its path alone takes, so the first row (from
    // row 0, or 1) still resolves.
    const bool incoming = walk == Command::Walk::Incoming;
    damage_trie_link(*p.image, !incoming, incoming ? 4 : 3, incoming ? 2 : 1);
    auto damaged = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(damaged.error().message(), "Metal pair relationship row 1 met a malformed adjacency row");
  }
}

// A fresh node or relationship identity the image holds (the image moved
// on) fails as the reference fails: the same code and text.
// Reads over rows past one sorting digit (2,048 rows) and in both kinds
// come back ascending and once each, as the reference's: a chain of 6,000
// :L nodes, T from each even row to the next, asked in a scrambled order
// with repeats; a few rows far apart (fewer reads than the rows' words);
// and 3,000 rows naming 30 pairs again and again (the reads' copies many,
// their rows few).
TEST(MetalPairMerge, TheReadsOfManyRowsAreTheReferences) {
  constexpr std::uint32_t kRows = 6000;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (std::uint32_t r = 0; r < kRows; ++r) nodes.push_back({100 + std::uint64_t{r}, {kL}, {prop(kId, i64(r))}});
  for (std::uint32_t r = 0; r + 1 < kRows; r += 2) edges.push_back({20'000 + std::uint64_t{r}, r, r + 1, kT});
  const Pair p = pair_of(make_snapshot(nodes, edges));
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  const auto pair_at = [](std::int64_t a) {
    return std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>{a, a + 1 < kRows ? a + 1 : 0};
  };
  Rows scrambled, apart, repeated;
  for (std::int64_t i = 0; i < 3000; ++i) {
    const std::int64_t a = (i * 2'654'435'761) % kRows;
    scrambled.push_back(pair_at(a));
    if (i % 7 == 0) scrambled.push_back(pair_at(a));
    repeated.push_back(pair_at((i % 30) * 199 + (i % 2)));
  }
  for (const std::int64_t a : {5998, 17, 4095, 2, 4096, 17, 0, 5999}) apart.push_back(pair_at(a));
  const std::vector<std::tuple<std::string, Rows, std::size_t>> cases = {
      {"scrambled with repeats", scrambled, 4096}, {"a few far apart", apart, 8}, {"30 pairs again", repeated, 60}};
  const execution::DeviceMemoryGovernor g = governor();
  const types::CancellationToken cancel;
  for (const auto& [what, rows, least] : cases) {
    for (const Command::Kind nodes_kind : {Command::Kind::NodeMatch, kMerge}) {
      SCOPED_TRACE(what + (nodes_kind == kMerge ? ", MERGE" : ", MATCH"));
      Shape shape{rows};
      shape.nodes = nodes_kind;
      const ResidentMergeRequest q = request(*reference, p.project, shape);
      auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
      ASSERT_TRUE(host) << host.error().message();
      auto device = execute_metal_merge(p.device, g, *p.image, *reference, q, cancel);
      ASSERT_TRUE(device) << device.error().message();
      EXPECT_EQ(device->completion, execution::ResidentDeviceCompletion::Metal);
      EXPECT_EQ(device->outcomes, host->outcomes);
      EXPECT_GT(host->read_dependencies.size(), least);
      EXPECT_EQ(device->read_dependencies, host->read_dependencies);
    }
  }
}

// A creation that meets an identity the image holds conflicts as on the
// reference, with its text; one past the identity space fails on the device
// with its own text and the code that leaves the statement to the host, as
// the reference fails it: no identity wraps or lands on the reserved last
// one.
TEST(MetalPairMerge, IdentitiesHeldOrPastTheSpaceFailAsOnTheReference) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  ASSERT_TRUE(reference);
  struct Case {
    const char* name;
    Shape shape;
    std::uint64_t node_origin, relationship_origin;
    ErrorCode code;
    const char* text;  // the device's; none: the reference's
  };
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  constexpr ErrorCode kHeld = ErrorCode::TransactionConflict, kPast = ErrorCode::ResultBudgetExceeded;
  const Case cases[] = {
      {"a new endpoint the image holds", {{{50, 51}}, kMerge}, 100, 9000, kHeld, nullptr},
      {"a new relationship the image holds", {{{2, 6}}}, 5000, 500, kHeld, nullptr},
      {"the only new endpoint past the space",
       {{{50, 1}}, kMerge},
       kLast,
       9000,
       kPast,
       "Metal bound node MERGE identity overflows u64"},
      {"the second new endpoint past the space",
       {{{50, 51}}, kMerge},
       kLast - 1,
       9000,
       kPast,
       "Metal bound node MERGE identity overflows u64"},
      {"a new relationship past the space",
       {{{2, 6}}},
       5000,
       kLast,
       kPast,
       "Metal bound relationship identity range overflows u64"},
      {"the second new relationship past the space",
       {{{2, 6}, {6, 2}}},
       5000,
       kLast - 1,
       kPast,
       "Metal bound relationship identity range overflows u64"},
      {"a created node past the space",
       {.rows = {{50, 1}}, .nodes = kMerge, .created_first = true},
       kLast,
       9000,
       kPast,
       "Metal bound node CREATE identity overflows u64"},
      {"a path's own node past the space",
       {.rows = {{2, 60}}, .path = true},
       kLast,
       9000,
       kPast,
       "Metal bound node MERGE identity overflows u64"},
  };
  const types::CancellationToken cancel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request(*reference, p.project, c.shape);
    q.node_id_origin = c.node_origin;
    q.relationship_id_origin = c.relationship_origin;
    ASSERT_TRUE(q.seal());
    auto host = execution::merge_test::run_merge(*p.reference, q, cancel);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().code(), c.code) << host.error().message();
    auto device = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code(), c.code);
    EXPECT_EQ(device.error().message(), c.text ? std::string(c.text) : host.error().message());
  }
}

TEST(MetalPairMerge, LeavesToTheHostWhatItWouldAnswerOtherwise) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  const struct {
    const char* what;
    Shape shape;
  } cases[] = {
      {"two stored relationships of a pair after a node MERGE", {{{0, 1}, {3, 4}}, kMerge}},
      {"several stored nodes of a node MERGE after another", {{{0, 20}}, kMerge}},
      {"several stored nodes of a node MERGE without labels",
       {{{0, 1}},
        kMerge,
        Command::Walk::Outgoing,
        types::RelationshipTypeId{kT},
        types::LabelId{kL},
        false,
        types::Layer::OBSERVED,
        std::nullopt,
        false,
        true}},
      {"a stored key of another kind than a number or a text",
       {{{7, 6}},
        Command::Kind::NodeMatch,
        Command::Walk::Outgoing,
        types::RelationshipTypeId{kU},
        types::LabelId{kL},
        false,
        types::Layer::OBSERVED,
        ResidentRowCreateValueInput::of_literal(V::integer(1))}},
      {"a null key of the relationship",
       {{{1, 1}, {std::nullopt, 1}},
        Command::Kind::NodeMatch,
        Command::Walk::Outgoing,
        types::RelationshipTypeId{kT},
        types::LabelId{kL},
        false,
        types::Layer::OBSERVED,
        ResidentRowCreateValueInput::of_input(0),
        true}},
      {"a null key of a node MERGE", {{{0, 1}, {std::nullopt, 1}}, kMerge}},
      {"several paths of a MATCH without a direction",
       {.rows = {{0, 2}, {4, 4}}, .walk = Command::Walk::Undirected, .match_path = true}},
  };
  const types::CancellationToken cancel;
  for (const auto& c : cases) {
    const ResidentMergeRequest q = request(*reference, p.project, c.shape);
    auto device = execute_metal_merge(p.device, governor(), *p.image, *reference, q, cancel);
    ASSERT_FALSE(device) << c.what;
    EXPECT_EQ(device.error().code(), ErrorCode::GpuAdmissionFailure) << c.what;
  }
}

// Rows 0..5 of a small adjacency: 0 -> 1 (type 1), 0 -> 2 (type 2), 0 -> 1
// (type 1, dead), 1 -> 2 (type 1, layer 1), 2 -> 2 (type 1).
struct Walk {
  std::vector<std::uint32_t> offsets{0, 3, 4, 5, 5}, neighbors{1, 2, 1, 2, 2}, edges{0, 1, 2, 3, 4};
  std::vector<std::uint8_t> active{1, 1, 0, 1, 1}, layers{0, 0, 0, 1, 0};
  std::vector<std::int64_t> types{1, 2, 1, 1, 1};
  PairEdgeColumns columns() const { return {4, 0x01, 1, offsets, neighbors, edges, active, layers, types}; }
  std::vector<std::uint32_t> from{0, 0, 1, 2, kPairEdgeNone, 3}, to{1, 2, 2, 2, 1, kPairEdgeNone};
  // Per row: visible, reaching, first position.
  std::vector<std::uint32_t> words{1, 1, 0, 1, 0, kPairEdgeNone, 0, 0, kPairEdgeNone,
                                   1, 1, 4, 0, 0, kPairEdgeNone, 0, 0, kPairEdgeNone};
};

TEST(MetalPairEdges, DecodesTheWalkAndRefusesEveryOtherWord) {
  const Walk w;
  auto decoded = decode_pair_edges(w.columns(), w.from, w.to, w.words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const PairEdgeAnswers expected{{0, kPairEdgeNone, kPairEdgeNone, 4, kPairEdgeNone, kPairEdgeNone},
                                 {1, 0, 0, 1, 0, 0},
                                 {0, 0, 4},
                                 {1, 1, 2},
                                 {0, 4},
                                 {1, 1, 0, 1, 0, 0}};
  EXPECT_EQ(*decoded, expected);
  // Any word another value, one bit or wholly, is refused.
  for (std::size_t i = 0; i < w.words.size(); ++i)
    for (const std::uint32_t flip : {1u, 2u, 0x80000000u, 0xffffffffu}) {
      auto words = w.words;
      words[i] ^= flip;
      auto bad = decode_pair_edges(w.columns(), w.from, w.to, words);
      ASSERT_FALSE(bad) << "word " << i << " ^ " << flip;
      EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << "word " << i;
    }
  // Too few or too many words; a first node outside the image.
  for (const std::size_t n : {w.words.size() - 1, w.words.size() + 1}) {
    auto words = w.words;
    words.resize(n, 0);
    auto bad = decode_pair_edges(w.columns(), w.from, w.to, words);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << n;
  }
  // A damage mark, and damage the device left unmarked: a relationship
  // flag other than 0 or 1 (on a dead row too) or a live one's layer past
  // the last.
  {
    auto words = w.words;
    words[3 * 2] = kPairEdgeDamaged;
    auto bad = decode_pair_edges(w.columns(), w.from, w.to, words);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Metal pair relationship row 2 met a damaged relationship flag or layer");
  }
  for (const auto& [rel, flag, layer] : {std::tuple{0, 3, 0}, {2, 2, 0}, {3, 1, 3}}) {
    Walk damaged = w;
    damaged.active[rel] = static_cast<std::uint8_t>(flag);
    damaged.layers[rel] = static_cast<std::uint8_t>(layer);
    auto bad = decode_pair_edges(damaged.columns(), damaged.from, damaged.to, damaged.words);
    ASSERT_FALSE(bad) << rel;
    EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << rel;
    EXPECT_NE(bad.error().message().find("unmarked"), std::string::npos) << bad.error().message();
  }
  auto from = w.from;
  from[0] = 4;
  auto outside = decode_pair_edges(w.columns(), from, w.to, w.words);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), ErrorCode::Internal);
  // A row the device could not resolve, and a malformed cold row it left
  // unmarked (its end past the entries, its begin above its end).
  {
    auto words = w.words;
    words[3 * 3] = kPairEdgeBadRow;
    auto bad = decode_pair_edges(w.columns(), w.from, w.to, words);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Metal pair relationship row 3 met a malformed adjacency row");
  }
  for (const auto& [at, offset] : {std::pair{3, 6}, {2, 2}}) {
    Walk damaged = w;
    damaged.offsets[at] = static_cast<std::uint32_t>(offset);
    auto bad = decode_pair_edges(damaged.columns(), damaged.from, damaged.to, damaged.words);
    ASSERT_FALSE(bad) << at;
    EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << at;
    EXPECT_NE(bad.error().message().find("malformed adjacency row unmarked"), std::string::npos)
        << bad.error().message();
  }
}

// Row 0 of the walk above replaced through an overlay by 0 -> 2 (relationship
// 4) and 0 -> 1 (relationship 0) in payload slots 5 and 6: the decoder reads
// the replacement, names the payload slot, and refuses what is not it.
TEST(MetalPairEdges, ReadsReplacedRowsThroughTheOverlay) {
  const auto overlay_of = [](std::vector<std::uint32_t> neighbors, std::vector<std::uint32_t> edges,
                             std::optional<structure_delta::PayloadSpan> span) {
    ResidentCsrOverlay o;
    o.put_row(0, neighbors, edges, span.value_or(structure_delta::PayloadSpan{}));
    return o;
  };
  const ResidentCsrOverlay overlay = overlay_of({2, 1}, {4, 0}, structure_delta::PayloadSpan{5, 2});
  const Walk w;
  PairEdgeColumns columns = w.columns();
  columns.overlay = &overlay;
  std::vector<std::uint32_t> words = w.words;
  words[0] = 2, words[1] = 1, words[2] = 6;  // 0 -> 1
  words[3] = 2, words[4] = 1, words[5] = 5;  // 0 -> 2
  auto decoded = decode_pair_edges(columns, w.from, w.to, words);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const PairEdgeAnswers expected{{0, 4, kPairEdgeNone, 4, kPairEdgeNone, kPairEdgeNone},
                                 {1, 1, 0, 1, 0, 0},
                                 {4, 0, 4, 0, 4},
                                 {2, 1, 2, 1, 2},
                                 {0, 4, 4},
                                 {2, 2, 0, 1, 0, 0}};
  EXPECT_EQ(*decoded, expected);
  // The cold row's words (the walk that ignored the overlay) are refused.
  auto cold = decode_pair_edges(columns, w.from, w.to, w.words);
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().code(), ErrorCode::CorruptStorage);
  // A replaced row whose lists differ in length, or with entries and no
  // span, or more entries than its span holds.
  const ResidentCsrOverlay damaged[] = {
      overlay_of({2, 1}, {4}, structure_delta::PayloadSpan{5, 2}),
      overlay_of({2, 1}, {4, 0}, std::nullopt),
      overlay_of({2, 1}, {4, 0}, structure_delta::PayloadSpan{5, 1}),
  };
  for (const ResidentCsrOverlay& o : damaged) {
    columns.overlay = &o;
    auto bad = decode_pair_edges(columns, w.from, w.to, words);
    ASSERT_FALSE(bad) << (&o - damaged);
    EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << (&o - damaged);
  }
  // An empty replacement hides the cold row: nothing is read from node 0.
  const ResidentCsrOverlay empty = overlay_of({}, {}, std::nullopt);
  columns.overlay = &empty;
  words = w.words;
  for (std::size_t i = 0; i < 6; ++i) words[i] = i % 3 == 2 ? kPairEdgeNone : 0;
  auto hidden = decode_pair_edges(columns, w.from, w.to, words);
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(hidden->visible, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0}));
}

TEST(MetalPairEdges, TheDeviceWalkIsTheDecodersOverRandomGraphs) {
  const types::CancellationToken cancel;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    // Seeds 4..6 over replaced rows: the decoder resolves them as readers do.
    const auto make = [seed] { return random_graph(300, 2000, seed); };
    const Pair p = seed <= 3 ? pair_of(make()) : replaced_rows_pair(make, seed);
    ASSERT_TRUE(p.image);
    std::vector<std::uint32_t> from, to;
    for (std::uint32_t i = 0; i < 400; ++i) {
      from.push_back(i % 17 == 0 ? kPairEdgeNone : (i * 7919) % 300);
      to.push_back(i % 13 == 0 ? kPairEdgeNone : (i * 104729 + seed) % 300);
    }
    for (const bool outgoing : {true, false})
      for (const std::uint8_t layers : {std::uint8_t{0x01}, std::uint8_t{0x07}}) {
        auto found = find_pair_edges(p.device, governor(), *p.image, outgoing, 1, layers, from, to, cancel);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->first.size(), from.size());
      }
  }
}

}  // namespace
}  // namespace qv::gpu::merge_pair_programs_test
