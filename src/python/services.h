#pragma once
// The database stack an EmbeddedDatabase opens.

#include "embedded/core.h"

namespace qv::python {

// The database stack for one open; each call builds a new one.
embedded::CoreServices core_services();

}  // namespace qv::python
