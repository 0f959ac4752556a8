#pragma once
// A plain scalar that may borrow the bytes of a String from whoever holds
// them: a store column's dictionary, the statement's overlay, a literal, a
// parameter or a row. Reading, comparing and testing strings through it
// copies nothing. The lender must outlive every use; the evaluator's scalar
// path keeps one only while it evaluates one expression for one row, during
// which nothing it reads from changes.

#include <string_view>
#include <utility>

#include "cypher/value/compare.h"
#include "types/value.h"

namespace qv::cypher::value {

class ScalarRef {
 public:
  ScalarRef() noexcept = default;

  types::ValueKind kind() const noexcept { return borrowed_ ? types::ValueKind::String : held_.kind(); }
  bool is_null() const noexcept { return !borrowed_ && held_.is_null(); }

  void set(types::ScalarValue v) noexcept {
    held_ = std::move(v);
    borrowed_ = false;
  }
  void set_null() noexcept { set(types::ScalarValue()); }
  void set_text(std::string_view text) noexcept {
    if (!held_.is_null()) held_ = types::ScalarValue();
    text_ = text;
    borrowed_ = true;
  }
  // A String lends its bytes; any other value is copied (no plain scalar
  // but a String owns heap memory of its own, apart from shared counts).
  void borrow(const types::ScalarValue& v) {
    if (v.kind() == types::ValueKind::String) {
      set_text(v.as_string().view());
    } else {
      set(v);
    }
  }

  // Whether the String's bytes are lent by another holder (not held here).
  bool lends() const noexcept { return borrowed_; }
  // The bytes of a String (kind() must be String).
  std::string_view text() const noexcept { return borrowed_ ? text_ : held_.as_string().view(); }
  // The value when kind() is not String (a borrowed String has none).
  const types::ScalarValue& held() const noexcept { return held_; }
  // An owned copy.
  types::ScalarValue value() const { return borrowed_ ? types::ScalarValue::string(text_) : held_; }
  types::ScalarValue take() && {
    if (borrowed_) return types::ScalarValue::string(text_);
    return std::move(held_);
  }

 private:
  types::ScalarValue held_;
  std::string_view text_;
  bool borrowed_ = false;
};

// The comparisons of compare.h over borrowed scalars, with the same answers.
Ordering compare_scalar_refs(const ScalarRef& a, const ScalarRef& b) noexcept;
Truth equal_scalar_refs(const ScalarRef& a, const ScalarRef& b) noexcept;

}  // namespace qv::cypher::value
