#pragma once
// The typed-row compiler: a node scan with an optional integer filter, one
// projection of node properties and expressions over them, ORDER BY, SKIP and
// LIMIT become one typed row program request. Shapes outside that family,
// or whose answer could differ from the host's, give none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_row.h"

namespace qv::cypher::resident {

// One published column: a register value, or the entity of a binding.
struct CompiledResidentRowOutput {
  std::string name;
  bool is_scalar = true;
  execution::ResidentRowValueType value_kind = execution::ResidentRowValueType::Integer;
  execution::ResidentEntityBinding binding;  // entity outputs
  std::uint64_t column = 0;                  // scalar outputs: position in the projection list
};

struct CompiledResidentRowPlan {
  execution::ResidentRowProgramRequest request;
  std::vector<CompiledResidentRowOutput> outputs;
};

types::Result<std::optional<CompiledResidentRowPlan>> compile_resident_row(const PhysicalPlan& plan,
                                                                           const ResidentInputs& inputs);

}  // namespace qv::cypher::resident
