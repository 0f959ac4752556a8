#include "gpu/accelerator/resident_delta.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <string_view>

#include <fmt/format.h>

#include "gpu/accelerator/metal_pages/extend.h"
#include "graph/columns/mixed.h"
#include "types/hash_mix.h"
#include "types/saturating.h"
#include "types/parallel.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::sat_add;

namespace {

thread_local std::uint64_t tl_fail_after = 0;
thread_local structure_delta::OverlayLimits tl_overlay_limits;
thread_local std::uint64_t tl_row_values_limit = 0;
thread_local bool tl_compare_on_one_thread = false;

// The revisions kept beside a column of `rows` rows before they are folded
// into a copy of it: an eighth of its rows (12 bytes an entry against 8 a
// row), so a fold's copy is paid once per many deltas.
std::uint64_t row_values_limit(std::uint64_t rows) noexcept {
  return tl_row_values_limit != 0 ? tl_row_values_limit : std::max<std::uint64_t>(rows / 8, 4096);
}

Result<void> count_patch() {
  if (tl_fail_after != 0 && --tl_fail_after == 0) {
    return fail(ErrorCode::Internal, "resident delta column patch was made to fail");
  }
  return {};
}

types::Error bad_delta(std::string_view what) {
  return types::Error(ErrorCode::CorruptStorage, fmt::format("resident delta {} lies outside its graph", what));
}

// A delta's entries by row, the last entry of a row winning: one sorted
// array rather than a tree node per entry.
template <typename E>
class RowIndex {
 public:
  using Entry = std::pair<std::uint32_t, const E*>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  RowIndex() = default;
  explicit RowIndex(std::span<const E> entries) {
    rows_.reserve(entries.size());
    bool sorted = true;
    for (const E& e : entries) {
      if (!rows_.empty() && e.row == rows_.back().first) {
        rows_.back().second = &e;
        continue;
      }
      if (!rows_.empty() && e.row < rows_.back().first) sorted = false;
      rows_.emplace_back(e.row, &e);
    }
    if (sorted) return;
    std::stable_sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    // Of equal rows, the last in delta order stays.
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (out != 0 && rows_[out - 1].first == rows_[i].first) rows_[out - 1] = rows_[i];
      else rows_[out++] = rows_[i];
    }
    rows_.resize(out);
  }

  const_iterator begin() const noexcept { return rows_.begin(); }
  const_iterator end() const noexcept { return rows_.end(); }
  auto rbegin() const noexcept { return rows_.rbegin(); }
  bool empty() const noexcept { return rows_.empty(); }
  std::size_t size() const noexcept { return rows_.size(); }
  const_iterator lower_bound(std::uint32_t row) const {
    return std::lower_bound(rows_.begin(), rows_.end(), row,
                            [](const Entry& a, std::uint32_t r) { return a.first < r; });
  }
  const_iterator find(std::uint32_t row) const {
    const_iterator it = lower_bound(row);
    return it != rows_.end() && it->first == row ? it : rows_.end();
  }
  bool contains(std::uint32_t row) const { return find(row) != rows_.end(); }

 private:
  std::vector<Entry> rows_;
};

template <typename E>
RowIndex<E> by_row(std::span<const E> entries) {
  return RowIndex<E>(entries);
}

// The host's view of a column in a shared buffer, without copying; none
// when the column is not in one (the delta is then rebuilt).
template <typename T>
std::optional<std::span<const T>> view(const OptTensor& t) {
  if (!t) return std::span<const T>{};
  tensor::Tensor::StorageRead read = t->storage_and_layout();
  const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
  if (m == nullptr || read.layout.start_offset != 0 || read.layout.shape.size() != 1 ||
      tensor::dtype_width(t->dtype()) != sizeof(T)) {
    return std::nullopt;
  }
  return std::span<const T>(static_cast<const T*>(m->buffer->contents()), t->elem_count());
}

template <typename T>
using Updates = std::vector<std::pair<std::uint64_t, T>>;

// Updates from which a column is compared with them on all cores: each
// compare is a cold read at a scattered row, so one thread spends it waiting
// on misses, a few at a time.
constexpr std::size_t kCompareOnAllCores = 4096;
constexpr std::size_t kCompareGrain = 1024;

// The updates without those that write a stored row's own value: a
// committed entry names its row's every field, and most are as they were
// (a SET names the labels and the other properties, a delete the
// endpoints), so a column none of whose values change keeps its buffer and
// a sparse write copies fewer pages. Only when the rows strictly ascend (no
// row written twice, where a later write decides) and the column is in a
// shared buffer; none when nothing is dropped. The column is read once a
// row: the kept updates are copied from the first dropped one on, or, on
// all cores, by the marks of the dropped ones.
template <typename T>
std::optional<Updates<T>> changed_only(const OptTensor& column, const Updates<T>& updates) {
  if (!column || updates.empty()) return std::nullopt;
  const std::optional<std::span<const T>> old = view<T>(column);
  if (!old) return std::nullopt;
  const std::size_t n = updates.size();
  const auto same = [&](std::size_t i) {
    const auto& [row, value] = updates[i];
    return row < old->size() && std::memcmp(&(*old)[row], &value, sizeof(T)) == 0;
  };
  if (n < kCompareOnAllCores || tl_compare_on_one_thread) {
    std::optional<Updates<T>> out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0 && !(updates[i - 1].first < updates[i].first)) return std::nullopt;
      if (!same(i)) {
        if (out) out->push_back(updates[i]);
      } else if (!out) {
        out.emplace();
        out->reserve(n - 1);
        out->assign(updates.begin(), updates.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return out;
  }
  std::vector<std::uint64_t> dropped((n + 63) / 64);
  std::atomic<bool> ascending{true};
  std::atomic<std::size_t> dropped_count{0};
  types::parallel_for(tbb::blocked_range<std::size_t>(0, dropped.size(), kCompareGrain / 64),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        std::size_t count = 0;
                        bool rising = true;
                        for (std::size_t w = r.begin(); w < r.end(); ++w) {
                          std::uint64_t bits = 0;
                          for (std::size_t i = 64 * w, end = std::min(n, 64 * w + 64); i < end; ++i) {
                            if (i != 0 && !(updates[i - 1].first < updates[i].first)) rising = false;
                            bits |= std::uint64_t{same(i)} << (i - 64 * w);
                          }
                          dropped[w] = bits;
                          count += static_cast<std::size_t>(std::popcount(bits));
                        }
                        if (!rising) ascending.store(false, std::memory_order_relaxed);
                        dropped_count.fetch_add(count, std::memory_order_relaxed);
                      });
  const std::size_t count = dropped_count.load();
  if (!ascending.load() || count == 0) return std::nullopt;
  Updates<T> out;
  out.reserve(n - count);
  for (std::size_t w = 0; w < dropped.size(); ++w) {
    if (dropped[w] == ~std::uint64_t{0}) continue;
    for (std::size_t i = 64 * w, end = std::min(n, 64 * w + 64); i < end; ++i) {
      if (((dropped[w] >> (i - 64 * w)) & 1) == 0) out.push_back(updates[i]);
    }
  }
  return out;
}

// One lane's writes: (row, value) for the rows the image had, and the rows
// it gains as one dense run, written in one piece. The run's rows no entry
// names stay zero, as fresh rows are.
template <typename T>
struct Lane {
  Updates<T> rows;
  std::vector<T> run;
  std::uint64_t from = 0, len = 0;  // the run's rows; len 0: every write is by row

  // Called per value written: kept inline.
  [[gnu::always_inline]] void emplace_back(std::uint64_t row, T value) {
    if (row - from < len) [[likely]] {
      if (run.empty()) [[unlikely]]
        run.resize(len);
      run[row - from] = value;
    } else {
      rows.emplace_back(row, value);
    }
  }
  void reserve(std::size_t n) { rows.reserve(n); }
  // Every write by row (the run's rows after the others).
  Updates<T> flat() const {
    Updates<T> out;
    out.reserve(rows.size() + run.size());
    out.insert(out.end(), rows.begin(), rows.end());
    for (std::uint64_t i = 0; i < run.size(); ++i) out.emplace_back(from + i, run[i]);
    return out;
  }
};

// The texts one staging has interned, by their bytes: open addressing over
// a power-of-two table (no division and no node per text), each entry with
// the text's hash and its first eight bytes, so that a short text is found
// without reading the bytes it was entered with. A text whose buffer was
// looked up before is found by its address: a batch often repeats one.
class TextIds {
 public:
  // The id of an interned text, or none; `hash` is set for the insert that
  // follows a miss.
  [[gnu::always_inline]] std::optional<std::uint32_t> find(std::string_view text, std::uint64_t& hash) {
    Seen& seen = seen_[(reinterpret_cast<std::uintptr_t>(text.data()) >> 4) & (kSeen - 1)];
    if (seen.data == text.data() && seen.size == text.size() && text.data() != nullptr) return seen.id;
    const std::optional<std::uint32_t> id = find_bytes(text, hash);
    if (id) seen = {text.data(), text.size(), *id};
    return id;
  }
  // The same by the bytes alone: for a text whose buffer may be reused for
  // another text, which the address cache would take for this one.
  [[gnu::always_inline]] std::optional<std::uint32_t> find_bytes(std::string_view text, std::uint64_t& hash) const {
    const std::uint64_t head = head_of(text);
    hash = types::mix64(types::text_hash(text));
    if (table_.empty()) return std::nullopt;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Entry& e = table_[at];
      if (e.size == kEmpty) return std::nullopt;
      if (e.hash == hash && e.size == text.size() && e.head == head &&
          (text.size() <= 8 || same_bytes(e.data + 8, text.data() + 8, text.size() - 8))) {
        return e.id;
      }
    }
  }
  void insert(std::string_view text, std::uint64_t hash, std::uint32_t id) {
    if (text.size() >= kEmpty) return;  // too long to keep here: interned all the same
    if (2 * (used_ + 1) > table_.size()) grow(2 * table_.size());
    place({hash, head_of(text), text.data(), static_cast<std::uint32_t>(text.size()), id});
  }
  // Room for `texts` more without growing, once before a patch's texts
  // come in, where growing as they come would place each again and again.
  // Past kReserved they grow as they come: a patch may repeat few texts.
  void reserve(std::size_t texts) {
    const std::size_t want = 2 * (used_ + std::min(texts, kReserved));
    if (want > table_.size()) grow(want);
  }

 private:
  static constexpr std::size_t kReserved = std::size_t{1} << 16;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;  // the size of a free entry
  static constexpr std::size_t kSeen = 64;
  struct Entry {
    std::uint64_t hash = 0;
    std::uint64_t head = 0;  // the first eight bytes, zero past the text's end
    const char* data = nullptr;
    std::uint32_t size = kEmpty;
    std::uint32_t id = 0;
  };
  struct Seen {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t id = 0;
  };

  static std::uint64_t word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static std::uint64_t head_of(std::string_view text) noexcept {
    if (text.size() >= 8) return word(text.data());
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < text.size(); ++i) head |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    return head;
  }
  static bool same_bytes(const char* a, const char* b, std::size_t n) noexcept { return std::memcmp(a, b, n) == 0; }
  void place(const Entry& entry) {
    for (std::size_t at = entry.hash & mask_;; at = (at + 1) & mask_) {
      if (table_[at].size == kEmpty) {
        table_[at] = entry;
        ++used_;
        return;
      }
    }
  }
  // To a power of two of at least `size` entries.
  void grow(std::size_t size) {
    std::vector<Entry> old = std::move(table_);
    table_.assign(std::bit_ceil(std::max<std::size_t>(64, size)), Entry{});
    mask_ = table_.size() - 1;
    used_ = 0;
    for (const Entry& e : old)
      if (e.size != kEmpty) place(e);
  }

  std::vector<Entry> table_;
  std::size_t mask_ = 0, used_ = 0;
  std::array<Seen, kSeen> seen_{};
};

struct ColumnEdit;
struct PropertyPatch;
// What one property's column is before the patch, read once for all the
// rows that write it, and its edit once one is made.
struct PropertySlot {
  types::PropertyId id;
  ColumnEdit* edit = nullptr;
  std::optional<types::ValueKind> table_kind;
  bool table_mixed = false;
  std::optional<std::span<const std::uint8_t>> validity;  // none: not readable here
  bool has_validity = false;
  std::size_t writes = 0;      // the rows of the delta that name it
  std::size_t new_writes = 0;  // of them, the rows the image gains
  std::uint32_t kinds = 0;     // one bit for each kind of value the delta gives it
  // When not Null: every value the delta gives it that is not null has this
  // kind, which its column takes as typed lanes, so such a value is written
  // without the checks for a column turning mixed or declined.
  types::ValueKind typed = types::ValueKind::Null;
};
// Each changed row's properties and whether the entry names all of them, by
// ascending row.
using PropertyEntries = std::vector<std::pair<std::uint32_t, std::pair<const std::vector<graph::PropertyPair>*, bool>>>;

// One staging: the new image, its byte account and the reason for a decline.
class Stager {
 public:
  Stager(const GpuResident& current, const execution::ResidentProjectDelta& delta, const tensor::Device& device)
      : cur_(current), delta_(delta), device_(device), next_(current) {}

