#pragma once
// Reading results in tests. Reading the error of a result that succeeded is
// undefined (and aborts the whole binary with assertions on), so a test reads
// errors through `error_of`, which fails just that test and names the value;
// `succeeded` / `failed` are assertion predicates that print what the result
// held when it is not what the test expected.

#include <gtest/gtest.h>

#include <concepts>
#include <expected>
#include <ostream>
#include <source_location>
#include <sstream>
#include <string>
#include <type_traits>

#include "types/error.h"

namespace qv::test_support {

namespace result_detail {

template <class V>
concept Streamable = requires(std::ostream& os, const V& v) { os << v; };

template <class T, class E>
std::string describe_success(const std::expected<T, E>& r) {
  if constexpr (!std::is_void_v<T> && Streamable<T>) {
    std::ostringstream out;
    out << "success: " << *r;
    return out.str();
  } else {
    (void)r;
    return "success";
  }
}

template <class E>
std::string describe_error(const E& e) {
  if constexpr (requires {
                  { e.display() } -> std::convertible_to<std::string>;
                }) {
    std::string out = e.display();
    if constexpr (std::is_same_v<E, types::Error>) {
      if (e.retryable()) out += " (retryable)";
      if (e.retry_after_ms()) out += " (retry after " + std::to_string(*e.retry_after_ms()) + " ms)";
    }
    return out;
  } else if constexpr (Streamable<E>) {
    std::ostringstream out;
    out << e;
    return out.str();
  } else {
    return "an error";
  }
}

// What `error_of` hands back for a result that held no error.
template <class E>
const E& no_error() {
  if constexpr (std::is_same_v<E, types::Error>) {
    static const E none(types::ErrorCode::Internal, "<no error: the result is a success>");
    return none;
  } else if constexpr (std::is_same_v<E, std::string>) {
    static const E none("<no error: the result is a success>");
    return none;
  } else if constexpr (std::is_constructible_v<E, const types::Error&>) {
    static const E none(no_error<types::Error>());
    return none;
  } else if constexpr (requires {
                         { E::database(no_error<types::Error>()) } -> std::same_as<E>;
                       }) {
    static const E none = E::database(no_error<types::Error>());  // the embedded facade's error
    return none;
  } else if constexpr (requires {
                         { E::malformed(std::string()) } -> std::same_as<E>;
                       }) {
    static const E none = E::malformed(no_error<std::string>());  // the client's error
    return none;
  } else {
    static const E none{};
    return none;
  }
}

}  // namespace result_detail

// `ASSERT_TRUE(succeeded(r))`: prints the error when `r` failed.
template <class T, class E>
testing::AssertionResult succeeded(const std::expected<T, E>& r) {
  if (r) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "error " << result_detail::describe_error(r.error());
}

// `ASSERT_TRUE(failed(r))`: prints the value (or "success") when `r` succeeded.
template <class T, class E>
testing::AssertionResult failed(const std::expected<T, E>& r) {
  if (!r) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result_detail::describe_success(r);
}

// The error of a result the test expects to have failed. A success fails the
// calling test, naming the value, and yields a placeholder error so that the
// test's own checks go on and fail readably.
template <class T, class E>
const E& error_of(const std::expected<T, E>& r, std::source_location at = std::source_location::current()) {
  if (!r) return r.error();
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "expected an error, got " << result_detail::describe_success(r);
  return result_detail::no_error<E>();
}

}  // namespace qv::test_support
