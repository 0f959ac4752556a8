#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "execution/cpu/cpu_pipeline.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/property_filter.h"
#include "gpu/metal/selected_columns.h"
#include "types/document.h"

namespace qv::gpu::property_filter_test {
namespace {

using execution::CompareOp;
using execution::ResidentTriple;
using types::ErrorCode;
using namespace execution::testing;
using namespace gpu::testing;

// Typed columns at pipeline rows equal the host graph's values, a null
// marker or an absent value reading as invalid; the kinds' errors.
TEST(DeviceSelectedColumns, GathersEqualTheHostColumns) {
  auto g = random_graph(4000, 0, 29);
  Pair p = pair_of(g);
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  std::vector<std::uint32_t> rows = {UINT32_MAX, 0, 3999, 3999, 12};
  for (std::uint32_t r = 0; r < 4000; r += 3) rows.push_back(r);
  DeviceWork work(p.device);
  auto listed = *work.upload(std::as_bytes(std::span(rows)));
  const BoundColumn column{listed, 0, rows.size()};
  const UploadedPropertyColumns& c = p.image->node_properties;
  auto ints = selected_integer_column_tensor(work, pipelines, c.integers, types::PropertyId{5}, column);
  auto bools = selected_boolean_column_tensor(work, pipelines, c.booleans, types::PropertyId{8}, column);
  auto keys = selected_float_order_key_tensor(work, pipelines, c.floats, types::PropertyId{9}, column);
  auto strings = selected_string_column_tensor(work, pipelines, c.strings, types::PropertyId{6}, column);
  auto mixed = selected_property_validity_tensor(work, pipelines, *p.image, types::PropertyId{7}, column);
  auto unknown = selected_property_validity_tensor(work, pipelines, *p.image, types::PropertyId{99}, column);
  ASSERT_TRUE(ints && bools && keys && strings && mixed && unknown);
  ASSERT_TRUE(work.run());
  auto at = [](const mtl::Rc<mtl::Buffer>& b, std::size_t i, auto zero) {
    return static_cast<const decltype(zero)*>(b->contents())[i];
  };
  const auto& dictionary = g->node_properties.strings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    auto value = [&](std::uint64_t property) -> std::optional<types::ScalarValue> {
      if (r == UINT32_MAX) return std::nullopt;
      return g->node_properties.get(r, types::PropertyId{property});
    };
    const auto v5 = value(5), v8 = value(8), v9 = value(9), v6 = value(6), v7 = value(7);
    ASSERT_EQ(at(ints->validity, i, std::uint8_t{}), v5 ? 1 : 0) << r;
    if (v5) {
      EXPECT_EQ(at(ints->values, i, std::int64_t{}), v5->as_integer()) << r;
    }
    ASSERT_EQ(at(bools->validity, i, std::uint8_t{}), v8 ? 1 : 0) << r;
    if (v8) {
      EXPECT_EQ(at(bools->values, i, std::uint8_t{}), v8->as_boolean() ? 1 : 0) << r;
    }
    ASSERT_EQ(at(keys->validity, i, std::uint8_t{}), v9 ? 1 : 0) << r;
    if (v9) {
      EXPECT_EQ(at(keys->values, i, std::int64_t{}), float_order_key(v9->as_float())) << r;
    }
    ASSERT_EQ(at(strings->validity, i, std::uint8_t{}), v6 ? 1 : 0) << r;
    if (v6) {
      const auto id = at(strings->values, i, std::uint32_t{});
      const auto text = dictionary.values().get(id);
      ASSERT_TRUE(text);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), v6->as_string().view())
          << r;
    }
    EXPECT_EQ(at(*mixed, i, std::uint8_t{}), v7 ? 1 : 0) << r;
    EXPECT_EQ(at(*unknown, i, std::uint8_t{}), 0) << r;
  }

  auto wrong = selected_boolean_column_tensor(work, pipelines, c.booleans, types::PropertyId{5}, column);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(wrong.error().message(), "resident property is not a Boolean column");
  auto beyond =
      selected_integer_column(work, pipelines, *p.image, types::PropertyId{5}, std::vector<std::uint32_t>{0, 4000});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "resident integer operator row is out of bounds");
  auto host_rows =
      selected_integer_column(work, pipelines, *p.image, types::PropertyId{5}, std::vector<std::uint32_t>{3, 1});
  ASSERT_TRUE(host_rows);
  ASSERT_TRUE(work.run());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto v = g->node_properties.get(i == 0 ? 3 : 1, types::PropertyId{5});
    EXPECT_EQ(at(host_rows->validity, i, std::uint8_t{}), v ? 1 : 0);
    if (v) {
      EXPECT_EQ(at(host_rows->values, i, std::int64_t{}), v->as_integer());
    }
  }
}

// IS NULL, IS NOT NULL and Kleene's AND, OR and NOT over every pair of
// truth bytes (with 3, a failed row), as the host reference's filter
// combines them.
TEST(DeviceSelectedColumns, TruthBytes) {
  Pair p = pair_of(random_graph(1, 0, 1));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  std::vector<std::uint8_t> left, right;
  for (std::uint8_t a = 0; a < 4; ++a)
    for (std::uint8_t b = 0; b < 4; ++b) left.push_back(a), right.push_back(b);
  std::vector<std::uint8_t> validity(16);
  for (std::size_t i = 0; i < 16; ++i) validity[i] = (i * 7 / 3) % 2;
  DeviceWork work(p.device);
  auto l = *work.upload(std::as_bytes(std::span(left)));
  auto r = *work.upload(std::as_bytes(std::span(right)));
  auto v = *work.upload(std::as_bytes(std::span(validity)));
  auto is_null = *truth_column(work, pipelines, TruthOp::IsNull, v, v, 16);
  auto not_null = *truth_column(work, pipelines, TruthOp::IsNotNull, v, v, 16);
  auto both = *truth_column(work, pipelines, TruthOp::And, l, r, 16);
  auto either = *truth_column(work, pipelines, TruthOp::Or, l, r, 16);
  auto negated = *truth_column(work, pipelines, TruthOp::Not, l, r, 16);
  ASSERT_TRUE(work.run());
  auto byte = [](const mtl::Rc<mtl::Buffer>& b, std::size_t i) {
    return static_cast<const std::uint8_t*>(b->contents())[i];
  };
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(byte(is_null, i), validity[i] == 0 ? 2 : 1);
    EXPECT_EQ(byte(not_null, i), validity[i] == 1 ? 2 : 1);
    EXPECT_EQ(byte(both, i), execution::filter_and(left[i], right[i])) << int(left[i]) << int(right[i]);
    EXPECT_EQ(byte(either, i), execution::filter_or(left[i], right[i])) << int(left[i]) << int(right[i]);
    EXPECT_EQ(byte(negated, i), execution::filter_not(left[i])) << int(left[i]);
  }
}

