#pragma once
// The basic compiler's plans run on the backend: the compiled plan checked
// against the statement's store (which decides where the pipeline would
// answer differently from the host and declines), the backend pinned and
// checked to hold the statement's snapshot, the request run, its answer
// validated against the request and the store, and the rows published.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/resident/compile.h"
#include "cypher/resident/dispatch.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {

// What the basic compiler reads of the statement.
CompileInputs compile_inputs(const ResidentInputs& in);
// Whether the store's column kinds let the compiled pipeline give the
// host's answer (integer tests only over integer columns, and the like).
bool store_serves(const CompiledResidentPlan& plan, const graph::GraphStore& graph);
// The backend's image is the statement's own snapshot: the expected
// bookmark and the graph revision of the statement's store.
bool owns_snapshot(const execution::ExecutionBackend& backend, const ResidentInputs& in);
// The write families' form of that test: the pinned image's bookmark and
// graph revision (as the backend reports them, none where it holds no
// image) must be present and equal the statement's, else `message`
// (GPU_ADMISSION_FAILURE, which leaves the statement to the host).
types::Result<void> check_pinned_generation(const std::optional<types::Bookmark>& held_bookmark,
                                            const std::optional<std::uint64_t>& held_revision,
                                            const types::Bookmark& bookmark, std::uint64_t revision,
                                            const char* message);
types::Result<void> check_pinned_generation(const execution::ExecutionBackend& backend, const ResidentInputs& in,
                                            const char* message);
// The statement's project pinned on a backend whose image is the
// statement's snapshot and which keeps a reference image of it (the CPU
// reference form, which the Metal backend keeps beside its own); null when
// the backend cannot lend it so (the host answers). Checks
// cancellation and the deadline first.
types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_reference_snapshot(const ResidentInputs& in);
// The same for families that only send the pinned backend requests: its
// image may be in any form (a device's too).
types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_snapshot(const ResidentInputs& in);
// The backend a write statement is offered and its reference image of the
// statement's snapshot; none when no such backend is offered (the host
// answers). Pinning settles the image's held changes, so a family asks only
// once the statement's shape is its own.
struct WriteImage {
  const execution::ExecutionBackend* backend = nullptr;
  std::shared_ptr<const execution::ResidentReference> resident;
};
std::optional<WriteImage> write_image(const ResidentInputs& in);
// Rows with the named columns published as the host publishes them, as the
// family's answer with the plan's dependency stamps.
types::Result<ResidentReadOutput> publish_resident_rows(const PhysicalPlan& plan, const ResidentInputs& in,
                                                        const execution::ResultSink* sink, const GraphReadView& view,
                                                        std::span<const execution::Row> rows,
                                                        const std::vector<std::string>& names, ResidentFamily family);
// Values without entities, held column by column (column c's rows at
// [c * rows, (c + 1) * rows)), published as publish_resident_rows publishes
// the same values bound in rows: each column typed by its values, each value
// moved into its batch slot.
types::Result<ResidentReadOutput> publish_resident_columns(const PhysicalPlan& plan, const ResidentInputs& in,
                                                           const execution::ResultSink* sink,
                                                           std::vector<execution::ResultValue> values, std::size_t rows,
                                                           const std::vector<std::string>& names,
                                                           ResidentFamily family);
// The plan's dependency stamps at the versions the statement read.
TransactionDependencies stamp_dependencies(const PhysicalPlan& plan, const ResidentInputs& inputs);
// Rows of the plan's outputs published as the host publishes them.
types::Result<execution::QueryResult> render(std::span<const execution::Row> rows, const CompiledResidentPlan& plan,
                                             const GraphReadView& view, const ResidentInputs& inputs,
                                             const execution::ResultSink* sink);

// The start nodes (dense rows, in the pipeline's order) that a read plan of
// one node pattern and its filters selects on `backend`, each checked live
// and visible in the statement's graph; none when the basic compiler or the
// backend leaves the plan to the host.
types::Result<std::optional<std::vector<std::uint32_t>>> select_start_nodes(const PhysicalPlan& plan,
                                                                            const ResidentInputs& inputs,
                                                                            const execution::ExecutionBackend& backend);
