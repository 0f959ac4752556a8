#pragma once
// The byte forms of temporal constructor arguments in a temporal value
// program: map literals, truncation arguments and the epoch constructors'
// maps, and the input form of one argument expression. The program reads
// these bytes without the syntax tree (execution/backend/resident_temporal_value.h
// parses map packets), so both sides keep one layout
// (docs/formats/temporal-value-arguments.md).
//
// An encoder either succeeds with its bytes or fails without output; a
// failure is never an error: the callers put fixed substitute bytes in its
// place and note that they did.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "cypher/syntax/ast.h"
#include "execution/backend/resident_temporal_value.h"

namespace qv::cypher::resident {

using TemporalBytes = std::vector<std::uint8_t>;
// Projected names and the registers that hold them.
using TemporalScope = std::map<std::string, std::uint16_t, std::less<>>;

// Map literals nest at most this deep inside one constructor argument.
inline constexpr std::size_t kTemporalMapMaxDepth = 8;

// What an encoding gave when it failed.
inline const TemporalBytes kTemporalEmptyMapPacket = {0x01, 0x00};
inline const TemporalBytes kTemporalFailedTruncatePacket = {0x01};

// The map packet of a map literal's entries; `depth` is 0 for a map given
// directly as a constructor argument. Fails for more than 255 entries, at
// depth 8 or more, or when a value fails.
bool encode_temporal_map_literal_inner(TemporalBytes& out, std::span<const MapEntry> entries,
                                       const Parameters& parameters, std::size_t depth, const TemporalScope* scope);
// Appends one value of a map entry.
bool encode_temporal_map_value(TemporalBytes& buffer, const Expression& e, const Parameters& parameters,
                               std::size_t depth, const TemporalScope* scope);
// Appends the value of one stored scalar.
bool encode_temporal_map_scalar(TemporalBytes& buffer, const types::ScalarValue& scalar);
// Appends a 32-bit length and the bytes.
bool append_temporal_map_bytes(TemporalBytes& buffer, std::string_view bytes);
// The arguments of `ctor.truncate(unit, source[, options])`; fails unless
// there are two or three.
bool encode_temporal_truncate(TemporalBytes& out, std::span<const Expression> arguments, const Parameters& parameters);
// Appends one slot of a truncation packet: a kind byte, a length, a payload.
bool append_temporal_truncate_scalar_input(TemporalBytes& buffer, const execution::ResidentTemporalValueInput& input);
// The map of `datetime.fromepoch(seconds, nanoseconds)` (`millis` clear, two
// arguments) or `datetime.fromepochmillis(milliseconds)` (set, one).
bool encode_temporal_datetime_epoch_map(TemporalBytes& out, std::span<const Expression> arguments,
                                        const Parameters& parameters, bool millis);

// The input form of an argument expression: a map literal, a string or null
// literal or parameter; `Other` for anything else. The second form also
// reads variables of the scope as registers and encodes map literals with
// it. `substituted` (when given) is set when a map literal failed to encode.
execution::ResidentTemporalValueInput temporal_value_input(const Expression& e, const Parameters& parameters,
                                                           bool* substituted = nullptr);
execution::ResidentTemporalValueInput temporal_value_input_with_registers(const Expression& e,
                                                                          const Parameters& parameters,
                                                                          const TemporalScope& scope,
                                                                          bool* substituted = nullptr);

// The constructor a function name stands for (ASCII case-insensitive), if
// it names one of the six.
std::optional<execution::ResidentTemporalValueFunction> temporal_constructor_function(std::string_view name);

}  // namespace qv::cypher::resident
