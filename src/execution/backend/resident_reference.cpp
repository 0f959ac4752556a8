#include "execution/backend/resident_reference.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "execution/backend/column_page_tables.h"
#include "execution/backend/execution_backend.h"
#include "graph/columns/typed_column.h"
#include "types/dcheck.h"
#include "types/saturating.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;
using types::sat_add;
using types::sat_mul;
using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr std::uint8_t kNoLayer = 255;

std::uint64_t pages_of(std::uint64_t bytes) noexcept { return bytes / 16'384 + (bytes % 16'384 != 0 ? 1 : 0); }

template <typename T>
graph::PagedVec<T> paged_of(const std::vector<T>& values) {
  graph::PagedVec<T> out;
  for (const T& v : values) out.push(v);
  return out;
}

const graph::GraphSnapshot& empty_snapshot() {
  static const graph::GraphSnapshot snapshot;
  return snapshot;
}

template <typename V>
const V* overlay_get(const graph::PersistentMap<V>& map, std::uint32_t row) {
  return map.get(overlay_row_key(row));
}

// The first pair of `properties` with key p.
const ScalarValue* find_property(const std::vector<graph::PropertyPair>& properties, types::PropertyId p) {
  for (const auto& [key, value] : properties)
    if (key == p) return &value;
  return nullptr;
}

types::Error query_type(std::string_view message) { return types::Error(ErrorCode::QueryType, std::string(message)); }

// How a typed batch accessor reads its kind.
struct BatchKind {
  ValueKind kind;
  graph::ColumnKind column;
  std::string_view not_column;
  std::string_view out_of_bounds;
};

// A typed base column of kind Column is read through its page table (two
// array reads a row); rows with node changes, mixed columns and other kinds
// through property_value. Both answer alike.
template <typename T, typename Column, typename Extract>
Result<std::vector<std::optional<T>>> typed_batch(const ResidentReference& r, std::span<const std::uint32_t> rows,
                                                  types::PropertyId p, const types::CancellationToken& cancel,
                                                  const BatchKind& k, Extract extract) {
  const auto& columns = r.node_properties();
  const graph::TypedColumn* typed = nullptr;
  if (!columns.is_mixed(p)) {
    if (const graph::TypedColumn* c = columns.column(p); c != nullptr) {
      if (c->kind() != k.column) return types::fail(query_type(k.not_column));
      typed = c;
    }
  }
  constexpr bool kTyped = !std::is_void_v<Column>;
  graph::PagedLookup<std::conditional_t<kTyped, T, std::uint8_t>> values;
  ValidityTable validity;
  if constexpr (kTyped) {
    if (typed != nullptr) {
      const Column& column = std::get<Column>(typed->storage());
      values.build(column.values);
      validity.build(column.validity);
    }
  }
  const bool overlays = r.node_properties_overlaid();
  std::vector<std::optional<T>> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint32_t row = rows[i];
    if (row == kNullRow) {
      out.emplace_back();
      continue;
    }
    if (row >= r.node_count) return types::fail(query_type(k.out_of_bounds));
    if constexpr (kTyped) {
      if (typed != nullptr && (!overlays || overlay_get(r.node_overlay, row) == nullptr)) {
        // As the column's own read: an unset or unbacked row is absent.
        const T* v = validity.is_set(row) ? values.get(row) : nullptr;
        if (v != nullptr) out.emplace_back(*v);
        else out.emplace_back();
        continue;
      }
    }
    auto value = r.property_value(row, p);
    if (!value) return types::fail(std::move(value.error()));
    if (!*value || (*value)->is_null()) {
      out.emplace_back();
    } else if ((*value)->kind() != k.kind) {
      return types::fail(query_type(k.not_column));
    } else {
      out.emplace_back(extract(**value));
    }
  }
  return out;
}

}  // namespace

std::uint64_t paged_vector_column_bytes(std::uint64_t n, std::uint64_t d) noexcept {
  std::uint64_t words;
  const bool fits = !__builtin_mul_overflow(n, d, &words) && words <= (std::uint64_t{1} << 62);
  const std::uint64_t value_pages = fits ? pages_of(2 * words) : UINT64_MAX;
  std::uint64_t pages = sat_add(sat_add(pages_of(sat_mul(8, n)), pages_of(sat_mul(8, n))), value_pages);
  pages = sat_add(pages, pages_of(n));
  return sat_add(sat_add(16'384, sat_mul(512, n)), sat_mul(16'896, pages));
}

