// Dependency stamps with their versions (in logged write validations and plan
// records): any input decodes or fails cleanly; a map the reader accepts is
// written in canonical order and reads back equal.

#include "cypher/bind/dependency.h"
#include "fuzz_check.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto item = types::cbor::decode_item(std::span<const std::uint8_t>(data, size));
  if (!item) return 0;
  // A lone stamp as well as a versions map.
  if (auto stamp = cypher::read_dependency_stamp(*item)) {
    std::vector<std::uint8_t> out;
    types::cbor::Encoder enc(out);
    QV_FUZZ_CHECK(stamp->encode(enc).has_value());
    auto again = types::cbor::decode_item(out);
    QV_FUZZ_CHECK(again.has_value());
    auto reread = cypher::read_dependency_stamp(*again);
    QV_FUZZ_CHECK(reread.has_value() && *reread == *stamp);
  }
  auto versions = cypher::read_stamp_versions(*item);
  if (!versions) return 0;
  std::vector<std::uint8_t> once;
  types::cbor::Encoder enc(once);
  QV_FUZZ_CHECK(cypher::write_stamp_versions(enc, *versions).has_value());
  auto again = types::cbor::decode_item(once);
  QV_FUZZ_CHECK(again.has_value());
  auto reread = cypher::read_stamp_versions(*again);
  QV_FUZZ_CHECK(reread.has_value() && *reread == *versions);
  return 0;
}
