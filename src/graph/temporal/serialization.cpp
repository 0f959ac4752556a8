#include "graph/temporal/serialization.h"

#include <set>

namespace qv::graph {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Decoder;
using cbor::Encoder;
using cbor::fail_decode;
using cbor::Header;

namespace {

constexpr std::string_view kEntityKindNames[] = {"Node", "Relationship"};
constexpr std::string_view kWindowKindNames[] = {"Fixed", "Calendar"};

Result<void> write_key(Encoder& enc, const TemporalSeriesKey& k) {
  QV_CHECK(enc.write_array_head(3));
  QV_CHECK(enc.write_uint(k.kind));
  QV_CHECK(enc.write_uint(k.target));
  return enc.write_uint(k.property);
}

Result<void> write_declaration(Encoder& enc, const TemporalDeclaration& d) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_field("entity_kind", kEntityKindNames[entity_kind_code(d.entity_kind)]));
  QV_CHECK(enc.write_field("target", d.target));
  QV_CHECK(enc.write_field("property", d.property.value));
  QV_CHECK(enc.write_field("value_type", kTemporalTypeNames[static_cast<std::size_t>(d.value_type)]));
  return enc.write_field("retention_nanos", d.retention_nanos);
}

Result<void> write_bucket(Encoder& enc, const RollupBucket& b) {
  QV_CHECK(enc.write_map_head(7));
  QV_CHECK(enc.write_field("start_nanos", b.start_nanos));
  QV_CHECK(enc.write_field("end_nanos", b.end_nanos));
  QV_CHECK(enc.write_field("count", b.count));
  QV_CHECK(enc.write_field("sum", b.sum));
  QV_CHECK(enc.write_field("min", b.min));
  QV_CHECK(enc.write_field("max", b.max));
  return enc.write_field("avg", b.avg);
}

// A unit enumeration: a text string naming the variant exactly.
DecodeResult<std::size_t> read_unit_enum(Decoder& d, cbor::Names names) {
  Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Text) return fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
  return cbor::variant_index(QV_TRY(d.read_string_body(h)), names);
}

DecodeResult<std::uint8_t> read_aggregates(Decoder& d) {
  std::uint8_t v = QV_TRY(d.read_u8());
  if (v > AggregateSet::kAll) return fail_decode(cbor::custom("invalid temporal aggregate bitset"));
  return v;
}

// Optional float: absent when null or undefined.
DecodeResult<std::optional<double>> read_opt_f64(Decoder& d) {
  Header h = QV_TRY(d.peek());
  if (h.kind == Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
    QV_CHECK(d.pull());
    return std::optional<double>{};
  }
  return std::optional<double>(QV_TRY(d.read_f64()));
}

// An array of n integers, or a byte string of at least n bytes.
template <typename F>
DecodeResult<void> read_key_tuple(Decoder& d, std::size_t n, F&& element, std::string_view expected) {
  Header h = QV_TRY(d.pull_untagged());
  if (h.kind == Header::Kind::Bytes) {
    auto bytes = QV_TRY(d.read_string_body(h));
    if (bytes.size() < n) return fail_decode(cbor::invalid_length(bytes.size(), expected));
    // Elements given as bytes read nothing more, so the view stays valid.
    for (std::size_t i = 0; i < n; ++i) QV_CHECK(element(i, static_cast<std::uint8_t>(bytes[i]), true));
    return {};
  }
  if (h.kind != Header::Kind::Array) return fail_decode(cbor::invalid_type(h.unexpected(), "array"));
  auto seq = QV_TRY(d.begin_container(h));
  std::size_t i = 0;
  while (QV_TRY(d.next(seq))) {
    if (i < n) {
      QV_CHECK(element(i, 0, false));
    } else {
      QV_CHECK(d.skip());
    }
    ++i;
  }
  if (i < n) return fail_decode(cbor::invalid_length(i, expected));
  return {};
}

DecodeResult<TemporalSeriesKey> read_series_key(Decoder& d) {
  TemporalSeriesKey k;
  QV_CHECK(read_key_tuple(
      d, 3,
      [&](std::size_t i, std::uint8_t byte, bool from_bytes) -> DecodeResult<void> {
        std::uint64_t v = from_bytes ? byte : (i == 0 ? QV_TRY(d.read_u8()) : QV_TRY(d.read_u64()));
        if (i == 0) k.kind = static_cast<std::uint8_t>(v);
        if (i == 1) k.target = v;
        if (i == 2) k.property = v;
        return {};
      },
      "an array of 3 elements"));
  return k;
}

