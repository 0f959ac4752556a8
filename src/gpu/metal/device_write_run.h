#pragma once
// One device write's run (DELETE, MERGE): the request checked and admitted,
// the device held, then the program on the project's device image and that
// image's host form; a project without either is refused so that the host
// answers. The caller checks the answer before the write engine publishes.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_gate.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu {

// `reference()` gives the host form of the current generation; `execute`
// runs on the device image and that form. With `debug_env` set, the outcome
// goes to stderr, `describe` giving a success's line.
template <typename Request, typename Admit, typename Reference, typename Execute, typename Describe>
auto run_device_write(const MetalBackend& backend, const Request& request, const types::CancellationToken& cancel,
                      std::string_view what, const char* debug_env, Admit admit, Reference reference, Execute execute,
                      Describe describe)
    -> decltype(execute(std::declval<const GpuResident&>(), std::declval<const execution::ResidentReference&>())) {
  const auto run = [&]() -> decltype(execute(std::declval<const GpuResident&>(),
                                             std::declval<const execution::ResidentReference&>())) {
    QV_CHECK(request.validate());
    if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
    QV_CHECK(admit(request));
    GateHold hold(backend.gate());
    const std::shared_ptr<const GpuResident> image = current_device_image(backend, request.project);
    if (!image) return types::fail(project_not_metal_resident(request.project));
    const std::shared_ptr<const execution::ResidentReference> form = reference();
    if (!form)
      return types::fail(types::ErrorCode::GpuAdmissionFailure,
                         "Metal {} targets a different immutable resident generation", what);
    return execute(*image, *form);
  };
  auto result = run();
  if (std::getenv(debug_env) != nullptr) {
    if (result) {
      fmt::print(stderr, "Metal {}: {}\n", what, describe(*result));
    } else {
      fmt::print(stderr, "Metal {}: {}\n", what, result.error().message());
    }
  }
  return result;
}

}  // namespace qv::gpu
