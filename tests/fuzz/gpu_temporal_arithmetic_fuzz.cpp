// Temporal arithmetic records and programs. The first 32 bytes are one
// record as a device would write it: the host's decoder accepts it or calls
// it corrupt, and what it accepts is a value of the tag's kind; never a
// crash. The rest steer a program run on the device beside the CPU
// reference: the first byte picks the temporal kind (low 2 bits) and the
// operations (bits 2-4), then the value's fields, a duration's four
// components, a range of multipliers and a float that scales or divides the
// result, each eight bytes, and the duration between the value and the
// moved value and the moved value truncated (its unit from bits 5-7). The device's
// answer equals the reference's, or the device refuses the program. The
// bytes after those are a selection mask as a device would write it, whose
// rows the host accepts or calls corrupt, and then, eight bytes a node, a
// graph whose duration, date and integer properties one scan or the
// product of two reads on the device beside the reference.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "execution/backend/resident_image.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_temporal_arithmetic.h"
#include "gpu/accelerator/gpu_resident.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "fuzz_check.h"
#include "gpu/metal/temporal_arithmetic.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using Family = execution::ResidentTemporalValueFunction;
using VT = execution::ResidentTemporalArithmeticValueType;
using Op = execution::ResidentTemporalArithmeticOperation;
namespace source = execution::temporal_arithmetic_source;
namespace operand = execution::temporal_arithmetic_operand;

std::int64_t word(const std::uint8_t* p) {
  std::int64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

source::Literal map_of(Family f, const std::vector<std::pair<const char*, std::int64_t>>& fields) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(fields.size())};
  for (const auto& [key, value] : fields) {
    b.push_back(execution::resident_temporal_map_key_code(key));
    b.push_back(1);
    const auto* c = reinterpret_cast<const std::uint8_t*>(&value);
    b.insert(b.end(), c, c + 8);
  }
  return source::Literal{{f, execution::temporal_input::Map{std::move(b)}}};
}

void record(const std::uint8_t* data) {
  std::array<std::uint32_t, gpu::kTemporalArithmeticRecordWords> words{};
  std::memcpy(words.data(), data, sizeof words);
  auto cell = gpu::decode_temporal_arithmetic_record(std::span(words));
  if (!cell) {
    QV_FUZZ_CHECK(cell.error().code() == types::ErrorCode::CorruptStorage);
    return;
  }
  if (cell->state != gpu::TemporalArithmeticCell::State::Value) return;
  // A named datetime (tag 9) names a zone of the run, and this record has
  // none: it is never a value here.
  static constexpr VT kKinds[] = {VT::Invalid,  VT::Date,     VT::LocalTime, VT::Time,   VT::LocalDateTime,
                                  VT::DateTime, VT::Duration, VT::Invalid,   VT::Integer};
  if (words[0] == 0) {
    QV_FUZZ_CHECK(std::holds_alternative<execution::temporal_value::Null>(cell->value));
  } else {
    QV_FUZZ_CHECK(words[0] < std::size(kKinds));
    QV_FUZZ_CHECK(execution::temporal_arithmetic_value_matches_type(cell->value, kKinds[words[0]]));
  }
}

