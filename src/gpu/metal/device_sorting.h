#pragma once
// Device sorting and selection primitives over Metal tensors: stable radix
// argsorts (fixed-width and encoded keys), stable i64 top-k, the nullable
// integer order, integer bound searches, the capped inclusive scan, stable
// mask compaction, sorted distinct rows and integer group summaries. Each
// checks its shapes before it encodes, runs the operator kernels and checks
// what it reads back; they run on the calling thread, which holds the
// device's gate, and poll cancellation only between bounded units of work.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/value.h"

namespace qv::gpu {

using Deadline = std::optional<types::MonotonicInstant>;

// RESULT_BUDGET_EXCEEDED "<quantity> size exceeds u32" past u32.
types::Result<std::uint32_t> checked_u32(std::uint64_t value, std::string_view quantity);

// A new one-dimensional device column of `count` elements (contents
// undefined to callers), and host data copied into one.
types::Result<tensor::Tensor> device_column(const tensor::MetalDevice& device, std::uint64_t count, tensor::DType dtype,
                                            std::string_view label);
// The same for a column a kernel writes whole before it is read: its
// pages are not zeroed first.
types::Result<tensor::Tensor> scratch_column(const tensor::MetalDevice& device, std::uint64_t count,
                                             tensor::DType dtype, std::string_view label);
template <typename T>
types::Result<tensor::Tensor> upload_column(const tensor::MetalDevice& device, std::span<const T> values,
                                            tensor::DType dtype, std::string_view label);
// A device column's elements on the host (the column must be contiguous).
template <typename T>
types::Result<std::vector<T>> read_column(const tensor::Tensor& column);

// The stable LSD radix argsort of u8, u32 or i64 keys (one 8-bit pass a key
// byte, then the null pass when nullable): i64 positions. Where asked
// (`sorted_words`) and the sort of a key without nulls took several passes,
// the keys in the sorted order as the sort compares them (u64; i64 keys with
// the sign bit flipped, descending ones complemented, so equal exactly
// where the keys are); else it is left empty and the caller reads the keys
// through the positions.
types::Result<tensor::Tensor> metal_stable_radix_argsort(const tensor::Tensor& values, const tensor::Tensor& validity,
                                                         bool descending, bool nullable, bool nulls_first,
                                                         const tensor::Device& device,
                                                         const types::CancellationToken& cancel,
                                                         std::optional<tensor::Tensor>* sorted_words = nullptr);
types::Result<tensor::Tensor> metal_stable_radix_argsort_from_positions(
    const tensor::Tensor& values, const tensor::Tensor& validity, const tensor::Tensor& positions, bool descending,
    bool nullable, bool nulls_first, const tensor::Device& device, const types::CancellationToken& cancel,
    std::optional<tensor::Tensor>* sorted_words = nullptr);

// One digit pass of the encoded-key radix sort: pass `digit_pass` of
// `width` (the last, `width`, places the nulls).
types::Result<tensor::Tensor> metal_stable_encoded_radix_pass(
    const tensor::Tensor& offsets, const tensor::Tensor& bytes, const tensor::Tensor& positions,
    const tensor::Tensor& validity, std::uint32_t width, std::uint32_t digit_pass, bool descending, bool nulls_first);

// The first min(n, k) rows (1 <= k <= 256) of a nullable i64 column in its
// stable order: i64 positions.
types::Result<tensor::Tensor> metal_stable_i64_top_k(const tensor::Tensor& values, const tensor::Tensor& validity,
                                                     std::uint64_t limit, bool descending, bool nulls_first,
                                                     const tensor::Device& device,
                                                     const types::CancellationToken& cancel);

// Positions in the stable order of the keys, ties by position: the radix
// argsort for u8, u32 and i64 keys (i64 positions), else the network.
types::Result<tensor::Tensor> scalable_stable_argsort(const tensor::Tensor& keys, bool ascending,
                                                      const tensor::Device& device,
                                                      const types::CancellationToken& cancel);

// The stable bitonic network over f32 keys (padded to a power of two):
// u32 positions, ties by position in either direction.
types::Result<tensor::Tensor> stable_network_argsort(const tensor::Tensor& keys, bool ascending,
                                                     const tensor::Device& device,
                                                     const types::CancellationToken& cancel);

// Positions of the k smallest entries (f32 or u32), ascending, ties by the
// smaller position, merging 1024-entry chunks into the kept best.
types::Result<tensor::Tensor> bounded_stable_smallest_positions(const tensor::Tensor& values, std::uint64_t limit,
                                                                const tensor::Device& device,
                                                                const types::CancellationToken& cancel);

// ORDER BY one nullable i64 key: the top-k for a limit of 1 to 256, the
// first `limit` rows where `integer_order_prefix_is_bounded`, else the
// full nullable radix order (the caller cuts it to its limit).
types::Result<tensor::Tensor> stable_nullable_integer_order(const tensor::Tensor& values,
                                                            const tensor::Tensor& validity, bool descending,
                                                            bool nulls_first, std::optional<std::uint64_t> limit,
                                                            const tensor::Device& device,
                                                            const types::CancellationToken& cancel);
// Whether that order of n rows returns exactly its first `limit` rows
// (a limit of 1 to 256 below n, or past 64Ki rows one up to n / 256).
bool integer_order_prefix_is_bounded(std::uint64_t n, std::uint64_t limit);

// Lower (or upper) bounds of the probes in the first n entries of an
// ascending i64 column; the ranged form searches each probe's own range.
types::Result<tensor::Tensor> sorted_integer_bound(const tensor::Tensor& sorted, std::uint64_t n,
                                                   const tensor::Tensor& probes, bool upper,
                                                   const tensor::Device& device,
                                                   const types::CancellationToken& cancel);
types::Result<tensor::Tensor> sorted_integer_bound_ranges(const tensor::Tensor& sorted, const tensor::Tensor& lows,
                                                          const tensor::Tensor& highs, const tensor::Tensor& probes,
                                                          const tensor::Device& device,
                                                          const types::CancellationToken& cancel);

// Inclusive prefix sums of non-negative i64 counts, each capped at `cap`.
types::Result<tensor::Tensor> bounded_inclusive_scan_i64_with_deadline(const tensor::Tensor& values, std::int64_t cap,
                                                                       const tensor::Device& device,
                                                                       const types::CancellationToken& cancel,
                                                                       Deadline deadline);

// The ascending u32 positions of the mask's non-zero bytes.
types::Result<tensor::Tensor> selected_positions_with_deadline(const tensor::Tensor& mask, std::uint64_t n,
                                                               const tensor::Device& device,
                                                               const types::CancellationToken& cancel,
                                                               Deadline deadline);

// The distinct values of a u32 vector, ascending.
types::Result<tensor::Tensor> sorted_unique_u32_tensor(const tensor::Tensor& values, const tensor::Device& device,
                                                       const types::CancellationToken& cancel);
types::Result<tensor::Tensor> sorted_unique_u32(std::span<const std::uint32_t> values, const tensor::Device& device,
                                                const types::CancellationToken& cancel);

// Running sums of f64 (or i64) values restarting at every change of a
// nullable i64 key (rows of one group contiguous): stride-doubling steps,
// so f64 sums are added in that tree order.
types::Result<tensor::Tensor> segmented_prefix_sum_f64(const tensor::Tensor& values, const tensor::Tensor& keys,
                                                       const tensor::Tensor& validity, const tensor::Device& device,
                                                       const types::CancellationToken& cancel);
types::Result<tensor::Tensor> segmented_prefix_sum_i64(const tensor::Tensor& values, const tensor::Tensor& keys,
                                                       const tensor::Tensor& validity, const tensor::Device& device,
                                                       const types::CancellationToken& cancel);

// Per group of rows arranged group by group (u32 starts): count of present
// values, wrapping sum, minimum, maximum, in four blocks of g.
types::Result<tensor::Tensor> metal_integer_group_summary(const tensor::Tensor& values, const tensor::Tensor& validity,
                                                          const tensor::Tensor& starts);
// That no group's exact sum can have left i64 (count x largest magnitude).
types::Result<void> validate_integer_accumulator_bounds(std::span<const std::int64_t> counts,
                                                        std::span<const std::int64_t> minimums,
                                                        std::span<const std::int64_t> maximums);

// Gathers along the first dimension of a rank-1 column: i64 and u8 sources
// at i64 positions, u32 sources at u32 or i64 positions.
types::Result<tensor::Tensor> device_index_select(const tensor::Tensor& source, const tensor::Tensor& index);

}  // namespace qv::gpu
