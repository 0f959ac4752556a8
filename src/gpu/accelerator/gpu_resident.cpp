#include "gpu/accelerator/gpu_resident.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <set>
#include <span>

#include "gpu/accelerator/column_pieces.h"
#include "gpu/machvm/machvm.h"
#include "graph/persistent/radix_bulk.h"
#include "types/dcheck.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::sat_add;
using types::sat_mul;

namespace {

// 0 rows reserve nothing; otherwise max(64, the next power of two).
std::uint64_t capacity_rule(std::uint64_t n) noexcept {
  if (n == 0) return 0;
  if (n > (std::uint64_t{1} << 63)) return n;
  return std::max<std::uint64_t>(64, std::bit_ceil(n));
}
std::uint64_t spare(std::uint64_t n) noexcept { return capacity_rule(n) - n; }

// A reserved shared column on a Metal device, else an ordinary tensor;
// `shared` tells which way it went (an empty shared column counts as shared).
template <typename T>
Result<OptTensor> reserved(TensorUpload& up, std::span<const T> data, std::uint64_t capacity, std::string_view label,
                           bool& shared) {
  auto s = QV_TRY(up.metal_shared_reserved<T>(data, capacity, label));
  shared = s.has_value();
  if (s) return std::move(s->tensor);
  return up.optional<T>(data, column_dtype<T>());
}

template <typename T>
Result<OptTensor> exact(TensorUpload& up, std::span<const T> data, bool& shared) {
  auto s = QV_TRY(up.metal_shared<T>(data));
  shared = s.has_value();
  if (s) return std::move(s->tensor);
  return up.optional<T>(data, column_dtype<T>());
}

template <typename Id>
std::vector<std::int64_t> id_bits(std::span<const Id> ids) {
  return converted<std::int64_t>(ids.size(), [&](std::uint64_t i) { return static_cast<std::int64_t>(ids[i].value); });
}

std::vector<std::uint8_t> layer_bytes(const std::vector<types::Layer>& layers) {
  return converted<std::uint8_t>(layers.size(), [&](std::uint64_t i) { return static_cast<std::uint8_t>(layers[i]); });
}

std::vector<std::int64_t> u64_bits(std::span<const std::uint64_t> v) {
  return converted<std::int64_t>(v.size(), [&](std::uint64_t i) { return static_cast<std::int64_t>(v[i]); });
}

// Debug checks of what the kernels index by without a bound: a CSR's
// offsets rise and end within its entry columns, and a relationship's
// endpoints are node rows.
[[maybe_unused]] bool csr_is_well_formed(const graph::Csr& csr) {
  const std::span<const std::uint32_t> o = csr.offsets();
  return csr.neighbors().size() == csr.edges().size() && std::is_sorted(o.begin(), o.end()) &&
         (o.empty() || o.back() <= csr.neighbors().size());
}
[[maybe_unused]] bool rows_below(std::span<const std::uint32_t> rows, std::uint64_t count) {
  return std::all_of(rows.begin(), rows.end(), [&](std::uint32_t r) { return r < count; });
}

// Whether the image's own filing is not the whole id column, so that one is
// built here.
template <typename Id>
bool files_rows(const graph::IdRowMap& given, std::span<const Id> ids) {
  return given.len() != ids.size();
}

template <typename Id>
graph::IdRowMap id_rows(const graph::IdRowMap& given, std::span<const Id> ids) {
  if (!files_rows(given, ids)) return given;
  // One sorted run instead of a descent per id; a repeated id keeps its
  // last row, as inserting row by row would.
  std::vector<graph::RadixEntry<std::uint32_t>> run =
      converted<graph::RadixEntry<std::uint32_t>>(ids.size(), [&](std::uint64_t r) {
        return graph::RadixEntry<std::uint32_t>{graph::id_row_key(ids[r].value), static_cast<std::uint32_t>(r)};
      });
  auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
  if (!std::is_sorted(run.begin(), run.end(), by_key)) std::stable_sort(run.begin(), run.end(), by_key);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (kept > 0 && !(run[kept - 1].key < run[i].key)) {
      run[kept - 1] = run[i];
    } else {
      run[kept++] = run[i];
    }
  }
  run.resize(kept);
  // insert_sorted takes each key once, ascending.
  QV_DCHECK(std::adjacent_find(run.begin(), run.end(), [](const auto& a, const auto& b) { return !(a.key < b.key); }) ==
            run.end());
  graph::IdRowMap out;
  graph::insert_sorted(out, std::span(run), [](std::uint32_t&&) {});
  return out;
}

