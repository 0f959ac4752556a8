#pragma once
// Patterns and label tests inside expressions are carried as calls with
// reserved one-part names (a leading zero byte that no query text can spell);
// the pattern is encoded into the call's arguments with literals, lists,
// maps and nested reserved calls.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/syntax/ast.h"

namespace qv::cypher {

using namespace std::string_view_literals;

inline constexpr std::string_view kPatternPredicateName = "\0quorvanta.pattern_predicate"sv;
inline constexpr std::string_view kPatternComprehensionName = "\0quorvanta.pattern_comprehension"sv;
inline constexpr std::string_view kEntityLabelPredicateName = "\0quorvanta.entity_label_predicate"sv;
inline constexpr std::string_view kPatternNodeName = "\0quorvanta.pattern_node"sv;
inline constexpr std::string_view kPatternRelationshipName = "\0quorvanta.pattern_relationship"sv;

std::vector<Expression> encode_pattern(Pattern pattern);
Expression encode_pattern_node(NodePattern node);
std::optional<Pattern> decode_pattern(std::span<const Expression> arguments);
std::optional<NodePattern> decode_pattern_node(const Expression& e);

// No name (a Null literal), a name (a String literal), or failure (nullopt).
struct OptionalPatternName {
  std::optional<std::string> name;
};
std::optional<OptionalPatternName> decode_optional_pattern_name(const Expression& e);

// Whether e is a non-DISTINCT call whose one-part name is `name`.
bool is_reserved_call(const Expression& e, std::string_view name);

}  // namespace qv::cypher
