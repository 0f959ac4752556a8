#pragma once
// MERGE keys a statement computes on each row (`p.id + 1`): the admitted
// forms, their fingerprint, the values they read and their evaluation, the
// same for every backend. Pure functions; errors are values.

#include <optional>
#include <vector>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_quantifier.h"
#include "types/error.h"
#include "types/value.h"

namespace qv::execution {

// Slot (below the number of reads), a literal null, Boolean, integer, float
// or string, unary minus or plus, binary +, -, *, / and %, toString() of
// one operand, split() of two and head() and tail() of one (an item of a
// split text), at most 32 deep and 256 nodes in all.
// GpuAdmissionFailure otherwise.
types::Result<void> resident_merge_validate_key_program(const ResidentMergeKeyProgram& program);

// The expression (Slot: 0 and the slot; Literal: 1 and its structural
// hash; Unary: 3, the operator and the operand; Binary: 4, the operator
// and both operands; Function: 5, the function and its operand), then
// every read.
void resident_merge_feed_key_program(ResidentFingerprintFeed& feed, const ResidentMergeKeyProgram& program);

// A stored or row value as a program reads it: null, Boolean, integer,
// float and string; none for any other kind.
std::optional<ResidentQuantifierValue> resident_merge_key_operand(const types::ScalarValue& value);

// A computed key's value with the host's rules, reading slot s as
// `values[s]`; an item of a split text as the host's index reads it (null
// past the end). An error leaves the statement to the host, which gives
// its own.
types::Result<ResidentQuantifierValue> resident_merge_evaluate_key(
    const ResidentMergeKeyProgram& program, std::vector<std::optional<ResidentQuantifierValue>>& values);

}  // namespace qv::execution
