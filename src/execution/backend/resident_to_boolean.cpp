#include "execution/backend/resident_to_boolean.h"

#include "execution/backend/execution_backend.h"

namespace qv::execution {

types::Result<std::uint64_t> to_boolean_scratch_bytes(const ResidentToBooleanRequest& request) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{request.inputs.size()}, std::uint64_t{3}, &bytes)) {
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "resident toBoolean scratch size overflow");
  }
  for (const auto& in : request.inputs) {
    if (in.kind == ResidentScalarInput::Kind::String && __builtin_add_overflow(bytes, in.text.size(), &bytes)) {
      return types::fail(types::ErrorCode::GpuAdmissionFailure, "resident toBoolean scratch size overflow");
    }
  }
  return bytes;
}

}  // namespace qv::execution
