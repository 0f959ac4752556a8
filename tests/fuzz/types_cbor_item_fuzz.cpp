// The buffered CBOR reader (log records and every reader built on items):
// any input decodes or fails cleanly; a decoded tree written back decodes to a
// tree that writes the same bytes again.

#include "fuzz_check.h"
#include "types/cbor.h"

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
  const std::span<const std::uint8_t> in(data, size);
  auto item = decode_item(in);
  // The skipping stream reader agrees on what is well-formed.
  Decoder d(in);
  auto skipped = d.skip();
  if (item) {
    QV_FUZZ_CHECK(skipped.has_value() && d.expect_end().has_value());
    const std::vector<std::uint8_t> once = write(*item);
    auto again = decode_item(once);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(write(*again) == once);
  }
  return 0;
}
