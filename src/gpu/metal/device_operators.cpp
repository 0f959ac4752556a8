#include "gpu/metal/device_operators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "execution/backend/sort_scratch.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_frame.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/metal_backend.h"
#include "types/float_bits.h"

namespace qv::gpu {

using execution::ResidentGroup;
using execution::ResidentGroupAggregate;
using execution::ResidentJoinPair;
using shaders::SortKernel;
using tensor::DType;
using tensor::Tensor;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// The stream's row for "no node" (an OPTIONAL miss): its values are null.
constexpr std::uint32_t kNullRow = 0xFFFFFFFFu;

types::Error cancelled() { return execution::backend_cancelled(); }

types::Error shape_overflow() {
  return types::Error(ErrorCode::ResultBudgetExceeded, "device operator scratch shape overflow");
}

Result<const GpuResident*> image_of(const DeviceOperatorScope& scope) {
  if (scope.image == nullptr) return fail(project_not_metal_resident(scope.project));
  return scope.image.get();
}

Result<shaders::MetalSortPipelines> pipelines(const tensor::MetalDevice& device) {
  return frame::lift(shaders::metal_sort_pipelines(device));
}

// An integer property's device column as the host reference reads it: none
// where every row reads as null (no column, or one of mixed types), an
// error for a column of another kind.
Result<const IntegerColumn*> integer_column_of(const GpuResident& image, types::PropertyId p) {
  const UploadedPropertyColumns& t = image.node_properties;
  if (t.mixed.contains(p)) return static_cast<const IntegerColumn*>(nullptr);
  if (auto it = t.integers.find(p); it != t.integers.end()) return &it->second;
  const bool other = t.booleans.contains(p) || t.floats.contains(p) || t.strings.contains(p) || t.dates.contains(p) ||
                     t.local_times.contains(p) || t.zoned_times.contains(p) || t.local_date_times.contains(p) ||
                     t.zoned_date_times.contains(p) || t.durations.contains(p) || t.lists.contains(p) ||
                     t.maps.contains(p) || t.bytes.contains(p) || t.composite_properties.contains(p);
  if (other) return fail(ErrorCode::QueryType, "resident property is not an integer column");
  return static_cast<const IntegerColumn*>(nullptr);
}

Result<void> check_rows(const GpuResident& image, std::span<const std::uint32_t> rows) {
  for (std::uint32_t row : rows) {
    if (row != kNullRow && row >= image.node_count)
      return fail(ErrorCode::QueryType, "resident integer operator row is out of bounds");
  }
  return {};
}

struct IntegerRead {
  const IntegerColumn* column = nullptr;
};

// The checks of an integer read, in the host reference's order: the
// column's kind, then the rows.
Result<IntegerRead> check_integer_read(const GpuResident& image, std::span<const std::uint32_t> rows,
                                       types::PropertyId p) {
  const IntegerColumn* column = QV_TRY(integer_column_of(image, p));
  IntegerRead read{column};
  QV_CHECK(check_rows(image, rows));
  return read;
}

struct Nullable {
  Tensor values;    // i64
  Tensor validity;  // u8
};

struct PropertyGatherArgs {
  std::uint64_t row_count, value_count, validity_count;
};

// The values at the rows (n >= 1) and their 0/1 validity.
Result<Nullable> gather_integers(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set,
                                 const IntegerRead& read, std::span<const std::uint32_t> rows) {
  const std::uint64_t n = rows.size();
  const Tensor uploaded = QV_TRY(upload_column(device, rows, DType::U32, "quorvanta operator rows"));
  Tensor gathered = QV_TRY(device_column(device, n, DType::I64, "quorvanta operator values"));
  Tensor gathered_validity = QV_TRY(device_column(device, n, DType::U8, "quorvanta operator validity"));
  Nullable out{std::move(gathered), std::move(gathered_validity)};
  const IntegerColumn* c = read.column;
  // A column without values or validity reads as null everywhere; the
  // kernel still needs a buffer bound at each index.
  const Tensor& placeholder = out.values;
  const bool has_values = c != nullptr && c->values && c->validity;
  const Tensor& values = has_values ? *c->values : placeholder;
  const Tensor& validity = has_values ? *c->validity : out.validity;
  const PropertyGatherArgs args{n, has_values ? values.elem_count() : 0, has_values ? validity.elem_count() : 0};
  frame::Encoding e(device);
  e.dispatch(set[SortKernel::GatherIntegerProperty],
             {frame::Operand(uploaded), frame::Operand(values), frame::Operand(validity), frame::Operand(out.values),
              frame::Operand(out.validity)},
             args, frame::groups_of(n, 256));
  QV_CHECK(e.commit());
  return out;
}

template <typename T>
Result<T> read_one(const Tensor& column, std::uint64_t index) {
  auto one = column.narrow(0, index, 1);
  if (!one) return fail(tensor::tensor_error(one.error()));
  const std::vector<T> words = QV_TRY(read_column<T>(*one));
  if (words.size() != 1) return fail(ErrorCode::Internal, "device column read back no element");
  return words[0];
}

// The first `count` positions of an order as u32 stream positions.
Result<std::vector<std::uint32_t>> stream_positions(const Tensor& positions, std::uint64_t count) {
  auto first = positions.narrow(0, 0, count);
  if (!first) return fail(tensor::tensor_error(first.error()));
  if (positions.dtype() == DType::U32) return read_column<std::uint32_t>(*first);
  if (positions.dtype() != DType::I64)
    return fail(ErrorCode::CorruptStorage, "resident sort returned an invalid source-position type");
  const std::vector<std::int64_t> wide = QV_TRY(read_column<std::int64_t>(*first));
  std::vector<std::uint32_t> out(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] < 0 || wide[i] > static_cast<std::int64_t>(UINT32_MAX))
      return fail(ErrorCode::CorruptStorage, "resident sort returned a source position outside its u32 result ABI");
    out[i] = static_cast<std::uint32_t>(wide[i]);
  }
  return out;
}

