#include "server/server/idempotency.h"

#include "types/blake3_hash.h"

namespace qv::server {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

Checksum intent_digest_of(std::span<const std::uint8_t> encoded) {
  // Deriving the context key is a whole hash of its own: it is done once,
  // and each digest starts from a copy of the keyed state.
  static const types::Blake3 kKeyed = types::Blake3::derived_key("quorvanta.request-intent.v1");
  types::Blake3 hasher = kKeyed;
  return hasher.update(encoded).digest();
}

}  // namespace

Checksum intent_keyed_digest(std::span<const std::uint8_t> bytes) { return intent_digest_of(bytes); }

Result<Checksum> request_intent_digest(const DatabaseMutation& mutation) {
  // The commit time is not part of the intent: a broker command's resolved
  // time is hashed as 0.
  Result<Bytes> encoded;
  if (std::holds_alternative<dbm::Broker>(mutation)) {
    DatabaseMutation neutral = mutation;
    resolve_broker_time(neutral, 0);
    encoded = encode_database_mutation(neutral);
  } else {
    encoded = encode_database_mutation(mutation);
  }
  if (!encoded) {
    return fail(ErrorCode::InvalidData,
                fmt::format("idempotent request intent encoding failed: {}", encoded.error().message()));
  }
  return intent_digest_of(*encoded);
}

Result<Checksum> request_intent_digest(const DatabaseMutation& mutation, std::span<const std::uint8_t> encoded) {
  if (std::holds_alternative<dbm::Broker>(mutation)) return request_intent_digest(mutation);
  return intent_digest_of(encoded);
}

Result<void> retain_request_result(DatabaseState& state, const types::Uuid& request_id, const Checksum& digest,
                                   const Bytes& response) {
  if (const RequestResultRecord* existing = state.request_results->get(request_id)) {
    if (existing->intent_digest == digest && *existing->response == response) return {};
    return fail(ErrorCode::CorruptStorage, "idempotency result changed for an existing request ID");
  }
  if (response.size() > kMaxDurableResponse) {
    return fail(ErrorCode::ResultBudgetExceeded, "committed response exceeds the idempotency-result bound");
  }
  const std::uint64_t index = state.applied.index;
  if (state.request_result_order->contains(index)) {
    return fail(ErrorCode::CorruptStorage, "multiple idempotency results share one local write index");
  }
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(state.request_result_bytes, response.size(), &bytes)) {
    return fail(ErrorCode::Internal, "idempotency result byte accounting overflow");
  }
  state.request_result_bytes = bytes;
  // Both tables are persistent: the copy a shared table needs is one path.
  make_unique_shared(state.request_result_order).insert_or_assign(index, request_id);
  make_unique_shared(state.request_results)
      .insert_or_assign(request_id, RequestResultRecord{index, digest, shared_response(response)});
  return {};
}

Result<void> prune_request_results(DatabaseState& state) {
  const std::uint64_t floor = state.applied.index < kRetentionWindow ? 0 : state.applied.index - kRetentionWindow;
  while (!state.request_result_order->empty()) {
    auto [key, id] = state.request_result_order->front();
    if (key >= floor && state.request_results->size() <= kMaxRetainedResults &&
        state.request_result_bytes <= kMaxRetainedBytes) {
      break;
    }
    const RequestResultRecord* record = state.request_results->get(id);
    if (!record) {
      return fail(ErrorCode::CorruptStorage, "idempotency result order references a missing result");
    }
    if (record->index != key) {
      return fail(ErrorCode::CorruptStorage, "idempotency result order index differs from its record");
    }
    if (state.request_result_bytes < record->response->size()) {
      return fail(ErrorCode::Internal, "idempotency result byte accounting underflow");
    }
    state.request_result_bytes -= record->response->size();
    make_unique_shared(state.request_results).erase(id);
    make_unique_shared(state.request_result_order).erase(key);
  }
  // The bounds only: every write keeps the records and their order in step,
  // and the full walk (validate_request_results) runs when a state is loaded.
  if (state.request_results->size() > kMaxRetainedResults ||
      state.request_results->size() != state.request_result_order->size() ||
      state.request_result_bytes > kMaxRetainedBytes) {
    return fail(ErrorCode::CorruptStorage, "idempotency result retention bounds or indexes are invalid");
  }
  return {};
}

Result<void> validate_request_results(const DatabaseState& state) {
  const auto& results = *state.request_results;
  const auto& order = *state.request_result_order;
  if (results.size() > kMaxRetainedResults || results.size() != order.size() ||
      state.request_result_bytes > kMaxRetainedBytes) {
    return fail(ErrorCode::CorruptStorage, "idempotency result retention bounds or indexes are invalid");
  }
  std::uint64_t sum = 0;
  static constexpr Checksum kZero{};
  for (const auto& [id, record] : results) {
    const types::Uuid* back = order.get(record.index);
    if (record.response->size() > kMaxDurableResponse || record.intent_digest == kZero || back == nullptr ||
        *back != id) {
      return fail(ErrorCode::CorruptStorage, "idempotency result record is invalid");
    }
    if (__builtin_add_overflow(sum, record.response->size(), &sum)) {
      return fail(ErrorCode::Internal, "idempotency result byte accounting overflow");
    }
  }
  if (sum != state.request_result_bytes) {
    return fail(ErrorCode::CorruptStorage, "idempotency result byte accounting is inconsistent");
  }
  return {};
}

}  // namespace qv::server
