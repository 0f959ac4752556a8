#include "gpu/metal/merge_effects.h"

#include <bit>
#include <limits>
#include <string_view>
#include <tuple>
#include <variant>

#include "gpu/metal/merge_final_rows.h"

namespace qv::gpu {

namespace bm = execution::bound_merge;
using execution::ResidentRowMutationWorkIntent;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr std::uint64_t kLineageLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint32_t kU16 = std::numeric_limits<std::uint16_t>::max();

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }
std::unexpected<types::Error> internal(const char* what) {
  return fail(ErrorCode::Internal, "Metal bound effects: {}", what);
}

// Whole records of `record` words, or the packet's refusal.
Result<std::uint64_t> records(std::span<const std::uint32_t> words, std::uint64_t record, const char* what) {
  if (words.size() % record != 0)
    return fail(ErrorCode::CorruptStorage, "Metal bound {} packet holds {} words, not whole records", what,
                words.size());
  return words.size() / record;
}

// The action order the payload holds: by trigger, then by lineage row, and
// one branch on a row (a row's branch is the one its MERGE took).
template <class Action>
bool follows(const Action& before, const Action& a) noexcept {
  if (std::tie(before.trigger, before.lineage_row) != std::tie(a.trigger, a.lineage_row))
    return std::tie(before.trigger, before.lineage_row) < std::tie(a.trigger, a.lineage_row);
  return before.branch == a.branch;
}

// The fields after an action's own: lineage row, source row, target
// identity, trigger, target slot.
template <class Action>
void put_action_tail(std::vector<std::uint32_t>& out, const Action& a) {
  put_merge_wide(out, a.lineage_row);
  put_merge_wide(out, a.source_row);
  put_merge_wide(out, a.target_identity);
  out.push_back(a.trigger);
  out.push_back(a.target);
}

// The same fields read back, or the first rule they break; `w` at the
// lineage row's words.
template <class Action>
Result<void> action_tail(const MergeEffectsShape& shape, const std::uint32_t* w, Action& a) {
  a.lineage_row = merge_wide(w[0], w[1]);
  a.source_row = merge_wide(w[2], w[3]);
  a.target_identity = merge_wide(w[4], w[5]);
  if (a.lineage_row > kLineageLimit) return corrupt("Metal conditional MERGE action lineage row is negative");
  if (a.source_row > kLineageLimit) return corrupt("Metal conditional MERGE action source lineage is negative");
  if (a.target_identity == 0) return corrupt("Metal conditional MERGE action target lost its entity binding");
  if (w[6] > kU16 || w[6] >= shape.commands) return corrupt("Metal conditional MERGE action names a foreign trigger");
  if (w[7] > kU16 || w[7] >= shape.slots) return corrupt("Metal conditional MERGE action names a foreign target slot");
  a.trigger = static_cast<std::uint16_t>(w[6]);
  a.target = static_cast<std::uint16_t>(w[7]);
  return {};
}

Result<bm::ResidentRowBoundMergeBranch> branch_of(std::uint32_t w) {
  if (w > 1) return corrupt("Metal conditional MERGE action names no branch");
  return static_cast<bm::ResidentRowBoundMergeBranch>(w);
}

}  // namespace

// --- the work intents ----------------------------------------------------------

Result<std::vector<std::uint32_t>> write_merge_intents(std::span<const ResidentRowMutationWorkIntent> intents) {
  std::vector<std::uint32_t> out;
  out.reserve(intents.size() * kMergeIntentWords);
  for (std::size_t i = 0; i < intents.size(); ++i) {
    const auto& w = intents[i];
    if (i > 0 && std::tie(intents[i - 1].command, intents[i - 1].sequence) >= std::tie(w.command, w.sequence))
      return internal("intents out of (command, sequence) order");
    out.push_back(w.relationship ? 1 : 0);
    out.push_back(w.relationship_type);
    put_merge_wide(out, w.source);
    put_merge_wide(out, w.target);
    put_merge_wide(out, w.first_property);
    put_merge_wide(out, w.property_count);
    put_merge_wide(out, w.sequence);
    put_merge_wide(out, w.source_row);
    put_merge_wide(out, w.identity);
    out.push_back(w.command);
  }
  return out;
}

