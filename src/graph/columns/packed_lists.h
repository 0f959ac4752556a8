#pragma once
// One variable-length list per dense row, persistent and copy-on-write.
//
// A column has up to three parts: an optional base in memory shared with the
// device, replacements of some base rows, and rows appended after the base.
// The flattened copy (offsets + values) is computed once on demand and
// dropped by every change.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "graph/columns/shared_list.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/shared_flat.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/once_cell.h"
#include "types/saturating.h"

namespace qv::graph {

// Every flattened offset is 32-bit, so no column holds more values than this.
inline constexpr std::uint64_t kMaxPackedValues = std::numeric_limits<std::uint32_t>::max();

enum class SharedPackedLayout : std::uint8_t { Offsets, Spans };

template <typename T>
struct SharedPackedBase {
  SharedFlat<std::uint32_t> offsets;
  SharedFlat<T> values;
  SharedPackedLayout layout = SharedPackedLayout::Offsets;

  std::uint64_t rows() const noexcept {
    const std::uint64_t words = offsets.len();
    if (layout == SharedPackedLayout::Spans) return words / 2;
    return words == 0 ? 0 : words - 1;
  }
  // A span that runs backwards or past the values reads as no list.
  std::optional<std::span<const T>> row(std::uint64_t r) const {
    const std::uint64_t i = layout == SharedPackedLayout::Spans ? 2 * r : r;
    if (i + 1 >= offsets.len()) types::panic("packed-list base row lies outside its offsets");
    const std::uint64_t start = offsets.data()[i];
    const std::uint64_t end = offsets.data()[i + 1];
    if (start > end || end > values.len()) return std::nullopt;
    return std::span<const T>(values.data() + start, end - start);
  }
};

// Packed-list elements are bytes or 64-bit identifiers; both travel as
// unsigned integers.
template <typename T>
std::uint64_t packed_serialized_value(const T& v) noexcept {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(v);
  } else {
    return v.value;
  }
}
template <typename T>
T packed_from_serialized(std::uint64_t v) noexcept {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(v);
  } else {
    return T(v);
  }
}

template <typename T>
struct FlatLists {
  std::vector<std::uint32_t> offsets;
  std::vector<T> values;
};

template <typename T>
class PackedLists {
 public:
  using List = SharedListRef<T>;

  PackedLists() = default;

  // n rows that all read the empty list; stores no page.
  static PackedLists empty_rows(std::uint64_t n) {
    PackedLists out;
    out.appended_rows_ = PagedVec<List>::repeat(n, empty_list());
    return out;
  }

  std::uint64_t base_rows() const noexcept { return shared_base_ ? shared_base_->rows() : 0; }
  std::uint64_t row_count() const noexcept { return types::sat_add(base_rows(), appended_rows_.len()); }
  std::uint64_t value_count() const noexcept { return value_count_; }
  std::uint64_t delta_value_count() const noexcept { return delta_value_count_; }
  std::uint64_t appended_len() const noexcept { return appended_rows_.len(); }
  std::uint64_t replaced_len() const noexcept { return replaced_rows_.len(); }
  const std::optional<SharedPackedBase<T>>& shared_base() const noexcept { return shared_base_; }

  // Memory estimate: base words and values, one pointer per appended row and
  // every value held outside the base.
  std::uint64_t packed_bytes() const noexcept {
    std::uint64_t total = 0;
    if (shared_base_) {
      total = types::sat_add(types::sat_mul(4, shared_base_->offsets.len()),
                             types::sat_mul(sizeof(T), shared_base_->values.len()));
    }
    total = types::sat_add(total, types::sat_mul(8, appended_rows_.len()));
    return types::sat_add(total, types::sat_mul(sizeof(T), delta_value_count_));
  }

  std::optional<std::span<const T>> get(std::uint64_t row) const {
    const std::uint64_t base = base_rows();
    if (row < base) {
      if (const List* r = replaced_rows_.get(map_key(0, row))) return (*r)->items();
      return shared_base_->row(row);
    }
    const List* list = appended_rows_.get(row - base);
    if (list == nullptr) return std::nullopt;
    return (*list)->items();
  }

  // Visits every row's list in row order (base rows, then appended rows).
  template <typename Fn>
  void for_each(Fn&& fn) const {
    const std::uint64_t base = base_rows();
    for (std::uint64_t r = 0; r < base; ++r) {
      if (const List* rep = replaced_rows_.get(map_key(0, r))) {
        fn((*rep)->items());
      } else {
        auto row = shared_base_->row(r);
        fn(row ? *row : std::span<const T>{});
      }
    }
    for (const List& list : appended_rows_) fn(list->items());
  }

