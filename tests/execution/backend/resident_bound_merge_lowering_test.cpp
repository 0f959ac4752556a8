// A run-form MERGE request lifted to the scheduled body and lowered again
// is the request it was, field for field and fingerprint too; what the
// body cannot say, and only that, goes to the extension, which alone moves
// the fingerprint off the body's.

#include "execution/backend/resident_bound_merge_lowering.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "execution/merge_builders.h"

namespace qv::execution::resident_bound_merge_lowering_test {
namespace {

using Clause = ResidentRowBoundRelationshipCommand;
using RunSet = ResidentRowBoundMergePropertySet;
using RunOutput = ResidentMergeOutput;
using Branch = ResidentRowBoundMergeBranch;
using Mode = ResidentRowBoundMergePropertyMode;
using Semantic = bound_merge::ResidentRowBoundRelationshipCommand;
using types::ScalarValue;

ResidentRowCreateValueInput input(std::uint16_t k) { return ResidentRowCreateValueInput::of_input(k); }
ResidentRowCreateValueInput literal(ScalarValue v) { return ResidentRowCreateValueInput::of_literal(std::move(v)); }

// `UNWIND $rows AS r MATCH (m:A {k: r.a}) MERGE (x:A {k: r.b})
// MERGE (y:B {k: r.a}) MERGE (x)-[e:T]->(y)` over two rows.
ResidentMergeRequest request() {
  ResidentMergeRequest q;
  q.input_keys = {"a", "b"};
  for (std::int64_t i : {1, 2}) {
    q.inputs.add(0, ScalarValue::integer(i));
    q.inputs.add(1, ScalarValue::integer(i + 10));
    q.inputs.end_row();
  }
  q.property_names = {"k", "v", "w"};
  q.property_ids = {types::PropertyId{1}, std::nullopt, std::nullopt};
  q.label_names = {"A", "B", "C"};
  q.label_ids = {types::LabelId{1}, std::nullopt, std::nullopt};
  q.relationship_type_names = {"T", "U"};
  q.relationship_type_ids = {std::nullopt, std::nullopt};
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::NodeMatch, 0, 0, 0));
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::MergeNode, 1, 0, 1));
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::MergeNode, 2, 1, 0));
  q.commands.push_back(merge_test::merge_between(3, 1, 2));
  q.candidate_limits = {1, 1, 1, 1};
  merge_test::frame(q);
  q.capacities.node_domain = 8;
  q.capacities.relationship_domain = 4;
  return q;
}

RunSet set_of(std::uint16_t trigger, std::uint16_t property, ScalarValue v, Branch branch = Branch::OnCreate,
              std::uint16_t item = 0) {
  RunSet s;
  s.trigger = trigger;
  s.property = property;
  s.source = literal(std::move(v));
  s.branch = branch;
  s.item = item;
  return s;
}

// A column `name` of slot `slot`, `edit` making it what it is.
RunOutput column(std::string name, std::uint16_t slot, const std::function<void(RunOutput&)>& edit = {}) {
  RunOutput o;
  o.name = std::move(name);
  o.slot = slot;
  if (edit) edit(o);
  return o;
}

// Sealed after `change`, so that every case's obligations and fingerprint
// are the ones the request's own rules give it.
using Change = std::function<void(ResidentMergeRequest&)>;
ResidentMergeRequest sealed(const Change& change) {
  ResidentMergeRequest q = request();
  change(q);
  merge_test::number(q);
  EXPECT_TRUE(q.seal());
  return q;
}

// The extension's fields that are set, by name.
std::set<std::string> carried(const std::optional<bound_merge::ResidentMergeBodyExtension>& x) {
  std::set<std::string> out;
  if (!x) return out;
  for (std::size_t c = 0; c < x->clauses.size(); ++c)
    if (x->clauses[c]) out.insert("clause " + std::to_string(c));
  if (x->property_sets) out.insert("property_sets");
  if (x->label_sets) out.insert("label_sets");
  if (x->outputs) out.insert("outputs");
  if (x->unwound) out.insert("unwound");
  if (x->once_clauses != 0) out.insert("once_clauses");
  if (x->candidate_limits) out.insert("candidate_limits");
  if (x->capacities) out.insert("capacities");
  if (x->no_rows) out.insert("no_rows");
  return out;
}

