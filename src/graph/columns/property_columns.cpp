#include "graph/columns/property_columns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>

#include "graph/columns/mixed.h"
#include "types/document.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::graph {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

namespace {

// Scratch space of a row write: inline for the usual handful of properties,
// so appending a row allocates nothing but its column pages.
template <typename T, std::size_t N = 16>
class RowScratch {
 public:
  explicit RowScratch(std::size_t n) : n_(n) {
    if (n > N) heap_.resize(n);
  }
  T* data() noexcept { return n_ > N ? heap_.data() : inline_.data(); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + n_; }
  std::size_t size() const noexcept { return n_; }

 private:
  std::size_t n_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

constexpr std::uint64_t kMaxTexts = 4294967295ULL;

// The dictionary id the column's last row holds (a String's text, a zoned
// time's zone), or none: a hint for a text that repeats row after row (the
// stamp's zone, a value a load repeats), whose lookup would otherwise key
// it each time once newer texts took its recent slot. Any id will do as a
// hint: the caller takes it only where the dictionary holds this very text
// under it, and a valid text is held under one id only.
// Texts interned this recently are left to the dictionary's recent texts.
constexpr std::uint64_t kLastTextsRecent = 8;

const std::uint32_t* last_text_id(const TypedColumn& column) noexcept {
  if (const auto* s = std::get_if<StringColumn>(&column.storage())) return s->values.back();
  if (const auto* z = std::get_if<ZonedDateTimeColumn>(&column.storage())) return z->timezones.back();
  return nullptr;
}

std::unexpected<types::Error> table_corrupt(std::string message) {
  return types::fail(ErrorCode::CorruptStorage, std::move(message));
}

std::unexpected<types::Error> payload_exhausted() {
  return types::fail(ErrorCode::ResultBudgetExceeded, "property payload size exhausted");
}

// Bytes a value adds to the typed column that would store it, and to which
// store: 0 bytes for kinds without variable payload.
std::uint64_t typed_payload_len(const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::Bytes: return v.as_bytes().size();
    case ValueKind::List: return v.as_list().bytes().size();
    case ValueKind::Map: return v.as_map().bytes().size();
    default: return 0;
  }
}

// Whether the typed column (or a new, empty one when column is null) can take
// the value without passing a 32-bit byte limit.
bool typed_limits_allow(const TypedColumn* column, const ScalarValue& v) {
  const std::uint64_t n = typed_payload_len(v);
  if (column == nullptr) return n <= kMaxPackedValues;
  switch (column->kind()) {
    case ColumnKind::Bytes: return std::get<BytesColumn>(column->storage()).values.can_push(n);
    case ColumnKind::List: return std::get<ListColumn>(column->storage()).values.can_push(n);
    case ColumnKind::Map: return std::get<MapColumn>(column->storage()).values.can_push(n);
    default: return true;
  }
}

std::string_view typed_limit_message(ValueKind kind) {
  return kind == ValueKind::Bytes ? "byte column exhausted" : "packed list exhausted";
}

}  // namespace

std::uint64_t property_payload_size(const ScalarValue& value) noexcept { return mixed_payload_size(value); }

PropertyColumns::PropertyColumns() : strings_(types::Rc<Dictionary>::make()) {}

