// The Metal backend's row CREATE: the program is admitted before the
// request is built, so that what the device does not carry costs the host
// nothing more; a MATCH by the rows' keys is looked up on the device then,
// so the request is sized by the nodes found and the run takes them; the
// scratch the run holds is reserved for it, and the caller checks the
// answer before the write engine publishes.

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_row_create_lookups.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/row_create_programs.h"

namespace qv::gpu {

using types::Result;

std::shared_ptr<const execution::ResidentReference> MetalBackend::row_mutation_image(
    const types::ProjectId& project) const {
  // Only a project with a device image: the program runs on the device.
  if (!device_image(project)) return {};
  return residents_->reference_image(project);
}

Result<execution::ResidentRowCreateLookups> MetalBackend::row_create_lookups(
    const execution::ResidentReference& image, const execution::ResidentRowCreateProgram& program,
    const execution::ResidentRowMutationInputs& inputs, std::uint8_t read_layers,
    const types::CancellationToken& cancel) const {
  QV_CHECK(admit_metal_row_create(program));
  if (!metal_row_create_matches(program)) return execution::ResidentRowCreateLookups(&image, nullptr, {});
  if (!image.image) return types::fail(types::ErrorCode::GpuAdmissionFailure, "Metal row CREATE MATCH has no image");
  GateHold hold(*gate_);
  const auto device_resident = device_image(image.image->project_id);
  if (!device_resident) return types::fail(not_resident(image.image->project_id));
  auto found = std::make_shared<MetalRowCreateLookups>(QV_TRY(lookup_metal_row_create_matches(
      device_, governor_, *device_resident, image, program, inputs, read_layers, cancel)));
  // Per MATCH the most nodes one input row binds, as the reference sizes
  // it: the image's rows for one without keys, and none at all where no
  // MATCH has keys.
  std::vector<std::uint64_t> fanout;
  bool keyed_match = false;
  for (const auto& keyed : found->matches) {
    keyed_match = keyed_match || !keyed.every;
    fanout.push_back(keyed.every ? image.node_count
                                 : std::min<std::uint64_t>(std::max<std::uint64_t>(keyed.most, 1), image.node_count));
  }
  if (!keyed_match) fanout.clear();
  return execution::ResidentRowCreateLookups::of_backend(&image, std::move(found), std::move(fanout));
}

Result<execution::ResidentRowMutationResult> MetalBackend::execute_row_mutation(
    const execution::CheckedRowMutationRequest& request, const execution::ResidentReference& image,
    const types::CancellationToken& cancel, const execution::ResidentRowCreateLookups* lookups) const {
  GateHold hold(*gate_);
  const auto device_resident = device_image(request->project);
  if (!device_resident) return types::fail(not_resident(request->project));
  std::optional<MetalRowCreateMatched> matched;
  if (metal_row_create_matches(*request->create.program)) {
    // The lookups made for this image, else made now.
    const auto* found = lookups ? static_cast<const MetalRowCreateLookups*>(lookups->backend_over(image)) : nullptr;
    MetalRowCreateLookups fresh;
    if (!found) {
      fresh =
          QV_TRY(lookup_metal_row_create_matches(device_, governor_, *device_resident, image, *request->create.program,
                                                 request->inputs(), request->read_layers, cancel));
      found = &fresh;
    }
    matched = QV_TRY(expand_metal_row_create_matches(*request, image, *found, cancel));
  }
  const MetalRowCreateMatched* bound = matched ? &*matched : nullptr;
  // One packet sizes the scratch and runs.
  const MetalRowCreatePacket packet = QV_TRY(encode_metal_row_create(*request, bound));
  const execution::ScratchReservation reservation =
      QV_TRY(governor_.reserve_scratch(metal_row_create_scratch_bytes(packet)));
  execution::ResidentRowMutationResult out =
      QV_TRY(execute_metal_row_create(device_, image, request, packet, cancel, bound));
  QV_CHECK(run_metal_row_create_continuation(device_, governor_, *request, cancel, out));
  return out;
}

}  // namespace qv::gpu