// A key column whose shorter keys could tie a longer one padded with zero
// bytes (a present key ending in 0 and longer than the shortest) orders
// apart from byte-wise comparison, where a proper prefix comes first. Such
// a column is re-encoded with a 1 before every byte, so that padding (0)
// sorts before every byte that is present.
Result<execution::ResidentOrderColumn> prefix_safe(const execution::ResidentOrderColumn& column, std::uint64_t& width) {
  const std::uint64_t n = column.present.size();
  if (!execution::order_column_needs_prefix_marks(column)) return execution::ResidentOrderColumn{};
  if (column.bytes.size() > UINT32_MAX / 2)
    return fail(ErrorCode::ResultBudgetExceeded, "materialized sort keys exceed u32 addressing once re-encoded");
  execution::ResidentOrderColumn out;
  out.present = column.present;
  out.offsets.resize(column.offsets.size());
  out.bytes.reserve(column.bytes.size() * 2);
  for (std::uint64_t r = 0; r < n; ++r) {
    out.offsets[r] = static_cast<std::uint32_t>(out.bytes.size());
    for (std::uint32_t i = column.offsets[r]; i < column.offsets[r + 1]; ++i) {
      out.bytes.push_back(1);
      out.bytes.push_back(column.bytes[i]);
    }
  }
  out.offsets[n] = static_cast<std::uint32_t>(out.bytes.size());
  width *= 2;
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> device_sort_rows(const DeviceOperatorScope& scope,
                                                    const execution::ResidentSortRequest& request,
                                                    const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  const std::uint64_t bytes = QV_TRY(execution::metal_sort_scratch_bytes(request));
  const execution::ScratchReservation reservation = QV_TRY(scope.governor.reserve_scratch(bytes));
  const GpuResident& image = *QV_TRY(image_of(scope));
  if (cancel.is_cancelled()) return fail(cancelled());
  QV_CHECK(request.validate());
  const std::uint64_t n = request.row_count;
  const std::uint64_t count = request.limit ? std::min(n, *request.limit) : n;
  const tensor::Device device = tensor::Device::metal(scope.device);
  std::optional<Tensor> positions;
  if (auto single = request.single_node_property()) {
    const auto& [rows, property, key] = *single;
    // The column and rows are checked even when no row is kept, as the
    // host reference reads them first.
    const IntegerRead read = QV_TRY(check_integer_read(image, *rows, property));
    if (n == 0 || count == 0) return std::vector<std::uint32_t>{};
    const auto set = QV_TRY(pipelines(scope.device));
    const Nullable column = QV_TRY(gather_integers(scope.device, set, read, *rows));
    const std::optional<std::uint64_t> limit = request.limit ? std::optional(count) : std::nullopt;
    positions = QV_TRY(stable_nullable_integer_order(column.values, column.validity, key->descending, key->nulls_first,
                                                     limit, device, cancel));
  } else {
    if (n == 0 || count == 0) return std::vector<std::uint32_t>{};
    for (const auto& key : request.keys) {
      if (std::holds_alternative<execution::ResidentNodePropertySource>(key.source))
        return fail(ErrorCode::GpuAdmissionFailure, "selected accelerator lacks this typed resident sort path");
    }
    bool any = false;
    for (auto key = request.keys.rbegin(); key != request.keys.rend(); ++key) {
      const auto* column = std::get_if<execution::ResidentOrderColumn>(&key->source);
      if (column == nullptr)
        return fail(ErrorCode::Internal, "materialized sort key validation changed during dispatch");
      std::uint64_t width = QV_TRY(execution::ResidentOrderColumn::validate(*column, column->present.size()));
      const execution::ResidentOrderColumn recoded = QV_TRY(prefix_safe(*column, width));
      const execution::ResidentOrderColumn& keys = recoded.offsets.empty() ? *column : recoded;
      if (width > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "materialized sort key width exceeds u32");
      const std::uint8_t zero = 0;
      const std::span<const std::uint8_t> key_bytes =
          keys.bytes.empty() ? std::span<const std::uint8_t>(&zero, 1) : std::span<const std::uint8_t>(keys.bytes);
      const Tensor offsets =
          QV_TRY(upload_column<std::uint32_t>(scope.device, keys.offsets, DType::U32, "quorvanta sort key offsets"));
      const Tensor digits = QV_TRY(upload_column(scope.device, key_bytes, DType::U8, "quorvanta sort key bytes"));
      const Tensor validity =
          QV_TRY(upload_column<std::uint8_t>(scope.device, keys.present, DType::U8, "quorvanta sort key validity"));
      const std::uint64_t rows = keys.present.size();
      if (!positions) {
        positions = QV_TRY(frame::iota_i64(scope.device, rows, "quorvanta stable encoded radix positions"));
      } else if (positions->dtype() != DType::I64 || positions->dims().size() != 1 || positions->elem_count() != rows) {
        return fail(ErrorCode::QueryType, "materialized sort received invalid initial positions");
      }
      for (std::uint64_t digit = 0; digit <= width; ++digit) {
        if (cancel.is_cancelled()) return fail(cancelled());
        positions = QV_TRY(
            metal_stable_encoded_radix_pass(offsets, digits, *positions, validity, static_cast<std::uint32_t>(width),
                                            static_cast<std::uint32_t>(digit), key->descending, key->nulls_first));
      }
      if (cancel.is_cancelled()) return fail(cancelled());
      any = true;
    }
    if (!any) return fail(ErrorCode::Internal, "resident sort has no keys");
  }
  std::vector<std::uint32_t> out = QV_TRY(stream_positions(*positions, count));
  if (cancel.is_cancelled()) return fail(cancelled());
  return out;
}

namespace {

struct JoinPlaceArgs {
  std::uint64_t pair_count, left_count;
};

// Present entries of a 0/1 column: per-block counts on the device, added
// on the host.
Result<std::uint64_t> count_present(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set,
                                    const Tensor& mask) {
  const std::uint64_t n = mask.elem_count();
  const std::uint64_t blocks = frame::groups_of(n, 4096);
  const Tensor counts = QV_TRY(device_column(device, blocks, DType::I64, "quorvanta present counts"));
  const frame::RowCountArgs args{n};
  frame::Encoding e(device);
  e.dispatch(set[SortKernel::CountNonzeroU8], {frame::Operand(mask), frame::Operand(counts)}, args,
             frame::groups_of(blocks, 256));
  QV_CHECK(e.commit());
  std::uint64_t total = 0;
  for (std::uint64_t c : QV_TRY(read_column<std::uint64_t>(counts))) total += c;
  return total;
}

}  // namespace

Result<std::vector<ResidentJoinPair>> device_join_node_i64(const DeviceOperatorScope& scope,
                                                           const execution::ResidentIntegerJoinRequest& request,
                                                           const types::CancellationToken& cancel) {
  const std::uint64_t L = request.left_rows.size(), R = request.right_rows.size();
  if (L + R >= (std::uint64_t{1} << 56)) return fail(shape_overflow());
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(L, R, &product)) product = request.pair_budget;
  const std::uint64_t kept = std::min({product, request.pair_budget, std::uint64_t{4294967294}});
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(kept * 64, (L + R) * 256, &bytes)) return fail(shape_overflow());
  const execution::ScratchReservation reservation = QV_TRY(scope.governor.reserve_scratch(bytes));
  const GpuResident& image = *QV_TRY(image_of(scope));
  if (cancel.is_cancelled()) return fail(cancelled());
  // The host reference reads both columns before it pairs anything: their
  // refusals come first, the left side's before the right's.
  const IntegerRead left = QV_TRY(check_integer_read(image, request.left_rows, request.left_property));
  const IntegerRead right = QV_TRY(check_integer_read(image, request.right_rows, request.right_property));
  if (L == 0 || R == 0) return std::vector<ResidentJoinPair>{};
  QV_CHECK(checked_u32(L, "join left input"));
  QV_CHECK(checked_u32(R, "join right input"));
  const tensor::Device device = tensor::Device::metal(scope.device);
  const auto set = QV_TRY(pipelines(scope.device));
  const Nullable lv = QV_TRY(gather_integers(scope.device, set, left, request.left_rows));
  const Nullable rv = QV_TRY(gather_integers(scope.device, set, right, request.right_rows));
  const Tensor order =
      QV_TRY(stable_nullable_integer_order(rv.values, rv.validity, false, false, std::nullopt, device, cancel));
  const Tensor sorted = QV_TRY(device_index_select(rv.values, order));
  const Tensor sorted_valid = QV_TRY(device_index_select(rv.validity, order));
  const std::uint64_t valid = QV_TRY(count_present(scope.device, set, sorted_valid));
  if (valid == 0) return std::vector<ResidentJoinPair>{};
  const Tensor lo = QV_TRY(sorted_integer_bound(sorted, valid, lv.values, false, device, cancel));
  const Tensor hi = QV_TRY(sorted_integer_bound(sorted, valid, lv.values, true, device, cancel));
  const Tensor counts = QV_TRY(device_column(scope.device, L, DType::I64, "quorvanta join match counts"));
  {
    const frame::RowCountArgs args{L};
    frame::Encoding e(scope.device);
    e.dispatch(set[SortKernel::JoinMatchCounts],
               {frame::Operand(lo), frame::Operand(hi), frame::Operand(lv.validity), frame::Operand(counts)}, args,
               frame::groups_of(L, 256));
    QV_CHECK(e.commit());
  }
  const std::int64_t cap = static_cast<std::int64_t>(std::min<std::uint64_t>(request.pair_budget, 4294967294)) + 1;
  const Tensor prefix = QV_TRY(bounded_inclusive_scan_i64_with_deadline(counts, cap, device, cancel, std::nullopt));
  const auto total_read = read_one<std::int64_t>(prefix, L - 1);
  if (!total_read) return fail(ErrorCode::Internal, "resident join pair count is absent");
  const std::int64_t total = *total_read;
  if (total < 0) return fail(ErrorCode::Internal, "resident join pair count became negative");
  if (static_cast<std::uint64_t>(total) > request.pair_budget)
    return fail(ErrorCode::ResultBudgetExceeded, "resident equality join exceeded its pair budget");
  if (total > 4294967294)
    return fail(ErrorCode::ResultBudgetExceeded, "resident equality join exceeds the bounded result-batch index space");
  if (total == 0) return std::vector<ResidentJoinPair>{};
  const auto pairs = static_cast<std::uint64_t>(total);
  const Tensor left_out = QV_TRY(device_column(scope.device, pairs, DType::U32, "quorvanta join left positions"));
  const Tensor right_out = QV_TRY(device_column(scope.device, pairs, DType::U32, "quorvanta join right positions"));
  {
    const JoinPlaceArgs args{pairs, L};
    frame::Encoding e(scope.device);
    e.dispatch(set[SortKernel::JoinPlace],
               {frame::Operand(prefix), frame::Operand(counts), frame::Operand(lo), frame::Operand(order),
                frame::Operand(left_out), frame::Operand(right_out)},
               args, frame::groups_of(pairs, 256));
    QV_CHECK(e.commit());
  }
  const std::vector<std::uint32_t> lefts = QV_TRY(read_column<std::uint32_t>(left_out));
  const std::vector<std::uint32_t> rights = QV_TRY(read_column<std::uint32_t>(right_out));
  if (cancel.is_cancelled()) return fail(cancelled());
  std::vector<ResidentJoinPair> out(pairs);
  for (std::uint64_t k = 0; k < pairs; ++k) out[k] = ResidentJoinPair{lefts[k], rights[k]};
  return out;
}

