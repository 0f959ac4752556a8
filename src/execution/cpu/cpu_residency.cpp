// Residency of the CPU backend: admission, replacement, eviction, pinning,
// bookmarks and copy-on-write delta application.

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "execution/backend/node_delta_lists.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_delta_peak.h"
#include "execution/cpu/cpu_string_keys.h"
#include "graph/persistent/radix_bulk.h"
#include "graph/persistent/version_diff.h"
#include "types/dcheck.h"
#include "types/saturating.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;
using types::sat_add;
using types::sat_mul;

namespace {

types::Error admission(std::string message) { return types::Error(ErrorCode::GpuAdmissionFailure, std::move(message)); }

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Whether the resident counts what was written over it since a pin.
bool counts_private_writes(const ResidentReference& r) noexcept {
  if (r.private_byte_total != 0 || !r.private_entries.empty()) return true;
  return std::any_of(r.vectors.begin(), r.vectors.end(),
                     [](const auto& column) { return !column.second.private_entities.empty(); });
}

// Whether the slot's reference is the only one, so that the resident (made
// non-const: every slot's is) may be changed in place under the exclusive
// lock, which stops new references being taken. The count is read between
// two read-modify-writes of it (acquire and release both): whoever dropped
// a reference before did all its reads of the resident before the change.
bool exclusively_held(const std::shared_ptr<const ResidentReference>& slot) {
  std::shared_ptr<const ResidentReference> probe = slot;
  const bool only = probe.use_count() == 2;
  probe.reset();
  return only;
}

// A resident made from an image, each vector column with a decode cache
// admitted by `governor`; a pinned governor would keep its pin for as long
// as a decode lives, so its residents search without one.
ResidentReference resident_of(ResidentProjectImage image, const DeviceMemoryGovernor& governor) {
  ResidentReference r = ResidentReference::from_image(std::move(image));
  if (!governor.holds_shared_pin()) {
    for (auto& [p, c] : r.vectors) c.decoded = std::make_shared<DecodedVectorCache>(governor);
    r.string_keys = std::make_shared<StringKeyTables>(governor);
  }
  return r;
}

// Lets every kept vector decode and string key table of `projects` go;
// true when one was kept.
template <typename Projects>
bool drop_vector_decodes(const Projects& projects) {
  bool dropped = false;
  for (const auto& [id, slot] : projects) {
    for (const auto& [p, c] : slot.resident->vectors)
      if (c.decoded && c.decoded->drop()) dropped = true;
    if (slot.resident->string_keys && slot.resident->string_keys->drop()) dropped = true;
  }
  return dropped;
}

// Staging for an admission or a delta. The kept vector decodes and string
// key tables are only a speed-up: when they stand in the way they go, and
// the reservation is asked again.
// `pins_live` tells whether a reader pins a generation when the room is
// given (asked under the same lock).
template <typename Projects>
Result<StagingReservation> reserve_staging_for(const DeviceMemoryGovernor& governor, const Projects& projects,
                                               std::uint64_t bytes, bool& pins_live) {
  auto reservation = governor.reserve_staging(bytes, pins_live);
  if (!reservation && reservation.error().code() == ErrorCode::GpuAdmissionFailure && drop_vector_decodes(projects))
    reservation = governor.reserve_staging(bytes, pins_live);
  return reservation;
}

template <typename Projects>
Result<StagingReservation> reserve_staging_for(const DeviceMemoryGovernor& governor, const Projects& projects,
                                               std::uint64_t bytes) {
  bool pins_live = false;
  return reserve_staging_for(governor, projects, bytes, pins_live);
}

}  // namespace

types::Error project_not_resident(const types::ProjectId& project) {
  return admission(fmt::format("project {} has no complete resident image", project.to_string()));
}

std::uint64_t cpu_image_staging_bytes(const ResidentProjectImage& image) noexcept {
  std::uint64_t total = image.resident_bytes();
  for (const auto& c : image.temporal_columns) {
    const std::uint64_t elements =
        sat_add(sat_add(c.entity_ids.len(), c.event_time_nanos.len()), c.sequence_indexes.len());
    total = sat_add(total, sat_add(sat_mul(8, elements), c.values.estimated_bytes()));
  }
  for (const auto& v : image.indexes.vectors)
    total = sat_add(total, paged_vector_column_bytes(v.entity_ids.size(), v.dimension));
  return total;
}

void merge_property_patch(std::vector<graph::PropertyPair>& patch, const std::vector<graph::PropertyPair>& previous) {
  std::vector<const graph::PropertyPair*> added;
  for (const auto& pair : previous) {
    const bool present = std::any_of(patch.begin(), patch.end(), [&](const auto& p) { return p.first == pair.first; });
    if (!present) added.push_back(&pair);
  }
  if (added.empty()) return;
  // Built to size, so the accounted slots equal the pairs.
  std::vector<graph::PropertyPair> merged;
  merged.reserve(patch.size() + added.size());
  for (auto& p : patch) merged.push_back(std::move(p));
  for (const auto* p : added) merged.push_back(*p);
  patch = std::move(merged);
}

