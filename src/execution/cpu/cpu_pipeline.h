#pragma once
// The steps of the CPU node, group and temporal pipelines that tests and
// other CPU executors reuse: property filter programs, value matrix
// comparison, the aggregate accumulator and its group table.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_scratch.h"
#include "execution/cpu/cpu_pipeline_readers.h"
#include "execution/backend/resident_reference.h"
#include "types/compensated_sum.h"

namespace qv::execution {

// The register byte of a string test of a present string value.
std::uint8_t cpu_string_predicate(std::string_view value, const ResidentStringPredicateOperation& operation,
                                  std::string_view operand) noexcept;
// Whether a three-way order (-1, 0, 1 or any sign) satisfies `op`.
bool order_satisfies(int order, CompareOp op) noexcept;
std::uint8_t filter_and(std::uint8_t a, std::uint8_t b) noexcept;
std::uint8_t filter_or(std::uint8_t a, std::uint8_t b) noexcept;
std::uint8_t filter_not(std::uint8_t a) noexcept;

// One validated property filter program, evaluated row after row with one
// register file.
class CpuPropertyFilter {
 public:
  types::Result<void> build(const ResidentReference& r, const ResidentPropertyFilterProgram& program);
  // The output register's byte for the row at `position` of the node and
  // relationship columns.
  types::Result<std::uint8_t> value(const std::vector<std::vector<std::uint32_t>>& nodes,
                                    const std::vector<std::vector<std::uint32_t>>& rels, std::uint64_t position);

 private:
  const ResidentReference* r_ = nullptr;
  const ResidentPropertyFilterProgram* program_ = nullptr;
  std::vector<std::vector<std::uint64_t>> types_;  // per instruction: a type test's type words
  std::vector<StringReader> strings_;
  std::vector<PresenceReader> presence_;
  std::vector<ScalarTestReader> scalars_;
  std::vector<CpuComputedFilter> computed_;
  std::vector<std::uint32_t> computed_rows_;
  std::vector<std::uint8_t> registers_;
  std::string hold_;
};

enum class ValueMatrixOrdering : std::uint8_t { Less, Equal, Greater, Incomparable, NanInvolved, TooDeep };
ValueMatrixOrdering cpu_value_matrix_ordering(const ResidentValueMatrixValue& a, const ResidentValueMatrixValue& b,
                                              std::uint32_t depth) noexcept;
// 0 NULL, 1 FALSE, 2 TRUE, 3 too deep.
std::uint8_t cpu_value_matrix_compare(const ResidentValueMatrixValue& a, const ResidentValueMatrixValue& b,
                                      CompareOp op) noexcept;

// One group's accumulator. The average is the compensated float sum and the
// variance Welford's running mean and sum of squared deviations, the host's
// own forms (docs/aggregates.md), so over the host's row order the result
// is the same bit for bit.
struct CpuAggregateState {
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<double> float_minimum;  // of float values, which fold apart
  std::optional<double> float_maximum;
  bool floats = false;  // the values were floats: sum, minimum and maximum are floats
  std::uint64_t rows = 0;
  std::uint64_t values = 0;
  std::int64_t sum = 0;
  types::CompensatedSum average;
  double mean = 0.0;
  double m2 = 0.0;

  types::Result<void> add_row();
  types::Result<void> add_value(std::int64_t v, ResidentGroupAggregate aggregate);
  // The host's float forms: the compensated sum from 0.0, the first least
  // or greatest value in its total order (NaN above every number, -0.0
  // equal to 0.0), Welford as for integers.
  types::Result<void> add_float(double x, ResidentGroupAggregate aggregate);
  std::optional<types::ScalarValue> value(ResidentGroupAggregate aggregate, bool square_root) const;
};

// Groups by an optional integer key in one hash table; listed in key order,
// the null key first.
class CpuGroupTable {
 public:
  CpuGroupTable() = default;
  CpuAggregateState& state(std::optional<std::int64_t> key) { return states_[index(key)]; }
  // The position of the key's group, added when new; `at` gives its state.
  std::uint32_t index(std::optional<std::int64_t> key);
  // `index` of each of `n` keys (null where `valid` is 0) into `slots`.
  void index_all(const std::int64_t* values, const std::uint8_t* valid, std::uint64_t n, std::uint32_t* slots);
  CpuAggregateState& at(std::uint32_t i) { return states_[i]; }
  // Every group's state emptied, the groups kept.
  void clear_states() { states_.assign(states_.size(), CpuAggregateState{}); }
  std::uint64_t size() const noexcept { return states_.size(); }
  std::vector<ResidentGroup> groups(ResidentGroupAggregate aggregate, bool square_root) const;
  // The groups of a text key, each key a text's id and `texts[i]` the text
  // of group i's key (unread for the null key): listed as the host lists
  // them, the null key first, then the texts in byte order. Small records
  // are sorted, not the groups, and each text is copied once.
  std::vector<ResidentGroup> text_groups(ResidentGroupAggregate aggregate, bool square_root,
                                         std::span<const std::string_view> texts) const;
  // Group i's key, the null key as none.
  const std::optional<std::int64_t>& key(std::uint32_t i) const noexcept { return keys_[i]; }
  // Keys in [low, low + count) then find their group by a direct index
  // instead of the hash; call before the first key.
  void index_densely(std::int64_t low, std::uint64_t count);