PropertyColumns PropertyColumns::from_parts(types::Rc<Dictionary> strings, std::uint64_t rows,
                                            std::vector<ColumnEntry> columns, std::vector<PropertyId> mixed) {
  PropertyColumns t;
  t.strings_ = std::move(strings);
  t.rows_ = rows;
  t.columns_.assign(std::make_move_iterator(columns.begin()), std::make_move_iterator(columns.end()));
  std::sort(t.columns_.begin(), t.columns_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  t.payload_bytes_.assign(t.columns_.size(), 0);
  t.mixed_ = std::move(mixed);
  std::sort(t.mixed_.begin(), t.mixed_.end());
  t.mixed_.erase(std::unique(t.mixed_.begin(), t.mixed_.end()), t.mixed_.end());
  return t;
}

std::size_t PropertyColumns::column_index(PropertyId property) const {
  auto it = std::lower_bound(columns_.begin(), columns_.end(), property,
                             [](const ColumnEntry& e, PropertyId p) { return e.first < p; });
  if (it == columns_.end() || it->first != property) return columns_.size();
  return static_cast<std::size_t>(it - columns_.begin());
}

const PropertyColumns::ColumnRef* PropertyColumns::find_column(PropertyId property) const {
  const std::size_t i = column_index(property);
  return i == columns_.size() ? nullptr : &columns_[i].second;
}

const std::uint64_t* PropertyColumns::payload_total(PropertyId property) const {
  const std::size_t i = column_index(property);
  return i == columns_.size() ? nullptr : &payload_bytes_[i];
}

void PropertyColumns::set_payload_total(PropertyId property, std::uint64_t total) {
  const std::size_t i = column_index(property);
  if (i != columns_.size()) payload_bytes_[i] = total;
}

void PropertyColumns::insert_column(PropertyId property, ColumnRef column) {
  const std::size_t i = column_index(property);
  if (i != columns_.size()) types::panic("property column inserted twice");
  auto at = std::lower_bound(columns_.begin(), columns_.end(), property,
                             [](const ColumnEntry& e, PropertyId p) { return e.first < p; });
  const auto offset = at - columns_.begin();
  columns_.insert(at, ColumnEntry(property, std::move(column)));
  payload_bytes_.insert(payload_bytes_.begin() + offset, 0);
}

PropertyColumns::ColumnRef* PropertyColumns::find_column_mut(PropertyId property) {
  return const_cast<ColumnRef*>(std::as_const(*this).find_column(property));
}

bool PropertyColumns::is_mixed(PropertyId property) const {
  return std::binary_search(mixed_.begin(), mixed_.end(), property);
}

const TypedColumn* PropertyColumns::column(PropertyId property) const {
  if (is_mixed(property)) return nullptr;
  const ColumnRef* c = find_column(property);
  return c ? c->get() : nullptr;
}

std::optional<std::uint64_t> PropertyColumns::payload_bytes(PropertyId property) const {
  const std::uint64_t* v = payload_total(property);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::uint8_t PropertyColumns::accepts(PropertyId property, const ScalarValue& value) const {
  const ColumnRef* c = find_column(property);
  if (c == nullptr) return 2;
  if (is_mixed(property) || value.is_null() || (*c)->matches(value.kind())) return 1;
  return 0;
}

types::Result<void> PropertyColumns::check_mixed_column(PropertyId property) const {
  const ColumnRef* c = find_column(property);
  if (c == nullptr) return table_corrupt("mixed property marker has no physical column");
  if ((*c)->kind() != ColumnKind::Bytes) return table_corrupt("mixed property is not backed by a tagged byte column");
  return {};
}

types::Result<void> PropertyColumns::validate_push_row(std::span<const PropertyPair> pairs) const {
  if (rows_ == std::numeric_limits<std::uint64_t>::max()) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "property row count exhausted");
  }
  if (pairs.size() >= 2) {
    RowScratch<PropertyId> ids(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) ids[i] = pairs[i].first;
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
      return types::fail(ErrorCode::InvalidData, "property row contains a duplicate property");
    }
  }
  RowScratch<std::string_view> texts(pairs.size());
  std::size_t text_count = 0;
  auto add_text = [&](std::string_view t) {
    if (std::find(texts.begin(), texts.begin() + text_count, t) == texts.begin() + text_count) texts[text_count++] = t;
  };
  for (const auto& [property, value] : pairs) {
    QV_CHECK(validate_property_value_shape(value));
    const ColumnRef* c = find_column(property);
    const bool mixed = is_mixed(property);
    if (mixed) {
      QV_CHECK(check_mixed_column(property));
      auto payload = QV_TRY(mixed_payload(value));
      const std::uint64_t m = payload ? payload->size() : 0;
      if (!std::get<BytesColumn>((*c)->storage()).values.can_push(m)) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "byte column exhausted");
      }
      continue;
    }
    if (value.is_null()) continue;
    if (c != nullptr && !(*c)->matches(value.kind())) {
      QV_CHECK(mixed_payload(value));
      continue;
    }
    // Stored in a typed column: its 32-bit byte limits are checked here so
    // that no column takes the row when a later one would refuse it.
    if (!typed_limits_allow(c ? c->get() : nullptr, value)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, std::string(typed_limit_message(value.kind())));
    }
    if (value.kind() == ValueKind::String) add_text(value.as_string().view());
    if (value.kind() == ValueKind::ZonedDateTime) add_text(value.zone_name().view());
  }
  std::uint64_t new_texts = 0;
  std::uint64_t new_bytes = 0;
  for (std::size_t i = 0; i < text_count; ++i) {
    const std::string_view t = texts[i];
    if (!strings_->id(t)) {
      ++new_texts;
      new_bytes += t.size();
    }
  }
  if (strings_->size() + new_texts > kMaxTexts) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
  }
  // The dictionary's own byte total has the same 32-bit limit.
  if (new_texts > 0 && !strings_->values().can_push(new_bytes)) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "packed list exhausted");
  }
  return {};
}

