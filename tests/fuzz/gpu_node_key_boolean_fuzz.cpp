// A Boolean column as the host reads it for the node key lookup: the
// input's first byte is the row count (at most 32), then per row a
// validity byte and a value byte (the input may end early: the rest of the
// rows read as absent). Any input gives words or an error, never a crash;
// the words are each held row's Boolean as 0 or 1, and a held byte past 1
// is an error, never a word.

#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/node_key_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size == 0) return 0;
  const std::size_t rows = data[0] % 33;
  std::vector<std::uint8_t> validity, values;
  for (std::size_t r = 0; r < rows && 2 + 2 * r < size; ++r) {
    validity.push_back(data[1 + 2 * r] & 1);
    values.push_back(data[2 + 2 * r]);
  }
  bool bad = false;
  for (std::size_t r = 0; r < values.size(); ++r) bad = bad || (validity[r] != 0 && values[r] > 1);
  auto words = gpu::node_key_boolean_values({values, validity}, rows);
  QV_FUZZ_CHECK(words.has_value() == !bad);
  if (!words) {
    QV_FUZZ_CHECK(words.error().code() == types::ErrorCode::CorruptStorage);
    return 0;
  }
  QV_FUZZ_CHECK(words->words.size() == rows && words->held.size() == rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const bool held = r < values.size() && validity[r] != 0;
    QV_FUZZ_CHECK(words->held[r] == (held ? 1 : 0));
    QV_FUZZ_CHECK(words->words[r] == (held ? values[r] : 0));
  }
  return 0;
}
