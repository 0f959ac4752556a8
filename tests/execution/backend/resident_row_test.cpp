#include "execution/backend/resident_row.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "execution/row_program_builders.h"

namespace qv::execution::resident_row_test {
namespace {

using namespace testing;
using types::ErrorCode;

template <typename X>
void expect_error(const types::Result<X>& r, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error().code(), code) << r.error().message();
  EXPECT_EQ(r.error().message(), message);
}

TEST(ResidentRowColumn, CanonicalShapes) {
  const std::string shape = "resident row typed column has an invalid type, payload, or validity shape";
  struct Case {
    const char* name;
    ResidentRowColumn column;
    T type;
    std::uint64_t rows;
    std::optional<std::string> error;
  };
  auto null_string_with_bytes = string_column({std::nullopt});
  null_string_with_bytes.bytes = {'a'};
  null_string_with_bytes.offsets = {0, 1};
  auto null_item_payload = list_column({std::vector<std::optional<std::int64_t>>{std::nullopt}});
  null_item_payload.ints[0] = 5;
  auto bool_two = bool_column({std::nullopt});
  bool_two.bytes[0] = 2;
  auto bad_utf8 = string_column({std::string("\xff")});
  auto zone_bad = zoned_datetime_column({{1, 0, "\xfe"}});
  auto validity_two = int_column({1});
  validity_two.validity[0] = 2;
  // Thirteen rows: a word of eight validity bytes, then five read alone.
  const std::vector<std::optional<std::int64_t>> thirteen(13, 1);
  auto validity_in_word = int_column(thirteen);
  validity_in_word.validity[5] = 4;
  auto validity_in_tail = int_column(thirteen);
  validity_in_tail.validity[11] = 0x80;
  std::vector<Case> cases = {
      {"empty string", ResidentRowColumn::empty(T::String), T::String, 0, std::nullopt},
      {"empty list", ResidentRowColumn::empty(T::List), T::List, 0, std::nullopt},
      {"empty zoned datetime", ResidentRowColumn::empty(T::ZonedDateTime), T::ZonedDateTime, 0, std::nullopt},
      {"empty integer", ResidentRowColumn::empty(T::Integer), T::Integer, 0, std::nullopt},
      {"present empty string", string_column({std::string()}), T::String, 1, std::nullopt},
      {"null string with bytes", null_string_with_bytes, T::String, 1,
       "resident row string column has an invalid canonical UTF-8 shape"},
      {"invalid UTF-8", bad_utf8, T::String, 1, "resident row string column has an invalid canonical UTF-8 shape"},
      {"null item payload", null_item_payload, T::List, 1, "resident row list column has an invalid canonical shape"},
      {"present item any value", list_column({std::vector<std::optional<std::int64_t>>{-9}}), T::List, 1, std::nullopt},
      {"Boolean byte 2 on a null row", bool_two, T::Boolean, 1, shape},
      {"validity byte 2", validity_two, T::Integer, 1, shape},
      {"validity byte 4 inside a word", validity_in_word, T::Integer, 13, shape},
      {"validity byte 128 after the words", validity_in_tail, T::Integer, 13, shape},
      {"wrong kind", int_column({1}), T::Date, 1, shape},
      {"wrong row count", int_column({1, 2}), T::Integer, 3, shape},
      {"zone name not UTF-8", zone_bad, T::ZonedDateTime, 1,
       "resident row zoned-datetime column has an invalid canonical timezone shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResidentRowColumn::validate(c.column, c.type, c.rows);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      expect_error(r, ErrorCode::CorruptStorage, *c.error);
    }
  }
}

// Columns long enough that their checks run in blocks over the pool: a
// fault in any block, or across the rows two blocks share, is still found,
// and the widest string is still the column's.
TEST(ResidentRowColumn, LongColumnsCheckedInBlocks) {
  constexpr std::size_t kRows = 300'000;  // several blocks of rows
  const std::string shape = "resident row typed column has an invalid type, payload, or validity shape";
  const std::string utf8 = "resident row string column has an invalid canonical UTF-8 shape";
  std::vector<std::optional<std::string>> texts(kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    if (i % 7 != 3) texts[i] = i % 5 == 0 ? "\xc3\xa9t\xc3\xa9" : "k" + std::to_string(i);
  texts[kRows - 2] = std::string(40, 'w');  // the widest, in the last block
  const auto base = string_column(texts);
  // Row r's first byte (a present row of several bytes).
  const auto at = [&](const ResidentRowColumn& c, std::size_t r) { return c.offsets[r]; };
  const auto split = [](ResidentRowColumn& c, std::size_t r) {
    ASSERT_TRUE(c.validity[r] == 1 && c.validity[r + 1] == 1);
    c.bytes[c.offsets[r + 1] - 1] = 0xc3;
    c.bytes[c.offsets[r + 1]] = 0xa9;
  };
  struct Case {
    const char* name;
    std::function<void(ResidentRowColumn&)> change;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, std::nullopt},
      {"an invalid byte in the last block", [&](auto& c) { c.bytes[at(c, kRows - 5)] = 0xff; }, utf8},
      {"an invalid byte in the first row", [&](auto& c) { c.bytes[0] = 0xc0; }, utf8},
      // The two bytes of one character split over two rows: the bytes
      // together are valid UTF-8, each row alone is not. Rows 37,499 and
      // 37,500 lie in two of the pool's blocks, rows 1,000 and 1,001 in one.
      {"a character split across blocks", [&](auto& c) { split(c, 37'499); }, utf8},
      {"a character split within a block", [&](auto& c) { split(c, 1'000); }, utf8},
      {"a row starting with a continuation byte",
       [&](auto& c) {
         // Row 100,000 holds "é t é": its first character's lead byte
         // moved to the end of the row before.
         const std::size_t r = 100'000;
         ASSERT_EQ(c.bytes[at(c, r)], 0xc3);
         c.offsets[r] += 1;
       },
       utf8},
      {"a null row with bytes, late",
       [&](auto& c) {
         const std::size_t r = 200'000;
         ASSERT_EQ(c.validity[r], 0);
         c.offsets[r] -= 1;
       },
       utf8},
      {"decreasing offsets in the last block", [&](auto& c) { std::swap(c.offsets[kRows - 9], c.offsets[kRows - 8]); },
       utf8},
      {"a validity byte 2, late", [&](auto& c) { c.validity[250'000] = 2; }, shape},
      {"a validity byte 128 at a word's sixth byte", [&](auto& c) { c.validity[250'005] = 0x80; }, shape},
      {"rising ranges that end past the bytes before a fall",
       [&](auto& c) {
         // Row 60,000's range runs past the column's bytes; row 60,001's
         // falls back: no byte past the end may be read on the way.
         c.offsets[60'001] = static_cast<std::uint32_t>(c.bytes.size() + 64);
       },
       utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto column = base;
    c.change(column);
    auto r = ResidentRowColumn::validate(column, T::String, kRows);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      expect_error(r, ErrorCode::CorruptStorage, *c.error);
    }
  }
  auto request = row_request({literal(base)}, {0});
  ASSERT_TRUE(request.validate().has_value());
  EXPECT_EQ(request.program.string_register_capacity(0)->value_or(0), 40u);
  // A Boolean column's bytes and a byte deep in the copy a validation kept.
  std::vector<std::optional<bool>> flags(kRows, true);
  auto flag_column = bool_column(flags);
  flag_column.bytes[kRows - 1] = 2;
  expect_error(ResidentRowColumn::validate(flag_column, T::Boolean, kRows), ErrorCode::CorruptStorage, shape);
  ASSERT_TRUE(request.validate().has_value());
  request.program.instructions[0].operation.column.bytes[at(base, kRows - 2) + 39] = 'v';
  expect_error(request.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row manifest fingerprint does not match its immutable program");
}

TEST(ResidentRowProgram, ValidationRules) {
  auto accessor = [](T input_type, std::uint8_t id, T out, std::uint32_t capacity) {
    std::vector<ResidentRowInstruction> p;
    if (input_type == T::ZonedTime) p.push_back(literal(zoned_time_column({{1, 0}})));
    else {
      auto c = int_column({1}, input_type);
      if (input_type == T::LocalDateTime) c.nanos = {0};
      p.push_back(literal(c));
    }
    auto a = op(Code::TemporalAccessor, out, 0);
    a.operation.accessor = id;
    a.operation.capacity = capacity;
    p.push_back(a);
    return p;
  };
  auto big_string = load(Code::LoadString, T::String, 1, std::numeric_limits<std::uint32_t>::max());
  auto duration = op(Code::TemporalAddDuration, T::Date, 0);
  duration.operation.duration_nanos = 1'000'000'000;
  struct Case {
    const char* name;
    std::vector<ResidentRowInstruction> program;
    std::optional<std::pair<ErrorCode, std::string>> error;
  };
  std::vector<Case> cases = {
      {"256 instructions", std::vector<ResidentRowInstruction>(256, int_const(1)), std::nullopt},
      {"257 instructions", std::vector<ResidentRowInstruction>(257, op(Code::BooleanNot, T::Integer, 500)),
       std::pair{ErrorCode::GpuAdmissionFailure,
                 "resident row program register count is outside its bounded contract"}},
      {"empty",
       {},
       std::pair{ErrorCode::GpuAdmissionFailure,
                 "resident row program register count is outside its bounded contract"}},
      {"reads itself",
       {op(Code::BooleanNot, T::Boolean, 0)},
       std::pair{ErrorCode::QueryType, "resident row instruction reads a register before it is defined"}},
      {"integer plus float declared integer",
       {int_const(1), literal(float_column({1.0})), op(Code::NumericAdd, T::Integer, 0, 1)},
       std::pair{ErrorCode::QueryType, "resident numeric instruction output does not match INTEGER/FLOAT promotion"}},
      {"integer plus float declared float",
       {int_const(1), literal(float_column({1.0})), op(Code::NumericAdd, T::Float, 0, 1)},
       std::nullopt},
      {"negate integer declared float",
       {int_const(1), op(Code::NumericNegate, T::Float, 0)},
       std::pair{ErrorCode::QueryType, "resident numeric negation must preserve its input register type"}},
      {"offset text of a zoned time", accessor(T::ZonedTime, 16, T::String, 9), std::nullopt},
      {"offset text without capacity", accessor(T::ZonedTime, 16, T::String, 0),
       std::pair{ErrorCode::GpuAdmissionFailure, "resident temporal accessor string capacity is not canonical"}},
      {"epoch of a local datetime", accessor(T::LocalDateTime, 20, T::Integer, 0),
       std::pair{ErrorCode::QueryType, "resident temporal accessor does not apply to its input register"}},
      {"string concat beyond u32",
       {big_string, big_string, op(Code::StringConcat, T::String, 0, 1)},
       std::pair{ErrorCode::ResultBudgetExceeded, "resident string register capacity exceeds u32"}},
      {"unnormalised duration",
       {literal(int_column({1}, T::Date)), duration},
       std::pair{ErrorCode::QueryType, "resident temporal duration addition requires normalized nanoseconds"}},
      {"load of the wrong output",
       {load(Code::LoadFloat, T::Integer, 1)},
       std::pair{ErrorCode::QueryType, "resident float instruction has a non-float output register"}},
      {"list index of a string",
       {string_const("a"), int_const(0), op(Code::ListIndex, T::Integer, 0, 1)},
       std::pair{ErrorCode::QueryType, "resident list indexing requires a LIST input register"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentRowProgram p{c.program};
    auto r = p.validate();
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      expect_error(r, c.error->first, c.error->second);
    }
  }
}

TEST(ResidentRowProgram, RegisterCapacities) {
  ResidentRowProgram p{{
      string_const("abc"),                                                                      // 0
      op(Code::ConstBoolean, T::Boolean),                                                       // 1
      op(Code::BooleanToString, T::String, 1),                                                  // 2
      op(Code::StringConcat, T::String, 0, 2),                                                  // 3
      op(Code::StringCoalesce, T::String, 0, 2),                                                // 4
      load(Code::LoadList, T::List, 3, 4),                                                      // 5
      op(Code::ListConcat, T::List, 5, 5),                                                      // 6
      literal(list_column({std::vector<std::optional<std::int64_t>>{1, 2, 3}, std::nullopt})),  // 7
      load(Code::LoadZonedDateTime, T::ZonedDateTime, 4, 13),                                   // 8
  }};
  ASSERT_TRUE(p.validate().has_value());
  EXPECT_EQ(*p.string_register_capacity(2), 5u);
  EXPECT_EQ(*p.string_register_capacity(3), 8u);
  EXPECT_EQ(*p.string_register_capacity(4), 5u);
  EXPECT_EQ(*p.list_register_capacity(6), 8u);
  EXPECT_EQ(*p.list_register_capacity(7), 3u);
  EXPECT_EQ(*p.timezone_register_capacity(8), 13u);
  EXPECT_EQ(*p.string_register_capacity(1), std::nullopt);
  EXPECT_EQ(*p.list_register_capacity(99), std::nullopt);
  EXPECT_EQ(*p.string_register_capacity(0x10000 + 3), 8u);  // only the low 16 bits count
}

TEST(StableManifestHash, LanesAndBindings) {
  // One byte into a fresh state, lane by lane, from the documented constants.
  const std::uint64_t seeds[4] = {0xd27c2dc79667d204ULL, 0xd1e484a3c234e745ULL, 0x7e2c30de63e6a9c3ULL,
                                  0xad4612135e7ae443ULL};
  const std::uint64_t primes[4] = {0x100000001b3ULL, 0x9e3779b185ebca87ULL, 0xc2b2ae3d27d4eb4fULL,
                                   0x165667b19e3779f9ULL};
  StableManifestHash h;
  h.byte(1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(h.lanes()[k], std::rotl((seeds[k] ^ 1) * primes[k], 11));
  EXPECT_EQ(std::rotl(primes[0], 11), 0x80000000d9800ULL);
  EXPECT_EQ(h.bytes()[0], static_cast<std::uint8_t>(h.lanes()[0]));
  EXPECT_EQ(h.bytes()[8], static_cast<std::uint8_t>(h.lanes()[1]));

  StableManifestHash a, b, c, d;
  a.u64(0x0102);
  for (std::uint8_t byte : {0x02, 0x01, 0, 0, 0, 0, 0, 0}) b.byte(byte);
  EXPECT_EQ(a.lanes(), b.lanes());
  c.binding(ResidentEntityBinding::of_node(ResidentNodeBinding::start()));
  d.binding(ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(0)));
  EXPECT_NE(c.lanes(), d.lanes());
  StableManifestHash e, f;
  e.binding(ResidentEntityBinding::relationship(0x0201));
  f.byte(4);
  f.byte(0x01);
  f.byte(0x02);
  EXPECT_EQ(e.lanes(), f.lanes());
}

// The fingerprint of a literal column is a fixed format: these lanes were
// taken from the byte-at-a-time absorption, so a faster absorption that
// changes a single lane of any kind of column is caught here.
TEST(ResidentRowManifest, LiteralColumnFingerprintsAreFixed) {
  const double nan_payload = std::bit_cast<double>(0x7ff800000000beefULL);
  struct Case {
    const char* name;
    ResidentRowColumn column;
    ResidentManifestFingerprint lanes;
  };
  const std::vector<Case> cases = {
      {"booleans",
       bool_column({true, std::nullopt, false}),
       {0x8f707db8e5398a06ULL, 0xc26675373980d062ULL, 0x4849cc90a4f76ee1ULL, 0xf3e1035a7464184cULL}},
      {"integers",
       int_column({0, -1, std::nullopt, INT64_MIN, INT64_MAX}),
       {0xfeb204b2e7166eb7ULL, 0x3748cc015ea36b94ULL, 0xbaff7b4c69a2ec4fULL, 0x3a2db1d077f7444fULL}},
      {"dates",
       int_column({-719162, 2932896}, T::Date),
       {0x9ac9549a9bc7d146ULL, 0x534c877f5f356f69ULL, 0xef71416cbf0dce3eULL, 0x5432f3400f3454c1ULL}},
      {"floats",
       float_column({-0.0, 0.0, nan_payload, 4.9e-324, std::nullopt, 9007199254740993.0}),
       {0xe4b74c02ee0ccc32ULL, 0xb63206afe24dc68dULL, 0xc6587f635768c625ULL, 0x80823bfeaa05af3bULL}},
      {"strings",
       string_column({"", "ab", std::nullopt, "\xc3\xa9"}),
       {0xdd0c01698016d497ULL, 0x02410343c3cd1467ULL, 0x2afc314f7d84784cULL, 0x79ad556433bf8b44ULL}},
      {"lists",
       list_column({std::vector<std::optional<std::int64_t>>{1, std::nullopt}, std::nullopt}),
       {0x569e227d52c0a37eULL, 0x549d459764020b76ULL, 0xadcb80958b1ffda4ULL, 0xe52a44c69146c013ULL}},
      {"zoned times",
       zoned_time_column({{1, 3600}, {2, -3600}}),
       {0x2f43d3fded0878a4ULL, 0xf913aa67a695498dULL, 0x1f7f40a04b1c6561ULL, 0x1a1577b2ccd9b529ULL}},
      {"zoned date-times",
       zoned_datetime_column({{1, 2, "Europe/Paris"}, {3, 4, ""}}),
       {0x5f651e77258cdb68ULL, 0x32d5096f00cb192eULL, 0xc5f5d0dd176eb073ULL, 0x6d1fdd840d2df5c1ULL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentRowProgram p{{literal(c.column)}};
    auto m = ResidentRowProgramManifest::build(p, {}, 0, kResidentNoLimit, 10, {0}, 1);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->fingerprint, c.lanes);
  }
}

TEST(ResidentRowManifest, BuildAndShape) {
  ResidentRowProgram p{{int_const(1), int_const(2)}};
  auto m = ResidentRowProgramManifest::build(p, {}, 0, kResidentNoLimit, 10, {1}, 5);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->instruction_obligations.size(), 2u);
  EXPECT_EQ(m->instruction_obligations[1].id, 6u);
  EXPECT_EQ(m->instruction_obligations[1].scope.index, 1u);
  EXPECT_EQ(m->sort_obligation->id, 7u);
  EXPECT_EQ(m->sort_obligation->kind, ResidentObligationKind::Sort);
  EXPECT_EQ(m->sort_obligation->scope.index, 2u);
  EXPECT_TRUE(m->validate_shape(2).has_value());

  expect_error(ResidentRowProgramManifest::build(p, {}, 0, 0, 0, {}, 0), ErrorCode::GpuAdmissionFailure,
               "resident row manifest requires non-zero obligation IDs");
  ResidentRowProgram one{{int_const(1)}};
  auto overflow = ResidentRowProgramManifest::build(one, {}, 0, 0, 0, {}, UINT64_MAX);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "resident row sort obligation ID overflow");
  auto overflow2 = ResidentRowProgramManifest::build(p, {}, 0, 0, 0, {}, UINT64_MAX);
  ASSERT_FALSE(overflow2.has_value());
  EXPECT_EQ(overflow2.error().message(), "resident row manifest obligation ID overflow");

  auto swapped = *m;
  std::swap(swapped.instruction_obligations[0], swapped.instruction_obligations[1]);
  expect_error(swapped.validate_shape(2), ErrorCode::GpuAdmissionFailure,
               "resident row manifest has an invalid or duplicate instruction obligation");
  auto reused = *m;
  reused.sort_obligation->id = reused.instruction_obligations[0].id;
  expect_error(reused.validate_shape(2), ErrorCode::GpuAdmissionFailure,
               "resident row manifest has an invalid or duplicate sort obligation");
  expect_error(m->validate_shape(3), ErrorCode::GpuAdmissionFailure,
               "resident row manifest does not cover every instruction");
}

TEST(ResidentRowManifest, FingerprintCoversTheImmutableParts) {
  const auto base = row_request({literal(string_column({"ab", "c"})), int_const(3)}, {0, 1},
                                {ResidentRowSortKey{1, false, false}}, 0, 5);
  ASSERT_TRUE(base.validate().has_value()) << base.validate().error().message();
  struct Case {
    const char* name;
    std::function<void(ResidentRowProgramRequest&)> change;
  };
  std::vector<Case> changes = {
      {"swap instructions", [](auto& r) { std::swap(r.program.instructions[0], r.program.instructions[1]); }},
      {"literal byte", [](auto& r) { r.program.instructions[0].operation.column.bytes[0] = 'x'; }},
      {"descending", [](auto& r) { r.sort_keys[0].descending = true; }},
      {"limit", [](auto& r) { r.limit = 6; }},
      {"projection",
       [](auto& r) {
         r.projections = {1, 0};
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto changed = base;
    c.change(changed);
    expect_error(changed.validate(), ErrorCode::GpuAdmissionFailure,
                 "resident row manifest fingerprint does not match its immutable program");
    reseal(changed);
    EXPECT_NE(changed.manifest.fingerprint, base.manifest.fingerprint);
  }
  auto other_id = ResidentRowProgramManifest::build(base.program, base.sort_keys, base.offset, base.limit,
                                                    base.max_output_rows, base.projections, 101);
  EXPECT_NE(other_id->fingerprint, base.manifest.fingerprint);
  auto same = base;
  same.execution = ResidentExecutionId{1, 1};
  same.expected_graph_revision = 9;
  EXPECT_TRUE(same.validate().has_value());
}

// A request validated before keeps what its literal columns hashed to; an
// edit in place, of any bit the fingerprint reads, must still be seen.
TEST(ResidentRowProgramRequest, KeptFingerprintsSeeEveryEdit) {
  const double nan_a = std::bit_cast<double>(0x7FF8000000000001ULL);
  const double nan_b = std::bit_cast<double>(0x7FF8000000000002ULL);
  const auto make = [&] {
    return row_request({literal(int_column({1, 2, std::nullopt, 4})), literal(float_column({0.0, nan_a, 1.5, -2.0})),
                        literal(string_column({"ab", "c", std::nullopt, "d"})), literal(int_column({1, 2, 3, 4}))},
                       {0, 1, 2, 3});
  };
  struct Case {
    const char* name;
    std::function<void(ResidentRowProgramRequest&)> change;
  };
  const auto columns = [](ResidentRowProgramRequest& r, std::size_t i) -> ResidentRowColumn& {
    return r.program.instructions[i].operation.column;
  };
  const std::vector<Case> edits = {
      {"an integer of the last row", [&](auto& r) { columns(r, 0).ints[3] = 5; }},
      {"a validity, its payload kept", [&](auto& r) { columns(r, 0).validity[1] = 0; }},
      {"+0.0 to -0.0", [&](auto& r) { columns(r, 1).floats[0] = -0.0; }},
      {"a NaN's payload", [&](auto& r) { columns(r, 1).floats[1] = nan_b; }},
      {"a string byte", [&](auto& r) { columns(r, 2).bytes[0] = 'x'; }},
      {"the last column alone", [&](auto& r) { columns(r, 3).ints[0] = 0; }},
      {"two literal columns swapped", [&](auto& r) { std::swap(columns(r, 0), columns(r, 3)); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    auto r = make();
    ASSERT_TRUE(r.validate().has_value());
    ASSERT_TRUE(r.validate().has_value());  // from what the first one kept
    e.change(r);
    expect_error(r.validate(), ErrorCode::GpuAdmissionFailure,
                 "resident row manifest fingerprint does not match its immutable program");
    reseal(r);
    EXPECT_TRUE(r.validate().has_value());
    EXPECT_TRUE(r.validate().has_value());
    // The same verdict and fingerprint as a request nothing was kept for.
    auto fresh = r;
    fresh.fingerprint_memo = {};
    const auto kept = resident_row_manifest_fingerprint(
        r.program, r.sort_keys, r.offset, r.limit, r.max_output_rows, r.projections, r.manifest.instruction_obligations,
        r.manifest.sort_obligation, r.fingerprint_memo.memo.get(), nullptr);
    EXPECT_EQ(*kept, r.manifest.fingerprint);
    EXPECT_TRUE(fresh.validate().has_value());
    // A manifest build that kept its hashes, as the compiler's does: the
    // same fingerprint, and an edit after it still seen.
    auto built = make();
    built.fingerprint_memo = {};
    const auto manifest = ResidentRowProgramManifest::build(built.program, built.sort_keys, built.offset, built.limit,
                                                            built.max_output_rows, built.projections, 100,
                                                            built.fingerprint_memo.memo.get());
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(*manifest, make().manifest);
    built.manifest = *manifest;
    e.change(built);
    expect_error(built.validate(), ErrorCode::GpuAdmissionFailure,
                 "resident row manifest fingerprint does not match its immutable program");
  }
}

// Long literal columns of every kind whose validation reads them in blocks
// of rows, once for their checks and their comparison with the copies an
// earlier validation kept: an edit in any block of any array is seen (the
// first row, either side of a block's edge, the last row, a string's last
// byte and its last offset), and where checks fail in several blocks the
// first check's error is the one reported.
TEST(ResidentRowProgramRequest, LongColumnsComparedWithTheirCopiesInEveryBlock) {
  constexpr std::size_t kRows = 200'003;
  constexpr std::size_t kEdge = std::size_t{1} << 16;  // a block of rows
  std::vector<std::optional<std::int64_t>> ints(kRows);
  std::vector<std::optional<double>> floats(kRows);
  std::vector<std::optional<bool>> flags(kRows);
  std::vector<std::optional<std::string>> texts(kRows);
  std::vector<std::pair<std::int64_t, std::int32_t>> times;
  std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> zoned;
  auto locals = ResidentRowColumn::empty(T::LocalDateTime);
  for (std::size_t i = 0; i < kRows; ++i) {
    const bool present = i % 11 != 4;
    if (present) {
      ints[i] = static_cast<std::int64_t>(i) * 3 - 7;
      floats[i] = static_cast<double>(i) / 8.0;
      flags[i] = i % 3 == 0;
      texts[i] = i % 5 == 0 ? "\xc3\xa9" : "r" + std::to_string(i % 1000);
    }
    times.emplace_back(static_cast<std::int64_t>(i) * 1'000, static_cast<std::int32_t>(i % 7) * 900);
    zoned.emplace_back(static_cast<std::int64_t>(i), static_cast<std::uint32_t>(i % 13), i % 2 ? "Z" : "+01:00");
    locals.ints.push_back(static_cast<std::int64_t>(i) * 60);
    locals.nanos.push_back(static_cast<std::uint32_t>(i % 1'000));
    locals.validity.push_back(1);
  }
  const auto make = [&] {
    return row_request({literal(int_column(ints)), literal(float_column(floats)), literal(bool_column(flags)),
                        literal(string_column(texts)), literal(zoned_time_column(times)), literal(locals),
                        literal(zoned_datetime_column(zoned))},
                       {0, 1, 2, 3, 4, 5, 6}, {}, 0, kResidentNoLimit, kRows, kRows);
  };
  const auto column = [](ResidentRowProgramRequest& r, std::size_t i) -> ResidentRowColumn& {
    return r.program.instructions[i].operation.column;
  };
  struct Edit {
    const char* name;
    std::function<void(ResidentRowProgramRequest&)> change;
  };
  const std::vector<Edit> edits = {
      {"an integer of the first row", [&](auto& r) { column(r, 0).ints[0] += 1; }},
      {"an integer before a block's edge", [&](auto& r) { column(r, 0).ints[kEdge - 1] += 1; }},
      {"a float after a block's edge", [&](auto& r) { column(r, 1).floats[kEdge] = -0.5; }},
      {"a validity of the last row", [&](auto& r) { column(r, 1).validity[kRows - 1] = 0; }},
      {"a Boolean in the last block", [&](auto& r) { column(r, 2).bytes[kRows - 2] ^= 1; }},
      {"a string's last byte", [&](auto& r) { column(r, 3).bytes.back() = 'q'; }},
      {"a string byte at a block's edge",
       [&](auto& r) {
         auto& c = column(r, 3);
         c.bytes[c.offsets[2 * kEdge]] = 'z';
       }},
      {"two string ranges moved at a block's edge",
       [&](auto& r) {
         // Rows 2 * kEdge - 1 and 2 * kEdge are "r..." strings of several
         // bytes: the same bytes, another split between them.
         auto& c = column(r, 3);
         ASSERT_GT(c.range_length(2 * kEdge), 1u);
         c.offsets[2 * kEdge] += 1;
       }},
      {"a time's offset", [&](auto& r) { column(r, 4).offset_seconds[kEdge + 3] += 60; }},
      {"a date-time's nanoseconds", [&](auto& r) { column(r, 5).nanos[kRows - 1] += 1; }},
      {"a zone name's byte", [&](auto& r) { column(r, 6).bytes[column(r, 6).offsets[kEdge]] = 'X'; }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    auto r = make();
    ASSERT_TRUE(r.validate().has_value());
    ASSERT_TRUE(r.validate().has_value());  // from what the first one kept
    e.change(r);
    expect_error(r.validate(), ErrorCode::GpuAdmissionFailure,
                 "resident row manifest fingerprint does not match its immutable program");
    reseal(r);
    EXPECT_TRUE(r.validate().has_value());
    EXPECT_TRUE(r.validate().has_value());
  }
  const std::string shape = "resident row typed column has an invalid type, payload, or validity shape";
  const std::string utf8 = "resident row string column has an invalid canonical UTF-8 shape";
  const std::string zone = "resident row zoned-datetime column has an invalid canonical timezone shape";
  const std::vector<std::pair<Edit, std::string>> failures = {
      {{"a bad validity late, a bad byte early",
        [&](auto& r) {
          column(r, 3).bytes[0] = 0xff;
          column(r, 3).validity[kRows - 3] = 2;
        }},
       shape},
      {{"a Boolean byte late, a validity early",
        [&](auto& r) {
          column(r, 2).bytes[kRows - 1] = 2;
          column(r, 2).validity[1] = 3;
        }},
       shape},
      {{"a zone byte, and an earlier column's validity",
        [&](auto& r) {
          column(r, 6).bytes[column(r, 6).offsets[kEdge + 1]] = 0x80;
          column(r, 4).validity[0] = 2;
        }},
       shape},
      {{"a zone's continuation byte", [&](auto& r) { column(r, 6).bytes[column(r, 6).offsets[kEdge + 1]] = 0x80; }},
       zone},
      {{"a string range split mid-character",
        [&](auto& r) {
          auto& c = column(r, 3);
          ASSERT_EQ(c.range_length(kEdge + 4), 2u);  // "é"
          c.offsets[kEdge + 5] -= 1;
        }},
       utf8},
  };
  for (const auto& [e, message] : failures) {
    SCOPED_TRACE(e.name);
    auto r = make();
    ASSERT_TRUE(r.validate().has_value());
    e.change(r);
    expect_error(r.validate(), ErrorCode::CorruptStorage, message);
  }
}

TEST(ResidentRowProgramRequest, ColumnsOfUnequalLengthsAreScannedTogether) {
  // Every literal column's blocks are scanned in one pass: a long column,
  // an empty one, one a little over a block and one of a few rows side by
  // side. A fault in any one's last block is found, and the first column's
  // in the program's order is the one named.
  constexpr std::size_t kLong = 200'003, kOver = (std::size_t{1} << 16) + 17;
  std::vector<std::optional<std::string>> texts(kLong);
  for (std::size_t i = 0; i < kLong; ++i)
    if (i % 9 != 2) texts[i] = "t" + std::to_string(i % 977);
  const std::vector<std::optional<bool>> flags(kOver, true);
  const auto make = [&] {
    return row_request({literal(string_column(texts)), literal(int_column({})), literal(bool_column(flags)),
                        literal(int_column({5, std::nullopt, 7}))},
                       {0, 1, 2, 3});
  };
  const auto column = [](ResidentRowProgramRequest& r, std::size_t i) -> ResidentRowColumn& {
    return r.program.instructions[i].operation.column;
  };
  const std::string shape = "resident row typed column has an invalid type, payload, or validity shape";
  const std::string utf8 = "resident row string column has an invalid canonical UTF-8 shape";
  struct Case {
    const char* name;
    std::function<void(ResidentRowProgramRequest&)> change;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"none", [](auto&) {}, ErrorCode::GpuAdmissionFailure,
       "resident typed input columns have different cardinalities"},
      {"the long string's last byte", [&](auto& r) { column(r, 0).bytes.back() = 0xff; }, ErrorCode::CorruptStorage,
       utf8},
      {"the Boolean's last row", [&](auto& r) { column(r, 2).bytes[kOver - 1] = 2; }, ErrorCode::CorruptStorage, shape},
      {"the Boolean's second block's first validity", [&](auto& r) { column(r, 2).validity[kOver - 17] = 2; },
       ErrorCode::CorruptStorage, shape},
      {"the short column's last validity", [&](auto& r) { column(r, 3).validity[2] = 4; }, ErrorCode::CorruptStorage,
       shape},
      {"the Boolean's last row and the string's last byte",
       [&](auto& r) {
         column(r, 2).bytes[kOver - 1] = 2;
         column(r, 0).bytes.back() = 0xff;
       },
       ErrorCode::CorruptStorage, utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make();
    c.change(r);
    expect_error(r.validate(), c.code, c.message);
  }
}

TEST(ResidentRowProgramRequest, Validation) {
  struct Case {
    const char* name;
    std::function<void(ResidentRowProgramRequest&)> change;
    ErrorCode code;
    std::string message;
  };
  auto literal_program = [] { return row_request({literal(int_column({1, 2, 3})), int_const(1)}, {0}); };
  std::vector<Case> cases = {
      {"different literal cardinalities",
       [](auto& r) {
         r.program.instructions.push_back(literal(int_column({1, 2, 3, 4})));
         r.pipeline.labels.push_back(types::LabelId(1));  // never examined
       },
       ErrorCode::GpuAdmissionFailure, "resident typed input columns have different cardinalities"},
      {"literal rows with a larger source", [](auto& r) { r.pipeline.max_output_rows = 10; },
       ErrorCode::GpuAdmissionFailure, "resident typed literal input has a non-empty graph source descriptor"},
      {"literal rows with a property load",
       [](auto& r) {
         r.program.instructions.push_back(load(Code::LoadInteger, T::Integer, 1));
         reseal(r);
       },
       ErrorCode::GpuAdmissionFailure, "resident typed literal input cannot be mixed with graph-property loads"},
      {"zero execution", [](auto& r) { r.execution = {}; }, ErrorCode::GpuAdmissionFailure,
       "resident row program requires a non-zero execution ID"},
      {"wrapped ordering", [](auto& r) { r.pipeline.offset = 1; }, ErrorCode::GpuAdmissionFailure,
       "wrapped resident pipeline must leave ordering, offset, and limit to the row program"},
      {"65 sort keys",
       [](auto& r) {
         r.sort_keys.assign(65, ResidentRowSortKey{0, false, false});
         reseal(r);
       },
       ErrorCode::GpuAdmissionFailure, "resident row sort-key count exceeds its bounded contract"},
      {"257 projections",
       [](auto& r) {
         r.projections.assign(257, 0);
         reseal(r);
       },
       ErrorCode::GpuAdmissionFailure, "resident row projection count exceeds its bounded contract"},
      {"absent projection",
       [](auto& r) {
         r.projections = {2};
         reseal(r);
       },
       ErrorCode::QueryType, "resident row projection names an absent register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = literal_program();
    ASSERT_TRUE(r.validate().has_value());
    c.change(r);
    expect_error(r.validate(), c.code, c.message);
  }
  auto limits = literal_program();
  limits.sort_keys.assign(64, ResidentRowSortKey{0, false, false});
  limits.projections.assign(256, 0);
  reseal(limits);
  EXPECT_TRUE(limits.validate().has_value());

  auto graph = row_request(
      {load(Code::LoadInteger, T::Integer, 1, 0, ResidentEntityBinding::of_node(ResidentNodeBinding::end()))}, {0});
  expect_error(graph.validate(), ErrorCode::QueryType, "resident row program names an absent end-node binding");
  graph.pipeline.expansion = ResidentExpansion{};
  EXPECT_TRUE(graph.validate().has_value());
}

TEST(ResidentRowProgramRequest, ScratchBytes) {
  // One Integer register projected, 10 rows, no hops, two obligations.
  auto r = row_request({int_const(4)}, {0});
  EXPECT_EQ(*r.scratch_bytes(10), 10u * (9 + 4 + 0 + 8) + 10u * (4 + 9 + 0) + 56u * 2);
  // One hop: 12 bytes of row matrix per row.
  auto hop = row_request({int_const(4)}, {});
  hop.pipeline.expansion = ResidentExpansion{};
  EXPECT_EQ(*hop.scratch_bytes(1), (9u + 12 + 8) + 12u + 112);
  // Offset beyond the rows: no output part.
  auto skipped = row_request({int_const(4)}, {0}, {}, 5);
  EXPECT_EQ(*skipped.scratch_bytes(3), 3u * 21 + 112);
  auto none = row_request({int_const(4)}, {0}, {}, 0, 0);
  EXPECT_EQ(*none.scratch_bytes(3), 3u * 21 + 112);
  // Literal inputs have no row matrix; variable widths count per row.
  auto strings = row_request({literal(string_column({"abcd", std::nullopt}))}, {0});
  EXPECT_EQ(*strings.scratch_bytes(2), 2u * (9 + 4 + 8) + 2u * (9 + 4) + 112);
  expect_error(r.scratch_bytes(1001), ErrorCode::CorruptStorage,
               "wrapped resident pipeline returned more rows than admitted");
  auto budget = row_request({int_const(4)}, {0}, {}, 0, kResidentNoLimit, 1000, 2);
  expect_error(budget.scratch_bytes(3), ErrorCode::ResultBudgetExceeded,
               "resident row program result exceeds its output budget");
}

}  // namespace
}  // namespace qv::execution::resident_row_test
