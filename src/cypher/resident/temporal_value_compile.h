#pragma once
// Reads that only compute temporal values from constants (constructors,
// truncation, toString, comparisons, durations between values and their
// components) compile into one temporal value program; the backend runs it
// and its one row of outputs is the statement's answer. Where the program's
// answer could differ from the host's the compiler declines, and where a
// run meets an argument the host refuses the executor leaves the statement
// to the host, which reports its own error (docs/resident.md).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "cypher/resident/temporal_encoding.h"
#include "execution/backend/resident_temporal_value.h"

namespace qv::cypher::resident {

struct CompiledResidentTemporalValuePlan {
  std::vector<std::string> columns;
  execution::ResidentTemporalValueProgramRequest request;  // output k is column k
};

// The statement instant every zero-argument constructor of one compilation
// reads: taken from the statement's clock on first use, then fixed.
struct TemporalInstant {
  std::int64_t statement_clock = 0;  // nanoseconds since the epoch, as the host reads it
  std::optional<execution::temporal_input::Current> current;
  execution::temporal_input::Current get();
};

// What one lowering reads and builds. `substituted` is set when an argument
// encoding failed and its substitute bytes went into the program instead.
struct TemporalLowering {
  const Parameters& parameters;
  const TemporalScope& scope;
  TemporalInstant& instant;
  std::vector<execution::ResidentTemporalValueInvocation>& invocations;
  bool substituted = false;
};

// None when the plan has no temporal value program form; an error only for
// the program bounds and for a constructor map the host reads otherwise
// (GpuAdmissionFailure, which the dispatcher leaves to the host) and broken
// invariants.
types::Result<std::optional<CompiledResidentTemporalValuePlan>> compile_temporal_values(const PhysicalPlan& plan,
                                                                                        const Parameters& parameters,
                                                                                        std::int64_t statement_clock);

// Lowers one expression; the register that holds its value, or none when it
// has no program form (invocations its parts appended stay in the list).
types::Result<std::optional<std::uint16_t>> compile_temporal_value_expression(const Expression& e,
                                                                              TemporalLowering& lowering);
// A constructor call as one invocation, not yet appended; none for anything
// else.
std::optional<execution::ResidentTemporalValueInvocation> temporal_value_invocation(const Expression& e,
                                                                                    const Parameters& parameters,
                                                                                    const TemporalScope& scope,
                                                                                    bool* substituted = nullptr);
types::Result<std::uint16_t> append_temporal_value_invocation(
    std::vector<execution::ResidentTemporalValueInvocation>& invocations,
    execution::ResidentTemporalValueInvocation invocation);
// The kind of register `r` of the invocations so far.
types::Result<execution::ResidentTemporalRegisterKind> temporal_value_register_kind(
    const std::vector<execution::ResidentTemporalValueInvocation>& invocations, std::uint16_t r);

// Every parameter of a statement, kept with a compiled temporal program;
// none when they hold more than 1,024 values in all (past that, comparing
// them on every run costs more than compiling afresh).
using KeptTemporalParameters = std::vector<std::pair<std::string, execution::ResultValue>>;
std::optional<KeptTemporalParameters> keep_temporal_parameters(const Parameters& parameters);
// Bit for bit, so that no kept program answers for other parameter values.
bool same_temporal_parameters(const KeptTemporalParameters& kept, const Parameters& now);

// The family's place in the dispatcher: compile, run, check, publish.
types::Result<std::optional<ResidentReadOutput>> run_temporal_value_plan(const PhysicalPlan& plan,
                                                                         const ResidentInputs& inputs,
                                                                         const execution::ResultSink* sink);

// One output value checked against its register kind and decoded; `family`
// is the function of the invocation behind the register. An argument the
// program could not take (InvalidArgument) is the error the host's
// constructors of that family report for a malformed text.
types::Result<types::ScalarValue> decode_resident_temporal_value(const execution::ResidentTemporalValue& value,
                                                                 const execution::ResidentTemporalRegisterKind& kind,
                                                                 execution::ResidentTemporalValueFunction family);

}  // namespace qv::cypher::resident
