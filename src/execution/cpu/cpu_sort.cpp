// ORDER BY permutations on the CPU backend. Every order is total: ties go
// by input position.

#include <algorithm>
#include <cstring>

#include "execution/backend/order_columns.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

namespace {

// Stable radix sort of positions by 64-bit unsigned keys (four 16-bit
// passes); equal keys keep their input order.
void radix_sort(std::vector<std::pair<std::uint64_t, std::uint64_t>>& items) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buffer(items.size());
  std::vector<std::uint64_t> counts(65'537);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(counts.begin(), counts.end(), 0);
    bool uniform = true;
    const std::uint64_t first = items.empty() ? 0 : (items[0].first >> shift) & 0xFFFF;
    for (const auto& it : items) {
      const std::uint64_t d = (it.first >> shift) & 0xFFFF;
      uniform = uniform && d == first;
      ++counts[d + 1];
    }
    if (uniform) continue;
    for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
    for (const auto& it : items) buffer[counts[(it.first >> shift) & 0xFFFF]++] = it;
    items.swap(buffer);
  }
}

// Positions ordered by optional integers: nulls kept together in position
// order, first or last whatever the direction.
std::vector<std::uint64_t> integer_positions(const std::vector<std::optional<std::int64_t>>& values, bool descending,
                                             bool nulls_first) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> present;
  std::vector<std::uint64_t> nulls;
  present.reserve(values.size());
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      nulls.push_back(i);
      continue;
    }
    std::uint64_t key = static_cast<std::uint64_t>(*values[i]) ^ (std::uint64_t{1} << 63);
    if (descending) key = ~key;
    present.emplace_back(key, i);
  }
  radix_sort(present);
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  if (nulls_first) out.insert(out.end(), nulls.begin(), nulls.end());
  for (const auto& [key, i] : present) out.push_back(i);
  if (!nulls_first) out.insert(out.end(), nulls.begin(), nulls.end());
  return out;
}

// One stable pass by a materialized key column, without a position
// tie-break: earlier passes decide ties.
void materialized_pass(std::vector<std::uint64_t>& positions, const ResidentSortKey& key) {
  const auto& column = std::get<ResidentOrderColumn>(key.source);
  const auto bytes_of = [&](std::uint64_t p) {
    const std::uint32_t b = column.offsets[p];
    const std::uint32_t e = column.offsets[p + 1];
    return std::string_view(reinterpret_cast<const char*>(column.bytes.data()) + b, e - b);
  };
  std::stable_sort(positions.begin(), positions.end(), [&](std::uint64_t a, std::uint64_t b) {
    const bool pa = column.present[a] != 0;
    const bool pb = column.present[b] != 0;
    if (!pa || !pb) {
      if (pa == pb) return false;
      return key.nulls_first ? !pa : pa;
    }
    const int c = bytes_of(a).compare(bytes_of(b));
    return key.descending ? c > 0 : c < 0;
  });
}

}  // namespace

Result<std::vector<std::uint32_t>> CpuBackend::sort_rows(const ResidentSortRequest& request,
                                                         const types::CancellationToken& cancel) const {
  QV_CHECK(request.validate());
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  const std::uint64_t n = request.row_count;
  std::vector<std::uint64_t> positions;
  if (auto single = request.single_node_property()) {
    const auto& [rows, property, key] = *single;
    auto found = require(request.project);
    if (!found) return types::fail(std::move(found.error()));
    auto values = (*found)->integer_values(*rows, property, cancel);
    if (!values) return types::fail(std::move(values.error()));
    positions = integer_positions(*values, key->descending, key->nulls_first);
  } else {
    const auto mixed = [&](const ResidentSortKey& key) {
      return std::holds_alternative<ResidentNodePropertySource>(key.source);
    };
    constexpr std::string_view kMixed = "CPU reference cannot combine resident and materialized sort sources";
    if (std::any_of(request.keys.begin(), request.keys.end(), mixed))
      return types::fail(ErrorCode::GpuAdmissionFailure, std::string(kMixed));
    positions.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) positions[i] = i;
    if (request.limit && *request.limit < n) {
      // Only the first rows are kept: select them, then order them. Ties go
      // by position, so the result is the stable order's first rows.
      const auto before = [&](std::uint64_t a, std::uint64_t b) { return order_columns_before(request.keys, a, b); };
      const auto kept = positions.begin() + static_cast<std::ptrdiff_t>(*request.limit);
      std::nth_element(positions.begin(), kept, positions.end(), before);
      std::sort(positions.begin(), kept, before);
      positions.resize(*request.limit);
    } else {
      for (auto key = request.keys.rbegin(); key != request.keys.rend(); ++key) materialized_pass(positions, *key);
    }
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  const std::uint64_t kept = request.limit && *request.limit <= n ? *request.limit : n;
  std::vector<std::uint32_t> out;
  out.reserve(kept);
  for (std::uint64_t i = 0; i < kept && i < positions.size(); ++i) {
    if (positions[i] > UINT32_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded, "sort input position exceeds u32");
    out.push_back(static_cast<std::uint32_t>(positions[i]));
  }
  return out;
}

}  // namespace qv::execution