// Random filter programs of null tests, string, number and Boolean
// comparisons and their logic over random path row streams answer, row by
// row, what the host reference's filter answers, or fail as it fails first.
TEST(DevicePropertyFilter, RandomProgramsEqualTheHostReference) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Op = execution::ResidentStringPredicateOperation;
  auto g = random_graph(2000, 0, 31);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  std::mt19937 rng(17);
  const std::vector<std::uint64_t> properties = {5, 6, 7, 8, 99};
  auto binding = [&] {
    switch (rng() % 3) {
      case 0: return execution::ResidentNodeBinding::start();
      case 1: return execution::ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(rng() % 2));
      default: return execution::ResidentNodeBinding::end();
    }
  };
  int compared = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    execution::ResidentPropertyFilterProgram program;
    const std::size_t length = 1 + rng() % 7;
    for (std::size_t k = 0; k < length; ++k) {
      I ins{I::Not{0}};
      const unsigned pick = k == 0 ? rng() % 2 : rng() % 5;
      if (pick == 0) {
        I::IsNull n{binding(), std::nullopt, rng() % 2 == 0};
        if (rng() % 5 != 0) n.property = types::PropertyId{properties[rng() % properties.size()]};
        ins.instruction = n;
      } else if (pick == 1 && rng() % 3 == 0) {
        // A number or Boolean test of any column kind, the mixed one too.
        const std::uint64_t scalars[] = {5, 6, 7, 8, 9, 99};
        const types::PropertyId property{scalars[rng() % std::size(scalars)]};
        const double numbers[] = {-3.0, 0.0, 6.0, 1.5, -0.0, std::numeric_limits<double>::quiet_NaN()};
        if (rng() % 2 == 0)
          ins.instruction = I::CompareNumber{binding(), property, CompareOp(rng() % 6),
                                             std::bit_cast<std::uint64_t>(numbers[rng() % std::size(numbers)])};
        else ins.instruction = I::CompareBoolean{binding(), property, CompareOp(rng() % 6), rng() % 2 == 0};
      } else if (pick == 1) {
        I::CompareString c;
        c.binding = binding();
        c.property = types::PropertyId{properties[rng() % properties.size()]};
        const unsigned code = rng() % 9;
        c.operation =
            code < 6 ? Op{Op::Kind::Compare, CompareOp(code)} : Op{static_cast<Op::Kind>(code - 5), CompareOp::Eq};
        if (rng() % 8 != 0) c.operand = kTexts[rng() % kTexts.size()];
        ins.instruction = c;
      } else if (pick == 2) {
        ins.instruction = I::And{static_cast<std::uint16_t>(rng() % k), static_cast<std::uint16_t>(rng() % k)};
      } else if (pick == 3) {
        ins.instruction = I::Or{static_cast<std::uint16_t>(rng() % k), static_cast<std::uint16_t>(rng() % k)};
      } else {
        ins.instruction = I::Not{static_cast<std::uint16_t>(rng() % k)};
      }
      program.instructions.push_back(std::move(ins));
    }
    program.output = static_cast<std::uint16_t>(rng() % length);
    // One to three node columns of rows with null markers; now and then a
    // row outside the image.
    const std::size_t columns = 1 + rng() % 3, rows = rng() % 5 == 0 ? rng() % 3 : 1 + rng() % 700;
    std::vector<std::vector<std::uint32_t>> nodes(columns, std::vector<std::uint32_t>(rows));
    for (auto& c : nodes)
      for (auto& r : c) r = rng() % 9 == 0 ? UINT32_MAX : static_cast<std::uint32_t>(rng() % 2000);
    if (rows > 0 && rng() % 10 == 0) nodes[rng() % columns][rng() % rows] = 2000;

    execution::CpuPropertyFilter reference;
    ASSERT_TRUE(reference.build(host, program));
    std::vector<std::uint8_t> expected;
    std::optional<types::Error> expected_error;
    for (std::size_t i = 0; i < rows && !expected_error; ++i) {
      auto v = reference.value(nodes, {}, i);
      if (v) expected.push_back(*v);
      else expected_error = v.error();
    }

    DeviceWork work(p.device);
    std::vector<BoundColumn> bound;
    for (const auto& c : nodes) bound.push_back(BoundColumn{*work.upload(std::as_bytes(std::span(c))), 0, c.size()});
    auto got = evaluate_property_filter(work, pipelines, *p.image, bound, rows, program, cancel);
    if (expected_error) {
      ++failed;
      ASSERT_FALSE(got) << "round " << round;
      EXPECT_EQ(got.error().code(), expected_error->code()) << "round " << round;
      EXPECT_EQ(got.error().message(), expected_error->message()) << "round " << round;
      continue;
    }
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().message();
    const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
    ++compared;
    for (std::size_t i = 0; i < rows; ++i) {
      ASSERT_EQ(bytes[i], expected[i]) << "round " << round << ", row " << i << " (" << nodes[0][i] << ")";
    }
  }
  // Both kinds of outcome were met.
  EXPECT_GT(compared, 100);
  EXPECT_GT(failed, 10);

  // A program with an instruction the device does not carry is refused.
  execution::ResidentPropertyFilterProgram other;
  other.instructions.push_back(I{I::RelationshipIsNull{0, false}});
  DeviceWork work(p.device);
  auto refused = evaluate_property_filter(work, pipelines, *p.image, {}, 1, other, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

// The computed null test of a key no column holds (a label the catalog does
// not know): alone, negated, beside other tests, through every binding, over
// null markers, a row outside the image and a binding the rows lack; each
// program's verdicts or its first error are the host reference's.
TEST(DevicePropertyFilter, UnknownKeyNullTestsEqualTheHostReference) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Step = execution::ResidentFilterStep;
  auto g = random_graph(300, 0, 47);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  const auto unknown = [](execution::ResidentNodeBinding b, bool not_null) {
    Step read;
    read.kind = Step::Kind::Property;
    read.binding = b;
    Step test;
    test.kind = not_null ? Step::Kind::IsNotNull : Step::Kind::IsNull;
    return I{I::Compute{{read, test}}};
  };
  const std::vector<execution::ResidentNodeBinding> bindings = {execution::ResidentNodeBinding::start(),
                                                                execution::ResidentNodeBinding::intermediate(0),
                                                                execution::ResidentNodeBinding::end()};
  struct Program {
    const char* name;
    std::function<execution::ResidentPropertyFilterProgram(execution::ResidentNodeBinding)> make;
  };
  const std::vector<Program> programs = {
      {"IS NULL",
       [&](auto b) {
         return execution::ResidentPropertyFilterProgram{{unknown(b, false)}, 0};
       }},
      {"IS NOT NULL",
       [&](auto b) {
         return execution::ResidentPropertyFilterProgram{{unknown(b, true)}, 0};
       }},
      {"NOT (IS NOT NULL)",
       [&](auto b) {
         return execution::ResidentPropertyFilterProgram{{unknown(b, true), I{I::Not{0}}}, 1};
       }},
      {"a null test OR it",
       [&](auto b) {
         return execution::ResidentPropertyFilterProgram{
             {I{I::IsNull{b, types::PropertyId{5}, false}}, unknown(b, true), I{I::Or{0, 1}}}, 2};
       }},
      {"a number test AND it",
       [&](auto b) {
         return execution::ResidentPropertyFilterProgram{
             {I{I::CompareNumber{b, types::PropertyId{6}, CompareOp::Greater, std::bit_cast<std::uint64_t>(0.0)}},
              unknown(b, false), I{I::And{0, 1}}},
             2};
       }},
  };
  struct Rows {
    const char* name;
    std::size_t columns;
    bool outside;
  };
  const std::vector<Rows> row_sets = {{"three columns", 3, false},
                                      {"a row outside the image", 3, true},
                                      {"one column", 1, false},
                                      {"no rows", 3, false}};
  std::set<std::uint8_t> verdicts;
  int failed = 0;
  for (const auto& program_case : programs) {
    for (const auto& b : bindings) {
      const auto program = program_case.make(b);
      ASSERT_TRUE(program.validate()) << program_case.name;
      for (const auto& set : row_sets) {
        const std::size_t rows = std::string_view(set.name) == "no rows" ? 0 : 40;
        std::vector<std::vector<std::uint32_t>> nodes(set.columns, std::vector<std::uint32_t>(rows));
        for (std::size_t c = 0; c < set.columns; ++c)
          for (std::size_t r = 0; r < rows; ++r)
            nodes[c][r] = (r + c) % 7 == 0 ? UINT32_MAX : static_cast<std::uint32_t>((r * 37 + c * 11) % 300);
        if (set.outside) nodes[1][5] = nodes[0][9] = 300;
        const std::string name = fmt::format("{} binding {} {}", program_case.name, static_cast<int>(b.kind), set.name);
        execution::CpuPropertyFilter reference;
        ASSERT_TRUE(reference.build(host, program)) << name;
        std::vector<std::uint8_t> expected;
        std::optional<types::Error> expected_error;
        for (std::size_t i = 0; i < rows && !expected_error; ++i) {
          auto v = reference.value(nodes, {}, i);
          if (v) expected.push_back(*v);
          else expected_error = v.error();
        }
        DeviceWork work(p.device);
        std::vector<BoundColumn> bound;
        for (const auto& c : nodes)
          bound.push_back(BoundColumn{*work.upload(std::as_bytes(std::span(c))), 0, c.size()});
        auto got = evaluate_property_filter(work, pipelines, *p.image, bound, rows, program, cancel);
        if (expected_error) {
          ++failed;
          ASSERT_FALSE(got) << name;
          EXPECT_EQ(got.error().code(), expected_error->code()) << name;
          EXPECT_EQ(got.error().message(), expected_error->message()) << name;
          continue;
        }
        ASSERT_TRUE(got) << name << ": " << got.error().message();
        const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
        for (std::size_t i = 0; i < rows; ++i) {
          ASSERT_EQ(bytes[i], expected[i]) << name << ", row " << i;
          verdicts.insert(bytes[i]);
        }
      }
    }
  }
  // NULL, FALSE and TRUE were all met, and errors too.
  EXPECT_EQ(verdicts.size(), 3u);
  EXPECT_GT(failed, 0);
}

