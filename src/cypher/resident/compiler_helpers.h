#pragma once
// Small routines every resident compiler shares: the execution identity of a
// request, and literals or query parameters folded into compile-time counts.

#include <cstdint>
#include <optional>

#include "cypher/resident/dispatch.h"
#include "cypher/syntax/ast.h"
#include "types/value.h"
#include "execution/backend/resident_records.h"
#include "execution/temporal/shared.h"

namespace qv::cypher::resident {

// A random non-zero 128-bit identity: two words from the calling thread's
// ChaCha12 generator (seeded from the operating system), the first the low
// half; drawn again while both are zero.
execution::ResidentExecutionId fresh_execution_id();

// The scalar value bound to a parameter expression; null for anything else
// (another expression, an unbound parameter, a non-scalar value).
const types::ScalarValue* bound_parameter_scalar(const Expression& e, const Parameters& parameters);

// The INTEGER of a literal, or of a parameter bound to a scalar INTEGER;
// none for anything else (a negated literal included).
std::optional<std::int64_t> integer_literal_or_parameter(const Expression& e, const Parameters& parameters);

// The same when it is zero or more.
std::optional<std::uint64_t> non_negative_count(const Expression& e, const Parameters& parameters);

// Whether the planner's access path to a start node adds nothing its pattern
// does not say itself (a scan of one of its labels, or an equality of one of
// its map entries), so that scanning the pattern's nodes gives the same rows
// in the same order.
bool access_follows_pattern(const ScanAccessPath& access, const NodePattern& start);

// The comparison a binary operator names; none for the other operators.
std::optional<execution::CompareOp> compare_op_of(BinaryOperator op) noexcept;

// Where a backend cannot serve a request as asked (a shape it does not take,
// scratch its governor refuses, a capacity the rows pass), the host answers:
// its own bounds and messages are not the request's.
bool leaves_to_host(const types::Error& e);

namespace detail {
// One ChaCha block of `rounds` rounds over the key, a 64-bit counter (state
// words 12 and 13) and two nonce words: the generator's core (12 rounds),
// exposed so that it can be checked against a known answer.
void chacha_block(const std::uint32_t key[8], std::uint64_t counter, const std::uint32_t nonce[2],
                  std::uint32_t out[16], int rounds);
}  // namespace detail

}  // namespace qv::cypher::resident
