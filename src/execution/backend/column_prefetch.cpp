#include "execution/backend/column_prefetch.h"

#include <variant>

#include "graph/columns/property_columns.h"

namespace qv::execution {

void prefetch_text(const graph::PropertyColumns& columns, const graph::TypedColumn* column, std::uint32_t row,
                   int step) noexcept {
  const auto* strings = column != nullptr ? std::get_if<graph::StringColumn>(&column->storage()) : nullptr;
  if (strings == nullptr) return;
  const std::uint32_t* id = strings->values.get(row);
  if (step == 0 || id == nullptr) {
    __builtin_prefetch(id);
    return;
  }
  const graph::PackedLists<std::uint8_t>& texts = columns.strings().values();
  if (step == 1) {
    if (const auto& base = texts.shared_base(); base && *id < texts.base_rows()) {
      const std::uint64_t i = base->layout == graph::SharedPackedLayout::Spans ? 2 * std::uint64_t{*id} : *id;
      if (i + 1 < base->offsets.len()) __builtin_prefetch(base->offsets.data() + i);
    }
    return;
  }
  if (const auto bytes = texts.get(*id); bytes && !bytes->empty()) __builtin_prefetch(bytes->data());
}

}  // namespace qv::execution
