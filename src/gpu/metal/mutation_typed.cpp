// Typed SET property intents on the device: the host packs the program and
// the values it reads, the kernel evaluates and decides every SET, and the
// decoder accepts the output only when every word is what the packet
// admits. Nothing here changes the store.

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/metal/prefaulted.h"
#include "gpu/shaders/mutation_pipelines.h"
#include "types/document.h"
#include "types/execution_context.h"
#include "types/first_fault.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentDeviceCompletion;
using execution::ResidentExecutionObligation;
using execution::ResidentExecutionReceipt;
using execution::node_mutation::ResidentMutationIntent;
using execution::node_mutation::ResidentMutationProgram;
using execution::node_mutation::ResidentMutationProgramResult;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using VKind = execution::node_mutation::ResidentMutationValueInstruction::Kind;
using Op = execution::node_mutation::ResidentMutationOperation::Kind;

namespace {

constexpr std::uint64_t kHeaderWords = 9;
constexpr std::uint64_t kIntentWords = 11;
constexpr std::uint64_t kCellWords = 4;
constexpr std::uint64_t kCommandWords = 4, kValueWords = 7;
constexpr std::uint64_t kMaxCommands = 64;
constexpr std::uint64_t kMaxValues = 128;
constexpr std::uint64_t kMaxStringBytes = 4096;
constexpr std::uint64_t kOpConstant = 1, kOpProperty = 2, kOpAdd = 3;
// Rows a block of the gathering takes.
constexpr std::uint64_t kEncodeBlockRows = 16384;
// Below this a packet section is copied: binding its pages in place saves
// nothing there.
constexpr std::uint64_t kInPlaceBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kStatusComplete = 1, kStatusIncompatible = 3, kStatusOverflow = 4, kStatusCapacity = 5;

constexpr std::string_view kHomogeneousReads =
    "Metal mutation property reads require a homogeneous null/Boolean/integer/float/string resident column";
constexpr std::string_view kCarriedConstants =
    "Metal typed mutation constants currently support only null, Boolean, integer, float, and string values";

std::unexpected<types::Error> refused(std::string_view what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal typed mutation does not carry {}", what);
}

std::unexpected<types::Error> corrupt(std::string_view message) {
  return std::unexpected(types::Error(ErrorCode::CorruptStorage, std::string(message)));
}

bool removes(const ResidentMutationProgram& program) {
  for (const auto& c : program.commands)
    if (c.operation.kind == Op::RemoveProperty) return true;
  return false;
}

bool start_node(const execution::ResidentEntityBinding& b) {
  return b.kind == execution::ResidentEntityBinding::Kind::Node &&
         b.node.kind == execution::ResidentNodeBinding::Kind::Start;
}

// A value's four cell words, a string's bytes appended to the pool. The
// constants were admitted before; what is refused here is a value the
// image holds; `removed` marks the value a REMOVE compares with its null.
Result<void> push_cell(const ScalarValue& v, std::vector<std::uint64_t>& out, std::vector<std::uint64_t>& pool,
                       std::uint64_t& longest, bool removed = false) {
  switch (v.kind()) {
    case ValueKind::Null: out.insert(out.end(), {0, 0, 0, 0}); return {};
    case ValueKind::Boolean: out.insert(out.end(), {1, v.as_boolean() ? 1U : 0U, 0, 0}); return {};
    case ValueKind::Integer: out.insert(out.end(), {2, static_cast<std::uint64_t>(v.as_integer()), 0, 0}); return {};
    case ValueKind::Float: out.insert(out.end(), {3, std::bit_cast<std::uint64_t>(v.as_float()), 0, 0}); return {};
    case ValueKind::String: {
      const std::string_view text = v.as_string().view();
      if (text.size() > kMaxStringBytes)
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident string property exceeds the bounded Metal mutation value width");
      out.insert(out.end(), {4, 0, pool.size(), text.size()});
      for (char c : text) pool.push_back(static_cast<std::uint8_t>(c));
      longest = std::max<std::uint64_t>(longest, text.size());
      return {};
    }
    default: break;
  }
  if (removed)
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal static REMOVE effect comparison does not admit this property shape");
  switch (v.kind()) {
    case ValueKind::Date:
    case ValueKind::LocalTime:
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime:
    case ValueKind::ZonedDateTime:
    case ValueKind::Duration:
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal typed SET effect comparison does not admit temporal destination columns");
    default: return fail(ErrorCode::GpuAdmissionFailure, kHomogeneousReads);
  }
}

// The bytes of a text cell are exactly `text`'s: the checks the decode
// would make all pass, and its value would equal `text`.
bool holds_text(const std::uint64_t* it, std::span<const std::uint64_t> arena, std::uint64_t slot,
                std::uint64_t slot_words, const types::SharedText& text) {
  const std::uint64_t payload = it[7], length = it[8];
  if (it[6] != 4 || payload != slot || length != text.size() || length > slot_words || slot > arena.size() ||
      length > arena.size() - slot)
    return false;
  const std::uint8_t* bytes = text.data();
  for (std::uint64_t b = 0; b < length; ++b)
    if (arena[slot + b] != bytes[b]) return false;
  return true;
}

// The value of an intent's cell, checked against its tag. A text equal to
// `shared` (a valid UTF-8 text, or null) is `shared` itself, so a million
// rows set to one text hold one buffer instead of a million copies.
Result<ScalarValue> decoded_value(const std::uint64_t* it, std::span<const std::uint64_t> arena, std::uint64_t slot,
                                  std::uint64_t slot_words, const ScalarValue* shared) {
  if (shared && holds_text(it, arena, slot, slot_words, shared->as_string())) return *shared;
  constexpr std::string_view invalid = "Metal mutation intent has an invalid scalar cell";
  const std::uint64_t tag = it[6], payload = it[7], length = it[8];
  if (tag != 4 && length != 0) return corrupt(invalid);
  switch (tag) {
    case 0:
      if (payload != 0) return corrupt(invalid);
      return ScalarValue::null();
    case 1:
      if (payload > 1) return corrupt(invalid);
      return ScalarValue::boolean(payload == 1);
    case 2: return ScalarValue::integer(static_cast<std::int64_t>(payload));
    case 3: return ScalarValue::float_(std::bit_cast<double>(payload));
    case 4: {
      if (payload != slot || length > slot_words || slot > arena.size() || length > arena.size() - slot)
        return corrupt("Metal mutation string payload is out of bounds");
      std::string text(length, '\0');
      for (std::uint64_t b = 0; b < length; ++b) {
        if (arena[slot + b] > 255) return corrupt("Metal mutation string payload contains a non-byte value");
        text[b] = static_cast<char>(arena[slot + b]);
      }
      if (!types::document::is_valid_utf8(text)) return corrupt("Metal mutation string payload is not UTF-8");
      return ScalarValue::string(text);
    }
    default: return corrupt(invalid);
  }
}

// The same value, bit for bit: what a constant's register must yield.
bool same_bits(const ScalarValue& a, const ScalarValue& b) {
  if (a.kind() == ValueKind::Float && b.kind() == ValueKind::Float)
    return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
  return a == b;
}

// The selection's counts chain into the selected rows: each stage reads
// what the one before kept (the first, the selection's input) and keeps no
// more than it reads, and the last keeps `rows`.
Result<void> check_selection(const ResidentMutationProgram& program, const MetalMutationSelection& selection,
                             std::uint64_t rows) {
  if (selection.stages.size() != program.filter_obligations.size())
    return fail(ErrorCode::Internal, "Metal typed mutation filter counts do not match its filter stages");
  std::uint64_t flowing = selection.input;
  for (const auto& [in, kept] : selection.stages) {
    if (in != flowing || kept > in)
      return fail(ErrorCode::Internal, "Metal typed mutation filter counts do not form one row stream");
    flowing = kept;
  }
  if (flowing != rows) return fail(ErrorCode::Internal, "Metal typed mutation filter counts do not keep its rows");
  return {};
}

}  // namespace

