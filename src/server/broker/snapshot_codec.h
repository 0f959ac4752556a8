#pragma once
// The broker state in a database snapshot (docs/formats/broker-state.md):
// the value of the state's "broker" entry, a map of 13 entries written
// straight into the snapshot file and read straight back from it.

#include <cstdint>

#include "server/broker/state.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::server::broker {

// The loader refuses a message table whose ids span more slots than this:
// the table keeps one slot per id from the smallest to the largest, and a
// forged snapshot could otherwise ask for any amount of memory and time.
inline constexpr std::uint64_t kMaxLoadedMessageSlots = std::uint64_t{1} << 28;

// Writes the map of 13 entries (the caller has written the key "broker").
// Fails only with a write error of the encoder, or Internal when the
// message table's live count contradicts its entries (nothing is written then).
types::Result<void> write_broker_state(types::cbor::Encoder& enc, const BrokerStateMachine& state);

// Reads the broker map (tags in front skipped; definite or indefinite) and
// rebuilds the state. Checks the format, the canonical id keys and the
// message table's span; the state audit is the caller's next step.
types::cbor::DecodeResult<BrokerStateMachine> read_broker_state(types::cbor::Decoder& d);

// The parts, for the codecs of their own.
types::Result<void> write_stream_state(types::cbor::Encoder& enc, const StreamState& stream);
types::cbor::DecodeResult<StreamState> read_stream_state(types::cbor::Decoder& d);
types::Result<void> write_group_state(types::cbor::Encoder& enc, const GroupState& group);
types::cbor::DecodeResult<GroupState> read_group_state(types::cbor::Decoder& d);
types::cbor::DecodeResult<RetentionPolicy> read_snapshot_retention(types::cbor::Decoder& d);

}  // namespace qv::server::broker
