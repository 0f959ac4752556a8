#include "execution/backend/resident_mutation_program.h"

#include "execution/backend/resident_mutation_targets.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <set>
#include <span>

#include <fmt/format.h>

#include "types/first_fault.h"
#include "types/parallel.h"

namespace qv::execution::node_mutation {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentObligationKind;
using Scope = ResidentObligationScope;
using Op = ResidentMutationOperation::Kind;

std::unexpected<types::Error> query(const char* m) { return types::fail(ErrorCode::QueryType, m); }
std::unexpected<types::Error> budget(const char* m) { return types::fail(ErrorCode::ResultBudgetExceeded, m); }
std::unexpected<types::Error> corrupt(const char* m) { return types::fail(ErrorCode::CorruptStorage, m); }

bool is(const ResidentExecutionObligation& o, Kind kind, Scope::Kind scope, std::uint16_t index = 0) {
  return o.kind == kind && o.scope == Scope::of(scope, index);
}

using Source = ResidentMutationProjectionSource::Kind;
using Stage = ResidentMutationPostStage::Kind;

Result<void> validate_projection_source(const ResidentMutationProjectionSource& s, std::size_t property_names,
                                        bool aggregated, std::size_t row_values) {
  if ((s.kind == Source::IntegerProperty || s.kind == Source::PropertyIsNotNull) &&
      s.property.property_name >= property_names)
    return query("resident mutation continuation property name is out of bounds");
  if (s.kind == Source::RowValue && s.computed >= row_values)
    return query("resident mutation continuation names an absent row value");
  if (s.kind == Source::AggregateInteger && !aggregated)
    return query("resident mutation continuation projects an absent aggregate");
  return {};
}

bool entity_only_continuation(const ResidentMutationContinuation& c) {
  if (c.outputs.empty()) return false;
  for (const auto& o : c.outputs)
    if (o.source.kind != Source::Entity) return false;
  bool project = false;
  for (const auto& s : c.stages) {
    if (s.kind == Stage::Project) {
      project = true;
      if (s.columns.empty()) return false;
      for (const auto& col : s.columns)
        if (col.kind != Source::Entity) return false;
    } else if (s.kind != Stage::Skip && s.kind != Stage::Limit) {
      return false;
    }
  }
  return project;
}

// The computed values the continuation names against the value programs
// it carries: the quantifier program supplies index 0 (one value over the
// unit source), the segmented one the next n (one global group over the
// graph); without either nothing computed may be named.
Result<void> validate_computed_values(const ResidentMutationContinuation& c) {
  const auto invalid = [] {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident mutation computed output has an invalid sealed value program");
  };
  std::set<std::uint16_t> named;
  for (const auto& s : c.stages)
    for (const auto& col : s.columns)
      if (col.kind == Source::ComputedValue) named.insert(col.computed);
  for (const auto& o : c.outputs)
    if (o.source.kind == Source::ComputedValue) named.insert(o.source.computed);
  const auto exactly = [&](std::size_t from, std::size_t count) {
    if (named.size() != count) return false;
    std::size_t i = from;
    for (std::uint16_t v : named)
      if (v != i++) return false;
    return true;
  };
  std::size_t segmented_outputs = 0;
  if (const auto& s = c.segmented_value_program) {
    if (!s->program || !std::holds_alternative<segmented_source::GraphRelation>(s->program->source) ||
        s->program->outputs.empty() || !s->grouping_columns.empty() || s->maximum_output_groups != 1)
      return invalid();
    segmented_outputs = s->program->outputs.size();
  }
  if (const auto& q = c.value_program) {
    if (!std::holds_alternative<ResidentQuantifierUnitSource>(q->source) || q->max_rows != 1 ||
        q->program.outputs.size() != 1)
      return invalid();
  }
  if (!c.value_program && !c.segmented_value_program) {
    if (!named.empty()) return invalid();
    return {};
  }
  if (!c.value_program) {
    if (!exactly(0, segmented_outputs)) return invalid();
  } else if (!c.segmented_value_program) {
    if (named.empty() || *named.rbegin() != 0) return invalid();
  } else if (!exactly(0, segmented_outputs + 1)) {
    return invalid();
  }
  if (c.value_program) QV_CHECK(ResidentQuantifierProgramRequest::validate(*c.value_program));
  if (c.segmented_value_program) QV_CHECK(ResidentSegmentedAggregationRequest::validate(*c.segmented_value_program));
  return {};
}

// Each row value reads named properties into its first slots, and its
// expression is a well-formed program expression over them.
Result<void> validate_row_values(const ResidentMutationContinuation& c, std::size_t property_names) {
  if (c.row_values.size() > 65535) return budget("resident mutation continuation has too many row values");
  for (const auto& v : c.row_values) {
    if (v.reads.size() > v.slot_count || v.list_capacity == 0)
      return query("resident mutation row value has an invalid slot or list bound");
    std::set<ResidentQuantifierSlot> relation;
    for (std::size_t i = 0; i < v.reads.size(); ++i) {
      if (v.reads[i].property_name >= property_names)
        return query("resident mutation continuation property name is out of bounds");
      relation.insert(static_cast<ResidentQuantifierSlot>(i));
    }
    std::uint64_t nodes = 0;
    QV_CHECK(v.expression.validate(relation, {}, v.slot_count, 0, nodes));
  }
  return {};
}

// Whether the program's constants may be written under its continuation:
// any scalar under a tail that reads no value as an integer; under one that
// does, any scalar but in a command writing a property it reads so (that
// read would meet a value it refuses); maps only when the tail returns that
// one value, lists also when the tail reads nothing of what they are
// written to.
bool continuation_admits_values(const ResidentMutationProgram& p, const ResidentMutationContinuation& c) {
  const auto& stages = c.stages;
  const auto& outputs = c.outputs;
  const bool entities = entity_only_continuation(c);
  bool value_projection = false, single_value = false;
  if (stages.size() == 1 && c.value_program && stages[0].kind == Stage::Project &&
      stages[0].columns.size() == outputs.size()) {
    value_projection = true;
    for (std::size_t i = 0; i < outputs.size(); ++i)
      value_projection = value_projection && stages[0].columns[i].kind == Source::ComputedValue &&
                         stages[0].columns[i] == outputs[i].source;
    single_value = value_projection && outputs.size() == 1 && outputs[0].source.computed == 0;
  }
  // The property names read as integers; every name when a computed value
  // of a value program is read outside its own projection.
  std::set<std::uint16_t> typed;
  bool all_typed = false;
  const auto column = [&](const ResidentMutationProjectionSource& s) {
    if (s.kind == Source::IntegerProperty) typed.insert(s.property.property_name);
    if (s.kind == Source::ComputedValue) all_typed = true;
  };
  for (const auto& s : stages) {
    if (s.kind == Stage::FilterIntegerModuloEquals || s.kind == Stage::SumInteger) typed.insert(s.source.property_name);
    for (const auto& col : s.columns) column(col);
  }
  for (const auto& o : outputs) column(o.source);
  // Every property the tail reads back, whatever its kind.
  std::set<std::uint16_t> read = typed;
  for (const auto& s : stages)
    for (const auto& col : s.columns)
      if (col.kind == Source::PropertyIsNotNull) read.insert(col.property.property_name);
  for (const auto& o : outputs)
    if (o.source.kind == Source::PropertyIsNotNull) read.insert(o.source.property.property_name);
  for (const auto& v : c.row_values)
    for (const auto& r : v.reads) read.insert(r.property_name);
  const bool wide = entities || value_projection || (typed.empty() && !all_typed);
  for (const auto& command : p.commands) {
    const auto& op = command.operation;
    bool read_typed = all_typed;
    if (op.kind == Op::SetProperty) read_typed = read_typed || typed.contains(op.property_name);
    for (const auto& e : op.entries) read_typed = read_typed || typed.contains(e.property_name);
    for (std::size_t j = command.value_start; j < std::size_t{command.value_start} + command.value_count; ++j) {
      if (j >= p.values.size()) return false;
      const auto& v = p.values[j];
      if (v.kind != ResidentMutationValueInstruction::Kind::Constant) continue;
      const auto kind = v.constant.kind();
      const bool scalar = static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(types::ValueKind::String);
      const bool document = kind == types::ValueKind::List || kind == types::ValueKind::Map;
      const bool unread_list = kind == types::ValueKind::List && op.kind == Op::SetProperty && op.value == j &&
                               !all_typed && !read.contains(op.property_name);
      const bool admitted = (single_value && document) || unread_list || kind == types::ValueKind::Integer ||
                            (scalar && (wide || !read_typed));
      if (!admitted) return false;
    }
  }
  return true;
}

// The continuation's rules, after the program's, sharing its obligation
// ids.
Result<void> validate_continuation(const ResidentMutationProgram& p, const ResidentMutationContinuation& c,
                                   std::set<std::uint64_t>& ids) {
  if (c.stages.empty() || c.stage_obligations.size() != c.stages.size() || c.outputs.empty() ||
      c.outputs.size() > 65535 || c.maximum_output_rows > 0xFFFFFFFFu)
    return query("resident mutation continuation has an invalid bounded stage or output shape");
  QV_CHECK(validate_computed_values(c));
  QV_CHECK(validate_row_values(c, p.property_names.size()));
  // A property count follows every write (the run counts what the writes
  // left); an existence column only REMOVEs.
  bool tests = false;
  for (const auto& s : c.stages)
    for (const auto& col : s.columns) tests = tests || col.kind == Source::PropertyIsNotNull;
  for (const auto& o : c.outputs) tests = tests || o.source.kind == Source::PropertyIsNotNull;
  if (tests)
    for (const auto& command : p.commands)
      if (command.operation.kind != Op::RemoveProperty)
        return query("resident post-overlay existence values require static REMOVE commands");
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(c.outputs.size()), c.maximum_output_rows, &cells) ||
      c.maximum_output_cells < cells)
    return budget("resident mutation continuation understates its final cell capacity");
  constexpr const char* kDuplicate = "resident mutation continuation obligation IDs must be unique";
  constexpr const char* kBadObligation = "resident mutation obligation has an invalid kind or scope";
  const auto unique = [&](const ResidentExecutionObligation& o) { return ids.insert(o.id).second; };
  if (!is(c.read_dependency_obligation, Kind::MutationReadSet, Scope::Kind::Selection)) return query(kBadObligation);
  if (!unique(c.read_dependency_obligation)) return query(kDuplicate);
  const std::size_t values = p.values.size();
  if (values > 65535) return budget("resident mutation continuation scope overflow");
  if (!is(c.overlay_obligation, Kind::MutationRhs, Scope::Kind::Expression, static_cast<std::uint16_t>(values)))
    return query(kBadObligation);
  if (!unique(c.overlay_obligation)) return query(kDuplicate);
  bool aggregated = false;
  for (std::size_t j = 0; j < c.stages.size(); ++j) {
    if (j >= 65535) return budget("resident mutation continuation stage scope exceeds u16");
    const std::size_t scope = values + j + 1;
    if (scope > 65535) return budget("resident mutation continuation scope overflow");
    const auto& s = c.stages[j];
    if (!is(c.stage_obligations[j], s.obligation_kind(), Scope::Kind::Expression, static_cast<std::uint16_t>(scope)))
      return query(kBadObligation);
    if (!unique(c.stage_obligations[j])) return query(kDuplicate);
    switch (s.kind) {
      case Stage::Project:
        if (s.columns.empty() || s.columns.size() > 65535)
          return query("resident mutation continuation projection has invalid width");
        for (const auto& col : s.columns)
          QV_CHECK(validate_projection_source(col, p.property_names.size(), aggregated, c.row_values.size()));
        break;
      case Stage::FilterIntegerModuloEquals:
        if (s.divisor == 0 || aggregated)
          return query("resident mutation continuation has an invalid post-write filter");
        if (s.source.property_name >= p.property_names.size())
          return query("resident mutation continuation property name is out of bounds");
        break;
      case Stage::Skip:
      case Stage::Limit:
        if (aggregated)
          return query("resident mutation continuation cannot paginate after global aggregation in this phase");
        break;
      case Stage::SumInteger:
      case Stage::SumPropertyCount:
      case Stage::CountRows:
      case Stage::CountRowValues:
      case Stage::CountBound:
        if (aggregated) return query("resident mutation continuation has more than one global aggregate");
        if (s.kind == Stage::SumInteger && s.source.property_name >= p.property_names.size())
          return query("resident mutation continuation property name is out of bounds");
        if (s.kind == Stage::CountRowValues && s.computed >= c.row_values.size())
          return query("resident mutation continuation names an absent row value");
        aggregated = true;
        break;
    }
  }
  const std::size_t final_scope = values + c.stages.size() + 1;
  if (final_scope > 65535) return budget("resident mutation continuation scope overflow");
  if (!is(c.final_relation_obligation, Kind::Sort, Scope::Kind::Expression, static_cast<std::uint16_t>(final_scope)))
    return query(kBadObligation);
  if (!unique(c.final_relation_obligation)) return query(kDuplicate);
  for (const auto& o : c.outputs) {
    if (o.name.empty()) return query("resident mutation continuation output name is empty");
    QV_CHECK(validate_projection_source(o.source, p.property_names.size(), aggregated, c.row_values.size()));
  }
  if (!continuation_admits_values(p, c))
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident mutation continuation admits non-integer scalar mutation values only for "
                       "entity-only output");
  return {};
}

}  // namespace

