#pragma once
// Reads that compute one row from constants (RETURN and WITH over literals,
// parameters, lists, maps, arithmetic, comparisons, indexes, slices and a
// few conversions) compile into one scalar value program; the backend runs
// it and its result cells become the row. Where the program's answer could
// differ from the host's the compiler declines (docs/resident.md).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_scalar.h"

namespace qv::cypher::resident {

struct CompiledResidentScalarValuePlan {
  std::vector<std::string> columns;
  execution::ResidentScalarProgramRequest request;
  // The texts the program received, by string identity.
  std::map<std::uint64_t, std::shared_ptr<const std::string>> strings;
  std::map<std::uint16_t, std::string> property_keys;
};

// None when the plan has no scalar program form. `parameters_read` receives
// the name of every parameter the compiler looked up, present or not.
types::Result<std::optional<CompiledResidentScalarValuePlan>> compile_literal_values(
    const PhysicalPlan& plan, const Parameters& parameters, std::set<std::string>* parameters_read = nullptr);

// One result cell of a completed program as a value; nothing in the tables
// is trusted.
types::Result<execution::ResultValue> decode_resident_scalar_cell(
    const execution::ResidentScalarProgramResult& result, std::uint16_t cell,
    const std::map<std::uint64_t, std::shared_ptr<const std::string>>& strings,
    const std::map<std::uint16_t, std::string>* property_keys, std::size_t depth);

// The family's place in the dispatcher: compile, run, check, publish.
types::Result<std::optional<ResidentReadOutput>> run_scalar_value_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& inputs,
                                                                       const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
