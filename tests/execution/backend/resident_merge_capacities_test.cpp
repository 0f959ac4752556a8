// A MERGE request's capacities: what they derive to from the clauses, their
// candidate limits, SET items, outputs and input rows; the overflows and
// damaged values that refuse a request; the request that carries bounds
// other than its own; and the publication check that holds a backend's
// claims to them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_capacities.h"
#include "execution/merge_builders.h"
#include "types/document.h"

namespace qv::execution::resident_merge_capacities_test {
namespace {

using Caps = ResidentRowBoundRelationshipCapacities;
using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;
using types::ScalarValue;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Three rows of `k` ("ab", "c", ""); `MERGE (a {k: 1}) MERGE (b {k: 2})
// MERGE (a)-[:T]->(b)` over an image of 10 node and 4 relationship rows.
ResidentMergeRequest request(std::vector<std::uint64_t> limits = {1, 1, 1}) {
  ResidentMergeRequest q;
  q.input_keys = {"k"};
  for (const char* k : {"ab", "c", ""}) {
    q.inputs.add(0, ScalarValue::string(k));
    q.inputs.end_row();
  }
  q.property_names = {"k", "seen"};
  q.property_ids = {std::nullopt, std::nullopt};
  q.label_names = {"A", "B"};
  q.label_ids = {std::nullopt, std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    if (c < 2) {
      k.kind = Command::Kind::MergeNode;
      k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(c + 1)), 0}};
    } else {
      k.kind = Command::Kind::MergeRelationship;
      k.start = 0;
      k.end = 1;
    }
    q.commands.push_back(std::move(k));
  }
  merge_test::frame(q);
  q.candidate_limits = std::move(limits);
  q.capacities.node_domain = 10;
  q.capacities.relationship_domain = 4;
  return q;
}

ResidentRowBoundMergePropertySet seen_set(std::uint16_t trigger, ResidentRowBoundMergeBranch branch,
                                          std::uint16_t item) {
  ResidentRowBoundMergePropertySet s;
  s.trigger = trigger;
  s.property = 1;
  s.branch = branch;
  s.item = item;
  s.source = ResidentRowCreateValueInput::of_literal(ScalarValue::string("xyz"));
  return s;
}

ResidentMergeOutput column(const char* name, std::uint16_t slot) {
  ResidentMergeOutput o;
  o.name = name;
  o.slot = slot;
  return o;
}
ResidentMergeOutput counted(const char* name) {
  ResidentMergeOutput o;
  o.name = name;
  o.count = true;
  return o;
}

// The second MERGE's key is the row's `k`.
void keyed_by_row(ResidentMergeRequest& q) { q.commands[1].keys[0].value = ResidentRowCreateValueInput::of_input(0); }

