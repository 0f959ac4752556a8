#pragma once
// One record of the write-ahead log as the state machine knows it, and the
// byte form it travels in. The variants the database produces are built
// here; the byte form is internally tagged by variant name, with graph
// mutations in their own logged form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "graph/store/graph_types.h"
#include "server/server/database_state.h"
#include "server/server/write_path.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

namespace dbm {
struct CreateProject {
  types::ProjectId id;
  std::string display_name;
  friend bool operator==(const CreateProject&, const CreateProject&) = default;
};
struct RenameProject {
  types::ProjectId id;
  std::string display_name;
  friend bool operator==(const RenameProject&, const RenameProject&) = default;
};
struct DropProject {
  types::ProjectId id;
  bool cascade = false;
  friend bool operator==(const DropProject&, const DropProject&) = default;
};
struct Validation {
  types::Bookmark snapshot;
  TransactionDependencies dependencies;
  friend bool operator==(const Validation&, const Validation&) = default;
};
struct Graph {
  types::ProjectId project;
  Validation validation;
  std::vector<graph::GraphMutation> mutations;
  friend bool operator==(const Graph&, const Graph&) = default;
};
}  // namespace dbm

// Variants in log order; the broker, embedding-profile and security records
// join when their subsystems do.
using DatabaseMutation = std::variant<dbm::CreateProject, dbm::RenameProject, dbm::DropProject, dbm::Graph>;

std::string_view mutation_name(const DatabaseMutation& m) noexcept;
// The project a mutation is scoped to.
std::optional<types::ProjectId> mutation_project(const DatabaseMutation& m);
WriteClass mutation_class(const DatabaseMutation& m) noexcept;

types::Result<void> encode_mutation(types::cbor::Encoder& enc, const DatabaseMutation& m);
// Within `limit` bytes: "encoded mutation exceeds write-admission bytes"
// (WriteAdmissionFull, retry after 25 ms) past it.
types::Result<Bytes> encode_database_mutation_bounded(const DatabaseMutation& m, std::uint64_t limit);
// The unbounded form, which the request intent digest hashes.
types::Result<Bytes> encode_database_mutation(const DatabaseMutation& m);
types::Result<DatabaseMutation> decode_database_mutation(std::span<const std::uint8_t> payload);

// An entry's kind and project must match its payload: CorruptStorage
// "database mutation envelope does not match its payload" otherwise.
types::Result<void> validate_database_envelope(std::uint8_t kind, const std::optional<types::ProjectId>& project,
                                               const DatabaseMutation& m);

// The durable response of a write without a broker reply: CBOR null.
inline const Bytes& null_response() {
  static const Bytes kNull{0xf6};
  return kNull;
}

}  // namespace qv::server