void program(const std::uint8_t* p) {
  static const auto* device = [] {
    gpu::mtl::DeviceOptions o;
    o.strict = true;
    return new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
  }();
  static constexpr Family kFamilies[] = {Family::Date, Family::LocalTime, Family::Time, Family::LocalDateTime};
  static constexpr VT kTypes[] = {VT::Date, VT::LocalTime, VT::Time, VT::LocalDateTime};
  const std::size_t f = p[0] & 3;
  const std::uint8_t op = (p[0] >> 2) & 3;
  std::vector<std::pair<const char*, std::int64_t>> fields;
  if (f == 0 || f == 3) fields = {{"year", word(p + 1) % 300'000}, {"month", 1 + p[9] % 12}, {"day", 1 + p[10] % 31}};
  if (f != 0) fields.push_back({"nanosecond", word(p + 11) % 1'000'000'000});
  const auto value = map_of(kFamilies[f], fields);
  const auto duration = map_of(
      Family::Duration,
      {{"months", word(p + 19)}, {"days", word(p + 27)}, {"seconds", word(p + 35)}, {"nanoseconds", word(p + 43)}});
  const std::int64_t start = static_cast<std::int8_t>(p[51]);
  const std::int64_t end = start + p[52] % 16;
  // Registers: the value, the duration, the multiplier, then the scaled
  // duration, the moved value, the durations combined and that sum by the
  // float.
  std::vector<execution::ResidentTemporalArithmeticInstruction> instructions = {
      {Op::Multiply, operand::Register{1}, operand::Register{2}, VT::Duration},
      {op & 1 ? Op::Subtract : Op::Add, operand::Register{0}, operand::Register{3}, kTypes[f]},
      {op & 2 ? Op::Subtract : Op::Add, operand::Register{3}, operand::Register{1}, VT::Duration},
      {p[0] & 16 ? Op::Divide : Op::Multiply, operand::Register{5},
       operand::FloatBits{static_cast<std::uint64_t>(word(p + 53))}, VT::Duration},
      {execution::temporal_arithmetic_function::Between, operand::Register{0}, operand::Register{4}, VT::Duration},
      {execution::temporal_arithmetic_function::Truncate, operand::Register{4},
       operand::Integer{static_cast<std::int64_t>(f * 16 + (p[0] >> 5) * 2 % 14)}, kTypes[f]},
  };
  const execution::ResidentTemporalArithmeticCapacities capacities{0, 64, 9, 5};
  auto request = execution::ResidentTemporalArithmeticRequest::build(
      {}, {1, 2}, types::LayerMask{7}, {}, {value, duration, source::RowItem{VT::Integer}}, std::move(instructions),
      {{4, kTypes[f]}, {5, VT::Duration}, {6, VT::Duration}, {7, VT::Duration}, {8, kTypes[f]}}, capacities, 1,
      execution::temporal_arithmetic_rows::Range{{start, end, 1, {true, true, true}, 64}});
  QV_FUZZ_CHECK(request.has_value());
  const auto got = gpu::device_temporal_arithmetic(*device, *request, {});
  const auto want = execution::execute_cpu_temporal_arithmetic(execution::ResidentReference{}, *request, {});
  if (!got) {
    QV_FUZZ_CHECK(got.error().code() == types::ErrorCode::GpuAdmissionFailure);
    return;
  }
  QV_FUZZ_CHECK(want.has_value());
  QV_FUZZ_CHECK(got->status == want->status && got->relation_rows == want->relation_rows &&
                got->columns == want->columns && got->receipts.size() == want->receipts.size());
  for (std::size_t i = 0; i < got->receipts.size(); ++i)
    QV_FUZZ_CHECK(got->receipts[i].output_cardinality == want->receipts[i].output_cardinality);
}

void selection(std::span<const std::uint8_t> mask) {
  const auto rows = gpu::decode_temporal_arithmetic_selection(mask);
  const bool boolean = std::all_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b <= 1; });
  if (!rows) {
    QV_FUZZ_CHECK(!boolean && rows.error().code() == types::ErrorCode::CorruptStorage);
    return;
  }
  QV_FUZZ_CHECK(boolean);
  QV_FUZZ_CHECK(rows->size() == static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1)));
  for (std::size_t i = 0; i < rows->size(); ++i)
    QV_FUZZ_CHECK(mask[(*rows)[i]] == 1 && (i == 0 || (*rows)[i - 1] < (*rows)[i]));
}

