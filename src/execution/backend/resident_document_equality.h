#pragma once
// The host's `=` of two stored lists or maps, read straight from their
// canonical document bytes (types/document.h) without decoding either:
// containers must match in kind, size and keys, integers and floats
// compare exactly (1 = 1.0), a NaN equals nothing, and a null on either
// side of a pair gives NULL unless some other pair is unequal. The device
// kernel of IN tests over list and map columns walks the bytes the same way.

#include <cstdint>
#include <span>

#include "types/error.h"

namespace qv::execution {

// kFilterTrue, kFilterFalse or kFilterNull for two documents, each with
// its version byte; CorruptStorage where either is not well formed.
types::Result<std::uint8_t> resident_document_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace qv::execution
