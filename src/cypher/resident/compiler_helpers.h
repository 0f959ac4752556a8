#pragma once
// Small routines every resident compiler shares: the execution identity of a
// request, and literals or query parameters folded into compile-time counts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "cypher/syntax/ast.h"
#include "types/value.h"
#include "execution/backend/resident_records.h"
#include "execution/temporal/shared.h"

namespace qv::cypher::resident {

// A compiler's "not this family's" answer.
template <typename T>
std::optional<T> declined() {
  return std::nullopt;
}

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

// The same, or a negated INTEGER literal.
std::optional<std::int64_t> signed_integer_constant(const Expression& e, const Parameters& parameters);

// The same when it is zero or more.
std::optional<std::uint64_t> non_negative_count(const Expression& e, const Parameters& parameters);

// Whether the planner's access path to a start node adds nothing its pattern
// does not say itself (a scan of one of its labels, or an equality of one of
// its map entries), so that scanning the pattern's nodes gives the same rows
// in the same order.
bool access_follows_pattern(const ScanAccessPath& access, const NodePattern& start);

// A plain read's operators without the pass-through checkpoints; none for
// a write, AS OF or UNION plan.
std::optional<std::vector<const PhysicalOperator*>> plain_read_operators(const PhysicalPlan& plan);

// A node pattern without labels, a property map or a property predicate.
bool bare_node_pattern(const NodePattern& n) noexcept;

// The names of a SET or REMOVE label item in the order the host applies them:
// sorted by bytes, each once, so that names new to the catalog get the
// host's ids. None where a name is computed.
std::optional<std::vector<std::string>> item_label_names(const std::vector<LabelName>& labels);

// The expressions an operator evaluates over its rows (a filter, an UNWIND,
// DELETE targets, projection items, sort keys, SKIP and LIMIT counts),
// pushed onto `out` for a walk.
void push_row_expressions(const PhysicalOperator& o, std::vector<const Expression*>& out);

// The comparison a binary operator names; none for the other operators.
std::optional<execution::CompareOp> compare_op_of(BinaryOperator op) noexcept;

// The comparison with its operands swapped (`1 < x` is `x > 1`); none for
// an operator that is not a comparison.
std::optional<BinaryOperator> mirrored_comparison(BinaryOperator op) noexcept;

// Where a backend cannot serve a request as asked (a shape it does not take,
// scratch its governor refuses, a capacity the rows pass), the host answers:
// its own bounds and messages are not the request's.
bool leaves_to_host(const types::Error& e);

// The plan's route memo is one slot the families share: each keeps its memo
// there under its own family and reads only its own, so that no family ever
// takes another's memo for its own. None: no memo of that family.
std::shared_ptr<const void> load_route_memo(const PhysicalPlan& plan, ResidentFamily family);
void store_route_memo(const PhysicalPlan& plan, ResidentFamily family, std::shared_ptr<const void> memo);

// Bit for bit, so that 0.0 and -0.0, or two NaNs, never share a kept
// program.
bool identical_values(const execution::ResultValue& a, const execution::ResultValue& b);
// The values of `v` (itself, list items and map values at every depth),
// counted up to just past `stop`.
std::size_t value_count_up_to(const execution::ResultValue& v, std::size_t stop);

namespace detail {
// One ChaCha block of `rounds` rounds over the key, a 64-bit counter (state
// words 12 and 13) and two nonce words: the generator's core (12 rounds),
// exposed so that it can be checked against a known answer.
void chacha_block(const std::uint32_t key[8], std::uint64_t counter, const std::uint32_t nonce[2],
                  std::uint32_t out[16], int rounds);
// Four consecutive blocks (counter .. counter + 3) in one pass, block k in
// out[16k .. 16k + 15]: what the generator draws from.
void chacha_blocks4(const std::uint32_t key[8], std::uint64_t counter, const std::uint32_t nonce[2],
                    std::uint32_t out[64], int rounds);
}  // namespace detail

}  // namespace qv::cypher::resident
