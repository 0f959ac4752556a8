// Quantifier output packets as the device writes them, read back by the
// host's decoder against a fixed program (the head of each item of a list
// source, rows whose head is null dropped). Any words give a decoded answer
// or an error, never a crash; an answer holds at most one row per source
// row and one receipt per obligation.

#include <cstring>

#include "execution/backend/resident_quantifier.h"
#include "execution/result/value.h"
#include "fuzz_check.h"
#include "gpu/metal/quantifier_programs.h"

namespace {

using namespace qv::execution;

struct Fixture {
  std::vector<ResultValue> items;
  ResidentQuantifierProgramRequest request;
  qv::gpu::QuantifierDeviceImage image;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    auto integer = [](std::int64_t v) { return ResultValue(qv::types::ScalarValue::integer(v)); };
    out->items.push_back(ResultValue(ResultValue::List{integer(1), integer(2)}));
    out->items.push_back(ResultValue(ResultValue::List{}));
    out->items.push_back(ResultValue(ResultValue::List{integer(7)}));
    ResidentQuantifierParameterListSource source;
    source.parameter = "xs";
    source.items = out->items;
    source.obligation = {901, ResidentObligationKind::Expression,
                         ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65532)};
    ResidentQuantifierExpression head;
    head.kind = ResidentQuantifierExpression::Kind::Function;
    head.function = ResidentQuantifierFunction::Head;
    head.children.push_back(ResidentQuantifierExpression::of_slot(0));
    ResidentQuantifierExpression present;
    present.kind = ResidentQuantifierExpression::Kind::IsNull;
    present.negated = true;
    present.children.push_back(ResidentQuantifierExpression::of_slot(1));
    ResidentQuantifierProgram program;
    program.slot_count = 2;
    ResidentQuantifierStage project;
    project.keep_scope = true;
    project.bindings.push_back({1, std::move(head)});
    ResidentQuantifierStage filter;
    filter.kind = ResidentQuantifierStage::Kind::Filter;
    filter.expression = std::move(present);
    program.stages = {std::move(project), std::move(filter)};
    program.outputs = {{"x", 0}, {"h", 1}};
    out->request = *ResidentQuantifierProgramRequest::build_with_source({}, {3, 4}, std::move(source),
                                                                        std::move(program), 16, 64, 0);
    out->image = *qv::gpu::build_quantifier_image(out->request);
    return out;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_quantifier_packet(f.request, f.image, words, {});
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->rows.size() <= f.items.size());
  QV_FUZZ_CHECK(decoded->rows.width() == 2);
  QV_FUZZ_CHECK(decoded->receipts.size() == ResidentQuantifierProgramRequest::obligations(f.request).size());
  return 0;
}
