// Parts of stored graphs and of log records, picked by the first byte: the
// name catalog, the adjacency, a deleted-row bit vector, a graph mutation and
// a mutation list.

#include "graph/store/mutation_serialization.h"
#include "graph/store/store_serialization.h"
#include "stored_form.h"

using namespace qv::graph;
namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t which = input.byte() % 5;
  const auto in = input.rest();
  switch (which) {
    case 0:
      qv::fuzz::check_stored_form<NameCatalog>(
          in, [](auto& d) { return deserialize_catalog(d); },
          [](auto& e, const NameCatalog& c) { return serialize_catalog(e, c); });
      break;
    case 1:
      qv::fuzz::check_stored_form<Adjacency>(
          in, [](auto& d) { return deserialize_adjacency(d); },
          [](auto& e, const Adjacency& a) { return serialize_adjacency(e, a); });
      break;
    case 2:
      qv::fuzz::check_stored_form<BitVector>(
          in, [](auto& d) { return deserialize_bit_vector(d); },
          [](auto& e, const BitVector& b) { return serialize_bit_vector(e, b); });
      break;
    case 3:
      qv::fuzz::check_item_form<GraphMutation>(
          in, [](const cbor::Item& it) { return deserialize_mutation(it); },
          [](auto& e, const GraphMutation& m) { return serialize(e, m); });
      break;
    default:
      qv::fuzz::check_item_form<std::vector<GraphMutation>>(
          in, [](const cbor::Item& it) { return deserialize_mutation_list(it); },
          [](auto& e, const std::vector<GraphMutation>& l) { return serialize_mutation_list(e, l); });
      break;
  }
  return 0;
}
