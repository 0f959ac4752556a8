// Snapshot forms of the property columns: validity records, byte-row arrays,
// typed columns and whole property tables with their dictionaries.

#include <algorithm>
#include <bit>
#include <optional>
#include <set>
#include <string>

#include <tbb/blocked_range.h>

#include "graph/columns/mixed.h"
#include "graph/columns/property_columns.h"
#include "graph/columns/typed_column.h"
#include "graph/columns/validity.h"
#include "graph/persistent/paged_vec_builder.h"
#include "types/document.h"
#include "types/parallel.h"

namespace qv::graph {

namespace cbor = types::cbor;
using types::ErrorCode;

namespace {

template <typename Vec>
types::Result<void> serialize_paged(cbor::Encoder& enc, const Vec& vec) {
  return vec.serialize(enc);
}

template <typename T>
cbor::DecodeResult<PagedVec<T>> deserialize_paged(cbor::Decoder& dec) {
  return read_paged_vec<T>(dec);
}

types::Error corrupt_serialized(std::string message) {
  return types::Error(ErrorCode::CorruptStorage, std::move(message));
}

// A record given as a map (fields by name, any order, unknown keys skipped)
// or as an array (fields by position). `h` is the record's head, already
// pulled without skipping tags.
template <typename F>
cbor::DecodeResult<void> read_record(cbor::Decoder& dec, const cbor::Header& h, cbor::Names names, F&& on_field) {
  const cbor::FieldMask all = (cbor::FieldMask{1} << names.size()) - 1;
  if (h.kind == cbor::Header::Kind::Map) {
    dec.push_back(h);
    const cbor::FieldMask seen = QV_TRY(cbor::read_fields(dec, names, on_field));
    return cbor::require_fields(seen, names, all);
  }
  if (h.kind == cbor::Header::Kind::Array) {
    auto seq = QV_TRY(dec.begin_container(h));
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (!QV_TRY(dec.next(seq))) {
        return cbor::fail_decode(cbor::invalid_length(f, fmt::format("{} elements", names.size())));
      }
      QV_CHECK(on_field(f));
    }
    // Elements past the fields are read and dropped.
    while (QV_TRY(dec.next(seq))) QV_CHECK(dec.skip());
    return {};
  }
  return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
}

constexpr std::string_view kValuesValidity[] = {"values", "validity"};
constexpr std::string_view kZonedTimeFields[] = {"nanos", "offsets", "validity"};
constexpr std::string_view kLocalDateTimeFields[] = {"seconds", "nanos", "validity"};
constexpr std::string_view kZonedDateTimeFields[] = {"seconds", "nanos", "timezones", "validity"};
constexpr std::string_view kDurationFields[] = {"months", "days", "seconds", "nanos", "validity"};
constexpr std::string_view kKindNames[] = {"Boolean",  "Integer",   "Float",     "String",        "Bytes",
                                           "Date",     "LocalTime", "ZonedTime", "LocalDateTime", "ZonedDateTime",
                                           "Duration", "List",      "Map"};

cbor::Names field_names(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::ZonedTime: return kZonedTimeFields;
    case ColumnKind::LocalDateTime: return kLocalDateTimeFields;
    case ColumnKind::ZonedDateTime: return kZonedDateTimeFields;
    case ColumnKind::Duration: return kDurationFields;
    default: return kValuesValidity;
  }
}

// A column whose fields are one paged vector and the validity.
template <typename Column, typename T>
cbor::DecodeResult<TypedColumn> read_simple(cbor::Decoder& dec, const cbor::Header& h) {
  Column c;
  QV_CHECK(read_record(dec, h, kValuesValidity, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      c.values = QV_TRY(deserialize_paged<T>(dec));
    } else {
      c.validity = QV_TRY(Validity::deserialize(dec));
    }
    return {};
  }));
  return TypedColumn(std::move(c));
}

