#include "cypher/plan/plan_cache_key.h"

#include <bit>
#include <cstring>

#include "types/blake3_hash.h"
#include "execution/backend/backend_kind.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/catalog.h"

namespace qv::cypher {

namespace {

using execution::ResultValue;
using types::ValueKind;

void append_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void append_byte(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }

std::uint8_t bit_length(std::uint64_t n) noexcept { return static_cast<std::uint8_t>(64 - std::countl_zero(n)); }

void append_text(std::string& out, std::string_view text) {
  append_be64(out, text.size());
  out.append(text);
}

std::strong_ordering compare_bytes(const SharedKeyBytes& a, const SharedKeyBytes& b) noexcept {
  if (a == b) return std::strong_ordering::equal;
  std::string_view x = a ? std::string_view(*a) : std::string_view();
  std::string_view y = b ? std::string_view(*b) : std::string_view();
  // std::string_view compares char_traits<char>, which orders as unsigned bytes.
  int c = x.compare(y);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering compare_common(const PlanCacheKeyCommon& a, const PlanCacheKeyCommon& b) noexcept {
  if (auto c = a.schema_generation <=> b.schema_generation; c != 0) return c;
  if (auto c = a.index_generation <=> b.index_generation; c != 0) return c;
  if (auto c = a.parameter_shape_digest <=> b.parameter_shape_digest; c != 0) return c;
  if (auto c = a.statistics_revision <=> b.statistics_revision; c != 0) return c;
  if (auto c = a.backend_kind <=> b.backend_kind; c != 0) return c;
  if (auto c = a.backend_features <=> b.backend_features; c != 0) return c;
  return a.binder_flags <=> b.binder_flags;
}

void append_scalar_shape(std::string& out, const types::ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      append_byte(out, 1);
      append_byte(out, 0);
      return;
    case ValueKind::Boolean:
      append_byte(out, 2);
      append_byte(out, v.as_boolean() ? 2 : 1);
      return;
    case ValueKind::Integer: {
      const std::int64_t i = v.as_integer();
      const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      append_byte(out, 3);
      append_byte(out, 3);
      append_byte(out, i < 0 ? 0 : (i == 0 ? 1 : 2));
      // Hexadecimal digits of |v| minus one.
      append_byte(out, magnitude == 0 ? 0 : static_cast<std::uint8_t>(15 - std::countl_zero(magnitude) / 4));
      return;
    }
    case ValueKind::Float: {
      auto cls = float_selectivity_class(v.as_float());
      append_byte(out, 4);
      append_byte(out, 4);
      out.append(reinterpret_cast<const char*>(cls.data()), cls.size());
      return;
    }
    case ValueKind::String:
      append_byte(out, 5);
      append_byte(out, bit_length(v.as_string().size()));
      return;
    case ValueKind::Bytes:
      append_byte(out, 6);
      append_byte(out, bit_length(v.as_bytes().size()));
      return;
    case ValueKind::Duration: append_byte(out, 8); return;
    case ValueKind::List:
      append_byte(out, 13);
      append_byte(out, bit_length(v.as_list().bytes().size()));
      return;
    case ValueKind::Map:
      append_byte(out, 14);
      append_byte(out, bit_length(v.as_map().bytes().size()));
      return;
    default:  // dates, times and datetimes
      append_byte(out, 7);
      return;
  }
}

// Explicit work list: values nest as deep as their callers make them, but
// only 16 levels are visited.
struct ShapeTask {
  const ResultValue* value;
  std::uint64_t depth;
  const std::string* key;  // map entries write their key first
};

PlanCacheKeyCommon common_fields(const PlanCacheInputs& in) {
  PlanCacheKeyCommon c;
  c.schema_generation = in.catalog->optimizer_generation();
  if (in.index_catalog) c.index_generation = in.index_catalog->optimizer_generation();
  c.parameter_shape_digest = parameter_shape_digest(in.parameters);
  c.statistics_revision = in.statistics_revision;
  c.backend_kind = in.backend_kind;
  c.backend_features = execution::backend_features(in.backend_kind);
  c.binder_flags = in.binder_flags;
  return c;
}

bool has_temporal_operator(const OperatorSequence& ops) {
  for (const auto& o : ops) {
    auto k = o.kind();
    if (k == PhysicalOperatorKind::History || k == PhysicalOperatorKind::Window ||
        k == PhysicalOperatorKind::HistoryWindow)
      return true;
  }
  return false;
}

}  // namespace

std::strong_ordering operator<=>(const EarlyPlanCacheKey& a, const EarlyPlanCacheKey& b) noexcept {
  if (auto c = a.project_id <=> b.project_id; c != 0) return c;
  if (auto c = compare_bytes(a.query_text, b.query_text); c != 0) return c;
  if (auto c = compare_common(a.common, b.common); c != 0) return c;
  if (auto c = a.no_pending_writes <=> b.no_pending_writes; c != 0) return c;
  if (auto c = a.scratch_bytes <=> b.scratch_bytes; c != 0) return c;
  return a.row_budget <=> b.row_budget;
}

std::strong_ordering operator<=>(const PlanCacheKey& a, const PlanCacheKey& b) noexcept {
  if (auto c = a.project_id <=> b.project_id; c != 0) return c;
  if (auto c = compare_bytes(a.query_tokens, b.query_tokens); c != 0) return c;
  if (auto c = compare_common(a.common, b.common); c != 0) return c;
  if (auto c = a.visible_layers <=> b.visible_layers; c != 0) return c;
  if (auto c = a.plan_class <=> b.plan_class; c != 0) return c;
  if (auto c = a.no_pending_writes <=> b.no_pending_writes; c != 0) return c;
  if (auto c = a.scratch_bytes <=> b.scratch_bytes; c != 0) return c;
  return a.row_budget <=> b.row_budget;
}

std::uint8_t binder_flags(QueryCapabilities c, bool native_execution) noexcept {
  return static_cast<std::uint8_t>((c.write ? 1 : 0) | (c.schema ? 2 : 0) | (c.knowledge_write ? 4 : 0) |
                                   (c.workspace_write ? 8 : 0) | (native_execution ? 16 : 0));
}

std::array<std::uint8_t, 3> float_selectivity_class(double x) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint8_t sign = static_cast<std::uint8_t>(bits >> 63);
  if (x != x) return {0, 0, 0};
  if (x == -__builtin_inf()) return {1, 0, 0};
  if (x == __builtin_inf()) return {2, 0, 0};
  if (x == 0.0) return {3, sign, 0};
  return {4, sign, static_cast<std::uint8_t>((bits >> 56) & 0x7F)};
}

