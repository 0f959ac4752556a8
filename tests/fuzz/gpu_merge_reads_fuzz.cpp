// The words of the rows a device MERGE read (node rows ascending, each
// once, then relationship rows likewise) as the host's decoder reads them
// over an image of 200 nodes and 100 relationships. The first byte's low
// nibble gives how many of the rows are node rows, its high nibble the
// admitted count (15: 255); each later byte is a row. Any input gives reads
// or an error, never a crash; whatever is accepted is written back as the
// same words, nodes first, each part ascending inside the image.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_final_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size == 0) return 0;
  gpu::MergeReadWords words;
  words.nodes = data[0] & 15u;
  const std::uint64_t admitted = (data[0] >> 4) == 15 ? 255 : (data[0] >> 4);
  for (std::size_t i = 1; i < size; ++i) words.rows.push_back(data[i]);
  const auto reads = gpu::decode_merge_reads(words, 200, 100, admitted);
  if (!reads) return 0;
  QV_FUZZ_CHECK(reads->size() == words.rows.size() && reads->size() <= admitted);
  for (std::size_t i = 0; i < reads->size(); ++i) {
    const auto& d = (*reads)[i];
    QV_FUZZ_CHECK((d.kind == types::EntityKind::Node) == (i < words.nodes));
    QV_FUZZ_CHECK(d.row < (d.kind == types::EntityKind::Node ? 200u : 100u));
  }
  const auto back = gpu::write_merge_reads(*reads);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