Result<std::vector<ResidentRowMutationWorkIntent>> decode_merge_intents(const MergeEffectsShape& shape,
                                                                        std::span<const std::uint32_t> words) {
  const std::uint64_t n = QV_TRY(records(words, kMergeIntentWords, "work intent"));
  if (shape.intents && (n > *shape.intents || shape.delete_intents > *shape.intents - n))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound mutation effects exceeded admitted intent bytes");
  std::vector<ResidentRowMutationWorkIntent> out;
  out.reserve(n);
  for (const std::uint32_t* w = words.data(); w != words.data() + words.size(); w += kMergeIntentWords) {
    if (w[0] > 1) return corrupt("Metal bound work intent names no entity kind");
    ResidentRowMutationWorkIntent i;
    i.relationship = w[0] == 1;
    i.source = merge_wide(w[2], w[3]);
    i.target = merge_wide(w[4], w[5]);
    i.first_property = merge_wide(w[6], w[7]);
    i.property_count = merge_wide(w[8], w[9]);
    i.sequence = merge_wide(w[10], w[11]);
    i.source_row = merge_wide(w[12], w[13]);
    i.identity = merge_wide(w[14], w[15]);
    if (i.relationship) {
      if (w[1] > kU16 || w[1] >= shape.relationship_types)
        return corrupt("Metal bound relationship intent names a foreign relationship type");
      if (i.source == 0 || i.target == 0) return corrupt("Metal bound relationship intent lost an endpoint");
    } else if (w[1] != 0 || i.source != 0 || i.target != 0) {
      // A node's intent has one spelling: no type and no endpoints.
      return corrupt("Metal bound node intent carries relationship fields");
    }
    i.relationship_type = static_cast<std::uint16_t>(w[1]);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(i.first_property, i.property_count, &end))
      return corrupt("Metal bound work intent property entries overflow u64");
    if (i.source_row > kLineageLimit) return corrupt("Metal bound work intent source lineage is negative");
    if (i.identity == 0) return corrupt("Metal bound work intent names no identity");
    if (w[16] > kU16 || w[16] >= shape.commands) return corrupt("Metal bound work intent names a foreign command");
    i.command = static_cast<std::uint16_t>(w[16]);
    if (!out.empty() && std::tie(out.back().command, out.back().sequence) >= std::tie(i.command, i.sequence))
      return corrupt("Metal bound work intents are not in (command, sequence) order");
    out.push_back(i);
  }
  return out;
}

// --- the DELETE intents --------------------------------------------------------

namespace {

// The order the payload holds DELETE intents in: relationships first, each
// kind by identity.
std::pair<int, std::uint64_t> delete_key(const bm::ResidentRowBoundDeleteIntent& d) noexcept {
  return {d.kind == types::EntityKind::Relationship ? 0 : 1, d.identity};
}

}  // namespace

Result<std::vector<std::uint32_t>> write_merge_delete_intents(
    std::span<const bm::ResidentRowBoundDeleteIntent> intents) {
  std::vector<std::uint32_t> out;
  out.reserve(intents.size() * kMergeDeleteIntentWords);
  for (std::size_t i = 0; i < intents.size(); ++i) {
    const auto& d = intents[i];
    if (i > 0 && delete_key(intents[i - 1]) >= delete_key(d))
      return internal("DELETE intents out of relationships-first identity order");
    if (d.lineage_row > kLineageLimit || d.source_row > kLineageLimit)
      return internal("a DELETE intent's rows pass i64");
    if (d.incident_node && d.kind != types::EntityKind::Relationship)
      return internal("an incident node on a node's DELETE intent");
    out.push_back(static_cast<std::uint32_t>(d.kind));
    put_merge_wide(out, d.identity);
    out.push_back(d.stage);
    out.push_back(d.target);
    put_merge_wide(out, d.lineage_row);
    put_merge_wide(out, d.source_row);
    put_merge_lane(out, d.binding);
    out.push_back(d.incident_node ? 1 : 0);
    if (d.incident_node) put_merge_lane(out, *d.incident_node);
    else out.insert(out.end(), kMergeFinalLaneWords, 0u);
  }
  return out;
}

MergeDeleteShape merge_delete_shape(const bm::ResidentRowBoundRelationshipMergeBody& body, std::uint64_t node_rows,
                                    std::uint64_t relationship_rows) {
  MergeDeleteShape out{{}, node_rows, relationship_rows};
  out.targets.reserve(body.schedule.stages.size());
  for (const auto& stage : body.schedule.stages) {
    const auto* d = std::get_if<bm::ResidentRowBoundDeleteStage>(&stage);
    out.targets.push_back(d ? static_cast<std::uint32_t>(d->targets.size()) : 0u);
  }
  return out;
}