Result<void> admit_metal_typed_mutation(const ResidentMutationProgram& program) {
  if (program.continuation) QV_CHECK(admit_metal_mutation_continuation(*program.continuation));
  if (program.commands.empty() || program.commands.size() > kMaxCommands) return refused("this many commands");
  if (program.values.size() > kMaxValues) return refused("this many values");
  for (const auto& c : program.commands) {
    if (c.operation.kind != Op::SetProperty && c.operation.kind != Op::RemoveProperty)
      return refused("operations other than a property SET or REMOVE");
    if (!start_node(c.operation.target)) return refused("SETs of another entity than the start node");
  }
  if (removes(program) && program.values.size() + 1 > kMaxValues) return refused("this many values");
  for (const auto& v : program.values) {
    switch (v.kind) {
      case VKind::Constant: {
        const ValueKind k = v.constant.kind();
        if (k != ValueKind::Null && k != ValueKind::Boolean && k != ValueKind::Integer && k != ValueKind::Float &&
            k != ValueKind::String)
          return fail(ErrorCode::GpuAdmissionFailure, kCarriedConstants);
        if (k == ValueKind::String && v.constant.as_string().view().size() > kMaxStringBytes)
          return fail(ErrorCode::GpuAdmissionFailure, "string constant exceeds the bounded Metal mutation value width");
        break;
      }
      case VKind::Property:
        if (!start_node(v.binding)) return refused("reads of another entity than the start node");
        break;
      case VKind::Add: break;
      default: return refused("arithmetic other than addition");
    }
  }
  return {};
}

