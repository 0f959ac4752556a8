#include "gpu/metal/integer_test.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "gpu/shaders/node_pipeline_pipelines.h"

namespace qv::gpu {

using execution::CompareOp;
using execution::ResidentFilterConstant;
using execution::ResidentFilterStep;
using types::ErrorCode;
using types::Result;

namespace {

// As the kernel declares it.
struct IntegerTestArgs {
  std::uint64_t row_count, tile_rows, tile_count, step_count;
  std::uint64_t value_count0, validity_count0, value_count1, validity_count1;
};
static_assert(sizeof(DeviceIntegerStep) == 16);

constexpr std::uint64_t kTestTileRows = 2048;
constexpr std::size_t kMaxSteps = 64;
constexpr std::uint64_t kNoFault = UINT64_MAX;

enum Code : std::uint32_t {
  kProperty = 0,
  kConstant = 1,
  kNull = 2,
  kNegate = 3,
  kAbs = 4,
  kAdd = 5,
  kSubtract = 6,
  kMultiply = 7,
  kDivide = 8,
  kModulo = 9,
  kCompare = 10,
};
constexpr std::uint32_t kNever = 6, kAlways = 7;

// Whether the image holds the key as integers only, or not at all (every
// value absent).
bool integer_or_absent(const GpuResident& image, types::PropertyId p) {
  const UploadedPropertyColumns& c = image.node_properties;
  if (c.integers.contains(p)) return !c.mixed.contains(p);
  return !(c.mixed.contains(p) || c.booleans.contains(p) || c.floats.contains(p) || c.strings.contains(p) ||
           c.dates.contains(p) || c.local_times.contains(p) || c.zoned_times.contains(p) ||
           c.local_date_times.contains(p) || c.zoned_date_times.contains(p) || c.durations.contains(p) ||
           c.lists.contains(p) || c.maps.contains(p) || c.bytes.contains(p) || c.composite_properties.contains(p));
}

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Less: return CompareOp::Greater;
    case CompareOp::LessOrEqual: return CompareOp::GreaterOrEqual;
    case CompareOp::Greater: return CompareOp::Less;
    case CompareOp::GreaterOrEqual: return CompareOp::LessOrEqual;
    default: return op;
  }
}

// `integer op f` as an integer comparison (the host compares exactly): the
// operator code and the integer operand.
std::pair<std::uint32_t, std::int64_t> against_float(CompareOp op, double f) {
  const auto always = [](bool holds) { return std::pair<std::uint32_t, std::int64_t>{holds ? kAlways : kNever, 0}; };
  if (std::isnan(f)) return always(op == CompareOp::NotEq);
  constexpr double kTwo63 = 9223372036854775808.0;
  // Every integer lies below (or above) it.
  if (f >= kTwo63) return always(op == CompareOp::NotEq || op == CompareOp::Less || op == CompareOp::LessOrEqual);
  if (f < -kTwo63) return always(op == CompareOp::NotEq || op == CompareOp::Greater || op == CompareOp::GreaterOrEqual);
  const double floor = std::floor(f);
  const auto k = static_cast<std::int64_t>(floor);
  if (floor == f) return {static_cast<std::uint32_t>(op), k};
  switch (op) {
    case CompareOp::Eq: return always(false);
    case CompareOp::NotEq: return always(true);
    case CompareOp::Less:
    case CompareOp::LessOrEqual: return {static_cast<std::uint32_t>(CompareOp::LessOrEqual), k};
    case CompareOp::Greater:
    case CompareOp::GreaterOrEqual: return {static_cast<std::uint32_t>(CompareOp::Greater), k};
  }
  return always(false);
}

}  // namespace

