#include "graph/index/catalog.h"

#include <algorithm>

#include "types/blake3_hash.h"
#include "graph/index/catalog_internal.h"
#include "types/blake3_le.h"

namespace qv::graph {

using catalog_detail::reserved_name;
using types::ErrorCode;
using types::PropertyId;
using types::Rc;
using types::Result;

namespace {

void hash_u64(types::Blake3& h, std::uint64_t v) noexcept { types::blake3_update_le(h, v); }
void hash_u8(types::Blake3& h, std::uint8_t v) noexcept { h.update(&v, 1); }
void hash_text(types::Blake3& h, std::string_view s) noexcept {
  hash_u64(h, s.size());
  h.update(s.data(), s.size());
}

}  // namespace

IndexCatalog::IndexCatalog(const IndexCatalog& o)
    : entries_(o.entries_),
      embeddings_(o.embeddings_),
      profile_(o.profile_),
      vector_columns_(o.vector_columns_),
      semantic_built_slots_(o.semantic_built_slots_) {
  // A computation in progress elsewhere is not waited for.
  if (o.generation_ready_.load(std::memory_order_acquire)) {
    generation_ = o.generation_;
    generation_ready_.store(true, std::memory_order_relaxed);
  }
}

IndexCatalog& IndexCatalog::operator=(const IndexCatalog& o) {
  if (this == &o) return *this;
  entries_ = o.entries_;
  embeddings_ = o.embeddings_;
  profile_ = o.profile_;
  vector_columns_ = o.vector_columns_;
  semantic_built_slots_ = o.semantic_built_slots_;
  const bool ready = o.generation_ready_.load(std::memory_order_acquire);
  if (ready) generation_ = o.generation_;
  generation_ready_.store(ready, std::memory_order_relaxed);
  return *this;
}

IndexEntry::IndexEntry() = default;
IndexEntry::IndexEntry(const IndexEntry& other) = default;
IndexEntry::IndexEntry(IndexEntry&& other) noexcept = default;
IndexEntry& IndexEntry::operator=(const IndexEntry& other) = default;
IndexEntry& IndexEntry::operator=(IndexEntry&& other) noexcept = default;
IndexEntry::~IndexEntry() = default;

const IndexEntry* IndexCatalog::entry(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.get();
}

IndexEntry& IndexCatalog::entry_mut(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) types::panicf("index entry `{}` vanished", name);
  return it->second.make_mut();
}

VectorIndex* IndexCatalog::vector_column_mut(PropertyId property) {
  auto it = vector_columns_.find(property);
  return it == vector_columns_.end() ? nullptr : &it->second.make_mut();
}

std::array<std::uint8_t, 32> IndexCatalog::compute_generation() const {
  types::Blake3 h;
  static constexpr char kTag[] = "index-generation-v1";  // 19 bytes and the terminating zero
  static_assert(sizeof kTag == 20);
  h.update(kTag, sizeof kTag);
  for (const auto& [name, e] : entries_) {
    hash_text(h, name);
    hash_u8(h, static_cast<std::uint8_t>(e->definition.kind));
    hash_u8(h, e->definition.unique ? 1 : 0);
    hash_u64(h, e->definition.label.value);
    hash_u64(h, e->definition.properties.size());
    for (PropertyId p : e->definition.properties) hash_u64(h, p.value);
    hash_u8(h, static_cast<std::uint8_t>(e->state));
  }
  for (const auto& [name, e] : embeddings_) {
    hash_text(h, name);
    hash_u64(h, e.label.value);
    hash_u64(h, e.source_property.value);
    hash_u64(h, e.target_property.value);
    hash_text(h, e.model);
  }
  if (profile_) h.update(profile_->profile_hash.data(), profile_->profile_hash.size());
  std::array<std::uint8_t, 32> out;
  h.finalize(out);
  return out;
}

std::array<std::uint8_t, 32> IndexCatalog::optimizer_generation() const {
  if (generation_ready_.load(std::memory_order_acquire)) return generation_;
  types::LockGuard lock(generation_mutex_);
  if (!generation_ready_.load(std::memory_order_relaxed)) {
    generation_ = compute_generation();
    generation_ready_.store(true, std::memory_order_release);
  }
  return generation_;
}

Result<void> IndexCatalog::ensure_vector_property_available(PropertyId property) const {
  for (const auto& [name, e] : entries_) {
    if (e->definition.kind == GraphIndexKind::Vector && !e->definition.properties.empty() &&
        e->definition.properties[0] == property)
      return types::fail(ErrorCode::TransactionConflict, "a vector index already owns this canonical vector property");
  }
  return {};
}

