#include "gpu/metal/value_programs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_boolean_encoding.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/value_pipelines.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentBooleanValue;
using shaders::MetalValuePipelines;
using shaders::ValueKernel;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

struct ToBooleanArgs {
  std::uint64_t row_count;
};
struct RangeProgramArgs {
  std::uint64_t max_values;
  std::uint64_t dispatch_base;
  std::uint64_t dispatch_count;
};
struct BooleanProgramArgs {
  std::uint64_t row_count;
  std::uint32_t input_count;
  std::uint32_t list_input_count;
  std::uint32_t list_input_width;
  std::uint32_t input_stride;
  std::uint32_t instruction_count;
  std::uint32_t output_count;
  std::uint32_t filter_count;
  std::uint32_t scalar_cell_count;
  std::uint32_t map_entry_count;
  std::uint32_t scalar_list_entry_count;
  std::uint32_t scalar_predicate_count;
  std::uint32_t scalar_expression_count;
  std::uint32_t scalar_expression_instruction_count;
  std::uint32_t reduction_count;
  std::uint32_t reduction_register_count;
};
struct BooleanAggregateArgs {
  std::uint64_t row_count;
  std::uint32_t row_output_count;
  std::uint32_t reduction_count;
  std::uint32_t instruction_count;
  std::uint32_t output_count;
};
struct ScalarProgramArgs {
  std::uint32_t output_count;
  std::uint32_t cell_count;
  std::uint32_t map_count;
  std::uint32_t list_count;
  std::uint32_t offset_count;
  std::uint32_t byte_count;
  std::uint32_t instruction_count;
  std::uint32_t null_cell;
  std::uint32_t false_cell;
  std::uint32_t true_cell;
  std::uint32_t program_word_count;
  std::uint32_t table_word_count;
  std::uint32_t receipt[8];
};
struct ValueMatrixArgs {
  std::uint64_t pair_count;
  std::uint32_t value_count;
  std::uint32_t cell_count;
  std::uint32_t list_entry_count;
  std::uint32_t utf8_byte_count;
  std::uint32_t comparison;
  std::uint32_t exclude_same_index;
};
struct Binary64TableArgs {
  std::uint64_t count;
  std::uint32_t op;
};

// Rows a host task encodes or decodes at a time.
constexpr std::uint64_t kRowGrain = 16384;

// Threads of one dispatch: the grid position is a 32-bit word.
constexpr std::uint64_t kDispatchThreads = std::uint64_t{1} << 31;

Result<MetalValuePipelines> pipelines_for(const tensor::MetalDevice& device) {
  auto set = shaders::metal_value_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  return std::move(*set);
}

Result<std::uint32_t> checked_u32(std::uint64_t v, std::string_view name) {
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorCode::ResultBudgetExceeded, "{} size exceeds u32", name);
  }
  return static_cast<std::uint32_t>(v);
}

Result<ResidentBooleanValue> truth_value(std::uint8_t byte, std::string_view message) {
  if (byte > 3) return fail(ErrorCode::CorruptStorage, "{}", message);
  return static_cast<ResidentBooleanValue>(byte);
}

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

// The Boolean program's encoded buffers and its argument record.
struct EncodedBooleanProgram {
  const execution::ResidentBooleanProgramRequest* request = nullptr;
  std::vector<std::uint32_t> code;
  std::vector<std::uint32_t> selected;
  BooleanProgramArgs args{};
};