types::Result<bool> PropertyColumns::push_common_row(std::span<const PropertyPair> pairs) {
  // The usual row: properties in ascending order, each non-NULL with a typed
  // column of its kind already, no mixed column, and no value that a byte
  // limit could refuse. One merge walk over the columns replaces the
  // searches of the general path; nothing is changed when the row is not of
  // this form.
  constexpr std::size_t kMax = 16;
  if (pairs.size() > kMax || !mixed_.empty() || rows_ == std::numeric_limits<std::uint64_t>::max()) return false;
  std::array<std::size_t, kMax> at;
  std::array<std::uint64_t, kMax> totals;
  // Each text's lookup: a text the dictionary holds already is pushed by its
  // id, so only a new text copies a dictionary the published version shares.
  // Left unset, as clearing all sixteen was a measurable part of a row:
  // only a text value's slot is written, and only it is read.
  union LookupSlot {
    LookupSlot() noexcept {}
    Dictionary::TextLookup v;
  };
  static_assert(std::is_trivially_destructible_v<Dictionary::TextLookup>);
  std::array<LookupSlot, kMax> found;
  std::uint64_t texts = 0;
  std::uint64_t text_bytes = 0;
  std::size_t c = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [property, value] = pairs[i];
    if (i > 0 && !(pairs[i - 1].first < property)) return false;
    while (c < columns_.size() && columns_[c].first < property) ++c;
    if (c == columns_.size() || columns_[c].first != property || !columns_[c].second->matches(value.kind())) {
      return false;
    }
    switch (value.kind()) {
      case ValueKind::Boolean:
      case ValueKind::Integer:
      case ValueKind::Float:
      case ValueKind::Date:
      case ValueKind::LocalTime:
      case ValueKind::ZonedTime:
      case ValueKind::LocalDateTime:
      case ValueKind::Duration: break;
      case ValueKind::String:
      case ValueKind::ZonedDateTime: {
        const std::string_view text = *interned_text(value);
        // A repeat of the column's last text skips the lookup; worth checking
        // only when that text is not among the few interned last (a column
        // of new texts, a bulk load's names), which the dictionary's recent
        // texts answer for cheaply anyway.
        const std::uint32_t* last = last_text_id(*columns_[c].second);
        if (last != nullptr && *last + kLastTextsRecent < strings_->size() && strings_->resolve(*last) == text) {
          found[i].v = {*last, {}};
          break;
        }
        found[i].v = strings_->lookup(text);
        if (found[i].v.id) break;
        ++texts;
        if (__builtin_add_overflow(text_bytes, text.size(), &text_bytes)) return false;
        break;
      }
      default: return false;
    }
    const std::uint64_t base = payload_bytes_[c];
    const std::uint64_t add = property_payload_size(value);
    if (base + add < base) return payload_exhausted();
    totals[i] = base + add;
    at[i] = c;
    ++c;
  }
  // Room for every unknown text as if each were new; a dictionary near its
  // limits takes the general path, which counts repeated texts once.
  if (texts > 0 && (strings_->size() + texts > kMaxTexts || !strings_->values().can_push(text_bytes))) return false;

  std::size_t next = 0;
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    TypedColumn& column = columns_[k].second.make_mut();
    if (next < pairs.size() && at[next] == k) {
      const ScalarValue& value = pairs[next].second;
      QV_CHECK(push_found(column, value, found[next].v));
      ++next;
    } else {
      QV_CHECK(column.push_null());
    }
  }
  ++rows_;
  for (std::size_t i = 0; i < pairs.size(); ++i) payload_bytes_[at[i]] = totals[i];
  return true;
}