// Number and Boolean comparisons of every kind of column (integers with
// nulls, Booleans, floats with NaN and -0.0, strings, none) against
// operands at the edges of exact integer-float order, at every row and a
// null marker, answer what the host reference's filter answers; so does a
// column of integers and texts.
TEST(DevicePropertyFilter, NumberAndBooleanComparisonsEqualTheHostReference) {
  using I = execution::ResidentPropertyFilterInstruction;
  auto g = random_graph(600, 0, 37);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double numbers[] = {-20.0,
                            0.0,
                            -0.0,
                            6.0,
                            20.0,
                            20.5,
                            -2.25,
                            1.5,
                            -19.5,
                            1e300,
                            -1e300,
                            kInf,
                            -kInf,
                            std::numeric_limits<double>::quiet_NaN(),
                            9223372036854775808.0,
                            -9223372036854775808.0,
                            9007199254740992.0,
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min()};
  const std::uint64_t properties[] = {5, 6, 7, 8, 9, 99};
  std::vector<I> tests;
  for (const std::uint64_t property : properties)
    for (int op = 0; op < 6; ++op) {
      for (const double x : numbers)
        tests.push_back(I{I::CompareNumber{execution::ResidentNodeBinding::start(), types::PropertyId{property},
                                           CompareOp(op), std::bit_cast<std::uint64_t>(x)}});
      for (const bool b : {false, true})
        tests.push_back(I{
            I::CompareBoolean{execution::ResidentNodeBinding::start(), types::PropertyId{property}, CompareOp(op), b}});
    }
  std::vector<std::uint32_t> rows = {UINT32_MAX};
  for (std::uint32_t r = 0; r < 600; ++r) rows.push_back(r);
  std::set<std::uint8_t> seen;
  for (const I& test : tests) {
    execution::ResidentPropertyFilterProgram program;
    program.instructions.push_back(test);
    std::string name;
    if (const auto* n = std::get_if<I::CompareNumber>(&test.instruction))
      name =
          fmt::format("property {} op {} number {}", n->property.value, static_cast<int>(n->operation), n->operand());
    else if (const auto* b = std::get_if<I::CompareBoolean>(&test.instruction))
      name = fmt::format("property {} op {} Boolean {}", b->property.value, static_cast<int>(b->operation), b->operand);
    execution::CpuPropertyFilter reference;
    ASSERT_TRUE(reference.build(host, program)) << name;
    DeviceWork work(p.device);
    const BoundColumn column{*work.upload(std::as_bytes(std::span(rows))), 0, rows.size()};
    auto got = evaluate_property_filter(work, pipelines, *p.image, {column}, rows.size(), program, cancel);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
    const std::vector<std::vector<std::uint32_t>> nodes = {rows};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto expected = reference.value(nodes, {}, i);
      ASSERT_TRUE(expected) << name;
      ASSERT_EQ(bytes[i], *expected) << name << ", row " << rows[i];
      seen.insert(bytes[i]);
    }
  }
  // NULL, FALSE and TRUE were all met.
  EXPECT_EQ(seen.size(), 3U);
}

using I = execution::ResidentPropertyFilterInstruction;

constexpr std::uint32_t kMixedRows = 66;

// Rows holding, under property 11, integers, floats, texts, Booleans and a
// date side by side (1 and 1.0, 2^53 + 1 and 2^53 as a float, both zeros,
// NaN, the i64 ends) and none at every fifth row; under property 12
// integers and texts only; under property 13 the same values but the date,
// in another order, and 2^53 + 4 as a float, none at every sixth row.
types::Rc<graph::GraphSnapshot> mixed_graph() {
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<types::ScalarValue> values = {i64(0),
                                                  i64(1),
                                                  i64(-1),
                                                  i64(3),
                                                  i64(k53),
                                                  i64(k53 + 1),
                                                  i64(std::numeric_limits<std::int64_t>::max()),
                                                  i64(std::numeric_limits<std::int64_t>::min()),
                                                  types::ScalarValue::float_(1.0),
                                                  types::ScalarValue::float_(0.0),
                                                  types::ScalarValue::float_(-0.0),
                                                  types::ScalarValue::float_(1.5),
                                                  types::ScalarValue::float_(9007199254740992.0),
                                                  types::ScalarValue::float_(9007199254740994.0),
                                                  types::ScalarValue::float_(std::numeric_limits<double>::quiet_NaN()),
                                                  types::ScalarValue::float_(kInf),
                                                  types::ScalarValue::float_(-kInf),
                                                  types::ScalarValue::string("1"),
                                                  types::ScalarValue::string(""),
                                                  types::ScalarValue::boolean(true),
                                                  types::ScalarValue::boolean(false),
                                                  types::ScalarValue::date(19000)};
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < kMixedRows; ++r) {
    NodeSpec n{100 + r, {1}, {}};
    if (r % 5 != 4) n.properties.push_back(prop(11, values[r % values.size()]));
    if (r % 4 != 3)
      n.properties.push_back(prop(12, r % 2 == 0 ? i64(static_cast<std::int64_t>(r % 7) - 3)
                                                 : types::ScalarValue::string(kTexts[r % kTexts.size()])));
    if (r % 6 != 5)
      n.properties.push_back(prop(
          13, r % 11 == 7 ? types::ScalarValue::float_(9007199254740996.0) : values[(r * 5) % (values.size() - 1)]));
    nodes.push_back(std::move(n));
  }
  return make_snapshot(nodes, {});
}

