#pragma once
// The host interpreter's expression evaluator: the value of one expression
// for one row, read through the statement's views. Nothing is changed.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/exec/execution_context.h"
#include "cypher/syntax/ast.h"
#include "execution/result/render.h"
#include "execution/row/row.h"

namespace qv::cypher::exec {

using execution::BindingValue;
using execution::Row;

types::ScalarValue scalar_of_literal(const LiteralValue& literal);

types::Result<ResultValue> evaluate_with_temporal(const Expression& expression, const Row& row, const EvalEnv& env);

// The binding of an expression: a variable keeps its node, relationship or
// path identity; anything else is its evaluated value.
types::Result<BindingValue> evaluate_binding_with_temporal(const Expression& expression, const Row& row,
                                                           const EvalEnv& env);

types::Result<ResultValue> evaluate_dynamic_index(ResultValue container, ResultValue index);
types::Result<ResultValue> dynamic_entity_property(const execution::PropertyMap& properties,
                                                   const ResultValue& index);
types::Result<ResultValue> evaluate_map_projection(const Expression& source,
                                                   std::span<const MapProjectionItem> items, const Row& row,
                                                   const EvalEnv& env);
types::Error deleted_entity_access(std::string_view kind);

// Built-in functions by lower-case name (see functions.cpp).
types::Result<ResultValue> evaluate_function(std::string_view name, std::span<const Expression> arguments,
                                             const Row& row, const EvalEnv& env);

// `expr:Label:Other`: true when the entity carries every name.
types::Result<ResultValue> evaluate_entity_label_predicate(const Expression& subject,
                                                           std::span<const Expression> names, const Row& row,
                                                           const EvalEnv& env);

// A write clause's label list for the current row, sorted, without repeats.
types::Result<std::vector<std::string>> evaluate_label_names(std::span<const LabelName> labels, const Row& row,
                                                             const EvalEnv& env);

types::Result<ResultValue> evaluate_reduce(const expr::Reduce& reduce, const Row& row, const EvalEnv& env);
types::Result<ResultValue> evaluate_list_predicate(const expr::ListPredicate& predicate, const Row& row,
                                                   const EvalEnv& env);
types::Result<ResultValue> evaluate_list_comprehension(const expr::ListComprehension& comprehension, const Row& row,
                                                       const EvalEnv& env);

// range(start, end[, step]) over Integers; more elements than the row
// budget is an error.
types::Result<ResultValue> cypher_range_with_demand(const std::vector<ResultValue>& args, std::uint64_t row_budget,
                                                    bool demand);

// The stable id of a bound node or relationship, with the deleted-entity and
// missing-binding errors.
types::Result<std::int64_t> state_id_node(const GraphReadView& view, std::uint32_t dense);
types::Result<std::int64_t> state_id_edge(const GraphReadView& view, std::uint32_t dense);

}  // namespace qv::cypher::exec
