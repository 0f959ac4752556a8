#pragma once
// The statement's view of the graph: an overlay of its own creations, changes
// and deletions over an immutable store snapshot. Every read of the executor
// goes through it, every write is applied to it as a graph mutation (checked
// against everything the statement can see) and leaves as that mutation for
// the write path; the store itself never changes while the statement runs.
//
// Dense indexes number nodes and relationships within a statement: a store
// entity's index is its store row (deleted rows included in the row count), a
// created entity's is the store's row count plus its creation order.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cypher/value/scalar_ref.h"
#include "graph/persistent/paged_lookup.h"
#include "graph/store/graph_store.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::cypher {

using graph::GraphMutation;
using graph::GraphStore;
using graph::LayerMask;
using graph::PropertyPair;
using types::EdgeId;
using types::LabelId;
using types::Layer;
using types::NodeId;
using types::PropertyId;
using types::RelationshipTypeId;
using types::ScalarValue;

// The kind of a written property value: one per non-null scalar kind in
// variant order, then Mixed once two kinds were written to one property.
enum class ScalarKind : std::uint8_t {
  Boolean,
  Integer,
  Float,
  String,
  Bytes,
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration,
  List,
  Map,
  Mixed,
};
#define QV_SCALAR_KIND_STEP(K)                                                                                  \
  static_assert(static_cast<std::uint8_t>(ScalarKind::K) + 1 == static_cast<std::uint8_t>(types::ValueKind::K), \
                "scalar kind " #K " must sit one place after the value kind of its name");
QV_SCALAR_KIND_STEP(Boolean)
QV_SCALAR_KIND_STEP(Integer)
QV_SCALAR_KIND_STEP(Float)
QV_SCALAR_KIND_STEP(String)
QV_SCALAR_KIND_STEP(Bytes)
QV_SCALAR_KIND_STEP(Date)
QV_SCALAR_KIND_STEP(LocalTime)
QV_SCALAR_KIND_STEP(ZonedTime)
QV_SCALAR_KIND_STEP(LocalDateTime)
QV_SCALAR_KIND_STEP(ZonedDateTime)
QV_SCALAR_KIND_STEP(Duration)
QV_SCALAR_KIND_STEP(List)
QV_SCALAR_KIND_STEP(Map)
#undef QV_SCALAR_KIND_STEP
static_assert(static_cast<std::uint8_t>(ScalarKind::Mixed) == types::kValueKindCount - 1);

// Property values the statement wrote, ascending by id; a null value hides
// the stored one. A sorted vector: an entity carries a few properties, and a
// created one gets all of its own in one allocation instead of a tree node
// each. The vector sits out of line and is absent while the list is empty:
// most entries never write a property (a bulk DETACH DELETE makes millions
// of them), and an empty vector in every entry was a quarter of its bytes.
class OverlayProperties {
 public:
  using value_type = std::pair<PropertyId, ScalarValue>;
  using Entries = std::pmr::vector<value_type>;
  using const_iterator = const value_type*;

  OverlayProperties() = default;
  // The first of repeated ids stands, as a map's insertion would have it.
  OverlayProperties(std::initializer_list<value_type> entries);
  // A copy allocates as usual (from the default resource), as a copied
  // vector would.
  OverlayProperties(const OverlayProperties& other);
  OverlayProperties(OverlayProperties&& other) noexcept : entries_(std::exchange(other.entries_, nullptr)) {}
  OverlayProperties& operator=(const OverlayProperties& other);
  OverlayProperties& operator=(OverlayProperties&& other) noexcept {
    std::swap(entries_, other.entries_);
    return *this;
  }
  ~OverlayProperties() {
    if (entries_) release();
  }

  const_iterator begin() const noexcept { return entries_ ? entries_->data() : nullptr; }
  const_iterator end() const noexcept { return entries_ ? entries_->data() + entries_->size() : nullptr; }
  std::size_t size() const noexcept { return entries_ ? entries_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const_iterator find(PropertyId id) const noexcept;
  bool contains(PropertyId id) const noexcept { return find(id) != end(); }
  // A list made by this write takes its memory from `memory`; one already
  // there keeps its own.
  void insert_or_assign(PropertyId id, ScalarValue value,
                        std::pmr::memory_resource* memory = std::pmr::get_default_resource());
  // Takes pairs already ascending by id and without repeats; the list sits
  // in their vector's resource.
  static OverlayProperties from_sorted(Entries entries);

  friend bool operator==(const OverlayProperties& a, const OverlayProperties& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void release() noexcept;

  Entries* entries_ = nullptr;
};

// An entry's lists come from the view's arena (see GraphReadView::memory), so
// a bulk CREATE costs no allocation of its own per entity and the view frees
// them all at once; a copy of an entry allocates as usual.
// A node entry's labels. An entry of a store row shares the row's stored
// list (the snapshot outlives the view and never changes under it) until
// the statement writes one of its labels; then the entry copies it into the
// view's arena and changes the copy. Most entries never write a label (a
// bulk DETACH DELETE makes millions of them), so they copy nothing, and the
// own list sits out of line, so a shared one costs a pointer and a count.
class OverlayLabels {
  using Own = std::pmr::vector<LabelId>;

 public:
  OverlayLabels() noexcept = default;
  // A list of the entry's own (a created node's), kept in its resource.
  explicit OverlayLabels(Own own);
  static OverlayLabels shared(std::span<const LabelId> stored);
  OverlayLabels(const OverlayLabels& other);
  OverlayLabels(OverlayLabels&& other) noexcept
      : list_(std::exchange(other.list_, List{})),
        size_(std::exchange(other.size_, 0)),
        owned_(std::exchange(other.owned_, false)) {}
  OverlayLabels& operator=(const OverlayLabels& other) {
    if (this != &other) *this = OverlayLabels(other);
    return *this;
  }
  OverlayLabels& operator=(OverlayLabels&& other) noexcept {
    std::swap(list_, other.list_);
    std::swap(size_, other.size_);
    std::swap(owned_, other.owned_);
    return *this;
  }
  ~OverlayLabels() {
    if (owned_) release();
  }

  std::span<const LabelId> span() const noexcept {
    return owned_ ? std::span<const LabelId>(*list_.own) : std::span<const LabelId>(list_.stored, size_);
  }
  const LabelId* begin() const noexcept { return span().data(); }
  const LabelId* end() const noexcept { return span().data() + span().size(); }
  std::size_t size() const noexcept { return span().size(); }
  bool shares_stored() const noexcept { return !owned_; }
  // The entry's own list, copied from the shared one into `memory` at the
  // first write.
  Own& edit(std::pmr::memory_resource* memory);

 private:
  void release() noexcept;

  // The shared list's first label, or the own list while owned_.
  union List {
    const LabelId* stored;
    Own* own;
  };
  List list_{.stored = nullptr};
  std::uint32_t size_ = 0;  // the shared list's
  bool owned_ = false;
};

struct OverlayNode {
  OverlayLabels labels;
  NodeId id;
  std::uint64_t revision = 0;
  OverlayProperties properties;
  std::uint32_t dense = 0;
  bool deleted = false;
  Layer layer = Layer::OBSERVED;
};

struct OverlayEdge {
  EdgeId id;
  NodeId source;
  NodeId target;
  RelationshipTypeId relationship_type;
  std::uint64_t revision = 0;
  OverlayProperties properties;
  std::uint32_t dense = 0;
  Layer layer = Layer::OBSERVED;
  bool deleted = false;
};

// Overlay entries by dense index. Entries of store rows made one at a time
// sit in an ordered map; those a batch makes (ascending, by the thousand: a
// bulk DETACH DELETE's) go to a sorted run of (index, slot) pairs over
// entries appended to chunks, so a batch costs no tree node per entry and
// its lookups are binary searches. Entities the statement created are
// numbered after the store's rows in creation order, so they are appended
// to chunks too and found by position. Chunks (16, 32, 64 … entries) are
// never moved: an entry's address stays fixed while the overlay grows.
// Iterates in ascending dense order, the map's and the run's entries merged.
template <typename Entry>
class DenseOverlay {
  using Stored = std::pmr::map<std::uint32_t, Entry>;

 public:
  using value_type = std::pair<const std::uint32_t, Entry>;

 private:
  using Chunks = std::vector<std::pmr::vector<value_type>>;
  struct Ranked {
    std::uint32_t dense;
    std::uint32_t slot;
    friend bool operator<(const Ranked& a, const Ranked& b) noexcept { return a.dense < b.dense; }
  };

 public:
  DenseOverlay() = default;
  // The stored entries' tree nodes and chunks come from `memory` (the view's
  // arena, so a statement that touched millions of rows frees them at once).
  explicit DenseOverlay(std::pmr::memory_resource* memory) : stored_(memory) {}

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DenseOverlay::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const {
      if (on_stored()) return *stored_;
      if (run_ != owner_->run_.size()) return owner_->slot_at(owner_->run_[run_].slot);
      return owner_->created_at(created_);
    }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (on_stored()) {
        ++stored_;
      } else if (run_ != owner_->run_.size()) {
        ++run_;
      } else {
        ++created_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.stored_ == b.stored_ && a.run_ == b.run_ && a.created_ == b.created_;
    }

   private:
    friend class DenseOverlay;
    const_iterator(const DenseOverlay* owner, typename Stored::const_iterator stored, std::size_t run,
                   std::size_t created) noexcept
        : owner_(owner), stored_(stored), stored_end_(owner->stored_.end()), run_(run), created_(created) {}
    // The map's entry comes next when it is below the run's.
    bool on_stored() const noexcept {
      return stored_ != stored_end_ && (run_ == owner_->run_.size() || stored_->first < owner_->run_[run_].dense);
    }
    const DenseOverlay* owner_ = nullptr;
    typename Stored::const_iterator stored_{};
    typename Stored::const_iterator stored_end_{};
    std::size_t run_ = 0;
    std::size_t created_ = 0;
  };

  const_iterator begin() const noexcept { return const_iterator(this, stored_.begin(), 0, 0); }
  const_iterator end() const noexcept { return const_iterator(this, stored_.end(), run_.size(), created_count_); }
  bool empty() const noexcept { return stored_.empty() && run_.empty() && created_count_ == 0; }
  std::size_t size() const noexcept { return stored_.size() + run_.size() + created_count_; }
  const_iterator find(std::uint32_t dense) const {
    if (created_count_ != 0 && dense >= first_created_) {
      const std::uint64_t at = dense - first_created_;
      return at < created_count_ ? const_iterator(this, stored_.end(), run_.size(), at) : end();
    }
    if (!may_hold(dense)) return end();
    if (auto it = stored_.find(dense); it != stored_.end()) return const_iterator(this, it, run_lower_bound(dense), 0);
    const std::size_t at = run_lower_bound(dense);
    if (at == run_.size() || run_[at].dense != dense) return end();
    return const_iterator(this, stored_.upper_bound(dense), at, 0);
  }
  bool contains(std::uint32_t dense) const { return get(dense) != nullptr; }

  const Entry* get(std::uint32_t dense) const {
    if (created_count_ != 0 && dense >= first_created_) {
      const std::uint64_t at = dense - first_created_;
      return at < created_count_ ? &created_at(at).second : nullptr;
    }
    if (!may_hold(dense)) return nullptr;
    if (!stored_.empty()) {
      if (auto it = stored_.find(dense); it != stored_.end()) return &it->second;
    }
    const std::size_t at = run_lower_bound(dense);
    return at == run_.size() || run_[at].dense != dense ? nullptr : &slot_at(run_[at].slot).second;
  }
  Entry* get(std::uint32_t dense) { return const_cast<Entry*>(std::as_const(*this).get(dense)); }

  // The entry of a store row (below the first created index).
  Entry& put_stored(std::uint32_t dense, Entry entry) {
    if (created_count_ != 0 && dense >= first_created_) types::panic("stored overlay entry among created ones");
    if (const std::size_t at = run_lower_bound(dense); at != run_.size() && run_[at].dense == dense) {
      Entry& out = slot_at(run_[at].slot).second;
      out = std::move(entry);
      return out;
    }
    Entry& out = stored_.insert_or_assign(dense, std::move(entry)).first->second;
    mark(dense);
    return out;
  }
  // The next created entity; its index must follow the previous one's (the
  // first one's is the store's row count, above every stored entry's).
  Entry& push_created(std::uint32_t dense, Entry entry) {
    if (created_count_ == 0) {
      if ((!stored_.empty() && stored_.rbegin()->first >= dense) || (!run_.empty() && run_.back().dense >= dense))
        types::panic("created overlay entry below a stored one");
      first_created_ = dense;
    } else if (dense != first_created_ + created_count_) {
      types::panic("created overlay entry out of order");
    }
    value_type& out = append(chunks_, created_count_, dense, std::move(entry));
    ++created_count_;
    return out.second;
  }
  // Room on the run for `count` more entries, so a bulk write of a known size
  // grows it once; returns the spare room (bytes), for the caller to fault in.
  std::pair<void*, std::size_t> reserve_run(std::size_t count) {
    if (run_.size() + count > run_.capacity()) run_.reserve(run_.size() + count);
    return {run_.data() + run_.size(), (run_.capacity() - run_.size()) * sizeof(Ranked)};
  }
  // Visits the entries at `denses` (ascending, no repeats, each a stored row
  // or a created entry present), making a missing stored one with
  // make(dense) first. The batch's new entries join the run in one pass.
  template <typename Make, typename Visit>
  void visit_ascending(std::span<const std::uint32_t> denses, Make&& make, Visit&& visit) {
    if (denses.empty()) return;
    // A batch wholly past the run's end (a first bulk write's) files its new
    // entries straight onto the run, grown once for the batch; the searches
    // below read only the run as it was. Otherwise they are gathered aside,
    // also sized once, and merged after.
    const std::size_t run_size = run_.size();
    const bool past_run = run_.empty() || run_.back().dense < denses.front();
    std::vector<Ranked> aside;
    std::vector<Ranked>& fresh = past_run ? run_ : aside;
    // Geometric past what the run holds, so many small batches stay linear.
    if (const std::size_t need = fresh.size() + denses.size(); need > fresh.capacity())
      fresh.reserve(std::max(need, 2 * fresh.capacity()));
    const auto run_end = run_.begin() + static_cast<std::ptrdiff_t>(run_size);
    std::size_t run_at = 0;
    for (const std::uint32_t dense : denses) {
      if (created_count_ != 0 && dense >= first_created_) {
        visit(chunk_entry(dense - first_created_));
        continue;
      }
      if (may_hold(dense)) {
        if (!stored_.empty()) {
          if (auto it = stored_.find(dense); it != stored_.end()) {
            visit(it->second);
            continue;
          }
        }
        // The indexes ascend, so the run's search resumes where it stopped.
        run_at = static_cast<std::size_t>(
            std::lower_bound(run_.begin() + static_cast<std::ptrdiff_t>(run_at), run_end, Ranked{dense, 0}) -
            run_.begin());
        if (run_at != run_size && run_[run_at].dense == dense) {
          visit(slot_at(run_[run_at].slot).second);
          continue;
        }
      }
      if (slot_count_ >= std::numeric_limits<std::uint32_t>::max()) types::panic("overlay entry slots exhausted");
      const auto slot = static_cast<std::uint32_t>(slot_count_);
      value_type& made = append(slots_, slot_count_, dense, make(dense));
      ++slot_count_;
      fresh.push_back({dense, slot});
      visit(made.second);
    }
    if (!past_run) return absorb(aside);
    for (std::size_t i = run_size; i < run_.size(); ++i) mark(run_[i].dense);
  }

 private:
  static constexpr std::size_t kFirstChunk = 16;
  // A batch below the run's end merges into it when it is at least this
  // fraction of it; a smaller one goes to the map, so repeated merges never
  // cost more than a small multiple of the entries they bring.
  static constexpr std::size_t kMergeFraction = 16;
  // Chunk c holds kFirstChunk << c entries, from kFirstChunk * (2^c - 1) on.
  static std::pair<std::size_t, std::size_t> locate(std::uint64_t at) noexcept {
    const std::uint64_t shifted = at / kFirstChunk + 1;
    const std::size_t chunk = static_cast<std::size_t>(63 - __builtin_clzll(shifted));
    const std::uint64_t start = kFirstChunk * ((std::uint64_t{1} << chunk) - 1);
    return {chunk, static_cast<std::size_t>(at - start)};
  }
  value_type& append(Chunks& chunks, std::uint64_t count, std::uint32_t dense, Entry entry) {
    const auto [chunk, offset] = locate(count);
    if (chunk == chunks.size()) {
      chunks.emplace_back(stored_.get_allocator().resource());
      chunks.back().reserve(std::size_t{kFirstChunk} << chunk);
    }
    return chunks[chunk].emplace_back(dense, std::move(entry));
  }
  const value_type& created_at(std::uint64_t at) const noexcept {
    const auto [chunk, offset] = locate(at);
    return chunks_[chunk][offset];
  }
  Entry& chunk_entry(std::uint64_t at) noexcept {
    const auto [chunk, offset] = locate(at);
    return chunks_[chunk][offset].second;
  }
  const value_type& slot_at(std::uint32_t slot) const noexcept {
    const auto [chunk, offset] = locate(slot);
    return slots_[chunk][offset];
  }
  value_type& slot_at(std::uint32_t slot) noexcept {
    const auto [chunk, offset] = locate(slot);
    return slots_[chunk][offset];
  }
  std::size_t run_lower_bound(std::uint32_t dense) const noexcept {
    return static_cast<std::size_t>(std::lower_bound(run_.begin(), run_.end(), Ranked{dense, 0}) - run_.begin());
  }
  // Files a batch's new entries (ascending, held nowhere yet): past the
  // run's end they append, else they merge with it or, when few, go to the
  // map, leaving their slots unused.
  void absorb(std::span<const Ranked> fresh) {
    if (fresh.empty()) return;
    if (run_.empty() || run_.back().dense < fresh.front().dense) {
      run_.insert(run_.end(), fresh.begin(), fresh.end());
    } else if (fresh.size() * kMergeFraction >= run_.size()) {
      std::vector<Ranked> merged(run_.size() + fresh.size());
      std::merge(run_.begin(), run_.end(), fresh.begin(), fresh.end(), merged.begin());
      run_ = std::move(merged);
    } else {
      for (const Ranked& r : fresh) stored_.try_emplace(r.dense, std::move(slot_at(r.slot).second));
    }
    for (const Ranked& r : fresh) mark(r.dense);
  }
  // A bit per stored index held, kept once there are many: most lookups of
  // a bulk write ask for rows the statement never touched, and a miss costs
  // a tree's chain of cache misses or a binary search.
  static constexpr std::size_t kFilterFrom = 4096;
  bool may_hold(std::uint32_t dense) const noexcept {
    if (held_.empty()) return true;
    const std::size_t word = dense / 64;
    return word < held_.size() && ((held_[word] >> (dense % 64)) & 1) != 0;
  }
  void mark(std::uint32_t dense) {
    if (held_.empty()) {
      if (stored_.size() + run_.size() < kFilterFrom) return;
      for (const auto& [d, e] : stored_) set_bit(d);
      for (const Ranked& r : run_) set_bit(r.dense);
      return;
    }
    set_bit(dense);
  }
  void set_bit(std::uint32_t dense) {
    const std::size_t word = dense / 64;
    if (word >= held_.size()) held_.resize(std::max(word + 1, held_.size() * 2));
    held_[word] |= std::uint64_t{1} << (dense % 64);
  }

  std::uint64_t first_created_ = 0;
  Stored stored_;
  std::vector<Ranked> run_;
  Chunks slots_;
  std::uint64_t slot_count_ = 0;
  std::vector<std::uint64_t> held_;
  Chunks chunks_;
  std::uint64_t created_count_ = 0;
};

// Stable id to dense index for the entities a statement created or touched.
// Fresh ids come from a cursor that only grows, so created ids are appended
// to a sorted vector (no tree node each); an id that does not continue the
// ascending run, and a store entity the statement materialized on its own,
// go to a map. (A store entity's id also finds its row through the store, so
// a batch's entries of store rows are not filed here.)
template <typename Id>
class DenseById {
 public:
  DenseById() = default;
  explicit DenseById(std::pmr::memory_resource* memory) : other_(memory) {}

  std::optional<std::uint32_t> find(Id id) const {
    if (!ascending_.empty() && id.value >= ascending_.front().first && id.value <= ascending_.back().first) {
      auto it = std::lower_bound(ascending_.begin(), ascending_.end(), id.value,
                                 [](const auto& e, std::uint64_t v) { return e.first < v; });
      if (it != ascending_.end() && it->first == id.value) return it->second;
    }
    if (auto it = other_.find(id.value); it != other_.end()) return it->second;
    return std::nullopt;
  }
  bool contains(Id id) const { return find(id).has_value(); }
  // `id` must not be present.
  void insert_created(Id id, std::uint32_t dense) {
    if (ascending_.empty() || id.value > ascending_.back().first) {
      ascending_.emplace_back(id.value, dense);
    } else {
      other_.insert_or_assign(id.value, dense);
    }
  }
  void insert_other(Id id, std::uint32_t dense) { other_.insert_or_assign(id.value, dense); }

 private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ascending_;
  std::pmr::map<std::uint64_t, std::uint32_t> other_;
};

// A node as the statement sees it: its overlay entry, its live store row, or
// both (each attribute from the entry when there is one). Borrows from the
// view and the store; invalid after the next change to the view.
class NodeReadView {
 public:
  NodeReadView(const OverlayNode* overlay, const GraphStore* graph, std::uint32_t dense) noexcept
      : overlay_(overlay), graph_(graph), dense_(dense) {}

  const OverlayNode* overlay() const noexcept { return overlay_; }
  const GraphStore* graph() const noexcept { return graph_; }
  std::uint32_t dense() const noexcept { return dense_; }

  NodeId id() const;
  std::span<const LabelId> labels() const;
  bool has_label(LabelId label) const;
  Layer layer() const;
  std::uint64_t revision() const;
  // Never a null value.
  std::optional<ScalarValue> property(PropertyId property) const;
  // The same answer without copying a String: its bytes stay borrowed from
  // the store or the overlay. False when `property` answers none.
  bool property_ref(PropertyId property, value::ScalarRef& out) const;
  // Present properties in ascending id order.
  std::vector<PropertyPair> properties() const;

 private:
  const OverlayNode* overlay_;
  const GraphStore* graph_;
  std::uint32_t dense_;
};

class EdgeReadView {
 public:
  EdgeReadView(const OverlayEdge* overlay, const GraphStore* graph, std::uint32_t dense) noexcept
      : overlay_(overlay), graph_(graph), dense_(dense) {}

  const OverlayEdge* overlay() const noexcept { return overlay_; }
  const GraphStore* graph() const noexcept { return graph_; }
  std::uint32_t dense() const noexcept { return dense_; }

  EdgeId id() const;
  NodeId source() const;
  NodeId target() const;
  RelationshipTypeId relationship_type() const;
  Layer layer() const;
  std::uint64_t revision() const;
  std::optional<ScalarValue> property(PropertyId property) const;
  bool property_ref(PropertyId property, value::ScalarRef& out) const;
  std::vector<PropertyPair> properties() const;

 private:
  const OverlayEdge* overlay_;
  const GraphStore* graph_;
  std::uint32_t dense_;
};

using ViewExpansion = std::vector<std::pair<EdgeReadView, NodeReadView>>;

// The stored list without the properties the statement wrote, plus the
// statement's non-null values, in ascending id order.
std::vector<PropertyPair> merged_properties(std::vector<PropertyPair> stored, const OverlayProperties& statement);

// Groups pairs by id (ascending), dropping nulls; fails on a repeated id.
types::Result<OverlayProperties> normalized_properties(
    std::span<const PropertyPair> pairs, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// Records the kind of a written value; a second kind makes the property mixed.
void validate_overlay_property(std::map<PropertyId, ScalarKind>& kinds, PropertyId property, const ScalarValue& value);

class GraphReadView;

// Lazily produced dense node indexes in ascending order: the store's own
// label scan merged with the overlay's entries, so the cost is the store scan
// plus the statement's own nodes. The view must not change while it lives.
class NodeDenseScan {
 public:
  std::optional<std::uint32_t> next();

 private:
  friend class GraphReadView;
  NodeDenseScan(const GraphReadView& view, std::vector<LabelId> labels, LayerMask layers, std::uint64_t limit);

  bool overlay_passes(const OverlayNode& n) const;
  bool store_passes(std::uint32_t row) const;

  const GraphReadView* view_;
  std::vector<LabelId> labels_;
  LayerMask layers_;
  std::uint64_t remaining_;
  graph::NodeScan store_;
  DenseOverlay<OverlayNode>::const_iterator overlay_;
  DenseOverlay<OverlayNode>::const_iterator overlay_end_;
  std::optional<std::uint32_t> pending_store_;
  bool store_loaded_ = false;
};

// Per node, the dense indexes of the relationships a statement created, in
// creation order (so ascending). A bulk CREATE adds one relationship per
// row: the lists are chains in one flat vector, found through an
// open-addressing table, so an insert allocates nothing per node.
class CreatedAdjacency {
 public:
  void add(NodeId node, std::uint32_t dense);
  // Appends the node's indexes, ascending.
  void append_to(NodeId node, std::vector<std::uint32_t>& out) const;

 private:
  struct Slot {
    std::uint64_t node = 0;
    std::uint32_t head = 0;  // newest link + 1; 0 marks an empty slot
  };
  struct Link {
    std::uint32_t dense;
    std::uint32_t next;  // older link + 1; 0 ends the chain
  };
  Slot* find_slot(std::uint64_t node) noexcept;
  const Slot* find_slot(std::uint64_t node) const noexcept;
  void grow();

  std::vector<Slot> table_;
  std::vector<Link> links_;
  std::size_t used_ = 0;
};

class GraphReadView {
 public:
  template <typename Id>
  using NameToId = std::map<std::string, Id, std::less<>>;
  template <typename Id>
  using IdToName = std::map<Id, std::string>;

  // An empty overlay over the snapshot, which must outlive the view.
  explicit GraphReadView(const GraphStore& graph);

  GraphReadView(const GraphReadView&) = delete;
  GraphReadView& operator=(const GraphReadView&) = delete;

  const GraphStore& graph() const noexcept { return *graph_; }
  const graph::NameCatalog& catalog() const noexcept { return *catalog_; }

  // ---- lookups (nothing that is not visible is answered) ------------------
  std::optional<NodeReadView> node(NodeId id) const;
  std::optional<NodeReadView> node_dense(std::uint32_t dense) const;
  std::optional<EdgeReadView> edge(EdgeId id) const;
  std::optional<EdgeReadView> edge_dense(std::uint32_t dense) const;
  // What node_dense(dense) answers of a node's id, layer and revision, for
  // filing many reads: the store's columns are read through page tables
  // gathered once, where each lookup descended their directories.
  struct NodeStamp {
    NodeId id;
    Layer layer;
    std::uint64_t revision = 0;
  };
  // The view must not change while its stamps are read.
  class NodeStamps {
   public:
    explicit NodeStamps(const GraphReadView& view);
    // The stamp of a node node_dense answers, into `out`; false for one it
    // does not. Inline, and without an optional through memory: a filing
    // loop asks once per read, millions of times.
    [[gnu::always_inline]] bool at(std::uint32_t dense, NodeStamp& out) const;
    std::optional<NodeStamp> at(std::uint32_t dense) const {
      NodeStamp out;
      if (!at(dense, out)) return std::nullopt;
      return out;
    }
    // As at, of the layer alone: a check of many rows reads one column.
    [[gnu::always_inline]] bool layer_at(std::uint32_t dense, Layer& out) const;

   private:
    // The overlay's entries, or a row some column lacks: rare, out of line.
    bool at_slow(std::uint32_t dense, NodeStamp& out) const;
    const GraphReadView* view_;
    std::uint64_t rows_ = 0;
    graph::PagedLookup<NodeId> ids_;
    graph::PagedLookup<Layer> layers_;
    graph::PagedLookup<std::uint64_t> revisions_;
  };
  // Whether edge_dense(dense) answers, for checking many rows: the store's
  // endpoint columns are read through page tables gathered once. The view
  // must not change while it is asked.
  class LiveEdges {
   public:
    explicit LiveEdges(const GraphReadView& view);
    [[gnu::always_inline]] bool contains(std::uint32_t dense) const;

   private:
    [[gnu::always_inline]] bool live_store_node(std::uint32_t row) const {
      return row < node_rows_ && !view_->graph_->node_is_deleted(row);
    }
    const GraphReadView* view_;
    std::uint64_t edge_rows_ = 0;
    std::uint64_t node_rows_ = 0;
    graph::PagedLookup<std::uint32_t> sources_;
    graph::PagedLookup<std::uint32_t> targets_;
  };
  // Whether the statement deleted the entity at this index; the executor
  // asks after a failed lookup to tell a deleted entity from a missing one.
  bool node_dense_was_deleted(std::uint32_t dense) const;
  bool deleted_edge_relationship_type(std::uint32_t dense) const;

  std::optional<LabelId> label(std::string_view name) const;
  std::optional<PropertyId> property(std::string_view name) const;
  std::optional<RelationshipTypeId> relationship_type(std::string_view name) const;
  std::optional<std::string_view> label_name(LabelId id) const;
  std::optional<std::string_view> property_name(PropertyId id) const;
  std::optional<std::string_view> relationship_type_name(RelationshipTypeId id) const;

  std::uint64_t node_count() const;
  std::uint64_t edge_count() const;

  // ---- expansion, scans --------------------------------------------------
  // The node's relationships in one direction with the node at the other end,
  // ordered by (neighbour id, relationship id).
  types::Result<ViewExpansion> expand(NodeId node, LayerMask layers, bool outgoing) const;
  NodeDenseScan scan_node_denses(std::optional<LabelId> label, LayerMask layers) const;
  NodeDenseScan scan_node_denses_bounded(std::span<const LabelId> labels, LayerMask layers, std::uint64_t limit) const;

  // ---- mutations ---------------------------------------------------------
  types::Result<void> apply(const GraphMutation& mutation);
  types::Result<OverlayNode*> materialize_node(std::uint32_t dense);
  types::Result<OverlayEdge*> materialize_edge(std::uint32_t dense);
  types::Result<void> update_node_labels(NodeId node, std::span<const LabelId> labels, std::uint64_t revision,
                                         bool add);
  types::Result<void> delete_edge(EdgeId edge, std::uint64_t revision);
  // Deletes nodes as one DeleteNode at `revision` each, in batch order,
  // would: the same overlay, revisions and first error. A batch ascending by
  // id is checked and applied in one pass per structure; `applied` is how
  // many of its nodes were deleted (all before the one that failed); the
  // relationships their detaching deletes took are appended to `detached`.
  struct NodeDeletion {
    NodeId node;
    bool detach = false;
  };
  types::Result<void> delete_nodes(std::span<const NodeDeletion> batch, std::uint64_t revision, std::size_t& applied,
                                   std::vector<EdgeId>* detached = nullptr);
  // Room for a statement's coming node and relationship deletions, taken in
  // one step and faulted in on the pool rather than grown batch by batch. A
  // hint: the deletions answer the same without it.
  void reserve_deletions(std::size_t nodes, std::size_t edges);

  // Name registration: the id a name has in the statement or the catalog, or
  // else the next free id, which the statement then binds to the name.
  types::Result<LabelId> intern_label(std::string_view name);
  types::Result<PropertyId> intern_property(std::string_view name);
  types::Result<RelationshipTypeId> intern_relationship_type(std::string_view name);

  // ---- state -------------------------------------------------------------
  // Starts at the store's revision and advances with every mutation the view
  // applies, so anything computed for an earlier state of the statement (a
  // resident image of the store, say) can tell that it is stale.
  std::uint64_t revision() const noexcept { return revision_; }
  // The highest revision a mutation carried so far; a lower one moves the
  // graph backwards and is refused.
  std::uint64_t mutation_revision() const noexcept { return mutation_revision_; }
  std::uint64_t created_nodes() const noexcept { return created_nodes_; }
  std::uint64_t created_edges() const noexcept { return created_edges_; }

  const DenseOverlay<OverlayNode>& nodes() const noexcept { return nodes_; }
  const DenseOverlay<OverlayEdge>& edges() const noexcept { return edges_; }
  const std::map<PropertyId, ScalarKind>& node_property_kinds() const noexcept { return node_property_kinds_; }
  const std::map<PropertyId, ScalarKind>& edge_property_kinds() const noexcept { return edge_property_kinds_; }
  const NameToId<LabelId>& label_ids() const noexcept { return label_ids_; }
  const IdToName<LabelId>& label_names() const noexcept { return label_names_; }
  const NameToId<PropertyId>& property_ids() const noexcept { return property_ids_; }
  const IdToName<PropertyId>& property_names() const noexcept { return property_names_; }
  const NameToId<RelationshipTypeId>& relationship_type_ids() const noexcept { return relationship_type_ids_; }
  const IdToName<RelationshipTypeId>& relationship_type_names() const noexcept { return relationship_type_names_; }
  std::uint64_t next_label() const noexcept { return next_label_; }
  std::uint64_t next_property() const noexcept { return next_property_; }
  std::uint64_t next_relationship_type() const noexcept { return next_relationship_type_; }

 private:
  friend class NodeDenseScan;

  bool live_store_node_row(std::uint64_t row) const;
  bool live_store_edge_row(std::uint64_t row) const;
  std::optional<std::uint32_t> node_dense_of(NodeId id) const;
  Layer node_layer_at(std::uint32_t dense, const OverlayNode* overlay) const;

  types::Result<void> check_revision(std::uint64_t revision) const;
  void advance(std::uint64_t revision);
  types::Result<void> check_property_write(bool node, PropertyId property, const ScalarValue& value);
  bool label_declared(LabelId id) const;
  bool property_declared(PropertyId id) const;
  bool relationship_type_declared(RelationshipTypeId id) const;

  types::Result<void> insert_node(const graph::NodeInput& input);
  types::Result<void> insert_edge(const graph::EdgeInput& input);
  types::Result<void> set_node_property(NodeId node, PropertyId property, const ScalarValue& value,
                                        std::uint64_t revision);
  types::Result<void> set_edge_property(EdgeId edge, PropertyId property, const ScalarValue& value,
                                        std::uint64_t revision);
  types::Result<void> delete_node(NodeId node, bool detach, std::uint64_t revision);
  std::vector<EdgeId> incident_edges(NodeId node, std::uint32_t dense) const;
  // Calls visit(dense, relationship) for each visible relationship at a
  // node, once each, in ascending dense order; `candidates` and `pairs` are
  // the caller's buffers, reused from node to node.
  template <typename Visit>
  void visit_incident(NodeId node, std::uint32_t dense, std::vector<std::uint32_t>& candidates,
                      std::vector<graph::NeighborEdge>& pairs, Visit&& visit) const;
  // visit_incident for a batch deletion: visit(dense, neighbour) with the
  // dense index of the other end (the node's own for a loop), which an
  // unchanged store relationship answers from the adjacency without reading
  // its columns.
  template <typename Visit>
  void visit_incident_denses(NodeId node, std::uint32_t dense, std::vector<graph::NeighborEdge>& candidates,
                             std::vector<graph::NeighborEdge>& pairs, std::vector<std::uint32_t>& created,
                             Visit&& visit) const;
  struct BatchRows;
  // A fresh overlay entry of a live store row.
  OverlayNode stored_node_entry(std::uint32_t dense) const;
  OverlayEdge stored_edge_entry(std::uint32_t dense) const;

  // The arena of the overlay entries' lists; declared before the overlays,
  // so it outlives every entry that points into it. Its own address never
  // changes (the view is neither copied nor moved).
  std::unique_ptr<std::pmr::monotonic_buffer_resource> memory_;
  const GraphStore* graph_;
  const graph::NameCatalog* catalog_;
  NameToId<LabelId> label_ids_;
  IdToName<LabelId> label_names_;
  NameToId<PropertyId> property_ids_;
  IdToName<PropertyId> property_names_;
  NameToId<RelationshipTypeId> relationship_type_ids_;
  IdToName<RelationshipTypeId> relationship_type_names_;
  std::uint64_t next_label_;
  std::uint64_t next_property_;
  std::uint64_t next_relationship_type_;
  DenseOverlay<OverlayNode> nodes_;
  DenseById<NodeId> node_dense_by_id_;
  DenseOverlay<OverlayEdge> edges_;
  DenseById<EdgeId> edge_dense_by_id_;
  CreatedAdjacency outgoing_;
  CreatedAdjacency incoming_;
  // A bit per dense index of the nodes a batch deletion accepted so far;
  // all clear between batches.
  std::vector<std::uint64_t> batch_marks_;
  // The store columns' page tables a batch deletion reads, gathered at the
  // first large batch and kept: the store never changes under the view, and
  // gathering them per batch cost as much as the store has pages each time,
  // so a bulk DELETE's batches grew as the square of the graph.
  std::shared_ptr<const BatchRows> batch_rows_;
  std::map<PropertyId, ScalarKind> node_property_kinds_;
  std::map<PropertyId, ScalarKind> edge_property_kinds_;
  std::uint64_t created_nodes_ = 0;
  std::uint64_t created_edges_ = 0;
  std::uint64_t revision_;
  std::uint64_t mutation_revision_;
};

[[gnu::always_inline]] inline bool GraphReadView::NodeStamps::at(std::uint32_t dense, NodeStamp& out) const {
  if (!view_->nodes_.empty()) return at_slow(dense, out);
  if (dense >= rows_ || view_->graph_->node_is_deleted(dense)) return false;
  const NodeId* id = ids_.get(dense);
  const Layer* layer = layers_.get(dense);
  const std::uint64_t* revision = revisions_.get(dense);
  if (id == nullptr || layer == nullptr || revision == nullptr) [[unlikely]]
    return at_slow(dense, out);
  out = NodeStamp{*id, *layer, *revision};
  return true;
}

[[gnu::always_inline]] inline bool GraphReadView::NodeStamps::layer_at(std::uint32_t dense, Layer& out) const {
  if (view_->nodes_.empty()) {
    if (dense >= rows_ || view_->graph_->node_is_deleted(dense)) return false;
    if (const Layer* layer = layers_.get(dense)) [[likely]] {
      out = *layer;
      return true;
    }
  }
  NodeStamp stamp;
  if (!at_slow(dense, stamp)) return false;
  out = stamp.layer;
  return true;
}

[[gnu::always_inline]] inline bool GraphReadView::LiveEdges::contains(std::uint32_t dense) const {
  // Changes of the statement's own, or an element the columns lack: as the
  // lookup answers.
  if (!view_->edges_.empty() || !view_->nodes_.empty()) return view_->edge_dense(dense).has_value();
  if (dense >= edge_rows_ || view_->graph_->edge_is_deleted(dense)) return false;
  const std::uint32_t* source = sources_.get(dense);
  const std::uint32_t* target = targets_.get(dense);
  if (source == nullptr || target == nullptr) [[unlikely]]
    return view_->edge_dense(dense).has_value();
  return live_store_node(*source) && live_store_node(*target);
}

}  // namespace qv::cypher
