#include "cypher/view/graph_read_view.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "graph/persistent/id_rows.h"
#include "types/huge_pages.h"
#include "types/spare_storage.h"

namespace qv::cypher {

using graph::EdgeView;
using graph::NodeView;
using types::ErrorCode;
using types::Result;
using types::ValueKind;

namespace {

// The overlay arena's first block: a one-row write takes no more, a bulk
// CREATE's blocks grow geometrically from it.
constexpr std::size_t kOverlayArenaFirstBlock = 1024;

// The arena's blocks. A bulk DELETE or CREATE writes hundreds of megabytes of
// entries into fresh blocks once; on huge pages that is one fault per 2 MiB
// instead of one per 4 KiB, which was about a fifth of a ten-million-node DETACH
// DELETE's publication. Small blocks stay on the heap.
//
// A large block an arena releases is kept for the next arena that asks for
// its size (arenas grow through the same sizes, so the next bulk write of a
// like size asks for the same ones): its pages are still mapped, so the next
// statement writes them without faulting and without the kernel compacting
// memory to find fresh huge pages, which moved a ten-million-node DETACH
// DELETE by a factor of two. A kept block's pages are given to the kernel to
// take back under memory pressure (MADV_FREE): they count as available memory
// to whatever probes it, and a page taken back faults in again as a fresh one.
// The whole pages of a kept block, for the kernel to take back when memory
// runs short; the block stays mapped, its bytes no longer to be relied on.
void lend_pages(void* block, std::size_t bytes) noexcept {
#if defined(MADV_FREE)
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_FREE);
#else
  (void)block;
  (void)bytes;
#endif
}

class ArenaBlocks final : public std::pmr::memory_resource {
  static constexpr std::size_t kHugeFrom = std::size_t{8} << 20;
  static constexpr std::size_t kHugeAlign = std::size_t{2} << 20;
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 30;

  struct Kept {
    void* block = nullptr;
    std::size_t bytes = 0;
    std::size_t alignment = 0;
  };
  using KeptBlocks = types::SpareStorage<Kept, 16>;

  // Never destroyed: views may still go while statics are destroyed.
  static KeptBlocks& kept() noexcept {
    static KeptBlocks* blocks = new KeptBlocks(kKeptBytes);
    return *blocks;
  }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (bytes < kHugeFrom) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    if (auto k = kept().take([&](const Kept& b) { return b.bytes == bytes && b.alignment == alignment; }))
      return k->block;
    void* block = ::operator new(bytes, std::align_val_t{std::max(alignment, kHugeAlign)});
    types::advise_huge_pages(block, bytes);
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    if (bytes < kHugeFrom) return std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
    lend_pages(block, bytes);
    Kept k{block, bytes, alignment};
    if (kept().keep(k, bytes)) return;
    ::operator delete(block, std::align_val_t{std::max(alignment, kHugeAlign)});
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

std::pmr::memory_resource* arena_blocks() noexcept {
  static ArenaBlocks blocks;
  return &blocks;
}

std::unexpected<types::Error> node_missing() { return types::fail(ErrorCode::QueryType, "node does not exist"); }

std::optional<ScalarValue> non_null(std::optional<ScalarValue> v) {
  if (v && v->is_null()) return std::nullopt;
  return v;
}

// The overlay's answer for one property: the written value (none for a
// written null), else the store's value when the entity has a store row.
std::optional<ScalarValue> overlay_property(const OverlayProperties* overlay, const graph::PropertyColumns* store,
                                            std::uint32_t dense, PropertyId property) {
  if (overlay) {
    auto it = overlay->find(property);
    if (it != overlay->end()) return non_null(it->second);
  }
  if (!store) return std::nullopt;
  return non_null(store->get(dense, property));
}

// overlay_property without copying a String: the overlay's value or the
// store's dictionary entry lends its bytes.
bool overlay_property_ref(const OverlayProperties* overlay, const graph::PropertyColumns* store, std::uint32_t dense,
                          PropertyId property, value::ScalarRef& out) {
  if (overlay) {
    auto it = overlay->find(property);
    if (it != overlay->end()) {
      if (it->second.is_null()) return false;
      out.borrow(it->second);
      return true;
    }
  }
  if (!store) return false;
  if (const graph::TypedColumn* c = store->column(property)) {
    switch (c->kind()) {
      case graph::ColumnKind::Integer: {
        const auto& col = std::get<graph::IntegerColumn>(c->storage());
        if (!col.validity.is_set(dense)) return false;
        const std::int64_t* x = col.values.get(dense);
        if (x == nullptr) return false;
        out.set(ScalarValue::integer(*x));
        return true;
      }
      case graph::ColumnKind::String: {
        const auto& col = std::get<graph::StringColumn>(c->storage());
        if (!col.validity.is_set(dense)) return false;
        const std::uint32_t* id = col.values.get(dense);
        if (id == nullptr) return false;
        auto text = store->strings().resolve(*id);
        if (!text) return false;
        out.set_text(*text);
        return true;
      }
      default: break;
    }
  }
  auto v = store->get(dense, property);
  if (!v) return false;
  out.set(std::move(*v));
  return true;
}

ScalarKind kind_of(const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::Boolean: return ScalarKind::Boolean;
    case ValueKind::Integer: return ScalarKind::Integer;
    case ValueKind::Float: return ScalarKind::Float;
    case ValueKind::String: return ScalarKind::String;
    case ValueKind::Bytes: return ScalarKind::Bytes;
    case ValueKind::Date: return ScalarKind::Date;
    case ValueKind::LocalTime: return ScalarKind::LocalTime;
    case ValueKind::ZonedTime: return ScalarKind::ZonedTime;
    case ValueKind::LocalDateTime: return ScalarKind::LocalDateTime;
    case ValueKind::ZonedDateTime: return ScalarKind::ZonedDateTime;
    case ValueKind::Duration: return ScalarKind::Duration;
    case ValueKind::List: return ScalarKind::List;
    case ValueKind::Map: return ScalarKind::Map;
    case ValueKind::Null: break;
  }
  types::panic("a null value has no property kind");
}

}  // namespace