namespace {

struct HitMaskArgs {
  std::uint64_t row_count, value_count, validity_count;
};

Result<Tensor> widened(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set, const Tensor& u32) {
  const std::uint64_t n = u32.elem_count();
  const Tensor out = QV_TRY(device_column(device, n, DType::I64, "quorvanta widened rows"));
  const frame::RowCountArgs args{n};
  frame::Encoding e(device);
  e.dispatch(set[SortKernel::WidenU32I64], {frame::Operand(u32), frame::Operand(out)}, args, frame::groups_of(n, 256));
  QV_CHECK(e.commit());
  return out;
}

struct IntegerGroupOrderedArgs {
  std::uint64_t row_count, group_count;
  std::uint32_t aggregate, lanes;
  std::uint32_t folded = 2, unused = 0;  // a variance's groups a thread
};
static_assert(sizeof(IntegerGroupOrderedArgs) == 32);

// A variance folds four groups a thread from this many groups on (still at
// least 64 threads), two below: each group's steps wait on a division, and
// a thread's groups' waits overlap.
constexpr std::uint64_t kFourGroupsFrom = 256;

// The ordered kernels' code for the group summary's layout.
constexpr std::uint32_t kSummaryForms = 9;

// Lanes a thread group gives the one-thread-a-group kernels: few enough
// that a handful of groups still lands on every core (at least 64 thread
// groups where there are that many groups), at most a full group.
std::uint32_t ordered_lanes(std::uint64_t groups) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frame::groups_of(groups, 64), 1, 256));
}

