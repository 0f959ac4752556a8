#include "execution/backend/resident_segmented_values.h"

#include <string>

#include "types/document.h"

namespace qv::execution {
namespace {

using Tag = ResidentSegmentedValueTag;

std::unexpected<types::Error> corrupt(const char* message) {
  return types::fail(types::ErrorCode::CorruptStorage, std::string(message));
}

types::Result<ResidentQuantifierValue> decode(const ResidentSegmentedRelation& r, std::uint64_t index,
                                              std::uint64_t grid) {
  if (index >= r.cells.size()) return corrupt("resident mutation segmented value cell is missing");
  const ResidentSegmentedCell& c = r.cells[index];
  switch (c.tag) {
    case Tag::Null: return ResidentQuantifierValue::null();
    case Tag::Boolean: return ResidentQuantifierValue::of_boolean(c.payload != 0);
    case Tag::Integer: return ResidentQuantifierValue::of_integer(static_cast<std::int64_t>(c.payload));
    case Tag::Float: {
      ResidentQuantifierValue v;
      v.kind = ResidentQuantifierValue::Kind::Float;
      v.float_bits = c.payload;
      return v;
    }
    case Tag::String: {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(c.payload, c.auxiliary, &end) || end > r.arena.size())
        return corrupt("resident mutation segmented string range is invalid");
      const auto* text = reinterpret_cast<const char*>(r.arena.data()) + c.payload;
      if (!types::document::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text), c.auxiliary))
        return corrupt("resident mutation segmented string is not UTF-8");
      return ResidentQuantifierValue::of_string(std::string(text, c.auxiliary));
    }
    case Tag::List: {
      // Elements sit behind the grid; a validated relation nests no list.
      std::uint64_t end = 0;
      if (__builtin_add_overflow(c.payload, c.auxiliary, &end) || end > r.cells.size() || c.payload < grid)
        return corrupt("resident mutation segmented list range is invalid");
      std::vector<ResidentQuantifierValue> items;
      items.reserve(c.auxiliary);
      for (std::uint64_t e = c.payload; e < end; ++e) {
        if (r.cells[e].tag == Tag::List) return corrupt("resident mutation segmented list range is invalid");
        items.push_back(QV_TRY(decode(r, e, grid)));
      }
      return ResidentQuantifierValue::of_list(std::move(items));
    }
    default: return corrupt("resident mutation segmented value program returned an unsupported type");
  }
}

}  // namespace

types::Result<std::vector<ResidentQuantifierValue>> resident_segmented_one_row_values(
    const ResidentSegmentedRelation& relation) {
  QV_CHECK(ResidentSegmentedRelation::validate_shape(relation, true));
  if (relation.row_count != 1) return corrupt("resident mutation segmented value program returned the wrong row count");
  const std::uint64_t grid = relation.column_count;
  std::vector<ResidentQuantifierValue> values;
  values.reserve(relation.column_count);
  for (std::uint64_t i = 0; i < relation.column_count; ++i) values.push_back(QV_TRY(decode(relation, i, grid)));
  return values;
}

}  // namespace qv::execution
