#include "cypher/resident/scalar_constants.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

namespace qv::cypher::resident {
namespace {

using execution::kScalarTagBoolean;
using execution::kScalarTagFloat;
using execution::kScalarTagInteger;
using execution::kScalarTagList;
using execution::kScalarTagMap;
using execution::kScalarTagNull;
using execution::kScalarTagString;
using execution::ResidentScalarCell;

constexpr std::size_t kMaxCells = 65535;
constexpr std::uint64_t kU32Max = 0xffffffffull;

}  // namespace

std::optional<std::uint16_t> ConstantLowering::push_cell(ResidentScalarCell cell) {
  if (cells_.size() >= kMaxCells) return std::nullopt;
  cells_.push_back(cell);
  return static_cast<std::uint16_t>(cells_.size() - 1);
}

std::optional<ConstantTree> ConstantLowering::push_scalar(ResidentScalarCell cell) {
  auto c = push_cell(cell);
  if (!c) return std::nullopt;
  return ConstantTree{*c, std::nullopt};
}

std::optional<ConstantTree> ConstantLowering::string_cell(std::string_view text) {
  if (text.size() > kU32Max) return std::nullopt;
  auto id = text_id(text);
  if (!id) return std::nullopt;
  return push_scalar({kScalarTagString, *id, static_cast<std::uint32_t>(text.size())});
}

std::optional<ConstantTree> ConstantLowering::float_cell(double v) {
  return push_scalar({kScalarTagFloat, std::bit_cast<std::uint64_t>(v), 0});
}

std::optional<ConstantTree> ConstantLowering::list_of(std::vector<ConstantTree> children) {
  if (children.size() > kU32Max) return std::nullopt;
  const std::uint64_t first = list_entries_.size();
  for (const ConstantTree& t : children) list_entries_.push_back({t.cell});
  auto c = push_cell({kScalarTagList, first, static_cast<std::uint32_t>(children.size())});
  if (!c) return std::nullopt;
  return ConstantTree{*c, std::move(children)};
}

std::optional<ConstantTree> ConstantLowering::map_of(std::vector<std::pair<std::string, ConstantTree>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 1; k < entries.size(); ++k) {
    if (entries[k].first == entries[k - 1].first) return std::nullopt;  // the host keeps the last
  }
  if (entries.size() > kU32Max) return std::nullopt;
  std::vector<execution::ResidentScalarMapEntry> pending;
  pending.reserve(entries.size());
  for (const auto& [key, tree] : entries) {
    auto id = key_id(key);
    if (!id) return std::nullopt;
    pending.push_back({*id, tree.cell});
  }
  const std::uint64_t first = map_entries_.size();
  map_entries_.insert(map_entries_.end(), pending.begin(), pending.end());
  return push_scalar({kScalarTagMap, first, static_cast<std::uint32_t>(entries.size())});
}

std::optional<ConstantTree> ConstantLowering::literal(const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return push_scalar({kScalarTagNull, 0, 0});
    case LiteralValue::Kind::Boolean: return push_scalar({kScalarTagBoolean, v.as_bool() ? 1u : 0u, 0});
    case LiteralValue::Kind::Integer:
      return push_scalar({kScalarTagInteger, static_cast<std::uint64_t>(v.as_int()), 0});
    case LiteralValue::Kind::Float:
      if (!std::isfinite(v.as_float())) return std::nullopt;
      return float_cell(v.as_float());
    case LiteralValue::Kind::String: return string_cell(v.as_string());
    case LiteralValue::Kind::Bytes: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ConstantTree> ConstantLowering::result_value(const execution::ResultValue& v, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (const auto* s = v.as_scalar()) {
    switch (s->kind()) {
      case types::ValueKind::Null: return push_scalar({kScalarTagNull, 0, 0});
      case types::ValueKind::Boolean: return push_scalar({kScalarTagBoolean, s->as_boolean() ? 1u : 0u, 0});
      case types::ValueKind::Integer:
        return push_scalar({kScalarTagInteger, static_cast<std::uint64_t>(s->as_integer()), 0});
      case types::ValueKind::Float:
        if (!options_.non_finite_parameters && !std::isfinite(s->as_float())) return std::nullopt;
        return float_cell(s->as_float());
      case types::ValueKind::String: return string_cell(s->as_string().view());
      default: return std::nullopt;
    }
  }
  if (const auto* list = v.as_list()) {
    std::vector<ConstantTree> children;
    children.reserve(list->size());
    for (const auto& e : *list) {
      auto t = result_value(e, depth + 1);
      if (!t) return std::nullopt;
      children.push_back(std::move(*t));
    }
    return list_of(std::move(children));
  }
  if (const auto* map = v.as_map()) {
    std::vector<std::pair<std::string, ConstantTree>> entries;
    for (const auto& [key, value] : *map) {
      auto t = result_value(value, depth + 1);
      if (!t) return std::nullopt;
      entries.emplace_back(key, std::move(*t));
    }
    return map_of(std::move(entries));
  }
  return std::nullopt;
}

std::optional<ConstantTree> ConstantLowering::constant(const Expression& e, const Bound& bound, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (e.kind()) {
    case ExpressionKind::Literal: return literal(e.get<expr::Literal>()->value);
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      if (u.operation == UnaryOperator::Not) return std::nullopt;
      auto t = constant(*u.operand, bound, depth + 1);
      if (!t) return std::nullopt;
      const ResidentScalarCell c = cells_[t->cell];
      if (c.tag != kScalarTagInteger && c.tag != kScalarTagFloat) return std::nullopt;  // the host's type error
      if (u.operation == UnaryOperator::Positive) return t;
      if (c.tag == kScalarTagFloat) return push_scalar({kScalarTagFloat, c.payload ^ (1ull << 63), 0});
      if (static_cast<std::int64_t>(c.payload) == INT64_MIN) return std::nullopt;
      return push_scalar({kScalarTagInteger, static_cast<std::uint64_t>(-static_cast<std::int64_t>(c.payload)), 0});
    }
    case ExpressionKind::Parameter: {
      const auto* value = parameter(e.get<expr::Parameter>()->name);
      if (!value) return std::nullopt;
      return result_value(*value, 0);
    }
    case ExpressionKind::Variable: {
      const ConstantTree* t = bound(e.get<expr::Variable>()->name);
      if (!t) return std::nullopt;
      return *t;
    }
    case ExpressionKind::List: {
      std::vector<ConstantTree> children;
      for (const auto& item : e.get<expr::List>()->items) {
        auto t = constant(item, bound, depth + 1);
        if (!t) return std::nullopt;
        children.push_back(std::move(*t));
      }
      return list_of(std::move(children));
    }
    case ExpressionKind::Map: {
      std::vector<std::pair<std::string, ConstantTree>> entries;
      for (const auto& entry : e.get<expr::Map>()->entries) {
        auto t = constant(entry.value, bound, depth + 1);
        if (!t) return std::nullopt;
        entries.emplace_back(entry.key, std::move(*t));
      }
      return map_of(std::move(entries));
    }
    default: return std::nullopt;
  }
}

}  // namespace qv::cypher::resident
