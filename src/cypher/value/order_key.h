#pragma once
// Total-order keys: bytes whose unsigned lexicographic order is exactly the
// order of `total_compare`, the one order ORDER BY uses, so sorts can work on
// flat byte strings. Payload bytes are written as two nibbles (0x01 to 0x10),
// which leaves 0x00 free to end every variable-length part: keys are
// self-delimiting and several columns' keys concatenate into one row key.

#include <cstdint>
#include <string>

#include "execution/result/value.h"
#include "types/error.h"

namespace qv::cypher::order_key {

// The caller's growable byte buffer; bytes are compared unsigned.
using KeyBuffer = std::string;

// Appends the key of one value; after an error the buffer may hold a partial
// key, which the caller discards.
types::Result<void> append_value(KeyBuffer& buffer, const execution::ResultValue& value);

// The exact number of bytes append_value writes for the value, so callers can
// admit the bytes against a budget first.
types::Result<std::uint64_t> total_order_key_len(const execution::ResultValue& value);

// Big-endian, each byte as two nibble bytes.
void append_u32(KeyBuffer& buffer, std::uint32_t v);
void append_u64(KeyBuffer& buffer, std::uint64_t v);

// The number key after its 0x0F tag: raw class byte, u16 exponent key, u64
// mantissa key.
void append_number(KeyBuffer& buffer, std::uint8_t number_class, std::uint16_t exponent, std::uint64_t mantissa);

}  // namespace qv::cypher::order_key
