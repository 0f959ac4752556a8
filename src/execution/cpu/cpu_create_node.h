#pragma once
// CPU reference of a standalone CREATE of one node: evaluates the request's
// property values (constants shared, temporal programs run, temporal lists
// encoded as list documents) and answers with the node it would insert and
// one receipt per obligation. Never changes the store or the image.

#include <cstdint>

#include "execution/backend/resident_create_node.h"
#include "execution/cpu/cpu_backend.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The backend's entry: validates the request, checks the project's image is
// the request's generation and does not hold the node's identity, reserves
// the request's scratch for the run and evaluates it.
types::Result<ResidentCreateNodeResult> execute_cpu_create_node_request(const CpuBackend& backend,
                                                                        const ResidentCreateNodeRequest& request,
                                                                        const types::CancellationToken& cancel);
// The same for a request the caller validated and keeps unchanged, stamping
// `fingerprint`: the request's fingerprint, which the caller computed once
// and checks the result against. The request is not validated again.
types::Result<ResidentCreateNodeResult> execute_cpu_create_node_request(
    const CpuBackend& backend, const ResidentCreateNodeRequest& request,
    const ResidentCreateNodeFingerprint& fingerprint, const types::CancellationToken& cancel);

// The same again with the request's scratch figure as the caller computed
// it for the unchanged request, answering into `out`: a result an earlier
// run left, whose lists keep their storage. On an error `out` is no answer.
types::Result<void> execute_cpu_create_node_request(const CpuBackend& backend, const ResidentCreateNodeRequest& request,
                                                    const ResidentCreateNodeFingerprint& fingerprint,
                                                    std::uint64_t scratch_bytes, const types::CancellationToken& cancel,
                                                    ResidentCreateNodeResult& out);

// The same for `resident`, the project's image the caller took from
// `backend` for this statement (and checked is the statement's): the image
// is not looked up again.
types::Result<void> execute_cpu_create_node_request(const CpuBackend& backend, const ResidentReference& resident,
                                                    const ResidentCreateNodeRequest& request,
                                                    const ResidentCreateNodeFingerprint& fingerprint,
                                                    std::uint64_t scratch_bytes, const types::CancellationToken& cancel,
                                                    ResidentCreateNodeResult& out);

// The evaluation alone, for a request that passed the entry's checks.
types::Result<ResidentCreateNodeResult> execute_cpu_create_node(const ResidentCreateNodeRequest& request,
                                                                const types::CancellationToken& cancel);

// One temporal property value.
types::Result<types::ScalarValue> execute_cpu_create_temporal(const ResidentCreateNodeTemporalSyntax& syntax,
                                                              const types::CancellationToken& cancel);

}  // namespace qv::execution
