#pragma once
// The vocabulary that decides what goes into the semantic text of a node or a
// relationship: schema names made readable, which property names identify an
// entity, which carry meaning worth embedding, and which string values do.
// Every rule is a pure function of its text.

#include <string>
#include <string_view>

namespace qv::graph {

// A schema name (label, relationship type, property or map key) as words:
// '-', '.' and '_' become spaces, and a space goes between a lowercase
// character and an uppercase one that follows it. Nothing else changes.
std::string readable_name(std::string_view name);

// Whether a property name names its entity (name, title, first name, …).
bool identity_field(std::string_view name);

// Whether a property or map-key name carries meaning worth embedding: names
// starting with '_' and bookkeeping names (ids, hashes, timestamps,
// credentials, vectors, …) do not.
bool meaningful_field(std::string_view name);

// Whether a string value reads as text rather than blank space, a bare link or
// an opaque hexadecimal token.
bool meaningful_string(std::string_view value);

// The value with White_Space trimmed from both ends.
std::string_view trim_white_space(std::string_view value);

// The first `limit` characters (Unicode scalar values) of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit);

}  // namespace qv::graph
