#include "gpu/metal/node_key_lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/node_key_pipelines.h"
#include "graph/index/index_key.h"
#include "types/document.h"
#include "types/mutex.h"
#include "types/parallel.h"
#include "types/parallel_first_fault.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace node_key_lookup {

constexpr std::uint64_t kGrain = 16384;

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, "{}", message); }

// The fault at the lowest position among blocks checked side by side, so
// the error is the one a pass in order meets first.
template <typename Check>
const char* first_fault(std::uint64_t count, const Check& check) {
  return types::first_fault_of(count, kGrain, check);
}

constexpr unsigned kMaxLayer = 2;
constexpr const char* kDamaged = "node key lookup met a damaged node flag, layer or label";
constexpr const char* kUnmarked = "node key lookup left a damaged node flag, layer or label unmarked";

// Whether row `r` holds a flag or label byte other than 0 or 1, or a layer
// past the last, as the kernels read them (every byte inside its column).
bool damaged(const NodeKeyColumns& c, std::uint64_t r) {
  if (r >= c.node_count) return false;
  if ((r < c.active.size() && c.active[r] > 1) || (r < c.layers.size() && c.layers[r] > kMaxLayer)) return true;
  for (const auto& bitmap : c.labels)
    if (r < bitmap.size() && bitmap[r] > 1) return true;
  return false;
}

// A candidate row of an undamaged image.
bool eligible(const NodeKeyColumns& c, std::uint64_t r) {
  if (r >= c.node_count || damaged(c, r)) return false;
  const bool live = r < c.active.size() && c.active[r] == 1;
  if (!live || r >= c.layers.size() || ((c.read_layers >> c.layers[r]) & 1u) == 0) return false;
  if (r >= c.values.size() || r >= c.validity.size() || c.validity[r] == 0) return false;
  for (const auto& bitmap : c.labels)
    if (r >= bitmap.size() || bitmap[r] == 0) return false;
  return true;
}

// The kernels' argument records, word for word as they read them.
struct EligibleArgs {
  std::uint64_t node_count, active_count, layer_count, value_count, validity_count;
  std::uint32_t layers, pad;
};
struct LabelArgs {
  std::uint64_t node_count, bitmap_count;
};
struct TableArgs {
  std::uint64_t node_count, table_mask, value_count, query_count;
};
struct MixedArgs {
  std::uint64_t node_count, span_count, payload_count, validity_count;
};
struct FloatArgs {
  std::uint64_t node_count, value_count, validity_count;
};
struct TextArgs {
  std::uint64_t node_count, id_count, validity_count, entry_count, byte_count;
};
struct BooleanArgs {
  std::uint64_t node_count, value_count, validity_count;
};
struct IndexArgs {
  std::uint64_t key_count, byte_count, query_count, fence_count, block;
};
struct IndexTextArgs {
  std::uint64_t key_count, byte_count, query_count, text_byte_count, fence_count, block, slot_count;
};
// One block's first key as the search kernels read it (QvKeyFence).
struct IndexFence {
  std::uint64_t word = 0;
  std::uint32_t kind = 0, decoded = 0;
};
static_assert(sizeof(IndexFence) == 16);

// Whether `held` is `v`'s shortest varint, as the index's encoder writes it.
bool minimal_varint(std::uint64_t v, std::span<const std::uint8_t> held) {
  std::size_t i = 0;
  for (; v >= 0x80; v >>= 7, ++i)
    if (i >= held.size() || held[i] != static_cast<std::uint8_t>(v | 0x80)) return false;
  return i + 1 == held.size() && held[i] == static_cast<std::uint8_t>(v);
}

