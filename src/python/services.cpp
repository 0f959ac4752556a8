#include "python/services.h"

#include "embedded/database_core.h"

namespace qv::python {

embedded::CoreServices core_services() {
  // A fresh stack per open: the query engine keeps statistics per project it
  // has served, and a stack shared by every database of the process kept
  // each closed database's projects alive through them.
  return embedded::default_core_services();
}

}  // namespace qv::python