template <typename Column>
cbor::DecodeResult<TypedColumn> read_document(cbor::Decoder& dec, const cbor::Header& h) {
  Column c;
  QV_CHECK(read_record(dec, h, kValuesValidity, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      c.values = QV_TRY(PackedLists<std::uint8_t>::deserialize(dec));
    } else {
      c.validity = QV_TRY(Validity::deserialize(dec));
    }
    return {};
  }));
  return TypedColumn(std::move(c));
}

}  // namespace

// --- Validity ---------------------------------------------------------------

types::Result<void> Validity::serialize(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_text("validity"));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("words"));
  if (split_ && len_ % 64 != 0) {
    // The stored form: the partial last word after the paged ones.
    QV_CHECK(enc.write_array_head(words_.len() + 1));
    for (const std::uint64_t& w : words_) QV_CHECK(ElementSerialization<std::uint64_t>::write(enc, w));
    QV_CHECK(ElementSerialization<std::uint64_t>::write(enc, tail_));
  } else {
    QV_CHECK(serialize_paged(enc, words_));
  }
  QV_CHECK(enc.write_text("len"));
  return enc.write_uint(len_);
}

cbor::DecodeResult<Validity> Validity::deserialize(cbor::Decoder& dec) {
  static constexpr std::string_view kNames[] = {"words", "len"};
  PagedVec<std::uint64_t> words;
  std::uint64_t len = 0;
  auto seen = QV_TRY(cbor::read_fields(dec, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      words = QV_TRY(deserialize_paged<std::uint64_t>(dec));
    } else {
      len = QV_TRY(dec.read_u64());
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b11));
  return Validity(std::move(words), len);
}

// --- Byte rows --------------------------------------------------------------

types::Result<void> ByteValues::serialize(cbor::Encoder& enc) const {
  const std::uint64_t rows = payload_.row_count();
  QV_CHECK(enc.write_array_head(rows));
  for (std::uint64_t r = 0; r < rows; ++r) {
    auto row = get(r);
    // A row that cannot be read is written empty so the count stays true.
    QV_CHECK(enc.write_byte_array(row ? row->bytes() : std::span<const std::uint8_t>{}));
  }
  return {};
}

cbor::DecodeResult<ByteValues> ByteValues::deserialize(cbor::Decoder& dec) {
  ByteValues out;
  cbor::Header h = QV_TRY(dec.pull_untagged());
  if (h.kind == cbor::Header::Kind::Bytes) {
    std::string_view bytes = QV_TRY(dec.read_string_body(h));
    if (!bytes.empty())
      return cbor::fail_decode(cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::Bytes), "array"));
    return out;
  }
  if (h.kind != cbor::Header::Kind::Array) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "array"));
  auto seq = QV_TRY(dec.begin_container(h));
  std::vector<std::uint8_t> row;
  while (QV_TRY(dec.next(seq))) {
    row.clear();
    QV_CHECK(PackedLists<std::uint8_t>::read_integer_seq<std::uint8_t>(dec, row, [&] { return dec.read_u8(); }));
    QV_CHECK(out.push(row));
  }
  return out;
}

// --- Typed columns ----------------------------------------------------------