TEST(ResidentBoundMergeLowering, RoundTripsAndExtendsOnlyWhatTheBodyCannotSay) {
  struct Case {
    const char* name;
    Change change;
    std::set<std::string> extension;  // empty: the body alone
  };
  const auto key_program = [] {
    ResidentMergeKeyProgram p;
    p.expression = ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_integer(1));
    return p;
  };
  const std::vector<Case> cases = {
      {"node and relationship MERGEs", [](auto&) {}, {}},
      {"no limits", [](auto& q) { q.candidate_limits.clear(); }, {"candidate_limits"}},
      {"a key read from the matched node",
       [](auto& q) {
         q.commands[2].keys[0].value = literal({});
         q.commands[2].key_entities = {ResidentMergeEntitySource{0, 0}};
       },
       {}},
      {"a key source list of none", [](auto& q) { q.commands[2].key_entities = {std::nullopt}; }, {"clause 2"}},
      {"a computed key",
       [&](auto& q) {
         q.commands[1].keys[0].value = literal({});
         q.commands[1].key_programs = {key_program()};
       },
       {"clause 1"}},
      {"an undirected MERGE", [](auto& q) { q.commands[3].walk = Clause::Walk::Undirected; }, {}},
      {"a MERGE written right to left", [](auto& q) { q.commands[3].walk = Clause::Walk::Incoming; }, {"clause 3"}},
      {"a path's later clause", [](auto& q) { q.commands[3].continues = true; }, {"clause 3"}},
      {"a node the path binds", [](auto& q) { q.commands[2].kind = Clause::Kind::PathNode; }, {"clause 2"}},
      {"a MATCH step",
       [](auto& q) {
         q.commands[3].matches_only = true;
         q.commands[3].relationship_types = {0, 1};
       },
       {}},
      {"a scan of labelled nodes", [](auto& q) { q.commands[0].scans_labelled = true; }, {"clause 0"}},
      {"CREATE beside MERGE",
       [](auto& q) {
         q.commands[2].kind = Clause::Kind::CreateNode;
         q.commands[3].kind = Clause::Kind::CreateRelationship;
       },
       {}},
      // The program keeps the written order; putting it in the body's order
      // is the builder's.
      {"keys in written order",
       [](auto& q) {
         q.commands[1].keys = {{input(1), 2}, {input(0), 0}};
       },
       {}},
      {"literal and entity SETs in property order",
       [](auto& q) {
         q.property_sets = {set_of(1, 1, ScalarValue::integer(5)), set_of(1, 2, {}, Branch::OnCreate, 1),
                            set_of(3, 1, ScalarValue::string("m"), Branch::OnMatch)};
         q.property_sets[1].entity = ResidentMergeEntitySource{0, 0};
       },
       {}},
      {"a property written twice",
       [](auto& q) {
         q.property_sets = {set_of(1, 1, ScalarValue::integer(1)), set_of(1, 1, ScalarValue::integer(2), {}, 1)};
       },
       {"property_sets"}},
      {"a SET of the row's value",
       [](auto& q) {
         q.property_sets = {set_of(1, 1, {})};
         q.property_sets[0].source = input(0);
       },
       {"property_sets"}},
      {"a map entry",
       [](auto& q) {
         q.property_sets = {set_of(1, 1, ScalarValue::integer(1))};
         q.property_sets[0].mode = Mode::MapEntry;
       },
       {"property_sets"}},
      {"a replacing map",
       [](auto& q) {
         q.property_sets = {set_of(1, 1, ScalarValue::integer(1))};
         q.property_sets[0].mode = Mode::Replace;
       },
       {}},
      {"a SET computed from the row",
       [&](auto& q) {
         q.property_sets = {set_of(1, 1, {})};
         q.property_sets[0].program = key_program();
       },
       {"property_sets"}},
      {"a label SET",
       [](auto& q) {
         q.label_sets = {{{}, {}, {1, 2}, 1, 0, Branch::OnMatch}};
       },
       {}},
      {"a label SET after a property SET of its branch",
       [](auto& q) {
         q.property_sets = {set_of(1, 1, ScalarValue::integer(1))};
         q.label_sets = {{{}, {}, {1}, 1, 1, Branch::OnCreate}};
       },
       {"label_sets"}},
      {"labels out of order",
       [](auto& q) {
         q.label_sets = {{{}, {}, {2, 1}, 1, 0, Branch::OnCreate}};
       },
       {"label_sets"}},
      {"entity, property, labels, path and count columns",
       [](auto& q) {
         q.outputs = {column("x", 1), column("v", 2, [](auto& o) { o.property = 0; }),
                      column("l", 2, [](auto& o) { o.labels = true; }), column("p", 3, [](auto& o) { o.path = true; })};
       },
       {}},
      {"a count",
       [](auto& q) {
         q.outputs = {column("c", 0, [](auto& o) { o.count = true; }), column("n", 2, [](auto& o) { o.count = true; })};
       },
       {}},
      {"a type column", [](auto& q) { q.outputs = {column("t", 3, [](auto& o) { o.type = true; })}; }, {"outputs"}},
      {"an endpoint",
       [](auto& q) { q.outputs = {column("s", 3, [](auto& o) { o.endpoint = RunOutput::Endpoint::Start; })}; },
       {"outputs"}},
      {"a computed column",
       [&](auto& q) { q.outputs = {column("v", 0, [&](auto& o) { o.program = key_program(); })}; },
       {"outputs"}},
      {"a path of a node clause",
       [](auto& q) { q.outputs = {column("p", 1, [](auto& o) { o.path = true; })}; },
       {"outputs"}},
      {"the unwound list",
       [](auto& q) {
         q.unwound = ResidentQuantifierExpression::of_literal(
             ResidentQuantifierValue::of_list({ResidentQuantifierValue::of_integer(1)}));
       },
       {"unwound"}},
      {"CREATEs before the UNWIND",
       [](auto& q) {
         q.commands[0].kind = Clause::Kind::CreateNode;
         q.once_clauses = 1;
       },
       {"once_clauses"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = sealed(c.change);
    auto lifted = bound_merge::lift(q);
    ASSERT_TRUE(lifted) << lifted.error().message();
    EXPECT_EQ(carried(lifted->extension), c.extension);
    auto back = bound_merge::lower(*lifted);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, q);
    // One command, semantic and stage per clause, whatever is extended.
    EXPECT_EQ(lifted->request.body.program.commands.size(), q.commands.size());
    EXPECT_EQ(lifted->request.body.semantics.size(), q.commands.size());
    EXPECT_EQ(lifted->request.body.schedule.stages.size(), q.commands.size());
    const auto f = bound_merge::fingerprint(*lifted);
    ASSERT_TRUE(f);
    if (c.extension.empty()) EXPECT_EQ(*f, lifted->request.fingerprint);
    else EXPECT_NE(*f, lifted->request.fingerprint);
  }
}