// Where index key k sorts against the String `text`: -1 below, 0 equal, 1
// above, kind first, then bytewise, a prefix first; none where its bytes
// are not the form the encoder writes.
std::optional<int> index_text_order(const NodeKeyIndexImage& x, std::uint64_t k, std::string_view text) {
  if (k + 1 >= x.key_offsets.size()) return std::nullopt;
  const std::uint32_t begin = x.key_offsets[k], end = x.key_offsets[k + 1];
  if (begin >= end || end > x.key_bytes.size()) return std::nullopt;
  const std::uint8_t kind = x.key_bytes[begin];
  if (kind >= 0x80) return std::nullopt;
  constexpr auto kString = static_cast<std::uint8_t>(graph::IndexKeyKind::String);
  if (kind != kString) return kind < kString ? -1 : 1;
  std::uint32_t i = begin + 1;
  std::uint64_t length = 0;
  for (unsigned shift = 0; i < end && shift < 35; shift += 7) {
    const std::uint8_t b = x.key_bytes[i++];
    length |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  if (length != end - i) return std::nullopt;
  const std::string_view held(reinterpret_cast<const char*>(x.key_bytes.data()) + i, length);
  // The encoder writes the kind, the length as its shortest varint, then
  // the bytes: only the length's bytes can differ from what it writes.
  if (!minimal_varint(length, x.key_bytes.subspan(begin + 1, i - begin - 1))) return std::nullopt;
  const int c = held.compare(text);
  return c < 0 ? -1 : c == 0 ? 0 : 1;
}

// Asked keys a block of the answers' check takes: each is a few cache
// misses, and a batch's keys are checked side by side.
constexpr std::uint64_t kAnswerGrain = 256;

// Each device word checked against the key before it and the key at it,
// `order(k, i)` placing key k against query i; blocks side by side, the
// error the one a check in order meets first.
template <typename Order>
Result<std::vector<std::uint32_t>> decode_lower_bounds(const NodeKeyIndexImage& index, std::size_t queries,
                                                       std::span<const std::uint32_t> lower, const Order& order) {
  if (index.key_offsets.empty() || index.posting_offsets.size() != index.key_offsets.size() || lower.size() != queries)
    return corrupt("node key index search does not fit its index");
  const std::uint64_t keys = index.key_offsets.size() - 1;
  std::vector<std::uint32_t> out(queries, kNodeKeyNone);
  const char* fault = types::first_fault_of(queries, kAnswerGrain, [&](std::uint64_t i) -> const char* {
    // The first key not below the value: the one before it is below, the
    // one at it is not.
    const std::uint64_t at = lower[i];
    if (at > keys) return "node key index search answered past the keys";
    if (at > 0) {
      const auto before = order(at - 1, i);
      if (!before) return "node key index holds a key of an unknown form";
      if (*before >= 0) return "node key index search answered a key unlike its place";
    }
    if (at == keys) return nullptr;
    const auto here = order(at, i);
    if (!here) return "node key index holds a key of an unknown form";
    if (*here < 0) return "node key index search answered a key unlike its place";
    if (*here == 0) out[i] = static_cast<std::uint32_t>(at);
    return nullptr;
  });
  if (fault) return corrupt(fault);
  return out;
}

// Where index key k sorts against the Integer `value`: -1 below, 0 equal,
// 1 above, kind first; none where its bytes are not the form the encoder
// writes (an Integer's bytes are read back and encoded again).
std::optional<int> index_key_order(const NodeKeyIndexImage& x, std::uint64_t k, std::int64_t value) {
  if (k + 1 >= x.key_offsets.size()) return std::nullopt;
  const std::uint32_t begin = x.key_offsets[k], end = x.key_offsets[k + 1];
  if (begin >= end || end > x.key_bytes.size()) return std::nullopt;
  const std::uint8_t kind = x.key_bytes[begin];
  if (kind >= 0x80) return std::nullopt;
  constexpr auto kInteger = static_cast<std::uint8_t>(graph::IndexKeyKind::Integer);
  if (kind != kInteger) return kind < kInteger ? -1 : 1;
  std::uint64_t z = 0;
  unsigned shift = 0;
  for (std::uint32_t i = begin + 1; i < end && shift < 64; ++i, shift += 7)
    z |= std::uint64_t{x.key_bytes[i] & 0x7fu} << shift;
  const auto held = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  // The encoder writes the kind, then the value's zigzag word (z itself)
  // as its shortest varint.
  if (!minimal_varint(z, x.key_bytes.subspan(begin + 1, end - begin - 1))) return std::nullopt;
  return held < value ? -1 : held == value ? 0 : 1;
}

// Each asked key's group cut to the rows `equal(i, row)` keeps. Keys are
// compared as an equivalence, so a group cut once for the key of its first
// row serves every key its first row holds.
template <typename Equal>
NodeKeyAnswers cut_groups(const NodeKeyAnswers& groups, std::size_t count, const Equal& equal) {
  NodeKeyAnswers out;
  out.matches.assign(count, NodeKeyMatch{});
  out.begins.assign(count, std::numeric_limits<std::uint64_t>::max());
  // A group of one row (most, where the keys are distinct) is that row or
  // none, side by side: its answer lists no rows and keeps no cut.
  first_fault(count, [&](std::uint64_t i) -> const char* {
    if (groups.matches[i].count == 1 && equal(i, groups.matches[i].first)) out.matches[i] = groups.matches[i];
    return nullptr;
  });
  std::unordered_map<std::uint32_t, std::pair<std::uint64_t, NodeKeyMatch>> cut;
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; i < count; ++i) {
    if (groups.matches[i].count < 2) continue;
    const std::uint32_t group = groups.matches[i].first;
    const bool first_holds = equal(i, group);
    if (const auto it = cut.find(group); it != cut.end() && first_holds) {
      out.matches[i] = it->second.second;
      out.begins[i] = it->second.first;
      continue;
    }
    kept.clear();
    for (const std::uint32_t row : groups.rows_of(i))
      if (equal(i, row)) kept.push_back(row);
    if (!kept.empty()) out.matches[i] = {kept.front(), static_cast<std::uint32_t>(kept.size())};
    if (kept.size() >= 2) {
      out.begins[i] = out.rows.size();
      out.rows.insert(out.rows.end(), kept.begin(), kept.end());
    }
    // Another key of the group's value is cut anew.
    if (first_holds) cut.emplace(group, std::pair{out.begins[i], out.matches[i]});
  }
  return out;
}

template <typename T>
std::span<const T> view_of(const BoundColumn& c) {
  return {c.data<T>(), static_cast<std::size_t>(c.count)};
}
template <typename T>
std::span<const T> words_of(const mtl::Rc<mtl::Buffer>& b, std::uint64_t count) {
  return {static_cast<const T*>(b->contents()), static_cast<std::size_t>(count)};
}

}  // namespace node_key_lookup

namespace nkl = node_key_lookup;

std::uint64_t node_key_home(std::int64_t value, std::uint64_t mask) noexcept {
  std::uint64_t z = static_cast<std::uint64_t>(value) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return (z ^ (z >> 31)) & mask;
}

std::int64_t node_key_text_hash(std::string_view text) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char b : text) h = (h ^ static_cast<std::uint8_t>(b)) * 0x100000001b3ull;
  return static_cast<std::int64_t>(h);
}

Result<std::vector<std::int64_t>> node_key_text_values(const NodeKeyTextColumns& c, std::uint64_t node_count) {
  std::vector<std::int64_t> out(node_count, 0);
  if (const char* fault = nkl::first_fault(node_count, [&](std::uint64_t r) -> const char* {
        if (r >= c.ids.size() || r >= c.validity.size() || c.validity[r] == 0) return nullptr;
        const std::uint64_t id = c.ids[r];
        if (id + 1 >= c.offsets.size()) return "node key text id lies outside the dictionary";
        const std::uint32_t begin = c.offsets[id], end = c.offsets[id + 1];
        if (begin > end || end > c.bytes.size()) return "node key text offsets lie outside the dictionary";
        out[r] =
            node_key_text_hash(std::string_view(reinterpret_cast<const char*>(c.bytes.data()) + begin, end - begin));
        return nullptr;
      }))
    return nkl::corrupt(fault);
  return out;
}

std::uint64_t node_key_slots(std::uint64_t node_count) noexcept {
  std::uint64_t slots = 16;
  while (slots <= 2 * node_count) slots *= 2;
  return slots;
}

