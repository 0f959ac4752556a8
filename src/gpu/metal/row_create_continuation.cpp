// The read after a device row CREATE (`... CREATE (n {k: r.k}) RETURN
// n.k + 1`, a sum, paging, the node): it reads the properties the checked
// intents carry, and a value computed from one runs on the device as a
// value program over that property's values. The answers, receipts and
// errors are the reference's; what it leaves to the host (an overflow, a
// division by zero, an operand of another kind) is left to the host here.

#include <algorithm>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/result/arithmetic.h"
#include "execution/result/value.h"
#include "gpu/metal/quantifier_programs.h"
#include "gpu/metal/row_create_programs.h"
#include "types/execution_context.h"
#include "types/float_bits.h"

namespace qv::gpu {
namespace row_create_continuation {

using execution::ResidentDeviceCompletion;
using execution::ResidentQuantifierExpression;
using execution::ResidentQuantifierValue;
using execution::ResidentRowCreateComputed;
using execution::ResidentRowCreateContinuation;
using execution::ResidentRowCreateContinuationColumn;
using execution::ResidentRowCreateFinalRelation;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowCreateResult;
using execution::ResidentRowMutationRequest;
using execution::ResidentRowMutationResult;
using execution::ResultValue;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using SourceKind = execution::ResidentRowCreateProjectionSource::Kind;

constexpr std::uint64_t kPollRows = 4096;

std::unexpected<types::Error> to_host(std::string_view what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE continuation leaves {} to the host", what);
}

// The property values of the created entities, as the decoded intents
// carry them: the entity in `slot` is command `slot`'s (admission made
// them one to one).
class Values {
 public:
  Values(const ResidentRowCreateProgram& program, const ResidentRowCreateResult& create, std::uint64_t rows)
      : program_(program), create_(create), rows_(rows) {}

  Result<const ScalarValue*> at(std::uint16_t slot, std::uint16_t property, std::uint64_t w) const {
    static const ScalarValue kNull = ScalarValue::null();
    const std::uint64_t commands = program_.commands.size();
    if (w >= rows_ || slot >= commands)
      return fail(ErrorCode::Internal, "Metal row CREATE continuation entity disappeared");
    const auto& intent = create_.work_intents[w * commands + slot];
    for (const auto& e : create_.properties_of(intent))
      if (e.property == property) return &e.value;
    return &kNull;
  }
  Result<std::optional<std::int64_t>> integer(std::uint16_t slot, std::uint16_t property, std::uint64_t w) const {
    const ScalarValue& v = *QV_TRY(at(slot, property, w));
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.kind() != types::ValueKind::Integer)
      return fail(ErrorCode::CorruptStorage, "Metal row CREATE continuation received a non-integer admitted property");
    return std::optional<std::int64_t>{v.as_integer()};
  }

 private:
  const ResidentRowCreateProgram& program_;
  const ResidentRowCreateResult& create_;
  std::uint64_t rows_;
};

std::optional<ResidentQuantifierValue> literal_of(const ScalarValue& v) {
  switch (v.kind()) {
    case types::ValueKind::Integer: return ResidentQuantifierValue::of_integer(v.as_integer());
    case types::ValueKind::Float: return ResidentQuantifierValue::of_float(v.as_float());
    case types::ValueKind::String: return ResidentQuantifierValue::of_string(std::string(v.as_string().view()));
    default: return std::nullopt;
  }
}

// The device's value back as the property value the reference builds.
std::optional<ScalarValue> scalar_of(const ResidentQuantifierValue& v) {
  switch (v.kind) {
    case ResidentQuantifierValue::Kind::Null: return ScalarValue::null();
    case ResidentQuantifierValue::Kind::Integer: return ScalarValue::integer(v.integer);
    case ResidentQuantifierValue::Kind::Float:
      return ScalarValue::float_(types::canonicalize_nan(std::bit_cast<double>(v.float_bits)));
    default: return std::nullopt;
  }
}

execution::ResidentQuantifierBinary binary_of(ResidentRowCreateComputed::Operation o) {
  using B = execution::ResidentQuantifierBinary;
  using O = ResidentRowCreateComputed::Operation;
  switch (o) {
    case O::Add: return B::Add;
    case O::Subtract: return B::Subtract;
    case O::Multiply: return B::Multiply;
    case O::Divide: return B::Divide;
    case O::Modulo: break;
  }
  return B::Modulo;
}

// `computed` over every kept row's property, on the device.
Result<std::vector<ScalarValue>> computed_values(const tensor::MetalDevice& device,
                                                 const execution::DeviceMemoryGovernor& governor,
                                                 const ResidentRowMutationRequest& q, const Values& values,
                                                 const ResidentRowCreateComputed& computed,
                                                 std::span<const std::uint64_t> rows,
                                                 const types::CancellationToken& cancel) {
  std::vector<ScalarValue> out;
  if (rows.empty()) return out;
  // The operands the reference takes without leaving them to the host.
  std::vector<ResultValue> items;
  items.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const ScalarValue& v = *QV_TRY(values.at(computed.entity, computed.property, rows[k]));
    if (!v.is_null() && v.kind() != types::ValueKind::Integer && v.kind() != types::ValueKind::Float)
      return to_host("arithmetic on a value other than a number");
    auto item = ResultValue::from_property(v);
    if (!item) return to_host("a value it cannot carry");
    items.push_back(std::move(*item));
  }
  const auto constant = literal_of(computed.constant);
  if (!constant || computed.constant.kind() == types::ValueKind::String) return to_host("texts joined");
  ResidentQuantifierExpression read;
  read.kind = ResidentQuantifierExpression::Kind::Slot;
  read.slot = 0;
  ResidentQuantifierExpression literal;
  literal.kind = ResidentQuantifierExpression::Kind::Literal;
  literal.literal = *constant;
  ResidentQuantifierExpression e;
  e.kind = ResidentQuantifierExpression::Kind::Binary;
  e.binary = binary_of(computed.operation);
  e.children.push_back(computed.constant_first ? literal : read);
  e.children.push_back(computed.constant_first ? read : literal);

