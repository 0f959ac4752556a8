#pragma once
// The random numbers of `rand`: a ChaCha20 keystream per thread, keyed from
// the operating system's generator on first use.

#include <cstdint>

namespace qv::cypher::exec {

// The next 64 bits of this thread's stream.
std::uint64_t random_u64();

// Uniform in [0, 1) with 53 bits of resolution.
inline double random_unit() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace qv::cypher::exec
