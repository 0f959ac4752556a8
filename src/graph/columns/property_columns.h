#pragma once
// The column-wise property table of one kind of entity rows (node rows or
// relationship rows): one typed column per property key, one string
// dictionary, and the set of properties whose values changed kind (mixed).
//
// A plain value with copy-on-write sharing: a clone shares the dictionary and
// every column; a write copies only what it changes while a clone holds it.
// Every write runs all its checks before its first change, so a refused
// write leaves the table as it was.
// Stored form, byte by byte: docs/formats/columns.md.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/columns/dictionary.h"
#include "graph/columns/typed_column.h"
#include "graph/persistent/pool_allocator.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/rc.h"
#include "types/value.h"

namespace qv::graph {

using types::PropertyId;
using PropertyPair = std::pair<PropertyId, types::ScalarValue>;

class PropertyColumns {
 public:
  using ColumnRef = types::Rc<TypedColumn>;
  using ColumnEntry = std::pair<PropertyId, ColumnRef>;
  // Pooled: every write to a shared table copies them.
  using ColumnList = std::vector<ColumnEntry, PoolAllocator<ColumnEntry>>;

  PropertyColumns();

  // Appends one row; properties not named are NULL, a NULL pair means none.
  types::Result<void> push_row(std::span<const PropertyPair> pairs);
  types::Result<void> validate_push_row(std::span<const PropertyPair> pairs) const;
  types::Result<void> set(std::uint64_t row, PropertyId property, const types::ScalarValue& value);
  types::Result<void> validate_value(PropertyId property, const types::ScalarValue& value) const;
  // Never a NULL value: no column, a NULL row and an unreadable mixed row
  // all give nothing.
  std::optional<types::ScalarValue> get(std::uint64_t row, PropertyId property) const;
  // 2: no column yet; 1: storable as is (mixed, NULL or matching); 0: would
  // turn the column mixed.
  std::uint8_t accepts(PropertyId property, const types::ScalarValue& value) const;
  bool is_mixed(PropertyId property) const;
  // The column of a property that has one and is not mixed.
  const TypedColumn* column(PropertyId property) const;
  std::uint64_t estimated_bytes() const;
  types::Result<void> validate() const;

  std::uint64_t rows() const noexcept { return rows_; }
  const Dictionary& strings() const noexcept { return *strings_; }
  const ColumnList& columns() const noexcept { return columns_; }
  const std::vector<PropertyId>& mixed() const noexcept { return mixed_; }
  std::optional<std::uint64_t> payload_bytes(PropertyId property) const;

  // The snapshot form: writes `key`, then the table record.
  types::Result<void> serialize(types::cbor::Encoder& enc, std::string_view key) const;
  static types::cbor::DecodeResult<PropertyColumns> deserialize(types::cbor::Decoder& dec);

  // Raw parts, for readers and tests that build broken tables on purpose.
  static PropertyColumns from_parts(types::Rc<Dictionary> strings, std::uint64_t rows, std::vector<ColumnEntry> columns,
                                    std::vector<PropertyId> mixed);

 private:
  std::size_t column_index(PropertyId property) const;  // columns_.size() when absent
  // Pushes a non-NULL or NULL value of the column's kind, interning its text.
  types::Result<void> push_value(TypedColumn& column, const types::ScalarValue& value);
  // push_value with the text's dictionary lookup already made.
  types::Result<void> push_found(TypedColumn& column, const types::ScalarValue& value,
                                 const Dictionary::TextLookup& found);
  // push_row for the usual row; false (nothing changed) for any other.
  types::Result<bool> push_common_row(std::span<const PropertyPair> pairs);
  const std::uint64_t* payload_total(PropertyId property) const;
  void set_payload_total(PropertyId property, std::uint64_t total);
  void insert_column(PropertyId property, ColumnRef column);
  const ColumnRef* find_column(PropertyId property) const;
  ColumnRef* find_column_mut(PropertyId property);
  types::Result<void> check_mixed_column(PropertyId property) const;

  types::Rc<Dictionary> strings_;
  std::uint64_t rows_ = 0;
  ColumnList columns_;             // ascending PropertyId
  std::vector<PropertyId> mixed_;  // ascending; rarely any
  // Per column, at the column's index: the sum of the tagged payload sizes
  // of its current values (derived; rebuilt when a table is read).
  std::vector<std::uint64_t, PoolAllocator<std::uint64_t>> payload_bytes_;
};

// The length of a value's tagged payload: what it adds to its property's
// payload total.
std::uint64_t property_payload_size(const types::ScalarValue& value) noexcept;

}  // namespace qv::graph
