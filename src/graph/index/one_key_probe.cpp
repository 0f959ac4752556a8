#include "graph/index/one_key_probe.h"

#include <algorithm>

namespace qv::graph {

using types::ErrorCode;

types::Result<OneKeyProbe> append_equality_rows(const IndexCatalog& catalog, types::LabelId label,
                                                types::PropertyId property, const types::ScalarValue& value,
                                                std::vector<std::uint32_t>& out) {
  // Every index over just this property answers the same rows, so the first
  // one found is as good as the smallest.
  const IndexEntry* single = nullptr;
  for (const auto& [name, ref] : catalog.entries()) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || e.definition.label != label) continue;
    if (e.definition.kind != GraphIndexKind::Equality && e.definition.kind != GraphIndexKind::Range) continue;
    const auto& properties = e.definition.properties;
    if (std::any_of(properties.begin(), properties.end(), [&](types::PropertyId p) { return p != property; })) {
      continue;
    }
    if (properties.size() != 1) return OneKeyProbe::Unanswered;
    if (!single) single = &e;
  }
  if (!single) return OneKeyProbe::NoIndex;
  if (value.is_null()) return OneKeyProbe::Answered;
  if (!single->runtime) return types::fail(ErrorCode::CorruptStorage, "ONLINE scalar index has no physical runtime");
  if (single->runtime->kind() != single->definition.kind || !single->runtime->is_scalar()) {
    return types::fail(ErrorCode::CorruptStorage, "scalar index definition and runtime kind differ");
  }
  const IndexKey key = QV_TRY(IndexKey::try_from(value));
  single->runtime->scalar().append_rows(key, out);
  return OneKeyProbe::Answered;
}

}  // namespace qv::graph
