// The words of a device MERGE's node or relationship lineage stage (per
// entry: parent row, source row, the binding's entity lane) as the host's
// decoder reads them. The first byte chooses the stage (bits 0..1 its kind:
// node MATCH, node MERGE, relationship; bits 2..4 the parent rows; bits
// 5..7 the entries); the rest is XORed over the words of a sound stage,
// four bytes a word (an input of one byte gives them back). Any input gives
// a stage or an error, never a crash; the sound stage is accepted as it is;
// whatever is accepted keeps parent order and the stage's kind and is
// written back word for word.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_final_rows.h"

namespace qv_fuzz_merge_lineage {

using namespace qv;
namespace bm = execution::bound_merge;

// Entry e under parent e * parents / entries (ascending), from source 3e,
// binding a stored entity of the stage's kind (row e) or, every other
// entry, one command e % 4 created.
bm::ResidentRowBoundNodeLineageStage sound(const gpu::MergeLineageShape& shape, std::uint64_t entries) {
  bm::ResidentRowBoundNodeLineageStage stage;
  stage.stage = shape.stage;
  for (std::uint64_t e = 0; e < entries; ++e) {
    bm::ResidentRowBoundNodeLineageEntry entry;
    entry.parent = e * shape.parents / entries;
    entry.source_row = 3 * e;
    entry.binding.identity = 10 + e;
    entry.binding.kind =
        shape.kind == gpu::MergeLineageKind::Relationship ? types::EntityKind::Relationship : types::EntityKind::Node;
    if (e % 2 == 0) entry.binding.resident_row = static_cast<std::uint32_t>(e);
    else entry.binding.origin = execution::ResidentRowCreateEntityOrigin{e, static_cast<std::uint16_t>(e % 4)};
    stage.entries.push_back(entry);
  }
  return stage;
}

}  // namespace qv_fuzz_merge_lineage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_lineage;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const auto kind = static_cast<gpu::MergeLineageKind>((choice & 3u) % 3);
  const std::uint64_t parents = ((choice >> 2) & 7u) + 1, entries = (choice >> 5) & 7u;
  const gpu::MergeLineageShape shape{kind, 2, parents, 4, 8, 8};
  const auto stage = sound(shape, entries);
  const auto written = gpu::write_merge_lineage(stage);
  QV_FUZZ_CHECK(written.has_value());
  std::vector<std::uint32_t> words = *written;
  const bool changed = qv::fuzz::flip_words(words, data, size);
  const auto decoded = gpu::decode_merge_lineage(shape, words);
  if (!changed) QV_FUZZ_CHECK(decoded.has_value() && *decoded == stage);
  if (!decoded) return 0;
  for (std::size_t e = 0; e < decoded->entries.size(); ++e) {
    const auto& entry = decoded->entries[e];
    QV_FUZZ_CHECK(entry.parent < parents && (e == 0 || decoded->entries[e - 1].parent <= entry.parent));
    QV_FUZZ_CHECK((entry.binding.kind == types::EntityKind::Relationship) ==
                  (kind == gpu::MergeLineageKind::Relationship));
  }
  const auto back = gpu::write_merge_lineage(*decoded);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
