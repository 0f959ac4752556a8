// Procedure-table selections: the canonical form of their arguments, the
// CPU run's capacity and receipt, and the checks an answer must pass before
// its rows are published.

#include "cypher/procedure/table_selection.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "procedure_values.h"

namespace qv::cypher {
namespace {

using execution::ResultValue;
using types::ErrorCode;

using procedure_test::F;
using procedure_test::I;
using procedure_test::S;

std::uint64_t bits(const ResultValue& v) { return std::bit_cast<std::uint64_t>(v.as_scalar()->as_float()); }

// k FLOAT -> label STRING; k = 1.0 on rows 0 and 2.
std::shared_ptr<const ResidentProcedureTable> table() {
  ProcedureDefinition d{"lib.pick",
                        {{"k", false, ProcedureValueType::FLOAT}},
                        {{"label", false, ProcedureValueType::STRING}},
                        {{F(1.0), S("a")}, {F(2.0), S("b")}, {F(1.0), S("c")}},
                        3};
  auto t = resident_table(d);
  EXPECT_TRUE(t) << t.error().message();
  return std::make_shared<const ResidentProcedureTable>(std::move(*t));
}

const execution::ResidentExecutionObligation kObligation{
    kProcedureObligationId, execution::ResidentObligationKind::Procedure,
    execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 0xFFFF)};

types::Result<ResidentProcedureTableRequest> request(ResultValue argument, std::uint32_t capacity = 3) {
  return ResidentProcedureTableRequest::make(table(), {std::move(argument)}, {1, 2}, kObligation, capacity);
}

TEST(ProcedureTableArguments, TopLevelFloatsBecomeCanonical) {
  const auto t = table();
  auto zero = normalize_resident_procedure_arguments(*t, {F(-0.0)});
  ASSERT_TRUE(zero);
  EXPECT_EQ(bits((*zero)[0]), 0u);
  auto nan = normalize_resident_procedure_arguments(*t, {F(-std::nan("7"))});
  ASSERT_TRUE(nan);
  EXPECT_EQ(bits((*nan)[0]), types::kCanonicalNanBits);
  // An integer for a FLOAT input is converted first; 1.5 stays.
  auto other = normalize_resident_procedure_arguments(*t, {I(2)});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[0], F(2.0));
  EXPECT_EQ(bits((*normalize_resident_procedure_arguments(*t, {F(1.5)}))[0]), std::bit_cast<std::uint64_t>(1.5));
  auto count = normalize_resident_procedure_arguments(*t, {});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "InvalidNumberOfArguments: procedure lib.pick expects 1 arguments, received 0");
}

TEST(ProcedureTableArguments, ExactComparison) {
  struct Case {
    std::vector<ResultValue> left, right;
    bool exact;
  };
  const std::vector<Case> cases = {
      {{F(0.0)}, {F(-0.0)}, false},  {{F(std::nan(""))}, {F(std::nan(""))}, true},
      {{S("x")}, {S("x")}, true},    {{I(1)}, {F(1.0)}, false},
      {{I(1)}, {I(1), I(1)}, false}, {{}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resident_procedure_arguments_exact(c.left, c.right), c.exact);
  }
}

TEST(ProcedureTableRequest, StoresCanonicalArgumentsAndRefusesOthers) {
  auto made = request(F(-0.0));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(bits(made->arguments[0]), 0u);
  auto forged = *made;
  forged.arguments[0] = F(-0.0);
  EXPECT_FALSE(forged.validate());
  auto wide = request(F(1.0), 4);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "resident procedure-table request admits more output rows than its table holds");
}

TEST(ProcedureTableCpu, CapacityReceiptAndEmptySelections) {
  const execution::CpuBackend backend(execution::DeviceMemoryGovernor(1ULL << 20, 0));
  const types::CancellationToken token;
  // Two rows match: a capacity of two is enough, one is not.
  auto fits = execute_cpu_procedure_table(backend, *request(F(1.0), 2), token);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->rows, (std::vector<std::uint32_t>{0, 2}));
  ASSERT_EQ(fits->receipts.size(), 1u);
  EXPECT_EQ(fits->receipts[0].input_cardinality, 3u);
  EXPECT_EQ(fits->receipts[0].output_cardinality, 2u);
  auto over = execute_cpu_procedure_table(backend, *request(F(1.0), 1), token);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "procedure-table selection exceeded its admitted output row capacity");
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
  auto none = execute_cpu_procedure_table(backend, *request(F(9.0)), token);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  ASSERT_EQ(none->receipts.size(), 1u);
  EXPECT_EQ(none->receipts[0].output_cardinality, 0u);
  token.cancel();
  auto cancelled = execute_cpu_procedure_table(backend, *request(F(1.0)), token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), ErrorCode::Cancelled);
  // A governor too small for the input column refuses before any row is read.
  const execution::CpuBackend tiny(execution::DeviceMemoryGovernor(8, 0));
  auto refused = execute_cpu_procedure_table(tiny, *request(F(1.0)), types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST(ProcedureTableCpu, PublicationRefusesAnswersThatAreNotTheRequests) {
  const execution::CpuBackend backend(execution::DeviceMemoryGovernor(1ULL << 20, 0));
  const auto r = *request(F(1.0), 2);
  const auto good = *execute_cpu_procedure_table(backend, r, types::CancellationToken());
  auto rows = good.validate_for_publication(r, execution::BackendKind::Cpu);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  using Damage = void (*)(ResidentProcedureTableResult&);
  const std::vector<std::pair<Damage, const char*>> damages = {
      {[](ResidentProcedureTableResult& a) {
         a.rows = {2, 0};
       },
       "rows are duplicate"},
      {[](ResidentProcedureTableResult& a) {
         a.rows = {0, 0};
       },
       "rows are duplicate"},
      {[](ResidentProcedureTableResult& a) {
         a.rows = {0, 3};
       },
       "rows are duplicate"},
      {[](ResidentProcedureTableResult& a) { a.receipts.clear(); }, "exactly one receipt"},
      {[](ResidentProcedureTableResult& a) { a.receipts[0].execution.low ^= 1; }, "another execution"},
      {[](ResidentProcedureTableResult& a) { a.receipts[0].output_cardinality = 1; }, "cardinalities"},
      {[](ResidentProcedureTableResult& a) { a.completion = execution::ResidentDeviceCompletion::Metal; },
       "another backend"},
  };
  for (const auto& [damage, message] : damages) {
    auto bad = good;
    damage(bad);
    auto checked = bad.validate_for_publication(r, execution::BackendKind::Cpu);
    ASSERT_FALSE(checked) << message;
    EXPECT_NE(checked.error().message().find(message), std::string::npos) << checked.error().message();
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
}

}  // namespace
}  // namespace qv::cypher