Result<void> IndexCatalog::create_with_vector_population(const IndexGraph& graph, GraphIndexDefinition def,
                                                         bool populate) {
  if (reserved_name(def.name)) return types::fail(ErrorCode::QueryType, "automatic semantic index name is reserved");
  if (def.name.empty() || def.name.size() > 255)
    return types::fail(ErrorCode::QueryType, "index name must contain 1..=255 bytes");
  bool known = graph.label_name(def.label).has_value() && !def.properties.empty();
  for (PropertyId p : def.properties) known = known && graph.property_name(p).has_value();
  if (!known) return types::fail(ErrorCode::QueryType, "index definition references unknown or empty schema targets");
  if ((def.kind == GraphIndexKind::Text || def.kind == GraphIndexKind::Vector) && def.properties.size() != 1)
    return types::fail(ErrorCode::QueryType, "text and vector indexes require exactly one property");
  if (def.unique && (def.kind != GraphIndexKind::Equality || def.properties.size() != 1))
    return types::fail(ErrorCode::QueryType, "a uniqueness constraint requires exactly one equality-indexed property");
  if (entries_.contains(def.name)) return types::fail(ErrorCode::TransactionConflict, "index already exists");
  invalidate_optimizer_generation();
  if (def.kind == GraphIndexKind::Vector) {
    if (!profile_)
      return types::fail(ErrorCode::EmbeddingProfileMismatch, "vector index requires a project embedding profile");
    // A stored profile is taken as read; one whose digest does not match its
    // fields must not gain an index.
    QV_CHECK(profile_->validate());
    QV_CHECK(ensure_vector_property_available(def.properties[0]));
    if (!vector_columns_.contains(def.properties[0])) {
      VectorIndex column =
          QV_TRY(VectorIndex::new_with_dtype(profile_->dimension, profile_->similarity, profile_->dtype));
      vector_columns_.emplace(def.properties[0], Rc<VectorIndex>::make(std::move(column)));
    }
  }
  if (def.unique) {
    Rc<RuntimeIndex> runtime = QV_TRY(build_runtime(graph, def));
    QV_CHECK(validate_unique_runtime(*runtime));
    auto e = IndexEntryRef::make();
    e->definition = std::move(def);
    e->state = DerivedIndexState::Online;
    e->runtime = std::move(runtime);
    std::string name = e->definition.name;
    entries_.emplace(std::move(name), std::move(e));
    return {};
  }
  auto e = IndexEntryRef::make();
  e->definition = def;
  e->state = DerivedIndexState::Populating;
  entries_.emplace(def.name, std::move(e));
  if (populate || def.kind != GraphIndexKind::Vector) return rebuild(graph, def.name);
  return {};
}

Result<void> IndexCatalog::drop_index(std::string_view name) {
  if (name == kSemanticRelationships || name == kGraphSemantic || name == kSemanticNodes)
    return types::fail(ErrorCode::QueryType,
                       "automatic semantic indexes are maintained with graph content and cannot be dropped");
  if (const IndexEntry* e = entry(name); e != nullptr && e->definition.unique)
    return types::fail(ErrorCode::QueryType, "an enforced uniqueness constraint must be removed with DROP CONSTRAINT");
  return remove_definition(name);
}

Result<void> IndexCatalog::remove_definition(std::string_view name) {
  invalidate_optimizer_generation();
  auto it = entries_.find(name);
  if (it == entries_.end()) return types::fail(ErrorCode::IndexUnavailable, "index does not exist");
  entries_.erase(it);
  if (auto em = embeddings_.find(name); em != embeddings_.end()) embeddings_.erase(em);
  std::vector<PropertyId> in_use;
  for (const auto& [n, e] : entries_) {
    if (e->definition.kind == GraphIndexKind::Vector && !e->definition.properties.empty())
      in_use.push_back(e->definition.properties[0]);
  }
  std::erase_if(vector_columns_,
                [&](const auto& kv) { return std::find(in_use.begin(), in_use.end(), kv.first) == in_use.end(); });
  return {};
}

std::vector<IndexStatus> IndexCatalog::statuses() const {
  std::vector<IndexStatus> out;
  out.reserve(entries_.size() + 1);
  for (const auto& [name, e] : entries_) out.push_back({name, e->definition.kind, e->state, e->diagnostic});
  const IndexEntry* nodes = entry(kSemanticNodes);
  const IndexEntry* rels = entry(kSemanticRelationships);
  if (nodes != nullptr && rels != nullptr) {
    DerivedIndexState state = DerivedIndexState::Populating;
    if (nodes->state == DerivedIndexState::Failed || rels->state == DerivedIndexState::Failed) {
      state = DerivedIndexState::Failed;
    } else if (nodes->state == DerivedIndexState::Online && rels->state == DerivedIndexState::Online) {
      state = DerivedIndexState::Online;
    }
    out.push_back({std::string(kGraphSemantic), GraphIndexKind::Vector, state,
                   nodes->diagnostic ? nodes->diagnostic : rels->diagnostic});
  }
  return out;
}

}  // namespace qv::graph
