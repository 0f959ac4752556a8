#include "gpu/accelerator/string_dictionary.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "types/document.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;

template <typename T>
types::Result<std::vector<T>> tensor_to_host(const tensor::Tensor& t) {
  auto bytes = t.to_host_bytes();
  if (!bytes) return fail(tensor::tensor_error(bytes.error()));
  if (bytes->size() % sizeof(T) != 0) return fail(ErrorCode::CorruptStorage, "device tensor has a partial element");
  std::vector<T> out(bytes->size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}
template types::Result<std::vector<std::uint8_t>> tensor_to_host<std::uint8_t>(const tensor::Tensor&);
template types::Result<std::vector<std::uint32_t>> tensor_to_host<std::uint32_t>(const tensor::Tensor&);
template types::Result<std::vector<std::int64_t>> tensor_to_host<std::int64_t>(const tensor::Tensor&);
template types::Result<std::vector<float>> tensor_to_host<float>(const tensor::Tensor&);

namespace {

constexpr std::uint64_t kU32Count = std::uint64_t{1} << 32;

types::Error bad_offsets() {
  return types::Error(ErrorCode::CorruptStorage, "resident string dictionary has invalid byte offsets");
}
types::Error bad_utf8() {
  return types::Error(ErrorCode::CorruptStorage, "resident string dictionary contains invalid UTF-8");
}

std::uint64_t entry_count(const tensor::Tensor& offsets) {
  const std::uint64_t n = offsets.elem_count();
  return n == 0 ? 0 : n - 1;
}

template <typename T>
types::Result<tensor::Tensor> host_tensor(std::span<const T> data, tensor::DType dtype, const tensor::Device& device) {
  auto made = tensor::Tensor::from_bytes(std::as_bytes(data), dtype, device);
  if (!made) return fail(tensor::tensor_error(made.error()));
  return std::move(*made);
}

}  // namespace

types::Result<std::shared_ptr<const HostStringDictionary>> resident_string_dictionary_host(
    StringDictionary& dictionary) {
  const std::uint64_t n = entry_count(dictionary.offsets);
  if (dictionary.host && dictionary.host->values.size() == n) return dictionary.host;
  const std::vector<std::uint32_t> offsets = QV_TRY(tensor_to_host<std::uint32_t>(dictionary.offsets));
  std::vector<std::uint8_t> bytes;
  if (dictionary.bytes) bytes = QV_TRY(tensor_to_host<std::uint8_t>(*dictionary.bytes));
  bool ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == bytes.size();
  for (std::size_t i = 1; ok && i < offsets.size(); ++i) ok = offsets[i - 1] <= offsets[i];
  if (!ok) return fail(bad_offsets());
  auto view = std::make_shared<HostStringDictionary>();
  view->values.reserve(offsets.size() - 1);
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    std::string text(reinterpret_cast<const char*>(bytes.data()) + offsets[i], offsets[i + 1] - offsets[i]);
    if (!types::document::is_valid_utf8(text)) return fail(bad_utf8());
    view->values.push_back(std::move(text));
  }
  if (view->values.size() > kU32Count) {
    return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary ID size exceeds u32");
  }
  // The texts in byte order where the ranks give it, so that each goes in
  // at the map's end without a search; a rank out of order only costs the
  // search again. A repeat keeps its last id either way.
  std::vector<std::uint32_t> order;
  const auto ranks = dictionary.ranks && dictionary.ranks->elem_count() == view->values.size()
                         ? tensor_to_host<std::uint32_t>(*dictionary.ranks)
                         : types::Result<std::vector<std::uint32_t>>();
  if (ranks && !ranks->empty()) {
    order.assign(ranks->size(), UINT32_MAX);
    bool permutation = true;
    for (std::size_t id = 0; id < ranks->size() && permutation; ++id) {
      const std::uint32_t r = (*ranks)[id];
      permutation = r < order.size() && order[r] == UINT32_MAX;
      if (permutation) order[r] = static_cast<std::uint32_t>(id);
    }
    if (!permutation) order.clear();
  }
  if (order.empty()) {
    order.resize(view->values.size());
    std::iota(order.begin(), order.end(), 0u);
  }
  for (const std::uint32_t id : order) {
    const auto it = view->ids.try_emplace(view->ids.end(), view->values[id], id);
    it->second = std::max(it->second, id);
  }
  dictionary.host = view;
  return std::shared_ptr<const HostStringDictionary>(std::move(view));
}

