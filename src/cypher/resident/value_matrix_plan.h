#pragma once
// A one-hop match whose entities and some literals are put into one list,
// every ordered pair of distinct list positions of which is kept when its
// values satisfy one ordering comparison:
//
//   MATCH p = (a:L {k: 1})-[r]->(b) WITH [a, r, p, b, 1, 'x'] AS values
//   UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j
//   WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j
//   WITH lhs, rhs, lhs < rhs AS result WHERE result RETURN lhs, rhs
//
// runs as one node pipeline carrying a value matrix: the backend pairs each
// matched row with the qualifying index pairs, and the dispatcher renders
// each chosen list position (a literal, a node, the relationship or the
// path) in the host's row order.

#include <optional>
#include <string>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/compile.h"
#include "cypher/resident/dispatch.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/result/value.h"

namespace qv::cypher::resident {

// How one element of the literal list is rendered.
struct ResidentValueMatrixOutput {
  enum class Kind : std::uint8_t { Literal, Node, Relationship, Path };
  Kind kind = Kind::Literal;
  execution::ResultValue literal;          // Literal
  execution::ResidentNodeBinding binding;  // Node: Start or End
};

struct CompiledResidentValueMatrixPlan {
  execution::ResidentNodePipelineRequest request;
  std::vector<ResidentValueMatrixOutput> outputs;  // one per list element, in list order
  std::string left_column;
  std::string right_column;
};

// The literal as a value-matrix value; none for a value the matrix cannot
// hold (temporal values, byte strings, vectors, graph entities).
std::optional<execution::ResidentValueMatrixValue> resident_value_matrix_literal(const execution::ResultValue& v);

// None for any other shape; the only error is the program validator's. The
// match is lowered by the basic compiler (so column kinds decide integer
// predicates as they do there); a start or end property it would test by a
// property filter leaves the plan to the others.
types::Result<std::optional<CompiledResidentValueMatrixPlan>> compile_value_matrix(const PhysicalPlan& plan,
                                                                                   const CompileInputs& inputs);

// The backend's answer before any row is built: one step, one entry a row
// in each column, no other columns, no more rows than the budget and every
// index inside the list (else "inconsistent row columns"); then the
// pipeline's own rules, and every node and relationship live and visible.
types::Result<void> check_value_matrix_answer(const PhysicalPlan& plan, const CompiledResidentValueMatrixPlan& compiled,
                                              const GraphReadView& view,
                                              const execution::ResidentNodePipelineResult& result,
                                              std::uint64_t row_budget);

// The family's run: compile, pin, run, check the answer against the request
// and the statement's graph, publish the rows.
types::Result<std::optional<ResidentReadOutput>> run_value_matrix_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& inputs,
                                                                       const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
