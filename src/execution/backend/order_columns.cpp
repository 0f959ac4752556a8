#include "execution/backend/order_columns.h"

#include <string_view>
#include <variant>

namespace qv::execution {

bool order_columns_before(std::span<const ResidentSortKey> keys, std::uint64_t a, std::uint64_t b) {
  for (const auto& key : keys) {
    const auto& column = std::get<ResidentOrderColumn>(key.source);
    const bool pa = column.present[a] != 0;
    const bool pb = column.present[b] != 0;
    if (pa != pb) return key.nulls_first ? !pa : pa;
    if (!pa) continue;
    const auto bytes = [&](std::uint64_t p) {
      return std::string_view(reinterpret_cast<const char*>(column.bytes.data()) + column.offsets[p],
                              column.offsets[p + 1] - column.offsets[p]);
    };
    const int c = bytes(a).compare(bytes(b));
    if (c != 0) return key.descending ? c > 0 : c < 0;
  }
  return a < b;
}

}  // namespace qv::execution
