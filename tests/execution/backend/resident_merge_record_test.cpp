// The MERGE record's own checks: a malformed request, edited after it was
// sealed, is refused with exactly its rule's text before the fingerprint is
// compared; a backend's answer that breaks a receipt or read rule is
// refused with exactly its text.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"
#include "types/document.h"

namespace qv::execution::resident_merge_record_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using Kind = ResidentObligationKind;
using Scope = ResidentObligationScope;
using types::ErrorCode;
using types::ScalarValue;

ResidentRowCreateValueInput literal(ScalarValue v) { return ResidentRowCreateValueInput::of_literal(std::move(v)); }

// `UNWIND [1, 2] AS v MERGE (a {k: v}) ON CREATE SET a.p = 5 MERGE (b {k: 2})
// ON MATCH SET b:L MERGE (a)-[:T]->(b) RETURN a`.
ResidentMergeRequest record() {
  ResidentMergeRequest q;
  q.input_keys = {"v"};
  for (std::int64_t v : {1, 2}) {
    q.inputs.add(0, ScalarValue::integer(v));
    q.inputs.end_row();
  }
  q.property_names = {"k", "p"};
  q.property_ids = {std::nullopt, std::nullopt};
  q.label_names = {"L"};
  q.label_ids = {std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    k.kind = c < 2 ? Command::Kind::MergeNode : Command::Kind::MergeRelationship;
    if (c == 0) k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(0), 0}};
    if (c == 1) k.keys = {ResidentRowCreateProperty{literal(ScalarValue::integer(2)), 0}};
    if (c == 2) {
      k.start = 0;
      k.end = 1;
    }
    q.commands.push_back(std::move(k));
  }
  ResidentRowBoundMergePropertySet set;
  set.trigger = 0;
  set.property = 1;
  set.source = literal(ScalarValue::integer(5));
  q.property_sets = {set};
  ResidentRowBoundMergeLabelSet label;
  label.trigger = 1;
  label.branch = ResidentRowBoundMergeBranch::OnMatch;
  label.labels = {0};
  q.label_sets = {label};
  ResidentMergeOutput out;
  out.name = "a";
  q.outputs = {out};
  merge_test::frame(q);
  return q;
}

