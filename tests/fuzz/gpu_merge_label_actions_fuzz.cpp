// The words of a device MERGE's conditional label actions (per action: how
// many labels, lineage row, source row, target identity, trigger, target
// slot, branch) and their label run as the host's decoder reads them. The
// first byte chooses the actions (bits 0..2 how many, bit 3 whether the
// request has bounds: then six label entries are admitted); the rest is
// XORed over the action words and then the label run, four bytes a word
// (an input of one byte gives them back). Any input gives actions or an
// error, never a crash; the sound actions are accepted as they are;
// whatever is accepted names the shape's labels ascending, keeps within the
// bound, and is written back word for word.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_effects.h"

namespace qv_fuzz_merge_label_actions {

using namespace qv;
namespace bm = execution::bound_merge;

// Action k on lineage row k of trigger k / 3: labels {k % 2} or {1, 3}.
std::vector<bm::ResidentRowBoundMergeLabelAction> sound(std::uint64_t count) {
  std::vector<bm::ResidentRowBoundMergeLabelAction> out;
  for (std::uint64_t k = 0; k < count; ++k) {
    bm::ResidentRowBoundMergeLabelAction a;
    a.labels =
        k % 3 == 2 ? std::vector<std::uint16_t>{1, 3} : std::vector<std::uint16_t>{static_cast<std::uint16_t>(k % 2)};
    a.lineage_row = k;
    a.source_row = 2 * k;
    a.target_identity = 70 + k;
    a.trigger = static_cast<std::uint16_t>(k / 3);
    a.target = static_cast<std::uint16_t>(k % 3);
    a.branch = k % 2 == 0 ? bm::ResidentRowBoundMergeBranch::OnCreate : bm::ResidentRowBoundMergeBranch::OnMatch;
    out.push_back(a);
  }
  return out;
}

}  // namespace qv_fuzz_merge_label_actions

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_label_actions;
  if (size == 0) return 0;
  const std::uint64_t count = data[0] & 7u;
  gpu::MergeEffectsShape shape{4, 3, 5, 4, 2, std::nullopt, 0, std::nullopt};
  if ((data[0] & 8u) != 0) shape.label_entries = 6;
  const auto actions = sound(count);
  const auto written = gpu::write_merge_label_actions(actions);
  QV_FUZZ_CHECK(written.has_value());
  gpu::MergeLabelActionWords words = *written;
  // The action words, then the label run, as one stream of flips.
  std::vector<std::uint32_t> all = words.words;
  all.insert(all.end(), words.labels.begin(), words.labels.end());
  const bool changed = qv::fuzz::flip_words(all, data, size);
  words.words.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(words.words.size()));
  words.labels.assign(all.begin() + static_cast<std::ptrdiff_t>(words.words.size()), all.end());
  const auto decoded = gpu::decode_merge_label_actions(shape, words);
  std::uint64_t entries = 0;
  for (const auto& a : actions) entries += a.labels.size();
  if (!changed && (!shape.label_entries || entries <= *shape.label_entries))
    QV_FUZZ_CHECK(decoded.has_value() && *decoded == actions);
  if (!decoded) return 0;
  std::uint64_t held = 0;
  for (const auto& a : *decoded) {
    QV_FUZZ_CHECK(!a.labels.empty() && a.trigger < shape.commands && a.target < shape.slots);
    for (std::size_t i = 0; i < a.labels.size(); ++i)
      QV_FUZZ_CHECK(a.labels[i] < shape.labels && (i == 0 || a.labels[i - 1] < a.labels[i]));
    held += a.labels.size();
  }
  QV_FUZZ_CHECK(!shape.label_entries || held <= *shape.label_entries);
  const auto back = gpu::write_merge_label_actions(*decoded);
  QV_FUZZ_CHECK(back.has_value() && *back == words);
  return 0;
}