types::Result<void> PropertyColumns::push_found(TypedColumn& column, const ScalarValue& value,
                                                const Dictionary::TextLookup& found) {
  const auto text = interned_text(value);
  if (!text) return column.push_interned(value, 0);
  if (found.id) return column.push_interned(value, *found.id);
  // Only a text the dictionary lacks copies a dictionary the published
  // version shares; interned first, so a refused text changes no column.
  const std::uint32_t id = QV_TRY(strings_.make_mut().intern_missing(*text, found));
  return column.push_interned(value, id);
}

types::Result<void> PropertyColumns::push_value(TypedColumn& column, const ScalarValue& value) {
  const auto text = interned_text(value);
  return push_found(column, value, text ? strings_->lookup(*text) : Dictionary::TextLookup{});
}

types::Result<void> PropertyColumns::push_row(std::span<const PropertyPair> pairs) {
  if (QV_TRY(push_common_row(pairs))) return {};
  // 1. Payload totals (the first pair of a property decides; duplicates are
  // refused by the validation below).
  RowScratch<std::uint64_t> totals(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::uint64_t* cur = payload_total(pairs[i].first);
    const std::uint64_t base = cur ? *cur : 0;
    const std::uint64_t add = property_payload_size(pairs[i].second);
    if (base + add < base) return payload_exhausted();
    totals[i] = base + add;
  }
  // 2. Everything that can refuse the row (row count, repeated properties,
  // value shapes, column and dictionary room) is checked before any change.
  QV_CHECK(validate_push_row(pairs));
  // 3. Sorted view of the pairs, by index, without copying values.
  RowScratch<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool ascending = true;
  for (std::size_t i = 1; i < pairs.size(); ++i) ascending = ascending && pairs[i - 1].first < pairs[i].first;
  if (!ascending) {
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return pairs[a].first < pairs[b].first; });
  }
  auto find_pair = [&](PropertyId p) -> const ScalarValue* {
    auto it = std::lower_bound(order.begin(), order.end(), p,
                               [&](std::size_t idx, PropertyId q) { return pairs[idx].first < q; });
    if (it == order.end() || pairs[*it].first != p) return nullptr;
    return &pairs[*it].second;
  };

  // 4. Kind changes, built aside so that a failure changes nothing.
  std::vector<std::pair<PropertyId, TypedColumn>> converted;
  for (std::size_t idx : order) {
    const auto& [property, value] = pairs[idx];
    const ColumnRef* c = find_column(property);
    if (c == nullptr || is_mixed(property) || value.is_null() || (*c)->matches(value.kind())) continue;
    const std::uint64_t* cur = payload_total(property);
    TypedColumn mixed = TypedColumn::into_mixed(**c, *strings_, cur ? *cur : 0);
    QV_CHECK(mixed.mixed_push(value));
    converted.emplace_back(property, std::move(mixed));
  }
  auto is_converted = [&](PropertyId p) {
    return std::any_of(converted.begin(), converted.end(), [p](const auto& e) { return e.first == p; });
  };

  // 5. Existing columns take the row (NULL where the row has no value).
  static const ScalarValue kNull;
  for (auto& [property, ref] : columns_) {
    if (is_converted(property)) continue;
    const ScalarValue* v = find_pair(property);
    const ScalarValue& value = v ? *v : kNull;
    if (is_mixed(property)) {
      QV_CHECK(ref.make_mut().mixed_push(value));
    } else {
      QV_CHECK(push_value(ref.make_mut(), value));
    }
  }
  // 6. Converted columns replace their typed ones.
  for (auto& [property, column] : converted) {
    *find_column_mut(property) = types::Rc<TypedColumn>::make(std::move(column));
    mixed_.insert(std::upper_bound(mixed_.begin(), mixed_.end(), property), property);
  }
  // 7. New properties.
  for (std::size_t idx : order) {
    const auto& [property, value] = pairs[idx];
    if (value.is_null() || find_column(property) != nullptr) continue;
    TypedColumn column = QV_TRY(TypedColumn::with_nulls(value.kind(), rows_));
    QV_CHECK(push_value(column, value));
    insert_column(property, types::Rc<TypedColumn>::make(std::move(column)));
  }
  // 8, 9.
  ++rows_;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    set_payload_total(pairs[i].first, totals[i]);
  }
  return {};
}