namespace {

// Nibbles in which the keys of a structure can differ: a row key holds the
// row in its top 32 bits, an id key the id in its top 64, a private entry
// key its reversed word there.
constexpr std::uint32_t kRowKeyLevels = 8;
constexpr std::uint32_t kIdKeyLevels = 16;
constexpr std::uint32_t kPrivateKeyLevels = 16;

// Node pool blocks come in classes of 16 bytes.
constexpr std::uint64_t pool_block(std::uint64_t bytes) noexcept { return (bytes + 15) / 16 * 16; }

// The block of a trie leaf with room for `capacity` entries.
template <typename V>
constexpr std::uint64_t leaf_bytes(std::uint32_t capacity) noexcept {
  using Entry = graph::RadixEntry<V>;
  const std::uint64_t header = (sizeof(graph::RadixLeaf<V>) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  return pool_block(header + std::uint64_t{capacity} * sizeof(Entry));
}

// The most node bytes one insert allocates, kept or freed only once it is
// done, in a map whose keys differ only in their first `levels` nibbles
// (the rest of every key is zero): such a map has branches on at most
// `levels` levels, and an insert makes at most one a level (a copy on the
// key's path, a new root above the old one, or one made by a leaf's split).
// Its leaves: the reached one copied and grown (the copy freed after the
// growth), the one a further growth frees, a leaf of nine entries kept at
// each level of a split until its branch replaces it, and the nine entries
// a split spreads over at most nine leaves, each with room for at most
// twice its entries. A sorted run's insert makes no more.
template <typename V>
constexpr std::uint64_t insert_bound_bytes(std::uint32_t levels) noexcept {
  const std::uint64_t full = leaf_bytes<V>(graph::kRadixLeafMax + 1);
  return std::uint64_t{levels} * (pool_block(sizeof(graph::RadixBranch<V>)) + full) + 3 * full +
         (graph::kRadixLeafMax + 1) * leaf_bytes<V>(2);
}

// A record shared from the overlay: its block with the shared count and the
// allocator's own words.
template <typename T>
constexpr std::uint64_t shared_record_bytes() noexcept {
  return sizeof(T) + 64;
}

// A page record in the run's list and in the governor's folded map.
constexpr std::uint64_t kPageRecordBytes = sizeof(std::pair<PageKey, std::uint64_t>) + 96;

// The fixed charge of a temporal sample or a vector write: the pages of
// the columns they write, which a write copies whole.
constexpr std::uint64_t kPagedEntryBytes = 131'072;

// The property pairs each patch of the run merges, as slots of the merged
// list: its own pairs and those of the entry it lands on (an earlier entry
// of the run for its row, else the resident's). Nothing for a run without
// patches, as a bulk write's is.
template <typename Entry, typename Overlay>
std::uint64_t merged_pairs(std::span<const ResidentProjectDelta> deltas,
                           std::vector<Entry> ResidentProjectDelta::*entries, const Overlay& overlay) {
  const bool patches = std::any_of(deltas.begin(), deltas.end(), [&](const ResidentProjectDelta& d) {
    return std::any_of((d.*entries).begin(), (d.*entries).end(), [](const Entry& e) { return !e.complete; });
  });
  if (!patches) return 0;
  std::unordered_map<std::uint32_t, std::uint64_t> pairs;  // per row: what its entry holds at most
  std::uint64_t total = 0;
  for (const ResidentProjectDelta& d : deltas) {
    for (const Entry& e : d.*entries) {
      std::uint64_t n = e.properties.size();
      if (!e.complete) {
        if (auto it = pairs.find(e.row); it != pairs.end()) {
          n = sat_add(n, it->second);
        } else if (const auto* previous = overlay.get(overlay_row_key(e.row))) {
          n = sat_add(n, (*previous)->properties.size());
        }
        total = sat_add(total, n);
      }
      pairs.insert_or_assign(e.row, n);
    }
  }
  return total;
}

}  // namespace

std::uint64_t cpu_delta_peak_bytes(const ResidentReference& resident, std::span<const ResidentProjectDelta> deltas,
                                   bool private_accounting, bool tracking) {
  // The greatest row and id each structure is given: its keys' least
  // target level, below which (and below the map's root) no branch sits.
  std::uint32_t rows[4] = {0, 0, 0, 0};
  std::uint64_t ids[2] = {0, 0};
  for (const ResidentProjectDelta& d : deltas) {
    for (const auto& e : d.node_entries()) rows[0] = std::max(rows[0], e.row), ids[0] = std::max(ids[0], e.id.value);
    for (const auto& e : d.relationships) rows[1] = std::max(rows[1], e.row), ids[1] = std::max(ids[1], e.id.value);
    for (const auto& e : d.outgoing_adjacency) rows[2] = std::max(rows[2], e.row);
    for (const auto& e : d.incoming_adjacency) rows[3] = std::max(rows[3], e.row);
  }
  const auto levels = [](const auto& map, graph::MapKey greatest, std::uint32_t key_levels) {
    std::uint32_t r = graph::target_level(greatest);
    if (map.root()) r = std::min(r, map.root_level());
    return key_levels > r ? key_levels - r : 0;
  };
  // Each entry's inserts (the private entry map's too, where it is kept),
  // with a page record for the entry and one for each trie node an insert
  // changes when pages are tracked.
  const auto entry = [&](std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> inserts, std::uint64_t own) {
    std::uint64_t b = own;
    std::uint64_t records = 1;
    const auto add = [&](std::uint64_t bytes, std::uint32_t branch_levels) {
      b = sat_add(b, bytes);
      records = sat_add(records, branch_levels + 3);
    };
    for (const auto& [bytes, l] : inserts) add(bytes, l);
    if (private_accounting) add(insert_bound_bytes<std::uint64_t>(kPrivateKeyLevels), kPrivateKeyLevels);
    if (tracking) b = sat_add(b, sat_mul(records, kPageRecordBytes));
    return b;
  };
  const auto overlay = [&](const auto& map, std::uint32_t row) {
    using V = typename std::remove_cvref_t<decltype(map)>::value_type;
    const std::uint32_t l = levels(map, overlay_row_key(row), kRowKeyLevels);
    return std::pair<std::uint64_t, std::uint32_t>(insert_bound_bytes<V>(l), l);
  };
  const auto filing = [&](const graph::IdRowMap& map, std::uint64_t id) {
    const std::uint32_t l = levels(map, graph::id_row_key(id), kIdKeyLevels);
    return std::pair<std::uint64_t, std::uint32_t>(insert_bound_bytes<std::uint32_t>(l), l);
  };
  // A node entry may also be laid on in a sorted run, filed in another.
  const std::uint64_t node =
      entry({overlay(resident.node_overlay, rows[0]), filing(resident.node_rows.filed(), ids[0])},
            shared_record_bytes<graph::NodeDeviceDelta>() + sizeof(graph::RadixEntry<NodeOverlayEntry>) +
                sizeof(graph::RadixEntry<std::uint32_t>));
  const std::uint64_t edge =
      entry({overlay(resident.edge_overlay, rows[1]), filing(resident.edge_rows.filed(), ids[1])},
            shared_record_bytes<graph::EdgeDeviceDelta>());
  const std::uint64_t out =
      entry({overlay(resident.out_adjacency_overlay, rows[2])}, shared_record_bytes<graph::AdjacencyRowDeviceDelta>());
  const std::uint64_t in =
      entry({overlay(resident.in_adjacency_overlay, rows[3])}, shared_record_bytes<graph::AdjacencyRowDeviceDelta>());
  std::uint64_t peak = 0;
  // What the resident's accounted bytes grow by, which the publication
  // turns the reservation into: at most each entry's accounted bytes (a
  // patch's merged entry replaces the one it merged).
  std::uint64_t accounted = 0;
  for (const ResidentProjectDelta& d : deltas) {
    peak = sat_add(peak, sat_mul(4, d.staging_bytes()));
    peak = sat_add(peak, sat_mul(d.node_entries().size(), node));
    peak = sat_add(peak, sat_mul(d.relationships.size(), edge));
    peak = sat_add(peak, sat_mul(d.outgoing_adjacency.size(), out));
    peak = sat_add(peak, sat_mul(d.incoming_adjacency.size(), in));
    const std::uint64_t paged = sat_mul(sat_add(d.temporal.size(), d.vectors.size()), kPagedEntryBytes);
    peak = sat_add(peak, paged);
    accounted = sat_add(accounted, paged);
    for (const auto& e : d.node_entries()) accounted = sat_add(accounted, overlay_entry_bytes(e));
    for (const auto& e : d.relationships) accounted = sat_add(accounted, overlay_entry_bytes(e));
    for (const auto* list : {&d.outgoing_adjacency, &d.incoming_adjacency})
      for (const auto& e : *list) accounted = sat_add(accounted, overlay_entry_bytes(e));
  }
  constexpr std::uint64_t pair = sizeof(graph::PropertyPair);
  peak = sat_add(peak, sat_mul(pair, merged_pairs(deltas, &ResidentProjectDelta::nodes, resident.node_overlay)));
  peak =
      sat_add(peak, sat_mul(pair, merged_pairs(deltas, &ResidentProjectDelta::relationships, resident.edge_overlay)));
  return std::max(peak, accounted);
}

std::shared_ptr<const ResidentReference> CpuBackend::stored(const types::ProjectId& project) const {
  types::SharedLock lock(mutex_);
  auto it = projects_.find(project);
  return it == projects_.end() ? nullptr : it->second.resident;
}

std::shared_ptr<const ResidentReference> CpuBackend::resident(const types::ProjectId& project) const {
  {
    types::SharedLock lock(mutex_);
    auto it = projects_.find(project);
    if (it == projects_.end()) return nullptr;
    if (it->second.resident->bookmark == it->second.bookmark) return it->second.resident;
  }
  types::UniqueLock lock(mutex_);
  auto it = projects_.find(project);
  if (it == projects_.end()) return nullptr;
  Slot& slot = it->second;
  if (slot.resident->bookmark != slot.bookmark) {
    if (exclusively_held(slot.resident)) {
      // No view was taken of it: nobody sees the bookmark move.
      const_cast<ResidentReference&>(*slot.resident).bookmark = slot.bookmark;
    } else {
      // Copy-on-write: views taken before keep the bookmark they were given.
      auto copy = std::make_shared<ResidentReference>(slot.resident->clone());
      copy->bookmark = slot.bookmark;
      slot.resident = std::move(copy);
    }
  }
  return slot.resident;
}

Result<std::shared_ptr<const ResidentReference>> CpuBackend::require(const types::ProjectId& project) const {
  auto r = resident(project);
  if (!r) return types::fail(project_not_resident(project));
  return r;
}

std::optional<std::uint64_t> CpuBackend::resident_project_bytes(const types::ProjectId& project) const {
  auto r = stored(project);
  return r ? std::optional(r->resident_bytes()) : std::nullopt;
}

std::uint64_t CpuBackend::total_after_locked(const types::ProjectId& project, std::uint64_t bytes) const {
  std::uint64_t total = bytes;
  for (const auto& [id, slot] : projects_)
    if (id != project) total = sat_add(total, slot.resident->resident_bytes());
  return total;
}

std::uint64_t CpuBackend::total_after(const types::ProjectId& project, std::uint64_t bytes) const {
  types::SharedLock lock(mutex_);
  return total_after_locked(project, bytes);
}

Result<void> CpuBackend::admit_project(ResidentProjectImage image) {
  std::shared_ptr<const ResidentReference> replaced;  // declared first: freed after the lock
  types::UniqueLock lock(mutex_);
  const std::uint64_t s = cpu_image_staging_bytes(image);
  auto reservation = reserve_staging_for(governor_, projects_, s);
  if (!reservation) return types::fail(std::move(reservation.error()));
  const types::ProjectId project = image.project_id;
  std::shared_ptr<const ResidentReference> resident =
      std::make_shared<ResidentReference>(resident_of(std::move(image), governor_));
  const std::uint64_t total = total_after_locked(project, resident->resident_bytes());
  QV_CHECK(governor_.commit_staging(std::move(*reservation), s, total));
  // The image it replaces may be the last holder of a whole graph: readers
  // do not wait for its pages to go.
  if (auto it = projects_.find(project); it != projects_.end()) replaced = std::move(it->second.resident);
  projects_.insert_or_assign(project, slot_of(std::move(resident)));
  return {};
}

Result<void> CpuBackend::admit_graph(types::Rc<graph::GraphSnapshot> snapshot) {
  return admit_project(ResidentProjectImage::graph_only(std::move(snapshot)));
}

Result<void> CpuBackend::replace_all_projects(std::vector<ResidentProjectImage> images) {
  types::UniqueLock lock(mutex_);
  std::uint64_t s = 0;
  for (const auto& image : images)
    if (__builtin_add_overflow(s, cpu_image_staging_bytes(image), &s))
      return types::fail(admission("replacement CPU project bytes overflow"));
  auto reservation = reserve_staging_for(governor_, projects_, s);
  if (!reservation) return types::fail(std::move(reservation.error()));
  ProjectMap next;
  for (auto& image : images) {
    const types::ProjectId project = image.project_id;
    if (next.contains(project))
      return types::fail(ErrorCode::CorruptStorage, "snapshot contains a duplicate project ID");
    next.emplace(project, slot_of(std::make_shared<ResidentReference>(resident_of(std::move(image), governor_))));
  }
  std::uint64_t total = 0;
  for (const auto& [id, slot] : next)
    if (__builtin_add_overflow(total, slot.resident->resident_bytes(), &total))
      return types::fail(admission("replacement CPU project bytes overflow"));
  QV_CHECK(governor_.commit_staging(std::move(*reservation), s, total));
  projects_.swap(next);
  lock.unlock();  // the previous residents go without the lock held
  return {};
}

Result<void> CpuBackend::evict_project(const types::ProjectId& project) {
  std::shared_ptr<const ResidentReference> evicted;  // freed after the lock
  types::UniqueLock lock(mutex_);
  QV_CHECK(governor_.admit_persistent(total_after_locked(project, 0)));
  if (auto it = projects_.find(project); it != projects_.end()) {
    evicted = std::move(it->second.resident);
    projects_.erase(it);
  }
  return {};
}

void CpuBackend::advance_bookmark(types::Bookmark bookmark) {
  types::UniqueLock lock(mutex_);
  for (auto& [id, slot] : projects_) slot.bookmark = bookmark;
}

std::optional<std::uint64_t> CpuBackend::resident_revision() const {
  types::SharedLock lock(mutex_);
  std::optional<std::uint64_t> out;
  for (const auto& [id, slot] : projects_) out = std::max(out.value_or(0), slot.resident->graph_revision);
  return out;
}

std::optional<std::uint64_t> CpuBackend::resident_graph_revision(const types::ProjectId& project) const {
  auto r = stored(project);
  return r ? std::optional(r->graph_revision) : std::nullopt;
}

std::optional<types::Bookmark> CpuBackend::resident_bookmark(const types::ProjectId& project) const {
  types::SharedLock lock(mutex_);
  auto it = projects_.find(project);
  return it == projects_.end() ? std::nullopt : std::optional(it->second.bookmark);
}

Result<std::unique_ptr<ExecutionBackend>> CpuBackend::pin_project(const types::ProjectId& project) const {
  // The view carries the current bookmark (taking it may store that copy);
  // a write between that and the lock below is seen, and the view taken again.
  std::shared_ptr<const ResidentReference> view;
  types::SharedLock lock(mutex_);
  if (auto it = projects_.find(project);
      it != projects_.end() && it->second.resident->bookmark == it->second.bookmark) {
    view = it->second.resident;  // already carries it: taken under this one lock
  } else {
    lock.unlock();
    for (;;) {
      view = resident(project);
      if (!view) return types::fail(project_not_resident(project));
      lock.lock();
      it = projects_.find(project);
      if (it == projects_.end()) return types::fail(project_not_resident(project));
      if (it->second.resident == view && view->bookmark == it->second.bookmark) break;
      lock.unlock();
    }
  }
  // The view counts what is written over it from nothing. A resident of an
  // unpinned backend keeps no such count, so it is shared as it is: nobody
  // changes a resident that someone else holds.
  if (!governor_.holds_shared_pin() && counts_private_writes(*view)) {
    auto copy = std::make_shared<ResidentReference>(view->clone());
    copy->clear_private_accounting();
    view = std::move(copy);
  }
  auto pinned = governor_.pin_current_generation();
  if (!pinned) return types::fail(std::move(pinned.error()));
  QV_DCHECK(pinned->holds_shared_pin());
  auto backend = std::make_unique<CpuBackend>(std::move(*pinned));
  {
    // Nobody else sees the new backend yet; the lock is for the analysis.
    types::LockGuard fresh(backend->mutex_);
    backend->projects_.emplace(project, slot_of(std::move(view)));
  }
  return std::unique_ptr<ExecutionBackend>(std::move(backend));
}

Result<void> CpuBackend::apply_project_overlay(ResidentProjectDelta delta) {
  std::shared_ptr<const ResidentReference> replaced;  // declared first: freed after the lock
  types::UniqueLock lock(mutex_);
  auto it = projects_.find(delta.project);
  if (it == projects_.end()) return types::fail(admission("transaction project has no pinned resident generation"));
  const types::Bookmark reported = it->second.bookmark;
  if (reported.index == UINT64_MAX) return types::fail(admission("transaction resident generation index exhausted"));
  delta.bookmark = types::Bookmark{reported.term, reported.index + 1};
  QV_CHECK(apply_delta_locked(std::move(delta), replaced));
  // The overlay changes what the view holds, never the bookmark it reports.
  for (auto& [id, slot] : projects_) slot.bookmark = reported;
  return {};
}

Result<void> CpuBackend::apply_project_delta(ResidentProjectDelta delta) {
  std::shared_ptr<const ResidentReference> replaced;  // declared first: freed after the lock
  types::UniqueLock lock(mutex_);
  return apply_delta_locked(std::move(delta), replaced);
}

namespace {

using Pages = std::vector<std::pair<PageKey, std::uint64_t>>;

constexpr std::uint64_t kPageBytes = 65'536;
constexpr std::uint64_t kTemporalPerPage = 204;

PageKey project_key(const types::ProjectId& project, std::uint64_t w0, std::uint64_t w3, std::uint64_t w4,
                    std::uint64_t w5) {
  const auto& b = project.uuid.bytes();
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  return PageKey{{w0, hi, lo, w3, w4, w5}};
}

// Structures whose trie nodes a delta may stop sharing.
struct Touched {
  bool overlay[4] = {false, false, false, false};  // 16..19
  bool node_rows = false;                          // 22
  bool edge_rows = false;                          // 23
  std::vector<types::PropertyId> vector_rows;      // 24
};

template <typename V>
void trie_pages(Pages& pages, const types::ProjectId& project, std::uint64_t s, std::uint64_t property,
                const graph::PersistentMap<V>& now, const graph::PersistentMap<V>& old) {
  for (const graph::ChangedPathNode& n : graph::changed_path_nodes(now, old)) {
    pages.emplace_back(project_key(project, 32 + 256 * s + 65'536 * std::uint64_t{n.depth}, property,
                                   graph::key_high(n.prefix), graph::key_low(n.prefix)),
                       n.other_bytes);
  }
}

template <typename V, typename Entry>
std::uint64_t old_entry_bytes(const graph::PersistentMap<V>& overlay, const Entry& e) {
  const V* old = overlay.get(overlay_row_key(e.row));
  return old ? overlay_entry_bytes(**old) : 0;
}

// Page records of a vector write's row in the old column.
void vector_pages(Pages& pages, const types::ProjectId& project, const ResidentVectorColumn& c, std::uint64_t property,
                  std::uint64_t r) {
  const auto record = [&](std::uint64_t code, std::uint64_t page, std::uint64_t per_page, std::uint64_t old_len) {
    pages.emplace_back(project_key(project, code, property, 0, page), page * per_page < old_len ? kPageBytes : 0);
  };
  record(20, r / 2048, 2048, c.entity_ids.len());
  record(276, r / 2048, 2048, c.versions.len());
  record(532, r / 4096, 4096, c.active.len());
  if (c.dimension > 0) {
    const std::uint64_t first = sat_mul(r, c.dimension);
    const std::uint64_t last = sat_add(first, c.dimension - 1);
    for (std::uint64_t page = first / 4096; page <= last / 4096; ++page) record(788, page, 4096, c.values.len());
  }
}

types::Error corrupt(std::string_view message) { return types::Error(ErrorCode::CorruptStorage, std::string(message)); }

// `private_accounting`: whether the resident counts what it wrote since its
// pin. Only a pinned backend's governor reads that count; an unpinned
// backend's copies forget it when they are pinned, so it keeps none (its
// keys are spread over the whole map, and a bulk load's inserts copied a
// full path each).
template <typename Overlay, typename Entry>
void put_overlay_entry(ResidentReference& copy, Overlay& overlay, std::uint64_t kind, std::uint32_t row, Entry entry,
                       bool private_accounting) {
  const std::uint64_t b = overlay_entry_bytes(*entry);
  if (private_accounting) {
    const auto previous_private = copy.private_entries.insert(private_entry_key(kind, row), b);
    copy.private_byte_total = sat_add(sat_sub(copy.private_byte_total, previous_private.value_or(0)), b);
  }
  auto previous = overlay.insert(overlay_row_key(row), std::move(entry));
  if (previous) copy.overlay_bytes = sat_add(sat_sub(copy.overlay_bytes, overlay_entry_bytes(**previous)), b);
  else copy.overlay_bytes = sat_add(copy.overlay_bytes, b);
}

}  // namespace

namespace {

bool rows_ascend(std::span<const graph::NodeDeviceDelta> nodes) noexcept {
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (!(nodes[i - 1].row < nodes[i].row)) return false;
  }
  return true;
}

bool ids_ascend(std::span<const graph::NodeDeviceDelta> nodes) noexcept {
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (!(nodes[i - 1].id.value < nodes[i].id.value)) return false;
  }
  return true;
}

