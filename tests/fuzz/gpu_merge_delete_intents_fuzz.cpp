// The words of a device MERGE's DELETE intents (per intent: kind, identity,
// stage, target, lineage and source rows, the binding's lane, an incident
// node's mark and lane) as the host's decoder reads them. The first byte
// chooses the intents (bits 0..1 how many, bit 2 whether the request has
// bounds: then three intents are admitted beside one work intent); the
// rest is XORed over the words of sound intents, four bytes a word (an
// input of one byte gives them back). Any input gives intents or an error,
// never a crash; the sound intents are accepted as they are; whatever is
// accepted names the shape's DELETE stages and targets, binds the entity it
// deletes, is relationships first by ascending identity, and is written
// back word for word.

#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_effects.h"

namespace qv_fuzz_merge_delete_intents {

using namespace qv;
using execution::ResidentRowCreateEntity;
using execution::ResidentRowCreateEntityOrigin;
using types::EntityKind;

// Intent k of `count`: the relationships first (a stored one a DETACH of a
// stored node removed, then a statement-local one), then a node.
std::vector<execution::bound_merge::ResidentRowBoundDeleteIntent> sound(std::uint64_t count) {
  std::vector<execution::bound_merge::ResidentRowBoundDeleteIntent> out;
  for (std::uint64_t k = 0; k < count; ++k) {
    execution::bound_merge::ResidentRowBoundDeleteIntent d;
    d.kind = k < 2 ? EntityKind::Relationship : EntityKind::Node;
    d.identity = 100 + k;
    d.stage = k == 1 ? 3 : 1;
    d.target = k == 0 ? 1 : 0;
    d.lineage_row = k;
    d.source_row = 2 * k + 1;
    d.binding = k == 0 ? ResidentRowCreateEntity{std::nullopt, 7, d.identity, d.kind}
                       : ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{k, 2}, std::nullopt, d.identity, d.kind};
    if (k == 0) d.incident_node = ResidentRowCreateEntity{std::nullopt, 3, 40, EntityKind::Node};
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv_fuzz_merge_delete_intents

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_delete_intents;
  if (size == 0) return 0;
  const std::uint64_t count = data[0] & 3u;
  gpu::MergeEffectsShape shape{4, 3, 5, 4, 2, std::nullopt, 0, std::nullopt};
  const gpu::MergeDeleteShape deletes{{0, 2, 0, 1}, 50, 30};
  if ((data[0] & 4u) != 0) shape.intents = 3;
  const auto intents = sound(count);
  const auto written = gpu::write_merge_delete_intents(intents);
  QV_FUZZ_CHECK(written.has_value());
  std::vector<std::uint32_t> words = *written;
  const bool changed = qv::fuzz::flip_words(words, data, size);
  const auto decoded = gpu::decode_merge_delete_intents(shape, deletes, 1, words);
  if (!changed && (!shape.intents || count + 1 <= *shape.intents))
    QV_FUZZ_CHECK(decoded.has_value() && *decoded == intents);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(!shape.intents || decoded->size() + 1 <= *shape.intents);
  for (std::size_t k = 0; k < decoded->size(); ++k) {
    const auto& d = (*decoded)[k];
    QV_FUZZ_CHECK(d.identity != 0 && d.binding.identity == d.identity && d.binding.kind == d.kind);
    QV_FUZZ_CHECK(d.stage < deletes.targets.size() && d.target < deletes.targets[d.stage]);
    QV_FUZZ_CHECK(!d.incident_node ||
                  (d.kind == EntityKind::Relationship && d.incident_node->kind == EntityKind::Node));
    if (k > 0) {
      const auto& before = (*decoded)[k - 1];
      const int a = before.kind == EntityKind::Relationship ? 0 : 1, b = d.kind == EntityKind::Relationship ? 0 : 1;
      QV_FUZZ_CHECK(a < b || (a == b && before.identity < d.identity));
    }
  }
  const auto back = gpu::write_merge_delete_intents(*decoded);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
