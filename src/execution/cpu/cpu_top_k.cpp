#include "execution/cpu/cpu_top_k.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "execution/cpu/cpu_pipeline_readers.h"
#include "graph/columns/typed_column.h"

namespace qv::execution {
namespace {

using types::Result;

constexpr std::uint64_t kPollRows = 4096;

// Byte-wise order of two texts: the first differing byte, else the length.
int compare_texts(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (b.size() < a.size() ? 1 : 0);
}

// A text's code for the pass: its first seven bytes, then its length where
// it has at most seven (0xFF for a longer one). Codes that differ order as
// the texts do (a proper prefix is shorter, so less); equal codes with a
// length byte are equal texts.
std::uint64_t text_code(std::string_view t) noexcept {
  unsigned char bytes[8] = {};
  if (!t.empty()) std::memcpy(bytes, t.data(), t.size() < 7 ? t.size() : 7);
  bytes[7] = t.size() <= 7 ? static_cast<unsigned char>(t.size()) : 0xFF;
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// One ORDER BY key over a typed column of the base graph.
struct Key {
  enum class Kind : std::uint8_t { Absent, Integer, Float, Boolean, String };
  Kind kind = Kind::Absent;
  bool descending = false;
  bool nulls_first = false;
  std::uint64_t invert = 0;  // all ones when descending
  graph::PagedLookup<std::int64_t> integers;
  graph::PagedLookup<double> floats;
  graph::PagedLookup<bool> booleans;
  graph::PagedLookup<std::uint32_t> ids;
  ValidityTable validity;
  const graph::Dictionary* strings = nullptr;
  // Codes of every dictionary id, when the dictionary is no larger than the
  // rows; an id whose text does not resolve is marked unreadable.
  std::vector<std::uint64_t> text_codes;
  std::vector<std::uint8_t> unreadable;
  mutable bool failed = false;  // a read the exact order could not make

  std::uint64_t null_code() const noexcept { return sort_null_code(nulls_first); }

  // Whether two rows with this code are equal under the key without a look
  // at their values: not where a null may share the code (the two ends), nor
  // for a text longer than its code holds.
  bool settles_tie(std::uint64_t code) const noexcept {
    if (kind == Kind::Absent) return true;
    if (code == 0 || code == UINT64_MAX) return false;
    return kind != Kind::String || ((code ^ invert) & 0xFF) != 0xFF;
  }

  // False where the row's value cannot be read.
  [[gnu::always_inline]] bool code(std::uint32_t row, std::uint64_t& out) const noexcept {
    if (kind == Kind::Absent || !validity.is_set(row)) {
      out = null_code();
      return true;
    }
    switch (kind) {
      case Kind::Integer: {
        const std::int64_t* v = integers.get(row);
        if (v == nullptr) return false;
        out = sort_integer_code(*v) ^ invert;
        return true;
      }
      case Kind::Float: {
        const double* v = floats.get(row);
        if (v == nullptr) return false;
        out = sort_float_code(*v) ^ invert;
        return true;
      }
      case Kind::Boolean: {
        const bool* v = booleans.get(row);
        if (v == nullptr) return false;
        out = (*v ? 1 : 0) ^ invert;
        return true;
      }
      case Kind::String: {
        const std::uint32_t* id = ids.get(row);
        if (id == nullptr) return false;
        if (!text_codes.empty()) {
          if (*id >= text_codes.size() || unreadable[*id] != 0) return false;
          out = text_codes[*id] ^ invert;
          return true;
        }
        const std::optional<std::string_view> text = strings->resolve(*id);
        if (!text) return false;
        out = text_code(*text) ^ invert;
        return true;
      }
      case Kind::Absent: break;
    }
    return false;
  }

  std::optional<std::string_view> text(std::uint32_t row) const noexcept {
    const std::uint32_t* id = ids.get(row);
    if (id == nullptr) return std::nullopt;
    return strings->resolve(*id);
  }

  // The key's exact order of two rows, nulls placed as asked.
  int order(std::uint32_t a, std::uint32_t b) const noexcept {
    if (kind == Kind::Absent) return 0;
    const bool pa = validity.is_set(a), pb = validity.is_set(b);
    if (!pa || !pb) {
      if (pa == pb) return 0;
      return (!pa) == nulls_first ? -1 : 1;
    }
    int c = 0;
    const auto both = [&](const auto& table, auto compare) {
      const auto* x = table.get(a);
      const auto* y = table.get(b);
      if (x == nullptr || y == nullptr) {
        failed = true;
        return 0;
      }
      return compare(*x, *y);
    };
    const auto plain = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (kind) {
      case Kind::Integer: c = both(integers, plain); break;
      case Kind::Boolean: c = both(booleans, plain); break;
      case Kind::Float:
        c = both(floats, [](double x, double y) {
          const bool nx = std::isnan(x), ny = std::isnan(y);
          if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);  // NaN greatest
          return x < y ? -1 : (y < x ? 1 : 0);                // -0.0 equals 0.0
        });
        break;
      case Kind::String: {
        const std::optional<std::string_view> x = text(a), y = text(b);
        if (!x || !y) {
          failed = true;
          return 0;
        }
        c = compare_texts(*x, *y);
        break;
      }
      case Kind::Absent: break;
    }
    return descending ? -c : c;
  }
};

// The key of `o`, or none where its column is not one the pass reads.
bool build_key(const ResidentReference& r, const ResidentNodeOrder& o, Key& k) {
  const graph::PropertyColumns& columns = r.base().node_properties;
  if (o.binding.kind != ResidentNodeBinding::Kind::Start || columns.is_mixed(o.property)) return false;
  k.descending = o.descending;
  k.nulls_first = o.nulls_first;
  k.invert = o.descending ? UINT64_MAX : 0;
  const graph::TypedColumn* c = columns.column(o.property);
  if (c == nullptr) {
    k.kind = Key::Kind::Absent;  // every row's value is null
    return true;
  }
  const auto take = [&](const auto& column, auto& table, Key::Kind kind) {
    table.build(column.values);
    k.validity.build(column.validity);
    k.kind = kind;
  };
  switch (c->kind()) {
    case graph::ColumnKind::Integer:
      take(std::get<graph::IntegerColumn>(c->storage()), k.integers, Key::Kind::Integer);
      return true;
    case graph::ColumnKind::Float:
      take(std::get<graph::FloatColumn>(c->storage()), k.floats, Key::Kind::Float);
      return true;
    case graph::ColumnKind::Boolean:
      take(std::get<graph::BooleanColumn>(c->storage()), k.booleans, Key::Kind::Boolean);
      return true;
    case graph::ColumnKind::String:
      take(std::get<graph::StringColumn>(c->storage()), k.ids, Key::Kind::String);
      k.strings = &columns.strings();
      return true;
    default: return false;
  }
}

Result<void> build_text_codes(Key& k, std::uint64_t rows, const types::CancellationToken& cancel) {
  const std::uint64_t n = k.strings->size();
  if (n == 0 || n > rows || n > UINT32_MAX) return {};
  k.text_codes.assign(n, 0);
  k.unreadable.assign(n, 0);
  for (std::uint64_t id = 0; id < n; ++id) {
    if (id % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::optional<std::string_view> text = k.strings->resolve(static_cast<std::uint32_t>(id));
    if (text) k.text_codes[id] = text_code(*text);
    else k.unreadable[id] = 1;
  }
  return {};
}

}  // namespace

Result<std::optional<CpuTopK>> cpu_label_top_k(const ResidentReference& r, const ResidentNodePipelineRequest& q,
                                               const types::CancellationToken& cancel) {
  using Out = std::optional<CpuTopK>;
  if (q.hop_count() != 0 || q.correlated_optional || q.mutation || q.initial_optional || q.value_matrix ||
      q.relationship_null_filter || !q.property_filters.empty() || q.labels.empty() || q.orders.empty() ||
      q.limit == kResidentNoLimit || !r.node_overlay.empty() || r.node_count > UINT32_MAX)
    return Out();
  std::uint64_t keep = 0;
  if (__builtin_add_overflow(q.offset, q.limit, &keep) || keep > 65536 || keep * 8 > r.node_count) return Out();
  const graph::GraphSnapshot& g = r.base();
  const graph::PropertyColumns& columns = g.node_properties;
  for (const ResidentI64Predicate& p : q.predicates)
    if (p.binding.kind != ResidentNodeBinding::Kind::Start) return Out();
  if (!q.predicates.empty() && !columns.is_mixed(q.predicates[0].property)) {
    // The staged path refuses a first predicate over a column of another
    // kind before it reads a row.
    const graph::TypedColumn* c = columns.column(q.predicates[0].property);
    if (c != nullptr && c->kind() != graph::ColumnKind::Integer) return Out();
  }
  std::vector<IntegerReader> readers(q.predicates.size());
  for (std::size_t j = 0; j < readers.size(); ++j) {
    readers[j].build(r, q.predicates[j].property);
    if (!readers[j].direct()) return Out();
  }
  std::vector<Key> keys(q.orders.size());
  for (std::size_t j = 0; j < keys.size(); ++j)
    if (!build_key(r, q.orders[j], keys[j])) return Out();
  if (keys[0].kind == Key::Kind::String) QV_CHECK(build_text_codes(keys[0], r.node_count, cancel));

  LabelLists lists;
  lists.build(g);
  const std::uint8_t layers = q.layers.bits;
  const std::uint64_t live_rows = g.node_live.size(), layer_rows = g.node_layers.size();

  // The first keys' codes ride with the row, so that most comparisons of
  // two rows read no column.
  constexpr std::size_t kLanes = 4;
  const std::size_t lanes = std::min(keys.size(), kLanes);
  struct Entry {
    std::uint64_t codes[kLanes];
    std::uint32_t row;
  };
  // Rows ascend, so the stream position tie-break is the row's.
  const auto less = [&](const Entry& a, const Entry& b) {
    for (std::size_t j = 0; j < lanes; ++j) {
      if (a.codes[j] != b.codes[j]) return a.codes[j] < b.codes[j];
      if (!keys[j].settles_tie(a.codes[j])) {
        const int c = keys[j].order(a.row, b.row);
        if (c != 0) return c < 0;
      }
    }
    for (std::size_t j = lanes; j < keys.size(); ++j) {
      const int c = keys[j].order(a.row, b.row);
      if (c != 0) return c < 0;
    }
    return a.row < b.row;
  };
  // The entry of a row whose first code is known; false at a read the pass
  // cannot make.
  const auto entry_of = [&](std::uint32_t row, std::uint64_t lead, Entry& e) {
    e.row = row;
    e.codes[0] = lead;
    for (std::size_t j = 1; j < lanes; ++j)
      if (!keys[j].code(row, e.codes[j])) return false;
    return true;
  };
  std::vector<Entry> heap;  // a max-heap of the best `keep` rows
  heap.reserve(keep + 1);
  // A row whose first key's code is above the worst kept row's cannot
  // enter: most rows are decided by one column read, before their labels,
  // layers or predicates are looked at.
  std::uint64_t threshold = keep == 0 ? 0 : UINT64_MAX;
  bool unreadable = false;
  // A row that may enter: visibility, the predicates, then the heap. False
  // at a read the pass cannot make.
  const auto visit = [&](std::uint32_t row, std::uint64_t code) {
    if (keep == 0) return true;
    Entry e{};
    const bool full = heap.size() == keep;
    // A row that ties the worst kept row's first code and is not before it
    // is out before its visibility is looked at.
    if (full) {
      if (!entry_of(row, code, e)) return false;
      if (!less(e, heap.front())) return true;
    }
    if (row >= live_rows || (g.node_live[row] & 1) == 0) return true;
    const std::uint8_t layer = row < layer_rows ? static_cast<std::uint8_t>(g.node_layers[row]) : 255;
    if (layer >= 8 || ((layers >> layer) & 1) == 0 || !lists.has_all(row, q.labels)) return true;
    for (std::size_t j = 0; j < readers.size(); ++j) {
      std::int64_t v = 0;
      const IntegerReader::Status st = readers[j].read(row, v);
      if (st == IntegerReader::Absent) return true;
      if (st != IntegerReader::Present) return false;
      if (!compare_i64(v, q.predicates[j].operation, q.predicates[j].operand)) return true;
    }
    if (full) {
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end(), less);
    } else {
      if (!entry_of(row, code, e)) return false;
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end(), less);
    }
    if (heap.size() == keep) threshold = heap.front().codes[0];
    return true;
  };
  // Rows [from, to) one at a time, through the key's own reads.
  const auto scan_rows = [&](std::uint64_t from, std::uint64_t to, auto&& lead) {
    for (std::uint64_t row = from; row < to; ++row) {
      const auto row32 = static_cast<std::uint32_t>(row);
      std::uint64_t code = 0;
      if (!lead(row32, code) || (code <= threshold && !visit(row32, code))) [[unlikely]] {
        unreadable = true;
        return;
      }
    }
  };
  // A first key read 64 rows a step: one validity word and one run of
  // stored values, the codes computed without a branch and compared with the
  // threshold as a mask, so that only the rows that may enter are visited.
  // `to_code` sets `bad` for a value whose code it cannot give; a step whose
  // values are not one stored run, or that has such a value, goes row by row.
  const auto scan_blocks = [&](const auto& table, auto to_code, auto&& lead) -> Result<void> {
    const Key& k = keys[0];
    const std::uint64_t null = k.null_code();
    const std::uint64_t invert = k.invert;
    std::uint64_t codes[64];
    for (std::uint64_t base = 0; base < r.node_count && !unreadable; base += 64) {
      if (base % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint64_t span = std::min<std::uint64_t>(64, r.node_count - base);
      const std::uint64_t bits = k.validity.bits(base / 64);
      std::uint64_t stored = 0;
      const auto* values = table.run(base, stored);
      if (values == nullptr || stored < span) {
        scan_rows(base, base + span, lead);
        continue;
      }
      bool bad = false;
      const std::uint64_t limit = threshold;
      std::uint64_t may = 0;
      for (std::uint64_t j = 0; j < span; ++j) {
        const std::uint64_t present = (bits >> j) & 1;
        const std::uint64_t code = present != 0 ? to_code(values[j], present, bad) ^ invert : null;
        codes[j] = code;
        may |= static_cast<std::uint64_t>(code <= limit) << j;
      }
      if (bad) {
        scan_rows(base, base + span, lead);
        continue;
      }
      while (may != 0) {
        const auto j = static_cast<std::uint64_t>(std::countr_zero(may));
        may &= may - 1;
        // The threshold only falls as rows enter.
        if (codes[j] <= threshold && !visit(static_cast<std::uint32_t>(base + j), codes[j])) [[unlikely]] {
          unreadable = true;
          break;
        }
      }
    }
    return {};
  };
  const Key& first = keys[0];
  const auto lead = [&](std::uint32_t row, std::uint64_t& c) { return first.code(row, c); };
  switch (first.kind) {
    case Key::Kind::Integer:
      QV_CHECK(scan_blocks(
          first.integers, [](std::int64_t v, std::uint64_t, bool&) { return sort_integer_code(v); }, lead));
      break;
    case Key::Kind::Float:
      QV_CHECK(scan_blocks(
          first.floats, [](double v, std::uint64_t, bool&) { return sort_float_code(v); }, lead));
      break;
    case Key::Kind::String:
      if (!first.text_codes.empty()) {
        const std::uint64_t* table = first.text_codes.data();
        const std::uint8_t* unreadable_ids = first.unreadable.data();
        const std::uint64_t ids = first.text_codes.size();
        QV_CHECK(scan_blocks(
            first.ids,
            [&](std::uint32_t id, std::uint64_t present, bool& bad) {
              const bool inside = id < ids;
              const std::uint32_t at = inside ? id : 0;
              bad |= present != 0 && (!inside || unreadable_ids[at] != 0);
              return table[at];
            },
            lead));
        break;
      }
      [[fallthrough]];
    default:
      for (std::uint64_t base = 0; base < r.node_count && !unreadable; base += kPollRows) {
        if (cancel.is_cancelled()) return types::fail(backend_cancelled());
        scan_rows(base, std::min(base + kPollRows, r.node_count), lead);
      }
      break;
  }
  if (unreadable) return Out();
  for (const Key& k : keys)
    if (k.failed) return Out();
  std::sort_heap(heap.begin(), heap.end(), less);
  for (const Key& k : keys)
    if (k.failed) return Out();
  CpuTopK out;
  out.kept = heap.size();
  const std::uint64_t skip = std::min<std::uint64_t>(q.offset, heap.size());
  out.rows.reserve(heap.size() - skip);
  for (std::size_t i = skip; i < heap.size(); ++i) out.rows.push_back(heap[i].row);
  return Out(std::move(out));
}

}  // namespace qv::execution