Result<NodeKeyAnswers> decode_node_key_lookup(const NodeKeyColumns& c, std::span<const std::int64_t> queries,
                                              const NodeKeyWords& w) {
  const std::uint64_t slots = w.table.size();
  if (c.node_count >= kNodeKeyNone || slots != node_key_slots(c.node_count) || w.first.size() != slots ||
      w.sizes.size() != slots || w.row_slot.size() != c.node_count || w.query_slot.size() != queries.size())
    return nkl::corrupt("node key lookup output has the wrong length");
  const std::uint64_t mask = slots - 1;
  // Every candidate row sits in a group of its value whose smallest row is
  // at most its own; the others in none. The members are counted per slot.
  std::vector<std::atomic<std::uint32_t>> members(slots);
  if (const char* fault = nkl::first_fault(c.node_count, [&](std::uint64_t r) -> const char* {
        const std::uint32_t s = w.row_slot[r];
        if (s == kNodeKeyDamaged) return nkl::kDamaged;
        if (nkl::damaged(c, r)) return nkl::kUnmarked;
        if (!nkl::eligible(c, r)) return s == kNodeKeyNone ? nullptr : "node key lookup placed a row it may not match";
        if (s > mask) return "node key lookup left a candidate row out";
        // A row that is its group's member needs no second look.
        const std::uint32_t t = w.table[s];
        if (t != r && (!nkl::eligible(c, t) || c.values[t] != c.values[r]))
          return "node key lookup placed a row in another value's group";
        if (w.first[s] > r) return "node key lookup gave a group a first row above a member";
        members[s].fetch_add(1, std::memory_order_relaxed);
        return nullptr;
      }))
    return nkl::corrupt(fault);
  // Every group is its member's, counted and first as its members are, and
  // is reached from its value's home over full slots of other values.
  if (const char* fault = nkl::first_fault(slots, [&](std::uint64_t s) -> const char* {
        const std::uint32_t t = w.table[s];
        if (t == kNodeKeyNone)
          return w.first[s] == kNodeKeyNone && w.sizes[s] == 0 ? nullptr : "node key lookup filled an empty slot";
        if (!nkl::eligible(c, t) || w.row_slot[t] != s) return "node key lookup holds a row outside its group";
        if (w.sizes[s] != members[s].load(std::memory_order_relaxed)) return "node key lookup miscounted a group";
        const std::uint32_t f = w.first[s];
        if (f != t && (f >= c.node_count || w.row_slot[f] != s))
          return "node key lookup gave a group a first row it lacks";
        const std::int64_t value = c.values[t];
        for (std::uint64_t j = node_key_home(value, mask); j != s; j = (j + 1) & mask) {
          const std::uint32_t u = w.table[j];
          if (u == kNodeKeyNone || u >= c.values.size()) return "node key lookup hid a group behind an empty slot";
          if (c.values[u] == value) return "node key lookup holds one value in two groups";
        }
        return nullptr;
      }))
    return nkl::corrupt(fault);
  // Each answer is the checked table's: the value's group, or none when
  // the probe from its home meets an empty slot first.
  std::vector<NodeKeyMatch> out(queries.size());
  if (const char* fault = nkl::first_fault(queries.size(), [&](std::uint64_t i) -> const char* {
        const std::int64_t value = queries[i];
        std::uint64_t j = node_key_home(value, mask);
        std::uint32_t found = kNodeKeyNone;
        for (std::uint64_t probes = 0; probes <= mask && w.table[j] != kNodeKeyNone; ++probes, j = (j + 1) & mask) {
          if (c.values[w.table[j]] == value) {
            found = static_cast<std::uint32_t>(j);
            break;
          }
        }
        if (w.query_slot[i] != found) return "node key lookup answered a value unlike its table";
        if (found != kNodeKeyNone) out[i] = {w.first[found], w.sizes[found]};
        return nullptr;
      }))
    return nkl::corrupt(fault);
  NodeKeyAnswers answers;
  answers.begins.assign(queries.size(), std::numeric_limits<std::uint64_t>::max());
  // The rows of each asked group of several, gathered in one pass over the
  // checked row slots, ascending.
  std::vector<std::uint64_t> at;
  for (std::uint64_t i = 0; i < queries.size(); ++i) {
    if (out[i].count < 2) continue;
    if (at.empty()) at.assign(slots, std::numeric_limits<std::uint64_t>::max());
    const std::uint32_t s = w.query_slot[i];
    if (at[s] == std::numeric_limits<std::uint64_t>::max()) {
      at[s] = answers.rows.size();
      answers.rows.resize(answers.rows.size() + out[i].count);
    }
    answers.begins[i] = at[s];
  }
  if (!at.empty()) {
    std::vector<std::uint64_t> fill = at;
    for (std::uint64_t r = 0; r < c.node_count; ++r) {
      const std::uint32_t s = w.row_slot[r];
      if (s != kNodeKeyNone && at[s] != std::numeric_limits<std::uint64_t>::max()) answers.rows[fill[s]++] = r;
    }
  }
  answers.matches = std::move(out);
  return answers;
}