// Every comparison of a mixed column against numbers at the edges of the
// exact integer-float order and against Booleans answers, at every row and
// a null marker, what the host reference answers: each value compared as
// its own kind, a value of another kind FALSE to `=`, TRUE to `<>`, NULL
// to an ordering.
TEST(DevicePropertyFilter, MixedColumnComparisonsEqualTheHostReference) {
  auto g = mixed_graph();
  Pair p = pair_of(g);
  ASSERT_TRUE(p.image->node_properties.mixed.contains(types::PropertyId{11}));
  ASSERT_TRUE(p.image->node_properties.mixed.contains(types::PropertyId{12}));
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double numbers[] = {1.0,
                            0.0,
                            -0.0,
                            -1.0,
                            1.5,
                            3.0,
                            9007199254740992.0,
                            9007199254740994.0,
                            9223372036854775808.0,
                            -9223372036854775808.0,
                            kInf,
                            -kInf,
                            std::numeric_limits<double>::quiet_NaN()};
  std::vector<std::uint32_t> rows = {UINT32_MAX};
  for (std::uint32_t r = 0; r < kMixedRows; ++r) rows.push_back(r);
  std::map<std::uint8_t, int> seen;
  for (const std::uint64_t property : {11, 12})
    for (int op = 0; op < 6; ++op) {
      std::vector<I> tests;
      for (const double x : numbers)
        tests.push_back(I{I::CompareNumber{execution::ResidentNodeBinding::start(), types::PropertyId{property},
                                           CompareOp(op), std::bit_cast<std::uint64_t>(x)}});
      for (const bool b : {false, true})
        tests.push_back(I{
            I::CompareBoolean{execution::ResidentNodeBinding::start(), types::PropertyId{property}, CompareOp(op), b}});
      for (const I& test : tests) {
        execution::ResidentPropertyFilterProgram program;
        program.instructions.push_back(test);
        // Under NOT too, where NULL stays NULL.
        program.instructions.push_back(I{I::Not{0}});
        for (const std::uint16_t output : {0, 1}) {
          program.output = output;
          const std::string name =
              fmt::format("property {} op {} test {} output {}", property, op, &test - tests.data(), output);
          execution::CpuPropertyFilter reference;
          ASSERT_TRUE(reference.build(host, program)) << name;
          DeviceWork work(p.device);
          const BoundColumn column{*work.upload(std::as_bytes(std::span(rows))), 0, rows.size()};
          auto got = evaluate_property_filter(work, pipelines, *p.image, {column}, rows.size(), program, cancel);
          ASSERT_TRUE(got) << name << ": " << got.error().message();
          const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
          const std::vector<std::vector<std::uint32_t>> nodes = {rows};
          for (std::size_t i = 0; i < rows.size(); ++i) {
            auto expected = reference.value(nodes, {}, i);
            ASSERT_TRUE(expected) << name;
            ASSERT_EQ(bytes[i], *expected) << name << ", row " << rows[i];
            ++seen[bytes[i]];
          }
        }
      }
    }
  // NULL, FALSE and TRUE were all met.
  EXPECT_EQ(seen.size(), 3U);
}

using Step = execution::ResidentFilterStep;
using Constant = execution::ResidentFilterConstant;

Constant integer_item(std::int64_t i) { return Constant{Constant::Kind::Integer, false, i, 0, {}}; }
Constant float_item(double d) { return Constant{Constant::Kind::Float, false, 0, std::bit_cast<std::uint64_t>(d), {}}; }
Constant text_item(std::string t) { return Constant{Constant::Kind::String, false, 0, 0, std::move(t)}; }
Constant boolean_item(bool b) { return Constant{Constant::Kind::Boolean, b, 0, 0, {}}; }
Constant null_item() { return Constant{}; }

Step property_step(std::uint64_t property) {
  Step s;
  s.kind = Step::Kind::Property;
  s.binding = execution::ResidentNodeBinding::start();
  s.property = types::PropertyId{property};
  return s;
}
Step constant_step(Constant c) {
  Step s;
  s.kind = Step::Kind::Constant;
  s.constants.push_back(std::move(c));
  return s;
}
Step compare_step(CompareOp op) {
  Step s;
  s.kind = Step::Kind::Compare;
  s.operation = op;
  return s;
}
Step in_step(std::vector<Constant> items) {
  Step s;
  s.kind = Step::Kind::In;
  s.constants = std::move(items);
  return s;
}

// The outcome of check_computed_tests: the verdicts met, the tests
// refused and answered, the lists tried.
struct ComputedOutcome {
  std::map<std::uint8_t, int> seen;
  int refused = 0, answered = 0;
  std::size_t lists = 0;
};

// With `in_only`, the IN lists alone.
void check_computed_tests(const types::Rc<graph::GraphSnapshot>& g, const std::vector<std::uint64_t>& properties,
                          std::uint32_t row_count, ComputedOutcome& outcome, bool in_only = false) {
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<Constant> constants = {integer_item(k53 + 1),
                                           integer_item(k53),
                                           integer_item(k53 - 1),
                                           integer_item(-(k53 + 1)),
                                           integer_item(k53 + 2),
                                           integer_item(k53 + 3),
                                           integer_item(kMax),
                                           integer_item(kMax - 1),
                                           integer_item(kMin),
                                           integer_item(1),
                                           integer_item(0),
                                           float_item(1.0),
                                           float_item(std::numeric_limits<double>::quiet_NaN()),
                                           text_item("1"),
                                           text_item(""),
                                           text_item("ab"),
                                           text_item("\xc3\xa9"),
                                           boolean_item(true),
                                           null_item()};
  const std::vector<std::vector<Constant>> lists = {
      {},
      {null_item()},
      {integer_item(1), text_item("1")},
      {float_item(1.0), null_item()},
      {integer_item(k53 + 1)},
      {float_item(9007199254740992.0), integer_item(kMax)},
      {text_item(""), boolean_item(false), float_item(-0.0)},
      {integer_item(3), text_item("ab"), text_item("a"), boolean_item(true), float_item(1.5)},
      {float_item(std::numeric_limits<double>::quiet_NaN()), integer_item(kMin), text_item("b"), text_item("Z"),
       text_item("\xc3\xa9"), null_item()},
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool in;
    CompareOp op;
  };
  std::vector<Case> cases;
  outcome.lists = lists.size();
  for (const std::uint64_t property : properties) {
    for (int op = 0; op < (in_only ? 0 : 6); ++op)
      for (std::size_t k = 0; k < constants.size(); ++k) {
        cases.push_back({fmt::format("property {} op {} constant {}", property, op, k),
                         {property_step(property), constant_step(constants[k]), compare_step(CompareOp(op))},
                         false,
                         CompareOp(op)});
        // The constant first: the mirrored ordering.
        const CompareOp m = op == 2   ? CompareOp(4)
                            : op == 3 ? CompareOp(5)
                            : op == 4 ? CompareOp(2)
                            : op == 5 ? CompareOp(3)
                                      : CompareOp(op);
        cases.push_back({fmt::format("property {} constant {} op {}", property, k, op),
                         {constant_step(constants[k]), property_step(property), compare_step(CompareOp(op))},
                         false,
                         m});
      }
    for (std::size_t l = 0; l < lists.size(); ++l)
      cases.push_back({fmt::format("property {} IN list {}", property, l),
                       {property_step(property), in_step(lists[l])},
                       true,
                       CompareOp::Eq});
  }
  std::vector<std::uint32_t> rows = {UINT32_MAX};
  for (std::uint32_t r = 0; r < row_count; ++r) rows.push_back(r);
  const std::vector<std::vector<std::uint32_t>> nodes = {rows};
  std::map<std::uint8_t, int>& seen = outcome.seen;
  int& refused = outcome.refused;
  int& answered = outcome.answered;
  for (const Case& c : cases) {
    execution::ResidentPropertyFilterProgram program;
    program.instructions.push_back(I{I::Compute{c.steps}});
    // Under NOT too, where NULL stays NULL.
    program.instructions.push_back(I{I::Not{0}});
    for (const std::uint16_t output : {0, 1}) {
      program.output = output;
      const std::string name = fmt::format("{} output {}", c.name, output);
      execution::CpuPropertyFilter reference;
      ASSERT_TRUE(reference.build(host, program)) << name;
      DeviceWork work(p.device);
      const BoundColumn column{*work.upload(std::as_bytes(std::span(rows))), 0, rows.size()};
      auto got = evaluate_property_filter(work, pipelines, *p.image, {column}, rows.size(), program, cancel);
      bool host_rows = false;
      for (std::size_t i = 0; i < rows.size(); ++i) host_rows = host_rows || !reference.value(nodes, {}, i);
      if (c.in && host_rows) {
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << name;
        ++refused;
        continue;
      }
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      ++answered;
      const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        auto expected = reference.value(nodes, {}, i);
        std::uint8_t want = 0;
        if (expected) {
          want = *expected;
        } else {
          // A value of another kind: FALSE to `=` of a constant that is
          // not null, TRUE to `<>`, NULL otherwise.
          ASSERT_EQ(expected.error().code(), ErrorCode::GpuAdmissionFailure) << name;
          const bool null = (*c.steps[c.steps[0].kind == Step::Kind::Constant ? 0 : 1].constants.begin()).kind ==
                            Constant::Kind::Null;
          want = null || (c.op != CompareOp::Eq && c.op != CompareOp::NotEq) ? 0
                 : (c.op == CompareOp::Eq) == (output == 0)                  ? 1
                                                                             : 2;
        }
        ASSERT_EQ(bytes[i], want) << name << ", row " << rows[i];
        ++seen[bytes[i]];
      }
    }
  }
}

