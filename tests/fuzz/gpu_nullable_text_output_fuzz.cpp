// A text output's gathered cells (per row a frame row, a dictionary id and a
// validity byte) read back by the host through a dictionary the input also
// gives. The first bytes pick the width, the rows and the dictionary's
// entries; the rest fills the cells, the offsets and the bytes in turn. Any
// input gives a column or an error, never a crash; a decoded column has one
// offset more than its rows, texts no wider than the width, no text on a
// null row, and exactly the bytes its offsets cover.

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/nullable_relation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t width = data[0] & 7;
  const std::size_t rows = data[1] & 7;
  const std::size_t entries = data[2] & 7;
  const bool dictionary = (data[2] & 8) == 0;
  const std::uint8_t* at = data + 3;
  const std::uint8_t* end = data + size;
  const auto row_cells = qv::fuzz::take<std::uint32_t>(at, end, rows);
  const auto ids = qv::fuzz::take<std::uint32_t>(at, end, rows);
  const auto validity = qv::fuzz::take<std::uint8_t>(at, end, rows);
  const auto offsets = qv::fuzz::take<std::uint32_t>(at, end, dictionary ? entries + 1 : 0);
  const std::vector<std::uint8_t> bytes(at, end);
  qv::execution::ResidentNullableRelationOutputColumn column;
  const auto decoded =
      qv::gpu::decode_metal_nullable_text_output(row_cells, ids, validity, {offsets, bytes}, width, column);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(column.offsets.size() == rows + 1 && column.validity.size() == rows);
  QV_FUZZ_CHECK(column.offsets.front() == 0 && column.offsets.back() == column.bytes.size());
  for (std::size_t r = 0; r < rows; ++r) {
    QV_FUZZ_CHECK(column.offsets[r] <= column.offsets[r + 1] && column.offsets[r + 1] - column.offsets[r] <= width);
    QV_FUZZ_CHECK(column.validity[r] <= 1);
    if (!column.validity[r]) QV_FUZZ_CHECK(column.offsets[r] == column.offsets[r + 1]);
    if (row_cells[r] == qv::execution::kNullableNullRow) QV_FUZZ_CHECK(column.validity[r] == 0);
  }
  return 0;
}