// The CSR offsets as node rows + 1 entries: trailing rows a shorter CSR does
// not list have no relationships.
Result<std::vector<std::uint32_t>> csr_offsets(const graph::Csr& csr, std::uint64_t nodes) {
  QV_DCHECK(csr_is_well_formed(csr));
  std::vector<std::uint32_t> out(csr.offsets().begin(), csr.offsets().end());
  if (out.size() > nodes + 1) {
    return fail(ErrorCode::CorruptStorage, "resident adjacency offsets name more rows than the graph has");
  }
  const std::uint32_t last = out.empty() ? 0 : out.back();
  out.resize(nodes + 1, last);
  return out;
}

struct Direction {
  tensor::Tensor offsets;
  OptTensor neighbors, edges;
  std::shared_ptr<const AdjacencyRowViews> views;
};

Result<Direction> upload_direction(TensorUpload& up, const graph::Csr& csr, std::uint64_t nodes, bool outgoing,
                                   bool& shared) {
  const std::vector<std::uint32_t> offsets = QV_TRY(csr_offsets(csr, nodes));
  const std::string_view label =
      outgoing ? "quorvanta reserved outgoing offsets" : "quorvanta reserved incoming offsets";
  auto o = QV_TRY(up.metal_shared_csr_offsets(offsets, sat_add(capacity_rule(nodes), 1), label));
  auto n = QV_TRY(up.metal_shared<std::uint32_t>(csr.neighbors()));
  auto e = QV_TRY(up.metal_shared<std::uint32_t>(csr.edges()));
  if (o && n && e && o->tensor) {
    shared = true;
    return Direction{std::move(*o->tensor), std::move(n->tensor), std::move(e->tensor),
                     std::make_shared<const AdjacencyRowViews>()};
  }
  if (o || n || e) {
    return fail(ErrorCode::Internal, "Metal {}-adjacency allocation mode changed during upload",
                outgoing ? "outgoing" : "incoming");
  }
  shared = false;
  OptTensor ot = QV_TRY(up.optional<std::uint32_t>(offsets, tensor::DType::U32));
  if (!ot) return fail(ErrorCode::CorruptStorage, "required resident tensor cannot be empty");
  OptTensor neighbors = QV_TRY(up.optional<std::uint32_t>(csr.neighbors(), tensor::DType::U32));
  OptTensor edges = QV_TRY(up.optional<std::uint32_t>(csr.edges(), tensor::DType::U32));
  auto views = QV_TRY(adjacency_row_views(offsets, neighbors, edges));
  return Direction{std::move(*ot), std::move(neighbors), std::move(edges), std::move(views)};
}

std::uint64_t count_set(const std::vector<std::uint8_t>& flags) {
  std::uint64_t n = 0;
  for (std::uint8_t f : flags) n += f != 0;
  return n;
}

}  // namespace