types::Result<void> TypedColumn::serialize(cbor::Encoder& enc) const {
  const ColumnKind k = kind();
  const cbor::Names names = field_names(k);
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text(column_kind_name(k)));
  QV_CHECK(enc.write_map_head(names.size()));
  switch (k) {
    case ColumnKind::Boolean: {
      const auto& c = std::get<BooleanColumn>(storage_);
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(serialize_paged(enc, c.values));
      break;
    }
    case ColumnKind::Integer:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(serialize_paged(enc, std::get<IntegerColumn>(storage_).values));
      break;
    case ColumnKind::Float:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(serialize_paged(enc, std::get<FloatColumn>(storage_).values));
      break;
    case ColumnKind::String:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(serialize_paged(enc, std::get<StringColumn>(storage_).values));
      break;
    case ColumnKind::Bytes:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(std::get<BytesColumn>(storage_).values.serialize(enc));
      break;
    case ColumnKind::Date:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(serialize_paged(enc, std::get<DateColumn>(storage_).values));
      break;
    case ColumnKind::LocalTime:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(serialize_paged(enc, std::get<LocalTimeColumn>(storage_).values));
      break;
    case ColumnKind::ZonedTime: {
      const auto& c = std::get<ZonedTimeColumn>(storage_);
      QV_CHECK(enc.write_text("nanos"));
      QV_CHECK(serialize_paged(enc, c.nanos));
      QV_CHECK(enc.write_text("offsets"));
      QV_CHECK(serialize_paged(enc, c.offsets));
      break;
    }
    case ColumnKind::LocalDateTime: {
      const auto& c = std::get<LocalDateTimeColumn>(storage_);
      QV_CHECK(enc.write_text("seconds"));
      QV_CHECK(serialize_paged(enc, c.seconds));
      QV_CHECK(enc.write_text("nanos"));
      QV_CHECK(serialize_paged(enc, c.nanos));
      break;
    }
    case ColumnKind::ZonedDateTime: {
      const auto& c = std::get<ZonedDateTimeColumn>(storage_);
      QV_CHECK(enc.write_text("seconds"));
      QV_CHECK(serialize_paged(enc, c.seconds));
      QV_CHECK(enc.write_text("nanos"));
      QV_CHECK(serialize_paged(enc, c.nanos));
      QV_CHECK(enc.write_text("timezones"));
      QV_CHECK(serialize_paged(enc, c.timezones));
      break;
    }
    case ColumnKind::Duration: {
      const auto& c = std::get<DurationColumn>(storage_);
      QV_CHECK(enc.write_text("months"));
      QV_CHECK(serialize_paged(enc, c.months));
      QV_CHECK(enc.write_text("days"));
      QV_CHECK(serialize_paged(enc, c.days));
      QV_CHECK(enc.write_text("seconds"));
      QV_CHECK(serialize_paged(enc, c.seconds));
      QV_CHECK(enc.write_text("nanos"));
      QV_CHECK(serialize_paged(enc, c.nanos));
      break;
    }
    case ColumnKind::List:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(std::get<ListColumn>(storage_).values.serialize(enc));
      break;
    case ColumnKind::Map:
      QV_CHECK(enc.write_text("values"));
      QV_CHECK(std::get<MapColumn>(storage_).values.serialize(enc));
      break;
  }
  return validity().serialize(enc);
}

