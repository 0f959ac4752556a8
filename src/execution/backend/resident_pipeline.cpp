#include "execution/backend/resident_pipeline.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "execution/backend/resident_start_key.h"
#include "types/document.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

// ---------------------------------------------------------------------------
// Value matrix literals

ResidentValueMatrixValue ResidentValueMatrixValue::of_boolean(bool b) {
  ResidentValueMatrixValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}

ResidentValueMatrixValue ResidentValueMatrixValue::of_integer(std::int64_t i) {
  ResidentValueMatrixValue v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}

ResidentValueMatrixValue ResidentValueMatrixValue::of_float(double f) {
  ResidentValueMatrixValue v;
  v.kind = Kind::Float;
  v.float_bits = std::bit_cast<std::uint64_t>(f);
  return v;
}

ResidentValueMatrixValue ResidentValueMatrixValue::of_string(std::string s) {
  ResidentValueMatrixValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

ResidentValueMatrixValue ResidentValueMatrixValue::of_list(std::vector<ResidentValueMatrixValue> items) {
  ResidentValueMatrixValue v;
  v.kind = Kind::List;
  v.list = std::move(items);
  return v;
}

ResidentValueMatrixValue ResidentValueMatrixValue::of_kind(Kind k) {
  ResidentValueMatrixValue v;
  v.kind = k;
  return v;
}

ResidentValueMatrixValue::~ResidentValueMatrixValue() {
  if (list.empty()) return;
  std::vector<ResidentValueMatrixValue> stack = std::move(list);
  list.clear();
  while (!stack.empty()) {
    ResidentValueMatrixValue v = std::move(stack.back());
    stack.pop_back();
    for (ResidentValueMatrixValue& child : v.list) stack.push_back(std::move(child));
    v.list.clear();
  }
}

bool operator==(const ResidentValueMatrixValue& a, const ResidentValueMatrixValue& b) {
  std::vector<std::pair<const ResidentValueMatrixValue*, const ResidentValueMatrixValue*>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x->kind != y->kind || x->boolean != y->boolean || x->integer != y->integer || x->float_bits != y->float_bits ||
        x->text != y->text || x->list.size() != y->list.size())
      return false;
    for (std::size_t i = 0; i < x->list.size(); ++i) stack.emplace_back(&x->list[i], &y->list[i]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Program checks

std::optional<std::size_t> resident_filter_step_operands(const ResidentFilterStep& step) noexcept {
  using K = ResidentFilterStep::Kind;
  switch (step.kind) {
    case K::Property:
    case K::RelationshipProperty:
    case K::Constant: return 0;
    case K::Negate:
    case K::Positive:
    case K::In:
    case K::Abs:
    case K::Size:
    case K::Lower:
    case K::Upper:
    case K::IsNull:
    case K::IsNotNull:
    case K::ToString:
    case K::ToInteger:
    case K::Sign:
    case K::Trim:
    case K::LTrim:
    case K::RTrim:
    case K::Reverse: return 1;
    case K::Add:
    case K::Subtract:
    case K::Multiply:
    case K::Divide:
    case K::Modulo:
    case K::Power:
    case K::Concat:
    case K::Compare:
    case K::StartsWith:
    case K::EndsWith:
    case K::Contains:
    case K::Left:
    case K::Right: return 2;
    case K::Substring:
    case K::Replace: return 3;
    case K::Coalesce:
      if (step.count == 0) return std::nullopt;
      return step.count;
  }
  return std::nullopt;
}

namespace {

// Every step finds its operands, a constant holds one value, and the program
// leaves exactly one truth value.
bool computed_steps_fit(const std::vector<ResidentFilterStep>& steps) {
  using K = ResidentFilterStep::Kind;
  std::size_t depth = 0;
  for (const ResidentFilterStep& s : steps) {
    if (s.kind == K::Constant && s.constants.size() != 1) return false;
    if (!s.documents.empty() && s.kind != K::In) return false;
    for (const std::string& d : s.documents) {
      const auto u = std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
      if (u.size() < 2 || !types::document::validate_canonical(
                              u, u[1] == types::document::kMapTag ? types::RootKind::Map : types::RootKind::List))
        return false;
    }
    const std::optional<std::size_t> takes = resident_filter_step_operands(s);
    if (!takes || depth < *takes) return false;
    depth = depth - *takes + 1;
  }
  if (depth != 1) return false;
  switch (steps.back().kind) {
    case K::Compare:
    case K::In:
    case K::IsNull:
    case K::IsNotNull:
    case K::StartsWith:
    case K::EndsWith:
    case K::Contains: return true;
    default: return false;
  }
}

}  // namespace

double ResidentPropertyFilterInstruction::CompareNumber::operand() const noexcept {
  return std::bit_cast<double>(operand_bits);
}

Result<void> ResidentPropertyFilterProgram::validate() const {
  if (instructions.empty() || output >= instructions.size())
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident property filter has no bounded output register");
  using I = ResidentPropertyFilterInstruction;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    bool ok = true;
    if (const auto* a = std::get_if<I::And>(&instructions[i].instruction)) ok = a->left < i && a->right < i;
    if (const auto* o = std::get_if<I::Or>(&instructions[i].instruction)) ok = o->left < i && o->right < i;
    if (const auto* n = std::get_if<I::Not>(&instructions[i].instruction)) ok = n->operand < i;
    if (!ok) return types::fail(ErrorCode::QueryType, "resident property filter reads a register before it is defined");
    if (const auto* c = std::get_if<I::Compute>(&instructions[i].instruction); c && !computed_steps_fit(c->steps))
      return types::fail(ErrorCode::QueryType, "resident computed filter is not a well-formed stack program");
  }
  return {};
}

Result<void> ResidentValueMatrixProgram::validate() const {
  if (values.empty() || values.size() > 65535)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident value matrix requires 1..=65535 root values");
  if (comparison == CompareOp::Eq || comparison == CompareOp::NotEq)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident value matrix currently admits ordered comparisons only");
  std::vector<const ResidentValueMatrixValue*> stack;
  stack.reserve(values.size());
  for (auto it = values.rbegin(); it != values.rend(); ++it) stack.push_back(&*it);
  std::uint64_t cells = 0;
  while (!stack.empty()) {
    const ResidentValueMatrixValue* v = stack.back();
    stack.pop_back();
    if (++cells > 128)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident value matrix exceeds the bounded scalar cell arena");
    if (v->kind == ResidentValueMatrixValue::Kind::List)
      for (auto it = v->list.rbegin(); it != v->list.rend(); ++it) stack.push_back(&*it);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Pipeline checks

namespace {

using FilterInstruction = ResidentPropertyFilterInstruction;

// Whether register `at` of `program` is a test that never fails (no
// computed value) or a conjunction of such tests.
bool failsafe_conjunction(const ResidentPropertyFilterProgram& program, std::uint16_t at, std::uint32_t depth = 0) {
  if (at >= program.instructions.size() || depth > 64) return false;
  const auto& i = program.instructions[at].instruction;
  if (const auto* both = std::get_if<FilterInstruction::And>(&i))
    return both->left < at && both->right < at && failsafe_conjunction(program, both->left, depth + 1) &&
           failsafe_conjunction(program, both->right, depth + 1);
  return std::holds_alternative<FilterInstruction::CompareString>(i) ||
         std::holds_alternative<FilterInstruction::IsNull>(i) ||
         std::holds_alternative<FilterInstruction::CompareNumber>(i) ||
         std::holds_alternative<FilterInstruction::CompareBoolean>(i) ||
         std::holds_alternative<FilterInstruction::NodeLabels>(i);
}

// The text equality among the terms of register `at`, which a failsafe
// conjunction makes TRUE only where it holds.
std::optional<std::pair<types::PropertyId, std::string>> text_key_of(const ResidentPropertyFilterProgram& program,
                                                                     std::uint16_t at, std::uint32_t depth = 0) {
  if (at >= program.instructions.size() || depth > 64 || !failsafe_conjunction(program, at)) return std::nullopt;
  const auto& instruction = program.instructions[at].instruction;
  if (const auto* c = std::get_if<FilterInstruction::CompareString>(&instruction)) {
    if (c->binding.kind != ResidentNodeBinding::Kind::Start || !c->operand ||
        !(c->operation == ResidentStringPredicateOperation{}))
      return std::nullopt;
    return std::pair{c->property, *c->operand};
  }
  const auto* a = std::get_if<FilterInstruction::And>(&instruction);
  if (!a) return std::nullopt;
  if (auto key = text_key_of(program, a->left, depth + 1)) return key;
  return text_key_of(program, a->right, depth + 1);
}

}  // namespace

std::optional<std::pair<types::PropertyId, std::string>> resident_start_text_key(const ResidentNodePipelineRequest& q) {
  if (q.property_filters.empty() || (q.hop_count() != 0 && q.start_property_filters == 0)) return std::nullopt;
  return text_key_of(q.property_filters.front(), q.property_filters.front().output);
}

std::vector<const ResidentExpansion*> ResidentNodePipelineRequest::hops() const {
  std::vector<const ResidentExpansion*> out;
  out.reserve(hop_count());
  if (expansion) out.push_back(&*expansion);
  for (const ResidentExpansion& e : continuations) out.push_back(&e);
  return out;
}

Result<std::uint64_t> ResidentNodePipelineRequest::maximum_pipeline_rows(std::uint64_t node_rows,
                                                                         std::uint64_t relationship_rows) const {
  const auto budget = [](std::string_view m) { return types::fail(ErrorCode::ResultBudgetExceeded, std::string(m)); };
  if (!expansion && !continuations.empty())
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident continuation has no initial expansion");
  std::uint64_t rows = node_rows;
  const std::vector<const ResidentExpansion*> path = hops();
  for (std::size_t j = 0; j < path.size(); ++j) {
    const ResidentExpansion& hop = *path[j];
    if (hop.optional && j + 1 != path.size())
      return types::fail(ErrorCode::GpuAdmissionFailure, "only the final resident path expansion may be OPTIONAL");
    std::uint64_t fan_out = relationship_rows;
    if (hop.direction == ResidentDirection::Undirected && __builtin_mul_overflow(relationship_rows, 2, &fan_out))
      return budget("resident undirected path cardinality overflow");
    if (j == 0) {
      rows = fan_out;
    } else if (__builtin_mul_overflow(rows, fan_out, &rows)) {
      return budget("resident path cardinality overflow");
    }
    if (hop.optional && __builtin_add_overflow(rows, node_rows, &rows))
      return budget("resident optional-path cardinality overflow");
  }
  if (initial_optional && rows <= 1) rows = 1;
  if (correlated_optional) {
    if (correlated_optional->expansion.optional)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "correlated resident expansion must defer optional null extension to its join stage");
    std::uint64_t fan_out = relationship_rows;
    if (correlated_optional->expansion.direction == ResidentDirection::Undirected &&
        __builtin_mul_overflow(relationship_rows, 2, &fan_out))
      return budget("resident correlated-undirected path cardinality overflow");
    const std::uint64_t factor = fan_out == UINT64_MAX ? UINT64_MAX : fan_out + 1;
    if (__builtin_mul_overflow(rows, factor, &rows))
      return budget("resident correlated optional-path cardinality overflow");
  }
  if (value_matrix) {
    QV_CHECK(value_matrix->validate());
    const std::uint64_t v = value_matrix->values.size();
    if (__builtin_mul_overflow(rows, v, &rows) || __builtin_mul_overflow(rows, v, &rows))
      return budget("resident value matrix cardinality overflow");
  }
  return rows;
}

Result<std::uint64_t> ResidentNodePipelineRequest::pipeline_rows_cap(std::uint64_t node_rows,
                                                                     std::uint64_t relationship_rows) const {
  auto rows = maximum_pipeline_rows(node_rows, relationship_rows);
  if (!rows && rows.error().code() == ErrorCode::ResultBudgetExceeded) return UINT64_MAX;
  return rows;
}

Result<std::vector<ResidentMutationFilterStage>> ResidentNodePipelineRequest::mutation_filter_stages() const {
  using Stage = ResidentMutationFilterStage;
  const auto budget = [](std::string_view m) { return types::fail(ErrorCode::ResultBudgetExceeded, std::string(m)); };
  std::vector<Stage> out;
  const std::vector<const ResidentExpansion*> path = hops();
  // Start filters run before the hops; with no hop they are row filters.
  const std::size_t first_filters =
      path.empty() ? 0 : std::min<std::size_t>(start_property_filters, property_filters.size());
  for (std::size_t i = 0; i < first_filters; ++i)
    out.push_back({Stage::Kind::PropertyFilter, static_cast<std::uint16_t>(i), 0});
  for (std::size_t h = 0; h < path.size(); ++h) {
    for (std::size_t p = 0; p < path[h]->end_predicates.size(); ++p) {
      if (h > 65535) return budget("resident mutation expansion index exceeds u16");
      if (p > 65535) return budget("resident mutation expansion predicate index exceeds u16");
      out.push_back({Stage::Kind::ExpansionPredicate, static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(p)});
    }
  }
  if (correlated_optional) {
    for (std::size_t p = 0; p < correlated_optional->expansion.end_predicates.size(); ++p) {
      if (p > 65535) return budget("resident mutation correlated predicate index exceeds u16");
      out.push_back({Stage::Kind::CorrelatedPredicate, static_cast<std::uint16_t>(p), 0});
    }
  }
  if (relationship_null_filter) out.push_back({Stage::Kind::RelationshipNullFilter, 0, 0});
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    if (i > 65535) return budget("resident mutation predicate index exceeds u16");
    out.push_back({Stage::Kind::Predicate, static_cast<std::uint16_t>(i), 0});
  }
  for (std::size_t i = first_filters; i < property_filters.size(); ++i) {
    if (i > 65535) return budget("resident mutation property-filter index exceeds u16");
    out.push_back({Stage::Kind::PropertyFilter, static_cast<std::uint16_t>(i), 0});
  }
  if (value_matrix) out.push_back({Stage::Kind::ValueMatrix, 0, 0});
  return out;
}

// ---------------------------------------------------------------------------
// Publication checks

namespace {

types::Error corrupt(std::string_view family, std::string_view what) {
  return types::Error(ErrorCode::CorruptStorage,
                      fmt::format("resident {} pipeline result does not match its request: {}", family, what));
}

bool bytes_are_flags(const std::vector<std::uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b <= 1; });
}

