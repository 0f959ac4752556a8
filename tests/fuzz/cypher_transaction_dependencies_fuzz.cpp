// A statement's read and write set as stored in a logged mutation: whatever
// decodes writes back to bytes that decode equal and write identically.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cypher/bind/transaction_dependencies.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cbor = qv::types::cbor;
  auto item = cbor::decode_item(std::span<const std::uint8_t>(data, size));
  if (!item) return 0;
  auto deps = qv::cypher::TransactionDependencies::deserialize(*item);
  if (!deps) return 0;
  std::vector<std::uint8_t> once;
  cbor::Encoder enc(once);
  QV_FUZZ_CHECK(deps->serialize(enc).has_value());
  auto again_item = cbor::decode_item(once);
  QV_FUZZ_CHECK(again_item.has_value());
  auto again = qv::cypher::TransactionDependencies::deserialize(*again_item);
  QV_FUZZ_CHECK(again.has_value() && *again == *deps);
  std::vector<std::uint8_t> twice;
  cbor::Encoder enc2(twice);
  QV_FUZZ_CHECK(again->serialize(enc2).has_value() && twice == once);
  return 0;
}
