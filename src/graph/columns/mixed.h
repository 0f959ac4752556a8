#pragma once
// The tagged encoding of a mixed property's values (tag byte = value kind,
// fields little-endian) and the shape rules for list property values.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/error.h"
#include "types/value.h"

namespace qv::graph {

// The tagged encoding; nothing for Null.
types::Result<std::optional<std::vector<std::uint8_t>>> mixed_payload(const types::ScalarValue& value);
// Decodes one non-empty tagged encoding into a value with its own buffers.
types::Result<types::ScalarValue> mixed_value(std::span<const std::uint8_t> bytes);
// The length of the tagged encoding (0 for Null), without encoding.
std::uint64_t mixed_payload_size(const types::ScalarValue& value) noexcept;
// Checks that a List value is a flat list of scalars of one kind.
types::Result<void> validate_property_value_shape(const types::ScalarValue& value);

}  // namespace qv::graph
