#pragma once
// The words a device receives for a Boolean program: its code (register
// instructions, the scalar tables, predicates, reductions and expressions)
// and its input matrix, and the code of a Boolean aggregate. Each validates
// the request first and returns validation's error unchanged.

#include <cstdint>
#include <vector>

#include "execution/backend/resident_boolean.h"
#include "types/error.h"

namespace qv::execution {

// In this order: instructions (opcode, left, right); cells (tag, payload
// low, payload high, auxiliary); map entries (key, value); list entries;
// predicates (device kind, left, right, operation | key << 8); reduction
// descriptors (kind, first register, register count), then every
// reduction's registers; expression descriptors (first instruction,
// instruction count, output), then every expression instruction (opcode,
// left, right). code_words() of the request is its length.
types::Result<std::vector<std::uint32_t>> resident_boolean_encoded_code(const ResidentBooleanProgramRequest& request);

// row_count rows of input_stride() words, zero where nothing is written:
// the row's input tags, then per list input a block of the list width + 1
// words holding the list's length and its element tags.
types::Result<std::vector<std::uint32_t>> resident_boolean_encoded_input_tags(
    const ResidentBooleanProgramRequest& request);

// Per reduction its kind and source column, per final instruction its
// opcode, left and right, then the output registers.
types::Result<std::vector<std::uint32_t>> resident_boolean_aggregate_encoded_code(
    const ResidentBooleanAggregateProgramRequest& request);

}  // namespace qv::execution
