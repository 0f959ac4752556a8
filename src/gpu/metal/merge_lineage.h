#pragma once
// A device MERGE's lineage stages, work intents, final rows, read set and
// conditional actions written by the device: its outcome columns grouped
// into lineage rows clause by clause, each node or relationship stage's
// entries, each creation's intent, the rows left after the last clause and
// the actions each row's branch took as the packets' words
// (merge_final_rows.h and merge_effects.h decode them), and the property
// columns' values the run fixes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_mutation.h"
#include "gpu/metal/merge_effects.h"
#include "gpu/metal/merge_final_rows.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentMergeRequest;
struct ResidentMergeResult;
}  // namespace qv::execution

namespace qv::gpu {

// One stage's words as the device wrote them, in command order: its command
// and kind, and the rows the stage before it left (its parents).
struct MergeLineageWords {
  std::uint16_t stage = 0;
  MergeLineageKind kind = MergeLineageKind::NodeMatch;
  std::uint64_t parents = 0;
  std::vector<std::uint32_t> words;
};

// What the kernels wrote of a run: its lineage stages in command order, its
// work intents in (command, sequence) order, its final rows (as many as
// `rows`, each as `write_merge_final_rows` lays one out) and, where they
// were asked for, its conditional property and label actions.
struct MergeDeviceWords {
  std::vector<MergeLineageWords> stages;
  std::vector<std::uint32_t> intents;
  std::uint64_t rows = 0;
  std::vector<std::uint32_t> final_rows;
  bool actions = false;
  // A copy's value a row's own bindings could not settle: the actions are
  // the host's (none are written).
  bool actions_left = false;
  MergeActionWords sets;
  MergeLabelActionWords labels;
  // The property columns' value words, where they were asked for and the
  // kernels could say every row's (else `values_left` says the host must).
  std::optional<MergeValueWords> values;
  bool values_left = false;
  // The DELETE intents of the lifted body's DELETE stages over the final
  // rows (merge_effects.h lays one out), where it has any; `deletes_left`
  // where an attempt's count or an identity is past what the kernels
  // number, or a DETACH of a node is run without the image's relationship
  // columns, and the host says them.
  std::vector<std::uint32_t> delete_intents;
  bool deletes_left = false;
};

// The property columns whose values the kernels say, in output order: for
// each its slot, the command binding it, whether another command of its
// kind matches by the property, and, where the binding clause's own
// conditional SETs write the property, its ON CREATE and ON MATCH literals
// (1 + their place in `literals`, 0 for none); then per command how it sets
// the property (not at all, a literal of `literals`, an input, or a value
// not known), whether it matches by it and its kind. None where another
// clause's SET, a value not a literal, or a key matching after the SETs
// writes a column's property, or a column's slot is bound by more than one
// command: those values follow the writes in stage order, which the host's
// lift does. The kernels read the row's own bindings and the last write on
// its entity; where a row's value could have been said by another row,
// they leave the columns to the host.
struct MergeKnownColumns {
  std::uint32_t columns = 0;
  std::uint32_t written = 0;  // columns whose property SETs write
  std::vector<std::uint32_t> plan;
  std::vector<types::ScalarValue> literals;
};
std::optional<MergeKnownColumns> merge_known_columns(const execution::ResidentMergeRequest& request,
                                                     const execution::bound_merge::ResidentMergeLift& lifted);

// The ON CREATE / ON MATCH items the kernels write actions from, per
// clause: each SET item's branch, slot, property, value words and text,
// each label set's branch, slot and labels. Only where no action's value
// depends on the writes before it: every item a MERGE clause's, its value
// a literal of a kind the value words say, an entity's value a request
// with an extension never says (its values are not followed), or a copy of
// a property no conditional SET writes, which the entity holds from its
// creation or its match as the columns' values are said (the kernels read
// it from the row's bindings, planned as a column over the commands up to
// the clause); else none, and the actions stay the host's.
struct MergeActionItems {
  struct Clause {
    std::vector<std::uint32_t> sets;  // 8 words an item
    std::vector<std::uint8_t> texts;
    std::vector<std::uint32_t> label_sets;  // 4 words a set
    std::vector<std::uint32_t> labels;
    // The clause's copies, planned as property columns of its rows.
    std::uint32_t copies = 0;
    std::vector<std::uint32_t> copy_plan;
    // Per branch, what one row writes at most: SET actions, label actions,
    // label entries and text bytes.
    std::uint64_t most[4] = {0, 0, 0, 0};
  };
  std::vector<Clause> clauses;
  // The values a copy may read: the rows' inputs, then the copies'
  // literals, as value words, with their texts.
  std::vector<std::uint32_t> copy_values;
  std::vector<std::uint8_t> copy_texts;
};
std::optional<MergeActionItems> merge_action_items(const execution::ResidentMergeRequest& request,
                                                   const execution::bound_merge::ResidentMergeLift& lifted);

// The image's relationship columns a DETACH of a node reads (each row's
// flag, ends as node rows and identity, as the Metal DELETE family reads
// them), over `node_rows` node rows; the caller proves them for the run's
// generation first.
struct MergeDetachColumns {
  std::uint64_t node_rows = 0;
  std::uint64_t relationship_rows = 0;
  const std::optional<tensor::Tensor>* active = nullptr;
  const std::optional<tensor::Tensor>* sources = nullptr;
  const std::optional<tensor::Tensor>* targets = nullptr;
  const std::optional<tensor::Tensor>* ids = nullptr;
};

// The words of `result`, a run of `request` (lifted as `lifted`), written
// by the device's kernels, their scratch admitted by `governor` once, from
// the worst case; the conditional actions too where `items` are given, and
// the property columns' values where `known` is, and a DETACH of a node's
// relationships where `detach` gives the image's columns. A
// creation no statement-local identity names (outside the statement's
// creations) is Internal, and so are texts past u32.
types::Result<MergeDeviceWords> write_merge_lineage_on_device(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const execution::ResidentMergeRequest& request, const execution::bound_merge::ResidentMergeLift& lifted,
    const execution::ResidentMergeResult& result, const MergeActionItems* items = nullptr,
    const MergeKnownColumns* known = nullptr, const MergeDetachColumns* detach = nullptr);

// The read set's words written by the device; reads not ascending, nodes
// first, are Internal, as `write_merge_reads` holds them.
types::Result<MergeReadWords> write_merge_reads_on_device(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    std::span<const execution::ResidentMutationReadDependency> reads);

}  // namespace qv::gpu
