// MERGE key programs reading an item of a split text: split() as the host
// splits, head() after tail()s as the host's index reads an item, and
// arithmetic over such an item, through the evaluator the run and the
// publication share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "execution/backend/resident_merge_keys.h"
#include "execution/cpu/cpu_merge.h"

namespace qv::execution::cpu_merge_keys_test {
namespace {

using F = ResidentQuantifierFunction;
using V = ResidentQuantifierValue;
using X = ResidentQuantifierExpression;

X call(F function, std::vector<X> arguments) {
  X e;
  e.kind = X::Kind::Function;
  e.function = function;
  e.children = std::move(arguments);
  return e;
}
X text(const char* s) { return X::of_literal(V::of_string(s)); }

// Item `i` of split(slot 0, delimiter).
X item(std::size_t i, const char* delimiter) {
  X list = call(F::Split, {X::of_slot(0), text(delimiter)});
  for (std::size_t n = 0; n < i; ++n) list = call(F::Tail, {std::move(list)});
  return call(F::Head, {std::move(list)});
}

TEST(CpuMergeKeys, AnItemOfASplitTextIsTheHostsIndex) {
  struct Case {
    const char* name;
    X expression;
    std::optional<V> row;    // slot 0
    std::optional<V> value;  // none: the run is the host's
  };
  const std::vector<Case> cases = {
      {"the first piece", item(0, ","), V::of_string("x,y"), V::of_string("x")},
      {"the second", item(1, ","), V::of_string("x,y"), V::of_string("y")},
      {"an empty piece", item(1, ", "), V::of_string("u, , v"), V::of_string("")},
      {"a delimiter of two bytes", item(1, "::"), V::of_string("a::b:c"), V::of_string("b:c")},
      {"past the end", item(2, ","), V::of_string("x,y"), V::null()},
      {"far past the end", item(9, ","), V::of_string("x"), V::null()},
      {"of a null", item(0, ","), V::null(), V::null()},
      {"of an integer", item(0, ","), V::of_integer(7), std::nullopt},
      {"an empty delimiter", item(0, ""), V::of_string("xy"), std::nullopt},
      {"an item joined to a text", X::of_binary(item(0, ","), ResidentQuantifierBinary::Add, text("!")),
       V::of_string("x,y"), V::of_string("x!")},
      {"an item's text", call(F::ToString, {item(1, ",")}), V::of_string("x,y"), V::of_string("y")},
      {"head() of a text", call(F::Head, {X::of_slot(0)}), V::of_string("x"), std::nullopt},
      {"tail() of a null", call(F::Tail, {X::of_slot(0)}), V::null(), V::null()},
      {"arithmetic alone", X::of_binary(X::of_slot(0), ResidentQuantifierBinary::Add, X::of_literal(V::of_integer(1))),
       V::of_integer(2), V::of_integer(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeKeyProgram program{c.expression, {ResidentMergeKeyRead{std::nullopt, 0}}};
    ASSERT_TRUE(resident_merge_validate_key_program(program));
    std::vector<std::optional<V>> values = {c.row};
    auto got = resident_merge_evaluate_key(program, values);
    if (!c.value) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.value);
  }
}

TEST(CpuMergeKeys, ValidationAdmitsSplitHeadAndTailOfTheirArity) {
  const ResidentMergeKeyRead read{std::nullopt, 0};
  const auto admitted = [&](X e) { return resident_merge_validate_key_program({std::move(e), {read}}).has_value(); };
  EXPECT_TRUE(admitted(item(3, ",")));
  EXPECT_FALSE(admitted(call(F::Split, {X::of_slot(0)})));
  EXPECT_FALSE(admitted(call(F::Head, {X::of_slot(0), X::of_slot(0)})));
  EXPECT_FALSE(admitted(call(F::Tail, {})));
  EXPECT_FALSE(admitted(call(F::Reverse, {X::of_slot(0)})));
  EXPECT_FALSE(admitted(call(F::Size, {item(0, ",")})));
  // head() of a slot no read names is refused as any slot is.
  EXPECT_FALSE(admitted(call(F::Head, {X::of_slot(1)})));
}

}  // namespace
}  // namespace qv::execution::cpu_merge_keys_test
