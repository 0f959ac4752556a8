#pragma once
// CPU reference execution of row mutations: proposes the identities and
// effects a request implies over one pinned resident image and returns them
// as claims for the publication check. Never changes the store.

#include <memory>
#include <span>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_row_create_lookups.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The lookups `ResidentRowCreateLookups` holds, made over `image` for a row
// CREATE program and its input rows.
types::Result<ResidentRowCreateLookups> make_cpu_row_create_lookups(const ResidentReference& image,
                                                                    const ResidentRowCreateProgram& program,
                                                                    const ResidentRowMutationInputs& inputs,
                                                                    std::uint8_t read_layers,
                                                                    const types::CancellationToken& cancel);

// The row CREATE body: MATCHes multiply the input rows into work rows, then
// every writing command creates one entity per work row.
// `lookups`, when made over `image` for this request's program and input
// rows, stand in for its MATCHes' own lookups.
types::Result<ResidentRowMutationResult> execute_cpu_row_create(const ResidentRowMutationRequest& request,
                                                                const ResidentReference& image,
                                                                const types::CancellationToken& cancel,
                                                                const ResidentRowCreateLookups* lookups = nullptr);

// The backend's row-mutation entry: validates the request, checks that the
// image is the request's generation, reserves the request's scratch for the
// run and executes its body.
types::Result<ResidentRowMutationResult> execute_cpu_row_mutation(const CpuBackend& backend,
                                                                  const ResidentRowMutationRequest& request,
                                                                  const types::CancellationToken& cancel);
// The same for a request already checked.
types::Result<ResidentRowMutationResult> execute_cpu_row_mutation(const CpuBackend& backend,
                                                                  const CheckedRowMutationRequest& request,
                                                                  const types::CancellationToken& cancel,
                                                                  const ResidentRowCreateLookups* lookups = nullptr);
// The same over `image`, the project's image the caller took for the
// request's target and holds for the run: it must be the request's
// generation, and the backend's images are not looked up again.
types::Result<ResidentRowMutationResult> execute_cpu_row_mutation(const CpuBackend& backend,
                                                                  const CheckedRowMutationRequest& request,
                                                                  const ResidentReference& image,
                                                                  const types::CancellationToken& cancel,
                                                                  const ResidentRowCreateLookups* lookups = nullptr);

// The node-pipeline mutation program over the start nodes a pipeline
// selected (dense rows of `image`, in selection order): per row, the commands
// in order, each reading what the row's earlier commands wrote, with the
// effect the host would find. A value the program cannot compute as the host
// does (an addition of anything but integers, an overflow) is
// GpuAdmissionFailure: the host answers the statement.
types::Result<node_mutation::ResidentMutationProgramResult> execute_cpu_mutation_program(
    const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
    std::span<const std::uint32_t> rows, const types::CancellationToken& cancel);
// The same with the pipeline's own counts for its receipts: the rows that
// entered its row filters and, per filter obligation, the rows the stage
// read and kept (one pair each, else Internal).
types::Result<node_mutation::ResidentMutationProgramResult> execute_cpu_mutation_program(
    const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
    std::span<const std::uint32_t> rows, std::uint64_t selection_input,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> filter_cardinalities,
    const types::CancellationToken& cancel);

// The rows a node pipeline bound, one entry per selected row in each column:
// the node columns (start, the intermediate nodes, the end node) and one
// relationship column per hop.
struct CpuMutationRows {
  std::vector<std::span<const std::uint32_t>> nodes;
  std::vector<std::span<const std::uint32_t>> relationships;
};

// The same over every binding of a path. An entity met on several rows is
// written as the host's SET writes it: row after row in the pipeline's
// order (the host's), each row reading what the rows before it left. A
// binding null on a row (kNullRow) is no attempt there and reads as null.
types::Result<node_mutation::ResidentMutationProgramResult> execute_cpu_mutation_program(
    const node_mutation::ResidentMutationProgram& program, const ResidentReference& image, const CpuMutationRows& rows,
    std::uint64_t selection_input, std::span<const std::pair<std::uint64_t, std::uint64_t>> filter_cardinalities,
    const types::CancellationToken& cancel);

}  // namespace qv::execution
