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

#include "graph/index/vector/embedding_profile.h"
#include "graph/store/graph_types.h"
#include "graph/temporal/sample.h"
#include "server/broker/command.h"
#include "server/server/credentials.h"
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
// Schema records of a graph write, planned from the statement and resolved
// against the project's names only when applied.
namespace admin {
struct CreateIndex {
  std::string name;
  std::string kind;  // "Equality", "Range", "Text" or "Vector"
  std::string label;
  std::vector<std::string> properties;
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};
struct RebuildIndex {
  std::string name;
  friend bool operator==(const RebuildIndex&, const RebuildIndex&) = default;
};
struct DropIndex {
  std::string name;
  bool if_exists = false;
  friend bool operator==(const DropIndex&, const DropIndex&) = default;
};
struct CreateConstraint {
  std::string name;
  std::string label;
  std::string property;
  friend bool operator==(const CreateConstraint&, const CreateConstraint&) = default;
};
struct DropConstraint {
  std::string name;
  bool if_exists = false;
  friend bool operator==(const DropConstraint&, const DropConstraint&) = default;
};
struct InitializeSemantic {
  graph::EmbeddingProfile profile;
  std::uint64_t graph_revision = 0;
  friend bool operator==(const InitializeSemantic&, const InitializeSemantic&) = default;
};
struct DeclareTemporal {
  types::EntityKind entity_kind = types::EntityKind::Node;
  std::string label_or_type;
  std::string property;
  std::string scalar_type;  // as written in the statement
  std::int64_t retention_nanos = 0;
  friend bool operator==(const DeclareTemporal&, const DeclareTemporal&) = default;
};
struct CreateRollup {
  std::string name;
  std::string label;
  std::string property;
  bool hopping = false;
  std::int64_t width_nanos = 0;
  std::optional<std::int64_t> every_nanos;
  std::int64_t align_nanos = 0;
  std::optional<std::string> timezone;
  std::vector<std::string> aggregates;
  friend bool operator==(const CreateRollup&, const CreateRollup&) = default;
};
// One embedded node: node id, quantized vector words, version.
struct EmbeddingRow {
  std::uint64_t node = 0;
  std::vector<std::uint16_t> words;
  std::uint64_t version = 0;
  friend bool operator==(const EmbeddingRow&, const EmbeddingRow&) = default;
};
struct CreateEmbedding {
  std::string name;
  std::uint64_t label = 0;
  std::uint64_t source_property = 0;
  std::uint64_t target_property = 0;
  std::string model;
  graph::EmbeddingProfile profile;
  std::vector<EmbeddingRow> rows;
  friend bool operator==(const CreateEmbedding&, const CreateEmbedding&) = default;
};
}  // namespace admin

// The alternatives' order is not the logged variant order (see
// `administrative_tag`).
using AdministrativeMutation = std::variant<admin::CreateIndex, admin::RebuildIndex, admin::DropIndex,
                                            admin::CreateConstraint, admin::DropConstraint, admin::InitializeSemantic,
                                            admin::DeclareTemporal, admin::CreateRollup, admin::CreateEmbedding>;

// One time-stamped property sample of a graph write.
struct PersistedTemporalMutation {
  types::EntityKind entity_kind = types::EntityKind::Node;
  std::uint64_t target = 0;
  graph::TemporalSample sample;
  bool uses_commit_time = false;
  friend bool operator==(const PersistedTemporalMutation&, const PersistedTemporalMutation&) = default;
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
  std::vector<PersistedTemporalMutation> temporal;
  std::vector<graph::ResolvedVectorMutation> vectors;
  std::optional<AdministrativeMutation> administrative;
  friend bool operator==(const Graph&, const Graph&) = default;
};
// One broker command, logged and applied like any other write.
struct Broker {
  broker::BrokerCommand command;
  friend bool operator==(const Broker&, const Broker&) = default;
};
// One step of a project's embedding-profile activation: Begin proposes the
// whole profile; the later steps name it by its hash.
struct EmbeddingProfileCommand {
  enum class Kind : std::uint8_t { Begin = 0, Acknowledge = 1, Activate = 2, Abort = 3 };
  Kind kind = Kind::Begin;
  types::ProjectId project;
  graph::EmbeddingProfile profile;  // Begin only
  graph::Digest32 profile_hash{};   // the others only
  // The hash the command names: the profile's own for Begin.
  const graph::Digest32& named_hash() const noexcept {
    return kind == Kind::Begin ? profile.profile_hash : profile_hash;
  }
  friend bool operator==(const EmbeddingProfileCommand&, const EmbeddingProfileCommand&) = default;
};
struct EmbeddingProfile {
  EmbeddingProfileCommand command;
  friend bool operator==(const EmbeddingProfile&, const EmbeddingProfile&) = default;
};
// A change to the client-credential registry.
struct Security {
  SecurityCommand command;
  friend bool operator==(const Security&, const Security&) = default;
};
}  // namespace dbm

