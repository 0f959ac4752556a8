#include "gpu/metal/procedure_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "execution/result/value.h"
#include "gpu/metal/device_frame.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu {

using execution::ResidentProcedureTableColumnView;
using execution::ResidentProcedureTableSelection;
using shaders::SortKernel;
using tensor::DType;
using tensor::Tensor;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// Argument records as the kernels declare them.
struct MatchArgs {
  std::uint32_t row_count, input_count, descriptor_base, descriptor_words, packet_words, arena_bytes;
};
static_assert(sizeof(MatchArgs) == 24);
struct PublishArgs {
  std::uint32_t row_count, selected_count, maximum_output_rows, output_header_words, packet_words;
};
static_assert(sizeof(PublishArgs) == 20);

constexpr std::uint64_t kStatusSuccess = 1;
constexpr std::uint64_t kPhaseComplete = 1;
constexpr std::uint64_t kCompletedByMetal = 2;

auto cancelled() { return fail(ErrorCode::Cancelled, "GPU operation cancelled"); }

// The packet's words, written in place: where the packet is laid out
// (the device's buffer itself) is given once its size is known.
struct WordCursor {
  std::uint64_t* words = nullptr;
  std::uint64_t size = 0;
  // Appends the elements as words and returns where they begin.
  template <typename T>
  std::uint64_t push(std::span<const T> values) {
    const std::uint64_t at = size;
    std::uint64_t* out = words + at;
    const T* in = values.data();
    for (std::size_t k = 0; k < values.size(); ++k) {
      if constexpr (std::is_same_v<T, std::int64_t>) {
        out[k] = std::bit_cast<std::uint64_t>(in[k]);
      } else {
        out[k] = static_cast<std::uint64_t>(in[k]);
      }
    }
    size += values.size();
    return at;
  }
};

// The words the inputs' columns add to the packet.
std::uint64_t column_words(const ResidentProcedureTableColumnView& c) {
  using T = ResidentProcedureTableColumnView::Type;
  switch (c.type) {
    case T::Number: return c.validity.size() + c.kinds.size() + c.integers.size() + c.floats.size();
    case T::String: return c.validity.size() + c.offsets.size();
    default: return c.validity.size() + c.booleans.size() + c.integers.size() + c.floats.size();
  }
}

void push_arena(std::vector<std::uint8_t>& arena, const void* bytes, std::size_t size) {
  if (size == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  arena.insert(arena.end(), p, p + size);
}

std::uint64_t word_at(std::span<const std::uint8_t> bytes, std::uint64_t word) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + word * 8, 8);
  return v;
}

std::array<std::uint64_t, 4> lanes(const std::array<std::uint8_t, 32>& fingerprint) {
  std::array<std::uint64_t, 4> out{};
  std::memcpy(out.data(), fingerprint.data(), 32);
  return out;
}

