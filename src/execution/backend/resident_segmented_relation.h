#pragma once
// The typed cell relation of segmented aggregation and the aggregate
// descriptors: a dense row-major grid of typed cells over one byte arena,
// with the elements of flat lists appended behind the grid. It is the
// family's one exchange format, in both directions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/error.h"

namespace qv::execution {

enum class ResidentSegmentedValueTag : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Integer = 2,
  Float = 3,
  String = 4,
  Bytes = 5,
  Node = 6,
  Relationship = 7,
  List = 8,
  Map = 9,
};
std::string debug_string(ResidentSegmentedValueTag tag);

struct ResidentSegmentedCell {
  ResidentSegmentedValueTag tag = ResidentSegmentedValueTag::Null;
  std::uint64_t payload = 0;
  std::uint64_t auxiliary = 0;
  friend bool operator==(const ResidentSegmentedCell&, const ResidentSegmentedCell&) = default;
};

inline constexpr std::uint64_t kSegmentedMaxColumns = 256;
inline constexpr std::uint64_t kSegmentedMaxCells = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kSegmentedMaxArenaBytes = std::uint64_t{1} << 28;

struct ResidentSegmentedRelation {
  std::uint32_t row_count = 0;
  std::uint16_t column_count = 0;
  std::vector<ResidentSegmentedCell> cells;  // the grid row-major, then appended list elements
  std::vector<std::uint8_t> arena;           // every string, byte string and map document

  // Every rule of the format. Float cells hold any bit pattern: NaN and the
  // infinities are values, as they are in stored properties.
  static types::Result<void> validate_shape(const ResidentSegmentedRelation& relation, bool lists_admitted);
  // validate_shape with lists, then only scalar elements (MIN/MAX over lists).
  static types::Result<void> validate_flat_scalar_list_input(const ResidentSegmentedRelation& relation);
  friend bool operator==(const ResidentSegmentedRelation&, const ResidentSegmentedRelation&) = default;
};
std::string debug_string(const ResidentSegmentedRelation& relation);

enum class ResidentSegmentedAggregateKind : std::uint8_t {
  CountAll = 1,
  CountValue = 2,
  Sum = 3,
  Average = 4,
  Minimum = 5,
  Maximum = 6,
  Collect = 7,
  PercentileDisc = 8,
  PercentileCont = 9,
};
std::string debug_string(ResidentSegmentedAggregateKind kind);

struct ResidentSegmentedAggregate {
  ResidentSegmentedAggregateKind kind = ResidentSegmentedAggregateKind::CountAll;
  std::optional<std::uint16_t> input_column;  // absent only for CountAll
  bool distinct = false;
  std::optional<std::uint64_t> percentile;  // binary64 bits; the percentile kinds only
  friend bool operator==(const ResidentSegmentedAggregate&, const ResidentSegmentedAggregate&) = default;
};

}  // namespace qv::execution
