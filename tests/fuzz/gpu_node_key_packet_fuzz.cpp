// Node key lookup words as the device writes them (per table slot a member
// row, the group's first row and size; per node row its slot; per asked
// value its slot), read back by the host's decoder against fixed columns.
// The first input byte's low bits put the right words of each region in
// place, so that the fuzzer reaches the regions behind them; the rest fills
// the regions in turn (a short input leaves them short). Any input gives
// answers or an error, never a crash; every answer found names rows that
// hold the asked value, ascending.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/node_key_lookup.h"

namespace {

using namespace qv;
using gpu::kNodeKeyNone;

struct Fixed {
  std::vector<std::uint8_t> active{1, 1, 1, 0, 1, 1, 1, 1}, layers{0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<std::uint8_t> label{1, 1, 1, 1, 1, 0, 1, 1};
  std::vector<std::int64_t> values{4, 9, 4, 4, 9, 2, 0, 17};
  std::vector<std::uint8_t> validity{1, 1, 1, 1, 1, 1, 0, 1};
  std::vector<std::int64_t> queries{4, 9, 2, 17, 0, 5};
  gpu::NodeKeyColumns columns;
  std::vector<std::uint32_t> table, first, sizes, row_slot, query_slot;
};

const Fixed& fixed() {
  static const Fixed* f = [] {
    auto* f = new Fixed;
    f->columns = {f->values.size(), 0x01, f->active, f->layers, {f->label}, f->values, f->validity};
    const std::uint64_t slots = gpu::node_key_slots(f->values.size()), mask = slots - 1;
    f->table.assign(slots, kNodeKeyNone);
    f->first.assign(slots, kNodeKeyNone);
    f->sizes.assign(slots, 0);
    f->row_slot.assign(f->values.size(), kNodeKeyNone);
    const auto slot_of = [&](std::int64_t v) {
      std::uint64_t s = gpu::node_key_home(v, mask);
      while (f->table[s] != kNodeKeyNone && f->values[f->table[s]] != v) s = (s + 1) & mask;
      return s;
    };
    for (std::uint32_t r = 0; r < f->values.size(); ++r) {
      if (f->active[r] != 1 || f->layers[r] != 0 || f->label[r] != 1 || f->validity[r] != 1) continue;
      const std::uint64_t s = slot_of(f->values[r]);
      if (f->table[s] == kNodeKeyNone) f->table[s] = f->first[s] = r;
      ++f->sizes[s];
      f->row_slot[r] = static_cast<std::uint32_t>(s);
    }
    for (std::int64_t v : f->queries) {
      const std::uint64_t s = slot_of(v);
      f->query_slot.push_back(f->table[s] == kNodeKeyNone ? kNodeKeyNone : static_cast<std::uint32_t>(s));
    }
    return f;
  }();
  return *f;
}

// Up to `count` words from the input, consumed.
std::vector<std::uint32_t> take(const std::uint8_t*& data, std::size_t& size, std::size_t count) {
  std::vector<std::uint32_t> out(std::min(size / 4, count));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * 4);
  data += out.size() * 4;
  size -= out.size() * 4;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  ++data, --size;
  std::vector<std::uint32_t> table = take(data, size, f.table.size());
  std::vector<std::uint32_t> first = take(data, size, f.first.size());
  std::vector<std::uint32_t> sizes = take(data, size, f.sizes.size());
  std::vector<std::uint32_t> row_slot = take(data, size, f.row_slot.size());
  std::vector<std::uint32_t> query_slot = take(data, size, f.query_slot.size());
  if (flags & 1) table = f.table;
  if (flags & 2) first = f.first;
  if (flags & 4) sizes = f.sizes;
  if (flags & 8) row_slot = f.row_slot;
  if (flags & 16) query_slot = f.query_slot;
  auto decoded = gpu::decode_node_key_lookup(f.columns, f.queries, {table, first, sizes, row_slot, query_slot});
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->matches.size() == f.queries.size());
  for (std::size_t i = 0; i < f.queries.size(); ++i) {
    const gpu::NodeKeyMatch m = decoded->matches[i];
    if (m.first == kNodeKeyNone) {
      QV_FUZZ_CHECK(m.count == 0);
      continue;
    }
    QV_FUZZ_CHECK(m.count >= 1 && m.first < f.values.size() && f.values[m.first] == f.queries[i]);
    const auto rows = decoded->rows_of(i);
    QV_FUZZ_CHECK(rows.size() == m.count && rows.front() == m.first);
    for (std::size_t j = 0; j < rows.size(); ++j)
      QV_FUZZ_CHECK(rows[j] < f.values.size() && f.values[rows[j]] == f.queries[i] &&
                    (j == 0 || rows[j - 1] < rows[j]));
  }
  return 0;
}
