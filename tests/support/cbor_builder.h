#pragma once
// Hand-built CBOR fixtures: runs a writer over the real encoder and returns
// the bytes, for inputs that readers must accept or refuse. A writer that
// returns a Result must succeed.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "types/cbor.h"

namespace qv::test_support {

template <typename F>
std::vector<std::uint8_t> cbor_bytes(F&& write) {
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, types::cbor::Encoder&>>) {
    write(enc);
  } else {
    auto r = write(enc);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  return out;
}

}  // namespace qv::test_support
