#pragma once
// Random identities from the operating system's entropy source.

#include "types/error.h"
#include "types/ids.h"

namespace qv::storage {

// A version-4 UUID from 16 bytes of OS entropy (getrandom); fails with an Io
// error when the source cannot deliver.
types::Result<types::Uuid> random_uuid_v4();

}  // namespace qv::storage
