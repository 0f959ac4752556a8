// Segment descriptors and record locations in CBOR: the stream reader and the
// buffered reader agree, and what they read writes back and reads again equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "storage/segment_store.h"

namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  cbor::Decoder stream(bytes);
  auto from_stream = qv::storage::read_segment_descriptor(stream);
  cbor::Decoder tree(bytes);
  auto item = tree.read_item();
  if (item) {
    auto from_item = qv::storage::segment_descriptor_from_item(*item);
    if (from_stream && from_item && !(*from_stream == *from_item)) std::abort();
    (void)qv::storage::segment_record_location_from_item(*item);
  }
  cbor::Decoder loc(bytes);
  (void)qv::storage::read_segment_record_location(loc);
  if (from_stream) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    if (!qv::storage::serialize(enc, *from_stream)) std::abort();
    cbor::Decoder back(out);
    auto again = qv::storage::read_segment_descriptor(back);
    if (!again || !(*again == *from_stream)) std::abort();
  }
  return 0;
}
