#include "gpu/accelerator/string_dictionary.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string_view>
#include <tuple>

#include "types/document.h"
#include "types/mutex.h"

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

using Run = HostStringDictionary::Run;

// A text's first eight bytes as a big-endian number, zeros past its end:
// a key below another's is a text below the other's, and equal keys need
// the texts to tell them apart.
std::uint64_t key_of(std::string_view text) noexcept {
  std::uint64_t key = 0;
  const std::size_t n = std::min<std::size_t>(text.size(), 8);
  for (std::size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < n ? std::uint64_t{static_cast<unsigned char>(text[i])} : 0);
  return key;
}

std::string_view text_at(const Run& r, std::size_t k) { return r.at(r.by_text[k] - r.first); }

void key_run(Run& r) {
  r.keys.resize(r.by_text.size());
  for (std::size_t k = 0; k < r.by_text.size(); ++k) r.keys[k] = key_of(text_at(r, k));
}

// The first place in the run's byte order whose text is not below `text`
// (`key` its key).
std::size_t first_not_below(const Run& r, std::string_view text, std::uint64_t key) {
  std::size_t lo = 0, n = r.keys.size();
  while (n > 0) {
    const std::size_t half = n / 2, mid = lo + half;
    const bool below = r.keys[mid] != key ? r.keys[mid] < key : text_at(r, mid) < text;
    if (below) {
      lo = mid + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

// The same searched for from `from`, at or below the answer: steps that
// double until one passes the text, then a search of the last step.
std::size_t first_not_below_from(const Run& r, std::string_view text, std::uint64_t key, std::size_t from) {
  const auto below = [&](std::size_t k) { return r.keys[k] != key ? r.keys[k] < key : text_at(r, k) < text; };
  const std::size_t end = r.keys.size();
  std::size_t lo = from, hi = from, step = 1;
  while (hi < end && below(hi)) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  std::size_t n = std::min(hi, end) - lo;
  while (n > 0) {
    const std::size_t half = n / 2, mid = lo + half;
    if (below(mid)) {
      lo = mid + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

// Whether two neighbours in a run's byte order hold the same text.
bool repeats(const Run& r) {
  for (std::size_t k = 1; k < r.by_text.size(); ++k)
    if (r.keys[k - 1] == r.keys[k] && text_at(r, k - 1) == text_at(r, k)) return true;
  return false;
}

// The texts end to end, and each one's end.
template <typename Texts>
void fill_texts(Run& r, const Texts& texts) {
  std::uint64_t total = 0;
  for (const auto& t : texts) total += t.size();
  r.bytes.resize(total);
  r.ends.resize(texts.size());
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) std::memcpy(r.bytes.data() + end, texts[i].data(), texts[i].size());
    end += texts[i].size();
    r.ends[i] = end;
  }
}

// Runs `a` then `b` (the ids right after a's) as one: of equal texts a's
// id first, as its ids are the lower. The texts are the two byte blocks
// end to end.
std::shared_ptr<Run> merged(const Run& a, const Run& b) {
  auto m = std::make_shared<Run>();
  m->first = a.first;
  const std::size_t na = a.by_text.size(), nb = b.by_text.size();
  m->by_text.resize(na + nb);
  m->keys.resize(na + nb);
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k < na + nb; ++k) {
    const bool from_b =
        i == na || (j < nb && (b.keys[j] != a.keys[i] ? b.keys[j] < a.keys[i] : text_at(b, j) < text_at(a, i)));
    if (from_b) {
      m->by_text[k] = b.by_text[j];
      m->keys[k] = b.keys[j++];
    } else {
      m->by_text[k] = a.by_text[i];
      m->keys[k] = a.keys[i++];
    }
  }
  const std::uint64_t a_bytes = a.bytes.size();
  m->bytes.resize(a_bytes + b.bytes.size());
  if (a_bytes != 0) std::memcpy(m->bytes.data(), a.bytes.data(), a_bytes);
  if (!b.bytes.empty()) std::memcpy(m->bytes.data() + a_bytes, b.bytes.data(), b.bytes.size());
  m->ends.resize(a.ends.size() + b.ends.size());
  std::copy(a.ends.begin(), a.ends.end(), m->ends.begin());
  for (std::size_t k = 0; k < b.ends.size(); ++k) m->ends[a.ends.size() + k] = a_bytes + b.ends[k];
  return m;
}

}  // namespace

std::shared_ptr<const HostStringDictionary> HostStringDictionary::from_run(std::shared_ptr<Run> run, bool ranked) {
  key_run(*run);
  auto view = std::make_shared<HostStringDictionary>();
  view->size_ = run->count();
  view->ranked_ = ranked;
  view->unique_ = !repeats(*run);
  view->runs_.push_back(std::move(run));
  return view;
}

std::shared_ptr<const HostStringDictionary> HostStringDictionary::make(const std::vector<std::string>& values,
                                                                       std::vector<std::uint32_t> by_text,
                                                                       bool ranked) {
  auto run = std::make_shared<Run>();
  fill_texts(*run, values);
  run->by_text = std::move(by_text);
  return from_run(std::move(run), ranked);
}

std::shared_ptr<const HostStringDictionary> HostStringDictionary::make(std::vector<char> bytes,
                                                                       std::vector<std::uint64_t> ends,
                                                                       std::vector<std::uint32_t> by_text,
                                                                       bool ranked) {
  auto run = std::make_shared<Run>();
  run->bytes = std::move(bytes);
  run->ends = std::move(ends);
  run->by_text = std::move(by_text);
  return from_run(std::move(run), ranked);
}

namespace {

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

}  // namespace

std::shared_ptr<const HostStringDictionary> HostStringDictionary::grown(std::span<const std::string_view> added) const {
  return grown_with(added, {}, false);
}

std::shared_ptr<const HostStringDictionary> HostStringDictionary::grown(const std::vector<std::string>& added) const {
  return grown_with(views_of(added), {}, false);
}

std::shared_ptr<const HostStringDictionary> HostStringDictionary::grown_located(
    std::span<const std::string_view> added, std::vector<std::uint32_t> order) const {
  return grown_with(added, std::move(order), true);
}

std::shared_ptr<const HostStringDictionary> HostStringDictionary::grown_located(
    const std::vector<std::string>& added, std::vector<std::uint32_t> order) const {
  return grown_with(views_of(added), std::move(order), true);
}

std::shared_ptr<const HostStringDictionary> HostStringDictionary::grown_with(std::span<const std::string_view> added,
                                                                             std::vector<std::uint32_t> order,
                                                                             bool located) const {
  auto view = std::make_shared<HostStringDictionary>(*this);
  if (added.empty()) return view;
  auto run = std::make_shared<Run>();
  run->first = size_;
  fill_texts(*run, added);
  const std::uint64_t n = added.size();
  const auto text = [&](std::uint32_t id) { return added[id - run->first]; };
  const auto before = [&](std::uint32_t x, std::uint32_t y) {
    const int c = text(x).compare(text(y));
    return c < 0 || (c == 0 && x < y);
  };
  // A given order is taken when it is a strict ascent of (text, index) over
  // n indices below n, which makes it the one permutation sorted so. Its
  // keys are made first, so the check reads texts only where two keys are
  // equal.
  bool ordered = order.size() == n;
  run->by_text.resize(n);
  for (std::uint64_t k = 0; ordered && k < n; ++k) {
    ordered = order[k] < n;
    if (ordered) run->by_text[k] = static_cast<std::uint32_t>(size_ + order[k]);
  }
  if (ordered) {
    key_run(*run);
    const auto& keys = run->keys;
    for (std::uint64_t k = 1; ordered && k < n; ++k)
      ordered = keys[k - 1] != keys[k] ? keys[k - 1] < keys[k] : before(run->by_text[k - 1], run->by_text[k]);
  }
  if (!ordered) {
    // Sorted by key, the texts read only where keys are equal.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto id = static_cast<std::uint32_t>(size_ + k);
      keyed[k] = {key_of(text(id)), id};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
      return x.first != y.first ? x.first < y.first : before(x.second, y.second);
    });
    run->keys.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) std::tie(run->keys[k], run->by_text[k]) = keyed[k];
  }
  // The added texts are meant to be new; a repeat is noted, not trusted,
  // unless the caller looked each one up here.
  if (view->unique_ && repeats(*run)) view->unique_ = false;
  for (const std::string_view t : added) {
    if (!view->unique_ || located) break;
    if (find(t)) view->unique_ = false;
  }
  view->size_ += n;
  auto& runs = view->runs_;
  runs.push_back(run);
  while (runs.size() >= 2 && runs[runs.size() - 2]->count() <= 2 * run->count()) {
    run = merged(*runs[runs.size() - 2], *run);
    runs.pop_back();
    runs.back() = run;
  }
  return view;
}

