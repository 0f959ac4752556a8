#include "execution/backend/resident_merge_keys.h"

#include <algorithm>

#include "execution/backend/resident_merge_values.h"
#include "execution/backend/resident_quantifier_eval.h"

namespace qv::execution {
namespace {

using EKind = ResidentQuantifierExpression::Kind;
using VKind = ResidentQuantifierValue::Kind;
using types::ErrorCode;

constexpr std::uint32_t kMostDepth = 32;
constexpr std::uint64_t kMostNodes = 256;

std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}

bool arithmetic(ResidentQuantifierBinary op) {
  using B = ResidentQuantifierBinary;
  return op == B::Add || op == B::Subtract || op == B::Multiply || op == B::Divide || op == B::Modulo;
}

types::Result<void> validate(const ResidentQuantifierExpression& e, std::size_t reads, std::uint32_t depth,
                             std::uint64_t& nodes) {
  if (depth > kMostDepth) return admission("resident MERGE key program exceeds its depth");
  if (++nodes > kMostNodes) return admission("resident MERGE key program exceeds its node budget");
  switch (e.kind) {
    case EKind::Slot:
      if (e.slot >= reads) return admission("resident MERGE key program reads a slot it does not name");
      return {};
    case EKind::Literal:
      if (e.literal.kind == VKind::List || e.literal.kind == VKind::Map)
        return admission("resident MERGE key program literal is not a plain scalar");
      return {};
    case EKind::Unary:
      if (e.children.size() != 1 || e.unary == ResidentQuantifierUnary::Not)
        return admission("resident MERGE key program admits only arithmetic");
      return validate(e.children[0], reads, depth + 1, nodes);
    case EKind::Binary:
      if (e.children.size() != 2 || !arithmetic(e.binary))
        return admission("resident MERGE key program admits only arithmetic");
      QV_CHECK(validate(e.children[0], reads, depth + 1, nodes));
      return validate(e.children[1], reads, depth + 1, nodes);
    case EKind::Function: {
      // toString() of one value: the evaluator gives the host's text of a
      // Boolean, an integer or a string and refuses the rest. split() of two
      // values, and head() and tail() of a list, reach one item of a split
      // text (`split(s, ',')[1]` is head(tail(split(s, ','))).
      using F = ResidentQuantifierFunction;
      const std::size_t arity = e.function == F::Split ? 2 : 1;
      if (e.children.size() != arity ||
          (e.function != F::ToString && e.function != F::Split && e.function != F::Head && e.function != F::Tail))
        return admission("resident MERGE key program admits only arithmetic");
      for (const auto& child : e.children) QV_CHECK(validate(child, reads, depth + 1, nodes));
      return {};
    }
    default: return admission("resident MERGE key program admits only arithmetic");
  }
}

void feed(ResidentFingerprintFeed& m, const ResidentQuantifierExpression& e) {
  switch (e.kind) {
    case EKind::Slot:
      m.u8(0);
      m.u64(e.slot);
      return;
    case EKind::Literal: {
      m.u8(1);
      const auto hash = e.literal.structural_hash();
      m.raw(hash.data(), hash.size());
      return;
    }
    case EKind::Unary:
      m.u8(3);
      m.u8(static_cast<std::uint8_t>(e.unary));
      break;
    case EKind::Binary:
      m.u8(4);
      m.u8(static_cast<std::uint8_t>(e.binary));
      break;
    case EKind::Function:
      m.u8(5);
      m.u8(static_cast<std::uint8_t>(e.function));
      break;
    default:
      // Refused by validation; fed apart from every admitted form.
      m.u8(0xff);
      m.u8(static_cast<std::uint8_t>(e.kind));
      break;
  }
  m.u64(e.children.size());
  for (const auto& child : e.children) feed(m, child);
}

}  // namespace

types::Result<void> resident_merge_validate_key_program(const ResidentMergeKeyProgram& program) {
  std::uint64_t nodes = 0;
  return validate(program.expression, program.reads.size(), 0, nodes);
}

void resident_merge_feed_key_program(ResidentFingerprintFeed& m, const ResidentMergeKeyProgram& program) {
  feed(m, program.expression);
  m.u64(program.reads.size());
  for (const auto& r : program.reads) {
    m.u8(r.entity ? 1 : 0);
    m.u16(r.entity ? r.entity->slot : 0);
    m.u16(r.entity ? r.entity->property : 0);
    m.u16(r.input);
  }
}

std::optional<ResidentQuantifierValue> resident_merge_key_operand(const types::ScalarValue& v) {
  switch (v.kind()) {
    case types::ValueKind::Null: return ResidentQuantifierValue::null();
    case types::ValueKind::Boolean: return ResidentQuantifierValue::of_boolean(v.as_boolean());
    case types::ValueKind::Integer: return ResidentQuantifierValue::of_integer(v.as_integer());
    case types::ValueKind::Float: return ResidentQuantifierValue::of_float(v.as_float());
    case types::ValueKind::String: return ResidentQuantifierValue::of_string(std::string(v.as_string().view()));
    default: return std::nullopt;
  }
}

namespace {

bool list_step(const ResidentQuantifierExpression& e) {
  using F = ResidentQuantifierFunction;
  return e.kind == ResidentQuantifierExpression::Kind::Function &&
         (e.function == F::Split || e.function == F::Head || e.function == F::Tail);
}

bool holds_list_step(const ResidentQuantifierExpression& e) {
  if (list_step(e)) return true;
  return std::any_of(e.children.begin(), e.children.end(), [](const auto& c) { return holds_list_step(c); });
}

// A key program whose value passes through a list (an item of a split
// text): split() as the unwound list's own evaluation splits, head() and
// tail() as the host reads an item by its index (null past the end), and
// an operator over such an item given its operands as literals. The
// validation bounds the depth.
types::Result<ResidentQuantifierValue> evaluate_listed(const ResidentQuantifierExpression& e,
                                                       std::vector<std::optional<ResidentQuantifierValue>>& values,
                                                       const types::CancellationToken& never) {
  using QE = ResidentQuantifierExpression;
  using F = ResidentQuantifierFunction;
  if (!holds_list_step(e)) return resident_quantifier_evaluate(e, values, 0, never);
  QE operands;
  operands.kind = e.kind;
  operands.function = e.function;
  operands.unary = e.unary;
  operands.binary = e.binary;
  for (const auto& child : e.children)
    operands.children.push_back(QE::of_literal(QV_TRY(evaluate_listed(child, values, never))));
  if (!list_step(e)) return resident_quantifier_evaluate(operands, values, 0, never);
  if (e.function == F::Split) return resident_row_bound_evaluate_expression(operands, {});
  ResidentQuantifierValue v = std::move(operands.children[0].literal);
  if (v.kind == ResidentQuantifierValue::Kind::Null) return v;
  if (v.kind != ResidentQuantifierValue::Kind::List)
    return types::fail(ErrorCode::QueryType, "resident MERGE key program reads an item of a value that is not a list");
  if (e.function == F::Head) return v.items.empty() ? ResidentQuantifierValue::null() : std::move(v.items.front());
  if (!v.items.empty()) v.items.erase(v.items.begin());
  return v;
}

}  // namespace

types::Result<ResidentQuantifierValue> resident_merge_evaluate_key(
    const ResidentMergeKeyProgram& program, std::vector<std::optional<ResidentQuantifierValue>>& values) {
  // Nothing cancels a program of a few hundred nodes at most.
  static const types::CancellationToken never;
  return evaluate_listed(program.expression, values, never);
}

}  // namespace qv::execution
