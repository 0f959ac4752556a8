#pragma once
// One property table (the node rows' or the relationship rows') as typed
// device columns: per property a row validity mask and its values, strings
// and zone names as ids into the table's device dictionary.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "gpu/accelerator/string_dictionary.h"
#include "gpu/accelerator/tensor_upload.h"
#include "graph/columns/property_columns.h"

namespace qv::gpu {

using OptTensor = std::optional<tensor::Tensor>;

struct IntegerColumn {
  OptTensor values;  // i64
  OptTensor validity;
  std::uint64_t rows = 0;
};
struct BooleanColumn {
  OptTensor values;  // u8 0/1
  OptTensor validity;
  std::uint64_t rows = 0;
};
struct FloatColumn {
  OptTensor values;      // i64 bit patterns of the doubles
  OptTensor order_keys;  // i64, ordering like the values with NaN last
  OptTensor validity;
  std::uint64_t rows = 0;
};
struct StringColumn {
  OptTensor ids;  // u32 dictionary ids
  OptTensor validity;
  std::uint64_t rows = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_bytes_rows = 0;  // valid rows naming a text max_bytes long
};
struct ZonedTimeColumn {
  OptTensor nanos;    // i64
  OptTensor offsets;  // i64 offset seconds
  OptTensor validity;
  std::uint64_t rows = 0;
};
struct LocalDateTimeColumn {
  OptTensor seconds;  // i64
  OptTensor nanos;    // u32
  OptTensor validity;
  std::uint64_t rows = 0;
};
struct ZonedDateTimeColumn {
  OptTensor seconds;    // i64
  OptTensor nanos;      // u32
  OptTensor timezones;  // u32 dictionary ids
  OptTensor validity;
  std::uint64_t rows = 0;
  std::uint64_t max_timezone_bytes = 0;
  std::uint64_t max_timezone_rows = 0;  // valid rows naming a zone max_timezone_bytes long
};
struct DurationColumn {
  OptTensor months, days, seconds, nanos;  // i64 each
  OptTensor validity;
  std::uint64_t rows = 0;
};
// Two u32 words per row (start, end) into the payload bytes.
struct MixedColumn {
  tensor::Tensor spans;
  OptTensor payload;
  OptTensor validity;
  std::uint64_t max_string_bytes = 0;
  // What an order key reads in chunks: the longest text, bytes value or
  // zone name, and whether any value is a zoned datetime.
  std::uint64_t max_order_bytes = 0;
  bool zoned_date_times = false;
  // Whether any value is a list (an order rewrites them as list keys).
  bool lists = false;
};
// Takes one tagged value into a mixed column's `max_order_bytes`,
// `zoned_date_times` and `lists`.
void note_mixed_order_bytes(std::span<const std::uint8_t> tagged, std::uint64_t& longest, bool& zoned,
                            bool& lists) noexcept;
struct DocumentColumn {
  tensor::Tensor spans;
  OptTensor payload;
  OptTensor validity;
  std::uint64_t rows = 0;
  std::uint64_t max_entry_bytes = 0;
};

// The shared sample columns of a temporal property's value table.
struct TemporalMetadata {
  OptTensor entity_ids, times, sequences;
};

struct UploadedPropertyColumns {
  std::optional<TemporalMetadata> temporal;  // set for temporal value tables only
  std::map<types::PropertyId, IntegerColumn> integers;
  std::map<types::PropertyId, BooleanColumn> booleans;
  std::map<types::PropertyId, FloatColumn> floats;
  std::map<types::PropertyId, StringColumn> strings;
  std::map<types::PropertyId, IntegerColumn> dates;
  std::map<types::PropertyId, IntegerColumn> local_times;
  std::map<types::PropertyId, ZonedTimeColumn> zoned_times;
  std::map<types::PropertyId, LocalDateTimeColumn> local_date_times;
  std::map<types::PropertyId, ZonedDateTimeColumn> zoned_date_times;
  std::map<types::PropertyId, DurationColumn> durations;
  std::map<types::PropertyId, MixedColumn> mixed;
  std::map<types::PropertyId, DocumentColumn> lists;
  std::map<types::PropertyId, DocumentColumn> maps;
  std::map<types::PropertyId, DocumentColumn> bytes;
  std::map<types::PropertyId, OptTensor> byte_validity;
  // Bytes, List, Map and Duration properties.
  std::set<types::PropertyId> composite_properties;
  std::optional<StringDictionary> dictionary;

  // Every tensor the record holds, in field order.
  template <typename Fn>
  void for_each_tensor(Fn&& fn) const;
};

// With `reserve`, validity, integer and string-id columns get room to grow:
// max(64, the next power of two of the rows).
types::Result<UploadedPropertyColumns> upload_properties(TensorUpload& upload, const graph::PropertyColumns& table,
                                                         bool reserve);
// The table's planned device bytes, saturating.
std::uint64_t planned_property_bytes(const graph::PropertyColumns& table) noexcept;
// A double's order key: NaN largest, both zeros 0, negatives below positives.
std::int64_t float_order_key(double value) noexcept;

template <typename Fn>
void UploadedPropertyColumns::for_each_tensor(Fn&& fn) const {
  auto opt = [&](const OptTensor& t) {
    if (t) fn(*t);
  };
  if (temporal) opt(temporal->entity_ids), opt(temporal->times), opt(temporal->sequences);
  for (const auto& [p, c] : integers) opt(c.values), opt(c.validity);
  for (const auto& [p, c] : booleans) opt(c.values), opt(c.validity);
  for (const auto& [p, c] : floats) opt(c.values), opt(c.order_keys), opt(c.validity);
  for (const auto& [p, c] : strings) opt(c.ids), opt(c.validity);
  for (const auto& [p, c] : dates) opt(c.values), opt(c.validity);
  for (const auto& [p, c] : local_times) opt(c.values), opt(c.validity);
  for (const auto& [p, c] : zoned_times) opt(c.nanos), opt(c.offsets), opt(c.validity);
  for (const auto& [p, c] : local_date_times) opt(c.seconds), opt(c.nanos), opt(c.validity);
  for (const auto& [p, c] : zoned_date_times) opt(c.seconds), opt(c.nanos), opt(c.timezones), opt(c.validity);
  for (const auto& [p, c] : durations) opt(c.months), opt(c.days), opt(c.seconds), opt(c.nanos), opt(c.validity);
  for (const auto& [p, c] : mixed) fn(c.spans), opt(c.payload), opt(c.validity);
  for (const auto* docs : {&lists, &maps, &bytes})
    for (const auto& [p, c] : *docs) fn(c.spans), opt(c.payload), opt(c.validity);
  if (dictionary) {
    fn(dictionary->offsets);
    opt(dictionary->bytes);
    opt(dictionary->made_ranks);
  }
}

}  // namespace qv::gpu