std::string_view HostStringDictionary::text(std::uint32_t id) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), std::uint64_t{id},
                             [](std::uint64_t v, const std::shared_ptr<const Run>& r) { return v < r->first; });
  const Run& r = **std::prev(it);
  return r.at(id - r.first);
}

std::optional<std::uint32_t> HostStringDictionary::find(std::string_view text) const { return locate(text).id; }

std::uint64_t HostStringDictionary::count_below(std::string_view text) const {
  const std::uint64_t key = key_of(text);
  std::uint64_t below = 0;
  for (const auto& r : runs_) below += first_not_below(*r, text, key);
  return below;
}

HostStringDictionary::Located HostStringDictionary::locate(std::string_view text) const {
  const std::uint64_t key = key_of(text);
  Located out;
  for (const auto& r : runs_) {
    std::size_t at = first_not_below(*r, text, key);
    const std::size_t end = r->by_text.size();
    if (at != end && r->keys[at] == key && text_at(*r, at) == text) {
      // Of a text held twice, the later id (ties sort by id).
      while (at + 1 != end && r->keys[at + 1] == key && text_at(*r, at + 1) == text) ++at;
      return {r->by_text[at], 0};
    }
    out.below += at;
  }
  return out;
}

std::vector<HostStringDictionary::Located> HostStringDictionary::locate_all(std::span<const std::string_view> texts,
                                                                            std::vector<std::uint32_t>& order) const {
  const std::size_t n = texts.size();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {key_of(texts[i]), static_cast<std::uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    const int c = texts[x.second].compare(texts[y.second]);
    return c < 0 || (c == 0 && x.second < y.second);
  });
  order.resize(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = keyed[k].second;
  std::vector<Located> out(n);
  for (const auto& r : runs_) {
    const std::size_t end = r->by_text.size();
    std::size_t at = 0;
    for (const auto& [key, i] : keyed) {
      Located& o = out[i];
      if (o.id) continue;  // held in an earlier run
      const std::string_view text = texts[i];
      at = first_not_below_from(*r, text, key, at);
      if (at != end && r->keys[at] == key && text_at(*r, at) == text) {
        // Of a text held twice, the later id (ties sort by id).
        std::size_t last = at;
        while (last + 1 != end && r->keys[last + 1] == key && text_at(*r, last + 1) == text) ++last;
        o = {r->by_text[last], 0};
      } else {
        o.below += at;
      }
    }
  }
  return out;
}

