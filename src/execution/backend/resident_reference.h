#pragma once
// The host reference image of one project, which every backend keeps beside
// its own image and the compilers read through the backend interface
// (`reference_image`): the captured image, the vector columns in paged form,
// the stable-id maps and the overlays of row changes applied since the
// capture. Immutable once shared: a change builds a copy that shares every
// unchanged structure. The caches a backend's executors hang on it (vector
// decodes, string key tables) are that backend's types.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "execution/backend/resident_delta.h"
#include "execution/backend/resident_image.h"
#include "graph/persistent/id_rows.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_bulk.h"
#include "graph/persistent/radix_map.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/mutex.h"
#include "types/value.h"

namespace qv::execution {

inline constexpr std::uint32_t kNullRow = 0xFFFFFFFFu;
// Selects relationship rows in the mutation and width accessors.
inline constexpr std::uint16_t kRelationshipSide = 0xFFFF;

class DecodedVectorCache;
class StringKeyTables;

struct ResidentVectorColumn {
  std::uint64_t dimension = 0;
  graph::PersistentMap<std::uint64_t> rows_by_entity;
  graph::PersistentMap<std::uint8_t> private_entities;  // a set
  graph::PagedVec<std::uint64_t> entity_ids;
  graph::PagedVec<std::uint16_t> values;
  graph::PagedVec<std::uint64_t> versions;
  graph::PagedVec<std::uint8_t> active;
  std::uint8_t similarity = 0;
  std::uint8_t dtype = 0;
  // The column decoded for searches, shared by the copies that hold the
  // column unchanged; none: each search decodes its own rows.
  std::shared_ptr<DecodedVectorCache> decoded;

  std::uint64_t row_count() const noexcept { return entity_ids.len(); }
  bool is_active(std::uint64_t row) const noexcept {
    const std::uint8_t* a = active.get(row);
    return a != nullptr && *a == 1;
  }
  std::optional<std::uint64_t> entity_id(std::uint64_t row) const noexcept {
    const std::uint64_t* e = entity_ids.get(row);
    return e ? std::optional(*e) : std::nullopt;
  }
  // The paged column's accounted bytes.
  std::uint64_t resident_bytes() const noexcept;
};

// The accounted bytes of a paged vector column of n rows of d words.
std::uint64_t paged_vector_column_bytes(std::uint64_t n, std::uint64_t d) noexcept;

// The overlay key of a row, the private-entry key of (kind, row) and the key
// of a stable id.
constexpr graph::MapKey overlay_row_key(std::uint32_t row) noexcept { return static_cast<graph::MapKey>(row) << 96; }
graph::MapKey private_entry_key(std::uint64_t kind, std::uint32_t row) noexcept;
inline constexpr graph::MapKey kTemporalPrivateKey = ~graph::MapKey{0};

using NodeOverlayEntry = std::shared_ptr<const graph::NodeDeviceDelta>;
using EdgeOverlayEntry = std::shared_ptr<const graph::EdgeDeviceDelta>;
using AdjacencyOverlayEntry = std::shared_ptr<const graph::AdjacencyRowDeviceDelta>;

// Accounted bytes of overlay entries.
std::uint64_t overlay_entry_bytes(const graph::NodeDeviceDelta& e) noexcept;
std::uint64_t overlay_entry_bytes(const graph::EdgeDeviceDelta& e) noexcept;
std::uint64_t overlay_entry_bytes(const graph::AdjacencyRowDeviceDelta& e) noexcept;

// The node rows that one set of labels and layers sees, as
// ResidentReference::node_is_visible answers for them: bit j of word w is row
// 64w + j. Rows beyond `rows` are not visible.
struct NodeVisibilityBits {
  std::uint64_t rows = 0;
  std::vector<std::uint64_t> words;

  [[gnu::always_inline]] bool visible(std::uint32_t row) const noexcept {
    return row < rows && ((words[row / 64] >> (row % 64)) & 1) != 0;
  }
  std::uint64_t word(std::uint64_t w) const noexcept { return w < words.size() ? words[w] : 0; }
};

// Visibility bitmaps of a resident, made on first use. The base image's
// bitmaps are shared by every copy of the resident over the same image; a
// copy with node changes patches their rows into bitmaps of its own. Each
// entry holds what it was made from (the image, the overlay's root), so an
// entry is never used for a resident it does not describe.
class NodeVisibilityCache {
 public:
  struct Entry {
    std::vector<types::LabelId> labels;  // sorted, without repeats
    std::uint8_t layers = 0;
    std::shared_ptr<const ResidentProjectImage> image;
    graph::PersistentMap<NodeOverlayEntry> overlay;
    std::uint64_t node_count = 0;
    std::shared_ptr<const NodeVisibilityBits> bits;
  };

