// The literal value compiler on planned statements, and the decoding of a
// program's result cells.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <map>

#include "cypher/bind/binder.h"
#include "cypher/plan/planner.h"
#include "cypher/resident/scalar_values.h"
#include "cypher/syntax/parser.h"

namespace qv::cypher::resident::scalar_values_test {
namespace {

using execution::ResidentScalarCell;
using execution::ResidentScalarProgramResult;
using execution::ResultValue;
using Op = execution::ResidentScalarOpcode;
using Operand = execution::ResidentScalarProgramOperand;
using types::ErrorCode;

class ScalarValuesTest : public ::testing::Test {
 protected:
  ScalarValuesTest() {
    parameters.emplace("i", ResultValue(types::ScalarValue::integer(7)));
    parameters.emplace("l", ResultValue(ResultValue::List{ResultValue(types::ScalarValue::integer(1)),
                                                          ResultValue(types::ScalarValue::string("x"))}));
    parameters.emplace("nan", ResultValue(types::ScalarValue::float_(std::numeric_limits<double>::quiet_NaN())));
    parameters.emplace("inf", ResultValue(types::ScalarValue::float_(std::numeric_limits<double>::infinity())));
  }
  types::Result<std::optional<CompiledResidentScalarValuePlan>> compiled(std::string_view text) {
    auto q = parser::parse(text);
    if (!q) return std::unexpected(q.error());
    auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
    if (!bound) return std::unexpected(bound.error());
    auto p = plan(std::move(*bound));
    if (!p) return std::unexpected(p.error());
    return compile_literal_values(*p, parameters);
  }
  std::vector<Op> opcodes(const CompiledResidentScalarValuePlan& plan) {
    std::vector<Op> out;
    for (const auto& in : plan.request.instructions) out.push_back(in.op());
    return out;
  }
  Parameters parameters;
};

TEST_F(ScalarValuesTest, CompilesPrograms) {
  struct Case {
    const char* text;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"RETURN 1 + 2 AS three", {Op::Add}},
      {"RETURN 1, [2, 'a'], {k: [null]}", {}},
      {"WITH 1 AS x RETURN x + 1", {Op::Add}},
      {"RETURN -5", {Op::NumericNegative}},
      {"RETURN [-5]", {}},
      {"RETURN [x IN [1, 2, 3] | x * 2]", {Op::Multiply, Op::Multiply, Op::Multiply, Op::BuildList}},
      {"RETURN toFloat('12'), toFloat('1.5')", {Op::ToFloat, Op::ToFloat}},
      {"RETURN toFloat(1 + 1), toFloat(CASE $i WHEN 1 THEN 2 ELSE 0.5 END)",
       {Op::Add, Op::ToFloat, Op::Equal, Op::CaseWhen, Op::CaseYield, Op::CaseYield, Op::CaseEnd, Op::ToFloat}},
      {"RETURN $l + [2]", {Op::CypherAdd}},
      {"RETURN {a: 1}.a, [1, 2][1..]", {Op::DynamicIndex, Op::ListSlice}},
      {"RETURN keys({b: 1, a: 2})", {Op::MapKeys}},
      {"RETURN 2 IN [1, 2], 2 IN [1, 2, 3][0..1]", {Op::ListMembership, Op::ListSliceMembership}},
      {"RETURN abs(-5)", {Op::NumericNegative, Op::NumericNegative}},
      // toString of a float, a cell's or a computed one.
      {"RETURN toString(1.5), toString(2.5 * 2)", {Op::ToString, Op::Multiply, Op::ToString}},
  };
  for (const auto& c : cases) {
    auto out = compiled(c.text);
    ASSERT_TRUE(out) << c.text << ": " << out.error().message();
    ASSERT_TRUE(*out) << c.text;
    EXPECT_EQ(opcodes(**out), c.ops) << c.text;
    EXPECT_TRUE((*out)->request.validate()) << c.text;
    EXPECT_EQ((*out)->request.cells[(*out)->request.null_cell].tag, execution::kScalarTagNull) << c.text;
  }
  // The only output names the instruction's register; the constant outputs
  // name cells.
  auto sum = compiled("RETURN 1 + 2 AS three");
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((*sum)->columns, std::vector<std::string>{"three"});
  EXPECT_EQ((*sum)->request.outputs, std::vector<Operand>{Operand::register_(0)});
  auto folded = compiled("RETURN [-5] AS l");
  ASSERT_TRUE(folded && *folded);
  const auto& list = (*folded)->request.cells[(*folded)->request.outputs[0].index];
  ASSERT_EQ(list.tag, execution::kScalarTagList);
  const auto element = (*folded)->request.list_entries[list.payload].cell;
  EXPECT_EQ(static_cast<std::int64_t>((*folded)->request.cells[element].payload), -5);
}

TEST_F(ScalarValuesTest, DeclinesShapesAndAnswersThatCouldDiffer) {
  for (const char* text : {
           "RETURN DISTINCT 1",
           "UNWIND [1] AS x RETURN x",
           "RETURN 1 AS x ORDER BY x",
           "RETURN 1 SKIP 1",
           "RETURN 1 LIMIT 1",
           "MATCH (n) RETURN 1",
           "WITH 1 AS x WHERE x > 0 RETURN x",
           "WITH toInteger('7') AS x RETURN [x]",
           "RETURN 'a' + 'b'",
           "RETURN 1 + 'a'",
           "RETURN $l[0] + 1",
           "RETURN [1, 2][-1]",
           "RETURN [1, 2][$i - 8]",
           "RETURN [1] < [2]",
           "RETURN sqrt(2.25)",
           "RETURN toFloat('1e3')",
           "RETURN toFloat(' 1')",
           "RETURN toInteger('1.5')",
           "RETURN toString([1.5])",
           // A computed value that may be a text is read by the host.
           "RETURN toFloat({a: '1'}.a)",
           "RETURN toFloat(toString(1 < 2))",
           "RETURN {a: 1, a: 2}",
           "RETURN [x IN [1, 2] | x * 2 + 1]",
           "RETURN [x IN [1, 2] | x]",
           "RETURN $missing",
           // Non-finite FLOAT parameters stay with the host here (the Boolean
           // compiler takes them).
           "RETURN $nan",
           "RETURN [$inf]",
           "RETURN [+'a']",
           "RETURN 1 AS x UNION RETURN 2 AS x",
           // The host raises its own error for a condition of another type.
           "RETURN CASE WHEN 1 THEN 2 END",
           "RETURN CASE WHEN 'a' THEN 2 END",
       }) {
    auto out = compiled(text);
    ASSERT_TRUE(out) << text << ": " << out.error().message();
    EXPECT_FALSE(*out) << text;
  }
}

TEST_F(ScalarValuesTest, CaseRunsOnlyTheAlternativeItPicks) {
  auto ops = compiled("RETURN CASE $i WHEN 1 THEN 'one' ELSE 'other' END");
  ASSERT_TRUE(ops && *ops);
  EXPECT_EQ(opcodes(**ops), (std::vector<Op>{Op::Equal, Op::CaseWhen, Op::CaseYield, Op::CaseYield, Op::CaseEnd}));
  const ResultValue null;
  auto integer = [](std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); };
  auto text = [](const char* v) { return ResultValue(types::ScalarValue::string(v)); };
  const std::vector<std::pair<const char*, ResultValue>> cases = {
      {"RETURN CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' WHEN 2.0 THEN 'again' END", text("two")},
      {"RETURN CASE 5 WHEN 1 THEN 'one' END", null},
      {"RETURN CASE 1 WHEN null THEN 2 ELSE 3 END", integer(3)},
      {"RETURN CASE null WHEN null THEN 2 ELSE 3 END", integer(3)},
      {"RETURN CASE [1, 2] WHEN [1, 2.0] THEN 'same' END", text("same")},
      {"RETURN CASE WHEN 1 > 2 THEN 'a' WHEN 2 > 1 THEN 'b' END", text("b")},
      {"RETURN CASE WHEN null THEN 'a' WHEN 1 < 'x' THEN 'b' ELSE 'c' END", text("c")},
      {"RETURN CASE $i WHEN 7 THEN $i * 2 END", integer(14)},
      {"RETURN CASE WHEN true THEN CASE 2 WHEN 2 THEN 'in' END END", text("in")},
      {"WITH CASE $i WHEN 7 THEN 1 END AS x RETURN x + 1", integer(2)},
      // Alternatives after the match would fail; they never run.
      {"RETURN CASE WHEN true THEN 1 ELSE 1 / 0 END", integer(1)},
      {"RETURN CASE 1 WHEN 1 THEN 'x' WHEN 1 / 0 THEN 'y' END", text("x")},
      {"RETURN CASE WHEN 1 = 1 THEN 'x' WHEN {a: 1}[1] = 2 THEN 'y' END", text("x")},
  };
  for (const auto& [statement, expected] : cases) {
    auto out = compiled(statement);
    ASSERT_TRUE(out) << statement << ": " << out.error().message();
    ASSERT_TRUE(*out) << statement;
    const auto words = (*out)->request.reference_materialized_words();
    ASSERT_TRUE(words) << statement << ": " << words.error().message();
    auto result =
        (*out)->request.decode_materialized_words_for(*words, execution::ResidentDeviceCompletion::CpuReference);
    ASSERT_TRUE(result) << statement << ": " << result.error().message();
    auto value = decode_resident_scalar_cell(*result, result->outputs[0], (*out)->strings, &(*out)->property_keys, 0);
    ASSERT_TRUE(value) << statement;
    EXPECT_EQ(*value, expected) << statement;
  }
}

