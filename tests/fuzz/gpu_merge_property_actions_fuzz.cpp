// The words of a device MERGE's conditional property actions (per action:
// the value's kind and payload, lineage row, source row, target identity,
// trigger, target slot, property, branch, said) and their text bytes as the
// host's decoder reads them. The first byte chooses the actions (bits 0..2
// how many; bit 3 drops the last text byte, bit 4 adds one); the rest is
// XORed over the words of sound actions, four bytes a word (an input of one
// byte gives them back). Any input gives actions or an error, never a
// crash; the sound actions are accepted as they are; whatever is accepted
// names the shape's commands, slots and properties, keeps trigger and row
// order, and is written back word for word, texts included.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_effects.h"

namespace qv_fuzz_merge_property_actions {

using namespace qv;
namespace bm = execution::bound_merge;

// Action k on lineage row k / 2 of trigger k / 4, its value by k % 4: a
// text, an integer, a Boolean, or an unsaid null; its branch the row's.
std::vector<bm::ResidentRowBoundMergePropertyAction> sound(std::uint64_t count) {
  std::vector<bm::ResidentRowBoundMergePropertyAction> out;
  for (std::uint64_t k = 0; k < count; ++k) {
    bm::ResidentRowBoundMergePropertyAction a;
    switch (k % 4) {
      case 0: a.value = types::ScalarValue::string(k % 8 == 0 ? "ab" : "xyz"); break;
      case 1: a.value = types::ScalarValue::integer(-static_cast<std::int64_t>(k)); break;
      case 2: a.value = types::ScalarValue::boolean(true); break;
      default: a.said = false; break;
    }
    a.lineage_row = k / 2;
    a.source_row = k;
    a.target_identity = 50 + k;
    a.trigger = static_cast<std::uint16_t>(k / 4);
    a.target = static_cast<std::uint16_t>(k % 3);
    a.property = static_cast<std::uint16_t>(k % 5);
    a.branch = (k / 2) % 2 == 0 ? bm::ResidentRowBoundMergeBranch::OnCreate : bm::ResidentRowBoundMergeBranch::OnMatch;
    out.push_back(a);
  }
  return out;
}

}  // namespace qv_fuzz_merge_property_actions

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_property_actions;
  if (size == 0) return 0;
  const std::uint64_t count = data[0] & 7u;
  const gpu::MergeEffectsShape shape{4, 3, 5, 4, 2, std::nullopt, 0, std::nullopt};
  const auto actions = sound(count);
  const auto written = gpu::write_merge_property_actions(actions);
  QV_FUZZ_CHECK(written.has_value());
  gpu::MergeActionWords words = *written;
  bool changed = qv::fuzz::flip_words(words.words, data, size);
  if ((data[0] & 8u) != 0 && !words.texts.empty()) words.texts.pop_back(), changed = true;
  if ((data[0] & 16u) != 0) words.texts.push_back('!'), changed = true;
  const auto decoded = gpu::decode_merge_property_actions(shape, words.words, words.texts);
  if (!changed) QV_FUZZ_CHECK(decoded.has_value() && *decoded == actions);
  if (!decoded) return 0;
  for (std::size_t k = 0; k < decoded->size(); ++k) {
    const auto& a = (*decoded)[k];
    QV_FUZZ_CHECK(a.trigger < shape.commands && a.target < shape.slots && a.property < shape.properties);
    QV_FUZZ_CHECK(a.said || a.value.is_null());
    QV_FUZZ_CHECK(k == 0 || (*decoded)[k - 1].trigger <= a.trigger);
  }
  const auto back = gpu::write_merge_property_actions(*decoded);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