  NodeVisibilityCache() : base_(std::make_shared<Shared>()) {}
  NodeVisibilityCache(const NodeVisibilityCache& o) : base_(o.base_) {}
  NodeVisibilityCache& operator=(const NodeVisibilityCache& o) {
    if (this != &o) {
      types::LockGuard lock(mutex_);
      base_ = o.base_;
      own_.clear();
    }
    return *this;
  }

 private:
  friend struct ResidentReference;
  // Visible base relationships of an image's rows [0, rows) in some layers.
  struct EdgeCount {
    std::shared_ptr<const ResidentProjectImage> image;
    std::uint8_t layers = 0;
    std::uint64_t rows = 0;
    std::uint64_t count = 0;
  };
  struct Shared {
    types::Mutex mutex;
    std::vector<Entry> entries QV_GUARDED_BY(mutex);
    std::vector<EdgeCount> edge_counts QV_GUARDED_BY(mutex);
  };
  // The entries of this copy's own, for a caller that holds `mutex_` through
  // a lock taken only when the copy has node changes, which the analysis
  // cannot follow.
  std::vector<Entry>& own_entries() const QV_NO_THREAD_SAFETY_ANALYSIS { return own_; }
  std::shared_ptr<Shared> base_;
  mutable types::Mutex mutex_;
  mutable std::vector<Entry> own_ QV_GUARDED_BY(mutex_);
};

// Stable id to dense row. The leading rows of the base image whose ids
// ascend are found by searching its id column, which the image holds anyway
// (a map entry per row costs about 55 bytes: 600 MB at ten million
// relationships); every other base row, and each row a delta adds, is filed
// in the map, which wins where both name an id.
template <typename Id>
class ResidentIdRows {
 public:
  ResidentIdRows() = default;
  // Files rows [0, ids.size()) by their ids (at most 2^32 rows; of repeated
  // ids the last row). `ids` must outlive this and every copy of it.
  static ResidentIdRows of(std::span<const Id> ids) {
    ResidentIdRows rows;
    const std::size_t n = std::min<std::size_t>(ids.size(), std::size_t{1} << 32);
    std::size_t run = n == 0 ? 0 : 1;
    while (run < n && ids[run - 1].value < ids[run].value) ++run;
    rows.ordered_ = ids.first(run);
    for (std::size_t i = run; i < n; ++i) rows.file(ids[i].value, static_cast<std::uint32_t>(i));
    return rows;
  }
  // A filing that is a whole map already.
  static ResidentIdRows of_map(graph::IdRowMap map) {
    ResidentIdRows rows;
    rows.filed_ = std::move(map);
    return rows;
  }

  std::optional<std::uint32_t> row(std::uint64_t id) const noexcept {
    if (!filed_.empty()) {
      if (std::optional<std::uint32_t> r = graph::stable_id_row(filed_, id)) return r;
    }
    return ordered_row(id);
  }
  // True only when row() finds none of the `count` ids from `first` on
  // (which must not pass u64): one descent per part for a statement's fresh
  // ids, where asking row() of each costs a map miss per id. False where
  // one may be found; the caller then asks row() of each, so a fault is
  // found where and as it was.
  bool none_in(std::uint64_t first, std::uint64_t count) const noexcept {
    if (count == 0) return true;
    const std::uint64_t last = first + (count - 1);
    if (!ordered_.empty()) {
      const auto it = std::lower_bound(ordered_.begin(), ordered_.end(), first,
                                       [](const Id& a, std::uint64_t v) { return a.value < v; });
      if (it != ordered_.end() && it->value <= last) return false;
    }
    // Both halves stable_id_row asks: (id, 0) and (0, id). Every (0, id)
    // sits under high half 0, so id 0 is asked alone there; the high range
    // also spans keys with both halves set, which no filing makes and which
    // could only say false.
    if (first == 0 && filed_.contains(graph::map_key(0, 0))) return false;
    if (last > 0 && any_key_in(graph::map_key(std::max<std::uint64_t>(first, 1), 0), graph::map_key(last, 0)))
      return false;
    return !any_key_in(graph::map_key(0, first), graph::map_key(0, last));
  }
  void file(std::uint64_t id, std::uint32_t row) {
    const graph::MapKey key = graph::id_row_key(id);
    if (!filed_.contains(key) && ordered_row(id)) ++shadowed_;
    filed_.insert_cow(key, row);
  }
  // Files ids that row() finds nowhere, as {id_row_key(id), row} in
  // ascending id order: what file() would do for each, in one pass down the
  // map for the lot.
  void file_absent_sorted(std::span<graph::RadixEntry<std::uint32_t>> run) {
    graph::insert_sorted(filed_, run, [](std::uint32_t&&) {});
  }
  // Ids filed, each once.
  std::uint64_t len() const noexcept { return ordered_.size() + filed_.len() - shadowed_; }
  // The map part alone: what a change copies.
  const graph::IdRowMap& filed() const noexcept { return filed_; }

