#pragma once
// Property maps rendered as lines of a semantic text: one line per rendered
// value, "\n<readable path>: <value>", with list and map values unfolded.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::graph {

// The properties of one entity as the semantic texts see them: ascending
// PropertyId, one value per id.
class SemanticPropertyMap {
 public:
  using Entry = std::pair<types::PropertyId, types::ScalarValue>;

  SemanticPropertyMap() = default;
  // Sorts by id (stably); of two pairs with one id the later one stays.
  static SemanticPropertyMap from_pairs(std::vector<Entry> pairs);

  // Inserts or replaces the value of `id`.
  void set(types::PropertyId id, types::ScalarValue value);
  const types::ScalarValue* find(types::PropertyId id) const noexcept;

  std::span<const Entry> entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<Entry> take() && noexcept { return std::move(entries_); }

  friend bool operator==(const SemanticPropertyMap&, const SemanticPropertyMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// Where the property text finds the names of property ids.
class PropertyNameSource {
 public:
  virtual ~PropertyNameSource() = default;
  // The name of a property id, or none when nothing declares it.
  virtual std::optional<std::string_view> property_name(types::PropertyId id) const = 0;
};

// Appends one line per rendered value of `properties` (consumed) to `text`:
// properties ordered by name bytes (of two with one name the larger id
// stays), labelled by their readable names; list items share their path, map
// entries extend it with "." and the readable key, skipping keys that are not
// meaningful. Fails (CorruptStorage) only when a stored list or map document
// does not decode; the lines appended until then stay in `text`.
types::Result<void> append_property_lines(const PropertyNameSource& names, std::string& text,
                                          SemanticPropertyMap properties);

// Appends the rendering of one scalar value (not List or Map) to `out`;
// returns false, appending nothing, when the value has no rendering (Null,
// Bytes, NaN and infinities, strings that are not meaningful).
bool append_scalar_text(std::string& out, const types::ScalarValue& value);

}  // namespace qv::graph
