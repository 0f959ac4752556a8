#include "python/services.h"

#include "embedded/database_core.h"

namespace qv::python {

const embedded::CoreServices& core_services() {
  static const embedded::CoreServices services{
      [](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<embedded::CoreDatabase>> {
        auto core = embedded::DatabaseCore::create(std::move(seed), nullptr);
        if (!core) return std::unexpected(core.error());
        return std::shared_ptr<embedded::CoreDatabase>(std::move(*core));
      },
      {}};
  return services;
}

}  // namespace qv::python