bool resident_mutation_continuation_is_entity_only(const ResidentMutationContinuation& continuation) {
  return entity_only_continuation(continuation);
}

namespace {
// The one command, one constant SET both recognisers share.
std::optional<ResidentMutationConstantSet> one_constant_set(const ResidentMutationProgram& p) {
  if (p.commands.size() != 1 || p.values.size() != 1 || !p.expression_obligations.empty()) return std::nullopt;
  const auto& command = p.commands[0];
  const auto& op = command.operation;
  if (op.kind != Op::SetProperty || command.value_start != 0 || command.value_count != 1 || op.value != 0)
    return std::nullopt;
  if (p.values[0].kind != ResidentMutationValueInstruction::Kind::Constant) return std::nullopt;
  return ResidentMutationConstantSet{op.target, op.property_name, p.values[0].constant};
}
}  // namespace

std::optional<ResidentMutationConstantSet> ResidentMutationProgram::exact_document_constant_set() const {
  if (!continuation || !continuation->value_program) return std::nullopt;
  auto set = one_constant_set(*this);
  if (!set || (set->value.kind() != types::ValueKind::List && set->value.kind() != types::ValueKind::Map))
    return std::nullopt;
  return set;
}

std::optional<ResidentMutationConstantSet> ResidentMutationProgram::exact_string_constant_set() const {
  if (!continuation || !continuation->value_program || !continuation->segmented_value_program) return std::nullopt;
  auto set = one_constant_set(*this);
  if (!set || set->value.kind() != types::ValueKind::String) return std::nullopt;
  return set;
}

