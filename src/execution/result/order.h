#pragma once
// The one total order over all result values. Kinds rank in a fixed sequence
// (maps first, then nodes, relationships, lists, paths, vectors, the temporal
// kinds, durations, text, booleans, numbers, null, and last documents that fail
// to decode); values of one rank compare by their payload.
//
// List and map documents take part as the List and Map values they decode to;
// they are decoded anew on every comparison. Comparing two scalars that are
// not documents allocates nothing.

#include <compare>
#include <span>

#include "execution/result/value.h"

namespace qv::execution {

// Never fails. Equivalent values need not be equal (1 and 1.0, two versions of
// one node), hence a weak ordering.
std::weak_ordering total_compare(const ResultValue& a, const ResultValue& b);

// total_compare of two scalars that are not List or Map documents (see
// is_plain_scalar), without boxing them as result values.
std::weak_ordering compare_plain_scalars(const types::ScalarValue& a, const types::ScalarValue& b) noexcept;
bool is_plain_scalar(const types::ScalarValue& s) noexcept;

// Fewer entries first, then the key sequences, then the values in key order.
std::weak_ordering compare_maps(const ResultValue::Map& a, const ResultValue::Map& b);

// Each path read as the id sequence node 0, relationship 0, node 1, ...,
// compared element-wise as unsigned ids, then the shorter first. A path that
// breaks the alternation is read the same way, as far as its elements reach.
std::weak_ordering compare_path_ids(std::span<const ResultNode> nodes_a, std::span<const ResultEdge> relationships_a,
                                    std::span<const ResultNode> nodes_b, std::span<const ResultEdge> relationships_b);

// A strict weak order for sorting: total_compare(a, b) < 0.
struct TotalLess {
  bool operator()(const ResultValue& a, const ResultValue& b) const { return total_compare(a, b) < 0; }
};

}  // namespace qv::execution