TEST(ResidentMergeRecord, MalformedRecordsAreRefusedWithTheirRule) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    const char* error;
  };
  const char* boundary = "resident bound-relationship MERGE has an invalid identity, layer, or legacy-payload boundary";
  const char* unaligned =
      "resident bound-relationship semantics and candidate bounds must align with one output-free generalized command "
      "stream";
  const char* label_stream = "resident conditional MERGE label SET has an invalid trigger, target, or label stream";
  const char* outputs = "resident bound-relationship outputs require unique names and one aggregate mode";
  const char* obligation = "resident row CREATE has a missing, duplicate, or mis-scoped obligation";
  const std::vector<Case> cases = {
      {"no execution",
       [](auto& q) {
         q.execution = {0, 0};
       },
       "resident row mutation requires a non-zero execution ID"},
      {"no layer", [](auto& q) { q.read_layers = 0; }, boundary},
      {"a layer beyond the three", [](auto& q) { q.read_layers = 8; }, boundary},
      {"no node origin", [](auto& q) { q.node_id_origin = 0; }, boundary},
      {"no relationship origin", [](auto& q) { q.relationship_id_origin = 0; }, boundary},
      {"an input key beyond the table",
       [](auto& q) {
         q.inputs.add(1, ScalarValue::integer(3));
         q.inputs.end_row();
       },
       "resident bound-relationship input map keys must be non-empty, sorted, and unique"},
      {"a key's property beyond the table", [](auto& q) { q.commands[1].keys[0].property = 2; },
       "resident bound-relationship property-name slot is out of bounds"},
      {"a key's input beyond the table",
       [](auto& q) { q.commands[0].keys[0].value = ResidentRowCreateValueInput::of_input(1); },
       "resident bound-relationship input-key slot is out of bounds"},
      {"a key of a list",
       [](auto& q) { q.commands[1].keys[0].value = literal(ScalarValue::list(types::DocumentList::new_({}).value())); },
       "resident bound-relationship keys require already-evaluated canonical scalar values"},
      {"candidate limits short of the clauses",
       [](auto& q) {
         q.candidate_limits = {1, 1};
       },
       unaligned},
      {"a MERGE that can match nothing",
       [](auto& q) {
         q.candidate_limits = {1, 0, 1};
       },
       "resident bound-relationship command candidate limit is incompatible with its semantics"},
      {"step types on a MERGE", [](auto& q) { q.commands[2].relationship_types = {0}; },
       "resident bound-relationship MATCH types must be sorted, unique, and in bounds"},
      {"a SET of no clause", [](auto& q) { q.property_sets[0].trigger = 7; },
       "resident conditional MERGE property SET names a foreign trigger command"},
      {"a SET of a MATCH",
       [](auto& q) {
         q.commands[0].kind = Command::Kind::NodeMatch;
         q.property_sets[0].trigger = 0;
       },
       "resident conditional property SET must target a node or relationship MERGE command"},
      {"a SET of a property beyond the table", [](auto& q) { q.property_sets[0].property = 2; },
       "resident conditional MERGE property SET has an invalid target, property, or identity overlap"},
      {"a SET read from a property beyond the table",
       [](auto& q) {
         q.property_sets[0].entity = ResidentMergeEntitySource{0, 2};
         q.property_sets[0].source = literal(ScalarValue::null());
       },
       "resident conditional MERGE property source names an invalid entity or property"},
      {"a label SET of no clause", [](auto& q) { q.label_sets[0].trigger = 7; },
       "resident conditional MERGE label SET names a foreign trigger command"},
      {"a label SET of a relationship", [](auto& q) { q.label_sets[0].trigger = 2; }, label_stream},
      {"a label SET of no labels", [](auto& q) { q.label_sets[0].labels.clear(); }, label_stream},
      {"a label beyond the table", [](auto& q) { q.label_sets[0].labels = {1}; }, label_stream},
      {"label SETs out of order", [](auto& q) { q.label_sets.push_back(q.label_sets[0]); }, unaligned},
      {"two columns of one name", [](auto& q) { q.outputs.push_back(q.outputs[0]); }, outputs},
      {"a count beside a row column",
       [](auto& q) {
         ResidentMergeOutput count;
         count.name = "n";
         count.count = true;
         q.outputs.push_back(count);
       },
       outputs},
      {"a column of no clause", [](auto& q) { q.outputs[0].slot = 3; },
       "resident bound-relationship output entity is unbound"},
      {"a column of a property beyond the table", [](auto& q) { q.outputs[0].property = 2; },
       "resident bound-relationship property output has an invalid entity or property slot"},
      {"the labels of a relationship",
       [](auto& q) {
         q.outputs[0].slot = 2;
         q.outputs[0].labels = true;
       },
       "resident bound-relationship labels output requires a bound node"},
      {"a path that is a property",
       [](auto& q) {
         q.outputs[0].slot = 2;
         q.outputs[0].path = true;
         q.outputs[0].property = 0;
       },
       "resident bound-relationship path must resolve an explicit MERGE relationship slot"},
      {"an obligation twice", [](auto& q) { q.label_sets[0].effect.id = q.label_sets[0].apply.id; }, obligation},
      {"an obligation of another clause",
       [](auto& q) { q.property_sets[0].apply.scope = Scope::of(Scope::Kind::MutationCommand, 1); }, obligation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = record();
    ASSERT_TRUE(q.seal());
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    c.change(q);
    merge_test::expect_verdict(q.validate(), ErrorCode::GpuAdmissionFailure, c.error);
  }
  // A sound edit is caught by the fingerprint.
  ResidentMergeRequest q = record();
  ASSERT_TRUE(q.seal());
  q.property_sets[0].source = literal(ScalarValue::integer(6));
  merge_test::expect_verdict(q.validate(), ErrorCode::CorruptStorage,
                             "resident bound-relationship fingerprint does not match its immutable command");
}

