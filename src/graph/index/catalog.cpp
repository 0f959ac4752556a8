#include "graph/index/catalog.h"

#include <algorithm>

#include "blake3.h"
#include "types/saturating.h"

namespace qv::graph {

using types::sat_add;

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::Rc;
using types::Result;

namespace {

constexpr std::string_view kStateNames[] = {"Populating", "Online", "Failed", "Dropping"};
constexpr std::string_view kKindNames[] = {"Equality", "Range", "Text", "Vector"};

bool reserved_name(std::string_view name) noexcept {
  return name == kSemanticNodes || name == kSemanticRelationships || name == kGraphSemantic;
}

bool has_label(const std::vector<LabelId>& labels, LabelId label) noexcept {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void hash_u64(blake3_hasher& h, std::uint64_t v) noexcept {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  blake3_hasher_update(&h, b, 8);
}
void hash_u8(blake3_hasher& h, std::uint8_t v) noexcept { blake3_hasher_update(&h, &v, 1); }
void hash_text(blake3_hasher& h, std::string_view s) noexcept {
  hash_u64(h, s.size());
  blake3_hasher_update(&h, s.data(), s.size());
}

std::vector<std::uint32_t> bitmap_rows(const RowBitmap& rows) {
  std::vector<std::uint32_t> out(rows.cardinality());
  if (!out.empty()) rows.toUint32Array(out.data());
  return out;
}

Result<void> limit_error(std::string_view label) {
  return types::fail(ErrorCode::ResultBudgetExceeded, "{} exceeds the device image limit", label);
}

// Appends one key's or term's bytes and rows to a flat image.
template <typename Bytes>
Result<void> push_image_entry(ScalarPostingImage& img, const Bytes& bytes, const RowBitmap& rows,
                              std::string_view bytes_label, std::string_view rows_label) {
  img.key_bytes.insert(img.key_bytes.end(), bytes.begin(), bytes.end());
  if (img.key_bytes.size() > UINT32_MAX) return limit_error(bytes_label);
  img.key_offsets.push_back(static_cast<std::uint32_t>(img.key_bytes.size()));
  const std::size_t at = img.posting_rows.size();
  if (rows.cardinality() > UINT32_MAX - at) return limit_error(rows_label);
  img.posting_rows.resize(at + rows.cardinality());
  if (!rows.isEmpty()) rows.toUint32Array(img.posting_rows.data() + at);
  img.posting_offsets.push_back(static_cast<std::uint32_t>(img.posting_rows.size()));
  return {};
}

// --- Stored form helpers

template <typename F>
cbor::DecodeResult<void> read_map_entries(cbor::Decoder& d, F&& on_entry) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  while (QV_TRY(d.next(seq))) QV_CHECK(on_entry());
  return {};
}

cbor::DecodeResult<std::size_t> read_unit_enum(cbor::Decoder& d, cbor::Names names) {
  std::size_t out = 0;
  QV_CHECK(cbor::read_enum(d, names, [&](std::size_t v, bool has_payload) -> cbor::DecodeResult<void> {
    out = v;
    if (has_payload) QV_CHECK(d.skip());
    return {};
  }));
  return out;
}

// Null or undefined (untagged) standing for an absent optional value.
cbor::DecodeResult<bool> take_absent(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.peek());
  if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
    QV_CHECK(d.read_null());
    return true;
  }
  return false;
}

Result<void> write_definition(cbor::Encoder& enc, const GraphIndexDefinition& def) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_field("name", def.name));
  QV_CHECK(enc.write_field("kind", graph_index_kind_name(def.kind)));
  QV_CHECK(enc.write_field("label", def.label.value));
  QV_CHECK(enc.write_text("properties"));
  QV_CHECK(enc.write_array_head(def.properties.size()));
  for (PropertyId p : def.properties) QV_CHECK(enc.write_uint(p.value));
  return enc.write_field("unique", def.unique);
}

cbor::DecodeResult<GraphIndexDefinition> read_definition(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"name", "kind", "label", "properties", "unique"};
  GraphIndexDefinition def;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: def.name = std::string(QV_TRY(d.read_text())); break;
      case 1: def.kind = static_cast<GraphIndexKind>(QV_TRY(read_unit_enum(d, kKindNames))); break;
      case 2: def.label = LabelId(QV_TRY(d.read_u64())); break;
      case 3: {
        cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) def.properties.emplace_back(QV_TRY(d.read_u64()));
        break;
      }
      default: def.unique = QV_TRY(d.read_bool()); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b01111));
  return def;
}

