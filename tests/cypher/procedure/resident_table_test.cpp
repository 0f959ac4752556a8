#include "cypher/procedure/resident_table.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "procedure_values.h"

namespace qv::cypher::resident_table_test {
namespace {

using execution::ResultValue;
using types::ErrorCode;

using procedure_test::F;
using procedure_test::I;
using procedure_test::S;
ResultValue N() { return ResultValue(); }

template <typename T>
void expect_error(const types::Result<T>& r, std::string_view message, ErrorCode code = ErrorCode::InvalidData) {
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().code(), code);
}

ProcedureDefinition sample() {
  return ProcedureDefinition{"lib.rank2",
                             {{"k", true, ProcedureValueType::NUMBER}, {"f", false, ProcedureValueType::FLOAT}},
                             {{"label", true, ProcedureValueType::STRING}, {"ok", false, ProcedureValueType::BOOLEAN}},
                             {{I(1), I(3), S("ab"), ResultValue(types::ScalarValue::boolean(true))},
                              {F(1.5), F(-0.0), N(), ResultValue(types::ScalarValue::boolean(false))},
                              {N(), F(std::nan("")), S(""), ResultValue(types::ScalarValue::boolean(true))}},
                             3};
}

TEST(ResidentProcedureNames, Identifiers) {
  for (const char* good : {"a", "_x1", "lib.rank2"}) EXPECT_TRUE(valid_procedure_name(good)) << good;
  for (const char* bad : {"", "1a", "a..b", ".a", "a.", "a-b", "caf\xc3\xa9"})
    EXPECT_FALSE(valid_procedure_name(bad)) << bad;
  auto d = sample();
  d.name = "";
  expect_error(resident_table(d), "invalid procedure name ``");
}

TEST(ResidentProcedureTable, CanonicalColumns) {
  auto t = resident_table(sample());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->validate());
  using C = ResidentProcedureColumn;
  const auto& k = std::get<C::Number>(t->columns[0].data);
  EXPECT_EQ(k.kinds, (std::vector<std::uint8_t>{1, 2, 0}));
  EXPECT_EQ(k.integers, (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(k.floats, (std::vector<std::uint64_t>{0, std::bit_cast<std::uint64_t>(1.5), 0}));
  // An integer in a FLOAT field is stored as a float; -0.0 as +0.0; NaN canonical.
  const auto& f = std::get<C::Float>(t->columns[1].data);
  EXPECT_EQ(f.values, (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(3.0), 0, 0x7ff8000000000000ull}));
  const auto& label = std::get<C::String>(t->columns[2].data);
  EXPECT_EQ(label.offsets, (std::vector<std::uint32_t>{0, 2, 2, 2}));
  EXPECT_EQ(label.arena, "ab");
  EXPECT_EQ(t->outputs[0].source_ordinal, 2u);
  // Equal definitions build equal tables with equal fingerprints.
  auto again = resident_table(sample());
  EXPECT_EQ(*t, *again);
  EXPECT_EQ(t->fingerprint, resident_procedure_table_fingerprint(*t));
  // The stored fingerprint bytes are not hashed.
  auto changed = *t;
  changed.fingerprint[0] ^= 1;
  EXPECT_EQ(resident_procedure_table_fingerprint(changed), t->fingerprint);
}

TEST(ResidentProcedureTable, BuildErrors) {
  auto repeat = sample();
  repeat.inputs[1].name = "k";
  expect_error(resident_table(repeat), "procedure lib.rank2 repeats input field `k`");
  auto shared = sample();
  shared.outputs[0].name = "k";  // an input and an output may share a name
  EXPECT_TRUE(resident_table(shared));
  auto rows = sample();
  rows.row_count = 4;
  expect_error(resident_table(rows), "procedure lib.rank2 declares 4 rows but stores 3 source rows");
  auto width = sample();
  width.rows[1].pop_back();
  expect_error(resident_table(width), "procedure lib.rank2 row 2 has 3 values, expected 4");
  auto null = sample();
  null.rows[0][1] = N();
  expect_error(resident_table(null),
               "procedure lib.rank2 row 1, field `f`: InvalidArgumentType: expected FLOAT, received NULL");
  auto string = sample();
  string.rows[0][0] = S("x");
  expect_error(resident_table(string),
               "procedure lib.rank2 row 1, field `k`: InvalidArgumentType: expected NUMBER?, received STRING");
  ProcedureDefinition empty{"unit", {}, {}, {}, 3};
  auto unit = resident_table(empty);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->row_count, 3u);
  EXPECT_TRUE(unit->columns.empty());
  empty.rows.push_back({});
  expect_error(resident_table(empty), "procedure unit stores source rows for a zero-column relation");
}