// ---------------------------------------------------------------------------
// Entity views

NodeId NodeReadView::id() const { return overlay_ ? overlay_->id : NodeView(*graph_, dense_).id(); }

std::span<const LabelId> NodeReadView::labels() const {
  return overlay_ ? overlay_->labels.span() : graph_->node_labels(dense_);
}

bool NodeReadView::has_label(LabelId label) const {
  auto l = labels();
  return std::find(l.begin(), l.end(), label) != l.end();
}

Layer NodeReadView::layer() const { return overlay_ ? overlay_->layer : NodeView(*graph_, dense_).layer(); }

std::uint64_t NodeReadView::revision() const {
  return overlay_ ? overlay_->revision : NodeView(*graph_, dense_).revision();
}

std::optional<ScalarValue> NodeReadView::property(PropertyId property) const {
  return overlay_property(overlay_ ? &overlay_->properties : nullptr, graph_ ? &graph_->nodes().properties : nullptr,
                          dense_, property);
}

bool NodeReadView::property_ref(PropertyId property, value::ScalarRef& out) const {
  return overlay_property_ref(overlay_ ? &overlay_->properties : nullptr,
                              graph_ ? &graph_->nodes().properties : nullptr, dense_, property, out);
}

std::vector<PropertyPair> NodeReadView::properties() const {
  std::vector<PropertyPair> stored;
  if (graph_) stored = NodeView(*graph_, dense_).properties();
  if (!overlay_) return stored;
  return merged_properties(std::move(stored), overlay_->properties);
}

EdgeId EdgeReadView::id() const { return overlay_ ? overlay_->id : EdgeView(*graph_, dense_).id(); }
NodeId EdgeReadView::source() const { return overlay_ ? overlay_->source : EdgeView(*graph_, dense_).source(); }
NodeId EdgeReadView::target() const { return overlay_ ? overlay_->target : EdgeView(*graph_, dense_).target(); }
RelationshipTypeId EdgeReadView::relationship_type() const {
  return overlay_ ? overlay_->relationship_type : EdgeView(*graph_, dense_).relationship_type();
}
Layer EdgeReadView::layer() const { return overlay_ ? overlay_->layer : EdgeView(*graph_, dense_).layer(); }
std::uint64_t EdgeReadView::revision() const {
  return overlay_ ? overlay_->revision : EdgeView(*graph_, dense_).revision();
}