Result<EncodedBooleanProgram> encode_boolean_program(const execution::ResidentBooleanProgramRequest& r) {
  EncodedBooleanProgram e;
  e.request = &r;
  // The request is validated once, here; the input rows are written
  // straight into the device buffer below.
  e.code = QV_TRY(execution::resident_boolean_encoded_code(r));
  std::uint64_t width = 0;
  for (const auto& l : r.list_inputs) width = std::max<std::uint64_t>(width, l.values.size());
  std::uint64_t blocks = 0, stride = 0;
  if (__builtin_mul_overflow(r.list_input_count, width + 1, &blocks) ||
      __builtin_add_overflow(r.input_count, blocks, &stride)) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean input row width overflow");
  }
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(r.row_count, stride, &total) || total >= (std::uint64_t{1} << 62)) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident Boolean input matrix overflow");
  }
  std::uint64_t expression_instructions = 0, reduction_registers = 0;
  for (const auto& x : r.expressions) expression_instructions += x.instructions.size();
  for (const auto& x : r.reductions) reduction_registers += x.registers.size();
  BooleanProgramArgs& a = e.args;
  a.row_count = r.row_count;
  a.input_count = QV_TRY(checked_u32(r.input_count, "Metal Boolean scalar inputs"));
  a.list_input_count = QV_TRY(checked_u32(r.list_input_count, "Metal Boolean scalar list inputs"));
  a.list_input_width = QV_TRY(checked_u32(width, "Metal Boolean scalar list input width"));
  a.input_stride = QV_TRY(checked_u32(stride, "Metal Boolean scalar input row width"));
  a.instruction_count = QV_TRY(checked_u32(r.instructions.size(), "Metal Boolean scalar instructions"));
  a.output_count = QV_TRY(checked_u32(r.outputs.size(), "Metal Boolean scalar outputs"));
  a.filter_count = QV_TRY(checked_u32(r.filters.size(), "Metal Boolean scalar filters"));
  a.scalar_cell_count = QV_TRY(checked_u32(r.scalar_cells.size(), "Metal Boolean scalar cells"));
  a.map_entry_count = QV_TRY(checked_u32(r.map_entries.size(), "Metal Boolean scalar map entries"));
  a.scalar_list_entry_count = QV_TRY(checked_u32(r.list_entries.size(), "Metal Boolean scalar list entries"));
  a.scalar_predicate_count = QV_TRY(checked_u32(r.predicates.size(), "Metal Boolean scalar predicates"));
  a.scalar_expression_count = QV_TRY(checked_u32(r.expressions.size(), "Metal Boolean scalar expressions"));
  a.scalar_expression_instruction_count =
      QV_TRY(checked_u32(expression_instructions, "Metal Boolean scalar expression instructions"));
  a.reduction_count = QV_TRY(checked_u32(r.reductions.size(), "Metal Boolean scalar reductions"));
  a.reduction_register_count = QV_TRY(checked_u32(reduction_registers, "Metal Boolean scalar reduction registers"));
  e.selected.reserve(r.outputs.size() + r.filters.size());
  e.selected.insert(e.selected.end(), r.outputs.begin(), r.outputs.end());
  e.selected.insert(e.selected.end(), r.filters.begin(), r.filters.end());
  return e;
}

// Encodes the Boolean program's dispatch into the batch; the row matrix
// (rows × (outputs + 1) bytes) is the returned buffer.
Result<mtl::Rc<mtl::Buffer>> encode_boolean_dispatch(DeviceWork& work, const MetalValuePipelines& pipelines,
                                                     const EncodedBooleanProgram& e) {
  const std::uint64_t width = std::uint64_t{e.args.output_count} + 1;
  if (e.args.row_count > UINT64_MAX / width || e.args.row_count * width >= (std::uint64_t{1} << 62)) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal Boolean scalar output length overflow");
  }
  if (e.args.row_count > kDispatchThreads) {
    return fail(ErrorCode::ResultBudgetExceeded, "Metal Boolean scalar rows size exceeds u32");
  }
  const execution::ResidentBooleanProgramRequest& r = *e.request;
  const std::uint64_t stride = e.args.input_stride, list_width = e.args.list_input_width;
  mtl::Rc<mtl::Buffer> inputs = QV_TRY(work.scratch(std::max<std::uint64_t>(r.row_count * stride, 1) * 4));
  auto* words = static_cast<std::uint32_t*>(inputs->contents());
  // Every word a row's kernel reads: its input tags, then per list input
  // its length and its element tags (validation bounds each list by the
  // width and every tag by 2).
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, r.row_count, kRowGrain),
                      [&r, words, stride, list_width](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t row = range.begin(); row != range.end(); ++row) {
                          std::uint32_t* out = words + row * stride;
                          for (std::uint64_t i = 0; i < r.input_count; ++i) {
                            out[i] = static_cast<std::uint32_t>(r.inputs[row * r.input_count + i]);
                          }
                          for (std::uint64_t l = 0; l < r.list_input_count; ++l) {
                            const auto& list = r.list_inputs[row * r.list_input_count + l].values;
                            std::uint32_t* block = out + r.input_count + l * (list_width + 1);
                            block[0] = static_cast<std::uint32_t>(list.size());
                            for (std::size_t k = 0; k < list.size(); ++k) {
                              block[1 + k] = static_cast<std::uint32_t>(list[k]);
                            }
                          }
                        }
                      });
  mtl::Rc<mtl::Buffer> code = QV_TRY(work.upload(bytes_of(e.code)));
  mtl::Rc<mtl::Buffer> selected = QV_TRY(work.upload(bytes_of(e.selected)));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(e.args.row_count * width));
  work.dispatch(pipelines[ValueKernel::BooleanProgram], {inputs, code, selected, out}, e.args, e.args.row_count);
  return out;
}

}  // namespace

