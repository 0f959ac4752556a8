#pragma once
// toBoolean requests: the inputs of a read's one toBoolean column, which the
// backend converts by the Cypher rules, one value per input.

#include <cstdint>
#include <string>
#include <vector>

#include "execution/backend/resident_boolean.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// One input value. Unsupported is any value toBoolean refuses (numbers,
// temporal values, lists, maps, graph values).
struct ResidentScalarInput {
  enum class Kind : std::uint8_t { Null, Boolean, String, Unsupported };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // for String
  friend bool operator==(const ResidentScalarInput&, const ResidentScalarInput&) = default;
};

struct ResidentToBooleanRequest {
  std::vector<ResidentScalarInput> inputs;
  friend bool operator==(const ResidentToBooleanRequest&, const ResidentToBooleanRequest&) = default;
};

// The scratch a run holds: 3 bytes per input and every text's bytes.
types::Result<std::uint64_t> to_boolean_scratch_bytes(const ResidentToBooleanRequest& request);

}  // namespace qv::execution