// Lays the packet out into the words `place(n)` gives for its n words, and
// the arena; returns the arena's recorded length.
template <typename Place>
Result<std::uint64_t> encode_packet(const ResidentProcedureTableSelection& request, Place&& place,
                                    std::vector<std::uint8_t>& arena_out) {
  const std::uint64_t inputs = request.input_columns.size();
  std::uint64_t descriptor_words = 0;
  if (__builtin_mul_overflow(inputs, kProcedureTableDescriptorWords, &descriptor_words)) {
    return fail(ErrorCode::Internal, "procedure-table descriptor size overflow");
  }
  std::uint64_t data_start = 0;
  if (__builtin_add_overflow(descriptor_words, kProcedureTableHeaderWords, &data_start)) {
    return fail(ErrorCode::Internal, "procedure-table descriptor boundary overflow");
  }
  const auto& o = request.obligation;
  if (o.kind != execution::ResidentObligationKind::Procedure ||
      o.scope.kind != execution::ResidentObligationScope::Kind::Expression || o.scope.index != 0xFFFF) {
    return fail(ErrorCode::GpuAdmissionFailure, "procedure-table request has an unsupported Metal obligation");
  }
  if (request.arguments.size() != inputs) {
    return fail(ErrorCode::Internal, "procedure-table request pairs {} input fields with {} arguments", inputs,
                request.arguments.size());
  }
  if (request.output_capacity > request.row_count) {
    return fail(ErrorCode::ResultBudgetExceeded,
                "procedure-table output capacity exceeds its immutable source cardinality");
  }
  std::uint64_t total = data_start, arena = 0;
  for (std::uint64_t i = 0; i < inputs; ++i) {
    const std::uint32_t index = request.input_columns[i];
    if (index >= request.columns.size()) continue;
    total += column_words(request.columns[index]);
    arena += request.columns[index].bytes.size();
    if (const auto* s = request.arguments[i].as_scalar(); s && s->kind() == types::ValueKind::String) {
      arena += s->as_string().size();
    }
  }
  std::uint64_t* p = QV_TRY(place(total));
  std::fill(p, p + data_start, std::uint64_t{0});
  WordCursor cursor{p, data_start};
  std::vector<std::uint8_t>& out_arena = arena_out;
  out_arena.clear();
  out_arena.reserve(std::max<std::uint64_t>(arena, 1));
  p[0] = kProcedureTableAbi;
  p[2] = request.execution.high;
  p[3] = request.execution.low;
  p[4] = std::uint64_t{request.row_count} | (inputs << 32);
  p[5] = request.output_capacity;
  p[6] = o.id;
  p[7] = execution::kProcedureTableObligationMetadata;
  const auto table = lanes(request.table_fingerprint);
  const auto digest = lanes(request.request_fingerprint);
  for (std::size_t k = 0; k < 4; ++k) {
    p[8 + k] = table[k];
    p[12 + k] = digest[k];
  }
  p[16] = kProcedureTableDescriptorWords;
  using T = ResidentProcedureTableColumnView::Type;
  for (std::uint64_t i = 0; i < inputs; ++i) {
    const std::uint32_t index = request.input_columns[i];
    if (index >= request.columns.size()) {
      return fail(ErrorCode::CorruptStorage, "procedure-table input column disappeared during Metal encoding");
    }
    const ResidentProcedureTableColumnView& c = request.columns[index];
    if (!execution::procedure_table_column_shaped(c, request.row_count)) {
      return fail(ErrorCode::CorruptStorage, "procedure-table input column does not hold one entry a row");
    }
    std::array<std::uint64_t, kProcedureTableDescriptorWords> d{};
    d[0] = static_cast<std::uint64_t>(c.type);
    d[1] = cursor.push(c.validity);
    switch (c.type) {
      case T::Boolean: d[2] = cursor.push(c.booleans); break;
      case T::Integer: d[2] = cursor.push(c.integers); break;
      case T::Float: d[2] = cursor.push(c.floats); break;
      case T::Number:
        d[2] = cursor.push(c.kinds);
        d[3] = cursor.push(c.integers);
        d[4] = cursor.push(c.floats);
        break;
      case T::String:
        d[2] = cursor.push(c.offsets);
        d[5] = out_arena.size();
        push_arena(out_arena, c.bytes.data(), c.bytes.size());
        break;
    }
    const types::ScalarValue* s = request.arguments[i].as_scalar();
    if (!s) return fail(ErrorCode::QueryType, "procedure-table Metal request contains a non-scalar argument");
    switch (s->kind()) {
      case types::ValueKind::Null: break;
      case types::ValueKind::Boolean:
        d[6] = 1;
        d[7] = s->as_boolean() ? 1 : 0;
        break;
      case types::ValueKind::Integer:
        d[6] = 2;
        d[7] = std::bit_cast<std::uint64_t>(s->as_integer());
        break;
      case types::ValueKind::Float:
        d[6] = 3;
        d[7] = std::bit_cast<std::uint64_t>(s->as_float());
        break;
      case types::ValueKind::String: {
        const auto bytes = s->as_string().span();
        d[6] = 4;
        d[7] = out_arena.size();
        d[8] = bytes.size();
        push_arena(out_arena, bytes.data(), bytes.size());
        break;
      }
      default: return fail(ErrorCode::QueryType, "procedure-table Metal request contains a non-scalar argument");
    }
    std::copy(d.begin(), d.end(), p + kProcedureTableHeaderWords + 10 * i);
  }
  if (cursor.size != total) return fail(ErrorCode::Internal, "procedure-table packet layout lost its size");
  const std::uint64_t recorded = out_arena.size();
  if (out_arena.empty()) out_arena.push_back(0);
  return recorded;
}

}  // namespace