ResidentObligationKind ResidentMutationPostStage::obligation_kind() const noexcept {
  switch (kind) {
    case Stage::Project: return ResidentObligationKind::Expression;
    case Stage::FilterIntegerModuloEquals: return ResidentObligationKind::Filter;
    case Stage::Skip:
    case Stage::Limit: return ResidentObligationKind::Sort;
    case Stage::SumInteger:
    case Stage::SumPropertyCount:
    case Stage::CountRows:
    case Stage::CountRowValues:
    case Stage::CountBound: return ResidentObligationKind::Aggregate;
  }
  return ResidentObligationKind::Expression;
}

std::vector<ResidentExecutionObligation> ResidentMutationContinuation::obligations() const {
  std::vector<ResidentExecutionObligation> out{read_dependency_obligation, overlay_obligation};
  out.insert(out.end(), stage_obligations.begin(), stage_obligations.end());
  out.push_back(final_relation_obligation);
  return out;
}

bool unchanged_property_value(const types::ScalarValue& current, const types::ScalarValue& written) noexcept {
  if (current.kind() == types::ValueKind::Float && written.kind() == types::ValueKind::Float) {
    const double x = current.as_float(), y = written.as_float();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  return current == written;
}

Result<void> ResidentMutationProgram::validate(std::size_t filter_stages) const {
  if (execution == ResidentExecutionId{}) return query("resident mutation program requires a non-zero execution ID");
  constexpr const char* kBadObligation = "resident mutation obligation has an invalid kind or scope";
  if (!is(selection_obligation, Kind::MutationSelect, Scope::Kind::Selection)) return query(kBadObligation);
  if (commands.empty() || commands.size() > 65535)
    return query("resident mutation program must contain a bounded command list");
  if (values.size() > 65535 || property_names.size() > 65535 || label_names.size() > 65535 || max_intents > 0xFFFFFFFFu)
    return budget("resident mutation program exceeds its compact ABI");
  if (property_tokens.size() != property_names.size() || label_tokens.size() != label_names.size())
    return query("resident mutation canonical token tables do not align with their names");
  std::set<std::uint64_t> ids{selection_obligation.id};
  const auto unique = [&](const ResidentExecutionObligation& o) { return ids.insert(o.id).second; };
  constexpr const char* kDuplicate = "resident mutation obligation IDs must be unique";

  if (filter_obligations.size() != filter_stages)
    return query("resident mutation filter obligations do not cover every native filter stage");
  for (std::size_t k = 0; k < filter_obligations.size(); ++k) {
    if (k > 65535) return budget("resident mutation has too many filter obligations");
    if (!is(filter_obligations[k], Kind::Filter, Scope::Kind::Filter, static_cast<std::uint16_t>(k)))
      return query(kBadObligation);
    if (!unique(filter_obligations[k])) return query(kDuplicate);
  }
  std::size_t semantic = 0;
  for (const auto& v : values) semantic += v.semantic() ? 1 : 0;
  if (expression_obligations.size() != semantic)
    return query("resident mutation expression obligations do not cover every semantic instruction");
  for (std::size_t i = 0, e = 0; i < values.size(); ++i) {
    if (!values[i].semantic()) continue;
    if (i > 65535) return budget("resident mutation expression index exceeds its compact ABI");
    const auto& o = expression_obligations[e++];
    if (!is(o, Kind::Expression, Scope::Kind::Expression, static_cast<std::uint16_t>(i))) return query(kBadObligation);
    if (!unique(o)) return query(kDuplicate);
  }

  std::size_t cursor = 0;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (c > 65535) return budget("resident mutation command index exceeds its compact ABI");
    const auto& command = commands[c];
    const auto index = static_cast<std::uint16_t>(c);
    if (!is(command.rhs_obligation, Kind::MutationRhs, Scope::Kind::MutationCommand, index))
      return query(kBadObligation);
    if (!unique(command.rhs_obligation)) return query(kDuplicate);
    if (!is(command.effect_obligation, Kind::MutationEffect, Scope::Kind::MutationCommand, index))
      return query(kBadObligation);
    if (!unique(command.effect_obligation)) return query(kDuplicate);
    const std::size_t start = command.value_start;
    const std::size_t end = start + command.value_count;
    if (end > values.size()) return query("resident mutation command SSA range is out of bounds");
    if (start != cursor) return query("resident mutation command SSA ranges are not contiguous");
    if (c > 0 && command.clause < commands[c - 1].clause)
      return query("resident mutation command clauses are not in statement order");
    for (std::size_t j = start; j < end; ++j) {
      const auto& v = values[j];
      if (v.kind == ResidentMutationValueInstruction::Kind::Property && v.property_name >= property_names.size())
        return query("resident mutation property name index is out of bounds");
      if (v.kind != ResidentMutationValueInstruction::Kind::Constant &&
          v.kind != ResidentMutationValueInstruction::Kind::Property) {
        if (v.left >= j || v.right >= j)
          return query("resident mutation expression reads a register before it is defined");
        if (v.left < start || v.right < start)
          return query("resident mutation expression crosses a command SSA boundary");
      }
    }
    const auto own = [&](std::uint16_t r) { return r >= start && r < end; };
    const auto& op = command.operation;
    constexpr const char* kOutside = "resident mutation command reads a register outside its SSA range";
    switch (op.kind) {
      case Op::SetProperty:
        if (op.property_name >= property_names.size())
          return query("resident mutation property name index is out of bounds");
        if (!own(op.value)) return query(kOutside);
        break;
      case Op::MergeProperties:
      case Op::ReplaceProperties:
        for (const auto& entry : op.entries) {
          if (entry.property_name >= property_names.size())
            return query("resident mutation property name index is out of bounds");
          if (!own(entry.value)) return query(kOutside);
        }
        break;
      case Op::RemoveProperty:
        if (op.property_name >= property_names.size())
          return query("resident mutation property name index is out of bounds");
        break;
      case Op::AddLabels:
      case Op::RemoveLabels:
        if (op.labels.empty()) return query("resident label mutation cannot have an empty label list");
        if (op.target.kind != ResidentEntityBinding::Kind::Node)
          return query("resident label mutation must target a node binding");
        for (std::uint16_t l : op.labels)
          if (l >= label_names.size()) return query("resident mutation label name index is out of bounds");
        break;
    }
    cursor = end;
  }
  if (cursor != values.size()) return query("resident mutation value program has unowned SSA instructions");
  if (!continuation) return {};
  return validate_continuation(*this, *continuation, ids);
}