// Row 0 creates a, b and the relationship; row 1 creates its own a and the
// relationship, and meets the b row 0 created: the SET of a fires on both
// rows, the label SET of b on row 1.
ResidentMergeResult answer(const ResidentMergeRequest& q) {
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto made = [](std::uint64_t identity) { return ResidentMergeOutcome{false, true, std::nullopt, identity}; };
  r.outcomes = {made(10), made(11), made(12), {false, false, std::nullopt, 12}, made(20), made(21)};
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, 2, 2);
  add(q.commands[0].select_obligation, 2, 0);
  add(q.commands[0].effect_obligation, 2, 2);
  add(q.property_sets[0].apply, 2, 2);
  add(q.property_sets[0].effect, 2, 2);
  add(q.commands[1].select_obligation, 2, 1);
  add(q.commands[1].effect_obligation, 2, 1);
  add(q.label_sets[0].apply, 2, 1);
  add(q.label_sets[0].effect, 1, 1);
  add(q.commands[2].select_obligation, 2, 0);
  add(q.commands[2].effect_obligation, 2, 2);
  add(q.read_set_obligation, 0, 0);
  add(q.output_obligation, 2, 2);
  return r;
}

TEST(ResidentMergeRecord, AnswersBreakingARuleAreRefusedWithIt) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeResult&)> change;
    const char* error;  // none: published
  };
  const char* dependencies = "resident bound-relationship dependency payload or receipt is malformed";
  const char* provenance =
      "resident row mutation result has foreign generation, execution, fingerprint, or completion provenance";
  const char* receipts = "resident row mutation result has missing, reordered, or foreign receipts";
  const std::vector<Case> cases = {
      {"as the request implies", [](auto&) {}, nullptr},
      {"an answer to another request", [](auto& r) { r.request_fingerprint[0] ^= 1; }, provenance},
      {"an answer of another graph revision", [](auto& r) { ++r.expected_graph_revision; }, provenance},
      {"an answer the device completed", [](auto& r) { r.completion = ResidentDeviceCompletion::Metal; }, provenance},
      {"two receipts swapped", [](auto& r) { std::swap(r.receipts[1], r.receipts[2]); }, receipts},
      {"a receipt of another execution", [](auto& r) { ++r.receipts[4].execution.low; }, receipts},
      {"a source receipt of another row count", [](auto& r) { r.receipts[0].output_cardinality = 3; },
       "resident bound-relationship source receipt has an invalid cardinality"},
      // The source receipt opens the replay, before the work rows are read.
      {"a source receipt of another row count beside outcomes short of a row",
       [](auto& r) {
         r.receipts[0].output_cardinality = 3;
         r.outcomes.pop_back();
       },
       "resident bound-relationship source receipt has an invalid cardinality"},
      {"outcomes short of a row", [](auto& r) { r.outcomes.pop_back(); },
       "resident bound-relationship final work relation changed cardinality"},
      {"a node created under the next one's identity",
       [](auto& r) {
         r.outcomes[0] = {false, true, std::nullopt, 11};
       },
       "resident bound node MERGE forged zero-match creation leadership"},
      {"a node matched outside the image",
       [](auto& r) {
         r.outcomes[3] = {false, false, 9u, 5};
       },
       "resident bound node MERGE mixed immutable and local provenance"},
      {"a relationship created under the next one's identity",
       [](auto& r) {
         r.outcomes[4] = {false, true, std::nullopt, 21};
       },
       "resident bound-relationship forged creation leadership or identity"},
      // Row 0's a claims b (12), which the next clause makes.
      {"a node matching one the statement makes only later",
       [](auto& r) {
         r.outcomes[0] = {false, false, std::nullopt, 12};
       },
       "resident bound node MERGE mixed immutable and local provenance"},
      {"a relationship matching one the statement makes only later",
       [](auto& r) {
         r.outcomes[4] = {false, false, std::nullopt, 21};
       },
       "resident bound-relationship lineage references a future creation"},
      {"a relationship matching one never created",
       [](auto& r) {
         r.outcomes[5] = {false, false, std::nullopt, 99};
       },
       "resident bound-relationship changed or mismatched statement-local provenance"},
      {"a node MERGE's selection claiming a match", [](auto& r) { r.receipts[1].output_cardinality = 1; },
       "resident bound node MERGE selection receipt disagrees with its lineage"},
      {"a node MERGE's effect short of a creation", [](auto& r) { r.receipts[2].output_cardinality = 1; },
       "resident bound node MERGE effect receipt changed unique creation cardinality"},
      {"a relationship MERGE's selection claiming a match", [](auto& r) { r.receipts[9].output_cardinality = 1; },
       "resident bound-relationship selection receipt disagrees with its lineage"},
      {"a relationship MERGE's effect short of a creation", [](auto& r) { r.receipts[10].output_cardinality = 1; },
       "resident bound-relationship effect receipt changed unique creation cardinality"},
      {"a SET receipt of the other branch", [](auto& r) { r.receipts[3].output_cardinality = 0; },
       "resident conditional MERGE SET receipts changed branch cardinality"},
      {"a label receipt of the other branch", [](auto& r) { r.receipts[7].output_cardinality = 2; },
       "resident conditional MERGE label receipts changed branch cardinality"},
      {"a read outside the image",
       [](auto& r) {
         r.read_dependencies = {{types::EntityKind::Node, 10}};
         r.receipts[11].input_cardinality = r.receipts[11].output_cardinality = 1;
       },
       dependencies},
      {"reads out of order",
       [](auto& r) {
         r.read_dependencies = {{types::EntityKind::Node, 2}, {types::EntityKind::Node, 1}};
         r.receipts[11].input_cardinality = r.receipts[11].output_cardinality = 2;
       },
       dependencies},
      {"a read receipt without reads", [](auto& r) { r.receipts[11].output_cardinality = 1; }, dependencies},
      {"an output receipt short of a row", [](auto& r) { r.receipts[12].output_cardinality = 1; },
       "resident bound-relationship final relation receipt is malformed"},
  };
  ResidentMergeRequest q = record();
  ASSERT_TRUE(q.seal());
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeResult r = answer(q);
    c.change(r);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 4, 4),
        ErrorCode::CorruptStorage, c.error);
  }
}

