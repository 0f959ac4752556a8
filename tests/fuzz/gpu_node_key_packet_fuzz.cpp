// Node key lookup words as the device writes them (per table slot a member
// row, the group's first row and size; per node row its slot; per asked
// value its slot), read back by the host's decoder against fixed columns.
// The first input byte's low bits put the right words of each region in
// place, so that the fuzzer reaches the regions behind them; the rest fills
// the regions in turn (a short input leaves them short). Bit 5 makes the
// rows hold texts (values their bytes' hashes, taken from a dictionary);
// bit 6 then takes the rows' dictionary ids and the dictionary's offsets
// from the input too, ahead of the words. Bit 7 (over bits 5 and 6) makes
// the rows hold floats (values their equality classes' words) and cuts the
// answers to the asked numbers; under it, bits 5 and 6 damage row 0's
// flag (1), layer (2) or label byte (3), which the right words mark. Any
// input gives answers or an error, never a crash; every answer found names
// rows that hold the asked value, ascending; damaged rows are refused.

#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "gpu/metal/node_key_lookup.h"

namespace {

using namespace qv;
using gpu::kNodeKeyNone;

struct Fixed {
  std::vector<std::int64_t> bits;                    // the rows' floats, in the float mode
  std::vector<execution::ResidentMatchKey> numbers;  // the keys asked there
  std::vector<std::uint8_t> active{1, 1, 1, 0, 1, 1, 1, 1}, layers{0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<std::uint8_t> label{1, 1, 1, 1, 1, 0, 1, 1};
  std::vector<std::int64_t> values{4, 9, 4, 4, 9, 2, 0, 17};
  std::vector<std::uint8_t> validity{1, 1, 1, 1, 1, 1, 0, 1};
  std::vector<std::int64_t> queries{4, 9, 2, 17, 0, 5};
  gpu::NodeKeyColumns columns;
  std::vector<std::uint32_t> table, first, sizes, row_slot, query_slot;
};

// The rows' texts: "ann", "anna", "ann", "ann", "anna", "", none, "\u65e5"
// (dictionary ids into "ann", "anna", "", "\u65e5"); asked the same in
// turn, then "an".
const std::vector<std::uint32_t> kTextIds{0, 1, 0, 0, 1, 2, 0, 3};
const std::vector<std::uint32_t> kTextOffsets{0, 3, 7, 7, 10};
const std::string kTextBytes = "annanna\u65e5";

std::span<const std::uint8_t> text_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kTextBytes.data()), kTextBytes.size()};
}

// The rows' floats: 0.5, -0.0, the whole float of 0.5's bits (0.5's
// word), 0.0 (dead), 0.5 (another layer), inf, NaN, 0.0; asked 0.5, that
// whole float's integer, 0, inf, 1 and -inf.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kFloats[] = {0.5,
                          -0.0,
                          static_cast<double>(std::bit_cast<std::int64_t>(0.5)),
                          0.0,
                          0.5,
                          kInf,
                          std::numeric_limits<double>::quiet_NaN(),
                          0.0};

enum class Rows { Integers, Texts, Floats };

enum class Damage { None, Flag, Layer, Label };

const Fixed& fixed(Rows kind, Damage damage) {
  static const auto make = [](Rows k, Damage d) {
    auto* f = new Fixed;
    const bool t = k == Rows::Texts;
    if (d == Damage::Flag) f->active[0] = 2;
    if (d == Damage::Layer) f->layers[0] = 3;
    if (d == Damage::Label) f->label[0] = 2;
    if (k == Rows::Floats) {
      for (const double d : kFloats) f->bits.push_back(std::bit_cast<std::int64_t>(d));
      const gpu::NodeKeyFloatValues v = gpu::node_key_float_values({f->bits, f->validity}, f->bits.size());
      f->values = v.words;
      f->validity = v.held;
      f->numbers = {0.5, std::bit_cast<std::int64_t>(0.5), std::int64_t{0}, kInf, std::int64_t{1}, -kInf};
      for (std::size_t i = 0; i < f->queries.size(); ++i) f->queries[i] = *gpu::node_key_number_word(f->numbers[i]);
    }
    if (t) {
      f->values = *gpu::node_key_text_values({kTextIds, f->validity, kTextOffsets, text_bytes()}, f->values.size());
      const char* const asked[] = {"ann", "anna", "", "\u65e5", "x", "an"};
      for (std::size_t i = 0; i < f->queries.size(); ++i) f->queries[i] = gpu::node_key_text_hash(asked[i]);
    }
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
    if (d != Damage::None) f->row_slot[0] = gpu::kNodeKeyDamaged;
    return f;
  };
  static const Fixed* by_integer = make(Rows::Integers, Damage::None);
  static const Fixed* by_text = make(Rows::Texts, Damage::None);
  static const Fixed* by_float[] = {make(Rows::Floats, Damage::None), make(Rows::Floats, Damage::Flag),
                                    make(Rows::Floats, Damage::Layer), make(Rows::Floats, Damage::Label)};
  return kind == Rows::Floats ? *by_float[static_cast<int>(damage)] : kind == Rows::Texts ? *by_text : *by_integer;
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
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const bool floats = (flags & 128) != 0;
  const auto damage = floats ? static_cast<Damage>((flags >> 5) & 3) : Damage::None;
  const Fixed& f = fixed(floats ? Rows::Floats : (flags & 32) != 0 ? Rows::Texts : Rows::Integers, damage);
  ++data, --size;
  if (!floats && (flags & 96) == 96) {
    // Ids and offsets as the image might hold them: values or a refusal.
    const std::vector<std::uint32_t> ids = take(data, size, kTextIds.size());
    const std::vector<std::uint32_t> offsets = take(data, size, kTextOffsets.size());
    auto values = gpu::node_key_text_values({ids, f.validity, offsets, text_bytes()}, f.values.size());
    if (values) {
      QV_FUZZ_CHECK(values->size() == f.values.size());
      for (std::size_t r = 0; r < values->size(); ++r)
        QV_FUZZ_CHECK((r < ids.size() && f.validity[r] != 0) || (*values)[r] == 0);
    }
  }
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
  if (damage != Damage::None) QV_FUZZ_CHECK(!decoded);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->matches.size() == f.queries.size());
  if (floats) {
    // The rows cut to each asked number hold a float equal to it.
    const std::vector<std::uint8_t> all(f.bits.size(), 1);
    const gpu::NodeKeyAnswers cut = gpu::cut_node_key_floats(*decoded, f.numbers, {f.bits, all});
    QV_FUZZ_CHECK(cut.matches.size() == f.numbers.size());
    for (std::size_t i = 0; i < f.numbers.size(); ++i) {
      const auto rows = cut.rows_of(i);
      QV_FUZZ_CHECK(rows.size() <= decoded->matches[i].count);
      for (std::size_t j = 0; j < rows.size(); ++j) {
        const auto key = execution::exact_float_key(std::bit_cast<double>(f.bits[rows[j]]));
        QV_FUZZ_CHECK(key && *key == f.numbers[i] && (j == 0 || rows[j - 1] < rows[j]));
      }
    }
  }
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