  Result<StagedDelta> run();
  // The current image with one direction's overlay replaced by a plan.
  Result<GpuResident> materialise(bool outgoing, structure_delta::PlannedOverlay planned);

 private:
  bool decline(std::string reason) {
    if (declined_.empty()) declined_ = std::move(reason);
    return false;
  }

  // The column written beside its spare buffer (grown to n, the run at
  // `from`), when that road takes it; the account follows both buffers.
  template <typename T>
  Result<std::optional<tensor::Tensor>> beside_spare(const tensor::Tensor& column, const Updates<T>& updates,
                                                     std::uint64_t from, std::span<const T> run, std::uint64_t n) {
    std::optional<metal_pages::SparePatch> beside =
        QV_TRY(metal_pages::patch_with_spare<T>(column, updates, from, run, n, next_.spare_columns, device_));
    if (!beside) return std::optional<tensor::Tensor>();
    account(column, beside->column);
    bytes_ = sat_add(bytes_ > beside->spare_bytes_before ? bytes_ - beside->spare_bytes_before : 0,
                     beside->spare_bytes_after);
    return std::optional<tensor::Tensor>(std::move(beside->column));
  }

  // The column at n elements with the updates; the byte account follows
  // the buffers replaced and made.
  template <typename T>
  Result<OptTensor> patch(const OptTensor& column, const Updates<T>& given, std::uint64_t n) {
    if (n == 0) return OptTensor{};
    if (column && given.empty() && column->elem_count() == n) return column;
    QV_CHECK(count_patch());
    const std::optional<Updates<T>> changed = changed_only(column, given);
    const Updates<T>& updates = changed ? *changed : given;
    if (column && updates.empty() && column->elem_count() == n) return column;
    if (column && column->elem_count() <= n) {
      if (std::optional<tensor::Tensor> beside =
              QV_TRY(beside_spare<T>(*column, updates, column->elem_count(), std::span<const T>(), n))) {
        return OptTensor(std::move(*beside));
      }
    }
    tensor::Tensor out = QV_TRY([&]() -> Result<tensor::Tensor> {
      if (column) return metal_pages::extend<T>(*column, updates, n, device_);
      tensor::Tensor zero = QV_TRY(metal_pages::zeros(column_dtype<T>(), n, device_));
      if (updates.empty()) return zero;
      return metal_pages::extend<T>(zero, updates, n, device_);
    }());
    account(column, out);
    return OptTensor(std::move(out));
  }
  template <typename T>
  Result<OptTensor> patch(const OptTensor& column, const Lane<T>& lane, std::uint64_t n) {
    if (lane.run.empty() || n == 0) return patch(column, lane.rows, n);
    QV_CHECK(count_patch());
    const std::span<const T> run(lane.run);
    const std::optional<Updates<T>> changed = changed_only(column, lane.rows);
    const Updates<T>& rows = changed ? *changed : lane.rows;
    if (column && column->elem_count() <= n && !rows.empty()) {
      if (std::optional<tensor::Tensor> beside = QV_TRY(beside_spare<T>(*column, rows, lane.from, run, n))) {
        return OptTensor(std::move(*beside));
      }
    }
    tensor::Tensor out = QV_TRY([&]() -> Result<tensor::Tensor> {
      if (column) return metal_pages::extend<T>(*column, rows, lane.from, run, n, device_);
      // Grown from no rows, so the run and the writes go straight into the
      // fresh pages and no zero page is copied.
      tensor::Tensor zero = QV_TRY(metal_pages::zeros(column_dtype<T>(), 0, device_));
      return metal_pages::extend<T>(zero, lane.rows, lane.from, run, n, device_);
    }());
    account(column, out);
    return OptTensor(std::move(out));
  }
  template <typename T>
  Result<OptTensor> splice(const OptTensor& column, std::uint64_t keep, std::span<const T> tail) {
    if (keep + tail.size() == 0) return OptTensor{};
    QV_CHECK(count_patch());
    tensor::Tensor out = QV_TRY([&]() -> Result<tensor::Tensor> {
      if (column) return metal_pages::splice<T>(*column, keep, tail, device_);
      tensor::Tensor zero = QV_TRY(metal_pages::zeros(column_dtype<T>(), 1, device_));
      return metal_pages::splice<T>(zero, 0, tail, device_);
    }());
    account(column, out);
    return OptTensor(std::move(out));
  }
  // A revision column's writes: those to rows the column has go beside it
  // into `kept`'s next run, and the rows it gains into the column. Once the
  // values beside it pass their limit, or the writes do not ascend, they
  // are all folded into a copy of the column instead.
  Result<OptTensor> revision_column(const OptTensor& column, const ResidentRowValues& kept, ResidentRowValues& next,
                                    Lane<std::int64_t> lane, std::uint64_t n) {
    const std::uint64_t had = column ? column->elem_count() : 0;
    ResidentRowValues::Run run;
    Updates<std::int64_t> gained;
    bool ascending = true;
    for (std::size_t i = 0; i < lane.rows.size(); ++i) {
      const auto& [row, value] = lane.rows[i];
      if (i != 0 && !(lane.rows[i - 1].first < row)) ascending = false;
      if (row < had) {
        run.rows.push_back(static_cast<std::uint32_t>(row));
        run.values.push_back(value);
      } else {
        gained.emplace_back(row, value);
      }
    }
    bytes_ = bytes_ > kept.bytes() ? bytes_ - kept.bytes() : 0;
    if (!ascending || sat_add(kept.entries(), run.rows.size()) > row_values_limit(had)) {
      Updates<std::int64_t> all = kept.flattened();
      all.insert(all.end(), lane.rows.begin(), lane.rows.end());
      lane.rows = std::move(all);
      next = ResidentRowValues{};
      return patch(column, lane, n);
    }
    QV_CHECK(count_patch());
    next = kept.with(std::move(run));
    bytes_ = sat_add(bytes_, next.bytes());
    lane.rows = std::move(gained);
    return patch(column, lane, n);
  }
  void account(const OptTensor& replaced, const tensor::Tensor& made) {
    const std::uint64_t before = replaced ? metal_pages::buffer_bytes(*replaced) : 0;
    bytes_ = sat_add(bytes_ > before ? bytes_ - before : 0, metal_pages::buffer_bytes(made));
  }

  // Drops the spare slots of columns this generation no longer holds.
  void prune_spares() {
    if (next_.spare_columns.empty()) return;
    std::vector<std::uintptr_t> kept;
    next_.for_each_named_tensor([&](const tensor::Tensor& t) {
      tensor::Tensor::StorageRead read = t.storage_and_layout();
      if (const auto* m = std::get_if<tensor::MetalStorage>(&read.storage)) {
        kept.push_back(reinterpret_cast<std::uintptr_t>(m->buffer->contents()));
      }
    });
    std::sort(kept.begin(), kept.end());
    const std::uint64_t freed = metal_pages::prune_spare_slots(next_.spare_columns, kept);
    bytes_ = bytes_ > freed ? bytes_ - freed : 0;
  }

  Result<bool> check();
  bool keeps_visibility() const;
  Result<void> active_counts();
  Result<bool> node_columns();
  Result<bool> labels();
  Result<bool> edge_columns();
  // What a direction's adjacency leaves to plan once its offsets are made.
  enum class AdjacencyRows { kDeclined, kNone, kChanged };
  Result<AdjacencyRows> offsets(bool outgoing);
  Result<structure_delta::PlannedOverlay> plan(bool outgoing, const structure_delta::OverlayLimits& limits) const;
  Result<bool> take_plan(bool outgoing, Result<structure_delta::PlannedOverlay> planned);
  // Both directions' plans, each on a task of its own beside the staging
  // thread, so that the thread takes one direction's plan while the other
  // is still planning. The groups go first, waiting for their tasks.
  struct SideBySidePlans {
    std::optional<Result<structure_delta::PlannedOverlay>> out, in;
    types::TaskGroup out_group, in_group;

    Result<structure_delta::PlannedOverlay> take(bool outgoing) {
      (outgoing ? out_group : in_group).wait();
      return std::move(*(outgoing ? out : in));
    }
  };
  // Whether both directions change rows enough for a task each.
  bool plans_side_by_side() const;
  void start_plans(SideBySidePlans& plans, const structure_delta::OverlayLimits& limits) const;
  Result<bool> adjacency(SideBySidePlans* started);
  Result<void> overlay(bool outgoing, structure_delta::PlannedOverlay planned);
  template <typename C>
  Result<bool> documents(std::map<types::PropertyId, C>& columns, types::PropertyId p,
                         const std::map<std::uint64_t, std::vector<std::uint8_t>>& payloads,
                         const Updates<std::uint8_t>& validity, const OptTensor& validity_base, std::uint64_t rows);
  Result<bool> mixed(UploadedPropertyColumns& table, types::PropertyId p, const ColumnEdit& edit,
                     std::uint64_t old_rows, std::uint64_t rows, const HostStringDictionary& dictionary);
  Result<bool> properties(UploadedPropertyColumns& table, std::uint64_t old_rows, std::uint64_t rows,
                          const PropertyEntries& entries);
  // The steps of one table's properties: edits from the entries, the
  // dictionary's new texts, the other columns grown, the edits applied.
  Result<bool> collect_edits(PropertyPatch& props, const PropertyEntries& entries);
  Result<bool> clear_absent(PropertyPatch& props, std::uint64_t row, const std::set<types::PropertyId>& present,
                            const std::vector<graph::PropertyPair>& pairs);
  Result<bool> set_property(PropertyPatch& props, PropertySlot& slot, std::uint64_t row,
                            const types::ScalarValue& value);
  Result<bool> append_dictionary(PropertyPatch& props);
  Result<bool> grow_columns(PropertyPatch& props);
  Result<bool> apply_edit(PropertyPatch& props, types::PropertyId p, ColumnEdit& edit,
                          std::span<const std::uint32_t> dictionary_offsets);

  const GpuResident& cur_;
  const execution::ResidentProjectDelta& delta_;
  const tensor::Device& device_;
  GpuResident next_;
  std::uint64_t bytes_ = 0;
  std::uint64_t nodes_ = 0, edges_ = 0;
  RowIndex<graph::NodeDeviceDelta> node_entries_;
  RowIndex<graph::EdgeDeviceDelta> edge_entries_;
  std::string declined_;
};

// The same refusals as a full build from the delta's snapshot, before
// anything is made.
Result<bool> Stager::check() {
  if (delta_.project != cur_.project) {
    return fail(ErrorCode::CorruptStorage, "resident device delta has an invalid project or bookmark");
  }
  nodes_ = std::max<std::uint64_t>(delta_.node_count, cur_.node_count);
  edges_ = std::max<std::uint64_t>(delta_.edge_count, cur_.edge_count);
  node_entries_ = by_row(delta_.node_entries());
  edge_entries_ = by_row(std::span<const graph::EdgeDeviceDelta>(delta_.relationships));
  if (!node_entries_.empty() && node_entries_.rbegin()->first >= nodes_) return fail(bad_delta("node row"));
  if (!edge_entries_.empty() && edge_entries_.rbegin()->first >= edges_) return fail(bad_delta("relationship row"));
  for (const auto& [row, e] : edge_entries_) {
    if (e->source >= nodes_ || e->target >= nodes_) return fail(bad_delta("relationship endpoint"));
  }
  for (const auto* rows : {&delta_.outgoing_adjacency, &delta_.incoming_adjacency}) {
    for (const auto& a : *rows) {
      if (a.row >= nodes_ || a.neighbors.size() != a.edges.size()) return fail(bad_delta("adjacency row"));
    }
  }
  if (nodes_ > UINT32_MAX || edges_ > UINT32_MAX) return decline("the graph's rows exceed u32");
  if (!patched_entities(delta_.node_entries().size() + delta_.relationships.size(),
                        sat_add(cur_.node_count, cur_.edge_count))) {
    return decline("the delta changes more entities than one patch carries");
  }
  if (cur_.outgoing_row_views && !cur_.outgoing_row_views->empty()) {
    return decline("the image's adjacency is not in shared buffers");
  }
  if (!device_.is_metal() || !view<std::uint8_t>(cur_.node_active) || !view<std::int64_t>(cur_.node_ids)) {
    return decline("the image is not in shared Metal buffers");
  }
  return true;
}

