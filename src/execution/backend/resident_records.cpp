#include "execution/backend/resident_records.h"

#include <algorithm>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "execution/backend/sort_scratch.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

ResidentExecutionId ResidentExecutionId::random() {
  std::random_device device;
  auto draw = [&device] { return (std::uint64_t{device()} << 32) | device(); };
  ResidentExecutionId id;
  do {
    id.high = draw();
    id.low = draw();
  } while (id.high == 0 && id.low == 0);
  return id;
}

std::string debug_string(ResidentDirection v) {
  static constexpr const char* names[] = {"Outgoing", "Incoming", "Undirected"};
  return fmt::format("ResidentDirection::{}", names[static_cast<int>(v)]);
}

std::string debug_string(ResidentObligationKind v) {
  static constexpr const char* names[] = {
      "MutationSelect",   "MutationRhs", "Expression", "Filter",    "PatternTraversal", "PatternFilter",  "PatternScan",
      "PatternCartesian", "Sort",        "Aggregate",  "Procedure", "MutationEffect",   "MutationReadSet"};
  return names[static_cast<int>(v)];
}

std::string debug_string(ResidentDeviceCompletion v) {
  return v == ResidentDeviceCompletion::Metal ? "Metal" : "CpuReference";
}

std::string debug_string(const ResidentObligationScope& v) {
  static constexpr const char* names[] = {"Selection",    "MutationCommand", "Expression",  "Filter",
                                          "PatternLeaf",  "PatternFinal",    "PatternScan", "PatternScanN",
                                          "PatternScanM", "PatternCartesian"};
  const char* name = names[static_cast<int>(v.kind)];
  if (ResidentObligationScope::has_index(v.kind)) return fmt::format("{}({})", name, v.index);
  return name;
}

std::string debug_string(const ResidentExecutionId& v) {
  return fmt::format("ResidentExecutionId {{ high: {}, low: {} }}", v.high, v.low);
}

std::string debug_string(const ResidentExecutionObligation& v) {
  return fmt::format("ResidentExecutionObligation {{ id: {}, kind: {}, scope: {} }}", v.id, debug_string(v.kind),
                     debug_string(v.scope));
}

std::string debug_string(const ResidentExecutionReceipt& v) {
  return fmt::format(
      "ResidentExecutionReceipt {{ execution: {}, obligation: {}, input_cardinality: {}, output_cardinality: {}, "
      "completion: {} }}",
      debug_string(v.execution), debug_string(v.obligation), v.input_cardinality, v.output_cardinality,
      debug_string(v.completion));
}

bool receipts_match(const ResidentExecutionId& execution, const std::vector<ResidentExecutionObligation>& obligations,
                    const std::vector<ResidentExecutionReceipt>& receipts, ResidentDeviceCompletion device) {
  if (receipts.size() != obligations.size()) return false;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const auto& r = receipts[i];
    if (!(r.execution == execution) || !(r.obligation == obligations[i]) || r.completion != device) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kShapeMessage = "materialized resident sort column has an invalid shape";

types::Error query_type(std::string_view message) { return types::Error(ErrorCode::QueryType, std::string(message)); }

}  // namespace

Result<std::uint64_t> ResidentOrderColumn::validate(const ResidentOrderColumn& column, std::uint64_t row_count) {
  const auto bad = [] { return types::fail(query_type(kShapeMessage)); };
  if (row_count >= (std::uint64_t{1} << 32)) return bad();
  if (column.offsets.size() != row_count + 1 || column.present.size() != row_count) return bad();
  if (column.offsets.front() != 0 || column.offsets.back() != column.bytes.size()) return bad();
  std::uint64_t widest = 0;
  for (std::size_t i = 1; i < column.offsets.size(); ++i) {
    if (column.offsets[i] < column.offsets[i - 1]) return bad();
    widest = std::max<std::uint64_t>(widest, column.offsets[i] - column.offsets[i - 1]);
  }
  for (std::uint8_t p : column.present)
    if (p > 1) return bad();
  return widest;
}