std::uint64_t ResidentVectorColumn::resident_bytes() const noexcept {
  return paged_vector_column_bytes(entity_ids.len(), dimension);
}

graph::MapKey private_entry_key(std::uint64_t kind, std::uint32_t row) noexcept {
  const std::uint64_t word = kind | (static_cast<std::uint64_t>(row) << 4);
  return graph::map_key(graph::reverse_bits64(word), 0);
}

std::uint64_t overlay_entry_bytes(const graph::NodeDeviceDelta& e) noexcept {
  std::uint64_t b = sat_add(4'096, sat_mul(8, e.labels.capacity()));
  b = sat_add(b, sat_mul(40, e.properties.capacity()));
  for (const auto& [p, v] : e.properties) b = sat_add(b, resident_payload_size(v));
  return b;
}

std::uint64_t overlay_entry_bytes(const graph::EdgeDeviceDelta& e) noexcept {
  std::uint64_t b = sat_add(4'096, sat_mul(40, e.properties.capacity()));
  for (const auto& [p, v] : e.properties) b = sat_add(b, resident_payload_size(v));
  return b;
}

std::uint64_t overlay_entry_bytes(const graph::AdjacencyRowDeviceDelta& e) noexcept {
  return sat_add(4'096, sat_mul(4, sat_add(e.neighbors.capacity(), e.edges.capacity())));
}

ResidentReference ResidentReference::from_image(ResidentProjectImage image) {
  ResidentReference r;
  image.temporal_columns.clear();
  std::vector<graph::VectorDeviceImage> vector_images = std::move(image.indexes.vectors);
  image.indexes.vectors.clear();
  std::stable_sort(vector_images.begin(), vector_images.end(),
                   [](const auto& a, const auto& b) { return a.property < b.property; });
  for (const auto& v : vector_images) {
    ResidentVectorColumn c;
    c.dimension = v.dimension;
    for (std::size_t i = 0; i < v.entity_ids.size(); ++i)
      c.rows_by_entity.insert_cow(graph::id_row_key(v.entity_ids[i]), i);
    c.entity_ids = paged_of(v.entity_ids);
    c.values = paged_of(v.values);
    c.versions = paged_of(v.versions);
    c.active = paged_of(v.active);
    c.similarity = static_cast<std::uint8_t>(v.similarity);
    c.dtype = static_cast<std::uint8_t>(v.dtype);
    r.vectors.insert_or_assign(v.property, std::move(c));  // of two, the later wins
  }
  const graph::GraphSnapshot& g = image.graph ? *image.graph : empty_snapshot();
  // The graph is held through the image's counted pointer, so the ordered
  // parts stay valid when the image moves below.
  r.node_rows = image.node_rows.len() == g.node_ids.size() && !g.node_ids.empty()
                    ? ResidentIdRows<types::NodeId>::of_map(image.node_rows)
                    : ResidentIdRows<types::NodeId>::of(g.node_ids);
  r.edge_rows = image.edge_rows.len() == g.edge_ids.size() && !g.edge_ids.empty()
                    ? ResidentIdRows<types::EdgeId>::of_map(image.edge_rows)
                    : ResidentIdRows<types::EdgeId>::of(g.edge_ids);
  r.base_resident_bytes = image.resident_bytes();
  r.bookmark = image.bookmark;
  r.graph_revision = g.revision;
  r.layout_version = g.layout_version;
  r.node_count = g.node_ids.size();
  r.edge_count = g.edge_ids.size();
  r.node_columns = g.node_properties;
  r.node_columns_current = g.node_properties.rows() == r.node_count;
  r.image = std::make_shared<const ResidentProjectImage>(std::move(image));
  return r;
}

const graph::GraphSnapshot& ResidentReference::base() const noexcept {
  return image && image->graph ? *image->graph : empty_snapshot();
}

bool ResidentReference::node_is_live(std::uint32_t row) const {
  if (const auto* e = overlay_get(node_overlay, row)) return (*e)->live;
  const auto& g = base();
  return row < g.node_live.size() && (g.node_live[row] & 1) != 0;
}

bool ResidentReference::edge_is_live(std::uint32_t row) const {
  if (const auto* e = overlay_get(edge_overlay, row)) return (*e)->live;
  const auto& g = base();
  return row < g.edge_live.size() && (g.edge_live[row] & 1) != 0;
}

bool ResidentReference::node_is_visible(std::uint32_t row, std::span<const types::LabelId> labels,
                                        std::uint8_t layers) const {
  if (row == kNullRow) return false;
  bool live;
  std::uint8_t layer;
  std::optional<std::span<const types::LabelId>> row_labels;
  if (const auto* e = overlay_get(node_overlay, row)) {
    live = (*e)->live;
    layer = static_cast<std::uint8_t>((*e)->layer);
    row_labels = std::span<const types::LabelId>((*e)->labels);
  } else {
    const auto& g = base();
    live = row < g.node_live.size() && (g.node_live[row] & 1) != 0;
    layer = row < g.node_layers.size() ? static_cast<std::uint8_t>(g.node_layers[row]) : kNoLayer;
    if (layer == kNoLayer || !live || layer >= 8 || ((layers >> layer) & 1) == 0) return false;
    // A test of no label reads no list: only whether the row has one.
    if (labels.empty()) return has_label_list(g.node_labels, row);
    row_labels = g.node_labels.get(row);
  }
  if (layer == kNoLayer || !live || layer >= 8 || ((layers >> layer) & 1) == 0 || !row_labels) return false;
  for (types::LabelId want : labels)
    if (std::find(row_labels->begin(), row_labels->end(), want) == row_labels->end()) return false;
  return true;
}

bool ResidentReference::edge_is_visible(std::uint32_t row, std::span<const std::uint64_t> types,
                                        std::uint8_t layers) const {
  if (row == kNullRow) return false;
  bool live;
  std::uint8_t layer;
  std::optional<std::uint64_t> type;
  if (const auto* e = overlay_get(edge_overlay, row)) {
    live = (*e)->live;
    layer = static_cast<std::uint8_t>((*e)->layer);
    type = (*e)->relationship_type.value;
  } else {
    const auto& g = base();
    live = row < g.edge_live.size() && (g.edge_live[row] & 1) != 0;
    layer = row < g.edge_layers.size() ? static_cast<std::uint8_t>(g.edge_layers[row]) : kNoLayer;
    if (row < g.edge_types.size()) type = g.edge_types[row].value;
  }
  if (!live || layer == kNoLayer || layer >= 8 || ((layers >> layer) & 1) == 0 || !type) return false;
  return types.empty() || std::find(types.begin(), types.end(), *type) != types.end();
}

namespace {

// Bitmaps kept a resident (and a base image): enough for the label sets and
// layers of a workload's statements, a bound on memory for any other.
constexpr std::size_t kKeptBitmaps = 8;

std::vector<types::LabelId> label_set(std::span<const types::LabelId> labels) {
  std::vector<types::LabelId> key(labels.begin(), labels.end());
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  return key;
}

template <typename Entry>
void keep_entry(std::vector<Entry>& entries, Entry entry) {
  if (entries.size() >= kKeptBitmaps) entries.erase(entries.begin());
  entries.push_back(std::move(entry));
}

// The base branch of node_is_visible for every base row, 64 rows a word.
Result<std::shared_ptr<const NodeVisibilityBits>> base_bits(const graph::GraphSnapshot& g,
                                                            std::span<const types::LabelId> labels, std::uint8_t layers,
                                                            const types::CancellationToken& cancel) {
  auto out = std::make_shared<NodeVisibilityBits>();
  const std::uint64_t rows = g.node_live.size();
  out->rows = rows;
  out->words.assign(rows / 64 + (rows % 64 != 0 ? 1 : 0), 0);
  LabelLists lists;
  lists.build(g);
  const std::uint64_t layer_rows = g.node_layers.size();
  for (std::uint64_t w = 0; w < out->words.size(); ++w) {
    if (w % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint64_t first = w * 64, end = std::min(rows, first + 64);
    std::uint64_t word = 0;
    for (std::uint64_t row = first; row < end; ++row) {
      if ((g.node_live[row] & 1) == 0) continue;
      const std::uint8_t layer = row < layer_rows ? static_cast<std::uint8_t>(g.node_layers[row]) : kNoLayer;
      if (layer >= 8 || ((layers >> layer) & 1) == 0 || !lists.has_all(row, labels)) continue;
      word |= std::uint64_t{1} << (row - first);
    }
    out->words[w] = word;
  }
  return std::shared_ptr<const NodeVisibilityBits>(std::move(out));
}

}  // namespace

Result<std::shared_ptr<const NodeVisibilityBits>> ResidentReference::visibility(
    std::span<const types::LabelId> labels, std::uint8_t layers, const types::CancellationToken* cancel) const {
  using Out = std::shared_ptr<const NodeVisibilityBits>;
  if (node_count > UINT32_MAX || base().node_live.size() > UINT32_MAX) return Out();
  const std::vector<types::LabelId> key = label_set(labels);
  const bool changed = !node_overlay.empty();
  std::unique_lock<types::Mutex> own;
  if (changed) {
    own = std::unique_lock(visibility_cache.mutex_);
    for (const auto& e : visibility_cache.own_entries())
      if (e.layers == layers && e.labels == key && e.image == image && e.node_count == node_count &&
          e.overlay.root().same(node_overlay.root()))
        return e.bits;
  }
  Out base_map;
  {
    auto& shared = *visibility_cache.base_;
    types::LockGuard lock(shared.mutex);
    for (const auto& e : shared.entries)
      if (e.layers == layers && e.labels == key && e.image == image) base_map = e.bits;
    if (!base_map) {
      if (cancel == nullptr) return Out();
      base_map = QV_TRY(base_bits(base(), key, layers, *cancel));
      NodeVisibilityCache::Entry e;
      e.labels = key;
      e.layers = layers;
      e.image = image;
      e.bits = base_map;
      keep_entry(shared.entries, std::move(e));
    }
  }
  if (!changed) return base_map;
  // An overlay entry decides its whole row: the base bitmap with each
  // changed row asked again.
  std::uint64_t rows = base_map->rows;
  for (const auto& [k, entry] : node_overlay) rows = std::max<std::uint64_t>(rows, (k >> 96) + 1);
  if (rows > UINT32_MAX) return Out();
  auto patched = std::make_shared<NodeVisibilityBits>(*base_map);
  patched->rows = rows;
  patched->words.resize(rows / 64 + (rows % 64 != 0 ? 1 : 0), 0);
  for (const auto& [k, entry] : node_overlay) {
    const auto row = static_cast<std::uint32_t>(k >> 96);
    QV_DCHECK(row < rows && row / 64 < patched->words.size());
    const std::uint64_t bit = std::uint64_t{1} << (row % 64);
    if (node_is_visible(row, key, layers)) patched->words[row / 64] |= bit;
    else patched->words[row / 64] &= ~bit;
  }
  NodeVisibilityCache::Entry e;
  e.labels = key;
  e.layers = layers;
  e.image = image;
  e.overlay = node_overlay;
  e.node_count = node_count;
  e.bits = patched;
  keep_entry(visibility_cache.own_entries(), std::move(e));
  return Out(std::move(patched));
}

namespace {

// The base branch of edge_is_visible with no types asked.
bool base_edge_visible(const graph::GraphSnapshot& g, std::uint64_t row, std::uint8_t layers) noexcept {
  if (row >= g.edge_live.size() || (g.edge_live[row] & 1) == 0 || row >= g.edge_layers.size() ||
      row >= g.edge_types.size())
    return false;
  const auto layer = static_cast<std::uint8_t>(g.edge_layers[row]);
  return layer != kNoLayer && layer < 8 && ((layers >> layer) & 1) != 0;
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> ResidentReference::visible_base_edges(
    std::uint8_t layers, const types::CancellationToken& cancel) const {
  const graph::GraphSnapshot& g = base();
  const std::uint64_t base_rows = std::min<std::uint64_t>(edge_count, g.edge_live.size());
  auto& shared = *visibility_cache.base_;
  {
    types::LockGuard lock(shared.mutex);
    for (const auto& e : shared.edge_counts)
      if (e.image == image && e.layers == layers && e.rows == base_rows) return std::pair(base_rows, e.count);
  }
  std::uint64_t count = 0;
  for (std::uint64_t r = 0; r < base_rows; ++r) {
    if (r % 65536 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    count += base_edge_visible(g, r, layers) ? 1 : 0;
  }
  types::LockGuard lock(shared.mutex);
  keep_entry(shared.edge_counts, NodeVisibilityCache::EdgeCount{image, layers, base_rows, count});
  return std::pair(base_rows, count);
}

Result<EdgeVisibilityReader> ResidentReference::edge_visibility(std::uint8_t layers,
                                                                const types::CancellationToken& cancel) const {
  EdgeVisibilityReader out;
  out.resident_ = this;
  out.g_ = &base();
  out.overlay_ = edge_overlay.empty() ? nullptr : &edge_overlay;
  out.layers_ = layers;
  const auto [rows, visible] = QV_TRY(visible_base_edges(layers, cancel));
  // Every base row below `rows` is live, in the layers and typed.
  if (visible == rows) out.all_rows_ = rows;
  return out;
}

bool EdgeVisibilityReader::ask(std::uint32_t row, std::span<const std::uint64_t> types) const {
  return resident_->edge_is_visible(row, types, layers_);
}

Result<std::pair<std::uint64_t, std::uint64_t>> ResidentReference::visible_row_counts(
    std::uint8_t layers, const types::CancellationToken& cancel) const {
  std::uint64_t nodes = 0;
  if (const auto bits = QV_TRY(node_visibility({}, layers, cancel))) {
    const std::uint64_t full = std::min<std::uint64_t>(node_count / 64, bits->words.size());
    for (std::uint64_t w = 0; w < full; ++w) nodes += static_cast<std::uint64_t>(std::popcount(bits->words[w]));
    if (node_count % 64 != 0)
      nodes += static_cast<std::uint64_t>(
          std::popcount(bits->word(node_count / 64) & ((std::uint64_t{1} << (node_count % 64)) - 1)));
  } else {
    for (std::uint64_t r = 0; r < node_count; ++r) {
      if (r % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (node_is_visible(static_cast<std::uint32_t>(r), {}, layers)) ++nodes;
    }
  }
  const graph::GraphSnapshot& g = base();
  const auto [base_rows, kept] = QV_TRY(visible_base_edges(layers, cancel));
  // An overlay entry decides its whole row.
  std::uint64_t edges = kept;
  for (const auto& [k, entry] : edge_overlay) {
    const std::uint64_t row = static_cast<std::uint64_t>(k >> 96);
    if (row >= edge_count) continue;
    if (row < base_rows && base_edge_visible(g, row, layers)) {
      QV_DCHECK(edges > 0);  // the kept count holds this base row
      --edges;
    }
    if (edge_is_visible(static_cast<std::uint32_t>(row), {}, layers)) ++edges;
  }
  return std::pair(nodes, edges);
}

Result<std::shared_ptr<const NodeVisibilityBits>> ResidentReference::node_visibility(
    std::span<const types::LabelId> labels, std::uint8_t layers, const types::CancellationToken& cancel) const {
  return visibility(labels, layers, &cancel);
}

std::shared_ptr<const NodeVisibilityBits> ResidentReference::kept_node_visibility(
    std::span<const types::LabelId> labels, std::uint8_t layers) const {
  auto bits = visibility(labels, layers, nullptr);
  return bits ? std::move(*bits) : nullptr;
}

Result<std::optional<ScalarValue>> ResidentReference::resolve(bool edge, std::uint32_t row, types::PropertyId p) const {
  if (!edge && !node_properties_overlaid()) {
    auto value = node_properties().get(row, p);
    if (!value || value->is_null()) return std::optional<ScalarValue>();
    return value;
  }
  const std::vector<graph::PropertyPair>* properties = nullptr;
  bool complete = false;
  if (edge) {
    if (const auto* e = overlay_get(edge_overlay, row)) properties = &(*e)->properties, complete = (*e)->complete;
  } else {
    if (const auto* e = overlay_get(node_overlay, row)) properties = &(*e)->properties, complete = (*e)->complete;
  }
  if (properties) {
    if (const ScalarValue* v = find_property(*properties, p)) {
      if (v->is_null()) return std::optional<ScalarValue>();
      return std::optional<ScalarValue>(*v);
    }
    if (complete) return std::optional<ScalarValue>();
  }
  const auto& g = base();
  auto value = (edge ? g.edge_properties : g.node_properties).get(row, p);
  if (!value || value->is_null()) return std::optional<ScalarValue>();
  return value;
}

void ResidentReference::write_node_columns(const graph::NodeDeviceDelta& e) {
  if (!node_columns_current) return;
  graph::PropertyColumns& c = node_columns;
  const auto refused = [&](bool ok) {
    if (!ok) node_columns_current = false;
    return !ok;
  };
  // A value that would turn a column mixed is refused too: readers take a
  // mixed column's rows one by one, as the base's kind decided at the plan.
  for (const auto& [p, value] : e.properties)
    if (refused(value.is_null() || c.accepts(p, value) != 0)) return;
  while (c.rows() < e.row)
    if (refused(c.push_row({}).has_value())) return;
  if (c.rows() == e.row) {
    // A new row: nothing under it, so a patch is the whole row as well.
    refused(c.push_row(e.properties).has_value());
    return;
  }
  if (e.complete) {
    // The entry is the whole row: every other property the row holds goes.
    std::vector<types::PropertyId> held;
    for (const auto& [p, column] : c.columns())
      if (find_property(e.properties, p) == nullptr && c.get(e.row, p)) held.push_back(p);
    for (types::PropertyId p : held)
      if (refused(c.set(e.row, p, ScalarValue::null()).has_value())) return;
  }
  for (std::size_t i = 0; i < e.properties.size(); ++i) {
    const auto& [p, value] = e.properties[i];
    if (find_property(e.properties, p) != &value) continue;  // the first pair of a key answers
    if (refused(c.set(e.row, p, value).has_value())) return;
  }
}

void ResidentReference::pad_node_columns() {
  while (node_columns_current && node_columns.rows() < node_count)
    if (!node_columns.push_row({})) node_columns_current = false;
  if (node_columns.rows() != node_count) node_columns_current = false;
}

Result<std::optional<ScalarValue>> ResidentReference::property_value(std::uint32_t row, types::PropertyId p) const {
  if (row == kNullRow) return std::optional<ScalarValue>();
  if (row >= node_count) return types::fail(query_type("resident property row is out of bounds"));
  return resolve(false, row, p);
}

Result<std::optional<ScalarValue>> ResidentReference::edge_property_value(std::uint32_t row,
                                                                          types::PropertyId p) const {
  if (row >= edge_count) return types::fail(query_type("resident relationship property row is out of bounds"));
  return resolve(true, row, p);
}

namespace {

constexpr std::string_view kNotInteger = "resident property is not an integer column";
constexpr std::string_view kIntegerBounds = "resident integer operator row is out of bounds";

// The typed integer base column, none when p has no typed column or lives in
// the mixed column; another typed kind is an error.
Result<const graph::IntegerColumn*> integer_column(const graph::PropertyColumns& columns, types::PropertyId p) {
  if (columns.is_mixed(p)) return static_cast<const graph::IntegerColumn*>(nullptr);
  const graph::TypedColumn* c = columns.column(p);
  if (c == nullptr) return static_cast<const graph::IntegerColumn*>(nullptr);
  if (c->kind() != graph::ColumnKind::Integer) return types::fail(query_type(kNotInteger));
  return &std::get<graph::IntegerColumn>(c->storage());
}

Result<std::optional<std::int64_t>> base_integer(const graph::IntegerColumn& column, std::uint32_t row) {
  if (!column.validity.is_set(row)) return std::optional<std::int64_t>();
  const std::int64_t* v = column.values.get(row);
  if (v == nullptr) return types::fail(ErrorCode::CorruptStorage, "resident integer property row has no backing value");
  return std::optional(*v);
}

}  // namespace

Result<std::optional<std::int64_t>> ResidentReference::integer_value(std::uint32_t row, types::PropertyId p) const {
  if (row == kNullRow) return std::optional<std::int64_t>();
  if (row >= node_count) return types::fail(query_type(kIntegerBounds));
  bool complete = false;
  if (const auto* e = node_properties_overlaid() ? overlay_get(node_overlay, row) : nullptr) {
    if (const ScalarValue* v = find_property((*e)->properties, p)) {
      if (v->is_null()) return std::optional<std::int64_t>();
      if (v->kind() != ValueKind::Integer) return types::fail(query_type(kNotInteger));
      return std::optional(v->as_integer());
    }
    complete = (*e)->complete;
  }
  auto column = integer_column(node_properties(), p);
  if (!column) return types::fail(std::move(column.error()));
  if (*column == nullptr || complete) return std::optional<std::int64_t>();
  return base_integer(**column, row);
}

Result<std::vector<std::optional<std::int64_t>>> ResidentReference::integer_values(
    std::span<const std::uint32_t> rows, types::PropertyId p, const types::CancellationToken& cancel) const {
  auto column = integer_column(node_properties(), p);
  if (!column) return types::fail(std::move(column.error()));
  const graph::IntegerColumn* c = *column;
  const bool overlays = node_properties_overlaid();
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(rows.size());
  // A whole-graph scan walks the value pages in order instead of a lookup
  // per row.
  bool dense = c != nullptr && rows.size() <= node_count;
  for (std::size_t i = 0; dense && i < rows.size(); ++i) dense = rows[i] == i;
  if (dense) {
    auto values = c->values.iter();
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::int64_t* v = values.next();
      if (i % 64 == 0) {
        const std::uint64_t* w = c->validity.word(i / 64);
        word = w ? *w : 0;
      }
      const auto row = static_cast<std::uint32_t>(i);
      if (overlays && overlay_get(node_overlay, row) != nullptr) {
        auto one = integer_value(row, p);
        if (!one) return types::fail(std::move(one.error()));
        out.push_back(*one);
        continue;
      }
      if (i >= c->validity.len() || ((word >> (i % 64)) & 1) == 0) {
        out.emplace_back();
      } else if (v == nullptr) {
        return types::fail(ErrorCode::CorruptStorage, "resident integer property row has no backing value");
      } else {
        out.emplace_back(*v);
      }
    }
    return out;
  }
  // Many rows in any order: flatten the value pages once (a sequential
  // walk) instead of descending the page directory for every row.
  std::vector<std::int64_t> flat;
  if (c != nullptr && rows.size() >= 4096 && rows.size() >= c->values.len() / 8) {
    flat.reserve(c->values.len());
    for (const std::int64_t& v : c->values) flat.push_back(v);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint32_t row = rows[i];
    if (row == kNullRow) {
      out.emplace_back();
      continue;
    }
    if (row >= node_count) return types::fail(query_type(kIntegerBounds));
    if ((overlays && overlay_get(node_overlay, row) != nullptr) || c == nullptr) {
      auto one = integer_value(row, p);
      if (!one) return types::fail(std::move(one.error()));
      out.push_back(*one);
      continue;
    }
    if (!flat.empty()) {
      // Read from the flattened column: one memory access per row.
      if (row < c->validity.len() && c->validity.is_set(row)) {
        if (row >= flat.size())
          return types::fail(ErrorCode::CorruptStorage, "resident integer property row has no backing value");
        out.emplace_back(flat[row]);
      } else {
        out.emplace_back();
      }
      continue;
    }
    auto one = base_integer(*c, row);
    if (!one) return types::fail(std::move(one.error()));
    out.push_back(*one);
  }
  return out;
}

Result<std::vector<std::optional<double>>> ResidentReference::float_values(
    std::span<const std::uint32_t> rows, types::PropertyId p, const types::CancellationToken& cancel) const {
  return typed_batch<double, graph::FloatColumn>(
      *this, rows, p, cancel,
      BatchKind{ValueKind::Float, graph::ColumnKind::Float, "resident property is not a float column",
                "resident float operator row is out of bounds"},
      [](const ScalarValue& v) { return v.as_float(); });
}

Result<std::vector<std::optional<types::SharedText>>> ResidentReference::string_values(
    std::span<const std::uint32_t> rows, types::PropertyId p, const types::CancellationToken& cancel) const {
  return typed_batch<types::SharedText, void>(
      *this, rows, p, cancel,
      BatchKind{ValueKind::String, graph::ColumnKind::String, "resident property is not a string column",
                "resident string operator row is out of bounds"},
      [](const ScalarValue& v) { return v.as_string(); });
}

Result<std::vector<std::optional<bool>>> ResidentReference::boolean_values(
    std::span<const std::uint32_t> rows, types::PropertyId p, const types::CancellationToken& cancel) const {
  return typed_batch<bool, graph::BooleanColumn>(
      *this, rows, p, cancel,
      BatchKind{ValueKind::Boolean, graph::ColumnKind::Boolean, "resident property is not a Boolean column",
                "resident Boolean operator row is out of bounds"},
      [](const ScalarValue& v) { return v.as_boolean(); });
}

Result<std::optional<std::pair<types::EntityKind, std::uint64_t>>> ResidentReference::mutation_target_id(
    std::uint16_t kind, std::uint32_t row) const {
  using Target = std::optional<std::pair<types::EntityKind, std::uint64_t>>;
  if (row == kNullRow) return Target();
  const auto& g = base();
  if (kind == kRelationshipSide) {
    if (row >= edge_count) return types::fail(query_type("resident mutation relationship target row is out of bounds"));
    if (const auto* e = overlay_get(edge_overlay, row))
      return Target({types::EntityKind::Relationship, (*e)->id.value});
    if (row >= g.edge_ids.size())
      return types::fail(ErrorCode::Internal, "resident mutation relationship ID disappeared");
    return Target({types::EntityKind::Relationship, g.edge_ids[row].value});
  }
  if (row >= node_count) return types::fail(query_type("resident mutation node target row is out of bounds"));
  if (const auto* e = overlay_get(node_overlay, row)) return Target({types::EntityKind::Node, (*e)->id.value});
  if (row >= g.node_ids.size()) return types::fail(ErrorCode::Internal, "resident mutation node ID disappeared");
  return Target({types::EntityKind::Node, g.node_ids[row].value});
}

Result<ScalarValue> ResidentReference::mutation_property_value(std::uint16_t kind, std::uint32_t row,
                                                               types::PropertyId p) const {
  if (row == kNullRow) return ScalarValue::null();
  const bool edge = kind == kRelationshipSide;
  if (edge && row >= edge_count) return types::fail(query_type("resident mutation relationship row is out of bounds"));
  if (!edge && row >= node_count) return types::fail(query_type("resident mutation node row is out of bounds"));
  auto value = resolve(edge, row, p);
  if (!value) return types::fail(std::move(value.error()));
  return *value ? std::move(**value) : ScalarValue::null();
}

Result<std::optional<std::tuple<types::EdgeId, std::uint32_t, std::uint32_t>>> ResidentReference::active_delete_edge(
    std::uint32_t row) const {
  using Edge = std::optional<std::tuple<types::EdgeId, std::uint32_t, std::uint32_t>>;
  if (row >= edge_count)
    return types::fail(ErrorCode::CorruptStorage, "resident DELETE edge row is outside the pinned graph");
  if (const auto* e = overlay_get(edge_overlay, row)) {
    if (!(*e)->live) return Edge();
    return Edge({(*e)->id, (*e)->source, (*e)->target});
  }
  const auto& g = base();
  if (row >= g.edge_live.size() || (g.edge_live[row] & 1) == 0) return Edge();
  if (row >= g.edge_ids.size()) return types::fail(ErrorCode::CorruptStorage, "resident DELETE edge ID is missing");
  if (row >= g.edge_sources.size())
    return types::fail(ErrorCode::CorruptStorage, "resident DELETE edge source is missing");
  if (row >= g.edge_targets.size())
    return types::fail(ErrorCode::CorruptStorage, "resident DELETE edge target is missing");
  return Edge({g.edge_ids[row], g.edge_sources[row], g.edge_targets[row]});
}

Result<std::vector<std::pair<types::EdgeId, std::uint32_t>>> ResidentReference::active_incident_delete_edges(
    std::uint32_t node_row) const {
  if (node_row >= node_count)
    return types::fail(ErrorCode::CorruptStorage, "resident DELETE node row is outside the pinned graph");
  // Through the node's adjacency in both directions (a self-loop is met
  // twice), not a pass over every relationship.
  std::vector<std::pair<types::EdgeId, std::uint32_t>> out;
  for (bool outgoing : {true, false}) {
    for (std::uint32_t j : adjacency(outgoing, node_row).second) {
      auto edge = active_delete_edge(j);
      if (!edge) return types::fail(std::move(edge.error()));
      if (!*edge) continue;
      const auto& [id, source, target] = **edge;
      if (source == node_row || target == node_row) out.emplace_back(id, j);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>> ResidentReference::adjacency(
    bool outgoing, std::uint32_t row) const {
  if (const auto* e = overlay_get(outgoing ? out_adjacency_overlay : in_adjacency_overlay, row))
    return {(*e)->neighbors, (*e)->edges};
  const graph::CsrView csr = (outgoing ? base().outgoing : base().incoming).view();
  std::uint32_t b = 0, e = 0;
  if (!csr.row_range(row, b, e)) return {};
  return {csr.neighbors.subspan(b, e - b), csr.edges.subspan(b, e - b)};
}

std::uint64_t ResidentReference::resident_bytes() const noexcept {
  std::uint64_t total = sat_add(base_resident_bytes, overlay_bytes);
  if (!temporal_deltas.empty()) total = sat_add(total, 65'536);
  for (const auto& [p, c] : vectors) total = sat_add(total, c.resident_bytes());
  return total;
}

std::uint64_t ResidentReference::private_bytes() const noexcept {
  std::uint64_t total = private_byte_total;
  for (const auto& [p, c] : vectors)
    total = sat_add(total, sat_mul(c.private_entities.len(), sat_add(sat_mul(2, c.dimension), 131'072)));
  return total;
}

void ResidentReference::clear_private_accounting() {
  private_entries = {};
  private_byte_total = 0;
  for (auto& [p, c] : vectors) c.private_entities = {};
}

}  // namespace qv::execution
