// The typed-row compiler on planned statements: the programs, windows and
// outputs it builds, and the shapes it leaves to the other families.

#include <gtest/gtest.h>

#include "cypher/planned_statement.h"
#include "cypher/resident/row_compile.h"
#include "graph/store_test_util.h"
#include "types/document.h"

namespace qv::cypher::resident::row_compile_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using Code = execution::ResidentRowOperation::Code;
using Type = execution::ResidentRowValueType;

class RowCompileTest : public ::testing::Test {
 protected:
  RowCompileTest() : store(st::declared_store()) {
    // p1 integers, p2 strings (the longest "n10"), p3 floats, p4 Booleans.
    for (std::uint64_t id = 1; id <= 10; ++id) {
      EXPECT_TRUE(store.apply(
          mu::InsertNode{st::node(id, id % 2 == 0 ? std::vector{st::L(1)} : std::vector<graph::StoreLabelId>{},
                                  {{st::P(1), st::I(static_cast<std::int64_t>(id))},
                                   {st::P(2), st::S("n" + std::to_string(id))},
                                   {st::P(3), types::ScalarValue::float_(0.5 * static_cast<double>(id))},
                                   {st::P(4), types::ScalarValue::boolean(id % 3 == 0)}})}));
    }
    parameters.emplace("i", execution::ResultValue(types::ScalarValue::integer(2)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("n3")));
    parameters.emplace(
        "list", execution::ResultValue(execution::ResultValue::List{
                    types::ScalarValue::integer(7), types::ScalarValue::integer(8), types::ScalarValue::integer(9)}));
    inputs.graph = &store;
    inputs.names = &store.catalog();
    inputs.parameters = &parameters;
    inputs.row_budget = 1000;
  }

  types::Result<std::optional<CompiledResidentRowPlan>> compile(std::string_view text) {
    auto p = test_support::planned(text);
    EXPECT_TRUE(p) << text;
    if (!p) return std::optional<CompiledResidentRowPlan>();
    plan = std::move(*p);
    return compile_resident_row(plan, inputs);
  }
  std::vector<Code> codes(const CompiledResidentRowPlan& p) {
    std::vector<Code> out;
    for (const auto& i : p.request.program.instructions) out.push_back(i.operation.code);
    return out;
  }

  graph::GraphStore store;
  Parameters parameters;
  ResidentInputs inputs;
  PhysicalPlan plan;
};

TEST_F(RowCompileTest, ProgramsAndWindows) {
  constexpr std::uint64_t kAll = execution::kResidentNoLimit;
  struct Case {
    const char* text;
    std::vector<Code> codes;
    std::uint64_t offset, limit;
    std::size_t sort_keys;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:L1) RETURN n.p1", {Code::LoadInteger}, 0, kAll, 0},
           {"MATCH (n) RETURN n.p1 + 1 AS k", {Code::LoadInteger, Code::ConstInteger, Code::NumericAdd}, 0, kAll, 0},
           {"MATCH (n) RETURN n.p4, n.p3", {Code::LoadBoolean, Code::LoadFloat}, 0, kAll, 0},
           {"MATCH (n) RETURN n.p2 AS s ORDER BY s DESC", {Code::LoadString}, 0, kAll, 1},
           {"MATCH (n) RETURN n.p1 AS a ORDER BY a SKIP 5 LIMIT 3", {Code::LoadInteger}, 5, 3, 1},
           {"MATCH (n) RETURN n.p1 AS a ORDER BY a LIMIT 3 SKIP 5", {Code::LoadInteger}, 3, 0, 1},
           {"MATCH (n) RETURN n.p1 AS a ORDER BY a LIMIT $i", {Code::LoadInteger}, 0, 2, 1},
           {"MATCH (n) WHERE false RETURN n.p2 AS s", {Code::LoadString}, 0, 0, 0},
           {"MATCH (n) RETURN [n.p1, 2][0] AS x ORDER BY x",
            {Code::LoadInteger, Code::ConstInteger, Code::ListBuild, Code::ConstInteger, Code::ListIndex},
            0,
            kAll,
            1},
           {"MATCH (n) RETURN toString(n.p4) AS t, n.ghost IS NULL AS g",
            {Code::LoadBoolean, Code::BooleanToString, Code::ConstBoolean},
            0,
            kAll,
            0},
           // constant lists as input columns; their rows are all known, so a LIMIT alone is taken
           {"UNWIND [3, 1] AS x RETURN x", {Code::Input}, 0, kAll, 0},
           {"UNWIND $list AS x RETURN x LIMIT 1", {Code::Input}, 0, 1, 0},
           {"UNWIND ['b', 'a'] AS s RETURN s + 'z' AS t ORDER BY s",
            {Code::Input, Code::ConstString, Code::StringConcat},
            0,
            kAll,
            1},
       }) {
    SCOPED_TRACE(c.text);
    auto out = compile(c.text);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->has_value());
    const auto& p = **out;
    EXPECT_EQ(codes(p), c.codes);
    EXPECT_EQ(p.request.offset, c.offset);
    EXPECT_EQ(p.request.limit, c.limit);
    EXPECT_EQ(p.request.sort_keys.size(), c.sort_keys);
  }
}