  execution::ResidentQuantifierParameterListSource source;
  source.parameter = std::string("\0created", 8);
  source.items = items;
  source.output = 0;
  source.obligation = {
      0x515243434F4D5055ull, execution::ResidentObligationKind::Expression,
      execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 65532)};
  execution::ResidentQuantifierProgram p;
  p.slot_count = 2;
  execution::ResidentQuantifierStage stage;
  stage.kind = execution::ResidentQuantifierStage::Kind::Project;
  stage.bindings.push_back({1, std::move(e)});
  p.stages.push_back(std::move(stage));
  p.outputs.push_back({"value", 1});
  execution::ResidentQuantifierGeneration generation;
  generation.project = q.project;
  generation.bookmark = q.expected_bookmark;
  generation.graph_revision = q.expected_graph_revision;
  generation.layout_version = q.expected_layout_version;
  auto request = execution::ResidentQuantifierProgramRequest::build_with_source(
      generation, q.execution, std::move(source), std::move(p), items.size(), 1, 0);
  if (!request) return to_host("a value the value programs do not take");
  auto column =
      QV_TRY(device_value_column(device, governor, *request, rows.size(), cancel, "Metal row CREATE value program"));
  if (column.outcome == DeviceValueColumn::Outcome::NotBuilt) return to_host("a value the device does not compute");
  // An overflow or a division by zero: the host raises it.
  if (column.outcome == DeviceValueColumn::Outcome::Failed) return to_host("a value that fails");
  const auto& got = column.values;
  out.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    auto v = scalar_of(got[k]);
    if (!v) return fail(ErrorCode::CorruptStorage, "Metal row CREATE value program yielded a value of another kind");
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace row_create_continuation

namespace rcc = row_create_continuation;
using types::Result;