TEST(ResidentBoundMergeLowering, TheBodySaysTheClausesInItsOwnWords) {
  ResidentMergeRequest q = sealed([](auto& q) {
    q.commands[2].keys[0].value = literal({});
    q.commands[2].key_entities = {ResidentMergeEntitySource{0, 0}};
    q.commands[3].matches_only = true;
    q.commands[3].relationship_types = {0, 1};
    q.commands[3].walk = Clause::Walk::Undirected;
  });
  auto lifted = bound_merge::lift(q);
  ASSERT_TRUE(lifted);
  ASSERT_FALSE(lifted->extension);
  const auto& body = lifted->request.body;
  EXPECT_EQ(body.semantics[0], Semantic::node_match(q.commands[0].keys));
  EXPECT_EQ(body.semantics[1], Semantic::of(Semantic::Kind::MergeNode));
  EXPECT_EQ(body.semantics[3], Semantic::match_relationship({0, 1}, true));
  ASSERT_EQ(body.schedule.property_bindings.size(), 1u);
  const auto& binding = body.schedule.property_bindings[0];
  EXPECT_EQ(binding.command, 2);
  EXPECT_EQ(binding.property, 0);
  EXPECT_EQ(std::get<bound_merge::ResidentRowBoundEntitySource>(binding.source).entity, 0);
  EXPECT_TRUE(std::holds_alternative<ResidentRowCreateMatch>(body.program.commands[0]));
  EXPECT_TRUE(std::holds_alternative<ResidentRowCreateNode>(body.program.commands[2]));
  EXPECT_TRUE(std::holds_alternative<ResidentRowCreateRelationship>(body.program.commands[3]));
  EXPECT_EQ(lifted->request.node_id_origin, q.node_id_origin);
  EXPECT_EQ(lifted->request.relationship_id_origin, q.relationship_id_origin);
  EXPECT_EQ(lifted->request.inputs().values, q.inputs.values);
}

TEST(ResidentBoundMergeLowering, TheExtensionJoinsTheFingerprint) {
  // Two requests apart only in what the extension carries have two
  // fingerprints, and neither is their common body's.
  const auto once = [](std::uint16_t n) {
    return sealed([n](auto& q) {
      q.commands[0].kind = Clause::Kind::CreateNode;
      q.commands[1].kind = Clause::Kind::CreateNode;
      q.once_clauses = n;
    });
  };
  auto one = bound_merge::lift(once(1));
  auto two = bound_merge::lift(once(2));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->request.body, two->request.body);
  const auto a = bound_merge::fingerprint(*one), b = bound_merge::fingerprint(*two);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, one->request.fingerprint);
}

