#pragma once
// The MERGE of row-bound nodes on the device (`UNWIND $rows AS r MERGE
// (n:L {id: r.id}) [ON CREATE SET ...] [ON MATCH SET ...]`, one or several
// integer, float or text keys, constant or from the row). The device looks every row's
// first key up among the labelled nodes at once (node_key_lookup.h); the
// host checks the lookup's words, reads the further keys of the one
// candidate a row meets, meets the nodes earlier rows created, and builds
// the result the CPU reference builds (Metal-stamped). The caller runs the
// publication check and the write engine publishes, as for the host.
//
// Also the relationship MERGE between nodes earlier clauses bound (`MATCH
// (a:L {id: r.a}), (b {id: r.b}) MERGE (a)-[:T {w: r.w}]->(b)`, or node
// MERGEs before it): the node clauses as above, one lookup per scope, then
// the device walks each row's pair (pair_edge_lookup.h) and the host meets
// what the statement created, clause by clause as the reference runs them.

#include <memory>
#include <optional>
#include <span>

#include "execution/backend/resident_match_key.h"
#include "gpu/metal/node_key_lookup.h"
#include "types/error.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentMergeAnswer;
struct ResidentMergeAsk;
struct ResidentMergeRequest;
struct ResidentMergeResult;
struct ResidentReference;
}  // namespace qv::execution

namespace qv::gpu {

struct GpuResident;

// Requests the device does not carry are GpuAdmissionFailure: anything but
// one node MERGE, or node MATCH and MERGE clauses ending in a node MERGE or
// in one relationship MERGE; clauses before the UNWIND, keys of a MATCH or
// a relationship read from entities or computed, label items a later node
// clause would meet, and returned values computed or paths. A clause
// without keys meets every visible node of its labels; SET items that
// compute are checked on every row as they run, and those copying maps as
// the reference checks them, each clause once it ran.
types::Result<void> admit_metal_merge(const execution::ResidentMergeRequest& request);

// Runs an admitted, valid request over `image`, the device image of the
// request's generation, `reference` its host form (which stamps the reads
// and names the matched nodes' identities). Several stored nodes matching
// a row each bind a work row of their own, as the reference binds them. A
// row the device would answer unlike the host (a key that is null or
// neither a number, a text nor a Boolean, a stored key of another kind) is
// GpuAdmissionFailure: the host answers the statement. A stored key column
// of several of those kinds is looked up by each value's kind, and a key an
// index of the labels also answers is looked up among the node rows all the
// same (the index holds the same rows). A proposed identity the image holds
// is TransactionConflict, as for the reference; one past the identity space
// is ResultBudgetExceeded, naming the clause kind that made it. A stored
// entity the image names by row but not by identity is CorruptStorage.
types::Result<execution::ResidentMergeResult> execute_metal_merge(const tensor::MetalDevice& device,
                                                                  const execution::DeviceMemoryGovernor& governor,
                                                                  const GpuResident& image,
                                                                  const execution::ResidentReference& reference,
                                                                  const execution::ResidentMergeRequest& request,
                                                                  const types::CancellationToken& cancel);
// The same for a request `request.validate()` has accepted (the backend's
// write run checks each request before it runs): its fingerprint over
// every input row is not computed twice. Where `ask` wants the payload, it
// is what the device's packets say (merge_final_rows.h), and a packet's
// refusal is the run's error. `form`, where it holds `reference`, lets the
// answer keep the host lift's DETACH walks over it for the caller's check.
types::Result<execution::ResidentMergeAnswer> execute_validated_metal_merge(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, const execution::ResidentMergeRequest& request,
    const execution::ResidentMergeAsk& ask, const types::CancellationToken& cancel,
    std::shared_ptr<const execution::ResidentReference> form = nullptr);

namespace merge_programs {
// The stored candidates of `queries` in `scope` through the captured
// equality or range index of one of its labels on its property, ascending
// per query and checked against the image as a pass over the node rows
// would find them; none where no index answers them (the caller passes
// over the node rows). The row CREATE's keyed MATCH looks its keys up here
// too.
types::Result<std::optional<NodeKeyAnswers>> indexed_node_keys(const tensor::MetalDevice& device,
                                                               const execution::DeviceMemoryGovernor& governor,
                                                               const execution::ResidentReference& reference,
                                                               const NodeKeyScope& scope,
                                                               std::span<const execution::ResidentMatchKey> queries,
                                                               const types::CancellationToken& cancel);
}  // namespace merge_programs

}  // namespace qv::gpu