 private:
  void grow();
  bool in_dense(std::int64_t key) const noexcept {
    return static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(dense_low_) < dense_.size();
  }
  std::vector<std::uint32_t> dense_;  // state index + 1; 0 none yet
  std::int64_t dense_low_ = 0;
  std::vector<CpuAggregateState> states_;
  std::vector<std::optional<std::int64_t>> keys_;
  std::vector<std::uint32_t> slots_;  // state index + 1; 0 empty
  std::optional<std::uint32_t> null_state_;
};

// The keys of a string property as integer group keys, so that strings
// group through the integer table: a text's dictionary id, read straight
// from the column where the resident has no pending node changes, or an id
// past the dictionary's for a text only a change holds.
class CpuStringKeys {
 public:
  // The key column over the node rows of one binding; read once, so the
  // aggregates of one statement share it.
  types::Result<const ResidentI64Column*> read(const ResidentReference& r, const ResidentI64Projection& key,
                                               std::span<const std::uint32_t> rows,
                                               const types::CancellationToken& cancel);
  // The text of a key `read` gave.
  types::Result<std::string> text(std::int64_t key) const;
  // The same text, valid while these keys are.
  types::Result<std::string_view> view(std::int64_t key) const;

 private:
  std::optional<ResidentI64Column> column_;
  const graph::Dictionary* strings_ = nullptr;
  std::vector<std::string> extra_;  // key dictionary size + i
  std::unordered_map<std::string, std::uint32_t> extra_keys_;
};

// Groups keyed by a tuple of key codes (per key an integer or a text's id,
// a null as its own value, marked by the key's bit in `nulls`), numbered as
// they first appear. The tuples sit side by side, `width` codes a group.
class CpuTupleGroups {
 public:
  static constexpr std::size_t kMaxWidth = 32;

  void reset(std::size_t width) {
    width_ = width;
    slots_.assign(64, 0);
    records_.clear();
    count_ = 0;
  }
  std::size_t width() const noexcept { return width_; }
  std::uint32_t size() const noexcept { return count_; }
  const std::int64_t* codes(std::uint32_t g) const noexcept { return records_.data() + g * (width_ + 1); }
  std::uint32_t nulls(std::uint32_t g) const noexcept {
    return static_cast<std::uint32_t>(records_[g * (width_ + 1) + width_]);
  }
  // Where a null key's code is 0, the group of the tuple; added when new.
  std::uint32_t index(const std::int64_t* codes, std::uint32_t nulls) {
    const std::uint64_t h = hash(codes, nulls);
    // A slot holds the hash's high half beside group + 1, so that most
    // other groups are passed over without reading their tuples.
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ULL;
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint64_t at = slots_[s];
      if (at == 0) return add(codes, nulls, h, s);
      if ((at & 0xFFFFFFFF00000000ULL) != tag) continue;
      const auto g = static_cast<std::uint32_t>(at) - 1;
      const std::int64_t* record = records_.data() + g * (width_ + 1);
      if (static_cast<std::uint32_t>(record[width_]) == nulls && same(record, codes)) return g;
    }
  }