// Count, wrapping sum, least and greatest value of each group, one thread a
// group; for groups too small on average to fill a cooperative summary's
// 256 lanes.
Result<Tensor> serial_group_summary(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set,
                                    const Tensor& values, const Tensor& validity, const Tensor& starts) {
  const std::uint64_t n = values.elem_count(), g = starts.elem_count();
  Tensor out = QV_TRY(device_column(device, 4 * g, DType::I64, "quorvanta integer group summaries"));
  const std::uint32_t lanes = ordered_lanes(g);
  const IntegerGroupOrderedArgs args{n, g, kSummaryForms, lanes};
  frame::Encoding e(device);
  e.dispatch(set[SortKernel::IntegerGroupOrdered],
             {frame::Operand(values), frame::Operand(validity), frame::Operand(starts), frame::Operand(out)}, args,
             frame::groups_of(g, lanes));
  QV_CHECK(e.commit());
  return out;
}

// Six words a group: overflowed, checked sum (the values counted for
// another aggregate), float sum, compensation, mean, squared deviations.
struct OrderedForms {
  std::vector<std::int64_t> words;
  bool overflowed(std::uint64_t g) const { return words[6 * g] != 0; }
  std::uint64_t counted(std::uint64_t g) const { return static_cast<std::uint64_t>(words[6 * g + 1]); }
  double word(std::uint64_t g, int k) const { return std::bit_cast<double>(words[6 * g + k]); }
};

// Six words a group of one group-ordered kernel's running forms over each
// group's rows in their order.
Result<std::vector<std::int64_t>> group_forms(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set,
                                              SortKernel kernel, std::string_view label, const Nullable& values,
                                              const Tensor& starts, ResidentGroupAggregate aggregate) {
  const std::uint64_t n = values.values.elem_count(), g = starts.elem_count();
  const Tensor out = QV_TRY(device_column(device, 6 * g, DType::I64, label));
  // The integer kernel folds a variance's groups two or four to a thread.
  using Agg = ResidentGroupAggregate;
  const bool paired = kernel == SortKernel::IntegerGroupOrdered &&
                      (aggregate == Agg::PopulationVariance || aggregate == Agg::SampleVariance ||
                       aggregate == Agg::PopulationVarianceAlias);
  const std::uint32_t folded = paired && g >= kFourGroupsFrom ? 4 : 2;
  const std::uint64_t threads = paired ? (g + folded - 1) / folded : g;
  const std::uint32_t lanes = ordered_lanes(threads);
  const IntegerGroupOrderedArgs args{n, g, static_cast<std::uint32_t>(aggregate), lanes, folded};
  frame::Encoding e(device);
  e.dispatch(
      set[kernel],
      {frame::Operand(values.values), frame::Operand(values.validity), frame::Operand(starts), frame::Operand(out)},
      args, frame::groups_of(threads, lanes));
  QV_CHECK(e.commit());
  return read_column<std::int64_t>(out);
}

Result<OrderedForms> ordered_forms(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set,
                                   const Nullable& values, const Tensor& starts, ResidentGroupAggregate aggregate) {
  std::vector<std::int64_t> words =
      QV_TRY(group_forms(device, set, SortKernel::IntegerGroupOrdered, "quorvanta integer group running forms", values,
                         starts, aggregate));
  return OrderedForms{std::move(words)};
}

// Six words a group: values, sum, compensation, mean, squared deviations
// and the kept extreme (floats as their bits).
Result<std::vector<std::int64_t>> float_forms(const tensor::MetalDevice& device, const shaders::MetalSortPipelines& set,
                                              const Nullable& values, const Tensor& starts,
                                              ResidentGroupAggregate aggregate) {
  return group_forms(device, set, SortKernel::FloatGroupOrdered, "quorvanta float group running forms", values, starts,
                     aggregate);
}