Result<NodeKeyAnswers> lookup_node_keys(const tensor::MetalDevice& device,
                                        const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
                                        const NodeKeyScope& scope, std::span<const execution::ResidentMatchKey> queries,
                                        const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const UploadedPropertyColumns& columns = image.node_properties;
  const types::PropertyId p = scope.property;
  const bool texts = columns.strings.contains(p);
  const bool floats = columns.floats.contains(p);
  const bool truths = columns.booleans.contains(p);
  // A column of several kinds, looked up where the caller admits a mix;
  // each row's kind is checked on the host below.
  const bool mixed = scope.mixed_kinds && columns.mixed.contains(p);
  if ((columns.mixed.contains(p) && !mixed) || (mixed && (texts || floats || truths || columns.integers.contains(p))) ||
      int{texts} + int{floats} + int{truths} + int{columns.integers.contains(p)} > 1 || columns.dates.contains(p) ||
      columns.local_times.contains(p) || columns.zoned_times.contains(p) || columns.local_date_times.contains(p) ||
      columns.zoned_date_times.contains(p) || columns.durations.contains(p) || columns.lists.contains(p) ||
      columns.maps.contains(p) || columns.bytes.contains(p) || columns.composite_properties.contains(p))
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal node key lookup reads integer, float, text or Boolean properties alone");
  const std::uint64_t n = image.node_count;
  if (n >= kNodeKeyNone || queries.size() >= kNodeKeyNone)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal node key lookup exceeds u32 rows");
  // The keys of the stored kind go to the device; any other equals no
  // stored value.
  std::vector<std::int64_t> sent;
  std::vector<std::uint32_t> sent_at(queries.size(), kNodeKeyNone);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (texts) {
      if (const auto* t = std::get_if<std::string>(&queries[i])) {
        sent_at[i] = static_cast<std::uint32_t>(sent.size());
        sent.push_back(node_key_text_hash(*t));
      }
    } else if (truths) {
      // A Boolean equals a Boolean alone: its value as 0 or 1.
      if (const auto* b = std::get_if<bool>(&queries[i])) {
        sent_at[i] = static_cast<std::uint32_t>(sent.size());
        sent.push_back(*b ? 1 : 0);
      }
    } else if (mixed) {
      // Every key kind may meet its own among a mix.
      sent_at[i] = static_cast<std::uint32_t>(sent.size());
      sent.push_back(node_key_mixed_word(queries[i]));
    } else if (floats) {
      // A float key is never a whole number within the integer range: it
      // may equal a stored float alone, by its bits.
      if (const auto word = node_key_number_word(queries[i])) {
        sent_at[i] = static_cast<std::uint32_t>(sent.size());
        sent.push_back(*word);
      }
    } else if (const auto* v = std::get_if<std::int64_t>(&queries[i])) {
      sent_at[i] = static_cast<std::uint32_t>(sent.size());
      sent.push_back(*v);
    }
  }
  const std::uint64_t slots = node_key_slots(n);
  const std::uint64_t q = sent.size();
  const std::uint64_t rows_bytes = (texts || floats || mixed || truths ? 13 : 5) * std::max<std::uint64_t>(n, 1);
  const execution::ScratchReservation reservation =
      QV_TRY(governor.reserve_scratch(12 * slots + rows_bytes + 12 * std::max<std::uint64_t>(q, 1)));
  auto pipelines = shaders::metal_node_key_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));

  DeviceWork work(device);
  const BoundColumn active = QV_TRY(work.column(image.node_active, tensor::DType::U8));
  const BoundColumn layers = QV_TRY(work.column(image.node_layers, tensor::DType::U8));
  // Integers are the values themselves; a text's value is its bytes' hash,
  // computed per row on the device.
  const IntegerColumn* integers = nullptr;
  if (const auto it = columns.integers.find(p); it != columns.integers.end()) integers = &it->second;
  const StringColumn* strings = nullptr;
  if (const auto it = columns.strings.find(p); it != columns.strings.end()) strings = &it->second;
  const FloatColumn* doubles = nullptr;
  if (const auto it = columns.floats.find(p); it != columns.floats.end()) doubles = &it->second;
  const BooleanColumn* flags = nullptr;
  if (const auto it = columns.booleans.find(p); it != columns.booleans.end()) flags = &it->second;
  const BoundColumn bits = QV_TRY(work.column(flags ? flags->values : std::nullopt, tensor::DType::U8));
  if (strings && !columns.dictionary) return fail(ErrorCode::Internal, "resident string column has no dictionary");
  const BoundColumn values = QV_TRY(work.column(integers  ? integers->values
                                                : doubles ? doubles->values
                                                          : std::nullopt,
                                                tensor::DType::I64));
  const BoundColumn ids = QV_TRY(work.column(strings ? strings->ids : std::nullopt, tensor::DType::U32));
  const MixedColumn* several = mixed ? &columns.mixed.at(p) : nullptr;
  const BoundColumn validity = QV_TRY(work.column(strings    ? strings->validity
                                                  : integers ? integers->validity
                                                  : doubles  ? doubles->validity
                                                  : flags    ? flags->validity
                                                  : several  ? several->validity
                                                             : std::nullopt,
                                                  tensor::DType::U8));
  const BoundColumn spans =
      QV_TRY(work.column(several ? std::optional(several->spans) : std::nullopt, tensor::DType::U32));
  const BoundColumn tagged = QV_TRY(work.column(several ? several->payload : std::nullopt, tensor::DType::U8));
  // A mixed column's numbers as the host keys them, before the run: a
  // value of another kind leaves the lookup to the host at once.
  const NodeKeyMixedColumns mixed_columns{nkl::view_of<std::uint32_t>(spans), nkl::view_of<std::uint8_t>(tagged),
                                          nkl::view_of<std::uint8_t>(validity)};
  NodeKeyFloatValues mixed_classes;
  if (mixed) mixed_classes = QV_TRY(node_key_mixed_values(mixed_columns, n));
  const BoundColumn offsets =
      QV_TRY(work.column(strings ? std::optional(columns.dictionary->offsets) : std::nullopt, tensor::DType::U32));
  const BoundColumn bytes = QV_TRY(work.column(strings ? columns.dictionary->bytes : std::nullopt, tensor::DType::U8));
  std::vector<BoundColumn> bitmaps;
  for (const types::LabelId l : scope.labels) {
    const auto it = image.label_bitmaps.find(l);
    bitmaps.push_back(QV_TRY(
        work.column(it != image.label_bitmaps.end() ? std::optional(it->second) : std::nullopt, tensor::DType::U8)));
  }
  const std::array<std::int64_t, 1> none{0};
  const mtl::Rc<mtl::Buffer> asked =
      QV_TRY(q == 0 ? work.upload(std::as_bytes(std::span(none))) : work.upload(std::as_bytes(std::span(sent))));
  const mtl::Rc<mtl::Buffer> eligible = QV_TRY(work.scratch(std::max<std::uint64_t>(n, 1)));
  const mtl::Rc<mtl::Buffer> table = QV_TRY(work.scratch(4 * slots));
  const mtl::Rc<mtl::Buffer> first = QV_TRY(work.scratch(4 * slots));
  const mtl::Rc<mtl::Buffer> sizes = QV_TRY(work.scratch(4 * slots));
  const mtl::Rc<mtl::Buffer> row_slot = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(n, 1)));
  const mtl::Rc<mtl::Buffer> query_slot = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(q, 1)));

  const auto threads = [](std::uint64_t count) { return std::max<std::uint64_t>(count, 1); };
  const std::uint64_t held = texts ? ids.count : mixed ? n : flags ? bits.count : values.count;
  const nkl::EligibleArgs e{n, active.count, layers.count, held, validity.count, scope.read_layers, 0};
  work.dispatch((*pipelines)[shaders::NodeKeyKernel::Eligible], {active, layers, validity, eligible}, e, threads(n));
  for (const BoundColumn& bitmap : bitmaps) {
    const nkl::LabelArgs a{n, bitmap.count};
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Label], {bitmap, eligible}, a, threads(n));
  }
  const nkl::TableArgs t{n, slots - 1, texts || mixed || flags ? n : values.count, q};
  work.dispatch((*pipelines)[shaders::NodeKeyKernel::Clear], {table, first, sizes}, t, slots);
  if (texts) {
    const mtl::Rc<mtl::Buffer> hashed = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(n, 1)));
    const nkl::TextArgs a{n, ids.count, validity.count, offsets.count, bytes.count};
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Text], {ids, validity, offsets, bytes, hashed}, a, threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Insert], {hashed, eligible, table, first, sizes, row_slot}, t,
                  threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Probe], {asked, hashed, table, query_slot}, t, threads(q));
  } else if (mixed) {
    // Each row's number as its class, after the labels' tests.
    const mtl::Rc<mtl::Buffer> classed = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(n, 1)));
    const nkl::MixedArgs a{n, spans.count, tagged.count, validity.count};
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Mixed], {spans, tagged, validity, eligible, classed}, a,
                  threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Insert], {classed, eligible, table, first, sizes, row_slot}, t,
                  threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Probe], {asked, classed, table, query_slot}, t, threads(q));
  } else if (flags) {
    // Each row's Boolean as 0 or 1, after the labels' tests.
    const mtl::Rc<mtl::Buffer> classed = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(n, 1)));
    const nkl::BooleanArgs a{n, bits.count, validity.count};
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Boolean], {bits, validity, eligible, classed}, a, threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Insert], {classed, eligible, table, first, sizes, row_slot}, t,
                  threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Probe], {asked, classed, table, query_slot}, t, threads(q));
  } else if (floats) {
    // Each row's float as its equality class, after the labels' tests: a
    // NaN leaves the candidates.
    const mtl::Rc<mtl::Buffer> classed = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(n, 1)));
    const nkl::FloatArgs a{n, values.count, validity.count};
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Float], {values, validity, eligible, classed}, a, threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Insert], {classed, eligible, table, first, sizes, row_slot}, t,
                  threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Probe], {asked, classed, table, query_slot}, t, threads(q));
  } else {
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Insert], {values, eligible, table, first, sizes, row_slot}, t,
                  threads(n));
    work.dispatch((*pipelines)[shaders::NodeKeyKernel::Probe], {asked, values, table, query_slot}, t, threads(q));
  }
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());

  NodeKeyColumns c;
  c.node_count = n;
  c.read_layers = scope.read_layers;
  c.active = nkl::view_of<std::uint8_t>(active);
  c.layers = nkl::view_of<std::uint8_t>(layers);
  for (const BoundColumn& bitmap : bitmaps) c.labels.push_back(nkl::view_of<std::uint8_t>(bitmap));
  c.validity = nkl::view_of<std::uint8_t>(validity);
  // A text's words are checked against the hashes of the image's own texts,
  // computed here, never against the device's.
  const NodeKeyTextColumns text{nkl::view_of<std::uint32_t>(ids), c.validity, nkl::view_of<std::uint32_t>(offsets),
                                nkl::view_of<std::uint8_t>(bytes)};
  std::vector<std::int64_t> hashes;
  // A float's likewise against the host's own keys of the image's floats.
  const NodeKeyFloatColumns float_columns{nkl::view_of<std::int64_t>(values), c.validity};
  NodeKeyFloatValues classes;
  if (flags) {
    // A Boolean's words against the image's own bytes.
    classes = QV_TRY(node_key_boolean_values({nkl::view_of<std::uint8_t>(bits), c.validity}, n));
    c.values = classes.words;
    c.validity = classes.held;
  } else if (texts) {
    hashes = QV_TRY(node_key_text_values(text, n));
    c.values = hashes;
  } else if (floats) {
    classes = node_key_float_values(float_columns, n);
    c.values = classes.words;
    c.validity = classes.held;
  } else if (mixed) {
    c.values = mixed_classes.words;
    c.validity = mixed_classes.held;
  } else {
    c.values = nkl::view_of<std::int64_t>(values);
  }
  const NodeKeyWords words{nkl::words_of<std::uint32_t>(table, slots), nkl::words_of<std::uint32_t>(first, slots),
                           nkl::words_of<std::uint32_t>(sizes, slots), nkl::words_of<std::uint32_t>(row_slot, n),
                           nkl::words_of<std::uint32_t>(query_slot, q)};
  NodeKeyAnswers raw = QV_TRY(decode_node_key_lookup(c, sent, words));

  // A text's group shares a hash, not always a text: cut to its bytes.
  if (texts) {
    std::vector<std::string_view> asked_texts;
    asked_texts.reserve(sent.size());
    for (std::size_t i = 0; i < queries.size(); ++i)
      if (sent_at[i] != kNodeKeyNone) asked_texts.push_back(std::get<std::string>(queries[i]));
    raw = cut_node_key_texts(raw, asked_texts, text);
  } else if (floats || mixed) {
    // A group shares a word, which an integer and a float's bits (or, among
    // a mix, a text's hash) may share.
    std::vector<execution::ResidentMatchKey> asked_numbers;
    asked_numbers.reserve(sent.size());
    for (std::size_t i = 0; i < queries.size(); ++i)
      if (sent_at[i] != kNodeKeyNone) asked_numbers.push_back(queries[i]);
    raw = mixed ? cut_node_key_mixed(raw, asked_numbers, mixed_columns)
                : cut_node_key_floats(raw, asked_numbers, float_columns);
  }
  // Per asked key its answer; none for a key of another kind.
  NodeKeyAnswers out;
  out.matches.assign(queries.size(), NodeKeyMatch{});
  out.begins.assign(queries.size(), std::numeric_limits<std::uint64_t>::max());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (sent_at[i] == kNodeKeyNone) continue;
    out.matches[i] = raw.matches[sent_at[i]];
    out.begins[i] = raw.begins[sent_at[i]];
  }
  out.rows = std::move(raw.rows);
  return out;
}

