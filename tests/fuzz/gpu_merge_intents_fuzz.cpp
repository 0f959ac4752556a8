// The words of a device MERGE's work intents (per intent: kind, type,
// endpoints, property entries, sequence, source row, identity, command) as
// the host's decoder reads them. The first byte chooses the intents (bits
// 0..2 how many, bit 3 whether the request has bounds: then four intents
// and one DELETE intent are admitted); the rest is XORed over the words of
// sound intents, four bytes a word (an input of one byte gives them back).
// Any input gives intents or an error, never a crash; the sound intents are
// accepted as they are; whatever is accepted is in (command, sequence)
// order, names the shape's commands and types, and is written back word
// for word.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_effects.h"

namespace qv_fuzz_merge_intents {

using namespace qv;

// Intent k: command k / 2, sequence k; a node every other one, else a
// relationship of type k % 2 between two nodes.
std::vector<execution::ResidentRowMutationWorkIntent> sound(std::uint64_t count) {
  std::vector<execution::ResidentRowMutationWorkIntent> out;
  for (std::uint64_t k = 0; k < count; ++k) {
    execution::ResidentRowMutationWorkIntent i;
    i.relationship = k % 2 == 1;
    if (i.relationship) {
      i.relationship_type = static_cast<std::uint16_t>(k % 2);
      i.source = 10 + k;
      i.target = 20 + k;
    }
    i.sequence = k;
    i.source_row = 3 * k;
    i.identity = 100 + k;
    i.command = static_cast<std::uint16_t>(k / 2);
    out.push_back(i);
  }
  return out;
}

}  // namespace qv_fuzz_merge_intents

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_intents;
  if (size == 0) return 0;
  const std::uint64_t count = data[0] & 7u;
  gpu::MergeEffectsShape shape{4, 3, 5, 4, 2, std::nullopt, 1, std::nullopt};
  if ((data[0] & 8u) != 0) shape.intents = 4;
  const auto intents = sound(count);
  const auto written = gpu::write_merge_intents(intents);
  QV_FUZZ_CHECK(written.has_value());
  std::vector<std::uint32_t> words = *written;
  const bool changed = qv::fuzz::flip_words(words, data, size);
  const auto decoded = gpu::decode_merge_intents(shape, words);
  if (!changed && (!shape.intents || count + 1 <= *shape.intents))
    QV_FUZZ_CHECK(decoded.has_value() && *decoded == intents);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(!shape.intents || decoded->size() + shape.delete_intents <= *shape.intents);
  for (std::size_t k = 0; k < decoded->size(); ++k) {
    const auto& i = (*decoded)[k];
    QV_FUZZ_CHECK(i.command < shape.commands && i.identity != 0);
    QV_FUZZ_CHECK(!i.relationship || (i.relationship_type < shape.relationship_types && i.source && i.target));
    QV_FUZZ_CHECK(k == 0 || (*decoded)[k - 1].command < i.command ||
                  ((*decoded)[k - 1].command == i.command && (*decoded)[k - 1].sequence < i.sequence));
  }
  const auto back = gpu::write_merge_intents(*decoded);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
