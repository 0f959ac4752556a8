#pragma once
// Lengths of the compact JSON text of single values, as dump() writes them,
// mostly without writing it. The request's parameter bound and the roads that
// convert parameters without their JSON text share them, so that every road
// counts the same bytes.

#include <cstdint>
#include <string_view>

namespace qv::server {

// A quoted text with its escapes. Text that needs escaping or checking is
// dumped on its own, which throws as dump() would (invalid UTF-8).
std::uint64_t dumped_text_size(std::string_view text);
// The library's shortest form; NaN and the infinities are written as null.
std::uint64_t dumped_float_size(double v) noexcept;
std::uint64_t dumped_integer_size(std::int64_t v) noexcept;
std::uint64_t dumped_unsigned_size(std::uint64_t v) noexcept;

}  // namespace qv::server
