#pragma once
// Publication of resident writes (docs/resident-mutations.md).

#include "cypher/exec/operators.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/resident/dispatch.h"

namespace qv::cypher::exec {

// The statement's output from a checked row CREATE: every claimed node is
// inserted through the host's write primitives (names interned, properties
// validated, creation stamp), so the mutations, counters and read and write
// set are those a host CREATE yields.
// The intents' values are moved out of `write`.
types::Result<ExecutionOutput> publish_resident_row_create(const PhysicalPlan& plan,
                                                           resident::ResidentWriteOutput& write,
                                                           ExecutionContext& context,
                                                           const execution::ResultSink* sink);

// The statement's output from a checked node-pipeline SET/REMOVE: the
// selected nodes are filed as its reads and every intent is written as the
// host's SET or REMOVE writes its item (names interned, values validated,
// counters as the host counts), so mutations, counters and the read and
// write set are the host's.
types::Result<ExecutionOutput> publish_resident_node_mutation(const PhysicalPlan& plan,
                                                              resident::ResidentWriteOutput& write,
                                                              ExecutionContext& context,
                                                              const execution::ResultSink* sink);

// The statement's output from the checked requests of standalone CREATEs:
// each node is inserted through the host's write primitives, its names
// interned in the order the pattern writes them, so mutations, counters and
// the read and write set are those the host's CREATE yields; a RETURN is one
// row of the created nodes and their values.
types::Result<ExecutionOutput> publish_resident_create_nodes(const PhysicalPlan& plan,
                                                             resident::ResidentCreateNodesWrite& write,
                                                             ExecutionContext& context,
                                                             const execution::ResultSink* sink);

// One column a resident write returns: its name and one value per row.
struct ResidentOutputColumn {
  std::string name;
  std::vector<BindingValue> values;
};

// The rows a resident write leaves: `rows` rows without columns when it
// returns nothing, else one row per value of its checked output columns,
// which become the statement's columns as its RETURN would make them. The
// values are moved out of `columns`.
types::Result<Rows> resident_output_rows(std::vector<ResidentOutputColumn>& columns, std::size_t rows,
                                         ExecutionState& state);

// The statement's output once its writes are in `state`: the rows, the
// mutations, and the read and write set.
types::Result<ExecutionOutput> statement_output(const Rows& rows, ExecutionState& state, const GraphReadView& view,
                                                const TemporalReadView& temporal, const ExecutionContext& context,
                                                const execution::ResultSink* sink);

}  // namespace qv::cypher::exec