std::optional<ScalarValue> EdgeReadView::property(PropertyId property) const {
  return overlay_property(overlay_ ? &overlay_->properties : nullptr, graph_ ? &graph_->edges().properties : nullptr,
                          dense_, property);
}

bool EdgeReadView::property_ref(PropertyId property, value::ScalarRef& out) const {
  return overlay_property_ref(overlay_ ? &overlay_->properties : nullptr,
                              graph_ ? &graph_->edges().properties : nullptr, dense_, property, out);
}

std::vector<PropertyPair> EdgeReadView::properties() const {
  std::vector<PropertyPair> stored;
  if (graph_) stored = EdgeView(*graph_, dense_).properties();
  if (!overlay_) return stored;
  return merged_properties(std::move(stored), overlay_->properties);
}

std::vector<PropertyPair> merged_properties(std::vector<PropertyPair> stored, const OverlayProperties& statement) {
  std::erase_if(stored, [&](const PropertyPair& p) { return statement.contains(p.first); });
  for (const auto& [id, value] : statement) {
    if (!value.is_null()) stored.emplace_back(id, value);
  }
  std::stable_sort(stored.begin(), stored.end(),
                   [](const PropertyPair& a, const PropertyPair& b) { return a.first < b.first; });
  return stored;
}

Result<OverlayProperties> normalized_properties(std::span<const PropertyPair> pairs,
                                                std::pmr::memory_resource* memory) {
  // Pairs in ascending order (what a created entity's usually are) are taken
  // as they come, without their NULLs; any other order is sorted.
  bool ascending = true;
  std::size_t nulls = 0;
  for (std::size_t i = 0; i < pairs.size() && ascending; ++i) {
    ascending = i == 0 || pairs[i - 1].first < pairs[i].first;
    nulls += pairs[i].second.is_null() ? 1 : 0;
  }
  if (ascending) {
    OverlayProperties::Entries kept(memory);
    kept.reserve(pairs.size() - nulls);
    for (const auto& pair : pairs) {
      if (!pair.second.is_null()) kept.push_back(pair);
    }
    return OverlayProperties::from_sorted(std::move(kept));
  }
  OverlayProperties::Entries sorted(pairs.begin(), pairs.end(), memory);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].first == sorted[i].first) {
      return types::fail(ErrorCode::InvalidData, "entity input contains a duplicate property");
    }
  }
  std::erase_if(sorted, [](const auto& p) { return p.second.is_null(); });
  return OverlayProperties::from_sorted(std::move(sorted));
}

namespace {

// Out-of-line lists live in the resource their vector uses, so each is
// released the way it was made, whichever resource that was.
template <typename List, typename... Args>
List* make_list(std::pmr::memory_resource* memory, Args&&... args) {
  return std::pmr::polymorphic_allocator<List>(memory).template new_object<List>(std::forward<Args>(args)...);
}

template <typename List>
void drop_list(List* list) noexcept {
  std::pmr::polymorphic_allocator<List>(list->get_allocator()).delete_object(list);
}

}  // namespace

OverlayProperties::OverlayProperties(std::initializer_list<value_type> entries) {
  for (const auto& [id, value] : entries) {
    if (!contains(id)) insert_or_assign(id, value);
  }
}

OverlayProperties::OverlayProperties(const OverlayProperties& other) {
  if (other.entries_) entries_ = make_list<Entries>(std::pmr::get_default_resource(), *other.entries_);
}

OverlayProperties& OverlayProperties::operator=(const OverlayProperties& other) {
  if (this != &other) *this = OverlayProperties(other);
  return *this;
}

void OverlayProperties::release() noexcept { drop_list(std::exchange(entries_, nullptr)); }

OverlayProperties OverlayProperties::from_sorted(Entries entries) {
  OverlayProperties out;
  if (!entries.empty()) out.entries_ = make_list<Entries>(entries.get_allocator().resource(), std::move(entries));
  return out;
}

OverlayProperties::const_iterator OverlayProperties::find(PropertyId id) const noexcept {
  const auto it = std::lower_bound(begin(), end(), id, [](const value_type& e, PropertyId v) { return e.first < v; });
  return it != end() && it->first == id ? it : end();
}

