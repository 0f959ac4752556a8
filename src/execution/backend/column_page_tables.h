#pragma once
// Readers of paged columns and the base graph's label lists with the page
// directory walked once: the page pointers are gathered per call, so a row
// costs two array reads instead of a descent of the directory. Each answers
// exactly as the column's own accessor does.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/columns/typed_column.h"
#include "graph/persistent/paged_vec.h"
#include "graph/store/graph_snapshot.h"

namespace qv::execution {

template <typename T>
class PageTable {
 public:
  static constexpr std::uint64_t kCapacity = graph::PagedVec<T>::kPageCapacity;

  void build(const graph::PagedVec<T>& v) {
    pages_.clear();
    sizes_.clear();
    len_ = 0;
    fill_ = nullptr;
    const auto* dir = v.directory();
    if (dir == nullptr) return;
    len_ = v.len();
    fill_ = dir->fill_value();
    const std::uint64_t n = len_ / kCapacity + (len_ % kCapacity != 0 ? 1 : 0);
    pages_.assign(n, nullptr);
    sizes_.assign(n, 0);
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t p = 0;
      if (__builtin_add_overflow(dir->base_page, k, &p)) continue;
      if (const graph::ValuePage<T>* page = dir->page(p)) {
        pages_[k] = page->data();
        sizes_[k] = page->size();
      }
    }
  }
  std::uint64_t len() const noexcept { return len_; }
  // As PagedVec::get.
  [[gnu::always_inline]] const T* get(std::uint64_t i) const noexcept {
    if (i >= len_) return nullptr;
    const std::uint64_t k = i / kCapacity;
    const std::uint64_t o = i % kCapacity;
    if (pages_[k] != nullptr && o < sizes_[k]) return pages_[k] + o;
    return fill_;
  }
  // Asks the memory system for get(i)'s line without waiting for it.
  [[gnu::always_inline]] void prefetch(std::uint64_t i) const noexcept {
    if (i >= len_) return;
    const std::uint64_t k = i / kCapacity;
    if (pages_[k] != nullptr) __builtin_prefetch(pages_[k] + i % kCapacity);
  }
  // The stored values from i on: get(i + j) is the result + j for every
  // j < count. None (count 0) where get(i) is not a stored value.
  const T* run(std::uint64_t i, std::uint64_t& count) const noexcept {
    count = 0;
    if (i >= len_) return nullptr;
    const std::uint64_t k = i / kCapacity;
    const std::uint64_t o = i % kCapacity;
    if (pages_[k] == nullptr || o >= sizes_[k]) return nullptr;
    count = std::min(sizes_[k] - o, len_ - i);
    return pages_[k] + o;
  }

 private:
  std::vector<const T*> pages_;
  std::vector<std::uint64_t> sizes_;
  const T* fill_ = nullptr;
  std::uint64_t len_ = 0;
};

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
  PageTable<std::uint64_t> words_;
};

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
