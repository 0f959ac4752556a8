#include "python/services.h"

#include "embedded/database_core.h"

namespace qv::python {

const embedded::CoreServices& core_services() {
  static const embedded::CoreServices services = embedded::default_core_services();
  return services;
}

}  // namespace qv::python
