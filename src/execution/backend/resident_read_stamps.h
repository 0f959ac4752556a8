#pragma once
// The layer and revision a resident write read each row at, so that the
// publication check can see whether the row changed before the write lands.

#include <span>

#include "execution/backend/resident_mutation.h"
#include "types/error.h"

namespace qv::execution {

struct ResidentReference;

// Gives each read its row's layer and revision in `image`, the overlay's
// where the row changed since the capture. A row the image does not hold is
// CorruptStorage: the run claimed a read of nothing.
types::Result<void> stamp_read_dependencies(const ResidentReference& image,
                                            std::span<ResidentMutationReadDependency> reads);

}  // namespace qv::execution