DecodeResult<TemporalDeclaration> read_declaration(Decoder& d) {
  static constexpr std::string_view kNames[] = {"entity_kind", "target", "property", "value_type", "retention_nanos"};
  TemporalDeclaration decl;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: decl.entity_kind = static_cast<EntityKind>(QV_TRY(read_unit_enum(d, kEntityKindNames))); break;
      case 1: decl.target = QV_TRY(d.read_u64()); break;
      case 2: decl.property = PropertyId(QV_TRY(d.read_u64())); break;
      case 3: decl.value_type = static_cast<TemporalType>(QV_TRY(read_unit_enum(d, kTemporalTypeNames))); break;
      default: decl.retention_nanos = QV_TRY(d.read_i64()); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b11111));
  return decl;
}

DecodeResult<std::vector<TemporalSample>> read_sample_array(Decoder& d) {
  std::vector<TemporalSample> out;
  auto seq = QV_TRY(d.begin_array());
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(read_temporal_sample(d)));
  return out;
}

// The body of a window kind: a map of its two fields or an array of them.
template <typename T>
DecodeResult<T> read_kind_body(Decoder& d, bool fixed) {
  const std::string_view variant = fixed ? "struct variant WindowKind::Fixed" : "struct variant WindowKind::Calendar";
  static constexpr std::string_view kFixed[] = {"width_nanos", "every_nanos"};
  static constexpr std::string_view kCalendar[] = {"months", "days"};
  T body{};
  auto field = [&](std::size_t f) -> DecodeResult<void> {
    if constexpr (std::is_same_v<T, FixedWindow>) {
      (f == 0 ? body.width_nanos : body.every_nanos) = QV_TRY(d.read_i64());
    } else {
      (f == 0 ? body.months : body.days) = QV_TRY(d.read_u32());
    }
    return {};
  };
  Header h = QV_TRY(d.pull());  // a tagged body is refused
  if (h.kind == Header::Kind::Map) {
    d.push_back(h);
    auto seen = QV_TRY(cbor::read_fields(d, fixed ? cbor::Names(kFixed) : cbor::Names(kCalendar), field));
    QV_CHECK(cbor::require_fields(seen, fixed ? cbor::Names(kFixed) : cbor::Names(kCalendar), 0b11));
    return body;
  }
  if (h.kind == Header::Kind::Array) {
    auto seq = QV_TRY(d.begin_container(h));
    std::size_t i = 0;
    while (QV_TRY(d.next(seq))) {
      if (i < 2) {
        QV_CHECK(field(i));
      } else {
        QV_CHECK(d.skip());
      }
      ++i;
    }
    if (i < 2) return fail_decode(cbor::invalid_length(i, fmt::format("{} with 2 elements", variant)));
    return body;
  }
  return fail_decode(cbor::invalid_type(h.unexpected(), variant));
}

DecodeResult<WindowKind> read_window_kind(Decoder& d) {
  Header h = QV_TRY(d.pull_untagged());
  std::size_t variant;
  std::optional<cbor::Decoder::Seq> seq;
  if (h.kind == Header::Kind::Map && !h.indefinite && h.arg == 1) {
    seq = QV_TRY(d.begin_container(h));
    QV_CHECK(d.next(*seq));
    variant = QV_TRY(cbor::variant_index(QV_TRY(d.read_str_or_bytes()), kWindowKindNames));
  } else if (h.kind == Header::Kind::Text) {
    variant = QV_TRY(cbor::variant_index(QV_TRY(d.read_string_body(h)), kWindowKindNames));
  } else {
    return fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
  }
  WindowKind kind;
  if (variant == 0) {
    kind = QV_TRY(read_kind_body<FixedWindow>(d, true));
  } else {
    kind = QV_TRY(read_kind_body<CalendarWindow>(d, false));
  }
  if (seq && QV_TRY(d.next(*seq))) types::panic("one-entry map reported a second entry");
  return kind;
}

DecodeResult<TemporalRollupDefinition> read_definition(Decoder& d) {
  static constexpr std::string_view kNames[] = {"name", "entity_kind", "target", "property", "window", "aggregates"};
  TemporalRollupDefinition def;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: def.name = std::string(QV_TRY(d.read_text())); break;
      case 1: def.entity_kind = static_cast<EntityKind>(QV_TRY(read_unit_enum(d, kEntityKindNames))); break;
      case 2: def.target = QV_TRY(d.read_u64()); break;
      case 3: def.property = PropertyId(QV_TRY(d.read_u64())); break;
      case 4: def.window = QV_TRY(read_window_spec(d)); break;
      default: def.aggregates.bits = QV_TRY(read_aggregates(d)); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b111111));
  return def;
}

