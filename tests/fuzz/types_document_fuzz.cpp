// Canonical documents (stored list and map values): the first byte picks the
// root kind. Decoding and validating agree on every input, and a document
// that decodes re-encodes to exactly its bytes (each value has one encoding).

#include <algorithm>

#include "fuzz_check.h"
#include "types/document.h"

using namespace qv::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const RootKind root = input.byte() & 1 ? RootKind::Map : RootKind::List;
  const std::span<const std::uint8_t> in = input.rest();
  auto decoded = document::decode(in, root);
  auto valid = document::validate_canonical(in, root);
  QV_FUZZ_CHECK(decoded.has_value() == valid.has_value());
  if (!decoded) {
    QV_FUZZ_CHECK(decoded.error().message() == valid.error().message());
    return 0;
  }
  DocumentItem copy = decoded->clone();
  QV_FUZZ_CHECK(copy == *decoded);
  auto encoded = document::encode(std::move(*decoded), root);
  QV_FUZZ_CHECK(encoded.has_value());
  QV_FUZZ_CHECK(std::equal(encoded->span().begin(), encoded->span().end(), in.begin(), in.end()));
  return 0;
}
