// The streaming CBOR reader (snapshot files, read through a window that is
// refilled in pieces): the first byte picks the piece sizes; reading the rest
// as a stream gives the same tree, or the same error, as the buffered reader.

#include <algorithm>
#include <cstring>

#include "fuzz_check.h"
#include "stored_form.h"
#include "types/cbor.h"

using namespace qv::types;
using namespace qv::types::cbor;

namespace {
std::vector<std::uint8_t> write(const Item& item) {
  std::vector<std::uint8_t> out;
  Encoder enc(out);
  QV_FUZZ_CHECK(item.encode(enc).has_value());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::size_t piece = 1 + input.byte() % 16;
  const std::span<const std::uint8_t> in = input.rest();
  Decoder d = qv::fuzz::streamed(in, piece);
  auto streamed = [&]() -> DecodeResult<Item> {
    Item it = QV_TRY(d.read_item());
    QV_CHECK(d.expect_end());
    return it;
  }();
  auto buffered = decode_item(in);
  QV_FUZZ_CHECK(streamed.has_value() == buffered.has_value());
  if (buffered) {
    QV_FUZZ_CHECK(write(*streamed) == write(*buffered));
  } else {
    QV_FUZZ_CHECK(streamed.error() == buffered.error());
  }
  return 0;
}