types::Result<std::vector<std::uint32_t>> resident_string_dictionary_ranks(std::span<const std::string> texts) {
  if (texts.size() > kU32Count) {
    return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary rank size exceeds u32");
  }
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0u);
  // std::string compares as unsigned bytes, a proper prefix first.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> ranks(texts.size());
  for (std::size_t pos = 0; pos < order.size(); ++pos) ranks[order[pos]] = static_cast<std::uint32_t>(pos);
  return ranks;
}

types::Result<std::map<std::uint32_t, std::string>> resident_string_dictionary_lookup(
    const StringDictionary& dictionary, const std::set<std::uint32_t>& ids) {
  std::map<std::uint32_t, std::string> out;
  if (ids.empty()) return out;
  const std::vector<std::uint32_t> offsets = QV_TRY(tensor_to_host<std::uint32_t>(dictionary.offsets));
  const std::uint64_t n = offsets.empty() ? 0 : offsets.size() - 1;
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (std::uint32_t id : ids) {
    if (id >= n) {
      return fail(ErrorCode::CorruptStorage, "resident STRING property output names a foreign dictionary ID");
    }
    if (offsets[id + 1] < offsets[id]) return fail(bad_offsets());
    lo = std::min<std::uint64_t>(lo, offsets[id]);
    hi = std::max<std::uint64_t>(hi, offsets[id + 1]);
  }
  std::vector<std::uint8_t> span;
  if (hi > lo) {
    if (!dictionary.bytes) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary has offsets but no bytes");
    }
    const std::uint64_t available = dictionary.bytes->elem_count();
    const std::uint64_t len = hi > available ? (available > lo ? available - lo : 0) : hi - lo;
    if (len > 0) {
      auto narrowed = dictionary.bytes->narrow(0, lo, len);
      if (!narrowed) return fail(tensor::tensor_error(narrowed.error()));
      span = QV_TRY(tensor_to_host<std::uint8_t>(*narrowed));
    }
  } else {
    lo = 0;
  }
  for (std::uint32_t id : ids) {
    const std::uint64_t start = offsets[id] - std::min<std::uint64_t>(offsets[id], lo);
    const std::uint64_t end = offsets[id + 1] - std::min<std::uint64_t>(offsets[id + 1], lo);
    if (end > span.size() && end > start) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary entry lies outside its own byte span");
    }
    std::string text(reinterpret_cast<const char*>(span.data()) + start, end - start);
    if (!types::document::is_valid_utf8(text)) return fail(bad_utf8());
    out.emplace(id, std::move(text));
  }
  return out;
}

types::Result<std::map<std::string, std::uint32_t, std::less<>>> replace_resident_string_dictionary(
    StringDictionary& dictionary, std::span<const std::string> texts, const tensor::Device& device) {
  std::vector<std::uint32_t> offsets;
  offsets.reserve(texts.size() + 1);
  offsets.push_back(0);
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t, std::less<>> ids;
  std::uint64_t longest = 0;
  for (std::uint64_t i = 0; i < texts.size(); ++i) {
    if (i >= kU32Count) return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary ID size exceeds u32");
    if (!ids.emplace(texts[i], static_cast<std::uint32_t>(i)).second) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary contains a duplicate entry");
    }
    if (bytes.size() + texts[i].size() > UINT32_MAX) {
      return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary bytes size exceeds u32");
    }
    bytes.insert(bytes.end(), texts[i].begin(), texts[i].end());
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    longest = std::max<std::uint64_t>(longest, texts[i].size());
  }
  auto view = std::make_shared<HostStringDictionary>();
  view->values.assign(texts.begin(), texts.end());
  view->ids = ids;
  dictionary.host = std::move(view);
  dictionary.offsets = QV_TRY(host_tensor<std::uint32_t>(offsets, tensor::DType::U32, device));
  dictionary.bytes.reset();
  if (!bytes.empty()) dictionary.bytes = QV_TRY(host_tensor<std::uint8_t>(bytes, tensor::DType::U8, device));
  const std::vector<std::uint32_t> ranks = QV_TRY(resident_string_dictionary_ranks(texts));
  dictionary.ranks.reset();
  if (!ranks.empty()) dictionary.ranks = QV_TRY(host_tensor<std::uint32_t>(ranks, tensor::DType::U32, device));
  dictionary.max_entry_bytes = longest;
  return ids;
}

}  // namespace qv::gpu