Result<std::vector<ResidentBooleanValue>> device_to_boolean(const tensor::MetalDevice& device,
                                                            const execution::ResidentToBooleanRequest& request,
                                                            const types::CancellationToken& cancel) {
  using Kind = execution::ResidentScalarInput::Kind;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint64_t rows = request.inputs.size();
  if (rows == 0) return std::vector<ResidentBooleanValue>{};
  QV_CHECK(checked_u32(rows, "Metal toBoolean input"));
  std::vector<std::uint8_t> tags(rows);
  std::vector<std::uint32_t> offsets(rows + 1);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto& in = request.inputs[i];
    switch (in.kind) {
      case Kind::Null: tags[i] = 0; break;
      case Kind::Boolean: tags[i] = in.boolean ? 2 : 1; break;
      case Kind::String: tags[i] = 3; break;
      case Kind::Unsupported: tags[i] = 4; break;
    }
    if (in.kind == Kind::String) total += in.text.size();
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return fail(ErrorCode::ResultBudgetExceeded, "Metal toBoolean UTF-8 input exceeds u32 addressing");
    }
    offsets[i + 1] = static_cast<std::uint32_t>(total);
  }
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> tag_buffer = QV_TRY(work.upload(bytes_of(tags)));
  mtl::Rc<mtl::Buffer> offset_buffer = QV_TRY(work.upload(bytes_of(offsets)));
  mtl::Rc<mtl::Buffer> byte_buffer = QV_TRY(work.scratch(std::max<std::uint64_t>(total, 1)));
  auto* text = static_cast<std::byte*>(byte_buffer->contents());
  if (total == 0) text[0] = std::byte{0};
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto& in = request.inputs[i];
    if (in.kind == Kind::String && !in.text.empty()) std::memcpy(text + offsets[i], in.text.data(), in.text.size());
  }
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(rows));
  work.dispatch(pipelines[ValueKernel::ToBoolean], {tag_buffer, offset_buffer, byte_buffer, out}, ToBooleanArgs{rows},
                rows);
  QV_CHECK(work.run());
  const auto* result = static_cast<const std::uint8_t*>(out->contents());
  std::vector<ResidentBooleanValue> values;
  values.reserve(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    values.push_back(QV_TRY(truth_value(result[i], "Metal toBoolean kernel returned an invalid result tag")));
  }
  if (values.size() != rows)
    return fail(ErrorCode::CorruptStorage, "Metal toBoolean kernel returned the wrong row count");
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return values;
}

Result<std::vector<std::int64_t>> device_range_program(const tensor::MetalDevice& device,
                                                       const execution::ResidentRangeProgramRequest& request,
                                                       std::uint64_t value_count,
                                                       const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  // The output holds the header and the values the host counted; the
  // kernel counts them again against that bound.
  const std::uint64_t max_values = value_count;
  if (max_values >= (std::uint64_t{1} << 60)) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal range output length overflow");
  }
  const std::uint64_t words = max_values + 1;
  const std::int64_t input[6] = {request.start,
                                 request.end,
                                 request.step,
                                 request.integer_operands[0] ? 1 : 0,
                                 request.integer_operands[1] ? 1 : 0,
                                 request.integer_operands[2] ? 1 : 0};
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> in = QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(input))));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(words * sizeof(std::int64_t)));
  for (std::uint64_t base = 0; base < words; base += kDispatchThreads) {
    const std::uint64_t count = std::min(kDispatchThreads, words - base);
    work.dispatch(pipelines[ValueKernel::RangeProgram], {in, out}, RangeProgramArgs{max_values, base, count}, count);
  }
  QV_CHECK(work.run());
  const auto* result = static_cast<const std::int64_t*>(out->contents());
  const std::int64_t header = result[0];
  switch (header) {
    case -3: return fail(ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments");
    case -2: return fail(ErrorCode::ResultBudgetExceeded, "range exceeds the query row budget");
    case -1: return fail(ErrorCode::QueryType, "NumberOutOfRange: range step must not be zero");
    default: break;
  }
  if (header < 0) return fail(ErrorCode::CorruptStorage, "Metal range kernel returned an invalid result status");
  if (static_cast<std::uint64_t>(header) != value_count) {
    return fail(ErrorCode::CorruptStorage, "Metal range kernel returned an invalid result shape");
  }
  std::vector<std::int64_t> values(result + 1, result + 1 + header);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return values;
}