// A float group's value from its running forms, as the host's accumulator
// gives it.
std::optional<types::ScalarValue> float_group_value(std::span<const std::int64_t> w, ResidentGroupAggregate agg,
                                                    bool standard_deviation) {
  using Agg = ResidentGroupAggregate;
  const auto nn = static_cast<std::uint64_t>(w[0]);
  const auto word = [&](int k) { return std::bit_cast<double>(w[k]); };
  switch (agg) {
    case Agg::CountRows: return std::nullopt;  // the caller counts rows
    case Agg::CountValues: return types::ScalarValue::integer(static_cast<std::int64_t>(nn));
    case Agg::Sum:
      if (nn == 0) return types::ScalarValue::integer(0);
      return types::ScalarValue::float_(types::canonicalize_nan(word(1) + word(2)));
    case Agg::Average:
      if (nn == 0) return std::nullopt;
      return types::ScalarValue::float_(types::canonicalize_nan((word(1) + word(2)) / static_cast<double>(nn)));
    case Agg::Minimum:
    case Agg::Maximum:
      if (nn == 0) return std::nullopt;
      return types::ScalarValue::float_(word(5));
    case Agg::PopulationVariance:
    case Agg::PopulationVarianceAlias:
    case Agg::SampleVariance: {
      const bool sample = agg == Agg::SampleVariance;
      if (nn == 0 || (sample && nn == 1)) return std::nullopt;
      double variance = word(4) / static_cast<double>(sample ? nn - 1 : nn);
      if (!(variance >= 0.0)) variance = 0.0;  // negative or NaN
      return types::ScalarValue::float_(standard_deviation ? std::sqrt(variance) : variance);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ResidentGroup>> device_group_node_i64(const DeviceOperatorScope& scope,
                                                         const execution::ResidentIntegerGroupRequest& request,
                                                         const types::CancellationToken& cancel) {
  const std::uint64_t n = request.rows.size();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, std::uint64_t{480}, &bytes)) return fail(shape_overflow());
  const execution::ScratchReservation reservation = QV_TRY(scope.governor.reserve_scratch(bytes));
  const GpuResident& image = *QV_TRY(image_of(scope));
  if (cancel.is_cancelled()) return fail(cancelled());
  const IntegerRead key_read = QV_TRY(check_integer_read(image, request.rows, request.key_property));
  const IntegerRead value_read = QV_TRY(check_integer_read(image, request.rows, request.value_property));
  if (n == 0) return std::vector<ResidentGroup>{};
  const auto set = QV_TRY(pipelines(scope.device));
  Nullable keys = QV_TRY(gather_integers(scope.device, set, key_read, request.rows));
  Nullable values = QV_TRY(gather_integers(scope.device, set, value_read, request.rows));
  return device_group_i64_columns(scope.device, std::move(keys.values), std::move(keys.validity),
                                  std::move(values.values), std::move(values.validity), request.aggregate,
                                  request.standard_deviation, cancel);
}

Result<std::vector<ResidentGroup>> device_group_i64_columns(const tensor::MetalDevice& metal, Tensor key_words_in,
                                                            Tensor key_valid_in, Tensor value_words_in,
                                                            Tensor value_valid_in, ResidentGroupAggregate aggregate,
                                                            bool standard_deviation,
                                                            const types::CancellationToken& cancel, bool float_values,
                                                            std::vector<std::pair<Tensor, Tensor>> further_keys) {
  const std::uint64_t n = key_words_in.elem_count();
  if (key_valid_in.elem_count() != n || value_words_in.elem_count() != n || value_valid_in.elem_count() != n)
    return fail(ErrorCode::Internal, "resident integer grouping columns have different lengths");
  if (n == 0) return std::vector<ResidentGroup>{};
  const DeviceKeyGroups keys = QV_TRY(
      device_key_groups(metal, std::move(key_words_in), std::move(key_valid_in), cancel, std::move(further_keys)));
  return device_fold_key_groups(metal, keys, value_words_in, value_valid_in, aggregate, standard_deviation, cancel,
                                float_values);
}

namespace {

struct GroupKeyPackArgs {
  std::uint64_t row_count, low, width, first;
};

// A key tuple's rows as one word each, where every key's codes (0 for a
// null, else one more than the key's distance from the least key present)
// fit side by side in 63 bits, the first key highest: a stable sort of the
// words is the tuple's stable order (each key ascending, nulls first), and
// words are equal exactly where the tuples are. None where they do not fit.
Result<std::optional<Tensor>> packed_key_words(const tensor::MetalDevice& metal, const shaders::MetalSortPipelines& set,
                                               std::span<const Nullable> tuple, std::uint64_t n) {
  const std::uint64_t blocks = frame::groups_of(n, 4096);
  std::vector<Tensor> ranges;
  {
    frame::Encoding e(metal);
    for (const Nullable& key : tuple) {
      ranges.push_back(QV_TRY(scratch_column(metal, 3 * blocks, DType::I64, "quorvanta group key ranges")));
      e.dispatch(set[SortKernel::GroupKeyRange],
                 {frame::Operand(key.values), frame::Operand(key.validity), frame::Operand(ranges.back())},
                 frame::RowCountArgs{n}, frame::groups_of(blocks, 256));
    }
    QV_CHECK(e.commit());
  }
  std::vector<GroupKeyPackArgs> codes;
  std::uint64_t bits = 0;
  for (const Tensor& range : ranges) {
    const std::vector<std::int64_t> words = QV_TRY(read_column<std::int64_t>(range));
    bool present = false;
    std::int64_t low = 0, high = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      if (words[3 * b + 2] == 0) continue;
      if (!present || words[3 * b] < low) low = words[3 * b];
      if (!present || words[3 * b + 1] > high) high = words[3 * b + 1];
      present = true;
    }
    // A key of no present row codes every row 0, in no bits.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (span == UINT64_MAX) return std::optional<Tensor>();
    const auto width = static_cast<std::uint64_t>(present ? std::bit_width(span + 1) : 0);
    bits += width;
    if (bits > 63) return std::optional<Tensor>();
    codes.push_back(GroupKeyPackArgs{n, static_cast<std::uint64_t>(low), width, codes.empty() ? 1u : 0u});
  }
  Tensor packed = QV_TRY(scratch_column(metal, n, DType::I64, "quorvanta packed group keys"));
  frame::Encoding e(metal);
  for (std::size_t k = 0; k < tuple.size(); ++k)
    e.dispatch(set[SortKernel::GroupKeyPack],
               {frame::Operand(tuple[k].values), frame::Operand(tuple[k].validity), frame::Operand(packed)}, codes[k],
               frame::groups_of(n, 256));
  QV_CHECK(e.commit());
  return std::optional<Tensor>(std::move(packed));
}

}  // namespace