Result<ProcedureTablePacket> encode_procedure_table_packet(const ResidentProcedureTableSelection& request) {
  ProcedureTablePacket out;
  out.arena_bytes = QV_TRY(encode_packet(
      request,
      [&](std::uint64_t n) -> Result<std::uint64_t*> {
        out.words.resize(n);
        return out.words.data();
      },
      out.arena));
  return out;
}

Result<std::vector<std::uint32_t>> decode_procedure_table_publication(std::span<const std::uint8_t> publication,
                                                                      const ResidentProcedureTableSelection& request,
                                                                      std::uint64_t selected) {
  const std::uint64_t capacity = request.output_capacity;
  if (publication.size() != kProcedureTablePublicationHeaderWords * 8 + 4 * capacity) {
    return fail(ErrorCode::CorruptStorage, "native Metal procedure-table publication has the wrong length");
  }
  const auto w = [&](std::uint64_t k) { return word_at(publication, k); };
  const std::uint64_t status = w(1) & 0xFFFFFFFFULL, phase = w(1) >> 32;
  if (status != kStatusSuccess || phase != kPhaseComplete) {
    return fail(ErrorCode::CorruptStorage, "native Metal procedure-table publication failed with status {} at phase {}",
                status, phase);
  }
  const std::uint64_t metadata = execution::kProcedureTableObligationMetadata;
  const std::uint64_t rows = request.row_count, id = request.obligation.id;
  const std::uint64_t high = request.execution.high, low = request.execution.low;
  if (w(0) != kProcedureTableAbi || w(2) != high || w(3) != low || w(4) != rows || w(5) != selected ||
      w(6) != capacity || w(7) != id || w(8) != metadata) {
    return fail(ErrorCode::CorruptStorage, "native Metal procedure-table publication changed its execution metadata");
  }
  const auto table = lanes(request.table_fingerprint);
  const auto digest = lanes(request.request_fingerprint);
  for (std::uint64_t k = 0; k < 4; ++k) {
    if (w(9 + k) != table[k]) {
      return fail(ErrorCode::CorruptStorage, "native Metal procedure-table publication changed the table fingerprint");
    }
  }
  for (std::uint64_t k = 0; k < 4; ++k) {
    if (w(13 + k) != digest[k]) {
      return fail(ErrorCode::CorruptStorage,
                  "native Metal procedure-table publication changed the request fingerprint");
    }
  }
  if (w(17) != high || w(18) != low || w(19) != id || w(20) != metadata || w(21) != rows || w(22) != selected ||
      w(23) != kCompletedByMetal) {
    return fail(ErrorCode::CorruptStorage,
                "native Metal procedure-table publication returned a forged completion receipt");
  }
  if (selected > capacity) {
    return fail(ErrorCode::CorruptStorage, "native Metal procedure-table publication changed its execution metadata");
  }
  std::vector<std::uint32_t> out(selected);
  if (selected != 0) {
    std::memcpy(out.data(), publication.data() + kProcedureTablePublicationHeaderWords * 8, 4 * selected);
  }
  return out;
}