Result<std::vector<bm::ResidentRowBoundDeleteIntent>> decode_merge_delete_intents(
    const MergeEffectsShape& shape, const MergeDeleteShape& deletes, std::uint64_t work_intents,
    std::span<const std::uint32_t> words) {
  const std::uint64_t n = QV_TRY(records(words, kMergeDeleteIntentWords, "DELETE intent"));
  if (shape.intents && (n > *shape.intents || work_intents > *shape.intents - n))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound mutation effects exceeded admitted intent bytes");
  const MergeFinalRowsShape lanes{0, 0, 0, shape.commands, deletes.node_rows, deletes.relationship_rows};
  std::vector<bm::ResidentRowBoundDeleteIntent> out;
  out.reserve(n);
  for (const std::uint32_t* w = words.data(); w != words.data() + words.size(); w += kMergeDeleteIntentWords) {
    if (w[0] > static_cast<std::uint32_t>(types::EntityKind::Relationship))
      return corrupt("Metal bound DELETE intent names no entity kind");
    bm::ResidentRowBoundDeleteIntent d;
    d.kind = static_cast<types::EntityKind>(w[0]);
    d.identity = merge_wide(w[1], w[2]);
    if (d.identity == 0) return corrupt("Metal bound DELETE intent names no identity");
    if (w[3] >= deletes.targets.size() || deletes.targets[w[3]] == 0)
      return corrupt("Metal bound DELETE intent names no DELETE stage");
    if (w[4] >= deletes.targets[w[3]]) return corrupt("Metal bound DELETE intent names a foreign target");
    d.stage = static_cast<std::uint16_t>(w[3]);
    d.target = static_cast<std::uint16_t>(w[4]);
    d.lineage_row = merge_wide(w[5], w[6]);
    d.source_row = merge_wide(w[7], w[8]);
    if (d.lineage_row > kLineageLimit || d.source_row > kLineageLimit)
      return corrupt("Metal bound DELETE intent emitted negative lineage");
    d.binding = QV_TRY(decode_merge_lane(lanes, w + 9));
    if (d.binding.identity != d.identity || d.binding.kind != d.kind)
      return corrupt("Metal bound DELETE intent's binding is not the entity it deletes");
    const std::uint32_t* incident = w + 10 + kMergeFinalLaneWords;
    const std::uint32_t mark = incident[-1];
    if (mark > 1) return corrupt("Metal bound DELETE intent has no incident mark");
    if (mark == 0) {
      // Without an incident node its lane is all zero, so one intent has
      // one spelling.
      for (std::uint64_t k = 0; k < kMergeFinalLaneWords; ++k)
        if (incident[k] != 0) return corrupt("Metal bound DELETE intent carries an incident node it did not mark");
    } else {
      if (d.kind != types::EntityKind::Relationship)
        return corrupt("Metal bound DELETE intent of a node names an incident node");
      d.incident_node = QV_TRY(decode_merge_lane(lanes, incident));
      if (d.incident_node->kind != types::EntityKind::Node)
        return corrupt("Metal bound DELETE intent's incident node is not a node");
    }
    if (!out.empty() && delete_key(out.back()) >= delete_key(d))
      return corrupt("Metal bound DELETE intents are not relationships first by ascending identity");
    out.push_back(std::move(d));
  }
  return out;
}

// --- the conditional property actions ------------------------------------------

Result<MergeActionWords> write_merge_property_actions(
    std::span<const bm::ResidentRowBoundMergePropertyAction> actions) {
  MergeActionWords out;
  out.words.reserve(actions.size() * kMergePropertyActionWords);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (i > 0 && !follows(actions[i - 1], a)) return internal("property actions out of order");
    if (!a.said && !a.value.is_null()) return internal("a value's mark is not its value's");
    if (const char* fault = put_merge_value(out.words, out.texts, a.value)) return internal(fault);
    put_action_tail(out.words, a);
    out.words.push_back(a.property);
    out.words.push_back(static_cast<std::uint32_t>(a.branch));
    out.words.push_back(a.said ? 1 : 0);
  }
  return out;
}

