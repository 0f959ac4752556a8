#pragma once
// The entry a resident write passes on the CPU backend before it runs: the
// request checked, the project's image pinned at exactly the request's
// generation, and the run's scratch reserved.

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

// The image a write runs over, its scratch held for as long as this lives.
struct CpuWriteImage {
  std::shared_ptr<const ResidentReference> resident;
  ScratchReservation reservation;
};

// The checks of `cpu_write_image_at` on `image`, an image the caller took
// and holds for the run (GpuAdmissionFailure naming `family` when it is not
// at the request's generation), with the bytes `scratch(image)` asks for
// reserved for as long as the caller keeps the reservation (the request
// checked already).
template <typename Scratch>
types::Result<ScratchReservation> cpu_write_reserve_on(const CpuBackend& backend, const ResidentReference& image,
                                                       const ResidentWriteGeneration& g, std::string_view family,
                                                       const types::CancellationToken& cancel, Scratch&& scratch) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  if (!(image.bookmark == g.expected_bookmark) || image.graph_revision != g.expected_graph_revision ||
      image.layout_version != g.expected_layout_version)
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "resident {} targets a stale resident graph generation",
                       family);
  const std::uint64_t bytes = QV_TRY(scratch(image));
  return backend.governor().reserve_scratch(bytes);
}

// The project's image at exactly `generation`, with its scratch reserved.
template <typename Scratch>
types::Result<CpuWriteImage> cpu_write_image_at(const CpuBackend& backend, const ResidentWriteGeneration& g,
                                                std::string_view family, const types::CancellationToken& cancel,
                                                Scratch&& scratch) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  std::shared_ptr<const ResidentReference> resident = backend.resident(g.project);
  if (!resident) return types::fail(project_not_resident(g.project));
  ScratchReservation reservation =
      QV_TRY(cpu_write_reserve_on(backend, *resident, g, family, cancel, std::forward<Scratch>(scratch)));
  return CpuWriteImage{std::move(resident), std::move(reservation)};
}

// The same after `request.validate()`.
template <typename Request, typename Scratch>
types::Result<CpuWriteImage> cpu_write_image(const CpuBackend& backend, const Request& request, std::string_view family,
                                             const types::CancellationToken& cancel, Scratch&& scratch) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(request.validate());
  return cpu_write_image_at(backend, request.generation(), family, cancel, std::forward<Scratch>(scratch));
}

}  // namespace qv::execution