Result<std::map<types::LabelId, tensor::Tensor>> upload_label_bitmaps(
    TensorUpload& up, const graph::PackedLists<graph::StoreLabelId>& labels) {
  const std::span<const std::uint32_t> offsets = labels.offsets();
  const std::span<const graph::StoreLabelId> values = labels.values();
  const std::uint64_t rows = offsets.empty() ? 0 : offsets.size() - 1;
  std::map<types::LabelId, std::vector<std::uint8_t>> bytes;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint32_t start = offsets[r], end = offsets[r + 1];
    if (end < start || end > values.size()) return fail(ErrorCode::CorruptStorage, "node label range is invalid");
    for (std::uint32_t i = start; i < end; ++i) {
      auto [it, fresh] = bytes.try_emplace(values[i]);
      if (fresh) it->second.assign(rows, 0);
      it->second[r] = 1;
    }
  }
  const std::uint64_t capacity = std::max<std::uint64_t>(64, std::bit_ceil(std::max<std::uint64_t>(rows, 1)));
  std::map<types::LabelId, tensor::Tensor> out;
  for (const auto& [label, presence] : bytes) {
    auto s = QV_TRY(up.metal_shared_reserved<std::uint8_t>(presence, capacity, "quorvanta reserved node label bitmap"));
    OptTensor t;
    if (s) {
      if (!s->tensor) return fail(ErrorCode::Internal, "non-empty label bitmap allocation is absent");
      t = std::move(s->tensor);
    } else {
      t = QV_TRY(up.optional<std::uint8_t>(presence, tensor::DType::U8));
      if (!t) return fail(ErrorCode::CorruptStorage, "required resident tensor cannot be empty");
    }
    out.emplace(label, std::move(*t));
  }
  return out;
}

Result<std::shared_ptr<const AdjacencyRowViews>> adjacency_row_views(std::span<const std::uint32_t> offsets,
                                                                     const OptTensor& neighbors,
                                                                     const OptTensor& edges) {
  if (offsets.empty()) return fail(ErrorCode::CorruptStorage, "adjacency offsets are empty");
  auto out = std::make_shared<AdjacencyRowViews>();
  out->reserve(offsets.size() - 1);
  if (offsets.back() == 0) {
    out->resize(offsets.size() - 1);
    return std::shared_ptr<const AdjacencyRowViews>(std::move(out));
  }
  if (!neighbors) return fail(ErrorCode::CorruptStorage, "adjacency neighbors are absent");
  if (!edges) return fail(ErrorCode::CorruptStorage, "adjacency edges are absent");
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    const std::uint32_t c = offsets[r], e = offsets[r + 1];
    if (e < c) return fail(ErrorCode::CorruptStorage, "adjacency offsets are not monotonic");
    if (e == c) {
      out->emplace_back();
      continue;
    }
    auto n = neighbors->narrow(0, c, e - c);
    if (!n) return fail(tensor::tensor_error(n.error()));
    auto d = edges->narrow(0, c, e - c);
    if (!d) return fail(tensor::tensor_error(d.error()));
    out->emplace_back(std::pair{std::move(*n), std::move(*d)});
  }
  return std::shared_ptr<const AdjacencyRowViews>(std::move(out));
}

