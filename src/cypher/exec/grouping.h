#pragma once
// The aggregating projection: rows split into groups by the values of the
// items without aggregates, one output row per group, aggregate calls
// computed over the group's rows.

#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The same, fed one row at a time: `add` reads the row only during the call
// (it keeps a shared copy of each group's first row), so a row that a walk
// lends and changes afterwards can be added as it is.
class GroupingSink {
 public:
  GroupingSink(const Projection& projection, bool keep_input, std::vector<std::string> names,
               std::vector<std::string> star, ExecutionState& state, const ExecutionContext& context);
  ~GroupingSink();
  GroupingSink(const GroupingSink&) = delete;
  GroupingSink& operator=(const GroupingSink&) = delete;

  types::Result<void> add(const Row& row);
  // The same as `add` of `row` `times` times.
  types::Result<void> add_repeated(const Row& row, std::uint64_t times);
  // The same as `add` for each row in order (the first error included),
  // with the grouping key and the aggregate arguments of a plain scalar
  // form evaluated a block of rows at a time.
  types::Result<void> add_rows(std::span<const Row> rows);
  // The same as `add_rows` over rows that are `base` with `name` (a name
  // `base` does not bind) bound to each node row in turn; only the rows a
  // group keeps or the general path reads are built.
  types::Result<void> add_nodes(const Row& base, const std::string& name, std::span<const std::uint32_t> nodes);
  // Whether `add_rows` evaluates anything a block at a time (otherwise it
  // adds row by row and a caller gains nothing by gathering rows).
  bool takes_blocks() const noexcept;
  // Whether rows that bind `name` to an integer (or a float), on top of
  // `sample`'s bindings, can go through `add_integers` (`add_floats`): no grouping key, and every call
  // a count, sum, avg, min or max (DISTINCT or not) of `name` or a count(*).
  bool takes_integers(const Row& sample, const std::string& name) const;
  // The same as `add` for each row binding that name to each of `values`
  // in order, for a sink that takes them and whose one group the first
  // such row has made through `add`.
  void add_integers(std::span<const std::int64_t> values);
  // The same for rows binding that name to floats (a sink that takes
  // integers takes them too).
  void add_floats(std::span<const double> values);
  // Whether rows binding `name` to an integer, on top of `sample`'s
  // bindings, can go through `add_known_integers`: `name` the one grouping
  // key, and every call a count(*).
  bool takes_keyed_integers(const Row& sample, const std::string& name) const;
  // The same as `add` for the rows binding that name to the leading
  // `values` whose groups earlier rows have made, in order; returns how many
  // it added (it stops before the first value of a group not made yet,
  // whose row the caller adds through `add`).
  std::size_t add_known_integers(std::span<const std::int64_t> values);
  types::Result<Rows> finish();
  // After a stop: the groups so far are destroyed off the caller's thread.
  // The sink takes no more rows.
  void release_groups_later() noexcept;

 private:
  struct Plan;
  // add_integers and add_floats, over the column's value type.
  template <typename T>
  void add_column(std::span<const T> values);
  // add_nodes over many node rows into no group yet, on several threads:
  // chunks of the rows keep exact partial counts and integer sums that are
  // merged in row order. False (nothing added) when the calls, keys or
  // values are not of that form; the caller then adds the rows in order.
  types::Result<bool> add_nodes_parallel(const Row& base, const std::string& name,
                                         std::span<const std::uint32_t> nodes);
  const Projection& projection_;
  bool keep_input_;
  std::vector<std::string> names_;
  std::vector<std::string> star_;
  ExecutionState& state_;
  EvalEnv env_;
  std::unique_ptr<Plan> plan_;
};

// `names` holds each item's column name; `star` what `*` stands for. Groups
// come out in ascending byte order of their keys.
types::Result<Rows> aggregate_projection(Rows rows, const Projection& projection, bool keep_input,
                                         std::span<const std::string> names, const std::vector<std::string>& star,
                                         ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec
