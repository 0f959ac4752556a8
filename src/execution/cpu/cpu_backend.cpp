#include "execution/cpu/cpu_backend.h"

#include "execution/cpu/cpu_index_lookup.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_pipeline_readers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>

#include "graph/columns/typed_column.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

types::Result<GraphProcedureResult> CpuBackend::execute_graph_procedure(const GraphProcedureRequest&,
                                                                        const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident graph-procedure implementation");
}

types::Result<std::vector<std::uint32_t>> CpuBackend::filter_i64(std::span<const std::int64_t> values,
                                                                 std::span<const bool> validity, CompareOp op,
                                                                 std::int64_t constant,
                                                                 const types::CancellationToken& cancel) const {
  if (values.size() != validity.size())
    return types::fail(ErrorCode::QueryType, "filter value and validity lengths differ");
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (!validity[i] || !compare_i64(values[i], op, constant)) continue;
    if (i > UINT32_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "selection row exceeds u32");
    out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

types::Result<std::vector<float>> CpuBackend::exact_l2(std::span<const float> matrix, std::uint64_t rows,
                                                       std::uint64_t dimension, std::span<const float> query,
                                                       const types::CancellationToken& cancel) const {
  std::uint64_t cells;
  if (__builtin_mul_overflow(rows, dimension, &cells))
    return types::fail(ErrorCode::ResultBudgetExceeded, "matrix shape overflow");
  if (dimension == 0 || dimension != query.size() || cells != matrix.size())
    return types::fail(ErrorCode::QueryType, "matrix and query dimensions do not match");
  const auto finite = [](float x) { return std::isfinite(x); };
  if (!std::all_of(matrix.begin(), matrix.end(), finite) || !std::all_of(query.begin(), query.end(), finite))
    return types::fail(ErrorCode::QueryType, "vector coordinates must be finite");
  std::vector<float> out;
  out.reserve(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    std::uint64_t end;
    if (__builtin_mul_overflow(i + 1, dimension, &end))
      return types::fail(ErrorCode::ResultBudgetExceeded, "matrix row offset overflow");
    if (end > matrix.size()) return types::fail(ErrorCode::InvalidData, "matrix row lies outside buffer");
    const float* row = matrix.data() + (end - dimension);
    // In coordinate order from -0, no fused multiply-add (the build turns
    // contraction off), so every backend gets the same bits.
    float sum = -0.0f;
    for (std::uint64_t t = 0; t < dimension; ++t) {
      const float diff = row[t] - query[t];
      sum += diff * diff;
    }
    out.push_back(sum);
  }
  return out;
}

namespace {

// The stored elements of page k of a paged vector, when the page is stored
// and holds them all; empty otherwise (the caller reads element by element).
template <typename T>
std::span<const T> stored_page(const graph::PagedVec<T>& v, std::uint64_t k, std::uint64_t want) {
  const auto* dir = v.directory();
  if (dir == nullptr) return {};
  std::uint64_t p = 0;
  if (__builtin_add_overflow(dir->base_page, k, &p)) return {};
  const graph::ValuePage<T>* page = dir->page(p);
  if (page == nullptr || page->size() < want) return {};
  return {page->data(), want};
}

// Rows below n whose valid value compares true, page by page: values 2048
// to a page, one validity word per 64 rows. False when cancelled.
template <typename Cmp>
bool walk_i64_column(const graph::IntegerColumn& column, std::uint64_t n, Cmp cmp, std::int64_t constant,
                     std::vector<std::uint32_t>& out, const types::CancellationToken& cancel) {
  constexpr std::uint64_t kPage = graph::PagedVec<std::int64_t>::kPageCapacity;
  static_assert(kPage % 64 == 0 && 4096 % kPage == 0);
  for (std::uint64_t start = 0; start < n; start += kPage) {
    if (start % 4096 == 0 && cancel.is_cancelled()) return false;
    const std::uint64_t count = std::min(kPage, n - start);
    std::span<const std::int64_t> values = stored_page(column.values, start / kPage, count);
    // Branch-free: every row is written, the cursor advances on a match.
    const std::size_t base = out.size();
    out.resize(base + count);
    std::uint32_t* dst = out.data() + base;
    std::size_t kept = 0;
    for (std::uint64_t w = 0; w < count; w += 64) {
      const std::uint64_t* word = column.validity.word((start + w) / 64);
      const std::uint64_t bits = word ? *word : 0;
      const std::uint64_t in_word = std::min<std::uint64_t>(64, count - w);
      for (std::uint64_t b = 0; b < in_word; ++b) {
        const std::uint64_t row = start + w + b;
        bool keep = ((bits >> b) & 1) != 0;
        if (values.empty()) {
          const std::int64_t* v = keep ? column.values.get(row) : nullptr;
          keep = v != nullptr && cmp(*v, constant);
        } else {
          keep = keep & cmp(values[w + b], constant);
        }
        dst[kept] = static_cast<std::uint32_t>(row);
        kept += keep ? 1 : 0;
      }
    }
    out.resize(base + kept);
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint32_t>> CpuBackend::scan_nodes(const types::ProjectId& project,
                                                          std::optional<types::LabelId> label, types::LayerMask layers,
                                                          const types::CancellationToken& cancel) const {
  auto found = require(project);
  if (!found) return types::fail(std::move(found.error()));
  return cpu_scan_nodes(**found, label, layers, cancel);
}

Result<std::vector<std::uint32_t>> cpu_scan_nodes(const ResidentReference& r, std::optional<types::LabelId> label,
                                                  types::LayerMask layers, const types::CancellationToken& cancel) {
  if (label) return cpu_scan_nodes(r, std::span<const types::LabelId>(&*label, 1), layers, cancel);
  return cpu_scan_nodes(r, std::span<const types::LabelId>(), layers, cancel);
}

Result<std::vector<std::uint32_t>> cpu_scan_nodes(const ResidentReference& r, std::span<const types::LabelId> labels,
                                                  types::LayerMask layers, const types::CancellationToken& cancel) {
  std::vector<std::uint32_t> out;
  QV_CHECK(cpu_scan_nodes_into(r, labels, layers, cancel, out));
  return out;
}

Result<void> cpu_scan_nodes_into(const ResidentReference& r, std::span<const types::LabelId> labels,
                                 types::LayerMask layers, const types::CancellationToken& cancel,
                                 std::vector<std::uint32_t>& out) {
  out.clear();
  const graph::GraphSnapshot& g = r.base();
  const bool overlays = !r.node_overlay.empty();
  const std::uint8_t mask = layers.bits;
  // A label scan reads the image's visibility bitmap (as node_is_visible
  // answers, which with labels asked is this scan's answer).
  if (!labels.empty()) {
    if (const auto bits = QV_TRY(r.node_visibility(labels, mask, cancel))) {
      const std::uint64_t words = std::min<std::uint64_t>(bits->words.size(), r.node_count / 64 + 1);
      std::uint64_t total = 0;
      for (std::uint64_t w = 0; w < words; ++w) total += static_cast<std::uint64_t>(std::popcount(bits->words[w]));
      out.reserve(total);
      for (std::uint64_t w = 0; w < words; ++w) {
        if (w % 64 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        for (std::uint64_t m = bits->words[w]; m != 0; m &= m - 1) {
          const std::uint64_t row = w * 64 + static_cast<std::uint64_t>(std::countr_zero(m));
          if (row >= r.node_count) break;
          out.push_back(static_cast<std::uint32_t>(row));
        }
      }
      return {};
    }
  }
  LabelLists lists;
  if (!labels.empty()) lists.build(g);
  const std::uint64_t live_rows = g.node_live.size(), layer_rows = g.node_layers.size();
  for (std::uint64_t row = 0; row < r.node_count; ++row) {
    if (row % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    // Visibility is bit 0 of the flag byte on every path, so other bits of
    // the byte never change which rows a scan returns.
    const NodeOverlayEntry* entry =
        overlays ? r.node_overlay.get(overlay_row_key(static_cast<std::uint32_t>(row))) : nullptr;
    if (entry != nullptr) {
      const std::uint8_t layer = static_cast<std::uint8_t>((*entry)->layer);
      if (layer == 255 || !(*entry)->live || layer >= 8 || ((mask >> layer) & 1) == 0) continue;
      const auto& have = (*entry)->labels;
      bool all = true;
      for (types::LabelId w : labels) all = all && std::find(have.begin(), have.end(), w) != have.end();
      if (!all) continue;
    } else {
      if (row >= live_rows || (g.node_live[row] & 1) == 0) continue;
      const std::uint8_t layer = row < layer_rows ? static_cast<std::uint8_t>(g.node_layers[row]) : 255;
      if (layer >= 8 || ((mask >> layer) & 1) == 0) continue;
      if (!labels.empty() && !lists.has_all(row, labels)) continue;
    }
    if (row > UINT32_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node row exceeds u32");
    out.push_back(static_cast<std::uint32_t>(row));
  }
  return {};
}

Result<std::vector<std::uint32_t>> CpuBackend::filter_node_i64(const types::ProjectId& project,
                                                               types::PropertyId property, CompareOp op,
                                                               std::int64_t constant,
                                                               const types::CancellationToken& cancel) const {
  auto found = require(project);
  if (!found) return types::fail(std::move(found.error()));
  return cpu_filter_node_i64(**found, property, op, constant, cancel);
}

namespace {

// The integer column of a node property; none when the property has no
// column or a mixed one.
Result<const graph::IntegerColumn*> base_integer_column(const ResidentReference& r, types::PropertyId property) {
  const graph::PropertyColumns& columns = r.node_properties();
  if (columns.is_mixed(property)) return nullptr;
  const graph::TypedColumn* c = columns.column(property);
  if (c == nullptr) return nullptr;
  if (c->kind() != graph::ColumnKind::Integer)
    return types::fail(ErrorCode::QueryType, "resident property is not an integer column");
  return &std::get<graph::IntegerColumn>(c->storage());
}

// Where a compact index key sorts against the Integer keys: -1 before them,
// +1 after them, 0 an Integer key whose value is stored in `value`. False when
// the bytes are not a key.
bool compact_integer_order(std::span<const std::uint8_t> bytes, int& order, std::int64_t& value) {
  if (bytes.empty() || bytes[0] >= 0x80) return false;  // every kind fits one varint byte
  const auto integer = static_cast<std::uint8_t>(graph::IndexKeyKind::Integer);
  if (bytes[0] != integer) {
    order = bytes[0] < integer ? -1 : 1;
    return true;
  }
  std::uint64_t u = 0;
  std::size_t i = 1;
  for (unsigned shift = 0;; shift += 7, ++i) {
    if (i >= bytes.size() || shift > 63) return false;
    u |= std::uint64_t{bytes[i] & 0x7Fu} << shift;
    if ((bytes[i] & 0x80) == 0) break;
  }
  value = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  order = 0;
  return true;
}

}  // namespace

Result<std::optional<std::vector<std::uint32_t>>> cpu_indexed_node_i64_eq(const ResidentReference& r,
                                                                          std::span<const types::LabelId> labels,
                                                                          types::PropertyId property,
                                                                          std::int64_t constant) {
  // Pending node changes are not in the captured postings.
  if (!r.node_overlay.empty()) return std::nullopt;
  return cpu_indexed_base_node_i64_eq(r, labels, property, constant);
}

Result<std::optional<std::vector<std::uint32_t>>> cpu_indexed_base_node_i64_eq(const ResidentReference& r,
                                                                               std::span<const types::LabelId> labels,
                                                                               types::PropertyId property,
                                                                               std::int64_t constant) {
  CpuIndexedI64Lookup lookup;
  if (!QV_TRY(lookup.resolve(r, labels, property, std::span(&constant, 1)))) return std::nullopt;
  std::vector<std::uint32_t> out;
  QV_CHECK(lookup.rows(r, 0, out));
  return out;
}

const graph::ScalarPostingImage* cpu_node_postings(const ResidentReference& r, std::span<const types::LabelId> labels,
                                                   types::PropertyId property) {
  if (r.image == nullptr) return nullptr;
  for (const graph::DerivedIndexDeviceImage& d : r.image->indexes.indexes) {
    if (d.kind != graph::GraphIndexKind::Equality && d.kind != graph::GraphIndexKind::Range) continue;
    if (d.properties.size() != 1 || d.properties[0] != property) continue;
    if (std::find(labels.begin(), labels.end(), d.label) == labels.end()) continue;
    return &d.postings;
  }
  return nullptr;
}

Result<bool> CpuIndexedI64Lookup::resolve(const ResidentReference& r, std::span<const types::LabelId> labels,
                                          types::PropertyId property, std::span<const std::int64_t> ascending) {
  postings_ = cpu_node_postings(r, labels, property);
  column_ = nullptr;
  keys_.assign(ascending.begin(), ascending.end());
  ranges_.assign(keys_.size(), {0, 0});
  if (postings_ == nullptr) return false;
  column_ = QV_TRY(base_integer_column(r, property));
  if (column_ == nullptr) return true;
  const auto corrupt = [] { return types::fail(ErrorCode::CorruptStorage, "resident index image is inconsistent"); };
  const auto& keys = postings_->key_offsets;
  const auto& offsets = postings_->posting_offsets;
  if (keys.empty() || keys.size() != offsets.size()) return corrupt();
  const std::size_t n = keys.size() - 1;
  // Where key i sorts against the Integer keys (-1 before, +1 after, 0 one
  // of them, its value in `value`).
  const auto kind_of = [&](std::size_t i, std::int64_t& value) -> Result<int> {
    if (keys[i] > keys[i + 1] || keys[i + 1] > postings_->key_bytes.size()) return corrupt();
    int o = 0;
    if (!compact_integer_order(std::span(postings_->key_bytes).subspan(keys[i], keys[i + 1] - keys[i]), o, value))
      return corrupt();
    return o;
  };
  const auto value_at = [&](std::size_t i) -> Result<std::int64_t> {
    std::int64_t value = 0;
    if (QV_TRY(kind_of(i, value)) != 0) return corrupt();
    return value;
  };
  // The first key in [left, right) for which `after` holds, given that it
  // holds of every key from there on; `right` when none.
  const auto first_of = [&](std::size_t left, std::size_t right, const auto& after) -> Result<std::size_t> {
    while (left < right) {
      const std::size_t mid = left + (right - left) / 2;
      if (QV_TRY(after(mid))) right = mid;
      else left = mid + 1;
    }
    return left;
  };
  // Keys ascend, kind first: the Integer keys are [first, end).
  std::int64_t unused = 0;
  const std::size_t first =
      QV_TRY(first_of(0, n, [&](std::size_t i) -> Result<bool> { return QV_TRY(kind_of(i, unused)) >= 0; }));
  const std::size_t end =
      QV_TRY(first_of(first, n, [&](std::size_t i) -> Result<bool> { return QV_TRY(kind_of(i, unused)) > 0; }));
  if (first == end) return true;
  const std::int64_t top = QV_TRY(value_at(end - 1));
  // Each query's key is found by a guess where the values between the
  // previous answer and the last key would put it if they were spread
  // evenly (ids mostly are), then a gallop from the guess toward the answer,
  // so a poor guess costs what a search from the previous answer would.
  // The same guess over the whole Integer range tells which lines a later
  // query reads: they are asked for a few queries ahead, as each probe
  // otherwise waits for memory (the key's offset, then its bytes).
  const std::int64_t floor = QV_TRY(value_at(first));
  const auto spread = [&](std::int64_t key) -> std::size_t {
    if (key <= floor) return first;
    if (key >= top) return end - 1;
    const long double share = (static_cast<long double>(key) - static_cast<long double>(floor)) /
                              (static_cast<long double>(top) - static_cast<long double>(floor));
    return std::min(end - 1, first + static_cast<std::size_t>(share * static_cast<long double>(end - 1 - first)));
  };
  constexpr std::size_t kAhead = 8;
  std::size_t lo = first;  // every key before it sorts before the current query
  for (std::size_t q = 0; q < keys_.size() && lo < end; ++q) {
    const std::int64_t key = keys_[q];
    if (q + kAhead < keys_.size()) {
      const std::size_t g = spread(keys_[q + kAhead]);
      __builtin_prefetch(&keys[g]);
      __builtin_prefetch(&offsets[g]);
    }
    if (q + kAhead / 2 < keys_.size()) {
      const std::size_t g = spread(keys_[q + kAhead / 2]);
      if (keys[g] < postings_->key_bytes.size()) __builtin_prefetch(&postings_->key_bytes[keys[g]]);
      if (offsets[g] < postings_->posting_rows.size()) __builtin_prefetch(&postings_->posting_rows[offsets[g]]);
    }
    const auto below = [&](std::size_t i) -> Result<bool> { return QV_TRY(value_at(i)) < key; };
    const auto at_or_above = [&](std::size_t i) -> Result<bool> { return !QV_TRY(below(i)); };
    std::size_t at = lo;
    const std::int64_t bottom = QV_TRY(value_at(lo));
    if (key > top) {
      at = end;
    } else if (key > bottom) {
      // The answer lies in (lo, end - 1]; top > bottom here.
      const long double share = (static_cast<long double>(key) - static_cast<long double>(bottom)) /
                                (static_cast<long double>(top) - static_cast<long double>(bottom));
      const auto span = static_cast<long double>(end - 1 - lo);
      const std::size_t guess = std::clamp<std::size_t>(lo + static_cast<std::size_t>(share * span), lo + 1, end - 1);
      std::size_t left = 0, right = 0, step = 1;
      if (QV_TRY(below(guess))) {
        left = guess + 1;
        while (left + step - 1 < end && QV_TRY(below(left + step - 1))) {
          left += step;
          step *= 2;
        }
        right = std::min(left + step - 1, end);
      } else {
        right = guess;
        while (right >= lo + 1 + step && !QV_TRY(below(right - step))) {
          right -= step;
          step *= 2;
        }
        left = right >= lo + 1 + step ? right - step + 1 : lo + 1;
      }
      at = QV_TRY(first_of(left, right, at_or_above));
    }
    lo = at;
    if (at == end || QV_TRY(value_at(at)) != key) continue;
    const std::uint32_t begin = offsets[at], stop = offsets[at + 1];
    if (begin > stop || stop > postings_->posting_rows.size()) return corrupt();
    ranges_[q] = {begin, stop};
  }
  return true;
}

Result<void> CpuIndexedI64Lookup::rows(const ResidentReference& r, std::size_t k,
                                       std::vector<std::uint32_t>& out) const {
  out.clear();
  if (column_ == nullptr || k >= ranges_.size()) return {};
  const auto [begin, end] = ranges_[k];
  out.assign(postings_->posting_rows.begin() + begin, postings_->posting_rows.begin() + end);
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  const std::int64_t constant = keys_[k];
  const std::uint64_t n = std::min<std::uint64_t>(r.node_count, column_->validity.len());
  std::erase_if(out, [&](std::uint32_t row) {
    if (row >= n || !column_->validity.is_set(row)) return true;
    const std::int64_t* v = column_->values.get(row);
    return v == nullptr || *v != constant;
  });
  return {};
}

std::optional<std::uint32_t> CpuIndexedI64Lookup::prefetch(std::size_t k, bool near) const noexcept {
  if (column_ == nullptr || k >= ranges_.size()) return std::nullopt;
  const auto [begin, end] = ranges_[k];
  if (begin >= end || end > postings_->posting_rows.size()) return std::nullopt;
  if (!near) {
    __builtin_prefetch(&postings_->posting_rows[begin]);
    return std::nullopt;
  }
  const std::uint32_t row = postings_->posting_rows[begin];
  __builtin_prefetch(column_->values.get(row));
  return row;
}

Result<std::vector<std::uint32_t>> cpu_filter_node_i64(const ResidentReference& r, types::PropertyId property,
                                                       CompareOp op, std::int64_t constant,
                                                       const types::CancellationToken& cancel) {
  const graph::IntegerColumn* column = QV_TRY(base_integer_column(r, property));
  std::vector<std::uint32_t> out;
  if (!r.node_properties_overlaid()) {
    if (column == nullptr) return out;
    const std::uint64_t n = std::min<std::uint64_t>(r.node_count, column->validity.len());
    std::optional<bool> walked;
    switch (op) {
      case CompareOp::Eq: walked = walk_i64_column(*column, n, std::equal_to<>{}, constant, out, cancel); break;
      case CompareOp::NotEq: walked = walk_i64_column(*column, n, std::not_equal_to<>{}, constant, out, cancel); break;
      case CompareOp::Less: walked = walk_i64_column(*column, n, std::less<>{}, constant, out, cancel); break;
      case CompareOp::LessOrEqual:
        walked = walk_i64_column(*column, n, std::less_equal<>{}, constant, out, cancel);
        break;
      case CompareOp::Greater: walked = walk_i64_column(*column, n, std::greater<>{}, constant, out, cancel); break;
      case CompareOp::GreaterOrEqual:
        walked = walk_i64_column(*column, n, std::greater_equal<>{}, constant, out, cancel);
        break;
    }
    if (!walked || !*walked) return types::fail(backend_cancelled());
    return out;
  }
  for (std::uint64_t row = 0; row < r.node_count; ++row) {
    if (row % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const auto row32 = static_cast<std::uint32_t>(row);
    if (const NodeOverlayEntry* e = r.node_overlay.get(overlay_row_key(row32))) {
      bool decided = false;
      for (const auto& [key, value] : (*e)->properties) {
        if (key != property) continue;
        if (value.kind() == types::ValueKind::Integer && compare_i64(value.as_integer(), op, constant))
          out.push_back(row32);
        decided = true;
        break;
      }
      if (decided || (*e)->complete || column == nullptr) continue;
    }
    if (column == nullptr || !column->validity.is_set(row)) continue;
    const std::int64_t* v = column->values.get(row);
    if (v != nullptr && compare_i64(*v, op, constant)) out.push_back(row32);
  }
  return out;
}

namespace {

Result<std::vector<ResidentTriple>> expand_cpu_adjacency_bounded(const ResidentReference& r,
                                                                 std::span<const std::uint32_t> sources, bool outgoing,
                                                                 std::uint64_t limit,
                                                                 const types::CancellationToken& cancel) {
  std::vector<ResidentTriple> out;
  const auto& overlay = outgoing ? r.out_adjacency_overlay : r.in_adjacency_overlay;
  const bool overlays = !overlay.empty();
  const graph::CsrView csr = (outgoing ? r.base().outgoing : r.base().incoming).view();
  // The output size is known from the offsets and the overlay entries: one
  // allocation of the right size instead of a doubling series (or a fixed
  // block far larger than one node's adjacency).
  std::uint64_t expected = 0;
  for (std::uint32_t t : sources) {
    if (const AdjacencyOverlayEntry* entry = overlays ? overlay.get(overlay_row_key(t)) : nullptr) {
      expected += std::min((*entry)->neighbors.size(), (*entry)->edges.size());
      continue;
    }
    std::uint32_t b = 0, e = 0;
    if (csr.row_range(t, b, e)) expected += e - b;
  }
  out.reserve(std::min(limit, expected));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (out.size() >= limit) break;
    const std::uint32_t t = sources[i];
    std::span<const std::uint32_t> neighbors, edges;
    const AdjacencyOverlayEntry* entry = overlays ? overlay.get(overlay_row_key(t)) : nullptr;
    std::uint32_t b = 0, e = 0;
    if (entry != nullptr) {
      neighbors = (*entry)->neighbors;
      edges = (*entry)->edges;
    } else if (csr.row_range(t, b, e)) {
      neighbors = csr.neighbors.subspan(b, e - b);
      edges = csr.edges.subspan(b, e - b);
    } else if (t >= r.node_count) {
      return types::fail(ErrorCode::QueryType, "expansion source is out of bounds");
    }
    const std::uint64_t take = std::min<std::uint64_t>(std::min(neighbors.size(), edges.size()), limit - out.size());
    for (std::uint64_t k = 0; k < take; ++k)
      out.push_back(outgoing ? ResidentTriple{t, neighbors[k], edges[k]} : ResidentTriple{neighbors[k], t, edges[k]});
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return out;
}

}  // namespace

Result<std::vector<ResidentTriple>> CpuBackend::expand_project_out(const types::ProjectId& project,
                                                                   std::span<const std::uint32_t> sources,
                                                                   const types::CancellationToken& cancel) const {
  return expand_project_out_bounded(project, sources, UINT64_MAX, cancel);
}

Result<std::vector<ResidentTriple>> CpuBackend::expand_project_in(const types::ProjectId& project,
                                                                  std::span<const std::uint32_t> sources,
                                                                  const types::CancellationToken& cancel) const {
  return expand_project_in_bounded(project, sources, UINT64_MAX, cancel);
}

Result<std::vector<ResidentTriple>> CpuBackend::expand_project_out_bounded(
    const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
    const types::CancellationToken& cancel) const {
  auto found = require(project);
  if (!found) return types::fail(std::move(found.error()));
  return expand_cpu_adjacency_bounded(**found, sources, true, limit, cancel);
}

Result<std::vector<ResidentTriple>> CpuBackend::expand_project_in_bounded(
    const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
    const types::CancellationToken& cancel) const {
  auto found = require(project);
  if (!found) return types::fail(std::move(found.error()));
  return expand_cpu_adjacency_bounded(**found, sources, false, limit, cancel);
}

Result<std::vector<ResidentTriple>> CpuBackend::expand_out(std::span<const std::uint32_t> sources,
                                                           const types::CancellationToken& cancel) const {
  return expand_project_out(types::ProjectId{}, sources, cancel);
}

Result<std::vector<std::uint32_t>> CpuBackend::intersect_sorted_node_sets(
    const ResidentMultiwayIntersectionRequest& request, const types::CancellationToken& cancel) const {
  auto found = require(request.project);
  if (!found) return types::fail(std::move(found.error()));
  const auto sorted_unique = [](const std::vector<std::uint32_t>& set) {
    std::vector<std::uint32_t> s = set;
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
  };
  if (request.sets.empty()) return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> result = sorted_unique(request.sets[0]);
  for (std::size_t i = 1; i < request.sets.size(); ++i) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::vector<std::uint32_t> next = sorted_unique(request.sets[i]);
    std::vector<std::uint32_t> merged;
    std::size_t a = 0, b = 0;
    while (a < result.size() && b < next.size()) {
      if ((a + b) % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (result[a] < next[b]) {
        ++a;
      } else if (next[b] < result[a]) {
        ++b;
      } else {
        merged.push_back(result[a]);
        ++a;
        ++b;
      }
    }
    result = std::move(merged);
    if (result.empty()) return result;
  }
  if (result.size() > request.row_budget)
    return types::fail(ErrorCode::ResultBudgetExceeded, "cyclic multiway intersection exceeded the row budget");
  return result;
}

Result<std::vector<ResidentJoinPair>> CpuBackend::join_node_i64(const ResidentIntegerJoinRequest& request,
                                                                const types::CancellationToken& cancel) const {
  auto found = require(request.project);
  if (!found) return types::fail(std::move(found.error()));
  auto left = (*found)->integer_values(request.left_rows, request.left_property, cancel);
  if (!left) return types::fail(std::move(left.error()));
  auto right = (*found)->integer_values(request.right_rows, request.right_property, cancel);
  if (!right) return types::fail(std::move(right.error()));
  std::vector<ResidentJoinPair> out;
  for (std::size_t j = 0; j < left->size(); ++j) {
    if (j % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const auto& lv = (*left)[j];
    if (!lv) continue;
    for (std::size_t k = 0; k < right->size(); ++k) {
      if ((*right)[k] != lv) continue;
      if (out.size() >= request.pair_budget)
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident equality join exceeded its pair budget");
      if (k > UINT32_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "join right input position exceeds u32");
      if (j > UINT32_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "join left input position exceeds u32");
      out.push_back(ResidentJoinPair{static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)});
    }
  }
  return out;
}

Result<std::vector<ResidentGroup>> CpuBackend::group_node_i64(const ResidentIntegerGroupRequest& request,
                                                              const types::CancellationToken& cancel) const {
  auto found = require(request.project);
  if (!found) return types::fail(std::move(found.error()));
  auto keys = (*found)->integer_values(request.rows, request.key_property, cancel);
  if (!keys) return types::fail(std::move(keys.error()));
  auto values = (*found)->integer_values(request.rows, request.value_property, cancel);
  if (!values) return types::fail(std::move(values.error()));
  // The same accumulators as the group pipelines, so every route agrees.
  CpuGroupTable table;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    CpuAggregateState& g = table.state((*keys)[i]);
    QV_CHECK(g.add_row());
    if ((*values)[i]) QV_CHECK(g.add_value(*(*values)[i], request.aggregate));
  }
  std::vector<ResidentGroup> out = table.groups(request.aggregate, request.standard_deviation);
  return out;
}

}  // namespace qv::execution
