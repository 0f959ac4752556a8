#pragma once
// The rendering layer around the resident dispatcher: a few projections of
// entity metadata (labels(n), properties(n|r), 'k' IN keys(n)) are run as the
// entity itself, and the entity column the dispatcher publishes is turned
// into the value the user asked for. Every rendered column is checked
// against the shape the rewrite proved; a mismatch is CorruptStorage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "execution/result/query_result.h"
#include "execution/result/value.h"
#include "graph/catalog/name_catalog.h"

namespace qv::cypher::resident {

enum class ResidentRenderedProjection : std::uint8_t {
  Labels,
  NullableLabels,
  KeysMembership,
  NodeProperties,
  NullableNodeProperties,
  RelationshipProperties,
  NullableRelationshipProperties,
};

struct CompiledResidentRenderedOutput {
  std::string output_name;
  ResidentRenderedProjection projection = ResidentRenderedProjection::Labels;
  std::string key;  // KeysMembership only
  std::size_t column = 0;
};

struct CompiledResidentRenderedPlan {
  PhysicalPlan plan;
  std::vector<CompiledResidentRenderedOutput> outputs;
};

// The rewritten plan and what to render, or none when the plan is run as it
// is. Reads the plan and the catalog only.
std::optional<CompiledResidentRenderedPlan> compile_rendered_plan(const PhysicalPlan& plan,
                                                                  const graph::NameCatalog& catalog);

types::Result<void> render_resident_execution_output(execution::QueryResult& result,
                                                     std::span<const CompiledResidentRenderedOutput> outputs);
types::Result<void> render_resident_output_batch(execution::ResultBatch& batch,
                                                 const CompiledResidentRenderedOutput& output);
types::Result<execution::ResultValue> render_resident_node_labels(execution::ResultValue value, bool allow_null);

// A sink that renders each schema and batch before it hands it to `inner`;
// an item that fails to render is not forwarded. Borrows both arguments.
execution::ResultSink rendering_sink(const execution::ResultSink& inner,
                                     std::span<const CompiledResidentRenderedOutput> outputs);

}  // namespace qv::cypher::resident
