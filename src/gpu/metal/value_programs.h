#pragma once
// The value programs over constants on the device: toBoolean of scalar
// inputs, range(), the Boolean row program and the Boolean aggregate over
// its kept rows, and the scalar value program. Each encodes its request into word buffers, runs the
// value kernels and checks every word it reads back before it decodes it;
// the answers are the CPU reference's. Internal to gpu/metal.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_boolean.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_range.h"
#include "execution/backend/resident_scalar.h"
#include "execution/backend/resident_to_boolean.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

types::Result<std::vector<execution::ResidentBooleanValue>> device_to_boolean(
    const tensor::MetalDevice& device, const execution::ResidentToBooleanRequest& request,
    const types::CancellationToken& cancel);

// The values of a range whose count the caller has taken from the request
// (the host's errors come first, as on the CPU).
types::Result<std::vector<std::int64_t>> device_range_program(const tensor::MetalDevice& device,
                                                              const execution::ResidentRangeProgramRequest& request,
                                                              std::uint64_t value_count,
                                                              const types::CancellationToken& cancel);

types::Result<execution::ResidentBooleanProgramResult> device_boolean_program(
    const tensor::MetalDevice& device, const execution::ResidentBooleanProgramRequest& request,
    const types::CancellationToken& cancel);

types::Result<execution::ResidentBooleanProgramResult> device_boolean_aggregate(
    const tensor::MetalDevice& device, const execution::ResidentBooleanAggregateProgramRequest& request,
    const types::CancellationToken& cancel);

// The materialized words of a scalar value program, decoded and checked
// against the request and the Metal backend's receipt.
types::Result<execution::ResidentScalarProgramResult> device_scalar_program(
    const tensor::MetalDevice& device, const execution::PreparedScalarProgram& program,
    const types::CancellationToken& cancel);

// The ordered pairs (left, right) of a value matrix's values whose
// comparison holds, left first then right, as the node pipeline pairs each
// of its rows with them.
types::Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> device_value_matrix_pairs(
    const tensor::MetalDevice& device, const execution::ResidentValueMatrixProgram& program,
    const types::CancellationToken& cancel);

// One binary64 operation over pairs of bit patterns (the table kernel's
// codes: 0 add, 1 subtract, 2 multiply, 3 divide, 4 INTEGER to FLOAT,
// 5 FLOAT to INTEGER, 6 less or equal, 7 remainder, 8 exact power, 9 by a
// count, 10 absolute difference, 11 decimal scale, 12 the sum of operands
// without a sign, 13 the sum with its compensation term, 14 a step of a
// running sum kept unpacked, the right word the sum): two words per
// pair, the result and a flag (the term for 13). For tests and benchmarks.
enum class Binary64Op : std::uint32_t {
  Add,
  Subtract,
  Multiply,
  Divide,
  FromInteger,
  ToInteger,
  LessEqual,
  Remainder,
  ExactPower,
  DivideByCount,  // right: a count of at least 1
  AbsoluteDifference,
  DecimalScale,    // left: a significand, right: a signed power of ten; flag 0 where refused
  AddNonNegative,  // the addition's road for operands without a sign (any operands answer as Add)
  TwoSum,          // the sum, and a compensated sum's term for it (|a| >= |b| ? (a - t) + b : (b - t) + a)
  RunningSum       // right unpacked as a running sum, left added to it (any operands answer as Add)
};
types::Result<std::vector<std::uint64_t>> device_binary64_table(const tensor::MetalDevice& device, Binary64Op op,
                                                                std::span<const std::uint64_t> left,
                                                                std::span<const std::uint64_t> right);

}  // namespace qv::gpu
