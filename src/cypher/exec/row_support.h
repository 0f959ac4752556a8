#pragma once
// Helpers the row operators share: hidden names, the one way an operator
// evaluates an item for a row, and equality keys of bindings.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"
#include "cypher/value/equality_key.h"

namespace qv::cypher::exec {

// Names whose first byte is zero cannot be spelled by a query; the
// interpreter binds its own values under them.
inline bool is_hidden_name(std::string_view name) noexcept { return !name.empty() && name.front() == '\0'; }

// Bound (to Absent) in the row that stands for a window without rows.
inline constexpr std::string_view kWindowEmptyMarker{"\0window_empty", 13};

// Hidden names sort before every other name, so a row whose first name is
// not hidden carries none and needs no search.
inline bool carries_window_empty_marker(const Row& row) noexcept {
  return !row.empty() && is_hidden_name(row[0].first) && row.get(kWindowEmptyMarker) != nullptr;
}

// The binding of an item expression for one row, entity identities kept.
// Correlated subqueries are evaluated by the evaluator this calls.
types::Result<BindingValue> evaluate_row_binding(const Expression& expression, const Row& row, const EvalEnv& env);

// The value of an expression for one row, entities materialised.
types::Result<ResultValue> evaluate_row_value(const Expression& expression, const Row& row, const EvalEnv& env);

// Operators over the row's bindings and the graph alone (no function call,
// so no rand()): computing one again changes nothing, so a block of rows
// that falls back to row-at-a-time evaluation may compute a row twice.
bool pure_scalar_form(const Expression& expression);
// A value of the block evaluation that the scalar path would give as well:
// a plain scalar, not a list or map; null otherwise.
const types::ScalarValue* plain_scalar(const ResultValue& value);

// Appends the equality key of the binding's result form (Absent as null).
// Plain values are keyed in place; entities are materialised first.
types::Result<void> append_binding_key(equality_key::KeyBuffer& buffer, const BindingValue& binding,
                                       const GraphReadView& view);

// Finds a variable in rows that share one layout: the slot found last time
// is tried first, so a run of alike rows costs one name comparison each.
class VariableLookup {
 public:
  explicit VariableLookup(std::string_view name) noexcept : name_(name) {}
  const BindingValue* find(const Row& row) noexcept {
    const std::size_t n = row.size();
    if (hint_ < n && same(row[hint_].first)) return &row[hint_].second;
    if (n > kScanLimit) return row.get(name_);
    for (std::size_t i = 0; i < n; ++i) {
      if (same(row[i].first)) {
        hint_ = i;
        return &row[i].second;
      }
    }
    return nullptr;
  }
  std::string_view name() const noexcept { return name_; }

 private:
  static constexpr std::size_t kScanLimit = 16;
  // Length and first byte settle most mismatches (and the short names of
  // most queries) without a call to memcmp.
  bool same(const std::string& candidate) const noexcept {
    const std::size_t size = name_.size();
    if (candidate.size() != size) return false;
    if (size == 0) return true;
    return candidate[0] == name_[0] &&
           (size == 1 || std::memcmp(candidate.data() + 1, name_.data() + 1, size - 1) == 0);
  }
  std::string_view name_;
  std::size_t hint_ = 0;
};

// The binding of one projection item for one row: a plain variable is copied
// as it is bound (Absent when unbound), anything else evaluated.
types::Result<BindingValue> projection_binding(const Expression& expression, const Row& row, const EvalEnv& env);

// What `*` stands for: the visible variables and every name bound in a row,
// hidden names left out, in byte order, each once.
std::vector<std::string> star_variables(const Rows& rows, const ExecutionState& state);

// The output columns of a projection: each item's name at its first
// occurrence, `*` expanded to the star variables.
std::vector<std::string> projection_columns(const Projection& projection, const std::vector<std::string>& star);

// Keeps, in order, the first row of every set of rows with equal row keys
// (each binding's name and value, hidden ones included). On error the list
// is left empty.
types::Result<void> deduplicate_rows(Rows& rows, const GraphReadView& view);

}  // namespace qv::cypher::exec
