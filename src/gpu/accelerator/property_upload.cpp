#include "gpu/accelerator/property_upload.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "types/document.h"
#include "gpu/accelerator/column_pieces.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::sat_add;
using types::sat_mul;

namespace {

constexpr std::string_view kValidityLabel = "quorvanta reserved property validity";
constexpr std::string_view kIntegerLabel = "quorvanta reserved integer property";
constexpr std::string_view kStringLabel = "quorvanta reserved string property";
constexpr std::string_view kCanonicalLabel = "quorvanta shared canonical column";

std::uint64_t capacity_of(std::uint64_t rows, bool reserve) {
  if (!reserve) return rows;
  const std::uint64_t n = rows <= 1 ? 1 : rows;
  if (n > (std::uint64_t{1} << 63)) return rows;
  return std::max<std::uint64_t>(64, std::bit_ceil(n));
}

// A shared column with the capacity on a Metal device, else an ordinary
// tensor; none for no rows.
template <typename T>
Result<OptTensor> column(TensorUpload& up, std::span<const T> data, std::uint64_t capacity, std::string_view label) {
  auto shared = QV_TRY(up.metal_shared_reserved<T>(data, capacity, label));
  if (shared) return std::move(shared->tensor);
  return up.optional<T>(data, column_dtype<T>());
}

// Each row of `v` as `f` makes it (a missing page reads as a default value);
// rows are read by position, so a piece reads what the scan from the start does.
template <typename Out, typename T, typename F>
std::vector<Out> rows_of(const graph::PagedVec<T>& v, F&& f) {
  return converted<Out>(v.len(), [&](std::uint64_t i) {
    const T* e = v.get(i);
    return f(e != nullptr ? *e : T{});
  });
}

template <typename T>
std::vector<T> values_of(const graph::PagedVec<T>& v) {
  return rows_of<T>(v, [](const T& e) { return e; });
}

template <typename T>
std::vector<T> values_of(const graph::RunVec<T>& v) {
  return v.to_vec();
}

std::vector<std::int64_t> widened(const graph::PagedVec<std::int32_t>& v) {
  return rows_of<std::int64_t>(v, [](std::int32_t e) { return static_cast<std::int64_t>(e); });
}

// Spans and payload of a byte column; `family` names the column family in
// its allocation message.
struct Spans {
  tensor::Tensor spans;
  OptTensor payload;
  std::uint64_t max_entry_bytes = 0;
};
Result<Spans> upload_spans(TensorUpload& up, std::span<const std::uint32_t> offsets,
                           std::span<const std::uint8_t> payload, std::string_view family) {
  std::vector<std::uint32_t> spans;
  std::uint64_t longest = 0;
  if (offsets.size() > 1) spans.reserve(2 * (offsets.size() - 1));
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    spans.push_back(offsets[r]);
    spans.push_back(offsets[r + 1]);
    if (offsets[r + 1] > offsets[r]) longest = std::max<std::uint64_t>(longest, offsets[r + 1] - offsets[r]);
  }
  auto s = QV_TRY(up.metal_shared<std::uint32_t>(spans));
  auto p = QV_TRY(up.metal_shared<std::uint8_t>(payload));
  if (s && p && s->tensor) return Spans{std::move(*s->tensor), std::move(p->tensor), longest};
  if (s || p) return fail(ErrorCode::Internal, "Metal {} allocation mode changed during upload", family);
  OptTensor st = QV_TRY(up.optional<std::uint32_t>(spans, tensor::DType::U32));
  if (!st) return fail(ErrorCode::CorruptStorage, "required resident tensor cannot be empty");
  OptTensor pt = QV_TRY(up.optional<std::uint8_t>(payload, tensor::DType::U8));
  return Spans{std::move(*st), std::move(pt), longest};
}

struct LongestEntry {
  std::uint64_t bytes = 0, rows = 0;  // the longest entry and the present rows naming one that long
};

