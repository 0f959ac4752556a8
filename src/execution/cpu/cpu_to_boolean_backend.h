#pragma once
// toBoolean on the CPU backend: the scratch a device would need is admitted
// first, so both backends refuse the same requests.

#include "execution/backend/resident_to_boolean.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

types::Result<std::vector<ResidentBooleanValue>> execute_to_boolean(const CpuBackend& backend,
                                                                    const ResidentToBooleanRequest& request,
                                                                    const types::CancellationToken& cancel);

}  // namespace qv::execution