// A result image built by hand: cells, pools and texts.
struct Image {
  ResidentScalarProgramResult r;
  std::map<std::uint64_t, std::shared_ptr<const std::string>> strings;
  std::map<std::uint16_t, std::string> keys;
  Image() { r.string_offsets = {0}; }
  std::uint16_t cell(std::uint32_t tag, std::uint64_t payload, std::uint32_t aux = 0) {
    r.cells.push_back({tag, payload, aux});
    return static_cast<std::uint16_t>(r.cells.size() - 1);
  }
  std::uint64_t text(const std::string& t, bool input) {
    r.string_bytes.insert(r.string_bytes.end(), t.begin(), t.end());
    r.string_offsets.push_back(static_cast<std::uint32_t>(r.string_bytes.size()));
    const std::uint64_t id = r.string_offsets.size() - 1;
    if (input) strings.emplace(id, std::make_shared<const std::string>(t));
    return id;
  }
  types::Result<ResultValue> decode(std::uint16_t c) { return decode_resident_scalar_cell(r, c, strings, &keys, 0); }
};

TEST(ScalarResultDecoding, ValuesAndCorruptImages) {
  Image img;
  const auto t = img.cell(execution::kScalarTagBoolean, 2);
  EXPECT_EQ(img.decode(t).value(), ResultValue(types::ScalarValue::boolean(true)));
  const auto f = img.cell(execution::kScalarTagFloat, std::bit_cast<std::uint64_t>(2.5));
  EXPECT_EQ(img.decode(f).value(), ResultValue(types::ScalarValue::float_(2.5)));
  const auto slot = img.text("abc", false);
  const auto empty = img.cell(execution::kScalarTagString, slot, 0);
  EXPECT_EQ(img.decode(empty).value(), ResultValue(types::ScalarValue::string("")));
  const auto in = img.text("in", true);
  const auto same = img.cell(execution::kScalarTagString, in, 2);
  EXPECT_EQ(img.decode(same).value(), ResultValue(types::ScalarValue::string("in")));
  // Tag 6 is a map, with or without entries.
  static_assert(execution::kScalarTagMap == 6);
  EXPECT_EQ(img.decode(img.cell(6, 0, 0)).value(), ResultValue(ResultValue::Map{}));
  {
    Image m = img;
    m.keys.emplace(3, "k");
    m.r.map_entries.push_back({3, t});
    const auto one = m.cell(6, m.r.map_entries.size() - 1, 1);
    ResultValue::Map expected;
    expected.insert("k", ResultValue(types::ScalarValue::boolean(true)));
    EXPECT_EQ(m.decode(one).value(), ResultValue(std::move(expected)));
  }

  struct Case {
    const char* name;
    std::function<std::uint16_t(Image&)> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      // Tag 6 is the map; no cell kind has a higher tag.
      {"tag 7", [](Image& i) { return i.cell(7, 0); }, "resident scalar program returned an invalid scalar tag"},
      {"tag 9", [](Image& i) { return i.cell(9, 0); }, "resident scalar program returned an invalid scalar tag"},
      {"largest tag", [](Image& i) { return i.cell(UINT32_MAX, 0); },
       "resident scalar program returned an invalid scalar tag"},
      {"undefined cell", [](Image& i) { return static_cast<std::uint16_t>(i.r.cells.size() + 3); },
       "resident scalar program output references an undefined cell"},
      {"identity 0", [](Image& i) { return i.cell(execution::kScalarTagString, 0); },
       "resident scalar program returned an unknown string identifier"},
      {"no terminal offset", [](Image& i) { return i.cell(execution::kScalarTagString, i.r.string_offsets.size()); },
       "resident scalar program string slot has no terminal offset"},
      {"longer than its slot", [](Image& i) { return i.cell(execution::kScalarTagString, 1, 4); },
       "resident scalar program returned a malformed string cell"},
      {"changed input",
       [](Image& i) {
         const auto id = i.text("xy", true);
         i.r.string_bytes.back() = 'z';
         return i.cell(execution::kScalarTagString, id, 2);
       },
       "resident scalar program changed an immutable input string"},
      {"invalid utf8",
       [](Image& i) {
         const auto id = i.text("\xff", false);
         return i.cell(execution::kScalarTagString, id, 1);
       },
       "resident scalar program returned invalid UTF-8"},
      {"list outside its pool", [](Image& i) { return i.cell(execution::kScalarTagList, 0, 1); },
       "resident scalar program list extends outside its child pool"},
      {"list range wraps", [](Image& i) { return i.cell(execution::kScalarTagList, UINT64_MAX, 1); },
       "resident scalar program list range overflowed"},
      {"map range wraps", [](Image& i) { return i.cell(execution::kScalarTagMap, UINT64_MAX, 1); },
       "resident scalar program map range overflowed"},
      {"map outside its pool", [](Image& i) { return i.cell(execution::kScalarTagMap, 0, 1); },
       "resident scalar program map extends outside its entry pool"},
      {"map key unknown",
       [](Image& i) {
         i.r.map_entries.push_back({9, 0});
         return i.cell(execution::kScalarTagMap, i.r.map_entries.size() - 1, 1);
       },
       "resident scalar program returned an unknown map key identifier"},
      {"duplicate keys",
       [](Image& i) {
         i.keys.emplace(1, "k");
         i.keys.emplace(2, "k");
         i.r.map_entries.push_back({1, 0});
         i.r.map_entries.push_back({2, 0});
         return i.cell(execution::kScalarTagMap, i.r.map_entries.size() - 2, 2);
       },
       "resident scalar program returned duplicate map keys"},
  };
  for (const auto& c : cases) {
    Image i = img;
    const auto cell = c.make(i);
    const auto v = i.decode(cell);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }

  // 128 levels of lists below an output decode; 129 do not.
  auto nested = [](std::size_t depth) {
    Image i;
    std::uint16_t c = i.cell(execution::kScalarTagInteger, 1);
    for (std::size_t d = 0; d < depth; ++d) {
      i.r.list_entries.push_back({c});
      c = i.cell(execution::kScalarTagList, i.r.list_entries.size() - 1, 1);
    }
    return i.decode(c);
  };
  EXPECT_TRUE(nested(128));
  const auto deep = nested(129);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "resident scalar program exceeded its nested result bound");
}

}  // namespace
}  // namespace qv::cypher::resident::scalar_values_test