// Checks every present row's id against the dictionary's offsets; the
// longest entry a present row names.
Result<LongestEntry> check_ids(std::span<const std::uint32_t> ids, const graph::Validity& validity,
                               std::span<const std::uint32_t> dict_offsets, std::string_view outside) {
  const std::uint64_t entries = dict_offsets.empty() ? 0 : dict_offsets.size() - 1;
  LongestEntry longest;
  for (std::uint64_t r = 0; r < ids.size(); ++r) {
    if (!validity.is_set(r)) continue;
    const std::uint32_t id = ids[r];
    if (id >= entries) return fail(ErrorCode::CorruptStorage, "{}", outside);
    if (dict_offsets[id + 1] < dict_offsets[id]) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary offsets are not monotonic");
    }
    const std::uint64_t len = dict_offsets[id + 1] - dict_offsets[id];
    if (len > longest.bytes) longest = {len, 1};
    else if (len == longest.bytes) ++longest.rows;
  }
  return longest;
}

Result<StringDictionary> upload_dictionary(TensorUpload& up, const graph::Dictionary& dictionary) {
  const std::span<const std::uint32_t> offsets = dictionary.values().offsets();
  const std::span<const std::uint8_t> bytes = dictionary.values().values();
  std::uint64_t longest = 0;
  std::vector<std::string> texts;
  texts.reserve(offsets.empty() ? 0 : offsets.size() - 1);
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > bytes.size()) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary offset is out of bounds");
    }
    longest = std::max<std::uint64_t>(longest, offsets[i + 1] - offsets[i]);
    std::string text(reinterpret_cast<const char*>(bytes.data()) + offsets[i], offsets[i + 1] - offsets[i]);
    if (!types::document::is_valid_utf8(text)) {
      return fail(ErrorCode::CorruptStorage, "resident string dictionary contains invalid UTF-8");
    }
    texts.push_back(std::move(text));
  }
  // Byte-order ranks on every device: what the device's order keys read.
  const std::vector<std::uint32_t> ranks = QV_TRY(resident_string_dictionary_ranks(texts));
  // Equal texts are neighbours in byte order.
  std::vector<std::uint32_t> by_rank(ranks.size());
  for (std::size_t id = 0; id < ranks.size(); ++id) by_rank[ranks[id]] = static_cast<std::uint32_t>(id);
  bool unique = true;
  for (std::size_t r = 1; r < by_rank.size() && unique; ++r) unique = texts[by_rank[r - 1]] != texts[by_rank[r]];
  OptTensor rank_tensor = QV_TRY(up.optional<std::uint32_t>(ranks, tensor::DType::U32));
  const std::vector<std::uint32_t> flat_offsets =
      offsets.empty() ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>(offsets.begin(), offsets.end());
  auto o = QV_TRY(up.metal_shared<std::uint32_t>(flat_offsets));
  auto b = QV_TRY(up.metal_shared<std::uint8_t>(bytes));
  if (o && b && o->tensor) {
    return StringDictionary{
        std::move(*o->tensor), std::move(b->tensor), std::move(rank_tensor), longest, nullptr, unique};
  }
  if (o || b) return fail(ErrorCode::Internal, "Metal string-dictionary allocation mode changed during upload");
  OptTensor ot = QV_TRY(up.optional<std::uint32_t>(flat_offsets, tensor::DType::U32));
  if (!ot) return fail(ErrorCode::CorruptStorage, "required resident tensor cannot be empty");
  OptTensor bt = QV_TRY(up.optional<std::uint8_t>(bytes, tensor::DType::U8));
  return StringDictionary{std::move(*ot), std::move(bt), std::move(rank_tensor), longest, nullptr, unique};
}

// A Boolean or float column's values: exactly the rows, shared on a Metal
// device.
template <typename T>
Result<OptTensor> canonical(TensorUpload& up, std::span<const T> data) {
  return column<T>(up, data, data.size(), kCanonicalLabel);
}

}  // namespace

void note_mixed_order_bytes(std::span<const std::uint8_t> tagged, std::uint64_t& longest, bool& zoned,
                            bool& lists) noexcept {
  if (tagged.empty()) return;
  if (tagged[0] == 12) lists = true;
  // A text or bytes value after its tag; a zone name after the tag and the
  // zoned datetime's twelve bytes.
  if (tagged[0] == 4 || tagged[0] == 5) longest = std::max<std::uint64_t>(longest, tagged.size() - 1);
  if (tagged[0] == 10 && tagged.size() >= 13) {
    zoned = true;
    longest = std::max<std::uint64_t>(longest, tagged.size() - 13);
  }
}

