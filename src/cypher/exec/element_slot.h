#pragma once
// The variable of reduce, a list predicate or a list comprehension: bound
// once in the form's own copy of the caller's row and rebound per element,
// so inner variables hide outer ones only inside the form. A plain value is
// written into the bound box in place while the row's block is the form's
// alone, so a million scalar elements cost no allocation each; a block or
// box that some evaluation kept a copy of is copied first.

#include <cstddef>
#include <string>
#include <utility>

#include "execution/result/value.h"
#include "execution/row/row.h"

namespace qv::cypher::exec {

class ElementSlot {
  using BindingValue = execution::BindingValue;
  using ResultValue = execution::ResultValue;
  using Row = execution::Row;

 public:
  // name must be bound in inner already.
  ElementSlot(Row& inner, const std::string& name) : inner_(inner), position_(*inner.position(name)) {}

  void set(const ResultValue& value) {
    if (ResultValue* v = own_value()) {
      *v = value;
    } else {
      inner_.rebind(position_, BindingValue(value));
    }
  }
  void set(ResultValue&& value) {
    if (ResultValue* v = own_value()) {
      *v = std::move(value);
    } else {
      inner_.rebind(position_, BindingValue(std::move(value)));
    }
  }
  void set(BindingValue binding) { inner_.rebind(position_, std::move(binding)); }
  // The current binding, taken out of the form (the row no longer holds it).
  BindingValue take() {
    BindingValue out = inner_[position_].second;
    inner_.rebind(position_, BindingValue());
    return out;
  }

 private:
  // The bound value when the row's block is this form's alone; its box is
  // copied first when shared (as_value), so nobody else sees the write.
  ResultValue* own_value() {
    if (inner_.shares_entries()) return nullptr;
    // The block is this row's own and not const: only Row's interface is.
    return const_cast<BindingValue&>(inner_[position_].second).as_value();
  }

  Row& inner_;
  std::size_t position_;
};

}  // namespace qv::cypher::exec