// The node column a binding names among the result's columns; none when the
// stream has no such column.
const std::vector<std::uint32_t>* bound_column(const ResidentNodePipelineResult& r, std::uint64_t hops,
                                               const ResidentNodeBinding& b) {
  switch (b.kind) {
    case ResidentNodeBinding::Kind::Start: return &r.start_rows;
    case ResidentNodeBinding::Kind::Intermediate:
      return b.index < r.intermediate_rows.size() ? &r.intermediate_rows[b.index] : nullptr;
    case ResidentNodeBinding::Kind::End: return hops > 0 ? &r.end_rows : nullptr;
  }
  return nullptr;
}

}  // namespace

Result<void> validate_node_pipeline_result(const ResidentNodePipelineRequest& request,
                                           const ResidentNodePipelineResult& result) {
  const auto bad = [](std::string_view what) { return types::fail(corrupt("node", what)); };
  const std::uint64_t k = request.hop_count();
  const std::uint64_t relationship_columns = k + (request.correlated_optional ? 1 : 0);
  const std::uint64_t n = result.start_rows.size();
  if (n > request.max_output_rows) return bad("more rows than the row budget");
  if (!request.mutation && n > request.limit) return bad("more rows than the limit");
  if (result.intermediate_rows.size() != (k > 0 ? k - 1 : 0)) return bad("intermediate node column count");
  if (result.relationship_rows.size() != (relationship_columns > 0 ? relationship_columns - 1 : 0))
    return bad("relationship column count");
  if (result.end_rows.size() != (k > 0 ? n : 0)) return bad("end node column length");
  if (result.final_relationship_rows.size() != (relationship_columns > 0 ? n : 0))
    return bad("final relationship column length");
  for (const auto& c : result.intermediate_rows)
    if (c.size() != n) return bad("intermediate node column length");
  for (const auto& c : result.relationship_rows)
    if (c.size() != n) return bad("relationship column length");
  if (result.mutation.has_value() != request.mutation.has_value()) return bad("mutation result presence");

  // Null rows appear only where null extension can write them.
  const bool last_optional = k > 0 && request.hops().back()->optional;
  const auto has_null = [](const std::vector<std::uint32_t>& c) {
    return std::find(c.begin(), c.end(), kResidentNullRow) != c.end();
  };
  if (!request.initial_optional) {
    if (has_null(result.start_rows)) return bad("null start row outside an optional pattern");
    for (const auto& c : result.intermediate_rows)
      if (has_null(c)) return bad("null intermediate row outside an optional pattern");
    for (std::size_t c = 0; c < result.relationship_rows.size(); ++c) {
      const bool nullable = c + 1 == k && last_optional;  // the last hop's column when a join follows it
      if (!nullable && has_null(result.relationship_rows[c])) return bad("null relationship row on a required hop");
    }
    if (!last_optional && has_null(result.end_rows)) return bad("null end row on a required hop");
    if (!last_optional && !request.correlated_optional && has_null(result.final_relationship_rows))
      return bad("null relationship row on a required hop");
  }
  // A relationship is used once per path row.
  std::vector<const std::vector<std::uint32_t>*> rels;
  for (const auto& c : result.relationship_rows) rels.push_back(&c);
  if (relationship_columns > 0) rels.push_back(&result.final_relationship_rows);
  if (rels.size() >= 2) {
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::size_t a = 0; a < k && a < rels.size(); ++a)
        for (std::size_t b = a + 1; b < k && b < rels.size(); ++b)
          if ((*rels[a])[i] != kResidentNullRow && (*rels[a])[i] == (*rels[b])[i])
            return bad("a relationship repeats within a path row");
  }
  // Self-loop hops end where they start.
  {
    std::vector<const std::vector<std::uint32_t>*> nodes{&result.start_rows};
    for (const auto& c : result.intermediate_rows) nodes.push_back(&c);
    if (k > 0) nodes.push_back(&result.end_rows);
    const std::vector<const ResidentExpansion*> path = request.hops();
    for (std::size_t h = 0; h < path.size(); ++h) {
      if (!path[h]->end_equals_start) continue;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t to = (*nodes[h + 1])[i];
        if (to != kResidentNullRow && to != (*nodes[h])[i]) return bad("a self-loop hop ends elsewhere");
      }
    }
  }

  if (result.integer_projections.size() != request.integer_projections.size()) return bad("integer projection count");
  for (std::size_t p = 0; p < result.integer_projections.size(); ++p) {
    const ResidentI64Column& c = result.integer_projections[p];
    const ResidentI64Projection& want = request.integer_projections[p];
    if (!(c.binding == want.binding) || c.property != want.property) return bad("integer projection identity");
    if (c.values.size() != n || c.valid.size() != n || !bytes_are_flags(c.valid))
      return bad("integer projection column shape");
    const std::vector<std::uint32_t>* rows = bound_column(result, k, c.binding);
    if (rows == nullptr) return bad("integer projection binding names no column");
    for (std::uint64_t i = 0; i < n; ++i) {
      if (c.valid[i] == 0 && c.values[i] != 0) return bad("integer projection null row carries a payload");
      if (c.valid[i] != 0 && (*rows)[i] == kResidentNullRow) return bad("integer projection value on a null row");
    }
  }
  if (result.property_null_projections.size() != request.property_null_projections.size())
    return bad("null projection count");
  for (std::size_t p = 0; p < result.property_null_projections.size(); ++p) {
    const ResidentBooleanColumn& c = result.property_null_projections[p];
    const ResidentPropertyNullProjection& want = request.property_null_projections[p];
    if (!(c.binding == want.binding) || c.property != want.property || c.negated != want.negated)
      return bad("null projection identity");
    if (c.values.size() != n || !bytes_are_flags(c.values)) return bad("null projection column shape");
    const std::vector<std::uint32_t>* rows = bound_column(result, k, c.binding);
    if (rows == nullptr) return bad("null projection binding names no column");
    const std::uint8_t null_answer = c.negated ? 0 : 1;
    for (std::uint64_t i = 0; i < n; ++i) {
      if ((!c.property || (*rows)[i] == kResidentNullRow) && c.values[i] != null_answer)
        return bad("null projection answers a null row as present");
    }
  }
  if (request.value_matrix) {
    const std::uint64_t v = request.value_matrix->values.size();
    if (result.value_matrix_left.size() != n || result.value_matrix_right.size() != n)
      return bad("value matrix index column length");
    for (std::uint64_t i = 0; i < n; ++i) {
      if (result.value_matrix_left[i] >= v || result.value_matrix_right[i] >= v) return bad("value matrix index");
      if (request.value_matrix->exclude_same_index && result.value_matrix_left[i] == result.value_matrix_right[i])
        return bad("value matrix pairs an index with itself");
    }
  } else if (!result.value_matrix_left.empty() || !result.value_matrix_right.empty()) {
    return bad("value matrix columns without a value matrix");
  }
  return {};
}