cbor::DecodeResult<IndexEntryRef> read_entry(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"definition", "state", "diagnostic", "runtime"};
  auto entry = IndexEntryRef::make();
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: entry->definition = QV_TRY(read_definition(d)); break;
      case 1: entry->state = static_cast<DerivedIndexState>(QV_TRY(read_unit_enum(d, kStateNames))); break;
      case 2:
        if (!QV_TRY(take_absent(d))) entry->diagnostic = std::string(QV_TRY(d.read_text()));
        break;
      default:
        if (!QV_TRY(take_absent(d))) entry->runtime = QV_TRY(RuntimeIndex::deserialize(d));
        break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b0011));
  return entry;
}

cbor::DecodeResult<EmbeddingIndexDefinition> read_embedding(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"name", "label", "source_property", "target_property", "model"};
  EmbeddingIndexDefinition e;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: e.name = std::string(QV_TRY(d.read_text())); break;
      case 1: e.label = LabelId(QV_TRY(d.read_u64())); break;
      case 2: e.source_property = PropertyId(QV_TRY(d.read_u64())); break;
      case 3: e.target_property = PropertyId(QV_TRY(d.read_u64())); break;
      default: e.model = std::string(QV_TRY(d.read_text())); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b11111));
  return e;
}

}  // namespace

std::string_view derived_index_state_name(DerivedIndexState state) noexcept {
  return kStateNames[static_cast<std::size_t>(state)];
}

// ---------------------------------------------------------------------------
// Keys of rows and lookups

namespace {

// One property's key stands alone; several make a composite key.
std::optional<IndexKey> key_of_parts(std::vector<IndexKey> keys) {
  if (keys.size() == 1) return std::move(keys[0]);
  return IndexKey::composite(std::move(keys));
}

}  // namespace

Result<std::optional<IndexKey>> composite_key(const IndexGraph& graph, std::uint32_t row,
                                              std::span<const PropertyId> properties) {
  std::vector<IndexKey> keys;
  keys.reserve(properties.size());
  for (PropertyId p : properties) {
    std::optional<types::ScalarValue> v = graph.node_property(row, p);
    if (!v || v->is_null()) return std::optional<IndexKey>();
    keys.push_back(QV_TRY(IndexKey::try_from(*v)));
  }
  return key_of_parts(std::move(keys));
}

Result<std::optional<IndexKey>> scalar_lookup_key(std::span<const PropertyId> properties,
                                                  const IndexBindings& bindings) {
  std::vector<IndexKey> keys;
  keys.reserve(properties.size());
  if (bindings.empty()) return types::fail(ErrorCode::Internal, "index value disappeared");
  for (PropertyId p : properties) {
    auto it = bindings.find(p);
    if (it == bindings.end()) return types::fail(ErrorCode::Internal, "index value disappeared");
    if (it->second.is_null()) return std::optional<IndexKey>();
    keys.push_back(QV_TRY(IndexKey::try_from(it->second)));
  }
  return key_of_parts(std::move(keys));
}

// ---------------------------------------------------------------------------
// Copy, generation, definitions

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

void IndexCatalog::put_embedding(EmbeddingIndexDefinition embedding) {
  invalidate_optimizer_generation();
  std::string name = embedding.name;
  embeddings_.insert_or_assign(std::move(name), std::move(embedding));
}

