#include "graph/index/vector_parts.h"

namespace qv::graph {

namespace {

using types::ErrorCode;

constexpr std::string_view kColumnFields[] = {"dimension", "similarity", "dtype", "entity_ids",
                                              "values",    "versions",   "active", "rows"};

const cbor::Item& untag(const cbor::Item& it) {
  const cbor::Item* p = &it;
  while (p->is(cbor::Item::Kind::Tag)) p = &p->tagged();
  return *p;
}

cbor::DecodeResult<std::uint64_t> array_len(const cbor::Item& it) {
  const auto elems = QV_TRY(cbor::item_array(untag(it)));
  return static_cast<std::uint64_t>(elems.size());
}

}  // namespace

cbor::DecodeResult<types::Rc<VectorColumnRecord>> VectorColumnRecord::deserialize(cbor::Decoder& d) {
  auto rec = types::Rc<VectorColumnRecord>::make();
  rec->record_ = QV_TRY(d.read_item());
  std::uint64_t live = 0, rows = 0, dim = 0;
  const cbor::FieldMask seen =
      QV_TRY(cbor::item_fields(untag(rec->record_), kColumnFields, "struct VectorIndex",
                               [&](std::size_t f, const cbor::Item& v) -> cbor::DecodeResult<void> {
                                 switch (f) {
                                   case 0: dim = QV_TRY(cbor::item_u64(untag(v))); break;
                                   case 3: rows = QV_TRY(array_len(v)); break;
                                   case 6: {
                                     const auto elems = QV_TRY(cbor::item_array(untag(v)));
                                     for (const cbor::Item& e : elems) {
                                       if (QV_TRY(cbor::item_bool(untag(e)))) ++live;
                                     }
                                     break;
                                   }
                                   case 7: {
                                     const cbor::Item& m = untag(v);
                                     if (!m.is(cbor::Item::Kind::Map))
                                       return cbor::fail_decode(cbor::invalid_type(m.unexpected(), "map"));
                                     std::vector<cbor::u128> keys;
                                     for (std::size_t i = 0; i < m.map_size(); ++i)
                                       keys.push_back(QV_TRY(cbor::item_u128(untag(m.key(i)))));
                                     std::sort(keys.begin(), keys.end());
                                     if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
                                       return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
                                     break;
                                   }
                                   default: break;
                                 }
                                 return {};
                               }));
  QV_CHECK(cbor::require_fields(seen, kColumnFields, 0xFF));
  rec->dimension_ = dim;
  rec->rows_ = rows;
  rec->live_ = live;
  return rec;
}

types::Result<VectorDeviceImage> VectorColumnRecord::device_image(types::PropertyId property) const {
  VectorDeviceImage img;
  img.property = property;
  img.dimension = dimension_;
  std::uint64_t want = 0;
  if (__builtin_mul_overflow(rows_, dimension_, &want))
    return types::fail(ErrorCode::CorruptStorage, "vector shape overflow");
  auto inconsistent = [] { return types::fail(ErrorCode::CorruptStorage, "canonical vector matrix is structurally inconsistent"); };
  auto corrupt = [](const cbor::DecodeError& e) { return types::fail(ErrorCode::CorruptStorage, e.message()); };
  const cbor::Item& rec = untag(record_);
  for (std::size_t i = 0; i < rec.map_size(); ++i) {
    const std::string_view key = rec.key(i).str();
    const cbor::Item& v = untag(rec.value(i));
    if (key == "similarity" || key == "dtype") {
      const cbor::Item& t = v.is(cbor::Item::Kind::Map) && v.map_size() == 1 ? v.key(0) : v;
      (key == "similarity" ? img.similarity : img.dtype) = std::string(t.str());
      continue;
    }
    if (key != "entity_ids" && key != "values" && key != "versions" && key != "active") continue;
    auto elems = cbor::item_array(v);
    if (!elems) return corrupt(elems.error());
    for (const cbor::Item& e : *elems) {
      const cbor::Item& x = untag(e);
      if (key == "active") {
        auto b = cbor::item_bool(x);
        if (!b) return corrupt(b.error());
        img.active.push_back(*b ? 1 : 0);
      } else if (key == "values") {
        auto w = cbor::item_u16(x);
        if (!w) return corrupt(w.error());
        img.values.push_back(*w);
      } else {
        auto n = cbor::item_u64(x);
        if (!n) return corrupt(n.error());
        (key == "entity_ids" ? img.entity_ids : img.versions).push_back(*n);
      }
    }
  }
  if (img.values.size() != want || img.versions.size() != rows_ || img.active.size() != rows_) return inconsistent();
  return img;
}

cbor::DecodeResult<types::Rc<ApproximateIndexRecord>> ApproximateIndexRecord::deserialize(cbor::Decoder& d) {
  auto rec = types::Rc<ApproximateIndexRecord>::make();
  rec->record_ = QV_TRY(d.read_item());
  static constexpr std::string_view kFields[] = {"config"};
  static constexpr std::string_view kConfig[] = {"candidate_budget"};
  QV_CHECK(cbor::item_fields(untag(rec->record_), kFields, "struct IvfPqIndex",
                             [&](std::size_t, const cbor::Item& cfg) -> cbor::DecodeResult<void> {
                               QV_CHECK(cbor::item_fields(untag(cfg), kConfig, "struct IvfPqConfig",
                                                          [&](std::size_t, const cbor::Item& v) -> cbor::DecodeResult<void> {
                                                            rec->candidate_budget_ = QV_TRY(cbor::item_u64(untag(v)));
                                                            return {};
                                                          }));
                               return {};
                             }));
  return rec;
}

cbor::DecodeResult<types::Rc<ProfileRecord>> ProfileRecord::deserialize(cbor::Decoder& d) {
  auto rec = types::Rc<ProfileRecord>::make();
  rec->record_ = QV_TRY(d.read_item());
  static constexpr std::string_view kFields[] = {"dimension", "profile_hash"};
  QV_CHECK(cbor::item_fields(untag(rec->record_), kFields, "struct EmbeddingProfile",
                             [&](std::size_t f, const cbor::Item& v) -> cbor::DecodeResult<void> {
                               if (f == 0) {
                                 rec->dimension_ = QV_TRY(cbor::item_u64(untag(v)));
                               } else {
                                 const auto elems = QV_TRY(cbor::item_array(untag(v)));
                                 std::size_t i = 0;
                                 for (const cbor::Item& e : elems) {
                                   if (i < 32) rec->profile_hash_[i] = QV_TRY(cbor::item_u8(untag(e)));
                                   ++i;
                                 }
                               }
                               return {};
                             }));
  return rec;
}

}  // namespace qv::graph
