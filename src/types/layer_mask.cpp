#include "types/layer_mask.h"

#include <fmt/format.h>

#include "types/saturating.h"

namespace qv::types {

std::string LayerMask::text() const {
  static constexpr struct {
    const char* name;
    std::uint8_t bits;
  } kNamed[] = {{"OBSERVED", kObserved},
                {"KNOWLEDGE", kKnowledge},
                {"WORKSPACE", kWorkspace},
                {"AUTHORITY", kAuthority},
                {"ALL", kAll}};
  std::string out;
  std::uint8_t left = bits;
  for (const auto& named : kNamed) {
    // Composite names only appear when they would cover a bit not yet written,
    // which never happens after the three single-layer names.
    if ((bits & named.bits) == named.bits && (left & named.bits) != 0) {
      if (!out.empty()) out += " | ";
      out += named.name;
      left = static_cast<std::uint8_t>(left & ~named.bits);
    }
  }
  if (left != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", left);
  }
  return out;
}

std::string LayerMask::debug() const {
  if (bits == 0) return "LayerMask(0x0)";
  return fmt::format("LayerMask({})", text());
}

std::string LayerMask::debug_alternate() const {
  if (bits == 0) return "LayerMask(\n    0x0,\n)";
  return fmt::format("LayerMask(\n    {},\n)", text());
}

std::uint64_t sum_in_mask(const LayerCounts& counts, LayerMask mask) noexcept {
  std::uint64_t total = 0;
  for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
    if ((mask.bits >> layer) & 1u) total = sat_add(total, counts[layer]);
  }
  return total;
}

}  // namespace qv::types