Result<std::vector<bm::ResidentRowBoundMergePropertyAction>> decode_merge_property_actions(
    const MergeEffectsShape& shape, std::span<const std::uint32_t> words, std::span<const std::uint8_t> texts) {
  const std::uint64_t n = QV_TRY(records(words, kMergePropertyActionWords, "conditional SET action"));
  std::vector<bm::ResidentRowBoundMergePropertyAction> out;
  out.reserve(n);
  std::uint64_t text = 0;
  const auto malformed = [] { return corrupt("Metal conditional MERGE SET action value is malformed"); };
  for (const std::uint32_t* w = words.data(); w != words.data() + words.size(); w += kMergePropertyActionWords) {
    bm::ResidentRowBoundMergePropertyAction a;
    switch (static_cast<MergeValueTag>(w[0])) {
      case MergeValueTag::Null:
        if (w[1] != 0 || w[2] != 0) return malformed();
        break;
      case MergeValueTag::Boolean:
        if (w[1] > 1 || w[2] != 0) return malformed();
        a.value = ScalarValue::boolean(w[1] == 1);
        break;
      case MergeValueTag::Integer:
        a.value = ScalarValue::integer(static_cast<std::int64_t>(merge_wide(w[1], w[2])));
        break;
      case MergeValueTag::Float: a.value = ScalarValue::float_(std::bit_cast<double>(merge_wide(w[1], w[2]))); break;
      case MergeValueTag::String:
        // Texts follow one another, so the words name each text one way.
        if (w[1] != text || w[2] > texts.size() - text)
          return corrupt("Metal conditional MERGE SET action text lies outside its bytes");
        text += w[2];
        a.value = ScalarValue::string(std::string_view(reinterpret_cast<const char*>(texts.data()) + w[1], w[2]));
        break;
      default: return corrupt("Metal conditional MERGE SET action value names no scalar kind");
    }
    QV_CHECK(action_tail(shape, w + 3, a));
    if (w[11] > kU16 || w[11] >= shape.properties)
      return corrupt("Metal conditional MERGE SET action names a foreign property");
    a.property = static_cast<std::uint16_t>(w[11]);
    a.branch = QV_TRY(branch_of(w[12]));
    if (w[13] > 1) return corrupt("Metal conditional MERGE SET action mark is neither 0 nor 1");
    a.said = w[13] == 1;
    if (!a.said && !a.value.is_null())
      return corrupt("Metal conditional MERGE SET action says a value it marks unsaid");
    if (!out.empty() && !follows(out.back(), a))
      return corrupt("Metal conditional MERGE SET actions are not in trigger and row order");
    out.push_back(std::move(a));
  }
  if (text != texts.size()) return corrupt("Metal conditional MERGE SET action bytes hold a text no action names");
  return out;
}

// --- the conditional label actions ---------------------------------------------

Result<MergeLabelActionWords> write_merge_label_actions(std::span<const bm::ResidentRowBoundMergeLabelAction> actions) {
  MergeLabelActionWords out;
  out.words.reserve(actions.size() * kMergeLabelActionWords);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (i > 0 && !follows(actions[i - 1], a)) return internal("label actions out of order");
    out.words.push_back(static_cast<std::uint32_t>(a.labels.size()));
    out.labels.insert(out.labels.end(), a.labels.begin(), a.labels.end());
    put_action_tail(out.words, a);
    out.words.push_back(static_cast<std::uint32_t>(a.branch));
  }
  return out;
}

Result<std::vector<bm::ResidentRowBoundMergeLabelAction>> decode_merge_label_actions(
    const MergeEffectsShape& shape, const MergeLabelActionWords& words) {
  const std::uint64_t n = QV_TRY(records(words.words, kMergeLabelActionWords, "conditional label action"));
  std::uint64_t entries = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    if (__builtin_add_overflow(entries, std::uint64_t{words.words[i * kMergeLabelActionWords]}, &entries))
      return fail(ErrorCode::ResultBudgetExceeded, "Metal conditional MERGE label entries overflow u64");
  if (shape.label_entries && entries > *shape.label_entries)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal conditional MERGE labels exceeded admitted bytes");
  if (entries != words.labels.size())
    return corrupt("Metal conditional MERGE label actions do not name their label run whole");
  std::vector<bm::ResidentRowBoundMergeLabelAction> out;
  out.reserve(n);
  const std::uint32_t* label = words.labels.data();
  for (const std::uint32_t* w = words.words.data(); w != words.words.data() + words.words.size();
       w += kMergeLabelActionWords) {
    bm::ResidentRowBoundMergeLabelAction a;
    if (w[0] == 0) return corrupt("Metal conditional MERGE label action names no label");
    a.labels.reserve(w[0]);
    for (std::uint32_t k = 0; k < w[0]; ++k, ++label) {
      if (*label > kU16 || *label >= shape.labels)
        return corrupt("Metal conditional MERGE label action names a foreign label slot");
      // One label set has one spelling: its labels sorted, each once.
      if (k > 0 && *label <= a.labels.back())
        return corrupt("Metal conditional MERGE label action labels are not ascending");
      a.labels.push_back(static_cast<std::uint16_t>(*label));
    }
    QV_CHECK(action_tail(shape, w + 1, a));
    a.branch = QV_TRY(branch_of(w[9]));
    if (!out.empty() && !follows(out.back(), a))
      return corrupt("Metal conditional MERGE label actions are not in trigger and row order");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qv::gpu