Result<void> ResidentSortRequest::validate() const {
  if (keys.empty() || row_count >= (std::uint64_t{1} << 32))
    return types::fail(query_type("resident sort requires keys and a u32-addressable row stream"));
  for (const auto& key : keys) {
    if (const auto* property = std::get_if<ResidentNodePropertySource>(&key.source)) {
      if (property->rows.size() != row_count)
        return types::fail(query_type("resident property sort key row count differs from the query stream"));
    } else {
      auto widest = ResidentOrderColumn::validate(std::get<ResidentOrderColumn>(key.source), row_count);
      if (!widest) return types::fail(std::move(widest.error()));
    }
  }
  return {};
}

Result<std::tuple<const std::vector<std::uint32_t>*, types::PropertyId, const ResidentSortKey*>>
ResidentSortRequest::single_node_property() const {
  if (auto ok = validate(); !ok) return types::fail(std::move(ok.error()));
  if (keys.size() > 1)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "execution backend does not yet support multi-key resident sorting");
  const auto* property = std::get_if<ResidentNodePropertySource>(&keys.front().source);
  if (property == nullptr)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "execution backend does not yet support materialized resident sorting");
  return std::tuple{&property->rows, property->property, &keys.front()};
}

namespace {

constexpr std::uint64_t kPage = 4096;

std::optional<std::uint64_t> round_page(std::uint64_t x) {
  if (x > UINT64_MAX - (kPage - 1)) return std::nullopt;
  return (x + kPage - 1) / kPage * kPage;
}

std::optional<std::uint64_t> checked_add(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  std::uint64_t r;
  if (__builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

Result<std::uint64_t> metal_sort_scratch_bytes(const ResidentSortRequest& request) {
  if (auto ok = request.validate(); !ok) return types::fail(std::move(ok.error()));
  const std::uint64_t n = request.row_count;
  if (auto single = request.single_node_property()) {
    const std::uint64_t k = request.limit && *request.limit <= n ? *request.limit : n;
    return metal_i64_sort_scratch_bytes(n, k);
  }
  for (const auto& key : request.keys)
    if (std::holds_alternative<ResidentNodePropertySource>(key.source))
      return types::fail(ErrorCode::GpuAdmissionFailure, "Metal sort request mixes unsupported resident key sources");
  if (n == 0) return std::uint64_t{0};
  // One key's columns are uploaded at a time (its bytes twice over when the
  // device marks them); the positions and the pass scratch are held across
  // keys: two i64 position columns, per-tile digit counts (u32) and offsets
  // (i64), the digit totals and each chunk of 32 tiles' counts (i64), and
  // each row's digit. Each buffer counts at its page-rounded length.
  std::optional<std::uint64_t> upload = 0;
  for (const auto& key : request.keys) {
    const auto* column = std::get_if<ResidentOrderColumn>(&key.source);
    if (column == nullptr)
      return types::fail(ErrorCode::Internal, "materialized Metal sort validation changed during accounting");
    const std::uint64_t marks = order_column_needs_prefix_marks(*column) ? 2 : 1;
    auto offsets = checked_mul(4, column->offsets.size());
    auto bytes = checked_mul(marks, std::max<std::uint64_t>(column->bytes.size(), 1));
    auto sum = checked_add(offsets ? round_page(*offsets) : std::nullopt, bytes ? round_page(*bytes) : std::nullopt);
    sum = checked_add(sum, round_page(std::max<std::uint64_t>(column->present.size(), 1)));
    if (!sum) return types::fail(ErrorCode::ResultBudgetExceeded, "Metal materialized sort upload shape overflow");
    upload = std::max(*upload, *sum);
  }
  const std::uint64_t tiles = (n + 1023) / 1024, chunks = (tiles + 31) / 32;
  auto total = upload;
  for (std::uint64_t bytes :
       {8 * n, 8 * n, tiles * 256 * 4, tiles * 256 * 8, std::uint64_t{256 * 8}, chunks * 256 * 8, n})
    total = checked_add(total, round_page(bytes));
  if (!total) return types::fail(ErrorCode::ResultBudgetExceeded, "Metal encoded sort scratch shape overflow");
  return *total;
}

}  // namespace qv::execution