Result<MetalTypedMutationPacket> encode_metal_typed_mutation(const ResidentMutationProgram& program,
                                                             const execution::ResidentReference& image,
                                                             std::span<const std::uint32_t> rows,
                                                             const MetalMutationSelection* selection) {
  QV_CHECK(admit_metal_typed_mutation(program));
  QV_CHECK(program.validate(program.filter_obligations.size()));
  // A REMOVE runs as a SET of null, which changes what a SET of null
  // changes (a value held): one null register past the program's own.
  const bool removing = removes(program);
  const std::uint64_t own_values = program.values.size();
  const std::uint64_t commands = program.commands.size(), values = own_values + (removing ? 1 : 0);
  const std::uint64_t r = rows.size();
  MetalTypedMutationPacket p;
  if (selection) QV_CHECK(check_selection(program, *selection, r));
  else if (!program.filter_obligations.empty())
    return fail(ErrorCode::Internal, "Metal typed mutation has filter stages without their counts");
  p.selection = selection ? *selection : MetalMutationSelection{r, {}};
  // Every row is an attempt of every command; the budget bounds them.
  if (r > std::numeric_limits<std::uint32_t>::max()) return refused("more rows than a u32 source row names");
  if (r * commands > program.max_intents)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation intent budget exceeded");
  const auto value_of = [&](std::uint32_t row, std::uint16_t name) -> Result<ScalarValue> {
    const auto& token = program.property_tokens[name];
    if (!token) return ScalarValue::null();
    return image.mutation_property_value(0, row, *token);
  };
  std::uint64_t longest = 0;
  for (const auto& v : program.values) {
    const ScalarValue none;
    std::vector<std::uint64_t> cell;
    QV_CHECK(push_cell(v.kind == VKind::Constant ? v.constant : none, cell, p.pool, longest));
    const std::uint64_t op = v.kind == VKind::Constant ? kOpConstant : v.kind == VKind::Property ? kOpProperty : kOpAdd;
    if (op == kOpConstant) {
      p.program.push_back(op);
      p.program.insert(p.program.end(), cell.begin(), cell.end());
      p.program.insert(p.program.end(), {0, 0});
    } else if (op == kOpProperty) {
      p.program.insert(p.program.end(), {op, 0, 0, 0, 0, v.property_name, 0});
    } else {
      p.program.insert(p.program.end(), {op, 0, 0, 0, 0, v.left, v.right});
    }
  }
  if (removing) p.program.insert(p.program.end(), {kOpConstant, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint64_t> head;
  for (const auto& c : program.commands) {
    if (c.operation.kind == Op::RemoveProperty)
      head.insert(head.end(), {c.operation.property_name, own_values, 1, own_values});
    else head.insert(head.end(), {c.operation.property_name, c.value_start, c.value_count, c.operation.value});
  }
  p.program.insert(p.program.begin(), head.begin(), head.end());

  const std::uint64_t stride = 1 + kCellWords * (values + commands);
  // Faulted in side by side, in huge pages where granted: the rows are
  // written across the pool, and a packet of 4 KiB pages took a serial
  // unmapping of every page on this thread when it was freed.
  resize_prefaulted(p.inputs, r * stride);
  resize_prefaulted(p.targets, r);
  // The rows are gathered in blocks side by side, each row at its fixed
  // place; a block's texts go to a pool of its own, joined after in block
  // order. The error is the earliest row's, as one pass in order meets it.
  const std::uint64_t blocks = (r + kEncodeBlockRows - 1) / kEncodeBlockRows;
  std::vector<std::vector<std::uint64_t>> pools(blocks);
  std::vector<std::uint64_t> longest_of(blocks, 0);
  std::vector<std::optional<types::Error>> errors(blocks);
  types::FirstFault fault;
  const auto gather = [&](std::uint64_t b) -> Result<void> {
    std::vector<std::uint64_t> cells;
    cells.reserve(stride);
    const std::uint64_t end = std::min(r, (b + 1) * kEncodeBlockRows);
    for (std::uint64_t k = b * kEncodeBlockRows; k < end; ++k) {
      const std::uint32_t row = rows[k];
      const auto id = QV_TRY(image.mutation_target_id(0, row));
      if (!id) return refused("unbound start nodes");
      p.targets[k] = id->second;
      cells.clear();
      cells.push_back(id->second);
      for (const auto& v : program.values) {
        if (v.kind == VKind::Property)
          QV_CHECK(push_cell(QV_TRY(value_of(row, v.property_name)), cells, pools[b], longest_of[b]));
        else cells.insert(cells.end(), {0, 0, 0, 0});
      }
      if (removing) cells.insert(cells.end(), {0, 0, 0, 0});
      for (const auto& c : program.commands)
        QV_CHECK(push_cell(QV_TRY(value_of(row, c.operation.property_name)), cells, pools[b], longest_of[b],
                           c.operation.kind == Op::RemoveProperty));
      std::copy(cells.begin(), cells.end(), p.inputs.begin() + static_cast<std::ptrdiff_t>(k * stride));
    }
    return {};
  };
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t b = range.begin(); b != range.end() && fault.open(b); ++b) {
                          auto done = gather(b);
                          if (!done) {
                            errors[b] = std::move(done.error());
                            fault.note(b);
                          }
                        }
                      });
  if (fault.any()) return std::unexpected(std::move(*errors[fault.at()]));
  // Each block's texts move to their place in the one pool.
  for (std::uint64_t b = 0; b < blocks; ++b) {
    longest = std::max(longest, longest_of[b]);
    if (pools[b].empty()) continue;
    const std::uint64_t base = p.pool.size();
    p.pool.insert(p.pool.end(), pools[b].begin(), pools[b].end());
    const std::uint64_t end = std::min(r, (b + 1) * kEncodeBlockRows);
    for (std::uint64_t k = b * kEncodeBlockRows; k < end; ++k)
      for (std::uint64_t cell = 0; cell < values + commands; ++cell) {
        std::uint64_t* w = p.inputs.data() + k * stride + 1 + kCellWords * cell;
        if (w[0] == 4) w[2] += base;
      }
  }
  auto& a = p.args;
  a.execution_high = program.execution.high;
  a.execution_low = program.execution.low;
  a.row_count = r;
  a.command_count = commands;
  a.value_count = values;
  a.pool_words = p.pool.size();
  a.input_words = p.inputs.size();
  a.program_words = p.program.size();
  a.slot_words = longest;
  // Bounded above: rows below 2^32, at most 64 commands, slots of at most
  // 4096 words.
  a.output_words = kHeaderWords + 2 * commands + r * commands * (kIntentWords + longest);
  return p;
}

