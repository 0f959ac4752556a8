// A MERGE of a path of several relationships as a resident request: the
// clauses that continue a path, the request's rules for them, and the
// publication check of what a backend claims for each row of the path.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_paths_test {
namespace {

using Kind = ResidentObligationKind;
using Scope = ResidentObligationScope;
using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;

// Two empty rows; `MERGE (a {k: 1}) MERGE (b {k: 2}) MERGE (a)-[:T]->(b)-[:T]->(a)`:
// two node clauses, then the path's two relationship clauses.
ResidentMergeRequest path_request() {
  ResidentMergeRequest q;
  q.inputs.end_row();
  q.inputs.end_row();
  q.property_names = {"k", "p"};
  q.property_ids = {std::nullopt, std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 4; ++c) {
    Command k;
    k.slot = c;
    if (c < 2) {
      k.kind = Command::Kind::MergeNode;
      k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(c)), 0}};
    } else {
      k.kind = Command::Kind::MergeRelationship;
      k.start = c == 2 ? 0 : 1;
      k.end = c == 2 ? 1 : 0;
      k.continues = c == 3;
    }
    q.commands.push_back(std::move(k));
  }
  merge_test::frame(q);
  EXPECT_TRUE(q.seal());
  return q;
}

using merge_test::receipt;

// Row 0 creates both nodes and then the path's relationships 20 and 21 (a
// path is created row by row); row 1 matches all of them.
ResidentMergeResult path_result(const ResidentMergeRequest& q) {
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto created = [](std::uint64_t id) { return ResidentMergeOutcome{false, true, std::nullopt, id}; };
  const auto local = [](std::uint64_t id) { return ResidentMergeOutcome{false, false, std::nullopt, id}; };
  r.outcomes = {created(10), local(10), created(11), local(11), created(20), local(20), created(21), local(21)};
  receipt(r, q);
  return r;
}

TEST(ResidentMergePaths, PublicationHoldsAPathWholeAndRowByRow) {
  const ResidentMergeRequest q = path_request();
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  ASSERT_TRUE(ResidentMergeResult::validate_for_publication(path_result(q), q, ResidentMutationBackend::Cpu, 0, 0));
  using Tamper = std::function<void(std::vector<ResidentMergeOutcome>&)>;
  struct Case {
    const char* name;
    Tamper tamper;
    const char* error;
  };
  const std::vector<Case> cases = {
      // Identities numbered clause after clause, as single clauses are.
      {"path created clause-major",
       [](auto& o) {
         o = {o[0],
              o[1],
              o[2],
              o[3],
              {false, true, std::nullopt, 20},
              {false, true, std::nullopt, 21},
              {false, true, std::nullopt, 22},
              {false, true, std::nullopt, 23}};
       },
       "resident bound-relationship forged creation leadership or identity"},
      {"second relationship matched where the first was created",
       [](auto& o) {
         o[6] = {false, false, std::nullopt, 20};
       },
       "resident MERGE path is neither matched nor created whole"},
      {"first relationship created where the second matched",
       [](auto& o) {
         o[5] = {false, true, std::nullopt, 22};
       },
       "resident MERGE path is neither matched nor created whole"},
      {"one relationship for both steps",
       [](auto& o) {
         o[7] = {false, false, std::nullopt, 20};
       },
       "resident MERGE path matched one relationship twice"},
      {"a match of a relationship never created",
       [](auto& o) {
         o[5] = {false, false, std::nullopt, 30};
       },
       "resident bound-relationship changed or mismatched statement-local provenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeResult r = path_result(q);
    c.tamper(r.outcomes);
    receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 0, 0),
        ErrorCode::CorruptStorage, c.error);
  }
}

// An ON CREATE item of clause `trigger` writing "p" with the value of "p"
// on the entity of clause `slot`.
ResidentRowBoundMergePropertySet reading_item(std::uint16_t trigger, std::uint16_t slot) {
  ResidentRowBoundMergePropertySet s;
  s.trigger = trigger;
  s.apply = {90, Kind::MutationRhs, Scope::of(Scope::Kind::MutationCommand, trigger)};
  s.effect = {91, Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, trigger)};
  s.property = 1;
  s.entity = ResidentMergeEntitySource{slot, 1};
  return s;
}