std::int64_t float_order_key(double value) noexcept {
  if (std::isnan(value)) return INT64_MAX;
  if (value == 0.0) return 0;
  if (value > 0) return std::bit_cast<std::int64_t>(value);
  return -1 - std::bit_cast<std::int64_t>(-value);
}

Result<UploadedPropertyColumns> upload_properties(TensorUpload& outer, const graph::PropertyColumns& table,
                                                  bool reserve) {
  // The table's own context, folded into the caller's whether or not the
  // upload succeeds, so the caller keeps every tensor made and its bytes.
  TensorUpload up(outer.device(), true);
  auto fold = [&] {
    outer.add_uploaded(up.uploaded_bytes());
    for (auto& t : up.tensors()) outer.tensors().push_back(std::move(t));
  };
  struct Fold {
    decltype(fold)& f;
    ~Fold() { f(); }
  } folding{fold};

  const std::vector<std::uint32_t> dict_offsets(table.strings().values().offsets().begin(),
                                                table.strings().values().offsets().end());
  UploadedPropertyColumns out;
  for (const auto& [p, ref] : table.columns()) {
    const graph::TypedColumn& col = *ref;
    const std::vector<std::uint8_t> mask = col.validity().to_byte_mask();
    OptTensor validity = QV_TRY(column<std::uint8_t>(up, mask, capacity_of(mask.size(), reserve), kValidityLabel));
    const std::uint64_t rows = col.rows();
    if (table.is_mixed(p)) {
      const graph::BytesColumn* b = col.bytes();
      if (b == nullptr) return fail(ErrorCode::CorruptStorage, "mixed property is not backed by a tagged byte column");
      std::uint64_t longest = 0;
      std::uint64_t order_bytes = 0;
      bool zoned = false, lists = false;
      for (std::uint64_t r = 0; r < b->values.row_count(); ++r) {
        auto row = b->values.get(r);
        if (row && !row->bytes().empty() && row->bytes()[0] == 4) {
          longest = std::max<std::uint64_t>(longest, row->size() - 1);
        }
        if (row) note_mixed_order_bytes(row->bytes(), order_bytes, zoned, lists);
      }
      Spans s = QV_TRY(upload_spans(up, b->values.offsets(), b->values.values(), "mixed-column"));
      out.mixed.emplace(p, MixedColumn{std::move(s.spans), std::move(s.payload), std::move(validity), longest,
                                       order_bytes, zoned, lists});
      continue;
    }
    switch (col.kind()) {
      case graph::ColumnKind::Boolean: {
        const auto& c = std::get<graph::BooleanColumn>(col.storage());
        std::vector<std::uint8_t> v;
        v.reserve(c.values.len());
        for (std::uint64_t i = 0; i < c.values.len(); ++i) {
          const bool* e = c.values.get(i);
          v.push_back(e != nullptr && *e ? 1 : 0);
        }
        BooleanColumn b;
        b.values = QV_TRY(canonical<std::uint8_t>(up, v));
        b.validity = std::move(validity), b.rows = rows;
        out.booleans.emplace(p, std::move(b));
        break;
      }
      case graph::ColumnKind::Integer: {
        const auto v = values_of(std::get<graph::IntegerColumn>(col.storage()).values);
        IntegerColumn i;
        i.values = QV_TRY(column<std::int64_t>(up, v, capacity_of(v.size(), reserve), kIntegerLabel));
        i.validity = std::move(validity), i.rows = rows;
        out.integers.emplace(p, std::move(i));
        break;
      }
      case graph::ColumnKind::Float: {
        const auto doubles = values_of(std::get<graph::FloatColumn>(col.storage()).values);
        std::vector<std::int64_t> bits(doubles.size()), keys(doubles.size());
        for (std::size_t i = 0; i < doubles.size(); ++i) {
          bits[i] = std::bit_cast<std::int64_t>(doubles[i]);
          keys[i] = float_order_key(doubles[i]);
        }
        FloatColumn f;
        f.values = QV_TRY(canonical<std::int64_t>(up, bits));
        f.order_keys = QV_TRY(up.optional<std::int64_t>(keys, tensor::DType::I64));
        f.validity = std::move(validity), f.rows = rows;
        out.floats.emplace(p, std::move(f));
        break;
      }
      case graph::ColumnKind::String: {
        const auto& c = std::get<graph::StringColumn>(col.storage());
        const auto ids = values_of(c.values);
        const LongestEntry longest =
            QV_TRY(check_ids(ids, c.validity, dict_offsets, "resident string property ID is outside its dictionary"));
        StringColumn t;
        t.ids = QV_TRY(column<std::uint32_t>(up, ids, capacity_of(ids.size(), reserve), kStringLabel));
        t.validity = std::move(validity), t.rows = rows, t.max_bytes = longest.bytes;
        t.max_bytes_rows = longest.rows;
        out.strings.emplace(p, std::move(t));
        break;
      }
      case graph::ColumnKind::Bytes: {
        const auto& c = std::get<graph::BytesColumn>(col.storage());
        out.composite_properties.insert(p);
        out.byte_validity.emplace(p, validity);
        Spans s = QV_TRY(upload_spans(up, c.values.offsets(), c.values.values(), "byte-column"));
        out.bytes.emplace(
            p, DocumentColumn{std::move(s.spans), std::move(s.payload), std::move(validity), rows, s.max_entry_bytes});
        break;
      }
      case graph::ColumnKind::Date: {
        const auto v = values_of(std::get<graph::DateColumn>(col.storage()).values);
        IntegerColumn i;
        i.values = QV_TRY(canonical<std::int64_t>(up, v));
        i.validity = std::move(validity), i.rows = rows;
        out.dates.emplace(p, std::move(i));
        break;
      }
      case graph::ColumnKind::LocalTime: {
        const auto v = values_of(std::get<graph::LocalTimeColumn>(col.storage()).values);
        IntegerColumn i;
        i.values = QV_TRY(canonical<std::int64_t>(up, v));
        i.validity = std::move(validity), i.rows = rows;
        out.local_times.emplace(p, std::move(i));
        break;
      }
      case graph::ColumnKind::ZonedTime: {
        const auto& c = std::get<graph::ZonedTimeColumn>(col.storage());
        const auto nanos = values_of(c.nanos);
        const auto offsets = widened(c.offsets);
        ZonedTimeColumn z;
        z.nanos = QV_TRY(canonical<std::int64_t>(up, nanos));
        z.offsets = QV_TRY(up.optional<std::int64_t>(offsets, tensor::DType::I64));
        z.validity = std::move(validity), z.rows = rows;
        out.zoned_times.emplace(p, std::move(z));
        break;
      }
      case graph::ColumnKind::LocalDateTime: {
        const auto& c = std::get<graph::LocalDateTimeColumn>(col.storage());
        const auto seconds = values_of(c.seconds);
        const auto nanos = values_of(c.nanos);
        LocalDateTimeColumn l;
        l.seconds = QV_TRY(canonical<std::int64_t>(up, seconds));
        l.nanos = QV_TRY(canonical<std::uint32_t>(up, nanos));
        l.validity = std::move(validity), l.rows = rows;
        out.local_date_times.emplace(p, std::move(l));
        break;
      }
      case graph::ColumnKind::ZonedDateTime: {
        const auto& c = std::get<graph::ZonedDateTimeColumn>(col.storage());
        const auto seconds = values_of(c.seconds);
        const auto nanos = values_of(c.nanos);
        const auto zones = values_of(c.timezones);
        const LongestEntry longest = QV_TRY(check_ids(zones, c.validity, dict_offsets,
                                                      "resident zoned-datetime timezone ID is outside its dictionary"));
        ZonedDateTimeColumn z;
        z.seconds = QV_TRY(canonical<std::int64_t>(up, seconds));
        z.nanos = QV_TRY(canonical<std::uint32_t>(up, nanos));
        z.timezones = QV_TRY(canonical<std::uint32_t>(up, zones));
        z.validity = std::move(validity), z.rows = rows, z.max_timezone_bytes = longest.bytes;
        z.max_timezone_rows = longest.rows;
        out.zoned_date_times.emplace(p, std::move(z));
        break;
      }
      case graph::ColumnKind::Duration: {
        const auto& c = std::get<graph::DurationColumn>(col.storage());
        out.composite_properties.insert(p);
        const auto months = values_of(c.months);
        const auto days = values_of(c.days);
        const auto seconds = values_of(c.seconds);
        const auto nanos = widened(c.nanos);
        DurationColumn d;
        d.months = QV_TRY(canonical<std::int64_t>(up, months));
        d.days = QV_TRY(canonical<std::int64_t>(up, days));
        d.seconds = QV_TRY(canonical<std::int64_t>(up, seconds));
        d.nanos = QV_TRY(up.optional<std::int64_t>(nanos, tensor::DType::I64));
        d.validity = std::move(validity), d.rows = rows;
        out.durations.emplace(p, std::move(d));
        break;
      }
      case graph::ColumnKind::List:
      case graph::ColumnKind::Map: {
        const bool list = col.kind() == graph::ColumnKind::List;
        const graph::PackedLists<std::uint8_t>& docs =
            list ? std::get<graph::ListColumn>(col.storage()).values : std::get<graph::MapColumn>(col.storage()).values;
        out.composite_properties.insert(p);
        Spans s = QV_TRY(upload_spans(up, docs.offsets(), docs.values(), "document"));
        (list ? out.lists : out.maps)
            .emplace(p, DocumentColumn{std::move(s.spans), std::move(s.payload), std::move(validity), rows,
                                       s.max_entry_bytes});
        break;
      }
    }
  }
  out.dictionary = QV_TRY(upload_dictionary(up, table.strings()));
  return out;
}