std::uint64_t GpuResident::planned_bytes(const execution::ResidentProjectImage& image) noexcept {
  static const graph::GraphSnapshot kEmpty;
  const graph::GraphSnapshot& g = image.graph ? *image.graph : kEmpty;
  const std::uint64_t n = g.node_ids.size(), m = g.edge_ids.size();
  std::set<types::LabelId> distinct;
  const std::span<const graph::StoreLabelId> label_values = g.node_labels.values();
  distinct.insert(label_values.begin(), label_values.end());
  const std::uint64_t labels = distinct.size();
  const std::uint64_t label_values_count = label_values.size();
  const std::uint64_t p_node = planned_property_bytes(g.node_properties);
  const std::uint64_t p_edge = planned_property_bytes(g.edge_properties);

  std::uint64_t t = sat_mul(16, n);
  t = sat_add(
      t, sat_add(sat_add(g.node_layers.size(), g.node_live.size()), sat_add(g.edge_layers.size(), g.edge_live.size())));
  t = sat_add(t, sat_mul(8, sat_add(sat_add(label_values_count, g.node_revisions.size()),
                                    sat_add(sat_add(m, g.edge_types.size()), g.edge_revisions.size()))));
  std::uint64_t words = sat_add(sat_add(g.edge_sources.size(), g.edge_targets.size()), g.node_labels.offsets().size());
  for (const graph::Csr* csr : {&g.outgoing, &g.incoming}) {
    // Offsets counted at node rows + 1, as uploaded.
    words = sat_add(words, sat_add(std::max<std::uint64_t>(csr->offsets().size(), n + 1),
                                   sat_add(csr->neighbors().size(), csr->edges().size())));
  }
  t = sat_add(t, sat_mul(4, words));
  t = sat_add(t, sat_mul(26, spare(m)));
  t = sat_add(t, sat_mul(8, spare(n)));
  t = sat_add(t, sat_mul(26, spare(n)));
  t = sat_add(t, sat_mul(8, std::max<std::uint64_t>(64, std::bit_ceil(std::max<std::uint64_t>(label_values_count, 1))) -
                                label_values_count));
  t = sat_add(t, sat_mul(labels + 4, spare(n)));
  if (n != 0) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(p_node) * capacity_rule(n) / n;
    const std::uint64_t s = scaled > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
    t = sat_add(t, s > p_node ? s - p_node : 0);
  }
  t = sat_add(t, sat_mul(labels, n));
  t = sat_add(t, sat_add(p_node, p_edge));
  // The temporal and index images, as the image counts them.
  std::uint64_t temporal = 0, rollup_buckets = 0;
  for (const auto& column : image.temporal.columns) temporal = sat_add(temporal, column.resident_bytes());
  for (const auto& rollup : image.temporal.rollups) rollup_buckets = sat_add(rollup_buckets, rollup.entity_ids.size());
  temporal = sat_add(temporal, sat_mul(65, rollup_buckets));
  // The planned upload of the canonical columns, when it is the larger.
  std::uint64_t canonical = sat_mul(65, rollup_buckets);
  std::uint64_t value_columns = 0;
  for (const auto& c : image.temporal_columns) {
    const std::uint64_t samples = c.entity_ids.len();
    canonical = sat_add(canonical, sat_mul(24, samples));
    if (c.value_type == graph::TemporalType::Integer) {
      canonical = sat_add(canonical, sat_mul(16 + 104, samples));
      const graph::TypedColumn* typed = c.values.column(c.property);
      if (typed == nullptr || typed->kind() != graph::ColumnKind::Integer) {
        canonical = sat_add(canonical, sat_mul(9, samples));
      }
    }
    const std::uint64_t table = planned_property_bytes(c.values);
    const std::uint64_t per_column = sat_mul(8, c.values.columns().size());
    canonical = sat_add(canonical, table > per_column ? table - per_column : 0);
    value_columns = sat_add(value_columns, c.values.columns().size());
  }
  t = sat_add(t, std::max(temporal, canonical));
  for (const auto& v : image.indexes.vectors) {
    t = sat_add(t, sat_mul(17, v.entity_ids.size()));
    // The words with their last block's padding.
    const std::uint64_t words =
        std::max<std::uint64_t>(v.values.size(), interleaved_vector_word_count(v.entity_ids.size(), v.dimension));
    t = sat_add(t, sat_add(sat_mul(8, v.entity_ids.size()), sat_mul(2, words)));
    t = sat_add(t, sat_add(sat_mul(8, v.versions.size()), v.active.size()));
  }
  for (const auto& derived : image.indexes.indexes) t = sat_add(t, derived.resident_bytes());
  if (image.indexes.profile) t = sat_add(t, 104);
  t = sat_add(t, 4096);
  for (const auto& rollup : image.temporal.rollups) t = sat_add(t, rollup.name.size());
  for (const auto& derived : image.indexes.indexes) t = sat_add(t, derived.name.size());
  const std::uint64_t columns = sat_add(g.node_properties.columns().size(), g.edge_properties.columns().size());
  const std::uint64_t units =
      sat_add(sat_add(sat_mul(12, sat_add(sat_add(columns, value_columns),
                                          sat_add(image.temporal_columns.size(), image.temporal.rollups.size()))),
                      labels),
              sat_add(sat_mul(16, sat_add(image.indexes.indexes.size(), image.indexes.vectors.size())), 40));
  return sat_add(t, sat_mul(machvm::page_size(), units));
}

