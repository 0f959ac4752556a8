// The values a MERGE statement computes itself: split() as the host splits
// by a delimiter, the bounds on an expression's shape, and a request whose
// input rows must be exactly the items of the list it unwinds.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_values.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_values_test {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using V = ResidentQuantifierValue;
using X = ResidentQuantifierExpression;

X split(X text, X delimiter) {
  X e;
  e.kind = X::Kind::Function;
  e.function = ResidentQuantifierFunction::Split;
  e.children.push_back(std::move(text));
  e.children.push_back(std::move(delimiter));
  return e;
}
X text(const std::string& s) { return X::of_literal(V::of_string(s)); }

V strings(std::vector<std::string> pieces) {
  std::vector<V> items;
  for (auto& p : pieces) items.push_back(V::of_string(std::move(p)));
  return V::of_list(std::move(items));
}

TEST(ResidentMergeValues, SplitGivesTheHostsPieces) {
  struct Case {
    X expression;
    std::optional<V> value;  // none: fails
    ErrorCode code = ErrorCode::QueryType;
  };
  const std::vector<Case> cases = {
      {split(text("a,,b"), text(",")), strings({"a", "", "b"})},
      {split(text(""), text(",")), strings({""})},
      {split(text(",a,"), text(",")), strings({"", "a", ""})},
      // A delimiter longer than one byte; overlapping occurrences are taken
      // left to right.
      {split(text("x::y:::z"), text("::")), strings({"x", "y", ":z"})},
      {split(text("abc"), text("abcd")), strings({"abc"})},
      {split(text("p\xc3\xa9q"), text("\xc3\xa9")), strings({"p", "q"})},
      {split(X::of_literal(V::null()), text(",")), V::null()},
      {split(text("a"), X::of_literal(V::null())), V::null()},
      {split(text("a,b"), text("")), std::nullopt},
      {split(X::of_literal(V::of_integer(1)), text(",")), std::nullopt},
      {split(text("1"), X::of_literal(V::of_integer(1))), std::nullopt},
      // A split of a split's list is not a string.
      {split(split(text("a,b"), text(",")), text(",")), std::nullopt},
      {X::of_slot(0), std::nullopt, ErrorCode::CorruptStorage},
  };
  for (const auto& c : cases) {
    auto got = resident_row_bound_evaluate_expression(c.expression, {});
    if (c.value) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.code) << got.error().message();
    }
  }
  // A slot holding a value reads it.
  ResidentMergeSlotValues slots = {V::of_string("k=v")};
  auto got = resident_row_bound_evaluate_expression(split(X::of_slot(0), text("=")), slots);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, strings({"k", "v"}));
}

TEST(ResidentMergeValues, ValidationBoundsTheExpression) {
  // A chain of splits `depth` deep.
  const auto chain = [](int depth) {
    X e = text("a");
    for (int i = 0; i < depth; ++i) e = split(std::move(e), text(","));
    return e;
  };
  X other;
  other.kind = X::Kind::Function;
  other.function = ResidentQuantifierFunction::Size;
  other.children.push_back(text("a"));
  X three = split(text("a"), text(","));
  three.children.push_back(text(","));
  struct Case {
    X expression;
    std::set<std::uint16_t> scope;
    std::uint16_t slots;
    std::optional<ErrorCode> code;  // none: admitted
  };
  const std::vector<Case> cases = {
      {chain(32), {}, 0, std::nullopt},
      {chain(33), {}, 0, ErrorCode::GpuAdmissionFailure},
      {X::of_slot(1), {1}, 2, std::nullopt},
      {X::of_slot(1), {0}, 2, ErrorCode::GpuAdmissionFailure},
      {X::of_slot(2), {2}, 2, ErrorCode::GpuAdmissionFailure},
      {other, {}, 0, ErrorCode::GpuAdmissionFailure},
      {X::of_binary(text("a"), ResidentQuantifierBinary::Add, text("b")), {}, 0, ErrorCode::GpuAdmissionFailure},
      {three, {}, 0, ErrorCode::QueryType},
  };
  for (const auto& c : cases) {
    std::uint64_t nodes = 0;
    auto got = resident_row_bound_validate_expression(c.expression, c.scope, c.slots, 0, nodes);
    if (!c.code) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), *c.code) << got.error().message();
    }
  }
  // The node budget counts across one top-level expression: 2,048 nodes
  // pass, the next one does not.
  std::uint64_t nodes = 2047;
  EXPECT_TRUE(resident_row_bound_validate_expression(text("a"), {}, 0, 0, nodes));
  EXPECT_FALSE(resident_row_bound_validate_expression(text("a"), {}, 0, 0, nodes));
}

