#include "graph/index/vector/vector_shared.h"

#include "graph/persistent/paged_access.h"
#include "graph/persistent/shared_allocation.h"
#include "graph/persistent/shared_flat.h"

namespace qv::graph {

using types::ErrorCode;
using types::Result;

namespace {

Result<std::uint64_t> span_bytes(std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes))
    return types::fail(ErrorCode::ResultBudgetExceeded, "shared vector backing size overflows");
  return bytes;
}

}  // namespace

Result<SharedVectorBacking> publish_shared_vectors(types::PropertyId property, const VectorIndex& column) {
  const std::uint64_t n = column.entity_ids().len();
  const std::uint64_t words = column.values().len();
  std::uint64_t expected_words = 0;
  if (column.versions().len() != n || column.active().len() != n ||
      __builtin_mul_overflow(n, column.dimension(), &expected_words) || words != expected_words)
    return types::fail(ErrorCode::CorruptStorage, "vector column lengths disagree");
  // 8-byte arrays first, then the 16-bit words, then the flag bytes, so every
  // array starts aligned for its element type.
  const std::uint64_t ids_at = 0;
  const std::uint64_t versions_at = QV_TRY(span_bytes(n, 8));
  const std::uint64_t values_at = 2 * versions_at;
  const std::uint64_t active_at_rel = QV_TRY(span_bytes(words, 2));
  std::uint64_t active_at = 0, total = 0;
  if (__builtin_add_overflow(values_at, active_at_rel, &active_at) || __builtin_add_overflow(active_at, n, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "shared vector backing size overflows");

  types::Rc<HostAllocation> host = HostAllocation::create(total);
  std::byte* base = host->data();
  copy_paged_to(column.entity_ids(), reinterpret_cast<std::uint64_t*>(base + ids_at));
  copy_paged_to(column.versions(), reinterpret_cast<std::uint64_t*>(base + versions_at));
  copy_paged_to(column.values(), reinterpret_cast<std::uint16_t*>(base + values_at));
  copy_paged_to(column.active(), reinterpret_cast<std::uint8_t*>(base + active_at));

  const SharedAllocationRef block(host);
  SharedVectorBacking b;
  b.property = property;
  b.dimension = column.dimension();
  b.entity_ids = QV_TRY(shared_paged_view<std::uint64_t>(block, ids_at, n));
  b.versions = QV_TRY(shared_paged_view<std::uint64_t>(block, versions_at, n));
  b.values = QV_TRY(shared_paged_view<std::uint16_t>(block, values_at, words));
  PlainResult<SharedFlat<std::uint8_t>> flags = SharedFlat<std::uint8_t>::new_(block, active_at, n);
  if (!flags) return std::unexpected(flags.error().to_error(ErrorCode::Internal));
  PlainResult<SharedFlat<bool>> bools = std::move(*flags).into_bools();
  if (!bools) return std::unexpected(bools.error().to_error(ErrorCode::Internal));
  PlainResult<PagedVec<bool>> active = PagedVec<bool>::from_shared(std::move(*bools));
  if (!active) return std::unexpected(active.error().to_error(ErrorCode::Internal));
  b.active = std::move(*active);
  return b;
}

}  // namespace qv::graph
