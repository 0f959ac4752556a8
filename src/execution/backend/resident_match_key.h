#pragma once
// A MATCH key as the host compares it with what a node stores, for every
// road that looks nodes up by key (the CPU executor's and the device's row
// CREATE, the CPU's bulk DELETE): texts by their bytes, a Boolean only with
// the same Boolean, integers and floats by exact value.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "types/value.h"

namespace qv::execution {

// An integer, a text, a Boolean or a float that is not a whole number within
// the integer range (a whole one keys as the integer of its value, all it
// equals), each equal to its own kind only.
using ResidentMatchKey = std::variant<std::int64_t, std::string, bool, double>;

// A float as the host compares it with integers and floats: a whole one
// within the integer range as the integer of its value (exact, as the host
// compares; -0.0 is 0), another as itself. None for a NaN, which equals
// nothing.
std::optional<ResidentMatchKey> exact_float_key(double f) noexcept;

// Whether a MATCH may ask a value of this kind as a key: NULL, a number, a
// text or a Boolean. The host answers the others.
bool resident_match_key_kind(types::ValueKind kind) noexcept;

// A value as a key; none for a NULL, a NaN and the kinds no key equals.
std::optional<ResidentMatchKey> resident_match_key(const types::ScalarValue& v);

// Whether a node's stored value (none: it holds none) equals `want`.
bool resident_stored_holds_key(const std::optional<types::ScalarValue>& stored, const ResidentMatchKey& want);

}  // namespace qv::execution