types::Result<void> PropertyColumns::validate_value(PropertyId property, const ScalarValue& value) const {
  QV_CHECK(validate_property_value_shape(value));
  const ColumnRef* c = find_column(property);
  if (is_mixed(property)) {
    QV_CHECK(check_mixed_column(property));
    QV_CHECK(mixed_payload(value));
    return {};
  }
  if (c != nullptr) {
    if (value.is_null()) return {};
    if (!(*c)->matches(value.kind())) {
      QV_CHECK(mixed_payload(value));
      return {};
    }
  }
  // The text is read only when the dictionary is full: a bulk write checks
  // every value, and the text is usually far from the cache by then.
  if (strings_->size() < kMaxTexts) return {};
  std::optional<std::string_view> text;
  if (value.kind() == ValueKind::String) text = value.as_string().view();
  if (value.kind() == ValueKind::ZonedDateTime) text = value.zone_name().view();
  if (text && !strings_->id(*text)) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
  }
  return {};
}

types::Result<void> PropertyColumns::set(std::uint64_t row, PropertyId property, const ScalarValue& value) {
  const auto old = get(row, property);
  const std::uint64_t old_size = old ? property_payload_size(*old) : 0;
  const std::uint64_t* cur = payload_total(property);
  const std::uint64_t total = cur ? *cur : 0;
  if (total < old_size) return payload_exhausted();
  const std::uint64_t add = property_payload_size(value);
  if (total - old_size + add < total - old_size) return payload_exhausted();
  const std::uint64_t new_total = total - old_size + add;
  if (row >= rows_) return types::fail(ErrorCode::InvalidData, "property row is out of bounds");
  QV_CHECK(validate_value(property, value));

  ColumnRef* c = find_column_mut(property);
  if (is_mixed(property)) {
    QV_CHECK(c->make_mut().mixed_set(row, value));
  } else if (c != nullptr && (value.is_null() || (*c)->matches(value.kind()))) {
    if (value.kind() == ValueKind::String || value.kind() == ValueKind::ZonedDateTime) {
      QV_CHECK(c->make_mut().set(row, value, strings_.make_mut()));
    } else {
      QV_CHECK(c->make_mut().set(row, value, *strings_));  // not written: no text
    }
  } else if (c != nullptr) {
    TypedColumn mixed = TypedColumn::into_mixed(**c, *strings_, total);
    QV_CHECK(mixed.mixed_set(row, value));
    *c = types::Rc<TypedColumn>::make(std::move(mixed));
    mixed_.insert(std::upper_bound(mixed_.begin(), mixed_.end(), property), property);
  } else {
    if (value.is_null()) return {};
    TypedColumn column = QV_TRY(TypedColumn::with_nulls(value.kind(), rows_));
    QV_CHECK(column.set(row, value, strings_.make_mut()));
    insert_column(property, types::Rc<TypedColumn>::make(std::move(column)));
  }
  set_payload_total(property, new_total);
  return {};
}

std::optional<ScalarValue> PropertyColumns::get(std::uint64_t row, PropertyId property) const {
  const ColumnRef* c = find_column(property);
  if (c == nullptr) return std::nullopt;
  if (is_mixed(property)) {
    const BytesColumn* b = (*c)->bytes();
    if (b == nullptr || row >= b->validity.len() || row >= b->values.row_count()) return std::nullopt;
    if (!b->validity.is_set(row)) return std::nullopt;
    auto bytes = b->values.get(row);
    if (!bytes) return std::nullopt;
    auto value = mixed_value(bytes->bytes());
    if (!value || value->is_null()) return std::nullopt;
    return std::move(*value);
  }
  auto value = (*c)->get(row, *strings_);
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

std::uint64_t PropertyColumns::estimated_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [property, column] : columns_) total = types::sat_add(total, column->estimated_bytes());
  total = types::sat_add(total, strings_->values().packed_bytes());
  return types::sat_add(total, types::sat_mul(8, mixed_.size()));
}

