// Property values in CBOR (log records and snapshots), through both readers,
// and property lists. A value either reader accepts writes bytes that both
// readers read back to a value writing the same bytes.

#include "fuzz_check.h"
#include "types/value_serialization.h"

using namespace qv::types;

namespace {
std::vector<std::uint8_t> write(const ScalarValue& v) {
  std::vector<std::uint8_t> out;
  QV_FUZZ_CHECK(serialize(out, v).has_value());
  return out;
}

void check_round_trip(const ScalarValue& v) {
  const std::vector<std::uint8_t> once = write(v);
  cbor::Decoder d(once);
  auto streamed = deserialize_value(d);
  QV_FUZZ_CHECK(streamed.has_value() && d.expect_end().has_value());
  QV_FUZZ_CHECK(write(*streamed) == once);
  auto item = cbor::decode_item(once);
  QV_FUZZ_CHECK(item.has_value());
  auto buffered = deserialize_value(*item);
  QV_FUZZ_CHECK(buffered.has_value());
  QV_FUZZ_CHECK(write(*buffered) == once);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  cbor::Decoder d(in);
  if (auto v = deserialize_value(d); v && d.expect_end()) check_round_trip(*v);
  auto item = cbor::decode_item(in);
  if (!item) return 0;
  if (auto v = deserialize_value(*item)) check_round_trip(*v);
  if (auto list = deserialize_property_list(*item)) {
    std::vector<std::uint8_t> once;
    cbor::Encoder enc(once);
    QV_FUZZ_CHECK(serialize_property_list(enc, *list).has_value());
    auto again = cbor::decode_item(once);
    QV_FUZZ_CHECK(again.has_value());
    auto list2 = deserialize_property_list(*again);
    QV_FUZZ_CHECK(list2.has_value() && list2->size() == list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      QV_FUZZ_CHECK((*list2)[i].first == (*list)[i].first);
      QV_FUZZ_CHECK(write((*list2)[i].second) == write((*list)[i].second));
    }
  }
  return 0;
}