// Computed tests of a mixed column against one constant (on either side:
// integers past 2^53 and at the i64 ends compared exactly, texts, a
// Boolean, a float, null) and IN lists (short and hashed on the host, with
// null, numbers that equal across kinds, texts, none at all) answer, at
// every row and a null marker, what the host reference answers. Where the
// reference leaves a row to the host (a date against a constant), an
// equality or ordering answers the host's FALSE, TRUE or NULL for another
// kind. In an IN list the date equals no item.
TEST(DevicePropertyFilter, MixedColumnComputedTestsEqualTheHostReference) {
  ComputedOutcome o;
  check_computed_tests(mixed_graph(), {11, 12, 13}, kMixedRows, o);
  // NULL, FALSE and TRUE were all met; nothing was refused.
  EXPECT_EQ(o.seen.size(), 3U);
  EXPECT_EQ(o.refused, 0);
  EXPECT_GT(o.answered, 0);
}

// IN lists of columns of dates, local times, zoned datetimes, durations and
// bytes values, and of a column of several kinds holding those beside
// numbers and texts, answer what the host reference answers: such a value
// equals no item (FALSE, or NULL beside a null item; no value is NULL, or
// FALSE for no items). A list among the values is unequal to every scalar
// item, as the reference answers it.
TEST(DevicePropertyFilter, TemporalAndBytesInListsEqualTheHostReference) {
  using S = types::ScalarValue;
  const auto bytes = [](std::string_view b) {
    return S::bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  std::vector<types::DocumentItem> one;
  one.emplace_back(S::integer(1));
  const S list = S::list(types::DocumentList::new_(std::move(one)).value());
  const std::vector<S> several = {i64(1),           S::date(1),
                                  S::string("1"),   S::duration({0, 0, 1, 0}),
                                  bytes("1"),       S::zoned_date_time({1, 0, types::SharedText::copy_of("UTC")}),
                                  S::local_time(1), S::float_(1.0)};
  constexpr std::uint32_t kRows = 40;
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto k = static_cast<std::int64_t>(r);
    NodeSpec n{100 + r, {1}, {}};
    if (r % 5 != 4) n.properties.push_back(prop(21, S::date(k)));
    if (r % 6 != 5) n.properties.push_back(prop(22, S::local_time(k)));
    if (r % 7 != 6) n.properties.push_back(prop(23, S::zoned_date_time({k, 0, types::SharedText::copy_of("UTC")})));
    if (r % 3 != 2) n.properties.push_back(prop(24, S::duration({0, k, 0, 0})));
    if (r % 4 != 3) n.properties.push_back(prop(25, bytes(r % 2 == 0 ? "1" : "ab")));
    if (r % 9 != 8) n.properties.push_back(prop(26, several[r % several.size()]));
    if (r % 8 != 7) n.properties.push_back(prop(27, r == 13 ? list : i64(k)));
    nodes.push_back(std::move(n));
  }
  auto g = make_snapshot(nodes, {});
  ComputedOutcome o;
  check_computed_tests(g, {21, 22, 23, 24, 25, 26}, kRows, o, true);
  EXPECT_EQ(o.seen.size(), 3U);
  EXPECT_EQ(o.refused, 0);
  // A list value answers every list, the empty one too, as the reference
  // does (it no longer leaves a list needle to the host).
  ComputedOutcome listed;
  check_computed_tests(g, {27}, kRows, listed, true);
  EXPECT_EQ(listed.refused, 0);
  EXPECT_EQ(listed.answered, 2 * static_cast<int>(listed.lists));
}

// The same computed tests of typed columns (integers with nulls, texts,
// Booleans, floats with NaN and -0.0), of the integer and text column of
// several kinds and of a property no node has answer as the host
// reference does; none is refused.
TEST(DevicePropertyFilter, TypedColumnComputedTestsEqualTheHostReference) {
  ComputedOutcome o;
  check_computed_tests(random_graph(600, 0, 43), {5, 6, 7, 8, 9, 99}, 600, o);
  EXPECT_EQ(o.seen.size(), 3U);
  EXPECT_EQ(o.refused, 0);
}

