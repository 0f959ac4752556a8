#pragma once
// MATCH ... OPTIONAL MATCH chains as one nullable relation request: the
// compiler of the shapes it takes (a node scan, then fixed-length pattern
// chains, each OPTIONAL MATCH null-extended as one atomic group) and the run
// on a pinned CPU backend, published in the host's row order with the host's
// property values.

#include <optional>
#include <string>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/resident_nullable_relation.h"
#include "execution/backend/resident_reference.h"

namespace qv::cypher::resident {

struct CompiledResidentNullableRelationOutput {
  std::string name;
  // What the backend's column for this output must carry.
  execution::ResidentNullableRelationOutputSource source;
  execution::ResidentNullableRelationSlot slot = 0;
  execution::ResidentNullableRelationBindingKind kind = execution::ResidentNullableRelationBindingKind::Node;
  std::optional<types::PropertyId> property;  // none: the entity itself
  bool unknown_property = false;              // a key the catalog does not know: always null
  // A value read from the entity on the statement's graph, as the host
  // reads it: its relationship type, or whether it carries every label (a
  // node) or has every type named (a relationship). Null for a null entity.
  // Id: the entity's identity, as id() gives it. Path: a one-hop path of
  // this column's start node and the next two columns' relationship and
  // end node, which are hidden.
  enum class Derived : std::uint8_t { None, Type, LabelTest, Id, Path };
  Derived derived = Derived::None;
  std::vector<std::string> names;  // LabelTest: the names tested
  bool hidden = false;             // a path's relationship or end node
  // The value comes from the result's typed column (a property whose
  // column holds one kind, or a conversion of one), not from the graph.
  bool typed = false;
};

struct CompiledResidentNullableRelationPlan {
  execution::ResidentNullableRelationRequest request;
  std::vector<CompiledResidentNullableRelationOutput> outputs;
};

// None when the plan is not of a shape this family takes; an error when it
// is but the request cannot be built. The image fixes the row and visible
// counts the request is sized for. A chain without an OPTIONAL MATCH is left
// to the node pipeline unless `plain_match` (a program that reads the
// relation's entities further).
types::Result<std::optional<CompiledResidentNullableRelationPlan>> compile_nullable_relation_plan(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image,
    bool plain_match = false);

// The widest text (bytes) a node (or relationship, `edge`) property of the
// image can read as: its base column and the overlay's values. None when
// the property holds anything but text, or text past 32 bits.
types::Result<std::optional<std::uint32_t>> resident_text_width(const execution::ResidentReference& image, bool edge,
                                                                types::PropertyId property,
                                                                const types::CancellationToken& cancel);

// One cell of a backend column as the result value it stands for: row
// `row` of the column, whose entity is `source_row` (the null row for
// none). A payload that breaks its form is a corrupt answer.
types::Result<execution::ResultValue> resident_nullable_output_value(
    const execution::ResidentNullableRelationOutputColumn& column, std::uint64_t row, std::uint32_t source_row,
    const GraphReadView& view);

// An entity a cell came from must be live in the statement's graph and in
// one of the plan's layers; the null row names none.
types::Result<void> check_resident_nullable_source_row(std::uint32_t source_row,
                                                       execution::ResidentNullableRelationBindingKind kind,
                                                       LayerMask visible, const GraphReadView& view);

// Runs a compiled plan on a backend pinned at the statement's snapshot:
// the request must still name the statement's graph and catalog and the
// pinned image must hold it; the answer is validated, checked against the
// compiled outputs and decoded into result columns.
types::Result<std::optional<ResidentReadOutput>> execute_resident_nullable_relation_plan(
    const PhysicalPlan& plan, const CompiledResidentNullableRelationPlan& compiled,
    const execution::ExecutionBackend& pinned, const ResidentInputs& in, const execution::ResultSink* sink);

types::Result<std::optional<ResidentReadOutput>> run_nullable_relation_plan(const PhysicalPlan& plan,
                                                                            const ResidentInputs& in,
                                                                            const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