Result<void> run_metal_row_create_continuation(const tensor::MetalDevice& device,
                                               const execution::DeviceMemoryGovernor& governor,
                                               const execution::ResidentRowMutationRequest& q,
                                               const types::CancellationToken& cancel,
                                               execution::ResidentRowMutationResult& result) {
  const execution::ResidentRowCreateProgram& program = *q.create.program;
  if (!program.continuation) return {};
  const execution::ResidentRowCreateContinuation& c = *program.continuation;
  if (!result.create || result.receipts.empty())
    return types::fail(types::ErrorCode::Internal, "Metal row CREATE continuation runs after the writes' decoding");
  execution::ResidentRowCreateResult& out = *result.create;
  const std::uint64_t width = out.work_rows.size();
  const rcc::Values values(program, out, width);
  // The output's receipt closes the list: the stages' come before it.
  const execution::ResidentExecutionReceipt closing = result.receipts.back();
  result.receipts.pop_back();
  const auto receipt = [&](const execution::ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
    result.receipts.push_back({q.execution, o, in, n, execution::ResidentDeviceCompletion::Metal});
  };

  std::vector<std::uint64_t> rows(width);
  for (std::uint64_t w = 0; w < width; ++w) rows[w] = w;
  bool aggregated = false;
  std::int64_t aggregate = 0;
  std::uint64_t final_rows = width;
  const std::size_t stages = std::min(c.stages.size(), c.stage_obligations.size());
  out.continuation_lineage.reserve(stages);
  for (std::size_t i = 0; i < stages; ++i) {
    if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
    const std::uint64_t before = final_rows;
    const auto& stage = c.stages[i];
    if (const auto* filter = std::get_if<execution::ResidentRowCreateModuloFilter>(&stage)) {
      const auto divisor = static_cast<std::int64_t>(filter->divisor);
      const auto operand = static_cast<std::int64_t>(filter->operand);
      std::size_t kept = 0;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto v = QV_TRY(values.integer(filter->entity, filter->property, rows[k]));
        if (v && execution::arithmetic::remainder(*v, divisor) == operand) rows[kept++] = rows[k];
      }
      rows.resize(kept);
    } else if (const auto* skip = std::get_if<execution::ResidentRowCreateSkip>(&stage)) {
      rows.erase(rows.begin(),
                 rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip->rows, rows.size())));
    } else if (const auto* limit = std::get_if<execution::ResidentRowCreateLimit>(&stage)) {
      rows.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit->rows, rows.size())));
    } else if (const auto* sum = std::get_if<execution::ResidentRowCreateSumInteger>(&stage)) {
      for (std::uint64_t w : rows) {
        const auto v = QV_TRY(values.integer(sum->entity, sum->property, w));
        // The host's error for the same sum.
        if (v && __builtin_add_overflow(aggregate, *v, &aggregate))
          return types::fail(types::ErrorCode::QueryType, "integer aggregate sum overflow");
      }
      rows.clear();
      aggregated = true;
    }
    final_rows = aggregated ? 1 : rows.size();
    receipt(c.stage_obligations[i], before, final_rows);
    out.continuation_lineage.push_back({rows, static_cast<std::uint16_t>(i)});
  }

  execution::ResidentRowCreateFinalRelation relation;
  relation.row_count = final_rows;
  relation.columns.reserve(c.outputs.size());
  for (std::size_t l = 0; l < c.outputs.size(); ++l) {
    const auto& source = c.outputs[l].source;
    execution::ResidentRowCreateContinuationColumn column;
    column.output = static_cast<std::uint16_t>(l);
    if (source.kind == rcc::SourceKind::Entity) {
      column.kind = execution::ResidentRowCreateContinuationColumn::Kind::Entity;
    } else if (source.kind == rcc::SourceKind::IntegerProperty) {
      column.kind = execution::ResidentRowCreateContinuationColumn::Kind::Value;
      column.values.reserve(rows.size());
      column.validity.reserve(rows.size());
      for (std::uint64_t w : rows) {
        const auto v = QV_TRY(values.integer(source.entity, source.property, w));
        column.values.push_back(v.value_or(0));
        column.validity.push_back(v ? 1 : 0);
      }
    } else if (source.kind == rcc::SourceKind::Property) {
      column.kind = execution::ResidentRowCreateContinuationColumn::Kind::Scalar;
      column.scalars.reserve(rows.size());
      for (std::uint64_t w : rows) column.scalars.push_back(*QV_TRY(values.at(source.entity, source.property, w)));
    } else if (source.kind == rcc::SourceKind::Computed) {
      if (source.property >= c.computed.size())
        return types::fail(types::ErrorCode::Internal, "Metal row CREATE continuation computed value disappeared");
      column.kind = execution::ResidentRowCreateContinuationColumn::Kind::Scalar;
      column.scalars =
          QV_TRY(rcc::computed_values(device, governor, q, values, c.computed[source.property], rows, cancel));
    } else {
      if (!aggregated)
        return types::fail(types::ErrorCode::Internal, "Metal row CREATE continuation aggregate disappeared");
      column.kind = execution::ResidentRowCreateContinuationColumn::Kind::Value;
      column.aggregate = true;
      column.values = {aggregate};
      column.validity = {1};
    }
    relation.columns.push_back(std::move(column));
  }
  relation.lineage = std::move(rows);
  out.final_relation = std::move(relation);
  receipt(closing.obligation, final_rows, final_rows);
  if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
  return {};
}

}  // namespace qv::gpu
