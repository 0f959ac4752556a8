#pragma once
// Request ids are idempotency keys: the database keeps, per applied request,
// the digest of what it intended and its durable response, within bounds.

#include <cstdint>

#include "server/server/database_mutation.h"
#include "server/server/database_state.h"

namespace qv::server {

inline constexpr std::size_t kMaxRetainedResults = 16384;
inline constexpr std::uint64_t kMaxRetainedBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxDurableResponse = 16ull << 20;
inline constexpr std::uint64_t kRetentionWindow = 65536;

// BLAKE3 derive-key ("quorvanta.request-intent.v1") over the plain CBOR form
// of the mutation with its commit-time fields neutralised.
types::Result<Checksum> request_intent_digest(const DatabaseMutation& mutation);
// The same digest when the caller already holds the mutation's plain CBOR
// form (its payload): only a broker command, whose time is neutralised, is
// encoded again.
types::Result<Checksum> request_intent_digest(const DatabaseMutation& mutation, std::span<const std::uint8_t> encoded);
// That derive-key hash over any bytes: the intent digest of a payload that
// needs no neutralising (every graph write's).
Checksum intent_keyed_digest(std::span<const std::uint8_t> bytes);
// Records the result of a write just applied at `state.applied.index`.
types::Result<void> retain_request_result(DatabaseState& state, const types::Uuid& request_id, const Checksum& digest,
                                          const Bytes& response);
types::Result<void> prune_request_results(DatabaseState& state);
types::Result<void> validate_request_results(const DatabaseState& state);

}  // namespace qv::server