cbor::DecodeResult<TypedColumn> TypedColumn::deserialize(cbor::Decoder& dec) {
  cbor::Header outer = QV_TRY(dec.pull_untagged());
  if (outer.kind != cbor::Header::Kind::Map || outer.indefinite || outer.arg != 1) {
    if (outer.kind == cbor::Header::Kind::Map) {
      return cbor::fail_decode(cbor::invalid_length(outer.indefinite ? 0 : outer.arg, "a map with a single key"));
    }
    return cbor::fail_decode(cbor::invalid_type(outer.unexpected(), "a map with a single key"));
  }
  auto seq = QV_TRY(dec.begin_container(outer));
  QV_CHECK(dec.next(seq));
  const std::string_view name = QV_TRY(dec.read_str_or_bytes());
  const auto found = std::find(std::begin(kKindNames), std::end(kKindNames), name);
  if (found == std::end(kKindNames)) return cbor::fail_decode(cbor::unknown_variant(name, kKindNames));
  const auto kind = static_cast<ColumnKind>(found - std::begin(kKindNames));
  // The record itself may not be tagged.
  const cbor::Header h = QV_TRY(dec.pull());
  TypedColumn column;
  switch (kind) {
    case ColumnKind::Boolean: column = QV_TRY((read_simple<BooleanColumn, bool>(dec, h))); break;
    case ColumnKind::Integer: column = QV_TRY((read_simple<IntegerColumn, std::int64_t>(dec, h))); break;
    case ColumnKind::Float: column = QV_TRY((read_simple<FloatColumn, double>(dec, h))); break;
    case ColumnKind::String: column = QV_TRY((read_simple<StringColumn, std::uint32_t>(dec, h))); break;
    case ColumnKind::Date: column = QV_TRY((read_simple<DateColumn, std::int64_t>(dec, h))); break;
    case ColumnKind::LocalTime: column = QV_TRY((read_simple<LocalTimeColumn, std::int64_t>(dec, h))); break;
    case ColumnKind::Bytes: {
      BytesColumn c;
      QV_CHECK(read_record(dec, h, kValuesValidity, [&](std::size_t f) -> cbor::DecodeResult<void> {
        if (f == 0) {
          c.values = QV_TRY(ByteValues::deserialize(dec));
        } else {
          c.validity = QV_TRY(Validity::deserialize(dec));
        }
        return {};
      }));
      column = TypedColumn(std::move(c));
      break;
    }
    case ColumnKind::ZonedTime: {
      ZonedTimeColumn c;
      QV_CHECK(read_record(dec, h, kZonedTimeFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        if (f == 0) {
          c.nanos = QV_TRY(deserialize_paged<std::int64_t>(dec));
        } else if (f == 1) {
          c.offsets = QV_TRY(deserialize_paged<std::int32_t>(dec));
        } else {
          c.validity = QV_TRY(Validity::deserialize(dec));
        }
        return {};
      }));
      column = TypedColumn(std::move(c));
      break;
    }
    case ColumnKind::LocalDateTime: {
      LocalDateTimeColumn c;
      QV_CHECK(read_record(dec, h, kLocalDateTimeFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        if (f == 0) {
          c.seconds = QV_TRY(deserialize_paged<std::int64_t>(dec));
        } else if (f == 1) {
          c.nanos = QV_TRY(deserialize_paged<std::uint32_t>(dec));
        } else {
          c.validity = QV_TRY(Validity::deserialize(dec));
        }
        return {};
      }));
      column = TypedColumn(std::move(c));
      break;
    }
    case ColumnKind::ZonedDateTime: {
      ZonedDateTimeColumn c;
      QV_CHECK(read_record(dec, h, kZonedDateTimeFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        if (f == 0) {
          c.seconds = QV_TRY(RunVec<std::int64_t>::deserialize(dec));
        } else if (f == 1) {
          c.nanos = QV_TRY(RunVec<std::uint32_t>::deserialize(dec));
        } else if (f == 2) {
          c.timezones = QV_TRY(RunVec<std::uint32_t>::deserialize(dec));
        } else {
          c.validity = QV_TRY(Validity::deserialize(dec));
        }
        return {};
      }));
      column = TypedColumn(std::move(c));
      break;
    }
    case ColumnKind::Duration: {
      DurationColumn c;
      QV_CHECK(read_record(dec, h, kDurationFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        if (f == 0) {
          c.months = QV_TRY(deserialize_paged<std::int64_t>(dec));
        } else if (f == 1) {
          c.days = QV_TRY(deserialize_paged<std::int64_t>(dec));
        } else if (f == 2) {
          c.seconds = QV_TRY(deserialize_paged<std::int64_t>(dec));
        } else if (f == 3) {
          c.nanos = QV_TRY(deserialize_paged<std::int32_t>(dec));
        } else {
          c.validity = QV_TRY(Validity::deserialize(dec));
        }
        return {};
      }));
      column = TypedColumn(std::move(c));
      break;
    }
    case ColumnKind::List: column = QV_TRY(read_document<ListColumn>(dec, h)); break;
    case ColumnKind::Map: column = QV_TRY(read_document<MapColumn>(dec, h)); break;
  }
  if (QV_TRY(dec.next(seq))) types::panic("one-entry map reported a second entry");
  return column;
}

// --- Dictionary and property table --------------------------------------------

