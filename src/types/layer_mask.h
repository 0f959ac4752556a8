#pragma once
// A set of graph layers in one byte: bit (1 << layer number) per layer.

#include <array>
#include <cstdint>
#include <string>

#include "types/ids.h"

namespace qv::types {

struct LayerMask {
  std::uint8_t bits = 0;

  static constexpr std::uint8_t kObserved = 1;
  static constexpr std::uint8_t kKnowledge = 2;
  static constexpr std::uint8_t kWorkspace = 4;
  static constexpr std::uint8_t kAuthority = 3;
  static constexpr std::uint8_t kAll = 7;

  static constexpr LayerMask observed() noexcept { return {kObserved}; }
  static constexpr LayerMask knowledge() noexcept { return {kKnowledge}; }
  static constexpr LayerMask workspace() noexcept { return {kWorkspace}; }
  static constexpr LayerMask authority() noexcept { return {kAuthority}; }
  static constexpr LayerMask all() noexcept { return {kAll}; }
  static constexpr LayerMask of(Layer layer) noexcept {
    return {static_cast<std::uint8_t>(1u << static_cast<std::uint8_t>(layer))};
  }

  constexpr bool contains(Layer layer) const noexcept { return (bits >> static_cast<std::uint8_t>(layer)) & 1u; }
  constexpr bool is_all() const noexcept { return bits == kAll; }

  // "OBSERVED | KNOWLEDGE", remaining bits as "0x.."; empty for no bits.
  std::string text() const;
  // "LayerMask(OBSERVED | 0x8)", "LayerMask(0x0)" for no bits.
  std::string debug() const;
  // The multi-line debug form: the flag text on its own indented line.
  std::string debug_alternate() const;

  friend constexpr bool operator==(LayerMask, LayerMask) = default;
};

// A count per layer, indexed by the layer's number.
using LayerCounts = std::array<std::uint64_t, kLayerCount>;

// Sum of the counts of the layers in the mask, saturating at 2^64 - 1.
std::uint64_t sum_in_mask(const LayerCounts& counts, LayerMask mask) noexcept;

inline std::size_t layer_index(Layer layer) noexcept { return static_cast<std::size_t>(layer); }

}  // namespace qv::types
