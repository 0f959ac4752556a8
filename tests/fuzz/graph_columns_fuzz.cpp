// Stored property columns, picked by the first byte: a whole table (after its
// text key, as snapshots hold it), one typed column, byte values and a
// validity bitmap.

#include "graph/columns/byte_values.h"
#include "graph/columns/property_columns.h"
#include "graph/columns/typed_column.h"
#include "graph/columns/validity.h"
#include "types/document.h"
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
          [](auto& e, const PropertyColumns& t) { return t.serialize(e, "k"); },
          [](PropertyColumns& t) {
            // Texts are checked once as they come in: what resolves is
            // exactly what a fresh check of the stored bytes accepts.
            const Dictionary& strings = t.strings();
            for (std::uint64_t id = 0; id < strings.size(); ++id) {
              const auto row = strings.values().get(id);
              const auto text = strings.resolve(static_cast<std::uint32_t>(id));
              QV_FUZZ_CHECK(text.has_value() == (row && qv::types::document::is_valid_utf8(bytes_text(*row))));
              if (text) QV_FUZZ_CHECK(strings.id(*text) == static_cast<std::uint32_t>(id));
            }
            return true;
          });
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
      // Written as its key "validity" and the record, so read back the same way.
      qv::fuzz::check_stored_form<Validity>(
          in,
          [](cbor::Decoder& d) -> cbor::DecodeResult<Validity> {
            QV_CHECK(d.read_text());
            return Validity::deserialize(d);
          },
          [](auto& e, const Validity& v) { return v.serialize(e); });
      break;
  }
  return 0;
}