Result<std::vector<std::uint32_t>> decode_node_key_index(const NodeKeyIndexImage& index,
                                                         std::span<const std::int64_t> queries,
                                                         std::span<const std::uint32_t> lower) {
  return nkl::decode_lower_bounds(index, queries.size(), lower, [&](std::uint64_t k, std::size_t i) {
    return nkl::index_key_order(index, k, queries[i]);
  });
}

Result<std::vector<std::uint32_t>> decode_node_key_index_texts(const NodeKeyIndexImage& index,
                                                               std::span<const std::string_view> queries,
                                                               std::span<const std::uint32_t> lower) {
  return nkl::decode_lower_bounds(index, queries.size(), lower, [&](std::uint64_t k, std::size_t i) {
    return nkl::index_text_order(index, k, queries[i]);
  });
}

namespace node_key_lookup {

// Keys a fence stands for: a block's offsets and bytes span a few cache
// lines, and a million keys' fences are 250 KB.
constexpr std::uint64_t kFenceBlock = 64;

// Asked values a search thread takes side by side (QV_KEY_LANES).
constexpr std::uint64_t kIndexLanes = 8;

// A search's threadgroup: no wider than its threads, so that a statement
// of a few keys (a parameter's one) runs no idle threads.
std::uint64_t search_group(std::uint64_t threads) { return std::clamp<std::uint64_t>(threads, 1, 256); }

// A text's first eight bytes, big-endian, zero past its end.
std::uint64_t text_prefix(std::span<const std::uint8_t> text) {
  std::uint64_t word = 0;
  for (std::size_t j = 0; j < 8; ++j)
    word |= std::uint64_t{j < text.size() ? text[j] : std::uint8_t{0}} << (56 - 8 * j);
  return word;
}

// Every block's first key, read as the kernels read keys: a key whose
// bytes the kernels would refuse is left undecoded, so the search meets it
// as it is. Keys of other kinds than Integer and String order by kind.
std::vector<IndexFence> index_fences(const NodeKeyIndexImage& x) {
  const std::uint64_t keys = x.key_offsets.empty() ? 0 : x.key_offsets.size() - 1;
  std::vector<IndexFence> out((keys + kFenceBlock - 1) / kFenceBlock);
  constexpr auto kInteger = static_cast<std::uint8_t>(graph::IndexKeyKind::Integer);
  constexpr auto kString = static_cast<std::uint8_t>(graph::IndexKeyKind::String);
  for (std::size_t f = 0; f < out.size(); ++f) {
    const std::uint64_t k = f * kFenceBlock;
    const std::uint32_t begin = x.key_offsets[k], end = x.key_offsets[k + 1];
    if (begin >= end || end > x.key_bytes.size() || x.key_bytes[begin] >= 0x80) continue;
    const std::uint8_t kind = x.key_bytes[begin];
    // A varint as the kernels read one: at most `limit` bits, ending at its
    // last byte; none otherwise.
    std::uint32_t i = begin + 1;
    const auto varint = [&](unsigned limit) -> std::optional<std::uint64_t> {
      std::uint64_t z = 0;
      for (unsigned shift = 0; i < end && shift < limit; shift += 7) {
        const std::uint8_t b = x.key_bytes[i++];
        z |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) return z;
      }
      return std::nullopt;
    };
    IndexFence& fence = out[f];
    fence.kind = kind;
    if (kind == kInteger) {
      const auto z = varint(64);
      if (!z || i != end) continue;
      fence.word = (*z >> 1) ^ (~(*z & 1) + 1);
    } else if (kind == kString) {
      const auto length = varint(35);
      if (!length || *length != end - i) continue;
      fence.word = text_prefix(x.key_bytes.subspan(i, end - i));
    }
    fence.decoded = 1;
  }
  return out;
}

