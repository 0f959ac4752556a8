#pragma once
// The whole in-memory state of a database: its projects, their names, the
// applied log position and the retained results of idempotent requests.
// Shared parts are immutable once shared; a writer takes a private copy
// (reused in place while it is the only holder) before changing one.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cypher/bind/transaction_dependencies.h"
#include "graph/index/catalog.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/statistics.h"
#include "graph/persistent/pool_allocator.h"
#include "graph/store/graph_store.h"
#include "graph/temporal/store.h"
#include "server/broker/state.h"
#include "server/server/credentials.h"
#include "server/server/keyed_table.h"
#include "server/server/write_path.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

// A statement's read and write set, as the executor records it and the
// write's validation record carries it.
using cypher::DependencyStamp;
using cypher::EntityDependency;
using cypher::StampVersions;
using cypher::TransactionDependencies;

// Reuses the object in place when `p` is its only holder, else copies it
// (into the node pool: every write copies these and a later one frees them).
template <typename T>
T& make_unique_shared(std::shared_ptr<T>& p) {
  if (!p) {
    p = graph::make_pooled_shared<T>();
  } else if (p.use_count() != 1) {
    p = graph::make_pooled_shared<T>(*p);
  }
  return *p;
}

// A map that state versions share until one of them changes it: for what
// writes rarely change but every batch's copy of the state would copy.
template <typename K, typename V, typename Compare = std::less<>>
class SharedMap {
  using Map = std::map<K, V, Compare>;

 public:
  using const_iterator = typename Map::const_iterator;

  const_iterator begin() const noexcept { return map_ ? map_->cbegin() : none().cbegin(); }
  const_iterator end() const noexcept { return map_ ? map_->cend() : none().cend(); }
  template <typename Key>
  const_iterator find(const Key& k) const {
    return map_ ? map_->find(k) : none().cend();
  }
  template <typename Key>
  bool contains(const Key& k) const {
    return map_ && map_->contains(k);
  }
  template <typename Key>
  const V& at(const Key& k) const {
    if (!map_) throw std::out_of_range("shared map has no such key");
    return map_->at(k);
  }
  std::size_t size() const noexcept { return map_ ? map_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  template <typename... Args>
  auto emplace(Args&&... args) {
    return own().emplace(std::forward<Args>(args)...);
  }
  template <typename Key, typename Value>
  auto insert_or_assign(Key&& k, Value&& v) {
    return own().insert_or_assign(std::forward<Key>(k), std::forward<Value>(v));
  }
  template <typename Key>
  std::size_t erase(const Key& k) {
    return contains(k) ? own().erase(k) : 0;
  }
  void clear() noexcept { map_.reset(); }

 private:
  static const Map& none() noexcept {
    static const Map kEmpty;
    return kEmpty;
  }
  Map& own() {
    if (!map_) {
      map_ = std::make_shared<Map>();
    } else if (map_.use_count() != 1) {
      map_ = std::make_shared<Map>(*map_);
    }
    return *map_;
  }
  std::shared_ptr<Map> map_;  // null while empty
};

struct ProjectState {
  types::ProjectId id;
  std::string display_name;
  std::shared_ptr<graph::GraphStore> graph = std::make_shared<graph::GraphStore>();
  std::shared_ptr<graph::TemporalStore> temporal = std::make_shared<graph::TemporalStore>();
  std::shared_ptr<StampVersions> predicate_versions = std::make_shared<StampVersions>();
  std::shared_ptr<graph::IndexCatalog> indexes = std::make_shared<graph::IndexCatalog>();
  std::uint64_t next_node_id = 1;
  std::uint64_t next_edge_id = 1;
  std::uint64_t authority_revision = 0;
  // Planner statistics cache; not persisted, carried over by clone only when set.
  std::shared_ptr<const graph::StatisticsSnapshot> statistics;

