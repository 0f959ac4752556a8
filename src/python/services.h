#pragma once
// The database stack an EmbeddedDatabase opens.

#include "embedded/core.h"

namespace qv::python {

const embedded::CoreServices& core_services();

}  // namespace qv::python