void GpuResident::for_each_named_tensor(const std::function<void(const tensor::Tensor&)>& note) const {
  auto opt = [&](const OptTensor& t) {
    if (t) note(*t);
  };
  for (const OptTensor* t :
       {&node_ids, &edge_ids, &node_order_keys, &node_revisions, &node_active, &node_layers, &node_label_values,
        &edge_active, &edge_layers, &edge_types, &edge_sources, &edge_targets, &edge_revisions, &outgoing_neighbors,
        &outgoing_edges, &incoming_neighbors, &incoming_edges})
    opt(*t);
  opt(node_label_offsets);
  opt(outgoing_offsets);
  opt(incoming_offsets);
  opt(outgoing_overlay.words);
  opt(incoming_overlay.words);
  opt(outgoing_overlay.bitmap);
  opt(incoming_overlay.bitmap);
  for (const auto& [l, t] : label_bitmaps) note(t);
  node_properties.for_each_tensor(note);
  edge_properties.for_each_tensor(note);
  for (const auto& [key, c] : integer_temporal_columns) {
    for (const OptTensor* t : {&c.entity_keys, &c.times, &c.sequence_keys, &c.values, &c.validity}) opt(*t);
  }
  for (const auto& [key, table] : temporal_properties) table.for_each_tensor(note);
  for (const auto& [p, c] : vector_columns) {
    for (const OptTensor* t :
         {&c.order_keys, &c.entity_rows, &c.present, &c.values, &c.squared_norms, &c.versions, &c.active})
      opt(*t);
  }
  for (const auto& [p, a] : ann_indexes) {
    for (const OptTensor* t : {&a.coarse_centroids, &a.row_references, &a.row_versions, &a.codes, &a.codebooks,
                               &a.list_offsets, &a.list_positions, &a.stale_positions})
      opt(*t);
  }
}

void GpuResident::drop_named_tensor_owners() {
  std::set<std::uint64_t> named;
  for_each_named_tensor([&](const tensor::Tensor& t) { named.insert(t.id()); });
  std::erase_if(owners, [&](const tensor::Tensor& t) { return named.contains(t.id()); });
}

