// The values of a scheduled bound-relationship MERGE: the expressions its
// UNWIND and projection stages may evaluate, the conversions between
// program values, scalars and document items, the command property checks
// and the size measures the capacities are derived from.

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <string_view>

#include "execution/backend/resident_bound_merge_body.h"
#include "types/document.h"

namespace qv::execution::bound_merge {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using Expression = ResidentQuantifierExpression;
using Value = ResidentQuantifierValue;

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::move(message));
}
std::unexpected<types::Error> budget(std::string message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, std::move(message));
}
std::unexpected<types::Error> corrupt(std::string message) {
  return types::fail(ErrorCode::CorruptStorage, std::move(message));
}
std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

bool add_to(std::uint64_t& acc, std::uint64_t x) { return !__builtin_add_overflow(acc, x, &acc); }

// clang-format off
constexpr const char* kEntityKeyReplay = "resident bound-relationship publication replay cannot resolve an entity key without its work-row entity state";
// clang-format on
constexpr std::uint64_t kValueItems = 4096;

// The record order of values: kind first, then payload; floats by bit
// pattern, as their equality is.
std::strong_ordering order(const Value& a, const Value& b);
std::strong_ordering order_lists(const std::vector<Value>& a, const std::vector<Value>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = order(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}
std::strong_ordering order(const Value& a, const Value& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case Value::Kind::Null: return std::strong_ordering::equal;
    case Value::Kind::Boolean: return a.boolean <=> b.boolean;
    case Value::Kind::Integer: return a.integer <=> b.integer;
    case Value::Kind::Float: return a.float_bits <=> b.float_bits;
    case Value::Kind::String: return a.text <=> b.text;
    case Value::Kind::List: return order_lists(a.items, b.items);
    case Value::Kind::Map:
      for (std::size_t i = 0; i < a.entries.size() && i < b.entries.size(); ++i) {
        if (const auto c = a.entries[i].key <=> b.entries[i].key; c != 0) return c;
        if (const auto c = order(a.entries[i].value, b.entries[i].value); c != 0) return c;
      }
      return a.entries.size() <=> b.entries.size();
  }
  return std::strong_ordering::equal;
}

struct RowLess {
  bool operator()(const std::vector<std::optional<Value>>& a, const std::vector<std::optional<Value>>& b) const {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i].has_value() != b[i].has_value()) return !a[i].has_value();
      if (!a[i]) continue;
      if (const auto c = order(*a[i], *b[i]); c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
};

}  // namespace

Result<std::vector<ResidentRowBoundCapacityValueRow>> resident_row_bound_coalesce_capacity_rows(
    std::vector<ResidentRowBoundCapacityValueRow> rows) {
  std::map<std::vector<std::optional<Value>>, std::uint64_t, RowLess> merged;
  for (auto& row : rows) {
    auto [at, fresh] = merged.try_emplace(std::move(row.values), 0);
    if (!add_to(at->second, row.multiplicity))
      return budget("resident bound-relationship value-row multiplicity overflows u64");
    if (fresh && merged.size() > kValueItems)
      return budget("resident bound-relationship schedule exceeds its bounded distinct value rows");
  }
  std::vector<ResidentRowBoundCapacityValueRow> out;
  out.reserve(merged.size());
  for (auto& [values, multiplicity] : merged) out.push_back({values, multiplicity});
  return out;
}

Result<types::DocumentItem> resident_row_bound_document_item(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return types::DocumentItem(ScalarValue::null());
    case Value::Kind::Boolean: return types::DocumentItem(ScalarValue::boolean(value.boolean));
    case Value::Kind::Integer: return types::DocumentItem(ScalarValue::integer(value.integer));
    case Value::Kind::Float: return types::DocumentItem(ScalarValue::float_(value.as_float()));
    case Value::Kind::String: return types::DocumentItem(ScalarValue::string(std::string_view(value.text)));
    case Value::Kind::List: {
      std::vector<types::DocumentItem> items;
      items.reserve(value.items.size());
      for (const auto& item : value.items) items.push_back(QV_TRY(resident_row_bound_document_item(item)));
      return types::DocumentItem(std::move(items));
    }
    case Value::Kind::Map: {
      std::vector<const ResidentQuantifierMapEntry*> sorted;
      for (const auto& entry : value.entries) sorted.push_back(&entry);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
      types::DocumentItemMap map;
      for (const auto* entry : sorted) {
        map.insert_or_assign(types::SharedText::copy_of(entry->key),
                             QV_TRY(resident_row_bound_document_item(entry->value)));
      }
      return types::DocumentItem(std::move(map));
    }
  }
  return corrupt("resident bound-relationship expression escaped its admitted semantic subset");
}