void OverlayProperties::insert_or_assign(PropertyId id, ScalarValue value, std::pmr::memory_resource* memory) {
  if (!entries_) entries_ = make_list<Entries>(memory);
  auto it = std::lower_bound(entries_->begin(), entries_->end(), id,
                             [](const value_type& e, PropertyId v) { return e.first < v; });
  if (it != entries_->end() && it->first == id) {
    it->second = std::move(value);
  } else {
    entries_->emplace(it, id, std::move(value));
  }
}

OverlayLabels::OverlayLabels(Own own)
    : list_{.own = make_list<Own>(own.get_allocator().resource(), std::move(own))}, owned_(true) {}

OverlayLabels OverlayLabels::shared(std::span<const LabelId> stored) {
  if (stored.size() > std::numeric_limits<std::uint32_t>::max()) types::panic("stored label list too long");
  OverlayLabels out;
  out.list_.stored = stored.data();
  out.size_ = static_cast<std::uint32_t>(stored.size());
  return out;
}

OverlayLabels::OverlayLabels(const OverlayLabels& other)
    : list_(other.list_), size_(other.size_), owned_(other.owned_) {
  if (owned_) list_.own = make_list<Own>(std::pmr::get_default_resource(), *other.list_.own);
}

OverlayLabels::Own& OverlayLabels::edit(std::pmr::memory_resource* memory) {
  if (!owned_) {
    list_.own = make_list<Own>(memory, list_.stored, list_.stored + size_);
    size_ = 0;
    owned_ = true;
  }
  return *list_.own;
}

void OverlayLabels::release() noexcept {
  drop_list(list_.own);
  list_.stored = nullptr;
  owned_ = false;
}

// What the overlay writes for every entry a statement touches; a bulk DELETE
// makes millions of them.
static_assert(sizeof(OverlayNode) <= 48 && sizeof(OverlayEdge) <= 56);

void validate_overlay_property(std::map<PropertyId, ScalarKind>& kinds, PropertyId property, const ScalarValue& value) {
  if (value.is_null()) return;
  ScalarKind k = kind_of(value);
  // try_emplace: emplace would make (and drop) a node for every write of a
  // property already seen.
  auto [it, inserted] = kinds.try_emplace(property, k);
  if (!inserted && it->second != k) it->second = ScalarKind::Mixed;
}

// ---------------------------------------------------------------------------
// Lookups

GraphReadView::GraphReadView(const GraphStore& graph)
    : memory_(std::make_unique<std::pmr::monotonic_buffer_resource>(kOverlayArenaFirstBlock, arena_blocks())),
      graph_(&graph),
      catalog_(&graph.catalog()),
      next_label_(graph.catalog().next_label()),
      next_property_(graph.catalog().next_property()),
      next_relationship_type_(graph.catalog().next_relationship_type()),
      nodes_(memory_.get()),
      node_dense_by_id_(memory_.get()),
      edges_(memory_.get()),
      edge_dense_by_id_(memory_.get()),
      revision_(graph.revision()),
      mutation_revision_(graph.revision()) {}

bool GraphReadView::live_store_node_row(std::uint64_t row) const {
  return row < graph_->node_rows() && !graph_->node_is_deleted(static_cast<std::uint32_t>(row));
}

bool GraphReadView::live_store_edge_row(std::uint64_t row) const {
  return row < graph_->edge_rows() && !graph_->edge_is_deleted(static_cast<std::uint32_t>(row));
}

std::optional<NodeReadView> GraphReadView::node_dense(std::uint32_t dense) const {
  if (const OverlayNode* entry = nodes_.get(dense)) {
    if (entry->deleted) return std::nullopt;
    return NodeReadView(entry, live_store_node_row(dense) ? graph_ : nullptr, dense);
  }
  if (!live_store_node_row(dense)) return std::nullopt;
  return NodeReadView(nullptr, graph_, dense);
}

GraphReadView::NodeStamps::NodeStamps(const GraphReadView& view)
    : view_(&view),
      rows_(view.graph_->node_rows()),
      ids_(view.graph_->nodes().ids),
      layers_(view.graph_->nodes().layers),
      revisions_(view.graph_->nodes().revisions) {}

