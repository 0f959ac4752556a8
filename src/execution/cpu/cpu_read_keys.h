#pragma once
// A write's read set as it grows: each read one packed word, (kind, row),
// ordered as the read dependencies order, so that making it sorted and
// unique costs a few passes over words instead of a comparison sort of the
// records.

#include <cstdint>
#include <vector>

#include "execution/backend/resident_mutation.h"

namespace qv::execution {

constexpr std::uint64_t read_key(types::EntityKind kind, std::uint32_t row) noexcept {
  return (std::uint64_t{static_cast<std::uint8_t>(kind)} << 32) | row;
}

// Sorts `keys` ascending and drops repeats (a radix sort past a few hundred
// keys; `scratch` is its buffer, kept by the caller between calls).
void sort_unique_read_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch);

// The reads `keys` (sorted and unique) name, unstamped.
std::vector<ResidentMutationReadDependency> read_dependencies_of(const std::vector<std::uint64_t>& keys);

}  // namespace qv::execution
