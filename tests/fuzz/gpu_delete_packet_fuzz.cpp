// DELETE words as the device writes them (per selected row its filter
// judgement, per node row its mark, per relationship row its claim), read
// back by the host's decoder against a fixed image view and request (one
// modulo filter, DETACH). The first input byte's low bits put the right
// judgements, marks or claims in place, so that the fuzzer reaches the words
// behind them; the rest fills the three regions in turn (a short input
// leaves them short). Any input gives a result or an error, never a crash;
// a result passes the publication check.

#include <cstring>

#include "execution/backend/resident_delete.h"
#include "fuzz_check.h"
#include "gpu/metal/delete_programs.h"

namespace {

using namespace qv;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

struct Fixed {
  std::vector<std::int64_t> node_ids{40, 10, 30, 20, 50}, edge_ids{5, 3, 8, 1, 6, 2};
  std::vector<std::uint8_t> active{1, 1, 0, 1, 1, 1};
  std::vector<std::uint32_t> sources{0, 1, 2, 3, 4, 0}, targets{1, 1, 3, 2, 0, 2};
  std::vector<std::int64_t> values{4, 7, 2, 8, -6};
  std::vector<std::uint8_t> validity{1, 1, 1, 0, 1};
  std::vector<std::uint32_t> selected{0, 1, 2, 3, 4};
  std::vector<std::uint32_t> lead{1, 0, 1, 0, 1}, marks{1, 0, 3, 0, 5}, claims{1, 0, 0, 3, 1, 3};
  execution::ResidentDeleteRequest request;
  gpu::MetalDeleteGraph graph;
};

const Fixed& fixed() {
  static const Fixed* f = [] {
    auto* f = new Fixed;
    auto& q = f->request;
    q.execution = {3, 4};
    q.selection.layers = types::LayerMask::all();
    q.selection.max_output_rows = 100;
    q.selection_obligation = {1, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
    execution::ResidentDeleteSelectionFilter filter;
    filter.binding = execution::ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start());
    filter.property = types::PropertyId{1};
    filter.modulus = 2;
    filter.obligation = {2, OKind::Filter, Scope::of(Scope::Kind::Filter, 0)};
    q.selection_filters = {filter};
    q.read_dependency_obligation = {3, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
    const auto scope = Scope::of(Scope::Kind::MutationCommand, 0);
    q.commands = {{filter.binding, {}, true, {4, OKind::MutationRhs, scope}, {5, OKind::MutationEffect, scope}}};
    q.maximum_delete_intents = 100;
    q.maximum_read_dependencies = 100;
    q.seal();
    auto& g = f->graph;
    g.node_count = f->node_ids.size();
    g.edge_count = f->edge_ids.size();
    g.node_ids = f->node_ids;
    g.edge_ids = f->edge_ids;
    g.edge_active = f->active;
    g.edge_sources = f->sources;
    g.edge_targets = f->targets;
    g.filters = {{f->values, f->validity}};
    return f;
  }();
  return *f;
}

// Up to `count` words from the input, consumed.
std::vector<std::uint32_t> take(const std::uint8_t*& data, std::size_t& size, std::size_t count) {
  std::vector<std::uint32_t> out(std::min(size / 4, count));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * 4);
  data += out.size() * 4;
  size -= out.size() * 4;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  ++data, --size;
  std::vector<std::uint32_t> lead = take(data, size, f.lead.size());
  std::vector<std::uint32_t> marks = take(data, size, f.marks.size());
  std::vector<std::uint32_t> claims = take(data, size, f.claims.size());
  if (flags & 1) lead = f.lead;
  if (flags & 2) marks = f.marks;
  if (flags & 4) claims = f.claims;
  std::vector<execution::ResidentMutationReadDependency> reads;
  for (std::uint32_t r : f.selected) reads.push_back({types::EntityKind::Node, r});
  auto decoded = gpu::decode_metal_delete(f.request, f.graph, f.selected, {lead, marks, claims}, std::move(reads));
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->intents.size() <= f.request.maximum_delete_intents);
  QV_FUZZ_CHECK(execution::ResidentDeleteResult::validate_for_publication(std::move(*decoded), f.request,
                                                                          execution::ResidentMutationBackend::Metal)
                    .has_value());
  return 0;
}