GraphReadView::LiveEdges::LiveEdges(const GraphReadView& view)
    : view_(&view),
      edge_rows_(view.graph_->edge_rows()),
      node_rows_(view.graph_->node_rows()),
      sources_(view.graph_->edges().sources),
      targets_(view.graph_->edges().targets) {}

bool GraphReadView::NodeStamps::at_slow(std::uint32_t dense, NodeStamp& out) const {
  if (const OverlayNode* entry = view_->nodes_.get(dense)) {
    if (entry->deleted) return false;
    out = NodeStamp{entry->id, entry->layer, entry->revision};
    return true;
  }
  if (!view_->live_store_node_row(dense)) return false;
  const NodeId* id = ids_.get(dense);
  const Layer* layer = layers_.get(dense);
  const std::uint64_t* revision = revisions_.get(dense);
  if (id == nullptr || layer == nullptr || revision == nullptr) {
    // An element the columns lack: the row's own reads fail as node_dense's.
    const graph::NodeView row(*view_->graph_, dense);
    out = NodeStamp{row.id(), row.layer(), row.revision()};
    return true;
  }
  out = NodeStamp{*id, *layer, *revision};
  return true;
}

std::optional<std::uint32_t> GraphReadView::node_dense_of(NodeId id) const {
  if (auto dense = node_dense_by_id_.find(id)) return dense;
  return graph_->node_row(id);
}

std::optional<NodeReadView> GraphReadView::node(NodeId id) const {
  if (auto dense = node_dense_by_id_.find(id)) return node_dense(*dense);
  auto row = graph_->node_row(id);
  if (!row || !live_store_node_row(*row)) return std::nullopt;
  return node_dense(*row);
}

std::optional<EdgeReadView> GraphReadView::edge_dense(std::uint32_t dense) const {
  if (const OverlayEdge* entry = edges_.get(dense)) {
    const OverlayEdge& e = *entry;
    if (e.deleted || !node(e.source) || !node(e.target)) return std::nullopt;
    return EdgeReadView(&e, live_store_edge_row(dense) ? graph_ : nullptr, dense);
  }
  if (!live_store_edge_row(dense)) return std::nullopt;
  // An unchanged store relationship's endpoints are store rows; a row is the
  // node's dense index, so no id lookup is needed.
  if (!node_dense(graph_->edges().source_at(dense)) || !node_dense(graph_->edges().target_at(dense))) {
    return std::nullopt;
  }
  return EdgeReadView(nullptr, graph_, dense);
}

std::optional<EdgeReadView> GraphReadView::edge(EdgeId id) const {
  if (auto dense = edge_dense_by_id_.find(id)) return edge_dense(*dense);
  auto row = graph_->edge_row(id);
  if (!row || !live_store_edge_row(*row)) return std::nullopt;
  return edge_dense(*row);
}

bool GraphReadView::node_dense_was_deleted(std::uint32_t dense) const {
  const OverlayNode* entry = nodes_.get(dense);
  return entry && entry->deleted;
}

bool GraphReadView::deleted_edge_relationship_type(std::uint32_t dense) const {
  const OverlayEdge* entry = edges_.get(dense);
  return entry && entry->deleted;
}

std::optional<LabelId> GraphReadView::label(std::string_view name) const {
  if (auto it = label_ids_.find(name); it != label_ids_.end()) return it->second;
  return catalog_->label_id(name);
}

std::optional<PropertyId> GraphReadView::property(std::string_view name) const {
  if (auto it = property_ids_.find(name); it != property_ids_.end()) return it->second;
  return catalog_->property_id(name);
}

std::optional<RelationshipTypeId> GraphReadView::relationship_type(std::string_view name) const {
  if (auto it = relationship_type_ids_.find(name); it != relationship_type_ids_.end()) return it->second;
  return catalog_->relationship_type_id(name);
}

std::optional<std::string_view> GraphReadView::label_name(LabelId id) const {
  if (auto it = label_names_.find(id); it != label_names_.end()) return it->second;
  return catalog_->label_name(id);
}