Result<void> mutation_obligation_scopes_fit(const ResidentMutationProgram& p) {
  if (p.filter_obligations.size() > 65536) return budget("resident mutation filter index exceeds u16");
  for (std::size_t i = 65536; i < p.values.size(); ++i)
    if (p.values[i].semantic()) return budget("resident mutation expression index exceeds u16");
  if (p.commands.size() > 65536) return budget("resident mutation command index exceeds u16");
  if (!p.continuation) return {};
  const std::size_t values = p.values.size(), stages = p.continuation->stages.size();
  if (values >= 65536) return budget("resident mutation overlay scope exceeds u16");
  if (stages > 0 && values + stages - 1 > 65534)
    return budget("resident mutation continuation stage scope exceeds u16");
  if (values + stages >= 65535) return budget("resident mutation final relation scope exceeds u16");
  return {};
}

void number_mutation_obligations(ResidentMutationProgram& p) {
  std::uint64_t id = 1;
  p.selection_obligation = {id++, Kind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  for (std::size_t k = 0; k < p.filter_obligations.size(); ++k)
    p.filter_obligations[k] = {id++, Kind::Filter, Scope::of(Scope::Kind::Filter, static_cast<std::uint16_t>(k))};
  p.expression_obligations.clear();
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    if (!p.values[i].semantic()) continue;
    p.expression_obligations.push_back(
        {id++, Kind::Expression, Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(i))});
  }
  for (std::size_t c = 0; c < p.commands.size(); ++c) {
    const auto scope = Scope::of(Scope::Kind::MutationCommand, static_cast<std::uint16_t>(c));
    p.commands[c].rhs_obligation = {id++, Kind::MutationRhs, scope};
    p.commands[c].effect_obligation = {id++, Kind::MutationEffect, scope};
  }
  if (!p.continuation) return;
  auto& c = *p.continuation;
  const auto expression = [&](std::size_t index) {
    return Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(index));
  };
  const std::size_t values = p.values.size();
  c.read_dependency_obligation = {id++, Kind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  c.overlay_obligation = {id++, Kind::MutationRhs, expression(values)};
  c.stage_obligations.clear();
  for (std::size_t j = 0; j < c.stages.size(); ++j)
    c.stage_obligations.push_back({id++, c.stages[j].obligation_kind(), expression(values + j + 1)});
  c.final_relation_obligation = {id++, Kind::Sort, expression(values + c.stages.size() + 1)};
}

