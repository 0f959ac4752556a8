// Stored forms of the vector indexes, picked by the first byte: a vector
// column, an optional IVF-PQ index, an embedding profile, an IVF-PQ
// configuration and the vector mutations of a log record.

#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_config.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_column.h"
#include "stored_form.h"

using namespace qv::graph;
namespace cbor = qv::types::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t which = input.byte() % 5;
  const auto in = input.rest();
  switch (which) {
    case 0:
      qv::fuzz::check_stored_form<VectorIndex>(
          in, [](auto& d) { return VectorIndex::decode(d); },
          [](auto& e, const VectorIndex& v) { return v.encode(e); });
      break;
    case 1:
      qv::fuzz::check_stored_form<std::optional<IvfPqIndex>>(
          in, [](auto& d) { return IvfPqIndex::decode_optional(d); },
          [](auto& e, const std::optional<IvfPqIndex>& i) { return i ? i->encode(e) : e.write_null(); });
      break;
    case 2:
      qv::fuzz::check_stored_form<EmbeddingProfile>(
          in, [](auto& d) { return EmbeddingProfile::decode(d); },
          [](auto& e, const EmbeddingProfile& p) { return p.encode(e); });
      break;
    case 3:
      qv::fuzz::check_stored_form<IvfPqConfig>(
          in, [](auto& d) { return IvfPqConfig::decode(d); },
          [](auto& e, const IvfPqConfig& c) { return c.encode(e); });
      break;
    default:
      // As log records hold them: the list under "vectors" in a map.
      qv::fuzz::check_item_form<std::vector<ResolvedVectorMutation>>(
          in,
          [](const cbor::Item& it) -> cbor::DecodeResult<std::vector<ResolvedVectorMutation>> {
            if (!it.is(cbor::Item::Kind::Map) || it.map_size() != 1)
              return cbor::fail_decode(cbor::invalid_length(0, "a map of one entry"));
            return read_vector_mutations(it.value(0));
          },
          [](auto& e, const std::vector<ResolvedVectorMutation>& l) -> qv::types::Result<void> {
            QV_CHECK(e.write_map_head(1));
            return write_vector_mutations(e, l);
          });
      break;
  }
  return 0;
}