// Rows of one value each, read only by MERGE keys, are the body's UNWIND of
// those values into value slot 0, each key a placeholder bound to it; any
// other rows stay the body's input maps. The bounds are the body's own
// derivation, the run form's derived again on lowering.
TEST(ResidentBoundMergeLowering, RowsTheBodyUnwindsAndTheBoundsEachDerives) {
  const auto one_key = [](std::vector<std::int64_t> rows) {
    return [rows](ResidentMergeRequest& q) {
      q.input_keys = {"a"};
      q.inputs = {};
      for (std::int64_t v : rows) {
        q.inputs.add(0, ScalarValue::integer(v));
        q.inputs.end_row();
      }
      q.commands[0].keys = {{literal(ScalarValue::integer(1)), 0}};
      q.commands[1].keys = {{input(0), 0}};
      q.commands[2].keys = {{input(0), 0}};
    };
  };
  const auto no_reads = [](bool one_empty_row) {
    return [one_empty_row](ResidentMergeRequest& q) {
      q.input_keys.clear();
      q.inputs = {};
      if (one_empty_row) q.inputs.end_row();
      for (auto& c : q.commands)
        for (auto& k : c.keys) k.value = literal(ScalarValue::integer(3));
    };
  };
  struct Case {
    const char* name;
    Change change;
    std::optional<std::vector<std::int64_t>> unwound;  // the values the body unwinds
    std::set<std::string> extension;
    const char* refusal;  // the builder's; none: accepted
  };
  const char* const row_key = "resident bound node MERGE requires compiler-authored constant scalar keys";
  const std::vector<Case> cases = {
      {"one value a row, read by MERGE keys",
       one_key({4, 7, 4, 9}),
       std::vector<std::int64_t>{4, 7, 4, 9},
       {},
       nullptr},
      {"no rows", one_key({}), std::vector<std::int64_t>{}, {}, nullptr},
      {"a MATCH reads the row",
       [&](auto& q) {
         one_key({4})(q);
         q.commands[0].keys = {{input(0), 0}};
       },
       std::nullopt,
       {},
       row_key},
      {"a row's value SET",
       [&](auto& q) {
         one_key({4})(q);
         q.property_sets = {set_of(1, 1, {})};
         q.property_sets[0].source = input(0);
       },
       std::nullopt,
       {"property_sets"},
       nullptr},
      {"two values a row", [](auto&) {}, std::nullopt, {}, row_key},
      {"one empty row, no key read", no_reads(true), std::nullopt, {}, nullptr},
      {"no rows, no key read", no_reads(false), std::nullopt, {"no_rows"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = sealed(c.change);
    auto lifted = bound_merge::lift(q);
    ASSERT_TRUE(lifted) << lifted.error().message();
    EXPECT_EQ(carried(lifted->extension), c.extension);
    auto back = bound_merge::lower(*lifted);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, q);
    const auto& r = lifted->request;
    const auto& stages = r.body.schedule.stages;
    const auto* unwind = std::get_if<bound_merge::ResidentRowBoundUnwindStage>(&stages.front());
    EXPECT_EQ(unwind != nullptr, c.unwound.has_value());
    if (unwind && c.unwound) {
      std::vector<ResidentQuantifierValue> items;
      for (std::int64_t v : *c.unwound) items.push_back(ResidentQuantifierValue::of_integer(v));
      EXPECT_EQ(unwind->expression,
                ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_list(std::move(items))));
      EXPECT_EQ(unwind->slot, 0);
      EXPECT_EQ(r.body.schedule.value_slots, 1);
      EXPECT_TRUE(r.inputs().empty());
      EXPECT_EQ(stages.size(), q.commands.size() + 1);
      const std::vector<bound_merge::ResidentRowBoundRelationshipPropertyBinding> bindings = {
          {bound_merge::ResidentRowBoundValueSource{0}, 1, 0}, {bound_merge::ResidentRowBoundValueSource{0}, 2, 0}};
      EXPECT_EQ(r.body.schedule.property_bindings, bindings);
    }
    auto derived = bound_merge::resident_row_bound_derive_scheduled_with_merge_sets(
        r.body, r.inputs(), q.capacities.node_domain, q.capacities.relationship_domain);
    if (derived) {
      EXPECT_EQ(r.body.capacities, *derived);
    } else {  // a body the derivation refuses keeps only the two domains
      ResidentRowBoundRelationshipCapacities domains;
      domains.node_domain = q.capacities.node_domain;
      domains.relationship_domain = q.capacities.relationship_domain;
      EXPECT_EQ(r.body.capacities, domains);
    }
    auto record = bound_merge::build_record(q);
    ASSERT_TRUE(record) << record.error().message();
    if (c.extension.empty()) {
      EXPECT_EQ(record->refusal ? record->refusal->message() : std::string(), c.refusal ? c.refusal : "");
    } else {
      EXPECT_FALSE(record->refusal) << "a body with an extension is admitted by the run form's rules";
    }
    auto lowered = bound_merge::lower(record->lifted);
    ASSERT_TRUE(lowered) << lowered.error().message();
    EXPECT_EQ(*lowered, q);
    // The statement's DELETEs are the record's last stages, which lowering
    // drops again.
    const std::vector<bound_merge::ResidentMergeDelete> deletes = {{{q.commands.front().slot}, true}};
    auto deleting = bound_merge::build_record(q, deletes);
    ASSERT_TRUE(deleting) << deleting.error().message();
    const auto* last =
        std::get_if<bound_merge::ResidentRowBoundDeleteStage>(&deleting->lifted.request.body.schedule.stages.back());
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->detach);
    EXPECT_NE(deleting->lifted.request.fingerprint, record->lifted.request.fingerprint);
    auto back_again = bound_merge::lower(deleting->lifted);
    ASSERT_TRUE(back_again) << back_again.error().message();
    EXPECT_EQ(*back_again, q);
  }
  // Bounds the run form's derivation does not give are the extension's.
  ResidentMergeRequest q = sealed([](auto&) {});
  ++q.capacities.max_rows;
  q.fingerprint = *q.compute_fingerprint();
  auto lifted = bound_merge::lift(q);
  ASSERT_TRUE(lifted);
  EXPECT_EQ(carried(lifted->extension), std::set<std::string>{"capacities"});
  auto back = bound_merge::lower(*lifted);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
}

