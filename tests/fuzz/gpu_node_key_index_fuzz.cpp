// The search of integer keys among a captured index's sorted compact keys
// as the host checks the device's words: the input's first byte gives the
// key count (at most 16) and the query count (at most 8), then per key a
// signed byte (the keys are those values, sorted and distinct, between two
// Booleans and a text), per query a signed byte, per query a word byte,
// and last an optional byte that flips one byte of the keys. Any input
// gives answers or an error, never a crash; with the keys unchanged, the
// words are accepted exactly when each is the query's first key not below
// it, and then each answer is its key's place or none. The same words are
// then checked as a search of the values' decimal texts among the keys'
// texts (after the integers, before a byte string).

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/node_key_lookup.h"
#include "graph/index/index_key.h"

int check_texts(const std::vector<std::int64_t>& integers, const std::vector<std::int64_t>& values,
                const std::vector<std::uint32_t>& words);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size == 0) return 0;
  const std::size_t n = data[0] & 15, q = (data[0] >> 4) & 7;
  std::size_t at = 1;
  const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  std::vector<std::int64_t> integers;
  for (std::size_t i = 0; i < n; ++i) integers.push_back(static_cast<std::int8_t>(next()) * 1000);
  std::sort(integers.begin(), integers.end());
  integers.erase(std::unique(integers.begin(), integers.end()), integers.end());
  std::vector<std::int64_t> queries;
  for (std::size_t i = 0; i < q; ++i) queries.push_back(static_cast<std::int8_t>(next()) * 500);
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < q; ++i) words.push_back(next() % (integers.size() + 5));
  std::vector<graph::IndexKey> keys = {graph::IndexKey::boolean(false), graph::IndexKey::boolean(true)};
  for (const std::int64_t v : integers) keys.push_back(graph::IndexKey::integer(v));
  keys.push_back(graph::IndexKey::string("t"));
  std::vector<std::uint32_t> key_offsets{0}, posting_offsets{0}, rows;
  std::vector<std::uint8_t> bytes;
  for (const graph::IndexKey& k : keys) {
    graph::encode_compact_key(bytes, k);
    key_offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    rows.push_back(static_cast<std::uint32_t>(rows.size()));
    posting_offsets.push_back(static_cast<std::uint32_t>(rows.size()));
  }
  const bool flipped = at < size;
  if (flipped) bytes[data[at] % bytes.size()] ^= static_cast<std::uint8_t>(1u << (data[at] % 8));
  const gpu::NodeKeyIndexImage index{key_offsets, bytes, posting_offsets, rows, nullptr};
  auto answers = gpu::decode_node_key_index(index, queries, words);
  if (!answers) {
    QV_FUZZ_CHECK(answers.error().code() == types::ErrorCode::CorruptStorage);
  }
  if (flipped) return 0;
  check_texts(integers, queries, words);
  bool right = true;
  for (std::size_t i = 0; i < q; ++i) {
    const auto lower = 2 + (std::lower_bound(integers.begin(), integers.end(), queries[i]) - integers.begin());
    right = right && words[i] == static_cast<std::uint32_t>(lower);
  }
  QV_FUZZ_CHECK(answers.has_value() == right);
  if (!answers) return 0;
  for (std::size_t i = 0; i < q; ++i) {
    const bool found = std::binary_search(integers.begin(), integers.end(), queries[i]);
    QV_FUZZ_CHECK((*answers)[i] == (found ? words[i] : gpu::kNodeKeyNone));
  }
  return 0;
}

// The texts' half: the keys' texts after two Booleans and the integers,
// bytewise ascending, then a byte string.
int check_texts(const std::vector<std::int64_t>& integers, const std::vector<std::int64_t>& values,
                const std::vector<std::uint32_t>& words) {
  using namespace qv;
  std::vector<std::string> texts;
  for (const std::int64_t v : integers) texts.push_back(std::to_string(v));
  std::sort(texts.begin(), texts.end());
  std::vector<graph::IndexKey> keys = {graph::IndexKey::boolean(false), graph::IndexKey::boolean(true)};
  for (const std::int64_t v : integers) keys.push_back(graph::IndexKey::integer(v));
  for (const std::string& t : texts) keys.push_back(graph::IndexKey::string(t));
  const std::array<std::uint8_t, 1> one{1};
  keys.push_back(graph::IndexKey::bytes(one));
  std::vector<std::uint32_t> key_offsets{0}, posting_offsets{0}, rows;
  std::vector<std::uint8_t> bytes;
  for (const graph::IndexKey& k : keys) {
    graph::encode_compact_key(bytes, k);
    key_offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    rows.push_back(static_cast<std::uint32_t>(rows.size()));
    posting_offsets.push_back(static_cast<std::uint32_t>(rows.size()));
  }
  std::vector<std::string> asked;
  for (const std::int64_t v : values) asked.push_back(std::to_string(v));
  const std::vector<std::string_view> queries(asked.begin(), asked.end());
  const gpu::NodeKeyIndexImage index{key_offsets, bytes, posting_offsets, rows, nullptr};
  auto answers = gpu::decode_node_key_index_texts(index, queries, words);
  bool right = true;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto below = std::lower_bound(texts.begin(), texts.end(), queries[i]) - texts.begin();
    right = right && words[i] == 2 + integers.size() + static_cast<std::size_t>(below);
  }
  QV_FUZZ_CHECK(answers.has_value() == right);
  if (!answers) {
    QV_FUZZ_CHECK(answers.error().code() == types::ErrorCode::CorruptStorage);
    return 0;
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const bool found = std::binary_search(texts.begin(), texts.end(), queries[i]);
    QV_FUZZ_CHECK((*answers)[i] == (found ? words[i] : gpu::kNodeKeyNone));
  }
  return 0;
}