namespace {

types::Result<void> write_dictionary(cbor::Encoder& enc, const Dictionary& dict) {
  std::vector<std::string_view> texts;
  const PackedLists<std::uint8_t>& values = dict.values();
  const std::uint64_t rows = values.row_count();
  texts.reserve(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    auto row = values.get(r);
    if (!row) continue;
    const std::string_view text = bytes_text(*row);
    if (!types::document::is_valid_utf8(text)) continue;
    texts.push_back(text);
  }
  std::vector<std::uint32_t> order(texts.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  // One entry per distinct text; the later position wins.
  std::vector<std::uint32_t> lookup;
  lookup.reserve(order.size());
  for (std::uint32_t i : order) {
    if (!lookup.empty() && texts[lookup.back()] == texts[i]) {
      lookup.back() = i;
    } else {
      lookup.push_back(i);
    }
  }
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_text("values"));
  QV_CHECK(enc.write_array_head(texts.size()));
  for (std::string_view t : texts) QV_CHECK(enc.write_text(t));
  QV_CHECK(enc.write_text("lookup"));
  QV_CHECK(enc.write_map_head(lookup.size()));
  for (std::uint32_t i : lookup) {
    QV_CHECK(enc.write_text(texts[i]));
    QV_CHECK(enc.write_uint(i));
  }
  QV_CHECK(enc.write_text("lookup_deltas"));
  return enc.write_map_head(0);
}

cbor::DecodeResult<void> read_lookup_deltas(cbor::Decoder& dec) {
  auto seq = QV_TRY(dec.begin_map());
  std::set<cbor::u128> keys;
  while (QV_TRY(dec.next(seq))) {
    const cbor::u128 key = QV_TRY(dec.read_u128());
    if (!keys.insert(key).second) return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
    auto entries = QV_TRY(dec.begin_array());
    while (QV_TRY(dec.next(entries))) {
      auto pair = QV_TRY(dec.begin_array());
      if (!QV_TRY(dec.next(pair))) return cbor::fail_decode(cbor::invalid_length(0, "2 elements"));
      QV_CHECK(dec.read_text());
      if (!QV_TRY(dec.next(pair))) return cbor::fail_decode(cbor::invalid_length(1, "2 elements"));
      QV_CHECK(dec.read_u32());
      if (QV_TRY(dec.next(pair))) return cbor::fail_decode(cbor::invalid_length(3, "2 elements"));
    }
  }
  return {};
}

}  // namespace