namespace {

// The buffers the kernel reads hold exactly the words its arguments name,
// and those follow the layout: the kernel bounds its reads by the
// arguments alone.
Result<void> check_typed_contract(const MetalTypedMutationPacket& packet) {
  const auto& a = packet.args;
  const std::uint64_t stride = 1 + kCellWords * (a.value_count + a.command_count);
  const bool ok = a.command_count >= 1 && a.command_count <= kMaxCommands && a.value_count <= kMaxValues &&
                  a.row_count <= std::numeric_limits<std::uint32_t>::max() && a.slot_words <= kMaxStringBytes &&
                  packet.inputs.size() == a.input_words && packet.pool.size() == a.pool_words &&
                  packet.program.size() == a.program_words && a.input_words == a.row_count * stride &&
                  a.program_words == a.command_count * kCommandWords + a.value_count * kValueWords &&
                  a.output_words == kHeaderWords + 2 * a.command_count +
                                        a.row_count * a.command_count * (kIntentWords + a.slot_words);
  if (!ok) return fail(ErrorCode::Internal, "Metal typed mutation tensor contract is invalid");
  return {};
}

// The words of `v`, which the kernel only reads, bound in place over the
// whole pages that hold them (the packet outlives the run), so a large
// packet is not copied into scratch first; a copy where the device refuses
// the span.
template <typename Words>
Result<BoundColumn> read_only_words(DeviceWork& work, const Words& v) {
  if (v.size() * 8 >= kInPlaceBytes)
    if (auto bound = host_pages(work.device(), v.data(), 8 * v.size(), v.size())) return std::move(*bound);
  mtl::Rc<mtl::Buffer> b = QV_TRY(work.scratch(8 * std::max<std::size_t>(v.size(), 1)));
  if (!v.empty()) std::memcpy(b->contents(), v.data(), 8 * v.size());
  return BoundColumn{std::move(b), 0, v.size()};
}

// Runs the kernel over the packet in `work`: the output's words stay in
// the returned scratch buffer for as long as `work` lives. The packets go
// through pooled scratch, whose pages an earlier run touched already.
Result<mtl::Rc<mtl::Buffer>> run_typed_kernel(DeviceWork& work, const MetalTypedMutationPacket& packet) {
  QV_CHECK(check_typed_contract(packet));
  auto pipelines = shaders::metal_mutation_pipelines(work.device());
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  const BoundColumn inputs = QV_TRY(read_only_words(work, packet.inputs));
  const BoundColumn pool = QV_TRY(read_only_words(work, packet.pool));
  const BoundColumn program = QV_TRY(read_only_words(work, packet.program));
  const mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(8 * packet.args.output_words));
  const mtl::Rc<mtl::Buffer> statuses = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(packet.args.row_count, 1)));
  work.dispatch((*pipelines)[shaders::MutationKernel::TypedIntents], {inputs, pool, program, output, statuses},
                packet.args, std::max<std::uint64_t>(packet.args.row_count, 1));
  work.dispatch((*pipelines)[shaders::MutationKernel::TypedClose], {output, statuses}, packet.args, 1, 1);
  QV_CHECK(work.run());
  return output;
}

