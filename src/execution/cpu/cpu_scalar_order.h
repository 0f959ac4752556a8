#pragma once
// Ordering and comparison of the scalar values of the CPU Boolean programs:
// exact across integers and floats, never rounding an integer.

#include <cstdint>

#include "execution/backend/execution_backend.h"

namespace qv::execution {

// A 64-bit payload, a 32-bit length and a 32-bit kind: 0 null, 1 boolean,
// 2 integer, 3 float (the payload's bits), 4 an opaque code, 5 a list.
struct CpuProgramScalar {
  std::uint64_t payload = 0;
  std::uint32_t length = 0;
  std::uint32_t kind = 0;

  static CpuProgramScalar null() { return {0, 0, 0}; }
  static CpuProgramScalar boolean(bool b) { return {b ? 1u : 0u, 0, 1}; }
  static CpuProgramScalar integer(std::int64_t i) { return {static_cast<std::uint64_t>(i), 0, 2}; }
  static CpuProgramScalar float_(double f);
  static CpuProgramScalar code(std::uint64_t c) { return {c, 0, 4}; }
};

enum class ScalarOrdering : std::uint8_t { Less, Equal, Greater, Incomparable, Unordered };

ScalarOrdering scalar_value_ordering(const CpuProgramScalar& left, const CpuProgramScalar& right) noexcept;
// Three-valued: none is null.
std::optional<bool> scalar_compare(const CpuProgramScalar& left, const CpuProgramScalar& right, CompareOp op) noexcept;

}  // namespace qv::execution
