#include "execution/cpu/cpu_keyed_nodes.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_string_keys.h"
#include "graph/columns/property_columns.h"
#include "execution/result/number_compare.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ValueKind;

constexpr std::uint64_t kPollRows = 4096;

// Whether base row `row` stores the string `want` under `p`, read in place
// from a string column: the text is compared where the dictionary keeps it
// instead of being copied out. The dictionary files each text once, so once
// a candidate's text has matched, its id (`matched`) stands for `want` and
// later candidates compare ids without reading their text. None when the
// column is not a plain string column or the text does not resolve; the
// caller then reads the value.
std::optional<bool> base_text_equals(const graph::PropertyColumns& columns, std::uint32_t row, types::PropertyId p,
                                     std::string_view want, std::optional<std::uint32_t>& matched) {
  const graph::TypedColumn* column = columns.column(p);
  if (column == nullptr) return std::nullopt;
  const auto* strings = std::get_if<graph::StringColumn>(&column->storage());
  if (strings == nullptr) return std::nullopt;
  if (row >= strings->validity.len() || !strings->validity.is_set(row)) return false;
  const std::uint32_t* id = strings->values.get(row);
  if (id == nullptr) return false;
  if (matched) return *id == *matched;
  const auto text = columns.strings().resolve(*id);
  if (!text) return std::nullopt;
  if (*text != want) return false;
  matched = *id;
  return true;
}

}  // namespace

std::optional<NodeKey> float_node_key(double f) noexcept {
  constexpr double kExact = 9007199254740992.0;
  if (!std::isfinite(f)) return std::nullopt;
  if (f != std::trunc(f)) return NodeKey(f);
  if (f < -kExact || f > kExact) return std::nullopt;
  return NodeKey(static_cast<std::int64_t>(f));
}

Result<std::optional<NodeKey>> stored_node_key(const ResidentReference& r, std::uint32_t row, types::PropertyId p,
                                               const KeyedNodeTexts& texts, bool edge) {
  const auto stored = QV_TRY(edge ? r.edge_property_value(row, p) : r.property_value(row, p));
  if (!stored) return std::optional<NodeKey>();
  if (texts.exact_floats) return resident_match_key(*stored);
  switch (stored->kind()) {
    case ValueKind::Integer: return std::optional<NodeKey>(stored->as_integer());
    case ValueKind::String: return std::optional<NodeKey>(std::string(stored->as_string().view()));
    case ValueKind::Boolean: return std::optional<NodeKey>(stored->as_boolean());
    case ValueKind::Float:
      if (texts.compares_floats)
        if (auto key = float_node_key(stored->as_float())) return std::optional<NodeKey>(std::move(*key));
      return types::fail(ErrorCode::GpuAdmissionFailure, "{}", texts.stored_float);
    default: return std::optional<NodeKey>();
  }
}

Result<bool> node_holds_keys(const ResidentReference& r, std::uint32_t row, std::span<const types::PropertyId> keys,
                             std::span<const NodeKey> want, std::size_t from,
                             std::span<std::optional<std::uint32_t>> text_ids, const KeyedNodeTexts& texts) {
  for (std::size_t j = from; j < keys.size(); ++j) {
    const auto* text = std::get_if<std::string>(&want[j]);
    const std::optional<bool> in_place =
        text != nullptr && r.node_overlay.empty()
            ? base_text_equals(r.base().node_properties, row, keys[j], *text, text_ids[j])
            : std::nullopt;
    if (in_place) {
      if (!*in_place) return false;
      continue;
    }
    if (texts.exact_floats) {
      if (!resident_stored_holds_key(QV_TRY(r.property_value(row, keys[j])), want[j])) return false;
      continue;
    }
    const auto stored = QV_TRY(stored_node_key(r, row, keys[j], texts));
    if (!stored || !(*stored == want[j])) return false;
  }
  return true;
}

void prefetch_node_row(const ResidentReference& r, std::uint32_t row) noexcept {
  const graph::GraphSnapshot& g = r.base();
  if (row < g.node_live.size()) __builtin_prefetch(&g.node_live[row]);
  if (row < g.node_layers.size()) __builtin_prefetch(&g.node_layers[row]);
  if (row < g.node_ids.size()) __builtin_prefetch(&g.node_ids[row]);
  if (const auto& base = g.node_labels.shared_base()) {
    const std::uint64_t i = base->layout == graph::SharedPackedLayout::Spans ? 2 * std::uint64_t{row} : row;
    if (i + 1 < base->offsets.len()) __builtin_prefetch(base->offsets.data() + i);
  }
}

void prefetch_node_labels(const ResidentReference& r, std::uint32_t row) noexcept {
  const auto& base = r.base().node_labels.shared_base();
  if (!base) return;
  const std::uint64_t i = base->layout == graph::SharedPackedLayout::Spans ? 2 * std::uint64_t{row} : row;
  if (i + 1 >= base->offsets.len()) return;
  const std::uint64_t start = base->offsets.data()[i];
  if (start < base->values.len()) __builtin_prefetch(base->values.data() + start);
}