TEST(ResidentMergeCapacities, Derivation) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    // max_rows, intents, property_entries, label_entries, node_lineage,
    // relationship_lineage, local_relationships, output_values, payload_bytes
    std::vector<std::uint64_t> want;
  };
  const auto on = [](std::uint16_t trigger, ResidentRowBoundMergeBranch branch, std::uint16_t item) {
    return [=](ResidentMergeRequest& q) { q.property_sets.push_back(seen_set(trigger, branch, item)); };
  };
  const std::vector<Case> cases = {
      // A MERGE of one key creates once at most; the relationship MERGE
      // may create on every row.
      {"one candidate each", [](auto&) {}, {3, 5, 3, 0, 6, 3, 3, 0, 0}},
      {"a key the row gives merges on every row", keyed_by_row, {3, 7, 3, 0, 6, 3, 3, 0, 3}},
      {"two candidates for the first node double every later row",
       [](auto& q) {
         keyed_by_row(q);
         q.candidate_limits = {2, 1, 1};
       },
       {6, 13, 6, 0, 12, 6, 6, 0, 6}},
      {"no input rows still reserve one",
       [](auto& q) {
         keyed_by_row(q);
         q.inputs = {};
       },
       {1, 3, 1, 0, 2, 1, 1, 0, 0}},
      {"a MATCH that can match nothing leaves no rows",
       [](auto& q) {
         q.commands[0].kind = Command::Kind::NodeMatch;
         q.candidate_limits = {0, 1, 1};
       },
       {3, 0, 0, 0, 0, 0, 0, 0, 0}},
      // ON CREATE counts the rows entering its clause, ON MATCH the rows
      // it yields; each writes its literal's three bytes.
      {"ON CREATE and ON MATCH items",
       [&](auto& q) {
         q.candidate_limits = {2, 1, 1};
         on(0, ResidentRowBoundMergeBranch::OnCreate, 0)(q);
         on(0, ResidentRowBoundMergeBranch::OnMatch, 0)(q);
       },
       {6, 8, 15, 0, 12, 6, 6, 0, 27}},
      {"an ON MATCH label item of two labels",
       [](auto& q) {
         ResidentRowBoundMergeLabelSet s;
         s.trigger = 1;
         s.labels = {0, 1};
         s.branch = ResidentRowBoundMergeBranch::OnMatch;
         q.label_sets = {s};
       },
       {3, 5, 3, 6, 6, 3, 3, 0, 0}},
      {"a count is one value", [](auto& q) { q.outputs = {counted("c")}; }, {3, 5, 3, 0, 6, 3, 3, 1, 0}},
      {"a column holds one value per row",
       [](auto& q) {
         q.outputs = {column("a", 0), column("b", 1)};
       },
       {3, 5, 3, 0, 6, 3, 3, 6, 0}},
      // Only while every clause before it only matches does a clause bind
      // each of several matches on a row of its own.
      {"a clause after a write meets the rows as they come",
       [](auto& q) {
         q.candidate_limits = {1, 2, 1};
       },
       {3, 5, 3, 0, 6, 3, 3, 0, 0}},
      {"a MERGE after a MATCH binds each of its matches",
       [](auto& q) {
         q.commands[0].kind = Command::Kind::NodeMatch;
         q.candidate_limits = {1, 2, 1};
       },
       {6, 7, 6, 0, 9, 6, 6, 0, 0}},
      {"rows past u64: the domains alone",
       [](auto& q) {
         q.commands[0].kind = Command::Kind::NodeMatch;
         q.candidate_limits = {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1};
       },
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"no candidate limits: the domains alone",
       [](auto& q) { q.candidate_limits.clear(); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request();
    c.change(q);
    merge_test::number(q);
    const auto caps = Caps::derive(q);
    ASSERT_TRUE(caps) << caps.error().message();
    const std::vector<std::uint64_t> got = {caps->max_rows,
                                            caps->intents,
                                            caps->property_entries,
                                            caps->label_entries,
                                            caps->node_lineage,
                                            caps->relationship_lineage,
                                            caps->local_relationships,
                                            caps->output_values,
                                            caps->payload_bytes};
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(caps->node_domain, 10u);
    EXPECT_EQ(caps->relationship_domain, 4u);
    EXPECT_EQ(caps->dependencies, caps->scratch_bytes == 0 ? 0u : 14u);
    // What the rows arrive with: no value slots, nothing unwound here.
    EXPECT_EQ(
        caps->unwind_lineage + caps->value_slot_entries + caps->value_cells + caps->value_items + caps->value_bytes,
        0u);
    // A sealed request carries them and validates.
    ASSERT_TRUE(q.seal());
    EXPECT_EQ(q.capacities, *caps);
    EXPECT_TRUE(q.validate()) << q.validate().error().message();
  }
}

TEST(ResidentMergeCapacities, ScratchIsTheSumOfItsTerms) {
  ResidentMergeRequest q = request();
  const Caps caps = Caps::derive(q).value();
  // 512, 160 per clause, 64 per obligation, each row's bank of three entity
  // slots, the lineages, relationships, intents, entries and dependencies.
  const std::uint64_t want =
      512 + 160 * 3 + 64 * 9 + 3 * (80 * 3 + 48) + 64 * (6 + 3) + 64 * 3 + 64 * 5 + 32 * 3 + 8 * 14;
  EXPECT_EQ(caps.scratch_bytes, want);
}

TEST(ResidentMergeCapacities, RefusedDerivations) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    ErrorCode code;
    const char* error;
  };
  const auto label_items = [](ResidentMergeRequest& q, std::vector<std::uint16_t> labels) {
    ResidentRowBoundMergeLabelSet s;
    s.trigger = 1;
    s.labels = std::move(labels);
    s.branch = ResidentRowBoundMergeBranch::OnMatch;
    q.label_sets = {s};
  };
  const auto budget = ErrorCode::ResultBudgetExceeded;
  const auto admission = ErrorCode::GpuAdmissionFailure;
  const auto corrupt = ErrorCode::CorruptStorage;
  auto map_doc = types::DocumentMap::new_(types::DocumentItemMap()).value();
  auto list_doc = types::DocumentList::new_({}).value();
  const std::vector<Case> cases = {
      {"domains past u64",
       [](auto& q) {
         q.capacities.node_domain = kMax;
         q.capacities.relationship_domain = 1;
       },
       budget, "resident bound-relationship dependency cardinality overflows u64"},
      {"dependency bytes past u64", [](auto& q) { q.capacities.node_domain = std::uint64_t{1} << 61; }, budget,
       "resident bound-relationship dependency bytes overflow u64"},
      // Every term fits; their sum does not.
      {"scratch past u64",
       [](auto& q) {
         q.capacities.node_domain = (std::uint64_t{1} << 61) - 16;
         q.capacities.relationship_domain = 0;
       },
       budget, "resident bound-relationship scratch bytes overflow u64"},
      {"label entries past u64",
       [&](auto& q) {
         q.candidate_limits = {std::uint64_t{1} << 61, 1, 1};
         label_items(q, {0, 1, 0});
       },
       budget, "resident conditional MERGE label entries overflow u64"},
      {"a SET item of a clause the request lacks",
       [](auto& q) { q.property_sets = {seen_set(7, ResidentRowBoundMergeBranch::OnCreate, 0)}; }, admission,
       "resident conditional MERGE SET trigger lost its capacity row"},
      {"a label item of a clause the request lacks",
       [&](auto& q) {
         label_items(q, {0});
         q.label_sets[0].trigger = 9;
       },
       admission, "resident conditional MERGE label SET trigger lost its capacity row"},
      {"an input row whose keys descend",
       [](auto& q) {
         q.input_keys = {"j", "k"};
         q.inputs = {};
         q.inputs.add(1, ScalarValue::integer(1));
         q.inputs.add(0, ScalarValue::integer(2));
         q.inputs.end_row();
       },
       admission, "resident bound-relationship input map keys must be non-empty, sorted, and unique"},
      {"a list value holding a map document",
       [&](auto& q) { q.inputs.values[0] = ScalarValue::list(types::DocumentList::from_trusted(map_doc.bytes())); },
       corrupt, "list document has a non-list root"},
      {"a map value holding a list document",
       [&](auto& q) { q.inputs.values[1] = ScalarValue::map(types::DocumentMap::from_trusted(list_doc.bytes())); },
       corrupt, "map document has a non-map root"},
      // The decoder's own error, whatever it names.
      {"a list value cut short",
       [&](auto& q) {
         const auto whole = list_doc.bytes().span();
         q.inputs.values[0] = ScalarValue::list(
             types::DocumentList::from_trusted(types::SharedBytes::copy_of(whole.first(whole.size() - 1))));
       },
       corrupt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request();
    c.change(q);
    merge_test::number(q);
    const auto derived = Caps::derive(q);
    if (*c.error) {
      merge_test::expect_verdict(derived, c.code, c.error);
      continue;
    }
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error().code(), c.code);
  }
  // A well-formed list and map pay their documents' bytes.
  ResidentMergeRequest q = request();
  keyed_by_row(q);
  q.inputs.values[0] = ScalarValue::list(list_doc);
  q.inputs.values[1] = ScalarValue::map(map_doc);
  const std::uint64_t documents = list_doc.bytes().size() + map_doc.bytes().size();
  EXPECT_EQ(Caps::derive(q).value().payload_bytes, documents);
}

