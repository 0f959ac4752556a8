#pragma once
// Compile-time positions of alternatives in a std::variant, so that code which
// must name an alternative by its index (a stored tag, a routing table) names
// it by its type instead and breaks at compile time when the variant changes.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace qv::types {

namespace detail {
template <typename T, typename V>
struct VariantIndex;

template <typename T, typename... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t count = (std::size_t{std::is_same_v<T, Ts>} + ... + 0);
  static_assert(count == 1, "the type must be exactly one alternative of the variant");
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};
}  // namespace detail

// The index of alternative T in variant V: `variant_index<stmt::Query, Statement>`.
template <typename T, typename V>
inline constexpr std::size_t variant_index = detail::VariantIndex<T, V>::value;

// Whether T is one of Us: for the `if constexpr` arms of a visitor that treat
// a group of alternatives alike.
template <typename T, typename... Us>
inline constexpr bool is_one_of = (std::is_same_v<T, Us> || ...);

}  // namespace qv::types