Result<execution::ResidentBooleanProgramResult> device_boolean_program(
    const tensor::MetalDevice& device, const execution::ResidentBooleanProgramRequest& request,
    const types::CancellationToken& cancel) {
  execution::ResidentBooleanProgramResult result;
  if (request.row_count == 0) {
    QV_CHECK(request.validate());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    return result;
  }
  const EncodedBooleanProgram e = QV_TRY(encode_boolean_program(request));  // validates
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> rows = QV_TRY(encode_boolean_dispatch(work, pipelines, e));
  QV_CHECK(work.run());
  const std::uint64_t width = std::uint64_t{e.args.output_count} + 1;
  const auto* bytes = static_cast<const std::uint8_t*>(rows->contents());
  // The kept rows in order, then their values, built in parallel.
  std::vector<std::uint32_t> kept;
  for (std::uint64_t row = 0; row < request.row_count; ++row) {
    const std::uint8_t keep = bytes[row * width];
    if (keep > 1) return fail(ErrorCode::CorruptStorage, "resident boolean program returned an invalid value tag");
    if (keep == 1) kept.push_back(static_cast<std::uint32_t>(row));
  }
  result.rows.resize(kept.size());
  std::atomic<bool> invalid{false};
  types::parallel_for(tbb::blocked_range<std::size_t>(0, kept.size(), kRowGrain),
                      [&result, &kept, &invalid, bytes, width](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t k = range.begin(); k != range.end(); ++k) {
                          const std::uint8_t* r = bytes + std::uint64_t{kept[k]} * width;
                          auto& out = result.rows[k];
                          out.reserve(width - 1);
                          for (std::uint64_t o = 1; o < width; ++o) {
                            if (r[o] > 3) invalid.store(true, std::memory_order_relaxed);
                            out.push_back(static_cast<ResidentBooleanValue>(r[o] & 3));
                          }
                        }
                      });
  if (invalid.load()) return fail(ErrorCode::CorruptStorage, "resident boolean program returned an invalid value tag");
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return result;
}

Result<execution::ResidentBooleanProgramResult> device_boolean_aggregate(
    const tensor::MetalDevice& device, const execution::ResidentBooleanAggregateProgramRequest& request,
    const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::vector<std::uint32_t> code = QV_TRY(execution::resident_boolean_aggregate_encoded_code(request));
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  BooleanAggregateArgs args{};
  args.row_count = request.program.row_count;
  args.row_output_count = QV_TRY(checked_u32(request.program.outputs.size(), "Metal Boolean aggregate row outputs"));
  args.reduction_count = QV_TRY(checked_u32(request.reductions.size(), "Metal Boolean aggregate reductions"));
  args.instruction_count = QV_TRY(checked_u32(request.instructions.size(), "Metal Boolean aggregate instructions"));
  args.output_count = QV_TRY(checked_u32(request.outputs.size(), "Metal Boolean aggregate outputs"));
  // No rows: one row whose keep byte is 0, so every reduction sees none.
  mtl::Rc<mtl::Buffer> rows;
  if (request.program.row_count == 0) {
    rows = QV_TRY(work.scratch(std::uint64_t{args.row_output_count} + 1));
    std::memset(rows->contents(), 0, std::uint64_t{args.row_output_count} + 1);
  } else {
    const EncodedBooleanProgram e = QV_TRY(encode_boolean_program(request.program));
    rows = QV_TRY(encode_boolean_dispatch(work, pipelines, e));
  }
  mtl::Rc<mtl::Buffer> code_buffer = QV_TRY(work.upload(bytes_of(code)));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(args.output_count));
  work.dispatch(pipelines[ValueKernel::BooleanGlobalAggregate], {rows, code_buffer, out}, args, 256);
  QV_CHECK(work.run());
  const auto* bytes = static_cast<const std::uint8_t*>(out->contents());
  execution::ResidentBooleanProgramResult result;
  auto& row = result.rows.emplace_back();
  row.reserve(args.output_count);
  for (std::uint32_t o = 0; o < args.output_count; ++o) {
    row.push_back(QV_TRY(truth_value(bytes[o], "resident boolean program returned an invalid value tag")));
  }
  if (row.size() != request.outputs.size()) {
    return fail(ErrorCode::CorruptStorage, "Metal Boolean aggregate kernel returned an invalid final row shape");
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return result;
}