 private:
  std::optional<std::uint32_t> ordered_row(std::uint64_t id) const noexcept {
    if (ordered_.empty() || id < ordered_.front().value) return std::nullopt;
    // Row r holds at least ids[0] + r, and exactly that while ids have no gaps.
    const std::uint64_t gap = id - ordered_.front().value;
    std::size_t hi = gap < ordered_.size() ? static_cast<std::size_t>(gap) + 1 : ordered_.size();
    if (ordered_[hi - 1].value == id) return static_cast<std::uint32_t>(hi - 1);
    if (ordered_[hi - 1].value < id) return std::nullopt;
    const auto it = std::lower_bound(ordered_.begin(), ordered_.begin() + static_cast<std::ptrdiff_t>(hi - 1), id,
                                     [](const Id& a, std::uint64_t v) { return a.value < v; });
    if (it == ordered_.begin() + static_cast<std::ptrdiff_t>(hi - 1) || it->value != id) return std::nullopt;
    return static_cast<std::uint32_t>(it - ordered_.begin());
  }

  // Whether the map holds a key in [lo, hi]: a walk that skips each
  // subtree whose keys all fall outside, and stops at the first subtree or
  // leaf entry inside.
  bool any_key_in(graph::MapKey lo, graph::MapKey hi) const noexcept {
    using Ref = graph::RadixRef<std::uint32_t>;
    if (!filed_.root()) return false;
    // A subtree at `level` under `prefix` holds keys [prefix, prefix + span].
    const auto span_of = [](std::uint32_t level) -> graph::MapKey {
      return level >= 32 ? graph::MapKey{0} : ~graph::MapKey{0} >> (4 * level);
    };
    struct Open {
      const Ref* ref;
      std::uint32_t level;
      graph::MapKey prefix;
    };
    // A branch pushes at most 16 children, one level deeper each time.
    std::array<Open, 16 * 33> open;
    std::size_t n = 0;
    open[n++] = {&filed_.root(), filed_.root_level(), graph::MapKey{0}};
    while (n > 0) {
      const Open o = open[--n];
      const graph::MapKey top = o.prefix | span_of(o.level);
      if (top < lo || o.prefix > hi) continue;
      if (lo <= o.prefix && top <= hi) return true;  // nodes are never empty
      const auto& node = **o.ref;
      if (node.is_leaf()) {
        for (const auto& e : node.as_leaf().entries())
          if (e.key >= lo && e.key <= hi) return true;
        continue;
      }
      const auto& slots = node.as_branch().slots;
      for (std::uint32_t k = 0; k < 16; ++k) {
        if (!slots[k]) continue;
        open[n++] = {&slots[k], o.level + 1, o.prefix | (graph::MapKey{k} << (124 - 4 * o.level))};
      }
    }
    return false;
  }

  std::span<const Id> ordered_;
  graph::IdRowMap filed_;
  std::uint64_t shadowed_ = 0;  // ids of the ordered part filed again
};

struct ResidentReference;

// ResidentReference::edge_is_visible in one set of layers, for a walk's many
// questions: a row the relationship overlay does not hold is read from the
// base columns inline, and below `all_rows` (set where every base row is
// visible in the layers) only its type is read. A row the overlay holds is
// asked as edge_is_visible asks it, so the answers are the same whatever a
// statement wrote.
class EdgeVisibilityReader {
 public:
  [[gnu::always_inline]] bool visible(std::uint32_t row, std::span<const std::uint64_t> types) const {
    if (row == kNullRow) return false;
    if (overlay_ != nullptr && overlay_->get(overlay_row_key(row)) != nullptr) return ask(row, types);
    if (row >= all_rows_ && !base_visible(row)) return false;
    return types.empty() || std::find(types.begin(), types.end(), g_->edge_types[row].value) != types.end();
  }
  // Starts reading what visible(row) reads of the base.
  void prefetch(std::uint32_t row) const noexcept {
    if (row < g_->edge_types.size()) __builtin_prefetch(&g_->edge_types[row]);
    if (row >= all_rows_ && row < g_->edge_live.size()) __builtin_prefetch(&g_->edge_live[row]);
  }