// Whether the graph procedures' kept visibility holds for the next
// generation as it is: it reads the row counts, the node flags and layers
// and the relationships' flags, layers and endpoints, so a delta that names
// only existing rows and writes each of those back as it was (a property
// write) leaves it true. Anything unreadable counts as a change.
bool Stager::keeps_visibility() const {
  if (nodes_ != cur_.node_count || edges_ != cur_.edge_count) return false;
  const auto active = view<std::uint8_t>(cur_.node_active);
  const auto layers = view<std::uint8_t>(cur_.node_layers);
  if (!node_entries_.empty() && (!active || !layers)) return false;
  for (const auto& [row, e] : node_entries_) {
    if (row >= active->size() || row >= layers->size()) return false;
    if (((*active)[row] != 0) != e->live || (*layers)[row] != static_cast<std::uint8_t>(e->layer)) return false;
  }
  if (edge_entries_.empty()) return true;
  const auto edge_active = view<std::uint8_t>(cur_.edge_active);
  const auto edge_layers = view<std::uint8_t>(cur_.edge_layers);
  const auto sources = view<std::uint32_t>(cur_.edge_sources);
  const auto targets = view<std::uint32_t>(cur_.edge_targets);
  if (!edge_active || !edge_layers || !sources || !targets) return false;
  for (const auto& [row, e] : edge_entries_) {
    if (row >= edge_active->size() || row >= edge_layers->size() || row >= sources->size() || row >= targets->size()) {
      return false;
    }
    if (((*edge_active)[row] != 0) != e->live || (*edge_layers)[row] != static_cast<std::uint8_t>(e->layer) ||
        (*sources)[row] != e->source || (*targets)[row] != e->target) {
      return false;
    }
  }
  return true;
}

// Recomputed from the changed rows alone: each existing row's flag is read
// once from the published image.
Result<void> Stager::active_counts() {
  auto walk = [&](const auto& changes, const OptTensor& flags, std::uint64_t slots, std::uint64_t active,
                  std::uint64_t next_slots, bool nodes) -> Result<std::uint64_t> {
    if (changes.empty()) return active;
    std::vector<std::uint8_t> gathered;
    {
      const auto bytes = view<std::uint8_t>(flags);
      for (const auto& [row, c] : changes) {
        if (row >= slots) continue;
        if (!flags || !bytes || row >= bytes->size()) {
          return fail(ErrorCode::Internal, nodes ? "resident node-active tensor is absent"
                                                 : "resident relationship-active tensor is absent");
        }
        gathered.push_back((*bytes)[row]);
      }
    }
    std::size_t used = 0;
    std::uint64_t count = active;
    for (const auto& [row, c] : changes) {
      const bool existing = row < slots;
      std::uint8_t was = 0;
      if (existing) {
        if (used == gathered.size()) {
          return fail(ErrorCode::CorruptStorage, nodes ? "node-active delta gather lost an existing row"
                                                       : "relationship-active delta gather lost an existing row");
        }
        was = gathered[used++];
      }
      if (existing && was != 0) {
        if (!c->live) {
          if (count == 0) {
            return fail(ErrorCode::CorruptStorage,
                        nodes ? "active node count underflow" : "active relationship count underflow");
          }
          --count;
        }
      } else if (c->live) {
        if (count == UINT64_MAX) {
          return fail(ErrorCode::ResultBudgetExceeded,
                      nodes ? "active node count overflow" : "active relationship count overflow");
        }
        ++count;
      }
    }
    if (used != gathered.size() || count > next_slots) {
      if (!nodes) return fail(ErrorCode::CorruptStorage, "relationship-active delta count is inconsistent");
      return fail(ErrorCode::CorruptStorage,
                  "node-active delta count is inconsistent: previous_active={} previous_rows={} changed_rows={} "
                  "next_active={} next_rows={}",
                  active, slots, changes.size(), count, next_slots);
    }
    return count;
  };
  next_.active_node_count =
      QV_TRY(walk(node_entries_, cur_.node_active, cur_.node_count, cur_.active_node_count, nodes_, true));
  next_.active_edge_count =
      QV_TRY(walk(edge_entries_, cur_.edge_active, cur_.edge_count, cur_.active_edge_count, edges_, false));
  return {};
}

Result<bool> Stager::node_columns() {
  Lane<std::int64_t> ids, keys, revisions;
  Lane<std::uint8_t> layers, active;
  const auto old_ids = *view<std::int64_t>(cur_.node_ids);
  const std::uint64_t old_rows = cur_.node_count;
  const auto appended = node_entries_.lower_bound(static_cast<std::uint32_t>(old_rows));
  const std::size_t changed = node_entries_.size();
  const auto named_new = static_cast<std::uint64_t>(node_entries_.end() - appended);
  // The rows gained go as dense runs when the delta names most of them (the
  // order keys name every one).
  const std::uint64_t gained = nodes_ - old_rows;
  const bool runs = gained != 0 && gained <= 4 * named_new;
  if (runs) {
    for (auto* lane : {&ids, &revisions}) lane->from = old_rows, lane->len = gained;
    for (auto* lane : {&layers, &active}) lane->from = old_rows, lane->len = gained;
  }
  keys.from = old_rows, keys.len = gained;
  const std::size_t by_row = runs ? changed - named_new : changed;
  ids.reserve(by_row), revisions.reserve(by_row), layers.reserve(by_row), active.reserve(by_row);
  keys.reserve(changed - named_new);
  for (const auto& [row, e] : node_entries_) {
    const auto id = static_cast<std::int64_t>(e->id.value);
    if (row < old_rows) {
      if (row >= old_ids.size()) return decline("the node ids are shorter than the image");
      if (old_ids[row] != id) return decline("a node row changed its id");
    } else {
      ids.emplace_back(row, id);
      keys.emplace_back(row, static_cast<std::int64_t>(e->id.value ^ 0x8000000000000000ULL));
    }
    revisions.emplace_back(row, static_cast<std::int64_t>(e->revision));
    layers.emplace_back(row, static_cast<std::uint8_t>(e->layer));
    active.emplace_back(row, e->live ? 1 : 0);
  }
  // Appended rows no entry names: id 0, as the host's snapshot has them.
  // The entries are by row: one walk beside them.
  auto it = appended;
  for (std::uint64_t r = old_rows; r < nodes_; ++r) {
    if (it != node_entries_.end() && it->first == r) {
      ++it;
      continue;
    }
    keys.emplace_back(r, static_cast<std::int64_t>(0x8000000000000000ULL));
  }
  next_.node_ids = QV_TRY(patch(cur_.node_ids, ids, nodes_));
  next_.node_order_keys = QV_TRY(patch(cur_.node_order_keys, keys, nodes_));
  next_.node_revisions = QV_TRY(revision_column(cur_.node_revisions, cur_.node_revision_rows, next_.node_revision_rows,
                                                std::move(revisions), nodes_));
  next_.node_layers = QV_TRY(patch(cur_.node_layers, layers, nodes_));
  next_.node_active = QV_TRY(patch(cur_.node_active, active, nodes_));
  next_.node_count = nodes_;
  return true;
}

// The packed label lists from the first changed row on, and one byte per
// row of every label's bitmap.
Result<bool> Stager::labels() {
  const auto offsets = view<std::uint32_t>(cur_.node_label_offsets);
  const auto values = view<std::int64_t>(cur_.node_label_values);
  if (!offsets || !values || offsets->size() != cur_.node_count + 1) {
    return decline("the label lists are not in shared buffers");
  }
  auto old_list = [&](std::uint64_t r) -> std::span<const std::int64_t> {
    if (r >= cur_.node_count) return {};
    return values->subspan((*offsets)[r], (*offsets)[r + 1] - (*offsets)[r]);
  };
  const std::uint64_t first =
      std::min<std::uint64_t>(node_entries_.empty() ? nodes_ : node_entries_.begin()->first, cur_.node_count);
  if (first == cur_.node_count && nodes_ == cur_.node_count) return true;
  if (offsets->back() > values->size() || offsets->back() < (*offsets)[first]) {
    return fail(ErrorCode::CorruptStorage, "node label range is invalid");
  }
  // Each changed row's bitmap bytes and the labels' row counts; the rows
  // gained go as dense runs when the delta names most of them.
  const auto appended = node_entries_.lower_bound(static_cast<std::uint32_t>(cur_.node_count));
  const auto named_new = static_cast<std::uint64_t>(node_entries_.end() - appended);
  const std::uint64_t gained = nodes_ - cur_.node_count;
  const bool runs = gained != 0 && gained <= 4 * named_new;
  std::map<types::LabelId, Lane<std::uint8_t>> bits;
  auto bits_of = [&](types::LabelId l) -> Lane<std::uint8_t>& {
    auto [it, fresh] = bits.try_emplace(l);
    if (fresh && runs) it->second.from = cur_.node_count, it->second.len = gained;
    return it->second;
  };
  bool same_shape = true;  // no existing row's list changes its length
  // Each row's old and new labels as sorted sets, in buffers kept across rows.
  std::vector<types::LabelId> had, has;
  auto as_set = [](std::vector<types::LabelId>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  auto in = [](const std::vector<types::LabelId>& v, types::LabelId l) {
    return std::binary_search(v.begin(), v.end(), l);
  };
  // A gained row has no labels before; when it names the labels the last
  // gained row named, it writes their lanes and counts found for that row.
  std::vector<graph::StoreLabelId> gained_labels;
  std::vector<std::pair<Lane<std::uint8_t>*, std::uint64_t*>> gained_targets;
  bool gained_known = false;
  for (const auto& [row, e] : node_entries_) {
    const std::vector<graph::StoreLabelId>& now = e->labels;
    if (row >= cur_.node_count && gained_known && now == gained_labels) [[likely]] {
      for (const auto& [lane, count] : gained_targets) lane->emplace_back(row, 1), ++*count;
      continue;
    }
    const std::span<const std::int64_t> before = old_list(row);
    if (row < cur_.node_count && before.size() != now.size()) same_shape = false;
    had.clear(), has.assign(now.begin(), now.end());
    for (std::int64_t l : before) had.push_back(types::LabelId{static_cast<std::uint64_t>(l)});
    as_set(had), as_set(has);
    for (types::LabelId l : had) {
      if (!in(has, l)) {
        bits_of(l).emplace_back(row, 0);
        std::uint64_t& c = next_.label_counts[l];
        if (c == 0) return fail(ErrorCode::CorruptStorage, "resident label count underflow");
        --c;
      }
    }
    for (types::LabelId l : has) {
      if (!in(had, l)) {
        bits_of(l).emplace_back(row, 1);
        ++next_.label_counts[l];
      }
    }
    if (row >= cur_.node_count) {
      gained_labels = now;
      gained_targets.clear();
      for (types::LabelId l : has) gained_targets.emplace_back(&bits_of(l), &next_.label_counts[l]);
      gained_known = true;
    }
  }
  if (same_shape) {
    // The lists keep their places: changed values are written where they
    // are, and appended rows' lists go after the last.
    Lane<std::uint32_t> offset_updates;
    Lane<std::int64_t> value_updates;
    std::uint64_t at = offsets->back();
    // Every gained row's offset, and the gained rows' labels after the last
    // list, as dense runs.
    offset_updates.from = cur_.node_count + 1, offset_updates.len = gained;
    std::uint64_t appended_labels = 0;
    for (auto a = appended; a != node_entries_.end(); ++a) appended_labels += a->second->labels.size();
    value_updates.from = at, value_updates.len = appended_labels;
    for (const auto& [row, e] : node_entries_) {
      if (row >= cur_.node_count) break;
      const std::span<const std::int64_t> before = old_list(row);
      for (std::size_t i = 0; i < before.size(); ++i) {
        const auto v = static_cast<std::int64_t>(e->labels[i].value);
        if (before[i] != v) value_updates.emplace_back((*offsets)[row] + i, v);
      }
    }
    auto it = node_entries_.lower_bound(static_cast<std::uint32_t>(cur_.node_count));
    for (std::uint64_t r = cur_.node_count; r < nodes_; ++r) {
      if (it != node_entries_.end() && it->first == r) {
        for (graph::StoreLabelId l : it->second->labels)
          value_updates.emplace_back(at++, static_cast<std::int64_t>(l.value));
        ++it;
      }
      if (at > UINT32_MAX) return decline("the label lists exceed u32");
      offset_updates.emplace_back(r + 1, static_cast<std::uint32_t>(at));
    }
    next_.node_label_offsets = QV_TRY(patch<std::uint32_t>(cur_.node_label_offsets, offset_updates, nodes_ + 1));
    next_.node_label_values = QV_TRY(patch<std::int64_t>(cur_.node_label_values, value_updates, at));
  } else {
    std::vector<std::uint32_t> tail_offsets;
    std::vector<std::int64_t> tail_values;
    tail_offsets.reserve(nodes_ - first);
    tail_values.reserve(offsets->back() - (*offsets)[first] + node_entries_.size());
    std::uint64_t at = (*offsets)[first];
    auto it = node_entries_.begin();
    for (std::uint64_t r = first; r < nodes_;) {
      const std::uint64_t stop = it == node_entries_.end() ? nodes_ : it->first;
      const std::uint64_t old_stop = std::min<std::uint64_t>(stop, cur_.node_count);
      if (r < old_stop) {
        // Unchanged rows move as one block.
        const std::uint32_t b = (*offsets)[r], e = (*offsets)[old_stop];
        if (e < b) return fail(ErrorCode::CorruptStorage, "node label range is invalid");
        tail_values.insert(tail_values.end(), values->begin() + b, values->begin() + e);
        for (std::uint64_t q = r; q < old_stop; ++q) {
          tail_offsets.push_back(static_cast<std::uint32_t>((*offsets)[q + 1] - b + at));
        }
        at += e - b;
        r = old_stop;
      }
      for (; r < stop; ++r) tail_offsets.push_back(static_cast<std::uint32_t>(at));
      if (it == node_entries_.end()) break;
      const std::vector<graph::StoreLabelId>& now = it->second->labels;
      for (graph::StoreLabelId l : now) tail_values.push_back(static_cast<std::int64_t>(l.value));
      at += now.size();
      if (at > UINT32_MAX) return decline("the label lists exceed u32");
      tail_offsets.push_back(static_cast<std::uint32_t>(at));
      ++it;
      ++r;
    }
    next_.node_label_offsets = QV_TRY(splice<std::uint32_t>(cur_.node_label_offsets, first + 1, tail_offsets));
    next_.node_label_values = QV_TRY(splice<std::int64_t>(cur_.node_label_values, (*offsets)[first], tail_values));
  }
  for (auto it = next_.label_counts.begin(); it != next_.label_counts.end();) {
    if (it->second == 0) {
      if (auto b = next_.label_bitmaps.find(it->first); b != next_.label_bitmaps.end()) {
        bytes_ = bytes_ > metal_pages::buffer_bytes(b->second) ? bytes_ - metal_pages::buffer_bytes(b->second) : 0;
        next_.label_bitmaps.erase(b);
      }
      it = next_.label_counts.erase(it);
      continue;
    }
    const types::LabelId label = it->first;
    auto found = next_.label_bitmaps.find(label);
    const OptTensor old = found == next_.label_bitmaps.end() ? OptTensor{} : OptTensor(found->second);
    OptTensor made = QV_TRY(patch<std::uint8_t>(old, bits_of(label), nodes_));
    if (!made) return fail(ErrorCode::Internal, "non-empty label bitmap allocation is absent");
    next_.label_bitmaps.insert_or_assign(label, std::move(*made));
    ++it;
  }
  return true;
}

Result<bool> Stager::edge_columns() {
  Updates<std::int64_t> ids, types_;
  Lane<std::int64_t> revisions;
  Updates<std::uint32_t> sources, targets;
  Updates<std::uint8_t> layers, active;
  const auto old_ids = view<std::int64_t>(cur_.edge_ids);
  if (!old_ids) return decline("the relationship ids are not in a shared buffer");
  const std::uint64_t old_rows = cur_.edge_count;
  const std::size_t changed = edge_entries_.size();
  // The stored ids are checked before the lanes are made, on all cores for
  // many rows (a cold read each): the first entry that fails declines, as
  // it would were they checked in turn.
  const auto id_fails = [&](std::size_t i) {
    const auto& [row, e] = *(edge_entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return row < old_rows && (row >= old_ids->size() || (*old_ids)[row] != static_cast<std::int64_t>(e->id.value));
  };
  std::atomic<std::size_t> first_failed{changed};
  const auto check_ids = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < first_failed.load(std::memory_order_relaxed); ++i) {
      if (!id_fails(i)) continue;
      for (std::size_t at = first_failed.load(); i < at && !first_failed.compare_exchange_weak(at, i);) {}
      return;
    }
  };
  if (changed < kCompareOnAllCores || tl_compare_on_one_thread) {
    check_ids(0, changed);
  } else {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, changed, kCompareGrain),
                        [&](const tbb::blocked_range<std::size_t>& r) { check_ids(r.begin(), r.end()); });
  }
  if (const std::size_t failed = first_failed.load(); failed < changed) {
    const std::uint32_t row = (edge_entries_.begin() + static_cast<std::ptrdiff_t>(failed))->first;
    return decline(row >= old_ids->size() ? "the relationship ids are shorter than the image"
                                          : "a relationship row changed its id");
  }
  ids.reserve(changed), types_.reserve(changed), revisions.reserve(changed), sources.reserve(changed);
  targets.reserve(changed), layers.reserve(changed), active.reserve(changed);
  for (const auto& [row, e] : edge_entries_) {
    if (row >= old_rows) ids.emplace_back(row, static_cast<std::int64_t>(e->id.value));
    sources.emplace_back(row, e->source);
    targets.emplace_back(row, e->target);
    types_.emplace_back(row, static_cast<std::int64_t>(e->relationship_type.value));
    revisions.emplace_back(row, static_cast<std::int64_t>(e->revision));
    layers.emplace_back(row, static_cast<std::uint8_t>(e->layer));
    active.emplace_back(row, e->live ? 1 : 0);
  }
  next_.edge_ids = QV_TRY(patch(cur_.edge_ids, ids, edges_));
  next_.edge_sources = QV_TRY(patch(cur_.edge_sources, sources, edges_));
  next_.edge_targets = QV_TRY(patch(cur_.edge_targets, targets, edges_));
  next_.edge_types = QV_TRY(patch(cur_.edge_types, types_, edges_));
  next_.edge_revisions = QV_TRY(revision_column(cur_.edge_revisions, cur_.edge_revision_rows, next_.edge_revision_rows,
                                                std::move(revisions), edges_));
  next_.edge_layers = QV_TRY(patch(cur_.edge_layers, layers, edges_));
  next_.edge_active = QV_TRY(patch(cur_.edge_active, active, edges_));
  next_.edge_count = edges_;
  return true;
}