// A damaged mixed payload (a tag no kind has, a number or Boolean of the
// wrong length, a Boolean byte past 1, a span past the bytes or running
// backwards) is corrupt storage wherever a row reads it, never a verdict,
// for a number, Boolean, text or IN test; rows that do not read it still
// answer.
TEST(DevicePropertyFilter, DamagedMixedPayloadsAreCorruptStorage) {
  auto g = mixed_graph();
  Pair p = pair_of(g);
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  const MixedColumn& m = p.image->node_properties.mixed.at(types::PropertyId{11});
  const auto words = []<typename T>(const tensor::Tensor& t, T) {
    auto read = t.storage_and_layout();
    const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
    EXPECT_NE(metal, nullptr);
    return static_cast<T*>(metal->buffer->contents()) + read.layout.start_offset;
  };
  std::uint32_t* spans = words(m.spans, std::uint32_t{});
  std::uint8_t* payload = words(*m.payload, std::uint8_t{});
  // Row 1 holds the integer 1, row 41 TRUE (the order of mixed_graph).
  struct Damage {
    const char* what;
    std::uint32_t row;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"tag 0", 1, [&] { payload[spans[2]] = 0; }},
      {"tag past the kinds", 1, [&] { payload[spans[2]] = 0xEE; }},
      {"short integer", 1, [&] { spans[3] -= 1; }},
      {"integer read as a Boolean", 1, [&] { payload[spans[2]] = 1; }},
      {"Boolean byte 7", 41, [&] { payload[spans[82] + 1] = 7; }},
      {"span past the bytes", 1, [&] { spans[3] = static_cast<std::uint32_t>(m.payload->elem_count()) + 5; }},
      {"span backwards", 1, [&] { spans[3] = spans[2]; }},
  };
  const std::vector<std::uint8_t> payload_before(payload, payload + m.payload->elem_count());
  const std::vector<std::uint32_t> spans_before(spans, spans + m.spans.elem_count());
  for (const Damage& d : damages) {
    d.apply();
    for (const I& test :
         {I{I::CompareNumber{execution::ResidentNodeBinding::start(), types::PropertyId{11}, CompareOp::Less,
                             std::bit_cast<std::uint64_t>(2.0)}},
          I{I::CompareBoolean{execution::ResidentNodeBinding::start(), types::PropertyId{11}, CompareOp::Eq, true}},
          I{I::Compute{{property_step(11), in_step({integer_item(1), text_item("1"), null_item()})}}},
          I{I::Compute{{property_step(11), constant_step(text_item("1")), compare_step(CompareOp::NotEq)}}},
          I{I::Compute{{property_step(11), constant_step(integer_item((std::int64_t{1} << 53) + 1)),
                        compare_step(CompareOp::Less)}}}}) {
      execution::ResidentPropertyFilterProgram program;
      program.instructions.push_back(test);
      for (const bool reads : {true, false}) {
        const std::vector<std::uint32_t> rows = {0, reads ? d.row : 2, UINT32_MAX};
        DeviceWork work(p.device);
        const BoundColumn column{*work.upload(std::as_bytes(std::span(rows))), 0, rows.size()};
        auto got = evaluate_property_filter(work, pipelines, *p.image, {column}, rows.size(), program, cancel);
        if (reads) {
          ASSERT_FALSE(got) << d.what;
          EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << d.what;
        } else {
          ASSERT_TRUE(got) << d.what << ": " << got.error().message();
        }
      }
    }
    std::copy(payload_before.begin(), payload_before.end(), payload);
    std::copy(spans_before.begin(), spans_before.end(), spans);
  }
}

// Lists and maps as the tests build them: scalars, nested lists and maps.
types::DocumentItem doc_int(std::int64_t i) { return types::DocumentItem(types::ScalarValue::integer(i)); }
types::DocumentItem doc_float(double d) { return types::DocumentItem(types::ScalarValue::float_(d)); }
types::DocumentItem doc_list(std::vector<types::DocumentItem> items) { return types::DocumentItem(std::move(items)); }
template <typename... T>
std::vector<types::DocumentItem> items_of(T... items) {
  std::vector<types::DocumentItem> out;
  (out.push_back(std::move(items)), ...);
  return out;
}
types::DocumentItem doc_map(std::vector<std::pair<std::string, types::DocumentItem>> entries) {
  types::DocumentItemMap m;
  for (auto& [k, v] : entries) EXPECT_TRUE(m.insert(std::string_view(k), std::move(v)));
  return types::DocumentItem(std::move(m));
}
types::DocumentItem map_of(std::string key, types::DocumentItem value) {
  std::vector<std::pair<std::string, types::DocumentItem>> e;
  e.emplace_back(std::move(key), std::move(value));
  return doc_map(std::move(e));
}
types::DocumentItem map_of(std::string k1, types::DocumentItem v1, std::string k2, types::DocumentItem v2) {
  std::vector<std::pair<std::string, types::DocumentItem>> e;
  e.emplace_back(std::move(k1), std::move(v1));
  e.emplace_back(std::move(k2), std::move(v2));
  return doc_map(std::move(e));
}
types::DocumentItem doc_deep(int depth) {
  types::DocumentItem v = doc_int(1);
  for (int d = 0; d < depth; ++d) {
    std::vector<std::pair<std::string, types::DocumentItem>> e;
    e.emplace_back("a", std::move(v));
    v = doc_map(std::move(e));
  }
  return v;
}
std::string encoded(types::DocumentItem item) {
  const types::RootKind root = item.is_map() ? types::RootKind::Map : types::RootKind::List;
  auto bytes = types::document::encode(std::move(item), root);
  EXPECT_TRUE(bytes.has_value());
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}
types::ScalarValue stored(types::DocumentItem item) {
  if (item.is_map()) return types::ScalarValue::map(*types::DocumentMap::new_(std::move(item.map())));
  return types::ScalarValue::list(*types::DocumentList::new_(std::move(item.list())));
}

// A list column (flat lists of integers or floats, empty ones, none), a map
// column (nested lists and maps, keys that differ by one byte, maps nested
// past the device's depth on two rows) and a column of several kinds
// holding lists and maps beside integers and texts.
types::Rc<graph::GraphSnapshot> document_graph(std::uint32_t rows) {
  std::vector<NodeSpec> nodes;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const auto k = static_cast<std::int64_t>(r);
    NodeSpec n{100 + r, {1}, {}};
    switch (r % 6) {
      case 0: n.properties.push_back(prop(31, stored(doc_list(items_of(doc_int(1), doc_int(k % 3)))))); break;
      case 1: n.properties.push_back(prop(31, stored(doc_list(items_of(doc_float(1.0), doc_float(2.0)))))); break;
      case 2: n.properties.push_back(prop(31, stored(doc_list({})))); break;
      case 3: n.properties.push_back(prop(31, stored(doc_list(items_of(doc_int(k % 4)))))); break;
      case 4: break;
      default: n.properties.push_back(prop(31, stored(doc_list(items_of(doc_float(0.5)))))); break;
    }
    std::vector<std::pair<std::string, types::DocumentItem>> m;
    switch (r % 5) {
      case 0: m.emplace_back("a", doc_int(k % 2)); break;
      case 1:
        m.emplace_back("a", doc_list(items_of(doc_int(1), doc_int(2))));
        m.emplace_back("b", types::DocumentItem(types::ScalarValue::string("x")));
        break;
      case 2: m.emplace_back("ab", doc_int(1)); break;
      case 3: m.emplace_back("a", map_of("b", doc_float(2.0))); break;
      default: break;
    }
    if (r == 7 || r == 23) {
      n.properties.push_back(prop(32, stored(doc_deep(40))));
    } else if (r % 5 != 4) {
      n.properties.push_back(prop(32, stored(doc_map(std::move(m)))));
    }
    switch (r % 4) {
      case 0: n.properties.push_back(prop(33, stored(doc_list(items_of(doc_int(1), doc_int(2)))))); break;
      case 1: n.properties.push_back(prop(33, i64(k))); break;
      case 2: n.properties.push_back(prop(33, stored(map_of("a", doc_int(1))))); break;
      default: n.properties.push_back(prop(33, types::ScalarValue::string("1"))); break;
    }
    nodes.push_back(std::move(n));
  }
  return make_snapshot(nodes, {});
}