namespace {

// Rows [0, n) present in the bitmap.
std::uint64_t present_rows(const Validity& v, std::uint64_t n) {
  n = std::min(n, v.len());
  std::uint64_t count = 0;
  for (std::uint64_t w = 0; w * 64 < n; ++w) {
    const std::uint64_t* word = v.word(w);
    if (word == nullptr) continue;
    std::uint64_t bits = *word;
    if (n - w * 64 < 64) bits &= (std::uint64_t{1} << (n - w * 64)) - 1;
    count += static_cast<std::uint64_t>(std::popcount(bits));
  }
  return count;
}

// Rows [0, n) present in the bitmap whose parts all hold a value (a row
// past a part's end reads as no value, of no size).
template <typename... Parts>
std::uint64_t present_rows_of(const Validity& v, std::uint64_t n, const Parts&... parts) {
  return present_rows(v, std::min({n, parts.len()...}));
}

// The payload bytes of the first `rows` rows of a column of a kind whose
// values have a fixed size, of a String column, or of a ZonedDateTime column
// (a checked table's: its value arrays are as long as its bitmap); none for
// any other kind.
std::optional<std::uint64_t> plain_payload_bytes(const TypedColumn& column, std::uint64_t rows,
                                                 const Dictionary& strings) {
  const auto& storage = column.storage();
  const Validity& v = column.validity();
  switch (column.kind()) {
    case ColumnKind::Boolean: return 2 * present_rows(column.validity(), rows);
    case ColumnKind::Integer:
    case ColumnKind::Float: return 9 * present_rows(column.validity(), rows);
    case ColumnKind::Date: return 9 * present_rows_of(v, rows, std::get<DateColumn>(storage).values);
    case ColumnKind::LocalTime: return 9 * present_rows_of(v, rows, std::get<LocalTimeColumn>(storage).values);
    case ColumnKind::ZonedTime: {
      const auto& c = std::get<ZonedTimeColumn>(storage);
      return 13 * present_rows_of(v, rows, c.nanos, c.offsets);
    }
    case ColumnKind::LocalDateTime: {
      const auto& c = std::get<LocalDateTimeColumn>(storage);
      return 13 * present_rows_of(v, rows, c.seconds, c.nanos);
    }
    case ColumnKind::Duration: {
      const auto& c = std::get<DurationColumn>(storage);
      return 29 * present_rows_of(v, rows, c.months, c.days, c.seconds, c.nanos);
    }
    case ColumnKind::ZonedDateTime: {
      // The creation stamp of every created entity: a million values would
      // be built only to be measured.
      const auto& c = std::get<ZonedDateTimeColumn>(storage);
      const std::uint64_t n = std::min({rows, v.len(), c.seconds.len(), c.nanos.len(), c.timezones.len()});
      std::uint64_t total = 0;
      RunVecIter<std::uint32_t> it = c.timezones.iter();
      for (std::uint64_t r = 0; r < n && !(it == std::default_sentinel); ++r, ++it) {
        if (!v.is_set(r)) continue;
        if (std::optional<std::string_view> name = strings.resolve(*it)) total += 13 + name->size();
      }
      return total;
    }
    case ColumnKind::String: {
      const StringColumn& c = std::get<StringColumn>(column.storage());
      const std::uint64_t n = std::min(rows, c.validity.len());
      std::uint64_t total = 0;
      PagedVecIter<std::uint32_t> it = c.values.iter();
      for (std::uint64_t r = 0; r < n && !(it == std::default_sentinel); ++r, ++it) {
        if (!c.validity.is_set(r)) continue;
        if (std::optional<std::string_view> text = strings.resolve(*it)) total += 1 + text->size();
      }
      return total;
    }
    default: return std::nullopt;
  }
}

}  // namespace

struct SerializedDictionary {
  // Rebuilds the dictionary from "values" alone; the lookups are checked for
  // form and dropped.
  static cbor::DecodeResult<Dictionary> deserialize(cbor::Decoder& dec) {
    static constexpr std::string_view kNames[] = {"values", "lookup", "lookup_deltas"};
    Dictionary dict;
    auto seen = QV_TRY(cbor::read_fields(dec, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
      if (f == 0) {
        // The texts are copied out of the stream and keyed in parallel
        // first: BLAKE3 over a million names is most of interning them.
        std::string arena;
        std::vector<std::uint64_t> ends;
        auto seq = QV_TRY(dec.begin_array());
        if (const auto n = seq.size()) ends.reserve(std::min<std::uint64_t>(*n, 1u << 20));
        while (QV_TRY(dec.next(seq))) {
          arena.append(QV_TRY(dec.read_text()));
          ends.push_back(arena.size());
        }
        const auto text = [&](std::size_t i) {
          const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
          return std::string_view(arena).substr(begin, ends[i] - begin);
        };
        std::vector<std::string_view> texts(ends.size());
        std::vector<MapKey> keys(ends.size());
        types::parallel_for(tbb::blocked_range<std::size_t>(0, ends.size(), 4096),
                            [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i < r.end(); ++i) {
                                texts[i] = text(i);
                                keys[i] = dictionary_hash_key(texts[i]);
                              }
                            });
        // Filed in one pass; a repeated text (which would shift every later
        // id off its position) is refused as interning them in order would.
        dict = QV_TRY(Dictionary::from_keyed_texts(texts, keys));
        return {};
      }
      if (f == 1) {
        auto seq = QV_TRY(dec.begin_map());
        while (QV_TRY(dec.next(seq))) {
          QV_CHECK(dec.read_text());
          QV_CHECK(dec.read_u32());
        }
        return {};
      }
      return read_lookup_deltas(dec);
    }));
    QV_CHECK(cbor::require_fields(seen, kNames, 0b011));
    return dict;
  }
};

