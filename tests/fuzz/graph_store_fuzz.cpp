// The stored graph inside a snapshot, with its load-time validation: any
// bytes load or fail cleanly; a graph that loads and validates saves bytes
// that load and save again identically.

#include "graph/store/store_serialization.h"
#include "stored_form.h"

using namespace qv::graph;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::check_stored_form<GraphStore>(
      {data, size}, [](auto& d) { return deserialize_graph(d); },
      [](auto& e, const GraphStore& g) { return serialize_graph(e, g); },
      [](GraphStore& g) { return g.validate_structure().has_value(); });
  return 0;
}
