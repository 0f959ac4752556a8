#include "execution/backend/resident_merge_values.h"

#include <algorithm>
#include <string_view>

namespace qv::execution {
namespace {

using types::ErrorCode;
using EKind = ResidentQuantifierExpression::Kind;
using VKind = ResidentQuantifierValue::Kind;

std::unexpected<types::Error> fail(ErrorCode code, const char* message) { return types::fail(code, "{}", message); }

bool is_split(const ResidentQuantifierExpression& e) {
  return e.kind == EKind::Function && e.function == ResidentQuantifierFunction::Split;
}

}  // namespace

types::Result<void> resident_merge_validate_expression(const ResidentQuantifierExpression& e,
                                                       const std::set<std::uint16_t>& scope, std::uint16_t slot_count,
                                                       std::uint32_t depth, std::uint64_t& nodes) {
  if (depth > 32) return fail(ErrorCode::GpuAdmissionFailure, "resident MERGE expression exceeds the bounded depth");
  if (nodes == UINT64_MAX)
    return fail(ErrorCode::ResultBudgetExceeded, "resident MERGE expression node count exceeds its counter");
  if (nodes++ >= 2048) return fail(ErrorCode::GpuAdmissionFailure, "resident MERGE expression exceeds its node budget");
  switch (e.kind) {
    case EKind::Literal: {
      std::uint64_t seen = 0;
      return e.literal.validate(0, seen);
    }
    case EKind::Slot:
      if (e.slot >= slot_count || !scope.contains(e.slot))
        return fail(ErrorCode::GpuAdmissionFailure, "resident MERGE expression reads an out-of-scope value slot");
      return {};
    default: break;
  }
  if (!is_split(e))
    return fail(ErrorCode::GpuAdmissionFailure, "resident MERGE expressions are literals, value slots and split()");
  if (e.children.size() != 2) return fail(ErrorCode::QueryType, "split() requires exactly two arguments");
  for (const auto& argument : e.children)
    QV_CHECK(resident_merge_validate_expression(argument, scope, slot_count, depth + 1, nodes));
  return {};
}

types::Result<ResidentQuantifierValue> resident_merge_evaluate_expression(const ResidentQuantifierExpression& e,
                                                                          const ResidentMergeSlotValues& slots) {
  if (e.kind == EKind::Slot) {
    if (e.slot >= slots.size() || !slots[e.slot])
      return fail(ErrorCode::CorruptStorage, "resident MERGE expression lost a live value slot");
    return *slots[e.slot];
  }
  if (e.kind == EKind::Literal) return e.literal;
  if (!is_split(e)) return fail(ErrorCode::CorruptStorage, "resident MERGE expression escaped its admitted forms");
  if (e.children.size() != 2) return fail(ErrorCode::CorruptStorage, "resident MERGE split() arity changed");
  const ResidentQuantifierValue text = QV_TRY(resident_merge_evaluate_expression(e.children[0], slots));
  const ResidentQuantifierValue delimiter = QV_TRY(resident_merge_evaluate_expression(e.children[1], slots));
  if (text.kind == VKind::Null || delimiter.kind == VKind::Null) return ResidentQuantifierValue::null();
  if (text.kind != VKind::String || delimiter.kind != VKind::String)
    return fail(ErrorCode::QueryType, "split() requires two string arguments");
  if (delimiter.text.empty()) return fail(ErrorCode::QueryType, "resident MERGE split() delimiter must be non-empty");
  std::vector<ResidentQuantifierValue> pieces;
  const std::string_view s = text.text;
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = s.find(delimiter.text, at);
    if (hit == std::string_view::npos) break;
    pieces.push_back(ResidentQuantifierValue::of_string(std::string(s.substr(at, hit - at))));
    at = hit + delimiter.text.size();
  }
  pieces.push_back(ResidentQuantifierValue::of_string(std::string(s.substr(at))));
  return ResidentQuantifierValue::of_list(std::move(pieces));
}

types::Result<void> resident_merge_feed_expression(ResidentFingerprintFeed& feed,
                                                   const ResidentQuantifierExpression& e) {
  if (e.kind == EKind::Slot) {
    feed.u8(0);
    feed.u64(e.slot);
    return {};
  }
  if (e.kind == EKind::Literal) {
    feed.u8(1);
    feed.u64(32);
    const auto hash = e.literal.structural_hash();
    feed.raw(hash.data(), hash.size());
    return {};
  }
  if (!is_split(e))
    return fail(ErrorCode::GpuAdmissionFailure, "resident MERGE fingerprint met an expression it does not encode");
  feed.u8(2);
  feed.u8(static_cast<std::uint8_t>(ResidentQuantifierFunction::Split));
  feed.u64(e.children.size());
  for (const auto& argument : e.children) QV_CHECK(resident_merge_feed_expression(feed, argument));
  return {};
}

types::Result<types::ScalarValue> resident_merge_value_to_scalar(const ResidentQuantifierValue& v) {
  switch (v.kind) {
    case VKind::Null: return types::ScalarValue::null();
    case VKind::Boolean: return types::ScalarValue::boolean(v.boolean);
    case VKind::Integer: return types::ScalarValue::integer(v.integer);
    case VKind::Float: return types::ScalarValue::float_(v.as_float());
    case VKind::String: return types::ScalarValue::string(v.text);
    case VKind::List:
    case VKind::Map: break;
  }
  return fail(ErrorCode::GpuAdmissionFailure, "resident MERGE values are plain scalars");
}

bool resident_merge_row_holds(const ResidentRowMutationInputs& inputs, std::uint64_t row, std::uint16_t key) {
  const auto first = inputs.keys.begin() + static_cast<std::ptrdiff_t>(inputs.begin_of(row));
  const auto last = inputs.keys.begin() + static_cast<std::ptrdiff_t>(inputs.end_of(row));
  return std::binary_search(first, last, key);
}

}  // namespace qv::execution
