// CREATE patterns written before the UNWIND of a MERGE statement run once,
// on the statement's one row: the request's check holds them to whole
// CREATE patterns of constants over at least one row, and the publication
// check to row 0 creating and every later row binding what it created.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_once_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;
using types::ScalarValue;

// `CREATE (a:A {id: 1}) CREATE (b:A {id: 2}) WITH a, b UNWIND $v AS v
// MERGE (c:A {k: v})` over three rows.
ResidentMergeRequest request() {
  ResidentMergeRequest q;
  q.input_keys = {"v"};
  for (const char* v : {"x", "y", "x"}) {
    q.inputs.add(0, ScalarValue::string(v));
    q.inputs.end_row();
  }
  q.property_names = {"id", "k"};
  q.property_ids = {std::nullopt, std::nullopt};
  q.label_names = {"A"};
  q.label_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    k.labels = {0};
    k.kind = c < 2 ? Command::Kind::CreateNode : Command::Kind::MergeNode;
    k.keys = {c < 2 ? ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(c + 1)), 0}
                    : ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(0), 1}};
    q.commands.push_back(std::move(k));
  }
  q.once_clauses = 2;
  merge_test::frame(q);
  return q;
}

TEST(ResidentMergeOnce, TheClausesBeforeTheUnwindAreWholeCreatesOfConstants) {
  constexpr auto kWhole = "resident MERGE clauses before the UNWIND are not whole CREATE patterns over its rows";
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    const char* error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"two CREATEs before the UNWIND", [](auto&) {}, nullptr},
      {"one of them", [](auto& q) { q.once_clauses = 1; }, nullptr},
      {"none", [](auto& q) { q.once_clauses = 0; }, nullptr},
      {"the MERGE too", [](auto& q) { q.once_clauses = 3; }, "resident MERGE clause before the UNWIND is not a CREATE"},
      {"more than the clauses", [](auto& q) { q.once_clauses = 4; }, kWhole},
      {"no row to run on",
       [](auto& q) {
         q.inputs = {};
         merge_test::frame(q);
       },
       kWhole},
      {"half a pattern",
       [](auto& q) {
         q.commands[1].continues = true;
         q.once_clauses = 1;
       },
       kWhole},
      {"a CREATE reading the row",
       [](auto& q) { q.commands[1].keys[0].value = ResidentRowCreateValueInput::of_input(0); },
       "resident MERGE CREATE before the UNWIND reads a row"},
  };
  merge_test::expect_rules(cases, [] { return request(); });
  // The count joins the fingerprint: a request sealed without it is another.
  ResidentMergeRequest a = request();
  ResidentMergeRequest b = request();
  b.once_clauses = 1;
  ASSERT_TRUE(a.seal());
  ASSERT_TRUE(b.seal());
  EXPECT_NE(a.fingerprint, b.fingerprint);
  b.once_clauses = 2;
  ASSERT_FALSE(b.validate());
  EXPECT_EQ(b.validate().error().code(), ErrorCode::CorruptStorage);
}

ResidentMergeOutcome created(std::uint64_t identity) { return {false, true, std::nullopt, identity}; }
ResidentMergeOutcome local(std::uint64_t identity) { return {false, false, std::nullopt, identity}; }

// The receipts of `request()`'s outcomes: each clause before the UNWIND met
// `once_met` rows and created on `once_made` of them.
void receipts(ResidentMergeResult& r, const ResidentMergeRequest& q, std::uint64_t once_met, std::uint64_t once_made) {
  const std::uint64_t rows = q.inputs.size();
  r.receipts.clear();
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, rows, rows);
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    if (c < q.once_clauses) {
      add(q.commands[c].select_obligation, once_met, once_met - once_made);
      add(q.commands[c].effect_obligation, once_met, once_made);
      continue;
    }
    std::uint64_t made = 0;
    for (std::uint64_t i = 0; i < rows; ++i) made += r.outcomes[c * rows + i].created ? 1 : 0;
    add(q.commands[c].select_obligation, rows, rows - made);
    add(q.commands[c].effect_obligation, rows, made);
  }
  add(q.read_set_obligation, 0, 0);
  add(q.output_obligation, rows, rows);
}

TEST(ResidentMergeOnce, RowZeroCreatesAndLaterRowsBindWhatItCreated) {
  constexpr auto kRepeat = "resident MERGE row repeats no outcome of the clauses before the UNWIND";
  constexpr auto kNodeIdentity = "resident bound node MERGE forged zero-match creation leadership";
  constexpr auto kReceipts =
      "resident bound-relationship node-CREATE receipts do not prove one complete effect per row";
  struct Case {
    const char* name;
    std::vector<ResidentMergeOutcome> outcomes;  // clause-major over the three rows
    std::uint64_t once_met = 1, once_made = 1;
    std::vector<std::uint64_t> lineage = {};
    const char* error = nullptr;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"a and b once, then x, y and x again",
       {created(10), created(10), created(10), created(11), created(11), created(11), created(12), created(13),
        local(12)}},
      {"b created on every row",
       {created(10), created(10), created(10), created(11), created(12), created(13), created(14), created(15),
        local(14)},
       1,
       1,
       {},
       kRepeat},
      {"a later row binding another node",
       {created(10), local(12), created(10), created(11), created(11), created(11), created(12), created(13),
        local(12)},
       1,
       1,
       {},
       kRepeat},
      // The MERGE's identities follow the two made once, not one per row.
      {"the MERGE numbered after a and b on every row",
       {created(10), created(10), created(10), created(11), created(11), created(11), created(16), created(17),
        local(16)},
       1,
       1,
       {},
       kNodeIdentity},
      {"receipts counting every row",
       {created(10), created(10), created(10), created(11), created(11), created(11), created(12), created(13),
        local(12)},
       3,
       3,
       {},
       kReceipts},
      {"a row split in two",
       {created(10), created(10), created(10), created(10), created(11), created(11), created(11), created(11),
        created(12), local(12), created(13), local(12)},
       1,
       1,
       {0, 0, 1, 2},
       "resident bound-relationship final row lineage is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request();
    ASSERT_TRUE(q.seal());
    ASSERT_TRUE(q.validate());
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    r.lineage = c.lineage;
    receipts(r, q, c.once_met, c.once_made);
    if (!c.lineage.empty()) r.receipts[0].output_cardinality = c.lineage.size();
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 0, 0),
        ErrorCode::CorruptStorage, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_merge_once_test