Result<DeviceKeyGroups> device_key_groups(const tensor::MetalDevice& metal, Tensor key_words_in, Tensor key_valid_in,
                                          const types::CancellationToken& cancel,
                                          std::vector<std::pair<Tensor, Tensor>> further_keys) {
  const std::uint64_t n = key_words_in.elem_count();
  if (key_valid_in.elem_count() != n)
    return fail(ErrorCode::Internal, "resident integer grouping columns have different lengths");
  for (const auto& [words, valid] : further_keys)
    if (words.elem_count() != n || valid.elem_count() != n)
      return fail(ErrorCode::Internal, "resident integer grouping columns have different lengths");
  if (n == 0) return fail(ErrorCode::Internal, "resident integer grouping of no rows");
  const tensor::Device device = tensor::Device::metal(metal);
  const auto set = QV_TRY(pipelines(metal));
  const Nullable keys{std::move(key_words_in), std::move(key_valid_in)};
  std::vector<Nullable> tuple{keys};
  for (const auto& [words, valid] : further_keys) tuple.push_back(Nullable{words, valid});
  // Groups in key order with the null key first; a stable order keeps each
  // group's rows in stream order, the order the host accumulates them in.
  const Tensor boundaries = QV_TRY(device_column(metal, n, DType::U8, "quorvanta group boundaries"));
  std::optional<Tensor> packed;
  if (!further_keys.empty()) packed = QV_TRY(packed_key_words(metal, set, tuple, n));
  // One sort of the tuples' words is the order of the tuple, key by key;
  // otherwise a tuple sorts by its last key first, then stably by each key
  // before.
  // The packed words in sorted order, where the sort carried them.
  std::optional<Tensor> sorted_words;
  const auto tuple_order = [&]() -> Result<Tensor> {
    if (packed)
      return metal_stable_radix_argsort(*packed, keys.validity, false, false, false, device, cancel, &sorted_words);
    const Nullable& last = tuple.back();
    Tensor order =
        QV_TRY(stable_nullable_integer_order(last.values, last.validity, false, true, std::nullopt, device, cancel));
    for (std::size_t k = tuple.size() - 1; k-- > 0;)
      order = QV_TRY(metal_stable_radix_argsort_from_positions(tuple[k].values, tuple[k].validity, order, false, true,
                                                               true, device, cancel));
    return order;
  };
  Tensor order = QV_TRY(tuple_order());
  std::vector<Nullable> sorted_further;
  std::optional<Nullable> sorted_keys;
  if (packed) {
    const frame::RowCountArgs args{n};
    frame::Encoding e(metal);
    if (sorted_words) {
      if (sorted_words->elem_count() != n || sorted_words->dtype() != DType::I64)
        return fail(ErrorCode::Internal, "resident grouping sort returned words of another shape");
      e.dispatch(set[SortKernel::GroupSortedWordBoundaries],
                 {frame::Operand(*sorted_words), frame::Operand(boundaries)}, args, frame::groups_of(n, 256));
    } else {
      e.dispatch(set[SortKernel::GroupPackedBoundaries],
                 {frame::Operand(*packed), frame::Operand(order), frame::Operand(boundaries)}, args,
                 frame::groups_of(n, 256));
    }
    QV_CHECK(e.commit());
  } else {
    Tensor key_column = QV_TRY(device_index_select(keys.values, order));
    Tensor key_validity = QV_TRY(device_index_select(keys.validity, order));
    sorted_keys.emplace(Nullable{std::move(key_column), std::move(key_validity)});
    {
      const frame::RowCountArgs args{n};
      frame::Encoding e(metal);
      e.dispatch(
          set[SortKernel::GroupBoundaries],
          {frame::Operand(sorted_keys->values), frame::Operand(sorted_keys->validity), frame::Operand(boundaries)},
          args, frame::groups_of(n, 256));
      QV_CHECK(e.commit());
    }
    // A further key starts a group wherever it changes too.
    for (const auto& [words, valid] : further_keys) {
      Tensor sorted_words = QV_TRY(device_index_select(words, order));
      Tensor sorted_valid = QV_TRY(device_index_select(valid, order));
      sorted_further.push_back(Nullable{std::move(sorted_words), std::move(sorted_valid)});
      const frame::RowCountArgs args{n};
      frame::Encoding e(metal);
      e.dispatch(set[SortKernel::GroupBoundariesFurther],
                 {frame::Operand(sorted_further.back().values), frame::Operand(sorted_further.back().validity),
                  frame::Operand(boundaries)},
                 args, frame::groups_of(n, 256));
      QV_CHECK(e.commit());
    }
  }
  const Tensor starts = QV_TRY(selected_positions_with_deadline(boundaries, n, device, cancel, std::nullopt));
  const std::uint64_t g = starts.elem_count();
  if (g == 0) return fail(ErrorCode::CorruptStorage, "resident integer grouping found no group");
  const std::vector<std::uint32_t> first_rows = QV_TRY(read_column<std::uint32_t>(starts));
  const Tensor wide_starts = QV_TRY(widened(metal, set, starts));
  // Each group's keys: the words and validity of its first row, read at
  // that row's stream position where the keys were never gathered whole.
  std::optional<Tensor> first_positions;
  if (packed) first_positions = QV_TRY(device_index_select(order, wide_starts));
  const auto at_firsts = [&](const Tensor& column, const Tensor* sorted) -> Result<Tensor> {
    return sorted != nullptr ? device_index_select(*sorted, wide_starts)
                             : device_index_select(column, *first_positions);
  };
  const std::vector<std::int64_t> key_words =
      QV_TRY(read_column<std::int64_t>(QV_TRY(at_firsts(keys.values, sorted_keys ? &sorted_keys->values : nullptr))));
  std::vector<std::vector<std::int64_t>> further_words;
  std::vector<std::vector<std::uint8_t>> further_valid;
  for (std::size_t j = 0; j < further_keys.size(); ++j) {
    const Nullable* sorted = packed ? nullptr : &sorted_further[j];
    further_words.push_back(QV_TRY(
        read_column<std::int64_t>(QV_TRY(at_firsts(further_keys[j].first, sorted ? &sorted->values : nullptr)))));
    further_valid.push_back(QV_TRY(
        read_column<std::uint8_t>(QV_TRY(at_firsts(further_keys[j].second, sorted ? &sorted->validity : nullptr)))));
  }
  // Under further keys several groups may hold a null first key; alone,
  // nulls sort first: only the first group can be the null group.
  std::vector<std::uint8_t> key_valid;
  bool null_group = false;
  if (!further_keys.empty())
    key_valid = QV_TRY(
        read_column<std::uint8_t>(QV_TRY(at_firsts(keys.validity, sorted_keys ? &sorted_keys->validity : nullptr))));
  else null_group = QV_TRY(read_one<std::uint8_t>(sorted_keys->validity, 0)) == 0;
  const auto null_key = [&](std::uint64_t k) { return key_valid.empty() ? k == 0 && null_group : key_valid[k] == 0; };
  const auto name_further = [&](ResidentGroup& group, std::uint64_t k) {
    group.further_keys.resize(further_keys.size());
    for (std::size_t j = 0; j < further_keys.size(); ++j)
      if (further_valid[j][k] != 0) group.further_keys[j].key = further_words[j][k];
  };

  DeviceKeyGroups out{std::move(order), starts, {}, n};
  out.groups.reserve(g);
  for (std::uint64_t k = 0; k < g; ++k) {
    ResidentGroup group;
    if (!null_key(k)) group.key = key_words[k];
    name_further(group, k);
    group.rows = (k + 1 < g ? first_rows[k + 1] : n) - first_rows[k];
    out.groups.push_back(std::move(group));
  }
  return out;
}

