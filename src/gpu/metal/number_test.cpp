#include "gpu/metal/number_test.h"

#include <array>

#include "gpu/metal/node_pipeline.h"
#include "gpu/shaders/node_pipeline_pipelines.h"

namespace qv::gpu {

using execution::ResidentFilterConstant;
using execution::ResidentFilterStep;
using types::ErrorCode;
using types::Result;

namespace {

// As the kernel declares it.
struct NumberTestArgs {
  std::uint64_t row_count, tile_rows, tile_count, step_count;
  std::uint64_t value_count0, validity_count0, value_count1, validity_count1;
  std::uint32_t kind0, kind1;
};
static_assert(sizeof(DeviceNumberStep) == 16);
static_assert(sizeof(NumberTestArgs) == 72);

constexpr std::uint64_t kTestTileRows = 2048;
constexpr std::size_t kMaxSteps = 64;
constexpr std::uint64_t kNoFault = UINT64_MAX;

enum Code : std::uint32_t {
  kProperty = 0,
  kInteger = 1,
  kNull = 2,
  kNegate = 3,
  kAbs = 4,
  kAdd = 5,
  kSubtract = 6,
  kMultiply = 7,
  kDivide = 8,
  kModulo = 9,
  kCompare = 10,
  kFloat = 11,
};

// Whether the table holds the key as integers only, as floats only, or not
// at all (every value absent): none for any other column.
std::optional<bool> held_as_float(const UploadedPropertyColumns& table, types::PropertyId p) {
  switch (held_property(table, p)) {
    case HeldProperty::None:
    case HeldProperty::Integer: return false;
    case HeldProperty::Float: return true;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<DeviceNumberTest> device_number_test(const GpuResident& image,
                                                   const execution::ResidentPropertyFilterInstruction::Compute& c) {
  using K = ResidentFilterStep::Kind;
  const auto& s = c.steps;
  if (s.size() < 3 || s.size() > kMaxSteps || s.back().kind != K::Compare) return std::nullopt;
  DeviceNumberTest out;
  bool read = false;
  std::size_t depth = 0;
  for (const ResidentFilterStep& step : s) {
    DeviceNumberStep d;
    switch (step.kind) {
      case K::Property:
      case K::RelationshipProperty: {
        // Every read of one node or of one relationship column.
        const std::optional<std::uint16_t> relationship =
            step.kind == K::RelationshipProperty ? std::optional(step.count) : std::nullopt;
        if (read && (relationship != out.relationship || (!relationship && !(step.binding == out.binding))))
          return std::nullopt;
        read = true;
        out.binding = step.binding;
        out.relationship = relationship;
        if (!step.property) {
          d.kind = kNull;  // a key the catalog does not know: null at every row
        } else {
          const std::optional<bool> as_float =
              held_as_float(relationship ? image.edge_properties : image.node_properties, *step.property);
          if (!as_float) return std::nullopt;
          std::size_t slot = 0;
          while (slot < out.properties.size() && out.properties[slot] != *step.property) ++slot;
          if (slot == out.properties.size()) {
            if (slot == 2) return std::nullopt;
            out.properties.push_back(*step.property);
            out.floats.push_back(*as_float);
          }
          d.kind = kProperty;
          d.slot = static_cast<std::uint32_t>(slot);
        }
        ++depth;
        break;
      }
      case K::Constant: {
        if (step.constants.size() != 1) return std::nullopt;
        const ResidentFilterConstant& k = step.constants.front();
        if (k.kind == ResidentFilterConstant::Kind::Integer) {
          d.kind = kInteger;
          d.operand = k.integer;
        } else if (k.kind == ResidentFilterConstant::Kind::Float) {
          d.kind = kFloat;
          d.operand = static_cast<std::int64_t>(k.float_bits);
        } else if (k.kind == ResidentFilterConstant::Kind::Null) {
          d.kind = kNull;
        } else {
          return std::nullopt;
        }
        ++depth;
        break;
      }
      case K::Positive:
        // The identity on numbers and null, the only values here.
        if (depth == 0) return std::nullopt;
        continue;
      case K::Negate:
      case K::Abs:
        if (depth == 0) return std::nullopt;
        d.kind = step.kind == K::Negate ? kNegate : kAbs;
        break;
      case K::Add:
      case K::Subtract:
      case K::Multiply:
      case K::Divide:
      case K::Modulo:
        if (depth < 2) return std::nullopt;
        --depth;
        d.kind = step.kind == K::Add        ? kAdd
                 : step.kind == K::Subtract ? kSubtract
                 : step.kind == K::Multiply ? kMultiply
                 : step.kind == K::Divide   ? kDivide
                                            : kModulo;
        break;
      case K::Compare:
        // The last step, over the only two values left.
        if (depth != 2) return std::nullopt;
        depth = 1;
        d.kind = kCompare;
        d.slot = static_cast<std::uint32_t>(step.operation);
        break;
      default: return std::nullopt;
    }
    out.steps.push_back(d);
  }
  if (!read) return std::nullopt;
  return out;
}

Result<mtl::Rc<mtl::Buffer>> number_test_truth(DeviceWork& work, const GpuResident& image, const DeviceNumberTest& test,
                                               const BoundColumn& rows) {
  const std::uint64_t n = rows.count;
  mtl::Rc<mtl::Buffer> truth = QV_TRY(work.scratch(n));
  if (n == 0) return truth;
  auto built = shaders::metal_node_pipeline_pipelines(work.device());
  if (!built) return types::fail(tensor::tensor_error(built.error()));
  const shaders::MetalNodePipelinePipelines& set = *built;
  std::array<BoundColumn, 2> values, validity;
  std::array<std::uint32_t, 2> kinds{1, 1};
  const UploadedPropertyColumns& columns = test.relationship ? image.edge_properties : image.node_properties;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    values[slot] = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
    validity[slot] = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
    if (slot >= test.properties.size()) continue;
    const types::PropertyId p = test.properties[slot];
    OptTensor v, ok;
    if (test.floats[slot]) {
      kinds[slot] = 2;
      if (const auto it = columns.floats.find(p); it != columns.floats.end())
        v = it->second.values, ok = it->second.validity;
    } else if (const auto it = columns.integers.find(p); it != columns.integers.end()) {
      v = it->second.values, ok = it->second.validity;
    }
    if (!v || !ok) continue;
    values[slot] = QV_TRY(work.column(v, tensor::DType::I64));
    validity[slot] = QV_TRY(work.column(ok, tensor::DType::U8));
  }
  mtl::Rc<mtl::Buffer> steps = QV_TRY(work.upload(std::as_bytes(std::span(test.steps))));
  const std::uint64_t tiles = (n + kTestTileRows - 1) / kTestTileRows;
  mtl::Rc<mtl::Buffer> faults = QV_TRY(work.scratch(8 * tiles));
  const NumberTestArgs args{n,
                            kTestTileRows,
                            tiles,
                            test.steps.size(),
                            values[0].count,
                            validity[0].count,
                            values[1].count,
                            validity[1].count,
                            kinds[0],
                            kinds[1]};
  work.dispatch(set[shaders::NodePipelineKernel::NumberTest],
                {rows, values[0], validity[0], values[1], validity[1], steps, truth, faults}, args, tiles, 16);
  QV_CHECK(work.run());
  const auto* f = static_cast<const std::uint64_t*>(faults->contents());
  for (std::uint64_t t = 0; t < tiles; ++t)
    if (f[t] != kNoFault)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident computed filter leaves the row to the host");
  return truth;
}

}  // namespace qv::gpu
