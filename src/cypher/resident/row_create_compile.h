#pragma once
// The row CREATE family: an optional UNWIND of a constant list (of scalars,
// range() of constants, or of maps as `UNWIND $rows AS r ... {k: r.k}`), node MATCHes
// (with keys of row values: `{id: r.id}`, `WHERE a.id = r.id`), CREATE
// clauses of nodes and relationships, SETs of created entities and of
// MATCHed nodes' properties, and then nothing, a RETURN of created
// properties and bound entities, or a short pipeline over the created entities (projection,
// modulo filter, SKIP, LIMIT, sum). It becomes a row mutation request of the
// CREATE body, run on the statement's pinned CPU backend and checked before
// the executor publishes it. docs/resident-mutations.md describes the
// records.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_mutation.h"

namespace qv::cypher::resident {

// The literals a written property may hold as the mutation records carry
// them (null, Boolean, integer, float, string); none for any other.
std::optional<types::ScalarValue> plain_literal_scalar(const LiteralValue& v);

// The unwound rows as input rows of the keys a program reads (slots of
// `keys`); none when the value is not a list of maps of plain scalars (the
// host reads other values in ways of its own).
std::optional<execution::ResidentRowMutationInputs> unwound_input_rows(const execution::ResultValue& value,
                                                                       const std::vector<std::string>& keys);

// The variable of a RETURN item `keys(v)` or `labels(v)` (`labels` set for
// the latter), which the publisher answers from the entity it publishes;
// none for any other item.
std::optional<std::string_view> row_create_entity_function(const Expression& e, bool& labels);

struct CompiledRowCreate {
  execution::ResidentRowCreateProgram program;
  execution::ResidentRowMutationInputs inputs;
  // A SET or REMOVE was folded into the CREATEs: the host indexes each
  // step's values, the program only the last.
  bool folds = false;
  // And a CREATE or folded SET wrote a list.
  bool folds_over_lists = false;
  // With it, the property slots some step gave a list, ascending.
  std::vector<std::uint16_t> list_properties;
};

// None declines: the plan is not this family's shape, or the program would
// answer other than the host. `row_budget` bounds the rows an UNWIND of
// range() makes, as it bounds the host's. A fired `cancel` (a cancel or the
// deadline) while the input rows are made declines too: the host, which
// polls as it goes, then ends the statement with the right error.
types::Result<std::optional<CompiledRowCreate>> compile_row_create(const PhysicalPlan& plan,
                                                                   const Parameters& parameters,
                                                                   const graph::NameCatalog& names,
                                                                   std::uint64_t row_budget = UINT64_MAX,
                                                                   const types::CancellationToken* cancel = nullptr);

// The statement a row mutation request is about to run for, as it stands.
struct RowMutationStatement {
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;  // the store's dense layout
  const graph::NameCatalog* names = nullptr;
  std::uint8_t visible_layers = 0;
  types::Layer write_layer = types::Layer::OBSERVED;
};

// Whether `request` still describes `statement`: the same project,
// bookmark, graph revision, dense layout, catalog generation and layers,
// and every name of its program resolving as it was recorded (absent and
// unrecorded, or present with the recorded id). Otherwise
// GPU_ADMISSION_FAILURE, which leaves the statement to the host.
types::Result<void> check_canonical_row_mutation(const execution::ResidentRowMutationRequest& request,
                                                 const RowMutationStatement& statement);

// False declines: the shape is not this family's, or the answer could
// differ from the host's, or the backend cannot serve it as asked. True
// leaves the checked answer in `out`, built where the caller keeps it (the
// payload is large and a one-row statement would pay for each move); on
// false or an error `out` holds nothing to publish.
types::Result<bool> run_row_create_plan(const PhysicalPlan& plan, const ResidentInputs& in, ResidentWriteOutput& out);

}  // namespace qv::cypher::resident