Result<ScalarValue> resident_row_bound_value_to_scalar(const Value& value) {
  using types::RootKind;
  switch (value.kind) {
    case Value::Kind::List: {
      std::vector<types::DocumentItem> items;
      for (const auto& item : value.items) items.push_back(QV_TRY(resident_row_bound_document_item(item)));
      return ScalarValue::list(QV_TRY(types::DocumentList::new_(std::move(items))));
    }
    case Value::Kind::Map: {
      auto item = QV_TRY(resident_row_bound_document_item(value));
      return ScalarValue::map(QV_TRY(types::DocumentMap::new_(std::move(item.map()))));
    }
    default: {
      auto item = QV_TRY(resident_row_bound_document_item(value));
      return item.scalar();
    }
  }
}

Result<void> resident_row_bound_validate_properties(std::size_t input_keys, std::size_t property_names,
                                                    const std::vector<ResidentRowCreateProperty>& properties,
                                                    bool key) {
  for (std::size_t i = 1; i < properties.size(); ++i) {
    if (properties[i - 1].property >= properties[i].property)
      return admission("resident bound-relationship key properties must be sorted and unique");
  }
  for (const auto& p : properties) {
    if (p.property >= property_names)
      return admission("resident bound-relationship property-name slot is out of bounds");
    if (p.value.kind == ResidentRowCreateValueInput::Kind::Input) {
      if (p.value.input >= input_keys) return admission("resident bound-relationship input-key slot is out of bounds");
    } else if (p.value.kind == ResidentRowCreateValueInput::Kind::Literal) {
      QV_CHECK(resident_row_bound_scalar_payload_bytes(p.value.literal));
      if (key && p.value.literal.is_null()) return query_type("MERGE key properties cannot be NULL");
    } else {
      return admission("resident bound-relationship keys require already-evaluated canonical scalar values");
    }
  }
  return {};
}

Result<void> resident_row_bound_validate_merge_node_properties(
    std::size_t input_keys, std::size_t property_names, const std::vector<ResidentRowCreateProperty>& properties) {
  QV_CHECK(resident_row_bound_validate_properties(input_keys, property_names, properties, true));
  for (const auto& p : properties) {
    if (p.value.kind != ResidentRowCreateValueInput::Kind::Literal)
      return admission("resident bound node MERGE requires compiler-authored constant scalar keys");
  }
  return {};
}

Result<ScalarValue> resident_row_bound_property_value(const ResidentRowMutationInputs& inputs,
                                                      const ResidentRowCreateProgram& program, std::uint64_t row,
                                                      const ResidentRowCreateProperty& property) {
  ScalarValue value;
  if (property.value.kind == ResidentRowCreateValueInput::Kind::Literal) {
    value = property.value.literal;
  } else if (property.value.kind == ResidentRowCreateValueInput::Kind::Input) {
    value = QV_TRY(resident_row_create_input_value(inputs, row, property.value.input, program.input_keys));
  } else {
    return admission("resident bound-relationship temporal syntax bypassed scalar validation");
  }
  QV_CHECK(resident_row_bound_scalar_payload_bytes(value));
  return value;
}

Result<std::vector<std::pair<ScalarValue, std::uint16_t>>> resident_row_bound_resolved_properties(
    const ResidentRowMutationInputs& inputs, const ResidentRowBoundRelationshipMergeBody& body, std::uint16_t command,
    std::uint64_t row, const ResidentMergeSlotValues& slots, const std::vector<ResidentRowCreateProperty>& properties) {
  using Semantic = ResidentRowBoundRelationshipCommand::Kind;
  const auto& bindings = body.schedule.property_bindings;
  const bool merge = command < body.semantics.size() && (body.semantics[command].kind == Semantic::MergeNode ||
                                                         body.semantics[command].kind == Semantic::MergeRelationship);
  std::vector<std::pair<ScalarValue, std::uint16_t>> out;
  out.reserve(properties.size());
  for (const auto& p : properties) {
    const auto at = std::lower_bound(bindings.begin(), bindings.end(), std::pair(command, p.property),
                                     [](const ResidentRowBoundRelationshipPropertyBinding& b, const auto& key) {
                                       return std::pair(b.command, b.property) < key;
                                     });
    ScalarValue value;
    if (at != bindings.end() && at->command == command && at->property == p.property) {
      if (std::holds_alternative<ResidentRowBoundEntitySource>(at->source)) return corrupt(kEntityKeyReplay);
      const auto slot = std::get<ResidentRowBoundValueSource>(at->source).slot;
      if (slot >= slots.size() || !slots[slot])
        return corrupt("resident bound-relationship dynamic property lost its live value slot");
      value = QV_TRY(resident_row_bound_value_to_scalar(*slots[slot]));
    } else {
      value = QV_TRY(resident_row_bound_property_value(inputs, body.program, row, p));
    }
    if (merge && value.is_null()) return query_type("MERGE key properties cannot be NULL");
    QV_CHECK(resident_row_bound_scalar_payload_bytes(value));
    out.emplace_back(std::move(value), p.property);
  }
  return out;
}

}  // namespace qv::execution::bound_merge