std::vector<ResidentExecutionObligation> ResidentMutationProgram::obligations() const {
  std::vector<ResidentExecutionObligation> out{selection_obligation};
  out.insert(out.end(), filter_obligations.begin(), filter_obligations.end());
  out.insert(out.end(), expression_obligations.begin(), expression_obligations.end());
  for (const auto& c : commands) {
    out.push_back(c.rhs_obligation);
    out.push_back(c.effect_obligation);
  }
  return out;
}

Result<ResidentMutationProgramResult> ResidentMutationProgramResult::validate_for_publication(
    ResidentMutationProgramResult result, const ResidentMutationProgram& program, std::size_t filter_stages,
    const std::vector<std::uint64_t>& targets, ResidentDeviceCompletion completion) {
  ResidentMutationTargets columns;
  columns.nodes.push_back(targets);
  return validate_mutation_result(std::move(result), program, filter_stages, columns, completion);
}

const std::vector<std::uint64_t>* ResidentMutationTargets::column(const ResidentEntityBinding& binding) const noexcept {
  if (binding.kind == ResidentEntityBinding::Kind::Relationship)
    return binding.hop < relationships.size() ? &relationships[binding.hop] : nullptr;
  switch (binding.node.kind) {
    case ResidentNodeBinding::Kind::Start: return nodes.empty() ? nullptr : &nodes[0];
    case ResidentNodeBinding::Kind::Intermediate:
      return std::size_t{binding.node.index} + 1 < nodes.size() ? &nodes[binding.node.index + 1] : nullptr;
    case ResidentNodeBinding::Kind::End: return nodes.size() < 2 ? nullptr : &nodes.back();
  }
  return nullptr;
}

