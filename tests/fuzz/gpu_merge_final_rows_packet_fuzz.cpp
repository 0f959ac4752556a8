// The words of a device MERGE's final rows (per row its source lineage,
// its node reads' rows, one lane per entity slot), read back by the host's
// decoder. The first byte chooses the shape (bits 0..1 the rows, 2..3 the
// node reads, 4..5 the slots; bit 6 drops the last word, bit 7 adds one);
// the rest is XORed over the words of a sound packet of that shape, four
// bytes a word (an input of one byte gives them back), so the fuzzer starts
// beside the answer. Any input gives rows or an error, never a crash; the
// sound packet is accepted as its rows; whatever is accepted is written back
// word for word and keeps every lane's rules.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_final_rows.h"

namespace qv_fuzz_merge_final_rows {

using namespace qv;
using execution::ResidentRowCreateEntity;
using execution::ResidentRowCreateEntityOrigin;

constexpr std::uint64_t kNodes = 6, kRelationships = 4, kCommands = 3;

// Row r from source 2r; its reads alternate stored rows and
// statement-local nodes; slot s holds a stored entity where r + s is even,
// else one command s % 3 created (sequence r), nodes in even slots.
gpu::MergeFinalRows sound(const gpu::MergeFinalRowsShape& shape) {
  gpu::MergeFinalRows rows;
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    rows.work_rows.push_back({r, 2 * r});
    for (std::uint64_t k = 0; k < shape.reads; ++k)
      rows.candidates.push_back((r + k) % 2 == 0 ? static_cast<std::uint32_t>((r + k) % kNodes) : gpu::kMergeFinalNone);
    for (std::uint64_t s = 0; s < shape.slots; ++s) {
      const auto kind = s % 2 == 0 ? types::EntityKind::Node : types::EntityKind::Relationship;
      ResidentRowCreateEntity e;
      e.kind = kind;
      e.identity = 100 * r + s + 1;
      if ((r + s) % 2 == 0)
        e.resident_row = static_cast<std::uint32_t>((r + s) % (s % 2 == 0 ? kNodes : kRelationships));
      else e.origin = ResidentRowCreateEntityOrigin{r, static_cast<std::uint16_t>(s % kCommands)};
      rows.entities.push_back(e);
    }
  }
  return rows;
}

bool lanes_hold(const gpu::MergeFinalRowsShape& shape, const gpu::MergeFinalRows& rows) {
  for (const auto& e : rows.entities) {
    if (e.identity == 0 || e.resident_row.has_value() == e.origin.has_value()) return false;
    if (e.resident_row &&
        *e.resident_row >= (e.kind == types::EntityKind::Node ? shape.node_rows : shape.relationship_rows))
      return false;
    if (e.origin && e.origin->command >= shape.commands) return false;
  }
  for (const auto c : rows.candidates)
    if (c != gpu::kMergeFinalNone && c >= shape.node_rows) return false;
  return true;
}

}  // namespace qv_fuzz_merge_final_rows

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_final_rows;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const gpu::MergeFinalRowsShape shape{choice & 3u, (choice >> 2) & 3u, (choice >> 4) & 3u, kCommands,
                                       kNodes,      kRelationships};
  const gpu::MergeFinalRows rows = sound(shape);
  const auto written = gpu::write_merge_final_rows(shape, rows);
  QV_FUZZ_CHECK(written.has_value());
  std::vector<std::uint32_t> words = *written;
  bool changed = qv::fuzz::flip_words(words, data, size);
  if ((choice & 0x40) != 0 && !words.empty()) {
    words.pop_back();
    changed = true;
  }
  if ((choice & 0x80) != 0) {
    words.push_back(0);
    changed = true;
  }
  const auto decoded = gpu::decode_merge_final_rows(shape, words);
  if (!changed) QV_FUZZ_CHECK(decoded.has_value() && *decoded == rows);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->work_rows.size() == shape.rows);
  QV_FUZZ_CHECK(lanes_hold(shape, *decoded));
  const auto back = gpu::write_merge_final_rows(shape, *decoded);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