 private:
  friend struct ResidentReference;
  bool ask(std::uint32_t row, std::span<const std::uint64_t> types) const;
  // The base branch of edge_is_visible but for the type.
  bool base_visible(std::uint32_t row) const noexcept {
    const graph::GraphSnapshot& g = *g_;
    if (row >= g.edge_live.size() || (g.edge_live[row] & 1) == 0 || row >= g.edge_layers.size() ||
        row >= g.edge_types.size())
      return false;
    const auto layer = static_cast<std::uint8_t>(g.edge_layers[row]);
    return layer < 8 && ((layers_ >> layer) & 1) != 0;
  }

  const ResidentReference* resident_ = nullptr;
  const graph::GraphSnapshot* g_ = nullptr;
  const graph::PersistentMap<EdgeOverlayEntry>* overlay_ = nullptr;  // none when empty
  std::uint64_t all_rows_ = 0;
  std::uint8_t layers_ = 0;
};

struct ResidentReference {
  std::shared_ptr<const ResidentProjectImage> image;
  graph::PagedVec<ResidentTemporalDelta> temporal_deltas;
  std::uint64_t base_resident_bytes = 0;
  std::map<types::PropertyId, ResidentVectorColumn> vectors;
  // Their ordered parts read the image's id columns.
  ResidentIdRows<types::NodeId> node_rows;
  ResidentIdRows<types::EdgeId> edge_rows;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  graph::PersistentMap<NodeOverlayEntry> node_overlay;
  // Every node row's properties as property_value reads them, laid out as
  // the base's columns: the base's table with the rows deltas laid on
  // written in (pages shared with the base and with older copies, copied
  // only where a delta writes), so that readers read a delta-laid row by
  // column, texts by dictionary id, as they read a base row. Once a write
  // is refused there (a value the table cannot hold), not current until the
  // next image: readers then read changed rows through the overlay.
  graph::PropertyColumns node_columns;
  bool node_columns_current = true;
  // The overlay the columns were brought up to: an overlay changed since by
  // any other road than the one that writes the columns too is read as if
  // the columns were not current.
  graph::PersistentMap<NodeOverlayEntry> node_columns_overlay;
  graph::PersistentMap<EdgeOverlayEntry> edge_overlay;
  graph::PersistentMap<AdjacencyOverlayEntry> out_adjacency_overlay;
  graph::PersistentMap<AdjacencyOverlayEntry> in_adjacency_overlay;
  std::uint64_t overlay_bytes = 0;
  graph::PersistentMap<std::uint64_t> private_entries;
  std::uint64_t private_byte_total = 0;
  NodeVisibilityCache visibility_cache;
  // Hashed lookups of the captured indexes' string keys, made on first use
  // and shared by every copy over the same image; set by the backend that
  // keeps them. None: lookups search the sorted keys.
  std::shared_ptr<StringKeyTables> string_keys;

  static ResidentReference from_image(ResidentProjectImage image);
  ResidentReference clone() const { return *this; }

  // The base graph; an empty one for an image without a snapshot.
  const graph::GraphSnapshot& base() const noexcept;

  // The node property table readers read rows by column in, and whether an
  // overlay entry may still hold a row's properties that it does not (then
  // a row with one is read through property_value).
  const graph::PropertyColumns& node_properties() const noexcept {
    return node_columns_in_step() ? node_columns : base().node_properties;
  }
  bool node_properties_overlaid() const noexcept { return !node_overlay.empty() && !node_columns_in_step(); }
  bool node_columns_in_step() const noexcept {
    return node_columns_current && node_overlay.root().same(node_columns_overlay.root());
  }
  // Writes a node overlay entry's properties (a patch already merged with
  // the row's earlier entry) into node_columns, rows before it NULL; then
  // pad_node_columns() NULL rows up to node_count.
  void write_node_columns(const graph::NodeDeviceDelta& e);
  void pad_node_columns();