// One direction: the canonical CSR is never rewritten. Rows the image gains
// are appended as empty cold rows (their offsets repeat the last one), and
// every changed row, old or appended, goes into the direction's overlay; an
// appended row left empty stays cold.
Result<Stager::AdjacencyRows> Stager::offsets(bool outgoing) {
  const auto& changes = outgoing ? delta_.outgoing_adjacency : delta_.incoming_adjacency;
  const OptTensor& offsets_t = outgoing ? cur_.outgoing_offsets : cur_.incoming_offsets;
  if (changes.empty() && nodes_ == cur_.node_count) return AdjacencyRows::kNone;
  const auto offsets = view<std::uint32_t>(offsets_t);
  if (!offsets || !view<std::uint32_t>(outgoing ? cur_.outgoing_neighbors : cur_.incoming_neighbors) ||
      !view<std::uint32_t>(outgoing ? cur_.outgoing_edges : cur_.incoming_edges) ||
      offsets->size() != cur_.node_count + 1) {
    decline("the adjacency is not in shared buffers");
    return AdjacencyRows::kDeclined;
  }
  OptTensor& next_offsets = outgoing ? next_.outgoing_offsets : next_.incoming_offsets;
  if (nodes_ > cur_.node_count) {
    Lane<std::uint32_t> grown;
    grown.from = cur_.node_count + 1, grown.len = nodes_ - cur_.node_count;
    grown.run.assign(grown.len, offsets->back());
    next_offsets = QV_TRY(patch(offsets_t, grown, nodes_ + 1));
  }
  return changes.empty() ? AdjacencyRows::kNone : AdjacencyRows::kChanged;
}

// Planned over the extended offsets, so an appended row's cold row is the
// empty one every reader of this generation sees. Reads the staging and
// writes nothing of it, so the two directions may plan side by side.
Result<structure_delta::PlannedOverlay> Stager::plan(bool outgoing,
                                                     const structure_delta::OverlayLimits& limits) const {
  const structure_delta::ColdCsr cold = QV_TRY(cold_csr(next_, outgoing));
  return structure_delta::plan_overlay(outgoing ? cur_.outgoing_overlay : cur_.incoming_overlay, cold,
                                       outgoing ? delta_.outgoing_adjacency : delta_.incoming_adjacency, nodes_, limits,
                                       false);
}

// An overlay the arena cannot hold declines the delta, so the rebuild takes
// the write and folds the overlay; any other failure fails the staging.
Result<bool> Stager::take_plan(bool outgoing, Result<structure_delta::PlannedOverlay> planned) {
  if (!planned) {
    if (planned.error().code() == ErrorCode::ResultBudgetExceeded) {
      return decline(fmt::format("the adjacency overlay is full: {}", planned.error().message()));
    }
    return fail(planned.error());
  }
  QV_CHECK(overlay(outgoing, std::move(*planned)));
  return true;
}

bool Stager::plans_side_by_side() const {
  // Rows a direction changes from which the plans are worth a task each.
  constexpr std::size_t kSideBySide = 256;
  return delta_.outgoing_adjacency.size() >= kSideBySide && delta_.incoming_adjacency.size() >= kSideBySide;
}

void Stager::start_plans(SideBySidePlans& plans, const structure_delta::OverlayLimits& limits) const {
  plans.out_group.run([this, &plans, limits] { plans.out.emplace(plan(true, limits)); });
  plans.in_group.run([this, &plans, limits] { plans.in.emplace(plan(false, limits)); });
}

// Both directions, with the outcome a staging of one direction after the
// other meets first: outgoing's offsets, plan and words before incoming's.
// Each plan walks its own trie and row map, so where both directions change
// many rows the two plans run side by side (`started`: begun before the
// columns), and outgoing's words are written while incoming still plans.
Result<bool> Stager::adjacency(SideBySidePlans* started) {
  const AdjacencyRows out = QV_TRY(offsets(true));
  if (out == AdjacencyRows::kDeclined) return false;
  Result<AdjacencyRows> in = offsets(false);
  const bool in_changed = in && *in == AdjacencyRows::kChanged;
  const structure_delta::OverlayLimits limits = tl_overlay_limits;
  std::optional<SideBySidePlans> here;
  SideBySidePlans* side = started;
  if (!side && out == AdjacencyRows::kChanged && in_changed && plans_side_by_side()) {
    side = &here.emplace();
    start_plans(*side, limits);
  }
  if (out == AdjacencyRows::kChanged) {
    if (!QV_TRY(take_plan(true, side ? side->take(true) : plan(true, limits)))) return false;
  }
  if (!in) return fail(in.error());
  if (*in == AdjacencyRows::kDeclined) return false;
  if (!in_changed) return true;
  return take_plan(false, side ? side->take(false) : plan(false, limits));
}

// --- properties --------------------------------------------------------------

// The changes to one property column of a kind carried here: validity and
// value lanes by row.
struct ColumnEdit {
  types::ValueKind kind = types::ValueKind::Null;
  Lane<std::uint8_t> validity, bytes;
  // The i64 lanes in the column's field order (values, or the parts of a
  // temporal value), then the u32 lanes (ids, nanoseconds, zone ids).
  std::array<Lane<std::int64_t>, 4> words;
  std::array<Lane<std::uint32_t>, 2> ids;
  // A document or mixed column's new payload by row (empty for a removed
  // value).
  std::map<std::uint64_t, std::vector<std::uint8_t>> payloads;
  // Each changed row's value in delta order (null: removed), for a column
  // that turns mixed; the values live in the delta.
  std::vector<std::pair<std::uint64_t, const types::ScalarValue*>> values;
  bool mixed = false;

  // The rows [from, from + len) written as dense runs.
  void run_over(std::uint64_t from, std::uint64_t len) {
    auto set = [&](auto& lane) { lane.from = from, lane.len = len; };
    set(validity), set(bytes);
    for (auto& w : words) set(w);
    for (auto& i : ids) set(i);
  }
};

bool carried_kind(types::ValueKind k) {
  switch (k) {
    case types::ValueKind::Boolean:
    case types::ValueKind::Integer:
    case types::ValueKind::Float:
    case types::ValueKind::String:
    case types::ValueKind::Date:
    case types::ValueKind::LocalTime:
    case types::ValueKind::ZonedTime:
    case types::ValueKind::LocalDateTime:
    case types::ValueKind::ZonedDateTime:
    case types::ValueKind::Duration:
    case types::ValueKind::Bytes:
    case types::ValueKind::List:
    case types::ValueKind::Map: return true;
    default: return false;
  }
}

// The kind of the table's column for the property, when it is one carried
// here; Null when the table has no column for it.
std::optional<types::ValueKind> column_kind(const UploadedPropertyColumns& t, types::PropertyId p) {
  if (t.integers.contains(p)) return types::ValueKind::Integer;
  if (t.booleans.contains(p)) return types::ValueKind::Boolean;
  if (t.floats.contains(p)) return types::ValueKind::Float;
  if (t.strings.contains(p)) return types::ValueKind::String;
  if (t.dates.contains(p)) return types::ValueKind::Date;
  if (t.local_times.contains(p)) return types::ValueKind::LocalTime;
  if (t.zoned_times.contains(p)) return types::ValueKind::ZonedTime;
  if (t.local_date_times.contains(p)) return types::ValueKind::LocalDateTime;
  if (t.zoned_date_times.contains(p)) return types::ValueKind::ZonedDateTime;
  if (t.durations.contains(p)) return types::ValueKind::Duration;
  if (t.lists.contains(p)) return types::ValueKind::List;
  if (t.maps.contains(p)) return types::ValueKind::Map;
  if (t.bytes.contains(p)) return types::ValueKind::Bytes;
  if (t.mixed.contains(p)) {
    return std::nullopt;
  }
  return types::ValueKind::Null;
}