TEST(ResidentBoundMergeLowering, LoweringRefusesABodyTheRunFormCannotRead) {
  using Edit = std::function<void(bound_merge::ResidentMergeLift&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a semantic short", [](auto& l) { l.request.body.semantics.pop_back(); },
       "a MERGE body needs one semantic per command"},
      {"a MATCH meant as a MERGE",
       [](auto& l) { l.request.body.semantics[0] = Semantic::of(Semantic::Kind::MergeNode); },
       "a MATCH command whose semantic is not a node match"},
      {"an ordered scan", [](auto& l) { l.request.body.semantics[0] = Semantic::of(Semantic::Kind::OrderedNodeScan); },
       "a MATCH command whose semantic is not a node match"},
      {"a node meant as a relationship",
       [](auto& l) { l.request.body.semantics[1] = Semantic::merge_relationship(false); },
       "a node command whose semantic is not a node MERGE or CREATE"},
      {"a relationship meant as a node",
       [](auto& l) { l.request.body.semantics[3] = Semantic::of(Semantic::Kind::MergeNode); },
       "a relationship command whose semantic is not a relationship's"},
      {"a binding of a value slot",
       [](auto& l) {
         l.request.body.schedule.property_bindings = {{bound_merge::ResidentRowBoundValueSource{0}, 1, 0}};
       },
       "a MERGE key binding the run form cannot read"},
      {"a binding with a delta",
       [](auto& l) {
         l.request.body.schedule.property_bindings = {{bound_merge::ResidentRowBoundEntitySource{0, 0, 1, 0}, 1, 0}};
       },
       "a MERGE key binding the run form cannot read"},
      {"a binding of no key",
       [](auto& l) {
         l.request.body.schedule.property_bindings = {{bound_merge::ResidentRowBoundEntitySource{0, 0, 0, 0}, 1, 2}};
       },
       "a MERGE key binding names no key of its command"},
      {"an extension short of clauses",
       [](auto& l) {
         l.extension.emplace();
         l.extension->clauses.resize(1);
       },
       "a MERGE body extension needs one clause entry per command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lifted = bound_merge::lift(sealed([](auto&) {}));
    ASSERT_TRUE(lifted);
    c.edit(*lifted);
    merge_test::expect_verdict(bound_merge::lower(*lifted), types::ErrorCode::GpuAdmissionFailure, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_bound_merge_lowering_test