Result<execution::ResidentProcedureTableSelected> execute_metal_procedure_table(
    const tensor::MetalDevice& device, const ResidentProcedureTableSelection& request,
    const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return cancelled();
  // The packet is laid out in the device's buffer itself.
  std::optional<Tensor> placed;
  std::vector<std::uint8_t> arena_bytes;
  const std::uint64_t recorded = QV_TRY(encode_packet(
      request,
      [&](std::uint64_t n) -> Result<std::uint64_t*> {
        if (n > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "procedure-table packet exceeds u32 words");
        placed = QV_TRY(device_column(device, n, DType::I64, "quorvanta procedure-table packet"));
        auto read = placed->storage_and_layout();
        const auto& m = std::get<tensor::MetalStorage>(read.storage);
        return static_cast<std::uint64_t*>(m.buffer->contents());
      },
      arena_bytes));
  if (recorded > UINT32_MAX) {
    return fail(ErrorCode::ResultBudgetExceeded, "procedure-table arena exceeds u32 bytes");
  }
  const auto set = QV_TRY(frame::lift(shaders::metal_sort_pipelines(device)));
  const Tensor& words = *placed;
  const auto packet_words = static_cast<std::uint32_t>(words.elem_count());
  const Tensor arena =
      QV_TRY(upload_column<std::uint8_t>(device, arena_bytes, DType::U8, "quorvanta procedure-table arena"));
  const std::uint32_t rows = request.row_count;
  const auto inputs = static_cast<std::uint32_t>(request.input_columns.size());
  std::uint64_t selected = 0;
  std::optional<Tensor> positions;
  if (rows != 0) {
    const Tensor mask = QV_TRY(device_column(device, rows, DType::U8, "quorvanta procedure-table match mask"));
    const MatchArgs args{rows,
                         inputs,
                         static_cast<std::uint32_t>(kProcedureTableHeaderWords),
                         static_cast<std::uint32_t>(kProcedureTableDescriptorWords),
                         packet_words,
                         static_cast<std::uint32_t>(recorded)};
    frame::Encoding match(device);
    match.dispatch(set[SortKernel::ProcedureTableMatch], {words, arena, mask}, args, frame::groups_of(rows, 256));
    QV_CHECK(match.commit());
    positions =
        QV_TRY(selected_positions_with_deadline(mask, rows, tensor::Device::metal(device), cancel, std::nullopt));
    selected = positions->elem_count();
  }
  if (selected > request.output_capacity) {
    return fail(ErrorCode::ResultBudgetExceeded,
                "native Metal procedure-table selection exceeded its admitted output capacity");
  }
  if (selected == 0) {
    const std::uint32_t zero = 0;
    positions = QV_TRY(upload_column<std::uint32_t>(device, std::span(&zero, 1), DType::U32,
                                                    "quorvanta procedure-table selected rows"));
  }
  const std::uint64_t capacity = request.output_capacity;
  const Tensor block = QV_TRY(device_column(device, kProcedureTablePublicationHeaderWords * 8 + 4 * capacity, DType::U8,
                                            "quorvanta procedure-table publication"));
  const PublishArgs args{rows, static_cast<std::uint32_t>(selected), request.output_capacity,
                         static_cast<std::uint32_t>(kProcedureTablePublicationHeaderWords), packet_words};
  frame::Encoding publish(device);
  publish.dispatch(set[SortKernel::ProcedureTablePublish], {words, *positions, block}, args, 1, 1);
  QV_CHECK(publish.commit());
  const std::vector<std::uint8_t> bytes = QV_TRY(read_column<std::uint8_t>(block));
  if (cancel.is_cancelled()) return cancelled();
  execution::ResidentProcedureTableSelected out;
  out.rows = QV_TRY(decode_procedure_table_publication(bytes, request, selected));
  out.receipt = {request.execution, request.obligation, rows, selected, execution::ResidentDeviceCompletion::Metal};
  return out;
}

}  // namespace qv::gpu