TEST(ResidentMergeValues, LiteralsAreBoundedByTheirValues) {
  const auto map = [](std::vector<std::string> keys) {
    V v;
    v.kind = V::Kind::Map;
    for (auto& k : keys) v.entries.push_back({std::move(k), V::of_integer(1)});
    return v;
  };
  V deep = V::of_integer(1);
  for (int i = 0; i < 32; ++i) deep = V::of_list({std::move(deep)});
  std::vector<V> many(4096, V::null());
  struct Case {
    const char* name;
    V literal;
    const char* error;  // none: admitted
  };
  const std::vector<Case> cases = {
      {"keys ascending", map({"a", "ab", "b"}), nullptr},
      {"keys descending", map({"b", "a"}), "resident bound-relationship map keys must be sorted and unique"},
      {"a key twice", map({"a", "a"}), "resident bound-relationship map keys must be sorted and unique"},
      {"an integer inside 32 lists", deep, nullptr},
      {"an integer inside 33 lists", V::of_list({deep}),
       "resident bound-relationship value exceeds the bounded nesting depth"},
      {"4,096 values", V::of_list(std::vector<V>(many.begin(), many.end() - 1)), nullptr},
      {"4,097 values", V::of_list(many), "resident bound-relationship value exceeds the bounded item count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t nodes = 0;
    merge_test::expect_verdict(resident_row_bound_validate_expression(X::of_literal(c.literal), {}, 0, 0, nodes),
                               ErrorCode::GpuAdmissionFailure, c.error);
  }
}

TEST(ResidentMergeValues, ScalarsConvertAndCollectionsAreRefused) {
  EXPECT_EQ(resident_merge_value_to_scalar(V::of_integer(-4)).value(), ScalarValue::integer(-4));
  EXPECT_EQ(resident_merge_value_to_scalar(V::of_string("")).value(), ScalarValue::string(""));
  EXPECT_TRUE(resident_merge_value_to_scalar(V::null()).value().is_null());
  const auto negative_zero = resident_merge_value_to_scalar(V::of_float(-0.0)).value();
  EXPECT_TRUE(std::signbit(negative_zero.as_float()));
  EXPECT_FALSE(resident_merge_value_to_scalar(strings({"a"})));
}

// A node MERGE over an unwound list, one key; `items` are the input rows.
ResidentMergeRequest unwound_request(X list, std::vector<ScalarValue> items) {
  ResidentMergeRequest q;
  q.input_keys = {"v"};
  q.unwound = std::move(list);
  for (auto& item : items) {
    q.inputs.add(0, std::move(item));
    q.inputs.end_row();
  }
  q.property_names = {"k"};
  q.property_ids = {std::nullopt};
  ResidentRowBoundRelationshipCommand c;
  c.kind = ResidentRowBoundRelationshipCommand::Kind::MergeNode;
  c.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(0), 0}};
  q.commands = {c};
  merge_test::frame(q);
  return q;
}

TEST(ResidentMergeValues, InputRowsAreTheUnwoundItems) {
  const X list = split(text("a,,a"), text(","));
  const auto s = [](const char* t) { return ScalarValue::string(t); };
  struct Case {
    const char* what;
    X list;
    std::vector<ScalarValue> items;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"the pieces in order", list, {s("a"), s(""), s("a")}, true},
      {"one piece missing", list, {s("a"), s("")}, false},
      {"one piece extra", list, {s("a"), s(""), s("a"), s("a")}, false},
      {"pieces reordered", list, {s("a"), s("a"), s("")}, false},
      {"a piece of another kind", list, {s("a"), ScalarValue::null(), s("a")}, false},
      {"a literal list with a null and floats of each sign",
       X::of_literal(V::of_list({V::of_float(0.0), V::null(), V::of_float(-0.0)})),
       {ScalarValue::float_(0.0), ScalarValue::null(), ScalarValue::float_(-0.0)},
       true},
      {"-0.0 in place of 0.0", X::of_literal(V::of_list({V::of_float(0.0)})), {ScalarValue::float_(-0.0)}, false},
      {"not a list", text("a"), {s("a")}, false},
      {"a list item", X::of_literal(V::of_list({strings({"a"})})), {s("a")}, false},
  };
  for (const auto& c : cases) {
    ResidentMergeRequest q = unwound_request(c.list, c.items);
    ASSERT_TRUE(q.seal()) << c.what;
    EXPECT_EQ(q.validate().has_value(), c.valid) << c.what;
  }
  // The list is part of the fingerprint: another list under the same rows
  // is another request.
  ResidentMergeRequest a = unwound_request(split(text("a,b"), text(",")), {s("a"), s("b")});
  ResidentMergeRequest b = unwound_request(X::of_literal(strings({"a", "b"})), {s("a"), s("b")});
  ASSERT_TRUE(a.seal());
  ASSERT_TRUE(b.seal());
  EXPECT_NE(a.fingerprint, b.fingerprint);
  EXPECT_TRUE(a.validate());
  EXPECT_TRUE(b.validate());
  b.unwound = a.unwound;
  EXPECT_FALSE(b.validate());  // sealed over the other list
}

}  // namespace
}  // namespace qv::execution::resident_merge_values_test