std::span<const std::uint64_t> words_of(const mtl::Rc<mtl::Buffer>& output, std::uint64_t words) {
  return {static_cast<const std::uint64_t*>(output->contents()), static_cast<std::size_t>(words)};
}

}  // namespace

Result<std::vector<std::uint64_t>> run_metal_typed_mutation(const tensor::MetalDevice& device,
                                                            const MetalTypedMutationPacket& packet) {
  DeviceWork work(device);
  const mtl::Rc<mtl::Buffer> output = QV_TRY(run_typed_kernel(work, packet));
  const auto words = words_of(output, packet.args.output_words);
  return std::vector<std::uint64_t>(words.begin(), words.end());
}

namespace {

Result<ResidentMutationProgramResult> decode_typed(const ResidentMutationProgram& program,
                                                   const MetalTypedMutationPacket& packet,
                                                   std::span<const std::uint64_t> output,
                                                   std::vector<ResidentMutationIntent> sized);

}  // namespace

Result<ResidentMutationProgramResult> run_and_decode_metal_typed_mutation(const tensor::MetalDevice& device,
                                                                          const ResidentMutationProgram& program,
                                                                          const MetalTypedMutationPacket& packet,
                                                                          const types::CancellationToken& cancel) {
  QV_CHECK(check_typed_contract(packet));
  DeviceWork work(device);
  // The decoded intents' room (over 100 MB for a million) is sized on a
  // task of the pool while the kernels run: the kernel that closes the run
  // is one thread, so a core is idle there, and the constructing is off
  // this thread. The task ends before the run's result is read or dropped.
  std::vector<ResidentMutationIntent> intents;
  Result<mtl::Rc<mtl::Buffer>> output = fail(ErrorCode::Internal, "Metal typed mutation did not run");
  {
    types::TaskGroup sizing;
    sizing.run([&] { resize_prefaulted(intents, packet.args.row_count * packet.args.command_count); });
    output = run_typed_kernel(work, packet);
    sizing.wait();
  }
  if (!output) return std::unexpected(std::move(output.error()));
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return decode_typed(program, packet, words_of(*output, packet.args.output_words), std::move(intents));
}

Result<ResidentMutationProgramResult> decode_metal_typed_mutation(const ResidentMutationProgram& program,
                                                                  const MetalTypedMutationPacket& packet,
                                                                  std::span<const std::uint64_t> output) {
  return decode_typed(program, packet, output, {});
}