// IN tests of list, map and mixed columns against lists of lists, maps and
// scalars (nested, with nulls inside, integers against floats, keys in any
// order, none at all) answer, at every row and a null marker, what the
// host reference answers, plain and under NOT; a map nested past the
// device's depth leaves the test to the host exactly where a row reads it.
TEST(DevicePropertyFilter, DocumentInListsEqualTheHostReference) {
  constexpr std::uint32_t kRows = 60;
  auto g = document_graph(kRows);
  Pair p = pair_of(g);
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  struct List {
    std::vector<Constant> scalars;
    std::vector<std::string> documents;
  };
  std::vector<List> lists = {
      {{}, {}},
      {{null_item()}, {}},
      {{integer_item(1)}, {encoded(doc_list(items_of(doc_int(1), doc_int(1))))}},
      {{}, {encoded(doc_list(items_of(doc_float(1.0), doc_int(2))))}},
      {{}, {encoded(doc_list(items_of(doc_int(1), types::DocumentItem())))}},
      {{text_item("1")}, {encoded(doc_list(items_of(types::DocumentItem(), doc_int(3)))), encoded(doc_list({}))}},
      {{null_item()}, {encoded(map_of("a", doc_int(1)))}},
      {{},
       {encoded(map_of("b", types::DocumentItem(types::ScalarValue::string("x")), "a",
                       doc_list(items_of(doc_float(1.0), doc_float(2.0))))),
        encoded(map_of("a", map_of("b", doc_int(2))))}},
      {{}, {encoded(map_of("a", types::DocumentItem())), encoded(map_of("ab", doc_float(1.0)))}},
      {{integer_item(5)},
       {encoded(doc_map(std::vector<std::pair<std::string, types::DocumentItem>>())),
        encoded(doc_list(items_of(doc_float(0.5))))}},
      {{}, {encoded(map_of("b", doc_int(1)))}},
      {{}, {encoded(doc_deep(40))}},
  };
  int answered = 0, deep = 0;
  std::map<std::uint8_t, int> seen;
  for (const std::uint64_t property : {31, 32, 33, 34}) {
    for (std::size_t l = 0; l < lists.size(); ++l) {
      Step in = in_step(lists[l].scalars);
      in.documents = lists[l].documents;
      execution::ResidentPropertyFilterProgram program;
      program.instructions.push_back(I{I::Compute{{property_step(property), in}}});
      program.instructions.push_back(I{I::Not{0}});
      for (const bool all : {true, false}) {
        // Every row, or the rows past the deep maps.
        std::vector<std::uint32_t> rows = {UINT32_MAX};
        for (std::uint32_t r = all ? 0 : 24; r < kRows; ++r) rows.push_back(r);
        const std::vector<std::vector<std::uint32_t>> nodes = {rows};
        for (const std::uint16_t output : {0, 1}) {
          program.output = output;
          const std::string name = fmt::format("property {} list {} all {} output {}", property, l, all, output);
          execution::CpuPropertyFilter reference;
          ASSERT_TRUE(reference.build(host, program)) << name;
          DeviceWork work(p.device);
          const BoundColumn column{*work.upload(std::as_bytes(std::span(rows))), 0, rows.size()};
          auto got = evaluate_property_filter(work, pipelines, *p.image, {column}, rows.size(), program, cancel);
          // The deep item walks the deep rows past the device's depth; an
          // item meeting them with a null skips them, as deep.
          if (property == 32 && all && (l + 1 == lists.size() || !got)) {
            ASSERT_FALSE(got) << name;
            EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << name;
            ++deep;
            continue;
          }
          ASSERT_TRUE(got) << name << ": " << got.error().message();
          ++answered;
          const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
          for (std::size_t i = 0; i < rows.size(); ++i) {
            auto expected = reference.value(nodes, {}, i);
            ASSERT_TRUE(expected) << name << ", row " << rows[i] << ": " << expected.error().message();
            ASSERT_EQ(bytes[i], *expected) << name << ", row " << rows[i];
            ++seen[bytes[i]];
          }
        }
      }
    }
  }
  EXPECT_EQ(seen.size(), 3U);
  EXPECT_GT(answered, 100);
  EXPECT_GT(deep, 0);
  EXPECT_GT(seen[2], 20);
}

// A damaged list document (a wrong version byte or root tag, a span past
// the bytes or cut short, an unknown item tag) is corrupt storage where a row
// reads it, never a verdict; rows that do not read it still answer.
TEST(DevicePropertyFilter, DamagedDocumentPayloadsAreCorruptStorage) {
  auto g = document_graph(12);
  Pair p = pair_of(g);
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  const DocumentColumn& c = p.image->node_properties.lists.at(types::PropertyId{31});
  const auto words = []<typename T>(const tensor::Tensor& t, T) {
    auto read = t.storage_and_layout();
    const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
    EXPECT_NE(metal, nullptr);
    return static_cast<T*>(metal->buffer->contents()) + read.layout.start_offset;
  };
  std::uint32_t* spans = words(c.spans, std::uint32_t{});
  std::uint8_t* payload = words(*c.payload, std::uint8_t{});
  // Row 0 holds [1, 0].
  const std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"version", [&] { payload[spans[0]] = 2; }},
      {"root tag", [&] { payload[spans[0] + 1] = 14; }},
      {"span past the bytes", [&] { spans[1] = static_cast<std::uint32_t>(c.payload->elem_count()) + 5; }},
      {"span cut short", [&] { spans[1] -= 1; }},
      {"unknown item tag", [&] { payload[spans[0] + 10] = 0x30; }},
  };
  const std::vector<std::uint8_t> payload_before(payload, payload + c.payload->elem_count());
  const std::vector<std::uint32_t> spans_before(spans, spans + c.spans.elem_count());
  Step in = in_step({});
  in.documents = {encoded(doc_list(items_of(doc_int(1), doc_int(0))))};
  execution::ResidentPropertyFilterProgram program;
  program.instructions.push_back(I{I::Compute{{property_step(31), in}}});
  for (const auto& [what, apply] : damages) {
    apply();
    for (const bool reads : {true, false}) {
      const std::vector<std::uint32_t> rows = {reads ? 0U : 1U, 2, UINT32_MAX};
      DeviceWork work(p.device);
      const BoundColumn column{*work.upload(std::as_bytes(std::span(rows))), 0, rows.size()};
      auto got = evaluate_property_filter(work, pipelines, *p.image, {column}, rows.size(), program, cancel);
      if (reads) {
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << what;
      } else {
        ASSERT_TRUE(got) << what << ": " << got.error().message();
      }
    }
    std::copy(payload_before.begin(), payload_before.end(), payload);
    std::copy(spans_before.begin(), spans_before.end(), spans);
  }
}

