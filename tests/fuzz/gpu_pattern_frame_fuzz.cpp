// Pattern predicate result frames as the device writes them, read back by
// the host's decoder against a fixed request (one leaf over three explicit
// rows, capacity three). Any words give a result or an error, never a
// crash; a decoded result holds at most the capacity's rows, one receipt per
// obligation, and passes or fails the result check without a crash.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/pattern_predicate.h"

namespace {

using namespace qv::execution;

const ResidentPatternPredicateRequest& request() {
  static const auto* r = [] {
    auto* q = new ResidentPatternPredicateRequest();
    ResidentPatternPredicateLeaf leaf;
    leaf.obligation = {100, ResidentObligationKind::PatternTraversal,
                       ResidentObligationScope::of(ResidentObligationScope::Kind::PatternLeaf, 0)};
    q->program.leaves = {leaf};
    q->program.instructions = {{ResidentPatternPredicateInstruction::Op::Leaf, 0}};
    q->program.final_obligation = {99, ResidentObligationKind::PatternFilter,
                                   ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)};
    q->program.execution = {7, 9};
    q->rows = std::vector<std::uint32_t>{4, 6, 4};
    q->output_capacity = 3;
    q->bookmark = {2, 3};
    q->graph_revision = 5;
    q->layout_version = 6;
    return q;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_metal_pattern_predicate(words, request());
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->rows.size() <= request().output_capacity);
  QV_FUZZ_CHECK(decoded->receipts.size() == request().obligations().size());
  (void)ResidentPatternPredicateResult::validate(*decoded, request(), BackendKind::Metal);
  return 0;
}
