#include "graph/store/entity_table.h"

namespace qv::graph {

BitVector::BitVector(std::vector<std::uint64_t> words, std::uint64_t bits) : bits_(bits) {
  if (bits > 0 && words.size() < (bits - 1) / 64 + 1) types::panic("bit vector has fewer words than bits");
  words_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(words));
}

bool BitVector::any() const noexcept {
  for (std::uint64_t i = 0; i < bits_; ++i) {
    if (test(i)) return true;
  }
  return false;
}

LabelDelta LabelDelta::of(std::span<const StoreLabelId> labels) {
  LabelDelta d;
  if (labels.empty()) {
    d.word_ = StoreLabelId(kEmpty);
  } else if (labels.size() == 1 && labels[0].value < kEmpty) {
    d.word_ = labels[0];
  } else {
    d.list_ = SharedList<StoreLabelId>::make(labels);
  }
  return d;
}

std::span<const StoreLabelId> LabelDelta::labels() const noexcept {
  if (list_) return list_->items();
  if (word_.value >= kEmpty) return {};
  return {&word_, 1};
}

}  // namespace qv::graph
