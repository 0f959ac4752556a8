#pragma once
// The effects a device MERGE claims, as words in the payload's order: the
// work intents (one per created node or relationship), the DELETE intents,
// then the conditional property actions and label actions of ON CREATE /
// ON MATCH SET. Each has
// a writer (what the device writes) and a decoder that trusts the words
// only once every field keeps the rules below; the first word that does not
// is an error, never repaired. The packets are canonical: an accepted decode
// is written back word for word.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_mutation.h"
#include "gpu/metal/merge_final_rows.h"
#include "types/error.h"

namespace qv::execution {
struct ResidentMergeRequest;
}

namespace qv::gpu {

// What the request fixes about the effects: the commands an intent or a
// trigger may name, the entity slots a target may name, the name tables an
// index may name, and the admitted bounds (none: a request built without
// bounds is held to none).
struct MergeEffectsShape {
  std::uint64_t commands = 0;
  std::uint64_t slots = 0;
  std::uint64_t properties = 0;
  std::uint64_t labels = 0;
  std::uint64_t relationship_types = 0;
  // Work intents and DELETE intents together.
  std::optional<std::uint64_t> intents;
  std::uint64_t delete_intents = 0;
  std::optional<std::uint64_t> label_entries;
};

// The shape of `request` (`body` its lift's body), whose run claims
// `delete_intents` DELETE intents beside its work intents: its commands and
// slots as its final rows count them, its body's name tables, and its
// bounds where it was built with them, the intents' bound with room for
// the body's DELETE attempts over `final_rows` rows and, for a DETACH, the
// `relationship_rows` stored relationships and the statement's own it may
// delete with a node (the request's bounds count its clauses' alone).
MergeEffectsShape merge_effects_shape(const execution::ResidentMergeRequest& request,
                                      const execution::bound_merge::ResidentRowBoundRelationshipMergeBody& body,
                                      std::uint64_t delete_intents, std::uint64_t final_rows = 0,
                                      std::uint64_t relationship_rows = 0);

// --- the work intents ----------------------------------------------------------

// Words of one intent, in the intent's field order: kind (0 node, 1
// relationship), relationship type, source and target identities, first
// property and property count, sequence (the work row), source row,
// identity (two words each), then the command.
inline constexpr std::uint64_t kMergeIntentWords = 17;

// The words of `intents` (in (command, sequence) order, each pair once, as
// the payload holds them); anything else is Internal.
types::Result<std::vector<std::uint32_t>> write_merge_intents(
    std::span<const execution::ResidentRowMutationWorkIntent> intents);
// The intents the words say, when they are whole intents, no more than
// admitted, each of a kind, naming a command and (for a relationship) a
// type and both endpoints, a node's relationship fields zero, an identity,
// a source row that is not negative, in strictly ascending (command,
// sequence) order.
types::Result<std::vector<execution::ResidentRowMutationWorkIntent>> decode_merge_intents(
    const MergeEffectsShape& shape, std::span<const std::uint32_t> words);

// --- the DELETE intents --------------------------------------------------------

// Words of one DELETE intent, in the intent's field order: kind (0 node, 1
// relationship), identity (two words), stage, target, lineage row and source
// row (two words each), the binding as an entity lane, then the incident
// node a DETACH removed the relationship with: a mark (0 or 1) and its lane
// (all zero without one).
inline constexpr std::uint64_t kMergeDeleteIntentWords = 10 + 2 * kMergeFinalLaneWords;

// What else the request and the image fix about DELETE intents: per
// schedule stage the targets of a DELETE stage (0 for any other stage), and
// the image's rows a lane may name.
struct MergeDeleteShape {
  std::vector<std::uint32_t> targets;
  std::uint64_t node_rows = 0;
  std::uint64_t relationship_rows = 0;
};
MergeDeleteShape merge_delete_shape(const execution::bound_merge::ResidentRowBoundRelationshipMergeBody& body,
                                    std::uint64_t node_rows, std::uint64_t relationship_rows);

// The words of `intents` (relationships first, each kind by ascending
// identity, as the payload holds them); anything else, an incident node of
// a node's intent, or a row past i64 is Internal.
types::Result<std::vector<std::uint32_t>> write_merge_delete_intents(
    std::span<const execution::bound_merge::ResidentRowBoundDeleteIntent> intents);
// The intents the words say, beside `work_intents` work intents, when they
// are whole intents, within the admitted intents together, each of a kind
// with an identity, naming a DELETE stage and one of its targets, its rows
// not negative, its binding a lane of the entity it deletes, an incident
// node only on a relationship's intent and then a node's lane, and
// relationships first by strictly ascending identity, then nodes likewise.
types::Result<std::vector<execution::bound_merge::ResidentRowBoundDeleteIntent>> decode_merge_delete_intents(
    const MergeEffectsShape& shape, const MergeDeleteShape& deletes, std::uint64_t work_intents,
    std::span<const std::uint32_t> words);

// --- the conditional property actions ------------------------------------------

// Words of one action, in the action's field order: the value (its kind, as
// MergeValueTag, and two payload words; a text is an offset and a length
// into the texts, each text right after the one before), lineage row,
// source row, target identity (two words each), trigger, target slot,
// property, branch (0 ON CREATE, 1 ON MATCH) and said (0 or 1; a value not
// said is null).
inline constexpr std::uint64_t kMergePropertyActionWords = 14;

struct MergeActionWords {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> texts;
  friend bool operator==(const MergeActionWords&, const MergeActionWords&) = default;
};
// The words of `actions` (ordered by trigger, then lineage row, one branch
// a row, as the payload holds them); a value of a kind no word says, or
// anything else out of that order, is Internal.
types::Result<MergeActionWords> write_merge_property_actions(
    std::span<const execution::bound_merge::ResidentRowBoundMergePropertyAction> actions);
// The actions the words say, when they are whole actions, every value of a
// kind with its words well formed, every text in its place and every byte
// named, each trigger a command, target a slot, property a name, branch and
// mark one of two, a target identity, a source row that is not negative,
// and ordered as above.
types::Result<std::vector<execution::bound_merge::ResidentRowBoundMergePropertyAction>> decode_merge_property_actions(
    const MergeEffectsShape& shape, std::span<const std::uint32_t> words, std::span<const std::uint8_t> texts);

// --- the conditional label actions ---------------------------------------------

// Words of one action, in the action's field order: how many labels (the
// labels themselves are the next as many words of the label run), lineage
// row, source row, target identity (two words each), trigger, target slot,
// branch.
inline constexpr std::uint64_t kMergeLabelActionWords = 10;

struct MergeLabelActionWords {
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> labels;
  friend bool operator==(const MergeLabelActionWords&, const MergeLabelActionWords&) = default;
};
types::Result<MergeLabelActionWords> write_merge_label_actions(
    std::span<const execution::bound_merge::ResidentRowBoundMergeLabelAction> actions);
// The actions the words say, when they are whole actions, the label entries
// within u64 and the admitted bound, every action's labels names of the
// request, ascending without repeats and not none, the label run used
// whole, and the fields and order as for property actions.
types::Result<std::vector<execution::bound_merge::ResidentRowBoundMergeLabelAction>> decode_merge_label_actions(
    const MergeEffectsShape& shape, const MergeLabelActionWords& words);

}  // namespace qv::gpu
