#include "graph/index/catalog.h"

#include "graph/index/runtime_index.h"
#include "types/saturating.h"

namespace qv::graph {

using types::ErrorCode;
using types::Result;
using types::sat_add;

namespace {

Result<void> limit_error(std::string_view label) {
  return types::fail(ErrorCode::ResultBudgetExceeded, "{} exceeds the device image limit", label);
}

// Appends one key's or term's bytes and rows to a flat image.
template <typename Bytes>
Result<void> push_image_entry(ScalarPostingImage& img, const Bytes& bytes, const PostingRows& rows,
                              std::string_view bytes_label, std::string_view rows_label) {
  img.key_bytes.insert(img.key_bytes.end(), bytes.begin(), bytes.end());
  if (img.key_bytes.size() > UINT32_MAX) return limit_error(bytes_label);
  img.key_offsets.push_back(static_cast<std::uint32_t>(img.key_bytes.size()));
  const std::size_t at = img.posting_rows.size();
  if (rows.cardinality() > UINT32_MAX - at) return limit_error(rows_label);
  rows.append_to(img.posting_rows);
  img.posting_offsets.push_back(static_cast<std::uint32_t>(img.posting_rows.size()));
  return {};
}

}  // namespace

Result<ScalarPostingImage> posting_device_image(const PostingMap<IndexKey>& postings) {
  ScalarPostingImage img;
  img.key_offsets.reserve(postings.size() + 1);
  img.posting_offsets.reserve(postings.size() + 1);
  img.key_offsets.push_back(0);
  img.posting_offsets.push_back(0);
  std::vector<std::uint8_t> scratch;
  IndexKey key;
  for (std::size_t i = 0; i < postings.size(); ++i) {
    scratch.clear();
    encode_compact_key(scratch, postings.key(i, key));
    QV_CHECK(push_image_entry(img, scratch, postings.rows(i), "index key bytes", "index postings"));
  }
  return img;
}

std::uint64_t DerivedIndexDeviceImage::resident_bytes() const noexcept {
  if (kind == GraphIndexKind::Vector) return approximate ? approximate->resident_bytes() : 0;
  std::uint64_t n = 0;
  n = sat_add(n, 4 * std::uint64_t{postings.key_offsets.size()});
  n = sat_add(n, postings.key_bytes.size());
  n = sat_add(n, 4 * std::uint64_t{postings.posting_offsets.size()});
  n = sat_add(n, 4 * std::uint64_t{postings.posting_rows.size()});
  return n;
}

Result<IndexDeviceImage> IndexCatalog::device_image() const {
  IndexDeviceImage img;
  img.vectors.reserve(vector_columns_.size());
  for (const auto& [property, column] : vector_columns_)
    img.vectors.push_back(QV_TRY(vector_device_image(property, *column)));
  for (const auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online) continue;
    if (!e.runtime) return types::fail(ErrorCode::CorruptStorage, "ONLINE index has no physical runtime");
    DerivedIndexDeviceImage d;
    d.name = name;
    d.kind = e.runtime->kind();
    switch (d.kind) {
      case GraphIndexKind::Equality:
      case GraphIndexKind::Range: {
        // With no pending changes the stored postings are the effective ones:
        // read in place rather than copied entry by entry.
        const ScalarPostings& scalar = e.runtime->scalar();
        if (scalar.deltas.empty() && scalar.postings) {
          d.postings = QV_TRY(posting_device_image(*scalar.postings));
        } else {
          d.postings = QV_TRY(posting_device_image(*scalar.materialized()));
        }
        d.label = e.definition.label;
        d.properties = e.definition.properties;
        break;
      }
      case GraphIndexKind::Text: {
        const PostingMapRef<std::string> folded = e.runtime->text().materialized_postings();
        d.postings.key_offsets.push_back(0);
        d.postings.posting_offsets.push_back(0);
        std::string term;
        for (std::size_t i = 0; i < folded->size(); ++i) {
          QV_CHECK(push_image_entry(d.postings, folded->key(i, term), folded->rows(i), "text-index terms",
                                    "text-index postings"));
        }
        break;
      }
      case GraphIndexKind::Vector:
        d.property = e.runtime->vector().property;
        if (e.runtime->vector().approximate)
          d.approximate = QV_TRY(ivfpq_device_image(*e.runtime->vector().approximate));
        break;
    }
    img.indexes.push_back(std::move(d));
  }
  img.profile = profile_;
  return img;
}

}  // namespace qv::graph
