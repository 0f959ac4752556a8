#pragma once
// The MATCH shapes the executor streams into the counts of the projection
// after them, or into a LIMIT (cypher/exec/match_stream.cpp): their paths
// are counted as they are walked, or kept only up to the LIMIT's count, so
// the plan's scratch estimate must not count every path as held either.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "cypher/plan/physical_plan.h"

namespace qv::cypher {

// Deeper patterns take the general walk, which grows its stack as it goes.
inline constexpr std::size_t kStreamedMaxSteps = 8;
// The most relationships a streamed path may have: a variable-length step
// counts its most hops.
inline constexpr std::size_t kStreamedMaxHops = 32;

// The part of a pattern's streaming form that needs no names looked up: all
// paths, at most kStreamedMaxSteps steps, no property maps, every variable
// named once, and steps of fixed length (with `variable`, also
// variable-length ones with a most hops).
bool pattern_streams(const Pattern& pattern, bool variable);

// Whether `e` is count(*) or count(v) of a variable, without DISTINCT;
// `variable` is then v, or null for count(*).
bool is_plain_count(const Expression& e, const std::string*& variable);

// A projection whose items are all count(*) or count(v) of a variable in
// `bound` (never null on a path): the counts need no row at all.
template <typename Names>
bool counts_only(const Projection& projection, const Names& bound) {
  for (const auto& item : projection.items) {
    const std::string* variable = nullptr;
    if (!is_plain_count(item.expression, variable) || (variable && !bound.contains(*variable))) return false;
  }
  return true;
}

// A projection of sum, avg, min, max or count (DISTINCT too) of values of
// the walk's start alone (or of nothing), grouped by keys of the start
// alone (none random) if at all: every path of one start gives the same
// values and the same group, so the host's aggregates meet them in its own
// order with the paths only counted.
bool start_aggregates_only(const Projection& projection, const std::optional<std::string>& start);

// The index of the projection of counts only (or of start aggregates: a
// row, or a row per group of starts) into which the MATCH at
// `index` streams, where it is its clause's lone pattern, not OPTIONAL, of a
// streaming form with at most kStreamedMaxHops relationships, followed by at
// most a cardinality checkpoint and then that projection.
std::optional<std::size_t> streamed_count_projection(std::span<const PhysicalOperator> ops, std::size_t index);

// Where the MATCH patterns of one clause, the first of them at `index`, feed
// a LIMIT as they are walked: after row-wise projections (a SKIP before the
// LIMIT counted in), or through the heap of ORDER BY ... LIMIT. The walk
// keeps at most `skip` + `limit` rows, up to the operator at `end`.
struct StreamedLimit {
  std::size_t end = 0;
  const Expression* skip = nullptr;   // none: no SKIP
  const Expression* limit = nullptr;  // none: `top_k` holds the count
  std::uint64_t top_k = 0;
};
std::optional<StreamedLimit> streamed_limit(std::span<const PhysicalOperator> ops, std::size_t index);

}  // namespace qv::cypher
