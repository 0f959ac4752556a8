// A number output's gathered cells (per row a frame row, 64 value bits and a
// validity byte) read back by the host. The first byte picks the variant
// (integer, float or integer-to-float) and the rows; the rest fills the
// rows, the values and the validity bytes in turn. Any input gives a column
// or an error, never a crash; a decoded column has a value and a validity
// byte of 0 or 1 per row, no value on a null row, and all-zero payloads on
// the rows without a value.

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/nullable_relation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using V = qv::execution::ResidentNullableRelationOutputSource::Variant;
  if (size < 1) return 0;
  constexpr V kVariants[] = {V::IntegerProperty, V::FloatProperty, V::IntegerPropertyToFloat};
  const V variant = kVariants[(data[0] & 3) % 3];
  const std::size_t rows = (data[0] >> 2) & 7;
  const std::uint8_t* at = data + 1;
  const std::uint8_t* end = data + size;
  const auto row_cells = qv::fuzz::take<std::uint32_t>(at, end, rows);
  const auto values = qv::fuzz::take<std::int64_t>(at, end, rows);
  const auto validity = qv::fuzz::take<std::uint8_t>(at, end, rows);
  qv::execution::ResidentNullableRelationOutputColumn column;
  column.source_descriptor.variant = variant;
  if (!qv::gpu::decode_metal_nullable_number_output(row_cells, values, validity, column)) return 0;
  QV_FUZZ_CHECK(column.validity.size() == rows);
  QV_FUZZ_CHECK((variant == V::IntegerProperty ? column.integers.size() : column.floats.size()) == rows);
  for (std::size_t r = 0; r < rows; ++r) {
    QV_FUZZ_CHECK(column.validity[r] <= 1);
    if (row_cells[r] == qv::execution::kNullableNullRow) QV_FUZZ_CHECK(column.validity[r] == 0);
    if (column.validity[r]) continue;
    if (variant == V::IntegerProperty) QV_FUZZ_CHECK(column.integers[r] == 0);
    else QV_FUZZ_CHECK(std::bit_cast<std::uint64_t>(column.floats[r]) == 0);
  }
  return 0;
}
