#pragma once
// What the compilers ask of the road a backend is, in place of its kind:
// answered here from the kind, so that no compiler branches on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "execution/backend/execution_backend.h"

namespace qv::execution {

enum class ResidentMutationBackend : std::uint8_t;

// It runs the CPU reference of every program its families take, whatever
// the shape; a device runs programs of its own, which take fewer (the
// dispatcher leaves it plans of several aggregating projections, and offers
// it a pattern comprehension through the comprehension families alone).
bool runs_reference_programs(const ExecutionBackend& backend) noexcept;

// It admits each program's scratch itself and refuses, for the host, what it
// cannot hold (a device): a compiler sizes such a program by the statement's
// own row budget, not by the plan's estimate of that scratch.
bool admits_program_scratch(const ExecutionBackend& backend) noexcept;

// The words a device's node pipeline refusal of a shape it does not carry
// begins with (scratch it cannot hold is refused otherwise): a read so
// refused declines for its shape, not for its budget.
inline constexpr std::string_view kNodePipelineShapeRefusal = "the device node pipeline does not carry ";
bool is_node_pipeline_shape_refusal(const types::Error& e) noexcept;

// The completion its answers' receipts name; none where no family validates
// its answers.
std::optional<ResidentDeviceCompletion> receipt_completion(const ExecutionBackend& backend) noexcept;

// The road its write programs' results are checked for: the device's where
// its receipts name the device, else the CPU reference's.
ResidentMutationBackend mutation_road(const ExecutionBackend& backend) noexcept;

// The image its own read programs are compiled against: the reference form
// where it lends one to the read families, else the one its node mutation
// programs read (a device's, of the same generation).
std::shared_ptr<const ResidentReference> program_image(const ExecutionBackend& backend,
                                                       const types::ProjectId& project);

}  // namespace qv::execution