namespace {

// One key of a group: the null key before integers, integers before texts.
int compare_group_key(const std::optional<std::int64_t>& ak, const std::optional<std::string>& at,
                      const std::optional<std::int64_t>& bk, const std::optional<std::string>& bt) noexcept {
  const int a_kind = ak ? 1 : at ? 2 : 0;
  const int b_kind = bk ? 1 : bt ? 2 : 0;
  if (a_kind != b_kind) return a_kind < b_kind ? -1 : 1;
  if (a_kind == 1) return *ak < *bk ? -1 : *ak > *bk ? 1 : 0;
  if (a_kind == 2) {
    const int c = at->compare(*bt);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace

int compare_group_keys(const ResidentGroup& a, const ResidentGroup& b) noexcept {
  if (const int c = compare_group_key(a.key, a.text, b.key, b.text); c != 0) return c;
  const std::size_t n = std::min(a.further_keys.size(), b.further_keys.size());
  for (std::size_t k = 0; k < n; ++k) {
    const ResidentGroupKey& x = a.further_keys[k];
    const ResidentGroupKey& y = b.further_keys[k];
    if (const int c = compare_group_key(x.key, x.text, y.key, y.text); c != 0) return c;
  }
  return a.further_keys.size() < b.further_keys.size() ? -1 : a.further_keys.size() > b.further_keys.size() ? 1 : 0;
}

Result<void> validate_group_pipeline_result(const ResidentNodeGroupPipelineRequest& request,
                                            const std::vector<ResidentGroup>& groups) {
  using Agg = ResidentGroupAggregate;
  const auto bad = [](std::string_view what) { return types::fail(corrupt("group", what)); };
  if (groups.size() > request.max_output_rows) return bad("more groups than the row budget");
  const auto is_integer = [](const std::optional<types::ScalarValue>& v) {
    return v && v->kind() == types::ValueKind::Integer;
  };
  const auto is_float_or_null = [](const std::optional<types::ScalarValue>& v) {
    return !v || v->kind() == types::ValueKind::Float;
  };
  if (request.distinct_relationships) {
    if (groups.size() != 1 || groups[0].key || groups[0].text)
      return bad("distinct relationship count is not one global group");
    if (!is_integer(groups[0].value) || groups[0].value->as_integer() < 0 ||
        static_cast<std::uint64_t>(groups[0].value->as_integer()) > groups[0].rows)
      return bad("distinct relationship count");
    return {};
  }
  if (request.distinct_values && (request.aggregate != Agg::CountValues || !request.value))
    return bad("a distinct value count without a counted value");
  if (request.string_value && !request.distinct_values) return bad("a string value outside a distinct count");
  if (!request.key) {
    if (!request.further_keys.empty()) return bad("further keys without a first key");
    if (groups.size() != 1 || groups[0].key || groups[0].text) return bad("a keyless request yields one global group");
  } else if (!request.further_keys.empty()) {
    if (request.distinct_relationships) return bad("further keys of a distinct relationship count");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const ResidentGroup& g = groups[i];
      if (g.rows == 0) return bad("an empty keyed group");
      if (g.further_keys.size() != request.further_keys.size()) return bad("a group with another number of keys");
      if (request.string_key ? g.key.has_value() : g.text.has_value()) return bad("a group key of the wrong kind");
      for (std::size_t k = 0; k < g.further_keys.size(); ++k) {
        const ResidentGroupKey& key = g.further_keys[k];
        if ((key.key && key.text) || (request.further_keys[k].string_key ? key.key.has_value() : key.text.has_value()))
          return bad("a group key of the wrong kind");
      }
      if (i > 0 && compare_group_keys(groups[i - 1], g) >= 0) return bad("group keys out of order");
    }
  } else {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].rows == 0) return bad("an empty keyed group");
      if (!groups[i].further_keys.empty()) return bad("a group with another number of keys");
      if (request.string_key ? groups[i].key.has_value() : groups[i].text.has_value())
        return bad("a group key of the wrong kind");
      if (i == 0) continue;
      const bool ordered = request.string_key
                               ? groups[i].text && (!groups[i - 1].text || *groups[i - 1].text < *groups[i].text)
                               : groups[i].key && (!groups[i - 1].key || *groups[i - 1].key < *groups[i].key);
      if (!ordered) return bad("group keys out of order");
    }
  }
  for (const ResidentGroup& g : groups) {
    switch (request.aggregate) {
      case Agg::CountRows:
        if (!is_integer(g.value) || g.value->as_integer() < 0 ||
            static_cast<std::uint64_t>(g.value->as_integer()) != g.rows)
          return bad("row count differs from the group's rows");
        break;
      case Agg::CountValues:
        if (!is_integer(g.value) || g.value->as_integer() < 0 ||
            static_cast<std::uint64_t>(g.value->as_integer()) > g.rows)
          return bad("value count");
        break;
      case Agg::Sum:
        // A float sum over no values is the integer 0, as the host's.
        if (!is_integer(g.value) && !(request.float_value && g.value && g.value->kind() == types::ValueKind::Float))
          return bad("integer sum");
        break;
      case Agg::Minimum:
      case Agg::Maximum:
        if (g.value && g.value->kind() != (request.float_value ? types::ValueKind::Float : types::ValueKind::Integer))
          return bad("integer extreme");
        break;
      case Agg::Average:
        if (!is_float_or_null(g.value)) return bad("float average");
        break;
      case Agg::PopulationVariance:
      case Agg::PopulationVarianceAlias:
      case Agg::SampleVariance:
        if (!is_float_or_null(g.value) || (g.value && !(g.value->as_float() >= 0.0)))
          return bad("variance is negative or not a number");
        break;
      default: return bad("unknown aggregate");
    }
  }
  return {};
}