void IndexCatalog::put_entry(IndexEntryRef entry) {
  invalidate_optimizer_generation();
  std::string name = entry->definition.name;
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

std::array<std::uint8_t, 32> IndexCatalog::compute_generation() const {
  blake3_hasher h;
  blake3_hasher_init(&h);
  static constexpr char kTag[] = "index-generation-v1";  // 19 bytes and the terminating zero
  static_assert(sizeof kTag == 20);
  blake3_hasher_update(&h, kTag, sizeof kTag);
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
  if (profile_) blake3_hasher_update(&h, profile_->profile_hash.data(), profile_->profile_hash.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 32> IndexCatalog::optimizer_generation() const {
  if (generation_ready_.load(std::memory_order_acquire)) return generation_;
  std::lock_guard<std::mutex> lock(generation_mutex_);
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
  std::erase_if(vector_columns_, [&](const auto& kv) {
    return std::find(in_use.begin(), in_use.end(), kv.first) == in_use.end();
  });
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

// ---------------------------------------------------------------------------
// Population and maintenance

Result<Rc<RuntimeIndex>> IndexCatalog::build_runtime(const IndexGraph& graph,
                                                     const GraphIndexDefinition& def) const {
  const std::uint64_t rows = std::min<std::uint64_t>(graph.node_rows(), std::uint64_t{1} << 32);
  auto covered = [&](std::uint64_t r) {
    const auto row = static_cast<std::uint32_t>(r);
    return !graph.node_is_deleted(row) && has_label(graph.node_labels(row), def.label);
  };
  switch (def.kind) {
    case GraphIndexKind::Equality:
    case GraphIndexKind::Range: {
      // Rows are visited in ascending order, so each key's rows arrive sorted:
      // collect them per key and sort the keys once.
      std::vector<std::pair<IndexKey, std::uint32_t>> filed;
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (!covered(r)) continue;
        std::optional<IndexKey> key = QV_TRY(composite_key(graph, static_cast<std::uint32_t>(r), def.properties));
        if (key) filed.emplace_back(std::move(*key), static_cast<std::uint32_t>(r));
      }
      std::stable_sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<PostingMap<IndexKey>::Entry> entries;
      for (auto& [key, row] : filed) {
        if (entries.empty() || !(entries.back().key == key)) entries.push_back({std::move(key), RowBitmap()});
        entries.back().rows.add(row);
      }
      for (auto& e : entries) e.rows.runOptimize();
      ScalarPostings p;
      p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
      return def.kind == GraphIndexKind::Equality ? RuntimeIndex::equality(std::move(p)) : RuntimeIndex::range(std::move(p));
    }
    case GraphIndexKind::Text: {
      TextIndex building;
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (!covered(r)) continue;
        std::optional<types::ScalarValue> v = graph.node_property(static_cast<std::uint32_t>(r), def.properties[0]);
        if (!v || v->is_null()) continue;
        if (v->kind() != types::ValueKind::String)
          return types::fail(ErrorCode::QueryType, "text index encountered a non-string value");
        building.upsert(static_cast<std::uint32_t>(r), v->as_string().view());
      }
      return RuntimeIndex::text(fold_text_build(building));
    }
    case GraphIndexKind::Vector: {
      auto col = vector_columns_.find(def.properties[0]);
      if (col == vector_columns_.end())
        return types::fail(ErrorCode::EmbeddingProfileMismatch, "vector property has no canonical matrix");
      const VectorIndex& column = *col->second;
      Rc<IvfPqIndex> approximate;
      if (column.len() > 0) {
        IvfPqIndex built = QV_TRY(IvfPqIndex::build_with_kernel(column, ivf_config(column), cpu_ivfpq_build_kernel()));
        approximate = Rc<IvfPqIndex>::make(std::move(built));
      }
      return RuntimeIndex::vector(VectorRuntime{def.properties[0], std::move(approximate)});
    }
  }
  types::panic("index kind out of range");
}

Result<void> IndexCatalog::rebuild(const IndexGraph& graph, std::string_view name) {
  const IndexEntry* found = entry(name);
  if (found == nullptr) return types::fail(ErrorCode::IndexUnavailable, "index does not exist");
  const GraphIndexDefinition def = found->definition;
  invalidate_optimizer_generation();
  if (def.unique) {
    Rc<RuntimeIndex> runtime = QV_TRY(build_runtime(graph, def));
    QV_CHECK(validate_unique_runtime(*runtime));
    IndexEntry& e = entry_mut(name);
    e.runtime = std::move(runtime);
    e.state = DerivedIndexState::Online;
    e.diagnostic.reset();
    return {};
  }
  {
    IndexEntry& e = entry_mut(name);
    e.state = DerivedIndexState::Populating;
    e.diagnostic.reset();
    e.runtime.reset();
  }
  Result<Rc<RuntimeIndex>> built = build_runtime(graph, def);
  IndexEntry& e = entry_mut(name);
  if (!built) {
    e.state = DerivedIndexState::Failed;
    e.diagnostic = built.error().display();
    return {};
  }
  const PropertyId p = def.properties.empty() ? PropertyId() : def.properties[0];
  if (p.value == kSemanticNodesProperty || p.value == kSemanticRelationshipsProperty) {
    if (auto col = vector_columns_.find(p); col != vector_columns_.end()) semantic_built_slots_[p] = col->second->row_count();
  }
  e.runtime = std::move(*built);
  e.state = DerivedIndexState::Online;
  return {};
}

Result<void> IndexCatalog::rebuild_deferred(const IndexGraph& graph, std::string_view name) {
  if (name == kGraphSemantic) {
    QV_CHECK(rebuild_deferred(graph, kSemanticNodes));
    return rebuild_deferred(graph, kSemanticRelationships);
  }
  const IndexEntry* found = entry(name);
  if (found == nullptr) return types::fail(ErrorCode::IndexUnavailable, "index does not exist");
  if (found->definition.kind != GraphIndexKind::Vector) return rebuild(graph, name);
  invalidate_optimizer_generation();
  IndexEntry& e = entry_mut(name);
  e.state = DerivedIndexState::Populating;
  e.diagnostic.reset();
  return {};
}

void IndexCatalog::retry_failed_vectors() {
  for (auto& [name, e] : entries_) {
    if (e->definition.kind == GraphIndexKind::Vector && e->state == DerivedIndexState::Failed) {
      IndexEntry& m = e.make_mut();
      m.state = DerivedIndexState::Populating;
      m.diagnostic.reset();
    }
  }
  invalidate_optimizer_generation();
}

std::optional<std::pair<NodeWriteKind, types::NodeId>> node_write_of(const GraphMutation& mutation) noexcept {
  using Out = std::optional<std::pair<NodeWriteKind, types::NodeId>>;
  return std::visit(
      [](const auto& m) -> Out {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mutation::InsertNode>) {
          return std::pair{NodeWriteKind::Insert, m.input.id};
        } else if constexpr (std::is_same_v<M, mutation::SetNodeProperty> ||
                             std::is_same_v<M, mutation::AddNodeLabels> ||
                             std::is_same_v<M, mutation::RemoveNodeLabels>) {
          return std::pair{NodeWriteKind::Change, m.node};
        } else if constexpr (std::is_same_v<M, mutation::DeleteNode>) {
          return std::pair{NodeWriteKind::Delete, m.node};
        } else {
          return std::nullopt;
        }
      },
      mutation);
}

Result<void> IndexCatalog::before_graph_apply(const IndexGraph& graph, const GraphMutation& mutation) {
  const auto write = node_write_of(mutation);
  return write ? before_graph_apply(graph, write->first, write->second) : Result<void>();
}

Result<void> IndexCatalog::after_graph_apply(const IndexGraph& graph, const GraphMutation& mutation) {
  const auto write = node_write_of(mutation);
  return write ? after_graph_apply(graph, write->first, write->second) : Result<void>();
}

Result<void> IndexCatalog::before_graph_apply(const IndexGraph& graph, NodeWriteKind kind, types::NodeId node) {
  if (kind == NodeWriteKind::Insert) return {};
  const std::optional<std::uint32_t> row = graph.node_row(node);
  if (!row || graph.node_is_deleted(*row)) return {};
  return remove_node(graph, *row, kind == NodeWriteKind::Delete);
}

Result<void> IndexCatalog::after_graph_apply(const IndexGraph& graph, NodeWriteKind kind, types::NodeId node) {
  if (kind == NodeWriteKind::Delete) return {};
  const std::optional<std::uint32_t> row = graph.node_row(node);
  if (!row || graph.node_is_deleted(*row)) return {};
  return insert_node(graph, *row);
}

Result<void> IndexCatalog::remove_node(const IndexGraph& graph, std::uint32_t row, bool vectors) {
  const std::vector<LabelId> labels = graph.node_labels(row);
  for (auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || !e.runtime || !has_label(labels, e.definition.label)) continue;
    if (e.runtime->kind() == GraphIndexKind::Vector) continue;
    if (e.runtime->kind() == GraphIndexKind::Text) {
      ref.make_mut().runtime.make_mut().text_mut().remove(row);
      continue;
    }
    std::optional<IndexKey> key = QV_TRY(composite_key(graph, row, e.definition.properties));
    if (key) ref.make_mut().runtime.make_mut().scalar_mut().append(std::move(*key), row, false);
  }
  if (vectors) {
    // The row's id and revision as they stand before the deletion.
    const std::uint64_t entity = graph.node_id(row).value;
    const std::uint64_t version = graph.node_revision(row);
    for (const auto& [name, em] : embeddings_) {
      if (!has_label(labels, em.label)) continue;
      if (VectorIndex* column = vector_column_mut(em.target_property)) column->remove(entity, version);
    }
  }
  return {};
}