TEST(ResidentMergePaths, RequestRulesAndFingerprint) {
  using Change = std::function<void(ResidentMergeRequest&)>;
  struct Case {
    const char* name;
    Change change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the first clause continues", [](auto& q) { q.commands[0].continues = true; },
       "resident MERGE path relationship does not continue the one before it"},
      {"a path after a node clause", [](auto& q) { q.commands[2].continues = true; },
       "resident MERGE path relationship does not continue the one before it"},
      {"a relationship leaving from another node",
       [](auto& q) {
         q.commands[3].start = 0;
         q.commands[3].end = 1;
       },
       "resident MERGE path relationship does not continue the one before it"},
      // An item of a node clause reading what a later clause binds: the
      // host writes it before that clause runs. (A path's items may read
      // any entity of the path: they are written once it is all in.)
      {"an item reading a later clause", [](auto& q) { q.property_sets.push_back(reading_item(0, 1)); },
       "resident conditional MERGE property source or target is not live at its trigger"},
      {"a path's item reading the clause after its path",
       [](auto& q) {
         q.commands[3].continues = false;
         q.property_sets.push_back(reading_item(2, 3));
       },
       "resident conditional MERGE property source or target is not live at its trigger"},
      {"the path returned from its second relationship",
       [](auto& q) {
         ResidentMergeOutput o;
         o.name = "p";
         o.slot = 3;
         o.path = true;
         q.outputs.push_back(o);
       },
       "resident MERGE path is returned from its first relationship"},
  };
  merge_test::expect_rules(cases, [] { return path_request(); });
  // A path's item reading the path's later relationship.
  ResidentMergeRequest reading = path_request();
  reading.property_sets.push_back(reading_item(2, 3));
  ASSERT_TRUE(reading.seal());
  EXPECT_TRUE(reading.validate()) << reading.validate().error().message();
  // Two single clauses between the same nodes are another request.
  ResidentMergeRequest path = path_request();
  ResidentMergeRequest singles = path_request();
  singles.commands[3].continues = false;
  ASSERT_TRUE(singles.seal());
  ASSERT_TRUE(singles.validate());
  EXPECT_NE(path.fingerprint, singles.fingerprint);
}

// `MERGE (a {k: 0}) MERGE (a)-[:T]->(x {k: 1})-[:T]->(a)` over two empty
// rows: the node clause, the path's own node, then its two relationships.
// Nodes and relationships are numbered from 20 alike, so a node and a
// relationship of one path may share an identity.
ResidentMergeRequest own_node_request() {
  ResidentMergeRequest q = path_request();
  q.commands[1].kind = Command::Kind::PathNode;
  q.commands[1].continues = false;
  q.commands[2].start = 0;
  q.commands[2].end = 1;
  q.commands[2].continues = true;
  q.commands[3].start = 1;
  q.commands[3].end = 0;
  q.node_id_origin = 20;
  EXPECT_TRUE(q.seal());
  return q;
}

// Row 0 creates a (20), then the path: x (21), relationships 20 and 21;
// row 1 matches all of them.
ResidentMergeResult own_node_result(const ResidentMergeRequest& q) {
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto created = [](std::uint64_t id) { return ResidentMergeOutcome{false, true, std::nullopt, id}; };
  const auto local = [](std::uint64_t id) { return ResidentMergeOutcome{false, false, std::nullopt, id}; };
  r.outcomes = {created(20), local(20), created(21), local(21), created(20), local(20), created(21), local(21)};
  receipt(r, q);
  return r;
}