namespace {

// The row-count checks of one column's value arrays, in table order.
types::Result<void> check_lengths(const TypedColumn& column) {
  const std::uint64_t n = column.validity().len();
  auto same = [n](std::uint64_t len, const char* message) -> types::Result<void> {
    if (len != n) return table_corrupt(message);
    return {};
  };
  switch (column.kind()) {
    case ColumnKind::Boolean:
      return same(std::get<BooleanColumn>(column.storage()).values.len(),
                  "Boolean values and validity have different row counts");
    case ColumnKind::Integer:
      return same(std::get<IntegerColumn>(column.storage()).values.len(),
                  "typed values and validity have different row counts");
    case ColumnKind::Float:
      return same(std::get<FloatColumn>(column.storage()).values.len(),
                  "float values and validity have different row counts");
    case ColumnKind::String:
      return same(std::get<StringColumn>(column.storage()).values.len(),
                  "string values and validity have different row counts");
    case ColumnKind::Bytes:
      return same(std::get<BytesColumn>(column.storage()).values.row_count(),
                  "byte values and validity have different row counts");
    case ColumnKind::Date:
      return same(std::get<DateColumn>(column.storage()).values.len(),
                  "date values and validity have different row counts");
    case ColumnKind::LocalTime:
      return same(std::get<LocalTimeColumn>(column.storage()).values.len(),
                  "typed values and validity have different row counts");
    case ColumnKind::ZonedTime: {
      const auto& c = std::get<ZonedTimeColumn>(column.storage());
      QV_CHECK(same(c.nanos.len(), "zoned-time nanos and validity have different row counts"));
      return same(c.offsets.len(), "zoned-time offsets and validity have different row counts");
    }
    case ColumnKind::LocalDateTime: {
      const auto& c = std::get<LocalDateTimeColumn>(column.storage());
      QV_CHECK(same(c.seconds.len(), "local-datetime seconds and validity have different row counts"));
      return same(c.nanos.len(), "local-datetime nanos and validity have different row counts");
    }
    case ColumnKind::ZonedDateTime: {
      const auto& c = std::get<ZonedDateTimeColumn>(column.storage());
      QV_CHECK(same(c.seconds.len(), "zoned-datetime seconds and validity have different row counts"));
      QV_CHECK(same(c.nanos.len(), "zoned-datetime nanos and validity have different row counts"));
      return same(c.timezones.len(), "zoned-datetime timezones and validity have different row counts");
    }
    case ColumnKind::Duration: {
      const auto& c = std::get<DurationColumn>(column.storage());
      QV_CHECK(same(c.months.len(), "duration months and validity have different row counts"));
      QV_CHECK(same(c.days.len(), "duration days and validity have different row counts"));
      QV_CHECK(same(c.seconds.len(), "duration seconds and validity have different row counts"));
      return same(c.nanos.len(), "duration nanos and validity have different row counts");
    }
    case ColumnKind::List:
      return same(std::get<ListColumn>(column.storage()).values.row_count(),
                  "document values and validity have different row counts");
    case ColumnKind::Map:
      return same(std::get<MapColumn>(column.storage()).values.row_count(),
                  "document values and validity have different row counts");
  }
  return {};
}

types::Result<void> check_validity(const Validity& v) {
  auto checked = v.check_canonical();
  if (!checked) return table_corrupt(checked.error().message());
  return {};
}

// Rows of one block of a per-row check that runs side by side.
constexpr std::uint64_t kCheckBlockRows = std::uint64_t{1} << 16;

// `check(from, to)` over blocks of the rows [0, n), side by side for long
// columns. Each block checks its rows in order, so the failure of the lowest
// failing block is the one a check of every row in order meets first.
template <typename Check>
types::Result<void> first_failing_block(std::uint64_t n, const Check& check) {
  if (n < 2 * kCheckBlockRows) return check(0, n);
  const std::uint64_t blocks = (n + kCheckBlockRows - 1) / kCheckBlockRows;
  std::vector<std::optional<types::Error>> failures(blocks);
  std::atomic<std::uint64_t> lowest{blocks};
  types::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
        for (std::uint64_t b = range.begin(); b < range.end(); ++b) {
          if (b > lowest.load(std::memory_order_relaxed)) return;
          types::Result<void> result = check(b * kCheckBlockRows, std::min(n, (b + 1) * kCheckBlockRows));
          if (result) continue;
          failures[b] = std::move(result.error());
          std::uint64_t seen = lowest.load();
          while (b < seen && !lowest.compare_exchange_weak(seen, b)) {}
          return;
        }
      });
  const std::uint64_t b = lowest.load();
  if (b < blocks) return types::fail(std::move(*failures[b]));
  return {};
}