using dbm::AdministrativeMutation;
using dbm::admin::EmbeddingRow;
using dbm::PersistedTemporalMutation;
using dbm::Validation;
namespace admin = dbm::admin;

using dbm::EmbeddingProfileCommand;

// The alternatives' order is not the logged variant order: the embedding-
// profile record (logged fifth) came last.
using DatabaseMutation = std::variant<dbm::CreateProject, dbm::RenameProject, dbm::DropProject, dbm::Graph, dbm::Broker,
                                      dbm::Security, dbm::EmbeddingProfile>;

std::string_view mutation_name(const DatabaseMutation& m) noexcept;
// The project a mutation is scoped to.
std::optional<types::ProjectId> mutation_project(const DatabaseMutation& m);
WriteClass mutation_class(const DatabaseMutation& m) noexcept;

// The logged tag text of an administrative record ("create_index" ...).
std::string_view administrative_tag(const AdministrativeMutation& a) noexcept;

// The CBOR record: a map whose first entry is "type". Writes into any
// encoder; a bounded one stops at its first refused write.
types::Result<void> encode_mutation(types::cbor::Encoder& enc, const DatabaseMutation& m);
// The strict reader of a decoded record: unknown keys of a variant fail.
types::cbor::DecodeResult<DatabaseMutation> read_database_mutation(const types::cbor::Item& item);
// The "administrative" entry: the key, then null or the record.
types::Result<void> write_administrative_entry(types::cbor::Encoder& enc,
                                               const std::optional<AdministrativeMutation>& a);
types::cbor::DecodeResult<AdministrativeMutation> read_administrative(const types::cbor::Item& item);
// The "command" value of an embedding-profile record.
types::Result<void> write_embedding_profile_command(types::cbor::Encoder& enc, const EmbeddingProfileCommand& c);
types::cbor::DecodeResult<EmbeddingProfileCommand> read_embedding_profile_command(const types::cbor::Item& item);
// The commit path's form: a Kafka batch or a uniform AMQP batch in its
// compact form, anything else as CBOR. Within `limit` bytes: "encoded
// mutation exceeds write-admission bytes" (WriteAdmissionFull, retry after
// 25 ms) past it.
types::Result<Bytes> encode_database_mutation_bounded(const DatabaseMutation& m, std::uint64_t limit);
// The unbounded CBOR form, which the request intent digest hashes.
types::Result<Bytes> encode_database_mutation(const DatabaseMutation& m);
// Reads either form. CorruptStorage "database mutation payload is invalid:
// <detail>" (or the compact form's own message) on failure; bytes after the
// first item are not examined.
types::Result<DatabaseMutation> decode_database_mutation(std::span<const std::uint8_t> payload);

// An entry's kind and project must match its payload: CorruptStorage
// "database mutation envelope does not match its payload" otherwise.
types::Result<void> validate_database_envelope(std::uint8_t kind, const std::optional<types::ProjectId>& project,
                                               const DatabaseMutation& m);

// The commit time stamped into a broker command that carries one.
void resolve_broker_time(DatabaseMutation& m, std::int64_t commit_time_ms) noexcept;

// The durable response of a write without a broker reply: CBOR null.
inline const Bytes& null_response() {
  static const Bytes kNull{0xf6};
  return kNull;
}

}  // namespace qv::server