  // Copies the plain fields, shares the stores.
  ProjectState clone() const { return *this; }
};

// The byte order of ProjectId's own comparison, on two 64-bit halves: the
// project map is searched on every write, and the bytewise comparison goes
// through a library call.
struct ProjectIdLess {
  static std::uint64_t half(const types::ProjectId& id, std::size_t at) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, id.uuid.bytes().data() + at, sizeof v);
    return __builtin_bswap64(v);
  }
  bool operator()(const types::ProjectId& a, const types::ProjectId& b) const noexcept {
    const std::uint64_t ha = half(a, 0);
    const std::uint64_t hb = half(b, 0);
    return ha != hb ? ha < hb : half(a, 8) < half(b, 8);
  }
};
// Its nodes are pooled: every batch's copy of the state copies the map.
using ProjectMap = std::map<types::ProjectId, std::shared_ptr<ProjectState>, ProjectIdLess,
                            graph::PoolAllocator<std::pair<const types::ProjectId, std::shared_ptr<ProjectState>>>>;

// What a readiness barrier waits for: a profile for a project.
struct ActivationSubject {
  types::ProjectId project;
  graph::Digest32 profile_hash{};
  friend bool operator==(const ActivationSubject&, const ActivationSubject&) = default;
};

// The embedding-profile activation in progress.
struct EmbeddingActivation {
  graph::EmbeddingProfile profile;
  ActivationSubject subject;
  bool ready = false;
  friend bool operator==(const EmbeddingActivation&, const EmbeddingActivation&) = default;
};

// The CBOR null every write without a broker reply answers, held once: most
// retained results share it.
const std::shared_ptr<const Bytes>& shared_null_response();
// A retained response: the shared null when it is one, else its own copy.
std::shared_ptr<const Bytes> shared_response(const Bytes& response);

struct RequestResultRecord {
  std::uint64_t index = 0;
  Checksum intent_digest{};
  // Never null. Shared, so that copying a table's leaf (every write copies
  // the leaves on its paths) copies no response.
  std::shared_ptr<const Bytes> response = shared_null_response();
  friend bool operator==(const RequestResultRecord& a, const RequestResultRecord& b) {
    return a.index == b.index && a.intent_digest == b.intent_digest && *a.response == *b.response;
  }
};

using RequestResults = KeyedTable<types::Uuid, RequestResultRecord>;
using RequestResultOrder = KeyedTable<std::uint64_t, types::Uuid>;

class DatabaseState {
 public:
  ProjectMap projects;
  SharedMap<std::string, types::ProjectId> names;  // name key -> id
  // The message broker: its tables share their pages, so a clone is cheap.
  broker::BrokerStateMachine broker;
  std::optional<EmbeddingActivation> embedding_activation;
  std::shared_ptr<const SecurityState> security = std::make_shared<const SecurityState>();
  types::Bookmark applied;
  std::shared_ptr<RequestResults> request_results = std::make_shared<RequestResults>();
  std::shared_ptr<RequestResultOrder> request_result_order = std::make_shared<RequestResultOrder>();
  std::uint64_t request_result_bytes = 0;
  std::optional<Checksum> last_payload_checksum;
  std::shared_ptr<const Bytes> last_response = std::make_shared<const Bytes>();

  // Copies the project map (projects stay shared) and shares the rest.
  DatabaseState clone() const { return *this; }

  const ProjectState* project(const types::ProjectId& id) const {
    auto it = projects.find(id);
    return it == projects.end() ? nullptr : it->second.get();
  }
  // The project's private copy, or null when absent.
  ProjectState* project_mut(const types::ProjectId& id);
};

// Brings the project's planner statistics cache up to date with its graph:
// counts refreshed in place when the cached snapshot is unshared, copied
// otherwise, computed afresh when unset.
void refresh_optimizer_statistics(ProjectState& project);

// Trimmed of Unicode white space at both ends, then fully lower-cased.
std::string project_name_key(std::string_view display_name);
// The name rule of created and renamed projects: at most 255 bytes, not
// blank, no character in U+0000..U+001F or U+007F..U+009F.
types::Result<void> check_project_name(std::string_view display_name);
// A new project's identifier, derived from the store identity and the
// request id so that a retried creation names the same project.
types::ProjectId derive_project_id(const std::array<std::uint8_t, 16>& store_id, const types::Uuid& request_id);

}  // namespace qv::server
