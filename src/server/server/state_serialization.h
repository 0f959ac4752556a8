#pragma once
// The stored form of the whole database state (the body of a snapshot) and
// of each project inside it, and the whole-state check that every state
// passes before it is written and after it is read.
// Byte layout: docs/formats/database-state.md.
//
// The writers stream item by item into any encoder (a snapshot's state file
// through its buffer); nothing of the state is encoded in memory as a whole.
// The readers pull from a decoder over the state region of a file.

#include "server/server/database_state.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::server {

types::Result<void> serialize_project_state(types::cbor::Encoder& enc, const ProjectState& project);
// The project map: keys in any order, as text or bytes; unknown keys
// skipped; the graph store's counts computed and the temporal store checked
// and its derived state rebuilt.
types::cbor::DecodeResult<ProjectState> deserialize_project_state(types::cbor::Decoder& d);
// As above, with the index catalog of a project in memory decoded ahead,
// beside its graph, once the decoder holds at least `side_by_side_bytes`
// unread bytes in place (the reader above: 1 MiB). The answer, error or
// project, is the same either way.
types::cbor::DecodeResult<ProjectState> deserialize_project_state(types::cbor::Decoder& d,
                                                                  std::size_t side_by_side_bytes);

class SnapshotSections;
// The section of a project's index catalog in a state in sections.
inline constexpr std::string_view kIndexesSection = "indexes";
// With `graphs_in_sections`, each project's stored graph holds its section
// entries null, and the project its index catalog; their values are written
// apart, by serialize_graph_section and IndexCatalog::serialize.
types::Result<void> serialize_database_state(types::cbor::Encoder& enc, const DatabaseState& state,
                                             bool graphs_in_sections = false);
// Reads exactly one item (tags in front skipped), which must be the state
// map; whether the region ends there is the caller's check. With `sections`
// that are sectioned, each stored graph's null section entries are read
// from `sections` once the item is read.
types::cbor::DecodeResult<DatabaseState> deserialize_database_state(types::cbor::Decoder& d,
                                                                    SnapshotSections* sections = nullptr);

// The whole-state check, in order: retained results, credential registry,
// pending activation, every project against its key, name and graph
// structure, then the name index's size.
types::Result<void> validate_database_state(const DatabaseState& state);

}  // namespace qv::server
