// Stored forms of the temporal store, picked by the first byte: the whole
// store (with its load-time rebuild of derived state), a column's samples, a
// rollup, a window and a log sample.

#include "graph/temporal/serialization.h"
#include "stored_form.h"

using namespace qv::graph;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t which = input.byte() % 4;
  const auto in = input.rest();
  switch (which) {
    case 0:
      qv::fuzz::check_stored_form<TemporalStore>(
          in, [](auto& d) { return read_temporal_store(d); },
          [](auto& e, const TemporalStore& s) { return serialize(e, s); },
          [](TemporalStore& s) { return s.validate_and_rebuild_derived().has_value(); });
      break;
    case 1:
      qv::fuzz::check_stored_form<qv::types::Rc<MaterializedRollup>>(
          in, [](auto& d) { return read_rollup(d); },
          [](auto& e, const qv::types::Rc<MaterializedRollup>& r) { return serialize(e, *r); });
      break;
    case 2:
      qv::fuzz::check_stored_form<WindowSpec>(
          in, [](auto& d) { return read_window_spec(d); },
          [](auto& e, const WindowSpec& w) { return serialize(e, w); });
      break;
    default:
      qv::fuzz::check_stored_form<TemporalSample>(
          in, [](auto& d) { return read_temporal_sample(d); },
          [](auto& e, const TemporalSample& s) { return serialize(e, s); });
      break;
  }
  return 0;
}