  bool node_is_visible(std::uint32_t row, std::span<const types::LabelId> labels, std::uint8_t layers) const;
  bool edge_is_visible(std::uint32_t row, std::span<const std::uint64_t> types, std::uint8_t layers) const;
  // node_is_visible for every row as one bitmap, made on the first ask for
  // these labels (in any order) and layers and kept with the resident: a
  // pass over every node row. None when the rows do not fit 32 bits.
  types::Result<std::shared_ptr<const NodeVisibilityBits>> node_visibility(
      std::span<const types::LabelId> labels, std::uint8_t layers, const types::CancellationToken& cancel) const;
  // The bitmap when one for the base image is kept already (this resident's
  // node changes patched in), else none: for passes over a few rows, which
  // should not pay for a pass over every row.
  std::shared_ptr<const NodeVisibilityBits> kept_node_visibility(std::span<const types::LabelId> labels,
                                                                 std::uint8_t layers) const;
  // How many rows below node_count and edge_count node_is_visible and
  // edge_is_visible (no labels, no types) admit in `layers`: the base
  // image's part is counted once and kept, the overlay's rows asked again.
  types::Result<std::pair<std::uint64_t, std::uint64_t>> visible_row_counts(
      std::uint8_t layers, const types::CancellationToken& cancel) const;
  // The reader of edge_is_visible in `layers`. Whether every base row is
  // visible is the kept count of visible base rows (one pass over them on
  // the image's first ask in these layers).
  types::Result<EdgeVisibilityReader> edge_visibility(std::uint8_t layers,
                                                      const types::CancellationToken& cancel) const;
  // Liveness alone, from the overlay entry or bit 0 of the base flag byte.
  bool node_is_live(std::uint32_t row) const;
  bool edge_is_live(std::uint32_t row) const;

  types::Result<std::optional<types::ScalarValue>> property_value(std::uint32_t row, types::PropertyId p) const;
  // A relationship property with the overlay applied.
  types::Result<std::optional<types::ScalarValue>> edge_property_value(std::uint32_t row, types::PropertyId p) const;
  types::Result<std::optional<std::int64_t>> integer_value(std::uint32_t row, types::PropertyId p) const;
  types::Result<std::vector<std::optional<std::int64_t>>> integer_values(std::span<const std::uint32_t> rows,
                                                                         types::PropertyId p,
                                                                         const types::CancellationToken& cancel) const;
  types::Result<std::vector<std::optional<double>>> float_values(std::span<const std::uint32_t> rows,
                                                                 types::PropertyId p,
                                                                 const types::CancellationToken& cancel) const;
  types::Result<std::vector<std::optional<types::SharedText>>> string_values(
      std::span<const std::uint32_t> rows, types::PropertyId p, const types::CancellationToken& cancel) const;
  types::Result<std::vector<std::optional<bool>>> boolean_values(std::span<const std::uint32_t> rows,
                                                                 types::PropertyId p,
                                                                 const types::CancellationToken& cancel) const;

  types::Result<std::optional<std::pair<types::EntityKind, std::uint64_t>>> mutation_target_id(std::uint16_t kind,
                                                                                               std::uint32_t row) const;
  types::Result<types::ScalarValue> mutation_property_value(std::uint16_t kind, std::uint32_t row,
                                                            types::PropertyId p) const;
  types::Result<std::optional<std::tuple<types::EdgeId, std::uint32_t, std::uint32_t>>> active_delete_edge(
      std::uint32_t row) const;
  types::Result<std::vector<std::pair<types::EdgeId, std::uint32_t>>> active_incident_delete_edges(
      std::uint32_t node_row) const;

  // The adjacency of a node row: the overlay's replacement row when there is
  // one, else the base CSR's; (neighbors, relationships).
  std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>> adjacency(bool outgoing,
                                                                                      std::uint32_t row) const;

  std::uint64_t resident_bytes() const noexcept;
  std::uint64_t private_bytes() const noexcept;
  // Forgets what was written since the last pin.
  void clear_private_accounting();

 private:
  // The base rows of edge_is_visible's base branch, [0, min(edge_count,
  // base rows)), and how many of them it admits in `layers`: counted once
  // an image and kept.
  types::Result<std::pair<std::uint64_t, std::uint64_t>> visible_base_edges(
      std::uint8_t layers, const types::CancellationToken& cancel) const;
  // A node (or relationship, `edge`) property with the overlay applied;
  // bounds are the caller's.
  types::Result<std::optional<types::ScalarValue>> resolve(bool edge, std::uint32_t row, types::PropertyId p) const;
  // The visibility bitmap, built when missing only where `cancel` is given.
  types::Result<std::shared_ptr<const NodeVisibilityBits>> visibility(std::span<const types::LabelId> labels,
                                                                      std::uint8_t layers,
                                                                      const types::CancellationToken* cancel) const;
};

}  // namespace qv::execution
