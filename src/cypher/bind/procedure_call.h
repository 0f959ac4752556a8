#pragma once
// Validation of a CALL clause against the stored table-backed procedures of
// a project and the built-in graph procedures. Pure: the binder, the host
// executor and the resident compilers all rely on the same answer.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "cypher/bind/binder.h"

namespace qv::cypher::procedure {

struct BuiltinProcedureSignature {
  std::string_view name;  // canonical, lower case
  std::vector<std::uint32_t> argument_counts;
  std::vector<std::string_view> outputs;
};

const std::vector<BuiltinProcedureSignature>& builtin_procedures();
const BuiltinProcedureSignature* find_builtin(std::string_view lower_name) noexcept;

struct Stored {
  const ProcedureDefinition* definition;
};
struct Builtin {
  const BuiltinProcedureSignature* signature;
};
using ValidatedProcedure = std::variant<Stored, Builtin>;

types::Result<ValidatedProcedure> validate_call(const CallClause& call, const ProcedureDefinitions* procedures,
                                                const Parameters* parameters);
types::Result<void> validate_known_argument(std::string_view procedure, const ProcedureField& field,
                                            const execution::ResultValue& value);

}  // namespace qv::cypher::procedure