TEST(ResidentMergePaths, APathsOwnNodeIsHeldWithItsPath) {
  const ResidentMergeRequest q = own_node_request();
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  // The node sharing identity 21 with the second relationship is no
  // relationship taken twice.
  ASSERT_TRUE(ResidentMergeResult::validate_for_publication(own_node_result(q), q, ResidentMutationBackend::Cpu, 0, 0));
  using Tamper = std::function<void(std::vector<ResidentMergeOutcome>&)>;
  struct Outcomes {
    const char* name;
    Tamper tamper;
    const char* error;
  };
  const std::vector<Outcomes> forged = {
      {"the node matched where its path was created",
       [](auto& o) {
         o[2] = {false, false, std::nullopt, 20};
         o[3] = {false, true, std::nullopt, 21};
       },
       "resident MERGE path is neither matched nor created whole"},
      {"the node created where its path matched",
       [](auto& o) {
         o[3] = {false, true, std::nullopt, 22};
       },
       "resident MERGE path is neither matched nor created whole"},
      {"a node never created",
       [](auto& o) {
         o[3] = {false, false, std::nullopt, 30};
       },
       "resident bound node MERGE reused an ineligible or changed local node"},
      {"the node numbered after its relationships",
       [](auto& o) {
         o[2] = {false, true, std::nullopt, 22};
       },
       "resident bound node MERGE forged zero-match creation leadership"},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    ResidentMergeResult r = own_node_result(q);
    c.tamper(r.outcomes);
    receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 0, 0),
        ErrorCode::CorruptStorage, c.error);
  }
  using Change = std::function<void(ResidentMergeRequest&)>;
  struct Rule {
    const char* name;
    Change change;
    const char* error;
  };
  const std::vector<Rule> rules = {
      {"the node after the relationship ending at it",
       [](auto& q) {
         std::swap(q.commands[1], q.commands[2]);
         q.commands[1].slot = 1;
         q.commands[2].slot = 2;
         q.commands[1].end = 2;
       },
       "resident relationship MERGE must join two node slots bound earlier"},
      {"the node ending no relationship", [](auto& q) { q.commands[2].end = 0; },
       "resident MERGE path node does not precede the relationship ending at it"},
      {"the node's relationship not in its path", [](auto& q) { q.commands[2].continues = false; },
       "resident MERGE path node does not precede the relationship ending at it"},
      {"the node continuing a node clause", [](auto& q) { q.commands[1].continues = true; },
       "resident MERGE path node does not precede the relationship ending at it"},
      {"a relationship leaving from the path's own node first",
       [](auto& q) {
         q.commands[2].start = 1;
         q.commands[2].end = 1;
       },
       "resident MERGE path relationship does not continue the one before it"},
      {"a later relationship ending at the path's own node again", [](auto& q) { q.commands[3].end = 1; },
       "resident MERGE path relationship does not continue the one before it"},
  };
  merge_test::expect_rules(rules, [] { return own_node_request(); });
}

// `MERGE (a {k: 0}) MERGE (b {k: 1})-[:T]->(a)` over two empty rows: the
// node clause, then the path opened by its own first node and the
// relationship leaving from it.
ResidentMergeRequest opening_request() {
  ResidentMergeRequest q = path_request();
  q.commands.pop_back();
  q.entity_slots = 3;
  q.commands[1].kind = Command::Kind::PathNode;
  q.commands[2].start = 1;
  q.commands[2].end = 0;
  q.commands[2].continues = true;
  EXPECT_TRUE(q.seal());
  return q;
}

TEST(ResidentMergePaths, APathsOwnFirstNodeOpensIt) {
  const ResidentMergeRequest q = opening_request();
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  // Row 0 creates a (10), then b (11) and the relationship (20); row 1
  // matches all three.
  const auto created = [](std::uint64_t id) { return ResidentMergeOutcome{false, true, std::nullopt, id}; };
  const auto local = [](std::uint64_t id) { return ResidentMergeOutcome{false, false, std::nullopt, id}; };
  const auto result = [&](std::vector<ResidentMergeOutcome> outcomes) {
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = std::move(outcomes);
    receipt(r, q);
    return ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 0, 0);
  };
  EXPECT_TRUE(result({created(10), local(10), created(11), local(11), created(20), local(20)}));
  // The first node matched (to the node clause's) while its relationship
  // was created, and the first node numbered after a later creation.
  const auto half = result({created(10), local(10), local(10), local(10), created(20), local(20)});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "resident MERGE path is neither matched nor created whole");
  const auto late = result({created(10), local(10), created(12), local(12), created(20), local(20)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "resident bound node MERGE forged zero-match creation leadership");

  // Written right to left it is still the node the walk leaves from.
  ResidentMergeRequest incoming = opening_request();
  incoming.commands[2].start = 0;
  incoming.commands[2].end = 1;
  incoming.commands[2].walk = Command::Walk::Incoming;
  ASSERT_TRUE(incoming.seal());
  EXPECT_TRUE(incoming.validate()) << incoming.validate().error().message();
  using Change = std::function<void(ResidentMergeRequest&)>;
  struct Rule {
    const char* name;
    Change change;
    const char* error;
  };
  const std::vector<Rule> rules = {
      {"a loop at the first node", [](auto& q) { q.commands[2].end = 1; },
       "resident MERGE path relationship does not continue the one before it"},
      {"no relationship after it", [](auto& q) { q.commands[2].continues = false; },
       "resident MERGE path node does not precede the relationship ending at it"},
      {"the first node continuing a node clause", [](auto& q) { q.commands[1].continues = true; },
       "resident MERGE path node does not precede the relationship ending at it"},
      {"the first node last",
       [](auto& q) {
         q.commands.pop_back();
         q.entity_slots = 2;
       },
       "resident MERGE path node does not precede the relationship ending at it"},
  };
  merge_test::expect_rules(rules, [] { return opening_request(); });
}