// A receipt the answer lacks is named by the obligation it answers, in the
// obligations' order; none may follow the output's.
TEST(ResidentMergeRecord, AMissingReceiptIsNamedByItsObligation) {
  const std::vector<const char*> missing = {
      "resident bound-relationship source receipt has an invalid cardinality",
      "resident bound node MERGE selection receipt disappeared",
      "resident bound node MERGE effect receipt disappeared",
      "resident conditional MERGE SET RHS receipt disappeared",
      "resident conditional MERGE SET effect receipt disappeared",
      "resident bound node MERGE selection receipt disappeared",
      "resident bound node MERGE effect receipt disappeared",
      "resident conditional MERGE label RHS receipt disappeared",
      "resident conditional MERGE label effect receipt disappeared",
      "resident bound-relationship selection receipt disappeared",
      "resident bound-relationship effect receipt disappeared",
      "resident bound-relationship dependency receipt disappeared",
      "resident bound-relationship final relation receipt disappeared",
  };
  ResidentMergeRequest q = record();
  ASSERT_TRUE(q.seal());
  ASSERT_EQ(answer(q).receipts.size(), missing.size());
  for (std::size_t kept = 0; kept < missing.size(); ++kept) {
    SCOPED_TRACE(kept);
    ResidentMergeResult r = answer(q);
    r.receipts.resize(kept);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 4, 4),
        ErrorCode::CorruptStorage, missing[kept]);
  }
  ResidentMergeResult extra = answer(q);
  extra.receipts.push_back(extra.receipts.back());
  merge_test::expect_verdict(
      ResidentMergeResult::validate_for_publication(std::move(extra), q, ResidentMutationBackend::Cpu, 4, 4),
      ErrorCode::CorruptStorage, "resident bound-relationship final relation receipt is malformed");
}