namespace {

// The output decoded into `sized`, the intents' room when its size is the
// run's capacity (else it is sized here).
Result<ResidentMutationProgramResult> decode_typed(const ResidentMutationProgram& program,
                                                   const MetalTypedMutationPacket& packet,
                                                   std::span<const std::uint64_t> output,
                                                   std::vector<ResidentMutationIntent> sized) {
  const auto& a = packet.args;
  const std::uint64_t commands = program.commands.size();
  const std::uint64_t r = a.row_count;
  if (a.command_count != commands || packet.targets.size() != r)
    return fail(ErrorCode::Internal, "Metal typed mutation packet does not match its program");
  QV_CHECK(check_selection(program, packet.selection, r));
  if (output.size() < kHeaderWords || output.size() < a.output_words)
    return corrupt("Metal typed mutation output is truncated");
  if (output.size() != a.output_words) return corrupt("Metal mutation output has inconsistent typed section lengths");
  if (output[0] != kMutationTypedMagic || output[5] != program.execution.high || output[6] != program.execution.low ||
      output[7] != 2 || output[3] != r || output[4] != commands)
    return corrupt("Metal typed mutation output has an invalid execution header");
  switch (output[1]) {
    case kStatusComplete: break;
    // What the device does not compute is the host's to answer.
    case kStatusIncompatible:
      return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation expression encountered incompatible value types");
    case kStatusOverflow:
      return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation arithmetic overflowed its bounded scalar domain");
    case kStatusCapacity:
      return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation value exceeded its admitted device arena");
    default: return corrupt("Metal mutation kernel rejected its typed packet shape");
  }
  const std::uint64_t capacity = r * commands;
  if (output[8] != capacity || output[2] != capacity)
    return corrupt("Metal mutation output exceeded its intent capacity");
  const std::uint64_t intent_base = kHeaderWords + 2 * commands;
  const std::uint64_t arena_base = intent_base + capacity * kIntentWords;
  const std::span<const std::uint64_t> arena = output.subspan(arena_base);

  ResidentMutationProgramResult out;
  out.execution = program.execution;
  out.intents = std::move(sized);
  // Over 100 MB for a million intents: their first touch on this thread was
  // most of the decode's time.
  if (out.intents.size() != capacity) {
    out.intents.clear();
    resize_prefaulted(out.intents, capacity);
  }
  // The commands whose value is a text constant: each block decodes their
  // cells into one copy of its own (shared by no other thread, so its
  // count is not contended), not a fresh buffer per row.
  std::vector<std::uint8_t> text_constant(commands, 0);
  bool any_text_constant = false;
  for (std::uint64_t c = 0; c < commands; ++c) {
    const auto& command = program.commands[c];
    if (command.operation.kind == Op::RemoveProperty || command.operation.value >= program.values.size()) continue;
    const auto& value = program.values[command.operation.value];
    if (value.kind == VKind::Constant && value.constant.kind() == ValueKind::String &&
        !value.constant.as_string().empty() && types::document::is_valid_utf8(value.constant.as_string().view()))
      text_constant[c] = 1;
    any_text_constant = any_text_constant || text_constant[c];
  }
  // Intent i fills its own place; the intents are checked in blocks side by
  // side, and the error is the earliest intent's. `shared` is the block's
  // copies of the text constants, by command (none for the others).
  const auto decode = [&](std::uint64_t i, const ScalarValue* shared) -> Result<void> {
    const std::uint64_t* it = output.data() + intent_base + i * kIntentWords;
    const std::uint64_t row = i / commands, c = i % commands;
    const auto& command = program.commands[c];
    if (it[9] > 1) return corrupt("Metal mutation intent has an invalid typed effect status");
    if (it[10] != 1 || it[4] != 4) return corrupt("Metal mutation intent has an incomplete typed action status");
    // The words' own ranges first, then what this row and command must be.
    if (it[0] > 0xFFFFFFFFULL) return corrupt("Metal mutation source row exceeds u32");
    if (it[1] > 0xFFFF) return corrupt("Metal mutation command index exceeds u16");
    if (it[2] > 1) return corrupt("Metal mutation intent has an unknown target kind");
    if (it[5] > 0xFFFF) return corrupt("Metal mutation property name exceeds u16");
    if (it[0] != row || it[1] != c || it[2] != 0 || it[3] != packet.targets[row] ||
        it[5] != command.operation.property_name)
      return corrupt("Metal mutation intent does not answer its row and command");
    ResidentMutationIntent& intent = out.intents[i];
    intent.row = static_cast<std::uint32_t>(row);
    intent.command = static_cast<std::uint16_t>(c);
    intent.target = it[3];
    intent.effect = it[9] == 1;
    intent.action.kind = command.operation.kind;
    intent.action.property_name = command.operation.property_name;
    intent.action.property = program.property_tokens[command.operation.property_name];
    const ScalarValue* text = shared && text_constant[c] ? shared + c : nullptr;
    ScalarValue value = QV_TRY(decoded_value(it, arena, i * a.slot_words, a.slot_words, text));
    if (command.operation.kind == Op::RemoveProperty) {
      // The removal's null register; the intent carries no value.
      if (!value.is_null()) return corrupt("Metal mutation intent does not carry its constant");
      return {};
    }
    intent.action.value = std::move(value);
    const auto& result = program.values[command.operation.value];
    if (result.kind == VKind::Constant && !same_bits(intent.action.value, result.constant))
      return corrupt("Metal mutation intent does not carry its constant");
    return {};
  };
  types::FirstFault fault;
  // Each range counts its commands' effects and adds them once at its end.
  std::vector<std::atomic<std::uint64_t>> effect_counts(commands);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, capacity, kEncodeBlockRows),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        std::vector<std::uint64_t> own(commands, 0);
                        std::vector<ScalarValue> shared;
                        if (any_text_constant) {
                          shared.resize(commands);
                          for (std::uint64_t c = 0; c < commands; ++c)
                            if (text_constant[c])
                              shared[c] = ScalarValue::string(types::SharedText::copy_of(
                                  program.values[program.commands[c].operation.value].constant.as_string().view()));
                        }
                        const ScalarValue* copies = shared.empty() ? nullptr : shared.data();
                        for (std::uint64_t i = range.begin(); i != range.end() && fault.open(i); ++i) {
                          if (!decode(i, copies)) {
                            fault.note(i);
                            return;
                          }
                          own[i % commands] += out.intents[i].effect ? 1 : 0;
                        }
                        for (std::uint64_t c = 0; c < commands; ++c)
                          if (own[c] != 0) effect_counts[c].fetch_add(own[c], std::memory_order_relaxed);
                      });
  // The earliest fault's error, met again at its one place.
  if (fault.any()) return std::unexpected(decode(fault.at(), nullptr).error());
  std::vector<std::uint64_t> effects(commands, 0);
  for (std::uint64_t c = 0; c < commands; ++c) effects[c] = effect_counts[c].load(std::memory_order_relaxed);
  for (std::uint64_t c = 0; c < commands; ++c)
    if (output[kHeaderWords + 2 * c] != r || output[kHeaderWords + 2 * c + 1] != effects[c])
      return corrupt("Metal mutation output has an invalid effect/intent cardinality");

  // The receipts in the program's order: the selection and its filter
  // stages, each semantic value once per attempt, then per command its RHS
  // and effect.
  const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t outs) {
    out.receipts.push_back({program.execution, o, in, outs, ResidentDeviceCompletion::Metal});
  };
  receipt(program.selection_obligation, packet.selection.input, r);
  for (std::size_t k = 0; k < program.filter_obligations.size(); ++k)
    receipt(program.filter_obligations[k], packet.selection.stages[k].first, packet.selection.stages[k].second);
  std::size_t expression = 0;
  for (const auto& command : program.commands)
    for (std::size_t j = command.value_start; j < std::size_t{command.value_start} + command.value_count; ++j)
      if (program.values[j].semantic()) receipt(program.expression_obligations.at(expression++), r, r);
  for (std::uint64_t c = 0; c < commands; ++c) {
    receipt(program.commands[c].rhs_obligation, r, r);
    receipt(program.commands[c].effect_obligation, r, effects[c]);
  }
  return out;
}

}  // namespace

Result<ResidentMutationProgramResult> execute_metal_typed_mutation(const tensor::MetalDevice& device,
                                                                   const execution::ResidentReference& image,
                                                                   const ResidentMutationProgram& program,
                                                                   std::span<const std::uint32_t> rows,
                                                                   const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const MetalTypedMutationPacket packet = QV_TRY(encode_metal_typed_mutation(program, image, rows));
  return run_and_decode_metal_typed_mutation(device, program, packet, cancel);
}

}  // namespace qv::gpu
