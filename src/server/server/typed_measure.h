#pragma once
// A result value's typed wire form taken straight from the engine's value,
// without building the typed value: the JSON text (or only its length) that
// result_to_typed followed by TypedValue::serialize gives, with the same
// failures, and the nodes and relationships in it as the result budget
// counts them. An in-process caller that converts the engine's values itself
// is held to its limits by these figures.

#include <cstdint>
#include <string>

#include "execution/result/value.h"
#include "types/error.h"

namespace qv::server {

struct TypedCounts {
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
};

// The length of the text; `counts` gains the value's nodes and relationships.
types::Result<std::uint64_t> typed_json_size(const execution::ResultValue& value, TypedCounts& counts);
// At least that length, found without laying out any number or escaping any
// text (each at its longest form), with the same failures and counts.
types::Result<std::uint64_t> typed_json_size_bound(const execution::ResultValue& value, TypedCounts& counts);
// The text itself, appended to `out`.
types::Result<void> append_typed_json(std::string& out, const execution::ResultValue& value, TypedCounts& counts);

}  // namespace qv::server