DecodeResult<RollupBucket> read_bucket(Decoder& d) {
  static constexpr std::string_view kNames[] = {"start_nanos", "end_nanos", "count", "sum", "min", "max", "avg"};
  RollupBucket b;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: b.start_nanos = QV_TRY(d.read_i64()); break;
      case 1: b.end_nanos = QV_TRY(d.read_i64()); break;
      case 2: b.count = QV_TRY(d.read_u64()); break;
      case 3: b.sum = QV_TRY(read_opt_f64(d)); break;
      case 4: b.min = QV_TRY(read_opt_f64(d)); break;
      case 5: b.max = QV_TRY(read_opt_f64(d)); break;
      default: b.avg = QV_TRY(read_opt_f64(d)); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b111));
  return b;
}

}  // namespace

Result<void> serialize(Encoder& enc, const WindowSpec& w) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_text("kind"));
  QV_CHECK(enc.write_map_head(1));
  if (const auto* f = std::get_if<FixedWindow>(&w.kind)) {
    QV_CHECK(enc.write_text("Fixed"));
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(enc.write_field("width_nanos", f->width_nanos));
    QV_CHECK(enc.write_field("every_nanos", f->every_nanos));
  } else {
    const auto& c = std::get<CalendarWindow>(w.kind);
    QV_CHECK(enc.write_text("Calendar"));
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(enc.write_field("months", c.months));
    QV_CHECK(enc.write_field("days", c.days));
  }
  QV_CHECK(enc.write_field("align_nanos", w.align_nanos));
  QV_CHECK(enc.write_field("timezone", w.timezone));
  QV_CHECK(enc.write_field("emit_empty", w.emit_empty));
  return enc.write_field("aggregates", w.aggregates.bits);
}

Result<void> serialize(Encoder& enc, const MaterializedRollup& r) {
  const auto& def = r.definition;
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("definition"));
  QV_CHECK(enc.write_map_head(6));
  QV_CHECK(enc.write_field("name", def.name));
  QV_CHECK(enc.write_field("entity_kind", kEntityKindNames[entity_kind_code(def.entity_kind)]));
  QV_CHECK(enc.write_field("target", def.target));
  QV_CHECK(enc.write_field("property", def.property.value));
  QV_CHECK(enc.write_text("window"));
  QV_CHECK(serialize(enc, def.window));
  QV_CHECK(enc.write_field("aggregates", def.aggregates.bits));
  QV_CHECK(enc.write_text("buckets"));
  QV_CHECK(enc.write_map_head(r.buckets->map.size()));
  for (const auto& [key, b] : r.buckets->map) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(enc.write_uint(key.first));
    QV_CHECK(enc.write_int(key.second));
    QV_CHECK(write_bucket(enc, b));
  }
  return {};
}

Result<void> serialize(Encoder& enc, const TemporalColumn& c) {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_text("base"));
  QV_CHECK(enc.write_array_head(c.rows()));
  for (std::uint64_t r = 0; r < c.rows(); ++r) QV_CHECK(serialize(enc, *c.sample(r)));
  QV_CHECK(enc.write_text("delta"));
  QV_CHECK(enc.write_array_head(0));
  QV_CHECK(enc.write_text("current"));
  auto current = c.current_entries();
  QV_CHECK(enc.write_map_head(current.size()));
  for (const auto& [entity, row] : current) {
    QV_CHECK(enc.write_uint(entity));
    QV_CHECK(serialize(enc, *c.sample(row)));
  }
  return {};
}

Result<void> serialize(Encoder& enc, const TemporalStore& store) {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_text("declarations"));
  QV_CHECK(enc.write_map_head(store.declarations().size()));
  for (const auto& [key, d] : store.declarations()) {
    QV_CHECK(write_key(enc, key));
    QV_CHECK(write_declaration(enc, d));
  }
  QV_CHECK(enc.write_text("columns"));
  QV_CHECK(enc.write_map_head(store.columns().size()));
  for (const auto& [key, c] : store.columns()) {
    QV_CHECK(write_key(enc, key));
    QV_CHECK(serialize(enc, *c));
  }
  QV_CHECK(enc.write_text("rollups"));
  QV_CHECK(enc.write_map_head(store.rollups().size()));
  for (const auto& [name, r] : store.rollups()) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(serialize(enc, *r));
  }
  return {};
}

