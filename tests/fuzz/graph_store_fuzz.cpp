// The stored graph inside a snapshot, with its load-time validation: any
// bytes load or fail cleanly; a graph that loads and validates saves bytes
// that load and save again identically. Read from a buffer with its entries
// side by side (its relationship log in pieces of one change or whole) and
// from a stream in order, the answer is the same.

#include <algorithm>
#include <cstring>

#include "graph/store/store_serialization.h"
#include "stored_form.h"

using namespace qv::graph;
namespace cbor = qv::types::cbor;

namespace {

void check_side_by_side(std::span<const std::uint8_t> in, std::uint64_t log_piece_changes) {
  cbor::Decoder buffered(in);
  auto a = deserialize_graph(buffered, 0, log_piece_changes);
  auto streamed = qv::fuzz::streamed(in);
  auto b = deserialize_graph(streamed);
  QV_FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) {
    QV_FUZZ_CHECK(a.error().describe() == b.error().describe());
    return;
  }
  QV_FUZZ_CHECK(buffered.offset() == streamed.offset());
  const qv::fuzz::WriteFn<GraphStore> write = [](qv::types::cbor::Encoder& e, const GraphStore& g) {
    return serialize_graph(e, g);
  };
  QV_FUZZ_CHECK(qv::fuzz::saved<GraphStore>(write, *a) == qv::fuzz::saved<GraphStore>(write, *b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::check_stored_form<GraphStore>(
      {data, size}, [](auto& d) { return deserialize_graph(d); },
      [](auto& e, const GraphStore& g) { return serialize_graph(e, g); },
      [](GraphStore& g) { return g.validate_structure().has_value(); });
  check_side_by_side({data, size}, 1);
  check_side_by_side({data, size}, 0);
  return 0;
}
