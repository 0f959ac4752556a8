#include "execution/backend/resident_segmented_key.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "execution/backend/resident_reference.h"
#include "execution/result/number_compare.h"

namespace qv::execution {

types::Result<bool> append_segmented_host_key(std::string& key, const ResidentSegmentedRelation& r,
                                              const ResidentSegmentedCell& c, const ResidentReference* ids,
                                              std::string_view road) {
  using Tag = ResidentSegmentedValueTag;
  const auto u64 = [&](char tag, std::uint64_t v) {
    key.push_back(tag);
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>(v >> (56 - 8 * i)));
  };
  switch (c.tag) {
    case Tag::Null: key.push_back(0x00); return true;
    case Tag::Boolean:
      key.push_back(0x01);
      key.push_back(static_cast<char>(c.payload != 0 ? 1 : 0));
      return true;
    case Tag::Integer: u64(0x02, c.payload); return true;
    case Tag::Float: {
      const double v = std::bit_cast<double>(c.payload);
      if (const std::optional<std::int64_t> i = number_compare::exact_integer(v)) {
        u64(0x02, static_cast<std::uint64_t>(*i));
      } else {
        u64(0x03, std::isnan(v) ? 0x7ff8000000000000ull : c.payload);
      }
      return true;
    }
    case Tag::String:
    case Tag::Bytes:
      u64(c.tag == Tag::String ? 0x04 : 0x05, c.auxiliary);
      key.append(reinterpret_cast<const char*>(r.arena.data()) + c.payload, c.auxiliary);
      return true;
    case Tag::Node:
    case Tag::Relationship: {
      const bool node = c.tag == Tag::Node;
      if (!ids || c.payload > UINT32_MAX)
        return types::fail(types::ErrorCode::CorruptStorage, "{} segmented group names no entity", road);
      const auto id =
          QV_TRY(ids->mutation_target_id(node ? 0 : kRelationshipSide, static_cast<std::uint32_t>(c.payload)));
      if (!id) return types::fail(types::ErrorCode::CorruptStorage, "{} segmented group names no entity", road);
      u64(node ? 0x10 : 0x11, id->second);
      return true;
    }
    case Tag::List:
      u64(0x12, c.auxiliary);
      for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
        if (!QV_TRY(append_segmented_host_key(key, r, r.cells[e], ids, road))) return false;
      }
      return true;
    case Tag::Map: break;
  }
  return false;
}

}  // namespace qv::execution