const OptTensor* validity_of(const UploadedPropertyColumns& t, types::PropertyId p) {
  if (auto it = t.integers.find(p); it != t.integers.end()) return &it->second.validity;
  if (auto it = t.booleans.find(p); it != t.booleans.end()) return &it->second.validity;
  if (auto it = t.floats.find(p); it != t.floats.end()) return &it->second.validity;
  if (auto it = t.strings.find(p); it != t.strings.end()) return &it->second.validity;
  if (auto it = t.dates.find(p); it != t.dates.end()) return &it->second.validity;
  if (auto it = t.local_times.find(p); it != t.local_times.end()) return &it->second.validity;
  if (auto it = t.zoned_times.find(p); it != t.zoned_times.end()) return &it->second.validity;
  if (auto it = t.local_date_times.find(p); it != t.local_date_times.end()) return &it->second.validity;
  if (auto it = t.zoned_date_times.find(p); it != t.zoned_date_times.end()) return &it->second.validity;
  if (auto it = t.durations.find(p); it != t.durations.end()) return &it->second.validity;
  if (auto it = t.mixed.find(p); it != t.mixed.end()) return &it->second.validity;
  for (const auto* docs : {&t.lists, &t.maps, &t.bytes})
    if (auto it = docs->find(p); it != docs->end()) return &it->second.validity;
  return nullptr;
}

std::set<types::PropertyId> property_ids(const UploadedPropertyColumns& t) {
  std::set<types::PropertyId> out;
  auto add = [&](const auto& m) {
    for (const auto& [p, c] : m) out.insert(p);
  };
  add(t.integers), add(t.booleans), add(t.floats), add(t.strings), add(t.dates), add(t.local_times);
  add(t.zoned_times), add(t.local_date_times), add(t.zoned_date_times), add(t.durations), add(t.mixed);
  add(t.lists), add(t.maps), add(t.bytes);
  return out;
}

// A document column's spans from its first changed row on, and its payload
// from that row's first byte: the packed rows after it shift alike.
template <typename C>
Result<bool> Stager::documents(std::map<types::PropertyId, C>& columns, types::PropertyId p,
                               const std::map<std::uint64_t, std::vector<std::uint8_t>>& payloads,
                               const Updates<std::uint8_t>& validity, const OptTensor& validity_base,
                               std::uint64_t rows) {
  constexpr bool kDocument = std::is_same_v<C, DocumentColumn>;
  auto found = columns.find(p);
  std::span<const std::uint32_t> spans;
  std::span<const std::uint8_t> payload;
  if (found != columns.end()) {
    const auto s = view<std::uint32_t>(found->second.spans);
    const auto b = view<std::uint8_t>(found->second.payload);
    if (!s || !b) return decline("a document column is not in shared buffers");
    spans = *s, payload = *b;
  }
  const std::uint64_t old_rows = spans.size() / 2;
  const std::uint64_t first = std::min<std::uint64_t>(payloads.empty() ? old_rows : payloads.begin()->first, old_rows);
  const std::uint64_t keep = first < old_rows ? spans[2 * first] : (old_rows ? spans[2 * old_rows - 1] : 0);
  if (keep > payload.size()) return fail(ErrorCode::CorruptStorage, "resident document spans are invalid");
  struct Block {
    const std::uint8_t* data;
    std::uint64_t len;
  };
  std::vector<Block> blocks;
  std::vector<std::uint32_t> tail;
  tail.reserve(2 * (rows - first));
  std::uint64_t at = keep;
  bool rescan = false;
  std::uint64_t longest = 0;
  if constexpr (kDocument) longest = found == columns.end() ? 0 : found->second.max_entry_bytes;
  for (std::uint64_t r = first; r < rows; ++r) {
    std::uint64_t len = 0;
    if (auto it = payloads.find(r); it != payloads.end()) {
      blocks.push_back({it->second.data(), it->second.size()});
      len = it->second.size();
      if (r < old_rows && spans[2 * r + 1] - spans[2 * r] == longest) rescan = true;
      longest = std::max(longest, len);
    } else if (r < old_rows) {
      const std::uint32_t b = spans[2 * r], e = spans[2 * r + 1];
      if (e < b || e > payload.size()) return fail(ErrorCode::CorruptStorage, "resident document spans are invalid");
      blocks.push_back({payload.data() + b, e - b});
      len = e - b;
    }
    tail.push_back(static_cast<std::uint32_t>(at));
    at += len;
    if (at > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "resident document payload size exceeds u32");
    tail.push_back(static_cast<std::uint32_t>(at));
  }
  if (rescan) {
    longest = 0;
    for (std::uint64_t r = 0; r < first; ++r)
      longest = std::max<std::uint64_t>(longest, spans[2 * r + 1] - spans[2 * r]);
    for (std::size_t i = 0; i + 1 < tail.size(); i += 2)
      longest = std::max<std::uint64_t>(longest, tail[i + 1] - tail[i]);
  }
  const bool fresh = found == columns.end();
  OptTensor old_spans = fresh ? OptTensor{} : OptTensor(found->second.spans);
  OptTensor made = QV_TRY(splice<std::uint32_t>(old_spans, fresh ? 0 : 2 * first, tail));
  if (!made) return fail(ErrorCode::Internal, "resident document spans are absent");
  if (fresh) {
    C made_column{std::move(*made), {}, {}, 0};
    found = columns.emplace(p, std::move(made_column)).first;
  } else {
    found->second.spans = std::move(*made);
  }
  C& c = found->second;
  if (at == 0) {
    if (c.payload)
      bytes_ = bytes_ > metal_pages::buffer_bytes(*c.payload) ? bytes_ - metal_pages::buffer_bytes(*c.payload) : 0;
    c.payload.reset();
  } else if (!(c.payload && at == payload.size() && payloads.empty())) {
    QV_CHECK(count_patch());
    tensor::Tensor base = c.payload ? *c.payload : QV_TRY(metal_pages::zeros(tensor::DType::U8, 1, device_));
    tensor::Tensor out = QV_TRY(metal_pages::splice<std::uint8_t>(
        base, c.payload ? keep : 0, at,
        [&](std::span<std::uint8_t> to) {
          std::uint64_t k = 0;
          for (const Block& b : blocks) {
            std::copy(b.data, b.data + b.len, to.begin() + k);
            k += b.len;
          }
        },
        device_));
    account(c.payload, out);
    c.payload = std::move(out);
  }
  c.validity = QV_TRY(patch(validity_base, validity, rows));
  if constexpr (kDocument) {
    c.rows = rows;
    c.max_entry_bytes = longest;
  } else {
    // The longest string among the tagged values, read back once.
    const auto s = view<std::uint32_t>(OptTensor(c.spans));
    const auto b = view<std::uint8_t>(c.payload);
    if (!s || !b) return decline("a mixed column is not in shared buffers");
    std::uint64_t text = 0, order_bytes = 0;
    bool zoned = false, lists = false;
    for (std::size_t i = 0; i + 1 < s->size(); i += 2) {
      const std::uint32_t from = (*s)[i], to = (*s)[i + 1];
      if (to > from && to <= b->size() && (*b)[from] == 4) text = std::max<std::uint64_t>(text, to - from - 1);
      if (to > from && to <= b->size()) note_mixed_order_bytes(b->subspan(from, to - from), order_bytes, zoned, lists);
    }
    c.max_string_bytes = text;
    c.max_order_bytes = order_bytes;
    c.zoned_date_times = zoned;
    c.lists = lists;
  }
  return true;
}

template <typename F>
void each_lane(const IntegerColumn& c, F&& f) {
  f(c.values), f(c.validity);
}
template <typename F>
void each_lane(const BooleanColumn& c, F&& f) {
  f(c.values), f(c.validity);
}
template <typename F>
void each_lane(const FloatColumn& c, F&& f) {
  f(c.values), f(c.order_keys), f(c.validity);
}
template <typename F>
void each_lane(const StringColumn& c, F&& f) {
  f(c.ids), f(c.validity);
}
template <typename F>
void each_lane(const ZonedTimeColumn& c, F&& f) {
  f(c.nanos), f(c.offsets), f(c.validity);
}
template <typename F>
void each_lane(const LocalDateTimeColumn& c, F&& f) {
  f(c.seconds), f(c.nanos), f(c.validity);
}
template <typename F>
void each_lane(const ZonedDateTimeColumn& c, F&& f) {
  f(c.seconds), f(c.nanos), f(c.timezones), f(c.validity);
}
template <typename F>
void each_lane(const DurationColumn& c, F&& f) {
  f(c.months), f(c.days), f(c.seconds), f(c.nanos), f(c.validity);
}