TEST(ResidentProcedureTable, ValidationCatchesTampering) {
  const auto t = *resident_table(sample());
  using C = ResidentProcedureColumn;
  auto value = t;
  std::get<C::Number>(value.columns[0].data).integers[0] = 2;
  expect_error(value.validate(), "resident procedure lib.rank2 fingerprint does not match its immutable relation");
  auto nullable = t;
  nullable.inputs[1].nullable = true;
  expect_error(nullable.validate(), "resident procedure lib.rank2 fingerprint does not match its immutable relation");
  auto negative_zero = t;
  std::get<C::Float>(negative_zero.columns[1].data).values[1] = 0x8000000000000000ull;
  expect_error(negative_zero.validate(),
               "resident procedure lib.rank2 FLOAT column `f` row 2 has a non-canonical payload");
  auto owned = t;
  auto& s = std::get<C::String>(owned.columns[2].data);
  s.validity[0] = 0;
  expect_error(owned.validate(), "resident procedure lib.rank2 STRING column `label` null row 1 owns bytes");
  auto ordinal = t;
  ordinal.outputs[1].source_ordinal = 7;
  expect_error(ordinal.validate(), "resident procedure lib.rank2 output field `ok` has source ordinal 7, expected 3");
  auto type = t;
  type.columns[3].data = C::Integer{{1, 1, 1}, {0, 0, 0}};
  expect_error(type.validate(), "resident procedure lib.rank2 column `ok` has type INTEGER, expected BOOLEAN");
}

TEST(ResidentProcedureTable, SelectionAndOutputRows) {
  const auto t = *resident_table(sample());
  // NUMBER 1 matches the argument 1.0 exactly; the FLOAT argument 3 is an
  // integer normalised to 3.0.
  EXPECT_EQ(*t.matching_rows_reference({F(1.0), I(3)}), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(*t.matching_rows_reference({F(1.5), F(0.0)}), (std::vector<std::uint32_t>{1}));
  // NaN never matches, null matches null.
  EXPECT_TRUE(t.matching_rows_reference({N(), F(std::nan(""))})->empty());
  expect_error(t.matching_rows_reference({I(1)}),
               "InvalidNumberOfArguments: procedure lib.rank2 expects 2 arguments, received 1", ErrorCode::QuerySyntax);
  auto out = t.materialize_output_rows(std::vector<std::uint32_t>{0, 2});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0][0], S("ab"));
  EXPECT_EQ((*out)[1][0], S(""));
  EXPECT_TRUE(t.materialize_output_rows({})->empty());
  for (auto rows : {std::vector<std::uint32_t>{0, 0}, {1, 0}, {3}}) {
    expect_error(t.materialize_output_rows(rows),
                 "resident procedure backend returned duplicate, unordered, or out-of-bounds rows",
                 ErrorCode::CorruptStorage);
  }
  const auto unit = *resident_table(ProcedureDefinition{"unit", {}, {}, {}, 3});
  EXPECT_EQ(*unit.matching_rows_reference({}), (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace qv::cypher::resident_table_test
