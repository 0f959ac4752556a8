#pragma once
// Reads whose columns are Boolean expressions over constants (AND, OR, XOR,
// NOT, comparisons, IN, IS NULL, list predicates, over literals and
// parameters, through WITH and WHERE) compile into one Boolean program.
// Leading UNWINDs of Boolean lists give its input rows (one row without);
// the backend runs it and its output codes become the rows. Where the
// program's answer could differ from the host's the compiler declines
// (docs/resident.md).

#include <cstdint>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_boolean.h"

namespace qv::cypher::resident {

struct CompiledResidentBooleanPlan {
  std::vector<std::string> columns;
  execution::ResidentBooleanProgramRequest request;
};

// None when the plan has no literal Boolean program form; an error when the
// finished request fails validation, or ResultBudgetExceeded when an
// UNWIND's rows pass 64 bits or the row budget.
types::Result<std::optional<CompiledResidentBooleanPlan>> compile_literal_boolean(
    const PhysicalPlan& plan, const Parameters& parameters, std::uint64_t row_budget = UINT64_MAX);

struct CompiledResidentBooleanAggregatePlan {
  std::vector<std::string> columns;
  execution::ResidentBooleanAggregateProgramRequest request;
};

// Leading UNWINDs of Boolean lists, one projection of collect(x) items, and
// one of three-valued expressions over all/any/none/single(v IN c WHERE v)
// of the collected columns: a row program whose outputs are collected and
// reduced. None for any other shape; the UNWINDs' rows fail as the literal
// program's do, with the aggregate's texts.
types::Result<std::optional<CompiledResidentBooleanAggregatePlan>> compile_boolean_aggregate(
    const PhysicalPlan& plan, const Parameters& parameters, std::uint64_t row_budget = UINT64_MAX);

// A backend's answer before any row is published: for a program, one row
// an input row and one value an output (the columns', then the filters');
// for an aggregate, one row of one value a column.
types::Result<void> check_boolean_rows(const CompiledResidentBooleanPlan& program,
                                       const execution::ResidentBooleanProgramResult& result);
types::Result<void> check_boolean_aggregate_rows(const CompiledResidentBooleanAggregatePlan& program,
                                                 const execution::ResidentBooleanProgramResult& result);

types::Result<std::optional<ResidentReadOutput>> run_boolean_aggregate_plan(const PhysicalPlan& plan,
                                                                            const ResidentInputs& inputs,
                                                                            const execution::ResultSink* sink);

// The family's place in the dispatcher: compile, run, publish.
types::Result<std::optional<ResidentReadOutput>> run_boolean_plan(const PhysicalPlan& plan,
                                                                  const ResidentInputs& inputs,
                                                                  const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
