#include "graph/index/one_key_probe.h"

#include <algorithm>

#include "graph/index/runtime_index.h"

namespace qv::graph {

using types::ErrorCode;

types::Result<OneKeyIndex> OneKeyIndex::find(const IndexCatalog& catalog, types::LabelId label,
                                             types::PropertyId property) {
  // Every index over just this property answers the same rows, so the first
  // one found is as good as the smallest.
  const IndexEntry* single = nullptr;
  OneKeyIndex out;
  for (const auto& [name, ref] : catalog.entries()) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || e.definition.label != label) continue;
    if (e.definition.kind != GraphIndexKind::Equality && e.definition.kind != GraphIndexKind::Range) continue;
    const auto& properties = e.definition.properties;
    if (std::any_of(properties.begin(), properties.end(), [&](types::PropertyId p) { return p != property; })) {
      continue;
    }
    if (properties.size() != 1) {
      out.state_ = OneKeyProbe::Unanswered;
      return out;
    }
    if (!single) single = &e;
  }
  if (!single) return out;
  if (!single->runtime) return types::fail(ErrorCode::CorruptStorage, "ONLINE scalar index has no physical runtime");
  if (single->runtime->kind() != single->definition.kind || !single->runtime->is_scalar()) {
    return types::fail(ErrorCode::CorruptStorage, "scalar index definition and runtime kind differ");
  }
  out.state_ = OneKeyProbe::Answered;
  out.postings_ = &single->runtime->scalar();
  return out;
}

types::Result<void> OneKeyIndex::probe(const types::ScalarValue& value, std::vector<std::uint32_t>& out) const {
  if (state_ != OneKeyProbe::Answered) return types::fail(ErrorCode::Internal, "one-key probe without its index");
  if (value.is_null()) return {};
  const IndexKey key = QV_TRY(IndexKey::try_from(value));
  postings_->append_rows(key, out);
  return {};
}

OneKeyIndex::Hint OneKeyIndex::prefetch(const types::ScalarValue& value) const noexcept {
  // Integers are the loaders' keys and cost nothing to key; other kinds are
  // left to the probe itself.
  if (state_ != OneKeyProbe::Answered || value.kind() != types::ValueKind::Integer || !postings_->postings) return {};
  const std::uint64_t h = table_hash_of(IndexKey::integer(value.as_integer()));
  postings_->postings->prefetch_slot(h);
  return {h, true};
}

std::optional<std::uint32_t> OneKeyIndex::likely_row(Hint hint) const noexcept {
  if (!hint.valid || state_ != OneKeyProbe::Answered || !postings_->postings) return std::nullopt;
  return postings_->postings->likely_single(hint.hash);
}

types::Result<OneKeyProbe> append_equality_rows(const IndexCatalog& catalog, types::LabelId label,
                                                types::PropertyId property, const types::ScalarValue& value,
                                                std::vector<std::uint32_t>& out) {
  const OneKeyIndex index = QV_TRY(OneKeyIndex::find(catalog, label, property));
  if (index.state() != OneKeyProbe::Answered) return index.state();
  QV_CHECK(index.probe(value, out));
  return OneKeyProbe::Answered;
}

}  // namespace qv::graph