Result<std::vector<ResidentGroup>> device_fold_key_groups(const tensor::MetalDevice& metal, const DeviceKeyGroups& keys,
                                                          const Tensor& value_words, const Tensor& value_valid,
                                                          ResidentGroupAggregate aggregate, bool standard_deviation,
                                                          const types::CancellationToken& cancel, bool float_values) {
  if (value_words.elem_count() != keys.rows || value_valid.elem_count() != keys.rows)
    return fail(ErrorCode::Internal, "resident integer grouping columns have different lengths");
  std::vector<ResidentGroup> out = keys.groups;
  const Tensor sorted_words = QV_TRY(device_index_select(value_words, keys.order));
  const Tensor sorted_valid = QV_TRY(device_index_select(value_valid, keys.order));
  QV_CHECK(device_fold_ordered_groups(metal, sorted_words, sorted_valid, keys.starts, out, aggregate,
                                      standard_deviation, cancel, float_values));
  return out;
}

Result<void> device_fold_ordered_groups(const tensor::MetalDevice& metal, const Tensor& sorted_words,
                                        const Tensor& sorted_valid, const Tensor& starts,
                                        std::vector<ResidentGroup>& out, ResidentGroupAggregate aggregate,
                                        bool standard_deviation, const types::CancellationToken& cancel,
                                        bool float_values) {
  using Agg = ResidentGroupAggregate;
  const std::uint64_t g = out.size();
  if (g == 0) return {};
  if (starts.elem_count() != g || starts.dtype() != DType::U32 ||
      sorted_valid.elem_count() != sorted_words.elem_count())
    return fail(ErrorCode::Internal, "ordered grouping columns do not match their groups");
  const std::uint64_t n = sorted_words.elem_count();
  const auto set = QV_TRY(pipelines(metal));
  const Nullable sorted_values{sorted_words, sorted_valid};
  const Agg agg = aggregate;
  if (float_values) {
    std::vector<std::int64_t> words;
    if (agg != Agg::CountRows) words = QV_TRY(float_forms(metal, set, sorted_values, starts, agg));
    if (cancel.is_cancelled()) return fail(cancelled());
    for (std::uint64_t k = 0; k < g; ++k) {
      ResidentGroup& group = out[k];
      group.value =
          agg == Agg::CountRows
              ? std::optional(types::ScalarValue::integer(static_cast<std::int64_t>(group.rows)))
              : float_group_value(std::span<const std::int64_t>(words).subspan(6 * k, 6), agg, standard_deviation);
    }
    return {};
  }
  // A variance's forms count its values themselves: no summary pass.
  const bool deviations =
      agg == Agg::PopulationVariance || agg == Agg::SampleVariance || agg == Agg::PopulationVarianceAlias;
  std::vector<std::int64_t> summary;
  if (agg != Agg::CountRows && !deviations) {
    // Groups of fewer than 256 rows on average leave most of a cooperative
    // summary's lanes idle, and every group pays its barriers.
    const Tensor words =
        n < 256 * g ? QV_TRY(serial_group_summary(metal, set, sorted_values.values, sorted_values.validity, starts))
                    : QV_TRY(metal_integer_group_summary(sorted_values.values, sorted_values.validity, starts));
    summary = QV_TRY(read_column<std::int64_t>(words));
  }
  const auto present = [&](std::uint64_t k) { return summary[k]; };
  const auto sum_of = [&](std::uint64_t k) { return summary[g + k]; };
  const auto min_of = [&](std::uint64_t k) { return summary[2 * g + k]; };
  const auto max_of = [&](std::uint64_t k) { return summary[3 * g + k]; };
  // The running forms of the groups whose summary cannot stand for them:
  // every variance, a sum that may pass i64 on the way, an average whose
  // partial sums are not all exact in binary64.
  bool needs_forms = deviations;
  for (std::uint64_t k = 0; (agg == Agg::Sum || agg == Agg::Average) && k < g && !needs_forms; ++k) {
    const auto nn = static_cast<std::uint64_t>(present(k));
    if (agg == Agg::Sum && !frame::sum_fits_i64(nn, min_of(k), max_of(k))) needs_forms = true;
    if (agg == Agg::Average && !frame::sum_fits_bits(nn, min_of(k), max_of(k), 53)) needs_forms = true;
  }
  std::optional<OrderedForms> forms;
  if (needs_forms) forms = QV_TRY(ordered_forms(metal, set, sorted_values, starts, agg));
  if (agg == Agg::Sum && forms) {
    for (std::uint64_t k = 0; k < g; ++k) {
      if (forms->overflowed(k)) return fail(ErrorCode::QueryType, "integer aggregate sum overflow");
    }
  }
  if (cancel.is_cancelled()) return fail(cancelled());
  for (std::uint64_t k = 0; k < g; ++k) {
    ResidentGroup& group = out[k];
    const std::uint64_t rows = group.rows;
    const std::uint64_t nn = agg == Agg::CountRows ? 0
                             : deviations          ? forms->counted(k)
                                                   : static_cast<std::uint64_t>(present(k));
    switch (agg) {
      case Agg::CountRows: group.value = types::ScalarValue::integer(static_cast<std::int64_t>(rows)); break;
      case Agg::CountValues: group.value = types::ScalarValue::integer(static_cast<std::int64_t>(nn)); break;
      case Agg::Sum: group.value = types::ScalarValue::integer(forms ? forms->words[6 * k + 1] : sum_of(k)); break;
      case Agg::Average: {
        if (nn == 0) break;
        const double total = forms ? forms->word(k, 2) + forms->word(k, 3) : static_cast<double>(sum_of(k));
        group.value = types::ScalarValue::float_(types::canonicalize_nan(total / static_cast<double>(nn)));
        break;
      }
      case Agg::Minimum:
        if (nn != 0) group.value = types::ScalarValue::integer(min_of(k));
        break;
      case Agg::Maximum:
        if (nn != 0) group.value = types::ScalarValue::integer(max_of(k));
        break;
      case Agg::PopulationVariance:
      case Agg::PopulationVarianceAlias:
      case Agg::SampleVariance: {
        const bool sample = agg == Agg::SampleVariance;
        if (nn == 0 || (sample && nn == 1)) break;
        double variance = forms->word(k, 5) / static_cast<double>(sample ? nn - 1 : nn);
        if (!(variance >= 0.0)) variance = 0.0;  // negative or NaN
        group.value = types::ScalarValue::float_(standard_deviation ? std::sqrt(variance) : variance);
        break;
      }
    }
  }
  return {};
}

