#pragma once
// The compact log forms of the two broker batches that dominate the log by
// volume: a Kafka batch ("QVBK" "1"), a Kafka batch whose records all carry
// one value ("QVBK" "2"), and a uniform AMQP batch ("QVBU" "1"). Fields are
// varints, zigzag integers and length-prefixed bytes in a fixed order, so a
// payload byte is stored as one byte and no field is named.

#include <cstdint>
#include <optional>
#include <span>

#include "server/broker/command.h"
#include "server/server/write_path.h"
#include "types/error.h"

namespace qv::server {

// The compact form of a broker command, or nothing when the command has
// none (it is then logged as CBOR). Unbounded: the caller checks the limit on
// the complete bytes. InvalidData "<form> encoding failed: <detail>" when a
// field cannot be written (text that is not UTF-8).
std::optional<types::Result<Bytes>> encode_compact_broker_command(const broker::BrokerCommand& command);

// True when `payload` begins with the magic and version of a compact form.
bool is_compact_broker_payload(std::span<const std::uint8_t> payload) noexcept;

// Decodes a payload for which `is_compact_broker_payload` holds. Failures are
// CorruptStorage "<form> is invalid: <detail>"; bytes after the last field
// are not examined.
types::Result<broker::BrokerCommand> decode_compact_broker_command(std::span<const std::uint8_t> payload);

}  // namespace qv::server