void append_value_shape(std::string& out, const ResultValue& value, std::uint64_t depth) {
  std::vector<ShapeTask> work{{&value, depth, nullptr}};
  while (!work.empty()) {
    ShapeTask t = work.back();
    work.pop_back();
    if (t.key) append_text(out, *t.key);
    if (t.depth >= kValueShapeMaxDepth) {
      append_byte(out, 0xFF);
      continue;
    }
    const ResultValue& v = *t.value;
    switch (v.kind()) {
      case ResultValue::Kind::Scalar: append_scalar_shape(out, *v.as_scalar()); break;
      case ResultValue::Kind::Node: append_byte(out, 9); break;
      case ResultValue::Kind::Relationship: append_byte(out, 10); break;
      case ResultValue::Kind::Path: append_byte(out, 11); break;
      case ResultValue::Kind::Vector:
        append_byte(out, 12);
        append_byte(out, bit_length(v.as_vector()->size()));
        break;
      case ResultValue::Kind::List: {
        const auto& items = *v.as_list();
        append_byte(out, 13);
        append_byte(out, bit_length(items.size()));
        const std::size_t n = std::min(items.size(), kValueShapeMaxItems);
        for (std::size_t i = n; i-- > 0;) work.push_back({&items[i], t.depth + 1, nullptr});
        break;
      }
      case ResultValue::Kind::Map: {
        const auto& map = *v.as_map();
        append_byte(out, 14);
        append_byte(out, bit_length(map.size()));
        std::vector<ShapeTask> entries;
        std::size_t count = 0;
        for (const auto& [key, value] : map) {
          if (count++ == kValueShapeMaxItems) break;
          entries.push_back({&value, t.depth + 1, &key});
        }
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) work.push_back(*it);
        break;
      }
    }
  }
}

void append_parameter_shapes(std::string& out, const Parameters& parameters) {
  for (const auto& [name, value] : parameters) {
    append_text(out, name);
    append_value_shape(out, value, 0);
  }
}

Digest32 parameter_shape_digest(const Parameters* parameters) {
  std::string buffer;
  if (parameters) append_parameter_shapes(buffer, *parameters);
  return types::blake3_of(buffer);
}

std::string encode_query_tokens(const TokenList& list) {
  const std::vector<Token>& tokens = list.tokens;
  std::string out;
  out.reserve(tokens.size() * 10);
  for (const auto& t : tokens) {
    append_byte(out, static_cast<std::uint8_t>(t.kind));
    switch (t.kind) {
      case TokenKind::Identifier:
      case TokenKind::String:
      case TokenKind::Parameter: append_text(out, list.text(t)); break;
      case TokenKind::Integer: append_be64(out, t.integer()); break;
      case TokenKind::Float: append_be64(out, std::bit_cast<std::uint64_t>(t.number())); break;
      case TokenKind::Symbol: append_byte(out, static_cast<std::uint8_t>(t.symbol)); break;
      case TokenKind::End: break;
    }
  }
  return out;
}

std::uint8_t plan_class(const PhysicalPlan& plan) noexcept {
  std::uint8_t c = plan.at_time ? 1 : 0;
  bool temporal = has_temporal_operator(plan.operators);
  for (const auto& b : plan.union_branches) temporal = temporal || has_temporal_operator(b.operators);
  if (temporal) c |= 2;
  return c;
}

EarlyPlanCacheKey early_plan_cache_key(std::string_view query_text, const PlanCacheInputs& inputs) {
  EarlyPlanCacheKey k;
  k.project_id = inputs.project_id;
  k.query_text = std::make_shared<const std::string>(query_text);
  k.common = common_fields(inputs);
  k.no_pending_writes = inputs.no_pending_writes;
  k.scratch_bytes = inputs.scratch_bytes;
  k.row_budget = inputs.row_budget;
  return k;
}

types::Result<PlanCacheKey> plan_cache_key(const EarlyPlanCacheKey& early, std::uint64_t statistics_revision,
                                           const PhysicalPlan& plan) {
  auto tokens = QV_TRY(Lexer::collect(early.query_text ? std::string_view(*early.query_text) : std::string_view()));
  PlanCacheKey k;
  k.project_id = early.project_id;
  k.query_tokens = std::make_shared<const std::string>(encode_query_tokens(tokens));
  k.common = early.common;
  k.common.statistics_revision = statistics_revision;
  k.visible_layers = plan.visible_layers.bits;
  k.plan_class = plan_class(plan);
  k.no_pending_writes = early.no_pending_writes;
  k.scratch_bytes = early.scratch_bytes;
  k.row_budget = early.row_budget;
  return k;
}

types::Result<PlanCacheKey> plan_cache_key(std::string_view query_text, const PlanCacheInputs& inputs,
                                           const PhysicalPlan& plan) {
  return plan_cache_key(early_plan_cache_key(query_text, inputs), inputs.statistics_revision, plan);
}

}  // namespace qv::cypher