Result<std::vector<std::uint32_t>> device_intersect_sorted_node_sets(
    const DeviceOperatorScope& scope, const execution::ResidentMultiwayIntersectionRequest& request,
    const types::CancellationToken& cancel) {
  QV_CHECK(image_of(scope));
  std::uint64_t total = 0;
  std::uint64_t shortest = request.sets.empty() ? 0 : UINT64_MAX;
  for (const auto& s : request.sets) {
    if (__builtin_add_overflow(total, s.size(), &total))
      return fail(ErrorCode::ResultBudgetExceeded, "Metal multiway-intersection input size overflow");
    shortest = std::min<std::uint64_t>(shortest, s.size());
  }
  const std::uint64_t budget_rows = request.row_budget == UINT64_MAX ? UINT64_MAX : request.row_budget + 1;
  std::uint64_t bytes = 0, tail = 0;
  if (__builtin_mul_overflow(total, std::uint64_t{160}, &bytes) ||
      __builtin_mul_overflow(std::min(budget_rows, shortest), std::uint64_t{24}, &tail) ||
      __builtin_add_overflow(bytes, tail, &bytes))
    return fail(shape_overflow());
  const execution::ScratchReservation reservation = QV_TRY(scope.governor.reserve_scratch(bytes));
  if (cancel.is_cancelled()) return fail(cancelled());
  if (request.sets.empty()) return std::vector<std::uint32_t>{};
  const tensor::Device device = tensor::Device::metal(scope.device);
  const auto set = QV_TRY(pipelines(scope.device));
  Tensor acc = QV_TRY(sorted_unique_u32(request.sets[0], device, cancel));
  for (std::size_t i = 1; i < request.sets.size(); ++i) {
    if (cancel.is_cancelled()) return fail(cancelled());
    if (acc.elem_count() == 0 || request.sets[i].empty()) return std::vector<std::uint32_t>{};
    const Tensor candidates = QV_TRY(sorted_unique_u32(request.sets[i], device, cancel));
    const std::uint64_t n = candidates.elem_count();
    if (n == 0) return std::vector<std::uint32_t>{};
    if (n > static_cast<std::uint64_t>(INT64_MAX))
      return fail(ErrorCode::ResultBudgetExceeded, "cyclic multiway intersection domain exceeds i64");
    const Tensor wide_candidates = QV_TRY(widened(scope.device, set, candidates));
    const Tensor wide_acc = QV_TRY(widened(scope.device, set, acc));
    const Tensor bounds = QV_TRY(sorted_integer_bound(wide_candidates, n, wide_acc, false, device, cancel));
    const std::uint64_t m = acc.elem_count();
    const Tensor keep = QV_TRY(device_column(scope.device, m, DType::U8, "quorvanta intersection hits"));
    {
      const HitMaskArgs args{m, n, 0};
      frame::Encoding e(scope.device);
      e.dispatch(set[SortKernel::SortedHitMask],
                 {frame::Operand(bounds), frame::Operand(acc), frame::Operand(candidates), frame::Operand(keep)}, args,
                 frame::groups_of(m, 256));
      QV_CHECK(e.commit());
    }
    const Tensor kept = QV_TRY(selected_positions_with_deadline(keep, m, device, cancel, std::nullopt));
    acc = QV_TRY(device_index_select(acc, kept));
  }
  if (acc.elem_count() > request.row_budget)
    return fail(ErrorCode::ResultBudgetExceeded, "cyclic multiway intersection exceeded the row budget");
  if (cancel.is_cancelled()) return fail(cancelled());
  return read_column<std::uint32_t>(acc);
}

}  // namespace qv::gpu
