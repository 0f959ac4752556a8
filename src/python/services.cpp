#include "python/services.h"

namespace qv::python {

const embedded::CoreServices& core_services() {
  static const embedded::CoreServices services{
      [](server::DatabaseSeed) -> types::Result<std::shared_ptr<embedded::CoreDatabase>> {
        return types::fail(types::ErrorCode::Internal, "the database stack is not linked into this module yet");
      },
      {}};
  return services;
}

}  // namespace qv::python