std::optional<DeviceIntegerTest> device_integer_test(const GpuResident& image,
                                                     const execution::ResidentPropertyFilterInstruction::Compute& c) {
  using K = ResidentFilterStep::Kind;
  const auto& s = c.steps;
  if (s.size() < 3 || s.size() > kMaxSteps || s.back().kind != K::Compare) return std::nullopt;
  DeviceIntegerTest out;
  bool read = false, computes = false;
  // Per stack entry: the float constant it is, where it is one alone.
  std::vector<std::optional<double>> stack;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const ResidentFilterStep& step = s[i];
    DeviceIntegerStep d;
    switch (step.kind) {
      case K::Property: {
        if (read && !(step.binding == out.binding)) return std::nullopt;
        read = true;
        out.binding = step.binding;
        if (!step.property) {
          d.kind = kNull;  // a key the catalog does not know: null at every row
        } else {
          if (!integer_or_absent(image, *step.property)) return std::nullopt;
          std::size_t slot = 0;
          while (slot < out.properties.size() && out.properties[slot] != *step.property) ++slot;
          if (slot == out.properties.size()) {
            if (slot == 2) return std::nullopt;
            out.properties.push_back(*step.property);
          }
          d.kind = kProperty;
          d.slot = static_cast<std::uint32_t>(slot);
        }
        stack.emplace_back();
        break;
      }
      case K::Constant: {
        if (step.constants.size() != 1) return std::nullopt;
        const ResidentFilterConstant& k = step.constants.front();
        if (k.kind == ResidentFilterConstant::Kind::Integer) {
          d.kind = kConstant;
          d.operand = k.integer;
          stack.emplace_back();
        } else if (k.kind == ResidentFilterConstant::Kind::Null) {
          d.kind = kNull;
          stack.emplace_back();
        } else if (k.kind == ResidentFilterConstant::Kind::Float) {
          // Only as the comparison's operand, where it becomes an integer.
          d.kind = kConstant;
          stack.emplace_back(std::bit_cast<double>(k.float_bits));
        } else {
          return std::nullopt;
        }
        break;
      }
      case K::Positive:
        // The identity on numbers and null, the only values here.
        if (stack.empty() || stack.back()) return std::nullopt;
        continue;
      case K::Negate:
      case K::Abs:
        if (stack.empty() || stack.back()) return std::nullopt;
        d.kind = step.kind == K::Negate ? kNegate : kAbs;
        computes = true;
        break;
      case K::Add:
      case K::Subtract:
      case K::Multiply:
      case K::Divide:
      case K::Modulo:
        if (stack.size() < 2 || stack.back() || stack[stack.size() - 2]) return std::nullopt;
        stack.pop_back();
        d.kind = step.kind == K::Add        ? kAdd
                 : step.kind == K::Subtract ? kSubtract
                 : step.kind == K::Multiply ? kMultiply
                 : step.kind == K::Divide   ? kDivide
                                            : kModulo;
        computes = true;
        break;
      case K::Compare: {
        if (i + 1 != s.size() || stack.size() != 2) return std::nullopt;
        const std::optional<double> left = stack[0], right = stack[1];
        d.kind = kCompare;
        d.slot = static_cast<std::uint32_t>(step.operation);
        if (left && right) return std::nullopt;
        if (left || right) {
          // The float constant is the step that pushed it: the first or
          // the one before the comparison.
          const auto [op, operand] =
              against_float(left ? mirrored(step.operation) : step.operation, left ? *left : *right);
          if (left) {
            // Moved to the right of the integer side.
            out.steps.erase(out.steps.begin());
            out.steps.push_back(DeviceIntegerStep{kConstant, 0, operand});
          } else {
            out.steps[out.steps.size() - 1].operand = operand;
          }
          d.slot = op;
        }
        stack.clear();
        break;
      }
      default: return std::nullopt;
    }
    out.steps.push_back(d);
  }
  // Without arithmetic a property against a constant is the plain test's.
  if (!read || !computes) return std::nullopt;
  return out;
}

Result<mtl::Rc<mtl::Buffer>> integer_test_truth(DeviceWork& work, const GpuResident& image,
                                                const DeviceIntegerTest& test, const BoundColumn& rows) {
  const std::uint64_t n = rows.count;
  mtl::Rc<mtl::Buffer> truth = QV_TRY(work.scratch(n));
  if (n == 0) return truth;
  auto built = shaders::metal_node_pipeline_pipelines(work.device());
  if (!built) return types::fail(tensor::tensor_error(built.error()));
  const shaders::MetalNodePipelinePipelines& set = *built;
  std::array<BoundColumn, 2> values, validity;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    values[slot] = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
    validity[slot] = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
    if (slot >= test.properties.size()) continue;
    const auto it = image.node_properties.integers.find(test.properties[slot]);
    if (it == image.node_properties.integers.end() || !it->second.values || !it->second.validity) continue;
    values[slot] = QV_TRY(work.column(it->second.values, tensor::DType::I64));
    validity[slot] = QV_TRY(work.column(it->second.validity, tensor::DType::U8));
  }
  mtl::Rc<mtl::Buffer> steps = QV_TRY(work.upload(std::as_bytes(std::span(test.steps))));
  const std::uint64_t tiles = (n + kTestTileRows - 1) / kTestTileRows;
  mtl::Rc<mtl::Buffer> faults = QV_TRY(work.scratch(8 * tiles));
  const IntegerTestArgs args{n,
                             kTestTileRows,
                             tiles,
                             test.steps.size(),
                             values[0].count,
                             validity[0].count,
                             values[1].count,
                             validity[1].count};
  work.dispatch(set[shaders::NodePipelineKernel::IntegerTest],
                {rows, values[0], validity[0], rows, values[1], validity[1], steps, truth, faults}, args, tiles, 16);
  QV_CHECK(work.run());
  const auto* f = static_cast<const std::uint64_t*>(faults->contents());
  for (std::uint64_t t = 0; t < tiles; ++t)
    if (f[t] != kNoFault)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident computed filter leaves the row to the host");
  return truth;
}

}  // namespace qv::gpu
