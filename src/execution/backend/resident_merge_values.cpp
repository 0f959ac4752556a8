#include "execution/backend/resident_merge_values.h"

#include <algorithm>
#include <string_view>
#include <utility>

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

types::Result<void> resident_row_bound_validate_expression(const ResidentQuantifierExpression& e,
                                                           const std::set<std::uint16_t>& scope,
                                                           std::uint16_t slot_count, std::uint32_t depth,
                                                           std::uint64_t& nodes) {
  if (depth > 32)
    return fail(ErrorCode::GpuAdmissionFailure, "resident bound-relationship expression exceeds the bounded depth");
  if (nodes == UINT64_MAX)
    return fail(ErrorCode::ResultBudgetExceeded, "resident bound-relationship expression node count exceeds usize");
  if (nodes++ >= 2048)
    return fail(ErrorCode::GpuAdmissionFailure, "resident bound-relationship expression exceeds its node budget");
  switch (e.kind) {
    case EKind::Literal: {
      std::uint64_t seen = 0;
      QV_CHECK(resident_row_bound_value_metrics(e.literal, 0, seen));
      return {};
    }
    case EKind::Slot:
      if (e.slot >= slot_count || !scope.contains(e.slot))
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident bound-relationship expression reads an out-of-scope value slot");
      return {};
    default: break;
  }
  if (!is_split(e))
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident bound-relationship schedule admits only literal, slot, and split expressions");
  if (e.children.size() != 2) return fail(ErrorCode::QueryType, "split() requires exactly two arguments");
  for (const auto& argument : e.children)
    QV_CHECK(resident_row_bound_validate_expression(argument, scope, slot_count, depth + 1, nodes));
  return {};
}

types::Result<ResidentQuantifierValue> resident_row_bound_evaluate_expression(const ResidentQuantifierExpression& e,
                                                                              const ResidentMergeSlotValues& slots) {
  if (e.kind == EKind::Slot) {
    if (e.slot >= slots.size() || !slots[e.slot])
      return fail(ErrorCode::CorruptStorage, "resident bound-relationship expression lost a live value slot");
    return *slots[e.slot];
  }
  if (e.kind == EKind::Literal) return e.literal;
  if (!is_split(e))
    return fail(ErrorCode::CorruptStorage,
                "resident bound-relationship expression escaped its admitted semantic subset");
  if (e.children.size() != 2)
    return fail(ErrorCode::CorruptStorage, "resident bound-relationship split arity changed after admission");
  const ResidentQuantifierValue text = QV_TRY(resident_row_bound_evaluate_expression(e.children[0], slots));
  const ResidentQuantifierValue delimiter = QV_TRY(resident_row_bound_evaluate_expression(e.children[1], slots));
  if (text.kind == VKind::Null || delimiter.kind == VKind::Null) return ResidentQuantifierValue::null();
  if (text.kind != VKind::String || delimiter.kind != VKind::String)
    return fail(ErrorCode::QueryType, "split() requires two string arguments");
  if (delimiter.text.empty())
    return fail(ErrorCode::QueryType, "resident bound-relationship split delimiter must be non-empty");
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

types::Result<void> resident_row_bound_hash_expression(ResidentFingerprintFeed& feed,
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
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident bound-relationship fingerprint encountered an unsupported expression");
  feed.u8(2);
  feed.u8(static_cast<std::uint8_t>(ResidentQuantifierFunction::Split));
  feed.u64(e.children.size());
  for (const auto& argument : e.children) QV_CHECK(resident_row_bound_hash_expression(feed, argument));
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

namespace {

std::unexpected<types::Error> budget(const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); }

types::Result<void> add_metrics(ResidentRowBoundValueMetrics& sum, const ResidentRowBoundValueMetrics& part) {
  if (__builtin_add_overflow(sum.cells, part.cells, &sum.cells))
    return budget("resident bound-relationship value-cell capacity overflows u64");
  if (__builtin_add_overflow(sum.items, part.items, &sum.items))
    return budget("resident bound-relationship value-item capacity overflows u64");
  if (__builtin_add_overflow(sum.bytes, part.bytes, &sum.bytes))
    return budget("resident bound-relationship value-byte capacity overflows u64");
  return {};
}

}  // namespace

types::Result<ResidentRowBoundValueMetrics> resident_row_bound_value_metrics(const ResidentQuantifierValue& v,
                                                                             std::uint32_t depth,
                                                                             std::uint64_t& counter) {
  if (depth > 32)
    return fail(ErrorCode::GpuAdmissionFailure, "resident bound-relationship value exceeds the bounded nesting depth");
  if (counter == UINT64_MAX) return budget("resident bound-relationship value item count exceeds usize");
  if (counter++ >= 4096)
    return fail(ErrorCode::GpuAdmissionFailure, "resident bound-relationship value exceeds the bounded item count");
  ResidentRowBoundValueMetrics out{1, 0, 0};
  switch (v.kind) {
    case VKind::Null:
    case VKind::Boolean:
    case VKind::Integer:
    case VKind::Float: return out;
    case VKind::String: out.bytes = v.text.size(); return out;
    case VKind::List:
      out.items = v.items.size();
      for (const auto& item : v.items)
        QV_CHECK(add_metrics(out, QV_TRY(resident_row_bound_value_metrics(item, depth + 1, counter))));
      return out;
    case VKind::Map: break;
  }
  out.items = v.entries.size();
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i > 0 && !(v.entries[i - 1].key < v.entries[i].key))
      return fail(ErrorCode::GpuAdmissionFailure, "resident bound-relationship map keys must be sorted and unique");
    ResidentRowBoundValueMetrics entry =
        QV_TRY(resident_row_bound_value_metrics(v.entries[i].value, depth + 1, counter));
    if (__builtin_add_overflow(entry.bytes, std::uint64_t{v.entries[i].key.size()}, &entry.bytes))
      return budget("resident bound-relationship map-key bytes overflow u64");
    QV_CHECK(add_metrics(out, entry));
  }
  return out;
}

bool resident_merge_row_holds(const ResidentRowMutationInputs& inputs, std::uint64_t row, std::uint16_t key) {
  const auto first = inputs.keys.begin() + static_cast<std::ptrdiff_t>(inputs.begin_of(row));
  const auto last = inputs.keys.begin() + static_cast<std::ptrdiff_t>(inputs.end_of(row));
  return std::binary_search(first, last, key);
}

}  // namespace qv::execution
