#pragma once
// The plan of one statement, parsed, bound and planned as the engine does,
// for the tests of the resident compilers.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "cypher/bind/binder.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"

namespace qv::cypher::resident::test {

// None, with the step that failed reported to the test, when the statement
// does not plan.
inline std::optional<PhysicalPlan> planned(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text;
  if (!q) return std::nullopt;
  auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
  EXPECT_TRUE(bound) << text;
  if (!bound) return std::nullopt;
  auto p = plan(std::move(*bound));
  EXPECT_TRUE(p) << text;
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace qv::cypher::resident::test