namespace {

// Intents a block of the publication check takes, and the most commands
// whose counts a block keeps of its own.
constexpr std::size_t kCheckBlockIntents = 16384;
constexpr std::size_t kBlockTallyCommands = 256;

// Runs `check(k)` over every intent in blocks side by side, counting each
// command's attempts and effects; the first failing intent in order gives
// the error.
template <typename Check>
Result<void> check_intents(const std::vector<ResidentMutationIntent>& intents, std::vector<std::uint64_t>& attempts,
                           std::vector<std::uint64_t>& effects, const Check& check) {
  const std::size_t n = intents.size(), commands = attempts.size();
  const auto tally = [&](std::size_t k, std::uint64_t* tried, std::uint64_t* done) {
    ++tried[intents[k].command];
    if (intents[k].effect) ++done[intents[k].command];
  };
  if (n <= kCheckBlockIntents) {
    for (std::size_t k = 0; k < n; ++k) {
      QV_CHECK(check(k));
      tally(k, attempts.data(), effects.data());
    }
    return {};
  }
  const std::size_t blocks = (n + kCheckBlockIntents - 1) / kCheckBlockIntents;
  const bool own_tally = commands <= kBlockTallyCommands;
  std::vector<std::uint64_t> tallies(own_tally ? blocks * commands * 2 : 0, 0);
  types::FirstFault fault;
  types::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t b = range.begin(); b != range.end(); ++b) {
      const std::size_t end = std::min(n, (b + 1) * kCheckBlockIntents);
      for (std::size_t k = b * kCheckBlockIntents; k < end && fault.open(k); ++k) {
        if (!check(k)) {
          fault.note(k);
          break;
        }
        if (own_tally) tally(k, tallies.data() + b * commands * 2, tallies.data() + b * commands * 2 + commands);
      }
    }
  });
  if (fault.any()) return check(fault.at());
  if (!own_tally) {
    for (std::size_t k = 0; k < n; ++k) tally(k, attempts.data(), effects.data());
    return {};
  }
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t c = 0; c < commands; ++c) {
      attempts[c] += tallies[b * commands * 2 + c];
      effects[c] += tallies[b * commands * 2 + commands + c];
    }
  return {};
}

}  // namespace

Result<ResidentMutationProgramResult> validate_mutation_result(ResidentMutationProgramResult result,
                                                               const ResidentMutationProgram& program,
                                                               std::size_t filter_stages,
                                                               const ResidentMutationTargets& targets,
                                                               ResidentDeviceCompletion completion) {
  QV_CHECK(program.validate(filter_stages));
  for (const auto& column : targets.nodes)
    if (column.size() != targets.rows()) return corrupt("resident mutation target columns differ in length");
  for (const auto& column : targets.relationships)
    if (column.size() != targets.rows()) return corrupt("resident mutation target columns differ in length");
  if (!(result.execution == program.execution))
    return corrupt("resident mutation result belongs to a different execution");
  const auto expected = program.obligations();
  // The continuation's receipts follow; their own check counts them.
  if (result.receipts.size() < expected.size())
    return corrupt("resident mutation result omitted an execution obligation receipt");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = result.receipts[i];
    if (!(r.execution == program.execution) || !(r.obligation == expected[i]) || r.completion != completion)
      return corrupt("resident mutation receipt has invalid provenance");
    if (r.obligation.scope.kind != Scope::Kind::Selection && r.input_cardinality < r.output_cardinality)
      return corrupt("resident mutation receipt has impossible cardinality");
  }
  const std::uint64_t selected = targets.rows();
  const auto& selection = result.receipts[0];
  // With filter stages the selection reads more rows than it keeps; how
  // they chain is validate_mutation_filter_receipts' to check.
  if (selection.output_cardinality != selected ||
      (program.filter_obligations.empty() && selection.input_cardinality != selected))
    return corrupt("resident mutation selected-row filter receipts do not produce the selected row count");

  // Receipts after the selection and filters: expressions, then per command
  // RHS and effect.
  const std::size_t first_expression = 1 + program.filter_obligations.size();
  const std::size_t first_command = first_expression + program.expression_obligations.size();
  for (std::size_t c = 0; c < program.commands.size(); ++c) {
    if (result.receipts[first_command + 2 * c].input_cardinality != selected)
      return corrupt("resident mutation RHS receipt does not consume every selected row");
  }
  for (std::size_t i = 0, e = 0; i < program.values.size(); ++i) {
    if (!program.values[i].semantic()) continue;
    std::size_t owner = 0;
    while (owner < program.commands.size() &&
           !(i >= program.commands[owner].value_start &&
             i < std::size_t{program.commands[owner].value_start} + program.commands[owner].value_count))
      ++owner;
    if (owner == program.commands.size()) return corrupt("resident mutation expression is not owned by a command");
    const auto& rhs = result.receipts[first_command + 2 * owner];
    const auto& receipt = result.receipts[first_expression + e++];
    if (receipt.input_cardinality != rhs.output_cardinality || receipt.output_cardinality != rhs.output_cardinality)
      return corrupt("resident mutation expression receipt does not match target-first RHS evaluation");
  }

  if (result.intents.size() > program.max_intents)
    return corrupt("resident mutation result exceeded its admitted intent bounds");
  // Each intent against its command and row, on its own; of several bad
  // intents the first's error is returned, as a walk in order meets it.
  const auto check_intent = [&](std::size_t k) -> Result<void> {
    const auto& intent = result.intents[k];
    if (intent.row >= selected || intent.command >= program.commands.size())
      return corrupt("resident mutation result exceeded its admitted intent bounds");
    if (k > 0) {
      const auto& before = result.intents[k - 1];
      if (std::pair(before.row, before.command) >= std::pair(intent.row, intent.command))
        return corrupt("resident mutation intents are duplicated or not in deterministic row-major order");
    }
    const auto& op = program.commands[intent.command].operation;
    const auto& a = intent.action;
    constexpr const char* kMismatch = "resident mutation intent does not match its compiled command";
    if (intent.relationship != (op.target.kind == ResidentEntityBinding::Kind::Relationship) || a.kind != op.kind)
      return corrupt(kMismatch);
    // The entity the command's binding holds on the intent's row.
    const auto* column = targets.column(op.target);
    if (!column || intent.target != (*column)[intent.row] || intent.target == kResidentMutationNoTarget)
      return corrupt(kMismatch);
    switch (op.kind) {
      case Op::SetProperty:
      case Op::RemoveProperty:
        if (a.property_name != op.property_name || a.property != program.property_tokens[op.property_name])
          return corrupt(kMismatch);
        if (op.kind == Op::RemoveProperty && intent.effect && !a.property)
          return corrupt("backend claimed an effect for an unknown property token");
        break;
      case Op::MergeProperties:
      case Op::ReplaceProperties:
        if (a.entries.size() != op.entries.size()) return corrupt(kMismatch);
        for (std::size_t j = 0; j < a.entries.size(); ++j)
          if (a.entries[j].property_name != op.entries[j].property_name) return corrupt(kMismatch);
        break;
      case Op::AddLabels:
      case Op::RemoveLabels: {
        if (a.labels.empty() == intent.effect) return corrupt(kMismatch);
        // A few labels are checked for repeats by scanning the ones before;
        // a long list through a set.
        constexpr std::size_t kScannedLabels = 16;
        std::set<std::uint16_t> seen;
        for (std::size_t i = 0; i < a.labels.size(); ++i) {
          const std::uint16_t l = a.labels[i];
          const bool repeated = a.labels.size() <= kScannedLabels
                                    ? std::find(a.labels.begin(), a.labels.begin() + i, l) != a.labels.begin() + i
                                    : !seen.insert(l).second;
          if (std::find(op.labels.begin(), op.labels.end(), l) == op.labels.end() || repeated)
            return corrupt(kMismatch);
          if (op.kind == Op::RemoveLabels && !program.label_tokens[l])
            return corrupt("backend claimed an effect for an unknown label token");
        }
        break;
      }
    }
    return {};
  };
  std::vector<std::uint64_t> attempts(program.commands.size(), 0), effects(program.commands.size(), 0);
  QV_CHECK(check_intents(result.intents, attempts, effects, check_intent));
  for (std::size_t c = 0; c < program.commands.size(); ++c) {
    const auto& rhs = result.receipts[first_command + 2 * c];
    const auto& effect = result.receipts[first_command + 2 * c + 1];
    if (rhs.output_cardinality != attempts[c])
      return corrupt("resident mutation RHS receipt does not match its exact intent count");
    if (effect.input_cardinality != attempts[c] || effect.output_cardinality != effects[c])
      return types::fail(ErrorCode::CorruptStorage,
                         fmt::format("resident mutation effect receipt does not match command {} attempts/effects", c));
  }
  QV_CHECK(validate_mutation_pipeline_completion(program, selected, std::span(result.receipts).subspan(expected.size()),
                                                 result.completion, completion));
  // The counts say whether any attempt changed nothing; most often none did.
  std::uint64_t effectful = 0;
  for (const std::uint64_t e : effects) effectful += e;
  if (effectful != result.intents.size())
    std::erase_if(result.intents, [](const ResidentMutationIntent& i) { return !i.effect; });
  return result;
}

