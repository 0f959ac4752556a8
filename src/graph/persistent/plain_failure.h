#pragma once
// The failure of a container element operation or a shared-memory view: a
// fixed text without an error code. The caller that reports it wraps it into
// an Error with a code of its own.

#include <expected>
#include <string>
#include <string_view>

#include "types/error.h"

namespace qv::graph {

struct PlainFailure {
  std::string_view message;  // always a string literal

  types::Error to_error(types::ErrorCode code) const { return types::Error(code, std::string(message)); }
  friend bool operator==(const PlainFailure&, const PlainFailure&) = default;
};

template <typename T>
using PlainResult = std::expected<T, PlainFailure>;

inline std::unexpected<PlainFailure> plain_fail(std::string_view message) {
  return std::unexpected<PlainFailure>(PlainFailure{message});
}

}  // namespace qv::graph
