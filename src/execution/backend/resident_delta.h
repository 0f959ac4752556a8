#pragma once
// The row-level changes of one committed write (or of a statement's pending
// writes) as an execution backend applies them to a resident image.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "graph/index/vector/embedding_profile.h"
#include "graph/store/graph_types.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// One temporal sample of a resident project. The identifying words are
// filled by the database and read by the temporal pipelines; a backend only
// sizes the value and copies the rest.
struct ResidentTemporalDelta {
  types::ScalarValue value;
  std::array<std::uint64_t, 5> identity{};
  std::uint8_t flag = 0;
};

struct ResidentProjectDelta {
  std::vector<graph::NodeDeviceDelta> nodes;
  std::vector<graph::EdgeDeviceDelta> relationships;
  std::vector<graph::AdjacencyRowDeviceDelta> outgoing_adjacency;
  std::vector<graph::AdjacencyRowDeviceDelta> incoming_adjacency;
  std::uint64_t graph_revision = 0;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::vector<ResidentTemporalDelta> temporal;
  std::vector<graph::ResolvedVectorMutation> vectors;
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint8_t statement_local = 0;
  // The store's node property table at graph_revision, where the delta's
  // maker has the store: the resident's node columns become it (pages
  // shared with the store), as a capture at that revision would read them,
  // instead of writing each entry's values in again.
  std::optional<graph::PropertyColumns> node_properties;
  // The node entries as one shared block that no holder changes, in place
  // of `nodes` (then empty): a backend that keeps a delta beside the image
  // it hands it on to shares the entries instead of copying them.
  std::shared_ptr<const std::vector<graph::NodeDeviceDelta>> node_block;

  // The store's delta of one commit as a backend's delta: its entries,
  // revision and row counts; the maker adds the rest (project, bookmark,
  // temporal and vector changes, the node columns).
  static ResidentProjectDelta of_graph(graph::GraphDeviceDelta d);

  // The node entries, wherever they are held.
  std::span<const graph::NodeDeviceDelta> node_entries() const noexcept {
    if (node_block) return *node_block;
    return nodes;
  }

  // The delta's own staging size, saturating.
  std::uint64_t staging_bytes() const noexcept;
  // Of that, the node entries' part, and the rest.
  std::uint64_t node_staging_bytes() const noexcept;
  std::uint64_t staging_bytes_besides_nodes() const noexcept;
  // Whether a resident laying the delta on keeps its shared block itself,
  // as one sorted run of its overlay (new rows ascending, every entry
  // whole), rather than copying the entries out of it. A backend that keeps
  // the delta beside such a resident counts the block's bytes once, there.
  // Not with private accounting (a pinned view's), which files each entry.
  bool node_block_kept_as_run(bool private_accounting) const noexcept;
  // Node, relationship, adjacency, temporal and vector entries together.
  std::uint64_t entry_count() const noexcept;
};

// Bytes a value's payload occupies in resident accounting: 0 for null, 1 for
// a Boolean, 8 for the word-sized kinds, 12 for the 12-byte temporal kinds
// (plus the zone name of a zoned date-time), 28 for a duration, the byte
// length of text, bytes and documents.
std::uint64_t resident_payload_size(const types::ScalarValue& value) noexcept;

}  // namespace qv::execution