template <ColumnKind K>
types::Result<void> check_documents(const DocumentColumn<K>& c) {
  constexpr bool is_list = K == ColumnKind::List;
  const auto root = is_list ? types::RootKind::List : types::RootKind::Map;
  return first_failing_block(c.validity.len(), [&](std::uint64_t from, std::uint64_t to) -> types::Result<void> {
    for (std::uint64_t r = from; r < to; ++r) {
      auto bytes = c.values.get(r);
      if (!bytes) return table_corrupt(is_list ? "list property row is absent" : "map property row is absent");
      if (c.validity.is_set(r)) {
        QV_CHECK(types::document::validate_canonical(*bytes, root));
      } else if (!bytes->empty()) {
        return table_corrupt(is_list ? "NULL list property retains non-canonical bytes"
                                     : "NULL map property retains non-canonical bytes");
      }
    }
    return {};
  });
}

}  // namespace

types::Result<void> PropertyColumns::validate() const {
  for (PropertyId p : mixed_) {
    if (find_column(p) == nullptr) return table_corrupt("mixed property marker has no physical column");
  }
  for (const auto& [property, ref] : columns_) {
    const TypedColumn& column = *ref;
    const Validity& validity = column.validity();
    QV_CHECK(check_validity(validity));
    QV_CHECK(check_lengths(column));
    const std::uint64_t n = validity.len();
    // Every present row's dictionary id resolves, checked in blocks side by
    // side; the lowest failing block's error is the one reported.
    const auto ids_resolve = [&](const auto& ids, const char* message) {
      return first_failing_block(n, [&](std::uint64_t from, std::uint64_t to) -> types::Result<void> {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ids)>, RunVec<std::uint32_t>>) {
          // In order: a run's id is found once, not once a row.
          RunVecIter<std::uint32_t> it = ids.iter_from(from);
          std::optional<std::uint32_t> resolved;
          for (std::uint64_t r = from; r < to; ++r, ++it) {
            if (it == std::default_sentinel) return table_corrupt(message);
            if (!validity.is_set(r) || resolved == *it) continue;
            if (!strings_->resolve(*it)) return table_corrupt(message);
            resolved = *it;
          }
        } else {
          for (std::uint64_t r = from; r < to; ++r) {
            if (!validity.is_set(r)) continue;
            const std::uint32_t* id = ids.get(r);
            if (id == nullptr || !strings_->resolve(*id)) return table_corrupt(message);
          }
        }
        return {};
      });
    };
    switch (column.kind()) {
      case ColumnKind::String: {
        QV_CHECK(ids_resolve(std::get<StringColumn>(column.storage()).values,
                             "string property references an unknown dictionary entry"));
        break;
      }
      case ColumnKind::ZonedDateTime: {
        QV_CHECK(ids_resolve(std::get<ZonedDateTimeColumn>(column.storage()).timezones,
                             "zoned-datetime property references an unknown timezone"));
        break;
      }
      case ColumnKind::List: QV_CHECK(check_documents(std::get<ListColumn>(column.storage()))); break;
      case ColumnKind::Map: QV_CHECK(check_documents(std::get<MapColumn>(column.storage()))); break;
      default: break;
    }
    if (n != rows_) return table_corrupt("property column row count does not match the graph");
    if (is_mixed(property)) {
      const BytesColumn* b = column.bytes();
      if (b == nullptr) return table_corrupt("mixed property is not backed by a tagged byte column");
      QV_CHECK(check_validity(b->validity));
      if (b->values.row_count() != n) return table_corrupt("mixed values and validity have different row counts");
      QV_CHECK(first_failing_block(n, [&](std::uint64_t from, std::uint64_t to) -> types::Result<void> {
        for (std::uint64_t r = from; r < to; ++r) {
          auto bytes = b->values.get(r);
          if (!bytes) return table_corrupt("mixed property row is absent");
          if (b->validity.is_set(r)) {
            auto value = QV_TRY(mixed_value(bytes->bytes()));
            if (value.is_null()) return table_corrupt("mixed property stores NULL as a present value");
          } else if (bytes->size() != 0) {
            return table_corrupt("NULL mixed property retains non-canonical bytes");
          }
        }
        return {};
      }));
    }
  }
  return {};
}

}  // namespace qv::graph