TEST_F(RowCompileTest, LoadsFiltersAndOutputs) {
  auto out = compile("MATCH (n:L1 {p2: $s}) WHERE 4 < n.p1 RETURN n.p2 + 'x' AS s, n.p3 * 2 AS d ORDER BY d DESC");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->has_value());
  const auto& r = (*out)->request;
  // The string load declares the longest value among live nodes.
  EXPECT_EQ(r.program.instructions[0].operation.code, Code::LoadString);
  EXPECT_EQ(r.program.instructions[0].operation.capacity, 3u);
  ASSERT_EQ(r.pipeline.predicates.size(), 1u);
  EXPECT_EQ(r.pipeline.predicates[0].operation, execution::CompareOp::Greater);
  EXPECT_EQ(r.pipeline.predicates[0].operand, 4);
  EXPECT_EQ(r.pipeline.property_filters.size(), 1u);
  ASSERT_EQ(r.sort_keys.size(), 1u);
  EXPECT_TRUE(r.sort_keys[0].descending);
  EXPECT_TRUE(r.sort_keys[0].nulls_first);
  ASSERT_EQ((*out)->outputs.size(), 2u);
  EXPECT_EQ((*out)->outputs[0].name, "s");
  EXPECT_EQ((*out)->outputs[0].value_kind, Type::String);
  EXPECT_EQ((*out)->outputs[1].value_kind, Type::Float);
  EXPECT_EQ((*out)->outputs[1].column, 1u);
}

TEST_F(RowCompileTest, ConstantListsBecomeTypedColumns) {
  using Ints = std::vector<std::int64_t>;
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* list;
    Type type;
    Bytes validity;
    Ints ints;
    std::vector<std::uint32_t> offsets;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"[1, null, 3]", Type::Integer, {1, 0, 1}, {1, 0, 3}, {}, ""},
           {"[]", Type::Integer, {}, {}, {}, ""},
           {"[null, null]", Type::Integer, {0, 0}, {0, 0}, {}, ""},
           {"['ab', null, 'c']", Type::String, {1, 0, 1}, {}, {0, 2, 2, 3}, "abc"},
           {"[true, null]", Type::Boolean, {1, 0}, {}, {}, std::string("\1\0", 2)},
           {"$list", Type::Integer, {1, 1, 1}, {7, 8, 9}, {}, ""},
           {"[date('1970-01-03'), null]", Type::Date, {1, 0}, {2, 0}, {}, ""},
       }) {
    SCOPED_TRACE(c.list);
    auto out = compile(std::string("UNWIND ") + c.list + " AS x RETURN x ORDER BY x");
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->has_value());
    const auto& r = (*out)->request;
    ASSERT_EQ(r.program.instructions.size(), 1u);
    const auto& column = r.program.instructions[0].operation.column;
    EXPECT_EQ(column.type, c.type);
    EXPECT_EQ(column.validity, c.validity);
    EXPECT_EQ(column.ints, c.ints);
    EXPECT_EQ(column.offsets, c.offsets);
    EXPECT_EQ(std::string(column.bytes.begin(), column.bytes.end()), c.bytes);
    // No graph source: the pipeline names the rows the column holds.
    EXPECT_TRUE(r.pipeline.labels.empty());
    EXPECT_EQ(r.pipeline.max_output_rows, c.validity.size());
  }
  for (const char* list : {"[1, 'a']", "[1, 2.5]", "[[1]]", "[{a: 1}]", "[duration('P1D')]", "$missing",
                           "[1, $missing]", "$i", "[date('not a date')]"}) {
    SCOPED_TRACE(list);
    auto out = compile(std::string("UNWIND ") + list + " AS x RETURN x ORDER BY x");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->has_value());
  }
}