// Bindings a backend claims: every clause binds every row no MATCH dropped,
// and a stored node is one identity wherever it is bound, never one the
// statement gives a node it creates.
TEST(ResidentMergeRecord, ForgedBindingsAreRefusedWithTheirRule) {
  const auto stored = [](std::uint32_t row, std::uint64_t identity) {
    return ResidentMergeOutcome{false, false, row, identity};
  };
  // b matches stored node 1 on both rows instead of creating it.
  ResidentMergeRequest q = record();
  ASSERT_TRUE(q.seal());
  const auto stored_b = [&](ResidentMergeResult& r, ResidentMergeOutcome first, ResidentMergeOutcome second) {
    r.outcomes[2] = first;
    r.outcomes[3] = second;
    r.receipts[5].output_cardinality = 2;
    r.receipts[6].output_cardinality = 0;
    r.receipts[7].output_cardinality = r.receipts[8].input_cardinality = r.receipts[8].output_cardinality = 2;
    r.receipts[11].input_cardinality = r.receipts[11].output_cardinality = merge_test::stored_reads(r, q);
  };
  struct Case {
    const char* name;
    std::function<void(ResidentMergeResult&)> change;
    const char* error;  // none: published
  };
  const std::vector<Case> cases = {
      {"b a stored node on both rows", [&](auto& r) { stored_b(r, stored(1, 7), stored(1, 7)); }, nullptr},
      {"one stored node under two identities", [&](auto& r) { stored_b(r, stored(1, 7), stored(1, 8)); },
       "resident bound node MERGE changed an immutable node identity"},
      {"two stored nodes under one identity", [&](auto& r) { stored_b(r, stored(1, 7), stored(2, 7)); },
       "resident bound node MERGE changed an immutable node identity"},
      {"a stored node under a created node's identity", [&](auto& r) { stored_b(r, stored(1, 10), stored(1, 10)); },
       "resident bound-relationship reused an immutable node ID for a created node"},
      {"a stored node bound but never read",
       [&](auto& r) {
         stored_b(r, stored(1, 7), stored(1, 7));
         r.read_dependencies.clear();
         r.receipts[11].input_cardinality = r.receipts[11].output_cardinality = 0;
       },
       "resident bound-relationship dependency payload or receipt is malformed"},
      {"a stored node read as a relationship",
       [&](auto& r) {
         stored_b(r, stored(1, 7), stored(1, 7));
         r.read_dependencies = {{types::EntityKind::Relationship, 1}};
       },
       "resident bound-relationship dependency payload or receipt is malformed"},
      // Relationship 20 joins row 0's a (10) to b (12); row 1's a is 11.
      {"a relationship the statement made between other nodes",
       [](auto& r) {
         r.outcomes[5] = {false, false, std::nullopt, 20};
         r.receipts[9].output_cardinality = r.receipts[10].output_cardinality = 1;
       },
       "resident bound-relationship changed or mismatched statement-local provenance"},
      // b's key is a literal: row 1 meets the node row 0 made.
      {"a constant-key MERGE creating on both rows",
       [](auto& r) {
         r.outcomes[3] = {false, true, std::nullopt, 13};
         r.outcomes[4] = {false, true, std::nullopt, 20};
         r.outcomes[5] = {false, true, std::nullopt, 21};
         r.receipts[5].output_cardinality = 0;
         r.receipts[6].output_cardinality = 2;
         r.receipts[7].output_cardinality = r.receipts[8].input_cardinality = r.receipts[8].output_cardinality = 0;
       },
       "resident bound node MERGE did not deterministically reuse its zero-match creation"},
      {"a constant-key MERGE creating after a match",
       [&](auto& r) {
         r.outcomes[2] = stored(1, 7);
         r.outcomes[3] = {false, true, std::nullopt, 12};
         r.receipts[11].input_cardinality = r.receipts[11].output_cardinality = merge_test::stored_reads(r, q);
       },
       "resident bound node MERGE forged zero-match creation leadership"},
      {"a constant-key MERGE meeting a stored node after its creation",
       [&](auto& r) {
         r.outcomes[3] = stored(1, 7);
         r.receipts[11].input_cardinality = r.receipts[11].output_cardinality = merge_test::stored_reads(r, q);
       },
       "resident bound node MERGE did not deterministically reuse its zero-match creation"},
      {"a node MERGE leaving a row unbound",
       [](auto& r) {
         r.outcomes[1] = {true, false, std::nullopt, 0};
       },
       "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound"},
      {"a relationship MERGE leaving a row unbound",
       [](auto& r) {
         r.outcomes[5] = {true, false, std::nullopt, 0};
       },
       "resident bound-relationship MERGE omitted or duplicated its zero-match create row"},
      {"an outcome short", [](auto& r) { r.outcomes.pop_back(); },
       "resident bound-relationship final work relation changed cardinality"},
      {"an outcome too many", [](auto& r) { r.outcomes.push_back(r.outcomes.back()); },
       "resident bound-relationship final work relation changed cardinality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeResult r = answer(q);
    c.change(r);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 4, 4),
        ErrorCode::CorruptStorage, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_merge_record_test
