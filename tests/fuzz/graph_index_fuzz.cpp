// Stored forms of the indexes, picked by the first byte: the index catalog,
// one runtime index, an index key, a row bitmap and a row change log.

#include "graph/index/catalog.h"
#include "graph/index/index_key.h"
#include "graph/index/posting.h"
#include "graph/index/runtime_index.h"
#include "stored_form.h"

using namespace qv::graph;
namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t which = input.byte() % 5;
  const auto in = input.rest();
  switch (which) {
    case 0:
      qv::fuzz::check_stored_form<IndexCatalog>(
          in, [](auto& d) { return IndexCatalog::deserialize(d); },
          [](auto& e, const IndexCatalog& c) { return c.serialize(e); });
      break;
    case 1:
      qv::fuzz::check_stored_form<qv::types::Rc<RuntimeIndex>>(
          in, [](auto& d) { return RuntimeIndex::deserialize(d); },
          [](auto& e, const qv::types::Rc<RuntimeIndex>& r) { return r->serialize(e); });
      break;
    case 2:
      qv::fuzz::check_stored_form<IndexKey>(
          in, [](auto& d) { return IndexKey::deserialize(d); },
          [](auto& e, const IndexKey& k) { return k.serialize(e); });
      break;
    case 3:
      qv::fuzz::check_stored_form<RowBitmap>(
          in, [](auto& d) { return read_row_bitmap(d); },
          [](auto& e, const RowBitmap& r) { return write_row_bitmap(e, r); });
      // Bytes read in place as one row are bytes the library reads as that
      // row alone, and that row is kept in place again.
      if (const auto row = single_row_of_bytes(in)) {
        auto rows = row_bitmap_from_bytes(in);
        QV_FUZZ_CHECK(rows.has_value());
        QV_FUZZ_CHECK(rows->cardinality() == 1 && rows->contains(*row));
        QV_FUZZ_CHECK(PostingRows(*rows).single() == row);
      }
      break;
    default:
      qv::fuzz::check_stored_form<RowChanges>(
          in, [](auto& d) { return read_row_changes(d); },
          [](auto& e, const RowChanges& c) { return write_row_changes(e, c); });
      break;
  }
  return 0;
}
