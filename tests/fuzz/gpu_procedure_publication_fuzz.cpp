// Procedure-table publications as the device hands them back: the decoder
// refuses or accepts without reading past the block, and what it accepts is
// the request's count of rows. The first eight bytes give the request's row
// count and capacity and the count the host passed; the rest is the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "gpu/metal/procedure_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  std::uint16_t rows = 0, capacity = 0, selected = 0, high = 0;
  std::memcpy(&rows, data, 2);
  std::memcpy(&capacity, data + 2, 2);
  std::memcpy(&selected, data + 4, 2);
  std::memcpy(&high, data + 6, 2);
  qv::execution::ResidentProcedureTableSelection request;
  request.row_count = rows;
  request.output_capacity = capacity;
  request.execution = {high, 1};
  request.obligation.id = 0x50524F4300000001ULL;
  const std::span<const std::uint8_t> block(data + 8, size - 8);
  const auto decoded = qv::gpu::decode_procedure_table_publication(block, request, selected);
  if (decoded && (decoded->size() != selected || selected > capacity)) std::abort();
  return 0;
}
