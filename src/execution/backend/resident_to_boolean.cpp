#include "execution/backend/resident_to_boolean.h"

#include "execution/backend/execution_backend.h"
#include "types/ascii.h"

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

types::Result<std::vector<ResidentBooleanValue>> execute_cpu_to_boolean(const ResidentToBooleanRequest& request,
                                                                        const types::CancellationToken& cancel) {
  using Kind = ResidentScalarInput::Kind;
  if (cancel.is_cancelled()) return std::unexpected(backend_cancelled());
  std::vector<ResidentBooleanValue> out;
  out.reserve(request.inputs.size());
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return std::unexpected(backend_cancelled());
    const ResidentScalarInput& in = request.inputs[i];
    switch (in.kind) {
      case Kind::Null: out.push_back(ResidentBooleanValue::Null); break;
      case Kind::Boolean: out.push_back(in.boolean ? ResidentBooleanValue::True : ResidentBooleanValue::False); break;
      case Kind::String:
        // ASCII case folding only; no blanks trimmed, no other spelling.
        if (types::ascii_iequals(in.text, "true")) {
          out.push_back(ResidentBooleanValue::True);
        } else if (types::ascii_iequals(in.text, "false")) {
          out.push_back(ResidentBooleanValue::False);
        } else {
          out.push_back(ResidentBooleanValue::Null);
        }
        break;
      case Kind::Unsupported: out.push_back(ResidentBooleanValue::InvalidArgument); break;
    }
  }
  if (cancel.is_cancelled()) return std::unexpected(backend_cancelled());
  return out;
}

}  // namespace qv::execution
