#pragma once
// Requests and results of the single resident operators: row-set
// intersection, integer equality join and one-key integer grouping, and the
// expansion triple.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// (relationship source row, relationship target row, relationship row).
struct ResidentTriple {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t relationship = 0;
  friend bool operator==(const ResidentTriple&, const ResidentTriple&) = default;
};

struct ResidentMultiwayIntersectionRequest {
  std::vector<std::vector<std::uint32_t>> sets;
  types::ProjectId project;
  std::uint64_t row_budget = 0;
};

struct ResidentIntegerJoinRequest {
  std::vector<std::uint32_t> left_rows;
  std::vector<std::uint32_t> right_rows;
  types::ProjectId project;
  types::PropertyId left_property;
  types::PropertyId right_property;
  std::uint64_t pair_budget = 0;
};

struct ResidentJoinPair {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  friend bool operator==(const ResidentJoinPair&, const ResidentJoinPair&) = default;
};

// The aggregate of a grouping operator, one byte.
enum class ResidentGroupAggregate : std::uint8_t {
  PopulationVariance = 0,
  SampleVariance = 1,
  CountRows = 2,
  CountValues = 3,
  Sum = 4,
  Average = 5,
  Minimum = 6,
  Maximum = 7,
  // Computed exactly like PopulationVariance; accepted for older requests.
  PopulationVarianceAlias = 8,
};

struct ResidentIntegerGroupRequest {
  std::vector<std::uint32_t> rows;
  types::ProjectId project;
  types::PropertyId key_property;
  types::PropertyId value_property;
  ResidentGroupAggregate aggregate = ResidentGroupAggregate::CountRows;
  bool standard_deviation = false;
};

// One key of a group: an integer, a text, or neither for the null key.
struct ResidentGroupKey {
  std::optional<std::int64_t> key;
  std::optional<std::string> text;
  friend bool operator==(const ResidentGroupKey&, const ResidentGroupKey&) = default;
};

// One group: key absent for the null key and for the global group; value
// absent for null.
struct ResidentGroup {
  std::optional<std::int64_t> key;
  std::optional<types::ScalarValue> value;  // Integer or Float
  std::uint64_t rows = 0;
  std::optional<std::string> text;  // the key of a string-keyed group; `key` is then none
  // The keys after the first, one per further key of the request.
  std::vector<ResidentGroupKey> further_keys = {};
  friend bool operator==(const ResidentGroup&, const ResidentGroup&) = default;
};

}  // namespace qv::execution