TEST_F(RowCompileTest, LimitZeroNeedsNeitherLabelNorProperty) {
  for (const char* text : {"MATCH (n:L1) RETURN n.p1 AS v ORDER BY v LIMIT 0",
                           "MATCH (n:Unknown) RETURN n.ghost AS v ORDER BY v DESC LIMIT 0"}) {
    SCOPED_TRACE(text);
    auto out = compile(text);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->has_value());
    const auto& r = (*out)->request;
    EXPECT_EQ(codes(**out), std::vector<Code>{Code::Input});
    EXPECT_EQ(r.program.instructions[0].operation.column.len(), 0u);
    EXPECT_TRUE(r.pipeline.labels.empty());
    EXPECT_EQ(r.pipeline.max_output_rows, 0u);
    EXPECT_EQ(r.limit, 0u);
    EXPECT_EQ(r.max_output_rows, 0u);
    ASSERT_EQ((*out)->outputs.size(), 1u);
    EXPECT_EQ((*out)->outputs[0].name, "v");
  }
}

TEST_F(RowCompileTest, ShapesLeftToOtherFamilies) {
  for (const char* text : {
           // nothing for a program to compute, or only what the node pipeline does as well
           "MATCH (n) RETURN n",
           "MATCH (n) RETURN n.p2",
           "MATCH (n) RETURN n.p1 - 1 AS k",
           // a program that can fail on a row the host would not read past its LIMIT
           "MATCH (n) RETURN n.p1 + 1 AS k LIMIT 2",
           "UNWIND [1, 2] AS x RETURN x * 2 AS y LIMIT 1",
           // a LIMIT without ORDER BY: the host stops scanning at the limit, the program would not
           "MATCH (n) RETURN n.p4 AS b LIMIT 2",
           // an input column of texts costs more than the host's rows
           "UNWIND ['a', 'b'] AS s RETURN s",
           // outside the family
           "MATCH (n:Unknown) RETURN n.p1",
           "MATCH (n)-[:T1]->(m) RETURN n.p1",
           "OPTIONAL MATCH (n) RETURN n.p1",
           "MATCH (n) RETURN DISTINCT n.p1",
           "MATCH (n) RETURN count(n.p1)",
           "MATCH (n) RETURN n.unknown AS u ORDER BY u",
           "MATCH (n) RETURN n.p1 > 2 AS b ORDER BY b",
           "MATCH (n) RETURN [n.p1][-1] AS x ORDER BY x",
           "MATCH (n) WHERE n.p2 = 'n1' RETURN n.p4",
           "MATCH (n) WHERE n.p3 > 1 RETURN n.p4",
           "MATCH (n {p1: 'x'}) RETURN n.p4",
           "MATCH (n) RETURN n.p1 AS a ORDER BY a LIMIT $s",
           "MATCH (n) RETURN n.p1 AS a UNION RETURN 1 AS a",
       }) {
    SCOPED_TRACE(text);
    auto out = compile(text);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->has_value());
  }
}