// Tests of a relationship's property over a relationship column of the path
// (null rows among them) answer, row by row, what the host reference's
// filter answers: each value kind against numbers, texts, Booleans, null and
// lists, a column of mixed kinds, string tests, null tests, arithmetic, a key
// no relationship has and one the catalog does not know; a row past the
// image's relationships fails as the reference fails.
TEST(DevicePropertyFilter, RelationshipPropertyTestsEqualTheHostReference) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Step = execution::ResidentFilterStep;
  using Constant = execution::ResidentFilterConstant;
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 6; ++r)
    ns.push_back(NodeSpec{100 + r, {1}, {prop(5, i64(static_cast<std::int64_t>(r)))}});
  std::vector<EdgeSpec> es;
  const double floats[] = {-0.0, 0.0, 1.5, -2.25, std::numeric_limits<double>::quiet_NaN(), 1e300};
  for (std::uint64_t e = 0; e < 40; ++e) {
    std::vector<graph::PropertyPair> ps;
    if (e % 4 != 0) ps.push_back(prop(10, i64(static_cast<std::int64_t>(e % 9) - 4)));
    if (e % 5 != 0) ps.push_back(prop(11, types::ScalarValue::string(kTexts[e % kTexts.size()])));
    if (e % 3 == 0) ps.push_back(prop(12, i64(2)));
    if (e % 3 == 1) ps.push_back(prop(12, types::ScalarValue::string(kTexts[e % kTexts.size()])));
    if (e % 3 == 2) ps.push_back(prop(12, types::ScalarValue::float_(floats[e % 6])));
    if (e % 2 == 0) ps.push_back(prop(13, types::ScalarValue::boolean(e % 4 == 0)));
    if (e % 7 != 3) ps.push_back(prop(14, types::ScalarValue::float_(floats[e % 6])));
    es.push_back(EdgeSpec{5000 + e, static_cast<std::uint32_t>(e % 6), static_cast<std::uint32_t>((e * 5) % 6), 1, 1,
                          std::move(ps)});
  }
  auto g = make_snapshot(ns, es, 3);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;

  const auto rel = [](std::optional<std::uint64_t> key) {
    Step s;
    s.kind = Step::Kind::RelationshipProperty;
    s.count = 1;
    if (key) s.property = types::PropertyId{*key};
    return s;
  };
  const auto constant = [](Constant c) {
    Step s;
    s.kind = Step::Kind::Constant;
    s.constants.push_back(std::move(c));
    return s;
  };
  const auto integer = [](std::int64_t v) {
    Constant c;
    c.kind = Constant::Kind::Integer;
    c.integer = v;
    return c;
  };
  const auto real = [](double v) {
    Constant c;
    c.kind = Constant::Kind::Float;
    c.float_bits = std::bit_cast<std::uint64_t>(v);
    return c;
  };
  const auto text = [](std::string v) {
    Constant c;
    c.kind = Constant::Kind::String;
    c.text = std::move(v);
    return c;
  };
  const auto boolean = [](bool v) {
    Constant c;
    c.kind = Constant::Kind::Boolean;
    c.boolean = v;
    return c;
  };
  const auto op = [](Step::Kind k, CompareOp o = CompareOp::Eq) {
    Step s;
    s.kind = k;
    s.operation = o;
    return s;
  };
  const auto in = [](std::vector<Constant> items) {
    Step s;
    s.kind = Step::Kind::In;
    s.constants = std::move(items);
    return s;
  };
  const std::optional<std::uint64_t> none;
  const std::vector<std::vector<Step>> tests = {
      {rel(10), constant(integer(0)), op(Step::Kind::Compare, CompareOp::Greater)},
      {constant(integer(-2)), rel(10), op(Step::Kind::Compare, CompareOp::LessOrEqual)},
      {rel(10), constant(real(1.5)), op(Step::Kind::Compare, CompareOp::NotEq)},
      {rel(10), constant(text("b")), op(Step::Kind::Compare, CompareOp::Eq)},
      {rel(11), constant(text("b")), op(Step::Kind::Compare, CompareOp::Less)},
      {rel(11), constant(integer(3)), op(Step::Kind::Compare, CompareOp::NotEq)},
      {rel(12), constant(integer(2)), op(Step::Kind::Compare, CompareOp::GreaterOrEqual)},
      {rel(12), constant(text("a")), op(Step::Kind::Compare, CompareOp::Eq)},
      {rel(13), constant(boolean(true)), op(Step::Kind::Compare, CompareOp::Eq)},
      {rel(14), constant(real(0.0)), op(Step::Kind::Compare, CompareOp::Eq)},
      {rel(14), constant(real(1e300)), op(Step::Kind::Compare, CompareOp::Less)},
      {rel(10), constant(Constant{}), op(Step::Kind::Compare, CompareOp::Eq)},
      {rel(10), in({integer(1), integer(-4), Constant{}})},
      {rel(11), in({text("a"), text("c")})},
      {rel(12), in({integer(2), real(1.5), text("b")})},
      {rel(99), in({})},
      {rel(none), in({integer(1)})},
      {rel(none), constant(integer(1)), op(Step::Kind::Compare, CompareOp::NotEq)},
      {rel(10), op(Step::Kind::IsNull)},
      {rel(12), op(Step::Kind::IsNotNull)},
      {rel(none), op(Step::Kind::IsNull)},
      {rel(11), constant(text("a")), op(Step::Kind::StartsWith)},
      {rel(12), constant(text("b")), op(Step::Kind::Contains)},
      {rel(10), constant(text("1")), op(Step::Kind::EndsWith)},
      {rel(11), constant(Constant{}), op(Step::Kind::StartsWith)},
      {rel(10), constant(integer(3)), op(Step::Kind::Add), constant(integer(2)),
       op(Step::Kind::Compare, CompareOp::Greater)},
      {rel(14), op(Step::Kind::Negate), rel(10), op(Step::Kind::Compare, CompareOp::Less)},
      {rel(none), constant(integer(1)), op(Step::Kind::Add), constant(integer(0)),
       op(Step::Kind::Compare, CompareOp::Greater)},
  };
  // Every relationship row, in another order, and null rows; then a row
  // past the image's relationships.
  std::vector<std::uint32_t> rows;
  for (std::uint32_t e = 0; e < 40; ++e) rows.push_back((e * 7) % 40);
  rows.insert(rows.begin() + 5, UINT32_MAX);
  rows.push_back(UINT32_MAX);
  std::vector<std::uint32_t> past = rows;
  past[9] = 40;
  for (const auto& steps : tests) {
    execution::ResidentPropertyFilterProgram program;
    program.instructions.push_back(I{I::Compute{steps}});
    // The start column and the relationship column 1 (of two hops).
    for (const std::vector<std::uint32_t>* column : {&rows, &past}) {
      const std::vector<std::vector<std::uint32_t>> nodes(3, std::vector<std::uint32_t>(column->size(), 0));
      const std::vector<std::vector<std::uint32_t>> rels = {std::vector<std::uint32_t>(column->size(), 0), *column};
      execution::CpuPropertyFilter reference;
      ASSERT_TRUE(reference.build(host, program));
      std::vector<std::uint8_t> expected;
      std::optional<types::Error> expected_error;
      for (std::size_t i = 0; i < column->size() && !expected_error; ++i) {
        auto v = reference.value(nodes, rels, i);
        if (v) expected.push_back(*v);
        else expected_error = v.error();
      }
      DeviceWork work(p.device);
      std::vector<BoundColumn> bound, bound_rels;
      for (const auto& c : nodes) bound.push_back(BoundColumn{*work.upload(std::as_bytes(std::span(c))), 0, c.size()});
      for (const auto& c : rels)
        bound_rels.push_back(BoundColumn{*work.upload(std::as_bytes(std::span(c))), 0, c.size()});
      auto got =
          evaluate_property_filter(work, pipelines, *p.image, bound, column->size(), program, cancel, bound_rels);
      const std::size_t at = &steps - tests.data();
      if (expected_error) {
        ASSERT_FALSE(got) << "test " << at;
        EXPECT_EQ(got.error().code(), expected_error->code()) << "test " << at;
        EXPECT_EQ(got.error().message(), expected_error->message()) << "test " << at;
        continue;
      }
      ASSERT_TRUE(got) << "test " << at << ": " << got.error().message();
      const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
      for (std::size_t i = 0; i < column->size(); ++i)
        ASSERT_EQ(bytes[i], expected[i]) << "test " << at << ", row " << i << " (" << (*column)[i] << ")";
    }
  }
}

}  // namespace
}  // namespace qv::gpu::property_filter_test