Result<void> validate_temporal_pipeline_result(const ResidentTemporalPipelineRequest& request,
                                               const ResidentTemporalPipelineResult& result) {
  const auto bad = [](std::string_view what) { return types::fail(corrupt("temporal", what)); };
  const std::uint64_t n = result.start_rows.size();
  const std::uint64_t k = request.pipeline.hop_count();
  const bool has_relationship = k > 0 || request.pipeline.correlated_optional;
  if (n > request.max_output_rows) return bad("more rows than the row budget");
  if (result.sample_times.size() != n || result.sample_values.size() != n || result.sample_present.size() != n)
    return bad("sample column length");
  if (result.relationship_rows.size() != (has_relationship ? n : 0)) return bad("relationship column length");
  if (result.end_rows.size() != (k > 0 ? n : 0)) return bad("end node column length");
  const std::uint64_t windows = request.window ? n : 0;
  if (result.window_starts.size() != windows || result.window_ends.size() != windows)
    return bad("window column length");
  for (std::uint64_t i = 0; i < n; ++i) {
    if (result.sample_present[i] > 1) return bad("sample presence byte");
    if (result.sample_present[i] == 0 && result.sample_values[i] != 0) return bad("null sample carries a payload");
    const std::int64_t t = result.sample_times[i];
    if (t < request.from || t >= request.to) return bad("sample time outside the range");
    if (request.window &&
        (result.window_starts[i] >= result.window_ends[i] || t < result.window_starts[i] || t >= result.window_ends[i]))
      return bad("sample outside its window bucket");
    if (result.start_rows[i] == kResidentNullRow && !request.pipeline.initial_optional)
      return bad("null start row outside an optional pattern");
  }
  return {};
}

std::string debug_string(const ResidentNodeBinding& v) {
  switch (v.kind) {
    case ResidentNodeBinding::Kind::Start: return "Start";
    case ResidentNodeBinding::Kind::Intermediate: return fmt::format("Intermediate({})", v.index);
    case ResidentNodeBinding::Kind::End: return "End";
  }
  return "Start";
}

}  // namespace qv::execution