 private:
  std::uint64_t hash(const std::int64_t* codes, std::uint32_t nulls) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL * (nulls + 1);
    for (std::size_t k = 0; k < width_; ++k) {
      h ^= static_cast<std::uint64_t>(codes[k]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 0xbf58476d1ce4e5b9ULL;
    }
    return h ^ (h >> 29);
  }
  bool same(const std::int64_t* a, const std::int64_t* b) const noexcept {
    for (std::size_t k = 0; k < width_; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  std::uint32_t add(const std::int64_t* codes, std::uint32_t nulls, std::uint64_t h, std::uint64_t slot);

  std::size_t width_ = 0;
  std::uint32_t count_ = 0;
  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(64, 0);  // hash tag | group + 1; 0 empty
  std::vector<std::int64_t> records_;                                     // per group its codes, then its null bits
};

// The listing order of tuple groups: key by key, the null key first, then
// ascending `order_codes` (g × width, the codes themselves for integer
// keys, the ranks of their texts for text keys).
std::vector<std::uint32_t> order_tuple_groups(const CpuTupleGroups& groups, std::span<const std::int64_t> order_codes);

// The group of every row under one key column (or a tuple of them), found
// once, so that the aggregates of one statement that group by the same keys
// share the lookups.
struct CpuGroupSlots {
  std::optional<std::tuple<ResidentNodeBinding, types::PropertyId, bool>> key;  // binding, property, string key
  std::vector<ResidentGroupKeyColumn> further;  // the further keys `slots` were found for
  CpuGroupTable table;
  std::vector<std::uint32_t> slots;  // by row: the group's index in `table`
  // With further keys: each row's tuple group (as an integer key column
  // for `table`), the tuples, and the readers of the further text keys.
  ResidentI64Column composite;
  CpuTupleGroups tuples;
  std::vector<CpuStringKeys> further_strings;
};

// How many different values each of `groups` groups holds: row i adds
// `codes[i]` to group `slots[i]` (to group 0 when `slots` is empty) where
// `present[i]` is 1. Codes stand for values: equal values, equal codes.
types::Result<std::vector<std::uint64_t>> count_distinct_per_group(std::span<const std::uint32_t> slots,
                                                                   std::span<const std::uint64_t> codes,
                                                                   std::span<const std::uint8_t> present,
                                                                   std::uint64_t groups,
                                                                   const types::CancellationToken& cancel);

// What a pipeline's filter stages passed on: the rows that entered the
// first row filter, and per filter stage (in `mutation_filter_stages`
// order) the rows it read and the rows it kept.
struct CpuPipelineFilterCounts {
  std::uint64_t selection_input = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stages;
};

// The node pipeline over one resident (after the request's mutation check
// and the project lookup); `counts`, when given, receives the filter
// stages' counts.
types::Result<ResidentNodePipelineResult> run_cpu_node_pipeline(const ResidentReference& r,
                                                                const DeviceMemoryGovernor& governor,
                                                                const ResidentNodePipelineRequest& request,
                                                                const types::CancellationToken& cancel,
                                                                CpuPipelineFilterCounts* counts = nullptr,
                                                                CpuScratchPool* scratch = nullptr);

// The node pipeline with the start rows it selected passed through
// `keep_starts` before its hops (a filter the host runs before walking on).
using CpuStartRowFilter = std::function<types::Result<void>(std::vector<std::uint32_t>&)>;
types::Result<ResidentNodePipelineResult> run_cpu_node_pipeline_keeping_starts(const ResidentReference& r,
                                                                               const DeviceMemoryGovernor& governor,
                                                                               const ResidentNodePipelineRequest& q,
                                                                               const CpuStartRowFilter& keep_starts,
                                                                               const types::CancellationToken& cancel);

// The node pipeline whose start candidates are the rows `starts`
// (ascending; a row its labels and layers do not see is skipped) instead of
// the ones a scan selects: a plain selection without an optional start,
// ordering or mutation. `keep_starts`, when given, as above.
types::Result<ResidentNodePipelineResult> run_cpu_node_pipeline_from_starts(const ResidentReference& r,
                                                                            const DeviceMemoryGovernor& governor,
                                                                            const ResidentNodePipelineRequest& q,
                                                                            const std::vector<std::uint32_t>& starts,
                                                                            const CpuStartRowFilter* keep_starts,
                                                                            const types::CancellationToken& cancel);

// The groups of a group request from its inner pipeline's rows over `r`.
types::Result<std::vector<ResidentGroup>> fold_groups(const ResidentReference& r,
                                                      const ResidentNodeGroupPipelineRequest& request,
                                                      const ResidentNodePipelineResult& rows,
                                                      const types::CancellationToken& cancel,
                                                      CpuStringKeys* shared_keys = nullptr,
                                                      CpuGroupSlots* shared_slots = nullptr);

}  // namespace qv::execution