// A text's FNV-1a hash (qv_key_text_fnv).
std::uint64_t text_fnv(std::span<const std::uint8_t> text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : text) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// The index's texts filed by hash for the text search, in key order from
// each hash's home slot on (linear probing, at most half full): a slot is
// the hash's top half and the key's place plus one, 0 when empty. None
// when the index holds no text, or a key of a form the kernels would
// refuse, so that the search meets such a key as before.
std::vector<std::uint64_t> index_text_slots(const NodeKeyIndexImage& x) {
  const std::uint64_t keys = x.key_offsets.empty() ? 0 : x.key_offsets.size() - 1;
  constexpr auto kString = static_cast<std::uint8_t>(graph::IndexKeyKind::String);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> texts;  // (bytes' start, place)
  for (std::uint64_t k = 0; k < keys; ++k) {
    const std::uint32_t begin = x.key_offsets[k], end = x.key_offsets[k + 1];
    if (begin >= end || end > x.key_bytes.size() || x.key_bytes[begin] >= 0x80) return {};
    if (x.key_bytes[begin] != kString) continue;
    std::uint32_t i = begin + 1;
    std::uint64_t length = 0;
    bool done = false;
    for (unsigned shift = 0; i < end && shift < 35; shift += 7) {
      const std::uint8_t b = x.key_bytes[i++];
      length |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        done = true;
        break;
      }
    }
    if (!done || length != end - i) return {};
    texts.emplace_back(i, static_cast<std::uint32_t>(k));
  }
  if (texts.empty()) return {};
  const std::uint64_t count = std::bit_ceil(2 * texts.size());
  std::vector<std::uint64_t> out(count, 0);
  for (const auto& [start, k] : texts) {
    const std::uint64_t h = text_fnv(x.key_bytes.subspan(start, x.key_offsets[k + 1] - start));
    std::uint64_t at = h & (count - 1);
    while (out[at] != 0) at = (at + 1) & (count - 1);
    out[at] = (h >> 32 << 32) | (std::uint64_t{k} + 1);
  }
  return out;
}

// The device copies of the last few indexes' key arrays, each with what
// holds the host arrays: an entry whose owner is gone is dropped, so later
// arrays at the same address are never read through an old copy. The
// arrays do not change while their owner lives (a new generation of the
// image brings new arrays, and with them a new copy).
class IndexKeyBuffers {
 public:
  struct Keys {
    mtl::Rc<mtl::Buffer> offsets, bytes, fences, slots;
    std::uint64_t fence_count = 0, slot_count = 0;
  };
  std::optional<Keys> find(const tensor::MetalDevice& device, const NodeKeyIndexImage& index) {
    types::LockGuard lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
    for (const Entry& e : entries_) {
      if (e.device == device.id() && e.offsets == index.key_offsets.data() &&
          e.offset_count == index.key_offsets.size() && e.bytes == index.key_bytes.data() &&
          e.byte_count == index.key_bytes.size() && e.owner.lock() == index.owner)
        return e.keys;
    }
    return std::nullopt;
  }
  void keep(const tensor::MetalDevice& device, const NodeKeyIndexImage& index, const Keys& keys) {
    types::LockGuard lock(mutex_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{index.owner, device.id(), index.key_offsets.data(), index.key_offsets.size(),
                             index.key_bytes.data(), index.key_bytes.size(), keys});
  }

 private:
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    std::weak_ptr<const void> owner;
    std::uint64_t device = 0;
    const std::uint32_t* offsets = nullptr;
    std::size_t offset_count = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t byte_count = 0;
    Keys keys;
  };
  types::Mutex mutex_;
  std::vector<Entry> entries_ QV_GUARDED_BY(mutex_);
};

IndexKeyBuffers& index_key_buffers() {
  static IndexKeyBuffers* kept = new IndexKeyBuffers();
  return *kept;
}

// A buffer of its own holding a copy of `from` (one byte at least), which
// outlives the batch.
Result<mtl::Rc<mtl::Buffer>> kept_copy(const tensor::MetalDevice& device, std::span<const std::byte> from) {
  const std::uint64_t length = std::max<std::uint64_t>(from.size(), 1);
  mtl::Rc<mtl::Buffer> to = device.device()->new_buffer(length, mtl::kStorageModeShared);
  if (!to) return fail(ErrorCode::GpuAdmissionFailure, "Metal buffer of {} bytes could not be allocated", length);
  if (!from.empty()) std::memcpy(to->contents(), from.data(), from.size());
  return to;
}