std::optional<std::string_view> GraphReadView::property_name(PropertyId id) const {
  if (auto it = property_names_.find(id); it != property_names_.end()) return it->second;
  return catalog_->property_name(id);
}

std::optional<std::string_view> GraphReadView::relationship_type_name(RelationshipTypeId id) const {
  if (auto it = relationship_type_names_.find(id); it != relationship_type_names_.end()) return it->second;
  return catalog_->relationship_type_name(id);
}

namespace {

template <typename Entry>
std::uint64_t overlay_count(std::uint64_t live, std::uint64_t rows, const DenseOverlay<Entry>& entries) {
  std::uint64_t deleted_stored = 0, created_alive = 0;
  for (const auto& [dense, e] : entries) {
    if (dense < rows) {
      deleted_stored += e.deleted ? 1 : 0;
    } else {
      created_alive += e.deleted ? 0 : 1;
    }
  }
  std::uint64_t base = live > deleted_stored ? live - deleted_stored : 0;
  std::uint64_t out;
  if (__builtin_add_overflow(base, created_alive, &out)) return UINT64_MAX;
  return out;
}

}  // namespace

namespace {

std::uint64_t adjacency_hash(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

const CreatedAdjacency::Slot* CreatedAdjacency::find_slot(std::uint64_t node) const noexcept {
  if (table_.empty()) return nullptr;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = adjacency_hash(node) & mask;; i = (i + 1) & mask) {
    const Slot& s = table_[i];
    if (s.head == 0 || s.node == node) return &s;
  }
}

CreatedAdjacency::Slot* CreatedAdjacency::find_slot(std::uint64_t node) noexcept {
  return const_cast<Slot*>(std::as_const(*this).find_slot(node));
}

void CreatedAdjacency::grow() {
  std::vector<Slot> old = std::exchange(table_, std::vector<Slot>(table_.empty() ? 64 : table_.size() * 2));
  for (const Slot& s : old) {
    if (s.head != 0) *find_slot(s.node) = s;
  }
}

void CreatedAdjacency::add(NodeId node, std::uint32_t dense) {
  if ((used_ + 1) * 2 > table_.size()) grow();
  if (links_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    types::panic("created adjacency exceeds its link space");
  }
  Slot* s = find_slot(node.value);
  if (s->head == 0) {
    s->node = node.value;
    ++used_;
  }
  links_.push_back({dense, s->head});
  s->head = static_cast<std::uint32_t>(links_.size());
}

void CreatedAdjacency::append_to(NodeId node, std::vector<std::uint32_t>& out) const {
  const Slot* s = find_slot(node.value);
  if (s == nullptr || s->head == 0) return;
  const std::size_t at = out.size();
  for (std::uint32_t l = s->head; l != 0; l = links_[l - 1].next) out.push_back(links_[l - 1].dense);
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
}

std::uint64_t GraphReadView::node_count() const {
  return overlay_count(graph_->live_counts().nodes, graph_->node_rows(), nodes_);
}

std::uint64_t GraphReadView::edge_count() const {
  return overlay_count(graph_->live_counts().relationships, graph_->edge_rows(), edges_);
}

// ---------------------------------------------------------------------------
// Expansion and scans

Result<ViewExpansion> GraphReadView::expand(NodeId id, LayerMask layers, bool outgoing) const {
  auto self = node(id);
  if (!self) return node_missing();
  ViewExpansion out;
  if (!layers.contains(self->layer())) return out;

  // A statement that touched no node and no relationship sees exactly what
  // the store answers, in the store's order.
  if (nodes_.empty() && edges_.empty()) {
    auto stored = outgoing ? graph_->expand_out(id, std::nullopt, layers) : graph_->expand_in(id, std::nullopt, layers);
    if (!stored) return std::unexpected(std::move(stored).error());
    out.reserve(stored->size());
    for (const auto& [e, n] : *stored)
      out.emplace_back(EdgeReadView(nullptr, graph_, e.row()), NodeReadView(nullptr, graph_, n.row()));
    return out;
  }

  std::vector<std::uint32_t> candidates;
  auto stored = outgoing ? graph_->expand_out(id, std::nullopt, LayerMask::all())
                         : graph_->expand_in(id, std::nullopt, LayerMask::all());
  if (stored) {
    candidates.reserve(stored->size());
    for (const auto& pair : *stored) candidates.push_back(pair.first.row());
  } else {
    auto row = graph_->node_row(id);
    if (row && live_store_node_row(*row)) return std::unexpected(std::move(stored).error());
  }
  (outgoing ? outgoing_ : incoming_).append_to(id, candidates);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  struct Kept {
    std::uint64_t neighbour;
    std::uint64_t edge;
    std::size_t at;
  };
  std::vector<Kept> keys;
  for (std::uint32_t d : candidates) {
    auto e = edge_dense(d);
    if (!e || !layers.contains(e->layer())) continue;
    std::optional<NodeReadView> n;
    if (e->overlay()) {
      n = node(outgoing ? e->target() : e->source());
    } else {
      n = node_dense(outgoing ? graph_->edges().target_at(d) : graph_->edges().source_at(d));
    }
    if (!n || !layers.contains(n->layer())) continue;
    keys.push_back({n->id().value, e->id().value, out.size()});
    out.emplace_back(*e, *n);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.neighbour, a.edge) < std::tie(b.neighbour, b.edge);
  });
  ViewExpansion sorted;
  sorted.reserve(out.size());
  for (const Kept& k : keys) sorted.push_back(out[k.at]);
  return sorted;
}

