#pragma once
// The constant arguments of schema statements, read from the statement
// without running a query: retention and window widths as positive fixed
// durations, rollup alignment instants, and vector similarity names.

#include <cstdint>
#include <string_view>

#include "cypher/syntax/ast.h"
#include "graph/index/vector/vector_types.h"
#include "types/error.h"

namespace qv::server {

// A positive integer literal (nanoseconds), or duration('P...') with days,
// hours, minutes and seconds only. Failures are TemporalRange.
types::Result<std::int64_t> duration_expression_nanos(const cypher::Expression& expression);
// An integer literal (nanoseconds since the epoch), or datetime('...') with
// an RFC 3339 instant. Failures are TemporalRange.
types::Result<std::int64_t> instant_expression_nanos(const cypher::Expression& expression);
// "P[nD][T[nH][nM][nS]]" with decimal numbers, to nanoseconds.
types::Result<std::int64_t> parse_fixed_duration_nanos(std::string_view text);
// COSINE, DOT or EUCLIDEAN in any ASCII case.
types::Result<graph::Similarity> parse_similarity(std::string_view text);

}  // namespace qv::server