// The index's key arrays and their fences, from the device copy kept with
// their owner (made on the first search of this owner's arrays), else in
// the pool's scratch,
// whose pages a batch before this one touched already; and the asked
// values in scratch. Then `search` encodes the search, whose words are
// checked by `decode` against the host's arrays.
template <typename Encode, typename Decode>
Result<std::vector<std::uint32_t>> run_index_search(const tensor::MetalDevice& device,
                                                    const execution::DeviceMemoryGovernor& governor,
                                                    const NodeKeyIndexImage& index, std::uint64_t q,
                                                    std::uint64_t asked_bytes, const types::CancellationToken& cancel,
                                                    const Encode& encode, const Decode& decode) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (index.key_offsets.empty()) return corrupt("node key index search does not fit its index");
  const std::uint64_t keys = index.key_offsets.size() - 1;
  if (keys >= kNodeKeyNone || q >= kNodeKeyNone)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal node key lookup exceeds u32 rows");
  if (q == 0) return std::vector<std::uint32_t>{};
  // The text slots: at most 16 bytes a key.
  const execution::ScratchReservation reservation = QV_TRY(governor.reserve_scratch(
      4 * (keys + 1) + index.key_bytes.size() + sizeof(IndexFence) * ((keys + kFenceBlock - 1) / kFenceBlock) +
      16 * keys + asked_bytes + 4 * q));
  auto pipelines = shaders::metal_node_key_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  const auto copied = [&](std::span<const std::byte> from) -> Result<mtl::Rc<mtl::Buffer>> {
    mtl::Rc<mtl::Buffer> to = QV_TRY(work.scratch(std::max<std::uint64_t>(from.size(), 1)));
    if (!from.empty()) std::memcpy(to->contents(), from.data(), from.size());
    return to;
  };
  IndexKeyBuffers::Keys held;
  if (!index.owner) {
    const std::vector<IndexFence> fences = index_fences(index);
    const std::vector<std::uint64_t> slots = index_text_slots(index);
    held.offsets = QV_TRY(copied(std::as_bytes(index.key_offsets)));
    held.bytes = QV_TRY(copied(std::as_bytes(index.key_bytes)));
    held.fences = QV_TRY(copied(std::as_bytes(std::span(fences))));
    held.slots = QV_TRY(copied(std::as_bytes(std::span(slots))));
    held.fence_count = fences.size();
    held.slot_count = slots.size();
  } else if (auto kept = index_key_buffers().find(device, index)) {
    held = std::move(*kept);
  } else {
    const std::vector<IndexFence> fences = index_fences(index);
    const std::vector<std::uint64_t> slots = index_text_slots(index);
    held.offsets = QV_TRY(kept_copy(device, std::as_bytes(index.key_offsets)));
    held.bytes = QV_TRY(kept_copy(device, std::as_bytes(index.key_bytes)));
    held.fences = QV_TRY(kept_copy(device, std::as_bytes(std::span(fences))));
    held.slots = QV_TRY(kept_copy(device, std::as_bytes(std::span(slots))));
    held.fence_count = fences.size();
    held.slot_count = slots.size();
    index_key_buffers().keep(device, index, held);
  }
  const mtl::Rc<mtl::Buffer> lower = QV_TRY(work.scratch(4 * q));
  QV_CHECK(encode(work, *pipelines, copied, held, lower, keys));
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return decode(words_of<std::uint32_t>(lower, q));
}

}  // namespace node_key_lookup

Result<std::vector<std::uint32_t>> search_node_key_index(const tensor::MetalDevice& device,
                                                         const execution::DeviceMemoryGovernor& governor,
                                                         const NodeKeyIndexImage& index,
                                                         std::span<const std::int64_t> queries,
                                                         const types::CancellationToken& cancel) {
  return nkl::run_index_search(
      device, governor, index, queries.size(), 8 * queries.size(), cancel,
      [&](DeviceWork& work, const shaders::MetalNodeKeyPipelines& pipelines, const auto& copied,
          const nkl::IndexKeyBuffers::Keys& held, const mtl::Rc<mtl::Buffer>& lower,
          std::uint64_t keys) -> Result<void> {
        const mtl::Rc<mtl::Buffer> asked = QV_TRY(copied(std::as_bytes(queries)));
        const nkl::IndexArgs a{keys, index.key_bytes.size(), queries.size(), held.fence_count, nkl::kFenceBlock};
        const std::uint64_t threads = (queries.size() + nkl::kIndexLanes - 1) / nkl::kIndexLanes;
        work.dispatch(pipelines[shaders::NodeKeyKernel::Index], {held.offsets, held.bytes, asked, lower, held.fences},
                      a, threads, nkl::search_group(threads));
        return {};
      },
      [&](std::span<const std::uint32_t> lower) { return decode_node_key_index(index, queries, lower); });
}

Result<std::vector<std::uint32_t>> search_node_key_index_texts(const tensor::MetalDevice& device,
                                                               const execution::DeviceMemoryGovernor& governor,
                                                               const NodeKeyIndexImage& index,
                                                               std::span<const std::string_view> queries,
                                                               const types::CancellationToken& cancel) {
  // The asked texts' bytes one after another, with their offsets.
  std::vector<std::uint32_t> text_offsets{0};
  std::vector<std::uint8_t> text_bytes;
  for (const std::string_view t : queries) {
    if (text_bytes.size() + t.size() >= kNodeKeyNone)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal node key lookup exceeds u32 rows");
    text_bytes.insert(text_bytes.end(), t.begin(), t.end());
    text_offsets.push_back(static_cast<std::uint32_t>(text_bytes.size()));
  }
  return nkl::run_index_search(
      device, governor, index, queries.size(), 4 * text_offsets.size() + text_bytes.size(), cancel,
      [&](DeviceWork& work, const shaders::MetalNodeKeyPipelines& pipelines, const auto& copied,
          const nkl::IndexKeyBuffers::Keys& held, const mtl::Rc<mtl::Buffer>& lower,
          std::uint64_t keys) -> Result<void> {
        const mtl::Rc<mtl::Buffer> at = QV_TRY(copied(std::as_bytes(std::span(text_offsets))));
        const mtl::Rc<mtl::Buffer> texts = QV_TRY(copied(std::as_bytes(std::span(text_bytes))));
        const nkl::IndexTextArgs a{keys,
                                   index.key_bytes.size(),
                                   queries.size(),
                                   text_bytes.size(),
                                   held.fence_count,
                                   nkl::kFenceBlock,
                                   held.slot_count};
        const std::uint64_t threads = (queries.size() + nkl::kIndexLanes - 1) / nkl::kIndexLanes;
        work.dispatch(pipelines[shaders::NodeKeyKernel::IndexText],
                      {held.offsets, held.bytes, at, texts, lower, held.fences, held.slots}, a, threads,
                      nkl::search_group(threads));
        return {};
      },
      [&](std::span<const std::uint32_t> lower) { return decode_node_key_index_texts(index, queries, lower); });
}

NodeKeyAnswers cut_node_key_texts(const NodeKeyAnswers& groups, std::span<const std::string_view> texts,
                                  const NodeKeyTextColumns& columns) {
  return nkl::cut_groups(groups, texts.size(), [&](std::size_t i, std::uint32_t row) {
    const std::uint32_t id = columns.ids[row];
    return std::string_view(reinterpret_cast<const char*>(columns.bytes.data()) + columns.offsets[id],
                            columns.offsets[id + 1] - columns.offsets[id]) == texts[i];
  });
}

std::optional<std::int64_t> node_key_number_word(const execution::ResidentMatchKey& key) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&key)) return *i;
  if (const auto* f = std::get_if<double>(&key)) return std::bit_cast<std::int64_t>(*f);
  return std::nullopt;
}

Result<NodeKeyFloatValues> node_key_boolean_values(const NodeKeyBooleanColumns& c, std::uint64_t node_count) {
  NodeKeyFloatValues out;
  out.words.assign(node_count, 0);
  out.held.assign(node_count, 0);
  const char* fault = nkl::first_fault(node_count, [&](std::uint64_t r) -> const char* {
    if (r >= c.values.size() || r >= c.validity.size() || c.validity[r] == 0) return nullptr;
    if (c.values[r] > 1) return "Metal node key lookup read a Boolean byte past 1";
    out.words[r] = c.values[r];
    out.held[r] = 1;
    return nullptr;
  });
  if (fault) return nkl::corrupt(fault);
  return out;
}