Result<GpuResident> GpuResident::upload(execution::ResidentProjectImage image, const tensor::Device& device) {
  static const graph::GraphSnapshot kEmpty;
  const graph::GraphSnapshot& g = image.graph ? *image.graph : kEmpty;
  TensorUpload up(device, true);
  GpuResident r;
  r.project = image.project_id;
  r.bookmark = image.bookmark;
  r.graph_revision = g.revision;
  r.layout_version = g.layout_version;
  r.node_count = g.node_ids.size();
  r.edge_count = g.edge_ids.size();
  constexpr std::uint64_t kRows = std::uint64_t{1} << 32;
  if (files_rows(image.node_rows, g.node_ids.span()) && g.node_ids.size() > kRows) {
    return fail(ErrorCode::ResultBudgetExceeded, "node row exceeds u32");
  }
  if (files_rows(image.edge_rows, g.edge_ids.span()) && g.edge_ids.size() > kRows) {
    return fail(ErrorCode::ResultBudgetExceeded, "relationship row exceeds u32");
  }
  QV_DCHECK(rows_below(g.edge_sources.span(), r.node_count) && rows_below(g.edge_targets.span(), r.node_count));

  // Everything but the id filings and the index columns that read them.
  const auto columns = [&]() -> Result<void> {
    const std::uint64_t cn = capacity_rule(r.node_count);
    bool shared = false;
    std::set<bool> canonical;  // which way each canonical column went
    auto node = [&](OptTensor& field, auto data, std::string_view label) -> Result<void> {
      using T = typename decltype(data)::value_type;
      field = QV_TRY(reserved<T>(up, std::span<const T>(data), cn, label, shared));
      canonical.insert(shared);
      return {};
    };
    QV_CHECK(node(r.node_ids, id_bits(g.node_ids.span()), "quorvanta reserved node ids"));
    const bool ids_shared = shared;
    {
      const std::vector<std::int64_t> keys = converted<std::int64_t>(g.node_ids.size(), [&](std::uint64_t i) {
        return static_cast<std::int64_t>(g.node_ids[i].value ^ 0x8000000000000000ULL);
      });
      // Device-only: not part of the host's canonical columns.
      r.node_order_keys = QV_TRY(reserved<std::int64_t>(up, keys, cn, "quorvanta reserved node order keys", shared));
    }
    QV_CHECK(node(r.node_layers, layer_bytes(g.node_layers), "quorvanta reserved node layers"));
    QV_CHECK(node(r.node_revisions, u64_bits(g.node_revisions), "quorvanta reserved node revisions"));
    QV_CHECK(node(r.node_active, g.node_live, "quorvanta reserved node active"));
    r.active_node_count = count_set(g.node_live);

    r.label_bitmaps = QV_TRY(upload_label_bitmaps(up, g.node_labels));
    {
      const std::span<const std::uint32_t> offsets = g.node_labels.offsets();
      const std::span<const graph::StoreLabelId> values = g.node_labels.values();
      std::set<types::LabelId> row;
      for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        row.clear();
        for (std::uint32_t j = offsets[i]; j < offsets[i + 1] && j < values.size(); ++j) row.insert(values[j]);
        for (types::LabelId l : row) ++r.label_counts[l];
      }
    }
    {
      const std::span<const std::uint32_t> offsets = g.node_labels.offsets();
      const std::vector<std::uint32_t> lo =
          offsets.empty() ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>(offsets.begin(), offsets.end());
      const std::span<const graph::StoreLabelId> values = g.node_labels.values();
      auto o =
          QV_TRY(up.metal_shared_reserved<std::uint32_t>(lo, sat_add(cn, 1), "quorvanta reserved node label offsets"));
      auto v = QV_TRY(up.metal_shared_reserved(
          values, std::max<std::uint64_t>(64, std::bit_ceil(std::max<std::uint64_t>(values.size(), 1)))));
      if (o && v && o->tensor) {
        r.node_label_offsets = std::move(*o->tensor);
        r.node_label_values = std::move(v->tensor);
        canonical.insert(true);
      } else if (!o && !v) {
        OptTensor ot = QV_TRY(up.optional<std::uint32_t>(lo, tensor::DType::U32));
        if (!ot) return fail(ErrorCode::CorruptStorage, "required resident tensor cannot be empty");
        r.node_label_offsets = std::move(*ot);
        std::vector<std::int64_t> bits(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) bits[i] = static_cast<std::int64_t>(values[i].value);
        r.node_label_values = QV_TRY(up.optional<std::int64_t>(bits, tensor::DType::I64));
        canonical.insert(false);
      } else {
        return fail(ErrorCode::Internal, "Metal label allocation mode changed during upload");
      }
    }

    const std::uint64_t ce = capacity_rule(r.edge_count);
    auto edge = [&](OptTensor& field, auto data, std::string_view label) -> Result<void> {
      using T = typename decltype(data)::value_type;
      field = QV_TRY(reserved<T>(up, std::span<const T>(data), ce, label, shared));
      canonical.insert(shared);
      return {};
    };
    QV_CHECK(edge(r.edge_ids, id_bits(g.edge_ids.span()), "quorvanta reserved edge ids"));
    QV_CHECK(edge(r.edge_sources, g.edge_sources, "quorvanta reserved edge sources"));
    QV_CHECK(edge(r.edge_targets, g.edge_targets, "quorvanta reserved edge targets"));
    QV_CHECK(edge(r.edge_types, id_bits(g.edge_types.span()), "quorvanta reserved edge types"));
    QV_CHECK(edge(r.edge_layers, layer_bytes(g.edge_layers), "quorvanta reserved edge layers"));
    r.edge_revisions = QV_TRY(exact<std::int64_t>(up, u64_bits(g.edge_revisions), shared));
    canonical.insert(shared);
    QV_CHECK(edge(r.edge_active, g.edge_live, "quorvanta reserved edge active"));
    r.active_edge_count = count_set(g.edge_live);

    r.node_properties = QV_TRY(upload_properties(up, g.node_properties, true));
    if (!r.node_properties.dictionary) {
      return fail(ErrorCode::Internal, "full node property upload omitted its dictionary");
    }
    r.edge_properties = QV_TRY(upload_properties(up, g.edge_properties, false));
    if (!r.edge_properties.dictionary) {
      return fail(ErrorCode::Internal, "full relationship property upload omitted its dictionary");
    }

    for (bool outgoing : {true, false}) {
      Direction d = QV_TRY(upload_direction(up, outgoing ? g.outgoing : g.incoming, r.node_count, outgoing, shared));
      canonical.insert(shared);
      (outgoing ? r.outgoing_offsets : r.incoming_offsets) = std::move(d.offsets);
      (outgoing ? r.outgoing_neighbors : r.incoming_neighbors) = std::move(d.neighbors);
      (outgoing ? r.outgoing_edges : r.incoming_edges) = std::move(d.edges);
      (outgoing ? r.outgoing_row_views : r.incoming_row_views) = std::move(d.views);
    }
    if (canonical.size() > 1 || (!canonical.empty() && *canonical.begin() != ids_shared)) {
      return fail(ErrorCode::Internal, "Metal canonical graph allocation was only partially constructed");
    }

    UploadedTemporal temporal = QV_TRY(upload_temporal(image, up));
    r.integer_temporal_columns = std::move(temporal.integer_columns);
    r.temporal_properties = std::move(temporal.properties);
    r.temporal_canonical_columns = std::move(temporal.canonical_columns);
    return {};
  };
  // The id filings (a radix insert per row: ten million at ten million
  // relationships) only the vector columns read, here, once: the image
  // keeps none (the host reference files ids for the checks that need
  // them). Built beside the columns' upload, which writes nothing they read.
  std::optional<Result<void>> uploaded;
  graph::IdRowMap node_rows, edge_rows;
  const bool filed = !image.indexes.vectors.empty();
  const auto upload_columns = [&] { uploaded.emplace(columns()); };
  const auto node_filing = [&] {
    if (filed) node_rows = id_rows(image.node_rows, g.node_ids.span());
  };
  const auto edge_filing = [&] {
    if (filed) edge_rows = id_rows(image.edge_rows, g.edge_ids.span());
  };
  if (!filed || r.node_count + r.edge_count < kSideBySideRows) {
    node_filing();
    edge_filing();
    upload_columns();
  } else {
    types::parallel_invoke(upload_columns, node_filing, edge_filing);
  }
  QV_CHECK(std::move(*uploaded));
  UploadedIndexes indexes = QV_TRY(upload_indexes(up, image, node_rows, edge_rows));
  r.vector_columns = std::move(indexes.vector_columns);
  r.ann_indexes = std::move(indexes.ann_indexes);

  if (planned_bytes(image) < up.uploaded_bytes()) {
    return fail(ErrorCode::GpuAdmissionFailure, "typed project upload exceeded its peak-memory reservation");
  }
  r.resident_bytes = up.uploaded_bytes();
  r.owners = std::move(up.tensors());
  r.drop_named_tensor_owners();
  return r;
}

}  // namespace qv::gpu
