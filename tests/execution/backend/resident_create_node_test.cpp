// The create-node request's rules, its scopes and scratch figure, the CPU
// evaluation, and the publication check against forged results.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_create_node.h"
#include "execution/cpu/cpu_create_node.h"
#include "types/blake3_le.h"

namespace qv::execution::resident_create_node_test {
namespace {

using types::ScalarValue;
using Kind = ResidentObligationKind;
using ScopeKind = ResidentObligationScope::Kind;

ResidentCreateNodeTemporalSyntax syntax(ResidentTemporalValueFunction f, std::string text, std::uint32_t capacity = 0) {
  ResidentCreateNodeTemporalSyntax s;
  s.invocations.push_back({f, temporal_input::String{std::move(text)}});
  s.capacity = capacity;
  return s;
}

// A valid request: labels, a text, a date and a list of [date, null].
ResidentCreateNodeRequest request() {
  ResidentCreateNodeRequest q;
  q.execution = {0, 9};
  q.selection_obligation = {1, Kind::MutationSelect, ResidentObligationScope::of(ScopeKind::Selection)};
  q.label_names = {"A", "B"};
  q.labels = {0, 1};
  q.property_names = {"name", "on", "days"};
  q.properties.push_back({0, ScalarValue::string("hello")});
  q.properties.push_back({1, syntax(ResidentTemporalValueFunction::Date, "2020-01-02")});
  q.properties.push_back({2, ResidentCreateNodeTemporalList{
                                 {syntax(ResidentTemporalValueFunction::Date, "2021-03-04"), std::nullopt}, 20}});
  // Scopes: the date its own position 1, the list's element and builder 0
  // and 2.
  q.expression_obligations = {{2, Kind::Expression, ResidentObligationScope::of(ScopeKind::Expression, 1)},
                              {3, Kind::Expression, ResidentObligationScope::of(ScopeKind::Expression, 0)},
                              {4, Kind::Expression, ResidentObligationScope::of(ScopeKind::Expression, 2)}};
  q.rhs_obligation = {5, Kind::MutationRhs, ResidentObligationScope::of(ScopeKind::MutationCommand, 0)};
  q.node_id = 42;
  return q;
}

TEST(ResidentCreateNode, RequestRulesInOrder) {
  ASSERT_TRUE(request().validate()) << request().validate().error().message();
  struct Case {
    const char* message;
    std::function<void(ResidentCreateNodeRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"resident create-node request requires a non-zero execution identity", [](auto& q) { q.execution = {}; }},
      {"resident create-node selection obligation is invalid", [](auto& q) { q.selection_obligation.id = 0; }},
      {"resident create-node RHS obligation is invalid", [](auto& q) { q.rhs_obligation.id = 1; }},
      {"resident create-node property names must be non-empty and unique",
       [](auto& q) { q.property_names[2] = "name"; }},
      {"resident create-node label names must be non-empty and unique", [](auto& q) { q.label_names[0] = ""; }},
      {"resident create-node labels must be sorted, unique, and in bounds",
       [](auto& q) {
         q.labels = {1, 1};
       }},
      {"resident create-node labels must be sorted, unique, and in bounds",
       [](auto& q) {
         q.labels = {0, 3};
       }},
      {"resident create-node properties must be sorted and unique", [](auto& q) { q.properties[1].name = 0; }},
      {"resident create-node property name is out of bounds", [](auto& q) { q.properties[2].name = 3; }},
      {"resident create-node temporal and document properties require raw backend programs",
       [](auto& q) { q.properties[0].value = ScalarValue::date(1); }},
      {"resident create-node temporal LIST canonical capacity is not exact",
       [](auto& q) { std::get<ResidentCreateNodeTemporalList>(q.properties[2].value).capacity = 21; }},
      {"resident create-node all-NULL LIST has no native temporal element type",
       [](auto& q) { std::get<ResidentCreateNodeTemporalList>(q.properties[2].value).elements[0].reset(); }},
      {"resident create-node temporal variable-width capacity is invalid",
       [](auto& q) { std::get<ResidentCreateNodeTemporalSyntax>(q.properties[1].value).capacity = 8; }},
      {"resident create-node expression obligations do not cover every temporal value and LIST builder",
       [](auto& q) { q.expression_obligations.pop_back(); }},
      {"resident create-node temporal/LIST expression obligation is invalid",
       [](auto& q) { std::swap(q.expression_obligations[0], q.expression_obligations[1]); }},
  };
  for (const auto& c : cases) {
    auto q = request();
    c.change(q);
    auto v = q.validate();
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(ResidentCreateNode, ScopesAndScratch) {
  // [Temporal, TemporalList of two present elements, Temporal]: the single
  // values keep their positions, the list fills the gaps after them.
  const auto d = syntax(ResidentTemporalValueFunction::Date, "2020-01-01");
  std::vector<ResidentCreateNodeProperty> properties = {
      {0, d}, {1, ResidentCreateNodeTemporalList{{d, d}, 28}}, {2, d}};
  auto scopes = resident_create_node_expression_scopes(properties);
  ASSERT_TRUE(scopes);
  EXPECT_EQ(*scopes, (std::vector<std::uint16_t>{0, 1, 3, 4, 2}));

  ResidentCreateNodeRequest empty;
  empty.execution = {0, 1};
  empty.selection_obligation = {1, Kind::MutationSelect, ResidentObligationScope::of(ScopeKind::Selection)};
  empty.rhs_obligation = {2, Kind::MutationRhs, ResidentObligationScope::of(ScopeKind::MutationCommand, 0)};
  ASSERT_EQ(empty.scratch_bytes().value(), 272u);
  empty.property_names = {"s"};
  empty.properties.push_back({0, ScalarValue::string("abcde")});
  EXPECT_EQ(empty.scratch_bytes().value(), 8u * (34 + 14) + 10);
}

// The fingerprint is the keyed hash of the request's fields in their fixed
// order, whatever their sizes: requests far smaller and far larger than one
// hash block, and fields that fall across the hasher's internal runs.
TEST(ResidentCreateNode, FingerprintIsTheKeyedHashOfTheFieldsInOrder) {
  namespace in = temporal_input;
  using F = ResidentTemporalValueFunction;
  // One invocation of every input kind (the fingerprint does not validate).
  ResidentCreateNodeTemporalSyntax every;
  every.invocations = {{F::Date, in::Null{}},
                       {F::DateTime, in::String{"2020-01-02T03:04:05[Europe/Berlin]"}},
                       {F::Time, in::Map{{1, 1, 9, 2, 0, 0, 0, 0, 0, 0, 0}}},
                       {F::LocalDateTime, in::Truncate{{7, 8, 9}}},
                       {F::Date, in::Register{513}},
                       {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::InDays, 1, 258}},
                       {F::Duration, in::DurationProperty{3, ResidentTemporalDurationProperty::Seconds}},
                       {F::Date, in::Comparison{CompareOp::GreaterOrEqual, 2, 4}},
                       {F::LocalTime, in::Current{-1'234'567'890'123, 999'999'999}},
                       {F::Duration, in::Other{}},
                       {F::Time, in::ToString{65535}}};
  every.output = 7;
  every.capacity = 0x01020304;

  const auto request_with = [&](std::string text, std::vector<std::string> extra_names) {
    ResidentCreateNodeRequest q = request();
    q.project =
        *types::ProjectId::from_bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    q.expected_bookmark = {0x1122334455667788, 3};
    q.expected_graph_revision = 0xfedcba9876543210;
    q.expected_layout_version = 6;
    q.execution = {0x0102, 0x0304};
    q.layer = 2;
    for (auto& name : extra_names) q.property_names.push_back(std::move(name));
    q.properties[0].value = ScalarValue::string(text);
    q.properties.push_back({3, ScalarValue::null()});
    q.properties.push_back({4, ScalarValue::boolean(true)});
    q.properties.push_back({5, ScalarValue::integer(-2)});
    q.properties.push_back({6, ScalarValue::float_(-0.5)});
    const std::uint8_t raw[] = {0, 255, 7};
    q.properties.push_back({7, ScalarValue::bytes(std::span<const std::uint8_t>(raw))});
    q.properties.push_back({8, every});
    q.properties.push_back({9, ResidentCreateNodeTemporalList{{std::nullopt, every, std::nullopt}, 77}});
    return q;
  };
  const auto expected = [](const ResidentCreateNodeRequest& q) {
    auto h = types::Blake3::derived_key("quorvanta.resident-create-node.v1");
    const auto u64 = [&](std::uint64_t v) { types::blake3_update_le(h, v); };
    const auto u16 = [&](std::uint16_t v) { types::blake3_update_le(h, v); };
    const auto u32 = [&](std::uint32_t v) { types::blake3_update_le(h, v); };
    const auto u8 = [&](std::uint8_t v) { h.update_byte(v); };
    const auto obligation = [&](const ResidentExecutionObligation& o) {
      u64(o.id);
      u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(o.kind) + 1));
      u8(static_cast<std::uint8_t>(o.scope.kind));
      u16(ResidentObligationScope::has_index(o.scope.kind) ? o.scope.index : 0);
    };
    const auto texts = [&](const std::vector<std::string>& list) {
      u64(list.size());
      for (const auto& t : list) {
        u64(t.size());
        h.update(t);
      }
    };
    const auto syntax_of = [&](const ResidentCreateNodeTemporalSyntax& s) {
      u64(s.invocations.size());
      resident_hash_temporal_value_invocations(h, s.invocations);
      u16(s.output);
      u32(s.capacity);
    };
    u64(16);
    h.update(q.project.uuid.bytes());
    u64(q.expected_bookmark.term);
    u64(q.expected_bookmark.index);
    u64(q.expected_graph_revision);
    u64(q.expected_layout_version);
    u64(q.execution.high);
    u64(q.execution.low);
    obligation(q.selection_obligation);
    u64(q.expression_obligations.size());
    for (const auto& o : q.expression_obligations) obligation(o);
    obligation(q.rhs_obligation);
    texts(q.property_names);
    texts(q.label_names);
    u64(q.node_id);
    u8(q.layer);
    u64(q.labels.size());
    for (auto l : q.labels) u16(l);
    u64(q.properties.size());
    for (const auto& p : q.properties) {
      u16(p.name);
      if (const auto* v = std::get_if<ScalarValue>(&p.value)) {
        u8(0);
        u8(static_cast<std::uint8_t>(v->kind()));
        switch (v->kind()) {
          case types::ValueKind::Boolean: u8(v->as_boolean()); break;
          case types::ValueKind::Integer: u64(static_cast<std::uint64_t>(v->as_integer())); break;
          case types::ValueKind::Float: u64(std::bit_cast<std::uint64_t>(v->as_float())); break;
          case types::ValueKind::String:
            u64(v->as_string().size());
            h.update(v->as_string().span());
            break;
          case types::ValueKind::Bytes:
            u64(v->as_bytes().size());
            h.update(v->as_bytes().span());
            break;
          default: break;
        }
      } else if (const auto* s = std::get_if<ResidentCreateNodeTemporalSyntax>(&p.value)) {
        u8(1);
        syntax_of(*s);
      } else {
        const auto& list = std::get<ResidentCreateNodeTemporalList>(p.value);
        u8(2);
        u64(list.elements.size());
        for (const auto& e : list.elements) {
          u8(e ? 1 : 0);
          if (e) syntax_of(*e);
        }
        u32(list.capacity);
      }
    }
    return h.digest();
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> extra_names;
  };
  std::vector<Case> cases = {
      {"small", "hello", {"n", "b", "i", "f", "raw", "every", "list"}},
      {"a text longer than any internal run", std::string(5000, 'x'), {"n", "b", "i", "f", "raw", "every", "list"}},
  };
  // Texts whose ends fall on every offset of a 16-byte window around the
  // sizes where runs are handed on.
  for (std::size_t size = 900; size < 1100; size += 7)
    cases.push_back({"a text near a run's end", std::string(size, 'y'), {"n", "b", "i", "f", "raw", "every", "list"}});
  cases.push_back({"long names", "z", {std::string(1020, 'n'), "b", std::string(2047, 'i'), "f", "raw", "every", "l"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.text.size()));
    const auto q = request_with(c.text, c.extra_names);
    EXPECT_EQ(q.fingerprint_unchecked(), expected(q));
    // The obligations and names written once and fed as one piece.
    EXPECT_EQ(q.fingerprint_unchecked(q.fingerprint_names()), expected(q));
  }
  // Every stream length from a small request's on to past one chunk (1,024
  // bytes): last blocks full and partial, a chunk filled exactly, one byte
  // more.
  // The same for a node of plain values alone, which is written in one
  // piece: every plain kind, and a text of each length, up to past the
  // stream's internal run.
  for (std::size_t size = 0; size <= 1100; ++size) {
    ResidentCreateNodeRequest q = request();
    q.properties[0].value = ScalarValue::string(std::string(size, 'w'));
    ASSERT_EQ(q.fingerprint_unchecked(), expected(q)) << size;
    ASSERT_EQ(q.fingerprint_unchecked(q.fingerprint_names()), expected(q)) << size;
    ResidentCreateNodeRequest plain = q;
    plain.expression_obligations.clear();
    plain.rhs_obligation.id = 2;
    plain.property_names = {"t", "n", "b", "i", "f", "raw"};
    const std::uint8_t raw[] = {0, 255, 7};
    plain.properties = {{0, ScalarValue::string(std::string(size, 'p'))},
                        {1, ScalarValue::null()},
                        {2, ScalarValue::boolean(size % 2 == 0)},
                        {3, ScalarValue::integer(-static_cast<std::int64_t>(size))},
                        {4, ScalarValue::float_(0.25)},
                        {5, ScalarValue::bytes(std::span<const std::uint8_t>(raw))}};
    ASSERT_EQ(plain.fingerprint_unchecked(), expected(plain)) << size;
    ASSERT_EQ(plain.fingerprint_unchecked(plain.fingerprint_names()), expected(plain)) << size;
  }
  // Every field is in the hash: changing any one changes it.
  const auto base = request_with("hello", {"n", "b", "i", "f", "raw", "every", "list"});
  const std::vector<std::pair<const char*, std::function<void(ResidentCreateNodeRequest&)>>> changes = {
      {"project", [](auto& q) { q.project = types::ProjectId{}; }},
      {"bookmark", [](auto& q) { ++q.expected_bookmark.index; }},
      {"revision", [](auto& q) { ++q.expected_graph_revision; }},
      {"layout", [](auto& q) { ++q.expected_layout_version; }},
      {"execution", [](auto& q) { ++q.execution.low; }},
      {"node", [](auto& q) { ++q.node_id; }},
      {"layer", [](auto& q) { q.layer = 1; }},
      {"label", [](auto& q) { q.label_names[1] = "C"; }},
      {"scalar", [](auto& q) { q.properties[0].value = ScalarValue::string("hellp"); }},
      {"invocation",
       [](auto& q) {
         std::get<ResidentCreateNodeTemporalSyntax>(q.properties[8].value).invocations[8].input =
             temporal_input::Current{-1'234'567'890'123, 999'999'998};
       }},
      {"list capacity", [](auto& q) { std::get<ResidentCreateNodeTemporalList>(q.properties[9].value).capacity = 78; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto q = base;
    change(q);
    EXPECT_NE(q.fingerprint_unchecked(), base.fingerprint_unchecked());
    EXPECT_EQ(q.fingerprint_unchecked(), expected(q));
    // A restamp changes no obligation or name: the run written for the
    // earlier request gives the changed request's own digest.
    if (std::string_view(name) != "label") {
      EXPECT_EQ(q.fingerprint_unchecked(base.fingerprint_names()), expected(q));
    }
  }
}

TEST(ResidentCreateNode, CpuEvaluationAndPublicationCheck) {
  const auto q = request();
  types::CancellationToken cancel;
  auto result = execute_cpu_create_node(q, cancel);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->intent.properties.size(), 3u);
  EXPECT_EQ(result->intent.properties[1].value.kind(), types::ValueKind::Date);
  EXPECT_EQ(result->intent.properties[2].value.kind(), types::ValueKind::List);
  EXPECT_EQ(result->receipts.size(), 5u);
  ASSERT_TRUE(ResidentCreateNodeResult::validate_for_publication(*result, q, ResidentMutationBackend::Cpu));

  struct Case {
    const char* message;
    std::function<void(ResidentCreateNodeResult&)> change;
  };
  const std::vector<Case> forged = {
      {"resident create-node result belongs to a different immutable request", [](auto& r) { r.execution.low++; }},
      {"resident create-node result belongs to a different immutable request",
       [](auto& r) { r.request_fingerprint[0] ^= 1; }},
      {"resident create-node result has invalid completion receipts",
       [](auto& r) { std::swap(r.receipts[1], r.receipts[2]); }},
      {"resident create-node result has invalid completion receipts",
       [](auto& r) { r.receipts[0].completion = ResidentDeviceCompletion::Metal; }},
      {"resident create-node intent does not match its compiled operation", [](auto& r) { r.intent.node_id++; }},
      {"resident create-node intent does not match its compiled operation", [](auto& r) { r.intent.labels = {0}; }},
      {"resident create-node intent changed a property name", [](auto& r) { r.intent.properties[0].name = 1; }},
      {"resident create-node intent changed an immutable scalar property",
       [](auto& r) { r.intent.properties[0].value = ScalarValue::string("other"); }},
      {"resident create-node intent returned an invalid temporal property shape",
       [](auto& r) { r.intent.properties[1].value = ScalarValue::local_time(5); }},
      {"resident create-node intent returned a non-LIST for raw temporal LIST input",
       [](auto& r) { r.intent.properties[2].value = ScalarValue::integer(1); }},
  };
  // The check that hashes the request again, the one given the request's
  // fingerprint computed once and the one of a result in place refuse the
  // same forgeries alike.
  const auto fingerprint = q.fingerprint_unchecked();
  ASSERT_TRUE(
      ResidentCreateNodeResult::validate_for_publication(*result, q, fingerprint, ResidentMutationBackend::Cpu));
  ASSERT_TRUE(ResidentCreateNodeResult::check_for_publication(*result, q, fingerprint, ResidentMutationBackend::Cpu));
  for (const auto& c : forged) {
    for (const int form : {0, 1, 2}) {
      auto r = *result;
      c.change(r);
      types::Result<void> v;
      if (form == 2) {
        v = ResidentCreateNodeResult::check_for_publication(r, q, fingerprint, ResidentMutationBackend::Cpu);
      } else {
        auto checked = form == 1 ? ResidentCreateNodeResult::validate_for_publication(std::move(r), q, fingerprint,
                                                                                      ResidentMutationBackend::Cpu)
                                 : ResidentCreateNodeResult::validate_for_publication(std::move(r), q,
                                                                                      ResidentMutationBackend::Cpu);
        if (!checked) v = std::unexpected(checked.error());
      }
      ASSERT_FALSE(v) << c.message << " (form " << form << ")";
      EXPECT_EQ(v.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(v.error().message(), c.message);
    }
  }
  // A fingerprint that is not the request's refuses an honest result.
  {
    auto other = q;
    other.node_id++;
    auto v = ResidentCreateNodeResult::validate_for_publication(*result, q, other.fingerprint_unchecked(),
                                                                ResidentMutationBackend::Cpu);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "resident create-node result belongs to a different immutable request");
  }
  // Stamping the fingerprint computed once builds the result hashing does.
  EXPECT_EQ(ResidentCreateNodeResult::completed_unchecked(q, fingerprint, result->intent, result->receipts), *result);
  // A null is every family's value.
  auto nulled = *result;
  nulled.intent.properties[1].value = ScalarValue::null();
  EXPECT_TRUE(ResidentCreateNodeResult::validate_for_publication(std::move(nulled), q, ResidentMutationBackend::Cpu));
  // An unknown backend before any comparison.
  auto unknown =
      ResidentCreateNodeResult::validate_for_publication(*result, q, static_cast<ResidentMutationBackend>(7));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "selected backend has no validated native create-node completion status");
}

TEST(ResidentCreateNode, CpuTemporalValueErrors) {
  types::CancellationToken cancel;
  auto bad = execute_cpu_create_temporal(syntax(ResidentTemporalValueFunction::Date, "not a date"), cancel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), types::ErrorCode::QueryType);
  EXPECT_EQ(bad.error().message(), "InvalidArgumentValue: date requires an ISO calendar date string");
  // A zone text longer than the capacity the request allows.
  auto zoned = execute_cpu_create_temporal(
      syntax(ResidentTemporalValueFunction::DateTime, "2020-01-01T00:00+01:00[Europe/Berlin]", 5), cancel);
  ASSERT_FALSE(zoned);
  EXPECT_EQ(zoned.error().message(), "CPU create-node temporal result exceeded its typed output capacity");
  auto fits = execute_cpu_create_temporal(
      syntax(ResidentTemporalValueFunction::DateTime, "2020-01-01T00:00+01:00[Europe/Berlin]", 13), cancel);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->kind(), types::ValueKind::ZonedDateTime);
  cancel.cancel();
  auto cancelled = execute_cpu_create_node(request(), cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "GPU operation cancelled");
}

}  // namespace
}  // namespace qv::execution::resident_create_node_test
