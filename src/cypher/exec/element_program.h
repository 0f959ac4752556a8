#pragma once
// The predicate, projection or step of reduce, a list predicate or a list
// comprehension, compiled once per form into a small tree over "the
// element": the element (and reduce's accumulator) is passed in directly,
// so a million elements cost no row lookup by name, no memo and no copy of
// a bound value each. Literals, parameters and the caller's variables are
// read once, when the form starts. The tree computes what the scalar path
// of the evaluator computes, errors included; an element it cannot answer
// (a node, a nested list, a value the operator leaves to the general
// evaluator) is answered by the general evaluator, from the start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/execution_context.h"
#include "cypher/syntax/ast.h"
#include "cypher/value/scalar_ref.h"
#include "execution/result/value.h"
#include "execution/row/row.h"
#include "types/error.h"

namespace qv::cypher::exec {

// The operators of NOT, unary + and unary - on a value (evaluator.cpp).
types::Result<ResultValue> evaluate_unary(UnaryOperator op, ResultValue v);

// A form's input written as range(a, b[, s]): its arguments evaluated and
// checked as the call would (errors, the row budget, a null argument making
// the input null: `ranged` false), without the list. False for any other
// input.
types::Result<bool> range_input(const Expression& e, const Row& row, const EvalEnv& env, bool& ranged, RangeSpec& spec);

// size() of a comprehension, counted without the list (a projection still
// runs for its errors); none when the comprehension is left to the general
// evaluator.
types::Result<std::optional<ResultValue>> count_list_comprehension(const expr::ListComprehension& comprehension,
                                                                   const Row& row, const EvalEnv& env);

// A key of a map binding as a plain scalar: null when the key is missing,
// false when its value is not a plain scalar (the general evaluator answers).
bool read_binding_map_key(const execution::BindingValue::Map& map, const std::string& key, value::ScalarRef& out);

// What the tree reads of the element or the accumulator.
struct ElementView {
  enum class Kind : std::uint8_t { Null, Scalar, ValueMap, BindingMap, Other };
  Kind kind = Kind::Null;
  const types::ScalarValue* scalar = nullptr;
  const ResultValue::Map* value_map = nullptr;
  const execution::BindingValue::Map* binding_map = nullptr;

  static ElementView of(const ResultValue& v) noexcept;
  static ElementView of(const execution::BindingValue& b) noexcept;
  static ElementView of(const types::ScalarValue& s) noexcept;
};

class ElementProgram {
 public:
  // None when the expression has a kind the tree does not take, or reads a
  // parameter or caller's variable that is not a plain scalar: the form then
  // keeps the general evaluator. `accumulator` is empty when there is none
  // (or the element hides it). With `value_root`, an expression that only
  // passes a binding along (a variable, a map's key: absent stays absent)
  // is refused at the root.
  static std::optional<ElementProgram> compile(const Expression& expression, std::string_view element,
                                               std::string_view accumulator, const Row& row, const EvalEnv& env,
                                               bool value_root = false);

  // False when this element is left to the general evaluator.
  types::Result<bool> run(const ElementView& element, const ElementView& accumulator, const EvalEnv& env,
                          value::ScalarRef& out) const {
    if (!chain_.empty()) {
      types::Result<bool> taken = run_chain(element, accumulator, out);
      if (!taken || *taken) return taken;
    }
    return eval(0, element, accumulator, env, out);
  }

  // -1 false, 1 true, 0 null; another kind is the predicate's error.
  static types::Result<int> truth(const value::ScalarRef& v);

 private:
  enum class Op : std::uint8_t {
    Constant,
    Failure,
    Element,
    ElementKey,
    Accumulator,
    AccumulatorKey,
    Binary,
    IsNull,
    Unary
  };
  struct Node {
    Op op = Op::Constant;
    BinaryOperator binary{};
    UnaryOperator unary{};
    bool negated = false;
    std::uint32_t left = 0, right = 0;
    std::string key;
    types::ScalarValue constant;
    std::optional<types::Error> error;
  };

  static const types::ScalarValue* leaf(const Node& n, const ElementView& element, const ElementView& accumulator);
  std::optional<std::uint32_t> add(const Expression& e, std::string_view element, std::string_view accumulator,
                                   const Row& row, const EvalEnv& env, int depth);
  types::Result<bool> eval(std::uint32_t i, const ElementView& element, const ElementView& accumulator,
                           const EvalEnv& env, value::ScalarRef& out) const;

  // The tree as an integer chain: its nodes in evaluation order, each
  // value in a register of its own. Taken when every leaf is an integer
  // constant, the element, the accumulator or a key of either, every inner
  // node is an integer operator, and only the root may compare.
  struct Step {
    Op op = Op::Constant;
    BinaryOperator binary{};
    std::uint8_t left = 0, right = 0;
    std::uint32_t node = 0;  // of a key
    std::int64_t constant = 0;
  };
  static constexpr std::size_t kChainSteps = 64;
  std::optional<std::uint8_t> add_step(std::uint32_t i, bool root);
  // False when a leaf is not an integer: the tree answers.
  types::Result<bool> run_chain(const ElementView& element, const ElementView& accumulator,
                                value::ScalarRef& out) const;

  std::vector<Node> nodes_;
  std::vector<Step> chain_;
  bool chain_compares_ = false;
};

// A form's tree, compiled once the form reaches its fourth element: a
// short list per row costs no compilation, a long one compiles once.
class LazyElementProgram {
 public:
  LazyElementProgram() = default;
  LazyElementProgram(const Expression* expression, std::string_view element, std::string_view accumulator,
                     bool value_root = false)
      : expression_(expression), element_(element), accumulator_(accumulator), value_root_(value_root) {}
  explicit LazyElementProgram(std::optional<ElementProgram> compiled) : compiled_(std::move(compiled)) {}

  // The tree for the next element, or none (the general evaluator answers).
  // `row` is the caller's row, not the form's.
  const ElementProgram* next(const Row& row, const EvalEnv& env) {
    if (expression_) {
      if (++seen_ < kWarm) return nullptr;
      compiled_ = ElementProgram::compile(*expression_, element_, accumulator_, row, env, value_root_);
      expression_ = nullptr;
    }
    return compiled_ ? &*compiled_ : nullptr;
  }

 private:
  static constexpr std::uint32_t kWarm = 4;
  const Expression* expression_ = nullptr;
  std::string_view element_, accumulator_;
  bool value_root_ = false;
  std::uint32_t seen_ = 0;
  std::optional<ElementProgram> compiled_;
};

}  // namespace qv::cypher::exec