// The host's `+` of a null and a list puts the null into the list; the
// program's concatenation is null there, so a list that may be null (a
// property some node lacks) is not joined.
TEST_F(RowCompileTest, ListsAreJoinedOnlyWhereNeverNull) {
  std::vector<types::DocumentItem> items;
  items.emplace_back(types::ScalarValue::integer(1));
  auto list = types::DocumentList::new_(std::move(items));
  ASSERT_TRUE(list);
  ASSERT_TRUE(store.apply(mu::InsertNode{st::node(11, {}, {{st::P(5), types::ScalarValue::list(*list)}})}));
  for (const char* text : {"MATCH (n) RETURN n.p5 + [2] AS c", "MATCH (n) RETURN [2] + n.p5 AS c",
                           "MATCH (n) RETURN n.p5 + n.p5 AS c ORDER BY c"}) {
    SCOPED_TRACE(text);
    auto out = compile(text);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->has_value());
  }
  auto out = compile("MATCH (n) RETURN [n.p1] + [2] AS c");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(codes(**out), (std::vector<Code>{Code::LoadInteger, Code::ListBuild, Code::ConstInteger, Code::ListBuild,
                                             Code::ListConcat}));
}

// Integer arithmetic fails on a row's value; the program reads the rows the
// host reads: under ORDER BY ... LIMIT the keys on every row and the rest
// on the rows the host's top-k keeps.
TEST_F(RowCompileTest, FailingArithmeticOnlyWhereTheHostReadsTheSameRows) {
  for (const char* text :
       {"MATCH (n) RETURN n.p1 % 2 AS a ORDER BY a LIMIT 3", "MATCH (n) RETURN n.p1 % 2 AS a ORDER BY a SKIP 1 LIMIT 3",
        "MATCH (n) RETURN n.p1 AS a ORDER BY a * 2 LIMIT 1", "MATCH (n) RETURN n.p1 AS a ORDER BY a * 2",
        "MATCH (n) RETURN n.p1 * 2 AS a ORDER BY a",
        "MATCH (n) WITH n.p1 AS a ORDER BY a LIMIT 3 WITH a LIMIT 2 RETURN a"}) {
    SCOPED_TRACE(text);
    auto out = compile(text);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->has_value());
  }
  // The host's top-k keeps 3 rows and reads the remainder on them; the
  // program would read it on 2.
  auto out = compile("MATCH (n) WITH n.p1 AS a, n.p1 % 2 AS b ORDER BY a LIMIT 3 WITH b LIMIT 2 RETURN b");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->has_value());
}

TEST_F(RowCompileTest, RegisterBudget) {
  // 1 load and 255 additions fill the 256 registers; one more fails.
  auto sum = [](int terms) {
    std::string text = "MATCH (n) RETURN n.p1";
    for (int i = 1; i < terms; ++i) text += " + n.p1";
    return text + " AS s ORDER BY s";
  };
  auto fits = compile(sum(128));
  ASSERT_TRUE(fits) << fits.error().message();
  ASSERT_TRUE(fits->has_value());
  EXPECT_EQ((*fits)->request.program.instructions.size(), 255u);
  auto over = compile(sum(129));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(over.error().message(), "resident typed-row expression exceeds the register budget");
}