Result<execution::ResidentScalarProgramResult> device_scalar_program(const tensor::MetalDevice& device,
                                                                     const execution::PreparedScalarProgram& program,
                                                                     const types::CancellationToken& cancel) {
  const auto& r = program.request;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::vector<std::uint32_t> words = QV_TRY(r.encoded_program());
  const std::vector<std::uint32_t> tables = QV_TRY(r.encoded_tables());
  ScalarProgramArgs args{};
  args.output_count = QV_TRY(checked_u32(r.outputs.size(), "Metal scalar value program outputs"));
  args.cell_count = QV_TRY(checked_u32(r.cells.size(), "Metal scalar value program cells"));
  args.instruction_count = QV_TRY(checked_u32(r.instructions.size(), "Metal scalar value program instructions"));
  args.map_count = QV_TRY(checked_u32(r.map_entries.size(), "Metal scalar value program map entries"));
  args.list_count = QV_TRY(checked_u32(r.list_entries.size(), "Metal scalar value program list entries"));
  args.offset_count = QV_TRY(checked_u32(r.string_offsets.size(), "Metal scalar value program strings"));
  args.byte_count = QV_TRY(checked_u32(r.string_bytes.size(), "Metal scalar value program string bytes"));
  args.program_word_count = QV_TRY(checked_u32(words.size(), "Metal scalar value program words"));
  args.table_word_count = QV_TRY(checked_u32(tables.size(), "Metal scalar value program table words"));
  args.null_cell = r.null_cell;
  args.false_cell = r.false_cell ? *r.false_cell : 0xffffffffu;
  args.true_cell = r.true_cell ? *r.true_cell : 0xffffffffu;
  for (std::size_t k = 0; k < 8; ++k) {
    std::uint32_t w = 0;
    for (std::size_t b = 0; b < 4; ++b) w |= std::uint32_t{program.metal_receipt_digest[4 * k + b]} << (8 * b);
    args.receipt[k] = w;
  }
  const std::uint64_t total = std::uint64_t{args.output_count} + args.table_word_count + 8;
  if (total >= (std::uint64_t{1} << 32)) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal scalar value tensor contract is invalid");
  }
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> program_buffer = QV_TRY(work.upload(bytes_of(words)));
  mtl::Rc<mtl::Buffer> table_buffer = QV_TRY(work.upload(bytes_of(tables)));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(total * sizeof(std::uint32_t)));
  work.dispatch(pipelines[ValueKernel::ScalarProgram], {program_buffer, table_buffer, out}, args, 256);
  QV_CHECK(work.run());
  const auto* result = static_cast<const std::uint32_t*>(out->contents());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto decoded = QV_TRY(program.decode_materialized_words_for(std::span<const std::uint32_t>(result, total),
                                                              execution::ResidentDeviceCompletion::Metal));
  QV_CHECK(program.validate_for_publication(decoded, 1));
  return decoded;
}

Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> device_value_matrix_pairs(
    const tensor::MetalDevice& device, const execution::ResidentValueMatrixProgram& program,
    const types::CancellationToken& cancel) {
  using K = execution::ResidentValueMatrixValue::Kind;
  QV_CHECK(program.validate());  // 1 to 65535 roots, ordered comparisons, at most 128 cells in all
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint64_t n = program.values.size();
  // Roots are cells 0 to n - 1; a list's elements take consecutive cells
  // and list entries, appended as the lists are met.
  std::vector<std::uint32_t> cells(4 * n, 0);
  std::vector<std::uint32_t> entries;
  std::vector<std::uint8_t> utf8;
  std::vector<std::pair<const execution::ResidentValueMatrixValue*, std::uint32_t>> pending;
  for (std::uint32_t i = 0; i < n; ++i) pending.emplace_back(&program.values[i], i);
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const auto [value, cell] = pending[next];
    std::uint32_t tag = 0, aux = 0;
    std::uint64_t payload = 0;
    switch (value->kind) {
      case K::Null: break;
      case K::Boolean: tag = 1, payload = value->boolean ? 1 : 0; break;
      case K::Integer: tag = 2, payload = static_cast<std::uint64_t>(value->integer); break;
      case K::Float: tag = 3, payload = value->float_bits; break;
      case K::String:
        tag = 4, payload = utf8.size(), aux = static_cast<std::uint32_t>(value->text.size());
        utf8.insert(utf8.end(), value->text.begin(), value->text.end());
        break;
      case K::List: {
        tag = 5, payload = entries.size(), aux = static_cast<std::uint32_t>(value->list.size());
        for (const auto& element : value->list) {
          const auto child = static_cast<std::uint32_t>(cells.size() / 4);
          cells.resize(cells.size() + 4, 0);
          entries.push_back(child);
          pending.emplace_back(&element, child);
        }
        break;
      }
      case K::Map: tag = 6; break;
      case K::Node: tag = 8; break;
      case K::Relationship: tag = 9; break;
      case K::Path: tag = 10; break;
    }
    if (utf8.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(ErrorCode::ResultBudgetExceeded, "resident value matrix UTF-8 offset exceeds u32");
    }
    cells[4 * cell] = tag;
    cells[4 * cell + 1] = static_cast<std::uint32_t>(payload);
    cells[4 * cell + 2] = static_cast<std::uint32_t>(payload >> 32);
    cells[4 * cell + 3] = aux;
  }
  ValueMatrixArgs args{};
  args.pair_count = n * n;
  args.value_count = static_cast<std::uint32_t>(n);
  args.cell_count = static_cast<std::uint32_t>(cells.size() / 4);
  args.list_entry_count = static_cast<std::uint32_t>(entries.size());
  args.utf8_byte_count = static_cast<std::uint32_t>(utf8.size());
  args.comparison = static_cast<std::uint32_t>(program.comparison);
  args.exclude_same_index = program.exclude_same_index ? 1 : 0;
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> cell_buffer = QV_TRY(work.upload(bytes_of(cells)));
  mtl::Rc<mtl::Buffer> entry_buffer = QV_TRY(work.upload(bytes_of(entries)));
  mtl::Rc<mtl::Buffer> utf8_buffer = QV_TRY(work.upload(bytes_of(utf8)));
  mtl::Rc<mtl::Buffer> keep = QV_TRY(work.scratch(args.pair_count));
  work.dispatch(pipelines[ValueKernel::ValueMatrix], {cell_buffer, entry_buffer, utf8_buffer, keep}, args,
                args.pair_count);
  QV_CHECK(work.run());
  const auto* kept = static_cast<const std::uint8_t*>(keep->contents());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint64_t p = 0; p < args.pair_count; ++p) {
    if (kept[p] > 1) return fail(ErrorCode::CorruptStorage, "Metal value matrix kernel returned an invalid keep flag");
    if (kept[p] == 1) pairs.emplace_back(static_cast<std::uint32_t>(p / n), static_cast<std::uint32_t>(p % n));
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return pairs;
}

Result<std::vector<std::uint64_t>> device_binary64_table(const tensor::MetalDevice& device, Binary64Op op,
                                                         std::span<const std::uint64_t> left,
                                                         std::span<const std::uint64_t> right) {
  if (left.size() != right.size()) return fail(ErrorCode::Internal, "binary64 table operands differ in length");
  const std::uint64_t n = left.size();
  if (n == 0) return std::vector<std::uint64_t>{};
  if (n > kDispatchThreads) return fail(ErrorCode::ResultBudgetExceeded, "binary64 table size exceeds u32");
  const MetalValuePipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> a = QV_TRY(work.upload(std::as_bytes(left)));
  mtl::Rc<mtl::Buffer> b = QV_TRY(work.upload(std::as_bytes(right)));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(2 * n * sizeof(std::uint64_t)));
  work.dispatch(pipelines[ValueKernel::Binary64Table], {a, b, out},
                Binary64TableArgs{n, static_cast<std::uint32_t>(op)}, n);
  QV_CHECK(work.run());
  const auto* words = static_cast<const std::uint64_t*>(out->contents());
  return std::vector<std::uint64_t>(words, words + 2 * n);
}

}  // namespace qv::gpu
