#include "embedded/database.h"
#include "embedded/database_core.h"
#include "server/server/cypher_query_engine.h"

namespace qv::embedded {

CoreServices default_core_services() {
  return CoreServices{[](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<CoreDatabase>> {
                        return QV_TRY(DatabaseCore::create(std::move(seed),
                                                           std::make_shared<server::CypherQueryEngine>()));
                      },
                      {}};
}

EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> EmbeddedDatabase::open(EmbeddedOptions options) {
  return open(std::move(options), default_core_services());
}

}  // namespace qv::embedded