// The same run, with the compiled request handed to `prepare` before it
// runs: it may attach a write to the request, or answer false to leave the
// plan to the host. The checked result; errors of the run other than
// GpuAdmissionFailure are returned as they are, for the caller to judge.
types::Result<std::optional<execution::ResidentNodePipelineResult>> run_selection_pipeline(
    const PhysicalPlan& plan, const ResidentInputs& inputs, const execution::ExecutionBackend& backend,
    const std::function<types::Result<bool>(execution::ResidentNodePipelineRequest&)>& prepare);

// A plain row pipeline's checked answer as columns, before any row is made:
// `sources[i]` is where the values of `compiled.outputs[i]` come from (node
// or relationship rows, checked live and visible in the statement's graph;
// a projected integer or null-test column; beside a relationship's rows,
// its property's integers or floats copied from the store), `rows` long
// each; `backend` is
// the pinned backend that ran it, its image the statement's snapshot.
// A float column copied from the store (a relationship's property), as
// the pipeline's integer columns are laid out.
struct PipelineFloats {
  std::vector<double> values;
  std::vector<std::uint8_t> valid;
};
struct PipelineSource {
  const std::vector<std::uint32_t>* rows = nullptr;
  const execution::ResidentI64Column* integers = nullptr;
  const execution::ResidentBooleanColumn* booleans = nullptr;
  const PipelineFloats* floats = nullptr;
};
struct PipelineColumns {
  const CompiledResidentPlan& compiled;
  std::span<const PipelineSource> sources;
  std::size_t rows = 0;
  const GraphReadView& view;
  const execution::ExecutionBackend& backend;
  // The view holds no changes of the statement's own, so a checked row's
  // property is its store column's value.
  bool store_only = false;
};
using PipelineColumnsConsumer = std::function<types::Result<std::optional<ResidentReadOutput>>(const PipelineColumns&)>;
// id(x) of a row of an id output; none for a null row (and for an identity
// beyond the integers, which the pipeline declines before it publishes).
std::optional<std::int64_t> entity_id(const ResidentOutput& o, std::uint32_t row, const GraphReadView& view);
// The value of a NullTest output at row `r`.
bool pipeline_null_test(const ResidentOutput& output, const PipelineSource& source, std::size_t r,
                        const GraphReadView& view);

// Whether the store keeps `property` of the entities of `properties` as
// integers of one kind (so a typed copy reads what the view reads).
bool keeps_integers(const graph::PropertyColumns& properties, types::PropertyId property);
// The integer `property` of the entity at each of `rows` (dense rows of the
// entities `properties` holds, null rows left null) into `out`, sized to
// the rows: at the positions `keep` names, or every position without it;
// zero and invalid elsewhere. Only where keeps_integers holds.
void gather_integer_property(const graph::PropertyColumns& properties, types::PropertyId property,
                             const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>* keep,
                             execution::ResidentI64Column& out);

// A plain row pipeline's columns published as the host publishes them (the
// rows at the positions `keep` names, in its order, when given; the first
// `shown` outputs), as `family`'s answer with the plan's dependency stamps.
types::Result<ResidentReadOutput> publish_pipeline_columns(const PhysicalPlan& plan, const PipelineColumns& columns,
                                                           const ResidentInputs& inputs,
                                                           const execution::ResultSink* sink, ResidentFamily family,
                                                           const std::vector<std::uint32_t>* keep = nullptr,
                                                           std::size_t shown = SIZE_MAX);

// With `consume`, a plain row pipeline's answer goes to it as columns and
// its answer is the plan's, so that a family reading the rows' values skips
// making and rendering rows; temporal and group pipelines publish rows.
types::Result<std::optional<ResidentReadOutput>> run_basic_plan(const PhysicalPlan& plan, const ResidentInputs& inputs,
                                                                const execution::ResultSink* sink,
                                                                const PipelineColumnsConsumer* consume = nullptr);

}  // namespace qv::cypher::resident
