// CREATE node intent output packets as the device writes them, read back by
// the host's decoder against a fixed request (two labels, a text, an integer
// and bytes). The first input byte's low bits stamp the packet's immutable
// header words and the completed receipts, so that the fuzzer reaches the
// records behind them; the rest is the output packet, then receipt words.
// Any input gives a decoded intent or an error, never a crash; a decoded
// intent has the request's shape and passes the publication check or is
// refused by it with an error.

#include <cstring>

#include "execution/backend/resident_create_node.h"
#include "fuzz_check.h"
#include "gpu/metal/mutation_programs.h"

namespace {

using namespace qv;
using Kind = execution::ResidentObligationKind;
using ScopeKind = execution::ResidentObligationScope::Kind;

struct Fixed {
  execution::ResidentCreateNodeRequest request;
  std::array<std::uint8_t, 32> fingerprint{};
  gpu::MetalCreateNodePacket packet;
  std::uint64_t output_bytes = 0;
};

const Fixed& fixed() {
  static const Fixed* f = [] {
    auto* f = new Fixed;
    auto& q = f->request;
    q.execution = {3, 4};
    q.selection_obligation = {1, Kind::MutationSelect, execution::ResidentObligationScope::of(ScopeKind::Selection)};
    q.rhs_obligation = {2, Kind::MutationRhs, execution::ResidentObligationScope::of(ScopeKind::MutationCommand, 0)};
    q.label_names = {"A", "B"};
    q.labels = {0, 1};
    q.property_names = {"a", "b", "c"};
    const std::uint8_t raw[] = {0, 1};
    q.properties = {{0, types::ScalarValue::string("hé")},
                    {1, types::ScalarValue::integer(-5)},
                    {2, types::ScalarValue::bytes(raw)}};
    q.node_id = 9;
    f->fingerprint = q.fingerprint_unchecked();
    f->packet = *gpu::encode_metal_create_node(q, f->fingerprint);
    const auto& a = f->packet.args;
    f->output_bytes = *gpu::metal_create_node_output_bytes(a.label_count, a.property_count, a.output_payload_capacity);
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  ++data, --size;
  const std::size_t take = std::min<std::size_t>(size, f.output_bytes);
  std::vector<std::uint8_t> output(data, data + take);
  // A short packet keeps its length; a stamped header needs the whole one.
  if ((flags & 1) && output.size() >= 64) {
    for (std::size_t w = 0; w < 8; ++w) {
      if (w == 1) continue;
      std::memcpy(output.data() + 8 * w, &f.packet.header[w], 8);
    }
  }
  std::vector<std::uint64_t> receipts((size - take) / 8);
  if (!receipts.empty()) std::memcpy(receipts.data(), data + take, receipts.size() * 8);
  if (flags & 2) {
    receipts = f.packet.receipts;
    for (std::size_t r = 0; r * 9 < receipts.size(); ++r) {
      auto* rec = receipts.data() + 9 * r;
      rec[2] = 1, rec[3] = f.request.execution.high, rec[4] = f.request.execution.low, rec[5] = rec[0];
      rec[6] = rec[1], rec[7] = 0x100000001ULL, rec[8] = 2;
    }
  }
  execution::ResidentCreateNodeResult out;
  if (!gpu::decode_metal_create_node_output(f.request, f.fingerprint, f.packet, output, receipts, out)) return 0;
  QV_FUZZ_CHECK(out.intent.labels.size() == f.request.labels.size());
  QV_FUZZ_CHECK(out.intent.properties.size() == f.request.properties.size());
  QV_FUZZ_CHECK(out.receipts.size() == f.request.obligations().size());
  QV_FUZZ_CHECK(out.intent.node_id == f.request.node_id);
  (void)execution::ResidentCreateNodeResult::check_for_publication(out, f.request, f.fingerprint,
                                                                   execution::ResidentMutationBackend::Metal);
  return 0;
}