Result<void> nodes_by_key(const ResidentReference& r, std::span<const types::LabelId> labels, types::PropertyId p,
                          std::uint8_t read_layers, bool pending_only, bool asked_only, const KeyedNodeTexts& texts,
                          const types::CancellationToken& cancel, NodeRowsByKey& out) {
  const auto file = [&](std::uint32_t d) -> Result<void> {
    if (!r.node_is_visible(d, labels, read_layers)) return {};
    auto stored = QV_TRY(stored_node_key(r, d, p, texts));
    if (!stored) return {};
    if (!asked_only) {
      out[std::move(*stored)].push_back(d);
    } else if (auto at = out.find(*stored); at != out.end()) {
      at->second.push_back(d);
    }
    return {};
  };
  if (pending_only) {
    auto it = r.node_overlay.iter();
    std::uint64_t n = 0;
    while (const auto* e = it.next()) {
      if (n++ % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const auto d = static_cast<std::uint32_t>(e->key >> 96);
      if (d < r.node_count) QV_CHECK(file(d));
    }
    return {};
  }
  for (std::uint64_t row = 0; row < r.node_count; ++row) {
    if (row % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (row > 0xFFFFFFFFu) return types::fail(ErrorCode::ResultBudgetExceeded, "{}", texts.row_overflow);
    QV_CHECK(file(static_cast<std::uint32_t>(row)));
  }
  return {};
}

Result<void> KeyedNodeIndex::resolve(const ResidentReference& r, std::span<const types::LabelId> labels,
                                     types::PropertyId property, std::span<const NodeKey> firsts,
                                     std::uint8_t read_layers, const KeyedNodeTexts& texts,
                                     const types::CancellationToken& cancel) {
  place_.assign(firsts.size(), Place{});
  texts_.clear();
  changed_.clear();
  pending_ = !r.node_overlay.empty();
  postings_ = cpu_node_postings(r, labels, property);
  if (postings_ == nullptr || firsts.empty()) return {};
  const graph::PropertyColumns& columns = r.base().node_properties;
  const graph::TypedColumn* column = columns.column(property);
  const bool integers_alone =
      !columns.is_mixed(property) && (column == nullptr || column->kind() == graph::ColumnKind::Integer);
  // Integer keys ascending, as the lookup walks them; texts in query order.
  std::vector<std::pair<std::int64_t, std::uint32_t>> integers;
  std::vector<std::string_view> strings;
  std::vector<std::uint32_t> text_queries;
  for (std::uint32_t k = 0; k < firsts.size(); ++k) {
    if (const auto* i = std::get_if<std::int64_t>(&firsts[k])) {
      if (integers_alone) integers.emplace_back(*i, k);
    } else if (const auto* text = std::get_if<std::string>(&firsts[k])) {
      strings.push_back(*text);
      text_queries.push_back(k);
    } else if (integers_alone) {
      place_[k] = {Kind::Pending, 0};
    }
  }
  if (!integers.empty()) {
    std::sort(integers.begin(), integers.end());
    std::vector<std::int64_t> ascending;
    ascending.reserve(integers.size());
    for (const auto& [key, k] : integers) ascending.push_back(key);
    if (QV_TRY(integers_.resolve(r, labels, property, ascending))) {
      for (std::uint32_t at = 0; at < integers.size(); ++at) place_[integers[at].second] = {Kind::Integer, at};
    }
  }
  if (!strings.empty()) {
    if (r.string_keys != nullptr) QV_CHECK(r.string_keys->ranges(*postings_, strings, texts_, cancel));
    else QV_CHECK(sorted_string_ranges(*postings_, strings, texts_));
    for (std::uint32_t at = 0; at < text_queries.size(); ++at) place_[text_queries[at]] = {Kind::Text, at};
  }
  if (!pending_) return {};
  bool any = false;
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    if (place_[k].kind == Kind::None) continue;
    changed_.try_emplace(firsts[k]);
    any = true;
  }
  if (!any) return {};
  QV_CHECK(nodes_by_key(r, labels, property, read_layers, true, true, texts, cancel, changed_));
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    if (place_[k].kind == Kind::None) continue;
    if (const auto at = changed_.find(firsts[k]); at != changed_.end() && !at->second.empty())
      place_[k].changed = &at->second;
  }
  return {};
}

void KeyedNodeIndex::prefetch(const ResidentReference& r, std::size_t k, bool near) const noexcept {
  if (!answered(k)) return;
  const Place& place = place_[k];
  if (place.kind == Kind::Integer) {
    const auto row = integers_.prefetch(place.at, near);
    if (row && *row < r.node_count) prefetch_node_row(r, *row);
    return;
  }
  // A key the pending rows alone answer has no postings to ask for.
  if (place.kind != Kind::Text) return;
  const auto [begin, end] = texts_[place.at];
  if (begin >= end || end > postings_->posting_rows.size()) return;
  if (!near) {
    __builtin_prefetch(&postings_->posting_rows[begin]);
    return;
  }
  const std::uint32_t row = postings_->posting_rows[begin];
  if (row < r.node_count) prefetch_node_row(r, row);
}

void KeyedNodeIndex::prefetch_labels(const ResidentReference& r, std::size_t k) const noexcept {
  if (!answered(k)) return;
  const Place& place = place_[k];
  std::optional<std::uint32_t> row;
  if (place.kind == Kind::Integer) {
    row = integers_.prefetch(place.at, true);
  } else if (place.kind == Kind::Text) {
    if (const auto [begin, end] = texts_[place.at]; begin < end && end <= postings_->posting_rows.size())
      row = postings_->posting_rows[begin];
  }
  if (row && *row < r.node_count) prefetch_node_labels(r, *row);
}

Result<void> KeyedNodeIndex::rows(const ResidentReference& r, std::size_t k, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (!answered(k)) return {};
  const Place& place = place_[k];
  if (place.kind == Kind::Integer) {
    QV_CHECK(integers_.rows(r, place.at, out));
  } else if (place.kind == Kind::Text) {
    const auto [begin, end] = texts_[place.at];
    out.assign(postings_->posting_rows.begin() + begin, postings_->posting_rows.begin() + end);
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::erase_if(out, [&](std::uint32_t row) { return row >= r.node_count; });
  }
  // A changed base row is posted under its captured value too: each row
  // is met once.
  if (place.changed != nullptr) {
    out.insert(out.end(), place.changed->begin(), place.changed->end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return {};
}

}  // namespace qv::execution