std::vector<std::uint32_t> HostStringDictionary::ranks() const {
  std::vector<std::uint32_t> out(size_);
  if (runs_.size() == 1) {
    const Run& r = *runs_.front();
    for (std::size_t k = 0; k < r.by_text.size(); ++k) out[r.by_text[k]] = static_cast<std::uint32_t>(k);
    return out;
  }
  // The runs' heads on a heap, the least text on top; of equal texts the
  // earlier run's, whose ids are the lower.
  std::vector<std::size_t> at(runs_.size(), 0);
  const auto after = [&](std::size_t a, std::size_t b) {
    const Run& x = *runs_[a];
    const Run& y = *runs_[b];
    if (x.keys[at[a]] != y.keys[at[b]]) return x.keys[at[a]] > y.keys[at[b]];
    const int c = text_at(x, at[a]).compare(text_at(y, at[b]));
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<std::size_t> heap;
  heap.reserve(runs_.size());
  for (std::size_t i = 0; i < runs_.size(); ++i)
    if (!runs_[i]->by_text.empty()) heap.push_back(i);
  std::make_heap(heap.begin(), heap.end(), after);
  for (std::uint64_t rank = 0; !heap.empty(); ++rank) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const std::size_t i = heap.back();
    out[runs_[i]->by_text[at[i]]] = static_cast<std::uint32_t>(rank);
    if (++at[i] == runs_[i]->by_text.size()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  return out;
}

std::vector<std::string> HostStringDictionary::values() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (const auto& r : runs_)
    for (std::size_t i = 0; i < r->count(); ++i) out.emplace_back(r->at(i));
  return out;
}

struct DeferredRanks {
  std::shared_ptr<const HostStringDictionary> view;
  tensor::Device device;
  types::Mutex mutex;
  std::optional<tensor::Tensor> made QV_GUARDED_BY(mutex);
};

bool resident_string_dictionary_has_ranks(const StringDictionary& dictionary) noexcept {
  return dictionary.made_ranks || (dictionary.deferred && dictionary.deferred->view->size() != 0);
}

types::Result<std::optional<tensor::Tensor>> resident_string_dictionary_rank_column(
    const StringDictionary& dictionary) {
  if (!dictionary.deferred) return dictionary.made_ranks;
  DeferredRanks& owed = *dictionary.deferred;
  types::LockGuard lock(owed.mutex);
  if (owed.made || owed.view->size() == 0) return owed.made;
  const std::vector<std::uint32_t> ranks = owed.view->ranks();
  owed.made = QV_TRY(host_tensor<std::uint32_t>(ranks, tensor::DType::U32, owed.device));
  return owed.made;
}

void defer_resident_string_dictionary_ranks(StringDictionary& dictionary,
                                            std::shared_ptr<const HostStringDictionary> view,
                                            const tensor::Device& device) {
  dictionary.made_ranks.reset();
  dictionary.deferred = std::make_shared<DeferredRanks>(std::move(view), device);
}

types::Result<std::shared_ptr<const HostStringDictionary>> resident_string_dictionary_host(
    StringDictionary& dictionary) {
  const std::uint64_t n = entry_count(dictionary.offsets);
  if (dictionary.host && dictionary.host->size() == n) return dictionary.host;
  const std::vector<std::uint32_t> offsets = QV_TRY(tensor_to_host<std::uint32_t>(dictionary.offsets));
  std::vector<char> bytes;
  if (dictionary.bytes) {
    auto read = dictionary.bytes->to_host_bytes();
    if (!read) return fail(tensor::tensor_error(read.error()));
    bytes.resize(read->size());
    if (!read->empty()) std::memcpy(bytes.data(), read->data(), read->size());
  }
  bool ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == bytes.size();
  for (std::size_t i = 1; ok && i < offsets.size(); ++i) ok = offsets[i - 1] <= offsets[i];
  if (!ok) return fail(bad_offsets());
  const std::size_t count = offsets.size() - 1;
  if (count > kU32Count) {
    return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary ID size exceeds u32");
  }
  std::vector<std::uint64_t> ends(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text(bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
    if (!types::document::is_valid_utf8(text)) return fail(bad_utf8());
    ends[i] = offsets[i + 1];
  }
  const auto value = [&](std::uint32_t id) {
    return std::string_view(bytes.data() + offsets[id], ends[id] - offsets[id]);
  };
  // The ids in byte order as the ranks give it, when they are a
  // permutation that keeps byte order (ties by id) as a build makes them;
  // else sorted here, and the view says its ranks are not to be extended.
  std::vector<std::uint32_t> order;
  // Owed ranks are made here: they say whether the view may be extended.
  const auto made = resident_string_dictionary_rank_column(dictionary);
  const std::optional<tensor::Tensor> rank_column = made ? *made : std::nullopt;
  const auto ranks = rank_column && rank_column->elem_count() == count ? tensor_to_host<std::uint32_t>(*rank_column)
                                                                       : types::Result<std::vector<std::uint32_t>>();
  bool ranked = false;
  if (ranks && !ranks->empty()) {
    order.assign(ranks->size(), UINT32_MAX);
    ranked = true;
    for (std::size_t id = 0; id < ranks->size() && ranked; ++id) {
      const std::uint32_t r = (*ranks)[id];
      ranked = r < order.size() && order[r] == UINT32_MAX;
      if (ranked) order[r] = static_cast<std::uint32_t>(id);
    }
    for (std::size_t k = 1; k < order.size() && ranked; ++k) {
      const int c = value(order[k - 1]).compare(value(order[k]));
      ranked = c < 0 || (c == 0 && order[k - 1] < order[k]);
    }
  } else if (count == 0) {
    ranked = rank_column ? rank_column->elem_count() == 0 : true;
  }
  if (!ranked) {
    order.resize(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return value(a) < value(b); });
  }
  auto view = HostStringDictionary::make(std::move(bytes), std::move(ends), std::move(order), ranked);
  dictionary.host = view;
  return view;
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

types::Result<std::vector<std::string>> resident_string_dictionary_texts(const StringDictionary& dictionary,
                                                                         std::span<const std::uint32_t> ids) {
  std::vector<std::string> out;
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
  out.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const std::uint64_t start = offsets[id] - std::min<std::uint64_t>(offsets[id], lo);
    const std::uint64_t end = offsets[id + 1] - std::min<std::uint64_t>(offsets[id + 1], lo);
    if (end > span.size() && end > start) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary entry lies outside its own byte span");
    }
    std::string text(reinterpret_cast<const char*>(span.data()) + start, end - start);
    if (!types::document::is_valid_utf8(text)) return fail(bad_utf8());
    out.push_back(std::move(text));
  }
  return out;
}

