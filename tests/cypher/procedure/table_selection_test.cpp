// Procedure-table selections: the canonical form of their arguments, the
// request's bounds and digest, the CPU run's capacity and receipt, and the
// checks an answer must pass before its rows are published.

#include "cypher/procedure/table_selection.h"

#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "execution/cpu/cpu_backend.h"
#include "procedure_values.h"

namespace qv::cypher::table_selection_test {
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

types::Result<ResidentProcedureTableRequest> request(ResultValue argument, std::uint64_t capacity = 3) {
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

std::shared_ptr<const ResidentProcedureTable> built(const ProcedureDefinition& d) {
  auto t = resident_table(d);
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::make_shared<const ResidentProcedureTable>(std::move(*t)) : nullptr;
}

// `inputs` INTEGER inputs and `outputs` INTEGER outputs, no rows.
std::shared_ptr<const ResidentProcedureTable> wide(std::size_t inputs, std::size_t outputs) {
  ProcedureDefinition d{"lib.wide", {}, {}, {}, 0};
  for (std::size_t i = 0; i < inputs; ++i)
    d.inputs.push_back({"i" + std::to_string(i), true, ProcedureValueType::INTEGER});
  for (std::size_t i = 0; i < outputs; ++i) {
    d.outputs.push_back({"o" + std::to_string(i), true, ProcedureValueType::INTEGER});
  }
  return built(d);
}

// One row whose two STRING outputs hold `a` and `b` bytes.
std::shared_ptr<const ResidentProcedureTable> strings(std::size_t a, std::size_t b) {
  return built({"lib.text",
                {},
                {{"a", false, ProcedureValueType::STRING}, {"b", false, ProcedureValueType::STRING}},
                {{S(std::string(a, 'a')), S(std::string(b, 'b'))}},
                1});
}

// Two STRING inputs; the arguments hold `a` and `b` bytes.
types::Result<ResidentProcedureTableRequest> string_arguments(std::size_t a, std::size_t b) {
  const auto t = built(
      {"lib.lookup", {{"x", false, ProcedureValueType::STRING}, {"y", false, ProcedureValueType::STRING}}, {}, {}, 0});
  return ResidentProcedureTableRequest::make(t, {S(std::string(a, 'x')), S(std::string(b, 'y'))}, {1, 2}, kObligation,
                                             0);
}

// No fields, `rows` empty rows: the selection's scratch is a byte a row and
// four a admitted row.
types::Result<ResidentProcedureTableRequest> rows_only(std::uint32_t rows, std::uint64_t capacity) {
  return ResidentProcedureTableRequest::make(built({"lib.rows", {}, {}, {}, rows}), {}, {1, 2}, kObligation, capacity);
}

TEST(ProcedureTableRequest, StoresCanonicalArgumentsAndTheTablesFingerprint) {
  auto made = request(F(-0.0));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(bits(made->arguments[0]), 0u);
  EXPECT_EQ(made->table_fingerprint, made->table->fingerprint);
  // A capacity equal to the table's rows is admitted.
  EXPECT_TRUE(request(F(1.0), 3));
  // A table without rows admits only a capacity of 0.
  const auto empty = built({"lib.none", {{"k", false, ProcedureValueType::INTEGER}}, {}, {}, 0});
  EXPECT_TRUE(ResidentProcedureTableRequest::make(empty, {I(1)}, {1, 2}, kObligation, 0));
  EXPECT_FALSE(ResidentProcedureTableRequest::make(empty, {I(1)}, {1, 2}, kObligation, 1));
  // The table's own refusals come back unchanged.
  auto count = ResidentProcedureTableRequest::make(table(), {}, {1, 2}, kObligation, 3);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "InvalidNumberOfArguments: procedure lib.pick expects 1 arguments, received 0");
}

TEST(ProcedureTableRequest, EachRuleAndBoundHasItsMessage) {
  using Make = std::function<types::Result<ResidentProcedureTableRequest>()>;
  auto changed = [](std::function<void(ResidentProcedureTableRequest&)> change) -> Make {
    return [change]() -> types::Result<ResidentProcedureTableRequest> {
      auto r = request(F(1.0));
      if (!r) return r;
      change(*r);
      QV_CHECK(r->validate());
      return r;
    };
  };
  struct Case {
    const char* name;
    Make make;
    const char* message;                   // empty: admitted
    ErrorCode code = ErrorCode::Internal;  // of a refusal
  };
  const auto budget = ErrorCode::ResultBudgetExceeded;
  const auto admission = ErrorCode::GpuAdmissionFailure;
  const auto type = ErrorCode::QueryType;
  using execution::ResidentObligationKind;
  using Scope = execution::ResidentObligationScope;
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const std::vector<Case> cases = {
      {"capacity of 2^32", [] { return request(F(1.0), std::uint64_t{1} << 32); },
       "procedure-table output capacity exceeds u32", budget},
      {"capacity past the rows", [] { return request(F(1.0), 4); },
       "procedure-table output capacity exceeds its immutable source cardinality", budget},
      {"fingerprint of another table", changed([](auto& r) { r.table_fingerprint[5] ^= 1; }),
       "procedure-table request fingerprint does not identify its immutable table", admission},
      {"zero execution", changed([](auto& r) { r.execution = {}; }),
       "procedure-table selection requires a non-zero execution identity", admission},
      {"execution with a zero half", changed([](auto& r) {
         r.execution = {0, 7};
       }),
       ""},
      {"obligation id 0", changed([](auto& r) { r.obligation.id = 0; }),
       "procedure-table selection requires one non-zero Procedure/ProcedureTable obligation", type},
      {"obligation kind", changed([](auto& r) { r.obligation.kind = ResidentObligationKind::Expression; }),
       "procedure-table selection requires one non-zero Procedure/ProcedureTable obligation", type},
      {"obligation scope", changed([](auto& r) { r.obligation.scope = Scope::of(Scope::Kind::Filter, 0xFFFF); }),
       "procedure-table selection requires one non-zero Procedure/ProcedureTable obligation", type},
      {"obligation payload", changed([](auto& r) { r.obligation.scope = Scope::of(Scope::Kind::Expression, 0); }),
       "procedure-table selection requires one non-zero Procedure/ProcedureTable obligation", type},
      {"forged -0.0", changed([](auto& r) { r.arguments[0] = F(-0.0); }),
       "procedure-table arguments are not in their canonical normalized form", type},
      {"forged NaN payload", changed([](auto& r) { r.arguments[0] = F(-std::nan("3")); }),
       "procedure-table arguments are not in their canonical normalized form", type},
      {"argument of another type", changed([](auto& r) { r.arguments[0] = S("1.0"); }),
       "procedure-table arguments are not in their canonical normalized form", type},
      {"argument missing", changed([](auto& r) { r.arguments.clear(); }),
       "procedure-table arguments are not in their canonical normalized form", type},
      {"256 inputs, 256 outputs",
       [] {
         return ResidentProcedureTableRequest::make(wide(256, 256), std::vector<ResultValue>(256), {1, 2}, kObligation,
                                                    0);
       },
       ""},
      {"257 inputs",
       [] {
         return ResidentProcedureTableRequest::make(wide(257, 0), std::vector<ResultValue>(257), {1, 2}, kObligation,
                                                    0);
       },
       "procedure table exceeds the native column ABI", admission},
      {"513 columns",
       [] {
         return ResidentProcedureTableRequest::make(wide(1, 512), std::vector<ResultValue>(1), {1, 2}, kObligation, 0);
       },
       "procedure table exceeds the native column ABI", admission},
      {"string arena of 64 MiB",
       [] {
         return ResidentProcedureTableRequest::make(strings(32 * MiB, 32 * MiB), {}, {1, 2}, kObligation, 1);
       },
       ""},
      {"string arena one byte past 64 MiB",
       [] {
         return ResidentProcedureTableRequest::make(strings(32 * MiB, 32 * MiB + 1), {}, {1, 2}, kObligation, 1);
       },
       "procedure table exceeds the bounded immutable string arena", admission},
      {"string arguments of 16 MiB", [] { return string_arguments(8 * MiB, 8 * MiB); }, ""},
      {"string arguments one byte past 16 MiB", [] { return string_arguments(8 * MiB, 8 * MiB + 1); },
       "procedure-table arguments exceed the bounded UTF-8 arena", admission},
      // 280 + rows + 4 x capacity against 512 MiB.
      {"scratch of 512 MiB", [] { return rows_only(107374128, 107374126); }, ""},
      {"scratch past 512 MiB", [] { return rows_only(107374128, 107374127); },
       "procedure-table selection exceeds the bounded native scratch ABI", admission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = c.make();
    if (*c.message == 0) {
      EXPECT_TRUE(made) << made.error().message();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
    EXPECT_EQ(made.error().code(), c.code);
  }
}

TEST(ProcedureTableRequest, ScratchCountsTheBoundInputs) {
  // k FLOAT: 3 flags and 3 x 8 value bytes; one argument; 3 rows, capacity 2.
  const auto r = *request(F(1.0), 2);
  EXPECT_EQ(*r.scratch_bytes_unvalidated(), 280u + 64 + 32 + (3 + 24) + 3 + 4 * 2);
  // A STRING input adds its offsets, its bytes and the argument's bytes.
  const auto t = built({"lib.names", {{"n", false, ProcedureValueType::STRING}}, {}, {{S("ab")}, {S("cde")}}, 2});
  const auto s = *ResidentProcedureTableRequest::make(t, {S("xyzw")}, {1, 2}, kObligation, 2);
  EXPECT_EQ(*s.scratch_bytes_unvalidated(), 280u + 64 + 32 + (2 + 3 * 4 + 5) + 4 + 2 + 4 * 2);
  // An input naming no column is refused without validating the table.
  auto damaged = std::make_shared<ResidentProcedureTable>(*r.table);
  damaged->inputs[0].source_ordinal = 9;
  auto broken = r;
  broken.table = damaged;
  auto scratch = broken.scratch_bytes_unvalidated();
  ASSERT_FALSE(scratch);
  EXPECT_EQ(scratch.error().message(), "procedure-table input column disappeared during scratch accounting");
  EXPECT_EQ(scratch.error().code(), ErrorCode::CorruptStorage);
}

TEST(ProcedureTableRequest, FingerprintNamesEveryField) {
  const auto base = *request(F(1.0), 2);
  const auto digest = *base.fingerprint();
  EXPECT_EQ(*request(F(1.0), 2)->fingerprint(), digest);
  using Change = std::function<void(ResidentProcedureTableRequest&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"execution high", [](auto& r) { r.execution.high ^= 1; }},
      {"execution low", [](auto& r) { r.execution.low ^= 1; }},
      {"obligation id", [](auto& r) { r.obligation.id ^= 1; }},
      {"capacity", [](auto& r) { r.output_capacity = 3; }},
      {"argument", [](auto& r) { r.arguments[0] = F(2.0); }},
  };
  for (const auto& [name, change] : changes) {
    auto other = base;
    change(other);
    const auto changed = other.fingerprint();
    ASSERT_TRUE(changed) << name << ": " << changed.error().message();
    EXPECT_NE(*changed, digest) << name;
  }
  // A request that does not validate has no fingerprint.
  auto forged = base;
  forged.execution = {};
  EXPECT_FALSE(forged.fingerprint());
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
  EXPECT_TRUE(good.status);
  EXPECT_EQ(good.execution, r.execution);
  EXPECT_EQ(good.request_fingerprint, *r.fingerprint());
  EXPECT_EQ(good.source_cardinality, 3u);
  EXPECT_EQ(good.output_cardinality, 2u);
  auto rows = good.validate_for_publication(r, execution::BackendKind::Cpu);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  using Damage = std::function<void(ResidentProcedureTableResult&)>;
  const char* other_request = "procedure-table result belongs to a different immutable request";
  const char* metadata = "procedure-table result is truncated or has invalid backend/cardinality metadata";
  const char* bad_rows = "procedure-table result contains duplicate, unordered, or out-of-range source rows";
  const char* receipt_count = "procedure-table result omitted or duplicated its execution receipt";
  const char* forged = "procedure-table result has a forged or wrong-backend execution receipt";
  const std::vector<std::pair<Damage, const char*>> damages = {
      {[](auto& a) { a.execution.low ^= 1; }, other_request},
      {[](auto& a) { a.table_fingerprint[0] ^= 1; }, other_request},
      {[](auto& a) { a.request_fingerprint[31] ^= 1; }, other_request},
      {[](auto& a) { a.status = false; }, metadata},
      {[](auto& a) { a.completion = execution::ResidentDeviceCompletion::Metal; }, metadata},
      {[](auto& a) { a.source_cardinality = 4; }, metadata},
      {[](auto& a) { a.output_cardinality = 1; }, metadata},
      {[](auto& a) { a.rows.push_back(1); }, metadata},
      {[](auto& a) {
         a.rows = {0, 1, 2};
         a.output_cardinality = 3;
       },
       metadata},  // past the capacity of 2
      {[](auto& a) {
         a.rows = {2, 0};
       },
       bad_rows},
      {[](auto& a) {
         a.rows = {0, 0};
       },
       bad_rows},
      {[](auto& a) {
         a.rows = {0, 3};
       },
       bad_rows},
      {[](auto& a) { a.receipts.clear(); }, receipt_count},
      {[](auto& a) { a.receipts.push_back(a.receipts[0]); }, receipt_count},
      {[](auto& a) { a.receipts[0].execution.low ^= 1; }, forged},
      {[](auto& a) { a.receipts[0].obligation.id ^= 1; }, forged},
      {[](auto& a) { a.receipts[0].input_cardinality = 2; }, forged},
      {[](auto& a) { a.receipts[0].output_cardinality = 1; }, forged},
      {[](auto& a) { a.receipts[0].completion = execution::ResidentDeviceCompletion::Metal; }, forged},
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    auto bad = good;
    damages[i].first(bad);
    auto checked = bad.validate_for_publication(r, execution::BackendKind::Cpu);
    ASSERT_FALSE(checked) << i;
    EXPECT_EQ(checked.error().message(), damages[i].second) << i;
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage) << i;
  }
  // The CPU's answer is not the Metal backend's; a backend without a
  // completion status of its own has none.
  auto metal = good.validate_for_publication(r, execution::BackendKind::Metal);
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().message(), metadata);
  auto other = good.validate_for_publication(r, execution::BackendKind::Cuda);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "selected backend has no validated native procedure-table completion status");
  EXPECT_EQ(other.error().code(), ErrorCode::GpuAdmissionFailure);
  // An answer to another execution of the same selection is not this one's.
  auto again = r;
  again.execution.low ^= 1;
  auto foreign = good.validate_for_publication(again, execution::BackendKind::Cpu);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), other_request);
}

TEST(ProcedureTableCpu, EmptyTableAnswersWithItsReceipt) {
  const execution::CpuBackend backend(execution::DeviceMemoryGovernor(1ULL << 20, 0));
  const auto empty = built({"lib.none", {{"k", false, ProcedureValueType::INTEGER}}, {}, {}, 0});
  const auto r = *ResidentProcedureTableRequest::make(empty, {I(1)}, {1, 2}, kObligation, 0);
  const auto answer = execute_cpu_procedure_table(backend, r, types::CancellationToken());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->rows.empty());
  ASSERT_EQ(answer->receipts.size(), 1u);
  EXPECT_EQ(answer->receipts[0].input_cardinality, 0u);
  EXPECT_TRUE(answer->validate_for_publication(r, execution::BackendKind::Cpu));
  auto bare = *answer;
  bare.receipts.clear();
  EXPECT_FALSE(bare.validate_for_publication(r, execution::BackendKind::Cpu));
}

}  // namespace
}  // namespace qv::cypher::table_selection_test