  types::Result<void> push(std::span<const T> items) {
    const std::uint64_t n = items.size();
    if (n > kMaxPackedValues - std::min(value_count_, kMaxPackedValues) || value_count_ > kMaxPackedValues) {
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "packed list exhausted");
    }
    appended_rows_.push(shared_list_for(items));
    value_count_ += n;
    delta_value_count_ += n;
    flat_.reset();
    return {};
  }

  // Whether a push of n more values would stay within the 32-bit total.
  bool can_push(std::uint64_t n) const noexcept {
    return value_count_ <= kMaxPackedValues && n <= kMaxPackedValues - value_count_;
  }

  types::Result<void> replace(std::uint64_t row, std::span<const T> items) {
    const std::uint64_t base = base_rows();
    std::uint64_t current = 0;
    std::uint64_t earlier_replacement = 0;
    bool base_row = row < base;
    if (base_row) {
      if (const List* rep = replaced_rows_.get(map_key(0, row))) {
        current = (*rep)->size();
        earlier_replacement = current;
      } else {
        auto span = shared_base_->row(row);
        current = span ? span->size() : 0;
      }
    } else {
      const List* list = row - base < appended_rows_.len() ? appended_rows_.get(row - base) : nullptr;
      if (list == nullptr) {
        return types::fail(types::ErrorCode::InvalidData, "packed-list row is out of bounds");
      }
      current = (*list)->size();
    }
    const std::uint64_t n = items.size();
    if (value_count_ < current) {
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "packed list exhausted");
    }
    const std::uint64_t rest = value_count_ - current;
    if (rest > kMaxPackedValues || n > kMaxPackedValues - rest) {
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "packed list exhausted");
    }
    List list = shared_list_for(items);
    if (base_row) {
      replaced_rows_.insert_cow(map_key(0, row), std::move(list));
      delta_value_count_ = delta_value_count_ - earlier_replacement + n;
    } else {
      List* slot = appended_rows_.get_mut(row - base);
      if (slot == nullptr) types::panic("packed-list appended row vanished");
      *slot = std::move(list);
      delta_value_count_ = delta_value_count_ - current + n;
    }
    value_count_ = rest + n;
    flat_.reset();
    return {};
  }

  // The base arrays themselves while nothing layers on an offsets base,
  // otherwise the flattened copy.
  std::span<const T> values() const {
    if (zero_copy()) return {shared_base_->values.data(), shared_base_->values.len()};
    return flattened().values;
  }
  std::span<const std::uint32_t> offsets() const {
    if (zero_copy()) return {shared_base_->offsets.data(), shared_base_->offsets.len()};
    return flattened().offsets;
  }

  const FlatLists<T>& flattened() const {
    return flat_.get_or_init([&] {
      FlatLists<T> out;
      const std::uint64_t rows = row_count();
      out.offsets.reserve(rows == std::numeric_limits<std::uint64_t>::max() ? rows : rows + 1);
      out.values.reserve(value_count_);
      out.offsets.push_back(0);
      std::uint64_t total = 0;
      for_each([&](std::span<const T> list) {
        out.values.insert(out.values.end(), list.begin(), list.end());
        total += list.size();
        if (total > kMaxPackedValues) types::panic("packed-list values exceed 32-bit offsets");
        out.offsets.push_back(static_cast<std::uint32_t>(total));
      });
      return out;
    });
  }
  bool flat_cached() const noexcept { return flat_.get() != nullptr; }

  types::Result<void> rebase_shared(SharedFlat<std::uint32_t> offsets, SharedFlat<T> values) {
    const std::uint64_t words = offsets.len();
    bool ok = words > 0 && offsets.data()[0] == 0 && offsets.data()[words - 1] == values.len();
    for (std::uint64_t i = 1; ok && i < words; ++i) ok = offsets.data()[i - 1] <= offsets.data()[i];
    if (!ok) return types::fail(types::ErrorCode::CorruptStorage, "shared packed-list offsets are invalid");
    const std::uint64_t count = values.len();
    install_base(SharedPackedBase<T>{std::move(offsets), std::move(values), SharedPackedLayout::Offsets}, count);
    return {};
  }

  // The packed-list record {"offsets": [...], "values": [...]}; the caller
  // writes the key. Written from the same arrays values()/offsets() give, so
  // a list over shared memory or with layered rows writes like any other.
  types::Result<void> serialize(types::cbor::Encoder& enc) const {
    const auto offs = offsets();
    const auto vals = values();
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(enc.write_text("offsets"));
    QV_CHECK(enc.write_array_head(offs.size()));
    for (std::uint32_t o : offs) QV_CHECK(enc.write_uint(o));
    QV_CHECK(enc.write_text("values"));
    QV_CHECK(enc.write_array_head(vals.size()));
    for (const T& v : vals) QV_CHECK(enc.write_uint(packed_serialized_value(v)));
    return {};
  }

  static types::cbor::DecodeResult<PackedLists> deserialize(types::cbor::Decoder& dec) {
    namespace cbor = types::cbor;
    static constexpr std::string_view kNames[] = {"offsets", "values"};
    std::vector<std::uint32_t> offs;
    std::vector<T> vals;
    auto seen = QV_TRY(cbor::read_fields(dec, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
      if (f == 0) {
        return read_integer_seq<std::uint32_t>(dec, offs, [&] { return dec.read_u32(); });
      }
      if constexpr (sizeof(T) == 1) {
        return read_integer_seq<T>(dec, vals, [&] { return dec.read_u8(); });
      } else {
        return read_integer_seq<T>(dec, vals, [&] { return dec.read_u64(); });
      }
    }));
    QV_CHECK(cbor::require_fields(seen, kNames, 0b11));
    bool ok = !offs.empty() && offs.front() == 0 && offs.back() == vals.size();
    for (std::size_t i = 1; ok && i < offs.size(); ++i) ok = offs[i - 1] <= offs[i];
    if (!ok) return cbor::fail_decode(cbor::custom("packed-list offsets are invalid"));
    PackedLists out;
    for (std::size_t r = 0; r + 1 < offs.size(); ++r) {
      QV_CHECK(out.push(std::span<const T>(vals.data() + offs[r], offs[r + 1] - offs[r])));
    }
    return out;
  }

  // An array of integers read one by one, or a byte string whose bytes are
  // the elements.
  template <typename E, typename ReadOne>
  static types::cbor::DecodeResult<void> read_integer_seq(types::cbor::Decoder& dec, std::vector<E>& out,
                                                          ReadOne&& read_one) {
    namespace cbor = types::cbor;
    cbor::Header h = QV_TRY(dec.pull_untagged());
    if (h.kind == cbor::Header::Kind::Bytes) {
      std::string_view bytes = QV_TRY(dec.read_string_body(h));
      for (char c : bytes) out.push_back(packed_from_serialized<E>(static_cast<std::uint8_t>(c)));
      return {};
    }
    if (h.kind != cbor::Header::Kind::Array) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "array"));
    auto seq = QV_TRY(dec.begin_container(h));
    while (QV_TRY(dec.next(seq))) out.push_back(packed_from_serialized<E>(QV_TRY(read_one())));
    return {};
  }

  // Installs a checked base and drops every layered row (used by the spans
  // rebase of byte stores as well).
  void install_base(SharedPackedBase<T> base, std::uint64_t value_count) {
    shared_base_.emplace(std::move(base));
    appended_rows_ = PagedVec<List>();
    replaced_rows_ = PersistentMap<List>();
    value_count_ = value_count;
    delta_value_count_ = 0;
    flat_.reset();
  }

 private:
  // One process-wide empty list: NULL rows of byte, list and map columns
  // cost a pointer, not an allocation.
  static const List& empty_list() {
    static const List kEmpty = SharedList<T>::make({});
    return kEmpty;
  }
  // The list to store for a row: the shared empty list, the previous row's
  // list when it holds the same items (runs of equal label lists are
  // common), else a new one.
  List shared_list_for(std::span<const T> items) const {
    if (items.empty()) return empty_list();
    const std::uint64_t n = appended_rows_.len();
    if (n > 0) {
      if (const List* last = appended_rows_.get(n - 1);
          last != nullptr && (*last)->size() == items.size() &&
          std::memcmp((*last)->data(), items.data(), items.size() * sizeof(T)) == 0) {
        return *last;
      }
    }
    return SharedList<T>::make(items);
  }
  bool zero_copy() const noexcept {
    return shared_base_ && shared_base_->layout == SharedPackedLayout::Offsets && appended_rows_.len() == 0 &&
           replaced_rows_.len() == 0;
  }

  PersistentMap<List> replaced_rows_;
  std::uint64_t value_count_ = 0;
  std::uint64_t delta_value_count_ = 0;
  types::OnceCache<FlatLists<T>> flat_;
  PagedVec<List> appended_rows_;
  std::optional<SharedPackedBase<T>> shared_base_;
};

}  // namespace qv::graph
