#include "graph/index/vector/ivfpq_index.h"

namespace qv::graph {

namespace cbor = types::cbor;

namespace {

constexpr std::string_view kIndexFields[] = {"config",         "dimension",      "similarity",      "coarse",
                                             "codebooks",      "rows",           "codes",           "list_offsets",
                                             "list_positions", "built_versions", "build_generation"};
// Every field but build_generation.
constexpr cbor::FieldMask kRequiredIndexFields = 0x3FF;

types::Result<void> write_floats(cbor::Encoder& enc, const std::vector<float>& v) {
  QV_CHECK(enc.write_array_head(v.size()));
  for (const float f : v) QV_CHECK(enc.write_float(static_cast<double>(f)));
  return {};
}

template <typename T>
types::Result<void> write_uints(cbor::Encoder& enc, const std::vector<T>& v) {
  QV_CHECK(enc.write_array_head(v.size()));
  for (const T x : v) QV_CHECK(enc.write_uint(x));
  return {};
}

// An array of unsigned integers of at most `max`, or a byte string whose
// bytes are the elements.
template <typename T>
cbor::DecodeResult<std::vector<T>> read_uint_list(cbor::Decoder& d, std::uint64_t max, std::string_view type) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  std::vector<T> out;
  if (h.kind == cbor::Header::Kind::Array) {
    cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
    if (const auto n = seq.size()) out.reserve(std::min<std::uint64_t>(*n, 1u << 20));
    while (QV_TRY(d.next(seq))) out.push_back(static_cast<T>(QV_TRY(d.read_unsigned(max, type))));
    return out;
  }
  if (h.kind == cbor::Header::Kind::Bytes) {
    const std::string_view bytes = QV_TRY(d.read_string_body(h));
    out.reserve(bytes.size());
    for (const char c : bytes) out.push_back(static_cast<T>(static_cast<std::uint8_t>(c)));
    return out;
  }
  return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "array"));
}

cbor::DecodeResult<std::vector<float>> read_float_list(cbor::Decoder& d) {
  cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
  std::vector<float> out;
  while (QV_TRY(d.next(seq))) out.push_back(static_cast<float>(QV_TRY(d.read_f64())));
  return out;
}

cbor::DecodeResult<std::vector<std::vector<float>>> read_float_lists(cbor::Decoder& d) {
  cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
  std::vector<std::vector<float>> out;
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(read_float_list(d)));
  return out;
}

}  // namespace

types::Result<void> IvfPqIndex::encode(cbor::Encoder& enc) const {
  const IvfPqParts& p = parts_;
  QV_CHECK(enc.write_map_head(11));
  QV_CHECK(enc.write_field("config", p.config));
  QV_CHECK(enc.write_field("dimension", p.dimension));
  QV_CHECK(enc.write_text("similarity"));
  QV_CHECK(write_enum(enc, p.similarity));
  QV_CHECK(enc.write_text("coarse"));
  QV_CHECK(enc.write_array_head(p.coarse.size()));
  for (const auto& c : p.coarse) QV_CHECK(write_floats(enc, c));
  QV_CHECK(enc.write_text("codebooks"));
  QV_CHECK(enc.write_array_head(p.codebooks.size()));
  for (const auto& book : p.codebooks) {
    QV_CHECK(enc.write_array_head(book.size()));
    for (const auto& c : book) QV_CHECK(write_floats(enc, c));
  }
  QV_CHECK(enc.write_text("rows"));
  QV_CHECK(write_uints(enc, p.rows));
  QV_CHECK(enc.write_text("codes"));
  QV_CHECK(write_uints(enc, p.codes));
  QV_CHECK(enc.write_text("list_offsets"));
  QV_CHECK(write_uints(enc, p.list_offsets));
  QV_CHECK(enc.write_text("list_positions"));
  QV_CHECK(write_uints(enc, p.list_positions));
  QV_CHECK(enc.write_text("built_versions"));
  QV_CHECK(write_uints(enc, p.built_versions));
  return enc.write_field("build_generation", cbor::ByteArray{p.build_generation});
}

cbor::DecodeResult<IvfPqIndex> IvfPqIndex::decode(cbor::Decoder& d) {
  IvfPqParts p;
  const cbor::FieldMask seen =
      QV_TRY(cbor::read_fields(d, kIndexFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        switch (f) {
          case 0: p.config = QV_TRY(IvfPqConfig::decode(d)); break;
          case 1: p.dimension = QV_TRY(d.read_u64()); break;
          case 2: p.similarity = QV_TRY(read_similarity(d)); break;
          case 3: p.coarse = QV_TRY(read_float_lists(d)); break;
          case 4: {
            cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
            while (QV_TRY(d.next(seq))) p.codebooks.push_back(QV_TRY(read_float_lists(d)));
            break;
          }
          case 5: p.rows = QV_TRY(read_uint_list<std::uint32_t>(d, UINT32_MAX, "u32")); break;
          case 6: p.codes = QV_TRY(read_uint_list<std::uint8_t>(d, UINT8_MAX, "u8")); break;
          case 7: p.list_offsets = QV_TRY(read_uint_list<std::uint32_t>(d, UINT32_MAX, "u32")); break;
          case 8: p.list_positions = QV_TRY(read_uint_list<std::uint32_t>(d, UINT32_MAX, "u32")); break;
          case 9: p.built_versions = QV_TRY(read_uint_list<std::uint64_t>(d, UINT64_MAX, "u64")); break;
          default: {
            const std::vector<std::uint8_t> g = QV_TRY(cbor::read_byte_array(d));
            if (g.size() != 32) return cbor::fail_decode(cbor::invalid_length(g.size(), "an array of length 32"));
            std::copy(g.begin(), g.end(), p.build_generation.begin());
            break;
          }
        }
        return {};
      }));
  QV_CHECK(cbor::require_fields(seen, kIndexFields, kRequiredIndexFields));
  // A stored index is checked before anything reads it: a broken one is
  // CorruptStorage instead of a wrong or unsafe search.
  return QV_TRY(from_parts(std::move(p)));
}

cbor::DecodeResult<std::optional<IvfPqIndex>> IvfPqIndex::decode_optional(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined))
    return std::optional<IvfPqIndex>();
  d.push_back(h);
  return std::optional<IvfPqIndex>(QV_TRY(decode(d)));
}

}  // namespace qv::graph