NodeKeyFloatValues node_key_float_values(const NodeKeyFloatColumns& c, std::uint64_t node_count) {
  NodeKeyFloatValues out;
  out.words.assign(node_count, 0);
  out.held.assign(node_count, 0);
  // Side by side; no row faults.
  nkl::first_fault(node_count, [&](std::uint64_t r) -> const char* {
    if (r >= c.bits.size() || r >= c.validity.size() || c.validity[r] == 0) return nullptr;
    const std::optional<execution::ResidentMatchKey> key = execution::exact_float_key(std::bit_cast<double>(c.bits[r]));
    if (!key) return nullptr;
    out.words[r] = *node_key_number_word(*key);
    out.held[r] = 1;
    return nullptr;
  });
  return out;
}

namespace node_key_lookup {

// Row r's value of a mixed column: its tag and the bytes after it; none
// for a row without a value; an error for a kind the lookup does not key
// or a malformed value.
struct MixedEntry {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> bytes;
};
Result<std::optional<MixedEntry>> mixed_entry(const NodeKeyMixedColumns& c, std::uint64_t r) {
  if (r >= c.validity.size() || c.validity[r] == 0) return std::optional<MixedEntry>{};
  if (2 * r + 1 >= c.spans.size()) return fail(ErrorCode::CorruptStorage, "Metal node key lookup lost a mixed value");
  const std::uint32_t start = c.spans[2 * r], end = c.spans[2 * r + 1];
  if (end <= start || end > c.payload.size())
    return fail(ErrorCode::CorruptStorage, "Metal node key lookup read a mixed value outside its payload");
  const MixedEntry e{c.payload[start], c.payload.subspan(start + 1, end - start - 1)};
  switch (e.tag) {
    case 1:
      if (e.bytes.size() != 1 || e.bytes[0] > 1)
        return fail(ErrorCode::CorruptStorage, "Metal node key lookup read a malformed mixed Boolean");
      break;
    case 2:
    case 3:
      if (e.bytes.size() != 8)
        return fail(ErrorCode::CorruptStorage, "Metal node key lookup read a malformed mixed number");
      break;
    case 4:
      if (!types::document::is_valid_utf8(e.bytes.data(), e.bytes.size()))
        return fail(ErrorCode::CorruptStorage, "Metal node key lookup read a mixed text that is not UTF-8");
      break;
    default:
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal node key lookup reads integers, floats, texts and Booleans alone");
  }
  return std::optional<MixedEntry>{e};
}

std::uint64_t mixed_bits(const MixedEntry& e) {
  std::uint64_t word = 0;
  for (int k = 0; k < 8; ++k) word |= std::uint64_t{e.bytes[k]} << (8 * k);
  return word;
}

// A number entry as the host keys it; none for a NaN.
std::optional<execution::ResidentMatchKey> mixed_number(const MixedEntry& e) {
  const std::uint64_t word = mixed_bits(e);
  if (e.tag == 2) return execution::ResidentMatchKey{static_cast<std::int64_t>(word)};
  return execution::exact_float_key(std::bit_cast<double>(word));
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether an entry equals `key` as the host compares: each kind its own.
bool mixed_holds(const MixedEntry& e, const execution::ResidentMatchKey& key) {
  if (const auto* t = std::get_if<std::string>(&key)) return e.tag == 4 && text_of(e.bytes) == *t;
  if (const auto* b = std::get_if<bool>(&key)) return e.tag == 1 && e.bytes[0] == (*b ? 1 : 0);
  if (e.tag != 2 && e.tag != 3) return false;
  const auto number = mixed_number(e);
  return number && *number == key;
}

}  // namespace node_key_lookup

std::int64_t node_key_mixed_word(const execution::ResidentMatchKey& key) noexcept {
  if (const auto* t = std::get_if<std::string>(&key)) return node_key_text_hash(*t);
  if (const auto* b = std::get_if<bool>(&key)) return static_cast<std::int64_t>(kNodeKeyMixedBoolean | (*b ? 1 : 0));
  return *node_key_number_word(key);
}

Result<NodeKeyFloatValues> node_key_mixed_values(const NodeKeyMixedColumns& c, std::uint64_t node_count) {
  NodeKeyFloatValues out;
  out.words.assign(node_count, 0);
  out.held.assign(node_count, 0);
  // The first fault in row order is the one reported.
  const char* fault = nkl::first_fault(node_count, [&](std::uint64_t r) -> const char* {
    auto entry = nkl::mixed_entry(c, r);
    if (!entry) return "fault";
    if (!*entry) return nullptr;
    const nkl::MixedEntry& e = **entry;
    if (e.tag == 4) {
      out.words[r] = node_key_text_hash(nkl::text_of(e.bytes));
    } else if (e.tag == 1) {
      out.words[r] = static_cast<std::int64_t>(kNodeKeyMixedBoolean | e.bytes[0]);
    } else if (const auto number = nkl::mixed_number(e)) {
      out.words[r] = *node_key_number_word(*number);
    } else {
      return nullptr;  // a NaN equals nothing
    }
    out.held[r] = 1;
    return nullptr;
  });
  if (fault) {
    // Found again in order, as the search reports the lowest row.
    for (std::uint64_t r = 0; r < node_count; ++r)
      if (auto entry = nkl::mixed_entry(c, r); !entry) return fail(entry.error());
  }
  return out;
}

NodeKeyAnswers cut_node_key_mixed(const NodeKeyAnswers& groups, std::span<const execution::ResidentMatchKey> keys,
                                  const NodeKeyMixedColumns& columns) {
  return nkl::cut_groups(groups, keys.size(), [&](std::size_t i, std::uint32_t row) {
    const auto entry = nkl::mixed_entry(columns, row);
    return entry && *entry && nkl::mixed_holds(**entry, keys[i]);
  });
}

NodeKeyAnswers cut_node_key_floats(const NodeKeyAnswers& groups, std::span<const execution::ResidentMatchKey> keys,
                                   const NodeKeyFloatColumns& columns) {
  return nkl::cut_groups(groups, keys.size(), [&](std::size_t i, std::uint32_t row) {
    const auto stored = execution::exact_float_key(std::bit_cast<double>(columns.bits[row]));
    return stored && *stored == keys[i];
  });
}

Result<NodeKeyAnswers> lookup_node_keys(const tensor::MetalDevice& device,
                                        const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
                                        const NodeKeyScope& scope, std::span<const std::int64_t> queries,
                                        const types::CancellationToken& cancel) {
  const std::vector<execution::ResidentMatchKey> keys(queries.begin(), queries.end());
  return lookup_node_keys(device, governor, image, scope, keys, cancel);
}

}  // namespace qv::gpu
