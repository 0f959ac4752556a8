#pragma once
// Readers of validity bitmaps and the base graph's label lists with the page
// directory walked once (graph::PagedLookup for the columns' values), so a
// row costs two array reads instead of a descent of the directory. Each
// answers exactly as the column's own accessor does.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/columns/typed_column.h"
#include "graph/persistent/paged_lookup.h"
#include "graph/store/graph_snapshot.h"

namespace qv::execution {

// As Validity::is_set.
class ValidityTable {
 public:
  void build(const graph::Validity& v) {
    validity_ = &v;
    words_.build(v.words());
  }
  [[gnu::always_inline]] bool is_set(std::uint64_t row) const noexcept {
    if (validity_ == nullptr || row >= validity_->len()) return false;
    const std::uint64_t w = row / 64;
    const std::uint64_t* word = w < words_.len() ? words_.get(w) : validity_->word(w);
    return word != nullptr && ((*word >> (row % 64)) & 1) != 0;
  }
  void prefetch(std::uint64_t row) const noexcept { words_.prefetch(row / 64); }
  // Bit j for row 64w + j, as is_set answers for it.
  std::uint64_t bits(std::uint64_t w) const noexcept {
    if (validity_ == nullptr || w >= validity_->expected_words()) return 0;
    const std::uint64_t first = w * 64;
    const std::uint64_t* word = w < words_.len() ? words_.get(w) : validity_->word(w);
    if (word == nullptr) return 0;
    const std::uint64_t rows = validity_->len() - first;
    return rows >= 64 ? *word : *word & ((std::uint64_t{1} << rows) - 1);
  }

 private:
  const graph::Validity* validity_ = nullptr;
  graph::PagedLookup<std::uint64_t> words_;
};

// Whether node_labels.get(row) answers a list, without reading it: for a
// visibility test that tests no label. A base of offsets was checked
// ascending and within its values when installed, so each of its rows (or
// the row replacing it) has a list; other rows are asked.
[[gnu::always_inline]] inline bool has_label_list(const graph::PackedLists<types::LabelId>& lists, std::uint64_t row) {
  const auto& base = lists.shared_base();
  if (row < lists.base_rows() && base->layout == graph::SharedPackedLayout::Offsets) return true;
  return lists.get(row).has_value();
}

// The base graph's node label lists read from their flattened form (made
// once per snapshot), so a row's list costs two array reads instead of a
// lookup of replaced rows. Answers as node_labels.get.
class LabelLists {
 public:
  void build(const graph::GraphSnapshot& g) {
    column_ = &g.node_labels;
    offsets_ = g.node_labels.offsets();
    values_ = g.node_labels.values();
  }
  // Whether the row has a list holding every label of `want`.
  [[gnu::always_inline]] bool has_all(std::uint64_t row, std::span<const types::LabelId> want) const {
    std::span<const types::LabelId> list;
    if (row + 1 < offsets_.size()) {
      const std::uint32_t a = offsets_[row], b = offsets_[row + 1];
      if (a > b || b > values_.size()) return false;
      list = values_.subspan(a, b - a);
    } else {
      const std::optional<std::span<const types::LabelId>> got = column_->get(row);
      if (!got) return false;
      list = *got;
    }
    // Lists are short: a plain loop, inlined, beats a call to std::find.
    for (types::LabelId w : want) {
      bool found = false;
      for (types::LabelId l : list) found = found || l == w;
      if (!found) return false;
    }
    return true;
  }

 private:
  const graph::PackedLists<types::LabelId>* column_ = nullptr;
  std::span<const std::uint32_t> offsets_;
  std::span<const types::LabelId> values_;
};

}  // namespace qv::execution