// One row's value of a typed column, read from its lanes; none when a lane
// is not in a shared buffer.
std::optional<types::ScalarValue> typed_value(const UploadedPropertyColumns& t, types::PropertyId p,
                                              types::ValueKind kind, std::uint64_t row,
                                              const HostStringDictionary& dictionary) {
  bool ok = true;
  auto at = [&]<typename T>(const OptTensor& lane, T) -> T {
    const auto v = view<T>(lane);
    if (!v || row >= v->size()) {
      ok = false;
      return T{};
    }
    return (*v)[row];
  };
  auto text = [&](std::uint32_t id) -> std::string {
    if (id >= dictionary.size()) {
      ok = false;
      return {};
    }
    return std::string(dictionary.text(id));
  };
  std::optional<types::ScalarValue> out;
  using types::ScalarValue;
  switch (kind) {
    case types::ValueKind::Integer: out = ScalarValue::integer(at(t.integers.at(p).values, std::int64_t{})); break;
    case types::ValueKind::Date: out = ScalarValue::date(at(t.dates.at(p).values, std::int64_t{})); break;
    case types::ValueKind::LocalTime:
      out = ScalarValue::local_time(at(t.local_times.at(p).values, std::int64_t{}));
      break;
    case types::ValueKind::Boolean: out = ScalarValue::boolean(at(t.booleans.at(p).values, std::uint8_t{}) != 0); break;
    case types::ValueKind::Float:
      out = ScalarValue::float_(std::bit_cast<double>(at(t.floats.at(p).values, std::int64_t{})));
      break;
    case types::ValueKind::String: out = ScalarValue::string(text(at(t.strings.at(p).ids, std::uint32_t{}))); break;
    case types::ValueKind::ZonedTime: {
      const auto& c = t.zoned_times.at(p);
      out = ScalarValue::zoned_time(
          types::ZonedTime{at(c.nanos, std::int64_t{}), static_cast<std::int32_t>(at(c.offsets, std::int64_t{}))});
      break;
    }
    case types::ValueKind::LocalDateTime: {
      const auto& c = t.local_date_times.at(p);
      out = ScalarValue::local_date_time(
          types::LocalDateTime{at(c.seconds, std::int64_t{}), at(c.nanos, std::uint32_t{})});
      break;
    }
    case types::ValueKind::ZonedDateTime: {
      const auto& c = t.zoned_date_times.at(p);
      const std::string zone = text(at(c.timezones, std::uint32_t{}));
      out = ScalarValue::zoned_date_time(types::ZonedDateTime{
          at(c.seconds, std::int64_t{}), at(c.nanos, std::uint32_t{}), types::SharedText::copy_of(zone)});
      break;
    }
    case types::ValueKind::Duration: {
      const auto& c = t.durations.at(p);
      out = ScalarValue::duration(types::Duration{at(c.months, std::int64_t{}), at(c.days, std::int64_t{}),
                                                  at(c.seconds, std::int64_t{}),
                                                  static_cast<std::int32_t>(at(c.nanos, std::int64_t{}))});
      break;
    }
    default: return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return out;
}

// A mixed column patched row by row, or a typed column turned mixed: every
// row re-encoded as its tagged bytes, the typed lanes dropped.
Result<bool> Stager::mixed(UploadedPropertyColumns& table, types::PropertyId p, const ColumnEdit& edit,
                           std::uint64_t old_rows, std::uint64_t rows, const HostStringDictionary& dictionary) {
  if (auto it = table.mixed.find(p); it != table.mixed.end()) {
    const OptTensor base = it->second.validity;
    return documents(table.mixed, p, edit.payloads, edit.validity.flat(), base, rows);
  }
  const OptTensor* validity = validity_of(table, p);
  const OptTensor base = validity != nullptr ? *validity : OptTensor{};
  const auto valid = view<std::uint8_t>(base);
  if (!valid) return decline("a property validity is not in a shared buffer");
  std::map<std::uint64_t, std::vector<std::uint8_t>> payloads;
  // The changed rows' last values, in row order.
  std::vector<std::pair<std::uint64_t, const types::ScalarValue*>> changed = edit.values;
  std::stable_sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto next_change = changed.begin();
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::optional<types::ScalarValue> value;
    bool edited = false;
    for (; next_change != changed.end() && next_change->first == r; ++next_change) {
      edited = true;
      value = next_change->second ? std::optional(*next_change->second) : std::nullopt;
    }
    if (!edited && r < old_rows && r < valid->size() && (*valid)[r] != 0) {
      value = typed_value(table, p, edit.kind, r, dictionary);
      if (!value) return decline("a column turning mixed cannot be read back");
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    if (value) bytes = QV_TRY(graph::mixed_payload(*value));
    payloads.emplace(r, bytes ? std::move(*bytes) : std::vector<std::uint8_t>{});
  }
  // The typed lanes go (their validity is replaced by the patch below).
  auto drop = [&](auto& columns) {
    auto it = columns.find(p);
    if (it == columns.end()) return;
    each_lane(it->second, [&](const OptTensor& t) {
      if (!t || (base && t->id() == base->id())) return;
      const std::uint64_t b = metal_pages::buffer_bytes(*t);
      bytes_ = bytes_ > b ? bytes_ - b : 0;
    });
    columns.erase(it);
  };
  drop(table.integers), drop(table.dates), drop(table.local_times), drop(table.booleans), drop(table.floats);
  drop(table.strings), drop(table.zoned_times), drop(table.local_date_times), drop(table.zoned_date_times);
  drop(table.durations);
  table.composite_properties.erase(p);
  return documents(table.mixed, p, payloads, edit.validity.flat(), base, rows);
}

// One table's property entries as edits per property, and the texts its
// dictionary gains.
struct PropertyPatch {
  UploadedPropertyColumns& table;
  std::uint64_t old_rows = 0, rows = 0;
  std::map<types::PropertyId, ColumnEdit> edits;
  std::shared_ptr<const HostStringDictionary> host;
  // The texts new to the dictionary, as their next ids. Views into the
  // delta's values or `copied`, which outlive the staging: a new text is
  // copied only into the dictionary's bytes and its view.
  std::vector<std::string_view> appended;
  // The appended texts in byte order (indices into `appended`).
  std::vector<std::uint32_t> appended_order;
  // The texts this patch has interned, by views into the delta's values
  // (which outlive the staging) or into `copied`: a batch repeats its
  // texts, and one hash beats a search of the dictionary's runs. Every
  // interned text is here, so a text is looked up in the dictionary once.
  // Each holds its place in `pending` plus one until `resolve_texts`.
  TextIds interned;
  // The texts interned in the order first met, looked up in the dictionary
  // all at once by `resolve_texts`, which gives the lanes their ids: one
  // sorted sweep of the dictionary's runs instead of a search a text.
  std::vector<std::string_view> pending;
  std::deque<std::string> copied;  // texts interned from buffers not kept

  using Slot = PropertySlot;
  std::vector<Slot> slots;
  std::unordered_map<std::uint64_t, std::uint32_t> slot_of;

  // The property's slot; `hint` is where it sits when rows name their
  // properties in the same order.
  [[gnu::always_inline]] Slot& slot(types::PropertyId p, std::size_t hint) {
    if (hint < slots.size() && slots[hint].id == p) [[likely]]
      return slots[hint];
    return slot_slow(p);
  }
  Slot& slot_slow(types::PropertyId p) {
    auto [it, fresh] = slot_of.try_emplace(p.value, static_cast<std::uint32_t>(slots.size()));
    if (!fresh) return slots[it->second];
    Slot& s = slots.emplace_back();
    s.id = p;
    if (auto e = edits.find(p); e != edits.end()) s.edit = &e->second;
    s.table_kind = column_kind(table, p);
    s.table_mixed = table.mixed.contains(p);
    if (const OptTensor* v = validity_of(table, p)) {
      s.has_validity = true;
      s.validity = view<std::uint8_t>(*v);
    }
    return s;
  }
  // The slot's edit, made on first use with room for every row the delta
  // gives the property.
  ColumnEdit& edit(Slot& s) {
    if (s.edit == nullptr) {
      s.edit = &edits[s.id];
      // The rows the image gains go as dense runs when the delta names most
      // of them.
      const std::uint64_t gained = rows - old_rows;
      const bool runs = gained != 0 && gained <= 4 * static_cast<std::uint64_t>(s.new_writes);
      if (runs) s.edit->run_over(old_rows, gained);
      s.edit->validity.reserve(runs ? s.writes - s.new_writes : s.writes);
      // A typed slot's values are never re-encoded as a mixed column's.
      if (s.typed == types::ValueKind::Null) s.edit->values.reserve(s.writes);
    }
    return *s.edit;
  }

  // The text's id, held or new; the text is copied, as its buffer may not
  // outlive the staging.
  Result<std::uint32_t> intern(std::string_view text) {
    std::uint64_t hash = 0;
    if (const std::optional<std::uint32_t> id = interned.find_bytes(text, hash)) return *id;
    const std::string& kept = copied.emplace_back(text);
    const std::uint32_t id = QV_TRY(intern_new(kept));
    interned.insert(kept, hash, id);
    return id;
  }
  // The same for a text the delta holds for the whole staging.
  Result<std::uint32_t> intern_kept(std::string_view text) {
    std::uint64_t hash = 0;
    if (const std::optional<std::uint32_t> id = interned.find(text, hash)) [[likely]]
      return *id;
    const std::uint32_t id = QV_TRY(intern_new(text));
    interned.insert(text, hash, id);
    return id;
  }
  // A text this patch has not interned yet: its place in `pending` plus
  // one (zero stays what an unwritten lane slot holds).
  Result<std::uint32_t> intern_new(std::string_view text) {
    QV_CHECK(load_host());
    if (pending.size() + 1 >= UINT32_MAX) {
      return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary size exceeds u32");
    }
    pending.push_back(text);
    return static_cast<std::uint32_t>(pending.size());
  }
  // Each pending text's id: the dictionary's, else the next new one in the
  // order first met (as one search a text would give them); the lanes that
  // hold interned texts take those ids.
  Result<void> resolve_texts() {
    if (pending.empty()) return {};
    std::vector<std::uint32_t> order;
    const std::vector<HostStringDictionary::Located> at = host->locate_all(pending, order);
    std::vector<std::uint32_t> ids(pending.size() + 1, 0);
    appended.reserve(pending.size());
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (at[k].id) {
        ids[k + 1] = *at[k].id;
        continue;
      }
      const std::uint64_t id = host->size() + appended.size();
      if (id >= UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary size exceeds u32");
      appended.push_back(pending[k]);
      ids[k + 1] = static_cast<std::uint32_t>(id);
    }
    appended_order.reserve(appended.size());
    for (const std::uint32_t k : order)
      if (!at[k].id) appended_order.push_back(static_cast<std::uint32_t>(ids[k + 1] - host->size()));
    const auto remap = [&](Lane<std::uint32_t>& lane) {
      for (auto& [row, id] : lane.rows) id = ids[id];
      for (std::uint32_t& id : lane.run) id = ids[id];
    };
    // A mixed column's lanes are not read: its values are encoded again.
    for (auto& [p, edit] : edits) {
      if (edit.mixed) continue;
      if (edit.kind == types::ValueKind::String) remap(edit.ids[0]);
      if (edit.kind == types::ValueKind::ZonedDateTime) remap(edit.ids[1]);
    }
    return {};
  }
  Result<void> load_host() {
    if (!host) host = QV_TRY(resident_string_dictionary_host(*table.dictionary));
    return {};
  }
  // Whether the row held a value before; none when the validity lane is not
  // readable here.
  std::optional<bool> was_valid(const Slot& s, std::uint64_t row) const {
    if (row >= old_rows) return false;
    if (!s.has_validity) return false;
    if (!s.validity || row >= s.validity->size()) return std::nullopt;
    return (*s.validity)[row] != 0;
  }
  bool is_mixed(const Slot& s) const { return s.table_mixed || (s.edit != nullptr && s.edit->mixed); }
  // The kind the column has after the edits so far (Null: no column).
  std::optional<types::ValueKind> kind_now(const Slot& s) const {
    if (s.edit != nullptr && s.edit->kind != types::ValueKind::Null) return s.edit->kind;
    return s.table_kind;
  }
};

// Whether a column of the kind holds its values in fixed-width lanes.
bool typed_lanes(types::ValueKind k) {
  switch (k) {
    case types::ValueKind::Boolean:
    case types::ValueKind::Integer:
    case types::ValueKind::Float:
    case types::ValueKind::String:
    case types::ValueKind::Date:
    case types::ValueKind::LocalTime:
    case types::ValueKind::ZonedTime:
    case types::ValueKind::LocalDateTime:
    case types::ValueKind::ZonedDateTime:
    case types::ValueKind::Duration: return true;
    default: return false;
  }
}

// Room in the lanes a value of the kind writes, for n rows.
void reserve_lanes(ColumnEdit& edit, types::ValueKind kind, std::size_t n) {
  switch (kind) {
    case types::ValueKind::Boolean: edit.bytes.reserve(n); break;
    case types::ValueKind::Integer:
    case types::ValueKind::Date:
    case types::ValueKind::LocalTime: edit.words[0].reserve(n); break;
    case types::ValueKind::Float: edit.words[0].reserve(n), edit.words[1].reserve(n); break;
    case types::ValueKind::String: edit.ids[0].reserve(n); break;
    case types::ValueKind::ZonedTime: edit.words[0].reserve(n), edit.words[1].reserve(n); break;
    case types::ValueKind::LocalDateTime: edit.words[0].reserve(n), edit.ids[0].reserve(n); break;
    case types::ValueKind::ZonedDateTime:
      edit.words[0].reserve(n), edit.ids[0].reserve(n), edit.ids[1].reserve(n);
      break;
    case types::ValueKind::Duration:
      for (auto& w : edit.words) w.reserve(n);
      break;
    default: break;
  }
}

// A removed value leaves an empty row, as the host's does.
void clear_row(std::uint64_t row, ColumnEdit& edit) {
  edit.validity.emplace_back(row, 0);
  edit.values.emplace_back(row, nullptr);
  const types::ValueKind k = edit.kind;
  if (edit.mixed || k == types::ValueKind::List || k == types::ValueKind::Map || k == types::ValueKind::Bytes) {
    edit.payloads.insert_or_assign(row, std::vector<std::uint8_t>{});
  }
}

// A typed value's lanes in the column's field order.
[[gnu::always_inline]] inline Result<void> encode_value(PropertyPatch& props, ColumnEdit& edit, std::uint64_t row,
                                                        const types::ScalarValue& value) {
  switch (value.kind()) {
    case types::ValueKind::Boolean: edit.bytes.emplace_back(row, value.as_boolean() ? 1 : 0); break;
    case types::ValueKind::Integer: edit.words[0].emplace_back(row, value.as_integer()); break;
    case types::ValueKind::Date: edit.words[0].emplace_back(row, value.as_date()); break;
    case types::ValueKind::LocalTime: edit.words[0].emplace_back(row, value.as_local_time()); break;
    case types::ValueKind::Float:
      edit.words[0].emplace_back(row, std::bit_cast<std::int64_t>(value.as_float()));
      edit.words[1].emplace_back(row, float_order_key(value.as_float()));
      break;
    case types::ValueKind::String: {
      const std::uint32_t id = QV_TRY(props.intern_kept(value.as_string().view()));
      edit.ids[0].emplace_back(row, id);
      break;
    }
    case types::ValueKind::ZonedTime: {
      const types::ZonedTime z = value.as_zoned_time();
      edit.words[0].emplace_back(row, z.nanos);
      edit.words[1].emplace_back(row, z.offset_seconds);
      break;
    }
    case types::ValueKind::LocalDateTime: {
      const types::LocalDateTime l = value.as_local_date_time();
      edit.words[0].emplace_back(row, l.seconds);
      edit.ids[0].emplace_back(row, l.nanos);
      break;
    }
    case types::ValueKind::ZonedDateTime: {
      const types::ZonedDateTime z = value.as_zoned_date_time();
      edit.words[0].emplace_back(row, z.seconds);
      edit.ids[0].emplace_back(row, z.nanos);
      edit.ids[1].emplace_back(row, QV_TRY(props.intern(z.timezone.view())));
      break;
    }
    case types::ValueKind::Bytes: {
      const auto b = value.as_bytes().span();
      edit.payloads.insert_or_assign(row, std::vector<std::uint8_t>(b.begin(), b.end()));
      break;
    }
    case types::ValueKind::List: {
      const auto b = value.as_list().bytes().span();
      edit.payloads.insert_or_assign(row, std::vector<std::uint8_t>(b.begin(), b.end()));
      break;
    }
    case types::ValueKind::Map: {
      const auto b = value.as_map().bytes().span();
      edit.payloads.insert_or_assign(row, std::vector<std::uint8_t>(b.begin(), b.end()));
      break;
    }
    case types::ValueKind::Duration: {
      const types::Duration d = value.as_duration();
      edit.words[0].emplace_back(row, d.months);
      edit.words[1].emplace_back(row, d.days);
      edit.words[2].emplace_back(row, d.seconds);
      edit.words[3].emplace_back(row, d.nanos);
      break;
    }
    default: break;
  }
  return {};
}

// A complete entry names every property the row keeps: the others are
// cleared.
Result<bool> Stager::clear_absent(PropertyPatch& props, std::uint64_t row, const std::set<types::PropertyId>& present,
                                  const std::vector<graph::PropertyPair>& pairs) {
  // A new row held nothing before.
  if (row >= props.old_rows) return true;
  for (types::PropertyId p : present) {
    if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == p; })) continue;
    PropertySlot& slot = props.slot(p, SIZE_MAX);
    const std::optional<bool> valid = props.was_valid(slot, row);
    if (!valid) return decline("a property validity is not in a shared buffer");
    if (!*valid) continue;
    if (props.is_mixed(slot)) {
      ColumnEdit& edit = props.edit(slot);
      edit.mixed = true;
      clear_row(row, edit);
      continue;
    }
    const std::optional<types::ValueKind> k = slot.table_kind;
    if (!k) return decline("a complete entry clears a property of a kind not patched");
    ColumnEdit& edit = props.edit(slot);
    edit.kind = *k;
    clear_row(row, edit);
  }
  return true;
}