// `MERGE (a {k: 0}) MERGE (b {k: 1}) CREATE (a)-[:T]->(x {p: 1.5, q: null})-[:T]->(b)`
// over two empty rows: two node clauses, then the CREATE pattern's new
// node and its two relationships, one clause each.
ResidentMergeRequest create_request() {
  ResidentMergeRequest q = path_request();
  q.commands.resize(5);
  q.entity_slots = 5;
  Command x;
  x.kind = Command::Kind::CreateNode;
  x.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(types::ScalarValue::float_(1.5)), 0},
            ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(types::ScalarValue::null()), 1}};
  Command in, out;
  in.kind = out.kind = Command::Kind::CreateRelationship;
  in.start = 0;
  in.end = 2;
  out.start = 2;
  out.end = 1;
  in.continues = out.continues = true;
  q.commands[2] = x;
  q.commands[3] = in;
  q.commands[4] = out;
  for (std::uint16_t c = 0; c < 5; ++c) q.commands[c].slot = c;
  merge_test::number(q);
  EXPECT_TRUE(q.seal());
  return q;
}

// Row 0 creates a (10) and b (11), row 1 matches them; then the CREATE
// row by row: x (12) and relationships 20, 21 on row 0, x (13) and 22, 23
// on row 1.
ResidentMergeResult create_result(const ResidentMergeRequest& q) {
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto created = [](std::uint64_t id) { return ResidentMergeOutcome{false, true, std::nullopt, id}; };
  const auto local = [](std::uint64_t id) { return ResidentMergeOutcome{false, false, std::nullopt, id}; };
  r.outcomes = {created(10), local(10),   created(11), local(11),   created(12),
                created(13), created(20), created(22), created(21), created(23)};
  receipt(r, q);
  return r;
}

