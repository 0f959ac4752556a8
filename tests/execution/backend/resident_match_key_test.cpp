#include "execution/backend/resident_match_key.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::execution::resident_match_key_test {
namespace {

using types::ScalarValue;

struct Case {
  const char* name;
  std::optional<ScalarValue> stored;  // none: the node holds no value
  ScalarValue asked;
  bool equal;
};

// The key a statement asks, compared with what a node stores, as the host
// compares them; the asked value's key is found as the roads find it.
TEST(ResidentMatchKey, StoredValueHoldsAskedKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double two63 = 9223372036854775808.0;
  const std::vector<Case> cases = {
      {"equal integers", ScalarValue::integer(7), ScalarValue::integer(7), true},
      {"other integers", ScalarValue::integer(7), ScalarValue::integer(8), false},
      {"whole float asks integer", ScalarValue::integer(7), ScalarValue::float_(7.0), true},
      {"integer asks whole float", ScalarValue::float_(7.0), ScalarValue::integer(7), true},
      {"fractional float asks integer", ScalarValue::integer(7), ScalarValue::float_(7.5), false},
      {"equal fractional floats", ScalarValue::float_(7.5), ScalarValue::float_(7.5), true},
      {"negative zero asks zero", ScalarValue::integer(0), ScalarValue::float_(-0.0), true},
      {"zero asks negative zero", ScalarValue::float_(-0.0), ScalarValue::float_(0.0), true},
      // 2^53 + 1 is no float: the float 2^53 does not equal it.
      {"integer past float precision", ScalarValue::integer(9007199254740993), ScalarValue::float_(9007199254740992.0),
       false},
      {"whole float past 2^53", ScalarValue::integer(9007199254740992), ScalarValue::float_(9007199254740992.0), true},
      {"float 2^63 asks the largest integer", ScalarValue::integer(std::numeric_limits<std::int64_t>::max()),
       ScalarValue::float_(two63), false},
      {"float 2^63 equals itself", ScalarValue::float_(two63), ScalarValue::float_(two63), true},
      {"stored NaN equals nothing", ScalarValue::float_(nan), ScalarValue::integer(0), false},
      {"infinity equals itself", ScalarValue::float_(INFINITY), ScalarValue::float_(INFINITY), true},
      {"equal texts", ScalarValue::string("ab"), ScalarValue::string("ab"), true},
      {"texts differ in case", ScalarValue::string("ab"), ScalarValue::string("AB"), false},
      {"texts by bytes, not by a prefix", ScalarValue::string(std::string("a\0b", 3)), ScalarValue::string("a"), false},
      {"text asks a number's digits", ScalarValue::string("1"), ScalarValue::integer(1), false},
      {"Boolean asks one", ScalarValue::integer(1), ScalarValue::boolean(true), false},
      {"integer asks true", ScalarValue::boolean(true), ScalarValue::integer(1), false},
      {"equal Booleans", ScalarValue::boolean(false), ScalarValue::boolean(false), true},
      {"no stored value", std::nullopt, ScalarValue::integer(0), false},
      {"a stored date is no key", ScalarValue::date(3), ScalarValue::integer(3), false},
  };
  for (const Case& c : cases) {
    const std::optional<ResidentMatchKey> key = resident_match_key(c.asked);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(resident_stored_holds_key(c.stored, *key), c.equal) << c.name;
  }
}

// The values a MATCH may ask, and those that match nothing.
TEST(ResidentMatchKey, AskedKinds) {
  struct Kind {
    const char* name;
    ScalarValue value;
    bool askable;
    bool keys;
  };
  const std::vector<Kind> kinds = {
      {"NULL matches nothing", ScalarValue::null(), true, false},
      {"NaN matches nothing", ScalarValue::float_(std::nan("")), true, false},
      {"integer", ScalarValue::integer(-3), true, true},
      {"text", ScalarValue::string(""), true, true},
      {"Boolean", ScalarValue::boolean(true), true, true},
      {"date is left to the host", ScalarValue::date(1), false, false},
  };
  for (const Kind& k : kinds) {
    EXPECT_EQ(resident_match_key_kind(k.value.kind()), k.askable) << k.name;
    EXPECT_EQ(resident_match_key(k.value).has_value(), k.keys) << k.name;
  }
}

}  // namespace
}  // namespace qv::execution::resident_match_key_test