NodeDenseScan::NodeDenseScan(const GraphReadView& view, std::vector<LabelId> labels, LayerMask layers,
                             std::uint64_t limit)
    : view_(&view),
      labels_(std::move(labels)),
      layers_(layers),
      remaining_(limit),
      store_(view.graph(), labels_.empty() ? std::nullopt : std::optional<LabelId>(labels_.front()), layers),
      overlay_(view.nodes_.begin()),
      overlay_end_(view.nodes_.end()) {}

bool NodeDenseScan::overlay_passes(const OverlayNode& n) const {
  if (n.deleted || !layers_.contains(n.layer)) return false;
  for (LabelId l : labels_) {
    if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) return false;
  }
  return true;
}

bool NodeDenseScan::store_passes(std::uint32_t row) const {
  if (labels_.size() < 2) return true;
  auto have = view_->graph().node_labels(row);
  for (std::size_t i = 1; i < labels_.size(); ++i) {
    if (std::find(have.begin(), have.end(), labels_[i]) == have.end()) return false;
  }
  return true;
}

std::optional<std::uint32_t> NodeDenseScan::next() {
  if (remaining_ == 0) return std::nullopt;
  for (;;) {
    if (!store_loaded_) {
      pending_store_.reset();
      while (auto v = store_.next()) {
        if (store_passes(v->row())) {
          pending_store_ = v->row();
          break;
        }
      }
      store_loaded_ = true;
    }
    // Overlay entries up to the next store row decide on their own; an entry
    // at that very row replaces the store's answer for it.
    bool store_row_replaced = false;
    std::optional<std::uint32_t> produced;
    while (overlay_ != overlay_end_ && (!pending_store_ || overlay_->first <= *pending_store_)) {
      const auto& [dense, entry] = *overlay_;
      ++overlay_;
      if (pending_store_ && dense == *pending_store_) store_row_replaced = true;
      if (overlay_passes(entry)) {
        produced = dense;
        break;
      }
      if (store_row_replaced) break;
    }
    if (store_row_replaced) store_loaded_ = false;
    if (produced) {
      --remaining_;
      return produced;
    }
    if (store_row_replaced) continue;
    if (!pending_store_) return std::nullopt;
    store_loaded_ = false;
    --remaining_;
    return pending_store_;
  }
}

NodeDenseScan GraphReadView::scan_node_denses(std::optional<LabelId> label, LayerMask layers) const {
  std::vector<LabelId> labels;
  if (label) labels.push_back(*label);
  return NodeDenseScan(*this, std::move(labels), layers, UINT64_MAX);
}

NodeDenseScan GraphReadView::scan_node_denses_bounded(std::span<const LabelId> labels, LayerMask layers,
                                                      std::uint64_t limit) const {
  return NodeDenseScan(*this, std::vector<LabelId>(labels.begin(), labels.end()), layers, limit);
}

}  // namespace qv::cypher