std::uint64_t planned_property_bytes(const graph::PropertyColumns& table) noexcept {
  std::uint64_t total = 0;
  for (const auto& [p, ref] : table.columns()) {
    const graph::TypedColumn& col = *ref;
    const std::uint64_t rows = col.rows();
    total = sat_add(total, 8);
    total = sat_add(total, rows);
    total = sat_add(total, sat_mul(8, rows / 64 + (rows % 64 != 0 ? 1 : 0)));
    std::uint64_t per = 0;
    switch (col.kind()) {
      case graph::ColumnKind::Boolean: per = 1; break;
      case graph::ColumnKind::Integer:
      case graph::ColumnKind::Date:
      case graph::ColumnKind::LocalTime: per = 8; break;
      case graph::ColumnKind::Float: per = 16; break;
      case graph::ColumnKind::String: per = 4; break;
      // Offsets and duration nanoseconds are widened to i64 on upload.
      case graph::ColumnKind::ZonedTime: per = 16; break;
      case graph::ColumnKind::LocalDateTime: per = 12; break;
      case graph::ColumnKind::ZonedDateTime: per = 16; break;
      case graph::ColumnKind::Duration: per = 32; break;
      case graph::ColumnKind::Bytes: {
        const auto& b = std::get<graph::BytesColumn>(col.storage()).values;
        total = sat_add(total, sat_add(sat_mul(8, rows), b.byte_count()));
        break;
      }
      case graph::ColumnKind::List:
      case graph::ColumnKind::Map: {
        const auto& docs = col.kind() == graph::ColumnKind::List ? std::get<graph::ListColumn>(col.storage()).values
                                                                 : std::get<graph::MapColumn>(col.storage()).values;
        total = sat_add(total, sat_add(sat_mul(8, rows), docs.value_count()));
        break;
      }
    }
    total = sat_add(total, sat_mul(per, rows));
  }
  const graph::Dictionary& d = table.strings();
  total = sat_add(total, sat_mul(4, sat_add(d.size(), 1)));
  total = sat_add(total, d.values().value_count());
  return sat_add(total, sat_mul(40, d.size()));
}

}  // namespace qv::gpu