types::Result<void> PropertyColumns::serialize(cbor::Encoder& enc, std::string_view key) const {
  QV_CHECK(enc.write_text(key));
  // Markers go on private copies; the live columns never show one.
  ColumnList copy = columns_;
  for (PropertyId p : mixed_) {
    auto it =
        std::lower_bound(copy.begin(), copy.end(), p, [](const ColumnEntry& e, PropertyId q) { return e.first < q; });
    if (it == copy.end() || it->first != p)
      return types::fail(corrupt_serialized("mixed property marker has no physical column"));
    if (it->second->kind() != ColumnKind::Bytes) {
      return types::fail(corrupt_serialized("mixed property is not backed by a tagged byte column"));
    }
    TypedColumn& own = it->second.make_mut();
    QV_CHECK(own.validity_mut().put_mixed_serialized_marker());
  }
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_text("rows"));
  QV_CHECK(enc.write_uint(rows_));
  QV_CHECK(enc.write_text("columns"));
  QV_CHECK(enc.write_map_head(copy.size()));
  for (const auto& [property, column] : copy) {
    QV_CHECK(enc.write_uint(property.value));
    QV_CHECK(column->serialize(enc));
  }
  QV_CHECK(enc.write_text("strings"));
  return write_dictionary(enc, *strings_);
}

cbor::DecodeResult<PropertyColumns> PropertyColumns::deserialize(cbor::Decoder& dec) {
  static constexpr std::string_view kNames[] = {"rows", "columns", "strings"};
  std::uint64_t rows = 0;
  std::vector<ColumnEntry> columns;
  std::optional<Dictionary> strings;
  auto seen = QV_TRY(cbor::read_fields(dec, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      rows = QV_TRY(dec.read_u64());
    } else if (f == 1) {
      auto seq = QV_TRY(dec.begin_map());
      std::set<PropertyId> ids;
      while (QV_TRY(dec.next(seq))) {
        const PropertyId id(QV_TRY(dec.read_u64()));
        // A second column under one id would silently drop the first.
        if (!ids.insert(id).second) return cbor::fail_decode(corrupt_serialized("property table repeats a column id"));
        TypedColumn column = QV_TRY(TypedColumn::deserialize(dec));
        columns.emplace_back(id, types::Rc<TypedColumn>::make(std::move(column)));
      }
    } else {
      strings = QV_TRY(SerializedDictionary::deserialize(dec));
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b111));

  PropertyColumns table = from_parts(types::Rc<Dictionary>::make(std::move(*strings)), rows, std::move(columns), {});
  for (auto& [property, ref] : table.columns_) {
    if (ref->kind() != ColumnKind::Bytes) continue;
    if (QV_TRY(ref.make_mut().validity_mut().take_mixed_serialized_marker())) table.mixed_.push_back(property);
  }
  QV_CHECK(table.validate());
  for (std::size_t i = 0; i < table.columns_.size(); ++i) {
    const PropertyId property = table.columns_[i].first;
    // Plain columns are summed from their bitmaps and dictionary texts, the
    // sizes property_payload_size gives their values, without building one.
    if (std::optional<std::uint64_t> plain =
            plain_payload_bytes(*table.columns_[i].second, table.rows_, *table.strings_)) {
      table.payload_bytes_[i] = *plain;
      continue;
    }
    std::uint64_t total = 0;
    for (std::uint64_t r = 0; r < table.rows_; ++r) {
      auto value = table.get(r, property);
      const std::uint64_t size = value ? property_payload_size(*value) : 0;
      if (total + size < total) return cbor::fail_decode(cbor::custom("property payload size exhausted"));
      total += size;
    }
    table.payload_bytes_[i] = total;
  }
  return table;
}

}  // namespace qv::graph