types::Result<std::map<std::uint32_t, std::string>> resident_string_dictionary_lookup(
    const StringDictionary& dictionary, const std::set<std::uint32_t>& ids) {
  const std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
  std::vector<std::string> texts = QV_TRY(resident_string_dictionary_texts(dictionary, sorted));
  std::map<std::uint32_t, std::string> out;
  for (std::size_t i = 0; i < sorted.size(); ++i) out.emplace_hint(out.end(), sorted[i], std::move(texts[i]));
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
  dictionary.offsets = QV_TRY(host_tensor<std::uint32_t>(offsets, tensor::DType::U32, device));
  dictionary.bytes.reset();
  if (!bytes.empty()) dictionary.bytes = QV_TRY(host_tensor<std::uint8_t>(bytes, tensor::DType::U8, device));
  const std::vector<std::uint32_t> ranks = QV_TRY(resident_string_dictionary_ranks(texts));
  dictionary.made_ranks.reset();
  dictionary.deferred.reset();
  if (!ranks.empty()) dictionary.made_ranks = QV_TRY(host_tensor<std::uint32_t>(ranks, tensor::DType::U32, device));
  dictionary.max_entry_bytes = longest;
  dictionary.unique_texts = true;  // a repeat failed above
  std::vector<std::uint32_t> by_text(ranks.size());
  for (std::size_t id = 0; id < ranks.size(); ++id) by_text[ranks[id]] = static_cast<std::uint32_t>(id);
  std::vector<char> held(bytes.size());
  if (!bytes.empty()) std::memcpy(held.data(), bytes.data(), bytes.size());
  dictionary.host =
      HostStringDictionary::make(std::move(held), {offsets.begin() + 1, offsets.end()}, std::move(by_text), true);
  return ids;
}

}  // namespace qv::gpu