Result<bool> Stager::set_property(PropertyPatch& props, PropertySlot& slot, std::uint64_t row,
                                  const types::ScalarValue& value) {
  if (!value.is_null() && !props.is_mixed(slot)) {
    const std::optional<types::ValueKind> now = props.kind_now(slot);
    if (now && *now != types::ValueKind::Null && *now != value.kind()) {
      // The typed column turns mixed: its rows are re-encoded when applied.
      ColumnEdit& edit = props.edit(slot);
      if (edit.kind == types::ValueKind::Null) edit.kind = *slot.table_kind;
      edit.mixed = true;
    }
  }
  if (props.is_mixed(slot)) {
    ColumnEdit& edit = props.edit(slot);
    edit.mixed = true;
    auto payload = QV_TRY(graph::mixed_payload(value));
    edit.validity.emplace_back(row, payload ? 1 : 0);
    edit.payloads.insert_or_assign(row, payload ? std::move(*payload) : std::vector<std::uint8_t>{});
    edit.values.emplace_back(row, value.is_null() ? nullptr : &value);
    return true;
  }
  const std::optional<types::ValueKind> k = props.kind_now(slot);
  if (!k) return decline("a property of a kind not patched changes");
  if (value.is_null()) {
    if (*k == types::ValueKind::Null) return true;  // no column: nothing to clear
    ColumnEdit& edit = props.edit(slot);
    edit.kind = *k;
    clear_row(row, edit);
    return true;
  }
  if (!carried_kind(value.kind())) return decline("a value of a kind not patched is set");
  if (*k != types::ValueKind::Null && *k != value.kind()) return decline("a property changes its kind");
  ColumnEdit& edit = props.edit(slot);
  if (edit.kind == types::ValueKind::Null) {
    reserve_lanes(edit, value.kind(), edit.validity.len != 0 ? slot.writes - slot.new_writes : slot.writes);
  }
  edit.kind = value.kind();
  edit.validity.emplace_back(row, 1);
  edit.values.emplace_back(row, &value);
  QV_CHECK(encode_value(props, edit, row, value));
  return true;
}

Result<bool> Stager::collect_edits(PropertyPatch& props, const PropertyEntries& entries) {
  UploadedPropertyColumns& table = props.table;
  const std::set<types::PropertyId> present = property_ids(table);
  if (props.rows != props.old_rows) {
    for (const auto& [p, c] : table.mixed) props.edits[p].mixed = true;
    // Document columns grow by empty rows through their edit.
    for (const auto& [m, kind] :
         {std::pair{&table.lists, types::ValueKind::List}, std::pair{&table.maps, types::ValueKind::Map},
          std::pair{&table.bytes, types::ValueKind::Bytes}}) {
      for (const auto& [p, c] : *m) props.edits[p].kind = kind;
    }
  }
  // Each property's slot and the rows that write it, so that its edit is
  // made once with room for all of them.
  for (const auto& [row, entry] : entries) {
    const auto& pairs = *entry.first;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      PropertySlot& s = props.slot(pairs[i].first, i);
      ++s.writes;
      if (row >= props.old_rows) ++s.new_writes;
      s.kinds |= 1u << static_cast<unsigned>(pairs[i].second.kind());
    }
  }
  // Room for the texts to intern (a text or a zone's name a write), sized
  // by the property written most: one of texts all distinct fills that
  // much, and the sum over properties would size twice over for a batch
  // whose other texts repeat.
  std::size_t texts = 0;
  for (const PropertySlot& s : props.slots)
    if ((s.kinds & (1u << static_cast<unsigned>(types::ValueKind::String) |
                    1u << static_cast<unsigned>(types::ValueKind::ZonedDateTime))) != 0)
      texts = std::max(texts, s.writes);
  props.interned.reserve(texts);
  // A property whose values all have one kind its column takes as typed
  // lanes (or that makes a new column of it) gets its edit and its lanes
  // now, and each of its values is written without the per-value checks;
  // its nulls, and every other property, take the general road below.
  for (PropertySlot& s : props.slots) {
    const std::uint32_t valued = s.kinds & ~(1u << static_cast<unsigned>(types::ValueKind::Null));
    if (valued == 0 || !std::has_single_bit(valued) || s.table_mixed || !s.table_kind) continue;
    const auto kind = static_cast<types::ValueKind>(std::countr_zero(valued));
    if (!typed_lanes(kind) || (*s.table_kind != types::ValueKind::Null && *s.table_kind != kind)) continue;
    s.typed = kind;
    ColumnEdit& edit = props.edit(s);
    reserve_lanes(edit, kind, edit.validity.len != 0 ? s.writes - s.new_writes : s.writes);
  }
  for (const auto& [row, entry] : entries) {
    const auto& [pairs, complete] = entry;
    if (complete && !QV_TRY(clear_absent(props, row, present, *pairs))) return false;
    for (std::size_t i = 0; i < pairs->size(); ++i) {
      const auto& [p, value] = (*pairs)[i];
      PropertySlot& slot = props.slot(p, i);
      if (value.kind() == slot.typed && slot.typed != types::ValueKind::Null) [[likely]] {
        // What the general road does for such a value, but for keeping the
        // value for a column turning mixed, which this one cannot.
        ColumnEdit& edit = *slot.edit;
        edit.kind = slot.typed;
        edit.validity.emplace_back(row, 1);
        QV_CHECK(encode_value(props, edit, row, value));
        continue;
      }
      if (!QV_TRY(set_property(props, slot, row, value))) return false;
    }
  }
  return true;
}

// The dictionary first: string columns read its new offsets.
Result<bool> Stager::append_dictionary(PropertyPatch& props) {
  if (props.appended.empty()) return true;
  auto& appended = props.appended;
  const auto& host = props.host;
  StringDictionary& d = *props.table.dictionary;
  const std::uint64_t entries_before = host->size();
  const auto offsets = view<std::uint32_t>(d.offsets);
  if (!offsets || offsets->size() != entries_before + 1) {
    return decline("the string dictionary is not in shared buffers");
  }
  if (!host->ranked()) return decline("the string dictionary's ranks are not in byte order");
  // The new texts' offsets and bytes follow the held ones: each lane
  // gains one dense run, copied in one piece.
  const std::uint64_t bytes_before = offsets->back();
  std::uint64_t at = bytes_before;
  std::uint64_t longest = d.max_entry_bytes;
  for (const std::string_view text : appended) {
    at += text.size();
    if (at > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "resident string dictionary size exceeds u32");
    longest = std::max<std::uint64_t>(longest, text.size());
  }
  Lane<std::uint32_t> new_offsets;
  new_offsets.from = entries_before + 1;
  new_offsets.len = appended.size();
  new_offsets.run.resize(appended.size());
  Lane<std::uint8_t> new_bytes;
  new_bytes.from = bytes_before;
  new_bytes.len = at - bytes_before;
  new_bytes.run.resize(new_bytes.len);
  for (std::uint64_t i = 0, end = bytes_before; i < appended.size(); ++i) {
    if (!appended[i].empty())
      std::memcpy(new_bytes.run.data() + (end - bytes_before), appended[i].data(), appended[i].size());
    end += appended[i].size();
    new_offsets.run[i] = static_cast<std::uint32_t>(end);
  }
  const std::uint64_t entries_after = entries_before + appended.size();
  d.offsets = *QV_TRY(patch<std::uint32_t>(d.offsets, new_offsets, entries_after + 1));
  d.bytes = QV_TRY(patch<std::uint8_t>(d.bytes, new_bytes, at));
  d.max_entry_bytes = longest;
  // The new texts in byte order, for the host view's new run, as the
  // lookup's sort left them.
  auto grown = host->grown_located(std::span<const std::string_view>(appended), std::move(props.appended_order));
  d.unique_texts = d.unique_texts && grown->unique_texts();
  // Every held text at or above the lowest new one moves up in byte order:
  // most of the ranks, in a load of texts spread among the held ones. So
  // the ranks are owed instead, made from the host view by the first read
  // that needs them (none, in a load), and the account keeps their bytes.
  const std::uint64_t ranks_before = d.made_ranks ? metal_pages::buffer_bytes(*d.made_ranks)
                                     : resident_string_dictionary_has_ranks(d) ? sizeof(std::uint32_t) * entries_before
                                                                               : 0;
  defer_resident_string_dictionary_ranks(d, grown, device_);
  bytes_ = sat_add(bytes_ > ranks_before ? bytes_ - ranks_before : 0, sizeof(std::uint32_t) * entries_after);
  d.host = grown;
  props.host = std::move(grown);
  return true;
}

// The columns no entry edits grow by empty rows to the table's new size.
Result<bool> Stager::grow_columns(PropertyPatch& props) {
  UploadedPropertyColumns& table = props.table;
  const std::uint64_t rows = props.rows;
  auto grow_all = [&](auto& columns, auto&& lanes) -> Result<void> {
    for (auto& [p, c] : columns) {
      if (props.edits.contains(p)) continue;
      QV_CHECK(lanes(c));
    }
    return {};
  };
  auto fixed = [&](auto&... lane) -> Result<void> {
    Result<void> ok;
    auto one = [&](OptTensor& t) -> Result<void> {
      if (!t && rows == 0) return {};
      const tensor::DType dt = t ? t->dtype() : tensor::DType::U8;
      switch (tensor::dtype_width(dt)) {
        case 1: t = QV_TRY(patch<std::uint8_t>(t, Updates<std::uint8_t>{}, rows)); break;
        case 4: t = QV_TRY(patch<std::uint32_t>(t, Updates<std::uint32_t>{}, rows)); break;
        default: t = QV_TRY(patch<std::int64_t>(t, Updates<std::int64_t>{}, rows)); break;
      }
      return {};
    };
    ((ok = ok ? one(lane) : ok), ...);
    return ok;
  };
  auto absent_lanes = [&](auto&... lane) { return (... || !lane); };
  // A lane a zero-row table lacks has no width to grow by: rebuilt.
  for (const auto* m : {&table.integers, &table.dates, &table.local_times}) {
    for (const auto& [p, c] : *m)
      if (!c.values || !c.validity) return decline("a property lane is absent");
  }
  for (const auto& [p, c] : table.booleans)
    if (absent_lanes(c.values, c.validity)) return decline("a property lane is absent");
  for (const auto& [p, c] : table.floats)
    if (absent_lanes(c.values, c.order_keys, c.validity)) return decline("a property lane is absent");
  for (const auto& [p, c] : table.strings)
    if (absent_lanes(c.ids, c.validity)) return decline("a property lane is absent");
  for (const auto& [p, c] : table.zoned_times)
    if (absent_lanes(c.nanos, c.offsets, c.validity)) return decline("a property lane is absent");
  for (const auto& [p, c] : table.local_date_times)
    if (absent_lanes(c.seconds, c.nanos, c.validity)) return decline("a property lane is absent");
  for (const auto& [p, c] : table.zoned_date_times)
    if (absent_lanes(c.seconds, c.nanos, c.timezones, c.validity)) return decline("a property lane is absent");
  for (const auto& [p, c] : table.durations)
    if (absent_lanes(c.months, c.days, c.seconds, c.nanos, c.validity)) return decline("a property lane is absent");
  auto rows_of = [&](auto& c) { c.rows = rows; };
  QV_CHECK(grow_all(table.integers, [&](IntegerColumn& c) {
    rows_of(c);
    return fixed(c.values, c.validity);
  }));
  QV_CHECK(grow_all(table.dates, [&](IntegerColumn& c) {
    rows_of(c);
    return fixed(c.values, c.validity);
  }));
  QV_CHECK(grow_all(table.local_times, [&](IntegerColumn& c) {
    rows_of(c);
    return fixed(c.values, c.validity);
  }));
  QV_CHECK(grow_all(table.booleans, [&](BooleanColumn& c) {
    rows_of(c);
    return fixed(c.values, c.validity);
  }));
  QV_CHECK(grow_all(table.floats, [&](FloatColumn& c) {
    rows_of(c);
    return fixed(c.values, c.order_keys, c.validity);
  }));
  QV_CHECK(grow_all(table.strings, [&](StringColumn& c) {
    rows_of(c);
    return fixed(c.ids, c.validity);
  }));
  QV_CHECK(grow_all(table.zoned_times, [&](ZonedTimeColumn& c) {
    rows_of(c);
    return fixed(c.nanos, c.offsets, c.validity);
  }));
  QV_CHECK(grow_all(table.local_date_times, [&](LocalDateTimeColumn& c) {
    rows_of(c);
    return fixed(c.seconds, c.nanos, c.validity);
  }));
  QV_CHECK(grow_all(table.zoned_date_times, [&](ZonedDateTimeColumn& c) {
    rows_of(c);
    return fixed(c.seconds, c.nanos, c.timezones, c.validity);
  }));
  QV_CHECK(grow_all(table.durations, [&](DurationColumn& c) {
    rows_of(c);
    return fixed(c.months, c.days, c.seconds, c.nanos, c.validity);
  }));
  return true;
}

