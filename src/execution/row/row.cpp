#include "execution/row/row.h"

namespace qv::execution {

std::size_t Row::lower_bound(std::string_view name) const noexcept {
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(entries_[mid].first) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const BindingValue* Row::get(std::string_view name) const noexcept {
  std::size_t i = lower_bound(name);
  return i < entries_.size() && entries_[i].first == name ? &entries_[i].second : nullptr;
}

BindingValue* Row::get(std::string_view name) noexcept {
  std::size_t i = lower_bound(name);
  return i < entries_.size() && entries_[i].first == name ? &entries_[i].second : nullptr;
}

std::optional<BindingValue> Row::insert(std::string name, BindingValue binding) {
  std::size_t i = lower_bound(name);
  if (i < entries_.size() && entries_[i].first == name) {
    std::optional<BindingValue> old(std::move(entries_[i].second));
    entries_[i].second = std::move(binding);
    return old;
  }
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(name), std::move(binding));
  return std::nullopt;
}

void Row::insert_if_absent(std::string name, BindingValue binding) {
  std::size_t i = lower_bound(name);
  if (i < entries_.size() && entries_[i].first == name) return;
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(name), std::move(binding));
}

}  // namespace qv::execution
