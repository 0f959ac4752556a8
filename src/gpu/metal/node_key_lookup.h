#pragma once
// Stored nodes by an integer, float, text or Boolean property value (or,
// where the caller admits it, a mix of those kinds), on the device: the
// visible nodes (live, of a read layer, carrying every asked label) that
// hold such a value under `property`, grouped by value (a float by its
// class under the host's numeric equality, a text by a hash of its bytes,
// a value of a mix by its kind's word) in a device hash table; each asked
// value then gives its group's smallest row and size, or nothing. A
// float's, a text's or a mix's group is then cut on the host to the rows
// whose value equals the asked key.
// One pass over the node rows builds the table, so the cost is the image's
// rows once plus O(1) per asked value, whatever the number of values.
//
// The device's words are trusted only after the decoder has checked each
// against the image's columns: every candidate row sits in the one group of
// its value, reachable from the value's home slot, every group's smallest
// row and size are its members', and every answer (found or not) is what a
// probe of the checked table gives. The MERGE of row-bound nodes looks its
// keys up here, and so does the row CREATE's MATCH of bound endpoints.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/resident_match_key.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
class DeviceMemoryGovernor;
}

namespace qv::gpu {

struct GpuResident;

inline constexpr std::uint32_t kNodeKeyNone = 0xffffffffu;
// A node row's slot when the device met a damaged flag, layer or label
// byte of it (a flag or label byte other than 0 or 1, a layer past the
// last).
inline constexpr std::uint32_t kNodeKeyDamaged = 0xfffffffeu;

struct NodeKeyScope {
  std::vector<types::LabelId> labels;
  types::PropertyId property{};
  std::uint8_t read_layers = 0;  // one bit a layer
  // Whether a property held in several of the kinds integer, float, text
  // and Boolean (and no other) is looked up, each value by its kind's word;
  // else it is refused.
  bool mixed_kinds = false;
};

// The image's columns the decoder reads, as host views (a view may be
// shorter than the rows: a row beyond it reads as absent).
struct NodeKeyColumns {
  std::uint64_t node_count = 0;
  std::uint8_t read_layers = 0;
  std::span<const std::uint8_t> active, layers;
  std::vector<std::span<const std::uint8_t>> labels;  // one bitmap per asked label
  std::span<const std::int64_t> values;               // empty: no node holds the property
  std::span<const std::uint8_t> validity;
};

// The device's words: per table slot (a power of two of them, more than
// the rows) a member row, the group's smallest row and its size; per node
// row its group's slot; per asked value its group's slot. kNodeKeyNone for
// none.
struct NodeKeyWords {
  std::span<const std::uint32_t> table, first, sizes, row_slot, query_slot;
};

// One asked value's group: its smallest row and how many rows it holds.
struct NodeKeyMatch {
  std::uint32_t first = kNodeKeyNone;
  std::uint32_t count = 0;
  friend bool operator==(const NodeKeyMatch&, const NodeKeyMatch&) = default;
};
// Per asked value its group; for a group of several rows, every row of it
// ascending: `rows[begins[i] .. begins[i] + matches[i].count)`.
struct NodeKeyAnswers {
  std::vector<NodeKeyMatch> matches;
  std::vector<std::uint64_t> begins;  // per asked value; none below two rows
  std::vector<std::uint32_t> rows;
  std::span<const std::uint32_t> rows_of(std::size_t i) const {
    if (matches[i].count < 2) return {&matches[i].first, matches[i].count};
    return {rows.data() + begins[i], matches[i].count};
  }
};

// A stored text as the table groups it: FNV-1a over its bytes, as the
// device computes it.
std::int64_t node_key_text_hash(std::string_view text) noexcept;

// A text property's image columns: per row a dictionary id and validity,
// and the dictionary's offsets (one more than its texts) and bytes.
struct NodeKeyTextColumns {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint8_t> validity;
  std::span<const std::uint32_t> offsets;
  std::span<const std::uint8_t> bytes;
};
// Each of the first `node_count` rows' text hash (0 where the row holds
// none): the values the table's words are checked against. An id or
// offsets outside the dictionary is CorruptStorage.
types::Result<std::vector<std::int64_t>> node_key_text_values(const NodeKeyTextColumns& columns,
                                                              std::uint64_t node_count);

// The answers to asked texts from the checked groups of their hashes
// (`groups`' answer i the group of `texts[i]`'s hash), each group cut to the
// rows whose text has exactly `texts[i]`'s bytes: texts that share a hash
// never match each other. The columns are ones node_key_text_values took.
NodeKeyAnswers cut_node_key_texts(const NodeKeyAnswers& groups, std::span<const std::string_view> texts,
                                  const NodeKeyTextColumns& columns);

// A key as the table groups it: an integer as itself, a float key (which
// is never whole within the integer range) as its bits, as the device
// classes stored floats; none for a text or a Boolean.
std::optional<std::int64_t> node_key_number_word(const execution::ResidentMatchKey& key) noexcept;

// A Boolean property's image columns: per row a byte 0 or 1 and validity.
struct NodeKeyBooleanColumns {
  std::span<const std::uint8_t> values;
  std::span<const std::uint8_t> validity;
};
// A float property's image columns: per row the double's bits and validity.
struct NodeKeyFloatColumns {
  std::span<const std::int64_t> bits;
  std::span<const std::uint8_t> validity;
};
// Each of the first `node_count` rows' float as the host keys it
// (`exact_float_key`), as a word `node_key_number_word` gives, and per row
// whether it holds a float that equals anything (a NaN does not).
struct NodeKeyFloatValues {
  std::vector<std::int64_t> words;
  std::vector<std::uint8_t> held;
};
NodeKeyFloatValues node_key_float_values(const NodeKeyFloatColumns& columns, std::uint64_t node_count);
// Each of the first `node_count` rows' Boolean as its word (0 or 1) and
// whether it holds one; a byte past 1 is CorruptStorage.
types::Result<NodeKeyFloatValues> node_key_boolean_values(const NodeKeyBooleanColumns& columns,
                                                          std::uint64_t node_count);

// The answers to asked number keys from the checked groups of their words,
// each group cut to the rows whose float equals the key as the host
// compares: an integer and a float's bits that share a word never match.
NodeKeyAnswers cut_node_key_floats(const NodeKeyAnswers& groups, std::span<const execution::ResidentMatchKey> keys,
                                   const NodeKeyFloatColumns& columns);

// A property of several kinds' image columns: per row its value's span
// (start, end) in the tagged payload (a tag byte, then 1 a Boolean's byte,
// 2 an integer's or 3 a float's eight bytes, 4 a text's bytes), and
// validity.
struct NodeKeyMixedColumns {
  std::span<const std::uint32_t> spans;
  std::span<const std::uint8_t> payload;
  std::span<const std::uint8_t> validity;
};
// A Boolean's word in a column of several kinds (with its value in the
// lowest bit): a NaN's bits, which no stored float's class is, so Booleans
// group apart from the numbers.
inline constexpr std::uint64_t kNodeKeyMixedBoolean = 0x7ff8510000000000ull;
// A key as a column of several kinds groups it: a number as
// `node_key_number_word` words it, a text as its bytes' hash, a Boolean
// as kNodeKeyMixedBoolean with its value.
std::int64_t node_key_mixed_word(const execution::ResidentMatchKey& key) noexcept;
// Each of the first `node_count` rows' value as the host keys it, as the
// word `node_key_mixed_word` gives its key, and whether it equals anything
// (a NaN does not). A value of another kind than integer, float, text or
// Boolean is GpuAdmissionFailure (the host compares those); a span outside
// the payload, a number of another length than eight bytes, a Boolean of
// another than one byte 0 or 1, or a text that is not UTF-8 is
// CorruptStorage.
types::Result<NodeKeyFloatValues> node_key_mixed_values(const NodeKeyMixedColumns& columns, std::uint64_t node_count);
// The answers to asked keys from the checked groups of their words, each
// group cut to the rows whose value equals the key as the host compares (a
// text only the same bytes, a number an equal number, a Boolean the same
// Boolean). The columns are ones node_key_mixed_values took.
NodeKeyAnswers cut_node_key_mixed(const NodeKeyAnswers& groups, std::span<const execution::ResidentMatchKey> keys,
                                  const NodeKeyMixedColumns& columns);

// A captured equality index's sorted compact keys (a kind byte, then an
// Integer's zigzag LEB128 varint) and their postings, as host views.
struct NodeKeyIndexImage {
  std::span<const std::uint32_t> key_offsets;  // one more than the keys
  std::span<const std::uint8_t> key_bytes;
  std::span<const std::uint32_t> posting_offsets;  // one more than the keys
  std::span<const std::uint32_t> posting_rows;
  // What holds the arrays, unchanged while it lives (a captured image):
  // the device copy of the keys is then kept for the next search while it
  // lives. Null: the keys are copied for each search.
  std::shared_ptr<const void> owner;
};
// Per asked integer its key's position among the index's keys, or
// kNodeKeyNone where no key equals it, from the device's words `lower`
// (per asked integer the first key not below it, kind first). Each word is
// checked against the key before it and the key at it, so any other word,
// or a key on the way of another form than the encoder writes, is
// CorruptStorage.
types::Result<std::vector<std::uint32_t>> decode_node_key_index(const NodeKeyIndexImage& index,
                                                                std::span<const std::int64_t> queries,
                                                                std::span<const std::uint32_t> lower);
// The device's search of `queries` among the index's keys, checked as
// decode_node_key_index checks it; its buffers are reserved from
// `governor`.
types::Result<std::vector<std::uint32_t>> search_node_key_index(const tensor::MetalDevice& device,
                                                                const execution::DeviceMemoryGovernor& governor,
                                                                const NodeKeyIndexImage& index,
                                                                std::span<const std::int64_t> queries,
                                                                const types::CancellationToken& cancel);

// The same for asked texts, keys ordered kind first, then bytewise (a
// prefix first).
types::Result<std::vector<std::uint32_t>> decode_node_key_index_texts(const NodeKeyIndexImage& index,
                                                                      std::span<const std::string_view> queries,
                                                                      std::span<const std::uint32_t> lower);
types::Result<std::vector<std::uint32_t>> search_node_key_index_texts(const tensor::MetalDevice& device,
                                                                      const execution::DeviceMemoryGovernor& governor,
                                                                      const NodeKeyIndexImage& index,
                                                                      std::span<const std::string_view> queries,
                                                                      const types::CancellationToken& cancel);

// The slot a value's probe starts from, in a table of `mask + 1` slots.
std::uint64_t node_key_home(std::int64_t value, std::uint64_t mask) noexcept;
// The table's slot count for `node_count` rows: a power of two above twice
// the rows.
std::uint64_t node_key_slots(std::uint64_t node_count) noexcept;

// The answers to `queries` when every word is what the columns imply; a
// word that is not is CorruptStorage, never repaired.
types::Result<NodeKeyAnswers> decode_node_key_lookup(const NodeKeyColumns& columns,
                                                     std::span<const std::int64_t> queries, const NodeKeyWords& words);

// Looks `queries` up among the image's nodes in `scope`, as the host
// compares keys: an integer equals the same stored integer, a text a stored
// text of the same bytes, a number a stored float of equal value (a whole
// float as its integer, a NaN never), a Boolean the same Boolean; a key of
// another kind than the stored one equals none. The property must be held
// in integers alone, in floats alone, in texts alone or in Booleans alone,
// or, where the scope admits a mix, in several of those kinds
// (GpuAdmissionFailure otherwise: another kind is the host's to compare);
// the table and its scratch are reserved from `governor`.
types::Result<NodeKeyAnswers> lookup_node_keys(const tensor::MetalDevice& device,
                                               const execution::DeviceMemoryGovernor& governor,
                                               const GpuResident& image, const NodeKeyScope& scope,
                                               std::span<const execution::ResidentMatchKey> queries,
                                               const types::CancellationToken& cancel);
types::Result<NodeKeyAnswers> lookup_node_keys(const tensor::MetalDevice& device,
                                               const execution::DeviceMemoryGovernor& governor,
                                               const GpuResident& image, const NodeKeyScope& scope,
                                               std::span<const std::int64_t> queries,
                                               const types::CancellationToken& cancel);

}  // namespace qv::gpu