namespace {

// Whether every value is well formed and within `bound` list items (the
// count includes the value itself); checked in blocks side by side.
bool row_values_within(std::span<const ResidentQuantifierValue> values, std::uint64_t bound) {
  const auto within = [&](const ResidentQuantifierValue& v) {
    std::uint64_t items = 0;
    return v.validate(0, items) && items - 1 <= bound;
  };
  if (values.size() <= kCheckBlockIntents) return std::all_of(values.begin(), values.end(), within);
  std::atomic<bool> bad{false};
  const std::size_t blocks = (values.size() + kCheckBlockIntents - 1) / kCheckBlockIntents;
  types::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t b = range.begin(); b != range.end() && !bad.load(std::memory_order_relaxed); ++b) {
      const std::size_t end = std::min(values.size(), (b + 1) * kCheckBlockIntents);
      if (!std::all_of(values.begin() + b * kCheckBlockIntents, values.begin() + end, within))
        bad.store(true, std::memory_order_relaxed);
    }
  });
  return !bad.load();
}

}  // namespace

Result<void> validate_mutation_pipeline_completion(const ResidentMutationProgram& program, std::uint64_t selected,
                                                   std::span<const ResidentExecutionReceipt> receipts,
                                                   const std::optional<ResidentMutationPipelineCompletion>& record,
                                                   ResidentDeviceCompletion completion) {
  if (!program.continuation) {
    if (!receipts.empty() || record) return corrupt("write-only resident mutation forged a post-write completion");
    return {};
  }
  const auto& c = *program.continuation;
  if (!record) return corrupt("resident mutation continuation omitted its private final relation");
  if (!(record->bookmark == c.expected_bookmark) || record->graph_revision != c.expected_graph_revision ||
      record->layout_version != c.expected_layout_version || record->completion != completion)
    return corrupt("resident mutation continuation belongs to a different generation, request, or backend completion");
  const auto obligations = c.obligations();
  if (receipts.empty()) return corrupt("resident mutation continuation omitted its read-set receipt");
  if (receipts.size() != obligations.size())
    return corrupt("resident mutation continuation omitted an ordered receipt");
  const auto provenance = [&](const ResidentExecutionReceipt& r, const ResidentExecutionObligation& o) {
    return r.execution == program.execution && r.obligation == o && r.completion == completion;
  };
  const auto& reads = record->read_set;
  const std::uint64_t read_count = reads.size();
  bool ordered = true;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i].row == UINT32_MAX || (i > 0 && !(reads[i - 1] < reads[i]))) ordered = false;
  }
  if (!provenance(receipts[0], obligations[0]) || receipts[0].input_cardinality != read_count ||
      receipts[0].output_cardinality != read_count || read_count > c.maximum_read_dependencies || !ordered)
    return corrupt("resident mutation continuation has a forged, unbounded, or unordered read set");
  std::uint64_t rows = selected;
  // A count's value is at most the rows it counted.
  std::optional<std::uint64_t> counted;
  for (std::size_t i = 1; i < receipts.size(); ++i) {
    const auto& r = receipts[i];
    if (!provenance(r, obligations[i]) || r.input_cardinality != rows)
      return corrupt("resident mutation continuation receipt has invalid order or provenance");
    std::uint64_t expected = rows;
    // Receipt 1 is the overlay, then one per stage, then the final relation.
    if (i >= 2 && i - 2 < c.stages.size()) {
      const auto& s = c.stages[i - 2];
      switch (s.kind) {
        case Stage::Project: break;
        case Stage::FilterIntegerModuloEquals:
          if (r.output_cardinality > rows) return corrupt("resident post-write filter increased row cardinality");
          expected = r.output_cardinality;
          break;
        case Stage::Skip: expected = rows > s.rows ? rows - s.rows : 0; break;
        case Stage::Limit: expected = std::min(rows, s.rows); break;
        case Stage::SumInteger:
        case Stage::SumPropertyCount: expected = 1; break;
        case Stage::CountRows:
        case Stage::CountRowValues:
        case Stage::CountBound:
          counted = rows;
          expected = 1;
          break;
      }
    }
    if (r.output_cardinality != expected)
      return corrupt("resident mutation continuation receipt has an impossible stage cardinality");
    rows = expected;
  }
  std::uint64_t cells = 0;
  if (record->row_count != rows || rows > c.maximum_output_rows || record->columns.size() != c.outputs.size() ||
      record->arena_bytes > c.maximum_output_arena_bytes ||
      __builtin_mul_overflow(rows, static_cast<std::uint64_t>(c.outputs.size()), &cells) ||
      cells > c.maximum_output_cells)
    return corrupt("resident mutation final relation exceeded or contradicted its admitted shape");
  constexpr const char* kBadColumn = "resident mutation final relation has an invalid typed output column";
  for (std::size_t k = 0; k < c.outputs.size(); ++k) {
    const auto& source = c.outputs[k].source;
    const auto& col = record->columns[k];
    if (source.kind == Source::Entity) {
      if (col.kind != ResidentMutationRelationColumn::Kind::Entity || !(col.binding == source.binding) ||
          col.slots.size() != rows)
        return corrupt(kBadColumn);
      continue;
    }
    if (source.kind == Source::RowValue) {
      // One well-formed value a row, within its expression's list bound.
      if (col.kind != ResidentMutationRelationColumn::Kind::RowValue || col.computed != source.computed ||
          col.computed_values.size() != rows)
        return corrupt(kBadColumn);
      if (!row_values_within(col.computed_values, c.row_values[source.computed].list_capacity))
        return corrupt(kBadColumn);
      continue;
    }
    if (source.kind == Source::ComputedValue) {
      // Each value a well-formed program value within the value program's
      // list bound; without one, no values at all.
      if (col.kind != ResidentMutationRelationColumn::Kind::Computed || col.computed != source.computed)
        return corrupt(kBadColumn);
      if (!c.value_program && !c.segmented_value_program) {
        if (!col.computed_values.empty()) return corrupt(kBadColumn);
        continue;
      }
      if (col.computed_values.size() != rows) return corrupt(kBadColumn);
      // Index 0 is the quantifier program's when there is one; the rest
      // are the segmented program's.
      const std::uint64_t bound = c.value_program && source.computed == 0
                                      ? c.value_program->max_list_items
                                      : c.segmented_value_program->program->maximum_list_items;
      const ResidentQuantifierValue* checked = nullptr;
      for (const auto& v : col.computed_values) {
        // A value equal to the one just checked passes as that one did.
        if (checked && v == *checked) continue;
        std::uint64_t items = 0;
        // The count includes the value itself.
        if (!v.validate(0, items) || items - 1 > bound) return corrupt(kBadColumn);
        checked = &v;
      }
      continue;
    }
    if (col.kind != ResidentMutationRelationColumn::Kind::Integer || !(col.source == source) ||
        col.values.size() != rows || col.validity.size() != rows)
      return corrupt(kBadColumn);
    for (std::size_t r = 0; r < rows; ++r) {
      if (col.validity[r] > 1) return corrupt(kBadColumn);
      if (source.kind == Source::PropertyIsNotNull && (col.validity[r] != 1 || col.values[r] > 1 || col.values[r] < 0))
        return corrupt(kBadColumn);
      if (source.kind == Source::AggregateInteger && counted &&
          (col.validity[r] != 1 || col.values[r] < 0 || static_cast<std::uint64_t>(col.values[r]) > *counted))
        return corrupt(kBadColumn);
    }
  }
  return {};
}

}  // namespace qv::execution::node_mutation