TEST(ResidentMergeCapacities, ValidateRefusesBoundsNotItsOwn) {
  using Field = std::uint64_t Caps::*;
  const std::vector<Field> fields = {
      &Caps::node_domain,      &Caps::relationship_domain, &Caps::max_rows,           &Caps::intents,
      &Caps::property_entries, &Caps::label_entries,       &Caps::node_lineage,       &Caps::relationship_lineage,
      &Caps::unwind_lineage,   &Caps::local_relationships, &Caps::value_slot_entries, &Caps::value_cells,
      &Caps::value_items,      &Caps::value_bytes,         &Caps::dependencies,       &Caps::output_values,
      &Caps::payload_bytes,    &Caps::scratch_bytes};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    SCOPED_TRACE(f);
    ResidentMergeRequest q = request();
    ASSERT_TRUE(q.seal());
    ASSERT_TRUE(q.validate());
    q.capacities.*fields[f] += 1;
    // The fingerprint covers them.
    merge_test::expect_verdict(q.validate(), ErrorCode::CorruptStorage,
                               "resident bound-relationship fingerprint does not match its immutable command");
    // Sealed so by a builder that derived them wrong. A changed domain
    // derives other bounds, which no longer match the rest.
    q.fingerprint = q.compute_fingerprint().value();
    merge_test::expect_verdict(q.validate(), ErrorCode::GpuAdmissionFailure,
                               "resident bound-relationship capacities do not match the immutable command stream");
  }
  // A request whose bounds overflow is refused by validate with the reason.
  ResidentMergeRequest q = request();
  q.capacities.node_domain = kMax;
  q.capacities.relationship_domain = 1;
  ASSERT_TRUE(q.seal());
  merge_test::expect_verdict(q.validate(), ErrorCode::ResultBudgetExceeded,
                             "resident bound-relationship dependency cardinality overflows u64");
}