Result<void> IndexCatalog::insert_node(const IndexGraph& graph, std::uint32_t row) {
  const std::vector<LabelId> labels = graph.node_labels(row);
  for (auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || !e.runtime || !has_label(labels, e.definition.label)) continue;
    const GraphIndexKind kind = e.runtime->kind();
    if (kind == GraphIndexKind::Vector) continue;
    if (kind == GraphIndexKind::Text) {
      std::optional<types::ScalarValue> v = graph.node_property(row, e.definition.properties[0]);
      auto& text = ref.make_mut().runtime.make_mut().text_mut();
      if (v && v->kind() == types::ValueKind::String) {
        text.upsert(row, v->as_string().view());
      }
      continue;
    }
    std::optional<IndexKey> key = QV_TRY(composite_key(graph, row, e.definition.properties));
    if (!key) continue;
    if (kind == GraphIndexKind::Equality && e.definition.unique) {
      // Integer n and Float n.0 are one value for the constraint.
      if (std::optional<RowBitmap> rows = e.runtime->scalar().get(*key)) {
        for (std::uint32_t other : *rows) {
          if (other != row)
            return types::fail(ErrorCode::TransactionConflict, "node property uniqueness constraint was violated");
        }
      }
    }
    ref.make_mut().runtime.make_mut().scalar_mut().append(std::move(*key), row, true);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Embedding profile, embedding definitions, automatic semantic indexes

namespace {

bool is_default_model(std::string_view model) noexcept {
  static constexpr std::string_view kDefault = "default";
  if (model.size() != kDefault.size()) return false;
  for (std::size_t i = 0; i < model.size(); ++i) {
    char c = model[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDefault[i]) return false;
  }
  return true;
}

}  // namespace

bool IndexCatalog::embedding_profile_is_mutable() const noexcept {
  if (!embeddings_.empty() || !vector_columns_.empty()) return false;
  for (const auto& [name, e] : entries_) {
    if (e->definition.kind == GraphIndexKind::Vector) return false;
  }
  return true;
}

Result<void> IndexCatalog::activate_profile(const EmbeddingProfile& profile) {
  QV_CHECK(profile.validate());
  if (!profile_) {
    invalidate_optimizer_generation();
    profile_ = profile;
    return {};
  }
  if (*profile_ == profile) return {};
  if (!embedding_profile_is_mutable())
    return types::fail(ErrorCode::EmbeddingProfileImmutable, "project embedding profile is fixed by vector data or an index");
  invalidate_optimizer_generation();
  profile_ = profile;
  return {};
}

Result<void> IndexCatalog::initialize_semantic(const EmbeddingProfile& profile) {
  QV_CHECK(activate_profile(profile));
  static constexpr std::pair<std::string_view, std::uint64_t> kAutomatic[] = {
      {kSemanticNodes, kSemanticNodesProperty}, {kSemanticRelationships, kSemanticRelationshipsProperty}};
  for (const auto& [name, property_value] : kAutomatic) {
    const PropertyId property(property_value);
    if (const IndexEntry* e = entry(name)) {
      if (e->definition.properties.size() != 1 || e->definition.properties[0] != property)
        return types::fail(ErrorCode::QueryType, "automatic semantic index name is reserved");
      continue;
    }
    VectorIndex column = QV_TRY(VectorIndex::new_with_dtype(profile.dimension, profile.similarity, profile.dtype));
    vector_columns_.insert_or_assign(property, Rc<VectorIndex>::make(std::move(column)));
    auto e = IndexEntryRef::make();
    e->definition = {std::string(name), GraphIndexKind::Vector, LabelId(UINT64_MAX), {property}, false};
    e->state = DerivedIndexState::Populating;
    entries_.emplace(std::string(name), std::move(e));
  }
  invalidate_optimizer_generation();
  return {};
}

Result<void> IndexCatalog::create_embedding_with_vector_population(const IndexGraph& graph,
                                                                   EmbeddingIndexDefinition def,
                                                                   const EmbeddingProfile& profile,
                                                                   std::vector<EmbeddingRow> rows, bool populate) {
  if (reserved_name(def.name)) return types::fail(ErrorCode::QueryType, "automatic semantic index name is reserved");
  QV_CHECK(activate_profile(profile));
  if (entries_.contains(def.name)) return types::fail(ErrorCode::TransactionConflict, "index already exists");
  invalidate_optimizer_generation();
  if (!is_default_model(def.model))
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "only the active project embedding model is supported");
  if (!graph.label_name(def.label) || !graph.property_name(def.source_property) ||
      !graph.property_name(def.target_property))
    return types::fail(ErrorCode::QueryType, "embedding definition references unknown schema IDs");
  QV_CHECK(ensure_vector_property_available(def.target_property));
  auto col = vector_columns_.find(def.target_property);
  if (col == vector_columns_.end()) {
    VectorIndex fresh = QV_TRY(VectorIndex::new_with_dtype(profile.dimension, profile.similarity, profile.dtype));
    col = vector_columns_.emplace(def.target_property, Rc<VectorIndex>::make(std::move(fresh))).first;
  }
  VectorIndex& column = col->second.make_mut();
  for (const EmbeddingRow& row : rows) {
    const std::optional<std::uint32_t> r = graph.node_row(types::NodeId(row.entity_id));
    if (!r || graph.node_is_deleted(*r))
      return types::fail(ErrorCode::QueryType, "embedding row references a missing node");
    if (!has_label(graph.node_labels(*r), def.label))
      return types::fail(ErrorCode::QueryType, "embedding row does not match the declared label");
    QV_CHECK(column.upsert_quantized(row.entity_id, row.words, row.version));
  }
  auto e = IndexEntryRef::make();
  e->definition = {def.name, GraphIndexKind::Vector, def.label, {def.target_property}, false};
  e->state = DerivedIndexState::Populating;
  const std::string name = def.name;
  embeddings_.insert_or_assign(name, std::move(def));
  entries_.emplace(name, std::move(e));
  if (populate) return rebuild(graph, name);
  return {};
}

