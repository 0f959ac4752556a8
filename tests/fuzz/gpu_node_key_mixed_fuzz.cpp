// A column of integers, floats, texts and Booleans as the host reads it
// for the node key lookup: the input's first byte is the row count (at most 32), then per
// row a validity byte and a span length byte, then the payload the spans
// cover in turn (a span past the input reads past the payload). Any input
// gives words or an error, never a crash; the words are each row's value
// as the host keys it (the word its key takes), and a group of every row
// cut to an asked key keeps exactly the rows holding it.

#include <bit>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/node_key_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size == 0) return 0;
  const std::size_t rows = data[0] % 33;
  if (size < 1 + 2 * rows) return 0;
  std::vector<std::uint8_t> validity;
  std::vector<std::uint32_t> spans;
  std::uint32_t at = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    validity.push_back(data[1 + 2 * r] & 1);
    spans.push_back(at);
    at += data[2 + 2 * r] % 12;
    spans.push_back(at);
  }
  const std::vector<std::uint8_t> payload(data + 1 + 2 * rows, data + size);
  const gpu::NodeKeyMixedColumns columns{spans, payload, validity};
  auto words = gpu::node_key_mixed_values(columns, rows);
  if (!words) return 0;
  QV_FUZZ_CHECK(words->words.size() == rows && words->held.size() == rows);
  // Every row read as the host keys it; the asked keys are the rows' own.
  std::vector<execution::ResidentMatchKey> keys;
  std::vector<std::optional<execution::ResidentMatchKey>> held(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!validity[r]) {
      QV_FUZZ_CHECK(words->held[r] == 0);
      continue;
    }
    const std::uint32_t start = spans[2 * r], end = spans[2 * r + 1];
    const std::uint8_t tag = payload[start];
    std::optional<execution::ResidentMatchKey> key;
    if (tag == 1) {
      QV_FUZZ_CHECK(end - start == 2 && payload[start + 1] <= 1);
      key = payload[start + 1] == 1;
    } else if (tag == 4) {
      key = std::string(payload.begin() + start + 1, payload.begin() + end);
    } else {
      QV_FUZZ_CHECK(end - start == 9 && (tag == 2 || tag == 3));
      std::uint64_t word = 0;
      for (int k = 0; k < 8; ++k) word |= std::uint64_t{payload[start + 1 + k]} << (8 * k);
      key = tag == 2 ? std::optional<execution::ResidentMatchKey>(static_cast<std::int64_t>(word))
                     : execution::exact_float_key(std::bit_cast<double>(word));
    }
    QV_FUZZ_CHECK(words->held[r] == (key ? 1 : 0));
    if (!key) continue;
    QV_FUZZ_CHECK(words->words[r] == gpu::node_key_mixed_word(*key));
    keys.push_back(*key);
    held[r] = key;
  }
  gpu::NodeKeyAnswers groups;
  groups.matches.assign(keys.size(), {0, static_cast<std::uint32_t>(rows)});
  groups.begins.assign(keys.size(), 0);
  for (std::uint32_t r = 0; r < rows; ++r) groups.rows.push_back(r);
  const gpu::NodeKeyAnswers cut = gpu::cut_node_key_mixed(groups, keys, columns);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t r = 0; r < rows; ++r)
      if (held[r] && *held[r] == keys[i]) want.push_back(r);
    const auto got = cut.rows_of(i);
    QV_FUZZ_CHECK(std::vector<std::uint32_t>(got.begin(), got.end()) == want);
  }
  return 0;
}
