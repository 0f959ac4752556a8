// Stored property columns, picked by the first byte: a whole table (after its
// text key, as snapshots hold it), one typed column, byte values and a
// validity bitmap.

#include "graph/columns/byte_values.h"
#include "graph/columns/property_columns.h"
#include "graph/columns/typed_column.h"
#include "graph/columns/validity.h"
#include "stored_form.h"

using namespace qv::graph;
namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t which = input.byte() % 4;
  const auto in = input.rest();
  switch (which) {
    case 0:
      qv::fuzz::check_stored_form<PropertyColumns>(
          in,
          [](cbor::Decoder& d) -> cbor::DecodeResult<PropertyColumns> {
            QV_CHECK(d.read_text());
            return PropertyColumns::deserialize(d);
          },
          [](auto& e, const PropertyColumns& t) { return t.serialize(e, "k"); });
      break;
    case 1:
      qv::fuzz::check_stored_form<TypedColumn>(
          in, [](auto& d) { return TypedColumn::deserialize(d); },
          [](auto& e, const TypedColumn& c) { return c.serialize(e); });
      break;
    case 2:
      qv::fuzz::check_stored_form<ByteValues>(
          in, [](auto& d) { return ByteValues::deserialize(d); },
          [](auto& e, const ByteValues& b) { return b.serialize(e); });
      break;
    default:
      qv::fuzz::check_stored_form<Validity>(
          in, [](auto& d) { return Validity::deserialize(d); },
          [](auto& e, const Validity& v) { return v.serialize(e); });
      break;
  }
  return 0;
}