Result<void> IndexCatalog::rebind_shared_vectors(std::vector<SharedVectorBacking> backings) {
  if (backings.size() != vector_columns_.size())
    return types::fail(ErrorCode::CorruptStorage, "shared vector backing set is incomplete");
  // Every backing is checked before any column is re-pointed, so a refused
  // set leaves the catalog as it was.
  std::vector<decltype(vector_columns_)::iterator> targets;
  targets.reserve(backings.size());
  for (const SharedVectorBacking& b : backings) {
    auto col = vector_columns_.find(b.property);
    if (col == vector_columns_.end())
      return types::fail(ErrorCode::CorruptStorage, "shared vector backing targets an unknown property");
    const VectorIndex& current = *col->second;
    if (current.dimension() != b.dimension || current.entity_ids().len() != b.entity_ids.len() ||
        current.values().len() != b.values.len() || current.versions().len() != b.versions.len() ||
        current.active().len() != b.active.len())
      return types::fail(ErrorCode::CorruptStorage, "shared vector backing does not match the canonical vector column");
    // A column given twice leaves another without a backing.
    if (std::find(targets.begin(), targets.end(), col) != targets.end())
      return types::fail(ErrorCode::CorruptStorage, "shared vector backing set is incomplete");
    targets.push_back(col);
  }
  for (std::size_t i = 0; i < backings.size(); ++i) {
    SharedVectorBacking& b = backings[i];
    targets[i]->second.make_mut().rebind_rows(std::move(b.entity_ids), std::move(b.values), std::move(b.versions),
                                              std::move(b.active));
  }
  return {};
}