// A duration property bound by name is read through its components, and a
// zoned value's accessors carry the rules of the zones its column holds.
TEST_F(RowCompileTest, DurationAndZonedSources) {
  ASSERT_TRUE(store.apply(mu::DeclareProperty{"p6", st::P(6)}));
  for (std::uint64_t id = 11; id <= 12; ++id) {
    const auto n = static_cast<std::int64_t>(id);
    const char* zone = id == 11 ? "Europe/Paris" : "+05:30";
    ASSERT_TRUE(store.apply(
        mu::InsertNode{st::node(id, {},
                                {{st::P(1), st::I(n)},
                                 {st::P(5), types::ScalarValue::duration(types::Duration{n, 2 * n, 60, 0})},
                                 {st::P(6), types::ScalarValue::zoned_date_time(types::ZonedDateTime{
                                                1'711'846'800 + n, 0, types::SharedText::copy_of(zone)})}})}));
  }
  execution::ResultValue::List zoned;
  for (const char* zone : {"Europe/Paris", "+05:30"})
    zoned.push_back(types::ScalarValue::zoned_date_time(types::ZonedDateTime{0, 0, types::SharedText::copy_of(zone)}));
  parameters.emplace("zoned", execution::ResultValue(std::move(zoned)));
  struct Case {
    const char* text;
    std::vector<Code> codes;  // empty: left to the other families
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (n) WITH n.p5 AS d, n.p1 AS p ORDER BY d.months DESC RETURN p",
            {Code::LoadInteger, Code::DurationAccessor}},
           {"MATCH (n) WITH n.p5 AS d ORDER BY d.days RETURN d", {}},
           {"MATCH (n) WITH n.p5 AS d, n.p1 AS p ORDER BY d RETURN p", {}},
           {"MATCH (n) WITH n.p5 AS d, n.p1 AS p ORDER BY d.year RETURN p", {}},
           {"MATCH (n) WITH n.p5 AS d, n.p1 AS p ORDER BY d + 1 RETURN p", {}},
           {"MATCH (n) RETURN n.p5 AS d ORDER BY d", {}},
           {"MATCH (n) RETURN n.p5.seconds AS s ORDER BY s", {Code::DurationAccessor}},
           // The sort key is the hidden column n.p6.hour beside the items.
           {"MATCH (n) WITH n.p6 AS t, n.p1 AS p ORDER BY t.hour RETURN p",
            {Code::LoadZonedDateTime, Code::LoadInteger, Code::LoadZonedDateTime, Code::TemporalAccessor}},
           // A duration added keeps the zones, and the zone names' width, of the property.
           {"MATCH (n) WITH n.p6 + duration('PT1H') AS t, n.p1 AS p ORDER BY t.timezone RETURN p",
            {Code::LoadZonedDateTime, Code::TemporalAddDuration, Code::LoadInteger, Code::LoadZonedDateTime,
             Code::TemporalAddDuration, Code::TemporalAccessor}},
           {"UNWIND $zoned AS t RETURN t.hour AS h ORDER BY h", {Code::Input, Code::TemporalAccessor}},
           {"UNWIND $zoned AS t RETURN t.timezone AS z ORDER BY z", {}},
           // A projection after a projection is outside the family, whatever it reads.
           {"MATCH (n) WITH n.p5 AS d RETURN d.months AS m", {}},
       }) {
    SCOPED_TRACE(c.text);
    auto out = compile(c.text);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->has_value(), !c.codes.empty());
    if (c.codes.empty()) continue;
    EXPECT_EQ(codes(**out), c.codes);
    for (const auto& i : (*out)->request.program.instructions) {
      const auto& op = i.operation;
      if (op.code == Code::DurationAccessor) {
        EXPECT_EQ(op.property, types::PropertyId(5));
      }
      if (op.code != Code::TemporalAccessor) continue;
      // The rules name the one named zone the column holds; an offset needs none.
      const std::string rules(op.zone_rules.begin(), op.zone_rules.end());
      EXPECT_NE(rules.find("Europe/Paris"), std::string::npos);
      EXPECT_EQ(rules.find("+05:30"), std::string::npos);
      if (op.accessor == static_cast<std::uint8_t>(execution::ResidentTemporalAccessor::Timezone)) {
        EXPECT_EQ(op.capacity, 12u);  // "Europe/Paris", the column's widest
      }
    }
  }
}

}  // namespace
}  // namespace qv::cypher::resident::row_compile_test