// Runs that may be laid on the resident itself when nothing else holds it:
// none with vector changes, whose column decodes are renewed on a copy.
bool in_place(const std::vector<ResidentProjectDelta>& deltas) noexcept {
  return std::all_of(deltas.begin(), deltas.end(), [](const ResidentProjectDelta& d) { return d.vectors.empty(); });
}

// One delta's entries laid on the run's private copy, in order.
Result<void> apply_entries(ResidentReference& copy, ResidentProjectDelta& delta, bool private_accounting) {
  // Node rows that ascend (a bulk CREATE's new rows) go into the overlay as
  // one sorted run: each entry still reads the overlay as it was before the
  // delta, as no other entry of the run has its row. Without private
  // accounting only, which would file a key per row as well.
  std::span<const graph::NodeDeviceDelta> entries = delta.node_entries();
  const bool as_run = !private_accounting && entries.size() > 1 && rows_ascend(entries);
  // A shared block goes in as that run, unchanged; entries laid on one by
  // one, or patches merged with what they patch, are changed on the way,
  // so those are copied out of it first.
  // (The rule a backend keeping the delta beside this resident counts by.)
  if (delta.node_block && !delta.node_block_kept_as_run(private_accounting)) {
    delta.nodes.assign(entries.begin(), entries.end());
    delta.node_block.reset();
    entries = delta.nodes;
  }
  std::vector<graph::RadixEntry<NodeOverlayEntry>> run;
  // Likewise new ids that ascend are filed together: none of them is one
  // another entry looks up.
  const bool file_as_run = entries.size() > 1 && ids_ascend(entries);
  // The store's table at the delta's revision holds every row as this
  // resident answers it once the delta is laid on.
  bool whole_table = delta.node_properties && delta.node_properties->rows() == delta.node_count;
  // Readers take a column's kind from the base image, as the plans did: a
  // table where a column the base holds typed has turned mixed is not read
  // by column (the overlay answers until the next image).
  bool turns_mixed = false;
  if (whole_table) {
    for (const types::PropertyId p : delta.node_properties->mixed())
      if (!copy.base().node_properties.is_mixed(p)) turns_mixed = true;
    if (turns_mixed) {
      whole_table = false;
      copy.node_columns_current = false;
    }
  }
  std::vector<graph::RadixEntry<std::uint32_t>> filing;
  if (file_as_run) filing.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const graph::NodeDeviceDelta& e = entries[i];
    if (auto row = copy.node_rows.row(e.id.value)) {
      if (*row != e.row) return types::fail(corrupt("stable node ID moved to a different CPU resident row"));
    } else if (file_as_run) {
      filing.push_back({graph::id_row_key(e.id.value), e.row});
    } else {
      copy.node_rows.file(e.id.value, e.row);
    }
    if (!e.complete) {
      // Only in `nodes`: a kept block holds complete entries alone.
      if (const NodeOverlayEntry* previous = copy.node_overlay.get(overlay_row_key(e.row))) {
        merge_property_patch(delta.nodes[i].properties, (*previous)->properties);
        delta.nodes[i].complete = (*previous)->complete;
      }
    }
    if (!whole_table && !turns_mixed) copy.write_node_columns(e);
    if (as_run) continue;
    const std::uint32_t row = e.row;
    put_overlay_entry(copy, copy.node_overlay, 1, row,
                      std::make_shared<const graph::NodeDeviceDelta>(std::move(delta.nodes[i])), private_accounting);
  }
  if (as_run) {
    // The run's entries share one allocation, the delta's own list, instead
    // of an allocation (and a move) each. The list lives while any of its
    // entries does: a replaced entry's bytes wait for the compaction that
    // folds the others into the base, which hands the list's storage on.
    std::shared_ptr<const NodeDeltaList> block =
        delta.node_block ? std::move(delta.node_block) : shared_node_list(std::move(delta.nodes));
    delta.nodes.clear();
    delta.node_block.reset();
    run.reserve(block->size());
    for (const graph::NodeDeviceDelta& e : *block) {
      copy.overlay_bytes = sat_add(copy.overlay_bytes, overlay_entry_bytes(e));
      run.push_back({overlay_row_key(e.row), NodeOverlayEntry(block, &e)});
    }
  }
  // The bytes of every entry are in the total, so taking a replaced one's
  // off after the additions gives what taking it off first would.
  graph::insert_sorted(copy.node_overlay, std::span(run), [&](NodeOverlayEntry&& previous) {
    copy.overlay_bytes = sat_sub(copy.overlay_bytes, overlay_entry_bytes(*previous));
  });
  copy.node_rows.file_absent_sorted(std::span(filing));
  for (auto& e : delta.relationships) {
    if (auto row = copy.edge_rows.row(e.id.value)) {
      if (*row != e.row) return types::fail(corrupt("stable relationship ID moved to a different CPU resident row"));
    } else {
      copy.edge_rows.file(e.id.value, e.row);
    }
    if (!e.complete) {
      if (const EdgeOverlayEntry* previous = copy.edge_overlay.get(overlay_row_key(e.row))) {
        merge_property_patch(e.properties, (*previous)->properties);
        e.complete = (*previous)->complete;
      }
    }
    const std::uint32_t row = e.row;
    put_overlay_entry(copy, copy.edge_overlay, 2, row, std::make_shared<const graph::EdgeDeviceDelta>(std::move(e)),
                      private_accounting);
  }
  for (auto& e : delta.outgoing_adjacency) {
    const std::uint32_t row = e.row;
    put_overlay_entry(copy, copy.out_adjacency_overlay, 3, row,
                      std::make_shared<const graph::AdjacencyRowDeviceDelta>(std::move(e)), private_accounting);
  }
  for (auto& e : delta.incoming_adjacency) {
    const std::uint32_t row = e.row;
    put_overlay_entry(copy, copy.in_adjacency_overlay, 4, row,
                      std::make_shared<const graph::AdjacencyRowDeviceDelta>(std::move(e)), private_accounting);
  }
  for (const auto& w : delta.vectors) {
    auto column = copy.vectors.find(w.property);
    if (column == copy.vectors.end())
      return types::fail(ErrorCode::EmbeddingProfileMismatch, "vector delta targets a non-resident canonical column");
    ResidentVectorColumn& c = column->second;
    const graph::MapKey entity = graph::id_row_key(w.entity_id);
    const std::uint64_t* existing = c.rows_by_entity.get(entity);
    const bool upsert = w.kind == graph::ResolvedVectorMutation::Kind::Upsert;
    if (!upsert && existing == nullptr) continue;
    // The decode is shared with the resident this copy came from; the
    // copy's changed column starts a fresh one (the run's first change
    // leaves the copy its only holder).
    if (c.decoded && c.decoded.use_count() > 1) c.decoded = c.decoded->successor();
    if (private_accounting) c.private_entities.insert_cow(entity, 1);
    if (upsert && w.coordinates.size() != c.dimension)
      return types::fail(ErrorCode::EmbeddingProfileMismatch,
                         "vector delta dimension differs from the resident profile");
    if (existing != nullptr) {
      const std::uint64_t r = *existing;
      QV_DCHECK(r < c.entity_ids.len());  // the entity map holds rows of the column
      std::uint64_t end = 0;
      if (__builtin_mul_overflow(r + 1, c.dimension, &end) || r >= c.versions.len() || r >= c.active.len() ||
          (upsert && end > c.values.len()))
        return types::fail(ErrorCode::Internal, "resident vector column rows disagree with its entity map");
      if (upsert) {
        for (std::uint64_t t = 0; t < c.dimension; ++t) c.values.index_mut(r * c.dimension + t) = w.coordinates[t];
        c.active.index_mut(r) = 1;
      } else {
        c.active.index_mut(r) = 0;
      }
      c.versions.index_mut(r) = w.revision;
    } else {
      c.rows_by_entity.insert_cow(entity, c.entity_ids.len());
      c.entity_ids.push(w.entity_id);
      for (std::uint16_t word : w.coordinates) c.values.push(word);
      c.versions.push(w.revision);
      c.active.push(1);
    }
  }
  if (!delta.temporal.empty()) {
    if (private_accounting) {
      const auto previous = copy.private_entries.insert(kTemporalPrivateKey, kPageBytes);
      copy.private_byte_total = sat_add(sat_sub(copy.private_byte_total, previous.value_or(0)), kPageBytes);
    }
    for (const auto& t : delta.temporal) {
      const std::uint64_t b = sat_add(resident_payload_size(t.value), 256);
      if (private_accounting) copy.private_byte_total = sat_add(copy.private_byte_total, b);
      copy.overlay_bytes = sat_add(copy.overlay_bytes, b);
      copy.temporal_deltas.push(t);
    }
  }
  copy.graph_revision = delta.graph_revision;
  copy.node_count = delta.node_count;
  if (whole_table) {
    copy.node_columns = *delta.node_properties;  // shares the table: a retried run finds it again
    copy.node_columns_current = true;
  } else {
    copy.pad_node_columns();
  }
  copy.node_columns_overlay = copy.node_overlay;
  copy.edge_count = delta.edge_count;
  copy.bookmark = delta.bookmark;
  return {};
}

}  // namespace

