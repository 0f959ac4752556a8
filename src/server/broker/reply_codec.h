#pragma once
// The retained form of broker replies (docs/formats/broker-reply.md): the
// database keeps the CBOR of each applied request's optional reply, so that
// a retried request gets the very same answer.
//
// A unit variant is its name as text; a struct variant a one-entry map from
// the name to the map of its fields; `Deliveries` a one-entry map from the
// name to the array of its `Delivery` maps.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/broker/reply.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::server::broker {

types::Result<void> write_broker_reply(types::cbor::Encoder& enc, const BrokerReply& reply);
// An absent reply is the single byte 0xf6.
std::vector<std::uint8_t> encode_broker_reply(const std::optional<BrokerReply>& reply);

// Reads one reply item (tags in front skipped); trailing input is left unread.
types::cbor::DecodeResult<BrokerReply> read_broker_reply(types::cbor::Decoder& d);
// Untagged null or undefined: absent; anything else is a reply. Bytes after
// the item are not examined. A failure is CorruptStorage "database apply
// response is invalid: <reason>".
types::Result<std::optional<BrokerReply>> decode_broker_reply(std::span<const std::uint8_t> bytes);

// The Deliveries list alone.
types::Result<void> write_deliveries(types::cbor::Encoder& enc, const std::vector<Delivery>& deliveries);
types::cbor::DecodeResult<std::vector<Delivery>> read_deliveries(types::cbor::Decoder& d);

}  // namespace qv::server::broker
