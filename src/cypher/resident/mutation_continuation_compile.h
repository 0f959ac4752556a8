#pragma once
// Pieces of a SET's RETURN tail that the node mutation compiler shares:
// the value a document SET's later reads compute, and the property count
// of `size(keys(n))`.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_quantifier.h"

namespace qv::cypher::resident {

// `e` with every read of `variable.key` that no list form shadows replaced
// by the parameter `parameter`; `count` is how many. None for a form the
// value programs do not take (a map projection, reduce, a subquery, `*`) or
// a tree deeper than they lower.
std::optional<Expression> substitute_document_reads(const Expression& e, const std::string& variable,
                                                    const std::string& key, const std::string& parameter,
                                                    std::size_t& count);

// The one value a RETURN item computes from the document `variable.key`
// holds after `SET variable.key = <document>`: a program over the unit
// source, the document read back as the host reads it. None unless the item
// reads the document at least once and nothing else of `variable`, and the
// whole has a program form.
std::optional<execution::ResidentQuantifierProgram> compile_document_projection(
    const Expression& item, const std::string& column, const std::string& variable, const std::string& key,
    const execution::ResultValue& document, const Parameters& parameters);

// What a projection after the writes reads of the written rows: every
// `v.key` with v one of `entities` that no list form shadows, in first-use
// order (repeats share one), and the item with read i replaced by the
// variable `row_read_variable(i)`, which no statement can spell.
struct RowReads {
  std::vector<std::pair<std::string, std::string>> reads;  // variable, key
  Expression expression;
};
// None for a read of an entity itself (`labels(n)`, `n`), or a form the
// value programs do not take.
std::optional<RowReads> substitute_row_reads(const Expression& e, const std::vector<std::string>& entities);
std::string row_read_variable(std::size_t i);

// `e` with each of `nulls` that no list form shadows, and every property of
// one, replaced by a null literal. None for a form the value programs do not
// take.
std::optional<Expression> substitute_null_names(const Expression& e, const std::vector<std::string>& nulls);

// `e` with every variable `from` of `renames` (from, to) that no list form
// shadows named `to`, all at once (a swap is one renaming). None for a form
// the value programs do not take, a pattern inside (its names are no
// expressions), or a list form whose variable is one of the new names (it
// would capture a renamed read).
std::optional<Expression> rename_variables(const Expression& e,
                                           const std::vector<std::pair<std::string, std::string>>& renames);

// Whether no float anywhere in `value` is infinite or NaN: the value
// programs carry no other.
bool finite_document(const execution::ResultValue& value);

// `size(keys(v))`: the name v, or none.
std::optional<std::string> property_count_variable(const Expression& e);

}  // namespace qv::cypher::resident
