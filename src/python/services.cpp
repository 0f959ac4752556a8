#include "python/services.h"

#include <mutex>

#include "embedded/database_core.h"
#include "embedding/encoder_config.h"
#include "embedding/pinned_contract.h"
#include "types/mutex.h"

namespace qv::python {

namespace {

types::Mutex contract_mutex;
std::optional<embedding::PinnedModelContract> contract_override QV_GUARDED_BY(contract_mutex);

std::optional<embedding::Digest32> digest_from_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  embedding::Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

embedded::CoreServices core_services() {
  // A fresh stack per open: the query engine keeps statistics per project it
  // has served, and a stack shared by every database of the process kept
  // each closed database's projects alive through them.
  types::LockGuard lock(contract_mutex);
  if (contract_override) return embedded::core_services_with(*contract_override);
  return embedded::default_core_services();
}

std::optional<std::string> set_embedding_contract_for_testing(const std::optional<nlohmann::json>& contract) {
  if (!contract) {
    types::LockGuard lock(contract_mutex);
    contract_override.reset();
    return std::nullopt;
  }
  try {
    const nlohmann::json& j = *contract;
    embedding::PinnedModelContract c = embedding::PinnedModelContract::published();
    c.model_directory_name = j.at("model_directory_name").get<std::string>();
    c.revision = j.at("revision").get<std::string>();
    c.trust_anchors = j.at("trust_anchors").get<std::string>();
    auto config = embedding::BidirectionalEncoderConfig::parse(j.at("config_json").get<std::string>());
    if (!config) return "the contract's configuration is invalid: " + config.error();
    c.encoder_config = *config;
    c.tokenizer_vocab_size = j.at("tokenizer_vocab_size").get<std::uint64_t>();
    for (auto [key, artifact] :
         {std::pair{"weights", &c.weights}, std::pair{"config", &c.config}, std::pair{"tokenizer", &c.tokenizer}}) {
      const nlohmann::json& a = j.at(key);
      artifact->url = a.at("url").get<std::string>();
      artifact->file_name = a.at("file_name").get<std::string>();
      artifact->size = a.at("size").get<std::uint64_t>();
      const auto digest = digest_from_hex(a.at("sha256").get<std::string>());
      if (!digest) return std::string("the contract's ") + key + " digest is not 64 lower-case hex digits";
      artifact->sha256 = *digest;
    }
    types::LockGuard lock(contract_mutex);
    contract_override = std::move(c);
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    return std::string("the contract is incomplete: ") + e.what();
  }
}

}  // namespace qv::python