TEST(ResidentMergePaths, CreatePatternsCreateEveryRowInWrittenOrder) {
  const ResidentMergeRequest q = create_request();
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  ASSERT_TRUE(ResidentMergeResult::validate_for_publication(create_result(q), q, ResidentMutationBackend::Cpu, 0, 0));
  using Tamper = std::function<void(std::vector<ResidentMergeOutcome>&)>;
  struct Outcomes {
    const char* name;
    Tamper tamper;
    const char* error;
  };
  const std::vector<Outcomes> forged = {
      {"a CREATE claiming the node an earlier row created",
       [](auto& o) {
         o[5] = {false, false, std::nullopt, 12};
       },
       "resident bound-relationship node CREATE rebound a slot or duplicated provenance"},
      {"a CREATE claiming a stored relationship",
       [](auto& o) {
         o[9] = {false, false, 0, 5};
       },
       "resident bound relationship-CREATE rebound a slot or duplicated provenance"},
      {"the pattern numbered clause after clause",
       [](auto& o) {
         o[6] = {false, true, std::nullopt, 20};
         o[7] = {false, true, std::nullopt, 21};
         o[8] = {false, true, std::nullopt, 22};
         o[9] = {false, true, std::nullopt, 23};
       },
       "resident bound-relationship final relationship binding changed provenance"},
      {"the node numbered after the MERGE's next creation",
       [](auto& o) {
         o[4] = {false, true, std::nullopt, 13};
         o[5] = {false, true, std::nullopt, 14};
       },
       "resident bound-relationship final node binding changed statement-local provenance"},
      {"a row the MERGE kept dropped by the CREATE",
       [](auto& o) {
         o[5] = {true, false, std::nullopt, 0};
         o[7] = {true, false, std::nullopt, 0};
         o[9] = {true, false, std::nullopt, 0};
       },
       "resident bound-relationship final row contains an unbound entity slot"},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    ResidentMergeResult r = create_result(q);
    c.tamper(r.outcomes);
    receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 1, 1),
        ErrorCode::CorruptStorage, c.error);
  }

  using Change = std::function<void(ResidentMergeRequest&)>;
  struct Rule {
    const char* name;
    Change change;
    const char* error;
  };
  const std::vector<Rule> rules = {
      {"a relationship before the node it reaches",
       [](auto& q) {
         std::swap(q.commands[2], q.commands[3]);
         q.commands[2].slot = 2;
         q.commands[3].slot = 3;
         q.commands[2].end = 3;
         q.commands[4].start = 3;
         q.commands[2].continues = false;
         q.commands[3].continues = true;
       },
       "resident MERGE CREATE relationship must join two node slots bound earlier"},
      {"a relationship joining a relationship", [](auto& q) { q.commands[4].start = 3; },
       "resident MERGE CREATE relationship must join two node slots bound earlier"},
      {"a relationship with labels", [](auto& q) { q.commands[3].labels = {0}; },
       "resident MERGE CREATE relationship must join two node slots bound earlier"},
      {"a CREATE continuing a MERGE clause", [](auto& q) { q.commands[2].continues = true; },
       "resident MERGE CREATE pattern continues a clause that is not a CREATE"},
      {"a MERGE clause continuing a CREATE", [](auto& q) { q.commands[4].kind = Command::Kind::MergeRelationship; },
       "resident MERGE clause continues a CREATE pattern"},
      {"an undirected CREATE", [](auto& q) { q.commands[3].walk = Command::Walk::Undirected; },
       "resident MERGE clause walk is not built"},
      {"a walk on a created node", [](auto& q) { q.commands[2].walk = Command::Walk::Incoming; },
       "resident MERGE clause walk is not built"},
      {"a label written twice",
       [](auto& q) {
         q.label_names = {"L"};
         q.label_ids = {std::nullopt};
         q.commands[2].labels = {0, 0};
       },
       "resident MERGE labels must be unique"},
      {"a property written twice", [](auto& q) { q.commands[2].keys[1].property = 0; },
       "resident MERGE keys must be unique"},
      {"an item of a CREATE",
       [](auto& q) {
         ResidentRowBoundMergePropertySet s;
         s.trigger = 2;
         s.apply = {90, Kind::MutationRhs, Scope::of(Scope::Kind::MutationCommand, 2)};
         s.effect = {91, Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, 2)};
         q.property_sets.push_back(s);
       },
       "resident conditional property SET must target a node or relationship MERGE command"},
      {"a created node returned as a path",
       [](auto& q) {
         ResidentMergeOutput o;
         o.name = "p";
         o.slot = 2;
         o.path = true;
         q.outputs.push_back(o);
       },
       "resident MERGE path is returned from its first relationship"},
  };
  merge_test::expect_rules(rules, [] { return create_request(); });
  // Written right to left a relationship keeps its stored direction; a
  // CREATE writes any plain value, where a key is an integer or a string;
  // the created node and the relationship are returned by value.
  ResidentMergeRequest incoming = create_request();
  std::swap(incoming.commands[3].start, incoming.commands[3].end);
  incoming.commands[3].walk = Command::Walk::Incoming;
  incoming.commands[2].keys[0].value = ResidentRowCreateValueInput::of_literal(types::ScalarValue::boolean(true));
  ResidentMergeOutput node, type;
  node.name = "x";
  node.slot = 2;
  node.labels = true;
  type.name = "t";
  type.slot = 4;
  type.type = true;
  incoming.outputs = {node, type};
  ASSERT_TRUE(incoming.seal());
  EXPECT_TRUE(incoming.validate()) << incoming.validate().error().message();
  EXPECT_NE(incoming.fingerprint, create_request().fingerprint);

  // A MERGE clause of its own after the CREATE: x (12) and its
  // relationship 20 on row 0, x (13) and 21 on row 1, then the MERGE from x
  // to b creates 22 on row 0; row 1 (from 13 to 11) may not match 20, which
  // joins a to row 0's x, nor a node.
  ResidentMergeRequest merged = create_request();
  merged.commands[4].kind = Command::Kind::MergeRelationship;
  merged.commands[4].continues = false;
  ASSERT_TRUE(merged.seal());
  ASSERT_TRUE(merged.validate()) << merged.validate().error().message();
  const auto with_last = [&](ResidentMergeOutcome row1) {
    ResidentMergeResult r = ResidentMergeResult::for_request(merged, ResidentDeviceCompletion::CpuReference);
    const auto created = [](std::uint64_t id) { return ResidentMergeOutcome{false, true, std::nullopt, id}; };
    const auto local = [](std::uint64_t id) { return ResidentMergeOutcome{false, false, std::nullopt, id}; };
    r.outcomes = {created(10), local(10),   created(11), local(11),   created(12),
                  created(13), created(20), created(21), created(22), row1};
    receipt(r, merged);
    return ResidentMergeResult::validate_for_publication(std::move(r), merged, ResidentMutationBackend::Cpu, 0, 0);
  };
  EXPECT_TRUE(with_last({false, true, std::nullopt, 23}));
  auto other_ends = with_last({false, false, std::nullopt, 20});
  ASSERT_FALSE(other_ends);
  EXPECT_EQ(other_ends.error().message(),
            "resident bound-relationship changed or mismatched statement-local provenance");
  auto node_claimed = with_last({false, false, std::nullopt, 12});
  ASSERT_FALSE(node_claimed);
  EXPECT_EQ(node_claimed.error().message(),
            "resident bound-relationship changed or mismatched statement-local provenance");
}

}  // namespace
}  // namespace qv::execution::resident_merge_paths_test