// A text column's longest text and how many valid rows name one that long,
// kept so that overwriting a longest text rescans the column only when no
// row is left at that length.
struct LongestText {
  std::uint64_t bytes = 0, rows = 0;
};

// Each row an edit writes, once: every write sets its row's validity. The
// by-row writes are sorted, so a row written twice is adjacent; the run
// covers rows the image gains, which no by-row write names.
template <typename F>
void each_written_row(const Lane<std::uint8_t>& validity, F&& f) {
  if (!validity.run.empty()) {
    for (std::uint64_t r = validity.from; r < validity.from + validity.len; ++r) f(r);
  }
  for (std::size_t i = 0; i < validity.rows.size(); ++i) {
    if (i == 0 || validity.rows[i - 1].first != validity.rows[i].first) f(validity.rows[i].first);
  }
}

std::uint64_t text_length(std::span<const std::uint32_t> dictionary_offsets, std::uint32_t id) {
  return id + 1 < dictionary_offsets.size() ? dictionary_offsets[id + 1] - dictionary_offsets[id] : 0;
}

// The rows the edit overwrites that held a text of the longest length,
// read before the patch (which may write the buffers in place); none when a
// lane is not readable here.
std::optional<std::uint64_t> longest_overwritten(std::span<const std::uint32_t> dictionary_offsets,
                                                 const OptTensor& ids_t, const OptTensor& valid_t,
                                                 std::uint64_t longest, const ColumnEdit& edit) {
  const auto ids = view<std::uint32_t>(ids_t);
  const auto valid = view<std::uint8_t>(valid_t);
  if (!ids || !valid) return std::nullopt;
  std::uint64_t out = 0;
  each_written_row(edit.validity, [&](std::uint64_t r) {
    if (r < ids->size() && r < valid->size() && (*valid)[r] != 0 &&
        text_length(dictionary_offsets, (*ids)[r]) == longest)
      ++out;
  });
  return out;
}

// The longest text a column's valid rows name after its patch, from the
// rows it wrote and what was left at the old length; the whole column is
// read again only when the last longest text went. None when a lane is not
// readable here.
std::optional<LongestText> longest_text(std::span<const std::uint32_t> dictionary_offsets, std::uint64_t rows,
                                        const OptTensor& ids_t, const OptTensor& valid_t, LongestText old,
                                        std::optional<std::uint64_t> overwritten, const ColumnEdit& edit) {
  const auto all = view<std::uint32_t>(ids_t);
  const auto valid = view<std::uint8_t>(valid_t);
  if (!all || !valid) return std::nullopt;
  const std::uint64_t n = std::min<std::uint64_t>({rows, all->size(), valid->size()});
  LongestText out{old.bytes, overwritten && *overwritten <= old.rows ? old.rows - *overwritten : 0};
  auto note = [&](std::uint64_t r) {
    if (r >= n || (*valid)[r] == 0) return;
    const std::uint64_t len = text_length(dictionary_offsets, (*all)[r]);
    if (len > out.bytes) out = {len, 1};
    else if (len == out.bytes) ++out.rows;
  };
  if (overwritten) each_written_row(edit.validity, note);
  if (out.rows != 0) return out;
  out = {};
  for (std::uint64_t r = 0; r < n; ++r) note(r);
  return out;
}

Result<bool> Stager::apply_edit(PropertyPatch& props, types::PropertyId p, ColumnEdit& edit,
                                std::span<const std::uint32_t> dictionary_offsets) {
  UploadedPropertyColumns& table = props.table;
  const std::uint64_t rows = props.rows;
  // Rows mostly come in order already: then there is nothing to move.
  auto sorted = [](auto& updates) {
    auto by_row = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(updates.rows.begin(), updates.rows.end(), by_row))
      std::stable_sort(updates.rows.begin(), updates.rows.end(), by_row);
  };
  if (edit.mixed) {
    sorted(edit.validity);
    QV_CHECK(props.load_host());
    return mixed(table, p, edit, props.old_rows, rows, *props.host);
  }
  sorted(edit.validity), sorted(edit.bytes);
  for (auto& w : edit.words) sorted(w);
  for (auto& w : edit.ids) sorted(w);
  switch (edit.kind) {
    case types::ValueKind::Integer:
    case types::ValueKind::Date:
    case types::ValueKind::LocalTime: {
      auto& m = edit.kind == types::ValueKind::Integer ? table.integers
                : edit.kind == types::ValueKind::Date  ? table.dates
                                                       : table.local_times;
      IntegerColumn& c = m[p];
      c.values = QV_TRY(patch(c.values, edit.words[0], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      break;
    }
    case types::ValueKind::Boolean: {
      BooleanColumn& c = table.booleans[p];
      c.values = QV_TRY(patch(c.values, edit.bytes, rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      break;
    }
    case types::ValueKind::Float: {
      FloatColumn& c = table.floats[p];
      c.values = QV_TRY(patch(c.values, edit.words[0], rows));
      c.order_keys = QV_TRY(patch(c.order_keys, edit.words[1], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      break;
    }
    case types::ValueKind::String: {
      StringColumn& c = table.strings[p];
      const auto overwritten = longest_overwritten(dictionary_offsets, c.ids, c.validity, c.max_bytes, edit);
      c.ids = QV_TRY(patch(c.ids, edit.ids[0], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      const auto l =
          longest_text(dictionary_offsets, rows, c.ids, c.validity, {c.max_bytes, c.max_bytes_rows}, overwritten, edit);
      if (!l) return decline("a string column is not in a shared buffer");
      c.max_bytes = l->bytes, c.max_bytes_rows = l->rows;
      break;
    }
    case types::ValueKind::ZonedTime: {
      ZonedTimeColumn& c = table.zoned_times[p];
      c.nanos = QV_TRY(patch(c.nanos, edit.words[0], rows));
      c.offsets = QV_TRY(patch(c.offsets, edit.words[1], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      break;
    }
    case types::ValueKind::LocalDateTime: {
      LocalDateTimeColumn& c = table.local_date_times[p];
      c.seconds = QV_TRY(patch(c.seconds, edit.words[0], rows));
      c.nanos = QV_TRY(patch(c.nanos, edit.ids[0], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      break;
    }
    case types::ValueKind::ZonedDateTime: {
      ZonedDateTimeColumn& c = table.zoned_date_times[p];
      const auto overwritten =
          longest_overwritten(dictionary_offsets, c.timezones, c.validity, c.max_timezone_bytes, edit);
      c.seconds = QV_TRY(patch(c.seconds, edit.words[0], rows));
      c.nanos = QV_TRY(patch(c.nanos, edit.ids[0], rows));
      c.timezones = QV_TRY(patch(c.timezones, edit.ids[1], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      const auto l = longest_text(dictionary_offsets, rows, c.timezones, c.validity,
                                  {c.max_timezone_bytes, c.max_timezone_rows}, overwritten, edit);
      if (!l) return decline("a zoned date-time column is not in a shared buffer");
      c.max_timezone_bytes = l->bytes, c.max_timezone_rows = l->rows;
      break;
    }
    case types::ValueKind::Duration: {
      DurationColumn& c = table.durations[p];
      c.months = QV_TRY(patch(c.months, edit.words[0], rows));
      c.days = QV_TRY(patch(c.days, edit.words[1], rows));
      c.seconds = QV_TRY(patch(c.seconds, edit.words[2], rows));
      c.nanos = QV_TRY(patch(c.nanos, edit.words[3], rows));
      c.validity = QV_TRY(patch(c.validity, edit.validity, rows));
      c.rows = rows;
      table.composite_properties.insert(p);
      break;
    }
    case types::ValueKind::Bytes:
    case types::ValueKind::List:
    case types::ValueKind::Map: {
      auto& m = edit.kind == types::ValueKind::List  ? table.lists
                : edit.kind == types::ValueKind::Map ? table.maps
                                                     : table.bytes;
      auto it = m.find(p);
      const OptTensor base = it == m.end() ? OptTensor{} : it->second.validity;
      if (!QV_TRY(documents(m, p, edit.payloads, edit.validity.flat(), base, rows))) return false;
      if (edit.kind == types::ValueKind::Bytes) table.byte_validity.insert_or_assign(p, m.at(p).validity);
      table.composite_properties.insert(p);
      break;
    }
    default: break;  // cleared columns of a kind not patched were declined above
  }
  return true;
}

Result<bool> Stager::properties(UploadedPropertyColumns& table, std::uint64_t old_rows, std::uint64_t rows,
                                const PropertyEntries& entries) {
  if (!table.dictionary) return fail(ErrorCode::Internal, "resident property dictionary is absent");
  PropertyPatch props{table, old_rows, rows, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  if (!QV_TRY(collect_edits(props, entries))) return false;
  QV_CHECK(props.resolve_texts());
  if (!QV_TRY(append_dictionary(props))) return false;
  if (rows != old_rows && !QV_TRY(grow_columns(props))) return false;
  const auto dictionary_offsets = view<std::uint32_t>(table.dictionary->offsets);
  if (!dictionary_offsets) return decline("the string dictionary is not in a shared buffer");
  for (auto& [p, edit] : props.edits) {
    if (!QV_TRY(apply_edit(props, p, edit, *dictionary_offsets))) return false;
  }
  return true;
}

Result<StagedDelta> Stager::run() {
  if (!QV_TRY(check())) return StagedDelta{std::nullopt, declined_};
  bytes_ = cur_.resident_bytes;
  QV_CHECK(active_counts());
  PropertyEntries node_props, edge_props;
  node_props.reserve(node_entries_.size()), edge_props.reserve(edge_entries_.size());
  for (const auto& [row, e] : node_entries_) node_props.emplace_back(row, std::pair{&e->properties, e->complete});
  for (const auto& [row, e] : edge_entries_) edge_props.emplace_back(row, std::pair{&e->properties, e->complete});
  // The plans read the published overlays, the delta and the cold
  // adjacency, which no column patch writes; where the image gains no node
  // rows that adjacency is the published one (no offsets are grown), so
  // they start now and plan while this thread patches the columns. Their
  // outcomes are taken in the adjacency's turn, as before.
  std::optional<SideBySidePlans> early;
  if (nodes_ == cur_.node_count && plans_side_by_side()) start_plans(early.emplace(), tl_overlay_limits);
  const bool done = QV_TRY(node_columns()) && QV_TRY(labels()) && QV_TRY(edge_columns()) &&
                    QV_TRY(adjacency(early ? &*early : nullptr)) &&
                    QV_TRY(properties(next_.node_properties, cur_.node_count, nodes_, node_props)) &&
                    QV_TRY(properties(next_.edge_properties, cur_.edge_count, edges_, edge_props));
  if (!done) return StagedDelta{std::nullopt, declined_};
  prune_spares();
  // Read from the published columns, which the staging left as they were.
  if (keeps_visibility()) next_.graph_visibility.carry(cur_.graph_visibility);
  next_.bookmark = delta_.bookmark;
  next_.graph_revision = delta_.graph_revision;
  next_.resident_bytes = bytes_;
  return StagedDelta{std::move(next_), {}};
}

Result<void> Stager::overlay(bool outgoing, structure_delta::PlannedOverlay planned) {
  if (planned.words) {
    // The rewritten words by index, the allocated slots as one run.
    Lane<std::uint32_t> words;
    words.rows = std::move(planned.words->writes);
    words.run = std::move(planned.words->run);
    words.from = planned.words->run_from, words.len = words.run.size();
    planned.overlay.words = QV_TRY(patch<std::uint32_t>(planned.overlay.words, words, planned.words->word_count));
    if (planned.bitmap) {
      planned.overlay.bitmap =
          QV_TRY(patch<std::uint32_t>(planned.overlay.bitmap, planned.bitmap->writes, planned.bitmap->word_count));
    }
    planned.overlay.pending.clear();
  }
  (outgoing ? next_.outgoing_overlay : next_.incoming_overlay) = std::move(planned.overlay);
  return {};
}

Result<GpuResident> Stager::materialise(bool outgoing, structure_delta::PlannedOverlay planned) {
  bytes_ = cur_.resident_bytes;
  QV_CHECK(overlay(outgoing, std::move(planned)));
  prune_spares();
  next_.resident_bytes = bytes_;
  return std::move(next_);
}

}  // namespace

Result<GpuResident> materialise_overlay(const GpuResident& current, bool outgoing,
                                        structure_delta::PlannedOverlay planned, const tensor::Device& device) {
  static const execution::ResidentProjectDelta kNoDelta;
  return Stager(current, kNoDelta, device).materialise(outgoing, std::move(planned));
}

Result<StagedDelta> stage_delta(const GpuResident& current, const execution::ResidentProjectDelta& delta,
                                const tensor::Device& device) {
  return Stager(current, delta, device).run();
}

namespace testing {
void fail_column_patch(std::uint64_t n) { tl_fail_after = n; }
void limit_overlays(const structure_delta::OverlayLimits& limits) { tl_overlay_limits = limits; }
void limit_row_values(std::uint64_t entries) { tl_row_values_limit = entries; }
void compare_on_one_thread(bool one) { tl_compare_on_one_thread = one; }
}  // namespace testing

}  // namespace qv::gpu