// Three bytes steer the program (the combination, the Boolean read, the
// layers); then per node: labels (bits 0-1: labels 1 and 2), live and
// layer, which properties it has, a duration's months, days, seconds and
// nanoseconds, and a date.
void scans(const std::uint8_t* p, std::size_t nodes, bool two) {
  static const auto* device = [] {
    gpu::mtl::DeviceOptions o;
    o.strict = true;
    return new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
  }();
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::uint8_t* n = p + 3 + 8 * i;
    g->node_ids.push_back(graph::NodeId{i + 1});
    g->node_layers.push_back(static_cast<types::Layer>((n[1] >> 1) % 3));
    g->node_revisions.push_back(1);
    g->node_live.push_back(n[1] & 1);
    std::vector<types::LabelId> labels;
    for (std::uint64_t l = 1; l <= 2; ++l)
      if (n[0] & (1u << (l - 1))) labels.push_back(types::LabelId{l});
    (void)g->node_labels.push(labels);
    std::vector<graph::PropertyPair> props;
    if (n[2] & 1)
      props.push_back({types::PropertyId{20},
                       types::ScalarValue::duration({static_cast<std::int8_t>(n[3]), static_cast<std::int8_t>(n[4]),
                                                     static_cast<std::int8_t>(n[5]) * 7'919, n[6] * 3'921'568})});
    if (n[2] & 2)
      props.push_back({types::PropertyId{21}, types::ScalarValue::date(static_cast<std::int8_t>(n[7]) * 40'000)});
    if (n[2] & 4) props.push_back({types::PropertyId{22}, types::ScalarValue::integer(static_cast<std::int8_t>(n[5]))});
    // A Boolean where a duration is read.
    if (n[2] & 8) props.push_back({types::PropertyId{23}, types::ScalarValue::boolean(true)});
    (void)g->node_properties.push_row(props);
  }
  g->outgoing = *graph::Csr::build_from(nodes, {}, false);
  g->incoming = *graph::Csr::build_from(nodes, {}, true);
  g->revision = 1;
  auto image =
      gpu::GpuResident::upload(execution::ResidentProjectImage::graph_only(g), gpu::tensor::Device::metal(*device));
  QV_FUZZ_CHECK(image.has_value());
  execution::CpuBackend cpu{execution::DeviceMemoryGovernor(UINT64_MAX, 0)};
  QV_FUZZ_CHECK(cpu.admit_project(execution::ResidentProjectImage::graph_only(g)).has_value());
  const auto reference = cpu.reference_image(types::ProjectId{});
  QV_FUZZ_CHECK(reference != nullptr);
  std::vector<execution::ResidentTemporalArithmeticScan> scan_list{{{types::LabelId{1}}}};
  if (two) scan_list.push_back({{types::LabelId{2}}});
  const std::uint16_t right = two ? 1 : 0;
  // Registers: the date, the duration, the integer, the Boolean; then the
  // moved date, the scaled duration, the durations combined and the Boolean
  // read as a duration.
  std::vector<execution::ResidentTemporalArithmeticSource> sources = {
      source::TemporalProperty{0, types::PropertyId{21}, VT::Date},
      source::DurationProperty{right, types::PropertyId{20}},
      source::TemporalProperty{right, types::PropertyId{22}, VT::Integer},
      source::DurationProperty{0, types::PropertyId{23}}};
  std::vector<execution::ResidentTemporalArithmeticInstruction> instructions = {
      {Op::Add, operand::Register{0}, operand::Register{1}, VT::Date},
      {Op::Multiply, operand::Register{1}, operand::Register{2}, VT::Duration},
      {p[0] & 1 ? Op::Subtract : Op::Add, operand::Register{5}, operand::Register{1}, VT::Duration},
      {Op::Add, operand::Register{3}, operand::Register{1}, VT::Duration},
  };
  const bool boolean_read = p[1] & 1;
  if (!boolean_read) instructions.pop_back();
  const auto registers = static_cast<std::uint16_t>(sources.size() + instructions.size());
  const execution::ResidentTemporalArithmeticCapacities capacities{static_cast<std::uint32_t>(nodes), 4096, registers,
                                                                   3};
  auto request = execution::ResidentTemporalArithmeticRequest::build(
      {}, {1, 2}, types::LayerMask{static_cast<std::uint8_t>(1 + p[2] % 7)}, std::move(scan_list), std::move(sources),
      std::move(instructions), {{4, VT::Date}, {5, VT::Duration}, {6, VT::Duration}}, capacities, 1);
  QV_FUZZ_CHECK(request.has_value());
  const auto got = gpu::device_temporal_arithmetic(*device, &*image, *request, {});
  const auto want = execution::execute_cpu_temporal_arithmetic(*reference, *request, {});
  QV_FUZZ_CHECK(got.has_value() && want.has_value());
  QV_FUZZ_CHECK(got->status == want->status && got->relation_rows == want->relation_rows &&
                got->columns == want->columns && got->receipts.size() == want->receipts.size());
  for (std::size_t i = 0; i < got->receipts.size(); ++i)
    QV_FUZZ_CHECK(got->receipts[i].input_cardinality == want->receipts[i].input_cardinality &&
                  got->receipts[i].output_cardinality == want->receipts[i].output_cardinality);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return 0;
  record(data);
  if (size >= 32 + 61) program(data + 32);
  if (size > 32 + 61 + 1) {
    // One byte a mask's length, then the mask; then the nodes.
    const std::uint8_t* rest = data + 32 + 61;
    const std::size_t left = size - 32 - 61 - 1;
    const std::size_t mask = std::min<std::size_t>(rest[0] % 64, left);
    selection(std::span(rest + 1, mask));
    const std::size_t node_bytes = left - mask;
    if (node_bytes >= 3 + 8) {
      const std::uint8_t* nodes = rest + 1 + mask;
      scans(nodes, std::min<std::size_t>((node_bytes - 3) / 8, 24), rest[0] & 64);
    }
  }
  return 0;
}
