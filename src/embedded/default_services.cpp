#include "embedded/database.h"
#include "embedded/database_core.h"
#include "embedding/local_embedding_model.h"
#include "embedding/model_install.h"
#include "server/server/cypher_query_engine.h"

namespace qv::embedded {

namespace {

embedding::EmbeddingDevice embedding_device(DeviceKind d) {
  switch (d) {
    case DeviceKind::Cpu: return embedding::EmbeddingDevice::Cpu;
    case DeviceKind::Metal: return embedding::EmbeddingDevice::Metal;
    case DeviceKind::Cuda: return embedding::EmbeddingDevice::Cuda;
    case DeviceKind::Auto: break;
  }
  return embedding::EmbeddingDevice::Auto;
}

}  // namespace

CoreServices core_services_with(embedding::PinnedModelContract contract) {
  auto engine = std::make_shared<server::CypherQueryEngine>();
  return CoreServices{[engine](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<CoreDatabase>> {
                        return QV_TRY(DatabaseCore::create(std::move(seed), engine));
                      },
                      // Install, load, warm up, then bind: the first error fails the start-up.
                      [engine, contract = std::move(contract)](const EmbeddedOptions& options,
                                                               CoreDatabase& core) -> types::Result<void> {
                        auto artifacts = QV_TRY(embedding::ensure_default_embedding_model(contract));
                        auto model = QV_TRY(embedding::LocalEmbeddingModel::load(
                            std::move(artifacts), embedding_device(options.device), options.device_ordinal, contract));
                        QV_CHECK(model->warm_up());
                        engine->bind_text_embedding(graph::TextEmbeddingRef(model));
                        // The database activates the model's profile and keeps the semantic
                        // indexes with it.
                        if (auto* database = dynamic_cast<DatabaseCore*>(&core)) {
                          QV_CHECK(database->database()->bind_text_embedding(graph::TextEmbeddingRef(model)));
                        }
                        return {};
                      }};
}

CoreServices default_core_services() { return core_services_with(embedding::PinnedModelContract::published()); }

EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> EmbeddedDatabase::open(EmbeddedOptions options) {
  return open(std::move(options), default_core_services());
}

}  // namespace qv::embedded