DecodeResult<WindowSpec> read_window_spec(Decoder& d) {
  static constexpr std::string_view kNames[] = {"kind", "align_nanos", "timezone", "emit_empty", "aggregates"};
  WindowSpec w;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: w.kind = QV_TRY(read_window_kind(d)); break;
      case 1: w.align_nanos = QV_TRY(d.read_i64()); break;
      case 2: {
        Header h = QV_TRY(d.peek());
        if (h.kind == Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
          QV_CHECK(d.pull());
          w.timezone.reset();
        } else {
          w.timezone = std::string(QV_TRY(d.read_text()));
        }
        break;
      }
      case 3: w.emit_empty = QV_TRY(d.read_bool()); break;
      default: w.aggregates.bits = QV_TRY(read_aggregates(d)); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b11011));
  return w;
}

DecodeResult<types::Rc<MaterializedRollup>> read_rollup(Decoder& d) {
  static constexpr std::string_view kNames[] = {"definition", "buckets"};
  auto rollup = types::Rc<MaterializedRollup>::make();
  auto buckets = types::Rc<MaterializedRollup::SharedBuckets>::make();
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      rollup->definition = QV_TRY(read_definition(d));
      return {};
    }
    auto seq = QV_TRY(d.begin_map());
    while (QV_TRY(d.next(seq))) {
      RollupBucketKey key;
      QV_CHECK(read_key_tuple(
          d, 2,
          [&](std::size_t i, std::uint8_t byte, bool from_bytes) -> DecodeResult<void> {
            if (i == 0) key.first = from_bytes ? byte : QV_TRY(d.read_u64());
            if (i == 1) key.second = from_bytes ? byte : QV_TRY(d.read_i64());
            return {};
          },
          "an array of 2 elements"));
      buckets->map.insert_or_assign(key, QV_TRY(read_bucket(d)));  // the later of a repeated key stays
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b11));
  rollup->buckets = types::Rc<const MaterializedRollup::SharedBuckets>(buckets.get());
  return rollup;
}

DecodeResult<std::vector<TemporalSample>> read_temporal_column(Decoder& d) {
  static constexpr std::string_view kNames[] = {"base", "delta", "current"};
  std::vector<TemporalSample> base, delta;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      base = QV_TRY(read_sample_array(d));
    } else if (f == 1) {
      delta = QV_TRY(read_sample_array(d));
    } else {
      // Read for its form only: current rows are recomputed from the samples.
      std::set<cbor::u128> keys;
      auto seq = QV_TRY(d.begin_map());
      while (QV_TRY(d.next(seq))) {
        if (!keys.insert(QV_TRY(d.read_u128())).second)
          return fail_decode(cbor::custom("persistent map contains a duplicate key"));
        (void)QV_TRY(read_temporal_sample(d));
      }
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b111));
  for (auto& s : delta) base.push_back(std::move(s));
  return base;
}

DecodeResult<TemporalStore> read_temporal_store(Decoder& d) {
  static constexpr std::string_view kNames[] = {"declarations", "columns", "rollups"};
  TemporalStore store;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    auto seq = QV_TRY(d.begin_map());
    if (f == 0) store.declarations_mut().clear();
    if (f == 1) store.columns_mut().clear();
    if (f == 2) store.rollups_mut().clear();
    while (QV_TRY(d.next(seq))) {
      if (f == 0) {
        auto key = QV_TRY(read_series_key(d));
        store.declarations_mut().insert_or_assign(key, QV_TRY(read_declaration(d)));
      } else if (f == 1) {
        auto key = QV_TRY(read_series_key(d));
        auto samples = QV_TRY(read_temporal_column(d));
        PropertyId property = samples.empty() ? PropertyId(0) : samples.front().property;
        auto column = TemporalColumn::with_property(property);
        for (const auto& s : samples) QV_CHECK(column->push(s));
        rebuild_current(*column);
        store.columns_mut().insert_or_assign(key, std::move(column));
      } else {
        std::string name(QV_TRY(d.read_text()));
        store.rollups_mut().insert_or_assign(std::move(name), QV_TRY(read_rollup(d)));
      }
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b111));
  return store;
}

}  // namespace qv::graph