Result<void> CpuBackend::apply_project_deltas(std::vector<ResidentProjectDelta>& deltas) {
  std::shared_ptr<const ResidentReference> replaced;  // declared first: freed after the lock
  types::UniqueLock lock(mutex_);
  return apply_deltas_locked(deltas, false, replaced);
}

Result<void> CpuBackend::apply_deltas_locked(std::vector<ResidentProjectDelta>& given, bool past_reported,
                                             std::shared_ptr<const ResidentReference>& replaced) {
  std::span<ResidentProjectDelta> deltas(given);
  if (deltas.empty()) return {};
  const types::ProjectId project = deltas.front().project;
  std::uint64_t s = 0;
  std::uint64_t n = 0;
  for (const ResidentProjectDelta& d : deltas) {
    if (d.project != project) return types::fail(ErrorCode::Internal, "resident CPU delta run spans projects");
    s = sat_add(s, d.staging_bytes());
    n = sat_add(n, d.entry_count());
  }
  auto found = projects_.find(project);
  if (found == projects_.end()) return types::fail(project_not_resident(project));
  const ResidentReference& old = *found->second.resident;
  types::Bookmark at = past_reported ? found->second.bookmark : found->second.applied;
  for (const ResidentProjectDelta& d : deltas) {
    if (d.bookmark.index <= at.index) return types::fail(corrupt("resident CPU delta bookmark did not advance"));
    at = d.bookmark;
  }
  // Pages are tracked only while a reader pins a generation; a pinned
  // governor's own publications are counted as its private bytes instead.
  // The peak is reserved without the page records first, and again with
  // them when the reservation finds a reader pinning.
  const bool private_accounting = governor_.holds_shared_pin();
  const auto peak_of = [&](bool tracked) -> Result<std::uint64_t> {
    const std::uint64_t peak = cpu_delta_peak_bytes(old, deltas, private_accounting, tracked);
    if (n >= (std::uint64_t{1} << 47) || s >= (std::uint64_t{1} << 62) || peak == UINT64_MAX)
      return types::fail(admission("CPU delta peak-memory accounting overflow"));
    return peak;
  };
  std::uint64_t peak = QV_TRY(peak_of(false));
  bool pins_live = false;
  auto reservation = reserve_staging_for(governor_, projects_, peak, pins_live);
  if (!reservation) return types::fail(std::move(reservation.error()));
  if (pins_live && !private_accounting) {
    reservation->release();
    peak = QV_TRY(peak_of(true));
    reservation = reserve_staging_for(governor_, projects_, peak, pins_live);
    if (!reservation) return types::fail(std::move(reservation.error()));
  }
  const bool tracking = pins_live && !private_accounting;
  Pages pages;
  Touched touched;
  if (tracking) {
    // Every page the run writes, against the resident before it.
    std::uint64_t temporal_len = old.temporal_deltas.len();
    for (const ResidentProjectDelta& delta : deltas) {
      for (const auto& e : delta.node_entries())
        if (!old.node_rows.row(e.id.value)) touched.node_rows = true;
      for (const auto& e : delta.relationships)
        if (!old.edge_rows.row(e.id.value)) touched.edge_rows = true;
      // Overlay s (16 + s) gets a page record per entry.
      auto overlay_pages = [&](const auto& entries, std::size_t s, const auto& overlay) {
        for (const auto& e : entries) {
          pages.emplace_back(project_key(project, 16 + s, 0, 0, e.row), old_entry_bytes(overlay, e));
          touched.overlay[s] = true;
        }
      };
      overlay_pages(delta.node_entries(), 0, old.node_overlay);
      overlay_pages(delta.relationships, 1, old.edge_overlay);
      overlay_pages(delta.outgoing_adjacency, 2, old.out_adjacency_overlay);
      overlay_pages(delta.incoming_adjacency, 3, old.in_adjacency_overlay);
      for (const auto& w : delta.vectors) {
        auto column = old.vectors.find(w.property);
        const std::uint64_t* row =
            column == old.vectors.end() ? nullptr : column->second.rows_by_entity.get(graph::id_row_key(w.entity_id));
        if (row == nullptr) touched.vector_rows.push_back(w.property);
        if (column != old.vectors.end())
          vector_pages(pages, project, column->second, w.property.value, row ? *row : column->second.entity_ids.len());
      }
      if (!delta.temporal.empty()) {
        const std::uint64_t l = temporal_len;
        const std::uint64_t end = sat_add(l, delta.temporal.size());
        for (std::uint64_t page = l / kTemporalPerPage; page < end / kTemporalPerPage + (end % kTemporalPerPage != 0);
             ++page)
          pages.emplace_back(project_key(project, 21, 0, 0, page),
                             page * kTemporalPerPage < old.temporal_deltas.len() ? kPageBytes : 0);
        temporal_len = end;
      }
    }
  }

  // Taken: from here the caller gets the list back empty, whatever happens,
  // its storage kept for the run that comes next.
  struct Spent {
    std::vector<ResidentProjectDelta>& deltas;
    ~Spent() { deltas.clear(); }
  } spent{given};
  std::vector<ResidentProjectDelta>& taken = given;
  Slot& slot = found->second;
  if (!tracking && in_place(taken) && exclusively_held(slot.resident)) {
    // Nobody else sees the resident: changed in place, the run copies no
    // trie path that only it holds and frees no replaced one. A failure
    // part way leaves it half laid on, so it is dropped: the project is
    // then not resident, as after an eviction, until it is admitted again.
    auto& own = const_cast<ResidentReference&>(*slot.resident);
    const auto drop = [&]() QV_REQUIRES(mutex_) {
      replaced = std::move(slot.resident);
      projects_.erase(found);
      (void)governor_.admit_persistent(total_after_locked(project, 0));
    };
    Result<void> laid = [&]() -> Result<void> {
      try {
        // As a copy would: the visibility maps kept for its own overlay go.
        own.visibility_cache = NodeVisibilityCache(own.visibility_cache);
        for (ResidentProjectDelta& delta : taken) QV_CHECK(apply_entries(own, delta, private_accounting));
        return {};
      } catch (...) {
        drop();
        throw;
      }
    }();
    if (!laid) {
      drop();
      return laid;
    }
    const std::uint64_t r = own.resident_bytes();
    const std::uint64_t p = total_after_locked(project, r);
    const std::uint64_t q = own.private_bytes();
    if (auto published = governor_.publish_shared_page_staging(std::move(*reservation), peak, p, pages, q);
        !published) {
      drop();
      return published;
    }
    slot.applied = own.bookmark;
    if (slot.bookmark.index < own.bookmark.index) slot.bookmark = own.bookmark;
    return {};
  }
  ResidentReference copy = old.clone();
  for (ResidentProjectDelta& delta : taken) QV_CHECK(apply_entries(copy, delta, private_accounting));

  if (tracking) {
    if (touched.overlay[0]) trie_pages(pages, project, 16, 0, copy.node_overlay, old.node_overlay);
    if (touched.overlay[1]) trie_pages(pages, project, 17, 0, copy.edge_overlay, old.edge_overlay);
    if (touched.overlay[2]) trie_pages(pages, project, 18, 0, copy.out_adjacency_overlay, old.out_adjacency_overlay);
    if (touched.overlay[3]) trie_pages(pages, project, 19, 0, copy.in_adjacency_overlay, old.in_adjacency_overlay);
    if (touched.node_rows) trie_pages(pages, project, 22, 0, copy.node_rows.filed(), old.node_rows.filed());
    if (touched.edge_rows) trie_pages(pages, project, 23, 0, copy.edge_rows.filed(), old.edge_rows.filed());
    std::sort(touched.vector_rows.begin(), touched.vector_rows.end());
    touched.vector_rows.erase(std::unique(touched.vector_rows.begin(), touched.vector_rows.end()),
                              touched.vector_rows.end());
    for (types::PropertyId p : touched.vector_rows) {
      static const graph::PersistentMap<std::uint64_t> kEmpty;
      auto now = copy.vectors.find(p);
      auto before = old.vectors.find(p);
      trie_pages(pages, project, 24, p.value, now == copy.vectors.end() ? kEmpty : now->second.rows_by_entity,
                 before == old.vectors.end() ? kEmpty : before->second.rows_by_entity);
    }
  }

  const std::uint64_t r = copy.resident_bytes();
  const std::uint64_t p = total_after_locked(project, r);
  const std::uint64_t q = copy.private_bytes();
  QV_CHECK(governor_.publish_shared_page_staging(std::move(*reservation), peak, p, pages, q));
  // A deferred run lands behind the bookmark the slot has reported since.
  const types::Bookmark reported = found->second.bookmark;
  replaced = std::move(found->second.resident);
  found->second = slot_of(std::make_shared<ResidentReference>(std::move(copy)));
  if (reported.index > found->second.bookmark.index) found->second.bookmark = reported;
  return {};
}

}  // namespace qv::execution
