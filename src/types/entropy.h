#pragma once
// Random identities from the operating system's entropy source.

#include "types/error.h"
#include "types/ids.h"

namespace qv::types {

// A version-4 UUID from 16 bytes of OS entropy (getrandom); fails with an Io
// error when the source cannot deliver.
Result<Uuid> random_uuid_v4();

// The same from a per-thread buffer of OS entropy refilled 4 KiB at a time:
// request identities are made on every statement, and one system call each
// cost more than the rest of a point read's identity handling. The bytes are
// still the operating system's, each handed out once; a forked child refills
// before its first use, so parent and child never share one.
Result<Uuid> buffered_uuid_v4();

}  // namespace qv::types
