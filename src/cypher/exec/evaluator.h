#pragma once
// The host interpreter's expression evaluator: the value of one expression
// for one row, read through the statement's views. Nothing is changed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/exec/execution_context.h"
#include "cypher/syntax/ast.h"
#include "cypher/syntax/builtin.h"
#include "cypher/value/literal.h"
#include "cypher/value/scalar_ref.h"
#include "execution/row/render.h"
#include "execution/row/row.h"

namespace qv::cypher::exec {

using execution::BindingValue;
using execution::Row;

using value::scalar_of_literal;

types::Result<ResultValue> evaluate_with_temporal(const Expression& expression, const Row& row, const EvalEnv& env);

// The scalar fast path alone: properties of bound entities, literals,
// parameters, variables and the operators over them computed as a plain
// scalar (no list or map), with no result value built. False when the
// expression is not of that form; evaluate_with_temporal then answers, and
// gives the same value whenever this one does.
types::Result<bool> evaluate_scalar(const Expression& expression, const Row& row, const EvalEnv& env,
                                    types::ScalarValue& out);

// One operator of the scalar path over scalars that may borrow their
// strings: false when the general operator must answer (string
// concatenation, regular expressions, arithmetic on other than two
// integers), else the value or the operator's own error.
types::Result<bool> scalar_operator(BinaryOperator op, const value::ScalarRef& left, const value::ScalarRef& right,
                                    value::ScalarRef& out);

// The values of one expression for many rows: what evaluate_with_temporal
// gives row by row, the first error in row order included (`out` then
// holds the values of the rows before it). Filters and projections over
// bound entities' properties, literals and parameters are computed a block
// of rows at a time, each property column found once per block.
types::Result<void> evaluate_rows(const Expression& expression, std::span<const Row> rows, const EvalEnv& env,
                                  std::vector<ResultValue>& out);
// A WHERE predicate over many rows: appends 1 for a row whose value is true,
// 0 for false or null; a value of another kind fails with "predicate
// expression must be BOOLEAN or NULL" (the rows before it are appended).
types::Result<void> evaluate_predicate_rows(const Expression& expression, std::span<const Row> rows, const EvalEnv& env,
                                            std::vector<std::uint8_t>& keep);

// The binding of an expression: where the expression only passes entities
// along (variables, containers of them, CASE, indexing, slicing, list
// functions), node, relationship and path references are kept; everything
// that computes a new value goes through the value evaluator. Lists and maps
// come back as binding lists and maps, except a list of plain values (a list
// comprehension's, or one a variable holds), which may come back as one plain
// list value: readers of a list binding take both forms.
types::Result<BindingValue> evaluate_binding_with_temporal(const Expression& expression, const Row& row,
                                                           const EvalEnv& env);

// A value from outside the binding world: lists and maps become binding
// lists and maps (recursively), everything else a plain value.
BindingValue untrusted_result_binding(ResultValue value);
// The same for a value the caller keeps: only the leaves are copied.
BindingValue copied_result_binding(const ResultValue& value);
// A plain list or map value converted as above; anything else unchanged.
BindingValue normalize_untrusted_container(BindingValue binding);

types::Result<BindingValue> evaluate_binding_index(BindingValue container, const ResultValue& index,
                                                   const GraphReadView& view);
types::Result<BindingValue> evaluate_binding_map_projection(const Expression& source,
                                                            std::span<const MapProjectionItem> items, const Row& row,
                                                            const EvalEnv& env);
// List building keeps entity identity; every other operator works on values.
types::Result<BindingValue> evaluate_binding_binary(BindingValue left, BinaryOperator op, BindingValue right,
                                                    const EvalEnv& env);
// head, last, tail, reverse, tolist, nodes, relationships, startnode,
// endnode, coalesce, type and labels, keeping identity.
types::Result<BindingValue> evaluate_binding_function(std::string_view name, std::span<const Expression> arguments,
                                                      const Row& row, const EvalEnv& env);
types::Result<BindingValue> evaluate_binding_reduce(const expr::Reduce& reduce, const Row& row, const EvalEnv& env);
types::Result<BindingValue> evaluate_binding_list_comprehension(const expr::ListComprehension& comprehension,
                                                                const Row& row, const EvalEnv& env);
// `type` and `labels` answered from the view before any argument is
// evaluated; none for other names.
types::Result<std::optional<ResultValue>> evaluate_entity_metadata_function(std::string_view name,
                                                                            std::span<const Expression> arguments,
                                                                            const Row& row, const EvalEnv& env);

types::Result<ResultValue> evaluate_dynamic_index(ResultValue container, ResultValue index);

// The branch a CASE takes, given its evaluated operand (none for the
// searched form): the chosen THEN, else the default, else null.
types::Result<const Expression*> select_case_branch(const expr::Case& c, const std::optional<ResultValue>& operand,
                                                    const Row& row, const EvalEnv& env);
types::Result<ResultValue> dynamic_entity_property(const execution::PropertyMap& properties, const ResultValue& index);
types::Result<ResultValue> evaluate_map_projection(const Expression& source, std::span<const MapProjectionItem> items,
                                                   const Row& row, const EvalEnv& env);
types::Error deleted_entity_access(std::string_view kind);

// Built-in functions by lower-case name (see functions.cpp).
types::Result<ResultValue> evaluate_function(std::string_view name, std::span<const Expression> arguments,
                                             const Row& row, const EvalEnv& env);
// A call by the built-in its node resolved to.
types::Result<ResultValue> evaluate_function(const expr::Function& call, const Row& row, const EvalEnv& env);

// `expr:Label:Other`: true when the entity carries every name.
types::Result<ResultValue> evaluate_entity_label_predicate(const Expression& subject, std::span<const Expression> names,
                                                           const Row& row, const EvalEnv& env);

// A write clause's label list for the current row, sorted, without repeats.
types::Result<std::vector<std::string>> evaluate_label_names(std::span<const LabelName> labels, const Row& row,
                                                             const EvalEnv& env);

types::Result<ResultValue> evaluate_reduce(const expr::Reduce& reduce, const Row& row, const EvalEnv& env);
types::Result<ResultValue> evaluate_list_predicate(const expr::ListPredicate& predicate, const Row& row,
                                                   const EvalEnv& env);
types::Result<ResultValue> evaluate_list_comprehension(const expr::ListComprehension& comprehension, const Row& row,
                                                       const EvalEnv& env);

// range(start, end[, step]) over Integers; more elements than the row
// budget is an error. With a demand, generation stops once that many values
// exist, so only a range cut short below the budget by the demand succeeds.
// `polled`, when given, is polled as the list grows.
types::Result<ResultValue> cypher_range_with_demand(const std::vector<ResultValue>& args, std::uint64_t row_budget,
                                                    std::optional<std::uint64_t> demand,
                                                    const types::ExecutionContext* polled = nullptr);
// The values range() would list, without the list: `count` integers from
// `start` on, `step` apart; the same errors.
struct RangeSpec {
  std::int64_t start = 0;
  std::int64_t step = 1;
  std::uint64_t count = 0;
};
types::Result<RangeSpec> cypher_range_spec(const std::vector<ResultValue>& args, std::uint64_t row_budget,
                                           std::optional<std::uint64_t> demand);

// The stable id of a bound node or relationship as a Cypher integer.
types::Result<std::int64_t> state_id_node(const GraphReadView& view, std::uint32_t dense);
types::Result<std::int64_t> state_id_edge(const GraphReadView& view, std::uint32_t dense);

}  // namespace qv::cypher::exec