Result<void> IndexCatalog::apply_vector_mutations(std::span<const ResolvedVectorMutation> mutations) {
  for (const ResolvedVectorMutation& m : mutations) {
    VectorIndex* column = vector_column_mut(m.property);
    if (column == nullptr)
      return types::fail(ErrorCode::EmbeddingProfileMismatch, "resolved vector targets an undeclared vector property");
    if (m.kind == ResolvedVectorMutation::Kind::Remove) {
      column->remove(m.entity_id, m.revision);
    } else {
      QV_CHECK(column->upsert_quantized(m.entity_id, m.coordinates, m.revision));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Lookups, estimates, statistics

namespace {

bool applies(const IndexEntry& e, LabelId label, const IndexBindings& bindings) {
  if (e.state != DerivedIndexState::Online || e.definition.label != label) return false;
  if (e.definition.kind != GraphIndexKind::Equality && e.definition.kind != GraphIndexKind::Range) return false;
  for (PropertyId p : e.definition.properties) {
    if (!bindings.contains(p)) return false;
  }
  return true;
}

Result<const ScalarPostings*> scalar_runtime(const IndexEntry& e) {
  if (!e.runtime) return types::fail(ErrorCode::CorruptStorage, "ONLINE scalar index has no physical runtime");
  if (e.runtime->kind() != e.definition.kind || !e.runtime->is_scalar())
    return types::fail(ErrorCode::CorruptStorage, "scalar index definition and runtime kind differ");
  return &e.runtime->scalar();
}

Result<std::vector<std::uint32_t>> rows_of(const IndexEntry& e, const std::optional<IndexKey>& key) {
  if (!key) return std::vector<std::uint32_t>{};
  const ScalarPostings* p = QV_TRY(scalar_runtime(e));
  std::optional<RowBitmap> rows = p->get(*key);
  return rows ? bitmap_rows(*rows) : std::vector<std::uint32_t>{};
}

}  // namespace

Result<CandidateRows> IndexCatalog::equality_candidates(LabelId label, const IndexBindings& bindings) const {
  CandidateRows best;
  for (const auto& [name, ref] : entries_) {
    if (!applies(*ref, label, bindings)) continue;
    std::optional<IndexKey> key = QV_TRY(scalar_lookup_key(ref->definition.properties, bindings));
    std::vector<std::uint32_t> rows = QV_TRY(rows_of(*ref, key));
    if (!best || rows.size() < best->size()) best = std::move(rows);
  }
  return best;
}

Result<CandidateRows> IndexCatalog::equality_candidates_named(std::string_view name, LabelId label,
                                                              const IndexBindings& bindings) const {
  const IndexEntry* e = entry(name);
  if (e == nullptr || !applies(*e, label, bindings)) return CandidateRows();
  std::optional<IndexKey> key = QV_TRY(scalar_lookup_key(e->definition.properties, bindings));
  return CandidateRows(QV_TRY(rows_of(*e, key)));
}

Result<std::optional<std::pair<std::string, std::uint64_t>>> IndexCatalog::equality_candidate_estimate(
    LabelId label, const IndexBindings& bindings) const {
  std::optional<std::pair<std::string, std::uint64_t>> best;
  for (const auto& [name, ref] : entries_) {
    if (!applies(*ref, label, bindings)) continue;
    std::optional<IndexKey> key = QV_TRY(scalar_lookup_key(ref->definition.properties, bindings));
    std::uint64_t n = 0;
    if (key) {
      const ScalarPostings* p = QV_TRY(scalar_runtime(*ref));
      n = p->cardinality(*key);
    }
    if (!best || n < best->second) best = std::make_pair(name, n);
  }
  return best;
}

std::vector<OptimizerIndexStatistics> IndexCatalog::optimizer_statistics() const {
  std::vector<OptimizerIndexStatistics> out;
  for (const auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || !e.runtime) continue;
    OptimizerIndexStatistics s;
    s.name = name;
    s.properties = e.definition.properties;
    s.label = e.definition.label;
    s.kind = e.definition.kind;
    switch (e.runtime->kind()) {
      case GraphIndexKind::Equality:
      case GraphIndexKind::Range:
      case GraphIndexKind::Text: {
        const ScalarPostingShape shape = e.runtime->is_scalar() ? e.runtime->scalar().shape() : e.runtime->text().shape();
        s.distinct_keys = shape.distinct_keys;
        s.total_postings = shape.total_postings;
        s.max_postings = shape.max_postings;
        s.estimated_bytes = shape.estimated_bytes;
        break;
      }
      case GraphIndexKind::Vector: {
        const VectorRuntime& v = e.runtime->vector();
        if (auto col = vector_columns_.find(v.property); col != vector_columns_.end()) s.vector_count = col->second->len();
        s.candidate_budget = v.approximate ? v.approximate->config().candidate_budget : 0;
        // 17 bytes of row bookkeeping plus one 16-bit word per coordinate.
        const std::uint64_t per = profile_ ? 17 + 2 * std::uint64_t{profile_->dimension} : 17;
        std::uint64_t bytes = 0;
        s.estimated_bytes = __builtin_mul_overflow(s.vector_count, per, &bytes) ? UINT64_MAX : bytes;
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<VectorSearchSource> IndexCatalog::vector_search_source(std::string_view name) const {
  const IndexEntry* e = entry(name);
  if (e == nullptr || e->state != DerivedIndexState::Online || !e->runtime ||
      e->runtime->kind() != GraphIndexKind::Vector)
    return std::nullopt;
  auto col = vector_columns_.find(e->runtime->vector().property);
  if (col == vector_columns_.end()) return std::nullopt;
  return VectorSearchSource{col->second, e->runtime->vector().approximate};
}

Result<std::vector<ConstraintDescription>> IndexCatalog::constraint_definitions(const IndexGraph& graph) const {
  std::vector<ConstraintDescription> out;
  for (const auto& [name, e] : entries_) {
    if (!e->definition.unique) continue;
    const std::optional<std::string_view> label = graph.label_name(e->definition.label);
    if (!label) return types::fail(ErrorCode::CorruptStorage, "constraint label is missing");
    std::optional<std::string_view> property;
    if (!e->definition.properties.empty()) property = graph.property_name(e->definition.properties[0]);
    if (!property) return types::fail(ErrorCode::CorruptStorage, "constraint property is missing");
    out.push_back({e->definition.name, std::string(*label), std::string(*property)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Device image

Result<ScalarPostingImage> posting_device_image(const PostingMap<IndexKey>& postings) {
  ScalarPostingImage img;
  img.key_offsets.reserve(postings.size() + 1);
  img.posting_offsets.reserve(postings.size() + 1);
  img.key_offsets.push_back(0);
  img.posting_offsets.push_back(0);
  std::vector<std::uint8_t> scratch;
  for (const auto& e : postings.entries()) {
    scratch.clear();
    encode_compact_key(scratch, e.key);
    QV_CHECK(push_image_entry(img, scratch, e.rows, "index key bytes", "index postings"));
  }
  return img;
}

std::uint64_t DerivedIndexDeviceImage::resident_bytes() const noexcept {
  if (kind == GraphIndexKind::Vector) return approximate ? approximate->resident_bytes() : 0;
  std::uint64_t n = 0;
  n = sat_add(n, 4 * std::uint64_t{postings.key_offsets.size()});
  n = sat_add(n, postings.key_bytes.size());
  n = sat_add(n, 4 * std::uint64_t{postings.posting_offsets.size()});
  n = sat_add(n, 4 * std::uint64_t{postings.posting_rows.size()});
  return n;
}

Result<IndexDeviceImage> IndexCatalog::device_image() const {
  IndexDeviceImage img;
  img.vectors.reserve(vector_columns_.size());
  for (const auto& [property, column] : vector_columns_) img.vectors.push_back(QV_TRY(vector_device_image(property, *column)));
  for (const auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online) continue;
    if (!e.runtime) return types::fail(ErrorCode::CorruptStorage, "ONLINE index has no physical runtime");
    DerivedIndexDeviceImage d;
    d.name = name;
    d.kind = e.runtime->kind();
    switch (d.kind) {
      case GraphIndexKind::Equality:
      case GraphIndexKind::Range:
        d.postings = QV_TRY(posting_device_image(*e.runtime->scalar().materialized()));
        break;
      case GraphIndexKind::Text: {
        const PostingMapRef<std::string> folded = e.runtime->text().materialized_postings();
        d.postings.key_offsets.push_back(0);
        d.postings.posting_offsets.push_back(0);
        for (const auto& t : folded->entries())
          QV_CHECK(push_image_entry(d.postings, t.key, t.rows, "text-index terms", "text-index postings"));
        break;
      }
      case GraphIndexKind::Vector:
        d.property = e.runtime->vector().property;
        if (e.runtime->vector().approximate) d.approximate = QV_TRY(ivfpq_device_image(*e.runtime->vector().approximate));
        break;
    }
    img.indexes.push_back(std::move(d));
  }
  img.profile = profile_;
  return img;
}

// ---------------------------------------------------------------------------
// Stored form

Result<void> IndexCatalog::serialize(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_text("entries"));
  QV_CHECK(enc.write_map_head(entries_.size()));
  for (const auto& [name, e] : entries_) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(enc.write_map_head(4));
    QV_CHECK(enc.write_text("definition"));
    QV_CHECK(write_definition(enc, e->definition));
    QV_CHECK(enc.write_field("state", derived_index_state_name(e->state)));
    QV_CHECK(enc.write_field("diagnostic", e->diagnostic));
    QV_CHECK(enc.write_text("runtime"));
    if (e->runtime) {
      QV_CHECK(e->runtime->serialize(enc));
    } else {
      QV_CHECK(enc.write_null());
    }
  }
  QV_CHECK(enc.write_text("embeddings"));
  QV_CHECK(enc.write_map_head(embeddings_.size()));
  for (const auto& [name, em] : embeddings_) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(enc.write_map_head(5));
    QV_CHECK(enc.write_field("name", em.name));
    QV_CHECK(enc.write_field("label", em.label.value));
    QV_CHECK(enc.write_field("source_property", em.source_property.value));
    QV_CHECK(enc.write_field("target_property", em.target_property.value));
    QV_CHECK(enc.write_field("model", em.model));
  }
  QV_CHECK(enc.write_text("profile"));
  if (profile_) {
    QV_CHECK(profile_->encode(enc));
  } else {
    QV_CHECK(enc.write_null());
  }
  QV_CHECK(enc.write_text("vector_columns"));
  QV_CHECK(enc.write_map_head(vector_columns_.size()));
  for (const auto& [p, col] : vector_columns_) {
    QV_CHECK(enc.write_uint(p.value));
    QV_CHECK(col->encode(enc));
  }
  QV_CHECK(enc.write_text("semantic_built_slots"));
  QV_CHECK(enc.write_map_head(semantic_built_slots_.size()));
  for (const auto& [p, n] : semantic_built_slots_) {
    QV_CHECK(enc.write_uint(p.value));
    QV_CHECK(enc.write_uint(n));
  }
  return {};
}

cbor::DecodeResult<IndexCatalog> IndexCatalog::deserialize(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"entries", "embeddings", "profile", "vector_columns",
                                                "semantic_built_slots"};
  IndexCatalog c;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          std::string name(QV_TRY(d.read_text()));
          c.entries_.insert_or_assign(std::move(name), QV_TRY(read_entry(d)));
          return {};
        });
      case 1:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          std::string name(QV_TRY(d.read_text()));
          c.embeddings_.insert_or_assign(std::move(name), QV_TRY(read_embedding(d)));
          return {};
        });
      case 2:
        if (!QV_TRY(take_absent(d))) c.profile_ = QV_TRY(EmbeddingProfile::decode(d));
        return {};
      case 3:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          const PropertyId p(QV_TRY(d.read_u64()));
          c.vector_columns_.insert_or_assign(p, Rc<VectorIndex>::make(QV_TRY(VectorIndex::decode(d))));
          return {};
        });
      default:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          const PropertyId p(QV_TRY(d.read_u64()));
          c.semantic_built_slots_.insert_or_assign(p, QV_TRY(d.read_u64()));
          return {};
        });
    }
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b01011));
  return c;
}

}  // namespace qv::graph