// The identities a request may give fit u64 from each origin on: its
// bounds say how many nodes and relationships it may create.
TEST(ResidentMergeCapacities, IdentityRangesFit) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    const char* error;  // none: accepted
  };
  const std::uint64_t max = kMax;
  const char* nodes = "resident bound-relationship candidate node ID range overflows u64";
  const char* relationships = "resident bound-relationship candidate relationship ID range overflows u64";
  // Two node MERGEs create a node each at most, the relationship MERGE one
  // per row.
  const std::vector<Case> cases = {
      {"two nodes from u64 max less one", [=](auto& q) { q.node_id_origin = max - 1; }, nullptr},
      {"two nodes from u64 max", [=](auto& q) { q.node_id_origin = max; }, nodes},
      {"one node from u64 max",
       [=](auto& q) {
         q.commands[0].kind = Command::Kind::NodeMatch;
         q.node_id_origin = max;
       },
       nullptr},
      {"three relationships from u64 max less two", [=](auto& q) { q.relationship_id_origin = max - 2; }, nullptr},
      {"three relationships from u64 max less one", [=](auto& q) { q.relationship_id_origin = max - 1; },
       relationships},
      {"no bounds without candidate limits",
       [=](auto& q) {
         q.candidate_limits.clear();
         q.node_id_origin = max;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request();
    c.change(q);
    ASSERT_TRUE(q.seal());
    merge_test::expect_verdict(q.validate(), ErrorCode::ResultBudgetExceeded, c.error);
  }
}

ResidentMergeOutcome node(std::uint32_t row) { return {false, false, row, 1000 + row}; }
ResidentMergeOutcome edge(std::uint32_t row) { return {false, false, row, 2000 + row}; }
ResidentMergeOutcome created(std::uint64_t identity) { return {false, true, std::nullopt, identity}; }
ResidentMergeOutcome local(std::uint64_t identity) { return {false, false, std::nullopt, identity}; }

// A backend's claims over the bounds of a request: the request's own
// capacities accept them; the same request carrying smaller bounds than
// its own refuses them, field by field. The closing checks run in their
// order: candidate bounds, reads, capacities, and the final relation's
// receipt last, so an answer breaking two of them is refused by the first.
TEST(ResidentMergePublication, HoldsClaimsToTheCapacities) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;   // after sealing
    std::vector<ResidentMergeOutcome> outcomes;          // clause-major, three rows
    const char* error;                                   // none: accepted
    std::function<void(ResidentMergeResult&)> answer{};  // after the receipts
  };
  const auto final_short = [](ResidentMergeResult& r) { --r.receipts.back().output_cardinality; };
  // The first node matched, the second created on row 0 and met again, the
  // relationship created on every row.
  const std::vector<ResidentMergeOutcome> made = {node(1),   node(1),     node(1),   created(10), local(10),
                                                  local(10), created(20), local(20), local(20)};
  const std::vector<ResidentMergeOutcome> stored = {node(1), node(1), node(1), node(2), node(2),
                                                    node(2), edge(3), edge(3), edge(3)};
  const std::vector<Case> cases = {
      {"its own bounds", [](auto&) {}, made, nullptr},
      {"stored reads beyond the dependencies", [](auto& q) { q.capacities.dependencies = 2; }, stored,
       "resident bound-relationship dependency payload or receipt is malformed"},
      {"creations beyond the intents", [](auto& q) { q.capacities.intents = 1; }, made,
       "resident bound-relationship creation provenance exceeds its admitted intent capacity"},
      {"relationships beyond the statement's own", [](auto& q) { q.capacities.local_relationships = 0; }, made,
       "resident bound-relationship creation provenance exceeds its admitted intent capacity"},
      {"ON MATCH rows beyond the entries", [](auto& q) { q.capacities.property_entries = 1; }, made,
       "resident bound-relationship intent properties exceed their admitted capacity"},
      {"label rows beyond the entries", [](auto& q) { q.capacities.label_entries = 1; }, made,
       "resident bound-relationship label actions exceed their admitted capacity"},
      {"columns beyond the values", [](auto& q) { q.capacities.output_values = 5; }, made,
       "resident bound-relationship final values exceed their admitted capacity"},
      {"a final receipt short of a row", [](auto&) {}, made,
       "resident bound-relationship final relation receipt is malformed", final_short},
      {"creations beyond the intents, the final receipt short too", [](auto& q) { q.capacities.intents = 1; }, made,
       "resident bound-relationship creation provenance exceeds its admitted intent capacity", final_short},
      {"columns beyond the values, the final receipt short too", [](auto& q) { q.capacities.output_values = 5; }, made,
       "resident bound-relationship final values exceed their admitted capacity", final_short},
      {"stored reads beyond the dependencies, the final receipt short too",
       [](auto& q) { q.capacities.dependencies = 2; }, stored,
       "resident bound-relationship dependency payload or receipt is malformed", final_short},
      {"a relationship bound past its candidate bound, reads beyond the dependencies too",
       [](auto& q) {
         q.candidate_limits[2] = 0;
         q.capacities.dependencies = 2;
       },
       stored, "resident bound-relationship parent exceeded its candidate bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request();
    q.property_sets = {seen_set(1, ResidentRowBoundMergeBranch::OnMatch, 0)};
    ResidentRowBoundMergeLabelSet labels;
    labels.trigger = 1;
    labels.labels = {0};
    labels.branch = ResidentRowBoundMergeBranch::OnMatch;
    labels.item = 1;
    q.label_sets = {labels};
    q.outputs = {column("a", 0), column("b", 1)};
    merge_test::number(q);
    ASSERT_TRUE(q.seal());
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    c.change(q);
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    merge_test::receipt(r, q);
    // The items' receipts, after the second clause's: the rows it matched.
    std::uint64_t matched = 0;
    for (std::size_t i = 3; i < 6; ++i) matched += r.outcomes[i].created ? 0 : 1;
    const auto item = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
      return ResidentExecutionReceipt{q.execution, o, in, out, ResidentDeviceCompletion::CpuReference};
    };
    r.receipts.insert(r.receipts.begin() + 5,
                      {item(q.property_sets[0].apply, 3, matched), item(q.property_sets[0].effect, matched, matched),
                       item(q.label_sets[0].apply, 3, matched), item(q.label_sets[0].effect, matched, matched)});
    if (c.answer) c.answer(r);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 4),
        ErrorCode::CorruptStorage, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_merge_capacities_test
